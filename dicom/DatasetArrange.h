#pragma once
// Preparing data sets for people and strict peers: the element order a form
// definition asks for, sorting a list of data sets by one attribute, emptying
// zero numbers, and cutting text values to the limits of their VR.
#include <cstdint>
#include <string>
#include <vector>

#include "dicom/DicomDataset.h"
#include "dicom/FileDicomDataset.h"

namespace vexo {

// Reorders the data set after field definition lines "tagpath=position" (an
// integer, "hide", or empty), taking only the lines of direct children of
// prefix (a sequence's tag path followed by "_", or empty at the top). Defined
// elements come first by position (empty counts as 999, hidden ones last), then
// the rest in their old order; sequences are arranged item by item with their
// own prefix. Hidden elements are freed when removeHidden is set. Tag ordering
// of the data set is switched off and stays off.
void ArrangeDatasetByFieldDefs(TDicomDataset& dataset, const std::string& prefix,
                               const std::vector<std::string>& fieldDefs, bool removeHidden);

// Ä ä Ö ö Ü ü ß of UTF-8 text as Ae ae Oe oe Ue ue ss.
std::string FoldGermanUmlauts(const std::string& text);

// A number to sort by and the data set it belongs to.
struct TFloatSortObject {
  double Value = 0;
  TDicomDataset* Dataset = nullptr;
};
// -1, 0 or 1; values that do not compare (NaN) count as equal.
int CompareFloatSortObjects(const TFloatSortObject& a, const TFloatSortObject& b);

// Sorts the list by the first value of the tag: texts case-insensitively
// (umlauts folded for the language "de"), numbers and date-times by value (an
// element without values counts as -2147483647). Raises EDicomDatasetException
// "Data element is not assigned." when a data set lacks the tag and
// "Unsupported data element type." for other element classes; the list is
// unchanged then. The order of equal keys is not defined.
void SortDatasetListByTag(uint32_t tag, TDatasetList& list, const std::string& language, bool ascending);

// Integer and float elements with exactly one value that is 0 lose the value
// (at any depth).
void ClearZeroNumbers(TDicomDataset& dataset);

// Cuts text values longer than their VR allows (bytes of the UTF-8 text) at the
// last character boundary within the limit, at any depth, and appends to report
// one note per cut value.
void TruncateLongStrings(TDicomDataset& dataset, std::string& report);

}  // namespace vexo
