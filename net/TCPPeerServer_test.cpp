#include "net/TCPPeerServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "net/ClientSocket.h"
#include "net/CommonRequest.h"
#include "testkit/net/TestCerts.h"

#include "testkit/net/TestEchoServer.h"

namespace vexo {
namespace {

using namespace std::chrono_literals;
using testing::TestCerts;

constexpr double kSecond = 1.0 / 86400.0;

using testkit::WaitUntil;

std::unique_ptr<TTCPPeerPacket> Packet(uint8_t opcode, int32_t id, const std::string& payload) {
  auto p = std::make_unique<TTCPPeerPacket>();
  p->SetOpcode(opcode);
  p->SetRequestID(id);
  p->Payload().Write(payload);
  return p;
}

// A peer as the replication builds one: a peer server that answers requests, and a
// client list whose answers go to its request manager.
class TTestPeer : public TTCPPeerServer {
 public:
  enum TMode { mAnswer, mSilent, mHold };

  explicit TTestPeer(const TTCPPeerClientOptions& clientOptions = {}, const TClock& clock = TClock::System())
      : requests(clock, 5), clients(clientOptions) {
    clients.SetOnPacket([this](std::unique_ptr<TTCPPeerPacket> answer) { requests.DispatchAnswer(std::move(answer)); });
    SetBind("127.0.0.1");
    SetAcceptTimeout(50);  // quicker stops; the passes are the same
  }
  ~TTestPeer() override {
    release = true;
    StopServer();
  }

  bool Start(const std::string& port = "0") {
    SetPort(port);
    return StartServer();
  }
  std::string PortText() const { return std::to_string(BoundPort()); }

  // Sends a request to another peer and waits for one answer; "" when none came.
  std::string Ask(TTestPeer& peer, const std::string& text) {
    auto* r = requests.CreateRequest(1000, 2);
    auto p = Packet(2, r->ID(), text);
    std::string result;
    if (clients.SendPacket("127.0.0.1", peer.PortText(), p) && r->WaitForAnswers(1))
      result = r->GetAnswer(0)->Payload().Bytes();
    requests.ReleaseRequest(r);
    // The answer is handed over before the client is free again; the next request
    // should find it free, as it would after any real pause.
    WaitUntil([&] { return clients.GetBusyCount() == 0; });
    return result;
  }

  // Sends one request and waits until the client's attempt is over; the answer
  // or "" when the attempt failed. Needs no deadline.
  std::string Attempt(TTestPeer& peer, const std::string& text) {
    auto* r = requests.CreateRequest(60000, 2);
    auto p = Packet(2, r->ID(), text);
    std::string result;
    if (clients.SendPacket("127.0.0.1", peer.PortText(), p) &&
        WaitUntil([&] { return clients.GetBusyCount() == 0; }) && r->AnswerCount() == 1)
      result = r->GetAnswer(0)->Payload().Bytes();
    requests.ReleaseRequest(r);
    return result;
  }

  std::atomic<TMode> mode{mAnswer};
  std::atomic<bool> release{false};
  std::atomic<int> handled{0};
  std::mutex m;
  std::set<std::string> connections;  // remote ports the workers saw
  TRequestManager requests;
  TTCPPeerClientList clients;

 protected:
  void HandlePacket(std::unique_ptr<TTCPPeerPacket> packet, TTCPPeerServerThrd& thrd) override {
    {
      std::lock_guard<std::mutex> g(m);
      connections.insert(thrd.GetRemotePort());
    }
    ++handled;
    if (mode == mSilent) return;
    while (mode == mHold && !WaitUntil([this] { return release || mode != mHold; })) {
    }
    auto answer = Packet(packet->Opcode() + 1, packet->RequestID(), "re:" + packet->Payload().Bytes());
    thrd.SendPacket(*answer);
  }
};

TEST(TCPPeer, TwoPeersExchangeRequestsOnKeptConnections) {
  TTestPeer a, b;
  ASSERT_TRUE(a.Start()) << a.LastError();
  ASSERT_TRUE(b.Start()) << b.LastError();
  EXPECT_EQ(a.Ask(b, "hello"), "re:hello");
  EXPECT_EQ(b.Ask(a, "back"), "re:back");
  std::string big(200000, 'x');
  EXPECT_TRUE(a.Ask(b, big) == "re:" + big);
  EXPECT_EQ(a.Ask(b, ""), "re:");
  // The three requests to b went over one connection through one client.
  EXPECT_EQ(a.clients.GetClientCount(), 1);
  {
    std::lock_guard<std::mutex> g(b.m);
    EXPECT_EQ(b.connections.size(), 1u);
  }
  // The only client, connected to b, is taken over for another peer.
  TTestPeer c;
  ASSERT_TRUE(c.Start());
  a.clients.SetMaxClients(1);
  EXPECT_EQ(a.Ask(c, "elsewhere"), "re:elsewhere");
  EXPECT_EQ(a.Ask(b, "and back"), "re:and back");
  EXPECT_EQ(a.clients.GetClientCount(), 1);
  std::lock_guard<std::mutex> g(b.m);
  EXPECT_EQ(b.connections.size(), 2u);
}

TEST(TCPPeer, IdleConnectionStaysOpen) {
  TTestPeer a, b;
  b.SetThreadTimeout(20);  // stands for the 10 s a worker waits for the next packet
  ASSERT_TRUE(b.Start());
  EXPECT_EQ(a.Ask(b, "hello"), "re:hello");
  std::this_thread::sleep_for(100ms);  // deliberate: several idle time-outs of the worker must pass
  EXPECT_EQ(a.Ask(b, "still there"), "re:still there");
  std::lock_guard<std::mutex> g(b.m);
  EXPECT_EQ(b.connections.size(), 1u);
}

TEST(TCPPeer, WaitTimesOutAndTheClientRecovers) {
  TFixedClock clock(45000.0);
  TTCPPeerClientOptions fast;
  fast.Timeout = 200;  // stands for the 6 s answer time-out
  TTestPeer a(fast, clock), b;
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  b.mode = TTestPeer::mSilent;
  auto* r = a.requests.CreateRequest(1000, 2);
  auto p = Packet(2, r->ID(), "anyone?");
  ASSERT_TRUE(a.clients.SendPacket("127.0.0.1", b.PortText(), p));
  EXPECT_EQ(p, nullptr);  // the client owns it now
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = r->WaitForAnswers(1) ? 1 : 0; });
  ASSERT_TRUE(WaitUntil([&] { return b.handled.load() == 1; }));
  EXPECT_EQ(result.load(), -1);
  clock.Advance(2 * kSecond);
  waiter.join();
  EXPECT_EQ(result.load(), 0);
  a.requests.ReleaseRequest(r);

  // The silent peer cost the connection; the next packet connects again.
  b.mode = TTestPeer::mAnswer;
  ASSERT_TRUE(WaitUntil([&] { return a.clients.GetClientCount() == 1 && a.Ask(b, "again") == "re:again"; }));
  std::lock_guard<std::mutex> g(b.m);
  EXPECT_EQ(b.connections.size(), 2u);
}

TEST(TCPPeer, RequestBeyondClientLimitIsRefused) {
  TTestPeer a, b;
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  a.clients.SetMaxClients(2);
  b.mode = TTestPeer::mHold;
  for (int i = 1; i <= 2; ++i) {
    auto p = Packet(2, i, "hold");
    EXPECT_TRUE(a.clients.SendPacket("127.0.0.1", b.PortText(), p));
  }
  auto third = Packet(2, 3, "third");
  EXPECT_FALSE(a.clients.SendPacket("127.0.0.1", b.PortText(), third));
  ASSERT_NE(third, nullptr);  // stays with the caller
  EXPECT_EQ(third->Payload().Bytes(), "third");
  EXPECT_EQ(a.clients.GetClientCount(), 2);
  b.release = true;
  b.mode = TTestPeer::mAnswer;
}

// Each client keeps its connection to b; b restarts on its port, which closes them all.
// Every packet after the restart is answered: a client finds its kept connection closed
// and connects anew before it writes, instead of losing the packet on the dead one (one
// lost request per client held the peer's requests unanswered for a while).
TEST(TCPPeer, ClientReconnectsAfterPeerRestart) {
  TTestPeer a;
  ASSERT_TRUE(a.Start());
  std::string port;
  constexpr int kClients = 3;
  {
    TTestPeer b;
    ASSERT_TRUE(b.Start());
    port = b.PortText();
    // Held answers make each request take a client of its own.
    b.mode = TTestPeer::mHold;
    for (int i = 1; i <= kClients; ++i) {
      auto p = Packet(2, i, "one");
      ASSERT_TRUE(a.clients.SendPacket("127.0.0.1", port, p));
    }
    ASSERT_TRUE(WaitUntil([&] { return b.handled.load() == kClients; }));
    b.release = true;
    ASSERT_TRUE(WaitUntil([&] { return a.clients.GetBusyCount() == 0; }));
    std::lock_guard<std::mutex> g(b.m);
    ASSERT_EQ(b.connections.size(), static_cast<size_t>(kClients));
  }  // b stops; a's clients still hold their connections
  TTestPeer b2;
  ASSERT_TRUE(b2.Start(port)) << b2.LastError();
  for (int i = 1; i <= kClients + 1; ++i) EXPECT_EQ(a.Attempt(b2, "two"), "re:two") << "packet " << i;
  EXPECT_EQ(a.clients.GetClientCount(), kClients);
}

// Writes raw bytes to a peer server and reports whether the server closed the connection.
bool ServerClosesAfter(const std::string& port, const std::string& bytes) {
  TClientSocket s;
  if (!s.Connect("127.0.0.1", std::stoi(port), 2000)) return false;
  s.SendBuffer(bytes.data(), bytes.size(), 2000);
  char c;
  return s.RecvBuffer(&c, 1, 3000) == 0;
}

TEST(TCPPeer, HostileFramesEndTheConnectionWithoutHarm) {
  TTestPeer b;
  b.SetMaxPayload(1 << 20);
  ASSERT_TRUE(b.Start());
  std::string hugeLength("\x00\x00\xff\xff\xff\xff\x02\x01\x00\x00\x00", 11);
  std::string overBound("\x00\x00\x01\x00\x10\x00\x02\x01\x00\x00\x00", 11);  // 1 MiB + 1
  std::string foreignMagic("\x01\x00\x00\x00\x00\x00\x02\x01\x00\x00\x00", 11);
  EXPECT_TRUE(ServerClosesAfter(b.PortText(), hugeLength));
  EXPECT_TRUE(ServerClosesAfter(b.PortText(), overBound));
  EXPECT_TRUE(ServerClosesAfter(b.PortText(), foreignMagic));
  {
    TClientSocket s;  // a payload cut short by the peer going away
    ASSERT_TRUE(s.Connect("127.0.0.1", b.BoundPort(), 2000));
    std::string cut("\x00\x00\x10\x00\x00\x00\x02\x01\x00\x00\x00" "abc", 14);
    s.SendBuffer(cut.data(), cut.size(), 2000);
  }
  EXPECT_EQ(b.handled.load(), 0);
  TTestPeer a;
  EXPECT_EQ(a.Ask(b, "still fine"), "re:still fine");
}

// A peer server that answers with whatever bytes a test gives it.
class TRawAnswerPeer : public TTestPeer {
 public:
  std::string raw;

 protected:
  void HandlePacket(std::unique_ptr<TTCPPeerPacket> packet, TTCPPeerServerThrd& thrd) override {
    std::string bytes = raw;
    if (bytes.size() >= 11 && bytes.compare(7, 4, "ID!!") == 0) {  // put the request's id in
      int32_t id = packet->RequestID();
      for (int i = 0; i < 4; ++i) bytes[7 + i] = static_cast<char>((id >> (8 * i)) & 0xFF);
    }
    thrd.Socket()->SendBuffer(bytes.data(), bytes.size(), 2000);
    ++handled;
  }
};

TEST(TCPPeer, HostileAnswersAreDropped) {
  TFixedClock clock(45000.0);
  TTCPPeerClientOptions options;
  options.Timeout = 300;
  options.MaxPayload = 1000;
  TTestPeer a(options, clock);
  TRawAnswerPeer b;
  ASSERT_TRUE(b.Start());
  std::atomic<int> answers{0};
  a.clients.SetOnPacket([&](std::unique_ptr<TTCPPeerPacket>) { ++answers; });
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"huge length", std::string("\x00\x00\xff\xff\xff\x7f\x03ID!!", 11)},
      {"above the bound", std::string("\x00\x00\xe9\x03\x00\x00\x03ID!!", 11) + std::string(1001, 'x')},
      {"truncated payload", std::string("\x00\x00\x05\x00\x00\x00\x03ID!!ab", 13)},
      {"foreign magic", std::string("\x07\x00\x00\x00\x00\x00\x03ID!!", 11)},
      {"another request's id", std::string("\x00\x00\x00\x00\x00\x00\x03\x63\x00\x00\x00", 11)},
  };
  for (const auto& c : cases) {
    b.raw = c.bytes;  // read by b's worker only while a's client waits for it
    EXPECT_EQ(a.Attempt(b, "q"), "") << c.name;
  }
  EXPECT_EQ(b.handled.load(), 5);
  EXPECT_EQ(answers.load(), 0);
  b.raw = std::string("\x00\x00\x02\x00\x00\x00\x03ID!!ok", 13);
  auto p = Packet(2, 42, "q");
  ASSERT_TRUE(a.clients.SendPacket("127.0.0.1", b.PortText(), p));
  ASSERT_TRUE(WaitUntil([&] { return answers.load() == 1; }));
  EXPECT_EQ(a.clients.GetClientCount(), 1);  // every failed attempt left the client usable
}

TEST(TCPPeer, FailedAttemptsLeaveTheClientUsable) {
  TTestPeer a, b;
  ASSERT_TRUE(b.Start());
  std::atomic<int> calls{0};
  a.clients.SetOnPacket([&](std::unique_ptr<TTCPPeerPacket>) {  // for clients made from now on
    ++calls;
    throw std::runtime_error("handler failure");
  });
  // A peer that is down: the packet is dropped, the client stays free.
  std::string downPort;
  {
    TTestPeer gone;
    ASSERT_TRUE(gone.Start());
    downPort = gone.PortText();
  }
  auto p = Packet(2, 1, "nobody");
  ASSERT_TRUE(a.clients.SendPacket("127.0.0.1", downPort, p));
  ASSERT_TRUE(WaitUntil([&] { return a.clients.GetBusyCount() == 0; }));
  EXPECT_EQ(calls.load(), 0);
  // An answer handler that raises: the client is free again afterwards.
  auto q = Packet(2, 2, "boom");
  ASSERT_TRUE(a.clients.SendPacket("127.0.0.1", b.PortText(), q));
  ASSERT_TRUE(WaitUntil([&] { return calls.load() == 1 && a.clients.GetBusyCount() == 0; }));
  auto r = Packet(2, 3, "again");
  ASSERT_TRUE(a.clients.SendPacket("127.0.0.1", b.PortText(), r));
  ASSERT_TRUE(WaitUntil([&] { return calls.load() == 2 && a.clients.GetBusyCount() == 0; }));
  EXPECT_EQ(a.clients.GetClientCount(), 1);  // the same client served all of it
}

TEST(TCPPeer, ClientRefusals) {
  TTCPPeerClientOptions options;
  TTCPPeerClient client(options);
  EXPECT_NO_THROW(client.SetAuthType(tatNone));
  try {
    client.SetAuthType(tatCert);
    FAIL() << "no exception";
  } catch (const EVexoException& e) {
    EXPECT_STREQ(e.what(), "Not implemented!");
  }
  // A peer that never answers keeps the client busy for the whole wait.
  TTestPeer b;
  ASSERT_TRUE(b.Start());
  b.mode = TTestPeer::mHold;
  auto p = Packet(2, 1, "x");
  client.SendPacket("127.0.0.1", b.PortText(), p);
  ASSERT_TRUE(WaitUntil([&] { return b.handled.load() == 1; }));
  EXPECT_TRUE(client.GetBusy());
  auto q = Packet(2, 2, "y");
  try {
    client.SendPacket("127.0.0.1", b.PortText(), q);
    FAIL() << "no exception";
  } catch (const EVexoException& e) {
    EXPECT_STREQ(e.what(), "Client is already sending data.");
  }
  EXPECT_NE(q, nullptr);
  b.release = true;
  ASSERT_TRUE(WaitUntil([&] { return !client.GetBusy(); }));
  EXPECT_EQ(client.GetStatus(), tcsConnected);  // the connection stays open
}

TEST(TCPPeer, MutualTLSExchangeAndUntrustedClient) {
  const auto& c = TestCerts();
  auto tlsPeer = [&](TTestPeer& p) {
    p.SetCertificateFile(c.serverCert);
    p.SetPrivateKeyFile(c.serverKey);
    p.SetCAFile(c.caCert);
    return p.Start();
  };
  TTCPPeerClientOptions trusted;
  trusted.UseTLS = true;
  trusted.Tls.CAFile = c.caCert;
  trusted.Tls.CertificateFile = c.clientCert;
  trusted.Tls.PrivateKeyFile = c.clientKey;
  TTestPeer a(trusted), b(trusted);
  ASSERT_TRUE(tlsPeer(a)) << a.LastError();
  ASSERT_TRUE(tlsPeer(b)) << b.LastError();
  EXPECT_EQ(a.Ask(b, "secret"), "re:secret");
  EXPECT_EQ(b.Ask(a, "also"), "re:also");

  TTCPPeerClientOptions rogue = trusted;
  rogue.Tls.CertificateFile = c.rogueClientCert;
  rogue.Tls.PrivateKeyFile = c.rogueClientKey;
  TTCPPeerClientOptions anonymous = trusted;  // TLS without a client certificate
  anonymous.Tls.CertificateFile.clear();
  anonymous.Tls.PrivateKeyFile.clear();
  TTCPPeerClientOptions plain;  // no TLS towards a TLS listener
  TTCPPeerClientOptions distrusting = trusted;  // does not trust the listener's CA
  distrusting.Tls.CAFile = c.otherCaCert;
  for (auto* options : {&rogue, &anonymous, &plain, &distrusting}) {
    options->Timeout = 300;
    TTestPeer intruder(*options);
    EXPECT_EQ(intruder.Attempt(b, "let me in"), "");
  }
  EXPECT_EQ(b.handled.load(), 1);  // only the trusted peer's request reached the handler
}

}  // namespace
}  // namespace vexo
