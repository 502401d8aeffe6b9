/*
 * Keeps received commitment results until the job that asked collects them, in a deque ordered by
 * filing. Add copies a report, files it under its trimmed Transaction UID and then limits the
 * cache by count and age; ExtractReport moves a report out, so each is handed over once. One mutex
 * guards the deque and the filing counter.
 */
#include "dicomctl/StorageCommitReportCache.h"

#include <algorithm>

#include "dicom/DicomTags.h"
#include "base/StrUtils.h"

namespace vexo {

std::string TSCEventReportItem::GetTransactionUID() const {
  TDataElement* element = Dataset ? Dataset->FindElement(tagTransactionUID) : nullptr;
  return element != nullptr && element->GetCount() > 0 ? Trim(element->GetAsString(0)) : std::string();
}

bool TStorageCommitEventReportCache::Add(TDicomDataset& Dataset, int32_t EventTypeID) {
  auto item = std::make_unique<TSCEventReportItem>();
  item->EventTypeID = EventTypeID;
  // Copied before the lock is taken, so a large data set does not hold up other threads.
  item->Dataset->Assign(Dataset, dsaReplace);
  const std::string key = item->GetTransactionUID().substr(0, kMaxKeyLength);

  std::lock_guard<std::mutex> guard(lock_);
  const TDateTime now = clock_.Now();
  item->Created = now;
  if (!key.empty()) {
    items_.emplace_back(key, std::move(item));
    ++addCount_;
  }
  // At 1025 entries 1025 / 4 = 256 go from the front, which leaves 769.
  if (items_.size() > kMaxItems) items_.erase(items_.begin(), items_.begin() + items_.size() / 4);
  if (addCount_ > kAddsBetweenPurges) {
    items_.erase(std::remove_if(items_.begin(), items_.end(),
                                [now](const TEntry& e) { return now - e.second->Created > kMaxAgeDays; }),
                 items_.end());
    addCount_ = 0;
  }
  return !key.empty();
}

// Searches from the back, so the newest of several entries with one key is found first.
std::deque<TStorageCommitEventReportCache::TEntry>::iterator TStorageCommitEventReportCache::Find(
    const std::string& TransactionUID) {
  const std::string key = TransactionUID.substr(0, kMaxKeyLength);
  for (auto it = items_.end(); it != items_.begin();) {
    --it;
    if (it->first == key) return it;
  }
  return items_.end();
}

std::unique_ptr<TSCEventReportItem> TStorageCommitEventReportCache::ExtractReport(const std::string& TransactionUID) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = Find(TransactionUID);
  if (it == items_.end()) return nullptr;
  std::unique_ptr<TSCEventReportItem> item = std::move(it->second);
  items_.erase(it);
  return item;
}

// The returned pointer is dropped at once, which frees the report.
void TStorageCommitEventReportCache::Remove(const std::string& TransactionUID) { ExtractReport(TransactionUID); }

size_t TStorageCommitEventReportCache::Count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return items_.size();
}

TStorageCommitEventReportCache& StorageCommitEventReportCache() {
  static TStorageCommitEventReportCache cache;
  return cache;
}

}  // namespace vexo
