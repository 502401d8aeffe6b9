// The database editor of the running server, over a study that storescu stored:
// custom queries that would delete are refused and the studies stay, the account
// pages carry no password hash and editing an account keeps its password, and a
// direct delete link of a patient row deletes nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "db/DBInterface.h"
#include "db/RowRecord.h"
#include "server/Daemon.h"
#include "server/Server.h"
#include "testkit/TestKit.h"
#include "testkit/db/DbTestSupport.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/server/WebTestServer.h"
#include "testkit/web/CurlAnswer.h"

namespace vexo {
namespace {

using testkit::ShellQuote;
using webtest::TAnswer;

const char* const kDBEditCt = "/usr/lib/python3/dist-packages/pydicom/data/test_files/CT_small.dcm";

int64_t DBEditCount(TDBInterface& db, const std::string& table) {
  auto rows = db.SelectDatasets("select count(*) as n from " + table, {}, 1);
  return rows->GetItem(0).GetItem(0).GetAsInteger();
}

TEST(DBEditServerTest, RefusesDeletingQueriesKeepsPasswordsAndPatientRows) {
  VEXO_REQUIRE_TOOL("curl", "storescu");
  VEXO_REQUIRE_DATA(kDBEditCt);
  servertest::TWebTestServer server{"dbedit"};
  ASSERT_TRUE(server.Start());
  TDBInterface& db = server.DB();
  RegisterDicomNode(db, "STORESCU", "127.0.0.1");
  dbtest::AddPersonAccount(db, "boss", {"web_access", "admin_isadmin"});
  const std::string clerk = dbtest::AddPersonAccount(db, "clerk", {"web_access"});
  auto store = server.StoreWithStorescu(" " + ShellQuote(kDBEditCt));
  ASSERT_EQ(store.exitCode, 0) << store.output;
  ASSERT_EQ(DBEditCount(db, "study"), 1);
  ASSERT_EQ(DBEditCount(db, "patients"), 1);
  const std::string cookie = webtest::LoginCookie(server.base, "boss");
  auto post = [&](const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string args = "-H " + ShellQuote("Cookie: vexoserverid=" + cookie);
    for (const auto& [name, value] : fields) args += " --data-urlencode " + ShellQuote(name + "=" + value);
    return webtest::Curl(args + " " + ShellQuote(server.base + path));
  };

  // The index leads to the editor, and the editor to the custom query.
  EXPECT_NE(webtest::GetWithCookie(server.base, "admin/tools", cookie).body.find("href=\"/admin/tools/dbedit\""),
            std::string::npos);
  EXPECT_NE(webtest::GetWithCookie(server.base, "admin/tools/dbedit", cookie).body.find("/admin/tools/dbedit/sqlquery"),
            std::string::npos);
  for (const char* query : {"delete from study", "execute block as begin delete from study; end", "select * from users"}) {
    TAnswer a = post("admin/tools/dbedit/sqlquery", {{"q", query}});
    EXPECT_EQ(a.status, 200) << query;
    EXPECT_NE(a.body.find("alert alert-warning"), std::string::npos) << query << a.body;
    EXPECT_EQ(a.body.find("dbedittable"), std::string::npos) << query;
  }
  EXPECT_EQ(DBEditCount(db, "study"), 1);
  EXPECT_NE(post("admin/tools/dbedit/sqlquery", {{"q", "select dcm20000d from study"}}).body.find("dbedittable"),
            std::string::npos);

  // Accounts: no hash in the list or the form; a new real name keeps the password.
  const std::string hash = RowFieldText(*db.GetDatasetByID("USERS", clerk), "passwd");
  ASSERT_FALSE(hash.empty());
  for (const std::string& path : std::vector<std::string>{"admin/tools/dbedit/datasets?id=USERS",
                                                          "admin/tools/dbedit/edit?dbtablename=USERS&id=" + clerk}) {
    TAnswer a = webtest::GetWithCookie(server.base, path, cookie);
    EXPECT_EQ(a.status, 200) << path;
    EXPECT_NE(a.body.find("clerk"), std::string::npos) << path;
    EXPECT_EQ(a.body.find(hash), std::string::npos) << path;
  }
  TAnswer saved = post("admin/tools/dbedit/insert", {{"dbtablename", "USERS"}, {"id", clerk}, {"realname", "Clark Kent"}});
  EXPECT_EQ(saved.status, 303) << saved.body;
  EXPECT_EQ(RowFieldText(*db.GetDatasetByID("USERS", clerk), "realname"), "Clark Kent");
  EXPECT_FALSE(webtest::LoginCookie(server.base, "clerk").empty());

  // A direct delete link of the patient row deletes nothing.
  const std::string patient = RowFieldText(db.GetDatasetsOfTable("PATIENTS", 1)->GetItem(0), "id");
  TAnswer deleted =
      webtest::GetWithCookie(server.base, "admin/tools/dbedit/realdel?id=" + patient + "&dbtablename=PATIENTS", cookie);
  EXPECT_EQ(deleted.status, 303);
  EXPECT_TRUE(db.GetDatasetByID("PATIENTS", patient));
  EXPECT_EQ(DBEditCount(db, "study"), 1);
}

// A stop of the server while a custom query runs for hours: the stop cancels the
// query's statement and ends while the query is far from its time limit (set to two
// minutes here, so that a stop that waited for the query would still end the test).
TEST(DBEditServerTest, AStopWhileACustomQueryRunsCancelsItAndEnds) {
  VEXO_REQUIRE_TOOL("curl");
  servertest::TWebTestServer server{"dbeditstop", false, "", false};
  std::string config = testkit::ReadFile(server.cfg);
  config.replace(config.find("<Web>"), 5, "<Web CustomQueryTimeout=\"120\">");
  testkit::WriteFile(server.cfg, config);
  ASSERT_TRUE(server.Start());
  dbtest::AddPersonAccount(server.DB(), "boss", {"web_access", "admin_isadmin"});
  const std::string cookie = webtest::LoginCookie(server.base, "boss");
  TDBConnectionQueue pool;
  pool.SetDatabaseName(server.dir / "data/dbeditstop.fdb");
  pool.SetUserName("SYSDBA");
  pool.SetActive(true);
  const std::string marker = "rdb$fields d";
  std::thread client([&] {
    testkit::RunCommand("curl -s --max-time 300 -o /dev/null -H " + ShellQuote("Cookie: vexoserverid=" + cookie) +
                        " --data-urlencode " +
                        ShellQuote("q=select count(*) from rdb$fields a, rdb$fields b, rdb$fields c, " + marker) + " " +
                        ShellQuote(server.base + "admin/tools/dbedit/sqlquery"));
  });
  const bool running = testkit::WaitUntil([&] { return dbtest::RunningStatements(pool, marker) == 1; });
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    server.thread->Terminate();
    server.thread->WaitFor();
    stopped = true;
  });
  const bool stoppedInTime = testkit::WaitUntil([&] { return stopped.load(); }, 60000);
  stopper.join();
  client.join();
  EXPECT_TRUE(running);
  EXPECT_TRUE(stoppedInTime);
  EXPECT_EQ(dbtest::RunningStatements(pool, marker), 0);
  EXPECT_FALSE(server.thread->Failed());
}

}  // namespace
}  // namespace vexo
