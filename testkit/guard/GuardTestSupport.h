#pragma once
// Test-only: the system around the watchdog, in a test folder. A fake init script
// that starts a given command in the background and keeps its pid file, a fake
// `service` that hands over to it, a fake dpkg that only records its calls, a
// stand-in HTTP listener with a chosen answer, and signed update packages made
// with the real Debian and OpenSSL tools.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "guard/Guard.h"
#include "testkit/TestKit.h"

namespace vexo::guardtest {

using testkit::ShellQuote;

// The files of the fake system below one folder.
struct TFakeSystem {
  explicit TFakeSystem(const testkit::TTempDir& dir, const std::string& startCommand) : dir_(dir) {
    const std::string q = ShellQuote(dir / "init.calls");
    testkit::WriteFile(dir / "init.sh",
                       "#!/bin/sh\n"
                       "echo \"$1\" >> " + q + "\n"
                       "PIDFILE=" + ShellQuote(PidFile()) + "\n"
                       "running() { [ -f \"$PIDFILE\" ] && [ -e /proc/$(cat \"$PIDFILE\")/exe ]; }\n"
                       "case \"$1\" in\n"
                       "  start)\n"
                       "    " + startCommand + " >> " + ShellQuote(dir / "server.log") + " 2>&1 &\n"
                       "    echo $! > \"$PIDFILE\"\n"
                       "    exit 0 ;;\n"
                       "  stop)\n"
                       "    [ -f " + ShellQuote(dir / "stop.fail") + " ] && exit 1\n"
                       "    running || { rm -f \"$PIDFILE\"; exit 1; }\n"
                       "    pid=$(cat \"$PIDFILE\"); kill -TERM \"$pid\"\n"
                       "    i=0; while [ -e /proc/$pid/exe ]; do i=$((i+1)); [ $i -gt 1200 ] && exit 1; sleep 0.1; done\n"
                       "    rm -f \"$PIDFILE\"; exit 0 ;;\n"
                       "esac\n"
                       "exit 3\n");
    testkit::WriteFile(dir / "service.sh", "#!/bin/sh\necho \"$*\" >> " + ShellQuote(dir / "service.calls") +
                                               "\nexec " + ShellQuote(dir / "init.sh") + " \"$2\"\n");
    // The fake dpkg records its arguments and runs until dpkg.hold is gone.
    testkit::WriteFile(dir / "dpkg.sh", "#!/bin/sh\necho \"$*\" >> " + ShellQuote(dir / "dpkg.calls") +
                                            "\nwhile [ -f " + ShellQuote(dir / "dpkg.hold") + " ]; do sleep 0.05; done\n");
    for (const char* f : {"init.sh", "service.sh", "dpkg.sh"}) ::chmod((dir / f).c_str(), 0755);
  }
  std::string PidFile() const { return dir_ / "vexoserver.pid"; }
  // The watchdog's options pointed at the fake system, with short delays.
  TGuardOptions Options(const std::string& configFile, const std::string& serverProgram) const {
    TGuardOptions o;
    o.ConfigFile = configFile;
    o.ServerProgram = serverProgram;
    o.InitScript = dir_ / "init.sh";
    o.ServiceProgram = dir_ / "service.sh";
    o.PidFile = PidFile();
    o.Systemctl = "";
    o.Dpkg = dir_ / "dpkg.sh";
    o.UpdateKeyFile = dir_ / "update-key.pem";
    o.CertificateDirs = {dir_ / "certs"};
    o.StartDelayMs = 0;
    o.PassMs = 20;
    o.AttemptPauseMs = 10;
    o.RestartWaitMs = 50;
    o.KillWaitMs = 5000;
    o.NetworkTimeoutMs = 10000;
    return o;
  }
  // The lines a fake wrote into its record ("init", "service", "dpkg").
  std::vector<std::string> Calls(const std::string& fake) const {
    std::vector<std::string> lines;
    const std::string file = dir_ / (fake + ".calls");
    if (::access(file.c_str(), F_OK) != 0) return lines;
    std::string text = testkit::ReadFile(file), line;
    for (char c : text) {
      if (c == '\n') {
        lines.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    return lines;
  }
  pid_t Pid() const {
    return ::access(PidFile().c_str(), F_OK) == 0 ? static_cast<pid_t>(std::atol(testkit::ReadFile(PidFile()).c_str()))
                                                  : -1;
  }

 private:
  const testkit::TTempDir& dir_;
};

// An HTTP listener on a loopback port that answers every GET with the body set for
// its path (404 without one) and counts the requests per path.
class TStandInHttp {
 public:
  TStandInHttp() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 64) == 0) {
      socklen_t len = sizeof a;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~TStandInHttp() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  TStandInHttp(const TStandInHttp&) = delete;
  TStandInHttp& operator=(const TStandInHttp&) = delete;
  int Port() const { return port_; }
  void Answer(const std::string& path, const std::string& body) {
    std::lock_guard<std::mutex> g(m_);
    bodies_[path] = body;
  }
  int Requests(const std::string& path) {
    std::lock_guard<std::mutex> g(m_);
    return counts_[path];
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 5000) <= 0) break;
        const ssize_t n = ::read(c, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      const size_t start = request.find(' ') + 1, end = request.find(' ', start);
      const std::string path = start > 0 && end != std::string::npos ? request.substr(start, end - start) : "";
      std::string answer;
      {
        std::lock_guard<std::mutex> g(m_);
        ++counts_[path];
        auto it = bodies_.find(path);
        answer = it == bodies_.end()
                     ? "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                     : "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
                           std::to_string(it->second.size()) + "\r\nConnection: close\r\n\r\n" + it->second;
      }
      for (size_t sent = 0; sent < answer.size();) {
        const ssize_t n = ::write(c, answer.data() + sent, answer.size() - sent);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }

  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::map<std::string, std::string> bodies_;
  std::map<std::string, int> counts_;
  std::thread thread_;
};

// The server's answer to a health check ("ping" or "testdb").
inline std::string HealthAnswer(const std::string& function, const std::string& stat, const std::string& text = "ok") {
  return "<?xml version=\"1.0\"?>\n<rsp stat=\"" + stat + "\"><" + function + ">" + text + "</" + function +
         "></rsp>\n";
}

// Makes an RSA key pair in dir: <name>.key (private) and <name>.pem (public).
inline void MakeKeyPair(const std::string& dir, const std::string& name) {
  auto r = testkit::RunCommand("cd " + ShellQuote(dir) + " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " +
                               ShellQuote(name + ".key") + " 2>&1 && openssl pkey -in " + ShellQuote(name + ".key") +
                               " -pubout -out " + ShellQuote(name + ".pem") + " 2>&1");
  EXPECT_EQ(r.exitCode, 0) << r.output;
}

// How a test package is made.
enum TPackageKind { pkSigned, pkUnsigned, pkTamperedData, pkOtherKey };

// Builds a small Debian package with dpkg-deb in dir/<name>.deb and signs it (the
// three members' contents, with openssl) with dir/<key>.key, then spoils it as asked.
inline std::string MakePackage(const std::string& dir, const std::string& name, TPackageKind kind,
                               const std::string& version = "1.0", const std::string& key = "update-key",
                               const std::string& otherKey = "other-key") {
  const std::string work = dir + "/" + name + ".build";
  const std::string deb = dir + "/" + name + ".deb";
  std::string script =
      "set -e; mkdir -p " + ShellQuote(work + "/pkg/DEBIAN") + " " + ShellQuote(work + "/pkg/opt/vexo") + "; cd " +
      ShellQuote(work) +
      "; printf 'Package: vexo-guard-test\\nVersion: " + version + "\\nArchitecture: all\\nMaintainer: Test <t@example.org>\\n"
      "Description: test package\\n' > pkg/DEBIAN/control; echo payload > pkg/opt/vexo/file.txt;"
      " dpkg-deb --root-owner-group --build pkg " + ShellQuote(deb) + " >/dev/null; mkdir x; cd x; ar x " + ShellQuote(deb) + ";";
  if (kind != pkUnsigned) {
    const std::string signer = dir + "/" + (kind == pkOtherKey ? otherKey : key) + ".key";
    script += " cat debian-binary control.tar.* data.tar.* | openssl dgst -sha256 -sign " + ShellQuote(signer) +
              " -out _vexosig;";
    if (kind == pkTamperedData) {
      // One byte of data.tar changed after signing; the archive is rebuilt in order.
      script += " f=$(ls data.tar.*); printf 'X' | dd of=\"$f\" bs=1 seek=40 conv=notrunc 2>/dev/null;"
                " rm " + ShellQuote(deb) + "; ar qc " + ShellQuote(deb) + " debian-binary control.tar.* \"$f\" _vexosig;";
    } else {
      script += " ar q " + ShellQuote(deb) + " _vexosig;";
    }
  }
  auto r = testkit::RunCommand("(" + script + ") 2>&1");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  return deb;
}

}  // namespace vexo::guardtest
