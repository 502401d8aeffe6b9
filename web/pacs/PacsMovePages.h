#pragma once
// The move of the PACS pages: a study or a series goes to another patient. The
// result list links to "searchmovedestination" (pick the destination patient and,
// for a series, the destination study), which links to "askmove" (the confirmation
// box), which links to "realmove": every object of a series is stored anew through
// the saver under the destination patient, with new SOP Instance UIDs, one new
// Series Instance UID per series and the destination study (a new Study Instance
// UID when none was picked); then the source series is deleted like "realdelete"
// does. All need "web_pacsadmin".
//
// Safe forms:
// - the source series is deleted only when every one of its objects was stored
//   under the destination patient; otherwise the copies made so far are removed
//   again (or, when that fails too, named in the log and the message and taken
//   back by the next start) and the source stays as it was. A study move stops at
//   the first series that fails.
// - a kill or a stop at any moment leaves each series moved whole or not at all:
//   the move is recorded before its first copy, and the next start completes or
//   takes back what it left (PacsMoveRecords.h);
// - an object stored into a source series while the move copies it is copied too:
//   before the source goes, the move holds the series lock (SeriesLocks) exclusive,
//   so that no save of the series runs, and copies what arrived since its listing.
//   Saves that come meanwhile wait for the move and then store the series anew under
//   its own patient; a series stored into for longer than the move waits (a few times)
//   fails the move whole;
// - a source file that the secondary store mover moved meanwhile is read where its
//   row then points;
// - the move is a job of the source study, the destination study and the destination
//   patient (StudyJobs): an edit or a delete of one of them that comes during the move
//   is refused, naming the move, and a move that comes while such a job runs is refused
//   (409 Conflict, naming it) before it copies anything;
// - every object and series is reached, whatever their count (no row caps);
// - the user's access rules apply to the source (only series the user can see
//   move) and to the target (a patient or study the user can see; a picked study
//   must belong to the destination patient); a study cannot be moved into itself;
// - the access log takes the patients from the stored rows and the saver, not
//   from request parameters;
// - UIDs are escaped in questions and URL-encoded in links.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "storage/KeyedLocks.h"

namespace vexo {

class TDicomDataset;
class TPacsHtmlObject;

void RegisterPacsMovePages();
void UnregisterPacsMovePages();

// Empties Patient ID, Issuer of Patient ID, Other Patient IDs and Other Patient IDs
// Sequence where they are present.
void ClearPatientIDs(TDicomDataset& dataset);

// What a series copy did: the new series UID and whether every object arrived
// under the destination patient. CopiesLeft: the caller could not take the copies
// of an incomplete copy back (or delete the source of a complete one).
struct TPacsSeriesCopy {
  bool Complete = false;
  bool CopiesLeft = false;
  std::string NewSeriesUID;
  // Once Complete: the source series' lock, held exclusive, so that no object joins the
  // source before the caller has settled it (deleted it, or taken the copy back). The
  // saves of the series wait until it is let go.
  std::unique_ptr<TKeyedSharedLocks::TGuard> SourceLock;
};

// How long the move waits for the saves of a source series that have begun, before it
// copies what they stored and deletes the source; it tries kMoveSourceLockTries times
// (copying what arrived between the tries), then the move of the series fails whole.
constexpr long kDefaultMoveSourceLockWaitMs = 10000;
constexpr int kMoveSourceLockTries = 3;
void SetMoveSourceLockWait(std::chrono::milliseconds wait);

// Called once before the first object of a series is stored, with the copy's series
// UID and that object as it is to be stored; an exception from it ends the copy
// before anything is written.
using TBeforeFirstCopy = std::function<void(const std::string& copySeriesUID, TDicomDataset& first)>;

// Stores every object of the series anew under the destination patient (its
// stored patient data set and row id) in destStudyUID, stopping at the first object
// that fails: the objects listed at the start, then, holding the series lock exclusive,
// those stored into the series meanwhile (each source object once, by its SOP Instance
// UID). Complete only with that lock held (TPacsSeriesCopy::SourceLock). Neither the
// source nor the copies made are removed here: the caller settles them
// (SettleSeriesMove).
TPacsSeriesCopy MoveDicomSeriesToNewPatient(TPacsHtmlObject& page, TDicomDataset& patientData,
                                            const std::string& destPatID, const std::string& seriesUID,
                                            const std::string& destStudyUID, const std::string& callingAETitle,
                                            const TBeforeFirstCopy& beforeFirstCopy);

}  // namespace vexo
