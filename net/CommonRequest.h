#pragma once
// Blocking requests to peers. A caller creates a request in a request manager,
// sends packets carrying its id to the peers, waits for the answers it expects or
// for the request's deadline, reads the answers and releases the request. The
// transport hands every answer packet to DispatchAnswer; a timer sweeps the
// outstanding requests once a second and wakes every waiter past its deadline.
//
// Calling order: CreateRequest; send; WaitForAnswers; GetAnswer; ReleaseRequest
// (also when anything on the way fails). Late answers (after release) are dropped.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "net/PeerPacket.h"
#include "net/ThreadTimer.h"
#include "base/DateTime.h"
#include "base/Event.h"

namespace vexo {

class TRequest {
 public:
  TRequest(int32_t id, int32_t timeoutMs, uint8_t opcode, const TClock& clock = TClock::System());
  virtual ~TRequest() = default;
  TRequest(const TRequest&) = delete;
  TRequest& operator=(const TRequest&) = delete;

  bool Waitable() const { return waitable_; }
  uint8_t Opcode() const { return opcode_; }
  int32_t ID() const { return id_; }
  TDateTime Deadline() const { return deadline_; }

 protected:
  const TClock& clock_;
  bool waitable_ = false;
  uint8_t opcode_;
  int32_t id_;
  TDateTime deadline_;
};

class TBlockingRequest : public TRequest {
 public:
  TBlockingRequest(int32_t id, int32_t timeoutMs, uint8_t opcode, const TClock& clock = TClock::System());

  // Takes over the packet; sets the event when the expected count is reached.
  virtual void AddAnswer(std::unique_ptr<TPeerPacket> packet);
  // Waits until count answers are in or the deadline has passed (the manager's
  // sweep wakes it). True when at least count answers arrived.
  bool WaitForAnswers(int32_t count);
  // The answers in order of arrival; the packet belongs to the request and is freed
  // with it. Throws std::out_of_range for an index outside 0..AnswerCount-1.
  TPeerPacket* GetAnswer(int32_t index);
  int32_t AnswerCount() const { return answerCount_.load(); }
  int32_t TimeoutMs() const { return timeoutMs_; }
  void Signal() { event_.SetEvent(); }

 private:
  TEvent event_{false, false};
  std::atomic<int32_t> answerCount_{0};
  std::atomic<int32_t> expectedCount_{0};
  int32_t timeoutMs_;
  std::mutex answersLock_;  // appending and reading go through it, so a late answer is safe
  std::vector<std::unique_ptr<TPeerPacket>> answers_;
};

class TRequestManager {
 public:
  // The deadline sweep runs every sweepIntervalMs on the manager's own timer.
  explicit TRequestManager(const TClock& clock = TClock::System(), int32_t sweepIntervalMs = 1000);
  // Stops the timer first, then frees every outstanding request. No caller may
  // still wait on a request.
  virtual ~TRequestManager();
  TRequestManager(const TRequestManager&) = delete;
  TRequestManager& operator=(const TRequestManager&) = delete;

  // A new request with the next id; the manager owns it until ReleaseRequest.
  virtual TBlockingRequest* CreateRequest(int32_t timeoutMs, uint8_t opcode);
  void ReleaseRequest(TBlockingRequest* request);
  // Hands an answer to the request with the packet's id; frees it when there is none.
  void DispatchAnswer(std::unique_ptr<TPeerPacket> packet);
  // The timer's handler: signals every waitable request whose deadline has passed.
  void CheckDeadlines();

  // For tests of the id sequence.
  void SetLastID(int32_t value);

 protected:
  // The first outstanding request with that id; the caller holds lock_.
  TRequest* FindRequest(int32_t id);

 private:
  const TClock& clock_;
  std::mutex lock_;  // LastID, Requests and every AddAnswer
  int32_t lastID_ = 0;
  std::vector<std::unique_ptr<TRequest>> requests_;
  std::unique_ptr<TThreadTimer> timer_;
};

// The replication's manager.
class TRepRequestManager : public TRequestManager {
 public:
  using TRequestManager::TRequestManager;
};

}  // namespace vexo
