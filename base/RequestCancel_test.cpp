#include "base/RequestCancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vexo {
namespace {

// The time limit's timer: its action runs once when the time has passed, and never
// when the timer goes first (the destructor does not wait for the time either).
TEST(CancelTimer, FiresOnceWhenItsTimeHasPassedAndNeverAfterItWent) {
  std::mutex mutex;
  std::condition_variable changed;
  int calls = 0;
  {
    TCancelTimer timer(20, [&] {
      std::lock_guard<std::mutex> lock(mutex);
      ++calls;
      changed.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return calls > 0; }));
    EXPECT_TRUE(timer.Fired());
  }
  EXPECT_EQ(calls, 1);

  std::atomic<bool> ran{false};
  {
    TCancelTimer hour(3600 * 1000, [&] { ran = true; });
    EXPECT_FALSE(hour.Fired());
    TCancelTimer never(0, [&] { ran = true; });
    EXPECT_FALSE(never.Fired());
  }
  EXPECT_FALSE(ran);
}

// A shield takes the thread out of its request for its life: the request's cancel
// raises neither inside it nor does a hook attach there; outside, both work again.
TEST(CancelShield, WorkUnderAShieldIsOutsideTheRequest) {
  auto token = std::make_shared<TRequestCancel>();
  TCancelScope scope(token);
  token->Cancel();
  EXPECT_THROW(CheckRequestCancelled(), ERequestCancelled);
  {
    TCancelShield shield;
    EXPECT_EQ(CurrentRequest(), nullptr);
    EXPECT_NO_THROW(CheckRequestCancelled());
    EXPECT_NO_THROW(TCancelHook([] {}));
  }
  EXPECT_EQ(CurrentRequest(), token.get());
  EXPECT_THROW(CheckRequestCancelled(), ERequestCancelled);
}

// A request's own watch for its requester leaving starts only when the work asks
// for it, once, and only inside the request's scope.
TEST(CancelWhenRequesterLeaves, StartsTheTransportsWatchOnceInsideTheScope) {
  int started = 0;
  auto token = std::make_shared<TRequestCancel>();
  token->SetDepartureWatch([&] { ++started; });
  CancelWhenRequesterLeaves();  // outside every scope: nothing
  EXPECT_EQ(started, 0);
  {
    TCancelScope scope(token);
    EXPECT_EQ(started, 0);
    CancelWhenRequesterLeaves();
    CancelWhenRequesterLeaves();
  }
  EXPECT_EQ(started, 1);
  auto other = std::make_shared<TRequestCancel>();  // a transport that cannot tell
  TCancelScope scope(other);
  EXPECT_NO_THROW(CancelWhenRequesterLeaves());
}

// Once a request has begun to write, no cancel reaches it any more: not the stop's,
// not its requester's, and none of its hooks runs. A request cancelled before its
// first write raises there instead. Only a cancel that reached the work (a hook ran, or
// the work raised) counts as cutting it short.
TEST(RequestWrite, AWritingRequestIsNotCancelledAndACancelledOneDoesNotStartWriting) {
  auto writer = std::make_shared<TRequestCancel>();
  auto reader = std::make_shared<TRequestCancel>();
  auto idle = std::make_shared<TRequestCancel>();
  int hooksRun = 0;
  {
    TCancelScope scope(writer);
    TCancelHook hook([&] { ++hooksRun; });
    BeginRequestWrite();
    BeginRequestWrite();  // a second call changes nothing
    {
      TCancelScope readerScope(reader);
      TCancelHook readerHook([&] { ++hooksRun; });
      TCancelScope idleScope(idle);
      EXPECT_EQ(CancelAllRequests(), 2);
    }
    writer->Cancel();
    EXPECT_FALSE(writer->Cancelled());
    EXPECT_TRUE(writer->Writing());
    EXPECT_NO_THROW(CheckRequestCancelled());
  }
  EXPECT_EQ(hooksRun, 1);  // the reader's
  EXPECT_TRUE(reader->CancelledByStop());
  EXPECT_TRUE(reader->CutShort());
  EXPECT_TRUE(idle->Cancelled());
  EXPECT_FALSE(idle->CutShort());  // nothing of it was reached...
  {
    TCancelScope scope(idle);
    EXPECT_THROW(BeginRequestWrite(), ERequestCancelled);  // ...until its work met the cancel
    EXPECT_FALSE(idle->Writing());
    TCancelShield shield;
    EXPECT_NO_THROW(BeginRequestWrite());  // work outside the request
  }
  EXPECT_TRUE(idle->CutShort());
  auto left = std::make_shared<TRequestCancel>();
  left->Cancel();
  EXPECT_FALSE(left->CancelledByStop());

  RefuseNewRequests(true);
  EXPECT_TRUE(RefusingNewRequests());
  auto late = std::make_shared<TRequestCancel>();
  {
    TCancelScope scope(late);
    EXPECT_TRUE(late->CancelledByStop());
  }
  RefuseNewRequests(false);
  EXPECT_FALSE(RefusingNewRequests());
}

}  // namespace
}  // namespace vexo
