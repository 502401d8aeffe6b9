#pragma once
// Test-only: small helpers of the HL7/DICOM mapping tests: an ER7 text written
// with "\n" between segments read into a message, and element values as text
// ("\" between values, as DICOM writes multiple values).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "dicom/DataElement.h"
#include "dicom/DicomDataset.h"
#include "dicom/DicomHelpers.h"
#include "hl7/HL7DataTypes.h"
#include "hl7/HL7Reader.h"
#include "hl7/HL7ToDICOMElementMapper.h"

namespace vexo::testing {

// The message of an ER7 text whose segments are separated by "\n" or "\r".
inline std::unique_ptr<THL7Message> ReadHL7(std::string text) {
  for (char& c : text)
    if (c == '\n') c = '\r';
  auto message = std::make_unique<THL7Message>();
  THL7Reader reader;
  EXPECT_EQ(reader.ReadMessage(text, *message), hrsOK) << reader.StatusText;
  return message;
}

// One segment's ER7 text from its non-empty fields by position:
// Segment("ORC", {{1, "NW"}, {17, "^Ward A"}}) is "ORC|NW|...|^Ward A".
inline std::string Segment(const std::string& id, const std::map<int, std::string>& fields) {
  std::string text = id;
  int position = 0;
  for (const auto& [field, value] : fields) {
    while (position < field) {
      text += '|';
      ++position;
    }
    text += value;
  }
  return text;
}

// Maps with one element mapper into the data set's element of its target
// (added when the data set lacks it).
inline bool MapWith(const THL7ToDCMElementMapper& mapper, const THL7Message& message, TDicomDataset& dataset,
                    THL7MapType type = mtAdd) {
  TDataElement* element = dataset.FindElement(mapper.Tag);
  if (!element) element = dataset.AddNewElement(mapper.Tag);
  return mapper.Map(message, *element, type);
}

// The values of an element joined by "\"; "<none>" when there is no element.
inline std::string ValuesText(TDataElement* element) {
  if (!element) return "<none>";
  std::string text;
  for (int i = 0; i < element->GetCount(); ++i) text += (i ? "\\" : "") + element->GetAsString(i);
  return text;
}

// The same for a tag path ("00400100_00400001": first items of sequences).
inline std::string PathText(TDicomDataset& dataset, const std::string& path) {
  return ValuesText(FindElementByPath(dataset, path));
}

// The values of tag in item index of a sequence; "<no item>" when it lacks the item.
inline std::string ItemText(TDicomDataset& dataset, uint32_t sequence, int index, uint32_t tag) {
  TDataElement* element = dataset.FindElement(sequence);
  if (!element || index >= element->GetCount()) return "<no item>";
  return ValuesText(element->GetItem(index)->FindElement(tag));
}

// The number of items of a sequence of the data set; -1 without the element.
inline int ItemCount(TDicomDataset& dataset, uint32_t sequence) {
  TDataElement* element = dataset.FindElement(sequence);
  return element ? element->GetCount() : -1;
}

}  // namespace vexo::testing
