/*
 * Renders the calendars and filter forms from objects built in memory and compares their HTML,
 * positions and links with figures worked out by hand. Small builders make appointments and
 * calendars, and reader functions parse the HTML and hand back style attributes, link targets or
 * table cells in document order, so a test can pin the layout without spelling out the whole page.
 * Text taken from the parser has its entities decoded, so links read there show a plain ampersand,
 * while searches in the raw HTML must use the escaped form. The layout figures depend on the hour
 * range: rows and the bands above and below them share 100 percent, and appointments are placed in
 * the same scale. Each test builds its own objects, so no state passes from one to another.
 */
#include "web/ris/HtmlCalendar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/web/WebTestSupport.h"

namespace vexo {
namespace {

using webtest::Dom;

// The style attributes of the elements of one class, in document order.
std::vector<std::string> CalStyles(const std::string& html, const std::string& cls,
                                   const char* attribute = "style") {
  // The attribute values point into the parse tree, so they are copied into strings while the
  // parsed object is still alive. The class attribute is compared as a whole: asking for "day"
  // does not return cells of class "day othermonth". An element of the class without the wanted
  // attribute adds an empty string, which keeps the result's size equal to the number of elements.
  webtest::detail::TParsed parsed(html);
  std::vector<std::string> out;
  webtest::detail::ForEachElement(parsed.Body(), [&](const GumboElement& e) {
    const GumboAttribute* c = gumbo_get_attribute(&e.attributes, "class");
    const GumboAttribute* a = gumbo_get_attribute(&e.attributes, attribute);
    if (c && cls == c->value) out.push_back(a ? a->value : "");
  });
  return out;
}

// Collects the target of each anchor in document order. The parser has already turned "&amp;" into
// "&", so expected values are written with the plain sign. An anchor without href gives an empty
// entry rather than being left out, so the size counts anchors.
std::vector<std::string> CalHrefs(const std::string& html) {
  webtest::detail::TParsed parsed(html);
  std::vector<std::string> out;
  webtest::detail::ForEachElement(parsed.Body(), [&](const GumboElement& e) {
    if (e.tag != GUMBO_TAG_A) return;
    const GumboAttribute* a = gumbo_get_attribute(&e.attributes, "href");
    out.push_back(a ? a->value : "");
  });
  return out;
}

// Builds a worklist step whose link comes out as "/ris/schproste/edit?id=7&amp;" in the HTML.
// Durations are stored in days, so 60 minutes become 60 / 1440, or 1/24. The other texts are
// fixed, which lets a test vary just time, length and name.
std::unique_ptr<TMWLAppointment> CalStep(TDateTime start, double minutes, const std::string& name = "Doe^John") {
  auto a = std::make_unique<TMWLAppointment>();
  a->SetStart(start);
  a->SetDuration(minutes / 1440.0);
  a->SetURL("/ris/schproste/edit");
  a->Params.push_back("id=7");
  a->SetPatientName(name);
  a->SetStationAETitle("CT01");
  a->SetModality("CT");
  a->SetPerformingPhysician("Dr Who");
  return a;
}

TDateTime CalAt(int y, int m, int d, int h = 0, int n = 0, int s = 0) { return EncodeDateTime(y, m, d, h, n, s, 0); }

// The first hour is set before the last one because SetLastHour compares against the first hour
// stored at that moment. In the other order it would compare with the default 0 and let a last
// hour below the first through.
THtmlCalendar CalHours(int first, int last) {
  THtmlCalendar c;
  c.TimeRange.SetFirstHour(static_cast<THour>(first));
  c.TimeRange.SetLastHour(static_cast<THour>(last));
  return c;
}

// The range is set after construction because a new calendar shows a week. Whichever day of the
// month is passed, the grid covers the whole month.
THtmlCalendar CalMonthOf(TDateTime date) {
  THtmlCalendar c;
  c.SetRange(TCalendarRange::crMonth);
  c.SetDate(date);
  return c;
}

// Truncation keeps a row of equal parts within 100 percent: seven columns of 14.28 add up to
// 99.96, while the rounded 14.29 would give 100.03 and run over the edge. Whole values still get
// two decimals, so 20 is written as 20.00.
TEST(CalendarNumbers, PercentsAreTruncatedToTwoDecimals) {
  const std::pair<double, const char*> cases[] = {
      {100.0 / 7, "14.28"}, {16.5, "16.50"}, {20, "20.00"}, {100.0 / 24, "4.16"},
      {100.0 / 6, "16.66"}, {200.0 / 3, "66.66"}, {0, "0.00"}, {82.5, "82.50"},
  };
  for (auto& [value, text] : cases) EXPECT_EQ(THtmlCalendar::FormatPercent(value), text) << value;
}

// With a first hour of 9 the value 7 is raised to 9. The clamp works in SetLastHour alone, so
// raising the first hour to 12 afterwards leaves a last hour of 9 below it; callers set the first
// hour first. The bands depend on the ends of the day: a first hour of 0 needs none above, a last
// hour of 23 none below.
TEST(CalendarNumbers, TimeRangeKeepsTheLastHourAtOrAboveTheFirstAndMarksItsBands) {
  TTimeRange r;
  EXPECT_FALSE(r.HasHeaderSpace());
  EXPECT_FALSE(r.HasFooterSpace());
  r.SetFirstHour(9);
  r.SetLastHour(7);
  EXPECT_EQ(r.LastHour(), 9);
  EXPECT_TRUE(r.HasHeaderSpace());
  EXPECT_TRUE(r.HasFooterSpace());
  r.SetFirstHour(12);  // the first hour does not move the last one
  EXPECT_EQ(r.LastHour(), 9);
}

// The title keeps the order of day and month from the short date format, drops the year and writes
// no leading zeros. In the day-first format with points a separator stays at the end, giving
// "5.3.", while the month-first format gives "3/5" without one.
TEST(CalendarNumbers, DayTitlesFollowTheShortDateFormat) {
  THtmlCalendar c;
  TFormatSettings fs = DefaultFormatSettings;
  fs.ShortDateFormat = "dd.mm.yyyy";
  fs.DateSeparator = '.';
  c.SetFormatSettings(fs);
  EXPECT_EQ(c.GetDayTitle(CalAt(2026, 3, 5)), "5.3.");
  fs.ShortDateFormat = "mm/dd/yyyy";
  fs.DateSeparator = '/';
  c.SetFormatSettings(fs);
  EXPECT_EQ(c.GetDayTitle(CalAt(2026, 3, 5)), "3/5");
  EXPECT_EQ(c.GetDayTitle(CalAt(2026, 12, 25)), "12/25");
}

// The time is in minutes since midnight, so 630 stands for 10:30. The three bases cover no query,
// an open query and a query that already has a parameter; they differ just in the separator before
// "date". The parameters already hold percent signs, and encoding them again would turn %20 into
// %2520.
TEST(CalendarNumbers, LinksAddDateTimeAndParametersToTheBaseOnce) {
  THtmlCalendar c;
  c.Params = {"modality=CT%2001", "backurl=%2Fris%3Fa%3D1"};
  struct {
    const char* url;
    const char* want;
  } cases[] = {
      {"add", "add?date=46000&amp;time=630&amp;modality=CT%2001&amp;backurl=%2Fris%3Fa%3D1&amp;"},
      {"add?", "add?date=46000&amp;time=630&amp;modality=CT%2001&amp;backurl=%2Fris%3Fa%3D1&amp;"},
      {"add?x=1", "add?x=1&amp;date=46000&amp;time=630&amp;modality=CT%2001&amp;backurl=%2Fris%3Fa%3D1&amp;"},
  };
  for (auto& k : cases) {
    c.SetURL(k.url);
    EXPECT_EQ(c.GetLink("46000", "630"), k.want) << k.url;
  }
  // An empty time text leaves the whole time parameter out instead of writing an empty one. Links
  // that name just a day, such as those of the bands, have this form.
  c.SetURL("add");
  EXPECT_EQ(c.GetLink("46000", ""), "add?date=46000&amp;modality=CT%2001&amp;backurl=%2Fris%3Fa%3D1&amp;");
}

// Hours 9 to 16 are eight rows, because the last hour is included: 8 rows of 11 take 88 percent,
// and the remaining 12 are split into bands of 6. Row i starts at 6 + 11 * i, so the last starts
// at 83 and ends at 94, where the footer band begins.
TEST(CalendarLayout, HourColumnOfNineToSixteenHasBandsOfSixAndRowsOfEleven) {
  THtmlCalendar c = CalHours(9, 16);
  std::string want =
      "<div class=\"TimeColumn\"><div class=\"header\"></div><div class=\"timerows\">"
      "<div class=\"headerspace\" style=\"height: 6.00%; top: 0%;\"></div>";
  const char* tops[] = {"6.00", "17.00", "28.00", "39.00", "50.00", "61.00", "72.00", "83.00"};
  for (int i = 0; i < 8; ++i) {
    want += std::string("<div class=\"hourrow\" style=\"height: 11.00%; top: ") + tops[i] +
            "%;\"><div class=\"eventimerow\" style=\"height: 50%; top: 0%; z-index: 10;\">" + std::to_string(9 + i) +
            ":00</div><div class=\"oddtimerow\" style=\"height: 50%; top: 50%;\"></div></div>";
  }
  want += "<div class=\"footerspace\" style=\"height: 6.00%; top: 94.00%;\"></div></div></div>";
  // Both sides go through Dom, so the parsed structure is compared and line ends between the tags
  // do not need to be spelled out in the expected text.
  const std::string html = c.GetTimeColumn();
  EXPECT_EQ(Dom(html), Dom(want));
}

// With 24 rows the height is 100 / 24, cut to 4.16, but the tops advance in steps of 4.00. Row 23
// therefore starts at 92.00 and the footer band at 96.00. That band is still written, with height
// zero, while the header band is left out altogether.
TEST(CalendarLayout, WholeDayHasNoHeaderBandAndAnEmptyFooterBand) {
  THtmlCalendar c = CalHours(0, 23);
  TFormatSettings fs = DefaultFormatSettings;
  fs.TimeSeparator = '.';
  c.SetFormatSettings(fs);
  const std::string html = c.GetTimeColumn();
  EXPECT_TRUE(CalStyles(html, "headerspace").empty());
  EXPECT_EQ(CalStyles(html, "footerspace"), std::vector<std::string>{"height: 0.00%; top: 96.00%;"});
  const auto rows = CalStyles(html, "hourrow");
  ASSERT_EQ(rows.size(), 24u);
  EXPECT_EQ(rows[0], "height: 4.16%; top: 0.00%;");
  EXPECT_EQ(rows[1], "height: 4.16%; top: 4.00%;");
  EXPECT_EQ(rows[23], "height: 4.16%; top: 92.00%;");
  // The hour captions take the time separator of the format settings and have no leading zero on
  // the hour, unlike the start times in appointment texts.
  EXPECT_NE(html.find(">0.00</div>"), std::string::npos);
  EXPECT_NE(html.find(">23.00</div>"), std::string::npos);
}

// The week and the month view are built along different paths, so both are rendered, with an
// appointment to bring its box lines in as well. Two carriage returns in a row would mean an empty
// line, and a missing one at the end would join the block to whatever the page writes next.
TEST(CalendarLayout, EveryLineEndsWithASingleCarriageReturn) {
  THtmlCalendar c = CalHours(8, 17);
  c.SetDate(CalAt(2026, 3, 11));
  c.SetURL("add");
  c.Appointments.Add(CalStep(CalAt(2026, 3, 11, 9), 30));
  for (auto r : {TCalendarRange::crWeek, TCalendarRange::crMonth}) {
    c.SetRange(r);
    const std::string html = c.GetHtml();
    EXPECT_EQ(html.find('\n'), std::string::npos);
    ASSERT_FALSE(html.empty());
    EXPECT_EQ(html.back(), '\r');
    EXPECT_EQ(html.find("\r\r"), std::string::npos);
  }
}

TEST(CalendarLayout, DayColumnSlotsAndBandsLinkByUrlAndReadOnlyFlag) {
  THtmlCalendar c = CalHours(10, 10);  // one hour: bands of 5, a row of 90
  c.SetDate(CalAt(2026, 3, 11));
  const TDateTime day = c.Date;
  // Day numbers are whole, so the fractional part of the date value is cut off before it goes into
  // a link.
  const std::string dayNo = std::to_string(static_cast<int64_t>(day));
  c.Params = {"modality=CT"};
  c.SetURL("addappointment");
  const std::string link = "addappointment?date=" + dayNo + "&amp;";
  std::string want = "<div class=\"DayColumn\" style=\"width: 20.00%; left: 40.00%;\"><div class=\"header\">11-3</div>"
                     "<div class=\"dayrows\"><a href=\"" + link + "modality=CT&amp;\">"
                     "<div class=\"headerspace\" style=\"height: 5.00%; top: 0%;\"></div></a>"
                     "<div class=\"hourrow\" style=\"height: 90.00%; top: 5.00%;\">";
  // The tops are percentages of the hour row, not of the column. Six slots of 16.5 end at 99,
  // which leaves one percent of the row free at the bottom.
  const char* tops[] = {"0.00", "16.50", "33.00", "49.50", "66.00", "82.50"};
  for (int j = 0; j < 6; ++j) {
    // Each slot stands for ten minutes: slot 0 of the hour 10 links to 600, or 10:00, and slot 5
    // to 650, or 10:50. Even and odd classes alternate, starting with even.
    want += "<a href=\"" + link + "time=" + std::to_string(600 + 10 * j) + "&amp;modality=CT&amp;\"><div class=\"" +
            (j % 2 ? "odddayrow" : "evendayrow") + "\" style=\"height: 16.5%; top: " + tops[j] + "%;\"></div></a>";
  }
  want += "</div><a href=\"" + link + "modality=CT&amp;\">"
          "<div class=\"footerspace\" style=\"height: 5.00%; top: 95.00%;\"></div></a></div></div>";
  EXPECT_EQ(Dom(c.GetDayColumn(day, 40, 20)), Dom(want));

  c.SetReadOnly(true);  // the bands keep their links
  // Two links remain, one for the header band and one for the footer band, and neither carries a
  // time. The six slots still belong to the column but are no longer wrapped in anchors.
  EXPECT_EQ(CalHrefs(c.GetDayColumn(day, 40, 20)),
            (std::vector<std::string>{"addappointment?date=" + dayNo + "&modality=CT&",
                                      "addappointment?date=" + dayNo + "&modality=CT&"}));
  c.SetReadOnly(false);
  // An empty URL removes the links of slots and bands alike, whatever the read-only flag says,
  // because there is no base to build them on.
  c.SetURL("");
  EXPECT_TRUE(CalHrefs(c.GetDayColumn(day, 40, 20)).empty());
}

TEST(CalendarLayout, OverlappingAppointmentsShareLanesGreedily) {
  THtmlCalendar c = CalHours(9, 16);
  const TDateTime day = CalAt(2026, 3, 11);
  c.Appointments.Add(CalStep(CalAt(2026, 3, 11, 10), 60));  // added out of order on purpose
  c.Appointments.Add(CalStep(CalAt(2026, 3, 11, 9), 60));
  c.Appointments.Add(CalStep(CalAt(2026, 3, 11, 9, 30), 60));
  c.Appointments.Add(CalStep(CalAt(2026, 3, 12, 9), 60));  // another day
  const std::string html = c.GetDayColumn(day, 0, 100);
  // Sorted by start, the 9:00 entry takes lane 0 and the 9:30 entry overlaps it and takes lane 1.
  // The 10:00 entry begins just as the first ends, so lane 0 is free again. Two lanes share 90
  // percent of the width, 45 each. The tops follow the clock: 9:30 lies half a row below the band,
  // 6 + 5.5 = 11.50.
  EXPECT_EQ(CalStyles(html, "longappoint"),
            (std::vector<std::string>{
                "z-index: 20; height: 11.00%; top: 6.00%; width: 45.00%; left: 0.00%;",
                "z-index: 20; height: 11.00%; top: 11.50%; width: 45.00%; left: 45.00%;",
                "z-index: 20; height: 11.00%; top: 17.00%; width: 45.00%; left: 0.00%;",
            }));
  EXPECT_EQ(CalHrefs(html).size(), 3u) << "no slot links without a URL; the boxes link anyway";
  EXPECT_EQ(CalHrefs(html)[0], "/ris/schproste/edit?id=7&");
}

// The hours 9 to 16 cover 9:00 up to 17:00. Entries that start outside go to a band as short
// boxes, side by side with equal widths; entries inside become long boxes placed by time.
TEST(CalendarLayout, EarlyAndLateAppointmentsGoToTheBandsAndLongOnesStopAtTheFooter) {
  THtmlCalendar c = CalHours(9, 16);
  const TDateTime day = CalAt(2026, 3, 11);
  c.Appointments.Add(CalStep(CalAt(2026, 3, 11, 7, 30), 20));
  c.Appointments.Add(CalStep(CalAt(2026, 3, 11, 8), 20));
  c.Appointments.Add(CalStep(CalAt(2026, 3, 11, 16), 180));     // runs past the last hour
  c.Appointments.Add(CalStep(CalAt(2026, 3, 11, 16, 59, 50), 10));  // counts for the lanes, drawn below
  c.Appointments.Add(CalStep(CalAt(2026, 3, 11, 17), 10));
  const std::string html = c.GetDayColumn(day, 0, 100);
  // A band box is inset by one percent at top and bottom: 6 - 2 = 4 high, at 1 in the header band
  // and at 94 + 1 = 95 in the footer band. Two entries in a band share its 90 percent. The times
  // within a band do not affect the position, just the order from left to right.
  EXPECT_EQ(CalStyles(html, "shortappoint"),
            (std::vector<std::string>{
                "z-index: 20; height: 4.00%; top: 1%; width: 45.00%; left: 0.00%;",
                "z-index: 20; height: 4.00%; top: 1%; width: 45.00%; left: 45.00%;",
                "z-index: 20; height: 4.00%; top: 95.00%; width: 45.00%; left: 0.00%;",
                "z-index: 20; height: 4.00%; top: 95.00%; width: 45.00%; left: 45.00%;",
            }));
  // The 16:00 entry starts at 6 + 7 * 11 = 83. Its three hours would need 33 percent and end at
  // 116, so the height is cut to the 11 that remain up to the footer at 94. Its width is 45 rather
  // than 90 because the entry at 16:59:50 overlaps it and counts as a second lane.
  EXPECT_EQ(CalStyles(html, "longappoint"),
            std::vector<std::string>{"z-index: 20; height: 11.00%; top: 83.00%; width: 45.00%; left: 0.00%;"});
}

TEST(CalendarLayout, AnAppointmentAtTheFirstHourIsDrawnInsideTheHours) {
  // 7:00 on this day is stored a hair below 7/24 of the day.
  THtmlCalendar c = CalHours(7, 16);
  // A plain comparison of the stored time of day with 7/24 would call this entry early and move it
  // into the header band. The test holds the placement to the hour the user sees.
  c.Appointments.Add(CalStep(CalAt(2026, 3, 11, 7), 60));
  c.Appointments.Add(CalStep(CalAt(2026, 3, 11, 8), 30));
  const std::string html = c.GetDayColumn(CalAt(2026, 3, 11), 0, 100);
  EXPECT_TRUE(CalStyles(html, "shortappoint").empty());
  const auto boxes = CalStyles(html, "longappoint");
  ASSERT_EQ(boxes.size(), 2u);
  // Ten hours give rows of 9 and bands of 5, so 7:00 starts at 5 and 8:00 at 14, and 30 minutes
  // take 4.5. The second entry starts where the first ends, so one lane is enough and the boxes
  // get the full 90 percent.
  EXPECT_EQ(boxes[0], "z-index: 20; height: 9.00%; top: 5.00%; width: 90.00%; left: 0.00%;");
  EXPECT_EQ(boxes[1], "z-index: 20; height: 4.50%; top: 14.00%; width: 90.00%; left: 0.00%;");
}

// The columns divide the width evenly by the number of days shown. Five days and the week start on
// Monday whichever day is set, while one day and the next four days start on the date itself.
TEST(CalendarLayout, RangesPlaceTheirDayColumns) {
  THtmlCalendar c = CalHours(8, 17);
  c.SetDate(CalAt(2026, 3, 11, 14, 30));  // a Wednesday; the time is dropped
  EXPECT_EQ(c.Date, CalAt(2026, 3, 11));
  struct {
    TCalendarRange range;
    std::vector<std::string> columns;
    std::vector<std::string> titles;
  } cases[] = {
      {TCalendarRange::crDay, {"width: 100.00%; left: 0.00%;"}, {"11-3"}},
      {TCalendarRange::crFiveDays,
       {"width: 20.00%; left: 0.00%;", "width: 20.00%; left: 20.00%;", "width: 20.00%; left: 40.00%;",
        "width: 20.00%; left: 60.00%;", "width: 20.00%; left: 80.00%;"},
       {"9-3", "10-3", "11-3", "12-3", "13-3"}},
      {TCalendarRange::crNextFourDays,
       {"width: 25.00%; left: 0.00%;", "width: 25.00%; left: 25.00%;", "width: 25.00%; left: 50.00%;",
        "width: 25.00%; left: 75.00%;"},
       {"11-3", "12-3", "13-3", "14-3"}},
  };
  for (auto& k : cases) {
    c.SetRange(k.range);
    const std::string html = c.GetHtml();
    EXPECT_EQ(CalStyles(html, "DayColumn"), k.columns);
    EXPECT_EQ(CalStyles(html, "TimeColumn").size(), 1u);
    std::vector<std::string> titles;
    webtest::detail::TParsed parsed(html);
    // The time column also has an element of class "header", but that one is empty. Requiring
    // exactly one child skips it and leaves the day titles, whose child is read as a text node.
    webtest::detail::ForEachElement(parsed.Body(), [&](const GumboElement& e) {
      const GumboAttribute* cls = gumbo_get_attribute(&e.attributes, "class");
      if (cls && std::string(cls->value) == "header" && e.children.length == 1)
        titles.push_back(static_cast<GumboNode*>(e.children.data[0])->v.text.text);
    });
    EXPECT_EQ(titles, k.titles);
  }
  c.SetRange(TCalendarRange::crWeek);
  c.SetHeight("600px");
  const std::string week = c.GetHtml();
  const auto cols = CalStyles(week, "DayColumn");
  ASSERT_EQ(cols.size(), 7u);
  EXPECT_EQ(cols[0], "width: 14.28%; left: 0.00%;");
  // The left edge is computed from the exact width and truncated last: 6 * 100 / 7 gives 85.71.
  // Multiplying the truncated 14.28 by six would give 85.68 and widen the gaps towards the right.
  EXPECT_EQ(cols[6], "width: 14.28%; left: 85.71%;");
  EXPECT_EQ(CalStyles(week, "calendar"), std::vector<std::string>{"height: 600px;"});
}

TEST(CalendarMonth, GridsOfFourAndSixWeeks) {
  THtmlCalendar c;
  c.SetRange(TCalendarRange::crMonth);
  c.SetDate(CalAt(2026, 3, 20));  // March 2026: 31 days from a Sunday
  std::string html = c.GetHtml();
  auto days = CalStyles(html, "day");
  auto other = CalStyles(html, "day othermonth");
  // The grid is filled up to whole weeks: six days of February, 31 of March and five of April make
  // 42 cells, so 11 carry the class "othermonth". Six weeks give a height of 16.66, and the last
  // row starts at 83.33.
  EXPECT_EQ(days.size(), 31u);
  EXPECT_EQ(other.size(), 11u);
  EXPECT_EQ(other.front(), "height: 16.66%; top: 0.00%; width: 14.28%; left: 0.00%;");  // Monday 23 February
  EXPECT_EQ(days.front(), "height: 16.66%; top: 0.00%; width: 14.28%; left: 85.71%;");   // Sunday 1 March
  EXPECT_EQ(other.back(), "height: 16.66%; top: 83.33%; width: 14.28%; left: 85.71%;");  // Sunday 12 April
  EXPECT_TRUE(CalStyles(html, "TimeColumn").empty());

  // The opposite extreme: the month starts on a Monday and has exactly four weeks, so there is
  // nothing to fill up and each of the four rows is 25 percent high.
  c.SetDate(CalAt(2027, 2, 10));  // February 2027: 28 days from a Monday
  html = c.GetHtml();
  days = CalStyles(html, "day");
  EXPECT_EQ(days.size(), 28u);
  EXPECT_TRUE(CalStyles(html, "day othermonth").empty());
  EXPECT_EQ(days[0], "height: 25.00%; top: 0.00%; width: 14.28%; left: 0.00%;");
  EXPECT_EQ(days[27], "height: 25.00%; top: 75.00%; width: 14.28%; left: 85.71%;");
}

TEST(CalendarMonth, TheBusiestDaySetsTheColumnsOfEveryCell) {
  THtmlCalendar c = CalMonthOf(CalAt(2027, 2, 1));
  for (int i = 0; i < 9; ++i) c.Appointments.Add(CalStep(CalAt(2027, 2, 10, 8 + i), 15));
  c.Appointments.Add(CalStep(CalAt(2027, 2, 11, 9), 15));
  // The nine entries of 10 February lead to three columns of 33.33 percent. The ninth, at index 8,
  // sits in row 2 and column 2, so its top is 2 * 25 = 50 and its left edge 66.66. The single
  // entry of the next day keeps the same narrow width, so boxes have one size across the month.
  const auto boxes = CalStyles(c.GetHtml(), "shortappoint");
  ASSERT_EQ(boxes.size(), 10u);
  EXPECT_EQ(boxes[0], "height: 25%; top: 0.00%; width: 33.33%; left: 0.00%;");
  EXPECT_EQ(boxes[8], "height: 25%; top: 50.00%; width: 33.33%; left: 66.66%;");
  EXPECT_EQ(boxes[9], "height: 25%; top: 0.00%; width: 33.33%; left: 0.00%;");
}

TEST(CalendarMonth, ReadOnlyDropsDayAndAppointmentLinks) {
  THtmlCalendar c = CalMonthOf(CalAt(2027, 2, 1));
  c.SetURL("add");
  c.Appointments.Add(CalStep(CalAt(2027, 2, 10, 9), 15));
  // Counts in the raw HTML instead of the parsed tree, so the searched links must be written with
  // "&amp;".
  auto count = [](const std::string& html, const std::string& what) {
    size_t n = 0;
    for (auto pos = html.find(what); pos != std::string::npos; pos = html.find(what, pos + 1)) ++n;
    return n;
  };
  std::string html = c.GetHtml();
  EXPECT_EQ(count(html, "<a href=\"add?date="), 28u);
  EXPECT_EQ(count(html, "<a href=\"/ris/schproste/edit?id=7&amp;\">"), 1u);
  EXPECT_EQ(CalHrefs(html)[0], "add?date=" + std::to_string(static_cast<int64_t>(CalAt(2027, 2, 1))) + "&");
  c.SetReadOnly(true);
  html = c.GetHtml();
  // In the month view read-only removes day links and appointment links alike, unlike the day
  // columns, whose bands stay linked. The box itself must remain, so that the appointment is still
  // seen.
  EXPECT_EQ(count(html, "<a "), 0u);
  EXPECT_EQ(CalStyles(html, "shortappoint").size(), 1u);
}

// The 9:00 step lies within the hours 8 to 17 and the 6:00 visit before them, so the week view
// draws a long box and a band box. The month view puts both in its short form, so the row texts
// pass through each kind of box.
TEST(CalendarMonth, TextsFromRowsStayText) {
  THtmlCalendar c = CalHours(8, 17);
  c.SetDate(CalAt(2026, 3, 11));
  c.Appointments.Add(CalStep(CalAt(2026, 3, 11, 9), 30, webtest::kHostile));
  auto visit = std::make_unique<TVisitAppointment>();
  visit->SetStart(CalAt(2026, 3, 11, 6));
  visit->SetPatientName(webtest::kHostile);
  visit->SetReferringPhysician(webtest::kHostile);
  c.Appointments.Add(std::move(visit));
  for (auto r : {TCalendarRange::crWeek, TCalendarRange::crMonth}) {
    c.SetRange(r);
    const std::string html = c.GetHtml();
    EXPECT_TRUE(webtest::Inert(html));
    // The escaped tag must be found in the output. Without this check a renderer that dropped the
    // text altogether would pass as well.
    EXPECT_NE(html.find("&lt;img"), std::string::npos);
  }
}

TEST(Appointments, TextsOfBothKinds) {
  TFormatSettings fs = DefaultFormatSettings;
  const std::string& de = webtest::TestLanguage();  // holds none of these texts: they stay English
  auto step = CalStep(CalAt(2026, 3, 11, 9, 5), 45, "O'Neil <A&B>");
  // The strings are compared exactly here, not by way of Dom, so escapes, spaces and punctuation
  // count. The title goes into an attribute, which is why quotes are escaped too: the apostrophe
  // becomes "&apos;".
  EXPECT_EQ(step->GetTitle(de, fs),
            "09:05 O&apos;Neil &lt;A&amp;B&gt;; 45 min; Modality: CT01; Scheduled Physician: Dr Who.");
  EXPECT_EQ(step->GetLongContent(de, fs), "Perf. Physician: Dr Who<br/>AE Title: CT01<br/>Modality: CT<br/>");
  EXPECT_EQ(step->GetLongHeader(de, fs), "O&apos;Neil &lt;A&amp;B&gt;");
  // The runs of spaces and the closing carriage return belong to the text; changing the line
  // structure of the short box changes this value.
  EXPECT_EQ(step->GetShortContent(de, fs), "     <strong>09:05     </strong> O&apos;Neil &lt;A&amp;B&gt; 45 min\r");

  TVisitAppointment visit;
  visit.SetStart(CalAt(2026, 3, 11, 14));
  visit.SetPatientName("A&B");
  visit.SetReferringPhysician("Dr <X>");
  visit.SetAdmittingDiagnoses("flu");
  // No duration was set, so the default of zero days is written as "0 min" rather than left out.
  EXPECT_EQ(visit.GetTitle(de, fs), "14:00 A&amp;B 0 min");
  EXPECT_EQ(visit.GetLongContent(de, fs),
            "Ref. Physician: Dr &lt;X&gt;<br/>Admitting Diagnoses Description : flu<br/>Visit Comments: <br/>");
  // The base class can be used directly and gives empty texts, so it can stand in a list without a
  // crash or stray markup.
  TAppointment plain;
  EXPECT_EQ(plain.GetTitle(de, fs) + plain.GetShortContent(de, fs) + plain.GetLongHeader(de, fs) +
                plain.GetLongContent(de, fs),
            "");
}

// An appointment joins its link by the same separator rule as the calendar, with a trailing
// "&amp;" after the last parameter.
TEST(Appointments, LinksAndClones) {
  TMWLAppointment a;
  a.Params = {"a=1", "b=2"};
  const std::pair<const char*, const char*> cases[] = {
      {"/ris/schproste/edit", "/ris/schproste/edit?a=1&amp;b=2&amp;"},
      {"/ris/schproste/edit?", "/ris/schproste/edit?a=1&amp;b=2&amp;"},
      {"/ris/schproste/edit?x=y", "/ris/schproste/edit?x=y&amp;a=1&amp;b=2&amp;"},
  };
  for (auto& [url, want] : cases) {
    a.SetURL(url);
    EXPECT_EQ(a.GetLink(), want);
  }
  a.SetRowId("R1");
  a.SetStationAETitle("MR2");
  a.SetDuration(0.5);
  auto clone = a.Clone();
  // The cast shows that Clone keeps the derived type although it returns a pointer to the base. If
  // a derived class did not override it, the copy would lose its own fields and its texts. RowId
  // appears in no text, so just reading the field shows that it was carried over.
  auto* mwl = dynamic_cast<TMWLAppointment*>(clone.get());
  ASSERT_NE(mwl, nullptr);
  EXPECT_EQ(mwl->RowId, "R1");
  EXPECT_EQ(mwl->StationAETitle, "MR2");
  EXPECT_EQ(mwl->Params, a.Params);
  EXPECT_EQ(mwl->Duration, 0.5);
  // The original is changed after cloning; a parameter list shared between the two would now show
  // three entries in the clone.
  a.Params.push_back("c=3");
  EXPECT_EQ(mwl->Params.size(), 2u) << "the clone keeps its own parameters";
  TVisitAppointment v;
  v.SetRowId("V9");
  auto vc = v.Clone();
  ASSERT_NE(dynamic_cast<TVisitAppointment*>(vc.get()), nullptr);
  EXPECT_EQ(dynamic_cast<TVisitAppointment*>(vc.get())->RowId, "V9");
}

TEST(Appointments, ListLookups) {
  TAppointmentList list;
  EXPECT_EQ(list.GetMaxPerDay(CalAt(2026, 3, 1), CalAt(2026, 3, 31)), 0);
  list.Add(CalStep(CalAt(2026, 3, 12, 9), 10));
  list.Add(CalStep(CalAt(2026, 3, 11, 11), 10));
  list.Add(CalStep(CalAt(2026, 3, 11, 9), 10));
  list.Add(CalStep(CalAt(2026, 3, 12, 8), 10));
  list.Add(CalStep(CalAt(2026, 3, 11, 10), 10));
  list.Add(CalStep(CalAt(2026, 2, 1, 10), 10));  // before the window
  // Of the six entries, three start on 11 March and two on 12 March, so the busiest day has three.
  // The entry of 1 February lies before the start day and is skipped. The list was filled out of
  // order, and the result does not depend on that.
  EXPECT_EQ(list.GetMaxPerDay(CalAt(2026, 3, 1), CalAt(2026, 3, 31)), 3);
  EXPECT_EQ(list.GetMaxPerDay(CalAt(2026, 3, 12), CalAt(2026, 3, 31)), 2);
  // The range ends on 5 March without entries of its own. The first later day with entries, 11
  // March, adds one before the walk stops, so the answer is 1 and not 0.
  EXPECT_EQ(list.GetMaxPerDay(CalAt(2026, 3, 1), CalAt(2026, 3, 5)), 1) << "the first later day counts once";
  EXPECT_EQ(list.GetItem(0).Start, CalAt(2026, 3, 12, 9)) << "lookups leave the order of the list";

  // The argument's time of 15:00 plays no part; the whole day is looked up, including entries
  // before it. The result holds sorted clones, so the list itself stays unsorted.
  const TAppointmentList day = list.GetDayList(CalAt(2026, 3, 11, 15));
  ASSERT_EQ(day.Count(), 3);
  EXPECT_EQ(day.GetItem(0).Start, CalAt(2026, 3, 11, 9));
  EXPECT_EQ(day.GetItem(2).Start, CalAt(2026, 3, 11, 11));
  EXPECT_EQ(list.GetDayList(CalAt(2026, 3, 13)).Count(), 0);
  // Six entries have the indexes 0 to 5, so 6 is the first one past the end.
  EXPECT_THROW(list.GetItem(6), EListError);
  EXPECT_THROW(list.GetItem(-1), EListError);

  // Back-to-back entries share a lane; entries outside the window take none.
  TAppointmentList lanes;
  // The entries are added in order of start because GetLaneCount expects a sorted list.
  lanes.Add(CalStep(CalAt(2026, 3, 11, 7), 300));
  lanes.Add(CalStep(CalAt(2026, 3, 11, 9), 60));
  lanes.Add(CalStep(CalAt(2026, 3, 11, 10), 60));
  lanes.Add(CalStep(CalAt(2026, 3, 11, 10, 30), 60));
  // From 9:00 the entry of 7:00 is ignored by its start, although it lasts until 12:00. The 9:00
  // and 10:00 entries share a lane and the one at 10:30 needs a second: two lanes, minus one.
  EXPECT_EQ(lanes.GetLaneCount(9 / 24.0, 17 / 24.0), 1);
  // From 7:00 the long entry holds a lane of its own until 12:00, the 9:00 and 10:00 entries share
  // the next and 10:30 needs a third: three lanes, minus one.
  EXPECT_EQ(lanes.GetLaneCount(7 / 24.0, 17 / 24.0), 2);
}

TEST(FilterBoxes, SelectBoxFormAndEscaping) {
  TSelectBox box;
  box.SetTitle("<b>Modalities</b>");
  box.SetSelectName("modality");
  box.SetSubmitCaption("Change");
  // The quote in the value would end the attribute if it were written as it stands, and the angle
  // brackets in the text would start a tag. The title above has markup too, but it is meant to be
  // passed through.
  box.Options = {{"all", "all"}, {"CT\"1", "CT <one>"}, {"MR", "MR"}};
  box.HiddenFields = {{"calrange", "week"}, {"caldate", "46000\"x"}};
  box.SetSelectedValue("CT\"1");
  const std::string want =
      "<div class=\"calendarselectbox\"><div class=\"\"><b>Modalities</b></div><div class=\"\">"
      "<form action=\"\" method=\"get\" name=\"selectbox\"><table><tbody><tr><td>"
      "<select id=\"modality\" name=\"modality\" onchange=\"this.form.submit()\">"
      "<option value=\"all\">all</option><option selected=\"selected\" value=\"CT&quot;1\">CT &lt;one&gt;</option>"
      "<option value=\"MR\">MR</option></select></td><td><input type=\"submit\" value=\"Change\"></td></tr>"
      "</tbody></table><input name=\"calrange\" type=\"hidden\" value=\"week\">"
      "<input name=\"caldate\" type=\"hidden\" value=\"46000&quot;x\"></form></div></div>";
  EXPECT_EQ(Dom(box.GetHtml()), Dom(want));

  box.SetSelectedValue("ct\"1");  // matches nothing exactly
  // The comparison is exact in upper and lower case, so no option is marked. A browser then shows
  // the first option of the drop-down as chosen.
  EXPECT_EQ(box.GetHtml().find("selected="), std::string::npos);

  TPhysicianSelectBox phys;
  phys.SetSelectName("physician");
  phys.Options = box.Options;
  phys.HiddenFields = box.HiddenFields;
  phys.SetTitle(box.Title);
  phys.SetSubmitCaption("Change");
  phys.SetSelectedValue("CT\"1");
  box.SetSelectName("physician");
  box.SetSelectedValue("CT\"1");
  // The hidden fields, options, title and captions are set to the same values in both boxes, so a
  // difference could come just from the radio part, which must write nothing while it has no
  // items.
  EXPECT_EQ(Dom(phys.GetHtml()), Dom(box.GetHtml())) << "no radio items: the plain select box";
  phys.SetRadioName("which");
  phys.AddRadio("sched", "Scheduled <x>", true);
  phys.AddRadio("perf", "Performing", false);
  const std::string html = phys.GetHtml();
  // The radio's value also serves as its id, which the label refers to, so a click on the caption
  // selects it. Like the drop-down, a change submits the form at once. Dom shows decoded text,
  // hence the plain angle brackets in the caption.
  EXPECT_NE(Dom(html).find("<input checked=\"checked\" id=\"sched\" name=\"which\" onchange=\"this.form.submit()\" "
                           "type=\"radio\" value=\"sched\"></input><label for=\"sched\">Scheduled <x></label>"),
            std::string::npos)
      << Dom(html);
  // An unselected item has no "checked" attribute at all, since HTML takes its mere presence as
  // checked.
  EXPECT_NE(Dom(html).find("<input id=\"perf\" name=\"which\" onchange=\"this.form.submit()\" type=\"radio\" "
                           "value=\"perf\"></input><label for=\"perf\">Performing</label>"),
            std::string::npos);
}

}  // namespace
}  // namespace vexo

namespace vexo {
namespace {

// The cells of one class below the navigation table, as (class, text, href).
struct TNavCell {
  // The text and target come from a link directly inside the cell; a cell without one leaves both
  // empty, even if it has plain text. With several links in a cell, as in the row of range links,
  // the last one wins.
  std::string cls, text, href;
};
std::vector<TNavCell> NavCells(const std::string& html) {
  webtest::detail::TParsed parsed(html);
  std::vector<TNavCell> out;
  webtest::detail::ForEachElement(parsed.Body(), [&](const GumboElement& e) {
    if (e.tag != GUMBO_TAG_TD) return;
    const GumboAttribute* c = gumbo_get_attribute(&e.attributes, "class");
    TNavCell cell{c ? c->value : "", "", ""};
    for (unsigned i = 0; i < e.children.length; ++i) {
      auto* n = static_cast<GumboNode*>(e.children.data[i]);
      if (n->type == GUMBO_NODE_ELEMENT && n->v.element.tag == GUMBO_TAG_A) {
        const GumboAttribute* h = gumbo_get_attribute(&n->v.element.attributes, "href");
        cell.href = h ? h->value : "";
        // Reads the link's single child as a text node, so it fits links that hold plain text and
        // no nested element.
        if (n->v.element.children.length == 1)
          cell.text = static_cast<GumboNode*>(n->v.element.children.data[0])->v.text.text;
      }
    }
    out.push_back(cell);
  });
  return out;
}

// Matches the start of the class attribute, so "date" also finds cells with added classes such as
// "date othermonth" or "date selected". Anchoring at the start keeps "week" from matching
// "calweek", the heading above the week numbers.
std::vector<TNavCell> NavOfClass(const std::vector<TNavCell>& cells, const std::string& prefix) {
  std::vector<TNavCell> out;
  for (auto& c : cells)
    if (c.cls.rfind(prefix, 0) == 0) out.push_back(c);
  return out;
}

std::string NavDay(int y, int m, int d) { return std::to_string(static_cast<int64_t>(EncodeDate(y, m, d))); }

TEST(NavCalendar, HeadRowsLinkRangesMonthsYearsAndToday) {
  // The calendar keeps a reference to the clock, so the clock is declared first and outlives it.
  // Its date is far from the displayed month, which shows that the today link follows the clock
  // and not the calendar's date.
  TFixedClock clock(EncodeDateTime(2026, 7, 4, 15, 30, 0, 0));
  THtmlNavCalendar nav(clock);
  nav.SetDate(EncodeDateTime(2028, 1, 31, 10, 0, 0, 0));
  nav.SetRange(TCalendarRange::crMonth);
  nav.SetLanguage(webtest::TestLanguage());
  nav.Params = {"modality=CT%2001"};
  const std::string html = nav.GetHtml();
  EXPECT_EQ(html.find('\n'), std::string::npos);
  EXPECT_EQ(html.back(), '\r');
  const auto cells = NavCells(html);
  const auto navs = NavOfClass(cells, "navrownav");
  ASSERT_EQ(navs.size(), 5u);
  const std::string tail = "&calrange=month&modality=CT%2001";
  // The five cells run from a year back through a month back, today and a month on to a year on.
  // They change just the date and keep the current range and the page parameters. The calendar's
  // own time of 10:00 and the clock's 15:30 do not reach the day numbers.
  EXPECT_EQ(navs[0].href, "?caldate=" + NavDay(2027, 1, 31) + tail);
  EXPECT_EQ(navs[1].href, "?caldate=" + NavDay(2027, 12, 31) + tail);
  EXPECT_EQ(navs[2].href, "?caldate=" + NavDay(2026, 7, 4) + tail);
  EXPECT_EQ(navs[3].href, "?caldate=" + NavDay(2028, 2, 29) + tail) << "31 January to 29 February of a leap year";
  EXPECT_EQ(navs[4].href, "?caldate=" + NavDay(2029, 1, 31) + tail);
  EXPECT_EQ(navs[0].text + navs[1].text + navs[3].text + navs[4].text, "<<<>>>");
  EXPECT_EQ(navs[2].text, "Today");

  const std::string dom = Dom(html);
  const std::string day = NavDay(2028, 1, 31);
  // The range links do the reverse: they keep the calendar's date and change the range.
  EXPECT_NE(dom.find("<td class=\"calrange\" colspan=\"8\"><a href=\"?caldate=" + day +
                     "&calrange=day&modality=CT%2001\">One day</a><a href=\"?caldate=" + day +
                     "&calrange=nextfourdays&modality=CT%2001\">Next four days</a><a href=\"?caldate=" + day +
                     "&calrange=fivedays&modality=CT%2001\">Five days</a><a href=\"?caldate=" + day +
                     "&calrange=week&modality=CT%2001\">One week</a><a href=\"?caldate=" + day +
                     "&calrange=month&modality=CT%2001\">One month</a></td>"),
            std::string::npos)
      << dom;
  EXPECT_NE(dom.find("<td class=\"title\" colspan=\"8\"><strong>January 2028</strong></td>"), std::string::npos);
  EXPECT_NE(dom.find("<tr class=\"daynamerow\"><td class=\"calweek\">CW</td><td class=\"dayname\">Mon</td>"
                     "<td class=\"dayname\">Tue</td><td class=\"dayname\">Wed</td><td class=\"dayname\">Thu</td>"
                     "<td class=\"dayname\">Fri</td><td class=\"dayname\">Sat</td><td class=\"dayname\">Sun</td></tr>"),
            std::string::npos);
  EXPECT_NE(dom.find("<div class=\"navcalendar\"><table cellpadding=\"0px\" cellspacing=\"0px\"><thead>"),
            std::string::npos);

  nav.SetDate(EncodeDate(2028, 2, 29));
  // A year back from 29 February lands on 28 February, because the day is cut to the length of the
  // target month instead of spilling into March.
  EXPECT_EQ(NavOfClass(NavCells(nav.GetHtml()), "navrownav")[0].href, "?caldate=" + NavDay(2027, 2, 28) + tail);
}

TEST(NavCalendar, WeekRowsOfFourAndSixWeeksWithIsoNumbers) {
  // The months are chosen for their edges: exactly four weeks, six weeks, and Januaries whose
  // first row belongs to week 53, 52 or 1. In January 2021 the row starts on 28 December, so four
  // days of the old year appear as "othermonth" and the numbering goes from 53 to 1.
  struct {
    TDateTime date;
    size_t weeks, other;
    std::vector<std::string> weekNumbers;
    std::string firstDay;
  } cases[] = {
      {EncodeDate(2027, 2, 17), 4, 0, {"5", "6", "7", "8"}, NavDay(2027, 2, 1)},
      {EncodeDate(2026, 3, 1), 6, 11, {"9", "10", "11", "12", "13", "14"}, NavDay(2026, 2, 23)},
      {EncodeDate(2021, 1, 10), 5, 4, {"53", "1", "2", "3", "4"}, NavDay(2020, 12, 28)},
      {EncodeDate(2023, 1, 1), 6, 11, {"52", "1", "2", "3", "4", "5"}, NavDay(2022, 12, 26)},
      {EncodeDate(2026, 1, 20), 5, 4, {"1", "2", "3", "4", "5"}, NavDay(2025, 12, 29)},
  };
  for (auto& k : cases) {
    THtmlNavCalendar nav;
    nav.SetDate(k.date);
    const auto cells = NavCells(nav.GetHtml());
    const auto weeks = NavOfClass(cells, "week");
    const auto dates = NavOfClass(cells, "date");
    ASSERT_EQ(weeks.size(), k.weeks) << k.date;
    EXPECT_EQ(dates.size(), 7 * k.weeks);
    std::vector<std::string> numbers;
    for (auto& w : weeks) numbers.push_back(w.text);
    EXPECT_EQ(numbers, k.weekNumbers) << k.date;
    const std::string navDate = "&navcaldate=" + std::to_string(static_cast<int64_t>(k.date));
    // The link of a week number opens the week view at the Monday of its row, even if that day
    // lies in the previous month. Such links also pass the calendar's own date as navcaldate,
    // which the links for months and ranges do not have.
    EXPECT_EQ(weeks[0].href, "?caldate=" + k.firstDay + "&calrange=week" + navDate);
    // The first date cell is that same Monday, and the calendar is in its default week range, so
    // both links agree.
    EXPECT_EQ(dates[0].href, weeks[0].href);
    size_t other = 0, selected = 0;
    for (auto& d : dates) {
      // The leading space makes the search match an added class after "date" and not the start of
      // the attribute.
      if (d.cls.find(" othermonth") != std::string::npos) ++other;
      if (d.cls.find(" selected") != std::string::npos) {
        ++selected;
        EXPECT_EQ(d.href, "?caldate=" + std::to_string(static_cast<int64_t>(k.date)) + "&calrange=week" + navDate);
      }
    }
    EXPECT_EQ(other, k.other) << k.date;
    // Exactly one cell is marked although the grid includes days of the neighbouring months, and
    // its link carries the calendar's date.
    EXPECT_EQ(selected, 1u);
  }
}

// The Thursday of a week decides its year. Sunday 3 January 2021 belongs to the week of Thursday
// 31 December 2020 and is still in week 53, while Monday 30 December 2024 belongs with Thursday 2
// January 2025 and is already in week 1.
TEST(NavCalendar, IsoWeekNumbersAtTheTurnOfTheYear) {
  const std::pair<TDateTime, int> cases[] = {
      {EncodeDate(2021, 1, 3), 53}, {EncodeDate(2021, 1, 4), 1},   {EncodeDate(2020, 12, 31), 53},
      {EncodeDate(2023, 1, 1), 52}, {EncodeDate(2024, 12, 30), 1}, {EncodeDate(2026, 6, 15), 25},
  };
  for (auto& [date, week] : cases) EXPECT_EQ(IsoWeekOfDate(date), week) << date;
  EXPECT_EQ(CalendarIncMonth(EncodeDate(2025, 3, 31), -1), EncodeDate(2025, 2, 28));
  // Thirteen months back from January 2025 pass two turns of the year: twelve lead to January 2024
  // and one more to December 2023.
  EXPECT_EQ(CalendarIncMonth(EncodeDate(2025, 1, 15), -13), EncodeDate(2023, 12, 15));
}

}  // namespace
}  // namespace vexo

namespace vexo {
namespace {

TEST(CalendarWindow, ViewNamesAndTheDaysEachViewShows) {
  const std::pair<const char*, TCalendarRange> names[] = {
      {"day", TCalendarRange::crDay},          {"fivedays", TCalendarRange::crFiveDays},
      {"week", TCalendarRange::crWeek},        {"month", TCalendarRange::crMonth},
      {"nextfourdays", TCalendarRange::crNextFourDays}, {"", TCalendarRange::crWeek},
      {"Week", TCalendarRange::crWeek},        {"Day", TCalendarRange::crWeek},
  };
  // Names that differ in case fall back to the week just as the empty name does, so "Day" does not
  // give the day view.
  for (auto& [name, range] : names) EXPECT_EQ(CalendarRangeByName(name), range) << name;

  // On a Sunday the week must reach back six days to Monday 9 March; counting Sunday as the first
  // day would give the following week. The five-day view then ends on Friday 13 March, before the
  // requested date itself. The time of 18:00 must not show in either limit.
  const TDateTime sunday = EncodeDateTime(2026, 3, 15, 18, 0, 0, 0);  // the week ends on it
  struct {
    TCalendarRange range;
    TDateTime first, last;
  } cases[] = {
      {TCalendarRange::crDay, EncodeDate(2026, 3, 15), EncodeDate(2026, 3, 15)},
      {TCalendarRange::crFiveDays, EncodeDate(2026, 3, 9), EncodeDate(2026, 3, 13)},
      {TCalendarRange::crWeek, EncodeDate(2026, 3, 9), EncodeDate(2026, 3, 15)},
      {TCalendarRange::crMonth, EncodeDate(2026, 2, 23), EncodeDate(2026, 4, 5)},
      {TCalendarRange::crNextFourDays, EncodeDate(2026, 3, 15), EncodeDate(2026, 3, 18)},
  };
  for (auto& k : cases) {
    const TCalendarWindow w = CalendarWindowOf(sunday, k.range);
    EXPECT_EQ(w.firstDay, k.first) << static_cast<int>(k.range);
    EXPECT_EQ(w.lastDay, k.last) << static_cast<int>(k.range);
  }
  // The other edge: a Monday is the start of its own week and does not move back seven days.
  const TCalendarWindow monday = CalendarWindowOf(EncodeDate(2026, 3, 9), TCalendarRange::crWeek);
  EXPECT_EQ(monday.firstDay, EncodeDate(2026, 3, 9));
}

}  // namespace
}  // namespace vexo
