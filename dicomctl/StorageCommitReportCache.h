#pragma once
// Storage commitment results that other nodes send back to this server. When the
// server asks a node to commit objects (auto routing: C-STORE, then N-ACTION), the
// node answers later with an N-EVENT-REPORT, usually on an association of its own.
// The DICOM control files each received report here under its Transaction UID; the
// job that asked takes it out with ExtractReport.
//
// Reports nobody collects are forgotten: above 1024 entries the oldest quarter is
// dropped, and at every 101st filing reports older than an hour go. All methods are
// thread-safe (DICOM workers file, routing jobs extract).
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "dicom/DicomDataset.h"
#include "base/DateTime.h"

namespace vexo {

class TSCEventReportItem {
 public:
  TDateTime Created = 0;                                          // local time of filing
  std::unique_ptr<TDicomDataset> Dataset = std::make_unique<TDicomDataset>();  // the event information
  int32_t EventTypeID = 0;  // 1: every instance committed; 2: some failed

  // (0008,1195) of Dataset; empty when absent or empty.
  std::string GetTransactionUID() const;
};

class TStorageCommitEventReportCache {
 public:
  static constexpr size_t kMaxItems = 1024;
  static constexpr int32_t kAddsBetweenPurges = 100;
  static constexpr double kMaxAgeDays = 1.0 / 24;
  static constexpr size_t kMaxKeyLength = 255;

  // The clock dates the reports and decides their age; it must outlive the cache.
  explicit TStorageCommitEventReportCache(const TClock& clock = TClock::System()) : clock_(clock) {}
  TStorageCommitEventReportCache(const TStorageCommitEventReportCache&) = delete;
  TStorageCommitEventReportCache& operator=(const TStorageCommitEventReportCache&) = delete;

  // Files a copy of the report. False (nothing kept) when it carries no Transaction UID.
  bool Add(TDicomDataset& Dataset, int32_t EventTypeID);
  // Removes the report of the transaction and hands it over; nullptr when there is none.
  // Of two reports of one transaction the one filed last comes first.
  std::unique_ptr<TSCEventReportItem> ExtractReport(const std::string& TransactionUID);
  // Removes and frees the report of the transaction (the one filed last).
  void Remove(const std::string& TransactionUID);
  size_t Count() const;

 private:
  using TEntry = std::pair<std::string, std::unique_ptr<TSCEventReportItem>>;
  // The last entry under the key (cut to kMaxKeyLength); end() when none. Under lock_.
  std::deque<TEntry>::iterator Find(const std::string& TransactionUID);

  const TClock& clock_;
  mutable std::mutex lock_;
  int32_t addCount_ = 0;        // filings since the last age purge
  std::deque<TEntry> items_;    // filing order; at most kMaxItems entries, so a scan is cheap
};

// The process-wide cache.
TStorageCommitEventReportCache& StorageCommitEventReportCache();

}  // namespace vexo
