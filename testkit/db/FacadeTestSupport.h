#pragma once
// Test support for the local database and facade tests: a database file at the
// current version, made once per build (or per test process) and copied for every
// test, so each test starts from a fresh database without paying for the schema
// creation.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "db/DBInterface.h"
#include "db/RowRecord.h"
#include "testkit/db/DbTestSupport.h"
#include "db/Schema.h"
#include "base/Crypto.h"
#include "base/StrUtils.h"

// The client library's version text (the embedded engine comes with it).
extern "C" void isc_get_client_version(char* version);

namespace vexo::dbtest {

// The folder where the test processes of one build keep the database templates
// they share: VEXO_TEST_CACHE_DIR, which CTest sets for every test (see
// cmake/VexoModule.cmake); empty where it is not set, and each test process then
// makes its own template.
inline std::string SharedTemplateFolder() {
  const char* folder = std::getenv("VEXO_TEST_CACHE_DIR");
  return folder != nullptr ? folder : "";
}

// What a database template is made of: the schema, the seed rows, the version, the
// forced-writes flag and the engine's version. A change of any of them names a new
// template, so a template made before the change is never used.
inline std::string DatabaseTemplateKey(bool forcedWrites) {
  std::string text = Format("version %d forced %d\n", kCurrentDBVersion, forcedWrites ? 1 : 0);
  char engine[256] = {};
  isc_get_client_version(engine);
  text += std::string("engine ") + engine + "\n";
  for (const std::string& ddl : CurrentSchemaDDL()) text += ddl + "\n;\n";
  for (const std::string& seed : SeedAllRows()) text += seed + "\n;\n";
  return SHA1Hex(text, false);
}

// Makes the current database (schema, seed rows, administrator) as the file path.
inline void MakeDatabaseTemplate(const std::string& path, bool forcedWrites, const std::string& passwordFile) {
  TFbConnectParams params;
  params.database = path;
  params.forcedWrites = forcedWrites;
  CreateCurrentDatabase(params, passwordFile);
  unlink(passwordFile.c_str());  // the administrator's password is of no use to a copy
}

// The template in the shared folder, made by the first test process that needs it:
// the others wait on the lock file and then find it. It is made under a name of its
// own and renamed in place when complete, so a process that is killed while making
// it leaves no half-made template behind.
inline std::string SharedDatabaseTemplate(const std::string& folder, bool forcedWrites) {
  std::filesystem::create_directories(folder);
  const std::string base = folder + "/" + DatabaseTemplateKey(forcedWrites);
  const std::string path = base + ".fdb";
  const int lock = open((base + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) throw std::runtime_error("cannot open " + base + ".lock");
  while (flock(lock, LOCK_EX) != 0) {
    if (errno != EINTR) {
      close(lock);
      throw std::runtime_error("cannot lock " + base + ".lock");
    }
  }
  try {
    if (access(path.c_str(), F_OK) != 0) {
      const std::string part = Format("%s.%d.part", base.c_str(), static_cast<int>(getpid()));
      unlink(part.c_str());
      MakeDatabaseTemplate(part, forcedWrites, part + ".admin.txt");
      if (rename(part.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot rename " + part);
    }
  } catch (...) {
    close(lock);  // releases the lock
    throw;
  }
  close(lock);
  return path;
}

// A database file at the current version, made once and copied for every test.
// Tests use a database without forced writes; a benchmark that must measure what
// a production database costs asks for forced writes (the flag is kept in the
// file, so every copy has it). The file is shared by the test processes of the
// build (one per test under CTest) where a shared folder is set, else made once
// per process.
inline const std::string& CurrentDatabaseTemplate(bool forcedWrites = false) {
  static testkit::TTempDir dir;
  auto make = [](bool forced) {
    const std::string folder = SharedTemplateFolder();
    if (!folder.empty()) return SharedDatabaseTemplate(folder, forced);
    const std::string path = dir / (forced ? "template-forced.fdb" : "template.fdb");
    MakeDatabaseTemplate(path, forced, dir / (forced ? "admin-forced.txt" : "admin.txt"));
    return path;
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

// The storage locations "0001" (primary, at primary) and "0002" (secondary, at
// secondary) as the secondary store mover reads them.
inline void InsertStorageLocations(TDBInterface& db, const std::string& primary, const std::string& secondary) {
  InsertRow(db, "FILESTORPATH", {{"pathid", "0001"}, {"path", primary}, {"storagetype", "prim"}, {"name", "0001"}});
  InsertRow(db, "FILESTORPATH", {{"pathid", "0002"}, {"path", secondary}, {"storagetype", "second"}, {"name", "0002"}});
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

// The patient's PATIENTIDMAP rows as text, sorted: " <patient ID>/<issuer>" each.
inline std::string MappedPatientIDs(TDBInterface& db, const std::string& serverPatID) {
  auto rows = db.SelectDatasets(
      "select dicomhl7patientid, dicomhl7issuer from patientidmap where serverpatid = :0 order by 1, 2", {serverPatID},
      1000);
  std::string text;
  for (size_t i = 0; i < rows->Count(); ++i)
    text += " " + RowFieldText(rows->GetItem(i), "dicomhl7patientid") + "/" +
            RowFieldText(rows->GetItem(i), "dicomhl7issuer");
  return text;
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
