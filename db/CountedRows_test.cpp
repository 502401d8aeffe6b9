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

TEST(HierarchyCounters, ConcurrentWritersCountEveryRowExactlyOnce) {
  dbtest::TFreshDatabase file;
  auto db = dbtest::OpenFacade(file.path);
  const std::string patient = dbtest::InsertRow(*db, "PATIENTS", {{"dcm100020", "CNT1"}});
  const std::string study = dbtest::InsertRow(*db, "STUDY", {{"serverpatid", patient}, {"dcm20000D", kStudy}});
  const std::string series = dbtest::InsertRow(*db, "DICOMSERIES", {{"dcm20000D", kStudy}, {"dcm20000E", kSeries}});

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

}  // namespace
}  // namespace vexo
