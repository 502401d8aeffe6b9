// The administration pages of the running server in Debian's Chromium: the
// administrator opens the welcome, status and update pages and downloads the
// backup; a user without the right is refused; a user is deleted, then a package
// and the backup are uploaded through the forms: the user is back under its id,
// the package waits in the drop folder under a safe name, and the server restarts.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "db/DBInterface.h"
#include "server/Daemon.h"
#include "server/Server.h"
#include "testkit/server/WebTestServer.h"
#include "base/Crypto.h"
#include "base/Log.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/web/BrowserReport.h"
#include "testkit/web/CurlAnswer.h"
#include "web/WebServer.h"

namespace vexo {
namespace {

// Runs in two browser passes with a deletion between them: the first takes the backup, the second
// uploads it, so the deleted user can come back through the restore alone. A plain restart request
// closes the test.
TEST(AdminWebTest, ChromiumBacksUpRestoresUploadsAndRestarts) {
  using testkit::ShellQuote;
  const std::string browserDir = testkit::SourceDir() + "/testkit/web/browser";
  VEXO_REQUIRE_TOOL("node", "chromium", "curl");
  VEXO_REQUIRE_DATA(browserDir + "/node_modules/playwright-core",
                    "/usr/share/javascript/bootstrap5/css/bootstrap.min.css");
  // Plants a mail password in the configuration, to be searched for in the downloaded backup.
  servertest::TWebTestServer server("admin", true, "  <SMTP Host=\"mail.invalid\" Password=\"mail-secret\"/>\n",
                                    false);
  testkit::TTempDir& dir = server.dir;
  ASSERT_TRUE(server.Start());
  TVEXOThread& thread = *server.thread;
  TDBInterface& db = server.DB();
  const std::string base = server.CurrentBase();
  dbtest::AddPersonAccount(db, "boss", {"web_access", "admin_isadmin"});
  dbtest::AddPersonAccount(db, "clerk", {"web_access"});
  const std::string victim = dbtest::AddPersonAccount(db, "victim", {"web_access"});
  // A second planted secret, this one in the database rather than the configuration.
  ASSERT_TRUE(db.SetOutboundPasscode(victim, "node-passcode"));

  const std::string backupFile = dir / "backup.bak";
  // timeout ends a hung browser after 180 seconds with a non-zero exit code, and 2>&1 puts the
  // script's errors into the output that failed checks print.
  auto look = testkit::RunCommand("cd " + ShellQuote(browserDir) + " && timeout 180 node admin-check.mjs look " +
                                  ShellQuote(base) + " boss pw-boss clerk pw-clerk " + ShellQuote(backupFile) + " 2>&1");
  ASSERT_EQ(look.exitCode, 0) << look.output;
  auto seen = webtest::ReportLines(look.output);
  EXPECT_EQ(seen["welcome.heading"], "Welcome") << look.output;
  EXPECT_EQ(seen["welcome.boxes"], "Information") << look.output;
  EXPECT_EQ(seen["info.boxes"], "Disk usage|Network|Internal Server Status|Load|CPU usage|Memory usage") << look.output;
  EXPECT_NE(seen["info.bars"], "0") << look.output;
  EXPECT_EQ(seen["update.boxes"], "Upload System Update File|Backup / Upload Configuration") << look.output;
  // rfind with position 0 can match at the start alone, so this is a prefix test; the rest of the
  // name is left open.
  EXPECT_EQ(seen["backup.name"].rfind("vexoserver_", 0), 0u) << look.output;
  // clerk has web_access but not admin_isadmin: no menu entry, and the page answers 404 as if the
  // function did not exist.
  EXPECT_EQ(seen["user.adminEntry"], "0") << look.output;
  EXPECT_EQ(seen["user.status"], "404") << look.output;
  EXPECT_NE(seen["user.text"].find("Function not found"), std::string::npos) << look.output;

  const std::string backup = testkit::ReadFile(backupFile);
  // Must hold before the searches below, since an empty or wrong file would pass every check for
  // missing text.
  ASSERT_NE(backup.find("<DBTables>"), std::string::npos);
  // The passcode is also looked for in Base64, because a merely encoded copy would be as readable
  // as the plain one.
  for (const std::string& secret : {std::string("mail-secret"), std::string("node-passcode"), Base64Encode("node-passcode")})
    EXPECT_EQ(backup.find(secret), std::string::npos) << secret;
  // The leading space pins the whole attribute name, so a longer name that ends in passwd does not
  // match.
  EXPECT_EQ(backup.find(" passwd=\""), std::string::npos);
  EXPECT_EQ(backup.find(" salt=\""), std::string::npos);

  // Deleted after the backup was taken, so the file still holds the user; the next line makes sure
  // the row is really gone before the restore.
  ASSERT_TRUE(db.DeleteDataset("USERS", victim));
  ASSERT_FALSE(db.GetDatasetByID("USERS", victim));
  // The drop folders must exist before the upload, and directory_iterator below throws on a
  // missing one.
  std::filesystem::create_directories(dir / "data/updates/deb");
  std::filesystem::create_directories(dir / "data/updates/etc");
  const std::string package = dir / "vexoserver-update.deb";
  // Just the eight-byte signature of an ar archive, the container format of Debian packages; there
  // is nothing in it to install.
  testkit::WriteFile(package, "!<arch>\n");
  // Read before the restore is posted: a baseline taken afterwards could already include the
  // restart, and the wait below would never see the count rise.
  const int reloads = servertest::ReloadCount();
  auto restore = testkit::RunCommand("cd " + ShellQuote(browserDir) + " && timeout 180 node admin-check.mjs restore " +
                                     ShellQuote(base) + " boss pw-boss " + ShellQuote(backupFile) + " " +
                                     ShellQuote(package) + " 2>&1");
  ASSERT_EQ(restore.exitCode, 0) << restore.output;
  seen = webtest::ReportLines(restore.output);
  EXPECT_EQ(seen["package.answer"], "303 /admin?message=Update%20is%20pending.%20Please%20wait%20up%20to%2090%20seconds.")
      << restore.output;
  EXPECT_EQ(seen["restore.answer"], "303 /admin?message=Restore%20is%20pending.%20Please%20wait%20up%20to%2090%20seconds.")
      << restore.output;

  // The restore asked for a restart; the server is active again.
  ASSERT_TRUE(testkit::WaitUntil([&] { return servertest::ReloadCount() > reloads && !server.CurrentBase().empty(); }));
  // Fetched anew from the thread's present server, because db was bound before the restart.
  TDBInterface& after = *thread.Server()->DB();
  auto back = after.GetDatasetByID("USERS", victim);
  ASSERT_TRUE(back) << "the deleted user is back under its id";
  EXPECT_EQ(back->FieldByName("loginname")->GetAsString(), "victim");
  int packages = 0;
  for (auto& e : std::filesystem::directory_iterator(dir / "data/updates/deb")) {
    ++packages;
    // The stored name has to begin with "update-", so it is the server's choice and not the
    // uploaded one, which the check after the loop confirms.
    EXPECT_EQ(e.path().filename().string().rfind("update-", 0), 0u) << e.path();
  }
  EXPECT_EQ(packages, 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "data/updates/deb/vexoserver-update.deb"));

  // The restart function itself: redirect first, then the server is active again.
  const std::string again = server.CurrentBase();
  // Uses the address read after the restore's restart and logs in again there instead of relying
  // on an earlier session.
  const std::string cookie = webtest::LoginCookie(again, "boss");
  const int before = servertest::ReloadCount();
  // The redirect must reach the client although the server is about to go down, so the answer is
  // checked before waiting for the restart.
  webtest::TAnswer answer = webtest::GetWithCookie(again, "admin/restart", cookie);
  EXPECT_EQ(answer.status, 303);
  EXPECT_EQ(answer.Header("location"), "/admin?message=The%20program%20is%20restarting%20now.&r=t");
  ASSERT_TRUE(testkit::WaitUntil([&] { return servertest::ReloadCount() > before && !server.CurrentBase().empty(); }));
  const std::string last = server.CurrentBase();
  // A fresh login and a 200 show that the restarted server handles sessions and pages, not just
  // that it listens.
  EXPECT_EQ(webtest::GetWithCookie(last, "admin", webtest::LoginCookie(last, "boss")).status, 200);
}

}  // namespace
}  // namespace vexo
