#pragma once
// Locks by key (a UID), process-wide.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>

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

// Keyed by SOP Instance UID: held through a save of the instance.
TKeyedLocks& InstanceLocks();
// A new study or series is made by one save at a time: the key is its UID.
TKeyedLocks& CreationLocks();

}  // namespace vexo
