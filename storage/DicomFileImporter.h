#pragma once
// Background threads that feed DICOM files from a folder into the archive through the
// object saver, as if they had been received over the network: the auto importer
// watches the configured import folder, the fast-storage importer the "FASTSTORE"
// spool into which the saver's fast-store road writes received objects unindexed.
// Each file is imported once it is stable (see TDirectoryMonitor), then deleted, or
// moved to the "FAILED" folder beside it when the import fails.
//
// The fast-storage importer keeps a spooled object that could not be indexed for a cause
// outside it (the database or the storage could not be written, a lock or a connection
// failed) in the spool: the sender was answered Success already. Such files wait, and
// are tried again after a pause that grows from a few seconds to a few minutes (one of
// them first, the others once it was indexed), and at every start; each pause is logged
// once with the number of files that wait and the cause. Only a file refused for what it
// is (not DICOM, a UID missing, a value the database refuses) goes to "FAILED".
//
// The files a pass finds ready are imported by several workers at once, so that their
// rows share the group commit's commits instead of paying for one commit each (no
// sender waits for them). The fast-storage importer goes further: the files of a pass
// are imported in batches (see TImportBatch), each batch's rows in one commit. A stop
// lets each worker end the file it is at and take no other.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "dicom/DimseStatus.h"
#include "base/Thread.h"
#include "storage/ImportBatch.h"

namespace vexo {

class TDBInterface;
class TStorageControler;
class TSaveDicomData;
class IPreviewQueue;
class TJobThreads;

class TCommonDicomFileImporter : public TThread {
 public:
  static constexpr long kDefaultPollMs = 1000;
  static constexpr long kDefaultBackoffMs = 10000;
  // Files imported at once: most of a save waits for the database or the disk, so
  // many more than there are cores.
  static constexpr int kDefaultWorkers = 32;
  // The files of a batch (each on a thread of its own): a larger batch shares more of
  // the pages its commit writes.
  static constexpr int kDefaultBatchSize = 128;
  // The pauses before waiting files are tried again: the first, doubled after each try
  // that failed again up to the longest.
  static constexpr long kDefaultRetryPauseMs = 5000;
  static constexpr long kDefaultLongestRetryPauseMs = 300000;

  // The database and the storage controller must outlive the importer.
  TCommonDicomFileImporter(TDBInterface& db, TStorageControler& storage, std::string workDir, bool storeFailed);
  ~TCommonDicomFileImporter() override;

  const std::string& WorkDir() const { return workDir_; }
  // Pause between two passes over the folder, and after a pass that failed.
  void SetPollInterval(long ms) { pollMs_ = ms; }
  void SetBackoff(long ms) { backoffMs_ = ms; }
  // The pauses of files that wait (see above); set before Start.
  void SetRetryPause(long firstMs, long longestMs) {
    retryFirstMs_ = retryPauseMs_ = firstMs;
    retryLongestMs_ = std::max(firstMs, longestMs);
  }
  // How many files are imported at once where they are imported one by one, and how
  // many make a batch (at least one each); set before Start.
  void SetWorkers(int n) { workers_ = n < 1 ? 1 : n; }
  void SetBatchSize(int n) { batchSize_ = n < 1 ? 1 : n; }
  // Told of every series an import creates; set before Start. The importer holds
  // it, so it stays valid for as long as the importer saves.
  void SetPreviewQueue(std::shared_ptr<IPreviewQueue> queue) { previews_ = std::move(queue); }

 protected:
  // Imports one file; false when it was refused or could not be read.
  virtual bool ImportFile(const std::string& fileName) = 0;
  // What an import of a file came to.
  enum class TBatchResult {
    Imported,
    Refused,     // as ImportFile's false
    Discarded,   // a copy of an indexed instance, deleted as a duplicate
    Later,       // given back untouched: the next pass takes it again
    LaterAlone,  // its batch wrote nothing: the next pass imports it alone
    Waits,       // not indexed for a cause outside the file: it stays, tried again after a pause
  };
  // A file imported on its own (not in a batch).
  virtual TBatchResult ImportAlone(const std::string& fileName) {
    return ImportFile(fileName) ? TBatchResult::Imported : TBatchResult::Refused;
  }
  // Whether ImportInBatch is used for the files of a pass.
  virtual bool ImportsInBatches() const { return false; }
  virtual TBatchResult ImportInBatch(const std::string& fileName, TImportBatch::TMember& member) {
    member.Leave();
    return ImportAlone(fileName);
  }
  // Whether a refused file is kept in "FAILED" (else it is deleted).
  virtual bool KeepFailedFile() const { return storeFailed_; }
  // Whether the next pass may follow a pass that imported files at once: true where a
  // file is complete once it has its name (the spool), false where files are copied in
  // and only the poll interval tells a stable file from one still being written.
  virtual bool PassesBackToBack() const { return false; }
  // Run on the importer's thread before its first pass.
  virtual void Prepare() {}
  // The saver's status handling shared by both importers: logs a refusal, records
  // the access of a stored object under module where the save did not write it with
  // its rows; true on success.
  bool FinishImport(TSaveDicomData& saver, TDimseStatus status, const std::string& fileName, const std::string& module);
  // A file that waits for the cause to pass (logged); Waits.
  TBatchResult WaitsFor(const std::string& fileName, const std::string& cause);

  TDBInterface& db_;
  TStorageControler& storage_;
  std::shared_ptr<IPreviewQueue> previews_;

 private:
  void Execute() override;
  // The ready files of one pass, by the workers; ends early on a stop. The number of
  // files it imported or refused (not those given back for a later pass).
  size_t ImportAll(const std::vector<std::string>& files);
  // The files one at a time each, by at most workers_ threads.
  void ImportEach(const std::vector<std::string>& files, std::atomic<size_t>& handled);
  // The files as one batch, a thread each.
  void ImportBatch(const std::vector<std::string>& files, std::atomic<size_t>& handled);
  // False when the file was given back for a later pass.
  bool HandleNewFile(const std::string& fileName, TImportBatch::TMember* member);
  // HandleNewFile, counted in handled when it returns true; a failure is logged.
  void HandleCounted(const std::string& fileName, TImportBatch::TMember* member, std::atomic<size_t>& handled);
  // Before a pass: when the pause is over, the waiting file the pass tries first.
  void TakeDueRetry();
  // After a pass: the waiting files go to the next pass once the one tried was indexed,
  // else they wait for the next pause, which is scheduled (and logged) here.
  void ScheduleRetry();

  const std::string workDir_;  // with a trailing "/"
  const bool storeFailed_;
  long pollMs_ = kDefaultPollMs;
  long backoffMs_ = kDefaultBackoffMs;
  int workers_ = kDefaultWorkers;
  int batchSize_ = kDefaultBatchSize;
  std::mutex aloneMutex_;
  std::set<std::string> importAlone_;  // files whose batch failed
  std::vector<std::string> later_;     // files given back by their save
  std::map<std::string, int> givenBack_;  // how often, for those of later_
  // Files that wait (TBatchResult::Waits), in the order they came, and the cause of the
  // last failure; under aloneMutex_.
  std::deque<std::string> waiting_;
  std::string waitCause_;
  std::string retried_;        // the waiting file the current pass tries first, "" for none
  bool retriedWaits_ = false;  // and it waits again
  std::atomic<size_t> indexed_{0};  // files of the current pass indexed (or discarded)
  bool retryScheduled_ = false;
  std::chrono::steady_clock::time_point nextRetry_;
  long retryFirstMs_ = kDefaultRetryPauseMs, retryLongestMs_ = kDefaultLongestRetryPauseMs,
       retryPauseMs_ = kDefaultRetryPauseMs;
  static constexpr int kConcurrentBatches = 2;
  std::unique_ptr<TJobThreads> jobs_;  // the batches' threads, made when first needed
};

// Imports Part 10 files copied into the import folder ("Importer/Path").
class TAutoDicomImporter : public TCommonDicomFileImporter {
 public:
  TAutoDicomImporter(TDBInterface& db, TStorageControler& storage, const std::string& importPath, bool storeFailed)
      : TCommonDicomFileImporter(db, storage, importPath, storeFailed) {}
  ~TAutoDicomImporter() override;
  void SetCompress(bool v) { compress_ = v; }
  void SetInsertDates(bool v) { insertDates_ = v; }
  void SetAcceptDuplicatedInstances(bool v) { acceptDuplicated_ = v; }

 protected:
  bool ImportFile(const std::string& fileName) override;

 private:
  bool compress_ = false, insertDates_ = false, acceptDuplicated_ = false;
};

// Indexes the objects the saver spooled into the "FASTSTORE" folder of the primary
// storage location (where the saver writes them) and gives them their names in the
// storage tree, in batches. The folder of a patient an import makes is recorded first
// (PendingPatientFolders.h), so that one a stop left without its patient's row is removed
// at the next start. A spooled copy of an instance indexed meanwhile is a duplicate,
// never a failure.
class TFastStorageImporter : public TCommonDicomFileImporter {
 public:
  TFastStorageImporter(TDBInterface& db, TStorageControler& storage, bool storeFailed);
  ~TFastStorageImporter() override;
  // A spooled copy of an indexed instance is filed under a new SOP Instance UID, as a
  // received one is; without it the copy is discarded (the sender was answered already).
  void SetAcceptDuplicatedInstances(bool v) { acceptDuplicated_ = v; }
  // The spool folder of the storage's default store.
  static std::string SpoolDirectory(const TStorageControler& storage);
  // The files in the spool, which wait to be indexed, and those in its "FAILED" folder
  // (0 for a folder that is not there).
  struct TSpoolCounts {
    int64_t waiting = 0, failed = 0;
  };
  static TSpoolCounts CountSpool(const TStorageControler& storage);

 protected:
  bool ImportFile(const std::string& fileName) override;
  TBatchResult ImportAlone(const std::string& fileName) override { return Import(fileName, nullptr); }
  bool ImportsInBatches() const override { return true; }
  TBatchResult ImportInBatch(const std::string& fileName, TImportBatch::TMember& member) override;
  // The folders of new patients whose import a stop cut short are removed before the
  // first pass (SettlePendingPatientFolders).
  void Prepare() override;
  // A spooled object was already acknowledged to its sender: one refused for what it is
  // is always kept.
  bool KeepFailedFile() const override { return true; }
  // The saver publishes a spool file complete under its name.
  bool PassesBackToBack() const override { return true; }

 private:
  TBatchResult Import(const std::string& fileName, TImportBatch::TMember* member);

  bool acceptDuplicated_ = false;
};

}  // namespace vexo
