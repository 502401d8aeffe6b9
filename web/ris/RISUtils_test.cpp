// The state lookups of performed procedure steps and the box "Procedure Steps",
// over a fresh database with RIS rows written as the RIS writes them.
#include "web/ris/RISUtils.h"

#include <gtest/gtest.h>

#include <regex>

#include "db/DBInterface.h"
#include "base/DateTime.h"
#include "session/SessionInfo.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/db/RisRowsTestSupport.h"

using namespace vexo;

namespace {

TEST(MPPSStatusText, TermsAreReadWhateverTheCaseAndAnythingElseIsNotStarted) {
  const std::vector<std::pair<std::string, TMPPSStatus>> cases = {
      {"COMPLETED", mppsCompleted},       {"completed", mppsCompleted},   {"In Progress", mppsInProgress},
      {"DISCONTINUED", mppsDiscontinued}, {"", mppsNotStarted},           {"SCHEDULED", mppsNotStarted},
      {"INPROGRESS", mppsNotStarted},     {" COMPLETED", mppsNotStarted},
  };
  for (const auto& [text, state] : cases) EXPECT_EQ(MPPSStatusFromText(text), state) << text;
}

// The window of the patient's step list over newest-first start days.
TEST(MWLStatusWindow, KeepsTheNewestRowsAndEveryStepFromTodayOn) {
  const TDateTime today = EncodeDate(2026, 6, 15);
  auto days = [&](int future, int onToday, int past) {
    std::vector<TDateTime> out;
    for (int i = 0; i < future; ++i) out.push_back(today + future - i);
    for (int i = 0; i < onToday; ++i) out.push_back(today);
    for (int i = 0; i < past; ++i) out.push_back(today - 1 - i);
    return out;
  };
  struct TCase {
    const char* name;
    std::vector<TDateTime> days;
    int first, last;
  };
  const std::vector<TCase> cases = {
      // 12 steps, 2 from today on: the 8 oldest-shown rows at the end of the list.
      {"two from today", days(1, 1, 10), 4, 11},
      // 10 of 12 from today on: from the first row dated today to the end.
      {"ten from today", days(6, 4, 2), 6, 11},
      {"ten in the future", days(10, 0, 2), 10, 11},
      {"fewer than the window", days(1, 1, 3), 0, 4},
      {"all past", days(0, 0, 12), 4, 11},
      // Neither past nor future rows: the newest-first rule again.
      {"all today", days(0, 12, 0), 4, 11},
      {"empty", {}, 0, -1},
  };
  for (const auto& c : cases) {
    int first = -7, last = -7;
    MWLStatusWindow(c.days, today, 8, first, last);
    EXPECT_EQ(first, c.first) << c.name;
    EXPECT_EQ(last, c.last) << c.name;
  }
}

TEST(MWLStatusHtmlList, StartDateZeroOnAFreshListLeavesTheFilterOff) {
  TMWLStatusHtmlList list;
  list.SetStartDate(0);
  EXPECT_FALSE(list.FilterByDate);
  list.SetStartDate(EncodeDate(2026, 6, 15) + 0.75);
  EXPECT_TRUE(list.FilterByDate);
  EXPECT_EQ(list.StartDate, EncodeDate(2026, 6, 15));
}

class RisStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = dbtest::OpenFacade(fresh.path);
    session.Layout = "layouts/default/";
    session.FormatSettings.ShortDateFormat = "dd.mm.yyyy";
    session.FormatSettings.DateSeparator = '.';
  }
  std::string Html(TMWLStatusHtmlList& list, int maxCount) {
    std::string html;
    list.SetClock(&clock);
    list.GetHtml(html, *db, maxCount);
    return html;
  }
  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
  }
  // "yyyymmdd" of today plus days.
  std::string Day(int days) const { return FormatDateTime("yyyymmdd", clock.Now() + days); }

  dbtest::TFreshDatabase fresh;
  std::unique_ptr<TDBInterface> db;
  TSessionInfo session;
  TFixedClock clock{EncodeDateTime(2026, 6, 15, 10, 0, 0, 0)};
};

// Several performed steps of one thing: the highest state counts, in whichever
// order they are found, also for a scheduled step named twice.
TEST_F(RisStatusTest, LookupsGiveTheHighestStateOfThePerformedSteps) {
  dbtest::StoreRisMPPS(*db, "COMPLETED", "SPS-A", "1.2.3.1");
  dbtest::StoreRisMPPS(*db, "DISCONTINUED", "SPS-A", "1.2.3.1");
  dbtest::StoreRisMPPS(*db, "DISCONTINUED", "SPS-B", "1.2.3.2");
  dbtest::StoreRisMPPS(*db, "COMPLETED", "SPS-B", "1.2.3.2");
  dbtest::StoreRisMPPS(*db, "in progress", "SPS-C", "1.2.3.3");
  dbtest::StoreRisMPPS(*db, "SOMETHING", "SPS-D", "1.2.3.4");
  EXPECT_EQ(GetStudyMPPSStatus("1.2.3.1", *db), mppsCompleted);
  EXPECT_EQ(GetStudyMPPSStatus("1.2.3.2", *db), mppsCompleted);
  EXPECT_EQ(GetStudyMPPSStatus("1.2.3.3", *db), mppsInProgress);
  EXPECT_EQ(GetStudyMPPSStatus("1.2.3.4", *db), mppsNotStarted);
  EXPECT_EQ(GetStudyMPPSStatus("9.9", *db), mppsNotStarted);
  EXPECT_EQ(GetStudyMPPSStatus("", *db), mppsNotStarted);
  EXPECT_EQ(GetSPSMPPSStatus("SPS-A", "1.2.3.1", *db), mppsCompleted);
  EXPECT_EQ(GetSPSMPPSStatus("SPS-B", "1.2.3.2", *db), mppsCompleted);
  EXPECT_EQ(GetSPSMPPSStatus("SPS-C", "1.2.3.3", *db), mppsInProgress);
  EXPECT_EQ(GetSPSMPPSStatus("", "1.2.3.1", *db), mppsNotStarted);
  // A step ID is unique only within its order: another study's step of that ID is not this one.
  EXPECT_EQ(GetSPSMPPSStatus("SPS-C", "1.2.3.1", *db), mppsNotStarted);
  EXPECT_EQ(GetSPSMPPSStatus("SPS-C", "", *db), mppsNotStarted);
  // One that names no study counts for the step ID it names.
  dbtest::StoreRisMPPS(*db, "IN PROGRESS", "SPS-E", "");
  EXPECT_EQ(GetSPSMPPSStatus("SPS-E", "1.2.3.5", *db), mppsInProgress);

  // An order: the highest state over the studies of its requested procedures.
  const std::string patient = dbtest::StoreRisPatient(*db, "Doe^John", "P1");
  dbtest::StoreRisStep(*db, patient, {"ACC1", "RP1", "1.2.3.3", "S1", "CT1", "CT", Day(0)});
  TDicomDataset second;
  dbtest::SetText(second, tagRequestedProcedureID, "RP2");
  dbtest::SetText(second, tagAccessionNumber, "ACC1");
  dbtest::SetText(second, tagStudyInstanceUID, "1.2.3.1");
  dbtest::StoreRisRecord<TReqProcedureDatasetDBMap>(*db, second, patient);
  dbtest::StoreRisStep(*db, patient, {"ACC2", "RP3", "1.2.3.9", "S3", "CT1", "CT", Day(0)});
  EXPECT_EQ(GetAccessionMPPSStatus("ACC1", *db), mppsCompleted);
  EXPECT_EQ(GetAccessionMPPSStatus("ACC2", *db), mppsNotStarted);
  EXPECT_EQ(GetAccessionMPPSStatus("NONE", *db), mppsNotStarted);
}

// The start page's list: from the start date up to today, newest first, dates shown
// or not, a step named by two performed steps listed once with the highest state,
// values escaped and link parameters encoded.
TEST_F(RisStatusTest, StartPageListRunsFromTheStartDateToTodayWithEscapedValues) {
  const std::string doe = dbtest::StoreRisPatient(*db, "Doe^<b>John</b>", "P1");
  dbtest::StoreRisStep(*db, doe, {"A1", "RP&1", "1.9.1", "SPS 1&x", "CT<1>", "CT", Day(0), "093000", "Head \"CT\""});
  dbtest::StoreRisStep(*db, doe, {"A2", "RP2", "1.9.2", "SPS2", "MR1", "MR", Day(-3), "080000"});
  dbtest::StoreRisStep(*db, doe, {"A3", "RP3", "1.9.3", "SPS3", "MR1", "MR", Day(-8)});
  dbtest::StoreRisStep(*db, doe, {"A4", "RP4", "1.9.4", "SPS4", "MR1", "MR", Day(1)});
  dbtest::StoreRisMPPS(*db, "DISCONTINUED", "SPS2", "1.9.2");
  dbtest::StoreRisMPPS(*db, "COMPLETED", "SPS2", "1.9.2");

  TMWLStatusHtmlList list;
  list.SetBaseUrl("/");
  list.SetBackUrl("ris/main");
  list.SetSession(&session);
  list.SetStartDate(clock.Now() - 7);
  list.SetShowDate(true);
  const std::string html = Html(list, TMWLStatusHtmlList::kAllRows);

  EXPECT_NE(html.find("<h3>Procedure Steps</h3>\nTotal: 2\n"), std::string::npos) << html;
  EXPECT_EQ(Count(html, "class=\"contentitem\""), 2) << html;
  // Today's step first, with its date and time, then the one of three days ago.
  const size_t today = html.find(">15.06.2026 09:30");
  const size_t earlier = html.find(">12.06.2026 08:00");
  ASSERT_NE(today, std::string::npos) << html;
  ASSERT_NE(earlier, std::string::npos) << html;
  EXPECT_LT(today, earlier);
  EXPECT_EQ(html.find("SPS3"), std::string::npos);
  EXPECT_EQ(html.find("SPS4"), std::string::npos);
  // Not started: the edit link, parameters encoded; the red icon.
  EXPECT_NE(html.find("<a href=\"/ris/schproste/edit?00400100_00400009=SPS%201%26x&amp;00401001=RP%261&amp;"
                      "00080050=A1&amp;SERVERPATID=" + doe + "&amp;backurl=ris%2Fmain\">"),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("src=\"/file?name=web/layouts/default/roundred.png\" alt=\"status\" title=\"Not started\""),
            std::string::npos);
  // Completed beats discontinued: one row, the read-only link, the green icon.
  EXPECT_NE(html.find("/ris/schproste/dataset?00400100_00400009=SPS2&amp;"), std::string::npos) << html;
  EXPECT_EQ(html.find("/ris/schproste/edit?00400100_00400009=SPS2&amp;"), std::string::npos);
  EXPECT_NE(html.find("roundgreen.png\" alt=\"status\" title=\"Completed\""), std::string::npos);
  EXPECT_EQ(html.find("roundblack.png"), std::string::npos);
  // Names and other values as text.
  EXPECT_NE(html.find(">&lt;b&gt;John&lt;/b&gt; Doe</a>"), std::string::npos) << html;
  EXPECT_EQ(html.find("<b>John"), std::string::npos);
  EXPECT_NE(html.find("<strong>CT&lt;1&gt;</strong>"), std::string::npos);
  EXPECT_NE(html.find("<strong>Head &quot;CT&quot;</strong>."), std::string::npos);
  EXPECT_NE(html.find("<a href=\"/ris/rispat/details?SERVERPATID=" + doe + "\">"), std::string::npos);

  // Without dates: times only, from today on.
  TMWLStatusHtmlList todayOnly;
  todayOnly.SetBaseUrl("/");
  todayOnly.SetSession(&session);
  todayOnly.SetStartDate(clock.Now());
  todayOnly.SetShowDate(false);
  const std::string times = Html(todayOnly, TMWLStatusHtmlList::kAllRows);
  EXPECT_NE(times.find("Total: 1\n"), std::string::npos) << times;
  EXPECT_TRUE(std::regex_search(times, std::regex(">09:30(:00)?</a>"))) << times;
  EXPECT_EQ(times.find("15.06.2026"), std::string::npos);
  EXPECT_EQ(times.find("backurl"), std::string::npos);
}

// The patient's list: every step of the patient, also future ones; a window of 8
// rows, while "Total" counts all of them; no patient name link.
TEST_F(RisStatusTest, PatientListShowsTheWindowAndCountsEveryStep) {
  const std::string doe = dbtest::StoreRisPatient(*db, "Doe^John", "P1");
  const std::string other = dbtest::StoreRisPatient(*db, "Other^Ann", "P2");
  // 12 steps, 2 from today on (tomorrow and today), 10 in the past.
  for (int i = 0; i < 12; ++i) {
    const std::string n = std::to_string(i);
    dbtest::StoreRisStep(*db, doe, {"A" + n, "RP" + n, "1.8." + n, "S-" + n, "CT1", "CT", Day(1 - i)});
  }
  dbtest::StoreRisStep(*db, other, {"B1", "RPB", "1.7.1", "OTHER", "CT1", "CT", Day(0)});
  TMWLStatusHtmlList list;
  list.SetBaseUrl("/");
  list.SetBackUrl("ris/rispat/details?SERVERPATID=" + doe);
  list.SetSession(&session);
  list.SetPatientID(doe);
  const std::string html = Html(list, 8);
  EXPECT_NE(html.find("Total: 12\n"), std::string::npos) << html;
  EXPECT_EQ(Count(html, "class=\"contentitem\""), 8);
  // Rows 4 to 11 of the newest-first list: steps S-4 .. S-11.
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ(html.find("00400009=S-" + std::to_string(i) + "&amp;") != std::string::npos, i >= 4) << i;
  EXPECT_EQ(html.find("OTHER"), std::string::npos);
  EXPECT_EQ(html.find("ris/rispat/details?SERVERPATID=" + doe + "\""), std::string::npos);
  EXPECT_NE(html.find("backurl=ris%2Frispat%2Fdetails%3FSERVERPATID%3D" + doe), std::string::npos);

  // With more than 8 of the 12 from today on, the window starts at the first step
  // dated today.
  TFixedClock earlier(clock.Now() - 9);
  list.SetClock(&earlier);
  std::string shifted;
  list.GetHtml(shifted, *db, 8);
  EXPECT_NE(shifted.find("Total: 12\n"), std::string::npos);
  // Today is now S-10's day: S-10 and S-11 are shown, the future ones not.
  EXPECT_EQ(Count(shifted, "class=\"contentitem\""), 2) << shifted;
  EXPECT_NE(shifted.find("00400009=S-10&amp;"), std::string::npos);
}

// Two orders of two patients that both number their procedure and their step "1": each
// patient's list shows that patient's own step once, and one patient's performed step
// starts only that patient's step.
TEST_F(RisStatusTest, StepsOfOrdersThatShareProcedureAndStepIDsStayWithTheirPatients) {
  const std::string p6 = dbtest::StoreRisPatient(*db, "Six^Sam", "P6");
  const std::string p7 = dbtest::StoreRisPatient(*db, "Seven^Sue", "P7");
  dbtest::StoreRisStep(*db, p6, {"A6", "1", "1.6.1", "1", "CT1", "CT", Day(0), "090000", "CT HEAD 6"});
  dbtest::StoreRisStep(*db, p7, {"A7", "1", "1.7.1", "1", "CT1", "CT", Day(0), "100000", "CT HEAD 7"});
  dbtest::StoreRisMPPS(*db, "IN PROGRESS", "1", "1.6.1");
  struct TCase {
    std::string patient, own, other, state;
  } cases[] = {{p6, "CT HEAD 6", "CT HEAD 7", "In progress"}, {p7, "CT HEAD 7", "CT HEAD 6", "Not started"}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.own);
    TMWLStatusHtmlList list;
    list.SetBaseUrl("/");
    list.SetSession(&session);
    list.SetPatientID(c.patient);
    const std::string html = Html(list, TMWLStatusHtmlList::kAllRows);
    EXPECT_NE(html.find("Total: 1\n"), std::string::npos) << html;
    EXPECT_EQ(Count(html, "<strong>" + c.own + "</strong>"), 1) << html;
    EXPECT_EQ(html.find(c.other), std::string::npos) << html;
    EXPECT_NE(html.find("title=\"" + c.state + "\""), std::string::npos) << html;
  }
  // The start page lists both steps once each, under their own patients.
  TMWLStatusHtmlList all;
  all.SetBaseUrl("/");
  all.SetSession(&session);
  all.SetStartDate(clock.Now());
  const std::string html = Html(all, TMWLStatusHtmlList::kAllRows);
  EXPECT_NE(html.find("Total: 2\n"), std::string::npos) << html;
  EXPECT_EQ(Count(html, "In progress"), 1) << html;
}

}  // namespace
