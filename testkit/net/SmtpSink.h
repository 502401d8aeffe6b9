#pragma once
// Test-only: a local SMTP server (Debian's python3-aiosmtpd) that reports what it
// received, for the tests of everything that sends e-mail.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/Crypto.h"
#include "base/StrUtils.h"
#include "testkit/TestKit.h"

namespace vexo::testing {

// The SMTP sink of smtp_sink.py (beside this header) as a child process on a free loopback
// port. Its output lines tell what it received; it ends when its input closes.
class TSmtpSink {
 public:
  static constexpr const char* kUser = "mailer";
  static constexpr const char* kPassword = "s3cret pass";

  explicit TSmtpSink(const std::string& mode, const std::string& cert = "", const std::string& key = "",
                     std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"/usr/bin/python3", testkit::SourceDir() + "/testkit/net/smtp_sink.py",
                                     "--mode", mode, "--user", kUser, "--password", kPassword};
    if (!cert.empty()) args.insert(args.end(), {"--cert", cert, "--key", key});
    args.insert(args.end(), extra.begin(), extra.end());
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      int null = ::open("/dev/null", O_WRONLY);  // aiosmtpd reports refused TLS sessions at length
      if (null >= 0) ::dup2(null, 2);
      testkit::CloseInheritedDescriptors();
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
    // Python's start and aiosmtpd's import take seconds of their own on a machine that
    // a full test run loads several times over.
    std::string ready;
    if (!ReadLine(ready, 90000) || !StartsWith(ready, "READY "))
      throw std::runtime_error("SMTP sink did not start: " + ready);
    port_ = std::stoi(ready.substr(6));
  }
  ~TSmtpSink() {
    ::close(toChild_);  // the sink ends when its input closes
    int status;
    if (::waitpid(pid_, &status, 0) != pid_) ::kill(pid_, SIGKILL);
    ::close(fromChild_);
  }
  std::string Port() const { return std::to_string(port_); }

  // The next line of the sink, within timeoutMs.
  bool ReadLine(std::string& line, long timeoutMs) {
    line.clear();
    for (;;) {
      size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return true;
      }
      pollfd p{fromChild_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(timeoutMs)) != 1) return false;
      char buf[4096];
      ssize_t n = ::read(fromChild_, buf, sizeof(buf));
      if (n <= 0) return false;
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }

  // The next received message's fields (skipping AUTH lines); empty when none came.
  std::map<std::string, std::string> NextMail(long timeoutMs = 10000) {
    std::map<std::string, std::string> fields;
    std::string line;
    while (ReadLine(line, timeoutMs)) {
      if (!StartsWith(line, "MAIL ")) continue;
      for (const std::string& item : Split(line.substr(5), ' ')) {
        size_t eq = item.find('=');
        fields[item.substr(0, eq)] = Base64Decode(item.substr(eq + 1));
      }
      break;
    }
    return fields;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int toChild_ = -1, fromChild_ = -1;
  std::string buffer_;
};

}  // namespace vexo::testing
