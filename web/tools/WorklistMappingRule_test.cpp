// The worklist mapping rule editor through a real web instance over a fresh
// database: the form, the test of a rule by the mapper, the one shared rule row it
// inserts or updates, and the restart request.
#include "web/tools/WorklistMappingRule.h"

#include <gtest/gtest.h>

#include <exception>
#include <utility>
#include <vector>

#include "db/DBInterface.h"
#include "db/RowRecord.h"
#include "hl7/HL7Control.h"
#include "hl7/HL7ToDICOMMapper.h"
#include "testkit/web/CurlAnswer.h"
#include "testkit/web/PageSiteTest.h"
#include "testkit/web/WebTestSupport.h"
#include "web/HttpUtils.h"
#include "web/admin/AdminHtmlObject.h"
#include "web/tools/ToolsHtmlObject.h"

using namespace vexo;
using vexo::webtest::TAnswer;

namespace {

const std::string kRuleA =
    R"J({"mapping": [{"mapper": "direct", "data": {"tag": "(0010,0020)", "params": [105, 0]}}]})J";
// Mapper names the mapper does not know are skipped, so the rule passes the test.
const std::string kRuleB = R"J({"version": 2, "mapping": [{"mapper": "nosuchmapper"}]})J";

// The message the mapper raises for the text; "" when it loads.
std::string MapperMessage(const std::string& text) {
  try {
    THL7ToDICOMMapper mapper;
    mapper.LoadFromJSON(text);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

class WorklistMappingRulePageTest : public webtest::TPageSiteTest {
 protected:
  void SetUp() override {
    VEXO_REQUIRE_TOOL("curl");
    OpenSite();
    RegisterAdminFamily();
    RegisterToolsPages();
    RegisterWorklistMappingRulePage();
    server.SetOnRestartRequest([this](void*, int mode) { restarts.push_back(mode); });
    StartSite();
    ASSERT_FALSE(base.empty());
    admin = webtest::LoginCookie(base, (dbtest::AddPersonAccount(*db, "boss", {"web_access", "admin_isadmin"}), "boss"));
  }
  void TearDown() override {
    server.StopServer();
    WebPageFamilies().Unregister("admin");
    AdminPages().Unregister("tools");
    ToolsPages().Unregister("worklistmappingrule");
    AccessLog().SetDatabase(nullptr);
  }
  TAnswer Get(const std::string& path) { return webtest::GetWithCookie(base, "admin/tools/worklistmappingrule" + path, admin); }
  TAnswer Save(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string args = "-H " + testkit::ShellQuote("Cookie: vexoserverid=" + admin);
    for (const auto& [name, value] : fields) args += " --data-urlencode " + testkit::ShellQuote(name + "=" + value);
    return webtest::Curl(args + " " + testkit::ShellQuote(base + "admin/tools/worklistmappingrule/insert"));
  }
  // DATA of every row of the rule's module and name, with or without user.
  std::vector<std::string> RuleRows() {
    auto rows = db->GetDatasetsByFields("USERDATA", {"MODULE", "NAME"}, {"worklist", "mappingrule"}, 10, "ID");
    std::vector<std::string> data;
    for (size_t i = 0; i < rows->Count(); ++i) data.push_back(RowFieldText(rows->GetItem(i), "DATA"));
    return data;
  }
  // The value of the form's text area and hidden id.
  static std::string TextArea(const std::string& body) {
    const size_t open = body.find('>', body.find("<textarea")) + 1;
    return body.substr(open, body.find("</textarea>", open) - open);
  }
  static std::string HiddenID(const std::string& body) {
    const size_t input = body.find("name=\"id\"");
    if (input == std::string::npos) return "<none>";
    const size_t start = body.rfind("<input", input), value = body.find("value=\"", start) + 7;
    return body.substr(value, body.find('"', value) - value);
  }

  std::string admin;
  std::vector<int> restarts;
};

// The form without a rule, with the shared rule (escaped), never with a user's row
// of the same name; "message" escaped; the restart box on request; unknown functions.
TEST_F(WorklistMappingRulePageTest, FormShowsTheSharedRuleAndTheBoxes) {
  dbtest::InsertRow(*db, "USERDATA", {{"USERID", "someuser"}, {"MODULE", "worklist"}, {"NAME", "mappingrule"},
                                      {"DATA", "a user's row"}});
  for (const std::string path : {"", "/showmain"}) {
    TAnswer empty = Get(path);
    ASSERT_EQ(empty.status, 200) << path << empty.body;
    EXPECT_NE(empty.body.find("Edit worklist mapping rule"), std::string::npos) << path;
    EXPECT_NE(empty.body.find("action=\"/admin/tools/worklistmappingrule/insert\""), std::string::npos) << empty.body;
    EXPECT_NE(empty.body.find(">Save<"), std::string::npos) << empty.body;
    EXPECT_NE(empty.body.find("rows=\"20\""), std::string::npos) << empty.body;
    EXPECT_EQ(TextArea(empty.body), "") << path;
    EXPECT_EQ(HiddenID(empty.body), "") << path;
    EXPECT_EQ(empty.body.find("alert"), std::string::npos) << path;
  }

  const std::string hostileRule = std::string("{\"mapping\": []} ") + webtest::kHostile;
  const std::string id = dbtest::InsertRow(*db, "USERDATA", {{"MODULE", "worklist"}, {"NAME", "mappingrule"},
                                                             {"DATATYPE", "template"}, {"DATA", hostileRule}});
  TAnswer shown = Get("?restart=t&message=" + UrlEncode(webtest::kHostile));
  ASSERT_EQ(shown.status, 200) << shown.body;
  EXPECT_EQ(TextArea(shown.body), HtmlEscape(hostileRule));
  EXPECT_EQ(HiddenID(shown.body), HtmlEscape(id));
  EXPECT_TRUE(webtest::Inert(shown.body)) << shown.body;
  EXPECT_NE(shown.body.find("<div class=\"alert alert-info\">" + HtmlEscape(webtest::kHostile) + "</div>"),
            std::string::npos)
      << shown.body;
  EXPECT_NE(shown.body.find("In order to apply any changes made, the server needed to be restarted!"),
            std::string::npos);
  EXPECT_NE(shown.body.find("href=\"/admin/tools/worklistmappingrule/restart\""), std::string::npos) << shown.body;
  EXPECT_EQ(Get("?restart=f").body.find("/admin/tools/worklistmappingrule/restart"), std::string::npos);

  TAnswer unknown = Get("/other");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_NE(unknown.body.find("Function not found: other"), std::string::npos) << unknown.body;
  EXPECT_TRUE(restarts.empty());
}

// A rule the mapper refuses is shown again, trimmed, with the mapper's message and
// nothing is stored; good rules are trimmed and stored in the one shared row, with
// or without the form's id; an empty rule is stored untested.
TEST_F(WorklistMappingRulePageTest, SaveTestsTheRuleAndKeepsOneSharedRow) {
  const struct {
    const char* label;
    std::string rule;
  } refused[] = {
      {"no JSON", " \n\t{not json \r\n"},
      {"no mapping", R"J({"version": 2})J"},
      {"mapper without data", R"J({"mapping": [{"mapper": "direct"}]})J"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.label);
    const std::string trimmed = Trim(c.rule), message = MapperMessage(trimmed);
    ASSERT_FALSE(message.empty());
    TAnswer answer = Save({{"id", ""}, {"rule", c.rule}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_NE(answer.body.find("<div class=\"alert alert-danger\">" +
                               HtmlEscape("Exception while testing rule. Message: \"" + message + "\"") + "</div>"),
              std::string::npos)
        << answer.body;
    EXPECT_EQ(TextArea(answer.body), HtmlEscape(trimmed));
    EXPECT_EQ(HiddenID(answer.body), "");
    EXPECT_TRUE(RuleRows().empty());
  }

  // The first save inserts, trimmed of blanks and line breaks on both sides.
  TAnswer first = Save({{"id", ""}, {"rule", "\r\n  " + kRuleA + " \n\t\n"}});
  ASSERT_EQ(first.status, 303) << first.body;
  EXPECT_EQ(first.Header("location"), "/admin/tools/worklistmappingrule?restart=t");
  EXPECT_EQ(RuleRows(), std::vector<std::string>{kRuleA});
  auto row = FindWorklistMappingRuleRow(*db);
  ASSERT_TRUE(row);
  const std::string id = RowFieldText(*row, "ID");
  EXPECT_EQ(RowFieldText(*row, "DATATYPE"), "template");
  EXPECT_EQ(RowFieldText(*row, "USERID"), "");
  EXPECT_EQ(LoadWorklistMappingRule(*db), kRuleA);
  EXPECT_EQ(HiddenID(Get("").body), id);

  // A form opened before the first save (no id) updates that row.
  ASSERT_EQ(Save({{"id", ""}, {"rule", kRuleB}}).status, 303);
  EXPECT_EQ(RuleRows(), std::vector<std::string>{kRuleB});
  // A refused rule leaves the stored one as it is.
  EXPECT_EQ(Save({{"id", id}, {"rule", "{"}}).status, 200);
  EXPECT_EQ(LoadWorklistMappingRule(*db), kRuleB);
  ASSERT_EQ(Save({{"id", id}, {"rule", kRuleA}}).status, 303);
  EXPECT_EQ(RuleRows(), std::vector<std::string>{kRuleA});
  ASSERT_EQ(Save({{"id", id}, {"rule", " \n "}}).status, 303);
  EXPECT_EQ(RuleRows(), std::vector<std::string>{""});
  EXPECT_EQ(LoadWorklistMappingRule(*db), "");
  row = FindWorklistMappingRuleRow(*db);
  ASSERT_TRUE(row);
  EXPECT_EQ(RowFieldText(*row, "ID"), id);
}

// An id that names no row, or a row that is not the shared rule, fails the request
// and changes nothing.
TEST_F(WorklistMappingRulePageTest, SaveUnderAForeignIdChangesNothing) {
  const std::string userRow = dbtest::InsertRow(
      *db, "USERDATA", {{"USERID", "someuser"}, {"MODULE", "worklist"}, {"NAME", "mappingrule"}, {"DATA", "mine"}});
  const std::string templateRow = dbtest::InsertRow(
      *db, "USERDATA", {{"DATATYPE", "template"}, {"MODULE", "viewermail"}, {"NAME", "invite"}, {"DATA", "Hello"}});
  for (const std::string& id : {std::string("no-such-row"), userRow, templateRow}) {
    SCOPED_TRACE(id);
    TAnswer answer = Save({{"id", id}, {"rule", kRuleA}});
    EXPECT_EQ(answer.status, 500) << answer.body;
    EXPECT_NE(answer.body.find("No worklist mapping rule with id"), std::string::npos) << answer.body;
  }
  EXPECT_EQ(RowFieldText(*db->GetDatasetByID("USERDATA", userRow), "DATA"), "mine");
  EXPECT_EQ(RowFieldText(*db->GetDatasetByID("USERDATA", templateRow), "DATA"), "Hello");
  EXPECT_FALSE(FindWorklistMappingRuleRow(*db));
}

// Restart asks for a plain restart and leads to the stored rule with the message.
TEST_F(WorklistMappingRulePageTest, RestartRequestsAPlainRestart) {
  ASSERT_EQ(Save({{"id", ""}, {"rule", kRuleA}}).status, 303);
  TAnswer restart = Get("/restart");
  EXPECT_EQ(restart.status, 303);
  EXPECT_EQ(restart.Header("location"), "/admin/tools/worklistmappingrule?message=Performing%20restart...");
  EXPECT_EQ(restarts, std::vector<int>{0});
  TAnswer after = Get("?message=Performing%20restart...");
  EXPECT_NE(after.body.find("<div class=\"alert alert-info\">Performing restart...</div>"), std::string::npos)
      << after.body;
  EXPECT_EQ(TextArea(after.body), HtmlEscape(kRuleA));
}

}  // namespace
