#pragma once
// The audit trail: who created, read, changed or deleted which patient's data, from
// where and through which part of the system. One row of ACCESSLIST per access; a
// repeat of the same access is written again only after the earlier one has left the
// in-memory cache (at the earliest five minutes later).
#include <condition_variable>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "db/DBInterface.h"  // AccessTypeNames
#include "base/DateTime.h"
#include "base/Sync.h"

namespace vexo {

enum TAccessType { atCreate = 1, atDelete = 2, atRead = 3, atWrite = 4 };

class TAccessLog {
 public:
  // The clock must outlive the log.
  explicit TAccessLog(const TClock& clock = TClock::System());
  TAccessLog(const TAccessLog&) = delete;
  TAccessLog& operator=(const TAccessLog&) = delete;
  ~TAccessLog();  // writes what is queued first

  // Without a database every Log does nothing. Another database starts with an empty
  // cache, once the rows queued for the previous one are written.
  void SetDatabase(TDBInterface* db);
  void Log(const std::string& userID, const std::string& userAddress, const std::string& serverPatID,
           const std::string& seriesUID, const std::string& module, const std::string& subModule,
           TAccessType accessType);
  // As Log, but the caller does not wait for the row's commit: the log's writer thread
  // writes the rows queued meanwhile in one transaction. For an access on the road of
  // each received object, whose own safety does not hang on the row (fast storage).
  // A failed write gives the keys back, as Forget does.
  void LogQueued(const std::string& userID, const std::string& userAddress, const std::string& serverPatID,
                 const std::string& seriesUID, const std::string& module, const std::string& subModule,
                 TAccessType accessType);
  // Returns once every row queued before the call is written (or its write failed).
  void Flush();

  // The cache key of an access; its fields are separated so that different accesses
  // never share a key.
  static std::string BuildKey(const std::string& userID, const std::string& userAddress,
                              const std::string& serverPatID, const std::string& seriesUID,
                              const std::string& module, const std::string& subModule, TAccessType accessType);
  size_t CachedCount();

  // For a write that carries the access's row in its own transaction: the row to write,
  // or nullptr when the access was written within the last minutes or there is no
  // database. The access counts as written from now on; a write that failed gives its
  // key back with Forget, so that the next access is written.
  std::unique_ptr<TRepDataset> Claim(const std::string& userID, const std::string& userAddress,
                                     const std::string& serverPatID, const std::string& seriesUID,
                                     const std::string& module, const std::string& subModule,
                                     TAccessType accessType, std::string& key);
  void Forget(const std::string& key);

 private:
  struct TAccessItem {
    std::string Key;
    TDateTime Time;
  };
  void Evict();
  // Claim's, with the generation of the database the row was claimed for.
  std::unique_ptr<TRepDataset> ClaimRow(const std::string& userID, const std::string& userAddress,
                                        const std::string& serverPatID, const std::string& seriesUID,
                                        const std::string& module, const std::string& subModule,
                                        TAccessType accessType, std::string& key, uint64_t& generation);
  struct TQueuedRow {
    uint64_t generation;  // of the database it was claimed for
    std::string key;
    std::unique_ptr<TRepDataset> row;
  };
  void WriteQueued();  // the writer thread
  // In one transaction, those of the current database; the keys of a failed write go back.
  void WriteRows(std::vector<TQueuedRow>& rows);

  const TClock* clock_;
  // Held shared by each write of a row outside lock_, alone by SetDatabase (which a
  // steady stream of writes must not starve); taken before lock_.
  TRWLock writing_;
  std::mutex lock_;  // the cache's; taken before the database facade's locks
  TDBInterface* database_ = nullptr;
  uint64_t generation_ = 0;  // counts the changes of database
  std::list<TAccessItem> items_;  // oldest first
  std::unordered_map<std::string, std::list<TAccessItem>::iterator> index_;

  std::mutex queueLock_;  // taken after lock_ where both are held
  std::condition_variable queueChanged_;
  std::vector<TQueuedRow> queue_;
  uint64_t queued_ = 0, done_ = 0;  // rows queued and rows written or given up, ever
  bool stopping_ = false;
  std::thread writer_;  // started with the first queued row
};

// The process-wide access log; exists from first use until the process ends.
TAccessLog& AccessLog();

}  // namespace vexo
