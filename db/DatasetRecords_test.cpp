// Records stored as data sets: the row the shared routine writes, and the locked
// check-and-insert of the step tables under creates that race each other.
#include "db/DatasetRecords.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "db/DBInterface.h"
#include "db/DatasetDBMap.h"
#include "db/FacadeQueryDB.h"
#include "db/RisQuery.h"
#include "dicom/DicomTags.h"
#include "dicom/Uid.h"
#include "base/StrUtils.h"
#include "testkit/db/DicomQueryTestSupport.h"
#include "testkit/db/FacadeTestSupport.h"

namespace vexo {
namespace {

using dbtest::SetText;

// First value of the element without its padding, or an empty string when the element is missing
// or has no value, so a comparison fails plainly instead of reading through a null pointer.
std::string RecordFirstText(TDicomDataset& ds, uint32_t tag) {
  TDataElement* e = ds.FindElement(tag);
  return e != nullptr && e->GetCount() > 0 ? Trim(e->GetAsString(0)) : std::string();
}

// An MPPS N-CREATE data set in Latin-1.
std::unique_ptr<TDicomDataset> RecordStepDataset(const std::string& uid) {
  auto ds = std::make_unique<TDicomDataset>();
  // Declares Latin-1, where the byte FC in the patient name below is a u with umlaut. The name
  // therefore needs a real conversion before it can be stored as UTF-8.
  SetText(*ds, tagSpecificCharacterSet, "ISO_IR 100");
  SetText(*ds, tagSOPInstanceUID, uid);
  SetText(*ds, tagPerformedProcedureStepStatus, "IN PROGRESS");
  SetText(*ds, tagPatientName, "M\xFC" "ller^Hans");
  SetText(*ds, tagPatientID, "P7");
  return ds;
}

// Gives each test its own new database. Members are destroyed in reverse order, so db, declared
// last, is closed before fresh goes.
class DatasetRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override { db = dbtest::OpenFacade(fresh.path); }
  int64_t Rows(const std::string& table, const std::string& uid) {
    return db->GetDatasetsByField(table, "DCM080018", uid, 100, "")->Count();
  }
  dbtest::TFreshDatabase fresh;
  std::unique_ptr<TDBInterface> db;
};

// Follows one step through fill, insert and read-back, checking a mapped column, the patient link
// and the stored data set separately.
TEST_F(DatasetRecordsTest, RowHoldsMappedColumnsUtf8DatasetAndPatientLink) {
  TFacadeDicomQueryDB queries(*db);
  TMPPSDatasetDBMap map(queries);
  auto ds = RecordStepDataset("1.2.3.4");
  // The patient row comes first because its generated identifier is the link value that the step
  // must carry.
  const std::string patient = dbtest::InsertRow(*db, "patients", {{"dcm100010", "x"}});
  ASSERT_EQ(MapAndInsertRecord(*db, map, *ds, patient), rirInserted);
  auto row = db->GetDatasetByField("mpps", "DCM080018", "1.2.3.4");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->FieldByName("DCM400252")->GetAsString(), "IN PROGRESS");
  EXPECT_EQ(row->FieldByName("SERVERPATID")->GetAsString(), patient);
  auto stored = LoadDicomDatasetFromColumn(*row, "DICOMDATASET");
  ASSERT_TRUE(stored);
  // The single Latin-1 byte FC has become the two UTF-8 bytes C3 BC, and the character set element
  // checked next has to name the new encoding, or a reader would decode the name wrongly.
  EXPECT_EQ(RecordFirstText(*stored, tagPatientName), "M\xC3\xBCller^Hans");
  EXPECT_EQ(RecordFirstText(*stored, tagSpecificCharacterSet), "ISO_IR 192");
  EXPECT_EQ(RecordFirstText(*stored, tagSOPInstanceUID), "1.2.3.4");
}

TEST_F(DatasetRecordsTest, StepTablesRefuseAStoredUidOtherTablesDoNot) {
  EXPECT_TRUE(IsUIDKeyedStepTable("MPPS"));
  EXPECT_TRUE(IsUIDKeyedStepTable("gppps"));
  EXPECT_TRUE(IsUIDKeyedStepTable("GPSPS"));
  EXPECT_FALSE(IsUIDKeyedStepTable("hanginprotoc"));
  EXPECT_FALSE(IsUIDKeyedStepTable("scheprocstep"));
  TFacadeDicomQueryDB queries(*db);
  // Both passes use the same two UIDs with new maps and data sets. The second step is refused
  // because the first row is found in the table, not because of state left in a map, while the
  // second protocol is inserted like the first.
  for (int i = 0; i < 2; ++i) {
    TMPPSDatasetDBMap mpps(queries);
    auto ds = RecordStepDataset("1.2.3.5");
    EXPECT_EQ(MapAndInsertRecord(*db, mpps, *ds, ""), i == 0 ? rirInserted : rirDuplicate);
    THangProtDatasetDBMap protocols(queries);
    auto hp = RecordStepDataset("1.2.3.6");
    EXPECT_EQ(MapAndInsertRecord(*db, protocols, *hp, ""), rirInserted);
  }
  EXPECT_EQ(Rows("mpps", "1.2.3.5"), 1);
  // Protocols keep every upload, as the hanging protocol services do.
  EXPECT_EQ(Rows("hanginprotoc", "1.2.3.6"), 2);
}

TEST_F(DatasetRecordsTest, CreatesOfOneStepAtOnceLeaveOneRow) {
  // Each round lets several threads (each with its own map, as each request has)
  // create the same new step at one moment; exactly one may succeed.
  constexpr int kThreads = 6, kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    const std::string uid = CreateDicomUID();
    std::atomic<int> ready{0}, inserted{0}, duplicate{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The lambda captures by reference, so the UID, the counters and the database must outlive
      // the threads. The joins at the end of each round see to that.
      threads.emplace_back([&] {
        TFacadeDicomQueryDB queries(*db);
        TMPPSDatasetDBMap map(queries);
        auto ds = RecordStepDataset(uid);
        ASSERT_TRUE(FillRecordRow(map, *ds, ""));
        // Each thread fills its row first and then waits here until all six have done so. The slow
        // preparation is thus out of the way and the calls to InsertRecordRow overlap as closely
        // as possible.
        ++ready;
        while (ready.load() < kThreads) std::this_thread::yield();
        TRecordInsertResult r = InsertRecordRow(*db, map);
        if (r == rirInserted) ++inserted;
        if (r == rirDuplicate) ++duplicate;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(inserted.load(), 1) << uid;
    // Of six creates one inserts, so the other five must report a duplicate. A refusal by the
    // database would be counted in neither total and would show up here.
    EXPECT_EQ(duplicate.load(), kThreads - 1) << uid;
    // The return codes alone could agree while the table held more rows, so the table itself is
    // counted too.
    EXPECT_EQ(Rows("mpps", uid), 1) << uid;
  }
}

TEST_F(DatasetRecordsTest, FillFailureInsertsNothing) {
  TFacadeDicomQueryDB queries(*db);
  TMPPSDatasetDBMap map(queries);
  auto ds = RecordStepDataset(std::string(70, '1'));  // a UID longer than its column
  // The map rejects the 70 characters while filling its columns, so MapAndInsertRecord returns
  // before InsertRecordRow runs and the table, counted next, is still empty.
  EXPECT_EQ(MapAndInsertRecord(*db, map, *ds, ""), rirFillFailed);
  EXPECT_EQ(db->SelectDatasets("select id from mpps", {}, 10)->Count(), 0);
}

}  // namespace
}  // namespace vexo
