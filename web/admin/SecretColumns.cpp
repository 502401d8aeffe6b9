/*
 * Tells secret database values from others: IsSecretValue first asks the column test, then, for
 * the column "setting" only, the row test.
 */
#include "web/admin/SecretColumns.h"

#include "base/StrUtils.h"
#include "db/RowRecord.h"

namespace vexo {

bool IsSecretColumn(const std::string& table, const std::string& column) {
  return SameText(table, "USERS") && (SameText(column, "passwd") || SameText(column, "salt"));
}

bool IsSecretRow(const std::string& table, const TBaseDataset& row) {
  // The table is compared first, so fields are read only from USERSETTINGS rows.
  return SameText(table, "USERSETTINGS") && SameText(RowFieldText(row, "module"), "extuser") &&
         SameText(RowFieldText(row, "name"), "outpasscode");
}

bool IsSecretValue(const std::string& table, const TBaseDataset& row, const std::string& column) {
  return IsSecretColumn(table, column) || (SameText(column, "setting") && IsSecretRow(table, row));
}

}  // namespace vexo
