#include "net/CommonRequest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace vexo {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<TPeerPacket> Answer(int32_t id, const std::string& text = "") {
  auto p = std::make_unique<TTCPPeerPacket>();
  p->SetOpcode(1);
  p->SetRequestID(id);
  p->Payload().Write(text);
  return p;
}

constexpr double kSecond = 1.0 / 86400.0;

TEST(RequestManager, IdSequenceSkipsZero) {
  TFixedClock clock(45000.0);
  TRequestManager m(clock);
  auto* a = m.CreateRequest(1000, 2);
  auto* b = m.CreateRequest(1000, 2);
  EXPECT_EQ(a->ID(), 1);
  EXPECT_EQ(b->ID(), 2);
  EXPECT_EQ(a->Opcode(), 2);
  EXPECT_TRUE(a->Waitable());
  EXPECT_DOUBLE_EQ(a->Deadline(), 45000.0 + 1000 / kMSecsPerDay);
  m.ReleaseRequest(a);
  m.ReleaseRequest(b);

  m.SetLastID(INT32_MAX);
  auto* c = m.CreateRequest(1000, 2);
  EXPECT_EQ(c->ID(), INT32_MIN);
  m.SetLastID(-2);
  auto* d = m.CreateRequest(1000, 2);
  auto* e = m.CreateRequest(1000, 2);
  EXPECT_EQ(d->ID(), -1);
  EXPECT_EQ(e->ID(), 1);
  for (auto* r : {c, d, e}) m.ReleaseRequest(r);
}

TEST(RequestManager, AnswersReachTheirRequestOnly) {
  TFixedClock clock(45000.0);
  TRequestManager m(clock);
  auto* r = m.CreateRequest(5000, 2);
  m.DispatchAnswer(Answer(0, "none"));      // id 0 belongs to no request
  m.DispatchAnswer(Answer(r->ID() + 1));    // unknown id: freed, no fault
  EXPECT_EQ(r->AnswerCount(), 0);
  m.DispatchAnswer(Answer(r->ID(), "first"));
  EXPECT_EQ(r->AnswerCount(), 1);
  EXPECT_TRUE(r->WaitForAnswers(1));  // already there: returns at once
  EXPECT_TRUE(r->WaitForAnswers(0));
  EXPECT_EQ(r->GetAnswer(0)->Payload().Bytes(), "first");
  EXPECT_THROW(r->GetAnswer(1), std::out_of_range);
  EXPECT_THROW(r->GetAnswer(-1), std::out_of_range);
  int32_t id = r->ID();
  m.ReleaseRequest(r);
  m.DispatchAnswer(Answer(id, "late"));  // released: dropped without a trace
}

TEST(RequestManager, WaitSucceedsWhenTheLastAnswerArrives) {
  TFixedClock clock(45000.0);
  TRequestManager m(clock);
  auto* r = m.CreateRequest(5000, 2);
  std::atomic<bool> result{false}, done{false};
  std::thread waiter([&] {
    result = r->WaitForAnswers(3);
    done = true;
  });
  m.DispatchAnswer(Answer(r->ID(), "a"));
  m.DispatchAnswer(Answer(r->ID(), "b"));
  std::this_thread::sleep_for(20ms);  // deliberate: time for a return that must not come yet
  EXPECT_FALSE(done.load());
  m.DispatchAnswer(Answer(r->ID(), "c"));
  waiter.join();
  EXPECT_TRUE(result.load());
  EXPECT_EQ(r->GetAnswer(2)->Payload().Bytes(), "c");
  m.ReleaseRequest(r);
}

TEST(RequestManager, WaitTimesOutAtTheSweepAfterTheDeadline) {
  TFixedClock clock(45000.0);
  TRequestManager m(clock, 5);  // a fast sweep; time itself moves only by the clock
  auto* r = m.CreateRequest(1000, 2);
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = r->WaitForAnswers(3) ? 1 : 0; });
  m.DispatchAnswer(Answer(r->ID(), "a"));
  m.DispatchAnswer(Answer(r->ID(), "b"));
  clock.Advance(1000 / kMSecsPerDay);  // exactly at the deadline: not yet passed
  std::this_thread::sleep_for(30ms);  // deliberate: several sweeps, none of which may end the wait
  EXPECT_EQ(result.load(), -1);
  clock.Advance(kSecond);
  waiter.join();
  EXPECT_EQ(result.load(), 0);
  // The answers that did arrive stay readable until release.
  EXPECT_EQ(r->GetAnswer(0)->Payload().Bytes(), "a");
  EXPECT_EQ(r->GetAnswer(1)->Payload().Bytes(), "b");
  m.ReleaseRequest(r);
}

}  // namespace
}  // namespace vexo
