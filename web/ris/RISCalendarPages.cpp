/*
 * Serves two calendar pages, one for worklist steps and one for visits, and the booking that
 * starts from them. A slot in the calendar leads to a patient search, and the patient picked there
 * links on to the form that makes the booking. The base class dispatches the function name, draws
 * the page and carries the parameters, while the derived classes supply the filters, the database
 * query and the links. What one request must tell the next travels in the URL: the booking values,
 * the filters and a backurl for the way back. Name ties a page to its settings and to its own
 * address.
 */
#include "web/ris/RISCalendarPages.h"

#include <cmath>
#include <cstdlib>

#include "db/DBInterface.h"
#include "db/DicomDBFind.h"
#include "dicom/DicomHelpers.h"
#include "dicom/PersonName.h"
#include "base/Exceptions.h"
#include "base/Rounding.h"
#include "session/SessionInfo.h"
#include "web/HttpUtils.h"
#include "web/StringConvert.h"
#include "web/ris/RISRootHtmlObject.h"

namespace vexo {

namespace {

// Integer text, or false (no sign-only, no trailing characters).
bool CalPageInt(const std::string& text, int64_t& out) {
  // For empty text strtoll stops at the terminating zero, so the check below would accept it as 0.
  if (text.empty()) return false;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  // A lone "-" converts nothing and leaves end on the sign, and "12x" leaves it on the "x", so
  // both are refused.
  if (!end || *end != '\0') return false;
  // Written only on success: after a failure the caller still has the value it started with.
  out = v;
  return true;
}

// "all" is the value of the select boxes' first option. Like an empty value it means that the
// query gets no condition.
bool CalPageFilterOn(const std::string& value) { return !value.empty() && value != "all"; }

// A column's text; empty for NULL.
std::string CalPageText(TBaseDataset& row, size_t column) {
  return row.GetItem(column).HasValue ? row.GetItem(column).GetAsString() : std::string();
}

// Start from a date and a time column; the length to the stored end when both
// end columns hold values, else the default.
TDateTime CalPageStart(TBaseDataset& row, size_t dateColumn, size_t timeColumn) {
  // A date-time counts days, with the time of day as the fraction: day 45000 and 09:00 give
  // 45000.375. DateOf and TimeOf drop the other half of each column, so a time column that also
  // holds a date doesn't shift the day. A NULL date counts as 0 and a NULL time as midnight.
  return (row.GetItem(dateColumn).HasValue ? DateOf(row.GetItem(dateColumn).GetAsDateTime()) : 0) +
         (row.GetItem(timeColumn).HasValue ? TimeOf(row.GetItem(timeColumn).GetAsDateTime()) : 0);
}

// The result is in days, as is def. A start of 45000.375 and an end of 45000.40625 give 0.03125,
// which is 45 minutes. One missing end column is enough to fall back to def, since half an end
// would give a meaningless length.
double CalPageDuration(TBaseDataset& row, size_t dateColumn, size_t timeColumn, TDateTime start, double def) {
  if (!row.GetItem(dateColumn).HasValue || !row.GetItem(timeColumn).HasValue) return def;
  return CalPageStart(row, dateColumn, timeColumn) - start;
}

std::string CalPageDate(TDateTime day) { return FormatDateTime("yyyy-mm-dd", day); }

// The query of an address from its form for HTML attributes: the way back is
// followed as an address (a redirect), where "&amp;" would become part of a name.
// The values are URL-encoded, so every "&amp;" is a separator.
std::string CalPageUrlQuery(const std::string& htmlQuery) {
  std::string query;
  for (size_t at = 0; at < htmlQuery.size();) {
    // Near the end of the text compare sees fewer than five characters and reports a difference,
    // so a short tail is copied character by character.
    if (htmlQuery.compare(at, 5, "&amp;") == 0) {
      query += '&';
      at += 5;
    } else {
      query += htmlQuery[at++];
    }
  }
  return query;
}

// The request value as an integer; EConvertError for any other text.
int64_t CalPageIntParam(const std::string& text) {
  int64_t v = 0;
  if (!CalPageInt(text, v)) throw EConvertError("'" + text + "' is not a valid integer value");
  return v;
}

// Adds value to the element at path (the definition data sets hold it empty, so
// the value becomes its first).
void CalPageAddDateTime(TDicomDataset& dataset, const char* path, TDateTime value) {
  // A path that isn't in the data set is skipped without an error, so a definition may leave the
  // element out.
  if (TDataElement* element = FindElementByPath(dataset, path)) element->AddDateTime(value);
}

}  // namespace

// ------------------------------------------------------------------ base

TRISBaseCalanderHtmlObject::TRISBaseCalanderHtmlObject(TDynamicHtmlObject* parent) : TExtendedRisHtmlObject(parent) {
  // The derived constructors run after this one and put their own page name here.
  Name = "basecal";
  // The same booking names that JoinAppointmentParams writes into a link, apart from backurl.
  for (const char* carried : {"date", "time", "physician", "modality"}) CarriedFields.push_back(carried);
}

// Reads for example "mwlcal.firsthour". Text that is empty or not an integer gives def silently,
// whereas a malformed date in a request raises an exception.
int TRISBaseCalanderHtmlObject::IntSetting(const std::string& suffix, int def) const {
  int64_t v = 0;
  return CalPageInt(Setting(Name + "." + suffix), v) ? static_cast<int>(v) : def;
}

// The date is written even when it is empty, so the result is never empty and callers can put a
// separator in front of it unchecked. The other values are left out when empty. Date 45000 and
// time 540 give "date=45000", the separator and "time=540".
std::string TRISBaseCalanderHtmlObject::JoinAppointmentParams(const char* separator) const {
  std::string text = "date=" + UrlEncode(Param("date"));
  for (const char* name : {"time", "physician", "modality", "backurl"}) {
    const std::string value = Param(name);
    if (!value.empty()) text += separator + std::string(name) + "=" + UrlEncode(value);
  }
  return text;
}

std::string TRISBaseCalanderHtmlObject::GetAppointmentParams() const { return JoinAppointmentParams("&amp;"); }
// For addresses that are followed directly, such as RedirectUrl; the method above is for links
// inside HTML.
std::string TRISBaseCalanderHtmlObject::GetAppointmentParamsURL() const { return JoinAppointmentParams("&"); }

std::string TRISBaseCalanderHtmlObject::AppointmentBackParam(const THtmlCalendar& calendar) {
  // The range is an index into CalendarRangeNames, so that array must keep the order of the enum.
  const std::string back = "ris/" + Name + "/?caldate=" + std::to_string(RoundHalfEven(calendar.Date)) +
                           "&calrange=" + CalendarRangeNames[static_cast<size_t>(calendar.Range)] + "&" +
                           CalPageUrlQuery(GetFilterParams());
  // Encoded as a whole although the filter values inside are encoded already: otherwise the
  // separators in the back address would end the backurl parameter early.
  return "backurl=" + UrlEncode(back);
}

// Draws one hit of the patient search as a link into the booking. The target comes from the
// derived class and goes into the attribute as it is, so GetAddAppointmentURL has to return it
// with separators escaped for HTML.
std::string TRISBaseCalanderHtmlObject::RenderResultItem(TDicomDataset& dataset, const std::string&) {
  const std::string name = GetElementDisplayText(dataset.FindElement(tagPatientName), 0);
  const std::string description =
      RenderResultFields(dataset, TDicomTagArray{tagPatientBirthDate, tagPatientSex}, true, false);
  return "<div class=\"detaillistblock\">\n<div class=\"level0\">\n<a href=\"" + GetAddAppointmentURL(dataset) +
         "\">" + name + "</a>\n<div class=\"description\">\n" + description + "\n</div>\n</div>\n</div>\n";
}

// Puts the slot chosen in the calendar into new data sets; a null pointer skips that data set. The
// date parameter is a day number and the time parameter counts minutes after midnight, so 540
// becomes 540 / 1440 = 0.375, which is 09:00.
void TRISBaseCalanderHtmlObject::ApplyAppointmentDefaults(TDicomDataset* request, TDicomDataset* procedure,
                                                          TDicomDataset* step) {
  const std::string date = Param("date"), time = Param("time");
  const bool hasDate = !date.empty(), hasTime = !time.empty();
  // Both parameters are converted before anything is written, so malformed text raises its
  // exception while the data sets are still unchanged.
  const TDateTime day = hasDate ? static_cast<double>(CalPageIntParam(date)) : 0;
  const TDateTime t = hasTime ? static_cast<double>(CalPageIntParam(time)) / 1440.0 : 0;
  if (request) {
    if (hasDate) CalPageAddDateTime(*request, "00402004", day);
    if (hasTime) CalPageAddDateTime(*request, "00402005", t);
  }
  if (procedure) {
    if (hasDate) CalPageAddDateTime(*procedure, "00080020", day);
    if (hasTime) CalPageAddDateTime(*procedure, "00080030", t);
  }
  // The step's end is computed from its start day, so without a date the step gets nothing, not
  // even a time that was given.
  if (!step || !hasDate) return;
  CalPageAddDateTime(*step, "00400100_00400002", day);
  if (!hasTime) {
    // With a day but no time, the step ends on the day it starts and both times stay empty.
    CalPageAddDateTime(*step, "00400100_00400004", day);
    return;
  }
  CalPageAddDateTime(*step, "00400100_00400003", t);
  const TDateTime end = day + t + DefaultDuration();
  // The end is split again because it may fall on the next day. Day 45000 at 23:45 plus a default
  // of 30 minutes gives day 45001 and 00:15.
  const double endDay = std::trunc(end);
  CalPageAddDateTime(*step, "00400100_00400004", endDay);
  CalPageAddDateTime(*step, "00400100_00400005", end - endDay);
}

// Draws the whole page. The date and range are settled first, then the calendar gets its links and
// appointments, and the small navigation calendar is set to the same date, range and filter.
void TRISBaseCalanderHtmlObject::ShowCalendar() {
  AddHead("<link rel=\"stylesheet\" href=\"" +
          HtmlEscape(BasePath + "file?name=web/" + PageLayout() + "calendar.css") +
          "\">\n");
  std::string view = Param("calrange");
  // The range in the request wins over the configured one.
  if (view.empty()) view = Setting(Name + ".calrange");
  const std::string calDate = Param("caldate");
  // Used when the request names no day.
  TDateTime day = Now();
  if (!calDate.empty()) {
    int64_t v = 0;
    if (!CalPageInt(calDate, v)) throw EConvertError("'" + calDate + "' is not a valid integer value");
    day = static_cast<double>(v);
  }
  const std::string filter = GetFilterParams();
  const int firstHour = IntSetting("firsthour", 9);
  const int lastHour = IntSetting("lasthour", 16);

  THtmlCalendar calendar;
  calendar.SetFormatSettings(FormatSettings);
  calendar.SetDate(day);
  calendar.SetLanguage(Language);
  calendar.TimeRange.SetFirstHour(static_cast<THour>(firstHour));
  calendar.TimeRange.SetLastHour(static_cast<THour>(lastHour));
  calendar.SetRange(GetCalendarRange(view));
  calendar.SetHeight(Setting(Name + ".calheight"));
  // A reader's calendar links nowhere: every booking link would be refused. Without a
  // URL the bands above and below the hours have no link either.
  const bool writer = Session && Session->HasRight("ris_writeto");
  if (writer) calendar.SetURL("addappointment");
  calendar.SetReadOnly(!writer);
  if (!filter.empty()) calendar.Params.push_back(filter);
  // Holds the date as it was requested, not the resolved day: a calendar opened without a date
  // returns to the current day, whichever that is by then.
  std::string back = "calrange=" + UrlEncode(view) + "&caldate=" + UrlEncode(calDate);
  if (!filter.empty()) back += "&" + CalPageUrlQuery(filter);
  calendar.Params.push_back("backurl=" + UrlEncode("ris/" + Name + "/?" + back));
  // Has to follow SetDate and SetRange, because the loaders derive their query window and the
  // appointments' back address from the calendar's date and range.
  LoadAppointments(calendar);

  THtmlNavCalendar nav;
  nav.SetFormatSettings(FormatSettings);
  nav.SetDate(day);
  nav.SetRange(GetCalendarRange(view));
  nav.SetLanguage(Language);
  if (!filter.empty()) nav.Params.push_back(filter);

  // Built before the try block, so a failure while rendering the calendar reaches
  // CallCalendarFunction and is reported as an error.
  const std::string content = "<div class=\"calendartools\">\n" + nav.GetHtml() + GetFilterForm(view, calDate) +
                              "</div>\n" + calendar.GetHtml();
  ResultType = hrString;
  ContentType = "text/html";
  try {
    AddBodyMain(GetCalendarTitle());
    AddBodyMain(content);
    ResultString = BuildPage();
  } catch (const std::exception&) {
    // If the surrounding page can't be built, the user still gets the bare calendar, without title
    // and frame.
    ResultString = content;
  }
}

// The request wins over the page's setting. Because an empty value falls back to the setting, only
// an explicit "all" can lift a configured default filter.
std::string TRISBaseCalanderHtmlObject::FilterValue(const std::string& name) const {
  const std::string v = Param(name);
  return v.empty() ? Setting(Name + "." + name) : v;
}

// Shared body of the derived classes' entry points; className only serves the error text.
THtmlObjectErrors TRISBaseCalanderHtmlObject::CallCalendarFunction(const std::string& functionName,
                                                                  const char* className) {
  // The inherited handling runs before the dispatch. Its result isn't used, and an exception from
  // it isn't caught here.
  TCommonRisHtmlObject::CallFunctionAndSetResultType(functionName);
  const bool writer = Session && Session->HasRight("ris_writeto");
  try {
    // False stands for an unknown name and also for a writing function requested without the
    // right, so both are answered as not found.
    if (!CallCommonFunction(functionName, writer)) {
      ErrorMessage = "Function not found: " + functionName;
      return heNotFound;
    }
    return heNone;
  } catch (const std::exception& e) {
    ErrorMessage = std::string("Exception in ") + className + ".CallFunctionAndSetResultType. Message: " + e.what();
    return heException;
  }
}

// Maps a function name to its action. The first group needs no write right and draws the calendar,
// which picks up changed filters from the parameters; the rest falls through to false unless
// writer is set.
bool TRISBaseCalanderHtmlObject::CallCommonFunction(const std::string& functionName, bool writer) {
  if (functionName.empty() || functionName == "modalities" || functionName == "physicians") {
    ShowCalendar();
  } else if (writer && functionName == "query") {
    // The search only picks the patient of a booking; its results link into it.
    LoadSearchFields("rispat");
    ShowPatientSearch();
  } else if (writer && functionName == "addappointment") {
    AddAppointment();
  } else if (writer && (functionName == "add" || functionName == "edit")) {
    // Must come before the form is built. Name keeps this value afterwards, so settings read
    // through FilterValue or IntSetting would from here on be those of "rispat".
    Name = "rispat";  // the patient page's display-field layout
    ShowPatientForm(functionName == "add" ? etInsert : etEdit);
  } else if (writer && (functionName == "insert" || functionName == "update")) {
    SavePatient(functionName == "insert" ? etInsert : etEdit);
  } else {
    return false;
  }
  return true;
}

// Fills in what both calendars share; the caller adds the title and the hidden fields.
void TRISBaseCalanderHtmlObject::FillPhysicianBox(TPhysicianSelectBox& box, const std::string& selected) {
  box.SetFormName("physician");
  box.SetSelectName("physician");
  box.SetSelectedValue(selected);
  box.SetSubmitCaption(T("Change"));
  box.Options.emplace_back("all", T("All"));
  auto people = Database().SelectDatasetsWithParamList(
      "select realname from users where useinris = 't' order by realname", nullptr, kRisQueryRowCap);
  const std::string nameTemplate = Setting("global.personname");
  for (size_t i = 0; people && i < people->Count(); ++i) {
    const std::string name = CalPageText(people->GetItem(i), 0);
    // The option's value is the name as stored, because the loaders compare it with the database
    // column. Only the label is formatted.
    box.Options.emplace_back(name, FormatPersonName(name, nameTemplate));
  }
}

// ------------------------------------------------------------ worklist calendar

TRISMWLCalHtmlObject::TRISMWLCalHtmlObject(TDynamicHtmlObject* parent) : TRISBaseCalanderHtmlObject(parent) {
  Name = "mwlcal";
}

std::string TRISMWLCalHtmlObject::Physician() const { return FilterValue("physician"); }
// Despite the parameter's name the value is a station's AE title: GetFilterForm offers AE titles,
// and LoadAppointments compares it with the step's station column.
std::string TRISMWLCalHtmlObject::Station() const { return FilterValue("modality"); }

THtmlObjectErrors TRISMWLCalHtmlObject::CallFunctionAndSetResultType(const std::string& functionName) {
  return CallCalendarFunction(functionName, "TRISMWLCalHtmlObject");
}

void TRISMWLCalHtmlObject::RenderBeforeChildren() {
  const std::string top = HtmlEscape(T("Modality Worklist"));
  // Only a user with the write right gets the drop-down, and not during the patient search.
  // Otherwise the entry is a plain link to the calendar.
  if (OnRequestPath && Session && Session->HasRight("ris_writeto") && CurrentFunction != "query") {
    AddModelMenuItem(top, "", "", OnRequestPath);
    AddModelMenuItem(HtmlEscape(T("Calendar")), "", BasePath + "ris/mwlcal/", OnRequestPath, {top});
    AddModelMenuItem(HtmlEscape(T("Add Patient")), "",
                     BasePath + "ris/mwlcal/add?" + GetAppointmentParams() + "&amp;backurl=" + UrlEncode(Param("backurl")),
                     true, {top});
  } else {
    AddModelMenuItem(top, "", BasePath + "ris/mwlcal/", OnRequestPath);
  }
}

void TRISBaseCalanderHtmlObject::AddAppointment() {
  // Once a patient is given there is no need to search. Without one the user is sent to the
  // search, and the slot's values go along so that the results can link back into this booking.
  if (!Param("SERVERPATID").empty()) return;
  ResultType = hrRedirect;
  RedirectUrl = "query?" + GetAppointmentParamsURL();
}

// Goes into an HTML attribute, so its separators are escaped. GetResultItemLink below builds the
// same target with plain separators.
std::string TRISMWLCalHtmlObject::GetAddAppointmentURL(TDicomDataset& dataset) {
  return "addappointselecttype?" + GetDatasetPatientParam(dataset) + "&amp;" + GetAppointmentParams();
}

std::string TRISMWLCalHtmlObject::GetResultItemLink(TDicomDataset& dataset, const std::string& backUrl) {
  return "addappointselecttype?" + GetDatasetPatientParam(dataset) + "&" + GetAppointmentParamsURL() +
         "&backurl=" + UrlEncode(backUrl);
}

// Returns the form with escaped separators; CalPageUrlQuery turns it back for addresses. "all" is
// passed on like other values: if it were dropped, the next request would fall back to the
// configured filter.
std::string TRISMWLCalHtmlObject::GetFilterParams() {
  const std::string p = Physician(), s = Station();
  std::string text;
  if (!p.empty()) text = "physician=" + UrlEncode(p);
  if (!s.empty()) text += (text.empty() ? "" : "&amp;") + std::string("modality=") + UrlEncode(s);
  return text;
}

std::string TRISMWLCalHtmlObject::GetCalendarTitle() { return "<h2>" + HtmlEscape(T("Modality Worklist")) + "</h2>\n"; }

void TRISMWLCalHtmlObject::LoadAppointments(THtmlCalendar& calendar) {
  const TCalendarWindow window = CalendarWindowOf(calendar.Date, calendar.Range);
  std::vector<std::string> conditions, values;
  const std::string physician = Physician(), station = Station();
  if (CalPageFilterOn(physician)) {
    conditions.push_back("(sps.dcm400100_400006 = :0)");
    // The filter text is handed over as a parameter value, numbered like its placeholder, and
    // isn't pasted into the SQL.
    values.push_back("0=" + physician);
  }
  if (CalPageFilterOn(station)) {
    conditions.push_back("(sps.dcm400100_400001 = :1)");
    values.push_back("1=" + station);
  }
  // The loop below reads columns by position, so their order must not change. dcm400100_400006 is
  // selected twice, at 2 and 8, which puts the modality at 9. The inner joins leave out steps that
  // lack a procedure, a request or a patient.
  std::string sql =
      "SELECT p.dcm100010, p.id, sps.dcm400100_400006, sps.dcm400100_400001, sps.dcm400100_400002, "
      "sps.dcm400100_400003, sps.dcm400100_400004, sps.dcm400100_400005, sps.dcm400100_400006, "
      "sps.dcm400100_080060, sps.dcm400100_400009, sps.dcm080050, sps.dcm401001 FROM SCHEPROCSTEP sps "
      "inner join REQUESPROCED rp on (rp.dcm080050 = sps.dcm080050 and rp.dcm401001 = sps.dcm401001) "
      "inner join IMAGSERVREQU isr on (isr.dcm080050 = rp.dcm080050) "
      "inner join PATIENTS p on (p.id = isr.SERVERPATID) "
      "where (sps.dcm400100_400002 >= cast('" + CalPageDate(window.firstDay) +
      "' as timestamp) and sps.dcm400100_400002 <= cast('" + CalPageDate(window.lastDay) + "' as timestamp))";
  for (const auto& c : conditions) sql += " and " + c;
  // Placeholders bind by position: each present condition takes its own value.
  auto rows = Database().SelectDatasetsWithParamList(sql, &values, kRisQueryRowCap);
  // The same for all appointments of the page, so it is built once.
  const std::string back = AppointmentBackParam(calendar);
  const std::string nameTemplate = Setting("global.personname");
  const double defaultDuration = DefaultDuration();
  for (size_t i = 0; rows && i < rows->Count(); ++i) {
    TBaseDataset& row = rows->GetItem(i);
    auto a = std::make_unique<TMWLAppointment>();
    a->SetPatientName(FormatPersonName(CalPageText(row, 0), nameTemplate));
    a->SetRowId(CalPageText(row, 1));
    a->SetPerformingPhysician(FormatPersonName(CalPageText(row, 2), nameTemplate));
    a->SetStationAETitle(CalPageText(row, 3));
    a->SetModality(CalPageText(row, 9));
    // Columns 4 and 5 hold the start, 6 and 7 the end.
    const TDateTime start = CalPageStart(row, 4, 5);
    a->SetStart(start);
    a->SetDuration(CalPageDuration(row, 6, 7, start, defaultDuration));
    a->SetURL("/ris/schproste/edit");
    a->Params.push_back("00400100_00400009=" + UrlEncode(CalPageText(row, 10)));
    a->Params.push_back("SERVERPATID=" + UrlEncode(CalPageText(row, 1)));
    // Already a complete, encoded name and value; encoding it again would spoil it.
    a->Params.push_back(back);
    a->Params.push_back("00080050=" + UrlEncode(CalPageText(row, 11)));
    a->Params.push_back("00401001=" + UrlEncode(CalPageText(row, 12)));
    calendar.Appointments.Add(std::move(a));
  }
}

std::string TRISMWLCalHtmlObject::GetFilterForm(const std::string& calRange, const std::string& calDate) {
  const std::string physician = Physician(), station = Station();
  TSelectBox stations;
  stations.SetFormName("modality");
  stations.SetTitle(HtmlEscape(T("Modalities")));
  stations.SetSelectName("modality");
  stations.SetSelectedValue(station);
  stations.SetSubmitCaption(T("Change"));
  stations.Options.emplace_back("all", T("All"));
  auto rows = Database().SelectDatasetsWithParamList(
      "select aetitle, realname, modality from users where usertype = 'DICOMModality' order by aetitle", nullptr,
      kRisQueryRowCap);
  for (size_t i = 0; rows && i < rows->Count(); ++i) {
    TBaseDataset& row = rows->GetItem(i);
    // The AE title is the value that gets submitted. The label reads for example "CT1 - Station
    // name: Room 2 - CT".
    stations.Options.emplace_back(CalPageText(row, 0), CalPageText(row, 0) + " - " + T("Station name") + ": " + CalPageText(row, 1) +
                                                    " - " + CalPageText(row, 2));
  }
  // Each box is a form of its own, so it carries the other box's current choice along with the
  // range and date. Without these fields, changing the station would lose the chosen physician,
  // and the reverse.
  stations.HiddenFields = {{"calrange", calRange}, {"caldate", calDate}, {"physician", physician}};

  TPhysicianSelectBox physicians;
  physicians.SetTitle(HtmlEscape(T("Performing Physician")));
  FillPhysicianBox(physicians, physician);
  physicians.HiddenFields = {{"calrange", calRange}, {"caldate", calDate}, {"modality", station}};
  return stations.GetHtml() + physicians.GetHtml();
}

// ------------------------------------------------------------ visit calendar

TRISVisitCalHtmlObject::TRISVisitCalHtmlObject(TDynamicHtmlObject* parent) : TRISBaseCalanderHtmlObject(parent) {
  Name = "visitcal";
}

std::string TRISVisitCalHtmlObject::Physician() const { return FilterValue("physician"); }

THtmlObjectErrors TRISVisitCalHtmlObject::CallFunctionAndSetResultType(const std::string& functionName) {
  return CallCalendarFunction(functionName, "TRISVisitCalHtmlObject");
}

void TRISVisitCalHtmlObject::RenderBeforeChildren() {
  const std::string top = HtmlEscape(T("Visits"));
  // An entry with entries below it is a drop-down, which carries no link of its own
  // (the page frame refuses one): the calendar's link moves into the drop-down, as
  // on the worklist calendar.
  if (OnRequestPath && Session && Session->HasRight("ris_writeto") && CurrentFunction != "query") {
    AddModelMenuItem(top, "", "", OnRequestPath);
    AddModelMenuItem(HtmlEscape(T("Calendar")), "", BasePath + "ris/visitcal/", OnRequestPath, {top});
    AddModelMenuItem(HtmlEscape(T("Add Patient")), "",
                     BasePath + "ris/visitcal/add?" + GetAppointmentParams() + "&amp;backurl=" +
                         UrlEncode(Param("backurl")),
                     true, {top});
  } else {
    AddModelMenuItem(top, "", BasePath + "ris/visitcal/", OnRequestPath);
  }
}

// Turns the slot into start and end values for the visit form. Day 45000 with minute 600 starts at
// 10:00, and with a default length of half an hour ends at 10:30. A missing time counts as
// midnight, and without a date no time values are sent.
std::string TRISVisitCalHtmlObject::GetVisitParamsURL(TDicomDataset& dataset) {
  std::string text = GetDatasetPatientParam(dataset);
  const std::string date = Param("date"), time = Param("time");
  if (!date.empty()) {
    int64_t d = 0, m = 0;
    if (!CalPageInt(date, d)) throw EConvertError("'" + date + "' is not a valid integer value");
    if (!time.empty() && !CalPageInt(time, m)) throw EConvertError("'" + time + "' is not a valid integer value");
    const TDateTime t = static_cast<double>(d) + static_cast<double>(m) / 1440.0;
    const TDateTime end = t + DefaultDuration();
    // Dates and times are written in the format of FormatSettings, so the visit page has to read
    // them with the same settings.
    text += "&00380020=" + UrlEncode(DateToStrEx(t, FormatSettings)) + "&00380021=" +
            UrlEncode(TimeToStrEx(t, FormatSettings)) + "&00380030=" + UrlEncode(DateToStrEx(end, FormatSettings)) +
            "&00380032=" + UrlEncode(TimeToStrEx(end, FormatSettings));
  }
  const std::string physician = Param("physician");
  // "all" is a filter choice and not a person, so it must not end up as the visit's physician.
  // Only the request counts here, not the configured default.
  if (CalPageFilterOn(physician)) text += "&00080090=" + UrlEncode(physician);
  return text;
}

// Escapes each separator of the plain form. The input must not be escaped already, or its
// separators would be escaped twice.
std::string TRISVisitCalHtmlObject::GetVisitParams(TDicomDataset& dataset) {
  const std::string url = GetVisitParamsURL(dataset);
  std::string text;
  for (char c : url) text += c == '&' ? std::string("&amp;") : std::string(1, c);
  return text;
}

std::string TRISVisitCalHtmlObject::GetAddAppointmentURL(TDicomDataset& dataset) {
  // Carries the slot twice: as values for the visit's fields and as the calendar's own parameters.
  return BasePath + "ris/visit/add?" + GetVisitParams(dataset) + "&amp;" + GetAppointmentParams();
}

std::string TRISVisitCalHtmlObject::GetResultItemLink(TDicomDataset& dataset, const std::string& backUrl) {
  return BasePath + "ris/visit/add?" + GetVisitParamsURL(dataset) + "&backurl=" + UrlEncode(backUrl);
}

std::string TRISVisitCalHtmlObject::GetFilterParams() {
  const std::string p = Physician();
  // Keeps "all" for the same reason as the worklist calendar does.
  return p.empty() ? std::string() : "physician=" + UrlEncode(p);
}

std::string TRISVisitCalHtmlObject::GetCalendarTitle() { return "<h2>" + HtmlEscape(T("Visits")) + "</h2>\n"; }

void TRISVisitCalHtmlObject::LoadAppointments(THtmlCalendar& calendar) {
  const TCalendarWindow window = CalendarWindowOf(calendar.Date, calendar.Range);
  // The left join keeps visits without a matching patient, which then appear with an empty name;
  // the worklist query drops such rows. Here too the loop depends on the column order.
  std::string sql =
      "select p.dcm100010, p.id, v.dcm380010, v.dcm380020, v.dcm380021, v.dcm380030, v.dcm380032, v.dcm080090, "
      "v.dcm081080 from visit v left join patients p on p.id = v.SERVERPATID where (v.dcm380020 >= cast('" +
      FormatDateTime("yyyy-mm-dd hh:nn:ss", window.firstDay) + "' as timestamp))   and (v.dcm380020 <= cast('" +
      FormatDateTime("yyyy-mm-dd hh:nn:ss", window.lastDay) + "' as timestamp)) ";
  std::vector<std::string> values;
  const std::string physician = Physician();
  if (CalPageFilterOn(physician)) {
    // Relies on the space at the end of the SQL text above. It is the only placeholder, so it is
    // number 0.
    sql += "and (v.dcm080090 = :0)";
    values.push_back("0=" + physician);
  }
  auto rows = Database().SelectDatasetsWithParamList(sql, &values, kRisQueryRowCap);
  const std::string back = AppointmentBackParam(calendar);
  const std::string nameTemplate = Setting("global.personname");
  for (size_t i = 0; rows && i < rows->Count(); ++i) {
    TBaseDataset& row = rows->GetItem(i);
    auto a = std::make_unique<TVisitAppointment>();
    a->SetPatientName(FormatPersonName(CalPageText(row, 0), nameTemplate));
    a->SetRowId(CalPageText(row, 1));
    a->SetReferringPhysician(FormatPersonName(CalPageText(row, 7), nameTemplate));
    a->SetAdmittingDiagnoses(CalPageText(row, 8));
    const TDateTime start = CalPageStart(row, 3, 4);
    a->SetStart(start);
    // A visit with no end date or no end time yet is drawn with the default length.
    a->SetDuration(CalPageDuration(row, 5, 6, start, DefaultDuration()));
    a->SetURL(BasePath + "ris/visit/edit");
    // Encoded here as well: an admission ID from HL7 may hold "&" or "#".
    a->Params.push_back("00380010=" + UrlEncode(CalPageText(row, 2)));
    a->Params.push_back("SERVERPATID=" + UrlEncode(CalPageText(row, 1)));
    a->Params.push_back(back);
    calendar.Appointments.Add(std::move(a));
  }
}

std::string TRISVisitCalHtmlObject::GetFilterForm(const std::string& calRange, const std::string& calDate) {
  TPhysicianSelectBox physicians;
  physicians.SetTitle(HtmlEscape(T("Physician")));
  FillPhysicianBox(physicians, Physician());
  physicians.HiddenFields = {{"calrange", calRange}, {"caldate", calDate}};
  return physicians.GetHtml();
}

// Must run before these pages can be looked up. The registered names equal the Name set in the
// constructors, which AppointmentBackParam and ShowCalendar put into the back address, so a rename
// has to change both, as well as the menu links that spell the name out.
void RegisterRISCalendarPages() {
  RisPages().Register("visitcal", [](TDynamicHtmlObject* root) -> std::unique_ptr<THtmlObject> {
    return std::make_unique<TRISVisitCalHtmlObject>(root);
  });
  RisPages().Register("mwlcal", [](TDynamicHtmlObject* root) -> std::unique_ptr<THtmlObject> {
    return std::make_unique<TRISMWLCalHtmlObject>(root);
  });
}

}  // namespace vexo
