// Two replicating servers as the README sets them up (B started from a copy of A's
// database, SecureCommitCount 2, TLS), stopped in turn while the other one writes:
// deletes made while the peer was stopped stay deleted on both, and a delete and a
// write of one study or order made apart leave it whole or gone on both, its files
// where a delete puts them.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/RepCommunication.h"
#include "dicomctl/DicomControl.h"
#include "server/Daemon.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/db/RepTestSupport.h"
#include "testkit/db/ReplicatedRowsTestSupport.h"
#include "testkit/dicomctl/RetrieveTestSupport.h"
#include "testkit/server/ProgramProcess.h"
#include "testkit/web/CurlAnswer.h"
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
// a DICOM listener on a free port) and its new database with the node STORESCU; the
// configuration's path, "" when the node could not be registered (a test failure).
std::string ConfigureA(const testkit::TTempDir& dirA, const std::string& repA, const std::string& peer) {
  ::mkdir((dirA / "data").c_str(), 0700);
  ::mkdir((dirA / "storage").c_str(), 0700);
  const std::string cfgA = dirA / "a.cfg";
  testkit::WriteFile(cfgA, "<?xml version=\"1.0\"?>\n<CONFIG DataDir=\"" + dirA / "data" + "\">\n  <DB Host=\"\" Database=\"" +
                               dirA / "data/crash.fdb" + "\">" + Replication(1, repA, peer) +
                               "</DB>\n  <Storage><File Path=\"" + dirA / "storage" +
                               "\"/></Storage>\n  <Dicom AETitle=\"VEXO\">\n    <Server0 Bind=\"127.0.0.1\" Port=\"0\"/>\n"
                               "  </Dicom>\n</CONFIG>\n");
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

// The two cases between A (this process) and B (the program, with a web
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

}  // namespace
}  // namespace vexo
