#include "storage/DicomFileImporter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "db/AccessLog.h"
#include "base/StorageControler.h"
#include "storage/DiskFileStore.h"
#include "storage/SaveDicomData.h"
#include "storage/StorageRules.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"

using namespace vexo;
namespace fs = std::filesystem;

namespace {

const std::string kCtSmall = "/usr/lib/python3/dist-packages/pydicom/data/test_files/CT_small.dcm";
const std::string kMrSmall = "/usr/lib/python3/dist-packages/pydicom/data/test_files/MR_small.dcm";
const std::string kCtSmallUID = "1.3.6.1.4.1.5962.1.1.1.1.1.20040119072730.12322";

class DicomFileImporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VEXO_REQUIRE_DATA(kCtSmall, kMrSmall);
    db_ = dbtest::OpenFacade(fresh_.path);
    root_ = dir_ / "store";
    fs::create_directories(root_);
    auto store = std::make_unique<TDiskFileStore>();
    store->SetPath(root_);
    store->SetPathID("0001");
    store->AddRoot("0001", root_);
    storage_.AddFileStore(std::move(store));
    AccessLog().SetDatabase(db_.get());
  }
  void TearDown() override { AccessLog().SetDatabase(nullptr); }
  int Count(const std::string& sql) {
    auto rows = db_->SelectDatasets(sql, {}, 1);
    return static_cast<int>(rows->GetItem(0).GetItem(0).GetAsInteger());
  }
  int Instances() { return Count("select count(*) from dicominstan"); }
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
  // The access entry is the import's last step.
  ASSERT_TRUE(testkit::WaitUntil([&] { return Count(access) == 1 && fs::exists(spool + "FAILED/1.2.3-X.dcm"); }));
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
