/*
 * Wraps a POSIX datagram socket with calls that report failure by their result and keep the errno
 * value in lastError_. Bind and Connect both go through Open, which resolves the address and
 * creates the descriptor if there is none yet. Receiving is a poll followed by a non-blocking
 * read, so the time-out lies in CanRead alone. One descriptor is held at a time, and Close resets
 * it to -1.
 */
#include "net/UDPSocket.h"

#include "net/BlockSocket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vexo {

TUDPBlockSocket::~TUDPBlockSocket() { Close(); }

void TUDPBlockSocket::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string TUDPBlockSocket::LastErrorText() const { return lastError_ ? std::strerror(lastError_) : ""; }

// Resolves ip and port and copies the first result to addrOut, which must have room for a
// sockaddr_storage. An existing descriptor is kept, so that Connect can fix the peer of a bound
// socket without losing its local port.
bool TUDPBlockSocket::Open(const std::string& ip, const std::string& port, bool passive, void* addrOut,
                           unsigned& addrLen) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  addrinfo* list = nullptr;
  // A null host together with AI_PASSIVE resolves to the wildcard address, so an empty ip binds to
  // every interface.
  const char* host = ip.empty() ? nullptr : ip.c_str();
  if (getaddrinfo(host, port.c_str(), &hints, &list) != 0 || !list) {
    lastError_ = EADDRNOTAVAIL;
    return false;
  }
  std::memcpy(addrOut, list->ai_addr, list->ai_addrlen);
  addrLen = list->ai_addrlen;
  int family = list->ai_family;
  freeaddrinfo(list);
  if (fd_ < 0) {
    fd_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      lastError_ = errno;
      return false;
    }
  }
  return true;
}

bool TUDPBlockSocket::Bind(const std::string& ip, const std::string& port, bool reuseAddr) {
  lastError_ = 0;
  // Drops an earlier socket, since Open would otherwise reuse its descriptor and a bound socket
  // cannot be bound again.
  Close();
  sockaddr_storage addr{};
  unsigned len = 0;
  if (!Open(ip, port, true, &addr, len)) return false;
  int one = 1;
  if (reuseAddr) setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    lastError_ = errno;
    return false;
  }
  return true;
}

bool TUDPBlockSocket::Connect(const std::string& ip, const std::string& port, bool reuseAddr) {
  lastError_ = 0;
  sockaddr_storage addr{};
  unsigned len = 0;
  // Noted before Open creates the descriptor; the reuse option is set here just for a socket that
  // this call made.
  bool fresh = fd_ < 0;
  if (!Open(ip, port, false, &addr, len)) return false;
  int one = 1;
  if (fresh && reuseAddr) setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    lastError_ = errno;
    return false;
  }
  return true;
}

bool TUDPBlockSocket::AddMulticast(const std::string& group) {
  lastError_ = 0;
  in_addr a4{};
  in6_addr a6{};
  int rc;
  if (inet_pton(AF_INET, group.c_str(), &a4) == 1) {
    ip_mreq m{};
    m.imr_multiaddr = a4;
    m.imr_interface.s_addr = htonl(INADDR_ANY);
    rc = setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m));
  } else if (inet_pton(AF_INET6, group.c_str(), &a6) == 1) {
    ipv6_mreq m{};
    m.ipv6mr_multiaddr = a6;
    rc = setsockopt(fd_, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof(m));
  } else {
    lastError_ = EINVAL;
    return false;
  }
  if (rc != 0) lastError_ = errno;
  return rc == 0;
}

bool TUDPBlockSocket::CanRead(long timeoutMs) {
  if (fd_ < 0) {
    lastError_ = EBADF;
    return false;
  }
  pollfd p{fd_, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, static_cast<int>(timeoutMs));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) lastError_ = errno;
  if (rc == 0) lastError_ = ETIMEDOUT;
  return rc > 0;
}

bool TUDPBlockSocket::PeekSender(std::string& ip, int& port) {
  sockaddr_storage from{};
  socklen_t len = sizeof(from);
  char dummy;
  // A length of zero with MSG_PEEK yields the sender's address and leaves the datagram queued for
  // RecvPacket.
  if (::recvfrom(fd_, &dummy, 0, MSG_PEEK | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len) < 0) {
    lastError_ = errno;
    return false;
  }
  SockAddrToText(&from, ip, port);
  return true;
}

bool TUDPBlockSocket::RecvPacket(std::string& data, std::string& ip, int& port, long timeoutMs, void* fromAddr) {
  data.clear();
  if (!CanRead(timeoutMs)) return false;
  // Larger than the biggest IPv4 payload of 65507 bytes, so such a datagram is not cut off.
  std::vector<char> buf(65536);
  sockaddr_storage from{};
  socklen_t len = sizeof(from);
  // Linux may report a datagram as readable and then discard it for a bad checksum; without
  // MSG_DONTWAIT the read could then block beyond the time-out.
  ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) {
    lastError_ = errno;
    return false;
  }
  // Zero bytes is a valid empty datagram, not an error, and gives true with empty data.
  data.assign(buf.data(), static_cast<size_t>(n));
  SockAddrToText(&from, ip, port);
  if (fromAddr) std::memcpy(fromAddr, &from, sizeof(from));
  return true;
}

int TUDPBlockSocket::SendBuffer(const void* buf, size_t len) {
  lastError_ = 0;
  ssize_t n;
  do {
    n = ::send(fd_, buf, len, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) lastError_ = errno;
  return static_cast<int>(n);
}

void TUDPBlockSocket::LocalAddress(std::string& ip, int& port) const {
  sockaddr_storage a{};
  socklen_t len = sizeof(a);
  ip.clear();
  port = 0;
  if (fd_ >= 0 && getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) SockAddrToText(&a, ip, port);
}

std::string TUDPBlockSocket::LocalIP() const {
  std::string ip;
  int port;
  LocalAddress(ip, port);
  return ip;
}

int TUDPBlockSocket::LocalPort() const {
  std::string ip;
  int port;
  LocalAddress(ip, port);
  return port;
}

}  // namespace vexo
