// Every road of the running server that lists or reads account rows and settings
// rows, fetched as the administrator: none shows a password hash, a salt or a node's
// outbound passcode, in clear or in the Base64 form the backups use, while each
// shows the rows it is about.
#include <gtest/gtest.h>

#include "base/Crypto.h"
#include "db/DBInterface.h"
#include "db/NodeAccounts.h"
#include "db/RowRecord.h"
#include "server/Daemon.h"
#include "server/Server.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/server/WebTestServer.h"
#include "testkit/web/CurlAnswer.h"

namespace vexo {
namespace {

TEST(SecretRoadsTest, NoRoadShowsAHashASaltOrAPasscode) {
  VEXO_REQUIRE_TOOL("curl");
  servertest::TWebTestServer server{"secrets", false, "", false};
  ASSERT_TRUE(server.Start());
  TDBInterface& db = server.DB();
  const std::string boss = dbtest::AddPersonAccount(db, "boss", {"web_access", "admin_isadmin"});
  const std::string clerk = dbtest::AddPersonAccount(db, "clerk", {"web_access"});
  RegisterDicomNode(db, "NODEAE", "127.0.0.1", "11112");
  const std::string node = RowFieldText(*db.GetDatasetByField("USERS", "aetitle", "NODEAE"), "id");
  ASSERT_TRUE(db.SetOutboundPasscode(node, "pass-0815-secret"));
  auto passcodeDataset =
      db.GetDatasetByFields("USERSETTINGS", {"userid", "module", "name"}, {node, "extuser", "outpasscode"});
  const std::string passcodeRow = RowFieldText(*passcodeDataset, "id");
  // The passcode row's replication hash is taken over its values, the passcode among
  // them: with every other value shown, a short passcode could be found from it.
  ASSERT_EQ(RowFieldText(*passcodeDataset, "hash").size(), 40u);
  std::vector<std::string> secrets = {"pass-0815-secret", RowFieldText(*passcodeDataset, "hash")};
  for (const std::string& id : {boss, clerk}) {
    auto row = db.GetDatasetByID("USERS", id);
    for (const char* column : {"passwd", "salt"}) {
      ASSERT_GE(RowFieldText(*row, column).size(), 8u) << column;
      secrets.push_back(RowFieldText(*row, column));
    }
  }
  const std::string cookie = webtest::LoginCookie(server.base, "boss");
  ASSERT_FALSE(cookie.empty());

  struct {
    std::string path;
    std::string shown;  // what tells that the road served the rows
  } roads[] = {
      // REST: the administrator's table service, both branches, rows, lists and structures.
      {"rest/json/admin/db/usersettings/" + passcodeRow, "outpasscode"},
      {"rest/xml/admin/db/usersettings/" + passcodeRow, "outpasscode"},
      {"rest/json/admin/db/usersettings?userid=" + node, passcodeRow},
      {"rest/json/admin/db/usersettings/newest/", passcodeRow},
      {"rest/json/admin/db/users/" + clerk, "clerk"},
      {"rest/xml/admin/db/users/" + boss, "boss"},
      {"rest/json/admin/db/users?loginname=clerk", clerk},
      {"rest/xml/admin/db/users/newest/", clerk},
      {"rest/json/admin/db/users/structure", "loginname"},
      {"rest/json/settings", "viewer.anno."},
      // The user pages and the own account.
      {"admin/users", "NODEAE"},
      {"admin/users/edit?id=" + clerk, "clerk"},
      {"admin/users/edit?id=" + node, "NODEAE"},
      {"admin/users/details?id=" + node, "NODEAE"},
      {"admin/users/details?id=" + boss, "boss"},
      {"admin/users/del?id=" + clerk, "clerk"},
      {"admin/users/delmod?id=" + node, "NODEAE"},
      {"account/user", "boss"},
      // The database editor.
      {"admin/tools/dbedit/datasets?id=USERS", "clerk"},
      {"admin/tools/dbedit/datasets?id=USERSETTINGS", "outpasscode"},
      {"admin/tools/dbedit/edit?dbtablename=USERS&id=" + clerk, "clerk"},
      {"admin/tools/dbedit/edit?dbtablename=USERSETTINGS&id=" + passcodeRow, "outpasscode"},
      {"admin/tools/dbedit/del?dbtablename=USERSETTINGS&id=" + passcodeRow, "outpasscode"},
      {"admin/tools/dbedit/sqlquery?q=select%20setting%20from%20usersettings", "q"},
      // Pages that list accounts for a choice.
      {"admin/groups", "Users"},
      {"admin/routing", "routing"},
      {"admin/statistics/importlist", "clerk"},
      {"admin/accesslog", "clerk"},
      // The configuration backups.
      {"admin/downloadbackup", "<USERSETTINGS>"},
      {"admin/downloadbackupfull", "<USERSETTINGS>"},
  };
  for (const auto& road : roads) {
    const webtest::TAnswer a = webtest::GetWithCookie(server.base, road.path, cookie);
    EXPECT_EQ(a.status, 200) << road.path;
    EXPECT_NE(a.body.find(road.shown), std::string::npos) << road.path << ": " << road.shown;
    for (const std::string& secret : secrets) {
      EXPECT_EQ(a.body.find(secret), std::string::npos) << road.path << " shows " << secret;
      EXPECT_EQ(a.body.find(Base64Encode(secret)), std::string::npos) << road.path << " shows " << secret;
    }
  }
}

}  // namespace
}  // namespace vexo
