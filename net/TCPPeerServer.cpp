#include "net/TCPPeerServer.h"

namespace vexo {

TTCPPeerServerThrd::~TTCPPeerServerThrd() { Stop(); }

std::unique_ptr<TTCPPeerPacket> TTCPPeerServerThrd::CreatePacket() { return std::make_unique<TTCPPeerPacket>(); }

void TTCPPeerServerThrd::SendPacket(TTCPPeerPacket& packet) {
  TSslAndTCPBlockSocket* socket = Socket();
  if (!socket) return;
  TPacketStream out;
  packet.SaveToStream(out);
  SendPeerBytes(*socket, out.Bytes(), Timeout());
}

void TTCPPeerServerThrd::HandleTCPRequest() {
  TSslAndTCPBlockSocket& socket = *Socket();
  TPeerWaitFn wait = [this, &socket](long waitMs) {
    if (socket.WaitingData() > 0 || WaitForData(waitMs)) return prOk;
    if (Stopping()) return prFailed;
    return socket.LastError() == kSockErrTimeout ? prTimeout : prFailed;
  };
  TPacketStream stream;
  while (!Stopping()) {
    TPeerReadResult r = ReadPeerPacket(socket, stream, Timeout(), maxPayload_, wait);
    // An idle connection stays open. Nothing is thrown away here: a packet that
    // arrives just as the wait runs out is read on the next pass.
    if (r == prTimeout) continue;
    if (r != prOk) break;
    auto packet = CreatePacket();
    // A foreign magic means the stream is out of step: nothing after it can be trusted.
    if (packet->LoadFromStream(stream) != absSuccessLast) break;
    if (onPacket_)
      onPacket_(std::move(packet), *this);
  }
}

TTCPPeerServer::~TTCPPeerServer() { StopServer(); }

std::unique_ptr<TBlockSocketServerThrd> TTCPPeerServer::GetServerThread() {
  auto worker = std::make_unique<TTCPPeerServerThrd>();
  worker->SetMaxPayload(maxPayload_);
  worker->SetOnPacket([this](std::unique_ptr<TTCPPeerPacket> packet, TTCPPeerServerThrd& thrd) {
    HandlePacket(std::move(packet), thrd);
  });
  return worker;
}

void TTCPPeerServer::HandlePacket(std::unique_ptr<TTCPPeerPacket>, TTCPPeerServerThrd&) {}

}  // namespace vexo
