#include <gtest/gtest.h>

#include <cmath>

#include "base/DateTime.h"
#include "web/HttpHeaders.h"
#include "web/HttpUtils.h"

using namespace vexo;

TEST(HttpStatus, TableMapsIndexToCodeAndPhrase) {
  struct {
    THttpStatus s;
    int index, code;
    const char* reason;
  } cases[] = {
      {htContinue, 0, 100, "Continue"},
      {htOK, 3, 200, "OK"},
      {htMultipleChoice, 11, 300, "Multiple Choice"},
      {htSeeOther, 14, 303, "See Other"},
      {htTemporaryRedirect, 17, 307, "Temporary Redirect"},
      {htNotFound, 22, 404, "Not Found"},
      {htRequestedrangenotsatisfiable, 34, 416, "Requested range not satisfiable"},
      {htUnprocessableEntity, 36, 422, "Unprocessable Entity"},
      {htInternalServerError, 39, 500, "Internal Server Error"},
      {htNotImplemented, 40, 501, "Not Implemented"},
      {htHTTPVersionNotSupported, 44, 505, "HTTP Version not supported"},
      {htBandwidthLimitExceeded, 46, 509, "Bandwidth Limit Exceeded"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(static_cast<int>(c.s), c.index);
    EXPECT_EQ(HttpStatusCode(c.s), c.code);
    EXPECT_STREQ(HttpStatusReason(c.s), c.reason);
  }
  // Codes rise strictly through the table and leave out 306, 418-421, 426 and 506.
  for (int i = 1; i < kHttpStatusCount; ++i) {
    int code = HttpStatusCode(static_cast<THttpStatus>(i));
    EXPECT_GT(code, HttpStatusCode(static_cast<THttpStatus>(i - 1)));
    EXPECT_NE(code, 306);
    EXPECT_NE(code, 418);
    EXPECT_NE(code, 426);
    EXPECT_NE(code, 506);
  }
}

TEST(RequestHeader, ParsesRequestLine) {
  struct {
    const char* line;
    const char* method;
    const char* uri;
    const char* protocol;
  } cases[] = {
      {"get /x http/1.0", "GET", "/x", "HTTP/1.0"},
      {"GET /a?b=C%20d HTTP/1.1", "GET", "/a?b=C%20d", "HTTP/1.1"},
      {"GET  /spaced   HTTP/1.1", "GET", "/spaced", "HTTP/1.1"},
      {"GET /novers", "GET", "/novers", ""},
      {"GET", "GET", "", ""},
      {"", "", "", ""},
  };
  for (auto& c : cases) {
    TRequestHeader h;
    h.ParseRequestLine(c.line);
    EXPECT_EQ(h.Method, c.method) << c.line;
    EXPECT_EQ(h.URI, c.uri) << c.line;
    EXPECT_EQ(h.Protocol, c.protocol) << c.line;
  }
}

TEST(RequestHeader, ParsesHeaderLines) {
  TRequestHeader h;
  for (const char* line : {"hOsT: example.org:8080", "Accept-Encoding: GZIP, Deflate", "Accept: text/html",
                           "Accept-Charset: utf-8", "Accept-Language: de-CH", "Connection: Keep-Alive",
                           "User-Agent: curl/7.88", "Referer: http://x/", "Transfer-Encoding: chunked",
                           "Keep-Alive: 300", "Expect: 100-continue", "X-Unknown: ignored"}) {
    h.ParseHeaderLine(line);
  }
  EXPECT_EQ(h.Host, "example.org:8080");
  EXPECT_EQ(h.AcceptEncoding, "gzip, deflate");
  EXPECT_EQ(h.Accept, "text/html");
  EXPECT_EQ(h.AcceptCharset, "utf-8");
  EXPECT_EQ(h.AcceptLanguage, "de-CH");
  EXPECT_EQ(h.Connection, "Keep-Alive");
  EXPECT_EQ(h.UserAgent, "curl/7.88");
  EXPECT_EQ(h.Referer, "http://x/");
  EXPECT_EQ(h.TransferEncoding, "chunked");
  EXPECT_EQ(h.KeepAlive, "300");
  EXPECT_EQ(h.Expect, "100-continue");

  // The value is the text after the first blank, untrimmed; the prefix includes the colon.
  TRequestHeader v;
  v.ParseHeaderLine("Host:example");
  EXPECT_EQ(v.Host, "Host:example");
  v.ParseHeaderLine("Host:  example");
  EXPECT_EQ(v.Host, " example");
  v.ParseHeaderLine("HOSTNAME: other");
  EXPECT_EQ(v.Host, " example");
  v.ParseHeaderLine("Host: last");
  EXPECT_EQ(v.Host, "last");

  v.Clear();
  EXPECT_EQ(v.Host, "");
  EXPECT_EQ(v.ContentLength, 0);
  EXPECT_TRUE(v.Cookies.empty());
}

TEST(RequestHeader, ContentLengthAndContentType) {
  struct {
    const char* line;
    int64_t length;
  } lengths[] = {{"Content-Length: 12", 12},
                 {"Content-Length: 12abc", -1},
                 {"Content-Length: ", -1},
                 {"Content-Length: 53687091201", 53687091201LL},
                 {"Content-Length: 99999999999999999999", -1}};
  for (auto& c : lengths) {
    TRequestHeader h;
    h.ParseHeaderLine(c.line);
    EXPECT_EQ(h.ContentLength, c.length) << c.line;
  }

  struct {
    const char* line;
    const char* type;
    const char* boundary;
    const char* charset;
  } types[] = {
      {"Content-Type: Multipart/Form-Data; boundary=AbC", "multipart/form-data", "AbC", ""},
      {"Content-Type: text/html; charset=UTF-8; boundary=x", "text/html", "", "utf-8; boundary=x"},
      {"Content-Type: Application/JSON", "Application/JSON", "", ""},
      {"Content-Type: application/x-www-form-urlencoded", "application/x-www-form-urlencoded", "", ""},
  };
  for (auto& c : types) {
    TRequestHeader h;
    h.ParseHeaderLine(c.line);
    EXPECT_EQ(h.ContentType, c.type) << c.line;
    EXPECT_EQ(h.Boundary, c.boundary) << c.line;
    EXPECT_EQ(h.Charset, c.charset) << c.line;
  }
}

TEST(RequestHeader, CookiesAreDecodedAndAccumulate) {
  TRequestHeader h;
  h.ParseHeaderLine("Cookie: a=1; $Path=/; b=%41");
  ASSERT_EQ(h.Cookies, (std::vector<std::string>{"a=1", "b=A"}));
  h.ParseHeaderLine("cookie: vexoserverid=abc;layout=white");
  EXPECT_EQ(h.Cookies.size(), 4u);
  EXPECT_EQ(h.GetCookie("B"), "A");
  EXPECT_EQ(h.GetCookie("VexoServerId"), "abc");
  EXPECT_EQ(h.GetCookie("layout"), "white");
  EXPECT_EQ(h.GetCookie("missing"), "");

  TRequestHeader e;
  e.ParseHeaderLine("Cookie: a=1;; b=2 ; c=3");
  EXPECT_EQ(e.Cookies, (std::vector<std::string>{"a=1", "b=2 ; c=3"}));
}

TEST(ResponseHeader, UntouchedResponseIs501) {
  TResponseHeader r;
  r.Date = EncodeDateTime(2026, 12, 6, 17, 4, 57, 0);
  std::string date = FormatRfc822Date(r.Date);
  EXPECT_EQ(r.GetHeaderText(),
            "HTTP/1.1 501 Not Implemented\r\n"
            "Server: Synapse HTTP server\r\n"
            "Content-type: text/html; charset=utf-8\r\n"
            "Content-length: 0\r\n"
            "Date: " + date + "\r\n"
            "Connection: close\r\n"
            "\r\n");
  EXPECT_FALSE(r.IsKeepAlive());
}

TEST(ResponseHeader, WritesEveryLineInFixedOrder) {
  TResponseHeader r;
  r.SetStatus(htSeeOther);
  r.SetContentType("application/zip");
  r.SetContentLength(1234);
  r.Date = EncodeDateTime(2026, 12, 6, 17, 4, 57, 0);
  r.SetExpires(EncodeDateTime(2026, 12, 7, 8, 0, 0, 0));
  r.SetKeepAlive(true);
  r.SetKeepAliveParams("timeout=10");
  r.SetLocation("pacs?x=1");
  TCookie c;
  c.Name = "a";
  c.Value = "x y";
  c.Path = "/";
  r.AddCookie(c);
  c.Name = "layout";
  c.Value = "white";
  r.AddCookie(c);
  r.SetContentEncoding("gzip");
  r.SetCacheControl("no-cache");
  r.ContentDisposition.SetDispositionType(cdtAttachment);
  r.ContentDisposition.Params.push_back("filename=\"x.zip\"");
  EXPECT_TRUE(r.IsKeepAlive());
  EXPECT_EQ(r.GetHeaderText(),
            "HTTP/1.1 303 See Other\r\n"
            "Server: Synapse HTTP server\r\n"
            "Content-type: application/zip\r\n"
            "Content-length: 1234\r\n"
            "Date: " + FormatRfc822Date(r.Date) + "\r\n"
            "Expires: " + FormatRfc822Date(r.Expires) + "\r\n"
            "Connection: Keep-Alive\r\n"
            "Keep-Alive: timeout=10\r\n"
            "Location: pacs?x=1\r\n"
            "Set-Cookie: a=x%20y; Path=/; HttpOnly; SameSite=Strict; Version=1;\r\n"
            "Set-Cookie: layout=white; Path=/; HttpOnly; SameSite=Strict; Version=1;\r\n"
            "Content-Encoding: gzip\r\n"
            "Cache-Control: no-cache\r\n"
            "Content-Disposition:attachment;filename=\"x.zip\"\r\n"
            "\r\n");

  // Keep-Alive parameters only go with a kept connection; Reset restores the defaults.
  r.SetKeepAlive(false);
  EXPECT_EQ(r.GetHeaderText().find("Keep-Alive:"), std::string::npos);
  r.Reset();
  EXPECT_EQ(r.Status, htNotImplemented);
  EXPECT_TRUE(r.Cookies.empty());
  EXPECT_EQ(r.ContentDisposition.DispositionType, cdtNone);
  EXPECT_EQ(r.ContentDisposition.GetHeaderLine(), "");
  EXPECT_EQ(r.Location, "");
}

TEST(ResponseHeader, HeaderValuesNeverCarryLineBreaks) {
  TResponseHeader r;
  r.SetStatus(htSeeOther);
  r.SetLocation("/x\r\nSet-Cookie: evil=1");
  r.SetCacheControl("a\nb");
  r.ContentDisposition.SetDispositionType(cdtInline);
  r.ContentDisposition.Params.push_back("filename=\"a\r\nb\"");
  TCookie c;
  c.Name = "n";
  c.Value = "v\r\nX: y";
  c.Path = "/\r\nX: z";
  r.AddCookie(c);
  std::string text = r.GetHeaderText();
  EXPECT_NE(text.find("Location: /xSet-Cookie: evil=1\r\n"), std::string::npos);
  EXPECT_NE(text.find("Cache-Control: ab\r\n"), std::string::npos);
  EXPECT_NE(text.find("Set-Cookie: n=v%0D%0AX:%20y; Path=/X: z;"), std::string::npos);
  EXPECT_NE(text.find("Content-Disposition:inline;filename=\"ab\"\r\n"), std::string::npos);
  // Exactly one line break per line: no header line was injected.
  size_t lines = 0;
  for (size_t p = text.find("\r\n"); p != std::string::npos; p = text.find("\r\n", p + 2)) ++lines;
  EXPECT_EQ(lines, 11u);  // 10 header lines and the empty line
  EXPECT_EQ(text.find('\n'), text.find("\r\n") + 1);
}

TEST(ResponseHeader, SetCookieValue) {
  struct {
    TCookie cookie;
    bool secure;
    const char* expected;
  } cases[] = {
      {{"a", "x y", "", "/", 0, 0}, false, "a=x%20y; Path=/; HttpOnly; SameSite=Strict; Version=1;"},
      {{"a", "x y", "", "/", 0, 0}, true, "a=x%20y; Path=/; HttpOnly; SameSite=Strict; Secure; Version=1;"},
      {{"s", "k=v;w,/ok", "example.org", "/p", 0, 3600}, false,
       "s=k=v;w,/ok; Domain=example.org; Path=/p; Max-Age=3600; HttpOnly; SameSite=Strict; Version=1;"},
      {{"e", "\"%<>[\\]^`{|}\x7f\xff\t", "", "", 0, -5}, false,
       "e=%22%25%3C%3E%5B%5C%5D%5E%60%7B%7C%7D%7F%FF%09; HttpOnly; SameSite=Strict; Version=1;"},
  };
  for (auto& c : cases) {
    TResponseHeader r;
    r.SecureTransport = c.secure;
    r.AddCookie(c.cookie);
    ASSERT_EQ(r.Cookies.size(), 1u);
    EXPECT_EQ(r.Cookies[0], c.expected);
  }
  TResponseHeader r;
  TCookie c{"x", "1", "", "", EncodeDateTime(2026, 12, 6, 17, 4, 57, 0), 0};
  r.AddCookie(c);
  EXPECT_EQ(r.Cookies[0],
            "x=1; Expires=" + FormatRfc822Date(c.Expires) + "; HttpOnly; SameSite=Strict; Version=1;");
}

TEST(HttpUtils, Rfc822Date) {
  TDateTime t = EncodeDateTime(2026, 12, 6, 17, 4, 57, 0);
  EXPECT_EQ(FormatRfc822Date(t, 60), "Sun, 6 Dec 2026 17:04:57 +0100");
  EXPECT_EQ(FormatRfc822Date(EncodeDateTime(2027, 1, 14, 3, 5, 9, 0), -330), "Thu, 14 Jan 2027 03:05:09 -0530");
  EXPECT_EQ(FormatRfc822Date(EncodeDateTime(2026, 7, 31, 0, 0, 0, 0), 0), "Fri, 31 Jul 2026 00:00:00 +0000");
  // The local variant uses the zone offset in force at that moment.
  int offset = static_cast<int>(std::lround((t - LocalToUTC(t)) * 1440.0));
  EXPECT_EQ(FormatRfc822Date(t), FormatRfc822Date(t, offset));
}

TEST(HttpUtils, PercentDecodingAndEscaping) {
  EXPECT_EQ(PercentDecode("a%41%4a%zz%4"), "aAJ%zz%4");
  EXPECT_EQ(PercentDecode("%"), "%");
  EXPECT_EQ(DecodeFormValue("x+y%21%2B"), "x y!+");
  EXPECT_EQ(HtmlEscape("<a href=\"x\">'&'</a>"), "&lt;a href=&quot;x&quot;&gt;&apos;&amp;&apos;&lt;/a&gt;");
}

TEST(HttpUtils, ScriptJsonCannotEndTheScript) {
  EXPECT_EQ(ScriptJsonString("</script><!--a&b\"c"), "\"\\u003c/script\\u003e\\u003c!--a\\u0026b\\\"c\"");
  // Bytes that are not UTF-8 become U+FFFD instead of failing the page.
  EXPECT_EQ(ScriptJsonString("a\xff"), "\"a\xef\xbf\xbd\"");
  EXPECT_EQ(ScriptSafeJson("{\"label\":\"</script>\",\"v\":[1,2]}"), "{\"label\":\"\\u003c/script\\u003e\",\"v\":[1,2]}");
}

TEST(HttpUtils, AcceptsGzip) {
  struct {
    const char* value;
    bool gzip;
  } cases[] = {
      {"gzip, deflate", true},   {"deflate, gzip;q=0.5", true}, {"gzip;q=0", false},
      {"gzip; q=0.000", false},  {"deflate", false},            {"", false},
      {"x-gzip", true},          {"br, gzip ; q=1.0", true},     {"gzip;q=0, x-gzip;q=0", false},
      {"gzipped", false},
  };
  for (auto& c : cases) EXPECT_EQ(AcceptsGzip(c.value), c.gzip) << c.value;
}
