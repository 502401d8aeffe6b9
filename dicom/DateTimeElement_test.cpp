/*
 * Checks TDateTimeDataElement from the outside: a value text goes in through ReadValue or
 * AddString, the decoded numbers, range type and status are compared, and SavedValue shows the
 * text that would be written. Two write paths are told apart. An element just read gives back its
 * kept text, while one whose values were set again is encoded from the numbers, so some tests run
 * Touch between reading and saving.
 */
#include "dicom/DateTimeElement.h"

#include <gtest/gtest.h>

#include "testkit/dicom/ElementTestHelpers.h"

namespace vexo {
namespace {

using testing::ReadValue;
using testing::SavedValue;

// The finer part is added as a fraction of a day, which has 86400000000 microseconds. Time-only
// values use 1899-12-30, day 0, so 10:30 is the plain fraction 0.4375.
TDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int micros = 0) {
  return EncodeDateTime(y, mo, d, h, mi, s, 0) + micros / 86400000000.0;
}

// Sets every value to itself: the values count as changed and are encoded.
void Touch(TDateTimeDataElement& e) {
  for (int i = 0; i < e.GetCount(); ++i) e.SetAsDateTime(i, e.GetAsDateTime(i));
}

// Ages use fixed unit lengths: 45 years are 45 * 365 = 16425 days, 18 months 18 * 30 = 540. The
// unknown unit X reads as 0 with status desOK. A DT's zone offset is not applied, so 10:30+0100
// stays 10:30.
TEST(DateTimeDataElement, DecodesAndEncodesThePartsExamples) {
  struct Case {
    TValueRep vr;
    std::string text;
    TDateTime value;
    std::string encoded;  // after the value is set again
  } cases[] = {
      {VR_DA, "20210618", At(2021, 6, 18), "20210618"},
      {VR_DA, "2021.06.18", At(2021, 6, 18), "20210618"},
      {VR_TM, "103000", At(1899, 12, 30, 10, 30), "103000"},
      {VR_TM, "10:30:00", At(1899, 12, 30, 10, 30), "103000"},
      {VR_TM, "0905", At(1899, 12, 30, 9, 5), "090500"},
      {VR_TM, "10", At(1899, 12, 30, 10), "100000"},
      {VR_TM, "103000.25 ", At(1899, 12, 30, 10, 30, 0, 250000), "103000.250000 "},
      {VR_TM, "235959.999999", At(1899, 12, 30, 23, 59, 59, 999999), "235959.999999 "},
      {VR_DT, "20210618103000+0100", At(2021, 6, 18, 10, 30), "20210618103000"},
      {VR_DT, "20210618103000.5-0500", At(2021, 6, 18, 10, 30, 0, 500000), "20210618103000.500000 "},
      {VR_DT, "20210618", At(2021, 6, 18), "20210618000000"},
      {VR_AS, "045Y", 16425, "045Y"},
      {VR_AS, "018M", 540, "018M"},
      {VR_AS, "003W", 21, "003W"},
      {VR_AS, "045X", 0, "000Y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = ReadValue<TDateTimeDataElement>(0x00080020, c.vr, c.text);
    EXPECT_EQ(e->Status, desOK) << e->StatusMessage;
    ASSERT_EQ(e->GetCount(), 1);
    // The tolerance is in days: 1e-10 is about 9 microseconds, enough for the rounding of a double
    // near 44000 days.
    EXPECT_NEAR(e->GetAsDateTime(0), c.value, 1e-10);
    EXPECT_EQ(e->RangeType, rtNone);
    Touch(*e);
    EXPECT_EQ(SavedValue(*e), c.encoded);
  }
}

TEST(DateTimeDataElement, TextAsReadIsWrittenBackUntilChanged) {
  // The time-zone offset and the precision of the text survive a round trip.
  for (auto [vr, text] : std::vector<std::pair<TValueRep, std::string>>{
           {VR_DT, "20210618103000+0100 "}, {VR_DT, "20210618103000.123456789"}, {VR_TM, "103000.25 "},
           {VR_TM, "10:30"}, {VR_DA, "2021.06.18"}, {VR_AS, "007D"}, {VR_DA, "20210101\\20211231 "}}) {
    auto e = ReadValue<TDateTimeDataElement>(0x0008002A, vr, text);
    EXPECT_EQ(e->Status, desOK) << text;
    // Values are padded to an even length with a blank, so the five characters of 10:30 come back
    // as six.
    std::string asRead = text.size() % 2 ? text + " " : text;
    EXPECT_EQ(SavedValue(*e), asRead);
    // The copy has to carry the kept text along with the numbers; encoding again would turn 10:30
    // into 103000.
    EXPECT_EQ(SavedValue(*e->Clone()), asRead);
  }
  auto e = ReadValue<TDateTimeDataElement>(0x0008002A, VR_DT, "20210618103000+0100 ");
  // One changed value drops the whole kept text, and the +0100 with it.
  e->SetAsDateTime(0, At(2021, 6, 19, 8));
  EXPECT_EQ(SavedValue(*e), "20210619080000");
}

// A failed read does not throw; it leaves a status, a message and no values. In the first case
// RangeMatching is off, so the day part takes everything from the seventh character and
// '18-20210618' is rejected as a number.
TEST(DateTimeDataElement, BadTextIsKeptAndWrittenBack) {
  struct Case {
    TValueRep vr;
    std::string text, message;
  } cases[] = {
      {VR_DA, "20210618-20210618 ", "Error while decoding date. Message: '18-20210618' is not a valid integer value"},
      {VR_DA, "20210231", "Error while decoding date. Message: Invalid argument to date encode"},
      {VR_TM, "25", "Error while decoding time. Message: Invalid argument to time encode"},
      {VR_TM, "1060", "Error while decoding time. Message: Invalid argument to time encode"},
      {VR_DT, "2021", "Error while decoding time and date. Message: '2021' is not a valid date and time"},
      {VR_AS, "ABCY", "Error while decoding age. Message: 'ABC' is not a valid integer value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = ReadValue<TDateTimeDataElement>(0x00080020, c.vr, c.text);
    EXPECT_EQ(e->Status, desFailedOnReadSavedData);
    EXPECT_EQ(e->StatusMessage, c.message);
    EXPECT_EQ(e->GetCount(), 0);
    EXPECT_EQ(SavedValue(*e), c.text);
  }
}

// A value text as an index column keeps it (the text AS has in the column) is added
// as a value; the first value of an empty element is written back as given.
TEST(DateTimeDataElement, AddStringTakesTheDicomTextOfAValue) {
  struct Case {
    TValueRep vr;
    std::string text;
    TDateTime value;
    std::string saved;
  } cases[] = {
      {VR_AS, "042Y", 15330, "042Y"},
      {VR_AS, "030D", 30, "030D"},  // not re-encoded as 001M
      {VR_AS, " 018M ", 540, "018M"},
      {VR_DA, "20240315", At(2024, 3, 15), "20240315"},
      {VR_TM, "101530", At(1899, 12, 30, 10, 15, 30), "101530"},
      {VR_DT, "20240315101530", At(2024, 3, 15, 10, 15, 30), "20240315101530"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TDateTimeDataElement e(0x00101010, c.vr);
    EXPECT_EQ(e.AddString(c.text), 0);
    ASSERT_EQ(e.GetCount(), 1);
    EXPECT_NEAR(e.GetAsDateTime(0), c.value, 1e-9);
    // Blanks around the text are not kept: " 018M " is saved as 018M.
    EXPECT_EQ(SavedValue(e), c.saved);
  }
  // A second value: both encoded.
  TDateTimeDataElement two(0x00101010, VR_AS);
  // The kept text stands for a single value, so the second call makes both be encoded: 30 days
  // become 001M, 14 days 002W, and the nine characters get a padding blank.
  two.AddString("030D");
  EXPECT_EQ(two.AddString("002W"), 1);
  EXPECT_EQ(SavedValue(two), "001M\\002W ");
  TDateTimeDataElement bad(0x00100030, VR_DA);
  // Unlike a failed read, AddString throws, and it must leave the element without a value.
  EXPECT_THROW(bad.AddString("2024-13-01"), std::exception);
  EXPECT_THROW(bad.AddString(""), std::exception);
  EXPECT_EQ(bad.GetCount(), 0);
}

// In these cases only the between form depends on the flag; a leading or trailing dash is an open
// range either way. Two values do not make a range by themselves: RangeType tells the backslash
// form from the dash form.
TEST(DateTimeDataElement, RangesFollowTheFlag) {
  struct Case {
    std::string text;
    bool matching;
    TDateTimeRangeType type;
    std::vector<TDateTime> values;
    std::string encoded;
  } cases[] = {
      {"20210601-20210618", true, rtBetween, {At(2021, 6, 1), At(2021, 6, 18)}, "20210601-20210618 "},
      {"-20210618", false, rtUntil, {At(2021, 6, 18)}, "-20210618 "},
      {"-20210618", true, rtUntil, {At(2021, 6, 18)}, "-20210618 "},
      {"20210618-", false, rtFrom, {At(2021, 6, 18)}, "20210618- "},
      {"20210601\\20210618", true, rtNone, {At(2021, 6, 1), At(2021, 6, 18)}, "20210601\\20210618 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = ReadValue<TDateTimeDataElement>(0x00080020, VR_DA, c.text, TExplicitVRLittleEndian, c.matching);
    EXPECT_EQ(e->Status, desOK);
    EXPECT_EQ(e->RangeType, c.type);
    EXPECT_EQ(e->Values, c.values);
    Touch(*e);
    EXPECT_EQ(SavedValue(*e), c.encoded);
    // The length must agree with what is written, padding included: the between range has 17
    // characters and counts as 18.
    EXPECT_EQ(e->GetLength(true, TExplicitVRLittleEndian), c.encoded.size());
  }

  // Switching the flag parses the text as read again.
  auto e = ReadValue<TDateTimeDataElement>(0x00080020, VR_DA, "20210601-20210618");
  EXPECT_EQ(e->Status, desFailedOnReadSavedData);
  // The failed read left SourceText in place; the setter parses it again and clears the failure.
  // Assigning the public field RangeMatching directly would skip that parse.
  e->SetRangeMatching(true);
  EXPECT_EQ(e->Status, desOK);
  EXPECT_EQ(e->RangeType, rtBetween);
  EXPECT_EQ(e->GetCount(), 2);
  e->SetRangeMatching(false);
  EXPECT_EQ(e->GetCount(), 0);
  EXPECT_EQ(e->Status, desFailedOnReadSavedData);
}

TEST(DateTimeDataElement, WriteProblemsAreRecordedAndStillWritten) {
  TDateTimeDataElement between(0x00080020, VR_DA);
  between.AddDateTime(At(2021, 6, 1));
  between.SetRangeType(rtBetween);
  // With one value there is no second end, so it is written without a dash and only the status
  // tells of the problem.
  EXPECT_EQ(SavedValue(between), "20210601");
  EXPECT_EQ(between.Status, desFailedOnWrite);
  EXPECT_EQ(between.StatusMessage, "There have to be two values present when range type is 'between'");

  TDateTimeDataElement from(0x00080020, VR_DA);
  from.SetRangeType(rtFrom);
  // Just the dash and its padding remain, the same text as an emptied until range gives, so the
  // two types can no longer be told apart.
  EXPECT_EQ(SavedValue(from), "- ");
  EXPECT_EQ(from.StatusMessage, "There have to be one value present when range type is 'until' or 'from'");

  // An age takes the largest unit that divides it: 60 is 2 * 30 but no multiple of 365, and 10
  // fits only days. 365000 days would be 1000Y, of which the last four characters are kept.
  struct AgeCase {
    double days;
    const char* text;
  } ages[] = {{730, "002Y"}, {60, "002M"}, {14, "002W"}, {10, "010D"}, {0, "000Y"}, {365000, "000Y"}};
  for (const auto& a : ages) {
    TDateTimeDataElement age(0x00101010, VR_AS);
    age.AddDateTime(a.days);
    EXPECT_EQ(SavedValue(age), a.text) << a.days;
    // The cut text equals that of age 0, so the status is the only sign of the loss.
    EXPECT_EQ(age.Status, a.days == 365000 ? desFailedOnWrite : desOK);
    if (a.days == 365000) {
      EXPECT_EQ(age.StatusMessage, "Age string was too long.");
    }
  }
}

TEST(DateTimeDataElement, DisplayTextCopiesAndIndexes) {
  TDateTimeDataElement da(0x00080020, VR_DA), tm(0x00080030, VR_TM), dt(0x0008002A, VR_DT);
  da.AddDateTime(At(2021, 6, 18));
  tm.AddDateTime(At(1899, 12, 30, 10, 30, 5));
  dt.AddDateTime(At(2021, 6, 18));
  dt.AddDateTime(At(2021, 6, 18, 7, 8, 9));
  EXPECT_EQ(da.GetAsString(0), "2021-06-18");
  EXPECT_EQ(tm.GetAsString(0), "10:30:05");
  EXPECT_EQ(dt.GetAsString(0), "2021-06-18");
  EXPECT_EQ(dt.GetAsString(1), "2021-06-18 07:08:09");
  // The element holds one value, so index 1 is just past the end; setting there must not append.
  EXPECT_THROW(da.GetAsDateTime(1), EDicomDatasetException);
  EXPECT_THROW(da.SetAsDateTime(1, 0), EDicomDatasetException);
  EXPECT_THROW(da.AddInteger(1), EDicomDatasetException);

  auto q = ReadValue<TDateTimeDataElement>(0x00080020, VR_DA, "-20210618", TExplicitVRLittleEndian, true);
  auto copy = q->Clone();
  auto* c = dynamic_cast<TDateTimeDataElement*>(copy.get());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->RangeType, rtUntil);
  EXPECT_FALSE(c->RangeMatching);
  EXPECT_EQ(c->Values, q->Values);

  // After Clear the text read is not written back; the range type alone yields the bare dash.
  q->Clear();
  EXPECT_EQ(q->GetCount(), 0);
  EXPECT_EQ(q->RangeType, rtUntil);
  EXPECT_EQ(SavedValue(*q), "- ");

  TDateTimeDataElement dst(0x00080020, VR_DA);
  dst.AddDateTime(At(2000, 1, 1));
  // dsaAdd appends to the value already there, giving two; dsaReplace then leaves just the
  // source's value.
  dst.AssignValues(da, dsaAdd);
  EXPECT_EQ(dst.GetCount(), 2);
  dst.AssignValues(da, dsaReplace);
  EXPECT_EQ(dst.Values, da.Values);
}

}  // namespace
}  // namespace vexo
