// The help pages through a real web instance: a small help tree in the data folder,
// a reader logged in with curl, the help shown as a page and embedded.
#include "web/admin/AdminHelp.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/web/PageSiteTest.h"
#include "testkit/web/CurlAnswer.h"
#include "testkit/web/LoopbackWebServer.h"
#include "testkit/web/WebTestSupport.h"
#include "web/admin/AdminHtmlObject.h"

using namespace vexo;
using namespace vexo::testkit;
using vexo::webtest::TAnswer;

namespace {

TEST(RemoveHelpParam, DropsTheParameterAndLeavesRoomForAnother) {
  const std::pair<const char*, const char*> cases[] = {
      {"/admin/?a=1&help=x&b=2", "/admin/?a=1&b=2&"},
      {"/admin/users?help=admin/users", "/admin/users?"},
      {"/admin/users", "/admin/users?"},
      {"/admin/users?a=1", "/admin/users?a=1&"},
      {"/x?a=1&help=y", "/x?a=1&"},
  };
  for (const auto& [in, out] : cases) {
    std::string url = in;
    RemoveHelpParam(url);
    EXPECT_EQ(url, out) << in;
  }
}

// The English help tree that ships with the server: an index at the top, and every
// link between its files leads to a file of the tree.
TEST(ShippedHelpTree, EveryHelpLinkResolvesInsideTheTree) {
  const std::string root = SourceDir() + "/data/languages/en/help";
  VEXO_REQUIRE_DATA(root + "/index.xml");
  int links = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string text = ReadFile(entry.path().string());
    for (size_t at = 0; (at = text.find("{HELPURL}", at)) != std::string::npos; ++at) {
      const size_t start = at + 9, end = text.find('"', start);
      std::string target = text.substr(start, end - start);
      if (target.empty()) target = "index.xml";
      else if (target.find(".xml") == std::string::npos)
        target += target.find('/') != std::string::npos ? ".xml" : "/index.xml";
      EXPECT_NE(ResolveHelpFile(root, target), "") << entry.path() << " links to " << target;
      ++links;
    }
  }
  EXPECT_GT(links, 5);
}

class HelpPagesTest : public webtest::TPageSiteTest {
 protected:
  void SetUp() override {
    VEXO_REQUIRE_TOOL("curl");
    OpenSite();
    help = data / "languages/en/help";
    std::filesystem::create_directories(help + "/admin");
    WriteFile(help + "/index.xml", "<p>top index</p><a href=\"{HELPURL}admin\">admin</a>");
    WriteFile(help + "/admin/index.xml", "<p>admin index</p>");
    WriteFile(help + "/admin/info.xml", "<p>info help</p>");
    WriteFile(help + "/admin/users.xml", "<p>users help</p><img src=\"{HELPDATAURL}/u.png\">");
    WriteFile(data / "languages/en/secret.xml", "<p>outside the help folder</p>");
    WriteFile(data / "outside.xml", "<p>outside the help folder</p>");
    std::filesystem::create_symlink(data / "outside.xml", help + "/admin/link.xml");
    RegisterAdminFamily();
    RegisterHelpFamily();
    StartSite();
    ASSERT_FALSE(base.empty());
  }
  void TearDown() override {
    server.StopServer();
    WebPageFamilies().Unregister("admin");
    WebPageFamilies().Unregister("help");
    AccessLog().SetDatabase(nullptr);
  }
  std::string Login(const std::string& login, const std::vector<std::pair<std::string, std::string>>& settings = {}) {
    dbtest::AddPersonAccount(*db, login, {"web_access", "admin_isadmin"}, settings);
    return webtest::LoginCookie(base, login);
  }
  TAnswer Get(const std::string& path, const std::string& cookie) { return webtest::GetWithCookie(base, path, cookie); }

  std::string help;
};

// The page "help" resolves a module to its index, a sub-module to its file and an
// unknown name to the language's index; placeholders are filled.
TEST_F(HelpPagesTest, HelpPageResolvesFilesFromTheTree) {
  const std::string reader = Login("reader");
  const std::pair<const char*, const char*> cases[] = {
      {"help?help=admin", "<p>admin index</p>"},
      {"help?help=admin/users", "<p>users help</p>"},
      {"help?help=admin/users.xml", "<p>users help</p>"},
      {"help?help=admin/nosuch", "<p>top index</p>"},
      {"help", "<p>top index</p>"},
  };
  for (const auto& [path, expected] : cases) {
    TAnswer a = Get(path, reader);
    ASSERT_EQ(a.status, 200) << path;
    EXPECT_NE(a.body.find(expected), std::string::npos) << path << a.body;
  }
  EXPECT_NE(Get("help?help=admin/users", reader).body.find("src=\"/file?name=languages%2Fen%2Fhelp%2Fdata/u.png\""),
            std::string::npos);
  EXPECT_NE(Get("help", reader).body.find("<a href=\"/help?help=admin\">"), std::string::npos);
}

// No help path leads out of the help folder: "..", absolute paths and a symbolic
// link that points outside all show the index instead.
TEST_F(HelpPagesTest, HelpPathsStayInsideTheHelpFolder) {
  const std::string reader = Login("reader");
  for (const std::string p : {"../../..", "../secret.xml", "..%2Fsecret.xml", "admin/../../secret.xml",
                              "%2Fetc%2Fpasswd.xml", "admin/link.xml", "....//secret.xml"}) {
    TAnswer a = Get("help?help=" + p, reader);
    ASSERT_EQ(a.status, 200) << p;
    EXPECT_EQ(a.body.find("outside the help folder"), std::string::npos) << p;
    EXPECT_EQ(a.body.find("root:"), std::string::npos) << p;
    EXPECT_NE(a.body.find("top index"), std::string::npos) << p << a.body;
  }
  EXPECT_EQ(ResolveHelpFile(help, "../secret.xml"), "");
  EXPECT_NE(ResolveHelpFile(help, "admin/users.xml"), "");
}

// Embedded help (the default): the Help entry of a page adds its help path; with the
// parameter the page shows the file in its help column and the entry, active, leads
// back to the page. With "window" the entry opens the help page and nothing is embedded.
TEST_F(HelpPagesTest, MenuEntryAndEmbeddedHelpFollowTheUsersChoice) {
  const std::string embedded = Login("reader");
  TAnswer plain = Get("admin/info", embedded);
  EXPECT_NE(plain.body.find("href=\"/admin/info?help=admin/info\""), std::string::npos) << plain.body;
  EXPECT_EQ(plain.body.find("info help"), std::string::npos);
  TAnswer withHelp = Get("admin/info?help=admin/info", embedded);
  EXPECT_NE(withHelp.body.find("<p>info help</p>"), std::string::npos) << withHelp.body;
  EXPECT_NE(withHelp.body.find("href=\"/admin/info?\""), std::string::npos) << withHelp.body;

  const std::string window = Login("windowed", {{"global.help", "window"}});
  TAnswer w = Get("admin/info?help=admin/info", window);
  EXPECT_NE(w.body.find("href=\"/help?help=admin/info\""), std::string::npos) << w.body;
  EXPECT_EQ(w.body.find("info help"), std::string::npos);
}

}  // namespace
