#pragma once
// Test-only: the hl7.mllp (asyncio) listener of hl7/testdata/mllp_peer.py as a
// child process, answering every message in one mode (AA, AE_MSA6, AE_ERR9, AR,
// SILENT, ORC2=<number>, NOORC2). It prints its port once it listens; the
// destructor stops it by pid.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "testkit/TestKit.h"

namespace vexo::testing {

// True when Debian's python3-hl7 can be imported by /usr/bin/python3.
inline bool HavePythonHL7() { return testkit::RunCommand("/usr/bin/python3 -c 'import hl7'").exitCode == 0; }
#define VEXO_REQUIRE_PYTHON_HL7() \
  VEXO_REQUIRE(::vexo::testing::HavePythonHL7(), "python3-hl7 (import hl7 under /usr/bin/python3)")

class TPythonMLLPPeer {
 public:
  // logFile: where the listener appends every message it gets (none when empty).
  explicit TPythonMLLPPeer(const std::string& mode, const std::string& logFile = "") {
    const std::string script = testkit::SourceDir() + "/hl7/testdata/mllp_peer.py";
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      testkit::CloseInheritedDescriptors();
      if (logFile.empty())
        execl("/usr/bin/python3", "python3", script.c_str(), "server", mode.c_str(), static_cast<char*>(nullptr));
      else
        execl("/usr/bin/python3", "python3", script.c_str(), "server", mode.c_str(), logFile.c_str(),
              static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    char c;
    while (line.find('\n') == std::string::npos && poll(&p, 1, 30000) == 1 && read(out[0], &c, 1) == 1) line += c;
    close(out[0]);
    if (line.rfind("PORT ", 0) == 0) port_ = std::stoi(line.substr(5));
  }
  ~TPythonMLLPPeer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
  }
  TPythonMLLPPeer(const TPythonMLLPPeer&) = delete;
  TPythonMLLPPeer& operator=(const TPythonMLLPPeer&) = delete;

  // 0 when the listener did not come up.
  int Port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace vexo::testing
