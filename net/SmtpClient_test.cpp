#include "net/SmtpClient.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>

#include "testkit/net/SmtpSink.h"
#include "testkit/net/TestCerts.h"
#include "base/Crypto.h"
#include "base/Log.h"
#include "base/StrUtils.h"
#include "testkit/TestKit.h"

namespace vexo {
namespace {

using testing::TestCerts;
using testing::TSmtpSink;

constexpr const char* kUser = TSmtpSink::kUser;
constexpr const char* kPassword = TSmtpSink::kPassword;

// The server certificates verify against the test CA, found where OpenSSL looks for
// the system's store.
class SmtpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { caStore_ = new testkit::TScopedEnv("SSL_CERT_FILE", TestCerts().caCert); }
  // The other suites of this program verify against the system's store.
  static void TearDownTestSuite() {
    delete caStore_;
    caStore_ = nullptr;
  }
  static inline testkit::TScopedEnv* caStore_ = nullptr;

  static TMailServer Server(const TSmtpSink& sink, TEMailConnectionSecurity security,
                            const std::string& host = "localhost") {
    TMailServer s;
    s.host = host;
    s.port = sink.Port();
    s.username = kUser;
    s.password = kPassword;
    s.security = security;
    return s;
  }
  static TMailMessage Message(const std::string& text = "10:00:00 [Error] disk full\n") {
    return TMailMessage{"pacs@example.org", "admin@example.org", "Error Message", text, {}};
  }
  // size bytes of every value, byte i being i * step modulo 256.
  static std::string Binary(int size, int step) {
    std::string binary;
    for (int i = 0; i < size; ++i) binary += static_cast<char>(i * step % 256);
    return binary;
  }
  TSmtpMailTransport transport_{"", 10000};
};

TEST_F(SmtpClientTest, DeliversPlainStartTlsAndTls) {
  const auto& certs = TestCerts();
  struct {
    const char* mode;
    TEMailConnectionSecurity security;
    const char* tls;
  } cases[] = {{"plain", csNone, "0"}, {"starttls", csStartTLS, "1"}, {"tls", csSSLTLS, "1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    TSmtpSink sink(c.mode, certs.serverCert, certs.serverKey);
    std::string error;
    ASSERT_TRUE(transport_.Send(Server(sink, c.security), Message(), error)) << error;
    auto mail = sink.NextMail();
    EXPECT_EQ(mail["from"], "pacs@example.org");
    EXPECT_EQ(mail["to"], "admin@example.org");
    EXPECT_EQ(mail["tls"], c.tls);
    EXPECT_EQ(mail["user"], kUser);
    EXPECT_EQ(mail["body"], "10:00:00 [Error] disk full\n");
    EXPECT_TRUE(StartsWith(mail["options"], "SIZE=")) << mail["options"];
  }
}

TEST_F(SmtpClientTest, TheMimeMessageCarriesTheTextUnchanged) {
  TSmtpSink sink("plain");
  // Long lines, lines starting with dots, trailing blanks, "=" and UTF-8 survive.
  std::string text = "10:00:00 [Error] " + std::string(3000, 'x') + "\n.\n..leading dots\ntrailing blank \n" +
                     "a=b\tc\nM\xC3\xBCller \xE2\x82\xAC\n\nlast line without feed";
  TMailMessage m = Message(text);
  m.subject = "Fehler bei M\xC3\xBCller \r\nBcc: evil@example.org";
  std::string error;
  ASSERT_TRUE(transport_.Send(Server(sink, csNone), m, error)) << error;
  auto mail = sink.NextMail();
  EXPECT_EQ(mail["body"], text);
  EXPECT_EQ(mail["subject"], "Fehler bei M\xC3\xBCller Bcc: evil@example.org");  // one header, no new line
  EXPECT_EQ(mail["hfrom"], "pacs@example.org");
  EXPECT_EQ(mail["hto"], "admin@example.org");
  EXPECT_EQ(mail["type"], "multipart/mixed");
  EXPECT_EQ(mail["parttype"], "text/plain");
}

TEST_F(SmtpClientTest, FailuresGiveTheReasonAndSendNothing) {
  const auto& certs = TestCerts();
  TSmtpSink plain("plain");
  std::string error;

  // Refused credentials.
  TMailServer s = Server(plain, csNone);
  s.password = "wrong";
  EXPECT_FALSE(transport_.Send(s, Message(), error));
  EXPECT_EQ(error, "Authorisation failed. 535 5.7.8 Authentication credentials invalid");

  // No credentials: no authentication, so no mail; the reason is the last reply (EHLO's).
  s = Server(plain, csNone);
  s.username.clear();
  s.password.clear();
  EXPECT_FALSE(transport_.Send(s, Message(), error));
  EXPECT_TRUE(StartsWith(error, "Authorisation failed. 250-localhost\n")) << error;

  // A recipient the server refuses.
  TMailMessage m = Message();
  m.to = "nobody@refused.example";
  EXPECT_FALSE(transport_.Send(Server(plain, csNone), m, error));
  EXPECT_EQ(error, "550 5.1.1 Mailbox unavailable");

  // An address with a line break never reaches the server.
  m = Message();
  m.from = "pacs@example.org>\r\nRCPT TO:<other@example.org";
  EXPECT_FALSE(transport_.Send(Server(plain, csNone), m, error));
  EXPECT_EQ(error, "Invalid e-mail address.");

  // Nor does a recipient list or sender with a line break, whose address parts
  // would name others than the header shows.
  m = Message();
  m.to = "admin@example.org\r\nBcc: <other@example.org>";
  EXPECT_FALSE(transport_.Send(Server(plain, csNone), m, error));
  EXPECT_EQ(error, "Invalid e-mail address.");
  m = Message();
  m.from = "Vexo\n<pacs@example.org>";
  EXPECT_FALSE(transport_.Send(Server(plain, csNone), m, error));
  EXPECT_EQ(error, "Invalid e-mail address.");

  // StartTLS chosen but not offered: nothing is sent in plain, not even the credentials.
  EXPECT_FALSE(transport_.Send(Server(plain, csStartTLS), Message(), error));
  EXPECT_EQ(error, "Failed to connect to server 'localhost:" + plain.Port() +
                       "'. The server does not offer STARTTLS.");

  // Only the attempts with credentials reached the sink (the refused password, the
  // refused recipient, the good mail; addresses with line breaks are refused before
  // any connection), and no mail at all: the next line after a good mail is that mail.
  ASSERT_TRUE(transport_.Send(Server(plain, csNone), Message("the good one\n"), error)) << error;
  std::string line;
  std::vector<std::string> lines;
  while (plain.ReadLine(line, 10000)) {
    lines.push_back(line.substr(0, 5));
    if (StartsWith(line, "MAIL ")) break;
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"AUTH ", "AUTH ", "AUTH ", "MAIL "}));

  // Certificates that do not verify: another host's name, or a CA outside the store.
  TSmtpSink wrongHost("tls", certs.wrongHostCert, certs.wrongHostKey);
  EXPECT_FALSE(transport_.Send(Server(wrongHost, csSSLTLS), Message(), error));
  EXPECT_TRUE(StartsWith(error, "Failed to connect to server 'localhost:" + wrongHost.Port() + "'. TLS handshake failed"))
      << error;
  TSmtpSink starttls("starttls", certs.serverCert, certs.serverKey);
  TSmtpMailTransport otherStore(certs.otherCaCert, 10000);
  EXPECT_FALSE(otherStore.Send(Server(starttls, csStartTLS), Message(), error));
  EXPECT_TRUE(StartsWith(error, "Failed to connect to server 'localhost:" + starttls.Port() + "'. TLS handshake failed"))
      << error;

  // Nobody listening.
  std::string closedPort;
  {
    TSmtpSink gone("plain");
    closedPort = gone.Port();
  }
  s = Server(plain, csNone);
  s.host = "127.0.0.1";
  s.port = closedPort;
  EXPECT_FALSE(transport_.Send(s, Message(), error));
  EXPECT_EQ(error, "Failed to connect to server '127.0.0.1:" + closedPort + "'.");
}

TEST_F(SmtpClientTest, AuthLoginWhenPlainIsNotOfferedAndNoCredentialsWithoutAuth) {
  TSmtpSink sink("plain", "", "", {"--no-plain"});
  TSMTPClient client;
  client.TargetHost = "127.0.0.1";
  client.TargetPort = sink.Port();
  client.Username = kUser;
  client.Password = kPassword;
  ASSERT_TRUE(client.Login());
  EXPECT_TRUE(client.AuthDone());
  client.Logout();
  std::string line;
  ASSERT_TRUE(sink.ReadLine(line, 10000));
  EXPECT_EQ(line, std::string("AUTH LOGIN ") + kUser);

  // A server that offers no AUTH gets no credentials and no mail.
  TSmtpSink noAuth("plain", "", "", {"--auth-tls-only"});
  std::string error;
  EXPECT_FALSE(transport_.Send(Server(noAuth, csNone), Message(), error));
  EXPECT_TRUE(StartsWith(error, "Authorisation failed. 250-localhost\n")) << error;
  EXPECT_EQ(error.find("AUTH"), std::string::npos) << error;
  EXPECT_FALSE(noAuth.ReadLine(line, 300)) << line;
}

// Attachments come back byte for byte under their names and types, every address
// of the To text is a recipient while the header keeps the text as given, and
// header-breaking characters in names and types stay inside their header.
TEST_F(SmtpClientTest, AttachmentsAndSeveralRecipients) {
  testkit::TTempDir saved;
  TSmtpSink sink("plain", "", "", {"--save-dir", saved.Path()});
  const std::string binary = Binary(3000, 7);
  TMailMessage m = Message("see the files\n");
  m.to = "\"Doe, John\" <john@example.org>, mary@example.org";
  m.attachments.push_back({"1.2.3.jpg", "image", "jpeg", binary});
  m.attachments.push_back({"1.2.4.dcm", "application", "dicom", "DICM"});
  m.attachments.push_back({"evil\"\r\nX-Injected: 1.pdf", "application\r\nX-Injected: 2", "pdf", "%PDF"});
  std::string error;
  ASSERT_TRUE(transport_.Send(Server(sink, csNone), m, error)) << error;
  auto mail = sink.NextMail();
  EXPECT_EQ(mail["to"], "john@example.org,mary@example.org");
  EXPECT_EQ(mail["hto"], m.to);
  EXPECT_EQ(mail["body"], "see the files\n");
  EXPECT_EQ(mail["attachments"],
            "1.2.3.jpg|image/jpeg;1.2.4.dcm|application/dicom;evilX-Injected: 1.pdf|applicationx-injected2/pdf");
  EXPECT_EQ(testkit::ReadFile(saved / "1.2.3.jpg"), binary);
  EXPECT_EQ(testkit::ReadFile(saved / "1.2.4.dcm"), "DICM");
}

// A large message reports its progress piece by piece as its data passes, ending at
// its whole size, and arrives whole.
TEST_F(SmtpClientTest, ALargeMessageReportsItsProgressAsItsBytesPass) {
  testkit::TTempDir saved;
  TSmtpSink sink("plain", "", "", {"--save-dir", saved.Path()});
  const std::string binary = Binary(400000, 13);
  TMailMessage m = Message("see the file\n");
  m.attachments.push_back({"large.dcm", "application", "dicom", binary});
  std::vector<std::pair<uint64_t, uint64_t>> reports;
  std::string error;
  ASSERT_TRUE(transport_.SendWithProgress(Server(sink, csNone), m, error,
                                          [&](uint64_t done, uint64_t total) { reports.push_back({done, total}); }))
      << error;
  EXPECT_EQ(testkit::ReadFile(saved / "large.dcm"), binary);
  // Base64 makes 400000 bytes at least 533334; each piece is reported once.
  ASSERT_GE(reports.size(), 533334 / TSMTPClient::kDataPiece);
  const uint64_t total = reports.back().second;
  EXPECT_GT(total, 533334u);
  EXPECT_EQ(reports.back().first, total);
  for (size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].second, total);
    if (i > 0) { EXPECT_GT(reports[i].first, reports[i - 1].first); }
  }
  EXPECT_LE(reports.front().first, TSMTPClient::kDataPiece);
}

// Without required authentication a server that offers none takes the mail; given
// credentials that the server refuses still stop it.
TEST_F(SmtpClientTest, AuthenticationCanBeOptional) {
  TSmtpSink noAuth("plain", "", "", {"--auth-tls-only"});
  TMailServer s = Server(noAuth, csNone);
  s.requireAuthentication = false;
  s.username.clear();
  s.password.clear();
  std::string error;
  ASSERT_TRUE(transport_.Send(s, Message(), error)) << error;
  auto mail = noAuth.NextMail();
  EXPECT_EQ(mail["user"], "");
  EXPECT_EQ(mail["body"], "10:00:00 [Error] disk full\n");

  TSmtpSink plain("plain");
  s = Server(plain, csNone);
  s.requireAuthentication = false;
  s.password = "wrong";
  EXPECT_FALSE(transport_.Send(s, Message(), error));
  EXPECT_EQ(error, "Authorisation failed. 535 5.7.8 Authentication credentials invalid");
}

// The error e-mail end to end: an Error line of the log reaches the sink, and a
// failing mail becomes the Warning line.
TEST_F(SmtpClientTest, ErrorLinesOfTheLogAreMailed) {
  const auto& certs = TestCerts();
  TSmtpSink sink("starttls", certs.serverCert, certs.serverKey);
  auto makeLog = [&](const std::string& password) {
    auto log = std::make_unique<TSendingEventLog>(TClock::System(), TEmailSenderTiming{0, 20});
    log->SetMailTransport(std::make_shared<TSmtpMailTransport>("", 10000));
    log->SetMailFrom("Vexo <pacs@example.org>");
    log->SetMailTo("admin@example.org, other@example.org");
    log->SetServer("localhost");
    log->SetPort(sink.Port());
    log->SetUsername(kUser);
    log->SetPassword(password);
    log->SetConnectionSecurity("StartTLS");
    log->SetSubject("Server trouble");
    return log;
  };
  auto log = makeLog(kPassword);
  log->Info("not mailed");
  log->Error("[DicomControl] Unable to store");
  log->StartEmailSender();
  auto mail = sink.NextMail();
  EXPECT_EQ(mail["to"], "admin@example.org");
  EXPECT_EQ(mail["tls"], "1");
  EXPECT_EQ(mail["subject"], "Server trouble");
  EXPECT_EQ(mail["body"].substr(8), " [Error] [DicomControl] Unable to store\n");

  // Refused credentials: the Warning line, and no mail.
  auto refused = makeLog("wrong");
  refused->Error("[DicomControl] second");
  refused->StartEmailSender();
  std::string expected = "[Warning] [LogEmailSender] Failed to send e-mail. Message: Authorisation failed. 535";
  EXPECT_TRUE(testkit::WaitUntil([&] {  // the sender's attempt
    std::vector<std::string> lines;
    refused->GetLogLines(lines);
    return lines.front().find(expected) != std::string::npos;
  }));
  refused.reset();  // the sender has ended: whatever it sent, the sink has printed
  log.reset();
  std::string line;
  while (sink.ReadLine(line, 200)) EXPECT_FALSE(StartsWith(line, "MAIL ")) << line;
}

}  // namespace
}  // namespace vexo
