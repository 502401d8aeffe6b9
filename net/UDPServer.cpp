/*
 * Receives UDP datagrams on one listener thread and hands each to a worker from the pool.
 * StartServer binds the socket and prepares DTLS on the caller's thread, then starts Execute,
 * which runs the receive loop and owns the DTLS session table. Plain payloads go straight to
 * DispatchDatagram, while encrypted packets first pass through the session table, which can yield
 * no payload or several. The listener itself waits while DispatchDatagram looks for a worker, so a
 * full pool also delays reception.
 */
#include "net/UDPServer.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "net/TlsContext.h"

namespace vexo {

// ---- TUDPServerThrd ----

TUDPServerThrd::~TUDPServerThrd() { Stop(); }

void TUDPServerThrd::SetDatagram(const std::string& data, const std::string& ip, int port) {
  data_ = data;
  remoteIP_ = ip;
  remotePort_ = port;
}

void TUDPServerThrd::HandleDatagram() { throw EServerException("This procedure must be overridden."); }

// ---- TUDPServer ----

TUDPServer::~TUDPServer() {
  if (Active()) StopServer();
  // Covers a context that no StopServer freed, for example when the context was made but Start()
  // then threw.
  vexo::FreeSslCtx(dtlsCtx_);
}

bool TUDPServer::StartServer() {
  if (Active()) throw EServerException("Server is already running!");
  if (!TBlockSocketServer::StartServer()) return false;
  if (Started()) return StartFailed("A stopped server cannot be started again.");
  if (Port().empty()) return StartFailed("Port not set.");
  // Binding here, not on the listener thread, lets the owner learn of a failure.
  if (!socket_.Bind(Bind(), Port()) || (!multicastGroup_.empty() && !socket_.AddMulticast(multicastGroup_))) {
    std::string error = socket_.LastErrorText();
    socket_.Close();
    return StartFailed(error);
  }
  // With port "0" the system picks the number during the bind, so it is read back from the socket
  // instead of taken from Port().
  boundPort_ = socket_.LocalPort();
  if (UseSSL() && !CreateSslCtx()) {
    socket_.Close();
    return StartFailed(LastError());
  }
  active_.store(true, std::memory_order_release);
  try {
    Start();
  } catch (const std::exception& e) {
    active_.store(false, std::memory_order_release);
    socket_.Close();
    return StartFailed(e.what());
  }
  return true;
}

bool TUDPServer::StopServer() {
  // The listener's session table is built on this context, so the base stop runs before the
  // context is freed.
  bool result = TBlockSocketServer::StopServer();
  vexo::FreeSslCtx(dtlsCtx_);
  dtlsCtx_ = nullptr;
  return result;
}

bool TUDPServer::CreateSslCtx() {
  std::string error;
  dtlsCtx_ = CreateDTLSServerContext(CertificateFile(), PrivateKeyFile(), KeyPassword(), CAFile(), CAPath(), error);
  if (!dtlsCtx_) return StartFailed("Failed to create ctx. " + error);
  return true;
}

std::string TUDPServer::GetLocalName() {
  char name[256] = "";
  // The array starts zeroed and its last byte is kept out of the call, so a truncated name still
  // ends in a terminator.
  if (gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') return "127.0.0.1";
  return name;
}

std::string TUDPServer::GetHostIP() {
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  std::string ip;
  if (getaddrinfo(GetLocalName().c_str(), nullptr, &hints, &list) == 0 && list) {
    int port = 0;
    SockAddrToText(list->ai_addr, ip, port);
    freeaddrinfo(list);
  }
  return ip;
}

void TUDPServer::Execute() {
  std::unique_ptr<TDTLSSessionTable> sessions;
  if (dtlsCtx_) sessions = std::make_unique<TDTLSSessionTable>(dtlsCtx_, socket_.Handle());
  const std::string localKey = "-" + socket_.LocalIP() + ":" + std::to_string(boundPort_);
  // Idle workers are reaped every 10th pass under DTLS and every 31st without it.
  const int reapPass = sessions ? 9 : 30;
  int pass = 0;
  while (!Terminated()) {
    try {
      if (socket_.CanRead(AcceptTimeout())) {
        std::string data, ip;
        int port = 0;
        sockaddr_storage from{};
        if (socket_.RecvPacket(data, ip, port, 0, &from)) {
          if (sessions) {
            std::vector<std::string> payloads;
            sessions->Feed(ip + ":" + std::to_string(port) + localKey, &from, data, payloads);
            for (const auto& p : payloads)
              if (!p.empty()) DispatchDatagram(p, ip, port);
          } else if (!data.empty()) {
            DispatchDatagram(data, ip, port);
          }
        }
      }
      if (sessions) {
        sessions->Tick();
        sessionCount_.store(static_cast<int>(sessions->Count()));
      }
      if (pass == reapPass) {
        Pool().ReapIdleThreads();
        pass = 0;
      } else {
        ++pass;
      }
    } catch (...) {
      // One failed pass never ends the listener.
    }
  }
  // The table was given the socket's handle, so it goes before the socket is closed.
  sessions.reset();
  sessionCount_.store(0);
  socket_.Close();
  Pool().WaitForAll(StopTimeout());
}

void TUDPServer::DispatchDatagram(const std::string& data, const std::string& ip, int port) {
  TBlockSocketServerThrd* worker = nullptr;
  for (int attempt = 0; attempt < 5 && !worker; ++attempt) {
    // The first try does not wait, so five tries cost at most four pauses, 40 ms with the default
    // delay.
    if (attempt > 0 && SleepFor(dispatchRetryDelay_)) return;  // stopping
    try {
      worker = Pool().GetThread();
    } catch (const std::exception&) {
      worker = nullptr;
    }
  }
  if (!worker) {  // the pool is full: the datagram is dropped
    ++droppedCount_;
    return;
  }
  auto* udpWorker = dynamic_cast<TUDPServerThrd*>(worker);
  if (!udpWorker) {
    worker->SetFinished(true);
    Pool().ReleaseThread(worker);
    return;
  }
  // The job and the callback are in place before Wake, because the worker may read them as soon as
  // it runs.
  udpWorker->SetDatagram(data, ip, port);
  udpWorker->SetOnFinished([this](TBlockSocketServerThrd* w) { ThreadFinished(w); });
  udpWorker->Wake();
}

}  // namespace vexo
