#pragma once
// A small time-limited cache of query result lists: an entry is returned for
// Lifetime seconds after it was stored. Lists are shared, so a list handed out stays
// valid for its user even when a later clean-up drops the entry.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "db/RowRecord.h"
#include "base/DateTime.h"

namespace vexo {

class TDBBaseDatasetListCache {
 public:
  explicit TDBBaseDatasetListCache(const TClock& clock = TClock::System());

  // The cached list, or nullptr when there is none or it has expired (the entry is then dropped).
  std::shared_ptr<TBaseDataList> Get(const std::string& key);
  // Stores the list unless the key is present (the first entry is kept). Keys are cut to 255 characters.
  void Add(const std::string& key, std::shared_ptr<TBaseDataList> data);
  void SetMaxCount(int32_t v);
  void SetLifetime(int32_t seconds);
  int32_t MaxCount() const;
  int32_t Lifetime() const;
  size_t Count() const;

 private:
  struct TItem {
    TDateTime Time;
    std::shared_ptr<TBaseDataList> Data;
  };
  bool Expired(const TItem& item, TDateTime now) const;
  void Cleanup(TDateTime now);

  const TClock& clock_;
  mutable std::mutex lock_;
  std::map<std::string, TItem> items_;
  int32_t maxCount_ = 256;
  TDateTime lastCleanup_;
  int32_t lifetime_ = 5;
};

}  // namespace vexo
