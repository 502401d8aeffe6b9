#pragma once
// The configuration backup: the configuration document with one element
// "DBTables" added, holding the rows of the backed-up tables as "Dataset" elements
// whose attributes are the Base64 text forms of the columns.
//
// Secrets never leave the server in a backup: attributes named like a password in
// the configuration, the PASSWD and SALT columns and the outbound passcodes
// (USERSETTINGS "extuser"/"outpasscode") are left out. A restore therefore keeps the
// current secrets where the backup has none.
//
// A restore writes through the replicated road: a backed-up row goes back under its
// own id with a new time stamp (update when the row exists, else an insert keeping
// the id), and only rows that the backup lacks are deleted, so the peers take the
// restored rows over their tombstones instead of deleting them again. The restore is
// one write of every table's rows: whole, or nothing of it.
#include <pugixml.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace vexo {

class TDBInterface;

// The tables of the normal backup, in backup order.
const std::vector<std::string>& ConfigBackupTables();
// The tables of a backup: the fixed list, or (full) every table of the database
// whose name holds no "SYS_", upper-cased.
std::vector<std::string> BackupTableNames(TDBInterface& db, bool full);

// The largest backup a restore reads.
constexpr size_t kMaxBackupSize = 256u * 1024u * 1024u;

// The backup text: the configuration file (when it exists; else a "CONFIG" root),
// without secrets, with "DBTables".
std::string BuildBackup(TDBInterface& db, const std::string& configFile, bool full);

// Parses a backup (no DTD, so no entity of any kind is expanded); false with the
// parser's message for a text that is not well-formed XML or is too large.
bool ParseBackup(const std::string& text, pugi::xml_document& doc, std::string& error);

// Removes the configuration's secret attributes below root.
void StripConfigSecrets(pugi::xml_node root);
// Gives every secret attribute of current that restored lacks (or holds empty) its
// current value, creating elements on the way.
void KeepCurrentSecrets(pugi::xml_node restored, const pugi::xml_node& current);

struct TRestoreResult {
  // Whether the backup's rows were written (all of them in one write); false: nothing was.
  bool Restored = false;
  int Written = 0;  // rows inserted or updated
  int Deleted = 0;  // rows the backup lacks
  // "TABLE id" of each row that no write could take (a value its column cannot hold, a
  // value of the wrong kind, no id): any one refuses the whole restore.
  std::vector<std::string> Refused;
};
// Restores the tables of dbTables that exist in the database and hold rows, in one
// write of at most every row of the backup (which kMaxBackupSize bounds) and the
// deletes of the rows it lacks.
TRestoreResult RestoreTables(TDBInterface& db, const pugi::xml_node& dbTables);

}  // namespace vexo
