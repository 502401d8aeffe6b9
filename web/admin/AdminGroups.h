#pragma once
// The administration pages "groups" and "roles" below "admin".
//
// "groups" keeps user groups: named sets of DICOM modalities (USERGROUPS rows with
// their RELUSERSGROUPS members) that worklist rules address. "roles" keeps the roles
// of the accounts with the rights (RELROLESRIGHTS) and the restricted PACS access
// rules (RELROLESPACSACCESSRULES) each grants.
//
// Every write goes through the database facade, so each change is replicated and
// reported to the database event hub. After a change every cached session reloads
// its rights and access rules on its next release.
//
// Answers that differ from a plain reading of the request, kept on purpose:
// - the members and relations of a new row are attached to the id the insert gave
//   that very row, never to an older row of the same name;
// - "realdel" of a role still used by an account is refused like "del" (a link
//   followed directly must not leave accounts without their role);
// - names and descriptions are escaped wherever they are written.
//
// One page object per request on the worker thread that serves it.
#include <string>
#include <utility>
#include <vector>

#include "web/WebServer.h"

namespace vexo {

// What both pages share: the functions "" (list), "edit", "del", "realdel", "add"
// and "insert" of one table below admin/<Name>, the three entries below "Users" of
// the model menu and the list of names and descriptions.
class TNamedRowAdminHtmlObject : public TDualMenuHtmlObject {
 public:
  struct TTexts {
    const char* ClassName;  // in the exception message
    const char* Table;
    const char* Menu;  // "Groups"
    const char* ListEntry;
    const char* AddEntry;
    const char* ListTitle;
  };
  TNamedRowAdminHtmlObject(TDynamicHtmlObject* parent, const std::string& name, TTexts texts);
  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName) override;
  void RenderBeforeChildren() override;

 protected:
  virtual void ShowAdd() = 0;
  virtual void ShowEdit() = 0;
  virtual void AskDelete() = 0;
  virtual void Delete() = 0;
  virtual void Save() = 0;

 private:
  void ShowList();
  TTexts texts_;
};

class TGroupsAdminHtmlObject : public TNamedRowAdminHtmlObject {
 public:
  explicit TGroupsAdminHtmlObject(TDynamicHtmlObject* parent);

 private:
  void ShowForm(const std::string& error, const std::string& name, const std::string& description,
                const std::vector<std::string>& members);
  void ShowAdd() override { ShowForm("", "", "", {}); }
  void ShowEdit() override;
  void AskDelete() override;
  void Delete() override;
  void Save() override;
  std::string groupID_;  // the group the form edits (the posted id, or the one just inserted)
};

class TRoleAdminHtmlObject : public TNamedRowAdminHtmlObject {
 public:
  explicit TRoleAdminHtmlObject(TDynamicHtmlObject* parent);

 private:
  void ShowForm(const std::string& error, const std::string& name, const std::string& description,
                const std::vector<std::string>& selectedKeys);
  void ShowAdd() override { ShowForm("", "", "", {}); }
  void ShowEdit() override;
  void AskDelete() override;
  void Delete() override;
  void Save() override;
  // The role's relations as (key, relation id): right names, then "par." + rule names.
  std::vector<std::pair<std::string, std::string>> CurrentRelations(const std::string& roleID);
  bool RoleInUse(const std::string& roleID);
  void ShowInUse();
  std::string roleID_;
};

// The group heading of a right's module: "PACS", "RIS" and "HL7" upper-cased, any
// other module with its first character upper-cased.
std::string RightModuleHeading(const std::string& module);

// Registers "groups" and "roles" with the administration area.
void RegisterGroupAdminPages();

}  // namespace vexo
