#pragma once
// Cancellation of work done for a requester that may leave (a DICOM association's
// C-FIND, C-MOVE or C-GET) or that the server's stop ends.
//
// The request's own thread runs inside a TCancelScope of its TRequestCancel; any
// other thread (the one that sees the requester leave, the stop of the server) calls
// Cancel. From then on:
// - the lower layers that the thread reaches check RequestCancelled() at every row
//   and sub-operation and raise ERequestCancelled (CheckRequestCancelled), so the
//   thread unwinds and gives back what it borrowed;
// - every hook the thread attached (a running database statement: the pool attaches
//   a hook that cancels it through the client library; a wait for a pooled
//   connection: a hook that wakes the waiter) is called once, on the cancelling
//   thread, while the attaching thread cannot detach it.
// Every request token is listed in one process-wide registry while a scope holds it,
// so that the stop of the server can cancel them all (CancelAllRequests).
//
// Requests are: a DICOM association's query or retrieve, a web request (each page
// and REST call, on its worker). Work a thread does
// for others besides its requester (a group commit carrying other savers' rows) runs
// under a TCancelShield, outside the request.
//
// A request that has begun to write (BeginRequestWrite: the database layer calls it
// before the first statement that changes data, the storage before it writes a stored
// file) is no longer cancelled by anything: a write of several steps runs to its end,
// and the stop of the server waits for it, so that no stop leaves a write half-done. A
// request cancelled before its first write raises at that write, so it wrote nothing.
// Work that is whole in itself and only accompanies a request (its access log row, its
// session's renewal) runs under a TCancelShield and does not count as its write.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/Exceptions.h"

namespace vexo {

// Raised where a cancelled request's work stops. Made on the request's own thread, it
// marks the request as cut short by its cancel (TRequestCancel::CutShort).
class ERequestCancelled : public EVexoException {
 public:
  explicit ERequestCancelled(const std::string& msg);
};

// Why a request was cancelled.
enum class TCancelReason { Requester, Stop };

// A request as the stop of the server names it in the log.
struct TRunningRequest {
  std::string Method, Path, User;  // as described; empty when not known
  int64_t RunningMs = 0;           // since its token was made
};

class TRequestCancel {
 public:
  TRequestCancel() = default;
  TRequestCancel(const TRequestCancel&) = delete;
  TRequestCancel& operator=(const TRequestCancel&) = delete;

  // Marks the request cancelled and calls every attached hook. Thread-safe; a second
  // call does nothing, and so does a call once the request has begun to write.
  void Cancel(TCancelReason reason = TCancelReason::Requester);
  // Lock-free: callers may hold their own locks, which hooks may take.
  bool Cancelled() const { return cancelled_.load(); }
  // Cancelled by the stop of the server (a request that started while it stops too).
  bool CancelledByStop() const { return stopped_.load(); }
  // Whether the cancel reached the request's work: a hook of it ran (a statement or a
  // wait was ended) or ERequestCancelled was raised on its thread. A request cancelled
  // while it did nothing the cancel could end, and that ended untouched, was not.
  bool CutShort() const { return cutShort_.load(); }
  // From now on no cancel reaches the request; false (nothing changes) when it was
  // cancelled already.
  bool BeginWrite();
  bool Writing() const { return writing_.load(); }

  using THook = std::function<void()>;
  // Attaches a hook, called by Cancel while it stays attached; when the request is
  // already cancelled it is not attached and 0 is returned (the caller raises).
  // Detach waits for a running hook to end, so a hook never outlives what it touches.
  uint64_t Attach(THook hook);
  void Detach(uint64_t id);

  // How the request's transport starts watching for its requester leaving (the web
  // worker: a watch of the client's connection, base of CancelWhenRequesterLeaves).
  // Set by the transport before the scope; called at most once, on the request's own
  // thread, and never after the scope ended.
  void SetDepartureWatch(std::function<void()> start) { departureWatch_ = std::move(start); }

  // What the request is, for the log of a stop that waits for it: its method and path
  // (the transport never hands over a query, which may carry patient data or secrets)
  // and, once its session is known, the login name of its user. Control characters
  // become "?" and overlong texts are cut, so that a client cannot forge log lines.
  // Thread-safe.
  void Describe(const std::string& method, const std::string& path);
  void SetUser(const std::string& login);
  TRunningRequest Description() const;

 private:
  friend void CancelWhenRequesterLeaves();
  friend class ERequestCancelled;
  mutable std::mutex mutex_;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> cutShort_{false};
  std::atomic<bool> writing_{false};
  uint64_t nextID_ = 1;
  std::vector<std::pair<uint64_t, THook>> hooks_;
  std::function<void()> departureWatch_;  // the request's own thread only
  const std::chrono::steady_clock::time_point made_ = std::chrono::steady_clock::now();
  mutable std::mutex describeMutex_;  // apart from mutex_, which a running hook holds
  std::string method_, path_, user_;
};

// Makes token the calling thread's request for the scope's life (scopes nest; the
// inner one wins) and lists it for CancelAllRequests.
class TCancelScope {
 public:
  explicit TCancelScope(std::shared_ptr<TRequestCancel> token);
  ~TCancelScope();
  TCancelScope(const TCancelScope&) = delete;
  TCancelScope& operator=(const TCancelScope&) = delete;

 private:
  std::shared_ptr<TRequestCancel> token_;
  TRequestCancel* outer_;
};

// The calling thread's request, nullptr outside every scope.
TRequestCancel* CurrentRequest();
// True when the calling thread's request was cancelled.
bool RequestCancelled();
// Raises ERequestCancelled("The request was cancelled.") when it was.
void CheckRequestCancelled();
// The calling thread's request begins to write (see above): from now on no cancel
// reaches it. Raises ERequestCancelled when it was cancelled before, so that nothing is
// written. Nothing outside every scope and under a TCancelShield.
void BeginRequestWrite();
// Cancels every request a scope holds now (the stop of the server), but for those that
// have begun to write; the number cancelled.
int CancelAllRequests();
// While on, every scope made is cancelled at once: requests that start during the
// stop of the server end at their first row instead of holding the stop, and write
// nothing.
void RefuseNewRequests(bool refuse);
// Whether RefuseNewRequests is on (the server is stopping or restarting).
bool RefusingNewRequests();
// The requests that have begun to write and still run (other than the calling
// thread's own).
int WritingRequests();
// Returns once WritingRequests() is 0: the stop of the server calls it once new
// requests are refused and the listeners ended, before the storage and the database
// go, however long a write of several steps takes.
void WaitForWritingRequests();
// The same for at most ms milliseconds; whether none is writing any more.
bool WaitForWritingRequests(long ms);
// The requests that have begun to write and still run (other than the calling thread's
// own), oldest first.
std::vector<TRunningRequest> DescribeWritingRequests();
// Waits at most ms milliseconds until no scope but the calling thread's own is open:
// the requests the stop cancelled have unwound; whether they all have.
bool WaitForAllRequests(long ms);
// Has the calling thread's request cancelled when its requester leaves, for the rest
// of its scope, where its transport can tell (a web client that closed its
// connection); nothing otherwise. For work whose answer is worth nothing to anyone
// else: a page that changes data does not ask for it.
void CancelWhenRequesterLeaves();

// Runs the enclosed work of the calling thread outside its request, for the shield's
// life: the request's cancel neither raises in it nor cancels its statements.
class TCancelShield {
 public:
  TCancelShield();
  ~TCancelShield();
  TCancelShield(const TCancelShield&) = delete;
  TCancelShield& operator=(const TCancelShield&) = delete;

 private:
  TRequestCancel* outer_;
};

// Calls action once, on a thread of its own, when ms milliseconds have passed, unless
// the timer is destroyed first; the destructor waits for an action under way, so
// the action never outlives what it touches. ms <= 0: never. For time limits of work
// that a cancel ends (a statement's CancelOperation).
class TCancelTimer {
 public:
  TCancelTimer(long ms, std::function<void()> action);
  ~TCancelTimer();
  TCancelTimer(const TCancelTimer&) = delete;
  TCancelTimer& operator=(const TCancelTimer&) = delete;
  // Whether the action ran or is running.
  bool Fired() const { return fired_.load(); }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool ended_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

// Attaches a hook to the calling thread's request for one scope; nothing outside
// every scope. Raises ERequestCancelled when the request is already cancelled.
class TCancelHook {
 public:
  explicit TCancelHook(TRequestCancel::THook hook);
  ~TCancelHook();
  TCancelHook(const TCancelHook&) = delete;
  TCancelHook& operator=(const TCancelHook&) = delete;

 private:
  TRequestCancel* token_;
  uint64_t id_ = 0;
};

}  // namespace vexo
