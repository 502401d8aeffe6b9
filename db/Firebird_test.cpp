#include "db/Firebird.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "testkit/db/DbTestSupport.h"
#include "base/DateTime.h"

namespace vexo {
namespace {

using dbtest::TTempDatabase;

TEST(FirebirdTest, ParamsAreConvertedOutsideLiteralsAndComments) {
  EXPECT_EQ(ConvertNamedParams("select * from T where ID = :ID and N = :0"),
            "select * from T where ID = ? and N = ?");
  EXPECT_EQ(ConvertNamedParams("select ':x', \"a:b\" from T -- :c\n where /* :d */ a = :e"),
            "select ':x', \"a:b\" from T -- :c\n where /* :d */ a = ?");
  EXPECT_EQ(ConvertNamedParams("update T set d = '01.01.2000, 10:11:12.000'"),
            "update T set d = '01.01.2000, 10:11:12.000'");
}

TEST(FirebirdTest, ScriptSplitsOnChangingTerminator) {
  auto stmts = SplitScript(
      "create table A (x integer);\n"
      "SET TERM ^; CREATE TRIGGER T1 FOR A BEFORE INSERT AS BEGIN new.x = 1; END^ SET TERM ;^\n"
      "insert into A values (';');  -- comment; with terminator\n");
  ASSERT_EQ(stmts.size(), 3u);
  EXPECT_EQ(stmts[0], "create table A (x integer)");
  EXPECT_EQ(stmts[1], "CREATE TRIGGER T1 FOR A BEFORE INSERT AS BEGIN new.x = 1; END");
  EXPECT_EQ(stmts[2], "insert into A values (';')");
}

TEST(FirebirdTest, EmbeddedRoundTripOfEveryKind) {
  TTempDatabase db;
  TFbConnection conn(db.params);
  TFbTransaction tr(conn);
  RunScript(tr,
            "create table T (ID varchar(40) not null primary key, I bigint, S smallint, F double precision,"
            " D timestamp, B boolean, V varchar(10), C char(4), X blob sub_type 0, M blob sub_type 1,"
            " N numeric(10,2));",
            true);
  tr.Commit();

  TDateTime when = EncodeDateTime(2014, 1, 3, 15, 1, 9, 123);
  std::string bytes("\x00\x01\xff\x80zz", 6);
  tr.Start();
  TFbQuery q(conn, tr);
  q.SetSQL("insert into T (ID, I, S, F, D, B, V, C, X, M, N) values (:id, :i, :s, :f, :d, :b, :v, :c, :x, :m, :n)");
  q.SetParam(0, TFbValue::String("A"));
  q.SetParam(1, TFbValue::Int(-3000000000LL));
  q.SetParam(2, TFbValue::Int(7));
  q.SetParam(3, TFbValue::Float(1.5));
  q.SetParam(4, TFbValue::DateTime(when));
  q.SetParam(5, TFbValue::Bool(true));
  q.SetParam(6, TFbValue::String("\xc3\xa4\xc3\xb6\xc3\xbc"));  // three UTF-8 letters
  q.SetParam(7, TFbValue::String("ab"));
  q.SetParam(8, TFbValue::Blob(bytes));
  q.SetParam(9, TFbValue::String("memo"));
  q.SetParam(10, TFbValue::Float(12.25));
  q.ExecSQL();
  EXPECT_EQ(q.RowsAffected(), 1);
  q.SetSQL("insert into T (ID) values (:id)");
  q.SetParam(0, TFbValue::String("B"));
  q.ExecSQL();
  tr.Commit();

  tr.Start();
  q.SetSQL("select * from T where ID = :0 or ID = :1 order by ID");
  q.SetParam(0, TFbValue::String("A"));
  q.SetParam(1, TFbValue::String("B"));
  q.Open();
  ASSERT_FALSE(q.Eof());
  ASSERT_EQ(q.FieldCount(), 11u);
  EXPECT_EQ(q.Column(0).name, "ID");
  EXPECT_EQ(q.Column(0).relation, "T");
  EXPECT_EQ(q.Column(0).charLength, 40);
  EXPECT_EQ(q.Column(6).charLength, 10);
  EXPECT_EQ(q.Column(1).sqlType, fbInt64);
  EXPECT_EQ(q.Column(10).scale, -2);
  EXPECT_EQ(q.AsString(0), "A");
  EXPECT_EQ(q.AsInteger(1), -3000000000LL);
  EXPECT_EQ(q.AsInteger(2), 7);
  EXPECT_DOUBLE_EQ(q.AsFloat(3), 1.5);
  EXPECT_NEAR(q.AsDateTime(4), when, 1e-9);
  EXPECT_TRUE(q.AsBoolean(5));
  EXPECT_EQ(q.AsString(6), "\xc3\xa4\xc3\xb6\xc3\xbc");
  EXPECT_EQ(q.AsString(7), "ab");
  EXPECT_EQ(q.Value(8).kind, TFbKind::Blob);
  EXPECT_EQ(q.AsString(8), bytes);
  EXPECT_EQ(q.Value(9).kind, TFbKind::String);
  EXPECT_EQ(q.AsString(9), "memo");
  EXPECT_DOUBLE_EQ(q.AsFloat(10), 12.25);
  q.Next();
  ASSERT_FALSE(q.Eof());
  EXPECT_EQ(q.AsString(0), "B");
  for (size_t i = 1; i < q.FieldCount(); ++i) EXPECT_TRUE(q.IsNull(i)) << i;
  q.Next();
  EXPECT_TRUE(q.Eof());
  q.Close();
  tr.Commit();
}

TEST(FirebirdTest, ErrorsRollBackAndTriggersComeFromScripts) {
  TTempDatabase db;
  TFbConnection conn(db.params);
  TFbTransaction tr(conn);
  RunScript(tr,
            "create table A (ID varchar(40) not null primary key, N integer);\n"
            "create table C (ID varchar(40) not null primary key, CNT integer);\n"
            "insert into C values ('c', 0);\n"
            "SET TERM ^; CREATE TRIGGER INC_A FOR A ACTIVE BEFORE INSERT POSITION 0 AS BEGIN\n"
            "  update C set CNT = CNT + 1 where ID = 'c'; END^ SET TERM ;^\n"
            "insert into A values ('1', 1);\n"
            "insert into A values ('2', 2);\n",
            true);
  tr.Commit();
  conn.Close();  // the embedded engine opens the file for one process at a time
  auto out = db.Isql("select CNT from C;");
  EXPECT_NE(out.output.find("2"), std::string::npos) << out.output;

  tr.Start();
  TFbQuery q(conn, tr);
  q.SetSQL("insert into A values (:id, :n)");
  q.SetParam(0, TFbValue::String("1"));
  q.SetParam(1, TFbValue::Int(5));
  EXPECT_THROW(q.ExecSQL(), EDatabaseError);  // duplicate primary key
  tr.Rollback();
  EXPECT_THROW(
      {
        tr.Start();
        q.SetSQL("select * from NOSUCHTABLE");
        q.Open();
      },
      EDatabaseError);
  tr.Rollback();
  EXPECT_FALSE(tr.Active());
}

TEST(FirebirdTest, ReturningRowsAndWaitingWriters) {
  TTempDatabase db;
  TFbConnection a(db.params), b(db.params);
  TFbTransaction ta(a), tb(b);
  RunScript(ta, "create table R (ID integer generated by default as identity primary key, N integer);", true);
  ta.Commit();
  ta.Start();
  TFbQuery qa(a, ta);
  qa.SetSQL("insert into R (N) values (:n) returning ID");
  qa.SetParam(0, TFbValue::Int(5));
  qa.Open();
  ASSERT_FALSE(qa.Eof());
  EXPECT_EQ(qa.AsInteger(0), 1);
  qa.Next();
  EXPECT_TRUE(qa.Eof());
  ta.Commit();

  // A writer waits for the other's uncommitted change instead of failing at once.
  ta.Start();
  qa.SetSQL("update R set N = 6 where ID = 1");
  qa.ExecSQL();
  auto other = std::async(std::launch::async, [&] {
    tb.Start();
    TFbQuery qb(b, tb);
    qb.SetSQL("update R set N = 7 where ID = 1");
    try {
      qb.ExecSQL();
      tb.Commit();
      return std::string("no conflict");
    } catch (const EUpdateConflict&) {
      tb.Rollback();
      return std::string("conflict");
    }
  });
  EXPECT_EQ(other.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  ta.Commit();
  EXPECT_EQ(other.get(), "no conflict");
  ta.Start();
  qa.SetSQL("select N from R where ID = 1");
  qa.Open();
  EXPECT_EQ(qa.AsInteger(0), 7);
  qa.Close();
  ta.Commit();

  // A read-only transaction does not wait for a writer's uncommitted change: it reads
  // the last committed version (a store's lookups never wait for another store's commit).
  ta.Start();
  qa.SetSQL("update R set N = 8 where ID = 1");
  qa.ExecSQL();
  TFbTransaction reader(b, /*readOnly=*/true);
  auto read = std::async(std::launch::async, [&] {
    reader.Start();
    TFbQuery qb(b, reader);
    qb.SetSQL("select N from R where ID = 1");
    qb.Open();
    int64_t n = qb.AsInteger(0);
    qb.Close();
    reader.Commit();
    return n;
  });
  // Only a guard against hanging: a reader that waits is released by the commit.
  const bool readWhileUncommitted = read.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  ta.Commit();
  EXPECT_TRUE(readWhileUncommitted) << "the reader waited for the writer's commit";
  EXPECT_EQ(read.get(), 7);
}

// A statement prepared once runs in later transactions, and each run binds its
// values against the parameter types the statement declared, not the ones the
// previous run's values left behind.
TEST(FirebirdTest, PreparedStatementRunsAgainInLaterTransactions) {
  TTempDatabase db;
  TFbConnection conn(db.params);
  TFbTransaction tr(conn);
  RunScript(tr, "create table F (B boolean, S varchar(10));", true);
  RunScript(tr, "insert into F values (true, 'yes'); insert into F values (false, 'no');");
  tr.Commit();
  TFbQuery q(conn, tr);
  q.SetSQL("select S from F where B = :b");
  const TFbValue values[] = {TFbValue::String("true"), TFbValue::Bool(false), TFbValue::Null(),
                             TFbValue::Bool(true), TFbValue::String("false")};
  const char* const expected[] = {"yes", "no", nullptr, "yes", "no"};
  for (size_t i = 0; i < std::size(values); ++i) {
    tr.Start();
    q.ClearParams();
    q.SetParam(0, values[i]);
    q.Open();
    if (expected[i] == nullptr) {
      EXPECT_TRUE(q.Eof()) << i;  // null matches nothing
    } else {
      ASSERT_FALSE(q.Eof()) << i;
      EXPECT_EQ(q.AsString(0), expected[i]) << i;
    }
    q.Close();
    tr.Commit();
  }
}

// A row value budget: the row's string and blob values together stay within it, a
// blob past it is read only up to it, text is cut before a UTF-8 character that would
// not fit whole, later values of the row stay empty, and the next row gets the budget
// it is given anew.
TEST(FirebirdTest, RowValueBudgetCutsValuesAndReadsBlobsOnlyUpToIt) {
  TTempDatabase db;
  TFbConnection conn(db.params);
  TFbTransaction tr(conn);
  RunScript(tr, "create table L (N integer, S varchar(20), M blob sub_type 1, X blob sub_type 0, T blob sub_type 1);",
            true);
  tr.Commit();
  tr.Start();
  const std::string big(3 << 20, 'x');  // three MiB, more segments than the bound needs
  const std::string umlauts = "\xc3\xa4\xc3\xb6\xc3\xbc\xc3\xa4";  // four two-byte letters
  TFbQuery insert(conn, tr);
  insert.SetSQL("insert into L values (:n, :s, :m, :x, :t)");
  const struct {
    std::string s, m, x, t;
  } rows[] = {{"abc", big, "yz", "t"}, {"abc", umlauts, "yz", "t"}, {"", "", "", ""}};
  for (size_t n = 0; n < std::size(rows); ++n) {
    insert.SetParam(0, TFbValue::Int(static_cast<int64_t>(n)));
    insert.SetParam(1, TFbValue::String(rows[n].s));
    insert.SetParam(2, TFbValue::String(rows[n].m));
    insert.SetParam(3, TFbValue::Blob(rows[n].x));
    insert.SetParam(4, TFbValue::String(rows[n].t));
    insert.ExecSQL();
  }
  tr.Commit();

  struct {
    int row;
    size_t budget;
    std::string s, m, x, t;  // the values read
    bool cut;
  } cases[] = {
      {0, std::string::npos, "abc", big, "yz", "t", false},
      {0, big.size() + 6, "abc", big, "yz", "t", false},
      {0, big.size() + 5, "abc", big, "yz", "", true},
      {0, 1000, "abc", big.substr(0, 997), "", "", true},
      {0, 2, "ab", "", "", "", true},
      {0, 0, "", "", "", "", true},
      {1, 3 + 8 + 2 + 1, "abc", umlauts, "yz", "t", false},
      {1, 3 + 8 + 2, "abc", umlauts, "yz", "", true},
      {1, 3 + 7, "abc", umlauts.substr(0, 6), "", "", true},
      {1, 3 + 1, "abc", "", "", "", true},
      {2, 0, "", "", "", "", false},
  };
  TFbQuery q(conn, tr);
  q.SetSQL("select N, S, M, X, T from L where N = :n");
  for (const auto& c : cases) {
    tr.Start();
    q.SetParam(0, TFbValue::Int(c.row));
    q.SetRowValueBudget(c.budget);
    q.Open();
    ASSERT_FALSE(q.Eof());
    const std::string what = "row " + std::to_string(c.row) + ", budget " + std::to_string(c.budget);
    EXPECT_EQ(q.AsInteger(0), c.row) << what;
    EXPECT_EQ(q.AsString(1), c.s) << what;
    EXPECT_TRUE(q.AsString(2) == c.m) << what << ": " << q.AsString(2).size() << " bytes";
    EXPECT_EQ(q.AsString(3), c.x) << what;
    EXPECT_EQ(q.AsString(4), c.t) << what;
    EXPECT_EQ(q.RowValuesCut(), c.cut) << what;
    q.Close();
    tr.Commit();
  }
}

TEST(FirebirdTest, TableNamesAreTheUserTablesOnly) {
  TTempDatabase db;
  TFbConnection conn(db.params);
  TFbTransaction tr(conn);
  RunScript(tr, "create table ZZ (x integer); create table AA (x integer); create view VV as select x from AA;",
            true);
  tr.Commit();
  tr.Start();
  EXPECT_EQ(conn.GetTableNames(tr), (std::vector<std::string>{"AA", "ZZ"}));
  tr.Commit();
}

TEST(FirebirdTest, EmbeddedEngineCollectsGarbageWithoutABackgroundThread) {
  TTempDatabase db;
  TFbConnection conn(db.params);
  TFbTransaction tr(conn);
  RunScript(tr, "create table T (ID integer not null primary key, N integer);", true);
  tr.Commit();
  // Old versions of a row that is changed again and again, as the counters are.
  for (int i = 0; i < 5; ++i) {
    tr.Start();
    RunScript(tr, i == 0 ? "insert into T values (1, 0);" : "update T set N = N + 1 where ID = 1;");
    tr.Commit();
  }
  tr.Start();
  TFbQuery q(conn, tr);
  // The engine's own threads show as system attachments; a background collector
  // would be one of them beside the cache writer.
  q.SetSQL("select trim(mon$user) from mon$attachments where mon$system_flag = 1", false);
  std::string threads;
  for (q.Open(); !q.Eof(); q.Next()) threads += "[" + q.AsString(0) + "]";
  EXPECT_NE(threads.find("[Cache Writer]"), std::string::npos) << threads;
  EXPECT_EQ(threads.find("[Garbage Collector]"), std::string::npos) << threads;
  // The updating attachment removed the old versions itself.
  q.SetSQL(
      "select r.mon$record_purges from mon$attachments a join mon$record_stats r on r.mon$stat_id = a.mon$stat_id "
      "where a.mon$attachment_id = current_connection",
      false);
  q.Open();
  EXPECT_GT(q.AsInteger(0), 0);
  q.Close();
  tr.Commit();
}

// A cancel that reaches the engine as a statement ends stays pending in the attachment
// and fails its next call. The close still detaches: an attachment left open keeps the
// database busy, and the engine aborts the process when it finds one at the exit.
TEST(FirebirdTest, CloseDetachesThoughACancelCameAfterTheLastStatement) {
  TTempDatabase db;
  TFbConnection conn(db.params);
  conn.Open();
  std::atomic<bool> stop{false};
  std::thread canceller([&] {
    while (!stop) conn.CancelOperation();
  });
  TFbTransaction tr(conn);
  TFbQuery q(conn, tr);
  for (int i = 0; i < 200; ++i) {
    try {
      tr.Start();
      q.SetSQL("select count(*) from rdb$relations", false);
      q.Open();
      q.Close();
      tr.Rollback();
    } catch (const std::exception&) {
      try {
        tr.Rollback();
      } catch (const std::exception&) {
      }
    }
  }
  stop = true;
  canceller.join();
  EXPECT_NO_THROW(conn.Close());

  TFbConnection other(db.params);
  TFbTransaction look(other);
  look.Start();
  TFbQuery count(other, look);
  count.SetSQL("select count(*) from mon$attachments where mon$system_flag = 0 and mon$attachment_id <> current_connection",
               false);
  count.Open();
  EXPECT_EQ(count.AsInteger(0), 0);
  count.Close();
  look.Commit();
}

TEST(FirebirdTest, OpeningAMissingFileFails) {
  TTempDatabase db(false);
  TFbConnection conn(db.params);
  EXPECT_THROW(conn.Open(), EDatabaseError);
}

// The embedded engine's service manager backs up a database this process holds open
// (an outside gbak is refused then), handing over the verbose lines as they come; gbak
// restores the file with the rows. A database that is not there ends in an error.
TEST(FirebirdTest, ServiceManagerBacksUpAnOpenDatabase) {
  VEXO_REQUIRE_TOOL("gbak");
  TTempDatabase db;
  TFbConnection conn(db.params);
  TFbTransaction tr(conn);
  RunScript(tr, "create table T (ID integer); insert into T values (1); insert into T values (2);", true);
  tr.Commit();
  tr.Start();  // the file stays in use during the backup

  const std::string backup = db.dir / "test.fbk";
  std::vector<std::string> lines;
  TFbService service(db.params);
  service.Backup(db.params.database, backup, [&](const std::string& line) { lines.push_back(line); });
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("writing data for table T") != std::string::npos; }))
      << lines.front();

  const std::string restored = db.dir / "restored.fdb";
  auto gbak = testkit::RunCommand("gbak -c -user SYSDBA " + testkit::ShellQuote(backup) + " " +
                                  testkit::ShellQuote(restored) + " 2>&1");
  ASSERT_EQ(gbak.exitCode, 0) << gbak.output;
  TFbConnectParams copy = db.params;
  copy.database = restored;
  TFbConnection other(copy);
  TFbTransaction otherTr(other, true);
  otherTr.Start();
  TFbQuery q(other, otherTr);
  q.SetSQL("select count(*) from T");
  q.Open();
  EXPECT_EQ(q.AsInteger(0), 2);

  EXPECT_THROW(service.Backup(db.dir / "missing.fdb", db.dir / "missing.fbk", nullptr), EDatabaseError);
}

}  // namespace
}  // namespace vexo
