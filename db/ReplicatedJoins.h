#pragma once
// Rows that a replication peer brings for a study, a series or a patient that this
// server already holds under another row. Two servers that could not reach each other
// (one stopped, or not caught up yet after its start) each make their own row when an
// object of one study reaches each of them, or when each registers one patient: the
// study (its Study Instance UID), the series (its Series Instance UID) or the patient
// (its Patient ID with its issuer) is then held under two identifiers. A peer's row
// joins the row held here instead of standing beside it:
//
// - of the rows that hold one study or series, or one instance (its SOP Instance UID in
//   its series: one object stored on both servers), the one with the smallest
//   identifier stays and the others go, without a tombstone (nobody deleted the study).
//   Series name their study, and instances their series, by UID, so every series and
//   instance of both rows stays with the one that is kept;
// - a patient whose own Patient ID and issuer (those of its PATIENTS row) are those of
//   a patient held here is that patient: of the two the one with the smallest
//   identifier stays, and every row that names the other one (its identifier map,
//   studies, orders, visits, ...) names the one kept from then on, each with its time
//   stamp and a new hash. The patient that went is recorded here (not replicated), so
//   that rows a peer sends for it later are filed under the one kept as well. Identifier
//   map rows that then map one pair twice to the one patient keep the one with the
//   smallest identifier. Patients that share only a mapped identifier stay two.
//
// Series folders: the rows of one series may name different folders (a folder is made
// below the patient the server filed the series under); the objects of the row that went
// belong to the folder of the row kept, and the files go there (TRowWrite::joinedFolders).
// The files move after the join is committed, so each such move is recorded here (not
// replicated) in the join's transaction: a move cut short by a crash or a stop is known
// after a restart and finished then (RecordedFolderMoves), and forgotten once no file is
// left behind (ForgetFolderMove).
//
// Every server decides alike from the rows alone, whichever of them meets the two rows
// first and in whatever order they arrive, so both end with the same rows, their time
// stamps and hashes equal, and a later comparison finds nothing to fetch again. The
// counters of the patients, studies and series touched are counted anew from the rows.
// What a kept study or series row holds stays as it is (a study description of the row
// that went is not copied into it). A kept patient has the newer of the two records: its
// name and details, with that record's time stamp, and a peer's later update of the
// record that went is one of the patient kept.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "db/LocalDatabase.h"

namespace vexo {

// Whether a peer's rows of the table may join rows held here or name a patient that did
// (a table of the trees whose rows are joined, or one with a SERVERPATID column).
bool JoinsPeerRows(const TDBTableStructure& table);
// Whether a peer's row of the table may join rows held here (a patient, its identifier
// map, a study, a series): its write then takes the lock of the counted writes, which
// keeps two joins apart and covers the counters they count anew.
bool JoinsHeldRows(const TDBTableStructure& table);

// The moves of series files that joins recorded and that are not known to be done, each
// (folder of the row that went, folder of the row kept). Raises on a failed read.
std::vector<std::pair<std::string, std::string>> RecordedFolderMoves(TCustomLocalDatabase& db);
// The move is done (no file is left in its first folder): its record goes. Raises on a failed write.
void ForgetFolderMove(TCustomLocalDatabase& db, const std::string& from, const std::string& to);

// The joins of one write set of a peer, in its transaction (which holds the lock of the
// counted writes when a row of the tables of JoinsHeldRows is among its changes).
class TRowJoiner {
 public:
  // A row the joins changed besides the peer's rows, for the hash trees: an empty hash
  // is no row (deleted).
  struct TChange {
    std::string table, id, oldHash, newHash;
  };

  TRowJoiner(const TCustomLocalDatabase& db, TDBConnectionPair& pair);

  // An update of a peer whose row is not here: true when that row went in a join (the
  // update is then not written; the row kept in its place stays as it is, but a kept
  // patient takes the update when it is newer than its record).
  bool JoinedAway(const std::string& table, const TBaseDataset& row);
  // After a peer's row (an insert or an update) was written: the row names the patient
  // kept in place of the one it names, and a new row (inserted) joins a row held here
  // under its key (an update joins nothing: a server never makes two rows of one key
  // itself, so neither of two servers that hold both rows joins them on an update). Where
  // two rows of a series joined whose folders differ: each folder of a row that went
  // with the folder of the row kept (each move recorded in the transaction).
  std::vector<std::pair<std::string, std::string>> Written(const std::string& table, const TBaseDataset& row,
                                                           bool inserted);
  // Before the commit: the counters of what the joins touched, and the record of the
  // patients that went.
  void Finish();
  const std::vector<TChange>& Changes() const { return changes_; }
  // What was joined, a line each, for the log once the joins are committed.
  const std::vector<std::string>& Notes() const { return notes_; }

 private:
  // The patient kept in place of the one given (itself when it did not go).
  std::string KeptPatient(const std::string& id);
  bool PatientHeld(const std::string& id);
  // The held rows of the table whose column holds value, whole.
  std::vector<std::unique_ptr<TRepDataset>> ReadRows(const TDBTableStructure& table, const std::string& column,
                                                     const std::string& value);
  // The patient kept takes the values and time stamp of another record of it (the row
  // that went in its join, or a peer's update of that row) when that one is newer by
  // more than the margin.
  void TakeNewerDetails(const std::string& kept, const TBaseDataset& other, TDateTime margin);
  // Every held row of the table whose SERVERPATID is `from` names `to`.
  void RenamePatient(const TDBTableStructure& table, const std::string& from, const std::string& to);
  void DeleteRow(const std::string& table, const std::string& id, const std::string& hash);
  // Of the rows whose column holds value (of instance rows: in the series given), all
  // but the one with the smallest identifier go; of series rows, the folders that went
  // with the one kept (where they differ).
  std::vector<std::pair<std::string, std::string>> JoinRowsOfKey(const std::string& table, const std::string& column,
                                                                  const std::string& value,
                                                                  const std::string& series = "");
  // The patients whose own identifier is the pair, the one given included (and the one
  // kept in its place where it went before), join the one of them with the smallest identifier.
  void JoinPatient(const std::string& id, const std::string& patientID, const std::string& issuer);
  void MovePatient(const std::string& from, const std::string& to);
  // Identifier map rows of the patient that map one pair twice: the smallest identifier stays.
  void DropDoubleMappings(const std::string& patient);
  void ReadRecord();
  // A row of SYS_LOCAL_STORAGE written in the transaction.
  void WriteLocalRecord(const std::string& name, const std::string& data);

  const TCustomLocalDatabase& db_;
  TDBConnectionPair& pair_;
  std::vector<TChange> changes_;
  std::vector<std::string> notes_;
  bool recordRead_ = false, recordChanged_ = false;
  std::map<std::string, std::string> went_;  // patient that went -> patient kept
  std::set<std::string> patients_, studies_, series_;  // whose counters are counted anew
};

}  // namespace vexo
