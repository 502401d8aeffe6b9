#pragma once
// The socket of one accepted connection: plain, or TLS over the listener's shared
// context once SslAccept has run. Handlers read and write it through the timed
// operations of TTCPBlockSocket alike in both cases.
#include "net/BlockSocket.h"

struct ssl_ctx_st;

namespace vexo {

class TSslAndTCPBlockSocket : public TTCPBlockSocket {
 public:
  // The listener's context (not owned; OpenSSL keeps it alive while a session uses it).
  void SetSslCtx(ssl_ctx_st* ctx) { sslCtx_ = ctx; }
  void SetUseSSL(bool value) { useSSL_ = value; }
  bool UseSSL() const { return useSSL_; }

  // The server side of the TLS handshake within timeoutMs; true at once when TLS
  // is off or there is no context. False when it fails (plain-text client, no or an
  // untrusted client certificate, time-out); LastErrorText says why.
  bool SslAccept(long timeoutMs);
  // Ends the TLS session (the context is quiet: no alert is sent). True at once when
  // TLS is off or there is no context; false when no session was made.
  bool SslShutdown();

 private:
  ssl_ctx_st* sslCtx_ = nullptr;
  bool useSSL_ = false;
};

}  // namespace vexo
