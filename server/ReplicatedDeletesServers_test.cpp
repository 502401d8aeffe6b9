// Two replicating servers as the README sets them up (B started from a copy of A's
// database, SecureCommitCount 2, TLS), stopped in turn while the other one writes:
// deletes made while the peer was stopped stay deleted on both, and a delete and a
// write of one study or order made apart leave it whole or gone on both, its files
// where a delete puts them; a study stored in part on each around a catch-up is one
// study on both, and patients caught up answer their own Patient ID.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "db/ConnectionPool.h"
#include "db/NodeAccounts.h"
#include "db/RepCommunication.h"
#include "hl7/HL7Control.h"
#include "notify/WorklistBroker.h"
#include "dicomctl/DicomControl.h"
#include "server/Daemon.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/db/RepTestSupport.h"
#include "testkit/db/ReplicatedRowsTestSupport.h"
#include "testkit/dicomctl/RetrieveTestSupport.h"
#include "testkit/server/ProgramProcess.h"
#include "testkit/server/WorklistOrders.h"
#include "testkit/web/CurlAnswer.h"
#include "base/Settings.h"
#include "base/StrUtils.h"
#include "web/HttpUtils.h"

namespace vexo {
namespace {

using dbtest::TRowNames;
using servertest::TProgram;
using testkit::ShellQuote;
using testkit::WaitUntil;

// The DB element's replication of loopback node `node` (1 or 2, whose certificate names
// its address) on `port`, with the other node's "address:port" as its peer.
std::string Replication(int node, const std::string& port, const std::string& peer) {
  return "\n    <Replication Bind=\"" + reptest::Address(node) + "\" Port=\"" + port + "\" Peers=\"" + peer +
         "\" SecureCommitCount=\"2\" MaintenanceInterval=\"60\">\n      <SSL Enable=\"true\" CAFile=\"" +
         testing::TestCerts().caCert + "\" CertificateFile=\"" + reptest::NodeCerts().cert[node] +
         "\" PrivateKeyFile=\"" + reptest::NodeCerts().key[node] + "\"/>\n    </Replication>\n  ";
}

// A's folders and configuration (its replication as node 1 on repA with the peer given,
// a DICOM listener on a free port, then the extra elements) and its new database with the
// node STORESCU; the configuration's path, "" when the node could not be registered (a
// test failure).
std::string ConfigureA(const testkit::TTempDir& dirA, const std::string& repA, const std::string& peer,
                       const std::string& extra = "") {
  ::mkdir((dirA / "data").c_str(), 0700);
  ::mkdir((dirA / "storage").c_str(), 0700);
  const std::string cfgA = dirA / "a.cfg";
  testkit::WriteFile(cfgA, "<?xml version=\"1.0\"?>\n<CONFIG DataDir=\"" + dirA / "data" + "\">\n  <DB Host=\"\" Database=\"" +
                               dirA / "data/crash.fdb" + "\">" + Replication(1, repA, peer) +
                               "</DB>\n  <Storage><File Path=\"" + dirA / "storage" +
                               "\"/></Storage>\n  <Dicom AETitle=\"VEXO\">\n    <Server0 Bind=\"127.0.0.1\" Port=\"0\"/>\n"
                               "  </Dicom>\n" + extra + "</CONFIG>\n");
  auto added = testkit::RunCommand(ShellQuote(VEXO_SERVER_BIN) + " " + ShellQuote(cfgA) +
                                   " --add-node STORESCU 127.0.0.1 2>&1");
  EXPECT_EQ(added.exitCode, 0) << added.output;
  return added.exitCode == 0 ? cfgA : std::string();
}

TEST(ReplicationServers, AStudyAndAnOrderDeletedWhileThePeerIsStoppedAreGoneFromBothOnceItRunsAgain) {
  VEXO_REQUIRE_TOOL("openssl", "echoscu", "storescu");
  const std::string study = "1.2.826.0.1.3680043.2.1143.55.110";
  constexpr int kInstances = 4;
  testkit::TTempDir dirA, dirB;
  const std::string repA = reptest::FreePort(reptest::Address(1)), repB = reptest::FreePort(reptest::Address(2));
  const std::string cfgA = ConfigureA(dirA, repA, reptest::Address(2) + ":" + repB);
  ASSERT_FALSE(cfgA.empty());
  TProgram b(dirB, testkit::ReservePort(), Replication(2, repB, reptest::Address(1) + ":" + repA));
  // The same file name: the servers compare their table structures, the name included.
  std::filesystem::copy_file(dirA / "data/crash.fdb", b.Database());
  servertest::TStopOnExit stopB(b);

  TVEXOThread a({cfgA});
  a.SetPollInterval(20);
  a.SetReplicationMaintenanceInterval(500);
  a.Start();
  struct TEndOnExit {
    TVEXOThread& thread;
    ~TEndOnExit() {
      thread.Terminate();
      thread.WaitFor();
    }
  } endA{a};
  ASSERT_TRUE(WaitUntil([&] { return a.Activated(); }));
  ASSERT_FALSE(a.Failed());
  ASSERT_TRUE(b.Start()) << testkit::ReadFile(b.LogFile());
  TDBInterface& db = *a.Server()->DB();
  auto& peers = dynamic_cast<TRepCommunication&>(db.Replication().Peers());
  ASSERT_TRUE(WaitUntil([&] { return peers.NodeList().ActiveCount() == 1; }));

  // The study through A's DICOM listener, the order through A's database facade.
  ASSERT_EQ(a.Server()->DicomControls().size(), 1u);
  const std::string storescu = "TCP_NODELAY=1 storescu -aet STORESCU -aec VEXO 127.0.0.1 " +
                               std::to_string(a.Server()->DicomControls()[0]->Server().BoundPort());
  std::string files;
  for (int i = 1; i <= kInstances; ++i) {
    auto object = retrievetest::MakeCTObject(study, i, 16);
    const std::string file = dirA / ("in" + std::to_string(i) + ".dcm");
    testkit::WriteFile(file, std::string(reinterpret_cast<const char*>(object->Memory()),
                                         static_cast<size_t>(object->GetSize())));
    files += " " + ShellQuote(file);
  }
  auto stored = testkit::RunCommand(storescu + files + " 2>&1");
  ASSERT_EQ(stored.exitCode, 0) << stored.output;
  const TRowNames studyRows = dbtest::StudyRows(db, study);
  ASSERT_EQ(studyRows.size(), 2u + kInstances);
  auto studyRow = db.GetDatasetByField("STUDY", "dcm20000D", study);
  ASSERT_TRUE(studyRow);
  ASSERT_TRUE(dbtest::WriteOrder(db, studyRow->FieldByName("serverpatid")->GetAsString(), "ACC-110", 2, 2));
  const TRowNames orderRows = dbtest::OrderRows(db, "ACC-110");
  ASSERT_EQ(orderRows.size(), 7u);

  // B holds both; it stops, and A deletes them.
  ASSERT_TRUE(b.StopWithin(60000));
  {
    auto onB = b.OpenDatabase();
    ASSERT_EQ(dbtest::StudyRows(*onB, study), studyRows);
    ASSERT_EQ(dbtest::OrderRows(*onB, "ACC-110"), orderRows);
  }
  dbtest::DeleteRows(db, studyRows);
  dbtest::DeleteRows(db, orderRows);
  ASSERT_EQ(dbtest::StudyRows(db, study), TRowNames());
  ASSERT_EQ(dbtest::OrderRows(db, "ACC-110"), TRowNames());

  // B runs again: A's next maintenance runs compare the two until they agree.
  ASSERT_TRUE(b.Start()) << testkit::ReadFile(b.LogFile());
  const std::vector<std::string> tables = {"STUDY",        "DICOMSERIES",  "DICOMINSTAN",
                                           "IMAGSERVREQU", "REQUESPROCED", "SCHEPROCSTEP"};
  auto agree = [&] {
    const auto active = peers.NodeList().Active();
    if (active.empty()) return false;
    for (const std::string& table : tables) {
      bool answered = false;
      if (!peers.GetUnequalDBHashNodes(table, active[0], &answered).empty() || !answered) return false;
    }
    return true;
  };
  EXPECT_TRUE(WaitUntil(agree, 60000));
  EXPECT_EQ(dbtest::StudyRows(db, study), TRowNames());
  EXPECT_EQ(dbtest::OrderRows(db, "ACC-110"), TRowNames());
  ASSERT_TRUE(b.StopWithin(60000));
  auto onB = b.OpenDatabase();
  EXPECT_EQ(dbtest::StudyRows(*onB, study), TRowNames());
  EXPECT_EQ(dbtest::OrderRows(*onB, "ACC-110"), TRowNames());
}


// The study's objects n = first .. last (in the series given, or study + ".1") as files
// of the folder, each a quoted argument for storescu.
std::string CTFiles(const std::string& dir, const std::string& study, int first, int last,
                    const std::string& series = "") {
  std::string files;
  for (int i = first; i <= last; ++i) {
    auto object = retrievetest::MakeCTObject(study, i, 16, series);
    const std::string file = dir + "/in" + std::to_string(i) + ".dcm";
    testkit::WriteFile(file, std::string(reinterpret_cast<const char*>(object->Memory()),
                                         static_cast<size_t>(object->GetSize())));
    files += " " + ShellQuote(file);
  }
  return files;
}

// The issue's two cases between A (this process) and B (the program, with a web
// listener): a study stored into A reaches B; B stops; A stores a second series into the
// study and deletes a complete order that had reached B; A stops; B alone deletes the
// study on its PACS page and edits the order on its RIS page; both run again. The
// delete of the study is later than A's series, so the study goes whole from both
// servers, the second series included, whose folder goes to the DELETE area of the
// storage the servers share; the edit of the order is later than A's delete, so the
// order stays whole on both, with B's edit. No server holds a row without its parent.
TEST(ReplicationServers, AStudyAndAnOrderDeletedOnOneServerWhileTheOtherWroteIntoThemEndWholeOrGoneOnBoth) {
  VEXO_REQUIRE_TOOL("openssl", "echoscu", "storescu", "curl");
  const std::string study = "1.2.826.0.1.3680043.2.1143.55.114", second = study + ".2";
  testkit::TTempDir dirA, dirB;
  const std::string repA = reptest::FreePort(reptest::Address(1)), repB = reptest::FreePort(reptest::Address(2));
  const std::string cfgA = ConfigureA(dirA, repA, reptest::Address(2) + ":" + repB);
  ASSERT_FALSE(cfgA.empty());
  const int webB = testkit::ReservePort();
  TProgram b(dirB, testkit::ReservePort(), Replication(2, repB, reptest::Address(1) + ":" + repA),
             "  <Web>\n    <Server0 Bind=\"127.0.0.1\" Port=\"" + std::to_string(webB) + "\"/>\n  </Web>\n");
  servertest::TStopOnExit stopB(b);

  std::unique_ptr<TVEXOThread> a;
  auto startA = [&] {
    a = std::make_unique<TVEXOThread>(std::vector<std::string>{cfgA});
    a->SetPollInterval(20);
    a->SetReplicationMaintenanceInterval(500);
    a->Start();
    return WaitUntil([&] { return a->Activated(); }) && !a->Failed();
  };
  auto stopA = [&] {
    if (!a) return;
    a->Terminate();
    a->WaitFor();
    a.reset();
  };
  struct TEndOnExit {
    std::function<void()> end;
    ~TEndOnExit() { end(); }
  } endA{stopA};
  auto storeIntoA = [&](const std::string& files) {
    const std::string storescu = "TCP_NODELAY=1 storescu -aet STORESCU -aec VEXO 127.0.0.1 " +
                                 std::to_string(a->Server()->DicomControls()[0]->Server().BoundPort());
    return testkit::RunCommand(storescu + files + " 2>&1");
  };
  // A's first start writes its storage location; B starts from a copy of A's database
  // made then, so both store into A's folder, as on one machine.
  ASSERT_TRUE(startA());
  dbtest::AddPersonAccount(*a->Server()->DB(), "boss",
                           {"web_access", "pacs_fullread", "web_pacsadmin", "ris_readfrom", "ris_writeto"},
                           {{"global.dateformat", "dd.mm.yyyy"}, {"global.dateseparator", "."}});
  stopA();
  std::filesystem::copy_file(dirA / "data/crash.fdb", b.Database());
  ASSERT_TRUE(startA());
  ASSERT_TRUE(b.Start()) << testkit::ReadFile(b.LogFile());
  auto peersOfA = [&]() -> TRepCommunication& {
    return dynamic_cast<TRepCommunication&>(a->Server()->DB()->Replication().Peers());
  };
  ASSERT_TRUE(WaitUntil([&] { return peersOfA().NodeList().ActiveCount() == 1; }));

  auto stored = storeIntoA(CTFiles(dirA.Path(), study, 1, 3));
  ASSERT_EQ(stored.exitCode, 0) << stored.output;
  TDBInterface* db = a->Server()->DB();
  auto studyRow = db->GetDatasetByField("STUDY", "dcm20000D", study);
  ASSERT_TRUE(studyRow);
  const std::string patient = studyRow->FieldByName("serverpatid")->GetAsString();
  ASSERT_TRUE(dbtest::WriteOrder(*db, patient, "ACC-114", 2, 2));
  const TRowNames orderRows = dbtest::OrderRows(*db, "ACC-114");
  ASSERT_EQ(orderRows.size(), 7u);
  const std::string request = dbtest::SplitRowName(orderRows[0]).second;

  // B stops: A stores a second series into the study and deletes the order.
  ASSERT_TRUE(b.StopWithin(60000));
  stored = storeIntoA(CTFiles(dirA.Path(), study, 11, 12, second));
  ASSERT_EQ(stored.exitCode, 0) << stored.output;
  auto secondRow = db->GetDatasetByField("DICOMSERIES", "dcm20000E", second);
  ASSERT_TRUE(secondRow);
  const std::string folderPrefix = "file:{P:0001}";
  const std::string url = secondRow->FieldByName("urlpath")->GetAsString();
  ASSERT_EQ(url.compare(0, folderPrefix.size(), folderPrefix), 0) << url;
  const std::string folder = dirA / ("storage/" + url.substr(folderPrefix.size()));
  ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
  ASSERT_EQ(dbtest::StudyRows(*db, study).size(), 8u);
  ASSERT_TRUE(dbtest::DeleteRows(*db, orderRows));

  // A stops: B alone deletes the study on its PACS page and edits the order on its RIS page.
  stopA();
  ASSERT_TRUE(b.Start()) << testkit::ReadFile(b.LogFile());
  const std::string base = "http://127.0.0.1:" + std::to_string(webB) + "/";
  const std::string cookie = webtest::LoginCookie(base, "boss");
  webtest::TAnswer deleted = webtest::GetWithCookie(base, "pacs/realdelete?studuid=" + UrlEncode(study), cookie);
  EXPECT_LT(deleted.status, 400) << deleted.body;
  EXPECT_EQ(deleted.body.find("Failed"), std::string::npos) << deleted.body;
  webtest::TAnswer edited =
      webtest::Curl("-H " + ShellQuote("Cookie: vexoserverid=" + cookie) + " --data-urlencode SERVERPATID=" + patient +
                    " --data-urlencode repdbid=" + request + " --data-urlencode 00080050=ACC-114" +
                    " --data-urlencode 00402004=03.04.2024 --data-urlencode 00402400=Edited " +
                    ShellQuote(base + "ris/imgserreq/update"));
  EXPECT_EQ(edited.status, 200) << edited.body;  // saved here only: B's peer is stopped
  EXPECT_NE(edited.body.find("The change was saved."), std::string::npos) << edited.body;
  ASSERT_TRUE(std::filesystem::is_directory(folder)) << "B did not know the second series";

  // Both run: A's maintenance settles the two trees on both servers.
  ASSERT_TRUE(startA());
  db = a->Server()->DB();
  const std::vector<std::string> tables = {"PATIENTS",     "PATIENTIDMAP", "STUDY",        "DICOMSERIES",
                                           "DICOMINSTAN",  "IMAGSERVREQU", "REQUESPROCED", "SCHEPROCSTEP"};
  auto agree = [&] {
    const auto active = peersOfA().NodeList().Active();
    if (active.empty()) return false;
    for (const std::string& table : tables) {
      bool answered = false;
      if (!peersOfA().GetUnequalDBHashNodes(table, active[0], &answered).empty() || !answered) return false;
    }
    return true;
  };
  EXPECT_TRUE(WaitUntil(agree, 60000));
  auto requestEdited = [](TDBInterface& on) {
    auto row = on.GetDatasetByField("IMAGSERVREQU", "dcm080050", "ACC-114");
    return row && row->FieldByName("dicomdataset")->GetAsString().find("Edited") != std::string::npos;
  };
  EXPECT_EQ(dbtest::StudyRows(*db, study), TRowNames());
  EXPECT_EQ(dbtest::OrderRows(*db, "ACC-114"), orderRows);
  EXPECT_TRUE(requestEdited(*db));
  EXPECT_EQ(dbtest::OrphanRows(*db), TRowNames());
  EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
  const std::string seriesFolderName = std::filesystem::path(folder).parent_path().filename().string();
  EXPECT_EQ(testkit::RunCommand("find " + ShellQuote(dirA / "storage/DELETE") + " -name " +
                                ShellQuote(seriesFolderName + "*") + " | grep -q .")
                .exitCode,
            0)
      << "the second series in the DELETE area";
  stopA();
  ASSERT_TRUE(b.StopWithin(60000));
  auto onB = b.OpenDatabase();
  EXPECT_EQ(dbtest::StudyRows(*onB, study), TRowNames());
  EXPECT_EQ(dbtest::OrderRows(*onB, "ACC-114"), orderRows);
  EXPECT_TRUE(requestEdited(*onB));
  EXPECT_EQ(dbtest::OrphanRows(*onB), TRowNames());
}

// Two programs, A and B, each with a web listener. On A an administrator takes rights
// away through the REST tables: one reader's role loses "pacs_fullread", a second
// reader is moved to a role without reading. Both readers had logged in on B and
// listed the study there: once B holds the rows, the next request of each session on B
// lists nothing, without a new login.
TEST(ReplicationServers, RightsTakenAwayOnOneServerReachTheSessionsOpenOnTheOther) {
  VEXO_REQUIRE_TOOL("openssl", "echoscu", "curl");
  const std::string study = "1.2.826.0.1.3680043.2.1143.55.151";
  testkit::TTempDir dirA, dirB;
  const std::string repA = reptest::FreePort(reptest::Address(1)), repB = reptest::FreePort(reptest::Address(2));
  const int webA = testkit::ReservePort(), webB = testkit::ReservePort();
  auto web = [](int port) {
    return "  <Web>\n    <Server0 Bind=\"127.0.0.1\" Port=\"" + std::to_string(port) + "\"/>\n  </Web>\n";
  };
  TProgram a(dirA, testkit::ReservePort(), Replication(1, repA, reptest::Address(2) + ":" + repB), web(webA));
  TProgram b(dirB, testkit::ReservePort(), Replication(2, repB, reptest::Address(1) + ":" + repA), web(webB));
  servertest::TStopOnExit stopA(a), stopB(b);

  // A's database with the node the start verifies, the accounts and the study's rows;
  // B starts from a copy of it.
  const std::string added = a.Run("--add-node STORESCU 127.0.0.1");
  std::string taken, moved, nothing, fullRead;
  {
    auto db = a.OpenDatabase();
    ASSERT_TRUE(db->GetDatasetByField("USERS", "AETITLE", "STORESCU")) << added;
    dbtest::AddPersonAccount(*db, "boss", {"web_access", "admin_isadmin"});
    taken = dbtest::AddPersonAccount(*db, "taken", {"web_access", "pacs_fullread"});
    moved = dbtest::AddPersonAccount(*db, "moved", {"web_access", "pacs_fullread"});
    nothing = dbtest::InsertRole(*db, "nothing", {"web_access"});
    auto rows = db->SelectDatasets(
        "select rr.id from RELROLESRIGHTS rr join RIGHTS r on (r.id = rr.rightid) join USERS u on (u.roleid = "
        "rr.roleid) where r.name = 'pacs_fullread' and u.id = :0",
        {taken}, 2);
    ASSERT_EQ(rows->Count(), 1u);
    fullRead = rows->GetItem(0).GetItem(0).GetAsString();
    const std::string patient = dbtest::WritePatient(*db, "Rights^Taken", "RIGHTS-151");
    ASSERT_TRUE(dbtest::WriteSeries(*db, patient, study, study + ".1", 1, true));
  }
  std::filesystem::copy_file(a.Database(), b.Database());
  ASSERT_TRUE(a.Start()) << testkit::ReadFile(a.LogFile());
  ASSERT_TRUE(b.Start()) << testkit::ReadFile(b.LogFile());

  const std::string baseA = "http://127.0.0.1:" + std::to_string(webA) + "/";
  const std::string baseB = "http://127.0.0.1:" + std::to_string(webB) + "/";
  const std::string cookies[] = {webtest::LoginCookie(baseB, "taken"), webtest::LoginCookie(baseB, "moved")};
  // Whether the session's QIDO on B lists the study.
  auto lists = [&](const std::string& cookie) {
    webtest::TAnswer found = webtest::GetWithCookie(baseB, "rest/json/pacs/rs/studies", cookie);
    EXPECT_LT(found.status, 500) << found.body;
    return found.body.find(study) != std::string::npos;
  };
  for (const std::string& cookie : cookies) ASSERT_TRUE(lists(cookie)) << cookie;

  const std::string bossA = "-H " + ShellQuote("Cookie: vexoserverid=" + webtest::LoginCookie(baseA, "boss")) + " ";
  webtest::TAnswer deleted =
      webtest::Curl("-X DELETE " + bossA + ShellQuote(baseA + "rest/json/admin/db/relrolesrights/" + fullRead));
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  webtest::TAnswer put = webtest::Curl(
      "-X PUT " + bossA + "-H 'Content-Type: application/json' --data-binary " +
      ShellQuote(R"({"dataset": {"id": ")" + moved + R"(", "roleid": ")" + nothing + R"("}})") + " " +
      ShellQuote(baseA + "rest/json/admin/db/users/" + moved));
  EXPECT_EQ(put.status, 200) << put.body;

  // B holds both rows, as its own REST tables show.
  const std::string bossB = webtest::LoginCookie(baseB, "boss");
  ASSERT_TRUE(WaitUntil([&] {
    return webtest::GetWithCookie(baseB, "rest/json/admin/db/relrolesrights/" + fullRead, bossB).status == 404 &&
           webtest::GetWithCookie(baseB, "rest/json/admin/db/users/" + moved, bossB).body.find(nothing) !=
               std::string::npos;
  }, 60000));
  for (const std::string& cookie : cookies) EXPECT_FALSE(lists(cookie)) << cookie;
}

// ---- orders of the worklist broker on two replicating servers

// An order message (ORM^O01) of patient ORD-n for placer order number PLn, accession
// number ACCn (OBR-18) and requested procedure RPn (OBR-19, left empty unless named):
// control "NW" for a new order, "XO" for a change; procedure "code^description" (OBR-4).
std::string OrderMessage(const std::string& control, int n, const std::string& procedure, bool named = true) {
  const std::string id = std::to_string(n);
  return "MSH|^~\\&|RIS||VEXO||20240315123005||ORM^O01|C" + control + id + "|P|2.5\n"
         "PID|1||ORD-" + id + "^^^HOSP||Order^Olga||19800102|F\nPV1|1|I|WARD1||||||||||||||||V" + id + "\n"
         "ORC|" + control + "|PL" + id + "|FI" + id + "\nOBR|1|PL" + id + "|FI" + id + "|" + procedure +
         std::string(14, '|') + "ACC" + id + "|" + (named ? "RP" + id : "") + "\n";
}

// Of the order PLn as db holds it: "requests/procedures/steps", and the description of
// its procedures.
std::string OrderCounts(TDBInterface& db, int n) {
  const std::string id = std::to_string(n);
  auto count = [&](const std::string& sql) {
    auto rows = db.SelectDatasets("select count(*) from " + sql, {}, 1);
    return rows->Count() == 1 ? rows->GetItem(0).GetItem(0).GetAsString() : std::string("?");
  };
  const std::string requests = "imagservrequ where dcm402016 = 'PL" + id + "'";
  const std::string procedures = "requesproced where dcm080050 in (select dcm080050 from " + requests + ")";
  return count(requests) + "/" + count(procedures) + "/" +
         count("scheprocstep where dcm401001 in (select dcm401001 from " + procedures + ")");
}
std::string ProcedureDescription(TDBInterface& db, int n) {
  auto rows = db.SelectDatasets("select dcm321060 from requesproced where dcm080050 = 'ACC" + std::to_string(n) + "'",
                                {}, 10);
  std::string text;
  for (size_t i = 0; i < rows->Count(); ++i) text += (i ? "," : "") + rows->GetItem(i).GetItem(0).GetAsString();
  return text;
}

// A (this process) and B (the program) replicating as above, each with an HL7 listener;
// once both run, A writes the sender RIS, the modality CTMOD and a running worklist rule
// for it, which B gets by replication. A's rule takes an order once it is
// inputAgeSeconds old (B's, as the program's, five seconds).
struct TOrderServers {
  testkit::TTempDir dirA, dirB;
  const std::string repA = reptest::FreePort(reptest::Address(1)), repB = reptest::FreePort(reptest::Address(2));
  const int hl7B = testkit::ReservePort();
  std::string cfgA;
  std::unique_ptr<TProgram> b;
  std::unique_ptr<TVEXOThread> a;

  ~TOrderServers() {
    StopA();
    if (b && b->Running()) b->StopWithin(30000);
  }
  // How long A's start waits for B's table structure (0: the server's own).
  long structureTimeoutMs = 0;
  // Called while A starts, once B answered A's ping.
  std::function<void()> whenBAnswered;

  // A's maintenance interval at its next start.
  long maintenanceMs = 500;

  bool StartA() {
    a = std::make_unique<TVEXOThread>(std::vector<std::string>{cfgA});
    a->SetPollInterval(20);
    a->SetReplicationMaintenanceInterval(maintenanceMs);
    a->SetReplicationStructureTimeout(structureTimeoutMs);
    a->Start();
    if (whenBAnswered) {
      EXPECT_TRUE(WaitUntil([&] {
        return a->Activated() || (a->Server() && PeersOfA().NodeList().ActiveCount() > 0);
      }));
      whenBAnswered();
    }
    return WaitUntil([&] { return a->Activated(); }) && !a->Failed();
  }
  void StopA() {
    if (!a) return;
    a->Terminate();
    a->WaitFor();
    a.reset();
  }
  TDBInterface& DBOfA() { return *a->Server()->DB(); }
  // The DCMTK tool's command line up to its files or keys, calling A's DICOM listener.
  std::string ToolOfA(const std::string& tool) {
    return "TCP_NODELAY=1 " + tool + " -to 20 -aet STORESCU -aec VEXO 127.0.0.1 " +
           std::to_string(a->Server()->DicomControls()[0]->Server().BoundPort());
  }
  TRepCommunication& PeersOfA() { return dynamic_cast<TRepCommunication&>(DBOfA().Replication().Peers()); }
  // A's configuration and database, and B with a copy of that database; neither runs.
  // withRule: the sender, the modality and the rule are in A's database before B's copy is taken.
  bool Configure(bool withRule = false) {
    cfgA = ConfigureA(dirA, repA, reptest::Address(2) + ":" + repB,
                      "  <HL7 Enabled=\"true\" Bind=\"127.0.0.1\" Port=\"0\"/>\n");
    if (cfgA.empty()) return false;
    if (withRule) {
      TDBInterface db;
      db.SetHost("");
      db.SetDatabase(dirA / "data/crash.fdb");
      db.SetActive(true);
      WriteRule(db);
      db.SetActive(false);
    }
    b = std::make_unique<TProgram>(dirB, testkit::ReservePort(),
                                   Replication(2, repB, reptest::Address(1) + ":" + repA),
                                   "  <HL7 Enabled=\"true\" Bind=\"127.0.0.1\" Port=\"" + std::to_string(hl7B) +
                                       "\"/>\n");
    std::filesystem::copy_file(dirA / "data/crash.fdb", b->Database());
    return true;
  }
  bool StartB() {
    const bool startedB = b->Start();
    EXPECT_TRUE(startedB) << testkit::ReadFile(b->LogFile());
    return startedB;
  }
  bool Start(double inputAgeSeconds) { return Configure() && StartA() && StartB() && Prepare(inputAgeSeconds); }
  // Once both run: A's worklist timing, its sender and its rule.
  bool Prepare(double inputAgeSeconds) {
    if (!WaitUntil([&] { return PeersOfA().NodeList().ActiveCount() == 1; })) return false;
    a->Server()->WorklistBroker()->SetTiming({20, 20, inputAgeSeconds, 3});
    WriteRule(DBOfA());
    return true;
  }
  static void WriteRule(TDBInterface& db) {
    RegisterHL7Sender(db, "RIS", "127.0.0.1");
    dbtest::InsertRow(db, "WORKLISTRULE",
                      {{"NAME", "all"}, {"STATUS", "t"}, {"MODALITYID", servertest::AddCTModality(db)}});
  }
  // Sends the message to A (toA) or B; true when it was answered AA.
  bool Send(bool toA, const std::string& message) {
    static int sent = 0;
    const std::string file = dirA / ("order" + std::to_string(++sent) + ".hl7");
    testkit::WriteFile(file, message);
    const int port = toA ? a->Server()->HL7Control()->Server().BoundPort() : hl7B;
    auto send = testkit::RunCommand("mllp_send --loose -p " + std::to_string(port) + " -f " + ShellQuote(file) +
                                    " 127.0.0.1 2>&1");
    EXPECT_NE(send.output.find("MSA|AA|"), std::string::npos) << send.output;
    return send.output.find("MSA|AA|") != std::string::npos;
  }
  // Whether A's comparison with B finds the patients, orders and worklist input equal
  // (or the tables given).
  bool Agree(const std::vector<std::string>& tables = {"PATIENTS", "PATIENTIDMAP", "IMAGSERVREQU", "REQUESPROCED",
                                                       "SCHEPROCSTEP", "WORKLISTINPUTDATA", "WORKLISTSTATUS", "STUDY",
                                                       "DICOMSERIES", "DICOMINSTAN"}) {
    const auto active = PeersOfA().NodeList().Active();
    if (active.empty()) return false;
    for (const std::string& table : tables) {
      bool answered = false;
      if (!PeersOfA().GetUnequalDBHashNodes(table, active[0], &answered).empty() || !answered) return false;
    }
    return true;
  }
};

// New orders sent to both servers, first to A, then to B: each is made once, by the
// server that received it, and reaches the other one by replication. A's rule here
// waits an hour for its input, as a server that is stopped or slow before its rule
// takes an order: B's rule meets A's order in the pass that takes B's own (A's is the
// older input row) and leaves it alone; once A runs again with the usual five seconds,
// it makes its order. At the end both servers hold each order once with one worklist
// item.
TEST(ReplicationServers, AnOrderIsTurnedIntoWorklistRowsOnceByTheServerThatReceivedIt) {
  VEXO_REQUIRE_TOOL("openssl", "echoscu", "mllp_send");
  TOrderServers servers;
  ASSERT_TRUE(servers.Start(3600));
  ASSERT_TRUE(servers.Send(true, OrderMessage("NW", 1, "CT1^CT Head")));
  ASSERT_TRUE(servers.Send(false, OrderMessage("NW", 2, "CT1^CT Head")));
  EXPECT_TRUE(WaitUntil([&] { return OrderCounts(servers.DBOfA(), 2) == "1/1/1"; }, 60000))
      << OrderCounts(servers.DBOfA(), 2);
  EXPECT_EQ(OrderCounts(servers.DBOfA(), 1), "0/0/0") << "B made the order that A received";

  servers.StopA();
  ASSERT_TRUE(servers.StartA());
  EXPECT_TRUE(WaitUntil([&] { return OrderCounts(servers.DBOfA(), 1) == "1/1/1" && servers.Agree(); }, 60000))
      << OrderCounts(servers.DBOfA(), 1);
  for (int n : {1, 2}) EXPECT_EQ(OrderCounts(servers.DBOfA(), n), "1/1/1") << "PL" << n << " on A";
  EXPECT_EQ(dbtest::OrphanRows(servers.DBOfA()), TRowNames());
  servers.StopA();
  ASSERT_TRUE(servers.b->StopWithin(60000));
  auto onB = servers.b->OpenDatabase();
  for (int n : {1, 2}) EXPECT_EQ(OrderCounts(*onB, n), "1/1/1") << "PL" << n << " on B";
  EXPECT_EQ(dbtest::OrphanRows(*onB), TRowNames());
}

// The worklist items of accession number ACCn that the modality CTMOD gets from the
// server (findscu's command line up to its keys): each item's requested procedure
// description, in the answer's order.
std::vector<std::string> WorklistItems(const std::string& findscu, int n) {
  const std::string out = testkit::RunCommand(findscu + " -v -W -k AccessionNumber=ACC" + std::to_string(n) +
                                              " -k RequestedProcedureDescription 2>&1")
                              .output;
  std::vector<std::string> items;
  const std::string tag = "(0032,1060) LO [";
  for (size_t at = out.find(tag); at != std::string::npos; at = out.find(tag, at + 1))
    items.push_back(Trim(out.substr(at + tag.size(), out.find(']', at) - at - tag.size())));
  EXPECT_NE(out.find("Received Final Find Response (Success)"), std::string::npos) << out;
  return items;
}

// An order changed by XO (the rule deletes the order's rows and writes the new order
// under the same accession number and procedure ID): orders 5 and 7, made on A, are
// changed on B while A is stopped, then both run; order 6 is made and changed on B while
// both run. Order 7's messages name no Requested Procedure ID (OBR-19): its XO replaces
// the order all the same. Each ends as the changed order, whole, on both servers and in
// both worklists, one item each.
TEST(ReplicationServers, AnOrderChangedWhileThePeerIsStoppedOrRunningEndsWholeOnBoth) {
  VEXO_REQUIRE_TOOL("openssl", "echoscu", "mllp_send", "findscu");
  TOrderServers servers;
  ASSERT_TRUE(servers.Start(0));
  auto findscuB = [&] { return servers.b->Peer("findscu", "CTMOD"); };
  auto findscuA = [&] {
    return "TCP_NODELAY=1 findscu -to 20 -aet CTMOD -aec VEXO 127.0.0.1 " +
           std::to_string(servers.a->Server()->DicomControls()[0]->Server().BoundPort());
  };
  ASSERT_TRUE(servers.Send(true, OrderMessage("NW", 5, "CT1^CT Head")));
  ASSERT_TRUE(WaitUntil([&] { return OrderCounts(servers.DBOfA(), 5) == "1/1/1" && servers.Agree(); }, 60000))
      << OrderCounts(servers.DBOfA(), 5);
  ASSERT_TRUE(WaitUntil([&] { return WorklistItems(findscuB(), 5) == std::vector<std::string>{"CT Head"}; }, 60000));
  ASSERT_TRUE(servers.Send(true, OrderMessage("NW", 7, "CT1^CT Head", false)));
  ASSERT_TRUE(WaitUntil([&] { return WorklistItems(findscuB(), 7) == std::vector<std::string>{"CT Head"}; }, 60000));

  servers.StopA();
  ASSERT_TRUE(servers.Send(false, OrderMessage("XO", 5, "CT2^CT Chest")));
  ASSERT_TRUE(servers.Send(false, OrderMessage("XO", 7, "CT2^CT Chest", false)));
  ASSERT_TRUE(WaitUntil([&] { return WorklistItems(findscuB(), 5) == std::vector<std::string>{"CT Chest"}; }, 60000));
  EXPECT_TRUE(WaitUntil([&] { return WorklistItems(findscuB(), 7) == std::vector<std::string>{"CT Chest"}; }, 20000))
      << "B's worklist of order 7";
  ASSERT_TRUE(servers.StartA());
  EXPECT_TRUE(WaitUntil([&] { return servers.Agree(); }, 60000));

  ASSERT_TRUE(servers.Send(false, OrderMessage("NW", 6, "CT1^CT Head")));
  ASSERT_TRUE(WaitUntil([&] { return OrderCounts(servers.DBOfA(), 6) == "1/1/1"; }, 60000))
      << OrderCounts(servers.DBOfA(), 6);
  ASSERT_TRUE(servers.Send(false, OrderMessage("XO", 6, "CT3^CT Spine")));
  EXPECT_TRUE(WaitUntil([&] { return ProcedureDescription(servers.DBOfA(), 6) == "CT Spine" && servers.Agree(); },
                        60000))
      << ProcedureDescription(servers.DBOfA(), 6);
  const std::pair<int, const char*> changed[] = {{5, "CT Chest"}, {6, "CT Spine"}, {7, "CT Chest"}};
  for (const auto& [n, description] : changed) {
    SCOPED_TRACE("order " + std::to_string(n));
    EXPECT_EQ(OrderCounts(servers.DBOfA(), n), "1/1/1") << "on A";
    EXPECT_EQ(ProcedureDescription(servers.DBOfA(), n), description) << "on A";
    EXPECT_EQ(WorklistItems(findscuA(), n).size(), 1u) << "A's worklist";
    EXPECT_EQ(WorklistItems(findscuB(), n).size(), 1u) << "B's worklist";
  }
  EXPECT_EQ(dbtest::OrphanRows(servers.DBOfA()), TRowNames());
  servers.StopA();
  ASSERT_TRUE(servers.b->StopWithin(60000));
  auto onB = servers.b->OpenDatabase();
  for (const auto& [n, description] : changed) {
    EXPECT_EQ(OrderCounts(*onB, n), "1/1/1") << "order " << n << " on B";
    EXPECT_EQ(ProcedureDescription(*onB, n), description) << "order " << n << " on B";
  }
  EXPECT_EQ(dbtest::OrphanRows(*onB), TRowNames());
}

// ---- a catch-up: a study stored on both servers, patients admitted with two identifiers

// An admission (ADT^A01) of the patient with the PID-3 identifiers given ("id^^^issuer",
// repetitions split by "~") and the name.
// (event: another ADT event of the patient, an update "A08"; merged: the MRG segment's
// prior Patient ID of an "A40").
std::string Admission(int n, const std::string& identifiers, const std::string& name,
                      const std::string& event = "A01", const std::string& merged = "") {
  const std::string id = std::to_string(n);
  return "MSH|^~\\&|RIS||VEXO||20240315123005||ADT^" + event + "|" + event + "-" + id + "|P|2.5\nEVN|" + event +
         "|20240315123005\nPID|1||" + identifiers + "||" + name + "||19800102|F\n" +
         (merged.empty() ? "" : "MRG|" + merged + "\n") + "PV1|1|I|||||||||||||||||V" + id + "\n";
}

// The answers of findscu's verbose output, each as its elements' values by tag
// ("gggg,eeee"), padding cut.
std::vector<std::map<std::string, std::string>> FindAnswers(const std::string& output) {
  std::vector<std::map<std::string, std::string>> answers;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Find Response") != std::string::npos && line.find("Pending") != std::string::npos)
      answers.emplace_back();
    const size_t at = line.find("(");
    if (answers.empty() || at == std::string::npos || line.size() < at + 11 || line[at + 5] != ',' ||
        line[at + 10] != ')')
      continue;
    const size_t open = line.find('[', at), close = line.find(']', open);
    std::string value = open == std::string::npos || close == std::string::npos ? "" : line.substr(open + 1, close - open - 1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\0')) value.pop_back();
    answers.back()[line.substr(at + 1, 9)] = value;
  }
  return answers;
}

// Two faults of a catch-up, on A (this process, which stops and catches up) and B (the
// program). The RIS admits PID1 on B, which reaches A; A stops; B takes series 1 of a
// study of PID1 (ten images) and the RIS admits eight patients on B, each with two
// identifiers (Pn of HOSP, Xn of OTHER). A starts again and, before its maintenance
// has caught up, takes series 2 of the study (ten more images), which it pushes to B;
// then its maintenance runs. On both servers a C-FIND finds the study once, with its 2
// series and 20 images, at each level, and each patient under its own Patient ID Pn;
// the later comparisons leave it so, and no row is left without its parent.
TEST(ReplicationServers, AStudyStoredOnBothAroundACatchUpIsOneAndCaughtUpPatientsAnswerTheirOwnID) {
  VEXO_REQUIRE_TOOL("openssl", "echoscu", "storescu", "findscu", "mllp_send");
  const std::string study = "1.2.826.0.1.3680043.2.1143.55.146";
  constexpr int kPatients = 8;
  TOrderServers servers;
  ASSERT_TRUE(servers.Start(0));
  ASSERT_TRUE(servers.Send(false, Admission(100, "PID1", "DOE^JOHN")));
  ASSERT_TRUE(WaitUntil([&] { return servers.DBOfA().GetDatasetByField("PATIENTS", "dcm100020", "PID1") != nullptr; },
                        30000));

  servers.StopA();
  ::mkdir((servers.dirB / "in").c_str(), 0700);
  auto stored = testkit::RunCommand(servers.b->Peer("storescu", "STORESCU") + " -v" +
                                    CTFiles(servers.dirB / "in", study, 1, 10, study + ".1") + " 2>&1");
  ASSERT_EQ(servertest::AnsweredAsStored(stored.output).size(), 10u) << stored.output.substr(0, 3000);
  for (int n = 1; n <= kPatients; ++n) {
    const std::string id = std::to_string(n);
    ASSERT_TRUE(servers.Send(false, Admission(n, "P" + id + "^^^HOSP~X" + id + "^^^OTHER", "IDENT^" + id)));
  }

  // A's maintenance waits while it takes series 2; then it runs every half second.
  servers.maintenanceMs = 3600000;
  ASSERT_TRUE(servers.StartA());
  ASSERT_TRUE(WaitUntil([&] { return servers.PeersOfA().NodeList().ActiveCount() == 1; }));
  auto toolOfA = [&](const std::string& tool) {
    return "TCP_NODELAY=1 " + tool + " -to 20 -aet STORESCU -aec VEXO 127.0.0.1 " +
           std::to_string(servers.a->Server()->DicomControls()[0]->Server().BoundPort());
  };
  stored = testkit::RunCommand(toolOfA("storescu") + " -v" + CTFiles(servers.dirA.Path(), study, 11, 20, study + ".2") +
                               " 2>&1");
  ASSERT_EQ(servertest::AnsweredAsStored(stored.output).size(), 10u) << stored.output.substr(0, 3000);
  servers.StopA();
  servers.maintenanceMs = 500;
  ASSERT_TRUE(servers.StartA());
  EXPECT_TRUE(WaitUntil([&] { return servers.Agree(); }, 60000));

  // Each server's answers: the study's at each level, and the patients' own identifiers.
  auto check = [&](const std::string& where, const std::string& findscu) {
    SCOPED_TRACE(where);
    const std::string studyKey = " -k StudyInstanceUID=" + study;
    auto find = [&](const std::string& keys) {  // keys after the information model (-S, -P)
      auto found = testkit::RunCommand(findscu + " -v" + keys + " 2>&1");
      EXPECT_NE(found.output.find("Received Final Find Response (Success)"), std::string::npos)
          << found.output.substr(0, 3000);
      return FindAnswers(found.output);
    };
    auto studies = find(" -S -k QueryRetrieveLevel=STUDY" + studyKey +
                        " -k NumberOfStudyRelatedSeries -k NumberOfStudyRelatedInstances");
    std::vector<std::string> counts;  // series/images of each answer
    for (auto& answer : studies) counts.push_back(answer["0020,1206"] + "/" + answer["0020,1208"]);
    EXPECT_EQ(counts, std::vector<std::string>{"2/20"}) << "the study's answers";
    EXPECT_EQ(find(" -S -k QueryRetrieveLevel=SERIES" + studyKey + " -k SeriesInstanceUID").size(), 2u);
    EXPECT_EQ(find(" -S -k QueryRetrieveLevel=IMAGE" + studyKey + " -k SeriesInstanceUID -k SOPInstanceUID").size(), 20u);
    std::map<std::string, std::string> ids;  // name -> Patient ID
    for (auto& answer : find(" -P -k QueryRetrieveLevel=PATIENT -k PatientName=IDENT* -k PatientID -k 0010,1000"))
      ids[answer["0010,0010"]] = answer["0010,0020"] + " (" + answer["0010,1000"] + ")";
    std::map<std::string, std::string> own;
    for (int n = 1; n <= kPatients; ++n)
      own["IDENT^" + std::to_string(n)] = "P" + std::to_string(n) + " (X" + std::to_string(n) + ")";
    EXPECT_EQ(ids, own);
  };
  check("on A", toolOfA("findscu"));
  check("on B", servers.b->Peer("findscu", "STORESCU"));

  // A's maintenance went on comparing meanwhile: the servers still agree, each with the
  // study's rows once, so that no later comparison finds a row to fetch.
  EXPECT_TRUE(servers.Agree());
  const TRowNames rowsOfA = dbtest::StudyRows(servers.DBOfA(), study);
  EXPECT_EQ(rowsOfA.size(), 1u + 2 + 20);
  EXPECT_EQ(dbtest::OrphanRows(servers.DBOfA()), TRowNames());
  servers.StopA();
  ASSERT_TRUE(servers.b->StopWithin(60000));
  auto onB = servers.b->OpenDatabase();
  EXPECT_EQ(dbtest::StudyRows(*onB, study), rowsOfA);
  EXPECT_EQ(dbtest::OrphanRows(*onB), TRowNames());
}

// The stored files of both servers (their storage folders; the servers file objects
// into the one of the location their databases share): those of the DELETE area
// (deleted) or the others, by their names.
std::multiset<std::string> StoredFiles(TOrderServers& servers, bool deleted) {
  std::multiset<std::string> names;
  for (const std::string& storage : {servers.dirA / "storage", servers.dirB / "storage"})
    for (const auto& entry : std::filesystem::recursive_directory_iterator(storage)) {
      if (!entry.is_regular_file()) continue;
      const std::string rel = std::filesystem::relative(entry.path(), storage).string();
      // A name the DELETE area holds already gets the time of the delete after it.
      const std::string name = entry.path().filename().string();
      if ((rel.rfind("DELETE/", 0) == 0) == deleted && name.find(".dcm") != std::string::npos)
        names.insert(name.substr(0, name.find(".dcm") + 4));
    }
  return names;
}

// "the study's series/images" as db's STUDY rows count them, each row's.
std::string StudyCounts(TDBInterface& db, const std::string& study) {
  auto rows = db.SelectDatasets("select dcm201206, dcm201208 from STUDY where dcm20000D = :0", {study}, 10);
  std::string text;
  for (size_t i = 0; i < rows->Count(); ++i)
    text += (text.empty() ? "" : " ") + rows->GetItem(i).GetItem(0).GetAsString() + "/" +
            rows->GetItem(i).GetItem(1).GetAsString();
  return text;
}

// The Patient ID of the patient that db files the study under ("" for none).
std::string PatientOfStudy(TDBInterface& db, const std::string& study) {
  auto rows = db.SelectDatasets(
      "select p.dcm100020 from STUDY s join PATIENTS p on p.id = s.serverpatid where s.dcm20000D = :0", {study}, 10);
  return rows->Count() == 1 ? rows->GetItem(0).GetItem(0).GetAsString() : "";
}

// A merge made while the peer is stopped: study S3 of patient M03 reached both servers;
// B stops; the RIS merges M03 into M04 on A (A40, AA). Once B runs again the catch-up
// keeps S3 under M04 on both servers, with its series and images and its files where
// they were: the merge moved S3 after B last saw it under M03, so M03's delete does not
// take it.
TEST(ReplicationServers, AStudyMergedToAnotherPatientWhileThePeerIsStoppedStaysWithThatPatientOnBoth) {
  VEXO_REQUIRE_TOOL("openssl", "echoscu", "storescu", "dcmodify", "mllp_send");
  const std::string study = "1.2.826.0.1.3680043.2.1143.55.153";
  TOrderServers servers;
  ASSERT_TRUE(servers.Start(0));
  ASSERT_TRUE(servers.Send(true, Admission(4, "M04", "SURV^IVOR")));
  const std::string files = CTFiles(servers.dirA.Path(), study, 1, 4);
  auto renamed = testkit::RunCommand("dcmodify -nb -m PatientID=M03" + files + " 2>&1");
  ASSERT_EQ(renamed.exitCode, 0) << renamed.output;
  auto stored = testkit::RunCommand(servers.ToolOfA("storescu") + " -v" + files + " 2>&1");
  ASSERT_EQ(servertest::AnsweredAsStored(stored.output).size(), 4u) << stored.output.substr(0, 3000);
  ASSERT_TRUE(WaitUntil([&] { return servers.Agree(); }, 60000));
  const TRowNames studyRows = dbtest::StudyRows(servers.DBOfA(), study);
  ASSERT_EQ(studyRows.size(), 1u + 1 + 4);

  ASSERT_TRUE(servers.b->StopWithin(60000));
  ASSERT_EQ(PatientOfStudy(*servers.b->OpenDatabase(), study), "M03");
  ASSERT_TRUE(servers.Send(true, Admission(4, "M04", "SURV^IVOR", "A40", "M03")));
  ASSERT_EQ(PatientOfStudy(servers.DBOfA(), study), "M04");

  ASSERT_TRUE(servers.StartB());
  // A's comparisons bring B what A wrote meanwhile that B holds in another version or
  // not at all (B fetches the rest, the merged patients' own rows, in its own run): the
  // study's rows and the delete records agree once they have settled.
  EXPECT_TRUE(WaitUntil([&] { return servers.Agree({"STUDY", "DICOMSERIES", "DICOMINSTAN", "SYS_REP_DELETE"}); },
                        60000));
  EXPECT_EQ(dbtest::StudyRows(servers.DBOfA(), study), studyRows);
  EXPECT_EQ(PatientOfStudy(servers.DBOfA(), study), "M04");
  EXPECT_EQ(StoredFiles(servers, true), std::multiset<std::string>());
  EXPECT_EQ(StoredFiles(servers, false).size(), 4u);
  servers.StopA();
  ASSERT_TRUE(servers.b->StopWithin(60000));
  auto onB = servers.b->OpenDatabase();
  EXPECT_EQ(dbtest::StudyRows(*onB, study), studyRows);
  EXPECT_EQ(PatientOfStudy(*onB, study), "M04");
  EXPECT_EQ(onB->GetDatasetByField("PATIENTS", "dcm100020", "M03"), nullptr);
  EXPECT_EQ(dbtest::OrphanRows(*onB), TRowNames());
}

// Images stored on both servers during a catch-up: B takes four images of a new patient
// while A is stopped; A starts and, before its maintenance has caught up, the modality
// sends the same four files to A (Success). Once the rows meet, each server lists each
// image once and counts four, and each image has one file in the store the servers
// share; the second copies the joins met went to the DELETE area.
TEST(ReplicationServers, AnImageStoredOnBothDuringACatchUpIsListedOnceWithOneFile) {
  VEXO_REQUIRE_TOOL("openssl", "echoscu", "storescu", "mllp_send");
  const std::string study = "1.2.826.0.1.3680043.2.1143.55.1532";
  TOrderServers servers;
  ASSERT_TRUE(servers.Start(0));
  servers.StopA();
  const std::string files = CTFiles(servers.dirA.Path(), study, 1, 4);
  auto stored = testkit::RunCommand(servers.b->Peer("storescu", "STORESCU") + " -v" + files + " 2>&1");
  ASSERT_EQ(servertest::AnsweredAsStored(stored.output).size(), 4u) << stored.output.substr(0, 3000);

  servers.maintenanceMs = 3600000;
  ASSERT_TRUE(servers.StartA());
  ASSERT_TRUE(WaitUntil([&] { return servers.PeersOfA().NodeList().ActiveCount() == 1; }));
  stored = testkit::RunCommand(servers.ToolOfA("storescu") + " -v" + files + " 2>&1");
  ASSERT_EQ(servertest::AnsweredAsStored(stored.output).size(), 4u) << stored.output.substr(0, 3000);
  servers.StopA();
  servers.maintenanceMs = 500;
  ASSERT_TRUE(servers.StartA());
  EXPECT_TRUE(WaitUntil([&] { return servers.Agree(); }, 60000));

  const TRowNames rowsOfA = dbtest::StudyRows(servers.DBOfA(), study);
  EXPECT_EQ(rowsOfA.size(), 1u + 1 + 4);
  EXPECT_EQ(StudyCounts(servers.DBOfA(), study), "1/4");
  std::multiset<std::string> names;
  for (int i = 1; i <= 4; ++i) names.insert(retrievetest::InstanceUID(study, i) + ".dcm");
  EXPECT_EQ(StoredFiles(servers, false), names);
  // The second copies: those a join met (a save that found one in its place replaced it).
  const std::multiset<std::string> copies = StoredFiles(servers, true);
  EXPECT_FALSE(copies.empty());
  for (const std::string& name : copies) EXPECT_EQ(names.count(name), 1u) << name;
  servers.StopA();
  ASSERT_TRUE(servers.b->StopWithin(60000));
  auto onB = servers.b->OpenDatabase();
  EXPECT_EQ(dbtest::StudyRows(*onB, study), rowsOfA);
  EXPECT_EQ(StudyCounts(*onB, study), "1/4");
  EXPECT_EQ(dbtest::OrphanRows(*onB), TRowNames());
}

// Updates answered AA before a catch-up: the RIS admits patients Q1-Q8 on B while A is
// stopped; A starts and, before its maintenance has caught up, the RIS admits them on A
// too and renames each by an A08 to A (all AA). Once the two rows of each patient have
// joined, each patient is one with its new name on both servers, whichever row was kept.
TEST(ReplicationServers, APatientUpdatedBeforeACatchUpKeepsTheUpdateWhenItsTwoRowsJoin) {
  VEXO_REQUIRE_TOOL("openssl", "echoscu", "mllp_send");
  constexpr int kPatients = 8;
  TOrderServers servers;
  ASSERT_TRUE(servers.Start(0));
  servers.StopA();
  for (int n = 1; n <= kPatients; ++n)
    ASSERT_TRUE(servers.Send(false, Admission(n, "Q" + std::to_string(n), "FIRST^Q" + std::to_string(n))));

  servers.maintenanceMs = 3600000;
  ASSERT_TRUE(servers.StartA());
  ASSERT_TRUE(WaitUntil([&] { return servers.PeersOfA().NodeList().ActiveCount() == 1; }));
  for (int n = 1; n <= kPatients; ++n) {
    const std::string id = "Q" + std::to_string(n);
    ASSERT_TRUE(servers.Send(true, Admission(n, id, "FIRST^Q" + std::to_string(n))));
    ASSERT_TRUE(servers.Send(true, Admission(n, id, "UPDATED^Q" + std::to_string(n), "A08")));
  }
  servers.StopA();
  servers.maintenanceMs = 500;
  ASSERT_TRUE(servers.StartA());
  EXPECT_TRUE(WaitUntil([&] { return servers.Agree(); }, 60000));

  // Patient ID -> its names, one row each.
  auto names = [&](TDBInterface& db) {
    std::map<std::string, std::string> found;
    auto rows = db.SelectDatasets("select dcm100020, dcm100010 from PATIENTS where dcm100020 starting with 'Q'", {}, 100);
    for (size_t i = 0; i < rows->Count(); ++i) {
      std::string& text = found[rows->GetItem(i).GetItem(0).GetAsString()];
      text += (text.empty() ? "" : " ") + rows->GetItem(i).GetItem(1).GetAsString();
    }
    return found;
  };
  std::map<std::string, std::string> updated;
  for (int n = 1; n <= kPatients; ++n) updated["Q" + std::to_string(n)] = "UPDATED^Q" + std::to_string(n);
  EXPECT_EQ(names(servers.DBOfA()), updated);
  servers.StopA();
  ASSERT_TRUE(servers.b->StopWithin(60000));
  EXPECT_EQ(names(*servers.b->OpenDatabase()), updated);
}

// ---- a rolling upgrade: a peer whose table structure differs, or that answers late

// The statements run on the database of a program that is stopped, each in a transaction of its own.
void RunStatements(const std::string& database, const std::vector<std::string>& statements) {
  TDBConnectionQueue pool;
  pool.SetDatabaseName(database);
  pool.SetUserName("SYSDBA");
  pool.SetMaxCount(1);
  pool.SetActive(true);
  for (const std::string& sql : statements) {
    TPooledConnection pair(pool);
    pair->Transaction.Start();
    pair->Query.SetSQL(sql, false);
    pair->Query.ExecSQL();
    pair->Transaction.Commit();
    pair.MarkHealthy();
  }
  pool.SetActive(false);
}

// What a store of the study (patient PID1) and order n left on a server, as "patients
// with PID1 / study rows / requests/procedures/steps"; whole is "1/6/1/1/1" (one study,
// its series and four instances, under the one patient PID1).
std::string StoredWhole(TDBInterface& db, const std::string& study, int n) {
  auto rows = db.SelectDatasets("select serverpatid from PATIENTIDMAP where dicomhl7patientid = 'PID1'", {}, 10);
  std::string text = std::to_string(rows->Count()) + "/" + std::to_string(dbtest::StudyRows(db, study).size()) + "/" +
                     OrderCounts(db, n);
  auto studyRow = db.GetDatasetByField("STUDY", "dcm20000D", study);
  if (rows->Count() == 1 && (!studyRow || studyRow->FieldByName("serverpatid")->GetAsString() !=
                                              rows->GetItem(0).GetItem(0).GetAsString()))
    text += " (the study is not under the patient PID1)";
  return text;
}

// A rolling upgrade of two replicating servers. B runs the release before (its worklist
// input lacks the column of the last schema step) when A starts on today's: A runs on its
// own database with replication held, takes four images of one study and an HL7 order
// whole, and once B runs on today's schema too, both hold them. Then A starts again while
// B is busy: B answers A's ping but not its structure request within A's limit (B is
// paused, as a peer busy at its start); A takes a second study and order whole, asks B
// again and its writes reach B. Neither server ever holds part of a study or an order.
TEST(ReplicationServers, AServerWhosePeerDiffersOrAnswersLateHoldsReplicationKeepsItsWritesWholeAndSendsThemLater) {
  VEXO_REQUIRE_TOOL("openssl", "echoscu", "storescu", "mllp_send");
  const std::string study = "1.2.826.0.1.3680043.2.1143.55.132", study2 = study + ".2";
  TOrderServers servers;
  ASSERT_TRUE(servers.Configure(true));
  RunStatements(servers.b->Database(), {"ALTER TABLE WORKLISTINPUTDATA DROP RECEIVEDBY"});
  ASSERT_TRUE(servers.StartB());
  ASSERT_TRUE(servers.StartA());
  ASSERT_TRUE(WaitUntil([&] { return servers.PeersOfA().NodeList().ActiveCount() == 1; }));
  servers.a->Server()->WorklistBroker()->SetTiming({20, 20, 0, 3});
  EXPECT_NE(servers.DBOfA().Replication().HeldReason().find(servers.repB + " differs"), std::string::npos)
      << servers.DBOfA().Replication().HeldReason();
  TDBInterface& dbA = servers.DBOfA();

  // The study's four objects stored into A; true when each was answered Success.
  auto store = [&](const std::string& uid) {
    const auto& controls = servers.a->Server()->DicomControls();
    if (controls.size() != 1) return false;
    auto stored = testkit::RunCommand("TCP_NODELAY=1 storescu -v -aet STORESCU -aec VEXO 127.0.0.1 " +
                                      std::to_string(controls[0]->Server().BoundPort()) +
                                      CTFiles(servers.dirA.Path(), uid, 1, 4) + " 2>&1");
    EXPECT_EQ(servertest::AnsweredAsStored(stored.output).size(), 4u) << stored.output.substr(0, 3000);
    return servertest::AnsweredAsStored(stored.output).size() == 4u;
  };
  EXPECT_TRUE(store(study));
  EXPECT_TRUE(servers.Send(true, OrderMessage("NW", 7, "CT1^CT Head")));
  EXPECT_TRUE(WaitUntil([&] { return StoredWhole(dbA, study, 7) == "1/6/1/1/1"; }, 30000))
      << StoredWhole(dbA, study, 7);

  // B on today's schema: its start runs the last step again.
  ASSERT_TRUE(servers.b->StopWithin(60000));
  RunStatements(servers.b->Database(), {"UPDATE SYS_DB_VERSION SET DBVERSION = 27"});
  ASSERT_TRUE(servers.StartB());
  EXPECT_TRUE(WaitUntil([&] { return servers.Agree(); }, 60000));

  // A again, while B is busy.
  servers.StopA();
  Settings().SetFileName("");  // the next start reads the configuration again
  std::string config = testkit::ReadFile(servers.cfgA);
  const std::string peerB = reptest::Address(2) + ":" + servers.repB;
  ASSERT_NE(config.find(peerB), std::string::npos);
  // A peer that is down keeps A's start-up ping waiting, so that B is paused between its
  // answer to the ping and A's structure request.
  config.replace(config.find(peerB), peerB.size(), peerB + ",127.0.0.3:" + std::to_string(testkit::ReservePort()));
  testkit::WriteFile(servers.cfgA, config);
  servers.structureTimeoutMs = 300;
  struct TResume {
    pid_t pid = -1;
    ~TResume() {
      if (pid > 0) ::kill(pid, SIGCONT);
    }
  } resumeB;
  servers.whenBAnswered = [&] {
    resumeB.pid = servers.b->Pid();
    ::kill(resumeB.pid, SIGSTOP);
  };
  ASSERT_TRUE(servers.StartA());
  // Late, not different: held until B is asked again.
  EXPECT_NE(servers.DBOfA().Replication().HeldReason().find(peerB + " did not answer"), std::string::npos)
      << servers.DBOfA().Replication().HeldReason();
  ::kill(resumeB.pid, SIGCONT);
  resumeB.pid = -1;
  TDBInterface& dbA2 = servers.DBOfA();
  servers.a->Server()->WorklistBroker()->SetTiming({20, 20, 0, 3});
  EXPECT_TRUE(store(study2));
  EXPECT_TRUE(servers.Send(true, OrderMessage("NW", 8, "CT1^CT Head")));
  EXPECT_TRUE(WaitUntil([&] { return StoredWhole(dbA2, study2, 8) == "1/6/1/1/1"; }, 30000))
      << StoredWhole(dbA2, study2, 8);
  EXPECT_TRUE(WaitUntil([&] { return servers.Agree(); }, 90000));

  EXPECT_EQ(StoredWhole(dbA2, study, 7), "1/6/1/1/1");
  EXPECT_EQ(dbtest::OrphanRows(dbA2), TRowNames());
  const TRowNames studyRows[] = {dbtest::StudyRows(dbA2, study), dbtest::StudyRows(dbA2, study2)};
  const TRowNames orders[] = {dbtest::OrderRows(dbA2, "ACC7"), dbtest::OrderRows(dbA2, "ACC8")};
  servers.StopA();
  ASSERT_TRUE(servers.b->StopWithin(60000));
  auto onB = servers.b->OpenDatabase();
  EXPECT_EQ(StoredWhole(*onB, study, 7), "1/6/1/1/1");
  EXPECT_EQ(StoredWhole(*onB, study2, 8), "1/6/1/1/1");
  EXPECT_EQ(dbtest::StudyRows(*onB, study), studyRows[0]);
  EXPECT_EQ(dbtest::StudyRows(*onB, study2), studyRows[1]);
  EXPECT_EQ(dbtest::OrderRows(*onB, "ACC7"), orders[0]);
  EXPECT_EQ(dbtest::OrderRows(*onB, "ACC8"), orders[1]);
  EXPECT_EQ(dbtest::OrphanRows(*onB), TRowNames());
}

}  // namespace
}  // namespace vexo
