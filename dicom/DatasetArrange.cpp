/*
 * Rearranges and trims data sets in place: reordering elements after a form definition, sorting a
 * list by one attribute, emptying zero numbers and shortening long texts. The first two extract
 * everything into a local holder and put it back in the new order, so elements and data sets are
 * moved and not copied. The other two walk the elements and change values only. The list sort
 * looks at top-level elements, while the functions that work on one data set call themselves for
 * sequence items.
 */
#include "dicom/DatasetArrange.h"

#include <algorithm>
#include <utility>

#include "dicom/DateTimeElement.h"
#include "dicom/DicomHelpers.h"
#include "dicom/DicomTags.h"
#include "dicom/NumericElements.h"
#include "dicom/SequenceElement.h"
#include "base/StrUtils.h"

namespace vexo {

namespace {

// The elements of the code item that an empty relative path stands for.
// The number of an element without values.
constexpr double kNoNumber = -2147483647.0;

// Moves the element out to the caller. A null pointer gives null, so the result of a lookup can be
// passed in unchecked.
std::unique_ptr<TDataElement> Take(TDicomDataset& dataset, TDataElement* element) {
  return element == nullptr ? nullptr : dataset.ExtractElement(element);
}

}  // namespace

void ArrangeDatasetByFieldDefs(TDicomDataset& dataset, const std::string& prefix,
                               const std::vector<std::string>& fieldDefs, bool removeHidden) {
  std::vector<std::pair<std::string, std::string>> order;  // key, relative path
  for (const std::string& line : fieldDefs) {
    const size_t eq = line.find('=');
    const std::string path = line.substr(0, eq);
    const std::string position = eq == std::string::npos ? std::string() : line.substr(eq + 1);
    // A tag takes 8 hex digits, so a longer remainder belongs to a deeper level.
    // "00400100_00400002" has 17 characters and is skipped at the top, then fits when the item is
    // arranged with the 9-character prefix "00400100_".
    if (path.size() > prefix.size() + 8) continue;
    if (!prefix.empty() && path.find(prefix) == std::string::npos) continue;
    // A position that is neither empty nor an integer keeps this key.
    std::string key = "hide";
    if (position.empty()) {
      key = "999";
    } else if (auto number = ParseInt32(position)) {
      // Keys are compared as text, so zero padding is what puts 9 ("009") before 10 ("010").
      key = Format("%.3d", *number);
    }
    order.emplace_back(key, path.size() > prefix.size() ? path.substr(prefix.size()) : std::string());
  }
  // Digits sort before letters, which puts "hide" behind the numbers, and the path in the key
  // decides between equal positions.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return LowerCase(a.first + "=" + a.second) < LowerCase(b.first + "=" + b.second);
  });

  // Both containers get tag sorting switched off before they are filled, otherwise AddElement
  // could undo the chosen order. rest keeps the old order for the elements that no definition
  // names.
  TDicomDataset rest;
  rest.SetSorted(false);
  while (dataset.GetCount() > 0) rest.AddElement(dataset.ExtractElement(dataset.GetElement(0)));
  dataset.SetSorted(false);

  for (const auto& [key, path] : order) {
    if (path.empty()) {
      // A line that is only the prefix stands for the code elements of the item; they are moved in
      // ascending tag order, and absent ones are skipped.
      for (uint32_t tag = tagCodeValue; tag <= tagCodeMeaning; ++tag) {
        if (auto element = Take(rest, rest.FindElement(tag))) dataset.AddElement(std::move(element));
      }
      continue;
    }
    std::unique_ptr<TDataElement> element = Take(rest, FindElementByPath(rest, path));
    // The element has already left rest, so a hidden one is destroyed here and cannot come back
    // with the leftovers. A second line for the same path finds nothing and is skipped.
    if (!element || (key == "hide" && removeHidden)) continue;
    TDataElement* added = dataset.AddElement(std::move(element));
    if (auto* seq = dynamic_cast<TSequenceDataElement*>(added)) {
      for (auto& item : seq->Items) ArrangeDatasetByFieldDefs(*item, prefix + path + "_", fieldDefs, removeHidden);
    }
  }
  while (rest.GetCount() > 0) dataset.AddElement(rest.ExtractElement(rest.GetElement(0)));
}

std::string FoldGermanUmlauts(const std::string& text) {
  static const std::pair<const char*, const char*> kFolds[] = {
      {"\xC3\x84", "Ae"}, {"\xC3\xA4", "ae"}, {"\xC3\x96", "Oe"}, {"\xC3\xB6", "oe"},
      {"\xC3\x9C", "Ue"}, {"\xC3\xBC", "ue"}, {"\xC3\x9F", "ss"}};
  std::string result;
  result.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    bool folded = false;
    for (const auto& [from, to] : kFolds) {
      // Each pair is one character of two UTF-8 bytes. Bytes that match no pair are copied singly,
      // which leaves other multi-byte characters intact.
      if (text.compare(i, 2, from) == 0) {
        result += to;
        i += 2;
        folded = true;
        break;
      }
    }
    if (!folded) result += text[i++];
  }
  return result;
}

int CompareFloatSortObjects(const TFloatSortObject& a, const TFloatSortObject& b) {
  if (a.Value < b.Value) return -1;
  if (a.Value > b.Value) return 1;
  return 0;
}

void SortDatasetListByTag(uint32_t tag, TDatasetList& list, const std::string& language, bool ascending) {
  const int count = list.GetCount();
  if (count < 2) return;
  // The first data set fixes whether the sort is by text or by number. Integers, floats and
  // date-times may be mixed, because all of them become a double.
  TDataElement* first = list.GetItem(0)->FindElement(tag);
  if (first == nullptr) throw EDicomDatasetException("Data element is not assigned.");
  const bool isText = dynamic_cast<TStringDataElement*>(first) != nullptr;
  auto isNumber = [](TDataElement* e) {
    return dynamic_cast<TIntegerDataElement*>(e) != nullptr || dynamic_cast<TFloatDataElement*>(e) != nullptr ||
           dynamic_cast<TDateTimeDataElement*>(e) != nullptr;
  };
  if (!isText && !isNumber(first)) throw EDicomDatasetException("Unsupported data element type.");
  // Every data set is checked before the list changes, so a failure loses none.
  for (int i = 0; i < count; ++i) {
    TDataElement* e = list.GetItem(i)->FindElement(tag);
    if (e == nullptr) throw EDicomDatasetException("Data element is not assigned.");
    if (isText ? dynamic_cast<TStringDataElement*>(e) == nullptr : !isNumber(e)) {
      throw EDicomDatasetException("Unsupported data element type.");
    }
  }

  std::vector<std::unique_ptr<TDicomDataset>> taken;
  while (list.GetCount() > 0) taken.push_back(list.Extract(0));

  std::vector<std::pair<std::string, size_t>> texts;
  std::vector<std::pair<TFloatSortObject, size_t>> numbers;
  for (size_t i = 0; i < taken.size(); ++i) {
    TDataElement* e = taken[i]->FindElement(tag);
    if (isText) {
      std::string text = e->GetCount() > 0 ? e->GetAsString(0) : std::string();
      if (language == "de") text = FoldGermanUmlauts(text);
      texts.emplace_back(LowerCase(text), i);
      continue;
    }
    double value = kNoNumber;
    if (e->GetCount() > 0) {
      if (dynamic_cast<TIntegerDataElement*>(e) != nullptr) {
        value = static_cast<double>(e->GetAsInteger(0));
      } else if (dynamic_cast<TFloatDataElement*>(e) != nullptr) {
        value = e->GetAsFloat(0);
      } else {
        value = e->GetAsDateTime(0);
      }
    }
    numbers.push_back({TFloatSortObject{value, taken[i].get()}, i});
  }

  std::vector<size_t> order;
  if (isText) {
    std::stable_sort(texts.begin(), texts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& t : texts) order.push_back(t.second);
  } else {
    // A stable merge sort stays within bounds even when NaN makes the order partial.
    std::stable_sort(numbers.begin(), numbers.end(),
                     [](const auto& a, const auto& b) { return CompareFloatSortObjects(a.first, b.first) < 0; });
    for (const auto& n : numbers) order.push_back(n.second);
  }
  if (!ascending) std::reverse(order.begin(), order.end());
  // order holds each index once, so no data set is moved twice or left behind.
  for (size_t index : order) list.Add(std::move(taken[index]));
}

void ClearZeroNumbers(TDicomDataset& dataset) {
  for (int i = 0; i < dataset.GetCount(); ++i) {
    TDataElement* e = dataset.GetElement(i);
    if (auto* seq = dynamic_cast<TSequenceDataElement*>(e)) {
      for (auto& item : seq->Items) ClearZeroNumbers(*item);
    } else if (dynamic_cast<TIntegerDataElement*>(e) != nullptr) {
      // Only a lone zero is emptied; the element itself stays, without values.
      if (e->GetCount() == 1 && e->GetAsInteger(0) == 0) e->Clear();
    } else if (dynamic_cast<TFloatDataElement*>(e) != nullptr) {
      if (e->GetCount() == 1 && e->GetAsFloat(0) == 0.0) e->Clear();
    }
  }
}

void TruncateLongStrings(TDicomDataset& dataset, std::string& report) {
  for (int i = 0; i < dataset.GetCount(); ++i) {
    TDataElement* e = dataset.GetElement(i);
    if (auto* seq = dynamic_cast<TSequenceDataElement*>(e)) {
      for (auto& item : seq->Items) TruncateLongStrings(*item, report);
      continue;
    }
    auto* text = dynamic_cast<TStringDataElement*>(e);
    if (text == nullptr) continue;
    const int32_t max = ValueRepMaxLength[text->GetVR()];
    if (max <= 0) continue;
    for (int v = 0; v < text->GetCount(); ++v) {
      const std::string value = text->Values[static_cast<size_t>(v)];
      if (value.size() <= static_cast<size_t>(max)) continue;
      report += Format("String value is too long (tag: \"%s\"; found: %d; max: %d): \"%s\". ",
                       TagToString(text->GetTag()).c_str(), static_cast<int>(value.size()), max, value.c_str());
      // Never inside a character: back off over UTF-8 continuation bytes.
      size_t end = static_cast<size_t>(max);
      while (end > 0 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) --end;
      // With max 64, a value of 63 letters, a two-byte character and more has a continuation byte
      // at index 64, so end steps back to 63 and the whole character is dropped. Reading
      // value[end] is in range because value is longer than max.
      text->SetAsString(v, value.substr(0, end));
    }
  }
}

}  // namespace vexo
