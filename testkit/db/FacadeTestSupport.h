#pragma once
// Test support for the local database and facade tests: a database file at the
// current version, made once per test process and copied for every test, so each
// test starts from a fresh database without paying for the schema creation.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db/DBInterface.h"
#include "testkit/db/DbTestSupport.h"
#include "db/Schema.h"

namespace vexo::dbtest {

// Tests use a database without forced writes; a benchmark that must measure what
// a production database costs asks for forced writes (the flag is kept in the
// file, so every copy has it).
inline const std::string& CurrentDatabaseTemplate(bool forcedWrites = false) {
  static testkit::TTempDir dir;
  auto make = [](bool forced) {
    TFbConnectParams params;
    params.database = dir / (forced ? "template-forced.fdb" : "template.fdb");
    params.forcedWrites = forced;
    CreateCurrentDatabase(params, dir / (forced ? "admin-forced.txt" : "admin.txt"));
    return params.database;
  };
  if (forcedWrites) {
    static const std::string forced = make(true);
    return forced;
  }
  static const std::string plain = make(false);
  return plain;
}

// A fresh copy of the current database in its own folder.
class TFreshDatabase {
 public:
  explicit TFreshDatabase(bool forcedWrites = false) {
    path = dir / "test.fdb";
    testkit::RunCommand("cp " + testkit::ShellQuote(CurrentDatabaseTemplate(forcedWrites)) + " " +
                        testkit::ShellQuote(path));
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

// One row of the table with the given column texts, inserted through the facade:
// false when it refuses the row. id (when given) receives the row's identifier.
inline bool TryInsertRow(TDBInterface& db, const std::string& table,
                         const std::vector<std::pair<std::string, std::string>>& values, std::string* id = nullptr) {
  auto row = db.CreateDataset(table);
  for (const auto& [name, value] : values) row->FieldByName(name)->SetAsString(value);
  const bool inserted = db.InsertDataset(table, *row);
  if (id != nullptr) *id = row->GetItem(0).GetAsString();
  return inserted;
}

// One row of the table with the given column texts, inserted; its identifier.
inline std::string InsertRow(TDBInterface& db, const std::string& table,
                             const std::vector<std::pair<std::string, std::string>>& values) {
  std::string id;
  EXPECT_TRUE(TryInsertRow(db, table, values, &id)) << table;
  return id;
}

// A role of that name holding the named rights; its identifier.
inline std::string InsertRole(TDBInterface& db, const std::string& name, const std::vector<std::string>& rights) {
  std::string role = InsertRow(db, "ROLES", {{"name", name}});
  for (const auto& r : rights)
    InsertRow(db, "RELROLESRIGHTS",
              {{"roleid", role}, {"rightid", db.GetDatasetByField("RIGHTS", "NAME", r)->GetItem(0).GetAsString()}});
  return role;
}

// A person account (password "pw-" + login) with a role of the rights, the PACS
// access rules of that role, and settings ("module.name" = value) as rows of its
// own; its identifier.
inline std::string AddPersonAccount(TDBInterface& db, const std::string& login, const std::vector<std::string>& rights,
                                    const std::vector<std::pair<std::string, std::string>>& settings = {},
                                    const std::vector<std::string>& rules = {}) {
  TUserAccount a;
  a.LoginName = login;
  a.Password = "pw-" + login;
  a.RoleID = InsertRole(db, "role-" + login, rights);
  a.UserType = "CommonUser";
  a.DicomAuthType = datNone;
  std::string id;
  EXPECT_TRUE(db.AddUser(a, &id)) << login;
  for (const auto& rule : rules) {
    std::string ruleID = InsertRow(db, "PACSACCESSRULES", {{"name", "rule-" + login}, {"rule", rule}});
    InsertRow(db, "RELROLESPACSACCESSRULES", {{"roleid", a.RoleID}, {"pacsaccessruleid", ruleID}});
  }
  for (const auto& [key, value] : settings) {
    const size_t dot = key.find('.');
    EXPECT_TRUE(db.AddUserSetting(id, key.substr(0, dot), key.substr(dot + 1), value)) << key;
  }
  return id;
}

// The account of a DICOM node: AE title on the loopback address, the given role and
// port (else a's), the rest as in a, authenticated by its association; its identifier.
inline std::string InsertNode(TDBInterface& db, const std::string& ae, const std::string& role,
                              const std::string& port = "", TUserAccount a = {}) {
  a.AETitle = ae;
  a.IPAddress = "127.0.0.1";
  if (!port.empty()) a.IPPort = port;
  a.RoleID = role;
  a.UserType = "DICOMModality";
  a.DicomAuthType = datDicom;
  std::string id;
  EXPECT_TRUE(db.AddUser(a, &id)) << ae;
  return id;
}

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
