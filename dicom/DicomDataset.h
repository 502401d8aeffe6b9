#pragma once
// TDicomDataset: a DICOM data set in memory, an ordered list of owned data
// elements, with its reader and writer for the four native transfer syntaxes
// (deflate included). The same class is the item of a sequence and the base
// of Part 10 files (FileDicomDataset.h).
//
// Reading never raises: problems end in Status and StatusMessage and the
// elements read before the problem stay. Writing raises what the streams or
// the deflate layer raise. A data set has no lock: one thread at a time.
//
// Bulk data (pixel data and similar large values) can be left unread while
// loading (SkipBulkData); SkippedData records where each skipped element
// starts, and LoadSkippedData fetches them later from the same stream.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dicom/DataElement.h"
#include "dicom/Stream.h"
#include "dicom/TransferSyntax.h"

namespace vexo {

// A bulk data element left unread: its tag and the stream position of its header.
struct TSkipDataInfo {
  uint32_t Tag = 0;
  int64_t Position = 0;
};

enum TDicomDatasetStatus : uint8_t {
  DdsOK,
  DdsFailed,
  DdsErrorInDataElement,
  DdsErrorInDataElementSavedData,
  DdsWarningInDataELement,
  DdsWarningMetaHeader,
  DdsFailedToFindTransferSyntax,
};

// Pixel data, spectroscopy data, encapsulated documents, overlay data
// (60xx,3000), curve data (50xx,3000) and audio samples (50xx,200C).
bool IsBulkDataTag(uint32_t tag);

// Memory above which the deflate buffers move to a temporary file.
inline constexpr int64_t kDatasetMemoryLimit = 16 * 1024 * 1024;

class TDicomDataset {
 public:
  bool TopLevel = true;  // false for a sequence item
  std::vector<TSkipDataInfo> SkippedData;
  bool DateTimeRangeMatching = false;
  bool Sorted = true;  // AddElement keeps the tags in ascending order
  TDicomDatasetStatus Status = DdsOK;  // outcome of the last read
  std::string StatusMessage;

  TDicomDataset() = default;
  virtual ~TDicomDataset();
  TDicomDataset(const TDicomDataset&) = delete;
  TDicomDataset& operator=(const TDicomDataset&) = delete;

  // Takes ownership. With Sorted on the element goes before the first element
  // whose tag is equal or above (duplicates are not prevented); else appended.
  TDataElement* AddElement(std::unique_ptr<TDataElement> element);
  // A new empty element of the dictionary's family for the tag, added; nullptr
  // (nothing added) for tags unknown to the dictionary and for XS.
  TDataElement* AddNewElement(uint32_t tag);
  // The first element with the tag in list order, or nullptr. Stays owned.
  TDataElement* FindElement(uint32_t tag) const;
  int GetCount() const { return static_cast<int>(elements_.size()); }
  // Raises std::out_of_range for a bad index.
  TDataElement* GetElement(int index) const { return elements_.at(static_cast<size_t>(index)).get(); }
  // Removes and frees the element (nothing when it is not in the list).
  void RemoveElement(TDataElement* element);
  // Removes the element without freeing it; nullptr when it is not in the list.
  std::unique_ptr<TDataElement> ExtractElement(TDataElement* element);
  // Frees all elements; status OK. SkippedData stays.
  void Clear();
  // True when no element holds a value (sequences: looked at recursively).
  bool IsEmpty();
  void RemoveEmptyElements();

  void SetSorted(bool value) { Sorted = value; }
  void SetTopLevel(bool value) { TopLevel = value; }
  // Passes the flag to every date/time element and every sequence item.
  void SetDateTimeRangeMatching(bool value);

  // Writes the elements in list order without the deflate layer.
  virtual void SaveElements(TStream& stream, TTransferSyntax ts, bool withoutBulkData);
  // Reads elements from the position to the end and adds them after the present ones.
  virtual void LoadFromStream(TStream& stream, TTransferSyntax ts, bool skipBulkData);
  // Writes the data set (deflated for the deflated syntax); nothing when empty.
  virtual void SaveToStream(TStream& stream, TTransferSyntax ts, bool withoutBulkData);
  // Reads the elements recorded in SkippedData from the stream of the earlier load.
  virtual void LoadSkippedData(TStream& stream, TTransferSyntax ts);
  // Copies the source's elements in the given mode.
  virtual void Assign(TDicomDataset& source, TDicomDatasetAssignMode mode);

  // The element reader of the data set, the sequence items and the meta
  // header: stops in front of an item or delimitation tag, and in front of
  // the first element of another group when stopGroup is not -1.
  void ReadElements(TStream& stream, TTransferSyntax ts, bool skipBulkData, int stopGroup);
  // Bytes of all elements as written, or kUndefinedLength when any element
  // has undefined length.
  uint32_t GetItemLength(bool isExplicit, TTransferSyntax ts);

 protected:
  // Turns a status reported by a read element into the data set's status.
  void TakeElementStatus(const TDataElement& element);
  // Inflates the rest of stream into target; false on a deflate failure.
  static bool Inflate(TStream& stream, TStream& target);

 private:
  TValueRep ResolveXS(uint32_t tag) const;
  void UpdateGroupLength(TDataElement& element, bool isExplicit, TTransferSyntax ts, bool withoutBulkData);
  std::unique_ptr<TDataElement> ReadElement(TStream& stream, TTransferSyntax ts, TDataElementHeader& header);

  std::vector<std::unique_ptr<TDataElement>> elements_;
};

// A data set read from a stream of elements without meta information (the data
// set of a DIMSE message): every element from the position on, date and time
// values read with range matching when asked (a query identifier's "-" is a range).
// Reading problems are in the status (DatasetReadFailed).
std::unique_ptr<TDicomDataset> ReadDatasetStream(TStream& stream, TTransferSyntax ts, bool rangeMatching);
// True when the read ended early or left an element it could not decode (a date
// of letters): such a data set is refused, never used without that element.
bool DatasetReadFailed(const TDicomDataset& dataset);

}  // namespace vexo
