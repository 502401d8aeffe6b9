// The radiation exposure page "pacs/rem" (declared in RISMppsPages.h): the dose
// products by study date as a table and as a CSV download.
#include <climits>
#include <cmath>
#include <memory>

#include "db/DBInterface.h"
#include "db/PacsQuery.h"
#include "db/RowRecord.h"
#include "dicom/DataDictionary.h"
#include "dicom/PersonName.h"
#include "dicom/Stream.h"
#include "base/StrUtils.h"
#include "base/Translate.h"
#include "session/SessionInfo.h"
#include "web/HtmlFields.h"
#include "web/HtmlForms.h"
#include "web/HtmlTables.h"
#include "web/HttpBody.h"
#include "web/HttpHeaders.h"
#include "web/HttpUtils.h"
#include "web/ris/RISMppsPages.h"

namespace vexo {

namespace {

// Row limit when neither a date nor a patient narrows the query. Date ranges and patient queries
// get kRemRangeRows instead, and a single day without a patient is read with INT_MAX.
constexpr int kRemDefaultRows = 500;
constexpr int kRemRangeRows = 10000;

// The left joins keep an exposure whose study or patient row is absent, but a condition on st in
// the where clause drops it again, because a comparison with null is not true. The aliases st and
// p are part of the contract: the conditions built in SelectExposures name them.
const char* const kRemSelect =
    "SELECT re.LASTUPDATE, p.DCM100010, re.DCM181030, "
    "(cast(st.DCM080020 as DATE) + cast(st.DCM080030 as time)) as studydate, re.DOSEPRODUCT "
    "FROM RADIATIONEXPOSURE re left join Study st on (st.DCM20000D = re.DCM20000D) "
    "left join PATIENTS p on (p.id = st.SERVERPATID)";

// The bound text of a day boundary.
std::string RemTimestampText(TDateTime value) { return FormatDateTime("yyyy-mm-dd hh:nn:ss", value); }

}  // namespace

// Turns a text into one cell of the semicolon-separated download. The apostrophe goes in before
// the quoting so that it ends up inside the quotes: =1;2 becomes '=1;2 and then "'=1;2". An empty
// text stays an empty cell.
std::string CsvTextCell(const std::string& text) {
  std::string value = text;
  // Spreadsheets take a cell that begins with one of these characters as a formula; the apostrophe
  // makes them show it as text. So -5 in a text column is written as '-5.
  if (!value.empty() && (value[0] == '=' || value[0] == '+' || value[0] == '-' || value[0] == '@'))
    value = "'" + value;
  // A separator, quote or line break inside the text would shift the columns or split the row, so
  // such a text is wrapped in quotes and its own quotes are doubled: a"b becomes "a""b".
  if (value.find_first_of(";\"\r\n") == std::string::npos) return value;
  std::string quoted = "\"";
  for (char c : value) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

TRadExpoMonitorHtmlObject::TRadExpoMonitorHtmlObject(TDynamicHtmlObject* parent) : TDualMenuHtmlObject(parent) {
  Name = "rem";
}

// Without request parameters the result is an empty text, which the callers take as no date and no
// patient filter.
std::string TRadExpoMonitorHtmlObject::Param(const std::string& name) const {
  return Params ? Params->Value(name) : "";
}

std::string TRadExpoMonitorHtmlObject::T(const std::string& text) const {
  return TranslateOrKeep(text, Language);
}

// An empty function name shows the page and "download" sends the CSV. A std::exception from
// either, such as a failing query, ends here as heException with its text in ErrorMessage.
THtmlObjectErrors TRadExpoMonitorHtmlObject::CallFunctionAndSetResultType(const std::string& functionName) {
  try {
    if (functionName.empty()) {
      ShowExposureList();
    } else if (functionName == "download") {
      DownloadExposureCSV();
    } else {
      ErrorMessage = "Function not found: " + functionName;
      return heNotFound;
    }
    return heNone;
  } catch (const std::exception& e) {
    ErrorMessage = std::string("Exception in TRadExpoMonitorHtmlObject. Message: ") + e.what();
    return heException;
  }
}

void TRadExpoMonitorHtmlObject::RenderBeforeChildren() {
  const std::string parent = Parent ? Parent->Name : "pacs";
  AddModelMenuItem(HtmlEscape(T("REM")), HtmlEscape(T("Radiation Exposure Monitoring")),
                   BasePath + parent + "/" + Name, OnRequestPath);
}

// Has three outcomes. An empty text succeeds and leaves from at -1, which SelectExposures takes as
// no date condition. A readable text succeeds with the range filled in. An unreadable one returns
// false with a translated error, and the range must then not be used.
bool TRadExpoMonitorHtmlObject::ReadDateText(TDateRangeType& rangeType, TDateTime& from, TDateTime& to,
                                             std::string& error) const {
  from = -1;
  to = -1;
  rangeType = TDateRangeType::rtSingle;
  const std::string text = Param("date");
  if (text.empty()) return true;
  if (ParseDateRange(text, from, to, rangeType, FormatSettings, Clock())) return true;
  error = T("Unable to convert date");
  return false;
}

// Collects where conditions and their bound values side by side, then joins them into one
// statement. The result is a list even when the session may see nothing, so the callers
// dereference it without a check; a missing database throws instead.
std::unique_ptr<TBaseDataList> TRadExpoMonitorHtmlObject::SelectExposures(const std::string& patientID,
                                                                          TDateRangeType rangeType, TDateTime fromDate,
                                                                          TDateTime toDate) {
  if (!DB) throw EBasicQueryHtml("No database.");
  std::vector<std::string> conditions, params;
  // Stores a value under the next number and returns its placeholder. The first call stores
  // "0=value" and returns ":0", the second "1=value" and ":1". The name uses the size before the
  // push and the placeholder the size after it minus one, so both give the same number.
  auto bind = [&](const std::string& value) {
    params.push_back(Format("%d", static_cast<int>(params.size())) + "=" + value);
    return Format(":%d", static_cast<int>(params.size()) - 1);
  };
  int limit = kRemDefaultRows;
  if (fromDate != -1) {
    // Whole days: the day after the last day is the exclusive upper bound.
    auto atLeast = [&](TDateTime day) {
      // Rounding down drops the time of day: for 45000.75 the lower bound is 45000, and the upper
      // bound in before() is 45001.
      return "(st.DCM080020 >= cast(" + bind(RemTimestampText(std::floor(day))) + " as timestamp))";
    };
    auto before = [&](TDateTime day) {
      return "(st.DCM080020 < cast(" + bind(RemTimestampText(std::floor(day) + 1)) + " as timestamp))";
    };
    // A single day applies both bounds to fromDate. An open range has its one date in fromDate
    // too, even for rtUntil; toDate is read for rtBetween alone.
    switch (rangeType) {
      case TDateRangeType::rtSingle:
        conditions.push_back(atLeast(fromDate));
        conditions.push_back(before(fromDate));
        limit = INT_MAX;
        break;
      case TDateRangeType::rtFrom:
        conditions.push_back(atLeast(fromDate));
        limit = kRemRangeRows;
        break;
      case TDateRangeType::rtUntil:
        conditions.push_back(before(fromDate));
        limit = kRemRangeRows;
        break;
      case TDateRangeType::rtBetween:
        conditions.push_back(atLeast(fromDate));
        conditions.push_back(before(toDate));
        limit = kRemRangeRows;
        break;
    }
  }
  // Comes after the switch, so its limit replaces the one chosen there: a single day combined with
  // a patient is limited to 10000 rows, not INT_MAX.
  if (!patientID.empty()) {
    conditions.push_back("(st.SERVERPATID = " + bind(patientID) + ")");
    limit = kRemRangeRows;
  }
  // Without full read access a session sees the patients its access rules admit;
  // with neither it sees none.
  const bool fullRead = Session && Session->HasRight("pacs_fullread");
  // The access condition is joined with "and" like the others, so it can narrow the date and
  // patient filters but not widen them. Without rules the query is not run at all.
  if (!fullRead) {
    if (!Session || Session->AccessRules.empty()) return std::make_unique<TBaseDataList>();
    conditions.push_back(PacsAccessRulesCondition(Session->AccessRules, 1));  // joins STUDY st and PATIENTS p
  }
  std::string sql = kRemSelect;
  // With full read access and no filter there is no where clause, and the default limit of 500
  // rows is what bounds the result.
  for (size_t i = 0; i < conditions.size(); ++i) sql += (i == 0 ? " where " : " and ") + conditions[i];
  // Newest studies come first, so that a row limit cuts off the older ones.
  sql += " order by st.dcm080020 desc, st.dcm080030 DESC";
  return DB->SelectDatasetsWithParamList(sql, &params, limit);
}

// Rewrites the names inside the rows, so it has to run once per result and before the table or the
// CSV reads them. Null names are left alone; without a session the template is empty.
void TRadExpoMonitorHtmlObject::FormatNames(TBaseDataList& rows) const {
  const std::string nameTemplate = Session ? Session->Settings.GetValue("global.personname") : "";
  for (size_t i = 0; i < rows.Count(); ++i) {
    TRepDataItem* name = rows.GetItem(i).FieldByName("dcm100010");
    if (name && name->HasValue) name->SetAsString(FormatPersonName(name->GetAsString(), nameTemplate));
  }
}

// Builds the page even when the date text is refused: the form then shows the error along with the
// text as entered, and the query and table are left out.
void TRadExpoMonitorHtmlObject::ShowExposureList() {
  SetFocusFirstField(true);
  TDateRangeType rangeType;
  TDateTime from, to;
  std::string error;
  const bool dateRead = ReadDateText(rangeType, from, to, error);
  std::string body = "<h2>" + HtmlEscape(T("Radiation Exposure Monitoring")) + "</h2>\n";
  // The link repeats the date and patient of this request, so the download selects by the same
  // filters. The values are encoded for the URL here, and the whole link is escaped for the
  // attribute below.
  const std::string download = BasePath + "pacs/rem/download?date=" + UrlEncode(Param("date")) +
                               "&SERVERPATID=" + UrlEncode(Param("SERVERPATID"));
  body += "<div class=\"d-flex flex-row-reverse text-right\"><div class=\"col-3\"><a href=\"" + HtmlEscape(download) +
          "\">" + HtmlEscape(T("Download")) + "</a></div></div>\n";
  TMultiColumnsHtmlForm form;
  form.SetAction("");
  form.SetColumnCount(1);
  form.SetSubmitCaption(T("Search"));
  form.SetErrorMessage(HtmlEscape(error));
  form.Add<TSingleHtmlFormField>(HtmlEscape(T("Date")), "date", "", Param("date"));
  body += form.GetHtml();
  if (dateRead) {
    auto rows = SelectExposures(Param("SERVERPATID"), rangeType, from, to);
    FormatNames(*rows);
    // The table works on a plain pointer to the rows, which stay owned by this block; its HTML
    // must be fetched before the block ends.
    THtmlDBTable table(rows.get());
    table.SetFormatSettings(FormatSettings);
    table.SetCssClass("managetable");
    table.SetLanguage(Language);
    table.AddColumn(HtmlEscape(T("Date")), "studydate", false, false);
    table.AddColumn(HtmlEscape(T("Patient's Name")), "dcm100010", false, false);
    table.AddColumn(HtmlEscape(T(DataDictionary().GetName(0x00181030))), "DCM181030", false, false);
    table.AddColumn(HtmlEscape(T("Dose Product")), "DOSEPRODUCT", false, false);
    body += table.GetHtml();
  }
  AddBodyMain(body);
  ResultType = hrString;
  ContentType = "text/html";
  ResultString = BuildPage();
}

// Writes a header and one line per row with four cells. A null date or dose becomes an empty cell,
// so the columns stay aligned: no date, Doe, Chest and 12.5 give ;Doe;Chest;12.5.
std::string TRadExpoMonitorHtmlObject::ExposureCSV(TBaseDataList& rows) const {
  std::string csv = "Study Date;" + CsvTextCell("Patient's Name") + ";" +
                    CsvTextCell(DataDictionary().GetName(0x00181030)) + ";Dose Product\r\n";
  for (size_t i = 0; i < rows.Count(); ++i) {
    const TBaseDataset& row = rows.GetItem(i);
    TRepDataItem* date = row.FieldByName("studydate");
    TRepDataItem* dose = row.FieldByName("doseproduct");
    csv += (date && date->HasValue ? DateTimeToStrEx(date->GetAsDateTime(), FormatSettings) : std::string()) + ";";
    csv += CsvTextCell(RowFieldText(row, "dcm100010")) + ";" + CsvTextCell(RowFieldText(row, "dcm181030")) + ";";
    csv += (dose && dose->HasValue ? Format("%g", dose->GetAsFloat()) : std::string()) + "\r\n";
  }
  return csv;
}

void TRadExpoMonitorHtmlObject::DownloadExposureCSV() {
  TDateRangeType rangeType;
  TDateTime from, to;
  std::string error;
  // A refused date text would leave half-read values behind: it is an error here.
  if (!ReadDateText(rangeType, from, to, error)) throw EBasicQueryHtml(error + ": " + Param("date"));
  auto rows = SelectExposures(Param("SERVERPATID"), rangeType, from, to);
  FormatNames(*rows);
  const std::string csv = ExposureCSV(*rows);
  auto stream = std::make_shared<TMemoryStream>();
  stream->Write(csv.data(), static_cast<int64_t>(csv.size()));
  // Writing leaves the position at the end; without the reset, reading would start behind the
  // data.
  stream->SetPosition(0);
  ResultStream = std::move(stream);
  OwnsResultStream = true;
  ResultType = hrBinary;
  ContentType = "application/text";
  if (ResponseHeader) {
    ResponseHeader->ContentDisposition.SetDispositionType(cdtInline);
    ResponseHeader->ContentDisposition.Params.push_back(
        "filename=\"REM_" + DateTimeToStrEx(Clock().Now(), FormatSettings) + ".csv\"");
  }
}

}  // namespace vexo
