/*
 * Joins incoming UDP datagrams into packets and splits outgoing packets into datagrams. Workers
 * feed one shared partial list, and the datagram that completes a packet makes its worker pass the
 * packet on to HandlePacket. SendPacket uses a new plain socket for each packet, or a DTLS socket
 * kept per peer when UseSSL is on. It refuses to send until StartServer has finished, because the
 * DTLS context and connection list are made there. Senders share one datagram size limit, which
 * shrinks when the network refuses a plain datagram as too large.
 */
#include "net/UDPPeerServer.h"

#include <cerrno>

#include "net/TlsContext.h"

namespace vexo {

// ---- TPartialPacketList ----

void TPartialPacketList::SetTimeout(int32_t seconds) {
  std::lock_guard<std::mutex> g(lock_);
  timeout_ = seconds;
}

void TPartialPacketList::SetMaxPayload(uint32_t value) {
  std::lock_guard<std::mutex> g(lock_);
  maxPayload_ = value;
}

// A lower bound drops nothing already held; it is checked only when a datagram opens a new packet.
void TPartialPacketList::SetMaxPending(uint64_t value) {
  std::lock_guard<std::mutex> g(lock_);
  maxPending_ = value;
}

int TPartialPacketList::Count() {
  std::lock_guard<std::mutex> g(lock_);
  return static_cast<int>(packets_.size());
}

// Counts the space taken for each payload, not the bytes received so far. The sum is 64-bit, so
// adding a 32-bit announced total cannot wrap past the bound.
uint64_t TPartialPacketList::PendingBytes() {
  uint64_t total = 0;
  for (auto& [key, p] : packets_) total += p->Payload().Size();
  return total;
}

std::unique_ptr<TUDPPeerPacket> TPartialPacketList::AddBuffer(const std::string& ip, int port,
                                                              const std::string& datagram) {
  std::lock_guard<std::mutex> g(lock_);
  std::unique_ptr<TUDPPeerPacket> result;
  // The header reads below reach byte 16, so shorter datagrams are skipped, though they still
  // count towards the next sweep.
  if (datagram.size() >= static_cast<size_t>(TUDPPeerPacket::kEmptyDatagramSize)) {
    // Sender and request id (bytes 5 to 8) keep the packets of one sender apart.
    std::string key = ip + ":" + std::to_string(port) + "#" + datagram.substr(5, 4);
    auto it = packets_.find(key);
    bool fresh = it == packets_.end();
    if (fresh) {
      uint32_t total = 0;
      // The total is little-endian in bytes 13 to 16: 2C 01 00 00 gives 300. The cast keeps bytes
      // above 0x7F from being sign-extended.
      for (int i = 3; i >= 0; --i) total = (total << 8) | static_cast<uint8_t>(datagram[13 + i]);
      // A new packet takes its whole payload at once: refuse what the bound cannot hold.
      if (PendingBytes() + total <= maxPending_)
        it = packets_.emplace(key, std::make_unique<TUDPPeerPacket>()).first;
    }
    // Still the end when the bound refused the packet: with 30 bytes pending and a bound of 40,
    // one announcing 25 is ignored.
    if (it != packets_.end()) {
      switch (it->second->AddBuffer(datagram, clock_.Now(), maxPayload_)) {
        case absSuccessLast:
          result = std::move(it->second);
          packets_.erase(it);
          break;
        // This also removes an entry made just above, so a bad first datagram leaves nothing
        // behind.
        case absFailed:
          packets_.erase(it);
          break;
        case absSuccessNotLast:
          break;
      }
    }
  }
  if (++counter_ > 99) {
    counter_ = 0;
    RemoveExpiredLocked();
  }
  return result;
}

void TPartialPacketList::RemoveExpired() {
  std::lock_guard<std::mutex> g(lock_);
  RemoveExpiredLocked();
}

// The caller holds lock_. AddBuffer sweeps while holding it, and locking the mutex a second time
// would be undefined.
void TPartialPacketList::RemoveExpiredLocked() {
  TDateTime limit = clock_.Now() - timeout_ / kSecsPerDay;
  for (auto it = packets_.begin(); it != packets_.end();)
    it = it->second->LastReceived() < limit ? packets_.erase(it) : std::next(it);
}

// ---- TClientConnectionList ----

TClientConnectionList::~TClientConnectionList() { Clear(); }

// The lock is held through Connect, so two senders cannot open two sockets to the same new peer;
// other users of the list wait meanwhile. A failed connect is not stored, so the next call tries
// again.
std::shared_ptr<TDTLSSocket> TClientConnectionList::GetConnection(const std::string& ip, const std::string& port) {
  std::lock_guard<std::mutex> g(lock_);
  std::string key = ip + ":" + port;
  auto it = sockets_.find(key);
  if (it != sockets_.end()) return it->second;
  auto socket = std::make_shared<TDTLSSocket>();
  socket->SetSslCtx(context_);
  if (!socket->Connect(ip, port)) return nullptr;
  sockets_.emplace(key, socket);
  return socket;
}

void TClientConnectionList::RemoveConnection(const std::string& ip, const std::string& port) {
  std::lock_guard<std::mutex> g(lock_);
  sockets_.erase(ip + ":" + port);
}

void TClientConnectionList::Clear() {
  std::lock_guard<std::mutex> g(lock_);
  sockets_.clear();
}

int TClientConnectionList::Count() {
  std::lock_guard<std::mutex> g(lock_);
  return static_cast<int>(sockets_.size());
}

// ---- TUPDPeerServerThrd ----

TUPDPeerServerThrd::~TUPDPeerServerThrd() { Stop(); }

// The handler runs after AddBuffer has released the list's lock, so a slow handler does not block
// reassembly in other workers.
void TUPDPeerServerThrd::HandleDatagram() {
  if (!packetList_) return;
  auto packet = packetList_->AddBuffer(RemoteIP(), RemotePort(), Data());
  if (packet && onPacket_) onPacket_(std::move(packet), *this);
}

// ---- TUDPPeerServer ----

TUDPPeerServer::TUDPPeerServer(const TClock& clock) : partialPackets_(clock) {}

TUDPPeerServer::~TUDPPeerServer() {
  // Clears the connection list before the context its sockets were given is freed.
  StopServer();
  vexo::FreeSslCtx(clientContext_);
}

bool TUDPPeerServer::StartServer() {
  if (!TUDPServer::StartServer()) return false;
  if (UseSSL()) {
    try {
      if (!clientContext_) clientContext_ = CreateDTLSContext(CertificateFile(), PrivateKeyFile(), KeyPassword(), CAFile());
    } catch (const std::exception& e) {
      TUDPServer::StopServer();
      return StartFailed(e.what());
    }
    connections_ = std::make_unique<TClientConnectionList>(clientContext_);
  }
  // Set last, so SendPacket cannot reach the DTLS path before the connection list exists.
  peerActive_ = true;
  return true;
}

bool TUDPPeerServer::StopServer() {
  peerActive_ = false;
  // Senders still holding a socket keep it alive until their send returns.
  if (connections_) connections_->Clear();
  return TUDPServer::StopServer();
}

std::unique_ptr<TBlockSocketServerThrd> TUDPPeerServer::GetServerThread() {
  auto worker = std::make_unique<TUPDPeerServerThrd>();
  // The list belongs to the server, not the worker, so parts of one packet may arrive through
  // different workers.
  worker->SetPacketList(&partialPackets_);
  worker->SetOnPacket([this](std::unique_ptr<TUDPPeerPacket> packet, TUPDPeerServerThrd& thrd) {
    HandlePacket(std::move(packet), thrd);
  });
  return worker;
}

void TUDPPeerServer::HandlePacket(std::unique_ptr<TUDPPeerPacket>, TUPDPeerServerThrd&) {}

int TUDPPeerServer::SendDatagram(TUDPBlockSocket& socket, const std::string& datagram) {
  return socket.SendBuffer(datagram.data(), datagram.size()) < 0 ? socket.LastError() : 0;
}

// Splitting advances a position inside the packet, so one packet must not be sent by two threads
// at once.
bool TUDPPeerServer::SendPacket(const std::string& ip, const std::string& port, TUDPPeerPacket& packet) {
  if (!peerActive_) return false;
  return UseSSL() ? SendDTLS(ip, port, packet) : SendPlain(ip, port, packet);
}

bool TUDPPeerServer::SendPlain(const std::string& ip, const std::string& port, TUDPPeerPacket& packet) {
  TUDPBlockSocket socket;
  if (!socket.Connect(ip, port, true)) return false;
  std::string datagram;
  bool last;
  for (;;) {
    // Read again each round, as another sender may have lowered it. The exchange below succeeds
    // only if the value is unchanged, so two senders refused at 65507 lower it once, to 65443.
    int32_t size = maxDatagramSize_.load();
    // Ends the retries and keeps the limit from going negative: 64 may still drop to 0, but
    // nothing is subtracted after that.
    if (size < kDatagramSizeStep) return false;
    last = packet.GetFirstBuffer(size, datagram);
    int err = SendDatagram(socket, datagram);
    if (err == 0) break;
    if (err != EMSGSIZE) return false;
    // The network refuses this size: lower it for this and every later packet,
    // then start the packet over.
    maxDatagramSize_.compare_exchange_strong(size, size - kDatagramSizeStep);
  }
  while (!last) {
    last = packet.GetNextBuffer(datagram);
    SendDatagram(socket, datagram);
  }
  return true;
}

bool TUDPPeerServer::SendDTLS(const std::string& ip, const std::string& port, TUDPPeerPacket& packet) {
  if (!connections_) return false;
  std::shared_ptr<TDTLSSocket> socket = connections_->GetConnection(ip, port);
  if (!socket) return false;
  // One DTLS record carries less than a UDP datagram: split by what the connection takes.
  int32_t size = std::min(maxDatagramSize_.load(), socket->MaxPayload());
  std::string datagram;
  bool last = packet.GetFirstBuffer(size, datagram);
  for (;;) {
    // Even an empty packet has a header to send, so 0 counts as failure too. The packet is not
    // retried; dropping the socket makes the next send connect anew.
    if (socket->SendBuffer(datagram.data(), datagram.size()) <= 0) {
      connections_->RemoveConnection(ip, port);
      return false;
    }
    if (last) return true;
    last = packet.GetNextBuffer(datagram);
  }
}

}  // namespace vexo
