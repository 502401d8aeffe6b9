#include "db/NodeAccounts.h"

#include <initializer_list>

#include "base/Crypto.h"
#include "base/Exceptions.h"
#include "base/StrUtils.h"
#include "db/DBInterface.h"

namespace vexo {

namespace {

constexpr const char* kNodeRoleName = "DICOM nodes";
constexpr const char* kHL7SenderRoleName = "HL7 senders";

// The role of that name; made on first use with the rights, in the set, so that a role
// is never there without its rights.
std::string SetupRole(TDBInterface& db, TDBWriteSet& set, const char* name,
                      std::initializer_list<const char*> rights) {
  auto roles = db.GetDatasetsByField("ROLES", "NAME", name, 1);
  if (roles && roles->Count() > 0) return roles->GetItem(0).GetItem(0).GetAsString();
  auto role = db.CreateDataset("ROLES");
  role->FieldByName("name")->SetAsString(name);
  const std::string roleID = set.Insert("ROLES", std::move(role));
  for (const char* right : rights) {
    auto row = db.GetDatasetByField("RIGHTS", "NAME", right);
    if (!row) throw EVexoException(std::string("Unknown right ") + right);
    auto link = db.CreateDataset("RELROLESRIGHTS");
    link->FieldByName("roleid")->SetAsString(roleID);
    link->FieldByName("rightid")->SetAsString(row->GetItem(0).GetAsString());
    set.Insert("RELROLESRIGHTS", std::move(link));
  }
  return roleID;
}

}  // namespace

// The role, its rights and the account are written in one set, under the accounts'
// lock, which also keeps two registrations from making the role twice.
void RegisterDicomNode(TDBInterface& db, const std::string& aeTitle, const std::string& address,
                       const std::string& port) {
  auto lock = db.LockAccounts();
  TDBWriteSet set;
  const std::string role = SetupRole(db, set, kNodeRoleName, {"pacs_writeto", "pacs_fullread"});
  std::string userID;
  if (db.CheckDicomNode(aeTitle, address, userID)) {
    auto user = db.GetDatasetByID("USERS", userID);
    if (!user) return;
    bool changed = false;
    auto change = [&](const char* column, const std::string& value) {
      TRepDataItem* field = user->FieldByName(column);
      if (Trim(field->GetAsString()) == value) return;
      field->SetAsString(value);
      changed = true;
    };
    if (user->FieldByName("roleid")->GetAsString().empty()) change("roleid", role);
    if (!port.empty()) change("ipport", port);
    if (changed) set.Update("USERS", *user);
    if (!db.Write(set)) throw EVexoException("Unable to update the DICOM node " + aeTitle);
    return;
  }
  TUserAccount node;
  node.LoginName = "node-" + aeTitle + "-" + address;
  node.Password = RandomHex(16);  // nodes log in by title and address; nobody needs this
  node.RealName = aeTitle;
  node.AETitle = aeTitle;
  node.IPAddress = address;
  node.IPPort = port;
  node.UserType = kDicomNodeUserType;
  node.RoleID = role;
  if (!db.AddUser(set, node) || !db.Write(set)) throw EVexoException("Unable to register the DICOM node " + aeTitle);
}

void RegisterHL7Sender(TDBInterface& db, const std::string& application, const std::string& address) {
  auto lock = db.LockAccounts();
  std::string userID;
  if (db.CheckHL7Sender(application, "", address, userID)) return;
  TUserAccount sender;
  sender.RealName = application;
  sender.IPAddress = address;
  sender.UserType = "HL7Application";
  sender.HL7SendApplication = application;
  sender.DicomAuthType = datNone;
  TDBWriteSet set;
  sender.RoleID = SetupRole(db, set, kHL7SenderRoleName, {"hl7_writeto"});
  if (!db.AddUser(set, sender) || !db.Write(set)) throw EVexoException("Unable to register the HL7 sender " + application);
}

}  // namespace vexo
