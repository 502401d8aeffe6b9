#pragma once
// The server side of the TCP peer transport: every accepted connection is served
// by one pool worker that reads packet after packet, hands each to the packet
// handler and lets it answer on the same connection (TTCPPeerServerThrd::SendPacket).
// Idle connections stay open; a peer that closes, a broken frame, a payload longer
// than MaxPayload or a stopping server ends the connection. TLS (mutual, with
// CAFile set) is the framework's.
#include <cstdint>
#include <functional>
#include <memory>

#include "net/PeerPacket.h"
#include "net/TCPPeerClient.h"
#include "net/TCPServer.h"

namespace vexo {

class TTCPPeerServerThrd;
// The packet handler of a worker; it owns the packet it is given.
using THandleTCPPeerPacketEvent = std::function<void(std::unique_ptr<TTCPPeerPacket> packet, TTCPPeerServerThrd& thrd)>;

class TTCPPeerServerThrd : public TTCPServerThrd {
 public:
  TTCPPeerServerThrd() = default;
  ~TTCPPeerServerThrd() override;

  void SetOnPacket(THandleTCPPeerPacketEvent handler) { onPacket_ = std::move(handler); }
  void SetMaxPayload(uint32_t value) { maxPayload_ = value; }
  // Writes the packet (header and payload) on this worker's connection; the caller
  // keeps it. A write error is not reported: a broken connection shows on the next
  // read. Called from the packet handler, on the worker's thread.
  void SendPacket(TTCPPeerPacket& packet);

 protected:
  void HandleTCPRequest() override;
  // A new empty packet for the next one read.
  virtual std::unique_ptr<TTCPPeerPacket> CreatePacket();

 private:
  THandleTCPPeerPacketEvent onPacket_;
  uint32_t maxPayload_ = kDefaultMaxPeerPayload;
};

class TTCPPeerServer : public TTCPServer {
 public:
  TTCPPeerServer() = default;
  ~TTCPPeerServer() override;  // stops the server, whose workers call HandlePacket

  // The largest payload a connection may announce (checked before allocation).
  void SetMaxPayload(uint32_t value) { maxPayload_ = value; }
  uint32_t MaxPayload() const { return maxPayload_; }

  std::unique_ptr<TBlockSocketServerThrd> GetServerThread() override;

 protected:
  // Called on a worker for every packet read; owns it. Peer servers override it
  // and answer through thrd.SendPacket. The base drops the packet.
  virtual void HandlePacket(std::unique_ptr<TTCPPeerPacket> packet, TTCPPeerServerThrd& thrd);

 private:
  uint32_t maxPayload_ = kDefaultMaxPeerPayload;
};

}  // namespace vexo
