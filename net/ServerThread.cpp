/*
 * Runs a worker loop that sleeps on an event, performs one job per wake-up and reports its end
 * through a callback; the TCP variant makes each job one accepted connection. The listener's
 * thread assigns the socket before it wakes the worker. The worker's thread then does the
 * handshake, handler and disconnect hook and frees the socket before the job counts as finished.
 * Ending a worker uses the same event, so the loop checks the terminate flag after each wake-up.
 */
#include "net/ServerThread.h"

#include <unistd.h>

#include <algorithm>
#include <exception>

#include "base/Log.h"

namespace vexo {

TBlockSocketServerThrd::TBlockSocketServerThrd() : TThread(kStackSize) {}

TBlockSocketServerThrd::~TBlockSocketServerThrd() { Stop(); }

void TBlockSocketServerThrd::Stop() {
  Terminate();
  WaitFor();
}

void TBlockSocketServerThrd::Terminate() {
  // The flag must be set before the signal: a worker woken first could find the flag clear and
  // take the wake-up for a job.
  TThread::Terminate();
  wakeEvent_.SetEvent();
}

void TBlockSocketServerThrd::Execute() {
  while (!Terminated()) {
    if (wakeEvent_.WaitFor(-1) != TWaitResult::wrSignaled) continue;
    if (Terminated()) break;
    try {
      // The exception is held back so that the finished flag and the callback also follow a failed
      // job; otherwise the pool would not get the worker back.
      std::exception_ptr failure;
      try {
        DoWork();
      } catch (...) {
        failure = std::current_exception();
      }
      // Set before the callback, because the pool clears the flag when it takes the worker back.
      SetFinished(true);
      if (onFinished_) onFinished_(this);
      if (failure) std::rethrow_exception(failure);
    } catch (...) {
      // A failed job ends its connection only; handlers that want a log line write it.
    }
  }
}

void TBlockSocketServerThrd::DoWork() { throw EServerException("This procedure must be overridden."); }

// The base destructor's Stop() would come too late, as socket_ is destroyed before it runs.
TTCPServerThrd::~TTCPServerThrd() { Stop(); }

void TTCPServerThrd::SetSslCtx(ssl_ctx_st* ctx) {
  if (socket_) throw EServerException("Socket must be nil when assigning ctx.");
  sslCtx_ = ctx;
}

void TTCPServerThrd::SetUseSSL(bool value) {
  if (socket_) throw EServerException("Socket must be nil when assigning UseSSL.");
  useSSL_ = value;
}

void TTCPServerThrd::AssignSocket(int handle) {
  if (socket_) {
    ::close(handle);
    throw EServerException("Socket isn't nil.");
  }
  socket_ = std::make_unique<TSslAndTCPBlockSocket>();
  socket_->SetUseSSL(useSSL_);
  socket_->SetSslCtx(sslCtx_);
  socket_->Attach(handle);
  if (socket_->LastError() != 0) socket_->Close();
  try {
    DoConnect();
  } catch (...) {
    // Dropping the socket leaves the worker free for another AssignSocket.
    socket_.reset();
    throw;
  }
}

std::string TTCPServerThrd::GetRemoteIP() const { return socket_ ? socket_->GetRemoteIP() : std::string(); }
std::string TTCPServerThrd::GetLocalIP() const { return socket_ ? socket_->GetLocalIP() : std::string(); }
std::string TTCPServerThrd::GetRemotePort() const {
  return socket_ ? std::to_string(socket_->GetRemotePort()) : std::string();
}
std::string TTCPServerThrd::GetLocalPort() const {
  return socket_ ? std::to_string(socket_->GetLocalPort()) : std::string();
}

bool TTCPServerThrd::WaitForData(long timeoutMs) {
  if (!socket_) return false;
  int64_t deadline = DeadlineAfter(timeoutMs);
  for (;;) {
    if (Stopping()) return false;
    long step = 100;
    // A negative deadline means no limit. With 250 ms the waits are about 100, 100 and 50 ms, so
    // Stopping() is noticed within a step.
    if (deadline >= 0) step = static_cast<long>(std::clamp<int64_t>(deadline - SteadyMs(), 0, step));
    if (socket_->WaitReadable(step)) return true;
    if (socket_->LastError() != kSockErrTimeout) return false;
    if (deadline >= 0 && SteadyMs() >= deadline) return false;
  }
}

void TTCPServerThrd::DoWork() {
  std::exception_ptr failure;
  try {
    if (socket_ && socket_->Connected()) {
      // The handshake is bounded like every other wait for the peer, so a client
      // that connects and stays silent cannot hold the worker.
      if (socket_->SslAccept(Timeout()))
        HandleTCPRequest();
      else
        ServerLog().DebugFmt("[TCPServer] TLS handshake with %s failed: %s", socket_->GetRemoteIP().c_str(),
                             socket_->LastErrorText().c_str());
    }
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    DoDisconnect();
  } catch (...) {
    // The handler's exception takes precedence over one from DoDisconnect.
    if (!failure) failure = std::current_exception();
  }
  if (socket_) {
    socket_->SslShutdown();
    socket_->Close();
  }
  socket_.reset();
  if (failure) std::rethrow_exception(failure);
}

void TTCPServerThrd::HandleTCPRequest() { throw EServerException("This procedure must be overridden."); }

}  // namespace vexo
