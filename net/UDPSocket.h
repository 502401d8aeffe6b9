#pragma once
// A datagram socket as the UDP server and the UDP peer transport use it: bind or
// connect, wait for a datagram, look at its sender, read it, send one.
// Errors are reported by results and LastError() (an errno value); nothing throws.
// A socket is used by one thread at a time.
#include <cstddef>
#include <string>

namespace vexo {

// The largest payload of one UDP datagram over IPv4.
constexpr int kMaxUDPDatagram = 65507;

class TUDPBlockSocket {
 public:
  TUDPBlockSocket() = default;
  virtual ~TUDPBlockSocket();
  TUDPBlockSocket(const TUDPBlockSocket&) = delete;
  TUDPBlockSocket& operator=(const TUDPBlockSocket&) = delete;

  // Makes a socket of the address's family and binds it to ip:port ("0" for any
  // free port). reuseAddr sets SO_REUSEADDR before binding.
  bool Bind(const std::string& ip, const std::string& port, bool reuseAddr = false);
  // Makes a socket (unless bound already) and fixes its peer to ip:port.
  bool Connect(const std::string& ip, const std::string& port, bool reuseAddr = false);
  // Joins an IPv4 or IPv6 multicast group on the default interface.
  bool AddMulticast(const std::string& group);
  void Close();

  int Handle() const { return fd_; }
  // Waits up to timeoutMs for a datagram; false on time-out or error.
  bool CanRead(long timeoutMs);
  // The sender of the next datagram, without taking it.
  bool PeekSender(std::string& ip, int& port);
  // Takes the next datagram (waiting at most timeoutMs); false on time-out or error.
  // fromAddr, when given, receives the sender's address (a sockaddr_storage).
  bool RecvPacket(std::string& data, std::string& ip, int& port, long timeoutMs, void* fromAddr = nullptr);
  // Sends one datagram to the connected peer; the bytes sent or -1 (LastError set,
  // EMSGSIZE when the datagram is larger than the network takes).
  virtual int SendBuffer(const void* buf, size_t len);

  int LastError() const { return lastError_; }
  std::string LastErrorText() const;
  std::string LocalIP() const;
  int LocalPort() const;

 protected:
  int fd_ = -1;
  int lastError_ = 0;

 private:
  void LocalAddress(std::string& ip, int& port) const;
  bool Open(const std::string& ip, const std::string& port, bool passive, void* addrOut, unsigned& addrLen);
};

}  // namespace vexo
