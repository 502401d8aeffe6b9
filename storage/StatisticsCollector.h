#pragma once
// Keeps STATISTICPACS filled with one row per study date and sending AE title: how
// many patients, studies, series and instances of that day arrived from it. Every
// hour it recounts the last ten days; at night it also works backwards through older
// study dates, ten days at a time, until the whole archive is covered (it resumes
// each night from the oldest date already counted).
#include <string>

#include "storage/StorageJob.h"

namespace vexo {

class TDBInterface;
class TStorageControler;

class TStatitictsCollector : public TStorageJob {
 public:
  static constexpr long kDefaultStartDelayMs = 10000;
  static constexpr long kDefaultPassIntervalMs = 3600 * 1000;
  static constexpr long kWritePauseMs = 1000;  // after every 100 rows written

  // The database must outlive the collector.
  explicit TStatitictsCollector(TDBInterface& db);
  ~TStatitictsCollector() override;

  // Kept for the settings' sake; the counts come from the database alone.
  void SetStorageControler(TStorageControler* storage) { storage_ = storage; }
  void SetStoragePath(const std::string& path) { storagePath_ = path; }
  void SetStartDelay(long ms) { startDelayMs_ = ms; }
  void SetPassInterval(long ms) { passIntervalMs_ = ms; }

  // Between 22:00 and 06:00 local time.
  bool IsNightTime() const;
  // Recounts the study dates after from up to and including to (local times).
  void UpdatePacsStatistics(TDateTime from, TDateTime to);
  // Counts older study dates, ten days at a time, while it is night.
  void ScanOldData();

 private:
  void Execute() override;
  void WriteRow(const TBaseDataset& counts);

  TDBInterface& db_;
  TStorageControler* storage_ = nullptr;
  std::string storagePath_;
  long startDelayMs_ = kDefaultStartDelayMs;
  long passIntervalMs_ = kDefaultPassIntervalMs;
};

}  // namespace vexo
