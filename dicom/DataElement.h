#pragma once
// TDataElement: one DICOM data element in memory, its header and its values
// decoded by a family chosen from the value representation:
//   TStringDataElement    AE CS LO LT PN SH ST UC UI UR UT (and short UN)
//   TIntegerDataElement   AT IS SL SS UL US            (NumericElements.h)
//   TFloatDataElement     DS FL FD OD OF               (NumericElements.h)
//   TDateTimeDataElement  AS DA DT TM                  (DateTimeElement.h)
//   TBinaryDataElement    OB OL OW (and long UN)       (BinaryElements.h)
//   TImageDataElement     pixel and overlay data       (BinaryElements.h)
//   TSequenceDataElement  SQ (and UN of unknown tags)  (SequenceElement.h)
//
// Reading never raises: problems are recorded in Status and StatusMessage.
// Misuse raises EDicomDatasetException: an operation the family does not have
// gives "Abstract error", a bad index "Index out of range.".
//
// Kept bytes (RawValue). The families that decode text (IS, DS, AS, DA, DT,
// TM) keep the value text exactly as read next to the decoded values, and
// write it back unchanged as long as the values are not changed: re-encoding
// could round a DS or drop a DT's time-zone offset. When the text cannot be
// decoded at all, the values are empty, the status is desFailedOnReadSavedData
// and the bytes are likewise written back unchanged. Every operation that
// adds, sets or clears values drops the kept bytes. Kept bytes of odd length
// get one padding space on writing, so the written length is always the one
// GetLength reports.
//
// An element belongs to one thread at a time.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dicom/DicomException.h"
#include "dicom/ElementHeader.h"
#include "dicom/Stream.h"
#include "dicom/TransferSyntax.h"
#include "dicom/ValueRep.h"
#include "base/DateTime.h"

namespace vexo {

class TDicomDataset;
class TMemoryStream;

using TBytes = std::vector<uint8_t>;

enum TDataElementStatus : uint8_t {
  desUnknown,
  desOK,
  desWarningOnRead,          // read with a recoverable problem
  desFailedOnReadSavedData,  // text not decodable: no values, RawValue written back unchanged
  desFailedOnRead,
  desWarningOnWrite,
  desFailedOnWrite,  // a date/time value was written with a problem
};

// How data set copies treat the values of an element present on both sides.
enum TDicomDatasetAssignMode : uint8_t {
  dsaAdd,
  dsaReplace,
  dsaAddIfEmpty,
  dsaStructureOnlyNoValues,
  dsaAddAndFillStructureWithSourceDSZero,
  dsaAddOnlyExistingElements,
};

class TDataElement {
 public:
  TDataElementHeader Header;
  TDataElementStatus Status = desOK;
  std::string StatusMessage;
  std::string RawValue;  // see "Kept bytes" above

  // An empty element with a header of that tag and VR.
  TDataElement(uint32_t tag, TValueRep vr) : Header(tag, vr) {}
  virtual ~TDataElement() = default;
  TDataElement(const TDataElement&) = delete;
  TDataElement& operator=(const TDataElement&) = delete;

  // Makes an element of family T from an already read header and reads its
  // value from the stream's position; Extra are the additional constructor
  // arguments of the date/time (RangeMatching) and image (TopLevel) families.
  // Never raises for reading problems.
  template <class T, class... Extra>
  static std::unique_ptr<T> CreateFromStream(TStream& stream, TTransferSyntax ts, const TDataElementHeader& header,
                                             Extra... extra) {
    auto element = std::make_unique<T>(header, extra...);
    element->LoadFromStream(stream, ts);
    return element;
  }

  // The element keeps ownership of the stream it returns.
  virtual TMemoryStream* GetAsStream(int index);
  virtual TDateTime GetAsDateTime(int index);
  virtual TDicomDataset* GetItem(int index);
  virtual double GetAsFloat(int index);
  virtual int64_t GetAsInteger(int index);
  virtual std::string GetAsString(int index);
  virtual const TBytes& GetFragment(int index);
  virtual void SetAsStream(int index, TStream& value);
  virtual void SetAsDateTime(int index, TDateTime value);
  virtual void SetItem(int index, TDicomDataset* item);
  virtual void SetAsFloat(int index, double value);
  virtual void SetAsInteger(int index, int64_t value);
  virtual void SetAsString(int index, const std::string& value);
  virtual void SetFragment(int index, const TBytes& value);

  // Reads exactly Header.Length bytes of value (undefined length only for
  // pixel data and sequences); big endian for TExplicitVRBigEndian only.
  virtual void LoadFromStream(TStream& stream, TTransferSyntax ts);
  // Sets Header.Length, writes the header and then the value.
  virtual void SaveToStream(TStream& stream, TTransferSyntax ts);
  // Passes over a value that is not loaded.
  virtual void SkipValue(TStream& stream, TTransferSyntax ts, const TDataElementHeader& header);

  // Each returns the index of the new value. AddItem takes ownership of item.
  virtual int AddString(const std::string& value);
  virtual int AddInteger(int64_t value);
  virtual int AddFloat(double value);
  virtual int AddDateTime(TDateTime value);
  virtual int AddStream(TStream& value);
  virtual int AddFragment(const TBytes& value);
  virtual int AddItem(TDicomDataset* item);
  virtual void DeleteItem(int index);

  // The value length SaveToStream would write; kUndefinedLength for undefined.
  virtual uint32_t GetLength(bool isExplicit, TTransferSyntax ts);
  virtual int GetCount();
  // Copies the values of an element of the same family: dsaReplace removes
  // the own values first, every other mode appends.
  virtual void AssignValues(TDataElement& source, TDicomDatasetAssignMode mode);
  // Same class, tag and VR with copies of the values; status and message are
  // not copied, nor are bytes that could not be decoded.
  virtual std::unique_ptr<TDataElement> Clone();
  virtual void Clear();

  uint32_t GetTag() const { return Header.Tag; }
  TValueRep GetVR() const { return Header.VR; }
  void SetVR(TValueRep vr) { Header.VR = vr; }
  uint16_t GetElementNumber() const { return static_cast<uint16_t>(Header.Tag & 0xFFFF); }
  uint16_t GetGroupNumber() const { return static_cast<uint16_t>(Header.Tag >> 16); }
  int GetHeaderSize(bool isExplicit) const { return Header.GetHeaderSize(isExplicit); }

 protected:
  explicit TDataElement(const TDataElementHeader& header) : Header(header) {}

  [[noreturn]] static void AbstractError();
  [[noreturn]] static void IndexError();
  void CheckIndex(int index, size_t count) const {
    if (index < 0 || static_cast<size_t>(index) >= count) IndexError();
  }

  // Writes the header for the transfer syntax with the current Length. A value
  // too long for a short-form VR's 16-bit length raises rather than corrupt
  // the stream.
  void WriteHeader(TStream& stream, TTransferSyntax ts);
  // Reads the value bytes into RawValue (capped by what the stream holds);
  // raises EStreamError when the stream ends early, keeping what was read.
  void ReadRawValue(TStream& stream);
  // Writes the header and the kept bytes unchanged (plus one padding space
  // when odd).
  void SaveRawValue(TStream& stream, TTransferSyntax ts);
  uint32_t RawLength() const;
  // Writes the header with the text's length and the text; an odd text gets
  // one padding byte.
  void SaveText(TStream& stream, TTransferSyntax ts, const std::string& text, char pad = ' ');
  // Keeps source's text after AssignValues when this element now holds
  // exactly source's values.
  void TakeKeptText(TDataElement& source, bool ownWereEmpty);
};

// Text values, held exactly as bytes (character sets are converted elsewhere).
class TStringDataElement : public TDataElement {
 public:
  std::vector<std::string> Values;

  TStringDataElement(uint32_t tag, TValueRep vr) : TDataElement(tag, vr) {}
  explicit TStringDataElement(const TDataElementHeader& header) : TDataElement(header) {}

  std::string GetAsString(int index) override;
  void SetAsString(int index, const std::string& value) override;
  // For LT, ST and UT a single empty value is replaced instead of appended.
  int AddString(const std::string& value) override;
  void LoadFromStream(TStream& stream, TTransferSyntax ts) override;
  void SaveToStream(TStream& stream, TTransferSyntax ts) override;
  uint32_t GetLength(bool isExplicit, TTransferSyntax ts) override;
  int GetCount() override { return static_cast<int>(Values.size()); }
  void AssignValues(TDataElement& source, TDicomDatasetAssignMode mode) override;
  std::unique_ptr<TDataElement> Clone() override;
  void Clear() override;
};

// A new empty element for a tag, of the family of its dictionary VR; nullptr
// for XS. SQ and tags unknown to the dictionary (UN) are sequence elements
// (SequenceElement.h).
std::unique_ptr<TDataElement> CreateDataElement(uint32_t tag);

// Helpers shared by the families.
namespace element_text {
// Bytes below 0x21 removed at both ends / at the end.
std::string_view TrimBlanks(std::string_view s);
std::string_view TrimTrailingBlanks(std::string_view s);
// The number of runs of characters other than sep.
int CountRuns(std::string_view s, char sep);
// Takes the text before the first sep from rest (removing it and the sep);
// the whole rest when there is no sep.
std::string_view NextPiece(std::string_view& rest, char sep);
// The even length of a value of n bytes. A value's length field has 32 bits and
// 0xFFFFFFFF means undefined: a longer value cannot be encoded, and cutting its
// length would write a data set no reader can follow. Raises EDicomDatasetException.
uint32_t RoundEven(uint64_t n);
}  // namespace element_text

}  // namespace vexo
