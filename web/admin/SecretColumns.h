#pragma once
// The secrets that rows of the database hold: the password hash and salt of an
// account and the outbound DICOM passcode kept as a USERSETTINGS row. Pages and
// backups that write rows out leave these values out, and no generic row editor
// writes them: passwords are set on the user page, passcodes on the node form.
#include <string>

namespace vexo {

class TBaseDataset;

// A column whose every value is a secret (USERS.PASSWD and USERS.SALT). Names are
// compared without regard to case.
bool IsSecretColumn(const std::string& table, const std::string& column);

// A row that is itself a secret: the USERSETTINGS row "extuser"/"outpasscode".
bool IsSecretRow(const std::string& table, const TBaseDataset& row);

// Whether the value of column in row is a secret: a secret column, or the SETTING
// of a secret row.
bool IsSecretValue(const std::string& table, const TBaseDataset& row, const std::string& column);

}  // namespace vexo
