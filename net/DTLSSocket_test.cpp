/*
 * Runs real DTLS handshakes over loopback between client sockets and a listener thread in the same
 * process. The thread receives datagrams, feeds them to a session table and stores the decrypted
 * payloads; the test thread shares the table and the payloads with it under one mutex. Because the
 * listener works in its own time, tests wait for payloads to arrive and for sessions to end
 * instead of checking at once. The cookie test skips the client socket and feeds a ClientHello
 * from memory straight into the table.
 */
#include "net/DTLSSocket.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "testkit/net/TestCerts.h"
#include "net/TlsContext.h"

namespace vexo {
namespace {

using testing::TestCerts;
using namespace std::chrono_literals;

// A DTLS listener as the UDP server runs one: every datagram of the socket goes
// through the session table; the decrypted payloads are collected.
class TDTLSListener {
 public:
  // Port "0" lets the system pick a free port, so test runs do not collide. The thread starts last
  // because Run uses the socket and the table from its first pass.
  explicit TDTLSListener(bool requireClientCert = true) {
    const auto& c = TestCerts();
    std::string error;
    ctx_ = CreateDTLSServerContext(c.serverCert, c.serverKey, "", requireClientCert ? c.caCert : "", "", error);
    if (!ctx_) throw std::runtime_error(error);
    if (!socket_.Bind("127.0.0.1", "0")) throw std::runtime_error("bind failed");
    table_ = std::make_unique<TDTLSSessionTable>(ctx_, socket_.Handle());
    thread_ = std::thread([this] { Run(); });
  }
  // The thread is joined first, since Run uses table_ until it sees stop_; the table goes before
  // the context it was created with.
  ~TDTLSListener() {
    stop_ = true;
    thread_.join();
    table_.reset();
    FreeSslCtx(ctx_);
  }
  std::string Port() const { return std::to_string(socket_.LocalPort()); }

  // Counts payloads since the listener was built, as none is ever removed: a test that already got
  // two waits for 3 to see the next one.
  bool WaitPayloads(size_t n) {
    return testkit::WaitUntil([&] {
      std::lock_guard<std::mutex> g(m_);
      return payloads_.size() >= n;
    });
  }
  std::deque<std::string> Payloads() {
    std::lock_guard<std::mutex> g(m_);
    return payloads_;
  }
  size_t Sessions() {
    std::lock_guard<std::mutex> g(m_);
    return table_->Count();
  }
  // Runs f on the table under the listener's lock.
  template <class F>
  void WithTable(F f) {
    // f must not call Sessions(), Payloads() or WaitPayloads(): they lock the same non-recursive
    // mutex and would deadlock.
    std::lock_guard<std::mutex> g(m_);
    f(*table_, socket_);
  }

 private:
  void Run() {
    while (!stop_) {
      std::string data, ip;
      int port = 0;
      sockaddr_storage from{};
      // Received before the lock is taken, so a test can read the state while this thread waits
      // for a datagram.
      bool got = socket_.RecvPacket(data, ip, port, 20, &from);
      std::lock_guard<std::mutex> g(m_);
      if (got) {
        std::vector<std::string> out;
        // The key holds the sender's address and port as well as the listener's, so two clients on
        // one host get separate sessions.
        table_->Feed(ip + ":" + std::to_string(port) + "-127.0.0.1:" + Port(), &from, data, out);
        for (auto& p : out) payloads_.push_back(p);
      }
      table_->Tick();
    }
  }

  ssl_ctx_st* ctx_ = nullptr;
  TUDPBlockSocket socket_;
  std::unique_ptr<TDTLSSessionTable> table_;
  // Assigned in the constructor's body, when the members declared below are initialised too; a
  // start from the initialiser list would let Run use stop_ and m_ too early.
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::deque<std::string> payloads_;
};

// Owns the context. Declare it before the sockets that use it: locals die in reverse order, so the
// context is then released last.
struct TClientCtx {
  ssl_ctx_st* ctx;
  TClientCtx(const std::string& cert, const std::string& key, const std::string& ca)
      : ctx(CreateDTLSContext(cert, key, "", ca)) {}
  ~TClientCtx() { FreeSslCtx(ctx); }
};

TEST(DTLS, MutualExchangeWithCookies) {
  const auto& c = TestCerts();
  TDTLSListener listener;
  TClientCtx client(c.clientCert, c.clientKey, c.caCert);
  TDTLSSocket a, b;
  a.SetSslCtx(client.ctx);
  b.SetSslCtx(client.ctx);
  ASSERT_TRUE(a.Connect("127.0.0.1", listener.Port()));
  ASSERT_TRUE(b.Connect("127.0.0.1", listener.Port()));
  EXPECT_EQ(listener.Sessions(), 2u);  // same host, two source ports: two connections
  EXPECT_GT(a.MaxPayload(), 1000);
  EXPECT_LE(a.MaxPayload(), 16384);
  EXPECT_EQ(a.SendBuffer("one", 3), 3);
  EXPECT_EQ(b.SendBuffer("two", 3), 3);
  ASSERT_TRUE(listener.WaitPayloads(2));
  auto got = listener.Payloads();
  // The two payloads come from different sockets and may arrive in either order, hence a search
  // instead of fixed positions.
  EXPECT_NE(std::find(got.begin(), got.end(), "one"), got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), "two"), got.end());

  // A close-notify ends the server's connection; the next connect makes a new one.
  a.CloseSocket();
  // The listener handles the close on its own thread, so the count is polled; the session that
  // stays is b's.
  EXPECT_TRUE(testkit::WaitUntil([&] { return listener.Sessions() == 1; })) << listener.Sessions();
  ASSERT_TRUE(a.Connect("127.0.0.1", listener.Port()));
  EXPECT_EQ(a.SendBuffer("three", 5), 5);
  ASSERT_TRUE(listener.WaitPayloads(3));
  EXPECT_EQ(listener.Payloads().back(), "three");
  char buf[4];
  EXPECT_THROW(a.RecvBuffer(buf, sizeof buf), EVexoException);
}

TEST(DTLS, UntrustedPeersFail) {
  const auto& c = TestCerts();
  TDTLSListener listener;
  {
    TClientCtx rogue(c.rogueClientCert, c.rogueClientKey, c.caCert);  // client cert from another CA
    TDTLSSocket s;
    s.SetSslCtx(rogue.ctx);
    EXPECT_FALSE(s.Connect("127.0.0.1", listener.Port(), 2000));
    EXPECT_EQ(s.LastError(), 1);
  }
  {
    // The reverse of the block above: the client's own certificate is good, but the CA it trusts
    // did not issue the server's.
    TClientCtx distrust(c.clientCert, c.clientKey, c.otherCaCert);  // does not trust the server
    TDTLSSocket s;
    s.SetSslCtx(distrust.ctx);
    EXPECT_FALSE(s.Connect("127.0.0.1", listener.Port(), 2000));
  }
  // The client's alert ends the half-made connection on the server too.
  EXPECT_TRUE(testkit::WaitUntil([&] { return listener.Sessions() == 0; })) << listener.Sessions();
  EXPECT_TRUE(listener.Payloads().empty());
}

TEST(DTLS, FirstClientHelloGetsCookieAndNoState) {
  const auto& c = TestCerts();
  TDTLSListener listener;
  TClientCtx client(c.clientCert, c.clientKey, c.caCert);
  // A ClientHello made in memory, as a spoofing sender would send it.
  SSL* ssl = SSL_new(client.ctx);
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  // The SSL object takes ownership of both BIOs, so SSL_free below releases them as well.
  SSL_set_bio(ssl, rbio, wbio);
  SSL_set_connect_state(ssl);
  // Cannot complete, because rbio holds no answer: it stops after writing the ClientHello to wbio,
  // so its result is not checked.
  SSL_do_handshake(ssl);
  char* hello = nullptr;
  long len = BIO_get_mem_data(wbio, &hello);
  ASSERT_GT(len, 13);
  // Copied before SSL_free, because hello points into wbio's own buffer.
  std::string datagram(hello, static_cast<size_t>(len));
  SSL_free(ssl);

  TUDPBlockSocket victim;
  ASSERT_TRUE(victim.Bind("127.0.0.1", "0"));
  sockaddr_storage addr{};
  socklen_t alen = sizeof(addr);
  getsockname(victim.Handle(), reinterpret_cast<sockaddr*>(&addr), &alen);
  listener.WithTable([&](TDTLSSessionTable& table, TUDPBlockSocket&) {
    std::vector<std::string> out;
    // The sender address is that of the victim socket, which never sent anything; the table's
    // answer therefore has to arrive there.
    table.Feed("victim", &addr, datagram, out);
    EXPECT_EQ(table.Count(), 0u);  // no state before a valid cookie
    EXPECT_TRUE(out.empty());
  });
  std::string answer, ip;
  int port = 0;
  ASSERT_TRUE(victim.RecvPacket(answer, ip, port, 2000));
  ASSERT_GT(answer.size(), 13u);
  // A DTLS record header takes 13 bytes: byte 0 is the record type, and byte 13 is the first of
  // the handshake message, its type.
  EXPECT_EQ(answer[0], 22);  // handshake record
  EXPECT_EQ(answer[13], 3);  // HelloVerifyRequest
}

TEST(DTLS, ContextErrorsNameTheStep) {
  const auto& c = TestCerts();
  try {
    // Each failing case spoils one argument and keeps the others usable, so the message can come
    // from that step alone.
    CreateDTLSContext("/nonexistent.pem", c.clientKey, "", c.caCert);
    FAIL() << "no exception";
  } catch (const EDTLSException& e) {
    EXPECT_STREQ(e.what(), "SslCtxUseCertificateChainFile");
  }
  try {
    CreateDTLSContext(c.clientCert, c.serverKey, "", c.caCert);  // key of another certificate
    FAIL() << "no exception";
  } catch (const EDTLSException& e) {
    EXPECT_STREQ(e.what(), "SslCtxUsePrivateKeyFile");
  }
  try {
    CreateDTLSContext(c.clientCert, c.clientKey, "", "/nonexistent-ca.pem");
    FAIL() << "no exception";
  } catch (const EDTLSException& e) {
    EXPECT_STREQ(e.what(), "SslCtxLoadVerifyLocations");
  }
  // A protected key loads with its pass phrase instead of prompting.
  ssl_ctx_st* ctx = CreateDTLSContext(c.serverCert, c.protectedKey, c.kKeyPassword, c.caCert);
  EXPECT_NE(ctx, nullptr);
  FreeSslCtx(ctx);
}

}  // namespace
}  // namespace vexo
