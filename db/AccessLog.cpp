#include "db/AccessLog.h"

#include "base/RequestCancel.h"

#include <shared_mutex>

#include "db/DBInterface.h"

namespace vexo {

namespace {
constexpr TDateTime kEvictStart = 5.5 / 1440.0;  // eviction begins once the oldest key is older
constexpr TDateTime kKeepSpan = 5.0 / 1440.0;    // then every key older than this goes
}  // namespace

TAccessLog::TAccessLog(const TClock& clock) : clock_(&clock) {}

TAccessLog::~TAccessLog() {
  {
    std::lock_guard<std::mutex> queue(queueLock_);
    stopping_ = true;
  }
  queueChanged_.notify_all();
  if (writer_.joinable()) writer_.join();  // the writer ends once the queue is empty
}

void TAccessLog::SetDatabase(TDBInterface* db) {
  Flush();
  // Waits for the writes under way: the database they use may be going.
  std::unique_lock<TRWLock> writes(writing_);
  std::lock_guard<std::mutex> guard(lock_);
  if (db == database_) return;
  // The cached keys stand for rows of the previous database; another database has
  // none of them, so its first accesses must be written.
  items_.clear();
  index_.clear();
  database_ = db;
  ++generation_;
}

std::string TAccessLog::BuildKey(const std::string& userID, const std::string& userAddress,
                                 const std::string& serverPatID, const std::string& seriesUID,
                                 const std::string& module, const std::string& subModule, TAccessType accessType) {
  // A unit separator between the fields: plain concatenation would let ("ab", "c")
  // and ("a", "bc") share a key, and the second access would never be written.
  const char sep = '\x1f';
  std::string key;
  for (const std::string* part : {&serverPatID, &seriesUID, &userID, &userAddress, &module, &subModule}) {
    key += *part;
    key += sep;
  }
  int t = static_cast<int>(accessType);
  key += (t >= 1 && t <= 4) ? AccessTypeNames[t - 1] : "";
  return key;
}

void TAccessLog::Log(const std::string& userID, const std::string& userAddress, const std::string& serverPatID,
                     const std::string& seriesUID, const std::string& module, const std::string& subModule,
                     TAccessType accessType) {
  std::string key = BuildKey(userID, userAddress, serverPatID, seriesUID, module, subModule, accessType);
  std::shared_lock<TRWLock> writes(writing_);
  TDBInterface* db = nullptr;
  TDateTime now{};
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!database_) return;
    struct TEvictOnExit {
      TAccessLog* log;
      ~TEvictOnExit() { log->Evict(); }
    } evict{this};
    if (index_.count(key)) return;
    now = clock_->Now();
    items_.push_back({key, now});
    index_[key] = std::prev(items_.end());
    db = database_;
  }
  // Written outside the cache's lock: the row's commit waits for the disk, and every
  // access of every thread (each received object's among them) would wait in line
  // behind it. The answer is ignored: a missing table is logged by the facade, and the
  // key stays cached so repeats are not tried again for the next minutes. The row is
  // whole in itself and not the request's own write: a read stays a request the stop
  // may cancel (base/RequestCancel.h), and the row is not cut by that cancel.
  TCancelShield outsideTheRequest;
  db->AddAccessLogEntry(userID, userAddress, serverPatID, seriesUID, module, now, subModule,
                        static_cast<int32_t>(accessType));
}

void TAccessLog::LogQueued(const std::string& userID, const std::string& userAddress,
                           const std::string& serverPatID, const std::string& seriesUID, const std::string& module,
                           const std::string& subModule, TAccessType accessType) {
  std::string key;
  uint64_t generation = 0;
  auto row = ClaimRow(userID, userAddress, serverPatID, seriesUID, module, subModule, accessType, key, generation);
  if (!row) return;
  {
    std::lock_guard<std::mutex> queue(queueLock_);
    bool started = writer_.joinable();
    if (!started) {
      try {
        writer_ = std::thread([this] { WriteQueued(); });
        started = true;
      } catch (const std::system_error&) {
      }
    }
    if (started) {
      queue_.push_back({generation, std::move(key), std::move(row)});
      ++queued_;
      queueChanged_.notify_all();
      return;
    }
  }
  // No thread to write it: written here, as Log does.
  std::vector<TQueuedRow> alone;
  alone.push_back({generation, std::move(key), std::move(row)});
  WriteRows(alone);
}

void TAccessLog::WriteRows(std::vector<TQueuedRow>& rows) {
  std::shared_lock<TRWLock> writes(writing_);
  TDBInterface* db = nullptr;
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    db = database_;
    generation = generation_;
  }
  // Rows claimed for a database that has gone since are dropped with its cache.
  std::vector<std::pair<std::string, TBaseDataset*>> batch;
  for (TQueuedRow& r : rows)
    if (r.generation == generation) batch.emplace_back("ACCESSLIST", r.row.get());
  bool written = batch.empty();
  try {
    if (!written) written = db->InsertDatasets(batch);
  } catch (...) {
  }
  if (!written)
    for (TQueuedRow& r : rows)
      if (r.generation == generation) Forget(r.key);
}

void TAccessLog::WriteQueued() {
  for (;;) {
    std::vector<TQueuedRow> rows;
    {
      std::unique_lock<std::mutex> queue(queueLock_);
      queueChanged_.wait(queue, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      rows.swap(queue_);
    }
    // The rows that arrived while the last commit waited for the disk share the next.
    WriteRows(rows);
    {
      std::lock_guard<std::mutex> queue(queueLock_);
      done_ += rows.size();
    }
    queueChanged_.notify_all();
  }
}

void TAccessLog::Flush() {
  std::unique_lock<std::mutex> queue(queueLock_);
  const uint64_t target = queued_;
  queueChanged_.wait(queue, [&] { return done_ >= target; });
}

std::unique_ptr<TRepDataset> TAccessLog::Claim(const std::string& userID, const std::string& userAddress,
                                               const std::string& serverPatID, const std::string& seriesUID,
                                               const std::string& module, const std::string& subModule,
                                               TAccessType accessType, std::string& key) {
  uint64_t generation = 0;
  return ClaimRow(userID, userAddress, serverPatID, seriesUID, module, subModule, accessType, key, generation);
}

std::unique_ptr<TRepDataset> TAccessLog::ClaimRow(const std::string& userID, const std::string& userAddress,
                                                  const std::string& serverPatID, const std::string& seriesUID,
                                                  const std::string& module, const std::string& subModule,
                                                  TAccessType accessType, std::string& key, uint64_t& generation) {
  key = BuildKey(userID, userAddress, serverPatID, seriesUID, module, subModule, accessType);
  std::lock_guard<std::mutex> guard(lock_);
  Evict();
  if (!database_ || index_.count(key)) return nullptr;
  TDateTime now = clock_->Now();
  auto row = database_->NewAccessLogRow(userID, userAddress, serverPatID, seriesUID, module, now, subModule,
                                        static_cast<int32_t>(accessType));
  if (!row) return nullptr;
  items_.push_back({key, now});
  index_[key] = std::prev(items_.end());
  generation = generation_;
  return row;
}

void TAccessLog::Forget(const std::string& key) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = index_.find(key);
  if (it == index_.end()) return;
  items_.erase(it->second);
  index_.erase(it);
}

void TAccessLog::Evict() {
  if (items_.empty() || !(clock_->Now() - kEvictStart > items_.front().Time)) return;
  while (!items_.empty() && clock_->Now() - kKeepSpan > items_.front().Time) {
    index_.erase(items_.front().Key);
    items_.pop_front();
  }
}

size_t TAccessLog::CachedCount() {
  std::lock_guard<std::mutex> guard(lock_);
  return items_.size();
}

TAccessLog& AccessLog() {
  static TAccessLog* log = new TAccessLog();
  return *log;
}

}  // namespace vexo
