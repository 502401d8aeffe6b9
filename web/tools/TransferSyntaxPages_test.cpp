// The transfer syntax list and the fuzzy search test through a real web instance.
#include "web/tools/TransferSyntaxPages.h"

#include <gtest/gtest.h>

#include "testkit/web/CurlAnswer.h"
#include "testkit/web/PageSiteTest.h"
#include "testkit/web/WebTestSupport.h"
#include "web/HttpUtils.h"
#include "web/admin/AdminHtmlObject.h"
#include "web/tools/ToolsHtmlObject.h"

using namespace vexo;
using vexo::webtest::TAnswer;

namespace {

// Runs each test against its own site, with one session that has "admin_isadmin" and one that has
// only "web_access".
class TransferSyntaxPagesTest : public webtest::TPageSiteTest {
 protected:
  // The page families are registered before StartSite(), so the server has them from its first
  // request on; the logins come last because they need the running server.
  void SetUp() override {
    VEXO_REQUIRE_TOOL("curl");
    OpenSite();
    RegisterAdminFamily();
    RegisterToolsPages();
    RegisterTransferSyntaxPages();
    StartSite();
    ASSERT_FALSE(base.empty());
    // The comma expression creates the account first and then yields "boss" as the login argument,
    // so the account exists before LoginCookie uses it.
    admin = webtest::LoginCookie(base, (dbtest::AddPersonAccount(*db, "boss", {"web_access", "admin_isadmin"}), "boss"));
    plain = webtest::LoginCookie(base, (dbtest::AddPersonAccount(*db, "clerk", {"web_access"}), "clerk"));
  }
  // The server stops first, so no request is still being served while the pages are taken out. The
  // registries are shared by the whole test program, so what SetUp registered has to be removed
  // again for the next test.
  void TearDown() override {
    server.StopServer();
    WebPageFamilies().Unregister("admin");
    AdminPages().Unregister("tools");
    ToolsPages().Unregister("showtransfersyntaxes");
    ToolsPages().Unregister("testfuzzy");
    AccessLog().SetDatabase(nullptr);
  }
  // An empty cookie stands for the administrator's session, not for a request without a login.
  TAnswer Get(const std::string& path, const std::string& cookie = "") {
    return webtest::GetWithCookie(base, path, cookie.empty() ? admin : cookie);
  }
  // The four cells of the row whose id cell is uid, joined by "|".
  static std::string Row(const std::string& body, const std::string& uid) {
    // The match includes the end of the opening tag and the closing tag, so "1.2.840.10008.1.2"
    // does not hit the row of "1.2.840.10008.1.2.4.50". A missing row gives "", which no expected
    // value equals.
    const size_t id = body.find("\">" + uid + "</td>");
    if (id == std::string::npos) return "";
    // The id is the second cell, so the row's start is searched backwards from it and its end
    // forwards.
    const size_t start = body.rfind("<tr", id), end = body.find("</tr>", id);
    std::string row = body.substr(start, end - start), cells;
    for (size_t p = row.find("<td"); p != std::string::npos; p = row.find("<td", p + 1)) {
      // Skips the attributes of the cell, such as the style of the read column, and takes just the
      // text up to "</td>".
      const size_t open = row.find('>', p) + 1;
      cells += (cells.empty() ? "" : "|") + row.substr(open, row.find("</td>", open) - open);
    }
    return cells;
  }

  std::string admin, plain;
};

// Covers the three kinds of support: read and write, read only, and neither.
TEST_F(TransferSyntaxPagesTest, ListShowsReadAndWriteSupportPerSyntax) {
  for (const std::string path : {"admin/tools/showtransfersyntaxes", "admin/tools/showtransfersyntaxes/showmain"}) {
    TAnswer list = Get(path);
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_NE(list.body.find("Transfer Syntax"), std::string::npos);
    EXPECT_EQ(Row(list.body, "1.2.840.10008.1.2"), "Implicit VR Little Endian|1.2.840.10008.1.2|True|True");
    const std::string jpeg = Row(list.body, "1.2.840.10008.1.2.4.50");
    EXPECT_NE(jpeg.find("JPEG Baseline"), std::string::npos) << jpeg;
    // "|True|False" has 11 characters, so this checks the last two cells whatever the full name of
    // the syntax is.
    EXPECT_EQ(jpeg.substr(jpeg.size() - 11), "|True|False") << jpeg;
    EXPECT_EQ(Row(list.body, "1.2.840.10008.1.2.4.94"), "JPIP Referenced|1.2.840.10008.1.2.4.94|False|False");
  }
  EXPECT_EQ(Get("admin/tools/showtransfersyntaxes/other").status, 404);
  EXPECT_NE(Get("admin/tools/showtransfersyntaxes", plain).status, 200) << "only for administrators";
}

// The second pair differs only in case and still gives 100, so the comparison ignores case; "abcd"
// and "abxy" share half of their characters and give 50.
TEST_F(TransferSyntaxPagesTest, FuzzyPageComparesAndEscapes) {
  struct TCase {
    std::string first, second, expected;
  } cases[] = {
      {"Meier", "Meier", "<b> 100 %</b>"},
      {"Meier", "MEIER", "<b> 100 %</b>"},
      {"abcd", "abxy", "<b> 50 %</b>"},
  };
  for (const TCase& c : cases) {
    TAnswer page = Get("admin/tools/testfuzzy?tfs_string1=" + UrlEncode(c.first) + "&tfs_string2=" + UrlEncode(c.second));
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_NE(page.body.find(c.expected), std::string::npos) << c.first << "/" << c.second;
    // The strings come back as they were typed, "MEIER" included, even though case does not count.
    EXPECT_NE(page.body.find("<b>\"" + c.first + "\"</b>"), std::string::npos);
  }

  // One string empty: no result, the other string kept in its field.
  TAnswer half = Get("admin/tools/testfuzzy?tfs_string1=Keep");
  EXPECT_EQ(half.body.find("The distance between"), std::string::npos);
  EXPECT_NE(half.body.find("value=\"Keep\""), std::string::npos) << half.body;

  // Strings, "message" and "error" come from the request: shown as text.
  const std::string hostile = UrlEncode("<b>x</b>");
  TAnswer escaped = Get("admin/tools/testfuzzy?tfs_string1=" + hostile + "&tfs_string2=" + hostile +
                        "&message=" + UrlEncode(webtest::kHostile) + "&error=" + UrlEncode(webtest::kHostile));
  ASSERT_EQ(escaped.status, 200);
  // The result line has <b> tags of its own, but there a quote follows the tag, so this text could
  // only come from an unescaped parameter.
  EXPECT_EQ(escaped.body.find("<b>x</b>"), std::string::npos) << escaped.body;
  EXPECT_NE(escaped.body.find("&lt;b&gt;x&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(escaped.body.find("<img src=x"), std::string::npos);
  // The escaped text must directly follow the box's opening tag, which shows that each parameter
  // reached its own box.
  EXPECT_NE(escaped.body.find("<div class=\"message\">&lt;img"), std::string::npos);
  EXPECT_NE(escaped.body.find("<div class=\"error\">&lt;img"), std::string::npos);

  TAnswer missing = Get("admin/tools/testfuzzy/showmain");
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find("Function not found: showmain"), std::string::npos) << missing.body;
}

}  // namespace
