#pragma once
// The value types of the server's own HTTP/1.1 implementation: the status
// enumeration with its code and reason tables, the parsed request line and
// request headers, the response status and headers with their fixed writing
// order, the response's Content-Disposition and one Set-Cookie entry.
//
// All texts are byte strings. One TRequestHeader and one TResponseHeader belong
// to a connection worker, which clears them before every request; page objects
// borrow both for one request.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/DateTime.h"

namespace vexo {

// Everything above the HTTP layer passes and stores this index, never the
// numeric code; HttpStatusCode and HttpStatusReason map it for the wire.
enum THttpStatus : int {
  htContinue,
  htSwitchingProtocols,
  htProcessing,
  htOK,
  htCreated,
  htAccepted,
  htNonAuthoritativeInformation,
  htNoContent,
  htResetContent,
  htPartialContent,
  htMultiStatus,
  htMultipleChoice,
  htMovedPermanently,
  htFound,
  htSeeOther,
  htNotModified,
  htUseProxy,
  htTemporaryRedirect,
  htBadRequest,
  htUnauthorized,
  htPaymentRequired,
  htForbidden,
  htNotFound,
  htMethodNotAllowed,
  htNotAcceptable,
  htProxyAuthenticationRequired,
  htRequestTimeout,
  htConflict,
  htGone,
  htLengthRequired,
  htPreconditionFailed,
  htRequestEntityTooLarge,
  htRequestURITooLong,
  htUnsupportedMediaType,
  htRequestedrangenotsatisfiable,
  htExpectationFailed,
  htUnprocessableEntity,
  htLocked,
  htFailedDependency,
  htInternalServerError,
  htNotImplemented,
  htBadGateway,
  htServiceUnavailable,
  htGatewayTimeout,
  htHTTPVersionNotSupported,
  htInsufficientStorage,
  htBandwidthLimitExceeded,
};
constexpr int kHttpStatusCount = 47;

// Numeric code and reason phrase of a status (the phrases as sent on the wire).
int HttpStatusCode(THttpStatus status);
const char* HttpStatusReason(THttpStatus status);

enum TContentDispositionType { cdtNone, cdtInline, cdtAttachment };

// The response's Content-Disposition: a type and parameter texts that callers
// append ready-made (e.g. filename="x.zip"); each is written unchanged.
class TContentDisposition {
 public:
  TContentDispositionType DispositionType = cdtNone;
  std::vector<std::string> Params;

  void SetDispositionType(TContentDispositionType value) { DispositionType = value; }
  void Clear();
  // "Content-Disposition:attachment;filename=\"x.zip\"" followed by CR LF;
  // empty for cdtNone.
  std::string GetHeaderLine() const;
};

// One Set-Cookie entry as a caller describes it; TResponseHeader::AddCookie
// turns it into the header value.
struct TCookie {
  std::string Name;
  std::string Value;
  std::string Domain;
  std::string Path;
  TDateTime Expires = 0;  // 0 = none
  int32_t MaxAge = 0;     // seconds; written only when above 0
};

class TRequestHeader {
 public:
  std::string AcceptCharset;
  std::string Accept;
  std::string AcceptEncoding;  // lower case
  std::string AcceptLanguage;
  std::string Connection;
  int64_t ContentLength = 0;  // -1 when the header is not a decimal number
  std::string ContentType;    // lower case when parameters follow the media type
  std::string Boundary;       // case kept
  std::string Charset;        // lower case
  std::vector<std::string> Cookies;  // "name=value", percent-decoded
  std::string Expect;
  std::string Host;
  std::string KeepAlive;
  std::string Method;    // upper case
  std::string Protocol;  // upper case, e.g. "HTTP/1.1"; empty when the request line has none
  std::string Referer;
  std::string URI;  // the request target as sent
  std::string UserAgent;
  std::string TransferEncoding;

  void Clear();
  // "get /x http/1.0" gives Method "GET", URI "/x", Protocol "HTTP/1.0"; a
  // missing token leaves its field empty.
  void ParseRequestLine(std::string_view line);
  // Stores a recognised header (names compare case-insensitively, the colon
  // included); the value is the text after the first blank, untrimmed. A repeated
  // header overwrites, except cookies, which accumulate. Unknown lines are ignored.
  void ParseHeaderLine(std::string_view line);
  // The value of the first cookie of that name (name compared ignoring case); ""
  // when there is none.
  std::string GetCookie(std::string_view name) const;
};

class TResponseHeader {
 public:
  TResponseHeader() { Reset(); }

  std::string CacheControl;
  std::string Connection;
  TContentDisposition ContentDisposition;
  std::string ContentEncoding;
  int64_t ContentLength = 0;
  std::string ContentType;
  TDateTime Date = 0;     // local time
  TDateTime Expires = 0;  // 0 = no header
  std::string KeepAliveParams;
  std::string Location;
  std::string Protocol;
  std::string Server;
  std::vector<std::string> Cookies;  // complete Set-Cookie values in the order added
  std::string RetryAfter;            // seconds; empty = no header
  // Values of Warning header fields ("299 host:port \"text\""), one field each, in order.
  std::vector<std::string> Warnings;
  THttpStatus Status = htNotImplemented;
  // Set by the connection worker for a TLS connection: cookies then carry Secure.
  // Not touched by Reset, since it belongs to the connection.
  bool SecureTransport = false;

  // Every field to its state for a new response: status 501, "close",
  // "text/html; charset=utf-8", server "Synapse HTTP server", Date now.
  void Reset();

  void SetCacheControl(const std::string& v) { CacheControl = v; }
  void SetContentEncoding(const std::string& v) { ContentEncoding = v; }
  void SetContentLength(int64_t v) { ContentLength = v; }
  void SetContentType(const std::string& v) { ContentType = v; }
  void SetDate(TDateTime v) { Date = v; }
  void SetExpires(TDateTime v) { Expires = v; }
  void SetKeepAliveParams(const std::string& v) { KeepAliveParams = v; }
  void SetLocation(const std::string& v) { Location = v; }
  void SetProtocol(const std::string& v) { Protocol = v; }
  void SetServer(const std::string& v) { Server = v; }
  void SetStatus(THttpStatus v) { Status = v; }
  // Connection := "Keep-Alive" or "close".
  void SetKeepAlive(bool flag);
  bool IsKeepAlive() const;

  // Appends one Set-Cookie value: name=percent-encoded value, then Domain, Path,
  // Expires and Max-Age when set, then HttpOnly, SameSite=Strict, Secure on a TLS
  // connection, and "Version=1;" last.
  void AddCookie(const TCookie& cookie);

  // The whole header block in its fixed order, ending with the empty line. Values
  // never carry CR or LF: those bytes are dropped when the block is written.
  std::string GetHeaderText() const;
};

}  // namespace vexo
