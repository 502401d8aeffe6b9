// The settings pages in the running server: what an administrator changes there is
// written by the restart and serves after it.
#include <gtest/gtest.h>

#include <filesystem>

#include "server/Daemon.h"
#include "server/Server.h"
#include "server/base/Log.h"
#include "server/base/Settings.h"
#include "testkit/TestKit.h"
#include "testkit/db/RepTestSupport.h"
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

// Whether the log holds a reload followed by a successful activation.
bool SettingsPagesReloaded() {
  std::vector<std::string> lines;
  ServerLog().GetAllLogLines(lines);  // newest first
  bool activated = false;
  for (const auto& line : lines) {
    if (line.find("Server successfully activated.") != std::string::npos) activated = true;
    if (line.find("Reload settings.") != std::string::npos) return activated;
  }
  return false;
}

// AE title and two new DICOM instances (one with TLS) are set through the pages;
// after the restart DCMTK's echoscu reaches both under the new title, and the file
// written is well-formed and keeps the element no page knows.
TEST(ServerSettingsPages, NewTitleAndInstancesServeAfterTheRestart) {
  VEXO_REQUIRE_TOOL("curl", "echoscu", "xmllint");
  const testing::TTestCerts& certs = testing::TestCerts();
  // The server resolves certificate names in the folder beside the program.
  const std::string certDir = GetProgramCertsDir();
  std::filesystem::create_directories(certDir);
  std::filesystem::copy_file(certs.serverCert, certDir + "settings-pages.pem",
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(certs.serverKey, certDir + "settings-pages.key",
                             std::filesystem::copy_options::overwrite_existing);

  testkit::TTempDir dir;
  std::filesystem::create_directories(dir / "data");
  std::filesystem::create_directories(dir / "storage");
  auto install = testkit::RunCommand("bash " + ShellQuote(testkit::SourceDir() + "/scripts/install-data.sh") + " " +
                                     ShellQuote(dir / "data") + " 2>&1");
  ASSERT_EQ(install.exitCode, 0) << install.output;
  const std::string webPort = reptest::FreePort("127.0.0.1"), oldPort = reptest::FreePort("127.0.0.1");
  const std::string cfg = dir / "settings.cfg";
  testkit::WriteFile(cfg, "<?xml version=\"1.0\"?>\n<CONFIG DataDir=\"" + dir / "data" +
                              "\">\n  <DB Host=\"\" Database=\"" + dir / "data/settings.fdb" +
                              "\"/>\n  <Storage><File Path=\"" + dir / "storage" +
                              "\"/></Storage>\n  <Web><Server0 Bind=\"127.0.0.1\" Port=\"" + webPort +
                              "\"/></Web>\n  <Dicom AETitle=\"VEXO\"><Server0 Bind=\"127.0.0.1\" Port=\"" + oldPort +
                              "\"/></Dicom>\n  <Unknown Keep=\"me\"><Child/></Unknown>\n</CONFIG>\n");
  TVEXOThread thread({cfg});
  thread.SetPollInterval(20);
  thread.Start();
  ASSERT_TRUE(WaitUntil([&] { return thread.Activated(); }));
  ASSERT_FALSE(thread.Failed());
  RegisterDicomNode(*thread.Server()->DB(), "ECHONODE", "127.0.0.1");
  const std::string base = "http://127.0.0.1:" + webPort + "/";
  const std::string id = SettingsPagesAdminSession(base);
  ASSERT_EQ(id.size(), 40u);
  auto post = [&](const std::string& function, const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string args = "curl -s --max-time 60 -o /dev/null -D - -H " + ShellQuote("Cookie: vexoserverid=" + id);
    for (const auto& [name, value] : fields) args += " --data-urlencode " + ShellQuote(name + "=" + value);
    return testkit::RunCommand(args + " " + ShellQuote(base + "admin/settings/" + function) + " 2>&1").output;
  };
  const std::string saved = "message=Settings%20saved.";
  EXPECT_NE(post("insertdicom", {{"dicom_aetitle", "NEWAE"},
                                 {"dicom_videoconverter", "ffmpeg"},
                                 {"dicom_maxcachesize", "128"},
                                 {"dicom_removedatathreshold", "110"},
                                 {"common_removedataolderthandays", "-1"}})
                .find(saved),
            std::string::npos);
  const std::string newPort = reptest::FreePort("127.0.0.1"), tlsPort = reptest::FreePort("127.0.0.1");
  EXPECT_NE(post("insertdicominstance", {{"instanceno", "1"}, {"dicom_bind", "127.0.0.1"}, {"dicom_port", newPort}})
                .find(saved),
            std::string::npos);
  EXPECT_NE(post("insertdicominstance", {{"instanceno", "2"},
                                         {"dicom_bind", "127.0.0.1"},
                                         {"dicom_port", tlsPort},
                                         {"dicom_sslengine", "True"},
                                         {"dicom_sslcertificatefile", "settings-pages.pem"},
                                         {"dicom_sslcertificatekeyfile", "settings-pages.key"}})
                .find(saved),
            std::string::npos);
  const std::string restart = testkit::RunCommand("curl -s --max-time 60 -o /dev/null -D - -H " +
                                                  ShellQuote("Cookie: vexoserverid=" + id) + " " + base +
                                                  "admin/restart 2>&1")
                                  .output;
  EXPECT_NE(restart.find("Location: "), std::string::npos) << restart;
  ASSERT_TRUE(WaitUntil([] { return SettingsPagesReloaded(); }));

  const std::string echo = "TCP_NODELAY=1 echoscu -to 5 -aet ECHONODE -aec NEWAE ";
  auto plain = testkit::RunCommand(echo + "127.0.0.1 " + newPort + " 2>&1");
  EXPECT_EQ(plain.exitCode, 0) << plain.output;
  auto tls = testkit::RunCommand(echo + "+tls " + ShellQuote(certs.clientKey) + " " + ShellQuote(certs.clientCert) +
                                 " +cf " + ShellQuote(certs.caCert) + " 127.0.0.1 " + tlsPort + " 2>&1");
  EXPECT_EQ(tls.exitCode, 0) << tls.output;

  EXPECT_EQ(testkit::RunCommand("xmllint --noout " + ShellQuote(cfg) + " 2>&1").exitCode, 0);
  const std::string text = testkit::ReadFile(cfg);
  EXPECT_NE(text.find("<Unknown Keep=\"me\">"), std::string::npos) << text;
  EXPECT_NE(text.find("AETitle=\"NEWAE\""), std::string::npos) << text;
  thread.Terminate();
  thread.WaitFor();
  EXPECT_FALSE(thread.Failed());
}

}  // namespace
}  // namespace vexo
