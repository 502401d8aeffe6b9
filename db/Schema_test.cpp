/*
 * Creates a current database from nothing and checks what is in it: tables, column order, indexes,
 * counting triggers, seed rows and the administrator's password. The fixture runs
 * CreateCurrentDatabase before each of its tests, and the checks mostly send SQL through isql and
 * compare the printed lines as text. The two tests at the end work without the fixture, one
 * because it needs creation to fail and the other because it hashes passwords without a database.
 */
#include "db/Schema.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "testkit/db/DbTestSupport.h"
#include "base/StrUtils.h"

namespace vexo {
namespace {

using dbtest::TTempDatabase;

// Lines of isql output without blanks and header rules.
std::vector<std::string> IsqlLines(const TTempDatabase& db, const std::string& sql) {
  auto r = db.Isql(sql);
  std::vector<std::string> lines;
  for (const std::string& l : Split(r.output, '\n')) {
    std::string t = Trim(l);
    // A line made of equals signs and spaces, such as "===== =====", has nothing outside the set
    // and is skipped. An empty text value prints a blank line and disappears as well, so a caller
    // must not count on one line per selected row when values can be empty.
    if (t.empty() || t.find_first_not_of("= ") == std::string::npos) continue;
    lines.push_back(t);
  }
  return lines;
}

// GoogleTest builds a new fixture object for each test, so rows inserted or constraints added by
// one test are not seen by the next.
class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    passwordFile = db.dir / "admin-password.txt";
    CreateCurrentDatabase(db.params, passwordFile);
  }
  TTempDatabase db{false};
  // Kept as a member because the seed test reads the file back to check the administrator's stored
  // hash.
  std::string passwordFile;
};

TEST_F(SchemaTest, FreshDatabaseHasEveryTableAndTheFirstThreeColumnsRule) {
  std::set<std::string> tables;
  for (const std::string& l : IsqlLines(db, "set heading off; select trim(rdb$relation_name) from rdb$relations "
                                            "where coalesce(rdb$system_flag,0)=0;"))
    tables.insert(l);
  // This direction finds tables that are listed but not created; the size comparison after it
  // finds tables created but not listed. Firebird keeps views in rdb$relations too, so a user view
  // would also upset the count.
  for (const TTableDef& t : SchemaTables()) EXPECT_TRUE(tables.count(t.name)) << t.name;
  EXPECT_EQ(tables.size(), SchemaTables().size());
  // These names are written out because the checks above compare with SchemaTables() itself: a
  // table removed from that list would vanish from both sides unnoticed.
  for (const char* must : {"PATIENTS", "SESSIONS", "SYS_REP_DELETE", "SYS_LOCAL_STORAGE", "SYS_DB_VERSION",
                           "WORKLISTINPUTDATA", "RADIATIONEXPOSURE", "STATISTICPACS", "HANGINPROTOC"})
    EXPECT_TRUE(tables.count(must)) << must;

  // Tables breaking the rule: the first three columns must be ID, HASH, LASTUPDATE.
  auto broken = IsqlLines(db,
                          "set heading off; select trim(r.rdb$relation_name) from rdb$relations r where "
                          "coalesce(r.rdb$system_flag,0)=0 and r.rdb$relation_name not in ('SYS_LOCAL_STORAGE', "
                          "'SYS_DB_VERSION') and (select list(trim(f.rdb$field_name), ',') from (select first 3 "
                          "rf.rdb$field_name from rdb$relation_fields rf where rf.rdb$relation_name = "
                          "r.rdb$relation_name order by rf.rdb$field_position) f) <> 'ID,HASH,LASTUPDATE';");
  // The streamed message is evaluated when the expectation fails, so broken[0] is not touched
  // while the vector is empty.
  EXPECT_TRUE(broken.empty()) << broken[0];

  // Tables filled by position keep their writers' order.
  auto order = [&](const std::string& table) {
    // LIST returns a blob, which isql does not print as a plain column value; the cast brings the
    // names onto one line. The inner select sorts by position, and that sets the order in which
    // the names are joined.
    auto l = IsqlLines(db, "set heading off; select cast(list(trim(rdb$field_name), ',') as varchar(2000)) from (select rdb$field_name "
                           "from rdb$relation_fields where rdb$relation_name = '" + table +
                           "' order by rdb$field_position);");
    return l.empty() ? std::string() : l[0];
  };
  // The whole list is compared, so a column appended at the end fails here just as a moved one
  // does.
  EXPECT_EQ(order("SESSIONS"), "ID,HASH,LASTUPDATE,IPADDRESS,USERID,LOGINTIME,LASTACTIVITYTIME,VALID,TOKENHASH");
  EXPECT_EQ(order("USERSETTINGS"), "ID,HASH,LASTUPDATE,USERID,MODULE,NAME,SETTING");
  EXPECT_EQ(order("ACCESSLIST"),
            "ID,HASH,LASTUPDATE,USERID,USERIPADR,SERVERPATID,DCM20000E,ACCESSDATE,MODULE,SUBMODULE,ACCESSTYPE");
  EXPECT_EQ(order("SYS_REP_DELETE"), "ID,HASH,LASTUPDATE,DELTABLE,DELID");
}

TEST_F(SchemaTest, FreshDatabaseHasIndexesProcedureAndTriggers) {
  // Indexes that Firebird names itself for constraints start with RDB$ and are not system objects
  // by flag, hence the second condition.
  auto names = IsqlLines(db, "set heading off; select trim(rdb$index_name) from rdb$indices where "
                             "coalesce(rdb$system_flag,0)=0 and rdb$index_name not starting with 'RDB$';");
  std::set<std::string> have(names.begin(), names.end());
  // An index with dropStep 0 must exist, while one with any other dropStep must be absent from a
  // fresh database.
  for (const TTableDef& t : SchemaTables())
    for (const TIndexDef& i : t.indexes) EXPECT_EQ(have.count(i.name), i.dropStep == 0 ? 1u : 0u) << i.name;
  for (const char* idx : {"PATIENTS_DCM100010", "IDX_DICOMSERIES5", "IDX_DICOMSERIESPATHID", "IDX_USERS5",
                          "IDX_SCHEPROCSTEP3", "IDX_WORKLISTSTATUS3", "IDX_STATISTICPACS4"})
    EXPECT_TRUE(have.count(idx)) << idx;
  auto proc = IsqlLines(db, "set heading off; execute procedure MAINTENANCE_SELECTIVITY; select 'done' from "
                            "rdb$database;");
  ASSERT_FALSE(proc.empty());
  EXPECT_EQ(proc.back(), "done");
  {
    TFbConnection conn(db.params);
    TFbTransaction tr(conn);
    tr.Start();
    TFbQuery q(conn, tr);
    q.SetSQL("EXECUTE PROCEDURE MAINTENANCE_SELECTIVITY");
    q.ExecSQL();
    tr.Commit();
    // The statistics are read in a second transaction, after the procedure's work has been
    // committed.
    tr.Start();
    q.SetSQL("SELECT sum(r.RDB$STATISTICS) FROM RDB$INDICES r where r.RDB$RELATION_NAME='DICOMSERIES'");
    q.Open();
    // A sum over no rows is null, so a value here shows that DICOMSERIES has at least one index
    // with a statistic.
    EXPECT_FALSE(q.IsNull(0));
    q.Close();
    tr.Commit();
  }
  // Case- and accent-insensitive patient names.
  auto ci = IsqlLines(db, "set heading off; insert into PATIENTS (ID, DCM100010) values ('P', 'M\xC3\xBCller^Hans');"
                          " select count(*) from PATIENTS where DCM100010 = 'MULLER^HANS';");
  ASSERT_FALSE(ci.empty());
  // The bytes C3 BC are "ü" in UTF-8. The stored name is Müller^Hans and the condition asks for
  // MULLER^HANS, so a count of 1 needs a collation that ignores both case and the umlaut.
  EXPECT_EQ(ci.back(), "1");
}

TEST_F(SchemaTest, CountingTriggersFollowInsertsAndDeletes) {
  // Parents go in before children, because a study is tied to its patient by SERVERPATID, a series
  // to its study by DCM20000D and an instance to its series by DCM20000E. The counters start at 0;
  // a null one would make the whole joined output line null.
  auto out = IsqlLines(db,
                       "set heading off;"
                       "insert into PATIENTS (ID, DCM201200, DCM201202, DCM201204) values ('P1', 0, 0, 0);"
                       "insert into STUDY (ID, SERVERPATID, DCM20000D, DCM201206, DCM201208) values ('S1', 'P1', "
                       "'1.2', 0, 0);"
                       "insert into DICOMSERIES (ID, DCM20000D, DCM20000E, DCM201209) values ('R1', '1.2', '1.2.3', 0);"
                       "insert into DICOMINSTAN (ID, DCM20000E) values ('I1', '1.2.3');"
                       "insert into DICOMINSTAN (ID, DCM20000E) values ('I2', '1.2.3');"
                       "insert into DICOMINSTAN (ID, DCM20000E) values ('I3', 'no-such-series');"
                       "delete from DICOMINSTAN where ID = 'I1';"
                       "select DCM201200 || ',' || DCM201202 || ',' || DCM201204 from PATIENTS;"
                       "select DCM201206 || ',' || DCM201208 from STUDY;"
                       "select DCM201209 from DICOMSERIES;"
                       "select count(*) from DICOMINSTAN;");
  ASSERT_GE(out.size(), 4u);
  // Results are taken from the end, so anything isql prints earlier does not shift them. The
  // instance counters go 0, 1, 2 with I1 and I2, ignore I3, and fall back to 1 when I1 is deleted;
  // one study and one series give the other ones.
  EXPECT_EQ(out[out.size() - 4], "1,1,1");
  EXPECT_EQ(out[out.size() - 3], "1,1");
  EXPECT_EQ(out[out.size() - 2], "1");
  EXPECT_EQ(out[out.size() - 1], "2");  // the instance without a series was stored all the same
}

TEST_F(SchemaTest, AFailingCounterNeverBlocksTheStore) {
  // The patient's instance counter may not pass 1: the second instance's trigger
  // fails inside, and the instance is stored all the same.
  auto out = IsqlLines(db,
                       "set heading off;"
                       "insert into PATIENTS (ID, DCM201204) values ('P1', 0);"
                       "insert into STUDY (ID, SERVERPATID, DCM20000D) values ('S1', 'P1', '1.2');"
                       "insert into DICOMSERIES (ID, DCM20000D, DCM20000E, DCM201209) values ('R1', '1.2', '1.2.3', 0);"
                       "commit;"
                       "alter table PATIENTS add constraint CK_ONE check (DCM201204 <= 1);"
                       "commit;"
                       "insert into DICOMINSTAN (ID, DCM20000E) values ('I1', '1.2.3');"
                       "insert into DICOMINSTAN (ID, DCM20000E) values ('I2', '1.2.3');"
                       "select count(*) from DICOMINSTAN;"
                       "select DCM201204 from PATIENTS;");
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out[out.size() - 2], "2");
  // I1 raises the counter from 0 to 1, which the check allows. I2 would make it 2, so that update
  // is refused and the value stays at 1.
  EXPECT_EQ(out[out.size() - 1], "1");
}

TEST_F(SchemaTest, SeedRowsVersionAndAdministrator) {
  auto counts = IsqlLines(db, "set heading off; select (select count(*) from PACSQUERYSHORTCUTS) || ',' || "
                              "(select count(*) from USERSETTINGS where USERID is null) || ',' || (select "
                              "dbversion from SYS_DB_VERSION) || ',' || (select count(*) from ROLES) from rdb$database;");
  ASSERT_FALSE(counts.empty());
  // In order: search shortcuts, settings without a user, the schema version and roles. A change to
  // the seed data has to be followed here.
  EXPECT_EQ(counts.back(), Format("11,71,%d,3", kCurrentDBVersion));  // with the search fields
  auto rows = IsqlLines(db, "set heading off; select SETTING from USERSETTINGS where ID = "
                            "'6686C23F138DB85D905E8FDD7474E37A40790023';"
                            "select NAME from RIGHTS where ID = '0353AF2268CA52E0EA46276686A3EA027FF1E61C';"
                            "select NAME from ROLES where ID = '" + std::string(kPendingHL7RoleID) + "';"
                            "select NAME from ROLES where ID = '" + std::string(kPendingDicomRoleID) + "';");
  // Each select yields one line in the order written; a missing ID would print nothing and shift
  // the rest, so the size is asserted before indexing.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], "A58E50FBFFAD773AADDBC84EBB8568268A7CE5FB");
  EXPECT_EQ(rows[1], "web_patinvite");
  EXPECT_EQ(rows[2], "Pending HL7 applications");
  EXPECT_EQ(rows[3], "Pending DICOM modalities");

  struct stat st {};
  ASSERT_EQ(stat(passwordFile.c_str(), &st), 0);
  // The mask drops the file type bits, leaving read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(db.params.database.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the database holds patient data
  auto lines = Split(testkit::ReadFile(passwordFile), '\n');
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "admin");
  // The file holds the login name on its first line and the generated password, 24 characters
  // long, on its second.
  EXPECT_EQ(lines[1].size(), 24u);
  auto user = IsqlLines(db, "set heading off; select PASSWD from USERS where LOGINNAME = 'admin'; select SALT from "
                            "USERS where LOGINNAME = 'admin'; select STATUS from USERS where LOGINNAME = 'admin';");
  ASSERT_EQ(user.size(), 3u);
  // The braces fill TPasswordHash in the order passwd, salt, matching the first two selects.
  EXPECT_TRUE(VerifyPasswordPBKDF2(lines[1], {user[0], user[1]}));
  EXPECT_FALSE(VerifyPasswordPBKDF2(lines[1] + "x", {user[0], user[1]}));
  EXPECT_EQ(user[0].find(lines[1]), std::string::npos);  // never in clear
  EXPECT_EQ(user[2], "1");
}

TEST(SchemaCreateTest, ExistingPasswordFileIsNeverOverwritten) {
  TTempDatabase db(false);
  std::string file = db.dir / "pw";
  testkit::WriteFile(file, "secret handed out before\n");
  // The fixture is not used here, since its SetUp would already have created the database.
  // Creation must fail as a whole, leaving the old file untouched.
  EXPECT_THROW(CreateCurrentDatabase(db.params, file), EDatabaseError);
  EXPECT_EQ(testkit::ReadFile(file), "secret handed out before\n");
  struct stat st {};
  EXPECT_NE(stat(db.params.database.c_str(), &st), 0);  // no database without its password
}

TEST(SchemaCreateTest, PasswordHashesAreSaltedAndVerified) {
  TPasswordHash a = HashPasswordPBKDF2("pw", 1000), b = HashPasswordPBKDF2("pw", 1000);
  EXPECT_NE(a.salt, b.salt);
  EXPECT_NE(a.passwd, b.passwd);
  // The salt text carries the scheme and the iteration count in front, here 1000 as passed in.
  EXPECT_TRUE(StartsWith(a.salt, "pbkdf2-sha256$1000$"));
  EXPECT_LE(a.salt.size(), 64u);
  EXPECT_TRUE(VerifyPasswordPBKDF2("pw", a));
  EXPECT_FALSE(VerifyPasswordPBKDF2("pW", a));
  // Even the right hash is refused when its salt lacks that prefix.
  EXPECT_FALSE(VerifyPasswordPBKDF2("pw", {a.passwd, "plain-sha1-salt"}));
}

}  // namespace
}  // namespace vexo
