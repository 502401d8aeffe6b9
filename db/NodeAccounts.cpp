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

// The role of that name (made on first use with the rights).
std::string SetupRole(TDBInterface& db, const char* name, std::initializer_list<const char*> rights) {
  auto roles = db.GetDatasetsByField("ROLES", "NAME", name, 1);
  if (roles && roles->Count() > 0) return roles->GetItem(0).GetItem(0).GetAsString();
  auto role = db.CreateDataset("ROLES");
  role->FieldByName("name")->SetAsString(name);
  if (!db.InsertDataset("ROLES", *role)) throw EVexoException(std::string("Unable to create the role ") + name);
  const std::string roleID = role->GetItem(0).GetAsString();
  for (const char* right : rights) {
    auto row = db.GetDatasetByField("RIGHTS", "NAME", right);
    if (!row) throw EVexoException(std::string("Unknown right ") + right);
    auto link = db.CreateDataset("RELROLESRIGHTS");
    link->FieldByName("roleid")->SetAsString(roleID);
    link->FieldByName("rightid")->SetAsString(row->GetItem(0).GetAsString());
    if (!db.InsertDataset("RELROLESRIGHTS", *link)) throw EVexoException("Unable to grant the right " + std::string(right));
  }
  return roleID;
}

std::string NodeRole(TDBInterface& db) { return SetupRole(db, kNodeRoleName, {"pacs_writeto", "pacs_fullread"}); }

}  // namespace

void RegisterDicomNode(TDBInterface& db, const std::string& aeTitle, const std::string& address,
                       const std::string& port) {
  const std::string role = NodeRole(db);
  std::string userID;
  if (db.CheckDicomNode(aeTitle, address, userID)) {
    auto user = db.GetDatasetByID("USERS", userID);
    if (!user) return;
    bool changed = false;
    auto set = [&](const char* column, const std::string& value) {
      TRepDataItem* field = user->FieldByName(column);
      if (Trim(field->GetAsString()) == value) return;
      field->SetAsString(value);
      changed = true;
    };
    if (user->FieldByName("roleid")->GetAsString().empty()) set("roleid", role);
    if (!port.empty()) set("ipport", port);
    if (changed && !db.UpdateDataset("USERS", *user)) throw EVexoException("Unable to update the DICOM node " + aeTitle);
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
  if (!db.AddUser(node)) throw EVexoException("Unable to register the DICOM node " + aeTitle);
}

void RegisterHL7Sender(TDBInterface& db, const std::string& application, const std::string& address) {
  std::string userID;
  if (db.CheckHL7Sender(application, "", address, userID)) return;
  TUserAccount sender;
  sender.RealName = application;
  sender.IPAddress = address;
  sender.UserType = "HL7Application";
  sender.HL7SendApplication = application;
  sender.DicomAuthType = datNone;
  sender.RoleID = SetupRole(db, kHL7SenderRoleName, {"hl7_writeto"});
  if (!db.AddUser(sender)) throw EVexoException("Unable to register the HL7 sender " + application);
}

}  // namespace vexo
