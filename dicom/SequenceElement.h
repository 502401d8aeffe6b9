#pragma once
// TSequenceDataElement: an SQ value, an ordered list of owned items, each a
// data set of its own (TopLevel off). Also serves UN values of undefined
// length, whose content is a sequence in a transfer syntax guessed from the
// first item; once read such an element is SQ.
//
// Items of defined length end at their start plus their length and are read
// from that byte range alone, so a damaged nested item can never consume the
// enclosing data set's elements. Writing uses defined lengths wherever no
// element inside has undefined length.
#include <memory>
#include <vector>

#include "dicom/DataElement.h"
#include "dicom/DicomDataset.h"

namespace vexo {

class TSequenceDataElement : public TDataElement {
 public:
  std::vector<std::unique_ptr<TDicomDataset>> Items;
  bool RangeMatching = false;  // given to every item read

  TSequenceDataElement(uint32_t tag, TValueRep vr) : TDataElement(tag, vr) {}
  explicit TSequenceDataElement(const TDataElementHeader& header, bool rangeMatching = false)
      : TDataElement(header), RangeMatching(rangeMatching) {}

  TDicomDataset* GetItem(int index) override;
  // Takes ownership; the item's TopLevel is switched off.
  int AddItem(TDicomDataset* item) override;
  void DeleteItem(int index) override;
  // The item's elements in order, each as its values joined with "\",
  // separated by "; ".
  std::string GetAsString(int index) override;

  // Reads the items; the VR becomes SQ.
  void LoadFromStream(TStream& stream, TTransferSyntax ts) override;
  void SaveToStream(TStream& stream, TTransferSyntax ts) override;
  uint32_t GetLength(bool isExplicit, TTransferSyntax ts) override;
  int GetCount() override { return static_cast<int>(Items.size()); }
  // Pairs the items by index and assigns each pair with the mode; own items
  // beyond the source's count stay.
  void AssignValues(TDataElement& source, TDicomDatasetAssignMode mode) override;
  std::unique_ptr<TDataElement> Clone() override;
  void Clear() override { Items.clear(); }

 private:
  void ReadItems(TStream& stream, TTransferSyntax ts, int64_t end);
  bool ReadItem(TStream& stream, TTransferSyntax ts, int64_t end);
  TDicomDataset& NewItem();
  void ItemFailed(const TDicomDataset& item);
};

}  // namespace vexo
