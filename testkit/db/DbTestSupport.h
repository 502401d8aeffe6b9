#pragma once
// Test support for the database tests: every test process gets its own lock and
// temporary folders for the embedded engine (FIREBIRD_LOCK, FIREBIRD_TMP), so tests
// never share engine state with each other or with a server on this machine; each
// test then creates its own database file in a temporary folder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "db/Firebird.h"
#include "testkit/TestKit.h"

namespace vexo::dbtest {

class TEmbeddedEngineEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<testkit::TTempDir>();
    std::string lock = *dir_ / "lock", tmp = *dir_ / "tmp";
    testkit::RunCommand("mkdir -p " + testkit::ShellQuote(lock) + " " + testkit::ShellQuote(tmp));
    setenv("FIREBIRD_LOCK", lock.c_str(), 1);
    setenv("FIREBIRD_TMP", tmp.c_str(), 1);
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

}  // namespace vexo::dbtest
