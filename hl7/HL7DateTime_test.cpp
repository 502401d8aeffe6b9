/*
 * Checks the HL7 date-time conversions in both directions, mostly with tables of texts and values.
 * Parsed texts are compared with values built from calendar parts, malformed texts must raise
 * EConvertError, and formatted timestamps are read back to close the loop. Times are fractions of
 * a day in floating point, so they are compared within a tolerance, while written texts and whole
 * dates must match exactly. The tests share only constants and one helper, so their order does not
 * matter.
 */
#include "hl7/HL7DateTime.h"

#include <gtest/gtest.h>

#include "base/Exceptions.h"

namespace vexo {
namespace {

constexpr double kSecond = 1.0 / 86400.0;
constexpr double kTolerance = 1e-10;  // under 10 microseconds

// Seconds are added as a fraction of a day because EncodeTime takes whole milliseconds, too coarse
// for a case such as 5.0001. Adding the time to the date is right only for values that are not
// negative.
TDateTime At(int y, int mo, int d, int h = 0, int mi = 0, double s = 0) {
  return EncodeDate(y, mo, d) + EncodeTime(h, mi, 0, 0) + s * kSecond;
}

TEST(HL7DateTime, ParsesTimestampsOfAnyPrecision) {
  struct Case {
    const char* text;
    bool withFraction;
    TDateTime expected;
  };
  const Case cases[] = {
      {"2024", true, At(2024, 1, 1)},
      {"202403", true, At(2024, 3, 1)},
      {"20240315", true, At(2024, 3, 15)},
      {"2024031512", true, At(2024, 3, 15, 12)},
      {"202403151230", true, At(2024, 3, 15, 12, 30)},
      {"20240315123005", true, At(2024, 3, 15, 12, 30, 5)},
      {"20240315123005.5", true, At(2024, 3, 15, 12, 30, 5.5)},
      {"20240315123005.5", false, At(2024, 3, 15, 12, 30, 5)},
      {"20240315123005.25", true, At(2024, 3, 15, 12, 30, 5.25)},
      {"20240315123005.0001", true, At(2024, 3, 15, 12, 30, 5.0001)},
      {"20240315123005.000000", true, At(2024, 3, 15, 12, 30, 5)},
      // Digits below a microsecond are dropped, not read as more microseconds.
      {"20240315123005.1234567", true, At(2024, 3, 15, 12, 30, 5.123456)},
      {"20240315123005.12345678901234567890", true, At(2024, 3, 15, 12, 30, 5.123456)},
      // Time-zone offsets are cut out and ignored at any precision.
      {"2024+0100", true, At(2024, 1, 1)},
      {"20240315-0500", true, At(2024, 3, 15)},
      {"202403151230+0000", true, At(2024, 3, 15, 12, 30)},
      {"20240315123005.5-0800", true, At(2024, 3, 15, 12, 30, 5.5)},
      {"20240315123005+1300", false, At(2024, 3, 15, 12, 30, 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_NEAR(HL7TSToDateTime(c.text, c.withFraction), c.expected, kTolerance);
  }
}

TEST(HL7DateTime, ConversionErrors) {
  // The parts are cut by position, so "202403151230.5" offers ".5" as its second and "2024 3"
  // offers " 3" as its month; neither is all digits. "+0100" loses its offset first, which leaves
  // no year.
  const char* badTimestamps[] = {"",           "202403151230.5",  // a point right behind the minute
                                 "20241315",   "20240100",        "20240230",
                                 "2024031524", "2024031512601",   "20240315123060",
                                 "2O24",       "2024 3",          "+0100"};
  for (const char* text : badTimestamps) EXPECT_THROW(HL7TSToDateTime(text, true), EConvertError) << text;
  for (const char* text : {"", "2024AB", "20241301"}) EXPECT_THROW(HL7DTToDate(text), EConvertError) << text;
  // In "123005.1234567x" the bad character stands behind the six digits that are kept: the whole
  // fraction is checked before it is cut.
  for (const char* text : {"24", "1260", "12x", "123005.x", "123005.1234567x"})
    EXPECT_THROW(HL7TMToTime(text), EConvertError) << text;
}

TEST(HL7DateTime, ParsesDatesAndTimes) {
  EXPECT_EQ(HL7DTToDate("20240315"), EncodeDate(2024, 3, 15));
  EXPECT_EQ(HL7DTToDate("202403"), EncodeDate(2024, 3, 1));
  EXPECT_EQ(HL7DTToDate("2024"), EncodeDate(2024, 1, 1));
  // Unlike a year, the hour has a default, so an empty time is accepted.
  EXPECT_EQ(HL7TMToTime(""), 0.0);
  EXPECT_NEAR(HL7TMToTime("12"), EncodeTime(12, 0, 0, 0), kTolerance);
  EXPECT_NEAR(HL7TMToTime("1230"), EncodeTime(12, 30, 0, 0), kTolerance);
  EXPECT_NEAR(HL7TMToTime("123005.5"), EncodeTime(12, 30, 5, 500), kTolerance);
  EXPECT_NEAR(HL7TMToTime("123005.5+0100"), EncodeTime(12, 30, 5, 500), kTolerance);
  EXPECT_NEAR(HL7TMToTime("123005.99999999"), EncodeTime(12, 30, 5, 0) + 0.999999 * kSecond, kTolerance);
  EXPECT_NEAR(HL7TMToTime("1230-0500"), EncodeTime(12, 30, 0, 0), kTolerance);
}

TEST(HL7DateTime, FormatsWithFourFractionDigits) {
  struct Case {
    TDateTime value;
    const char* ts;
    const char* tm;
  };
  const Case cases[] = {
      {At(2024, 3, 15, 12, 30, 5.25), "20240315123005.2500", "123005.2500"},
      {At(2024, 3, 15), "20240315000000.0000", "000000.0000"},
      {At(1999, 12, 31, 23, 59, 59.5), "19991231235959.5000", "235959.5000"},
      // 0.99996 s past a whole second rounds to the next second.
      {At(2024, 3, 15, 12, 30, 5.99996), "20240315123006.0000", "123006.0000"},
      // 0.99994 s stays in its second: second and fraction come from one rounding.
      {At(2024, 3, 15, 12, 30, 5.99994), "20240315123005.9999", "123005.9999"},
      {At(2024, 3, 15, 12, 30, 5.00004), "20240315123005.0000", "123005.0000"},
      // Rounding into the next day carries the date.
      {At(2024, 2, 29, 23, 59, 59.99996), "20240301000000.0000", "000000.0000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ts);
    EXPECT_EQ(DateTimeToHL7TS(c.value), c.ts);
    // The time alone cannot show a carry into the next day: 23:59:59.99996 becomes "000000.0000".
    EXPECT_EQ(TimeToHL7TM(c.value), c.tm);
    // The date is taken after rounding too, so it must equal the first eight characters of the
    // timestamp, even across midnight.
    EXPECT_EQ(DateToHL7DT(c.value), std::string(c.ts, 8));
    // Writing moves a value by at most half a ten-thousandth of a second, hence 0.00005 s on top
    // of the usual tolerance.
    EXPECT_NEAR(HL7TSToDateTime(DateTimeToHL7TS(c.value), true), c.value, 0.00005 * kSecond + kTolerance);
  }
}

}  // namespace
}  // namespace vexo
