#include "net/TCPServer.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "net/ClientSocket.h"
#include "testkit/net/ServerRefusal.h"
#include "testkit/net/TestEchoServer.h"
#include "base/Log.h"

namespace vexo {
namespace {

using testing::TEchoServer;
using testkit::WaitUntil;

// A settable clock that the listener and the workers may read while the test moves it.
class TSteppedClock : public TClock {
 public:
  explicit TSteppedClock(TDateTime start) : now_(start) {}
  TDateTime Now() const override { return now_.load(); }
  void AdvanceSeconds(double s) { now_.store(now_.load() + s / 86400.0); }

 private:
  std::atomic<double> now_;
};

std::unique_ptr<TClientSocket> Connect(int port) {
  auto c = std::make_unique<TClientSocket>();
  if (!c->Connect("127.0.0.1", port, 5000)) ADD_FAILURE() << c->LastErrorText();
  return c;
}

std::string Ask(TClientSocket& c, const std::string& line) {
  std::string answer;
  if (!c.SendString(line + "\r\n", 5000) || !c.ReadLine(answer, 5000)) return "<" + c.LastErrorText() + ">";
  return answer;
}

// True when the server closed the connection without sending a byte.
bool ClosedWithoutAnswer(TClientSocket& c) {
  char b;
  return c.RecvBuffer(&b, 1, 5000) == 0 && c.LastError() == kSockErrClosed;
}

bool LogHas(const std::string& text) {
  std::vector<std::string> lines;
  ServerLog().GetAllLogLines(lines);
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

TEST(TCPServerTest, EchoListenerServesParallelClients) {
  TEchoServer server;
  ASSERT_TRUE(server.StartServer()) << server.LastError();
  ASSERT_GT(server.BoundPort(), 0);
  EXPECT_EQ(server.Pool().GetThreadCount(), 0);  // workers are made on demand only

  constexpr int kClients = 24;
  std::atomic<int> good{0};
  std::vector<std::unique_ptr<TFunctionThread>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<TFunctionThread>([&, i](TThread&) {
      TClientSocket c;
      if (!c.Connect("127.0.0.1", server.BoundPort(), 5000)) return;
      bool ok = true;
      for (int k = 0; k < 5; ++k) {
        std::string msg = "client " + std::to_string(i) + " line " + std::to_string(k);
        ok = ok && Ask(c, msg) == "echo:" + msg;
      }
      ok = ok && Ask(c, "NODELAY?") == "nodelay=1";
      ok = ok && Ask(c, "PEER?") == "127.0.0.1:" + std::to_string(c.GetLocalPort());
      if (ok) ++good;
    }));
    clients.back()->Start();
  }
  clients.clear();  // joins
  EXPECT_EQ(good, kClients);
  EXPECT_TRUE(WaitUntil([&] { return server.GetBusyCount() == 0; }));
  EXPECT_EQ(server.connects, kClients);
  EXPECT_EQ(server.disconnects, kClients);
  // Every connection had a worker of its own or a reused one; none is lost.
  EXPECT_EQ(server.Pool().GetIdleCount(), server.Pool().GetThreadCount());
  EXPECT_LE(server.Pool().GetThreadCount(), kClients);
  EXPECT_TRUE(server.StopServer());
  EXPECT_FALSE(server.Active());
}

double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

TEST(TCPServerTest, OutOfDescriptorsTheListenerWaitsAndServesTheConnectionLater) {
  TEchoServer server;
  ASSERT_TRUE(server.StartServer()) << server.LastError();
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  timeval tv{5, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  // No descriptor left for the process: the limit is the highest open one, and every
  // free number below it is taken by a duplicate.
  int highest = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) highest = std::max(highest, std::atoi(e->d_name));
    ::closedir(d);
  }
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(highest) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int f; (f = ::dup(client)) >= 0;) fillers.push_back(f);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(server.BoundPort()));
  const bool connected = ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  // A second of a queued connection that cannot be accepted: a listener that retried
  // at once would burn most of that second on the CPU. The sleep is deliberate: the
  // CPU time spent over a stretch of wall time is what is measured.
  const double before = ProcessCpuSeconds();
  ::usleep(1000 * 1000);
  const double spent = ProcessCpuSeconds() - before;
  EXPECT_EQ(server.connects, 0);

  for (int f : fillers) ::close(f);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_TRUE(connected);
  EXPECT_LT(spent, 0.2);

  // With descriptors back the same connection is accepted and served.
  const std::string line = "after the shortage\r\n";
  ASSERT_EQ(::send(client, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
  std::string answer;
  char c;
  while (::recv(client, &c, 1, 0) == 1 && c != '\n') answer += c;
  EXPECT_EQ(answer, "echo:after the shortage\r");
  ::close(client);
  EXPECT_TRUE(server.StopServer());
}

TEST(TCPServerTest, FullPoolClosesTheNextConnectionAndReusesFreedWorkers) {
  TEchoServer server;
  server.SetMaxThreads(2);
  ASSERT_TRUE(server.StartServer()) << server.LastError();
  auto a = Connect(server.BoundPort());
  auto b = Connect(server.BoundPort());
  EXPECT_EQ(Ask(*a, "a"), "echo:a");
  EXPECT_EQ(Ask(*b, "b"), "echo:b");

  auto third = Connect(server.BoundPort());
  int64_t start = SteadyMs();
  EXPECT_TRUE(ClosedWithoutAnswer(*third));
  EXPECT_LT(SteadyMs() - start, 2000);

  // When one connection ends, its worker serves the next one; no third worker is made.
  a->Close();
  ASSERT_TRUE(WaitUntil([&] { return server.GetBusyCount() == 1; }));
  auto fourth = Connect(server.BoundPort());
  EXPECT_EQ(Ask(*fourth, "d"), "echo:d");
  EXPECT_EQ(server.workersMade, 2);
  EXPECT_EQ(Ask(*b, "still here"), "echo:still here");
}

TEST(TCPServerTest, IdleWorkersAreFreedAfterIdleTimeout) {
  TSteppedClock clock(46000.5);
  TEchoServer server;
  server.SetClock(clock);
  server.SetIdleTimeout(60);
  server.SetAcceptTimeout(20);  // the listener reaps every 10th pass: here every 0.2 s
  ASSERT_TRUE(server.StartServer()) << server.LastError();
  {
    auto a = Connect(server.BoundPort());
    auto b = Connect(server.BoundPort());
    auto c = Connect(server.BoundPort());
    for (auto* s : {a.get(), b.get(), c.get()}) EXPECT_EQ(Ask(*s, "x"), "echo:x");
  }
  ASSERT_TRUE(WaitUntil([&] { return server.GetBusyCount() == 0; }));
  ASSERT_EQ(server.Pool().GetIdleCount(), 3);

  // Less than the idle time: the workers stay.
  clock.AdvanceSeconds(59);
  server.Pool().ReapIdleThreads();
  EXPECT_EQ(server.Pool().GetThreadCount(), 3);

  // A worker used again is younger than the others and outlives them.
  auto d = Connect(server.BoundPort());
  EXPECT_EQ(Ask(*d, "y"), "echo:y");
  d->Close();
  ASSERT_TRUE(WaitUntil([&] { return server.GetBusyCount() == 0; }));
  clock.AdvanceSeconds(2);
  // The listener's own passes reap the two that are now more than 60 s idle.
  EXPECT_TRUE(WaitUntil([&] { return server.Pool().GetThreadCount() == 1; }));
  EXPECT_EQ(server.Pool().GetThreadCount(), 1);
  clock.AdvanceSeconds(60);
  EXPECT_TRUE(WaitUntil([&] { return server.Pool().GetThreadCount() == 0; }));

  // A new connection makes a new worker.
  auto e = Connect(server.BoundPort());
  EXPECT_EQ(Ask(*e, "z"), "echo:z");
  EXPECT_EQ(server.workersMade, 4);
}

TEST(TCPServerTest, StopServerIsPromptWithCooperativeHandlers) {
  TEchoServer server;
  server.SetThreadTimeout(60000);  // handlers would wait a minute for their peers
  ASSERT_TRUE(server.StartServer()) << server.LastError();
  std::vector<std::unique_ptr<TClientSocket>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(Connect(server.BoundPort()));
    EXPECT_EQ(Ask(*clients.back(), "hi"), "echo:hi");
  }
  ASSERT_EQ(server.GetBusyCount(), 3);
  int64_t start = SteadyMs();
  EXPECT_TRUE(server.StopServer());
  EXPECT_LT(SteadyMs() - start, 2000);
  EXPECT_EQ(server.GetBusyCount(), 0);
  for (auto& c : clients) EXPECT_TRUE(ClosedWithoutAnswer(*c));
  // The listening socket is closed: new connections are refused.
  TClientSocket late;
  EXPECT_FALSE(late.Connect("127.0.0.1", server.BoundPort(), 2000));
  EXPECT_FALSE(server.StopServer());
}

TEST(TCPServerTest, StopServerGivesUpOnHandlersThatIgnoreIt) {
  TEchoServer server;
  server.SetStopTimeout(300);
  ASSERT_TRUE(server.StartServer()) << server.LastError();
  auto c = Connect(server.BoundPort());
  EXPECT_EQ(Ask(*c, "HOLD"), "holding");
  int64_t start = SteadyMs();
  EXPECT_TRUE(server.StopServer());
  int64_t took = SteadyMs() - start;
  EXPECT_GE(took, 290);
  EXPECT_LT(took, 3000);
  // The framework never closes a live connection itself: the handler goes on.
  EXPECT_EQ(server.holding, 1);
  server.Release();
  std::string line;
  EXPECT_TRUE(c->ReadLine(line, 5000));
  EXPECT_EQ(line, "released");
}

TEST(TCPServerTest, StartFailuresAreReturnedAndLogged) {
  TEchoServer first;
  ASSERT_TRUE(first.StartServer());
  EXPECT_THROW(
      {
        try {
          first.StartServer();
        } catch (const EServerException& e) {
          EXPECT_STREQ(e.what(), "Server is already running!");
          throw;
        }
      },
      EServerException);

  TEchoServer second;
  second.SetPort(std::to_string(first.BoundPort()));
  EXPECT_FALSE(second.StartServer());
  EXPECT_FALSE(second.Active());
  EXPECT_EQ(second.LastError(), "Address already in use");
  EXPECT_TRUE(LogHas("Unable to listen on 127.0.0.1:" + std::to_string(first.BoundPort()) +
                     ". Address already in use"));
  EXPECT_FALSE(second.StopServer());

  TEchoServer noPort;
  noPort.SetPort("");
  EXPECT_FALSE(noPort.StartServer());
  EXPECT_EQ(noPort.LastError(), "Port not set.");

  TEchoServer foreignAddress;
  foreignAddress.SetBind("192.0.2.1");  // not an address of this host
  EXPECT_FALSE(foreignAddress.StartServer());
  EXPECT_EQ(foreignAddress.LastError(), "Cannot assign requested address");

  // The first server is not disturbed by the others.
  auto c = Connect(first.BoundPort());
  EXPECT_EQ(Ask(*c, "ok"), "echo:ok");
}

TEST(TCPServerTest, FailingHandlersAndMissingOverridesEndOnlyTheirConnection) {
  TEchoServer server;
  server.SetMaxThreads(1);
  ASSERT_TRUE(server.StartServer());
  for (int i = 0; i < 3; ++i) {
    auto c = Connect(server.BoundPort());
    ASSERT_TRUE(c->SendString("THROW\r\n", 5000));
    EXPECT_TRUE(ClosedWithoutAnswer(*c));
    ASSERT_TRUE(WaitUntil([&] { return server.GetBusyCount() == 0; }));
  }
  // The one worker went back to the pool each time and still serves.
  auto c = Connect(server.BoundPort());
  EXPECT_EQ(Ask(*c, "after"), "echo:after");
  EXPECT_EQ(server.workersMade, 1);
  EXPECT_EQ(server.disconnects, 3);

  // A server class that makes no workers closes every connection.
  TTCPServer bare;
  bare.SetBind("127.0.0.1");
  bare.SetPort("0");
  ASSERT_TRUE(bare.StartServer());
  auto d = Connect(bare.BoundPort());
  EXPECT_TRUE(ClosedWithoutAnswer(*d));
  EXPECT_TRUE(bare.StopServer());

  // A worker class without a handler: the connection is closed, the worker kept.
  class TNoHandlerServer : public TTCPServer {
   public:
    ~TNoHandlerServer() override { StopServer(); }
    std::unique_ptr<TBlockSocketServerThrd> GetServerThread() override {
      return std::make_unique<TTCPServerThrd>();
    }
  } noHandler;
  noHandler.SetBind("127.0.0.1");
  noHandler.SetPort("0");
  ASSERT_TRUE(noHandler.StartServer());
  for (int i = 0; i < 2; ++i) {
    auto e = Connect(noHandler.BoundPort());
    EXPECT_TRUE(ClosedWithoutAnswer(*e));
    ASSERT_TRUE(WaitUntil([&] { return noHandler.GetBusyCount() == 0; }));
  }
  EXPECT_EQ(noHandler.Pool().GetThreadCount(), 1);
}

TEST(TCPServerTest, WorkerRefusesNewSettingsWhileHoldingAConnection) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  TTCPServerThrd worker;  // never started: only its settings are exercised
  worker.AssignSocket(fds[0]);
  ASSERT_NE(worker.Socket(), nullptr);
  EXPECT_EQ(testing::ServerRefusal([&] { worker.SetSslCtx(nullptr); }), "Socket must be nil when assigning ctx.");
  EXPECT_EQ(testing::ServerRefusal([&] { worker.SetUseSSL(true); }), "Socket must be nil when assigning UseSSL.");
  EXPECT_EQ(testing::ServerRefusal([&] { worker.AssignSocket(fds[1]); }), "Socket isn't nil.");
  // The refused handle was closed, so the held connection's peer end is gone.
  char b;
  EXPECT_EQ(worker.Socket()->RecvBuffer(&b, 1, 2000), 0);
}

TEST(TCPServerTest, PortSetterRefusesOnlyChangesWhileRunning) {
  TEchoServer server;
  server.SetPort("0");
  ASSERT_TRUE(server.StartServer());
  EXPECT_NO_THROW(server.SetPort("0"));
  try {
    server.SetPort("1");
    ADD_FAILURE() << "no refusal";
  } catch (const EServerException& e) {
    EXPECT_STREQ(e.what(), "Unable to set port, server is already running.");
  }
  EXPECT_TRUE(server.StopServer());
  EXPECT_NO_THROW(server.SetPort("1"));
  EXPECT_EQ(server.Port(), "1");
}

// A burst of connections makes a worker each; once the burst has passed, the
// workers above the resting size end after the shorter surplus idle time (the
// longest idle first), and the resting ones stay for the whole idle time.
TEST(TCPServerTest, WorkersAboveTheRestingSizeEndAfterABurst) {
  TSteppedClock clock(46000.5);
  TEchoServer server;
  server.SetClock(clock);
  server.Pool().SetRestingThreads(2);
  server.Pool().SetSurplusIdleTimeout(30);
  ASSERT_TRUE(server.StartServer()) << server.LastError();
  constexpr int kBurst = 6;
  {
    std::vector<std::unique_ptr<TClientSocket>> burst;
    for (int i = 0; i < kBurst; ++i) burst.push_back(Connect(server.BoundPort()));
    for (auto& s : burst) EXPECT_EQ(Ask(*s, "x"), "echo:x");
    EXPECT_EQ(server.GetBusyCount(), kBurst);
  }
  ASSERT_TRUE(WaitUntil([&] { return server.GetBusyCount() == 0; }));
  ASSERT_EQ(server.Pool().GetThreadCount(), kBurst);

  clock.AdvanceSeconds(29);
  server.Pool().ReapIdleThreads();
  EXPECT_EQ(server.Pool().GetThreadCount(), kBurst);
  clock.AdvanceSeconds(2);
  server.Pool().ReapIdleThreads();
  EXPECT_EQ(server.Pool().GetThreadCount(), 2);
  EXPECT_EQ(server.Pool().GetIdleCount(), 2);
  // The resting workers keep the idle time of an hour.
  clock.AdvanceSeconds(3000);
  server.Pool().ReapIdleThreads();
  EXPECT_EQ(server.Pool().GetThreadCount(), 2);
  clock.AdvanceSeconds(600);
  server.Pool().ReapIdleThreads();
  EXPECT_EQ(server.Pool().GetThreadCount(), 0);
  auto again = Connect(server.BoundPort());
  EXPECT_EQ(Ask(*again, "y"), "echo:y");
}

TEST(ThreadPoolTest, ReleasingAWorkerThatIsNotBusyIsRefused) {
  TEchoServer server;  // not started: the pool is used directly
  TThreadPool& pool = server.Pool();
  TBlockSocketServerThrd* w = pool.GetThread();
  ASSERT_NE(w, nullptr);
  try {
    pool.ReleaseThread(w);  // its job has not finished
    ADD_FAILURE() << "no refusal";
  } catch (const EServerException& e) {
    EXPECT_STREQ(e.what(), "Unexpected thread status. Thread in use count: 1.");
  }
  w->SetFinished(true);
  pool.ReleaseThread(w);
  EXPECT_EQ(pool.GetIdleCount(), 1);
  EXPECT_FALSE(w->GetFinished());
  w->SetFinished(true);
  EXPECT_THROW(pool.ReleaseThread(w), EServerException);  // not busy any more
  // Last released, first reused.
  TBlockSocketServerThrd* w2 = pool.GetThread();
  TBlockSocketServerThrd* w3 = pool.GetThread();
  EXPECT_EQ(w2, w);
  EXPECT_NE(w3, w);
  w3->SetFinished(true);
  pool.ReleaseThread(w3);
  w2->SetFinished(true);
  pool.ReleaseThread(w2);
  EXPECT_EQ(pool.GetThread(), w2);
  EXPECT_EQ(pool.GetThread(), w3);
  // Lowering the limit frees nobody but stops new workers.
  pool.SetMaxThreads(2);
  EXPECT_EQ(pool.GetThread(), nullptr);
  EXPECT_EQ(pool.GetThreadCount(), 2);
  // WaitForAll asks the busy workers to finish and reports that they did not come back.
  EXPECT_FALSE(pool.WaitForAll(50));
  EXPECT_TRUE(w2->GetFinished() && w3->GetFinished());
  pool.ReleaseThread(w2);
  pool.ReleaseThread(w3);
  EXPECT_TRUE(pool.WaitForAll(50));
}

}  // namespace
}  // namespace vexo
