/*
 * Reads attribute values out of a data set while tolerating the value family a file used. Find
 * narrows a tag to an element with enough values, and its result, null included, can go straight
 * into Integer, Float, Text or Bytes, which pick the family by dynamic_cast. Int32 and Double
 * chain both steps and put the caller's default in place of an absent value.
 */
#include "imaging/DatasetValues.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "dicom/BinaryElements.h"
#include "dicom/NumericElements.h"
#include "dicom/Stream.h"

namespace vexo::image_values {

TDataElement* Find(const TDicomDataset& ds, uint32_t tag, int minCount) {
  TDataElement* element = ds.FindElement(tag);
  if (element == nullptr || element->GetCount() < minCount) return nullptr;
  return element;
}

std::optional<int64_t> Integer(TDataElement* element, int index) {
  if (element == nullptr || index < 0 || index >= element->GetCount()) return std::nullopt;
  if (auto* i = dynamic_cast<TIntegerDataElement*>(element)) return i->Values[static_cast<size_t>(index)];
  if (auto* f = dynamic_cast<TFloatDataElement*>(element)) {
    const double v = f->Values[static_cast<size_t>(index)];
    if (!std::isfinite(v)) return std::nullopt;
    // Truncation drops the fraction, so 12.9 gives 12 and -12.9 gives -12. The limits lie just
    // inside the int64_t range, because casting a double outside that range is undefined.
    return static_cast<int64_t>(std::clamp(std::trunc(v), -9.2e18, 9.2e18));
  }
  return std::nullopt;
}

std::optional<double> Float(TDataElement* element, int index) {
  if (element == nullptr || index < 0 || index >= element->GetCount()) return std::nullopt;
  if (auto* f = dynamic_cast<TFloatDataElement*>(element)) return f->Values[static_cast<size_t>(index)];
  if (auto* i = dynamic_cast<TIntegerDataElement*>(element)) {
    return static_cast<double>(i->Values[static_cast<size_t>(index)]);
  }
  return std::nullopt;
}

int32_t Int32(const TDicomDataset& ds, uint32_t tag, int32_t def) {
  const auto v = Integer(Find(ds, tag));
  if (!v) return def;
  // Saturates instead of wrapping: 3000000000 comes back as 2147483647.
  return static_cast<int32_t>(
      std::clamp<int64_t>(*v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

double Double(const TDicomDataset& ds, uint32_t tag, double def) { return Float(Find(ds, tag)).value_or(def); }

std::string Text(TDataElement* element, int index) {
  if (element == nullptr || index < 0 || index >= element->GetCount()) return std::string();
  if (auto* s = dynamic_cast<TStringDataElement*>(element)) return s->Values[static_cast<size_t>(index)];
  return std::string();
}

std::vector<uint8_t> Bytes(TDataElement* element) {
  if (element == nullptr || element->GetCount() < 1) return {};
  if (auto* b = dynamic_cast<TBinaryDataElement*>(element)) return b->Values[0]->Bytes();
  if (auto* img = dynamic_cast<TImageDataElement*>(element)) return img->GetFragment(0);
  if (auto* i = dynamic_cast<TIntegerDataElement*>(element)) {
    std::vector<uint8_t> out;
    out.reserve(i->Values.size() * 2);
    // Low byte first, so 0x1234 becomes 34 12; bits above the low sixteen of a value are dropped.
    for (int64_t v : i->Values) {
      out.push_back(static_cast<uint8_t>(v & 0xFF));
      out.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
    }
    return out;
  }
  return {};
}

}  // namespace vexo::image_values
