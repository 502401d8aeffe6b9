#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "net/ClientSocket.h"
#include "net/TCPServer.h"
#include "testkit/net/TestCerts.h"
#include "testkit/net/TestEchoServer.h"
#include "net/TlsContext.h"
#include "testkit/TestKit.h"
#include "testkit/net/ServerRefusal.h"

namespace vexo {
namespace {

using testing::TEchoServer;
using testing::TestCerts;
using testkit::WaitUntil;
using testkit::ShellQuote;

// A TLS echo listener with the test CA's localhost certificate.
void MakeTls(TEchoServer& server, const std::string& key = TestCerts().serverKey) {
  server.SetCertificateFile(TestCerts().serverCert);
  server.SetPrivateKeyFile(key);
}

// Runs openssl s_client against the port with stdin from input; its whole output.
testkit::TCommandResult SClient(int port, const std::string& input, const std::string& options) {
  return testkit::RunCommand("printf %s " + ShellQuote(input) + " | timeout 20 openssl s_client -connect 127.0.0.1:" +
                             std::to_string(port) + " -ign_eof " + options);
}

// Connects with TLS and asks one line; the answer, or the failure text in brackets.
std::string AskOverTls(int port, const TTlsClientOptions& options, const std::string& line = "ping") {
  TClientSocket c;
  if (!c.Connect("localhost", port, 5000)) return "<connect: " + c.LastErrorText() + ">";
  if (!c.StartTLS(options, 5000)) return "<handshake: " + c.LastErrorText() + ">";
  std::string answer;
  // With TLS 1.3 a refused client certificate shows on the first read.
  if (!c.SendString(line + "\r\n", 5000) || !c.ReadLine(answer, 5000)) return "<read: " + c.LastErrorText() + ">";
  return answer;
}

TTlsClientOptions Trusting(const std::string& ca) {
  TTlsClientOptions o;
  o.CAFile = ca;
  return o;
}

TEST(TlsServerTest, OpensslClientCompletesHandshakeAndTalks) {
  TEchoServer server;
  MakeTls(server);
  ASSERT_TRUE(server.UseSSL());
  ASSERT_TRUE(server.StartServer()) << server.LastError();
  auto r = SClient(server.BoundPort(), "hello\nQUIT\n",
                   "-CAfile " + ShellQuote(TestCerts().caCert) + " -verify_return_error -servername localhost");
  // (The listener ends sessions quietly, without a close-notify, so s_client
  // reports an unexpected end of file when the connection closes.)
  EXPECT_NE(r.output.find("Verify return code: 0 (ok)"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("echo:hello"), std::string::npos) << r.output;
  // No client certificate was asked for without trusted CAs.
  EXPECT_EQ(r.output.find("Acceptable client certificate CA names"), std::string::npos) << r.output;

  // Protocols below TLS 1.2 are refused by the server.
  auto old = SClient(server.BoundPort(), "", "-tls1_1 -cipher DEFAULT@SECLEVEL=0");
  EXPECT_NE(old.exitCode, 0);
  EXPECT_EQ(old.output.find("echo:"), std::string::npos);
  EXPECT_NE(old.output.find("protocol version"), std::string::npos) << old.output;
}

TEST(TlsServerTest, OurClientVerifiesTheListenerAndTalks) {
  TEchoServer server;
  MakeTls(server);
  ASSERT_TRUE(server.StartServer()) << server.LastError();
  EXPECT_EQ(AskOverTls(server.BoundPort(), Trusting(TestCerts().caCert)), "echo:ping");
  // The same listener is not trusted under another CA.
  std::string r = AskOverTls(server.BoundPort(), Trusting(TestCerts().otherCaCert));
  EXPECT_NE(r.find("certificate verify failed"), std::string::npos) << r;
}

// A pinned certificate replaces chain and name: the listener's own certificate
// passes without its CA and under any name; another certificate from the same CA
// (or the CA itself) does not; a missing pin file fails the handshake.
TEST(TlsServerTest, APinnedCertificateMustBeTheListenersOwn) {
  TEchoServer server;
  MakeTls(server);
  ASSERT_TRUE(server.StartServer()) << server.LastError();
  auto pinned = [](const std::string& file) {
    TTlsClientOptions o;
    o.PinnedCertificateFile = file;
    o.ServerName = "not-the-name.example";
    return o;
  };
  EXPECT_EQ(AskOverTls(server.BoundPort(), pinned(TestCerts().serverCert)), "echo:ping");
  for (const std::string& other : {TestCerts().wrongHostCert, TestCerts().caCert, TestCerts().clientCert}) {
    std::string r = AskOverTls(server.BoundPort(), pinned(other));
    EXPECT_EQ(r.rfind("<handshake:", 0), 0u) << other << ": " << r;
  }
  std::string missing = AskOverTls(server.BoundPort(), pinned("/nonexistent/pin.pem"));
  EXPECT_NE(missing.find("Unable to load pinned certificate"), std::string::npos) << missing;
}

TEST(TlsServerTest, KeyPassPhraseMustBeRight) {
  struct Case {
    const char* what;
    std::string password;
    bool starts;
  };
  const Case cases[] = {
      {"right pass phrase", TestCerts().kKeyPassword, true},
      {"wrong pass phrase", "wrong", false},
      {"no pass phrase", "", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    TEchoServer server;
    MakeTls(server, TestCerts().protectedKey);
    server.SetKeyPassword(tc.password);
    EXPECT_EQ(server.StartServer(), tc.starts) << server.LastError();
    if (tc.starts) {
      EXPECT_EQ(AskOverTls(server.BoundPort(), Trusting(TestCerts().caCert)), "echo:ping");
    } else {
      EXPECT_FALSE(server.Active());
      EXPECT_NE(server.LastError().find("Failed to create ctx."), std::string::npos) << server.LastError();
      EXPECT_NE(server.LastError().find("SslCtxUsePrivateKeyFile"), std::string::npos) << server.LastError();
      // The pass phrase itself is never part of the reason.
      EXPECT_EQ(server.LastError().find(TestCerts().kKeyPassword), std::string::npos);
    }
  }
}

TEST(TlsServerTest, BadTlsFilesMakeStartServerFail) {
  const auto& certs = TestCerts();
  struct Case {
    const char* what;
    std::function<void(TEchoServer&)> setup;
    const char* reason;  // empty: the server starts
  };
  const Case cases[] = {
      {"missing certificate file", [&](TEchoServer& s) { s.SetCertificateFile(certs.dir / "none.pem"); s.SetPrivateKeyFile(certs.serverKey); },
       "SslCtxUseCertificateChainFile"},
      {"key of another certificate", [&](TEchoServer& s) { s.SetCertificateFile(certs.serverCert); s.SetPrivateKeyFile(certs.clientKey); },
       "key values mismatch"},
      {"TLS on without files", [&](TEchoServer& s) { s.SetUseSSL(true); }, "SslCtxUseCertificateChainFile"},
      {"missing CA file", [&](TEchoServer& s) { MakeTls(s); s.SetCAFile(certs.dir / "none.pem"); },
       "SslCtxLoadVerifyLocations"},
      {"missing DH file", [&](TEchoServer& s) { MakeTls(s); s.SetDHFile(certs.dir / "none.pem"); },
       "Unable to read DH parameters"},
      {"DH parameters", [&](TEchoServer& s) { MakeTls(s); s.SetDHFile(certs.dhFile); }, ""},
      {"DH file without DH parameters is ignored", [&](TEchoServer& s) { MakeTls(s); s.SetDHFile(certs.caCert); }, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    TEchoServer server;
    tc.setup(server);
    bool started = server.StartServer();
    if (*tc.reason == '\0') {
      EXPECT_TRUE(started) << server.LastError();
      EXPECT_EQ(AskOverTls(server.BoundPort(), Trusting(certs.caCert)), "echo:ping");
    } else {
      EXPECT_FALSE(started);
      EXPECT_NE(server.LastError().find(tc.reason), std::string::npos) << server.LastError();
      // The port was given back: nothing listens there.
      TClientSocket c;
      EXPECT_FALSE(c.Connect("127.0.0.1", server.BoundPort(), 2000));
    }
  }
}

TEST(TlsServerTest, ClientCertificatesAreVerifiedWhenCAsAreConfigured) {
  const auto& certs = TestCerts();
  TEchoServer server;
  MakeTls(server);
  server.SetCAFile(certs.caCert);
  ASSERT_TRUE(server.StartServer()) << server.LastError();

  TTlsClientOptions trusted = Trusting(certs.caCert);
  trusted.CertificateFile = certs.clientCert;
  trusted.PrivateKeyFile = certs.clientKey;
  EXPECT_EQ(AskOverTls(server.BoundPort(), trusted), "echo:ping");

  TTlsClientOptions rogue = Trusting(certs.caCert);
  rogue.CertificateFile = certs.rogueClientCert;
  rogue.PrivateKeyFile = certs.rogueClientKey;
  std::string r = AskOverTls(server.BoundPort(), rogue);
  EXPECT_EQ(r.find("echo:"), std::string::npos) << r;
  EXPECT_EQ(r[0], '<') << r;

  std::string none = AskOverTls(server.BoundPort(), Trusting(certs.caCert));
  EXPECT_EQ(none.find("echo:"), std::string::npos) << none;
  EXPECT_EQ(none[0], '<') << none;

  // The same with the openssl command line: with and without a client certificate.
  std::string ca = " -CAfile " + ShellQuote(certs.caCert);
  auto ok = SClient(server.BoundPort(), "hello\nQUIT\n",
                    ca + " -cert " + ShellQuote(certs.clientCert) + " -key " + ShellQuote(certs.clientKey));
  EXPECT_NE(ok.output.find("echo:hello"), std::string::npos) << ok.output;
  auto refused = SClient(server.BoundPort(), "hello\nQUIT\n", ca);
  EXPECT_EQ(refused.output.find("echo:hello"), std::string::npos) << refused.output;
  EXPECT_NE(refused.output.find("certificate required"), std::string::npos) << refused.output;
}

TEST(TlsServerTest, PlainClientsAndSilentClientsGetNoAnswer) {
  TEchoServer server;
  MakeTls(server);
  server.SetThreadTimeout(300);  // also bounds the handshake
  ASSERT_TRUE(server.StartServer()) << server.LastError();

  TClientSocket plain;
  ASSERT_TRUE(plain.Connect("127.0.0.1", server.BoundPort(), 5000));
  ASSERT_TRUE(plain.SendString("GET / HTTP/1.0\r\n\r\nhello\r\n", 5000));
  std::string got;
  char buf[512];
  int n;
  while ((n = plain.RecvBuffer(buf, sizeof(buf), 5000)) > 0) got.append(buf, n);
  // Closed (or reset, as unread bytes were left behind), not timed out.
  EXPECT_LE(n, 0);
  EXPECT_EQ(plain.LastError(), kSockErrClosed) << plain.LastErrorText();
  // At most a TLS alert record, never an answer of the protocol.
  EXPECT_TRUE(got.empty() || got[0] == 0x15) << got;
  EXPECT_EQ(got.find("echo"), std::string::npos);

  // A client that connects and says nothing is dropped after the worker's time-out.
  TClientSocket silent;
  ASSERT_TRUE(silent.Connect("127.0.0.1", server.BoundPort(), 5000));
  int64_t start = SteadyMs();
  EXPECT_EQ(silent.RecvBuffer(buf, sizeof(buf), 5000), 0);
  EXPECT_GE(SteadyMs() - start, 250);
  EXPECT_LT(SteadyMs() - start, 3000);
  EXPECT_TRUE(WaitUntil([&] { return server.GetBusyCount() == 0; }));
  EXPECT_EQ(server.connects, 2);
}

TEST(TlsServerTest, CloseNotifyEndsTheHandlersRead) {
  TEchoServer server;
  MakeTls(server);
  ASSERT_TRUE(server.StartServer()) << server.LastError();
  TClientSocket c;
  ASSERT_TRUE(c.Connect("localhost", server.BoundPort(), 5000));
  ASSERT_TRUE(c.StartTLS("", TestCerts().caCert, 5000)) << c.LastErrorText();
  std::string line;
  ASSERT_TRUE(c.SendString("x\r\n", 5000) && c.ReadLine(line, 5000));
  c.Close();  // sends close-notify
  ASSERT_TRUE(WaitUntil([&] { return server.GetBusyCount() == 0 && server.disconnects == 1; }));
  EXPECT_EQ(server.lastReadError, kSockErrTls);
}

TEST(TlsServerTest, SettersSwitchTlsOnAndRefuseChangesWhileRunning) {
  // Each file or pass-phrase setter turns TLS on when it changes the value.
  using Setter = std::function<void(TBlockSocketServer&, const std::string&)>;
  const std::pair<const char*, Setter> switching[] = {
      {"certificate", [](TBlockSocketServer& s, const std::string& v) { s.SetCertificateFile(v); }},
      {"key", [](TBlockSocketServer& s, const std::string& v) { s.SetPrivateKeyFile(v); }},
      {"pass phrase", [](TBlockSocketServer& s, const std::string& v) { s.SetKeyPassword(v); }},
      {"dh file", [](TBlockSocketServer& s, const std::string& v) { s.SetDHFile(v); }},
  };
  for (const auto& [what, set] : switching) {
    SCOPED_TRACE(what);
    TEchoServer s;
    set(s, "");  // the value it holds already
    EXPECT_FALSE(s.UseSSL());
    s.SetUseSSL(false);
    set(s, "x");
    EXPECT_TRUE(s.UseSSL());
  }
  TEchoServer ca;
  ca.SetCAFile("ca.pem");
  ca.SetCAPath("/etc/ssl/certs");
  EXPECT_FALSE(ca.UseSSL());

  TEchoServer server;
  MakeTls(server);
  ASSERT_TRUE(server.StartServer()) << server.LastError();
  // Refused even when the value is the one the server holds.
  EXPECT_EQ(testing::ServerRefusal([&] { server.SetCertificateFile(server.CertificateFile()); }),
            "Unable to set certificate while active.");
  EXPECT_EQ(testing::ServerRefusal([&] { server.SetPrivateKeyFile("k.pem"); }), "Unable to set key file while active.");
  EXPECT_EQ(testing::ServerRefusal([&] { server.SetKeyPassword("p"); }), "Unable to set key password while active.");
  EXPECT_EQ(testing::ServerRefusal([&] { server.SetDHFile("dh.pem"); }), "Unable to set dh file while active.");
  EXPECT_EQ(testing::ServerRefusal([&] { server.SetUseSSL(false); }), "Unable to enable ssl while active.");
  EXPECT_EQ(testing::ServerRefusal([&] { server.SetPort("1"); }), "Unable to set port, server is already running.");
  EXPECT_EQ(server.CertificateFile(), TestCerts().serverCert);
  EXPECT_EQ(AskOverTls(server.BoundPort(), Trusting(TestCerts().caCert)), "echo:ping");
  ASSERT_TRUE(server.StopServer());
  EXPECT_EQ(testing::ServerRefusal([&] { server.SetUseSSL(false); }), "no refusal");
}

TEST(TlsServerTest, PassPhraseCallbackCutsToTheBuffer) {
  std::string longPass(2000, 'p');
  char buf[1024];
  std::memset(buf, 'x', sizeof(buf));
  EXPECT_EQ(KeyPasswordCallback(buf, sizeof(buf), 0, &longPass), 1023);
  EXPECT_EQ(buf[1023], '\0');
  EXPECT_EQ(std::string(buf), std::string(1023, 'p'));
  EXPECT_EQ(KeyPasswordCallback(buf, sizeof(buf), 0, nullptr), 0);
  EXPECT_EQ(buf[0], '\0');
}

}  // namespace
}  // namespace vexo
