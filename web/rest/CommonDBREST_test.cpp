// The generic table reads of the REST services over a real database: find with
// filters, newest, structure and get, the read right, and what never leaves the
// server (password columns, database error texts, extra rows from injected filters).
#include "web/rest/CommonDBREST.h"

#include <gtest/gtest.h>

#include "db/DBInterface.h"
#include "db/RowRecord.h"
#include "session/SessionInfo.h"
#include "testkit/db/FacadeTestSupport.h"
#include "db/DatasetDBMap.h"
#include "dicom/DataElement.h"
#include "dicom/DicomDataset.h"
#include "dicom/HugeStream.h"
#include "dicom/Stream.h"
#include "web/HttpBody.h"
#include "web/HttpHeaders.h"
#include "web/rest/RESTJSONComunication.h"
#include "web/rest/RESTXMLComunication.h"

namespace vexo {
namespace {

// A service offering a few tables to read, and one that may only be inserted into.
class TTableTestService : public TCommonDBRESTHtmlObject {
 public:
  // Only ReadRight is set. Since an empty right is held by nobody, a write could not pass here
  // even with the table's consent. "rights" carries roINSERT alone, so Allows(roGET) computes 2 &
  // 1 = 0 and a read of it is refused.
  TTableTestService() {
    Name = "test";
    ReadRight = "admin_read";
    RegisterTable("patients", roGET);
    RegisterTable("users", roGET);
    RegisterTable("sessions", roGET);
    RegisterTable("rights", roINSERT);
  }
};

// Holds copies of what the service left behind, because the service object itself ends with Run.
struct TReadAnswer {
  THtmlObjectErrors result;
  int status;
  std::string body;
  std::string error;
};

// googletest builds a new fixture object for each test, so each one starts from its own database
// with exactly the three patients of SetUp. The row counts expected below rest on that.
class RESTTableReadTest : public ::testing::Test {
 protected:
  // The names are chosen for the pattern filters: two begin with D and have e as their third
  // letter, and the third holds an apostrophe, which would end a quoted SQL text if the value were
  // pasted into the statement. The size 1.75 has an exact binary form, so a filter can compare it
  // for equality.
  void SetUp() override {
    db = dbtest::OpenFacade(fresh.path);
    session.UserID = "U1";
    session.AddRight("admin_read");
    doe = AddPatient("Doe^John", "P1", 1.75, EncodeDateTime(1970, 1, 2, 0, 0, 0, 0));
    AddPatient("O'Brien^Ann", "P2", 1.6, EncodeDate(1980, 5, 6));
    AddPatient("Dae^Max", "P3", 1.8, EncodeDate(1990, 7, 8));
  }
  // Writes through the database facade and not through the service, so the read tests don't depend
  // on the insert code. The identifier is read from the row's first column after the insert. The
  // check is an EXPECT because googletest's ASSERT macros can't be used in a function that returns
  // a value.
  std::string AddPatient(const std::string& name, const std::string& pid, double size, TDateTime birth) {
    auto row = db->CreateDataset("patients");
    row->FieldByName("dcm100010")->SetAsString(name);
    row->FieldByName("dcm100020")->SetAsString(pid);
    row->FieldByName("dcm101020")->SetAsFloat(size);
    row->FieldByName("dcm100030")->SetAsDateTime(birth);
    EXPECT_TRUE(db->InsertDataset("patients", *row));
    return row->GetItem(0).GetAsString();
  }
  // Each call builds a fresh service, so a record identifier or status of one request can't leak
  // into the next. The path begins at the table, as the function name "db" is handed over
  // separately. Without who, the request runs in the fixture's session, which holds admin_read.
  TReadAnswer Run(const std::string& method, const std::string& path, const std::vector<std::string>& params = {},
                  TSessionInfo* who = nullptr) {
    TTableTestService service;
    service.SetComunication(&json);
    service.SetBranchContentType("application/json");
    service.DB = db.get();
    service.SetSession(who ? who : &session);
    service.Method = method;
    service.Path = path;
    THttpParams p;
    // Each line is a whole "name=value" text, so a test can also pass lines that are odd as
    // filters, such as "1=1".
    for (const auto& line : params) p.Add(line);
    service.Params = &p;
    TReadAnswer a;
    a.result = service.CallFunctionAndSetResultType("db");
    a.status = HttpStatusCode(service.HttpStatus);
    a.body = service.ResultString;
    a.error = service.ErrorMessage;
    return a;
  }
  // How many rows a find answer lists.
  static int Rows(const std::string& body) {
    // The opening quote belongs to the search text, so a column whose name merely ends in id is
    // not counted. A body with two rows thus gives 2, and one with no row gives 0.
    int n = 0;
    for (size_t at = body.find("\"id\" : "); at != std::string::npos; at = body.find("\"id\" : ", at + 1)) ++n;
    return n;
  }

  // Declared before db, so it is destroyed after it: the connection closes while the database it
  // was opened on still exists.
  dbtest::TFreshDatabase fresh;
  std::unique_ptr<TDBInterface> db;
  TSessionInfo session;
  TRESTJSONComunication json;
  std::string doe;
};

// A filter that fits nothing is still a successful find: each case expects 200, and only the
// number of rows differs. "D?e*" finds Doe^John and Dae^Max, as ? stands for one character and *
// for any run, whereas the SQL wildcards % and _ must match only themselves.
TEST_F(RESTTableReadTest, FiltersAreBoundAndMatchByType) {
  struct Case {
    std::vector<std::string> params;
    int rows;
  } cases[] = {
      {{}, 3},
      {{"dcm100010=Doe^John"}, 1},
      {{"dcm100010=D*"}, 2},
      {{"dcm100010=D?e*"}, 2},
      {{"dcm100010=*Brien*"}, 1},
      {{"DCM100010=O'Brien^Ann"}, 1},
      {{"dcm100010=D%"}, 0},  // a literal % is no wildcard
      {{"dcm100010=D_e*"}, 0},
      {{"dcm101020=1.75"}, 1},
      {{"dcm100030=1970-01-02 00:00:00"}, 1},
      {{"dcm100040="}, 3},  // empty: the column is null
      {{"dcm100010=D*", "dcm100020=P3"}, 1},
      {{"dcm100010=D*", "vexoserverid=0123456789012345678901234567890123456789"}, 2},
      // Injection probes find nothing more.
      {{"dcm100010=' or 1=1 --"}, 0},
      {{"dcm100010=x'; delete from patients; --"}, 0},
      {{"dcm100010=*') OR 1=1 --"}, 0},
      {{"dcm100010=Doe^John'--"}, 0},
  };
  // The cases run in order on one database, so a probe that changed the table would also upset the
  // counts of the cases after it.
  for (const auto& c : cases) {
    TReadAnswer a = Run("GET", "patients", c.params);
    // The first case has no parameters, so params[0] may be read only after the test for empty.
    std::string what = c.params.empty() ? "" : c.params[0];
    EXPECT_EQ(a.result, heNone) << what;
    EXPECT_EQ(a.status, 200) << what << " " << a.body;
    EXPECT_EQ(Rows(a.body), c.rows) << what << " " << a.body;
  }
  EXPECT_EQ(Rows(Run("GET", "patients").body), 3);  // the probes deleted nothing
}

// Filters that can't be turned into a condition are refused with 400 instead of being ignored,
// since dropping one would widen the find to rows the caller did not ask for.
TEST_F(RESTTableReadTest, FiltersThatAreNoColumnOrValueAreRefused) {
  // Compared with the whole body, so the answer can't carry the offending value or a database
  // message in addition to the fixed text.
  const std::string refused = R"({ "rsp" : { "stat" : "fail", "err" : { "msg" : "Error while handling parameter(s).", "code" : 6 } } })";
  // The offending parameter is the last of each list, which is why the messages print
  // params.back(). In the second list a usable filter comes first, and one bad name after it still
  // refuses the whole request. A date without its time is refused too: the date column takes the
  // full "yyyy-mm-dd hh:mm:ss" form.
  for (std::vector<std::string> params : std::vector<std::vector<std::string>>{
           {"nosuchcolumn=1"},
           {"dcm100010=a", "1=1"},
           {"dcm101020=1.75 or 1=1"},
           {"dcm101020=) OR 1=1"},
           {"dcm100030=1970-01-02"},
           {"dcm100030=1970-01-02 00:00:00' or '1'='1"},
       }) {
    TReadAnswer a = Run("GET", "patients", params);
    EXPECT_EQ(a.status, 400) << params.back();
    EXPECT_EQ(a.body, refused) << params.back();
  }
  // The pair differs by one semicolon, which shows that the value is at fault and not the column.
  EXPECT_EQ(Run("GET", "users", {"status=1;"}).status, 400);
  EXPECT_EQ(Run("GET", "users", {"status=1"}).status, 200);
  // The password columns are neither filters nor part of any answer.
  EXPECT_EQ(Run("GET", "users", {"passwd=*"}).status, 400);
  // Filter names match whatever their case, as DCM100010 does above, so the exclusion of secret
  // columns has to hold for upper case as well.
  EXPECT_EQ(Run("GET", "users", {"SALT=*"}).status, 400);
}

// Walks through the forms of GET below a table: one row by identifier, the structure and the
// newest rows. What follows the table name decides between them, so the near misses "structureX"
// and "newest" without a slash are tried too.
TEST_F(RESTTableReadTest, RowStructureAndNewest) {
  TReadAnswer row = Run("GET", "patients/" + doe);
  EXPECT_EQ(row.status, 200);
  EXPECT_NE(row.body.find("\"id\" : \"" + doe + "\""), std::string::npos) << row.body;
  EXPECT_NE(row.body.find("\"dcm100010\" : [\"Doe^John\"]"), std::string::npos) << row.body;
  TReadAnswer missing = Run("GET", "patients/nothing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({ "rsp" : { "stat" : "fail", "err" : { "msg" : "Unable to find dataset. Dataset not found", "code" : 7 } } })");

  // The administrator's row: its password hash and salt stay on the server.
  auto admin = db->GetDatasetByField("users", "loginname", "admin");
  // An ASSERT, because the next line dereferences the row.
  ASSERT_TRUE(admin);
  // The stored hash is searched for in the answer below. An empty text is found at position 0 of
  // any string, so that check would mean nothing without a hash here.
  ASSERT_FALSE(admin->FieldByName("passwd")->GetAsString().empty());
  TReadAnswer user = Run("GET", "users/" + admin->GetItem(0).GetAsString());
  EXPECT_EQ(user.status, 200);
  EXPECT_NE(user.body.find("\"loginname\" : [\"admin\"]"), std::string::npos) << user.body;
  EXPECT_EQ(user.body.find("passwd"), std::string::npos) << user.body;
  EXPECT_EQ(user.body.find("salt"), std::string::npos) << user.body;
  // Looks for the value besides the column name, in case the hash were sent under another name.
  EXPECT_EQ(user.body.find(admin->FieldByName("passwd")->GetAsString()), std::string::npos);
  // The segment only begins with "structure", yet it selects the column list and is not looked up
  // as a row identifier.
  TReadAnswer structure = Run("GET", "users/structureX");
  EXPECT_EQ(structure.status, 200);
  EXPECT_NE(structure.body.find("\"loginname\" : { \"type\" : \"string\", \"length\" : 64 }"), std::string::npos)
      << structure.body;
  EXPECT_EQ(structure.body.find("passwd"), std::string::npos);

  // Without a number the count stays at the default NewestCount of 100, more than the three rows
  // there are.
  EXPECT_EQ(Rows(Run("GET", "patients/newest/").body), 3);
  EXPECT_EQ(Rows(Run("GET", "patients/newest/2").body), 2);
  EXPECT_EQ(Rows(Run("GET", "patients/newest/0").body), 0);
  // A negative count lists nothing, the same as 0; it is neither an error nor a request for all
  // rows.
  EXPECT_EQ(Rows(Run("GET", "patients/newest/-5").body), 0);
  // "newest" without a slash is an identifier.
  EXPECT_EQ(Run("GET", "patients/newest").status, 404);
  // A count that is no number is the request's fault: 400 with the value named.
  TReadAnswer bad = Run("GET", "patients/newest/abc");
  // The failure is told in the status and body. The function itself did run, so the result stays
  // heNone, unlike a path that selects no function.
  EXPECT_EQ(bad.result, heNone);
  EXPECT_EQ(bad.status, 400);
  // The quotes around abc are escaped in the expected text because the message sits inside a JSON
  // string.
  EXPECT_NE(bad.body.find("\\\"abc\\\" is not a valid integer value"), std::string::npos) << bad.body;
}

// Separates two kinds of refusal: a request that selects a function but lacks the right is
// answered 401 with a body, while a method and path that select no function give heNotFound.
TEST_F(RESTTableReadTest, ReadsNeedTheServicesReadRight) {
  const std::string unauthorized = R"({ "rsp" : { "stat" : "fail", "err" : { "msg" : "Unauthorized request. Unauthorized", "code" : 2 } } })";
  TSessionInfo ruled;
  ruled.AccessRules.push_back("dcm080061=CT");  // a PACS access rule opens no other table
  TSessionInfo other;
  other.AddRight("pacs_read");
  for (TSessionInfo* who : {&ruled, &other})
    for (const char* path : {"patients", "patients/newest/", "users/structure", "patients/x"}) {
      // "patients/x" names no row, but the answer is 401 and not 404: the right is tested first,
      // so a session without it can't learn which identifiers exist.
      TReadAnswer a = Run("GET", path, {}, who);
      EXPECT_EQ(a.status, 401) << path;
      EXPECT_EQ(a.body, unauthorized) << path;
    }
  // No session at all; an operation the table does not allow; unknown tables and
  // method/path pairs nobody serves.
  TTableTestService service;
  // No session, database, method or path is set on this service, so the refusal has to be reached
  // without using any of them.
  service.SetComunication(&json);
  EXPECT_EQ(service.CallFunctionAndSetResultType("db"), heNone);
  EXPECT_EQ(service.HttpStatus, htUnauthorized);
  // The session does hold admin_read here; the 401 comes from the table, which is registered for
  // inserts only.
  EXPECT_EQ(Run("GET", "rights").status, 401);
  // None of these pairs has a function: an insert takes no identifier, and a delete needs one. The
  // message names the function "db" and not the table.
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "nosuchtable"}, {"POST", "patients/" + doe}, {"DELETE", "patients"}, {"PATCH", "patients"}}) {
    TReadAnswer a = Run(method, path);
    EXPECT_EQ(a.result, heNotFound) << method << " " << path;
    EXPECT_EQ(a.error, "Function not found: db");
  }
  EXPECT_EQ(Run("GET", "Patients/" + doe).status, 200);  // table segments are lower-cased
}

}  // namespace
}  // namespace vexo

namespace vexo {
namespace {

// The counterpart for writes, with a separate right for reading, writing and deleting.
class TTableWriteService : public TCommonDBRESTHtmlObject {
 public:
  // The tables differ in one point each: roles has a required field, users allows no delete,
  // radiationexposure can only be inserted into, and scheprocstep is keyed by a column other than
  // "id". No OrderField is given, so an identifier in scheprocstep has to be unique in the whole
  // table.
  TTableWriteService() {
    Name = "test";
    ReadRight = "admin_read";
    WriteRight = "admin_write";
    DeleteRight = "admin_delete";
    RegisterTable("roles", roGET | roINSERT | roUPDATE | roDELETE, "id", {"name"});
    RegisterTable("users", roGET | roINSERT | roUPDATE);
    RegisterTable("radiationexposure", roINSERT);
    const TRESTOperations all = roGET | roINSERT | roUPDATE | roDELETE;
    RegisterTable("patients", all);
    RegisterTable("scheprocstep", all, "dcm400100_400009");
  }
};

struct TWriteAnswer {
  int status;
  std::string body;
};

// Starts without rows of its own: each test inserts what it needs and checks the stored row
// through db, so a wrong answer and a wrong write show up separately.
class RESTTableWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = dbtest::OpenFacade(fresh.path);
    session.UserID = "U1";
    for (const char* r : {"admin_read", "admin_write", "admin_delete"}) session.AddRight(r);
  }
  // Sends one request with a body through a fresh service. The encoder and the branch's content
  // type are switched together by xml, whereas contentType and charset describe the body alone, so
  // a test can let them disagree.
  TWriteAnswer Run(const std::string& method, const std::string& path, const std::string& body = "",
                   const std::string& contentType = "application/json", const std::string& charset = "",
                   bool xml = false, TSessionInfo* who = nullptr) {
    TTableWriteService service;
    // The cast gives both arms of the conditional one type; pointers to two different derived
    // classes have no common type by themselves.
    service.SetComunication(xml ? static_cast<TRESTComunication*>(&xmlEncoder) : &json);
    service.SetBranchContentType(xml ? "text/xml" : "application/json");
    service.DB = db.get();
    service.SetSession(who ? who : &session);
    service.Method = method;
    service.Path = path;
    TRequestHeader header;
    header.ContentType = contentType;
    header.Charset = charset;
    service.RequestHeader = &header;
    THugeStream stream(1 << 20);
    stream.WriteBuffer(body.data(), static_cast<int64_t>(body.size()));
    service.RequestBody = &stream;
    THttpParams none;
    service.Params = &none;
    // Expected of refused writes too: a refusal is an answer of the function, told by status and
    // body. A test of a path that nobody serves can't use this helper.
    EXPECT_EQ(service.CallFunctionAndSetResultType("db"), heNone) << method << " " << path;
    return {HttpStatusCode(service.HttpStatus), service.ResultString};
  }
  // Takes the 40 characters after the key, the length of a row identifier. A failure answer has no
  // such key and gives "", so callers test the size before they use the result. A shorter
  // identifier would bring the text behind it along.
  static std::string IDOf(const std::string& body) {
    const std::string key = "\"id\" : \"";
    size_t at = body.find(key);
    return at == std::string::npos ? "" : body.substr(at + key.size(), 40);
  }
  // The message is put in as it is, so quotes in it must already be escaped for JSON by the
  // caller.
  static std::string Fail(int code, const std::string& msg) {
    return "{ \"rsp\" : { \"stat\" : \"fail\", \"err\" : { \"msg\" : \"" + msg + "\", \"code\" : " +
           std::to_string(code) + " } } }";
  }

  dbtest::TFreshDatabase fresh;
  std::unique_ptr<TDBInterface> db;
  TSessionInfo session;
  TRESTJSONComunication json;
  TRESTXMLComunication xmlEncoder;
};

// Takes one row through its whole life, with each step checked in the database. A value may come
// as a list or as a plain text, and the two branches reach the same row.
TEST_F(RESTTableWriteTest, InsertUpdateDeleteRoundTrip) {
  TWriteAnswer made = Run("POST", "roles", R"({"dataset": {"name": ["Readers"]}})");
  ASSERT_EQ(made.status, 201) << made.body;
  std::string id = IDOf(made.body);
  ASSERT_EQ(id.size(), 40u);
  EXPECT_EQ(made.body, "{ \"rsp\" : { \"stat\" : \"ok\", \"id\" : \"" + id + "\" } }");
  EXPECT_EQ(db->GetDatasetByID("roles", id)->FieldByName("name")->GetAsString(), "Readers");

  // The body repeats the identifier of the path; a different one would be refused, as the next
  // test shows.
  TWriteAnswer changed = Run("PUT", "roles/" + id, "{\"dataset\": {\"id\": [\"" + id + "\"], \"name\": \"Writers\"}}");
  EXPECT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(db->GetDatasetByID("roles", id)->FieldByName("name")->GetAsString(), "Writers");
  // XML body in the XML branch.
  TWriteAnswer viaXml = Run("PUT", "roles/" + id,
                            "<dataset><id><v>" + id + "</v></id><name><v>Viewers</v></name></dataset>", "text/xml",
                            "utf-8", true);
  EXPECT_EQ(viaXml.status, 200) << viaXml.body;
  EXPECT_EQ(db->GetDatasetByID("roles", id)->FieldByName("name")->GetAsString(), "Viewers");

  TWriteAnswer gone = Run("DELETE", "roles/" + id);
  EXPECT_EQ(gone.status, 200);
  EXPECT_FALSE(db->GetDatasetByID("roles", id));
}

// Each refused request must leave the stored row alone, which the checks for the name "A" and for
// the row itself confirm at the end.
TEST_F(RESTTableWriteTest, RowChecksAndRightsRefuseWrites) {
  // Gives the cases an existing identifier, needed for the duplicate insert and for the update
  // whose body names another row.
  std::string id = IDOf(Run("POST", "roles", R"({"dataset": {"name": ["A"]}})").body);
  ASSERT_EQ(id.size(), 40u);
  // An empty answer means two things: with a status other than 500 the body itself must be empty,
  // as for the update of an unknown row, while with 500 the body isn't compared at all.
  struct Case {
    std::string method, path, body;
    int status;
    std::string answer;
  } cases[] = {
      {"POST", "roles", R"({"dataset": {"id": ["X1"], "name": ["B"]}})", 412,
       Fail(10, "Missing value(s). Missing required field: Value set for id field id.")},
      {"POST", "roles", "{\"dataset\": {\"id\": [\"" + id + "\"], \"name\": [\"B\"]}}", 409,
       Fail(13, "ID already exists. Dataset already exists.")},
      {"POST", "roles", R"({"dataset": {}})", 412,
       Fail(10, "Missing value(s). Missing required field: Missing required field name.")},
      {"PUT", "roles/" + id, R"({"dataset": {"id": ["other"], "name": ["B"]}})", 412,
       Fail(10, "Missing value(s). ID field is missing or wrong.")},
      {"PUT", "roles/unknown", R"({"dataset": {"name": ["B"]}})", 400, ""},
      {"POST", "roles", "not json", 500, ""},
      {"DELETE", "roles/unknown", "", 500, Fail(4, "Unable to delete dataset. Failed to delete dataset.")},
  };
  for (const auto& c : cases) {
    TWriteAnswer a = Run(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.body << " " << a.body;
    if (c.status != 500 || !c.answer.empty()) { EXPECT_EQ(a.body, c.answer) << c.method << " " << c.body; }
  }
  // Only the start of the exception answer is checked, since the rest is the decoder's own
  // message.
  EXPECT_NE(Run("POST", "roles", "not json").body.find("Exception - Message: "), std::string::npos);
  EXPECT_EQ(db->GetDatasetByID("roles", id)->FieldByName("name")->GetAsString(), "A");

  // Holds the read right alone, so the three writes below fail on the right while their paths and
  // row are valid.
  TSessionInfo reader;
  reader.AddRight("admin_read");
  const std::string unauthorized = Fail(2, "Unauthorized request. Unauthorized");
  EXPECT_EQ(Run("POST", "roles", R"({"dataset": {"name": ["B"]}})", "application/json", "", false, &reader).body,
            unauthorized);
  EXPECT_EQ(Run("PUT", "roles/" + id, R"({"dataset": {"name": ["B"]}})", "application/json", "", false, &reader).body,
            unauthorized);
  EXPECT_EQ(Run("DELETE", "roles/" + id, "", "", "", false, &reader).body, unauthorized);
  // The session does hold admin_delete, so this refusal comes from the operations registered for
  // users.
  EXPECT_EQ(Run("DELETE", "users/x").status, 401);  // the table allows no delete
  EXPECT_TRUE(db->GetDatasetByID("roles", id));
}

// The two branches differ on the charset: JSON is accepted with or without one, XML only with
// utf-8. A body with no media type at all is refused.
TEST_F(RESTTableWriteTest, BodyMediaTypeMustFitTheBranch) {
  struct Case {
    const char* type;
    const char* charset;
    bool xml;
    bool accepted;
  } cases[] = {
      {"application/json", "", false, true},      {"application/json; charset=utf-8", "utf-8", false, true},
      {"text/xml", "utf-8", false, false},        {"text/xml", "utf-8", true, true},
      {"application/xml", "utf-8", true, true},   {"text/xml", "", true, false},
      {"application/json", "utf-8", true, false}, {"", "", false, false},
  };
  for (const auto& c : cases) {
    // The body is always written in the branch's own format, so a refusal can only come from the
    // declared type or charset. The accepted cases insert the same name again and again, which
    // works because a role's name need not be unique.
    std::string body = c.xml ? "<dataset><name><v>N</v></name></dataset>" : R"({"dataset": {"name": ["N"]}})";
    TWriteAnswer a = Run("POST", "roles", body, c.type, c.charset, c.xml);
    EXPECT_EQ(a.status, c.accepted ? 201 : 501) << c.type << " " << c.charset << " " << c.xml;
  }
}

// Password columns in a body are passed over without an error: the write succeeds with its other
// fields. On an update the stored values stay, on an insert the columns remain null.
TEST_F(RESTTableWriteTest, PasswordColumnsAreNeverTakenFromABody) {
  auto admin = db->GetDatasetByField("users", "loginname", "admin");
  ASSERT_TRUE(admin);
  std::string id = admin->GetItem(0).GetAsString();
  std::string passwd = admin->FieldByName("passwd")->GetAsString();
  std::string salt = admin->FieldByName("salt")->GetAsString();
  TWriteAnswer a = Run("PUT", "users/" + id,
                       "{\"dataset\": {\"id\": \"" + id + "\", \"realname\": \"Ad Min\", \"passwd\": \"x\", \"salt\": \"y\"}}");
  EXPECT_EQ(a.status, 200) << a.body;
  auto after = db->GetDatasetByID("users", id);
  EXPECT_EQ(after->FieldByName("realname")->GetAsString(), "Ad Min");
  EXPECT_EQ(after->FieldByName("passwd")->GetAsString(), passwd);
  EXPECT_EQ(after->FieldByName("salt")->GetAsString(), salt);
  // The secrets are given but must not be stored, so the new user has no password at all instead
  // of one the sender knows.
  TWriteAnswer made = Run("POST", "users", R"({"dataset": {"loginname": "eve", "passwd": "known", "salt": "s"}})");
  ASSERT_EQ(made.status, 201) << made.body;
  auto eve = db->GetDatasetByID("users", IDOf(made.body));
  EXPECT_FALSE(eve->FieldByName("passwd")->HasValue);
  EXPECT_FALSE(eve->FieldByName("salt")->HasValue);
}

// Shows both sides of CheckFieldLengths: a descriptive text is shortened and stored, but a UID is
// refused, since a cut UID would name something else.
TEST_F(RESTTableWriteTest, OverlongDicomTextsAreCutButIdentifiersRefused) {
  std::string longText(80, 'x');  // the column holds 68
  TWriteAnswer cut = Run("POST", "radiationexposure", "{\"dataset\": {\"dcm181030\": \"" + longText + "\"}}");
  ASSERT_EQ(cut.status, 201) << cut.body;
  auto row = db->GetDatasetByID("radiationexposure", IDOf(cut.body));
  EXPECT_EQ(row->FieldByName("dcm181030")->GetAsString(), longText.substr(0, 68));
  // The column counts characters: 68 of three bytes each fit whole, and a longer text is
  // cut after its 68th character, never inside one.
  std::string wide;
  for (int i = 0; i < 70; ++i) wide += "\xe5\xb1\xb1";  // 山
  // The first length fits exactly and the second is two too long, and both must end as 68
  // characters, which is 204 bytes. A cut after 68 bytes would fall inside the 23rd character, as
  // 22 characters take 66 bytes.
  for (size_t characters : {68u, 70u}) {
    TWriteAnswer w = Run("POST", "radiationexposure",
                         "{\"dataset\": {\"dcm181030\": \"" + wide.substr(0, 3 * characters) + "\"}}");
    ASSERT_EQ(w.status, 201) << w.body;
    auto wideRow = db->GetDatasetByID("radiationexposure", IDOf(w.body));
    EXPECT_EQ(wideRow->FieldByName("dcm181030")->GetAsString(), wide.substr(0, 3 * 68)) << characters;
  }
  std::string longUID(80, '1');
  TWriteAnswer refused = Run("POST", "radiationexposure", "{\"dataset\": {\"dcm20000d\": \"" + longUID + "\"}}");
  EXPECT_EQ(refused.status, 500);
  EXPECT_NE(refused.body.find("FieldLengthError: Error: A ID value is too long. Table: "), std::string::npos)
      << refused.body;
  EXPECT_NE(refused.body.find("Field: dcm20000d,  Value: " + longUID + ", max length: 68."), std::string::npos)
      << refused.body;
}

}  // namespace
}  // namespace vexo

namespace vexo {
namespace {

// The first value of an element of the data set a row keeps; "<none>" without it.
std::string StoredValue(TDBInterface& db, const std::string& table, const std::string& id, uint32_t tag,
                        uint32_t itemTag = 0) {
  // Each kind of absence has its own marker, so a failed comparison tells whether the row, its
  // data set or the element was not there.
  auto row = db.GetDatasetByID(table, id);
  if (!row) return "<no row>";
  auto ds = LoadDicomDatasetFromColumn(*row, "dicomdataset");
  if (!ds) return "<no data set>";
  TDataElement* e = ds->FindElement(tag);
  if (e && itemTag) {
    TDicomDataset* item = e->GetCount() ? e->GetItem(0) : nullptr;
    e = item ? item->FindElement(itemTag) : nullptr;
  }
  if (!e || e->GetCount() == 0) return "<none>";
  // An element with several values gives them all, joined with "|": A and B read as "A|B".
  std::string out;
  for (int i = 0; i < e->GetCount(); ++i) out += (i ? "|" : "") + e->GetAsString(i);
  return out;
}

// A patient is kept in three places that must agree: the columns, the stored data set and the
// identifier map. The test follows them through insert, update and delete.
TEST_F(RESTTableWriteTest, PatientsKeepTheirDataSetAndIdentifierMap) {
  TWriteAnswer made =
      Run("POST", "patients", R"({"dataset": {"dcm100010": ["Doe^Jane"], "dcm100020": "PID1", "dcm100021": "ISS"}})");
  ASSERT_EQ(made.status, 201) << made.body;
  std::string id = IDOf(made.body);
  EXPECT_EQ(db->GetDatasetByID("patients", id)->FieldByName("dcm100010")->GetAsString(), "Doe^Jane");
  // The request named no character set; the stored data set declares ISO_IR 192, which is UTF-8,
  // the encoding its texts are written in.
  EXPECT_EQ(StoredValue(*db, "patients", id, 0x00080005), "ISO_IR 192");
  EXPECT_EQ(StoredValue(*db, "patients", id, 0x00100010), "Doe^Jane");
  std::string mapped;
  // The map must lead from the patient ID and its issuer back to the row just made.
  db->FindServerPatID(mapped, "PID1", "ISS", false);
  EXPECT_EQ(mapped, id);
  // Read back by identifier and issuer, in the DICOM form.
  TWriteAnswer got = Run("GET", "patients/PID1%5CISS");
  EXPECT_EQ(got.status, 200);
  EXPECT_NE(got.body.find("\"id\" : \"" + id + "\", \"dcm080005\" : [\"ISO_IR 192\"], \"dcm100010\" : [\"Doe^Jane\"]"),
            std::string::npos)
      << got.body;

  // An update merges into the stored data set; new identifiers are mapped too.
  TWriteAnswer changed = Run("PUT", "patients/" + id,
                             "{\"dataset\": {\"id\": \"" + id + "\", \"dcm100010\": \"Doe^Janet\", \"dcm101000\": [\"OLD7\"]}}");
  EXPECT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(StoredValue(*db, "patients", id, 0x00100010), "Doe^Janet");
  // The body of the update left the Patient ID out, which keeps the stored one; only elements that
  // are given change.
  EXPECT_EQ(StoredValue(*db, "patients", id, 0x00100020), "PID1");
  // Emptied first, so that a lookup that finds nothing can't pass with the identifier left from
  // the lookup before.
  mapped.clear();
  db->FindServerPatID(mapped, "OLD7", "", true);
  EXPECT_EQ(mapped, id);

  // Deleting the patient removes its identifier map.
  EXPECT_EQ(Run("DELETE", "patients/PID1%5CISS").status, 200);
  EXPECT_FALSE(db->GetDatasetByID("patients", id));
  // Both identifiers are tried, because the second was mapped by the update and not by the insert.
  // PID1 was mapped with an issuer and OLD7 without, so each is looked up in the form it was
  // stored.
  for (const char* pid : {"PID1", "OLD7"}) {
    mapped.clear();
    db->FindServerPatID(mapped, pid, pid == std::string("PID1") ? "ISS" : "", true);
    EXPECT_EQ(mapped, "") << pid;
  }
}

// A patient has to be reachable by an identifier, so an insert without one and an update that
// would remove it are both refused with 412.
TEST_F(RESTTableWriteTest, PatientWritesNeedAnIdentifierOfAtMost68Characters) {
  // One text on the limit and one just past it, which pins the limit to 68 inclusive.
  const std::string ok68(68, '6'), long69(69, '9');
  // In the last case the Patient ID itself is fine; the over-long value is one of the Other
  // Patient IDs, which are mapped as well and so obey the same limit.
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {R"({"dataset": {"dcm100010": "No^Id"}})", 412, Fail(10, "Missing value(s). Failed to find patient id.")},
      {"{\"dataset\": {\"dcm100020\": \"" + ok68 + "\"}}", 201, ""},
      {"{\"dataset\": {\"dcm100020\": \"P2\", \"dcm101000\": [\"" + long69 + "\"]}}", 500,
       Fail(12, "Failed to insert dataset. FieldLengthError: Error: The Patient ID value is too long. ID: \\\"" +
                    long69 + "\\\", Issuer: \\\"\\\", max length: 68.")},
  };
  for (const auto& c : cases) {
    TWriteAnswer a = Run("POST", "patients", c.body);
    EXPECT_EQ(a.status, c.status) << c.body << " " << a.body;
    // The accepted case has no fixed answer, since its body carries a newly made identifier.
    if (!c.answer.empty()) { EXPECT_EQ(a.body, c.answer) << c.body; }
  }
  // An update that leaves no identifier is refused too.
  std::string id = IDOf(Run("POST", "patients", R"({"dataset": {"dcm100020": "P3"}})").body);
  ASSERT_EQ(id.size(), 40u);
  // The empty value clears the element. Leaving the element out would not do, as the update would
  // then keep the stored identifier.
  TWriteAnswer cleared = Run("PUT", "patients/" + id,
                             "<dataset><id><v>" + id + "</v></id><dcm100020><v/></dcm100020></dataset>", "text/xml",
                             "utf-8", true);
  EXPECT_EQ(cleared.status, 412) << cleared.body;
  EXPECT_EQ(StoredValue(*db, "patients", id, 0x00100020), "P3");
}

// A data set declares one character set for its texts, so merging UTF-8 values into a Latin-1 one
// means converting the texts that are already there, even if the request doesn't touch them.
TEST_F(RESTTableWriteTest, StoredTextsInAnotherCharacterSetBecomeUTF8OnUpdate) {
  // ISO_IR 100 is Latin-1, where the letter ü is the single byte FC; in UTF-8 it becomes the two
  // bytes C3 BC expected below.
  TDicomDataset latin;
  latin.AddNewElement(0x00080005)->AddString("ISO_IR 100");
  latin.AddNewElement(0x00100010)->AddString("M\xFCller^Hans");
  latin.AddNewElement(0x00100020)->AddString("PL1");
  TMemoryStream out;
  latin.SaveToStream(out, TExplicitVRLittleEndian, false);
  // Inserted through the database facade, because the service would store the data set in UTF-8
  // and leave nothing to convert.
  auto row = db->CreateDataset("patients");
  row->FieldByName("dcm100020")->SetAsString("PL1");
  row->FieldByName("dicomdataset")
      ->SetAsString(std::string(reinterpret_cast<const char*>(out.Memory()), static_cast<size_t>(out.GetSize())));
  ASSERT_TRUE(db->InsertDataset("patients", *row));
  std::string id = row->GetItem(0).GetAsString();
  TWriteAnswer a = Run("PUT", "patients/" + id, "{\"dataset\": {\"id\": \"" + id + "\", \"dcm100040\": \"M\"}}");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(StoredValue(*db, "patients", id, 0x00080005), "ISO_IR 192");
  EXPECT_EQ(StoredValue(*db, "patients", id, 0x00100010), "M\xC3\xBCller^Hans");
  EXPECT_EQ(StoredValue(*db, "patients", id, 0x00100040), "M");
}

// This table's identifier is a DICOM value inside a sequence: the column name dcm400100_400009
// spells the path, element 0040,0009 in an item of 0040,0100. Column and data set must hold the
// same value, whether the service made it or the request gave it.
TEST_F(RESTTableWriteTest, AMadeIdentifierAlsoEntersTheDataSetAtItsTagPath) {
  TWriteAnswer made = Run("POST", "scheprocstep", R"({"dataset": {"dcm401001": "RP1"}})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string key = "\"id\" : \"";
  // The identifier answered here is the made value of the IDField and has 24 characters, so IDOf
  // with its 40 doesn't fit. Comparing the whole body next also proves the length, as a longer or
  // shorter one would leave a different text.
  std::string id = made.body.substr(made.body.find(key) + key.size(), 24);
  EXPECT_EQ(made.body, "{ \"rsp\" : { \"stat\" : \"ok\", \"id\" : \"" + id + "\" } }");
  for (char c : id) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c)) && !std::islower(c)) << id;
  // Found by the identifier column; the row's own identifier is a different value and is needed to
  // load the stored data set.
  auto stored = db->GetDatasetByField("scheprocstep", "dcm400100_400009", id);
  ASSERT_TRUE(stored);
  std::string rowID = stored->GetItem(0).GetAsString();
  EXPECT_EQ(StoredValue(*db, "scheprocstep", rowID, 0x00400100, 0x00400009), id);
  EXPECT_EQ(StoredValue(*db, "scheprocstep", rowID, 0x00401001), "RP1");
  // A given identifier is kept, and a second row with it is refused. The nested
  // form sets the column and the sequence item alike.
  std::string body = R"({"dataset": {"dcm400100": {"dataset": {"dcm400009": ["SPS-7"]}}}})";
  TWriteAnswer given = Run("POST", "scheprocstep", body);
  ASSERT_EQ(given.status, 201) << given.body;
  auto kept = db->GetDatasetByField("scheprocstep", "dcm400100_400009", "SPS-7");
  ASSERT_TRUE(kept);
  EXPECT_EQ(StoredValue(*db, "scheprocstep", kept->GetItem(0).GetAsString(), 0x00400100, 0x00400009), "SPS-7");
  // The same body again: the identifier SPS-7 is taken by now, and without an OrderField on the
  // table no order could tell the two rows apart.
  EXPECT_EQ(Run("POST", "scheprocstep", body).status, 409);
}

}  // namespace
}  // namespace vexo
