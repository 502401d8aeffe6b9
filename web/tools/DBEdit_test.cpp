// The database editor through a real web instance over a fresh database: the check
// of custom queries, what the pages show of secrets and of DICOM data set tables,
// and the round trip of every value type through the row form. A test table with
// ten columns of every type is made in the database before it opens.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "base/FileUtils.h"
#include "db/DBInterface.h"
#include "db/RowRecord.h"
#include "testkit/RecordingLog.h"
#include "testkit/TestKit.h"
#include "testkit/db/DbTestSupport.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/web/CurlAnswer.h"
#include "testkit/web/PageSiteTest.h"
#include "testkit/web/WebTestSupport.h"
#include "web/HttpUtils.h"
#include "web/admin/AdminHtmlObject.h"
#include "web/tools/DBEdit.h"
#include "web/tools/ToolsHtmlObject.h"

using namespace vexo;
using vexo::webtest::TAnswer;

namespace {

// Which custom queries run: a reading statement of any shape, but nothing that
// writes, runs procedural code, or names the tables that hold passwords, however
// it hides among literals, quoted names and comments.
TEST(DBEditQueryCheck, OnlyOneReadingStatementWithoutSecretTablesRuns) {
  struct {
    const char* sql;
    bool runs;
  } cases[] = {
      {"select * from study", true},
      {"  SELECT count(*) from patients;  ", true},
      {"with x as (select id from study) select * from x", true},
      {"select 'users' as t, 'delete from study' from rdb$database", true},
      {"select 1 from rdb$database -- users\n", true},
      {"select 1 /* usersettings; delete */ from rdb$database", true},
      {"select lastupdate, id from usersdata_not_a_table", true},
      {"select q'{users}' from rdb$database", true},
      {"", false},
      {"delete from study", false},
      {"update study set dcm20000d = null", false},
      {"insert into study (id) values ('x')", false},
      {"merge into study s using patients p on 1=0 when not matched then insert (id) values (p.id)", false},
      {"execute block as begin delete from study; end", false},
      {"EXECUTE BLOCK RETURNS (n integer) AS BEGIN DELETE FROM STUDY; SUSPEND; END", false},
      {"select 1 from rdb$database; delete from study", false},
      {"select * from study for update with lock", false},
      {"select * from users", false},
      {"SELECT PASSWD FROM \"USERS\"", false},
      {"select setting from UserSettings where name = 'outpasscode'", false},
      {"select q'{'}', passwd from users --'", false},
      {"select 'it''s', passwd from users", false},
      {"select 'open from users", false},
      {"select 1 from rdb$database /* not closed", false},
      {"(select 1 from rdb$database)", false},
      {"select 1 from rdb$database returning id", false},
      // Read as the engine reads them: trailing blanks of quoted names dropped, a
      // line comment ended by a carriage return.
      {"select loginname,passwd,salt from \"USERS \"", false},
      {"select module,name,setting from \"USERSETTINGS  \" where name='outpasscode'", false},
      {"select 1 as a --\r, (select list(passwd) from users) as b\rfrom rdb$database", false},
      {"select 1 as a --\r\n, (select list(passwd) from users) as b from rdb$database", false},
      {"select 1 from rdb$database --\r union all select 1 from \"Users\"", false},
      {"select 1 as a -- users\r\nfrom rdb$database", true},
  };
  for (const auto& c : cases) EXPECT_EQ(RefusedQueryReason(c.sql).empty(), c.runs) << c.sql;
}

class DBEditPagesTest : public webtest::TPageSiteTest {
 protected:
  void SetUp() override {
    VEXO_REQUIRE_TOOL("curl");
    VEXO_REQUIRE_TOOL("isql-fb");
    // Ten columns: the three system columns and one of every value type, and more
    // than the list shows.
    // And a database whose rights were widened by hand: a view and the public may
    // read the passwords, a generator exists; another user granted the reader the
    // accounts, and procedures and a function that read them may be run.
    ASSERT_EQ(fresh.Isql("create table EDITTEST (ID varchar(40) not null primary key, HASH varchar(40), LASTUPDATE "
                         "timestamp, C_INT integer, C_DOUBLE double precision, C_TS timestamp, C_TEXT varchar(64), "
                         "C_FLAG boolean, C_BLOB blob, C_BIG bigint);\ncommit;\n"
                         "create view PASSWORDVIEW as select loginname, passwd, salt from users;\n"
                         "create sequence EDITSEQ;\n"
                         "set term ^;\n"
                         "create procedure PASSWORDPROC returns (p varchar(128)) as begin for select passwd from "
                         "users into :p do suspend; end^\n"
                         "create procedure CALLERPROC returns (p varchar(128)) as begin for select p from "
                         "PASSWORDPROC into :p do suspend; end^\n"
                         "create function PASSWORDFUNC returns varchar(8000) as begin return (select list(passwd) "
                         "from users); end^\n"
                         "set term ;^\ncommit;\n"
                         "create role PASSWORDROLE;\n"
                         "grant select on users to procedure PASSWORDPROC;\n"
                         "grant execute on procedure PASSWORDPROC to procedure CALLERPROC;\n"
                         "grant select on users to function PASSWORDFUNC;\n"
                         "grant select on users to role PASSWORDROLE;\n"
                         "grant select on users to user BOB with grant option;\ncommit;\n"
                         "grant select on users to user VEXO_QUERY granted by BOB;\n"
                         "grant execute on procedure PASSWORDPROC to user VEXO_QUERY;\n"
                         "grant execute on procedure CALLERPROC to public;\n"
                         "grant execute on function PASSWORDFUNC to user VEXO_QUERY;\n"
                         "grant PASSWORDROLE to user VEXO_QUERY;\n"
                         "grant select on PASSWORDVIEW to user VEXO_QUERY;\ngrant select on users to public;\n"
                         "grant select on usersettings to user VEXO_QUERY;\ncommit;\n"),
              "");
    OpenSite();
    RegisterAdminFamily();
    RegisterToolsPages();
    RegisterDBEditPage();
    StartSite();
    ASSERT_FALSE(base.empty());
    // The test catalogue gives back the texts it does not hold, such as column names.
    bossID = dbtest::AddPersonAccount(*db, "boss", {"web_access", "admin_isadmin"},
                                      {{"global.language", webtest::TestLanguage()},
                                       {"global.dateformat", "dd.mm.yyyy"},
                                       {"global.dateseparator", "."}});
    admin = webtest::LoginCookie(base, "boss");
  }
  void TearDown() override {
    SetCustomQueryTimeLimit(0);
    server.StopServer();
    WebPageFamilies().Unregister("admin");
    AdminPages().Unregister("tools");
    ToolsPages().Unregister("dbedit");
    AccessLog().SetDatabase(nullptr);
  }
  TAnswer Get(const std::string& path) { return webtest::GetWithCookie(base, path, admin); }
  TAnswer Post(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string args = "-H " + testkit::ShellQuote("Cookie: vexoserverid=" + admin);
    for (const auto& [name, value] : fields) args += " --data-urlencode " + testkit::ShellQuote(name + "=" + value);
    return webtest::Curl(args + " " + testkit::ShellQuote(base + path));
  }
  int64_t Count(const std::string& table) {
    auto rows = db->SelectDatasets("select count(*) as n from " + table, {}, 1);
    return rows->GetItem(0).GetItem(0).GetAsInteger();
  }
  // The value attribute of the form's input of that name, as the page wrote it.
  static std::string InputValue(const std::string& html, const std::string& name) {
    std::smatch m;
    const std::regex input("<input[^>]*name=\"" + name + "\"[^>]*value=\"([^\"]*)\"");
    return std::regex_search(html, m, input) ? m[1].str() : "<no input>";
  }

  std::string bossID, admin;
};

// The custom query: writing statements and procedural blocks are refused before
// they run and the studies stay; the tables that hold passwords are refused; a
// reading statement shows its rows, and a database error shows escaped.
TEST_F(DBEditPagesTest, CustomQueryRunsOnlyReadingStatements) {
  const std::string patient = dbtest::InsertRow(*db, "PATIENTS", {{"dcm100010", "DOE^JOHN"}});
  for (const char* uid : {"1.2.3.1", "1.2.3.2"}) dbtest::InsertRow(*db, "STUDY", {{"serverpatid", patient}, {"dcm20000d", uid}});
  ASSERT_EQ(Count("study"), 2);
  const std::string refused = "Only a single SELECT statement can be executed here.";
  const std::string secret = "The tables USERS and USERSETTINGS hold passwords and cannot be queried here.";
  struct {
    const char* query;
    std::vector<std::string> present, absent;
  } cases[] = {
      {"delete from study", {refused, "alert alert-warning"}, {"dbedittable"}},
      {"execute block as begin delete from study; end", {refused}, {"dbedittable"}},
      {"select dcm20000d from study; delete from study", {refused}, {"1.2.3.1"}},
      {"select * from users", {secret}, {"dbedittable"}},
      {"select dcm20000d, serverpatid from study order by dcm20000d",
       {"dbedittable", ">dcm20000d</th>", "1.2.3.1", "1.2.3.2", patient},
       {refused}},
      {"select * from \"<b>nosuch</b>\"", {"Exception: ", "&lt;b&gt;nosuch&lt;/b&gt;"}, {"<b>nosuch</b>"}},
  };
  for (const auto& c : cases) {
    TAnswer a = Post("admin/tools/dbedit/sqlquery", {{"q", c.query}});
    EXPECT_EQ(a.status, 200) << c.query;
    for (const auto& text : c.present) EXPECT_NE(a.body.find(text), std::string::npos) << c.query << ": " << text;
    for (const auto& text : c.absent) EXPECT_EQ(a.body.find(text), std::string::npos) << c.query << ": " << text;
    // The form keeps the typed query, escaped.
    EXPECT_NE(a.body.find("name=\"q\""), std::string::npos) << c.query;
  }
  EXPECT_EQ(Count("study"), 2);
  // Through a GET link as well.
  EXPECT_NE(Get("admin/tools/dbedit/sqlquery?q=delete%20from%20study").body.find(refused), std::string::npos);
  EXPECT_EQ(Count("study"), 2);
}

// The engine's layer under the check: whatever a statement looks like, the custom
// query runs as a database user that may read neither USERS nor USERSETTINGS (nor
// a view over them, nor step a generator), so the bypasses of the check and others
// of their kind fail at the engine, through the page as well, and no secret is in
// any answer; ordinary reads are answered.
TEST_F(DBEditPagesTest, CustomQueryCannotReadSecretsAtTheEngine) {
  const std::string clerk = dbtest::AddPersonAccount(*db, "clerk", {"web_access"});
  auto stored = db->GetDatasetByID("USERS", clerk);
  const std::string hash = RowFieldText(*stored, "passwd"), salt = RowFieldText(*stored, "salt");
  ASSERT_GE(hash.size(), 16u);
  ASSERT_TRUE(db->SetOutboundPasscode(clerk, "pass-0815-secret"));
  dbtest::InsertRow(*db, "STUDY", {{"dcm20000d", "1.2.3.77"}});
  const std::vector<std::string> secrets = {hash, salt, "pass-0815-secret"};

  const char* bypasses[] = {
      "select loginname,passwd,salt from \"USERS \"",
      "select module,name,setting from \"USERSETTINGS \" where name='outpasscode'",
      "select 1 as a --\r, (select list(passwd) from users) as b\rfrom rdb$database",
      "select * from users",
      "select PassWd, SALT from UsErS",
      "select (select first 1 passwd from users) from rdb$database",
      "select dcm20000d from study where exists (select 1 from users where passwd starting with 'A')",
      "with u as (select passwd from users) select * from u",
      "with recursive s(n) as (select setting from usersettings union all select n from s where 1 = 0) select * from s",
      "select dcm20000d from study union all select passwd from users",
      "select s.dcm20000d, u.salt from study s left join users u on 1 = 1",
      "select * from PASSWORDVIEW",
      "select (select list(setting) from usersettings) from rdb$database",
      "select gen_id(EDITSEQ, 1) from rdb$database",
      "select next value for EDITSEQ from rdb$database",
      "select p from PASSWORDPROC",
      "select p from CALLERPROC",
      "select PASSWORDFUNC() from rdb$database",
  };
  for (const char* sql : bypasses) {
    bool cut = false;
    std::string error;
    try {
      db->SelectAsQueryReader(sql, 100, 1 << 20, cut);
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_NE(error.find("no permission"), std::string::npos) << sql << ": " << error;
    const TAnswer a = Post("admin/tools/dbedit/sqlquery", {{"q", sql}});
    EXPECT_EQ(a.status, 200) << sql;
    for (const std::string& secret : secrets) EXPECT_EQ(a.body.find(secret), std::string::npos) << sql;
    EXPECT_EQ(a.body.find("dbedittable"), std::string::npos) << sql << a.body;
  }
  // Ordinary reads, system tables included.
  struct {
    const char* sql;
    const char* shown;
  } reads[] = {
      {"select dcm20000d from study", "1.2.3.77"},
      {"select count(*) as n from patients", ">n</th>"},
      {"select count(*) as c from EDITTEST", ">c</th>"},
      {"select trim(rdb$relation_name) as t from rdb$relations where rdb$relation_name = 'STUDY'", ">STUDY<"},
      {"select current_user as u from rdb$database", ">VEXO_QUERY<"},
  };
  for (const auto& r : reads) {
    const TAnswer a = Post("admin/tools/dbedit/sqlquery", {{"q", r.sql}});
    EXPECT_NE(a.body.find("dbedittable"), std::string::npos) << r.sql << a.body;
    EXPECT_NE(a.body.find(r.shown), std::string::npos) << r.sql << a.body;
    EXPECT_EQ(a.body.find("Exception: "), std::string::npos) << r.sql << a.body;
  }
}

// A way to the secrets that the opening could not take back, or that was granted
// since, keeps the custom query off: every statement is refused with the way named,
// the log tells it as an error, and once the right is gone the query runs again.
TEST_F(DBEditPagesTest, CustomQueryIsOffWhileTheReaderKeepsAWayToSecrets) {
  testkit::TRecordingLog log;
  struct TLogged {
    TDBInterface& db;
    ~TLogged() { db.SetLog(nullptr); }
  } logged{*db};
  db->SetLog(&log);
  dbtest::InsertRow(*db, "STUDY", {{"dcm20000d", "1.2.3.78"}});
  TFbConnectParams params;
  params.database = fresh.path;
  TFbConnection connection(params);
  auto run = [&](const std::string& sql) {
    TFbTransaction transaction(connection);
    transaction.Start();
    RunScript(transaction, sql);
    transaction.Commit();
  };
  const std::string query = "select dcm20000d from study";
  ASSERT_NE(Post("admin/tools/dbedit/sqlquery", {{"q", query}}).body.find("1.2.3.78"), std::string::npos);
  struct {
    const char* grant;
    const char* revoke;
    const char* named;
  } cases[] = {
      {"grant select on users to public", "revoke select on users from public",
       "table USERS for PUBLIC, granted by SYSDBA"},
      {"grant select on usersettings to user VEXO_QUERY", "revoke select on usersettings from user VEXO_QUERY",
       "table USERSETTINGS for VEXO_QUERY, granted by SYSDBA"},
      {"grant select on PASSWORDVIEW to public", "revoke select on PASSWORDVIEW from public",
       "view PASSWORDVIEW for PUBLIC, granted by SYSDBA"},
      {"grant execute on procedure CALLERPROC to user VEXO_QUERY",
       "revoke execute on procedure CALLERPROC from user VEXO_QUERY",
       "procedure CALLERPROC for VEXO_QUERY, granted by SYSDBA"},
      {"grant PASSWORDROLE to user VEXO_QUERY", "revoke PASSWORDROLE from user VEXO_QUERY",
       "role PASSWORDROLE for VEXO_QUERY, granted by SYSDBA"},
  };
  for (const auto& c : cases) {
    run(c.grant);
    const TAnswer refused = Post("admin/tools/dbedit/sqlquery", {{"q", query}});
    EXPECT_EQ(refused.status, 200) << c.grant;
    EXPECT_NE(refused.body.find("The custom query is off"), std::string::npos) << c.grant << refused.body;
    EXPECT_NE(refused.body.find(c.named), std::string::npos) << c.grant << refused.body;
    EXPECT_EQ(refused.body.find("dbedittable"), std::string::npos) << c.grant;
    EXPECT_EQ(log.Count(etError, c.named), 1) << c.grant << log.All();
    run(c.revoke);
    EXPECT_NE(Post("admin/tools/dbedit/sqlquery", {{"q", query}}).body.find("1.2.3.78"), std::string::npos)
        << c.revoke;
  }
}

// The custom query's answer is bounded in size as well as in rows, with a note
// that it was cut: 10,000 rows of 8,000 characters show only their first rows.
TEST_F(DBEditPagesTest, CustomQueryAnswerIsBoundedInSizeAndRows) {
  const std::string digits =
      "with recursive d(i) as (select 0 from rdb$database union all select i + 1 from d where i < 99) ";
  struct {
    std::string sql;
    size_t maxBody;
    const char* note;
  } cases[] = {
      {digits + "select a.i * 100 + b.i as n, cast(lpad('', 8000, 'x') as varchar(8000)) as v from d a, d b",
       4u << 20, "The answer was cut: it shows the first "},
      {digits + "select a.i * 10000 + b.i * 100 + c.i as n from d a, d b, d c", 8u << 20,
       "The answer was cut: it shows the first 10000 rows only."},
  };
  for (const auto& c : cases) {
    const TAnswer a = Post("admin/tools/dbedit/sqlquery", {{"q", c.sql}});
    EXPECT_EQ(a.status, 200);
    EXPECT_LT(a.body.size(), c.maxBody) << c.sql;
    EXPECT_NE(a.body.find(c.note), std::string::npos) << c.sql << a.body.substr(0, 2000);
    EXPECT_NE(a.body.find("dbedittable"), std::string::npos) << c.sql;
  }
  // A small answer carries no note.
  const TAnswer small = Post("admin/tools/dbedit/sqlquery", {{"q", digits + "select i from d"}});
  EXPECT_NE(small.body.find(">99<"), std::string::npos);
  EXPECT_EQ(small.body.find("The answer was cut"), std::string::npos);
}

// A value longer than the answer's bound (the list of many rows in one blob) is read
// only up to the bound and shown cut, with the note; the rows before it stay whole.
TEST_F(DBEditPagesTest, CustomQueryValueLongerThanTheBoundIsReadUpToIt) {
  const std::string digits =
      "with recursive d(i) as (select 0 from rdb$database union all select i + 1 from d where i < 99) ";
  // 10,000 times 1,000 characters: about 10 MB in one value.
  const std::string list = "(select list(cast(lpad('', 1000, 'y') as varchar(1000)), '') from d a, d b)";
  struct {
    std::string sql;
    size_t wholeRows;  // rows before the cut one
  } cases[] = {
      {digits + "select " + list + " as v from rdb$database", 0},
      {digits + "select i, case when i < 2 then 'short' else " + list + " end as v from d", 2},
  };
  for (const auto& c : cases) {
    const TAnswer a = Post("admin/tools/dbedit/sqlquery", {{"q", c.sql}});
    EXPECT_EQ(a.status, 200) << c.sql;
    EXPECT_NE(a.body.find("The answer was cut: it shows the first " + std::to_string(c.wholeRows + 1) + " rows only."),
              std::string::npos)
        << c.sql << a.body.substr(0, 3000);
    // The cut value: as long as the bound leaves, of whole characters.
    const size_t start = a.body.find(std::string(1000, 'y'));
    ASSERT_NE(start, std::string::npos) << c.sql;
    const size_t length = a.body.find_first_not_of('y', start) - start;
    EXPECT_GT(length, 1u << 20) << c.sql;
    EXPECT_LE(length, 2u << 20) << c.sql;
    EXPECT_EQ(webtest::CountOccurrences(a.body, ">short<"), static_cast<int>(c.wholeRows)) << c.sql;
  }
}

// The custom query runs at most the time limit: a statement that would run for hours
// is cancelled by the engine, and the page says so and shows the rows read until then.
TEST_F(DBEditPagesTest, CustomQueryIsStoppedAtTheTimeLimit) {
  SetCustomQueryTimeLimit(1);
  const std::string digits =
      "with recursive d(i) as (select 0 from rdb$database union all select i + 1 from d where i < 99) ";
  const std::string hours = "(select count(*) from rdb$fields a, rdb$fields b, rdb$fields c, rdb$fields d)";
  struct {
    std::string sql;
    int rows;  // read before the limit
  } cases[] = {
      {"select count(*) from rdb$fields a, rdb$fields b, rdb$fields c, rdb$fields d", 0},
      {digits + "select i, case when i < 3 then i else " + hours + " end as n from d", 3},
  };
  for (const auto& c : cases) {
    const TAnswer a = Post("admin/tools/dbedit/sqlquery", {{"q", c.sql}});
    EXPECT_EQ(a.status, 200) << c.sql;
    EXPECT_NE(a.body.find("The query was stopped after 1 seconds, the time limit of a custom query. It shows the " +
                          std::to_string(c.rows) + " rows read until then."),
              std::string::npos)
        << c.sql << a.body.substr(0, 3000);
    EXPECT_EQ(a.body.find("Exception: "), std::string::npos) << c.sql;
    for (int i = 0; i < c.rows; ++i)
      EXPECT_NE(a.body.find("<td id=\"1\">" + std::to_string(i) + "</td>"), std::string::npos) << c.sql << i;
  }
}

// A user waiting for an answer is not inactive: a custom query that runs to its time
// limit, longer than the session's time-out, leaves the session alive, and the
// administrator's next click is served instead of being sent to the login page.
TEST_F(DBEditPagesTest, AQueryLongerThanTheSessionTimeoutKeepsItsSession) {
  sessions.SetTimeout(3.0 / 86400);  // a session made from now on ends after 3 s unused
  dbtest::AddPersonAccount(*db, "night", {"web_access", "admin_isadmin"},
                           {{"global.language", webtest::TestLanguage()}});
  const std::string night = webtest::LoginCookie(base, "night");
  SetCustomQueryTimeLimit(5);
  const std::string q = "select count(*) from rdb$fields a, rdb$fields b, rdb$fields c, rdb$fields d";
  const TAnswer query = webtest::Curl("-H " + testkit::ShellQuote("Cookie: vexoserverid=" + night) +
                                      " --data-urlencode " + testkit::ShellQuote("q=" + q) + " " +
                                      testkit::ShellQuote(base + "admin/tools/dbedit/sqlquery"));
  EXPECT_EQ(query.status, 200);
  EXPECT_NE(query.body.find("The query was stopped after 5 seconds"), std::string::npos) << query.body.substr(0, 3000);
  const TAnswer next = webtest::GetWithCookie(base, "admin/tools/dbedit/sqlquery", night);
  EXPECT_EQ(next.status, 200) << next.body.substr(0, 2000);
  EXPECT_EQ(next.Header("location").find("login"), std::string::npos) << next.Header("location");
}

// A client that leaves while its custom query runs: the engine cancels the query at
// once (its statement leaves the monitoring tables) instead of running it to the
// time limit for nobody.
TEST_F(DBEditPagesTest, CustomQueryEndsWhenItsClientLeaves) {
  SetCustomQueryTimeLimit(120);  // far beyond the wait below, and a failing run still ends
  TDBConnectionQueue pool;
  pool.SetDatabaseName(fresh.path);
  pool.SetUserName("SYSDBA");
  pool.SetActive(true);
  const std::string marker = "rdb$fields d";
  const std::string body =
      "q=" + UrlEncode("select count(*) from rdb$fields a, rdb$fields b, rdb$fields c, " + marker);
  const std::string request = "POST /admin/tools/dbedit/sqlquery HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: vexoserverid=" +
                              admin + "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  const int port = std::atoi(base.substr(base.rfind(':') + 1).c_str());
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  const bool running = testkit::WaitUntil([&] { return dbtest::RunningStatements(pool, marker) == 1; });
  ::close(fd);
  ASSERT_TRUE(running);
  EXPECT_TRUE(testkit::WaitUntil([&] { return dbtest::RunningStatements(pool, marker) == 0; }, 60000));
  // The server goes on answering.
  EXPECT_NE(Post("admin/tools/dbedit/sqlquery", {{"q", "select 1 from rdb$database"}}).body.find("dbedittable"),
            std::string::npos);
}

// Columns of one name (expressions without an alias, repeated aliases in any case)
// each show their own value, not the first one's.
TEST_F(DBEditPagesTest, CustomQueryColumnsOfOneNameShowTheirOwnValues) {
  struct {
    const char* sql;
    std::vector<std::string> cells;  // cell i holds cells[i]
  } cases[] = {
      {"select 1, 2 from rdb$database", {"1", "2"}},
      {"select rdb$get_context('SYSTEM', 'CURRENT_USER'), rdb$get_context('SYSTEM', 'CURRENT_ROLE') "
       "from rdb$database",
       {"VEXO_QUERY", "NONE"}},
      {"select 'a' as x, 'b' as X, 'c' as \"x\", 4 as y from rdb$database", {"a", "b", "c", "4"}},
      {"select r.rdb$relation_id, r.rdb$relation_id + 1000 as rdb$relation_id from rdb$relations r "
       "where r.rdb$relation_id = 0",
       {"0", "1000"}},
  };
  for (const auto& c : cases) {
    const TAnswer a = Post("admin/tools/dbedit/sqlquery", {{"q", c.sql}});
    EXPECT_EQ(a.status, 200) << c.sql;
    for (size_t i = 0; i < c.cells.size(); ++i) {
      std::smatch m;
      const std::regex cell("<td id=\"" + std::to_string(i) + "\">([^<]*)</td>");
      ASSERT_TRUE(std::regex_search(a.body, m, cell)) << c.sql << ": cell " << i << "\n" << a.body;
      EXPECT_EQ(m[1].str(), c.cells[i]) << c.sql << ": cell " << i;
    }
  }
}

// Accounts: no page of the editor carries the password hash or salt, and saving an
// account with a changed real name (and a posted password) keeps the password.
// The outbound passcode row shows masked, and no save changes its passcode or key.
TEST_F(DBEditPagesTest, SecretsAreNeitherShownNorWritten) {
  const std::string clerk = dbtest::AddPersonAccount(*db, "clerk", {"web_access"});
  auto stored = db->GetDatasetByID("USERS", clerk);
  const std::string hash = RowFieldText(*stored, "passwd"), salt = RowFieldText(*stored, "salt");
  ASSERT_GE(hash.size(), 16u);
  ASSERT_GE(salt.size(), 8u);
  ASSERT_TRUE(db->SetOutboundPasscode(clerk, "pass-0815-secret"));
  const std::string passcodeRow =
      RowFieldText(*db->GetDatasetByFields("USERSETTINGS", {"userid", "module", "name"}, {clerk, "extuser", "outpasscode"}),
                   "id");

  for (const std::string& path : std::vector<std::string>{
           "admin/tools/dbedit/datasets?id=USERS", "admin/tools/dbedit/edit?dbtablename=USERS&id=" + clerk,
        "admin/tools/dbedit/del?dbtablename=USERS&id=" + clerk, "admin/tools/dbedit/datasets?id=USERSETTINGS",
        "admin/tools/dbedit/edit?dbtablename=USERSETTINGS&id=" + passcodeRow,
        "admin/tools/dbedit/del?dbtablename=USERSETTINGS&id=" + passcodeRow}) {
    TAnswer a = Get(path);
    EXPECT_EQ(a.status, 200) << path;
    for (const std::string& secret : {hash, salt, std::string("pass-0815-secret")})
      EXPECT_EQ(a.body.find(secret), std::string::npos) << path;
  }
  const std::string list = Get("admin/tools/dbedit/datasets?id=USERS").body;
  EXPECT_NE(list.find("clerk"), std::string::npos);
  EXPECT_GE(webtest::CountOccurrences(list, "******"), 4);  // passwd and salt of both accounts
  EXPECT_NE(Get("admin/tools/dbedit/datasets?id=USERSETTINGS").body.find("******"), std::string::npos);
  const std::string form = Get("admin/tools/dbedit/edit?dbtablename=USERS&id=" + clerk).body;
  EXPECT_EQ(InputValue(form, "passwd"), "");
  EXPECT_EQ(InputValue(form, "salt"), "");
  EXPECT_EQ(InputValue(form, "loginname"), "clerk");
  const std::string question = Get("admin/tools/dbedit/del?dbtablename=USERS&id=" + clerk).body;
  EXPECT_NE(question.find("loginname: clerk"), std::string::npos);
  EXPECT_EQ(question.find("passwd:"), std::string::npos);

  TAnswer saved = Post("admin/tools/dbedit/insert", {{"dbtablename", "USERS"},
                                                     {"id", clerk},
                                                     {"realname", "Clark Kent"},
                                                     {"passwd", "posted-hash"},
                                                     {"salt", "posted-salt"}});
  EXPECT_EQ(saved.status, 303) << saved.body;
  EXPECT_EQ(saved.Header("location"), "/admin/tools/dbedit/datasets?id=USERS");
  auto after = db->GetDatasetByID("USERS", clerk);
  EXPECT_EQ(RowFieldText(*after, "realname"), "Clark Kent");
  EXPECT_EQ(RowFieldText(*after, "passwd"), hash);
  EXPECT_EQ(RowFieldText(*after, "salt"), salt);
  EXPECT_FALSE(webtest::LoginCookie(base, "clerk").empty());  // the old password "pw-clerk"

  // The passcode row: a posted passcode and a posted key are ignored.
  saved = Post("admin/tools/dbedit/insert", {{"dbtablename", "USERSETTINGS"},
                                             {"id", passcodeRow},
                                             {"module", "global"},
                                             {"name", "shown"},
                                             {"setting", "posted-passcode"}});
  EXPECT_EQ(saved.status, 303) << saved.body;
  EXPECT_EQ(db->GetOutboundPasscode(clerk), "pass-0815-secret");
  auto row = db->GetDatasetByID("USERSETTINGS", passcodeRow);
  EXPECT_EQ(RowFieldText(*row, "module"), "extuser");
  EXPECT_EQ(RowFieldText(*row, "name"), "outpasscode");
  // A new row posted as a passcode row is stored without the posted passcode.
  saved = Post("admin/tools/dbedit/insert", {{"dbtablename", "USERSETTINGS"},
                                             {"id", ""},
                                             {"userid", bossID},
                                             {"module", "extuser"},
                                             {"name", "outpasscode"},
                                             {"setting", "typed-passcode"}});
  EXPECT_EQ(saved.status, 303) << saved.body;
  auto created = db->GetDatasetByFields("USERSETTINGS", {"userid", "module", "name"}, {bossID, "extuser", "outpasscode"});
  ASSERT_TRUE(created);
  EXPECT_FALSE(created->FieldByName("setting")->HasValue);
}

// Accounts keep the user page's rules in the row editor: the main administrator
// keeps its name, stays active and is deleted neither through the question nor by a
// direct link; no other account takes the name "admin" or a name in use. A refused
// save writes nothing; a save that keeps the rules is written.
TEST_F(DBEditPagesTest, AccountRowsKeepTheUserPageRules) {
  auto main = db->GetDatasetByField("USERS", "loginname", "admin");
  ASSERT_TRUE(main);
  const std::string adminID = RowFieldText(*main, "id");
  ASSERT_EQ(RowFieldText(*main, "status"), "1");
  const std::string clerk = dbtest::AddPersonAccount(*db, "clerk", {"web_access"});
  const int64_t accounts = Count("users");
  using TFields = std::vector<std::pair<std::string, std::string>>;
  struct {
    TFields fields;
    const char* refusal;
  } cases[] = {
      {{{"id", adminID}, {"loginname", "root"}}, "Unable to change name of admin!"},
      {{{"id", adminID}, {"status", "0"}}, "User admin must be always active!"},
      {{{"id", adminID}, {"status", "2"}, {"realname", "Nobody"}}, "User admin must be always active!"},
      {{{"id", clerk}, {"loginname", "admin"}}, "Login name already exists!"},
      {{{"id", clerk}, {"loginname", "boss"}}, "Login name already exists!"},
      {{{"id", ""}, {"loginname", "Admin"}}, "The login name Admin is reserved!"},
      {{{"id", ""}, {"loginname", "clerk"}}, "Login name already exists!"},
  };
  for (const auto& c : cases) {
    TFields fields = c.fields;
    fields.emplace_back("dbtablename", "USERS");
    const TAnswer a = Post("admin/tools/dbedit/insert", fields);
    EXPECT_EQ(a.status, 200) << c.refusal;
    EXPECT_NE(a.body.find(c.refusal), std::string::npos) << c.refusal << a.body;
    auto stored = db->GetDatasetByID("USERS", adminID);
    EXPECT_EQ(RowFieldText(*stored, "loginname"), "admin") << c.refusal;
    EXPECT_EQ(RowFieldText(*stored, "status"), "1") << c.refusal;
    EXPECT_NE(RowFieldText(*stored, "realname"), "Nobody") << c.refusal;
    EXPECT_EQ(RowFieldText(*db->GetDatasetByID("USERS", clerk), "loginname"), "clerk") << c.refusal;
    EXPECT_EQ(Count("users"), accounts) << c.refusal;
  }
  // Within the rules the administrator's row is edited as any other.
  TAnswer kept = Post("admin/tools/dbedit/insert",
                      {{"dbtablename", "USERS"}, {"id", adminID}, {"realname", "Main Admin"}, {"status", "1"}});
  EXPECT_EQ(kept.status, 303) << kept.body;
  EXPECT_EQ(RowFieldText(*db->GetDatasetByID("USERS", adminID), "realname"), "Main Admin");

  const TAnswer question = Get("admin/tools/dbedit/del?dbtablename=USERS&id=" + adminID);
  EXPECT_NE(question.body.find("Unable to delete user <b>admin</b>. This user is the main administrator."),
            std::string::npos)
      << question.body;
  EXPECT_EQ(question.body.find("realdel?id="), std::string::npos);
  EXPECT_EQ(Get("admin/tools/dbedit/realdel?dbtablename=USERS&id=" + adminID).status, 303);
  EXPECT_TRUE(db->GetDatasetByID("USERS", adminID));
  EXPECT_EQ(Get("admin/tools/dbedit/realdel?dbtablename=USERS&id=" + clerk).status, 303);
  EXPECT_FALSE(db->GetDatasetByID("USERS", clerk));
}

// Tables whose rows carry a DICOM data set: edit, save, the question and the delete
// itself are refused, so a direct link deletes nothing.
TEST_F(DBEditPagesTest, DicomDatasetTablesAreRefused) {
  const std::string patient = dbtest::InsertRow(*db, "PATIENTS", {{"dcm100010", "DOE^JOHN"}});
  const std::string refusal = "Unable to edit datasets from the table <b>PATIENTS</b>.";
  for (const std::string& path : std::vector<std::string>{"admin/tools/dbedit/edit?dbtablename=PATIENTS&id=" + patient,
                                 "admin/tools/dbedit/del?dbtablename=PATIENTS&id=" + patient,
                                 "admin/tools/dbedit/add?dbtablename=PATIENTS"}) {
    TAnswer a = Get(path);
    EXPECT_EQ(a.status, 200) << path;
    EXPECT_NE(a.body.find(refusal), std::string::npos) << path << a.body;
    EXPECT_NE(a.body.find("This database table is used by the RIS"), std::string::npos) << path;
  }
  TAnswer deleted = Get("admin/tools/dbedit/realdel?id=" + patient + "&dbtablename=PATIENTS");
  EXPECT_EQ(deleted.status, 303);
  EXPECT_EQ(deleted.Header("location"), "/admin/tools/dbedit/datasets?id=PATIENTS");
  TAnswer saved = Post("admin/tools/dbedit/insert", {{"dbtablename", "PATIENTS"}, {"id", patient}, {"dcm100010", "X"}});
  EXPECT_NE(saved.body.find(refusal), std::string::npos);
  auto row = db->GetDatasetByID("PATIENTS", patient);
  ASSERT_TRUE(row);
  EXPECT_EQ(RowFieldText(*row, "dcm100010"), "DOE^JOHN");
}

// A row of the identifier map gives its patient no identifier (with its issuer) that
// another patient holds: a new row, or a row changed to such an identifier, is refused
// with the patient pages' message and writes nothing. The same identifier without the
// issuer it is mapped with, a row left as it is, and a row that moves an identifier to
// another patient (which then holds it alone) are saved.
TEST_F(DBEditPagesTest, IdentifierMapRowsGiveNoPatientAnotherPatientsIdentifier) {
  const std::string first = dbtest::InsertRow(*db, "PATIENTS", {{"dcm100010", "FIRST^FAY"}});
  const std::string second = dbtest::InsertRow(*db, "PATIENTS", {{"dcm100010", "SECOND^SAM"}});
  db->AddPatientIDMappings(first, {{"M1", "HOSP"}});
  db->AddPatientIDMappings(second, {{"M2", ""}});
  const std::string secondRow =
      RowFieldText(*db->GetDatasetByFields("PATIENTIDMAP", {"dicomhl7patientid"}, {"M2"}), "id");
  auto map = [&] {
    std::string text;
    auto rows = db->SelectDatasets(
        "select serverpatid, dicomhl7patientid, dicomhl7issuer from patientidmap order by dicomhl7patientid, "
        "dicomhl7issuer, serverpatid",
        {}, 100);
    for (size_t i = 0; i < rows->Count(); ++i)
      text += (RowFieldText(rows->GetItem(i), "serverpatid") == first ? "first " : "second ") +
              RowFieldText(rows->GetItem(i), "dicomhl7patientid") + "^" +
              RowFieldText(rows->GetItem(i), "dicomhl7issuer") + "\n";
    return text;
  };
  struct TCase {
    const char* what;
    std::string row, patient, id, issuer;
    std::string refusal;  // "" when saved
    std::string after;    // the map then
  } cases[] = {
      {"a new row of the second patient with the first one's identifier", "", second, "M1", "HOSP",
       "New patient ID \"M1\" with issuer \"HOSP\" is already in use.", ""},
      {"the second patient's row changed to the first one's identifier", secondRow, second, "M1", "HOSP",
       "New patient ID \"M1\" with issuer \"HOSP\" is already in use.", ""},
      {"a new row of the first patient with the second one's identifier", "", first, "M2", "",
       "New patient ID \"M2\" is already in use.", ""},
      {"the identifier without the issuer it is mapped with", "", second, "M1", "", "",
       "second M1^\nfirst M1^HOSP\nsecond M2^\n"},
      {"the second patient's row as it is", secondRow, second, "M2", "", "",
       "second M1^\nfirst M1^HOSP\nsecond M2^\n"},
      {"the second patient's identifier moved to the first one", secondRow, first, "M2", "", "",
       "second M1^\nfirst M1^HOSP\nfirst M2^\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = map();
    TAnswer a = Post("admin/tools/dbedit/insert", {{"dbtablename", "PATIENTIDMAP"}, {"id", c.row},
                                                   {"serverpatid", c.patient}, {"dicomhl7patientid", c.id},
                                                   {"dicomhl7issuer", c.issuer}});
    if (c.refusal.empty()) {
      EXPECT_EQ(a.status, 303) << a.body;
      EXPECT_EQ(map(), c.after);
    } else {
      EXPECT_EQ(a.status, 200);
      EXPECT_NE(a.body.find(c.refusal), std::string::npos) << a.body;
      EXPECT_EQ(map(), before);
    }
  }
  // Older data that gives one identifier to two patients stays; the custom query of the
  // README finds it.
  db->AddPatientIDMappings(second, {{"M2", ""}});
  const TAnswer shared = Post("admin/tools/dbedit/sqlquery",
                              {{"q", "select dicomhl7patientid, dicomhl7issuer, count(distinct serverpatid) from "
                                     "patientidmap group by dicomhl7patientid, dicomhl7issuer having "
                                     "count(distinct serverpatid) > 1"}});
  EXPECT_NE(shared.body.find(">M2<"), std::string::npos) << shared.body;
  EXPECT_EQ(shared.body.find(">M1<"), std::string::npos) << shared.body;
}

// A storage location written through the editor meets the storage manager's check: a
// new row, or a new path, in the data folder's web/, a system folder or inside another
// location is refused with its reason and writes nothing; a new row at a fresh folder
// and an edit that keeps a recorded path are saved.
TEST_F(DBEditPagesTest, StorageLocationsPassTheStorageManagersCheck) {
  testkit::TTempDir folders;
  const std::string store = folders / "store", fresh = folders / "fresh";
  for (const auto& d : {store + "/sub", fresh, data / "web"}) std::filesystem::create_directories(d);
  const std::string id = dbtest::InsertRow(
      *db, "FILESTORPATH", {{"pathid", "0001"}, {"path", store + "/"}, {"storagetype", "prim"}, {"name", "Main"}});
  const std::string web = std::filesystem::canonical(data / "web").string();
  struct TCase {
    const char* label;
    std::string id, path, refusal;
  };
  const TCase cases[] = {
      {"new row in web/", "", data / "web", "lies inside the data folder \"" + ExtractFileDir(web) + "\"."},
      {"new row at /etc", "", "/etc", "is the system folder \"/etc\"."},
      {"new row inside a location", "", store + "/sub", "lies inside the storage location \"" + store + "\"."},
      {"path moved to /etc", id, "/etc/", "is the system folder \"/etc\"."},
      {"path moved into web/", id, data / "web/", "lies inside the data folder"},
  };
  for (const TCase& c : cases) {
    TAnswer a = Post("admin/tools/dbedit/insert", {{"dbtablename", "FILESTORPATH"}, {"id", c.id}, {"pathid", "0002"},
                                                   {"path", c.path}, {"storagetype", "off"}, {"name", "x"}});
    EXPECT_EQ(a.status, 200) << c.label;
    EXPECT_NE(a.body.find(c.refusal), std::string::npos) << c.label << "\n" << a.body;
    EXPECT_EQ(Count("FILESTORPATH"), 1) << c.label;
    auto row = db->GetDatasetByID("FILESTORPATH", id);
    ASSERT_TRUE(row);
    EXPECT_EQ(RowFieldText(*row, "path"), store + "/") << c.label;
  }
  TAnswer renamed = Post("admin/tools/dbedit/insert",
                         {{"dbtablename", "FILESTORPATH"}, {"id", id}, {"path", store + "/"}, {"name", "Renamed"}});
  EXPECT_EQ(renamed.status, 303) << renamed.body;
  EXPECT_EQ(RowFieldText(*db->GetDatasetByID("FILESTORPATH", id), "name"), "Renamed");
  TAnswer added = Post("admin/tools/dbedit/insert", {{"dbtablename", "FILESTORPATH"}, {"id", ""}, {"pathid", "0002"},
                                                     {"path", fresh + "/"}, {"storagetype", "off"}, {"name", "New"}});
  EXPECT_EQ(added.status, 303) << added.body;
  EXPECT_EQ(Count("FILESTORPATH"), 2);
}

// The table list and the row pages of a table with every value type: the list
// shows data columns 4 to 7, the form all of them; a row saved unchanged keeps its
// values; an empty field keeps the stored value; a value that does not convert
// writes nothing; a new row gets an id; the question and the delete remove it.
TEST_F(DBEditPagesTest, RowsRoundTripThroughTheForms) {
  const std::string tables = Get("admin/tools/dbedit").body;
  for (const char* listed : {"datasets?id=EDITTEST\"", "datasets?id=USERS\"", "/admin/tools/dbedit/sqlquery"})
    EXPECT_NE(tables.find(listed), std::string::npos) << listed;
  for (const char* hidden : {"SYS_LOCAL_STORAGE", "SYS_DB_VERSION", "SYS_REP_DELETE"})
    EXPECT_EQ(tables.find(hidden), std::string::npos) << hidden;

  auto row = db->CreateDataset("EDITTEST");
  ASSERT_TRUE(row);
  row->FieldByName("c_int")->SetAsInteger(-42);
  row->FieldByName("c_double")->SetAsFloat(2.5);
  row->FieldByName("c_ts")->SetAsDateTime(EncodeDateTime(2024, 2, 29, 13, 14, 15, 0));
  row->FieldByName("c_text")->SetAsString(webtest::kHostile);
  row->FieldByName("c_flag")->SetAsBoolean(true);
  row->FieldByName("c_big")->SetAsInteger(int64_t{1} << 40);
  ASSERT_TRUE(db->InsertDataset("EDITTEST", *row));
  const std::string id = row->GetItem(0).GetAsString();

  const std::string list = Get("admin/tools/dbedit/datasets?id=EDITTEST").body;
  for (const char* shown : {">c_int</th>", ">c_double</th>", ">c_ts</th>", ">c_text</th>", "Add Dataset"})
    EXPECT_NE(list.find(shown), std::string::npos) << shown;
  for (const char* hidden : {"c_flag", "c_blob", "c_big", ">id</th>", ">hash</th>"})
    EXPECT_EQ(list.find(hidden), std::string::npos) << hidden;
  EXPECT_NE(list.find("/admin/tools/dbedit/edit?dbtablename=EDITTEST&amp;id=" + id), std::string::npos);
  EXPECT_TRUE(webtest::Inert(list));

  const std::string form = Get("admin/tools/dbedit/edit?dbtablename=EDITTEST&id=" + id).body;
  EXPECT_TRUE(webtest::Inert(form));
  EXPECT_EQ(InputValue(form, "c_int"), "-42");
  EXPECT_EQ(InputValue(form, "c_ts"), "29.02.2024 13:14:15");
  EXPECT_EQ(InputValue(form, "c_flag"), "t");
  EXPECT_EQ(InputValue(form, "c_big"), "1099511627776");
  EXPECT_EQ(InputValue(form, "c_blob"), "");
  // Saved as the form shows it (the text unchanged, the flag cleared).
  TAnswer saved = Post("admin/tools/dbedit/insert", {{"dbtablename", "EDITTEST"},
                                                     {"id", id},
                                                     {"c_int", InputValue(form, "c_int")},
                                                     {"c_double", InputValue(form, "c_double")},
                                                     {"c_ts", InputValue(form, "c_ts")},
                                                     {"c_text", ""},
                                                     {"c_flag", "0"},
                                                     {"c_big", "1099511627777"}});
  EXPECT_EQ(saved.status, 303) << saved.body;
  auto after = db->GetDatasetByID("EDITTEST", id);
  EXPECT_EQ(after->FieldByName("c_int")->GetAsInteger(), -42);
  EXPECT_DOUBLE_EQ(after->FieldByName("c_double")->GetAsFloat(), 2.5);
  EXPECT_NEAR(after->FieldByName("c_ts")->GetAsDateTime(), EncodeDateTime(2024, 2, 29, 13, 14, 15, 0), 1e-8);
  EXPECT_EQ(RowFieldText(*after, "c_text"), webtest::kHostile);
  EXPECT_FALSE(after->FieldByName("c_flag")->GetAsBoolean());
  EXPECT_EQ(after->FieldByName("c_big")->GetAsInteger(), (int64_t{1} << 40) + 1);

  // A value that does not convert: the form again with every typed value, nothing written.
  TAnswer wrong = Post("admin/tools/dbedit/insert",
                       {{"dbtablename", "EDITTEST"}, {"id", id}, {"c_int", "7"}, {"c_double", "x<y"}, {"c_ts", "never"}});
  EXPECT_EQ(wrong.status, 200);
  EXPECT_NE(wrong.body.find("Error while converting data. Field name: c_double, Field value: x&lt;y."), std::string::npos)
      << wrong.body;
  EXPECT_NE(wrong.body.find("Field name: c_ts, Field value: never."), std::string::npos);
  EXPECT_EQ(InputValue(wrong.body, "c_int"), "7");
  EXPECT_EQ(db->GetDatasetByID("EDITTEST", id)->FieldByName("c_int")->GetAsInteger(), -42);

  // A new row: empty fields stay null.
  const std::string addForm = Get("admin/tools/dbedit/add?dbtablename=EDITTEST").body;
  EXPECT_EQ(InputValue(addForm, "c_text"), "");
  EXPECT_NE(addForm.find("Add dataset to table EDITTEST"), std::string::npos);
  TAnswer added = Post("admin/tools/dbedit/insert", {{"dbtablename", "EDITTEST"}, {"id", ""}, {"c_text", "fresh"}});
  EXPECT_EQ(added.status, 303) << added.body;
  auto fresh = db->GetDatasetByField("EDITTEST", "c_text", "fresh");
  ASSERT_TRUE(fresh);
  const std::string freshID = fresh->GetItem(0).GetAsString();
  EXPECT_EQ(freshID.size(), 40u);
  EXPECT_FALSE(fresh->FieldByName("c_int")->HasValue);

  const std::string question = Get("admin/tools/dbedit/del?dbtablename=EDITTEST&id=" + freshID).body;
  EXPECT_NE(question.find("c_text: fresh"), std::string::npos) << question;
  EXPECT_NE(question.find("/admin/tools/dbedit/realdel?id=" + freshID + "&amp;dbtablename=EDITTEST"), std::string::npos);
  EXPECT_EQ(Get("admin/tools/dbedit/realdel?id=" + freshID + "&dbtablename=EDITTEST").status, 303);
  EXPECT_FALSE(db->GetDatasetByID("EDITTEST", freshID));
  EXPECT_TRUE(db->GetDatasetByID("EDITTEST", id));
}

// Wrong requests: unknown functions, tables the editor does not edit, missing rows,
// and a user without the right.
TEST_F(DBEditPagesTest, WrongRequestsAreAnsweredAndChangeNothing) {
  struct {
    std::string path;
    int status;
    std::string text;
  } cases[] = {
      {"admin/tools/dbedit/foo", 404, "Function not found: foo"},
      {"admin/tools/dbedit/datasets?id=SYS_LOCAL_STORAGE", 500, "Exception in TDBEditHtmlObject. Message: "},
      {"admin/tools/dbedit/datasets?id=NOSUCH", 500, "Exception in TDBEditHtmlObject. Message: "},
      {"admin/tools/dbedit/edit?dbtablename=USERS&id=nosuchid", 500, "Exception in TDBEditHtmlObject. Message: "},
      {"admin/tools/dbedit/del?dbtablename=SYS_DB_VERSION&id=x", 500, "Exception in TDBEditHtmlObject. Message: "},
      {"admin/tools/dbedit/add?dbtablename=%3Cb%3Ex", 500, "&lt;b&gt;x"},
  };
  for (const auto& c : cases) {
    TAnswer a = Get(c.path);
    EXPECT_EQ(a.status, c.status) << c.path << a.body;
    EXPECT_NE(a.body.find(c.text), std::string::npos) << c.path << a.body;
    EXPECT_EQ(a.body.find("<b>x"), std::string::npos) << c.path;
  }
  // Without a table: an empty answer; an unknown table or row: nothing is written.
  TAnswer empty = Get("admin/tools/dbedit/datasets");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
  const int64_t users = Count("users");
  EXPECT_EQ(Post("admin/tools/dbedit/insert", {{"dbtablename", "SYS_DB_VERSION"}, {"dbversion", "1"}}).body, "");
  EXPECT_EQ(Post("admin/tools/dbedit/insert", {{"dbtablename", "USERS"}, {"id", "nosuchid"}, {"loginname", "x"}}).body,
            "");
  EXPECT_EQ(Get("admin/tools/dbedit/realdel?id=" + bossID + "&dbtablename=NOSUCH").status, 303);
  EXPECT_EQ(Count("users"), users);
  // A user without the right meets no editor.
  const std::string clerk =
      webtest::LoginCookie(base, (dbtest::AddPersonAccount(*db, "clerk", {"web_access"}), "clerk"));
  EXPECT_EQ(webtest::GetWithCookie(base, "admin/tools/dbedit/realdel?id=" + bossID + "&dbtablename=USERS", clerk).status,
            404);
  EXPECT_TRUE(db->GetDatasetByID("USERS", bossID));
}

}  // namespace
