// The factory reset page through a real web instance: the explanation and form,
// and which confirmations request which restart mode (recorded instead of run).
#include "web/tools/FactoryReset.h"

#include <gtest/gtest.h>

#include "db/AccessLog.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/web/CurlAnswer.h"
#include "testkit/web/PageSiteTest.h"
#include "testkit/web/WebTestSupport.h"
#include "web/HttpUtils.h"
#include "web/admin/AdminHtmlObject.h"
#include "web/tools/ToolsHtmlObject.h"

using namespace vexo;
using testkit::ShellQuote;
using vexo::webtest::TAnswer;

namespace {

// Each test gets its own running site with the page hung below "admin" and "tools", plus a
// logged-in administrator whose cookie is kept in admin. A confirmed reset ends in restarts as a
// plain number, so a test can check both that a restart was asked for and with which mode.
class FactoryResetPageTest : public webtest::TPageSiteTest {
 protected:
  void SetUp() override {
    VEXO_REQUIRE_TOOL("curl");
    OpenSite();
    RegisterAdminFamily();
    RegisterToolsPages();
    RegisterFactoryResetPage();
    StartSite();
    // The handler must be in place before a test sends its first request. It captures this, so the
    // server has to be stopped before the fixture goes, which TearDown does first.
    server.SetOnRestartRequest([this](void*, int mode) { restarts.push_back(mode); });
    ASSERT_FALSE(base.empty());
    // The comma expression creates the account first, drops that call's result and then passes
    // "boss" as the login name, so the account exists by the time LoginCookie runs.
    admin = webtest::LoginCookie(base, (dbtest::AddPersonAccount(*db, "boss", {"web_access", "admin_isadmin"}), "boss"));
  }
  void TearDown() override {
    // Stopping comes first because a request still running could use the page registrations and
    // the database that are taken away below.
    server.StopServer();
    WebPageFamilies().Unregister("admin");
    AdminPages().Unregister("tools");
    ToolsPages().Unregister("factoryreset");
    AccessLog().SetDatabase(nullptr);
  }
  TAnswer Get(const std::string& cookie, const std::string& path) { return webtest::GetWithCookie(base, path, cookie); }

  std::string admin;
  std::vector<int> restarts;
};

// The heading, the four lines, the form (confirmation empty, "False" selected) and
// the escaped boxes of "message" and "error"; "main" shows the same; other names
// are not found, and a user without the administrator's right finds nothing.
TEST_F(FactoryResetPageTest, MainShowsExplanationFormAndEscapedBoxes) {
  // Both parameters carry the same hostile markup, but the error gets a leading "E", so a swapped
  // message and error box would be noticed.
  TAnswer page = Get(admin, "admin/tools/factoryreset?message=" + UrlEncode(webtest::kHostile) + "&error=" +
                                UrlEncode(std::string("E") + webtest::kHostile));
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_TRUE(webtest::Inert(page.body)) << page.body;
  // The fragments are compared as the page writes them, odd spellings included, so a wording
  // changed on the page has to be changed here too. Their order in the page is not checked.
  for (const std::string& text :
       {std::string("<div class=\"adminwelcome\"><h1>Factory Reset</h1></div>"),
        std::string("<div class=\"message\">&lt;img src=x onerror=alert(1)&gt;"),
        std::string("<div class=\"error\">E&lt;img src=x onerror=alert(1)&gt;"),
        std::string("This tool will allow you to delete all stored data."),
        std::string("It can be seletced if the users data will be kept."),
        std::string("The program needs to restart and may be unresponse for quite some time."),
        std::string("you have to enter an upper case &quot;yes&quot; in the confirmation field."),
        std::string("action=\"/admin/tools/factoryreset/realfactoryreset\""), std::string("name=\"fr_confirm\""),
        std::string("Please confirm the factory reset."), std::string("Should the users data been also deleted?."),
        std::string("<option value=\"false\" selected"), std::string("<option value=\"true\">True</option>")})
    EXPECT_NE(page.body.find(text), std::string::npos) << text << "\n" << page.body;
  EXPECT_NE(Get(admin, "admin/tools/factoryreset/main").body.find("name=\"fr_deluser\""), std::string::npos);
  TAnswer unknown = Get(admin, "admin/tools/factoryreset/foo");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_NE(unknown.body.find("Function not found: foo"), std::string::npos);
  // The clerk can log in but lacks "admin_isadmin". Even a correct "YES" sent by this account has
  // to end in 404 and leave restarts empty.
  const std::string clerk = webtest::LoginCookie(base, (dbtest::AddPersonAccount(*db, "clerk", {"web_access"}), "clerk"));
  EXPECT_EQ(Get(clerk, "admin/tools/factoryreset").status, 404);
  EXPECT_EQ(Get(clerk, "admin/tools/factoryreset/realfactoryreset?fr_confirm=YES").status, 404);
  EXPECT_TRUE(restarts.empty());
}

// Only exactly "YES" requests a restart: mode 2 for exactly "true", else 1.
TEST_F(FactoryResetPageTest, OnlyExactYesRequestsTheResetWithItsMode) {
  struct TCase {
    const char* confirm;
    const char* deleteUsers;  // nullptr: not sent
    int mode;                 // 0: refused, no restart
  };
  // "yes", "YES " and " YES" show that neither case nor blanks are forgiven. "TRUE" still confirms
  // the reset but falls back to mode 1, just as a choice that was not sent does.
  const TCase cases[] = {{"yes", "false", 0},  {"YES ", "true", 0},   {" YES", "true", 0}, {"", "true", 0},
                         {"YES", "false", 1},  {"YES", nullptr, 1},   {"YES", "TRUE", 1},  {"YES", "true", 2}};
  for (const TCase& c : cases) {
    // Without this the mode recorded by an earlier case would still be in the list and the
    // comparisons below would fail.
    restarts.clear();
    // With --data-urlencode curl sends a POST and encodes the value, so the blank in "YES "
    // reaches the server instead of being lost on the way.
    std::string args = "-H " + ShellQuote("Cookie: vexoserverid=" + admin) + " --data-urlencode " +
                       ShellQuote(std::string("fr_confirm=") + c.confirm);
    if (c.deleteUsers) args += " --data-urlencode " + ShellQuote(std::string("fr_deluser=") + c.deleteUsers);
    TAnswer a = webtest::Curl(args + " " + ShellQuote(base + "admin/tools/factoryreset/realfactoryreset"));
    EXPECT_EQ(a.status, 303) << c.confirm;
    if (c.mode == 0) {
      EXPECT_EQ(a.Header("location"), "/admin/tools/factoryreset?error=" + UrlEncode("Error: No confirmation given."))
          << "[" << c.confirm << "]";
      EXPECT_TRUE(restarts.empty()) << "[" << c.confirm << "]";
    } else {
      EXPECT_EQ(a.Header("location"), "/admin/tools/factoryreset?message=" + UrlEncode("Performing factory reset..."));
      // Comparing the whole list also proves that one confirmation requests exactly one restart.
      EXPECT_EQ(restarts, std::vector<int>{c.mode}) << c.confirm << " " << (c.deleteUsers ? c.deleteUsers : "-");
    }
  }
  // The redirect is not followed by Curl's caller above, so this fetches the refusal's target by
  // hand and checks that the text lands in the error box.
  TAnswer shown = Get(admin, "admin/tools/factoryreset?error=" + UrlEncode("Error: No confirmation given."));
  EXPECT_NE(shown.body.find("<div class=\"error\">Error: No confirmation given.</div>"), std::string::npos);
}

}  // namespace
