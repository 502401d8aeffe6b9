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
#include <vector>

#include "dicom/DataElement.h"

namespace vexo {

class TIntegerDataElement : public TDataElement {
 public:
  std::vector<int64_t> Values;  // AT: the tag number 0xGGGGEEEE

  TIntegerDataElement(uint32_t tag, TValueRep vr) : TDataElement(tag, vr) {}
  explicit TIntegerDataElement(const TDataElementHeader& header) : TDataElement(header) {}

  // Decimal text (AT: the decimal number of the tag).
  std::string GetAsString(int index) override;
  int64_t GetAsInteger(int index) override;
  void SetAsInteger(int index, int64_t value) override;
  int AddInteger(int64_t value) override;
  void LoadFromStream(TStream& stream, TTransferSyntax ts) override;
  void SaveToStream(TStream& stream, TTransferSyntax ts) override;
  uint32_t GetLength(bool isExplicit, TTransferSyntax ts) override;
  int GetCount() override { return static_cast<int>(Values.size()); }
  void AssignValues(TDataElement& source, TDicomDatasetAssignMode mode) override;
  std::unique_ptr<TDataElement> Clone() override;
  void Clear() override;

 private:
  std::string EncodeText() const;
};

class TFloatDataElement : public TDataElement {
 public:
  std::vector<double> Values;

  TFloatDataElement(uint32_t tag, TValueRep vr) : TDataElement(tag, vr) {}
  explicit TFloatDataElement(const TDataElementHeader& header) : TDataElement(header) {}

  // The DS text form of the value.
  std::string GetAsString(int index) override;
  double GetAsFloat(int index) override;
  void SetAsFloat(int index, double value) override;
  int AddInteger(int64_t value) override;
  int AddFloat(double value) override;
  void LoadFromStream(TStream& stream, TTransferSyntax ts) override;
  void SaveToStream(TStream& stream, TTransferSyntax ts) override;
  uint32_t GetLength(bool isExplicit, TTransferSyntax ts) override;
  int GetCount() override { return static_cast<int>(Values.size()); }
  void AssignValues(TDataElement& source, TDicomDatasetAssignMode mode) override;
  std::unique_ptr<TDataElement> Clone() override;
  void Clear() override;

 private:
  std::string EncodeText() const;
};

// The decimal text of a DS value, whatever the locale: at most 12 significant
// digits, no trailing zeros, "." as separator; scientific notation with at
// least four exponent digits ("1E-0006") below 0.00001 and from 12 digits
// before the point on.
std::string FormatDecimalString(double value);

}  // namespace vexo
