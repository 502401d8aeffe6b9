#pragma once
// The database schema of the server: the tables at the current version, the
// shape older databases had before the upgrade steps, the counting triggers, the
// maintenance procedure and the seed rows.
//
// Every seed row has fixed values in every column (ID, HASH and LASTUPDATE
// included), so that every server holds identical rows whether its database was
// created at the current version or upgraded from an older one, and replication
// finds them equal. The same generators feed the creation and the upgrade steps. The
// one exception: the default search fields of a module that already had settings
// come only with a fresh database.
#include <cstdint>
#include <string>
#include <vector>

#include "db/Firebird.h"
#include "db/QueryReaderRights.h"

namespace vexo {

constexpr int kCurrentDBVersion = 29;

// Fixed role identifiers: the roles that refused DICOM callers and unknown HL7
// applications get when they are added as pending accounts.
extern const char* const kPendingDicomRoleID;
extern const char* const kPendingHL7RoleID;
extern const char* const kAdministratorRoleID;
extern const char* const kAdministratorUserID;

// LASTUPDATE of every seed row.
extern const char* const kSeedLastUpdate;

struct TColumnDef {
  std::string name;
  std::string type;     // SQL type at the current version
  int step = 0;         // upgrade step that adds the column; 0: part of the oldest shape
  std::string oldType;  // type in the oldest shape when it differs
};

struct TIndexDef {
  std::string name;
  std::string columns;
  bool descending = false;
  int step = 0;  // upgrade step that creates the index (0: oldest shape)
  int dropStep = 0;  // upgrade step that drops it again (0: kept); a fresh database lacks it
};

struct TTableDef {
  std::string name;
  int step = 0;  // upgrade step that creates the table; 0: part of the oldest shape
  std::vector<TColumnDef> columns;  // in table order, ID, HASH, LASTUPDATE first where replicated
  std::vector<TIndexDef> indexes;
  std::string extra;  // further constraints inside CREATE TABLE
};

// Every table of the current schema.
const std::vector<TTableDef>& SchemaTables();


// DDL that creates the current schema from nothing, one statement per entry
// (tables, indexes), then the scripts of the triggers and the procedure.
std::vector<std::string> CurrentSchemaDDL();
// DDL of the oldest database shape that the upgrades start from (version 0:
// no SYS_DB_VERSION, none of the upgrade-created tables and columns, text
// columns before their case-insensitive conversion).
std::vector<std::string> OldestSchemaDDL();

// Runs DDL entries (statements and SET TERM scripts) on the transaction: tables and
// indexes in one transaction, which is committed before the first script, since
// triggers and procedures need their tables committed. Ends with a commit.
void ExecuteSchemaDDL(TFbTransaction& transaction, const std::vector<std::string>& ddl);

// Counting trigger scripts ("SET TERM ^; CREATE TRIGGER ..." or ALTER TRIGGER).
// withHandler adds the empty WHEN ANY handler that keeps a trigger from blocking a store.
std::vector<std::string> CountingTriggerScripts(bool alter, bool withHandler);
// Script of the procedure MAINTENANCE_SELECTIVITY (recomputes every index's selectivity).
std::string MaintenanceSelectivityScript();

// Seed INSERT statements by group, as the upgrade steps insert them.
std::vector<std::string> SeedQueryShortcuts();    // step 2: PACSQUERYSHORTCUTS
std::vector<std::string> SeedDefaultSettings();   // step 2: 63 USERSETTINGS defaults
std::vector<std::string> SeedStep2Rights();       // step 2: three rights
std::vector<std::string> SeedStep4Rights();       // step 4: web_patinvite
// The default search fields of a module's query page (kSearchFieldModules), as a
// database gets them at its creation, or at step 26 where it holds no default row of
// that module (an existing database keeps the rows it has).
inline constexpr const char* kSearchFieldModules[] = {"pacs", "rispat"};
std::vector<std::string> SeedSearchFields(const std::string& module);
// Rows of the oldest shape: roles, the other rights and the two settings rows that
// step 2 replaces.
std::vector<std::string> SeedBaseRows();
// Every seed row of a current database, in insertion order.
std::vector<std::string> SeedAllRows();

// Creates a database file at the current version: schema, seed rows, the version and
// the first administrator, whose random password is written once to passwordFile
// (mode 0600; an existing file is never overwritten). Raises on any failure and
// removes the half-made file.
void CreateCurrentDatabase(const TFbConnectParams& params, const std::string& passwordFile);

// Password hashes of new accounts: PBKDF2-HMAC-SHA256 over a random salt.
// The salt column carries the scheme mark: "pbkdf2-sha256$<iterations>$<salt hex>";
// the passwd column the 64 upper-case hex digits of the derived key.
struct TPasswordHash {
  std::string passwd;
  std::string salt;
};
constexpr int kPBKDF2Iterations = 100000;
TPasswordHash HashPasswordPBKDF2(const std::string& password, int iterations = kPBKDF2Iterations);
// True when the password matches a hash in the PBKDF2 form above (false for other forms).
bool VerifyPasswordPBKDF2(const std::string& password, const TPasswordHash& stored);
// How many keys the two functions above derived in this process (every thread).
uint64_t PasswordDerivationCount();

}  // namespace vexo
