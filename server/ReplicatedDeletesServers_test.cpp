// Two replicating servers as the README sets them up (B started from a copy of A's
// database, SecureCommitCount 2, TLS): a study stored on A and a RIS order written on
// A reach B; B is stopped; A deletes both (each in one write set, as the PACS and RIS
// pages do); B starts again and A's maintenance runs (every half second here). Both
// servers end without any row of the study or of the order: A does not take B's old
// copies back, and B deletes them whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "db/RepCommunication.h"
#include "dicomctl/DicomControl.h"
#include "server/Daemon.h"
#include "testkit/TestKit.h"
#include "testkit/db/RepTestSupport.h"
#include "testkit/db/ReplicatedRowsTestSupport.h"
#include "testkit/dicomctl/RetrieveTestSupport.h"
#include "testkit/server/ProgramProcess.h"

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

TEST(ReplicationServers, AStudyAndAnOrderDeletedWhileThePeerIsStoppedAreGoneFromBothOnceItRunsAgain) {
  VEXO_REQUIRE_TOOL("openssl", "echoscu", "storescu");
  const std::string study = "1.2.826.0.1.3680043.2.1143.55.110";
  constexpr int kInstances = 4;
  testkit::TTempDir dirA, dirB;
  ::mkdir((dirA / "data").c_str(), 0700);
  ::mkdir((dirA / "storage").c_str(), 0700);
  const std::string repA = reptest::FreePort(reptest::Address(1)), repB = reptest::FreePort(reptest::Address(2));
  const std::string cfgA = dirA / "a.cfg";
  testkit::WriteFile(cfgA, "<?xml version=\"1.0\"?>\n<CONFIG DataDir=\"" + dirA / "data" + "\">\n  <DB Host=\"\" Database=\"" +
                               dirA / "data/crash.fdb" + "\">" + Replication(1, repA, reptest::Address(2) + ":" + repB) +
                               "</DB>\n  <Storage><File Path=\"" + dirA / "storage" +
                               "\"/></Storage>\n  <Dicom AETitle=\"VEXO\">\n    <Server0 Bind=\"127.0.0.1\" Port=\"0\"/>\n"
                               "  </Dicom>\n</CONFIG>\n");
  auto added = testkit::RunCommand(ShellQuote(VEXO_SERVER_BIN) + " " + ShellQuote(cfgA) +
                                   " --add-node STORESCU 127.0.0.1 2>&1");
  ASSERT_EQ(added.exitCode, 0) << added.output;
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

}  // namespace
}  // namespace vexo
