#pragma once
// The rules that every writer of USERS rows keeps (the user page, the database
// editor's row editor, the REST table service), so that no save and no delete locks
// the administrators out: the main administrator (login name "admin") keeps its name,
// stays active and is never deleted; no new account takes the name "admin" (in any
// case); a login name belongs to one account.
#include <string>
#include <vector>

namespace vexo {

class TBaseDataset;
class TDBInterface;

// The login name of the main administrator, made with the database.
inline constexpr const char* kMainAdministratorLogin = "admin";

// Whether the stored USERS row is the main administrator's (its login name is exactly
// "admin").
bool IsMainAdministrator(const TBaseDataset& row);

// The refusal of a delete of the main administrator: a translatable text with markup.
inline constexpr const char* kMainAdministratorDeleteRefusal =
    "Unable to delete user <b>admin</b>. This user is the main administrator.";

// The rules a save of a USERS row breaks, in the user page's order: translatable
// English texts without markup, in which "%s" stands for loginName; empty when it
// breaks none. id: the saved row's identifier ("" for a new account); stored: the row
// as stored before the save (nullptr for a new account or one not found); loginName
// and status: the values the save writes.
std::vector<std::string> AccountSaveRefusals(TDBInterface& db, const std::string& id, const TBaseDataset* stored,
                                             const std::string& loginName, int status);
// The same for a generic row writer that has the USERS row as it would write it: its
// login name, and its status (a null status is no active one).
std::vector<std::string> AccountRowRefusals(TDBInterface& db, const std::string& id, const TBaseDataset* stored,
                                            const TBaseDataset& row);

}  // namespace vexo
