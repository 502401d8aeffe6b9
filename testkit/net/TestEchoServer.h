#pragma once
// Test-only: a line echo listener on the TCP server framework, with a few commands
// that let tests look at the worker's side of a connection.
//   "NODELAY?"  answers the TCP_NODELAY option of the accepted socket
//   "PEER?"     answers the remote address and port the worker sees
//   "THROW"     makes the handler raise
//   "HOLD"      keeps the handler busy, ignoring stop requests, until Release()
//   "QUIT"      ends the connection
//   anything else comes back as "echo:" + line
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "net/TCPServer.h"
#include "testkit/TestKit.h"

namespace vexo::testing {

class TEchoServer;

class TEchoThrd : public TTCPServerThrd {
 public:
  explicit TEchoThrd(TEchoServer& server) : server_(server) { Start(); }
  ~TEchoThrd() override { Stop(); }

 protected:
  void DoConnect() override;
  void DoDisconnect() override;
  void HandleTCPRequest() override;

 private:
  TEchoServer& server_;
};

class TEchoServer : public TTCPServer {
 public:
  TEchoServer() {
    SetBind("127.0.0.1");
    SetPort("0");
  }
  ~TEchoServer() override {
    Release();
    StopServer();
  }
  std::unique_ptr<TBlockSocketServerThrd> GetServerThread() override {
    ++workersMade;
    return std::make_unique<TEchoThrd>(*this);
  }
  void Release() { hold = false; }

  std::atomic<int> workersMade{0}, connects{0}, disconnects{0}, holding{0};
  std::atomic<bool> hold{true};
  std::atomic<int> lastReadError{0};  // LastError of the read that ended the last connection
};

inline void TEchoThrd::DoConnect() { ++server_.connects; }
inline void TEchoThrd::DoDisconnect() { ++server_.disconnects; }

inline void TEchoThrd::HandleTCPRequest() {
  TSslAndTCPBlockSocket& s = *Socket();
  std::string line;
  for (;;) {
    if (!WaitForData(Timeout()) || !s.ReadLine(line, Timeout(), 1 << 20)) {
      server_.lastReadError = s.LastError();
      return;
    }
    if (line == "QUIT") return;
    if (line == "THROW") throw EServerException("handler failed on purpose");
    if (line == "HOLD") {
      ++server_.holding;
      s.SendString("holding\r\n", Timeout());
      while (!testkit::WaitUntil([this] { return !server_.hold; })) {
      }
      --server_.holding;
      s.SendString("released\r\n", Timeout());
      continue;
    }
    std::string answer;
    if (line == "NODELAY?") {
      int v = 0;
      socklen_t len = sizeof(v);
      getsockopt(s.Handle(), IPPROTO_TCP, TCP_NODELAY, &v, &len);
      answer = "nodelay=" + std::to_string(v != 0);
    } else if (line == "PEER?") {
      answer = GetRemoteIP() + ":" + GetRemotePort();
    } else {
      answer = "echo:" + line;
    }
    if (!s.SendString(answer + "\r\n", Timeout())) return;
  }
}

}  // namespace vexo::testing
