// The counters of the patient / study / series rows under writers working at the
// same time: every insert and delete of an instance, series or study row through the
// facade must count exactly once, however the writers' transactions overlap.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "db/FacadeTestSupport.h"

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
      auto row = db->CreateDataset(table);
      for (const auto& [name, value] : values) row->FieldByName(name)->SetAsString(value);
      if (!db->InsertDataset(table, *row)) ++failed;
      return row->GetItem(0).GetAsString();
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
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) threads.emplace_back(writer, w);
  for (auto& t : threads) t.join();
  ASSERT_EQ(0, failed.load());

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

}  // namespace
}  // namespace vexo
