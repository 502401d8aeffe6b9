/*
 * Lends out connection pairs, reuses their prepared statements and read transactions, and gives
 * pairs back safely even when a scope ends by an exception. One mutex guards the pool's lists,
 * settings and counters; all_ owns the pairs, while idle_ and inUse_ hold plain pointers into it.
 * A borrowed pair moves from idle_ to inUse_, and its release either puts it at the end of idle_
 * or removes it from all_. Statement drops reach pairs in use through a generation number,
 * compared again when they come back. TPooledConnection ties a borrow to a scope and to the
 * cancelling of the current request.
 */
#include "db/ConnectionPool.h"

#include <algorithm>

#include "base/StrUtils.h"

namespace vexo {

TDBConnectionPair::TDBConnectionPair(const TFbConnectParams& params, TDateTime created, std::string name)
    : Connection(params), Transaction(Connection), Query(Connection, Transaction),
      ReadTransaction(Connection, true), Created(created), Name(std::move(name)) {}

TDBConnectionPair::~TDBConnectionPair() {
  try {
    // Statements and transactions end while the connection is still attached. The first step that
    // raises skips the rest, and the exception must stay in here because a destructor may not let
    // it out.
    DropStatements();
    Query.SetSQL("");
    ReadTransaction.Rollback();
    Transaction.Rollback();
    Connection.Close();
  } catch (...) {
    // A broken connection is dropped whatever its detach says.
  }
}

TFbQuery& TDBConnectionPair::Statement(TFbTransaction& transaction, const std::string& sql) {
  if (&transaction != &Transaction && &transaction != &ReadTransaction)
    throw LocalDBException("The transaction is not one of the pair " + Name);
  // The prefix keeps the same text apart per transaction: "select 1" is held as "Rselect 1" and as
  // "Wselect 1", since a query is bound to the transaction it was made with.
  std::string key = (&transaction == &ReadTransaction ? "R" : "W") + sql;
  auto found = statementIndex_.find(key);
  if (found != statementIndex_.end()) {
    // Splicing moves the list node without invalidating its iterator, so the index entry stays
    // right.
    statements_.splice(statements_.begin(), statements_, found->second);
    TFbQuery& query = *found->second->query;
    query.ClearParams();
    return query;
  }
  auto query = std::make_unique<TFbQuery>(Connection, transaction);
  query->SetSQL(sql);
  query->IsDDL();  // prepares: a text that does not prepare is not kept
  // Comes after the prepare, so a text that fails evicts nothing. With 32 kept, a 33rd text frees
  // the last in the list, and a reference to that query handed out earlier then dangles.
  if (statements_.size() >= StatementCapacity) {
    statementIndex_.erase(statements_.back().key);
    statements_.pop_back();
  }
  // The key is copied here because the next line moves it into the index.
  statements_.push_front(TStatement{key, std::move(query)});
  statementIndex_[std::move(key)] = statements_.begin();
  return *statements_.front().query;
}

void TDBConnectionPair::DropStatements() {
  statementIndex_.clear();
  statements_.clear();
}

TFbTransaction& TDBConnectionPair::KeptReadTransaction() {
  // Uses are counted per call, not per executed statement: calls 1 to 1000 share a transaction,
  // and call 1001 commits it, starts another and leaves the count at 1.
  if (ReadTransaction.Active() && keptReadUses_ >= ReadTransactionUses) EndReading();
  if (!ReadTransaction.Active()) {
    ReadTransaction.Start();
    keptReadUses_ = 0;
  }
  ++keptReadUses_;
  return ReadTransaction;
}

void TDBConnectionPair::EndReading() {
  keptReadUses_ = 0;
  if (!ReadTransaction.Active()) return;
  try {
    ReadTransaction.Commit();
  } catch (...) {
    ReadTransaction.Rollback();
  }
}

TDBConnectionQueue::TDBConnectionQueue(const TClock& clock) : clock_(clock) {}

TDBConnectionQueue::~TDBConnectionQueue() = default;

void TDBConnectionQueue::SetHostName(const std::string& v) {
  std::lock_guard<std::mutex> lock(mutex_);
  params_.host = v;
}
void TDBConnectionQueue::SetDatabaseName(const std::string& v) {
  std::lock_guard<std::mutex> lock(mutex_);
  params_.database = v;
}
void TDBConnectionQueue::SetUserName(const std::string& v) {
  std::lock_guard<std::mutex> lock(mutex_);
  params_.user = v;
}
void TDBConnectionQueue::SetPassword(const std::string& v) {
  std::lock_guard<std::mutex> lock(mutex_);
  params_.password = v;
}
void TDBConnectionQueue::SetForcedWrites(bool v) {
  std::lock_guard<std::mutex> lock(mutex_);
  params_.forcedWrites = v;
}
TFbConnectParams TDBConnectionQueue::Params() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return params_;
}

int TDBConnectionQueue::MaxCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return maxCount_;
}

void TDBConnectionQueue::SetMaxCount(int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Tested before the active check, so setting the current value again is accepted on a running
  // pool.
  if (count == maxCount_) return;
  if (active_) throw LocalDBException("Unable to set count while active.");
  maxCount_ = count;
}

bool TDBConnectionQueue::Active() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return active_;
}

void TDBConnectionQueue::AddIdlePair() {
  ++creationNumber_;
  all_.push_back(std::make_unique<TDBConnectionPair>(params_, clock_.Now(), Format("CP%d", creationNumber_)));
  idle_.push_back(all_.back().get());
}

void TDBConnectionQueue::SetActive(bool active) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!active || active_) return;
  // The pair comes before the flag: if creating it raises, the pool stays inactive and activation
  // can be tried again.
  AddIdlePair();
  active_ = true;
}

TDBConnectionPair* TDBConnectionQueue::GetConnection() {
  // A cancelled request stops waiting for a pair. The hook is attached before the
  // pool's lock is taken: a cancel holds the request's lock and then takes this one.
  TCancelHook wake([this] {
    // Taking the mutex keeps the notification from falling between a waiter's cancel check and its
    // wait, where it would be lost.
    std::lock_guard<std::mutex> lock(mutex_);
    released_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mutex_);
  if (!active_) throw LocalDBException("GetConnection called while not active");
  for (;;) {
    CheckRequestCancelled();
    if (!idle_.empty()) return TakeIdle();
    if (static_cast<int>(all_.size()) < maxCount_) {
      AddIdlePair();
      continue;
    }
    // Every pair is in use: wait for a release (which hands back or frees a pair).
    released_.wait(lock);
  }
}

TDBConnectionPair* TDBConnectionQueue::TryGetConnection(int spare) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!active_) return nullptr;
  // Idle pairs plus those that may still be created. With 2 idle, a maximum of 8 and 5 existing, 2
  // + 8 - 5 = 5 are available: a spare of 4 gets a pair, a spare of 5 gets nullptr.
  const int available = static_cast<int>(idle_.size()) + maxCount_ - static_cast<int>(all_.size());
  if (available <= spare) return nullptr;
  if (idle_.empty()) AddIdlePair();
  return TakeIdle();
}

TDBConnectionPair* TDBConnectionQueue::TakeIdle() {
  TDBConnectionPair* pair = idle_.front();
  idle_.pop_front();
  DropStaleStatements(*pair);
  // Success has to be stated anew by each borrower; a use that ends without doing so gets the pair
  // freed at release.
  pair->Healthy = 0;
  inUse_.push_back(pair);
  return pair;
}

void TDBConnectionQueue::ReleaseConnection(TDBConnectionPair* pair) {
  std::unique_ptr<TDBConnectionPair> discarded;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pair && pair->Transaction.Active())
      throw LocalDBException("Transaction is active!");
    // A null pointer passes the transaction check above and is refused here, as is a pair released
    // twice.
    auto it = std::find(inUse_.begin(), inUse_.end(), pair);
    if (it == inUse_.end()) throw LocalDBException("Failed to find TransactionPair!");
    inUse_.erase(it);
    // Dates count in days, so 1.0 / 24 is one hour. Age is tested only at release: a pair that
    // grows old while idle is still lent once more.
    if (clock_.Now() - pair->Created > MaxAge || pair->Healthy != 1) {
      auto owner = std::find_if(all_.begin(), all_.end(), [&](const auto& p) { return p.get() == pair; });
      // Ownership moves to the local variable, so the pair leaves all_ under the lock, which makes
      // room for a new one, but is destroyed after it.
      discarded = std::move(*owner);
      all_.erase(owner);
    } else {
      DropStaleStatements(*pair);
      idle_.push_back(pair);
    }
  }
  released_.notify_one();
  // Closing the connection of a discarded pair happens outside the lock.
  discarded.reset();
}

void TDBConnectionQueue::DropStaleStatements(TDBConnectionPair& pair) {
  // Equal numbers mean nothing was dropped since the last visit. A pair at 1 in a pool at 3 is
  // cleared once and set to 3, however many drops it missed.
  if (pair.statementGeneration_ == statementGeneration_) return;
  pair.DropStatements();
  try {
    pair.EndReading();
  } catch (...) {
    pair.SetHealthy(0);
  }
  pair.statementGeneration_ = statementGeneration_;
}

void TDBConnectionQueue::DropStatements(TDBConnectionPair* own) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++statementGeneration_;
  // Other pairs in use are left alone, as their borrowers work on them without this lock; own may
  // be touched because its borrower is the caller.
  for (TDBConnectionPair* pair : idle_) DropStaleStatements(*pair);
  if (own) DropStaleStatements(*own);
}

int TDBConnectionQueue::ActiveCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(inUse_.size());
}

int TDBConnectionQueue::PairCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(all_.size());
}

TPooledConnection::TPooledConnection(TDBConnectionQueue& pool) : pool_(pool), pair_(pool.GetConnection()) {
  if (CurrentRequest() == nullptr) return;
  try {
    // Open before the hook can see the connection: the hook only reads its handle.
    pair_->Connection.Open();
    cancelHook_ = std::make_unique<TCancelHook>([this] {
      cancelledWhileHeld_ = true;
      pair_->Connection.CancelOperation();
    });
  } catch (...) {
    // A constructor that raises gets no destructor call, so the pair is handed back here; still at
    // Healthy 0, it is freed.
    pool_.ReleaseConnection(pair_);
    throw;
  }
}

std::unique_ptr<TPooledConnection> TPooledConnection::TryTake(TDBConnectionQueue& pool, int spare) {
  TDBConnectionPair* pair = pool.TryGetConnection(spare);
  if (!pair) return nullptr;
  // The constructor used here is private, which std::make_unique could not reach.
  return std::unique_ptr<TPooledConnection>(new TPooledConnection(pool, pair));
}

TPooledConnection::~TPooledConnection() {
  // The hook goes first because its callback uses pair_, which after the release may be freed or
  // lent to another borrower.
  cancelHook_.reset();
  // A cancel may still be pending in the connection: it is not handed out again.
  if (cancelledWhileHeld_) pair_->SetHealthy(0);
  // A healthy pair keeps its read transaction for the next user (see KeptReadTransaction).
  for (TFbTransaction* tr : {&pair_->Transaction, &pair_->ReadTransaction}) {
    // Transaction is handled first in the loop, so a failed rollback there has already set Healthy
    // to 0 and the read transaction is then rolled back too.
    if (tr == &pair_->ReadTransaction && pair_->Healthy == 1) continue;
    try {
      tr->Rollback();
    } catch (...) {
      pair_->SetHealthy(0);
    }
  }
  try {
    pool_.ReleaseConnection(pair_);
  } catch (...) {
  }
}

}  // namespace vexo
