#pragma once
// Wire bytes for the data set and sequence tests, spelled by hand so that
// the readers are checked against bytes the writers did not make.
#include <cstring>
#include <string>

#include "testkit/dicom/ElementTestHelpers.h"

namespace vexo::testing {

// One element on the wire: header and value.
inline std::string El(uint32_t tag, TValueRep vr, const std::string& value,
                      TTransferSyntax ts = TExplicitVRLittleEndian) {
  return EncodeHeader(tag, vr, static_cast<uint32_t>(value.size()), ts) + value;
}

// A tag and a 32-bit length in the implicit little-endian form (items and
// delimiters, and implicit VR headers).
inline std::string Tag(uint32_t tag, uint32_t length) {
  std::string s(8, '\0');
  const uint16_t g = tag >> 16, e = tag & 0xFFFF;
  std::memcpy(&s[0], &g, 2);
  std::memcpy(&s[2], &e, 2);
  std::memcpy(&s[4], &length, 4);
  return s;
}

}  // namespace vexo::testing
