/*
 * Matches incoming packets to outstanding requests by id and wakes the callers waiting for them.
 * The manager owns the requests in a vector under lock_; DispatchAnswer looks one up and appends
 * the packet, while WaitForAnswers blocks on the request's event. The sweep in CheckDeadlines sets
 * the same event, so a waiter checks count and clock again after each wake.
 */
#include "net/CommonRequest.h"

#include <algorithm>
#include <stdexcept>

namespace vexo {

TRequest::TRequest(int32_t id, int32_t timeoutMs, uint8_t opcode, const TClock& clock)
    : clock_(clock), opcode_(opcode), id_(id), deadline_(clock.Now() + timeoutMs / kMSecsPerDay) {}

TBlockingRequest::TBlockingRequest(int32_t id, int32_t timeoutMs, uint8_t opcode, const TClock& clock)
    : TRequest(id, timeoutMs, opcode, clock), timeoutMs_(timeoutMs) {
  waitable_ = true;
}

void TBlockingRequest::AddAnswer(std::unique_ptr<TPeerPacket> packet) {
  {
    std::lock_guard<std::mutex> g(answersLock_);
    answers_.push_back(std::move(packet));
  }
  // The packet is stored before the count goes up, so whoever sees the count can already read the
  // packet. With 3 expected, the third call gets 2 from fetch_add and sets the event.
  if (answerCount_.fetch_add(1) + 1 == expectedCount_.load()) event_.SetEvent();
}

bool TBlockingRequest::WaitForAnswers(int32_t count) {
  // Stored before the count is read: an answer arriving now either sees the new expectation and
  // signals, or is already counted by the loop.
  expectedCount_.store(count);
  while (answerCount_.load() < count && clock_.Now() <= deadline_) event_.WaitFor(-1);
  return answerCount_.load() >= count;
}

TPeerPacket* TBlockingRequest::GetAnswer(int32_t index) {
  std::lock_guard<std::mutex> g(answersLock_);
  if (index < 0 || static_cast<size_t>(index) >= answers_.size())
    throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
  return answers_[index].get();
}

TRequestManager::TRequestManager(const TClock& clock, int32_t sweepIntervalMs) : clock_(clock) {
  timer_ = std::make_unique<TThreadTimer>();
  timer_->SetInterval(sweepIntervalMs);
  timer_->SetOnTimer([this](TThreadTimerDriver&) { CheckDeadlines(); });
  timer_->SetEnabled(true);
}

TRequestManager::~TRequestManager() {
  // The handler takes lock_ too, so the timer goes before the mutex is locked.
  timer_.reset();
  std::lock_guard<std::mutex> g(lock_);
  requests_.clear();
}

TBlockingRequest* TRequestManager::CreateRequest(int32_t timeoutMs, uint8_t opcode) {
  int32_t id;
  {
    std::lock_guard<std::mutex> g(lock_);
    // Ids run 1 .. 2147483647, -2147483648 .. -1, 1 ..: 0 marks a packet of no request.
    lastID_ = lastID_ == INT32_MAX ? INT32_MIN : lastID_ + 1;
    id = lastID_;
    // With lastID_ at -2, this call hands out -1 and the next one 1.
    if (lastID_ == -1) lastID_ = 0;
  }
  auto request = std::make_unique<TBlockingRequest>(id, timeoutMs, opcode, clock_);
  TBlockingRequest* result = request.get();
  std::lock_guard<std::mutex> g(lock_);
  requests_.push_back(std::move(request));
  return result;
}

void TRequestManager::ReleaseRequest(TBlockingRequest* request) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = std::find_if(requests_.begin(), requests_.end(),
                         [request](const std::unique_ptr<TRequest>& r) { return r.get() == request; });
  if (it != requests_.end()) requests_.erase(it);
}

TRequest* TRequestManager::FindRequest(int32_t id) {
  for (auto& r : requests_)
    if (r->ID() == id) return r.get();
  return nullptr;
}

void TRequestManager::DispatchAnswer(std::unique_ptr<TPeerPacket> packet) {
  if (!packet) return;
  // Held through AddAnswer, so ReleaseRequest cannot free the request meanwhile.
  std::lock_guard<std::mutex> g(lock_);
  auto* request = dynamic_cast<TBlockingRequest*>(FindRequest(packet->RequestID()));
  if (request) request->AddAnswer(std::move(packet));
  // Otherwise the packet is freed here: late or unknown answers are dropped.
}

void TRequestManager::CheckDeadlines() {
  std::lock_guard<std::mutex> g(lock_);
  TDateTime now = clock_.Now();
  // Strictly past, to match the <= in WaitForAnswers: a waiter woken exactly at the deadline would
  // only wait again.
  for (auto& r : requests_)
    if (r->Waitable() && r->Deadline() < now) static_cast<TBlockingRequest*>(r.get())->Signal();
}

void TRequestManager::SetLastID(int32_t value) {
  std::lock_guard<std::mutex> g(lock_);
  lastID_ = value;
}

}  // namespace vexo
