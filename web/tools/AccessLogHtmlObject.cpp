/*
 * Builds one SELECT over ACCESSLIST from the request's filters, runs it and renders the filter
 * form above the table of entries. Each filter adds a condition; user and patient also add a bound
 * value whose number must match its placeholder, while dates are parsed and printed into the
 * statement as timestamps. The row limit is settled along with the filters and later decides
 * whether the note about a shortened list appears. Names are rewritten inside the fetched rows
 * before the table reads them, so the table itself needs no knowledge of user kinds.
 */
#include "web/tools/AccessLogHtmlObject.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <vector>

#include "base/Log.h"
#include "base/Translate.h"
#include "db/DBInterface.h"
#include "db/RowRecord.h"
#include "dicom/PersonName.h"
#include "session/SessionInfo.h"
#include "web/HtmlFields.h"
#include "web/HtmlForms.h"
#include "web/HtmlTables.h"
#include "web/HttpUtils.h"
#include "web/StringConvert.h"
#include "web/admin/AdminHtmlObject.h"
#include "web/admin/AdminStatus.h"
#include "web/pacs/PacsHtmlObject.h"
#include "web/tools/PatientCleanup.h"

namespace vexo {

namespace {

// The small limit holds without filters and for a user filter alone. A parsed date or a patient id
// raises it to the larger one, which also bounds the users offered in the select box.
constexpr int kAccessLogRows = 500;
constexpr int kAccessLogFilteredRows = 10000;

// The left joins keep entries that have no patient or whose user row is gone. The extra user
// columns are not shown as such; AccessLogUserName chooses among them.
const char* const kAccessLogSelect =
    "SELECT u.loginname, u.realname, u.hl7sendapplication, u.aetitle, u.modality, a.UserIPAdr, u.usertype, "
    "a.DCM20000E, p.DCM100010, a.ACCESSDATE, a.MODULE, a.SUBMODULE, a.ACCESSTYPE FROM ACCESSLIST a "
    "left join PATIENTS p on (p.id = a.SERVERPATID) left join USERS u on (u.id = a.USERID)";

// A moment as the statement's timestamp literal: digits and separators only.
std::string AccessLogTimestamp(TDateTime value) {
  return "cast('" + FormatDateTime("yyyy-mm-dd hh:nn:ss", value) + "' as timestamp)";
}

// How a user is named: modalities by AE title, HL7 applications by their sending
// application, persons by their formatted real name or else their login name.
std::string AccessLogUserName(const TBaseDataset& row, const std::string& nameTemplate) {
  const std::string type = RowFieldText(row, "usertype");
  if (type == "DICOMModality") return RowFieldText(row, "aetitle");
  if (type == "HL7Application") return RowFieldText(row, "hl7sendapplication");
  // Any other user type, including an empty one, is treated as a person.
  const std::string realName = RowFieldText(row, "realname");
  return realName.empty() ? RowFieldText(row, "loginname") : FormatPersonName(realName, nameTemplate);
}

// The date condition of a parsed date text, with the row limit it brings. Relative
// values are counts of days before today.
std::string AccessLogDateCondition(TDateRangeType type, TDateTime first, TDateTime second, bool relative,
                                   TDateTime today, int& limit) {
  limit = kAccessLogFilteredRows;
  // Whole days are half-open: from midnight of the first day to before midnight of the day after
  // the last, so no entry late in the evening is lost.
  const auto atLeast = [](TDateTime day) { return "(a.accessdate>=" + AccessLogTimestamp(day) + ")"; };
  const auto before = [](TDateTime day) { return "(a.accessdate<" + AccessLogTimestamp(day) + ")"; };
  // Here first and second are numbers of days, and the larger number is the earlier day. "30D-7D"
  // gives 30 and 7: from today - 30 and before today - 6, which takes in the whole day 7 days ago.
  // Sorting with max and min makes "7D-30D" give the same range.
  if (relative) {
    switch (type) {
      case TDateRangeType::rtSingle:
      case TDateRangeType::rtFrom:  // the parser reads no relative open start
        // No upper bound: "7D" runs from midnight 7 days ago through today.
        return atLeast(today - first);
      case TDateRangeType::rtUntil: return before(today - first + 1);
      case TDateRangeType::rtBetween:
        return atLeast(today - std::max(first, second)) + " and " + before(today - std::min(first, second) + 1);
    }
  }
  switch (type) {
    case TDateRangeType::rtSingle: return atLeast(first) + " and " + before(first + 1);
    case TDateRangeType::rtFrom: return atLeast(first);
    // The bound is midnight at the start of the given day, so entries later on that day are left
    // out, unlike the relative form above.
    case TDateRangeType::rtUntil: return "(a.accessdate<=" + AccessLogTimestamp(first) + ")";
    case TDateRangeType::rtBetween: return atLeast(first) + " and " + before(second + 1);
  }
  return "";
}

}  // namespace

TAccessLogHtmlObject::TAccessLogHtmlObject(TDynamicHtmlObject* parent) : TDualMenuHtmlObject(parent) {
  Name = "accesslog";
}

std::string TAccessLogHtmlObject::T(const std::string& text) const { return TranslateOrKeep(text, Language); }

THtmlObjectErrors TAccessLogHtmlObject::CallFunctionAndSetResultType(const std::string& functionName) {
  return CallToolFunction(*this, functionName, {{"", [this] { ShowAccessLog(); }}}, "");
}

void TAccessLogHtmlObject::RenderBeforeChildren() {
  // The link follows the page's parent, so the menu entry stays below the page it was opened from;
  // without a parent it points below "admin".
  AddModelMenuItem(HtmlEscape(T("Access Log")), "", BasePath + (Parent ? Parent->Name : "admin") + "/accesslog",
                   OnRequestPath);
}

void TAccessLogHtmlObject::ShowAccessLog() {
  SetFocusFirstField(true);
  const std::string userID = ToolParam(*this, "userid"), dateText = ToolParam(*this, "date"),
                    serverPatID = ToolParam(*this, "SERVERPATID");
  std::string error;
  int limit = kAccessLogRows;
  std::vector<std::string> conditions, params;
  if (!userID.empty()) {
    // The placeholder number is the size of params before its value is added, so condition and
    // value must be pushed in this order. With user and patient both given, the user is ":0" with
    // "0=..." and the patient ":1" with "1=...". A date adds no value and shifts nothing.
    conditions.push_back("(a.userid=:" + std::to_string(params.size()) + ")");
    params.push_back(std::to_string(params.size()) + "=" + userID);
  }
  if (!dateText.empty()) {
    TDateTime first = 0, second = 0;
    TDateRangeType type = TDateRangeType::rtSingle;
    // A refused text adds no condition and leaves the limit alone; the other filters still apply
    // and the message appears in the form.
    if (ParseDateRange(dateText, first, second, type, FormatSettings)) {
      conditions.push_back(AccessLogDateCondition(type, first, second, IsRelativeDateRange(dateText, FormatSettings),
                                                  DateOf(NowLocal()), limit));
    } else {
      error = T("Unable to convert date");
    }
  }
  if (!serverPatID.empty()) {
    limit = kAccessLogFilteredRows;
    conditions.push_back("(a.SERVERPATID = :" + std::to_string(params.size()) + ")");
    params.push_back(std::to_string(params.size()) + "=" + serverPatID);
  }
  std::string sql = kAccessLogSelect;
  for (size_t i = 0; i < conditions.size(); ++i) sql += (i == 0 ? " where " : " and ") + conditions[i];
  sql += " order by a.accessdate DESC";
  // The logged statement shows placeholders, not the user or patient id bound to them.
  ServerLog().Log(etDebug, sql);

  std::string html = "<h2>" + HtmlEscape(T("Access Log")) + "</h2>";
  // The limit cuts a list sorted newest first, so it is the oldest entries that drop out.
  auto entries = DB->SelectDatasetsWithParamList(sql, &params, limit);
  auto users = DB->GetDatasetsByFields("users", {}, {}, kAccessLogFilteredRows, "loginname");
  const std::string nameTemplate = Session ? Session->Settings.GetValue("global.personname") : "";

  TMultiColumnsHtmlForm form;
  form.SetAction("");
  form.SetColumnCount(2);
  form.SetSubmitCaption(HtmlEscape(T("Search")));
  form.SetErrorMessage(HtmlEscape(error));
  auto* user = form.Add<TSelectHtmlFormField>(HtmlEscape(T("User")), "userid", "");
  // Items are written as value, "=" and caption. The empty value for "All" comes back as an empty
  // userid, which adds no condition.
  user->Items.push_back("=" + T("All"));
  for (size_t i = 0; i < users->Count(); ++i)
    user->Items.push_back(RowFieldText(users->GetItem(i), "id") + "=" +
                          AccessLogUserName(users->GetItem(i), nameTemplate));
  user->SelectValue(userID);
  // The typed text is put back even when it was refused, so it can be corrected.
  form.Add<TSingleHtmlFormField>(HtmlEscape(T("Date")), "date", "", dateText);
  html += form.GetHtml();

  for (size_t i = 0; i < entries->Count(); ++i) {
    TBaseDataset& row = entries->GetItem(i);
    // Entries without a patient have no name to format.
    if (TRepDataItem* name = row.FieldByName("dcm100010"); name && name->HasValue)
      name->SetAsString(FormatPersonName(name->GetAsString(), nameTemplate));
    // The display name replaces the login name in the row, because that is the column the table
    // shows. AccessLogUserName reads the row before the field is overwritten.
    if (TRepDataItem* login = row.FieldByName("loginname")) login->SetAsString(AccessLogUserName(row, nameTemplate));
  }
  // A list of exactly 10000 entries also gets the note, since it can't be told from one that was
  // cut. The limit of 500 never brings a note.
  if (limit == kAccessLogFilteredRows && static_cast<int>(entries->Count()) >= limit)
    html += "<div class=\"message\">" +
            HtmlEscape(FillFormat(T("Only the newest %d entries are shown."), {std::to_string(limit)})) + "</div>\n";
  THtmlDBTable table(entries.get());
  table.SetFormatSettings(FormatSettings);
  table.SetCssClass("managetable");
  table.SetLanguage(Language);
  const std::pair<const char*, const char*> columns[] = {
      {"Date", "accessdate"}, {"User's name", "loginname"}, {"IP Address", "useripadr"},
      {"Patient's Name", "dcm100010"}, {"Module", "module"}, {"Submodule", "submodule"}};
  for (const auto& [caption, field] : columns) table.AddColumn(HtmlEscape(T(caption)), field, false, false);
  THtmlTableColumn& access = table.AddColumn(HtmlEscape(T("Access type")), "accesstype", false, false);
  const char* const kinds[] = {"Create", "Delete", "Read", "Write"};
  // Stored types count from 1 and the array from 0, so 1 shows "Create" and 4 "Write". A number
  // without a caption, such as 7, appears as it is.
  for (int kind = 1; kind <= 4; ++kind) access.AddValueText(std::to_string(kind), T(kinds[kind - 1]));
  html += table.GetHtml();
  AnswerToolPage(*this, html);
}

void RegisterAccessLogPages() {
  AdminPages().Register("accesslog", [](TDynamicHtmlObject* p) { return std::make_unique<TAccessLogHtmlObject>(p); });
  // The PACS page is passed as parent, which is what makes the menu link point below it.
  PacsExtensions().RegisterChild("accesslog", {"web_accesslog"}, [](TPacsHtmlObject& pacs) -> std::unique_ptr<THtmlObject> {
    return std::make_unique<TAccessLogHtmlObject>(&pacs);
  });
}

}  // namespace vexo
