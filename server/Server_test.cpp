#include "server/Server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "notify/UserNotifier.h"
#include "notify/WorklistBroker.h"
#include "testkit/db/DbTestSupport.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/db/RepTestSupport.h"
#include "db/ConnectionPool.h"
#include "dicomctl/DicomControl.h"
#include "dicomctl/MoveDestination.h"
#include "imaging/DataCache.h"
#include "hl7/HL7Control.h"
#include "imaging/VideoConverter.h"
#include "storage/PreviewCreator.h"
#include "testkit/dicomctl/RetrieveTestSupport.h"
#include "testkit/net/LoopbackPort.h"
#include "testkit/net/ReservedPort.h"
#include "testkit/dicomnet/StoreSCPPeer.h"
#include "server/Daemon.h"
#include "base/Crypto.h"
#include "base/Log.h"
#include "base/MaintenanceThread.h"
#include "base/Settings.h"
#include "base/StartupLogger.h"
#include "base/StrUtils.h"
#include "base/StorageControler.h"
#include "storage/DiskFileStore.h"
#include "storage/PendingPatientFolders.h"
#include "storage/StoredFileRewrites.h"
#include "testkit/TestKit.h"
#include "testkit/storage/JobArchive.h"
#include "testkit/server/ProgramProcess.h"
#include "testkit/server/WorklistOrders.h"
#include "testkit/web/CurlAnswer.h"
#include "web/WebServer.h"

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

// The web files of the data folder, as the installation writes them.
void InstallWebData(const testkit::TTempDir& dir) {
  auto install = testkit::InstallData(dir / "data");
  ASSERT_EQ(install.exitCode, 0) << install.output;
}

// The session id of the administrator's login through the login page (the password
// from the file the server wrote, by default the running server's); "" when the
// answer sets none.
std::string AdminSession(const std::string& base, const std::string& passwordFile = TServer::AdminPasswordFile()) {
  std::string password = testkit::ReadFile(passwordFile);
  password = password.substr(6, password.size() - 7);  // "admin\n<password>\n"
  const std::string login = testkit::RunCommand("curl -s --max-time 60 -o /dev/null -D - --data-urlencode "
                                                "loginname=admin --data-urlencode passwd=" +
                                                testkit::ShellQuote(password) + " " + base + "login/verify 2>&1")
                                .output;
  const size_t at = login.find("vexoserverid=");
  return at == std::string::npos ? "" : login.substr(at + 13, 40);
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

// Waits until the server started from cfg has been activated again after a reload.
bool WaitForReload(const std::string& cfg) {
  return WaitUntil([&] {
    auto lines = LogLines();
    int at = FindLine(lines, "Used configuration file: " + cfg + ".");
    at = FindLine(lines, "Reload settings.", at);
    return at >= 0 && FindLine(lines, "Server successfully activated.", at) >= 0;
  });
}

// The HL7 listener starts after the DICOM controls, answers with the configured
// application name and stops before them.
TEST(ServerTest, TheHL7ListenerRunsBetweenTheDicomControlsStartAndStop) {
  VEXO_REQUIRE_TOOL("mllp_send");
  testkit::TTempDir dir;
  MakeDirs(dir);
  std::string cfg = dir / "hl7.cfg";
  testkit::WriteFile(cfg, Config(dir, dir / "data/hl7.fdb",
                                 "  <HL7 Enabled=\"true\" Bind=\"127.0.0.1\" Port=\"0\" ApplicationName=\"VEXOHL7\"/>\n"));
  TVEXOThread thread({cfg});
  thread.SetPollInterval(20);
  thread.Start();
  ASSERT_TRUE(WaitUntil([&] { return thread.Activated(); }));
  ASSERT_NE(thread.Server()->HL7Control(), nullptr);
  TDBInterface& db = *thread.Server()->DB();
  RegisterHL7Sender(db, "RIS", "127.0.0.1");
  RegisterHL7Sender(db, "RIS", "127.0.0.1");  // once only
  EXPECT_EQ(db.GetDatasetsByFields("users", {"HL7SENDAPPLICATION"}, {"RIS"}, 10)->Count(), 1u);
  const std::string message = dir / "a01.hl7";
  testkit::WriteFile(message,
                     "MSH|^~\\&|RIS||VEXO||20240315123005||ADT^A01|C1|P|2.5\nEVN|A01|20240315123005\n"
                     "PID|1||S1^^^HOSP||Doe^John||19800102|M\nPV1|1|I|||||||||||||||||V1\n");
  const int port = thread.Server()->HL7Control()->Server().BoundPort();
  auto send = testkit::RunCommand("mllp_send --loose -p " + std::to_string(port) + " -f " + message + " 127.0.0.1 2>&1");
  EXPECT_EQ(send.exitCode, 0) << send.output;
  EXPECT_NE(send.output.find("MSH|^~\\&|VEXOHL7|"), std::string::npos) << send.output;
  EXPECT_NE(send.output.find("MSA|AA|C1"), std::string::npos) << send.output;
  EXPECT_EQ(db.GetDatasetsByFields("patients", {"dcm100020"}, {"S1"}, 10)->Count(), 1u);
  thread.Terminate();
  thread.WaitFor();
  EXPECT_FALSE(thread.Failed());
  ExpectSequence("Used configuration file: " + cfg + ".",
                 {"Activated dicom server.", "Activated hl7 server.", "Server successfully activated.",
                  "Stopped hl7 server.", "Stopped dicom server.", "Stopped database."});
}

// An HL7 order becomes a worklist entry through the worklist broker: the node a
// running rule names finds the step with its own station title and modality, and a
// cancel takes it away again.
TEST(ServerTest, AnHL7OrderReachesTheModalityWorklistThroughTheBroker) {
  VEXO_REQUIRE_TOOL("mllp_send", "findscu");
  testkit::TTempDir dir;
  MakeDirs(dir);
  std::string cfg = dir / "broker.cfg";
  testkit::WriteFile(cfg, Config(dir, dir / "data/broker.fdb",
                                 "  <Dicom AETitle=\"VEXO\">\n    <Server0 Bind=\"127.0.0.1\" Port=\"0\"/>\n  </Dicom>\n"
                                 "  <HL7 Enabled=\"true\" Bind=\"127.0.0.1\" Port=\"0\"/>\n"));
  TVEXOThread thread({cfg});
  thread.SetPollInterval(20);
  thread.Start();
  ASSERT_TRUE(WaitUntil([&] { return thread.Activated(); }));
  ASSERT_NE(thread.Server()->WorklistBroker(), nullptr);
  thread.Server()->WorklistBroker()->SetTiming({20, 20, 0, 3});
  TDBInterface& db = *thread.Server()->DB();
  RegisterHL7Sender(db, "RIS", "127.0.0.1");
  const std::string rule = dbtest::InsertRow(
      db, "WORKLISTRULE", {{"NAME", "all"}, {"STATUS", "t"}, {"MODALITYID", servertest::AddCTModality(db)}});

  const int hl7Port = thread.Server()->HL7Control()->Server().BoundPort();
  auto order = [&](const std::string& control) {
    const std::string file = dir / (control + ".hl7");
    testkit::WriteFile(file, "MSH|^~\\&|RIS||VEXO||20240315123005||ORM^O01|C" + control + "|P|2.5\n"
                             "PID|1||P77^^^HOSP||Order^Olga||19800102|M\nPV1|1|I|WARD1||||||||||||||||V7\n"
                             "ORC|" + control + "|PL100|FI200\nOBR|1|PL100|FI200|CT1^CT Head\n");
    auto send = testkit::RunCommand("mllp_send --loose -p " + std::to_string(hl7Port) + " -f " + file + " 127.0.0.1 2>&1");
    EXPECT_NE(send.output.find("MSA|AA|C" + control), std::string::npos) << send.output;
  };
  auto outcomes = [&] {
    std::multiset<std::string> letters;
    auto rows = db.GetDatasetsByField("WORKLISTSTATUS", "WORKLISTRULEID", rule, 10);
    for (size_t i = 0; i < rows->Count(); ++i)
      if (!rows->GetItem(i).FieldByName("WORKLISTDATAID")->GetAsString().empty())
        letters.insert(rows->GetItem(i).FieldByName("WORKLISTDATASTATUS")->GetAsString());
    return letters;
  };
  const int dicomPort = thread.Server()->DicomControls()[0]->Server().BoundPort();
  auto worklist = [&](const std::string& patientKeys = "-k PatientID") {
    return testkit::RunCommand("TCP_NODELAY=1 findscu -v -W -to 5 -aet CTMOD -aec VEXO 127.0.0.1 " +
                               std::to_string(dicomPort) + " " + patientKeys +
                               " -k AccessionNumber -k ScheduledProcedureStepSequence[0].Modality"
                               " -k ScheduledProcedureStepSequence[0].ScheduledStationAETitle 2>&1")
        .output;
  };

  order("NW");
  ASSERT_TRUE(WaitUntil([&] { return outcomes() == std::multiset<std::string>{"s"}; }));
  std::string found = worklist();
  EXPECT_NE(found.find("(0040,0001) AE [CTMOD ]"), std::string::npos) << found;
  EXPECT_NE(found.find("(0008,0060) CS [CT]"), std::string::npos) << found;
  EXPECT_NE(found.find("(0010,0020) LO [P77 ]"), std::string::npos) << found;
  EXPECT_EQ(found.find("Find Response: 2"), std::string::npos) << found;  // one step for one modality
  // The order's PID-3 is P77^^^HOSP. An Issuer of Patient ID absent from the request (or
  // empty) constrains nothing; one given matches only that issuer.
  const struct {
    const char* keys;
    bool found;
  } byPatient[] = {
      {"-k PatientID=P77", true},
      {"-k PatientID=P77 -k IssuerOfPatientID", true},
      {"-k PatientID=P77 -k IssuerOfPatientID=HOSP", true},
      {"-k PatientID=P77 -k IssuerOfPatientID=OTHER", false},
      {"-k PatientID=P78", false},
  };
  for (const auto& c : byPatient) {
    found = worklist(c.keys);
    EXPECT_NE(found.find("Received Final Find Response (Success)"), std::string::npos) << c.keys << "\n" << found;
    EXPECT_EQ(found.find("(0040,0001) AE [CTMOD ]") != std::string::npos, c.found) << c.keys << "\n" << found;
  }

  order("OC");
  ASSERT_TRUE(WaitUntil([&] { return outcomes() == std::multiset<std::string>{"s", "s"}; }));
  found = worklist();
  EXPECT_EQ(found.find("(0040,0001) AE [CTMOD ]"), std::string::npos) << found;
  EXPECT_NE(found.find("Received Final Find Response (Success)"), std::string::npos) << found;
  thread.Terminate();
  thread.WaitFor();
  EXPECT_FALSE(thread.Failed());
  ExpectSequence("Used configuration file: " + cfg + ".",
                 {"Activated user notifier.", "Activated worklist broker.", "Server successfully activated."});
}

TEST(ServerTest, ActivatesReloadsAnEditedConfigurationAndStops) {
  testkit::TTempDir dir;
  MakeDirs(dir);
  std::string cfg = dir / "vexo.cfg";
  testkit::WriteFile(cfg, Config(dir, dir / "data/server.fdb"));
  // What a write cut short by a crash leaves, which the start removes, beside a stored file.
  testkit::RunCommand("mkdir -p " + testkit::ShellQuote(dir / "storage/D/s"));
  testkit::WriteFile(dir / "storage/D/s/.~1.2.3.dcm.Ab12Cd", "partial");
  testkit::WriteFile(dir / "storage/D/s/1.2.4.dcm", "stored");
  // And what a save of a new patient cut short leaves: a file in the folder of a patient
  // whose row was never written, the folder recorded until the row would have been.
  const std::string unwritten = dir / "storage/U/UNWRITTEN/C0FFEE";
  testkit::RunCommand("mkdir -p " + testkit::ShellQuote(unwritten + "/1.2.5/1.2.5.1"));
  testkit::WriteFile(unwritten + "/1.2.5/1.2.5.1/1.2.5.1.1.dcm", "unwritten");
  ASSERT_TRUE(RecordPendingPatientFolder(dir / "storage/", "C0FFEE", "file:{P:0001}U/UNWRITTEN/C0FFEE/"));

  TVEXOThread thread({cfg, "-r"});
  thread.SetPollInterval(20);
  thread.Start();
  ASSERT_TRUE(WaitUntil([&] { return thread.Activated(); }));
  ASSERT_FALSE(thread.Failed());
  ExpectSequence("Used configuration file: " + cfg + ".",
                 {"Activated database.", "Used storage path: " + dir / "storage/.", "Activated storage.",
                  "Activated user notifier.", "Activated auto routing.", "Server successfully activated."});
  ASSERT_TRUE(thread.Server()->Notifier());
  EXPECT_TRUE(thread.Server()->Notifier()->Active());
  ASSERT_TRUE(thread.Server()->AutoRouting());
  EXPECT_EQ(OutgoingDicomTlsOptions().CAFile, "");  // no CA configured: the system store
  ExpectSequence("Server starting...", {"Version: " VEXO_VERSION, "Used configuration file: " + cfg + "."});
  EXPECT_EQ(TServer::AdminPasswordFile(), dir / "data/initial-admin-password.txt");
  EXPECT_EQ(access(TServer::AdminPasswordFile().c_str(), R_OK), 0);
  auto* store = dynamic_cast<TDiskFileStore*>(thread.Server()->StorageControler()->FindFileStore("file"));
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Path(), dir / "storage/");
  EXPECT_EQ(store->PathID(), "0001");
  EXPECT_NE(access((dir / "storage/D/s/.~1.2.3.dcm.Ab12Cd").c_str(), F_OK), 0);
  EXPECT_EQ(access((dir / "storage/D/s/1.2.4.dcm").c_str(), F_OK), 0);
  EXPECT_NE(access(unwritten.c_str(), F_OK), 0);
  EXPECT_NE(access((dir / "storage/NEWPATIENTS").c_str(), F_OK), 0);

  // Another program edits the file; a reload through the handler the web servers get
  // takes the change over.
  testkit::WriteFile(cfg, Config(dir, dir / "data/server.fdb",
                                 "  <Dicom AETitle=\"EDITED\">\n    <SSL CAFile=\"" + dir / "ca.pem" + "\"/>\n  </Dicom>\n"));
  EXPECT_NE(Settings().GetDicomAETitle(), "EDITED");
  thread.Server()->ReloadHandler()(nullptr, srtNone);
  ASSERT_TRUE(WaitForReload(cfg));
  EXPECT_EQ(Settings().GetDicomAETitle(), "EDITED");
  // Every outgoing DICOM association now trusts the configured CA.
  EXPECT_EQ(OutgoingDicomTlsOptions().CAFile, dir / "ca.pem");
  EXPECT_FALSE(thread.Server()->ReloadRequested());

  // The storage locations are rows of the database (a copy of another server's
  // database brings that server's): a configured path that differs from the primary
  // location is warned about, and the database's location stays in use.
  const std::string differs = "The configured storage path ";
  EXPECT_EQ(FindLine(LogLines(), differs, FindLine(LogLines(), "Used configuration file: " + cfg + ".")), -1);
  std::string moved = Config(dir, dir / "data/server.fdb");
  moved.replace(moved.find(dir / "storage"), (dir / "storage").size(), dir / "elsewhere");
  testkit::WriteFile(cfg, moved);
  thread.Server()->ReloadHandler()(nullptr, srtNone);
  std::string warning;
  ASSERT_TRUE(WaitUntil([&] {
    auto lines = LogLines();
    const int at = FindLine(lines, differs, FindLine(lines, "Used configuration file: " + cfg + "."));
    if (at >= 0) warning = lines[at];
    return at >= 0 && FindLine(lines, "Server successfully activated.", at) >= 0;
  }));
  EXPECT_NE(warning.find(differs + dir / "elsewhere" + " differs from the primary storage location of the database, "
                                                       "which is used: " + dir / "storage" + "."),
            std::string::npos)
      << warning;
  store = dynamic_cast<TDiskFileStore*>(thread.Server()->StorageControler()->FindFileStore("file"));
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Path(), dir / "storage/");

  auto start = std::chrono::steady_clock::now();
  thread.Terminate();
  thread.WaitFor();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ExpectSequence("Reload settings.", {"Stopped user notify.", "Stopped database.", "Activated user notifier.",
                                      "Activated auto routing.", "Server successfully activated.", "Stopping Server!", "Stopped user notify.",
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

// The configuration run.sh writes keeps a session for half an hour (a viewer sends
// nothing while an image is read); a configuration an older run.sh wrote gets the key,
// a value already there stays, and a file without the key keeps the program's minute.
TEST(ServerTest, RunShConfigurationKeepsSessionsForHalfAnHour) {
  VEXO_REQUIRE_TOOL("xmllint");
  const std::string script = testkit::SourceDir() + "/scripts/write-config.sh";
  const struct {
    const char* what;
    const char* before;  // "" for no file
    int seconds;
  } cases[] = {
      {"first run", "", 1800},
      {"older run.sh, web element without attributes",
       "<?xml version=\"1.0\"?>\n<CONFIG DataDir=\"/x\">\n  <Web>\n    <Server0 Bind=\"0.0.0.0\" Port=\"8080\"/>\n"
       "  </Web>\n</CONFIG>\n",
       1800},
      {"older run.sh, no web element", "<?xml version=\"1.0\"?>\n<CONFIG DataDir=\"/x\">\n</CONFIG>\n", 1800},
      {"web element with an attribute",
       "<?xml version=\"1.0\"?>\n<CONFIG DataDir=\"/x\">\n  <Web LoginLayout=\"layouts/default/\"/>\n</CONFIG>\n", 1800},
      {"a value of the user's",
       "<?xml version=\"1.0\"?>\n<CONFIG DataDir=\"/x\">\n  <Web SessionTimeoutDelta=\"300\"/>\n</CONFIG>\n", 300},
  };
  for (const auto& c : cases) {
    testkit::TTempDir dir;
    if (*c.before) testkit::WriteFile(dir / "vexoserver.cfg", c.before);
    for (int run = 0; run < 2; ++run) {  // a second run changes nothing
      auto r = testkit::RunCommand("bash " + testkit::ShellQuote(script) + " " + testkit::ShellQuote(dir.Path()) +
                                   " 2>&1");
      ASSERT_EQ(r.exitCode, 0) << c.what << r.output;
    }
    const std::string text = testkit::ReadFile(dir / "vexoserver.cfg");
    EXPECT_EQ(testkit::RunCommand("xmllint --noout " + testkit::ShellQuote(dir / "vexoserver.cfg")).exitCode, 0)
        << c.what << text;
    Settings().SetFileName(dir / "vexoserver.cfg");
    EXPECT_EQ(Settings().GetWebSessionTimeoutDelta(), c.seconds) << c.what << text;
    Settings().SetFileName("");
  }
  testkit::TTempDir plain;
  testkit::WriteFile(plain / "plain.cfg", "<?xml version=\"1.0\"?>\n<CONFIG DataDir=\"/x\"/>\n");
  Settings().SetFileName(plain / "plain.cfg");
  EXPECT_EQ(Settings().GetWebSessionTimeoutDelta(), 60) << "the program's own default";
  Settings().SetFileName("");
}

// A job started from a page that does not look at the stop (one in a long statement,
// here one deaf to it) still reads the database and the storage when the server is
// told to stop: the stop waits for it before the storage and the database go, so the
// job's reads succeed and nothing touches freed objects.
TEST(ServerTest, AStopWaitsForARunningJobThatCannotBeCancelled) {
  testkit::TTempDir dir;
  MakeDirs(dir);
  const std::string cfg = dir / "vexo.cfg";
  testkit::WriteFile(cfg, Config(dir, dir / "data/server.fdb"));
  TVEXOThread thread({cfg, "-r"});
  thread.SetPollInterval(20);
  thread.Start();
  ASSERT_TRUE(WaitUntil([&] { return thread.Activated(); }));
  ASSERT_FALSE(thread.Failed());
  TDBInterface* db = thread.Server()->DB();
  TStorageControler* storage = thread.Server()->StorageControler();

  std::atomic<bool> release{false}, started{false};
  std::atomic<int> studies{-1};
  std::atomic<bool> storeFound{false};
  std::string failure;
  auto job = std::make_shared<TFunctionMaintenanceThread>("uncancellable", 0, [&](TMaintenanceThread&) {
    started = true;
    while (!release) std::this_thread::sleep_for(5ms);  // deaf to Terminate
    try {
      studies = static_cast<int>(db->SelectDatasets("select count(*) from study", {}, 1)->GetItem(0).GetItem(0).GetAsInteger());
      storeFound = storage->FindFileStore("file") != nullptr;
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  MaintenanceThreadManager().AddThread(job);
  job->Start();
  ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
  const std::string marker = "stop with a running job " + std::to_string(reinterpret_cast<uintptr_t>(job.get()));
  ServerLog().Info(marker);
  thread.Terminate();
  // The stop reaches the job and waits there, with the database still active.
  const bool waiting = WaitUntil([&] {
    auto lines = LogLines();
    return FindLine(lines, "Waiting for 1 running jobs.", FindLine(lines, marker)) >= 0;
  });
  {
    auto lines = LogLines();
    EXPECT_LT(FindLine(lines, "Stopped database.", FindLine(lines, marker)), 0) << "the database went first";
  }
  release = true;
  thread.WaitFor();
  job.reset();
  EXPECT_TRUE(waiting);
  EXPECT_EQ(failure, "");
  EXPECT_EQ(studies.load(), 0);
  EXPECT_TRUE(storeFound.load());
  EXPECT_EQ(MaintenanceThreadManager().Count(), 0u);
  ExpectSequence(marker, {"Stopping Server!", "Waiting for 1 running jobs.", "Stopped running jobs.",
                          "Stopped user notify.", "Stopped database.", "Terminated"});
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
  InstallService(root.Path(), ServerService("/opt/vexo/vexoserver", "/etc/vexo it's.cfg"));
  TServiceFiles files = ServiceFilesBelow(root.Path(), "vexoserver");
  EXPECT_EQ(files.UnitFile, root / "etc/systemd/system/vexoserver.service");
  std::string unit = testkit::ReadFile(files.UnitFile);
  EXPECT_NE(unit.find("ExecStart='/opt/vexo/vexoserver' '/etc/vexo it'\\''s.cfg' -r\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("Description=Medical Server"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(files.InitScript.c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  auto syntax = testkit::RunCommand("sh -n " + testkit::ShellQuote(files.InitScript) + " 2>&1");
  EXPECT_EQ(syntax.exitCode, 0) << syntax.output;
  // Under systemd the script hands over to systemctl instead of starting a second server.
  const std::string script = testkit::ReadFile(files.InitScript);
  EXPECT_LT(script.find(". /lib/lsb/init-functions\n"), script.find("start-stop-daemon")) << script;

  // The pid file is below the root folder; the watchdog reads the program back.
  EXPECT_NE(script.find("PIDFILE='" + root / "run/vexoserver.pid'\n"), std::string::npos) << script;
  EXPECT_EQ(ServiceProgramFile(files.InitScript), "/opt/vexo/vexoserver");
  InstallService(root.Path(), ServerService("/opt/vexo it's/vexoserver", ""));
  EXPECT_EQ(ServiceProgramFile(files.InitScript), "/opt/vexo it's/vexoserver");
  EXPECT_EQ(ServiceProgramFile(root / "missing"), "");

  UninstallService(root.Path(), "vexoserver");
  EXPECT_NE(access(files.UnitFile.c_str(), F_OK), 0);
  EXPECT_NE(access(files.InitScript.c_str(), F_OK), 0);
  UninstallService(root.Path(), "vexoserver");  // nothing left to remove is no error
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
  // A service starts in "/": a configuration named relative to the current folder is
  // written as its absolute path, into both files.
  auto relative = testkit::RunCommand("cd " + testkit::ShellQuote(dir.Path()) + " && " + env + testkit::ShellQuote(bin) +
                                      " ./sub/../run.cfg -i 2>&1");
  EXPECT_EQ(relative.exitCode, 0) << relative.output;
  EXPECT_NE(testkit::ReadFile(dir / "root/etc/systemd/system/vexoserver.service")
                .find("ExecStart=" + testkit::ShellQuote(bin) + " " + testkit::ShellQuote(cfg) + " -r\n"),
            std::string::npos)
      << testkit::ReadFile(dir / "root/etc/systemd/system/vexoserver.service");
  EXPECT_NE(testkit::ReadFile(dir / "root/etc/init.d/vexoserver").find(" -- " + testkit::ShellQuote(cfg) + " -r\n"),
            std::string::npos)
      << testkit::ReadFile(dir / "root/etc/init.d/vexoserver");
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
    add = testkit::RunCommand(testkit::ShellQuote(bin) + " " + testkit::ShellQuote(cfg) +
                              " --add-hl7-sender RIS 127.0.0.1 2>&1");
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
    // of the type the user administration lists and edits as DICOM nodes
    EXPECT_EQ(Trim(rows->GetItem(0).FieldByName("usertype")->GetAsString()), "DICOMModality");
  }

  // The same for an HL7 sending application: one active account that may store messages.
  EXPECT_TRUE(db.CheckHL7Sender("RIS", "", "127.0.0.1", userID));
  EXPECT_EQ(db.GetDatasetsByField("USERS", "HL7SENDAPPLICATION", "RIS", 10)->Count(), 1u);
  EXPECT_TRUE(db.RowExists("ROLES", {"NAME"}, {"HL7 senders"}));
}

// Every run of the server writes a start-up file beside the program: the start line
// before anything else runs, the end line when the program ends; the newest files
// stay. The setup steps and service commands write none, so they never push a run's
// file out of the newest kept.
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
  auto files = [&] {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "bin"))
      if (EndsWith(entry.path().string(), "vexoserver.log")) names.insert(entry.path().filename().string());
    return names;
  };
  const std::string startLine = " MSG : Starting Application IN : Initialization\r";
  const std::string endLine = " MSG : Terminating Application IN : Finalization\r";

  // Files of as many earlier runs as are kept, numbers 2 to 11, written a day ago and
  // more (number 11 the oldest).
  for (int n = 2; n <= kStartupLogFilesKept + 1; ++n) {
    testkit::WriteFile(startupFile(n), "earlier run\r\n");
    const timespec times[2] = {{std::time(nullptr) - 86400 * n, 0}, {std::time(nullptr) - 86400 * n, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, startupFile(n).c_str(), times, 0), 0);
  }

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
  // The server is running: its file, the lowest free number, holds the start line only.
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
  // The oldest earlier file went; as many as are kept remain.
  std::set<std::string> kept;
  for (int n = 1; n <= kStartupLogFilesKept; ++n) kept.insert(std::to_string(n) + "vexoserver.log");
  EXPECT_EQ(files(), kept);

  // The helper calls of a working folder's setup and the service commands leave the
  // files as they are.
  const std::string env = "VEXO_INSTALL_ROOT=" + testkit::ShellQuote(dir / "root") + " ";
  for (const std::string& call : {" " + testkit::ShellQuote(cfg) + " --add-node STORESCU 127.0.0.1",
                                  " " + testkit::ShellQuote(cfg) + " --add-hl7-sender RIS 127.0.0.1",
                                  " " + testkit::ShellQuote(cfg) + " -i", std::string(" -u"), std::string(" -h")}) {
    auto result = testkit::RunCommand(env + testkit::ShellQuote(bin) + call + " 2>&1");
    EXPECT_EQ(result.exitCode, 0) << call << "\n" << result.output;
  }
  EXPECT_EQ(files(), kept);
  EXPECT_EQ(lines(1).size(), 2u);
}

// A configuration file named on the command line that is missing, not a file or no
// configuration stops a run or a setup step at once: a sentence on standard error and
// a non-zero exit, before the daemon or a database starts.
TEST(DaemonTest, ANamedConfigurationThatCannotServeIsAnErrorBeforeAnythingStarts) {
  testkit::TTempDir dir;
  MakeDirs(dir);
  testkit::WriteFile(dir / "text.cfg", "DataDir=/tmp\n");
  testkit::WriteFile(dir / "other.cfg", "<?xml version=\"1.0\"?>\n<SETTINGS/>\n");
  testkit::WriteFile(dir / "empty.cfg", "");
  const struct {
    std::string file, reason;
  } files[] = {{dir / "none.cfg", "cannot be read: No such file or directory."},
               {dir / "data", "is not a file."},
               {dir / "text.cfg", "is not a configuration file"},
               {dir / "other.cfg", "is not a configuration file: XML file has wrong root element name."},
               {dir / "empty.cfg", "is not a configuration file"}};
  for (const auto& f : files) {
    for (const char* command : {"-r", "--run", "--add-node STORESCU 127.0.0.1", "--add-hl7-sender RIS 127.0.0.1"}) {
      // A program that ran would be stopped by timeout (status 124).
      auto result = testkit::RunCommand("timeout -s KILL 20 " + testkit::ShellQuote(VEXO_SERVER_BIN) + " " +
                                        testkit::ShellQuote(f.file) + " " + command + " 2>&1");
      EXPECT_EQ(result.exitCode, 1) << f.file << " " << command << "\n" << result.output;
      EXPECT_NE(result.output.find("The configuration file \"" + f.file + "\" " + f.reason), std::string::npos)
          << command << "\n" << result.output;
      EXPECT_EQ(result.output.find("Daemon"), std::string::npos) << command << "\n" << result.output;
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir / "data"));
}

// --add-node writes to the database directly: while a server holds it, the program
// says in plain words to stop the server first. A node's port (where C-MOVE sends
// its objects) is the optional third value, also for a node registered before.
TEST(DaemonTest, AddNodeAsksToStopTheServerFirstAndTakesTheNodesPort) {
  dbtest::TFreshDatabase fresh;
  testkit::TTempDir dir;
  MakeDirs(dir);
  const std::string cfg = dir / "node.cfg";
  testkit::WriteFile(cfg, Config(dir, fresh.path));
  auto addNode = [&](const std::string& values) {
    return testkit::RunCommand(testkit::ShellQuote(VEXO_SERVER_BIN) + " " + testkit::ShellQuote(cfg) + " --add-node " +
                               values + " 2>&1");
  };
  auto port = [&](const std::string& ae) {
    TDBInterface db;
    db.SetHost("");
    db.SetDatabase(fresh.path);
    db.SetActive(true);
    auto rows = db.GetDatasetsByField("USERS", "AETITLE", ae, 10);
    EXPECT_EQ(rows ? rows->Count() : 0u, 1u) << ae;
    return rows && rows->Count() == 1 ? Trim(rows->GetItem(0).FieldByName("ipport")->GetAsString()) : "?";
  };
  {
    // A running server's engine holds the file.
    TDBInterface server;
    server.SetHost("");
    server.SetDatabase(fresh.path);
    server.SetActive(true);
    auto held = addNode("MOVER 127.0.0.1 11112");
    EXPECT_NE(held.exitCode, 0) << held.output;
    EXPECT_EQ(held.output.rfind("Stop the server first: ", 0), 0u) << held.output;
  }
  const struct {
    std::string values;
    int exitCode;
    std::string ae, port;
  } cases[] = {{"MOVER 127.0.0.1 11112", 0, "MOVER", "11112"},
               {"MOVER 127.0.0.1 11113", 0, "MOVER", "11113"},   // a registered node gets the new port
               {"MOVER 127.0.0.1", 0, "MOVER", "11113"},         // and keeps it without one
               {"STORER 127.0.0.1", 0, "STORER", ""},
               {"BAD 127.0.0.1 104x", 2, "", ""},
               {"BAD 127.0.0.1 65536", 2, "", ""},
               {"BAD 127.0.0.1 0", 2, "", ""}};
  for (const auto& c : cases) {
    auto result = addNode(c.values);
    EXPECT_EQ(result.exitCode, c.exitCode) << c.values << "\n" << result.output;
    if (!c.ae.empty()) {
      EXPECT_EQ(port(c.ae), c.port) << c.values;
    }
  }
  TDBInterface db;
  db.SetHost("");
  db.SetDatabase(fresh.path);
  db.SetActive(true);
  EXPECT_EQ(db.GetDatasetsByField("USERS", "AETITLE", "BAD", 10)->Count(), 0u);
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
                  "Activated dicom server.", "HL7 server disabled by configuration.",
                  "Server successfully activated."});
  EXPECT_EQ(thread.Server()->HL7Control(), nullptr);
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
  node.UserType = kDicomNodeUserType;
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

// A DICOM port another program holds: the other instance still listens, and the
// activation says it failed instead of reporting success.
TEST(ServerTest, ADicomPortThatCannotBeBoundFailsTheActivationAndTheNextInstanceStarts) {
  testkit::TTempDir dir;
  MakeDirs(dir);
  testing::TLoopbackListener holder;
  ASSERT_GT(holder.Port(), 0);
  std::string cfg = dir / "taken.cfg";
  testkit::WriteFile(cfg, DicomConfig(dir, dir / "data/taken.fdb",
                                      "    <Server0 Bind=\"127.0.0.1\" Port=\"" + std::to_string(holder.Port()) +
                                          "\"/>\n    <Server1 Bind=\"127.0.0.1\" Port=\"0\"/>\n"));
  TVEXOThread thread({cfg});
  thread.SetPollInterval(20);
  thread.Start();
  ASSERT_TRUE(WaitUntil([&] { return thread.Activated(); }));
  ExpectSequence("Used configuration file: " + cfg + ".",
                 {"Unable to activate dicom server. Message: port " + std::to_string(holder.Port()) + ":",
                  "Error occured while activating server."});
  const auto lines = LogLines();
  EXPECT_LT(FindLine(lines, "Server successfully activated.", FindLine(lines, "Used configuration file: " + cfg + ".")), 0);
  ASSERT_EQ(thread.Server()->DicomControls().size(), 2u);
  EXPECT_FALSE(thread.Server()->DicomControls()[0]->Server().Active());
  EXPECT_TRUE(thread.Server()->DicomControls()[1]->Server().Active());
  thread.Terminate();
  thread.WaitFor();
}

// With fast storage on, storescu's object is spooled and then indexed by the importer
// under the sender's AE title; files copied into the import folder are indexed and
// removed, and one that is not DICOM is kept in FAILED.
TEST(ServerTest, ImportersIndexTheSpoolAndTheImportFolder) {
  const std::string object = "/usr/lib/python3/dist-packages/pydicom/data/test_files/CT_small.dcm";
  const std::string other = "/usr/lib/python3/dist-packages/pydicom/data/test_files/MR_small.dcm";
  VEXO_REQUIRE_TOOL("storescu");
  VEXO_REQUIRE_DATA(object, other);
  testkit::TTempDir dir;
  MakeDirs(dir);
  ::mkdir((dir / "import").c_str(), 0700);
  std::string cfg = dir / "jobs.cfg";
  testkit::WriteFile(cfg, Config(dir, dir / "data/jobs.fdb",
                                 "  <Dicom AETitle=\"VEXO\" FastStorage=\"true\">\n"
                                 "    <Server0 Bind=\"127.0.0.1\" Port=\"0\"/>\n"
                                 "  </Dicom>\n"
                                 "  <Importer Path=\"" + dir / "import" + "\" StoreFailed=\"true\"/>\n"));
  TVEXOThread thread({cfg});
  thread.SetPollInterval(20);
  thread.SetImporterPollInterval(5);
  thread.Start();
  ASSERT_TRUE(WaitUntil([&] { return thread.Activated(); }));
  TDBInterface& db = *thread.Server()->DB();
  auto count = [&](const std::string& sql) {
    return db.SelectDatasets(sql, {}, 1)->GetItem(0).GetItem(0).GetAsInteger();
  };
  RegisterDicomNode(db, "STORESCU", "127.0.0.1");
  int port = thread.Server()->DicomControls()[0]->Server().BoundPort();
  auto store = testkit::RunCommand("TCP_NODELAY=1 storescu -v -to 5 -aet STORESCU -aec VEXO 127.0.0.1 " +
                                   std::to_string(port) + " " + object + " 2>&1");
  EXPECT_EQ(store.exitCode, 0) << store.output;
  EXPECT_TRUE(WaitUntil([&] { return count("select count(*) from dicomseries where aetitle = 'STORESCU'") == 1; }));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "storage/FASTSTORE/FAILED"));

  std::filesystem::copy_file(other, dir / "staged.dcm");
  std::filesystem::rename(dir / "staged.dcm", dir / "import/mr.dcm");
  testkit::WriteFile(dir / "staged.txt", "not DICOM");
  std::filesystem::rename(dir / "staged.txt", dir / "import/junk.txt");
  EXPECT_TRUE(WaitUntil([&] {
    return count("select count(*) from dicominstan") == 2 && !std::filesystem::exists(dir / "import/mr.dcm") &&
           std::filesystem::exists(dir / "import/FAILED/junk.txt");
  }));
  thread.Terminate();
  thread.WaitFor();
  EXPECT_FALSE(thread.Failed());
}

// Objects a modality sends reach the dose table and the statistics: three DX images of
// one study with dose-area products 1.5, 2.0 and 0.5 sum to 4.0.
TEST(ServerTest, StoredObjectsReachTheDoseAndStatisticsTables) {
  VEXO_REQUIRE_TOOL("storescu");
  testkit::TTempDir dir;
  MakeDirs(dir);
  std::string cfg = dir / "dose.cfg";
  testkit::WriteFile(cfg, DicomConfig(dir, dir / "data/dose.fdb", "    <Server0 Bind=\"127.0.0.1\" Port=\"0\"/>\n"));
  std::string files;
  const char* doses[] = {"1.5", "2.0", "0.5"};
  for (int i = 0; i < 3; ++i) {
    storagetest::TJobObject o;
    o.modality = "DX";
    o.study = "1.2.826.0.1.3680043.2.1143.7";
    o.series = o.study + ".1";
    o.sop = o.series + "." + std::to_string(i + 1);
    o.dap = doses[i];
    o.protocol = "CHEST";
    o.studyDate = DateOf(NowLocal());
    TMemoryStream bytes;
    storagetest::WriteJobObject(o, bytes);
    const std::string file = dir / ("dx" + std::to_string(i) + ".dcm");
    testkit::WriteFile(file, std::string(reinterpret_cast<const char*>(bytes.Memory()), bytes.GetSize()));
    files += " " + file;
  }
  TVEXOThread thread({cfg});
  thread.SetPollInterval(20);
  thread.SetJobPassInterval(20);
  thread.Start();
  ASSERT_TRUE(WaitUntil([&] { return thread.Activated(); }));
  TDBInterface& db = *thread.Server()->DB();
  RegisterDicomNode(db, "STORESCU", "127.0.0.1");
  int port = thread.Server()->DicomControls()[0]->Server().BoundPort();
  auto store = testkit::RunCommand("TCP_NODELAY=1 storescu -to 5 -aet STORESCU -aec VEXO 127.0.0.1 " +
                                   std::to_string(port) + files + " 2>&1");
  EXPECT_EQ(store.exitCode, 0) << store.output;
  auto value = [&](const std::string& sql) {
    auto rows = db.SelectDatasets(sql, {}, 1);
    return rows->Count() ? rows->GetItem(0).GetItem(0).GetAsString() : std::string();
  };
  EXPECT_TRUE(WaitUntil([&] {
    return value("select doseproduct from radiationexposure where doseproduct = 4.0") != "" &&
           value("select instancecount from statisticpacs where aetitle = 'STORESCU'") == "3";
  })) << value("select doseproduct from radiationexposure") << " "
      << value("select instancecount from statisticpacs where aetitle = 'STORESCU'");
  thread.Terminate();
  thread.WaitFor();
  EXPECT_FALSE(thread.Failed());
  ExpectSequence("Used configuration file: " + cfg + ".",
                 {"Activated statiticts collector.", "Server successfully activated.", "Stopped statiticts collector.",
                  "Stopped database."});
}

// The remover runs when an age limit is set, and gives way to the mover once a second
// location is recorded; each stops with the server.
TEST(ServerTest, TheOldDataRemoverGivesWayToTheSecondaryStoreMover) {
  testkit::TTempDir dir;
  MakeDirs(dir);
  std::string cfg = dir / "movers.cfg";
  testkit::WriteFile(cfg, "<?xml version=\"1.0\"?>\n<CONFIG DataDir=\"" + dir / "data" +
                              "\">\n  <DB Host=\"\" Database=\"" + dir / "data/movers.fdb" +
                              "\"/>\n  <Storage MoveToSecondary=\"5\"><File Path=\"" + dir / "storage" +
                              "\"/></Storage>\n  <Dicom RemoveDataOlderThanDays=\"30\"/>\n</CONFIG>\n");
  TVEXOThread thread({cfg});
  thread.SetPollInterval(20);
  thread.Start();
  ASSERT_TRUE(WaitUntil([&] { return thread.Activated(); }));
  ExpectSequence("Used configuration file: " + cfg + ".", {"Activated storage.", "Activated old data remover."});
  EXPECT_EQ(FindLine(LogLines(), "Activated secondary store mover.", FindLine(LogLines(), cfg)), -1);

  ::mkdir((dir / "old").c_str(), 0700);
  auto row = thread.Server()->DB()->CreateDataset("FILESTORPATH");
  row->FieldByName("pathid")->SetAsString("0002");
  row->FieldByName("path")->SetAsString(dir / "old");
  row->FieldByName("storagetype")->SetAsString("second");
  ASSERT_TRUE(thread.Server()->DB()->InsertDataset("FILESTORPATH", *row));
  thread.Server()->ReloadHandler()(nullptr, srtNone);
  ASSERT_TRUE(WaitForReload(cfg));
  thread.Terminate();
  thread.WaitFor();
  ExpectSequence("Reload settings.", {"Stopped old data remover.", "Stopped database.", "Activated secondary store mover.",
                                      "Old data remover was not started! Secondary store mover is active!",
                                      "Server successfully activated.", "Stopped secondary store mover.",
                                      "Stopped database."});
}

// With "Dicom/Preview" on, the server runs a preview creator that every saver is
// handed: an object stored with storescu gets its preview (the creator's clock is an
// hour ahead, so the series counts as complete at once). The video converter follows
// "Dicom/VideoConverter" (ffmpeg unless the value names vlc); both end with the stop.
TEST(ServerTest, PreviewCreatorAndVideoConverterStartAndStopWithTheServer) {
  const std::string object = "/usr/lib/python3/dist-packages/pydicom/data/test_files/CT_small.dcm";
  const std::string series = "1.3.6.1.4.1.5962.1.3.1.1.20040119072730.12322";
  VEXO_REQUIRE_TOOL("storescu");
  VEXO_REQUIRE_DATA(object);
  struct TCase {
    std::string attributes;
    bool preview;
    bool vlc;
    std::string program;
    int64_t imageCacheBytes;
  } cases[] = {
      {"Preview=\"true\"", true, false, "ffmpeg", int64_t{512} * 1048576},
      {"VideoConverter=\"/opt/vlc/bin/vlc\" MaxImageCacheSize=\"7\"", false, true, "/opt/vlc/bin/vlc", 7340032},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attributes);
    testkit::TTempDir dir;
    MakeDirs(dir);
    std::string cfg = dir / "preview.cfg";
    testkit::WriteFile(cfg, Config(dir, dir / "data/preview.fdb",
                                   "  <Dicom AETitle=\"VEXO\" " + c.attributes +
                                       ">\n    <Server0 Bind=\"127.0.0.1\" Port=\"0\"/>\n  </Dicom>\n"));
    TFixedClock later(NowLocal() + 1.0 / 24, (NowLocal() - NowUTC()));
    TVEXOThread thread({cfg});
    thread.SetPollInterval(20);
    thread.SetPreviewClock(&later);
    thread.Start();
    ASSERT_TRUE(WaitUntil([&] { return thread.Activated(); }));
    auto converter = GlobalVideoConverter();
    ASSERT_TRUE(converter);
    EXPECT_EQ(dynamic_cast<TVLCVideoConverter*>(converter.get()) != nullptr, c.vlc);
    EXPECT_EQ(converter->Path(), c.program);
    auto imageCache = GlobalDataCache();
    ASSERT_TRUE(imageCache);
    EXPECT_EQ(imageCache->GetMaxImageCacheSize(), c.imageCacheBytes);
    std::shared_ptr<TDBPreviewCreator> creator = thread.Server()->PreviewCreator();
    EXPECT_EQ(creator != nullptr, c.preview);
    if (c.preview) {
      TDBInterface& db = *thread.Server()->DB();
      RegisterDicomNode(db, "STORESCU", "127.0.0.1");
      int port = thread.Server()->DicomControls()[0]->Server().BoundPort();
      auto store = testkit::RunCommand("TCP_NODELAY=1 storescu -v -to 5 -aet STORESCU -aec VEXO 127.0.0.1 " +
                                       std::to_string(port) + " " + object + " 2>&1");
      EXPECT_EQ(store.exitCode, 0) << store.output;
      auto preview = [&] {
        auto row = db.GetDatasetByField("DICOMSERIES", "DCM20000E", series);
        return row ? row->FieldByName("PREVIEW")->GetAsString() : std::string();
      };
      EXPECT_TRUE(WaitUntil([&] { return preview() == series + ".jpg"; })) << preview();
      // The image cache reads stored objects through the server's storage.
      auto instance = db.GetDatasetByField("DICOMINSTAN", "DCM20000E", series);
      ASSERT_TRUE(instance);
      auto seriesRow = db.GetDatasetByField("DICOMSERIES", "DCM20000E", series);
      const std::string url =
          seriesRow->FieldByName("URLPATH")->GetAsString() + instance->FieldByName("FILENAME")->GetAsString();
      TCachedImage image(imageCache, url);
      ASSERT_TRUE(image) << url;
      EXPECT_EQ(image.Image()->Rows, 128);
    }
    thread.Terminate();
    thread.WaitFor();
    EXPECT_FALSE(thread.Failed());
    EXPECT_FALSE(GlobalVideoConverter());
    EXPECT_FALSE(GlobalDataCache());
    if (creator) {
      EXPECT_TRUE(creator->Finished());  // its thread ended with the stop
      creator->QueueSeries("1.2.3");     // still valid for a saver that holds it
    }
  }
}

// The web instance starts before the DICOM controls, with the data directory laid out
// by the shared install step: the first administrator logs in with the password the
// database creation wrote, the start page sends him to the administration, the body
// limit of the configuration holds, and the stop closes the listener.
TEST(ServerTest, WebInstanceServesTheLoginAndStopsWithTheServer) {
  VEXO_REQUIRE_TOOL("curl");
  VEXO_REQUIRE_DATA("/usr/share/javascript/bootstrap5/css/bootstrap.min.css");
  testkit::TTempDir dir;
  MakeDirs(dir);
  ASSERT_NO_FATAL_FAILURE(InstallWebData(dir));
  std::string cfg = dir / "web.cfg";
  testkit::WriteFile(cfg, Config(dir, dir / "data/web.fdb",
                                 "  <Web MaxRequestBodySize=\"1000\">\n"
                                 "    <Server0 Bind=\"127.0.0.1\" Port=\"0\"/>\n"
                                 "  </Web>\n"));
  TVEXOThread thread({cfg});
  thread.SetPollInterval(20);
  thread.Start();
  ASSERT_TRUE(WaitUntil([&] { return thread.Activated(); }));
  ASSERT_FALSE(thread.Failed());
  ExpectSequence("Used configuration file: " + cfg + ".",
                 {"Activated storage.", "Activated user notifier.", "Activated web server.", "Activated dicom server.",
                  "Server successfully activated."});
  ASSERT_EQ(thread.Server()->WebServers().size(), 1u);
  std::string base = "http://127.0.0.1:" + std::to_string(thread.Server()->WebServers()[0]->BoundPort()) + "/";
  auto curl = [&](const std::string& args) {
    return testkit::RunCommand("curl -s --max-time 60 -o /dev/null -D - " + args + " 2>&1").output;
  };
  EXPECT_NE(curl(base + "file?name=web/layouts/default/format.css").find(" 200 "), std::string::npos);
  const std::string id = AdminSession(base);
  ASSERT_EQ(id.size(), 40u);
  EXPECT_NE(curl("-H 'Cookie: vexoserverid=" + id + "' " + base).find("Location: /admin"), std::string::npos);
  EXPECT_NE(curl("--data-binary @" + testkit::ShellQuote(dir / "data/web/bootstrap/bootstrap.min.css") + " " + base +
                 "login/verify")
                .find(" 413 "),
            std::string::npos);
  thread.Terminate();
  thread.WaitFor();
  // The web listener goes last: until then it answers 503 (the stop's own tests).
  ExpectSequence("Stopping Server!", {"Stopped database.", "Stopped web server."});
  auto after = testkit::RunCommand("curl -s --max-time 10 -o /dev/null " + base + "login");
  EXPECT_NE(after.exitCode, 0);
}

// An edit cut short left its record and files with the old value: the next start brings
// them in line with the row once the storage is active, before the DICOM and web
// listeners serve, logs it and removes the record.
TEST(ServerTest, TheStartCompletesALeftRewriteOfStoredFilesBeforeTheListenersServe) {
  storagetest::TJobArchive a;
  std::vector<std::string> files;
  for (const char* sop : {"1.2.3.4.5.1", "1.2.3.4.5.2"}) {
    storagetest::TJobObject o;
    o.sop = sop;
    a.Store(o);
    files.push_back(a.storage.GetLocalFileName(
        a.Value("select se.urlpath||i.filename from DICOMINSTAN i inner join DICOMSERIES se on "
                "(i.dcm20000E = se.dcm20000E) where i.dcm080018 = :0",
                {sop})));
  }
  auto study = a.db->GetDatasetByFields("study", {"dcm20000D"}, {"1.2.3"});
  study->FieldByName("dcm081030")->SetAsString("Edited");
  ASSERT_TRUE(a.db->UpdateDataset("study", *study));
  const std::string record = RecordPendingRewrite(a.storage, {TRewriteKind::Study, "1.2.3", {tagStudyDescription}});
  a.db.reset();
  auto description = [](const std::string& path) {
    TFileStream in(::open(path.c_str(), O_RDONLY));
    TFileDicomDataset ds;
    ds.LoadFromStream(in, false);
    TDataElement* e = ds.FindElement(tagStudyDescription);
    return e && e->GetCount() ? e->GetAsString(0) : std::string("<none>");
  };
  ASSERT_EQ(description(files[0]), "<none>");

  testkit::TTempDir dir;
  MakeDirs(dir);
  const std::string cfg = dir / "rewrite.cfg";
  testkit::WriteFile(cfg, DicomConfig(dir, a.fresh.path, "    <Server0 Bind=\"127.0.0.1\" Port=\"0\"/>\n"));
  TVEXOThread thread({cfg});
  thread.SetPollInterval(20);
  thread.Start();
  ASSERT_TRUE(WaitUntil([&] { return thread.Activated(); }));
  EXPECT_FALSE(thread.Failed());
  ExpectSequence("Used configuration file: " + cfg + ".",
                 {"Activated storage.", "Completed the rewrite of the stored files of study 1.2.3: 2 of 2 files",
                  "Activated web server.", "Activated dicom server."});
  for (const auto& file : files) EXPECT_EQ(description(file), "Edited") << file;
  EXPECT_FALSE(std::filesystem::exists(record));
  thread.Terminate();
  thread.WaitFor();
}

// The WADO-URI service is the PACS page's "wado" child in the running program: an
// image stored by storescu comes back as a JPEG of the asked size with its headers.
TEST(ServerTest, WadoAnswersStoredImagesBelowThePacsPages) {
  const std::string object = "/usr/lib/python3/dist-packages/pydicom/data/test_files/CT_small.dcm";
  VEXO_REQUIRE_TOOL("curl", "storescu");
  VEXO_REQUIRE_DATA(object, "/usr/share/javascript/bootstrap5/css/bootstrap.min.css");
  testkit::TTempDir dir;
  MakeDirs(dir);
  ASSERT_NO_FATAL_FAILURE(InstallWebData(dir));
  std::string cfg = dir / "wado.cfg";
  testkit::WriteFile(cfg, Config(dir, dir / "data/wado.fdb",
                                 "  <Dicom AETitle=\"VEXO\">\n    <Server0 Bind=\"127.0.0.1\" Port=\"0\"/>\n  </Dicom>\n"
                                 "  <Web>\n    <Server0 Bind=\"127.0.0.1\" Port=\"0\"/>\n  </Web>\n"));
  TVEXOThread thread({cfg});
  thread.SetPollInterval(20);
  thread.Start();
  ASSERT_TRUE(WaitUntil([&] { return thread.Activated(); }));
  ASSERT_FALSE(thread.Failed());
  RegisterDicomNode(*thread.Server()->DB(), "STORESCU", "127.0.0.1");
  const int port = thread.Server()->DicomControls()[0]->Server().BoundPort();
  auto store = testkit::RunCommand("TCP_NODELAY=1 storescu -to 5 -aet STORESCU -aec VEXO 127.0.0.1 " +
                                   std::to_string(port) + " " + object + " 2>&1");
  EXPECT_EQ(store.exitCode, 0) << store.output;
  const std::string base = "http://127.0.0.1:" + std::to_string(thread.Server()->WebServers()[0]->BoundPort()) + "/";
  const std::string id = AdminSession(base);
  ASSERT_EQ(id.size(), 40u);
  const std::string uid = "1.3.6.1.4.1.5962.1.1.1.1.1.20040119072730.12322";
  const std::string jpeg = dir / "answer.jpg";
  auto answer = testkit::RunCommand("curl -s --max-time 60 -D - -o " + testkit::ShellQuote(jpeg) +
                                    " -H 'Cookie: vexoserverid=" + id + "' '" + base +
                                    "pacs/wado?requestType=WADO&objectUID=" + uid + "&columns=64&rows=64' 2>&1")
                    .output;
  EXPECT_NE(answer.find(" 200 "), std::string::npos) << answer;
  EXPECT_NE(answer.find("filename=\"" + uid + ".jpeg\""), std::string::npos) << answer;
  EXPECT_NE(answer.find("private, max-age=604800"), std::string::npos) << answer;
  const std::string body = testkit::ReadFile(jpeg);
  EXPECT_TRUE(body.starts_with("\xFF\xD8")) << "not a JPEG";
  thread.Terminate();
  thread.WaitFor();
}


// Two servers on one host with the same temporary base folder: a download prepared on
// the first is still there, and downloads whole, after the second has started (a start
// empties only the starting server's own temporary folder).
TEST(ServerPrograms, ADownloadPreparedOnOneServerOutlivesTheStartOfAnotherOnTheSameTemporaryFolder) {
  const std::string object = "/usr/lib/python3/dist-packages/pydicom/data/test_files/CT_small.dcm";
  VEXO_REQUIRE_TOOL("curl", "storescu", "echoscu", "unzip");
  VEXO_REQUIRE_DATA(object, "/usr/share/javascript/bootstrap5/css/bootstrap.min.css");
  testkit::TTempDir first, second;
  const int webPort = testkit::ReservePort();
  servertest::TProgram a(first, testkit::ReservePort(), "",
                         "  <Web>\n    <Server0 Bind=\"127.0.0.1\" Port=\"" + std::to_string(webPort) + "\"/>\n  </Web>\n");
  servertest::TProgram b(second, testkit::ReservePort());
  const char* tmp = std::getenv("TMPDIR");
  ASSERT_TRUE(tmp != nullptr && *tmp);
  for (auto* program : {&a, &b}) program->SetEnvironment(std::string("TMPDIR=") + testkit::ShellQuote(tmp));
  ASSERT_NO_FATAL_FAILURE(InstallWebData(first));
  for (auto* program : {&a, &b}) ASSERT_EQ(program->Run("--add-node STORESCU 127.0.0.1"), "");
  ASSERT_TRUE(a.Start()) << testkit::ReadFile(a.LogFile());
  servertest::TStopOnExit stopA(a);
  auto store = testkit::RunCommand(a.Peer("storescu", "STORESCU") + " " + object + " 2>&1");
  ASSERT_EQ(store.exitCode, 0) << store.output;
  const std::string base = "http://127.0.0.1:" + std::to_string(webPort) + "/";
  const std::string id = AdminSession(base, first / "data/initial-admin-password.txt");
  ASSERT_EQ(id.size(), 40u);
  auto get = [&](const std::string& path, const std::string& out = "/dev/null") {
    return testkit::RunCommand("curl -s --max-time 60 -D - -o " + testkit::ShellQuote(out) +
                               " -H 'Cookie: vexoserverid=" + id + "' " + testkit::ShellQuote(base + path) + " 2>&1")
        .output;
  };
  get("pacs/addtodownloadjob?downloadstuduid=1.3.6.1.4.1.5962.1.2.1.20040119072730.12322");
  get("pacs/startdownloadjob?downloadformat=dicom&downloadstructure=flat");
  const std::string page = first / "job.html";
  ASSERT_TRUE(WaitUntil([&] {
    get("pacs/showdownloadjob", page);
    return testkit::ReadFile(page).find("Ready to Download") != std::string::npos;
  })) << testkit::ReadFile(page);

  ASSERT_TRUE(b.Start()) << testkit::ReadFile(b.LogFile());
  EXPECT_TRUE(b.Stop());
  const std::string zip = first / "fetched.zip";
  const std::string answer = get("pacs/downloadfiledownloadjob", zip);
  EXPECT_NE(answer.find(" 200 "), std::string::npos) << answer;
  auto test = testkit::RunCommand("unzip -t " + testkit::ShellQuote(zip) + " 2>&1");
  EXPECT_EQ(test.exitCode, 0) << test.output;
  EXPECT_NE(test.output.find("1.3.6.1.4.1.5962.1.1.1.1.1.20040119072730.12322.dcm"), std::string::npos)
      << test.output;
}
}  // namespace
}  // namespace vexo

// The program killed with SIGKILL in the middle of a C-STORE run of 1,000 images,
// started again and sent what was not answered: every image answered as stored is
// found and retrieved as it was sent, and the archive holds no row without its
// file, no file without its row and no temporary file.
namespace vexo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kImages = 1000;
constexpr const char* kStudy = "1.2.826.0.1.3680043.2.1143.55.7";

std::string Q(const std::string& s) { return testkit::ShellQuote(s); }

// A port for the program, which is told a fixed port (see testkit::ReservePort).
int FreePort() { return testkit::ReservePort(); }

using servertest::AnsweredAsStored;
using servertest::Spawn;
using servertest::TProgram;
using servertest::Wait;

// The data set of a Part 10 file: what follows the meta header, which each writer makes anew.
std::string DatasetOf(const std::string& file) {
  if (file.size() < 144 || file.compare(128, 4, "DICM") != 0) return file;
  const auto* p = reinterpret_cast<const unsigned char*>(file.data()) + 140;
  const size_t metaLength = p[0] | p[1] << 8 | p[2] << 16 | static_cast<size_t>(p[3]) << 24;
  return file.substr(std::min(file.size(), 144 + metaLength));
}

// The SOP instance UIDs of the answers in findscu's verbose output.
std::set<std::string> FoundInstances(const std::string& output) {
  std::set<std::string> found;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);)
    if (size_t at = line.find("(0008,0018) UI ["); at != std::string::npos) {
      std::string uid = line.substr(at + 16, line.find(']', at) - at - 16);
      while (!uid.empty() && (uid.back() == '\0' || uid.back() == ' ')) uid.pop_back();  // padding to even length
      found.insert(uid);
    }
  return found;
}

TEST(CrashRecovery, AKilledServerKeepsEveryAnsweredImageAndLeavesNoHalfWrites) {
  VEXO_REQUIRE_TOOL("storescu", "findscu", "getscu", "echoscu");
  testkit::TTempDir dir;
  struct TShowLogsOnFailure {  // what the program and the sender said, to read a failure
    const testkit::TTempDir& dir;
    ~TShowLogsOnFailure() {
      if (!::testing::Test::HasFailure()) return;
      for (const char* name : {"server.log", "storescu1.log"}) {
        const std::string text = ::access((dir / name).c_str(), R_OK) == 0 ? testkit::ReadFile(dir / name) : "";
        std::fprintf(stderr, "--- %s (end)\n%s\n", name, text.substr(text.size() > 4000 ? text.size() - 4000 : 0).c_str());
      }
    }
  } showLogs{dir};
  const int port = FreePort();
  ASSERT_GT(port, 0);
  TProgram program(dir, port);
  for (const char* node : {"STORESCU", "FINDSCU", "GETSCU"})
    ASSERT_EQ(program.Run(std::string("--add-node ") + node + " 127.0.0.1"), "");

  std::map<std::string, std::string> sent;  // file -> bytes
  ::mkdir((dir / "in").c_str(), 0700);
  for (int i = 1; i <= kImages; ++i) {
    auto object = retrievetest::MakeCTObject(kStudy, i, 64);
    const std::string file = dir / ("in/" + std::to_string(i) + ".dcm");
    sent[file].assign(reinterpret_cast<const char*>(object->Memory()), static_cast<size_t>(object->GetSize()));
    testkit::WriteFile(file, sent[file]);
  }

  // The first run, killed once a third of the images were answered.
  ASSERT_TRUE(program.Start()) << testkit::ReadFile(dir / "server.log");
  const std::string log1 = dir / "storescu1.log";
  pid_t sender = Spawn(program.Peer("storescu", "STORESCU") + " -v +sd " + Q(dir / "in") + " > " + Q(log1) + " 2>&1");
  ASSERT_TRUE(WaitUntil([&] { return AnsweredAsStored(testkit::ReadFile(log1)).size() >= kImages / 3; }, 120000))
      << testkit::ReadFile(log1);
  program.Kill();
  Wait(sender);
  const std::set<std::string> answered = AnsweredAsStored(testkit::ReadFile(log1));
  ASSERT_GE(answered.size(), static_cast<size_t>(kImages / 3));
  ASSERT_LT(answered.size(), static_cast<size_t>(kImages)) << "the kill came after the run";

  // Started again; what was not answered is sent again and is stored, or found
  // stored already when its rows committed just before the kill took its answer:
  // the server then answers the duplicate status 0111H, which storescu calls an
  // unknown status and, without --no-halt, takes as the end of its batch. storescu
  // sends one object at a time, so at most the one in flight at the kill can be
  // such a duplicate.
  ASSERT_TRUE(program.Start()) << testkit::ReadFile(dir / "server.log");
  std::string rest;
  for (const auto& [file, bytes] : sent)
    if (!answered.count(file)) rest += " " + Q(file);
  auto resend = testkit::RunCommand(program.Peer("storescu", "STORESCU") + " -v --no-halt" + rest + " 2>&1");
  std::istringstream responses(resend.output);
  int answers = 0, duplicates = 0;
  for (std::string line; std::getline(responses, line);) {
    if (line.find("Received Store Response") == std::string::npos) continue;
    ++answers;
    const bool duplicate = line.find("0x111") != std::string::npos || line.find("Duplicate") != std::string::npos;
    duplicates += duplicate;
    EXPECT_TRUE(line.find("(Success)") != std::string::npos || duplicate) << line;
  }
  EXPECT_EQ(answers, kImages - static_cast<int>(answered.size())) << resend.output.substr(0, 3000);
  EXPECT_LE(duplicates, 1) << resend.output.substr(0, 3000);

  // Every image is found, and retrieved as it was sent.
  auto find = testkit::RunCommand(program.Peer("findscu", "FINDSCU") +
                                  " -v -S -k QueryRetrieveLevel=IMAGE -k StudyInstanceUID=" + kStudy +
                                  " -k SeriesInstanceUID=" + kStudy + ".1 -k SOPInstanceUID= 2>&1");
  EXPECT_EQ(find.exitCode, 0) << find.output.substr(0, 3000);
  const std::set<std::string> found = FoundInstances(find.output);
  EXPECT_EQ(found.size(), static_cast<size_t>(kImages)) << find.output.substr(0, 3000);
  ::mkdir((dir / "out").c_str(), 0700);
  auto get = testkit::RunCommand(program.Peer("getscu", "GETSCU") + " -S -k QueryRetrieveLevel=STUDY -k StudyInstanceUID=" +
                                 kStudy + " -od " + Q(dir / "out") + " 2>&1");
  EXPECT_EQ(get.exitCode, 0) << get.output.substr(0, 3000);
  std::vector<std::string> notFound, notRetrieved, different;
  for (int i = 1; i <= kImages; ++i) {
    const std::string sop = retrievetest::InstanceUID(kStudy, i);
    if (!found.count(sop)) notFound.push_back(sop);
    const std::string got = dir / ("out/CT." + sop);
    if (!fs::exists(got))
      notRetrieved.push_back(sop);
    else if (DatasetOf(testkit::ReadFile(got)) != DatasetOf(sent[dir / ("in/" + std::to_string(i) + ".dcm")]))
      different.push_back(sop);
  }
  EXPECT_EQ(notFound, std::vector<std::string>());
  EXPECT_EQ(notRetrieved, std::vector<std::string>());
  EXPECT_EQ(different, std::vector<std::string>());
  ASSERT_TRUE(program.Stop());

  // No row without its file, no file without its row, no temporary file.
  auto db = program.OpenDatabase();
  auto rows = db->SelectDatasets(
      "select se.urlpath || i.filename as url, i.filesize from DICOMINSTAN i join DICOMSERIES se on se.DCM20000E = "
      "i.DCM20000E",
      {}, 10 * kImages);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->Count(), static_cast<size_t>(kImages));
  std::set<std::string> rowFiles;
  const std::string prefix = "file:{P:0001}";
  for (size_t r = 0; r < rows->Count(); ++r) {
    std::string url = rows->GetItem(r).FieldByName("url")->GetAsString();
    ASSERT_EQ(url.compare(0, prefix.size(), prefix), 0) << url;
    const std::string path = dir / ("storage/" + url.substr(prefix.size()));
    rowFiles.insert(fs::weakly_canonical(path).string());
    std::error_code ec;
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(path, ec)), rows->GetItem(r).FieldByName("filesize")->GetAsInteger())
        << "a row without its file: " << path;
  }
  std::set<std::string> files;
  for (auto& e : fs::recursive_directory_iterator(dir / "storage")) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    EXPECT_NE(name.rfind(".~", 0), 0u) << "a temporary file: " << e.path();
    files.insert(fs::weakly_canonical(e.path()).string());
  }
  EXPECT_EQ(files, rowFiles);
}

// The Replication element of a server that binds `bind`, pushes to `peer` ("address:port")
// over TLS with the given certificates and waits for every write to reach it.
std::string ReplicationElement(const std::string& bind, const std::string& port, const std::string& peer,
                               int maintenanceMinutes, const std::string& caFile, const std::string& certFile,
                               const std::string& keyFile) {
  return "    <Replication Bind=\"" + bind + "\" Port=\"" + port + "\" Peers=\"" + peer +
         "\" SecureCommitCount=\"2\" MaintenanceInterval=\"" + std::to_string(maintenanceMinutes) +
         "\">\n      <SSL Enable=\"true\" CAFile=\"" + caFile + "\" CertificateFile=\"" + certFile +
         "\" PrivateKeyFile=\"" + keyFile + "\"/>\n    </Replication>\n";
}

// The Replication element of a loopback server (node 1 or 2 of the test certificates,
// each naming its address) whose peer is the other node.
std::string ReplicationElement(int node, const std::string& port, const std::string& peer) {
  return ReplicationElement(reptest::Address(node), port, peer, 60, testing::TestCerts().caCert,
                            reptest::NodeCerts().cert[node], reptest::NodeCerts().key[node]);
}

// Two servers replicating as the README sets them up: certificates made with its
// openssl lines, B started from a copy of A's database, SecureCommitCount 2. A starts
// alone, so its start-up ping finds nobody; B starts once A is up. Objects stored into
// A right after B is up: every association is accepted, every object stored, and every
// instance is on B within 10 s (each insert waits for B's acknowledgement, so they are
// there when the stores end).
TEST(ReplicatingServers, APeerThatStartsLaterHasEveryObjectStoredRightAfterItCameUp) {
  VEXO_REQUIRE_TOOL("storescu", "findscu", "echoscu", "openssl", "bash");
  constexpr int kAssociations = 10, kPerAssociation = 5;
  const std::string study = "1.2.826.0.1.3680043.2.1143.55.83";
  testkit::TTempDir certs, dirA, dirB;
  const std::string ip[2] = {"127.0.0.1", "127.0.0.2"}, name[2] = {"a", "b"};
  std::string script = "set -e; cd " + Q(certs.Path()) + "\n"
                       "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=replication-ca -days 3650 -keyout ca.key "
                       "-out ca.pem\n";
  for (int n = 0; n < 2; ++n)
    script += "openssl req -newkey rsa:2048 -nodes -subj /CN=" + ip[n] + " -keyout " + name[n] + ".key -out " +
              name[n] + ".csr\nopenssl x509 -req -in " + name[n] + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial " +
              "-days 825 -out " + name[n] + ".pem -extfile <(printf 'subjectAltName=IP:" + ip[n] + "')\n";
  auto made = testkit::RunCommand("bash -c " + Q(script) + " 2>&1");
  ASSERT_EQ(made.exitCode, 0) << made.output;
  const std::string replicationPort[2] = {std::to_string(testkit::ReservePort(ip[0])),
                                          std::to_string(testkit::ReservePort(ip[1]))};
  auto replication = [&](int n) {
    return "\n" + ReplicationElement(ip[n], replicationPort[n], ip[1 - n] + ":" + replicationPort[1 - n], 1,
                                     certs / "ca.pem", certs / (name[n] + ".pem"), certs / (name[n] + ".key"));
  };
  TProgram a(dirA, FreePort(), replication(0)), b(dirB, FreePort(), replication(1));
  struct TStopBoth {  // a failed assertion must not leave a server running
    TProgram &a, &b;
    ~TStopBoth() {
      for (TProgram* p : {&a, &b})
        if (p->Running()) p->StopWithin(30000);
    }
  } stopBoth{a, b};
  for (const char* node : {"STORESCU", "FINDSCU"})
    ASSERT_EQ(a.Run(std::string("--add-node ") + node + " 127.0.0.1"), "");
  // README step 2: B starts from a copy of A's database, taken while A is stopped.
  ASSERT_TRUE(a.Start()) << testkit::ReadFile(dirA / "server.log");
  ASSERT_TRUE(a.StopWithin(30000));
  fs::copy_file(a.Database(), b.Database());

  std::vector<std::string> files;
  ::mkdir((dirA / "in").c_str(), 0700);
  for (int i = 1; i <= kAssociations * kPerAssociation; ++i) {
    auto object = retrievetest::MakeCTObject(study, i, 64);
    files.push_back(dirA / ("in/" + std::to_string(i) + ".dcm"));
    testkit::WriteFile(files.back(),
                       std::string(reinterpret_cast<const char*>(object->Memory()), static_cast<size_t>(object->GetSize())));
  }

  // A alone: its start-up ping finds nobody. B once A is up.
  ASSERT_TRUE(a.Start()) << testkit::ReadFile(dirA / "server.log");
  // A node's first association while B is away: its session row misses B, and the
  // association is accepted all the same.
  auto echo = testkit::RunCommand(a.Peer("echoscu", "FINDSCU") + " 2>&1");
  EXPECT_EQ(echo.exitCode, 0) << echo.output;
  ASSERT_TRUE(b.Start()) << testkit::ReadFile(dirB / "server.log");
  for (int n = 0; n < kAssociations; ++n) {
    std::string batch;
    for (int i = 0; i < kPerAssociation; ++i) batch += " " + Q(files[n * kPerAssociation + i]);
    auto store = testkit::RunCommand(a.Peer("storescu", "STORESCU") + " -v" + batch + " 2>&1");
    EXPECT_EQ(store.exitCode, 0) << "association " << n << "\n" << store.output.substr(0, 3000);
    EXPECT_EQ(AnsweredAsStored(store.output).size(), static_cast<size_t>(kPerAssociation))
        << "association " << n << "\n" << store.output.substr(0, 3000);
  }
  const auto storesDone = std::chrono::steady_clock::now();
  std::string lastFind;
  auto onB = [&] {
    auto find = testkit::RunCommand(b.Peer("findscu", "FINDSCU") +
                                    " -v -S -k QueryRetrieveLevel=IMAGE -k StudyInstanceUID=" + study +
                                    " -k SeriesInstanceUID=" + study + ".1 -k SOPInstanceUID= 2>&1");
    lastFind = find.output;
    return FoundInstances(find.output).size() == files.size();
  };
  EXPECT_TRUE(WaitUntil(onB, 10000)) << lastFind.substr(0, 3000);
  EXPECT_LT(std::chrono::steady_clock::now() - storesDone, 10s);
  std::set<std::string> expected;
  for (size_t i = 1; i <= files.size(); ++i) expected.insert(retrievetest::InstanceUID(study, static_cast<int>(i)));
  EXPECT_EQ(FoundInstances(lastFind), expected);
  EXPECT_TRUE(b.StopWithin(30000));
  EXPECT_TRUE(a.StopWithin(30000));
}

// A port taken after it was chosen: a storage peer of another test listens on it. The
// program is started on another port, and what the test sends reaches the program,
// never the peer that answers on the taken port.
TEST(CrashRecovery, TheProgramMovesOffAPortAnotherProcessTookAndAnswersThere) {
  VEXO_REQUIRE_TOOL("storescp", "echoscu");
  testkit::TTempDir dir;
  testing::TStoreSCPPeer other;
  ASSERT_TRUE(other.peer->Ready());
  TProgram program(dir, other.peer->Port());
  ASSERT_EQ(program.Run("--add-node STORESCU 127.0.0.1"), "");
  ASSERT_TRUE(program.Start()) << testkit::ReadFile(dir / "server.log");
  auto echo = testkit::RunCommand(program.Peer("echoscu", "STORESCU") + " 2>&1");
  EXPECT_EQ(echo.exitCode, 0) << echo.output;
  EXPECT_EQ(other.Associations(), 0) << other.peer->Log();
  EXPECT_TRUE(program.Stop());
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
  ExpectSequence("Stopping Server!", {"Cancelled " + std::to_string(kPoolSize) + " running requests.",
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

// One user's parallel associations: sixteen findscu at once with one calling AE title
// (one node account), started while the row is held so that all of them are open
// together. Each association writes the user's session row; none of those writes may
// fail, nothing else the server does for them is an error, and the user is left with
// one live session row however many associations raced to open one.
TEST_F(BlockedQueryTest, ParallelAssociationsOfOneUserAllSucceedWithoutErrors) {
  constexpr int kAssociations = 2 * kPoolSize;
  const std::string marker = "Parallel associations of one user: start";
  ServerLog().Info(marker);
  for (int i = 0; i < kAssociations; ++i) ASSERT_GT(StartFind(), 0);
  ASSERT_TRUE(WaitUntil([&] { return Waiting() == kPoolSize; })) << Waiting();
  ReleaseHolder();
  for (size_t n = 0; n < finds.size(); ++n) {
    int status = 0;
    ASSERT_EQ(::waitpid(finds[n], &status, 0), finds[n]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << FindLog(n);
    EXPECT_NE(FindLog(n).find("Received Final Find Response"), std::string::npos) << FindLog(n);
  }
  finds.clear();
  const auto lines = LogLines();
  const int from = FindLine(lines, marker);
  ASSERT_GE(from, 0);
  std::vector<std::string> errors;
  for (int i = from + 1; i < static_cast<int>(lines.size()); ++i)
    if (lines[i].find("[Error]") != std::string::npos) errors.push_back(lines[i]);
  EXPECT_EQ(errors, std::vector<std::string>());

  TDBInterface& db = *thread->Server()->DB();
  std::string userID;
  ASSERT_TRUE(db.CheckDicomNode("FINDSCU", "127.0.0.1", userID));
  auto rows = db.GetDatasetsByField("SESSIONS", "USERID", userID, 100);
  ASSERT_TRUE(rows);
  size_t live = 0;
  for (size_t r = 0; r < rows->Count(); ++r) live += rows->GetItem(r).FieldByName("valid")->GetAsString() == "T";
  EXPECT_EQ(live, 1u) << rows->Count() << " rows";
}

// The embedded engine's files, which a shared-mode engine root links to.
constexpr const char* kFirebirdEngine = "/usr/lib/x86_64-linux-gnu/firebird/3.0";

// The environment (FIREBIRD=...) of an engine root in dir whose configuration asks for
// the shared mode, so that the program and an isql of the test may have the database
// file open at once.
std::string SharedEngineEnvironment(const testkit::TTempDir& dir) {
  const std::string root = dir / "engine";
  ::mkdir(root.c_str(), 0700);
  for (const auto& entry : fs::directory_iterator(kFirebirdEngine))
    if (entry.path().filename() != "firebird.conf")
      fs::create_symlink(entry.path(), fs::path(root) / entry.path().filename());
  testkit::WriteFile(root + "/firebird.conf", "ServerMode = SuperClassic\n");
  return "FIREBIRD=" + Q(root);
}

// The fixture's blocked queries against the program itself (run with -r). The row is
// held by an isql of its own, and the program and that isql share the database file,
// which needs the engine's shared mode: both get an engine root whose configuration
// asks for it.
class BlockedProgramTest : public BlockedQueryTest {
 protected:
  void SetUp() override {
    VEXO_REQUIRE_TOOL("storescu", "findscu", "echoscu", "isql-fb");
    const std::string object = "/usr/lib/python3/dist-packages/pydicom/data/test_files/CT_small.dcm";
    VEXO_REQUIRE_DATA(object);
    VEXO_REQUIRE_DATA(kFirebirdEngine + std::string("/plugins"));
    env = SharedEngineEnvironment(dir);

    const int free = FreePort();
    ASSERT_GT(free, 0);
    port = std::to_string(free);
    program = std::make_unique<TProgram>(dir, free);
    program->SetEnvironment(env);
    for (const char* node : {"STORESCU", "FINDSCU"})
      ASSERT_EQ(program->Run(std::string("--add-node ") + node + " 127.0.0.1"), "");
    ASSERT_TRUE(program->Start()) << testkit::ReadFile(dir / "server.log");
    auto store = testkit::RunCommand(program->Peer("storescu", "STORESCU") + " " + object + " 2>&1");
    ASSERT_EQ(store.exitCode, 0) << store.output;

    // The update stays uncommitted while isql waits for more input; the select after
    // it tells that it was made.
    const std::string holderLog = dir / "holder.log";
    isqlHolder = Spawn(env + " sh -c " +
                       Q("(echo \"update PATIENTS set DCM100010 = DCM100010; select 'row-held' from rdb\\$database;\"; "
                         "sleep 600) | isql-fb -q -user SYSDBA " + Q(Database()) + " > " + Q(holderLog) + " 2>&1"));
    ASSERT_GT(isqlHolder, 0);
    ASSERT_TRUE(WaitUntil([&] { return testkit::ReadFile(holderLog).find("row-held") != std::string::npos; }))
        << testkit::ReadFile(holderLog);
  }

  void TearDown() override {
    ReleaseRow();
    if (program && program->Running()) program->Kill();
    BlockedQueryTest::TearDown();
  }

  std::string Database() const { return dir / "data/crash.fdb"; }

  // The output of an isql of the test's own that runs the statement, in the shared
  // mode, so that it may run while the program or the holder has the file open.
  std::string Isql(const std::string& statement) {
    return testkit::RunCommand("echo " + Q(statement) + " | " + env + " isql-fb -q -user SYSDBA " + Q(Database()) +
                               " 2>&1")
        .output;
  }

  // As the fixture's Waiting.
  int64_t WaitingInProgram() {
    const std::string out = Isql(
        "select 'n=' || count(*) from mon$statements where mon$state = 1 and "
        "mon$attachment_id <> current_connection and mon$sql_text containing 'FROM STUDY st';");
    size_t at = out.find("n=");
    return at == std::string::npos ? -1 : std::atoll(out.c_str() + at + 2);
  }

  void ReleaseRow() {
    if (isqlHolder <= 0) return;
    ::kill(-isqlHolder, SIGKILL);  // its process group: the shell, the sleep and isql
    Wait(isqlHolder);
    isqlHolder = -1;
  }

  std::string env;
  std::unique_ptr<TProgram> program;
  pid_t isqlHolder = -1;
};

// A stop (SIGTERM) of the program while queries wait in the database: it cancels them
// and ends with exit code 0 while the row is still held, and what was stored stays.
// The 10 s is a bound on the wait, not a measure of speed: without the cancel the
// program would wait for as long as the row is held.
TEST_F(BlockedProgramTest, SigtermWithQueriesInFlightEndsTheProgramAndKeepsWhatWasStored) {
  for (int i = 0; i < kPoolSize; ++i) ASSERT_GT(StartFind(), 0);
  ASSERT_TRUE(WaitUntil([&] { return WaitingInProgram() == kPoolSize; })) << WaitingInProgram();
  const bool stopped = program->StopWithin(10000);
  ReleaseRow();
  EXPECT_TRUE(stopped) << testkit::ReadFile(dir / "server.log");
  for (pid_t pid : finds) ::waitpid(pid, nullptr, 0);
  finds.clear();

  // Each stored instance as "row=<its file's url>|<size>|".
  const std::string out = Isql(
      "select 'row=' || se.urlpath || i.filename || '|' || i.filesize || '|' from DICOMINSTAN i "
      "join DICOMSERIES se on se.DCM20000E = i.DCM20000E;");
  std::vector<std::pair<std::string, int64_t>> rows;
  for (size_t at = out.find("row="); at != std::string::npos; at = out.find("row=", at + 1)) {
    const size_t bar = out.find('|', at);
    ASSERT_NE(bar, std::string::npos) << out;
    rows.emplace_back(out.substr(at + 4, bar - at - 4), std::atoll(out.c_str() + bar + 1));
  }
  ASSERT_EQ(rows.size(), 1u) << out;
  const std::string prefix = "file:{P:0001}";
  const std::string& url = rows[0].first;
  ASSERT_EQ(url.compare(0, prefix.size(), prefix), 0) << url;
  std::error_code ec;
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(dir / ("storage/" + url.substr(prefix.size())), ec)), rows[0].second)
      << url;
}

// The program itself (run with -r) told to stop by SIGTERM while an administrator's
// custom query runs for hours: it cancels the query and ends with exit code 0, long
// before the query's time limit (two minutes here, so that a program that waited for
// the query would still end). The query is seen running in the engine's monitoring
// tables through the shared mode.
TEST(ProgramStopTest, SigtermDuringACustomQueryEndsTheProgramWithExitCodeZero) {
  VEXO_REQUIRE_TOOL("curl", "echoscu", "isql-fb");
  VEXO_REQUIRE_DATA(kFirebirdEngine + std::string("/plugins"));
  testkit::TTempDir dir;
  const std::string env = SharedEngineEnvironment(dir);
  const int webPort = FreePort();
  ASSERT_GT(webPort, 0);
  TProgram program(dir, FreePort(), "",
                   "  <Web CustomQueryTimeout=\"120\">\n    <Server0 Bind=\"127.0.0.1\" Port=\"" +
                       std::to_string(webPort) + "\"/>\n  </Web>\n");
  program.SetEnvironment(env);
  ASSERT_EQ(program.Run("--add-node STORESCU 127.0.0.1"), "");
  dbtest::AddPersonAccount(*program.OpenDatabase(), "boss", {"web_access", "admin_isadmin"});
  ASSERT_TRUE(program.Start()) << testkit::ReadFile(dir / "server.log");
  const std::string base = "http://127.0.0.1:" + std::to_string(webPort) + "/";
  const std::string cookie = webtest::LoginCookie(base, "boss");
  const std::string marker = "rdb$fields d";
  std::thread client([&] {
    testkit::RunCommand("curl -s --max-time 300 -o /dev/null -H " + Q("Cookie: vexoserverid=" + cookie) +
                        " --data-urlencode " + Q("q=select count(*) from rdb$fields a, rdb$fields b, rdb$fields c, " + marker) +
                        " " + Q(base + "admin/tools/dbedit/sqlquery"));
  });
  auto running = [&] {
    const std::string out =
        testkit::RunCommand("echo " + Q("select 'n=' || count(*) from mon$statements where mon$state = 1 and "
                                        "mon$sql_text containing '" + marker + "' and "
                                        "mon$attachment_id <> current_connection;") +
                            " | " + env + " isql-fb -q -user SYSDBA " + Q(program.Database()) + " 2>&1")
            .output;
    const size_t at = out.find("n=");
    return at == std::string::npos ? -1 : std::atoll(out.c_str() + at + 2);
  };
  const bool started = WaitUntil([&] { return running() == 1; });
  const bool stopped = program.StopWithin(60000);
  client.join();
  EXPECT_TRUE(started);
  EXPECT_TRUE(stopped) << testkit::ReadFile(dir / "server.log");
}

// Two replicating servers, B started from a copy of A's database: a node that the
// program's --add-node registers while B is stopped is written without B's hash
// trees, which B saved when it stopped. Once B runs again, A's next maintenance run
// (every second here) finds the node in its comparison with B and takes it.
TEST(ReplicationServers, ANodeAddedOnAStoppedServerReachesItsPeer) {
  VEXO_REQUIRE_TOOL("openssl", "echoscu", "isql-fb");
  testkit::TTempDir dirA, dirB;
  MakeDirs(dirA);
  const std::string repA = reptest::FreePort(reptest::Address(1)), repB = reptest::FreePort(reptest::Address(2));
  const std::string cfgA = dirA / "a.cfg";
  testkit::WriteFile(cfgA, "<?xml version=\"1.0\"?>\n<CONFIG DataDir=\"" + dirA / "data" + "\">\n  <DB Host=\"\" Database=\"" +
                               dirA / "data/crash.fdb" + "\">\n" +
                               ReplicationElement(1, repA, reptest::Address(2) + ":" + repB) +
                               "  </DB>\n  <Storage><File Path=\"" + dirA / "storage" + "\"/></Storage>\n</CONFIG>\n");
  auto added = testkit::RunCommand(testkit::ShellQuote(VEXO_SERVER_BIN) + " " + testkit::ShellQuote(cfgA) +
                                   " --add-node STORESCU 127.0.0.1 2>&1");
  ASSERT_EQ(added.exitCode, 0) << added.output;
  TProgram b(dirB, FreePort(), ReplicationElement(2, repB, reptest::Address(1) + ":" + repA));
  // The same file name: the servers compare their table structures, the name included.
  std::filesystem::copy_file(dirA / "data/crash.fdb", dirB / "data/crash.fdb");
  servertest::TStopOnExit stopB(b);

  TVEXOThread a({cfgA});
  a.SetPollInterval(20);
  a.SetReplicationMaintenanceInterval(500);
  a.Start();
  ASSERT_TRUE(WaitUntil([&] { return a.Activated(); }));
  ASSERT_FALSE(a.Failed());
  // The validity mark of B's saved hash trees.
  auto savedTreesOfB = [&] {
    return Trim(testkit::RunCommand("echo \"set heading off; select datavalid from SYS_LOCAL_STORAGE where name = "
                                    "'hashtrees';\" | isql-fb -q -user SYSDBA " +
                                    testkit::ShellQuote(dirB / "data/crash.fdb") + " 2>&1")
                    .output);
  };
  ASSERT_TRUE(b.Start());
  ASSERT_TRUE(b.StopWithin(60000));
  ASSERT_EQ(savedTreesOfB(), "t");  // B saved its hash trees when it stopped
  auto offline = testkit::RunCommand(testkit::ShellQuote(VEXO_SERVER_BIN) + " " +
                                     testkit::ShellQuote(dirB / "crash.cfg") + " --add-node OFFLINE 127.0.0.1 2>&1");
  ASSERT_EQ(offline.exitCode, 0) << offline.output;
  EXPECT_EQ(savedTreesOfB(), "f");
  std::string userID;
  EXPECT_FALSE(a.Server()->DB()->CheckDicomNode("OFFLINE", "127.0.0.1", userID));
  ASSERT_TRUE(b.Start());
  EXPECT_TRUE(WaitUntil([&] { return a.Server()->DB()->CheckDicomNode("OFFLINE", "127.0.0.1", userID); }, 60000));
  EXPECT_TRUE(b.StopWithin(60000));
  a.Terminate();
  a.WaitFor();
}

}  // namespace
}  // namespace vexo
