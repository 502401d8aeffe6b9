#include "net/TCPPeerClient.h"

#include <algorithm>

#include "base/StrUtils.h"

namespace vexo {

// ---- framing ----

namespace {

TPeerReadResult ReadExact(TTCPBlockSocket& socket, char* buf, size_t len, long waitMs, const TPeerWaitFn& wait) {
  size_t got = 0;
  while (got < len) {
    TPeerReadResult r = wait(waitMs);
    if (r != prOk) return r;
    int n = socket.RecvBuffer(buf + got, len - got, waitMs);
    if (n > 0)
      got += static_cast<size_t>(n);
    else
      return n < 0 && socket.LastError() == kSockErrTimeout ? prTimeout : prFailed;
  }
  return prOk;
}

}  // namespace

TPeerWaitFn SocketWait(TTCPBlockSocket& socket) {
  return [&socket](long waitMs) {
    if (socket.WaitingData() > 0 || socket.WaitReadable(waitMs)) return prOk;
    return socket.LastError() == kSockErrTimeout ? prTimeout : prFailed;
  };
}

TPeerReadResult ReadPeerPacket(TTCPBlockSocket& socket, TPacketStream& stream, long waitMs, uint32_t maxPayload,
                               const TPeerWaitFn& wait) {
  stream.Clear();
  char header[TPeerPacket::kHeaderSize];
  // Only a wait for the first byte may end quietly; anything later is a broken packet.
  TPeerReadResult r = ReadExact(socket, header, 1, waitMs, wait);
  if (r != prOk) return r;
  if (ReadExact(socket, header + 1, sizeof header - 1, waitMs, wait) != prOk) return prFailed;
  uint32_t length = TTCPPeerPacket::PayloadLength(header);
  // The length comes from the wire: bound it before sizing the buffer.
  if (length > maxPayload) return prFailed;
  stream.Write(header, sizeof header);
  stream.SetSize(sizeof header + length);
  r = ReadExact(socket, stream.Data() + sizeof header, length, waitMs, wait);
  stream.SetPosition(0);
  return r == prOk ? prOk : prFailed;
}

bool SendPeerBytes(TTCPBlockSocket& socket, const std::string& bytes, long waitMs) {
  constexpr size_t kStep = 65536;
  for (size_t at = 0; at < bytes.size(); at += kStep)
    if (!socket.SendBuffer(bytes.data() + at, std::min(kStep, bytes.size() - at), waitMs)) return false;
  return true;
}

// ---- TTCPPeerClient ----

TTCPPeerClient::TTCPPeerClient(const TTCPPeerClientOptions& options)
    : TThread(kStackSize), options_(options), socket_(std::make_unique<TClientSocket>()) {
  SetName("PeerClient");
  Start();
}

TTCPPeerClient::~TTCPPeerClient() {
  Terminate();
  event_.SetEvent();
  WaitFor();
  std::lock_guard<std::mutex> g(lock_);
  if (status_ != tcsNotConnected) Disconnect();
  data_.reset();
}

void TTCPPeerClient::SendPacket(const std::string& host, const std::string& port,
                                std::unique_ptr<TTCPPeerPacket>& packet) {
  std::lock_guard<std::mutex> g(lock_);
  if (busy_) throw EVexoException("Client is already sending data.");
  busy_ = true;
  if (status_ == tcsConnected && (host != host_ || port != port_)) Disconnect();
  host_ = host;
  port_ = port;
  if (data_) throw EVexoException("Data not nil.");
  data_ = std::move(packet);
  event_.SetEvent();
}

std::string TTCPPeerClient::GetHost() {
  std::lock_guard<std::mutex> g(lock_);
  return host_;
}

std::string TTCPPeerClient::GetPort() {
  std::lock_guard<std::mutex> g(lock_);
  return port_;
}

bool TTCPPeerClient::GetBusy() {
  std::lock_guard<std::mutex> g(lock_);
  return busy_;
}

TTPSConnectionStatus TTCPPeerClient::GetStatus() {
  std::lock_guard<std::mutex> g(lock_);
  return status_;
}

void TTCPPeerClient::SetOnPacket(THandleTCPPeerClientPacketEvent handler) {
  std::lock_guard<std::mutex> g(lock_);
  onPacket_ = std::move(handler);
}

void TTCPPeerClient::SetAuthType(TTPAuthType value) {
  std::lock_guard<std::mutex> g(lock_);
  if (value != tatNone) throw EVexoException("Not implemented!");
  authType_ = value;
}

std::unique_ptr<TTCPPeerPacket> TTCPPeerClient::CreatePacket() { return std::make_unique<TTCPPeerPacket>(); }

void TTCPPeerClient::Execute() {
  while (!Terminated()) {
    event_.WaitFor(-1);
    if (Terminated()) break;
    try {
      DoSend();
    } catch (...) {
      // The answer handler's failures included: the client stays usable.
    }
    std::lock_guard<std::mutex> g(lock_);
    data_.reset();
    busy_ = false;
  }
}

bool TTCPPeerClient::Connect(const std::string& host, const std::string& portText) {
  auto port = ParseInt32(portText);
  socket_->SetLocalAddress(options_.LocalAddress);
  bool ok = port && *port > 0 && *port < 65536 && socket_->Connect(host, *port, options_.ConnectTimeout);
  // A listener with TLS gets TLS: the peer proves its name, we present our certificate.
  if (ok && options_.UseTLS) ok = socket_->StartTLS(options_.Tls, options_.ConnectTimeout);
  return ok;
}

void TTCPPeerClient::Disconnect() {
  host_.clear();
  socket_->Close();
  status_ = tcsNotConnected;
}

void TTCPPeerClient::DoSend() {
  THandleTCPPeerClientPacketEvent onPacket;
  bool connect;
  std::string host, port;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!data_) return;
    // A kept connection is idle between packets, so anything to read on it now is the
    // peer's close (it restarted or dropped idle connections) or bytes out of step: a
    // packet written there would be lost, so the client connects anew instead.
    if (status_ == tcsConnected && (!socket_->Connected() || socket_->WaitReadable(0))) {
      const std::string keptHost = host_;
      Disconnect();
      host_ = keptHost;
    }
    connect = status_ == tcsNotConnected;
    host = host_;
    port = port_;
    onPacket = onPacket_;
  }
  // The connect runs without the lock (Busy keeps other senders off this client),
  // so a peer that is down does not hold up the list while it times out.
  if (connect) {
    bool ok = Connect(host, port);
    std::lock_guard<std::mutex> g(lock_);
    status_ = ok ? tcsConnected : tcsConnectFailedSocketError;
    if (!ok) {
      Disconnect();
      return;
    }
  }
  // From here the thread alone uses the socket and Data (SendPacket refuses while Busy).
  TPacketStream out;
  data_->SaveToStream(out);
  int32_t requestID = data_->RequestID();
  auto fail = [this] {
    std::lock_guard<std::mutex> g(lock_);
    Disconnect();
  };
  if (!SendPeerBytes(*socket_, out.Bytes(), options_.Timeout)) return fail();
  TPacketStream in;
  if (ReadPeerPacket(*socket_, in, options_.Timeout, options_.MaxPayload, SocketWait(*socket_)) != prOk)
    return fail();
  auto answer = CreatePacket();
  // An answer must belong to the packet just sent; anything else means the stream
  // is out of step (or the peer misbehaves), so the connection is not trusted further.
  if (answer->LoadFromStream(in) != absSuccessLast || answer->RequestID() != requestID) return fail();
  if (onPacket) onPacket(std::move(answer));
}

// ---- TTCPPeerClientList ----

TTCPPeerClientList::TTCPPeerClientList(const TTCPPeerClientOptions& options) : options_(options) {}

TTCPPeerClientList::~TTCPPeerClientList() {
  std::lock_guard<std::mutex> g(lock_);
  clients_.clear();
}

bool TTCPPeerClientList::SendPacket(const std::string& host, const std::string& port,
                                    std::unique_ptr<TTCPPeerPacket>& packet) {
  std::lock_guard<std::mutex> g(lock_);
  TTCPPeerClient* client = GetClient(host, port);
  if (!client) return false;
  client->SendPacket(host, port, packet);
  return true;
}

TTCPPeerClient* TTCPPeerClientList::GetClient(const std::string& host, const std::string& port) {
  for (auto& c : clients_)
    if (!c->GetBusy() && c->GetHost() == host && c->GetPort() == port) return c.get();
  for (auto& c : clients_)
    if (!c->GetBusy()) return c.get();
  if (static_cast<int>(clients_.size()) >= maxClients_) return nullptr;
  auto client = CreateClient();
  client->SetOnPacket(onPacket_);
  clients_.push_back(std::move(client));
  return clients_.back().get();
}

std::unique_ptr<TTCPPeerClient> TTCPPeerClientList::CreateClient() { return std::make_unique<TTCPPeerClient>(options_); }

void TTCPPeerClientList::SetOnPacket(THandleTCPPeerClientPacketEvent handler) {
  std::lock_guard<std::mutex> g(lock_);
  onPacket_ = std::move(handler);
}

int TTCPPeerClientList::GetMaxClients() {
  std::lock_guard<std::mutex> g(lock_);
  return maxClients_;
}

void TTCPPeerClientList::SetMaxClients(int value) {
  std::lock_guard<std::mutex> g(lock_);
  maxClients_ = value;
}

int TTCPPeerClientList::GetClientCount() {
  std::lock_guard<std::mutex> g(lock_);
  return static_cast<int>(clients_.size());
}

int TTCPPeerClientList::GetBusyCount() {
  std::lock_guard<std::mutex> g(lock_);
  return static_cast<int>(std::count_if(clients_.begin(), clients_.end(), [](auto& c) { return c->GetBusy(); }));
}

}  // namespace vexo
