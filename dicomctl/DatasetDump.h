#pragma once
// A readable multi-line text of a DICOM data set for log messages: one line per
// element ("(gggg.eeee)/VR/[count]: values"), sequence items indented below their
// sequence. Every line ends with a line feed.
#include <string>

#include "dicom/DataElement.h"
#include "dicom/DicomDataset.h"

namespace vexo {

// The whole dump: an optional meta section, then "Main dataset" and the elements.
void DumpDataset(std::string& Text, TDicomDataset& Dataset, bool HasMetaHeader, bool WithMetaSection);
// The element lines of one data set level, sequence items included, each prefixed by Indent.
void DumpElements(std::string& Text, TDicomDataset& Dataset, const std::string& Indent);
// One element line without indentation and line break.
void DumpElement(std::string& Text, TDataElement& Element);

}  // namespace vexo
