#include "dicom/DataDictionary.h"

#include <utility>

#include "base/StrUtils.h"
#include "dicom/DataDictionaryTable.h"

namespace vexo {

TDataDicItem::TDataDicItem(uint32_t Tag, int32_t GroupRange, std::string Name, TValueRep VR,
                           int32_t VM, bool RepeatingGroup, bool Retired)
    : Tag(Tag), GroupRange(GroupRange), Name(std::move(Name)), VR(VR), VM(VM),
      RepeatingGroup(RepeatingGroup), Retired(Retired) {}

// The tables are keyed by the tag itself: the eight-digit text key is a
// one-to-one image of it, so hashing the number finds the same row without
// formatting a string on every lookup.
TDataDictionary::TDataDictionary() {
  Items.reserve(kDicTableRowCount);
  Keywords.reserve(kDicTableRowCount);
  for (std::size_t i = 0; i < kDicTableRowCount; ++i) {
    const TDicTableRow& r = kDicTableRows[i];
    Add(TDataDicItem(r.Tag, r.RepeatingGroup ? 256 : 0, r.Name, r.VR, r.VM, r.RepeatingGroup,
                     r.Retired));
    if (*r.Keyword != '\0') Keywords.emplace(UpperCase(r.Keyword), r.Tag);
  }
}

TDataDictionary::~TDataDictionary() = default;

void TDataDictionary::Add(TDataDicItem Item) {
  TTable& table = Item.RepeatingGroup ? RepeatingItems : Items;
  const uint32_t tag = Item.Tag;
  table.emplace(tag, std::move(Item));
}

const TDataDicItem* TDataDictionary::FindStandard(uint32_t Tag) const {
  auto it = Items.find(Tag);
  return it == Items.end() ? nullptr : &it->second;
}

const TDataDicItem* TDataDictionary::FindRepeating(uint32_t Tag) const {
  auto it = RepeatingItems.find(Tag);
  return it == RepeatingItems.end() ? nullptr : &it->second;
}

TValueRep TDataDictionary::GetVR(uint32_t Tag) const {
  const TDataDicItem* item = FindStandard(Tag);
  TValueRep vr = item ? item->VR : VR_UN;
  if (vr == VR_UN) {
    if (const TDataDicItem* rep = FindRepeating(Tag)) vr = rep->VR;
  }
  // Any group length without a row of its own is UL.
  if (vr == VR_UN && (Tag & 0xFFFFu) == 0) vr = VR_UL;
  return vr;
}

int32_t TDataDictionary::GetVM(uint32_t Tag) const {
  if (const TDataDicItem* item = FindStandard(Tag)) return item->VM;
  if (const TDataDicItem* item = FindRepeating(Tag)) return item->VM;
  return 1;
}

const std::string& TDataDictionary::GetName(uint32_t Tag) const {
  static const std::string empty;
  if (const TDataDicItem* item = FindStandard(Tag)) return item->Name;
  if (const TDataDicItem* item = FindRepeating(Tag)) return item->Name;
  return empty;
}

std::optional<uint32_t> TDataDictionary::FindKeyword(std::string_view Keyword) const {
  auto it = Keywords.find(UpperCase(Keyword));
  if (it == Keywords.end()) return std::nullopt;
  return it->second;
}

std::string_view TDataDictionary::GetVRName(uint32_t Tag) const {
  return ValueRepNames[GetVR(Tag)];
}

int32_t TDataDictionary::Count() const { return static_cast<int32_t>(Items.size()); }

const TDataDicItem* TDataDictionary::ForEachItem(const TDataDicItemIteratorMethod& Method) const {
  for (const auto& [tag, item] : Items) {
    bool Continue = true;
    Method(item, TagKey(tag), Continue);
    if (!Continue) return &item;
  }
  return nullptr;
}

std::string TDataDictionary::TagKey(uint32_t Tag) {
  static const char digits[] = "0123456789ABCDEF";
  std::string key(8, '0');
  for (int i = 7; i >= 0; --i, Tag >>= 4) key[i] = digits[Tag & 0xF];
  return key;
}

const TDataDictionary& DataDictionary() {
  static const TDataDictionary dictionary;
  return dictionary;
}

namespace {
// Builds the dictionary during static initialisation, before main() and any
// thread, whenever this module is linked in.
[[maybe_unused]] const TDataDictionary& gBuiltAtStart = DataDictionary();
}  // namespace

}  // namespace vexo
