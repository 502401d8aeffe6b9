#pragma once
// The administration pages "groups", "roles" and "pacsaccess" below "admin".
//
// "groups" keeps user groups: named sets of DICOM modalities (USERGROUPS rows with
// their RELUSERSGROUPS members) that worklist rules address. "roles" keeps the roles
// of the accounts with the rights (RELROLESRIGHTS) and the restricted PACS access
// rules (RELROLESPACSACCESSRULES) each grants. "pacsaccess" keeps those rules: SQL
// search conditions written by administrators, which the PACS queries of a user
// without "pacs_fullread" apply.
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
// - a PACS access rule is saved only when it is one condition (balanced parentheses
//   outside quotes, no comments, no ";") that runs, read-only, over the four PACS
//   tables joined as retrieves join them; otherwise the database's message is shown;
// - a PACS access rule that a role uses is not deleted by the direct link either;
// - names and descriptions are escaped wherever they are written.
//
// One page object per request on the worker thread that serves it.
#include <string>
#include <utility>
#include <vector>

#include "web/HtmlForms.h"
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
    const char* ExtraCaption = nullptr;  // a third list column, when set
    const char* ExtraColumn = nullptr;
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
  // The start of every form of these pages: action "insert", the id as hidden field,
  // then the name and the description fields.
  void StartForm(TAdminForm& form, const std::string& id, const char* addTitle, const char* editTitle,
                 const std::string& name, const std::string& description);
  // The error alert (markup), the form and the whole page as the answer.
  void FinishForm(const std::string& error, TAdminForm& form);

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
};

// The PACS access rules: named SQL search conditions that administrators write.
// A rule is saved only after it ran once, read-only, over the joins of the four PACS
// tables as retrieves use them; a rule a role uses is not deleted.
class TPacsAccessRulesAdminHtmlObject : public TNamedRowAdminHtmlObject {
 public:
  explicit TPacsAccessRulesAdminHtmlObject(TDynamicHtmlObject* parent);

 private:
  void ShowForm(const std::string& error, const std::string& name, const std::string& description,
                const std::string& rule);
  void ShowAdd() override { ShowForm("", "", "", ""); }
  void ShowEdit() override;
  void AskDelete() override;
  void Delete() override;
  void Save() override;
  bool RuleInUse(const std::string& ruleID);
  void ShowInUse();
};

// Runs the condition once in a read-only transaction over PATIENTS p, STUDY st,
// DICOMSERIES se and DICOMINSTAN i joined as retrieves join them; the database's
// message when it does not run, else "".
std::string CheckPacsAccessRule(TDBInterface& db, const std::string& rule);

// The group heading of a right's module: "PACS", "RIS" and "HL7" upper-cased, any
// other module with its first character upper-cased.
std::string RightModuleHeading(const std::string& module);

// Registers "groups", "roles" and "pacsaccess" with the administration area.
void RegisterGroupAdminPages();

}  // namespace vexo
