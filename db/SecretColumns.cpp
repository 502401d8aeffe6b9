/*
 * Decides which stored values are secret: the password and salt of USERS, and the setting of
 * USERSETTINGS rows whose module and name match the two constants below. The same row rule exists
 * twice, as a C++ test in IsSecretRow and as SQL in SecretRowsExcluded, and the two must stay in
 * step. KeepSecretsOfRow puts the stored secrets back into a row.
 */
#include "db/SecretColumns.h"

#include "base/StrUtils.h"
#include "db/RowRecord.h"

namespace vexo {

namespace {

const char* const kSecretSettingModule = "extuser";
const char* const kSecretSettingName = "outpasscode";

bool IsSettingsTable(const std::string& table) { return SameText(Trim(table), "USERSETTINGS"); }

// The value of column in row set to the one of source (null when source is null or
// has no such column); the secret columns and keys are texts.
void CopyValue(const TBaseDataset* source, TBaseDataset& row, const std::string& column) {
  TRepDataItem* target = row.FieldByName(column);
  if (!target) return;
  const TRepDataItem* from = source ? source->FieldByName(column) : nullptr;
  const bool had = from && from->HasValue;
  // Read before Clear, so source and row may be the same object.
  const std::string value = had ? from->GetAsString() : "";
  target->Clear();
  if (had) target->SetAsString(value);
}

}  // namespace

bool IsSecretTable(const std::string& name) {
  const std::string trimmed = Trim(name);
  return SameText(trimmed, "USERS") || IsSettingsTable(trimmed);
}

bool IsSecretColumn(const std::string& table, const std::string& column) {
  return SameText(Trim(table), "USERS") && (SameText(column, "passwd") || SameText(column, "salt"));
}

bool IsSecretRow(const std::string& table, const TBaseDataset& row) {
  return IsSettingsTable(table) && SameText(RowFieldText(row, "module"), kSecretSettingModule) &&
         SameText(RowFieldText(row, "name"), kSecretSettingName);
}

bool IsSecretValue(const std::string& table, const TBaseDataset& row, const std::string& column) {
  return IsSecretColumn(table, column) || (SameText(column, "setting") && IsSecretRow(table, row));
}

// Without a row the keys are unknown, so any setting of USERSETTINGS counts.
bool MayHoldSecretValue(const std::string& table, const std::string& column) {
  return IsSecretColumn(table, column) || (IsSettingsTable(table) && SameText(column, "setting"));
}

bool IsSecretKeyColumn(const std::string& table, const std::string& column) {
  return IsSettingsTable(table) && (SameText(column, "module") || SameText(column, "name"));
}

std::string SecretRowsExcluded(const std::string& table, const std::string& alias) {
  // Empty means that no condition is needed; a caller must not join it with "and".
  if (!IsSettingsTable(table)) return "";
  // A null key is no secret key: coalesce keeps such rows.
  return "(coalesce(upper(" + alias + ".module), '') <> '" + UpperCase(kSecretSettingModule) + "' or coalesce(upper(" +
         alias + ".name), '') <> '" + UpperCase(kSecretSettingName) + "')";
}

std::string ShownRowHash(const std::string& table, const std::string& alias) {
  const std::string column = alias + ".hash";
  const std::string ordinary = SecretRowsExcluded(table, alias);
  // The case has no else, so a secret row shows a null hash.
  return ordinary.empty() ? column : "case when " + ordinary + " then " + column + " end as hash";
}

void KeepSecretsOfRow(const std::string& table, const TBaseDataset* stored, TBaseDataset& row) {
  for (size_t c = 0; c < row.Count(); ++c) {
    const std::string column = row.GetItem(c).Name;
    // Without a stored row this sets the column to null.
    if (IsSecretColumn(table, column)) CopyValue(stored, row, column);
  }
  if (stored && IsSecretRow(table, *stored)) {
    // The keys are restored too; otherwise a changed module or name would leave the secret setting
    // in an ordinary row.
    for (const char* column : {"module", "name", "setting"}) CopyValue(stored, row, column);
  } else if (IsSecretRow(table, row)) {
    // The row claims the secret keys but no secret is stored, so its setting becomes null.
    CopyValue(nullptr, row, "setting");
  }
}

}  // namespace vexo
