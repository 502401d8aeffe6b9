// Throughput of the HTTP worker for a small answer over kept-alive connections,
// measured with wrk against this server and, in the same run, against nginx
// serving the same bytes from a file. Needs wrk and nginx (scripts/packages/web.txt);
// run it through bench/http/run.sh.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "testkit/TestKit.h"
#include "web/HttpServer.h"

using namespace vexo;

namespace {

const std::string kAnswer = "<html><head><title>vexo</title></head><body><p>Hello from the web instance.</p>"
                            "</body></html>\n";

class TFixedAnswerServer : public THttpServer {
 public:
  // The stop belongs here and not in the base destructor: a worker still running after this point
  // would no longer reach the override.
  ~TFixedAnswerServer() override { StopServer(); }
  THttpStatus ProcessResquest(THttpThrd& t, const std::string&, const std::string&) override {
    t.ResponseBody->WriteBuffer(kAnswer.data(), static_cast<int64_t>(kAnswer.size()));
    return htOK;
  }
};

// Returns standard output and error output together. The exit status is dropped, so callers judge
// a command by its text; only a failing popen throws.
std::string Run(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) throw std::runtime_error("cannot run " + command);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

bool Connects(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The address has port 0, so the kernel picks an unused port and getsockname reads it back. The
// socket is closed before returning, which lets nginx bind the same number.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// nginx on 127.0.0.1:port serving kAnswer as /index.html, in the foreground.
class TNginx {
 public:
  explicit TNginx(int port) {
    char tmpl[] = "/tmp/vexo-bench-nginx-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array.
    if (!::mkdtemp(tmpl)) throw std::runtime_error("no temporary folder");
    dir_ = tmpl;
    Run("mkdir -p " + dir_ + "/www " + dir_ + "/tmp");
    // The temporary stream closes at the end of the statement, so the page is complete on disk
    // before nginx is started.
    std::ofstream(dir_ + "/www/index.html") << kAnswer;
    // With "daemon off" the forked process stays the nginx master, so pid_ is the process that the
    // destructor signals. The high keepalive_requests keeps nginx from closing connections in the
    // middle of a measurement.
    std::ofstream(dir_ + "/nginx.conf")
        << "daemon off;\nworker_processes 2;\npid " << dir_ << "/nginx.pid;\nerror_log " << dir_
        << "/error.log;\nuser root;\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n"
        << "  client_body_temp_path " << dir_ << "/tmp/body;\n  proxy_temp_path " << dir_ << "/tmp/proxy;\n"
        << "  fastcgi_temp_path " << dir_ << "/tmp/fcgi;\n  uwsgi_temp_path " << dir_ << "/tmp/uwsgi;\n"
        << "  scgi_temp_path " << dir_ << "/tmp/scgi;\n  keepalive_requests 1000000;\n"
        << "  server {\n    listen 127.0.0.1:" << port << ";\n    location / { root " << dir_
        << "/www; default_type \"text/html; charset=utf-8\"; }\n  }\n}\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/usr/sbin/nginx", "nginx", "-p", dir_.c_str(), "-c", (dir_ + "/nginx.conf").c_str(), nullptr);
      ::_exit(127);
    }
    if (!testkit::WaitUntil([&] { return Connects(port); }, 5000)) throw std::runtime_error("nginx did not start: " + Run("cat " + dir_ + "/error.log"));
  }
  ~TNginx() {
    // SIGQUIT lets nginx finish in an orderly way. Waiting for it first means that it no longer
    // uses the folder when that is removed.
    if (pid_ > 0) {
      ::kill(pid_, SIGQUIT);
      ::waitpid(pid_, nullptr, 0);
    }
    Run("rm -rf " + dir_);
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

double RequestsPerSecond(const std::string& url) {
  std::string out = Run("wrk -t2 -c32 -d3s " + url);
  // The label is 13 characters long, so parsing starts right behind it and stod skips the blanks:
  // "Requests/sec:  5120.50" gives 5120.5.
  size_t p = out.find("Requests/sec:");
  if (p == std::string::npos) throw std::runtime_error("unexpected wrk output: " + out);
  return std::stod(out.substr(p + 13));
}

void BM_KeepAliveSmallAnswerAgainstNginx(benchmark::State& state) {
  TFixedAnswerServer server;
  server.SetBind("127.0.0.1");
  // Port 0 lets the system choose, so the URL below is built from BoundPort().
  server.SetPort("0");
  if (!server.StartServer()) {
    state.SkipWithError(server.LastError().c_str());
    return;
  }
  const int nginxPort = FreePort();
  TNginx nginx(nginxPort);
  double ours = 0, theirs = 0;
  // The two loads run one after the other, so the servers don't compete for the processor while
  // being measured.
  for (auto _ : state) {
    ours = RequestsPerSecond("http://127.0.0.1:" + std::to_string(server.BoundPort()) + "/index.html");
    theirs = RequestsPerSecond("http://127.0.0.1:" + std::to_string(nginxPort) + "/index.html");
  }
  state.counters["vexo_req_per_s"] = ours;
  state.counters["nginx_req_per_s"] = theirs;
  // With 50000 against 40000 requests per second the ratio is 1.25; above 1 this server is the
  // faster one.
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
  std::printf("keep-alive small answer: vexo %.0f req/s, nginx %.0f req/s, ratio %.2f\n", ours, theirs,
              theirs > 0 ? ours / theirs : 0.0);
}
// One iteration is enough, since it already contains two wrk runs of three seconds each.
BENCHMARK(BM_KeepAliveSmallAnswerAgainstNginx)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
