/*
 * Adds an optional server-side TLS handshake and its teardown to a TCP socket; both report success
 * without doing anything unless SSL is on and a context is set.
 */
#include "net/ConnectionSocket.h"

#include <openssl/ssl.h>

#include "net/TlsContext.h"

namespace vexo {

bool TSslAndTCPBlockSocket::SslAccept(long timeoutMs) {
  ClearError();
  if (!useSSL_ || !sslCtx_) return true;
  SSL* ssl = SSL_new(sslCtx_);
  if (!ssl) {
    SetError(kSockErrTls, "TLS handshake failed: " + TakeTlsErrors());
    return false;
  }
  return Handshake(ssl, true, timeoutMs);
}

bool TSslAndTCPBlockSocket::SslShutdown() {
  if (!useSSL_ || !sslCtx_) return true;
  if (!IsTLS()) return false;
  EndTls(true);
  return true;
}

}  // namespace vexo
