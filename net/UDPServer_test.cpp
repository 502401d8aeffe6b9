/*
 * Checks the UDP server over the loopback interface with a server that records what its workers
 * receive. The worker appends each datagram to a list under a mutex, and the text "hold" keeps it
 * busy until the test sets a release flag. With a pool of one worker this makes the drop path
 * repeatable. The second test goes through start failures: no port, a port in use and unreadable
 * TLS files.
 */
#include "net/UDPServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "testkit/net/TestEchoServer.h"

namespace vexo {
namespace {

using testkit::WaitUntil;

class TRecordingServer;

class TRecordingThrd : public TUDPServerThrd {
 public:
  explicit TRecordingThrd(TRecordingServer& server) : server_(server) {}
  // Stops the thread while this class is still whole, since HandleDatagram is virtual and uses
  // server_.
  ~TRecordingThrd() override { Stop(); }

 protected:
  void HandleDatagram() override;

 private:
  TRecordingServer& server_;
};

// Records every datagram a worker gets; "hold" keeps the worker until released.
class TRecordingServer : public TUDPServer {
 public:
  TRecordingServer() {
    SetBind("127.0.0.1");
    SetPort("0");
    SetAcceptTimeout(50);
    SetDispatchRetryDelay(1);
  }
  ~TRecordingServer() override {
    // Released before the stop, so that a worker held by "hold" can return.
    release = true;
    StopServer();
  }
  std::unique_ptr<TBlockSocketServerThrd> GetServerThread() override { return std::make_unique<TRecordingThrd>(*this); }

  std::vector<std::string> Got() {
    std::lock_guard<std::mutex> g(m);
    return got;
  }
  std::mutex m;
  std::vector<std::string> got;
  std::atomic<bool> release{false};
  std::atomic<int> holding{0};
};

void TRecordingThrd::HandleDatagram() {
  {
    // The lock covers the append alone; held through the wait below, it would block Got() in the
    // test thread.
    std::lock_guard<std::mutex> g(server_.m);
    server_.got.push_back(Data() + "@" + RemoteIP());
  }
  if (Data() == "hold") {
    ++server_.holding;
    WaitUntil([&] { return server_.release.load(); });
  }
}

TEST(UDPServer, DispatchesDatagramsAndDropsWhenThePoolIsFull) {
  TRecordingServer server;
  // One worker is enough to fill the pool, so a single "hold" makes the next datagram fail its
  // five tries.
  server.SetMaxThreads(1);
  ASSERT_TRUE(server.StartServer()) << server.LastError();
  EXPECT_THROW(server.StartServer(), EServerException);
  TUDPBlockSocket client;
  ASSERT_TRUE(client.Connect("127.0.0.1", std::to_string(server.BoundPort())));
  client.SendBuffer("", 0);  // an empty datagram is not dispatched
  client.SendBuffer("first", 5);
  ASSERT_TRUE(WaitUntil([&] { return server.Got().size() == 1; }));
  client.SendBuffer("hold", 4);
  ASSERT_TRUE(WaitUntil([&] { return server.holding.load() == 1; }));
  client.SendBuffer("lost", 4);  // the only worker is busy: dropped after five tries
  ASSERT_TRUE(WaitUntil([&] { return server.DroppedCount() == 1; }));
  server.release = true;
  // The datagram sent after the worker was free again arrives; the one before does not.
  ASSERT_TRUE(WaitUntil([&] { return server.GetBusyCount() == 0; }));
  client.SendBuffer("after", 5);
  ASSERT_TRUE(WaitUntil([&] {
    auto got = server.Got();
    return !got.empty() && got.back() == "after@127.0.0.1";
  }));
  auto got = server.Got();
  EXPECT_EQ(got.front(), "first@127.0.0.1");
  EXPECT_EQ(std::count(got.begin(), got.end(), "lost@127.0.0.1"), 0);
  EXPECT_EQ(std::count(got.begin(), got.end(), ""), 0);
  EXPECT_TRUE(server.StopServer());
  EXPECT_FALSE(server.StopServer());
}

TEST(UDPServer, StartFailures) {
  TRecordingServer noPort;
  noPort.SetPort("");
  EXPECT_FALSE(noPort.StartServer());
  EXPECT_EQ(noPort.LastError(), "Port not set.");

  TRecordingServer first, second;
  ASSERT_TRUE(first.StartServer());
  // Neither server sets SO_REUSEADDR, so the second bind to the same port fails while the first
  // socket is open.
  second.SetPort(std::to_string(first.BoundPort()));
  EXPECT_FALSE(second.StartServer());  // the port is taken
  EXPECT_FALSE(second.LastError().empty());

  TRecordingServer badTls;
  badTls.SetCertificateFile("/nonexistent/cert.pem");
  badTls.SetPrivateKeyFile("/nonexistent/key.pem");
  EXPECT_FALSE(badTls.StartServer());
  // Compares the prefix alone, because the rest of the message is the error text of the context
  // creation.
  EXPECT_EQ(badTls.LastError().rfind("Failed to create ctx.", 0), 0u) << badTls.LastError();
  EXPECT_FALSE(badTls.Active());
}

}  // namespace
}  // namespace vexo
