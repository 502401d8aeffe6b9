// The REST tree on a real web instance over a fresh database, with curl as the
// client: the format branches, what needs a session, the login service and its
// health checks.
#include "web/rest/RESTHtmlObject.h"

#include <gtest/gtest.h>

#include <functional>

#include "db/DBInterface.h"
#include "base/Log.h"
#include "session/SessionCache.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/web/CurlAnswer.h"
#include "web/WebServer.h"
#include "web/rest/LoginREST.h"
#include "web/rest/RestJsonClient.h"

#include <nlohmann/json.hpp>

namespace vexo {
namespace {

using testkit::ShellQuote;
using webtest::Curl;
using webtest::TAnswer;

// Expected XML bodies are compared as whole strings, so this line with its trailing newline has to
// match the encoder's output byte for byte.
const char kXmlDeclLine[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// googletest builds a new fixture object for each test, so the database, data directory, session
// cache and server are not shared between tests. The page family registry is reached through a
// global function, so the fixture registers "rest" in SetUp and takes it out again in TearDown.
// Requests go out either through curl (LoginGet, Get) or through a TJSONRESTClient from ClientFor,
// and both end at the same server and cache.
class RESTTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VEXO_REQUIRE_TOOL("curl");
    db = dbtest::OpenFacade(fresh.path);
    // The family gets a reference to this fixture's cache, and the server is given the same object
    // below. With two different caches, a session opened by the login would not be found when the
    // next request arrives.
    RegisterRESTFamily(sessions);
    server.SetBind("127.0.0.1");
    // Port 0 lets the system pick a free port, so parallel runs do not collide. The real number is
    // known only after the start, which is why base is built last.
    server.SetPort("0");
    server.SetDB(db.get());
    server.SetDataDir(data.Path());
    server.SetSessionCache(&sessions);
    // A fatal failure here skips the test body, but googletest still runs TearDown, so StopServer
    // is also called on a server that did not start.
    ASSERT_TRUE(server.StartServer()) << server.LastError();
    base = "http://127.0.0.1:" + std::to_string(server.BoundPort()) + "/";
  }
  void TearDown() override {
    // The server stops before its page family is removed, and both happen while the database and
    // the cache it points to still exist. Leaving "rest" registered would keep a reference to a
    // destroyed cache for the next test.
    server.StopServer();
    WebPageFamilies().Unregister("rest");
  }
  // The role is named after the login, so two persons in one test have separate roles and rights.
  // The role row also counts in tests that list the roles table. The ASSERT leaves this helper but
  // not the calling test, so a failed insert shows up again later as a refused login.
  void AddPerson(const std::string& login, const std::string& password, const std::vector<std::string>& rights) {
    TUserAccount a;
    a.LoginName = login;
    a.Password = password;
    a.RoleID = dbtest::InsertRole(*db, "role-" + login, rights);
    a.UserType = "CommonUser";
    a.DicomAuthType = datNone;
    ASSERT_TRUE(db->AddUser(a));
  }
  // GET with the login parameters URL-encoded by curl; the answer.
  TAnswer LoginGet(const std::string& format, const std::string& login, const std::string& password) {
    // With -G curl appends the data to the URL as a query and sends a GET. It encodes what follows
    // the first "=", so the names stay readable while a "+" in the password travels as %2B and "&"
    // as %26. ShellQuote is a separate layer that keeps the shell from reading the same
    // characters.
    return Curl("-G --data-urlencode " + ShellQuote("loginname=" + login) + " --data-urlencode " +
                ShellQuote("passwd=" + password) + " " + ShellQuote(base + "rest/" + format + "/login"));
  }
  TAnswer Get(const std::string& path, const std::string& cookie = "") {
    // An empty cookie sends no Cookie header at all, which is how the tests ask as a client
    // without a session. The identifier is passed by hand on each call because these curl runs
    // keep no cookies between them.
    return Curl((cookie.empty() ? "" : "-H " + ShellQuote("Cookie: vexoserverid=" + cookie) + " ") +
                ShellQuote(base + path));
  }
  // A client of the JSON branch whose clock stands still until a test moves it
  // and whose pauses between failed logins are only recorded.
  std::unique_ptr<TJSONRESTClient> ClientFor(const std::string& login, const std::string& password) {
    // The client holds a pointer to the fixture's clock, and its Pause callback captures the
    // fixture, so it must not outlive the test. Clients of one test share that clock and the
    // pauses list: moving the clock ages them all, and a failed login of one is recorded beside
    // those of the others.
    auto client = std::make_unique<TJSONRESTClient>();
    client->URL = base + "rest/json/";
    client->LoginName = login;
    client->Password = password;
    client->Clock = &clock;
    client->Pause = [this](int ms) { pauses.push_back(ms); };
    return client;
  }
  // Searches the text for the exact spacing of the server's JSON and takes the 40 characters after
  // it. A refused login has no such key and gives "", so callers check for a size of 40 before
  // they use the result.
  static std::string SessionOf(const TAnswer& a) {
    const std::string key = "\"vexoserverid\" : \"";
    size_t at = a.body.find(key);
    if (at == std::string::npos) return "";
    return a.body.substr(at + key.size(), 40);
  }

  // Members are destroyed in reverse order: the server goes before the cache, the data directory
  // and the database interface it was given, and the fresh database goes last. Keep this order
  // when adding members.
  dbtest::TFreshDatabase fresh;
  std::unique_ptr<TDBInterface> db;
  testkit::TTempDir data;
  TNewSessionCache sessions;
  TWebServer server;
  std::string base;
  // Times are counted in days, so tests advance the clock by fractions such as 4.0 / 1440 for four
  // minutes.
  TFixedClock clock{EncodeDate(2026, 1, 2)};
  std::vector<int> pauses;
};

TEST_F(RESTTreeTest, HealthChecksAnswerWithoutSessionInEachFormat) {
  std::string x = kXmlDeclLine;
  struct Case {
    const char* path;
    const char* contentType;
    std::string body;
  } cases[] = {
      {"rest/xml/login/ping", "text/xml", x + "<rsp stat=\"ok\">\n  <ping>ok</ping>\n</rsp>\n"},
      {"rest/xml/login/testdb", "text/xml", x + "<rsp stat=\"ok\">\n  <testdb>ok</testdb>\n</rsp>\n"},
      {"rest/json/login/ping", "application/json", R"({ "rsp" : { "stat" : "ok", "ping" : "ok" } })"},
      {"rest/json/login/testdb", "application/json", R"({ "rsp" : { "stat" : "ok", "testdb" : "ok" } })"},
  };
  for (const auto& c : cases) {
    TAnswer a = Get(c.path);
    EXPECT_EQ(a.status, 200) << c.path;
    EXPECT_EQ(a.body, c.body) << c.path;
    // rfind with position 0 tests for a prefix, so a parameter such as a charset may follow the
    // media type.
    EXPECT_EQ(a.Header("content-type").rfind(c.contentType, 0), 0u) << a.Header("content-type");
    EXPECT_EQ(a.Header("cache-control"), "no-cache") << c.path;
    EXPECT_TRUE(a.cookies.empty()) << c.path;
  }
}

TEST_F(RESTTreeTest, WithoutSessionOnlyLoginIsServed) {
  std::string x = kXmlDeclLine;
  // Both paths are refused with the same code and text, whichever service they name. The two
  // encoders differ in form: JSON writes msg before code, XML writes code before msg as attributes
  // of one err element.
  TAnswer json = Get("rest/json/pacs/db/studies");
  EXPECT_EQ(json.status, 401);
  EXPECT_EQ(json.body,
            R"({ "rsp" : { "stat" : "fail", "err" : { "msg" : "Unauthorized request. No valid session found!", "code" : 2 } } })");
  TAnswer xml = Get("rest/xml/admin/db/roles");
  EXPECT_EQ(xml.status, 401);
  EXPECT_EQ(xml.body, x + "<rsp stat=\"fail\">\n  <err code=\"2\" msg=\"Unauthorized request. No valid session found!\"/>\n</rsp>\n");
  // Not the REST tree: no such branch (segments are case-sensitive), the root alone.
  for (const char* path : {"rest/JSON/login/ping", "rest", "rest/", "rest/yaml/login/ping", "restx/json/login/ping"})
    EXPECT_EQ(Get(path).status, 404) << path;
  // Only GET serves the health checks.
  EXPECT_EQ(Curl("-X POST " + ShellQuote(base + "rest/xml/login/ping")).status, 404);
}

TEST_F(RESTTreeTest, LoginGivesOneSessionPerUserAndLogoutEndsIt) {
  // The password holds the characters that have a meaning in a query or form body, so a missing
  // encoding step on either side would make the login fail.
  AddPerson("rita", "p+&%w d", {"web_access"});
  TAnswer first = LoginGet("json", "rita", "p+&%w d");
  ASSERT_EQ(first.status, 200) << first.body;
  std::string id = SessionOf(first);
  ASSERT_EQ(id.size(), 40u) << first.body;
  // The whole body is compared because SessionOf cuts at 40 characters regardless. With an
  // identifier of 38 characters it would return the closing quote and a blank as well, and this
  // comparison would fail.
  EXPECT_EQ(first.body, "{ \"rsp\" : { \"stat\" : \"ok\", \"vexoserverid\" : \"" + id + "\" } }");
  EXPECT_TRUE(first.cookies.empty());  // the login sets no cookie
  // A second login while the first session lives returns the same identifier instead of opening
  // another session.
  EXPECT_EQ(SessionOf(LoginGet("json", "rita", "p+&%w d")), id);
  // POST with the form body, so that the password need not travel in a URL.
  TAnswer posted = Curl("--data-urlencode loginname=rita --data-urlencode " + ShellQuote("passwd=p+&%w d") + " " +
                        ShellQuote(base + "rest/json/login"));
  EXPECT_EQ(SessionOf(posted), id) << posted.body;

  // With the session: an unknown service is not implemented (the XML branch has no job services).
  TAnswer unknown = Get("rest/json/", id);
  // The path ends after the format, so the service segment is empty and nothing is left to print
  // after "URL: " in the message.
  EXPECT_EQ(unknown.status, 501);
  EXPECT_EQ(unknown.body,
            R"({ "rsp" : { "stat" : "fail", "err" : { "msg" : "Resource does not exist. Not implemented - URL: ", "code" : 1 } } })");
  TAnswer email = Get("rest/xml/email/send/x", id);
  EXPECT_EQ(email.status, 501);
  // The message shows what follows the service segment: "email/send/x" leaves "send/x".
  EXPECT_NE(email.body.find("msg=\"Resource does not exist. Not implemented - URL: send/x\""), std::string::npos)
      << email.body;

  // The identifier as a parameter is accepted but not made into a cookie.
  TAnswer byParam = Get("rest/json/nothing?vexoserverid=" + id);
  // The status tells whether the session was found: "nothing" is not a service, so it gives 501
  // with a session and 401 without one. Later tests use the same path as a probe.
  EXPECT_EQ(byParam.status, 501);
  EXPECT_EQ(byParam.Cookie("vexoserverid"), "<none>");

  // The session was opened in the JSON branch and is ended through the XML one, as both branches
  // use one cache.
  TAnswer out = Get("rest/xml/login/logout", id);
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, std::string(kXmlDeclLine) + "<rsp stat=\"ok\">\n  <logout>ok</logout>\n</rsp>\n");
  EXPECT_EQ(Get("rest/json/nothing", id).status, 401);
  // A count of zero also shows that the repeated GET login and the POST login had not left further
  // sessions behind.
  EXPECT_EQ(sessions.GetSessionCount(), 0);
}

// An account that an administrator disables or deletes (any writer of its row) no
// longer opens its REST session: the next request is refused as one without a
// session, and the session ends.
TEST_F(RESTTreeTest, ASessionOfADisabledOrDeletedAccountIsRefusedAtItsNextRequest) {
  struct Case {
    const char* login;
    std::function<void(const std::string& userID)> revoke;
  } cases[] = {
      {"disabled",
       [&](const std::string& id) {
         // The row is changed directly in the database, without telling the session cache, so the
         // refusal has to come from the server looking at the account again when the next request
         // arrives.
         auto row = db->GetDatasetByID("USERS", id);
         // An ASSERT in a lambda returns from the lambda alone, so after a failure here the loop
         // goes on and the checks below fail too.
         ASSERT_TRUE(row);
         row->FieldByName("status")->SetAsInteger(0);
         ASSERT_TRUE(db->UpdateDataset("USERS", *row));
       }},
      {"deleted", [&](const std::string& id) { ASSERT_TRUE(db->DeleteDataset("USERS", id)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.login);
    AddPerson(c.login, "pw", {"web_access"});
    const std::string id = SessionOf(LoginGet("json", c.login, "pw"));
    ASSERT_EQ(id.size(), 40u);
    EXPECT_EQ(Get("rest/json/nothing", id).status, 501);  // served: the session lives
    c.revoke(db->GetDatasetByField("USERS", "loginname", c.login)->FieldByName("id")->GetAsString());
    TAnswer refused = Get("rest/json/nothing", id);
    EXPECT_EQ(refused.status, 401) << refused.body;
    // The identifier is refused as a parameter just as it is as a cookie.
    EXPECT_EQ(Get("rest/json/nothing?vexoserverid=" + id).status, 401);
    // The refused request has removed the session from the cache. The second case relies on this,
    // since it expects zero again after its own login.
    EXPECT_EQ(sessions.GetSessionCount(), 0);
    // The session's database row outlives the session. It is looked up by the hash of the
    // identifier, and "F" in its valid column marks it as ended.
    auto row = db->GetDatasetByField("SESSIONS", "TOKENHASH", TNewSessionCache::TokenHash(id));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->FieldByName("valid")->GetAsString(), "F");
  }
}

TEST_F(RESTTreeTest, RefusedLoginIsLoggedWithoutThePassword) {
  AddPerson("rita", "right", {"web_access"});
  AddPerson("noweb", "right", {"pacs_fullread"});
  struct Case {
    const char* login;
    const char* password;
  } refused[] = {{"rita", "wrong-secret"}, {"nobody", "wrong-secret"}, {"", ""}, {"rita", ""}};
  // A wrong password, an unknown login and empty values get the same status and text, so the
  // answer does not tell a caller whether the account exists.
  for (const auto& c : refused) {
    TAnswer a = LoginGet("json", c.login, c.password);
    EXPECT_EQ(a.status, 404) << c.login;
    EXPECT_EQ(a.body,
              R"({ "rsp" : { "stat" : "fail", "err" : { "msg" : "Login and passwort does not match.", "code" : 3 } } })");
  }
  std::vector<std::string> lines;
  ServerLog().GetAllLogLines(lines);
  // Without this flag an empty log would pass the password check. It requires that a refusal was
  // written, with the login name and the address.
  bool named = false;
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("wrong-secret"), std::string::npos) << line;
    if (line.find("[REST] Connect: No vaild account found for user: \"nobody\"; ip address: \"127.0.0.1\".") !=
        std::string::npos)
      named = true;
  }
  EXPECT_TRUE(named);
  // A session of a user without web access counts as none in the REST tree.
  std::string id = SessionOf(LoginGet("json", "noweb", "right"));
  // The login itself succeeds and hands out a full identifier even without web_access. The right
  // is checked when the session is used, so the request after it gets 401.
  ASSERT_EQ(id.size(), 40u);
  EXPECT_EQ(Get("rest/json/nothing", id).status, 401);
}

TEST(RESTLoginService, TestDBFailsWhenTheQueryFails) {
  TNewSessionCache sessions;
  TDBInterface closed;  // never activated: every read raises
  TRESTXMLComunication xml;
  // The service runs here without a server or branch, so the test sets by hand the encoder, media
  // type, database and method that a request would otherwise bring. The encoder is passed by
  // pointer and is declared first, so it outlives the service.
  TLoginRESTHtmlObject login(sessions);
  login.SetComunication(&xml);
  login.SetBranchContentType("text/xml");
  login.DB = &closed;
  login.Method = "GET";
  // The exception of the closed database does not leave the call. heNone means that the function
  // was found and has written its answer; the failure is in HttpStatus and in the body's code 8.
  EXPECT_EQ(login.CallFunctionAndSetResultType("testdb"), heNone);
  EXPECT_EQ(login.HttpStatus, htNotFound);
  EXPECT_EQ(login.ContentType, "text/xml");
  EXPECT_EQ(login.ResultString, std::string(kXmlDeclLine) +
                                    "<rsp stat=\"fail\">\n  <err code=\"8\" msg=\"An exception occured while processing.\"/>\n</rsp>\n");
  login.Method = "PUT";
  // The method is part of finding the function: "ping" exists for GET, but with PUT it counts as
  // unknown. This case comes back as a return value with ErrorMessage, unlike the failed query
  // above.
  EXPECT_EQ(login.CallFunctionAndSetResultType("ping"), heNotFound);
  EXPECT_EQ(login.ErrorMessage, "Function not found: ping");
}

}  // namespace
}  // namespace vexo

namespace vexo {
namespace {

TEST_F(RESTTreeTest, AdministratorsMaintainRolesThroughBothBranches) {
  // Two rights are involved: web_access makes the session count in the REST tree, and
  // admin_isadmin opens the role table. The clerk has the first alone, so its refusals below come
  // from the admin service and not from a missing session.
  AddPerson("boss", "pw-boss", {"web_access", "admin_isadmin"});
  AddPerson("clerk", "pw-clerk", {"web_access"});
  auto boss = ClientFor("boss", "pw-boss");
  auto clerk = ClientFor("clerk", "pw-clerk");
  ASSERT_TRUE(boss->Login());
  ASSERT_TRUE(clerk->Login());
  // The last parameter is the session identifier, not the login name. An empty body leaves out
  // --data-binary, so a DELETE carries no content.
  auto send = [&](const std::string& method, const std::string& path, const std::string& body,
                  const std::string& type, const std::string& who) {
    return Curl("-X " + method + " -H " + ShellQuote("Cookie: vexoserverid=" + who) + " -H " +
                ShellQuote("Content-Type: " + type) + (body.empty() ? "" : " --data-binary " + ShellQuote(body)) +
                " " + ShellQuote(base + path));
  };
  // A field value may be written as an array, as here, or as a plain string, as in the client's
  // update further down. Reading gives an array in both cases.
  TAnswer made = send("POST", "rest/json/admin/db/roles", R"({"dataset": {"name": ["Readers"]}})", "application/json",
                      boss->SessionID);
  ASSERT_EQ(made.status, 201) << made.body;
  std::string error;
  std::vector<std::string> ids;
  ASSERT_TRUE(boss->GetQueryIDs("admin/db/roles", "name", "Readers", ids, error)) << error;
  ASSERT_EQ(ids.size(), 1u);
  const std::string id = ids[0];
  // The answer to a POST carries the new row's id, so a caller can go on without searching for it.
  EXPECT_NE(made.body.find(id), std::string::npos) << made.body;
  // The row written through JSON is read through XML: the branches differ in encoding, not in
  // data.
  TAnswer got = Get("rest/xml/admin/db/roles/" + id, boss->SessionID);
  EXPECT_EQ(got.status, 200);
  EXPECT_NE(got.body.find("<name>\n      <v>Readers</v>\n    </name>"), std::string::npos) << got.body;
  // The id stands both in the path and in the dataset. The media type is sent with a charset
  // parameter, which must not keep the XML body from being accepted.
  TAnswer put = send("PUT", "rest/xml/admin/db/roles/" + id,
                     "<dataset><id><v>" + id + "</v></id><name><v>Writers</v></name></dataset>",
                     "text/xml; charset=UTF-8", boss->SessionID);
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.body, std::string(kXmlDeclLine) + "<rsp stat=\"ok\">\n  <dataset id=\"" + id + "\"/>\n</rsp>\n");
  EXPECT_EQ(db->GetDatasetByID("roles", id)->FieldByName("name")->GetAsString(), "Writers");
  // The JSON branch's update through the client.
  EXPECT_TRUE(boss->PutByID("admin/db/roles/", id, "{\"dataset\": {\"id\": \"" + id + "\", \"name\": \"Keepers\"}}", error))
      << error;
  nlohmann::json row;
  ASSERT_TRUE(boss->GetJSON("admin/db/roles/", id, row, error)) << error;
  EXPECT_EQ(row["rsp"]["dataset"]["name"], nlohmann::json::array({"Keepers"}));
  // Without the administrator right nothing is read or written.
  EXPECT_EQ(send("DELETE", "rest/json/admin/db/roles/" + id, "", "application/json", clerk->SessionID).status, 401);
  EXPECT_FALSE(clerk->GetJSON("admin/db/roles/", id, row, error));
  EXPECT_EQ(error, "Unauthorized request. Unauthorized");
  EXPECT_FALSE(clerk->PutByID("admin/db/roles/", id, "{\"dataset\": {\"id\": \"" + id + "\", \"name\": \"X\"}}", error));
  EXPECT_EQ(error, "Unauthorized request. Unauthorized");
  // The administrator right does not open each operation on each table: deleting from accesslist
  // is refused for boss as well, while the same call on roles succeeds next.
  EXPECT_EQ(send("DELETE", "rest/json/admin/db/accesslist/x", "", "application/json", boss->SessionID).status, 401);
  TAnswer gone = send("DELETE", "rest/json/admin/db/roles/" + id, "", "application/json", boss->SessionID);
  EXPECT_EQ(gone.status, 200);
  // A row that does not exist comes back as an empty pointer, which is what the negated check
  // relies on.
  EXPECT_FALSE(db->GetDatasetByID("roles", id));
  EXPECT_FALSE(boss->GetJSON("admin/db/roles/", id, row, error));
  EXPECT_EQ(error, "Unable to find dataset. Dataset not found");
}

TEST_F(RESTTreeTest, SeriesLastUpdateAidNeedsTheAdministratorRight) {
  AddPerson("boss", "pw-boss", {"web_access", "admin_isadmin"});
  AddPerson("clerk", "pw-clerk", {"web_access"});
  auto series = db->CreateDataset("dicomseries");
  series->FieldByName("dcm20000e")->SetAsString("1.2.3.4");
  ASSERT_TRUE(db->InsertDataset("dicomseries", *series));
  // Items are read by position: 0 is the row's id, 1 its hash and 2 the time of its last update.
  // The time is read back from the database so that later comparisons start from the stored value.
  TDateTime before = db->GetDatasetByField("dicomseries", "DCM20000E", "1.2.3.4")->GetItem(2).GetAsDateTime();
  // The series' objects age with it (the storage jobs judge a series by its newest
  // object); an object of another series keeps its time.
  struct TObject {
    std::string series, id;
    TDateTime at = 0;
  };
  // Each entry gives just the series; the loop fills in the id and the start time after inserting
  // the row.
  std::vector<TObject> objects = {{"1.2.3.4"}, {"1.2.3.4"}, {"1.2.3.5"}};
  for (TObject& o : objects) {
    o.id = dbtest::InsertRow(*db, "dicominstan", {{"dcm20000e", o.series}});
    // The objects start half a day before the series, which tells shifting from copying. After 3
    // days an object must stand at before - 3.5; had it been given the series' new time, it would
    // stand at before - 3.
    ASSERT_TRUE(db->SetLastUpdate("dicominstan", o.id, before - 0.5));
    o.at = db->GetDatasetByID("dicominstan", o.id)->GetItem(2).GetAsDateTime();
  }
  // Days are counted from the start time in o.at, not from the previous check, so the argument is
  // the total shift so far. The tolerance of 1.0 / 86400 is one second expressed in days.
  auto objectsAged = [&](double days) {
    for (const TObject& o : objects)
      EXPECT_NEAR(db->GetDatasetByID("dicominstan", o.id)->GetItem(2).GetAsDateTime(),
                  o.at - (o.series == "1.2.3.4" ? days : 0), 1.0 / 86400)
          << o.series;
  };
  auto bossClient = ClientFor("boss", "pw-boss");
  auto clerkClient = ClientFor("clerk", "pw-clerk");
  ASSERT_TRUE(bossClient->Login());
  ASSERT_TRUE(clerkClient->Login());
  const std::string boss = bossClient->SessionID, clerk = clerkClient->SessionID;
  EXPECT_EQ(Get("rest/json/admin/autotestingsetserieslastupdate?seriesuid=1.2.3.4&days=3", clerk).status, 401);
  EXPECT_DOUBLE_EQ(db->GetDatasetByField("dicomseries", "DCM20000E", "1.2.3.4")->GetItem(2).GetAsDateTime(), before);
  // A shift of zero shows that the refused request moved no object either.
  objectsAged(0);
  TAnswer moved = Get("rest/json/admin/autotestingsetserieslastupdate?seriesuid=1.2.3.4&days=3", boss);
  EXPECT_EQ(moved.status, 200);
  EXPECT_EQ(moved.body, R"({ "rsp" : { "stat" : "ok", "setserieslastupdate" : "ok" } })");
  EXPECT_NEAR(db->GetDatasetByField("dicomseries", "DCM20000E", "1.2.3.4")->GetItem(2).GetAsDateTime(), before - 3,
              1.0 / 86400);
  objectsAged(3);
  TAnswer none = Get("rest/json/admin/autotestingsetserieslastupdate?seriesuid=9.9&days=3", boss);
  EXPECT_EQ(none.status, 200);
  // An unknown series is answered with status 200 and an empty body, not with a "rsp" object, so a
  // caller must check for content before parsing.
  EXPECT_EQ(none.body, "");
  EXPECT_EQ(Get("rest/json/admin/autotestingsetserieslastupdate?seriesuid=1.2.3.4&days=x", boss).status, 404);
}

}  // namespace
}  // namespace vexo

namespace vexo {
namespace {

TEST(RESTJSONClient, BaseAddressAndAnswerReaders) {
  TJSONRESTClient client;
  client.Host = "pacs";
  client.Port = "8080";
  // Without a Protocol the address has no scheme in front. Once URL is set it replaces protocol,
  // host, port and path together and is used as it stands, including its final slash.
  EXPECT_EQ(client.GetBaseURL(), "pacs:8080/rest/json/");
  client.Protocol = "https://";
  EXPECT_EQ(client.GetBaseURL(), "https://pacs:8080/rest/json/");
  client.URL = "http://other/api/";
  EXPECT_EQ(client.GetBaseURL(), "http://other/api/");
  nlohmann::json fail = nlohmann::json::parse(R"({"rsp": {"stat": "fail", "err": {"msg": "No.", "code": 2}}})");
  EXPECT_FALSE(TJSONRESTClient::IsOK(fail));
  EXPECT_EQ(TJSONRESTClient::GetErrorMessage(fail), "No.");
  // An answer without the "rsp" object raises an exception instead of counting as a failure. False
  // from IsOK therefore means that the server answered and refused.
  EXPECT_THROW(TJSONRESTClient::IsOK(nlohmann::json::parse(R"({"stat": "ok"})")), ERESTClientException);
}

TEST_F(RESTTreeTest, ClientLogsInWithAPasswordOfFormCharacters) {
  // The last two bytes are one accented letter in UTF-8, so the encoding must work on bytes and
  // not on characters.
  const std::string password = "p+&%w d=?#\xC3\xA9";
  AddPerson("rita", password, {"web_access"});
  auto client = ClientFor("rita", password);
  // Ping comes before the login on purpose, as it needs no session.
  EXPECT_TRUE(client->Ping());
  ASSERT_TRUE(client->Login());
  EXPECT_EQ(client->SessionID.size(), 40u);
  EXPECT_EQ(client->CookieName, "vexoserverid");
  // The login stamps LastActivity from the client's own clock. That clock stands still, so the
  // values are exactly equal.
  EXPECT_DOUBLE_EQ(client->LastActivity, clock.Now());
  // The same password with one character less, or as the server would read it
  // unencoded ("+" a blank, "&" the end of the value), is refused.
  for (const std::string& wrong : {password.substr(1), std::string("p w d=?#\xC3\xA9"), std::string("p")}) {
    auto other = ClientFor("rita", wrong);
    EXPECT_FALSE(other->Login()) << wrong;
    EXPECT_TRUE(other->SessionID.empty());
  }
  // The session serves the data requests; logout ends it on the server.
  std::string text, error;
  // With an empty id the client asks for the whole list, hence "datasets" in the answer. With an
  // id it gets a single "dataset".
  ASSERT_TRUE(client->GetText("settings", "", text, error)) << error;
  EXPECT_EQ(text.rfind(R"({ "rsp" : { "stat" : "ok", "datasets" : [{ )", 0), 0u) << text;
  EXPECT_NE(text.find(R"("viewer.anno.common.pos.tl.0" : "00100010")"), std::string::npos) << text;
  EXPECT_TRUE(client->Logout());
  EXPECT_TRUE(client->SessionID.empty());
  // Zero sessions after one logout also shows that the refused logins above had opened none.
  EXPECT_EQ(sessions.GetSessionCount(), 0);
}

TEST_F(RESTTreeTest, ClientOpensItsSessionWhenNeededAndAfterIdleTime) {
  AddPerson("rita", "pw", {"web_access"});
  auto client = ClientFor("rita", "pw");
  std::string text, error;
  // The first request logs in by itself.
  ASSERT_TRUE(client->GetText("settings", "", text, error)) << error;
  const std::string first = client->SessionID;
  ASSERT_EQ(first.size(), 40u);
  // The server ends the session; within the idle time the client keeps its identifier.
  EXPECT_EQ(Get("rest/json/login/logout", first).status, 200);
  // After four minutes the client still takes its identifier as valid and sends it without logging
  // in. The server's refusal is passed on as the error and does not trigger a new login.
  clock.Advance(4.0 / 1440);
  EXPECT_FALSE(client->GetText("settings", "", text, error));
  EXPECT_EQ(error, "Unauthorized request. No valid session found!");
  EXPECT_EQ(client->SessionID, first);
  // Idle longer than the session time-out: the next request logs in again.
  clock.Advance(5.5 / 1440);
  ASSERT_TRUE(client->GetText("settings", "", text, error)) << error;
  // The new identifier shows that the client logged in again by itself, as the old session had
  // already been ended on the server.
  EXPECT_NE(client->SessionID, first);
  EXPECT_EQ(client->SessionID.size(), 40u);
  // Logins that succeed are not followed by a pause. As the list is shared by the clients of a
  // test, it must be empty here for the three entries below to belong to the refused client.
  EXPECT_TRUE(pauses.empty());

  // Refused logins: every attempt is followed by its pause, then the request fails.
  auto refused = ClientFor("rita", "wrong");
  EXPECT_FALSE(refused->GetText("settings", "", text, error));
  // This text comes from the client, which gives up before sending the request. The server's own
  // refusal reads "Unauthorized request. No valid session found!".
  EXPECT_EQ(error, "No valid session.");
  // Three attempts, each followed by 200 ms, including the last one.
  EXPECT_EQ(pauses, (std::vector<int>{200, 200, 200}));

  // No server at all.
  auto nowhere = ClientFor("rita", "pw");
  nowhere->URL = "http://127.0.0.1:1/rest/json/";
  EXPECT_FALSE(nowhere->Login());
  EXPECT_FALSE(nowhere->Ping());
  // The session and its activity time are set by hand so that the client skips its login.
  // Otherwise the request would end with "No valid session." and the failed connection would not
  // be reported.
  nowhere->SessionID = first;
  nowhere->LastActivity = clock.Now();
  EXPECT_FALSE(nowhere->GetText("settings", "", text, error));
  EXPECT_EQ(error, "Http connection to server failed.");
  EXPECT_FALSE(nowhere->PutText("{}", "admin/db/roles", error));
  EXPECT_EQ(error, "Http connection to server failed.");
}

TEST_F(RESTTreeTest, ClientReadsNewestRowsAndEncodesQueryValues) {
  AddPerson("boss", "pw-boss", {"web_access", "admin_isadmin"});
  auto client = ClientFor("boss", "pw-boss");
  // The start values differ from those expected for an empty table, which shows that GetNewest
  // overwrites its results even when it finds no row. That case still counts as success.
  std::string id = "unchanged", hash = "unchanged", error;
  TDateTime lastUpdate = 1;
  ASSERT_TRUE(client->GetNewest("admin/db/usernotify/", id, hash, lastUpdate, error)) << error;
  // No row: the newest is nobody.
  EXPECT_EQ(id, "");
  EXPECT_EQ(hash, "");
  EXPECT_EQ(lastUpdate, 0);
  // Without an id in the path, PutText and PutJSON add a new row; a changed row goes through
  // PutByID instead.
  EXPECT_TRUE(client->PutText(R"({"dataset": {"name": ["a+b&c%d e"]}})", "admin/db/roles", error)) << error;
  EXPECT_TRUE(client->PutJSON(nlohmann::json{{"dataset", {{"name", "plain"}}}}, "admin/db/roles", error)) << error;
  EXPECT_FALSE(client->PutText(R"({"dataset": {}})", "admin/db/roles", error));
  EXPECT_EQ(error, "Missing value(s). Missing required field: Missing required field name.");
  auto stored = db->GetDatasetByField("roles", "name", "a+b&c%d e");
  ASSERT_TRUE(stored);
  std::vector<std::string> ids;
  // The client has to encode the value. Sent as it is, "a+b&c%d e" would be cut at the "&" and its
  // "+" read as a blank, so the server would search for "a b".
  ASSERT_TRUE(client->GetQueryIDs("admin/db/roles", "name", "a+b&c%d e", ids, error)) << error;
  EXPECT_EQ(ids, std::vector<std::string>{stored->GetItem(0).GetAsString()});
  ASSERT_TRUE(client->GetNewest("admin/db/roles/", id, hash, lastUpdate, error)) << error;
  auto newest = db->GetDatasetByID("roles", id);
  ASSERT_TRUE(newest);
  EXPECT_EQ(hash, newest->GetItem(1).GetAsString());
  EXPECT_NEAR(lastUpdate, newest->GetItem(2).GetAsDateTime(), 1.0 / 86400);
  TRESTList list;
  // The last argument limits the list. The table holds at least three roles by now, "role-boss"
  // and the two added above, so a size of 2 shows that the limit is kept.
  ASSERT_TRUE(client->GetNewestList("admin/db/roles/", list, error, 2)) << error;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, id);
  // The list runs from newest to oldest. Equal times are allowed, as rows can be written within
  // the same instant.
  EXPECT_GE(list[0].LastUpdate, list[1].LastUpdate);
}

TEST_F(RESTTreeTest, ClientSeesSharedAndOwnUserDataOnly) {
  AddPerson("rita", "pw", {"web_access"});
  std::string rita = db->GetDatasetByField("users", "loginname", "rita")->GetItem(0).GetAsString();
  // An empty user leaves userid unset, which makes the row a shared one. The rows have the same
  // name, so a search by name matches all three and what is left out depends on the owner alone.
  auto add = [&](const std::string& user, const std::string& module) {
    auto row = db->CreateDataset("userdata");
    if (!user.empty()) row->FieldByName("userid")->SetAsString(user);
    row->FieldByName("module")->SetAsString(module);
    row->FieldByName("name")->SetAsString("map rule&1");
    row->FieldByName("data")->SetAsString("rule of " + module);
    EXPECT_TRUE(db->InsertDataset("userdata", *row));
    return row->GetItem(0).GetAsString();
  };
  std::string shared = add("", "a"), own = add(rita, "b"), theirs = add("OTHER", "c");
  auto client = ClientFor("rita", "pw");
  std::vector<std::string> ids;
  std::string error;
  ASSERT_TRUE(client->GetQueryIDs("settings/data", "name", "map rule&1", ids, error)) << error;
  // The row of the other user is missing although its name matches. The comparison also fixes the
  // order, with the shared row before the own one.
  EXPECT_EQ(ids, (std::vector<std::string>{shared, own}));
  nlohmann::json row;
  ASSERT_TRUE(client->GetJSON("settings/data/", own, row, error)) << error;
  EXPECT_EQ(row["rsp"]["dataset"]["data"], nlohmann::json::array({"rule of b"}));
  EXPECT_FALSE(client->GetJSON("settings/data/", theirs, row, error));
  // Asking for another user's row by its id is answered as if the row were not found, not as a
  // missing right.
  EXPECT_EQ(error, "Unable to find dataset.");
}

}  // namespace
}  // namespace vexo

namespace vexo {
namespace {

// A JSON write of the administrator's table service, with the session's cookie.
TAnswer SendJSON(const std::string& base, const std::string& session, const std::string& method,
                 const std::string& path, const std::string& body) {
  // The second argument is the session identifier. The content type is sent even with an empty
  // body, where --data-binary is left out.
  return Curl("-X " + method + " -H " + ShellQuote("Cookie: vexoserverid=" + session) +
              " -H 'Content-Type: application/json'" + (body.empty() ? "" : " --data-binary " + ShellQuote(body)) +
              " " + ShellQuote(base + path));
}

// Accounts written through the table service keep the user page's rules: the main
// administrator keeps its name, stays active and is not deleted; no account takes
// the name "admin" or a name in use. A refused write changes nothing; a write within
// the rules is done.
TEST_F(RESTTreeTest, AccountsKeepTheUserPageRulesInTheTableService) {
  AddPerson("boss", "pw-boss", {"web_access", "admin_isadmin"});
  auto boss = ClientFor("boss", "pw-boss");
  ASSERT_TRUE(boss->Login());
  // The account "admin" is already in a fresh database; the test does not create it.
  const std::string adminID = RowFieldText(*db->GetDatasetByField("users", "loginname", "admin"), "id");
  const int64_t accounts = db->GetDatasetsOfTable("users", 100)->Count();
  // Each case breaks one rule and names the text the answer must contain. "ADMIN" is refused just
  // like "admin", so the reserved name is compared without regard to case.
  struct {
    const char* method;
    std::string path, body;
    const char* refusal;
  } cases[] = {
      {"PUT", "rest/json/admin/db/users/" + adminID,
       R"({"dataset": {"id": ")" + adminID + R"(", "loginname": "root"}})", "Unable to change name of admin!"},
      {"PUT", "rest/json/admin/db/users/" + adminID, R"({"dataset": {"id": ")" + adminID + R"(", "status": "0"}})",
       "User admin must be always active!"},
      {"POST", "rest/json/admin/db/users", R"({"dataset": {"loginname": "ADMIN", "roleid": "x"}})",
       "The login name ADMIN is reserved!"},
      {"POST", "rest/json/admin/db/users", R"({"dataset": {"loginname": "boss", "roleid": "x"}})",
       "Login name already exists!"},
      {"DELETE", "rest/json/admin/db/users/" + adminID, "", "Unable to delete user admin."},
  };
  for (const auto& c : cases) {
    const TAnswer a = SendJSON(base, boss->SessionID, c.method, c.path, c.body);
    EXPECT_EQ(a.status, 412) << c.refusal << a.body;
    EXPECT_NE(a.body.find(c.refusal), std::string::npos) << c.refusal << a.body;
    // The row is read again after each refusal. Name and status catch a change to the main
    // account, and the number of accounts catches a row that was added or deleted in spite of the
    // refusal.
    auto main = db->GetDatasetByID("users", adminID);
    ASSERT_TRUE(main) << c.refusal;
    EXPECT_EQ(RowFieldText(*main, "loginname"), "admin") << c.refusal;
    EXPECT_EQ(RowFieldText(*main, "status"), "1") << c.refusal;
    EXPECT_EQ(db->GetDatasetsOfTable("users", 100)->Count(), static_cast<size_t>(accounts)) << c.refusal;
  }
  // The rules apply to single fields, not to the whole row: another field of the main
  // administrator can still be changed.
  const TAnswer kept = SendJSON(base, boss->SessionID, "PUT", "rest/json/admin/db/users/" + adminID,
                                R"({"dataset": {"id": ")" + adminID + R"(", "realname": "Main Admin"}})");
  EXPECT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(RowFieldText(*db->GetDatasetByID("users", adminID), "realname"), "Main Admin");
}

// The table service neither takes nor gives away the secrets: a posted hash, salt
// or passcode is not written, the key of the passcode row stays (a renamed row
// would show its passcode as an ordinary setting), a row posted as a passcode row
// gets no passcode (and so lacks its required setting), and a search on the setting passes over the passcode rows (it
// would test the passcode).
TEST_F(RESTTreeTest, TheTableServiceWritesNoSecretAndSearchesNone) {
  AddPerson("boss", "pw-boss", {"web_access", "admin_isadmin"});
  AddPerson("node", "pw-node", {"web_access"});
  auto boss = ClientFor("boss", "pw-boss");
  ASSERT_TRUE(boss->Login());
  const std::string node = RowFieldText(*db->GetDatasetByField("users", "loginname", "node"), "id");
  // The stored hash is kept for two purposes: to show that the write below leaves it alone, and to
  // try it as a search value at the end.
  const std::string hash = RowFieldText(*db->GetDatasetByID("users", node), "passwd");
  ASSERT_TRUE(db->SetOutboundPasscode(node, "pass-0815-secret"));
  // The passcode is an ordinary row of usersettings, told apart by module "extuser" and name
  // "outpasscode" together with the user's id.
  const std::string passcodeRow = RowFieldText(
      *db->GetDatasetByFields("usersettings", {"userid", "module", "name"}, {node, "extuser", "outpasscode"}), "id");

  TAnswer a = SendJSON(base, boss->SessionID, "PUT", "rest/json/admin/db/users/" + node,
                       R"({"dataset": {"id": ")" + node + R"(", "passwd": "posted", "salt": "posted"}})");
  // The posted secrets are left out without an error, so status 200 does not mean that each posted
  // field was stored.
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(RowFieldText(*db->GetDatasetByID("users", node), "passwd"), hash);
  a = SendJSON(base, boss->SessionID, "PUT", "rest/json/admin/db/usersettings/" + passcodeRow,
               R"({"dataset": {"id": ")" + passcodeRow +
                   R"(", "module": "global", "name": "shown", "setting": "posted-passcode"}})");
  EXPECT_EQ(a.status, 200) << a.body;
  auto row = db->GetDatasetByID("usersettings", passcodeRow);
  // The key fields keep their values although the request was accepted. Checking the passcode
  // afterwards shows that the posted setting was dropped as well.
  EXPECT_EQ(RowFieldText(*row, "module"), "extuser");
  EXPECT_EQ(RowFieldText(*row, "name"), "outpasscode");
  EXPECT_EQ(db->GetOutboundPasscode(node), "pass-0815-secret");
  const std::string bossID = RowFieldText(*db->GetDatasetByField("users", "loginname", "boss"), "id");
  a = SendJSON(base, boss->SessionID, "POST", "rest/json/admin/db/usersettings",
               R"({"dataset": {"userid": ")" + bossID +
                   R"(", "module": "extuser", "name": "outpasscode", "setting": "typed-passcode"}})");
  EXPECT_EQ(a.status, 412) << a.body;  // without the passcode its required setting is missing
  // An account without a passcode gives an empty string, so the refused POST has left nothing
  // behind.
  EXPECT_EQ(db->GetOutboundPasscode(bossID), "");

  // The first search finds the row by its key, which shows that the row itself is not hidden. The
  // others add the setting, once with the exact passcode and once with a wildcard, and must miss
  // the row while still answering 200.
  struct {
    std::string filter;
    bool finds;
  } searches[] = {
      {"module=extuser&name=outpasscode", true},
      {"module=extuser&name=outpasscode&setting=pass-0815-secret", false},
      {"setting=pass*", false},
      {"userid=" + node + "&setting=pass-0815-secret", false},
  };
  for (const auto& s : searches) {
    const TAnswer found = Get("rest/json/admin/db/usersettings?" + s.filter, boss->SessionID);
    EXPECT_EQ(found.status, 200) << s.filter << found.body;
    EXPECT_EQ(found.body.find(passcodeRow) != std::string::npos, s.finds) << s.filter << found.body;
  }
  // A search on passwd is refused outright with 400, unlike one on setting, which is answered but
  // passes over the passcode rows.
  EXPECT_EQ(Get("rest/json/admin/db/users?passwd=" + hash, boss->SessionID).status, 400);
}

}  // namespace
}  // namespace vexo
