// The tools page through a real web instance over a fresh database: the index with
// the blocks of the registered tools only, the tool pages mounted for
// administrators only, and the access-log entry of each request.
#include "web/tools/ToolsHtmlObject.h"

#include <gtest/gtest.h>

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/web/CurlAnswer.h"
#include "testkit/web/PageSiteTest.h"
#include "testkit/web/WebTestSupport.h"
#include "web/admin/AdminHtmlObject.h"

using namespace vexo;
using vexo::webtest::TAnswer;

namespace {

// A tool page as a tool registers itself.
class TProbeToolPage : public TDualMenuHtmlObject {
 public:
  using TDualMenuHtmlObject::TDualMenuHtmlObject;
  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& f) override {
    ResultType = hrString;
    ContentType = "text/html";
    AddBodyMain("<p>probe tool " + f + "</p>");
    ResultString = BuildPage();
    return heNone;
  }
};

class ToolsPageTest : public webtest::TPageSiteTest {
 protected:
  void SetUp() override {
    VEXO_REQUIRE_TOOL("curl");
    OpenSite();
    RegisterAdminFamily();
    RegisterToolsPages();
    for (const char* tool : {"storage", "dbedit"})
      ToolsPages().Register(tool, [](TDynamicHtmlObject* p) { return std::make_unique<TProbeToolPage>(p); });
    StartSite();
    ASSERT_FALSE(base.empty());
    admin = webtest::LoginCookie(base, (dbtest::AddPersonAccount(*db, "boss", {"web_access", "admin_isadmin"}), "boss"));
  }
  void TearDown() override {
    server.StopServer();
    WebPageFamilies().Unregister("admin");
    AdminPages().Unregister("tools");
    ToolsPages().Unregister("storage");
    ToolsPages().Unregister("dbedit");
    AccessLog().SetDatabase(nullptr);
  }
  TAnswer Get(const std::string& cookie, const std::string& path) { return webtest::GetWithCookie(base, path, cookie); }
  int64_t ToolsAccesses() {
    return db->SelectDatasets("select count(*) from ACCESSLIST where MODULE = 'admin' and SUBMODULE = 'tools'", {}, 1)
        ->GetItem(0)
        .GetItem(0)
        .GetAsInteger();
  }

  std::string admin;
};

// admin/tools and admin/tools/main are the index: the warning, then a block with a
// link for each registered tool (the database editor brings two: the editor and
// the backup), none for a tool that is not registered; the menu row has "Tools".
TEST_F(ToolsPageTest, IndexShowsTheBlocksOfTheRegisteredToolsOnly) {
  for (const std::string path : {"admin/tools", "admin/tools/main"}) {
    TAnswer a = Get(admin, path);
    ASSERT_EQ(a.status, 200) << path << a.body;
    EXPECT_NE(a.body.find("<div class=\"adminwelcome\"><h1>Tools</h1></div>"), std::string::npos) << a.body;
    EXPECT_NE(a.body.find("<div class=\"alert alert-warning\" style=\"min-width: 80%\">"), std::string::npos);
    EXPECT_NE(a.body.find("The tools on this side are not intended for regulary usage."), std::string::npos);
    const std::pair<const char*, bool> links[] = {
        {"<a href=\"/admin/tools/storage\">Storage</a>", true},
        {"<a href=\"/admin/tools/dbedit\">DB Edit</a>", true},
        {"<a href=\"/admin/tools/dbedit/backupdb\">Backup Database</a>", true},
        {"/admin/tools/olddataremover", false},
        {"/admin/tools/ceritficates", false},
        {"/admin/tools/testfuzzy", false}};
    for (const auto& [link, shown] : links)
      EXPECT_EQ(a.body.find(link) != std::string::npos, shown) << path << ": " << link;
    EXPECT_NE(a.body.find("Klick the link to start the &quot;Storage&quot; tool."), std::string::npos);
    EXPECT_NE(a.body.find("title=\"\">Tools</a>"), std::string::npos) << "menu entry";
  }
  TAnswer tool = Get(admin, "admin/tools/storage/list");
  ASSERT_EQ(tool.status, 200) << tool.body;
  EXPECT_NE(tool.body.find("probe tool list"), std::string::npos);

  TAnswer unknown = Get(admin, "admin/tools/nothing");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_NE(unknown.body.find("Function not found: "), std::string::npos) << unknown.body;
  EXPECT_GE(ToolsAccesses(), 1);
}

// Without "admin_isadmin" neither the index nor a tool is there.
TEST_F(ToolsPageTest, UserWithoutTheRightGetsFunctionNotFound) {
  const std::string clerk =
      webtest::LoginCookie(base, (dbtest::AddPersonAccount(*db, "clerk", {"web_access"}), "clerk"));
  for (const std::string path : {"admin/tools", "admin/tools/main", "admin/tools/storage"}) {
    TAnswer a = Get(clerk, path);
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_NE(a.body.find("Function not found: "), std::string::npos) << path << a.body;
    EXPECT_EQ(a.body.find("probe tool"), std::string::npos) << path;
    EXPECT_EQ(a.body.find("alert-warning"), std::string::npos) << path;
  }
  EXPECT_EQ(ToolsAccesses(), 0);
}

}  // namespace
