#include "storage/JobThreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/Event.h"
#include "testkit/TestKit.h"

namespace vexo {
namespace {

using testkit::WaitUntil;

// A gate the jobs of a test wait at until the test opens it.
class TGate {
 public:
  void Pass() {
    ++waiting_;
    open_.WaitFor(-1);
  }
  void Open() { open_.SetEvent(); }
  int Waiting() const { return waiting_; }

 private:
  TEvent open_{/*manualReset=*/true};
  std::atomic<int> waiting_{0};
};

// A job never waits for a thread: a job that waits for one started after it (as the
// row waits for the object's hash) ends, whatever the number of idle threads.
TEST(JobThreadsTest, AJobWaitingForALaterJobEnds) {
  for (size_t maxIdle : {0u, 1u}) {
    TJobThreads threads(maxIdle);
    TGate gate;
    std::atomic<int> done{0};
    std::vector<TJobThreads::TJob> jobs;
    for (int i = 0; i < 4; ++i) jobs.push_back(threads.Start([&] {
      gate.Pass();
      ++done;
    }));
    ASSERT_TRUE(WaitUntil([&] { return gate.Waiting() == 4; })) << "max idle " << maxIdle;
    TJobThreads::TJob opener = threads.Start([&] { gate.Open(); });
    for (auto& job : jobs) job.Wait();
    EXPECT_EQ(done.load(), 4) << "max idle " << maxIdle;
  }
}

// Wait returns only after the job's effects, also for a job that threw; a waited
// job leaves its thread idle for the next one, which then runs on it.
TEST(JobThreadsTest, WaitSeesTheJobDoneAndTheThreadIsReused) {
  TJobThreads threads(4);
  std::thread::id first;
  int value = 0;
  TJobThreads::TJob job = threads.Start([&] {
    first = std::this_thread::get_id();
    std::this_thread::yield();
    value = 42;
  });
  job.Wait();
  EXPECT_EQ(value, 42);
  ASSERT_TRUE(WaitUntil([&] { return threads.IdleCount() == 1; }));
  TJobThreads::TJob failing = threads.Start([] { throw std::runtime_error("fails"); });
  failing.Wait();
  ASSERT_TRUE(WaitUntil([&] { return threads.IdleCount() == 1; }));
  std::thread::id second;
  TJobThreads::TJob next = threads.Start([&] { second = std::this_thread::get_id(); });
  next.Wait();
  EXPECT_EQ(second, first);
  EXPECT_EQ(threads.ThreadCount(), 1u);
}

// Of many threads made for jobs running at once, only MaxIdle stay once they end.
TEST(JobThreadsTest, OnlyMaxIdleThreadsStay) {
  TJobThreads threads(2);
  TGate gate;
  std::vector<TJobThreads::TJob> jobs;
  for (int i = 0; i < 5; ++i) jobs.push_back(threads.Start([&] { gate.Pass(); }));
  ASSERT_TRUE(WaitUntil([&] { return gate.Waiting() == 5; }));
  EXPECT_EQ(threads.ThreadCount(), 5u);
  gate.Open();
  for (auto& job : jobs) job.Wait();
  EXPECT_TRUE(WaitUntil([&] { return threads.ThreadCount() == 2 && threads.IdleCount() == 2; }))
      << threads.ThreadCount() << " threads, " << threads.IdleCount() << " idle";
  // The threads that went away are joined: new jobs still run.
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) jobs[i] = threads.Start([&] { ++ran; });
  for (auto& job : jobs) job.Wait();
  EXPECT_EQ(ran.load(), 3);
}

// A job handle that goes out of scope, and threads that are freed, wait for the
// running job (as a joined std::thread would) instead of leaving it behind.
TEST(JobThreadsTest, HandleAndThreadsWaitForTheRunningJob) {
  for (bool freeThreads : {false, true}) {
    std::atomic<bool> finished{false};
    TGate gate;
    TJobThreads::TJob outlives;
    std::thread opener;
    {
      TJobThreads threads(1);
      TJobThreads::TJob job = threads.Start([&] {
        gate.Pass();
        finished = true;
      });
      ASSERT_TRUE(WaitUntil([&] { return gate.Waiting() == 1; }));
      if (freeThreads) outlives = std::move(job);  // only the threads' destructor is left to wait
      opener = std::thread([&] { gate.Open(); });  // opens while a destructor waits
    }
    EXPECT_TRUE(finished.load()) << (freeThreads ? "threads freed" : "handle gone");
    opener.join();
  }
}

}  // namespace
}  // namespace vexo
