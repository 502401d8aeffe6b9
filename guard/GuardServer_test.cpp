// The watchdog against the real server program: `vexoserver -r` on reserved ports,
// started and stopped by a fake init script that keeps its pid file, a fake
// `service` and a fake dpkg in the test folder. The administration pages fill the
// drop folders through curl; DCMTK's echoscu judges the server.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <memory>

#include "guard/Guard.h"
#include "testkit/RecordingLog.h"
#include "testkit/TestKit.h"
#include "testkit/guard/GuardTestSupport.h"
#include "testkit/net/ReservedPort.h"

namespace vexo {
namespace {

using testkit::ShellQuote;
namespace fs = std::filesystem;

std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) names.push_back(it->path().filename().string());
  return names;
}

class GuardServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((dir / "data").c_str(), 0700);
    ::mkdir((dir / "storage").c_str(), 0700);
    dicomPort = testkit::ReservePort("127.0.0.1");
    webPort = testkit::ReservePort("127.0.0.1");
    testkit::WriteFile(cfg, "<?xml version=\"1.0\"?>\n<CONFIG DataDir=\"" + dir / "data" + "\">\n  <DB Host=\"\" Database=\"" +
                                dir / "data/guard.fdb" + "\"/>\n  <Storage><File Path=\"" + dir / "storage" +
                                "\"/></Storage>\n  <Dicom AETitle=\"VEXO\" WatchdogIdentity=\"sentinel\">\n    <Server0 Bind=\"127.0.0.1\" Port=\"" +
                                std::to_string(dicomPort) + "\"/>\n  </Dicom>\n  <Web>\n    <Server0 Bind=\"127.0.0.1\" Port=\"" +
                                std::to_string(webPort) + "\"/>\n  </Web>\n</CONFIG>\n");
    ::chmod(cfg.c_str(), 0640);
    options.PassMs = 100;
    options.AttemptPauseMs = 500;
    // The real server needs real time to open its database and listeners after a
    // start; a shorter wait would test it while it still starts and restart it again.
    options.RestartWaitMs = 30000;
    auto node = testkit::RunCommand(ShellQuote(VEXO_SERVER_BIN) + " " + ShellQuote(cfg) + " --add-node ECHOSCU 127.0.0.1 2>&1");
    ASSERT_EQ(node.exitCode, 0) << node.output;
    ASSERT_EQ(testkit::RunCommand(ShellQuote(dir / "init.sh") + " start").exitCode, 0);
    ASSERT_TRUE(testkit::WaitUntil([&] { return Echo("VEXO"); }, 180000)) << ServerLog();
  }
  void TearDown() override {
    guard.reset();
    testkit::RunCommand(ShellQuote(dir / "init.sh") + " stop");
    if (::testing::Test::HasFailure()) std::fprintf(stderr, "--- watchdog\n%s\n", log.All().c_str());
  }
  std::string ServerLog() const {
    return ::access((dir / "server.log").c_str(), R_OK) == 0 ? testkit::ReadFile(dir / "server.log") : "";
  }
  bool Echo(const std::string& calledAE) const {
    // echoscu calls as the DICOM node the test registered (the watchdog's own
    // identity, configured as "sentinel" on both sides, shows in its log).
    return testkit::RunCommand("TCP_NODELAY=1 echoscu -to 10 -aet ECHOSCU -aec " + calledAE + " 127.0.0.1 " +
                               std::to_string(dicomPort) +
                               " >/dev/null 2>&1")
               .exitCode == 0;
  }
  void StartGuard() {
    guard = std::make_unique<TGuardThread>(log, options);
    guard->Start();
  }
  // The administrator's session (the password the database creation wrote).
  std::string AdminCookie() {
    const std::string text = testkit::ReadFile(dir / "data/initial-admin-password.txt");
    const std::string password = text.substr(text.find('\n') + 1, text.find('\n', text.find('\n') + 1) - text.find('\n') - 1);
    auto r = testkit::RunCommand("curl -s -o /dev/null -D - --data-urlencode loginname=admin --data-urlencode passwd=" +
                                 ShellQuote(password) + " " + ShellQuote(Base() + "login/verify"));
    const size_t at = r.output.find("vexoserverid=");
    EXPECT_NE(at, std::string::npos) << r.output;
    return at == std::string::npos ? "" : r.output.substr(at + 13, r.output.find_first_of(";\r\n", at) - at - 13);
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(webPort) + "/"; }
  // Uploads a file through an administration form; the status line's code.
  std::string Upload(const std::string& cookie, const std::string& function, const std::string& file,
                     const std::string& sentName) {
    auto r = testkit::RunCommand("curl -s -o /dev/null -w '%{http_code}' -H " + ShellQuote("Cookie: vexoserverid=" + cookie) +
                                 " -F " + ShellQuote("updatefile=@" + file + ";filename=" + sentName) + " " +
                                 ShellQuote(Base() + "admin/" + function));
    return r.output;
  }

  testkit::TTempDir dir;
  std::string cfg = dir / "vexoserver.cfg";
  guardtest::TFakeSystem fakes{dir, ShellQuote(VEXO_SERVER_BIN) + " " + ShellQuote(dir / "vexoserver.cfg") + " -r"};
  TGuardOptions options = fakes.Options(cfg, VEXO_SERVER_BIN);
  int dicomPort = 0, webPort = 0;
  testkit::TRecordingLog log;
  std::unique_ptr<TGuardThread> guard;
};

// All four tests pass against the running server; a SIGKILL is noticed at the next
// test pass, the server is started again through the init script and answers.
TEST_F(GuardServerTest, AKilledServerIsStartedAgainAndAnswers) {
  VEXO_REQUIRE_TOOL("echoscu", "curl");
  StartGuard();
  ASSERT_TRUE(testkit::WaitUntil([&] { return log.Count("Test DB success.") >= 1; }, 60000)) << log.All();
  EXPECT_EQ(log.Count("DICOM ping success."), log.Count("Http ping success.")) << log.All();
  EXPECT_EQ(log.Count("VEXO Server test failed."), 0);

  const pid_t first = fakes.Pid();
  ASSERT_TRUE(ProcessRunsProgram(first, VEXO_SERVER_BIN));
  ::kill(first, SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  // Ten passes of 100 ms stand for the ten seconds between test passes.
  ASSERT_TRUE(testkit::WaitUntil([&] { return fakes.Calls("init").size() >= 3; }, 12000)) << log.All();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
  EXPECT_LT(seconds, 12.0);
  EXPECT_EQ(fakes.Calls("init"), (std::vector<std::string>{"start", "stop", "start"}));
  EXPECT_EQ(log.Count("VEXO process not found."), 1) << log.All();
  EXPECT_EQ(log.Count("VEXO Server test failed. Trying to restart."), 1);
  ASSERT_TRUE(testkit::WaitUntil([&] { return Echo("VEXO"); }, 180000)) << ServerLog();
  EXPECT_NE(fakes.Pid(), first);
  EXPECT_TRUE(ProcessRunsProgram(fakes.Pid(), VEXO_SERVER_BIN));
  // The watchdog finds it well again.
  const int before = log.Count("Http ping success.");
  EXPECT_TRUE(testkit::WaitUntil([&] { return log.Count("Http ping success.") > before; }, 60000)) << log.All();
  EXPECT_EQ(log.Count("VEXO Server test failed."), 1);
}

// A backup restored through the administration page is swapped in with the server
// stopped: the old file stays under its time stamp, the new one is live with the
// old mode, and the restarted server runs on it. A file that is no configuration
// goes to "old" with a warning and changes nothing.
TEST_F(GuardServerTest, ARestoredBackupIsSwappedInAndAFileWithoutInstancesIsNot) {
  VEXO_REQUIRE_TOOL("echoscu", "curl");
  StartGuard();
  // The watchdog makes the drop folders the page writes into.
  ASSERT_TRUE(testkit::WaitUntil([&] { return fs::is_directory(dir / "data/updates/etc/old"); }, 30000)) << log.All();
  const std::string cookie = AdminCookie();
  ASSERT_FALSE(cookie.empty());
  auto backup = testkit::RunCommand("curl -s -H " + ShellQuote("Cookie: vexoserverid=" + cookie) + " " +
                                    ShellQuote(Base() + "admin/downloadbackup"));
  ASSERT_NE(backup.output.find("AETitle=\"VEXO\""), std::string::npos) << backup.output.substr(0, 2000);
  std::string restored = backup.output;
  restored.replace(restored.find("AETitle=\"VEXO\""), 14, "AETitle=\"VEXONEW\"");
  testkit::WriteFile(dir / "restore.bak", restored);
  const std::string old = testkit::ReadFile(cfg);
  EXPECT_EQ(Upload(cookie, "uploadconfig", dir / "restore.bak", "vexoserver_1.1.2026.bak"), "303");

  // The watchdog logs each step after taking it, so the server can answer before the
  // line of its start is written: wait for both.
  ASSERT_TRUE(testkit::WaitUntil([&] { return Echo("VEXONEW") && log.Count("Started services") >= 1; }, 180000))
      << log.All() << ServerLog();
  EXPECT_EQ(fakes.Calls("service"), (std::vector<std::string>{"vexoserver stop", "vexoserver start"}));
  EXPECT_EQ(log.Count("Stopped services"), 1) << log.All();
  EXPECT_EQ(log.Count("Copied file."), 1);
  EXPECT_EQ(log.Count("Started services"), 1);
  EXPECT_NE(testkit::ReadFile(cfg).find("AETitle=\"VEXONEW\""), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(cfg.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  std::vector<std::string> backups;
  for (const auto& name : FilesIn(dir.Path()))
    if (name.rfind("vexoserver.cfg_", 0) == 0) backups.push_back(name);
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups[0].size(), std::string("vexoserver.cfg_2026-01-01_00:00:00").size()) << backups[0];
  EXPECT_EQ(testkit::ReadFile(dir / backups[0]), old);
  EXPECT_TRUE(FilesIn(dir / "data/updates/etc").empty());
  EXPECT_EQ(FilesIn(dir / "data/updates/etc/old").size(), 1u);

  // Not a configuration: moved aside with a warning; the server is not touched.
  const std::string live = testkit::ReadFile(cfg);
  const std::string bad = dir / "data/updates/etc/bad.bak";
  testkit::WriteFile(bad, "<CONFIG DataDir=\"/elsewhere\"></CONFIG>");
  // The file is moved before its warning is logged: wait for the warning.
  const std::string warning = "The file \"" + bad + "\" is not a correct configuration file!";
  ASSERT_TRUE(testkit::WaitUntil([&] { return log.Count(warning) >= 1; }, 120000)) << log.All();
  EXPECT_TRUE(fs::exists(dir / "data/updates/etc/old/bad.bak"));
  EXPECT_FALSE(fs::exists(bad));
  EXPECT_EQ(log.Count(warning), 1) << log.All();
  EXPECT_EQ(testkit::ReadFile(cfg), live);
  EXPECT_EQ(fakes.Calls("service").size(), 2u);
}

// Packages uploaded through the administration page: only the signed one reaches
// dpkg, once; a second signed one waits while the first dpkg runs.
TEST_F(GuardServerTest, OnlyASignedPackageReachesDpkgOneAtATime) {
  VEXO_REQUIRE_TOOL("echoscu", "curl", "dpkg-deb", "ar", "openssl");
  guardtest::MakeKeyPair(dir.Path(), "update-key");
  guardtest::MakeKeyPair(dir.Path(), "other-key");
  const struct {
    guardtest::TPackageKind kind;
    const char* version;
  } kinds[] = {{guardtest::pkUnsigned, "2.0"}, {guardtest::pkTamperedData, "3.0"}, {guardtest::pkOtherKey, "4.0"},
               {guardtest::pkSigned, "1.0"}};
  std::vector<std::string> files;
  for (const auto& k : kinds)
    files.push_back(guardtest::MakePackage(dir.Path(), std::string("p") + k.version, k.kind, k.version));
  testkit::WriteFile(dir / "dpkg.hold", "");
  StartGuard();
  ASSERT_TRUE(testkit::WaitUntil([&] { return fs::is_directory(dir / "data/updates/deb/old"); }, 30000)) << log.All();
  const std::string cookie = AdminCookie();
  // The refused ones first: packages dropped in the same second are taken in the order
  // of their random names, and one left behind a running dpkg would wait for it.
  for (size_t i = 0; i + 1 < files.size(); ++i)
    EXPECT_EQ(Upload(cookie, "uploadupdate", files[i], "update.deb"), "303");
  ASSERT_TRUE(testkit::WaitUntil([&] { return log.Count("is not a correctly signed update package") == 3; }, 30000))
      << log.All();
  EXPECT_EQ(fakes.Calls("dpkg").size(), 0u);
  EXPECT_EQ(Upload(cookie, "uploadupdate", files.back(), "update.deb"), "303");
  ASSERT_TRUE(testkit::WaitUntil([&] { return fakes.Calls("dpkg").size() == 1; }, 30000)) << log.All();
  EXPECT_EQ(log.Count("is not a correctly signed update package"), 3) << log.All();

  // A second signed package waits for the running dpkg.
  const std::string second = guardtest::MakePackage(dir.Path(), "p5.0", guardtest::pkSigned, "5.0");
  EXPECT_EQ(Upload(cookie, "uploadupdate", second, "update.deb"), "303");
  const long passes = guard->Passes();
  ASSERT_TRUE(testkit::WaitUntil([&] { return guard->Passes() > passes + 25; }, 30000));
  EXPECT_EQ(fakes.Calls("dpkg").size(), 1u);
  EXPECT_EQ(FilesIn(dir / "data/updates/deb").size(), 1u) << "the second package waits in the drop folder";
  EXPECT_GE(log.Count("An update is still being installed."), 2);
  ::unlink((dir / "dpkg.hold").c_str());
  ASSERT_TRUE(testkit::WaitUntil([&] { return fakes.Calls("dpkg").size() == 2; }, 30000)) << log.All();
  ASSERT_TRUE(testkit::WaitUntil([&] { return log.Count("Update installed. dpkg exit status 0") == 2; }, 30000))
      << log.All();

  // Each call installs a signed package from "old", in the order of upload.
  const std::string prefix = "--force-confold -i " + (dir / "data/updates/deb/old/");
  std::vector<std::string> versions;
  for (const auto& call : fakes.Calls("dpkg")) {
    ASSERT_EQ(call.rfind(prefix, 0), 0u) << call;
    versions.push_back(testkit::RunCommand("dpkg-deb --field " + ShellQuote(call.substr(19)) + " Version").output);
  }
  EXPECT_EQ(versions, (std::vector<std::string>{"1.0\n", "5.0\n"}));
  EXPECT_EQ(FilesIn(dir / "data/updates/deb/old").size(), 5u);
  EXPECT_TRUE(FilesIn(dir / "data/updates/deb").empty());
}

// The watchdog program as built, against the server's service as the server
// program's -i writes it below a root folder of the test (VEXO_INSTALL_ROOT): the
// init script starts the server program where the build put it, and the watchdog
// takes that program from the script. A healthy server is left alone through the
// first test passes; one killed with SIGKILL is started again and answers.
TEST(GuardProgramTest, TheInstalledServiceIsLeftAloneWhileHealthyAndComesBackWhenKilled) {
  VEXO_REQUIRE_TOOL("echoscu", "start-stop-daemon");
  testkit::TTempDir dir;
  ::mkdir((dir / "data").c_str(), 0700);
  ::mkdir((dir / "storage").c_str(), 0700);
  const int dicomPort = testkit::ReservePort("127.0.0.1");
  const int webPort = testkit::ReservePort("127.0.0.1");
  const std::string cfg = dir / "vexoserver.cfg";
  testkit::WriteFile(cfg, "<?xml version=\"1.0\"?>\n<CONFIG DataDir=\"" + dir / "data" + "\">\n  <DB Host=\"\" Database=\"" +
                              dir / "data/guard.fdb" + "\"/>\n  <Storage><File Path=\"" + dir / "storage" +
                              "\"/></Storage>\n  <Dicom AETitle=\"VEXO\" WatchdogIdentity=\"sentinel\">\n    <Server0 Bind=\"127.0.0.1\" Port=\"" +
                              std::to_string(dicomPort) + "\"/>\n  </Dicom>\n  <Web>\n    <Server0 Bind=\"127.0.0.1\" Port=\"" +
                              std::to_string(webPort) + "\"/>\n  </Web>\n</CONFIG>\n");
  const std::string root = dir / "root";
  const std::string env = "VEXO_INSTALL_ROOT=" + ShellQuote(root) + " ";
  const std::string server = ShellQuote(VEXO_SERVER_BIN) + " " + ShellQuote(cfg);
  auto node = testkit::RunCommand(server + " --add-node ECHOSCU 127.0.0.1 2>&1");
  ASSERT_EQ(node.exitCode, 0) << node.output;
  auto install = testkit::RunCommand(env + server + " -i 2>&1");
  ASSERT_EQ(install.exitCode, 0) << install.output;
  const std::string init = ShellQuote(root + "/etc/init.d/vexoserver");
  auto pid = [&] {
    const std::string file = root + "/run/vexoserver.pid";
    return ::access(file.c_str(), F_OK) == 0 ? static_cast<pid_t>(std::atol(testkit::ReadFile(file).c_str())) : -1;
  };
  auto echo = [&] {
    return testkit::RunCommand("TCP_NODELAY=1 echoscu -to 10 -aet ECHOSCU -aec VEXO 127.0.0.1 " +
                               std::to_string(dicomPort) + " >/dev/null 2>&1")
               .exitCode == 0;
  };
  ASSERT_EQ(testkit::RunCommand(init + " start 2>&1").exitCode, 0);
  pid_t guard = -1;
  // Whatever fails below, the watchdog and the server end with the test.
  std::unique_ptr<void, std::function<void(void*)>> cleanup(&guard, [&](void*) {
    if (guard > 0 && ::kill(guard, SIGTERM) == 0) ::waitpid(guard, nullptr, 0);
    testkit::RunCommand(init + " stop 2>&1");
  });
  ASSERT_TRUE(testkit::WaitUntil(echo, 180000));
  const pid_t first = pid();
  ASSERT_TRUE(ProcessRunsProgram(first, VEXO_SERVER_BIN));

  // No start delay; a test pass every ten passes of 50 ms.
  guard = ::fork();
  ASSERT_GE(guard, 0);
  if (guard == 0) {
    ::setenv("VEXO_INSTALL_ROOT", root.c_str(), 1);
    ::setenv("VEXO_GUARD_START_DELAY_MS", "0", 1);
    ::setenv("VEXO_GUARD_PASS_MS", "50", 1);
    ::setenv("VEXO_GUARD_ATTEMPT_PAUSE_MS", "500", 1);
    // The real server needs real time to open its database and listeners after a restart.
    ::setenv("VEXO_GUARD_RESTART_WAIT_MS", "30000", 1);
    ::execl(VEXO_GUARD_BIN, VEXO_GUARD_BIN, cfg.c_str(), "-r", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Each test pass takes the files dropped into the configuration drop folder before its
  // tests; one that is no configuration goes to "old". A file taken means that the
  // passes before it, with their tests and any restart, have ended.
  const std::string drop = dir / "data/updates/etc";
  ASSERT_TRUE(testkit::WaitUntil([&] { return fs::is_directory(drop + "/old"); }, 30000));
  for (const char* name : {"first.bak", "second.bak", "third.bak"}) {
    testkit::WriteFile(drop + "/" + name, "<CONFIG DataDir=\"/elsewhere\"></CONFIG>");
    ASSERT_TRUE(testkit::WaitUntil([&] { return fs::exists(drop + "/old/" + name); }, 120000)) << name;
  }
  EXPECT_EQ(pid(), first) << "a healthy server was restarted";
  EXPECT_TRUE(ProcessRunsProgram(first, VEXO_SERVER_BIN));

  ::kill(first, SIGKILL);
  ASSERT_TRUE(testkit::WaitUntil([&] { return pid() != first && ProcessRunsProgram(pid(), VEXO_SERVER_BIN); }, 60000));
  EXPECT_TRUE(testkit::WaitUntil(echo, 180000));
}

}  // namespace
}  // namespace vexo
