#pragma once
// TDateTimeDataElement: the values of DA (date), TM (time), DT (date and
// time) and AS (age), held as date-time numbers (days since 1899-12-30 with
// the time of day as fraction; AS: the age in days).
//
// It understands the range syntax of DICOM queries: "-20210618" (until),
// "20210618-" (from) and, when RangeMatching is on, "20210101-20210618"
// (between). Query identifiers switch RangeMatching on; stored objects leave
// it off, so a "-" inside a stored value is never taken for a range.
//
// The text as read is kept and written back unchanged until a value or the
// range type is changed (a DT keeps its time-zone offset that way; see "Kept
// bytes" in DataElement.h).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dicom/DataElement.h"

namespace vexo {

enum TDateTimeRangeType : uint8_t {
  rtNone,     // plain values
  rtBetween,  // two values: from the first to the second
  rtUntil,    // one value: up to it (text begins with "-")
  rtFrom,     // one value: from it on (text ends with "-")
};

class TDateTimeDataElement : public TDataElement {
 public:
  std::vector<double> Values;
  bool RangeMatching = false;
  TDateTimeRangeType RangeType = rtNone;
  std::string SourceText;  // the text as last read, parsed again when RangeMatching changes

  TDateTimeDataElement(uint32_t tag, TValueRep vr) : TDataElement(tag, vr) {}
  TDateTimeDataElement(const TDataElementHeader& header, bool rangeMatching = false)
      : TDataElement(header), RangeMatching(rangeMatching) {}

  TDateTime GetAsDateTime(int index) override;
  void SetAsDateTime(int index, TDateTime value) override;
  int AddDateTime(TDateTime value) override;
  // One value in its DICOM text form (AS "042Y", DA "20240315", TM "101530",
  // DT "20240315101530"), as a text column of the index keeps it; raises
  // EConvertError for text that is no valid value. The first value of an empty
  // element keeps its text, so that it is written back as it came (an age of
  // "030D" stays "030D" instead of being re-encoded as "001M").
  int AddString(const std::string& value) override;
  // Display text, not the DICOM form: DA "yyyy-mm-dd", TM "hh:nn:ss", DT the
  // date and, unless midnight, a blank and the time; AS the DICOM age text.
  std::string GetAsString(int index) override;
  void LoadFromStream(TStream& stream, TTransferSyntax ts) override;
  void SaveToStream(TStream& stream, TTransferSyntax ts) override;
  uint32_t GetLength(bool isExplicit, TTransferSyntax ts) override;
  int GetCount() override { return static_cast<int>(Values.size()); }
  void AssignValues(TDataElement& source, TDicomDatasetAssignMode mode) override;
  // Same tag, VR, values and range type; RangeMatching is off in the copy.
  std::unique_ptr<TDataElement> Clone() override;
  // Removes the values; RangeType and SourceText stay.
  void Clear() override;

  void SetRangeType(TDateTimeRangeType rangeType);
  // A changed flag parses SourceText again.
  void SetRangeMatching(bool rangeMatching);
  // Decodes a value text into Values and RangeType; failures are recorded in
  // Status (desFailedOnReadSavedData) and the text is kept to be written back.
  void ParseText(const std::string& text);

  // Each raises EConvertError for text that is no valid value.
  static TDateTime DecodeDate(std::string_view text);      // YYYYMMDD or YYYY.MM.DD
  static TDateTime DecodeTime(std::string_view text);      // HH[[:]MM[[:]SS[.F{1,6}]]]
  static TDateTime DecodeDateTime(std::string_view text);  // YYYYMMDD[HH[MM[SS[.F]]]][+-ZZZZ]
  static double DecodeAge(std::string_view text);          // nnnY|M|W|D, in days
  static std::string EncodeDate(TDateTime value);
  static std::string EncodeTime(TDateTime value);
  static std::string EncodeDateTime(TDateTime value);
  // tooLong is set when the text had to be cut to four characters.
  static std::string EncodeAge(double days, bool& tooLong);

 private:
  // One value text of this element's VR; raises EConvertError.
  double DecodeValue(std::string_view text) const;
  // The DICOM text of the values; with setStatus, write problems are recorded.
  std::string EncodeText(bool setStatus);
};

}  // namespace vexo
