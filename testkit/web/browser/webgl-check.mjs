// Drives the built-in viewer in Debian's Chromium: logs in, opens the viewer on a
// series, waits for the first frame on the canvas, scrolls with the mouse wheel and
// windows by dragging, and reports whether the canvas changed at each step. The
// canvas is saved as a PNG after each step in <screenshot folder>.
// Output: one "key=value" line per finding; exit code 0 when every step ran.
//   node webgl-check.mjs <base url> <login name> <password> <viewer path> <screenshot folder>
import { launchBrowser, loginThroughForm } from './session.mjs';
import { writeFileSync } from 'node:fs';

const [base, login, password, path, shots] = process.argv.slice(2);
const browser = await launchBrowser({ webgl: true });

// The canvas as PNG bytes, and how many distinct grey levels it shows.
async function capture(page, name) {
  const shot = await page.evaluate(() => {
    const canvas = document.getElementById('viewercanvas');
    const copy = document.createElement('canvas');
    copy.width = canvas.width;
    copy.height = canvas.height;
    const ctx = copy.getContext('2d');
    ctx.drawImage(canvas, 0, 0);
    const data = ctx.getImageData(0, 0, copy.width, copy.height).data;
    const levels = new Set();
    for (let i = 0; i < data.length; i += 4) levels.add(data[i]);
    return { url: copy.toDataURL('image/png'), levels: levels.size, width: copy.width };
  });
  writeFileSync(`${shots}/${name}.png`, Buffer.from(shot.url.split(',')[1], 'base64'));
  return shot;
}

try {
  const page = await browser.newPage({ viewport: { width: 900, height: 700 } });
  await loginThroughForm(page, base, login, password);
  await page.goto(base + path, { waitUntil: 'load' });
  await page.waitForFunction(() => window.vexoViewer && (window.vexoViewer.rendered > 0 || window.vexoViewer.error),
                             null, { timeout: 60000 });
  console.log(`error=${await page.evaluate(() => window.vexoViewer.error)}`);
  console.log(`series=${await page.evaluate(() => window.vexoViewer.series.map((s) => s.id).join('|'))}`);
  console.log(`instances=${await page.evaluate(() => window.vexoViewer.instances.length)}`);
  const first = await capture(page, 'first');
  console.log(`first.levels=${first.levels}`);
  console.log(`first.width=${first.width}`);

  const box = await page.locator('#viewercanvas').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  const before = await page.evaluate(() => window.vexoViewer.rendered);
  await page.mouse.wheel(0, 120);
  await page.waitForFunction((n) => window.vexoViewer.index === 1 && window.vexoViewer.rendered > n, before,
                             { timeout: 30000 });
  const scrolled = await capture(page, 'scrolled');
  console.log(`scrolled.index=${await page.evaluate(() => window.vexoViewer.index)}`);
  console.log(`scrolled.changed=${scrolled.url !== first.url}`);
  console.log(`corner=${await page.evaluate(() => (document.getElementById('bottomright') || {}).textContent)}`);

  const windowBefore = await page.evaluate(() => [window.vexoViewer.windowWidth, window.vexoViewer.windowCenter]);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width / 2 - 60, box.y + box.height / 2 + 40, { steps: 4 });
  await page.mouse.up();
  const windowed = await capture(page, 'windowed');
  const windowAfter = await page.evaluate(() => [window.vexoViewer.windowWidth, window.vexoViewer.windowCenter]);
  console.log(`window.before=${windowBefore.join(',')}`);
  console.log(`window.after=${windowAfter.join(',')}`);
  console.log(`windowed.changed=${windowed.url !== scrolled.url}`);
} finally {
  await browser.close();
}
