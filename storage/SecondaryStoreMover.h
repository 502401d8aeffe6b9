#pragma once
// Moves series that have not changed for a set number of days from the primary to
// the secondary storage location: copies the instance files and the preview file,
// points the series row at the new place (URLPATH and PATHID; instance rows hold
// only file names) and deletes the old folder. A series whose move failed stays
// where it was with its rows unchanged and is tried again after a retry delay, so
// one broken series neither makes the loop spin nor blocks the others.
#include <map>
#include <string>

#include "storage/StorageJob.h"

namespace vexo {

class TDBInterface;
class TStorageControler;

class TSecondaryStoreMover : public TStorageJob {
 public:
  static constexpr long kDefaultPassIntervalMs = 60000;
  static constexpr double kDefaultRetryDelayDays = 1.0 / 24.0;

  // The database and the storage controller must outlive the mover.
  TSecondaryStoreMover(TDBInterface& db, TStorageControler& storage);
  ~TSecondaryStoreMover() override;

  void SetMoveToSecondaryDays(double days) { moveToSecondaryDays_ = days; }
  void SetPassInterval(long ms) { passIntervalMs_ = ms; }
  // How long a series whose move failed is left alone before it is tried again.
  void SetRetryDelay(double days) { retryDelayDays_ = days; }

  // Reads the primary and secondary path identifiers; false (with a Warning) when
  // either is missing.
  bool LoadPathIDs();
  // One batch of at most 100 series; true when at least one series moved (the next
  // batch then follows at once).
  bool MovePass();
  // Moves one series; true on success. oldURL: the series folder's URL.
  bool MoveSeries(const std::string& seriesID, const std::string& oldURL);

 private:
  void Execute() override;

  TDBInterface& db_;
  TStorageControler& storage_;
  std::string primaryPath_, primaryPathID_, secondaryPath_, secondaryPathID_;
  double moveToSecondaryDays_ = 14.0;
  long passIntervalMs_ = kDefaultPassIntervalMs;
  double retryDelayDays_ = kDefaultRetryDelayDays;
  std::map<std::string, TDateTime> failedAt_;  // series ID -> time of its last failed move
};

}  // namespace vexo
