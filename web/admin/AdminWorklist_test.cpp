// The worklist rule and incoming data administration through a real web instance
// over a fresh database: the page registered as the server program registers it, an
// administrator logged in with curl, a worklist broker listening to the database
// events as the server wires it, every write checked in the tables.
#include "web/admin/AdminWorklist.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/DatasetDBMap.h"
#include "dicom/DicomTags.h"
#include "dicom/QueryKeySets.h"
#include "notify/EventHandler.h"
#include "notify/WorklistBroker.h"
#include "notify/WorklistBrokerWriter.h"
#include "testkit/TestKit.h"
#include "testkit/db/DicomQueryTestSupport.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/web/CurlAnswer.h"
#include "testkit/web/PageSiteTest.h"
#include "testkit/web/WebTestSupport.h"
#include "web/HtmlDicomFields.h"
#include "web/HtmlFields.h"
#include "web/HttpUtils.h"
#include "dicom/DicomHelpers.h"
#include "web/admin/AdminHtmlObject.h"
#include "web/admin/AdminRouting.h"

using namespace vexo;
using namespace vexo::testkit;
using vexo::webtest::TAnswer;
using TStrings = std::vector<std::string>;

namespace {

// Drives the administration page over HTTP and then reads the tables, so each test sees both the
// answer a browser gets and what was really written. Requests go out through curl with the
// administrator's session cookie; rows a test needs beforehand are inserted straight into the
// database. Database events travel from the database to the hub and from there to the broker,
// which exists only in tests that call StartBroker. The remaining helpers build orders, incoming
// rows, outcomes and posted forms with small, predictable values.
class AdminWorklistTest : public webtest::TPageSiteTest {
 protected:
  // The order matters: the site is opened first, the page is registered before the site starts
  // serving, and the login needs both the running server and its base address. A fatal failure or
  // a skip here ends the set-up early, with the hub possibly not yet created.
  void SetUp() override {
    VEXO_REQUIRE_TOOL("curl");
    OpenSite();
    RegisterAdminFamily();
    RegisterWorklistAdminPage();
    StartSite();
    ASSERT_FALSE(base.empty());
    // The comma expression creates the account first and then yields "boss" as the login name, so
    // the account exists by the time LoginCookie asks the server for a session.
    admin = webtest::LoginCookie(base, (dbtest::AddPersonAccount(*db, "boss", {"web_access", "admin_isadmin"}), "boss"));
    // The hub sits between database and broker: it observes the database, and whatever observes
    // the hub hears of the writes. It is attached only after the account was created, so it is not
    // told of that write.
    hub = std::make_unique<TUserNotifier>(TClock::System(), registry);
    hub->SetDBInterface(db.get());
    db->AddObserver(hub.get());
  }
  // Takes the chain apart from its far end: the broker stops before it leaves the hub, and the hub
  // leaves the database before either object is destroyed. googletest runs this even after a fatal
  // failure in SetUp, which is why both pointers are tested first.
  void TearDown() override {
    if (broker) {
      broker->Stop();
      hub->RemoveObserver(broker.get());
    }
    if (hub) db->RemoveObserver(hub.get());
    server.StopServer();
    // These registrations are reached through global functions and would outlive the fixture. They
    // are undone after the server has stopped, so that no request is still using them and the next
    // test can register again. The access log likewise has to let go of this test's database.
    WebPageFamilies().Unregister("admin");
    AdminPages().Unregister("worklist");
    AccessLog().SetDatabase(nullptr);
  }
  // A broker that takes input at once, told of every write by the hub.
  void StartBroker() {
    // The broker gets its database and its place at the hub before it starts, so a rule or an
    // input written after this helper returns cannot be missed. A test that skips the helper sees
    // the page's writes alone, with nothing reacting to them.
    broker = std::make_unique<TWorklistBroker>(TClock::System(), TWorklistBrokerTiming{20, 20, 0, 3});
    broker->SetDBInterface(db.get());
    hub->AddObserver(broker.get());
    broker->Start();
  }
  TAnswer Get(const std::string& path) { return webtest::GetWithCookie(base, path, admin); }
  // Sends the fields the way a browser posts a form. With "name=value", --data-urlencode encodes
  // the value only and passes the name on as it stands, so field names must not need encoding. The
  // path is appended directly to the base, which therefore has to end in a slash, and paths are
  // given without a leading one.
  TAnswer Post(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string args = "-H " + ShellQuote("Cookie: vexoserverid=" + admin);
    for (const auto& [k, v] : fields) args += " --data-urlencode " + ShellQuote(k + "=" + v);
    // Without any data option curl would send a GET; the empty body keeps the request a POST.
    if (fields.empty()) args += " -d ''";
    return webtest::Curl(args + " " + ShellQuote(base + path));
  }
  // Returns a marker text for a missing row, so a deleted row cannot be mistaken for a row whose
  // column is empty. Tests of the deletes compare with this marker.
  std::string Column(const std::string& table, const std::string& id, const std::string& column) {
    auto row = db->GetDatasetByID(table, id);
    if (!row) return "<no row>";
    return RowFieldText(*row, column);
  }
  size_t Count(const std::string& table) { return db->GetDatasetsOfTable(table, 1000)->Count(); }
  // The returned id is what a rule stores in MODALITYID and what the form posts as
  // worklisttargetmodality, whereas the AE title is what an order or an incoming name carries.
  std::string Node(const std::string& ae, const std::string& modality) {
    TUserAccount a;
    a.LoginName = ae;
    a.Modality = modality;
    return dbtest::InsertNode(*db, ae, "", "", a);
  }
  // The order data set the HL7 interface stores for one order.
  std::unique_ptr<TDicomDataset> Order(const std::string& patient, const std::string& placer,
                                       const std::string& station) {
    // Patient ID and accession number are derived from the placer number, so placer "P1" gives
    // "PID-P1" and "ACC-P1", and two orders with different placers share no identifier.
    auto ds = std::make_unique<TModalityWorklistBrokerDataset>();
    dbtest::SetText(*ds, tagSpecificCharacterSet, "ISO_IR 192");
    dbtest::SetText(*ds, tagPatientName, patient);
    dbtest::SetText(*ds, tagPatientID, "PID-" + placer);
    dbtest::SetText(*ds, tagPlacerOrderNumberImagingServiceRequest, placer);
    dbtest::SetText(*ds, tagAccessionNumber, "ACC-" + placer);
    dbtest::SetText(*ds, tagRequestedProcedureDescription, "Head");
    // Station and modality belong to the scheduled procedure step, so they are set in the item of
    // the step sequence and not at the top level of the order.
    TDicomDataset& step = dbtest::ItemOf(*ds, tagScheduledProcedureStepSequence);
    dbtest::SetText(step, tagScheduledStationAETitle, station);
    dbtest::SetText(step, tagModality, "CT");
    // Elements that were given no value are dropped, so the stored order holds just what the lines
    // above set.
    ds->RemoveEmptyElements();
    return ds;
  }
  // The placer number and the patient name are stored twice, as plain columns and inside the data
  // set. Both come from the same arguments here, so the lists and the form agree about a row. The
  // station is fixed to "X", and tests that care about the station build the order themselves.
  std::string Input(const std::string& patient, const std::string& placer, const std::string& type = "add") {
    return dbtest::InsertRow(*db, "WORKLISTINPUTDATA",
                             {{"DICOMHL7ID", placer}, {"DATATYPE", "dicom"}, {"MESSAGETYPE", type}, {"STATUS", "n"},
                              {"DCM100010", patient}, {"DICOMDATASET", dbtest::StoredForm(*Order(patient, placer, "X"))}});
  }
  // The ids are stored as given, without a matching row being required: tests pass an empty input
  // id, or the rule id "R", when only the outcome itself matters.
  std::string Status(const std::string& rule, const std::string& input, const std::string& letter) {
    return dbtest::InsertRow(*db, "WORKLISTSTATUS",
                             {{"WORKLISTRULEID", rule}, {"WORKLISTDATAID", input}, {"WORKLISTDATASTATUS", letter}});
  }
  // The posted fields of a valid rule form; changes replace or add fields.
  std::vector<std::pair<std::string, std::string>> RuleForm(
      const std::vector<std::pair<std::string, std::string>>& changes = {}) {
    std::vector<std::pair<std::string, std::string>> fields = {
        {"id", ""}, {"name", "rule one"}, {"desc", "d"}, {"worklisttype", "h"}, {"mappingtype", "r"},
        {"worklisttargetmodalitytype", "CT"}};
    for (const auto& change : changes) {
      auto at = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == change.first; });
      if (at != fields.end())
        at->second = change.second;
      else
        fields.push_back(change);
    }
    return fields;
  }

  std::string admin;
  TEventHandlersManager registry;
  std::unique_ptr<TUserNotifier> hub;
  std::unique_ptr<TWorklistBroker> broker;
};

// Codes are compared as a whole and with their case: "H" and "R" are not "h" and "r", and "rr"
// does not pass for "r". The outcome captions come from the routing administration, and an unknown
// letter there gives an empty caption instead of a first member.
TEST(WorklistAdminCodes, StoredCodesTurnBackIntoMembersAndUnknownCodesGiveTheFirst) {
  const std::pair<const char*, TWorklistType> types[] = {
      {"", wtUnknown}, {"h", wtHL7OrderManagement}, {"d", wtDicomMLW}, {"x", wtUnknown}, {"H", wtUnknown}};
  for (const auto& [code, type] : types) EXPECT_EQ(WorklistTypeOfCode(code), type) << code;
  const std::pair<const char*, TWorklistMappingType> mappings[] = {
      {"", wmtUnknown}, {"d", wmtDirect}, {"r", wmtRule}, {"R", wmtUnknown}, {"rr", wmtUnknown}};
  for (const auto& [code, mapping] : mappings) EXPECT_EQ(WorklistMappingOfCode(code), mapping) << code;
  EXPECT_STREQ(WorklistTypeCode(wtDicomMLW), "d");
  EXPECT_STREQ(WorklistTypeCaption(wtDicomMLW), "Dicom MWL");
  EXPECT_STREQ(WorklistMappingCode(wmtRule), "r");
  EXPECT_EQ(RoutingOutcomeCaption("n"), "No match");
  EXPECT_EQ(RoutingOutcomeCaption("e"), "Empty");
  EXPECT_EQ(RoutingOutcomeCaption("x"), "");
}

// A leading slash is refused because the value is put behind the base path: "/" followed by
// "/admin" gives "//admin", which a browser reads as a host name. A colon alone is no reason to
// refuse, since "SERVERPATID=a:b" has one in its query while "javascript:" has one as a scheme.
// The value with a line break would otherwise add a header of its own to the answer.
TEST(WorklistAdminBackUrl, OnlyRelativePathsOfThisServerAreFollowed) {
  const std::pair<const char*, bool> cases[] = {
      {"admin/worklist/listincomingdata", true},
      {"admin/worklist/listincomingdata?nomatch=t&c=10", true},
      {"ris/rispat/details?SERVERPATID=a:b", true},
      {"", false},
      {"/admin", false},
      {"//evil.example/x", false},
      {"admin//evil", false},
      {"http://evil.example/", false},
      {"javascript:alert(1)", false},
      {"admin\\..\\x", false},
      {"admin/../../etc", false},
      {"..", false},
      {"admin/./x", false},
      {"admin\r\nSet-Cookie: a=b", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(IsLocalBackUrl(url), ok) << url;
}

// The lines start with a key of fixed length in upper-case hex, so sorting by line is the same as
// sorting by tag. The default empty language has to give the English dictionary names, as the
// expected patient name line shows.
TEST(WorklistAdminFieldDefs, OffersTheTopLevelFieldsOfTheFourDefinitionsSorted) {
  TRISModalityWorklisthFieldDefs defs;
  defs.LoadWorklistFields();
  ASSERT_FALSE(defs.empty());
  EXPECT_TRUE(std::is_sorted(defs.begin(), defs.end()));
  auto has = [&](const std::string& key) {
    // Searching backwards from position 0 can only match at the very start of the line, which
    // makes this a test of the key and not of a caption that happens to contain the same digits.
    return std::any_of(defs.begin(), defs.end(), [&](const std::string& l) { return l.rfind(key + "=", 0) == 0; });
  };
  EXPECT_NE(std::find(defs.begin(), defs.end(), "00100010=Patient's Name (0010,0010)"), defs.end());
  // patient, request, procedure and the step item
  for (const char* key : {"00100020", "00402016", "00401001", "00400001", "00400009"}) EXPECT_TRUE(has(key)) << key;
  // sequences, the character set and code item elements are not offered
  for (const char* key : {"00400100", "00080005", "00080100", "00080104", "00321064"}) EXPECT_FALSE(has(key)) << key;
}

// A new rule is stored with the composed rule text and stopped; the list shows it
// "Stopped" with "Empty"; toggle starts the broker's job at once and stops it again.
TEST_F(AdminWorklistTest, ANewRuleIsStoppedUntilToggledAndTheBrokerFollows) {
  StartBroker();
  const std::string ct = Node("CT1", "CT");
  // Name and target are chosen to show two things at once: the markup in the name must come back
  // escaped, and a single modality as target, with the modality type blanked, must be stored
  // without a type.
  TAnswer saved = Post("admin/worklist/insert",
                       RuleForm({{"name", "knee <b>"}, {"mappingtype", "d"}, {"incomingname", "CT1"},
                                 {"activetime", "07:00-18:00"}, {"weekdays.2", "t"}, {"weekdays.6", "t"},
                                 {"worklisttargetmodalitytype", ""}, {"worklisttargetmodality", ct}}));
  ASSERT_EQ(saved.status, 303) << saved.body;
  EXPECT_EQ(saved.Header("location"), "/admin/worklist");
  auto row = db->GetDatasetByField("WORKLISTRULE", "name", "knee <b>");
  ASSERT_TRUE(row);
  const std::string id = row->FieldByName("id")->GetAsString();
  // The parts are joined by commas in a fixed order: incoming name, active time, weekdays. The
  // ticked days are written as digits without a separator, so days 2 and 6 become "26". Monday is
  // 2 and Sunday is 1, which makes this Monday and Friday.
  EXPECT_EQ(Column("WORKLISTRULE", id, "rule"), "$AETiltle=CT1,$ActiveTime=07:00-18:00,$Weekdays=26");
  EXPECT_EQ(Column("WORKLISTRULE", id, "status"), "f");
  EXPECT_EQ(Column("WORKLISTRULE", id, "incomingdatatype"), "h");
  EXPECT_EQ(Column("WORKLISTRULE", id, "mappingtype"), "d");
  EXPECT_EQ(Column("WORKLISTRULE", id, "modalityid"), ct);
  EXPECT_EQ(Column("WORKLISTRULE", id, "modalitytype"), "");

  TAnswer list = Get("admin/worklist");
  ASSERT_EQ(list.status, 200) << list.body;
  // Both checks are needed: the first proves that the name is shown at all, the second that it
  // appears nowhere unescaped.
  EXPECT_NE(list.body.find("knee &lt;b&gt;"), std::string::npos);
  EXPECT_EQ(list.body.find("knee <b>"), std::string::npos);
  EXPECT_NE(list.body.find("Stopped"), std::string::npos);
  EXPECT_NE(list.body.find(">Empty<"), std::string::npos) << list.body;
  EXPECT_NE(list.body.find("/admin/worklist/list?id=" + id), std::string::npos);
  // The broker has been told of the new row, but a rule with status "f" gets no handler.
  EXPECT_EQ(broker->HandlerRuleIDs(), TStrings{});

  EXPECT_EQ(Get("admin/worklist/toggle?id=" + id).status, 303);
  EXPECT_EQ(Column("WORKLISTRULE", id, "status"), "t");
  // Read without waiting: by the time the toggle is answered, the broker must already have taken
  // over the change.
  EXPECT_EQ(broker->HandlerRuleIDs(), TStrings{id});
  list = Get("admin/worklist");
  EXPECT_NE(list.body.find("Running"), std::string::npos);
  // The word may not stand anywhere on the page now, so no caption or menu entry of this page can
  // use it without breaking this check.
  EXPECT_EQ(list.body.find("Stopped"), std::string::npos);
  EXPECT_EQ(Get("admin/worklist/toggle?id=" + id).status, 303);
  EXPECT_EQ(Column("WORKLISTRULE", id, "status"), "f");
  EXPECT_EQ(broker->HandlerRuleIDs(), TStrings{});
  // An unknown id only redirects.
  EXPECT_EQ(Get("admin/worklist/toggle?id=nope").status, 303);
}

// The list shows the outcome of the rule's newest status row.
TEST_F(AdminWorklistTest, TheListShowsTheNewestOutcomeOfEachRule) {
  const std::string rule = dbtest::InsertRow(*db, "WORKLISTRULE", {{"NAME", "r1"}, {"STATUS", "t"}});
  const std::string older = Status(rule, "", "s"), newer = Status(rule, "", "n");
  // The two rows are inserted within moments of each other, so their times are set by hand to give
  // a clear order.
  ASSERT_TRUE(db->SetLastUpdate("WORKLISTSTATUS", older, EncodeDateTime(2026, 1, 2, 0, 0, 0, 0)));
  ASSERT_TRUE(db->SetLastUpdate("WORKLISTSTATUS", newer, EncodeDateTime(2026, 1, 3, 0, 0, 0, 0)));
  TAnswer list = Get("admin/worklist");
  EXPECT_NE(list.body.find(">No match<"), std::string::npos) << list.body;
  EXPECT_EQ(list.body.find(">Success<"), std::string::npos);
  // Moving the first row to January 4 puts it ahead of the other at January 3. The shown outcome
  // must follow, which proves that the time of the last update decides and not the order of
  // insertion.
  ASSERT_TRUE(db->SetLastUpdate("WORKLISTSTATUS", older, EncodeDateTime(2026, 1, 4, 0, 0, 0, 0)));
  list = Get("admin/worklist");
  EXPECT_NE(list.body.find(">Success<"), std::string::npos);
}

// Every message that applies is shown together above the form, and nothing is written.
TEST_F(AdminWorklistTest, ASaveWithFaultsShowsEveryMessageAndWritesNothing) {
  // The value alone would fit into 255 characters. With its key "00100010=" in front, the rule
  // text grows to 9 + 250 = 259, so the limit has to be checked on the composed text.
  const std::string longRuleValue(250, 'v');
  // Each case starts from the valid form, so the listed change is the sole cause of its messages.
  // The first case breaks four fields at once and expects four messages, which fails if the save
  // stops at the first fault. The second and third show fields that are needed only in
  // combination: an incoming name with mapping "d", a user with worklist type "d".
  const struct {
    std::vector<std::pair<std::string, std::string>> changes;
    TStrings messages;
  } cases[] = {
      {{{"name", "x"}, {"worklisttype", ""}, {"mappingtype", ""}, {"worklisttargetmodalitytype", ""}},
       {"Worklist rule name is too short!", "Worklist type is missing!", "Mapping type is missing!",
        "No target defined!"}},
      {{{"mappingtype", "d"}, {"incomingname", ""}}, {"Incoming name is missing!"}},
      {{{"worklisttype", "d"}}, {"User not set."}},
      {{{"activetime", "8-x"}}, {"Failed to convert time"}},
      {{{"df.0.tag", "00100010"}, {"df.0.val", "DOE"}, {"df.0.per", "5x"}}, {"Worng fuzzy search percentage."}},
      {{{"name", std::string(33, 'n')}}, {"Maximum length of this field is 32"}},
      {{{"desc", std::string(128, 'd')}}, {"The input for the field \"Description\""}},
      {{{"df.0.tag", "00100010"}, {"df.0.val", longRuleValue}}, {"The input for the field \"Rule\"", "is 255"}},
  };
  for (const auto& c : cases) {
    TAnswer answer = Post("admin/worklist/insert", RuleForm(c.changes));
    // A refused save answers 200 with the form, whereas an accepted one answers 303. The status
    // alone therefore already tells the two apart.
    EXPECT_EQ(answer.status, 200);
    EXPECT_NE(answer.body.find("alert alert-danger"), std::string::npos) << c.messages[0];
    for (const auto& m : c.messages) EXPECT_NE(answer.body.find(m), std::string::npos) << m;
    EXPECT_EQ(answer.body.find("doesn&apos;t exits"), std::string::npos) << "messages in the session's language";
    EXPECT_NE(answer.body.find("name=\"worklisttype\""), std::string::npos) << "the form again";
  }
  EXPECT_EQ(Count("WORKLISTRULE"), 0u);
  // A fault free form is accepted (the cases above differ from it by their changes only).
  EXPECT_EQ(Post("admin/worklist/insert", RuleForm()).status, 303);
  EXPECT_EQ(Count("WORKLISTRULE"), 1u);
}

// The form of a stored rule shows its values and the first three of its conditions;
// saving it keeps only what the three rows hold, the status unchanged.
TEST_F(AdminWorklistTest, EditShowsTheStoredRuleAndSavingKeepsWhatTheRowsHold) {
  const std::string group = dbtest::InsertRow(*db, "USERGROUPS", {{"NAME", "grp<i>"}});
  // The rule text holds one time setting and four conditions, one more than the form has rows for.
  // In "00100020=B.80" the part behind the dot is the fuzzy percentage, which the form has to
  // split from the value "B" and select in its own field.
  const std::string rule = dbtest::InsertRow(
      *db, "WORKLISTRULE",
      {{"NAME", "four"}, {"STATUS", "t"}, {"INCOMINGDATATYPE", "h"}, {"MAPPINGTYPE", "r"}, {"GROUPID", group},
       {"RULE", "$ActiveTime=07:00-18:00,00100010=A,00100020=B.80,00080050=C,00321060=D"}});
  TAnswer form = Get("admin/worklist/edit?id=" + rule);
  ASSERT_EQ(form.status, 200) << form.body;
  EXPECT_NE(form.body.find("Edit Worklist Rule."), std::string::npos);
  EXPECT_NE(form.body.find("value=\"07:00-18:00\""), std::string::npos);
  EXPECT_NE(form.body.find("name=\"df.2.val\""), std::string::npos);
  EXPECT_EQ(form.body.find("name=\"df.3.val\""), std::string::npos) << "three rows only";
  EXPECT_NE(form.body.find("value=\"C\""), std::string::npos);
  EXPECT_EQ(form.body.find("value=\"D\""), std::string::npos);
  EXPECT_NE(form.body.find("<option value=\"80\" selected"), std::string::npos) << "the percentage of row 1";
  EXPECT_NE(form.body.find("grp&lt;i&gt;"), std::string::npos);
  EXPECT_EQ(form.body.find("grp<i>"), std::string::npos);
  EXPECT_NE(form.body.find("file?name=web/jquery.js"), std::string::npos);
  EXPECT_NE(form.body.find("function nulltagetmodalityandmodalitytype()"), std::string::npos);

  // Row 0 posts the percentage "-1", which means none, so no suffix is written. Row 2 keeps its
  // tag but has an empty value, and its condition is dropped. The fourth condition never reached
  // the form, so it cannot come back with the post.
  TAnswer saved = Post("admin/worklist/insert",
                       {{"id", rule}, {"name", "four"}, {"worklisttype", "h"}, {"mappingtype", "r"},
                        {"activetime", "07:00-18:00"}, {"df.0.tag", "00100010"}, {"df.0.val", "A"},
                        {"df.0.per", "-1"}, {"df.1.tag", "00100020"}, {"df.1.val", "B"}, {"df.1.per", "80"},
                        {"df.2.tag", "00080050"}, {"df.2.val", ""}, {"worklisttargetgroup", group}});
  ASSERT_EQ(saved.status, 303) << saved.body;
  EXPECT_EQ(Column("WORKLISTRULE", rule, "rule"), "$ActiveTime=07:00-18:00,00100010=A,00100020=B.80");
  // The form posts no status, so the running rule must keep the "t" it had; only a new rule is
  // given "f". The posted id makes the save change the row in place, hence the count of one below.
  EXPECT_EQ(Column("WORKLISTRULE", rule, "status"), "t");
  EXPECT_EQ(Column("WORKLISTRULE", rule, "groupid"), group);
  EXPECT_EQ(Count("WORKLISTRULE"), 1u);
}

// The outcome list: newest first, patient names of the input rows, the edit link.
TEST_F(AdminWorklistTest, TheOutcomeListShowsTheRulesRowsWithTheirPatients) {
  const std::string rule = dbtest::InsertRow(*db, "WORKLISTRULE", {{"NAME", "mine<x>"}, {"STATUS", "t"}});
  const std::string other = dbtest::InsertRow(*db, "WORKLISTRULE", {{"NAME", "other"}, {"STATUS", "t"}});
  const std::string a = Input("Alpha^Ann", "P1"), b = Input("Beta^Bob", "P2");
  const std::string sa = Status(rule, a, "s"), sb = Status(rule, b, "d");
  // The other rule gets an outcome for the same input row, so a list that selected by input
  // instead of by rule would show "Failed".
  Status(other, a, "f");
  ASSERT_TRUE(db->SetLastUpdate("WORKLISTSTATUS", sa, EncodeDateTime(2026, 1, 2, 0, 0, 0, 0)));
  ASSERT_TRUE(db->SetLastUpdate("WORKLISTSTATUS", sb, EncodeDateTime(2026, 1, 3, 0, 0, 0, 0)));
  TAnswer list = Get("admin/worklist/list?id=" + rule);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_NE(list.body.find("<h2>Worklist mine&lt;x&gt;</h2>"), std::string::npos);
  // DICOM stores family name before given name, separated by "^", and the page shows them the
  // other way round: "Alpha^Ann" becomes "Ann Alpha".
  const size_t ann = list.body.find("Ann Alpha"), bob = list.body.find("Bob Beta");
  ASSERT_NE(ann, std::string::npos) << list.body;
  ASSERT_NE(bob, std::string::npos);
  EXPECT_LT(bob, ann) << "newest first";
  EXPECT_NE(list.body.find(">Duplicate<"), std::string::npos);
  EXPECT_EQ(list.body.find(">Failed<"), std::string::npos) << "another rule's outcome";
  EXPECT_NE(list.body.find("/admin/worklist/editinputdata?id=" + a), std::string::npos);
}

// A started rule's outcome list (the broker's start marker written, an input deleted
// since its outcome) holds rows of stored input only, and every link it gives opens.
TEST_F(AdminWorklistTest, AStartedRulesOutcomeListLinksOnlyToInputThatIsStored) {
  StartBroker();
  ASSERT_EQ(Post("admin/worklist/insert", RuleForm()).status, 303);
  auto row = db->GetDatasetByField("WORKLISTRULE", "name", "rule one");
  ASSERT_TRUE(row);
  const std::string rule = RowFieldText(*row, "id");
  ASSERT_EQ(Get("admin/worklist/toggle?id=" + rule).status, 303);
  // The start marker is written by the broker in its own time. Without this wait the list might be
  // fetched before the marker exists, and the test would prove nothing about it.
  ASSERT_TRUE(WaitUntil([&] { return db->GetDatasetsByField("WORKLISTSTATUS", "WORKLISTRULEID", rule, 10)->Count() > 0; }));
  const std::string kept = Input("Kept^Kim", "K1"), gone = Input("Gone^Gil", "G1");
  Status(rule, kept, "n");
  Status(rule, gone, "n");
  // Deleting an input leaves its outcome stored, so the list itself has to leave out rows whose
  // input is no longer there.
  ASSERT_EQ(Get("admin/worklist/realdelinputdata?id=" + gone).status, 303);
  TAnswer list = Get("admin/worklist/list?id=" + rule);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_NE(list.body.find("Kim Kept"), std::string::npos) << list.body;
  std::vector<std::string> links;
  const std::string href = "/admin/worklist/editinputdata?id=";
  // Cuts every edit link out of the page, up to its closing quote. The start moves on by one to
  // drop the leading slash, since Get expects a path without it. As the whole link is taken, the
  // comparison below would also notice an additional parameter or a second link.
  for (size_t at = list.body.find(href); at != std::string::npos; at = list.body.find(href, at + 1))
    links.push_back(list.body.substr(at + 1, list.body.find('"', at) - at - 1));
  EXPECT_EQ(links, TStrings{"admin/worklist/editinputdata?id=" + kept}) << list.body;
  for (const std::string& link : links) EXPECT_EQ(Get(link).status, 200) << link;
}

// Delete asks with the escaped name, then removes the rule only; unknown rows and
// functions give the dispatch's answers.
TEST_F(AdminWorklistTest, DeleteAsksThenRemovesTheRuleButKeepsItsOutcomes) {
  const std::string rule = dbtest::InsertRow(*db, "WORKLISTRULE", {{"NAME", "gone<s>"}, {"STATUS", "f"}});
  Status(rule, "", "s");
  TAnswer ask = Get("admin/worklist/del?id=" + rule);
  ASSERT_EQ(ask.status, 200);
  EXPECT_NE(ask.body.find("Should worklist rule: <b>gone&lt;s&gt;</b> be deleted?"), std::string::npos) << ask.body;
  EXPECT_NE(ask.body.find("/admin/worklist/realdel?id=" + rule), std::string::npos);
  // The question is a plain GET and must not change anything; the row goes only with realdel.
  EXPECT_EQ(Column("WORKLISTRULE", rule, "name"), "gone<s>");
  TAnswer gone = Get("admin/worklist/realdel?id=" + rule);
  EXPECT_EQ(gone.status, 303);
  EXPECT_EQ(Column("WORKLISTRULE", rule, "name"), "<no row>");
  EXPECT_EQ(Count("WORKLISTSTATUS"), 1u);
  // An empty id gives the same redirect as a successful delete and is not treated as an error.
  EXPECT_EQ(Get("admin/worklist/realdel?id=").status, 303);

  // These three functions have to show a stored row, so an id without a row ends in an exception
  // and status 500. This differs from toggle, which merely redirects for an unknown id.
  for (const char* path : {"admin/worklist/edit?id=nope", "admin/worklist/del?id=nope", "admin/worklist/list?id=nope"}) {
    TAnswer answer = Get(path);
    EXPECT_EQ(answer.status, 500) << path;
    EXPECT_NE(answer.body.find("Exception in TWorklistAdminHtmlObject. Message: "), std::string::npos) << path;
  }
  TAnswer unknown = Get("admin/worklist/other");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_NE(unknown.body.find("Function not found: other"), std::string::npos);
}

TEST_F(AdminWorklistTest, TheMenuOffersTheFourEntries) {
  TAnswer page = Get("admin/worklist/add");
  ASSERT_EQ(page.status, 200);
  for (const char* entry : {">Worklist <span", "List Worklist Rules", "Add Worklist Rule", "List Incoming Data"})
    EXPECT_NE(page.body.find(entry), std::string::npos) << entry;
  EXPECT_NE(page.body.find("Add Worklist"), std::string::npos);
  EXPECT_NE(page.body.find(">Insert<"), std::string::npos);
  // Monday first, Sunday last, with the day numbers of the rule text.
  const size_t monday = page.body.find("name=\"weekdays.2\""), sunday = page.body.find("name=\"weekdays.1\"");
  ASSERT_NE(monday, std::string::npos);
  ASSERT_NE(sunday, std::string::npos);
  EXPECT_LT(monday, sunday);
}

// ---- incoming data

// The fields of the incoming data form go by the tag's VR only (the RIS pages' own
// selects for stations, physicians and visits are not offered), each with its tag
// as tooltip.
TEST(WorklistAdminFormFields, TheKindOfFieldFollowsTheVR) {
  // No parent and no request are needed here, because the choice of a field depends on the
  // arguments alone.
  TWorklistAdminHtmlObject page(nullptr);
  // A name such as "00400100_00400001" consists of the sequence's tag and the tag inside its item.
  // The tag argument is the inner one, so VR and tooltip are those of the element itself: 00400001
  // is an AE title and gives a one-line field with the tooltip "(0040,0001)".
  const struct {
    const char* name;
    uint32_t tag;
    const char* kind;
  } cases[] = {
      {"00101010", 0x00101010, "age"},          {"00104000", 0x00104000, "multi"},
      {"00400100_00400400", 0x00400400, "multi"}, {"00100010", 0x00100010, "person"},
      {"00400100_00400001", 0x00400001, "single"}, {"00321032", 0x00321032, "person"},
      {"00380010", 0x00380010, "single"},       {"00100020", 0x00100020, "single"},
  };
  for (const auto& c : cases) {
    auto field = page.CreateFormField(c.name, "caption", "v", c.tag);
    ASSERT_TRUE(field) << c.name;
    // The first cast that succeeds names the kind. The one-line field is asked last, so a more
    // special class that were built on it would still be reported under its own kind.
    std::string kind = dynamic_cast<TAgeHtmlFormField*>(field.get())             ? "age"
                       : dynamic_cast<TMultiLineHtmlFormField*>(field.get())     ? "multi"
                       : dynamic_cast<TDCMPersonNameHtmlFormField*>(field.get()) ? "person"
                       : dynamic_cast<TSingleHtmlFormField*>(field.get())        ? "single"
                                                                                 : "other";
    EXPECT_EQ(kind, c.kind) << c.name;
    EXPECT_EQ(field->Title, TagToString(c.tag)) << c.name;
    EXPECT_EQ(field->Name, c.name);
  }
}

// The full list names the rules that made an entry from each row; the "no match"
// list leaves out every row some rule turned into an entry; "Show more" doubles the
// count and keeps the choice.
TEST_F(AdminWorklistTest, TheIncomingListsShowRuleNamesAndRowsWithoutEntry) {
  const std::string r1 = dbtest::InsertRow(*db, "WORKLISTRULE", {{"NAME", "first<r>"}, {"STATUS", "t"}});
  const std::string r2 = dbtest::InsertRow(*db, "WORKLISTRULE", {{"NAME", "second"}, {"STATUS", "t"}});
  const std::string a = Input("Alpha^Ann", "P1", "addorupdate"), b = Input("Beta^Bob", "P2"),
                    c = Input("Gamma^<i>Gil</i>", "P3", "delete");
  // Ann's row has a success by one rule and a "no match" by the other. It must name just the first
  // rule in the full list and be missing from the "no match" list. Bob's row has only a "no match"
  // and Gil's has no outcome at all, and both count as rows without an entry.
  Status(r1, a, "s");
  Status(r2, a, "n");
  Status(r2, b, "n");
  TAnswer all = Get("admin/worklist/listincomingdata");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_NE(all.body.find("<h2>Worklist Incoming Data</h2>"), std::string::npos);
  for (const char* text : {"Ann Alpha", "Bob Beta", "&lt;i&gt;Gil&lt;/i&gt; Gamma", "first&lt;r&gt;", ">Add or update<",
                           ">Delete<", "/admin/worklist/listincomingdata?c=1000", "?nomatch=t\">Show no match"})
    EXPECT_NE(all.body.find(text), std::string::npos) << text;
  EXPECT_EQ(all.body.find("second"), std::string::npos) << "no entry made by it";
  EXPECT_EQ(all.body.find("<i>Gil"), std::string::npos);
  EXPECT_NE(all.body.find("/admin/worklist/editinputdata?id=" + a + "&amp;backurl=admin/worklist/listincomingdata"),
            std::string::npos);
  EXPECT_NE(all.body.find("/admin/worklist/delinputdata?id=" + c), std::string::npos);

  TAnswer none = Get("admin/worklist/listincomingdata?nomatch=t");
  EXPECT_EQ(none.body.find("Ann Alpha"), std::string::npos);
  EXPECT_NE(none.body.find("Bob Beta"), std::string::npos);
  EXPECT_NE(none.body.find("Gamma"), std::string::npos);
  EXPECT_NE(none.body.find("listincomingdata\">Show all"), std::string::npos);
  TAnswer one = Get("admin/worklist/listincomingdata?nomatch=t&c=1");
  EXPECT_NE(one.body.find("listincomingdata?nomatch=t&amp;c=2\">Show more"), std::string::npos) << one.body;
  // Nothing sets the times of these two rows, so either may come first. The test accepts either
  // one but not both, which proves the limit without depending on the order.
  const bool bob = one.body.find("Bob Beta") != std::string::npos, gil = one.body.find("Gamma") != std::string::npos;
  EXPECT_TRUE(bob != gil) << "one row of two";
}

// The form shows the stored order in five sections, each field with its tag as
// tooltip, and carries the row id and the way back.
TEST_F(AdminWorklistTest, TheIncomingDataFormShowsTheStoredOrderInSections) {
  const std::string a = Input("Alpha^Ann", "P1");
  TAnswer form = Get("admin/worklist/editinputdata?id=" + a + "&backurl=admin/worklist/listincomingdata");
  ASSERT_EQ(form.status, 200) << form.body;
  // Each search starts at the heading found before it, so the loop checks the order of the
  // sections as well as their presence. The position moves only on a hit; otherwise one missing
  // heading would make all later ones fail too.
  size_t at = 0;
  for (const char* heading : {"<h3>Patient</h3>", "<h3>Imaging Service Request</h3>", "<h3>Requested Procedure</h3>",
                              "<h3>Scheduled Procedure Step</h3>", "<h3>Visit</h3>"}) {
    const size_t next = form.body.find(heading, at);
    EXPECT_NE(next, std::string::npos) << heading;
    if (next != std::string::npos) at = next;
  }
  for (const char* text : {"action=\"insertworklistinput\"", "value=\"PID-P1\"", "value=\"ACC-P1\"",
                           "value=\"Alpha\"", "name=\"00100010.fn:1\"",
                           "name=\"backurl\" type=\"hidden\" value=\"admin/worklist/listincomingdata\""})
    EXPECT_NE(form.body.find(text), std::string::npos) << text;
  EXPECT_NE(form.body.find("name=\"id\" type=\"hidden\" value=\"" + a + "\""), std::string::npos);
  EXPECT_EQ(Get("admin/worklist/editinputdata?id=nope").status, 500);
}

// Saving the form writes a second incoming row with the first one's message type;
// the entries of the first are gone and the running rule makes new ones from the
// second.
TEST_F(AdminWorklistTest, SavingTheFormMakesANewIncomingRowThatTheBrokerTakes) {
  StartBroker();
  const std::string ct = Node("CT1", "CT");
  const std::string rule = dbtest::InsertRow(*db, "WORKLISTRULE", {{"NAME", "all"}, {"STATUS", "t"}, {"MODALITYID", ct}});
  // The rule must be running before the input is written, so that the entry checked next comes
  // from the broker reacting to the new row.
  ASSERT_TRUE(WaitUntil([&] { return broker->HandlerRuleIDs() == TStrings{rule}; }));
  const std::string first = Input("Alpha^Ann", "P1");
  auto requestsOf = [&](const std::string& input) {
    return db->GetDatasetsByField("IMAGSERVREQU", "INPUTDATAID", input, 10)->Count();
  };
  ASSERT_TRUE(WaitUntil([&] { return requestsOf(first) == 1; }));

  // The form posts no message type, so the save has to take it from the row named by "id". The
  // requested procedure description is left out on purpose, to show that the new row is built from
  // the posted fields and does not inherit the old order's values.
  TAnswer saved = Post("admin/worklist/insertworklistinput",
                       {{"id", first}, {"backurl", "admin/worklist/listincomingdata"}, {"00100010.fn:1", "Gamma"},
                        {"00100010.gn:1", "Gil"}, {"00100020", "PID-P1"}, {"00402016", "P1"}, {"00080050", "ACC-P1"},
                        {"00400100_00400001", "CT1"}, {"00400100_00080060", "CT"}});
  ASSERT_EQ(saved.status, 303) << saved.body;
  EXPECT_EQ(saved.Header("location"), "/admin/worklist/listincomingdata");
  // Both rows are found under "P1", because the new one takes its DICOMHL7ID from the posted
  // placer number 00402016. The loop then picks the row that is not the first.
  auto rows = db->GetDatasetsByField("WORKLISTINPUTDATA", "DICOMHL7ID", "P1", 10);
  ASSERT_EQ(rows->Count(), 2u);
  std::string second;
  for (size_t i = 0; i < rows->Count(); ++i)
    if (rows->GetItem(i).FieldByName("ID")->GetAsString() != first) second = rows->GetItem(i).FieldByName("ID")->GetAsString();
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(Column("WORKLISTINPUTDATA", second, "messagetype"), "add");
  // The name arrives in separate fields for family and given name and is joined again as
  // "Gamma^Gil", in the column as well as in the stored data set.
  EXPECT_EQ(Column("WORKLISTINPUTDATA", second, "dcm100010"), "Gamma^Gil");
  EXPECT_EQ(Column("WORKLISTINPUTDATA", second, "status"), "n");
  EXPECT_EQ(Column("WORKLISTINPUTDATA", second, "datatype"), "dicom");
  EXPECT_EQ(Column("WORKLISTINPUTDATA", second, "creatorid"),
            db->GetDatasetByField("USERS", "LOGINNAME", "boss")->FieldByName("ID")->GetAsString());
  auto stored = LoadDicomDatasetFromColumn(*db->GetDatasetByID("WORKLISTINPUTDATA", second), "dicomdataset");
  ASSERT_TRUE(stored);
  EXPECT_EQ(dbtest::Text(*stored, tagPatientName), "Gamma^Gil");
  // No character set was posted, so the save must supply one itself; ISO_IR 192 stands for UTF-8.
  EXPECT_EQ(dbtest::Text(*stored, tagSpecificCharacterSet), "ISO_IR 192");
  EXPECT_EQ(dbtest::Text(*stored, tagRequestedProcedureDescription), "<absent>") << "empty elements removed";
  // Checked without waiting, since the old entries must be gone when the save has answered. The
  // new entry is made by the broker afterwards, so the next line waits for it.
  EXPECT_EQ(requestsOf(first), 0u);
  EXPECT_TRUE(WaitUntil([&] { return requestsOf(second) == 1; }));
  // The write is in the access log under the RIS with the page's name.
  EXPECT_TRUE(WaitUntil([&] {
    return db->GetDatasetsByFields("ACCESSLIST", {"MODULE", "SUBMODULE", "ACCESSTYPE"},
                                   {"ris", "worklist", std::to_string(static_cast<int>(atWrite))}, 10)
               ->Count() == 1;
  }));
  // The old and the new order carry the same patient ID, so the changed name must not lead to a
  // second patient.
  auto patients = db->GetDatasetsByField("PATIENTS", "DCM100020", "PID-P1", 10);
  ASSERT_EQ(patients->Count(), 1u);

  // Without a way back (from a rule's outcome list) the save returns to the rule
  // list; a way back that leaves this server is not followed either.
  TAnswer plain = Post("admin/worklist/insertworklistinput", {{"id", second}, {"00402016", "P1"}});
  EXPECT_EQ(plain.Header("location"), "/admin/worklist");
  // Behind the base path this value would become "//evil.example/x", an address on another host,
  // so the save falls back to the rule list.
  TAnswer away = Post("admin/worklist/insertworklistinput",
                      {{"id", second}, {"backurl", "/evil.example/x"}, {"00402016", "P1"}});
  EXPECT_EQ(away.Header("location"), "/admin/worklist");
  // An id that names no incoming row is refused: nothing is written.
  const size_t before = Count("WORKLISTINPUTDATA");
  EXPECT_EQ(Post("admin/worklist/insertworklistinput", {{"id", "nope"}, {"00402016", "P9"}}).status, 500);
  EXPECT_EQ(Count("WORKLISTINPUTDATA"), before);
}

// Delete asks with the escaped patient name, then removes the row with the orders
// made from it; the outcomes stay.
TEST_F(AdminWorklistTest, DeletingIncomingDataRemovesItsWorklistEntries) {
  // The markup sits in the family name, so the question must show it escaped after the given name
  // has been moved to the front.
  const std::string a = Input("<b>Alpha</b>^Ann", "P1"), b = Input("Beta^Bob", "P2");
  Status("R", a, "s");
  // No broker runs in this test, so the orders are written directly with the class made for it.
  // Each carries the id of its input row, which is how the delete finds what belongs to it.
  // Different placer numbers keep the two orders apart.
  for (const auto& [input, placer] : {std::pair{a, "P1"}, std::pair{b, "P2"}}) {
    TWorklistDBWriter writer;
    writer.SetDBInterface(db.get());
    ASSERT_EQ(writer.AddOrder(*Order("X^Y", placer, "CT1"), "CT1", "CT", input, "R"), cwsSuccess);
  }
  // Two of each before the delete give the counts of one below their meaning: the request and its
  // step are both removed, and those of the other row are untouched.
  ASSERT_EQ(Count("IMAGSERVREQU"), 2u);
  ASSERT_EQ(Count("SCHEPROCSTEP"), 2u);
  TAnswer ask = Get("admin/worklist/delinputdata?id=" + a);
  ASSERT_EQ(ask.status, 200);
  EXPECT_NE(ask.body.find("for patient <b>Ann &lt;b&gt;Alpha&lt;/b&gt;</b> be deleted?"), std::string::npos)
      << ask.body;
  EXPECT_NE(ask.body.find("/admin/worklist/realdelinputdata?id=" + a), std::string::npos);
  EXPECT_EQ(Count("WORKLISTINPUTDATA"), 2u);

  // An empty id must match nothing. The count after it makes sure that no row, and not every row,
  // was removed.
  EXPECT_EQ(Get("admin/worklist/realdelinputdata?id=").status, 303);
  EXPECT_EQ(Count("WORKLISTINPUTDATA"), 2u);
  TAnswer gone = Get("admin/worklist/realdelinputdata?id=" + a);
  EXPECT_EQ(gone.status, 303);
  EXPECT_EQ(gone.Header("location"), "/admin/worklist/listincomingdata");
  EXPECT_EQ(Column("WORKLISTINPUTDATA", a, "id"), "<no row>");
  EXPECT_EQ(db->GetDatasetsByField("IMAGSERVREQU", "INPUTDATAID", a, 10)->Count(), 0u);
  EXPECT_EQ(Count("IMAGSERVREQU"), 1u) << "the other row's order stays";
  EXPECT_EQ(Count("SCHEPROCSTEP"), 1u);
  EXPECT_EQ(Count("WORKLISTSTATUS"), 1u);
}

}  // namespace
