/*
 * Exercises the client socket against real peers on the loopback interface. A scripted peer
 * accepts one connection on a port chosen by the system and plays the server's part in its own
 * thread, while the test body acts as the client. The scripts can upgrade their side to TLS with
 * test certificates and echo lines, which proves that data passes both ways. Objects a script
 * refers to are declared before the peer, since the peer's destructor joins the thread that uses
 * them.
 */
#include "net/ClientSocket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include "net/ConnectionSocket.h"
#include "testkit/net/TestCerts.h"
#include "base/StrUtils.h"
#include "base/Thread.h"

namespace vexo {
namespace {

using testing::TestCerts;

// A one-connection peer on 127.0.0.1: accepts, then runs a script on the accepted
// socket in its own thread. The listening port is open once the constructor returns.
class TScriptedPeer {
 public:
  // The listener exists before the thread starts, so a client may connect at once: the connection
  // waits in the backlog until Run accepts it. A listener that cannot be opened throws, which
  // fails the test instead of leaving it without a peer.
  explicit TScriptedPeer(std::function<void(TSslAndTCPBlockSocket&)> script) : script_(std::move(script)) {
    std::string error;
    listenFd_ = OpenListener("127.0.0.1", "0", error);
    if (listenFd_ < 0) throw std::runtime_error(error);
    port_ = LocalPortOf(listenFd_);
    thread_ = std::make_unique<TFunctionThread>([this](TThread&) { Run(); });
    thread_->Start();
  }
  ~TScriptedPeer() {
    // The thread still polls and accepts on the listening handle, so it must have ended before the
    // handle is closed.
    thread_.reset();  // joins
    ::close(listenFd_);
  }
  int Port() const { return port_; }

 private:
  void Run() {
    // The listener is non-blocking, so accept has to follow a successful poll. The limit of 5 s
    // lets the thread end when no client comes; otherwise the join in the destructor would hang.
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return;
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) return;
    TSslAndTCPBlockSocket sock;
    sock.Attach(fd);
    script_(sock);
  }

  std::function<void(TSslAndTCPBlockSocket&)> script_;
  int listenFd_ = -1;
  int port_ = 0;
  std::unique_ptr<TFunctionThread> thread_;
};

// Upgrades an accepted socket to TLS with the given certificate.
struct TServerTls {
  explicit TServerTls(const std::string& cert, const std::string& key) {
    TTlsServerConfig config;
    config.CertificateFile = cert;
    config.PrivateKeyFile = key;
    std::string error;
    ctx = CreateServerSslCtx(config, error);
    if (!ctx) throw std::runtime_error(error);
  }
  // The context must outlive the connections accepted with it. The tests ensure this by declaring
  // it ahead of the peer, which is destroyed, and joined, first.
  ~TServerTls() { FreeSslCtx(ctx); }
  bool Accept(TSslAndTCPBlockSocket& s) const {
    s.SetSslCtx(ctx);
    s.SetUseSSL(true);
    return s.SslAccept(5000);
  }
  ssl_ctx_st* ctx;
};

// Ends when a read fails, be it through the client's close or 5 s of silence. The limit of 1 MiB
// leaves room for the 300000-byte line of the plain test.
void EchoLines(TSslAndTCPBlockSocket& s) {
  std::string line;
  while (s.ReadLine(line, 5000, 1 << 20)) s.SendString("echo:" + line + "\r\n", 5000);
}

TEST(ClientSocketTest, PlainExchangeReadsLinesAndExactCounts) {
  TScriptedPeer peer([](TSslAndTCPBlockSocket& s) {
    s.SendString("first\r\nsecond\nthird-without-cr\r\n", 5000);
    // Sent without a line end, so these bytes can be fetched by count only. They may reach the
    // client together with the lines before them.
    s.SendString("12345", 5000);
    EchoLines(s);
  });
  TClientSocket c;
  ASSERT_TRUE(c.Connect("127.0.0.1", peer.Port(), 5000)) << c.LastErrorText();
  // Asks the kernel itself, as SetNoDelay does not report whether the option was taken.
  int nodelay = 0;
  socklen_t len = sizeof(nodelay);
  ASSERT_EQ(getsockopt(c.Handle(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_NE(nodelay, 0);
  EXPECT_EQ(c.GetRemoteIP(), "127.0.0.1");
  EXPECT_EQ(c.GetRemotePort(), peer.Port());

  std::string line;
  ASSERT_TRUE(c.ReadLine(line, 5000));
  EXPECT_EQ(line, "first");
  ASSERT_TRUE(c.ReadLine(line, 5000));
  EXPECT_EQ(line, "second");
  ASSERT_TRUE(c.ReadLine(line, 5000));
  EXPECT_EQ(line, "third-without-cr");
  // Bytes read ahead by ReadLine are served to the other reads first.
  char buf[5];
  ASSERT_TRUE(c.RecvExact(buf, 5, 5000)) << c.LastErrorText();
  EXPECT_EQ(std::string(buf, 5), "12345");

  ASSERT_TRUE(c.SendString("hello\r\n", 5000));
  ASSERT_TRUE(c.ReadLine(line, 5000));
  EXPECT_EQ(line, "echo:hello");
  // A large block goes out whole and comes back whole.
  std::string big(300000, 'x');
  // 300001 bytes need five chunks in SendBuffer. The peer reads the whole line before it answers,
  // so the two sides do not block each other with full buffers.
  ASSERT_TRUE(c.SendString(big + "\n", 5000));
  // The answer has 300005 characters before its line end, so the default limit of 65536 would
  // refuse it.
  ASSERT_TRUE(c.ReadLine(line, 5000, 400000));
  EXPECT_EQ(line, "echo:" + big);
}

TEST(ClientSocketTest, TimeOutsCloseAndOverlongLinesFailWithTheirCodes) {
  // Declared before the peer because the script holds a reference to it until its thread is
  // joined.
  TEvent done;
  TScriptedPeer peer([&done](TSslAndTCPBlockSocket& s) {
    s.SendString("partial line without end", 5000);
    done.WaitFor(5000);
    s.SendString(std::string(100, 'y') + "\n", 5000);
    s.SendString("tail", 5000);
    s.Close();
  });
  TClientSocket c;
  ASSERT_TRUE(c.Connect("localhost", peer.Port(), 5000)) << c.LastErrorText();
  std::string line;
  int64_t start = SteadyMs();
  EXPECT_FALSE(c.ReadLine(line, 200));
  EXPECT_EQ(c.LastError(), kSockErrTimeout);
  // The lower bound allows 10 ms for rounding of the clock; the upper one is generous so that a
  // busy machine does not fail the test.
  EXPECT_GE(SteadyMs() - start, 190);
  EXPECT_LT(SteadyMs() - start, 3000);
  // Set only after the time-out was seen, so the rest of the line cannot arrive early and turn the
  // first read into a different case.
  done.SetEvent();
  // The partial line and the next one make one line longer than the limit.
  EXPECT_FALSE(c.ReadLine(line, 5000, 50));
  // The 24 characters kept from the timed-out read plus 100 more make 124, above the limit of 50.
  // Neither call removed them from the read-ahead.
  EXPECT_EQ(c.LastError(), EMSGSIZE);
  // Reading to the end: the bytes, then 0 with the close code.
  std::string rest;
  char buf[256];
  int n;
  while ((n = c.RecvBuffer(buf, sizeof(buf), 5000)) > 0) rest.append(buf, n);
  // The loop first drains what the refused line left buffered, then the socket. The close shows up
  // only after the last byte was delivered.
  EXPECT_EQ(n, 0);
  EXPECT_EQ(c.LastError(), kSockErrClosed);
  EXPECT_TRUE(EndsWith(rest, "tail"));
}

TEST(ClientSocketTest, ConnectFailureSaysWhere) {
  std::string error;
  // Opening and closing a listener yields a port number that was free a moment ago, so the connect
  // is refused at once instead of timing out.
  int fd = OpenListener("127.0.0.1", "0", error);
  ASSERT_GE(fd, 0) << error;
  int port = LocalPortOf(fd);
  ::close(fd);  // nobody listens there now
  TClientSocket c;
  EXPECT_FALSE(c.Connect("127.0.0.1", port, 2000));
  EXPECT_EQ(c.LastError(), ECONNREFUSED);
  EXPECT_NE(c.LastErrorText().find("127.0.0.1:" + std::to_string(port)), std::string::npos) << c.LastErrorText();
  EXPECT_FALSE(c.Connected());
  // Sending without a handle fails before any wait, so the 100 ms are not used up.
  EXPECT_FALSE(c.SendString("x", 100));
}

TEST(ClientSocketTest, TlsVerifiesChainAndHostName) {
  const auto& certs = TestCerts();
  struct Case {
    const char* what;
    std::string serverCert, serverKey, connectHost, serverName, caFile;
    bool ok;
    const char* reason;  // part of the failure text
  };
  // An empty server name makes StartTLS check the host passed to Connect; an empty CA file selects
  // the system's store. The three accepted rows cover a name, an address and a name that differs
  // from the host dialled.
  const Case cases[] = {
      {"trusted, name matches", certs.serverCert, certs.serverKey, "localhost", "", certs.caCert, true, ""},
      {"trusted, IP address matches", certs.serverCert, certs.serverKey, "127.0.0.1", "", certs.caCert, true, ""},
      {"explicit server name", certs.serverCert, certs.serverKey, "127.0.0.1", "localhost", certs.caCert, true, ""},
      {"untrusted chain", certs.serverCert, certs.serverKey, "localhost", "", certs.otherCaCert, false,
       "certificate verify failed"},
      {"system store does not know the test CA", certs.serverCert, certs.serverKey, "localhost", "", "", false,
       "certificate verify failed"},
      {"name mismatch", certs.wrongHostCert, certs.wrongHostKey, "localhost", "", certs.caCert, false,
       "hostname mismatch"},
      {"asked name not in certificate", certs.serverCert, certs.serverKey, "localhost", "other.example",
       certs.caCert, false, "hostname mismatch"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    TServerTls tls(tc.serverCert, tc.serverKey);
    // In the refused rows the client breaks off the handshake, so Accept is expected to fail and
    // the script just ends.
    TScriptedPeer peer([&tls](TSslAndTCPBlockSocket& s) {
      if (tls.Accept(s)) EchoLines(s);
    });
    // Declared after the peer, so it is destroyed first even when an ASSERT returns early. The
    // peer then sees the close and need not sit out its read time-out before the join.
    TClientSocket c;
    ASSERT_TRUE(c.Connect(tc.connectHost, peer.Port(), 5000)) << c.LastErrorText();
    bool ok = c.StartTLS(tc.serverName, tc.caFile, 5000);
    EXPECT_EQ(ok, tc.ok) << c.LastErrorText();
    if (ok) {
      EXPECT_TRUE(c.IsTLS());
      ASSERT_TRUE(c.SendString("over tls\r\n", 5000));
      std::string line;
      ASSERT_TRUE(c.ReadLine(line, 5000)) << c.LastErrorText();
      EXPECT_EQ(line, "echo:over tls");
    } else {
      EXPECT_EQ(c.LastError(), kSockErrTls);
      EXPECT_NE(c.LastErrorText().find(tc.reason), std::string::npos) << c.LastErrorText();
      // A failed handshake must not leave a session behind that later sends would go through.
      EXPECT_FALSE(c.IsTLS());
    }
    c.Close();
  }
}

// The SMTP pattern: plain greeting and command, then the upgrade on the open connection.
TEST(ClientSocketTest, StartTlsAfterPlainTalk) {
  const auto& certs = TestCerts();
  TServerTls tls(certs.serverCert, certs.serverKey);
  TScriptedPeer peer([&tls](TSslAndTCPBlockSocket& s) {
    std::string line;
    s.SendString("220 ready\r\n", 5000);
    // The peer holds back its go-ahead until the command has arrived, so the greeting and the
    // go-ahead cannot reach the client in one read.
    if (!s.ReadLine(line, 5000) || line != "STARTTLS") return;
    s.SendString("220 go ahead\r\n", 5000);
    if (tls.Accept(s)) EchoLines(s);
  });
  TClientSocket c;
  ASSERT_TRUE(c.Connect("localhost", peer.Port(), 5000));
  std::string line;
  ASSERT_TRUE(c.ReadLine(line, 5000));
  EXPECT_EQ(line, "220 ready");
  ASSERT_TRUE(c.SendString("STARTTLS\r\n", 5000));
  // After this line the peer stays silent until the client opens the handshake, so nothing is read
  // ahead and StartTLS is not refused.
  ASSERT_TRUE(c.ReadLine(line, 5000));
  EXPECT_EQ(line, "220 go ahead");
  ASSERT_TRUE(c.StartTLS("", certs.caCert, 5000)) << c.LastErrorText();
  ASSERT_TRUE(c.SendString("EHLO x\r\n", 5000));
  ASSERT_TRUE(c.ReadLine(line, 5000));
  EXPECT_EQ(line, "echo:EHLO x");
}

// Plain bytes that arrive with the go-ahead must not be taken as answers later.
TEST(ClientSocketTest, StartTlsRefusesBytesReadAheadBeforeTheUpgrade) {
  const auto& certs = TestCerts();
  TScriptedPeer peer([](TSslAndTCPBlockSocket& s) {
    // One send for both lines, so that the second is already in the client's read-ahead when the
    // first is returned.
    s.SendString("220 go ahead\r\n250 injected\r\n", 5000);
    std::string line;
    s.ReadLine(line, 5000);  // until the client gives up
  });
  TClientSocket c;
  ASSERT_TRUE(c.Connect("localhost", peer.Port(), 5000));
  std::string line;
  ASSERT_TRUE(c.ReadLine(line, 5000));
  // Both lines left in one send, so ReadLine has read the second one ahead.
  EXPECT_FALSE(c.StartTLS("", certs.caCert, 5000));
  // The wording is checked because a handshake with this peer, which never starts TLS, would fail
  // in any case; only the text shows that the refusal came before it.
  EXPECT_NE(c.LastErrorText().find("unexpected data"), std::string::npos) << c.LastErrorText();
}

}  // namespace
}  // namespace vexo
