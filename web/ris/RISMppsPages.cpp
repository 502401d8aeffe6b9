/*
 * Builds two RIS pages: the list and detail view of performed procedure steps, and a patient's
 * appointments with their add and edit forms. Each page object takes a function name, dispatches
 * it to one method that gathers rows and assembles markup, and leaves the outcome in ResultType,
 * ContentType and ResultString, or in RedirectUrl after a save. Exceptions that reach the
 * dispatcher become an ErrorMessage and heException. The appointment methods form a chain over
 * several requests: the list links to the form, the form posts hidden fields to the save, and the
 * save redirects to the list. As nothing survives in the object between requests, identifiers must
 * travel through links and hidden inputs.
 */
#include "web/ris/RISMppsPages.h"

#include <cmath>
#include <utility>

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/DatasetDBMap.h"
#include "db/FacadeQueryDB.h"
#include "db/RisQuery.h"
#include "db/RowRecord.h"
#include "dicom/DataDictionary.h"
#include "dicom/DateTimeElement.h"
#include "dicom/DicomTags.h"
#include "dicom/PersonName.h"
#include "dicom/Uid.h"
#include "base/StrUtils.h"
#include "session/SessionInfo.h"
#include "web/HtmlFields.h"
#include "web/HtmlForms.h"
#include "web/HtmlTables.h"
#include "web/HttpBody.h"
#include "web/HttpUtils.h"
#include "web/ris/RISRootHtmlObject.h"

namespace vexo {

namespace {

// "%s" of a translated, escaped message replaced by markup.
std::string MppsReplaceMarker(std::string text, const std::string& markup) {
  // Only the first marker is replaced, and a text without one comes back unchanged. The caller
  // escapes the text before this call, because escaping afterwards would turn the inserted link
  // into visible characters.
  const size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, markup);
  return text;
}

}  // namespace

// ================================================================ MPPS page

TRISMPPSHtmlObject::TRISMPPSHtmlObject(TDynamicHtmlObject* parent) : TCommonRisHtmlObject(parent) {
  Name = "mpps";
  TableName = "mpps";
}

// The base call comes first because it remembers the function and writes the access log entry; its
// own result is ignored, and the branches below decide what is returned. An empty name opens the
// list, so the bare page address works.
THtmlObjectErrors TRISMPPSHtmlObject::CallFunctionAndSetResultType(const std::string& functionName) {
  TCommonRisHtmlObject::CallFunctionAndSetResultType(functionName);
  try {
    if (functionName.empty() || functionName == "mpps") {
      ShowMPPSList();
    } else if (functionName == "details") {
      ShowMPPSDetails();
    } else {
      ErrorMessage = "Function not found: " + functionName;
      return heNotFound;
    }
    return heNone;
  } catch (const std::exception& e) {
    ErrorMessage = std::string("Exception in TRISMPPSHtmlObject. Message: ") + e.what();
    return heException;
  }
}

void TRISMPPSHtmlObject::RenderBeforeChildren() {
  AddModelMenuItem(HtmlEscape(T("MPPS")), "", BasePath + "ris/mpps/", OnRequestPath);
}

// Chooses between two queries: search values go to FindMPPS, none at all to FindRecentMPPS. Query,
// form and result list are guarded separately, so a failure in one still leaves the others on the
// page.
void TRISMPPSHtmlObject::ShowMPPSList() {
  SearchValues.clear();
  if (Params)
    for (size_t i = 0; i < Params->Count(); ++i) {
      const std::string line = (*Params)[i];
      const size_t eq = line.find('=');
      // Keeps only non-empty "q." parameters and strips the prefix below: "q.00400241=CT1" becomes
      // "00400241=CT1", while "q.00400244=" is skipped. Submitting the search form with all fields
      // empty therefore shows the recent steps again.
      if (eq == std::string::npos || eq + 1 == line.size() || !StartsWith(line, "q.")) continue;
      SearchValues.push_back(line.substr(2));
    }
  std::string errorText;
  std::unique_ptr<TDatasetList> list;
  // A failing query leaves the list out; the page is answered with the count 0.
  try {
    list = SearchValues.empty() ? FindRecentMPPS() : FindMPPS(errorText);
  } catch (const std::exception&) {
    list.reset();
  }
  // The list is null after a failed query and also when FindMPPS refuses the search values; in the
  // second case errorText explains the zero in the form.
  const int count = list ? list->GetCount() : 0;
  ResultType = hrString;
  ContentType = "text/html";
  std::string form;
  try {
    // The form runs a database query of its own for the modalities, so it can fail independently
    // of the search.
    form = GetMPPSSearchForm("mpps", errorText);
  } catch (const std::exception&) {
    form.clear();
  }
  std::string results;
  if (list) {
    try {
      results = GetMPPSList(*list);
    } catch (const std::exception&) {
      results.clear();
    }
  }
  AddBodyMain(form);
  // The count is the only argument, so a translation of this text has to keep its single %d.
  AddBodyMain("<div class=\"searchstatus\">" + HtmlEscape(Format(T("%d mpps found").c_str(), count)) + "</div>\n");
  AddBodyMain(results);
  try {
    ResultString = BuildPage();
  } catch (const std::exception& e) {
    // The results are already markup and are appended as they are, while the exception text is
    // plain and needs escaping.
    ResultString = std::string("Error while rendering. Message: ") + HtmlEscape(e.what()) + " " + results;
  }
}

// Runs up to six queries with days = 1, 4, 16, 64, 256 and 1024, each covering the whole range
// again and replacing the previous list. It stops at the first list with at least kWantedSteps
// entries; otherwise the list of the widest range is returned, however short.
std::unique_ptr<TDatasetList> TRISMPPSHtmlObject::FindRecentMPPS() {
  TFacadeDicomQueryDB queries(Database());
  // Dropping the fraction removes the time of day, so the range starts on a whole day.
  const TDateTime today = std::floor(clock_ ? clock_->Now() : NowLocal());
  std::unique_ptr<TDatasetList> list;
  for (int days = 1; days <= 1024; days *= 4) {
    TDicomDBMPPSFind find(queries);
    find.AddRowID = true;
    auto identifier = find.CreateEmptyIdentifier();
    // The element is added when the empty identifier does not bring it along; the cast below then
    // makes sure that it can take a date range.
    TDataElement* element = identifier->FindElement(tagPerformedProcedureStepStartDate);
    if (!element) element = identifier->AddNewElement(tagPerformedProcedureStepStartDate);
    auto* date = dynamic_cast<TDateTimeDataElement*>(element);
    if (!date) throw EBasicQueryHtml("The start date is no date element.");
    // Old values are cleared first so that the range consists of the one date added next.
    date->Clear();
    // Today counts as the first day: days = 1 starts today, days = 4 starts at today - 3.
    date->AddDateTime(today - (days - 1));
    date->SetRangeType(rtFrom);
    // Sorts by start date and, within a day, by start time, latest first.
    find.SetOrderBy("mp.dcm400244 desc, mp.dcm400245 desc");
    find.SetLimit(kRisQueryRowCap);
    list = find.FindDicom(*identifier);
    if (list && list->GetCount() >= kWantedSteps) break;
  }
  return list;
}

// Unlike the recent list, this search sets no date range of its own. Refused values end it before
// any query is run, and the caller has to cope with the nullptr.
std::unique_ptr<TDatasetList> TRISMPPSHtmlObject::FindMPPS(std::string& errorText) {
  TFacadeDicomQueryDB queries(Database());
  TDicomDBMPPSFind find(queries);
  auto identifier = find.CreateEmptyIdentifier();
  find.AddRowID = true;
  if (!FillQueryDataset(*identifier, errorText, 3)) return nullptr;
  find.SetOrderBy("mp.dcm400244 desc, mp.dcm400245 desc");
  find.SetLimit(kRisQueryRowCap);
  return find.FindDicom(*identifier);
}

std::string TRISMPPSHtmlObject::GetMPPSSearchForm(const std::string& action, const std::string& errorText) {
  // Looks up a search value to refill the form. The "=" is part of the comparison, so a longer
  // field name that merely begins with the same tag does not match; the first match wins.
  auto searchValue = [&](const std::string& tagText) {
    for (const auto& line : SearchValues)
      if (StartsWith(line, tagText + "=")) return line.substr(tagText.size() + 1);
    return std::string();
  };
  TMultiColumnsHtmlForm form;
  form.SetErrorMessage(errorText);
  form.SetAction(action);
  form.SetSubmitCaption(T("Search"));
  form.Add<TSingleHtmlFormField>(TagCaption(tagPerformedProcedureStepStartDate), "q.00400244", "",
                                 searchValue("00400244"));
  auto* modalities = form.Add<TSelectHtmlFormField>(HtmlEscape(T("Modalities")), "q.00400241", "");
  // Items have the form "value=caption". This one has an empty value, so choosing it posts
  // "q.00400241=", which ShowMPPSList drops, and no modality filter applies.
  modalities->Items.push_back("=" + T("All"));
  // The columns are read by position below (0 aetitle, 1 realname, 2 modality), so a change to
  // this select list must be carried over there.
  auto rows = Database().SelectDatasetsWithParamList(
      "select aetitle, realname, modality from users where usertype = 'DICOMModality' order by aetitle", nullptr,
      kRisQueryRowCap);
  const std::string wanted = searchValue("00400241");
  for (size_t i = 0; rows && i < rows->Count(); ++i) {
    TBaseDataset& row = rows->GetItem(i);
    const std::string aeTitle = row.GetItem(0).HasValue ? row.GetItem(0).GetAsString() : "";
    modalities->Items.push_back(aeTitle + "=" + (row.GetItem(1).HasValue ? row.GetItem(1).GetAsString() : "") + " - " +
                                (row.GetItem(2).HasValue ? row.GetItem(2).GetAsString() : ""));
    // Index 0 belongs to the "All" item, so row i sits at i + 1: the first modality row is item 1.
    if (!wanted.empty() && aeTitle == wanted) modalities->SetItemIndex(i + 1);
  }
  return form.GetHtml();
}

std::string TRISMPPSHtmlObject::GetMPPSList(TDatasetList& list) {
  std::string html = "<div class=\"searchresults\">\n";
  for (int i = 0; i < list.GetCount(); ++i) html += GetMPPSResult(*list.GetItem(i));
  return html + "</div>\n";
}

std::string TRISMPPSHtmlObject::GetMPPSResult(TDicomDataset& dataset) {
  // Declared outside the try block so that the handler can still print it. It holds markup: the
  // fallback below escapes its plain column value, and later lines insert the name without
  // escaping it again.
  std::string name;
  try {
    const std::string start = GetElementDisplayText(dataset.FindElement(tagPerformedProcedureStepStartDate), 0) +
                              " - " +
                              GetElementDisplayText(dataset.FindElement(tagPerformedProcedureStepStartTime), 0);
    name = GetElementDisplayText(dataset.FindElement(tagPatientName), 0);
    TDataElement* rowID = dataset.FindElement(tagServerPatID);
    // A step without a patient name of its own borrows it from the patients row named by its
    // server patient id. If that yields nothing either, the patient sentence is left out of the
    // description.
    if (name.empty() && rowID && rowID->GetCount() > 0) {
      if (auto patient = Database().GetDatasetByID("patients", rowID->GetAsString(0))) {
        TRepDataItem* column = patient->FieldByName("dcm100010");
        if (column && column->HasValue)
          name = HtmlEscape(FormatPersonName(column->GetAsString(), Setting("global.personname")));
      }
    }
    std::string description;
    if (!name.empty()) {
      const std::string patientParam = GetDatasetPatientParam(dataset);
      const std::string namePart =
          patientParam.empty() ? "<strong>" + name + "</strong>"
                               : "<strong><a href=\"" + HtmlEscape(BasePath + "ris/rispat/details?" + patientParam) +
                                     "\">" + name + "</a></strong>";
      // The whole sentence including the marker is the translation key, so a language can place
      // the name where it needs it. Escaping happens before the name or link is put in.
      description = MppsReplaceMarker(HtmlEscape(T(DataDictionary().GetName(tagPatientName) + ": %s.")), namePart) +
                    " ";
    }
    description += RenderResultFields(
        dataset,
        TDicomTagArray{tagPerformedStationAETitle, tagPerformedProcedureStepStatus, tagPerformedProcedureStepDescription},
        true, false);
    TDataElement* uid = dataset.FindElement(tagSOPInstanceUID);
    // The details page finds a step by this UID, so an entry without one could not be linked; a
    // short message takes the place of the whole block.
    if (!uid || uid->GetCount() == 0 || uid->GetAsString(0).empty())
      return "<div class=\"detaillistblock\">" + HtmlEscape(T("No valid MPPS id.")) + "</div>\n";
    // The UID is URL-encoded as a parameter value first, then the complete link is escaped for the
    // href attribute.
    const std::string link = HtmlEscape("details?00080018=" + UrlEncode(uid->GetAsString(0)));
    return "<div class=\"detaillistblock\"><div class=\"level0\"><a href=\"" + link + "\">" + start +
           "</a></div>\n<div class=\"description\">" + description + "</div>\n<div class=\"links\"><a href=\"" +
           link + "\">" + HtmlEscape(T("Details")) + "</a></div></div>\n";
  } catch (const std::exception& e) {
    return "Exception in TRISMPPSHtmlObject.GetMPPSResult. Message: " + HtmlEscape(e.what()) +
           ". Patient Name: " + name;
  }
}

// An empty UID, a UID that names no row and a row that yields no data set all end in the same
// message box.
void TRISMPPSHtmlObject::ShowMPPSDetails() {
  std::unique_ptr<TDicomDataset> dataset;
  const std::string uid = Param("00080018");
  if (!uid.empty())
    if (auto row = Database().GetDatasetByField("mpps", "dcm080018", uid))
      dataset = LoadDicomDatasetFromColumn(*row, "dicomdataset");
  ResultType = hrString;
  ContentType = "text/html";
  std::string body;
  if (dataset) {
    // Only the name before "=" matters here: it makes RemoveExcludedElements drop the SOP Instance
    // UID from the details. It must be pushed before that call.
    HiddenFields.push_back("00080018=");
    RemoveExcludedElements(*dataset);
    // RenderDatasetDetails requires this counter by reference; its final value is not used here.
    int count = 0;
    body = "<div class=\"container\"><div class=\"containeritem\"><div class=\"header\"><h3>" +
           HtmlEscape(T("Modality Performed Procedure Step")) + "</h3></div>\n<div class=\"containeritemcontent\">\n" +
           RenderDatasetDetails(*dataset, "", 0, 0, count) + "</div></div></div>\n";
  } else {
    body = GetMessageBoxHtml("Unable to find details.", BasePath + "ris/mpps/", HtmlEscape(T("MPPS")),
                             HtmlEscape(T("OK")), 0);
  }
  AddBodyMain(body);
  ResultString = BuildPage();
}

// ================================================================ appointments

namespace {

const char* const kAppointTable = "PHYSICAPPOIN";

TDateTime AppointColumnTime(TBaseDataset& row, const char* date, const char* time) {
  TRepDataItem* d = row.FieldByName(date);
  TRepDataItem* t = row.FieldByName(time);
  const TDateTime day = d && d->HasValue ? std::floor(d->GetAsDateTime()) : 0;
  return day + (t && t->HasValue ? TimeOf(t->GetAsDateTime()) : 0);
}

}  // namespace

TRISPhysicianAppointHtmlObject::TRISPhysicianAppointHtmlObject(TDynamicHtmlObject* parent)
    : TCommonRisHtmlObject(parent) {
  Name = "physappo";
}

// Viewing needs no special right here, but the four writing functions need "ris_writeto". Without
// a session or that right they fall through to the last branch and are answered like an unknown
// function.
THtmlObjectErrors TRISPhysicianAppointHtmlObject::CallFunctionAndSetResultType(const std::string& functionName) {
  TCommonRisHtmlObject::CallFunctionAndSetResultType(functionName);
  const bool writer = Session && Session->HasRight("ris_writeto");
  try {
    if (functionName == "details") {
      ShowDetails();
    } else if (writer && (functionName == "add" || functionName == "edit")) {
      ShowForm(functionName == "edit");
    } else if (writer && (functionName == "insert" || functionName == "update")) {
      Save(functionName == "insert");
    } else {
      ErrorMessage = "Function not found: " + functionName;
      return heNotFound;
    }
    return heNone;
  } catch (const std::exception& e) {
    ErrorMessage = std::string("Exception in TRISPhysicianAppointHtmlObject. Message: ") + e.what();
    return heException;
  }
}

// Built from the request's values, so the form must have posted the patient ID for a save to lead
// back to the right list.
std::string TRISPhysicianAppointHtmlObject::DetailsUrl() const {
  std::string url = BasePath + "ris/physappo/details?00100020=" + UrlEncode(Param("00100020"));
  if (!Param("SERVERPATID").empty()) url += "&SERVERPATID=" + UrlEncode(Param("SERVERPATID"));
  return url;
}

// Without a patient ID no query is run, and the page has neither heading nor appointment blocks.
void TRISPhysicianAppointHtmlObject::ShowDetails() {
  const std::string patientID = Param("00100020");
  std::string addLink;
  std::unique_ptr<TBaseDataList> rows;
  std::string patientName;
  if (!patientID.empty()) {
    addLink = "add?00100020=" + UrlEncode(patientID);
    if (!Param("SERVERPATID").empty()) addLink += "&SERVERPATID=" + UrlEncode(Param("SERVERPATID"));
    // Latest start first, limited to kListedAppointments rows.
    rows = Database().GetDatasetsByField(kAppointTable, "dcm100020", patientID, kListedAppointments,
                                         "AppointStartDate desc, AppointStartTime desc");
    patientName = GetRequestPatientName();
  }
  ResultType = hrString;
  ContentType = "text/html";
  std::string body = "<a href=\"" + HtmlEscape(addLink) + "\">" + HtmlEscape(T("Add")) + "</a> \n";
  if (rows) {
    body += "<h2>" + FormatWithValue("Common appointment details for patient %s", patientName) + "</h2>\n";
    for (size_t i = 0; i < rows->Count(); ++i)
      body += "<div class=\"detaillistblock\">" + GetAppointmentBlock(rows->GetItem(i)) + "</div>\n";
  }
  AddBodyMain(body);
  ResultString = BuildPage();
}

std::string TRISPhysicianAppointHtmlObject::GetAppointmentBlock(TBaseDataset& row) {
  std::string start = DateTimeToStrEx(AppointColumnTime(row, "appointstartdate", "appointstarttime"), FormatSettings);
  // The start text is the caption of the edit link, so an empty one is replaced by a word that can
  // be clicked.
  if (start.empty()) start = T("Date");
  std::string description = HtmlEscape(T(DataDictionary().GetName(0x00380062))) + ": " +
                            HtmlEscape(RowFieldText(row, "appointdescription"));
  TRepDataItem* stop = row.FieldByName("appointstopdate");
  if (stop && stop->HasValue)
    description += ", " + HtmlEscape(T("Stop date")) + ": " +
                   HtmlEscape(DateToStrEx(AppointColumnTime(row, "appointstopdate", "appointstoptime"), FormatSettings));
  description += ".";
  const std::string appointID = RowFieldText(row, "appointid");
  // The edit form finds its row by this id; without one the block shrinks to a message and offers
  // no link.
  if (appointID.empty()) return "<div class=\"level0\">" + HtmlEscape(T("No valid appointment id.")) + "</div>\n";
  std::string edit = "edit?appointid=" + UrlEncode(appointID);
  // Passed along from list to form to save, so that the redirect after saving can name the same
  // patient again.
  if (!Param("SERVERPATID").empty()) edit += "&SERVERPATID=" + UrlEncode(Param("SERVERPATID"));
  edit = HtmlEscape(edit);
  return "<div class=\"level0\"><a href=\"" + edit + "\">" + HtmlEscape(start) + "</a> </div>\n" +
         "<div class=\"description\">" + description + "</div>\n<div class=\"links\"><a href=\"" + edit + "\">" +
         HtmlEscape(T("Edit")) + "</a> </div>\n";
}

// Prepares either the stored row or a new prefilled one and lets GetRowForm render it. Required,
// display and hidden fields must be set before that call, since the form is built from those
// lists.
void TRISPhysicianAppointHtmlObject::ShowForm(bool editing) {
  RequiredFields.push_back("appointstartdate");
  LoadDisplayFields("physappo");
  std::unique_ptr<TRepDataset> row;
  std::string body;
  if (editing) {
    const std::string appointID = Param("appointid");
    if (!appointID.empty()) row = Database().GetDatasetByField(kAppointTable, "appointid", appointID);
    if (row) {
      // This row id is what Save uses to load the appointment for an update.
      HiddenFields.push_back("repdbid=" + RowFieldText(*row, "id"));
      // Taken from the stored row, not from the request, because the edit link carries only the
      // appointment id and possibly SERVERPATID.
      HiddenFields.push_back("00100020=" + RowFieldText(*row, "dcm100020"));
      HiddenFields.push_back("appointid=" + appointID);
      HiddenFields.push_back("SERVERPATID=" + Param("SERVERPATID"));
      body = GetRowForm("", *row, HtmlEscape(T("Edit appointment")), "update");
    } else {
      // An identifier that names no row has nothing to edit.
      body = GetMessageBoxHtml(HtmlEscape(T("No valid appointment id.")), BasePath + "ris/", HtmlEscape(T("RIS")),
                               HtmlEscape(T("OK")), 0);
    }
  } else {
    row = Database().CreateDataset(kAppointTable);
    if (!row) throw EBasicQueryHtml("The appointment table is missing.");
    if (!Param("00100020").empty()) row->FieldByName("dcm100020")->SetAsString(Param("00100020"));
    // Proposes today, without a time of day, for the required start date.
    row->FieldByName("appointstartdate")->SetAsDateTime(std::floor(NowLocal()));
    HiddenFields.push_back("00100020=" + Param("00100020"));
    // Stays empty on purpose: listing the name keeps the column out of the visible fields, and
    // Save assigns the id when it inserts.
    HiddenFields.push_back("appointid=");
    HiddenFields.push_back("SERVERPATID=" + Param("SERVERPATID"));
    body = GetRowForm("", *row, HtmlEscape(T("Add appointment")), "insert");
  }
  ResultType = hrString;
  ContentType = "text/html";
  AddBodyMain(body);
  ResultString = BuildPage();
}

// Copies the posted values into a new or stored row, then either shows the form again with the
// collected errors or writes, logs and redirects. Nothing is written once errorText holds a
// message.
void TRISPhysicianAppointHtmlObject::Save(bool inserting) {
  std::string errorText;
  RequiredFields.push_back("appointstartdate");
  std::string repDbID;
  std::unique_ptr<TRepDataset> row;
  if (inserting) {
    // A value set with SetParam wins over the posted one, so the new id replaces the empty hidden
    // field. The patient id generator is reused for appointments.
    SetParam("appointid", CreatePatientID());
    row = Database().CreateDataset(kAppointTable);
  } else {
    repDbID = Param("repdbid");
    if (repDbID.empty()) throw EBasicQueryHtml("The appointment's row id is missing.");
    RemoveParam("repdbid");
    // The stored row: columns the form does not carry keep their values.
    row = Database().GetDatasetByID(kAppointTable, repDbID);
    if (!row) throw EBasicQueryHtml("No appointment with the row id " + repDbID + ".");
  }
  if (!row) throw EBasicQueryHtml("The appointment table is missing.");
  // An error does not stop the method yet: the loop below still fills the row, so the form can
  // come back with the posted values and all messages together.
  CheckRequiredFields(errorText);
  // The first three columns are skipped, so the request cannot overwrite them through this loop.
  // OrderColumnsByDisplayFields likewise starts its unlisted columns at index 3.
  for (size_t i = 3; i < row->Count(); ++i) {
    TRepDataItem& column = row->GetItem(i);
    const std::string name = ColumnFieldName(column);
    const std::string value = Param(name);
    // Separates a field that was posted empty from one that was not posted. An empty
    // "appointdescription=" clears the column, while a missing parameter leaves it untouched. The
    // generated id of a new appointment is let through by name, whether or not the form posted
    // that field.
    const bool carried = (inserting && name == "appointid") || (Params && Params->IndexOfName(name) >= 0);
    if (!carried) continue;
    if (value.empty()) {
      column.Clear();
      continue;
    }
    FormValueToRepDataItem(column, value, errorText, Language, FormatSettings);
  }
  if (!errorText.empty()) {
    LoadDisplayFields("physappo");
    // The hidden fields are built again because this request's page object starts without those of
    // the form. For an insert repDbID is empty, and a repeated insert gets another appointment id.
    HiddenFields.push_back("repdbid=" + repDbID);
    HiddenFields.push_back("00100020=" + Param("00100020"));
    HiddenFields.push_back("appointid=" + Param("appointid"));
    HiddenFields.push_back("SERVERPATID=" + Param("SERVERPATID"));
    ResultType = hrString;
    ContentType = "text/html";
    AddBodyMain(GetRowForm(errorText, *row, HtmlEscape(T(inserting ? "Add appointment" : "Edit appointment")),
                           inserting ? "insert" : "update"));
    ResultString = BuildPage();
    return;
  }
  const bool written = inserting ? Database().InsertDataset(kAppointTable, *row)
                                 : Database().UpdateDataset(kAppointTable, *row);
  if (!written) throw EBasicQueryHtml("The appointment could not be written.");
  // Logged only after the write succeeded, as a creation or a change.
  AccessLog().Log(Session ? Session->UserID : "", Session ? Session->IPAddress : "", Param("SERVERPATID"), "", "ris",
                  "physappo", inserting ? atCreate : atWrite);
  // Redirecting instead of rendering means that reloading the resulting page shows the list and
  // does not repeat the write.
  ResultType = hrRedirect;
  RedirectUrl = DetailsUrl();
}

// Registers a factory under each page name. Every call of a factory creates a new page object and
// hands its ownership to the caller, so requests share no page state.
void RegisterRISMppsPages() {
  RisPages().Register("mpps", [](TDynamicHtmlObject* root) -> std::unique_ptr<THtmlObject> {
    return std::make_unique<TRISMPPSHtmlObject>(root);
  });
  RisPages().Register("physappo", [](TDynamicHtmlObject* root) -> std::unique_ptr<THtmlObject> {
    return std::make_unique<TRISPhysicianAppointHtmlObject>(root);
  });
}

}  // namespace vexo
