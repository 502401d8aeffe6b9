#pragma once
// Moves series that have not changed for a set number of days (a series is as old as
// its newest object) from the primary to the secondary storage location: copies the instance files and the preview file,
// points the series row at the new place (URLPATH and PATHID; instance rows hold
// only file names) and deletes the old folder. A series whose move failed stays
// where it was with its rows unchanged and is tried again after a retry delay, so
// one broken series neither makes the loop spin nor blocks the others.
//
// A move and the saves of its series exclude each other (SeriesLocks): the move waits
// for the saves that have begun, the saves that come meanwhile wait for the move (an
// import batch's save gives its file back for a later pass) and are then stored where
// the series row points; a C-STORE that would wait longer than its sender should (a big
// series, TSaveDicomData::kSenderLockWaitMs) is answered a failure and keeps nothing. A series that is stored into for longer than the mover waits
// is left for a later pass. The old folder goes only once every file an instance row
// names has its copy there, of the same size, and the series row points at the copies.
//
// A kill during a move must leave neither a row without its file nor a copy without its
// row: the move is recorded before its first copy (a file in the folder
// "SECONDARYMOVES" of the primary storage location, named after the series row's ID,
// written durably before any copy is made) and the record goes once the move is
// settled. What a kill left is settled at the next start (SettleSecondaryMoves): where
// the series row points at the new place, the old folder's leftovers go, otherwise the
// copies do; where the row is gone (a delete took the series between the row's update and
// the removal of the old folder, and with it the folder the row then named), both go.
// A delete of the series takes its lock too (PacsDeletePages.h): it waits for a move that
// copies and then takes the folder the row names.
#include <chrono>
#include <functional>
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
  static constexpr long kDefaultLockWaitMs = 10000;

  // The database and the storage controller must outlive the mover.
  TSecondaryStoreMover(TDBInterface& db, TStorageControler& storage);
  ~TSecondaryStoreMover() override;

  void SetMoveToSecondaryDays(double days) { moveToSecondaryDays_ = days; }
  void SetPassInterval(long ms) { passIntervalMs_ = ms; }
  // How long a series whose move failed is left alone before it is tried again.
  void SetRetryDelay(double days) { retryDelayDays_ = days; }
  // How long a move waits for the saves of its series that have begun (the saves that
  // come meanwhile wait for it); a series still stored into then is left for a later pass.
  void SetLockWait(long ms) { lockWait_ = std::chrono::milliseconds(ms); }

  // The points of a move at which the step observer is called, on the mover's thread:
  // Copied once every file is copied and checked, before the series row changes (the
  // saves of the series wait meanwhile); RowUpdated once the series row points at the
  // copies, before the old folder goes (the saves go on, into the new place).
  enum class TMoveStep { Copied, RowUpdated };
  using TStepObserver = std::function<void(TMoveStep step, const std::string& seriesUID)>;
  void SetStepObserver(TStepObserver observer) { stepObserver_ = std::move(observer); }

  // Reads the primary and secondary path identifiers; false (with a Warning) when
  // either is missing.
  bool LoadPathIDs();
  // One batch of at most 100 series; true when at least one series moved (the next
  // batch then follows at once).
  bool MovePass();
  enum class TMoveResult {
    Moved,
    Failed,   // nothing changed; logged
    Skipped,  // stored into, changed or gone meanwhile, or a stop came: a later pass looks again
  };
  // Moves one series (the ID of its row).
  TMoveResult MoveSeries(const std::string& seriesID);

 private:
  void Execute() override;
  void Step(TMoveStep step, const std::string& seriesUID) {
    if (stepObserver_) stepObserver_(step, seriesUID);
  }

  TDBInterface& db_;
  TStorageControler& storage_;
  std::string primaryPath_, primaryPathID_, secondaryPath_, secondaryPathID_;
  double moveToSecondaryDays_ = 14.0;
  long passIntervalMs_ = kDefaultPassIntervalMs;
  double retryDelayDays_ = kDefaultRetryDelayDays;
  std::chrono::milliseconds lockWait_{kDefaultLockWaitMs};
  TStepObserver stepObserver_;
  std::map<std::string, TDateTime> failedAt_;  // series ID -> time of its last failed move
};

// At start-up, once the storage is active and before anything stores or reads stored
// files: settles every move a kill cut short (see above), each logged. stopRequested
// (may be empty) is asked after each record: when it answers true the rest waits for the
// next start. The number of records settled.
int SettleSecondaryMoves(TDBInterface& db, TStorageControler& storage, const std::function<bool()>& stopRequested);

}  // namespace vexo
