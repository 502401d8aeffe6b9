#pragma once
// Test-only: loopback ports for peers that accept or refuse connections.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testkit/net/ReservedPort.h"

namespace vexo::testing {

// A loopback port nobody listens on: a connection to it is refused until the test
// starts a peer there. Reserved for this process (testkit::ReservePort), so neither
// a socket bound to port 0 nor another test takes it before the peer binds it.
inline int FreeLoopbackPort() { return testkit::ReservePort("127.0.0.1"); }

// A socket listening on a loopback port: connections complete in its backlog and are
// never accepted, enough for a peer that only has to be reachable.
class TLoopbackListener {
 public:
  TLoopbackListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 64) == 0) {
      socklen_t len = sizeof a;
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    }
  }
  ~TLoopbackListener() { close(fd_); }
  TLoopbackListener(const TLoopbackListener&) = delete;
  TLoopbackListener& operator=(const TLoopbackListener&) = delete;
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace vexo::testing
