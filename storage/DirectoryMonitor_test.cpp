/*
 * Drives the monitor one pass at a time on real files in a temporary folder and checks the paths
 * its handlers collected. There are no sleeps or threads: the number of Update calls between two
 * file operations decides what is expected. One pass finds a file, and a later one hands it on if
 * nothing has changed.
 */
#include "storage/DirectoryMonitor.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "testkit/TestKit.h"

using namespace vexo;

namespace {

class DirectoryMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    monitor_.SetDirectory(dir_.Path());
    monitor_.SetOnNewFile([this](const std::string& f) { added_.push_back(f); });
    monitor_.SetOnFileDeleted([this](const std::string& f) { deleted_.push_back(f); });
    monitor_.SetOnFileChanged([this](const std::string& f) { changed_.push_back(f); });
    monitor_.SetOnLogMessage([this](TEventType, const std::string& m) { log_.push_back(m); });
  }
  using TNames = std::vector<std::string>;
  testkit::TTempDir dir_;
  TDirectoryMonitor monitor_;
  TNames added_, deleted_, changed_, log_;
};

}  // namespace

TEST_F(DirectoryMonitorTest, StableFileIsHandedOnOnceInThePassAfterItWasFound) {
  monitor_.Update();
  EXPECT_EQ(log_, (TNames{"Scanning for new files", "DirectoryMonitor.Update - Known file count: 0"}));
  testkit::WriteFile(dir_ / "a.dcm", "x");
  testkit::RunCommand("mkdir -p " + testkit::ShellQuote(dir_ / "FAILED"));
  testkit::WriteFile(dir_ / "FAILED/old.dcm", "x");           // subfolders are not entered
  testkit::WriteFile(dir_ / ".~b.dcm.Ab12Cd", "half written");  // a durable write in progress
  monitor_.Update();
  // This pass only recorded a.dcm; the count of 1 also shows that the subfolder's file and the
  // temporary file were skipped.
  EXPECT_TRUE(added_.empty());
  EXPECT_EQ(monitor_.KnownFileCount(), 1u);
  monitor_.Update();
  EXPECT_EQ(added_, TNames{dir_ / "a.dcm"});
  monitor_.Update();
  EXPECT_EQ(added_.size(), 1u);
  unlink((dir_ / "a.dcm").c_str());
  monitor_.Update();
  // One entry, although each pass looks for deleted files twice: the first look already forgets
  // the path.
  EXPECT_EQ(deleted_, TNames{dir_ / "a.dcm"});
  EXPECT_EQ(monitor_.KnownFileCount(), 0u);
}

TEST_F(DirectoryMonitorTest, GrowingOrVanishedFilesAreNotHandedOn) {
  testkit::WriteFile(dir_ / "grow.dcm", "x");
  testkit::WriteFile(dir_ / "gone.dcm", "x");
  monitor_.Update();
  unlink((dir_ / "gone.dcm").c_str());
  // The new length alone makes the file unstable, even if both writes got the same timestamp.
  testkit::WriteFile(dir_ / "grow.dcm", "xx more");  // the writer is not done
  monitor_.Update();
  EXPECT_TRUE(added_.empty());
  EXPECT_EQ(deleted_, TNames{dir_ / "gone.dcm"});
  monitor_.Update();  // unchanged since the last pass
  EXPECT_EQ(added_, TNames{dir_ / "grow.dcm"});
}

TEST_F(DirectoryMonitorTest, LockedFileWaitsUntilItsWriterLetsGo) {
  const std::string name = dir_ / "locked.dcm";
  testkit::WriteFile(name, "x");
  int writer = open(name.c_str(), O_RDWR);
  ASSERT_GE(writer, 0);
  // The lock is held through a separate descriptor in this process, which is enough to conflict
  // with the monitor's own attempt.
  ASSERT_EQ(flock(writer, LOCK_EX), 0);
  EXPECT_TRUE(TDirectoryMonitor::WriterHoldsFile(name));
  monitor_.Update();
  monitor_.Update();
  monitor_.Update();
  EXPECT_TRUE(added_.empty());
  close(writer);
  EXPECT_FALSE(TDirectoryMonitor::WriterHoldsFile(name));
  // One pass is enough here, because size and time were already stable while the lock held the
  // file back.
  monitor_.Update();
  EXPECT_EQ(added_, TNames{name});
}

TEST_F(DirectoryMonitorTest, PassIsCutAfterTheStepLimit) {
  // As an importer does: a file handed on is taken away.
  monitor_.SetOnNewFile([this](const std::string& f) {
    added_.push_back(f);
    unlink(f.c_str());
  });
  // The "<=" creates 1002 files, one more than the limit of 1001.
  for (size_t i = 0; i <= TDirectoryMonitor::kMaxStepsPerPass; ++i)
    testkit::WriteFile(dir_ / ("f" + std::to_string(i)), "");
  monitor_.Update();
  monitor_.Update();
  // The second pass hands on 1001 files and stops at the last one; its closing look for deleted
  // files then removes those 1001, leaving one entry for the third pass.
  EXPECT_EQ(added_.size(), TDirectoryMonitor::kMaxStepsPerPass);
  EXPECT_NE(std::find(log_.begin(), log_.end(), "Error in TestForChages - Break counter reached max."), log_.end());
  monitor_.Update();
  EXPECT_EQ(added_.size(), TDirectoryMonitor::kMaxStepsPerPass + 1);
}
