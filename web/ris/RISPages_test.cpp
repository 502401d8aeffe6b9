// The RIS root, the patient search and the patient detail page through a real web
// instance over a fresh database: the family registered as the server program
// registers it, users logged in with curl, RIS rows written as the RIS writes them.
#include "web/ris/RISRootHtmlObject.h"

#include <gtest/gtest.h>

#include <regex>
#include <tuple>

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "base/DateTime.h"
#include "base/Log.h"
#include "session/SessionCache.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/db/RisRowsTestSupport.h"
#include "testkit/web/PageSiteTest.h"
#include "testkit/web/BrowserReport.h"
#include "testkit/web/CurlAnswer.h"
#include "testkit/web/LoopbackWebServer.h"
#include "web/HttpUtils.h"
#include "web/WebServer.h"
#include "web/ris/RISPatientHtmlObject.h"

using namespace vexo;
using namespace vexo::testkit;
using vexo::webtest::TAnswer;

namespace {

class RisPagesTest : public webtest::TPageSiteTest {
 protected:
  void SetUp() override {
    VEXO_REQUIRE_TOOL("curl");
    OpenSite();
    RegisterRISFamily();
    StartSite();
    ASSERT_FALSE(base.empty());
  }
  void TearDown() override {
    std::vector<std::string> lines;
    ServerLog().GetLogLines(lines);
    if (HasFailure())
      for (size_t i = 0; i < lines.size() && i < 20; ++i) std::fprintf(stderr, "log: %s\n", lines[i].c_str());
    server.StopServer();
    WebPageFamilies().Unregister("ris");
    RisPages().Unregister("rispat");
    AccessLog().SetDatabase(nullptr);
  }
  // A user with the rights and settings (search fields: name and Patient ID); the
  // session cookie.
  std::string Login(const std::string& login, const std::vector<std::string>& rights,
                    std::vector<std::pair<std::string, std::string>> settings = {},
                    const std::vector<std::string>& rules = {}) {
    settings.push_back({"global.dateformat", "dd.mm.yyyy"});
    settings.push_back({"global.dateseparator", "."});
    settings.push_back({"rispat.searchfields.1", "00100010"});
    settings.push_back({"rispat.searchfields.2", "00100020"});
    dbtest::AddPersonAccount(*db, login, rights, settings, rules);
    return webtest::LoginCookie(base, login);
  }
  TAnswer Get(const std::string& cookie, const std::string& path) {
    return webtest::GetWithCookie(base, path, cookie);
  }
  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
  }
  // The text of the box with that heading, up to the next box.
  static std::string Box(const std::string& html, const std::string& title) {
    size_t at = html.find("<h3>" + title + "</h3>");
    if (at == std::string::npos) return "";
    size_t end = html.find("<div class=\"containeritem\">", at);
    return html.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }
  static std::string Day(int days) { return FormatDateTime("yyyymmdd", NowLocal() + days); }

};

const std::vector<std::string> kWriter = {"web_access", "ris_readfrom", "ris_writeto", "pacs_fullread"};
const std::vector<std::string> kReader = {"web_access", "ris_readfrom"};

// "ris" and "ris/main" show the overview with the "Home" item active; another
// function is not found; a child page takes its path and "Home" is not active; a
// user without "ris_readfrom" reaches no child and sees no menu entry.
TEST_F(RisPagesTest, RootShowsTheOverviewMountsTheChildrenAndRefusesOtherFunctions) {
  const std::string cookie = Login("clerk", kWriter);
  for (const std::string path : {"ris", "ris/main"}) {
    TAnswer answer = Get(cookie, path);
    ASSERT_EQ(answer.status, 200) << path << answer.body;
    EXPECT_NE(answer.body.find("<h2>RIS Overview.</h2>"), std::string::npos) << path;
    EXPECT_NE(answer.body.find("<h3>Procedure Steps</h3>"), std::string::npos) << path;
    EXPECT_NE(answer.body.find("action=\"/ris/rispat/query\""), std::string::npos) << answer.body;
    EXPECT_NE(answer.body.find("<a class=\"nav-link active\" href=\"/ris\" title=\"\">Home</a>"), std::string::npos)
        << answer.body;
    EXPECT_NE(answer.body.find("title=\"Radiology Information System\""), std::string::npos);
    // The patient page's menu is there on every RIS page.
    EXPECT_NE(answer.body.find("href=\"/ris/rispat/\" title=\"\">Search Patients</a>"), std::string::npos) << path;
  }
  TAnswer other = Get(cookie, "ris/other");
  EXPECT_EQ(other.status, 404);
  EXPECT_NE(other.body.find("Function not found: other"), std::string::npos) << other.body;

  TAnswer search = Get(cookie, "ris/rispat/");
  ASSERT_EQ(search.status, 200) << search.body;
  EXPECT_NE(search.body.find("Select Or Add New Patient."), std::string::npos);
  EXPECT_NE(search.body.find("<a class=\"nav-link\" href=\"/ris\" title=\"\">Home</a>"), std::string::npos)
      << search.body;
  EXPECT_NE(search.body.find(">Search Patients</a>"), std::string::npos);
  EXPECT_NE(search.body.find(">Add Patient</a>"), std::string::npos);

  const std::string outsider = Login("outsider", {"web_access"});
  TAnswer refused = Get(outsider, "ris/rispat/");
  EXPECT_EQ(refused.status, 404);
  EXPECT_NE(refused.body.find("Function not found: rispat"), std::string::npos) << refused.body;
  EXPECT_EQ(Get(outsider, "ris").status, 404);
  // Every RIS call leaves its read entry in the access log, also a refused one.
  auto log = db->SelectDatasets("select count(*) from ACCESSLIST where MODULE = 'ris'", {}, 1);
  EXPECT_GE(log->GetItem(0).GetItem(0).GetAsInteger(), 3);
}

// "risstart.spslisttimerange" 7 lists the steps of the last seven days and today
// with dates; without the setting only today's, with times; tomorrow never.
TEST_F(RisPagesTest, OverviewListsTheStepsOfTheConfiguredDays) {
  const std::string doe = dbtest::StoreRisPatient(*db, "Doe^John", "P1");
  dbtest::StoreRisStep(*db, doe, {"A1", "RP1", "1.9.1", "TODAY", "CT1", "CT", Day(0), "000100"});
  dbtest::StoreRisStep(*db, doe, {"A2", "RP2", "1.9.2", "WEEK", "CT1", "CT", Day(-7), "000100"});
  dbtest::StoreRisStep(*db, doe, {"A3", "RP3", "1.9.3", "OLDER", "CT1", "CT", Day(-8), "000100"});
  dbtest::StoreRisStep(*db, doe, {"A4", "RP4", "1.9.4", "TOMORROW", "CT1", "CT", Day(1), "000100"});

  const std::string week = Login("week", kWriter, {{"risstart.spslisttimerange", "7"}});
  const std::string html = Get(week, "ris/main").body;
  EXPECT_NE(html.find("Total: 2\n"), std::string::npos) << html;
  EXPECT_NE(html.find("00400009=TODAY&amp;"), std::string::npos);
  EXPECT_NE(html.find("00400009=WEEK&amp;"), std::string::npos);
  EXPECT_EQ(html.find("00400009=OLDER&amp;"), std::string::npos);
  EXPECT_EQ(html.find("00400009=TOMORROW&amp;"), std::string::npos);
  const std::string sevenDaysAgo = FormatDateTime("dd.mm.yyyy", NowLocal() - 7);
  EXPECT_NE(html.find(">" + sevenDaysAgo + " 00:01"), std::string::npos) << html;
  EXPECT_NE(html.find("backurl=ris%2Fmain"), std::string::npos);

  for (const std::string value : {"", "0", "seven"}) {
    const std::string login = "today" + std::to_string(value.size());
    const std::string cookie =
        value.empty() ? Login(login, kWriter) : Login(login, kWriter, {{"risstart.spslisttimerange", value}});
    const std::string today = Get(cookie, "ris").body;
    EXPECT_NE(today.find("Total: 1\n"), std::string::npos) << value << today;
    EXPECT_NE(today.find("00400009=TODAY&amp;"), std::string::npos) << value;
    EXPECT_TRUE(std::regex_search(today, std::regex(">00:01(:00)?</a>"))) << value;
  }
}

// The search finds patients by the typed name (the family name alone, without a
// trailing "^"), sorted by name; a writer gets the edit and order links, a reader
// only "Details"; "backurl" travels on as a hidden field; nothing typed, nothing
// searched; a leading wild card is refused.
TEST_F(RisPagesTest, SearchFindsPatientsSortedWithTheLinksOfTheRights) {
  const std::string zed = dbtest::StoreRisPatient(*db, "Doe^Zed", "P1", "19700403", "M");
  const std::string ann = dbtest::StoreRisPatient(*db, "Doe^Ann", "P2", "19800101", "F");
  dbtest::StoreRisPatient(*db, "Smith^Bob", "P3");
  const std::string writer = Login("clerk", kWriter);

  TAnswer found = Get(writer, "ris/rispat/query?00100010.fn:1=Doe&backurl=ris%2Fmain");
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_NE(found.body.find("<div class=\"searchstatus\">2 patient(s) found</div>"), std::string::npos) << found.body;
  const size_t annAt = found.body.find("<a href=\"details?SERVERPATID=" + ann + "\">Ann Doe</a>");
  const size_t zedAt = found.body.find("<a href=\"details?SERVERPATID=" + zed + "\">Zed Doe</a>");
  ASSERT_NE(annAt, std::string::npos) << found.body;
  ASSERT_NE(zedAt, std::string::npos);
  EXPECT_LT(annAt, zedAt);
  EXPECT_EQ(found.body.find("Smith"), std::string::npos);
  const std::string back = "&amp;backurl=ris%2Frispat%2Fdetails%3FSERVERPATID%3D" + ann;
  EXPECT_NE(found.body.find("<a href=\"edit?SERVERPATID=" + ann + back + "\">Edit</a>"), std::string::npos)
      << found.body;
  EXPECT_NE(found.body.find("<a href=\"/ris/visit/add?SERVERPATID=" + ann + back + "\">New visit</a>"),
            std::string::npos);
  EXPECT_NE(found.body.find("/ris/servepis/add?SERVERPATID=" + ann + back + "\">New service episode</a>"),
            std::string::npos);
  EXPECT_NE(found.body.find("/ris/imgserreq/addfullmwl?SERVERPATID=" + ann + back + "\">New complete worklist item"),
            std::string::npos);
  EXPECT_NE(found.body.find("name=\"backurl\" type=\"hidden\" value=\"ris/main\""), std::string::npos) << found.body;
  // The form keeps the typed name.
  EXPECT_NE(found.body.find("value=\"Doe\""), std::string::npos);

  const std::string reader = Login("reader", kReader);
  TAnswer read = Get(reader, "ris/rispat/query?00100020=P2");
  EXPECT_NE(read.body.find("1 patient(s) found"), std::string::npos) << read.body;
  EXPECT_NE(read.body.find("<a href=\"details?SERVERPATID=" + ann + "\">Details</a>"), std::string::npos);
  EXPECT_EQ(read.body.find(">Edit</a>"), std::string::npos);
  EXPECT_EQ(read.body.find("New visit"), std::string::npos);

  TAnswer empty = Get(writer, "ris/rispat/query");
  EXPECT_NE(empty.body.find("0 patient(s) found"), std::string::npos);
  EXPECT_EQ(empty.body.find("detaillistblock"), std::string::npos);
  TAnswer wild = Get(writer, "ris/rispat/query?00100020=*2");
  EXPECT_NE(wild.body.find("0 patient(s) found"), std::string::npos) << wild.body;
  EXPECT_NE(wild.body.find("alert-danger"), std::string::npos) << wild.body;
}

// A user of a fresh database who set no search fields of his own finds the patient
// by name, ID or birth date: the database's defaults offer those three fields.
TEST_F(RisPagesTest, AFreshDatabaseSearchesByNameIDAndBirthDate) {
  const std::string doe = dbtest::StoreRisPatient(*db, "Doe^Zed", "P1", "19700403", "M");
  dbtest::StoreRisPatient(*db, "Smith^Bob", "P3", "19800101", "M");
  dbtest::AddPersonAccount(*db, "newcomer", kReader, {{"global.dateformat", "dd.mm.yyyy"}, {"global.dateseparator", "."}});
  const std::string cookie = webtest::LoginCookie(base, "newcomer");

  TAnswer form = Get(cookie, "ris/rispat/");
  ASSERT_EQ(form.status, 200) << form.body;
  for (const char* field : {"name=\"00100010.fn:1\"", "name=\"00100020\"", "name=\"00100030"})
    EXPECT_NE(form.body.find(field), std::string::npos) << field << "\n" << form.body;
  for (const char* query : {"00100010.fn:1=Doe", "00100020=P1", "00100030=03.04.1970"}) {
    TAnswer found = Get(cookie, std::string("ris/rispat/query?") + query);
    EXPECT_NE(found.body.find("1 patient(s) found"), std::string::npos) << query << "\n" << found.body;
    EXPECT_NE(found.body.find("details?SERVERPATID=" + doe), std::string::npos) << query;
  }
}

// The detail page of a patient with 12 steps, 9 visits, 2 orders (one performed:
// discontinued and completed), 301 service episodes: the windows, totals and links.
TEST_F(RisPagesTest, DetailPageShowsTheWindowsTotalsAndTheLinksOfThePerformedState) {
  const std::string doe = dbtest::StoreRisPatient(*db, "Doe^John", "P1", "19700403", "m");
  const std::string other = dbtest::StoreRisPatient(*db, "Other^Ann", "P2");
  for (int i = 0; i < 12; ++i) {
    const std::string n = std::to_string(i);
    dbtest::StoreRisStep(*db, doe, {"A" + n, "RP" + n, "1.8." + n, "S-" + n, "CT1", "CT", Day(1 - i)});
  }
  dbtest::StoreRisMPPS(*db, "DISCONTINUED", "S-5", "1.8.5", doe);
  dbtest::StoreRisMPPS(*db, "COMPLETED", "S-5", "1.8.5", doe);
  for (int i = 0; i < 9; ++i) {
    TDicomDataset visit;
    dbtest::SetText(visit, tagAdmissionID, i == 0 ? "" : "ADM " + std::to_string(i));
    if (i != 0) dbtest::SetText(visit, tagAdmittingDate, Day(-i));
    if (i != 0) dbtest::SetText(visit, tagAdmittingTime, "101500");
    dbtest::SetText(visit, tagVisitComments, "Comment <" + std::to_string(i) + ">");
    dbtest::StoreRisRecord<TVisitDatasetDBMap>(*db, visit, doe);
  }
  TDicomDataset foreignVisit;
  dbtest::SetText(foreignVisit, tagAdmissionID, "FOREIGN");
  dbtest::StoreRisRecord<TVisitDatasetDBMap>(*db, foreignVisit, other);
  for (int i = 0; i < 301; ++i)
    dbtest::InsertRow(*db, "SERVICEPISOD",
                      {{"serverpatid", doe}, {"dcm380060", "EP" + std::to_string(i)}, {"dcm380062", "Episode"}});

  const std::string writer = Login("clerk", kWriter, {}, {});
  TAnswer answer = Get(writer, "ris/rispat/details?SERVERPATID=" + doe);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const std::string& html = answer.body;
  EXPECT_NE(html.find("<h2>Details for John Doe</h2>"), std::string::npos) << html;
  const std::string patient = "SERVERPATID=" + doe;
  const std::string back = "backurl=ris%2Frispat%2Fdetails%3FSERVERPATID%3D" + doe;

  // Steps: 8 of 12, "Total" 12; the performed one offers no edit link.
  const std::string steps = Box(html, "Procedure Steps");
  EXPECT_NE(steps.find("Total: 12\n"), std::string::npos) << steps;
  EXPECT_EQ(Count(steps, "class=\"contentitem\""), 8);
  EXPECT_NE(steps.find("/ris/schproste/dataset?00400100_00400009=S-5&amp;"), std::string::npos) << steps;
  EXPECT_EQ(steps.find("/ris/schproste/edit?00400100_00400009=S-5&amp;"), std::string::npos);
  EXPECT_NE(steps.find("title=\"Completed\""), std::string::npos);
  EXPECT_NE(steps.find("/ris/schproste/edit?00400100_00400009=S-6&amp;"), std::string::npos);

  // Patient info: the writer's edit link, the PACS link; the sex as text.
  const std::string info = Box(html, "Patient Info");
  EXPECT_NE(info.find("<a href=\"edit?" + patient + "&amp;" + back + "\">Edit</a>"), std::string::npos) << info;
  EXPECT_NE(info.find("<a href=\"/pacs?" + patient + "\">View in PACS</a>"), std::string::npos);
  EXPECT_EQ(info.find("View in access log"), std::string::npos);
  EXPECT_NE(info.find(">Male</dd>"), std::string::npos) << info;

  // Visits: 8 of 9 and "...", the latest first, escaped comments, encoded ids.
  const std::string visits = Box(html, "Visits");
  EXPECT_NE(visits.find("Total: 9\n"), std::string::npos) << visits;
  EXPECT_EQ(Count(visits, "class=\"contentitem\""), 9);
  EXPECT_NE(visits.find("<div class=\"contentitem\">...</div>"), std::string::npos);
  EXPECT_NE(visits.find("Comment &lt;1&gt;"), std::string::npos) << visits;
  EXPECT_EQ(visits.find("Comment <"), std::string::npos);
  EXPECT_NE(visits.find("Date: " + FormatDateTime("dd.mm.yyyy", NowLocal() - 1) + " 10:15"), std::string::npos)
      << visits;
  EXPECT_LT(visits.find("Comment &lt;1&gt;"), visits.find("Comment &lt;2&gt;"));
  EXPECT_NE(visits.find("<a href=\"/ris/visit/edit?00380010=ADM%201&amp;" + patient + "&amp;" + back + "\">Edit</a>"),
            std::string::npos);
  EXPECT_EQ(visits.find("FOREIGN"), std::string::npos);
  EXPECT_NE(visits.find("<a href=\"/ris/visit/add?" + patient + "&amp;" + back + "\">New</a>"), std::string::npos);

  // Orders: the performed order (A5) offers "Show", the others "Edit" and "Delete";
  // "Add requested procedure" stays.
  const std::string orders = Box(html, "Modality Worklist");
  EXPECT_NE(orders.find("Total: 12\n"), std::string::npos) << orders;
  EXPECT_EQ(orders.find("/ris/imgserreq/edit?00080050=A5&amp;"), std::string::npos);
  EXPECT_EQ(orders.find("/ris/imgserreq/delete?00080050=A5&amp;"), std::string::npos);
  if (orders.find("00080050=A5&amp;") != std::string::npos) {
    EXPECT_NE(orders.find("/ris/imgserreq/dataset?00080050=A5&amp;"), std::string::npos) << orders;
    EXPECT_NE(orders.find("/ris/reqpro/add?00080050=A5&amp;"), std::string::npos);
  }

  // Service episodes: 301 counted, 8 shown.
  const std::string episodes = Box(html, "Service Episodes");
  EXPECT_NE(episodes.find("Total: 301\n"), std::string::npos) << episodes.substr(0, 400);
  EXPECT_EQ(Count(episodes, ">Edit</a>"), 8);

  // A reader: the boxes with "Details" only, no record links, no PACS link.
  const std::string reader = Login("reader", kReader);
  const std::string readHtml = Get(reader, "ris/rispat/details?SERVERPATID=" + doe).body;
  EXPECT_EQ(readHtml.find(">Edit</a>"), std::string::npos);
  EXPECT_EQ(readHtml.find(">New</a>"), std::string::npos);
  EXPECT_EQ(readHtml.find("View in PACS"), std::string::npos);
  EXPECT_EQ(Count(readHtml, ">Details</a>"), 3);
  // A reader with one PACS access rule sees the PACS link.
  const std::string ruled = Login("ruled", kReader, {}, {"00100020=P1"});
  EXPECT_NE(Get(ruled, "ris/rispat/details?SERVERPATID=" + doe).body.find("View in PACS"), std::string::npos);

  // An unknown patient: the page frame alone.
  TAnswer unknown = Get(writer, "ris/rispat/details?SERVERPATID=NOSUCHPATIENT");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body.find("Details for"), std::string::npos);
}

// The performed order on its own: its only order was discontinued and completed.
TEST_F(RisPagesTest, PerformedOrderOffersShowInsteadOfEditAndDelete) {
  const std::string doe = dbtest::StoreRisPatient(*db, "Doe^John", "P1");
  dbtest::StoreRisStep(*db, doe, {"ACC 1", "RP1", "1.7.1", "S1", "CT1", "CT", Day(0)});
  dbtest::StoreRisStep(*db, doe, {"ACC2", "RP2", "1.7.2", "S2", "CT1", "CT", Day(0)});
  dbtest::StoreRisMPPS(*db, "DISCONTINUED", "", "1.7.1", doe);
  dbtest::StoreRisMPPS(*db, "COMPLETED", "", "1.7.1", doe);
  const std::string html = Get(Login("clerk", kWriter), "ris/rispat/details?SERVERPATID=" + doe).body;
  const std::string orders = Box(html, "Modality Worklist");
  EXPECT_NE(orders.find("/ris/imgserreq/dataset?00080050=ACC%201&amp;"), std::string::npos) << orders;
  EXPECT_EQ(orders.find("/ris/imgserreq/edit?00080050=ACC%201&amp;"), std::string::npos);
  EXPECT_EQ(orders.find("/ris/imgserreq/delete?00080050=ACC%201&amp;"), std::string::npos);
  EXPECT_NE(orders.find("/ris/reqpro/add?00080050=ACC%201&amp;"), std::string::npos);
  EXPECT_NE(orders.find("/ris/imgserreq/edit?00080050=ACC2&amp;"), std::string::npos);
  EXPECT_NE(orders.find("/ris/imgserreq/delete?00080050=ACC2&amp;"), std::string::npos);
}

// A patient named with markup: text in the search results, the heading, the step
// list and the patient info, never markup.
TEST_F(RisPagesTest, MarkupInANameStaysText) {
  const std::string evil = dbtest::StoreRisPatient(*db, "<script>alert(1)</script>^<b>Bold</b>", "P<1>");
  dbtest::StoreRisStep(*db, evil, {"A1", "RP1", "1.6.1", "S1", "CT1", "CT", Day(0)});
  const std::string cookie = Login("clerk", kWriter);
  for (const std::string& path : {"ris/rispat/details?SERVERPATID=" + evil, std::string("ris/rispat/query?00100020=P%3C1%3E"), std::string("ris/rispat/query?00100010.fn:1=%3Cscript"),
                                 std::string("ris/main")}) {
    const std::string html = Get(cookie, path).body;
    EXPECT_EQ(html.find("<script>alert"), std::string::npos) << path;
    EXPECT_EQ(html.find("<b>Bold"), std::string::npos) << path;
    EXPECT_NE(html.find("&lt;b&gt;Bold&lt;/b&gt;"), std::string::npos) << path << html;
  }
}

// The menu of the patient page: "Patient details" on the edit form of a patient,
// not on the add form; the sex of the search results as text.
TEST_F(RisPagesTest, PatientMenuOffersTheDetailsOfThePatientBeingEdited) {
  const std::string doe = dbtest::StoreRisPatient(*db, "Doe^John", "P1");
  const std::string cookie = Login("clerk", kWriter);
  TAnswer edit = Get(cookie, "ris/rispat/edit?SERVERPATID=" + doe);
  ASSERT_EQ(edit.status, 200) << edit.body;
  EXPECT_NE(edit.body.find("href=\"/ris/rispat/details?SERVERPATID=" + doe + "\" title=\"\">Patient details</a>"),
            std::string::npos)
      << edit.body;
  TAnswer add = Get(cookie, "ris/rispat/add");
  ASSERT_EQ(add.status, 200);
  EXPECT_EQ(add.body.find("Patient details"), std::string::npos);
  EXPECT_NE(add.body.find("class=\"dropdown-item active\" href=\"/ris/rispat/add\""), std::string::npos) << add.body;
  // A reader has no form functions.
  const std::string reader = Login("reader", kReader);
  TAnswer refused = Get(reader, "ris/rispat/add");
  EXPECT_EQ(refused.status, 404);
  EXPECT_NE(refused.body.find("Function not found: add"), std::string::npos);
}

// A RIS page of a later issue, as it joins the root: it registers itself, the root
// mounts it in the RIS order whatever the order of registration, and a path below
// it reaches it (the "Home" item is then not active).
class TRisLaterTestPage : public TCommonRisHtmlObject {
 public:
  TRisLaterTestPage(TDynamicHtmlObject* parent, std::string caption)
      : TCommonRisHtmlObject(parent), caption_(std::move(caption)) {}
  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& function) override {
    TCommonRisHtmlObject::CallFunctionAndSetResultType(function);
    ContentType = "text/html";
    AddBodyMain("<p>" + HtmlEscape(caption_ + " page: " + function) + "</p>");
    ResultString = BuildPage();
    return heNone;
  }
  void RenderBeforeChildren() override { AddModelMenuItem(caption_, "", "", OnRequestPath); }

 private:
  std::string caption_;
};

TEST_F(RisPagesTest, LaterPagesJoinTheRootInTheOrderOfTheRis) {
  for (const char* segment : {"mpps", "zzz", "visit"})
    RisPages().Register(segment, [segment](TDynamicHtmlObject* root) -> std::unique_ptr<THtmlObject> {
      return std::make_unique<TRisLaterTestPage>(root, std::string("Menu-") + segment);
    });
  const std::string cookie = Login("clerk", kWriter);
  TAnswer visit = Get(cookie, "ris/visit/details");
  for (const char* segment : {"mpps", "zzz", "visit"}) RisPages().Unregister(segment);
  ASSERT_EQ(visit.status, 200) << visit.body;
  EXPECT_NE(visit.body.find("<p>Menu-visit page: details</p>"), std::string::npos) << visit.body;
  EXPECT_NE(visit.body.find("<a class=\"nav-link\" href=\"/ris\" title=\"\">Home</a>"), std::string::npos);
  const size_t patients = visit.body.find(">Patients ");
  const size_t visitMenu = visit.body.find(">Menu-visit</a>");
  const size_t mppsMenu = visit.body.find(">Menu-mpps</a>");
  const size_t otherMenu = visit.body.find(">Menu-zzz</a>");
  ASSERT_NE(patients, std::string::npos) << visit.body;
  ASSERT_NE(visitMenu, std::string::npos);
  ASSERT_NE(mppsMenu, std::string::npos);
  ASSERT_NE(otherMenu, std::string::npos);
  EXPECT_LT(patients, visitMenu);
  EXPECT_LT(visitMenu, mppsMenu);
  EXPECT_LT(mppsMenu, otherMenu);
  EXPECT_NE(visit.body.find("class=\"nav-link active\" href=\"\" title=\"\">Menu-visit</a>"), std::string::npos)
      << visit.body;
}

// The display texts of coded patient values (escaped text in, escaped text out).
TEST(RisPatientDisplayValue, CodedValuesBecomeTextsAndOthersStay) {
  TRISPatientHtmlObject page(nullptr);
  const std::vector<std::tuple<uint32_t, std::string, std::string>> cases = {
      {tagPatientSex, "m", "Male"},
      {tagPatientSex, "F", "Female"},
      {tagPatientSex, "o", "Other"},
      {tagPatientSex, "X", "Unknown sex"},
      {tagPatientSex, "", "Unknown sex"},
      {tagPatientSize, "1.82", "1.82 m"},
      {tagPatientWeight, "80", "80 kg"},
      {tagSmokingStatus, "yes", "Yes"},
      {tagSmokingStatus, "MAYBE", "MAYBE"},
      {tagPregnancyStatus, "4", "Unknown"},
      {tagPregnancyStatus, "2", "Possibly pregnant"},
      {tagPatientSexNeutered, "altered", "Altered / Neutered"},
      {tagResponsiblePersonRole, "guardian", "Guardian"},
      {tagPatientName, "Doe &amp; Co", "Doe &amp; Co"},
  };
  for (const auto& [tag, value, text] : cases) EXPECT_EQ(page.GetDisplayValue(tag, value), text) << value;
}

}  // namespace
