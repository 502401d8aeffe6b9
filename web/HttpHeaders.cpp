#include "web/HttpHeaders.h"

#include "base/StrUtils.h"
#include "web/HttpUtils.h"

namespace vexo {

namespace {

struct TStatusEntry {
  int code;
  const char* reason;
};

// Indexed by THttpStatus.
const TStatusEntry kStatusTable[kHttpStatusCount] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {300, "Multiple Choice"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request-URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested range not satisfiable"},
    {417, "Expectation Failed"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version not supported"},
    {507, "Insufficient Storage"},
    {509, "Bandwidth Limit Exceeded"},
};

const TStatusEntry& Entry(THttpStatus status) {
  int i = static_cast<int>(status);
  if (i < 0 || i >= kHttpStatusCount) i = htInternalServerError;
  return kStatusTable[i];
}

// Takes the text up to the next blank (trimmed) off the front of s; s keeps the
// rest, trimmed.
std::string FetchToken(std::string_view& s) {
  size_t p = s.find(' ');
  std::string token = Trim(s.substr(0, p));
  s = p == std::string_view::npos ? std::string_view() : s.substr(p + 1);
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  return token;
}

// Header values are written on one line whatever a caller put into them.
std::string HeaderValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

}  // namespace

int HttpStatusCode(THttpStatus status) { return Entry(status).code; }
const char* HttpStatusReason(THttpStatus status) { return Entry(status).reason; }

// --- TContentDisposition

void TContentDisposition::Clear() {
  DispositionType = cdtNone;
  Params.clear();
}

std::string TContentDisposition::GetHeaderLine() const {
  if (DispositionType == cdtNone) return "";
  std::string line = "Content-Disposition:";
  line += DispositionType == cdtInline ? "inline" : "attachment";
  for (const auto& p : Params) {
    line += ';';
    line += HeaderValue(p);
  }
  return line + "\r\n";
}

// --- TRequestHeader

void TRequestHeader::Clear() { *this = TRequestHeader(); }

void TRequestHeader::ParseRequestLine(std::string_view line) {
  Method = UpperCase(FetchToken(line));
  URI = FetchToken(line);
  Protocol = UpperCase(FetchToken(line));
}

void TRequestHeader::ParseHeaderLine(std::string_view line) {
  std::string upper = UpperCase(line);
  size_t blank = line.find(' ');
  std::string value(blank == std::string_view::npos ? line : line.substr(blank + 1));
  auto is = [&](std::string_view prefix) { return StartsWith(upper, prefix); };

  if (is("ACCEPT-CHARSET:")) {
    AcceptCharset = value;
  } else if (is("ACCEPT-ENCODING:")) {
    AcceptEncoding = LowerCase(value);
  } else if (is("ACCEPT-LANGUAGE:")) {
    AcceptLanguage = value;
  } else if (is("ACCEPT:")) {
    Accept = value;
  } else if (is("CONNECTION:")) {
    Connection = value;
  } else if (is("CONTENT-LENGTH:")) {
    auto n = ParseInt64(Trim(value));
    ContentLength = n ? *n : -1;
  } else if (is("CONTENT-TYPE:")) {
    size_t semi = value.find(';');
    if (semi == std::string::npos) {
      ContentType = value;
    } else {
      ContentType = LowerCase(value.substr(0, semi));
      std::string param = Trim(value.substr(semi + 1));
      std::string upperParam = UpperCase(param);
      size_t eq = param.find('=');
      std::string after = eq == std::string::npos ? "" : param.substr(eq + 1);
      if (StartsWith(upperParam, "CHARSET"))
        Charset = LowerCase(after);
      else if (StartsWith(upperParam, "BOUNDARY"))
        Boundary = after;
    }
  } else if (is("COOKIE:")) {
    std::string rest = PercentDecode(value);
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string piece = Trim(rest.substr(0, semi));
      rest = semi == std::string::npos ? "" : rest.substr(semi + 1);
      if (piece.empty()) {
        piece = Trim(rest);
        rest.clear();
      }
      if (!piece.empty() && piece[0] != '$') Cookies.push_back(piece);
    }
  } else if (is("EXPECT:")) {
    Expect = value;
  } else if (is("HOST:")) {
    Host = value;
  } else if (is("KEEP-ALIVE:")) {
    KeepAlive = value;
  } else if (is("REFERER:")) {
    Referer = value;
  } else if (is("USER-AGENT:")) {
    UserAgent = value;
  } else if (is("TRANSFER-ENCODING:")) {
    TransferEncoding = value;
  }
}

std::string TRequestHeader::GetCookie(std::string_view name) const {
  for (const auto& c : Cookies) {
    size_t eq = c.find('=');
    if (eq != std::string::npos && SameText(std::string_view(c).substr(0, eq), name)) return c.substr(eq + 1);
  }
  return "";
}

// --- TResponseHeader

void TResponseHeader::Reset() {
  CacheControl.clear();
  Connection = "close";
  ContentDisposition.Clear();
  ContentEncoding.clear();
  ContentLength = 0;
  ContentType = "text/html; charset=utf-8";
  Date = NowLocal();
  Expires = 0;
  KeepAliveParams.clear();
  Location.clear();
  Protocol = "HTTP/1.1";
  Server = "Synapse HTTP server";
  Cookies.clear();
  RetryAfter.clear();
  Warnings.clear();
  Status = htNotImplemented;
}

void TResponseHeader::SetKeepAlive(bool flag) { Connection = flag ? "Keep-Alive" : "close"; }

bool TResponseHeader::IsKeepAlive() const { return UpperCase(Connection) == "KEEP-ALIVE"; }

void TResponseHeader::AddCookie(const TCookie& cookie) {
  std::string v = cookie.Name + "=" + EncodeCookieValue(cookie.Value) + "; ";
  if (!cookie.Domain.empty()) v += "Domain=" + cookie.Domain + "; ";
  if (!cookie.Path.empty()) v += "Path=" + cookie.Path + "; ";
  if (cookie.Expires != 0) v += "Expires=" + FormatRfc822Date(cookie.Expires) + "; ";
  if (cookie.MaxAge > 0) v += Format("Max-Age=%d; ", cookie.MaxAge);
  // Scripts and other sites never see or send the session cookie.
  v += "HttpOnly; SameSite=Strict; ";
  if (SecureTransport) v += "Secure; ";
  v += "Version=1;";
  Cookies.push_back(v);
}

std::string TResponseHeader::GetHeaderText() const {
  std::string h;
  h += HeaderValue(Protocol) + Format(" %d ", HttpStatusCode(Status)) + HttpStatusReason(Status) + "\r\n";
  h += "Server: " + HeaderValue(Server) + "\r\n";
  // An answer without a body (a redirect) has no type to name.
  if (!ContentType.empty()) h += "Content-type: " + HeaderValue(ContentType) + "\r\n";
  h += Format("Content-length: %lld\r\n", static_cast<long long>(ContentLength));
  h += "Date: " + FormatRfc822Date(Date) + "\r\n";
  if (Expires != 0) h += "Expires: " + FormatRfc822Date(Expires) + "\r\n";
  h += "Connection: " + HeaderValue(Connection) + "\r\n";
  if (IsKeepAlive() && !KeepAliveParams.empty()) h += "Keep-Alive: " + HeaderValue(KeepAliveParams) + "\r\n";
  if (!Location.empty()) h += "Location: " + HeaderValue(Location) + "\r\n";
  for (const auto& c : Cookies) h += "Set-Cookie: " + HeaderValue(c) + "\r\n";
  if (!ContentEncoding.empty()) h += "Content-Encoding: " + HeaderValue(ContentEncoding) + "\r\n";
  if (!CacheControl.empty()) h += "Cache-Control: " + HeaderValue(CacheControl) + "\r\n";
  if (!RetryAfter.empty()) h += "Retry-After: " + HeaderValue(RetryAfter) + "\r\n";
  for (const auto& w : Warnings) h += "Warning: " + HeaderValue(w) + "\r\n";
  h += ContentDisposition.GetHeaderLine();
  h += "\r\n";
  return h;
}

}  // namespace vexo
