// The watchdog program's command line and daemon.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "guard/GuardDaemon.h"
#include "testkit/RecordingLog.h"
#include "testkit/TestKit.h"

namespace vexo {
namespace {

using testkit::ShellQuote;

// -i writes the unit and the init script below VEXO_INSTALL_ROOT, with the server's
// configuration file it was given; -u removes both.
TEST(GuardDaemonTest, InstallWritesTheUnitAndTheInitScriptAndUninstallRemovesThem) {
  testkit::TTempDir dir;
  const std::string bin = VEXO_GUARD_BIN;
  const std::string env = "VEXO_INSTALL_ROOT=" + ShellQuote(dir / "root") + " ";
  const std::string config = "/etc/vexo server/it's.cfg";
  auto install = testkit::RunCommand(env + ShellQuote(bin) + " " + ShellQuote(config) + " -i 2>&1");
  ASSERT_EQ(install.exitCode, 0) << install.output;

  const std::string unit = testkit::ReadFile(dir / "root/etc/systemd/system/vexoguard.service");
  EXPECT_NE(unit.find("ExecStart=" + ShellQuote(bin) + " '/etc/vexo server/it'\\''s.cfg' -r\n"), std::string::npos)
      << unit;
  EXPECT_NE(unit.find("Description=VEXO Guard\n"), std::string::npos) << unit;
  // A package that restarts the watchdog keeps the dpkg the watchdog started.
  EXPECT_NE(unit.find("\nKillMode=process\n"), std::string::npos) << unit;
  const std::string script = dir / "root/etc/init.d/vexoguard";
  struct stat st {};
  ASSERT_EQ(::stat(script.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  const std::string text = testkit::ReadFile(script);
  EXPECT_NE(text.find("# Provides:          vexoguard\n"), std::string::npos) << text;
  EXPECT_LT(text.find(". /lib/lsb/init-functions\n"), text.find("start-stop-daemon")) << text;
  // Below the root folder, like the service files.
  EXPECT_NE(text.find("PIDFILE=" + ShellQuote(dir / "root/run/vexoguard.pid") + "\n"), std::string::npos) << text;
  auto syntax = testkit::RunCommand("sh -n " + ShellQuote(script) + " 2>&1");
  EXPECT_EQ(syntax.exitCode, 0) << syntax.output;

  // Without a file the program runs on the server's default configuration file.
  auto plain = testkit::RunCommand(env + ShellQuote(bin) + " -i 2>&1");
  ASSERT_EQ(plain.exitCode, 0) << plain.output;
  EXPECT_NE(testkit::ReadFile(dir / "root/etc/systemd/system/vexoguard.service").find("ExecStart=" + ShellQuote(bin) + " -r\n"),
            std::string::npos);

  // A service starts in "/": a file named relative to the current folder is written
  // as its absolute path.
  auto relative = testkit::RunCommand("cd " + ShellQuote(dir.Path()) + " && " + env + ShellQuote(bin) +
                                      " work/../vexoserver.cfg -i 2>&1");
  ASSERT_EQ(relative.exitCode, 0) << relative.output;
  const std::string absolute = ShellQuote(dir / "vexoserver.cfg") + " -r\n";
  EXPECT_NE(testkit::ReadFile(dir / "root/etc/systemd/system/vexoguard.service").find("ExecStart=" + ShellQuote(bin) + " " + absolute),
            std::string::npos)
      << testkit::ReadFile(dir / "root/etc/systemd/system/vexoguard.service");
  EXPECT_NE(testkit::ReadFile(script).find(" -- " + absolute), std::string::npos) << testkit::ReadFile(script);

  auto uninstall = testkit::RunCommand(env + ShellQuote(bin) + " -u 2>&1");
  EXPECT_EQ(uninstall.exitCode, 0) << uninstall.output;
  EXPECT_NE(::access(script.c_str(), F_OK), 0);
  EXPECT_NE(::access((dir / "root/etc/systemd/system/vexoguard.service").c_str(), F_OK), 0);
  EXPECT_EQ(testkit::RunCommand(ShellQuote(bin) + " --bogus 2>&1").exitCode, 2);
}

// The program runs in the foreground until SIGTERM, which ends its ten-minute start
// delay at once.
TEST(GuardDaemonTest, TheProgramStopsAtOnceOnSigtermDuringTheStartDelay) {
  testkit::TTempDir dir;
  auto r = testkit::RunCommand("cd " + ShellQuote(dir.Path()) + " && (" + ShellQuote(VEXO_GUARD_BIN) + " " +
                               ShellQuote(dir / "none.cfg") + " -r & pid=$!; sleep 1; kill -TERM $pid; wait $pid) 2>&1");
  EXPECT_EQ(r.exitCode, 0) << r.output;
}

TEST(GuardDaemonTest, StartAndStopAreLogged) {
  testkit::TRecordingLog log;
  TGuardOptions options;
  options.ConfigFile = "/nonexistent/vexoserver.cfg";
  TGuardDaemon daemon(log, options);
  EXPECT_TRUE(daemon.Start());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(daemon.Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The supervision thread's own first line comes between, once.
  std::string all = log.All();
  const std::string first = "VEXO Server Guard will start in ten minutes to monitor main process.\n";
  ASSERT_NE(all.find(first), std::string::npos) << all;
  all.erase(all.find(first), first.size());
  EXPECT_EQ(all, "VEXO Guard starting\nVEXO Guard started\nVEXO Guard stopping\nVEXO Guard stopped\n");
}

}  // namespace
}  // namespace vexo
