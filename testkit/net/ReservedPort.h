#pragma once
// Test-only: TCP ports reserved for this test process, for servers a test configures
// now and starts later.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

#include "net/BlockSocket.h"

namespace vexo::testkit {

namespace detail {

inline constexpr const char* kPortLockDir = "/tmp/vexo-test-ports";

// The ports to reserve from: the 10000 below the ephemeral range, or the ports above
// it when it starts too low for that.
inline std::pair<int, int> ReservablePorts() {
  int low = 32768, high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  if (low - 1024 >= 1000) return {std::max(1024, low - 10000), low - 1};
  if (65535 - high >= 1000) return {high + 1, 65535};
  throw std::runtime_error("no ports outside the ephemeral range " + std::to_string(low) + "-" + std::to_string(high));
}

// Whether a server could listen on port at address now: tried as the servers open
// their listeners (with SO_REUSEADDR, so a connection of an earlier test in TIME_WAIT
// does not count).
inline bool PortBindable(const std::string& address, int port) {
  std::string error;
  const int fd = OpenListener(address, std::to_string(port), error);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace detail

// The lock file that holds port while a process has reserved it.
inline std::string ReservedPortLockFile(int port) {
  return std::string(detail::kPortLockDir) + "/" + std::to_string(port) + ".lock";
}

// A TCP port for a server a test configures now and starts later. A port asked of
// the system (bind to port 0) is free only at that moment: any socket bound to
// port 0 and any outgoing connection, of this or of a test running beside it, may
// take it before the server binds it. This one lies below the system's ephemeral
// range, which neither draws from, and a lock file below /tmp/vexo-test-ports holds
// it for this process until it ends, so no other test process on the machine (of
// any clone) is handed it; it is free on address when handed out. Throws
// std::runtime_error when the whole range is taken.
inline int ReservePort(const std::string& address = "127.0.0.1") {
  // Shared by every user's test processes: everybody may add lock files.
  if (::mkdir(detail::kPortLockDir, 01777) == 0) ::chmod(detail::kPortLockDir, 01777);
  const auto [first, last] = detail::ReservablePorts();
  const int count = last - first + 1;
  // A random start keeps processes starting together from contending for one port.
  const int start = static_cast<int>(std::random_device{}() % static_cast<unsigned>(count));
  for (int i = 0; i < count; ++i) {
    const int port = first + (start + i) % count;
    // The descriptor stays open on purpose: the lock lasts as long as the process.
    int fd = ::open(ReservedPortLockFile(port).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;  // another user's file this one may not open: taken
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && detail::PortBindable(address, port)) return port;
    ::close(fd);
  }
  throw std::runtime_error("no port left to reserve between " + std::to_string(first) + " and " + std::to_string(last));
}

}  // namespace vexo::testkit
