#pragma once
// The rows of the generated HL7 dictionaries (HL7DictionaryTable.cpp, written by
// tools/gen_hl7_dictionary.py). Read them through HL7FieldDictionary() and
// HL7SegmentDictionary(), not directly.
#include <cstddef>
#include <cstdint>

#include "hl7/HL7DataDic.h"

namespace vexo {

struct THL7FieldTableRow {
  const char* Name;
  int32_t ItemNumber;
  const char* SegmentID;
  int32_t SequenceNumber;
  int32_t MaxLength;
  THL7DataType DataType;
  bool Repeatable;
  int32_t Table;
};

// One segment: its fields are kHL7FieldRows[First .. First + Count - 1], in field order.
struct THL7SegmentTableRow {
  const char* ID;
  int32_t First;
  int32_t Count;
};

extern const THL7FieldTableRow kHL7FieldRows[];
extern const std::size_t kHL7FieldRowCount;
extern const THL7SegmentTableRow kHL7SegmentRows[];
extern const std::size_t kHL7SegmentRowCount;

}  // namespace vexo
