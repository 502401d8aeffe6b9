/*
 * Carries bytes over a non-blocking TCP handle, plain or through OpenSSL, and keeps waits within a
 * deadline. A transfer is tried first; when it would block, WaitFd polls for the direction wanted
 * and the transfer is tried again. Reads share readAhead_, where ReadLine leaves what it fetched
 * beyond its line, so RecvBuffer empties that before it turns to RawRecv. Attach has to come
 * before any transfer, and Handshake before ssl_ is set, after which the same calls run through
 * TLS. Failures are left in the last-error fields, which the public operations reset when they
 * start.
 */
#include "net/BlockSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "net/TlsContext.h"

namespace vexo {

namespace {

// Bounds one write, which also keeps the cast to int for SSL_write lossless. 300000 bytes go out
// as four chunks of 65536 and one of 37856.
constexpr size_t kMaxSendChunk = 65536;

// A peer that goes away while we write must end the write with EPIPE, not the
// process: OpenSSL writes through write(2), which raises SIGPIPE. The signal is
// ignored once for the process unless someone installed a handler of their own.
void IgnoreSigPipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
      struct sigaction sa {};
      sa.sa_handler = SIG_IGN;
      sigemptyset(&sa.sa_mask);
      sigaction(SIGPIPE, &sa, nullptr);
    }
  });
}

// Peeks instead of taking the entry, so that when the answer is no the error is still queued for
// the text the caller builds.
bool IsUnexpectedEof() {
  unsigned long e = ERR_peek_error();
  return e != 0 && ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

}  // namespace

// Deadlines are kept on the steady clock because a change of the system time must not stretch or
// cut a wait.
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Turns a duration into a fixed end point, so that several waits in one operation share a single
// allowance. At 10000, a time-out of 200 gives 10200; a negative one gives -1, which WaitFd takes
// as no limit.
int64_t DeadlineAfter(long timeoutMs) { return timeoutMs < 0 ? -1 : SteadyMs() + timeoutMs; }

void SetNoDelay(int handle) {
  int one = 1;
  setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// Reads the family first and then as many bytes as that family's structure has, so addr must point
// to a complete address. A family other than IPv4 or IPv6 gives an empty text and port 0.
void SockAddrToText(const void* addr, std::string& ip, int& port) {
  char buf[INET6_ADDRSTRLEN] = "";
  auto* sa = static_cast<const sockaddr*>(addr);
  if (sa->sa_family == AF_INET) {
    auto* in = static_cast<const sockaddr_in*>(addr);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf));
    port = ntohs(in->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    auto* in6 = static_cast<const sockaddr_in6*>(addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof(buf));
    port = ntohs(in6->sin6_port);
  } else {
    port = 0;
  }
  ip = buf;
}

int OpenListener(const std::string& bind, const std::string& port, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  // A null host together with AI_PASSIVE yields the wildcard address. Port "0" lets the system
  // pick a free port, which LocalPortOf can then tell.
  int rc = getaddrinfo(bind.empty() ? nullptr : bind.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    error = gai_strerror(rc);
    return -1;
  }
  int fd = ::socket(list->ai_family, list->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, list->ai_protocol);
  if (fd < 0) {
    error = std::strerror(errno);
    freeaddrinfo(list);
    return -1;
  }
  int one = 1;
  // Must be set before bind: it lets a restarted server take its port again while old connections
  // still linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  linger lg{1, 10};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  SetNoDelay(fd);
  bool ok = ::bind(fd, list->ai_addr, list->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0;
  // Saved at once, because freeaddrinfo and close may change errno before the text is made. As
  // listen runs only after a successful bind, this is the error of the call that failed.
  int err = errno;
  freeaddrinfo(list);
  if (!ok) {
    error = std::strerror(err);
    ::close(fd);
    return -1;
  }
  return fd;
}

int LocalPortOf(int handle) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (getsockname(handle, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  std::string ip;
  int port = 0;
  SockAddrToText(&ss, ip, port);
  return port;
}

TTCPBlockSocket::TTCPBlockSocket() { IgnoreSigPipe(); }

// A virtual call made in a destructor does not reach a derived class, so the qualified name spells
// out that just this class's clean-up runs here.
TTCPBlockSocket::~TTCPBlockSocket() { TTCPBlockSocket::Close(); }

// A connection still held is closed first, and its error dropped, so the socket can be reused for
// one handle after another.
void TTCPBlockSocket::Attach(int handle) {
  Close();
  ClearError();
  fd_ = handle;
  int flags = fcntl(fd_, F_GETFL, 0);
  // The transfers count on EAGAIN to learn that they must wait. On a blocking handle, recv or
  // SSL_read would stall inside the call and the deadline would not be looked at.
  if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  SetNoDelay(fd_);
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  // A failure here keeps the handle but leaves an error code; TClientSocket::Connect checks that
  // code after Attach to decide its own result.
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
    SockAddrToText(&ss, remoteIP_, remotePort_);
  else
    SetSysError(errno);
  len = sizeof(ss);
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) SockAddrToText(&ss, localIP_, localPort_);
}

void TTCPBlockSocket::EndTls(bool notify) {
  if (!ssl_) return;
  // One non-blocking attempt: a close-notify is sent when the context is not quiet;
  // the peer's answer is never waited for.
  if (notify && fd_ >= 0) SSL_shutdown(ssl_);
  SSL_free(ssl_);
  ssl_ = nullptr;
  // OpenSSL's error queue belongs to the thread, not to the session. Entries left by the shutdown
  // could be taken for a failure of the next connection served on this thread.
  ERR_clear_error();
}

// TLS ends before the handle is closed, since the close-notify is written to it. The read-ahead is
// dropped so that a later connection does not start with bytes of this one. A second call finds
// nothing to do, and the last error stays readable.
void TTCPBlockSocket::Close() {
  EndTls(true);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  readAhead_.clear();
}

void TTCPBlockSocket::SetError(int code, const std::string& text) {
  lastError_ = code;
  lastErrorText_ = text;
}

void TTCPBlockSocket::SetSysError(int err) { SetError(err, std::strerror(err)); }

bool TTCPBlockSocket::WaitFd(short events, int64_t deadline) {
  if (fd_ < 0) {
    SetSysError(ENOTCONN);
    return false;
  }
  for (;;) {
    int waitMs = -1;
    // Worked out anew in each round, so a poll interrupted by a signal does not get the full time
    // again. A deadline already past gives 0: poll looks once and returns without waiting.
    if (deadline >= 0) waitMs = static_cast<int>(std::max<int64_t>(0, deadline - SteadyMs()));
    pollfd p{fd_, events, 0};
    int r = ::poll(&p, 1, waitMs);
    if (r > 0) return true;  // errors and hang-ups are reported by the read or write that follows
    if (r == 0) {
      SetError(kSockErrTimeout, "Connection timed out");
      return false;
    }
    if (errno != EINTR) {
      SetSysError(errno);
      return false;
    }
  }
}

int TTCPBlockSocket::WaitingData() {
  int n = static_cast<int>(readAhead_.size());
  if (ssl_) n += SSL_pending(ssl_);
  // The kernel is asked only when nothing is buffered above it, so the result can be less than the
  // total: with 5 bytes read ahead and 100 on the socket it is 5.
  if (n == 0 && fd_ >= 0) {
    int avail = 0;
    if (ioctl(fd_, FIONREAD, &avail) == 0) n = avail;
  }
  return n;
}

bool TTCPBlockSocket::WaitReadable(long timeoutMs) {
  ClearError();
  // poll sees just the kernel's buffer. Without this check, bytes already read ahead or decrypted
  // would be waited for until the time-out, although a read would return at once.
  if (!readAhead_.empty() || (ssl_ && SSL_pending(ssl_) > 0)) return true;
  return WaitFd(POLLIN, DeadlineAfter(timeoutMs));
}

// Reads from the connection past readAhead_, so a caller must have emptied that or append the
// result to it, or bytes get out of order. As the read comes before the wait, a time-out of 0
// still fetches what has arrived.
int TTCPBlockSocket::RawRecv(void* buf, size_t len, int64_t deadline) {
  if (fd_ < 0) {
    SetSysError(ENOTCONN);
    return -1;
  }
  if (!ssl_) {
    for (;;) {
      ssize_t n = ::recv(fd_, buf, len, 0);
      if (n > 0) return static_cast<int>(n);
      if (n == 0) {
        SetError(kSockErrClosed, "Connection closed by peer");
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        SetSysError(errno);
        return -1;
      }
      if (!WaitFd(POLLIN, deadline)) return -1;
    }
  }
  int chunk = static_cast<int>(std::min<size_t>(len, 1 << 30));
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, so a stale entry would make a plain
    // "want read" look like a failure.
    ERR_clear_error();
    int n = SSL_read(ssl_, buf, chunk);
    if (n > 0) return n;
    int err = SSL_get_error(ssl_, n);
    // TLS may need the opposite direction for its own messages, so a read can have to wait until
    // the socket is writable.
    if (err == SSL_ERROR_WANT_READ) {
      if (!WaitFd(POLLIN, deadline)) return -1;
    } else if (err == SSL_ERROR_WANT_WRITE) {
      if (!WaitFd(POLLOUT, deadline)) return -1;
    } else if (err == SSL_ERROR_ZERO_RETURN) {
      SetError(kSockErrTls, "TLS session closed by peer");
      return 0;
    } else if ((err == SSL_ERROR_SSL && IsUnexpectedEof()) || (err == SSL_ERROR_SYSCALL && errno == 0)) {
      // Many peers close the connection without a close-notify.
      ERR_clear_error();
      SetError(kSockErrClosed, "Connection closed by peer");
      return 0;
    } else {
      // Kept before the error text is collected, as the calls in between may change errno.
      int sysErr = errno;
      std::string detail = TakeTlsErrors();
      if (detail.empty() && err == SSL_ERROR_SYSCALL) detail = std::strerror(sysErr);
      SetError(kSockErrTls, "TLS read failed: " + detail);
      return -1;
    }
  }
}

int TTCPBlockSocket::RecvBuffer(void* buf, size_t len, long timeoutMs) {
  ClearError();
  // Here 0 does not mean a close: LastError stays 0, which tells the two apart.
  if (len == 0) return 0;
  if (!readAhead_.empty()) {
    // Returns what is buffered without topping it up from the socket: asking for 10 bytes with 5
    // buffered gives 5. RecvExact loops for the rest.
    size_t n = std::min(len, readAhead_.size());
    std::memcpy(buf, readAhead_.data(), n);
    readAhead_.erase(0, n);
    return static_cast<int>(n);
  }
  return RawRecv(buf, len, DeadlineAfter(timeoutMs));
}

// Hands the time left to each partial read, so a peer that sends one byte at a time cannot prolong
// the whole. After a failure the bytes already copied to buf are gone from the stream, so the read
// cannot simply be repeated.
bool TTCPBlockSocket::RecvExact(void* buf, size_t len, long timeoutMs) {
  int64_t deadline = DeadlineAfter(timeoutMs);
  auto* p = static_cast<char*>(buf);
  size_t got = 0;
  while (got < len) {
    long remaining = deadline < 0 ? -1 : static_cast<long>(std::max<int64_t>(0, deadline - SteadyMs()));
    int n = RecvBuffer(p + got, len - got, remaining);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// Collects data in readAhead_ until it holds an LF. On a time-out or an overlong line the bytes
// stay there, so a later call continues with them and other reads can still fetch them.
bool TTCPBlockSocket::ReadLine(std::string& line, long timeoutMs, size_t maxLength) {
  ClearError();
  line.clear();
  int64_t deadline = DeadlineAfter(timeoutMs);
  size_t scanned = 0;
  for (;;) {
    size_t pos = readAhead_.find('\n', scanned);
    if (pos != std::string::npos) {
      // For "first\r\n" the LF is at 6 and the CR at 5, so end becomes 5 and 7 bytes are erased. A
      // lone LF gives an empty line.
      size_t end = pos;
      if (end > 0 && readAhead_[end - 1] == '\r') --end;
      if (end > maxLength) break;
      line.assign(readAhead_, 0, end);
      readAhead_.erase(0, pos + 1);
      return true;
    }
    // The next search starts behind what was already searched, so a long line arriving in pieces
    // is not scanned from its beginning each time.
    scanned = readAhead_.size();
    if (scanned > maxLength + 1) break;  // room for a CR before the LF
    char buf[4096];
    int n = RawRecv(buf, sizeof(buf), deadline);
    if (n <= 0) return false;
    readAhead_.append(buf, static_cast<size_t>(n));
  }
  SetError(EMSGSIZE, "Line too long");
  return false;
}

bool TTCPBlockSocket::SendBuffer(const void* buf, size_t len, long timeoutMs) {
  ClearError();
  if (fd_ < 0) {
    SetSysError(ENOTCONN);
    return false;
  }
  int64_t deadline = DeadlineAfter(timeoutMs);
  auto* p = static_cast<const char*>(buf);
  size_t sent = 0;
  while (sent < len) {
    size_t chunk = std::min(len - sent, kMaxSendChunk);
    if (!ssl_) {
      ssize_t n = ::send(fd_, p + sent, chunk, MSG_NOSIGNAL);
      if (n >= 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        SetSysError(errno);
        return false;
      }
      if (!WaitFd(POLLOUT, deadline)) return false;
      continue;
    }
    ERR_clear_error();
    // When OpenSSL asks for a wait, sent is unchanged, so the retry passes the same pointer and
    // length, as SSL_write requires.
    int n = SSL_write(ssl_, p + sent, static_cast<int>(chunk));
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_WANT_WRITE) {
      if (!WaitFd(POLLOUT, deadline)) return false;
    } else if (err == SSL_ERROR_WANT_READ) {
      if (!WaitFd(POLLIN, deadline)) return false;
    } else if (err == SSL_ERROR_ZERO_RETURN) {
      SetError(kSockErrTls, "TLS session closed by peer");
      return false;
    } else {
      int sysErr = errno;
      std::string detail = TakeTlsErrors();
      if (detail.empty() && err == SSL_ERROR_SYSCALL) detail = std::strerror(sysErr);
      SetError(kSockErrTls, "TLS write failed: " + detail);
      return false;
    }
  }
  return true;
}

// Works on the parameter and sets ssl_ only after success, so IsTLS stays false during and after a
// failed attempt. The caller must not touch ssl again in either case.
bool TTCPBlockSocket::Handshake(ssl_st* ssl, bool serverSide, long timeoutMs) {
  ClearError();
  if (fd_ < 0 || SSL_set_fd(ssl, fd_) != 1) {
    SSL_free(ssl);
    SetError(kSockErrTls, "TLS handshake failed: no connection");
    return false;
  }
  int64_t deadline = DeadlineAfter(timeoutMs);
  for (;;) {
    ERR_clear_error();
    int r = serverSide ? SSL_accept(ssl) : SSL_connect(ssl);
    if (r == 1) break;
    int err = SSL_get_error(ssl, r);
    bool waited = false;
    if (err == SSL_ERROR_WANT_READ)
      waited = WaitFd(POLLIN, deadline);
    else if (err == SSL_ERROR_WANT_WRITE)
      waited = WaitFd(POLLOUT, deadline);
    if (waited) continue;
    std::string reason;
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      // WaitFd has just recorded why the wait failed, so its code tells a time-out from a socket
      // error.
      reason = LastError() == kSockErrTimeout ? "timed out" : LastErrorText();
    } else {
      // A client reports the certificate check's verdict ahead of OpenSSL's queued text, because
      // it names the actual cause, such as a host name mismatch.
      long verify = SSL_get_verify_result(ssl);
      if (!serverSide && verify != X509_V_OK)
        reason = std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
      std::string detail = TakeTlsErrors();
      if (reason.empty()) reason = detail;
      if (reason.empty()) reason = err == SSL_ERROR_SYSCALL || err == SSL_ERROR_ZERO_RETURN
                                       ? "connection closed by peer"
                                       : "unknown error";
    }
    SSL_free(ssl);
    ERR_clear_error();
    SetError(LastError() == kSockErrTimeout ? kSockErrTimeout : kSockErrTls, "TLS handshake failed: " + reason);
    return false;
  }
  ssl_ = ssl;
  return true;
}

}  // namespace vexo
