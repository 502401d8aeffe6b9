#pragma once
// Pooled workers of the listeners. A worker is a thread that waits on its wake
// event, serves one job (for TCP: one whole connection), hands itself back to its
// pool through OnFinished, and waits again.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "net/ConnectionSocket.h"
#include "base/DateTime.h"
#include "base/Event.h"
#include "base/Exceptions.h"
#include "base/Thread.h"

struct ssl_ctx_st;

namespace vexo {

// The exception family of the listener framework.
VEXO_DECLARE_EXCEPTION(EServerException, EVexoException);

class TBlockSocketServerThrd;
using TServerThrdFinishedEvent = std::function<void(TBlockSocketServerThrd* ServerThrd)>;

class TBlockSocketServerThrd : public TThread {
 public:
  // OpenSSL's handshakes and the protocol handlers need more than a minimal stack.
  static constexpr size_t kStackSize = 512 * 1024;

  // The thread is made but not started; the pool starts a worker it gets from
  // GetServerThread unless the worker's own constructor did.
  TBlockSocketServerThrd();
  // Stops and joins the thread. A descendant with members that its job uses calls
  // Stop() first in its own destructor.
  ~TBlockSocketServerThrd() override;

  // Asks the thread to end, wakes it and waits until it has ended. Idempotent.
  void Stop();
  void Terminate() override;
  // Hands the worker its next job.
  void Wake() { wakeEvent_.SetEvent(); }

  // Set when a job has ended, and by the pool to ask a running job to stop;
  // cleared when the pool takes the worker back. Thread-safe.
  bool GetFinished() const { return finished_.load(std::memory_order_acquire); }
  virtual void SetFinished(bool value) { finished_.store(value, std::memory_order_release); }
  // True when the job should end soon: the pool or the thread's owner asked for it.
  bool Stopping() const { return GetFinished() || Terminated(); }

  // How long handlers wait for the peer at a time, ms.
  int Timeout() const { return timeout_.load(std::memory_order_relaxed); }
  void SetTimeout(int ms) { timeout_.store(ms, std::memory_order_relaxed); }

  // Called after each job with the worker; set by the listener before Wake.
  void SetOnFinished(TServerThrdFinishedEvent handler) { onFinished_ = std::move(handler); }

  // When the worker was made or last taken back by its pool (guarded by the pool's lock).
  TDateTime LastUsed = 0;

 protected:
  void Execute() override;
  // One job. The base raises "This procedure must be overridden.".
  virtual void DoWork();

 private:
  std::atomic<bool> finished_{false};
  std::atomic<int> timeout_{10000};
  TEvent wakeEvent_{false, false};
  TServerThrdFinishedEvent onFinished_;
};

// The worker of a TCP listener: serves one accepted connection per job through
// Socket(), plain or TLS. A protocol derives from it and overrides
// HandleTCPRequest (and DoConnect/DoDisconnect where it needs them); its handler
// waits for the peer at most Timeout() ms at a time and ends soon after Stopping().
class TTCPServerThrd : public TBlockSocketServerThrd {
 public:
  ~TTCPServerThrd() override;  // joins the thread before the connection is freed

  // Settings for the next connection; refused while the worker holds one.
  void SetSslCtx(ssl_ctx_st* ctx);
  void SetUseSSL(bool value);

  // Takes over an accepted handle (on the listener's thread) and calls DoConnect.
  // Raises "Socket isn't nil." (closing the handle) while a connection is held.
  void AssignSocket(int handle);

  // The connection; nullptr between jobs.
  TSslAndTCPBlockSocket* Socket() { return socket_.get(); }

  std::string GetRemoteIP() const;
  std::string GetLocalIP() const;
  std::string GetRemotePort() const;
  std::string GetLocalPort() const;

  // Waits up to timeoutMs for data from the peer in short steps, giving up early
  // when Stopping(); true when a read will not block.
  bool WaitForData(long timeoutMs);

 protected:
  // TLS handshake (under Timeout()), HandleTCPRequest, then DoDisconnect and the
  // end of the connection whatever happened; an exception travels on afterwards.
  void DoWork() override;
  // On the listener's thread, after the connection was assigned, before the worker wakes.
  virtual void DoConnect() {}
  // On the worker's thread, after the handler, before the connection is closed.
  virtual void DoDisconnect() {}
  // Serves the whole connection. The base raises "This procedure must be overridden.".
  virtual void HandleTCPRequest();

 private:
  std::unique_ptr<TSslAndTCPBlockSocket> socket_;
  ssl_ctx_st* sslCtx_ = nullptr;
  bool useSSL_ = false;
};

}  // namespace vexo
