#pragma once
// The HTTP/1.1 listener of one web instance: a TTCPServer whose workers are
// THttpThrd, each bound to this server's ProcessResquest. The web server
// overrides ProcessResquest; the base answers with a fixed hint page.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "net/TCPServer.h"
#include "web/HttpThrd.h"

namespace vexo {

class THttpServer : public TTCPServer {
 public:
  // Port "80" and at most 128 workers.
  THttpServer();
  // Stops a running server first: its workers call back into it.
  ~THttpServer() override;

  std::unique_ptr<TBlockSocketServerThrd> GetServerThread() override;
  // The request callback of every worker; called on the worker's thread.
  virtual THttpStatus ProcessResquest(THttpThrd& thrd, const std::string& method, const std::string& uri);

  // What the workers accept; applies to workers made afterwards, so it is set
  // before the server starts.
  const THttpLimits& Limits() const { return limits_; }
  void SetLimits(const THttpLimits& limits) { limits_ = limits; }
  void SetMaxRequestBodySize(int64_t bytes) { limits_.MaxBodySize = bytes; }

  // While on, the listener stays open and every request is answered 503 with
  // Retry-After without reaching ProcessResquest: the server stops or restarts, and
  // what the pages use may be gone already. Thread-safe.
  void SetRefusingRequests(bool on) { refusing_.store(on); }
  bool RefusingRequests() const { return refusing_.load(); }

 private:
  THttpLimits limits_;
  std::atomic<bool> refusing_{false};
};

}  // namespace vexo
