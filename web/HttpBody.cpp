#include "web/HttpBody.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "base/StrUtils.h"
#include "web/HttpUtils.h"

namespace vexo {

// --- THttpParams

void THttpParams::Add(std::string text, std::unique_ptr<TDataFormParamItem> item) {
  lines_.push_back(TLine{std::move(text), std::move(item)});
}

int THttpParams::IndexOfName(std::string_view name) const {
  for (size_t i = 0; i < lines_.size(); ++i) {
    const std::string& t = lines_[i].text;
    size_t eq = t.find('=');
    if (eq != std::string::npos && SameText(std::string_view(t).substr(0, eq), name)) return static_cast<int>(i);
  }
  return -1;
}

std::string THttpParams::Value(std::string_view name) const {
  int i = IndexOfName(name);
  if (i < 0) return "";
  const std::string& t = lines_[i].text;
  return t.substr(t.find('=') + 1);
}

void THttpParams::SetValueAt(size_t i, std::string_view value) {
  std::string& t = lines_[i].text;
  t = t.substr(0, t.find('=')) + "=" + std::string(value);
}

TDataFormParamItem* THttpParams::FindItem(std::string_view name) const {
  for (const auto& l : lines_)
    if (l.item && SameText(l.item->Name, name)) return l.item.get();
  return nullptr;
}

// --- Query strings and url-encoded bodies

void ParseQueryString(std::string_view query, THttpParams& params) {
  auto pieces = Split(query, '&');
  if (!pieces.empty() && pieces.back().empty()) pieces.pop_back();
  for (const auto& p : pieces) params.Add(DecodeFormValue(p));
}

namespace {

void AddUrlEncodedPiece(const std::string& piece, bool last, THttpParams& params) {
  std::string text = DecodeFormValue(piece);
  if (last) {
    if (!text.empty()) params.Add(std::move(text));
  } else {
    if (text.find('=') == std::string::npos) text += "=";
    params.Add(std::move(text));
  }
}

}  // namespace

void ParseUrlEncodedBody(TStream& body, THttpParams& params) {
  // Read piece by piece, so a large body never becomes one text in memory.
  body.SetPosition(0);
  std::string piece;
  bool oversized = false;
  char buf[65536];
  for (;;) {
    int64_t n = body.Read(buf, sizeof buf);
    if (n <= 0) break;
    for (int64_t i = 0; i < n; ++i) {
      if (buf[i] == '&') {
        if (!oversized) AddUrlEncodedPiece(piece, false, params);
        piece.clear();
        oversized = false;
      } else if (piece.size() < kHttpMaxFormValueSize) {
        piece += buf[i];
      } else {
        oversized = true;
      }
    }
  }
  if (!oversized) AddUrlEncodedPiece(piece, true, params);
}

// --- Multipart bodies

namespace {

// Position of the first occurrence of needle at or after from, or -1.
int64_t FindInStream(TStream& s, int64_t from, const std::string& needle) {
  const size_t window = std::max<size_t>(65536, 2 * needle.size());
  std::string buf(window, '\0');
  int64_t base = from;
  for (;;) {
    s.SetPosition(base);
    int64_t n = s.Read(buf.data(), static_cast<int64_t>(window));
    if (n < static_cast<int64_t>(needle.size())) return -1;
    size_t hit = std::string_view(buf.data(), static_cast<size_t>(n)).find(needle);
    if (hit != std::string_view::npos) return base + static_cast<int64_t>(hit);
    if (n < static_cast<int64_t>(window)) return -1;
    base += n - static_cast<int64_t>(needle.size()) + 1;
  }
}

// One line from the body's position up to CR LF (the body is left just after
// it); the rest of the body when no CR LF follows. False, with the position
// unchanged, when the line is longer than maxLength.
bool ReadBodyLine(TStream& body, std::string& line, size_t maxLength) {
  int64_t start = body.GetPosition();
  std::string buf;
  size_t block = 256;
  for (;;) {
    body.SetPosition(start);
    buf.resize(block);
    int64_t n = body.Read(buf.data(), static_cast<int64_t>(block));
    buf.resize(static_cast<size_t>(std::max<int64_t>(n, 0)));
    size_t crlf = buf.find("\r\n");
    if (crlf != std::string::npos) {
      if (crlf > maxLength) break;
      line = buf.substr(0, crlf);
      body.SetPosition(start + static_cast<int64_t>(crlf) + 2);
      return true;
    }
    if (buf.size() < block) {  // end of the body: the rest is the line
      if (buf.size() > maxLength) break;
      line = buf;
      body.SetPosition(start + static_cast<int64_t>(buf.size()));
      return true;
    }
    if (block > maxLength + 2) break;
    block *= 2;
  }
  body.SetPosition(start);
  return false;
}

// Hands the part's bytes from the body's position up to the marker (CR LF "--"
// boundary) to sink, and leaves the body at the marker. Without a marker the
// data ends marker.size() bytes before the end of the body.
template <class Sink>
void ReadPartData(TStream& body, const std::string& marker, Sink&& sink) {
  const size_t window = std::max<size_t>(4096, 2 * marker.size());
  std::string buf(window, '\0');
  int64_t pos = body.GetPosition();
  for (;;) {
    body.SetPosition(pos);
    int64_t n = body.Read(buf.data(), static_cast<int64_t>(window));
    if (n < 0) n = 0;
    std::string_view w(buf.data(), static_cast<size_t>(n));
    size_t hit = w.find(marker);
    if (hit != std::string_view::npos) {
      sink(w.data(), hit);
      body.SetPosition(pos + static_cast<int64_t>(hit));
      return;
    }
    if (static_cast<size_t>(n) < window) {
      if (w.size() > marker.size()) sink(w.data(), w.size() - marker.size());
      body.SetPosition(pos + n);
      return;
    }
    size_t keep = window - marker.size();
    sink(w.data(), keep);
    pos += static_cast<int64_t>(keep);
  }
}

// The quoted value of a Content-Disposition parameter such as name="f". The key
// must start a parameter, so "name" is not found inside "filename".
std::string DispositionParam(const std::string& disposition, const std::string& key) {
  const std::string pattern = key + "=\"";
  for (size_t p = disposition.find(pattern); p != std::string::npos; p = disposition.find(pattern, p + 1)) {
    if (p > 0 && disposition[p - 1] != ';' && disposition[p - 1] != ' ' && disposition[p - 1] != '\t') continue;
    size_t start = p + pattern.size();
    size_t end = disposition.find('"', start);
    return disposition.substr(start, end == std::string::npos ? std::string::npos : end - start);
  }
  return "";
}

constexpr size_t kMaxPartHeaderLine = 8192;

}  // namespace

void ParseMultipartBody(TStream& body, const std::string& boundary, THttpParams& params) {
  if (boundary.empty()) return;
  const std::string marker = "\r\n--" + boundary;
  const int64_t size = body.GetSize();
  int64_t pos = 0;
  while (pos < size) {
    int64_t hit = FindInStream(body, pos, boundary);
    if (hit < 0) break;
    // Skip the boundary and the two bytes after it: the line end of a boundary
    // line, or the "--" that closes the body.
    char tail[2] = {0, 0};
    body.SetPosition(hit + static_cast<int64_t>(boundary.size()));
    int64_t got = body.Read(tail, 2);
    if (got == 2 && tail[0] == '-' && tail[1] == '-') break;
    pos = hit + static_cast<int64_t>(boundary.size()) + 2;
    if (pos >= size) break;

    body.SetPosition(pos);
    std::string disposition, partType, line;
    bool hasType = false, headersOk = true;
    for (;;) {
      if (!ReadBodyLine(body, line, kMaxPartHeaderLine)) {
        headersOk = false;
        break;
      }
      if (line.empty()) break;
      std::string upper = UpperCase(line);
      size_t blank = line.find(' ');
      std::string value = blank == std::string::npos ? line : line.substr(blank + 1);
      if (StartsWith(upper, "CONTENT-DISPOSITION:")) {
        disposition = value;
      } else if (StartsWith(upper, "CONTENT-TYPE:")) {
        partType = value;
        hasType = true;
      }
      if (body.GetPosition() >= size) break;
    }
    pos = body.GetPosition();
    if (!headersOk) continue;  // a broken part: look for the next boundary
    if (pos >= size) break;

    try {
      const std::string name = DispositionParam(disposition, "name");
      if (hasType) {
        auto item = std::make_unique<TDataFormParamItem>();
        item->ContentType = partType;
        item->Name = name;
        item->FileName = DispositionParam(disposition, "filename");
        ReadPartData(body, marker, [&](const char* p, size_t n) { item->Data.WriteBuffer(p, static_cast<int64_t>(n)); });
        item->Data.SetPosition(0);
        pos = body.GetPosition();
        params.Add(name, std::move(item));
      } else {
        std::string value;
        bool oversized = false;
        ReadPartData(body, marker, [&](const char* p, size_t n) {
          if (value.size() + n > kHttpMaxFormValueSize)
            oversized = true;
          else
            value.append(p, n);
        });
        pos = body.GetPosition();
        if (!oversized) {
          int i = params.IndexOfName(name);
          if (i < 0)
            params.Add(name + "=" + value);
          else if (!value.empty())
            params.SetValueAt(static_cast<size_t>(i), value);
        }
      }
    } catch (const std::exception&) {
      // The part is dropped (e.g. its temporary file could not be written); go on after it.
      pos = std::max(pos, body.GetPosition());
    }
  }
}

// --- gzip

void GzipStream(TStream& source, TStream& dest) {
  static const unsigned char kHeader[10] = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0x03};
  dest.WriteBuffer(kHeader, sizeof kHeader);

  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw EStreamError("Unable to initialise the gzip compressor.");
  struct TEnd {
    z_stream* z;
    ~TEnd() { deflateEnd(z); }
  } end{&zs};

  std::vector<unsigned char> in(65536), out(65536);
  uLong crc = crc32(0L, Z_NULL, 0);
  uint64_t total = 0;
  source.SetPosition(0);
  int flush = Z_NO_FLUSH;
  do {
    int64_t n = source.Read(in.data(), static_cast<int64_t>(in.size()));
    if (n <= 0) {
      n = 0;
      flush = Z_FINISH;
    }
    crc = crc32(crc, in.data(), static_cast<uInt>(n));
    total += static_cast<uint64_t>(n);
    zs.next_in = in.data();
    zs.avail_in = static_cast<uInt>(n);
    do {
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(out.size());
      int rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) throw EStreamError("gzip compression failed.");
      dest.WriteBuffer(out.data(), static_cast<int64_t>(out.size() - zs.avail_out));
    } while (zs.avail_out == 0);
  } while (flush != Z_FINISH);

  unsigned char trailer[8];
  for (int i = 0; i < 4; ++i) {
    trailer[i] = static_cast<unsigned char>((crc >> (8 * i)) & 0xFF);
    trailer[4 + i] = static_cast<unsigned char>((total >> (8 * i)) & 0xFF);
  }
  dest.WriteBuffer(trailer, sizeof trailer);
}

}  // namespace vexo
