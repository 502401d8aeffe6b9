/*
 * Serves the admin pages for user groups, roles and PACS access rules. The shared base draws the
 * menu, the list and the common form fields from the texts a page hands it, and dispatches the
 * requested function; the derived pages supply their forms, deletes and saves. Adding and editing
 * post to the same "insert" function, where an empty id means a new row. A save that fails its
 * checks or its write shows the form again with the posted values, and a successful one drops the
 * cached session data and redirects to the list. Groups and roles write their row together with
 * its relations in one set, while an access rule is a single row written directly.
 */
#include "web/admin/AdminGroups.h"

#include <algorithm>
#include <memory>

#include "db/DBInterface.h"
#include "db/RowRecord.h"
#include "base/StrUtils.h"
#include "base/Translate.h"
#include "session/SessionCache.h"
#include "session/SessionInfo.h"
#include "web/HtmlFields.h"
#include "web/HtmlForms.h"
#include "web/HtmlTables.h"
#include "web/HttpBody.h"
#include "web/HttpUtils.h"
#include "web/admin/AdminHtmlObject.h"
#include "web/admin/AdminStatus.h"

namespace vexo {

namespace {

// Caps the lists, the check boxes and the role relations read for these pages. The reads that
// remove a group's memberships use INT32_MAX instead, so that none stays behind.
constexpr int32_t kGroupAdminMaxRows = 10000;
const char* const kGroupRightsQuery = "select * from rights order by module, name";
const char* const kGroupRulesQuery = "select * from pacsaccessrules order by name";
// The left join also returns a relation whose right no longer exists, so deleting the role can
// still remove that relation by its id.
const char* const kRoleRightsQuery =
    "SELECT ri.name, rel.id FROM relrolesrights rel left join rights ri on (ri.id = rel.RIGHTID) where rel.roleid = :0";
const char* const kRoleRulesQuery =
    "SELECT par.name, rel.id FROM relrolespacsaccessrules rel left join pacsaccessrules par on "
    "(par.id = rel.pacsaccessruleID) where rel.roleid = :0";
// Keeps access rules apart from rights in one flat list of keys: the rule "CT" has the key
// "par.CT". The same key names the check box, the posted parameter and, through RelationTable, the
// table, so a right's name must not begin with this prefix.
const char* const kRulePrefix = "par.";

// The table of a role's relation of that key: a rule's ("par." + name) or a right's.
const char* RelationTable(const std::string& key) {
  // rfind with position 0 tests the beginning of the text only: "par.CT" is a rule, while
  // "compar.CT" counts as a right.
  return key.rfind(kRulePrefix, 0) == 0 ? "RELROLESPACSACCESSRULES" : "RELROLESRIGHTS";
}

std::string GroupText(const std::string& text, const std::string& language) {
  return TranslateOrKeep(text, language);
}

// Writes the set of a page's save or delete; the sessions learn of it either way,
// since rights and memberships are part of them. False when nothing was written.
bool WriteAndRefreshSessions(TDBInterface& db, TDBWriteSet& set) {
  const bool written = db.Write(set);
  // This comes after the write, so that session data built anew reads the new rows and not the old
  // ones.
  SessionCache().InvalidateAllSessionData();
  return written;
}

// The text of a save that wrote nothing: of a new row (id empty) or of a stored one.
std::string WriteRefusal(const std::string& id, const std::string& language) {
  return GroupText(id.empty() ? "Unable to insert data in database. Maybe dataset already exists."
                              : "Unable to update data in database.",
                   language);
}

// A page without parameters reads like one whose parameters are empty, so callers need to test
// only for an empty text.
std::string GroupParam(const THtmlObject& page, const std::string& name) {
  return page.Params ? page.Params->Value(name) : "";
}

// Ends a request that answers with a page. The body parts must have been added before, since the
// page text is built here.
void GroupAnswer(TDualMenuHtmlObject& page) {
  page.ResultType = hrString;
  page.ContentType = "text/html";
  page.ResultString = page.BuildPage();
}

// The empty dataset stands in for the table's column definitions, so no stored row is needed. If
// none can be created, no length error is reported and the save goes on to its next step.
std::string GroupLengthErrors(TDBInterface& db, const std::string& table,
                              const std::vector<std::pair<std::string, std::string>>& fields,
                              const std::string& language) {
  auto empty = db.CreateDataset(table);
  return empty ? ColumnLengthErrors(*empty, fields, language) : std::string();
}

// The error is inserted as markup, since the callers join messages with "<br />". Text from
// elsewhere, such as a database message, must be escaped before it gets here.
std::string GroupAlert(const std::string& error) {
  return error.empty() ? "" : "<div class=\"alert alert-danger\">" + error + "</div>";
}

}  // namespace

// "pacs" becomes "PACS" and "Hl7" becomes "HL7"; another module only gets a capital first letter,
// so "userAdmin" becomes "UserAdmin".
std::string RightModuleHeading(const std::string& module) {
  const std::string upper = UpperCase(module);
  if (upper == "PACS" || upper == "RIS" || upper == "HL7") return upper;
  // Without this return the code below would change the first character of an empty text.
  if (module.empty()) return module;
  std::string heading = module;
  // toupper is undefined for negative values, which a plain char can have for bytes above 127;
  // hence the cast to unsigned char.
  heading[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(heading[0])));
  return heading;
}

// Opens a form for either a new or a stored row. The id decides the captions, but the action is
// "insert" in both cases: the hidden "id" field is what tells Save which of the two it has.
// Derived pages add their own fields afterwards and then call FinishForm.
void TNamedRowAdminHtmlObject::StartForm(TAdminForm& form, const std::string& id, const char* addTitle,
                                         const char* editTitle, const std::string& name,
                                         const std::string& description) {
  SetFocusFirstField(true);
  form.SetAction("insert");
  form.SetSubmitCaption(GroupText(id.empty() ? "Insert" : "Update", Language));
  form.SetTitle(HtmlEscape(GroupText(id.empty() ? addTitle : editTitle, Language)));
  form.AddHiddenField("id", id);
  AddNewField<TSingleHtmlFormField>(form, HtmlEscape(GroupText("Name", Language)), "name", "", name);
  AddNewField<TSingleHtmlFormField>(form, HtmlEscape(GroupText("Description", Language)), "desc", "", description);
}

// Puts the alert above the form and completes the answer, so fields must be added to the form
// before this call.
void TNamedRowAdminHtmlObject::FinishForm(const std::string& error, TAdminForm& form) {
  AddBodyMain(GroupAlert(error));
  AddBodyMain(form.GetHtml());
  GroupAnswer(*this);
}

// ---------------------------------------------------------------- groups

TNamedRowAdminHtmlObject::TNamedRowAdminHtmlObject(TDynamicHtmlObject* parent, const std::string& name,
                                                   TTexts texts)
    : TDualMenuHtmlObject(parent), texts_(texts) {
  // The name is also the URL part after "admin/", so it must equal the name under which
  // RegisterGroupAdminPages registers the page.
  Name = name;
}

// The lists in braces name the parent menu entries by caption. The translated and escaped texts
// are therefore computed once and used both to add an entry and to refer to it. The list entry is
// the current one when no function is named, the add entry when the function is "add".
void TNamedRowAdminHtmlObject::RenderBeforeChildren() {
  const std::string users = HtmlEscape(GroupText("Users", Language));
  const std::string menu = HtmlEscape(GroupText(texts_.Menu, Language));
  const std::string url = BasePath + "admin/" + Name;
  AddModelMenuItem(menu, "", "", OnRequestPath, {users});
  AddModelMenuItem(HtmlEscape(GroupText(texts_.ListEntry, Language)), "", url, OnRequestPath && FunctionName.empty(),
                   {users, menu});
  AddModelMenuItem(HtmlEscape(GroupText(texts_.AddEntry, Language)), "", url + "/add",
                   OnRequestPath && FunctionName == "add", {users, menu});
}

// Runs the handler for the last part of the URL. Handlers throw when a row is missing or a delete
// fails, and the catch below turns that into heException with a message, so they need no error
// result of their own. An unknown function gives heNotFound.
THtmlObjectErrors TNamedRowAdminHtmlObject::CallFunctionAndSetResultType(const std::string& functionName) {
  try {
    if (functionName.empty())
      ShowList();
    else if (functionName == "edit")
      ShowEdit();
    else if (functionName == "del")
      AskDelete();
    else if (functionName == "realdel")
      Delete();
    else if (functionName == "add")
      ShowAdd();
    else if (functionName == "insert")
      Save();
    else {
      ErrorMessage = "Function not found: " + functionName;
      return heNotFound;
    }
  } catch (const std::exception& e) {
    ErrorMessage = std::string("Exception in ") + texts_.ClassName + ". Message: " + e.what();
    return heException;
  }
  return heNone;
}

void TNamedRowAdminHtmlObject::ShowList() {
  auto rows = DB->GetDatasetsOfTable(texts_.Table, kGroupAdminMaxRows);
  // The table receives a plain pointer to the rows, so "rows" has to stay alive until GetHtml has
  // run.
  TAdminTable table(rows.get());
  table.SetLanguage(Language);
  table.SetBaseUrl(BasePath);
  table.SetTitle(HtmlEscape(GroupText(texts_.ListTitle, Language)));
  table.SetEditUrl("admin/" + Name + "/edit");
  table.SetDeleteUrl("admin/" + Name + "/del");
  table.AddColumn(GroupText("Name", Language), "name", false, false);
  // This database's ROLES keeps no description: the column is shown where it exists.
  auto empty = DB->CreateDataset(texts_.Table);
  // An empty dataset is enough to ask whether the column exists, even when the table has no rows.
  if (empty && empty->FieldByName("description"))
    table.AddColumn(GroupText("Description", Language), "description", false, false);
  // The access rules page names a column here ("rule"); the groups and roles pages leave it out of
  // their texts.
  if (texts_.ExtraColumn) table.AddColumn(GroupText(texts_.ExtraCaption, Language), texts_.ExtraColumn, false, false);
  AddBodyMain(table.GetHtml());
  GroupAnswer(*this);
}

// ---------------------------------------------------------------- groups

TGroupsAdminHtmlObject::TGroupsAdminHtmlObject(TDynamicHtmlObject* parent)
    : TNamedRowAdminHtmlObject(parent, "groups",
                               {"TGroupsAdminHtmlObject", "USERGROUPS", "Groups", "List Groups", "Add Group",
                                "User Groups"}) {}

// Builds the form for adding, editing and for a refused save. "members" holds the user ids to
// tick: the stored ones when editing, the posted ones after a refusal.
void TGroupsAdminHtmlObject::ShowForm(const std::string& error, const std::string& name,
                                      const std::string& description, const std::vector<std::string>& members) {
  // The id is read from the request again, so a refused edit is shown as an edit and a refused new
  // group as a new one.
  const std::string id = GroupParam(*this, "id");
  auto candidates = DB->GetDatasetsByFields("USERS", {"usertype"}, {"DICOMModality"}, kGroupAdminMaxRows);
  TAdminForm form;
  StartForm(form, id, "Add User Group.", "Edit User Group.", name, description);
  auto* readers = AddNewField<TCheckboxHtmlFormField>(form, HtmlEscape(GroupText("Users", Language)), "readers", "");
  for (size_t i = 0; i < candidates->Count(); ++i) {
    const TBaseDataset& row = candidates->GetItem(i);
    std::string caption = RowFieldText(row, "realname");
    // A user without a real name is listed by the AE title, so that the box does not stay without
    // a caption.
    if (caption.empty()) caption = RowFieldText(row, "aetitle");
    const std::string userID = RowFieldText(row, "id");
    readers->AddItem(HtmlEscape(caption), userID,
                     std::find(members.begin(), members.end(), userID) != members.end());
  }
  FinishForm(error, form);
}

// Loads the group and the ids of its members for the form. An id without a row ends in the
// dispatcher as an error instead of opening an empty form that would look like an edit.
void TGroupsAdminHtmlObject::ShowEdit() {
  const std::string id = GroupParam(*this, "id");
  auto group = DB->GetDatasetByID("USERGROUPS", id);
  if (!group) throw EVexoException("No user group with id " + id);
  auto rows = DB->GetDatasetsByField("RELUSERSGROUPS", "groupid", id, kGroupAdminMaxRows);
  std::vector<std::string> members;
  for (size_t i = 0; i < rows->Count(); ++i) members.push_back(RowFieldText(rows->GetItem(i), "userid"));
  ShowForm("", RowFieldText(*group, "name"), RowFieldText(*group, "description"), members);
}

// Changes nothing; it only asks. The confirming link leads to "realdel", which does the deletion.
// The name is escaped before it is filled in, because the translated format itself contains
// markup.
void TGroupsAdminHtmlObject::AskDelete() {
  const std::string id = GroupParam(*this, "id");
  auto group = DB->GetDatasetByID("USERGROUPS", id);
  if (!group) throw EVexoException("No user group with id " + id);
  AddBodyMain(GetConfirmationHtml(
      FillFormat(GroupText("Should group: <b>%s</b> be deleted?", Language), {HtmlEscape(RowFieldText(*group, "name"))}),
      BasePath + "admin/groups/realdel?id=" + UrlEncode(RowFieldText(*group, "id")), BasePath + "admin/groups",
      HtmlEscape(GroupText("Groups", Language)), Language));
  GroupAnswer(*this);
}

void TGroupsAdminHtmlObject::Delete() {
  const std::string id = GroupParam(*this, "id");
  // An empty id deletes nothing and simply leads back to the list.
  if (!id.empty()) {
    // The group goes with its memberships, or nothing goes.
    TDBWriteSet set;
    // Read without the usual cap: a membership left over would name a group that no longer exists.
    auto rows = DB->GetDatasetsByField("RELUSERSGROUPS", "groupid", id, INT32_MAX);
    for (size_t i = 0; i < rows->Count(); ++i) set.Delete("RELUSERSGROUPS", RowFieldText(rows->GetItem(i), "id"));
    set.Delete("USERGROUPS", id);
    if (!WriteAndRefreshSessions(*DB, set)) throw EVexoException("Unable to delete the user group " + id + ".");
  }
  ResultType = hrRedirect;
  RedirectUrl = BasePath + "admin/groups";
}

// Collects the errors and the ticked members first, so that a refused form can be shown with
// everything the user entered, and touches the database for writing only after that.
void TGroupsAdminHtmlObject::Save() {
  std::string error;
  const std::string id = GroupParam(*this, "id"), name = GroupParam(*this, "name"),
                    description = GroupParam(*this, "desc");
  if (name.empty()) error += GroupText("A role name is required.", Language) + "<br />\n";
  error += GroupLengthErrors(*DB, "USERGROUPS", {{"Name", name}, {"Description", description}}, Language);
  std::vector<std::string> members;
  auto users = DB->GetDatasetsOfTable("USERS", kGroupAdminMaxRows);
  for (size_t i = 0; i < users->Count(); ++i) {
    const std::string userID = RowFieldText(users->GetItem(i), "id");
    // The ticks are found by asking for each known user's box: for user 17 the parameter is
    // "readers.17" and must be "t". A posted id that belongs to none of the users read is thereby
    // ignored.
    if (GroupParam(*this, "readers." + userID) == "t") members.push_back(userID);
  }
  if (!error.empty()) return ShowForm(error, name, description, members);

  // The group and its memberships are one write: a failure leaves the group as it was.
  TDBWriteSet set;
  std::string groupID = id;
  // For an existing group the stored row is loaded and changed, so the columns that the form does
  // not show keep their values. It is null when the group was deleted while the form was open.
  std::unique_ptr<TRepDataset> row = id.empty() ? DB->CreateDataset("USERGROUPS") : DB->GetDatasetByID("USERGROUPS", id);
  if (!row) throw EVexoException("No user group with id " + id);
  SetColumnIfPresent(*row, "name", name);
  SetColumnIfPresent(*row, "description", description);
  if (id.empty()) {
    // The members name this very row: never an older namesake.
    groupID = set.Insert("USERGROUPS", *row);
  } else {
    // Memberships are replaced rather than compared: going from users {1, 2} to {2, 3} queues two
    // deletes and two inserts, and user 2 gets a new relation row.
    auto old = DB->GetDatasetsByField("RELUSERSGROUPS", "groupid", id, INT32_MAX);
    for (size_t i = 0; i < old->Count(); ++i) set.Delete("RELUSERSGROUPS", RowFieldText(old->GetItem(i), "id"));
    set.Update("USERGROUPS", *row);
  }
  for (const auto& member : members) {
    auto rel = DB->CreateDataset("RELUSERSGROUPS");
    rel->FieldByName("groupid")->SetAsString(groupID);
    rel->FieldByName("userid")->SetAsString(member);
    set.Insert("RELUSERSGROUPS", std::move(rel));
  }
  // After a failed write the request still carries its original id, so a new group stays new when
  // the form is sent again.
  if (!WriteAndRefreshSessions(*DB, set)) return ShowForm(WriteRefusal(id, Language), name, description, members);
  ResultType = hrRedirect;
  RedirectUrl = BasePath + "admin/groups";
}

// ---------------------------------------------------------------- roles

TRoleAdminHtmlObject::TRoleAdminHtmlObject(TDynamicHtmlObject* parent)
    : TNamedRowAdminHtmlObject(parent, "roles",
                               {"TRoleAdminHtmlObject", "ROLES", "Roles", "List Roles", "Add role", "Roles"}) {}

// "selectedKeys" mixes the names of rights with rule names behind "par.", the same keys that
// CurrentRelations and Save produce. A key that matches no listed right or rule ticks nothing.
void TRoleAdminHtmlObject::ShowForm(const std::string& error, const std::string& name,
                                    const std::string& description, const std::vector<std::string>& selectedKeys) {
  const std::string id = GroupParam(*this, "id");
  auto rights = DB->SelectDatasets(kGroupRightsQuery, {}, kGroupAdminMaxRows);
  auto rules = DB->SelectDatasets(kGroupRulesQuery, {}, kGroupAdminMaxRows);
  auto selected = [&](const std::string& key) {
    return std::find(selectedKeys.begin(), selectedKeys.end(), key) != selectedKeys.end();
  };
  TAdminForm form;
  StartForm(form, id, "Add role.", "Edit role.", name, description);
  auto* boxes =
      AddNewField<TGroupedMultiCheckboxHtmlFormField>(form, HtmlEscape(GroupText("Rights", Language)), "rights", "");
  // The access-rule boxes follow the last right of the "pacs" module.
  size_t lastPacs = rights->Count();
  for (size_t i = 0; i < rights->Count(); ++i)
    if (RowFieldText(rights->GetItem(i), "module") == "pacs") lastPacs = i;
  for (size_t i = 0; i < rights->Count(); ++i) {
    const TBaseDataset& right = rights->GetItem(i);
    const std::string key = RowFieldText(right, "name");
    boxes->AddItem(HtmlEscape(GroupText(RowFieldText(right, "displayname"), Language)), key,
                   HtmlEscape(GroupText(RightModuleHeading(RowFieldText(right, "module")), Language)), selected(key),
                   "");
    // Only the one right at lastPacs gets past this line, so the rule boxes are added once.
    if (i != lastPacs) continue;
    for (size_t j = 0; j < rules->Count(); ++j) {
      const std::string ruleName = RowFieldText(rules->GetItem(j), "name");
      boxes->AddItem(HtmlEscape(ruleName), kRulePrefix + ruleName,
                     HtmlEscape(GroupText("Restricted PACS access groups", Language)),
                     selected(kRulePrefix + ruleName), "");
    }
  }
  FinishForm(error, form);
}

// Returns pairs of key and relation row id. The second part is the id of the row that links role
// and right, not the id of the right or rule, as it is in Save's "selection"; the two must not be
// mixed up.
std::vector<std::pair<std::string, std::string>> TRoleAdminHtmlObject::CurrentRelations(const std::string& roleID) {
  std::vector<std::pair<std::string, std::string>> relations;
  auto rights = DB->SelectDatasets(kRoleRightsQuery, {roleID}, kGroupAdminMaxRows);
  for (size_t i = 0; i < rights->Count(); ++i)
    relations.emplace_back(RowFieldText(rights->GetItem(i), "name"), RowFieldText(rights->GetItem(i), "id"));
  auto rules = DB->SelectDatasets(kRoleRulesQuery, {roleID}, kGroupAdminMaxRows);
  for (size_t i = 0; i < rules->Count(); ++i)
    relations.emplace_back(kRulePrefix + RowFieldText(rules->GetItem(i), "name"),
                           RowFieldText(rules->GetItem(i), "id"));
  return relations;
}

void TRoleAdminHtmlObject::ShowEdit() {
  const std::string id = GroupParam(*this, "id");
  auto role = DB->GetDatasetByID("ROLES", id);
  if (!role) throw EVexoException("No role with id " + id);
  std::vector<std::string> keys;
  // The form needs the keys alone; the relation ids matter when relations are deleted.
  for (const auto& relation : CurrentRelations(id)) keys.push_back(relation.first);
  ShowForm("", RowFieldText(*role, "name"), RowFieldText(*role, "description"), keys);
}

// One row is enough for the answer, hence the limit of 1.
bool TRoleAdminHtmlObject::RoleInUse(const std::string& roleID) {
  return DB->GetDatasetsByField("USERS", "roleid", roleID, 1)->Count() > 0;
}

void TRoleAdminHtmlObject::ShowInUse() {
  AddBodyMain(GetMessageBoxHtml(
      HtmlEscape(GroupText("Unable to delete role. The role is used by one or more users.", Language)),
      BasePath + "admin/roles", HtmlEscape(GroupText("Roles", Language)), HtmlEscape(GroupText("OK", Language)), 1));
  GroupAnswer(*this);
}

// A role in use is refused before the question is asked, so the user does not confirm something
// that Delete would turn down.
void TRoleAdminHtmlObject::AskDelete() {
  const std::string id = GroupParam(*this, "id");
  if (RoleInUse(id)) return ShowInUse();
  auto role = DB->GetDatasetByID("ROLES", id);
  if (!role) throw EVexoException("No role with id " + id);
  AddBodyMain(GetConfirmationHtml(
      FillFormat(GroupText("Should role: <b>%s</b> be deleted?", Language), {HtmlEscape(RowFieldText(*role, "name"))}),
      BasePath + "admin/roles/realdel?id=" + UrlEncode(RowFieldText(*role, "id")), BasePath + "admin/roles",
      HtmlEscape(GroupText("Roles", Language)), Language));
  GroupAnswer(*this);
}

// Repeats the check of AskDelete, because a user may have been given the role since the
// confirmation page was shown.
void TRoleAdminHtmlObject::Delete() {
  const std::string id = GroupParam(*this, "id");
  // A direct link must not leave accounts without their role.
  if (!id.empty() && RoleInUse(id)) return ShowInUse();
  if (!id.empty()) {
    // The role goes with its rights and rules, or nothing goes.
    TDBWriteSet set;
    // The key picks the relation table and the id picks the row in it; an id alone would not tell
    // which of the two tables is meant.
    for (const auto& [key, relationID] : CurrentRelations(id)) set.Delete(RelationTable(key), relationID);
    set.Delete("ROLES", id);
    if (!WriteAndRefreshSessions(*DB, set)) throw EVexoException("Unable to delete the role " + id + ".");
  }
  ResultType = hrRedirect;
  RedirectUrl = BasePath + "admin/roles";
}

// Works out the ticked boxes from the rights and rules in the database, then either inserts the
// role with all its relations or writes just the differences for a stored one.
void TRoleAdminHtmlObject::Save() {
  std::string error;
  const std::string id = GroupParam(*this, "id"), name = GroupParam(*this, "name"),
                    description = GroupParam(*this, "desc");
  if (name.empty()) error += GroupText("A role name is required.", Language) + "<br />\n";
  auto rights = DB->SelectDatasets(kGroupRightsQuery, {}, kGroupAdminMaxRows);
  auto rules = DB->SelectDatasets(kGroupRulesQuery, {}, kGroupAdminMaxRows);
  error += GroupLengthErrors(*DB, "ROLES", {{"Name", name}, {"Description", description}}, Language);
  std::vector<std::pair<std::string, std::string>> selection;  // (key, right or rule id)
  for (size_t i = 0; i < rights->Count(); ++i) {
    const std::string key = RowFieldText(rights->GetItem(i), "name");
    // The parameter is the right's own name, without a prefix. A right without a name is skipped,
    // as its parameter would have no name either.
    if (!key.empty() && GroupParam(*this, key) == "t") selection.emplace_back(key, RowFieldText(rights->GetItem(i), "id"));
  }
  for (size_t i = 0; i < rules->Count(); ++i) {
    const std::string key = kRulePrefix + RowFieldText(rules->GetItem(i), "name");
    if (GroupParam(*this, key) == "t") selection.emplace_back(key, RowFieldText(rules->GetItem(i), "id"));
  }
  // The form takes keys only, so they are split off here for both places that may have to show it
  // again.
  std::vector<std::string> keys;
  for (const auto& s : selection) keys.push_back(s.first);
  if (!error.empty()) return ShowForm(error, name, description, keys);

  // The role and its relations are one write: a failure leaves the role as it was.
  TDBWriteSet set;
  std::string roleID = id;
  std::unique_ptr<TRepDataset> row = id.empty() ? DB->CreateDataset("ROLES") : DB->GetDatasetByID("ROLES", id);
  if (!row) throw EVexoException("No role with id " + id);
  // This database's ROLES keeps no description: a posted one is not stored.
  SetColumnIfPresent(*row, "name", name);
  SetColumnIfPresent(*row, "description", description);
  // The lambda captures roleID by reference. For a new role it must therefore be called after
  // set.Insert has replaced the empty id, or the relations would name no role.
  auto insertRelation = [&](const std::pair<std::string, std::string>& pair) {
    const bool rule = pair.first.rfind(kRulePrefix, 0) == 0;
    auto rel = DB->CreateDataset(RelationTable(pair.first));
    rel->FieldByName("roleid")->SetAsString(roleID);
    rel->FieldByName(rule ? "pacsaccessruleid" : "rightid")->SetAsString(pair.second);
    set.Insert(RelationTable(pair.first), std::move(rel));
  };
  if (id.empty()) {
    // The relations name this very row: never an older namesake.
    roleID = set.Insert("ROLES", *row);
    for (const auto& pair : selection) insertRelation(pair);
  } else {
    // "current" starts as the stored relations and loses each one that is still ticked; what
    // remains was unticked. With A, B and par.X stored and A and C ticked, A keeps its row, C is
    // inserted, and B and par.X are deleted.
    set.Update("ROLES", *row);
    auto current = CurrentRelations(id);
    for (const auto& pair : selection) {
      // Only the first match is struck off, so if the same right is stored twice for a role, the
      // second relation remains in the list and is deleted.
      auto it = std::find_if(current.begin(), current.end(), [&](const auto& c) { return c.first == pair.first; });
      if (it != current.end())
        current.erase(it);
      else
        insertRelation(pair);
    }
    for (const auto& [key, relationID] : current) set.Delete(RelationTable(key), relationID);
  }
  if (!WriteAndRefreshSessions(*DB, set)) return ShowForm(WriteRefusal(id, Language), name, description, keys);
  ResultType = hrRedirect;
  RedirectUrl = BasePath + "admin/roles";
}

// ---------------------------------------------------------------- PACS access rules

namespace {

// True when the text is one condition that cannot reach out of the parentheses the
// queries put around it: parentheses balanced outside quoted texts and names, no
// comment that would hide the rest of a statement.
bool PacsRuleIsOneCondition(const std::string& rule) {
  // "depth" counts the open parentheses and "quote" holds the quote character of an open text or
  // name, or 0 outside of one. Inside quotes the other characters are passed over, so a rule may
  // compare with a text such as 'a;b' or '(x'.
  int depth = 0;
  char quote = 0;
  for (size_t i = 0; i < rule.size(); ++i) {
    const char c = rule[i];
    if (quote) {
      if (c == quote) quote = 0;  // a doubled quote reopens at the next character
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      // The total alone would not do: "a=1) or (b=2" ends at depth zero, yet its first parenthesis
      // would close the one that the query opens around the rule.
      if (--depth < 0) return false;
    } else if ((c == '-' || c == '/') && i + 1 < rule.size() && rule[i + 1] == (c == '-' ? '-' : '*')) {
      return false;
    } else if (c == ';') {
      return false;
    }
  }
  // An open quote would swallow the parenthesis that the query places after the rule, so it is
  // refused like an open parenthesis.
  return depth == 0 && quote == 0;
}

}  // namespace

// Returns an empty text for a rule that passes, otherwise the reason. The shape is checked first
// because the rule becomes part of the SQL text and cannot be bound as a parameter; only then is
// it tried on the database.
std::string CheckPacsAccessRule(TDBInterface& db, const std::string& rule) {
  if (!PacsRuleIsOneCondition(rule))
    return "The rule must be one condition: balanced parentheses outside quotes, no comments, no \";\".";
  try {
    // The result is dropped, since what counts is whether the statement runs: a rule that matches
    // no row passes too. The rule can refer to the tables by the aliases p, st, se and i.
    db.SelectDatasetsReadOnly(
        "select first 1 p.id FROM PATIENTS p inner join STUDY st on (p.id = st.SERVERPATID) inner join DICOMSERIES "
        "se on (st.dcm20000D = se.dcm20000D) inner join DICOMINSTAN i on (i.dcm20000E = se.dcm20000E) where (" +
            rule + ")",
        {}, 1);
  } catch (const std::exception& e) {
    const std::string message = e.what();
    // An exception without a message needs a substitute text, because an empty result means that
    // the rule passed.
    return message.empty() ? "The rule does not run." : message;
  }
  return "";
}

TPacsAccessRulesAdminHtmlObject::TPacsAccessRulesAdminHtmlObject(TDynamicHtmlObject* parent)
    : TNamedRowAdminHtmlObject(parent, "pacsaccess",
                               {"TPacsAccessRulesAdminHtmlObject", "PACSACCESSRULES", "PACS access", "List Rules",
                                "Add Rule", "PACS Access Rules", "Rule", "rule"}) {}

// Used for stored values as well as for posted ones after a refusal, so a rule that failed its
// check can be corrected without typing it again.
void TPacsAccessRulesAdminHtmlObject::ShowForm(const std::string& error, const std::string& name,
                                               const std::string& description, const std::string& rule) {
  const std::string id = GroupParam(*this, "id");
  TAdminForm form;
  StartForm(form, id, "Add rule", "Edit rule.", name, description);
  AddNewField<TSingleHtmlFormField>(form, HtmlEscape(GroupText("Rule", Language)), "rule", "", rule);
  FinishForm(error, form);
}

void TPacsAccessRulesAdminHtmlObject::ShowEdit() {
  const std::string id = GroupParam(*this, "id");
  auto row = DB->GetDatasetByID("PACSACCESSRULES", id);
  if (!row) throw EVexoException("No PACS access rule with id " + id);
  ShowForm("", RowFieldText(*row, "name"), RowFieldText(*row, "description"), RowFieldText(*row, "rule"));
}

// Looks for any role that refers to the rule; as with RoleInUse, a single row settles it.
bool TPacsAccessRulesAdminHtmlObject::RuleInUse(const std::string& ruleID) {
  return DB->GetDatasetsByField("RELROLESPACSACCESSRULES", "pacsaccessruleid", ruleID, 1)->Count() > 0;
}

void TPacsAccessRulesAdminHtmlObject::ShowInUse() {
  AddBodyMain(GetMessageBoxHtml(
      HtmlEscape(GroupText("Unable to delete PACS access rule. The rule is used by one or more roles.", Language)),
      BasePath + "admin/pacsaccess", HtmlEscape(GroupText("PACS Access Rules", Language)),
      HtmlEscape(GroupText("OK", Language)), 1));
  GroupAnswer(*this);
}

// The use check comes before the lookup, so a rule that roles still refer to gets the explanation
// and not the question.
void TPacsAccessRulesAdminHtmlObject::AskDelete() {
  const std::string id = GroupParam(*this, "id");
  if (RuleInUse(id)) return ShowInUse();
  auto row = DB->GetDatasetByID("PACSACCESSRULES", id);
  if (!row) throw EVexoException("No PACS access rule with id " + id);
  AddBodyMain(GetConfirmationHtml(FillFormat(GroupText("Should PACS access rule: <b>%s</b> be deleted?", Language),
                                             {HtmlEscape(RowFieldText(*row, "name"))}),
                                  BasePath + "admin/pacsaccess/realdel?id=" + UrlEncode(RowFieldText(*row, "id")),
                                  BasePath + "admin/pacsaccess", HtmlEscape(GroupText("PACS Access Rules", Language)),
                                  Language));
  GroupAnswer(*this);
}

// Unlike a group or a role, a rule does not take its relations with it: it must first be removed
// from the roles that use it. An empty id just returns to the list.
void TPacsAccessRulesAdminHtmlObject::Delete() {
  const std::string id = GroupParam(*this, "id");
  if (!id.empty()) {
    // A direct link must not leave a role with a relation to a rule that is gone.
    if (RuleInUse(id)) return ShowInUse();
    DB->DeleteDataset("PACSACCESSRULES", id);
  }
  ResultType = hrRedirect;
  RedirectUrl = BasePath + "admin/pacsaccess";
}

void TPacsAccessRulesAdminHtmlObject::Save() {
  std::string error;
  const std::string id = GroupParam(*this, "id"), name = GroupParam(*this, "name"),
                    description = GroupParam(*this, "desc"), rule = GroupParam(*this, "rule");
  // An empty name fails this test as well, so it needs no message of its own.
  if (name.size() < 2) error += GroupText("Filter name is too short!", Language) + "<br />\n";
  if (rule.empty()) error += GroupText("No Rule defined!", Language) + "<br />\n";
  error += GroupLengthErrors(*DB, "PACSACCESSRULES", {{"Name", name}, {"Rule", rule}, {"Description", description}},
                             Language);
  // The trial run waits until the simple checks have passed; an empty rule or one too long for its
  // column is never sent to the database.
  if (error.empty()) {
    const std::string failure = CheckPacsAccessRule(*DB, rule);
    // The failure may be a database message that quotes the rule, so it is escaped here;
    // GroupAlert inserts it into the page as it stands.
    if (!failure.empty())
      error += HtmlEscape(GroupText("The rule does not run:", Language) + " " + failure) + "<br />\n";
  }
  if (!error.empty()) return ShowForm(error, name, description, rule);
  // As with groups and roles, a stored row is loaded first so that columns outside the form
  // survive the update.
  std::unique_ptr<TRepDataset> row = id.empty() ? DB->CreateDataset("PACSACCESSRULES")
                                                : DB->GetDatasetByID("PACSACCESSRULES", id);
  if (!row) throw EVexoException("No PACS access rule with id " + id);
  SetColumnIfPresent(*row, "name", name);
  SetColumnIfPresent(*row, "rule", rule);
  SetColumnIfPresent(*row, "description", description);
  const bool stored = id.empty() ? DB->InsertDataset("PACSACCESSRULES", *row) : DB->UpdateDataset("PACSACCESSRULES", *row);
  if (!stored)
    return ShowForm(GroupText(id.empty() ? "Unable to insert data in database. Maybe rule already exists."
                                         : "Unable to update data in database. Maybe rule already exists.",
                              Language),
                    name, description, rule);
  // Reached only when the row was stored. The two refusals above return earlier, having changed
  // nothing that sessions would have to learn.
  SessionCache().InvalidateAllSessionData();
  ResultType = hrRedirect;
  RedirectUrl = BasePath + "admin/pacsaccess";
}

// Ties each URL name to a factory that makes a page object for the given parent. The names must
// match those that the constructors pass to the base, since the pages build their menu links and
// list links from them.
void RegisterGroupAdminPages() {
  AdminPages().Register("groups", [](TDynamicHtmlObject* p) { return std::make_unique<TGroupsAdminHtmlObject>(p); });
  AdminPages().Register("roles", [](TDynamicHtmlObject* p) { return std::make_unique<TRoleAdminHtmlObject>(p); });
  AdminPages().Register("pacsaccess",
                        [](TDynamicHtmlObject* p) { return std::make_unique<TPacsAccessRulesAdminHtmlObject>(p); });
}

}  // namespace vexo
