/*
 * Gathers the reasons why an account may not be saved; an empty list means no objection. The check
 * on a whole row unpacks its login name and status for the check on plain values, which applies
 * the main administrator's rules and then looks for the name in the users table.
 */
#include "db/AccountRules.h"

#include "base/StrUtils.h"
#include "db/DBInterface.h"
#include "db/RowRecord.h"

namespace vexo {

bool IsMainAdministrator(const TBaseDataset& row) { return RowFieldText(row, "loginname") == kMainAdministratorLogin; }

std::vector<std::string> AccountSaveRefusals(TDBInterface& db, const std::string& id, const TBaseDataset* stored,
                                             const std::string& loginName, int status) {
  std::vector<std::string> refusals;
  if (id.empty()) {
    if (LowerCase(loginName) == kMainAdministratorLogin) refusals.push_back("The login name %s is reserved!");
  } else if (stored && IsMainAdministrator(*stored)) {
    // Compared exactly, so even a change of case is refused here.
    if (loginName != kMainAdministratorLogin) refusals.push_back("Unable to change name of admin!");
    if (status != 1) refusals.push_back("User admin must be always active!");
  }
  // A name longer than its column matches no stored row (the write refuses it).
  auto empty = db.CreateDataset("USERS");
  const TRepDataItem* column = empty ? empty->FieldByName("loginname") : nullptr;
  // An unknown column or a length of 0 sets no limit, and the lookup still runs.
  const bool fits = !column || column->Length <= 0 || Utf8Length(loginName) <= static_cast<size_t>(column->Length);
  if (!loginName.empty() && fits) {
    auto other = db.GetDatasetByField("users", "loginname", loginName);
    // An account saved under its own name finds itself, which is no clash; a new one has an empty
    // id, so a row found with an id refuses it.
    if (other && RowFieldText(*other, "id") != id) refusals.push_back("Login name already exists!");
  }
  return refusals;
}

std::vector<std::string> AccountRowRefusals(TDBInterface& db, const std::string& id, const TBaseDataset* stored,
                                            const TBaseDataset& row) {
  const TRepDataItem* status = row.FieldByName("status");
  // A missing or null status counts as 0, which refuses the main administrator's row.
  return AccountSaveRefusals(db, id, stored, RowFieldText(row, "loginname"),
                             status && status->HasValue ? static_cast<int>(status->GetAsInteger()) : 0);
}

}  // namespace vexo
