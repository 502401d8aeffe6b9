// The supervision loop against stand-ins: DCMTK's storescp answers the DICOM echo,
// a small HTTP listener answers the health checks as told, and a `sleep` started by
// a fake init script plays the server process (its pid file names it).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "base/ChildProcess.h"
#include "base/Service.h"
#include "base/Settings.h"
#include "guard/Guard.h"
#include "testkit/RecordingLog.h"
#include "testkit/TestKit.h"
#include "testkit/guard/GuardTestSupport.h"
#include "testkit/net/ReservedPort.h"
#include "testkit/net/TestCerts.h"

namespace vexo {
namespace {

using guardtest::HealthAnswer;
using testkit::ShellQuote;

class GuardLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((dir / "data").c_str(), 0700);
    dicomPort = testkit::ReservePort("127.0.0.1");
    ASSERT_TRUE(storescp.Start("storescp", {"-aet", "VEXO", std::to_string(dicomPort)}, false));
    ASSERT_TRUE(testkit::WaitUntil([&] { return Echo() == 0; }, 30000)) << "storescp did not answer";
    http.Answer("/rest/xml/login/ping", HealthAnswer("ping", "ok"));
    http.Answer("/rest/xml/login/testdb", HealthAnswer("testdb", "ok"));
    WriteConfig();
    ASSERT_EQ(testkit::RunCommand(ShellQuote(dir / "init.sh") + " start").exitCode, 0);
    ASSERT_TRUE(ServerUp());
  }
  // The fake server runs (its shell has become the program).
  bool ServerUp() {
    return testkit::WaitUntil([&] { return ProcessRunsProgram(fakes.Pid(), kSleep); });
  }
  void TearDown() override {
    guard.reset();
    if (testkit::WaitUntil([&] { return ProcessRunsProgram(fakes.Pid(), kSleep); }, 2000)) ::kill(fakes.Pid(), SIGKILL);
    if (other > 0) ::kill(other, SIGKILL);
  }
  int Echo() {
    return testkit::RunCommand("TCP_NODELAY=1 echoscu -to 5 -aec VEXO 127.0.0.1 " + std::to_string(dicomPort) + " 2>&1")
        .exitCode;
  }
  void WriteConfig(int port = 0) {
    if (port == 0) port = dicomPort;
    testkit::WriteFile(cfg, "<?xml version=\"1.0\"?>\n<CONFIG DataDir=\"" + dir / "data" + "\">\n  <Dicom AETitle=\"VEXO\">\n"
                                "    <Server0 Bind=\"127.0.0.1\" Port=\"" + std::to_string(port) +
                                "\"/>\n  </Dicom>\n  <Web>\n    <Server0 Port=\"" + std::to_string(http.Port()) +
                                "\"/>\n  </Web>\n</CONFIG>\n");
  }
  // Runs the watchdog until it has begun `passes` passes and the pass in progress ended.
  void RunPasses(long passes) {
    guard = std::make_unique<TGuardThread>(log, options);
    guard->Start();
    EXPECT_TRUE(testkit::WaitUntil([&] { return guard->Passes() >= passes; }, 120000)) << log.All();
    guard->Terminate();
    guard->WaitFor();
  }

  static constexpr const char* kSleep = "/usr/bin/sleep";
  testkit::TTempDir dir;
  std::string cfg = dir / "vexoserver.cfg";
  guardtest::TFakeSystem fakes{dir, "sleep 1000"};
  TGuardOptions options = fakes.Options(cfg, kSleep);
  guardtest::TStandInHttp http;
  int dicomPort = 0;
  TChildProcess storescp;
  testkit::TRecordingLog log;
  std::unique_ptr<TGuardThread> guard;
  pid_t other = -1;
};

// A healthy server: every tenth pass tests process, echo and ping, every sixtieth
// the database too (passes 0, 60, 120), and nothing is restarted.
TEST_F(GuardLoopTest, AHealthyServerIsTestedEveryTenthPassAndItsDatabaseEverySixtieth) {
  VEXO_REQUIRE_TOOL("storescp", "echoscu");
  options.PassMs = 2;
  RunPasses(125);
  const long passes = guard->Passes();
  ASSERT_GE(passes, 125);
  ASSERT_LT(passes, 10000);
  EXPECT_EQ(http.Requests("/rest/xml/login/ping"), (passes - 1) / 10 + 1) << passes;
  EXPECT_EQ(http.Requests("/rest/xml/login/testdb"), (passes - 1) / 60 + 1) << passes;
  EXPECT_GE(http.Requests("/rest/xml/login/testdb"), 3);
  EXPECT_EQ(log.Count("DICOM ping success."), (passes - 1) / 10 + 1);
  EXPECT_EQ(log.Count("VEXO Server test failed."), 0) << log.All();
  EXPECT_EQ(fakes.Calls("init"), std::vector<std::string>{"start"});  // only the test's own start
  // The drop folders are made for the administration pages, readable by the service only.
  struct stat st {};
  ASSERT_EQ(::stat((dir / "data/updates/deb/old").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(::stat((dir / "data/updates/etc/old").c_str(), &st), 0);
}

// The answers of the ping: which pass and which restart the server (three
// attempts, then the restart through the init script, stop and start).
TEST_F(GuardLoopTest, AnAnswerOtherThanOkRestartsTheServer) {
  VEXO_REQUIRE_TOOL("storescp", "echoscu");
  const struct {
    std::string body;
    bool passes;
  } cases[] = {
      {HealthAnswer("ping", "fail"), false},
      {HealthAnswer("ping", "OK"), true},        // the status is read in any case
      {HealthAnswer("ping", "ok", "OK"), false},  // the text is not
      {"<reply stat=\"ok\"><ping>ok</ping></reply>", false},
      {"<rsp stat=\"ok\"></rsp>", false},
      {"<html><body>Error</body></html", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ::unlink((dir / "init.calls").c_str());
    http.Answer("/rest/xml/login/ping", c.body);
    const pid_t before = fakes.Pid();
    log.Clear();
    options.PassMs = 1000;  // one test pass, then the stop ends the wait
    RunPasses(1);
    if (c.passes) {
      EXPECT_TRUE(fakes.Calls("init").empty());
      EXPECT_EQ(log.Count("Http ping success."), 1) << log.All();
      EXPECT_EQ(fakes.Pid(), before);
    } else {
      EXPECT_EQ(fakes.Calls("init"), (std::vector<std::string>{"stop", "start"})) << log.All();
      for (const char* line : {"Http ping failed for the 1. time.", "Http ping failed for the 2. time.",
                               "Http ping failed for the 3. time.", "Http test failed.",
                               "VEXO Server test failed. Trying to restart."})
        EXPECT_EQ(log.Count(line), 1) << line << "\n" << log.All();
      EXPECT_EQ(log.Count("Test DB"), 0) << "the chain stops at the first failure";
      EXPECT_NE(fakes.Pid(), before);
      EXPECT_TRUE(ServerUp());
      EXPECT_FALSE(ProcessRunsProgram(before, kSleep));
    }
  }
}

// Without the process the network tests are not run; a stop that fails leads to
// the kill of the pid the pid file names, and only while it runs the server's
// program: another program behind that pid is never signalled. A server that is
// gone already leaves nothing to kill, which is no error.
TEST_F(GuardLoopTest, TheKillTakesOnlyTheServersOwnPid) {
  VEXO_REQUIRE_TOOL("storescp", "echoscu");
  options.PassMs = 1000;
  testkit::WriteFile(dir / "stop.fail", "");  // the fake init script's stop fails
  ::unlink((dir / "init.calls").c_str());

  // Another program behind the pid file: not the server, not killed.
  TChildProcess tail;
  ASSERT_TRUE(tail.Start("tail", {"-f", "/dev/null"}, false));
  const pid_t server = fakes.Pid();
  testkit::WriteFile(fakes.PidFile(), std::to_string(tail.Pid()) + "\n");
  RunPasses(1);
  EXPECT_EQ(log.Count("VEXO process not found."), 1) << log.All();
  EXPECT_EQ(log.Count("Test DICOM ping"), 0);
  EXPECT_EQ(log.Count("Killing Server"), 1);
  EXPECT_EQ(log.Count("Failed to kill server"), 0) << log.All();
  EXPECT_EQ(::kill(tail.Pid(), 0), 0) << "a program that is not the server is never signalled";
  EXPECT_EQ(fakes.Calls("init"), (std::vector<std::string>{"stop", "start"}));
  other = server;  // the first fake server, left behind by the test

  // The server's own pid: killed when the stop fails, then started again.
  ::unlink((dir / "init.calls").c_str());
  log.Clear();
  ASSERT_TRUE(ServerUp());
  const pid_t running = fakes.Pid();
  http.Answer("/rest/xml/login/ping", HealthAnswer("ping", "fail"));
  RunPasses(1);
  EXPECT_EQ(log.Count("Killing Server"), 1) << log.All();
  EXPECT_EQ(log.Count("Failed to kill server"), 0) << log.All();
  EXPECT_FALSE(ProcessRunsProgram(running, kSleep));
  EXPECT_TRUE(ServerUp());

  // Killed with SIGKILL before the pass (the pid file still names it): the failed stop
  // finds no server to kill and the start follows, without an error.
  ::unlink((dir / "init.calls").c_str());
  log.Clear();
  const pid_t killed = fakes.Pid();
  ::kill(killed, SIGKILL);
  ASSERT_TRUE(testkit::WaitUntil([&] { return !ProcessRunsProgram(killed, kSleep); }));
  http.Answer("/rest/xml/login/ping", HealthAnswer("ping", "ok"));
  RunPasses(1);
  EXPECT_EQ(log.Count("VEXO process not found."), 1) << log.All();
  EXPECT_EQ(log.Count("Failed to kill server"), 0) << log.All();
  EXPECT_EQ(log.Count("Failed to start server"), 0) << log.All();
  EXPECT_EQ(fakes.Calls("init"), (std::vector<std::string>{"stop", "start"}));
  EXPECT_TRUE(ServerUp());
}

TEST_F(GuardLoopTest, ADicomEchoThatFailsEndsTheChainAndAMissingConfigurationTestsNothing) {
  VEXO_REQUIRE_TOOL("storescp", "echoscu");
  options.PassMs = 1000;
  WriteConfig(testkit::ReservePort("127.0.0.1"));  // nobody listens there
  RunPasses(1);
  for (const char* line : {"DICOM ping failed for the 1. time.", "DICOM ping failed for the 3. time.",
                           "DICOM ping failed.", "VEXO Server test failed. Trying to restart."})
    EXPECT_EQ(log.Count(line), 1) << line << "\n" << log.All();
  EXPECT_EQ(log.Count("Unable to connect to 127.0.0.1:"), 3);
  EXPECT_EQ(log.Count("Test http ping"), 0);
  EXPECT_EQ(http.Requests("/rest/xml/login/ping"), 0);

  ::unlink(cfg.c_str());
  ::unlink((dir / "init.calls").c_str());
  log.Clear();
  RunPasses(1);
  EXPECT_EQ(log.Count("Failed to find vexo server configuration file!"), 1) << log.All();
  EXPECT_EQ(log.Count("Test process"), 0);
  EXPECT_TRUE(fakes.Calls("init").empty());

  // A configuration file that is not XML ends the pass, not the supervision.
  testkit::WriteFile(cfg, "<CONFIG");
  log.Clear();
  options.PassMs = 1;
  RunPasses(25);
  EXPECT_GE(log.Count("Exception in the test pass. Message:"), 3) << log.All();
}

// With TLS on the first instances the echo, the ping and the database test run over
// TLS, pinned to the certificate file the instance names in the server's
// certificate folder: storescp and openssl s_server with that certificate pass, the
// same peers with another certificate under that name fail and restart the server.
TEST(GuardTlsTest, TheTestsUseTlsPinnedToTheInstancesCertificate) {
  VEXO_REQUIRE_TOOL("storescp", "openssl");
  const auto& certs = testing::TestCerts();
  for (const bool matching : {true, false}) {
    SCOPED_TRACE(matching ? "the server's certificate" : "another certificate under its name");
    testkit::TTempDir dir;
    guardtest::TFakeSystem fakes(dir, "sleep 1000");
    const std::string cfg = dir / "vexoserver.cfg";
    TGuardOptions options = fakes.Options(cfg, "/usr/bin/sleep");
    options.PassMs = 1000;
    ::mkdir((dir / "certs").c_str(), 0700);
    testkit::WriteFile(dir / "certs/listener.cert", testkit::ReadFile(matching ? certs.serverCert : certs.wrongHostCert));
    const int dicomPort = testkit::ReservePort("127.0.0.1"), webPort = testkit::ReservePort("127.0.0.1");
    TChildProcess storescp, https;
    ASSERT_TRUE(storescp.Start("storescp", {"+tls", certs.serverKey, certs.serverCert, "-ic", "-aet", "VEXO",
                                            std::to_string(dicomPort)}, false));
    const std::string www = dir / "www";
    for (const char* f : {"ping", "testdb"}) {
      std::filesystem::create_directories(www + "/rest/xml/login");
      testkit::WriteFile(www + "/rest/xml/login/" + f, HealthAnswer(f, "ok"));
    }
    // s_server -WWW serves the files of its working folder.
    ASSERT_TRUE(https.Start("sh", {"-c", "cd " + ShellQuote(www) + " && exec openssl s_server -quiet -accept 127.0.0.1:" +
                                             std::to_string(webPort) + " -cert " + ShellQuote(certs.serverCert) +
                                             " -key " + ShellQuote(certs.serverKey) + " -WWW"}, false));
    ASSERT_TRUE(testkit::WaitUntil([&] {
      return testkit::RunCommand("openssl s_client -connect 127.0.0.1:" + std::to_string(webPort) +
                                 " </dev/null >/dev/null 2>&1").exitCode == 0 &&
             testkit::RunCommand("openssl s_client -connect 127.0.0.1:" + std::to_string(dicomPort) +
                                 " </dev/null >/dev/null 2>&1").exitCode == 0;
    }));
    testkit::WriteFile(cfg, "<CONFIG DataDir=\"" + dir / "data" + "\"><Dicom AETitle=\"VEXO\"><Server0 Port=\"" +
                                std::to_string(dicomPort) +
                                "\" SSLEngine=\"True\" SSLCertificateFile=\"listener.cert\"/></Dicom><Web><Server0 Port=\"" +
                                std::to_string(webPort) +
                                "\" SSLEngine=\"True\" SSLCertificateFile=\"listener.cert\"/></Web></CONFIG>");
    ASSERT_EQ(testkit::RunCommand(ShellQuote(dir / "init.sh") + " start").exitCode, 0);
    ASSERT_TRUE(testkit::WaitUntil([&] { return ProcessRunsProgram(fakes.Pid(), "/usr/bin/sleep"); }));
    testkit::TRecordingLog log;
    {
      TGuardThread guard(log, options);
      guard.Start();
      ASSERT_TRUE(testkit::WaitUntil([&] { return guard.Passes() >= 1; }));
      guard.Terminate();
      guard.WaitFor();
    }
    if (matching) {
      for (const char* line : {"DICOM ping success.", "Http ping success.", "Test DB success."})
        EXPECT_EQ(log.Count(line), 1) << line << "\n" << log.All();
      EXPECT_TRUE(fakes.Calls("init").size() == 1) << log.All();
    } else {
      EXPECT_EQ(log.Count("DICOM ping failed."), 1) << log.All();
      EXPECT_EQ(log.Count("VEXO Server test failed. Trying to restart."), 1);
    }
    if (testkit::WaitUntil([&] { return ProcessRunsProgram(fakes.Pid(), "/usr/bin/sleep"); }, 2000))
      ::kill(fakes.Pid(), SIGKILL);
  }
}

// The server program is the one the installed service starts, wherever the build or
// the installation put it (a quote in its path included); only without an init
// script naming one, "vexoserver" beside the watchdog. Below a root folder other
// than "/" the pid file is the service's there and systemd is never asked.
TEST(GuardOptionsTest, TheServerProgramIsTheOneTheInstalledServiceStarts) {
  testkit::TTempDir root;
  const std::string beside = ProgramPath().substr(0, ProgramPath().rfind('/') + 1) + "vexoserver";
  EXPECT_EQ(ResolveGuardOptions(InstalledGuardOptions(root.Path())).ServerProgram, beside);
  for (const std::string program : {"/opt/vexo/bin/vexoserver", "/srv/it's here/vexoserver"}) {
    InstallService(root.Path(), TServiceDefinition{"vexoserver", "Medical Server", "VEXO Server", program, "/etc/v.cfg", {}});
    const TGuardOptions options = ResolveGuardOptions(InstalledGuardOptions(root.Path()));
    EXPECT_EQ(options.ServerProgram, program);
    EXPECT_EQ(options.InitScript, root / "etc/init.d/vexoserver");
    EXPECT_EQ(options.PidFile, root / "run/vexoserver.pid");
    EXPECT_EQ(options.Systemctl, "");
  }
  const TGuardOptions system = InstalledGuardOptions("/");
  EXPECT_EQ(system.InitScript, "/etc/init.d/vexoserver");
  EXPECT_EQ(system.PidFile, "/run/vexoserver.pid");
  EXPECT_EQ(system.Systemctl, "systemctl");
}

// A stop request ends the start delay at once; no pass runs afterwards.
TEST_F(GuardLoopTest, AStopDuringTheStartDelayEndsTheThreadAtOnce) {
  options.StartDelayMs = 600000;
  guard = std::make_unique<TGuardThread>(log, options);
  guard->Start();
  guard->Terminate();
  EXPECT_TRUE(testkit::WaitUntil([&] { return guard->Finished(); }, 5000));
  EXPECT_EQ(guard->Passes(), 0);
  EXPECT_EQ(log.Count("VEXO Server Guard will start in ten minutes to monitor main process."), 1) << log.All();
}

}  // namespace
}  // namespace vexo
