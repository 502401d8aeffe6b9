#pragma once
// Date, time, number and range text in a user's formats, and the conversion of
// typed form text into data elements and row values and back into display text.
//
// Every routine takes the format record from its caller (each session carries its
// user's record) and never reads process-wide formats; the only process-wide value
// used is the century window of two-digit years (50). None of them keeps state, so
// any thread may call them.
//
// Texts returned by DataElementToDisplayText are already HTML-escaped; the error
// texts of the form conversions are HTML too: the typed value inside them is
// escaped, and "<br/>" after them is markup, so pages write them unchanged.
#include <cstdint>
#include <string>

#include "base/DateTime.h"
#include "base/FormatSettings.h"

namespace vexo {

class TDataElement;
class TRepDataItem;

// Scoped: the data model has members of the same names for the range kind of an element.
enum class TDateRangeType { rtSingle, rtFrom, rtUntil, rtBetween };

// Date-time text by a format string: see the format letters in StringConvert.cpp.
// At most 255 characters; raises EConvertError "Illegal character in format
// string" for an A that starts none of AMPM, AM/PM and A/P.
std::string FormatDateTimeEx(const std::string& format, TDateTime value, const TFormatSettings& fs);
std::string DateToStrEx(TDateTime value, const TFormatSettings& fs);      // "ddddd"
std::string TimeToStrEx(TDateTime value, const TFormatSettings& fs);      // "tt"
std::string DateTimeToStrEx(TDateTime value, const TFormatSettings& fs);  // "c"

// Whether a date text may leave out parts that then come from today's date.
enum class TDateFill { FromToday, None };

// Typed text to values; each raises EConvertError. Fields that are left out
// (day and month only, or the day only) come from the clock's current date: a
// convenience for search fields, where "15" is the 15th of this month.
TDateTime StrToDateEx(const std::string& text, const TFormatSettings& fs, const TClock& clock = TClock::System());
TDateTime StrToTimeEx(const std::string& text, const TFormatSettings& fs);
TDateTime StrToDateTimeEx(const std::string& text, const TFormatSettings& fs,
                          const TClock& clock = TClock::System());
// As above, but a date without its day, month and year is refused: for dates that
// are stored or acted on, where a filled-in part would be a date nobody typed. A
// two-digit year still takes its century from the clock's window.
TDateTime StrToCompleteDateEx(const std::string& text, const TFormatSettings& fs,
                              const TClock& clock = TClock::System());
TDateTime StrToCompleteDateTimeEx(const std::string& text, const TFormatSettings& fs,
                                  const TClock& clock = TClock::System());

// The range separator of search fields in the format: "/" when dates hold "-".
char RangeSeparator(const TFormatSettings& fs);
// Range syntax of search fields: "a", "a-", "-a", "a-b" (with "/" as range
// separator when the date separator is "-"). Dates may carry one unit letter at
// the end (D, W, M, Y): the values are then whole numbers turned into a count of
// days (W 7, M 30, Y 365), not subtracted from today. The first value of a range
// may carry its own unit ("30D-7D") or take the last one's ("1-3M"); a relative
// and an absolute value do not mix. In "a-b" b is all that follows the first
// separator, so a date text with a second range separator is not understood (never
// read as the range of its first two pieces). The parsers never raise;
// false means the text was not understood (From may be written already). fill:
// whether an absolute date may leave out parts that then come from today.
bool ParseDateRange(const std::string& text, TDateTime& from, TDateTime& to, TDateRangeType& rangeType,
                    const TFormatSettings& fs, const TClock& clock = TClock::System(),
                    TDateFill fill = TDateFill::FromToday);
// Whether ParseDateRange reads the text as relative values (counts of days).
bool IsRelativeDateRange(const std::string& text, const TFormatSettings& fs);
// Open ends read -2147483647 and 2147483647; for "-a" the value goes to To.
bool ParseFloatRange(const std::string& text, double& from, double& to, TDateRangeType& rangeType,
                     const TFormatSettings& fs);
bool ParseIntegerRange(const std::string& text, int32_t& from, int32_t& to, TDateRangeType& rangeType,
                       const TFormatSettings& fs);

// A number in plain decimal notation with the settings' decimal separator; a text
// with the thousands separator, or with "." while that is not the decimal
// separator, is no number.
bool TryStrToFloatEx(const std::string& text, double& value, const TFormatSettings& fs);
// The general format with up to `digits` significant digits and the settings'
// decimal separator.
std::string FloatToStrEx(double value, const TFormatSettings& fs, int digits = 15);

// Form text into an element: string elements take the text as one value (length
// checked against the VR's maximum), date/time, floating and integer elements take
// the range syntax. On failure errorText is replaced by a translated message (the
// typed text in it escaped) and the element may hold part of the range; on success
// errorText is left as it was. Search masks may leave out parts of a date, which
// then come from today; a form whose values are stored passes TDateFill::None.
void FormValueToDataElement(TDataElement& element, const std::string& text, std::string& errorText,
                            const std::string& language, const TFormatSettings& fs,
                            const TClock& clock = TClock::System(), TDateFill fill = TDateFill::FromToday);
// Form text into a row value by its column type (a date must be complete: rows are
// stored, not searched); failures replace errorText (the
// conversion messages end in "<br/>", the length message does not).
void FormValueToRepDataItem(TRepDataItem& item, const std::string& text, std::string& errorText,
                            const std::string& language, const TFormatSettings& fs,
                            const TClock& clock = TClock::System());
// Value number `index` of the element as HTML-escaped display text; empty without
// element or value. Person names follow nameTemplate (FormatPersonName).
void DataElementToDisplayText(std::string& text, TDataElement* element, const std::string& language,
                              const std::string& nameTemplate, int index, const TFormatSettings& fs);
// The same text unescaped, for plain-text uses such as e-mail bodies.
std::string DataElementToPlainText(TDataElement* element, const std::string& language,
                                   const std::string& nameTemplate, int index, const TFormatSettings& fs);

// The pieces of FormValueToDataElement: each adds one value, or two for a range.
bool DateRangeToDataElement(const std::string& text, TDataElement& element, const TFormatSettings& fs,
                            const TClock& clock = TClock::System(), TDateFill fill = TDateFill::FromToday);
bool FloatRangeToDataElement(const std::string& text, TDataElement& element, const TFormatSettings& fs);
bool IntegerRangeToDataElement(const std::string& text, TDataElement& element, const TFormatSettings& fs);

}  // namespace vexo
