#pragma once
// The process-wide cache of context group code lists: for a DICOM tag and a user-
// interface language, the codes of the context groups assigned to the tag
// (CONTEXTGROUPMAP, CONTEXTGROUPITEM) as "code value=translated code meaning" lines,
// ordered by the untranslated meaning. An item leaves the cache at the first release
// that finds it unused more than ten minutes after it was loaded, or at Clear.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/DateTime.h"

namespace vexo {

class TDBInterface;

class TDCMRCacheItem {
 public:
  TDCMRCacheItem(std::string key, TDateTime loadTime) : Key(std::move(key)), LoadTime(loadTime) {}
  const std::string Key;
  std::vector<std::string> Codes;  // "code value=meaning"
  int UseCount = 0;
  const TDateTime LoadTime;  // local time

  int GetCount() const { return static_cast<int>(Codes.size()); }
  const std::string& GetLine(int index) const { return Codes.at(static_cast<size_t>(index)); }
  std::string GetCodeValue(int index) const;
  // The meaning of the line whose code value matches (case-insensitive); empty when none.
  std::string GetCodeMeaning(const std::string& codeValue) const;
};

class TDicomContentMappingResource {
 public:
  using TTranslateFunc = std::function<std::string(const std::string& text, const std::string& language)>;
  // translate nullptr: the server's translator.
  explicit TDicomContentMappingResource(const TClock& clock = TClock::System(), TTranslateFunc translate = nullptr);
  ~TDicomContentMappingResource();
  TDicomContentMappingResource(const TDicomContentMappingResource&) = delete;
  TDicomContentMappingResource& operator=(const TDicomContentMappingResource&) = delete;

  static std::string MakeKey(uint32_t tag, const std::string& language);
  // The cached list, or nullptr when the database holds no codes for the tag. A
  // list must be handed back with Release. Read failures (EDBReadError) pass to the
  // caller and are not cached.
  TDCMRCacheItem* Acquire(uint32_t tag, TDBInterface& db, const std::string& language);
  void Release(TDCMRCacheItem* item);
  std::string GetCodeMeaning(uint32_t tag, const std::string& codeValue, const std::string& language,
                             TDBInterface& db);
  // Empties the cache; returns when every holder of an old item has released it.
  void Clear();
  int GetCount() const;

  static constexpr TDateTime kLifetime = 10.0 / 1440;

 private:
  void LoadItem(uint32_t tag, TDBInterface& db, const std::string& language);

  const TClock& clock_;
  TTranslateFunc translate_;
  mutable std::mutex cacheLock_;
  std::mutex loadLock_;
  std::map<std::string, std::unique_ptr<TDCMRCacheItem>> items_;
  std::vector<std::string> emptyKeys_;
  std::vector<std::unique_ptr<TDCMRCacheItem>> retired_;  // cleared but still held
};

// The process-wide instance.
TDicomContentMappingResource& ContentMappingResource();

}  // namespace vexo
