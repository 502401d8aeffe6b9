// The "settings" service over a real database: the session's own settings, and
// the "userdata" rows a user may see (shared ones and its own, never another
// user's).
#include "web/rest/UserSettingsREST.h"

#include <gtest/gtest.h>

#include "db/DBInterface.h"
#include "db/RowRecord.h"
#include "session/SessionInfo.h"
#include "testkit/db/FacadeTestSupport.h"
#include "web/HttpBody.h"
#include "web/rest/RESTJSONComunication.h"

namespace vexo {
namespace {

struct TSettingsAnswer {
  THtmlObjectErrors result;
  int status;
  std::string body;
};

// Every test starts with four rows: two shared ones, one of U1 and one of U2. Run sends one
// request through a new service object, so no answer state carries over from one call to the next.
class RESTUserSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = dbtest::OpenFacade(fresh.path);
    me.UserID = "U1";
    shared = AddUserData("", "viewer", "mappingrule", "shared rule");
    mine = AddUserData("U1", "viewer", "mappingrule", "my rule");
    theirs = AddUserData("U2", "viewer", "mappingrule", "their rule");
    sharedOther = AddUserData("", "viewer", "layout", "shared layout");
  }
  std::string AddUserData(const std::string& user, const std::string& module, const std::string& name,
                          const std::string& data) {
    auto row = db->CreateDataset("userdata");
    // A shared row leaves userid unset instead of storing an empty text, so the tests cover the
    // owner without a value.
    if (!user.empty()) row->FieldByName("userid")->SetAsString(user);
    row->FieldByName("datatype")->SetAsString("text");
    row->FieldByName("module")->SetAsString(module);
    row->FieldByName("name")->SetAsString(name);
    row->FieldByName("data")->SetAsString(data);
    EXPECT_TRUE(db->InsertDataset("userdata", *row));
    // The first column is taken as the row's identifier; the tests compare it with the ids found
    // in the answers.
    return row->GetItem(0).GetAsString();
  }
  TSettingsAnswer Run(const std::string& function, const std::string& path,
                      const std::vector<std::string>& params = {}, TSessionInfo* who = nullptr,
                      const std::string& method = "GET") {
    TUserSettingsRESTHtmlObject service;
    service.SetComunication(&json);
    service.SetBranchContentType("application/json");
    service.DB = db.get();
    // A null session stands for a client that is not logged in; the 401 and 404 cases rely on this
    // default.
    service.SetSession(who);
    service.Method = method;
    service.Path = path;
    THttpParams p;
    for (const auto& line : params) p.Add(line);
    // The service gets a pointer to this local list, which therefore has to live until the call
    // below is done.
    service.Params = &p;
    TSettingsAnswer a;
    a.result = service.CallFunctionAndSetResultType(function);
    a.status = HttpStatusCode(service.HttpStatus);
    a.body = service.ResultString;
    return a;
  }
  // The identifiers a list answer names, in order.
  static std::vector<std::string> IDs(const std::string& body) {
    std::vector<std::string> ids;
    // The opening brace is part of the key, so it matches where id is the first field of an
    // object. The 40 characters behind it are taken as the identifier.
    const std::string key = "{ \"id\" : \"";
    for (size_t at = body.find(key); at != std::string::npos; at = body.find(key, at + 1))
      ids.push_back(body.substr(at + key.size(), 40));
    return ids;
  }

  // Declared before db, so db, which was opened on this path, is destroyed first.
  dbtest::TFreshDatabase fresh;
  std::unique_ptr<TDBInterface> db;
  TSessionInfo me;
  TRESTJSONComunication json;
  std::string shared, mine, theirs, sharedOther;
};

TEST_F(RESTUserSettingsTest, SettingsAreTheGlobalAndViewerKeysOfTheSession) {
  me.Settings.Add("web.theme", "dark");
  me.Settings.Add("viewer.invert", "1");
  me.Settings.Add("global.language", "de");
  // "globalx" has no dot but is expected in the answer: the prefix is compared as plain text. The
  // global keys also come before the viewer key although that one was added earlier.
  me.Settings.Add("globalx", "y");
  TSettingsAnswer a = Run("", "", {}, &me);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body,
            R"({ "rsp" : { "stat" : "ok", "datasets" : [{ "global.language" : "de", "globalx" : "y", "viewer.invert" : "1" }] } })");
  TSettingsAnswer none = Run("", "");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body,
            R"({ "rsp" : { "stat" : "fail", "err" : { "msg" : "An exception occured while processing. Session not found", "code" : 8 } } })");
}

// The ids are compared in order, so a shared row listed after the user's own would fail. The quote
// in "' or 1=1 --" has to be treated as data and match nothing, while "*rule" works as a wildcard
// that finds "mappingrule" but not "layout".
TEST_F(RESTUserSettingsTest, FindListsSharedRowsThenTheUsersOwn) {
  struct Case {
    std::vector<std::string> params;
    std::vector<std::string> ids;
  } cases[] = {
      {{"name=mappingrule"}, {shared, mine}},
      {{}, {shared, sharedOther, mine}},
      // Another user's rows stay closed, whatever the filter says.
      {{"name=mappingrule", "userid=U2"}, {shared, mine}},
      {{"userid=U2"}, {shared, sharedOther, mine}},
      // Names that are no column add no condition; the session parameter neither.
      {{"name=layout", "nosuchcolumn=1", "vexoserverid=0123456789012345678901234567890123456789"}, {sharedOther}},
      {{"name=' or 1=1 --"}, {}},
      {{"name=*rule"}, {shared, mine}},
  };
  for (const auto& c : cases) {
    TSettingsAnswer a = Run("data", "", c.params, &me);
    std::string what = c.params.empty() ? "" : c.params[0];
    // The status is 200 for the case without hits too: an empty list is a valid answer.
    EXPECT_EQ(a.status, 200) << what << " " << a.body;
    EXPECT_EQ(IDs(a.body), c.ids) << what << " " << a.body;
  }
  // The list form carries the columns a client chooses rows by.
  TSettingsAnswer one = Run("data", "", {"name=layout"}, &me);
  // The closing brace in the expected text pins description as the last field of a list entry.
  EXPECT_NE(one.body.find("\"userid\" : \"\", \"name\" : \"layout\", \"description\" : \"\" }"), std::string::npos)
      << one.body;
  EXPECT_EQ(one.body.find("shared layout"), std::string::npos) << one.body;  // the data itself is fetched by id
  EXPECT_EQ(Run("data", "").status, 401);
}

TEST_F(RESTUserSettingsTest, RowsAreReadableByTheirOwnerOrWhenShared) {
  for (const auto& id : {shared, mine}) {
    TSettingsAnswer a = Run("data", id, {}, &me);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_NE(a.body.find("\"id\" : \"" + id + "\""), std::string::npos) << a.body;
  }
  EXPECT_NE(Run("data", mine, {}, &me).body.find("\"data\" : [\"my rule\"]"), std::string::npos);
  // One body serves for a foreign row and for an id that was never stored, so the two answers
  // cannot be told apart.
  const std::string missing = R"({ "rsp" : { "stat" : "fail", "err" : { "msg" : "Unable to find dataset.", "code" : 7 } } })";
  for (const std::string& id : {theirs, std::string("nothing")}) {
    TSettingsAnswer a = Run("data", id, {}, &me);
    EXPECT_EQ(a.status, 404) << id;
    EXPECT_EQ(a.body, missing) << id;
  }
  // With the user changed to U2 the same two rows swap their results, which shows that the session
  // decides and not the row alone.
  TSessionInfo other;
  other.UserID = "U2";
  EXPECT_EQ(Run("data", theirs, {}, &other).status, 200);
  EXPECT_EQ(Run("data", mine, {}, &other).status, 404);
  EXPECT_EQ(Run("data", mine).status, 401);
  // Only GET, only these functions; no generic table access.
  EXPECT_EQ(Run("data", mine, {}, &me, "PUT").result, heNotFound);
  // "db" is refused as an unknown function even with the identifier of a row that U1 owns.
  EXPECT_EQ(Run("db", "userdata/" + mine, {}, &me).result, heNotFound);
}

}  // namespace
}  // namespace vexo
