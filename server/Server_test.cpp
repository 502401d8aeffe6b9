#include "server/Server.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "testkit/db/DbTestSupport.h"
#include "db/ConnectionPool.h"
#include "dicomctl/DicomControl.h"
#include "server/Daemon.h"
#include "server/base/Crypto.h"
#include "server/base/Log.h"
#include "server/base/Settings.h"
#include "server/base/StartupLogger.h"
#include "server/base/StrUtils.h"
#include "server/base/StorageControler.h"
#include "storage/DiskFileStore.h"
#include "testkit/TestKit.h"

namespace vexo {
namespace {

using namespace std::chrono_literals;
using testkit::WaitUntil;

std::string Config(const testkit::TTempDir& dir, const std::string& database, const std::string& extra = "") {
  return "<?xml version=\"1.0\"?>\n<CONFIG DataDir=\"" + dir / "data" + "\">\n  <DB Host=\"\" Database=\"" +
         database + "\"/>\n  <Storage><File Path=\"" + dir / "storage" + "\"/></Storage>\n" + extra + "</CONFIG>\n";
}

// A configuration whose DICOM server (AE title VEXO) has the given listeners.
std::string DicomConfig(const testkit::TTempDir& dir, const std::string& database, const std::string& listeners) {
  return Config(dir, database, "  <Dicom AETitle=\"VEXO\">\n" + listeners + "  </Dicom>\n");
}

void MakeDirs(const testkit::TTempDir& dir) {
  ::mkdir((dir / "data").c_str(), 0700);
  ::mkdir((dir / "storage").c_str(), 0700);
}

// The log lines in the order written.
std::vector<std::string> LogLines() {
  std::vector<std::string> lines;
  ServerLog().GetAllLogLines(lines);
  return {lines.rbegin(), lines.rend()};
}

// Index of the first line after `from` that contains text; -1 when none.
int FindLine(const std::vector<std::string>& lines, const std::string& text, int from = -1) {
  for (int i = from + 1; i < static_cast<int>(lines.size()); ++i)
    if (lines[i].find(text) != std::string::npos) return i;
  return -1;
}

// Each expected text appears after the previous one, starting after the line that
// holds marker (unique to the test).
void ExpectSequence(const std::string& marker, const std::vector<std::string>& texts) {
  auto lines = LogLines();
  int at = FindLine(lines, marker);
  ASSERT_GE(at, 0) << marker;
  for (const std::string& text : texts) {
    int next = FindLine(lines, text, at);
    EXPECT_GE(next, 0) << "missing after line " << at << ": " << text;
    if (next >= 0) at = next;
  }
}

TEST(ServerTest, ActivatesReloadsAnEditedConfigurationAndStops) {
  testkit::TTempDir dir;
  MakeDirs(dir);
  std::string cfg = dir / "vexo.cfg";
  testkit::WriteFile(cfg, Config(dir, dir / "data/server.fdb"));

  TVEXOThread thread({cfg, "-r"});
  thread.SetPollInterval(20);
  thread.Start();
  ASSERT_TRUE(WaitUntil([&] { return thread.Activated(); }));
  ASSERT_FALSE(thread.Failed());
  ExpectSequence("Used configuration file: " + cfg + ".",
                 {"Activated database.", "Used storage path: " + dir / "storage/.", "Activated storage.",
                  "Server successfully activated."});
  ExpectSequence("Server starting...", {"Version: " VEXO_VERSION, "Used configuration file: " + cfg + "."});
  EXPECT_EQ(TServer::AdminPasswordFile(), dir / "data/initial-admin-password.txt");
  EXPECT_EQ(access(TServer::AdminPasswordFile().c_str(), R_OK), 0);
  auto* store = dynamic_cast<TDiskFileStore*>(thread.Server()->StorageControler()->FindFileStore("file"));
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Path(), dir / "storage/");
  EXPECT_EQ(store->PathID(), "0001");

  // Another program edits the file; a reload through the handler the web servers get
  // takes the change over.
  testkit::WriteFile(cfg, Config(dir, dir / "data/server.fdb", "  <Dicom AETitle=\"EDITED\"/>\n"));
  EXPECT_NE(Settings().GetDicomAETitle(), "EDITED");
  thread.Server()->ReloadHandler()(nullptr, srtNone);
  ASSERT_TRUE(WaitUntil([&] {
    auto lines = LogLines();
    int at = FindLine(lines, "Used configuration file: " + cfg + ".");
    at = FindLine(lines, "Reload settings.", at);
    return at >= 0 && FindLine(lines, "Server successfully activated.", at) >= 0;
  }));
  EXPECT_EQ(Settings().GetDicomAETitle(), "EDITED");
  EXPECT_FALSE(thread.Server()->ReloadRequested());

  auto start = std::chrono::steady_clock::now();
  thread.Terminate();
  thread.WaitFor();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ExpectSequence("Reload settings.", {"Stopped database.", "Server successfully activated.", "Stopping Server!",
                                      "Stopped database.", "All controllers destroyed!", "Terminated"});
}

// The replication's own messages reach the server's log: peers configured without
// the TLS that replication demands leave the listener off, and the log says so.
TEST(ServerTest, ReplicationWritesItsMessagesToTheServerLog) {
  testkit::TTempDir dir;
  MakeDirs(dir);
  std::string cfg = dir / "replication.cfg";
  testkit::WriteFile(cfg, "<?xml version=\"1.0\"?>\n<CONFIG DataDir=\"" + dir / "data" +
                              "\">\n  <DB Host=\"\" Database=\"" + dir / "data/rep.fdb" +
                              "\">\n    <Replication Bind=\"127.0.0.1\" Port=\"0\" Peers=\"127.0.0.1:1\"/>\n"
                              "  </DB>\n  <Storage><File Path=\"" + dir / "storage" + "\"/></Storage>\n</CONFIG>\n");
  TVEXOThread thread({cfg});
  thread.SetPollInterval(20);
  thread.Start();
  ASSERT_TRUE(WaitUntil([&] { return thread.Activated(); }));
  thread.Terminate();
  thread.WaitFor();
  ExpectSequence("Used configuration file: " + cfg + ".",
                 {"[Error] [DBRepCommunication] Replication needs TLS with a CA for the peers' certificates; the "
                  "listener is not started.",
                  "Activated database.", "Stopped database."});
}

TEST(ServerTest, StopEndsTheDatabaseRetries) {
  testkit::TTempDir dir;
  MakeDirs(dir);
  std::string cfg = dir / "never.cfg";
  testkit::WriteFile(cfg, Config(dir, dir / "missing-folder/x.fdb"));

  TVEXOThread thread({cfg});
  thread.SetDBRetryDelay(10);
  thread.Start();
  ASSERT_TRUE(WaitUntil([] { return FindLine(LogLines(), "Unable to activate Database. Try count: 2. Message:") >= 0; }));
  auto start = std::chrono::steady_clock::now();
  thread.Terminate();
  thread.WaitFor();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(thread.Failed());
  ExpectSequence("Used configuration file: " + cfg + ".",
                 {"Unable to activate Database. Try count: 0.", "Stopping Server!", "Terminated"});
  auto lines = LogLines();
  int at = FindLine(lines, "Used configuration file: " + cfg + ".");
  EXPECT_EQ(FindLine(lines, "Activated storage.", at), -1);
  EXPECT_EQ(FindLine(lines, "Server successfully activated.", at), -1);
}

TEST(ServerTest, AFailureOutsideTheGuardedStepsIsLoggedAndReported) {
  testkit::TTempDir dir;
  std::string cfg = dir / "wrong-root.cfg";
  testkit::WriteFile(cfg, "<?xml version=\"1.0\"?>\n<NOTCONFIG/>\n");
  std::atomic<bool> fatal{false};
  TVEXOThread thread({cfg}, [&] { fatal = true; });
  thread.Start();
  thread.WaitFor();
  EXPECT_TRUE(fatal);
  EXPECT_TRUE(thread.Failed());
  auto lines = LogLines();
  int at = FindLine(lines, "Unable to activate configuration file. Message:");
  ASSERT_GE(at, 0);
  EXPECT_GE(FindLine(lines, "Server thread ended by an exception.", at), 0);
}

TEST(DaemonTest, InstallAndUninstallWriteAndRemoveTheServiceFiles) {
  testkit::TTempDir root;
  InstallService(root.Path(), "/opt/vexo/vexoserver", "/etc/vexo it's.cfg");
  TServiceFiles files = ServiceFilesBelow(root.Path());
  EXPECT_EQ(files.UnitFile, root / "etc/systemd/system/vexoserver.service");
  std::string unit = testkit::ReadFile(files.UnitFile);
  EXPECT_NE(unit.find("ExecStart='/opt/vexo/vexoserver' '/etc/vexo it'\\''s.cfg' -r\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("Description=Medical Server"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(files.InitScript.c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  auto syntax = testkit::RunCommand("sh -n " + testkit::ShellQuote(files.InitScript) + " 2>&1");
  EXPECT_EQ(syntax.exitCode, 0) << syntax.output;

  UninstallService(root.Path());
  EXPECT_NE(access(files.UnitFile.c_str(), F_OK), 0);
  EXPECT_NE(access(files.InitScript.c_str(), F_OK), 0);
  UninstallService(root.Path());  // nothing left to remove is no error
}

TEST(DaemonTest, ProgramInstallsUninstallsAndStopsOnSigterm) {
  testkit::TTempDir dir;
  MakeDirs(dir);
  std::string cfg = dir / "run.cfg";
  std::string bin = VEXO_SERVER_BIN;
  std::string env = "VEXO_INSTALL_ROOT=" + testkit::ShellQuote(dir / "root") + " ";
  auto install = testkit::RunCommand(env + testkit::ShellQuote(bin) + " " + testkit::ShellQuote(cfg) + " -i 2>&1");
  EXPECT_EQ(install.exitCode, 0) << install.output;
  EXPECT_NE(testkit::ReadFile(dir / "root/etc/systemd/system/vexoserver.service").find(cfg), std::string::npos);
  auto uninstall = testkit::RunCommand(env + testkit::ShellQuote(bin) + " -u 2>&1");
  EXPECT_EQ(uninstall.exitCode, 0) << uninstall.output;
  EXPECT_NE(access((dir / "root/etc/init.d/vexoserver").c_str(), F_OK), 0);

  // A run in the foreground; the database file appears once the activation has opened it.
  // It logs to the file beside the program, appended without rotation, so that the
  // end of its activation can be seen there.
  std::string runConfig = Config(dir, dir / "data/run.fdb");
  runConfig.replace(runConfig.find("<CONFIG "), 8, "<CONFIG LoggingType=\"file\" LogRotateCount=\"0\" ");
  testkit::WriteFile(cfg, runConfig);
  const std::string runLog = bin + ".log";
  const size_t runLogStart = testkit::ReadFile(runLog).size();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(bin.c_str(), bin.c_str(), cfg.c_str(), "-r", static_cast<char*>(nullptr));
    _exit(127);
  }
  bool storageMade = WaitUntil([&] {
    auto rows = testkit::RunCommand("test -s " + testkit::ShellQuote(dir / "data/initial-admin-password.txt"));
    return rows.exitCode == 0;
  });
  EXPECT_TRUE(storageMade);
  EXPECT_TRUE(WaitUntil([&] {
    return testkit::ReadFile(runLog).find("Server successfully activated.", runLogStart) != std::string::npos;
  }));
  auto start = std::chrono::steady_clock::now();
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // The working folder's setup step registers a node once, however often it runs.
  for (int i = 0; i < 2; ++i) {
    auto add = testkit::RunCommand(testkit::ShellQuote(bin) + " " + testkit::ShellQuote(cfg) +
                                   " --add-node STORESCU 127.0.0.1 2>&1");
    EXPECT_EQ(add.exitCode, 0) << add.output;
  }
  TDBInterface db;
  db.SetHost("");
  db.SetDatabase(dir / "data/run.fdb");
  db.SetActive(true);
  std::string userID;
  EXPECT_TRUE(db.CheckDicomNode("STORESCU", "127.0.0.1", userID));
  EXPECT_FALSE(db.CheckDicomNode("STORESCU", "127.0.0.2", userID));
  auto rows = db.GetDatasetsByField("USERS", "AETITLE", "STORESCU", 10);
  EXPECT_EQ(rows ? rows->Count() : 0u, 1u);
  // with the role of DICOM nodes, which may store and read
  auto role = db.GetDatasetsByField("ROLES", "NAME", "DICOM nodes", 10);
  ASSERT_EQ(role ? role->Count() : 0u, 1u);
  if (rows && rows->Count() == 1) {
    EXPECT_EQ(rows->GetItem(0).FieldByName("roleid")->GetAsString(), role->GetItem(0).GetItem(0).GetAsString());
  }
}

// Every run of the program writes a start-up file beside it: the start line before
// anything else runs, the end line when the program ends; the newest files stay.
TEST(DaemonTest, EachRunWritesAStartUpFileBesideTheProgramAndTheNewestStay) {
  testkit::TTempDir dir;
  MakeDirs(dir);
  // A copy of the program in a folder of its own, so that only this test's files are there.
  ::mkdir((dir / "bin").c_str(), 0700);
  std::string bin = dir / "bin/vexoserver";
  std::filesystem::copy_file(VEXO_SERVER_BIN, bin);
  std::string cfg = dir / "startup.cfg";
  testkit::WriteFile(cfg, Config(dir, dir / "data/startup.fdb"));
  auto startupFile = [&](int n) { return dir / ("bin/" + std::to_string(n) + "vexoserver.log"); };
  auto lines = [&](int n) {
    auto all = Split(testkit::ReadFile(startupFile(n)), '\n');
    all.pop_back();  // after the last line feed
    return all;
  };
  const std::string startLine = " MSG : Starting Application IN : Initialization\r";
  const std::string endLine = " MSG : Terminating Application IN : Finalization\r";

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(bin.c_str(), bin.c_str(), cfg.c_str(), "-r", static_cast<char*>(nullptr));
    _exit(127);
  }
  // A failed assertion below must not leave the server running.
  std::unique_ptr<pid_t, void (*)(pid_t*)> child(&pid, [](pid_t* p) {
    if (*p > 0 && ::kill(*p, SIGKILL) == 0) ::waitpid(*p, nullptr, 0);
  });
  EXPECT_TRUE(WaitUntil([&] { return ::access((dir / "data/initial-admin-password.txt").c_str(), F_OK) == 0; }));
  // The server is running: its file holds the start line only.
  auto running = lines(1);
  ASSERT_EQ(running.size(), 1u);
  EXPECT_TRUE(StartsWith(running[0], "STATUS INFO : @ ")) << running[0];
  EXPECT_TRUE(EndsWith(running[0], startLine)) << running[0];
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  pid = 0;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto ended = lines(1);
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_TRUE(EndsWith(ended[1], endLine)) << ended[1];

  // As many short runs again as files are kept: the server's file, now the oldest, goes.
  std::string run =
      "VEXO_INSTALL_ROOT=" + testkit::ShellQuote(dir / "root") + " " + testkit::ShellQuote(bin) + " -u 2>&1";
  for (int i = 0; i < kStartupLogFilesKept; ++i) {
    auto result = testkit::RunCommand(run);
    ASSERT_EQ(result.exitCode, 0) << result.output;
  }
  EXPECT_NE(::access(startupFile(1).c_str(), F_OK), 0);
  for (int n = 2; n <= kStartupLogFilesKept + 1; ++n) {
    auto written = lines(n);
    ASSERT_EQ(written.size(), 2u) << n;
    EXPECT_TRUE(EndsWith(written[0], startLine)) << written[0];
    EXPECT_TRUE(EndsWith(written[1], endLine)) << written[1];
  }
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "bin"))
    files += EndsWith(entry.path().string(), "vexoserver.log");
  EXPECT_EQ(files, kStartupLogFilesKept);
}

}  // namespace
}  // namespace vexo

namespace vexo {
namespace {

TEST(ServerTest, ATlsInstanceWithoutCertificatesIsSkippedAndTheNextStarts) {
  testkit::TTempDir dir;
  MakeDirs(dir);
  std::string cfg = dir / "dicom.cfg";
  testkit::WriteFile(cfg, DicomConfig(dir, dir / "data/dicom.fdb",
                                      "    <Server0 Bind=\"127.0.0.1\" Port=\"0\" SSLEngine=\"true\""
                                      " SSLCertificateKeyFile=\"nokey.pem\" SSLCertificateFile=\"nocert.pem\"/>\n"
                                      "    <Server1 Bind=\"127.0.0.1\" Port=\"0\"/>\n"));
  TVEXOThread thread({cfg});
  thread.SetPollInterval(20);
  thread.Start();
  ASSERT_TRUE(WaitUntil([&] { return thread.Activated(); }));
  ExpectSequence("Used configuration file: " + cfg + ".",
                 {"Unable to find certificates. Skipping listening on port 0. Certificate files: (nokey.pem; nocert.pem).",
                  "Activated dicom server.", "Server successfully activated."});
  ASSERT_EQ(thread.Server()->DicomControls().size(), 1u);
  TDicomControl& control = *thread.Server()->DicomControls()[0];
  EXPECT_TRUE(control.Server().Active());
  int port = control.Server().BoundPort();
  ASSERT_GT(port, 0);
  // The rest talks to DCMTK's tools with one of pydicom's files.
  const std::string object = "/usr/lib/python3/dist-packages/pydicom/data/test_files/CT_small.dcm";
  VEXO_REQUIRE_TOOL("echoscu", "storescu", "findscu");
  VEXO_REQUIRE_DATA(object);
  // A registered node gets its verification answered; an unknown one is refused.
  TUserAccount node;
  node.LoginName = "echo-node";
  node.Password = RandomHex(8);
  node.AETitle = "ECHONODE";
  node.IPAddress = "127.0.0.1";
  node.UserType = "DicomNode";
  ASSERT_TRUE(thread.Server()->DB()->AddUser(node));
  std::string echo = "TCP_NODELAY=1 echoscu -to 5 -aec VEXO 127.0.0.1 " + std::to_string(port) + " -aet ";
  auto known = testkit::RunCommand(echo + "ECHONODE 2>&1");
  EXPECT_EQ(known.exitCode, 0) << known.output;
  auto unknown = testkit::RunCommand(echo + "STRANGER 2>&1");
  EXPECT_NE(unknown.exitCode, 0) << unknown.output;

  // A registered node stores an object, and another one finds its study.
  const std::string study = "1.3.6.1.4.1.5962.1.2.1.20040119072730.12322";
  RegisterDicomNode(*thread.Server()->DB(), "STORESCU", "127.0.0.1");
  RegisterDicomNode(*thread.Server()->DB(), "FINDSCU", "127.0.0.1");
  const std::string peer = " -aec VEXO 127.0.0.1 " + std::to_string(port);
  auto store = testkit::RunCommand("TCP_NODELAY=1 storescu -v -to 5" + peer + " " + object + " 2>&1");
  EXPECT_EQ(store.exitCode, 0) << store.output;
  EXPECT_NE(store.output.find("Received Store Response (Success)"), std::string::npos) << store.output;
  auto find = testkit::RunCommand("TCP_NODELAY=1 findscu -v -S -to 5 -k QueryRetrieveLevel=STUDY -k PatientName= "
                                  "-k StudyInstanceUID=" + peer + " 2>&1");
  EXPECT_EQ(find.exitCode, 0) << find.output;
  EXPECT_NE(find.output.find("[" + study), std::string::npos) << find.output;
  EXPECT_NE(find.output.find("[CompressedSamples^CT1"), std::string::npos) << find.output;
  thread.Terminate();
  thread.WaitFor();
  ExpectSequence("Activated dicom server.", {"Stopping Server!", "Stopped dicom server.", "Stopped database."});
  EXPECT_FALSE(thread.Failed());
}


// A running server holding one stored study, and a transaction of the test's own that
// holds the study's patient row with an uncommitted update: every study-level query
// that reads the row waits in the database until the holder ends. Each findscu runs as
// a child process of its own, so that it can be killed like a requester that gives up.
class BlockedQueryTest : public ::testing::Test {
 protected:
  static constexpr int kPoolSize = 8;  // the server's database connections

  void SetUp() override {
    MakeDirs(dir);
    const std::string cfg = dir / "blocked.cfg";
    testkit::WriteFile(cfg, DicomConfig(dir, Database(), "    <Server0 Bind=\"127.0.0.1\" Port=\"0\"/>\n"));
    thread = std::make_unique<TVEXOThread>(std::vector<std::string>{cfg});
    thread->SetPollInterval(20);
    thread->Start();
    ASSERT_TRUE(WaitUntil([&] { return thread->Activated(); }));
    ASSERT_EQ(thread->Server()->DicomControls().size(), 1u);
    port = std::to_string(thread->Server()->DicomControls()[0]->Server().BoundPort());
    const std::string object = "/usr/lib/python3/dist-packages/pydicom/data/test_files/CT_small.dcm";
    VEXO_REQUIRE_TOOL("storescu", "findscu");
    VEXO_REQUIRE_DATA(object);
    RegisterDicomNode(*thread->Server()->DB(), "STORESCU", "127.0.0.1");
    RegisterDicomNode(*thread->Server()->DB(), "FINDSCU", "127.0.0.1");
    auto store = testkit::RunCommand("TCP_NODELAY=1 storescu -to 5 -aec VEXO 127.0.0.1 " + port + " " + object + " 2>&1");
    ASSERT_EQ(store.exitCode, 0) << store.output;

    pool.SetDatabaseName(Database());
    pool.SetUserName("SYSDBA");
    pool.SetMaxCount(2);
    pool.SetActive(true);
    holder = pool.GetConnection();
    holder->Transaction.Start();
    holder->Query.SetSQL("update PATIENTS set DCM100010 = DCM100010");
    holder->Query.ExecSQL();
  }

  void TearDown() override {
    ReleaseHolder();
    for (pid_t pid : finds) ::kill(pid, SIGKILL);
    for (pid_t pid : finds) ::waitpid(pid, nullptr, 0);
    if (thread) {
      thread->Terminate();
      thread->WaitFor();
    }
  }

  std::string Database() const { return dir / "data/blocked.fdb"; }

  // A study-level findscu in the background, its output in find-<n>.log.
  pid_t StartFind() {
    const std::string log = dir / ("find-" + std::to_string(finds.size()) + ".log");
    pid_t pid = fork();
    if (pid == 0) {
      setenv("TCP_NODELAY", "1", 1);
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      execlp("findscu", "findscu", "-v", "-S", "-to", "60", "-k", "QueryRetrieveLevel=STUDY", "-k", "PatientName=",
             "-k", "StudyInstanceUID=", "-aec", "VEXO", "127.0.0.1", port.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid > 0) finds.push_back(pid);
    return pid;
  }
  std::string FindLog(size_t n) const { return testkit::ReadFile(dir / ("find-" + std::to_string(n) + ".log")); }

  // Study-level statements of the server waiting in the database.
  int64_t Waiting() { return dbtest::RunningStatements(pool, "FROM STUDY st"); }

  void ReleaseHolder() {
    if (holder == nullptr) return;
    holder->Transaction.Rollback();
    holder->SetHealthy(1);
    pool.ReleaseConnection(holder);
    holder = nullptr;
  }

  testkit::TTempDir dir;
  std::unique_ptr<TVEXOThread> thread;
  std::string port;
  TDBConnectionQueue pool;
  TDBConnectionPair* holder = nullptr;
  std::vector<pid_t> finds;
};

// Requesters that give up while their queries wait in the database: their statements
// are cancelled and their connections freed while the row is still held, so a new
// association is served although the earlier ones had taken every connection.
TEST_F(BlockedQueryTest, RequestersThatLeaveFreeTheirConnections) {
  for (int i = 0; i < kPoolSize; ++i) ASSERT_GT(StartFind(), 0);
  ASSERT_TRUE(WaitUntil([&] { return Waiting() == kPoolSize; })) << Waiting();
  for (pid_t pid : finds) ::kill(pid, SIGKILL);
  for (pid_t pid : finds) ::waitpid(pid, nullptr, 0);
  finds.clear();
  EXPECT_TRUE(WaitUntil([&] { return Waiting() == 0; }, 20000)) << Waiting();
  // A query that does not read the held row: served at once by a freed connection.
  // Its own time-out only ends the test when no connection ever comes free.
  auto next = testkit::RunCommand("TCP_NODELAY=1 findscu -v -S -to 20 -k QueryRetrieveLevel=STUDY "
                                  "-k StudyInstanceUID=1.2.3.4.5.6.7 -aec VEXO 127.0.0.1 " + port + " 2>&1");
  EXPECT_EQ(next.exitCode, 0) << next.output;
  EXPECT_NE(next.output.find("Received Final Find Response"), std::string::npos) << next.output;
  EXPECT_NE(holder, nullptr);  // all of it while the row was held
}

// A stop while queries are in flight: the stop cancels them (their statements and
// associations end) and the server stops while the row is still held; without the
// cancel the stop would wait for as long as the queries do.
TEST_F(BlockedQueryTest, AStopWithQueriesInFlightCancelsThemAndEnds) {
  for (int i = 0; i < kPoolSize; ++i) ASSERT_GT(StartFind(), 0);
  ASSERT_TRUE(WaitUntil([&] { return Waiting() == kPoolSize; })) << Waiting();
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    thread->Terminate();
    thread->WaitFor();
    stopped = true;
  });
  const bool stoppedWhileHeld = WaitUntil([&] { return stopped.load(); }, 20000);
  ReleaseHolder();
  stopper.join();
  EXPECT_TRUE(stoppedWhileHeld);
  for (pid_t pid : finds) ::waitpid(pid, nullptr, 0);
  ExpectSequence("Stopping Server!", {"Cancelled " + std::to_string(kPoolSize) + " running DICOM requests.",
                                      "Stopped dicom server.", "Stopped database."});
  // No requester got an answer: each association ended without a final response.
  for (size_t n = 0; n < finds.size(); ++n) {
    const std::string log = FindLog(n);
    EXPECT_NE(log.find("Sending Find Request"), std::string::npos) << log;
    EXPECT_EQ(log.find("Received Final Find Response"), std::string::npos) << log;
  }
  finds.clear();
  EXPECT_FALSE(thread->Failed());
}

}  // namespace
}  // namespace vexo
