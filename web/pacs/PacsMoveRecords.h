#pragma once
// The record of a move to another patient (PacsMovePages.h) and what the move and the
// next start do with it, so that a kill at any moment leaves each series of the move
// either moved whole or not moved at all, with no file that no row names.
//
// A move copies every object of a series through the saver under the destination
// patient and only then deletes the source series. A kill in between would leave a
// partial copy that nothing removes, and the move done again would copy beside it. So
// before each step that cannot be undone by itself the move records, durably, which
// side of each series goes:
//   copying   before the series' first copy: the copy's Series Instance UID and the
//             folder its files go to. The source is untouched: the copy goes.
//   copied    once every object of the series is stored under the destination, before
//             the source is deleted: the copy is whole, the source goes.
//   returning before a whole copy is taken back because its source could not go.
// The next start, before any listener serves, carries out what each series' step says
// and then removes the record. Nothing is decided from counts of rows or files: they
// cannot tell a whole copy from one whose last file the kill cut, while the move knows
// when every object of a series arrived (each save answered success, its file durable).
// A side goes files first (the series folder into the DELETE area; a copy's files,
// which only repeat a source that stays, are removed where the DELETE area cannot take
// them), then its rows in one transaction, with the destination study when the move
// made it and nothing else is left in it. Every step may be repeated: a series already
// gone counts as gone, so a kill during the start's own work is settled by the start
// after it.
//
// The record is a file "move-<32 hex digits>" of the folder "MOVES" of the primary
// storage location (StorageRecords.h), its lines:
//   move
//   the destination patient's server patient id
//   the destination Study Instance UID
//   "new" (the move makes the study) or "existing"
//   per series: step, source Series Instance UID, copy Series Instance UID and the copy's
//   folder URL, separated by tabs
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/Exceptions.h"

namespace vexo {

class TDBInterface;
class TDicomDataset;
class TStorageControler;

// The record could not be written durably: the move must not take the step it records.
VEXO_DECLARE_EXCEPTION(EPendingMove, EVexoException);

enum class TSeriesMoveStep { Copying, Copied, Returning };

struct TSeriesMove {
  TSeriesMoveStep Step = TSeriesMoveStep::Copying;
  std::string SourceSeriesUID, CopySeriesUID;
  std::string CopyFolderURL;  // where the copy's files go, known before its first row
};

struct TPendingMove {
  std::string DestPatID, DestStudyUID;
  bool StudyExisted = false;  // the destination study was there before the move
  std::vector<TSeriesMove> Series;
  std::string Record;  // its local path once written
};

// The folder URL the saver gives the copy series copySeriesUID of the destination
// patient and study, from the first object as it is to be stored; "" when none can be
// named (no storage location, an object the rows cannot hold).
std::string SeriesCopyFolderURL(TDBInterface& db, TStorageControler& storage, TDicomDataset& first,
                                const std::string& destPatID, const std::string& destStudyUID,
                                const std::string& copySeriesUID);

// Writes the record with what the move holds now (the first call makes it, later ones
// replace its text). The first write makes the calling request one that writes
// (ERequestCancelled, with nothing written, when it was cancelled before). EPendingMove
// when it could not be written durably; then the record on disk is as it was.
void RecordPendingMove(TStorageControler& storage, TPendingMove& move);
// Removes the record, once every series of the move is settled.
void ForgetPendingMove(TPendingMove& move);
// The records in the folder, in name order (for the start-up and the tests).
std::vector<std::string> PendingMoveRecords(TStorageControler& storage);

enum class TSeriesMoveEnd {
  Moved,      // the copy is whole and the source gone
  TakenBack,  // the copy is gone and the source as it was
  Left        // neither could go: both stay (logged); the record must stay for the next start
};

// Carries out the step of move.Series[index]: copied deletes the source; where it
// cannot go while it is still whole, the step becomes returning (recorded first) and
// the copy goes instead; copying and returning take the copy back. Logs what it leaves,
// raises nothing.
TSeriesMoveEnd SettleSeriesMove(TDBInterface& db, TStorageControler& storage, TPendingMove& move, size_t index);

struct TMoveCompletion {
  int Records = 0;    // records found
  int Completed = 0;  // records settled and removed
  int Moved = 0, TakenBack = 0, Left = 0;  // series
  bool Stopped = false;  // stopRequested ended the work early; the rest waits for the next start
};

// At start-up, once the storage and the database are active and before any listener
// serves: settles every series of every record, series by series, asking stopRequested
// (may be empty) after each; a record whose series are all settled goes (logged as
// Info), one with a series left stays for the next start (Warning). A record that names
// no move is removed with a Warning; one that cannot be read stays (Warning).
TMoveCompletion CompletePendingMoves(TDBInterface& db, TStorageControler& storage,
                                     const std::function<bool()>& stopRequested);

}  // namespace vexo
