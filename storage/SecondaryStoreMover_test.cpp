#include "storage/SecondaryStoreMover.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/Log.h"
#include "testkit/storage/JobArchive.h"

using namespace vexo;
using storagetest::TJobArchive;
using storagetest::TJobObject;
namespace fs = std::filesystem;

namespace {

class SecondaryStoreMoverTest : public ::testing::Test {
 protected:
  // The clock stands 20 days after the rows were written.
  SecondaryStoreMoverTest() : clock_(NowLocal() + 20, NowLocal() - NowUTC()) {}
  void StoreSeries(const std::string& series, int instances) {
    for (int i = 1; i <= instances; ++i) {
      TJobObject o;
      o.study = "7.1";
      o.series = series;
      o.sop = series + "." + std::to_string(i);
      a_.Store(o);
    }
  }
  std::unique_ptr<TSecondaryStoreMover> Mover() {
    auto m = std::make_unique<TSecondaryStoreMover>(*a_.db, a_.storage);
    m->SetClock(clock_);
    m->SetMoveToSecondaryDays(14);
    return m;
  }
  std::string Column(const std::string& column, const std::string& series) {
    return a_.Value("select " + column + " from dicomseries where dcm20000e = :1", {series});
  }
  int FailureLines(const std::string& series) {
    return storagetest::LogLinesWith({"Failed to move series with uid \"" + series + "\""});
  }

  TJobArchive a_;
  TFixedClock clock_;
};

}  // namespace

TEST_F(SecondaryStoreMoverTest, MovesOldSeriesToTheSecondLocationAndRetriesAFailedOneLater) {
  const std::string secondary = a_.AddSecondary();
  StoreSeries("7.1.1", 2);
  StoreSeries("7.1.2", 2);
  StoreSeries("7.1.3", 1);
  const std::string goodURL = Column("urlpath", "7.1.1"), brokenURL = Column("urlpath", "7.1.2");
  const std::string goodDir = a_.SeriesDir("7.1.1"), brokenDir = a_.SeriesDir("7.1.2");
  ASSERT_EQ(goodURL.substr(0, 13), "file:{P:0001}");
  // The preview file the series row names moves along.
  testkit::WriteFile(goodDir + "preview.jpg", "jpeg");
  auto row = a_.db->GetDatasetByField("DICOMSERIES", "DCM20000E", "7.1.1");
  row->FieldByName("preview")->SetAsString("preview.jpg");
  ASSERT_TRUE(a_.db->UpdateDataset("DICOMSERIES", *row));
  // A preview word that names no file (a structured report's "SR") only costs a Warning.
  StoreSeries("7.1.4", 1);
  row = a_.db->GetDatasetByField("DICOMSERIES", "DCM20000E", "7.1.4");
  row->FieldByName("preview")->SetAsString("SR");
  ASSERT_TRUE(a_.db->UpdateDataset("DICOMSERIES", *row));
  // 7.1.2 lost a file; 7.1.3 changed within the age limit.
  fs::remove(brokenDir + "7.1.2.2.dcm");
  a_.AgeSeries("7.1.3", clock_.UtcNow() - 3);

  auto mover = Mover();
  ASSERT_TRUE(mover->LoadPathIDs());
  EXPECT_TRUE(mover->MovePass());

  const std::string newURL = "file:{P:0002}" + goodURL.substr(13);
  EXPECT_EQ(Column("urlpath", "7.1.1"), newURL);
  EXPECT_EQ(Column("pathid", "7.1.1"), "0002");
  const std::string newDir = a_.storage.GetLocalFileName(newURL);
  EXPECT_EQ(newDir.rfind(secondary, 0), 0u) << newDir;
  for (const char* f : {"7.1.1.1.dcm", "7.1.1.2.dcm", "preview.jpg"}) EXPECT_TRUE(fs::exists(newDir + f)) << f;
  EXPECT_FALSE(fs::exists(goodDir));
  // The instances are found through the moved series row.
  EXPECT_EQ(a_.storage.GetFileSize(Column("urlpath", "7.1.1") + "7.1.1.1.dcm"),
            static_cast<int64_t>(fs::file_size(newDir + "7.1.1.1.dcm")));

  // The broken series keeps its place and rows; no partial copy stays behind.
  EXPECT_EQ(Column("urlpath", "7.1.2"), brokenURL);
  EXPECT_EQ(Column("pathid", "7.1.2"), "0001");
  EXPECT_TRUE(fs::exists(brokenDir + "7.1.2.1.dcm"));
  EXPECT_FALSE(fs::exists(a_.storage.GetLocalFileName("file:{P:0002}" + brokenURL.substr(13)) + "7.1.2.1.dcm"));
  EXPECT_EQ(FailureLines("7.1.2"), 1);
  EXPECT_EQ(Column("pathid", "7.1.4"), "0002");
  // The young series stays.
  EXPECT_EQ(Column("pathid", "7.1.3"), "0001");

  // A pass in which only the failing series was found moved nothing: the loop waits,
  // and the series is not tried again before its retry delay has passed.
  EXPECT_FALSE(mover->MovePass());
  EXPECT_EQ(FailureLines("7.1.2"), 1);
  clock_.Advance(2.0 / 24);
  EXPECT_FALSE(mover->MovePass());
  EXPECT_EQ(FailureLines("7.1.2"), 2);
}

TEST_F(SecondaryStoreMoverTest, EndsWithoutASecondLocationAndWaitsBetweenIdlePasses) {
  {
    auto mover = Mover();
    mover->SetPause([](long) { return true; });
    mover->Start();
    mover->WaitFor();  // ends by itself: nothing to move to
    EXPECT_TRUE(mover->Finished());
  }
  a_.AddSecondary();
  StoreSeries("7.1.1", 1);
  std::vector<long> pauses;
  auto mover = Mover();
  mover->SetPassInterval(777);
  mover->SetPause([&](long ms) {
    pauses.push_back(ms);
    return pauses.size() == 3;
  });
  mover->Start();
  mover->WaitFor();
  // Waits before the first pass, not after the pass that moved a series, and again
  // after the idle one.
  EXPECT_EQ(pauses, (std::vector<long>{777, 777, 777}));
  EXPECT_EQ(Column("pathid", "7.1.1"), "0002");
}

// A series aged twenty days and then stored into stays on the primary location, since it
// changed seconds ago; the old series beside it that nobody stored into moves.
TEST_F(SecondaryStoreMoverTest, LeavesASeriesStoredIntoSecondsAgoHoweverOldItsRowIs) {
  a_.AddSecondary();
  StoreSeries("7.1.1", 2);
  StoreSeries("7.1.2", 1);
  const TFixedClock now(NowLocal(), NowLocal() - NowUTC());
  for (const char* series : {"7.1.1", "7.1.2"}) a_.AgeSeries(series, now.UtcNow() - 20);
  TJobObject added;
  added.study = "7.1";
  added.series = "7.1.1";
  added.sop = "7.1.1.3";
  a_.Store(added);

  auto mover = Mover();
  mover->SetClock(now);
  ASSERT_TRUE(mover->LoadPathIDs());
  EXPECT_TRUE(mover->MovePass());
  EXPECT_EQ(Column("pathid", "7.1.1"), "0001");
  EXPECT_TRUE(fs::exists(a_.SeriesDir("7.1.1") + "7.1.1.3.dcm"));
  EXPECT_EQ(Column("pathid", "7.1.2"), "0002");
}
