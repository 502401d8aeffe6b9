#pragma once
// Test support for the database tests: every test process gets its own lock and
// temporary folders for the embedded engine (FIREBIRD_LOCK, FIREBIRD_TMP), so tests
// never share engine state with each other or with a server on this machine; each
// test then creates its own database file in a temporary folder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "db/ConnectionPool.h"
#include "db/Firebird.h"
#include "testkit/TestKit.h"

namespace vexo::dbtest {

// Points the embedded engine's lock and temporary folders (FIREBIRD_LOCK,
// FIREBIRD_TMP) below dir, created; also for benchmarks, which have no test environment.
inline void UseEngineFolders(const std::string& dir) {
  const std::string lock = dir + "/lock", tmp = dir + "/tmp";
  testkit::RunCommand("mkdir -p " + testkit::ShellQuote(lock) + " " + testkit::ShellQuote(tmp));
  setenv("FIREBIRD_LOCK", lock.c_str(), 1);
  setenv("FIREBIRD_TMP", tmp.c_str(), 1);
}

class TEmbeddedEngineEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<testkit::TTempDir>();
    UseEngineFolders(dir_->Path());
  }
  void TearDown() override { dir_.reset(); }

 private:
  std::unique_ptr<testkit::TTempDir> dir_;
};

// Registers the environment once per test executable.
inline const bool kEnvRegistered = (::testing::AddGlobalTestEnvironment(new TEmbeddedEngineEnv), true);

// A fresh, empty database file in its own temporary folder.
class TTempDatabase {
 public:
  explicit TTempDatabase(bool create = true) {
    params.database = dir / "test.fdb";
    params.forcedWrites = false;  // a test database needs no durability
    if (create) TFbConnection::CreateDatabase(params);
  }
  testkit::TTempDir dir;
  TFbConnectParams params;
  // isql-fb on the database file with the embedded engine; the script comes on standard input.
  testkit::TCommandResult Isql(const std::string& script) const {
    std::string file = dir / "script.sql";
    testkit::WriteFile(file, script);
    return testkit::RunCommand("isql-fb -q -user SYSDBA " + testkit::ShellQuote(params.database) + " -i " +
                               testkit::ShellQuote(file) + " 2>&1");
  }
};

// A count the engine's monitoring tables give, read in a transaction of its own (a
// new monitoring snapshot).
inline int64_t MonitoredCount(TDBConnectionQueue& pool, const std::string& sql, const std::vector<TFbValue>& params = {}) {
  TPooledConnection watch(pool);
  watch->Transaction.Start();
  watch->Query.SetSQL(sql);
  for (size_t i = 0; i < params.size(); ++i) watch->Query.SetParam(i, params[i]);
  watch->Query.Open();
  int64_t n = watch->Query.AsInteger(0);
  watch->Query.Close();
  watch->Transaction.Commit();
  watch.MarkHealthy();
  return n;
}

// Statements of other connections that the engine is running now (waiting for a
// lock included) whose text contains the given text.
inline int64_t RunningStatements(TDBConnectionQueue& pool, const std::string& text) {
  return MonitoredCount(pool,
                        "select count(*) from mon$statements where mon$state = 1 and "
                        "mon$attachment_id <> current_connection and mon$sql_text containing :text",
                        {TFbValue::String(text)});
}

// Read-write transactions of other connections that are open now (running a statement or not).
inline int64_t OpenWriteTransactions(TDBConnectionQueue& pool) {
  return MonitoredCount(pool,
                        "select count(*) from mon$transactions where mon$read_only = 0 and "
                        "mon$attachment_id <> current_connection");
}

}  // namespace vexo::dbtest
