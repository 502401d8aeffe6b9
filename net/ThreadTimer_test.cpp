#include "net/ThreadTimer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/Event.h"
#include "base/Log.h"

#include "testkit/net/TestEchoServer.h"

namespace vexo {
namespace {

using namespace std::chrono_literals;
using TSteady = std::chrono::steady_clock;

using testkit::WaitUntil;

TEST(ThreadTimer, CallsOnlyWhenEnabledWithHandler) {
  std::atomic<int> calls{0};
  TThreadTimer timer;
  EXPECT_FALSE(timer.GetEnabled());
  EXPECT_EQ(timer.GetInterval(), 50);
  timer.SetInterval(1);
  timer.SetOnTimer([&](TThreadTimerDriver&) { ++calls; });
  // Deliberate: a call that must not come has no event to wait for; these many
  // intervals are the time it is given to show.
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(calls.load(), 0);  // handler but not enabled

  TThreadTimer noHandler;
  noHandler.SetInterval(1);
  noHandler.SetEnabled(true);  // enabled but no handler: nothing to call, no fault

  timer.SetEnabled(true);
  EXPECT_TRUE(WaitUntil([&] { return calls.load() >= 3; }));
  timer.SetEnabled(false);
  int after = calls.load();
  std::this_thread::sleep_for(40ms);  // deliberate: time for a call that must not come
  EXPECT_EQ(calls.load(), after);  // no call once SetEnabled(false) has returned
}

TEST(ThreadTimer, PeriodIsIntervalPlusHandlerTime) {
  std::vector<TSteady::time_point> starts;
  std::mutex m;
  TThreadTimer timer;
  timer.SetInterval(40);
  timer.SetOnTimer([&](TThreadTimerDriver&) {
    {
      std::lock_guard<std::mutex> g(m);
      starts.push_back(TSteady::now());
    }
    std::this_thread::sleep_for(30ms);  // deliberate: the handler's run time is what is measured
  });
  timer.SetEnabled(true);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> g(m);
    return starts.size() >= 3;
  }));
  timer.SetEnabled(false);
  std::lock_guard<std::mutex> g(m);
  for (size_t i = 1; i < starts.size(); ++i)
    EXPECT_GE(starts[i] - starts[i - 1], 70ms) << "call " << i;
}

TEST(ThreadTimer, OverdueTimerFiresSoonAfterEnabling) {
  TEvent fired;
  TThreadTimer timer;
  timer.SetInterval(600);
  timer.SetOnTimer([&](TThreadTimerDriver&) { fired.SetEvent(); });
  std::this_thread::sleep_for(650ms);  // deliberate: the interval must pass since creation
  auto t0 = TSteady::now();
  timer.SetEnabled(true);
  ASSERT_EQ(fired.WaitFor(5000), TWaitResult::wrSignaled);
  // Within one sleep step of 200 ms, not a whole interval counted from enabling.
  EXPECT_LT(TSteady::now() - t0, 450ms);
}

TEST(ThreadTimer, ThrowingHandlerKeepsTimerRunning) {
  std::atomic<int> calls{0};
  TThreadTimer timer;
  timer.SetInterval(1);
  timer.SetOnTimer([&](TThreadTimerDriver&) {
    ++calls;
    if (calls.load() % 2 == 1) throw std::runtime_error("handler failure");
    throw 42;  // not even an exception class
  });
  timer.SetEnabled(true);
  EXPECT_TRUE(WaitUntil([&] { return calls.load() >= 4; }));
  timer.SetEnabled(false);
  // Each failure is logged as an error.
  std::vector<std::string> lines;
  ServerLog().GetLogLines(lines);
  auto has = [&](const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(has("[ThreadTimer] Exception in timer handler: handler failure"));
  EXPECT_TRUE(has("[ThreadTimer] Unknown exception in timer handler."));
}

TEST(ThreadTimer, HandlerMayChangeItsOwnTimer) {
  std::atomic<int> calls{0};
  TThreadTimer timer;
  timer.SetInterval(0);
  timer.SetOnTimer([&](TThreadTimerDriver&) {
    ++calls;
    timer.SetEnabled(false);  // re-entrant locks: no deadlock
  });
  timer.SetEnabled(true);
  ASSERT_TRUE(WaitUntil([&] { return calls.load() == 1 && !timer.GetEnabled(); }));
  std::this_thread::sleep_for(30ms);  // deliberate: time for a call that must not come
  EXPECT_EQ(calls.load(), 1);
}

TEST(ThreadTimer, DestroyWaitsForRunningHandler) {
  TEvent entered, release;
  std::atomic<bool> handlerDone{false};
  auto timer = std::make_unique<TThreadTimer>();
  timer->SetInterval(1);
  timer->SetOnTimer([&](TThreadTimerDriver&) {
    entered.SetEvent();
    release.WaitFor(5000);
    handlerDone = true;
  });
  timer->SetEnabled(true);
  ASSERT_EQ(entered.WaitFor(5000), TWaitResult::wrSignaled);
  std::atomic<bool> destroyed{false};
  std::thread killer([&] {
    timer.reset();
    destroyed = true;
  });
  std::this_thread::sleep_for(30ms);  // deliberate: time for a destruction that must not end yet
  EXPECT_FALSE(destroyed.load());
  release.SetEvent();
  killer.join();
  EXPECT_TRUE(handlerDone.load());
  EXPECT_TRUE(destroyed.load());
}

}  // namespace
}  // namespace vexo
