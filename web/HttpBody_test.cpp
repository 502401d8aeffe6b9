#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>

#include "dicom/HugeStream.h"
#include "web/HttpBody.h"

using namespace vexo;

namespace {

std::vector<std::string> Lines(const THttpParams& p) {
  std::vector<std::string> out;
  for (size_t i = 0; i < p.Count(); ++i) out.push_back(p[i]);
  return out;
}

void Fill(TStream& s, const std::string& data) {
  s.SetSize(0);
  s.SetPosition(0);
  s.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
  s.SetPosition(0);
}

std::string Content(TStream& s) {
  std::string out(static_cast<size_t>(s.GetSize()), '\0');
  s.SetPosition(0);
  if (!out.empty()) s.ReadBuffer(out.data(), static_cast<int64_t>(out.size()));
  return out;
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// A multipart body as browsers and curl send it.
struct TMultipart {
  std::string boundary = "----vexoBoundary7MA4YWxkTrZu0gW";
  std::string body;
  TMultipart& Text(const std::string& name, const std::string& value) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    return *this;
  }
  TMultipart& File(const std::string& name, const std::string& fileName, const std::string& type,
                   const std::string& data) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + fileName +
            "\"\r\nContent-Type: " + type + "\r\n\r\n" + data + "\r\n";
    return *this;
  }
  std::string Close() const { return body + "--" + boundary + "--\r\n"; }
};

void ParseMultipart(const std::string& body, const std::string& boundary, THttpParams& params) {
  THugeStream s(kHttpBodyMemoryLimit);
  Fill(s, body);
  ParseMultipartBody(s, boundary, params);
}

}  // namespace

TEST(HttpParams, QueryStringAndLookup) {
  THttpParams p;
  ParseQueryString("a=1&b=x+y%21&&A=2&flag&", p);
  EXPECT_EQ(Lines(p), (std::vector<std::string>{"a=1", "b=x y!", "", "A=2", "flag"}));
  EXPECT_EQ(p.IndexOfName("A"), 0);
  EXPECT_EQ(p.Value("a"), "1");
  EXPECT_EQ(p.Value("B"), "x y!");
  EXPECT_EQ(p.IndexOfName("flag"), -1);  // a line without "=" has no name
  EXPECT_EQ(p.Value("none"), "");
  p.SetValueAt(1, "new");
  EXPECT_EQ(p[1], "b=new");
  p.Clear();
  EXPECT_TRUE(p.Empty());
}

TEST(HttpParams, UrlEncodedBody) {
  struct {
    const char* query;
    const char* body;
    std::vector<std::string> lines;
  } cases[] = {
      {"", "a=1&b=x+y%21", {"a=1", "b=x y!"}},
      {"", "flag&x=1", {"flag=", "x=1"}},
      {"", "x=1&flag", {"x=1", "flag"}},
      {"", "x=1&", {"x=1"}},
      {"", "n%3Dm=v", {"n=m=v"}},
      {"a=1", "a=2", {"a=1", "a=2"}},
      {"", "", {}},
  };
  for (auto& c : cases) {
    THttpParams p;
    ParseQueryString(c.query, p);
    THugeStream s(kHttpBodyMemoryLimit);
    Fill(s, c.body);
    ParseUrlEncodedBody(s, p);
    EXPECT_EQ(Lines(p), c.lines) << c.body;
  }
  // Query values come first, so a lookup finds the query's value.
  THttpParams p;
  ParseQueryString("a=1", p);
  THugeStream s(kHttpBodyMemoryLimit);
  Fill(s, "a=2");
  ParseUrlEncodedBody(s, p);
  EXPECT_EQ(p.Value("a"), "1");
}

TEST(HttpParams, UrlEncodedValueLongerThanTheLimitIsDropped) {
  THttpParams p;
  THugeStream s(kHttpBodyMemoryLimit);
  Fill(s, "a=1&big=" + std::string(kHttpMaxFormValueSize + 10, 'x') + "&c=3");
  ParseUrlEncodedBody(s, p);
  EXPECT_EQ(Lines(p), (std::vector<std::string>{"a=1", "c=3"}));
}

TEST(Multipart, TextFieldsKeepAllLinesAndLaterNonEmptyValuesWin) {
  TMultipart m;
  m.Text("comment", "line one\r\nline two\r\n").Text("k", "1").Text("k", "2").Text("e", "1").Text("e", "");
  m.Text("a", "2").Text("empty", "");
  THttpParams p;
  ParseQueryString("a=1", p);
  ParseMultipart(m.Close(), m.boundary, p);
  EXPECT_EQ(Lines(p),
            (std::vector<std::string>{"a=2", "comment=line one\r\nline two\r\n", "k=2", "e=1", "empty="}));
}

TEST(Multipart, FilePartsKeepTheirExactBytes) {
  const std::string binary = RandomBytes(10000, 1) + "\r\n--" + "\r\n-" + RandomBytes(100, 2);
  TMultipart m;
  m.Text("before", "x").File("f", "a.txt", "text/plain", "hello\r\nworld").File("bin", "b.dcm",
                                                                              "application/dicom", binary);
  m.File("empty", "e.txt", "text/plain", "").Text("after", "y");
  THttpParams p;
  ParseMultipart(m.Close(), m.boundary, p);
  ASSERT_EQ(Lines(p), (std::vector<std::string>{"before=x", "f", "bin", "empty", "after=y"}));

  TDataFormParamItem* f = p.FindItem("F");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f, p.Item(1));
  EXPECT_EQ(f->Name, "f");
  EXPECT_EQ(f->FileName, "a.txt");
  EXPECT_EQ(f->ContentType, "text/plain");
  EXPECT_EQ(f->Data.GetPosition(), 0);
  EXPECT_EQ(Content(f->Data), "hello\r\nworld");
  EXPECT_EQ(Content(p.Item(2)->Data), binary);
  EXPECT_EQ(p.Item(2)->ContentType, "application/dicom");
  EXPECT_EQ(p.Item(3)->Data.GetSize(), 0);
  EXPECT_EQ(p.Item(0), nullptr);
}

TEST(Multipart, MarkerAcrossScanWindowsIsFound) {
  // Part sizes around the scan window, so that the marker straddles a window edge.
  std::vector<size_t> sizes = {0, 1, 8150, 8192, 65530, 65536, 65600};
  for (size_t s = 4040; s <= 4100; ++s) sizes.push_back(s);
  for (size_t size : sizes) {
    std::string data = RandomBytes(size, static_cast<unsigned>(size));
    TMultipart m;
    m.File("f", "x.bin", "application/octet-stream", data).Text("t", "z");
    THttpParams p;
    ParseMultipart(m.Close(), m.boundary, p);
    ASSERT_EQ(p.Count(), 2u) << size;
    EXPECT_EQ(Content(p.Item(0)->Data), data) << size;
    EXPECT_EQ(p[1], "t=z") << size;
  }
}

TEST(Multipart, LargeUploadSpillsToAFile) {
  std::string data = RandomBytes(static_cast<size_t>(kHttpBodyMemoryLimit) + 12345, 7);
  TMultipart m;
  m.File("upload", "big.dcm", "application/dicom", data);
  THugeStream body(kHttpBodyMemoryLimit);
  Fill(body, m.Close());
  THttpParams p;
  ParseMultipartBody(body, m.boundary, p);
  ASSERT_EQ(p.Count(), 1u);
  TDataFormParamItem* item = p.Item(0);
  EXPECT_EQ(item->Data.StreamType(), stFile);
  std::string file = item->Data.FileName();
  EXPECT_EQ(Content(item->Data), data);
  p.Clear();  // freeing the item removes its temporary file
  EXPECT_NE(access(file.c_str(), F_OK), 0);
}

TEST(Multipart, OddBodies) {
  const std::string b = "XyZ";
  struct {
    const char* name;
    std::string body;
    std::vector<std::string> lines;
  } cases[] = {
      // filename listed before name still yields the field name
      {"filename first", "--XyZ\r\nContent-Disposition: form-data; filename=\"a.txt\"; name=\"f\"\r\n"
                         "Content-Type: text/plain\r\n\r\nabc\r\n--XyZ--\r\n",
       {"f"}},
      // nothing after the closing boundary is parsed
      {"epilogue", "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XyZ--\r\n"
                   "Content-Disposition: form-data; name=\"b\"\r\n\r\n2\r\n",
       {"a=1"}},
      // a body cut off inside a part keeps what arrived before the last marker length
      {"truncated", "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XyZ\r\n"
                    "Content-Disposition: form-data; name=\"b\"\r\n\r\nvalue-cut",
       {"a=1", "b=va"}},
      {"no boundary at all", "just text", {}},
      {"headers only", "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n", {}},
      {"part header line too long",
       "--XyZ\r\nContent-Disposition: form-data; name=\"" + std::string(10000, 'n') + "\"\r\n\r\n1\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=\"ok\"\r\n\r\n2\r\n--XyZ--\r\n",
       {"ok=2"}},
  };
  for (auto& c : cases) {
    THttpParams p;
    ParseMultipart(c.body, b, p);
    EXPECT_EQ(Lines(p), c.lines) << c.name;
  }
  THttpParams p;
  ParseMultipart("--\r\n\r\n", "", p);  // no boundary: nothing to find
  EXPECT_TRUE(p.Empty());
}

TEST(Gzip, MemberDecodesToTheSourceWithHeaderAndTrailer) {
  for (size_t size : {0u, 1u, 70000u, 300000u}) {
    std::string data = size > 1000 ? RandomBytes(size / 2, 3) + std::string(size / 2, 'a') : std::string(size, 'q');
    THugeStream src(kHttpBodyMemoryLimit), dst(kHttpBodyMemoryLimit);
    Fill(src, data);
    GzipStream(src, dst);
    std::string gz = Content(dst);
    ASSERT_GE(gz.size(), 18u);
    EXPECT_EQ(gz.substr(0, 10), std::string("\x1F\x8B\x08\0\0\0\0\0\0\x03", 10));
    uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()),
                                                static_cast<uInt>(data.size())));
    uint32_t tailCrc, tailLen;
    std::memcpy(&tailCrc, gz.data() + gz.size() - 8, 4);
    std::memcpy(&tailLen, gz.data() + gz.size() - 4, 4);
    EXPECT_EQ(tailCrc, crc);
    EXPECT_EQ(tailLen, data.size());

    // zlib's own gzip decoder checks header, CRC and length.
    z_stream zs{};
    ASSERT_EQ(inflateInit2(&zs, 16 + MAX_WBITS), Z_OK);
    std::string out(data.size() + 16, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(gz.data());
    zs.avail_in = static_cast<uInt>(gz.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END) << size;
    out.resize(zs.total_out);
    inflateEnd(&zs);
    EXPECT_EQ(out, data) << size;
  }
}
