#include "web/pacs/PacsMoveRecords.h"

#include <climits>

#include "base/Crypto.h"
#include "base/FileUtils.h"
#include "base/Log.h"
#include "base/StorageControler.h"
#include "base/StrUtils.h"
#include "db/DBInterface.h"
#include "db/FacadeQueryDB.h"
#include "db/PacsQuery.h"
#include "db/RowRecord.h"
#include "storage/StorageRecords.h"
#include "storage/StorageRules.h"
#include "web/pacs/PacsDeletePages.h"

namespace vexo {

namespace {

constexpr const char* kMoveFolder = "MOVES";
constexpr const char* kSettleLog = "[PacsMove] ";

const char* StepName(TSeriesMoveStep step) {
  switch (step) {
    case TSeriesMoveStep::Copied:
      return "copied";
    case TSeriesMoveStep::Returning:
      return "returning";
    default:
      return "copying";
  }
}

bool ParseStep(const std::string& text, TSeriesMoveStep& step) {
  for (TSeriesMoveStep s : {TSeriesMoveStep::Copying, TSeriesMoveStep::Copied, TSeriesMoveStep::Returning})
    if (text == StepName(s)) {
      step = s;
      return true;
    }
  return false;
}

// A value the record holds on a line or in a field of its own.
bool FitsRecord(const std::string& value) { return value.find_first_of("\t\r\n") == std::string::npos; }

std::string MoveRecordText(const TPendingMove& move) {
  std::string text = "move\n" + move.DestPatID + "\n" + move.DestStudyUID + "\n" +
                     (move.StudyExisted ? "existing" : "new") + "\n";
  for (const TSeriesMove& s : move.Series)
    text += std::string(StepName(s.Step)) + "\t" + s.SourceSeriesUID + "\t" + s.CopySeriesUID + "\t" +
            s.CopyFolderURL + "\n";
  return text;
}

// The move the record's text names; false when it names none.
bool ParseMoveRecord(const std::string& text, TPendingMove& move) {
  std::vector<std::string> lines = Split(text, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() < 4 || lines[0] != "move" || lines[1].empty() || lines[2].empty() ||
      (lines[3] != "new" && lines[3] != "existing"))
    return false;
  move.DestPatID = lines[1];
  move.DestStudyUID = lines[2];
  move.StudyExisted = lines[3] == "existing";
  for (size_t i = 4; i < lines.size(); ++i) {
    const std::vector<std::string> fields = Split(lines[i], '\t');
    TSeriesMove s;
    if (fields.size() != 4 || !ParseStep(fields[0], s.Step) || fields[1].empty() || fields[2].empty()) return false;
    s.SourceSeriesUID = fields[1];
    s.CopySeriesUID = fields[2];
    s.CopyFolderURL = fields[3];
    move.Series.push_back(std::move(s));
  }
  return true;
}

// Removes a series folder: into the DELETE area, or where that cannot be made and
// mayRemove, its files removed. True when no folder is left at url (also when there was
// none, or the url has no local place to look at).
bool RemoveSeriesFolder(TStorageControler& storage, const std::string& url, bool mayRemove) {
  if (url.empty()) return true;
  const std::string local = storage.GetLocalFileName(url);
  if (local.empty()) return true;
  const std::string folder = ExcludeTrailingSlash(local);
  if (!DirectoryExists(folder) || storage.DeleteFile(url)) return true;
  if (mayRemove) storage.DeleteDirectory(url);
  return !DirectoryExists(folder);
}

// The source series goes: its folder, then its rows (with its study when that is left
// empty). True when it is gone, also when it was gone before.
bool DeleteMovedSource(TDBInterface& db, TStorageControler& storage, const TSeriesMove& s) {
  auto row = db.GetDatasetByFields("dicomseries", {"dcm20000E"}, {s.SourceSeriesUID});
  if (!row) return true;
  // The source's own files go to the DELETE area only: they are never removed outright.
  if (!RemoveSeriesFolder(storage, RowFieldText(*row, "urlpath"), false)) return false;
  return DeleteSeriesRows(db, RowFieldText(*row, "id"), s.SourceSeriesUID, true);
}

// The copy goes: its folder (the row's, else the one recorded before its first file),
// then its rows, with the destination study when the move made it and it is left empty.
bool TakeBackCopy(TDBInterface& db, TStorageControler& storage, const TPendingMove& move, const TSeriesMove& s) {
  auto row = db.GetDatasetByFields("dicomseries", {"dcm20000E"}, {s.CopySeriesUID});
  if (!RemoveSeriesFolder(storage, row ? RowFieldText(*row, "urlpath") : s.CopyFolderURL, true)) return false;
  return !row || DeleteSeriesRows(db, RowFieldText(*row, "id"), s.CopySeriesUID, !move.StudyExisted);
}

// Whether the series has its rows and every one of its files can be opened.
bool SeriesFilesReadable(TDBInterface& db, TStorageControler& storage, const std::string& seriesUID) {
  auto rows = db.SelectDatasets(
      "SELECT se.urlpath||i.filename as url FROM DICOMINSTAN i inner join DICOMSERIES se on "
      "(i.dcm20000E = se.dcm20000E) where se.dcm20000E = :0",
      {seriesUID}, INT32_MAX);
  if (!rows || rows->Count() == 0) return false;
  for (size_t i = 0; i < rows->Count(); ++i)
    if (!storage.GetFileStream(rows->GetItem(i).GetItem(0).GetAsString())) return false;
  return true;
}

std::string DescribeMove(const TPendingMove& move) {
  return "the move to patient " + move.DestPatID + ", study " + move.DestStudyUID;
}

}  // namespace

std::string SeriesCopyFolderURL(TDBInterface& db, TStorageControler& storage, TDicomDataset& first,
                                const std::string& destPatID, const std::string& destStudyUID,
                                const std::string& copySeriesUID) {
  // The saver names a new series' folder after the patient's name as its map of the
  // object holds it.
  TFacadeDicomQueryDB queries(db);
  TPacsDatasetDBMap map(queries);
  if (!map.DatasetToDB(first) || !map.PatientDataset) return "";
  return storage.BuildURL(
      BuildRelDataPath(RowFieldText(*map.PatientDataset, "dcm100010"), destPatID, destStudyUID, copySeriesUID));
}

void RecordPendingMove(TStorageControler& storage, TPendingMove& move) {
  bool fits = !move.DestPatID.empty() && !move.DestStudyUID.empty() && FitsRecord(move.DestPatID) &&
              FitsRecord(move.DestStudyUID);
  for (const TSeriesMove& s : move.Series)
    fits = fits && !s.SourceSeriesUID.empty() && !s.CopySeriesUID.empty() && FitsRecord(s.SourceSeriesUID) &&
           FitsRecord(s.CopySeriesUID) && FitsRecord(s.CopyFolderURL);
  if (!fits) throw EPendingMove("The move names a patient, study or series the record cannot hold.");
  const std::string name =
      move.Record.empty() ? "move-" + RandomHex(16, false) : move.Record.substr(move.Record.rfind('/') + 1);
  std::string error;
  const std::string path = WriteStorageRecord(storage, kMoveFolder, name, MoveRecordText(move), error);
  if (path.empty()) throw EPendingMove(error);
  move.Record = path;
}

void ForgetPendingMove(TPendingMove& move) {
  if (!move.Record.empty()) ForgetStorageRecord(move.Record);
  move.Record.clear();
}

std::vector<std::string> PendingMoveRecords(TStorageControler& storage) {
  return StorageRecords(storage, kMoveFolder);
}

TSeriesMoveEnd SettleSeriesMove(TDBInterface& db, TStorageControler& storage, TPendingMove& move, size_t index) {
  TSeriesMove& s = move.Series.at(index);
  try {
    if (s.Step == TSeriesMoveStep::Copied) {
      if (DeleteMovedSource(db, storage, s)) return TSeriesMoveEnd::Moved;
      if (!SeriesFilesReadable(db, storage, s.SourceSeriesUID)) {
        ServerLog().Warning(std::string(kSettleLog) + "The source series " + s.SourceSeriesUID +
                            " could not be deleted and is no longer whole; its copy " + s.CopySeriesUID +
                            " stays beside it.");
        return TSeriesMoveEnd::Left;
      }
      s.Step = TSeriesMoveStep::Returning;
      try {
        RecordPendingMove(storage, move);
      } catch (...) {
        s.Step = TSeriesMoveStep::Copied;  // as the record still says
        throw;
      }
    }
    if (TakeBackCopy(db, storage, move, s)) return TSeriesMoveEnd::TakenBack;
    ServerLog().Warning(std::string(kSettleLog) + "The copy " + s.CopySeriesUID + " of series " + s.SourceSeriesUID +
                        " could not be removed.");
  } catch (const std::exception& e) {
    ServerLog().Warning(std::string(kSettleLog) + "Settling the move of series " + s.SourceSeriesUID + " failed: " +
                        e.what());
  }
  return TSeriesMoveEnd::Left;
}

TMoveCompletion CompletePendingMoves(TDBInterface& db, TStorageControler& storage,
                                     const std::function<bool()>& stopRequested) {
  TMoveCompletion done;
  auto stop = [&] { return stopRequested && stopRequested(); };
  for (const std::string& record : PendingMoveRecords(storage)) {
    if (stop()) {
      done.Stopped = true;
      break;
    }
    ++done.Records;
    std::string text;
    try {
      text = LoadFileToString(record);
    } catch (const std::exception& e) {
      ServerLog().Warning(std::string(kSettleLog) + "The record " + record + " could not be read: " + e.what());
      continue;
    }
    TPendingMove move;
    if (!ParseMoveRecord(text, move)) {
      ServerLog().Warning(std::string(kSettleLog) + "The record " + record + " names no move; it is removed.");
      ForgetStorageRecord(record);
      continue;
    }
    move.Record = record;
    int moved = 0, takenBack = 0, left = 0;
    for (size_t i = 0; i < move.Series.size() && !done.Stopped; ++i) {
      switch (SettleSeriesMove(db, storage, move, i)) {
        case TSeriesMoveEnd::Moved:
          ++moved;
          break;
        case TSeriesMoveEnd::TakenBack:
          ++takenBack;
          break;
        case TSeriesMoveEnd::Left:
          ++left;
          break;
      }
      done.Stopped = i + 1 < move.Series.size() && stop();
    }
    done.Moved += moved;
    done.TakenBack += takenBack;
    done.Left += left;
    if (done.Stopped) {
      ServerLog().WarningFmt("%sThe start stopped while it settled %s; the next start settles the rest.", kSettleLog,
                             DescribeMove(move).c_str());
      break;
    }
    if (left == 0) {
      ForgetPendingMove(move);
      ++done.Completed;
      ServerLog().InfoFmt("%sSettled %s that a stop cut short: %d series moved, %d copies taken back.", kSettleLog,
                          DescribeMove(move).c_str(), moved, takenBack);
    } else {
      ServerLog().WarningFmt("%sOf %s, %d series are left with their copies; the next start tries again.", kSettleLog,
                             DescribeMove(move).c_str(), left);
    }
  }
  return done;
}

}  // namespace vexo
