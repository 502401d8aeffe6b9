#pragma once
// The datagram side of the listener framework: a listener thread on one UDP port
// that hands each received datagram to a pooled worker, optionally behind DTLS
// (one DTLS connection per sender, cookie exchange first). A protocol derives a
// server that overrides GetServerThread and a worker that overrides HandleDatagram.
#include <atomic>
#include <memory>
#include <string>

#include "net/DTLSSocket.h"
#include "net/TCPServer.h"
#include "net/UDPSocket.h"

struct ssl_ctx_st;

namespace vexo {

class TUDPServerThrd : public TBlockSocketServerThrd {
 public:
  ~TUDPServerThrd() override;  // joins the thread before the datagram is freed

  // The job: one datagram (already decrypted under DTLS) and its sender.
  void SetDatagram(const std::string& data, const std::string& ip, int port);
  const std::string& Data() const { return data_; }
  const std::string& RemoteIP() const { return remoteIP_; }
  int RemotePort() const { return remotePort_; }

 protected:
  void DoWork() override { HandleDatagram(); }
  // Serves Data from RemoteIP:RemotePort. The base raises "This procedure must be overridden.".
  virtual void HandleDatagram();

 private:
  std::string data_;
  std::string remoteIP_;
  int remotePort_ = 0;
};

class TUDPServer : public TBlockSocketServer {
 public:
  TUDPServer() = default;
  ~TUDPServer() override;

  // Binds Bind:Port (joining MulticastGroup when set), makes the DTLS context when
  // UseSSL is on and starts the listener thread; false with LastError when it
  // cannot. Raises "Server is already running!" while running.
  bool StartServer() override;
  bool StopServer() override;

  void SetMulticastGroup(const std::string& value) { multicastGroup_ = value; }
  const std::string& MulticastGroup() const { return multicastGroup_; }
  // The port bound (the one chosen by the system for port "0").
  int BoundPort() const { return boundPort_; }
  // The host's name, "127.0.0.1" when it has none; the first address it resolves to.
  static std::string GetLocalName();
  static std::string GetHostIP();
  // How long a datagram waits between its 5 tries for a worker (10 ms).
  void SetDispatchRetryDelay(int ms) { dispatchRetryDelay_ = ms; }
  // DTLS connections of senders, and datagrams dropped for want of a worker.
  int SessionCount() const { return sessionCount_.load(); }
  int DroppedCount() const { return droppedCount_.load(); }

 protected:
  void Execute() override;
  // The DTLS server context: this server's certificate and key; with CAFile or
  // CAPath set, senders must present a certificate that verifies against them.
  bool CreateSslCtx() override;
  // Hands a datagram to a worker; dropped when none can be had after 5 tries.
  void DispatchDatagram(const std::string& data, const std::string& ip, int port);

 private:
  TUDPBlockSocket socket_;
  ssl_ctx_st* dtlsCtx_ = nullptr;
  std::string multicastGroup_;
  int boundPort_ = 0;
  int dispatchRetryDelay_ = 10;
  std::atomic<int> sessionCount_{0};
  std::atomic<int> droppedCount_{0};
};

}  // namespace vexo
