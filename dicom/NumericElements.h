#pragma once
// The number families: TIntegerDataElement (AT IS SL SS UL US) and
// TFloatDataElement (DS FL FD OD OF). IS and DS are backslash-separated
// decimal text on the wire, the others fixed-size binary values in the
// stream's byte order (big endian for explicit VR big endian only; AT as a
// group word then an element word, each swapped separately).
//
// IS and DS keep the text as read (see "Kept bytes" in DataElement.h) and
// write it back unchanged until a value is changed; only then are the values
// re-encoded (DS in the general format with at most 12 significant digits).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dicom/DataElement.h"

namespace vexo {

// What the two number families share: a list of numbers of type T, read and
// written as decimal text (IS, DS) or as fixed-size binary values.
template <class T>
class TNumberDataElement : public TDataElement {
 public:
  std::vector<T> Values;

  void LoadFromStream(TStream& stream, TTransferSyntax ts) override;
  void SaveToStream(TStream& stream, TTransferSyntax ts) override;
  uint32_t GetLength(bool isExplicit, TTransferSyntax ts) override;
  int GetCount() override { return static_cast<int>(Values.size()); }
  void Clear() override {
    Values.clear();
    RawValue.clear();
  }

 protected:
  using TDataElement::TDataElement;

  bool IsText() const { return Header.VR == VR_IS || Header.VR == VR_DS; }
  // Bytes of one binary value of the element's VR.
  int ValueSize() const;
  // One value of the decimal text; raises EConvertError with the message the
  // status shows.
  virtual T ParseText(std::string_view text) const = 0;
  virtual std::string FormatText(T value) const = 0;
  virtual T LoadBinary(const uint8_t* p, bool bigEndian) const = 0;
  virtual void StoreBinary(uint8_t* p, T value, bool bigEndian) const = 0;
  // "Error while reading integer. Message: " and the like.
  virtual const char* ReadFailureText() const = 0;

  T GetValue(int index) {
    CheckIndex(index, Values.size());
    return Values[static_cast<size_t>(index)];
  }
  void SetValue(int index, T value) {
    CheckIndex(index, Values.size());
    RawValue.clear();
    Values[static_cast<size_t>(index)] = value;
  }
  int AddValue(T value) {
    RawValue.clear();
    Values.push_back(value);
    return static_cast<int>(Values.size()) - 1;
  }
  // dsaReplace empties first; the source values come through get.
  void AssignFrom(TDataElement& source, TDicomDatasetAssignMode mode, T (TDataElement::*get)(int));
  // The copy holds the values and, for unchanged values, the text as read.
  void CopyInto(TNumberDataElement& copy) const {
    copy.Values = Values;
    if (!Values.empty()) copy.RawValue = RawValue;
  }
  std::string EncodeText() const;
};

class TIntegerDataElement : public TNumberDataElement<int64_t> {
 public:
  // Values: AT values are the tag number 0xGGGGEEEE.
  TIntegerDataElement(uint32_t tag, TValueRep vr) : TNumberDataElement(tag, vr) {}
  explicit TIntegerDataElement(const TDataElementHeader& header) : TNumberDataElement(header) {}

  // Decimal text (AT: the decimal number of the tag).
  std::string GetAsString(int index) override { return FormatText(GetValue(index)); }
  int64_t GetAsInteger(int index) override { return GetValue(index); }
  void SetAsInteger(int index, int64_t value) override { SetValue(index, value); }
  int AddInteger(int64_t value) override { return AddValue(value); }
  void AssignValues(TDataElement& source, TDicomDatasetAssignMode mode) override {
    AssignFrom(source, mode, &TDataElement::GetAsInteger);
  }
  std::unique_ptr<TDataElement> Clone() override;

 protected:
  int64_t ParseText(std::string_view text) const override;
  std::string FormatText(int64_t value) const override { return std::to_string(value); }
  int64_t LoadBinary(const uint8_t* p, bool bigEndian) const override;
  void StoreBinary(uint8_t* p, int64_t value, bool bigEndian) const override;
  const char* ReadFailureText() const override { return "Error while reading integer. Message: "; }
};

class TFloatDataElement : public TNumberDataElement<double> {
 public:
  TFloatDataElement(uint32_t tag, TValueRep vr) : TNumberDataElement(tag, vr) {}
  explicit TFloatDataElement(const TDataElementHeader& header) : TNumberDataElement(header) {}

  // The DS text form of the value.
  std::string GetAsString(int index) override { return FormatText(GetValue(index)); }
  double GetAsFloat(int index) override { return GetValue(index); }
  void SetAsFloat(int index, double value) override { SetValue(index, value); }
  int AddInteger(int64_t value) override { return AddValue(static_cast<double>(value)); }
  int AddFloat(double value) override { return AddValue(value); }
  void AssignValues(TDataElement& source, TDicomDatasetAssignMode mode) override {
    AssignFrom(source, mode, &TDataElement::GetAsFloat);
  }
  std::unique_ptr<TDataElement> Clone() override;

 protected:
  double ParseText(std::string_view text) const override;
  std::string FormatText(double value) const override;
  double LoadBinary(const uint8_t* p, bool bigEndian) const override;
  void StoreBinary(uint8_t* p, double value, bool bigEndian) const override;
  const char* ReadFailureText() const override { return "Error while reading float. Message: "; }
};

extern template class TNumberDataElement<int64_t>;
extern template class TNumberDataElement<double>;

// The decimal text of a DS value, whatever the locale: at most 12 significant
// digits, no trailing zeros, "." as separator; scientific notation with at
// least four exponent digits ("1E-0006") below 0.00001 and from 12 digits
// before the point on.
std::string FormatDecimalString(double value);

}  // namespace vexo
