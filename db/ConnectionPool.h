#pragma once
// The pool of connection pairs through which every thread reaches the database.
// A pair bundles one connection with its own transaction and query; a user borrows
// a pair, works in transactions on it, marks it healthy when all went well and
// gives it back. Pairs whose last use failed, and pairs older than MaxAge, are
// freed at release, so broken or stale connections are replaced without any
// reconnect logic. The pool grows on demand up to MaxCount; a caller waits
// (without a limit) while all pairs are in use.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/Firebird.h"
#include "server/base/DateTime.h"
#include "server/base/Exceptions.h"

namespace vexo {

VEXO_DECLARE_EXCEPTION(LocalDBException, EVexoException);

class TDBConnectionPair {
 public:
  TDBConnectionPair(const TFbConnectParams& params, TDateTime created, std::string name);
  ~TDBConnectionPair();
  TDBConnectionPair(const TDBConnectionPair&) = delete;
  TDBConnectionPair& operator=(const TDBConnectionPair&) = delete;

  void SetHealthy(int32_t value) { Healthy = value; }

  // The connection opens itself when the first transaction starts.
  TFbConnection Connection;
  // Read committed, wait, no record version.
  TFbTransaction Transaction;
  // Forward-only; its text is always replaced as a whole before use.
  TFbQuery Query;
  int32_t Healthy = 0;  // 0 when handed out; the user sets 1 after a successful use
  TDateTime Created;    // local time
  std::string Name;     // "CP" and the pool's creation number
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

  // A pair for the caller's exclusive use; waits while MaxCount pairs are in use.
  TDBConnectionPair* GetConnection();
  // Takes a pair back. Raises "Transaction is active!" (the pair stays in use) and
  // "Failed to find TransactionPair!"; frees the pair when it is not healthy (1) or
  // older than MaxAge.
  void ReleaseConnection(TDBConnectionPair* pair);
  int ActiveCount() const;  // pairs handed out
  int PairCount() const;    // pairs that exist

  const TDateTime MaxAge = 1.0 / 24;

 private:
  std::unique_ptr<TDBConnectionPair> NewPair();  // under the lock
  const TClock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool active_ = false;
  int maxCount_ = 1;
  int creationNumber_ = 0;
  TFbConnectParams params_;
  std::deque<TDBConnectionPair*> idle_;
  std::vector<TDBConnectionPair*> inUse_;
  std::vector<std::unique_ptr<TDBConnectionPair>> all_;
};

// Borrows a pair for one scope: the destructor rolls back a transaction still open
// and releases the pair (healthy only when MarkHealthy was called).
class TPooledConnection {
 public:
  explicit TPooledConnection(TDBConnectionQueue& pool) : pool_(pool), pair_(pool.GetConnection()) {}
  ~TPooledConnection();
  TPooledConnection(const TPooledConnection&) = delete;
  TPooledConnection& operator=(const TPooledConnection&) = delete;
  TDBConnectionPair& operator*() const { return *pair_; }
  TDBConnectionPair* operator->() const { return pair_; }
  void MarkHealthy() { pair_->SetHealthy(1); }

 private:
  TDBConnectionQueue& pool_;
  TDBConnectionPair* pair_;
};

}  // namespace vexo
