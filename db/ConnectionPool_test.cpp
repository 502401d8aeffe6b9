#include "db/ConnectionPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <future>
#include <set>

#include "testkit/db/DbTestSupport.h"
#include "base/RequestCancel.h"
#include "base/StrUtils.h"
#include "testkit/TestKit.h"

namespace vexo {
namespace {

using dbtest::TTempDatabase;

class ConnectionPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool.SetDatabaseName(db.params.database);
    pool.SetUserName("SYSDBA");
  }
  TTempDatabase db;
  TFixedClock clock{EncodeDateTime(2024, 5, 1, 12, 0, 0, 0)};
  TDBConnectionQueue pool{clock};
};

TEST_F(ConnectionPoolTest, SettingsAndActivation) {
  EXPECT_EQ(pool.MaxCount(), 1);
  try {
    pool.GetConnection();
    FAIL();
  } catch (const LocalDBException& e) {
    EXPECT_STREQ(e.what(), "GetConnection called while not active");
  }
  pool.SetMaxCount(8);
  pool.SetActive(true);
  EXPECT_EQ(pool.PairCount(), 1);  // the first pair exists before any demand
  pool.SetMaxCount(8);             // the same value is no change
  try {
    pool.SetMaxCount(4);
    FAIL();
  } catch (const LocalDBException& e) {
    EXPECT_STREQ(e.what(), "Unable to set count while active.");
  }
  pool.SetActive(false);  // no effect: the pool stays usable
  TDBConnectionPair* p = pool.GetConnection();
  EXPECT_EQ(p->Name, "CP1");
  EXPECT_EQ(p->Healthy, 0);
  p->SetHealthy(1);
  pool.ReleaseConnection(p);
  try {
    pool.ReleaseConnection(p);
    FAIL();
  } catch (const LocalDBException& e) {
    EXPECT_STREQ(e.what(), "Failed to find TransactionPair!");
  }
}

TEST_F(ConnectionPoolTest, AtMostEightPairsAndTheNinthCallerWaits) {
  pool.SetMaxCount(8);
  pool.SetActive(true);
  std::vector<TDBConnectionPair*> pairs;
  std::set<std::string> names;
  for (int i = 0; i < 8; ++i) {
    pairs.push_back(pool.GetConnection());
    names.insert(pairs.back()->Name);
  }
  EXPECT_EQ(names.size(), 8u);
  EXPECT_EQ(pool.ActiveCount(), 8);
  EXPECT_EQ(pool.PairCount(), 8);

  auto ninth = std::async(std::launch::async, [&] { return pool.GetConnection(); });
  EXPECT_EQ(ninth.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_EQ(pool.PairCount(), 8);
  pairs[3]->SetHealthy(1);
  TDBConnectionPair* released = pairs[3];
  pool.ReleaseConnection(released);
  TDBConnectionPair* got = ninth.get();
  EXPECT_EQ(got, released);  // the healthy pair is handed on

  // A discarded pair makes room for a new one with the next number.
  auto tenth = std::async(std::launch::async, [&] { return pool.GetConnection(); });
  EXPECT_EQ(tenth.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  pool.ReleaseConnection(pairs[0]);  // not marked healthy
  TDBConnectionPair* fresh = tenth.get();
  EXPECT_EQ(fresh->Name, "CP9");
  EXPECT_EQ(pool.PairCount(), 8);
  for (TDBConnectionPair* p : {pairs[1], pairs[2], pairs[4], pairs[5], pairs[6], pairs[7], got, fresh})
    pool.ReleaseConnection(p);
  EXPECT_EQ(pool.ActiveCount(), 0);
  EXPECT_EQ(pool.PairCount(), 0);
}

TEST_F(ConnectionPoolTest, UnhealthyAndOldPairsAreFreedAtRelease) {
  pool.SetMaxCount(8);
  pool.SetActive(true);
  {
    // A use that raised before marking the pair healthy.
    TPooledConnection c(pool);
    c->Transaction.Start();
    c->Query.SetSQL("select * from NOSUCHTABLE");
    EXPECT_THROW(c->Query.Open(), EDatabaseError);
  }
  EXPECT_EQ(pool.PairCount(), 0);
  {
    TPooledConnection c(pool);
    EXPECT_EQ(c->Name, "CP2");
    c->Transaction.Start();
    c->Query.SetSQL("select count(*) from rdb$database");
    c->Query.Open();
    EXPECT_EQ(c->Query.AsInteger(0), 1);
    c->Query.Close();
    c->Transaction.Commit();
    c.MarkHealthy();
  }
  EXPECT_EQ(pool.PairCount(), 1);

  // 59 minutes old: kept; 61 minutes: freed although healthy.
  TDBConnectionPair* p = pool.GetConnection();
  clock.Advance(59.0 / 1440);
  p->SetHealthy(1);
  pool.ReleaseConnection(p);
  EXPECT_EQ(pool.PairCount(), 1);
  p = pool.GetConnection();
  EXPECT_EQ(p->Name, "CP2");
  clock.Advance(2.0 / 1440);
  p->SetHealthy(1);
  pool.ReleaseConnection(p);
  EXPECT_EQ(pool.PairCount(), 0);
}

TEST_F(ConnectionPoolTest, ReleasingWithAnOpenTransactionIsRefused) {
  pool.SetActive(true);
  TDBConnectionPair* p = pool.GetConnection();
  p->Transaction.Start();
  try {
    pool.ReleaseConnection(p);
    FAIL();
  } catch (const LocalDBException& e) {
    EXPECT_STREQ(e.what(), "Transaction is active!");
  }
  EXPECT_EQ(pool.ActiveCount(), 1);
  p->Transaction.Commit();
  p->SetHealthy(1);
  pool.ReleaseConnection(p);
  EXPECT_EQ(pool.ActiveCount(), 0);
}

// A kept statement holds its table in use, so DDL on any connection must come after
// DropStatements: it frees the statements of idle pairs at once and those of a pair
// in use when that pair comes back. A text that comes again is only executed, and a
// pair keeps at most StatementCapacity statements, dropping the least recently used.
TEST_F(ConnectionPoolTest, KeptStatementsAreReusedBoundedAndDroppedBeforeDDL) {
  pool.SetMaxCount(3);
  pool.SetActive(true);
  {
    TPooledConnection c(pool);
    RunScript(c->Transaction, "create table T (X integer);", true);
    c->Transaction.Commit();
    c.MarkHealthy();
  }
  auto read = [](TDBConnectionPair& p, const std::string& sql) -> TFbQuery& {
    p.ReadTransaction.Start();
    TFbQuery& q = p.Statement(p.ReadTransaction, sql);
    q.Open();
    q.Close();
    p.ReadTransaction.Commit();
    return q;
  };
  TDBConnectionPair* idle = pool.GetConnection();
  TDBConnectionPair* busy = pool.GetConnection();
  TDBConnectionPair* ddl = pool.GetConnection();
  TFbQuery& first = read(*idle, "select X from T");
  EXPECT_EQ(&first, &read(*idle, "select X from T"));
  idle->Transaction.Start();
  EXPECT_NE(&first, &idle->Statement(idle->Transaction, "select X from T"));  // one per transaction
  idle->Transaction.Commit();
  EXPECT_EQ(idle->StatementCount(), 2u);

  for (size_t i = 0; i < TDBConnectionPair::StatementCapacity + 5; ++i) {
    read(*idle, Format("select X from T where X = %zu", i));
    EXPECT_EQ(&first, &read(*idle, "select X from T"));  // used again each time: never the one dropped
  }
  EXPECT_EQ(idle->StatementCount(), TDBConnectionPair::StatementCapacity);
  read(*busy, "select X from T");
  idle->SetHealthy(1);
  pool.ReleaseConnection(idle);

  pool.DropStatements(ddl);
  EXPECT_EQ(idle->StatementCount(), 0u);
  EXPECT_EQ(busy->StatementCount(), 1u);
  busy->SetHealthy(1);
  pool.ReleaseConnection(busy);
  EXPECT_EQ(busy->StatementCount(), 0u);
  RunScript(ddl->Transaction, "alter table T add Y integer;", true);
  ddl->Transaction.Commit();
  ddl->SetHealthy(1);
  pool.ReleaseConnection(ddl);
  TPooledConnection again(pool);
  EXPECT_EQ(read(*again, "select * from T").FieldCount(), 2u);
  again.MarkHealthy();
}

// Reads share one read-only transaction per pair, kept across users: it still sees
// every commit made after it started (read committed), it is started anew after
// ReadTransactionUses reads, DropStatements ends it so that a table it read can be
// dropped, and a pair whose read failed is freed with it.
TEST_F(ConnectionPoolTest, KeptReadTransactionSeesCommitsAndEndsBeforeDDL) {
  pool.SetMaxCount(2);
  pool.SetActive(true);
  auto write = [&](const std::string& script) {
    TPooledConnection c(pool);
    RunScript(c->Transaction, script, true);
    c->Transaction.Commit();
    c.MarkHealthy();
  };
  write("create table T (X integer);");
  // One number read in the pair's kept read transaction.
  auto number = [](TDBConnectionPair& p, const std::string& sql) {
    TFbQuery& q = p.Statement(p.KeptReadTransaction(), sql);
    q.Open();
    int64_t n = q.AsInteger(0);
    q.Close();
    return n;
  };
  auto count = [&](TDBConnectionPair& p) { return number(p, "select count(*) from T"); };
  TDBConnectionPair* reader = pool.GetConnection();
  TDBConnectionPair* writer = pool.GetConnection();
  EXPECT_EQ(count(*reader), 0);
  int64_t readerNumber = number(*reader, "select current_transaction from rdb$database");
  reader->SetHealthy(1);
  pool.ReleaseConnection(reader);  // released with its read transaction active
  EXPECT_TRUE(reader->ReadTransaction.Active());
  // The other pair writes while the reader's transaction stays open.
  writer->Transaction.Start();
  RunScript(writer->Transaction, "insert into T values (1);");
  writer->Transaction.Commit();
  // Nor does it hold back garbage collection: the oldest active transaction moves past it.
  EXPECT_GT(number(*writer, "select mon$oldest_active from mon$database"), readerNumber);
  writer->SetHealthy(1);
  pool.ReleaseConnection(writer);
  {
    TPooledConnection c(pool);
    ASSERT_EQ(&*c, reader);  // the idle pairs are handed out in turn
    ASSERT_TRUE(c->ReadTransaction.Active());
    EXPECT_EQ(count(*c), 1);  // the same transaction sees the later commit
    EXPECT_EQ(c->KeptReadUses(), 3);  // the reads before this user's count too
    for (int i = 3; i < TDBConnectionPair::ReadTransactionUses; ++i) count(*c);
    EXPECT_EQ(c->KeptReadUses(), TDBConnectionPair::ReadTransactionUses);
    EXPECT_EQ(count(*c), 1);
    EXPECT_EQ(c->KeptReadUses(), 1);  // started anew
    c.MarkHealthy();
  }

  // The idle reader's transaction used T: DDL on T waits for DropStatements.
  TDBConnectionPair* ddl = pool.GetConnection();
  ASSERT_NE(ddl, reader);
  pool.DropStatements(ddl);
  EXPECT_FALSE(reader->ReadTransaction.Active());
  ddl->Transaction.Start();
  EXPECT_NO_THROW(RunScript(ddl->Transaction, "drop table T;", true));
  ddl->Transaction.Commit();
  ddl->SetHealthy(1);
  pool.ReleaseConnection(ddl);

  // A read that fails leaves no transaction to a later user: the pair is freed.
  int pairs = pool.PairCount();
  {
    TPooledConnection c(pool);
    EXPECT_THROW(count(*c), EDatabaseError);
  }
  EXPECT_EQ(pool.PairCount(), pairs - 1);
  write("create table T (X integer);");
  TPooledConnection c(pool);
  EXPECT_EQ(count(*c), 0);
  c.MarkHealthy();
}

}  // namespace
}  // namespace vexo

namespace vexo {
namespace {

// Work for a request that was cancelled (its requester left, the server stops) gives
// its pair back at once: a reading statement blocked in the database is cancelled
// through the client library, a wait for a pair ends, and the next caller is served by
// a fresh pair. A request whose statement writes is not cancelled: it runs to its end.
TEST_F(ConnectionPoolTest, ACancelledRequestEndsItsStatementAndItsWaitForAPair) {
  pool.SetMaxCount(3);
  pool.SetActive(true);
  {
    TPooledConnection c(pool);
    RunScript(c->Transaction, "create table T (X integer);", true);
    c->Transaction.Commit();
    c->Transaction.Start();
    c->Query.SetSQL("insert into T values (1)");
    c->Query.ExecSQL();
    c->Transaction.Commit();
    c.MarkHealthy();
  }
  // The blocker holds an uncommitted update of the row: the request's read or update
  // of the same row waits in the database until the blocker ends.
  TDBConnectionPair* blocker = pool.GetConnection();
  blocker->Transaction.Start();
  blocker->Query.SetSQL("update T set X = 2");
  blocker->Query.ExecSQL();

  struct {
    const char* what;
    bool inStatement;  // else: waiting for a pair while every pair is held
    const char* sql;
  } cases[] = {{"blocked read", true, "select X from T"}, {"waiting for a pair", false, "select X from T"}};
  for (const auto& c : cases) {
    auto token = std::make_shared<TRequestCancel>();
    std::atomic<bool> done{false};
    std::string outcome;
    std::vector<TDBConnectionPair*> others;
    if (!c.inStatement)
      while (pool.ActiveCount() < pool.MaxCount()) others.push_back(pool.GetConnection());
    std::thread request([&] {
      TCancelScope scope(token);
      try {
        TPooledConnection mine(pool);
        mine->Transaction.Start();
        mine->Query.SetSQL(c.sql);
        mine->Query.Open();
        mine->Query.Close();
        mine->Transaction.Commit();
        outcome = "read";
      } catch (const std::exception& e) {
        outcome = std::string("raised: ") + e.what();
      }
      done = true;
    });
    if (c.inStatement) {
      // The update is running in the database (the monitoring tables show it active).
      ASSERT_TRUE(testkit::WaitUntil([&] { return dbtest::RunningStatements(pool, c.sql) == 1; })) << c.what;
    } else {
      EXPECT_FALSE(done) << c.what;
    }
    token->Cancel();
    const bool ended = testkit::WaitUntil([&] { return done.load(); }, 20000);
    if (!ended) blocker->Transaction.Rollback();  // lets a request that ignored the cancel end
    for (TDBConnectionPair* other : others) {
      other->SetHealthy(1);
      pool.ReleaseConnection(other);
    }
    request.join();
    EXPECT_TRUE(ended) << c.what;
    EXPECT_NE(outcome.find("raised"), std::string::npos) << c.what << ": " << outcome;
    if (!ended) return;  // the blocker is gone
    // Only the blocker's pair is still out; the next caller is served at once.
    EXPECT_EQ(pool.ActiveCount(), 1) << c.what;
    TPooledConnection next(pool);
    next->Transaction.Start();
    next->Query.SetSQL("select count(*) from rdb$database");
    next->Query.Open();
    EXPECT_EQ(next->Query.AsInteger(0), 1) << c.what;
    next->Query.Close();
    next->Transaction.Commit();
    next.MarkHealthy();
  }

  // The same wait for an update: the cancel does not reach it, and once the blocker
  // ends the update is made and committed.
  auto token = std::make_shared<TRequestCancel>();
  std::atomic<bool> done{false};
  std::string outcome;
  std::thread request([&] {
    TCancelScope scope(token);
    try {
      TPooledConnection mine(pool);
      mine->Transaction.Start();
      mine->Query.SetSQL("update T set X = 3");
      mine->Query.ExecSQL();
      mine->Transaction.Commit();
      mine.MarkHealthy();
      outcome = "updated";
    } catch (const std::exception& e) {
      outcome = std::string("raised: ") + e.what();
    }
    done = true;
  });
  ASSERT_TRUE(testkit::WaitUntil([&] { return dbtest::RunningStatements(pool, "update T set X = 3") == 1; }));
  token->Cancel();
  EXPECT_FALSE(token->Cancelled());
  EXPECT_FALSE(done);
  blocker->Transaction.Rollback();
  request.join();
  EXPECT_EQ(outcome, "updated");
  blocker->SetHealthy(1);
  pool.ReleaseConnection(blocker);
  TPooledConnection check(pool);
  check->Transaction.Start();
  check->Query.SetSQL("select X from T");
  check->Query.Open();
  EXPECT_EQ(check->Query.AsInteger(0), 3);
  check->Query.Close();
  check->Transaction.Commit();
  check.MarkHealthy();
}

}  // namespace
}  // namespace vexo
