#pragma once
// The secrets that rows of the database hold: the password hash and salt of an
// account and the outbound DICOM passcode kept as a USERSETTINGS row. The one
// definition every road that lists, reads, backs up or writes rows goes by: pages,
// REST services and backups leave these values out, and no generic row writer
// writes them (passwords are set on the user page, passcodes on the node form).
#include <string>

namespace vexo {

class TBaseDataset;

// Whether the table keeps secrets: USERS and USERSETTINGS, names compared trimmed
// and without regard to case.
bool IsSecretTable(const std::string& name);

// A column whose every value is a secret (USERS.PASSWD and USERS.SALT). Names are
// compared without regard to case.
bool IsSecretColumn(const std::string& table, const std::string& column);

// A row that is itself a secret: the USERSETTINGS row "extuser"/"outpasscode".
bool IsSecretRow(const std::string& table, const TBaseDataset& row);

// Whether the value of column in row is a secret: a secret column, or the SETTING
// of a secret row.
bool IsSecretValue(const std::string& table, const TBaseDataset& row, const std::string& column);

// A column that holds a secret in some rows (the secret columns, and SETTING of
// USERSETTINGS): a search on it could test a secret, so such a search passes over
// the secret rows (SecretRowsExcluded).
bool MayHoldSecretValue(const std::string& table, const std::string& column);

// A column of the key that makes a row a secret row (USERSETTINGS.MODULE and NAME):
// changing it would turn the secret into an ordinary value.
bool IsSecretKeyColumn(const std::string& table, const std::string& column);

// An SQL condition on the table under alias that holds for every row but the secret
// rows ("" for a table without secret rows).
std::string SecretRowsExcluded(const std::string& table, const std::string& alias);

// The row hash column under alias as a list shows it: null for the secret rows,
// whose hash is taken over their values, the secret among them (with every other
// value of the row known, a short secret could be found from it).
std::string ShownRowHash(const std::string& table, const std::string& alias);

// For a generic row writer (the database editor, the REST table services), after it
// put the posted values into row: stored is the row as read before (nullptr for a new
// row). The secret columns get their stored values back (a new row gets none); a
// stored secret row keeps its key and its secret; a row that the posted key made a
// secret row gets no secret from the post.
void KeepSecretsOfRow(const std::string& table, const TBaseDataset* stored, TBaseDataset& row);

}  // namespace vexo
