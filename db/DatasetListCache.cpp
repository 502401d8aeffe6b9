/*
 * Keeps query results in a map under their shortened keys, each with the clock time at which it
 * was stored. A lookup drops the entry it finds if that has expired, and an add may start a
 * clean-up of the whole map. The public methods take the one mutex, and Expired and Cleanup rely
 * on their caller holding it, because the mutex is not recursive.
 */
#include "db/DatasetListCache.h"

namespace vexo {

namespace {
std::string ShortKey(const std::string& key) { return key.size() > 255 ? key.substr(0, 255) : key; }
}  // namespace

TDBBaseDatasetListCache::TDBBaseDatasetListCache(const TClock& clock) : clock_(clock), lastCleanup_(clock.Now()) {}

// Times are in days, so the lifetime in seconds is divided by 86400. The comparison is strict: an
// entry whose age equals the lifetime is still served.
bool TDBBaseDatasetListCache::Expired(const TItem& item, TDateTime now) const {
  return now > item.Time + lifetime_ / 86400.0;
}

std::shared_ptr<TBaseDataList> TDBBaseDatasetListCache::Get(const std::string& key) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = items_.find(ShortKey(key));
  if (it == items_.end()) return nullptr;
  if (!Expired(it->second, clock_.Now())) return it->second.Data;
  items_.erase(it);
  return nullptr;
}

void TDBBaseDatasetListCache::Add(const std::string& key, std::shared_ptr<TBaseDataList> data) {
  std::lock_guard<std::mutex> guard(lock_);
  std::string k = ShortKey(key);
  if (items_.count(k)) return;
  TDateTime now = clock_.Now();
  items_[k] = {now, std::move(data)};
  // With the default limit of 256, the 257th entry starts a clean-up at once. Below the limit, an
  // add starts one when more than 10 seconds have passed since the last.
  if (static_cast<int32_t>(items_.size()) > maxCount_ || now > lastCleanup_ + 10.0 / 86400) {
    Cleanup(now);
    lastCleanup_ = now;
  }
}

void TDBBaseDatasetListCache::Cleanup(TDateTime now) {
  std::erase_if(items_, [&](const auto& entry) { return Expired(entry.second, now); });
  if (static_cast<int32_t>(items_.size()) <= maxCount_) return;
  // At most one entry goes for the count: the oldest.
  auto oldest = items_.begin();
  for (auto it = items_.begin(); it != items_.end(); ++it)
    if (it->second.Time < oldest->second.Time) oldest = it;
  items_.erase(oldest);
}

void TDBBaseDatasetListCache::SetMaxCount(int32_t v) {
  std::lock_guard<std::mutex> guard(lock_);
  maxCount_ = v;
}

void TDBBaseDatasetListCache::SetLifetime(int32_t seconds) {
  std::lock_guard<std::mutex> guard(lock_);
  lifetime_ = seconds;
}

int32_t TDBBaseDatasetListCache::MaxCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return maxCount_;
}

int32_t TDBBaseDatasetListCache::Lifetime() const {
  std::lock_guard<std::mutex> guard(lock_);
  return lifetime_;
}

size_t TDBBaseDatasetListCache::Count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return items_.size();
}

}  // namespace vexo
