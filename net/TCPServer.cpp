#include "net/TCPServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "net/BlockSocket.h"
#include "net/TlsContext.h"
#include "base/Log.h"

namespace vexo {

namespace {
constexpr int kResourceBackoffMs = 100;  // pause of the listener while accept lacks resources
}  // namespace

TBlockSocketServer::TBlockSocketServer() : pool_(std::make_unique<TThreadPool>(*this)) {}

TBlockSocketServer::~TBlockSocketServer() {
  // A destructor cannot refuse; a running server is stopped rather than left with
  // a listener thread on a freed object.
  if (Active()) {
    ServerLog().Error("[TCPServer] Server must be stoped before!");
    StopServer();
  }
  // Workers still in a job give themselves back through this server while the
  // pool shuts down, so the pool stays reachable until it is empty.
  pool_->Shutdown();
  pool_.reset();
  FreeSslCtx();
}

void TBlockSocketServer::RefuseWhileActive(const char* text) const {
  if (Active()) throw EServerException(text);
}

void TBlockSocketServer::SetPort(const std::string& value) {
  if (value == port_) return;
  RefuseWhileActive("Unable to set port, server is already running.");
  port_ = value;
}

void TBlockSocketServer::SetTlsSetting(std::string& field, const std::string& value, const char* refusal) {
  RefuseWhileActive(refusal);
  if (value == field) return;
  field = value;
  useSSL_ = true;
}

void TBlockSocketServer::SetCertificateFile(const std::string& value) {
  SetTlsSetting(certificateFile_, value, "Unable to set certificate while active.");
}

void TBlockSocketServer::SetPrivateKeyFile(const std::string& value) {
  SetTlsSetting(privateKeyFile_, value, "Unable to set key file while active.");
}

void TBlockSocketServer::SetKeyPassword(const std::string& value) {
  SetTlsSetting(keyPassword_, value, "Unable to set key password while active.");
}

void TBlockSocketServer::SetDHFile(const std::string& value) {
  SetTlsSetting(dhFile_, value, "Unable to set dh file while active.");
}

void TBlockSocketServer::SetUseSSL(bool value) {
  RefuseWhileActive("Unable to enable ssl while active.");
  useSSL_ = value;
}

bool TBlockSocketServer::StartServer() { return true; }

bool TBlockSocketServer::StopServer() {
  if (!Active()) return false;
  Terminate();
  WaitFor();
  FreeSslCtx();
  active_.store(false, std::memory_order_release);
  return true;
}

std::unique_ptr<TBlockSocketServerThrd> TBlockSocketServer::GetServerThread() {
  throw EServerException("The function GetServerThread is intented to be overridden.");
}

bool TBlockSocketServer::CreateSslCtx() {
  FreeSslCtx();
  TTlsServerConfig config;
  config.CertificateFile = certificateFile_;
  config.PrivateKeyFile = privateKeyFile_;
  config.KeyPassword = keyPassword_;
  config.DHFile = dhFile_;
  config.CAFile = caFile_;
  config.CAPath = caPath_;
  std::string error;
  sslCtx_ = CreateServerSslCtx(config, error);
  if (!sslCtx_) lastError_ = "Failed to create ctx. " + error;
  return sslCtx_ != nullptr;
}

void TBlockSocketServer::FreeSslCtx() {
  vexo::FreeSslCtx(sslCtx_);
  sslCtx_ = nullptr;
}

bool TBlockSocketServer::StartFailed(const std::string& reason) {
  lastError_ = reason;
  ServerLog().ErrorFmt("[TCPServer] Unable to listen on %s:%s. %s", bind_.c_str(), port_.c_str(), reason.c_str());
  return false;
}

TTCPServer::~TTCPServer() {
  if (Active()) {
    ServerLog().Error("[TCPServer] Server must be stoped before!");
    StopServer();
  }
  if (listenFd_ >= 0) ::close(listenFd_);
}

bool TTCPServer::StartServer() {
  if (Active()) throw EServerException("Server is already running!");
  if (!TBlockSocketServer::StartServer()) return false;
  if (Started()) return StartFailed("A stopped server cannot be started again.");
  if (Port().empty()) return StartFailed("Port not set.");
  // Binding here, not on the listener thread, lets the owner learn of a port in
  // use or bad TLS files from the result instead of a silently ended thread.
  std::string error;
  listenFd_ = OpenListener(Bind(), Port(), error);
  if (listenFd_ < 0) return StartFailed(error);
  boundPort_ = LocalPortOf(listenFd_);
  if (UseSSL() && !CreateSslCtx()) {
    ::close(listenFd_);
    listenFd_ = -1;
    return StartFailed(LastError());
  }
  active_.store(true, std::memory_order_release);
  try {
    Start();
  } catch (const std::exception& e) {
    active_.store(false, std::memory_order_release);
    ::close(listenFd_);
    listenFd_ = -1;
    FreeSslCtx();
    return StartFailed(e.what());
  }
  return true;
}

void TTCPServer::Execute() {
  int pass = 0;
  while (!Terminated()) {
    try {
      pollfd p{listenFd_, POLLIN, 0};
      if (::poll(&p, 1, AcceptTimeout()) > 0) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          DispatchConnection(fd);
        } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors or memory the connection stays queued and poll reports
          // it again at once: without a pause the listener would spin at full CPU
          // until resources come back, starving the workers that would free them.
          SleepFor(std::min(AcceptTimeout(), kResourceBackoffMs));
        }
      }
      if (pass == 9) {
        Pool().ReapIdleThreads();
        pass = 0;
      } else {
        ++pass;
      }
    } catch (...) {
      // One failed pass never ends the listener.
    }
  }
  // Connections already queued when the server stops are taken all the same: their
  // workers answer a request that is already there (a stopping web server refuses it
  // with 503) instead of the peer finding its connection reset.
  for (pollfd p{listenFd_, POLLIN, 0}; ::poll(&p, 1, 0) > 0; p.revents = 0) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) break;
    try {
      DispatchConnection(fd);
    } catch (...) {
    }
  }
  ::close(listenFd_);
  listenFd_ = -1;
  Pool().WaitForAll(StopTimeout());
}

void TTCPServer::DispatchConnection(int handle) {
  TBlockSocketServerThrd* worker = nullptr;
  try {
    worker = Pool().GetThread();
  } catch (const std::exception&) {
    worker = nullptr;
  }
  auto* tcpWorker = dynamic_cast<TTCPServerThrd*>(worker);
  if (!tcpWorker) {
    // The pool is full (or the protocol made no worker): the peer sees the
    // connection closed without a byte.
    ::close(handle);
    if (worker) {
      worker->SetFinished(true);
      Pool().ReleaseThread(worker);
    }
    return;
  }
  bool handedOver = false;
  try {
    tcpWorker->SetSslCtx(SslCtx());
    tcpWorker->SetUseSSL(UseSSL());
    handedOver = true;
    tcpWorker->AssignSocket(handle);  // owns or closes the handle from here on
  } catch (...) {
    if (!handedOver) ::close(handle);
    // The worker never ran this job: it goes back to the pool, not lost as busy.
    tcpWorker->SetFinished(true);
    Pool().ReleaseThread(tcpWorker);
    throw;
  }
  tcpWorker->SetOnFinished([this](TBlockSocketServerThrd* w) { ThreadFinished(w); });
  tcpWorker->Wake();
}

}  // namespace vexo
