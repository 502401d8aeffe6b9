// Deletes between two replicating servers: a delete made while the peer was away stays
// deleted on both once they compare, a row written again after its delete (a restore)
// wins over the older tombstone, and the rows one write set deletes go from the peer
// together or not at all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/KeptWrites.h"
#include "db/RepCommunication.h"
#include "testkit/db/PacsRowsTestSupport.h"
#include "testkit/db/RefusalSwitch.h"
#include "testkit/db/RepTestSupport.h"
#include "testkit/db/ReplicatedRowsTestSupport.h"

namespace vexo {
namespace {

using namespace reptest;
using dbtest::TRowNames;

constexpr TDateTime kSecond = 1.0 / 86400;

// A USERGROUPS row written straight into the node's database, as a write made while
// the other server was away: stamped with the given time, pushed nowhere.
void PutRow(TNode& node, const std::string& id, TDateTime stamp) {
  auto row = node.Group("group " + id.substr(0, 8));
  row->GetItem(0).SetAsString(id);
  row->GetItem(2).SetAsDateTime(DatabaseTime(stamp));
  row->UpdateHash();
  std::string error;
  ASSERT_TRUE(node.Local().InsertDataset("USERGROUPS", *row, error)) << error;
}

// The tombstone of a USERGROUPS row, written the same way; its identifier.
std::string PutTombstone(TNode& node, const std::string& deletedID, TDateTime stamp) {
  auto tombstone = node.Local().CreateDataset("SYS_REP_DELETE");
  tombstone->GetItem(0).SetAsString(TCustomLocalDatabase::NewRecordID());
  tombstone->GetItem(2).SetAsDateTime(DatabaseTime(stamp));
  tombstone->FieldByName("deltable")->SetAsString("USERGROUPS");
  tombstone->FieldByName("delid")->SetAsString(deletedID);
  tombstone->UpdateHash();
  std::string error;
  EXPECT_TRUE(node.Local().InsertDataset("SYS_REP_DELETE", *tombstone, error)) << error;
  return tombstone->GetItem(0).GetAsString();
}

// One maintenance comparison of the node with its peer, the rows it fetched written.
void Compare(TNode& node) {
  node.comm->CompareDatabases();
  ASSERT_TRUE(node.comm->WaitForRows(10000));
}

// True when the node's comparison finds no difference in the table.
bool Agree(TNode& node, const std::string& table) {
  return node.comm->GetUnequalDBHashNodes(table, node.comm->NodeList().Active().at(0)).empty();
}

// Server 1 ("here") and server 2 ("there") hold a row, a tombstone of it, both or
// neither, written with the stamps below while they could not reach each other; then
// each runs its comparison, server 1 first, and its purge of old tombstones. The newer
// of a row and its tombstone wins on both servers, and every tombstone ends up on both,
// but one old enough for the purge, which no server takes from the other.
TEST(ReplicatedDeletes, TheNewerOfARowAndItsTombstoneWinsOnBothServers) {
  const TDateTime t0 = 46000.5;
  TFixedClock clock1(t0 + 60 * kSecond), clock2(t0 + 60 * kSecond);
  TCluster cluster(2, 2, {&clock1, &clock2});
  struct TCase {
    const char* situation;
    int rowHere, rowThere, deletedHere, deletedThere;  // seconds after t0; -1: none
    bool kept;
  };
  const TCase cases[] = {
      {"deleted here while the peer was away", -1, 10, 20, -1, false},
      {"deleted there while this server was away", 10, -1, -1, 20, false},
      {"deleted on both", -1, -1, 20, 25, false},
      {"written again there after the delete here", -1, 30, 20, -1, true},
      {"written again there after its own delete", -1, 30, -1, 20, true},
      {"restored here after the delete here", 30, -1, 20, -1, true},
      {"restored here after the delete there", 30, -1, -1, 20, true},
      {"only there", -1, 10, -1, -1, true},
      {"only here", 10, -1, -1, -1, true},
  };
  std::vector<std::string> ids, tombstones;
  for (const TCase& c : cases) {
    ids.push_back(TCustomLocalDatabase::NewRecordID());
    if (c.rowHere >= 0) PutRow(cluster[0], ids.back(), t0 + c.rowHere * kSecond);
    if (c.rowThere >= 0) PutRow(cluster[1], ids.back(), t0 + c.rowThere * kSecond);
    if (c.deletedHere >= 0) tombstones.push_back(PutTombstone(cluster[0], ids.back(), t0 + c.deletedHere * kSecond));
    if (c.deletedThere >= 0) tombstones.push_back(PutTombstone(cluster[1], ids.back(), t0 + c.deletedThere * kSecond));
  }
  const std::string expired = PutTombstone(cluster[1], TCustomLocalDatabase::NewRecordID(), t0 - 400);
  cluster[0].comm->WriteTimeoutMs = 10000;
  cluster[1].comm->WriteTimeoutMs = 10000;
  Compare(cluster[0]);
  Compare(cluster[1]);
  EXPECT_FALSE(cluster[0].Local().RowExists("SYS_REP_DELETE", expired));
  for (int n = 0; n < 2; ++n) cluster[n].Local().PurgeTombstones();
  for (size_t i = 0; i < ids.size(); ++i)
    for (int n = 0; n < 2; ++n)
      EXPECT_EQ(cases[i].kept, cluster[n].Local().RowExists("USERGROUPS", ids[i]))
          << cases[i].situation << ", on server " << n + 1;
  for (const std::string& t : tombstones)
    for (int n = 0; n < 2; ++n) EXPECT_TRUE(cluster[n].Local().RowExists("SYS_REP_DELETE", t)) << "server " << n + 1;
  for (const char* table : {"USERGROUPS", "SYS_REP_DELETE"}) EXPECT_TRUE(Agree(cluster[0], table)) << table;
}

// A study (series and instances) and a RIS order (procedures and steps) stored on
// server 1 reach server 2; server 2 stops, server 1 deletes both, server 2 starts
// again and both run their comparison: the rows are gone from both servers, in
// either order of the runs. Then the order is restored on server 1 (its rows written
// back under their identifiers) while server 2 is away again: it survives both runs
// and reaches server 2.
TEST(ReplicatedDeletes, AStudyAndAnOrderDeletedWhileThePeerWasAwayStayDeletedAndARestoreComesBack) {
  for (const bool deleterFirst : {true, false}) {
    SCOPED_TRACE(deleterFirst ? "the deleting server compares first" : "the returning server compares first");
    TCluster cluster(2, 2);
    TDBInterface& one = *cluster[0].facade;
    dbtest::TPacsRowWriter pacs(one);
    const std::string study = "1.2.826.0.1.3680043.2.1143.77.1";
    std::string patient;
    for (int s = 1; s <= 2; ++s)
      for (int i = 1; i <= 3; ++i)
        patient = pacs.Store({"Doe^Jane", "RD1", study, study + "." + std::to_string(s), "CT",
                              study + "." + std::to_string(s) + "." + std::to_string(i), {}});
    ASSERT_TRUE(dbtest::WriteOrder(one, patient, "ACC-RD1", 2, 2));
    const TRowNames studyRows = dbtest::StudyRows(one, study), orderRows = dbtest::OrderRows(one, "ACC-RD1");
    ASSERT_EQ(studyRows.size(), 9u);
    ASSERT_EQ(orderRows.size(), 7u);
    ASSERT_EQ(dbtest::StudyRows(*cluster[1].facade, study), studyRows);
    ASSERT_EQ(dbtest::OrderRows(*cluster[1].facade, "ACC-RD1"), orderRows);
    const auto orderCopies = dbtest::CopyRows(one, orderRows);

    // Deleted on server 1 while server 2 is away: the pushes fail, the rows are gone here.
    cluster[1].Stop();
    cluster[0].comm->WriteTimeoutMs = 50;
    dbtest::DeleteRows(one, studyRows);
    dbtest::DeleteRows(one, orderRows);
    ASSERT_TRUE(dbtest::StudyRows(one, study).empty());
    ASSERT_TRUE(dbtest::OrderRows(one, "ACC-RD1").empty());

    auto returnAndCompare = [&] {
      cluster[1].Start(2, cluster.PeersOf(1));
      cluster[0].comm->PingAll();
      cluster[0].comm->WriteTimeoutMs = 10000;
      cluster[1].comm->WriteTimeoutMs = 10000;
      if (deleterFirst) Compare(cluster[0]);
      Compare(cluster[1]);
      if (!deleterFirst) Compare(cluster[0]);
    };
    returnAndCompare();
    for (int n = 0; n < 2; ++n) {
      EXPECT_EQ(dbtest::StudyRows(*cluster[n].facade, study), TRowNames()) << "server " << n + 1;
      EXPECT_EQ(dbtest::OrderRows(*cluster[n].facade, "ACC-RD1"), TRowNames()) << "server " << n + 1;
    }

    cluster[1].Stop();
    cluster[0].comm->WriteTimeoutMs = 50;
    dbtest::RestoreRows(one, orderCopies);
    ASSERT_EQ(dbtest::OrderRows(one, "ACC-RD1"), orderRows);
    returnAndCompare();
    for (int n = 0; n < 2; ++n) {
      EXPECT_EQ(dbtest::OrderRows(*cluster[n].facade, "ACC-RD1"), orderRows) << "server " << n + 1;
      EXPECT_EQ(dbtest::StudyRows(*cluster[n].facade, study), TRowNames()) << "server " << n + 1;
    }
  }
}

// Server 2 refuses one row of an order's delete (a trigger of the test): the other
// rows of the set stay there too, since the set is one write on the peer as it was
// here. Once server 2 takes deletes again, server 1's comparison deletes the whole
// order there, and nothing comes back to server 1.
TEST(ReplicatedDeletes, APeerTakesAWriteSetWholeOrNotAtAll) {
  TCluster cluster(2, 2);
  const dbtest::TSwitchedRefusal refusal{"REQUESPROCED", "delete"};
  cluster[1].Stop();
  ASSERT_EQ(dbtest::AddSwitchedRefusals(cluster[1].db, {refusal}), "");
  cluster[1].Start(2, cluster.PeersOf(1));
  cluster[0].comm->PingAll();
  TDBInterface& one = *cluster[0].facade;
  TDBInterface& two = *cluster[1].facade;
  const std::string patient = dbtest::InsertRow(one, "PATIENTS", {{"dcm100010", "Doe^John"}});
  ASSERT_TRUE(dbtest::WriteOrder(one, patient, "ACC-RD2", 2, 2));
  const TRowNames orderRows = dbtest::OrderRows(one, "ACC-RD2");
  ASSERT_EQ(orderRows.size(), 7u);
  ASSERT_EQ(dbtest::OrderRows(two, "ACC-RD2"), orderRows);

  {
    dbtest::TRefusalOn refused(two, refusal);
    cluster[0].comm->WriteTimeoutMs = 500;  // the refused push is never answered
    // Deleted here, so the delete is done; the peer did not take it, so it is counted
    // as kept here only.
    TKeptWritesScope kept;
    EXPECT_TRUE(dbtest::DeleteRows(one, orderRows));
    EXPECT_EQ(kept.Count(), 1);
    EXPECT_EQ(dbtest::OrderRows(one, "ACC-RD2"), TRowNames());
    EXPECT_EQ(dbtest::OrderRows(two, "ACC-RD2"), orderRows);
  }
  cluster[0].comm->WriteTimeoutMs = 10000;
  Compare(cluster[0]);
  EXPECT_EQ(dbtest::OrderRows(two, "ACC-RD2"), TRowNames());
  Compare(cluster[1]);
  EXPECT_EQ(dbtest::OrderRows(one, "ACC-RD2"), TRowNames());
  EXPECT_EQ(dbtest::OrderRows(two, "ACC-RD2"), TRowNames());
}

}  // namespace
}  // namespace vexo
