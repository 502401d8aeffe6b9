#pragma once
// The storage integrity check: a maintenance job that walks every series of the
// database, newest change first, asks the storage for the size of each of its
// instance files and records the series with missing files ("Complete - " when none
// was found, "Partial - " when some were) and the URL of every missing file. A file
// of less than one byte counts as missing. Its pages belong to the storage manager:
// "integritycheck" (start for all locations or one, stop, terminate, a page that
// refreshes itself every 5 seconds) and "integritycheckdownload" (the log).
//
// Kept on purpose:
// - the ids of all series are read first and then checked, so rows that change
//   during the walk neither shift the batches nor are checked twice or skipped;
// - the result lists are guarded by the job's lock and the log is built from a copy,
//   also while the walk still runs;
// - a check starts only when no job of its name is listed (one step under the
//   manager's lock).
//
// The counters are written by the job alone and read by page threads at any time.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/DateTime.h"
#include "base/FormatSettings.h"
#include "base/MaintenanceThread.h"

namespace vexo {

class TDBInterface;
class TStorageControler;
class TStorageManagerHtmlObject;

class TIntegrityCheckThread : public TMaintenanceThread {
 public:
  static constexpr const char* kJobName = "storemanageric";
  // How long a finished check stays listed (with its log) unless it is terminated.
  static constexpr long kLingerMs = 8L * 24 * 60 * 60 * 1000;
  // Series checked between two looks at the stop request.
  static constexpr int kBatchSize = 100;

  explicit TIntegrityCheckThread(const std::string& name, long lingerMs = kLingerMs);

  // Set before the start; both outlive the job's walk.
  void SetDB(TDBInterface* db) { db_ = db; }
  void SetStorageControler(TStorageControler* storage) { storage_ = storage; }
  // Not empty: only series of this location (DICOMSERIES.PATHID) are checked.
  void SetPathID(const std::string& pathID) { pathID_ = pathID; }
  // Ends the walk after the current batch.
  void Stop() { stopRequested_.store(true); }

  int64_t CountSeries();
  // True when no file of the series is missing; allMissing: every file is. A failure
  // gives false with allMissing false and a line in MissingFiles.
  bool TestSeries(const std::string& seriesID, bool& allMissing);

  bool WalkFinished() const { return finished_.load(); }
  bool StopRequested() const { return stopRequested_.load(); }
  int Tested() const { return tested_.load(); }
  int64_t Total() const { return total_.load(); }
  int Failed() const { return failed_.load(); }
  // 0 until set.
  TDateTime LastSeriesDate() const { return lastSeriesDate_.load(); }
  TDateTime TestStartTime() const { return testStartTime_.load(); }
  TDateTime TestEndTime() const { return testEndTime_.load(); }
  // Copies of the result lists.
  std::vector<std::string> Results() const;
  std::vector<std::string> MissingFiles() const;
  // The text of "IntegrityCheck.log".
  std::string LogText(const TFormatSettings& fs) const;

 protected:
  void Work() override;

 private:
  void AddMissing(const std::vector<std::string>& lines);

  TDBInterface* db_ = nullptr;
  TStorageControler* storage_ = nullptr;
  std::string pathID_;
  std::atomic<bool> finished_{false}, stopRequested_{false};
  std::atomic<int> tested_{0}, failed_{0};
  std::atomic<int64_t> total_{0};
  std::atomic<TDateTime> lastSeriesDate_{0}, testStartTime_{0}, testEndTime_{0};
  mutable std::mutex listLock_;
  std::vector<std::string> results_, missingFiles_;
};

// How long the checks the page starts stay listed after their walk (tests shorten
// it); TIntegrityCheckThread::kLingerMs unless set.
void SetIntegrityCheckLingerMs(long ms);
long IntegrityCheckLingerMs();

// Ends a listed check and waits until it has left the list: a walk under way ends
// after its batch. The server calls it before it frees the database and storage
// the check reads (a restart), so a check never outlives them.
void EndIntegrityCheck();

// The page functions of the storage manager.
void ShowIntegrityCheckPage(TStorageManagerHtmlObject& page);
void DownloadIntegrityCheckLog(TStorageManagerHtmlObject& page);

}  // namespace vexo
