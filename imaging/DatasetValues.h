#pragma once
// Typed reading of the attributes the image model takes from a data set.
// Element families differ with the VR a file declares, so every value is
// read through these helpers, which accept the integer and the decimal
// families alike and answer "absent" for anything else instead of raising.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dicom/DicomDataset.h"

namespace vexo::image_values {

// The element with the tag when it holds at least minCount values, else nullptr.
TDataElement* Find(const TDicomDataset& ds, uint32_t tag, int minCount = 1);
// Value index as a whole number (decimals truncated toward zero).
std::optional<int64_t> Integer(TDataElement* element, int index = 0);
// Value index as a double.
std::optional<double> Float(TDataElement* element, int index = 0);
// The first value of the tag as int32 (clamped into range), or def.
int32_t Int32(const TDicomDataset& ds, uint32_t tag, int32_t def);
// The first value of the tag as a double, or def.
double Double(const TDicomDataset& ds, uint32_t tag, double def);
// Value index as text ("" for elements without text).
std::string Text(TDataElement* element, int index = 0);
// The value bytes of a binary element, or of an integer element as
// little-endian 16-bit words; empty for other families.
std::vector<uint8_t> Bytes(TDataElement* element);

}  // namespace vexo::image_values
