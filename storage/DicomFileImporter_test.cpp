#include "storage/DicomFileImporter.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "db/AccessLog.h"
#include "base/ChildProcess.h"
#include "base/StorageControler.h"
#include "dicom/DicomTags.h"
#include "storage/SaveDicomData.h"
#include "storage/StorageRules.h"
#include "testkit/Gate.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/db/RefusalSwitch.h"
#include "testkit/storage/DiskStore.h"
#include "testkit/storage/StoredNames.h"

using namespace vexo;
using storagetest::NamesWithoutRows;
using storagetest::PendingPatientRecords;
using storagetest::StoredFiles;
namespace fs = std::filesystem;

namespace {

const std::string kCtSmall = "/usr/lib/python3/dist-packages/pydicom/data/test_files/CT_small.dcm";
const std::string kMrSmall = "/usr/lib/python3/dist-packages/pydicom/data/test_files/MR_small.dcm";
const std::string kCtSmallUID = "1.3.6.1.4.1.5962.1.1.1.1.1.20040119072730.12322";

// The files in the folder, not counting its subfolders.
int SpoolFiles(const std::string& spool) {
  int files = 0;
  for (const auto& e : fs::directory_iterator(spool)) files += e.is_regular_file();
  return files;
}

class DicomFileImporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VEXO_REQUIRE_DATA(kCtSmall, kMrSmall);
    db_ = dbtest::OpenFacade(fresh_.path);
    root_ = dir_ / "store";
    storagetest::AddDiskStore(storage_, root_);
    AccessLog().SetDatabase(db_.get());
  }
  void TearDown() override { AccessLog().SetDatabase(nullptr); }
  int Count(const std::string& sql) {
    auto rows = db_->SelectDatasets(sql, {}, 1);
    return static_cast<int>(rows->GetItem(0).GetItem(0).GetAsInteger());
  }
  int Instances() { return Count("select count(*) from dicominstan"); }
  // Runs a fast-storage importer until no file is left in the spool (true) or a wait ran out.
  bool EmptySpool(const std::string& spool) {
    TFastStorageImporter importer(*db_, storage_, false);
    Run(importer);
    return testkit::WaitUntil([&] { return SpoolFiles(spool) == 0; });
  }
  // Published complete, as a copy into the folder by another program ends.
  void Drop(const std::string& from, const std::string& to) {
    fs::copy_file(from, dir_ / "staging");
    fs::rename(dir_ / "staging", to);
  }
  template <class T>
  void Run(T& importer) {
    importer.SetPollInterval(1);
    importer.Start();
  }
  // Starts the fast-storage importer over the spool in a process of its own (the test
  // FastStorageImportCrash.ImporterChild), the database closed here meanwhile; gate: the
  // name of a spool file that the child's batch holds for ever ("" for none).
  void StartImporterChild(TChildProcess& child, const std::string& gate) {
    AccessLog().SetDatabase(nullptr);
    db_.reset();  // the child opens the database alone
    ASSERT_TRUE(testkit::StartTestChild(child, "FastStorageImportCrash.ImporterChild",
                                        {{"VEXO_IMPORT_CHILD_DB", fresh_.path},
                                         {"VEXO_IMPORT_CHILD_ROOT", root_},
                                         {"VEXO_IMPORT_CHILD_GATE", gate}}));
  }
  // kill -9; true when the child was still running (it died of it). The database is
  // opened here again.
  bool KillImporterChild(TChildProcess& child) {
    int status = 0;
    const bool running = !child.Ended(status);
    child.Terminate();
    db_ = dbtest::OpenFacade(fresh_.path);
    AccessLog().SetDatabase(db_.get());
    return running;
  }

  dbtest::TFreshDatabase fresh_;
  testkit::TTempDir dir_;
  std::string root_;
  std::unique_ptr<TDBInterface> db_;
  TStorageControler storage_;
};

}  // namespace

TEST_F(DicomFileImporterTest, ImportsFilesAndKeepsOrDropsWhatItRefuses) {
  for (bool storeFailed : {true, false}) {
    SCOPED_TRACE(storeFailed);
    const std::string in = dir_ / (storeFailed ? "in1" : "in2");
    fs::create_directories(in);
    TAutoDicomImporter importer(*db_, storage_, in, storeFailed);
    Run(importer);
    Drop(storeFailed ? kCtSmall : kMrSmall, in + "/ct.dcm");
    testkit::WriteFile(dir_ / "junk", "not DICOM");
    fs::rename(dir_ / "junk", in + "/junk.txt");
    // A file leaves the folder after its import (and its access entry) is done.
    ASSERT_TRUE(testkit::WaitUntil([&] { return !fs::exists(in + "/ct.dcm") && !fs::exists(in + "/junk.txt"); }));
    EXPECT_EQ(Instances(), storeFailed ? 1 : 2);
    EXPECT_EQ(fs::exists(in + "/FAILED/junk.txt"), storeFailed);
    EXPECT_TRUE(fs::is_directory(in + "/TEMP"));
  }
  EXPECT_GE(Count("select count(*) from accesslist where module = 'autoimporter' and submodule = 'store'"), 1);
}

TEST_F(DicomFileImporterTest, FastStorageSpoolIsIndexedWithItsAETitleAndFailuresAreAlwaysKept) {
  // The saver's fast-store road spools a received object into the primary location's
  // FASTSTORE under its SOP Instance UID and the escaped calling AE title.
  const std::string spool = TFastStorageImporter::SpoolDirectory(storage_);
  EXPECT_EQ(spool, root_ + "/FASTSTORE/");
  fs::create_directories(spool);
  Drop(kCtSmall, spool + FastStoreFileName(kCtSmallUID, "MY AE"));
  EXPECT_EQ(Instances(), 0);
  testkit::WriteFile(spool + "1.2.3-X.dcm", "not DICOM");
  TFastStorageImporter importer(*db_, storage_, false);  // kept whatever the setting says
  Run(importer);
  const std::string access = "select count(*) from accesslist where module = 'faststorage'";
  // The access entry is written with the rows; the spool name is removed after them.
  ASSERT_TRUE(testkit::WaitUntil([&] {
    return Count(access) == 1 && fs::exists(spool + "FAILED/1.2.3-X.dcm") &&
           !fs::exists(spool + FastStoreFileName(kCtSmallUID, "MY AE"));
  }));
  EXPECT_EQ(Instances(), 1);
  EXPECT_EQ(Count("select count(*) from dicomseries where aetitle = 'MY AE'"), 1);
  for (const auto& e : fs::directory_iterator(spool)) EXPECT_TRUE(e.is_directory()) << e.path();
}

namespace {
// Records the series it is told of; told from the importer's thread.
struct TImportPreviewRecorder : IPreviewQueue {
  void QueueSeries(const std::string& uid) override {
    std::lock_guard<std::mutex> g(lock);
    series.push_back(uid);
  }
  std::vector<std::string> Series() {
    std::lock_guard<std::mutex> g(lock);
    return series;
  }
  std::mutex lock;
  std::vector<std::string> series;
};
}  // namespace

TEST_F(DicomFileImporterTest, BothImportersTellThePreviewQueueOfNewSeries) {
  auto series = [&](const std::string& aeTitle) {
    auto rows = db_->SelectDatasets("select dcm20000e from dicomseries where aetitle = :0", {aeTitle}, 2);
    return rows->Count() == 1 ? rows->GetItem(0).GetItem(0).GetAsString() : std::string("(none)");
  };
  {
    auto previews = std::make_shared<TImportPreviewRecorder>();
    const std::string in = dir_ / "in";
    fs::create_directories(in);
    TAutoDicomImporter importer(*db_, storage_, in, false);
    importer.SetPreviewQueue(previews);
    std::weak_ptr<TImportPreviewRecorder> watch = previews;
    Run(importer);
    previews.reset();  // the importer holds the queue while it runs
    Drop(kMrSmall, in + "/mr.dcm");
    ASSERT_TRUE(testkit::WaitUntil([&] { return !fs::exists(in + "/mr.dcm"); }));
    ASSERT_FALSE(watch.expired());
    EXPECT_EQ(watch.lock()->Series(), std::vector<std::string>{series("AutoImporter")});
  }
  auto previews = std::make_shared<TImportPreviewRecorder>();
  const std::string spool = TFastStorageImporter::SpoolDirectory(storage_);
  fs::create_directories(spool);
  Drop(kCtSmall, spool + FastStoreFileName(kCtSmallUID, "FASTAE"));
  TFastStorageImporter importer(*db_, storage_, false);
  importer.SetPreviewQueue(previews);
  Run(importer);
  ASSERT_TRUE(testkit::WaitUntil([&] { return Instances() == 2 && !previews->Series().empty(); }));
  EXPECT_EQ(previews->Series(), std::vector<std::string>{series("FASTAE")});
}

namespace {

// Instance n of series s of the study (1-based), of the given patient (with its issuer and
// Other Patient IDs Sequence, if any): a small CT object.
std::string SmallObject(const std::string& patientID, int study, int series, int n, const std::string& issuer = "",
                        const TArrayOfPatientID& others = {}) {
  const std::string studyUID = "1.2.826.0.1.3680043.2.1143.97." + std::to_string(study);
  const std::string seriesUID = studyUID + "." + std::to_string(series);
  const std::string sop = seriesUID + "." + std::to_string(n);
  TFileDicomDataset ds;
  ds.AddNewElement(tagSOPClassUID)->AddString("1.2.840.10008.5.1.4.1.1.2");
  ds.AddNewElement(tagSOPInstanceUID)->AddString(sop);
  ds.AddNewElement(tagPatientName)->AddString("IMPORT^" + patientID);
  ds.AddNewElement(tagPatientID)->AddString(patientID);
  if (!issuer.empty()) ds.AddNewElement(tagIssuerOfPatientID)->AddString(issuer);
  if (!others.empty()) {
    TDataElement* sequence = ds.AddNewElement(tagOtherPatientIDsSequence);
    for (const TDICOMPatID& other : others) {
      auto* item = new TDicomDataset();
      item->AddNewElement(tagPatientID)->AddString(other.PatientID);
      if (!other.IssuerOfPatientID.empty()) item->AddNewElement(tagIssuerOfPatientID)->AddString(other.IssuerOfPatientID);
      sequence->AddItem(item);
    }
  }
  ds.AddNewElement(tagStudyInstanceUID)->AddString(studyUID);
  ds.AddNewElement(tagSeriesInstanceUID)->AddString(seriesUID);
  ds.AddNewElement(tagModality)->AddString("CT");
  ds.AddNewElement(tagInstanceNumber)->AddInteger(n);
  TMemoryStream out;
  ds.SaveToStreamAs(out, "1.2.840.10008.5.1.4.1.1.2", sop, TExplicitVRLittleEndian);
  return std::string(reinterpret_cast<const char*>(out.Memory()), static_cast<size_t>(out.GetSize()));
}
std::string SmallObjectUID(int study, int series, int n) {
  return "1.2.826.0.1.3680043.2.1143.97." + std::to_string(study) + "." + std::to_string(series) + "." +
         std::to_string(n);
}

// Spools the object (see SmallObject) as the fast-store road publishes it; the spool file's name.
std::string SpoolObject(const std::string& spool, const std::string& patientID, int study, int series, int n,
                        const std::string& aeTitle = "MODALITY", const std::string& issuer = "",
                        const TArrayOfPatientID& others = {}) {
  const std::string name = spool + FastStoreFileName(SmallObjectUID(study, series, n), aeTitle);
  testkit::WriteFile(name + ".part", SmallObject(patientID, study, series, n, issuer, others));
  fs::rename(name + ".part", name);
  return name;
}

// Spools the objects of the studies (patient of each study, series per study, instances
// per series) as the fast-store road publishes them; the number spooled.
int SpoolStudies(const std::string& spool, const std::vector<std::string>& patients, int series, int instances,
                 const std::string& aeTitle = "MODALITY") {
  int spooled = 0;
  for (size_t st = 0; st < patients.size(); ++st)
    for (int se = 1; se <= series; ++se)
      for (int n = 1; n <= instances; ++n, ++spooled)
        SpoolObject(spool, patients[st], static_cast<int>(st) + 1, se, n, aeTitle);
  return spooled;
}

// The rows of every level, and the rows whose counters differ from the rows below them
// (patients: studies, series, instances; studies: series, instances; series: instances).
std::vector<int> LevelsAndWrongCounters(TDBInterface& db) {
  std::vector<int> result;
  for (const char* sql : {
           "select count(*) from patients",
           "select count(*) from study",
           "select count(*) from dicomseries",
           "select count(*) from dicominstan",
           "select count(*) from dicomseries se where se.dcm201209 <> "
           "(select count(*) from dicominstan i where i.dcm20000e = se.dcm20000e)",
           "select count(*) from study st where st.dcm201206 <> "
           "(select count(*) from dicomseries se where se.dcm20000d = st.dcm20000d) or st.dcm201208 <> "
           "(select count(*) from dicominstan i join dicomseries se on se.dcm20000e = i.dcm20000e "
           "where se.dcm20000d = st.dcm20000d)",
           "select count(*) from patients p where p.dcm201200 <> "
           "(select count(*) from study st where st.serverpatid = p.id) or p.dcm201202 <> "
           "(select count(*) from dicomseries se join study st on st.dcm20000d = se.dcm20000d "
           "where st.serverpatid = p.id) or p.dcm201204 <> "
           "(select count(*) from dicominstan i join dicomseries se on se.dcm20000e = i.dcm20000e "
           "join study st on st.dcm20000d = se.dcm20000d where st.serverpatid = p.id)"}) {
    auto rows = db.SelectDatasets(sql, {}, 1);
    result.push_back(static_cast<int>(rows->GetItem(0).GetItem(0).GetAsInteger()));
  }
  return result;
}

}  // namespace

// Spooled objects of new patients, studies and series are indexed many to a commit; the
// objects of one new study or series make one row of it, the counters are those of the
// rows below, and what fails (a damaged file) goes to FAILED while the rest of its batch
// is indexed. A second spool file of an instance (another sender's copy) is a duplicate,
// discarded once the first is indexed: it is no failure. Objects of another Patient ID in a
// study of the batch (pending in the batch or stored by then) are refused and go to FAILED:
// the study stays one, of the patient whose objects made it.
TEST_F(DicomFileImporterTest, FastStorageIndexesBatchesWithExactCountersAndKeepsWhatFails) {
  const std::string spool = TFastStorageImporter::SpoolDirectory(storage_);
  fs::create_directories(spool);
  // Studies 1 and 2 of patient A, 3 of patient B; two series of four instances each.
  int spooled = SpoolStudies(spool, {"PA", "PA", "PB"}, 2, 4);
  for (int n = 1; n <= 4; ++n, ++spooled) SpoolObject(spool, "PX", 3, 3, n);  // a third series of study 3
  const std::string twice = FastStoreFileName(SmallObjectUID(1, 1, 1), "OTHER AE");  // the same instance again
  testkit::WriteFile(spool + twice, SmallObject("PA", 1, 1, 1));
  testkit::WriteFile(spool + "1.2.3-X.dcm", "not DICOM");
  const int64_t commitsBefore = db_->LocalDB().GroupCommitStats().commits;
  const TImportBatch::TStats batchesBefore = TImportBatch::Stats();
  ASSERT_TRUE(EmptySpool(spool));
  // Study 3's patient is the one whose object came first: B's (two series) or X's (one).
  EXPECT_EQ(Count("select count(*) from study where dcm20000d = '1.2.826.0.1.3680043.2.1143.97.3'"), 1);
  const bool ofB = Count("select count(*) from study st join patients p on p.id = st.serverpatid where "
                         "st.dcm20000d = '1.2.826.0.1.3680043.2.1143.97.3' and p.dcm100020 = 'PB'") == 1;
  const int refused = ofB ? 4 : 8, seriesOf3 = ofB ? 2 : 1;
  const int indexed = spooled - refused;
  EXPECT_EQ(LevelsAndWrongCounters(*db_), (std::vector<int>{2, 3, 4 + seriesOf3, indexed, 0, 0, 0}));
  EXPECT_EQ(Count(std::string("select count(*) from patientidmap where dicomhl7patientid = '") + (ofB ? "PX" : "PB") +
                  "'"),
            0);
  for (int se = ofB ? 3 : 1; se <= (ofB ? 3 : 2); ++se)
    for (int n = 1; n <= 4; ++n)
      EXPECT_TRUE(fs::exists(spool + "FAILED/" + FastStoreFileName(SmallObjectUID(3, se, n), "MODALITY"))) << se << n;
  EXPECT_TRUE(fs::exists(spool + "FAILED/1.2.3-X.dcm"));
  // One of the two spool files of the instance is indexed (whichever came first), the other one discarded.
  EXPECT_EQ(SpoolFiles(spool + "FAILED"), 1 + refused);
  EXPECT_EQ(Count("select count(*) from dicominstan where dcm080018 = '" + SmallObjectUID(1, 1, 1) + "'"), 1);
  EXPECT_EQ(NamesWithoutRows(*db_, storage_, root_), std::vector<std::string>{});
  EXPECT_EQ(PendingPatientRecords(spool), 0);
  // Indexed together: the rows of many objects share a commit (one at a time, each
  // object had a commit of its own).
  const TImportBatch::TStats batches = TImportBatch::Stats();
  EXPECT_EQ(batches.rowsets - batchesBefore.rowsets, indexed);
  EXPECT_EQ(batches.failed, batchesBefore.failed);
  EXPECT_LE(db_->LocalDB().GroupCommitStats().commits - commitsBefore, indexed / 4);
  EXPECT_EQ(Count("select count(*) from accesslist where module = 'faststorage'"), 4 + seriesOf3);
}

// A spooled copy of an indexed instance, whether the first copy was indexed in an
// earlier pass or waited beside it in the spool (another sender's, sent before the first
// was indexed), follows the duplicate rules of a received object: with
// AcceptDuplicatedInstances it is filed under a new SOP Instance UID, else it is
// discarded. It never ends in FAILED, which is for objects that cannot be stored.
TEST_F(DicomFileImporterTest, ASpooledCopyOfAnIndexedInstanceFollowsTheDuplicateRules) {
  const std::string spool = TFastStorageImporter::SpoolDirectory(storage_);
  fs::create_directories(spool);
  struct TCase {
    bool accept, firstIndexedBefore;
  };
  int study = 0;
  for (const TCase& c : {TCase{false, false}, TCase{false, true}, TCase{true, false}, TCase{true, true}}) {
    SCOPED_TRACE(std::string(c.accept ? "accepted" : "refused") + (c.firstIndexedBefore ? ", indexed before" : ""));
    ++study;
    const std::string sop = SmallObjectUID(study, 1, 1);
    auto spoolCopy = [&](const std::string& aeTitle) {
      const std::string name = spool + FastStoreFileName(sop, aeTitle);
      testkit::WriteFile(name + ".part", SmallObject("DUP" + std::to_string(study), study, 1, 1));
      fs::rename(name + ".part", name);
    };
    auto importAll = [&] {
      TFastStorageImporter importer(*db_, storage_, false);
      importer.SetAcceptDuplicatedInstances(c.accept);
      Run(importer);
      return testkit::WaitUntil([&] { return SpoolFiles(spool) == 0; });
    };
    spoolCopy("FIRST");
    if (c.firstIndexedBefore) {
      ASSERT_TRUE(importAll());
    }
    spoolCopy("SECOND");
    ASSERT_TRUE(importAll());
    const std::string series = "1.2.826.0.1.3680043.2.1143.97." + std::to_string(study) + ".1";
    EXPECT_EQ(Count("select count(*) from dicominstan where dcm080018 = '" + sop + "'"), 1);
    EXPECT_EQ(Count("select count(*) from dicominstan where dcm20000e = '" + series + "'"), c.accept ? 2 : 1);
    EXPECT_EQ(SpoolFiles(spool + "FAILED"), 0);
    EXPECT_EQ(NamesWithoutRows(*db_, storage_, root_), std::vector<std::string>{});
    EXPECT_EQ(PendingPatientRecords(spool), 0);
  }
}

namespace {
// Holds the first write of the thread that imports one spool file (the first file) at a
// gate, and the batch's other files until that write waits there: the others are saved
// after the first one made its rows pending and before its writes outside the batch.
class THeldFirstWrite : public TNoReplicationPeers {
 public:
  TDateTime TimeOffset() const override {
    if (std::this_thread::get_id() == first_.load() && !fired_.exchange(true)) gate.Pass();
    return 0;
  }
  mutable testkit::TGate gate;
  mutable std::atomic<std::thread::id> first_{};
  mutable std::atomic<bool> fired_{false};
};

class TFirstFileFirstImporter : public TFastStorageImporter {
 public:
  TFirstFileFirstImporter(TDBInterface& db, TStorageControler& storage, THeldFirstWrite& held, std::string first)
      : TFastStorageImporter(db, storage, false), held_(held), first_(std::move(first)) {}
  ~TFirstFileFirstImporter() override {
    held_.gate.Open();
    Terminate();
    WaitFor();
  }

 protected:
  TBatchResult ImportInBatch(const std::string& fileName, TImportBatch::TMember& member) override {
    if (fileName == first_)
      held_.first_ = std::this_thread::get_id();
    else
      held_.gate.WaitArrived();  // the test sees it if the first never came
    return TFastStorageImporter::ImportInBatch(fileName, member);
  }

 private:
  THeldFirstWrite& held_;
  const std::string first_;
};
}  // namespace

// A batch's first object of a new study, whose Patient ID X1 is new and whose Other Patient
// IDs name a stored patient, makes the study that patient's and gives it X1: the batch's
// later objects of the study, and one of another new study with X1 alone, are that
// patient's before X1's map row is written, as they are once it is. None is refused.
TEST_F(DicomFileImporterTest, AnIdentifierABatchGivesAStoredPatientIsThePatientsForItsLaterObjects) {
  const std::string spool = TFastStorageImporter::SpoolDirectory(storage_);
  fs::create_directories(spool);
  SpoolObject(spool, "K1", 1, 1, 1, "MODALITY", "HOSP");
  ASSERT_TRUE(EmptySpool(spool));
  ASSERT_EQ(Instances(), 1);
  const int storedFiles = storagetest::StoredFiles(root_);

  auto peers = std::make_unique<THeldFirstWrite>();
  THeldFirstWrite& held = *peers;
  AccessLog().SetDatabase(nullptr);
  db_ = dbtest::OpenFacade(fresh_.path, TClock::System(), std::move(peers));
  AccessLog().SetDatabase(db_.get());
  const TArrayOfPatientID known{{"K1", "HOSP"}};
  const std::string first = SpoolObject(spool, "X1", 2, 1, 1, "MODALITY", "", known);
  constexpr int kLater = 6;
  for (int n = 2; n <= kLater; ++n) SpoolObject(spool, "X1", 2, 1, n, "MODALITY", "", known);
  SpoolObject(spool, "X1", 3, 1, 1);  // another new study, X1 alone
  {
    TFirstFileFirstImporter importer(*db_, storage_, held, first);
    Run(importer);
    ASSERT_TRUE(held.gate.WaitArrived()) << "the first object never wrote";
    // Each later object is refused (FAILED) or has its stored name and waits for the batch.
    EXPECT_TRUE(testkit::WaitUntil([&] {
      return SpoolFiles(spool + "FAILED") + storagetest::StoredFiles(root_) - storedFiles == kLater;
    }));
    held.gate.Open();
    ASSERT_TRUE(testkit::WaitUntil([&] { return SpoolFiles(spool) == 0; }));
  }
  EXPECT_EQ(SpoolFiles(spool + "FAILED"), 0);
  EXPECT_EQ(LevelsAndWrongCounters(*db_), (std::vector<int>{1, 3, 3, 2 + kLater, 0, 0, 0}));
  auto patient = db_->SelectDatasets("select id from patients", {}, 1);
  EXPECT_EQ(dbtest::MappedPatientIDs(*db_, patient->GetItem(0).GetItem(0).GetAsString()), " K1/HOSP X1/");
  EXPECT_EQ(NamesWithoutRows(*db_, storage_, root_), std::vector<std::string>{});
}

namespace {
// Counts the files it is given and holds each until released.
class THeldImporter : public TCommonDicomFileImporter {
 public:
  using TCommonDicomFileImporter::TCommonDicomFileImporter;
  ~THeldImporter() override {
    Release();
    Terminate();
    WaitFor();
  }
  int Started() {
    std::lock_guard<std::mutex> g(lock_);
    return started_;
  }
  void Release() {
    std::lock_guard<std::mutex> g(lock_);
    released_ = true;
    changed_.notify_all();
  }

 protected:
  bool ImportFile(const std::string&) override {
    std::unique_lock<std::mutex> g(lock_);
    ++started_;
    changed_.wait(g, [&] { return released_; });
    return true;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int started_ = 0;
  bool released_ = false;
};
}  // namespace

// Small batches, two at a time, over studies of the same patients: the batches that
// meet on a patient, study or series give files back instead of making its row twice,
// and every file is indexed once with exact counters.
TEST_F(DicomFileImporterTest, ConcurrentBatchesMakeEachRowOnce) {
  const std::string spool = TFastStorageImporter::SpoolDirectory(storage_);
  fs::create_directories(spool);
  // Sixteen patients of two studies each (one after the other), the studies of one
  // series of one instance: batches of one file meet on a new patient.
  std::vector<std::string> patients;
  for (int study = 0; study < 32; ++study) patients.push_back("P" + std::to_string(study / 2));
  const int spooled = SpoolStudies(spool, patients, 1, 1);
  {
    TFastStorageImporter importer(*db_, storage_, false);
    importer.SetBatchSize(1);
    Run(importer);
    ASSERT_TRUE(testkit::WaitUntil([&] { return SpoolFiles(spool) == 0; }));
  }
  EXPECT_EQ(LevelsAndWrongCounters(*db_), (std::vector<int>{16, 32, 32, spooled, 0, 0, 0}));
  EXPECT_EQ(SpoolFiles(spool + "FAILED"), 0);
  EXPECT_EQ(Count("select count(*) from patientidmap"), 16);
  EXPECT_EQ(Count("select count(*) from (select dcm080018 from dicominstan group by dcm080018 having count(*) > 1)"), 0);
}

// A batch whose commit fails writes nothing, and its files are imported again, each
// alone: only the refused one goes to FAILED. A save that would wait for a lock another
// owner holds gives its file back (never to FAILED) and the file is imported once the
// lock is free, while the others of its pass are indexed meanwhile.
TEST_F(DicomFileImporterTest, FastStorageRetriesAFailedBatchAloneAndGivesBackWhatALockHolds) {
  const std::string spool = TFastStorageImporter::SpoolDirectory(storage_);
  fs::create_directories(spool);
  const std::string refused = SmallObjectUID(2, 1, 2);
  auto refuse = [&](bool on) {
    db_.reset();  // the schema changes with the database closed
    fresh_.Isql(on ? "ALTER TABLE DICOMINSTAN ADD CONSTRAINT DI_TEST_REFUSED CHECK (DCM080018 <> '" + refused +
                         "');\nCOMMIT;\n"
                   : "ALTER TABLE DICOMINSTAN DROP CONSTRAINT DI_TEST_REFUSED;\nCOMMIT;\n");
    db_ = dbtest::OpenFacade(fresh_.path);
    AccessLog().SetDatabase(db_.get());
  };
  refuse(true);
  const int spooled = SpoolStudies(spool, {"PA", "PB"}, 2, 2);
  const TImportBatch::TStats before = TImportBatch::Stats();
  ASSERT_TRUE(EmptySpool(spool));
  EXPECT_GT(TImportBatch::Stats().failed, before.failed);
  EXPECT_EQ(LevelsAndWrongCounters(*db_), (std::vector<int>{2, 2, 4, spooled - 1, 0, 0, 0}));
  EXPECT_EQ(SpoolFiles(spool + "FAILED"), 1);
  EXPECT_TRUE(fs::exists(spool + "FAILED/" + FastStoreFileName(refused, "MODALITY")));
  EXPECT_EQ(testkit::RunCommand("find " + testkit::ShellQuote(root_) + " -path '*/FASTSTORE' -prune -o -name '" +
                                refused + "*' -print")
                .output,
            "")
      << "a file without its row";
  // Nor the names and patients' folders that the batch which wrote nothing had made.
  EXPECT_EQ(NamesWithoutRows(*db_, storage_, root_), std::vector<std::string>{});
  EXPECT_EQ(PendingPatientRecords(spool), 0);
  refuse(false);

  // While the patient lock is held elsewhere: a new patient and a new study of a known
  // patient wait in the spool, a new instance of a known series is indexed.
  auto spoolOne = [&](const std::string& patient, int study, int series, int n) {
    return SpoolObject(spool, patient, study, series, n);
  };
  const std::string newPatient = spoolOne("PC", 3, 1, 1);
  const std::string newStudy = spoolOne("PA", 4, 1, 1);
  spoolOne("PA", 1, 1, 3);
  {
    TFastStorageImporter importer(*db_, storage_, false);
    std::unique_lock<TOwnedRecursiveLock> held(db_->PatientLock());
    Run(importer);
    ASSERT_TRUE(testkit::WaitUntil([&] { return Instances() == spooled; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // further passes over the two
    EXPECT_TRUE(fs::exists(newPatient));
    EXPECT_TRUE(fs::exists(newStudy));
    EXPECT_EQ(SpoolFiles(spool + "FAILED"), 1);
    held.unlock();
    ASSERT_TRUE(testkit::WaitUntil([&] { return SpoolFiles(spool) == 0; }));
  }
  EXPECT_EQ(LevelsAndWrongCounters(*db_), (std::vector<int>{3, 4, 6, spooled + 2, 0, 0, 0}));
  EXPECT_EQ(SpoolFiles(spool + "FAILED"), 1);
  EXPECT_EQ(NamesWithoutRows(*db_, storage_, root_), std::vector<std::string>{});
}

// A stop while a pass imports ends the import after the files the workers hold: the
// others stay in the folder for the next start.
TEST_F(DicomFileImporterTest, StopEndsTheImportAfterTheFilesInHand) {
  const std::string in = dir_ / "in";
  fs::create_directories(in);
  constexpr int kFiles = 40, kWorkers = 4;
  for (int i = 0; i < kFiles; ++i) testkit::WriteFile(in + "/" + std::to_string(i) + ".dcm", "x");
  THeldImporter importer(*db_, storage_, in, false);
  importer.SetWorkers(kWorkers);
  Run(importer);
  ASSERT_TRUE(testkit::WaitUntil([&] { return importer.Started() == kWorkers; }));
  importer.Terminate();
  importer.Release();
  importer.WaitFor();
  EXPECT_EQ(importer.Started(), kWorkers);
  EXPECT_EQ(SpoolFiles(in), kFiles - kWorkers);
}

namespace {
// Holds the spool file named gate in its batch for ever: the batch's other saves make
// their stored names and then wait for it, so their rows are never committed.
class TGatedImporter : public TFastStorageImporter {
 public:
  TGatedImporter(TDBInterface& db, TStorageControler& storage, std::string gate)
      : TFastStorageImporter(db, storage, false), gate_(std::move(gate)) {}
  ~TGatedImporter() override {
    Terminate();
    WaitFor();
  }

 protected:
  TBatchResult ImportInBatch(const std::string& fileName, TImportBatch::TMember& member) override {
    if (fileName.substr(fileName.rfind('/') + 1) == gate_)
      for (;;) ::pause();  // until the process is killed
    return TFastStorageImporter::ImportInBatch(fileName, member);
  }

 private:
  const std::string gate_;
};

}  // namespace

// Run by the tests below in a process of their own, which those tests kill: the
// fast-storage importer over the spool of the given store and database.
TEST(FastStorageImportCrash, ImporterChild) {
  const char* database = std::getenv("VEXO_IMPORT_CHILD_DB");
  const char* root = std::getenv("VEXO_IMPORT_CHILD_ROOT");
  const char* gate = std::getenv("VEXO_IMPORT_CHILD_GATE");
  if (!testkit::InTestChild() || !database || !root || !gate)
    GTEST_SKIP() << "started by the fast-storage import crash tests only";
  auto db = dbtest::OpenFacade(database);
  TStorageControler storage;
  storagetest::AddDiskStore(storage, root);
  AccessLog().SetDatabase(db.get());
  auto importer = *gate ? std::make_unique<TGatedImporter>(*db, storage, gate)
                        : std::make_unique<TFastStorageImporter>(*db, storage, false);
  importer->SetPollInterval(1);
  importer->Start();
  for (;;) ::pause();  // until killed
}

// kill -9 while the importer indexes, then a restart: every spooled object is indexed
// exactly once, the spool empties and the counters are exact, and the storage holds
// nothing that no row names, wherever the kill came.
TEST_F(DicomFileImporterTest, KilledImportIndexesEverySpooledObjectOnceAfterRestart) {
  const std::string spool = TFastStorageImporter::SpoolDirectory(storage_);
  fs::create_directories(spool);
  std::vector<std::string> patients;
  for (int p = 1; p <= 12; ++p) patients.push_back("P" + std::to_string(p));
  // 720 objects: the importer needs about a second for them on a fast machine, so the
  // kill below lands while it works even when this thread is scheduled late (with 72
  // it once came after the whole import).
  const int spooled = SpoolStudies(spool, patients, 2, 30);
  TChildProcess child;
  ASSERT_NO_FATAL_FAILURE(StartImporterChild(child, ""));
  // Killed once a few objects are done, while the importer is at the next ones.
  const bool someIndexed = testkit::WaitUntil([&] { return SpoolFiles(spool) <= spooled - 4; });
  ASSERT_TRUE(KillImporterChild(child));
  ASSERT_TRUE(someIndexed) << "the child imported nothing";
  ASSERT_GT(SpoolFiles(spool), 0) << "the kill came after the whole import";
  ASSERT_TRUE(EmptySpool(spool));
  EXPECT_EQ(LevelsAndWrongCounters(*db_), (std::vector<int>{12, 12, 24, spooled, 0, 0, 0}));
  EXPECT_EQ(Count("select count(distinct dcm080018) from dicominstan"), spooled);
  EXPECT_FALSE(fs::exists(spool + "FAILED") && !fs::is_empty(spool + "FAILED"));
  // Each row's file is there, under that one name.
  EXPECT_EQ(NamesWithoutRows(*db_, storage_, root_), std::vector<std::string>{});
  EXPECT_EQ(PendingPatientRecords(spool), 0);
}

// A stop (kill -9) after the objects of a batch have their stored names and before their
// rows commit. For new patients the names hold the record IDs of patients that were never
// written, and the retry makes the patients anew: the next start removes those names with
// the folders of the unwritten patients. For stored patients (a new instance of a stored
// series, a new series) the retry makes the same names again in place of the old. Either
// way the objects are indexed, each under exactly one name, with nothing left that no row
// names.
TEST_F(DicomFileImporterTest, AStopBetweenTheNamesAndTheCommitLeavesNoNameWithoutItsRow) {
  const std::string spool = TFastStorageImporter::SpoolDirectory(storage_);
  fs::create_directories(spool);
  constexpr int kPatients = 8;
  // The child's batch holds every spooled file and waits for the gate's, for ever.
  auto crashAfterTheNames = [&](int spooled) {
    const std::string gate = "gate-GATE.dcm";
    testkit::WriteFile(spool + gate, "held");
    const int rows = Instances(), stored = StoredFiles(root_);
    TChildProcess child;
    ASSERT_NO_FATAL_FAILURE(StartImporterChild(child, gate));
    const bool named = testkit::WaitUntil([&] { return StoredFiles(root_) == stored + spooled; });
    ASSERT_TRUE(KillImporterChild(child));
    ASSERT_TRUE(named) << StoredFiles(root_) - stored << " of " << spooled << " objects had their stored names";
    // The spool names go only after the commit, which never came.
    ASSERT_EQ(SpoolFiles(spool), spooled + 1);
    ASSERT_EQ(Instances(), rows);
    fs::remove(spool + gate);
    ASSERT_TRUE(EmptySpool(spool));
    EXPECT_EQ(NamesWithoutRows(*db_, storage_, root_), std::vector<std::string>{});
    EXPECT_EQ(PendingPatientRecords(spool), 0);
    EXPECT_EQ(SpoolFiles(spool + "FAILED"), 0);
  };
  std::vector<std::string> patients;
  for (int p = 1; p <= kPatients; ++p) patients.push_back("NEW" + std::to_string(p));
  const int spooled = SpoolStudies(spool, patients, 1, 4);
  {
    SCOPED_TRACE("new patients");
    ASSERT_NO_FATAL_FAILURE(crashAfterTheNames(spooled));
    EXPECT_EQ(LevelsAndWrongCounters(*db_), (std::vector<int>{kPatients, kPatients, kPatients, spooled, 0, 0, 0}));
  }
  SCOPED_TRACE("stored patients");
  int more = 0;
  for (int study = 1; study <= kPatients; ++study) {
    for (const auto& [series, n] : {std::pair{1, 5}, std::pair{2, 1}, std::pair{2, 2}}) {
      const std::string name = spool + FastStoreFileName(SmallObjectUID(study, series, n), "MODALITY");
      testkit::WriteFile(name + ".part", SmallObject(patients[study - 1], study, series, n));
      fs::rename(name + ".part", name);
      ++more;
    }
  }
  ASSERT_NO_FATAL_FAILURE(crashAfterTheNames(more));
  EXPECT_EQ(LevelsAndWrongCounters(*db_),
            (std::vector<int>{kPatients, kPatients, 2 * kPatients, spooled + more, 0, 0, 0}));
}

namespace {

// A disk store whose new names fail, as on a full disk, while full is set.
class TFillingDiskStore : public TDiskFileStore {
 public:
  std::atomic<bool> full{false};
  bool StoreStream(std::istream& stream, const std::string& storePart, const std::string& fileName) override {
    if (full) return Refuse();
    return TDiskFileStore::StoreStream(stream, storePart, fileName);
  }
  bool LinkFileToStore(const std::string& localFile, const std::string& storePart) override {
    if (full) return Refuse();
    return TDiskFileStore::LinkFileToStore(localFile, storePart);
  }

 private:
  static bool Refuse() {
    errno = ENOSPC;
    return false;
  }
};

// A spooled object that names no series.
std::string ObjectWithoutSeries(const std::string& sop) {
  TFileDicomDataset ds;
  ds.AddNewElement(tagSOPClassUID)->AddString("1.2.840.10008.5.1.4.1.1.2");
  ds.AddNewElement(tagSOPInstanceUID)->AddString(sop);
  ds.AddNewElement(tagPatientID)->AddString("NOSERIES");
  ds.AddNewElement(tagStudyInstanceUID)->AddString(sop + ".1");
  TMemoryStream out;
  ds.SaveToStreamAs(out, "1.2.840.10008.5.1.4.1.1.2", sop, TExplicitVRLittleEndian);
  return std::string(reinterpret_cast<const char*>(out.Memory()), static_cast<size_t>(out.GetSize()));
}

// Writes a line into the server log that no other line holds; its text.
std::string LogMark() {
  static std::atomic<int> marks{0};
  const std::string mark = "[DicomFileImporterTest] mark " + std::to_string(++marks);
  ServerLog().Info(mark);
  return mark;
}
// Whether a line the server log keeps for its pages (no Debug lines) holds the text,
// among those written after the mark (all of them once the mark left the ring).
bool LoggedSince(const std::string& mark, const std::string& text) {
  std::vector<std::string> lines;
  ServerLog().GetLogLines(lines);  // newest first
  for (const std::string& line : lines) {
    if (line.find(text) != std::string::npos) return true;
    if (line.find(mark) != std::string::npos) return false;
  }
  return false;
}

}  // namespace

// Objects spooled (and answered Success) while the database or the storage cannot be
// written wait in the spool instead of going to FAILED: they are tried again after
// pauses that grow, and indexed once the writes work again, by the running importer or,
// after a stop while they wait, by the next one. Files refused for what they are (not
// DICOM, no series UID) still go to FAILED meanwhile.
TEST_F(DicomFileImporterTest, SpooledObjectsWaitOutAFailingDatabaseOrStorageAndAreIndexedOnceItWorks) {
  const std::string spool = TFastStorageImporter::SpoolDirectory(storage_);
  fs::create_directories(spool + "FAILED");
  // The engine fails an instance's insert while the switch row is there, as it fails one
  // on a full disk: the trigger opens a database file that is not there (an I/O error,
  // not a refusal of the values).
  const dbtest::TSwitchedRefusal failInsert{"DICOMINSTAN", "insert"};
  AccessLog().SetDatabase(nullptr);
  db_.reset();
  ASSERT_EQ(dbtest::AddRefusingTriggers(
                fresh_, {"create trigger t_test_unreachable for DICOMINSTAN active before insert position 99 as "
                         "declare variable x integer; begin if (exists(select 1 from usergroups where name = '" +
                         failInsert.SwitchName() + "')) then execute statement 'select 1 from rdb$database' "
                         "on external '" + (dir_ / "absent/absent.fdb") + "' into :x; end"}),
            "");
  db_ = dbtest::OpenFacade(fresh_.path);
  AccessLog().SetDatabase(db_.get());
  // The same folders as storage_, through a store that can be filled.
  TStorageControler storage;
  auto filling = std::make_unique<TFillingDiskStore>();
  filling->SetPath(root_);
  filling->SetPathID("0001");
  filling->AddRoot("0001", root_);
  TFillingDiskStore& disk = *filling;
  storage.AddFileStore(std::move(filling));
  auto startImporter = [&] {
    auto importer = std::make_unique<TFastStorageImporter>(*db_, storage, false);
    importer->SetPollInterval(1);
    importer->SetRetryPause(20, 80);
    importer->Start();
    return importer;
  };

  struct TCase {
    bool database;  // else the storage
    bool restart;   // the importer is stopped while the files wait, and started again
  };
  const TCase cases[] = {{true, false}, {true, true}, {false, false}, {false, true}};
  int study = 0, indexed = 0, failed = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const TCase& c = cases[i];
    SCOPED_TRACE(std::string(c.database ? "database" : "storage") + (c.restart ? ", restarted" : ""));
    std::optional<dbtest::TRefusalOn> failing;
    if (c.database)
      failing.emplace(*db_, failInsert);
    else
      disk.full = true;
    // New patients of one study each, a different number of objects in each case (the
    // log line tells them apart), and two files refused for what they are.
    const int objects = 2 * (static_cast<int>(i) + 2);
    for (int n = 1; n <= objects; ++n) {
      if (n % 2) ++study;
      SpoolObject(spool, "WAIT" + std::to_string(study), study, 1, n);
    }
    const std::string junk = "1.2.3." + std::to_string(i) + "-JUNK.dcm";
    const std::string noSeries = FastStoreFileName("1.2.4." + std::to_string(i), "NOSERIES");
    testkit::WriteFile(spool + junk, "not DICOM");
    testkit::WriteFile(spool + noSeries, ObjectWithoutSeries("1.2.4." + std::to_string(i)));
    failed += 2;
    // The files wait: tried again after the first pause, and after a longer one once that failed again.
    const std::string waits = std::to_string(objects) + " spooled DICOM files wait to be indexed: " +
                              (c.database ? "the database could not be written or read"
                                          : "the storage could not be written") +
                              ". Next try in 40 ms.";
    const std::string mark = LogMark();
    auto importer = startImporter();
    ASSERT_TRUE(testkit::WaitUntil([&] { return LoggedSince(mark, waits) || SpoolFiles(spool) < objects; }));
    EXPECT_TRUE(LoggedSince(mark, waits));
    EXPECT_EQ(SpoolFiles(spool), objects);
    EXPECT_EQ(SpoolFiles(spool + "FAILED"), failed);
    EXPECT_TRUE(fs::exists(spool + "FAILED/" + junk));
    EXPECT_TRUE(fs::exists(spool + "FAILED/" + noSeries));
    EXPECT_EQ(Instances(), indexed);
    if (c.restart) {
      importer.reset();  // a stop while they wait keeps them for the next start
      EXPECT_EQ(SpoolFiles(spool), objects);
      EXPECT_EQ(SpoolFiles(spool + "FAILED"), failed);
    }
    failing.reset();
    disk.full = false;
    if (c.restart) importer = startImporter();
    ASSERT_TRUE(testkit::WaitUntil([&] { return SpoolFiles(spool) == 0; }));
    importer.reset();
    indexed += objects;
    EXPECT_EQ(LevelsAndWrongCounters(*db_), (std::vector<int>{study, study, study, indexed, 0, 0, 0}));
    EXPECT_EQ(SpoolFiles(spool + "FAILED"), failed);
    EXPECT_EQ(NamesWithoutRows(*db_, storage_, root_), std::vector<std::string>{});
    EXPECT_EQ(PendingPatientRecords(spool), 0);
  }
  EXPECT_EQ(Count("select count(*) from accesslist where module = 'faststorage'"), study);
}
