// The query reader's rights over a database at the current version: every kind of
// way to a table with secrets (another grantor's grant, PUBLIC, roles, views over
// views, procedures through procedures, functions, packages) is listed and taken
// back by the opening's pass, and a way the pass cannot take back is reported: the
// other changes still run, and the opening logs it as an error.
#include "db/QueryReaderRights.h"

#include <gtest/gtest.h>

#include "base/StrUtils.h"
#include "db/Schema.h"
#include "db/SchemaUpgrade.h"
#include "testkit/db/DbTestSupport.h"

namespace vexo {
namespace {

using dbtest::TTempDatabase;

// Creates the database at the current version when missing and opens it as user.
int Open(const TTempDatabase& db, const std::string& user, std::vector<std::string>* log = nullptr) {
  TDBConnectionQueue pool;
  pool.SetDatabaseName(db.params.database);
  pool.SetUserName(user);
  pool.SetForcedWrites(false);
  pool.SetActive(true);
  return PrepareDatabase(pool, db.dir / "admin-password.txt", [log](int level, const std::string& text) {
    if (log) log->push_back(Format("%d ", level) + text);
  });
}

// The first value the statement reads as the query reader, or the engine's message.
std::string ReadAsReader(const TTempDatabase& db, const std::string& sql) {
  TFbConnectParams params = db.params;
  params.user = kQueryReaderUser;
  try {
    TFbConnection connection(params);
    TFbTransaction transaction(connection, true);
    transaction.Start();
    TFbQuery q(connection, transaction);
    q.SetSQL(sql);
    q.Open();
    const std::string value = q.Eof() ? "<no row>" : q.AsString(0);
    q.Close();
    transaction.Commit();
    return value;
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

std::string Ways(const TTempDatabase& db) {
  TFbConnection connection(db.params);
  TFbTransaction transaction(connection);
  transaction.Start();
  const std::string text = SecretWaysText(QueryReaderSecretWays(transaction));
  transaction.Commit();
  return text;
}

bool Has(const std::vector<std::string>& lines, const std::string& part) {
  for (const std::string& line : lines)
    if (line.find(part) != std::string::npos) return true;
  return false;
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  return all;
}

// Objects that read the password hashes, and the rights that reach them: owned by
// SYSDBA, some granted through BOB.
const char* const kWaysScript =
    "create view INNERVIEW as select loginname, passwd from users;\n"
    "create view OUTERVIEW as select passwd from INNERVIEW;\n"
    "create view PLAINVIEW as select id from study;\n"
    "set term ^;\n"
    "create procedure HASHPROC returns (p varchar(128)) as begin for select passwd from users where passwd is not "
    "null into :p do suspend; end^\n"
    "create procedure CALLERPROC returns (p varchar(128)) as begin for select p from HASHPROC into :p do suspend; "
    "end^\n"
    "create function HASHFUNC returns varchar(128) as begin return (select first 1 passwd from users where passwd "
    "is not null); end^\n"
    "create package HASHPACK as begin function FIRSTHASH returns varchar(128); end^\n"
    "create package body HASHPACK as begin function FIRSTHASH returns varchar(128) as begin return (select first 1 "
    "passwd from users where passwd is not null); end end^\n"
    "set term ;^\n"
    "commit;\n"
    "create role HASHROLE;\n"
    "grant select on users to procedure HASHPROC;\n"
    "grant execute on procedure HASHPROC to procedure CALLERPROC;\n"
    "grant select on users to function HASHFUNC;\n"
    "grant select on users to package HASHPACK;\n"
    "grant select on users to role HASHROLE;\n"
    "grant select on users to user BOB with grant option;\n"
    "grant execute on function HASHFUNC to user BOB with grant option;\n"
    "commit;\n"
    "grant select on users to user VEXO_QUERY granted by BOB;\n"
    "grant select on usersettings to public;\n"
    "grant select on OUTERVIEW to user VEXO_QUERY;\n"
    "grant select on PLAINVIEW to user VEXO_QUERY;\n"
    "grant execute on procedure CALLERPROC to public;\n"
    "grant execute on function HASHFUNC to user VEXO_QUERY granted by BOB;\n"
    "grant execute on package HASHPACK to user VEXO_QUERY;\n"
    "grant HASHROLE to user VEXO_QUERY;\n"
    "grant RDB$ADMIN to user VEXO_QUERY;\n"
    "commit;\n";

// Each way is listed before the opening and gone after it, whoever granted it; the
// reads it allowed the reader fail at the engine, and the reader still reads the
// tables without secrets. The right on an ordinary view goes too (the reader holds
// none on views), but it is no way to a secret.
TEST(QueryReaderRightsTest, EveryWayToASecretIsListedAndTakenBack) {
  TTempDatabase db(false);
  ASSERT_EQ(Open(db, "SYSDBA"), kCurrentDBVersion);
  ASSERT_EQ(db.Isql(kWaysScript).output, "");
  struct {
    const char* way;
    const char* read;  // a read the way allows the reader (a role needs a connection that names it)
  } cases[] = {
      {"table USERS for VEXO_QUERY, granted by BOB", "select first 1 passwd from users where passwd is not null"},
      {"table USERSETTINGS for PUBLIC, granted by SYSDBA", "select first 1 id from usersettings"},
      {"view OUTERVIEW for VEXO_QUERY, granted by SYSDBA", "select first 1 passwd from OUTERVIEW where passwd is not null"},
      {"procedure CALLERPROC for PUBLIC, granted by SYSDBA", "select first 1 p from CALLERPROC"},
      {"function HASHFUNC for VEXO_QUERY, granted by BOB", "select HASHFUNC() from rdb$database"},
      {"package HASHPACK for VEXO_QUERY, granted by SYSDBA", "select HASHPACK.FIRSTHASH() from rdb$database"},
      {"role HASHROLE for VEXO_QUERY, granted by SYSDBA", nullptr},
      {"role RDB$ADMIN for VEXO_QUERY, granted by SYSDBA", nullptr},
  };
  const std::string before = Ways(db);
  for (const auto& c : cases) {
    EXPECT_NE(before.find(c.way), std::string::npos) << c.way << " in " << before;
    if (c.read) {
      EXPECT_EQ(ReadAsReader(db, c.read).find("error: "), std::string::npos) << c.read;
    }
  }
  EXPECT_EQ(before.find("PLAINVIEW"), std::string::npos) << before;
  EXPECT_EQ(ReadAsReader(db, "select first 1 id from PLAINVIEW").find("error: "), std::string::npos);

  std::vector<std::string> log;
  Open(db, "SYSDBA", &log);
  EXPECT_FALSE(Has(log, "query reader")) << Lines(log);
  EXPECT_EQ(Ways(db), "");
  for (const auto& c : cases) {
    if (c.read) {
      EXPECT_NE(ReadAsReader(db, c.read).find("no permission"), std::string::npos) << c.read;
    }
  }
  EXPECT_NE(ReadAsReader(db, "select first 1 id from PLAINVIEW").find("no permission"), std::string::npos);
  EXPECT_EQ(ReadAsReader(db, "select count(*) from study"), "0");
}

// The opening under a database user that may take back only its own grants: the
// grant SYSDBA made stays and is logged as an error naming it, a refused revoke as a
// warning, and the reader's view right that the user granted itself, which comes
// after the refused one, is taken back all the same.
TEST(QueryReaderRightsTest, AWayThatStaysIsLoggedAsAnErrorAndTheOtherChangesRun) {
  TTempDatabase db(false);
  ASSERT_EQ(Open(db, "SYSDBA"), kCurrentDBVersion);
  ASSERT_EQ(db.Isql("create view HASHVIEW as select passwd from users;\ncommit;\n"
                    "grant select on users to user OPERATOR with grant option;\n"
                    "grant select on HASHVIEW to user OPERATOR with grant option;\n"
                    "grant select on SYS_DB_VERSION to user OPERATOR;\n"
                    "grant select on users to user VEXO_QUERY;\n"
                    "grant select on HASHVIEW to user VEXO_QUERY granted by OPERATOR;\ncommit;\n")
                .output,
            "");
  ASSERT_NE(Ways(db).find("view HASHVIEW for VEXO_QUERY, granted by OPERATOR"), std::string::npos);

  std::vector<std::string> log;
  EXPECT_EQ(Open(db, "OPERATOR", &log), kCurrentDBVersion);
  EXPECT_EQ(Ways(db), "table USERS for VEXO_QUERY, granted by SYSDBA");
  EXPECT_TRUE(Has(log, "3 [LocalDatabase] The query reader can still read tables with secrets, so the custom query "
                       "stays off: table USERS for VEXO_QUERY, granted by SYSDBA"))
      << Lines(log);
  EXPECT_TRUE(Has(log, "2 [LocalDatabase] Unable to change a right of the query reader: REVOKE ALL ON \"USERS\" FROM "
                       "USER \"VEXO_QUERY\" GRANTED BY \"SYSDBA\": "))
      << Lines(log);
  EXPECT_NE(ReadAsReader(db, "select first 1 passwd from HASHVIEW").find("no permission"), std::string::npos);
}

}  // namespace
}  // namespace vexo
