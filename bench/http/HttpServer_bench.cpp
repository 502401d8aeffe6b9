// Throughput of the web instance over kept-alive connections, measured with wrk
// against this server and, in the same run, against nginx serving the same bytes
// from files: a small fixed answer of the bare HTTP worker, a framed page of a
// logged-in user through the whole dispatch (session lookup, page tree, frame), and
// a static file of the data directory. Needs wrk and nginx (scripts/packages/web.txt)
// and the embedded database; run it through bench/http/run.sh.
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
#include <utility>
#include <vector>

#include "session/SessionCache.h"
#include "session/SessionInfo.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "web/HttpServer.h"
#include "web/WebServer.h"

using namespace vexo;

namespace {

const std::string kAnswer = "<html><head><title>vexo</title></head><body><p>Hello from the web instance.</p>"
                            "</body></html>\n";

class TFixedAnswerServer : public THttpServer {
 public:
  ~TFixedAnswerServer() override { StopServer(); }
  THttpStatus ProcessResquest(THttpThrd& t, const std::string&, const std::string&) override {
    t.ResponseBody->WriteBuffer(kAnswer.data(), static_cast<int64_t>(kAnswer.size()));
    return htOK;
  }
};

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

// nginx on 127.0.0.1:port serving each (name, bytes) of files below /, in the foreground.
class TNginx {
 public:
  TNginx(int port, const std::vector<std::pair<std::string, std::string>>& files) {
    char tmpl[] = "/tmp/vexo-bench-nginx-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("no temporary folder");
    dir_ = tmpl;
    Run("mkdir -p " + dir_ + "/www " + dir_ + "/tmp");
    for (const auto& [name, bytes] : files) std::ofstream(dir_ + "/www/" + name, std::ios::binary) << bytes;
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

double RequestsPerSecond(const std::string& url, const std::string& header = "") {
  std::string out = Run("wrk -t2 -c32 -d3s " + (header.empty() ? "" : "-H '" + header + "' ") + url);
  size_t p = out.find("Requests/sec:");
  if (p == std::string::npos) throw std::runtime_error("unexpected wrk output: " + out);
  return std::stod(out.substr(p + 13));
}

void BM_KeepAliveSmallAnswerAgainstNginx(benchmark::State& state) {
  TFixedAnswerServer server;
  server.SetBind("127.0.0.1");
  server.SetPort("0");
  if (!server.StartServer()) {
    state.SkipWithError(server.LastError().c_str());
    return;
  }
  const int nginxPort = FreePort();
  TNginx nginx(nginxPort, {{"index.html", kAnswer}});
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    ours = RequestsPerSecond("http://127.0.0.1:" + std::to_string(server.BoundPort()) + "/index.html");
    theirs = RequestsPerSecond("http://127.0.0.1:" + std::to_string(nginxPort) + "/index.html");
  }
  state.counters["vexo_req_per_s"] = ours;
  state.counters["nginx_req_per_s"] = theirs;
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
  std::printf("keep-alive small answer: vexo %.0f req/s, nginx %.0f req/s, ratio %.2f\n", ours, theirs,
              theirs > 0 ? ours / theirs : 0.0);
}
BENCHMARK(BM_KeepAliveSmallAnswerAgainstNginx)->Iterations(1)->Unit(benchmark::kSecond);

// A family page as the PACS or admin pages build theirs: a menu entry and a framed
// page of a few hundred bytes of content.
class TBenchPage : public TDualMenuHtmlObject {
 public:
  explicit TBenchPage(TDynamicHtmlObject* parent) : TDualMenuHtmlObject(parent) {}
  void RenderBeforeChildren() override { AddMenuEntry("bench", "Bench", BasePath + "bench/page", "", OnRequestPath); }
  THtmlObjectErrors CallFunctionAndSetResultType(const std::string&) override {
    std::string rows;
    for (int i = 0; i < 10; ++i) rows += "<tr><td>row " + std::to_string(i) + "</td><td>value</td></tr>\n";
    AddBodyMain("<table class=\"table\">\n" + rows + "</table>\n");
    ContentType = "text/html";
    ResultString = BuildPage();
    return heNone;
  }
};

void BM_DispatchedPageAndStaticFileAgainstNginx(benchmark::State& state) {
  dbtest::TFreshDatabase fresh;
  auto db = dbtest::OpenFacade(fresh.path);
  testkit::TTempDir data;
  auto install = testkit::RunCommand("bash " + testkit::ShellQuote(testkit::SourceDir() + "/scripts/install-data.sh") +
                                     " " + testkit::ShellQuote(data / "data") + " 2>&1");
  if (install.exitCode != 0) {
    state.SkipWithError(install.output.c_str());
    return;
  }
  WebPageFamilies().Register("pacs", [](TDynamicHtmlObject* root) { return std::make_unique<TBenchPage>(root); });
  TNewSessionCache sessions;
  sessions.SetDefaultLayout("layouts/default/");
  TUserAccount account;
  account.LoginName = "bench";
  account.Password = "bench-password";
  account.RoleID = dbtest::InsertRole(*db, "bench", {"web_access", "pacs_fullread"});
  account.DicomAuthType = datNone;
  std::string userID;
  db->AddUser(account, &userID);
  TSessionInfo* session = sessions.GetUserSession(userID, "127.0.0.1", *db);
  std::string cookie = "Cookie: vexoserverid=" + session->ID;
  sessions.ReleaseSession(session, *db);

  TWebServer server;
  server.SetBind("127.0.0.1");
  server.SetPort("0");
  server.SetDB(db.get());
  server.SetDataDir(data / "data");
  server.SetSessionCache(&sessions);
  if (!server.StartServer()) {
    state.SkipWithError(server.LastError().c_str());
    return;
  }
  std::string base = "http://127.0.0.1:" + std::to_string(server.BoundPort()) + "/";
  std::string page = Run("curl -s -H '" + cookie + "' " + base + "pacs/page");
  std::string css = testkit::ReadFile(data / "data/web/layouts/default/format.css");
  if (page.find("<td>row 9</td>") == std::string::npos) {
    state.SkipWithError(("the page was not served: " + page).c_str());
    return;
  }
  const int nginxPort = FreePort();
  TNginx nginx(nginxPort, {{"page.html", page}, {"format.css", css}});
  std::string nginxBase = "http://127.0.0.1:" + std::to_string(nginxPort) + "/";
  double pageOurs = 0, pageTheirs = 0, fileOurs = 0, fileTheirs = 0;
  for (auto _ : state) {
    pageOurs = RequestsPerSecond(base + "pacs/page", cookie);
    pageTheirs = RequestsPerSecond(nginxBase + "page.html");
    fileOurs = RequestsPerSecond(base + "file?name=web/layouts/default/format.css");
    fileTheirs = RequestsPerSecond(nginxBase + "format.css");
  }
  server.StopServer();
  WebPageFamilies().Unregister("pacs");
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  state.counters["page_vexo_req_per_s"] = pageOurs;
  state.counters["page_nginx_req_per_s"] = pageTheirs;
  state.counters["page_ratio"] = ratio(pageOurs, pageTheirs);
  state.counters["file_vexo_req_per_s"] = fileOurs;
  state.counters["file_nginx_req_per_s"] = fileTheirs;
  state.counters["file_ratio"] = ratio(fileOurs, fileTheirs);
  std::printf("framed page through the dispatch (%zu bytes): vexo %.0f req/s, nginx %.0f req/s, ratio %.2f\n",
              page.size(), pageOurs, pageTheirs, ratio(pageOurs, pageTheirs));
  std::printf("static file (%zu bytes): vexo %.0f req/s, nginx %.0f req/s, ratio %.2f\n", css.size(), fileOurs,
              fileTheirs, ratio(fileOurs, fileTheirs));
}
BENCHMARK(BM_DispatchedPageAndStaticFileAgainstNginx)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
