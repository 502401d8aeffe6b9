#pragma once
// The client side of the TCP peer transport: a pool of at most MaxClients client
// threads. Each client owns one outgoing connection that stays open between
// packets, sends one packet at a time, reads the one answer packet the peer
// writes back on the same connection and hands it to the answer handler.
//
// Ownership: a client takes over the packet it is handed; when no client is free
// the packet stays with the caller. The answer handler owns the answers it gets.
// A failed connect, write or read drops the packet being sent and disconnects;
// the waiting caller learns of it through its request's deadline. A kept connection
// the peer has closed meanwhile (it restarted) is opened anew before a packet is
// written, so that a restart costs no packet on any client.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/ClientSocket.h"
#include "net/PeerPacket.h"
#include "net/TlsContext.h"
#include "base/Event.h"
#include "base/Thread.h"

namespace vexo {

enum TTPSConnectionStatus {
  tcsNotConnected = 0,
  tcsConnected = 1,
  tcsConnectFailedSocketError = 2,
  tcsConnectFailedLoginError = 3
};

enum TTPAuthType { tatNone = 0, tatNamePass = 1, tatCert = 2, tatNamePassCert = 3 };

// Reading one framed packet from a connection, shared by both ends.
enum TPeerReadResult { prOk, prTimeout, prFailed };
// Waits up to waitMs for data; prOk when a read will not block.
using TPeerWaitFn = std::function<TPeerReadResult(long waitMs)>;
// Reads one packet (11-byte header, then the payload it announces) into stream,
// each wait for data taking at most waitMs. prTimeout when the wait for the first
// byte ran out (an idle connection); prFailed when the peer closed, an error
// occurred, a wait ran out inside a packet (the stream is out of step) or the
// announced payload is larger than maxPayload (checked before anything is allocated).
TPeerReadResult ReadPeerPacket(TTCPBlockSocket& socket, TPacketStream& stream, long waitMs, uint32_t maxPayload,
                               const TPeerWaitFn& wait);
// The default wait: the socket's own readiness wait.
TPeerWaitFn SocketWait(TTCPBlockSocket& socket);
// Writes bytes in steps, each of which may wait up to waitMs for the peer to take
// data, so a large packet is bounded by progress, not by one overall time.
bool SendPeerBytes(TTCPBlockSocket& socket, const std::string& bytes, long waitMs);

using THandleTCPPeerClientPacketEvent = std::function<void(std::unique_ptr<TTCPPeerPacket> packet)>;

// How the clients reach their peers; copied into every client.
struct TTCPPeerClientOptions {
  // TLS to the peers (when their listener speaks TLS): the peer's certificate must
  // verify against Tls.CAFile (the system's store when empty) and name the host
  // connected to; Tls.CertificateFile/PrivateKeyFile are presented to the peer.
  bool UseTLS = false;
  TTlsClientOptions Tls;
  // The address connections leave from (empty: the system's choice).
  std::string LocalAddress;
  int32_t Timeout = 6000;         // ms each wait for answer data may take
  int32_t ConnectTimeout = 6000;  // ms for the connect and the TLS handshake
  // Largest answer payload accepted; a longer announced length breaks the connection.
  uint32_t MaxPayload = kDefaultMaxPeerPayload;
};

class TTCPPeerClient : public TThread {
 public:
  static constexpr size_t kStackSize = 4 * 1024 * 1024;

  explicit TTCPPeerClient(const TTCPPeerClientOptions& options = {});
  // Wakes and joins the thread (a send in progress runs to its end), then disconnects.
  ~TTCPPeerClient() override;

  // Hands over a packet for host:port; the client owns it afterwards and packet is
  // cleared. Raises "Client is already sending data." while Busy, "Data not nil."
  // when a packet is still waiting (the packet then stays with the caller).
  void SendPacket(const std::string& host, const std::string& port, std::unique_ptr<TTCPPeerPacket>& packet);

  std::string GetHost();
  std::string GetPort();
  bool GetBusy();
  TTPSConnectionStatus GetStatus();
  void SetOnPacket(THandleTCPPeerClientPacketEvent handler);
  // Only tatNone is implemented; another value raises "Not implemented!".
  void SetAuthType(TTPAuthType value);

 protected:
  void Execute() override;
  // A new empty packet for the answer.
  virtual std::unique_ptr<TTCPPeerPacket> CreatePacket();

 private:
  void DoSend();
  bool Connect(const std::string& host, const std::string& port);  // on the client's thread
  void Disconnect();                                               // under lock_
  bool ReadPacket(TPacketStream& stream);

  const TTCPPeerClientOptions options_;
  std::mutex lock_;  // Busy, Status, Host, Port, Data
  TEvent event_{false, false};
  TTPAuthType authType_ = tatNone;
  TTPSConnectionStatus status_ = tcsNotConnected;
  THandleTCPPeerClientPacketEvent onPacket_;
  bool busy_ = false;
  std::string host_, port_;
  std::unique_ptr<TClientSocket> socket_;
  std::unique_ptr<TTCPPeerPacket> data_;
};

class TTCPPeerClientList {
 public:
  explicit TTCPPeerClientList(const TTCPPeerClientOptions& options = {});
  virtual ~TTCPPeerClientList();  // destroys every client (each stops its thread first)
  TTCPPeerClientList(const TTCPPeerClientList&) = delete;
  TTCPPeerClientList& operator=(const TTCPPeerClientList&) = delete;

  // Hands the packet to a free client (one already connected to host:port first)
  // and returns true with packet cleared; returns at once, the sending happens on
  // the client's thread. False when every one of MaxClients clients is busy: the
  // packet stays with the caller.
  bool SendPacket(const std::string& host, const std::string& port, std::unique_ptr<TTCPPeerPacket>& packet);

  // The answer handler for clients created from now on.
  void SetOnPacket(THandleTCPPeerClientPacketEvent handler);
  int GetMaxClients();
  void SetMaxClients(int value);
  int GetClientCount();
  // Clients with a send attempt in progress.
  int GetBusyCount();

 protected:
  // Under lock_: a free client for host:port, a new one while fewer than
  // MaxClients exist, or nullptr.
  TTCPPeerClient* GetClient(const std::string& host, const std::string& port);
  virtual std::unique_ptr<TTCPPeerClient> CreateClient();

  const TTCPPeerClientOptions options_;

 private:
  std::mutex lock_;  // taken before a client's lock
  std::vector<std::unique_ptr<TTCPPeerClient>> clients_;
  int maxClients_ = 32;
  THandleTCPPeerClientPacketEvent onPacket_;
};

}  // namespace vexo
