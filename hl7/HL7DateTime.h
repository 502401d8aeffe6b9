#pragma once
// Conversions between date-time values and the HL7 types TS, DT and TM.
//
// Written values carry no time zone. When read, a time-zone offset ("+" or "-"
// and four characters) is cut out and ignored. An empty text, a part that is
// not a decimal number or a date or time outside the calendar raise
// EConvertError; callers skip empty values before they call.
#include <string>
#include <string_view>

#include "base/DateTime.h"

namespace vexo {

// "YYYYMMDDHHNNSS.FFFF": always 19 characters, the fraction in ten-thousandths
// of a second. The value is rounded once to the nearest ten-thousandth, so a
// value 0.99996 s past a whole second gives the next second and ".0000".
std::string DateTimeToHL7TS(TDateTime value);
std::string DateToHL7DT(TDateTime value);  // "YYYYMMDD"
std::string TimeToHL7TM(TDateTime value);  // "HHNNSS.FFFF", rounded like DateTimeToHL7TS

// A TS of any precision: missing parts default to month 1, day 1, 00:00:00.
// With withFraction the digits behind a point that follows the second are read
// as a fraction of the second; otherwise they are ignored.
TDateTime HL7TSToDateTime(std::string_view text, bool withFraction);
// "YYYY[MM[DD]]".
TDateTime HL7DTToDate(std::string_view text);
// "HH[NN[SS[.F...]]]" as a time of day (no date part); an empty text is midnight.
TDateTime HL7TMToTime(std::string_view text);

}  // namespace vexo
