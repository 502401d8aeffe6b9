// The help pages of the running server (its web dispatch, data folder and static
// files) with a fixture help tree, read by a user logged in with curl.
#include <gtest/gtest.h>

#include <filesystem>

#include "testkit/server/WebTestServer.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/web/CurlAnswer.h"

namespace vexo {
namespace {

// The help pages of the running server from a fixture help tree in its data folder:
// files resolve by module and sub-module, the pictures come through the static files,
// and no spelling of ".." (plain, URL-encoded, doubly encoded, with backslashes)
// leads out of the tree, neither on the help page nor in the help embedded in a page.
TEST(HelpWebTest, HelpComesFromTheHelpTreeAndNoPathLeadsOutOfIt) {
  VEXO_REQUIRE_TOOL("curl");
  servertest::TWebTestServer server("help", true, "", false);
  ASSERT_TRUE(server.Start());
  const std::string data = server.dir / "data";
  const std::string help = data + "/languages/en/help";
  std::filesystem::remove_all(help);
  std::filesystem::create_directories(help + "/pacs");
  std::filesystem::create_directories(help + "/data");
  testkit::WriteFile(help + "/index.xml", "<p>fixture index</p><a href=\"{HELPURL}pacs\">PACS</a>");
  testkit::WriteFile(help + "/pacs/index.xml", "<p>fixture pacs</p><img src=\"{HELPDATAURL}/shot.png\">");
  testkit::WriteFile(help + "/pacs/search.xml", "<p>fixture search</p>");
  testkit::WriteFile(help + "/data/shot.png", "\x89PNG fixture picture");
  testkit::WriteFile(data + "/languages/en/secret.xml", "<p>outside the help tree</p>");
  testkit::WriteFile(data + "/secret.xml", "<p>outside the help tree</p>");
  dbtest::AddPersonAccount(server.DB(), "helpreader", {"web_access", "pacs_fullread"}, {{"pacsaccept.terms", "true"}});
  const std::string cookie = webtest::LoginCookie(server.base, "helpreader");
  auto get = [&](const std::string& path) { return webtest::GetWithCookie(server.base, path, cookie); };

  const std::pair<const char*, const char*> found[] = {
      {"help", "<p>fixture index</p>"},
      {"help?help=pacs", "<p>fixture pacs</p>"},
      {"help?help=pacs/search", "<p>fixture search</p>"},
      {"help?help=pacs%2Fsearch.xml", "<p>fixture search</p>"},
      {"pacs?help=pacs/search", "<p>fixture search</p>"},
  };
  for (const auto& [path, text] : found) {
    webtest::TAnswer a = get(path);
    EXPECT_EQ(a.status, 200) << path;
    EXPECT_NE(a.body.find(text), std::string::npos) << path << "\n" << a.body;
  }
  webtest::TAnswer pacsHelp = get("help?help=pacs");
  const std::string picture = "/file?name=languages%2Fen%2Fhelp%2Fdata/shot.png";
  ASSERT_NE(pacsHelp.body.find("src=\"" + picture + "\""), std::string::npos) << pacsHelp.body;
  webtest::TAnswer shot = get(picture.substr(1));
  EXPECT_EQ(shot.status, 200);
  EXPECT_EQ(shot.body, "\x89PNG fixture picture");

  for (const std::string escape :
       {"../../..", "../../../secret.xml", "..%2F..%2F..", "%2E%2E%2F%2E%2E%2F%2E%2E", "%2e%2e/%2e%2e/secret.xml",
        "..%2Fsecret.xml", "%252E%252E%252F%252E%252E%252Fsecret.xml", "..%5C..%5Csecret.xml",
        "pacs/../../secret.xml", "pacs%2F..%2F..%2F..%2Fsecret.xml", "%2Fetc%2Fpasswd", "..%00/secret.xml",
        "index.xml/../../secret.xml"}) {
    for (const std::string page : {"help", "pacs"}) {
      webtest::TAnswer a = get(page + "?help=" + escape);
      EXPECT_EQ(a.status, 200) << page << " " << escape;
      EXPECT_EQ(a.body.find("outside the help tree"), std::string::npos) << page << " " << escape;
      EXPECT_EQ(a.body.find("root:"), std::string::npos) << page << " " << escape;
      EXPECT_NE(a.body.find("<p>fixture index</p>"), std::string::npos) << page << " " << escape << "\n" << a.body;
    }
  }
}

}  // namespace
}  // namespace vexo
