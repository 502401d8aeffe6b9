/*
 * Opens outgoing connections and upgrades them to TLS. Connect resolves the host and tries the
 * addresses in turn on non-blocking sockets under one deadline, then passes the connected handle
 * to Attach of the base class. StartTLS needs that open, still plain connection: it builds a
 * context from the options, ties the session to the expected name and leaves the exchange to
 * Handshake. The host stored by Connect is the name checked when the options give none.
 */
#include "net/ClientSocket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vexo {

namespace {

// The buffer has room for the 16 bytes of an IPv6 address, which also covers the 4 of IPv4.
// StartTLS uses the answer to choose between matching an address and matching a DNS name.
bool IsIPAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Waits for a non-blocking connect to end; 0 when connected, else an errno value.
int FinishConnect(int fd, int64_t deadline) {
  for (;;) {
    int waitMs = deadline < 0 ? -1 : static_cast<int>(std::max<int64_t>(0, deadline - SteadyMs()));
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, waitMs);
    if (r == 0) return ETIMEDOUT;
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Writability only says that the attempt has ended, well or badly; SO_ERROR holds the outcome,
    // with 0 for connected.
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
  }
}

// Binds the socket to the address (port chosen by the system); false with errno set.
bool BindLocal(int fd, int family, const std::string& address) {
  // Zeroed storage leaves the port at 0, which is what lets the system choose one.
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    // inet_pton leaves errno alone for text that does not parse, so a code is set here. An IPv4
    // local address thus fails for an IPv6 candidate, and Connect moves on to the next one.
    if (inet_pton(AF_INET, address.c_str(), &a->sin_addr) != 1) return errno = EADDRNOTAVAIL, false;
    len = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, address.c_str(), &a->sin6_addr) != 1) return errno = EADDRNOTAVAIL, false;
    len = sizeof(sockaddr_in6);
  }
  return ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
}

}  // namespace

bool TClientSocket::Connect(const std::string& host, int port, long timeoutMs) {
  Close();
  ClearError();
  host_ = host;
  port_ = port;
  // One deadline covers the attempts on all addresses, so a slow first address leaves less time
  // for the following ones.
  int64_t deadline = DeadlineAfter(timeoutMs);
  std::string where = host + ":" + std::to_string(port);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (rc != 0) {
    SetError(EHOSTUNREACH, "Unable to resolve " + host + ": " + gai_strerror(rc));
    return false;
  }
  int lastErr = ECONNREFUSED;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = errno;
      continue;
    }
    SetNoDelay(fd);
    int err = 0;
    if (!localAddress_.empty() && !BindLocal(fd, ai->ai_family, localAddress_)) err = errno ? errno : EADDRNOTAVAIL;
    if (err == 0 && ::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      // An interrupted connect carries on in the background just like one in progress, so its end
      // is awaited instead of calling connect again.
      if (err == EINPROGRESS || err == EINTR) err = FinishConnect(fd, deadline);
    }
    if (err == 0) {
      freeaddrinfo(list);
      Attach(fd);
      // Attach reports a failed peer lookup through the last error, for example when the peer has
      // already gone.
      return LastError() == 0;
    }
    ::close(fd);
    // The last address tried decides the error reported. The handle was closed here because
    // Attach, which takes ownership, was not reached.
    lastErr = err;
    if (err == ETIMEDOUT) break;  // the time is used up for every other address too
  }
  freeaddrinfo(list);
  SetError(lastErr, "Unable to connect to " + where + ": " + std::strerror(lastErr));
  return false;
}

bool TClientSocket::StartTLS(const std::string& serverName, const std::string& caFile, long timeoutMs) {
  TTlsClientOptions options;
  options.ServerName = serverName;
  options.CAFile = caFile;
  return StartTLS(options, timeoutMs);
}

bool TClientSocket::StartTLS(const TTlsClientOptions& options, long timeoutMs) {
  ClearError();
  if (!Connected()) {
    SetError(ENOTCONN, "TLS handshake failed: not connected");
    return false;
  }
  if (IsTLS()) {
    SetError(kSockErrTls, "TLS handshake failed: TLS is already on");
    return false;
  }
  // Bytes that arrived before the upgrade were sent in plain text; taking them as
  // answers inside the TLS session would let a man in the middle inject them.
  if (HasReadAhead()) {
    SetError(kSockErrTls, "TLS handshake failed: unexpected data before the handshake");
    return false;
  }
  // The fallback is the host as it was given to Connect, not the address it resolved to, so a
  // certificate issued for the name matches.
  std::string name = options.ServerName.empty() ? host_ : options.ServerName;
  if (name.empty()) {
    SetError(kSockErrTls, "TLS handshake failed: no server name to verify");
    return false;
  }
  std::string error;
  SSL_CTX* ctx = CreateClientSslCtx(options, error);
  if (!ctx) {
    SetError(kSockErrTls, "TLS handshake failed: " + error);
    return false;
  }
  SSL* ssl = SSL_new(ctx);
  SSL_CTX_free(ctx);  // the connection holds its own reference
  if (!ssl) {
    SetError(kSockErrTls, "TLS handshake failed: " + TakeTlsErrors());
    return false;
  }
  bool named = true;
  if (!options.PinnedCertificateFile.empty()) {
    // The pinned certificate stands for the name.
  } else if (IsIPAddress(name)) {
    // An address is compared with the IP entries of the certificate; it is not sent as a server
    // name, which TLS reserves for DNS names.
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1;
  } else {
    // Two separate settings: the first sends the name so that the server can pick a certificate,
    // the second makes verification fail unless the certificate carries it.
    named = SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 && SSL_set1_host(ssl, name.c_str()) == 1;
  }
  if (!named) {
    SSL_free(ssl);
    SetError(kSockErrTls, "TLS handshake failed: invalid server name " + name);
    return false;
  }
  // Handshake owns ssl from here and frees it on failure, so nothing is released after this call.
  return Handshake(ssl, false, timeoutMs);
}

}  // namespace vexo
