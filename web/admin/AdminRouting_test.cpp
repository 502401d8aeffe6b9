// The route form of the routing administration through a real web instance over a
// fresh database: an administrator logged in with curl posts the form, and the test
// reads what was stored in ROUTING (above all the composed rule text), what the form
// shows again, and where a save returns to.
#include "web/admin/AdminRouting.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "db/DBInterface.h"
#include "notify/RoutingRule.h"
#include "session/SessionCache.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/web/CurlAnswer.h"
#include "testkit/web/PageSiteTest.h"
#include "testkit/web/WebTestSupport.h"
#include "web/HttpUtils.h"
#include "web/admin/AdminHtmlObject.h"

using namespace vexo;
using namespace vexo::testkit;
using vexo::webtest::TAnswer;

namespace {

using TFields = std::vector<std::pair<std::string, std::string>>;

class AdminRoutingTest : public webtest::TPageSiteTest {
 protected:
  void SetUp() override {
    VEXO_REQUIRE_TOOL("curl");
    OpenSite();
    RegisterAdminFamily();
    RegisterRoutingAdminPage();
    StartSite();
    ASSERT_FALSE(base.empty());
    admin = webtest::LoginCookie(base, (dbtest::AddPersonAccount(*db, "boss", {"web_access", "admin_isadmin"}), "boss"));
    receiver = Account("STORE1", "CommonUser", "127.0.0.1", "11112");
  }
  void TearDown() override {
    server.StopServer();
    WebPageFamilies().Unregister("admin");
    AdminPages().Unregister("routing");
    AccessLog().SetDatabase(nullptr);
  }
  // An account of the type with an address; its identifier.
  std::string Account(const std::string& ae, const std::string& type, const std::string& ip, const std::string& port) {
    TUserAccount a;
    a.LoginName = "login-" + ae;
    a.AETitle = ae;
    a.IPAddress = ip;
    a.IPPort = port;
    a.UserType = type;
    a.RoleID = dbtest::InsertRole(*db, "role-" + ae, {});
    std::string id;
    EXPECT_TRUE(db->AddUser(a, &id)) << ae;
    return id;
  }
  TAnswer Get(const std::string& path) { return webtest::GetWithCookie(base, path, admin); }
  TAnswer Post(const std::string& path, const TFields& fields) {
    std::string args = "-H " + ShellQuote("Cookie: vexoserverid=" + admin);
    for (const auto& [k, v] : fields) args += " --data-urlencode " + ShellQuote(k + "=" + v);
    return webtest::Curl(args + " " + ShellQuote(base + path));
  }
  // The form of a new route to the receiver, with the extra fields (which win).
  TFields Form(const TFields& extra) {
    TFields fields = {{"id", ""},          {"name", "CT route"}, {"desc", "to the archive"}, {"receiver", receiver},
                      {"retryminutes", "0"}, {"enhanced", ""},   {"frombegin", "f"},         {"storecommit", "f"}};
    for (const auto& [k, v] : extra) {
      auto it = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == k; });
      if (it != fields.end())
        it->second = v;
      else
        fields.emplace_back(k, v);
    }
    return fields;
  }
  int64_t Routes() { return db->SelectDatasets("select count(*) from ROUTING", {}, 1)->GetItem(0).GetItem(0).GetAsInteger(); }
  std::unique_ptr<TRepDataset> RouteNamed(const std::string& name) {
    return db->GetDatasetByField("ROUTING", "name", name);
  }
  // The value of the selected option of a select, "" when none is selected.
  static std::string Selected(const std::string& html, const std::string& name) {
    const size_t at = html.find("name=\"" + name + "\"");
    if (at == std::string::npos) return "<no select " + name + ">";
    const size_t end = html.find("</select>", at);
    std::smatch m;
    const std::string select = html.substr(at, end - at);
    if (!std::regex_search(select, m, std::regex("<option value=\"([^\"]*)\" selected=\"selected\">"))) return "";
    std::string value = m[1];
    for (const auto& [entity, c] : {std::pair<const char*, const char*>{"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}})
      value = std::regex_replace(value, std::regex(entity), c);
    return value;
  }
  static std::string InputValue(const std::string& html, const std::string& name) {
    std::smatch m;
    std::regex input("<input[^>]*name=\"" + std::regex_replace(name, std::regex("\\."), "\\.") +
                     "\"[^>]*value=\"([^\"]*)\"");
    return std::regex_search(html, m, input) ? std::string(m[1]) : "<no input " + name + ">";
  }

  std::string admin, receiver;
};

// The stored rule text for a table of form inputs: the parts in their fixed order,
// the whole-day flag only with an activity time, weekday digits Monday first in the
// form but stored in digit order, text conditions with an optional similarity and
// number-and-date conditions in the stored number and date forms. Rows with a tag
// but no value (or the other way round) make no condition.
TEST_F(AdminRoutingTest, TheSaveStoresTheRuleTextComposedFromTheForm) {
  struct TCase {
    const char* what;
    TFields fields;
    std::string rule;
  };
  const std::vector<TCase> cases = {
      {"nothing restricted", {}, ""},
      {"sender, hours, whole day and weekdays",
       {{"inaetitle", "MOD1"},
        {"activetime", "08:00-18:00"},
        {"routewholedayintimerange", "t"},
        {"weekdays.2", "t"},
        {"weekdays.3", "t"},
        {"weekdays.4", "t"},
        {"weekdays.5", "t"},
        {"weekdays.6", "t"}},
       "$AETiltle=MOD1,$ActiveTime=08:00-18:00,$WholeDay=TRUE,$Weekdays=23456"},
      {"whole day without hours is not stored", {{"routewholedayintimerange", "t"}, {"weekdays.1", "t"}},
       "$Weekdays=1"},
      {"text conditions, exact and similar",
       {{"df.0.tag", "00080060"},
        {"df.0.val", "CT"},
        {"df.0.per", "-1"},
        {"df.1.tag", "00100010"},
        {"df.1.val", "DOE^JOHN"},
        {"df.1.per", "80"},
        {"df.2.tag", "00081030"},
        {"df.2.val", ""},
        {"df.2.per", "-1"}},
       "00080060=CT,00100010=DOE^JOHN.80"},
      {"number and date conditions in the stored forms",
       {{"dfn.0.tag", "00201209"},
        {"dfn.0.val", " 10 "},
        {"dfn.0.co", ">="},
        {"dfn.1.tag", "00080020"},
        {"dfn.1.val", "15-12-2026"},
        {"dfn.1.co", "<"},
        {"dfn.2.tag", "00180050"},
        {"dfn.2.val", "2.5"},
        {"dfn.2.co", "!="}},
       "00201209=10/>=,00080020=2026-12-15/<,00180050=2.5/!="},
      {"a value without a tag is no condition", {{"df.0.tag", ""}, {"df.0.val", "CT"}, {"dfn.0.val", "3"}}, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "route " + std::to_string(n++);
    TFields fields = Form({{"name", name + "b"}});
    fields.insert(fields.end(), c.fields.begin(), c.fields.end());
    TAnswer saved = Post("admin/routing/insert", fields);
    ASSERT_EQ(saved.status, 303) << saved.body;
    auto row = RouteNamed(name + "b");
    ASSERT_TRUE(row);
    EXPECT_EQ(c.rule, RowFieldText(*row, "rule"));
    EXPECT_EQ("f", RowFieldText(*row, "status")) << "a new route starts stopped";
  }
  auto row = RouteNamed("route 0b");
  ASSERT_TRUE(row);
  EXPECT_EQ(receiver, RowFieldText(*row, "receiver"));
  EXPECT_EQ("to the archive", RowFieldText(*row, "description"));
  EXPECT_EQ("0", RowFieldText(*row, "retryminutes"));
}

// The form shows a stored route again: selects by value, the weekday boxes, the
// first three conditions of each kind, number-and-date values in the user's format;
// saving it unchanged keeps only those three.
TEST_F(AdminRoutingTest, TheEditFormShowsTheStoredRouteAndSavingKeepsItsRule) {
  const std::string rule =
      "$AETiltle=MOD1,$ActiveTime=07:00-19:00,$WholeDay=TRUE,$Weekdays=27,00080060=CT,00100010=DOE.90,"
      "00081030=HEAD,00180015=SKULL,00080020=2026-12-15/>=,00201209=10/<";
  Account("MOD1", "DICOMModality", "127.0.0.1", "104");
  const std::string id = dbtest::InsertRow(
      *db, "ROUTING",
      {{"name", "stored"}, {"status", "t"}, {"receiver", receiver}, {"rule", rule}, {"retryminutes", "15"},
       {"enhanced", "prior"}, {"frombegin", "t"}, {"storecommit", "f"}});
  TAnswer page = Get("admin/routing/edit?id=" + id);
  ASSERT_EQ(page.status, 200) << page.body;
  const std::string& html = page.body;
  EXPECT_NE(html.find("Edit routing."), std::string::npos);
  const std::pair<const char*, const char*> selects[] = {
      {"receiver", receiver.c_str()}, {"retryminutes", "15"},  {"enhanced", "prior"},     {"frombegin", "t"},
      {"storecommit", "f"},           {"inaetitle", "MOD1"},   {"routewholedayintimerange", "t"},
      {"df.0.tag", "00080060"},       {"df.1.tag", "00100010"}, {"df.1.per", "90"},       {"df.2.tag", "00081030"},
      {"dfn.0.tag", "00080020"},      {"dfn.0.co", ">="},       {"dfn.1.tag", "00201209"}, {"dfn.1.co", "<"},
      {"dfn.2.tag", ""}};
  for (const auto& [name, value] : selects) EXPECT_EQ(value, Selected(html, name)) << name;
  EXPECT_EQ("07:00-19:00", InputValue(html, "activetime"));
  EXPECT_EQ("15-12-2026", InputValue(html, "dfn.0.val"));
  EXPECT_EQ("10", InputValue(html, "dfn.1.val"));
  EXPECT_EQ("CT", InputValue(html, "df.0.val"));
  EXPECT_EQ("DOE", InputValue(html, "df.1.val"));
  EXPECT_EQ("HEAD", InputValue(html, "df.2.val"));
  EXPECT_EQ(html.find("name=\"df.3.tag\""), std::string::npos) << "a fourth text condition is not shown";
  for (const char* day : {"weekdays.2", "weekdays.7"})
    EXPECT_TRUE(std::regex_search(html, std::regex(std::string("name=\"") + day + "\"[^>]*checked"))) << day;
  EXPECT_FALSE(std::regex_search(html, std::regex("name=\"weekdays.3\"[^>]*checked")));
  // The receiver select offers only accounts of the receiving types with an address.
  EXPECT_EQ(html.find(">MOD1</option>", html.find("name=\"receiver\"")),
            html.find(">MOD1</option>", html.find("name=\"inaetitle\"")));

  TAnswer saved = Post("admin/routing/insert",
                       {{"id", id}, {"name", "stored"}, {"desc", ""}, {"receiver", receiver}, {"retryminutes", "15"},
                        {"enhanced", "prior"}, {"frombegin", "t"}, {"storecommit", "f"}, {"inaetitle", "MOD1"},
                        {"activetime", "07:00-19:00"}, {"routewholedayintimerange", "t"}, {"weekdays.2", "t"},
                        {"weekdays.7", "t"}, {"df.0.tag", "00080060"}, {"df.0.val", "CT"}, {"df.0.per", "-1"},
                        {"df.1.tag", "00100010"}, {"df.1.val", "DOE"}, {"df.1.per", "90"}, {"df.2.tag", "00081030"},
                        {"df.2.val", "HEAD"}, {"df.2.per", "-1"}, {"dfn.0.tag", "00080020"},
                        {"dfn.0.val", "15-12-2026"}, {"dfn.0.co", ">="}, {"dfn.1.tag", "00201209"},
                        {"dfn.1.val", "10"}, {"dfn.1.co", "<"}});
  ASSERT_EQ(saved.status, 303) << saved.body;
  auto row = db->GetDatasetByID("ROUTING", id);
  EXPECT_EQ(
      "$AETiltle=MOD1,$ActiveTime=07:00-19:00,$WholeDay=TRUE,$Weekdays=27,00080060=CT,00100010=DOE.90,"
      "00081030=HEAD,00080020=2026-12-15/>=,00201209=10/<",
      RowFieldText(*row, "rule"));
  EXPECT_EQ("t", RowFieldText(*row, "status")) << "an update keeps the route's state";
  EXPECT_EQ(1, Routes());
}

// A text condition's value is kept as typed: saved as an exact match, "1.5T" and
// "3.0T" are neither cut at their dot nor read as a similarity, and a value with a
// comma is one value that adds no part to the rule; the form shows each again as
// typed, with its own similarity choice.
TEST_F(AdminRoutingTest, ConditionValuesAreStoredAndShownAsTyped) {
  const std::pair<std::string, std::string> typed[] = {
      {"1.5T", "-1"}, {"3.0T", "-1"}, {"T2 AX 3.0T", "80"}, {"CT,$AETiltle=EVIL", "-1"}};
  int n = 0;
  for (const auto& [value, percent] : typed) {
    SCOPED_TRACE(value);
    const std::string name = "typed " + std::to_string(n++);
    TAnswer saved = Post("admin/routing/insert",
                         Form({{"name", name}, {"df.0.tag", "0008103E"}, {"df.0.val", value}, {"df.0.per", percent}}));
    ASSERT_EQ(saved.status, 303) << saved.body;
    auto row = RouteNamed(name);
    ASSERT_TRUE(row);
    TRoutingRule rule;
    ASSERT_TRUE(rule.DecodeRuleText(RowFieldText(*row, "rule"))) << RowFieldText(*row, "rule");
    ASSERT_EQ(rule.GetStringConditionCount(), 1) << RowFieldText(*row, "rule");
    EXPECT_EQ(rule.GetStringConditionValue(0), value);
    EXPECT_EQ(std::to_string(rule.GetStringConditionPercent(0)), percent);
    EXPECT_EQ(rule.AETitle, "");
    TAnswer page = Get("admin/routing/edit?id=" + RowFieldText(*row, "id"));
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_EQ(HtmlEscape(value), InputValue(page.body, "df.0.val"));
    EXPECT_EQ(percent, Selected(page.body, "df.0.per"));
  }
}

// "One Day" is 1440 minutes: the form offers and stores that, and a route stored with
// the 144 of earlier forms shows "One Day" chosen.
TEST_F(AdminRoutingTest, TheRetryChoiceOneDayIs1440MinutesAndAStored144IsShownAsIt) {
  TAnswer form = Get("admin/routing/add");
  ASSERT_EQ(form.status, 200) << form.body;
  EXPECT_NE(form.body.find("<option value=\"1440\">One Day</option>"), std::string::npos) << form.body;
  EXPECT_EQ(form.body.find("<option value=\"144\">"), std::string::npos);
  ASSERT_EQ(Post("admin/routing/insert", Form({{"name", "daily"}, {"retryminutes", "1440"}})).status, 303);
  auto saved = RouteNamed("daily");
  ASSERT_TRUE(saved);
  EXPECT_EQ("1440", RowFieldText(*saved, "retryminutes"));
  const std::string old = dbtest::InsertRow(
      *db, "ROUTING", {{"name", "older"}, {"status", "t"}, {"receiver", receiver}, {"retryminutes", "144"}});
  TAnswer page = Get("admin/routing/edit?id=" + old);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ("1440", Selected(page.body, "retryminutes"));
}

// The pages of a route that no longer exists (deleted in another window, or reached
// by the back button) answer 404 with a page that says so, and change nothing.
TEST_F(AdminRoutingTest, PagesOfARouteThatDoesNotExistAnswer404SayingSo) {
  const std::string id = dbtest::InsertRow(*db, "ROUTING", {{"name", "gone"}, {"status", "f"}, {"receiver", receiver}});
  ASSERT_TRUE(db->DeleteDataset("ROUTING", id));
  const std::pair<const char*, std::function<TAnswer()>> cases[] = {
      {"edit page", [&] { return Get("admin/routing/edit?id=" + id); }},
      {"delete page", [&] { return Get("admin/routing/del?id=" + id); }},
      {"save of its edit form", [&] { return Post("admin/routing/insert", Form({{"id", id}, {"name", "gone"}})); }},
  };
  for (const auto& [what, request] : cases) {
    SCOPED_TRACE(what);
    TAnswer answer = request();
    EXPECT_EQ(answer.status, 404) << answer.body;
    EXPECT_NE(answer.body.find("The route does not exist."), std::string::npos) << answer.body;
    EXPECT_EQ(answer.body.find("Exception"), std::string::npos) << answer.body;
    EXPECT_EQ(0, Routes());
  }
}

// Every refused input shows the form again with its message (each followed by
// "<br />") and writes nothing, including inputs that would smuggle parts into the
// rule text.
TEST_F(AdminRoutingTest, RefusedInputsShowTheFormWithTheirMessagesAndWriteNothing) {
  const std::string unaddressed = Account("NOADDR", "CommonUser", "", "");
  const std::string modality = Account("MOD2", "DICOMModality", "127.0.0.1", "104");
  struct TCase {
    const char* what;
    TFields fields;
    std::vector<std::string> messages;
  };
  const std::vector<TCase> cases = {
      {"short name and no receiver", {{"name", "x"}, {"receiver", ""}},
       {"Routing name is too short!<br />", "No receiver defined!<br />"}},
      {"receiver without address", {{"receiver", unaddressed}}, {"No receiver defined!<br />"}},
      {"receiver of a type that receives no routes", {{"receiver", modality}}, {"No receiver defined!<br />"}},
      {"retry not a number", {{"retryminutes", "soon"}}, {"Connection error retry wrong value.<br />"}},
      {"single time", {{"activetime", "08:00"}}, {"Activity time has to be a time range!<br />"}},
      {"hours out of range", {{"activetime", "25:00-26:00"}}, {"Failed to convert time<br />"}},
      {"similarity not a number", {{"df.0.tag", "00080060"}, {"df.0.val", "CT"}, {"df.0.per", "most"}},
       {"Worng fuzzy search percentage.<br />"}},
      {"number not readable", {{"dfn.0.tag", "00201209"}, {"dfn.0.val", "ten"}, {"dfn.0.co", "="}},
       {"Unable to set dicom value \"ten\".<br />"}},
      {"date not readable", {{"dfn.0.tag", "00080020"}, {"dfn.0.val", "32-13-2026"}, {"dfn.0.co", "="}},
       {"Unable to set dicom value \"32-13-2026\".<br />"}},
      {"comma in the sender", {{"inaetitle", "A,00080060=MR"}}, {"must not contain a comma.<br />"}},
      {"operator outside the list", {{"dfn.0.tag", "00201209"}, {"dfn.0.val", "1"}, {"dfn.0.co", "=,X=1"}},
       {"Unknown comparison operator \"=,X=1\".<br />"}},
      {"tag that is no tag", {{"df.0.tag", "0008,X=1"}, {"df.0.val", "CT"}, {"df.0.per", "-1"}},
       {"Unknown DICOM field \"0008,X=1\".<br />"}},
      {"name too long", {{"name", std::string(33, 'n')}},
       {"The input for the field \"Name\" (" + std::string(33, 'n') +
        ") is too long. Maximum length of this field is 32<br />"}},
      {"sender is the receiver", {{"inaetitle", "STORE1"}}, {"Incoming modality and receiver are identical.<br />"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TAnswer answer = Post("admin/routing/insert", Form(c.fields));
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_NE(answer.body.find("alert alert-danger"), std::string::npos);
    for (const auto& m : c.messages) EXPECT_NE(answer.body.find(m), std::string::npos) << m << "\n" << answer.body;
    EXPECT_NE(answer.body.find("name=\"name\""), std::string::npos) << "the form again";
    EXPECT_EQ(0, Routes());
  }
}

// Names, descriptions and posted values are escaped wherever the pages write them.
TEST_F(AdminRoutingTest, RouteNamesAndPostedValuesAreWrittenEscaped) {
  const std::string hostile = webtest::kHostile;
  ASSERT_EQ(Post("admin/routing/insert", Form({{"name", hostile}, {"desc", hostile}})).status, 303);
  auto row = RouteNamed(hostile);
  ASSERT_TRUE(row);
  for (const std::string& path : {std::string("admin/routing"), "admin/routing/edit?id=" + RowFieldText(*row, "id"),
                                  "admin/routing/del?id=" + RowFieldText(*row, "id")}) {
    TAnswer page = Get(path);
    ASSERT_EQ(page.status, 200) << path;
    EXPECT_TRUE(webtest::Inert(page.body)) << path << "\n" << page.body;
    EXPECT_NE(page.body.find("&lt;img src=x"), std::string::npos) << path;
  }
  TAnswer refused = Post("admin/routing/insert", Form({{"name", hostile}, {"df.0.tag", "00080060"},
                                                       {"df.0.val", hostile + ","}, {"activetime", hostile}}));
  ASSERT_EQ(refused.status, 200);
  EXPECT_TRUE(webtest::Inert(refused.body)) << refused.body;
}

// Option captions are escaped once, where the option is written: the DICOM field lists
// of the conditions, the enhanced routing attributes and AE titles read as typed
// ("Patient's Name", not "Patient&apos;s Name").
TEST_F(AdminRoutingTest, OptionCaptionsAreEscapedOnce) {
  const std::string odd = Account("O'HARA&CO", "CommonUser", "127.0.0.1", "11113");
  TAnswer form = Get("admin/routing/add");
  ASSERT_EQ(form.status, 200) << form.body;
  const std::string& html = form.body;
  // The markup of the caption of the option of the value in the select named name.
  auto caption = [&](const std::string& name, const std::string& value) -> std::string {
    const size_t at = html.find("name=\"" + name + "\"");
    if (at == std::string::npos) return "<no select " + name + ">";
    const std::string select = html.substr(at, html.find("</select>", at) - at);
    const size_t option = select.find("<option value=\"" + HtmlEscape(value) + "\"");
    if (option == std::string::npos) return "<no option " + value + ">";
    const size_t start = select.find('>', option) + 1;
    return select.substr(start, select.find("</option>", start) - start);
  };
  const struct {
    const char* select;
    std::string value, caption;
  } cases[] = {
      {"df.0.tag", "00100010", "Patient's Name"},
      {"enhanced", "00081070", "Operators' Name"},
      {"dfn.0.tag", "00101010", "Patient's Age"},
      {"enhanced", "00080090", "Referring Physician's Name"},
      {"receiver", odd, "O'HARA&CO"},
      {"inaetitle", "O'HARA&CO", "O'HARA&CO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.select) + " " + c.caption);
    EXPECT_EQ(caption(c.select, c.value), HtmlEscape(c.caption));
  }
  EXPECT_FALSE(std::regex_search(html, std::regex("&amp;(apos|quot|lt|gt|amp);"))) << "escaped twice";
}

// A save returns to "backurl" only when it is a path below this server's base path.
TEST_F(AdminRoutingTest, BackUrlIsFollowedOnlyAsARelativePathOfThisServer) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "/admin/routing"},
      {"admin/routing/list?id=7", "/admin/routing/list?id=7"},
      {"/evil.example/x", "/admin/routing"},
      {"\\\\evil.example", "/admin/routing"},
      {"admin\r\nSet-Cookie: a=b", "/admin/routing"},
      {"http://evil.example/", "/http://evil.example/"},
  };
  int n = 0;
  for (const auto& [back, target] : cases) {
    SCOPED_TRACE(back);
    TFields fields = Form({{"name", "back " + std::to_string(n++)}});
    if (!back.empty()) fields.emplace_back("backurl", back);
    TAnswer answer = Post("admin/routing/insert", fields);
    ASSERT_EQ(answer.status, 303) << answer.body;
    const std::string location = answer.Header("location");
    const std::string path = location.starts_with("http") ? location.substr(location.find('/', 8)) : location;
    EXPECT_EQ(target, path) << location;
    EXPECT_EQ(std::string::npos, answer.Header("set-cookie").find("a=b"));
  }
  // The add form carries the target along to the save.
  TAnswer form = Get("admin/routing/add?backurl=admin%2Frouting%2Flist%3Fid%3D7");
  EXPECT_EQ("admin/routing/list?id=7", InputValue(form.body, "backurl"));
}

}  // namespace
