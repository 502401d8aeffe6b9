#pragma once
// The pool of connection pairs through which every thread reaches the database.
// A pair bundles one connection with its own transaction and query; a user borrows
// a pair, works in transactions on it, marks it healthy when all went well and
// gives it back. Pairs whose last use failed, and pairs older than MaxAge, are
// freed at release, so broken or stale connections are replaced without any
// reconnect logic. The pool grows on demand up to MaxCount; a caller waits
// (without a limit) while all pairs are in use.
//
// Each pair keeps the statements its users ask for prepared (a Firebird statement
// outlives the transaction it was prepared in), so a statement text that comes
// again is only executed. A prepared statement keeps its tables in use (dropping
// one waits for it) and keeps them as they were when it was prepared (a column,
// constraint or trigger added later goes unseen by it). So DDL comes only after
// DropStatements, which frees the statements of every pair.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/Firebird.h"
#include "base/DateTime.h"
#include "base/Exceptions.h"
#include "base/RequestCancel.h"

namespace vexo {

VEXO_DECLARE_EXCEPTION(LocalDBException, EVexoException);

class TDBConnectionPair {
 public:
  TDBConnectionPair(const TFbConnectParams& params, TDateTime created, std::string name);
  ~TDBConnectionPair();
  TDBConnectionPair(const TDBConnectionPair&) = delete;
  TDBConnectionPair& operator=(const TDBConnectionPair&) = delete;

  void SetHealthy(int32_t value) { Healthy = value; }

  // The statement of that text on Transaction or ReadTransaction (which must be
  // active), prepared at its first use on this pair and kept for the next ones;
  // its parameters are cleared. The least recently used statement is freed when
  // more than StatementCapacity are kept. Raises what the prepare raises.
  TFbQuery& Statement(TFbTransaction& transaction, const std::string& sql);
  // Frees every kept statement.
  void DropStatements();
  size_t StatementCount() const { return statements_.size(); }
  static constexpr size_t StatementCapacity = 32;

  // The connection opens itself when the first transaction starts.
  TFbConnection Connection;
  // Read committed, wait, no record version.
  TFbTransaction Transaction;
  // Forward-only; its text is always replaced as a whole before use.
  TFbQuery Query;
  // Read-only, read committed, record version: for reads that cannot change data (a
  // read-only transaction costs no header page write at its start, and it does not
  // wait for another transaction's uncommitted change of a row it reads).
  TFbTransaction ReadTransaction;
  // ReadTransaction kept across the reads of this pair's users: started when not
  // active, ended and started anew after ReadTransactionUses reads. A read-only
  // read-committed transaction does not hold back garbage collection, but the
  // tables its statements used stay in use until it ends, so EndReading (which the
  // pool's DropStatements calls) comes before DDL. A pair returned with it active
  // keeps it for its next user; a pair whose use failed is freed with it.
  TFbTransaction& KeptReadTransaction();
  // Commits a kept ReadTransaction (rolls it back when the commit fails).
  void EndReading();
  int KeptReadUses() const { return keptReadUses_; }
  static constexpr int ReadTransactionUses = 1000;
  int32_t Healthy = 0;  // 0 when handed out; the user sets 1 after a successful use
  TDateTime Created;    // local time
  std::string Name;     // "CP" and the pool's creation number

 private:
  friend class TDBConnectionQueue;
  struct TStatement {
    std::string key;
    std::unique_ptr<TFbQuery> query;
  };
  std::list<TStatement> statements_;  // most recently used first
  std::unordered_map<std::string, std::list<TStatement>::iterator> statementIndex_;
  uint64_t statementGeneration_ = 0;  // of the pool, when this pair's statements were last dropped
  int keptReadUses_ = 0;               // reads run in the kept ReadTransaction
};

class TDBConnectionQueue {
 public:
  // The clock gives the local time that pair ages are measured in.
  explicit TDBConnectionQueue(const TClock& clock = TClock::System());
  ~TDBConnectionQueue();
  TDBConnectionQueue(const TDBConnectionQueue&) = delete;
  TDBConnectionQueue& operator=(const TDBConnectionQueue&) = delete;

  // Settings for pairs created later; existing pairs keep theirs.
  void SetHostName(const std::string& v);
  void SetDatabaseName(const std::string& v);
  void SetUserName(const std::string& v);
  void SetPassword(const std::string& v);
  // Synchronous writes of a database file that is created for the pool (see PrepareDatabase).
  void SetForcedWrites(bool v);
  TFbConnectParams Params() const;

  int MaxCount() const;
  // Another value while active: "Unable to set count while active.".
  void SetMaxCount(int count);
  bool Active() const;
  // Activating creates the first pair (CP1). Deactivating has no effect: the pool
  // stays usable until it is destroyed.
  void SetActive(bool active);

  // A pair for the caller's exclusive use; waits while MaxCount pairs are in use
  // (inside a cancel scope: until the request is cancelled, then raises ERequestCancelled).
  TDBConnectionPair* GetConnection();
  // A pair only when taking it leaves at least spare more to hand out without waiting, else nullptr.
  TDBConnectionPair* TryGetConnection(int spare);
  // Takes a pair back. Raises "Transaction is active!" when Transaction is (the pair
  // stays in use; a kept ReadTransaction may stay active) and
  // "Failed to find TransactionPair!"; frees the pair when it is not healthy (1) or
  // older than MaxAge.
  void ReleaseConnection(TDBConnectionPair* pair);
  int ActiveCount() const;  // pairs handed out
  int PairCount() const;    // pairs that exist
  // Frees the kept statements and ends the kept read transaction of every idle pair
  // and of own (the caller's pair, or nullptr); a pair in use does so when it comes
  // back. Call it before DDL.
  void DropStatements(TDBConnectionPair* own = nullptr);

  const TDateTime MaxAge = 1.0 / 24;

 private:
  void AddIdlePair();                                 // under the lock: connects a new pair, idle
  TDBConnectionPair* TakeIdle();                      // under the lock, idle_ not empty: hands out its first pair
  void DropStaleStatements(TDBConnectionPair& pair);  // under the lock
  const TClock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool active_ = false;
  int maxCount_ = 1;
  int creationNumber_ = 0;
  uint64_t statementGeneration_ = 0;  // counts DropStatements calls
  TFbConnectParams params_;
  std::deque<TDBConnectionPair*> idle_;
  std::vector<TDBConnectionPair*> inUse_;
  std::vector<std::unique_ptr<TDBConnectionPair>> all_;
};

// Borrows a pair for one scope: the destructor rolls back a transaction still open
// and releases the pair (healthy only when MarkHealthy was called). Inside a request's
// cancel scope (base/RequestCancel.h) the wait for a pair ends when the request
// is cancelled, and a cancel while the pair is held cancels its running statement;
// such a pair is freed at release, never handed out again.
class TPooledConnection {
 public:
  explicit TPooledConnection(TDBConnectionQueue& pool);
  // A pair taken without waiting and without the current request's cancel hook (it is
  // kept for a later user), or nullptr when the pool has fewer than spare + 1 to give.
  static std::unique_ptr<TPooledConnection> TryTake(TDBConnectionQueue& pool, int spare);
  ~TPooledConnection();
  TPooledConnection(const TPooledConnection&) = delete;
  TPooledConnection& operator=(const TPooledConnection&) = delete;
  TDBConnectionPair& operator*() const { return *pair_; }
  TDBConnectionPair* operator->() const { return pair_; }
  void MarkHealthy() { pair_->SetHealthy(1); }

 private:
  TPooledConnection(TDBConnectionQueue& pool, TDBConnectionPair* pair) : pool_(pool), pair_(pair) {}
  TDBConnectionQueue& pool_;
  TDBConnectionPair* pair_;
  std::unique_ptr<TCancelHook> cancelHook_;
  std::atomic<bool> cancelledWhileHeld_{false};
};

}  // namespace vexo
