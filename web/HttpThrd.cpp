#include "web/HttpThrd.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>

#include "base/RequestCancel.h"
#include "base/Settings.h"
#include "base/StrUtils.h"
#include "net/DepartureWatch.h"
#include "web/HttpUtils.h"

namespace vexo {

namespace {

// Body bytes are received and sent in pieces of this size, each within the
// worker's time-out, so a sender that trickles data cannot hold a worker for
// longer than one time-out per piece.
constexpr size_t kIoPiece = 65536;
// A Content-Length body is copied in blocks of at most this size.
constexpr int64_t kBodyBlock = 1048576;

long RemainingMs(int64_t deadline) { return static_cast<long>(std::max<int64_t>(0, deadline - SteadyMs())); }

bool RecvInPieces(TTCPBlockSocket& socket, char* buf, size_t len, long timeoutMs) {
  for (size_t done = 0; done < len;) {
    size_t n = std::min(kIoPiece, len - done);
    if (!socket.RecvExact(buf + done, n, timeoutMs)) return false;
    done += n;
  }
  return true;
}

// A chunk size: hexadecimal digits only. False when the text is no such number;
// sizes that do not fit 62 bits count as too large.
bool ParseChunkSize(const std::string& text, int64_t& size, bool& tooLarge) {
  size = 0;
  tooLarge = false;
  if (text.empty()) return false;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    if (size > (INT64_C(1) << 58)) tooLarge = true;
    if (!tooLarge) size = size * 16 + d;
  }
  return true;
}

bool IsUncompressedType(const std::string& type) {
  return type == "image/jpeg" || type == "image/png" || type == "image/jp2" || type == "application/zip" ||
         StartsWith(type, "multipart");
}

}  // namespace

int64_t GetWebMaxRequestBodySize(const TSettings& settings) {
  auto v = ParseInt64(Trim(settings.GetString("Web/MaxRequestBodySize", "")));
  return v && *v > 0 ? *v : kHttpDefaultMaxBodySize;
}

THttpThrd::THttpThrd()
    : RequestBody(std::make_unique<THugeStream>(kHttpBodyMemoryLimit)),
      ResponseBody(std::make_unique<THugeStream>(kHttpBodyMemoryLimit)) {}

THttpThrd::~THttpThrd() { Stop(); }

void THttpThrd::Redirect(const std::string& url) {
  ResponseHeader.SetLocation(url);
  ResponseHeader.SetKeepAlive(false);
}

void THttpThrd::HandleTCPRequest() {
  TTCPBlockSocket* socket = Socket();
  if (!socket) return;
  for (;;) {
    bool keep = false;
    try {
      ResponseHeader.SecureTransport = socket->IsTLS();
      keep = ServeRequest(*socket);
    } catch (const std::exception& e) {
      std::printf("Exception in THttpThrd.HandleTCPRequest. Mesage: %s\n", e.what());
      std::fflush(stdout);
      keep = false;
    }
    ResetRequest();
    if (!keep) return;
  }
}

bool THttpThrd::ServeRequest(TTCPBlockSocket& socket) {
  // An idle connection ends after one time-out, or at once when the server stops; a
  // request already sent then is still read and answered (refused with 503 while the
  // server stops), so that its client learns it was not done.
  if (!WaitForData(Timeout()) && !(Stopping() && socket.WaitReadable(0))) return false;
  // The whole head must arrive within one time-out, however slowly it trickles in.
  const int64_t headDeadline = DeadlineAfter(Timeout());
  std::string line;
  if (!socket.ReadLine(line, RemainingMs(headDeadline), Limits.MaxLineLength)) {
    if (socket.LastError() == EMSGSIZE) SendRefusal(socket, htRequestURITooLong);
    return false;
  }
  if (line.empty()) return false;
  RequestHeader.ParseRequestLine(line);
  if (RequestHeader.Method.empty() || RequestHeader.URI.empty()) return false;
  ParseRequestURI();

  THttpStatus refusal = htOK;
  if (!RequestHeader.Protocol.empty()) {
    if (!StartsWith(RequestHeader.Protocol, "HTTP/")) return false;
    if (!ReadHeaders(socket, headDeadline, refusal)) {
      if (refusal != htOK) SendRefusal(socket, refusal);
      return false;
    }
  }

  // A body this worker cannot delimit stays on the connection: the connection
  // then ends after the answer, so its bytes are never read as a next request.
  const std::string te = UpperCase(Trim(RequestHeader.TransferEncoding));
  const bool chunked = te == "CHUNKED";
  const bool unreadBody = (!chunked && !te.empty()) || (!chunked && RequestHeader.ContentLength < 0);

  if (!ReadBody(socket, refusal)) {
    if (refusal != htOK) SendRefusal(socket, refusal);
    return false;
  }
  if (RequestHeader.Method == "POST" && RequestBody->GetSize() > 0) ParseBody();
  RequestBody->SetPosition(0);

  ResponseHeader.SetKeepAlive(true);
  const std::string connection = UpperCase(Trim(RequestHeader.Connection));
  if (RequestHeader.Protocol == "HTTP/1.0" && connection != "KEEP-ALIVE") ResponseHeader.SetKeepAlive(false);
  if (RequestHeader.Protocol == "HTTP/1.1" && connection == "CLOSE") ResponseHeader.SetKeepAlive(false);
  if (RequestHeader.Method == "POST") ResponseHeader.SetKeepAlive(false);

  const bool valid = ValidateRequest();
  if (valid && OnProcessResquest && OnRefusing && OnRefusing()) {
    // The server stops or restarts and keeps its listener open meanwhile, so that
    // clients learn when to come back instead of finding their connections refused.
    AnswerStopping();
  } else if (valid && OnProcessResquest) {
    // Each request is a request of its own to cancel (base/RequestCancel.h): the stop
    // of the server cancels what it runs in the database, and a page whose answer is
    // worth nothing once the client left has it cancelled then.
    auto request = std::make_shared<TRequestCancel>();
    // The stop names the requests it waits for by their method and path, never by the
    // query, which may hold patient data or secrets.
    request->Describe(RequestHeader.Method, Path);
    std::optional<TDepartureWatch::TRegistration> departure;
    request->SetDepartureWatch([this, &request, &departure] {
      if (Socket() != nullptr) departure.emplace(TDepartureWatch::Watch(Socket()->Handle(), request));
    });
    TCancelScope scope(request);
    if (request->Cancelled()) {
      // The server stops or restarts: the request is refused before anything of it runs.
      AnswerStopping();
    } else {
      ResponseHeader.Status = OnProcessResquest(*this, RequestHeader.Method, RequestHeader.URI);
      // A request the stop cut short had written nothing (a request that writes is not
      // cancelled): what it answered is a failure of the cut, not of the request.
      if (request->CancelledByStop() && request->CutShort() && !request->Writing())
        AnswerStopping();
      else if (HttpStatusCode(ResponseHeader.Status) >= 300 && ResponseBody->GetSize() == 0)
        BuildErrorPage();
    }
  }
  if (unreadBody) ResponseHeader.SetKeepAlive(false);

  ResponseHeader.Date = NowLocal();
  if (AcceptsGzip(RequestHeader.AcceptEncoding) && !IsUncompressedType(ResponseHeader.ContentType)) {
    ResponseHeader.ContentEncoding = "gzip";
    GZipResponseBody();
  } else {
    ResponseHeader.ContentEncoding.clear();
  }
  const bool keep = ResponseHeader.IsKeepAlive();
  if (!SendResponse(socket)) return false;
  return keep;
}

bool THttpThrd::ReadHeaders(TTCPBlockSocket& socket, int64_t deadline, THttpStatus& refusal) {
  std::string line;
  for (size_t count = 0;;) {
    if (!socket.ReadLine(line, RemainingMs(deadline), Limits.MaxLineLength)) {
      if (socket.LastError() == EMSGSIZE) refusal = htBadRequest;
      return false;
    }
    if (line.empty()) return true;
    if (++count > Limits.MaxHeaderLines) {
      refusal = htBadRequest;
      return false;
    }
    RequestHeader.ParseHeaderLine(line);
  }
}

bool THttpThrd::ReadBody(TTCPBlockSocket& socket, THttpStatus& refusal) {
  const bool expectsContinue =
      RequestHeader.Protocol == "HTTP/1.1" && SameText(Trim(RequestHeader.Expect), "100-continue");
  auto sendContinue = [&] {
    return !expectsContinue || socket.SendString("HTTP/1.1 100 Continue\r\n\r\n", Timeout());
  };

  if (UpperCase(Trim(RequestHeader.TransferEncoding)) == "CHUNKED") {
    if (!sendContinue()) return false;
    std::string line;
    std::vector<char> buf;
    for (;;) {
      if (!socket.ReadLine(line, Timeout(), Limits.MaxLineLength)) {
        if (socket.LastError() == EMSGSIZE) refusal = htBadRequest;
        return false;
      }
      if (line.empty()) continue;
      std::string text = Trim(line.substr(0, line.find(' ')));
      text = Trim(text.substr(0, text.find(';')));
      int64_t size;
      bool tooLarge;
      if (!ParseChunkSize(text, size, tooLarge)) {
        refusal = htBadRequest;
        return false;
      }
      if (size == 0) break;
      if (tooLarge || size > Limits.MaxBodySize - RequestBody->GetSize()) {
        refusal = htRequestEntityTooLarge;
        return false;
      }
      while (size > 0) {
        size_t n = static_cast<size_t>(std::min<int64_t>(size, kBodyBlock));
        buf.resize(n);
        if (!RecvInPieces(socket, buf.data(), n, Timeout())) return false;
        RequestBody->WriteBuffer(buf.data(), static_cast<int64_t>(n));
        size -= static_cast<int64_t>(n);
      }
      // The chunk data ends with its own line end.
      if (!socket.ReadLine(line, Timeout(), Limits.MaxLineLength)) return false;
      if (!line.empty()) {
        refusal = htBadRequest;
        return false;
      }
    }
    RequestBody->SetPosition(0);
    // Trailer lines after the last chunk.
    return ReadHeaders(socket, DeadlineAfter(Timeout()), refusal);
  }

  const int64_t length = RequestHeader.ContentLength;
  if (length <= 0) return true;
  if (length > Limits.MaxBodySize) {
    refusal = htRequestEntityTooLarge;
    return false;
  }
  if (!sendContinue()) return false;
  std::vector<char> block(static_cast<size_t>(std::min(length, kBodyBlock)));
  RequestBody->SetSize(length);
  RequestBody->SetPosition(0);
  for (int64_t remaining = length; remaining > 0;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(remaining, static_cast<int64_t>(block.size())));
    if (!RecvInPieces(socket, block.data(), n, Timeout())) return false;
    RequestBody->WriteBuffer(block.data(), static_cast<int64_t>(n));
    remaining -= static_cast<int64_t>(n);
  }
  RequestBody->SetSize(RequestBody->GetPosition());
  RequestBody->SetPosition(0);
  return true;
}

void THttpThrd::ParseRequestURI() {
  std::string s = RequestHeader.URI;
  std::string scheme;
  // A scheme only where the target is absolute: "://" inside a path or query is data.
  if (!StartsWith(s, "/")) {
    size_t p = s.find("://");
    if (p != std::string::npos && s.find('/') > p) {
      scheme = s.substr(0, p);
      s = s.substr(p + 3);
    }
  }
  size_t slash = s.find('/');
  std::string authority = s.substr(0, slash);
  std::string rest = slash == std::string::npos ? "" : s.substr(slash + 1);
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  std::string host = authority, port;
  size_t colon = authority.rfind(':');
  if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) host = "localhost";
  if (port.empty()) port = SameText(scheme, "https") ? "443" : SameText(scheme, "ftp") ? "21" : "80";
  HostPort = host + ":" + port;

  size_t q = rest.find('?');
  Path = "/";
  Path += rest.substr(0, q);
  if (q != std::string::npos) ParseQueryString(std::string_view(rest).substr(q + 1), Params);
}

void THttpThrd::ParseBody() {
  if (RequestHeader.ContentType == "application/x-www-form-urlencoded") {
    ParseUrlEncodedBody(*RequestBody, Params);
  } else if (UpperCase(RequestHeader.ContentType).find("MULTIPART/FORM-DATA") != std::string::npos) {
    ParseMultipartBody(*RequestBody, RequestHeader.Boundary, Params);
    RequestBody->Clear();  // the parts now live in Params
  }
}

bool THttpThrd::ValidateRequest() {
  bool ok = true;
  if (RequestHeader.Host.empty() && RequestHeader.Protocol == "HTTP/1.1") {
    ResponseBody->Clear();
    const std::string page =
        "<html><body><h2>No Host: header received</h2>HTTP 1.1 requests must include the Host: header."
        "</body></html>";
    ResponseBody->WriteBuffer(page.data(), static_cast<int64_t>(page.size()));
    ResponseHeader.ContentType = "text/html";
    ResponseHeader.Status = htBadRequest;
    ok = false;
  }
  const std::string& m = RequestHeader.Method;
  if (m != "POST" && m != "GET" && m != "HEAD" && m != "PUT" && m != "DELETE") {
    ResponseHeader.Status = htNotImplemented;
    ok = false;
  }
  return ok;
}

void THttpThrd::BuildErrorPage() {
  const int code = HttpStatusCode(ResponseHeader.Status);
  const std::string reason = HttpStatusReason(ResponseHeader.Status);
  // The page is HTML whatever the handler meant to answer.
  ResponseHeader.ContentType = "text/html";
  std::string page = Format("  <html><head>\r\n<title>%d %s</title>\r\n</head><body>\r\n<h1>%d %s</h1>\r\n", code,
                            reason.c_str(), code, reason.c_str());
  if (!ErrorMessage.empty())
    page += "<p>" + ErrorMessage + "</p>\r\n";
  else
    page += "<p>For the requested URL " + HtmlEscape(Path) + " an error occured. Message: " + reason + ".</p>\r\n";
  page += "<hr />\r\n<address>" + HtmlEscape(ResponseHeader.Server) + " at " + HtmlEscape(RequestHeader.Host) +
          "</address>\r\n</body></html>\r\n";
  ResponseBody->WriteBuffer(page.data(), static_cast<int64_t>(page.size()));
}

void THttpThrd::AnswerStopping() {
  const std::string server = ResponseHeader.Server;
  const bool secure = ResponseHeader.SecureTransport;
  ResponseHeader.Reset();
  ResponseHeader.Server = server;
  ResponseHeader.SecureTransport = secure;
  ResponseHeader.Status = htServiceUnavailable;
  ResponseHeader.RetryAfter = std::to_string(kStoppingRetryAfterSeconds);
  ResponseHeader.SetKeepAlive(false);
  ResponseBody->Clear();
  ErrorMessage = "The server is stopping or restarting; nothing of the request was done. Try again in a few seconds.";
  BuildErrorPage();
}

void THttpThrd::GZipResponseBody() {
  auto compressed = std::make_unique<THugeStream>(kHttpBodyMemoryLimit);
  GzipStream(*ResponseBody, *compressed);
  ResponseBody = std::move(compressed);
}

bool THttpThrd::SendResponse(TTCPBlockSocket& socket) {
  ResponseHeader.ContentLength = ResponseBody->GetSize();
  std::string head = ResponseHeader.GetHeaderText();
  const bool withBody = ResponseHeader.ContentLength > 0 && RequestHeader.Method != "HEAD";
  ResponseBody->SetPosition(0);
  // A small answer leaves in one write together with its head.
  if (withBody && ResponseHeader.ContentLength <= static_cast<int64_t>(kIoPiece)) {
    size_t headSize = head.size();
    head.resize(headSize + static_cast<size_t>(ResponseHeader.ContentLength));
    ResponseBody->ReadBuffer(head.data() + headSize, ResponseHeader.ContentLength);
    return socket.SendString(head, Timeout());
  }
  if (!socket.SendString(head, Timeout())) return false;
  if (!withBody) return true;
  std::vector<char> buf(kIoPiece);
  for (;;) {
    int64_t n = ResponseBody->Read(buf.data(), static_cast<int64_t>(buf.size()));
    if (n <= 0) return true;
    if (!socket.SendBuffer(buf.data(), static_cast<size_t>(n), Timeout())) {
      std::printf("%s\n", socket.LastErrorText().c_str());
      std::fflush(stdout);
      return false;
    }
  }
}

void THttpThrd::SendRefusal(TTCPBlockSocket& socket, THttpStatus status) {
  ResponseBody->Clear();
  ResponseHeader.Status = status;
  ResponseHeader.SetKeepAlive(false);
  BuildErrorPage();
  ResponseHeader.Date = NowLocal();
  if (!SendResponse(socket) || socket.IsTLS()) return;
  // The client may still be sending what was refused. Closing with unread data
  // would reset the connection and could destroy the answer before the client
  // reads it, so end our side and drain briefly first.
  ::shutdown(socket.Handle(), SHUT_WR);
  const int64_t deadline = DeadlineAfter(std::min(Timeout(), 2000));
  char buf[16384];
  for (int64_t drained = 0; drained < 4 * kBodyBlock && SteadyMs() < deadline;) {
    int n = socket.RecvBuffer(buf, sizeof buf, RemainingMs(deadline));
    if (n <= 0) break;
    drained += n;
  }
}

void THttpThrd::ResetRequest() {
  RequestBody->Clear();
  ResponseBody->Clear();
  RequestHeader.Clear();
  ResponseHeader.Reset();
  Params.Clear();
  ErrorMessage.clear();
}

}  // namespace vexo
