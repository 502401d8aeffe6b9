// The requested procedure and scheduled procedure step pages and the complete
// worklist entry through a real web instance over a fresh database: curl as the
// client, Debian's Chromium for the station script, findscu for the worklist.
#include "web/ris/RISProcedurePages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "base/Log.h"
#include "session/SessionCache.h"
#include "session/SessionInfo.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/db/RisRowsTestSupport.h"
#include "testkit/dicomctl/DicomControlPeer.h"
#include "testkit/web/PageSiteTest.h"
#include "testkit/web/BrowserReport.h"
#include "testkit/web/CurlAnswer.h"
#include "testkit/web/LoopbackWebServer.h"
#include "web/HttpUtils.h"
#include "web/WebServer.h"
#include "web/ris/RISRootHtmlObject.h"
#include "web/ris/RISWorklistEntry.h"

using namespace vexo;
using namespace vexo::testkit;
using vexo::webtest::TAnswer;

namespace {

using TOrderPostFields = std::vector<std::pair<std::string, std::string>>;

// The imaging service request page as far as the complete worklist entry needs it.
class RisProcedurePagesTest : public webtest::TPageSiteTest {
 protected:
  // The page families are registered before the site starts, so the first request already finds
  // "ris". The fatal check on base comes before the login because request addresses are built by
  // putting a path directly behind base.
  void SetUp() override {
    VEXO_REQUIRE_TOOL("curl");
    OpenSite();
    RegisterRISFamily();
    StartSite();
    ASSERT_FALSE(base.empty());
    patient = dbtest::StoreRisPatient(*db, "Doe^Jane", "P1");
    cookie = Login("clerk", kAll);
  }
  // GoogleTest runs this even after a fatal assertion in SetUp, so a step added here cannot count
  // on a started site. The log lines are fetched first, while the server still runs, and printed
  // only for a failed test, at most 20 of them.
  void TearDown() override {
    std::vector<std::string> lines;
    ServerLog().GetLogLines(lines);
    if (HasFailure())
      for (size_t i = 0; i < lines.size() && i < 20; ++i) std::fprintf(stderr, "log: %s\n", lines[i].c_str());
    // The server stops before the registries are emptied, so no request is served while its page
    // is being unregistered. The access log lets go of the database last, since it outlives this
    // fixture's use of it.
    server.StopServer();
    WebPageFamilies().Unregister("ris");
    RisPages().Unregister("rispat");
    RisPages().Unregister("imgserreq");
    UnregisterRISProcedurePages();
    AccessLog().SetDatabase(nullptr);
  }
  // Stores the account before logging in with it and returns the cookie value that Get and Post
  // take as their last argument. The date format of the account matters: StepFields types day,
  // month and year with dots, and the posted dates are read that way.
  std::string Login(const std::string& login, const std::vector<std::string>& rights) {
    dbtest::AddPersonAccount(*db, login, rights, {{"global.dateformat", "dd.mm.yyyy"}, {"global.dateseparator", "."}});
    return webtest::LoginCookie(base, login);
  }
  // An empty "as" means the clerk from SetUp; a test passes the cookie of another login to act
  // with fewer rights. The path has no leading slash, as base already ends with one.
  TAnswer Get(const std::string& path, const std::string& as = "") {
    return webtest::GetWithCookie(base, path, as.empty() ? cookie : as);
  }
  // Sends the fields as curl's --data-urlencode arguments, which also makes the request a POST.
  // curl encodes only what follows the first "=", so a field name goes out as it stands while a
  // value may hold any character. Shell quoting keeps values such as ROOM<7> from being read as
  // redirections. A name listed twice is sent twice.
  TAnswer Post(const std::string& path, const TOrderPostFields& fields, const std::string& as = "") {
    std::string args = "-H " + ShellQuote("Cookie: vexoserverid=" + (as.empty() ? cookie : as));
    for (const auto& [name, value] : fields) args += " --data-urlencode " + ShellQuote(name + "=" + value);
    return webtest::Curl(args + " " + ShellQuote(base + path));
  }
  // Rows of a RIS table with the columns asked for, by id.
  std::vector<std::map<std::string, std::string>> Rows(const std::string& table, const std::vector<std::string>& columns,
                                                       const std::string& where = "") {
    // The id is selected even when no column is asked for, so an empty list still gives a valid
    // statement. The where text is inserted as it stands, with its quotes written by the caller.
    // Ordering by id keeps an index such as rows[0] stable between runs.
    std::string sql = "select id";
    for (const auto& c : columns) sql += ", " + c;
    sql += " from " + table + (where.empty() ? "" : " where " + where) + " order by id";
    auto list = db->SelectDatasets(sql, {}, 1000);
    std::vector<std::map<std::string, std::string>> out;
    // A null list gives no rows, just as an empty table does, so Count answers 0 in both cases.
    for (size_t i = 0; list && i < list->Count(); ++i) {
      std::map<std::string, std::string> row;
      // The keys are the column names exactly as the caller wrote them. Reading a column that was
      // not asked for creates an empty entry through operator[] instead of failing, so a mistyped
      // name shows up as an empty text.
      for (const std::string& c : columns) row[c] = RowFieldText(list->GetItem(i), c);
      row["id"] = RowFieldText(list->GetItem(i), "id");
      out.push_back(row);
    }
    return out;
  }
  size_t Count(const std::string& table) { return Rows(table, {}).size(); }
  // The stored data set of the row of table whose column is value.
  std::unique_ptr<TDicomDataset> Stored(const std::string& table, const std::string& column, const std::string& value) {
    // Answers nullptr when no row matches; Value accepts that, so the two can be nested in one
    // expression. The temporary data set lives until the end of that expression, and Value hands
    // back a copy of the text.
    auto row = db->GetDatasetByField(table, column, value);
    return row ? LoadDicomDatasetFromColumn(*row, "dicomdataset") : nullptr;
  }
  static std::string Value(TDicomDataset* dataset, const std::string& path) {
    TDataElement* element = dataset ? FindElementByPath(*dataset, path) : nullptr;
    return element && element->GetCount() > 0 ? element->GetAsString(0) : "<none>";
  }
  // A request with accession acc for the test patient.
  void StoreRequest(const std::string& acc) {
    // Only the accession number is set; the patient row id links the request to the patient.
    TDicomDataset request;
    dbtest::SetText(request, tagAccessionNumber, acc);
    dbtest::StoreRisRecord<TImgServReqDatasetDBMap>(*db, request, patient);
  }
  // Serves as the query of a request and as the tail of the expected redirect, so it is compared
  // without any URL-encoding.
  std::string Patient() const { return "SERVERPATID=" + patient; }
  // The posted fields of a complete step (date and time as the user types them).
  static TOrderPostFields StepFields(const std::string& procedureID, const std::string& station = "CT1") {
    // The patient is left out, so a caller adds SERVERPATID itself. There is no end date or time
    // either; tests of the time check append them. The name is posted in two parts, ".fn:1" and
    // ".gn:1", which end up in one value: "Who" and "Doctor" are stored as "Who^Doctor".
    return {{"00401001", procedureID},
            {"00400100_00400001", station},
            {"00400100_00400002", "10.01.2030"},
            {"00400100_00400003", "10:00"},
            {"00400100_00080060", "CT"},
            {"00400100_00400006.fn:1", "Who"},
            {"00400100_00400006.gn:1", "Doctor"},
            {"00400100_00400007", "Head scan"}};
  }

  // The full set of rights the pages ask for. Tests of a refusal log in a second user with the
  // same list shortened from its end.
  static inline const std::vector<std::string> kAll = {"web_access", "ris_readfrom", "ris_writeto", "ris_delete"};

  // The patient is the text StoreRisPatient returned, used for SERVERPATID, not the patient ID
  // "P1". The cookie belongs to the clerk and is the default of Get and Post.
  std::string patient, cookie;
};

// "add" shows the form with the request's accession number hidden; two inserts
// for one request get their own generated procedure ID and study UID (posted ones
// are replaced); an empty description comes back as the form with the message and
// writes nothing; "details" answers with an empty body.
TEST_F(RisProcedurePagesTest, ProcedureInsertGeneratesItsIdentifiers) {
  StoreRequest("ACC1");
  // The slashes of backurl are encoded in the link and must come back decoded in the hidden field,
  // ready to be posted with the form.
  TAnswer form = Get("ris/reqpro/add?00080050=ACC1&" + Patient() + "&backurl=ris%2Frispat%2Fdetails");
  ASSERT_EQ(form.status, 200) << form.body;
  EXPECT_NE(form.body.find("<h2>Add Requested Procedure for Patient Jane Doe</h2>"), std::string::npos);
  EXPECT_NE(form.body.find("<input name=\"00080050\" type=\"hidden\" value=\"ACC1\">"), std::string::npos);
  EXPECT_NE(form.body.find("<input name=\"backurl\" type=\"hidden\" value=\"ris/rispat/details\">"),
            std::string::npos);
  EXPECT_NE(form.body.find("<strong>Requested Procedure Description</strong>"), std::string::npos);

  // The procedure ID and study UID are posted on purpose: a user can send them although the form
  // does not offer them for an insert, and neither may reach the row.
  const TOrderPostFields posted = {{"00080050", "ACC1"},
                          {"SERVERPATID", patient},
                          {"00401001", "POSTED"},
                          {"0020000D", "1.2.3"},
                          {"00321060", "Head CT"}};
  // The same fields are posted twice, so identifiers that differ afterwards cannot have been
  // derived from the form.
  for (int i = 0; i < 2; ++i) {
    TAnswer saved = Post("ris/reqpro/insert", posted);
    ASSERT_EQ(saved.status, 303) << saved.body;
    // This post carries no backurl, so the redirect takes its default, the order tree.
    EXPECT_EQ(saved.Header("location"), "/ris/imgserreq/details?" + Patient());
  }
  auto rows = Rows("requesproced", {"dcm080050", "dcm401001", "dcm20000D", "dcm321060"});
  ASSERT_EQ(rows.size(), 2u);
  for (auto& row : rows) {
    EXPECT_EQ(row["dcm080050"], "ACC1");
    EXPECT_EQ(row["dcm321060"], "Head CT");
    // Sixteen characters also rule out the posted "POSTED", which has six.
    EXPECT_EQ(row["dcm401001"].size(), 16u) << row["dcm401001"];
    EXPECT_NE(row["dcm20000D"], "1.2.3");
    // The identifier is kept twice, in a mapped column and in the stored data set. Look-ups use
    // the column and forms are filled from the data set, so both must hold the same generated
    // value.
    EXPECT_EQ(Value(Stored("requesproced", "id", row["id"]).get(), "00401001"), row["dcm401001"]);
  }
  EXPECT_NE(rows[0]["dcm401001"], rows[1]["dcm401001"]);
  EXPECT_NE(rows[0]["dcm20000D"], rows[1]["dcm20000D"]);

  // A refused form answers 200 with the page itself; only a successful save redirects with 303.
  TAnswer missing = Post("ris/reqpro/insert", {{"00080050", "ACC1"}, {"SERVERPATID", patient}});
  ASSERT_EQ(missing.status, 200) << missing.body;
  EXPECT_NE(missing.body.find("alert-danger"), std::string::npos) << missing.body;
  EXPECT_NE(missing.body.find("Requested Procedure Description"), std::string::npos);
  EXPECT_EQ(Count("requesproced"), 2u);

  // Without the patient nothing is written (the answer would have to name it).
  TAnswer anonymous = Post("ris/reqpro/insert", {{"00080050", "ACC1"}, {"00321060", "Head CT"}});
  EXPECT_EQ(anonymous.status, 500);
  EXPECT_NE(anonymous.body.find("Patient ID is missing in params."), std::string::npos) << anonymous.body;
  EXPECT_EQ(Count("requesproced"), 2u);
  // The model menu leads back to the order tree and the patient.
  EXPECT_NE(form.body.find("href=\"/ris/imgserreq/details?" + Patient() + "\" title=\"\">Imaging Service Request details"),
            std::string::npos)
      << form.body;
  EXPECT_NE(form.body.find("href=\"/ris/rispat/details?" + Patient() + "\" title=\"\">Patient details"),
            std::string::npos);

  TAnswer details = Get("ris/reqpro/details");
  EXPECT_EQ(details.status, 200);
  EXPECT_EQ(details.body, "");
}

// "edit" fills the form from the stored row; "update" keeps the stored procedure
// ID and request whatever the form posts, takes the posted study UID; "backurl"
// is followed only as a relative path of this server.
TEST_F(RisProcedurePagesTest, ProcedureUpdateKeepsItsKeysAndFollowsOnlyASafeBackUrl) {
  // Both requests exist, so the update below tries to move the procedure to a request that is
  // really there. That it stays with ACC1 is then due to the stored key and not to an unknown
  // accession number.
  StoreRequest("ACC1");
  StoreRequest("ACC2");
  // The list holds accession number, procedure ID, study UID, step ID, station, modality and start
  // date. The helper stores the procedure along with the step, which is why the procedure row can
  // be read right after it.
  dbtest::StoreRisStep(*db, patient, {"ACC1", "RP1", "1.9.1", "SPS1", "CT1", "CT", "20300110"});
  const std::string id = Rows("requesproced", {})[0]["id"];
  TAnswer form = Get("ris/reqpro/edit?00401001=RP1&" + Patient());
  ASSERT_EQ(form.status, 200) << form.body;
  EXPECT_NE(form.body.find("<h2>Edit Requested Procedure for Patient Jane Doe</h2>"), std::string::npos);
  EXPECT_NE(form.body.find("<input name=\"repdbid\" type=\"hidden\" value=\"" + id + "\">"), std::string::npos);
  EXPECT_NE(form.body.find("<input name=\"00080050\" type=\"hidden\" value=\"ACC1\">"), std::string::npos)
      << "the stored accession number when the link names none";
  EXPECT_NE(form.body.find("value=\"1.9.1\""), std::string::npos);

  // An unusable backurl does not fail the save: the row is written and the redirect falls back to
  // the order tree. Only the second case is a relative path; it is followed with its own query and
  // gains a leading slash. The last three name a scheme or a host.
  struct Case {
    const char* backUrl;
    std::string location;
  } cases[] = {{"", "/ris/imgserreq/details?" + Patient()},
               {"ris/rispat/details?SERVERPATID=x", "/ris/rispat/details?SERVERPATID=x"},
               {"http://evil.example/", "/ris/imgserreq/details?" + Patient()},
               {"//evil.example/x", "/ris/imgserreq/details?" + Patient()},
               {"javascript:alert(1)", "/ris/imgserreq/details?" + Patient()}};
  for (const Case& c : cases) {
    // The row id alone decides which row is updated. The procedure ID and accession number posted
    // here differ from the stored ones and must be ignored in each pass, so the row is checked
    // once after the loop.
    TAnswer saved = Post("ris/reqpro/update", {{"repdbid", id},
                                               {"00401001", "OTHER"},
                                               {"00080050", "ACC2"},
                                               {"SERVERPATID", patient},
                                               {"backurl", c.backUrl},
                                               {"0020000D", "1.9.2"},
                                               {"00321060", "Changed"}});
    ASSERT_EQ(saved.status, 303) << saved.body;
    EXPECT_EQ(saved.Header("location"), c.location) << c.backUrl;
  }
  auto rows = Rows("requesproced", {"dcm080050", "dcm401001", "dcm20000D", "dcm321060"});
  ASSERT_EQ(rows.size(), 1u);
  // The same id shows that the row was updated in place and not replaced by a new one.
  EXPECT_EQ(rows[0]["id"], id);
  // Steps refer to their procedure by this ID, so an update that changed it would cut the
  // procedure off from its steps.
  EXPECT_EQ(rows[0]["dcm401001"], "RP1");
  EXPECT_EQ(rows[0]["dcm080050"], "ACC1");
  // Unlike an insert, which generates the study UID, an update takes the posted one.
  EXPECT_EQ(rows[0]["dcm20000D"], "1.9.2");
  EXPECT_EQ(rows[0]["dcm321060"], "Changed");
  EXPECT_EQ(Rows("scheprocstep", {}, "dcm401001 = 'RP1'").size(), 1u) << "its step still finds it";
}

// "delete" asks with the escaped description; "realdel" deletes the procedure the
// row id names with all its steps, whatever procedure ID the link adds; without
// the procedure ID nothing goes; a user without "ris_delete" is refused.
TEST_F(RisProcedurePagesTest, ProcedureDeleteTakesItsStepsAndTrustsOnlyTheRow) {
  StoreRequest("ACC1");
  // The rows are built by hand here because the test needs a description with markup and three
  // steps under one procedure. The row id that comes back is what the deletion link has to carry.
  TDicomDataset procedure;
  dbtest::SetText(procedure, tagRequestedProcedureID, "RP1");
  dbtest::SetText(procedure, tagAccessionNumber, "ACC1");
  dbtest::SetText(procedure, tagRequestedProcedureDescription, "<b>Head</b> & neck");
  const std::string rp1 = dbtest::StoreRisRecord<TReqProcedureDatasetDBMap>(*db, procedure);
  for (const char* sps : {"S1", "S2", "S3"}) {
    TDicomDataset step;
    dbtest::SetText(step, tagRequestedProcedureID, "RP1");
    // The step ID belongs to the item of the step sequence, while the procedure ID sits at the top
    // level of the data set.
    dbtest::SetText(dbtest::ItemOf(step, tagScheduledProcedureStepSequence), tagScheduledProcedureStepID, sps);
    // The accession number is not in this step's data set, so it is passed as an additional column
    // of the row.
    dbtest::StoreRisRecord<TSchProStepDatasetDBMap>(*db, step, "", {{"dcm080050", "ACC1"}});
  }
  // A second order that must survive. With it there are two procedures and four steps before the
  // deletion.
  dbtest::StoreRisStep(*db, patient, {"ACC2", "RP2", "1.9.2", "OTHER", "CT1", "CT", "20300110"});

  TAnswer ask = Get("ris/reqpro/delete?00401001=RP1&" + Patient());
  ASSERT_EQ(ask.status, 200) << ask.body;
  EXPECT_NE(ask.body.find("<h2>Delete Requested Procedure for Patient Jane Doe.</h2>"), std::string::npos);
  // Only the description is escaped; the bold tags around it belong to the page.
  EXPECT_NE(ask.body.find("Should the Requested Procedure <b>&lt;b&gt;Head&lt;/b&gt; &amp; neck</b> and all included"),
            std::string::npos)
      << ask.body;
  // The accession number was not in the request, so the link takes it from the stored row. The
  // ampersands are escaped because the link stands in an attribute.
  EXPECT_NE(ask.body.find("href=\"/ris/reqpro/realdel?id=" + rp1 + "&amp;00401001=RP1&amp;00080050=ACC1&amp;" +
                          Patient() + "\""),
            std::string::npos);

  // This user lacks only "ris_delete". Both the question and the deletion answer 404, as if the
  // function did not exist.
  const std::string reader = Login("reader", {"web_access", "ris_readfrom", "ris_writeto"});
  EXPECT_EQ(Get("ris/reqpro/delete?00401001=RP1&" + Patient(), reader).status, 404);
  EXPECT_EQ(Get("ris/reqpro/realdel?id=" + rp1 + "&00401001=RP1&" + Patient(), reader).status, 404);
  // The answer is the usual redirect although nothing was deleted, so the status cannot tell the
  // two outcomes apart and the row counts have to.
  EXPECT_EQ(Get("ris/reqpro/realdel?id=" + rp1 + "&" + Patient()).status, 303);
  EXPECT_EQ(Count("requesproced"), 2u) << "nothing deleted without the procedure ID";
  EXPECT_EQ(Count("scheprocstep"), 4u);

  // The row id names RP1 and the parameter names RP2. The row wins: RP1 goes and RP2 stays, which
  // shows that the parameter must be present but does not select what is deleted.
  TAnswer gone = Get("ris/reqpro/realdel?id=" + rp1 + "&00401001=RP2&" + Patient());
  ASSERT_EQ(gone.status, 303) << gone.body;
  EXPECT_EQ(gone.Header("location"), "/ris/imgserreq/details?" + Patient());
  auto procedures = Rows("requesproced", {"dcm401001"});
  ASSERT_EQ(procedures.size(), 1u);
  EXPECT_EQ(procedures[0]["dcm401001"], "RP2");
  // S1, S2 and S3 went with their procedure, found through the procedure ID of the deleted row.
  // Had the parameter been used, OTHER would be missing instead.
  auto steps = Rows("scheprocstep", {"dcm400100_400009"});
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0]["dcm400100_400009"], "OTHER");
  // Three deletion requests were sent, one refused, one without the procedure ID and one carried
  // out; exactly one entry is expected.
  auto log = db->SelectDatasets("select count(*) from ACCESSLIST where SUBMODULE = 'reqpro' and ACCESSTYPE = 2", {}, 1);
  EXPECT_EQ(log->GetItem(0).GetItem(0).GetAsInteger(), 1);

  // An unknown key is an error for the delete question, but the read-only view answers it with an
  // ordinary page and a notice.
  TAnswer unknown = Get("ris/reqpro/delete?00401001=NONE&" + Patient());
  EXPECT_EQ(unknown.status, 500) << unknown.body;
  TAnswer view = Get("ris/reqpro/dataset?00401001=NONE&" + Patient());
  EXPECT_NE(view.body.find("Unable to find details."), std::string::npos);
}

// A step insert ignores a posted step ID and generates a 16-character one; an end
// time without end date takes the start date; an end before the start is refused
// with the message and the form keeps the posted station for its script.
TEST_F(RisProcedurePagesTest, StepInsertGeneratesItsIDAndChecksItsTimes) {
  // Gives the new step a stored procedure to belong to. Its own step SPS1 is filtered out of the
  // query further down, which leaves just the inserted one.
  dbtest::StoreRisStep(*db, patient, {"ACC1", "RP1", "1.9.1", "SPS1", "CT1", "CT", "20300110"});
  TOrderPostFields fields = StepFields("RP1");
  fields.push_back({"SERVERPATID", patient});
  fields.push_back({"00400100_00400009", "POSTED"});
  // Only an end time is posted. With the start at 10:00 and the end date taken from the start,
  // 11:00 passes the time check.
  fields.push_back({"00400100_00400005", "11:00"});
  TAnswer saved = Post("ris/schproste/insert", fields);
  ASSERT_EQ(saved.status, 303) << saved.body;
  EXPECT_EQ(saved.Header("location"), "/ris/imgserreq/details?" + Patient());
  auto rows = Rows("scheprocstep", {"dcm401001", "dcm400100_400009", "dcm400100_400001", "dcm400100_080060"},
                   "dcm400100_400009 <> 'SPS1'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["dcm401001"], "RP1");
  EXPECT_EQ(rows[0]["dcm400100_400009"].size(), 16u) << rows[0]["dcm400100_400009"];
  EXPECT_NE(rows[0]["dcm400100_400009"], "POSTED");
  EXPECT_EQ(rows[0]["dcm400100_400001"], "CT1");
  auto stored = Stored("scheprocstep", "id", rows[0]["id"]);
  EXPECT_EQ(Value(stored.get(), "00400100_00400004"), Value(stored.get(), "00400100_00400002"))
      << "the end date is the start date";
  EXPECT_NE(Value(stored.get(), "00400100_00400004"), "<none>");
  EXPECT_EQ(Value(stored.get(), "00400100_00400009"), rows[0]["dcm400100_400009"]);
  EXPECT_EQ(Value(stored.get(), "00400100_00400006"), "Who^Doctor");

  // The angle brackets and the quotes in the station name are there for the script defaults, which
  // must not let a posted value break out of its JavaScript string.
  TOrderPostFields late = StepFields("RP1", "ROOM<7>");
  late.push_back({"SERVERPATID", patient});
  late.push_back({"00400100_00400004", "10.01.2030"});
  // One hour before the 10:00 start on the same day, so only the time decides the refusal.
  late.push_back({"00400100_00400005", "09:00"});
  late.push_back({"00400100_00400010", "Room \"7\""});
  TAnswer refused = Post("ris/schproste/insert", late);
  ASSERT_EQ(refused.status, 200) << refused.body;
  EXPECT_NE(refused.body.find("Scheduled Prodecure end is not after Scheduled Procedure start."), std::string::npos)
      << refused.body;
  EXPECT_NE(refused.body.find("<h2>Add Scheduled Procedure Step for Patient Jane Doe</h2>"), std::string::npos);
  // The posted station comes back as the script's defaults, as JSON text.
  EXPECT_NE(refused.body.find("$('#00400100_00400001').val(\"ROOM\\u003c7\\u003e\")"), std::string::npos)
      << refused.body;
  // The quotes inside the value are escaped with backslashes, otherwise the string in the script
  // would end after "Room ".
  EXPECT_NE(refused.body.find("$('#00400100_00400010').val(\"Room \\\"7\\\"\")"), std::string::npos);
  // The step stored at the start and the first insert; the refused post added none.
  EXPECT_EQ(Count("scheprocstep"), 2u);

  // The check is strict about an earlier end only: 09:00 against a 10:00 start is refused, 10:00
  // against 10:00 is saved.
  TOrderPostFields same = StepFields("RP1");
  same.push_back({"SERVERPATID", patient});
  same.push_back({"00400100_00400004", "10.01.2030"});
  same.push_back({"00400100_00400005", "10:00"});
  EXPECT_EQ(Post("ris/schproste/insert", same).status, 303) << "an end at the start is accepted";
  EXPECT_EQ(Count("scheprocstep"), 3u);
}

// "edit" of a stored step puts its station into the script's defaults; "update"
// keeps the stored step ID and procedure; "delete" asks with date, time and
// station; "realdel" deletes the row it names.
TEST_F(RisProcedurePagesTest, StepEditUpdateAndDelete) {
  // The real name and modality of this account feed the station table of the form script, where
  // MR1 maps to "Room 1" and "MR".
  TUserAccount room;
  room.RealName = "Room 1";
  room.Modality = "MR";
  dbtest::InsertNode(*db, "MR1", "", "", room);
  dbtest::StoreRisStep(*db, patient, {"ACC1", "RP1", "1.9.1", "SPS1", "MR1", "MR", "20300110", "083000"});
  {
    // Adds a station name to the step just stored by loading its data set, changing it and writing
    // it back. Only the data set column is touched here; the mapped columns of the row keep their
    // values.
    auto row = db->GetDatasetByField("scheprocstep", "dcm400100_400009", "SPS1");
    auto dataset = LoadDicomDatasetFromColumn(*row, "dicomdataset");
    dbtest::SetText(dbtest::ItemOf(*dataset, tagScheduledProcedureStepSequence), tagScheduledStationName, "Room 1");
    row->FieldByName("dicomdataset")->SetAsString(dbtest::StoredForm(*dataset));
    ASSERT_TRUE(db->UpdateDataset("scheprocstep", *row));
  }
  const std::string id = Rows("scheprocstep", {})[0]["id"];
  TAnswer form = Get("ris/schproste/edit?00400100_00400009=SPS1&" + Patient());
  ASSERT_EQ(form.status, 200) << form.body;
  EXPECT_NE(form.body.find("<h2>Edit Scheduled Procedure Step for Patient Jane Doe</h2>"), std::string::npos);
  EXPECT_NE(form.body.find("StationAETHash[\"MR1\"] =  [\"Room 1\",\"MR\"];"), std::string::npos) << form.body;
  // This and the next expectation match the script together with its line break and indentation,
  // so a change to the script's layout needs a change here. One covers the station name with the
  // modality, the other the AE title with the modality.
  EXPECT_NE(form.body.find("$('#00400100_00400010').val(\"Room 1\");\n    $('#00400100_00080060').val(\"MR\")"),
            std::string::npos);
  EXPECT_NE(form.body.find("$('#00400100_00400001').val(\"MR1\");\n    $('#00400100_00080060').val(\"MR\")"),
            std::string::npos);
  EXPECT_NE(form.body.find("<input name=\"00400100_00400009\" type=\"hidden\" value=\"SPS1\">"), std::string::npos);

  // The procedure RP9 is not stored and the step ID added below is made up. The row id names the
  // step, and both keys must come from that row.
  TOrderPostFields fields = StepFields("RP9", "MR1");
  fields.push_back({"SERVERPATID", patient});
  fields.push_back({"repdbid", id});
  fields.push_back({"00400100_00400009", "FORGED"});
  // The description is changed in place, since appending it would post the field twice.
  for (auto& [name, value] : fields)
    if (name == "00400100_00400007") value = "Knee";
  TAnswer saved = Post("ris/schproste/update", fields);
  ASSERT_EQ(saved.status, 303) << saved.body;
  auto rows = Rows("scheprocstep", {"dcm401001", "dcm400100_400009", "dcm400100_400007"});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["id"], id);
  // The stored keys survive while the description, an ordinary field, takes the posted value.
  EXPECT_EQ(rows[0]["dcm401001"], "RP1");
  EXPECT_EQ(rows[0]["dcm400100_400009"], "SPS1");
  EXPECT_EQ(rows[0]["dcm400100_400007"], "Knee");

  TAnswer ask = Get("ris/schproste/delete?00400100_00400009=SPS1&" + Patient());
  ASSERT_EQ(ask.status, 200) << ask.body;
  // The time is the one saved by the update, not the 083000 the step was stored with. The searched
  // text stops after the minutes, so it does not depend on whether seconds follow.
  EXPECT_NE(ask.body.find("Should Scheduled Procedure Step on <b>10.01.2030</b> at <b>10:00"), std::string::npos)
      << ask.body;
  EXPECT_NE(ask.body.find("on the modality <b>MR1</b> be deleted?"), std::string::npos);
  // The row id and the patient are enough for a step, whereas a procedure's link also carries its
  // procedure ID and accession number.
  EXPECT_NE(ask.body.find("href=\"/ris/schproste/realdel?id=" + id + "&amp;" + Patient() + "\""), std::string::npos);
  EXPECT_EQ(Get("ris/schproste/realdel?id=" + id).status, 500) << "no patient, no deletion";
  EXPECT_EQ(Count("scheprocstep"), 1u);
  EXPECT_EQ(Get("ris/schproste/realdel?id=" + id + "&" + Patient()).status, 303);
  EXPECT_EQ(Count("scheprocstep"), 0u);
}

// A step or procedure whose performed step is in progress, completed or
// discontinued is locked: its edit link, typed directly, shows the read-only view;
// its update, delete question and deletion are refused and change nothing.
TEST_F(RisProcedurePagesTest, LockedEntriesRefuseDirectLinks) {
  dbtest::StoreRisStep(*db, patient, {"ACC1", "RP1", "1.9.1", "SPS1", "CT1", "CT", "20300110"});
  dbtest::StoreRisStep(*db, patient, {"ACC2", "RP2", "1.9.2", "SPS2", "CT1", "CT", "20300110"});
  // The last two arguments are the step ID and the study UID a performed step refers to. The first
  // call locks step SPS1 and through it procedure RP1; the second names only the study 1.9.2 and
  // locks procedure RP2 directly.
  dbtest::StoreRisMPPS(*db, "IN PROGRESS", "SPS1", "");
  dbtest::StoreRisMPPS(*db, "COMPLETED", "", "1.9.2");
  const std::string step1 = Rows("scheprocstep", {}, "dcm400100_400009 = 'SPS1'")[0]["id"];
  const std::string rp1 = Rows("requesproced", {}, "dcm401001 = 'RP1'")[0]["id"];
  const std::string rp2 = Rows("requesproced", {}, "dcm401001 = 'RP2'")[0]["id"];
  // The links end with "&" so that the patient can be appended to them. The heading is that of the
  // read-only view, which uses h3 where the forms use h2.
  struct Case {
    std::string edit, remove, realdel, heading;
  } cases[] = {
      {"ris/schproste/edit?00400100_00400009=SPS1&", "ris/schproste/delete?00400100_00400009=SPS1&",
       "ris/schproste/realdel?id=" + step1 + "&", "Scheduled Procedure Step for Patient Jane Doe"},
      // Locked through its step's performed state.
      {"ris/reqpro/edit?00401001=RP1&", "ris/reqpro/delete?00401001=RP1&",
       "ris/reqpro/realdel?id=" + rp1 + "&00401001=RP1&", "Requested Procedure for Patient Jane Doe"},
      // Locked through its study's.
      {"ris/reqpro/edit?00401001=RP2&", "ris/reqpro/delete?00401001=RP2&",
       "ris/reqpro/realdel?id=" + rp2 + "&00401001=RP2&", "Requested Procedure for Patient Jane Doe"},
  };
  for (const Case& c : cases) {
    TAnswer edit = Get(c.edit + Patient());
    ASSERT_EQ(edit.status, 200) << c.edit << edit.body;
    EXPECT_NE(edit.body.find("<h3>" + c.heading + "</h3>"), std::string::npos) << c.edit << edit.body;
    // The heading alone would not prove a read-only page; the absence of a form does.
    EXPECT_EQ(edit.body.find("<form"), std::string::npos) << c.edit;
    TAnswer ask = Get(c.remove + Patient());
    EXPECT_EQ(ask.status, 200) << c.remove;
    EXPECT_NE(ask.body.find("was performed and cannot be deleted."), std::string::npos) << c.remove << ask.body;
    // The refused question must not offer the deletion link either. The deletion is then requested
    // directly, as a user with an old page could do.
    EXPECT_EQ(ask.body.find("realdel"), std::string::npos) << c.remove;
    TAnswer gone = Get(c.realdel + Patient());
    EXPECT_NE(gone.body.find("was performed and cannot be deleted."), std::string::npos) << c.realdel << gone.body;
  }
  EXPECT_EQ(Count("scheprocstep"), 2u);
  EXPECT_EQ(Count("requesproced"), 2u);

  TOrderPostFields step = StepFields("RP1");
  step.push_back({"SERVERPATID", patient});
  // The row id is what brings the locked step into play; the other fields form a complete entry,
  // so nothing but the lock stands in the way of the update.
  step.push_back({"repdbid", step1});
  TAnswer stepUpdate = Post("ris/schproste/update", step);
  EXPECT_NE(stepUpdate.body.find("was performed and can no longer be changed."), std::string::npos)
      << stepUpdate.body;
  TAnswer procedureUpdate = Post("ris/reqpro/update", {{"repdbid", rp2}, {"SERVERPATID", patient}, {"00321060", "X"}});
  EXPECT_NE(procedureUpdate.body.find("was performed and can no longer be changed."), std::string::npos)
      << procedureUpdate.body;
  // "Step" is the description the row was stored with. An accepted update would have left "Head
  // scan" here, and "X" in the procedure.
  EXPECT_EQ(Rows("scheprocstep", {"dcm400100_400007"}, "dcm400100_400009 = 'SPS1'")[0]["dcm400100_400007"], "Step");
  EXPECT_EQ(Rows("requesproced", {"dcm321060"}, "dcm401001 = 'RP2'")[0]["dcm321060"], "");

  // The read-only view is open to readers; the other step stays editable.
  const std::string reader = Login("reader", {"web_access", "ris_readfrom"});
  TAnswer view = Get("ris/schproste/dataset?00400100_00400009=SPS1&" + Patient(), reader);
  EXPECT_NE(view.body.find("<h3>Scheduled Procedure Step for Patient Jane Doe</h3>"), std::string::npos);
  // Without "ris_writeto" the edit link is not found at all, even for a locked step whose
  // read-only view this user may open. The right is checked before the lock.
  EXPECT_EQ(Get("ris/schproste/edit?00400100_00400009=SPS1&" + Patient(), reader).status, 404);
  // SPS2 stays editable although its study has a completed performed step, because a step's state
  // is looked up by its step ID and that entry names none.
  TAnswer open = Get("ris/schproste/edit?00400100_00400009=SPS2&" + Patient());
  EXPECT_NE(open.body.find("action=\"update\""), std::string::npos) << open.body;
}

// The complete worklist entry: the form shows the three levels with the station
// script in the head; a submit writes one request, procedure and step linked by
// generated identifiers (posted ones replaced, a posted filler order number kept);
// two entries share none; a missing description or an end before the start
// writes nothing; an unknown patient is refused.
TEST_F(RisProcedurePagesTest, CompleteWorklistEntryWritesThreeLinkedRows) {
  TAnswer form = Get("ris/imgserreq/addfullmwl?" + Patient());
  ASSERT_EQ(form.status, 200) << form.body;
  EXPECT_NE(form.body.find("<h2>Add Complete Worklist Item for Patient Jane Doe</h2>"), std::string::npos);
  // The position is carried from one search to the next, so the headings must appear in this
  // order. Once one is missing, the search starts at npos and the later ones fail too.
  size_t at = 0;
  for (const char* heading : {"Imaging Service Request", "Requested Procedure", "Scheduled Procedure Step"}) {
    at = form.body.find(std::string("<h3>") + heading + "</h3>", at);
    EXPECT_NE(at, std::string::npos) << heading;
  }
  // The script has to stand in the head. A missing function would give npos, the largest position,
  // and fail the comparison as well.
  EXPECT_LT(form.body.find("function StationAETitleChanged()"), form.body.find("<body"));
  // The identifiers are in the form but empty; the server fills them when the entry is saved.
  for (const char* hidden : {"00401001", "0020000D", "00400100_00400009"})
    EXPECT_NE(form.body.find(std::string("<input name=\"") + hidden + "\" type=\"hidden\" value=\"\">"),
              std::string::npos)
        << hidden;
  EXPECT_NE(form.body.find("<strong>Requested Procedure Description</strong>"), std::string::npos);
  EXPECT_NE(form.body.find("action=\"insertcompletemwl\""), std::string::npos);

  TOrderPostFields fields = StepFields("POSTED-RP");
  fields.push_back({"SERVERPATID", patient});
  fields.push_back({"00080050", "POSTED-ACC"});
  fields.push_back({"0020000D", "1.2.3"});
  fields.push_back({"00400100_00400009", "POSTED-SPS"});
  fields.push_back({"00402004", "09.01.2030"});
  // Must stay the last field of this list: with the filler number appended to the copy it is the
  // last but one, which is the one the "no description" case erases.
  fields.push_back({"00321060", "Head CT"});
  TOrderPostFields withFiller = fields;
  withFiller.push_back({"00402017", "FILLER-1"});
  TAnswer first = Post("ris/imgserreq/insertcompletemwl", withFiller);
  ASSERT_EQ(first.status, 303) << first.body;
  EXPECT_EQ(first.Header("location"), "/ris/imgserreq/details?" + Patient());
  // Added after the copy was taken, so only the second post has a backurl. That post also has no
  // filler order number and gets a generated one.
  fields.push_back({"backurl", "ris/rispat/details?" + Patient()});
  TAnswer second = Post("ris/imgserreq/insertcompletemwl", fields);
  ASSERT_EQ(second.status, 303) << second.body;
  EXPECT_EQ(second.Header("location"), "/ris/rispat/details?" + Patient());

  // Each request with its procedure (by accession number) and step (by procedure ID).
  auto requests = Rows("imagservrequ", {"dcm080050", "dcm402017", "serverpatid"});
  ASSERT_EQ(requests.size(), 2u);
  ASSERT_EQ(Count("requesproced"), 2u);
  ASSERT_EQ(Count("scheprocstep"), 2u);
  std::vector<std::string> fillers;
  // Collects accession number, procedure ID, study UID and step ID of both entries. An insert that
  // finds its value already there fails the test, so eight different values are needed.
  std::set<std::string> seen;
  for (auto& request : requests) {
    fillers.push_back(request["dcm402017"]);
    EXPECT_EQ(request["serverpatid"], patient);
    const std::string acc = request["dcm080050"];
    // Sixteen digits exclude the posted "POSTED-ACC" by its letters as well as by its length.
    EXPECT_TRUE(std::regex_match(acc, std::regex("[0-9]{16}"))) << acc;
    // Follows the links the way the order tree needs them: the accession number leads to one
    // procedure, whose ID then leads to one step.
    auto procedures = Rows("requesproced", {"dcm401001", "dcm20000D"}, "dcm080050 = '" + acc + "'");
    ASSERT_EQ(procedures.size(), 1u) << acc;
    const std::string rp = procedures[0]["dcm401001"];
    const std::string uid = procedures[0]["dcm20000D"];
    EXPECT_EQ(rp.size(), 16u) << rp;
    EXPECT_FALSE(uid.empty());
    EXPECT_NE(uid, "1.2.3");
    auto steps = Rows("scheprocstep", {"dcm400100_400009"}, "dcm401001 = '" + rp + "'");
    ASSERT_EQ(steps.size(), 1u) << rp;
    const std::string sps = steps[0]["dcm400100_400009"];
    EXPECT_EQ(sps.size(), 16u) << sps;
    // Both are generated within one request, so this shows that a single value was not used for
    // two identifiers.
    EXPECT_NE(sps, rp);
    auto step = Stored("scheprocstep", "id", steps[0]["id"]);
    EXPECT_EQ(Value(step.get(), "00401001"), rp);
    EXPECT_EQ(Value(step.get(), "00400100_00400009"), sps);
    // The columns above were enough to find the rows; here the stored data sets must carry the
    // same links.
    EXPECT_EQ(Value(Stored("requesproced", "dcm401001", rp).get(), "00080050"), acc);
    // No identifier is shared between the two entries.
    for (const std::string& value : {acc, rp, uid, sps}) EXPECT_TRUE(seen.insert(value).second) << value;
  }
  // The order of the rows does not matter after sorting: a generated number that starts with a
  // digit comes before "FILLER-1", which therefore ends up at index 1.
  std::sort(fillers.begin(), fillers.end());
  EXPECT_EQ(fillers[1], "FILLER-1") << "a posted filler order number stays";
  EXPECT_EQ(fillers[0].size(), 16u) << "an empty one is generated";
  auto log = db->SelectDatasets(
      "select count(*) from ACCESSLIST where SUBMODULE = 'imgserreq' and ACCESSTYPE = 1 and SERVERPATID = :0",
      {patient}, 1);
  EXPECT_GE(log->GetItem(0).GetItem(0).GetAsInteger(), 1) << "the create entry of the complete item";

  struct Case {
    const char* what;
    // Alters a copy of the complete post, so a case breaks one thing and leaves the other fields
    // valid.
    std::function<void(TOrderPostFields&)> change;
    const char* message;
  } cases[] = {
      {"no description", [](TOrderPostFields& f) { f.erase(f.end() - 2); }, "Required field"},
      {"end before start",
       [](TOrderPostFields& f) {
         // The end lies on the start day, one hour before the 10:00 start.
         f.push_back({"00400100_00400004", "10.01.2030"});
         f.push_back({"00400100_00400005", "09:00"});
       },
       "Scheduled Prodecure end is not after Scheduled Procedure start."},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one change from reaching the next.
    TOrderPostFields changed = withFiller;
    c.change(changed);
    TAnswer refused = Post("ris/imgserreq/insertcompletemwl", changed);
    ASSERT_EQ(refused.status, 200) << c.what << refused.body;
    EXPECT_NE(refused.body.find(c.message), std::string::npos) << c.what << refused.body;
    // The form that comes back after an error needs the station script again, or choosing a
    // station would no longer fill the other fields.
    EXPECT_NE(refused.body.find("function StationNameChanged()"), std::string::npos) << c.what;
    EXPECT_NE(refused.body.find("value=\"Head scan\""), std::string::npos) << c.what << ": the posted values stay";
  }
  // The patient is replaced in place. Unlike a wrong field value, an unknown patient ends in an
  // error and not in the form, as there is nobody to enter the item for.
  TOrderPostFields stranger = withFiller;
  for (auto& [name, value] : stranger)
    if (name == "SERVERPATID") value = "NOSUCHPATIENT";
  EXPECT_EQ(Post("ris/imgserreq/insertcompletemwl", stranger).status, 500);
  // Still the two complete entries: none of the three refused posts left a request without its
  // procedure or step.
  EXPECT_EQ(Count("imagservrequ"), 2u);
  EXPECT_EQ(Count("requesproced"), 2u);
  EXPECT_EQ(Count("scheprocstep"), 2u);
}

// A step entered in Debian's Chromium: choosing the AE title of a modality account
// fills station name and modality, the empty choice empties them; the saved step
// is what findscu's worklist query returns.
TEST_F(RisProcedurePagesTest, StepEnteredInTheBrowserIsInTheWorklist) {
  const std::string browserDir = SourceDir() + "/testkit/web/browser";
  VEXO_REQUIRE_TOOL("node", "chromium", "findscu", "dcmdump");
  VEXO_REQUIRE_DATA(browserDir + "/node_modules/playwright-core",
                    "/usr/share/javascript/bootstrap5/css/bootstrap.min.css");
  auto install = testkit::InstallData(data.Path());
  ASSERT_EQ(install.exitCode, 0) << install.output;
  // Choosing MR7 in the form must fill in "Room 7" and "MR" from this account.
  TUserAccount room;
  room.RealName = "Room 7";
  room.Modality = "MR";
  dbtest::InsertNode(*db, "MR7", "", "", room);
  dbtest::StoreRisStep(*db, patient, {"ACC1", "RP1", "1.9.1", "SPS1", "CT1", "CT", "20300110"});

  // The return path holds "?" and "=" itself, so it is encoded before it becomes a parameter of
  // another link. The browser is expected to end up at the decoded path.
  const std::string back = UrlEncode("ris/rispat/details?" + Patient());
  const std::string add = "ris/schproste/add?00401001=RP1&" + Patient() + "&backurl=" + back;
  // The time limit ends a browser that hangs, which then shows as a non-zero exit code instead of
  // blocking the test run. Error output is merged into the report so that a failed expectation
  // prints it.
  auto run = RunCommand("cd " + ShellQuote(browserDir) + " && timeout 180 node ris-step-check.mjs " +
                        ShellQuote(base) + " clerk pw-clerk " + ShellQuote(add) + " MR7 11.01.2030 2>&1");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  // The report is turned into key and value pairs. A key that was not reported reads as an empty
  // text, so the checks for a filled value are the ones that prove the script got that far.
  std::map<std::string, std::string> seen = webtest::ReportLines(run.output);
  EXPECT_EQ(seen["add.title"], "Add Scheduled Procedure Step for Patient Jane Doe") << run.output;
  EXPECT_EQ(seen["chosen.name"], "Room 7") << run.output;
  EXPECT_EQ(seen["chosen.modality"], "MR") << run.output;
  EXPECT_EQ(seen["cleared.name"], "") << run.output;
  EXPECT_EQ(seen["cleared.modality"], "") << run.output;
  EXPECT_EQ(seen["saved.url"], "/ris/rispat/details?" + Patient()) << run.output;
  EXPECT_EQ(seen["saved.status"], "200") << run.output;
  EXPECT_EQ(seen["failedRequests"], "") << run.output;
  EXPECT_EQ(seen["pageErrors"], "") << run.output;
  auto steps = Rows("scheprocstep", {"dcm400100_400009", "dcm400100_400001", "dcm400100_080060"},
                    "dcm400100_400009 <> 'SPS1'");
  ASSERT_EQ(steps.size(), 1u) << run.output;
  const std::string sps = steps[0]["dcm400100_400009"];
  EXPECT_EQ(steps[0]["dcm400100_400001"], "MR7");
  // The modality came from the station choice in the page, so the stored value shows that what the
  // script filled in was also posted.
  EXPECT_EQ(steps[0]["dcm400100_080060"], "MR");
  EXPECT_EQ(Value(Stored("scheprocstep", "id", steps[0]["id"]).get(), "00400100_00400010"), "Room 7");

  // The worklist handler wants "ris_readfrom" of the calling node.
  dbtest::InsertNode(*db, "FINDSCU", dbtest::InsertRole(*db, "finder", {"ris_readfrom"}));
  proctest::TDicomControlPeer control(*db);
  ASSERT_TRUE(control.Started());
  // Keys without a value only ask for the attribute to be returned. The start date is the one
  // matching key, given in DICOM's form without separators, and selects the day typed in the
  // browser.
  auto find = control.FindWorklist({"AccessionNumber", "PatientName", "RequestedProcedureID",
                                    "ScheduledProcedureStepSequence[0].ScheduledProcedureStepID",
                                    "ScheduledProcedureStepSequence[0].ScheduledStationAETitle",
                                    "ScheduledProcedureStepSequence[0].ScheduledStationName",
                                    "ScheduledProcedureStepSequence[0].Modality",
                                    "ScheduledProcedureStepSequence[0].ScheduledProcedureStepStartDate=20300111"});
  ASSERT_EQ(find.exitCode, 0) << find.output;
  // The values are searched with the square brackets of the DICOM dump around them, so a longer
  // value that merely contains the ID does not match.
  EXPECT_NE(find.output.find("[" + sps + "]"), std::string::npos) << find.output;
  EXPECT_NE(find.output.find("[MR7]"), std::string::npos) << find.output;
  EXPECT_NE(find.output.find("[Room 7]"), std::string::npos) << find.output;
  // The posted step holds only the procedure ID, and the patient name is in the patient's own
  // record. Finding both in the answer shows that the new step is joined to its order and patient.
  EXPECT_NE(find.output.find("[RP1]"), std::string::npos) << find.output;
  EXPECT_NE(find.output.find("[Doe^Jane]"), std::string::npos) << find.output;
  EXPECT_EQ(find.output.find("[SPS1]"), std::string::npos) << "the other day's step is not asked for";
}

}  // namespace
