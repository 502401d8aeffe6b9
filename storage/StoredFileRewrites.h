#pragma once
// Stored files brought in line with the rows after an edit of a patient, a study or a
// series.
//
// Such an edit writes its rows and then rewrites every stored file of what it changed.
// A cut between the two (a stop, a kill, a file that cannot be replaced, a failed write
// of an instance row) would leave files that differ from the rows, and C-GET and C-MOVE
// would hand them out so. Therefore the edit records what it brings in line before its
// rows commit, and the record goes only once every file is rewritten and its instance row
// has the new file's size and hash; a record left behind is completed at the next start,
// before the listeners serve.
//
// The record is a file of this server's primary storage location, in its folder
// "REWRITES" (mode 0640, folder 0750), written under a temporary name, synced and then
// published and its folder synced (StorageRecords.h), so that it is there whole before
// the rows commit or not at all. Not a row: rows replicate to the peers, the peers' files are their own.
// Its name is "<kind>-<32 hex digits>" (one record per edit, so that two edits of one
// patient never remove each other's), its text three lines:
//   patient | study | series
//   the server patient id, or the Study / Series Instance UID
//   the attributes the study or series edit changed, as 8 hex digits each, separated
//   by blanks (empty for a patient)
// A removal of a record that a crash loses only makes the next start look again.
//
// What a file gets is what the rows hold when it is rewritten: BuildStoredFileChange
// makes the change from the row, for the edit and for the completion alike, once per file
// under the instance's lock (InstanceLocks), so the file ends with the latest committed
// values whatever edits ran at once, and completing a record twice, or one whose rows
// never committed, writes nothing new. A file that carries the values already is not
// written again; its instance row still gets the file's size and hash where they differ
// (a cut after the file was replaced).
//
// Every function may be called from any thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dicom/DicomDataset.h"
#include "base/Exceptions.h"

namespace vexo {

class TDBInterface;
class TFileDicomDataset;
class TStorageControler;

// A record that could not be written: the edit must not change its rows.
VEXO_DECLARE_EXCEPTION(EStoredFileRewrite, EVexoException);

enum class TRewriteKind { Patient, Study, Series };

// "patient", "study", "series".
const char* RewriteKindName(TRewriteKind kind);

// What an edit brings in line.
struct TPendingRewrite {
  TRewriteKind Kind = TRewriteKind::Patient;
  std::string Key;            // the server patient id, or the study's / series' UID
  std::vector<uint32_t> Tags;  // study and series: the attributes the edit changed
};

// The attributes a study or series edit may change, with the row's column and how its
// value reads.
enum class TStoredValueKind { Date, Time, Text, PersonName };
struct TStoredAttribute {
  uint32_t tag;
  const char* column;
  TStoredValueKind kind;
};
// In the edit form's order; empty for the patient (its change is its row's data set).
const std::vector<TStoredAttribute>& EditableAttributes(TRewriteKind kind);
// nullptr when the kind's edit does not change the tag.
const TStoredAttribute* FindEditableAttribute(TRewriteKind kind, uint32_t tag);

// The attributes the files of a rewrite get: values in UTF-8, each written in a file's own
// character set; the elements of Cleared are removed from a file unless Values holds them
// (the patient's Other Patient IDs Sequence, which the row holds whole or not at all).
class TStoredFileChange {
 public:
  TStoredFileChange();
  TDicomDataset& Values() { return values_; }
  std::vector<uint32_t>& Cleared() { return cleared_; }
  // Brings the file in line; true when anything changed. A date or time that differs
  // by less than a millisecond counts as the same (the rows keep less precision).
  bool ApplyTo(TFileDicomDataset& file);

 private:
  TDicomDataset values_;  // marked "ISO_IR 192"
  std::vector<uint32_t> cleared_;
};

// The change from what the rows hold now: the patient's data set from its PATIENTS row
// (the server patient id and the character set left out; the Other Patient IDs Sequence
// as the row has it), or the study's / series' row values of the rewrite's Tags (a null
// column is left alone in the files). nullptr when the row is gone; EDBReadError when the
// read fails.
std::unique_ptr<TStoredFileChange> BuildStoredFileChange(TDBInterface& db, const TPendingRewrite& rewrite);

// Writes the record; its local path. It is the edit's first write: the calling request
// is no longer cancelled from here on (BeginRequestWrite; ERequestCancelled, with nothing
// written, when it was before). EStoredFileRewrite when it cannot be written durably (no
// primary location, a key with a line break, a failed write).
std::string RecordPendingRewrite(TStorageControler& storage, const TPendingRewrite& rewrite);
// Removes the record (the path RecordPendingRewrite gave).
void ForgetPendingRewrite(const std::string& record);
// The records in the folder, in name order (for the start-up and the tests).
std::vector<std::string> PendingRewriteRecords(TStorageControler& storage);

struct TRewriteCount {
  bool Listed = true;     // false: the instances could not be read (nothing was tried)
  int64_t Files = 0;      // instances found
  int64_t Visited = 0;    // instances tried (all of them unless stopped)
  int64_t Rewritten = 0;  // files written anew
  int64_t Failed = 0;     // files left as they were, or whose instance row was not updated
  bool Stopped = false;   // stopRequested ended the rewrite before its last file
  bool Complete() const { return Listed && !Stopped && Failed == 0; }
};

// Brings every stored file of the rewrite in line with the rows, each under its instance's
// lock: every instance is visited (an edit is allowed only to a user who may read all of
// them), failures are logged as warnings with logPrefix and counted. An instance whose row
// is gone meanwhile is skipped. stopRequested, when given, is asked after each file: true
// ends the rewrite there (Stopped; the files not visited are left as they are). Raises
// nothing.
TRewriteCount RewriteStoredFiles(TDBInterface& db, TStorageControler& storage, const TPendingRewrite& rewrite,
                                 const std::string& logPrefix, const std::function<bool()>& stopRequested = {});

// Called on the rewriting thread after each stored file a rewrite visited (rewritten, in
// line already or failed), with the rewrite and the number of files visited so far. One
// for the process; empty (the default): none. A seam for tests that hold a rewrite at a
// known file; it must not throw.
using TRewriteFileObserver = std::function<void(const TPendingRewrite& rewrite, int64_t visited)>;
void SetRewriteFileObserver(TRewriteFileObserver observer);

struct TStoredEdit {
  bool Saved = false;  // writeRows wrote the rows
  TRewriteCount Files;
};

// The one road of an edit whose rows and files change together: records the rewrite,
// calls writeRows (true once the rows are committed here, also when a push to the peers
// fell short; false, or an exception, when it wrote none),
// then rewrites the files; the record goes once every file is in line, or when writeRows
// wrote nothing (its exception then passes on). EStoredFileRewrite, with nothing written,
// when the record cannot be written. The edit is a job of the study it changes (a series'
// study) or of the patient (StudyJobs): while another job holds it (a move to another
// patient, a delete, another edit) the edit is refused before it writes anything, with
// EJobRunning naming that job.
TStoredEdit EditRowsAndStoredFiles(TDBInterface& db, TStorageControler& storage, const TPendingRewrite& rewrite,
                                   const std::function<bool()>& writeRows, const std::string& logPrefix);

struct TRewriteCompletion {
  int Records = 0;    // records found
  int Completed = 0;  // records whose files are all in line now (removed)
  int64_t Rewritten = 0, Failed = 0;
  bool Stopped = false;  // stopRequested ended the completion; the rest waits for the next start
};

// At start-up, after the storage and the database are active and before anything serves:
// completes every record (logging each as Info, or as a Warning with what is left, in
// which case the record stays for the next start). A record that names nothing readable is
// removed with a warning. stopRequested, when given, is asked after each file and before
// each record: true (the server is told to stop while it starts) ends the completion after
// the file in hand, and the records not completed stay for the next start.
TRewriteCompletion CompletePendingRewrites(TDBInterface& db, TStorageControler& storage,
                                           const std::function<bool()>& stopRequested = {});

}  // namespace vexo
