#include "web/tools/DBEdit.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <memory>
#include <mutex>

#include "base/Exceptions.h"
#include "base/RequestCancel.h"
#include "base/Settings.h"
#include "base/StrUtils.h"
#include "base/Translate.h"
#include "db/AccountRules.h"
#include "db/DBInterface.h"
#include "db/LocalDatabase.h"
#include "db/RowRecord.h"
#include "db/Schema.h"
#include "db/SecretColumns.h"
#include "web/HtmlFields.h"
#include "web/HtmlForms.h"
#include "web/HtmlTables.h"
#include "web/HttpUtils.h"
#include "web/PatientIDsInUse.h"
#include "web/StringConvert.h"
#include "web/admin/AdminStatus.h"
#include "web/tools/DBEditJobs.h"
#include "web/tools/StorageManager.h"
#include "web/tools/ToolsHtmlObject.h"

namespace vexo {

namespace {

constexpr int32_t kDBEditRows = 10000;
std::atomic<int> customQueryTimeLimit{kDefaultWebCustomQueryTimeout};
// The custom query's answer holds at most this much value text: enough to look at,
// and bounded in memory and page size whatever the rows hold.
constexpr size_t kQueryAnswerBytes = 2 * 1024 * 1024;
const std::string kDBEditPage = "admin/tools/dbedit/";
// Columns before this one are the system columns ID, HASH and LASTUPDATE.
constexpr size_t kFirstDataColumn = 3;
// The row list shows at most this many data columns.
constexpr size_t kListedDataColumns = 4;

bool HasDicomDataset(const TBaseDataset& row) { return row.FieldByName("dicomdataset") != nullptr; }

// ---------------------------------------------------------------- custom query check

enum class TSqlTokenKind { Word, QuotedName, Literal, Other };

struct TSqlToken {
  TSqlTokenKind Kind;
  std::string Text;  // words upper-cased; quoted names as written inside the quotes
};

bool IsWordStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '$'; }

char ClosingDelimiter(char open) {
  switch (open) {
    case '(': return ')';
    case '{': return '}';
    case '[': return ']';
    case '<': return '>';
    default: return open;
  }
}

// The tokens of the statement text outside comments (literals without their text);
// semicolon: the index of the first ";" token, npos without one. False when a
// literal, quoted name or comment is not closed.
bool SqlTokens(const std::string& sql, std::vector<TSqlToken>& tokens, size_t& semicolon) {
  semicolon = std::string::npos;
  const size_t n = sql.size();
  size_t i = 0;
  while (i < n) {
    const char c = sql[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      // The engine ends a line comment at a carriage return as well as a line feed.
      const size_t end = sql.find_first_of("\r\n", i);
      i = end == std::string::npos ? n : end + 1;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      const size_t end = sql.find("*/", i + 2);
      if (end == std::string::npos) return false;
      i = end + 2;
    } else if ((c == 'q' || c == 'Q') && i + 2 < n && sql[i + 1] == '\'') {
      // An alternative literal: q'<open>...<close>'.
      const char close = ClosingDelimiter(sql[i + 2]);
      size_t end = i + 3;
      while (end + 1 < n && !(sql[end] == close && sql[end + 1] == '\'')) ++end;
      if (end + 1 >= n) return false;
      tokens.push_back({TSqlTokenKind::Literal, ""});
      i = end + 2;
    } else if (c == '\'' || c == '"') {
      std::string text;
      size_t j = i + 1;
      bool closed = false;
      while (j < n) {
        if (sql[j] == c) {
          if (j + 1 < n && sql[j + 1] == c) {
            text += c;
            j += 2;
            continue;
          }
          closed = true;
          break;
        }
        text += sql[j++];
      }
      if (!closed) return false;
      tokens.push_back({c == '"' ? TSqlTokenKind::QuotedName : TSqlTokenKind::Literal, c == '"' ? text : ""});
      i = j + 1;
    } else if (IsWordStart(c)) {
      size_t j = i;
      while (j < n && IsWordChar(sql[j])) ++j;
      tokens.push_back({TSqlTokenKind::Word, UpperCase(sql.substr(i, j - i))});
      i = j;
    } else {
      if (c == ';' && semicolon == std::string::npos) semicolon = tokens.size();
      tokens.push_back({TSqlTokenKind::Other, std::string(1, c)});
      ++i;
    }
  }
  return true;
}

}  // namespace

std::string RefusedQueryReason(const std::string& sql) {
  static const std::string kOneSelect = "Only a single SELECT statement can be executed here.";
  std::vector<TSqlToken> tokens;
  size_t semicolon = std::string::npos;
  if (!SqlTokens(sql, tokens, semicolon)) return kOneSelect;
  // Only a ";" that ends the text may follow the statement.
  if (semicolon != std::string::npos)
    for (size_t k = semicolon; k < tokens.size(); ++k)
      if (tokens[k].Text != ";") return kOneSelect;
  if (tokens.empty() || tokens[0].Kind != TSqlTokenKind::Word || (tokens[0].Text != "SELECT" && tokens[0].Text != "WITH"))
    return kOneSelect;
  for (const TSqlToken& token : tokens) {
    if (token.Kind == TSqlTokenKind::Word)
      for (const char* refused : {"INSERT", "UPDATE", "DELETE", "MERGE", "EXECUTE", "RETURNING"})
        if (token.Text == refused) return kOneSelect;
    // The engine drops the trailing blanks of a quoted name ("USERS " is USERS);
    // comparing trimmed and without regard to case refuses a little more than it.
    if ((token.Kind == TSqlTokenKind::Word || token.Kind == TSqlTokenKind::QuotedName) && IsSecretTable(token.Text))
      return "The tables USERS and USERSETTINGS hold passwords and cannot be queried here. Use their table pages.";
  }
  return "";
}

void SetCustomQueryTimeLimit(int seconds) {
  customQueryTimeLimit.store(seconds > 0 ? seconds : kDefaultWebCustomQueryTimeout);
}

int CustomQueryTimeLimit() { return customQueryTimeLimit.load(); }

// ---------------------------------------------------------------- the page

TDBEditHtmlObject::TDBEditHtmlObject(TDynamicHtmlObject* parent) : TDualMenuHtmlObject(parent) { Name = "dbedit"; }

std::string TDBEditHtmlObject::T(const std::string& text) const { return TranslateOrKeep(text, Language); }

std::string TDBEditHtmlObject::Param(const std::string& name) const { return Params ? Params->Value(name) : ""; }

void TDBEditHtmlObject::Answer(const std::string& body) {
  ResultType = hrString;
  ContentType = "text/html";
  AddBodyMain(body);
  ResultString = BuildPage();
}

void TDBEditHtmlObject::RedirectToRows(const std::string& table) {
  ResultType = hrRedirect;
  RedirectUrl = BasePath + kDBEditPage + "datasets?id=" + UrlEncode(table);
}

THtmlObjectErrors TDBEditHtmlObject::CallFunctionAndSetResultType(const std::string& functionName) {
  using TFunction = void (*)(TDBEditHtmlObject&);
  static const std::pair<const char*, TFunction> kFunctions[] = {
      {"", [](TDBEditHtmlObject& p) { p.ShowTables(); }},
      {"datasets", [](TDBEditHtmlObject& p) { p.ShowDatasets(); }},
      {"edit", [](TDBEditHtmlObject& p) { p.EditDataset(); }},
      {"del", [](TDBEditHtmlObject& p) { p.AskDeleteDataset(); }},
      {"realdel", [](TDBEditHtmlObject& p) { p.DeleteDataset(); }},
      {"add", [](TDBEditHtmlObject& p) { p.AddDataset(); }},
      {"insert", [](TDBEditHtmlObject& p) { p.SaveDataset(); }},
      {"fixuppercasepatientname", [](TDBEditHtmlObject& p) { ShowFixUpperCasePatientName(p); }},
      {"backupdb", [](TDBEditHtmlObject& p) { ShowBackupDatabase(p); }},
      {"sqlquery", [](TDBEditHtmlObject& p) { p.ShowSqlQuery(); }},
  };
  for (const auto& [name, function] : kFunctions) {
    if (functionName != name) continue;
    try {
      function(*this);
    } catch (const std::exception& e) {
      ErrorMessage = std::string("Exception in TDBEditHtmlObject. Message: ") + e.what();
      return heException;
    }
    return heNone;
  }
  ErrorMessage = "Function not found: " + functionName;
  return heNotFound;
}

std::string TDBEditHtmlObject::EditableTable(const std::string& name) {
  const std::string wanted = Trim(name);
  if (wanted.empty()) return "";
  auto names = DB->GetTableNames();
  for (size_t i = 0; i < names->Count(); ++i) {
    const std::string table = Trim(RowFieldText(names->GetItem(i), "tablename"));
    if (SameText(table, wanted)) return HasSystemColumns(table) ? table : "";
  }
  return "";
}

bool TDBEditHtmlObject::HasSystemColumns(const std::string& table) {
  static const char* const kSystemColumns[kFirstDataColumn] = {"id", "hash", "lastupdate"};
  const TDBTableStructure* structure = DB->LocalDB().FindTable(table);
  if (!structure || structure->FieldCount() < kFirstDataColumn) return false;
  for (size_t c = 0; c < kFirstDataColumn; ++c)
    if (!SameText(structure->Fields[c].Name, kSystemColumns[c])) return false;
  return true;
}

std::string TDBEditHtmlObject::RequireEditableTable(const std::string& name) {
  const std::string table = EditableTable(name);
  if (table.empty()) throw EVexoException("Unable to find database table " + name);
  return table;
}

std::string TDBEditHtmlObject::ValueText(const TRepDataItem& item) const {
  if (!item.HasValue) return "";
  switch (item.DataType) {
    case ftInteger: return std::to_string(item.GetAsInteger());
    case ftFloat: return FloatToStrEx(item.GetAsFloat(), FormatSettings);
    case ftDateTime: return DateTimeToStrEx(item.GetAsDateTime(), FormatSettings);
    case ftString: return item.GetAsString();
    case ftBoolean: return item.GetAsBoolean() ? "t" : "0";
    default: return "";
  }
}

void TDBEditHtmlObject::SetValueFromText(TRepDataItem& item, const std::string& text) const {
  switch (item.DataType) {
    case ftInteger: {
      const std::string number = Trim(text);
      int64_t value = 0;
      const char* end = number.data() + number.size();
      auto [ptr, ec] = std::from_chars(number.data() + (!number.empty() && number[0] == '+'), end, value);
      if (number.empty() || ec != std::errc() || ptr != end) throw EConvertError("\"" + text + "\" is no integer");
      item.SetAsInteger(value);
      break;
    }
    case ftFloat: {
      double value = 0;
      if (!TryStrToFloatEx(Trim(text), value, FormatSettings)) throw EConvertError("\"" + text + "\" is no number");
      item.SetAsFloat(value);
      break;
    }
    case ftDateTime: item.SetAsDateTime(StrToCompleteDateTimeEx(text, FormatSettings)); break;
    case ftString: item.SetAsString(text); break;
    case ftBoolean: item.SetAsBoolean(text == "t"); break;
    default: break;  // blobs are not edited here
  }
}

void TDBEditHtmlObject::ShowTables() {
  auto names = DB->GetTableNames();
  TBaseDataList editable;
  for (size_t i = 0; i < names->Count(); ++i) {
    const std::string table = Trim(RowFieldText(names->GetItem(i), "tablename"));
    if (!HasSystemColumns(table)) continue;
    auto row = TBaseDataset::CreateCopy(names->GetItem(i));
    row->FieldByName("tablename")->SetAsString(table);
    editable.Add(std::move(row));
  }
  TAdminTable table(&editable);
  table.SetLanguage(Language);
  table.SetCssClass("managetable");
  table.SetBaseUrl(BasePath);
  table.SetTitle(HtmlEscape(T("Tables")));
  table.HeaderLinks.push_back("<a href=\"" + BasePath + kDBEditPage + "sqlquery\">" + HtmlEscape(T("Custom Query")) +
                              "</a>");
  table.SetEditUrl(kDBEditPage + "datasets");
  table.AddColumn("Name", "tablename", false, false);
  Answer(table.GetHtml());
}

void TDBEditHtmlObject::ShowDatasets() {
  CurrentTable = Param("id");
  if (CurrentTable.empty()) return;
  const std::string tableName = RequireEditableTable(CurrentTable);
  auto rows = DB->GetDatasetsOfTable(tableName, kDBEditRows);
  auto model = DB->CreateDataset(tableName);
  if (!model) throw EVexoException("Unable to find database table " + tableName);
  // Secret values never reach the page: the list's copies hold the mask instead.
  for (size_t r = 0; r < rows->Count(); ++r) {
    TBaseDataset& row = rows->GetItem(r);
    for (size_t c = kFirstDataColumn; c < row.Count(); ++c) {
      TRepDataItem& item = row.GetItem(c);
      if (IsSecretValue(tableName, row, item.Name)) item.SetAsString("******");
    }
  }
  const std::string encoded = UrlEncode(tableName);
  TAdminTable table(rows.get());
  table.SetLanguage(Language);
  table.SetCssClass("managetable dbedittable");
  table.SetBaseUrl(BasePath);
  table.SetTitle(FillFormat(HtmlEscape(T("Dataset from table %s")), {HtmlEscape(tableName)}));
  table.SetEditUrl(kDBEditPage + "edit?dbtablename=" + encoded);
  table.SetDeleteUrl(kDBEditPage + "del?dbtablename=" + encoded);
  table.HeaderLinks.push_back("<a href=\"" + BasePath + kDBEditPage + "add?dbtablename=" + encoded + "\">" +
                              HtmlEscape(T("Add Dataset")) + "</a>");
  const size_t last = std::min(model->Count(), kFirstDataColumn + kListedDataColumns);
  for (size_t c = kFirstDataColumn; c < last; ++c) {
    const std::string& column = model->GetItem(c).Name;
    table.AddColumn(HtmlEscape(column), column, IsSecretColumn(tableName, column), false);
  }
  Answer(table.GetHtml());
}

void TDBEditHtmlObject::ShowDatasetForm(const std::string& errorHtml, const TFormLines& lines) {
  const std::string id = Param("id"), tableName = Param("dbtablename");
  TAdminForm form;
  form.SetAction(PageFunctionAction(*this, "insert"));
  form.SetSubmitCaption(T(id.empty() ? "Insert" : "Update"));
  form.SetTitle(FillFormat(HtmlEscape(T(id.empty() ? "Add dataset to table %s" : "Edit dataset from table %s")),
                           {HtmlEscape(tableName)}));
  form.AddHiddenField("dbtablename", tableName);
  form.AddHiddenField("id", id);
  for (const auto& [name, value] : lines) form.Add<TSingleHtmlFormField>(HtmlEscape(name), name, "", value);
  std::string html;
  if (!errorHtml.empty()) html += "<div class=\"alert alert-danger\">" + errorHtml + "</div>\n";
  Answer(html + form.GetHtml());
}

void TDBEditHtmlObject::ShowTableNotEditable(const std::string& table) {
  Answer("<div class=\"adminwelcome\"><h1>" + HtmlEscape(T("Edit DB")) +
         "</h1></div>\n<div class=\"alert alert-warning\">\n<p>" +
         FillFormat(T("Unable to edit datasets from the table <b>%s</b>."), {HtmlEscape(table)}) + " " +
         HtmlEscape(T("This database table is used by the RIS and all fields can be edited with the ris web "
                      "application.")) +
         "</p>\n</div>\n");
}

void TDBEditHtmlObject::EditDataset() {
  const std::string tableName = RequireEditableTable(Param("dbtablename"));
  auto row = DB->GetDatasetByID(tableName, Param("id"));
  if (!row) throw EVexoException("Unable to find the dataset.");
  if (HasDicomDataset(*row)) {
    ShowTableNotEditable(tableName);
    return;
  }
  TFormLines lines;
  for (size_t c = kFirstDataColumn; c < row->Count(); ++c) {
    const TRepDataItem& item = row->GetItem(c);
    lines.emplace_back(item.Name, IsSecretValue(tableName, *row, item.Name) ? "" : ValueText(item));
  }
  ShowDatasetForm("", lines);
}

void TDBEditHtmlObject::AddDataset() {
  const std::string tableName = RequireEditableTable(Param("dbtablename"));
  auto row = DB->CreateDataset(tableName);
  if (!row) throw EVexoException("Unable to find database table " + tableName);
  if (HasDicomDataset(*row)) {
    ShowTableNotEditable(tableName);
    return;
  }
  TFormLines lines;
  for (size_t c = kFirstDataColumn; c < row->Count(); ++c) lines.emplace_back(row->GetItem(c).Name, "");
  ShowDatasetForm("", lines);
}

void TDBEditHtmlObject::SaveDataset() {
  const std::string id = Param("id");
  const std::string tableName = EditableTable(Param("dbtablename"));
  if (tableName.empty()) return;
  std::unique_ptr<TRepDataset> row = id.empty() ? DB->CreateDataset(tableName) : DB->GetDatasetByID(tableName, id);
  if (!row) return;
  if (HasDicomDataset(*row)) {
    ShowTableNotEditable(tableName);
    return;
  }
  // A stored passcode row keeps its key, so its passcode never becomes an ordinary setting.
  const bool secretRowBefore = !id.empty() && IsSecretRow(tableName, *row);
  const TRepDataItem* pathItem = row->FieldByName("path");
  const std::string pathBefore = pathItem ? pathItem->GetAsString() : "";
  // The row as it was: its secrets stay, and the rules of accounts judge the change.
  const std::unique_ptr<TBaseDataset> stored = id.empty() ? nullptr : TBaseDataset::CreateCopy(*row);
  TFormLines lines;
  std::string errors;
  for (size_t c = kFirstDataColumn; c < row->Count(); ++c) {
    TRepDataItem& item = row->GetItem(c);
    if (IsSecretValue(tableName, *row, item.Name)) {
      lines.emplace_back(item.Name, "");
      continue;
    }
    if (secretRowBefore && IsSecretKeyColumn(tableName, item.Name)) {
      lines.emplace_back(item.Name, ValueText(item));
      continue;
    }
    const std::string value = Param(item.Name);
    lines.emplace_back(item.Name, value);
    if (value.empty()) continue;
    try {
      SetValueFromText(item, value);
    } catch (const std::exception&) {
      errors += FillFormat(HtmlEscape(T("Error while converting data. Field name: %s, Field value: %s.")),
                           {HtmlEscape(item.Name), HtmlEscape(value)}) +
                "<br />\n";
    }
  }
  // No secret comes from this form: the stored ones stay, and a row that the posted
  // key made a passcode row gets no passcode.
  KeepSecretsOfRow(tableName, stored.get(), *row);
  if (SameText(tableName, "USERS") && errors.empty())
    for (const std::string& refusal : AccountRowRefusals(*DB, id, stored.get(), *row))
      errors += HtmlEscape(FillFormat(T(refusal), {RowFieldText(*row, "loginname")})) + "<br />\n";
  // A storage location gets a new path only where the storage manager would accept it.
  if (errors.empty() && SameText(tableName, "filestorpath")) {
    const std::string path = row->FieldByName("path")->GetAsString();
    if (id.empty() || path != pathBefore) errors += StorageLocationError(*this, path, id);
  }
  // A row of the identifier map gives its patient no identifier that another patient
  // holds (the merge tools join two patients). Tested and written under the patient
  // lock, as every write of a patient's identifiers is.
  std::unique_lock<TOwnedRecursiveLock> patientLock(DB->PatientLock(), std::defer_lock);
  if (errors.empty() && SameText(tableName, "PATIENTIDMAP")) {
    patientLock.lock();
    const TDICOMPatID pair{RowFieldText(*row, "dicomhl7patientid"), RowFieldText(*row, "dicomhl7issuer")};
    errors = PatientIDsInUseHtml(DB->PatientIDsOfOtherPatients({pair}, RowFieldText(*row, "serverpatid"), id),
                                 Language);
  }
  if (!errors.empty()) {
    if (patientLock.owns_lock()) patientLock.unlock();
    ShowDatasetForm(errors, lines);
    return;
  }
  if (!id.empty()) {
    if (!DB->UpdateDataset(tableName, *row)) {
      ShowDatasetForm(HtmlEscape(T("Unable to update data in database.")), lines);
      return;
    }
  } else if (!DB->InsertDataset(tableName, *row)) {
    ShowDatasetForm(HtmlEscape(T("Unable to insert data in database. Maybe dataset already exists.")), lines);
    return;
  }
  RedirectToRows(tableName);
}

void TDBEditHtmlObject::AskDeleteDataset() {
  const std::string tableName = RequireEditableTable(Param("dbtablename"));
  const std::string id = Param("id");
  auto row = DB->GetDatasetByID(tableName, id);
  if (!row) throw EVexoException("Unable to find the dataset.");
  if (HasDicomDataset(*row)) {
    ShowTableNotEditable(tableName);
    return;
  }
  if (SameText(tableName, "USERS") && IsMainAdministrator(*row)) {
    Answer(GetMessageBoxHtml(T(kMainAdministratorDeleteRefusal), BasePath + kDBEditPage + "datasets?id=" +
                                 UrlEncode(tableName), HtmlEscape(T("Tables")), HtmlEscape(T("OK")), 1));
    return;
  }
  std::string fields;
  for (size_t c = kFirstDataColumn; c < row->Count(); ++c) {
    const TRepDataItem& item = row->GetItem(c);
    if (IsSecretValue(tableName, *row, item.Name)) continue;
    if (!fields.empty()) fields += "; ";
    fields += HtmlEscape(item.Name) + ": " + HtmlEscape(ValueText(item));
  }
  const std::string encoded = UrlEncode(tableName);
  Answer(GetConfirmationHtml(
      FillFormat(T("Should dataset with the fields: <b>%s</b> be deleted?"), {fields}),
      BasePath + kDBEditPage + "realdel?id=" + UrlEncode(id) + "&amp;dbtablename=" + encoded,
      BasePath + kDBEditPage + "datasets?id=" + encoded, HtmlEscape(T("Tables")), Language));
}

void TDBEditHtmlObject::DeleteDataset() {
  const std::string id = Param("id"), requested = Param("dbtablename");
  ResultType = hrRedirect;
  RedirectUrl = BasePath + kDBEditPage + "datasets?id=" + UrlEncode(requested);
  if (id.empty()) return;
  const std::string tableName = EditableTable(requested);
  if (tableName.empty()) return;
  auto row = DB->GetDatasetByID(tableName, id);
  // The rows that carry a DICOM data set, and the main administrator, are refused here
  // as in the question.
  if (!row || HasDicomDataset(*row) || (SameText(tableName, "USERS") && IsMainAdministrator(*row))) return;
  DB->DeleteDataset(tableName, id);
}

void TDBEditHtmlObject::ShowSqlQuery() {
  const std::string query = Param("q");
  TAdminForm form;
  form.SetTitle(HtmlEscape(T("SQL Query")));
  form.SetSubmitCaption(T("Execute"));
  form.SetAction(PageFunctionAction(*this, "sqlquery"));
  form.Add<TMultiLineHtmlFormField>(HtmlEscape(T("Query")), "q", "", query);
  std::string html = form.GetHtml();
  if (!query.empty()) {
    const std::string refused = RefusedQueryReason(query);
    if (!refused.empty()) {
      html += GetMessageBoxHtml(HtmlEscape(T(refused)), "", "", "", 2);
    } else {
      try {
        // Nobody reads the answer once the client has gone: the query ends then.
        CancelWhenRequesterLeaves();
        // Under the query reader, which may not read the tables with secrets: a
        // statement that gets past the check above still reads none of them.
        const int limit = CustomQueryTimeLimit();
        TDBInterface::TQueryReaderCut cut = TDBInterface::TQueryReaderCut::None;
        auto rows = DB->SelectAsQueryReader(query, kDBEditRows, kQueryAnswerBytes, limit * 1000L, cut);
        if (cut == TDBInterface::TQueryReaderCut::Size)
          html += GetMessageBoxHtml(
              HtmlEscape(FillFormat(T("The answer was cut: it shows the first %s rows only."),
                                    {std::to_string(rows->Count())})),
              "", "", "", 1);
        if (cut == TDBInterface::TQueryReaderCut::Time)
          html += GetMessageBoxHtml(
              HtmlEscape(FillFormat(T("The query was stopped after %s seconds, the time limit of a custom query. "
                                      "It shows the %s rows read until then."),
                                    {std::to_string(limit), std::to_string(rows->Count())})),
              "", "", "", 2);
        TAdminTable table(rows.get());
        table.SetLanguage(Language);
        table.SetCssClass("managetable dbedittable");
        table.SetBaseUrl(BasePath);
        table.SetTitle(HtmlEscape(T("Datasets")));
        // By position: the columns of a result may share a name ("select 1, 2").
        if (rows->Count() > 0) {
          const TBaseDataset& first = rows->GetItem(0);
          for (size_t c = 0; c < first.Count(); ++c) table.AddColumnAt(HtmlEscape(first.GetItem(c).Name), c);
        }
        html += table.GetHtml();
      } catch (const std::exception& e) {
        html += GetMessageBoxHtml("Exception: " + HtmlEscape(e.what()), "", "", "", 2);
      }
    }
  }
  Answer(html);
}

void RegisterDBEditPage() {
  ToolsPages().Register("dbedit", [](TDynamicHtmlObject* p) { return std::make_unique<TDBEditHtmlObject>(p); });
}

}  // namespace vexo
