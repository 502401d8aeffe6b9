// The job thread base: items and instances, the wait for data on an injected clock,
// cancelling while the job collects items, and the job identifiers.
#include "web/rest/SendJobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>

#include "testkit/TestKit.h"

namespace vexo {
namespace {

constexpr double kJobTestSecond = 1.0 / 86400;

TEST(SendJobItems, AnItemIsKeptOnceAndAnInstanceAsOftenAsItIsAdded) {
  TSendDicomThread job("items");
  EXPECT_EQ(job.AddItem(slitSeriesUID, "1.2.3"), 0);
  EXPECT_EQ(job.AddItem(slitStudyUID, "1.2.3"), 1);  // another type, another item
  EXPECT_EQ(job.AddItem(slitSeriesUID, "1.2.3"), -1);
  EXPECT_EQ(job.GetItemCount(), 2);
  EXPECT_EQ(job.GetItem(0), "SeriesUID=1.2.3");
  EXPECT_EQ(job.GetItem(1), "StudyUID=1.2.3");
  EXPECT_EQ(job.IndexOfItem(slitStudyUID, "1.2.3"), 1);
  EXPECT_EQ(job.IndexOfItem(slitPatID, "1.2.3"), -1);
  EXPECT_EQ(job.AddInstance("9.9"), 0);
  EXPECT_EQ(job.AddInstance("9.9"), 1);
  EXPECT_EQ(job.Instances().size(), 2u);
}

TEST(SendJobItems, JobIdentifiersAreUpperCaseGuidsThatDoNotRepeat) {
  const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = NewJobID();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// A send job on a clock that moves one second with every poll of the job.
class SendJobWaitTest : public ::testing::Test {
 protected:
  std::shared_ptr<TSendDicomThread> Job(std::function<void(TSendDicomThread&, int)> onPoll = nullptr) {
    auto job = std::make_shared<TSendDicomThread>("wait-" + std::to_string(++serial_), clock);
    TSendDicomThread* raw = job.get();
    job->SetDelay([this, raw, onPoll](long ms) {
      EXPECT_EQ(ms, 1000);
      clock.Advance(kJobTestSecond);
      const int n = ++polls;
      if (onPoll) onPoll(*raw, n);
      return false;
    });
    manager.AddThread(job);
    return job;
  }
  void RunToEnd(const std::shared_ptr<TSendDicomThread>& job) {
    job->Start();
    ASSERT_TRUE(testkit::WaitUntil([&] { return manager.Count() == 0; }));
    job->WaitFor();
  }
  TFixedClock clock{46000};
  TMaintenanceThreadManager manager;
  std::atomic<int> polls{0};
  int serial_ = 0;
};

TEST_F(SendJobWaitTest, AJobThatGetsNoDataEndsTenMinutesAfterItsLastItem) {
  // No item at all: ten minutes after creation, still waiting, progress 1.
  auto idle = Job();
  RunToEnd(idle);
  EXPECT_EQ(idle->Message(), "Waiting for data");
  EXPECT_EQ(idle->Progress(), 1);
  EXPECT_GE(polls.load(), 600);
  EXPECT_LE(polls.load(), 601);

  // An item added after five minutes restamps the job: it ends ten minutes later.
  polls = 0;
  auto fed = Job([](TSendDicomThread& job, int n) {
    if (n == 300) job.AddItem(slitSeriesUID, "1.2.3");
  });
  RunToEnd(fed);
  EXPECT_EQ(fed->Message(), "Waiting for data");
  EXPECT_GE(polls.load(), 900);
  EXPECT_LE(polls.load(), 901);
}

TEST_F(SendJobWaitTest, CancelWhileCollectingSendsNothingAndEndsWithoutTheHold) {
  auto job = Job([](TSendDicomThread& j, int n) {
    if (n == 3) j.Cancel();
  });
  RunToEnd(job);
  EXPECT_EQ(job->Message(), "Send job was canceled");
  EXPECT_EQ(job->Progress(), 100);
  EXPECT_EQ(polls.load(), 3);  // no hold round after the cancel
}

TEST_F(SendJobWaitTest, AStartedJobWithoutReceiverSaysSoAndHoldsItsStatus) {
  auto job = Job();
  job->SetWaitForData(false);
  RunToEnd(job);
  EXPECT_EQ(job->Message(), "Failed to load receiver. User id was: ");
  EXPECT_EQ(job->Progress(), 100);
  EXPECT_EQ(polls.load(), TSendDicomThread::kHoldRounds);
}

TEST(SendJobReceiver, TheDescriptionNamesTheReceiver) {
  TDICOMReceiverInfo info;
  info.ID = "42";
  info.LoginName = "node";
  info.AETitle = "NODE";
  info.IPAddress = "127.0.0.1";
  EXPECT_EQ(info.GetDescription(), "Loginname: node, AETitle: NODE, IP Address: 127.0.0.1, ID: 42.");
}

}  // namespace
}  // namespace vexo
