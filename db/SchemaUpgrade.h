#pragma once
// Schema upgrades: brings a database of an older version up to the current one
// in place, and the opening steps around it (creation of a missing database file,
// connection test, version read).
#include <functional>
#include <string>

#include "db/ConnectionPool.h"

namespace vexo {

// (level, text); the level is a TEventType of the system log (1 information, 2
// warning, 3 error).
using TDBLogCallback = std::function<void(int level, const std::string& text)>;

// Runs every upgrade step above the starting version on one borrowed pair. Each
// statement runs in its own transaction, so DDL is committed before the DML that
// uses it. A failing statement is rolled back, logged and skipped; steps do not
// depend on each other, and every step from 3 on sets its version whether or not
// its statements succeeded.
class TDatabaseUpdater {
 public:
  TDatabaseUpdater(TDBConnectionPair& pair, int startVersion) : pair_(pair), version_(startVersion) {}
  TDBLogCallback OnLog;

  void Execute();
  bool RunStatement(const std::string& sql);
  bool RunScript(const std::string& script);
  void SetVersion(int version);

 private:
  // One transaction around work: committed on success, rolled back and logged on failure.
  bool RunInTransaction(const std::string& text, const std::function<void()>& work);
  // Runs the statements while each one before it succeeded; false when one failed.
  bool RunChained(const std::vector<std::string>& statements);
  void Step2();
  // Whether USERSETTINGS holds a row of the module that belongs to no user.
  bool HasDefaultSettings(const std::string& module);
  // Gives each stored scheduled step without its order's accession number the one of
  // the order it surely belongs to (TiedStepOrder); every other step is left as it is
  // and named in one warning.
  void TieStoredStepsToOrders();
  void Log(const std::string& text);
  TDBConnectionPair& pair_;
  int version_;
};

// The schema version: 0 when SYS_DB_VERSION does not exist or holds no row. A version
// table that exists but cannot be read raises LocalDBException: counting that as 0
// would run every upgrade again (and re-enable blocked accounts).
int ReadDatabaseVersion(TDBConnectionPair& pair);

// Opens the pool's database for use: creates it at the current version when the
// embedded engine is configured and the file does not exist (the first administrator's
// password then goes to adminPasswordFile), tests the connection with
// "Select * from USERS ", reads the version and upgrades an older database.
// Then brings the query reader's rights in order (EnsureQueryReaderRights): a refused
// change is logged as a warning, a way to a secret that stays as an error.
// Returns the version found before any upgrade. Connection and version-read failures
// raise; failures inside the upgrade are logged and swallowed.
int PrepareDatabase(TDBConnectionQueue& pool, const std::string& adminPasswordFile, const TDBLogCallback& log);

}  // namespace vexo
