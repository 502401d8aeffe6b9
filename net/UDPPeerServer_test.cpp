#include "net/UDPPeerServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "net/CommonRequest.h"
#include "testkit/net/TestCerts.h"


namespace vexo {
namespace {

using namespace std::chrono_literals;
using testing::TestCerts;


std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

// A UDP peer as the replication would build one: requests (even opcodes) are
// answered to the sender's address and reply port, answers go to its request manager.
class TTestUDPPeer : public TUDPPeerServer {
 public:
  TTestUDPPeer() {
    SetBind("127.0.0.1");
    SetPort("0");
    SetAcceptTimeout(50);  // quicker stops; the passes are the same
  }
  ~TTestUDPPeer() override { StopServer(); }

  bool StartTLS(const std::string& cert, const std::string& key) {
    const auto& c = TestCerts();
    SetCertificateFile(cert);
    SetPrivateKeyFile(key);
    SetCAFile(c.caCert);
    return StartServer();
  }
  std::string PortText() const { return std::to_string(BoundPort()); }

  // Sends a request and waits (up to 5 s) for its answer; "" when none came.
  std::string Ask(TTestUDPPeer& peer, const std::string& text) {
    auto* r = requests.CreateRequest(5000, 2);
    TUDPPeerPacket p(2, PortText(), r->ID());
    p.Payload().Write(text);
    std::string result;
    if (SendPacket("127.0.0.1", peer.PortText(), p) && r->WaitForAnswers(1))
      result = r->GetAnswer(0)->Payload().Bytes();
    requests.ReleaseRequest(r);
    return result;
  }

  std::vector<std::string> Received() {
    std::lock_guard<std::mutex> g(m_);
    return received_;
  }

  TRequestManager requests;
  std::atomic<int> refuseAbove{0};  // datagrams larger than this fail with EMSGSIZE
  std::atomic<int> refusals{0};
  std::mutex sizesLock;
  std::vector<size_t> sentSizes;

 protected:
  void HandlePacket(std::unique_ptr<TUDPPeerPacket> packet, TUPDPeerServerThrd& thrd) override {
    if (packet->Opcode() % 2 == 1) {
      requests.DispatchAnswer(std::move(packet));
      return;
    }
    {
      std::lock_guard<std::mutex> g(m_);
      received_.push_back(packet->Payload().Bytes());
    }
    TUDPPeerPacket answer(packet->Opcode() + 1, PortText(), packet->RequestID());
    answer.Payload().Write("re:" + packet->Payload().Bytes());
    SendPacket(thrd.RemoteIP(), packet->ReplyPort(), answer);
  }
  int SendDatagram(TUDPBlockSocket& socket, const std::string& datagram) override {
    if (refuseAbove > 0 && static_cast<int>(datagram.size()) > refuseAbove) {
      ++refusals;
      return EMSGSIZE;
    }
    {
      std::lock_guard<std::mutex> g(sizesLock);
      sentSizes.push_back(datagram.size());
    }
    return TUDPPeerServer::SendDatagram(socket, datagram);
  }

 private:
  std::mutex m_;
  std::vector<std::string> received_;
};

TEST(UDPPeer, ExchangeOfManyPartAndEmptyPackets) {
  TTestUDPPeer a, b;
  ASSERT_TRUE(a.StartServer()) << a.LastError();
  ASSERT_TRUE(b.StartServer()) << b.LastError();
  a.SetMaxDatagramSize(21 + 1000);
  std::string big = Pattern(9500);  // ten parts
  EXPECT_TRUE(a.Ask(b, big) == "re:" + big);
  {
    std::lock_guard<std::mutex> g(a.sizesLock);
    EXPECT_EQ(a.sentSizes.size(), 10u);
    EXPECT_EQ(a.sentSizes.front(), 1021u);
    EXPECT_EQ(a.sentSizes.back(), 21u + 500u);
    a.sentSizes.clear();
  }
  // An empty packet is one 17-byte datagram and arrives complete and empty.
  EXPECT_EQ(a.Ask(b, ""), "re:");
  {
    std::lock_guard<std::mutex> g(a.sizesLock);
    ASSERT_EQ(a.sentSizes.size(), 1u);
    EXPECT_EQ(a.sentSizes[0], 17u);
  }
  EXPECT_EQ(b.Received(), (std::vector<std::string>{big, ""}));
  EXPECT_EQ(a.PartialPackets().Count(), 0);
  EXPECT_EQ(b.PartialPackets().Count(), 0);
}

TEST(UDPPeer, DatagramSizeLoweredAfterMessageTooLong) {
  TTestUDPPeer a, b;
  ASSERT_TRUE(a.StartServer());
  ASSERT_TRUE(b.StartServer());
  a.refuseAbove = 65443;
  std::string big = Pattern(100000);
  EXPECT_TRUE(a.Ask(b, big) == "re:" + big);
  EXPECT_EQ(a.MaxDatagramSize(), 65443);  // one step of 64, kept for later packets
  EXPECT_EQ(a.refusals.load(), 1);
  EXPECT_TRUE(a.Ask(b, big) == "re:" + big);
  EXPECT_EQ(a.refusals.load(), 1);
  // A network that refuses everything ends the packet once the size is below 64.
  a.refuseAbove = 10;
  TUDPPeerPacket p(2, a.PortText(), 0);
  EXPECT_FALSE(a.SendPacket("127.0.0.1", b.PortText(), p));
  EXPECT_LT(a.MaxDatagramSize(), 64);
}

TEST(UDPPeer, SendRefusedWhenNotStartedAndBadReplyPortRaises) {
  TTestUDPPeer a, b;
  ASSERT_TRUE(b.StartServer());
  TUDPPeerPacket p(2, "1234", 1);
  EXPECT_FALSE(a.SendPacket("127.0.0.1", b.PortText(), p));
  ASSERT_TRUE(a.StartServer());
  TUDPPeerPacket bad(2, "no port", 1);
  EXPECT_THROW(a.SendPacket("127.0.0.1", b.PortText(), bad), EConvertError);
  EXPECT_TRUE(b.Received().empty());
}

TEST(UDPPeer, HostileDatagramsDroppedWithoutHarm) {
  TTestUDPPeer a, b;
  ASSERT_TRUE(a.StartServer());
  ASSERT_TRUE(b.StartServer());
  b.PartialPackets().SetMaxPayload(1 << 20);
  TUDPBlockSocket raw;
  ASSERT_TRUE(raw.Connect("127.0.0.1", b.PortText()));
  auto header = [](uint32_t total, uint32_t offset, uint16_t count) {
    std::string d("\x00\x00\x39\x30\x02\x05\x00\x00\x00\x00\x00", 11);
    d.push_back(static_cast<char>(count & 0xFF));
    d.push_back(static_cast<char>(count >> 8));
    for (int i = 0; i < 4; ++i) d.push_back(static_cast<char>((total >> (8 * i)) & 0xFF));
    for (int i = 0; i < 4; ++i) d.push_back(static_cast<char>((offset >> (8 * i)) & 0xFF));
    return d;
  };
  std::vector<std::string> hostile = {
      std::string(4, '\x00'),                     // too short
      header(0xFFFFFFF0u, 0, 1) + "x",            // total far above the bound
      header(100, 5000, 2) + "xyz",               // offset outside the payload
      header(100, 98, 2) + "xyz",                 // data past the end
      header(100, 0, 0) + "xyz",                  // no parts
      std::string("\x01") + header(3, 0, 1).substr(1) + "abc",  // foreign magic
  };
  for (const auto& d : hostile) raw.SendBuffer(d.data(), d.size());
  // The server is unharmed and keeps nothing of them.
  EXPECT_EQ(a.Ask(b, "after"), "re:after");
  EXPECT_EQ(b.Received(), (std::vector<std::string>{"after"}));
  EXPECT_EQ(b.PartialPackets().Count(), 0);
}

TEST(PartialPacketList, ReassemblyKeysSweepAndBounds) {
  TFixedClock clock(45000.0);
  TPartialPacketList list(clock);
  auto split = [](int32_t id, const std::string& payload) {
    TUDPPeerPacket p(2, "5000", id);
    p.Payload().Write(payload);
    std::vector<std::string> out;
    std::string d;
    bool last = p.GetFirstBuffer(21 + 10, d);
    out.push_back(d);
    while (!last) {
      last = p.GetNextBuffer(d);
      out.push_back(d);
    }
    return out;
  };
  auto x = split(1, Pattern(25));
  auto y = split(2, Pattern(30));
  ASSERT_EQ(x.size(), 3u);
  // Parts out of order, two packets of one sender interleaved.
  EXPECT_EQ(list.AddBuffer("10.0.0.1", 7, x[2]), nullptr);
  EXPECT_EQ(list.AddBuffer("10.0.0.1", 7, y[1]), nullptr);
  EXPECT_EQ(list.AddBuffer("10.0.0.2", 7, x[0]), nullptr);  // another sender, same id
  EXPECT_EQ(list.AddBuffer("10.0.0.1", 7, x[0]), nullptr);
  EXPECT_EQ(list.Count(), 3);
  auto px = list.AddBuffer("10.0.0.1", 7, x[1]);
  ASSERT_NE(px, nullptr);
  EXPECT_EQ(px->Payload().Bytes(), Pattern(25));
  EXPECT_EQ(px->RequestID(), 1);
  EXPECT_EQ(list.Count(), 2);

  // Silent senders are swept at the first sweep 10 s after their last datagram;
  // a sweep runs once per 100 datagrams (5 so far).
  clock.Advance(11.0 / 86400.0);
  for (int i = 0; i < 94; ++i) list.AddBuffer("10.0.0.9", 1, "junk");
  EXPECT_EQ(list.Count(), 2);
  list.AddBuffer("10.0.0.9", 1, "junk");
  EXPECT_EQ(list.Count(), 0);

  // The pending bound refuses a packet whose payload would not fit.
  list.SetMaxPending(40);
  EXPECT_EQ(list.AddBuffer("10.0.0.1", 7, y[0]), nullptr);  // 30 bytes pending
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(list.AddBuffer("10.0.0.1", 7, x[0]), nullptr);  // 25 more do not fit
  EXPECT_EQ(list.Count(), 1);
  // A rejected datagram drops its packet.
  std::string broken = y[1];
  broken[17] = '\x7f';  // offset far outside
  EXPECT_EQ(list.AddBuffer("10.0.0.1", 7, broken), nullptr);
  EXPECT_EQ(list.Count(), 0);
}

TEST(UDPPeer, DTLSExchangeBetweenMutuallyTrustedPeers) {
  const auto& c = TestCerts();
  TTestUDPPeer a, b;
  ASSERT_TRUE(a.StartTLS(c.serverCert, c.serverKey)) << a.LastError();
  ASSERT_TRUE(b.StartTLS(c.serverCert, c.serverKey)) << b.LastError();
  std::string big = Pattern(40000);  // more than one DTLS record
  EXPECT_TRUE(a.Ask(b, big) == "re:" + big);
  EXPECT_EQ(a.Ask(b, ""), "re:");
  EXPECT_EQ(b.SessionCount(), 1);  // a's socket to b is kept and reused
  EXPECT_EQ(a.SessionCount(), 1);  // b's answers came over its own socket to a

  TTestUDPPeer rogue;
  ASSERT_TRUE(rogue.StartTLS(c.rogueClientCert, c.rogueClientKey)) << rogue.LastError();
  TUDPPeerPacket p(2, rogue.PortText(), 77);
  p.Payload().Write("let me in");
  EXPECT_FALSE(rogue.SendPacket("127.0.0.1", b.PortText(), p));
  EXPECT_EQ(b.Received().size(), 2u);
}

}  // namespace
}  // namespace vexo
