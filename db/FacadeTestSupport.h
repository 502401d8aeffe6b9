#pragma once
// Test support for the local database and facade tests: a database file at the
// current version, made once per test process and copied for every test, so each
// test starts from a fresh database without paying for the schema creation.
#include <memory>
#include <string>

#include "db/DBInterface.h"
#include "db/DbTestSupport.h"
#include "db/Schema.h"

namespace vexo::dbtest {

inline const std::string& CurrentDatabaseTemplate() {
  static testkit::TTempDir dir;
  static const std::string path = [] {
    TFbConnectParams params;
    params.database = dir / "template.fdb";
    params.forcedWrites = false;
    CreateCurrentDatabase(params, dir / "admin.txt");
    return params.database;
  }();
  return path;
}

// A fresh copy of the current database in its own folder.
class TFreshDatabase {
 public:
  TFreshDatabase() {
    path = dir / "test.fdb";
    testkit::RunCommand("cp " + testkit::ShellQuote(CurrentDatabaseTemplate()) + " " + testkit::ShellQuote(path));
  }
  testkit::TTempDir dir;
  std::string path;
  std::string Isql(const std::string& script) const {
    std::string file = dir / "script.sql";
    testkit::WriteFile(file, script);
    return testkit::RunCommand("isql-fb -q -user SYSDBA " + testkit::ShellQuote(path) + " -i " +
                               testkit::ShellQuote(file) + " 2>&1")
        .output;
  }
};

// A facade over the database file, opened; the clock must outlive it.
inline std::unique_ptr<TDBInterface> OpenFacade(const std::string& path, const TClock& clock = TClock::System(),
                                                std::unique_ptr<TReplicationPeers> peers = nullptr,
                                                int secureCommitCount = 1) {
  auto db = std::make_unique<TDBInterface>(clock, std::move(peers));
  db->SetDatabase(path);
  db->SetUser("SYSDBA");
  db->SetSecureCommitCount(secureCommitCount);
  db->Replication().Sleep = [](int) {};
  db->SetActive(true);
  return db;
}

}  // namespace vexo::dbtest
