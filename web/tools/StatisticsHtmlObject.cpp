/*
 * Answers the statistics views of the administration pages: four line charts and a table of
 * imported media. CallFunctionAndSetResultType picks the view by name. For a chart, GetDayChart or
 * GetMonthChart fixes the time range and builds the labels, then ChartJson calls back into
 * GetDayDataset or GetMonthDataset once per line, and AnswerChart puts the JSON into the page.
 * Labels and values come from separate loops over the same range, so both must step alike or the
 * points shift against their labels. ShowImportList runs its own query and shares only the frame
 * of MainHtml.
 */
#include "web/tools/StatisticsHtmlObject.h"

#include <algorithm>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/StrUtils.h"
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
#include "web/tools/PatientCleanup.h"

namespace vexo {

namespace {

constexpr int kStatisticsRowCap = 10000;
// Both ends are drawn, so the day charts have 366 points: today minus 365 up to and including
// today.
constexpr int kStatisticsDays = 365;
constexpr int kImportListDays = 30;

// An AE title is bound as :0 when it is not empty; the day bounds follow as
// timestamps. The empty title stands for the rows without one.
std::string AETitleCondition(const std::string& aeTitle) {
  // Only this fixed text enters the statement, never the title itself. A caller must add the title
  // to its parameters exactly when it is not empty, or the values no longer line up with the
  // placeholders.
  return aeTitle.empty() ? "((sp.AETITLE = '') or (sp.AETITLE is null))" : "(sp.AETITLE = :aetitle)";
}

// The range is half-open: todate is the day after the last one drawn. The sums keep the names of
// the table's columns, so ColumnCount reads these rows and those of the per-title SELECT * alike.
const char* const kDaysSummed =
    "SELECT sp.DATADATE, sum(sp.PATCOUNT) as PATCOUNT, sum(sp.STUDYCOUNT) as STUDYCOUNT, sum(sp.SERIESCOUNT) as "
    "SERIESCOUNT, sum(sp.INSTANCECOUNT) as INSTANCECOUNT, sum(sp.FILESIZE) as FILESIZE FROM STATISTICPACS sp Where "
    "((sp.DataDate >= cast(:fromdate as timestamp)) and (sp.DataDate < cast(:todate as timestamp))) GROUP BY "
    "sp.DATADATE ORDER BY sp.DATADATE ";

const char* const kMonthsSelect =
    "SELECT EXTRACT(Month FROM sp.DATADATE) as AddMonth, EXTRACT(Year FROM sp.DATADATE) as AddYear, "
    "sum(sp.PATCOUNT) as PATCOUNT, sum(sp.STUDYCOUNT) as STUDYCOUNT, sum(sp.SERIESCOUNT) as SERIESCOUNT, "
    "sum(sp.INSTANCECOUNT) as INSTANCECOUNT, sum(sp.FILESIZE) as FILESIZE FROM STATISTICPACS sp Where ";
// The last parenthesis before GROUP BY closes the one that GetMonthDataset opens after
// kMonthsSelect; the title condition goes in between.
const char* const kMonthsTail =
    "(sp.DataDate >= cast(:fromdate as timestamp)) and (sp.DataDate < cast(:todate as timestamp))) GROUP BY AddYear, "
    "AddMonth ORDER BY AddYear, AddMonth ";

std::string StatisticsDay(TDateTime value) { return FormatDateTime("yyyy-mm-dd", value); }

// The same day and time a calendar month later; a day the next month lacks becomes
// its last day.
TDateTime NextCalendarMonth(TDateTime value) {
  // December wraps by the remainder: 12 % 12 + 1 is 1, with the year raised. A shortened day stays
  // short in later steps: 31 January 2023 gives 28 February, then 28 March.
  const TCivilDate d = DecodeDate(value);
  const int year = d.month == 12 ? d.year + 1 : d.year, month = d.month % 12 + 1;
  return EncodeDate(year, month, std::min(d.day, DaysInMonth(year, month))) + TimeOf(value);
}

// A missing column and a null both read as 0. As 0 is no month number, a row without a month
// cannot match in GetMonthDataset.
int64_t ColumnCount(const TBaseDataset& row, const std::string& column) {
  const TRepDataItem* item = row.FieldByName(column);
  return item && item->HasValue ? item->GetAsInteger() : 0;
}

struct TStatisticsLink {
  const char* path;
  const char* caption;
};
// The position in this array is the boldLink number that the Show methods pass, 0 for the first
// chart up to 4 for the import list, so reordering the entries means changing those numbers too.
const TStatisticsLink kStatisticsLinks[] = {{"admin/statistics/main", "Year Chart by Modality"},
                                            {"admin/statistics/year", "Year Chart (Total)"},
                                            {"admin/statistics/allbyaet", "All by Modality"},
                                            {"admin/statistics/all", "All (Total)"},
                                            {"admin/statistics/importlist", "Import List"}};

}  // namespace

TStatisticsHtmlObject::TStatisticsHtmlObject(TDynamicHtmlObject* parent) : TDualMenuHtmlObject(parent) {
  Name = "statistics";
}

std::string TStatisticsHtmlObject::T(const std::string& text) const { return TranslateOrKeep(text, Language); }

// The bare page address and "main" show the same chart. A name that is not in this table is
// answered with status 404.
THtmlObjectErrors TStatisticsHtmlObject::CallFunctionAndSetResultType(const std::string& functionName) {
  return CallToolFunction(*this, functionName,
                          {{"", [this] { ShowMain(); }},
                           {"main", [this] { ShowMain(); }},
                           {"year", [this] { ShowYear(); }},
                           {"allbyaet", [this] { ShowAllByAET(); }},
                           {"all", [this] { ShowAll(); }},
                           {"importlist", [this] { ShowImportList(); }}},
                          "Exception in TStatisticsHtmlObject. Message: ");
}

void TStatisticsHtmlObject::ShowMain() { AnswerChart(GetDayChart(true, "INSTANCECOUNT"), 0); }
void TStatisticsHtmlObject::ShowYear() { AnswerChart(GetDayChart(false, "INSTANCECOUNT"), 1); }
void TStatisticsHtmlObject::ShowAllByAET() { AnswerChart(GetMonthChart(true, "INSTANCECOUNT"), 2); }
void TStatisticsHtmlObject::ShowAll() { AnswerChart(GetMonthChart(false, "INSTANCECOUNT"), 3); }

// The titles are taken from the whole table without a date limit, so a title whose rows are all
// older than a year still gets a line in the day chart, made of zeros.
std::vector<std::string> TStatisticsHtmlObject::GetAETitles() {
  std::vector<std::string> titles;
  auto rows = DB->SelectDatasets("SELECT distinct AETITLE FROM STATISTICPACS", {}, kStatisticsRowCap);
  for (size_t i = 0; i < rows->Count(); ++i) titles.push_back(rows->GetItem(i).GetItem(0).GetAsString());
  return titles;
}

std::vector<int64_t> TStatisticsHtmlObject::GetDayDataset(const std::string* aeTitle, const std::string& column,
                                                          TDateTime from, TDateTime today) {
  std::vector<std::string> params;
  std::string sql = kDaysSummed;
  if (aeTitle) {
    sql = "SELECT * FROM STATISTICPACS sp Where (" + AETitleCondition(*aeTitle) +
          " and (sp.DataDate >= cast(:fromdate as timestamp)) and (sp.DataDate < cast(:todate as timestamp))) "
          "ORDER BY DataDate ";
    // The parameters carry no names, so they are added in the order in which the placeholders
    // stand in the statement: title, first day, end day.
    if (!aeTitle->empty()) params.push_back(*aeTitle);
  }
  params.push_back(StatisticsDay(from));
  params.push_back(StatisticsDay(today + 1));
  auto rows = DB->SelectDatasets(sql, params, kStatisticsRowCap);
  // Rows and days walk together; a row matches only its day at 00:00 exactly.
  std::vector<int64_t> values;
  size_t i = 0;
  // Gives one value per day whether or not a row exists. With rows for 3 and 5 March and a start
  // on 2 March, the values are 0, the first count, 0, the second count. This relies on rows sorted
  // by date with at most one per day, and on a start at midnight, so that adding 1 stays on whole
  // days.
  for (TDateTime day = from; day <= today; day += 1) {
    if (i < rows->Count()) {
      const TRepDataItem* date = rows->GetItem(i).FieldByName("datadate");
      if (date && date->HasValue && date->GetAsDateTime() == day) {
        values.push_back(ColumnCount(rows->GetItem(i++), column));
        continue;
      }
    }
    values.push_back(0);
  }
  return values;
}

std::vector<int64_t> TStatisticsHtmlObject::GetMonthDataset(const std::string* aeTitle, const std::string& column,
                                                            TDateTime from, TDateTime to) {
  const TCivilDate first = DecodeDate(from);
  std::vector<std::string> params;
  std::string sql = std::string(kMonthsSelect) + "(";
  if (aeTitle) {
    sql += AETitleCondition(*aeTitle) + " and ";
    if (!aeTitle->empty()) params.push_back(*aeTitle);
  }
  sql += kMonthsTail;
  // The query starts on the first of the month even when the range starts later in it, so the
  // first point covers its whole month.
  params.push_back(StatisticsDay(EncodeDate(first.year, first.month, 1)));
  // The end of the range is the last millisecond of a month; a day later and cut to its date it is
  // the first of the next month. For 30 April 23:59:59.999 the bound is 1 May, which the query
  // excludes.
  params.push_back(StatisticsDay(to + 1));
  auto rows = DB->SelectDatasets(sql, params, kStatisticsRowCap);
  std::vector<int64_t> values;
  size_t i = 0;
  for (TDateTime month = from; month <= to; month = NextCalendarMonth(month)) {
    const TCivilDate d = DecodeDate(month);
    // The rows come one per month in ascending order. A row is used up only when both month and
    // year match; until then it waits while the months before it get 0.
    if (i < rows->Count() && ColumnCount(rows->GetItem(i), "addmonth") == d.month &&
        ColumnCount(rows->GetItem(i), "addyear") == d.year) {
      values.push_back(ColumnCount(rows->GetItem(i++), column));
    } else {
      values.push_back(0);
    }
  }
  return values;
}

std::string TStatisticsHtmlObject::ChartJson(const std::vector<std::string>& labels, bool byAETitle,
                                             const TLineValues& valuesOf) {
  using TJson = nlohmann::ordered_json;
  // One line per AE title in the order the database lists them, or one summed line.
  std::vector<std::string> lineLabels;
  std::vector<std::vector<int64_t>> lines;
  if (byAETitle) {
    // Each title costs one query through valuesOf. Labels and lines are filled in step, since the
    // loop below pairs them by index.
    for (const std::string& aeTitle : GetAETitles()) {
      lineLabels.push_back(aeTitle);
      lines.push_back(valuesOf(&aeTitle));
    }
  } else {
    lineLabels.push_back("");
    lines.push_back(valuesOf(nullptr));
  }
  // Hidden lines are still sent with their values, so the browser can switch them on through the
  // chart's legend. Without a session the lines are visible.
  const bool hidden = Session && Session->Settings.GetValue("global.chartdisablelines") == "true";
  TJson datasets = TJson::array();
  // The division by the number of lines is reached only when there is one. Three lines get the
  // hues 0, 120 and 240, four get 0, 90, 180 and 270.
  for (size_t i = 0; i < lines.size(); ++i) {
    // Hues spread evenly around the colour circle, one per line.
    const std::string colour = "hsl(" + std::to_string(i * 360 / lines.size()) + ", 100%, 40%)";
    TJson line;
    line["label"] = lineLabels[i];
    line["borderColor"] = colour;
    line["backgroundColor"] = colour;
    line["fill"] = false;
    line["data"] = lines[i];
    // No dots are drawn on the points, which would run together on a line of 366 days.
    line["pointRadius"] = 0;
    line["pointHitRadius"] = 1;
    line["lineTension"] = 0.2;
    line["tension"] = 0.2;
    line["borderWidth"] = 1.3;
    line["hidden"] = hidden;
    datasets.push_back(std::move(line));
  }
  TJson chart;
  chart["type"] = "line";
  chart["data"]["labels"] = labels;
  chart["data"]["datasets"] = std::move(datasets);
  chart["options"]["responsive"] = true;
  chart["options"]["hoverMode"] = "index";
  chart["options"]["stacked"] = false;
  chart["options"]["scales"]["y"]["type"] = "linear";
  chart["options"]["scales"]["y"]["display"] = true;
  // The replace handler puts a substitute character where a title or label is not valid UTF-8; the
  // default handler would throw and the page would have no chart.
  return chart.dump(-1, ' ', false, TJson::error_handler_t::replace);
}

std::string TStatisticsHtmlObject::GetDayChart(bool byAETitle, const std::string& column) {
  // The day is read once and shared by labels and lines, so a request that runs past midnight
  // keeps both the same length.
  const TDateTime today = DateOf(NowLocal()), from = today - kStatisticsDays;
  std::vector<std::string> labels;
  for (TDateTime day = from; day <= today; day += 1) labels.push_back(FormatDateTimeEx("d. mmm", day, FormatSettings));
  // The lambda refers to locals of this method, which is sound because ChartJson calls it before
  // returning and does not keep it.
  return ChartJson(labels, byAETitle, [&](const std::string* aeTitle) {
    return GetDayDataset(aeTitle, column, from, today);
  });
}

std::string TStatisticsHtmlObject::GetMonthChart(bool byAETitle, const std::string& column) {
  const TDateTime now = NowLocal();
  const TCivilDate current = DecodeDate(now);
  // The end lies at the close of the current month so that stepping from any day of a month still
  // reaches it. Starting on 31 January with today 5 April, the steps fall on 28 February, 28 March
  // and 28 April; an end of today would lose April.
  const TDateTime to = EncodeDate(current.year, current.month, DaysInMonth(current.year, current.month)) +
                       EncodeTime(23, 59, 59, 999);
  // The first recorded day; rows without a day do not count.
  TDateTime from = DateOf(now) - 1;
  // The minimum over an empty table is one row holding null, hence the check of the value as well
  // as of the row count. In that case the range starts yesterday.
  auto first = DB->SelectDatasets("SELECT min(DATADATE) as FIRSTDAY FROM STATISTICPACS", {}, 1);
  if (first->Count() > 0 && first->GetItem(0).GetItem(0).HasValue)
    from = first->GetItem(0).GetItem(0).GetAsDateTime();
  std::vector<std::string> labels;
  // Must step exactly as the loop in GetMonthDataset does, from the same start to the same end.
  for (TDateTime month = from; month <= to; month = NextCalendarMonth(month))
    labels.push_back(FormatDateTimeEx("mmm yy", month, FormatSettings));
  return ChartJson(labels, byAETitle, [&](const std::string* aeTitle) {
    return GetMonthDataset(aeTitle, column, from, to);
  });
}

// Captions are escaped here, but content goes in as it is, so callers pass finished HTML.
std::string TStatisticsHtmlObject::MainHtml(const std::string& content, int boldLink) {
  std::string html = "      <h2>" + HtmlEscape(T("Statistics")) + "</h2>\n";
  html += "      <div class=\"vexocontainer clearfix\">\n      <div class=\"col-md-12\">\n";
  html += "          <div class=\"containeritem\">\n            <div class=\"header\">\n";
  html += "              <h3>" + HtmlEscape(T("Information")) + "</h3>\n";
  for (int i = 0; i < static_cast<int>(std::size(kStatisticsLinks)); ++i) {
    const std::string caption = HtmlEscape(T(kStatisticsLinks[i].caption));
    html += "              <a href=\"" + BasePath + kStatisticsLinks[i].path + "\">" +
            (i == boldLink ? "<b>" + caption + "</b>" : caption) + "</a>\n";
  }
  html += "            </div>\n            <div class=\"containeritemcontent\">\n";
  html += content;
  html += "            </div>\n          </div>\n      </div>\n      </div>\n";
  return html;
}

// A module script is deferred and runs before DOMContentLoaded, so both the chart library and the
// canvas exist when the handler runs. ScriptSafeJson is needed because the browser ends a script
// at its closing tag even inside a JSON string. The canvas id must match the one the script looks
// up, and the page test cuts the configuration out by the text around it.
void TStatisticsHtmlObject::AnswerChart(const std::string& chart, int boldLink) {
  AddHead("<script type=\"module\" src=\"/file/web/chart/chart.js\"></script>");
  AddHead("<script>\n  document.addEventListener('DOMContentLoaded', function() {\n\tvar ctx = "
          "document.getElementById('myChart');\n\t const myChart = new Chart(ctx, " +
          ScriptSafeJson(chart) + ")\n  });\n</script>\n");
  AnswerToolPage(*this, MainHtml("              <canvas id=\"myChart\" width=\"400\" ></canvas>\n", boldLink));
}

void TStatisticsHtmlObject::ShowImportList() {
  const std::string userID = ToolParam(*this, "userid");
  TMultiColumnsHtmlForm form;
  form.SetAction("");
  form.SetSubmitCaption(HtmlEscape(T("Filter")));
  auto* clients = form.Add<TSelectHtmlFormField>(HtmlEscape(T("Clients")), "userid", "");
  // An item is written as value, equals sign, caption. The empty value before the sign means no
  // filter on the client.
  clients->Items.push_back("=" + T("All"));
  auto users = DB->GetDatasetsByFields("USERS", {}, {}, kStatisticsRowCap, "loginname");
  for (size_t i = 0; i < users->Count(); ++i)
    clients->Items.push_back(RowFieldText(users->GetItem(i), "id") + "=" +
                             RowFieldText(users->GetItem(i), "loginname"));
  clients->SelectValue(userID);

  // Counts back from midnight: on 31 March the list starts with 1 March at 00:00.
  std::vector<std::string> params = {FormatDateTime("yyyy-mm-dd hh:nn:ss", DateOf(NowLocal()) - kImportListDays)};
  // The left join keeps imports whose user no longer exists; they appear without a login name.
  std::string sql =
      "SELECT u.loginname, m.medialabel, m.patname, m.mediaadddate, m.mediasenddate, m.receivedfilecount, "
      "m.sendfilecount FROM MEDIASTATISTIC m left join USERS u on (u.id = m.userid) "
      "where (m.mediaadddate >= cast(:fromdate as timestamp))";
  // Condition and parameter are added together, after fromdate, which keeps the values in the
  // order of the placeholders.
  if (!userID.empty()) {
    sql += " and (m.userid = :userid)";
    params.push_back(userID);
  }
  sql += " order by m.mediaadddate DESC";
  auto rows = DB->SelectDatasets(sql, params, kStatisticsRowCap);
  const std::string nameTemplate = Session ? Session->Settings.GetValue("global.personname") : "";
  // Rewrites the names inside the result rows before the table is built over them, so the table
  // shows the formatted form. Null names are left alone.
  for (size_t i = 0; i < rows->Count(); ++i)
    if (TRepDataItem* name = rows->GetItem(i).FieldByName("patname"); name && name->HasValue)
      name->SetAsString(FormatPersonName(name->GetAsString(), nameTemplate));
  // The table works on a plain pointer; rows owns the data and stays in scope until GetHtml has
  // run below.
  THtmlDBTable table(rows.get());
  table.SetFormatSettings(FormatSettings);
  table.SetCssClass("managetable secondlastrighttable");
  table.SetLanguage(Language);
  // The order here is the order of the table's columns, and each field name has to be one the
  // SELECT above returns.
  const std::pair<const char*, const char*> columns[] = {
      {"Client", "loginname"},          {"Media Label", "medialabel"},   {"Patient's Name", "patname"},
      {"Read Date", "mediaadddate"},    {"Send Date", "mediasenddate"}, {"Files on Media", "receivedfilecount"},
      {"Files imported", "sendfilecount"}};
  for (const auto& [caption, field] : columns) table.AddColumn(HtmlEscape(T(caption)), field, false, false);
  AnswerToolPage(*this, MainHtml(form.GetHtml() + table.GetHtml(), 4));
}

// The key is the path part after "admin/" that kStatisticsLinks spells out, so the two must change
// together.
void RegisterStatisticsPage() {
  AdminPages().Register("statistics",
                        [](TDynamicHtmlObject* p) { return std::make_unique<TStatisticsHtmlObject>(p); });
}

}  // namespace vexo
