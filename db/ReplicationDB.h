#pragma once
// The replication front end: the one door through which the facade opens the local
// database and writes rows. Every write is stamped (record identifier on insert,
// LASTUPDATE, HASH), written locally with retries and then handed to the peer
// communication. A write counts as done when SecureCommitCount servers hold it;
// with SecureCommitCount 1 (the default) no peer is needed and no hash trees are kept.
//
// The peer side (protocol, listener, clock offset, comparison) sits behind
// TReplicationPeers; without it the front end runs with TNoReplicationPeers.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "db/LocalDatabase.h"
#include "base/Log.h"

namespace vexo {

// Where and how the replication listener runs (from the DB/Replication settings).
struct TReplicationListenerSettings {
  std::string Bind;
  std::string Port;
  bool SSLEnabled = false;
  std::string SSLPrivateKeyFile;
  std::string SSLCertificateFile;
};

// What the front end needs from the peer communication.
class TReplicationPeers {
 public:
  virtual ~TReplicationPeers() = default;
  // Given before activation.
  virtual void SetListener(const TReplicationListenerSettings& settings) { (void)settings; }
  // Where the peer side writes its own messages (nullptr: nowhere); given before
  // activation, and it must outlive the peer side's activity.
  virtual void SetLog(TBufferedEventLog* log) { (void)log; }
  // The local database whose rows the peers ask for; given before activation.
  virtual void SetLocalDatabase(TCustomLocalDatabase* db) { (void)db; }
  // Starts (true) or stops (false) the listener and the outgoing connections.
  virtual void SetActive(bool active) { (void)active; }
  // Peers whose acknowledgement a write needs (SecureCommitCount - 1).
  virtual void SetMinAnswers(int count) { (void)count; }
  // Mean clock offset to the peers (days), added to LASTUPDATE.
  virtual TDateTime TimeOffset() const { return 0; }
  // Pushes; true when enough peers acknowledged.
  virtual bool ReplicateInsert(const std::string& table, const TBaseDataset& row) = 0;
  virtual bool ReplicateUpdate(const std::string& table, const TBaseDataset& row) = 0;
  virtual bool ReplicateDelete(const std::string& table, const std::string& id) = 0;
  // Pushes the applied changes of a write set (each delete with its tombstone). A peer
  // takes them as they were written here, in one transaction: all of them or none, so
  // that a peer stopped or killed meanwhile never holds part of an order or a study.
  // This base form pushes them one by one, for peers that take single writes only.
  virtual bool ReplicateChanges(const std::vector<TCustomLocalDatabase::TRowWrite>& changes);
  // Number of peers that answered.
  virtual int PingAll() { return 0; }
  // Configured peers that did not answer the last ping (passive ones).
  virtual size_t SilentPeers() const { return 0; }
  virtual void TimeSync() {}
  // True when every peer's table structure equals the local one.
  virtual bool VerifyStructure() { return true; }
  // Why the last VerifyStructure gave false: which peer's structure differs, which one
  // did not answer in time ("" when it gave true).
  virtual std::string StructureProblem() const { return std::string(); }
  // While held, the peers' rows are neither taken nor served (their structure is not
  // known to match): a peer's writes, its comparison requests and its row requests go
  // unanswered. Its requests for the structure, hellos and time are answered.
  virtual void SetHeld(bool held) { (void)held; }
  // Asks the active peers to compare their databases with this one soon (they fetch what
  // only this server holds); peers that do not know the request ignore it.
  virtual void AskPeersToCompare() {}
  // Whether a peer asked for a comparison since the last call (the request is taken).
  virtual bool TakeComparisonRequest() { return false; }
  virtual void CompareDatabases() {}
};

// A server without peers: nothing to push, every push needs no answer.
class TNoReplicationPeers : public TReplicationPeers {
 public:
  bool ReplicateInsert(const std::string&, const TBaseDataset&) override { return true; }
  bool ReplicateUpdate(const std::string&, const TBaseDataset&) override { return true; }
  bool ReplicateDelete(const std::string&, const std::string&) override { return true; }
};

class TReplicationDB {
 public:
  // Takes ownership of the local database; peers nullptr gives TNoReplicationPeers.
  TReplicationDB(std::unique_ptr<TCustomLocalDatabase> localDB, std::unique_ptr<TReplicationPeers> peers = nullptr,
                 const TClock& clock = TClock::System());
  ~TReplicationDB();
  TReplicationDB(const TReplicationDB&) = delete;
  TReplicationDB& operator=(const TReplicationDB&) = delete;

  void SetHost(const std::string& v) { host_ = v; }
  void SetDatabase(const std::string& v) { database_ = v; }
  void SetUser(const std::string& v) { user_ = v; }
  void SetPassword(const std::string& v) { password_ = v; }
  void SetMaintenanceInterval(TDateTime days) { maintenanceInterval_ = days; }
  // Values below 1 are ignored.
  void SetSecureCommitCount(int count);
  int SecureCommitCount() const { return secureCommitCount_; }
  // The log of the front end and of its peer side.
  void SetLog(TBufferedEventLog* log);
  void SetListener(const TReplicationListenerSettings& settings) { listener_ = settings; }
  // Sleeps between local write attempts (tests replace it).
  std::function<void(int ms)> Sleep;
  // How soon the maintenance timer asks again a peer that did not answer (a ping at
  // the start or later, or a push); tests shorten it.
  void SetPeerRetryInterval(int ms) { peerRetryMs_ = ms; }

  bool Active() const { return active_; }
  // Opens the local database (raises and stays inactive when that fails), starts the
  // peer communication and, with SecureCommitCount above 1, verifies the peers'
  // structure. A peer whose structure differs (a server of another release during an
  // upgrade) or that did not answer in time holds replication back: the front end is
  // active on its own database, and what it writes is kept here (see Held).
  void SetActive(bool active);
  // Whether replication is held back: writes are stored here and not pushed (each one
  // counts as kept here, db/KeptWrites.h), the peers' rows are neither taken nor served,
  // and no comparison runs. The maintenance timer asks the peers for their structure
  // again (each maintenance run, at least every HeldRecheckMs); once every one matches,
  // replication resumes: the comparison runs at once and the peers are asked to run
  // theirs, so that what either server wrote meanwhile reaches the other.
  bool Held() const { return held_; }
  // Why replication is held ("" when it is not): for the log and the status page.
  std::string HeldReason() const;
  static constexpr int kHeldRecheckMs = 10000;

  // Replicated writes; they do not test Active. Insert replaces the row's identifier.
  // storedLocally (optional) tells whether the local write succeeded, which the
  // result alone does not: a push that reached too few peers gives false with the
  // row written.
  bool InsertDataset(const std::string& table, TBaseDataset& row, bool* storedLocally = nullptr);
  bool UpdateDataset(const std::string& table, TBaseDataset& row, bool* storedLocally = nullptr);
  // Replicated insert under the row's own identifier (a row brought back from a
  // backup); time stamp and hash are new, so peers take it over an older tombstone.
  bool InsertDatasetKeepingID(const std::string& table, TBaseDataset& row, bool* storedLocally = nullptr);
  // deletedLocally (optional): whether the local delete succeeded, whatever the push did.
  bool DeleteDataset(const std::string& table, const std::string& id, bool* deletedLocally = nullptr);
  // Deletes the rows of deleteIDs and inserts the rows (each with a new identifier,
  // stamped here) in one local transaction, as WriteChanges writes and pushes them. False
  // when the local write failed (nothing changed) or the push reached too few peers (the
  // rows are written).
  bool ReplaceRows(const std::string& table, const std::vector<std::string>& deleteIDs,
                   const std::vector<TBaseDataset*>& inserts, bool* storedLocally = nullptr);
  // Inserts the rows (table, row) in one local transaction, all or none, in their order,
  // then pushes them together (ReplicateChanges). A row keeps a non-empty identifier it
  // comes with (rows that refer to one another are named ahead by the caller), else gets
  // a new one; every row gets its time stamp and hash here. False when the local write
  // failed (nothing written) or the push reached too few peers (the rows are written).
  bool InsertDatasets(const std::vector<std::pair<std::string, TBaseDataset*>>& rows, bool* storedLocally = nullptr);
  // The changes in one local transaction, all or none, in their order, then pushed
  // together (ReplicateChanges). An insert keeps a non-empty identifier it comes with
  // (rows that refer to one another are named ahead by the caller), else gets a new
  // one; inserts and updates get their time stamp and hash here, and each delete its
  // tombstone, stamped as the rows are (a peer weighs a tombstone against a row by
  // their time stamps). A delete of a row that is not there is neither written nor
  // pushed (its applied stays false). False when the local write failed (nothing
  // written) or a push reached too few peers (written).
  bool WriteChanges(std::vector<TCustomLocalDatabase::TRowWrite>& changes, bool* storedLocally = nullptr);
  // A new empty row of the table; nullptr while inactive or for an unknown table.
  std::unique_ptr<TRepDataset> GetDataset(const std::string& table) const;

  // One tick of the maintenance timer (the timer runs only with SecureCommitCount above 1).
  void Timer();
  int FailCount() const { return failCount_; }
  // Whether pushing is paused (more than ten pushes failed more often than others
  // succeeded): a write is then stored here without a push, which gives true, until the
  // peers answer a ping again; they get it from the maintenance's comparison.
  bool PushesPaused() const;

  TCustomLocalDatabase& LocalDB() { return *localDB_; }
  TReplicationPeers& Peers() { return *peers_; }

 private:
  bool Write(bool insert, const std::string& table, TBaseDataset& row, bool* storedLocally, bool keepID = false);
  // A written row's time stamp and hash, and a new identifier where newID is true.
  void Stamp(TBaseDataset& row, bool newID);
  // The time stamp of what is written now: UTC with the peers' mean clock offset.
  TDateTime StampTime() const;
  // One push of a write set's applied changes; true when none was applied.
  bool PushChanges(const std::vector<TCustomLocalDatabase::TRowWrite>& changes);
  // The local write, tried up to kLocalAttempts times with a growing pause, each failure
  // logged (what was written, the table where it is one); false with the last error
  // when none succeeded.
  bool WriteLocally(const char* what, const std::string& table, const std::function<bool(std::string&)>& write,
                    std::string& error);
  bool Push(const char* what, const std::function<bool()>& push);
  // Pings the peers again when one did not answer and the last retry is long enough ago.
  void RetryPeers();
  // Checks the peers' structure; false (replication then held, logged) when one differs
  // or did not answer.
  bool CheckStructure();
  void Hold(const std::string& reason);
  // A held front end's check of the structure, when due; true when replication resumed.
  bool RecheckHeld(TDateTime now);
  void Maintain(TDateTime now);
  void Log(TEventType type, const std::string& text) const;

  std::unique_ptr<TCustomLocalDatabase> localDB_;
  std::unique_ptr<TReplicationPeers> peers_;
  const TClock& clock_;
  TBufferedEventLog* log_ = nullptr;
  std::string host_, database_, user_, password_;
  TReplicationListenerSettings listener_;
  TDateTime maintenanceInterval_ = 1.0 / 24;
  int secureCommitCount_ = 1;
  std::atomic<int> failCount_{0};
  std::atomic<bool> maintenanceRunning_{false};
  TDateTime lastMaintenance_ = 0;
  std::atomic<bool> pushFailed_{false};  // since the last retry ping
  int peerRetryMs_ = 1000;
  TDateTime nextPeerRetry_ = 0;
  std::atomic<bool> held_{false};
  mutable std::mutex heldLock_;  // heldReason_
  std::string heldReason_;
  TDateTime lastHeldCheck_ = 0;
  bool active_ = false;
};

}  // namespace vexo
