#pragma once
// Test-only: a DCMTK network tool run as a peer on a loopback port. The tool
// is started directly (no shell) with TCP_NODELAY=1 in its environment, its
// output goes to a log file, readiness is its port accepting connections, and
// it is stopped by its pid.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testkit/TestKit.h"
#include "testkit/net/LoopbackPort.h"

extern char** environ;

namespace vexo::testing {

class TDcmtkPeer {
 public:
  // args[0] is the program; "{port}" in an argument is replaced by the port.
  // port 0: a free one is chosen; tools that read their port from a
  // configuration file get it passed in. ownProcessGroup: the tool leads a
  // process group of its own (its pid), which holds whatever it forks, so that
  // the tool can end itself with all its processes (kill -9 0) without reaching
  // the test.
  TDcmtkPeer(std::vector<std::string> args, const std::string& logFile, const std::string& workDir = "", int port = 0,
             bool ownProcessGroup = false)
      : log_(logFile), ownProcessGroup_(ownProcessGroup) {
    // A free port can be taken by a parallel test before the tool binds it; the tool
    // then ends at once, and another free port is tried.
    for (int attempt = 0; attempt < (port ? 1 : 5); ++attempt) {
      port_ = port ? port : FreeLoopbackPort();
      Spawn(args, logFile, workDir);
      ready_ = pid_ > 0 && WaitReady();
      if (ready_ || pid_ > 0) break;  // listening, or running but never listening: no retry
    }
  }
  ~TDcmtkPeer() { Stop(); }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    if (!testkit::WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) != 0; }, 2000)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

  bool Ready() const { return ready_; }
  pid_t Pid() const { return pid_; }
  int Port() const { return port_; }
  std::string PortText() const { return std::to_string(port_); }
  std::string Log() const { return testkit::ReadFile(log_); }

  // The inodes of the sockets listening on the port, from the kernel's tables (a
  // test connection would count as an association in the peer's log).
  static std::vector<std::string> ListeningInodes(int port) {
    char hex[8];
    snprintf(hex, sizeof hex, ":%04X", port);
    std::vector<std::string> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      std::string text = testkit::ReadFile(table);
      size_t at = 0;
      while ((at = text.find('\n', at)) != std::string::npos) {
        ++at;
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (state == "0A" && local.size() >= 5 && local.substr(local.size() - 5) == hex) inodes.push_back(inode);
      }
    }
    return inodes;
  }

  private:
  void Spawn(std::vector<std::string> args, const std::string& logFile, const std::string& workDir) {
    for (auto& a : args) {
      auto at = a.find("{port}");
      if (at != std::string::npos) a.replace(at, 6, std::to_string(port_));
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envText = {"TCP_NODELAY=1"};
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("TCP_NODELAY=", 0) != 0) envText.emplace_back(*e);
    std::vector<char*> env;
    for (auto& e : envText) env.push_back(e.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);  // see testkit::CloseInheritedDescriptors
    if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (ownProcessGroup_) {
      posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
      posix_spawnattr_setpgroup(&attributes, 0);
    }
    if (posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), env.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }

  // Whether the listening socket on the port is the tool's own: a parallel test's
  // peer may have bound the same free port first, and its port accepting
  // connections says nothing of this tool, which then ends.
  bool ToolListens() const {
    for (const std::string& inode : ListeningInodes(port_)) {
      const std::string wanted = "socket:[" + inode + "]";
      const std::string fds = "/proc/" + std::to_string(pid_) + "/fd";
      std::error_code ec;
      for (const auto& fd : std::filesystem::directory_iterator(fds, ec)) {
        std::error_code linkError;
        if (std::filesystem::read_symlink(fd.path(), linkError).string() == wanted) return true;
      }
    }
    return false;
  }

  // Until the tool listens; false when it ended first or never listened.
  bool WaitReady() {
    bool ended = false;
    testkit::WaitUntil([&] {
      int status = 0;
      ended = waitpid(pid_, &status, WNOHANG) == pid_;
      return ended || ToolListens();
    });
    if (ended) {
      pid_ = -1;
      return false;
    }
    return ToolListens();
  }

  std::string log_;
  bool ownProcessGroup_ = false;
  pid_t pid_ = -1;
  int port_ = 0;
  bool ready_ = false;
};

}  // namespace vexo::testing
