// The counters of the patient / study / series rows under writers working at the
// same time: every insert and delete of an instance, series or study row through the
// facade must count exactly once, however the writers' transactions overlap. A parent
// row that comes from a replication peer is counted from the rows held here.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "testkit/db/DbTestSupport.h"
#include "testkit/db/FacadeTestSupport.h"

namespace vexo {
namespace {

constexpr const char* kStudy = "1.2.826.0.1.3680043.2.1143.77";
constexpr const char* kSeries = "1.2.826.0.1.3680043.2.1143.77.1";

int64_t Counter(TDBInterface& db, const std::string& table, const std::string& id, const std::string& column) {
  auto row = db.GetDatasetByID(table, id);
  if (!row || !row->FieldByName(column)->HasValue) return -1;
  return row->FieldByName(column)->GetAsInteger();
}

int64_t RealCount(TDBInterface& db, const std::string& sql, const std::string& param) {
  auto rows = db.SelectDatasets(sql, {param}, 1);
  return rows && rows->Count() ? rows->GetItem(0).GetItem(0).GetAsInteger() : -1;
}

// An instance of the shared series, inserted through the facade.
bool InsertSeriesInstance(TDBInterface& db, const std::string& uid) {
  return dbtest::TryInsertRow(db, "DICOMINSTAN", {{"dcm20000E", kSeries}, {"dcm080018", uid}});
}

// A fresh database holding one patient with one study of one series.
struct THierarchy {
  dbtest::TFreshDatabase file;
  std::unique_ptr<TDBInterface> db = dbtest::OpenFacade(file.path);
  std::string patient = dbtest::InsertRow(*db, "PATIENTS", {{"dcm100020", "CNT1"}});
  std::string study = dbtest::InsertRow(*db, "STUDY", {{"serverpatid", patient}, {"dcm20000D", kStudy}});
  std::string series = dbtest::InsertRow(*db, "DICOMSERIES", {{"dcm20000D", kStudy}, {"dcm20000E", kSeries}});
};

TEST(HierarchyCounters, ConcurrentWritersCountEveryRowExactlyOnce) {
  THierarchy h;
  TDBInterface* db = h.db.get();
  const std::string &patient = h.patient, &study = h.study, &series = h.series;

  // Each writer adds two studies of the patient and two series of the shared study,
  // removes one of each, and adds instances to the shared series, removing every
  // third of its own again.
  constexpr int kWriters = 4, kInstances = 60;
  std::atomic<int> failed{0};
  auto writer = [&](int w) {
    auto insert = [&](const std::string& table, const std::vector<std::pair<std::string, std::string>>& values) {
      std::string id;
      if (!dbtest::TryInsertRow(*db, table, values, &id)) ++failed;
      return id;
    };
    auto remove = [&](const std::string& table, const std::string& id) {
      if (!db->DeleteDataset(table, id)) ++failed;
    };
    // UIDs of this writer's rows: <prefix>.<writer>.<number>
    auto uid = [w](const std::string& prefix, int i) {
      return prefix + "." + std::to_string(w) + "." + std::to_string(i);
    };
    std::vector<std::string> studies, extraSeries;
    for (int i = 0; i < 2; ++i) {
      studies.push_back(insert("STUDY", {{"serverpatid", patient}, {"dcm20000D", uid(kStudy, 90 + i)}}));
      extraSeries.push_back(insert("DICOMSERIES", {{"dcm20000D", kStudy}, {"dcm20000E", uid(kStudy, 80 + i)}}));
    }
    for (int i = 0; i < kInstances; ++i) {
      std::string id = insert("DICOMINSTAN", {{"dcm20000E", kSeries}, {"dcm080018", uid(kSeries, i)}});
      if (i % 3 == 0) remove("DICOMINSTAN", id);
    }
    remove("STUDY", studies[0]);
    remove("DICOMSERIES", extraSeries[0]);
  };
  const TCustomLocalDatabase::TGroupCommitStats before = db->LocalDB().GroupCommitStats();
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) threads.emplace_back(writer, w);
  for (auto& t : threads) t.join();
  ASSERT_EQ(0, failed.load());
  // Every insert went through the group commit once, in at most as many commits.
  const TCustomLocalDatabase::TGroupCommitStats after = db->LocalDB().GroupCommitStats();
  EXPECT_EQ(after.inserts - before.inserts, kWriters * (4 + kInstances));
  EXPECT_GE(after.commits - before.commits, 1);
  EXPECT_LE(after.commits - before.commits, after.inserts - before.inserts);
  EXPECT_LE(after.shared - before.shared, after.inserts - before.inserts);
  // The commits' own time is counted, as a part of the batches' time.
  EXPECT_GT(after.commitSeconds, before.commitSeconds);
  EXPECT_LE(after.commitSeconds - before.commitSeconds, after.seconds - before.seconds);

  const int64_t instances = kWriters * (kInstances - kInstances / 3), seriesRows = 1 + kWriters, studies = 1 + kWriters;
  // The rows themselves are all there ...
  EXPECT_EQ(instances, RealCount(*db, "select count(*) from DICOMINSTAN where DCM20000E = :0", kSeries));
  EXPECT_EQ(seriesRows, RealCount(*db, "select count(*) from DICOMSERIES where DCM20000D = :0", kStudy));
  EXPECT_EQ(studies, RealCount(*db, "select count(*) from STUDY where SERVERPATID = :0", patient));
  // ... and every counter above them agrees.
  EXPECT_EQ(instances, Counter(*db, "DICOMSERIES", series, "dcm201209"));
  EXPECT_EQ(instances, Counter(*db, "STUDY", study, "dcm201208"));
  EXPECT_EQ(seriesRows, Counter(*db, "STUDY", study, "dcm201206"));
  EXPECT_EQ(instances, Counter(*db, "PATIENTS", patient, "dcm201204"));
  EXPECT_EQ(seriesRows, Counter(*db, "PATIENTS", patient, "dcm201202"));
  EXPECT_EQ(studies, Counter(*db, "PATIENTS", patient, "dcm201200"));
}

// Rows written together (a stored object's new patient, study, series and instance)
// commit at once, counted as one at a time would be; where one of them is refused,
// none is written and no counter moves.
TEST(HierarchyCounters, RowsWrittenTogetherCommitAtOnceOrNotAtAll) {
  dbtest::TFreshDatabase file;
  auto db = dbtest::OpenFacade(file.path);
  auto row = [&](const std::string& table, const std::vector<std::pair<std::string, std::string>>& values) {
    std::unique_ptr<TRepDataset> r = db->CreateDataset(table);
    for (const auto& [name, value] : values) r->FieldByName(name)->SetAsString(value);
    return r;
  };
  const std::string patientID = TCustomLocalDatabase::NewRecordID();
  auto patient = row("PATIENTS", {{"id", patientID}, {"dcm100020", "TOG1"}});
  auto study = row("STUDY", {{"serverpatid", patientID}, {"dcm20000D", kStudy}});
  auto series = row("DICOMSERIES", {{"dcm20000D", kStudy}, {"dcm20000E", kSeries}});
  auto first = row("DICOMINSTAN", {{"dcm20000E", kSeries}, {"dcm080018", std::string(kSeries) + ".1"}});
  auto before = db->LocalDB().GroupCommitStats();
  ASSERT_TRUE(db->InsertDatasets(
      {{"PATIENTS", patient.get()}, {"STUDY", study.get()}, {"DICOMSERIES", series.get()}, {"DICOMINSTAN", first.get()}}));
  auto after = db->LocalDB().GroupCommitStats();
  EXPECT_EQ(after.commits - before.commits, 1);
  EXPECT_EQ(after.inserts - before.inserts, 4);
  EXPECT_EQ(patient->GetItem(0).GetAsString(), patientID);  // a given identifier is kept
  EXPECT_EQ(first->GetItem(0).GetAsString().size(), 40u);     // an empty one is made
  const std::string studyID = study->GetItem(0).GetAsString(), seriesID = series->GetItem(0).GetAsString();
  auto counts = [&] {
    return std::vector<int64_t>{Counter(*db, "PATIENTS", patientID, "dcm201200"),
                                Counter(*db, "PATIENTS", patientID, "dcm201202"),
                                Counter(*db, "PATIENTS", patientID, "dcm201204"),
                                Counter(*db, "STUDY", studyID, "dcm201206"),
                                Counter(*db, "STUDY", studyID, "dcm201208"),
                                Counter(*db, "DICOMSERIES", seriesID, "dcm201209")};
  };
  EXPECT_EQ(counts(), (std::vector<int64_t>{1, 1, 1, 1, 1, 1}));

  // A second series with two instances, the last of which reuses the first one's
  // identifier: refused, and the series and the other instance with it.
  const std::string otherSeries = std::string(kSeries) + "9";
  auto series2 = row("DICOMSERIES", {{"dcm20000D", kStudy}, {"dcm20000E", otherSeries}});
  auto good = row("DICOMINSTAN", {{"dcm20000E", otherSeries}, {"dcm080018", otherSeries + ".1"}});
  auto clash = row("DICOMINSTAN", {{"id", first->GetItem(0).GetAsString()}, {"dcm20000E", otherSeries},
                                   {"dcm080018", otherSeries + ".2"}});
  bool stored = true;
  EXPECT_FALSE(db->InsertDatasets(
      {{"DICOMSERIES", series2.get()}, {"DICOMINSTAN", good.get()}, {"DICOMINSTAN", clash.get()}}, &stored));
  EXPECT_FALSE(stored);
  EXPECT_EQ(0, RealCount(*db, "select count(*) from DICOMSERIES where DCM20000E = :0", otherSeries));
  EXPECT_EQ(0, RealCount(*db, "select count(*) from DICOMINSTAN where DCM20000E = :0", otherSeries));
  EXPECT_EQ(counts(), (std::vector<int64_t>{1, 1, 1, 1, 1, 1}));
}

// A writer that announces its insert gets the group commit's transaction started
// ahead; the batch writes in that transaction, and no announced transaction stays open
// once its writers are done, whether they inserted or not (an open write transaction
// would hold back garbage collection while the server idles). Only spare pairs are
// used for it, and the counters stay exact with announced writers at work together.
TEST(HierarchyCounters, AnnouncedInsertsUseTheTransactionStartedAheadAndLeaveNoneOpen) {
  THierarchy h;
  TDBInterface& db = *h.db;
  TCustomLocalDatabase& local = db.LocalDB();
  auto insertInstance = [&](const std::string& uid) { return InsertSeriesInstance(db, uid); };
  const std::string uid = std::string(kSeries) + ".";
  ASSERT_EQ(0, dbtest::OpenWriteTransactions(local.Pool()));

  local.AnnounceGroupInsert();
  EXPECT_EQ(1, dbtest::OpenWriteTransactions(local.Pool()));  // started ahead
  ASSERT_TRUE(insertInstance(uid + "1"));
  EXPECT_EQ(0, dbtest::OpenWriteTransactions(local.Pool()));  // the batch committed in it
  local.EndGroupInsert();
  EXPECT_EQ(1, Counter(db, "DICOMSERIES", h.series, "dcm201209"));

  // Two writers announce, one gives up (a refused duplicate): the transaction waits
  // for the other, and goes when the last one is done.
  local.AnnounceGroupInsert();
  local.AnnounceGroupInsert();
  local.EndGroupInsert();
  EXPECT_EQ(1, dbtest::OpenWriteTransactions(local.Pool()));
  local.EndGroupInsert();
  EXPECT_EQ(0, dbtest::OpenWriteTransactions(local.Pool()));

  {  // Only two pairs left to hand out: none is taken ahead, and the insert still runs.
    std::vector<std::unique_ptr<TPooledConnection>> held;
    while (local.Pool().MaxCount() - local.Pool().ActiveCount() > 2)
      held.push_back(std::make_unique<TPooledConnection>(local.Pool()));
    local.AnnounceGroupInsert();
    EXPECT_EQ(0, dbtest::OpenWriteTransactions(local.Pool()));
    EXPECT_TRUE(insertInstance(uid + "2"));
    local.EndGroupInsert();
  }

  constexpr int kWriters = 4, kInstances = 40;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < kInstances; ++i) {
        local.AnnounceGroupInsert();
        if (i % 5 != 4 && !insertInstance(uid + std::to_string(w) + "." + std::to_string(i))) ++failed;
        local.EndGroupInsert();
      }
    });
  for (auto& t : threads) t.join();
  ASSERT_EQ(0, failed.load());
  EXPECT_EQ(0, dbtest::OpenWriteTransactions(local.Pool()));
  const int64_t instances = 2 + kWriters * (kInstances - kInstances / 5);
  EXPECT_EQ(instances, RealCount(db, "select count(*) from DICOMINSTAN where DCM20000E = :0", kSeries));
  EXPECT_EQ(instances, Counter(db, "DICOMSERIES", h.series, "dcm201209"));
  EXPECT_EQ(instances, Counter(db, "STUDY", h.study, "dcm201208"));
  EXPECT_EQ(instances, Counter(db, "PATIENTS", h.patient, "dcm201204"));
}

// A batch that fails in the transaction started ahead (its connection is gone) frees
// that pair instead of handing it back to the pool as healthy; the facade's retry of the
// local write, and the writers and readers after it, work on sound pairs.
TEST(HierarchyCounters, ABrokenConnectionStartedAheadIsNotKept) {
  THierarchy h;
  TDBInterface& db = *h.db;
  TCustomLocalDatabase& local = db.LocalDB();
  auto insertInstance = [&](const std::string& uid) { return InsertSeriesInstance(db, uid); };
  local.AnnounceGroupInsert();
  ASSERT_EQ(1, dbtest::OpenWriteTransactions(local.Pool()));
  const int pairs = local.Pool().PairCount();
  {  // The engine ends the attachment that holds the transaction started ahead.
    TPooledConnection killer(local.Pool());
    killer->Transaction.Start();
    killer->Query.SetSQL("delete from mon$attachments where mon$attachment_id in (select mon$attachment_id from "
                         "mon$transactions where mon$read_only = 0 and mon$attachment_id <> current_connection)");
    killer->Query.ExecSQL();
    killer->Transaction.Commit();
    killer.MarkHealthy();
  }
  EXPECT_TRUE(insertInstance(std::string(kSeries) + ".1"));  // the retry
  local.EndGroupInsert();
  EXPECT_EQ(pairs - 1, local.Pool().PairCount());
  for (int i = 2; i < 2 + 2 * local.Pool().MaxCount(); ++i)
    ASSERT_TRUE(insertInstance(std::string(kSeries) + "." + std::to_string(i))) << i;
  EXPECT_EQ(1 + 2 * local.Pool().MaxCount(), Counter(db, "DICOMSERIES", h.series, "dcm201209"));
}

// A parent row read before a count and written back after it: the update must not
// undo the count, whatever the row carries in its counter columns (the value read,
// another value, or none).
TEST(HierarchyCounters, ARowWrittenBackKeepsTheCountsMadeSinceItWasRead) {
  THierarchy h;
  TDBInterface* db = h.db.get();
  const std::string &patient = h.patient, &study = h.study, &series = h.series;
  auto patientRow = db->GetDatasetByID("PATIENTS", patient);
  auto studyRow = db->GetDatasetByID("STUDY", study);
  auto seriesRow = db->GetDatasetByID("DICOMSERIES", series);

  dbtest::InsertRow(*db, "DICOMINSTAN", {{"dcm20000E", kSeries}, {"dcm080018", std::string(kSeries) + ".1"}});
  dbtest::InsertRow(*db, "DICOMSERIES", {{"dcm20000D", kStudy}, {"dcm20000E", std::string(kSeries) + "2"}});

  patientRow->FieldByName("dcm100020")->SetAsString("CNT1-CHANGED");  // counters as read: 0
  studyRow->FieldByName("dcm080050")->SetAsString("ACC-CHANGED");
  studyRow->FieldByName("dcm201206")->SetAsInteger(42);
  studyRow->FieldByName("dcm201208")->SetAsInteger(42);
  seriesRow->FieldByName("dcm080060")->SetAsString("MR");
  seriesRow->FieldByName("dcm201209")->Clear();
  ASSERT_TRUE(db->UpdateDataset("PATIENTS", *patientRow));
  ASSERT_TRUE(db->UpdateDataset("STUDY", *studyRow));
  ASSERT_TRUE(db->UpdateDataset("DICOMSERIES", *seriesRow));

  struct TCase {
    const char* table;
    std::string id;
    const char* column;
    std::string value;
  } cases[] = {{"PATIENTS", patient, "dcm100020", "CNT1-CHANGED"}, {"PATIENTS", patient, "dcm201200", "1"},
               {"PATIENTS", patient, "dcm201202", "2"},            {"PATIENTS", patient, "dcm201204", "1"},
               {"STUDY", study, "dcm080050", "ACC-CHANGED"},       {"STUDY", study, "dcm201206", "2"},
               {"STUDY", study, "dcm201208", "1"},                 {"DICOMSERIES", series, "dcm080060", "MR"},
               {"DICOMSERIES", series, "dcm201209", "1"}};
  for (const TCase& c : cases) {
    auto row = db->GetDatasetByID(c.table, c.id);
    ASSERT_TRUE(row) << c.table;
    EXPECT_EQ(c.value, row->FieldByName(c.column)->GetAsString()) << c.table << "." << c.column;
  }
}

// The expected counters of a parent row.
struct TCounts {
  const char* table;
  std::string id;
  std::vector<std::pair<const char*, int64_t>> counters;
};

void ExpectCounts(TDBInterface& db, const std::vector<TCounts>& expected, const std::string& context) {
  for (const TCounts& e : expected)
    for (const auto& [column, value] : e.counters)
      EXPECT_EQ(value, Counter(db, e.table, e.id, column)) << context << ": " << e.table << "." << column;
}

// Inserts committed together: a member whose insert fails (here: an identifier that
// is taken) is undone alone, and the others of its batch, before and after it, are
// committed with exact counts, a new series and the instance that names it included.
TEST(HierarchyCounters, ABatchWithAFailingMemberCommitsTheOthers) {
  THierarchy h;
  TDBInterface& db = *h.db;
  const std::string taken =
      dbtest::InsertRow(db, "DICOMINSTAN", {{"dcm20000E", kSeries}, {"dcm080018", std::string(kSeries) + ".0"}});
  const std::string series2 = std::string(kStudy) + ".2";
  struct TMember {
    const char* table;
    std::vector<std::pair<std::string, std::string>> values;
    bool reuseTakenID;
  } members[] = {
      {"DICOMINSTAN", {{"dcm20000E", kSeries}, {"dcm080018", std::string(kSeries) + ".1"}}, false},
      {"DICOMINSTAN", {{"dcm20000E", kSeries}, {"dcm080018", std::string(kSeries) + ".2"}}, true},
      {"DICOMSERIES", {{"dcm20000D", kStudy}, {"dcm20000E", series2}}, false},
      {"DICOMINSTAN", {{"dcm20000E", series2}, {"dcm080018", series2 + ".1"}}, false},
      {"DICOMINSTAN", {{"dcm20000E", kSeries}, {"dcm080018", std::string(kSeries) + ".3"}}, false},
  };
  std::vector<std::unique_ptr<TRepDataset>> rows;
  std::vector<TCustomLocalDatabase::TBatchInsert> inserts(std::size(members));
  std::vector<TCustomLocalDatabase::TBatchInsert*> batch;
  for (size_t i = 0; i < std::size(members); ++i) {
    auto row = db.CreateDataset(members[i].table);
    row->GetItem(0).SetAsString(members[i].reuseTakenID ? taken : TCustomLocalDatabase::NewRecordID());
    for (const auto& [name, value] : members[i].values) row->FieldByName(name)->SetAsString(value);
    row->UpdateHash();
    inserts[i].table = row->TableName();
    inserts[i].row = row.get();
    inserts[i].error = "not run";
    batch.push_back(&inserts[i]);
    rows.push_back(std::move(row));
  }
  db.LocalDB().InsertBatch(batch);

  for (size_t i = 0; i < std::size(members); ++i) {
    EXPECT_EQ(!members[i].reuseTakenID, inserts[i].ok) << i << ": " << inserts[i].error;
    EXPECT_EQ(members[i].reuseTakenID, !inserts[i].error.empty()) << i;
    if (!members[i].reuseTakenID) {
      EXPECT_TRUE(db.GetDatasetByID(members[i].table, rows[i]->GetItem(0).GetAsString())) << i;
    }
  }
  auto kept = db.GetDatasetByID("DICOMINSTAN", taken);
  ASSERT_TRUE(kept);
  EXPECT_EQ(std::string(kSeries) + ".0", kept->FieldByName("dcm080018")->GetAsString());
  EXPECT_EQ(3, RealCount(db, "select count(*) from DICOMINSTAN where DCM20000E = :0", kSeries));
  ExpectCounts(db,
               {{"DICOMSERIES", h.series, {{"dcm201209", 3}}},
                {"DICOMSERIES", rows[2]->GetItem(0).GetAsString(), {{"dcm201209", 1}}},
                {"STUDY", h.study, {{"dcm201206", 2}, {"dcm201208", 4}}},
                {"PATIENTS", h.patient, {{"dcm201200", 1}, {"dcm201202", 2}, {"dcm201204", 4}}}},
               "batch");
}

// Rows as a replication peer sends them, with the peer's identifiers and hash, and
// counts of the peer's own in the counter columns: one patient with study A (series
// A.1 of three instances, A.2 of two) and study B (series B.1 of one instance).
// Whatever order they arrive in, the counters must end as the rows this server holds.
TEST(HierarchyCounters, RowsFromAPeerAreCountedFromTheRowsHeldHere) {
  const std::string studyA = std::string(kStudy) + ".1", studyB = std::string(kStudy) + ".2";
  const std::string seriesA1 = studyA + ".1", seriesA2 = studyA + ".2", seriesB1 = studyB + ".1";
  struct TOrder {
    const char* name;
    std::vector<int> levels;  // 0 patients, 1 studies, 2 series, 3 instances
  } orders[] = {{"parents first", {0, 1, 2, 3}},
                {"children first", {3, 2, 1, 0}},
                {"studies after their series and instances", {2, 0, 3, 1}},
                {"series after their instances and study", {3, 1, 0, 2}}};
  for (const TOrder& order : orders) {
    dbtest::TFreshDatabase file;
    auto db = dbtest::OpenFacade(file.path);
    std::vector<std::unique_ptr<TRepDataset>> levels[4];
    auto add = [&](int level, const char* table, const std::vector<std::pair<std::string, std::string>>& values) {
      auto row = db->CreateDataset(table);
      row->GetItem(0).SetAsString(TCustomLocalDatabase::NewRecordID());
      for (const auto& [name, value] : values) row->FieldByName(name)->SetAsString(value);
      for (const char* counter : {"dcm201200", "dcm201202", "dcm201204", "dcm201206", "dcm201208", "dcm201209"})
        if (TRepDataItem* item = row->FieldByName(counter)) item->SetAsInteger(50);
      row->UpdateHash();
      std::string id = row->GetItem(0).GetAsString();
      levels[level].push_back(std::move(row));
      return id;
    };
    std::string patient = add(0, "PATIENTS", {{"dcm100020", "PEER1"}});
    std::string a = add(1, "STUDY", {{"serverpatid", patient}, {"dcm20000D", studyA}});
    std::string b = add(1, "STUDY", {{"serverpatid", patient}, {"dcm20000D", studyB}});
    std::string a1 = add(2, "DICOMSERIES", {{"dcm20000D", studyA}, {"dcm20000E", seriesA1}});
    std::string a2 = add(2, "DICOMSERIES", {{"dcm20000D", studyA}, {"dcm20000E", seriesA2}});
    std::string b1 = add(2, "DICOMSERIES", {{"dcm20000D", studyB}, {"dcm20000E", seriesB1}});
    int n = 0;
    for (const auto& [series, count] : {std::pair{seriesA1, 3}, {seriesA2, 2}, {seriesB1, 1}})
      for (int i = 0; i < count; ++i)
        add(3, "DICOMINSTAN", {{"dcm20000E", series}, {"dcm080018", series + "." + std::to_string(++n)}});

    for (int level : order.levels)
      for (const auto& row : levels[level]) ASSERT_TRUE(db->RestoreDataset(row->TableName(), *row)) << order.name;

    ExpectCounts(*db,
                 {{"PATIENTS", patient, {{"dcm201200", 2}, {"dcm201202", 3}, {"dcm201204", 6}}},
                  {"STUDY", a, {{"dcm201206", 2}, {"dcm201208", 5}}},
                  {"STUDY", b, {{"dcm201206", 1}, {"dcm201208", 1}}},
                  {"DICOMSERIES", a1, {{"dcm201209", 3}}},
                  {"DICOMSERIES", a2, {{"dcm201209", 2}}},
                  {"DICOMSERIES", b1, {{"dcm201209", 1}}}},
                 order.name);
    // Each row keeps the hash the peer sent: it is what the peers compare.
    for (const auto& level : levels)
      for (const auto& row : level) {
        auto stored = db->GetDatasetByID(row->TableName(), row->GetItem(0).GetAsString());
        ASSERT_TRUE(stored) << order.name;
        EXPECT_EQ(row->GetItem(1).GetAsString(), stored->GetItem(1).GetAsString()) << order.name;
      }
    // From then on the triggers count on from the right numbers.
    dbtest::InsertRow(*db, "DICOMINSTAN", {{"dcm20000E", seriesB1}, {"dcm080018", seriesB1 + ".99"}});
    ExpectCounts(*db,
                 {{"PATIENTS", patient, {{"dcm201204", 7}}},
                  {"STUDY", b, {{"dcm201208", 2}}},
                  {"DICOMSERIES", b1, {{"dcm201209", 2}}}},
                 std::string(order.name) + ", then a local instance");
  }
}

// Parent rows the local store creates have nothing below them yet: their counters
// start at 0, even when the row handed in carries other numbers.
TEST(HierarchyCounters, ALocallyCreatedParentStartsAtZero) {
  THierarchy h;
  auto patient = h.db->CreateDataset("PATIENTS");
  patient->FieldByName("dcm100020")->SetAsString("CNT2");
  for (const char* counter : {"dcm201200", "dcm201202", "dcm201204"}) patient->FieldByName(counter)->SetAsInteger(9);
  ASSERT_TRUE(h.db->InsertDataset("PATIENTS", *patient));
  std::string study = dbtest::InsertRow(*h.db, "STUDY", {{"serverpatid", h.patient}, {"dcm20000D", "1.2.3.9"}});
  std::string series = dbtest::InsertRow(*h.db, "DICOMSERIES", {{"dcm20000D", "1.2.3.9"}, {"dcm20000E", "1.2.3.9.1"}});
  ExpectCounts(*h.db,
               {{"PATIENTS", patient->GetItem(0).GetAsString(), {{"dcm201200", 0}, {"dcm201202", 0}, {"dcm201204", 0}}},
                {"STUDY", study, {{"dcm201206", 1}, {"dcm201208", 0}}},
                {"DICOMSERIES", series, {{"dcm201209", 0}}},
                {"PATIENTS", h.patient, {{"dcm201200", 2}, {"dcm201202", 2}, {"dcm201204", 0}}}},
               "local");
}

// A study re-pointed to another patient by an update of its SERVERPATID takes its
// counts along (one study, its series, its instances), through the facade and through
// the local database's update that peers' rows arrive by; an update that keeps the
// patient, or a study row written back after more instances came, moves nothing twice.
TEST(HierarchyCounters, AStudyMovedToAnotherPatientTakesItsCounts) {
  THierarchy h;
  TDBInterface& db = *h.db;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(InsertSeriesInstance(db, std::string(kSeries) + "." + std::to_string(i)));
  const std::string other = dbtest::InsertRow(db, "PATIENTS", {{"dcm100020", "CNT3"}});
  // The other patient already holds a study of its own, with one series.
  dbtest::InsertRow(db, "STUDY", {{"serverpatid", other}, {"dcm20000D", "1.2.3.8"}});
  dbtest::InsertRow(db, "DICOMSERIES", {{"dcm20000D", "1.2.3.8"}, {"dcm20000E", "1.2.3.8.1"}});

  auto setPatient = [&](const std::string& patient, bool throughFacade) {
    auto row = db.GetDatasetByID("STUDY", h.study);
    ASSERT_TRUE(row);
    if (patient.empty()) row->FieldByName("serverpatid")->Clear();
    else row->FieldByName("serverpatid")->SetAsString(patient);
    std::string error;
    ASSERT_TRUE(throughFacade ? db.UpdateDataset("STUDY", *row) : db.LocalDB().UpdateDataset("STUDY", *row, error))
        << error;
  };
  struct TStep {
    const char* what;
    std::string patient;
    bool throughFacade;
    std::vector<int64_t> first, second;  // studies, series, instances of h.patient and of other
  } steps[] = {
      {"moved to the other patient", other, true, {0, 0, 0}, {2, 2, 3}},
      {"written again unchanged", other, true, {0, 0, 0}, {2, 2, 3}},
      {"moved back as a peer's update", h.patient, false, {1, 1, 3}, {1, 1, 0}},
      {"left without patient", "", true, {0, 0, 0}, {1, 1, 0}},
      {"given a patient again", other, false, {0, 0, 0}, {2, 2, 3}},
  };
  for (const TStep& step : steps) {
    setPatient(step.patient, step.throughFacade);
    ExpectCounts(db,
                 {{"PATIENTS", h.patient,
                   {{"dcm201200", step.first[0]}, {"dcm201202", step.first[1]}, {"dcm201204", step.first[2]}}},
                  {"PATIENTS", other,
                   {{"dcm201200", step.second[0]}, {"dcm201202", step.second[1]}, {"dcm201204", step.second[2]}}}},
                 step.what);
  }
  // The triggers count on for the patient the study names now.
  ASSERT_TRUE(InsertSeriesInstance(db, std::string(kSeries) + ".9"));
  ExpectCounts(db, {{"PATIENTS", other, {{"dcm201204", 4}}}, {"PATIENTS", h.patient, {{"dcm201204", 0}}}},
               "an instance after the move");
  EXPECT_EQ(4, RealCount(db,
                         "select count(*) from DICOMINSTAN i join DICOMSERIES se on se.DCM20000E = i.DCM20000E "
                         "join STUDY st on st.DCM20000D = se.DCM20000D where st.SERVERPATID = :0",
                         other));
}

// Every new patient, study and series pays for the counts of its children: each level
// must be reached through an index, never by reading a whole table.
TEST(HierarchyCounters, ChildCountsUseIndexes) {
  dbtest::TFreshDatabase file;
  for (const std::string& sql : ChildCountStatements()) {
    std::string plan = file.Isql("set planonly;\n" + ConvertNamedParams(sql) + ";\n");
    EXPECT_NE(std::string::npos, plan.find("INDEX (IDX_")) << plan;
    std::string scans = plan;
    for (size_t at; (at = scans.find("RDB$DATABASE NATURAL")) != std::string::npos;) scans.erase(at, 20);
    EXPECT_EQ(std::string::npos, scans.find("NATURAL")) << sql << "\n" << plan;
  }
}

}  // namespace
}  // namespace vexo
