/*
 * Lists the places where stored files are kept, adds new ones, renames or retypes existing ones,
 * and asks for a server restart. A request enters through CallFunctionAndSetResultType, which
 * picks one method by function name; that method reads its input through Param and ends either in
 * a built page (Answer) or in a redirect. A posted form is checked in full before anything is
 * written: on a refusal the form comes back with the posted values, on success the browser is sent
 * to the list, which then offers the restart. StorageLocationError and FreeSpaceText are free
 * functions, so they can be used without a page object of this class.
 */
#include "web/tools/StorageManager.h"

#include <cmath>
#include <memory>
#include <vector>

#include "base/FileUtils.h"
#include "base/Settings.h"
#include "base/StorageControler.h"
#include "base/Translate.h"
#include "db/DBInterface.h"
#include "db/RowRecord.h"
#include "storage/FileStorePaths.h"
#include "web/HtmlFields.h"
#include "web/HtmlForms.h"
#include "web/HtmlTables.h"
#include "web/HttpBody.h"
#include "web/HttpUtils.h"
#include "web/admin/AdminHtmlObject.h"
#include "web/admin/AdminStatus.h"
#include "web/tools/FileHandleTest.h"
#include "web/tools/IntegrityCheck.h"
#include "web/tools/ToolsHtmlObject.h"

namespace vexo {

namespace {

constexpr int32_t kStorageListRows = 10000;

// The storage types the form offers, in this order, with their captions.
const std::pair<TStorageType, const char*> kStorageTypeChoices[] = {
    {stOff, "Unused"}, {stReadOnly, "Read only"}, {stPrimary, "Primary Storage"}, {stSecondary, "Secondary Storage"}};

// Compares with the stored codes, not the captions: "prim" is known, "Primary Storage" is not.
// InsertStorage refuses a type that fails here, while ShowForm merely leaves its default selected.
bool KnownStorageType(const std::string& code) {
  for (const auto& [type, caption] : kStorageTypeChoices)
    if (code == StorageTypeNames[type]) return true;
  return false;
}

// The folder of the database file where it may lie on this host. With a database
// host set only an absolute path counts (that host may be this one; anything else
// names a file or alias there); without one, a name without a folder lies in the
// working directory, where the embedded engine opens it.
std::string LocalDatabaseFolder() {
  const std::string database = Settings().GetDBDatabase();
  // With a host set, "/srv/remote/server.fdb" still yields its folder, whereas "server.fdb" yields
  // "", meaning there is no local folder to protect.
  if (database.empty() || (!Settings().GetDBHost().empty() && database[0] != '/')) return "";
  return DatabaseDirectory(database);
}

// The folder of the configuration file; "" when the server was given none.
std::string ConfigurationFolder() {
  const std::string file = Settings().GetFileName();
  if (file.empty()) return "";
  const std::string dir = ExtractFileDir(file);
  // A bare file name means the working directory. Returning "" here would read as "no
  // configuration file" and leave that folder out of the check.
  return dir.empty() ? "." : dir;
}

}  // namespace

std::string StorageLocationError(const THtmlObject& page, const std::string& path, const std::string& ownID) {
  std::vector<std::string> others;
  auto stored = page.DB->SelectDatasets("select id, path from filestorpath", {}, kStorageListRows);
  for (size_t i = 0; i < stored->Count(); ++i) {
    const TBaseDataset& row = stored->GetItem(i);
    // A row must not be refused because of its own path, so the caller's row is left out.
    // InsertStorage passes "" for a new location, which has no row yet.
    if (row.GetItem(0).GetAsString() != ownID) others.push_back(row.GetItem(1).GetAsString());
  }
  const TStorageLocationRefusal refusal =
      CheckStorageLocation(path, {page.DataDir, LocalDatabaseFolder(), ConfigurationFolder()}, others);
  if (!refusal) return "";
  // The format is translated before the values go in, so the lookup key does not depend on the
  // paths. Both values are escaped because the result is placed in the form as markup.
  return FillFormat(TranslateOrKeep(refusal.Format, page.Language), {HtmlEscape(path), HtmlEscape(refusal.Folder)});
}

std::string FreeSpaceText(int64_t freeBytes, int64_t totalBytes, char thousandSeparator, const std::string& language) {
  // The test on the total also keeps the division below from dividing by zero.
  if (freeBytes == -1 || totalBytes <= 0) return TranslateOrKeep("Storage unaccessable", language);
  // The cast comes before the multiplication: as int64_t, freeBytes * 100 would overflow above
  // roughly 92 petabytes. For 250000000000 free of 1000000000000 this gives 25, and with '.' as
  // separator the text is "25% ( 250 GB / 1.000 GB )".
  const double percent = std::round(static_cast<double>(freeBytes) * 100.0 / static_cast<double>(totalBytes));
  return FillFormat("%d%% ( %.0n GB / %.0n GB )",
                    {std::to_string(static_cast<int64_t>(percent)),
                     FormatThousands(static_cast<double>(freeBytes) / 1e9, thousandSeparator),
                     FormatThousands(static_cast<double>(totalBytes) / 1e9, thousandSeparator)});
}

TStorageManagerHtmlObject::TStorageManagerHtmlObject(TDynamicHtmlObject* parent) : TDualMenuHtmlObject(parent) {
  Name = "storage";
}

std::string TStorageManagerHtmlObject::T(const std::string& text) const { return TranslateOrKeep(text, Language); }

std::string TStorageManagerHtmlObject::Param(const std::string& name) const {
  return Params ? Params->Value(name) : "";
}

// The body has to be added before BuildPage, whose result is the text that is sent. Methods that
// redirect do not come through here.
void TStorageManagerHtmlObject::Answer(const std::string& body) {
  ResultType = hrString;
  ContentType = "text/html";
  AddBodyMain(body);
  ResultString = BuildPage();
}

// An empty function name means the list. Refused input is not an error at this level:
// InsertStorage shows the form again and the result is still heNone.
THtmlObjectErrors TStorageManagerHtmlObject::CallFunctionAndSetResultType(const std::string& functionName) {
  try {
    if (functionName.empty())
      ShowList();
    else if (functionName == "editstorage")
      ShowEditForm();
    else if (functionName == "addstorage")
      ShowForm("", "", "", "");
    else if (functionName == "insertstorage")
      InsertStorage();
    else if (functionName == "restart")
      Restart();
    else if (functionName == "integritycheck")
      ShowIntegrityCheckPage(*this);
    else if (functionName == "integritycheckdownload")
      DownloadIntegrityCheckLog(*this);
    else {
      ErrorMessage = "Function not found: " + functionName;
      return heNotFound;
    }
  } catch (const std::exception& e) {
    // Turns anything thrown below, such as ShowEditForm's unknown id, into an error result, so no
    // std::exception leaves the page.
    ErrorMessage = e.what();
    return heException;
  }
  return heNone;
}

void TStorageManagerHtmlObject::ShowList() {
  auto rows = DB->SelectDatasets(
      "SELECT a.ID, a.Name, a.PATH, a.storagetype FROM FILESTORPATH a order by a.storagetype, a.name", {},
      kStorageListRows);
  bool hasPrimary = false;
  for (size_t i = 0; i < rows->Count(); ++i) {
    TBaseDataset& row = rows->GetItem(i);
    // Both start at -1, which FreeSpaceText shows as inaccessible, so a location whose space is
    // not filled in gets that text instead of a number.
    int64_t freeBytes = -1, totalBytes = -1;
    GetDiskSpace(RowFieldText(row, "path"), freeBytes, totalBytes);
    // The select has no such column. The field is added to each row in memory so that the table
    // can show it like a database column under the same name.
    row.AddField("freespace", ftString, 128);
    row.FieldByName("freespace")->SetAsString(
        FreeSpaceText(freeBytes, totalBytes, FormatSettings.ThousandSeparator, Language));
    if (RowFieldText(row, "storagetype") == StorageTypeNames[stPrimary]) hasPrimary = true;
  }
  std::string html;
  const std::string message = Param("message");
  if (!message.empty()) html += "<div class=\"alert alert-info\">" + HtmlEscape(message) + "</div>\n";
  // InsertStorage sets this flag in its redirect after a successful write; the button leads to
  // Restart.
  if (Param("restart") == "t")
    html += GetMessageBoxHtml(HtmlEscape(T("In order to apply any changes made, the server needed to be restarted!")),
                              BasePath + "admin/tools/storage/restart", "", HtmlEscape(T("Restart")), 1);
  if (!hasPrimary)
    html += "<div class=\"alert alert-warning\">" +
            HtmlEscape(T("No primary storage type found! Archive will not work!")) + "</div>\n";
  // The table gets a bare pointer; rows keeps ownership and lives until the method ends, after
  // GetHtml has run.
  TAdminTable table(rows.get());
  table.SetLanguage(Language);
  table.SetFormatSettings(FormatSettings);
  table.SetBaseUrl(BasePath);
  table.SetTitle(HtmlEscape(T("Storage Manager")));
  table.SetEditUrl("admin/tools/storage/editstorage");
  table.HeaderLinks.push_back("<a href=\"" + HtmlEscape(BasePath + "admin/tools/storage/addstorage") + "\">" +
                              HtmlEscape(T("Add Storage")) + "</a>");
  table.HeaderLinks.push_back("<a href=\"" + HtmlEscape(BasePath + "admin/tools/storage/integritycheck") + "\">" +
                              HtmlEscape(T("Integrity Check")) + "</a>");
  table.AddColumn(T("Name"), "name", false, false);
  table.AddColumn(T("Storage Location"), "path", false, false);
  table.AddColumn(T("Free Space"), "freespace", false, false);
  table.AddColumn(T("Storage Type"), "storagetype", false, false);
  Answer(html + table.GetHtml());
}

void TStorageManagerHtmlObject::ShowEditForm() {
  const std::string id = Param("id");
  auto row = DB->GetDatasetByID("filestorpath", id);
  if (!row) throw EVexoException("No storage location with id " + id);
  ShowForm("", RowFieldText(*row, "name"), RowFieldText(*row, "path"), RowFieldText(*row, "storagetype"));
}

void TStorageManagerHtmlObject::ShowForm(const std::string& errorHtml, const std::string& name,
                                         const std::string& path, const std::string& storageType) {
  // The id is taken from the request, not from an argument. The edit link and the posted form both
  // carry it, so a refused edit comes back as an edit and not as an insert.
  const std::string id = Param("id");
  const bool editing = !id.empty();
  TAdminForm form;
  form.SetAction(PageFunctionAction(*this, "insertstorage"));
  form.SetSubmitCaption(HtmlEscape(T(editing ? "Update" : "Insert")));
  form.SetTitle(HtmlEscape(T(editing ? "Edit Storage Location" : "Add Storage Location")));
  form.AddHiddenField("id", id);
  AddNewField<TSingleHtmlFormField>(form, HtmlEscape(T("Name")), "name", "", name);
  auto* pathField = AddNewField<TSingleHtmlFormField>(form, HtmlEscape(T("Storage Location")), "path", "", path);
  if (editing) {
    // A read-only input is still submitted by the browser, unlike a disabled one. InsertStorage
    // relies on that, since it checks the posted path even for an edit.
    pathField->SetReadOnly(true);
    pathField->Attributes.push_back("readonly");
  }
  auto* type = AddNewField<TSelectHtmlFormField>(form, HtmlEscape(T("Storage Type")), "storagetype", "");
  for (const auto& [code, caption] : kStorageTypeChoices)
    type->Items.push_back(std::string(StorageTypeNames[code]) + "=" + T(caption));
  // The first choice, "off", is the fallback. An empty type from the add form or an unknown posted
  // one leaves it selected.
  type->SetItemIndex(0);
  if (KnownStorageType(storageType)) type->SelectValue(storageType);
  Answer((errorHtml.empty() ? "" : "<div class=\"alert alert-danger\">" + errorHtml + "</div>\n") + form.GetHtml());
}

void TStorageManagerHtmlObject::InsertStorage() {
  const std::string id = Param("id"), name = Param("name"), storageType = Param("storagetype");
  const std::string posted = Param("path");
  // An empty path stays empty, so a field left blank is not turned into a folder name by the added
  // slash.
  const std::string path = posted.empty() ? "" : WithTrailingSlash(posted);

  std::string errors;
  // Messages are collected instead of stopping at the first, so a missing folder and an unknown
  // type are reported together.
  auto fail = [&](const std::string& format, const std::string& value = "") {
    errors += FillFormat(T(format), {HtmlEscape(value)});
  };
  std::unique_ptr<TRepDataset> edited;
  if (!id.empty()) {
    edited = DB->GetDatasetByID("filestorpath", id);
    if (!edited) fail("No storage location with id \"%s\" found.", id);
  }
  if (id.empty()) {
    errors += StorageLocationError(*this, path, "");
  } else if (!IsExistingAbsoluteFolder(path)) {
    // The path of a recorded location never changes, but the form still needs one.
    fail("Directory \"%s\" does not exist.", path);
  }
  if (!KnownStorageType(storageType)) {
    fail("No storage type found.");
  } else if (storageType == StorageTypeNames[stPrimary] || storageType == StorageTypeNames[stSecondary]) {
    auto same = DB->GetDatasetsByFields("filestorpath", {"storagetype"}, {storageType}, kStorageListRows);
    for (size_t i = 0; i < same->Count(); ++i) {
      // Skips the row being edited, so the primary location can be renamed while it keeps its
      // type. For a new location id is "" and every row found counts.
      if (RowFieldText(same->GetItem(i), "id") == id) continue;
      fail("An entry with storage type of \"%s\" already exists.", storageType);
      break;
    }
  }
  // Serves twice: its columns give the length limits checked next, and for a new location it
  // becomes the inserted row.
  auto empty = DB->CreateDataset("filestorpath");
  errors += ColumnLengthErrors(*empty, {{"Name", name}, {"Path", path}}, Language);
  // Nothing has been written up to here. This return also guards the branch below: an unknown id
  // leaves edited null, which would otherwise be taken for an insert.
  if (!errors.empty()) return ShowForm(errors, name, path, storageType);

  bool written = false;
  try {
    if (!edited) {
      empty->FieldByName("name")->SetAsString(name);
      empty->FieldByName("path")->SetAsString(path);
      // The next free identifier: with "0001" and "0002" recorded, the new row gets "0003".
      empty->FieldByName("pathid")->SetAsString(GetNextFileStorePathID(*DB));
      empty->FieldByName("storagetype")->SetAsString(storageType);
      written = DB->InsertDataset("filestorpath", *empty);
    } else {
      // The path and its identifier never change: stored files refer to them.
      edited->FieldByName("name")->SetAsString(name);
      edited->FieldByName("storagetype")->SetAsString(storageType);
      written = DB->UpdateDataset("filestorpath", *edited);
    }
  } catch (const std::exception&) {
    // A database exception is treated like a write that returned false, so the user gets the form
    // back with the values typed instead of an error page.
    written = false;
  }
  if (!written)
    return ShowForm(HtmlEscape(T(edited ? "Unable to update data in database. Maybe rule already exists."
                                        : "Unable to insert data in database. Maybe rule already exists.")),
                    name, path, storageType);
  // Redirecting after the write means that reloading the resulting page does not post the form
  // again.
  ResultType = hrRedirect;
  RedirectUrl = BasePath + "admin/tools/storage?restart=t";
}

void TStorageManagerHtmlObject::Restart() {
  ResultType = hrRedirect;
  RedirectUrl = BasePath + "admin/tools/storage?message=" + UrlEncode(T("Performing restart..."));
  // The handler is optional. The redirect is already set when it is called, and ShowList displays
  // the message it carries; mode 0 asks for a plain restart.
  if (OnRestartRequest) OnRestartRequest(this, 0);
}

// Each entry is a factory that creates a new page object and hands its ownership to the caller, so
// no state passes from one page object to the next.
void RegisterStorageToolPages() {
  ToolsPages().Register("storage", [](TDynamicHtmlObject* p) { return std::make_unique<TStorageManagerHtmlObject>(p); });
  ToolsPages().Register("showtestmaxfiles",
                        [](TDynamicHtmlObject* p) { return std::make_unique<TTestMaxFileHandlesHtmlObject>(p); });
}

}  // namespace vexo
