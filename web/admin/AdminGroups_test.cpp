// The group and role administration through a real web instance over a fresh
// database: pages registered as the server program registers them, an administrator
// logged in with curl, every write checked in the tables and in the write events.
#include "web/admin/AdminGroups.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "session/SessionCache.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/web/CurlAnswer.h"
#include "testkit/web/LoopbackWebServer.h"
#include "testkit/web/WebTestSupport.h"
#include "web/HttpUtils.h"
#include "web/admin/AdminHtmlObject.h"
#include "web/admin/AdminRouting.h"
#include "session/SessionInfo.h"

using namespace vexo;
using namespace vexo::testkit;
using vexo::webtest::TAnswer;

namespace {

// Counts the write events (create, write, delete) per table, as the hub sees them;
// the access log and the session rows, which every request writes, are left out.
class TGroupWriteEvents : public TDatabaseEventObserver {
 public:
  static bool Ignored(const std::string& table) { return table == "ACCESSLIST" || table == "SESSIONS"; }
  void DatasetChanged(TEventMode mode, const std::string& table, const TBaseDataset&) override {
    if (Ignored(table)) return;
    std::lock_guard<std::mutex> g(lock_);
    events.push_back((mode == nmCreate ? "create " : "write ") + table);
  }
  void DatasetDeleted(const std::string& table, const std::string&) override {
    if (Ignored(table)) return;
    std::lock_guard<std::mutex> g(lock_);
    events.push_back("delete " + table);
  }
  int Count(const std::string& event) {
    std::lock_guard<std::mutex> g(lock_);
    return static_cast<int>(std::count(events.begin(), events.end(), event));
  }
  std::vector<std::string> events;

 private:
  std::mutex lock_;
};

class AdminGroupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VEXO_REQUIRE_TOOL("curl");
    db = dbtest::OpenFacade(fresh.path);
    AccessLog().SetDatabase(db.get());
    std::filesystem::create_directories(data / "web/layouts/default");
    RegisterAdminFamily();
    RegisterGroupAdminPages();
    RegisterRoutingAdminPage();
    // The pages invalidate the program's session cache: the server must use it.
    base = webtest::StartLoopbackWebServer(server, db.get(), data.Path(), &SessionCache());
    ASSERT_FALSE(base.empty());
    admin = webtest::LoginCookie(base, (dbtest::AddPersonAccount(*db, "boss", {"web_access", "admin_isadmin"}), "boss"));
    db->AddObserver(&events);
  }
  void TearDown() override {
    db->RemoveObserver(&events);
    server.StopServer();
    WebPageFamilies().Unregister("admin");
    AdminPages().Unregister("groups");
    AdminPages().Unregister("roles");
    AdminPages().Unregister("pacsaccess");
    AdminPages().Unregister("routing");
    AccessLog().SetDatabase(nullptr);
  }
  TAnswer Get(const std::string& path, const std::string& cookie = "") {
    return webtest::GetWithCookie(base, path, cookie.empty() ? admin : cookie);
  }
  TAnswer Post(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string args = "-H " + ShellQuote("Cookie: vexoserverid=" + admin);
    for (const auto& [k, v] : fields) args += " --data-urlencode " + ShellQuote(k + "=" + v);
    if (fields.empty()) args += " -d ''";
    return webtest::Curl(args + " " + ShellQuote(base + path));
  }
  int64_t Count(const std::string& sql, const std::vector<std::string>& params = {}) {
    return db->SelectDatasets(sql, params, 1)->GetItem(0).GetItem(0).GetAsInteger();
  }
  std::string Node(const std::string& ae, const std::string& realName = "") {
    TUserAccount a;
    a.RealName = realName;
    return dbtest::InsertNode(*db, ae, dbtest::InsertRole(*db, "node-" + ae, {}), "", a);
  }
  std::vector<std::string> Members(const std::string& groupID) {
    auto rows = db->SelectDatasets("select USERID from RELUSERSGROUPS where GROUPID = :0 order by USERID", {groupID},
                                   100);
    std::vector<std::string> out;
    for (size_t i = 0; i < rows->Count(); ++i) out.push_back(rows->GetItem(i).GetItem(0).GetAsString());
    return out;
  }

  dbtest::TFreshDatabase fresh;
  std::unique_ptr<TDBInterface> db;
  TTempDir data;
  TWebServer server;
  std::string base, admin;
  TGroupWriteEvents events;
};

TEST(RightModuleHeading, KnownModulesUpperCasedOthersCapitalised) {
  const std::pair<const char*, const char*> cases[] = {
      {"pacs", "PACS"}, {"Ris", "RIS"}, {"hl7", "HL7"}, {"web", "Web"}, {"admin", "Admin"}, {"", ""}, {"x", "X"}};
  for (const auto& [module, heading] : cases) EXPECT_EQ(RightModuleHeading(module), heading) << module;
}

// The form offers modalities only; a new group stores its members (any existing user
// id is accepted); editing with no box ticked leaves it without members; both
// saves redirect to the list, which shows the name escaped.
TEST_F(AdminGroupsTest, GroupIsCreatedWithMembersAndEditedToNone) {
  const std::string ct = Node("CT1", "Scanner One"), mr = Node("MR1");
  const std::string person = dbtest::AddPersonAccount(*db, "nurse", {"web_access"});
  TAnswer form = Get("admin/groups/add");
  ASSERT_EQ(form.status, 200) << form.body;
  EXPECT_NE(form.body.find("Scanner One"), std::string::npos);
  EXPECT_NE(form.body.find(">MR1</label>"), std::string::npos) << "no real name: the AE title";
  EXPECT_EQ(form.body.find("readers." + person), std::string::npos) << "persons are not offered";
  EXPECT_NE(form.body.find("Add User Group."), std::string::npos);

  const std::string name = std::string("G ") + webtest::kHostile;
  TAnswer saved = Post("admin/groups/insert", {{"id", ""}, {"name", name.substr(0, 32)}, {"desc", "d"},
                                               {"readers." + ct, "t"}, {"readers." + person, "t"}, {"readers." + mr, ""}});
  EXPECT_EQ(saved.status, 303) << saved.body;
  EXPECT_NE(saved.Header("location").find("/admin/groups"), std::string::npos);
  auto group = db->GetDatasetByField("USERGROUPS", "name", name.substr(0, 32));
  ASSERT_TRUE(group);
  const std::string id = group->GetItem(0).GetAsString();
  std::vector<std::string> expected = {ct, person};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Members(id), expected);
  EXPECT_EQ(events.Count("create RELUSERSGROUPS"), 2) << "members are written through the facade";

  TAnswer list = Get("admin/groups");
  ASSERT_EQ(list.status, 200);
  EXPECT_TRUE(webtest::Inert(list.body));
  EXPECT_NE(list.body.find("User Groups"), std::string::npos);

  TAnswer edit = Get("admin/groups/edit?id=" + id);
  ASSERT_EQ(edit.status, 200);
  EXPECT_NE(edit.body.find("Edit User Group."), std::string::npos);
  EXPECT_NE(edit.body.find("name=\"readers." + ct + "\" id=\"readers." + ct + "\" value=\"t\" checked"),
            std::string::npos)
      << edit.body;
  EXPECT_TRUE(webtest::Inert(edit.body));

  EXPECT_EQ(Post("admin/groups/insert", {{"id", id}, {"name", "renamed"}, {"desc", ""}}).status, 303);
  EXPECT_TRUE(Members(id).empty());
  EXPECT_EQ(db->GetDatasetByID("USERGROUPS", id)->FieldByName("name")->GetAsString(), "renamed");
}

// The members of a new group go to the row just inserted, not to an older group of
// the same name.
TEST_F(AdminGroupsTest, NewGroupMembersGoToTheNewRowNotToANamesake) {
  const std::string ct = Node("CT1");
  const std::string older = dbtest::InsertRow(*db, "USERGROUPS", {{"name", "same"}});
  EXPECT_EQ(Post("admin/groups/insert", {{"name", "same"}, {"readers." + ct, "t"}}).status, 303);
  EXPECT_TRUE(Members(older).empty());
  auto rows = db->SelectDatasets("select ID from USERGROUPS where NAME = 'same' and ID <> :0", {older}, 2);
  ASSERT_EQ(rows->Count(), 1u);
  EXPECT_EQ(Members(rows->GetItem(0).GetItem(0).GetAsString()), std::vector<std::string>{ct});
}

// Validation messages for groups and roles alike: exactly the expected ones, the
// form keeps the posted values, nothing is written.
TEST_F(AdminGroupsTest, ValidationRefusesEmptyAndTooLongNamesWithoutWriting) {
  const std::string ct = Node("CT1");
  struct TCase {
    std::string page, name, desc, expected, unexpected;
  };
  const std::string n33(33, 'n');
  const TCase cases[] = {
      {"groups", "", "d", "A role name is required.<br />", "too long"},
      {"groups", n33, "d", "The input for the field \"Name\" (" + n33 + ") is too long. Maximum length of this field is 32",
       "required"},
      {"groups", "ok", std::string(128, 'd'), "\"Description\" (" + std::string(128, 'd') + ") is too long. Maximum length of this field is 127",
       "\"Name\""},
      {"roles", "", "", "A role name is required.<br />", "too long"},
  };
  for (const auto& c : cases) {
    events.events.clear();
    TAnswer a = Post("admin/" + c.page + "/insert", {{"name", c.name}, {"desc", c.desc}, {"readers." + ct, "t"}});
    ASSERT_EQ(a.status, 200) << c.page << c.name;
    EXPECT_NE(a.body.find("<div class=\"alert alert-danger\">"), std::string::npos);
    EXPECT_NE(a.body.find(c.expected), std::string::npos) << c.expected << "\n" << a.body;
    EXPECT_EQ(a.body.find(c.unexpected), std::string::npos) << c.unexpected;
    if (c.page == "groups") { EXPECT_NE(a.body.find("value=\"t\" checked"), std::string::npos) << "ticks kept"; }
    EXPECT_TRUE(events.events.empty()) << c.page << " " << c.name << " " << events.events.front();
  }
}

// Delete: the confirmation names the group escaped; "realdel" without an id only
// redirects; with an id the group and its members go; unknown functions are 404.
TEST_F(AdminGroupsTest, GroupDeleteConfirmsThenRemovesGroupAndMembers) {
  const std::string ct = Node("CT1");
  const std::string id = dbtest::InsertRow(*db, "USERGROUPS", {{"name", "<b>x</b>"}});
  dbtest::InsertRow(*db, "RELUSERSGROUPS", {{"groupid", id}, {"userid", ct}});
  TAnswer ask = Get("admin/groups/del?id=" + id);
  ASSERT_EQ(ask.status, 200);
  EXPECT_NE(ask.body.find("Should group: <b>&lt;b&gt;x&lt;/b&gt;</b> be deleted?"), std::string::npos) << ask.body;
  EXPECT_NE(ask.body.find("admin/groups/realdel?id=" + id), std::string::npos);

  TAnswer none = Get("admin/groups/realdel");
  EXPECT_EQ(none.status, 303);
  EXPECT_TRUE(db->GetDatasetByID("USERGROUPS", id));

  EXPECT_EQ(Get("admin/groups/realdel?id=" + id).status, 303);
  EXPECT_FALSE(db->GetDatasetByID("USERGROUPS", id));
  EXPECT_TRUE(Members(id).empty());

  for (const std::string page : {"groups", "roles"}) {
    TAnswer unknown = Get("admin/" + page + "/nosuch");
    EXPECT_EQ(unknown.status, 404) << page;
    EXPECT_NE(unknown.body.find("Function not found: nosuch"), std::string::npos) << unknown.body;
    TAnswer missing = Get("admin/" + page + "/edit?id=nope");
    EXPECT_EQ(missing.status, 500) << page << missing.body;
  }
}

// A new role with a right and an access rule; saving unchanged ticks writes no
// relation; unticking one right deletes exactly that relation, ticking one inserts
// exactly one. The rule boxes follow the PACS rights.
TEST_F(AdminGroupsTest, RoleRelationsFollowTheTicksWithMinimalWrites) {
  dbtest::InsertRow(*db, "PACSACCESSRULES", {{"name", "own"}, {"rule", "1=1"}});
  TAnswer form = Get("admin/roles/add");
  ASSERT_EQ(form.status, 200) << form.body;
  EXPECT_NE(form.body.find("<legend>Restricted PACS access groups</legend>"), std::string::npos) << form.body;
  EXPECT_NE(form.body.find("name=\"par.own\""), std::string::npos);

  EXPECT_EQ(Post("admin/roles/insert", {{"name", "reader"}, {"desc", "r"}, {"web_access", "t"}, {"par.own", "t"}}).status,
            303);
  auto role = db->GetDatasetByField("ROLES", "name", "reader");
  ASSERT_TRUE(role);
  const std::string id = role->GetItem(0).GetAsString();
  const char* rightsOf =
      "select count(*) from RELROLESRIGHTS rel join RIGHTS r on r.ID = rel.RIGHTID where rel.ROLEID = :0";
  EXPECT_EQ(Count(rightsOf, {id}), 1);
  EXPECT_EQ(Count("select count(*) from RELROLESPACSACCESSRULES where ROLEID = :0", {id}), 1);

  TAnswer edit = Get("admin/roles/edit?id=" + id);
  EXPECT_NE(edit.body.find("name=\"par.own\" id=\"par.own\" title=\"\" value=\"t\" checked"), std::string::npos)
      << edit.body;

  events.events.clear();
  EXPECT_EQ(Post("admin/roles/insert", {{"id", id}, {"name", "reader"}, {"web_access", "t"}, {"par.own", "t"}}).status,
            303);
  EXPECT_EQ(events.events, std::vector<std::string>{"write ROLES"});

  events.events.clear();
  EXPECT_EQ(Post("admin/roles/insert", {{"id", id}, {"name", "reader"}, {"web_forward", "t"}, {"par.own", "t"}}).status,
            303);
  EXPECT_EQ(events.Count("delete RELROLESRIGHTS"), 1);
  EXPECT_EQ(events.Count("create RELROLESRIGHTS"), 1);
  EXPECT_EQ(events.Count("delete RELROLESPACSACCESSRULES"), 0);
  EXPECT_EQ(Count("select count(*) from RELROLESRIGHTS rel join RIGHTS r on r.ID = rel.RIGHTID where rel.ROLEID = :0 "
                  "and r.NAME = 'web_forward'",
                  {id}),
            1);
  EXPECT_EQ(Count(rightsOf, {id}), 1);
}

// A role in use: "del" shows the refusal and the link followed directly is refused
// too; an unused role goes with its relations.
TEST_F(AdminGroupsTest, RoleInUseIsNotDeletedEvenByTheDirectLink) {
  const std::string used = dbtest::InsertRole(*db, "used", {"web_access"});
  dbtest::InsertNode(*db, "CT1", used);
  for (const std::string fn : {"del", "realdel"}) {
    TAnswer a = Get("admin/roles/" + fn + "?id=" + used);
    EXPECT_EQ(a.status, 200) << fn;
    EXPECT_NE(a.body.find("Unable to delete role. The role is used by one or more users."), std::string::npos) << fn;
    EXPECT_TRUE(db->GetDatasetByID("ROLES", used)) << fn;
  }
  const std::string unused = dbtest::InsertRole(*db, "unused", {"web_access", "web_forward"});
  TAnswer ask = Get("admin/roles/del?id=" + unused);
  EXPECT_NE(ask.body.find("Should role: <b>unused</b> be deleted?"), std::string::npos) << ask.body;
  EXPECT_EQ(Get("admin/roles/realdel?id=" + unused).status, 303);
  EXPECT_FALSE(db->GetDatasetByID("ROLES", unused));
  EXPECT_EQ(Count("select count(*) from RELROLESRIGHTS where ROLEID = :0", {unused}), 0);
}

// A right granted through the page reaches a logged-in user: the change marks every
// cached session stale, the session reloads its rights when its next request
// releases it, and the request after that has the new right.
TEST_F(AdminGroupsTest, RoleChangeReachesLoggedInSessionsOnTheNextRequest) {
  dbtest::AddPersonAccount(*db, "nurse", {"web_access"});
  const std::string nurse = webtest::LoginCookie(base, "nurse");
  EXPECT_EQ(Get("admin", nurse).status, 404);
  const std::string role = db->GetDatasetByField("ROLES", "name", "role-nurse")->GetItem(0).GetAsString();
  EXPECT_EQ(Post("admin/roles/insert", {{"id", role}, {"name", "role-nurse"}, {"web_access", "t"},
                                        {"admin_isadmin", "t"}})
                .status,
            303);
  Get("", nurse);
  EXPECT_EQ(Get("admin", nurse).status, 200);
}

// The rule form's validation: exact messages in order, the form keeps the posted
// values, nothing is written; a two-letter name is enough.
TEST_F(AdminGroupsTest, AccessRuleValidationMessages) {
  struct TCase {
    std::string name, rule, desc;
    std::vector<std::string> expected;  // in this order
  };
  const TCase cases[] = {
      {"a", "1=1", "", {"Filter name is too short!<br />"}},
      {"", "", "", {"Filter name is too short!<br />", "No Rule defined!<br />"}},
      {std::string(33, 'n'), std::string(1025, '1'), std::string(128, 'd'),
       {"\"Name\" (" + std::string(33, 'n') + ") is too long. Maximum length of this field is 32",
        "\"Rule\" (" + std::string(1025, '1') + ") is too long. Maximum length of this field is 1024",
        "\"Description\" (" + std::string(128, 'd') + ") is too long. Maximum length of this field is 127"}},
  };
  for (const auto& c : cases) {
    events.events.clear();
    TAnswer a = Post("admin/pacsaccess/insert", {{"name", c.name}, {"rule", c.rule}, {"desc", c.desc}});
    ASSERT_EQ(a.status, 200) << c.name;
    size_t last = 0;
    for (const auto& e : c.expected) {
      const size_t at = a.body.find(e);
      EXPECT_NE(at, std::string::npos) << e << "\n" << a.body;
      if (at != std::string::npos) { EXPECT_GT(at, last) << e; }
      last = at == std::string::npos ? last : at;
    }
    EXPECT_TRUE(events.events.empty()) << c.name;
  }
  EXPECT_EQ(Post("admin/pacsaccess/insert", {{"name", "ab"}, {"rule", "1=1"}}).status, 303);
  EXPECT_TRUE(db->GetDatasetByField("PACSACCESSRULES", "name", "ab"));
}

// A rule that does not run over the joined PACS tables is refused with the
// database's message and nothing is stored; one that runs is stored as typed; the
// check cannot write (it runs read-only).
TEST_F(AdminGroupsTest, AccessRuleThatDoesNotRunIsRefusedWithItsMessage) {
  const std::pair<const char*, bool> cases[] = {
      {"p.NOSUCHCOLUMN = 1", false},
      {"st.DCM200020 = ", false},
      {"1=1) --", false},
      {"1=1)) or ((1=1", false},
      {"p.id = ')' /* x */", false},
      {"p.id = ')(' or p.id = 'a''b'", true},
      {"p.id in (select id from patients) and (select count(*) from rdb$database) = 1", true},
      {"se.DCM080060 = 'CT' or i.DCM080018 like '1.%'", true},
  };
  int n = 0;
  for (const auto& [rule, runs] : cases) {
    EXPECT_EQ(CheckPacsAccessRule(*db, rule).empty(), runs) << rule << ": " << CheckPacsAccessRule(*db, rule);
    TAnswer a = Post("admin/pacsaccess/insert", {{"name", "rule" + std::to_string(++n)}, {"rule", rule}});
    EXPECT_EQ(a.status, runs ? 303 : 200) << rule << a.body;
    EXPECT_EQ(static_cast<bool>(db->GetDatasetByField("PACSACCESSRULES", "rule", rule)), runs) << rule;
    if (!runs) {
      EXPECT_NE(a.body.find("The rule does not run: "), std::string::npos) << a.body;
      EXPECT_NE(a.body.find("value=\"" + HtmlEscape(rule) + "\""), std::string::npos) << "rule kept in the form";
    }
  }
  EXPECT_NE(CheckPacsAccessRule(*db, "1=1; delete from patients").size(), 0u);
  EXPECT_NE(CheckPacsAccessRule(*db, "p.id = 'open").size(), 0u);
  EXPECT_NE(CheckPacsAccessRule(*db, "(delete from users) is null").size(), 0u);
}

// A rule a role uses is refused by "del" and by the direct link; an unused one goes.
TEST_F(AdminGroupsTest, AccessRuleInUseIsNotDeleted) {
  const std::string used = dbtest::InsertRow(*db, "PACSACCESSRULES", {{"name", "used"}, {"rule", "1=1"}});
  const std::string role = dbtest::InsertRole(*db, "r", {});
  dbtest::InsertRow(*db, "RELROLESPACSACCESSRULES", {{"roleid", role}, {"pacsaccessruleid", used}});
  for (const std::string fn : {"del", "realdel"}) {
    TAnswer a = Get("admin/pacsaccess/" + fn + "?id=" + used);
    EXPECT_EQ(a.status, 200) << fn;
    EXPECT_NE(a.body.find("Unable to delete PACS access rule. The rule is used by one or more roles."),
              std::string::npos);
    EXPECT_TRUE(db->GetDatasetByID("PACSACCESSRULES", used)) << fn;
  }
  const std::string unused = dbtest::InsertRow(*db, "PACSACCESSRULES", {{"name", "<i>u</i>"}, {"rule", "1=1"}});
  TAnswer ask = Get("admin/pacsaccess/del?id=" + unused);
  EXPECT_NE(ask.body.find("Should PACS access rule: <b>&lt;i&gt;u&lt;/i&gt;</b> be deleted?"), std::string::npos);
  EXPECT_EQ(Get("admin/pacsaccess/realdel?id=" + unused).status, 303);
  EXPECT_FALSE(db->GetDatasetByID("PACSACCESSRULES", unused));
  TAnswer list = Get("admin/pacsaccess");
  EXPECT_NE(list.body.find("PACS Access Rules"), std::string::npos);
  EXPECT_NE(list.body.find(">used<"), std::string::npos) << list.body;
}

// A rule edited in the page reaches a logged-in reader of the role once the
// session has reloaded (the release after the save); the PACS queries apply the
// session's rule texts.
TEST_F(AdminGroupsTest, EditedAccessRuleReachesTheReadersSession) {
  dbtest::AddPersonAccount(*db, "reader", {"web_access"}, {}, {"1=1"});
  const std::string reader = webtest::LoginCookie(base, "reader");
  auto rulesOfSession = [&] {
    TSessionInfo* session = SessionCache().GetSession(reader, *db);
    EXPECT_NE(session, nullptr);
    std::vector<std::string> rules = session ? session->AccessRules : std::vector<std::string>{"<no session>"};
    if (session) SessionCache().ReleaseSession(session, *db);
    return rules;
  };
  EXPECT_EQ(rulesOfSession(), std::vector<std::string>{"1=1"});
  const std::string rule = db->GetDatasetByField("PACSACCESSRULES", "name", "rule-reader")->GetItem(0).GetAsString();
  TAnswer edit = Get("admin/pacsaccess/edit?id=" + rule);
  EXPECT_NE(edit.body.find("Edit rule."), std::string::npos);
  EXPECT_NE(edit.body.find("value=\"1=1\""), std::string::npos);
  EXPECT_EQ(Post("admin/pacsaccess/insert", {{"id", rule}, {"name", "rule-reader"}, {"rule", "se.DCM080060 = 'CT'"}})
                .status,
            303);
  rulesOfSession();  // this release reloads the session's data
  EXPECT_EQ(rulesOfSession(), std::vector<std::string>{"se.DCM080060 = 'CT'"});
}

// The route list shows a new route stopped with "Empty" as its last outcome; the
// status link toggles it (each a ROUTING write the routing control hears); the
// history lists the outcomes; the delete asks first, names the route escaped, and
// keeps the outcomes.
TEST_F(AdminGroupsTest, RoutesAreListedToggledAndDeleted) {
  const std::string receiver = Node("STORE1");
  const std::string route = dbtest::InsertRow(
      *db, "ROUTING", {{"name", "<b>r</b>"}, {"status", "f"}, {"receiver", receiver}, {"rule", ""}});
  const std::string other = dbtest::InsertRow(*db, "ROUTING", {{"name", "second"}, {"status", "t"}});
  dbtest::InsertRow(*db, "ROUTINGSTATUS", {{"routeid", other}, {"lastseriesstatus", "s"}, {"lastseriesuid", "1.2"}});
  TAnswer list = Get("admin/routing");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_TRUE(webtest::Inert(list.body));
  EXPECT_NE(list.body.find("&lt;b&gt;r&lt;/b&gt;"), std::string::npos) << list.body;
  EXPECT_NE(list.body.find("roundred.png"), std::string::npos);
  EXPECT_NE(list.body.find("roundgreen.png"), std::string::npos);
  EXPECT_NE(list.body.find(">Empty<"), std::string::npos) << list.body;
  EXPECT_NE(list.body.find(">Success<"), std::string::npos);
  EXPECT_NE(list.body.find(">STORE1<"), std::string::npos) << "receiver shown by its AE title";
  EXPECT_NE(list.body.find("admin/routing/toggle?id=" + route), std::string::npos) << list.body;

  events.events.clear();
  EXPECT_EQ(Get("admin/routing/toggle?id=" + route).status, 303);
  EXPECT_EQ(db->GetDatasetByID("ROUTING", route)->FieldByName("status")->GetAsString(), "t");
  EXPECT_EQ(Get("admin/routing/toggle?id=" + route).status, 303);
  EXPECT_EQ(db->GetDatasetByID("ROUTING", route)->FieldByName("status")->GetAsString(), "f");
  EXPECT_EQ(events.Count("write ROUTING"), 2);
  EXPECT_EQ(Get("admin/routing/toggle?id=nosuch").status, 303);

  TAnswer history = Get("admin/routing/list?id=" + other);
  ASSERT_EQ(history.status, 200) << history.body;
  EXPECT_NE(history.body.find("<h2>Route second</h2>"), std::string::npos);
  EXPECT_NE(history.body.find(">Success<"), std::string::npos) << history.body;
  EXPECT_NE(Get("admin/routing/list?id=nosuch").body.find("<h2>Route Unknown</h2>"), std::string::npos);

  TAnswer ask = Get("admin/routing/del?id=" + route);
  EXPECT_NE(ask.body.find("Should routing: <b>&lt;b&gt;r&lt;/b&gt;</b> be deleted?"), std::string::npos) << ask.body;
  EXPECT_EQ(Get("admin/routing/realdel?id=" + other).status, 303);
  EXPECT_FALSE(db->GetDatasetByID("ROUTING", other));
  EXPECT_EQ(Count("select count(*) from ROUTINGSTATUS where ROUTEID = :0", {other}), 1);
}

}  // namespace
