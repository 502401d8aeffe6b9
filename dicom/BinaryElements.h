#pragma once
// The byte families: TBinaryDataElement keeps one opaque value (OB, OL, OW,
// long UN) in a memory stream; TImageDataElement keeps pixel data
// (7FE0,0010) and overlay data (60xx,3000) as byte arrays, one for native
// data, one per fragment for encapsulated (compressed) data, and knows the
// transfer syntax its bytes are in.
//
// Encapsulated pixel data on the wire (value length undefined):
//   item (FFFE,E000) + length + basic offset table (kept while unchanged)
//   item (FFFE,E000) + length + bytes       for each fragment
//   sequence delimitation (FFFE,E0DD) + length 0
// Fragments of the compressed syntaxes are read and written back unchanged.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dicom/DataElement.h"

namespace vexo {

class TBinaryDataElement : public TDataElement {
 public:
  std::vector<std::unique_ptr<TMemoryStream>> Values;  // none or exactly one

  TBinaryDataElement(uint32_t tag, TValueRep vr) : TDataElement(tag, vr) {}
  explicit TBinaryDataElement(const TDataElementHeader& header) : TDataElement(header) {}

  // Index 0: the element's own stream (it keeps ownership).
  TMemoryStream* GetAsStream(int index) override;
  // Copies the whole of value, from its start, into the element's stream at
  // that stream's position (overwriting and extending, never shortening).
  void SetAsStream(int index, TStream& value) override;
  // A copy of the whole of value; raises "Binary data stream already exists."
  // when the element has its value. Returns the index 0.
  int AddStream(TStream& value) override;
  std::string GetAsString(int) override { return std::string(); }
  void LoadFromStream(TStream& stream, TTransferSyntax ts) override;
  void SaveToStream(TStream& stream, TTransferSyntax ts) override;
  void SkipValue(TStream& stream, TTransferSyntax ts, const TDataElementHeader& header) override;
  uint32_t GetLength(bool isExplicit, TTransferSyntax ts) override;
  int GetCount() override { return static_cast<int>(Values.size()); }
  void AssignValues(TDataElement& source, TDicomDatasetAssignMode mode) override;
  std::unique_ptr<TDataElement> Clone() override;
  void Clear() override { Values.clear(); }
};

class TImageDataElement : public TDataElement {
 public:
  bool Encapsulated = false;  // written as fragment items
  bool TopLevel = false;      // false for pixel data inside a sequence item (icon images)
  std::vector<TBytes> Fragments;  // change through AddFragment, SetFragment, Clear (they drop OffsetTable)
  TTransferSyntax TransferSyntax = TUnkownTS;  // the syntax the bytes are in
  // The basic offset table as read. It locates the frames among the fragments,
  // so it is written back as long as the fragments are unchanged; any change
  // of the fragments drops it (an empty table is written then).
  TBytes OffsetTable;

  TImageDataElement(uint32_t tag, TValueRep vr) : TDataElement(tag, vr) {}
  TImageDataElement(const TDataElementHeader& header, bool topLevel) : TDataElement(header), TopLevel(topLevel) {}

  const TBytes& GetFragment(int index) override;
  void SetFragment(int index, const TBytes& value) override;
  int AddFragment(const TBytes& value) override;
  std::string GetAsString(int) override { return std::string(); }
  void LoadFromStream(TStream& stream, TTransferSyntax ts) override;
  void SaveToStream(TStream& stream, TTransferSyntax ts) override;
  // Passes over a value not loaded, fragments included.
  void SkipValue(TStream& stream, TTransferSyntax ts, const TDataElementHeader& header) override;
  uint32_t GetLength(bool isExplicit, TTransferSyntax ts) override;
  int GetCount() override { return static_cast<int>(Fragments.size()); }
  void AssignValues(TDataElement& source, TDicomDatasetAssignMode mode) override;
  // A copy with the fragments, the two flags and the transfer syntax, so a
  // copied single-fragment compressed value is still written encapsulated.
  std::unique_ptr<TDataElement> Clone() override;
  // Removes the fragments; the flags and the transfer syntax stay.
  void Clear() override {
    Fragments.clear();
    OffsetTable.clear();
  }

  void SetEncapsulated(bool value) { Encapsulated = value; }
  void SetTransferSyntax(TTransferSyntax ts) { TransferSyntax = ts; }
  // True for top-level (7FE0,0010) in a syntax with compressed pixel data.
  bool MustEncapsulate(TTransferSyntax ts) const;
  void ReadFragments(TStream& stream, TTransferSyntax ts);

 private:
  bool IsFragmented() const { return !Fragments.empty() && (Fragments.size() > 1 || Encapsulated); }
};

}  // namespace vexo
