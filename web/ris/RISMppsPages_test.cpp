// The MPPS page and the physician appointment page below the RIS root, through a real
// web instance over a fresh database: performed steps stored as the DICOM control
// stores them (and one created by our own DICOM client), appointments written through
// the page's forms with curl.
#include "web/ris/RISMppsPages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <set>

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/RisQuery.h"
#include "base/DateTime.h"
#include "base/StrUtils.h"
#include "session/SessionCache.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/db/RisRowsTestSupport.h"
#include "testkit/dicomctl/ProcedureStepTestSupport.h"
#include "testkit/web/BrowserReport.h"
#include "testkit/web/CurlAnswer.h"
#include "testkit/web/LoopbackWebServer.h"
#include "web/StringConvert.h"
#include "web/WebServer.h"
#include "web/ris/RISRootHtmlObject.h"

using namespace vexo;
using namespace vexo::testkit;
using vexo::webtest::TAnswer;

namespace {

// Number of times what occurs in text.
int MppsCount(const std::string& text, const std::string& what) {
  // The search resumes behind the whole match, so overlapping hits count once: "aa" occurs once in
  // "aaa". The text looked for must not be empty, since an empty one would be found at the same
  // place again and the loop would not end.
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Rounding down drops the time of day, so days counts whole calendar days: 0 is today and -300 the
// day 300 days ago. The result has the compact form in which DICOM writes a date, such as
// 20240301.
std::string MppsDay(int days) { return FormatDateTime("yyyymmdd", std::floor(NowLocal()) + days); }

// A web instance with the RIS family over a database; users log in with curl.
class TRisWebSite {
 public:
  // The database and the access log are set and the page family is registered before the server
  // starts, so the first request already finds them. Stop undoes the registrations, because the
  // access log and the page registries are reached through free functions and outlive this object.
  void Start(TDBInterface& database, TTempDir& dir) {
    db = &database;
    AccessLog().SetDatabase(db);
    std::filesystem::create_directories(dir / "web/layouts/default");
    RegisterRISFamily();
    // Request paths such as "ris/mpps/" are appended to base as they are, so base has to end in a
    // slash. The fixtures take an empty base as a failed start.
    base = webtest::StartLoopbackWebServer(server, db, dir.Path(), &sessions);
  }
  void Stop() {
    // The server goes first, so that no request is being answered while the pages and the log's
    // database are taken away below.
    server.StopServer();
    WebPageFamilies().Unregister("ris");
    // The pages are removed by name from the shared registry, which leaves it ready for the next
    // test that registers the family in the same process.
    for (const char* page : {"rispat", "mpps", "physappo"}) RisPages().Unregister(page);
    // The log holds a plain pointer to a database that the test fixture owns and destroys after
    // this call, so the pointer must not stay behind.
    AccessLog().SetDatabase(nullptr);
  }
  std::string Login(const std::string& login, const std::vector<std::string>& rights) {
    // The date settings of the account decide how the pages read and write dates. That is why the
    // tests post 01.03.2024 and look for dates in this form instead of the DICOM form.
    dbtest::AddPersonAccount(*db, login, rights, {{"global.dateformat", "dd.mm.yyyy"}, {"global.dateseparator", "."}});
    return webtest::LoginCookie(base, login);
  }
  TAnswer Get(const std::string& cookie, const std::string& path) { return webtest::GetWithCookie(base, path, cookie); }
  // A form post (fields URL-encoded by curl) with the session cookie.
  TAnswer Post(const std::string& cookie, const std::string& path,
               const std::vector<std::pair<std::string, std::string>>& fields) {
    // The cookie argument is the bare session value; the cookie's name is added here. The data
    // options make curl send a POST, so at least one field is needed for a form post. Curl encodes
    // the part behind the first equals sign and sends the field name unchanged.
    std::string args = "-H " + ShellQuote("Cookie: vexoserverid=" + cookie);
    for (const auto& [name, value] : fields) args += " --data-urlencode " + ShellQuote(name + "=" + value);
    return webtest::Curl(args + " " + ShellQuote(base + path));
  }

  // Borrowed from the fixture, which must keep the database alive until Stop has run.
  TDBInterface* db = nullptr;
  // Declared before the server that gets its address, so it is destroyed after the server.
  TNewSessionCache sessions;
  TWebServer server;
  std::string base;
};

// The two sets differ only in ris_writeto. The appointment tests rely on this: the writer gets the
// forms, while the same functions answer 404 to the reader.
const std::vector<std::string> kRisWriter = {"web_access", "ris_readfrom", "ris_writeto"};
const std::vector<std::string> kRisReader = {"web_access", "ris_readfrom"};

// Each test gets its own database, data directory and server. The order of the members matters:
// they are destroyed from the last to the first, so the site goes before the database object and
// that before the fresh database it was opened on. The appointment tests below derive from this
// fixture, since the site also serves their page.
class MppsPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VEXO_REQUIRE_TOOL("curl");
    db = dbtest::OpenFacade(fresh.path);
    site.Start(*db, data);
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test sends
    // requests to an empty address. TearDown still runs.
    ASSERT_FALSE(site.base.empty());
  }
  void TearDown() override { site.Stop(); }

  // A performed step started on date at time (DICOM texts); uid empty: none.
  void StoreStep(const std::string& uid, const std::string& date, const std::string& time,
                 const std::string& name = "Doe^John", const std::string& station = "CT1",
                 const std::string& serverPatID = "", const std::string& description = "Head") {
    // The step is built as a DICOM data set and stored through the MPPS mapping, so the columns
    // the page searches are filled from the attributes.
    TDicomDataset step;
    // An empty uid or name leaves the attribute out of the data set altogether.
    // ListEntriesNameThePatientAndEscapeValues needs both: a step without an identifier and a step
    // without a name.
    if (!uid.empty()) dbtest::SetText(step, tagSOPInstanceUID, uid);
    if (!name.empty()) dbtest::SetText(step, tagPatientName, name);
    dbtest::SetText(step, tagPerformedProcedureStepStartDate, date);
    dbtest::SetText(step, tagPerformedProcedureStepStartTime, time);
    dbtest::SetText(step, tagPerformedStationAETitle, station);
    dbtest::SetText(step, tagPerformedProcedureStepStatus, "COMPLETED");
    dbtest::SetText(step, tagPerformedProcedureStepDescription, description);
    // The server patient ID is handed over beside the data set. It ties the step to a patient row,
    // from which the list can take a name the step itself lacks.
    dbtest::StoreRisRecord<TMPPSDatasetDBMap>(*db, step, serverPatID);
  }

  dbtest::TFreshDatabase fresh;
  std::unique_ptr<TDBInterface> db;
  TTempDir data;
  TRisWebSite site;
};

// Without search values the list starts with today's steps and widens to 4, 16, 64,
// 256 and 1024 days until it holds 50; after 1024 days it takes what it found.
TEST_F(MppsPagesTest, TheDefaultListWidensUntilItHasFiftySteps) {
  for (int i = 0; i < 10; ++i) StoreStep("1.9.0." + std::to_string(i), MppsDay(0), Format("%.2d0000", i + 1));
  // 300 days ago lies outside the 256-day window and inside the 1024-day one. The ten steps of
  // today are too few for the smaller windows, so the list has to widen to the last one.
  for (int i = 0; i < 30; ++i) StoreStep("1.9.300." + std::to_string(i), MppsDay(-300), "080000");
  // Older than the widest window, so this step must stay out although the list is still short of
  // 50.
  StoreStep("1.9.2000", MppsDay(-2000), "080000");
  const std::string cookie = site.Login("clerk", kRisReader);

  TAnswer forty = site.Get(cookie, "ris/mpps/");
  ASSERT_EQ(forty.status, 200) << forty.body;
  // 10 steps of today and 30 from 300 days ago make 40. That is below 50, but there is no wider
  // window to try.
  EXPECT_NE(forty.body.find("<div class=\"searchstatus\">40 mpps found</div>"), std::string::npos) << forty.body;
  EXPECT_EQ(MppsCount(forty.body, "class=\"detaillistblock\""), 40);
  EXPECT_EQ(forty.body.find("1.9.2000"), std::string::npos);
  // Newest first: today's latest start before today's earliest before the older ones.
  const size_t latest = forty.body.find("00080018=1.9.0.9\""), earliest = forty.body.find("00080018=1.9.0.0\"");
  // A text that is not found gives npos, the largest value, which would pass as the right side of
  // a comparison. A missing latest entry is therefore caught here, and a missing earliest one by
  // the second comparison below.
  ASSERT_NE(latest, std::string::npos);
  EXPECT_LT(latest, earliest);
  EXPECT_LT(earliest, forty.body.find("00080018=1.9.300.0\""));
  EXPECT_NE(forty.body.find("class=\"nav-link active\" href=\"/ris/mpps/\""), std::string::npos);

  // 40 more three days ago: the four-day list holds 50 and stops there.
  for (int i = 0; i < 40; ++i) StoreStep("1.9.3." + std::to_string(i), MppsDay(-3), "080000");
  // The path with the function name "mpps" serves the same list as the bare path. Now 10 steps of
  // today and 40 from three days ago reach 50 in the four-day window, so the steps from 300 days
  // ago drop out again.
  TAnswer fifty = site.Get(cookie, "ris/mpps/mpps");
  ASSERT_EQ(fifty.status, 200);
  EXPECT_NE(fifty.body.find("50 mpps found"), std::string::npos);
  EXPECT_EQ(fifty.body.find("1.9.300."), std::string::npos);
}

// Search values: the start date as a date, the station from the select list (selected
// again after the search); refused values run no query and show the message.
TEST_F(MppsPagesTest, SearchesByDateAndStationAndRefusesBadValues) {
  // The three steps overlap crosswise: 1.8.1 and 1.8.2 share the day, 1.8.1 and 1.8.3 share the
  // station. Each search below finds two of them, but a different two.
  StoreStep("1.8.1", "20240301", "090000", "Doe^John", "CT1");
  StoreStep("1.8.2", "20240301", "100000", "Roe^Ann", "MR1");
  StoreStep("1.8.3", "20240302", "100000", "Poe^Ed", "CT1");
  // The stations of the select list come from accounts of the type DICOMModality. The option's
  // value is the AE title, and its label joins the real name and the modality, here with markup in
  // the name to test the escaping.
  dbtest::InsertRow(*db, "USERS",
                    {{"LOGINNAME", "ct1"}, {"AETITLE", "CT1"}, {"REALNAME", "Scanner <A>"}, {"MODALITY", "CT"},
                     {"USERTYPE", "DICOMModality"}});
  dbtest::InsertRow(*db, "USERS",
                    {{"LOGINNAME", "mr1"}, {"AETITLE", "MR1"}, {"REALNAME", "Magnet"}, {"MODALITY", "MR"},
                     {"USERTYPE", "DICOMModality"}});
  const std::string cookie = site.Login("clerk", kRisReader);

  // The station parameter is present but empty, which must mean no restriction: both steps of 1
  // March are found, one from CT1 and one from MR1.
  TAnswer day = site.Get(cookie, "ris/mpps/mpps?q.00400244=01.03.2024&q.00400241=");
  ASSERT_EQ(day.status, 200) << day.body;
  EXPECT_NE(day.body.find("2 mpps found"), std::string::npos) << day.body;
  // The search form shows the date again in the form the user typed it.
  EXPECT_NE(day.body.find("value=\"01.03.2024\""), std::string::npos);

  // Two dates joined by a hyphen form a range that includes both ends: 1.8.1 on the first day and
  // 1.8.3 on the second are found, and 1.8.2 is dropped because of its station.
  TAnswer station = site.Get(cookie, "ris/mpps/mpps?q.00400244=01.03.2024-02.03.2024&q.00400241=CT1");
  ASSERT_EQ(station.status, 200);
  EXPECT_NE(station.body.find("2 mpps found"), std::string::npos);
  EXPECT_EQ(station.body.find("1.8.2\""), std::string::npos);
  EXPECT_NE(station.body.find("<option value=\"CT1\" selected"), std::string::npos) << station.body;
  EXPECT_NE(station.body.find("Scanner &lt;A&gt; - CT"), std::string::npos);
  EXPECT_NE(station.body.find("<option value=\"\">All</option>"), std::string::npos);

  // 31 February has the right form but is no calendar day, and *T1 would match CT1 if it were
  // taken as a DICOM wildcard. With three steps stored, a count of 0 shows that the refused value
  // did not fall back to an unrestricted list.
  for (const std::string query : {"q.00400244=31.02.2024", "q.00400241=*T1"}) {
    TAnswer refused = site.Get(cookie, "ris/mpps/mpps?" + query);
    ASSERT_EQ(refused.status, 200) << query;
    EXPECT_NE(refused.body.find("0 mpps found"), std::string::npos) << query;
    EXPECT_EQ(MppsCount(refused.body, "class=\"detaillistblock\""), 0) << query;
    EXPECT_NE(refused.body.find("alert"), std::string::npos) << query << refused.body;
  }
}

// A step without a name shows its patient's name from the patient row, linked to the
// patient page; names are escaped; a step without SOP Instance UID has no links.
TEST_F(MppsPagesTest, ListEntriesNameThePatientAndEscapeValues) {
  // The DICOM name puts the family name first, so the page has to turn it round to "Eve" followed
  // by the marked-up family name before it escapes the text.
  const std::string patient = dbtest::StoreRisPatient(*db, "<b>Evil</b>^Eve", "PID-E");
  // No name in the step itself, only the reference to the patient row; the station name carries
  // markup of its own.
  StoreStep("1.7.1", MppsDay(0), "100000", "", "<u>X</u>", patient);
  // The opposite case: a name but no UID and no patient. The entry must still appear, with a
  // message where the links would be.
  StoreStep("", MppsDay(0), "090000", "Nouid^Nina");
  const std::string cookie = site.Login("clerk", kRisReader);
  TAnswer page = site.Get(cookie, "ris/mpps/");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find("<strong><a href=\"/ris/rispat/details?SERVERPATID=" + UrlEncode(patient) +
                           "\">Eve &lt;b&gt;Evil&lt;/b&gt;</a></strong>"),
            std::string::npos)
      << page.body;
  // The escaped texts are looked for as well, so the absence of the raw markup cannot come from a
  // value that was simply left out.
  EXPECT_EQ(page.body.find("<b>Evil"), std::string::npos);
  EXPECT_EQ(page.body.find("<u>X"), std::string::npos);
  EXPECT_NE(page.body.find("<strong>&lt;u&gt;X&lt;/u&gt;</strong>"), std::string::npos);
  EXPECT_NE(page.body.find("<div class=\"detaillistblock\">No valid MPPS id.</div>"), std::string::npos);
  // The link is relative, so it resolves below /ris/mpps/ whether the list was opened by the bare
  // path or by the path with the function name.
  EXPECT_NE(page.body.find("<a href=\"details?00080018=1.7.1\">Details</a>"), std::string::npos);
}

// "details" without a UID or with an unknown one answers the message box with the
// way back; another function is not found.
TEST_F(MppsPagesTest, DetailsWithoutAStepAndUnknownFunctions) {
  const std::string cookie = site.Login("clerk", kRisReader);
  // No step is stored in this test, so 9.9.9 is unknown. Both requests answer with status 200 and
  // a message box, unlike the function that does not exist below, which gives 404.
  for (const std::string path : {"ris/mpps/details", "ris/mpps/details?00080018=9.9.9"}) {
    TAnswer box = site.Get(cookie, path);
    ASSERT_EQ(box.status, 200) << path;
    EXPECT_NE(box.body.find("Unable to find details."), std::string::npos) << path;
    EXPECT_NE(box.body.find("href=\"/ris/mpps/\""), std::string::npos) << path;
  }
  TAnswer edit = site.Get(cookie, "ris/mpps/edit");
  EXPECT_EQ(edit.status, 404);
  EXPECT_NE(edit.body.find("Function not found: edit"), std::string::npos) << edit.body;
}

// ---------------------------------------------------------------- a step from a modality

class MppsFromModalityTest : public proctest::TProcedureStepFixture {
 protected:
  void SetUp() override {
    VEXO_REQUIRE_TOOL("curl");
    // The base fixture comes first, because the site is started on the database it provides.
    // TearDown goes the other way round and stops the site before the base fixture cleans up.
    TProcedureStepFixture::SetUp();
    site.Start(*db, data);
    ASSERT_FALSE(site.base.empty());
  }
  void TearDown() override {
    site.Stop();
    TProcedureStepFixture::TearDown();
  }
  TTempDir data;
  TRisWebSite site;
};

// A step our DICOM client creates (N-CREATE) is listed and its detail page shows
// the attributes the modality sent, without the SOP Instance UID itself.
TEST_F(MppsFromModalityTest, AStepCreatedByAModalityIsListedAndShown) {
  // This is the UID of the Modality Performed Procedure Step SOP class. The association is opened
  // for it, and the N-CREATE below names it again.
  auto client = Connect("1.2.840.10008.3.1.2.3.3");
  TDicomDataset attributes, reply;
  proctest::Put(attributes, tagPatientName, "Modality^Mona");
  proctest::Put(attributes, tagPatientID, "PID-M");
  proctest::Put(attributes, tagModality, "CT");
  proctest::Put(attributes, tagPerformedProcedureStepStatus, "IN PROGRESS");
  // Today's date puts the step into the first window of the default list.
  dbtest::SetText(attributes, tagPerformedProcedureStepStartDate, MppsDay(0));
  dbtest::SetText(attributes, tagPerformedProcedureStepStartTime, "101500");
  proctest::Put(attributes, tagPerformedProcedureStepDescription, "Abdomen <contrast>");
  // The Study Instance UID sits in an item of a sequence, so finding it on the detail page shows
  // that nested attributes are displayed too.
  proctest::Put(proctest::AddItem(attributes, tagScheduledStepAttributesSequence), tagStudyInstanceUID, "1.2.3.77");
  std::string uid = "1.2.826.0.1.3680043.9.7777.500";
  client->NCreate("1.2.840.10008.3.1.2.3.3", uid, &attributes, &reply, "1.2.840.10008.3.1.2.3.3");
  // Status 0 is success in DICOM. The row is then looked up by its UID column, so a failure to
  // store is told apart from a failure of the page.
  ASSERT_EQ(client->LastStatus, 0) << client->LastStatus;
  ASSERT_TRUE(db->GetDatasetByField("MPPS", "DCM080018", uid));

  const std::string cookie = site.Login("clerk", kRisReader);
  TAnswer list = site.Get(cookie, "ris/mpps/");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_NE(list.body.find("1 mpps found"), std::string::npos) << list.body;
  EXPECT_NE(list.body.find("details?00080018=" + uid), std::string::npos);

  TAnswer details = site.Get(cookie, "ris/mpps/details?00080018=" + uid);
  ASSERT_EQ(details.status, 200) << details.body;
  EXPECT_NE(details.body.find("<h3>Modality Performed Procedure Step</h3>"), std::string::npos) << details.body;
  EXPECT_NE(details.body.find("Abdomen &lt;contrast&gt;"), std::string::npos) << details.body;
  EXPECT_NE(details.body.find("IN PROGRESS"), std::string::npos);
  EXPECT_NE(details.body.find("1.2.3.77"), std::string::npos);
  // The brackets around the UID limit the check to a UID shown as an element's text; it may still
  // occur inside a link.
  EXPECT_EQ(details.body.find(">" + uid + "<"), std::string::npos);
}

}  // namespace

namespace {

class AppointmentPageTest : public MppsPagesTest {
 protected:
  // The rows come back by start date in ascending order, the reverse of the page's order.
  // Appointments on the same day have no fixed order among themselves, so a test that needs one of
  // them looks for its description.
  std::unique_ptr<TBaseDataList> Appointments() {
    return db->SelectDatasets(
        "select ID, DCM100020, APPOINTID, APPOINTSTARTDATE, APPOINTSTARTTIME, APPOINTSTOPDATE, APPOINTDESCRIPTION "
        "from PHYSICAPPOIN order by APPOINTSTARTDATE",
        {}, 1000);
  }
  // NULL, and a column the row does not have, become a marker text. This lets the update test tell
  // a cleared column from one that holds an empty string.
  static std::string Text(const TBaseDataset& row, const char* column) {
    TRepDataItem* item = row.FieldByName(column);
    return item && item->HasValue ? item->GetAsString() : "<null>";
  }
};

// Add form, insert, list and edit through curl: the add form carries the patient and
// today; a saved appointment gets its own 16-character id and leads to the patient's
// list, newest start first; an update changes only the columns the form carries (an
// empty posted field clears its column).
TEST_F(AppointmentPageTest, AddsListsAndUpdatesAppointments) {
  const std::string patient = dbtest::StoreRisPatient(*db, "Doe^Jane", "PID-1");
  const std::string cookie = site.Login("clerk", kRisWriter);
  // The patient is named twice, by the DICOM Patient ID and by the server's own patient ID. The
  // form carries both on as hidden fields, so the insert knows the patient without asking for it
  // again.
  TAnswer add = site.Get(cookie, "ris/physappo/add?00100020=PID-1&SERVERPATID=" + patient);
  ASSERT_EQ(add.status, 200) << add.body;
  EXPECT_NE(add.body.find("<h2>Add appointment</h2>"), std::string::npos);
  EXPECT_NE(add.body.find("<input name=\"00100020\" type=\"hidden\" value=\"PID-1\">"), std::string::npos);
  EXPECT_NE(add.body.find("<input name=\"SERVERPATID\" type=\"hidden\" value=\"" + patient + "\">"),
            std::string::npos);
  EXPECT_NE(add.body.find("name=\"appointstartdate\" id=\"appointstartdate\" placeholder=\"\" value=\"" +
                          FormatDateTime("dd.mm.yyyy", NowLocal()) + "\""),
            std::string::npos);

  // The first two appointments share a day and differ in time, so the order in the list depends on
  // the time as well. Only the first one has a stop date.
  struct TNew {
    const char *date, *time, *stop, *description;
  } added[] = {{"01.03.2024", "10:30", "01.03.2024", "Control <b>bold</b>"},
               {"01.03.2024", "08:00", "", "Early"},
               {"02.03.2024", "09:00", "", "Later"}};
  for (const auto& a : added) {
    // The appointment ID is posted empty, as the add form sends it; the insert has to make one.
    TAnswer saved = site.Post(cookie, "ris/physappo/insert",
                              {{"appointstartdate", a.date}, {"appointstarttime", a.time}, {"appointstopdate", a.stop},
                               {"appointstoptime", ""}, {"appointdescription", a.description},
                               {"00100020", "PID-1"}, {"appointid", ""}, {"SERVERPATID", patient}});
    // The integer division accepts any redirect status; what matters is the target, which is
    // checked next.
    ASSERT_EQ(saved.status / 100, 3) << saved.body;
    EXPECT_EQ(saved.Header("location"), "/ris/physappo/details?00100020=PID-1&SERVERPATID=" + patient);
  }
  auto rows = Appointments();
  ASSERT_EQ(rows->Count(), 3);
  std::set<std::string> ids;
  // A set drops duplicates, so three entries in it at the end prove three different IDs.
  for (size_t i = 0; i < rows->Count(); ++i) {
    EXPECT_EQ(Text(rows->GetItem(i), "dcm100020"), "PID-1");
    EXPECT_EQ(Text(rows->GetItem(i), "appointid").size(), 16u);
    ids.insert(Text(rows->GetItem(i), "appointid"));
  }
  EXPECT_EQ(ids.size(), 3u);

  TAnswer list = site.Get(cookie, "ris/physappo/details?00100020=PID-1&SERVERPATID=" + patient);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_NE(list.body.find("Common appointment details for patient Jane Doe"), std::string::npos) << list.body;
  // The full stop right behind "Later" and "Early" shows that an appointment without a stop date
  // gets no stop date text. Newest first means 2 March, then 1 March at 10:30, then 1 March at
  // 08:00.
  const size_t later = list.body.find("Service Episode Description: Later."),
               control = list.body.find("Service Episode Description: Control &lt;b&gt;bold&lt;/b&gt;, Stop date: "
                                        "01.03.2024."),
               early = list.body.find("Service Episode Description: Early.");
  ASSERT_NE(later, std::string::npos) << list.body;
  ASSERT_NE(control, std::string::npos) << list.body;
  EXPECT_LT(later, control);
  EXPECT_LT(control, early);
  EXPECT_EQ(list.body.find("<b>bold"), std::string::npos);

  // The first appointment's edit form, then an update carrying only the start date
  // and an emptied description: start time and stop date stay.
  std::string controlID;
  // The row is found by its description, because two rows share the start date by which the query
  // sorts.
  for (size_t i = 0; i < rows->Count(); ++i)
    if (Text(rows->GetItem(i), "appointdescription") == "Control <b>bold</b>") controlID = Text(rows->GetItem(i), "appointid");
  ASSERT_FALSE(controlID.empty());
  EXPECT_NE(list.body.find("href=\"edit?appointid=" + controlID), std::string::npos);
  TAnswer edit = site.Get(cookie, "ris/physappo/edit?appointid=" + controlID + "&SERVERPATID=" + patient);
  ASSERT_EQ(edit.status, 200) << edit.body;
  EXPECT_NE(edit.body.find("<h2>Edit appointment</h2>"), std::string::npos);
  // Two identifiers are in play: the appointment ID names the record in links, while the form's
  // repdbid is the ID of the database row that the update writes.
  const std::string rowID = Text(*db->GetDatasetByField("PHYSICAPPOIN", "appointid", controlID), "id");
  EXPECT_NE(edit.body.find("<input name=\"repdbid\" type=\"hidden\" value=\"" + rowID + "\">"), std::string::npos);
  EXPECT_NE(edit.body.find("value=\"Control &lt;b&gt;bold&lt;/b&gt;\""), std::string::npos) << edit.body;

  // The start time and the stop date are left out of the post, whereas the description is sent
  // empty. The first must leave the columns alone, the second must clear its column.
  TAnswer updated = site.Post(cookie, "ris/physappo/update",
                              {{"repdbid", rowID}, {"appointid", controlID}, {"00100020", "PID-1"},
                               {"SERVERPATID", patient}, {"appointstartdate", "05.03.2024"},
                               {"appointdescription", ""}});
  ASSERT_EQ(updated.status / 100, 3) << updated.body;
  EXPECT_EQ(updated.Header("location"), "/ris/physappo/details?00100020=PID-1&SERVERPATID=" + patient);
  // Read again from the database, since the rows fetched earlier still hold the values from before
  // the update.
  auto row = db->GetDatasetByField("PHYSICAPPOIN", "appointid", controlID);
  ASSERT_TRUE(row);
  EXPECT_EQ(Text(*row, "id"), rowID);
  EXPECT_EQ(FormatDateTime("dd.mm.yyyy", row->FieldByName("appointstartdate")->GetAsDateTime()), "05.03.2024");
  EXPECT_EQ(FormatDateTime("hh:nn", row->FieldByName("appointstarttime")->GetAsDateTime()), "10:30");
  EXPECT_EQ(FormatDateTime("dd.mm.yyyy", row->FieldByName("appointstopdate")->GetAsDateTime()), "01.03.2024");
  // Cleared means NULL here, not an empty string.
  EXPECT_EQ(Text(*row, "appointdescription"), "<null>");
  EXPECT_EQ(Text(*row, "dcm100020"), "PID-1");
}

// The appointment forms in Debian's Chromium: from the patient's list to the add form
// (the patient and today filled in), saved back to the list; from the list's edit
// link to the filled form, saved again. The row in PHYSICAPPOIN follows both saves.
TEST_F(AppointmentPageTest, ChromiumAddsAndEditsAnAppointment) {
  const std::string browserDir = SourceDir() + "/testkit/web/browser";
  VEXO_REQUIRE_TOOL("node", "chromium");
  VEXO_REQUIRE_DATA(browserDir + "/node_modules/playwright-core",
                    "/usr/share/javascript/bootstrap5/css/bootstrap.min.css");
  auto install = testkit::InstallData(data.Path());
  ASSERT_EQ(install.exitCode, 0) << install.output;
  const std::string patient = dbtest::StoreRisPatient(*db, "Doe^Jane", "PID-B");
  // The returned cookie is not needed. The call is made to create the account with which the
  // script logs in through the browser.
  site.Login("clerk", kRisWriter);
  // The timeout ends a hanging browser after 180 seconds with an exit code other than 0, and the
  // error output is joined to the normal one so that a failure message shows it. The arguments are
  // the address, the login, the password, both patient IDs and the start date to enter.
  auto run = RunCommand("cd " + ShellQuote(browserDir) + " && timeout 180 node ris-appointment-check.mjs " +
                        ShellQuote(site.base) + " clerk pw-clerk PID-B " + ShellQuote(patient) + " 07.05.2024 2>&1");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  // The script reports lines that are read into a map. A key it did not report reads as an empty
  // string and so fails the comparisons with a text.
  std::map<std::string, std::string> seen = webtest::ReportLines(run.output);
  const std::string list = "/ris/physappo/details?00100020=PID-B&SERVERPATID=" + patient;
  EXPECT_EQ(seen["list.heading"], "Common appointment details for patient Jane Doe") << run.output;
  EXPECT_EQ(seen["add.title"], "Add appointment") << run.output;
  EXPECT_EQ(seen["add.start"], FormatDateTime("dd.mm.yyyy", NowLocal())) << run.output;
  EXPECT_EQ(seen["added.url"], list) << run.output;
  // The browser reports the text as displayed, so the angle brackets appear here as typed, not as
  // entities as in the curl tests.
  EXPECT_EQ(seen["added.description"], "Service Episode Description: Follow-up <visit>.") << run.output;
  EXPECT_EQ(seen["edit.title"], "Edit appointment") << run.output;
  EXPECT_EQ(seen["edit.description"], "Follow-up <visit>") << run.output;
  // A search backwards from position 0 is a prefix test; seconds behind the minutes would be
  // accepted.
  EXPECT_EQ(seen["edit.time"].rfind("14:45", 0), 0u) << run.output;
  EXPECT_EQ(seen["edited.url"], list) << run.output;
  EXPECT_EQ(seen["edited.description"], "Service Episode Description: Follow-up moved.") << run.output;
  EXPECT_EQ(seen["failedRequests"], "") << run.output;
  EXPECT_EQ(seen["dialogs"], "") << run.output;

  auto rows = Appointments();
  // One row after two saves: the second save changed the row of the first instead of adding
  // another.
  ASSERT_EQ(rows->Count(), 1) << run.output;
  const TBaseDataset& row = rows->GetItem(0);
  EXPECT_EQ(Text(row, "dcm100020"), "PID-B");
  EXPECT_EQ(Text(row, "appointid").size(), 16u);
  EXPECT_EQ(Text(row, "appointdescription"), "Follow-up moved");
  EXPECT_EQ(FormatDateTime("dd.mm.yyyy", row.FieldByName("appointstartdate")->GetAsDateTime()), "07.05.2024");
  // The time entered with the first save is still there after the second.
  EXPECT_EQ(FormatDateTime("hh:nn", row.FieldByName("appointstarttime")->GetAsDateTime()), "14:45");
}

// A missing start date shows the form again with the message and writes nothing; a
// reader has the list but none of the writing functions; an update without its row
// id fails; a row without its own id has no links.
TEST_F(AppointmentPageTest, RefusesIncompleteFormsAndReaders) {
  const std::string cookie = site.Login("clerk", kRisWriter);
  // The start date is posted, but empty. That counts as missing, and the answer is the form with
  // status 200 instead of a redirect, keeping the description already typed.
  TAnswer missing = site.Post(cookie, "ris/physappo/insert",
                              {{"appointstartdate", ""}, {"appointdescription", "No date"}, {"00100020", "PID-2"},
                               {"appointid", ""}, {"SERVERPATID", ""}});
  ASSERT_EQ(missing.status, 200) << missing.body;
  EXPECT_NE(missing.body.find("is missing."), std::string::npos) << missing.body;
  EXPECT_NE(missing.body.find("value=\"No date\""), std::string::npos);
  EXPECT_EQ(Appointments()->Count(), 0);

  // Without repdbid the update has no row to write to. This ends in an error page with status 500,
  // while an unknown appointment ID in the edit link below only gives a message.
  TAnswer noRow = site.Post(cookie, "ris/physappo/update", {{"appointstartdate", "01.03.2024"}});
  EXPECT_EQ(noRow.status, 500);
  EXPECT_NE(noRow.body.find("Exception in TRISPhysicianAppointHtmlObject."), std::string::npos) << noRow.body;

  TAnswer unknown = site.Get(cookie, "ris/physappo/edit?appointid=NOSUCHID");
  ASSERT_EQ(unknown.status, 200);
  EXPECT_NE(unknown.body.find("No valid appointment id."), std::string::npos);

  // Written past the page, because the page's insert would give the appointment an ID. The row has
  // a patient and a date but no appointment ID.
  dbtest::InsertRow(*db, "PHYSICAPPOIN", {{"DCM100020", "PID-2"}, {"APPOINTSTARTDATE", "2024-03-01"}});
  TAnswer list = site.Get(cookie, "ris/physappo/details?00100020=PID-2");
  ASSERT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("<div class=\"level0\">No valid appointment id.</div>"), std::string::npos) << list.body;
  // Called without the server patient ID, the list passes on only the parameter it was given.
  EXPECT_NE(list.body.find("<a href=\"add?00100020=PID-2\">Add</a>"), std::string::npos);
  // With no patient at all there is nobody to add an appointment for, so the link is empty and the
  // heading with the patient's name is missing.
  TAnswer empty = site.Get(cookie, "ris/physappo/details");
  ASSERT_EQ(empty.status, 200);
  EXPECT_NE(empty.body.find("<a href=\"\">Add</a>"), std::string::npos);
  EXPECT_EQ(empty.body.find("Common appointment details"), std::string::npos);

  const std::string reader = site.Login("reader", kRisReader);
  EXPECT_EQ(site.Get(reader, "ris/physappo/details?00100020=PID-2").status, 200);
  // The answer is the same as for a function that does not exist. Even insert and update are
  // called by a plain GET here, so the refusal does not depend on the form's contents.
  for (const char* function : {"add", "edit", "insert", "update"}) {
    TAnswer refused = site.Get(reader, std::string("ris/physappo/") + function);
    EXPECT_EQ(refused.status, 404) << function;
    EXPECT_NE(refused.body.find(std::string("Function not found: ") + function), std::string::npos) << function;
  }
}

}  // namespace
