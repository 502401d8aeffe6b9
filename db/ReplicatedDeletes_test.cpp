// Deletes between two replicating servers: a delete made while the peer was away stays
// deleted on both once they compare, a row written again after its delete (a restore)
// wins over the older tombstone, the rows one write set deletes go from the peer
// together or not at all, and where a delete and a write of one tree of rows (a
// patient, a study, an order) meet, the tree ends whole or gone on both servers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>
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

// Two orders of two patients that both number their procedure and its step "1": the
// delete of one order, made while the peer was away, settles that order's tree alone;
// the other order stays whole on both servers.
TEST(ReplicatedDeletes, AnOrderDeletedWhileThePeerWasAwayTakesNoStepOfAnotherOrder) {
  TCluster cluster(2, 2);
  TDBInterface& one = *cluster[0].facade;
  const std::string first = dbtest::InsertRow(one, "PATIENTS", {{"dcm100010", "One^Ann"}});
  const std::string second = dbtest::InsertRow(one, "PATIENTS", {{"dcm100010", "Two^Ben"}});
  ASSERT_TRUE(dbtest::WriteOrder(one, first, "ACC-O1", 1, 2, true));
  ASSERT_TRUE(dbtest::WriteOrder(one, second, "ACC-O2", 1, 2, true));
  const TRowNames deleted = dbtest::OrderRows(one, "ACC-O1"), kept = dbtest::OrderRows(one, "ACC-O2");
  ASSERT_EQ(deleted.size(), 4u);
  ASSERT_EQ(kept.size(), 4u);
  ASSERT_EQ(dbtest::OrderRows(*cluster[1].facade, "ACC-O2"), kept);

  cluster[1].Stop();
  cluster[0].comm->WriteTimeoutMs = 50;
  ASSERT_TRUE(dbtest::DeleteRows(one, deleted));
  cluster[1].Start(2, cluster.PeersOf(1));
  cluster[0].comm->PingAll();
  cluster[0].comm->WriteTimeoutMs = 10000;
  cluster[1].comm->WriteTimeoutMs = 10000;
  Compare(cluster[1]);
  Compare(cluster[0]);
  for (int n = 0; n < 2; ++n) {
    EXPECT_EQ(dbtest::OrderRows(*cluster[n].facade, "ACC-O1"), TRowNames()) << "server " << n + 1;
    EXPECT_EQ(dbtest::OrderRows(*cluster[n].facade, "ACC-O2"), kept) << "server " << n + 1;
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

using TRowSet = std::set<std::string>;
TRowSet AsSet(const TRowNames& names) { return TRowSet(names.begin(), names.end()); }

// The series folders a node hands to its storage to be moved to the DELETE area.
struct TFolderLog {
  std::mutex lock;
  TRowSet folders;
  void Attach(TNode& node) {
    node.comm->SetSeriesFilesRemover([this](const std::string& url) {
      std::lock_guard<std::mutex> guard(lock);
      folders.insert(url);
      return true;
    });
  }
  TRowSet Get() {
    std::lock_guard<std::mutex> guard(lock);
    return folders;
  }
};

// The rows of the parent table whose column holds the value (a series by its UID, a
// procedure by its ID), then those of the child table (its instances, its steps).
TRowNames ParentAndChildRows(TDBInterface& db, const std::string& parent, const std::string& child,
                             const std::string& column, const std::string& value) {
  TRowNames names;
  for (const std::string& table : {parent, child}) {
    auto rows = db.SelectDatasets("select id from " + table + " where " + column + " = :0", {value}, 100);
    for (size_t i = 0; i < rows->Count(); ++i) names.push_back(table + " " + rows->GetItem(i).GetItem(0).GetAsString());
  }
  return names;
}

std::string RequestID(TDBInterface& db, const std::string& acc) {
  auto row = db.GetDatasetByField("IMAGSERVREQU", "dcm080050", acc);
  return row ? row->GetItem(0).GetAsString() : std::string();
}

// Server 1 and server 2 hold the same patients, studies and orders. Server 2 stops and
// server 1 writes into some trees and deletes others; then server 1 stops, server 2
// runs alone and, later, deletes the trees server 1 wrote into and writes into those
// server 1 deleted. Both run again and compare, in either order. Each tree ends whole
// or gone on both servers, by the later of its delete and its newest write; a delete of
// one procedure or series inside a tree that a later write keeps stays a delete. No
// server holds a row without its parent, and the files of the series that a delete
// takes and its server did not know are handed to the storage of the server that holds
// them.
TEST(ReplicatedDeletes, ADeleteAndAWriteOfOneTreeMadeApartEndAsTheWholeTreeOrNoneOfItOnBothServers) {
  for (const bool firstCompares : {false, true}) {
    SCOPED_TRACE(firstCompares ? "server 1 compares first" : "server 2 compares first");
    const TDateTime t0 = std::floor(TClock::System().UtcNow() * 86400) / 86400;
    TFixedClock clock(t0);
    TCluster cluster(2, 2, {&clock, &clock});
    auto db = [&](int n) -> TDBInterface& { return *cluster[n].facade; };
    TFolderLog folders1;

    const std::string p = dbtest::WritePatient(db(0), "Tree^Base", "TREE-1");
    const std::string pa = dbtest::WritePatient(db(0), "Tree^Deleted", "TREE-2");
    const std::string pb = dbtest::WritePatient(db(0), "Tree^Kept", "TREE-3");
    ASSERT_FALSE(p.empty() || pa.empty() || pb.empty());
    // The cases, server 1's writes first, server 2's later:
    //   a  study 1.2.114.1: server 1 stores a second series, server 2 deletes the study -> gone
    //   b  study 1.2.114.2: server 1 deletes the study, server 2 stores a second series -> whole
    //   c  order ACC-C: server 1 deletes it, server 2 edits the request -> whole, edited
    //   d  order ACC-D: server 1 edits the request, server 2 deletes the order -> gone
    //   e  order ACC-E: server 1 deletes procedure P1 with its steps, server 2 edits the
    //      request -> the request and P2 with its steps
    //   f  patient TREE-2: server 1 stores a study for it, server 2 deletes the patient -> gone
    //   g  patient TREE-3: server 1 deletes it, server 2 stores a study for it -> whole
    //   h  study 1.2.114.8: server 1 deletes series .1, server 2 stores series .3 -> without .1
    for (const char* study : {"1.2.114.1", "1.2.114.2", "1.2.114.8"})
      ASSERT_TRUE(dbtest::WriteSeries(db(0), p, study, std::string(study) + ".1", 2, true));
    ASSERT_TRUE(dbtest::WriteSeries(db(0), p, "1.2.114.8", "1.2.114.8.2", 2, false));
    for (const char* acc : {"ACC-C", "ACC-D", "ACC-E"}) ASSERT_TRUE(dbtest::WriteOrder(db(0), p, acc, 2, 2));
    ASSERT_EQ(dbtest::PatientRows(db(1), p), dbtest::PatientRows(db(0), p));
    ASSERT_EQ(dbtest::PatientRows(db(1), pb), dbtest::PatientRows(db(0), pb));

    cluster[1].Stop();
    cluster[0].comm->WriteTimeoutMs = 50;
    clock.Set(t0 + 10 * kSecond);
    folders1.Attach(cluster[0]);
    ASSERT_TRUE(dbtest::WriteSeries(db(0), p, "1.2.114.1", "1.2.114.1.2", 2, false));              // a
    ASSERT_TRUE(dbtest::DeleteRows(db(0), dbtest::StudyRows(db(0), "1.2.114.2")));                  // b
    ASSERT_TRUE(dbtest::DeleteRows(db(0), dbtest::OrderRows(db(0), "ACC-C")));                      // c
    ASSERT_TRUE(dbtest::EditRow(db(0), "IMAGSERVREQU", RequestID(db(0), "ACC-D"), "dcm402016", "1"));  // d
    const TRowNames procedureE1 = ParentAndChildRows(db(0), "REQUESPROCED", "SCHEPROCSTEP", "dcm401001", "ACC-E-P1");
    ASSERT_TRUE(dbtest::DeleteRows(db(0), procedureE1));                                            // e
    ASSERT_TRUE(dbtest::WriteSeries(db(0), pa, "1.2.114.6", "1.2.114.6.1", 2, true));               // f
    ASSERT_TRUE(dbtest::DeletePatient(db(0), pb));                                                  // g
    const TRowNames seriesH1 = ParentAndChildRows(db(0), "DICOMSERIES", "DICOMINSTAN", "dcm20000E", "1.2.114.8.1");
    ASSERT_EQ(seriesH1.size(), 3u);
    ASSERT_TRUE(dbtest::DeleteRows(db(0), seriesH1));                                               // h
    const TRowSet orderE = AsSet(dbtest::OrderRows(db(0), "ACC-E"));
    const TRowSet studyH1 = AsSet(dbtest::StudyRows(db(0), "1.2.114.8"));

    cluster[0].Stop();
    cluster[1].Start(2, cluster.PeersOf(1), clock);
    cluster[1].comm->WriteTimeoutMs = 50;
    clock.Set(t0 + 30 * kSecond);
    ASSERT_TRUE(dbtest::DeleteRows(db(1), dbtest::StudyRows(db(1), "1.2.114.1")));                  // a
    ASSERT_TRUE(dbtest::WriteSeries(db(1), p, "1.2.114.2", "1.2.114.2.2", 2, false));              // b
    ASSERT_TRUE(dbtest::EditRow(db(1), "IMAGSERVREQU", RequestID(db(1), "ACC-C"), "dcm402016", "2"));  // c
    ASSERT_TRUE(dbtest::DeleteRows(db(1), dbtest::OrderRows(db(1), "ACC-D")));                      // d
    ASSERT_TRUE(dbtest::EditRow(db(1), "IMAGSERVREQU", RequestID(db(1), "ACC-E"), "dcm402016", "2"));  // e
    ASSERT_TRUE(dbtest::DeletePatient(db(1), pa));                                                  // f
    ASSERT_TRUE(dbtest::WriteSeries(db(1), pb, "1.2.114.7", "1.2.114.7.1", 2, true));               // g
    ASSERT_TRUE(dbtest::WriteSeries(db(1), p, "1.2.114.8", "1.2.114.8.3", 1, false));              // h
    const TRowSet studyB = AsSet(dbtest::StudyRows(db(1), "1.2.114.2"));
    const TRowSet orderC = AsSet(dbtest::OrderRows(db(1), "ACC-C"));
    const TRowSet patientB = AsSet(dbtest::PatientRows(db(1), pb));
    ASSERT_EQ(studyB.size(), 7u);
    ASSERT_EQ(orderC.size(), 7u);
    ASSERT_EQ(patientB.size(), 6u);  // the patient, its Patient ID, a study, a series of two
    TRowSet studyH = studyH1;
    for (const std::string& row : dbtest::StudyRows(db(1), "1.2.114.8"))
      if (std::find(seriesH1.begin(), seriesH1.end(), row) == seriesH1.end()) studyH.insert(row);
    ASSERT_EQ(studyH.size(), 6u);

    cluster[0].Start(2, cluster.PeersOf(0), clock);
    folders1.Attach(cluster[0]);
    clock.Set(t0 + 60 * kSecond);
    for (int n = 0; n < 2; ++n) {
      cluster[n].comm->PingAll();
      cluster[n].comm->WriteTimeoutMs = 10000;
      cluster[n].comm->CompareTimeoutMs = 10000;  // a loaded machine answers late, not never
    }
    Compare(cluster[firstCompares ? 0 : 1]);
    Compare(cluster[firstCompares ? 1 : 0]);

    for (int n = 0; n < 2; ++n) {
      SCOPED_TRACE("server " + std::to_string(n + 1));
      EXPECT_EQ(dbtest::StudyRows(db(n), "1.2.114.1"), TRowNames()) << "a";
      EXPECT_EQ(AsSet(dbtest::StudyRows(db(n), "1.2.114.2")), studyB) << "b";
      EXPECT_EQ(AsSet(dbtest::OrderRows(db(n), "ACC-C")), orderC) << "c";
      auto requestC = db(n).GetDatasetByField("IMAGSERVREQU", "dcm080050", "ACC-C");
      EXPECT_TRUE(requestC && requestC->FieldByName("dcm402016")->GetAsString() == "2") << "c: the edit";
      EXPECT_EQ(dbtest::OrderRows(db(n), "ACC-D"), TRowNames()) << "d";
      EXPECT_EQ(AsSet(dbtest::OrderRows(db(n), "ACC-E")), orderE) << "e";
      EXPECT_EQ(dbtest::PatientRows(db(n), pa), TRowNames()) << "f";
      EXPECT_EQ(dbtest::StudyRows(db(n), "1.2.114.6"), TRowNames()) << "f";
      EXPECT_EQ(AsSet(dbtest::PatientRows(db(n), pb)), patientB) << "g";
      EXPECT_EQ(AsSet(dbtest::StudyRows(db(n), "1.2.114.8")), studyH) << "h";
      EXPECT_EQ(dbtest::OrphanRows(db(n)), TRowNames());
    }
    for (const char* table : {"PATIENTS", "PATIENTIDMAP", "STUDY", "DICOMSERIES", "DICOMINSTAN", "IMAGSERVREQU",
                              "REQUESPROCED", "SCHEPROCSTEP"})
      EXPECT_TRUE(Agree(cluster[0], table)) << table;
    // Server 1 holds the series of a and f that server 2's deletes did not know.
    EXPECT_EQ(folders1.Get(), (TRowSet{dbtest::SeriesFolder("1.2.114.1", "1.2.114.1.2"),
                                       dbtest::SeriesFolder("1.2.114.6", "1.2.114.6.1")}));
  }
}

// An order changed in one write on server 1 (its rows deleted and a new order written
// under the same accession number and procedure IDs, as the worklist broker changes an
// order): the new rows do not belong to the deleted order's tree, so the delete takes
// the old rows only and both servers end with the new order whole, whether server 2 was
// away (then either server compares first) or took the change as it was pushed.
TEST(ReplicatedDeletes, AnOrderChangedInOneWriteEndsAsTheNewOrderWholeOnBothServers) {
  const struct {
    const char* situation;
    bool away;
    int firstCompares;
  } cases[] = {
      {"server 2 away, server 1 compares first", true, 0},
      {"server 2 away, server 2 compares first", true, 1},
      {"both running", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.situation);
    const TDateTime t0 = std::floor(TClock::System().UtcNow() * 86400) / 86400;
    TFixedClock clock(t0);
    TCluster cluster(2, 2, {&clock, &clock});
    auto db = [&](int n) -> TDBInterface& { return *cluster[n].facade; };
    const std::string p = dbtest::WritePatient(db(0), "Order^Changed", "XO-1");
    ASSERT_FALSE(p.empty());
    ASSERT_TRUE(dbtest::WriteOrder(db(0), p, "ACC-XO", 2, 1));
    ASSERT_EQ(dbtest::OrderRows(db(1), "ACC-XO"), dbtest::OrderRows(db(0), "ACC-XO"));
    const TRowSet before = AsSet(dbtest::OrderRows(db(0), "ACC-XO"));

    if (c.away) {
      cluster[1].Stop();
      cluster[0].comm->WriteTimeoutMs = 50;
    }
    clock.Set(t0 + 10 * kSecond);
    ASSERT_TRUE(dbtest::ChangeOrder(db(0), p, "ACC-XO", 1, 2));
    const TRowSet changed = AsSet(dbtest::OrderRows(db(0), "ACC-XO"));
    ASSERT_EQ(changed.size(), 4u);  // the request, one procedure, two steps
    for (const std::string& row : changed) ASSERT_EQ(before.count(row), 0u) << row;

    if (c.away) cluster[1].Start(2, cluster.PeersOf(1), clock);
    clock.Set(t0 + 20 * kSecond);
    for (int n = 0; n < 2; ++n) {
      cluster[n].comm->PingAll();
      cluster[n].comm->WriteTimeoutMs = 10000;
      cluster[n].comm->CompareTimeoutMs = 10000;  // a loaded machine answers late, not never
    }
    Compare(cluster[c.firstCompares]);
    Compare(cluster[1 - c.firstCompares]);
    for (int n = 0; n < 2; ++n) {
      SCOPED_TRACE("server " + std::to_string(n + 1));
      EXPECT_EQ(AsSet(dbtest::OrderRows(db(n), "ACC-XO")), changed);
      EXPECT_EQ(dbtest::OrphanRows(db(n)), TRowNames());
    }
    for (const char* table : {"IMAGSERVREQU", "REQUESPROCED", "SCHEPROCSTEP"})
      EXPECT_TRUE(Agree(cluster[0], table)) << table;
  }
}

// A delete pushed to a peer that holds rows below the deleted row that the deleting
// server never got (written there while it was away, not yet compared): the peer
// deletes them with it when the delete is the later, each with a tombstone, and hands
// the folder of such a series to its storage. When a row below is newer than the
// delete, the peer does not take the delete (the deleting server keeps it here only),
// and the comparison then makes the tree whole on both servers.
TEST(ReplicatedDeletes, APushedDeleteTakesTheRowsBelowItThatOnlyThePeerHeldUnlessOneIsNewer) {
  const TDateTime t0 = std::floor(TClock::System().UtcNow() * 86400) / 86400;
  TFixedClock clock(t0);
  TCluster cluster(2, 2, {&clock, &clock});
  auto db = [&](int n) -> TDBInterface& { return *cluster[n].facade; };
  TFolderLog folders2;
  folders2.Attach(cluster[1]);
  const std::string p = dbtest::WritePatient(db(0), "Push^Tree", "PUSH-1");
  ASSERT_TRUE(dbtest::WriteSeries(db(0), p, "1.2.114.11", "1.2.114.11.1", 2, true));
  ASSERT_TRUE(dbtest::WriteSeries(db(0), p, "1.2.114.12", "1.2.114.12.1", 2, true));

  // Server 2 stores a series into each study while server 1 is away: the first before
  // server 1's delete of its study, the second after it.
  cluster[0].Stop();
  cluster[1].comm->WriteTimeoutMs = 50;
  clock.Set(t0 + 10 * kSecond);
  ASSERT_TRUE(dbtest::WriteSeries(db(1), p, "1.2.114.11", "1.2.114.11.2", 2, false));
  clock.Set(t0 + 40 * kSecond);
  ASSERT_TRUE(dbtest::WriteSeries(db(1), p, "1.2.114.12", "1.2.114.12.2", 2, false));
  const TRowNames newer = dbtest::StudyRows(db(1), "1.2.114.12");
  const TRowNames older = ParentAndChildRows(db(1), "DICOMSERIES", "DICOMINSTAN", "dcm20000E", "1.2.114.11.2");
  ASSERT_EQ(older.size(), 3u);
  cluster[0].Start(2, cluster.PeersOf(0), clock);
  for (int n = 0; n < 2; ++n) {
    cluster[n].comm->PingAll();
    cluster[n].comm->WriteTimeoutMs = 10000;
    cluster[n].comm->CompareTimeoutMs = 10000;  // a loaded machine answers late, not never
  }

  clock.Set(t0 + 20 * kSecond);
  {
    TKeptWritesScope kept;
    ASSERT_TRUE(dbtest::DeleteRows(db(0), dbtest::StudyRows(db(0), "1.2.114.11")));
    EXPECT_EQ(kept.Count(), 0);  // server 2 took it
  }
  EXPECT_EQ(dbtest::StudyRows(db(1), "1.2.114.11"), TRowNames());
  for (const std::string& row : older) {
    const auto [table, id] = dbtest::SplitRowName(row);
    EXPECT_FALSE(cluster[1].Local().NewestTombstones(table, {id}).empty()) << row << " has a tombstone";
  }
  EXPECT_EQ(folders2.Get(), TRowSet{dbtest::SeriesFolder("1.2.114.11", "1.2.114.11.2")});

  clock.Set(t0 + 30 * kSecond);
  cluster[0].comm->WriteTimeoutMs = 500;  // the refused push is never answered
  {
    TKeptWritesScope kept;
    ASSERT_TRUE(dbtest::DeleteRows(db(0), dbtest::StudyRows(db(0), "1.2.114.12")));
    EXPECT_EQ(kept.Count(), 1);  // kept here only
  }
  EXPECT_EQ(dbtest::StudyRows(db(1), "1.2.114.12"), newer);

  clock.Set(t0 + 60 * kSecond);
  Compare(cluster[0]);
  for (int n = 0; n < 2; ++n) {
    SCOPED_TRACE("server " + std::to_string(n + 1));
    EXPECT_EQ(dbtest::StudyRows(db(n), "1.2.114.11"), TRowNames());
    EXPECT_EQ(AsSet(dbtest::StudyRows(db(n), "1.2.114.12")), AsSet(newer));
    EXPECT_EQ(dbtest::OrphanRows(db(n)), TRowNames());
  }
  EXPECT_EQ(folders2.Get().size(), 1u);
}

}  // namespace
}  // namespace vexo
