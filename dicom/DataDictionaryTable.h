#pragma once
// The rows of the data dictionary as compiled constants; generated into
// DataDictionaryTable.cpp by tools/gen_dictionary.py. Only the dictionary
// itself (and its tests) read this.
#include <cstddef>
#include <cstdint>

#include "dicom/ValueRep.h"

namespace vexo {

struct TDicTableRow {
  uint32_t Tag;
  TValueRep VR;
  int32_t VM;
  bool RepeatingGroup;
  bool Retired;
  const char* Name;     // UTF-8
  const char* Keyword;  // "PatientName"; empty for the few rows the standard gives none
};

extern const TDicTableRow kDicTableRows[];
extern const std::size_t kDicTableRowCount;

}  // namespace vexo
