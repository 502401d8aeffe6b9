// Ports a test process reserves for servers it starts later.
#include "testkit/net/ReservedPort.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include "testkit/TestKit.h"

namespace vexo::testkit {
namespace {

// Reserved ports are never the same twice, lie outside the range the system hands
// out for port 0 and outgoing connections, can be bound, and stay locked against
// other processes while this one runs.
TEST(ReservePort, PortsAreDistinctOutsideTheEphemeralRangeAndLockedForOthers) {
  VEXO_REQUIRE_TOOL("flock");
  int low = 0, high = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  ASSERT_GT(high, low);
  std::set<int> seen;
  for (int i = 0; i < 20; ++i) {
    const int port = ReservePort();
    EXPECT_TRUE(port < low || port > high) << port << " in " << low << "-" << high;
    EXPECT_TRUE(seen.insert(port).second) << port << " handed out twice";
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << port;
    ::close(fd);
  }
  const int held = *seen.begin();
  auto other = RunCommand("flock -n " + ShellQuote(ReservedPortLockFile(held)) + " true 2>&1");
  EXPECT_NE(other.exitCode, 0) << "another process took the lock of port " << held << ": " << other.output;
}

}  // namespace
}  // namespace vexo::testkit
