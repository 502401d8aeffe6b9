// The built-in viewer: one series at a time on a WebGL canvas. It reads the
// series list from /pacs/viewer/ajaxgetseries, the instances of a series from
// /pacs/viewer/ajaxgetinstances, each frame as the raw sample stream of the
// WADO-URI service (contentType=image/raw: a header with geometry, sign offset
// and window presets, then 16-bit samples after the modality transformation),
// and the corner texts from rest/json/pacs/annotations.
//
// Mouse: the wheel (or the arrow keys) scrolls through the instances, dragging
// with the left button windows (horizontal: width, vertical: center). The state
// is kept in window.vexoViewer so that pages and tests can follow it.
(function () {
  'use strict';

  var state = {
    series: [],          // {id, framecount, mediatype, description}
    instances: [],       // SOP instance UIDs sorted by instance number
    index: 0,            // current instance
    frame: null,         // the parsed raw frame
    windowWidth: 0,
    windowCenter: 0,
    rendered: 0,         // frames drawn so far
    corners: {topleft: [], topright: [], bottomleft: [], bottomright: []},  // corner texts shown
    annotated: 0,        // corner-text answers shown so far
    error: ''
  };
  window.vexoViewer = state;

  function query(name) {
    var m = new RegExp('[?&]' + name + '=([^&]*)').exec(window.location.search);
    return m ? decodeURIComponent(m[1].replace(/\+/g, ' ')) : '';
  }

  function get(url, type) {
    return new Promise(function (resolve, reject) {
      var xhr = new XMLHttpRequest();
      xhr.open('GET', url, true);
      if (type) xhr.responseType = type;
      xhr.onload = function () {
        if (xhr.status === 200) resolve(type ? xhr.response : xhr.responseText);
        else reject(new Error(url + ': ' + xhr.status));
      };
      xhr.onerror = function () { reject(new Error(url + ': network error')); };
      xhr.send();
    });
  }

  function parseXml(text) {
    return new DOMParser().parseFromString(text || '<empty/>', 'text/xml');
  }

  function tagValue(node, id) {
    var tags = node.getElementsByTagName('tag');
    for (var i = 0; i < tags.length; i++)
      if (tags[i].getAttribute('id') === id) return tags[i].getAttribute('value') || '';
    return '';
  }

  // ---- the raw frame: header (little-endian) and samples ----
  function parseRaw(buffer) {
    var view = new DataView(buffer);
    var headerSize = view.getUint32(0, true);
    var h = 4;
    var frame = {
      columns: view.getInt32(h, true),
      rows: view.getInt32(h + 4, true),
      samples: view.getInt32(h + 16, true),
      spacingX: view.getFloat64(h + 20, true),
      spacingY: view.getFloat64(h + 28, true),
      offset: view.getInt32(h + 36, true),
      inverted: view.getInt32(h + 40, true) === 1,
      windows: []
    };
    var count = view.getInt32(h + 116, true);
    for (var i = 0; i < count; i++)
      frame.windows.push({width: view.getInt32(124 + 8 * i, true), center: view.getInt32(128 + 8 * i, true)});
    frame.pixels = new Uint8Array(buffer, headerSize);
    return frame;
  }

  // Smallest and largest modality value of a grey frame (16-bit words less the offset).
  function sampleRange(frame) {
    var p = frame.pixels, min = Infinity, max = -Infinity;
    for (var i = 0; i + 1 < p.length; i += 2) {
      var v = p[i] + p[i + 1] * 256 - frame.offset;
      if (v < min) min = v;
      if (v > max) max = v;
    }
    return min <= max ? {min: min, max: max} : {min: 0, max: 0};
  }

  // ---- WebGL ----
  var gl, program, texture, canvas;
  var vertexSource =
    'attribute vec2 p; varying vec2 t;' +
    'void main() { t = vec2((p.x + 1.0) / 2.0, (1.0 - p.y) / 2.0); gl_Position = vec4(p, 0.0, 1.0); }';
  var fragmentSource =
    'precision highp float; varying vec2 t; uniform sampler2D image;' +
    'uniform float width; uniform float center; uniform float offset; uniform float inverted; uniform float colour;' +
    'void main() {' +
    '  vec4 s = texture2D(image, t);' +
    '  if (colour > 0.5) { gl_FragColor = vec4(s.rgb, 1.0); return; }' +
    '  float v = floor(s.r * 255.0 + 0.5) + floor(s.a * 255.0 + 0.5) * 256.0 - offset;' +
    '  float g = clamp((v - (center - 0.5)) / max(width - 1.0, 1.0) + 0.5, 0.0, 1.0);' +
    '  if (inverted > 0.5) g = 1.0 - g;' +
    '  gl_FragColor = vec4(g, g, g, 1.0);' +
    '}';

  function compile(type, source) {
    var s = gl.createShader(type);
    gl.shaderSource(s, source);
    gl.compileShader(s);
    if (!gl.getShaderParameter(s, gl.COMPILE_STATUS)) throw new Error(gl.getShaderInfoLog(s));
    return s;
  }

  function initGL() {
    canvas = document.createElement('canvas');
    canvas.id = 'viewercanvas';
    document.getElementById('main').appendChild(canvas);
    gl = canvas.getContext('webgl', {preserveDrawingBuffer: true});
    if (!gl) throw new Error('WebGL is not available');
    program = gl.createProgram();
    gl.attachShader(program, compile(gl.VERTEX_SHADER, vertexSource));
    gl.attachShader(program, compile(gl.FRAGMENT_SHADER, fragmentSource));
    gl.linkProgram(program);
    gl.useProgram(program);
    var quad = gl.createBuffer();
    gl.bindBuffer(gl.ARRAY_BUFFER, quad);
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]), gl.STATIC_DRAW);
    var p = gl.getAttribLocation(program, 'p');
    gl.enableVertexAttribArray(p);
    gl.vertexAttribPointer(p, 2, gl.FLOAT, false, 0, 0);
    texture = gl.createTexture();
    gl.bindTexture(gl.TEXTURE_2D, texture);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
    // Nearest: interpolating the two byte channels separately would mix high and low bytes.
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.NEAREST);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.NEAREST);
    gl.pixelStorei(gl.UNPACK_ALIGNMENT, 1);
  }

  function upload(frame) {
    gl.bindTexture(gl.TEXTURE_2D, texture);
    if (frame.samples === 3)
      gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGB, frame.columns, frame.rows, 0, gl.RGB, gl.UNSIGNED_BYTE, frame.pixels);
    else
      gl.texImage2D(gl.TEXTURE_2D, 0, gl.LUMINANCE_ALPHA, frame.columns, frame.rows, 0, gl.LUMINANCE_ALPHA,
                    gl.UNSIGNED_BYTE, frame.pixels);
  }

  function draw() {
    var frame = state.frame;
    if (!frame) return;
    var main = document.getElementById('main');
    var size = Math.max(64, Math.min(main.clientWidth || 512, main.clientHeight || 512));
    var aspect = frame.spacingX > 0 && frame.spacingY > 0 ? frame.spacingY / frame.spacingX : 1;
    var scale = Math.min(size / frame.columns, size / (frame.rows * aspect));
    canvas.width = Math.max(1, Math.round(frame.columns * scale));
    canvas.height = Math.max(1, Math.round(frame.rows * aspect * scale));
    gl.viewport(0, 0, canvas.width, canvas.height);
    gl.uniform1f(gl.getUniformLocation(program, 'width'), state.windowWidth);
    gl.uniform1f(gl.getUniformLocation(program, 'center'), state.windowCenter);
    gl.uniform1f(gl.getUniformLocation(program, 'offset'), frame.offset);
    gl.uniform1f(gl.getUniformLocation(program, 'inverted'), frame.inverted ? 1 : 0);
    gl.uniform1f(gl.getUniformLocation(program, 'colour'), frame.samples === 3 ? 1 : 0);
    gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
    state.rendered++;
    showWindow();
  }

  // ---- corner texts ----
  function corner(id) {
    var el = document.getElementById(id);
    if (!el) {
      el = document.createElement('div');
      el.id = id;
      el.className = 'corner ' + id;
      document.getElementById('main').appendChild(el);
    }
    return el;
  }

  // Bottom right: the corner texts of that corner, then, once a frame is drawn,
  // the window and the frame number.
  function showWindow() {
    var lines = state.corners.bottomright.slice();
    if (state.frame)
      lines.push('W: ' + Math.round(state.windowWidth) + ' C: ' + Math.round(state.windowCenter) +
                 '  ' + (state.index + 1) + '/' + state.instances.length);
    corner('bottomright').textContent = lines.join('\n');
  }

  // The corner texts of the annotation service: one JSON object of entries named
  // by corner and line ("tl.0" .. "br.4", top left to bottom right), each a text.
  // A corner shows its lines in line order, without gaps; other names show nothing.
  var cornerIds = {tl: 'topleft', tr: 'topright', bl: 'bottomleft', br: 'bottomright'};
  function showAnnotations(answer) {
    var lines = {topleft: [], topright: [], bottomleft: [], bottomright: []};
    var entries = {};
    try {
      entries = ((JSON.parse(answer).rsp || {}).datasets || [])[0] || {};
    } catch (e) {
      entries = {};
    }
    Object.keys(entries).forEach(function (name) {
      var m = /^(tl|tr|bl|br)\.([0-4])$/.exec(name);
      if (m && typeof entries[name] === 'string' && entries[name] !== '')
        lines[cornerIds[m[1]]].push({line: Number(m[2]), text: entries[name]});
    });
    Object.keys(lines).forEach(function (id) {
      state.corners[id] = lines[id].sort(function (a, b) { return a.line - b.line; })
                                   .map(function (l) { return l.text; });
      if (id !== 'bottomright') corner(id).textContent = state.corners[id].join('\n');
    });
    showWindow();
    state.annotated++;
  }

  // ---- loading ----
  function loadInstance(index) {
    if (index < 0 || index >= state.instances.length) return Promise.resolve();
    state.index = index;
    var uid = state.instances[index];
    var url = '/pacs/wado?requestType=WADO&objectUID=' + encodeURIComponent(uid) +
              '&contentType=image/raw&rawbyteselector=allword';
    get('/rest/json/pacs/annotations/' + encodeURIComponent(uid) + '?patid=' + encodeURIComponent(query('patid')))
      .then(function (answer) {
        if (index === state.index) showAnnotations(answer);
      }, function () {
        if (index === state.index) showAnnotations('');
      });
    return get(url, 'arraybuffer').then(function (buffer) {
      if (index !== state.index) return;
      var first = !state.frame;
      state.frame = parseRaw(buffer);
      if (first) {
        var preset = state.frame.windows[0];
        if (preset && preset.width < 65536) {
          state.windowWidth = preset.width;
          state.windowCenter = preset.center;
        } else if (state.frame.samples === 1) {
          // No window of its own (the header then names the whole 16-bit range, in
          // which a CT shows as flat grey): start from the values the frame holds.
          var range = sampleRange(state.frame);
          state.windowWidth = Math.max(1, range.max - range.min + 1);
          state.windowCenter = Math.floor((range.max + range.min) / 2);
        }
      }
      upload(state.frame);
      draw();
    });
  }

  function loadSeries(seriesUID) {
    return get('/pacs/viewer/ajaxgetinstances?seruid=' + encodeURIComponent(seriesUID)).then(function (text) {
      var nodes = parseXml(text).getElementsByTagName('instance');
      state.instances = [];
      for (var i = 0; i < nodes.length; i++) state.instances.push(nodes[i].getAttribute('id'));
      state.frame = null;
      return loadInstance(0);
    });
  }

  function listSeries(text) {
    var nodes = parseXml(text).getElementsByTagName('serie');
    var menu = document.getElementById('leftmenu');
    state.series = [];
    for (var i = 0; i < nodes.length; i++) {
      var s = {
        id: nodes[i].getAttribute('id'),
        framecount: nodes[i].getAttribute('framecount'),
        mediatype: nodes[i].getAttribute('mediatype'),
        description: tagValue(nodes[i], '0008103E')
      };
      state.series.push(s);
      var item = document.createElement('div');
      item.className = 'series-item';
      var img = document.createElement('img');
      img.src = '/pacs/viewer/ajaxgetserpreview?seruid=' + encodeURIComponent(s.id);
      img.alt = '';
      item.appendChild(img);
      var label = document.createElement('span');
      label.textContent = s.description || s.id;
      item.appendChild(label);
      item.addEventListener('click', loadSeries.bind(null, s.id));
      menu.appendChild(item);
    }
    var wanted = query('seruid');
    var first = state.series.filter(function (s) { return s.mediatype === 'IMAGE' && (!wanted || s.id === wanted); })[0];
    return first ? loadSeries(first.id) : null;
  }

  function scroll(step) {
    var next = Math.max(0, Math.min(state.instances.length - 1, state.index + step));
    if (next !== state.index) loadInstance(next);
  }

  function bindMouse() {
    var dragging = null;
    canvas.addEventListener('wheel', function (e) {
      e.preventDefault();
      scroll(e.deltaY > 0 ? 1 : -1);
    }, {passive: false});
    canvas.addEventListener('mousedown', function (e) {
      dragging = {x: e.clientX, y: e.clientY, width: state.windowWidth, center: state.windowCenter};
    });
    window.addEventListener('mouseup', function () { dragging = null; });
    window.addEventListener('mousemove', function (e) {
      if (!dragging || !state.frame) return;
      state.windowWidth = Math.max(1, dragging.width + (e.clientX - dragging.x) * 4);
      state.windowCenter = dragging.center + (e.clientY - dragging.y) * 4;
      draw();
    });
    window.addEventListener('keydown', function (e) {
      if (e.key === 'ArrowDown' || e.key === 'ArrowRight') scroll(1);
      if (e.key === 'ArrowUp' || e.key === 'ArrowLeft') scroll(-1);
    });
    window.addEventListener('resize', draw);
  }

  function start() {
    try {
      initGL();
      bindMouse();
    } catch (e) {
      state.error = String(e.message || e);
      document.getElementById('main').textContent = state.error;
      return;
    }
    var params = ['patid', 'studuid', 'seruid', 'instuid'].map(function (k) {
      return k + '=' + encodeURIComponent(query(k === 'patid' ? 'SERVERPATID' : k) || query(k));
    }).join('&');
    get('/pacs/viewer/ajaxgetseries?' + params).then(listSeries).catch(function (e) {
      state.error = String(e.message || e);
    });
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
