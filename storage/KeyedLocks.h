#pragma once
// Locks by key (a UID), process-wide.
//
// Their order, so that no two owners wait for each other: an instance's lock, then its
// series' lock (SeriesLocks), then its study's (StudyLocks), then the creation locks and
// the database facade's patient lock. A save takes the series and study locks before it
// counts in the group commit; whoever holds a series or study lock exclusive (the
// secondary store mover, a move to another patient at its end, a delete) takes the series'
// first and waits for neither lock without a bound. The jobs (StudyJobs) never wait.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/Exceptions.h"

namespace vexo {

// Saves that hold one key run one at a time in the process. Keyed by SOP Instance
// UID, the repair of a row without its file, or of a file without its row, never races
// a live save; keyed by study or series UID, one save makes the new row.
class TKeyedLocks {
 public:
  class TGuard {
   public:
    TGuard(TKeyedLocks& owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    ~TGuard() { owner_.Unlock(key_); }
    TGuard(const TGuard&) = delete;
    TGuard& operator=(const TGuard&) = delete;

   private:
    TKeyedLocks& owner_;
    std::string key_;
  };
  std::unique_ptr<TGuard> Lock(const std::string& key) {
    std::unique_lock<std::mutex> lock(mutex_);
    released_.wait(lock, [&] { return held_.count(key) == 0; });
    held_.insert(key);
    return std::make_unique<TGuard>(*this, key);
  }
  // nullptr when the key is held.
  std::unique_ptr<TGuard> TryLock(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!held_.insert(key).second) return nullptr;
    return std::make_unique<TGuard>(*this, key);
  }

 private:
  void Unlock(const std::string& key) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_.erase(key);
    }
    released_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable released_;
  std::set<std::string> held_;  // at most two entries per running save
};

// Locks by key that many owners may hold at once (shared) or one alone (exclusive).
// An owner that wants one exclusive is served before owners that come after it for a
// shared hold: those wait (LockShared) or are refused (TryLockShared) meanwhile, so a
// steady stream of shared holders cannot keep it out. Its wait is bounded, so that it
// never waits for ever for a holder that itself waits. A shared hold is not re-entrant:
// an owner that takes a key more than once (an import batch for its saves) takes it once
// for all of them.
class TKeyedSharedLocks {
 public:
  class TGuard {
   public:
    TGuard(TKeyedSharedLocks& owner, std::string key, bool exclusive)
        : owner_(owner), key_(std::move(key)), exclusive_(exclusive) {}
    ~TGuard() { owner_.Unlock(key_, exclusive_); }
    TGuard(const TGuard&) = delete;
    TGuard& operator=(const TGuard&) = delete;

   private:
    TKeyedSharedLocks& owner_;
    std::string key_;
    bool exclusive_;
  };
  std::unique_ptr<TGuard> LockShared(const std::string& key) {
    std::unique_lock<std::mutex> lock(mutex_);
    TState& state = states_[key];
    ++state.waiting;
    released_.wait(lock, [&] { return !state.exclusive && state.wanted == 0; });
    --state.waiting;
    ++state.shared;
    return std::make_unique<TGuard>(*this, key, false);
  }
  // Waits at most wait; nullptr when the key was held or wanted exclusive all that time.
  std::unique_ptr<TGuard> LockShared(const std::string& key, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    TState& state = states_[key];
    ++state.waiting;
    const bool got = released_.wait_for(lock, wait, [&] { return !state.exclusive && state.wanted == 0; });
    --state.waiting;
    if (!got) {
      Forget(key, state);
      return nullptr;
    }
    ++state.shared;
    return std::make_unique<TGuard>(*this, key, false);
  }
  // nullptr when the key is held or wanted exclusive.
  std::unique_ptr<TGuard> TryLockShared(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = states_.find(key);
    if (it != states_.end() && (it->second.exclusive || it->second.wanted > 0)) return nullptr;
    ++states_[key].shared;
    return std::make_unique<TGuard>(*this, key, false);
  }
  // Waits at most wait for the holders to end; nullptr when they did not.
  std::unique_ptr<TGuard> LockExclusive(const std::string& key, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    TState& state = states_[key];
    ++state.wanted;
    const bool got = released_.wait_for(lock, wait, [&] { return !state.exclusive && state.shared == 0; });
    --state.wanted;
    if (!got) {
      Forget(key, state);
      released_.notify_all();  // the shared holders it held back go on
      return nullptr;
    }
    state.exclusive = true;
    return std::make_unique<TGuard>(*this, key, true);
  }
  // Who holds the key, waits to hold it shared, or wants it exclusive (for the log and
  // the tests).
  struct TState {
    int shared = 0, waiting = 0, wanted = 0;
    bool exclusive = false;
  };
  TState Counts(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = states_.find(key);
    return it == states_.end() ? TState() : it->second;
  }

 private:
  void Unlock(const std::string& key, bool exclusive) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      TState& state = states_[key];
      if (exclusive)
        state.exclusive = false;
      else
        --state.shared;
      Forget(key, state);
    }
    released_.notify_all();
  }
  // A key nobody holds, wants or waits for takes no room.
  void Forget(const std::string& key, const TState& state) {
    if (state.shared == 0 && state.waiting == 0 && state.wanted == 0 && !state.exclusive) states_.erase(key);
  }
  std::mutex mutex_;
  std::condition_variable released_;
  std::map<std::string, TState> states_;
};

// The jobs that change what is stored of a study as a whole (an edit of its patient, study
// or series with the rewrite of their files, a move to another patient, a delete) run one
// at a time per key ("study <UID>", "patient <server patient id>"). A job never waits for
// another: it is refused, told which job runs, before it has changed anything. Saves and
// the secondary store mover are no such jobs: they meet the jobs at the series and study
// locks below.
class TKeyedJobs {
 public:
  class TJob {
   public:
    TJob(TKeyedJobs& owner, std::string description) : owner_(owner), description_(std::move(description)) {}
    ~TJob() {
      std::lock_guard<std::mutex> lock(owner_.mutex_);
      for (const std::string& key : keys_) owner_.running_.erase(key);
    }
    TJob(const TJob&) = delete;
    TJob& operator=(const TJob&) = delete;
    // Holds the key for the job until it ends; false when another job holds it, whose
    // description is then in running.
    bool Hold(const std::string& key, std::string& running) {
      std::lock_guard<std::mutex> lock(owner_.mutex_);
      auto [at, added] = owner_.running_.emplace(key, description_);
      if (added) {
        keys_.push_back(key);
        return true;
      }
      if (std::find(keys_.begin(), keys_.end(), key) != keys_.end()) return true;
      running = at->second;
      return false;
    }
    const std::string& Description() const { return description_; }

   private:
    TKeyedJobs& owner_;
    std::string description_;
    std::vector<std::string> keys_;
  };
  // description names the job, with the UID it works on, to whoever it keeps out: a
  // sentence's subject ("The move of study ... to another patient").
  std::unique_ptr<TJob> Begin(const std::string& description) {
    return std::make_unique<TJob>(*this, description);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> running_;  // key -> the description of its job
};

// The keys of TKeyedJobs.
inline std::string StudyJobKey(const std::string& studyUID) { return "study " + studyUID; }
inline std::string PatientJobKey(const std::string& serverPatID) { return "patient " + serverPatID; }

// A job that was refused because another runs on what it would change; nothing was
// changed. Running() is the running job's description.
class EJobRunning : public EVexoException {
 public:
  explicit EJobRunning(const std::string& running)
      : EVexoException(running + " is still running; nothing was changed. Try again once it has ended."),
        running_(running) {}
  const std::string& Running() const { return running_; }

 private:
  std::string running_;
};

// Keyed by SOP Instance UID: held through a save of the instance.
TKeyedLocks& InstanceLocks();
// A new study or series is made by one save at a time: the key is its UID.
TKeyedLocks& CreationLocks();
// Keyed by Series Instance UID: held shared by every save of the series from before it
// reads the series' folder until its rows are committed, and exclusive by the move of the
// series to another storage location, so that no object is written into a folder that is
// being left behind. A delete of the series holds it exclusive too, from before it reads
// the series row until its rows are gone.
TKeyedSharedLocks& SeriesLocks();
// Keyed by Study Instance UID: held shared by every save of the study, after its series
// lock and for as long, and exclusive by whoever deletes a study row that no series row
// names any more, from before it looks for such series until the row is gone, so that no
// save adds a series to a study whose row is going. The series lock comes first, always.
TKeyedSharedLocks& StudyLocks();
// The jobs that change what is stored of a study (see TKeyedJobs).
TKeyedJobs& StudyJobs();

}  // namespace vexo
