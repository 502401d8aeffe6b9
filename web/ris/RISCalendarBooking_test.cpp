// Booking from a free slot of the worklist calendar through a real web instance
// over a fresh database: curl as the client, the rows read back from the database.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>

#include "db/DBInterface.h"
#include "base/DateTime.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/db/RisRowsTestSupport.h"
#include "testkit/dicomctl/DicomControlPeer.h"
#include "testkit/web/BrowserReport.h"
#include "testkit/web/CurlAnswer.h"
#include "testkit/ris/RisSiteTest.h"
#include "web/ris/RISCalendarPages.h"

using namespace vexo;
using namespace vexo::testkit;
using vexo::webtest::TAnswer;

namespace {

using TBookingPost = rissite::TPostFields;

// The value a form field of html holds: an input's value, a select's chosen
// option ("" when none is chosen); "<none>" without the field.
std::string BookingFieldValue(const std::string& html, const std::string& name) {
  // The closing quote belongs to the search, so a name that is merely the beginning of a longer
  // one does not match.
  const size_t at = html.find("name=\"" + name + "\"");
  if (at == std::string::npos) return "<none>";
  // Goes back to the start of the tag, because the value may stand before the name in it.
  const size_t open = html.rfind('<', at);
  // Returns the text from the given position up to the next double quote.
  auto quoted = [&](size_t from) {
    const size_t end = html.find('"', from);
    return html.substr(from, end - from);
  };
  // For a select the value stands in its options and not in the tag itself.
  if (html.compare(open, 7, "<select") == 0) {
    const size_t end = html.find("</select>", at);
    const size_t chosen = html.find("selected=\"selected\"", at);
    // A selected option behind the closing tag belongs to a later select, so this one has none
    // chosen.
    if (chosen == std::string::npos || chosen > end) return "";
    const std::string option = "<option value=\"";
    // The selected attribute follows the option's value, so the search runs backwards to the start
    // of that option.
    return quoted(html.rfind(option, chosen) + option.size());
  }
  // The end of the tag limits the search. Without it an input that has no value would report the
  // value of the next input on the page.
  const size_t close = html.find('>', at);
  const size_t value = html.find("value=\"", open);
  return value == std::string::npos || value > close ? "" : quoted(value + 7);
}

// Gives each test its own site with one patient, the station CT1 and a logged-in clerk who may
// book. Get and Post talk to the site as a browser would, while Count and Single read the database
// directly, so a test can compare the answer with what was really written.
class MwlBookingTest : public rissite::TRisSiteTest {
 protected:
  void SetUp() override {
    VEXO_REQUIRE_TOOL("curl");
    OpenRisSite();
    // Without a base address no request could be sent, so the set-up stops here.
    ASSERT_FALSE(base.empty());
    patient = dbtest::StoreRisPatient(*db, "Doe^Jane", "P1");
    // The calendar's links carry the day as a whole day number; the cast drops the fraction that
    // the text of a floating-point value would show.
    day = std::to_string(static_cast<int64_t>(EncodeDate(2026, 3, 11)));
    TUserAccount room;
    room.RealName = "Room 1";
    room.Modality = "CT";
    // The account behind the station CT1. The forms take modality "CT" and station name "Room 1"
    // from it.
    dbtest::InsertNode(*db, "CT1", "", "", room);
    cookie = LoginAccount("clerk", kBookWriter);
  }
  void TearDown() override { CloseRisSite(); }
  // An empty "as" means the clerk of SetUp; a test passes another cookie to act as another user.
  TAnswer Get(const std::string& path, const std::string& as = "") { return GetAs(as.empty() ? cookie : as, path); }
  TAnswer Post(const std::string& path, const TBookingPost& fields, const std::string& as = "") {
    return PostAs(as.empty() ? cookie : as, path, fields);
  }
  // The condition is pasted into the SQL text as it stands, so callers quote their own values.
  size_t Count(const std::string& table, const std::string& where = "") {
    auto list = db->SelectDatasets("select count(*) from " + table + (where.empty() ? "" : " where " + where), {}, 1);
    return static_cast<size_t>(list->GetItem(0).GetItem(0).GetAsInteger());
  }
  std::string Single(const std::string& sql) {
    auto list = db->SelectDatasets(sql, {}, 2);
    EXPECT_EQ(list ? list->Count() : 0u, 1u) << sql;
    if (!list || list->Count() != 1) return "<none>";
    TRepDataItem& item = list->GetItem(0).GetItem(0);
    return item.HasValue ? item.GetAsString() : "";
  }
  // The fields of a booked step at 10:30 on the test day, as the user sends them.
  TBookingPost StepPost(const std::string& description = "Knee scan") const {
    // The slot's time is in minutes since midnight: 630 is 10 * 60 + 30, so 10:30. The step ends
    // at 10:45, after its start, and all six required step fields are filled, so a test can take
    // away or change one and know what is refused.
    return {{"SERVERPATID", patient},
            {"date", day},
            {"time", "630"},
            {"00400100_00400001", "CT1"},
            {"00400100_00400002", "11.03.2026"},
            {"00400100_00400003", "10:30:00"},
            {"00400100_00400004", "11.03.2026"},
            {"00400100_00400005", "10:45:00"},
            {"00400100_00080060", "CT"},
            {"00400100_00400006", "Who^Doctor"},
            {"00400100_00400007", description}};
  }

  // The third right opens the booking functions; ReadersCannotBook logs in without it.
  static inline const std::vector<std::string> kBookWriter = {"web_access", "ris_readfrom", "ris_writeto"};
  std::string patient, day, cookie;
};

// The forms come prefilled with the slot's day and minute, the length of an
// appointment, and the physician and station of the request (the station's
// modality and name from its account); "all" and unknown stations leave fields empty.
TEST_F(MwlBookingTest, FormsArePrefilledFromTheSlot) {
  // This user's appointments last 20 minutes. The clerk has no such setting and gets 15, so 10:30
  // ends at 10:45.
  const std::string slow = LoginAccount("slow", kBookWriter, {{"mwlcal.duration", "20"}});
  // Stands for a value that depends on the moment of the test, where the form fills in today or
  // now. It is checked to be present but not compared.
  const std::string any = "<any>";
  // The late slot crosses midnight: 1435 minutes is 23:55, and 20 more make 1455, which is 1440 +
  // 15, so the step ends at 00:15 on the following day. The cases with only a day or only a time
  // show that the request's date and time fall back to the present, while the step's fields stay
  // empty.
  struct Case {
    const char* what;
    std::string query;
    bool slowUser;
    std::map<std::string, std::string> expected;
  } cases[] = {
      {"slot 10:30 with physician and station", "&date=" + day + "&time=630&physician=Who%5EDoctor&modality=CT1", false,
       {{"00402004", "11.03.2026"}, {"00402005", "10:30:00"}, {"00080020", "11.03.2026"}, {"00080030", "10:30:00"},
        {"00400100_00400002", "11.03.2026"}, {"00400100_00400003", "10:30:00"}, {"00400100_00400004", "11.03.2026"},
        {"00400100_00400005", "10:45:00"}, {"00400100_00400006", "Who^Doctor"}, {"00400100_00400001", "CT1"},
        {"00400100_00080060", "CT"}, {"00400100_00400010", "Room 1"}}},
      {"23:55 with 20 minutes ends on the next day", "&date=" + day + "&time=1435", true,
       {{"00400100_00400002", "11.03.2026"}, {"00400100_00400003", "23:55:00"}, {"00400100_00400004", "12.03.2026"},
        {"00400100_00400005", "00:15:00"}}},
      {"a day without a time", "&date=" + day, false,
       {{"00402004", "11.03.2026"}, {"00402005", any}, {"00080020", "11.03.2026"}, {"00080030", ""},
        {"00400100_00400002", "11.03.2026"}, {"00400100_00400003", ""}, {"00400100_00400004", "11.03.2026"},
        {"00400100_00400005", ""}}},
      {"a time without a day", "&time=630", false,
       {{"00402004", any}, {"00402005", "10:30:00"}, {"00080020", ""}, {"00080030", "10:30:00"},
        {"00400100_00400002", ""}, {"00400100_00400003", ""}, {"00400100_00400004", ""}}},
      {"all physicians and stations", "&date=" + day + "&physician=all&modality=all", false,
       {{"00400100_00400006", ""}, {"00400100_00400001", ""}, {"00400100_00080060", ""}, {"00400100_00400010", ""}}},
      {"a station without an account", "&date=" + day + "&modality=XR9", false,
       {{"00400100_00400001", "XR9"}, {"00400100_00080060", ""}, {"00400100_00400010", ""}}},
  };
  for (const Case& c : cases) {
    // The case's query begins with "&" because the patient is the first parameter.
    TAnswer form = Get("ris/mwlcal/addappointaddfullmwl?SERVERPATID=" + patient + c.query, c.slowUser ? slow : "");
    ASSERT_EQ(form.status, 200) << c.what << form.body;
    for (const auto& [field, value] : c.expected) {
      const std::string shown = BookingFieldValue(form.body, field);
      if (value == any)
        EXPECT_FALSE(shown.empty() || shown == "<none>") << c.what << ": " << field;
      else
        EXPECT_EQ(shown, value) << c.what << ": " << field;
    }
  }
  // A day that is not a number is an error and is not treated like a missing day.
  TAnswer bad = Get("ris/mwlcal/addappointaddfullmwl?SERVERPATID=" + patient + "&date=tomorrow");
  EXPECT_EQ(bad.status, 500) << bad.body;
}

// Each kind shows its own levels, title and keys; the slot's values and the
// patient travel as hidden fields, the station script comes with the form; a
// parent that is not the patient's is refused.
TEST_F(MwlBookingTest, EachKindShowsItsLevelsAndCarriesTheBooking) {
  // Gives the patient a complete chain of request ACC1, procedure RP1 and step SPS1 to book under.
  dbtest::StoreRisStep(*db, patient, {"ACC1", "RP1", "1.2.3.1", "SPS1", "CT1", "CT", "20260311", "080000"});
  const std::string other = dbtest::StoreRisPatient(*db, "Roe^Rick", "P2");
  // The same chain for a second patient. ACC2 and RP2 do exist, so their refusal further down
  // comes from the wrong patient and not from a missing row.
  dbtest::StoreRisStep(*db, other, {"ACC2", "RP2", "1.2.3.2", "SPS2", "CT1", "CT", "20260311", "090000"});
  // The back address is encoded here so that its "?" and "=" stay inside one parameter; the hidden
  // field is expected to hold it decoded.
  const std::string slot = "&date=" + day + "&time=630&backurl=ris%2Fmwlcal%2F%3Fcalrange%3Dday";
  // "shown" lists text inputs, "absent" names that may not occur in the form in any shape,
  // "hidden" exact values. The step's path leaves out the accession number, so the server has to
  // find the order through RP1. Empty hidden keys such as 00080050 in a complete entry are the
  // identifiers that are generated at the insert.
  struct Case {
    std::string path;
    const char* title;
    std::vector<std::string> shown, absent;
    std::map<std::string, std::string> hidden;
  } cases[] = {
      {"addappointaddfullmwl?SERVERPATID=" + patient + slot, "Add Complete Worklist Item for Patient Jane Doe",
       {"00402004", "00080020", "00400100_00400002"},
       {},
       {{"00080050", ""}, {"00401001", ""}, {"SERVERPATID", patient}}},
      {"addappointaddrpandsps?00080050=ACC1&SERVERPATID=" + patient + slot,
       "Add requested procedure and scheduled procedure step for patient Jane Doe",
       {"00080020", "00321060", "00400100_00400002"},
       {"00402004"},
       {{"00080050", "ACC1"}, {"00401001", ""}, {"SERVERPATID", patient}}},
      {"addappointaddsps?00401001=RP1&SERVERPATID=" + patient + slot, "Add scheduled procedure step for Patient Jane Doe",
       {"00400100_00400002", "00400100_00400007"},
       {"00402004", "00321060", "00080020"},
       {{"00401001", "RP1"}, {"00400100_00400009", ""}, {"SERVERPATID", patient}}},
  };
  for (const Case& c : cases) {
    TAnswer form = Get("ris/mwlcal/" + c.path);
    ASSERT_EQ(form.status, 200) << c.path << form.body;
    EXPECT_NE(form.body.find(std::string("<h2>") + c.title + "</h2>"), std::string::npos) << c.path;
    EXPECT_NE(form.body.find("function StationAETitleChanged()"), std::string::npos) << c.path;
    // The whole beginning of the input is compared, so a hidden field of the same name does not
    // count as shown.
    for (const auto& field : c.shown)
      EXPECT_NE(form.body.find("type=\"text\" class=\"form-control\" name=\"" + field + "\""), std::string::npos)
          << c.path << ": " << field;
    for (const auto& field : c.absent) EXPECT_EQ(BookingFieldValue(form.body, field), "<none>") << c.path << field;
    // Copied because the case is constant; the slot's day, minute and back address are then
    // expected for all kinds alike.
    auto hidden = c.hidden;
    hidden["date"] = day;
    hidden["time"] = "630";
    hidden["backurl"] = "ris/mwlcal/?calrange=day";
    for (const auto& [name, value] : hidden)
      EXPECT_NE(form.body.find("<input name=\"" + name + "\" type=\"hidden\" value=\"" + value + "\">"),
                std::string::npos)
          << c.path << ": " << name;
  }
  // Another patient's request or procedure, or none at all: refused.
  for (const std::string& path : std::vector<std::string>{
           "addappointaddrpandsps?00080050=ACC2&SERVERPATID=" + patient,
           "addappointaddsps?00401001=RP2&SERVERPATID=" + patient,
        "addappointaddsps?00401001=NONE&SERVERPATID=" + patient, "addappointaddfullmwl?SERVERPATID=NOSUCH"})
    EXPECT_EQ(Get("ris/mwlcal/" + path + slot).status, 500) << path;
}

// The type choice lists the patient's requests with their procedures, each with
// the link that books under it; identifiers in links are encoded, names escaped.
TEST_F(MwlBookingTest, TypeChoiceOffersTheThreeKinds) {
  // The name contains markup on purpose: the page must show it escaped and not as a bold tag.
  const std::string marked = dbtest::StoreRisPatient(*db, "O<b>Neil^Ann", "P3");
  TDicomDataset request;
  // The "&" in the accession number tests the encoding in links; unencoded it would cut the value
  // to "A".
  dbtest::SetText(request, tagAccessionNumber, "A&1");
  dbtest::SetText(request, tagIssueDateOfImagingServiceRequest, "20260301");
  dbtest::StoreRisRecord<TImgServReqDatasetDBMap>(*db, request, marked);
  // A second request without an accession number, which must be listed but cannot be booked under.
  TDicomDataset noAccession;
  dbtest::SetText(noAccession, tagImagingServiceRequestComments, "Lost");
  dbtest::StoreRisRecord<TImgServReqDatasetDBMap>(*db, noAccession, marked);
  TDicomDataset procedure;
  dbtest::SetText(procedure, tagAccessionNumber, "A&1");
  // A bare "#" would begin the fragment of an address, and the browser would not send the rest of
  // the link. It must appear as "%23".
  dbtest::SetText(procedure, tagRequestedProcedureID, "RP#1");
  dbtest::SetText(procedure, tagRequestedProcedureDescription, "Knee");
  dbtest::StoreRisRecord<TReqProcedureDatasetDBMap>(*db, procedure, marked);
  // A procedure without an ID under the same request, the counterpart of the request without an
  // accession number.
  TDicomDataset noID;
  dbtest::SetText(noID, tagAccessionNumber, "A&1");
  dbtest::StoreRisRecord<TReqProcedureDatasetDBMap>(*db, noID, marked);

  // The slot's parameters as they must stand at the end of each link. They are compared as one
  // string, so their order and the "&amp;" between them count too.
  const std::string carried = "&amp;date=" + day + "&amp;time=630&amp;modality=CT1";
  TAnswer page = Get("ris/mwlcal/addappointselecttype?SERVERPATID=" + marked + "&date=" + day +
                     "&time=630&modality=CT1");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find("<h2>Add appointment for Ann O&lt;b&gt;Neil</h2>"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("<a href=\"addappointaddfullmwl?SERVERPATID=" + marked + carried +
                           "\">Add Complete Worklist Item</a>"),
            std::string::npos);
  EXPECT_NE(page.body.find("href=\"addappointaddrpandsps?00080050=A%261&amp;SERVERPATID=" + marked + carried +
                           "\">Add appointment to this Imaging Service Request</a>"),
            std::string::npos)
      << page.body;
  // The link for a step names both the procedure and its order, followed by the patient and the
  // slot.
  EXPECT_NE(page.body.find("href=\"addappointaddsps?00401001=RP%231&amp;00080050=A%261&amp;SERVERPATID=" + marked +
                           carried +
                           "\">Add appointment to this requested procedure</a>"),
            std::string::npos);
  // Two blocks for two requests, since the one without an accession number keeps its place in the
  // list.
  EXPECT_EQ(webtest::CountOccurrences(page.body, "class=\"detaillistblock\""), 2);
  EXPECT_EQ(webtest::CountOccurrences(page.body, "No valid accession number."), 1);
  // The message stands in place of the link of the procedure without an ID, while RP#1 beside it
  // keeps its own.
  EXPECT_EQ(webtest::CountOccurrences(page.body, "No valid requested procedure id."), 1);
  EXPECT_NE(page.body.find("<strong>01.03.2026 </strong>"), std::string::npos) << "the issue date titles the request";
  EXPECT_NE(page.body.find("Knee"), std::string::npos);

  // This patient has no orders yet, so the complete entry is the one kind offered.
  TAnswer none = Get("ris/mwlcal/addappointselecttype?SERVERPATID=" + patient + "&date=" + day);
  ASSERT_EQ(none.status, 200);
  EXPECT_NE(none.body.find("<h2>Add appointment for Jane Doe</h2>"), std::string::npos);
  EXPECT_NE(none.body.find("addappointaddfullmwl?"), std::string::npos);
  EXPECT_EQ(webtest::CountOccurrences(none.body, "class=\"detaillistblock\""), 0);
  // Without a patient the page still answers normally, but with neither heading nor booking link.
  TAnswer nobody = Get("ris/mwlcal/addappointselecttype?date=" + day);
  ASSERT_EQ(nobody.status, 200);
  EXPECT_EQ(nobody.body.find("Add appointment for"), std::string::npos);
  EXPECT_EQ(nobody.body.find("addappointaddfullmwl"), std::string::npos);
}

// Each kind writes its rows with generated identifiers under its parent, returns
// to the calendar, and the calendar shows the step at 10:30.
TEST_F(MwlBookingTest, InsertsWriteTheirRowsAndTheCalendarShowsThem) {
  // The starting stock is one request, one procedure and one step, at 08:00 on another station.
  // The counts below include it.
  dbtest::StoreRisStep(*db, patient, {"ACC1", "RP1", "1.2.3.1", "SPS1", "MR1", "MR", "20260311", "080000"});
  const std::string back = "ris/mwlcal/?calrange=day&caldate=" + day;
  // The cases run one after another on the same database, so their counts add up. From 1, 1, 1 the
  // two complete entries lead to 2, 2, 2 and 3, 3, 3; the procedure with a step adds no request
  // and gives 3, 4, 4; the step alone gives 3, 4, 5. Changing the order of the cases changes the
  // expected numbers.
  struct Case {
    const char* function;
    TBookingPost extra;
    std::string backurl, location;
    size_t requests, procedures, steps;  // rows after the insert
  } cases[] = {
      {"insertcompletemwl",
       {{"00402004", "11.03.2026"}, {"00321060", "Knee"}, {"00080050", "EVIL"}, {"00402017", "FILLER-9"}},
       back, "/" + back, 2, 2, 2},
      {"insertcompletemwl", {{"00402004", "11.03.2026"}, {"00321060", "Hand"}}, "", "/ris/mwlcal/", 3, 3, 3},
      {"insertrpandsps", {{"00080050", "ACC1"}, {"00321060", "Foot"}, {"00401001", "RP1"}}, "https://elsewhere/",
       "/ris/mwlcal/", 3, 4, 4},
      {"insertsps", {{"00401001", "RP1"}, {"00400100_00400009", "SPS1"}}, back, "/" + back, 3, 4, 5},
  };
  std::vector<std::string> stepIDs;
  for (const Case& c : cases) {
    // The description names the function, which is how the step is found again in the database.
    TBookingPost fields = StepPost(std::string("Booked by ") + c.function);
    fields.insert(fields.end(), c.extra.begin(), c.extra.end());
    if (!c.backurl.empty()) fields.push_back({"backurl", c.backurl});
    TAnswer saved = Post("ris/mwlcal/" + std::string(c.function), fields);
    ASSERT_EQ(saved.status, 303) << c.function << saved.body;
    // A relative back address is followed. An empty one and one that points to another server both
    // lead to the calendar's start page.
    EXPECT_EQ(saved.Header("location"), c.location) << c.function;
    EXPECT_EQ(Count("imagservrequ"), c.requests) << c.function;
    EXPECT_EQ(Count("requesproced"), c.procedures) << c.function;
    EXPECT_EQ(Count("scheprocstep"), c.steps) << c.function;
    const std::string where = "dcm400100_400007 = 'Booked by " + std::string(c.function) + "'";
    // max() reduces the result to one row, as Single demands: the two complete entries share a
    // description and so match together.
    const std::string sps = Single("select max(dcm400100_400009) from scheprocstep where " + where);
    // A generated step ID has 16 letters or digits, which none of the posted IDs has.
    EXPECT_TRUE(std::regex_match(sps, std::regex("[0-9A-Za-z]{16}"))) << c.function << " " << sps;
    // The last case posts SPS1, the ID of the stored step. Keeping it would make the new step
    // collide with that one.
    EXPECT_NE(sps, "SPS1");
    stepIDs.push_back(sps);
    // The start is turned back into minutes since midnight and compared with the slot's 630, so
    // the check does not depend on how the database prints a time.
    EXPECT_EQ(Single("select max(extract(hour from dcm400100_400003) * 60 + extract(minute from dcm400100_400003)) "
                     "from scheprocstep where dcm400100_400009 = '" + sps + "'"),
              "630")
        << c.function;
  }
  // The complete entries: their own request for the patient, accession generated,
  // a posted filler order number kept, else generated.
  EXPECT_EQ(Count("imagservrequ", "dcm080050 = 'EVIL'"), 0u);
  // From the first case: the posted accession number was replaced, but the posted filler order
  // number stayed.
  EXPECT_EQ(Count("imagservrequ", "serverpatid = '" + patient + "' and dcm402017 = 'FILLER-9'"), 1u);
  // From the second case, which posts neither number. The other requests do not match, since
  // "FILLER-9" has 8 characters and ACC1 was not generated.
  EXPECT_EQ(Count("imagservrequ", "serverpatid = '" + patient + "' and char_length(dcm080050) = 16 and "
                                  "char_length(dcm402017) = 16"),
            1u);
  // The smaller kinds under ACC1 and RP1.
  EXPECT_EQ(Count("requesproced", "dcm080050 = 'ACC1' and dcm401001 <> 'RP1' and dcm321060 = 'Foot'"), 1u);
  // The stored step and the one from insertsps. The third case also posted RP1, but its procedure
  // received a new ID, so its step does not count here.
  EXPECT_EQ(Count("scheprocstep", "dcm401001 = 'RP1'"), 2u);
  EXPECT_GE(Count("ACCESSLIST", "SUBMODULE = 'mwlcal' and ACCESSTYPE = 1 and SERVERPATID = '" + patient + "'"), 1u)
      << "the create entry of the bookings";

  TAnswer calendar = Get("ris/mwlcal/?calrange=day&caldate=" + day);
  ASSERT_EQ(calendar.status, 200);
  // Each step must be reachable from the day's page through a link with its own ID.
  for (const std::string& sps : stepIDs)
    EXPECT_NE(calendar.body.find("00400100_00400009=" + sps + "&amp;"), std::string::npos) << sps;
  // Five links: the four booked steps and the one stored at the start.
  EXPECT_EQ(webtest::CountOccurrences(calendar.body, "<a href=\"/ris/schproste/edit?00400100_00400009="), 5) << calendar.body;
}

// A form that fails its checks comes back with the message, the posted values and
// the slot's hidden values; nothing is written. Orders of another patient are refused.
TEST_F(MwlBookingTest, FailedChecksAndForeignParentsWriteNothing) {
  // Two patients with one order each, so all three tables start with two rows and must still have
  // two after each case.
  dbtest::StoreRisStep(*db, patient, {"ACC1", "RP1", "1.2.3.1", "SPS1", "CT1", "CT", "20260311", "080000"});
  const std::string other = dbtest::StoreRisPatient(*db, "Roe^Rick", "P2");
  dbtest::StoreRisStep(*db, other, {"ACC2", "RP2", "1.2.3.2", "SPS2", "CT1", "CT", "20260311", "090000"});
  // Takes the fields by value and returns the shortened copy, so the shared posts stay as they
  // are.
  auto without = [](TBookingPost fields, const std::string& name) {
    std::erase_if(fields, [&](const auto& f) { return f.first == name; });
    return fields;
  };
  // Replaces a field instead of adding a second one of the same name. A case that sets another
  // SERVERPATID would otherwise post two patients.
  auto with = [](TBookingPost fields, const TBookingPost& more) {
    for (const auto& [name, value] : more) {
      std::erase_if(fields, [&](const auto& f) { return f.first == name; });
      fields.push_back({name, value});
    }
    return fields;
  };
  // A post that a complete entry accepts. Each case departs from such a sound post in one respect,
  // so the refusal has a known cause.
  const TBookingPost complete = with(StepPost(), {{"00402004", "11.03.2026"}, {"00321060", "Knee"}});
  // Two outcomes are told apart. Status 200 is a form returned with a message, for fields the user
  // can correct. Status 500 is a parent that is missing or belongs to another patient; no form
  // follows, so those cases have no message to look for. The first case ends at 10:00, half an
  // hour before its start at 10:30.
  struct Case {
    const char* what;
    const char* function;
    TBookingPost fields;
    int status;
    const char* message;
  } cases[] = {
      {"end before start", "insertcompletemwl", with(complete, {{"00400100_00400005", "10:00:00"}}), 200,
       "Scheduled Prodecure end is not after Scheduled Procedure start."},
      {"no description", "insertcompletemwl", without(complete, "00400100_00400007"), 200, "Required field"},
      {"no procedure description", "insertrpandsps", with(without(complete, "00321060"), {{"00080050", "ACC1"}}), 200,
       "Required field"},
      {"step without station", "insertsps", with(without(StepPost(), "00400100_00400001"), {{"00401001", "RP1"}}),
       200, "Required field"},
      {"another patient's request", "insertrpandsps", with(complete, {{"00080050", "ACC2"}}), 500, ""},
      {"another patient's procedure", "insertsps", with(StepPost(), {{"00401001", "RP2"}}), 500, ""},
      {"no such procedure", "insertsps", with(StepPost(), {{"00401001", "RP9"}}), 500, ""},
      {"no such patient", "insertcompletemwl", with(complete, {{"SERVERPATID", "NOSUCH"}}), 500, ""},
  };
  for (const Case& c : cases) {
    TAnswer answer = Post("ris/mwlcal/" + std::string(c.function), c.fields);
    ASSERT_EQ(answer.status, c.status) << c.what << answer.body;
    if (c.status == 200) {
      EXPECT_NE(answer.body.find(c.message), std::string::npos) << c.what << answer.body;
      EXPECT_NE(answer.body.find("<input name=\"date\" type=\"hidden\" value=\"" + day + "\">"), std::string::npos)
          << c.what;
      // The patient must survive the refusal, because the next attempt checks the parent against
      // it again.
      EXPECT_NE(answer.body.find("<input name=\"SERVERPATID\" type=\"hidden\" value=\"" + patient + "\">"),
                std::string::npos)
          << c.what;
      // The returned form posts to the same insert, so the user can correct it and send it again.
      EXPECT_NE(answer.body.find(std::string("name=\"risform\" action=\"") + c.function + "\""), std::string::npos)
          << c.what;
      EXPECT_EQ(BookingFieldValue(answer.body, "00400100_00400003"), "10:30:00") << c.what << ": posted values stay";
      EXPECT_NE(answer.body.find("function StationNameChanged()"), std::string::npos) << c.what;
    }
    // Counted after each case and not once at the end, so an unwanted row is reported with the
    // case that wrote it.
    EXPECT_EQ(Count("imagservrequ"), 2u) << c.what;
    EXPECT_EQ(Count("requesproced"), 2u) << c.what;
    EXPECT_EQ(Count("scheprocstep"), 2u) << c.what;
  }
  // Every attempt generates its own identifiers; a posted one never stays.
  const TBookingPost refused = with(complete, {{"00400100_00400005", "10:00:00"}, {"00080050", "POSTED"}});
  std::vector<std::string> accessions;
  for (int attempt = 0; attempt < 2; ++attempt) {
    TAnswer answer = Post("ris/mwlcal/insertcompletemwl", refused);
    ASSERT_EQ(answer.status, 200);
    // The accession number is a hidden key of the complete form, which makes the generated value
    // readable without a row being written.
    accessions.push_back(BookingFieldValue(answer.body, "00080050"));
    // Sixteen digits and no letters, so the posted "POSTED" cannot match.
    EXPECT_TRUE(std::regex_match(accessions.back(), std::regex("[0-9]{16}"))) << accessions.back();
  }
  // Two attempts with identical fields still get different numbers.
  EXPECT_NE(accessions[0], accessions[1]);
}

// Without "ris_writeto" the booking functions do not exist and write nothing.
TEST_F(MwlBookingTest, ReadersCannotBook) {
  // Provides a real parent for the smaller kinds, so that ACC1 and RP1 in the post are valid.
  dbtest::StoreRisStep(*db, patient, {"ACC1", "RP1", "1.2.3.1", "SPS1", "CT1", "CT", "20260311", "080000"});
  const std::string reader = LoginAccount("viewer", {"web_access", "ris_readfrom"});
  TBookingPost fields = StepPost();
  // Together with the step's fields this satisfies the required fields of all three kinds. What
  // stops the reader is therefore the missing right and not a missing value.
  fields.insert(fields.end(), {{"00402004", "11.03.2026"}, {"00321060", "Knee"}, {"00080050", "ACC1"},
                               {"00401001", "RP1"}});
  for (const char* function : {"addappointselecttype", "addappointaddfullmwl", "insertcompletemwl",
                               "addappointaddrpandsps", "insertrpandsps", "addappointaddsps", "insertsps"}) {
    // The forms are requested by post too, so one set of fields serves the seven functions.
    TAnswer answer = Post("ris/mwlcal/" + std::string(function), fields, reader);
    // The answer is that of an unknown page, not of a refused login, and it must contain no form.
    EXPECT_EQ(answer.status, 404) << function << answer.body;
    EXPECT_EQ(answer.body.find("<form"), std::string::npos) << function;
  }
  // The stored order is still the only one after all seven attempts.
  EXPECT_EQ(Count("imagservrequ"), 1u);
  EXPECT_EQ(Count("requesproced"), 1u);
  EXPECT_EQ(Count("scheprocstep"), 1u);
  // The same post by a writer books (the fields are sound).
  EXPECT_EQ(Post("ris/mwlcal/insertsps", fields).status, 303);
  // The writer's step joins the stored one under RP1.
  EXPECT_EQ(Count("scheprocstep"), 2u);
}

// The whole road in Debian's Chromium: a free slot at 10:30, the patient search, the
// patient, a complete worklist item, the save; then a procedure and step under that
// request at 11:00 and a step under its procedure at 11:30. The calendar shows them,
// findscu's worklist query (a node whose role holds "ris_readfrom") finds them, and
// a reader sees them without any way to book.
TEST_F(MwlBookingTest, BookedInTheBrowserAndFoundInTheWorklist) {
  const std::string browserDir = SourceDir() + "/testkit/web/browser";
  VEXO_REQUIRE_TOOL("node", "chromium", "findscu", "dcmdump");
  VEXO_REQUIRE_DATA(browserDir + "/node_modules/playwright-core",
                    "/usr/share/javascript/bootstrap5/css/bootstrap.min.css");
  auto install = testkit::InstallData(data.Path());
  ASSERT_EQ(install.exitCode, 0) << install.output;
  TUserAccount room;
  room.RealName = "Room 7";
  room.Modality = "MR";
  // A second station beside CT1. Its name and modality differ, so "Room 7" and "MR" in the report
  // must come from this account.
  dbtest::InsertNode(*db, "MR7", "", "", room);
  // The setting gives this user the patient's name, DICOM attribute (0010,0010), as a search
  // field; the script looks for the patient by name.
  LoginAccount("booker", kBookWriter, {{"rispat.searchfields.1", "00100010"}});
  LoginAccount("viewer", {"web_access", "ris_readfrom"});

  const std::string calendar = "ris/mwlcal/?calrange=day&caldate=" + day;
  // The time limit ends a browser that hangs, and the exit code then fails the test. Error output
  // is merged into the normal output, so it appears in the failure message.
  auto run = RunCommand("cd " + ShellQuote(browserDir) + " && timeout 240 node ris-calendar-booking-check.mjs " +
                        ShellQuote(base) + " booker pw-booker " + ShellQuote(calendar) + " Doe MR7 viewer pw-viewer 2>&1");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  // The script reports what it saw as keys with values. A key it did not print reads as an empty
  // string and so fails where a text is expected.
  std::map<std::string, std::string> seen = webtest::ReportLines(run.output);
  const std::string back = "/" + calendar;
  // What the form must show for each kind. The three start half an hour apart and last the default
  // 15 minutes, so 11:00 ends at 11:15.
  struct Kind {
    const char* key;
    const char* title;
    const char* start;
    const char* end;
  } kinds[] = {
      {"complete", "Add Complete Worklist Item for Patient Jane Doe", "11.03.2026 10:30:00", "11.03.2026 10:45:00"},
      {"procedure", "Add requested procedure and scheduled procedure step for patient Jane Doe", "11.03.2026 11:00:00",
       "11.03.2026 11:15:00"},
      {"step", "Add scheduled procedure step for Patient Jane Doe", "11.03.2026 11:30:00", "11.03.2026 11:45:00"},
  };
  for (const Kind& k : kinds) {
    const std::string key = k.key;
    // Each booking begins at a free slot and goes through the patient search, then the choice of
    // the kind, then the form.
    EXPECT_EQ(seen[key + ".search"], "/ris/mwlcal/query") << run.output;
    EXPECT_EQ(seen[key + ".choice"], "Add appointment for Jane Doe") << run.output;
    EXPECT_EQ(seen[key + ".title"], k.title) << run.output;
    EXPECT_EQ(seen[key + ".start"], k.start) << run.output;
    EXPECT_EQ(seen[key + ".end"], k.end) << run.output;
    // Station name and modality are read in the form, where they must match the account of MR7.
    EXPECT_EQ(seen[key + ".stationName"], "Room 7") << run.output;
    EXPECT_EQ(seen[key + ".modality"], "MR") << run.output;
    // The save must lead back to the very calendar view where the booking started.
    EXPECT_EQ(seen[key + ".saved"], back) << run.output;
  }
  EXPECT_EQ(seen["complete.issueDate"], "11.03.2026");
  EXPECT_EQ(seen["procedure.requests"], "1") << "the request the complete entry made";
  EXPECT_EQ(seen["step.procedures"], "2") << "the procedures of both earlier bookings";
  // Each save lands on the calendar, which shows what was booked so far.
  for (const auto& [key, count] : {std::pair{"complete", 1}, {"procedure", 2}, {"step", 3}})
    EXPECT_EQ(webtest::CountOccurrences(seen[std::string(key) + ".calendar"], "Doe"), count) << key << run.output;
  // Neither script errors nor failed requests may have occurred on the way.
  EXPECT_EQ(seen["pageErrors"], "") << run.output;
  EXPECT_EQ(seen["failedRequests"], "") << run.output;
  // The reader sees the three bookings, but finds no links on free slots or on appointments.
  EXPECT_EQ(seen["reader.appointments"], "3") << run.output;
  EXPECT_EQ(seen["reader.slotLinks"], "0") << run.output;
  EXPECT_EQ(seen["reader.appointmentLinks"], "0") << run.output;
  // Opening the form's address directly does not help a reader either.
  EXPECT_EQ(seen["reader.formStatus"], "404") << run.output;

  // One request, two procedures under it, three steps at the slots' minutes.
  ASSERT_EQ(Count("imagservrequ"), 1u);
  // The three bookings share the one request, which must belong to the patient chosen in the
  // browser.
  EXPECT_EQ(Count("imagservrequ", "serverpatid = '" + patient + "'"), 1u);
  // Read from the database because the number was generated at the insert; the worklist answer is
  // compared with it below.
  const std::string acc = Single("select dcm080050 from imagservrequ");
  // One procedure from the complete entry and one from the second booking; the third booking added
  // a step alone.
  EXPECT_EQ(Count("requesproced", "dcm080050 = '" + acc + "'"), 2u);
  ASSERT_EQ(Count("scheprocstep"), 3u);
  // Collects the generated step IDs by description. The condition on MR7 also proves that each
  // step was booked for that station.
  std::map<std::string, std::string> stepOf;
  for (const char* description : {"Complete booking", "Procedure booking", "Step booking"})
    stepOf[description] = Single("select dcm400100_400009 from scheprocstep where dcm400100_400007 = '" +
                                 std::string(description) + "' and dcm400100_400001 = 'MR7'");
  // The choice lists the latest procedure first; the script took the first.
  EXPECT_EQ(Single("select dcm401001 from scheprocstep where dcm400100_400007 = 'Step booking'"),
            Single("select dcm401001 from scheprocstep where dcm400100_400007 = 'Procedure booking'"))
      << "the step went under the procedure of the second booking";

  // The worklist handler wants "ris_readfrom" of the calling node.
  dbtest::InsertNode(*db, "FINDSCU", dbtest::InsertRole(*db, "finder", {"ris_readfrom"}));
  // Needs the calling node's account and role from above, since the query is answered by the
  // rights of that node.
  proctest::TDicomControlPeer control(*db);
  ASSERT_TRUE(control.Started());
  // Keys with a value restrict the search, here to station MR7 and to the test day. Keys without a
  // value name what the answer should contain.
  auto find = control.FindWorklist({"AccessionNumber", "PatientName", "RequestedProcedureID",
                                    "ScheduledProcedureStepSequence[0].ScheduledProcedureStepID",
                                    "ScheduledProcedureStepSequence[0].ScheduledStationAETitle=MR7",
                                    "ScheduledProcedureStepSequence[0].ScheduledStationName",
                                    "ScheduledProcedureStepSequence[0].ScheduledProcedureStepStartTime",
                                    "ScheduledProcedureStepSequence[0].ScheduledProcedureStepStartDate=20260311"});
  ASSERT_EQ(find.exitCode, 0) << find.output;
  // A value stands in square brackets in the output, so the brackets make sure that a whole ID is
  // matched and not part of a longer one.
  for (const auto& [description, sps] : stepOf)
    EXPECT_NE(find.output.find("[" + sps + "]"), std::string::npos) << description << find.output;
  // Start times in DICOM's form without colons: 103000 is 10:30:00. Together they stand for the
  // three slots that were booked.
  for (const char* value : {"[103000]", "[110000]", "[113000]", "[Room 7]", "[Doe^Jane]"})
    EXPECT_NE(find.output.find(value), std::string::npos) << value << find.output;
  // The worklist must show the same accession number as the request in the database, which ties
  // the three entries to that order.
  EXPECT_NE(find.output.find("[" + acc + "]"), std::string::npos) << find.output;
}

}  // namespace
