#pragma once
// The base of every listener (DICOM, HTTP, HL7 MLLP, replication). A server object
// is itself the listener thread: it waits for connections in passes of at most
// AcceptTimeout ms and hands each to a worker of its pool; the worker serves the
// whole connection in HandleTCPRequest. When no worker can be had, the connection
// is closed at once.
//
// A protocol derives a server from TTCPServer that overrides GetServerThread, and a
// worker from TTCPServerThrd that overrides HandleTCPRequest. The owner sets the
// port, address, limits and TLS files, then calls StartServer, which binds and
// listens (and loads the TLS files) before it returns: a failure is logged and
// returned as false. The owner calls StopServer before it frees the server; a
// descendant whose workers use its members calls StopServer in its own destructor.
//
// Settings are changed only from the owner's thread; the ones that matter refuse
// changes while the server runs.
#include <atomic>
#include <memory>
#include <string>

#include "net/ServerThread.h"
#include "net/ThreadPool.h"
#include "base/DateTime.h"
#include "base/Thread.h"

struct ssl_ctx_st;

namespace vexo {

class TBlockSocketServer : public TThread {
 public:
  TBlockSocketServer();
  // A server that still runs is stopped first (and that is logged as a fault).
  ~TBlockSocketServer() override;

  const std::string& Port() const { return port_; }
  // Refused while running with another value: "Unable to set port, server is already running.".
  void SetPort(const std::string& value);
  const std::string& Bind() const { return bind_; }
  void SetBind(const std::string& value) { bind_ = value; }
  bool Active() const { return active_.load(std::memory_order_acquire); }

  void SetMaxThreads(int value) { pool_->SetMaxThreads(value); }
  int MaxThreads() const { return pool_->MaxThreads(); }
  void SetThreadTimeout(int ms) { pool_->SetThreadTimeout(ms); }
  int GetThreadTimeout() { return pool_->ThreadTimeout(); }
  void SetIdleTimeout(int seconds) { pool_->SetIdleTimeout(seconds); }
  int GetBusyCount() { return pool_->GetBusyCount(); }
  TThreadPool& Pool() { return *pool_; }
  // The clock that judges idle workers; for tests.
  void SetClock(const TClock& clock) { pool_->SetClock(clock); }

  // How long one listener pass waits for a connection (400 ms); idle workers are
  // reaped every 10th pass.
  int AcceptTimeout() const { return acceptTimeout_; }
  void SetAcceptTimeout(int ms) { acceptTimeout_ = ms; }
  // How long stopping waits for busy workers to come back (10000 ms).
  int StopTimeout() const { return stopTimeout_; }
  void SetStopTimeout(int ms) { stopTimeout_ = ms; }

  // TLS settings. Setting a certificate, key, pass phrase or DH file to a new value
  // turns UseSSL on. All but the CA settings are refused while running.
  void SetCertificateFile(const std::string& value);
  void SetPrivateKeyFile(const std::string& value);
  void SetKeyPassword(const std::string& value);
  void SetDHFile(const std::string& value);
  void SetUseSSL(bool value);
  // Trusted CAs for client certificates; with either set, clients must present one.
  void SetCAFile(const std::string& value) { caFile_ = value; }
  void SetCAPath(const std::string& value) { caPath_ = value; }
  const std::string& CertificateFile() const { return certificateFile_; }
  const std::string& PrivateKeyFile() const { return privateKeyFile_; }
  const std::string& KeyPassword() const { return keyPassword_; }
  const std::string& DHFile() const { return dhFile_; }
  const std::string& CAFile() const { return caFile_; }
  const std::string& CAPath() const { return caPath_; }
  bool UseSSL() const { return useSSL_; }

  // Starts listening; false (with the reason logged and in LastError) when it cannot.
  virtual bool StartServer();
  // Stops the listener: no new connections, busy workers are asked to finish and
  // waited for up to StopTimeout. False when the server was not running.
  virtual bool StopServer();
  // Why the last StartServer failed.
  const std::string& LastError() const { return lastError_; }

  // A new worker of the protocol's class, with what its handler needs copied in.
  // The base raises "The function GetServerThread is intented to be overridden.".
  virtual std::unique_ptr<TBlockSocketServerThrd> GetServerThread();
  // The OnFinished handler of every worker: gives it back to the pool.
  void ThreadFinished(TBlockSocketServerThrd* ServerThrd) { pool_->ReleaseThread(ServerThrd); }

 protected:
  // Makes SslCtx from the TLS settings; false with the reason in LastError.
  virtual bool CreateSslCtx();
  void FreeSslCtx();
  // Records and logs why the server cannot start; returns false.
  bool StartFailed(const std::string& reason);

  ssl_ctx_st* SslCtx() const { return sslCtx_; }
  std::atomic<bool> active_{false};

 private:
  void RefuseWhileActive(const char* text) const;
  // Refused while running; a new value is stored and turns TLS on.
  void SetTlsSetting(std::string& field, const std::string& value, const char* refusal);

  std::string port_;
  std::string bind_ = "0.0.0.0";
  std::string certificateFile_, privateKeyFile_, keyPassword_, dhFile_, caFile_, caPath_;
  bool useSSL_ = false;
  ssl_ctx_st* sslCtx_ = nullptr;
  int acceptTimeout_ = 400;
  int stopTimeout_ = 10000;
  std::string lastError_;
  std::unique_ptr<TThreadPool> pool_;
};

class TTCPServer : public TBlockSocketServer {
 public:
  TTCPServer() = default;
  ~TTCPServer() override;

  // Binds and listens on Bind:Port, makes the TLS context when UseSSL is on, and
  // starts the listener thread. Raises "Server is already running!" while running.
  bool StartServer() override;
  // The port the listener is bound to (the one chosen by the system for port "0").
  int BoundPort() const { return boundPort_; }

 protected:
  void Execute() override;

 private:
  void DispatchConnection(int handle);

  int listenFd_ = -1;
  int boundPort_ = 0;
};

}  // namespace vexo
