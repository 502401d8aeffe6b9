/*
 * Pins the date, time, number and range conversions, the form-to-element and form-to-row routines
 * and the display texts to exact results. Local copies of the default settings are altered and
 * passed in, so a case can change separators or formats without touching another one. Parses that
 * fill in missing parts get a fixed clock, which makes their expected dates independent of the day
 * of the run. The later cases share a fixture whose error string starts as a marker; a successful
 * conversion leaves it alone, so it has to be set back after a failure before the next success can
 * be seen.
 */
#include "web/StringConvert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "db/RowRecord.h"
#include "dicom/DataElement.h"
#include "dicom/DateTimeElement.h"
#include "dicom/NumericElements.h"
#include "dicom/SequenceElement.h"
#include "base/Exceptions.h"
#include "web/HttpUtils.h"
#include "testkit/web/WebTestSupport.h"

using namespace vexo;

namespace {

// Today is 14 December 2026 for every parse that fills in the current date.
const TFixedClock kClock(EncodeDateTime(2026, 12, 14, 10, 0, 0, 0));

// Returns a copy of the defaults that differs only in the date separator. With "." between date
// parts the range separator is "-", so "1.1.2024-2.1.2024" splits into two dates; under the
// unchanged defaults, whose date separator is "-", ranges are split at "/" instead.
TFormatSettings DottedSettings() {
  TFormatSettings fs = DefaultFormatSettings;
  fs.DateSeparator = '.';
  return fs;
}

// Turns an expected exception into its text so that the message can be compared. A call that
// raises nothing yields "(no error)", which matches no expected message; an exception of another
// type is not caught here and fails the calling test.
std::string ConvertError(const std::function<void()>& f) {
  try {
    f();
  } catch (const EConvertError& e) {
    return e.what();
  }
  return "(no error)";
}

// --- FormatDateTimeEx ---------------------------------------------------------

struct TFormatCase {
  const char* format;
  const char* expected;
};

TEST(FormatDateTimeEx, EveryPieceOfTheFormat) {
  // Tuesday, 5 March 2024, 15:07:09.045
  const TDateTime v = EncodeDateTime(2024, 3, 5, 15, 7, 9, 45);
  // An m means minutes directly after hours, and a separator or a quoted literal in between does
  // not end that: "hh:mm" gives 15:07 and "hh'x'mm" gives 15x07. A blank does end it, so "hh mm"
  // gives the month, 15 03. Runs longer than the known ones ("ddddddd", "mmmmm") print nothing, an
  // unclosed quote runs to the end of the format, and unquoted letters without a meaning come out
  // in upper case.
  const TFormatCase cases[] = {
      {"d", "5"}, {"dd", "05"}, {"ddd", "Tue"}, {"dddd", "Tuesday"}, {"ddddd", "5-3-2024"},
      {"dddddd", "05 March 2024"}, {"ddddddd", ""}, {"DdD", "Tue"},
      {"m", "3"}, {"mm", "03"}, {"mmm", "Mar"}, {"mmmm", "March"}, {"mmmmm", ""},
      {"y", "2024"}, {"yy", "2024"}, {"yyyy", "2024"},
      {"h", "15"}, {"hh", "15"}, {"h:m", "15:7"}, {"hh:mm", "15:07"}, {"hh mm", "15 03"},
      {"hh'x'mm", "15x07"}, {"n", "7"}, {"nn", "07"}, {"s", "9"}, {"ss", "09"}, {"z", "45"}, {"zzz", "045"},
      {"t", "15:07"}, {"tt", "15:07:09"}, {"c", "5-3-2024 15:07:09"},
      {"hh:nn AM/PM", "03:07 pm"}, {"hh:nn am/pm", "03:07 pm"}, {"h:nn a/p", "3:07 p"}, {"hh:nn ampm", "03:07 PM"},
      {"'yy'\"dd\"", "yydd"}, {"'open", "open"}, {"y/m/d", "2024-3-5"}, {"x-q", "X-Q"}, {"d  m", "5  3"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FormatDateTimeEx(c.format, v, DefaultFormatSettings), c.expected) << "format " << c.format;
}

TEST(FormatDateTimeEx, TwelveHourClockAndMidnight) {
  const auto& fs = DefaultFormatSettings;
  // Hour 0 prints as 12 only when the format holds a marker; the bare "h" below keeps 0. Noon is
  // the other edge: it stays 12 and must take pm.
  EXPECT_EQ(FormatDateTimeEx("h AM/PM", EncodeDateTime(2024, 3, 5, 0, 30, 0, 0), fs), "12 am");
  EXPECT_EQ(FormatDateTimeEx("h AM/PM", EncodeDateTime(2024, 3, 5, 12, 0, 0, 0), fs), "12 pm");
  EXPECT_EQ(FormatDateTimeEx("h", EncodeDateTime(2024, 3, 5, 0, 30, 0, 0), fs), "0");
  // "c" leaves out a midnight time.
  EXPECT_EQ(DateTimeToStrEx(EncodeDate(2024, 3, 5), fs), "5-3-2024");
  // The fraction of a TDateTime is the time of day, so 0.5 is noon.
  EXPECT_EQ(TimeToStrEx(0.5, fs), "12:00:00");
}

TEST(FormatDateTimeEx, UsesTheSettingsPassedIn) {
  TFormatSettings fs = DottedSettings();
  fs.TimeSeparator = '.';
  fs.LongTimeFormat = "hh:mm:ss";  // m means minutes in a time format
  // The day names count from Sunday at index 0, which makes index 2 the Tuesday of the date used
  // below.
  fs.LongDayNames[2] = "Dienstag";
  const TDateTime v = EncodeDateTime(2024, 3, 5, 15, 7, 9, 0);
  // "/" in a format stands for the settings' date separator and ":" for their time separator, so
  // both print as "." here although the formats are written with the usual signs.
  EXPECT_EQ(FormatDateTimeEx("dddd d/m/y", v, fs), "Dienstag 5.3.2024");
  EXPECT_EQ(TimeToStrEx(v, fs), "15.07.09");
}

TEST(FormatDateTimeEx, IllegalAAndLengthCap) {
  EXPECT_EQ(ConvertError([] { FormatDateTimeEx("hh a", 0.5, DefaultFormatSettings); }),
            "Illegal character in format string");
  const TDateTime v = EncodeDate(2024, 3, 5);
  // The cap cuts a run of single literals exactly at 255. A longer piece is treated as a unit: 250
  // letters plus the 7 of the day name would make 257, so the name goes, while the one quoted
  // letter after it brings the text to 251.
  EXPECT_EQ(FormatDateTimeEx(std::string(300, 'x'), v, DefaultFormatSettings), std::string(255, 'X'));
  // "Tuesday" would pass 255 characters and is dropped whole; the shorter day that follows still fits.
  EXPECT_EQ(FormatDateTimeEx(std::string(250, 'x') + "dddd'q'", v, DefaultFormatSettings),
            std::string(250, 'X') + "q");
}

TEST(FormatDateTimeEx, FormatsThatNameEachOtherEndInsteadOfRecursing) {
  TFormatSettings fs = DefaultFormatSettings;
  // The date text asks for the short date format, and "c" asks for the short date format again, so
  // the expansion has to stop by itself. Only the length limit is checked, because the exact text
  // of such a format is not laid down.
  fs.ShortDateFormat = "c";  // a user's date format is free text
  EXPECT_LE(DateToStrEx(EncodeDate(2024, 3, 5), fs).size(), 255u);
}

// --- Parsing dates and times --------------------------------------------------

TEST(StrToDateEx, FieldsTwoDigitYearsAndErrors) {
  const TFormatSettings fs = DottedSettings();
  // Missing parts come from the clock: "5.3." takes 2026 and "5" takes December 2026. The century
  // window starts 50 years before the clock's year, at 1976, so 76 reads as 1976 and 75 as 2075. A
  // year typed with four digits is taken literally, which is why "0024" is the year 24.
  struct {
    const char* text;
    TDateTime expected;
  } ok[] = {
      {"5.3.", EncodeDate(2026, 3, 5)},    {"5", EncodeDate(2026, 12, 5)},
      {"5.3.24", EncodeDate(2024, 3, 5)},  {"5.3.0024", EncodeDate(24, 3, 5)},
      {"5.3.75", EncodeDate(2075, 3, 5)},  {"5.3.76", EncodeDate(1976, 3, 5)},
      {"5.3.2024", EncodeDate(2024, 3, 5)}, {"5. 3. 2024", EncodeDate(2024, 3, 5)},
  };
  for (const auto& c : ok) EXPECT_EQ(StrToDateEx(c.text, fs, kClock), c.expected) << c.text;

  TFormatSettings us = fs;
  // The order of the letters in the short date format decides which number is the day. The typed
  // text still uses the "." of the settings, so "3.5" is month 3, day 5.
  us.ShortDateFormat = "m/d/y";
  EXPECT_EQ(StrToDateEx("3.5", us, kClock), EncodeDate(2026, 3, 5));

  // Two kinds of failure are told apart. A text that does not split into numbers gets the format
  // message; numbers that form no date are reported in year-month-day order after the clock has
  // filled the gaps. The empty text belongs to the second kind: its day stays 0 while month and
  // year become 12 and 2026.
  struct {
    const char* text;
    const char* error;
  } bad[] = {
      {"5.x.2024", "Invalid date format"}, {"1.2.3.4", "Invalid date format"}, {"5..2024", "Invalid date format"},
      {"31.2.2024", "2024-2-31 is not a valid date specification"},
      {"", "2026-12-0 is not a valid date specification"},
      {"99999999999.1.2024", "Invalid date format"},
  };
  for (const auto& c : bad) EXPECT_EQ(ConvertError([&] { StrToDateEx(c.text, fs, kClock); }), c.error) << c.text;

  // A format without a day gives no complete field order, so the fault is reported for the format
  // even though the typed text looks reasonable.
  TFormatSettings noDay = fs;
  noDay.ShortDateFormat = "m/y";
  EXPECT_EQ(ConvertError([&] { StrToDateEx("3.2024", noDay, kClock); }), "Illegal format string");
}

// Dates that are stored or acted on take no part from today: each text either
// names a whole date or is refused, whatever today is.
TEST(StrToCompleteDateEx, RefusesWhatTheFillingParserCompletesFromToday) {
  const TFormatSettings fs = DottedSettings();
  TFormatSettings iso = DefaultFormatSettings;
  iso.ShortDateFormat = "yyyy-mm-dd";
  // The table keeps references to the two local settings records, so it may only be used while
  // they exist.
  struct {
    const char* text;
    const TFormatSettings& settings;
  } refused[] = {{"15", fs},     {"15.02", fs}, {"15.02.", fs},    {"", fs},          {" ", fs},
                 {"31.02.2026", fs}, {"15.02.2026.1", fs}, {"2024", iso}, {"2024-05", iso}, {"x", fs}};
  for (const auto& c : refused) {
    EXPECT_THROW(StrToCompleteDateEx(c.text, c.settings, kClock), EConvertError) << "'" << c.text << "'";
    // The same texts are tried with a valid time behind them, so a good time cannot make up for an
    // incomplete date. The empty text becomes " 10:00" here, and that is refused, unlike the bare
    // "14:00" further down.
    EXPECT_THROW(StrToCompleteDateTimeEx(std::string(c.text) + " 10:00", c.settings, kClock), EConvertError) << c.text;
  }
  struct {
    const char* text;
    TDateTime expected;
  } accepted[] = {{"15.02.2026", EncodeDate(2026, 2, 15)}, {"5.3.24", EncodeDate(2024, 3, 5)},
                  {"5. 3. 2024", EncodeDate(2024, 3, 5)}};
  for (const auto& c : accepted) EXPECT_EQ(StrToCompleteDateEx(c.text, fs, kClock), c.expected) << c.text;
  EXPECT_DOUBLE_EQ(StrToCompleteDateTimeEx("2024-01-31 14:00", iso, kClock), EncodeDateTime(2024, 1, 31, 14, 0, 0, 0));
  // Without a date the result is just the fraction of a day, 14/24 = 0.583333. Nothing is taken
  // from the clock, so this does not break the rule for complete dates.
  EXPECT_NEAR(StrToCompleteDateTimeEx("14:00", iso, kClock), 0.583333, 1e-6);  // a time alone names no date
}

TEST(StrToTimeEx, ElementsMarkersAndErrors) {
  const auto& fs = DefaultFormatSettings;
  // A single digit is the number itself, not a leading digit: "12:5" is five past twelve. With a
  // marker, p adds 12 to the hour (9:30p is 21:30) except at 12, and 12 am becomes 0.
  EXPECT_EQ(StrToTimeEx("12:5", fs), EncodeTime(12, 5, 0, 0));
  EXPECT_EQ(StrToTimeEx("9:30p", fs), EncodeTime(21, 30, 0, 0));
  EXPECT_EQ(StrToTimeEx("12 am", fs), 0);
  EXPECT_EQ(StrToTimeEx("12 PM", fs), 0.5);
  // Hours, minutes, seconds and milliseconds are used; the numbers after the fourth are ignored
  // rather than refused.
  EXPECT_EQ(StrToTimeEx("1:2:3:4:5:6", fs), EncodeTime(1, 2, 3, 4));
  EXPECT_EQ(StrToTimeEx("", fs), 0);
  EXPECT_EQ(ConvertError([&] { StrToTimeEx("25:00", fs); }), "25:0:0.0 is not a valid time specification");
  EXPECT_EQ(ConvertError([&] { StrToTimeEx("12:x", fs); }), "Invalid Time format");
  // Only part of the message is compared, since the hour is far too large for a clock and its
  // printed form is not fixed here.
  EXPECT_NE(ConvertError([&] { StrToTimeEx("99999999999999", fs); }).find("is not a valid time"), std::string::npos);
}

TEST(StrToDateTimeEx, DateTimeOrEither) {
  TFormatSettings fs = DefaultFormatSettings;
  fs.ShortDateFormat = "yyyy-mm-dd";
  EXPECT_DOUBLE_EQ(StrToDateTimeEx("2024-01-31 14:00", fs, kClock), EncodeDateTime(2024, 1, 31, 14, 0, 0, 0));
  EXPECT_NEAR(StrToDateTimeEx("14:00", fs, kClock), 0.583333, 1e-6);
  // Without a time separator the text counts as a date, and a lone number is always the day, even
  // in a format that begins with the year. The clock adds year and month, hence day 2024 in the
  // message.
  EXPECT_EQ(ConvertError([&] { StrToDateTimeEx("2024", fs, kClock); }),
            "2026-12-2024 is not a valid date specification");
  // The time is read first, so its error wins.
  EXPECT_EQ(ConvertError([&] { StrToDateTimeEx("2024-x 12:x", fs, kClock); }), "Invalid Time format");
  // Before 1899-12-30 the time of day is subtracted.
  EXPECT_DOUBLE_EQ(StrToDateTimeEx("1899-12-29 12:00", fs, kClock), -1.5);
}

// --- Ranges -------------------------------------------------------------------

TEST(ParseDateRange, UnitsSeparatorsAndKinds) {
  const TFormatSettings dotted = DottedSettings();
  // In the expected values -1 means an end that the parser leaves alone. "-2W" puts its 14 days
  // into From, although the kind is rtUntil; the number ranges put such a value into To. In "1-3M"
  // the last unit serves both ends, 1 x 30 and 3 x 30. A unit on the first value alone ("30D-7")
  // is refused, as are an open relative end ("7D-") and a lower-case unit.
  struct {
    const char* text;
    bool ok;
    TDateRangeType type;
    TDateTime from, to;
  } cases[] = {
      {"7D", true, TDateRangeType::rtSingle, 7, -1},
      {"-2W", true, TDateRangeType::rtUntil, 14, -1},
      {"1-3M", true, TDateRangeType::rtBetween, 30, 90},
      {"30D-7D", true, TDateRangeType::rtBetween, 30, 7},
      {"2W-3D", true, TDateRangeType::rtBetween, 14, 3},
      {"7D-", false, TDateRangeType::rtSingle, -1, -1},
      {"30D-7", false, TDateRangeType::rtSingle, -1, -1},
      {"1.1.2024-7D", false, TDateRangeType::rtSingle, -1, -1},
      {"2Y", true, TDateRangeType::rtSingle, 730, -1},
      {"1.1.2024-", true, TDateRangeType::rtFrom, EncodeDate(2024, 1, 1), -1},
      {"01.01.2024 - 31.01.2024", true, TDateRangeType::rtBetween, EncodeDate(2024, 1, 1), EncodeDate(2024, 1, 31)},
      // A third value is no range (it was once read as the range of the first two).
      {"1.1.2024-2.1.2024-9.9.2024", false, TDateRangeType::rtSingle, -1, -1},
      {"7d", false, TDateRangeType::rtSingle, -1, -1},
      {"", false, TDateRangeType::rtSingle, -1, -1},
      {"xD", false, TDateRangeType::rtSingle, -1, -1},
  };
  for (const auto& c : cases) {
    TDateTime from = -1, to = -1;
    TDateRangeType type = TDateRangeType::rtSingle;
    EXPECT_EQ(ParseDateRange(c.text, from, to, type, dotted, kClock), c.ok) << c.text;
    // A refused text may already have written From, so the outputs mean nothing after false and
    // are not compared.
    if (!c.ok) continue;
    EXPECT_EQ(type, c.type) << c.text;
    EXPECT_DOUBLE_EQ(from, c.from) << c.text;
    EXPECT_DOUBLE_EQ(to, c.to) << c.text;
  }
  for (const char* relative : {"7D", "-2W", "1-3M", "30D-7D"}) EXPECT_TRUE(IsRelativeDateRange(relative, dotted));
  for (const char* other : {"1.1.2024", "1.1.2024-", "7d", "", "30D-7", "7D-"})
    EXPECT_FALSE(IsRelativeDateRange(other, dotted)) << other;
  // With "-" as date separator the range separator is "/".
  TFormatSettings iso = DefaultFormatSettings;
  iso.ShortDateFormat = "yyyy-mm-dd";
  TDateTime from = 0, to = 0;
  TDateRangeType type;
  // The kind is not initialised above, so the parse has to succeed before it is read; the fatal
  // assertion ends the test otherwise.
  ASSERT_TRUE(ParseDateRange("2024-01-01/2024-01-31", from, to, type, iso, kClock));
  EXPECT_EQ(type, TDateRangeType::rtBetween);
  EXPECT_EQ(from, EncodeDate(2024, 1, 1));
  EXPECT_EQ(to, EncodeDate(2024, 1, 31));
}

// In every date format and separator a user can choose: a text that is not one date or
// one range is refused, never read as the range of its first two pieces (a date typed
// with the range separator inside, two ranges, a range with a third value); every form
// that was read before reads as before.
TEST(ParseDateRange, ATextWithASecondRangeSeparatorIsNoRangeInAnyFormat) {
  const TDateTime d1 = EncodeDate(1999, 6, 17), d2 = EncodeDate(2010, 1, 1), d3 = EncodeDate(2015, 12, 31);
  const std::string& language = webtest::TestLanguage();
  for (const char* format : {"d/m/y", "m/d/y", "y/m/d", "dd/mm/yyyy", "mm/dd/yyyy", "yyyy/mm/dd"}) {
    for (const char separator : {'.', '/', '-'}) {
      TFormatSettings fs = DefaultFormatSettings;
      fs.ShortDateFormat = format;
      fs.DateSeparator = separator;
      const char range = RangeSeparator(fs);
      const std::string r(1, range), where = std::string(format) + " with \"" + separator + "\"";
      // Prints the date as this user would type it: the "/" in the format becomes the separator
      // under test, so "d/m/y" with "." gives 17.6.1999.
      auto date = [&](TDateTime d) { return FormatDateTimeEx(format, d, fs); };
      // A date as a user of another locale types it: with the range separator in it.
      auto foreign = [&](TDateTime d) {
        std::string text = date(d);
        std::replace(text.begin(), text.end(), separator, range);
        return text;
      };
      // These shapes have two or more range separators. The last one matters most: "5", range
      // separator, "15" is a valid range of two days of this month (it is in the accepted table),
      // so only the third piece makes it wrong. An empty piece counts too, as in a range with a
      // further separator at its start or end.
      const std::string refused[] = {
          foreign(d1),
          foreign(d2) + separator + foreign(d3),
          date(d2) + r + date(d3) + r + date(d1),
          date(d2) + r + date(d3) + r,
          r + date(d2) + r + date(d3),
          "5" + r + "15" + r + "1999",
      };
      for (const std::string& text : refused) {
        TDateTime from = -1, to = -1;
        TDateRangeType type = TDateRangeType::rtSingle;
        EXPECT_FALSE(ParseDateRange(text, from, to, type, fs, kClock)) << where << ": " << text;
        // The search form's field: the page's message names the text.
        TDateTimeDataElement da(0x00080020, VR_DA);
        std::string error;
        FormValueToDataElement(da, text, error, language, fs, kClock);
        // The message can be compared with the raw text because digits, ".", "/" and "-" are not
        // changed by the HTML escaping.
        EXPECT_EQ(error, "Kann " + text + " nicht umwandeln.") << where;
      }

      // Day and month alone (the year from today), in the format's order.
      const std::string dayAndMonth =
          format[0] == 'd' ? std::string("15") + separator + "6" : std::string("6") + separator + "15";
      // Each end of a range is completed from the clock on its own, so the days 5 and 15 both land
      // in December 2026. Relative values do not depend on the date format, and their order is
      // kept as typed: 30 stays before 7 and is not sorted.
      const struct {
        std::string text;
        TDateRangeType type;
        TDateTime from, to;
      } accepted[] = {
          {date(d1), TDateRangeType::rtSingle, d1, -1},
          {date(d1) + r, TDateRangeType::rtFrom, d1, -1},
          {r + date(d1), TDateRangeType::rtUntil, d1, -1},
          {date(d2) + r + date(d3), TDateRangeType::rtBetween, d2, d3},
          {date(d2) + " " + r + " " + date(d3), TDateRangeType::rtBetween, d2, d3},
          {"15", TDateRangeType::rtSingle, EncodeDate(2026, 12, 15), -1},
          {dayAndMonth, TDateRangeType::rtSingle, EncodeDate(2026, 6, 15), -1},
          {"5" + r + "15", TDateRangeType::rtBetween, EncodeDate(2026, 12, 5), EncodeDate(2026, 12, 15)},
          {"7D", TDateRangeType::rtSingle, 7, -1},
          {"30D" + r + "7D", TDateRangeType::rtBetween, 30, 7},
      };
      for (const auto& c : accepted) {
        TDateTime from = -1, to = -1;
        TDateRangeType type = TDateRangeType::rtSingle;
        ASSERT_TRUE(ParseDateRange(c.text, from, to, type, fs, kClock)) << where << ": " << c.text;
        EXPECT_EQ(type, c.type) << where << ": " << c.text;
        EXPECT_DOUBLE_EQ(from, c.from) << where << ": " << c.text;
        EXPECT_DOUBLE_EQ(to, c.to) << where << ": " << c.text;
      }
    }
  }
  // The number ranges share the split: a third value is no range there either.
  const TFormatSettings dotted = DottedSettings();
  // The outputs stay uninitialised because only the refusal is checked; they must not be read
  // after it.
  int32_t from, to;
  double f, t;
  TDateRangeType type;
  EXPECT_FALSE(ParseIntegerRange("5-10-15", from, to, type, dotted));
  EXPECT_FALSE(ParseFloatRange("1.5-2-3", f, t, type, dotted));
}

TEST(ParseIntegerAndFloatRange, BoundsAndSeparators) {
  const TFormatSettings fs = DottedSettings();
  int32_t from, to;
  TDateRangeType type;
  ASSERT_TRUE(ParseIntegerRange("5-10", from, to, type, fs));
  EXPECT_EQ(type, TDateRangeType::rtBetween);
  EXPECT_EQ(from, 5);
  EXPECT_EQ(to, 10);
  ASSERT_TRUE(ParseIntegerRange("-10", from, to, type, fs));
  EXPECT_EQ(type, TDateRangeType::rtUntil);
  // The open lower bound is -2147483647, one above the smallest 32-bit integer. Since "-" is the
  // range separator in these settings, "-10" means up to 10 and not minus ten.
  EXPECT_EQ(from, -2147483647);
  EXPECT_EQ(to, 10);
  ASSERT_TRUE(ParseIntegerRange("7-", from, to, type, fs));
  EXPECT_EQ(type, TDateRangeType::rtFrom);
  EXPECT_EQ(from, 7);
  EXPECT_EQ(to, 2147483647);
  EXPECT_FALSE(ParseIntegerRange("abc", from, to, type, fs));
  EXPECT_FALSE(ParseIntegerRange("", from, to, type, fs));
  // 3000000000 exceeds the 32-bit maximum of 2147483647 and is refused, neither wrapped nor cut to
  // the bound.
  EXPECT_FALSE(ParseIntegerRange("3000000000", from, to, type, fs));
  // With "-" as date separator the numbers take "/" too, so a negative number can be typed.
  ASSERT_TRUE(ParseIntegerRange("-5/5", from, to, type, DefaultFormatSettings));
  EXPECT_EQ(from, -5);
  EXPECT_EQ(to, 5);

  TFormatSettings comma = DottedSettings();
  comma.DecimalSeparator = ',';
  comma.ThousandSeparator = '.';
  double f, t;
  ASSERT_TRUE(ParseFloatRange("1,5-2,5", f, t, type, comma));
  EXPECT_EQ(f, 1.5);
  EXPECT_EQ(t, 2.5);
  // The thousands separator is not skipped: with "," as decimal sign "1.5" is no number, where
  // dropping the point would turn it into 15.
  EXPECT_FALSE(ParseFloatRange("1.5", f, t, type, comma));
  // The leading "-" is again the range separator, so the value is 2,5e1 = 25 and the start is
  // open. An exponent is accepted, while "inf" below is not.
  ASSERT_TRUE(ParseFloatRange("-2,5e1", f, t, type, comma));
  EXPECT_EQ(type, TDateRangeType::rtUntil);
  EXPECT_EQ(f, -2147483647.0);
  EXPECT_EQ(t, 25);
  EXPECT_FALSE(ParseFloatRange("inf", f, t, type, DefaultFormatSettings));
  EXPECT_FALSE(ParseFloatRange("1,000", f, t, type, DefaultFormatSettings));
}

// --- Form values ----------------------------------------------------------------

class FormValues : public ::testing::Test {
 protected:
  const std::string& lang = webtest::TestLanguage();
  TFormatSettings fs = DottedSettings();
  // A marker that no message equals. Success does not clear an earlier error, so a case that
  // expects success after a failure must set this again first; each test starts with a fresh
  // fixture.
  std::string error = "untouched";
  // Uses the default fill, so these conversions behave like a search mask and accept partial
  // dates.
  void Convert(TDataElement& e, const std::string& text) { FormValueToDataElement(e, text, error, lang, fs, kClock); }
};

TEST_F(FormValues, StringElementsAreHeldToTheirLength) {
  TStringDataElement pn(0x00100010, VR_PN);
  Convert(pn, std::string(65, 'a'));
  EXPECT_EQ(error, "Eingabe (" + std::string(65, 'a') + ") zu lang, höchstens 64");
  // A text that is too long is not cut to fit; the element gets no value at all.
  EXPECT_EQ(pn.GetCount(), 0);
  error = "untouched";
  Convert(pn, std::string(64, 'a'));
  EXPECT_EQ(error, "untouched");
  Convert(pn, "");
  // The empty text counts as a value of its own and is added behind the 64 letters, so the element
  // now holds two values.
  ASSERT_EQ(pn.GetCount(), 2);
  EXPECT_EQ(pn.GetAsString(1), "");
  // A hostile value in the message is text, not markup.
  TStringDataElement cs(0x00080060, VR_CS);
  Convert(cs, webtest::kHostile);
  EXPECT_NE(error.find("&lt;img src=x onerror=alert(1)&gt;&apos;&quot;&amp;"), std::string::npos) << error;
  EXPECT_TRUE(webtest::Inert(error));
}

TEST_F(FormValues, DateRangesCarryTheirKind) {
  TDateTimeDataElement da(0x00080020, VR_DA);
  Convert(da, " 01.01.2024-31.01.2024 ");
  EXPECT_EQ(error, "untouched");
  // The unscoped rtBetween is the data model's own constant, not the member of TDateRangeType that
  // the parser returns; the conversion has to translate one into the other.
  EXPECT_EQ(da.RangeType, rtBetween);
  ASSERT_EQ(da.GetCount(), 2);
  EXPECT_EQ(da.GetAsDateTime(1), EncodeDate(2024, 1, 31));

  TDateTimeDataElement from(0x00080020, VR_DA);
  Convert(from, "01.01.2024-");
  EXPECT_EQ(from.RangeType, rtFrom);
  // An open end is carried by the range kind alone, with one value stored. Numeric elements
  // differ: they store the bound as a second value.
  EXPECT_EQ(from.GetCount(), 1);

  TDateTimeDataElement rel(0x00080020, VR_DA);
  Convert(rel, "2W");
  // A single value has no range kind. The 14 is a count of days, so whoever reads the element must
  // not take it for a calendar date.
  EXPECT_EQ(rel.RangeType, rtNone);
  EXPECT_EQ(rel.GetAsDateTime(0), 14);
}

// A search mask may leave out parts of a date (today's fill them in); a stored
// value may not, in a single date or either end of a range.
TEST_F(FormValues, StoredDatesTakeNoPartFromToday) {
  // One incomplete end is enough to refuse a stored range, as "1.1.2024-5.3" shows. "2W" passes in
  // both modes because a count of days has no parts that could be left out.
  struct {
    const char* text;
    bool searched, stored;
  } cases[] = {{"5.3", true, false},          {"5", true, false},       {"5.3-6.3", true, false},
               {"1.1.2024-5.3", true, false}, {"5.3.2024", true, true}, {"1.1.2024-31.1.2024", true, true},
               {"2W", true, true}};
  for (const auto& c : cases) {
    for (const TDateFill fill : {TDateFill::FromToday, TDateFill::None}) {
      TDateTimeDataElement da(0x00080020, VR_DA);
      error = "untouched";
      FormValueToDataElement(da, c.text, error, lang, fs, kClock, fill);
      const bool expected = fill == TDateFill::None ? c.stored : c.searched;
      EXPECT_EQ(error == "untouched", expected) << c.text << " fill " << static_cast<int>(fill) << ": " << error;
    }
  }
}

TEST_F(FormValues, TimesAndConversionErrors) {
  TDateTimeDataElement tm(0x00080030, VR_TM);
  Convert(tm, "25:00");
  EXPECT_EQ(error, "Kann 25:00 nicht umwandeln.");
  // A date in a time field is refused, with the range kind already set.
  TDateTimeDataElement tm2(0x00080030, VR_TM);
  Convert(tm2, "1.1.2024-");
  EXPECT_EQ(error, "Kann 1.1.2024- nicht umwandeln.");
  // The kind is set before the values are converted, so after an error the element can claim a
  // range and hold nothing. Callers must look at the error text before using the element.
  EXPECT_EQ(tm2.RangeType, rtFrom);
  EXPECT_EQ(tm2.GetCount(), 0);
  for (TDataElement* e : std::initializer_list<TDataElement*>{new TDateTimeDataElement(0x00080020, VR_DA),
                                                              new TFloatDataElement(0x00101030, VR_DS),
                                                              new TIntegerDataElement(0x00200011, VR_IS)}) {
    // The three elements are created before the loop starts, and each is owned only from its own
    // turn on. The checks inside must stay non-fatal, since leaving the loop early would leak the
    // elements not yet reached.
    std::unique_ptr<TDataElement> owned(e);
    error = "untouched";
    Convert(*e, "");
    // The two blanks are right: the empty typed text stands between them.
    EXPECT_EQ(error, "Kann  nicht umwandeln.");
  }
}

TEST_F(FormValues, NumbersTakeOpenBounds) {
  TIntegerDataElement is(0x00200011, VR_IS);
  Convert(is, "10-20");
  EXPECT_EQ(is.Values, (std::vector<int64_t>{10, 20}));
  TIntegerDataElement until(0x00200011, VR_IS);
  Convert(until, "-20");
  // The integer element shows an open end by storing the bound itself, so "-20" gives two values.
  // The floating element does the same for "5-" with 2147483647.
  EXPECT_EQ(until.Values, (std::vector<int64_t>{-2147483647, 20}));
  TIntegerDataElement bad(0x00200011, VR_IS);
  Convert(bad, "abc");
  EXPECT_EQ(error, "Kann abc nicht umwandeln.");
  TFloatDataElement ds(0x00101030, VR_DS);
  Convert(ds, "5-");
  EXPECT_EQ(ds.Values, (std::vector<double>{5, 2147483647}));
}

TEST_F(FormValues, OtherElementsNameTheirAttribute) {
  TSequenceDataElement sq(0x00081140, VR_SQ);
  Convert(sq, "x");
  // An element that cannot be filled from typed text is reported by the translated name of its
  // attribute, and the typed text does not appear in the message.
  EXPECT_EQ(error, "Feld Bildverweise nicht möglich.");
}

TEST_F(FormValues, RowValuesByColumnType) {
  auto row = std::make_unique<TBaseDataset>("T");
  row->AddField("n", ftInteger, 0);
  row->AddField("f", ftFloat, 0);
  row->AddField("d", ftDateTime, 0);
  row->AddField("s", ftString, 10);
  row->AddField("b", ftBoolean, 0);
  // Resets the marker before each conversion, so a message seen afterwards belongs to that call.
  // The row keeps its values between calls, which lets the cases below check that a refused text
  // leaves the old value in place.
  auto set = [&](const char* column, const std::string& text) {
    error = "untouched";
    FormValueToRepDataItem(*row->FieldByName(column), text, error, lang, fs, kClock);
  };
  set("n", "42");
  EXPECT_EQ(error, "untouched");
  EXPECT_EQ(row->FieldByName("n")->GetAsInteger(), 42);
  set("n", "");
  EXPECT_EQ(error, "Kann  nicht umwandeln.<br/>");
  // An empty text does not clear an integer column; it is refused and 42 remains.
  EXPECT_EQ(row->FieldByName("n")->GetAsInteger(), 42);
  set("f", "2.5");
  EXPECT_EQ(row->FieldByName("f")->GetAsFloat(), 2.5);
  set("d", "5.3.2024 12:00");
  EXPECT_DOUBLE_EQ(row->FieldByName("d")->GetAsDateTime(), EncodeDate(2024, 3, 5) + 0.5);
  set("d", "<b>");
  EXPECT_EQ(error, "Kann &lt;b&gt; nicht umwandeln.<br/>");
  // A stored date takes no part from today.
  for (const char* partial : {"5.3", "5", "5.3. 12:00"}) {
    set("d", partial);
    EXPECT_EQ(error, "Kann " + std::string(partial) + " nicht umwandeln.<br/>") << partial;
    EXPECT_DOUBLE_EQ(row->FieldByName("d")->GetAsDateTime(), EncodeDate(2024, 3, 5) + 0.5) << partial;
  }
  set("s", "0123456789");
  EXPECT_EQ(row->FieldByName("s")->GetAsString(), "0123456789");
  set("s", "01234567890");
  EXPECT_EQ(error, "Eingabe (01234567890) zu lang, höchstens 10");
  // The column counts characters, not their bytes: ten umlauts fit.
  error = "untouched";
  set("s", "äöüäöüäöüä");
  // The ten umlauts take 20 bytes in UTF-8, so a byte count against the column size of 10 would
  // refuse them.
  EXPECT_EQ(error, "untouched");
  EXPECT_EQ(row->FieldByName("s")->GetAsString(), "äöüäöüäöüä");
  set("b", "t");
  // A boolean column takes no typed text, and the message differs from the one for a failed
  // conversion.
  EXPECT_EQ(error, "Wert t nicht möglich.<br/>");
}

TEST_F(FormValues, TranslatedTemplatesAreNotFormatStrings) {
  // A catalogue entry is data: a stray %n or %s beyond the arguments must not be interpreted.
  Translator().SetTranslation("Unable to convert %s.", "%s %n %s %x", lang);
  TIntegerDataElement is(0x00200011, VR_IS);
  Convert(is, "abc");
  // Only the first %s is replaced by the typed text; what follows stays as it stands in the
  // catalogue.
  EXPECT_EQ(error, "abc %n %s %x");
  // The translator is shared with the other tests, which compare against this German text, so the
  // entry must be put back. The check above is non-fatal, which makes sure this line is reached.
  Translator().SetTranslation("Unable to convert %s.", "Kann %s nicht umwandeln.", lang);
}

// --- Display text ---------------------------------------------------------------

TEST_F(FormValues, DisplayTextOfEachVR) {
  TFormatSettings comma = fs;
  comma.DecimalSeparator = ',';
  auto show = [&](TDataElement& e, int index = 0, const std::string& tmpl = "") {
    // The old content has to be replaced even when there is nothing to show, which an initially
    // empty string could not reveal.
    std::string text = "stale";
    DataElementToDisplayText(text, &e, lang, tmpl, index, comma);
    return text;
  };
  TStringDataElement lo(0x00081030, VR_LO);
  lo.AddString("Knee <left> & 'right'");
  EXPECT_EQ(show(lo), "Knee &lt;left&gt; &amp; &apos;right&apos;");
  EXPECT_EQ(show(lo, 1), "");
  TStringDataElement pn(0x00100010, VR_PN);
  pn.AddString("Doe & Co^John");
  // The template picks the name components divided by "^", and the escaping is applied to the text
  // of the value: "&" becomes "&amp;" once.
  EXPECT_EQ(show(pn, 0, "{1}, {2}"), "Doe &amp; Co, John");
  TIntegerDataElement us(0x00280010, VR_US);
  us.AddInteger(512);
  EXPECT_EQ(show(us), "512");
  TFloatDataElement ds(0x00101030, VR_DS);
  ds.AddFloat(72.123456789);
  // Floating values are shown with six significant digits, so 72.123456789 is rounded to 72,1235.
  EXPECT_EQ(show(ds), "72,1235");
  TDateTimeDataElement da(0x00080020, VR_DA), tm(0x00080030, VR_TM), dt(0x0008002A, VR_DT);
  da.AddDateTime(EncodeDate(2024, 3, 5));
  tm.AddDateTime(EncodeTime(14, 5, 6, 0));
  dt.AddDateTime(EncodeDateTime(2024, 3, 5, 14, 5, 6, 0));
  EXPECT_EQ(show(da), "5.3.2024");
  EXPECT_EQ(show(tm), "14:05:06");
  EXPECT_EQ(show(dt), "5.3.2024 14:05:06");
  TDateTimeDataElement as(0x00101010, VR_AS);
  // An age is held in days and shown in the largest unit that divides it evenly: 730 = 2 x 365 in
  // years, 60 = 2 x 30 in months, 14 = 2 x 7 in weeks, and 10 fits none and stays in days. 210 is
  // both 7 months and 30 weeks, and the larger unit wins. Zero is divisible by all of them and
  // therefore shows as years.
  const struct {
    double days;
    const char* text;
  } ages[] = {{0, "0 Jahre"}, {730, "2 Jahre"}, {60, "2 Monate"}, {14, "2 Wochen"}, {10, "10 Tage"}, {210, "7 Monate"}};
  for (const auto& a : ages) as.AddDateTime(a.days);
  // The 6 must match the number of rows in the table above, as each row added one value to the
  // element.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(show(as, i), ages[i].text);
  std::string text = "stale";
  DataElementToDisplayText(text, nullptr, lang, "", 0, fs);
  EXPECT_EQ(text, "");
}

TEST(HtmlEscape, FiveCharactersOnce) {
  EXPECT_EQ(HtmlEscape("a<b & c"), "a&lt;b &amp; c");
  EXPECT_EQ(HtmlEscape("\"'>"), "&quot;&apos;&gt;");
  // Escaping is not idempotent: the "&" of the first result is escaped again. Text from
  // DataElementToDisplayText is already escaped and must not go through this a second time.
  EXPECT_EQ(HtmlEscape(HtmlEscape("<")), "&amp;lt;");
}

}  // namespace
