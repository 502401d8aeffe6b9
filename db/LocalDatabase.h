#pragma once
// The server's access layer to its own Firebird database: opening with the schema
// check and upgrade, the live structure with one empty template row per table,
// generic row writes built from row records, a tombstone in SYS_REP_DELETE for
// every deletion (in the deleting transaction), record identifiers, and, when
// replication needs them, one hash tree per table kept in step with every write.
//
// The counting triggers turn every insert and delete of an instance, series or study
// row into updates of the shared rows above it. Firebird fails an update that had to
// wait for another transaction's change of the same row, and the triggers swallow that
// failure (counting must never block the store), so the count would be lost: every
// write of a row of the patient / study / series / instance tables runs alone, from
// its statement through its commit; and an update never writes the counters, so a
// row read before a count and written back after it keeps the count.
//
// Inserts into those tables share commits (group commit): an insert that finds
// another batch being written waits, and the next writer takes every insert waiting
// at that moment into one transaction, each under its own savepoint, commits once
// and answers each with its own outcome. A commit costs a dozen synchronous page
// writes whatever it holds, so concurrent stores pay for it once per batch.
// The writer that takes a batch first waits a little for the writers it expects: as
// many as had announced an insert while the previous batch was written (each store
// over its own association sends its next object as soon as its last one is
// answered, so without that wait batches would alternate between one insert and the
// rest). It waits at most half of what a commit has lately cost, and not at all when
// one writer alone stores.
//
// Table names that reach statement text are always names of the live structure:
// a name the structure does not hold is refused before any SQL is built.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/ConnectionPool.h"
#include "db/DatabaseStructure.h"
#include "db/HashTree.h"
#include "db/RowRecord.h"
#include "db/SchemaUpgrade.h"
#include "base/DateTime.h"

namespace vexo {

// The value of a row column as a statement parameter, by the column's type.
TFbValue RepItemToParam(const TRepDataItem& item);
// Copies column index of the query's current row into the value (null leaves it null).
void SetRepItemFromQuery(TRepDataItem& item, const TFbQuery& query, size_t index);
// Writes the row over the one of its identifier in the pair's transaction, as an update
// writes it (the counters the triggers keep stay).
void UpdateRowInTransaction(TDBConnectionPair& pair, const std::string& table, const TBaseDataset& row);

// The time as a TIMESTAMP column gives it back (whole milliseconds), so that a row's
// hash, computed before the write, is reproduced by the row read back.
TDateTime DatabaseTime(TDateTime time);

// The row as text for logs, without the password hash and salt of a USERS row.
std::string RowTextWithoutSecrets(const TBaseDataset& row);

// The statements that count the rows below a new PATIENTS, STUDY or DICOMSERIES row.
std::vector<std::string> ChildCountStatements();

class TCustomLocalDatabase {
 public:
  // The clock gives the UTC time of tombstones and the local time of the purge.
  explicit TCustomLocalDatabase(const TClock& clock = TClock::System());
  virtual ~TCustomLocalDatabase();
  TCustomLocalDatabase(const TCustomLocalDatabase&) = delete;
  TCustomLocalDatabase& operator=(const TCustomLocalDatabase&) = delete;

  // Connection settings, used by the pool made at each opening.
  void SetHostName(const std::string& v) { params_.host = v; }
  void SetDatabaseName(const std::string& v) { params_.database = v; }
  void SetUserName(const std::string& v) { params_.user = v; }
  void SetPassword(const std::string& v) { params_.password = v; }
  // Synchronous writes of a database file created at opening (tests switch them off).
  void SetForcedWrites(bool v) { params_.forcedWrites = v; }
  const TFbConnectParams& Params() const { return params_; }
  // Where the first administrator's password goes when opening creates the database file.
  std::string AdminPasswordFile;

  int PoolSize = 8;
  bool UseHashTrees = false;
  double TombstoneDays = 365.0;
  TDBLogCallback OnLog;

  bool Active() const;
  // Opening: pool, connection test, version read and upgrade of an older schema,
  // structure, templates ("Table is unsuitable for replication." when a table does
  // not start with ID, HASH, LASTUPDATE), hash trees. Raises and stays closed on failure.
  // Closing saves the hash trees. Every opening reads the structure anew and uses a
  // new pool with the current settings. Saved trees are not loaded after an upgrade
  // of the schema (its steps write rows and tables the trees do not know).
  void SetActive(bool active);
  int ActiveConnectionCount() const { return pool_ ? pool_->ActiveCount() : 0; }
  int MaxConnectionCount() const { return PoolSize; }
  // The schema version found when the database was opened (before any upgrade).
  int OpenedVersion() const { return openedVersion_; }

  // A copy of the table's template (every value null); nullptr for a table the
  // structure lacks. The name is compared without regard to case.
  std::unique_ptr<TRepDataset> CreateDataset(const std::string& tableName) const;
  // The live table of that name (case-insensitive), nullptr when there is none.
  const TDBTableStructure* FindTable(const std::string& tableName) const;
  const TDatabaseStructure& Structure() const { return structure_; }
  // 40 upper-case hex digits: SHA-1 of 32 random bytes' worth of identifier text.
  static std::string NewRecordID();

  // Writes; false with the error text on failure (rolled back). Rows are written as
  // they are (ID, HASH, LASTUPDATE included), except the counters of a PATIENTS, STUDY
  // or DICOMSERIES row: they are counted from the child rows this database holds, in the
  // insert's transaction, whatever the row brings (a peer's row brings the peer's counts).
  // Thread-safe; inserts of counted tables from several threads are committed together.
  bool InsertDataset(const std::string& table, const TBaseDataset& row, std::string& error);
  // A table and a row of it (borrowed).
  struct TTableRow {
    std::string table;
    const TBaseDataset* row = nullptr;
  };
  // The rows in one transaction, in their order: all of them or none. Rows of counted
  // tables among them go with the group commit (a stored object's new patient, study and
  // series rows commit with its instance row, in one commit shared with other writers).
  bool InsertDatasets(const std::vector<TTableRow>& rows, std::string& error);
  // After InsertDataset, InsertDatasets or UpdateDataset failed on the calling thread:
  // whether the engine refused the values written (EDatabaseError::RefusesValues), so
  // that trying again is no use, as opposed to a database that could not be written
  // then (a full disk, a lock, a lost connection, a closed database).
  static bool LastWriteRefusedValues();

  // One insert of a batch: the row (borrowed until the batch returns) and its outcome.
  struct TBatchInsert {
    std::string table;  // a name of the live structure
    const TBaseDataset* row = nullptr;
    // Rows written ahead of the row, in order, under its savepoint: the entry is all
    // of them and the row, or nothing.
    std::vector<TTableRow> before;
    bool ok = false;
    std::string error;
    bool refused = false;  // the engine refused the values (see LastWriteRefusedValues)
  };
  // Inserts the entries in one transaction with one commit, each under its own savepoint:
  // an entry whose insert fails is undone alone (with the counts it made) and reported in
  // it, the others are committed. When the commit itself fails every entry
  // reports the failure and nothing is written. Takes the counted-write lock.
  void InsertBatch(const std::vector<TBatchInsert*>& batch);
  // What the group commit did since the opening: its commits, the inserts they held,
  // and how many of those inserts shared their commit with another one.
  struct TGroupCommitStats {
    int64_t commits = 0;
    int64_t inserts = 0;
    int64_t shared = 0;
    double seconds = 0;  // spent writing and committing the batches
    double commitSeconds = 0;  // of those, in the commits alone (the engine writing its pages)
  };
  TGroupCommitStats GroupCommitStats();
  // A writer of a counted row announces its insert before its lookups: the next group
  // commit's transaction is started ahead on a spare pooled pair (two stay free), so the
  // synchronous header page write of a write transaction's start is done while the writer
  // still looks up, not in line with its file's sync. At most one such transaction waits,
  // holding no locks or statements; the next batch writes in it.
  // Every announcement is paired with EndGroupInsert once the writer is done (inserted or
  // not): when no announced writer is left, a started transaction no batch took is ended,
  // so none stays open while the server is idle (it would hold back garbage collection).
  // AnnounceGroupInsert counts the writer and, where none is started or being started,
  // starts the transaction on the caller's thread. CountGroupInsert is its first half: it
  // only counts (no pair, no database) and is true when the transaction is to be started;
  // the caller must then call StartGroupCommitAhead, on any thread (until it returns, no
  // other writer's count is true).
  void AnnounceGroupInsert();
  bool CountGroupInsert();
  void StartGroupCommitAhead();
  void EndGroupInsert();
  // False with an empty error text when the row's ID is not in the table. The counters
  // of PATIENTS, STUDY and DICOMSERIES rows (DCM201200 to DCM201209) are left as the
  // database holds them: only the counting triggers change them. A STUDY row whose
  // SERVERPATID changes takes its counts (the study, its series, its instances) from the
  // old patient to the new one in the update's transaction.
  bool UpdateDataset(const std::string& table, const TBaseDataset& row, std::string& error);
  // False with an empty error text when the ID is not in the table.
  bool DeleteDataset(const std::string& table, const std::string& id, std::string& error,
                     bool withoutTombstone = false);
  // One change of a write set: an insert or an update of a row (borrowed until the
  // write returns), or a delete by identifier.
  struct TRowWrite {
    enum TKind { Insert, Update, Delete };
    TKind kind = Insert;
    std::string table;
    TBaseDataset* row = nullptr;  // Insert, Update
    std::string id;               // Delete
    bool applied = false;         // out: false for a delete whose row was not there
    // Delete: the tombstone written with it, as it is (stamped by the caller, or a
    // peer's that came with the delete); none: a new one stamped now.
    std::shared_ptr<const TBaseDataset> tombstone;
    // Delete of a row that the settling of its tree takes and that the deleting server
    // did not know (db/ReplicatedTrees.h): the folder of a series row goes to the DELETE
    // area of the server that holds it, as a local delete puts it. WriteChanges ignores it;
    // it travels with the delete to the peers.
    bool filesToo = false;
    // Insert, Update: a row a replication peer sent. Where it is a study, a series or a
    // patient held here under another row, or names a patient that joined another one,
    // the rows join as db/ReplicatedJoins.h says; an update of such a row that went in
    // a join is not written (applied stays false).
    bool join = false;
    // Out, join: where two rows of one series joined and their folders (URLPATH) differ,
    // each folder of a row that went and the folder of the row kept, which the objects
    // filed in the first belong to from now on.
    std::vector<std::pair<std::string, std::string>> joinedFolders = {};
  };
  // The changes in one transaction, in their order: all of them or none. Each is
  // written as the single writes above write it (a new counted row counted, the
  // counters left alone by an update, a study's counts moved with its patient, a
  // tombstone for each delete). An update of a row that is not there fails the whole;
  // a delete of a row that is not there is skipped (applied stays false). Rows are
  // written as they are (stamped by the caller). A tombstone (a SYS_REP_DELETE row
  // inserted, or given with a delete) that is held here already under its identifier
  // is not written again: tombstones never change, so it is the same one, come back
  // from a peer (an insert of it stays not applied). False with the error text when
  // nothing was written.
  bool WriteChanges(std::vector<TRowWrite>& changes, std::string& error);
  // The tombstone of the row (table, id) deleted at the time stamp: a new identifier,
  // DELTABLE and DELID, and its hash.
  std::unique_ptr<TRepDataset> NewTombstone(const std::string& table, const std::string& id, TDateTime stamp) const;
  // Of each identifier of the table that has tombstones here, the newest of them.
  std::map<std::string, std::shared_ptr<TRepDataset>> NewestTombstones(const std::string& table,
                                                                      const std::vector<std::string>& ids);
  // A row as the settling of a tree of rows reads it (db/ReplicatedTrees.h).
  struct TLinkedRow {
    std::string id;
    TDateTime lastUpdate = 0;
    std::vector<std::string> values;  // of the columns asked for, "" for null
  };
  // ID, LASTUPDATE and the named columns of the rows of the table whose column `where`
  // holds one of the values; an empty value names no row. The names must be columns of
  // the table (LocalDBException otherwise); the values are bound. Raises on a failed read.
  std::vector<TLinkedRow> GetLinkedRows(const std::string& table, const std::string& where,
                                        const std::vector<std::string>& values,
                                        const std::vector<std::string>& columns);
  // Deletes the rows of deleteIDs (with their tombstones; absent ids are skipped) and
  // inserts the rows (written as they are) in one transaction: all or nothing.
  bool ReplaceRows(const std::string& table, const std::vector<std::string>& deleteIDs,
                   const std::vector<const TBaseDataset*>& inserts, std::string& error);
  bool RowExists(const std::string& table, const std::string& id);
  int64_t RowCount(const std::string& table);

  // Replication reads; SQL errors raise after the pair is released.
  void GetRowTriples(const std::string& table, const std::string& idPrefix, TDBTableRowTripleList& triples);
  void GetRowsByIDs(const std::string& table, const std::vector<std::string>& ids, TRepDataList& rows);
  void DropDeletedIDs(const std::string& table, std::vector<std::string>& ids);
  void KeepDeletedIDs(const std::string& table, std::vector<std::string>& ids);
  TDBHashTree* FindHashTree(const std::string& table) const;
  // A database opened without hash trees (a command-line step on a stopped server, a
  // server that does not replicate) writes rows the saved trees do not know: its
  // first write marks them invalid, so that the next opening with trees rebuilds them
  // and the next comparison with a peer sees every row. Every write of this class
  // calls it; so must every other write of the process. Without effect while the
  // trees are kept in step (UseHashTrees) and once done for this opening; a failure
  // is logged and tried again at the next write.
  void MarkSavedHashTreesInvalid();
  // How many committed writes in this process changed a row of a table that decides
  // what an account may do (AccessTables below): the pages' writes, the REST tables',
  // the database editor's and a replication peer's rows alike, since every one of them
  // is written here. Counted after the commit, process-wide (a reopened database
  // counts on), so that a session loaded before a change never compares equal after
  // it. One atomic read: sessions ask it at every request.
  static uint64_t AccessChangeCount();
  // USERS, ROLES, RIGHTS, RELROLESRIGHTS, PACSACCESSRULES and RELROLESPACSACCESSRULES.
  static bool IsAccessTable(const std::string& name);
  // Counts a committed write of the table when it is one of them.
  static void CountCommittedWrite(const std::string& table);
  // Deletes tombstones older than TombstoneDays (local time); errors are swallowed.
  void PurgeTombstones();
  // The LASTUPDATE before which a tombstone is purged now.
  TDateTime TombstonePurgeTime() const;

  // The pool, for the facade's reads; valid while open.
  TDBConnectionQueue& Pool() { return *pool_; }

 protected:
  void Log(int level, const std::string& text) const;

 private:
  // The structure's name for a table, or EDatabaseError for an unknown table.
  const TDBTableStructure& RequireTable(const std::string& table) const;
  // The live table, or nullptr with "Unknown table" in error.
  const TDBTableStructure* KnownTable(const std::string& table, std::string& error) const;
  void Open();
  void Close();
  // countedWriteLock_ locked when the table is one the counting triggers write, else
  // an empty lock. Taken before the write's pooled connection, never while holding
  // one: the pool may be exhausted by writers waiting for the lock.
  std::unique_lock<std::mutex> LockCountedWrite(const std::string& table);
  std::string ReadHash(TDBConnectionPair& pair, const std::string& table, const std::string& id, bool& found);
  void WriteTombstone(TDBConnectionPair& pair, const std::string& table, const std::string& id);
  // The tombstone's row alone (no hash tree); its identifier and hash.
  std::pair<std::string, std::string> InsertTombstone(TDBConnectionPair& pair, const std::string& table,
                                                      const std::string& id);
  void ExpandHashNode(const std::string& table, const std::string& id);
  bool LoadHashTrees(TDBConnectionPair& pair);
  void BuildHashTrees(TDBConnectionPair& pair);
  void SaveHashTrees();
  void MarkSavedHashTreesInvalid(bool evenWithTrees);

  const TClock& clock_;
  mutable std::recursive_mutex lock_;
  std::mutex countedWriteLock_;
  // The group commit of counted inserts: the inserts waiting for the next batch, and
  // whether a batch is being written (its writer takes the next one when done).
  struct TGroupInsert {
    TBatchInsert insert;
    bool done = false;
  };
  bool InsertGrouped(const std::vector<TTableRow>& rows, std::string& error);
  void DropPreparedGroupCommit();  // ends a started transaction no batch took
  std::mutex groupLock_;
  std::condition_variable groupDone_;
  std::vector<TGroupInsert*> groupQueue_;
  bool groupWriting_ = false;
  std::condition_variable groupJoined_;  // an insert joined the queue
  int expectedWriters_ = 1;   // under groupLock_: writers announced while the last batch was written
  int announcedPeak_ = 0;     // under groupLock_: most writers announced since the last batch was taken
  double commitSeconds_ = 0;  // under groupLock_: a commit's recent cost (moving average)
  TGroupCommitStats groupStats_;  // under groupLock_
  bool preparing_ = false;  // under groupLock_
  int announced_ = 0;       // under groupLock_: writers between their announcement and EndGroupInsert
  bool active_ = false;
  std::mutex savedTreesLock_;
  std::atomic<bool> savedTreesInvalid_{false};  // marked in this opening
  int openedVersion_ = -1;
  TFbConnectParams params_;
  std::unique_ptr<TDBConnectionQueue> pool_;
  // Under groupLock_: a pair of pool_ whose Transaction was started ahead (freed before pool_).
  std::unique_ptr<TPooledConnection> prepared_;
  TDatabaseStructure structure_;
  std::map<std::string, std::unique_ptr<TRepDataset>> templates_;  // lower-case name
  std::vector<std::unique_ptr<TDBHashTree>> trees_;
};

}  // namespace vexo
