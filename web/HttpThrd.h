#pragma once
// The HTTP/1.1 worker: serves one accepted connection (plain or TLS) of a web
// instance, one request after the other while both sides keep it open. Per
// request it reads the head and the body, decodes form bodies into Params,
// checks the request, hands it to the request callback, adds the error page to
// an error answer without body, compresses with gzip when the client accepts it
// and writes the response.
//
// The worker owns the request and response headers, both bodies and Params; the
// callback borrows them for one request. The callback runs as a request to cancel
// (base/RequestCancel.h) of its own: the stop of the server cancels it, and a page
// may ask (CancelWhenRequesterLeaves) to have it cancelled when the client closes the
// connection. Everything is reset after every
// response, so a page that keeps uploaded data copies it.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "dicom/HugeStream.h"
#include "net/ServerThread.h"
#include "web/HttpBody.h"
#include "web/HttpHeaders.h"

namespace vexo {

class TSettings;
class THttpThrd;

// The request callback: returns the status; the rest of the answer goes into the
// worker's ResponseHeader and ResponseBody.
using TProcessResquestEvent = std::function<THttpStatus(THttpThrd& thrd, const std::string& method,
                                                        const std::string& uri)>;

// What one web instance accepts from a client.
struct THttpLimits {
  // Largest request body (announced or chunked); a larger one is refused with 413.
  int64_t MaxBodySize = kHttpDefaultMaxBodySize;
  // Longest request line or header line, and most header lines of one request.
  size_t MaxLineLength = 8192;
  size_t MaxHeaderLines = 100;
};

// The body limit of the configuration key "Web/MaxRequestBodySize" (bytes);
// kHttpDefaultMaxBodySize when missing, not a number or not above 0.
int64_t GetWebMaxRequestBodySize(const TSettings& settings);

// Seconds a client refused while the server stops or restarts is asked to wait
// (Retry-After): a restart takes a few seconds.
constexpr int kStoppingRetryAfterSeconds = 5;

class THttpThrd : public TTCPServerThrd {
 public:
  THttpThrd();
  ~THttpThrd() override;

  // HTML shown by the error page instead of its standard sentence.
  std::string ErrorMessage;
  // Host and port of the request target ("localhost:80" for a relative target).
  std::string HostPort;
  // Path of the request target: before "?", not percent-decoded, beginning with "/".
  std::string Path;
  // Query values, then url-encoded form fields or multipart fields and files.
  THttpParams Params;
  TProcessResquestEvent OnProcessResquest;
  // Whether the server stops or restarts: every request is then answered 503 with
  // Retry-After before the callback could run (set by the server; empty: never).
  std::function<bool()> OnRefusing;
  TRequestHeader RequestHeader;
  TResponseHeader ResponseHeader;
  // Positioned at its start when the callback runs; emptied after a multipart body
  // was decoded (its parts then live in Params).
  std::unique_ptr<THugeStream> RequestBody;
  // Empty when the callback runs; the callback writes the answer body into it.
  std::unique_ptr<THugeStream> ResponseBody;
  THttpLimits Limits;

  std::string GetAcceptLanguage() const { return RequestHeader.AcceptLanguage; }
  void SetErrorMessage(const std::string& text) { ErrorMessage = text; }
  // Location := url and the connection closes after the answer; the callback
  // returns the redirect status.
  void Redirect(const std::string& url);

 protected:
  void HandleTCPRequest() override;

 private:
  // One request and its answer; false when the connection ends afterwards.
  bool ServeRequest(TTCPBlockSocket& socket);
  // Header lines until the empty line; false (with status set for an answer, or
  // left at htOK for a silent close) when they cannot be had.
  bool ReadHeaders(TTCPBlockSocket& socket, int64_t deadline, THttpStatus& refusal);
  // False, with the status to answer (htOK: none), when the connection must end.
  bool ReadBody(TTCPBlockSocket& socket, THttpStatus& refusal);
  void ParseRequestURI();
  void ParseBody();
  bool ValidateRequest();
  void BuildErrorPage();
  void GZipResponseBody();
  // Sends the head and, unless the method is HEAD, the body; false on a socket error.
  bool SendResponse(TTCPBlockSocket& socket);
  // Answers a request that is refused before the callback, with the error page.
  void SendRefusal(TTCPBlockSocket& socket, THttpStatus status);
  // Replaces whatever the callback answered by 503 with Retry-After, for a request
  // the stop or restart of the server refused or cut before it wrote anything.
  void AnswerStopping();
  void ResetRequest();
};

}  // namespace vexo
