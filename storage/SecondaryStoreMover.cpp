#include "storage/SecondaryStoreMover.h"

#include <unistd.h>

#include <exception>
#include <iterator>
#include <limits>
#include <mutex>
#include <vector>

#include "base/Crypto.h"
#include "base/FileUtils.h"
#include "base/Log.h"
#include "base/StorageControler.h"
#include "base/StrUtils.h"
#include "db/DBInterface.h"
#include "storage/StorageRecords.h"
#include "storage/FileStorePaths.h"
#include "storage/KeyedLocks.h"

namespace vexo {

namespace {

constexpr int kMoverBatch = 100;
// "file:{P:" + four-character path identifier + "}": what comes before the relative path.
constexpr size_t kMoverSchemeLength = 8;
constexpr size_t kMoverIDLength = 4;
constexpr const char* kMoveFolder = "SECONDARYMOVES";
constexpr const char* kMoveRecordKind = "series move";
constexpr const char* kMoverLog = "[SecondaryStoreMover] ";

// A move as its record holds it (a line each, after the line kMoveRecordKind).
struct TSeriesMove {
  std::string seriesID, seriesUID, oldURL, newURL;
};

std::string MoveRecordText(const TSeriesMove& move) {
  return std::string(kMoveRecordKind) + "\n" + move.seriesID + "\n" + move.seriesUID + "\n" + move.oldURL + "\n" +
         move.newURL + "\n";
}

bool ParseMoveRecord(const std::string& text, TSeriesMove& move) {
  const std::vector<std::string> lines = Split(text, '\n');
  if (lines.size() < 5 || lines[0] != kMoveRecordKind) return false;
  move = {lines[1], lines[2], lines[3], lines[4]};
  return !move.seriesID.empty() && !move.seriesUID.empty() && !move.oldURL.empty() && !move.newURL.empty() &&
         move.oldURL != move.newURL;
}

// Made from the series row's ID (whatever characters it holds), so that a move tried
// again replaces the record of the one before.
std::string MoveRecordName(const TSeriesMove& move) { return "series-" + SHA256Hex(move.seriesID).substr(0, 32); }

std::string FolderURL(std::string url) {
  if (!url.empty() && url.back() != '/') url += '/';
  return url;
}

// Whether a row of the series points at the folder: then it is no leftover.
bool SeriesRowAt(TDBInterface& db, const std::string& seriesUID, const std::string& url) {
  auto rows = db.SelectDatasets("select urlpath from dicomseries where dcm20000e = :1", {seriesUID}, 1000);
  for (size_t i = 0; i < rows->Count(); ++i)
    if (FolderURL(RowFieldText(rows->GetItem(i), "urlpath")) == FolderURL(url)) return true;
  return false;
}

// Whatever holds for the series row: where it points at the copies (moved), the old
// folder goes, else the copies do. A row that is gone (a delete took the series once the
// move had let it go, and with it the folder the row then named) names neither: both
// go (gone). A folder that a row of the series names (the series stored anew) stays.
// True once that is done (or nothing was left).
bool SettleMove(TDBInterface& db, TStorageControler& storage, const TSeriesMove& move, bool& moved, bool& gone) {
  auto row = db.GetDatasetByID("DICOMSERIES", move.seriesID);
  gone = !row;
  moved = row && FolderURL(RowFieldText(*row, "urlpath")) == FolderURL(move.newURL);
  std::vector<std::string> leftovers = {moved ? move.oldURL : move.newURL};
  if (gone) leftovers.push_back(move.oldURL);
  bool settled = true;
  for (const std::string& leftover : leftovers) {
    if (SeriesRowAt(db, move.seriesUID, leftover)) {
      ServerLog().Warning(std::string(kMoverLog) + "The folder \"" + leftover + "\" of series \"" + move.seriesUID +
                          "\" is kept: a series row points at it.");
      continue;
    }
    const std::string local = storage.GetLocalFileName(leftover);
    settled = settled && !local.empty() && (!DirectoryExists(local) || storage.DeleteDirectory(leftover));
  }
  return settled;
}

void ForgetMove(const std::string& record) {
  ForgetStorageRecord(record);
  ::rmdir(ExtractFileDir(record).c_str());  // when empty: the storage area holds nothing but objects
}

}  // namespace

TSecondaryStoreMover::TSecondaryStoreMover(TDBInterface& db, TStorageControler& storage)
    : TStorageJob(), db_(db), storage_(storage) {
  SetName("SecondaryStoreMover");
}

TSecondaryStoreMover::~TSecondaryStoreMover() {
  Terminate();
  WaitFor();
}

bool TSecondaryStoreMover::LoadPathIDs() {
  primaryPath_ = GetPrimaryFileStorePath(db_);
  primaryPathID_ = primaryPath_.empty() ? std::string() : GetFileStorePathID(db_, primaryPath_);
  secondaryPath_ = GetSecondaryFileStorePath(db_);
  secondaryPathID_ = secondaryPath_.empty() ? std::string() : GetFileStorePathID(db_, secondaryPath_);
  if (primaryPathID_.empty() || secondaryPathID_.empty()) {
    ServerLog().Warning("Failed to load path ids.");
    return false;
  }
  return true;
}

void TSecondaryStoreMover::Execute() {
  try {
    if (!LoadPathIDs()) return;
  } catch (const std::exception& e) {
    ServerLog().Error(std::string("[SecondaryStoreMover] Exception in TSecondaryStoreMover.Execute. Message: ") +
                      e.what());
    return;
  }
  bool moved = false;
  while (!Terminated()) {
    try {
      if (!moved && Pause(passIntervalMs_)) break;
      moved = MovePass();
    } catch (const std::exception& e) {
      ServerLog().Error(std::string("[SecondaryStoreMover] Exception in TSecondaryStoreMover.Execute. Message: ") +
                        e.what());
      moved = false;
      if (BackOff()) break;
    }
  }
}

bool TSecondaryStoreMover::MovePass() {
  const TDateTime now = Clock().UtcNow();
  // One stored into since the cutoff stays.
  const std::string cutoff = JobTimestamp(now - moveToSecondaryDays_);
  auto rows = db_.SelectDatasets(
      "select se.id, se.urlpath, se.dcm20000E from dicomseries se where (se.lastupdate < cast(:1 as timestamp)) and "
      "(se.pathid = :2) and " + SeriesUnchangedSinceSQL(3) + " order by se.lastupdate desc",
      {cutoff, primaryPathID_, cutoff}, kMoverBatch);
  ServerLog().DebugFmt("[SecondaryStoreMover] Found %d series to be moved to secondary storage.",
                       static_cast<int>(rows->Count()));
  bool moved = false;
  // Failed series whose retry delay has passed are tried again.
  for (auto it = failedAt_.begin(); it != failedAt_.end();)
    it = now - it->second >= retryDelayDays_ ? failedAt_.erase(it) : std::next(it);
  // The rows are the most recently changed of the old series: the oldest goes first.
  for (size_t i = rows->Count(); i-- > 0 && !Terminated();) {
    const TBaseDataset& row = rows->GetItem(i);
    const std::string id = RowFieldText(row, "id");
    if (failedAt_.count(id)) continue;
    const TMoveResult result = MoveSeries(id);
    if (result == TMoveResult::Moved) {
      moved = true;
    } else if (result == TMoveResult::Failed) {
      failedAt_[id] = now;
      ServerLog().WarningFmt("Failed to move series with uid \"%s\".", RowFieldText(row, "dcm20000e").c_str());
    }
  }
  return moved;
}

TSecondaryStoreMover::TMoveResult TSecondaryStoreMover::MoveSeries(const std::string& seriesID) {
  auto listed = db_.GetDatasetByID("DICOMSERIES", seriesID);
  if (!listed) return TMoveResult::Skipped;  // deleted meanwhile
  const std::string seriesUID = RowFieldText(*listed, "dcm20000e");
  // The saves of the series that have begun end first; those that come meanwhile wait
  // until the series row points at its new place.
  auto seriesLock = SeriesLocks().LockExclusive(seriesUID, lockWait_);
  if (!seriesLock) {
    ServerLog().InfoFmt("[SecondaryStoreMover] Series \"%s\" is being stored into; it is moved at a later pass.",
                        seriesUID.c_str());
    return TMoveResult::Skipped;
  }
  // The row as it is now that no save of the series runs.
  auto series = db_.GetDatasetByID("DICOMSERIES", seriesID);
  if (!series || RowFieldText(*series, "pathid") != primaryPathID_) return TMoveResult::Skipped;
  TSeriesMove move{seriesID, seriesUID, RowFieldText(*series, "urlpath"), ""};
  // Only the path identifier changes; the relative folder stays.
  const std::string& oldURL = move.oldURL;
  const size_t idEnd = kMoverSchemeLength + kMoverIDLength;
  if (oldURL.size() <= idEnd + 1 || oldURL.compare(0, kMoverSchemeLength, "file:{P:") != 0 || oldURL[idEnd] != '}') {
    ServerLog().Error("[SecondaryStoreMover] Unexpected series URL \"" + oldURL + "\".");
    return TMoveResult::Failed;
  }
  move.newURL = FolderURL(oldURL.substr(0, kMoverSchemeLength) + secondaryPathID_ + oldURL.substr(idEnd));
  const std::string oldFolder = FolderURL(oldURL);
  ServerLog().DebugFmt("[SecondaryStoreMover] Trying to move series to \"%s\".", move.newURL.c_str());

  // Every instance row of the series: none is added while the lock is held.
  auto files = db_.SelectDatasets("select filename from dicominstan where dcm20000e = :1", {seriesUID},
                                  std::numeric_limits<int32_t>::max());
  // Recorded before the first copy, so that a kill leaves nothing the next start does not settle.
  std::string recordError;
  const std::string record =
      WriteStorageRecord(storage_, kMoveFolder, MoveRecordName(move), MoveRecordText(move), recordError);
  if (record.empty()) {
    ServerLog().ErrorFmt("[SecondaryStoreMover] The move of series \"%s\" could not be recorded: %s",
                         seriesUID.c_str(), recordError.c_str());
    return TMoveResult::Failed;
  }
  bool copied = true, stopped = false, updated = false;
  // Whatever ends the move, it is settled as the next start would settle it.
  bool gone = false;
  auto settle = [&] {
    seriesLock.reset();  // the saves go on, into the place the row points at
    bool moved = false;
    if (SettleMove(db_, storage_, move, moved, gone))
      ForgetMove(record);
    else
      ServerLog().WarningFmt("[SecondaryStoreMover] What the move of series \"%s\" left in \"%s\" is removed at the "
                             "next start.",
                             seriesUID.c_str(), (moved || gone ? oldURL : move.newURL).c_str());
    return moved;
  };
  try {
    for (size_t i = 0; i < files->Count() && copied; ++i) {
      if (Terminated()) {
        stopped = true;
        break;
      }
      const std::string name = RowFieldText(files->GetItem(i), "filename");
      const std::string from = oldFolder + name, to = move.newURL + name;
      // The copy is durable once CopyFile returns; its size tells that it is whole.
      const int64_t size = storage_.GetFileSize(from);
      if (!storage_.CopyFile(from, to) || size < 0 || storage_.GetFileSize(to) != size) {
        ServerLog().Error("[SecondaryStoreMover] Failed to copy file \"" + from + "\".");
        copied = false;
      }
    }
    if (copied && !stopped) {
      const std::string preview = RowFieldText(*series, "preview");
      if (!preview.empty() && !storage_.CopyFile(oldFolder + preview, move.newURL + preview))
        ServerLog().Warning("[SecondaryStoreMover] Failed to copy preview file.");
      Step(TMoveStep::Copied, seriesUID);
      // Under the facade's series lock: the preview creator writes the row's PREVIEW.
      std::lock_guard<std::recursive_mutex> rowLock(db_.SeriesLock());
      auto current = db_.GetDatasetByID("DICOMSERIES", seriesID);
      if (!current) {
        ServerLog().Error("[SecondaryStoreMover] Failed to find dataset.");
      } else {
        current->FieldByName("pathid")->SetAsString(secondaryPathID_);
        current->FieldByName("urlpath")->SetAsString(move.newURL);
        updated = db_.UpdateDataset("DICOMSERIES", *current);
        if (!updated) ServerLog().Error("[SecondaryStoreMover] Failed to update dataset.");
      }
    }
  } catch (...) {
    try {
      settle();
    } catch (const std::exception& e) {
      ServerLog().Warning(std::string(kMoverLog) + "Settling the move failed: " + e.what());
    }
    throw;
  }
  if (updated) {
    seriesLock.reset();
    Step(TMoveStep::RowUpdated, seriesUID);
  }
  // A row whose update reported a failure may hold the new place all the same (written
  // here while only its replication failed): the row decides.
  if (settle()) return TMoveResult::Moved;
  return stopped || gone ? TMoveResult::Skipped : TMoveResult::Failed;
}

int SettleSecondaryMoves(TDBInterface& db, TStorageControler& storage, const std::function<bool()>& stopRequested) {
  const std::string folder = StorageRecordFolder(storage, kMoveFolder);
  int settled = 0;
  bool stopped = false;
  for (const std::string& record : StorageRecords(storage, kMoveFolder)) {
    try {
      TSeriesMove move;
      if (!ParseMoveRecord(LoadFileToString(record), move) ||
          record.substr(record.rfind('/') + 1) != MoveRecordName(move)) {
        ServerLog().Warning(std::string(kMoverLog) + "The record \"" + record +
                            "\" names no move of a series; it is removed.");
        ForgetStorageRecord(record);
      } else {
        bool moved = false, gone = false;
        if (SettleMove(db, storage, move, moved, gone)) {
          ForgetStorageRecord(record);
          ++settled;
          if (gone)
            ServerLog().Info(std::string(kMoverLog) + "Settled the move of series \"" + move.seriesUID +
                             "\" that a stop cut short: the series was deleted, and what was left in \"" +
                             move.oldURL + "\" and \"" + move.newURL + "\" is removed.");
          else
            ServerLog().Info(std::string(kMoverLog) + "Settled the move of series \"" + move.seriesUID +
                             "\" that a stop cut short: its files are in \"" + (moved ? move.newURL : move.oldURL) +
                             "\", and what was left in \"" + (moved ? move.oldURL : move.newURL) + "\" is removed.");
        } else {
          ServerLog().Warning(std::string(kMoverLog) + "What the move of series \"" + move.seriesUID + "\" left in \"" +
                              (moved ? move.oldURL : move.newURL) +
                              "\" could not be removed; the next start tries again.");
        }
      }
    } catch (const std::exception& e) {
      ServerLog().Warning(std::string(kMoverLog) + "The record \"" + record + "\" could not be settled: " + e.what());
    }
    if (stopRequested && stopRequested()) {
      stopped = true;
      break;
    }
  }
  if (!stopped && !folder.empty()) ::rmdir(folder.c_str());  // when empty
  return settled;
}

}  // namespace vexo
