/*
 * Carries a write from the caller to the local database and on to the peer servers, and keeps the
 * two sides together afterwards. A row is stamped once, written locally with retries, and handed
 * to the peers after the local write succeeded. Pushes go through Push, which skips them while
 * replication is held or after too many failures and keeps the failure count. Timer works on the
 * same state: it rechecks the structure while replication is held, runs the periodic comparison,
 * and pings peers that are silent or missed a push. SetActive has to open the local database
 * before the peer side starts, and stops the peer side before closing it.
 */
#include "db/ReplicationDB.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/StrUtils.h"

namespace vexo {

namespace {
// The pauses after the failed attempts are 0, 100, 200, 300 and 400 ms, so a write that keeps
// failing holds its caller for about one second plus the time of the attempts.
constexpr int kLocalAttempts = 5;
// Pushing stops when the count exceeds this, that is at 11.
constexpr int kMaxFailCount = 10;
}  // namespace

bool TReplicationPeers::ReplicateChanges(const std::vector<TCustomLocalDatabase::TRowWrite>& changes) {
  using TRowWrite = TCustomLocalDatabase::TRowWrite;
  // Stays true for a set in which nothing was applied.
  bool all = true;
  for (const TRowWrite& c : changes) {
    if (!c.applied) continue;
    switch (c.kind) {
      // The push stands before "&& all" on purpose: the other way round, one failed push would
      // short-circuit the pushes of the changes after it.
      case TRowWrite::Insert: all = ReplicateInsert(c.table, *c.row) && all; break;
      case TRowWrite::Update: all = ReplicateUpdate(c.table, *c.row) && all; break;
      case TRowWrite::Delete: all = ReplicateDelete(c.table, c.id) && all; break;
    }
  }
  return all;
}

namespace {
// Marks a timer run in progress, so that deactivation waits for its end.
class TRunningFlag {
 public:
  // The destructor resets the flag, so it also falls back when a peer or database call throws out
  // of the run; otherwise a deactivation would wait for it forever.
  explicit TRunningFlag(std::atomic<bool>& flag) : flag_(flag) { flag_ = true; }
  ~TRunningFlag() { flag_ = false; }
  TRunningFlag(const TRunningFlag&) = delete;
  TRunningFlag& operator=(const TRunningFlag&) = delete;

 private:
  std::atomic<bool>& flag_;
};
}  // namespace

// A null peers argument is replaced here, so the other methods use peers_ without a null test. The
// clock is kept as a reference and must outlive this object.
TReplicationDB::TReplicationDB(std::unique_ptr<TCustomLocalDatabase> localDB, std::unique_ptr<TReplicationPeers> peers,
                               const TClock& clock)
    : localDB_(std::move(localDB)), peers_(peers ? std::move(peers) : std::make_unique<TNoReplicationPeers>()),
      clock_(clock) {
  Sleep = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
}

TReplicationDB::~TReplicationDB() = default;

void TReplicationDB::Log(TEventType type, const std::string& text) const {
  if (log_) log_->Log(type, text);
}

void TReplicationDB::SetLog(TBufferedEventLog* log) {
  log_ = log;
  peers_->SetLog(log);
}

void TReplicationDB::SetSecureCommitCount(int count) {
  // The count includes this server, so 3 means two peers have to acknowledge a write.
  if (count < 1 || count == secureCommitCount_) return;
  secureCommitCount_ = count;
  peers_->SetMinAnswers(count - 1);
}

void TReplicationDB::SetActive(bool active) {
  if (active == active_) return;
  if (active) {
    localDB_->SetHostName(host_);
    localDB_->SetDatabaseName(database_);
    localDB_->SetUserName(user_);
    localDB_->SetPassword(password_);
    // Set before the database is opened; the local database keeps hash trees just when peers are
    // in use.
    localDB_->UseHashTrees = secureCommitCount_ > 1;
    localDB_->SetActive(true);
    // The first periodic run therefore comes one full interval after the start, unless a peer asks
    // for a comparison earlier.
    lastMaintenance_ = clock_.Now();
    peers_->SetListener(listener_);
    peers_->SetLocalDatabase(localDB_.get());
    peers_->SetMinAnswers(secureCommitCount_ - 1);
    peers_->SetActive(true);
    peers_->PingAll();
    // A peer of another release (a rolling upgrade) or one busy at its start: this server
    // still serves, on its own database, with replication held until they match.
    if (secureCommitCount_ > 1) CheckStructure();
    peers_->TimeSync();
    // Set last: when opening the database raises, the front end is still inactive and
    // SetActive(true) can be called again.
    active_ = true;
  } else {
    // The peer side stops first and a timer run under way is waited for, because both work on the
    // local database that is closed next.
    peers_->SetActive(false);
    while (maintenanceRunning_) Sleep(100);
    localDB_->SetActive(false);
    active_ = false;
    held_ = false;
    peers_->SetHeld(false);
    std::lock_guard<std::mutex> guard(heldLock_);
    heldReason_.clear();
  }
}

std::string TReplicationDB::HeldReason() const {
  std::lock_guard<std::mutex> guard(heldLock_);
  return heldReason_;
}

bool TReplicationDB::CheckStructure() {
  if (peers_->VerifyStructure()) return true;
  // Logged on the first failure; while held, the rechecks would otherwise repeat it about every 10
  // s.
  if (!held_)
    Log(etError,
        "Failed to verify remote databases. Maybe their table structure differ from the local one or the remote "
        "servers are not responding. ");
  std::string problem = peers_->StructureProblem();
  Hold(problem.empty() ? "the table structure of the peers could not be verified" : problem);
  return false;
}

void TReplicationDB::Hold(const std::string& reason) {
  lastHeldCheck_ = clock_.Now();
  // The exchange sets the flag and tells whether it was already set, so the warning below appears
  // when a hold begins or its reason changes, not at each recheck.
  const bool was = held_.exchange(true);
  peers_->SetHeld(true);
  bool changed = false;
  {
    std::lock_guard<std::mutex> guard(heldLock_);
    changed = heldReason_ != reason;
    heldReason_ = reason;
  }
  if (!was || changed)
    Log(etWarning, "Replication is held: " + reason +
                       ". This server works on its own database and keeps what it writes; it sends it once the "
                       "table structure of every peer matches its own, which it asks for again at each maintenance "
                       "run and at least every 10 s.");
}

std::unique_ptr<TRepDataset> TReplicationDB::GetDataset(const std::string& table) const {
  if (!active_) return nullptr;
  return localDB_->CreateDataset(UpperCase(table));
}

bool TReplicationDB::PushesPaused() const { return failCount_ > kMaxFailCount || held_; }

// Gives true for a push that was skipped as well as for one that was acknowledged, so a true
// result does not prove that a peer has the row. The count is a balance, up one per failure and
// down one per success but not below zero: 14 failures mixed with 3 successes can reach 11 and
// pause pushing.
bool TReplicationDB::Push(const char* what, const std::function<bool()>& push) {
  // Kept here; the peers fetch it once replication resumes (RecheckHeld).
  if (held_) return true;
  if (failCount_ > kMaxFailCount) {
    Log(etInfo, "Skipping replication, Max failture count reached.");
    return true;
  }
  if (push()) {
    if (failCount_ > 0) --failCount_;
    return true;
  }
  int count = ++failCount_;
  // Makes the next due RetryPeers ping even when no peer counts as silent.
  pushFailed_ = true;
  Log(etWarning, Format("Replication failed to %s dataset. Failture Count: %d", what, count));
  return false;
}

// Shared path of single inserts and updates: stamp, write locally, push. A failed local write ends
// it, so peers are not sent a row this server lacks.
bool TReplicationDB::Write(bool insert, const std::string& tableName, TBaseDataset& row, bool* storedLocally,
                           bool keepID) {
  std::string table = UpperCase(tableName);
  const char* what = insert ? "insert" : "update";
  // Stamped once, ahead of the attempts, so a retry writes the same identifier and time and the
  // peers get exactly what was stored.
  Stamp(row, insert && !keepID);
  std::string error;
  const bool stored = WriteLocally(
      insert ? "insert of dataset" : "update of dataset", table,
      [&](std::string& e) {
        return insert ? localDB_->InsertDataset(table, row, e) : localDB_->UpdateDataset(table, row, e);
      },
      error);
  // Reported before the push, whose failure also gives false although the row is stored.
  if (storedLocally) *storedLocally = stored;
  if (!stored) {
    Log(etError, Format("Local %s of dataset failed. Error message: %s. Table: %s. Dataset: %s", what, error.c_str(),
                        table.c_str(), RowTextWithoutSecrets(row).c_str()));
    return false;
  }
  return Push(what, [&] { return insert ? peers_->ReplicateInsert(table, row) : peers_->ReplicateUpdate(table, row); });
}

// Adding the mean offset brings the stamps of servers with differing clocks close together, which
// matters because rows and tombstones are weighed by time.
TDateTime TReplicationDB::StampTime() const { return DatabaseTime(clock_.UtcNow() + peers_->TimeOffset()); }

// Item 0 is the record identifier and item 2 the LASTUPDATE. The hash comes last so that it is
// computed from the row with its new values.
void TReplicationDB::Stamp(TBaseDataset& row, bool newID) {
  if (newID) row.GetItem(0).SetAsString(TCustomLocalDatabase::NewRecordID());
  row.GetItem(2).SetAsDateTime(StampTime());
  row.UpdateHash();
}

// The callback may run several times, so it must be repeatable after a failure. On false, error
// holds what the last attempt reported.
bool TReplicationDB::WriteLocally(const char* what, const std::string& table,
                                  const std::function<bool(std::string&)>& write, std::string& error) {
  for (int attempt = 0; attempt < kLocalAttempts; ++attempt) {
    if (write(error)) return true;
    // A cancelled request writes nothing (base/RequestCancel.h): trying again cannot help.
    if (RequestCancelled()) return false;
    Log(etInfo, Format("Local %s failed (%d). Error message: %s%s%s.", what, attempt, error.c_str(),
                       table.empty() ? "" : ". Table: ", table.c_str()));
    Sleep(attempt * 100);
  }
  return false;
}

bool TReplicationDB::InsertDataset(const std::string& table, TBaseDataset& row, bool* storedLocally) {
  return Write(true, table, row, storedLocally);
}

bool TReplicationDB::UpdateDataset(const std::string& table, TBaseDataset& row, bool* storedLocally) {
  return Write(false, table, row, storedLocally);
}

bool TReplicationDB::InsertDatasetKeepingID(const std::string& table, TBaseDataset& row, bool* storedLocally) {
  if (storedLocally) *storedLocally = false;
  // An empty identifier is refused rather than replaced, since the caller relies on the row coming
  // back under its own.
  if (row.Count() == 0 || row.GetItem(0).GetAsString().empty()) return false;
  return Write(true, table, row, storedLocally, true);
}

// Runs as a write set of one change, which gives the delete its tombstone and local transaction.
bool TReplicationDB::DeleteDataset(const std::string& tableName, const std::string& id, bool* deletedLocally) {
  using TRowWrite = TCustomLocalDatabase::TRowWrite;
  if (deletedLocally) *deletedLocally = false;
  std::vector<TRowWrite> change(1);
  change[0].kind = TRowWrite::Delete;
  change[0].table = tableName;
  change[0].id = id;
  bool stored = false;
  const bool pushed = WriteChanges(change, &stored);
  // A stored set with applied still false means the transaction went through but found no such
  // row; that counts as a failure here, though WriteChanges itself returns true for it.
  if (!stored || !change[0].applied) {
    if (stored)
      Log(etError, "Local delete of dataset failed: the row is not there. Table: " + UpperCase(tableName) +
                       ". ID: " + id);
    return false;
  }
  if (deletedLocally) *deletedLocally = true;
  return pushed;
}

bool TReplicationDB::ReplaceRows(const std::string& tableName, const std::vector<std::string>& deleteIDs,
                                 const std::vector<TBaseDataset*>& inserts, bool* storedLocally) {
  using TRowWrite = TCustomLocalDatabase::TRowWrite;
  std::vector<TRowWrite> changes;
  // The deletes stand ahead of the inserts, as the changes are written in order and a new row may
  // take a key that a deleted one held.
  for (const auto& id : deleteIDs) changes.push_back({TRowWrite::Delete, tableName, nullptr, id, false, nullptr});
  for (TBaseDataset* row : inserts) {
    // The empty identifier makes WriteChanges assign a new one; the caller's row object is changed
    // by this.
    row->GetItem(0).SetAsString(std::string());  // a new identifier each
    changes.push_back({TRowWrite::Insert, tableName, row, "", false, nullptr});
  }
  return WriteChanges(changes, storedLocally);
}

bool TReplicationDB::InsertDatasets(const std::vector<std::pair<std::string, TBaseDataset*>>& rows,
                                    bool* storedLocally) {
  using TRowWrite = TCustomLocalDatabase::TRowWrite;
  if (storedLocally) *storedLocally = false;
  std::vector<TCustomLocalDatabase::TTableRow> local;
  for (const auto& [table, row] : rows) {
    // Stamping changes the caller's rows, and the lists below hold pointers to them, so the rows
    // must stay alive until the push returns.
    Stamp(*row, row->GetItem(0).GetAsString().empty());
    local.push_back({UpperCase(table), row});
  }
  std::string error;
  if (!WriteLocally("insert of datasets", std::string(), [&](std::string& e) { return localDB_->InsertDatasets(local, e); },
                    error)) {
    Log(etError, "Local insert of datasets failed. Error message: " + error);
    return false;
  }
  if (storedLocally) *storedLocally = true;
  std::vector<TRowWrite> written;
  // The insert was all or none, so each row is marked as applied; PushChanges would otherwise find
  // nothing to send.
  for (size_t i = 0; i < local.size(); ++i)
    written.push_back({TRowWrite::Insert, local[i].table, rows[i].second, "", true, nullptr});
  return PushChanges(written);
}

bool TReplicationDB::WriteChanges(std::vector<TCustomLocalDatabase::TRowWrite>& changes, bool* storedLocally) {
  using TRowWrite = TCustomLocalDatabase::TRowWrite;
  if (storedLocally) *storedLocally = false;
  // An empty set counts as stored and done, without a transaction or a push.
  if (changes.empty()) {
    if (storedLocally) *storedLocally = true;
    return true;
  }
  // The tombstones of one set carry one time stamp: a peer knows the rows deleted
  // together by it (db/ReplicatedTrees.h).
  const TDateTime deletedAt = StampTime();
  // The delete time was taken before the rows are stamped, so with a steady clock a row inserted
  // in this set is as new as its deletes or newer. That lets a row written anew under a deleted
  // key count as a successor instead of falling to the delete.
  for (TRowWrite& c : changes) {
    c.table = UpperCase(c.table);
    if (c.kind == TRowWrite::Delete) {
      const TDBTableStructure* table = localDB_->FindTable(c.table);
      // A tombstone the caller supplied is kept, and deleting a row of the tombstone table itself
      // creates no further tombstone.
      if (!c.tombstone && table && table->Name() != "SYS_REP_DELETE")
        c.tombstone = localDB_->NewTombstone(table->Name(), c.id, deletedAt);
    } else if (c.row) {
      Stamp(*c.row, c.kind == TRowWrite::Insert && c.row->GetItem(0).GetAsString().empty());
    }
  }
  std::string error;
  if (!WriteLocally("write of datasets", std::string(), [&](std::string& e) { return localDB_->WriteChanges(changes, e); },
                    error)) {
    Log(etError, "Local write of datasets failed. Error message: " + error);
    return false;
  }
  if (storedLocally) *storedLocally = true;
  return PushChanges(changes);
}

bool TReplicationDB::PushChanges(const std::vector<TCustomLocalDatabase::TRowWrite>& changes) {
  // With nothing applied, as for a delete of a missing row, there is no push and the failure count
  // stays as it is.
  if (std::none_of(changes.begin(), changes.end(), [](const auto& c) { return c.applied; })) return true;
  return Push("write", [&] { return peers_->ReplicateChanges(changes); });
}

void TReplicationDB::RetryPeers() {
  const TDateTime now = clock_.Now();
  if (now < nextPeerRetry_ || (!pushFailed_ && peers_->SilentPeers() == 0)) return;
  // Times are in days and a day has 86400000 ms, so the default of 1000 ms becomes one second.
  nextPeerRetry_ = now + peerRetryMs_ / 86400000.0;
  // Cleared before the ping, so a push that fails during it is kept for the next retry.
  pushFailed_ = false;
  TRunningFlag running(maintenanceRunning_);
  const size_t silent = peers_->SilentPeers();
  peers_->PingAll();
  // A peer that answers now (it may have been upgraded meanwhile) has its structure
  // checked, and gets its clock offset measured before its rows are stamped.
  if (peers_->SilentPeers() < silent && CheckStructure()) peers_->TimeSync();
}

bool TReplicationDB::RecheckHeld(TDateTime now) {
  // The shorter interval wins: with the default of one hour the check runs every 10 s, with a
  // maintenance interval of 5 s every 5 s.
  const TDateTime interval = std::min(maintenanceInterval_, kHeldRecheckMs / 86400000.0);
  if (now < lastHeldCheck_ + interval) return false;
  TRunningFlag running(maintenanceRunning_);
  lastHeldCheck_ = now;
  peers_->PingAll();
  // A failed check has already renewed the hold and its reason through Hold.
  if (!CheckStructure()) return false;
  held_ = false;
  peers_->SetHeld(false);
  {
    std::lock_guard<std::mutex> guard(heldLock_);
    heldReason_.clear();
  }
  Log(etInfo, "Replication resumes: the table structure of every peer matches this server's. What either "
              "server wrote meanwhile is compared now.");
  peers_->TimeSync();
  // Each side fetches what only the other holds: this server in the run that follows
  // now, the peers in theirs.
  peers_->AskPeersToCompare();
  // Makes the maintenance run due in the same Timer tick, as the interval since time zero has long
  // passed.
  lastMaintenance_ = 0;
  return true;
}

// An exception is logged and ends this tick alone; the next one starts afresh.
void TReplicationDB::Timer() {
  if (secureCommitCount_ <= 1) return;
  try {
    TDateTime now = clock_.Now();
    // While held, nothing is pushed, compared or retried: only the structure is asked for.
    if (held_ && !RecheckHeld(now)) return;
    // Taken before the condition, not inside it, so that a request arriving when a run is due
    // anyway is used up by that run and does not cause a second one.
    const bool asked = peers_->TakeComparisonRequest();
    if (asked || lastMaintenance_ + maintenanceInterval_ < now) {
      TRunningFlag running(maintenanceRunning_);
      // Set before the work, so a run that throws is tried again after a full interval and not on
      // each tick.
      lastMaintenance_ = now;
      nextPeerRetry_ = now + peerRetryMs_ / 86400000.0;  // this run pings them
      peers_->PingAll();
      peers_->TimeSync();
      peers_->CompareDatabases();
      // Purged after the comparison, which may still need the old tombstones to tell a deleted row
      // from a missing one.
      localDB_->PurgeTombstones();
    }
    if (failCount_ > kMaxFailCount) {
      TRunningFlag running(maintenanceRunning_);
      int answered = peers_->PingAll();
      // The 1 stands for this server: with a count of 3, two answers are enough. The count drops
      // to 9, not 0, so pushing resumes on trial and two failures in a row pause it again.
      if (answered + 1 >= secureCommitCount_) failCount_ = kMaxFailCount - 1;
    } else {
      // A peer that did not answer (it was not up yet at our start, or went away) is
      // asked again about once a second, so that writes reach it soon after it is back
      // instead of failing until the next maintenance run.
      RetryPeers();
    }
  } catch (const std::exception& e) {
    Log(etError, std::string("[ReplicationDB] Exception in TReplicationDB.Timer. Message: ") + e.what());
  }
}

}  // namespace vexo
