// The forms of the tools pages through a real web instance: wherever a form is
// shown, also on a URL with a trailing "/", each action a browser resolves against
// that URL is the route of the function that takes the form.
#include <gtest/gtest.h>

#include "base/Translate.h"
#include "db/AccessLog.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/web/CurlAnswer.h"
#include "testkit/web/PageSiteTest.h"
#include "testkit/web/WebTestSupport.h"
#include "web/admin/AdminHtmlObject.h"
#include "web/admin/AdminUsers.h"
#include "web/pacs/PacsHtmlObject.h"
#include "web/tools/ToolsHtmlObject.h"

using namespace vexo;
using vexo::webtest::TAnswer;

namespace {

const char* const kToolPages[] = {"contextgroups",  "storage",        "showtestmaxfiles",        "ceritficates",
                                  "dbedit",         "langedit",       "fixabnormalpatid",        "olddataremover",
                                  "factoryreset",   "testfuzzy",      "mergedublicatedpatients", "showtransfersyntaxes",
                                  "worklistmappingrule"};

// The path a browser posts a form to: an absolute action as it is, an empty one the
// page's own address, a relative one below the folder of the page's address.
std::string ResolvedAction(const std::string& pagePath, const std::string& action) {
  std::string resolved;
  if (action.empty())
    resolved = pagePath;
  else if (action[0] == '/')
    resolved = action;
  else
    resolved = pagePath.substr(0, pagePath.rfind('/') + 1) + action;
  return resolved.substr(0, resolved.find('?'));
}

// The action and formaction attributes of the page, in document order.
std::vector<std::string> FormActions(const std::string& html) {
  std::vector<std::string> actions;
  webtest::detail::TParsed parsed(html);
  webtest::detail::ForEachElement(parsed.Body(), [&](const GumboElement& e) {
    const char* attribute = e.tag == GUMBO_TAG_FORM ? "action" : "formaction";
    if (const GumboAttribute* a = gumbo_get_attribute(&e.attributes, attribute)) actions.push_back(a->value);
  });
  return actions;
}

class ToolsFormsTest : public webtest::TPageSiteTest {
 protected:
  void SetUp() override {
    VEXO_REQUIRE_TOOL("curl");
    VEXO_REQUIRE_DATA(testkit::SourceDir() + "/data/languages/de/de.po");
    OpenSite();
    testkit::RunCommand("cp -R " + testkit::ShellQuote(testkit::SourceDir() + "/data/languages") + " " +
                        testkit::ShellQuote(data.Path()));
    Translator().SetDirectory(data / "languages");
    Translator().LoadLanguages();
    RegisterAdminFamily();
    RegisterAccountFamily();
    RegisterAllToolsLibraryPages();
    StartSite();
    ASSERT_FALSE(base.empty());
    admin = webtest::LoginCookie(base, (dbtest::AddPersonAccount(*db, "boss", {"web_access", "admin_isadmin"}), "boss"));
  }
  void TearDown() override {
    server.StopServer();
    WebPageFamilies().Unregister("admin");
    WebPageFamilies().Unregister("account");
    for (const char* page : {"tools", "defaultwebsettings", "statistics", "accesslog"}) AdminPages().Unregister(page);
    PacsExtensions().Unregister("accesslog");
    AccountPages().Unregister("websettings");
    for (const char* page : kToolPages) ToolsPages().Unregister(page);
    AccessLog().SetDatabase(nullptr);
  }

  std::string admin;
};

TEST_F(ToolsFormsTest, EveryFormPostsToItsFunctionWhateverTheAddressEndsWith) {
  struct Case {
    std::string path, query;             // where the form is shown
    std::vector<std::string> functions;  // the routes its forms post to, below the base path
  } cases[] = {
      {"admin/tools/contextgroups/addgroup", "", {"admin/tools/contextgroups/insertgroup"}},
      {"admin/tools/contextgroups/addgroupitem", "?groupid=7&groupname=G", {"admin/tools/contextgroups/insert"}},
      {"admin/tools/contextgroups/addgroupmap", "?groupid=7&groupname=G", {"admin/tools/contextgroups/insertgroupmap"}},
      {"admin/tools/contextgroups/upload", "", {"admin/tools/contextgroups/update"}},
      {"admin/tools/contextgroups/uploadtagmap", "", {"admin/tools/contextgroups/updatetagmap"}},
      {"admin/tools/storage/addstorage", "", {"admin/tools/storage/insertstorage"}},
      {"admin/tools/ceritficates/showupload", "", {"admin/tools/ceritficates/upload"}},
      {"admin/tools/ceritficates/selfsigned", "", {"admin/tools/ceritficates/createselfsigned"}},
      {"admin/tools/dbedit/sqlquery", "", {"admin/tools/dbedit/sqlquery"}},
      {"admin/tools/dbedit/add", "?dbtablename=CONTEXTGROUP", {"admin/tools/dbedit/insert"}},
      {"admin/tools/langedit/edit", "?id=de", {"admin/tools/langedit/insertmulti"}},
      {"admin/tools/langedit/translate", "?lang=de&t=4142", {"admin/tools/langedit/insert"}},
      {"admin/tools/fixabnormalpatid", "", {"admin/tools/fixabnormalpatid/askfixpatid"}},
      {"admin/tools/olddataremover", "", {"admin/tools/olddataremover/askremoveolddata"}},
      {"admin/tools/testfuzzy", "", {"admin/tools/testfuzzy"}},
      {"admin/tools/factoryreset", "", {"admin/tools/factoryreset/realfactoryreset"}},
      {"admin/tools/worklistmappingrule", "", {"admin/tools/worklistmappingrule/insert"}},
  };
  for (const Case& c : cases) {
    // Without the "/" a relative action happens to resolve; with it, it goes a level too deep.
    const std::string path = c.path + "/";
    TAnswer page = webtest::GetWithCookie(base, path + c.query, admin);
    ASSERT_EQ(page.status, 200) << path << page.body;
    std::vector<std::string> resolved;
    for (const std::string& action : FormActions(page.body)) resolved.push_back(ResolvedAction("/" + path, action));
    std::vector<std::string> expected;
    for (const std::string& f : c.functions) expected.push_back("/" + f);
    EXPECT_EQ(resolved, expected) << path;
  }
}

}  // namespace
