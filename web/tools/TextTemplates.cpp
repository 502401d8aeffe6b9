/*
 * Lists, edits, stores and deletes the e-mail templates behind the settings page. The list leads
 * to the form, whose data goes to SaveTemplate; that shows the form again with messages or
 * redirects to the list. Deleting takes two requests, ConfirmDeleteTemplate to ask and
 * DeleteTemplate to act. Functions that work on an existing row get it through OwnTemplateRow,
 * where UserID decides which rows belong to the page.
 */
#include "web/tools/TextTemplates.h"

#include "base/Translate.h"
#include "db/DBInterface.h"
#include "db/RowRecord.h"
#include "web/HtmlFields.h"
#include "web/HtmlForms.h"
#include "web/HtmlTables.h"
#include "web/HttpUtils.h"
#include "web/admin/AdminHtmlObject.h"
#include "web/admin/AdminStatus.h"
#include "web/tools/WebSettingsHtmlObject.h"

namespace vexo {

// Stored keys, not display text: rows saved under a key that is later renamed here fail
// IsTemplateModule and drop out of the list and the form. The position must match the caption
// below, since both arrays are read with one index.
const char* const TemplateModuleNames[3] = {"vieweremail", "patinviteemail", "newpatdataemail"};
const char* const TemplateModuleCaptions[3] = {"Viewer E-mail", "Patient Invite E-mail",
                                               "Physician New Patient Data E-mail"};
// Indexed by TUserDataType, so udtTemplate (0) gives "template". A further member needs its text
// at the same position.
const char* const UserDataTypeNames[1] = {"template"};

// Compares the whole key with case, so "vieweremail" passes, while "ViewerEmail", a caption or an
// empty string does not.
bool IsTemplateModule(const std::string& module) {
  for (const char* name : TemplateModuleNames)
    if (module == name) return true;
  return false;
}

namespace {

// Handed to the query, thus ahead of the module check in TemplateRows.
constexpr int32_t kMaxTemplateRows = 10000;

}  // namespace

// Never returns null: a query without a result gives an empty list, so callers can use the pointer
// directly.
std::unique_ptr<TBaseDataList> TWebSettingsHtmlObject::TemplateRows() {
  auto rows = DB->GetDatasetsByFields("userdata", {"userid", "datatype"}, {UserID, UserDataTypeNames[udtTemplate]},
                                      kMaxTemplateRows);
  auto own = std::make_unique<TBaseDataList>();
  for (size_t i = 0; rows && i < rows->Count(); ++i) {
    const TBaseDataset& row = rows->GetItem(i);
    if (!IsTemplateModule(RowFieldText(row, "module"))) continue;
    // The query result dies with this function, so the kept rows are copied into the list that is
    // returned.
    own->Add(TBaseDataset::CreateCopy(row));
  }
  return own;
}

// Answers null alike for an empty id, a missing row and a row that is not the page's own. With
// UserID "12", a template of user "7" gives null, just as an unknown id does.
std::unique_ptr<TRepDataset> TWebSettingsHtmlObject::OwnTemplateRow(const std::string& id) {
  if (id.empty()) return nullptr;
  auto row = DB->GetDatasetByID("userdata", id);
  if (!row) return nullptr;
  // A missing field and a field without value both count as "no user id" on the defaults page.
  const TRepDataItem* user = row->FieldByName("userid");
  // The defaults page owns the rows without user id, a personal page the user's own.
  const bool owner = UserID.empty() ? (!user || !user->HasValue) : RowFieldText(*row, "userid") == UserID;
  if (!owner || RowFieldText(*row, "datatype") != UserDataTypeNames[udtTemplate] ||
      !IsTemplateModule(RowFieldText(*row, "module")))
    return nullptr;
  return row;
}

void TWebSettingsHtmlObject::ShowTemplateList() {
  auto rows = TemplateRows();
  for (size_t i = 0; i < rows->Count(); ++i) {
    TRepDataItem* module = rows->GetItem(i).FieldByName("module");
    // Swaps the key for its translated caption in the copies only; the database keeps
    // "vieweremail". The loop runs on after a match, so a caption must not equal a later key.
    for (int m = 0; m < 3; ++m)
      if (module->GetAsString() == TemplateModuleNames[m]) module->SetAsString(T(TemplateModuleCaptions[m]));
  }
  // The table gets a plain pointer; rows keeps ownership and lives until GetHtml has run.
  TAdminTable table(rows.get());
  table.SetLanguage(Language);
  table.SetBaseUrl(BasePath);
  table.SetTitle(TE("Templates"));
  // Given without BasePath, which the table receives through SetBaseUrl; the redirects further
  // down prepend it themselves.
  table.SetEditUrl(FunctionBase() + "/edittemplate");
  table.SetDeleteUrl(FunctionBase() + "/deletetemplate");
  table.AddColumn(T("Module"), "module", false, false);
  table.AddColumn(T("Name"), "name", false, false);
  AnswerPage(table.GetHtml());
}

// Without an id this is the form for a new template, so no row is looked up.
void TWebSettingsHtmlObject::EditTemplate() {
  const std::string id = Param("id");
  if (id.empty()) {
    ShowTemplateForm("", "", "", "", "");
    return;
  }
  auto row = OwnTemplateRow(id);
  if (!row) throw EVexoException("Unable to find the template.");
  ShowTemplateForm("", RowFieldText(*row, "module"), RowFieldText(*row, "name"), RowFieldText(*row, "description"),
                   RowFieldText(*row, "data"));
}

// Takes the field values as parameters instead of a row, so that SaveTemplate can show refused
// input again without losing what the user typed.
void TWebSettingsHtmlObject::ShowTemplateForm(const std::string& errorText, const std::string& module,
                                              const std::string& name, const std::string& description,
                                              const std::string& templateText) {
  SetFocusFirstField(true);
  const std::string id = Param("id");
  TAdminForm form;
  form.SetAction("inserttemplate");
  form.SetSubmitCaption(T(id.empty() ? "Insert" : "Update"));
  form.SetTitle(TE(id.empty() ? "Add Template" : "Edit template."));
  // Carries the choice between insert and update to SaveTemplate: an empty id inserts, any other
  // updates that row.
  form.AddHiddenField("id", id);
  auto* modules = form.Add<TSelectHtmlFormField>(TE("Module"), "module", "");
  // Each item is "key=caption", for example "vieweremail=" followed by the translated "Viewer
  // E-mail"; the key is what SaveTemplate checks and stores.
  for (int m = 0; m < 3; ++m) modules->Items.push_back(std::string(TemplateModuleNames[m]) + "=" + T(TemplateModuleCaptions[m]));
  modules->SelectValue(module);
  form.Add<TSingleHtmlFormField>(TE("Name"), "name", "", name);
  form.Add<TSingleHtmlFormField>(TE("Description"), "desc", "", description);
  form.Add<TMultiLineHtmlFormField>(TE("Template"), "template", "", templateText)->SetRows(15);
  std::string main;
  // Inserted as markup, because SaveTemplate separates its messages with line breaks. Text passed
  // in here must already be escaped.
  if (!errorText.empty()) main += "<div class=\"alert alert-danger\">" + errorText + "</div>";
  AnswerPage(main + form.GetHtml());
}

void TWebSettingsHtmlObject::SaveTemplate() {
  const std::string id = Param("id"), module = Param("module"), name = Param("name"), description = Param("desc"),
                    text = Param("template");
  // Messages are collected, so that one answer can name several problems.
  std::string errors;
  // Counts bytes, not characters: "A" is refused, but a single umlaut in UTF-8 has two bytes and
  // passes.
  if (name.size() < 2) errors += TE("Template name is too short!") + "<br />\n";
  if (text.empty()) errors += TE("No template defined!") + "<br />\n";
  // This row is never stored; it only supplies the columns for the length check.
  auto empty = DB->CreateDataset("userdata");
  if (!empty) throw EVexoException("Unable to find database table USERDATA");
  errors += ColumnLengthErrors(*empty, {{"Name", name}, {"Module", module}, {"Description", description}}, Language);
  // Only the three kinds of template are stored: any other module is refused here.
  if (!module.empty() && !IsTemplateModule(module) && errors.empty())
    errors += TE("Unknown template module.") + "<br />\n";
  if (!errors.empty()) {
    ShowTemplateForm(errors, module, name, description, text);
    return;
  }
  // The id comes back from the browser, so ownership is checked again here and not taken over from
  // the time the form was shown.
  std::unique_ptr<TRepDataset> row = id.empty() ? DB->CreateDataset("userdata") : OwnTemplateRow(id);
  if (!row) throw EVexoException("Unable to find the template.");
  // On the defaults page the field stays untouched: a shared row is recognised by having no user
  // id.
  if (!UserID.empty()) row->FieldByName("userid")->SetAsString(UserID);
  row->FieldByName("datatype")->SetAsString(UserDataTypeNames[udtTemplate]);
  row->FieldByName("module")->SetAsString(module);
  row->FieldByName("name")->SetAsString(name);
  row->FieldByName("description")->SetAsString(description);
  row->FieldByName("data")->SetAsString(text);
  // A refused write leads back to the form with the entries kept.
  const bool stored = id.empty() ? DB->InsertDataset("userdata", *row) : DB->UpdateDataset("userdata", *row);
  if (!stored) {
    ShowTemplateForm(TE(id.empty() ? "Unable to insert data in database. Maybe the template already exists."
                                   : "Unable to update data in database. Maybe the template already exists."),
                     module, name, description, text);
    return;
  }
  // Redirecting after the write means that reloading the list does not send the form again.
  ResultType = hrRedirect;
  RedirectUrl = BasePath + FunctionBase() + "/globaltemplates/?message=";
}

// Changes nothing itself; the row is loaded to check ownership and to show its name.
void TWebSettingsHtmlObject::ConfirmDeleteTemplate() {
  auto row = OwnTemplateRow(Param("id"));
  if (!row) throw EVexoException("Unable to find the template.");
  // The name is escaped before it is filled in, as the format text itself contains markup.
  AnswerPage(GetConfirmationHtml(
      FillFormat(T("Should the template with the name: <b>%s</b> be deleted?"), {HtmlEscape(RowFieldText(*row, "name"))}),
      BasePath + FunctionBase() + "/realdeletetemplate?id=" + UrlEncode(RowFieldText(*row, "id")),
      BasePath + FunctionBase() + "/globaltemplates", TE("Templates"), Language));
}

// Checks ownership anew, since this address can be requested without the confirmation. A row that
// is not found is no error here: a second request for the same id just ends at the list.
void TWebSettingsHtmlObject::DeleteTemplate() {
  ResultType = hrRedirect;
  RedirectUrl = BasePath + FunctionBase() + "/globaltemplates";
  if (auto row = OwnTemplateRow(Param("id"))) DB->DeleteDataset("userdata", RowFieldText(*row, "id"));
}

// ---------------------------------------------------------------- the unmounted page class

TTemplatesEditHtmlObject::TTemplatesEditHtmlObject(TDynamicHtmlObject* parent) : TDualMenuHtmlObject(parent) {
  Name = "templates";
}

// Exceptions end here as heException with their text in ErrorMessage, so the caller has to look
// only at the returned code.
THtmlObjectErrors TTemplatesEditHtmlObject::CallFunctionAndSetResultType(const std::string& functionName) {
  try {
    for (const char* known : {"", "insert", "edit", "delete", "realdel"})
      if (functionName == known) return heNone;
    ErrorMessage = "Function not found: " + functionName;
    return heNotFound;
  } catch (const std::exception& e) {
    ErrorMessage = std::string("Exception in TDBEditHtmlObject. Message: ") + e.what();
    return heException;
  }
}

}  // namespace vexo
