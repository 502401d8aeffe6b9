#include "base/MaintenanceThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "testkit/TestKit.h"

using namespace vexo;

namespace {

constexpr long kLingerForever = 24L * 3600 * 1000;  // ended by Terminate in every test

// A job that reports progress, then waits for the test to let it finish its work.
class TGatedJob : public TMaintenanceThread {
 public:
  TGatedJob(std::string name, long lingerMs, bool throwAtEnd = false)
      : TMaintenanceThread(std::move(name), lingerMs), throwAtEnd_(throwAtEnd) {}
  ~TGatedJob() override { destroyed_->store(true); }
  void Release() { gate_.store(true); }
  std::shared_ptr<std::atomic<bool>> destroyed_ = std::make_shared<std::atomic<bool>>(false);

 protected:
  void Work() override {
    SetProgress(40);
    SetMessage("Working<br />");
    while (!gate_.load() && !Terminated()) InterruptibleSleep(10);
    if (throwAtEnd_) throw std::runtime_error("disk full");
    SetProgress(100);
    SetMessage("Done");
  }

 private:
  std::atomic<bool> gate_{false};
  bool throwAtEnd_;
};

}  // namespace

TEST(MaintenanceThreadManager, UnknownNamesAndCaseAreNotFound) {
  TMaintenanceThreadManager manager;
  auto job = std::make_shared<TGatedJob>("backupdb", kLingerForever);
  manager.AddThread(job);
  int progress = 77;
  std::string message = "stale";
  EXPECT_FALSE(manager.GetThreadProgress("nosuchjob", progress, message));
  EXPECT_EQ(progress, 77);
  EXPECT_EQ(message, "");
  EXPECT_EQ(manager.FindThread("BackupDB"), nullptr);
  EXPECT_EQ(manager.FindThread("backupdb"), job);
  // Listed but not started: visible with progress 0.
  ASSERT_TRUE(manager.GetThreadProgress("backupdb", progress, message));
  EXPECT_EQ(progress, 0);
  EXPECT_EQ(message, "");
  manager.Shutdown();
  EXPECT_EQ(manager.Count(), 0u);
}

TEST(MaintenanceThreadManager, JobRunsLingersWithFinalStateThenLeaves) {
  TMaintenanceThreadManager manager;
  auto job = std::make_shared<TGatedJob>("fixpatname", kLingerForever);
  auto destroyed = job->destroyed_;
  manager.AddThread(job);
  job->Start();
  int progress = 0;
  std::string message;
  ASSERT_TRUE(testkit::WaitUntil([&] { return manager.GetThreadProgress("fixpatname", progress, message) && progress == 40; }));
  EXPECT_EQ(message, "Working<br />");
  job->Release();
  ASSERT_TRUE(testkit::WaitUntil([&] { return job->Progress() == 100; }));
  // The work is done; the job lingers and stays listed with its final state.
  ASSERT_TRUE(manager.GetThreadProgress("fixpatname", progress, message));
  EXPECT_EQ(progress, 100);
  EXPECT_EQ(message, "Done");
  EXPECT_FALSE(job->Finished());

  std::weak_ptr<TMaintenanceThread> weak = job;
  job->Terminate();  // ends the linger
  job.reset();
  ASSERT_TRUE(testkit::WaitUntil([&] { return destroyed->load(); }));
  EXPECT_EQ(manager.FindThread("fixpatname"), nullptr);
  EXPECT_FALSE(manager.GetThreadProgress("fixpatname", progress, message));
  EXPECT_TRUE(weak.expired());
}

TEST(MaintenanceThreadManager, ThrowingJobLingersWithItsErrorAndLeavesTheList) {
  TMaintenanceThreadManager manager;
  auto job = std::make_shared<TGatedJob>("storemanageric", kLingerForever, true);
  auto destroyed = job->destroyed_;
  manager.AddThread(job);
  job->Start();
  job->Release();
  int progress = 0;
  std::string message;
  ASSERT_TRUE(testkit::WaitUntil([&] { return manager.GetThreadProgress("storemanageric", progress, message) && message == "disk full"; }));
  EXPECT_EQ(progress, 40);
  job->Terminate();
  job.reset();
  ASSERT_TRUE(testkit::WaitUntil([&] { return manager.Count() == 0 && destroyed->load(); }));
}

TEST(MaintenanceThreadManager, SecondJobOfOneNameIsFoundAfterTheFirstLeaves) {
  TMaintenanceThreadManager manager;
  auto first = std::make_shared<TGatedJob>("send1", 0);
  auto second = std::make_shared<TGatedJob>("send1", kLingerForever);
  manager.AddThread(first);
  manager.AddThread(second);
  second->Start();
  EXPECT_EQ(manager.FindThread("send1"), first);
  first->Start();
  first->Release();  // no linger: leaves at once
  ASSERT_TRUE(testkit::WaitUntil([&] { return manager.FindThread("send1") == second; }));
  EXPECT_EQ(manager.Count(), 1u);
  manager.Shutdown();  // ends the second job's work and linger, and joins it
  EXPECT_TRUE(second->Finished());
  EXPECT_EQ(manager.Count(), 0u);
}

// Pages that start a job by its name while one of that name may still be listed
// (running or lingering): of many requests at once exactly one job is listed, and
// another of that name is taken again only once the first has left.
TEST(MaintenanceThreadManager, AddIfAbsentListsOneJobOfANameAtATime) {
  TMaintenanceThreadManager manager;
  constexpr int kRequests = 16;
  std::vector<std::shared_ptr<TGatedJob>> jobs;
  for (int i = 0; i < kRequests; ++i) jobs.push_back(std::make_shared<TGatedJob>("integritycheck", 0));
  std::atomic<int> listed{0};
  std::vector<std::thread> requests;
  for (int i = 0; i < kRequests; ++i)
    requests.emplace_back([&, i] {
      if (manager.AddThreadIfAbsent(jobs[i])) ++listed;
    });
  for (auto& r : requests) r.join();
  EXPECT_EQ(listed.load(), 1);
  EXPECT_EQ(manager.Count(), 1u);
  auto running = std::static_pointer_cast<TGatedJob>(manager.FindThread("integritycheck"));
  ASSERT_NE(running, nullptr);
  // Another name is not held back by it.
  auto other = std::make_shared<TGatedJob>("olddataremover", 0);
  EXPECT_TRUE(manager.AddThreadIfAbsent(other));
  EXPECT_FALSE(manager.AddThreadIfAbsent(nullptr));
  running->Start();
  other->Start();
  auto again = std::make_shared<TGatedJob>("integritycheck", 0);
  EXPECT_FALSE(manager.AddThreadIfAbsent(again));
  running->Release();
  other->Release();
  ASSERT_TRUE(testkit::WaitUntil([&] { return manager.Count() == 0; }));
  EXPECT_TRUE(manager.AddThreadIfAbsent(again));
  again->Start();
  again->Release();
  ASSERT_TRUE(testkit::WaitUntil([&] { return manager.Count() == 0; }));
}

TEST(MaintenanceThreadManager, UnreferencedJobFreesItselfAfterItsLastAct) {
  TMaintenanceThreadManager manager;
  std::shared_ptr<std::atomic<bool>> destroyed;
  {
    auto job = std::make_shared<TGatedJob>("mail", 0);
    destroyed = job->destroyed_;
    job->Release();
    manager.AddThread(job);
    job->Start();
  }
  // Only the job itself and the list hold it: it leaves the list and is freed on its own thread.
  ASSERT_TRUE(testkit::WaitUntil([&] { return destroyed->load(); }));
  EXPECT_EQ(manager.Count(), 0u);
}

TEST(MaintenanceThread, TerminateEndsALongSleepAndCarriesNameAndStartTime) {
  TFixedClock clock(EncodeDateTime(2024, 5, 6, 7, 8, 9, 0));
  class TSleeper : public TMaintenanceThread {
   public:
    using TMaintenanceThread::TMaintenanceThread;
    std::atomic<int> result{-1};

   protected:
    void Work() override { result = InterruptibleSleep(kLingerForever) ? 1 : 0; }
  };
  auto job = std::make_shared<TSleeper>("sleeper", 0, clock);
  EXPECT_EQ(job->Name(), "sleeper");
  EXPECT_EQ(job->StartTime(), EncodeDateTime(2024, 5, 6, 7, 8, 9, 0));
  job->Start();
  job->Terminate();
  job->WaitFor();
  EXPECT_EQ(job->result.load(), 1);
}
