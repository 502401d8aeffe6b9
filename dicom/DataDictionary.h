#pragma once
// The registry of DICOM attributes: name, value representation and value
// multiplicity by tag.
//
// One dictionary exists for the life of the process, built before main() and
// never changed afterwards; every lookup only reads, so any thread may call
// them at once without a lock. A lookup costs at most two hash probes.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "dicom/ValueRep.h"

namespace vexo {

// One attribute of the registry. The row owns its name (UTF-8).
class TDataDicItem {
 public:
  TDataDicItem(uint32_t Tag, int32_t GroupRange, std::string Name, TValueRep VR, int32_t VM,
               bool RepeatingGroup, bool Retired);

  uint32_t Tag;         // 0xGGGGEEEE; repeating digits are 00 ((6000,3000) for (60xx,3000))
  int32_t GroupRange;   // 256 for a repeating-group row, else 0
  std::string Name;     // as the standard writes it, e.g. "Patient's Name"
  TValueRep VR;         // the registered VR (a choice of VRs is its first one)
  int32_t VM;           // largest number of values; -1 where the standard sets no bound
  bool RepeatingGroup;  // row of the repeating-group table (50xx, 60xx, 7Fxx, (0020,31xx))
  bool Retired;
};

// Called by ForEachItem for one row with the row's key (eight upper-case hex
// digits); leaving Continue false stops the walk.
using TDataDicItemIteratorMethod =
    std::function<void(const TDataDicItem& Item, const std::string& Key, bool& Continue)>;

class TDataDictionary {
 public:
  TDataDictionary();
  ~TDataDictionary();
  TDataDictionary(const TDataDictionary&) = delete;
  TDataDictionary& operator=(const TDataDictionary&) = delete;

  // The registered VR. A tag without a row (or with a UN row) is looked up in
  // the repeating-group table; failing that VR_UN, but VR_UL for any element
  // number 0000 (a group length). Tags are found only under their exact value:
  // (6000,3000) has a row, (6002,3000) has none.
  TValueRep GetVR(uint32_t Tag) const;
  // The registered multiplicity (-1: unbounded); 1 when no row holds the tag.
  int32_t GetVM(uint32_t Tag) const;
  // The attribute's name; empty when no row holds the tag. The reference stays
  // valid for the life of the process.
  const std::string& GetName(uint32_t Tag) const;
  // The tag of a keyword of the registry ("PatientName", "SOPInstanceUID"), letter
  // case ignored; none for a text that is no keyword.
  std::optional<uint32_t> FindKeyword(std::string_view Keyword) const;
  // The two-letter code of GetVR(Tag).
  std::string_view GetVRName(uint32_t Tag) const;
  // Number of rows in the standard table (repeating-group rows not counted).
  int32_t Count() const;
  // Calls Method for each row of the standard table in no particular order,
  // until Method clears Continue; returns that row, or nullptr after the last.
  const TDataDicItem* ForEachItem(const TDataDicItemIteratorMethod& Method) const;

  // The text key of a tag: exactly eight upper-case hexadecimal digits.
  static std::string TagKey(uint32_t Tag);

 private:
  using TTable = std::unordered_map<uint32_t, TDataDicItem>;
  void Add(TDataDicItem Item);
  const TDataDicItem* FindStandard(uint32_t Tag) const;
  const TDataDicItem* FindRepeating(uint32_t Tag) const;

  TTable Items;           // every row that is not a repeating-group row
  TTable RepeatingItems;  // the repeating-group rows, under their xx = 00 tag
  std::unordered_map<std::string, uint32_t> Keywords;  // upper-cased keyword -> tag
};

// The process-wide dictionary, complete before main() starts.
const TDataDictionary& DataDictionary();

}  // namespace vexo
