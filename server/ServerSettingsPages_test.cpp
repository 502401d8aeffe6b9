// The settings pages in the running server: what an administrator changes there is
// written by the restart and serves after it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "server/Daemon.h"
#include "server/Server.h"
#include "base/Log.h"
#include "base/Settings.h"
#include "base/StrUtils.h"
#include "testkit/TestKit.h"
#include "testkit/db/RepTestSupport.h"
#include "testkit/net/SmtpSink.h"
#include "testkit/net/TestCerts.h"

namespace vexo {
namespace {

using testkit::ShellQuote;
using testkit::WaitUntil;

// The administrator's session id through the login page; "" when none is set.
std::string SettingsPagesAdminSession(const std::string& base) {
  std::string password = testkit::ReadFile(TServer::AdminPasswordFile());
  password = password.substr(6, password.size() - 7);  // "admin\n<password>\n"
  const std::string login = testkit::RunCommand("curl -s --max-time 60 -o /dev/null -D - --data-urlencode "
                                                "loginname=admin --data-urlencode passwd=" +
                                                ShellQuote(password) + " " + base + "login/verify 2>&1")
                                .output;
  const size_t at = login.find("vexoserverid=");
  return at == std::string::npos ? "" : login.substr(at + 13, 40);
}

// Whether the log holds, after the marker line, a reload followed by a successful
// activation.
bool SettingsPagesReloaded(const std::string& marker) {
  std::vector<std::string> lines;
  ServerLog().GetAllLogLines(lines);  // newest first
  bool activated = false, reloaded = false;
  for (const auto& line : lines) {
    if (line.find(marker) != std::string::npos) return reloaded;
    if (line.find("Server successfully activated.") != std::string::npos) activated = true;
    if (line.find("Reload settings.") != std::string::npos) reloaded = activated;
  }
  return false;
}

// A server started on a fresh folder with one web and one DICOM instance, and the
// administrator's session on it.
class TSettingsPagesServer {
 public:
  explicit TSettingsPagesServer(const std::string& extra = "") {
    std::filesystem::create_directories(dir / "data");
    std::filesystem::create_directories(dir / "storage");
    auto install = testkit::InstallData(dir / "data");
    EXPECT_EQ(install.exitCode, 0) << install.output;
    const std::string webPort = reptest::FreePort("127.0.0.1"), oldPort = reptest::FreePort("127.0.0.1");
    cfg = dir / "settings.cfg";
    testkit::WriteFile(cfg, "<?xml version=\"1.0\"?>\n<CONFIG DataDir=\"" + dir / "data" +
                                "\">\n  <DB Host=\"\" Database=\"" + dir / "data/settings.fdb" +
                                "\"/>\n  <Storage><File Path=\"" + dir / "storage" +
                                "\"/></Storage>\n  <Web><Server0 Bind=\"127.0.0.1\" Port=\"" + webPort +
                                "\"/></Web>\n  <Dicom AETitle=\"VEXO\"><Server0 Bind=\"127.0.0.1\" Port=\"" +
                                oldPort + "\"/></Dicom>\n  <Unknown Keep=\"me\"><Child/></Unknown>\n" + extra +
                                "</CONFIG>\n");
    thread = std::make_unique<TVEXOThread>(std::vector<std::string>{cfg});
    thread->SetPollInterval(20);
    thread->Start();
    started = WaitUntil([&] { return thread->Activated(); }) && !thread->Failed();
    base = "http://127.0.0.1:" + webPort + "/";
    if (started) session = SettingsPagesAdminSession(base);
  }
  ~TSettingsPagesServer() {
    thread->Terminate();
    thread->WaitFor();
  }
  // The answer's head of a form posted to admin/settings/<function>.
  std::string Post(const std::string& function, const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string args = "curl -s --max-time 60 -o /dev/null -D - -H " + ShellQuote("Cookie: vexoserverid=" + session);
    for (const auto& [name, value] : fields) args += " --data-urlencode " + ShellQuote(name + "=" + value);
    return testkit::RunCommand(args + " " + ShellQuote(base + "admin/settings/" + function) + " 2>&1").output;
  }
  std::string Get(const std::string& path) {
    return testkit::RunCommand("curl -s --max-time 60 -o /dev/null -D - -H " +
                               ShellQuote("Cookie: vexoserverid=" + session) + " " + ShellQuote(base + path) + " 2>&1")
        .output;
  }
  // Restarts through the administration page and waits for the new activation.
  bool Restart() {
    const std::string marker = "Settings pages test restart " + std::to_string(++restarts);
    ServerLog().Info(marker);
    if (Get("admin/restart").find("Location: ") == std::string::npos) return false;
    return WaitUntil([&] { return SettingsPagesReloaded(marker); });
  }

  testkit::TTempDir dir;
  std::string cfg, base, session;
  std::unique_ptr<TVEXOThread> thread;
  bool started = false;
  int restarts = 0;
};

const char* const kSettingsSaved = "message=Settings%20saved.";

// AE title and two new DICOM instances (one with TLS) are set through the pages;
// after the restart DCMTK's echoscu reaches both under the new title, and the file
// written is well-formed and keeps the element no page knows.
TEST(ServerSettingsPages, NewTitleAndInstancesServeAfterTheRestart) {
  VEXO_REQUIRE_TOOL("curl", "echoscu", "xmllint");
  const testing::TTestCerts& certs = testing::TestCerts();
  // The server resolves certificate names in the folder beside the program, which
  // every run of this program shares: the names are this process's own (the test
  // certificates are made per process) and go again at the end.
  const std::string certDir = GetProgramCertsDir();
  std::filesystem::create_directories(certDir);
  const std::string certName = "settings-pages-" + std::to_string(::getpid());
  struct TRemoveCerts {
    std::string base;
    ~TRemoveCerts() {
      std::error_code ec;
      for (const char* ext : {".pem", ".key"}) std::filesystem::remove(base + ext, ec);
    }
  } removeCerts{certDir + certName};
  std::filesystem::copy_file(certs.serverCert, certDir + certName + ".pem",
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(certs.serverKey, certDir + certName + ".key",
                             std::filesystem::copy_options::overwrite_existing);

  TSettingsPagesServer server;
  ASSERT_TRUE(server.started);
  ASSERT_EQ(server.session.size(), 40u);
  RegisterDicomNode(*server.thread->Server()->DB(), "ECHONODE", "127.0.0.1");
  EXPECT_NE(server.Post("insertdicom", {{"dicom_aetitle", "NEWAE"},
                                        {"dicom_videoconverter", "ffmpeg"},
                                        {"dicom_maxcachesize", "128"},
                                        {"dicom_removedatathreshold", "110"},
                                        {"common_removedataolderthandays", "-1"}})
                .find(kSettingsSaved),
            std::string::npos);
  const std::string newPort = reptest::FreePort("127.0.0.1"), tlsPort = reptest::FreePort("127.0.0.1");
  EXPECT_NE(server.Post("insertdicominstance",
                        {{"instanceno", "1"}, {"dicom_bind", "127.0.0.1"}, {"dicom_port", newPort}})
                .find(kSettingsSaved),
            std::string::npos);
  EXPECT_NE(server.Post("insertdicominstance", {{"instanceno", "2"},
                                                {"dicom_bind", "127.0.0.1"},
                                                {"dicom_port", tlsPort},
                                                {"dicom_sslengine", "True"},
                                                {"dicom_sslcertificatefile", certName + ".pem"},
                                                {"dicom_sslcertificatekeyfile", certName + ".key"}})
                .find(kSettingsSaved),
            std::string::npos);
  ASSERT_TRUE(server.Restart());

  const std::string echo = "TCP_NODELAY=1 echoscu -to 5 -aet ECHONODE -aec NEWAE ";
  auto plain = testkit::RunCommand(echo + "127.0.0.1 " + newPort + " 2>&1");
  EXPECT_EQ(plain.exitCode, 0) << plain.output;
  auto tls = testkit::RunCommand(echo + "+tls " + ShellQuote(certs.clientKey) + " " + ShellQuote(certs.clientCert) +
                                 " +cf " + ShellQuote(certs.caCert) + " 127.0.0.1 " + tlsPort + " 2>&1");
  EXPECT_EQ(tls.exitCode, 0) << tls.output;

  EXPECT_EQ(testkit::RunCommand("xmllint --noout " + ShellQuote(server.cfg) + " 2>&1").exitCode, 0);
  const std::string text = testkit::ReadFile(server.cfg);
  EXPECT_NE(text.find("<Unknown Keep=\"me\">"), std::string::npos) << text;
  EXPECT_NE(text.find("AETitle=\"NEWAE\""), std::string::npos) << text;
  EXPECT_FALSE(server.thread->Failed());
}

// Error e-mail switched on through the SMTP form: after the restart the "Test" link
// delivers the test line to a local SMTP server.
TEST(ServerSettingsPages, TestMailReachesTheSmtpServerOnceErrorMailIsOn) {
  VEXO_REQUIRE_TOOL("curl", "python3");
  testing::TSmtpSink sink("plain");
  // No real waiting for the sender's first check and its interval.
  ServerLog().Sender().SetTiming({0, 20});
  TSettingsPagesServer server;
  ASSERT_TRUE(server.started);
  ASSERT_EQ(server.session.size(), 40u);
  EXPECT_NE(server.Post("insertsmtp", {{"smtp_server", "127.0.0.1"},
                                       {"smtp_port", sink.Port()},
                                       {"smtp_address", "pacs@example.org"},
                                       {"smtp_user", testing::TSmtpSink::kUser},
                                       {"smtp_password", testing::TSmtpSink::kPassword},
                                       {"smtp_toaddress", "admin@example.org"},
                                       {"smtp_subject", "Server errors"},
                                       {"smtp_connectionsecurity", "None"},
                                       {"smtp_onerror", "True"}})
                .find(kSettingsSaved),
            std::string::npos);
  ASSERT_TRUE(server.Restart());
  EXPECT_NE(server.Get("admin/settings/smtptest").find("message=A%20log%20message"), std::string::npos);
  auto mail = sink.NextMail(30000);
  std::vector<std::string> lines;
  ServerLog().GetAllLogLines(lines);
  std::string mailLines;  // the sender's report when the mail did not come
  for (const auto& line : lines)
    if (LowerCase(line).find("mail") != std::string::npos) mailLines += line + "\n";
  EXPECT_NE(mail["body"].find("This is a test for e-mail error messages."), std::string::npos)
      << mail["body"] << mailLines;
}

}  // namespace
}  // namespace vexo
