// The worklist calendar below the RIS root, through a real web instance over a
// fresh database: scheduled steps written as the RIS writes them, pages read with curl.
#include "web/ris/RISCalendarPages.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "db/DBInterface.h"
#include "base/DateTime.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/db/RisRowsTestSupport.h"
#include "testkit/ris/RisSiteTest.h"
#include "web/HttpUtils.h"

using namespace vexo;
using namespace vexo::testkit;
using vexo::webtest::TAnswer;

namespace {

// Fixture for the worklist tests and, through VisitCalendarTest, for the visit tests too. SetUp
// leaves one patient with three scheduled steps, and the counts and link texts in the tests depend
// on exactly these rows, so a changed or added step here shifts expectations further down.
class MwlCalendarTest : public rissite::TRisSiteTest {
 protected:
  // The site has to be open before the rows are stored, because the store helpers write through
  // its database.
  void SetUp() override {
    VEXO_REQUIRE_TOOL("curl");
    OpenRisSite();
    // A fatal assertion in SetUp makes gtest skip the test body, so no test goes on to request
    // pages from a site that did not start. TearDown still runs.
    ASSERT_FALSE(base.empty());
    const std::string patient = dbtest::StoreRisPatient(*db, "Doe^Jane", "P1");
    // SPS1 and SPS2 share 11 March but differ in station, which lets the station filter tell them
    // apart. SPS3 is at CT1 like SPS1 but on 20 March, in the following week, so both the day view
    // and the week view of the 11th must leave it out.
    dbtest::StoreRisStep(*db, patient, {"ACC1", "RP1", "1.2.3.1", "SPS1", "CT1", "CT", "20260311", "103000"});
    dbtest::StoreRisStep(*db, patient, {"ACC2", "RP2", "1.2.3.2", "SPS2", "MR1", "MR", "20260311", "140000"});
    dbtest::StoreRisStep(*db, patient, {"ACC3", "RP3", "1.2.3.3", "SPS3", "CT1", "CT", "20260320", "090000"});
    // Calendar addresses carry a day as a whole day number, not as a formatted date. The cast
    // drops the fraction, so the text can be pasted into requests and compared with links as it
    // is.
    day = std::to_string(static_cast<int64_t>(EncodeDate(2026, 3, 11)));
  }
  void TearDown() override { CloseRisSite(); }
  // The search field setting names 00100010, the same tag the patient searches in the visit tests
  // ask for as "00100010.fn:1".
  std::string Login(const std::string& login, const std::vector<std::string>& rights) {
    return LoginAccount(login, rights, {{"rispat.searchfields.1", "00100010"}});
  }
  TAnswer Get(const std::string& cookie, const std::string& path) { return GetAs(cookie, path); }

  // 11 March 2026 as a decimal day number, set in SetUp and used both in requests and in the
  // expected links.
  std::string day;
};

// The two accounts differ in ris_writeto alone, so any difference between their pages comes from
// that right.
const std::vector<std::string> kCalWriter = {"web_access", "ris_readfrom", "ris_writeto"};
const std::vector<std::string> kCalReader = {"web_access", "ris_readfrom"};

// Checks which steps the day view draws, where it places them and what its links carry. For the
// position, 10:30 is one and a half rows below 9:00, so the top is 6 + 1.5 x 11 = 22.50, and a
// quarter of an hour is 11 / 4 = 2.75 high.
TEST_F(MwlCalendarTest, DayViewShowsTheStepsOfTheDayLinkedToTheirPage) {
  const std::string cookie = Login("clerk", kCalWriter);
  TAnswer page = Get(cookie, "ris/mwlcal/?calrange=day&caldate=" + day);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(webtest::CountOccurrences(page.body, "class=\"longappoint\""), 2) << page.body;
  EXPECT_EQ(page.body.find("SPS3"), std::string::npos) << "a step of another day";
  // 10:30 with hours 9 to 16: head 6, rows of 11; 15 minutes by default.
  EXPECT_NE(page.body.find("style=\"z-index: 20; height: 2.75%; top: 22.50%; width: 90.00%; left: 0.00%;\""),
            std::string::npos)
      << page.body;
  // The whole back address is one encoded value, so its inner "&" appears as %26 and its "=" as
  // %3D. Appointment links put caldate before calrange, while the slot links checked below have
  // them the other way round; the comparison is textual, so the order matters.
  const std::string back = "backurl=ris%2Fmwlcal%2F%3Fcaldate%3D" + day + "%26calrange%3Dday%26";
  // The text stops after "SERVERPATID=" because that value is a database key which the fixture
  // does not keep.
  EXPECT_NE(page.body.find("<a href=\"/ris/schproste/edit?00400100_00400009=SPS1&amp;SERVERPATID="), std::string::npos);
  EXPECT_NE(page.body.find(back), std::string::npos) << page.body;
  // Free slots lead to this page's "addappointment" with the day, the minute and the way back.
  EXPECT_NE(page.body.find("<a href=\"addappointment?date=" + day + "&amp;time=630&amp;backurl=ris%2Fmwlcal%2F%3F"
                           "calrange%3Dday%26caldate%3D" + day + "&amp;\">"),
            std::string::npos);
  EXPECT_NE(page.body.find("file?name=web/layouts/default/calendar.css"), std::string::npos);
  EXPECT_NE(page.body.find("class=\"navcalendar\""), std::string::npos);
  EXPECT_NE(page.body.find("<select name=\"modality\" id=\"modality\""), std::string::npos);
}

// Runs in the week view, which still holds just the two steps of the 11th. The value "all" has to
// behave like no filter, and a physician without steps has to give an empty calendar, not an
// error.
TEST_F(MwlCalendarTest, StationAndPhysicianFiltersNarrowTheSteps) {
  const std::string cookie = Login("clerk", kCalWriter);
  struct {
    std::string query;
    int boxes;
    bool ct, mr;
  } cases[] = {
      {"&modality=MR1", 1, false, true},
      {"&modality=CT1&physician=all", 1, true, false},
      {"&modality=all&physician=all", 2, true, true},
      {"&physician=Nobody", 0, false, false},
  };
  for (auto& k : cases) {
    TAnswer page = Get(cookie, "ris/mwlcal/?calrange=week&caldate=" + day + k.query);
    ASSERT_EQ(page.status, 200) << k.query << page.body;
    EXPECT_EQ(webtest::CountOccurrences(page.body, "class=\"longappoint\""), k.boxes) << k.query;
    EXPECT_EQ(page.body.find("SPS1") != std::string::npos, k.ct) << k.query;
    EXPECT_EQ(page.body.find("SPS2") != std::string::npos, k.mr) << k.query;
  }
  // The filter travels in the slot links, encoded once.
  TAnswer page = Get(cookie, "ris/mwlcal/?calrange=day&caldate=" + day + "&modality=C%26T");
  // The station here is "C&T". Left raw, its ampersand would end the parameter; encoded twice, it
  // would read C%2526T. Minute 540 is 9:00, the first hour shown.
  EXPECT_NE(page.body.find("time=540&amp;modality=C%26T&amp;backurl="), std::string::npos) << page.body;
}

// The way back that slot and appointment links carry, followed as an address
// (as the redirect after a save does), shows the same day, view and filters.
TEST_F(MwlCalendarTest, TheWayBackShowsTheSameViewAgain) {
  const std::string cookie = Login("clerk", kCalWriter);
  TAnswer page = Get(cookie, "ris/mwlcal/?calrange=day&caldate=" + day + "&physician=all&modality=CT1");
  ASSERT_EQ(page.status, 200);
  // Minute 600 is the free slot at 10:00. The second text is wrapped in std::string because the
  // elements of a braced list must share one type, and the first is already a std::string from the
  // concatenation.
  for (const std::string& link : {"<a href=\"addappointment?date=" + day + "&amp;time=600&amp;",
                                 std::string("<a href=\"/ris/schproste/edit?00400100_00400009=SPS1&amp;")}) {
    const size_t at = page.body.find(link);
    ASSERT_NE(at, std::string::npos) << link << page.body;
    // The 8 is the length of "backurl=", so the value starts right behind it.
    const size_t from = page.body.find("backurl=", at) + 8;
    // The encoded value holds no raw "&" or quote, so the first of them ends it. Decoding once, as
    // a server does with a parameter, must give a usable path such as ris/mwlcal/?caldate=...; a
    // doubly encoded value would keep its %26 and lose the view and filters.
    const std::string back = DecodeFormValue(page.body.substr(from, page.body.find_first_of("&\"", from) - from));
    TAnswer again = Get(cookie, back);
    ASSERT_EQ(again.status, 200) << back;
    EXPECT_NE(again.body.find("00400100_00400009=SPS1&amp;"), std::string::npos) << back << ": the day";
    EXPECT_EQ(again.body.find("00400100_00400009=SPS2&amp;"), std::string::npos) << back << ": the station filter";
    // A single day column proves the day view; a fallback to the week would draw more.
    EXPECT_EQ(webtest::CountOccurrences(again.body, "class=\"DayColumn\""), 1) << back << ": the view";
    // The station filter is CT1, so a selected "all" shows that the physician filter came back as
    // well.
    EXPECT_NE(again.body.find("<option value=\"all\" selected=\"selected\">"), std::string::npos) << back;
  }
}

// Reading still shows both steps, but as plain boxes without links.
TEST_F(MwlCalendarTest, ReadersSeeNoLinksAndCannotBook) {
  const std::string cookie = Login("viewer", kCalReader);
  TAnswer page = Get(cookie, "ris/mwlcal/?calrange=day&caldate=" + day);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(webtest::CountOccurrences(page.body, "class=\"longappoint\""), 2);
  EXPECT_EQ(page.body.find("time=630"), std::string::npos);
  EXPECT_EQ(page.body.find("/ris/schproste/edit?"), std::string::npos);
  TAnswer booking = Get(cookie, "ris/mwlcal/addappointment?date=" + day + "&time=630");
  // Neither a page nor a redirect into the patient search is accepted; which refusal status comes
  // back is left open.
  EXPECT_NE(booking.status, 200);
  EXPECT_NE(booking.status, 303);
}

// Every view of both calendars, as a reader sees it: no link leads into a booking,
// a form or the booking's patient search (each answers a reader with a refusal), and
// the search itself is refused too.
TEST_F(MwlCalendarTest, AReaderSeesNoLinkThatLeadsToARefusal) {
  const std::string reader = Login("viewer", kCalReader);
  const std::string writer = Login("clerk", kCalWriter);
  for (const std::string calendar : {"mwlcal", "visitcal"}) {
    for (const std::string view : {"day", "week", "month"}) {
      const std::string path = "ris/" + calendar + "/?calrange=" + view + "&caldate=" + day;
      TAnswer page = Get(reader, path);
      ASSERT_EQ(page.status, 200) << path;
      // These are searched for in the whole page, menus included, not just in the calendar grid.
      for (const std::string refused : {"addappointment", "/edit?", "/add?", "query?"})
        EXPECT_EQ(page.body.find(refused), std::string::npos) << path << " links to " << refused << page.body;
      // The writer's page of the same view has them.
      TAnswer own = Get(writer, path);
      // Guards the checks above: a view that drew no slots at all would pass them for the reader,
      // but fails here.
      EXPECT_NE(own.body.find("addappointment?date="), std::string::npos) << path;
    }
    // "Doe" matches the stored patient Doe^Jane, so a search that did run would have a result
    // whose booking link the next checks would find.
    TAnswer search = Get(reader, "ris/" + calendar + "/query?00100010.fn:1=Doe&date=" + day);
    EXPECT_NE(search.status, 200) << calendar;
    EXPECT_EQ(search.body.find("addappointselecttype"), std::string::npos) << calendar;
    EXPECT_EQ(search.body.find("/ris/visit/add?"), std::string::npos) << calendar;
  }
}

// Both calendars, for a reader and for a writer (whose menu entry is a drop-down
// holding the calendar and "Add Patient"), are drawn in the page frame: head with
// title and style sheet, the menus, and the way back to the calendar in the menu.
TEST_F(MwlCalendarTest, BothCalendarsAreDrawnInThePageFrame) {
  const std::string reader = Login("viewer", kCalReader);
  const std::string writer = Login("clerk", kCalWriter);
  for (const std::string calendar : {"mwlcal", "visitcal"}) {
    // The first pair spells out its type so that the braced list can be deduced; the second
    // converts to it.
    for (const auto& [who, cookie] : {std::pair<std::string, std::string>{"reader", reader}, {"writer", writer}}) {
      const std::string path = "ris/" + calendar + "/?calrange=week&caldate=" + day;
      TAnswer page = Get(cookie, path);
      ASSERT_EQ(page.status, 200) << who << " " << path;
      const std::string where = who + " " + path + "\n" + page.body;
      // Searching backwards from position 0 can match at the very start alone, so this means
      // "begins with": nothing may be sent ahead of the document type.
      EXPECT_EQ(page.body.rfind("<!DOCTYPE html>", 0), 0u) << where;
      EXPECT_NE(page.body.find("<title>"), std::string::npos) << where;
      EXPECT_NE(page.body.find("format.css\" />"), std::string::npos) << where;
      EXPECT_NE(page.body.find("<nav class=\"navbar"), std::string::npos) << where;
      EXPECT_NE(page.body.find("href=\"/ris/" + calendar + "/\""), std::string::npos) << where;
      EXPECT_EQ(page.body.find("Unable to use toggle as link"), std::string::npos) << where;
    }
  }
}

TEST_F(MwlCalendarTest, AFreeSlotLeadsToThePatientSearchWithTheCarriedValues) {
  // The 303 is seen directly because the request helper does not follow the redirect.
  const std::string cookie = Login("clerk", kCalWriter);
  TAnswer slot = Get(cookie, "ris/mwlcal/addappointment?date=" + day + "&time=630&modality=CT1&backurl=ris%2Fmwlcal%2F");
  EXPECT_EQ(slot.status, 303) << slot.body;
  // A location header is not HTML, so the parameters are joined by a plain "&" here, while the
  // values stay encoded.
  EXPECT_NE(slot.Header("location").find("query?date=" + day + "&time=630&modality=CT1&backurl=ris%2Fmwlcal%2F"),
            std::string::npos)
      << slot.Header("location");
  // With SERVERPATID in the request the patient counts as chosen, so the page answers itself
  // instead of redirecting to the search.
  TAnswer chosen = Get(cookie, "ris/mwlcal/addappointment?date=" + day + "&SERVERPATID=5");
  EXPECT_EQ(chosen.status, 200);
  // caldate must be a day number; a word must not quietly fall back to today.
  TAnswer bad = Get(cookie, "ris/mwlcal/?caldate=tomorrow");
  EXPECT_NE(bad.status, 200);
}

}  // namespace

namespace {

// Inherits the site, the login and the scheduled steps. Those steps must not show up in the visit
// calendar, so the counts below cover stored visits alone. The base's tests are not run again for
// this class.
class VisitCalendarTest : public MwlCalendarTest {
 protected:
  // An empty end date or time leaves the element out of the data set instead of storing it empty,
  // which is how a visit without a stored end is made.
  void StoreVisit(const std::string& patient, const std::string& admission, const std::string& date,
                  const std::string& time, const std::string& physician, const std::string& endDate = "",
                  const std::string& endTime = "") {
    TDicomDataset visit;
    dbtest::SetText(visit, tagAdmissionID, admission);
    dbtest::SetText(visit, tagAdmittingDate, date);
    dbtest::SetText(visit, tagAdmittingTime, time);
    if (!endDate.empty()) dbtest::SetText(visit, tagDischargeDate, endDate);
    if (!endTime.empty()) dbtest::SetText(visit, 0x00380032, endTime);
    dbtest::SetText(visit, tagReferringPhysicianName, physician);
    // The angle brackets are there on purpose: they show whether the page escapes the text.
    dbtest::SetText(visit, 0x00081080, "Fever <high>");
    dbtest::StoreRisRecord<TVisitDatasetDBMap>(*db, visit, patient);
  }
};

TEST_F(VisitCalendarTest, VisitsByAdmissionFilteredByPhysicianLinkToTheVisitForm) {
  const std::string patient = dbtest::StoreRisPatient(*db, "Roe^Rick", "P2");
  // The ampersand in "A&1" tests the encoding of the identifier in the link, where it must become
  // A%261.
  StoreVisit(patient, "A&1", "20260311", "100000", "Who^Doctor", "20260311", "120000");
  StoreVisit(patient, "A2", "20260311", "140000", "House^Greg");
  // Outside the day view of 11 March, but inside the month grid used at the end of this test.
  StoreVisit(patient, "A3", "20260401", "090000", "Who^Doctor");
  const std::string cookie = Login("clerk", kCalWriter);
  TAnswer page = Get(cookie, "ris/visitcal/?calrange=day&caldate=" + day);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(webtest::CountOccurrences(page.body, "class=\"longappoint\""), 2) << page.body;
  // 10:00 to 12:00 with hours 9 to 16: top 6 + 11, two rows high; 14:00 lasts the default 15 minutes.
  EXPECT_NE(page.body.find("style=\"z-index: 20; height: 22.00%; top: 17.00%;"), std::string::npos) << page.body;
  // Five rows below 9:00 gives 6 + 5 x 11 = 61.00.
  EXPECT_NE(page.body.find("style=\"z-index: 20; height: 2.75%; top: 61.00%;"), std::string::npos);
  EXPECT_NE(page.body.find("<a href=\"/ris/visit/edit?00380010=A%261&amp;SERVERPATID="), std::string::npos);
  EXPECT_NE(page.body.find("Fever &lt;high&gt;"), std::string::npos);
  // Checked besides the escaped form, since a page could contain both.
  EXPECT_EQ(page.body.find("Fever <high>"), std::string::npos);

  // %5E is the "^" between the name parts; the filter has to match the stored name after decoding.
  TAnswer filtered = Get(cookie, "ris/visitcal/?calrange=day&caldate=" + day + "&physician=House%5EGreg");
  ASSERT_EQ(filtered.status, 200);
  EXPECT_EQ(webtest::CountOccurrences(filtered.body, "class=\"longappoint\""), 1);
  EXPECT_NE(filtered.body.find("00380010=A2&amp;"), std::string::npos);
  EXPECT_NE(filtered.body.find("time=540&amp;physician=House%5EGreg&amp;backurl="), std::string::npos);
  // 31 March 2026 is a Tuesday, so the last week row also holds Wednesday 1 April and with it A3.
  // The month view draws its entries with another class than the day view.
  TAnswer all = Get(cookie, "ris/visitcal/?calrange=month&caldate=" + day + "&physician=all");
  EXPECT_EQ(webtest::CountOccurrences(all.body, "class=\"shortappoint\""), 3) << "the month grid reaches into April";
}

TEST_F(VisitCalendarTest, AFreeSlotLeadsToTheSearchAndFoundPatientsToThePresetVisitForm) {
  const std::string cookie = Login("clerk", kCalWriter);
  // Minute 1430 is 23:50, chosen so that the default length crosses midnight.
  TAnswer slot = Get(cookie, "ris/visitcal/addappointment?date=" + day + "&time=1430&physician=Who%5EDoctor");
  EXPECT_EQ(slot.status, 303);
  EXPECT_NE(slot.Header("location").find("query?date=" + day + "&time=1430&physician=Who%5EDoctor"),
            std::string::npos)
      << slot.Header("location");
  // The found patient leads to the visit form with admission, discharge and physician preset
  // in the user's formats; 23:50 with the default 15 minutes ends at 00:05 of the next day.
  const std::string patient = dbtest::StoreRisPatient(*db, "Roe^Rick", "P2");
  // Asks for the address the redirect leads to, with the name to search for added.
  TAnswer found = Get(cookie, "ris/visitcal/query?00100010.fn:1=Roe&date=" + day + "&time=1430&physician=Who%5EDoctor");
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_NE(found.body.find("href=\"/ris/visit/add?SERVERPATID=" + patient + "&amp;00380020=11.03.2026&amp;"
                            "00380021="),
            std::string::npos)
      << found.body;
  // 1430 + 15 = 1445, which is 1440 + 5: the end moves to the next day at 00:05, so the date has
  // to change along with the time. The colon is encoded as %3A.
  EXPECT_NE(found.body.find("&amp;00380030=12.03.2026&amp;00380032=00%3A05"), std::string::npos) << found.body;
  // The physician appears twice: as 00080090 to fill the form field, and as "physician" among the
  // carried calendar values.
  EXPECT_NE(found.body.find("&amp;00080090=Who%5EDoctor&amp;date=" + day + "&amp;time=1430&amp;physician=Who%5EDoctor"),
            std::string::npos);
  TAnswer all = Get(cookie, "ris/visitcal/query?00100010.fn:1=Roe&date=" + day + "&time=1430&physician=all");
  EXPECT_NE(all.body.find("/ris/visit/add?SERVERPATID="), std::string::npos);
  // "all" is a filter choice and not a name, so it must not be preset as the visit's physician.
  EXPECT_EQ(all.body.find("00080090="), std::string::npos);
  TAnswer reader = Get(Login("viewer", kCalReader), "ris/visitcal/addappointment?date=" + day);
  EXPECT_NE(reader.status, 303);
}

}  // namespace
