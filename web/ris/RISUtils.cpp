/*
 * Finds the highest state among the performed steps of a scheduled step, a study or an order, and
 * renders scheduled steps as an HTML list. The lookups by step and by study share one query
 * helper; the lookup by order finds its procedures first and runs the study lookup for their
 * studies. The list does not call these lookups: its SQL joins the performed steps itself, then
 * the rows are merged per step, sorted newest first, cut to a window and written out. States are
 * combined with std::max throughout, so the numeric order of TMPPSStatus decides which one wins.
 * Filters, session and clock must be set before GetHtml, which reads them while rendering.
 */
#include "web/ris/RISUtils.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "db/DBInterface.h"
#include "db/FacadeQueryDB.h"
#include "db/RisQuery.h"
#include "dicom/DataDictionary.h"
#include "dicom/DicomHelpers.h"
#include "dicom/DicomTags.h"
#include "dicom/FileDicomDataset.h"
#include "dicom/PersonName.h"
#include "dicom/QueryKeySets.h"
#include "base/Log.h"
#include "base/StrUtils.h"
#include "base/Translate.h"
#include "session/SessionInfo.h"
#include "web/HttpUtils.h"
#include "web/StringConvert.h"

namespace vexo {

// The text is not trimmed, so " COMPLETED" with a leading blank falls through to mppsNotStarted.
// MPPSStatusNames is indexed by the state and its entries must be upper case to match.
TMPPSStatus MPPSStatusFromText(const std::string& text) {
  const std::string upper = UpperCase(text);
  for (TMPPSStatus state : {mppsInProgress, mppsDiscontinued, mppsCompleted})
    if (upper == MPPSStatusNames[state]) return state;
  return mppsNotStarted;
}

namespace {

// The first value at the path, "" when there is none.
std::string ValueAt(TDicomDataset& dataset, const char* path) {
  TDataElement* element = FindElementByPath(dataset, path);
  return element && element->GetCount() > 0 ? element->GetAsString(0) : std::string();
}

// The highest state over the performed steps whose scheduled step attributes hold
// value at path; with a study, those that name another study are not counted.
TMPPSStatus HighestMPPSStatusAt(const char* path, const std::string& value, TDBInterface& db,
                                const std::string& study = "") {
  TFacadeDicomQueryDB queries(db);
  TMPPSStatusDataset identifier;
  TDataElement* key = FindElementByPath(identifier, path);
  // The path must already exist in the identifier, because the key is looked up and not created. A
  // path it lacks ends as not started without a query.
  if (!key) return mppsNotStarted;
  key->Clear();
  key->AddString(value);
  TDicomDBMPPSFind find(queries);
  auto found = find.FindDicom(identifier);
  TMPPSStatus highest = mppsNotStarted;
  for (int i = 0; found && i < found->GetCount(); ++i) {
    // A performed step that names no study still counts, since it cannot be told to belong
    // elsewhere; only a different, non-empty study excludes it.
    if (!study.empty()) {
      const std::string named = ValueAt(*found->GetItem(i), "00400270_0020000D");
      if (!named.empty() && named != study) continue;
    }
    TDataElement* status = found->GetItem(i)->FindElement(tagPerformedProcedureStepStatus);
    if (status && status->GetCount() > 0) highest = std::max(highest, MPPSStatusFromText(status->GetAsString(0)));
  }
  return highest;
}

// A column that is absent or has no value gives 0, which StepStart then treats as no day or as
// midnight.
TDateTime ColumnDateTime(const TBaseDataset& row, const char* name) {
  TRepDataItem* item = row.FieldByName(name);
  return item && item->HasValue ? item->GetAsDateTime() : 0;
}

// The scheduled start of a step row: the start date's day plus the start time's time of day.
TDateTime StepStart(const TBaseDataset& row) {
  // Each column contributes only its own half: 15 June 2026 and a time column of 09:30 give 15
  // June 2026 09:30, even if the time column also carries a day. With both empty the result is 0,
  // which sorts behind the dated steps.
  return std::floor(ColumnDateTime(row, "dcm400100_400002")) + TimeOf(ColumnDateTime(row, "dcm400100_400003"));
}

}  // namespace

TMPPSStatus GetSPSMPPSStatus(const std::string& spsID, const std::string& studyInstanceUID, TDBInterface& db) {
  if (spsID.empty()) return mppsNotStarted;
  // An empty study would switch the helper's study check off and let any order's step with this ID
  // count. "-" cannot equal a real UID, so only performed steps that name no study remain.
  return HighestMPPSStatusAt("00400270_00400009", spsID, db, studyInstanceUID.empty() ? "-" : studyInstanceUID);
}

std::string ProcedureOrderAccession(TDBInterface& db, const std::string& rp, const std::string& acc) {
  return acc.empty() ? OrderAccessionOfProcedure(db, rp) : acc;
}

TMPPSStatus GetStudyMPPSStatus(const std::string& studyInstanceUID, TDBInterface& db) {
  if (studyInstanceUID.empty()) return mppsNotStarted;
  return HighestMPPSStatusAt("00400270_0020000D", studyInstanceUID, db);
}

// Takes one query for the procedures and another for each procedure that has a study UID. If the
// order's two studies are in progress and completed, the result is completed.
TMPPSStatus GetAccessionMPPSStatus(const std::string& accessionNumber, TDBInterface& db) {
  TFacadeDicomQueryDB queries(db);
  TDicomDBReqProcedureFind find(queries);
  auto identifier = find.CreateEmptyIdentifier();
  TDataElement* key = identifier->FindElement(tagAccessionNumber);
  // The key is added when the empty identifier lacks it, so the search is restricted to this order
  // either way.
  if (!key) key = identifier->AddNewElement(tagAccessionNumber);
  key->Clear();
  key->AddString(accessionNumber);
  auto found = find.FindDicom(*identifier);
  TMPPSStatus highest = mppsNotStarted;
  for (int i = 0; found && i < found->GetCount(); ++i) {
    TDataElement* study = found->GetItem(i)->FindElement(tagStudyInstanceUID);
    if (study && study->GetCount() > 0 && !study->GetAsString(0).empty())
      highest = std::max(highest, GetStudyMPPSStatus(study->GetAsString(0), db));
  }
  return highest;
}

// ---------------------------------------------------------------- the list

void TMWLStatusHtmlList::SetStartDate(TDateTime value) {
  // Cut to the day before comparing, so another time on the day already held changes nothing. On a
  // fresh list 0 equals the initial StartDate and leaves the filter off; once on, this method does
  // not turn it off again.
  value = std::floor(value);
  if (value == StartDate) return;
  StartDate = value;
  FilterByDate = true;
}

// Language and formats are copied here, but Layout and the settings are read through the pointer
// during rendering, so the session must outlive GetHtml. Passing null keeps the language and
// formats already held.
void TMWLStatusHtmlList::SetSession(TSessionInfo* session) {
  if (session == Session) return;
  Session = session;
  if (session) {
    Language = session->Language;
    FormatSettings = session->FormatSettings;
  }
}

std::string TMWLStatusHtmlList::Translated(const std::string& text) const {
  return TranslateOrKeep(text, Language);
}

// The result is already escaped and goes into the HTML as it is; escaping it again would show the
// entities as text.
std::string TMWLStatusHtmlList::Label(uint32_t tag) const {
  return HtmlEscape(Translated(DataDictionary().GetName(tag)));
}

// Both arrays follow the order of TMPPSStatus and must change together with it. Title and icon are
// returned unescaped, and GetHtml escapes them.
void TMWLStatusHtmlList::GetStatusIconAndTitle(TMPPSStatus state, std::string& title, std::string& icon) const {
  static const char* const kFiles[] = {"roundred.png", "roundyellow.png", "roundblack.png", "roundgreen.png"};
  static const char* const kTitles[] = {"Not started", "In progress", "Discontinued", "Completed"};
  const size_t index = std::min<size_t>(state, 3);
  icon = (Session ? Session->Layout : std::string()) + kFiles[index];
  title = Translated(kTitles[index]);
}

// Normally the last maxCount rows are shown: 12 rows and a window of 8 give 4 to 11. If more than
// maxCount rows date from today on, the window starts behind the last future row: 6 future, 4
// today and 2 past give 6 to 11. When all rows are dated today the first rule applies again, as
// the second would start at 0 and show all 12.
void MWLStatusWindow(const std::vector<TDateTime>& startDays, TDateTime today, int maxCount, int& first, int& last) {
  const int count = static_cast<int>(startDays.size());
  last = count - 1;
  int fromToday = 0, firstPast = -1, lastFuture = -1;
  for (int i = 0; i < count; ++i) {
    if (startDays[i] >= today) ++fromToday;
    if (startDays[i] < today && firstPast < 0) firstPast = i;
    if (startDays[i] > today) lastFuture = i;
  }
  if ((firstPast < 0 && lastFuture < 0) || fromToday <= maxCount)
    first = std::max(0, count - maxCount);
  else
    first = std::max(0, lastFuture + 1);
}

void TMWLStatusHtmlList::GetHtml(std::string& html, TDBInterface& db, int maxCount) {
  // Cleared before the query, so a database exception leaves the caller an empty string and no
  // half-written box.
  html.clear();
  const TDateTime today = std::floor(clock_ ? clock_->Now() : NowLocal());
  std::vector<std::string> params;
  std::string conditions;
  if (!PatientID.empty()) {
    conditions = "(p.id = :0)";
    params.push_back("0=" + PatientID);
  }
  if (FilterByDate) {
    // Placeholders are numbered by the parameters bound so far: with a patient the bounds are :1
    // and :2, without one :0 and :1. The name without its colon keys the value in the list.
    const std::string upper = ":" + std::to_string(params.size());
    params.push_back(upper.substr(1) + "=" + FormatDateTime("yyyy-mm-dd", today) + " 00:00:00");
    const std::string lower = ":" + std::to_string(params.size());
    params.push_back(lower.substr(1) + "=" + FormatDateTime("yyyy-mm-dd", StartDate) + " 00:00:00");
    if (!conditions.empty()) conditions += " and ";
    conditions += "sps.dcm400100_400002 <= " + upper + " and sps.dcm400100_400002 >= " + lower + " ";
  }
  // Procedures are joined on accession number and procedure ID together, since two orders may both
  // use procedure ID "1". The left join keeps steps with no performed step. A performed step
  // matches by step ID when its study is null or the same, or else by study, station and start
  // date.
  std::string sql =
      "SELECT m.DCM400252, p.dcm100010, p.id, rp.dcm20000D, sps.dcm400100_080060, sps.dcm400100_400001, "
      "sps.dcm400100_400002, sps.dcm400100_400003, sps.dcm400100_400007, sps.dcm400100_400009, rp.dcm401001, "
      "rp.dcm080050, sps.id spsrowid "
      "FROM SCHEPROCSTEP sps inner join REQUESPROCED rp on (rp.dcm080050 = sps.dcm080050 and "
      "rp.dcm401001 = sps.dcm401001) "
      "inner join IMAGSERVREQU isr on (isr.dcm080050 = rp.dcm080050) "
      "inner join PATIENTS p on (p.id = isr.SERVERPATID) "
      "left join MPPS m on ((sps.DCM400100_400009 = m.DCM400270_400009) and ((m.DCM400270_20000D is null) or "
      "(rp.DCM20000D = m.DCM400270_20000D))) or ((rp.DCM20000D = m.DCM400270_20000D) and "
      "(sps.DCM400100_400001 = m.dcm400241) and (m.dcm400244 = sps.dcm400100_400002)) ";
  if (!conditions.empty()) sql += " where " + conditions;
  sql += " order by sps.DCM400100_400002 desc, sps.DCM400100_400003 desc";
  ServerLog().Debug("sql: " + sql);
  auto rows = db.SelectDatasetsWithParamList(sql, &params, 10000);

  // A step that several performed steps name comes once per match; it is listed
  // once, with the highest state.
  struct TStepRow {
    // Points into rows, which must stay alive until the last step is written.
    const TBaseDataset* row;
    TMPPSStatus state;
    TDateTime start;
  };
  std::vector<TStepRow> sorted;
  std::map<std::string, size_t> seen;
  for (size_t i = 0; rows && i < rows->Count(); ++i) {
    const TBaseDataset& row = rows->GetItem(i);
    const TMPPSStatus state = MPPSStatusFromText(RowFieldText(row, "dcm400252"));
    // seen holds indexes into sorted, so merging has to finish before the sort moves the entries.
    // A step joined to a discontinued and a completed performed step stays one entry, marked
    // completed.
    auto [at, added] = seen.emplace(RowFieldText(row, "spsrowid"), sorted.size());
    if (!added) {
      sorted[at->second].state = std::max(sorted[at->second].state, state);
      continue;
    }
    sorted.push_back({&row, state, StepStart(row)});
  }
  // Sorts by the combined start, the same value that is displayed; equal starts keep the order of
  // the query. MWLStatusWindow relies on newest first.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const TStepRow& a, const TStepRow& b) { return a.start > b.start; });

  int first = 0, last = static_cast<int>(sorted.size()) - 1;
  if (maxCount != kAllRows) {
    std::vector<TDateTime> days;
    // Whole days are needed here: with its time kept, a step at 09:30 today would be greater than
    // today and count as future.
    for (const TStepRow& step : sorted) days.push_back(DateOf(step.start));
    MWLStatusWindow(days, today, maxCount, first, last);
  }

  html += "<div class=\"containeritem\">\n";
  html += "<div class=\"header\">\n";
  html += "<h3>" + HtmlEscape(Translated("Procedure Steps")) + "</h3>\n";
  html += HtmlEscape(Translated("Total")) + ": " + std::to_string(sorted.size()) + "\n";
  html += "</div>\n";
  html += "<div class=\"containeritemcontent\">\n";
  const std::string nameFormat = Session ? Session->Settings.GetValue("global.personname") : "";
  // With no rows first is 0 and last is -1, so only the header with a total of 0 is written.
  for (int i = first; i <= last; ++i) {
    const TBaseDataset& row = *sorted[static_cast<size_t>(i)].row;
    const TMPPSStatus state = sorted[static_cast<size_t>(i)].state;
    std::string title, icon;
    GetStatusIconAndTitle(state, title, icon);
    const TDateTime start = sorted[static_cast<size_t>(i)].start;
    const std::string startText = ShowDate ? DateTimeToStrEx(start, FormatSettings) : TimeToStrEx(start, FormatSettings);
    // Only a step with nothing performed links to the edit page; the others open the dataset page.
    // The separators are written as &amp; because the link goes into the href without further
    // escaping.
    std::string link = BaseUrl + (state == mppsNotStarted ? "ris/schproste/edit?" : "ris/schproste/dataset?") +
                       "00400100_00400009=" + UrlEncode(RowFieldText(row, "dcm400100_400009"));
    const std::string procedure = RowFieldText(row, "dcm401001");
    const std::string serverPatID = RowFieldText(row, "id");
    // The step ID is unique only within its order, so the procedure ID and accession number go
    // along to identify the step.
    if (!procedure.empty())
      link += "&amp;00401001=" + UrlEncode(procedure) + "&amp;00080050=" + UrlEncode(RowFieldText(row, "dcm080050"));
    if (!serverPatID.empty()) link += "&amp;SERVERPATID=" + UrlEncode(serverPatID);
    if (!BackUrl.empty()) link += "&amp;backurl=" + UrlEncode(BackUrl);
    html += "<div class=\"contentitem\">\n";
    html += "<img src=\"/file?name=web/" + HtmlEscape(icon) + "\" alt=\"status\" title=\"" + HtmlEscape(title) +
            "\">\n";
    html += "<strong><a href=\"" + link + "\">" + HtmlEscape(startText) + "</a></strong>\n";
    // The patient's name and link are left out when the list is already limited to one patient.
    if (PatientID.empty()) {
      html += Label(tagPatientName) + ": <strong><a href=\"" + BaseUrl + "ris/rispat/details?SERVERPATID=" +
              UrlEncode(serverPatID) + "\">" +
              HtmlEscape(FormatPersonName(RowFieldText(row, "dcm100010"), nameFormat)) + "</a></strong>";
    }
    html += Label(tagScheduledStationAETitle) + ": <strong>" + HtmlEscape(RowFieldText(row, "dcm400100_400001")) +
            "</strong>, " + Label(tagModality) + ": <strong>" + HtmlEscape(RowFieldText(row, "dcm400100_080060")) +
            "</strong>, " + HtmlEscape(Translated("Description")) + ": <strong>" +
            HtmlEscape(RowFieldText(row, "dcm400100_400007")) + "</strong>.</div>\n";
  }
  html += "</div>\n";
  html += "</div>\n";
}

}  // namespace vexo
