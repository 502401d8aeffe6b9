// The visit, service episode and imaging service request pages through a real web
// instance over a fresh database: users logged in with curl, forms posted as a
// browser posts them, rows read back from the database.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/DatasetDBMap.h"
#include "base/DateTime.h"
#include "base/Log.h"
#include "base/Settings.h"
#include "session/SessionCache.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/db/RisRowsTestSupport.h"
#include "testkit/web/PageSiteTest.h"
#include "testkit/web/BrowserReport.h"
#include "testkit/web/CurlAnswer.h"
#include "testkit/web/LoopbackWebServer.h"
#include "web/WebServer.h"
#include "web/ris/RISOrderPages.h"
#include "web/ris/RISRootHtmlObject.h"

using namespace vexo;
using namespace vexo::testkit;
using vexo::webtest::TAnswer;

namespace {

using TChainFields = std::vector<std::pair<std::string, std::string>>;

// Deleting needs a right of its own beside ris_writeto; the reader has neither of the two.
const std::vector<std::string> kChainWriter = {"web_access", "ris_readfrom", "ris_writeto", "ris_delete"};
const std::vector<std::string> kChainReader = {"web_access", "ris_readfrom"};

// The database, the address and the server come from the base fixture; this class adds one
// patient, John Doe, and a logged-in writer. Tests create the records they need either by posting
// forms or directly through the database mappings, the latter where a form would replace or refuse
// the values.
class RisChainPagesTest : public webtest::TPageSiteTest {
 protected:
  void SetUp() override {
    VEXO_REQUIRE_TOOL("curl");
    OpenSite();
    // Registered between opening the site and starting it, so that the server has the pages from
    // its first request on.
    RegisterRISFamily();
    StartSite();
    ASSERT_FALSE(base.empty());
    doe = dbtest::StoreRisPatient(*db, "Doe^John", "P1");
    // A ready query part that is used twice: to build requests and to compare with the links in
    // the pages.
    patient = "SERVERPATID=" + doe;
    writer = Login("clerk", kChainWriter);
  }
  void TearDown() override {
    std::vector<std::string> lines;
    // The log is read before the server stops, but printed only if the test failed, and then at
    // most 20 lines. An error page such as a 500 often needs the log to be understood.
    ServerLog().GetLogLines(lines);
    if (HasFailure())
      for (size_t i = 0; i < lines.size() && i < 20; ++i) std::fprintf(stderr, "log: %s\n", lines[i].c_str());
    // As long as the server runs, a request could still reach a page, so it stops before the pages
    // are unregistered and the access log loses its database.
    server.StopServer();
    WebPageFamilies().Unregister("ris");
    RisPages().Unregister("rispat");
    UnregisterRISVisitAndOrderPages();
    AccessLog().SetDatabase(nullptr);
  }
  std::string Login(const std::string& login, const std::vector<std::string>& rights) {
    // The expected dates in this file, such as 03.04.2024, follow from these two settings of the
    // account.
    dbtest::AddPersonAccount(*db, login, rights, {{"global.dateformat", "dd.mm.yyyy"}, {"global.dateseparator", "."}});
    return webtest::LoginCookie(base, login);
  }
  TAnswer Get(const std::string& path, const std::string& cookie = "") {
    // An empty cookie stands for the writer, so a test has to pass a cookie only when it acts as
    // somebody else.
    return webtest::GetWithCookie(base, path, cookie.empty() ? writer : cookie);
  }
  TAnswer Post(const std::string& path, const TChainFields& fields) {
    // Posts are sent as the writer. Curl gets no option to follow redirects here, and the tests
    // check the 303 and its target themselves.
    std::string args = "-H " + ShellQuote("Cookie: vexoserverid=" + writer);
    for (const auto& [name, value] : fields) args += " --data-urlencode " + ShellQuote(name + "=" + value);
    return webtest::Curl(args + " " + ShellQuote(base + path));
  }
  std::unique_ptr<TBaseDataList> Rows(const std::string& table) {
    // The order by last change puts the row written first at index 0, as long as it was not
    // changed again. The table name is pasted into the statement, so it has to be a fixed text
    // from the test. At most 1000 rows are read, which also limits RowCount.
    return db->SelectDatasets("select * from " + table + " order by lastupdate", {}, 1000);
  }
  size_t RowCount(const std::string& table) { return Rows(table)->Count(); }
  // The value at the tag path of the row's stored data set.
  static std::string Stored(const TBaseDataset& row, const std::string& path) {
    // Many attributes of a form have no column of their own and are kept in the stored data set.
    // An underscore in the path leads into a sequence: 00380014_00400031 is element 0040,0031 in
    // an item of sequence 0038,0014.
    auto dataset = LoadDicomDatasetFromColumn(row, "dicomdataset");
    // A marker text tells a row without a data set from a data set that lacks the element, which
    // gives an empty string.
    if (!dataset) return "<no data set>";
    TDataElement* element = FindElementByPath(*dataset, path);
    return element && element->GetCount() > 0 ? element->GetAsString(0) : "";
  }
  static bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

  // The server patient ID of John Doe, the query part made from it, and the writer's session
  // cookie, filled by SetUp.
  std::string doe, patient, writer;
};

// ---------------------------------------------------------------- visits

// Add, insert (a posted Admission ID and issuer are replaced), list, edit, update
// (the stored key stays whatever the form sends), delete question, delete.
TEST_F(RisChainPagesTest, VisitIsAddedListedEditedAndDeleted) {
  // A parameter named after an attribute presets the field of the form, here the admitting date.
  TAnswer add = Get("ris/visit/add?" + patient + "&00380020=03.04.2024");
  ASSERT_EQ(add.status, 200) << add.body;
  EXPECT_TRUE(Has(add.body, "Add visit for patient John Doe")) << add.body;
  EXPECT_TRUE(Has(add.body, "action=\"insert\"")) << add.body;
  EXPECT_TRUE(Has(add.body, "value=\"03.04.2024\"")) << add.body;
  EXPECT_TRUE(Has(add.body, "name=\"SERVERPATID\" type=\"hidden\" value=\"" + doe + "\"")) << add.body;
  // A preset that is no date comes back as a message.
  TAnswer badPreset = Get("ris/visit/add?" + patient + "&00380020=soon");
  EXPECT_TRUE(Has(badPreset.body, "alert-danger")) << badPreset.body;

  // The form sends its own admission ID and issuer. Both must be ignored: the ID is made by the
  // server and has 16 characters, and the issuer becomes the server's own AE title.
  TAnswer insert = Post("ris/visit/insert", {{"SERVERPATID", doe},
                                              {"00380010", "MINE"},
                                              {"00380014_00400031", "FORGED"},
                                              {"00380020", "03.04.2024"},
                                              {"00380021", "10:15"},
                                              {"00081080", "First <stay>"}});
  ASSERT_EQ(insert.status, 303) << insert.body;
  EXPECT_EQ(insert.Header("location"), "/ris/visit/details?" + patient);
  auto rows = Rows("visit");
  ASSERT_EQ(rows->Count(), 1u);
  const std::string admission = RowFieldText(rows->GetItem(0), "dcm380010");
  EXPECT_EQ(admission.size(), 16u) << admission;
  EXPECT_NE(admission, "MINE");
  EXPECT_EQ(RowFieldText(rows->GetItem(0), "serverpatid"), doe);
  EXPECT_EQ(Stored(rows->GetItem(0), "00380014_00400031"), Settings().GetDicomAETitle());
  // The markup is stored unchanged and is escaped only when a page shows it, as the list below
  // proves.
  EXPECT_EQ(Stored(rows->GetItem(0), "00081080"), "First <stay>");
  const std::string firstID = RowFieldText(rows->GetItem(0), "id");

  // A later admission is listed first.
  ASSERT_EQ(Post("ris/visit/insert", {{"SERVERPATID", doe}, {"00380020", "05.04.2024"}, {"00081080", "Second"}})
                .status,
            303);
  TAnswer details = Get("ris/visit/details?" + patient);
  ASSERT_EQ(details.status, 200) << details.body;
  EXPECT_TRUE(Has(details.body, "<h2>Visit details for patient John Doe</h2>"));
  // The second visit was admitted on 5 April and the first on 3 April, so the second comes first
  // in the page.
  EXPECT_LT(details.body.find("Second"), details.body.find("First &lt;stay&gt;")) << details.body;
  EXPECT_FALSE(Has(details.body, "First <stay>"));
  // The ampersand is written as an entity because the link stands in an attribute of the page. The
  // request further down uses the plain character, as a browser would after decoding it.
  const std::string edit = "edit?00380010=" + admission + "&amp;" + patient;
  EXPECT_TRUE(Has(details.body, "<a href=\"" + edit + "\">Edit</a>")) << details.body;
  EXPECT_TRUE(Has(details.body, "<a href=\"delete?00380010=" + admission + "&amp;" + patient + "\">Delete</a>"));

  TAnswer form = Get("ris/visit/edit?00380010=" + admission + "&" + patient);
  ASSERT_EQ(form.status, 200) << form.body;
  // The hidden field holds the ID of the database row. The update finds its visit by this value
  // and not by the admission ID, which is why a changed admission ID in the form cannot redirect
  // it.
  EXPECT_TRUE(Has(form.body, "name=\"repdbid\" type=\"hidden\" value=\"" + firstID + "\"")) << form.body;
  EXPECT_TRUE(Has(form.body, "action=\"update\""));
  // The post names another admission ID on purpose. The stored one has to stay, since requested
  // procedures refer to the visit by it.
  TAnswer update = Post("ris/visit/update", {{"SERVERPATID", doe},
                                              {"repdbid", firstID},
                                              {"00380010", "OTHERKEY"},
                                              {"00380020", "03.04.2024"},
                                              {"00384000", "Changed"}});
  ASSERT_EQ(update.status, 303) << update.body;
  auto updated = db->GetDatasetByID("visit", firstID);
  ASSERT_TRUE(updated);
  EXPECT_EQ(RowFieldText(*updated, "dcm380010"), admission);
  EXPECT_EQ(Stored(*updated, "00384000"), "Changed");
  // Still two visits, so the unknown admission ID did not lead to a new row.
  EXPECT_EQ(RowCount("visit"), 2u);

  // This request only asks. The row is removed by the link behind the answer, which carries the
  // row ID, the admission ID and the patient.
  TAnswer ask = Get("ris/visit/delete?00380010=" + admission + "&" + patient);
  ASSERT_EQ(ask.status, 200) << ask.body;
  EXPECT_TRUE(Has(ask.body, "Should the visit on <b>03.04.2024</b> at <b>")) << ask.body;
  const std::string yes = "/ris/visit/realdel?id=" + firstID + "&amp;00380010=" + admission + "&amp;" + patient;
  EXPECT_TRUE(Has(ask.body, yes)) << ask.body;
  TAnswer done = Get("ris/visit/realdel?id=" + firstID + "&00380010=" + admission + "&" + patient);
  EXPECT_EQ(done.status, 303) << done.body;
  EXPECT_FALSE(db->GetDatasetByID("visit", firstID));
  EXPECT_EQ(RowCount("visit"), 1u);
  // A create, a write and a delete of the patient's visits in the access log (repeats within
  // minutes are written once).
  auto log = db->SelectDatasets(
      "select accesstype, count(*) as n from ACCESSLIST where SUBMODULE = 'visit' and SERVERPATID = :0 and "
      "accesstype <> 3 group by accesstype order by accesstype",
      {doe}, 10);
  // Each access type is written with its number of entries. The test made two inserts, one update
  // and one delete, but the first type counts 1, because the second insert followed within
  // minutes. The statement leaves out type 3.
  std::string counts;
  for (size_t i = 0; i < log->Count(); ++i)
    counts += RowFieldText(log->GetItem(i), "accesstype") + ":" + RowFieldText(log->GetItem(i), "n") + " ";
  EXPECT_EQ(counts, "1:1 2:1 4:1 ");
}

// Missing admitting date and a discharge before the admission write nothing; equal
// times pass; a discharge time alone is checked against the admitting date.
TEST_F(RisChainPagesTest, VisitTimesAndRequiredFieldsAreChecked) {
  struct TCase {
    TChainFields fields;
    bool saved;
    std::string message;
  };
  // The first case has a time but no admitting date. In the second the discharge is one minute
  // early, 09:59 against 10:00. The third gives a discharge time without a date, so 09:00 is taken
  // on the admitting day and lies before 10:00. The last has equal times, which are allowed.
  const std::vector<TCase> cases = {
      {{{"00380021", "10:00"}}, false, "Required field"},
      {{{"00380020", "03.04.2024"}, {"00380021", "10:00"}, {"00380030", "03.04.2024"}, {"00380032", "09:59"}},
       false,
       "Visit end is not after visit start."},
      {{{"00380020", "03.04.2024"}, {"00380021", "10:00"}, {"00380032", "09:00"}},
       false,
       "Visit end is not after visit start."},
      {{{"00380020", "03.04.2024"}, {"00380021", "10:00"}, {"00380030", "03.04.2024"}, {"00380032", "10:00"}},
       true,
       ""},
  };
  // Counts the visits that should exist. The table is compared with it after each case, so a
  // refused case that wrote a row anyway is noticed at once.
  size_t expected = 0;
  for (const auto& c : cases) {
    TChainFields fields = c.fields;
    fields.push_back({"SERVERPATID", doe});
    TAnswer answer = Post("ris/visit/insert", fields);
    if (c.saved) {
      EXPECT_EQ(answer.status, 303) << answer.body;
      ++expected;
    } else {
      // A refused form comes back with status 200, its own title and the message, instead of the
      // redirect that follows a saved one.
      EXPECT_EQ(answer.status, 200);
      EXPECT_TRUE(Has(answer.body, c.message)) << c.message << answer.body;
      EXPECT_TRUE(Has(answer.body, "Add visit for patient John Doe"));
    }
    EXPECT_EQ(RowCount("visit"), expected) << c.message;
  }
}

// A visit named by a requested procedure is not deleted: the question shows the
// info box and a typed "realdel" link is refused too; another patient's visit
// cannot be deleted under this patient.
TEST_F(RisChainPagesTest, VisitDeleteRechecksItsReferencesAndItsPatient) {
  // Stored directly instead of through the form, which would replace ADM1 by an ID of its own. The
  // procedure can then name the visit by a known value.
  TDicomDataset visit;
  dbtest::SetText(visit, tagAdmissionID, "ADM1");
  dbtest::SetText(visit, tagAdmittingDate, "20240403");
  const std::string visitID = dbtest::StoreRisRecord<TVisitDatasetDBMap>(*db, visit, doe);
  TDicomDataset procedure;
  dbtest::SetText(procedure, tagRequestedProcedureID, "RP1");
  // The procedure refers to the visit by the admission ID, not by the row's ID. This is the
  // reference the delete has to look for.
  dbtest::SetText(procedure, tagAdmissionID, "ADM1");
  const std::string procedureID = dbtest::StoreRisRecord<TReqProcedureDatasetDBMap>(*db, procedure, doe);

  TAnswer ask = Get("ris/visit/delete?00380010=ADM1&" + patient);
  ASSERT_EQ(ask.status, 200) << ask.body;
  EXPECT_TRUE(Has(ask.body, "Unable to delete this visit. The visit is used by one or more requested procedures."));
  EXPECT_TRUE(Has(ask.body, "/ris/visit/details?" + patient)) << ask.body;
  // The link is called without going through the question, as a bookmark or an old page could do.
  // The references have to be checked again at this point, because the question's answer proves
  // nothing about the present state.
  TAnswer typed = Get("ris/visit/realdel?id=" + visitID + "&00380010=ADM1&" + patient);
  EXPECT_TRUE(Has(typed.body, "used by one or more requested procedures")) << typed.status << typed.body;
  EXPECT_TRUE(db->GetDatasetByID("visit", visitID));

  const std::string other = dbtest::StoreRisPatient(*db, "Other^Ann", "P2");
  // The reference is removed first, so the next refusal can only come from the patient who does
  // not match the visit.
  ASSERT_TRUE(db->DeleteDataset("requesproced", procedureID));
  TAnswer foreign = Get("ris/visit/realdel?id=" + visitID + "&SERVERPATID=" + other);
  EXPECT_EQ(foreign.status, 500) << foreign.body;
  EXPECT_TRUE(db->GetDatasetByID("visit", visitID));
  // The same row ID with the right patient succeeds, which shows that the patient made the
  // difference. The admission ID is not needed for it.
  EXPECT_EQ(Get("ris/visit/realdel?id=" + visitID + "&" + patient).status, 303);
  EXPECT_FALSE(db->GetDatasetByID("visit", visitID));
  // Without "id" nothing happens but the redirect; without the patient it fails.
  EXPECT_EQ(Get("ris/visit/realdel?" + patient).status, 303);
  TAnswer noPatient = Get("ris/visit/details");
  EXPECT_TRUE(Has(noPatient.body, "Patient ID is missing in params.")) << noPatient.body;
}

// ---------------------------------------------------------------- service episodes

TEST_F(RisChainPagesTest, ServiceEpisodeIsAddedEditedAndItsDeleteRechecksTheRequests) {
  TAnswer add = Get("ris/servepis/add?" + patient);
  ASSERT_EQ(add.status, 200) << add.body;
  EXPECT_TRUE(Has(add.body, "Add Service Episode for Patient John Doe"));
  // The description is required.
  TAnswer missing = Post("ris/servepis/insert", {{"SERVERPATID", doe}});
  // The refused insert answers with the form and the message and leaves the table empty.
  EXPECT_EQ(missing.status, 200);
  EXPECT_TRUE(Has(missing.body, "Required field")) << missing.body;
  EXPECT_EQ(RowCount("servicepisod"), 0u);

  // A relative back address decides where the browser goes after saving: here to the patient's
  // page instead of the episode list. The posted episode ID is replaced, as with visits.
  TAnswer insert = Post("ris/servepis/insert", {{"SERVERPATID", doe},
                                                 {"00380060", "MINE"},
                                                 {"00380062", "Fracture <left>"},
                                                 {"backurl", "ris/rispat/details?" + patient}});
  ASSERT_EQ(insert.status, 303) << insert.body;
  EXPECT_EQ(insert.Header("location"), "/ris/rispat/details?" + patient);
  auto rows = Rows("servicepisod");
  ASSERT_EQ(rows->Count(), 1u);
  const std::string episode = RowFieldText(rows->GetItem(0), "dcm380060");
  const std::string id = RowFieldText(rows->GetItem(0), "id");
  EXPECT_EQ(episode.size(), 16u);
  // The issuer in the sequence 0038,0064 is the server's own AE title here too.
  EXPECT_EQ(Stored(rows->GetItem(0), "00380064_00400031"), Settings().GetDicomAETitle());

  TAnswer details = Get("ris/servepis/details?" + patient);
  EXPECT_TRUE(Has(details.body, "<h2>Service episode details for patient John Doe</h2>")) << details.body;
  EXPECT_TRUE(Has(details.body, "Fracture &lt;left&gt;</a>")) << details.body;
  EXPECT_TRUE(Has(details.body, "href=\"delete?00380060=" + episode + "&amp;" + patient + "\">Delete</a>"));

  // An absolute "backurl" is ignored.
  TAnswer update = Post("ris/servepis/update", {{"SERVERPATID", doe},
                                                 {"repdbid", id},
                                                 {"00380060", "OTHER"},
                                                 {"00380062", "Fracture right"},
                                                 {"backurl", "http://elsewhere.example/"}});
  // The save itself succeeds; only the target changes. The absolute address is dropped and the
  // redirect goes to the page's own list, so a form cannot send the browser to another site.
  ASSERT_EQ(update.status, 303) << update.body;
  EXPECT_EQ(update.Header("location"), "/ris/servepis/details?" + patient);
  auto updated = db->GetDatasetByID("servicepisod", id);
  EXPECT_EQ(RowFieldText(*updated, "dcm380062"), "Fracture right");
  // The update sent OTHER as the episode ID, but the ID made at the insert stays, because requests
  // refer to the episode by it.
  EXPECT_EQ(RowFieldText(*updated, "dcm380060"), episode);

  // A request names the episode: neither the question nor a typed delete removes it.
  TDicomDataset request;
  dbtest::SetText(request, tagAccessionNumber, "ACC1");
  // The request names the episode by its service episode ID, which is enough to keep the episode
  // from being deleted.
  dbtest::SetText(request, tagServiceEpisodeID, episode);
  const std::string requestID = dbtest::StoreRisRecord<TImgServReqDatasetDBMap>(*db, request, doe);
  TAnswer ask = Get("ris/servepis/delete?00380060=" + episode + "&" + patient);
  EXPECT_TRUE(Has(ask.body, "The Service Episode is used by one or more Imaging Service Requests.")) << ask.body;
  // The answer is of no interest here; what counts is that the row is still there afterwards.
  Get("ris/servepis/realdel?id=" + id + "&" + patient);
  EXPECT_TRUE(db->GetDatasetByID("servicepisod", id));

  // With the request gone nothing refers to the episode, and the same two links now ask and
  // delete.
  ASSERT_TRUE(db->DeleteDataset("imagservrequ", requestID));
  // The question names the description as changed by the update, so it is read from the database
  // and not from the link.
  TAnswer question = Get("ris/servepis/delete?00380060=" + episode + "&" + patient);
  EXPECT_TRUE(Has(question.body, "Should the Service Episode Fracture right be deleted?")) << question.body;
  EXPECT_EQ(Get("ris/servepis/realdel?id=" + id + "&" + patient).status, 303);
  EXPECT_FALSE(db->GetDatasetByID("servicepisod", id));
}

// A reader sees the lists without edit and delete links; the form functions are
// not found for him.
TEST_F(RisChainPagesTest, ReaderGetsListsButNoWriteFunctions) {
  // Written straight into the table, with just the patient, the episode ID and the description the
  // list needs.
  dbtest::InsertRow(*db, "SERVICEPISOD", {{"serverpatid", doe}, {"dcm380060", "EP1"}, {"dcm380062", "Episode"}});
  const std::string reader = Login("reader", kChainReader);
  TAnswer list = Get("ris/servepis/details?" + patient, reader);
  ASSERT_EQ(list.status, 200);
  EXPECT_TRUE(Has(list.body, ">Episode: Episode</a>") || Has(list.body, "Episode</a>")) << list.body;
  EXPECT_FALSE(Has(list.body, ">Edit</a>"));
  EXPECT_FALSE(Has(list.body, ">Delete</a>"));
  // Each path ends in a question mark or an ampersand, so the patient can be appended. The IDs x
  // and y belong to no record; the answer is still 404 with the function's name, so the missing
  // right is decisive and not the missing record.
  for (const std::string path : {"ris/servepis/edit?00380060=EP1&", "ris/visit/add?", "ris/imgserreq/add?",
                                 "ris/servepis/realdel?id=x&", "ris/imgserreq/realdel?id=x&00080050=y&"}) {
    TAnswer refused = Get(path + patient, reader);
    EXPECT_EQ(refused.status, 404) << path;
    EXPECT_TRUE(Has(refused.body, "Function not found: ")) << path;
  }
}

// ---------------------------------------------------------------- imaging service requests

// Insert: the accession number is always new (16 digits), a posted filler order
// number stays, a missing one is made; the update keeps the stored accession.
TEST_F(RisChainPagesTest, RequestInsertGeneratesTheIdentifiers) {
  TAnswer add = Get("ris/imgserreq/add?" + patient);
  ASSERT_EQ(add.status, 200) << add.body;
  EXPECT_TRUE(Has(add.body, "Add Imaging Service Request for Patient John Doe"));
  // This name belongs to no control of the request form, so it must not appear in the page.
  EXPECT_FALSE(Has(add.body, "StationAETitleChanged"));

  ASSERT_EQ(Post("ris/imgserreq/insert", {{"SERVERPATID", doe},
                                           {"00080050", "MINE"},
                                           {"00402004", "03.04.2024"},
                                           {"00402017", "FILLER-1"}})
                .status,
            303);
  // The second request sends neither an accession number nor a filler order number, so both are
  // made for it.
  ASSERT_EQ(Post("ris/imgserreq/insert", {{"SERVERPATID", doe}, {"00402004", "04.04.2024"}}).status, 303);
  // Ordered by the last change, so index 0 is the request with the posted filler number and index
  // 1 the one without.
  auto rows = Rows("imagservrequ");
  ASSERT_EQ(rows->Count(), 2u);
  const std::string first = RowFieldText(rows->GetItem(0), "dcm080050");
  // The pattern has to match the whole value: exactly 16 characters, digits only. The posted MINE
  // would fail it.
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9]{16}"))) << first;
  EXPECT_TRUE(std::regex_match(RowFieldText(rows->GetItem(1), "dcm080050"), std::regex("[0-9]{16}")));
  EXPECT_NE(first, RowFieldText(rows->GetItem(1), "dcm080050"));
  EXPECT_EQ(Stored(rows->GetItem(0), "00402017"), "FILLER-1");
  // Only the length is checked for the generated filler number, while the posted one above has to
  // be kept letter by letter.
  EXPECT_EQ(Stored(rows->GetItem(1), "00402017").size(), 16u);
  EXPECT_EQ(Stored(rows->GetItem(0), "00080051_00400031"), Settings().GetDicomAETitle());
  EXPECT_EQ(RowFieldText(rows->GetItem(0), "serverpatid"), doe);

  const std::string id = RowFieldText(rows->GetItem(0), "id");
  // The first request is sent with the accession number of the second. If the update took it over,
  // two requests would share one number and their procedures could no longer be told apart.
  ASSERT_EQ(Post("ris/imgserreq/update", {{"SERVERPATID", doe},
                                           {"repdbid", id},
                                           {"00080050", RowFieldText(rows->GetItem(1), "dcm080050")},
                                           {"00402004", "03.04.2024"},
                                           {"00402400", "Changed"}})
                .status,
            303);
  auto updated = db->GetDatasetByID("imagservrequ", id);
  EXPECT_EQ(RowFieldText(*updated, "dcm080050"), first);
  EXPECT_EQ(Stored(*updated, "00402400"), "Changed");
  // A request without its issue date is refused, and the count of two afterwards shows that
  // nothing was written.
  TAnswer missing = Post("ris/imgserreq/insert", {{"SERVERPATID", doe}});
  EXPECT_TRUE(Has(missing.body, "Required field")) << missing.body;
  EXPECT_EQ(RowCount("imagservrequ"), 2u);
}

// A request with two procedures of three steps each: the tree in its levels with
// the links of each entry, and the delete of all nine rows. The "00080050" of the
// delete link names another request, whose rows stay.
TEST_F(RisChainPagesTest, RequestTreeListsTheOrderAndTheDeleteRemovesAllNineRows) {
  TDicomDataset request;
  // The space in the number makes the links prove their encoding: it has to appear as %20 wherever
  // the number goes into an address.
  dbtest::SetText(request, tagAccessionNumber, "ACC 1");
  dbtest::SetText(request, tagIssueDateOfImagingServiceRequest, "20240403");
  const std::string requestID = dbtest::StoreRisRecord<TImgServReqDatasetDBMap>(*db, request, doe);
  // One request, two procedures and three steps for each of them give 1 + 2 + 6 = 9 rows.
  for (int p = 1; p <= 2; ++p) {
    TDicomDataset procedure;
    dbtest::SetText(procedure, tagRequestedProcedureID, "RP" + std::to_string(p));
    dbtest::SetText(procedure, tagAccessionNumber, "ACC 1");
    dbtest::SetText(procedure, tagStudyInstanceUID, "1.2.3." + std::to_string(p));
    // RP1 gets 1 April and RP2 gets 2 April, so the tree has to list RP2 first.
    dbtest::SetText(procedure, tagStudyDate, "2024040" + std::to_string(p));
    dbtest::StoreRisRecord<TReqProcedureDatasetDBMap>(*db, procedure, doe);
    for (int s = 1; s <= 3; ++s) {
      TDicomDataset step;
      dbtest::SetText(step, tagRequestedProcedureID, "RP" + std::to_string(p));
      // A scheduled step keeps its own ID, date and modality in an item of this sequence, while
      // the requested procedure it belongs to is named at the top level of the data set.
      TDicomDataset& item = dbtest::ItemOf(step, tagScheduledProcedureStepSequence);
      // The ID joins both counters, from S11 to S23: S23 is the third step of RP2 and starts on 3
      // April, the latest of its procedure.
      dbtest::SetText(item, tagScheduledProcedureStepID, "S" + std::to_string(p) + std::to_string(s));
      dbtest::SetText(item, tagScheduledProcedureStepStartDate, "2024040" + std::to_string(s));
      dbtest::SetText(item, tagModality, "CT");
      // The step's data set contains no accession number, so the column that ties the step to its
      // order is filled separately.
      dbtest::StoreRisRecord<TSchProStepDatasetDBMap>(*db, step, doe, {{"dcm080050", "ACC 1"}});
    }
  }
  // Another request of the patient with its own procedure and step.
  dbtest::StoreRisStep(*db, doe, {"KEEP", "RPK", "1.2.9", "SK", "CT1", "CT", "20240410"});

  TAnswer tree = Get("ris/imgserreq/details?" + patient);
  ASSERT_EQ(tree.status, 200) << tree.body;
  const std::string& html = tree.body;
  EXPECT_TRUE(Has(html, "<h2>Imaging service request details for patient John Doe</h2>"));
  // The patient stands at the end of the links in the tree, joined by an escaped ampersand.
  const std::string tail = "&amp;" + patient;
  EXPECT_TRUE(Has(html, "<a href=\"edit?00080050=ACC%201" + tail + "\">Edit</a>")) << html;
  EXPECT_TRUE(Has(html, "<a href=\"delete?00080050=ACC%201" + tail + "\">Delete</a>"));
  EXPECT_TRUE(Has(html, "<a href=\"/ris/reqpro/add?00080050=ACC%201" + tail + "\">Add requested procedure</a>"));
  // A procedure's and a step's links name their order too: their IDs are unique only within it.
  const std::string order = "&amp;00080050=ACC%201";
  EXPECT_TRUE(Has(html, "<a href=\"/ris/reqpro/edit?00401001=RP2" + order + tail + "\">Edit</a>"));
  EXPECT_TRUE(Has(html, "/ris/schproste/add?00401001=RP1" + order + tail + "\">Add Scheduled Procedure Step</a>"));
  EXPECT_TRUE(Has(html, "/ris/schproste/edit?00400100_00400009=S23" + order + "&amp;00401001=RP2" + tail +
                            "\">Edit</a>"));
  // Order: the request, then the later procedure (RP2) with its steps latest first.
  const size_t request0 = html.find("<div class=\"level0\">\n<a href=\"edit?00080050=ACC%201");
  const size_t rp2 = html.find("/ris/reqpro/edit?00401001=RP2");
  const size_t s23 = html.find("00400009=S23");
  const size_t s21 = html.find("00400009=S21");
  const size_t rp1 = html.find("/ris/reqpro/edit?00401001=RP1");
  // The chain of comparisons needs a first position that was really found. Each later position
  // that is missing is caught by the comparison in which it stands on the left.
  ASSERT_NE(request0, std::string::npos) << html;
  EXPECT_LT(request0, rp2);
  EXPECT_LT(rp2, s23);
  EXPECT_LT(s23, s21);
  EXPECT_LT(s21, rp1);
  int level1 = 0, level2 = 0;
  for (size_t at = html.find("class=\"level1\""); at != std::string::npos; at = html.find("class=\"level1\"", at + 1))
    ++level1;
  for (size_t at = html.find("class=\"level2\""); at != std::string::npos; at = html.find("class=\"level2\"", at + 1))
    ++level2;
  // Two procedures of this order and one of KEEP make 3 entries on level 1; six steps and the one
  // of KEEP make 7 on level 2.
  EXPECT_EQ(level1, 3);
  EXPECT_EQ(level2, 7);

  TAnswer ask = Get("ris/imgserreq/delete?00080050=ACC%201&" + patient);
  ASSERT_EQ(ask.status, 200) << ask.body;
  EXPECT_TRUE(Has(ask.body, "Should the Imaging Service Request on <b>03.04.2024</b>")) << ask.body;
  // The confirmation link carries the row ID of the request, its accession number in encoded form
  // and the patient.
  EXPECT_TRUE(Has(ask.body, "/ris/imgserreq/realdel?id=" + requestID + "&amp;00080050=ACC%201&amp;" + patient));

  // Counted before the delete: three procedures and seven steps, including those of KEEP.
  const size_t procedures = RowCount("requesproced"), steps = RowCount("scheprocstep");
  // The row ID and the accession number point to different orders. The order to delete has to be
  // taken from the row itself; trusting the number in the link would remove the procedure and step
  // of KEEP and leave those of ACC 1 without their request.
  TAnswer done = Get("ris/imgserreq/realdel?id=" + requestID + "&00080050=KEEP&" + patient);
  EXPECT_EQ(done.status, 303) << done.body;
  EXPECT_EQ(done.Header("location"), "/ris/imgserreq/details?" + patient);
  EXPECT_FALSE(db->GetDatasetByID("imagservrequ", requestID));
  EXPECT_EQ(procedures - RowCount("requesproced"), 2u);
  EXPECT_EQ(steps - RowCount("scheprocstep"), 6u);
  // What is left is one request, one procedure and one step, and the check at the end confirms
  // that the procedure is that of KEEP.
  EXPECT_EQ(RowCount("requesproced"), 1u);
  EXPECT_EQ(RowCount("scheprocstep"), 1u);
  EXPECT_EQ(RowCount("imagservrequ"), 1u);
  auto kept = Rows("requesproced");
  EXPECT_EQ(RowFieldText(kept->GetItem(0), "dcm080050"), "KEEP");
}

// A request whose study is in progress is locked: the tree offers "Show", the edit
// link typed directly shows the read-only view, and update, delete question and
// delete are refused; the other request stays open.
TEST_F(RisChainPagesTest, LockedRequestCannotBeEditedOrDeletedThroughDirectLinks) {
  // Each call stores a whole small order: the request, its procedure and its scheduled step. The
  // two orders differ in their IDs and studies but share the patient and the day.
  dbtest::StoreRisStep(*db, doe, {"LOCKED", "RPL", "1.5.1", "SL", "CT1", "CT", "20240403"});
  dbtest::StoreRisStep(*db, doe, {"OPEN", "RPO", "1.5.2", "SO", "CT1", "CT", "20240403"});
  // A performed step in progress for step SL and study 1.5.1 is what locks the first order. The
  // second has none and serves as the counterexample.
  dbtest::StoreRisMPPS(*db, "IN PROGRESS", "SL", "1.5.1", doe);
  auto locked = db->GetDatasetByField("imagservrequ", "dcm080050", "LOCKED");
  ASSERT_TRUE(locked);
  const std::string lockedID = RowFieldText(*locked, "id");

  TAnswer tree = Get("ris/imgserreq/details?" + patient);
  const std::string tail = "&amp;" + patient;
  // The lock reaches through the whole order: the request, its procedure and its step each get a
  // link to the read-only view in place of the edit link.
  EXPECT_TRUE(Has(tree.body, "<a href=\"dataset?00080050=LOCKED" + tail + "\">Show</a>")) << tree.body;
  EXPECT_FALSE(Has(tree.body, "edit?00080050=LOCKED"));
  EXPECT_FALSE(Has(tree.body, "delete?00080050=LOCKED"));
  EXPECT_TRUE(Has(tree.body, "/ris/reqpro/dataset?00401001=RPL&amp;00080050=LOCKED" + tail + "\">Show</a>"));
  EXPECT_TRUE(Has(tree.body, "/ris/schproste/dataset?00400100_00400009=SL&amp;00080050=LOCKED&amp;00401001=RPL" +
                                 tail + "\">Show</a>"));
  EXPECT_FALSE(Has(tree.body, "/ris/schproste/edit?00400100_00400009=SL"));
  EXPECT_TRUE(Has(tree.body, "edit?00080050=OPEN" + tail + "\">Edit</a>"));

  // The page does not rely on the tree having hidden the link. The typed edit address answers with
  // the view and has no form that could be sent.
  TAnswer edit = Get("ris/imgserreq/edit?00080050=LOCKED&" + patient);
  ASSERT_EQ(edit.status, 200) << edit.body;
  EXPECT_TRUE(Has(edit.body, "<h3>Imaging Service Request for Patient John Doe</h3>")) << edit.body;
  EXPECT_FALSE(Has(edit.body, "action=\"update\""));
  // The open order still gets its form, so the view above comes from the lock and not from a
  // missing right.
  EXPECT_TRUE(Has(Get("ris/imgserreq/edit?00080050=OPEN&" + patient).body, "action=\"update\""));

  // A complete, valid form is posted, so the lock is the one reason left to refuse it. The comment
  // value X must not reach the stored data set.
  TAnswer update = Post("ris/imgserreq/update",
                        {{"SERVERPATID", doe}, {"repdbid", lockedID}, {"00402004", "03.04.2024"}, {"00402400", "X"}});
  EXPECT_TRUE(Has(update.body, "can no longer be changed")) << update.status << update.body;
  EXPECT_NE(Stored(*db->GetDatasetByID("imagservrequ", lockedID), "00402400"), "X");
  EXPECT_TRUE(Has(Get("ris/imgserreq/delete?00080050=LOCKED&" + patient).body, "can no longer be changed"));
  // The row ID names the locked request and the accession number the open one. The lock is judged
  // by the row that would be deleted, so the wrong number does not help to get round it.
  TAnswer typed = Get("ris/imgserreq/realdel?id=" + lockedID + "&00080050=OPEN&" + patient);
  EXPECT_TRUE(Has(typed.body, "can no longer be changed")) << typed.body;
  EXPECT_TRUE(db->GetDatasetByID("imagservrequ", lockedID));
  // Both orders still have their procedure and their step, so the refused delete did not stop
  // halfway.
  EXPECT_EQ(RowCount("requesproced"), 2u);
  EXPECT_EQ(RowCount("scheprocstep"), 2u);
}

// The read-only view; a missing or foreign request gives the info box; markup in
// the patient's name stays text in the headings and titles.
TEST_F(RisChainPagesTest, RequestViewAndEscapedTitles) {
  // A second patient with markup in the family name. John Doe from SetUp serves below as the
  // patient to whom the request does not belong.
  const std::string evil = dbtest::StoreRisPatient(*db, "<b>Bold</b>^Eve", "P9");
  TDicomDataset request;
  // The accession number has angle brackets too: they become %3C and %3E in a link.
  dbtest::SetText(request, tagAccessionNumber, "A<1>");
  dbtest::SetText(request, tagImagingServiceRequestComments, "<i>urgent</i>");
  dbtest::StoreRisRecord<TImgServReqDatasetDBMap>(*db, request, evil);
  const std::string eve = "SERVERPATID=" + evil;
  // Lists, the read-only view and add forms are checked alike, since each builds its heading from
  // the patient's name.
  for (const std::string& path : {"ris/imgserreq/details?" + eve, "ris/imgserreq/dataset?00080050=A%3C1%3E&" + eve,
                                 "ris/imgserreq/add?" + eve, "ris/visit/details?" + eve, "ris/visit/add?" + eve,
                                 "ris/servepis/add?" + eve}) {
    TAnswer answer = Get(path);
    EXPECT_EQ(answer.status, 200) << path << answer.body;
    EXPECT_FALSE(Has(answer.body, "<b>Bold")) << path;
    EXPECT_FALSE(Has(answer.body, "<i>urgent")) << path;
    EXPECT_TRUE(Has(answer.body, "&lt;b&gt;Bold&lt;/b&gt;")) << path << answer.body;
  }
  EXPECT_TRUE(Has(Get("ris/imgserreq/details?" + eve).body, "edit?00080050=A%3C1%3E&amp;"));
  // A number that does not exist and a request that belongs to another patient get the same
  // message box, so the page does not reveal that the second one exists.
  for (const std::string& path : {"ris/imgserreq/dataset?00080050=NONE&" + eve,
                                 "ris/imgserreq/dataset?00080050=A%3C1%3E&" + patient}) {
    TAnswer box = Get(path);
    EXPECT_TRUE(Has(box.body, "Unable to find details.")) << path << box.body;
    EXPECT_TRUE(Has(box.body, "/ris/mpps/")) << path;
  }
  // The delete question for an unknown request is an error with status 500, other than the view
  // above, which answers with a message box.
  EXPECT_EQ(Get("ris/imgserreq/delete?00080050=NONE&" + patient).status, 500);
}

// Records without their identifier are shown with their line and without links or
// children; the episode list stops at the 300 most recently changed.
TEST_F(RisChainPagesTest, RecordsWithoutIdentifierAndTheEpisodeWindow) {
  // No admission ID is set. The form would have made one, so the visit is stored directly.
  TDicomDataset visit;
  dbtest::SetText(visit, tagAdmittingDate, "20240403");
  dbtest::StoreRisRecord<TVisitDatasetDBMap>(*db, visit, doe);
  TAnswer visits = Get("ris/visit/details?" + patient);
  EXPECT_TRUE(Has(visits.body, "<div class=\"level0\">\nNo valid patient id.\n</div>")) << visits.body;
  EXPECT_FALSE(Has(visits.body, "edit?00380010="));

  // The request has no accession number, so neither links nor procedures can be attached to its
  // entry.
  TDicomDataset bare;
  dbtest::SetText(bare, tagImagingServiceRequestComments, "no accession");
  dbtest::StoreRisRecord<TImgServReqDatasetDBMap>(*db, bare, doe);
  TDicomDataset request;
  // The request A1 is complete and holds two procedures: one without an ID, and RP1, whose step in
  // turn has no ID. Together with the bare request each level of the tree thus has one record
  // without its identifier.
  dbtest::SetText(request, tagAccessionNumber, "A1");
  dbtest::StoreRisRecord<TImgServReqDatasetDBMap>(*db, request, doe);
  TDicomDataset procedure;
  dbtest::SetText(procedure, tagAccessionNumber, "A1");
  dbtest::StoreRisRecord<TReqProcedureDatasetDBMap>(*db, procedure, doe);
  TDicomDataset named;
  dbtest::SetText(named, tagAccessionNumber, "A1");
  dbtest::SetText(named, tagRequestedProcedureID, "RP1");
  dbtest::StoreRisRecord<TReqProcedureDatasetDBMap>(*db, named, doe);
  TDicomDataset step;
  dbtest::SetText(step, tagRequestedProcedureID, "RP1");
  // Creating the item with just a modality gives a step that exists but has no step ID.
  dbtest::SetText(dbtest::ItemOf(step, tagScheduledProcedureStepSequence), tagModality, "MR");
  dbtest::StoreRisRecord<TSchProStepDatasetDBMap>(*db, step, doe, {{"dcm080050", "A1"}});
  TAnswer tree = Get("ris/imgserreq/details?" + patient);
  ASSERT_EQ(tree.status, 200) << tree.body;
  EXPECT_TRUE(Has(tree.body, "<div class=\"level0\">\nNo valid accession number.\n</div>")) << tree.body;
  EXPECT_TRUE(Has(tree.body, "<div class=\"level1\">\nNo valid requested procedure id.\n</div>")) << tree.body;
  EXPECT_TRUE(Has(tree.body, "<div class=\"level2\">\nNo valid scheduled procedure step id.\n</div>"))
      << tree.body;
  // A step without an ID does not disturb its procedure, which still offers to add another step.
  EXPECT_TRUE(Has(tree.body, "/ris/schproste/add?00401001=RP1&amp;"));

  // "realdel" without the accession number deletes nothing.
  auto stored = db->GetDatasetByField("imagservrequ", "dcm080050", "A1");
  ASSERT_TRUE(stored);
  // The row ID alone would be enough to find the request, but without the accession number the
  // function does nothing and goes back to the list. The request and both procedures have to be
  // there afterwards.
  EXPECT_EQ(Get("ris/imgserreq/realdel?id=" + RowFieldText(*stored, "id") + "&" + patient).status, 303);
  EXPECT_TRUE(db->GetDatasetByID("imagservrequ", RowFieldText(*stored, "id")));
  EXPECT_EQ(RowCount("requesproced"), 2u);

  // One more than the list shows, so exactly one of the 301 episodes has to be left out.
  for (int i = 0; i < 301; ++i)
    dbtest::InsertRow(*db, "SERVICEPISOD",
                      {{"serverpatid", doe}, {"dcm380060", "EP" + std::to_string(i)}, {"dcm380062", "Episode"}});
  const std::string episodes = Get("ris/servepis/details?" + patient).body;
  int blocks = 0;
  // Counts the blocks of the list; the search goes on one character behind the start of the last
  // match.
  for (size_t at = episodes.find("class=\"detaillistblock\""); at != std::string::npos;
       at = episodes.find("class=\"detaillistblock\"", at + 1))
    ++blocks;
  EXPECT_EQ(blocks, 300);
}

// The model menus of the three pages.
TEST_F(RisChainPagesTest, MenusOfferAddOrDetailsAndThePatient) {
  struct TCase {
    // The menu entry that must be in the page, and the one that must not.
    std::string path, present, absent;
  };
  // A list offers to add a record and leaves out the link to itself; an add form offers the way
  // back to the list and leaves out the link to itself.
  const std::vector<TCase> cases = {
      {"ris/visit/details?", "href=\"add?" + patient + "\" title=\"\">Add visit</a>", "Visit details</a>"},
      {"ris/visit/add?", "href=\"details?" + patient + "\" title=\"\">Visit details</a>", "Add visit</a>"},
      {"ris/servepis/details?", ">Add Service Episode</a>", "Service Episode details</a>"},
      {"ris/imgserreq/details?", "href=\"addfullmwl?" + patient + "\" title=\"\">Add Complete Worklist Item</a>",
       "Imaging Service Request details</a>"},
      {"ris/imgserreq/add?", ">Imaging Service Request details</a>", "Add Imaging Service Request</a>"},
  };
  for (const auto& c : cases) {
    TAnswer answer = Get(c.path + patient);
    ASSERT_EQ(answer.status, 200) << c.path << answer.body;
    EXPECT_TRUE(Has(answer.body, c.present)) << c.path << answer.body;
    EXPECT_FALSE(Has(answer.body, c.absent)) << c.path;
    // The link to the patient's page is expected in the menu of all five pages, whatever function
    // is open.
    EXPECT_TRUE(Has(answer.body, "href=\"/ris/rispat/details?" + patient + "\" title=\"\">Patient details</a>"))
        << c.path;
  }
}

}  // namespace

namespace {

// The three pages in Debian's Chromium: each record added from the patient's page,
// listed, edited and deleted through the confirmation.
TEST_F(RisChainPagesTest, ChromiumAddsEditsAndDeletesVisitEpisodeAndRequest) {
  const std::string browserDir = SourceDir() + "/testkit/web/browser";
  VEXO_REQUIRE_TOOL("node", "chromium");
  VEXO_REQUIRE_DATA(browserDir + "/node_modules/playwright-core",
                    "/usr/share/javascript/bootstrap5/css/bootstrap.min.css");
  auto install = testkit::InstallData(data.Path());
  ASSERT_EQ(install.exitCode, 0) << install.output;
  // The script gets the address, the login, the password, the patient and two dates, the second
  // for the edited request. After 240 seconds the timeout ends it with an exit code other than 0,
  // which the assertion below reports together with the output.
  auto run = RunCommand("cd " + ShellQuote(browserDir) + " && timeout 240 node ris-order-chain-check.mjs " +
                        ShellQuote(base) + " clerk pw-clerk " + ShellQuote(doe) + " 03.04.2024 05.04.2024 2>&1");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  std::map<std::string, std::string> seen = webtest::ReportLines(run.output);
  // The records are added from the patient's page, so each save is expected to lead back there
  // instead of to the list of the record's own page.
  const std::string details = "/ris/rispat/details?" + patient;
  struct TCase {
    // The key is the prefix of the report lines for one kind of record; the other fields are the
    // texts expected at the stations from the add form to the delete question.
    std::string key, addTitle, editTitle, list, edited, question;
  };
  // The request is the one record whose date is changed: it is added with 03.04.2024 and edited to
  // 05.04.2024, so its question has to name the new date.
  const std::vector<TCase> cases = {
      {"visit", "Add visit for patient John Doe", "Edit visit for patient John Doe", "03.04.2024",
       "Admitting Diagnoses Description: Fracture healed", "Should the visit on 03.04.2024 at 10:15"},
      {"episode", "Add Service Episode for Patient John Doe", "Edit Service Episode for Patient John Doe",
       "Service Episode Description: Knee", "Left knee", "Should the Service Episode Left knee be deleted?"},
      {"request", "Add Imaging Service Request for Patient John Doe", "Edit Imaging Service Request for Patient John Doe",
       "03.04.2024", "05.04.2024", "Should the Imaging Service Request on 05.04.2024"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(seen[c.key + ".addTitle"], c.addTitle) << run.output;
    EXPECT_EQ(seen[c.key + ".saved"], details) << c.key << run.output;
    // The list entry has to begin with the expected text, while the edited entry and the question
    // below only have to contain theirs.
    EXPECT_EQ(seen[c.key + ".list"].rfind(c.list, 0), 0u) << c.key << run.output;
    EXPECT_EQ(seen[c.key + ".editTitle"], c.editTitle) << run.output;
    EXPECT_NE(seen[c.key + ".edited"].find(c.edited), std::string::npos) << c.key << run.output;
    EXPECT_NE(seen[c.key + ".question"].find(c.question), std::string::npos) << c.key << run.output;
    // The number of records the script still finds after the delete, reported as text.
    EXPECT_EQ(seen[c.key + ".left"], "0") << c.key << run.output;
  }
  // The edit forms have to show the values entered in the add forms, before the script changes
  // them.
  EXPECT_EQ(seen["visit.editValue"], "Fracture") << run.output;
  EXPECT_EQ(seen["episode.editValue"], "Knee") << run.output;
  EXPECT_EQ(seen["request.editValue"], "Urgent") << run.output;
  // The add form of the request comes with today's issue date.
  EXPECT_EQ(seen["request.issueDate"], FormatDateTime("dd.mm.yyyy", NowLocal())) << run.output;
  EXPECT_EQ(seen["dialogs"], "") << run.output;
  EXPECT_EQ(seen["failedRequests"], "") << run.output;
  // The browser's count is confirmed in the database: the three tables were empty at the start and
  // must be empty again.
  for (const char* table : {"visit", "servicepisod", "imagservrequ"}) EXPECT_EQ(RowCount(table), 0u) << table;
}

}  // namespace
