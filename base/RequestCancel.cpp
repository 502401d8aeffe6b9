/*
 * Tracks the request each thread works for and lets other threads cancel it. A scope points the
 * thread-local tCurrent at its token and lists the token in a registry shared by the process; the
 * free functions act on tCurrent or walk that list. Inside a token, one mutex decides between a
 * cancel and the start of a write, so whichever comes first shuts out the other. Waiters sleep on
 * the registry's condition variable, which is signalled when a scope ends.
 */
#include "base/RequestCancel.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace vexo {

namespace {

// Not owning: the scope that set it holds the shared_ptr. Null outside every scope and under a
// shield, which turns the checks below into no-ops.
thread_local TRequestCancel* tCurrent = nullptr;

struct TRegistry {
  std::mutex mutex;
  std::condition_variable scopeEnded;
  bool refuse = false;
  std::vector<std::shared_ptr<TRequestCancel>> live;  // one entry per open scope
};

TRegistry& Registry() {
  static TRegistry* registry = new TRegistry;  // outlives threads still ending at exit
  return *registry;
}

}  // namespace

ERequestCancelled::ERequestCancelled(const std::string& msg) : EVexoException(msg) {
  // Under a shield tCurrent is null, so an exception made there leaves the request unmarked.
  if (tCurrent != nullptr && tCurrent->Cancelled()) tCurrent->cutShort_ = true;
}

void TRequestCancel::Cancel(TCancelReason reason) {
  // Hooks run under the lock: Detach waits for them, so what a hook touches lives
  // until it returned.
  std::lock_guard<std::mutex> guard(mutex_);
  if (writing_ || cancelled_) return;
  // Set before cancelled_, so a thread that sees the cancel also sees its reason.
  if (reason == TCancelReason::Stop) stopped_ = true;
  cancelled_ = true;
  if (!hooks_.empty()) cutShort_ = true;
  // The mutex is not recursive: a hook must not call Cancel, BeginWrite, Attach or Detach on this
  // same token, or it deadlocks. Cancelled() stays usable, and already returns true here.
  for (auto& [id, hook] : hooks_) {
    try {
      hook();
    } catch (...) {
      // A hook that fails leaves the row checks to stop the work.
    }
  }
}

bool TRequestCancel::BeginWrite() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (cancelled_) return false;
  writing_ = true;
  return true;
}

uint64_t TRequestCancel::Attach(THook hook) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (cancelled_) return 0;
  // Ids start at 1, which leaves 0 free to mean "not attached".
  uint64_t id = nextID_++;
  hooks_.emplace_back(id, std::move(hook));
  return id;
}

void TRequestCancel::Detach(uint64_t id) {
  std::lock_guard<std::mutex> guard(mutex_);
  hooks_.erase(std::remove_if(hooks_.begin(), hooks_.end(), [id](const auto& h) { return h.first == id; }),
               hooks_.end());
}

namespace {

// Text a client sent, as the log may hold it: one line, of bounded length.
std::string LogSafe(const std::string& text, size_t limit) {
  std::string safe = text.substr(0, limit);
  // The cast keeps bytes from 0x80 up, which a signed char would make negative and so turn into
  // "?". With limit 16, a text of 20 bytes ends as 16 bytes plus "...", 19 in all.
  for (char& c : safe)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  if (text.size() > limit) safe += "...";
  return safe;
}

constexpr size_t kLoggedMethod = 16, kLoggedPath = 200, kLoggedUser = 64;

}  // namespace

void TRequestCancel::Describe(const std::string& method, const std::string& path) {
  std::string m = LogSafe(method, kLoggedMethod), p = LogSafe(path, kLoggedPath);
  std::lock_guard<std::mutex> guard(describeMutex_);
  method_ = std::move(m);
  path_ = std::move(p);
}

void TRequestCancel::SetUser(const std::string& login) {
  std::string u = LogSafe(login, kLoggedUser);
  std::lock_guard<std::mutex> guard(describeMutex_);
  user_ = std::move(u);
}

TRunningRequest TRequestCancel::Description() const {
  TRunningRequest r;
  {
    std::lock_guard<std::mutex> guard(describeMutex_);
    r.Method = method_;
    r.Path = path_;
    r.User = user_;
  }
  r.RunningMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - made_).count();
  return r;
}

TCancelScope::TCancelScope(std::shared_ptr<TRequestCancel> token) : token_(std::move(token)), outer_(tCurrent) {
  tCurrent = token_.get();
  bool refused;
  {
    std::lock_guard<std::mutex> guard(Registry().mutex);
    Registry().live.push_back(token_);
    // Read under the same lock that lists the token: a scope opened before refusal is switched on
    // is already in the list for a later CancelAllRequests, and one opened after it sees the flag.
    refused = Registry().refuse;
  }
  // Called with the registry unlocked, since Cancel may run hooks.
  if (refused) token_->Cancel(TCancelReason::Stop);
}

TCancelScope::~TCancelScope() {
  tCurrent = outer_;
  std::lock_guard<std::mutex> guard(Registry().mutex);
  auto& live = Registry().live;
  // Takes out a single entry, so a token held by two nested scopes stays listed until the outer
  // one ends.
  auto it = std::find(live.begin(), live.end(), token_);
  if (it != live.end()) live.erase(it);
  Registry().scopeEnded.notify_all();
}

TRequestCancel* CurrentRequest() { return tCurrent; }

bool RequestCancelled() { return tCurrent != nullptr && tCurrent->Cancelled(); }

void CheckRequestCancelled() {
  if (RequestCancelled()) throw ERequestCancelled("The request was cancelled.");
}

void BeginRequestWrite() {
  if (tCurrent == nullptr || tCurrent->Writing()) return;
  if (!tCurrent->BeginWrite()) throw ERequestCancelled("The request was cancelled.");
}

int CancelAllRequests() {
  std::vector<std::shared_ptr<TRequestCancel>> live;
  {
    std::lock_guard<std::mutex> guard(Registry().mutex);
    // Works on a copy, so hooks run without the registry's lock and scopes can open and close
    // meanwhile; the shared_ptrs keep the tokens alive.
    live = Registry().live;
  }
  int count = 0;
  for (auto& token : live) {
    const bool before = token->Cancelled();
    token->Cancel(TCancelReason::Stop);
    // Counts only tokens this call changed. With one writing, one cancelled earlier and one idle,
    // the result is 1.
    if (!before && token->Cancelled()) ++count;
  }
  return count;
}

void RefuseNewRequests(bool refuse) {
  std::lock_guard<std::mutex> guard(Registry().mutex);
  Registry().refuse = refuse;
}

namespace {
// Under the registry's lock.
int CountWriting(const TRequestCancel* own) {
  int count = 0;
  // Writing() is never reset, so a writer stops counting only when its scope leaves the list. With
  // own null, every writer counts.
  for (const auto& token : Registry().live) count += token.get() != own && token->Writing();
  return count;
}
}  // namespace

int WritingRequests() {
  std::lock_guard<std::mutex> lock(Registry().mutex);
  return CountWriting(tCurrent);
}

void WaitForWritingRequests() {
  const TRequestCancel* own = tCurrent;
  std::unique_lock<std::mutex> lock(Registry().mutex);
  Registry().scopeEnded.wait(lock, [&] { return CountWriting(own) == 0; });
}

bool WaitForWritingRequests(long ms) {
  const TRequestCancel* own = tCurrent;
  std::unique_lock<std::mutex> lock(Registry().mutex);
  // A negative ms becomes 0, which tests the condition once without sleeping.
  return Registry().scopeEnded.wait_for(lock, std::chrono::milliseconds(std::max(0L, ms)),
                                        [&] { return CountWriting(own) == 0; });
}

std::vector<TRunningRequest> DescribeWritingRequests() {
  std::vector<std::shared_ptr<TRequestCancel>> writing;
  {
    std::lock_guard<std::mutex> lock(Registry().mutex);
    for (const auto& token : Registry().live)
      if (token.get() != tCurrent && token->Writing()) writing.push_back(token);
  }
  std::vector<TRunningRequest> described;
  for (const auto& token : writing) described.push_back(token->Description());
  // Longest running first: 50, 900, 300 become 900, 300, 50. Ties keep the order in which the
  // scopes opened.
  std::stable_sort(described.begin(), described.end(),
                   [](const TRunningRequest& a, const TRunningRequest& b) { return a.RunningMs > b.RunningMs; });
  return described;
}

bool WaitForAllRequests(long ms) {
  const TRequestCancel* own = tCurrent;
  std::unique_lock<std::mutex> lock(Registry().mutex);
  return Registry().scopeEnded.wait_for(lock, std::chrono::milliseconds(std::max(0L, ms)), [&] {
    const auto& live = Registry().live;
    return std::all_of(live.begin(), live.end(), [&](const auto& token) { return token.get() == own; });
  });
}

bool RefusingNewRequests() {
  std::lock_guard<std::mutex> guard(Registry().mutex);
  return Registry().refuse;
}

void CancelWhenRequesterLeaves() {
  if (tCurrent == nullptr || !tCurrent->departureWatch_) return;
  auto start = std::move(tCurrent->departureWatch_);
  // Cleared before the call, because a moved-from std::function may still hold something; a second
  // call then finds it empty and returns.
  tCurrent->departureWatch_ = nullptr;
  start();
}

TCancelShield::TCancelShield() : outer_(tCurrent) { tCurrent = nullptr; }

TCancelShield::~TCancelShield() { tCurrent = outer_; }

TCancelTimer::TCancelTimer(long ms, std::function<void()> action) {
  if (ms <= 0 || !action) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  thread_ = std::thread([this, deadline, action = std::move(action)] {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // The condition is tested before sleeping, so a timer destroyed before its thread gets here
      // still ends without acting.
      if (wake_.wait_until(lock, deadline, [this] { return ended_; })) return;
      fired_ = true;
    }
    // Runs without the lock, so the destructor can set ended_ and then wait in join. The action
    // must not throw, which would end the process, nor destroy its own timer.
    action();
  });
}

TCancelTimer::~TCancelTimer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

TCancelHook::TCancelHook(TRequestCancel::THook hook) : token_(tCurrent) {
  if (token_ == nullptr) return;
  id_ = token_->Attach(std::move(hook));
  // Throwing from the constructor means the destructor won't run, which is right as nothing was
  // attached.
  if (id_ == 0) throw ERequestCancelled("The request was cancelled.");
}

TCancelHook::~TCancelHook() {
  // Uses the stored token rather than tCurrent, which a shield or inner scope may have changed.
  // The pointer doesn't own, so the hook must end before the token does.
  if (token_ != nullptr && id_ != 0) token_->Detach(id_);
}

}  // namespace vexo
