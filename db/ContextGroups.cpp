/*
 * Loads code lists from the database on demand and lends them out as counted pointers. Acquire
 * looks in the map, lets LoadItem fill a gap and looks again; Release lowers the count and may
 * drop the item. cacheLock_ guards the map, use counts, empty keys and retired items, while
 * loadLock_ lets one load run at a time and is taken first.
 */
#include "db/ContextGroups.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "db/DBInterface.h"
#include "base/StrUtils.h"
#include "base/Translate.h"

namespace vexo {

std::string TDCMRCacheItem::GetCodeValue(int index) const {
  const std::string& line = GetLine(index);
  return line.substr(0, line.find('='));
}

std::string TDCMRCacheItem::GetCodeMeaning(const std::string& codeValue) const {
  for (const auto& line : Codes) {
    size_t eq = line.find('=');
    if (SameText(line.substr(0, eq), codeValue)) return eq == std::string::npos ? "" : line.substr(eq + 1);
  }
  return "";
}

TDicomContentMappingResource::TDicomContentMappingResource(const TClock& clock, TTranslateFunc translate)
    : clock_(clock), translate_(translate ? std::move(translate) : TTranslateFunc(TranslateText)) {}

TDicomContentMappingResource::~TDicomContentMappingResource() = default;

std::string TDicomContentMappingResource::MakeKey(uint32_t tag, const std::string& language) {
  // Eight fixed hex digits keep tag and language apart: 0x00081032 with "de" gives "00081032de".
  return Format("%08X", tag) + language;
}

TDCMRCacheItem* TDicomContentMappingResource::Acquire(uint32_t tag, TDBInterface& db, const std::string& language) {
  std::string key = MakeKey(tag, language);
  auto lookup = [&]() -> TDCMRCacheItem* {
    std::lock_guard<std::mutex> guard(cacheLock_);
    auto it = items_.find(key);
    if (it == items_.end()) return nullptr;
    // Counted under the same lock as the find, so no Release or Clear can free the item before the
    // caller has it.
    ++it->second->UseCount;
    return it->second.get();
  };
  if (TDCMRCacheItem* item = lookup()) return item;
  LoadItem(tag, db, language);
  return lookup();
}

void TDicomContentMappingResource::LoadItem(uint32_t tag, TDBInterface& db, const std::string& language) {
  std::lock_guard<std::mutex> load(loadLock_);
  std::string key = MakeKey(tag, language);
  {
    std::lock_guard<std::mutex> guard(cacheLock_);
    // Another thread may have loaded the key while this one waited for loadLock_; loading again
    // would replace, and so destroy, an item in use.
    if (items_.count(key)) return;
    if (std::find(emptyKeys_.begin(), emptyKeys_.end(), key) != emptyKeys_.end()) return;
  }
  auto rows = db.SelectDatasets(
      "SELECT DISTINCT b.codevalue, b.CODEMEANING FROM CONTEXTGROUPMAP a left join CONTEXTGROUPITEM b on (b.GROUPID = "
      "a.GROUPID) where tag = :0 order by b.CODEMEANING",
      {Format("%08X", tag)}, 10000);
  if (rows->Count() == 0) {
    std::lock_guard<std::mutex> guard(cacheLock_);
    emptyKeys_.push_back(key);
    return;
  }
  auto item = std::make_unique<TDCMRCacheItem>(key, clock_.Now());
  for (size_t i = 0; i < rows->Count(); ++i) {
    const TBaseDataset& row = rows->GetItem(i);
    // A group without items comes out of the left join as a row of nulls, which becomes the line
    // "=".
    std::string value = row.GetItem(0).HasValue ? row.GetItem(0).GetAsString() : "";
    std::string meaning = row.GetItem(1).HasValue ? row.GetItem(1).GetAsString() : "";
    item->Codes.push_back(value + "=" + (meaning.empty() ? meaning : translate_(meaning, language)));
  }
  std::lock_guard<std::mutex> guard(cacheLock_);
  items_[key] = std::move(item);
}

void TDicomContentMappingResource::Release(TDCMRCacheItem* item) {
  if (!item) return;
  std::lock_guard<std::mutex> guard(cacheLock_);
  --item->UseCount;
  // Age is tested only at release, so Acquire can still hand out an item past its lifetime.
  if (item->UseCount > 0 || clock_.Now() <= item->LoadTime + kLifetime) return;
  auto it = items_.find(item->Key);
  // After a Clear the key may belong to a newer item, which a late release of the old one must not
  // erase.
  if (it != items_.end() && it->second.get() == item) items_.erase(it);
}

std::string TDicomContentMappingResource::GetCodeMeaning(uint32_t tag, const std::string& codeValue,
                                                         const std::string& language, TDBInterface& db) {
  TDCMRCacheItem* item = Acquire(tag, db, language);
  if (!item) return "";
  std::string meaning;
  try {
    meaning = item->GetCodeMeaning(codeValue);
  } catch (...) {
    Release(item);
    throw;
  }
  Release(item);
  return meaning;
}

void TDicomContentMappingResource::Clear() {
  {
    std::lock_guard<std::mutex> guard(cacheLock_);
    // Moved, not destroyed, so pointers already lent out stay valid.
    for (auto& entry : items_) retired_.push_back(std::move(entry.second));
    items_.clear();
    emptyKeys_.clear();
  }
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(cacheLock_);
      std::erase_if(retired_, [](const std::unique_ptr<TDCMRCacheItem>& i) { return i->UseCount <= 0; });
      if (retired_.empty()) return;
    }
    // Sleeps with the lock free, since holders need it to release. A thread still holding an item
    // must not call Clear: it would wait for itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

int TDicomContentMappingResource::GetCount() const {
  std::lock_guard<std::mutex> guard(cacheLock_);
  return static_cast<int>(items_.size());
}

TDicomContentMappingResource& ContentMappingResource() {
  static TDicomContentMappingResource instance;
  return instance;
}

}  // namespace vexo
