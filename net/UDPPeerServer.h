#pragma once
// The datagram variant of the peer transport: a UDP server that puts the
// datagrams of UDP peer packets together and hands each complete packet to its
// packet handler, and that sends packets to a peer as datagrams, in plain UDP or
// through DTLS client sockets (mutual TLS with the server's own certificate).
// The replication listener runs on TCP; this form is available but not started.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "net/DTLSSocket.h"
#include "net/PeerPacket.h"
#include "net/UDPServer.h"
#include "base/DateTime.h"

namespace vexo {

// The packets being put together, shared by all workers of a server. Thread-safe.
class TPartialPacketList {
 public:
  explicit TPartialPacketList(const TClock& clock = TClock::System()) : clock_(clock) {}

  // Seconds after its last datagram that an incomplete packet is swept (10).
  void SetTimeout(int32_t seconds);
  // Largest payload one packet may announce, and the most bytes all incomplete
  // packets may hold together; both checked before the space is taken.
  void SetMaxPayload(uint32_t value);
  void SetMaxPending(uint64_t value);

  // Adds a datagram from ip:port. The complete packet when this was its last part
  // (the caller owns it), otherwise nullptr. A datagram its packet rejects drops
  // the packet. Every 100 datagrams the expired packets are swept.
  std::unique_ptr<TUDPPeerPacket> AddBuffer(const std::string& ip, int port, const std::string& datagram);
  // Frees every packet whose last datagram is older than Timeout.
  void RemoveExpired();
  int Count();

 private:
  uint64_t PendingBytes();  // under lock_
  void RemoveExpiredLocked();

  const TClock& clock_;
  std::mutex lock_;
  std::map<std::string, std::unique_ptr<TUDPPeerPacket>> packets_;
  int32_t timeout_ = 10;
  int32_t counter_ = 0;
  uint32_t maxPayload_ = kDefaultMaxPeerPayload;
  uint64_t maxPending_ = 2ull * kDefaultMaxPeerPayload;
};

// One DTLS client socket per peer address and port. Thread-safe; a socket stays
// valid for a sender that holds it even when the list drops it.
class TClientConnectionList {
 public:
  explicit TClientConnectionList(ssl_ctx_st* context) : context_(context) {}  // context not owned
  ~TClientConnectionList();

  // The socket for ip:port, connected (DTLS handshake) on first use; nullptr when
  // the peer cannot be reached.
  std::shared_ptr<TDTLSSocket> GetConnection(const std::string& ip, const std::string& port);
  void RemoveConnection(const std::string& ip, const std::string& port);
  void Clear();
  int Count();

 private:
  std::mutex lock_;
  std::map<std::string, std::shared_ptr<TDTLSSocket>> sockets_;
  ssl_ctx_st* context_;
};

class TUPDPeerServerThrd;
// The packet handler; it owns the packet.
using THandleUDPPeerPacketEvent = std::function<void(std::unique_ptr<TUDPPeerPacket> packet, TUPDPeerServerThrd& thrd)>;

class TUPDPeerServerThrd : public TUDPServerThrd {
 public:
  ~TUPDPeerServerThrd() override;
  void SetOnPacket(THandleUDPPeerPacketEvent handler) { onPacket_ = std::move(handler); }
  void SetPacketList(TPartialPacketList* list) { packetList_ = list; }

 protected:
  void HandleDatagram() override;

 private:
  THandleUDPPeerPacketEvent onPacket_;
  TPartialPacketList* packetList_ = nullptr;
};

class TUDPPeerServer : public TUDPServer {
 public:
  static constexpr int32_t kDatagramSizeStep = 64;

  explicit TUDPPeerServer(const TClock& clock = TClock::System());
  ~TUDPPeerServer() override;

  // Also makes the DTLS client context and connection list when UseSSL is on.
  bool StartServer() override;
  bool StopServer() override;

  int32_t MaxDatagramSize() const { return maxDatagramSize_.load(); }
  void SetMaxDatagramSize(int32_t value) { maxDatagramSize_.store(value); }
  TPartialPacketList& PartialPackets() { return partialPackets_; }

  // Sends the packet to ip:port as datagrams (through DTLS when UseSSL is on);
  // true when every datagram was handed to the network. The packet stays with the
  // caller. Thread-safe. Raises EConvertError when its ReplyPort is no number.
  bool SendPacket(const std::string& ip, const std::string& port, TUDPPeerPacket& packet);

  std::unique_ptr<TBlockSocketServerThrd> GetServerThread() override;

 protected:
  // Called on a worker for every complete packet; owns it. The base drops it.
  virtual void HandlePacket(std::unique_ptr<TUDPPeerPacket> packet, TUPDPeerServerThrd& thrd);
  // Sends one datagram; 0 or the errno of the failure (EMSGSIZE: too large).
  virtual int SendDatagram(TUDPBlockSocket& socket, const std::string& datagram);

 private:
  bool SendPlain(const std::string& ip, const std::string& port, TUDPPeerPacket& packet);
  bool SendDTLS(const std::string& ip, const std::string& port, TUDPPeerPacket& packet);

  std::atomic<int32_t> maxDatagramSize_{kMaxUDPDatagram};
  TPartialPacketList partialPackets_;
  ssl_ctx_st* clientContext_ = nullptr;
  std::unique_ptr<TClientConnectionList> connections_;
  std::atomic<bool> peerActive_{false};
};

}  // namespace vexo
