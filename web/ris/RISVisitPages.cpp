/*
 * Serves the web pages that list, add, edit and delete the visits and service episodes of one
 * patient. A request's function name goes through CallFunctionAndSetResultType to ChainOperation,
 * which picks a step by the user's rights, and RunGuarded runs that step and turns exceptions into
 * an error result. The steps share the request parameters: Save overwrites the key parameter
 * before it reads the form, then writes through WriteRecord and redirects. Deleting takes two
 * requests, a question from AskDelete and then RealDelete, and both look for records that still
 * name the key. The registration functions at the end connect the page classes to their URL
 * segments.
 */
#include "web/ris/RISVisitPages.h"

#include "db/DBInterface.h"
#include "db/DatasetDBMap.h"
#include "db/DatasetRecords.h"
#include "db/FacadeQueryDB.h"
#include "db/RisQuery.h"
#include "dicom/DicomHelpers.h"
#include "dicom/DicomTags.h"
#include "dicom/FileDicomDataset.h"
#include "dicom/RISDefinitions.h"
#include "dicom/Uid.h"
#include "base/Settings.h"
#include "base/StrUtils.h"
#include "session/SessionInfo.h"
#include "web/HtmlTables.h"
#include "web/HttpUtils.h"
#include "web/StringConvert.h"
#include "web/WebServer.h"
#include "web/ris/ExtendedRisHtmlObject.h"
#include "web/ris/RISOrderPages.h"
#include "web/ris/RISRootHtmlObject.h"

namespace vexo {

namespace {

// Both in-use texts are shown by the delete question and again by the delete itself. ShowInfoBox
// escapes them, so they have to stay plain text without markup.
const char* const kVisitInUse = "Unable to delete this visit. The visit is used by one or more requested procedures.";
const char* const kEpisodeInUse =
    "Unable to delete this Service Episode. The Service Episode is used by one or more Imaging Service Requests.";

}  // namespace

// ---------------------------------------------------------------- the shared base

TRisChainHtmlObject::TRisChainHtmlObject(TDynamicHtmlObject* parent) : TCommonRisHtmlObject(parent) {}

// Without a session there is no right at all, so ChainOperation then offers nothing but "details".
bool TRisChainHtmlObject::HasRight(const std::string& right) const { return Session && Session->HasRight(right); }

// The result begins with an ampersand already escaped for an href, so it can only follow a link
// that has a query string, as it does after GetPatientParam in the menu and the edit and delete
// links.
std::string TRisChainHtmlObject::BackPart() const {
  const std::string backUrl = Param("backurl");
  return backUrl.empty() ? "" : "&amp;backurl=" + UrlEncode(backUrl);
}

// Returns finished HTML: the text is escaped before the name goes in, and the name is escaped on
// its own. Callers must not escape the result again. Only the first "%s" is replaced, and a
// translation without one is returned without the name.
std::string TRisChainHtmlObject::PatientTitle(const std::string& text) {
  std::string title = HtmlEscape(T(text));
  if (size_t at = title.find("%s"); at != std::string::npos) title.replace(at, 2, HtmlEscape(GetRequestPatientName()));
  return title;
}

// The body has to be added before BuildPage, which produces the string that is sent. ShowDetails,
// the delete question and the info box all end here.
void TRisChainHtmlObject::RenderBody(const std::string& html) {
  ResultType = hrString;
  ContentType = "text/html";
  AddBodyMain(html);
  ResultString = BuildPage();
}

// The path is given without BasePath, for example "ris/visit/details?...", because the prefix is
// added here. A path that already carries it would get it twice.
void TRisChainHtmlObject::Redirect(const std::string& path) {
  ResultType = hrRedirect;
  RedirectUrl = BasePath + path;
}

// An empty result from SafeBackUrl selects the fallback. Both paths go to Redirect, so neither may
// start with BasePath.
void TRisChainHtmlObject::RedirectAfterSave(const std::string& backUrl, const std::string& fallback) {
  const std::string safe = TExtendedRisHtmlObject::SafeBackUrl(backUrl);
  Redirect(safe.empty() ? fallback : safe);
}

// Called after the database call has succeeded, so a failed write or delete leaves no entry.
// Without a session the user and address are logged as empty strings; the page's Name tells which
// kind of record was touched.
void TRisChainHtmlObject::LogAccess(TAccessType access) {
  AccessLog().Log(Session ? Session->UserID : "", Session ? Session->IPAddress : "", Param("SERVERPATID"), "", "ris",
                  Name, access);
}

// The count is tested as well as the pointer, because an element can be present without a value;
// both cases give "".
std::string TRisChainHtmlObject::PathValue(TDicomDataset& dataset, const std::string& path) {
  TDataElement* element = FindElementByPath(dataset, path);
  return element && element->GetCount() > 0 ? element->GetAsString(0) : "";
}

std::unique_ptr<TRepDataset> TRisChainHtmlObject::RequireRow(const std::string& table, const std::string& column,
                                                             const std::string& value, const std::string& what) {
  // An empty value skips the query, so a request without the parameter ends in the exception and
  // cannot match a row whose column happens to be empty.
  auto row = value.empty() ? nullptr : Database().GetDatasetByField(table, column, value);
  if (!row) throw EBasicQueryHtml("No " + what + " with the identifier \"" + value + "\".");
  return row;
}

// A missing id, an unknown id and a row of another patient all give the same message. Save and
// DeleteUnlessNamed call this before they change anything, since the row id comes from the
// request.
std::unique_ptr<TRepDataset> TRisChainHtmlObject::RequirePatientRow(const std::string& table, const std::string& id) {
  auto row = id.empty() ? nullptr : Database().GetDatasetByID(table, id);
  if (!row || RowFieldText(*row, "serverpatid") != Param("SERVERPATID"))
    throw EBasicQueryHtml("The record \"" + id + "\" does not belong to this patient.");
  return row;
}

// An empty repDbId means insert, a filled one means update. Save gets its update id through
// RequirePatientRow, which throws on an empty id, so an update cannot turn into an insert here.
void TRisChainHtmlObject::WriteRecord(TSingleDatasetDBMap& map, TDicomDataset& dataset, const std::string& table,
                                      std::string& repDbId, bool withPatient,
                                      const std::vector<std::pair<std::string, std::string>>& columns) {
  // Elements without a value are dropped before the map fills the row, so they are not part of
  // what FillRecordRow sees.
  dataset.RemoveEmptyElements();
  if (!FillRecordRow(map, dataset, withPatient ? Param("SERVERPATID") : ""))
    throw EBasicQueryHtml("Unable to save the record: " + map.StatusMessage);
  TRepDataset& row = *map.Dataset;
  // These columns are set after the map has filled the row, so they win over a value it put there.
  // An empty value is skipped and therefore cannot be used to clear a column. Each named column
  // must exist in the row.
  for (const auto& [column, value] : columns)
    if (!value.empty()) row.FieldByName(column)->SetAsString(value);
  TDBInterface& db = Database();
  if (!repDbId.empty()) {
    // The row was built from the form, so the id of the stored record has to be put in before
    // UpdateDataset.
    row.FieldByName("id")->SetAsString(repDbId);
    if (!db.UpdateDataset(table, row)) throw EBasicQueryHtml("Unable to update the record.");
    LogAccess(atWrite);
  } else {
    if (!db.InsertDataset(table, row)) throw EBasicQueryHtml("Unable to add the record.");
    // The id is read back from the row after the insert and handed to the caller through the
    // reference parameter.
    repDbId = RowFieldText(row, "id");
    LogAccess(atCreate);
  }
}

std::unique_ptr<TDicomDataset> TRisChainHtmlObject::LoadFilledDataset(TDicomDataset& definition,
                                                                      std::string& repDbId) {
  auto dataset = LoadRequestedDataset(repDbId);
  if (!dataset) throw EBasicQueryHtml("No record with the identifier \"" + Param(KeyFields.at(0)) + "\".");
  // An older or sparse record may lack elements the form wants to show; the definition supplies
  // those. repDbId was set by the load and later tells the form which row it edits.
  dataset->Assign(definition, dsaAddAndFillStructureWithSourceDSZero);
  return dataset;
}

// While a form is open the menu leads back to the list, otherwise it offers the add entries to
// users who may write. Links such as "details?" are relative and stay on the current page's path;
// "Patient details" belongs to another page and so needs BasePath.
void TRisChainHtmlObject::AddChainMenu(const std::string& detailsCaption,
                                       const std::vector<std::pair<std::string, std::string>>& addEntries,
                                       bool showDetails) {
  if (!OnRequestPath) return;
  const std::string patients = HtmlEscape(T("Patients"));
  const std::string patient = GetPatientParam();
  if (showDetails) {
    AddModelMenuItem(HtmlEscape(T(detailsCaption)), "", "details?" + patient, false, {patients});
  } else if (HasRight("ris_writeto")) {
    for (const auto& [caption, function] : addEntries)
      AddModelMenuItem(HtmlEscape(T(caption)), "", function + "?" + patient + BackPart(), false, {patients});
  }
  AddModelMenuItem(HtmlEscape(T("Patient details")), "", BasePath + "ris/rispat/details?" + patient, false,
                   {patients});
}

// Only the message is escaped here. The title must already be HTML, as PatientTitle returns it,
// and backUrl must be complete with BasePath.
void TRisChainHtmlObject::ShowInfoBox(const std::string& message, const std::string& backUrl,
                                      const std::string& title) {
  RenderBody(GetMessageBoxHtml(HtmlEscape(message), backUrl, title, HtmlEscape(T("OK")), 0));
}

// The markup itself is not escaped, so translations may contain tags such as <b>. Placeholders
// without a value stay as they are, and surplus values are ignored.
std::string TRisChainHtmlObject::FillMarkup(std::string markup, const std::vector<std::string>& values) {
  size_t at = 0;
  for (const std::string& value : values) {
    at = markup.find("%s", at);
    if (at == std::string::npos) break;
    const std::string text = HtmlEscape(value);
    markup.replace(at, 2, text);
    // The search goes on behind the inserted text, so a "%s" inside a value is not taken for a
    // placeholder. With "%s at %s" and the values "a%s" and "b", the first step gives "a%s at %s"
    // and moves to position 3; the next match is at 7, which gives "a%s at b".
    at += text.size();
  }
  return markup;
}

std::string TRisChainHtmlObject::RowDateText(const TBaseDataset& row, const std::string& column, bool date) const {
  TRepDataItem* item = row.FieldByName(column);
  if (!item || !item->HasValue) return "";
  return date ? DateToStrEx(item->GetAsDateTime(), FormatSettings) : TimeToStrEx(item->GetAsDateTime(), FormatSettings);
}

// The returned lambdas only bind the call; nothing runs until RunGuarded invokes them. A missing
// right yields nullptr just like an unknown name, so the user sees "Function not found" in both
// cases.
std::function<void()> TRisChainHtmlObject::ChainOperation(const std::string& functionName) {
  const bool writer = HasRight("ris_writeto");
  const bool deleter = HasRight("ris_delete");
  if (functionName == "details") return [this] { ShowDetails(); };
  if (writer && (functionName == "add" || functionName == "edit"))
    return [this, functionName] { ShowForm(functionName == "edit"); };
  if (writer && (functionName == "insert" || functionName == "update"))
    return [this, functionName] { Save(functionName == "update"); };
  if (deleter && functionName == "delete") return [this] { AskDelete(); };
  if (deleter && functionName == "realdel") return [this] { RealDelete(); };
  return nullptr;
}

THtmlObjectErrors TRisChainHtmlObject::CallFunctionAndSetResultType(const std::string& functionName) {
  // The base class and the search fields come first, so the chosen step can rely on them. These
  // calls lie outside RunGuarded, and an exception from them reaches the caller.
  TCommonRisHtmlObject::CallFunctionAndSetResultType(functionName);
  LoadSearchFields(Name);
  std::function<void()> operation = ChainOperation(functionName);
  if (!operation) {
    ErrorMessage = "Function not found: " + functionName;
    return heNotFound;
  }
  return RunGuarded(operation);
}

// Works in this order: check that the row belongs to the patient, test its key for use, delete,
// log, redirect. Without an "id" nothing is deleted and the user just returns to the list. The
// title is the untranslated text, which PatientTitle converts.
void TRisChainHtmlObject::DeleteUnlessNamed(const std::string& table, const std::string& keyColumn,
                                            const std::function<bool(const std::string&)>& inUse,
                                            const std::string& inUseMessage, const std::string& title) {
  // Kept without BasePath because Redirect adds it; the info box link below adds it explicitly.
  const std::string back = "ris/" + Name + "/details?" + GetPatientParam();
  const std::string id = Param("id");
  if (!id.empty()) {
    // The key tested below comes from this stored row and not from the request, so a changed key
    // in the link cannot hide the records that use it.
    auto row = RequirePatientRow(table, id);
    // The question may be stale or skipped: a record that is still named stays.
    const std::string key = RowFieldText(*row, keyColumn);
    // A row with an empty key cannot be named by another record, so it is deleted without the
    // test.
    if (!key.empty() && inUse(key)) {
      ShowInfoBox(inUseMessage, BasePath + back, PatientTitle(title));
      return;
    }
    if (!Database().DeleteDataset(table, id)) throw EBasicQueryHtml("Unable to delete the record.");
    LogAccess(atDelete);
  }
  Redirect(back);
}

// The steps report problems by throwing, for example EBasicQueryHtml from RequireRow, and the text
// reaches the page through ErrorMessage. Only exceptions derived from std::exception are caught.
THtmlObjectErrors TRisChainHtmlObject::RunGuarded(const std::function<void()>& operation) {
  try {
    operation();
    return heNone;
  } catch (const std::exception& e) {
    ErrorMessage = "Exception in " + ClassName + ". Message: " + e.what();
    return heException;
  }
}

// ---------------------------------------------------------------- visits

TRISVisitHtmlObject::TRISVisitHtmlObject(TDynamicHtmlObject* parent) : TRisChainHtmlObject(parent) {
  // Name must equal the segment used at registration: DeleteUnlessNamed builds its return path
  // from it, and the search fields and the access log use it too.
  Name = "visit";
  ClassName = "TRISVisitHtmlObject";
  TableName = "visit";
  // The Admission ID is the key the edit and delete links carry. Save sets it itself, so the user
  // is only required to give the admitting date.
  KeyFields = {"00380010"};
  ParentKeyFields = {"SERVERPATID"};
  RequiredFields = {"00380020"};
  CarriedFields = {"00100020",          "00100021",          "00380014_00400031", "00380014_00400032",
                   "00380014_00400033", "00380064_00400031", "00380064_00400032", "00380064_00400033"};
}

void TRISVisitHtmlObject::RenderBeforeChildren() {
  AddChainMenu("Visit details", {{"Add visit", "add"}}, CurrentFunction == "add" || CurrentFunction == "edit");
}

// Without a patient the page has an empty body. With one, a search without hits still shows the
// heading, while a null result shows nothing.
void TRISVisitHtmlObject::ShowDetails() {
  std::string html;
  if (!Param("SERVERPATID").empty()) {
    TFacadeDicomQueryDB queries(Database());
    TDicomDBVisitFind finder(queries);
    finder.AddRowID = true;
    auto identifier = finder.CreateEmptyIdentifier();
    TDataElement* key = identifier->FindElement(tagServerPatID);
    // The identifier may come without an element for the patient, so it is added when absent.
    // Clearing it first leaves the request's patient as the single value to search for.
    if (!key) key = identifier->AddNewElement(tagServerPatID);
    key->Clear();
    key->AddString(Param("SERVERPATID"));
    // Newest admission first, by date and then by time.
    finder.SetOrderBy("v.dcm380020 desc, v.dcm380021 desc");
    auto visits = finder.FindDicom(*identifier);
    if (visits) {
      html += "<h2>" + PatientTitle("Visit details for patient %s") + "</h2>\n";
      if (visits->GetCount() > 0) html += GetVisitListHtml(*visits);
    }
  }
  RenderBody(html);
}

std::string TRISVisitHtmlObject::GetVisitListHtml(TDatasetList& list) {
  std::string html;
  for (int i = 0; i < list.GetCount(); ++i)
    html += "<div class=\"detaillistblock\">\n" + GetVisitHtml(*list.GetItem(i)) + "</div>\n";
  return html;
}

std::string TRISVisitHtmlObject::GetVisitHtml(TDicomDataset& dataset) {
  std::string caption = GetElementDisplayText(dataset.FindElement(tagAdmittingDate), 0);
  // The caption is the text of the edit link, so a visit without an admitting date gets the word
  // "Date" to keep the link clickable.
  if (caption.empty()) caption = HtmlEscape(T("Date"));
  const std::string description = RenderResultFields(
      dataset, TDicomTagArray{tagAdmittingTime, tagAdmittingDiagnosesDescription, tagVisitComments,
                              tagReferringPhysicianName},
      true, false);
  const std::string admission = PathValue(dataset, "00380010");
  std::string html = "<div class=\"level0\">\n";
  // Edit and delete find the visit by its Admission ID, so a visit without one gets a message in
  // place of the links.
  if (!admission.empty()) {
    const std::string tail = "&amp;" + GetPatientParam() + BackPart();
    const std::string edit = "edit?00380010=" + UrlEncode(admission) + tail;
    const std::string remove = "delete?00380010=" + UrlEncode(admission) + tail;
    html += "<a href=\"" + edit + "\">" + caption + "</a> ";
    html += "<div class=\"description\">\n" + description + "\n</div>\n<div class=\"links\">\n";
    if (HasRight("ris_writeto")) html += "<a href=\"" + edit + "\">" + HtmlEscape(T("Edit")) + "</a> <br/>\n";
    if (HasRight("ris_delete")) html += "<a href=\"" + remove + "\">" + HtmlEscape(T("Delete")) + "</a> <br/>\n";
    html += "</div>\n";
  } else {
    html += HtmlEscape(T("No valid patient id.")) + "\n";
  }
  return html + "</div>\n";
}

// An edit starts from the stored record, an add from an empty definition. The request's date
// values are then laid over either one, and parse errors are shown with the form.
void TRISVisitHtmlObject::ShowForm(bool isEdit) {
  LoadDisplayFields("visit");
  TRISVisitDefDataset definition;
  std::string repDbId;
  std::unique_ptr<TDicomDataset> dataset;
  std::string title;
  if (isEdit) {
    title = PatientTitle("Edit visit for patient %s");
    dataset = LoadFilledDataset(definition, repDbId);
  } else {
    title = PatientTitle("Add visit for patient %s");
    dataset = std::make_unique<TRISVisitDefDataset>();
  }
  std::string errorText;
  ReadVisitDateFields(*dataset, errorText);
  ShowDatasetForm(isEdit ? etEdit : etInsert, *dataset, repDbId, title, errorText);
}

// Lets a link preset the dates, times and referring physician. A parameter that is empty or
// missing leaves the element as it is, so an edit keeps its stored values; tags the data set lacks
// are skipped.
void TRISVisitHtmlObject::ReadVisitDateFields(TDicomDataset& dataset, std::string& errorText) {
  for (const uint32_t tag : {tagAdmittingDate, tagAdmittingTime, tagDischargeDate, tagDischargeTime,
                             tagReferringPhysicianName}) {
    const std::string value = Param(TagToHex(tag));
    TDataElement* element = dataset.FindElement(tag);
    if (value.empty() || !element) continue;
    element->Clear();
    // Stored dates: none is completed from today.
    FormValueToDataElement(*element, value, errorText, Language, FormatSettings, TClock::System(), TDateFill::None);
  }
}

// Errors are collected from all checks before anything is written, so the user sees them together.
// With an error the form comes back with the entered values, and repDbId keeps an edit an edit;
// otherwise the record is written and the browser redirected.
void TRISVisitHtmlObject::Save(bool isUpdate) {
  const std::string backUrl = Param("backurl");
  std::string repDbId;
  if (isUpdate) {
    repDbId = Param("repdbid");
    RemoveParam("repdbid");
    // The stored Admission ID stays the key whatever the form sent.
    auto row = RequirePatientRow("visit", repDbId);
    SetParam("00380010", RowFieldText(*row, "dcm380010"));
  } else {
    // A new visit gets a generated Admission ID, and this system's AE title goes in as its issuer.
    // Both replace whatever was posted and have to be set before the required fields are checked
    // and the form is read.
    SetParam("00380010", CreatePatientID());
    SetParam("00380014_00400031", Settings().GetDicomAETitle());
  }
  TFacadeDicomQueryDB queries(Database());
  TVisitDatasetDBMap map(queries);
  TRISVisitDefDataset dataset;
  SetRisCharset(dataset);

  std::string errorText;
  CheckRequiredFields(errorText);
  ReadDatasetFormFields(dataset, "", errorText);
  if (!CheckVisitTimes(dataset)) errorText += HtmlEscape(T("Visit end is not after visit start."));
  if (!errorText.empty()) {
    LoadDisplayFields("visit");
    ShowDatasetForm(isUpdate ? etEdit : etInsert, dataset, repDbId,
                    PatientTitle(isUpdate ? "Edit visit for patient %s" : "Add visit for patient %s"), errorText);
    return;
  }
  WriteRecord(map, dataset, "visit", repDbId, true);
  RedirectAfterSave(backUrl, "ris/visit/details?" + GetPatientParam());
}

// Requested procedures refer to a visit by its Admission ID and not by the row id, so that is the
// value to look for.
bool TRISVisitHtmlObject::VisitInUse(const std::string& admissionID) {
  return Database().DatasetExists("requesproced", {"dcm380010"}, {admissionID});
}

void TRISVisitHtmlObject::AskDelete() {
  const std::string title = PatientTitle("Delete visit for patient %s.");
  const std::string back = BasePath + "ris/visit/details?" + GetPatientParam();
  const std::string admission = Param("00380010");
  // Fetched before the use test so that an unknown Admission ID ends in an error; the row also
  // supplies the date and time for the question and the id for the link.
  auto row = RequireRow("visit", "dcm380010", admission, "visit");
  if (VisitInUse(admission)) {
    ShowInfoBox(kVisitInUse, back, title);
    return;
  }
  const std::string question =
      FillMarkup(T("Should the visit on <b>%s</b> at <b>%s</b> be deleted?"),
                 {RowDateText(*row, "dcm380020", true), RowDateText(*row, "dcm380021", false)});
  // The row id is what RealDelete works with. It reads the Admission ID again from the stored row.
  const std::string yes = BasePath + "ris/visit/realdel?id=" + UrlEncode(RowFieldText(*row, "id")) +
                          "&amp;00380010=" + UrlEncode(admission) + "&amp;" + GetPatientParam();
  RenderBody(GetConfirmationHtml(question, yes, back, title, Language));
}

void TRISVisitHtmlObject::RealDelete() {
  DeleteUnlessNamed("visit", "dcm380010", [this](const std::string& key) { return VisitInUse(key); }, kVisitInUse,
                    "Delete visit for patient %s.");
}

// ---------------------------------------------------------------- service episodes

TRISServieEpisodeHtmlObject::TRISServieEpisodeHtmlObject(TDynamicHtmlObject* parent) : TRisChainHtmlObject(parent) {
  Name = "servepis";
  ClassName = "TRISServieEpisodeHtmlObject";
  TableName = "servicepisod";
  KeyFields = {"00380060"};
  ParentKeyFields = {"SERVERPATID"};
  // The description is required because it is what the list and the delete question show to tell
  // episodes apart.
  RequiredFields = {"00380062"};
  CarriedFields = {"00100020", "00100021", "00380064_00400031", "00380064_00400032", "00380064_00400033"};
}

void TRISServieEpisodeHtmlObject::RenderBeforeChildren() {
  AddChainMenu("Service Episode details", {{"Add Service Episode", "add"}},
               CurrentFunction == "add" || CurrentFunction == "edit");
}

void TRISServieEpisodeHtmlObject::ShowDetails() {
  std::string html;
  if (!Param("SERVERPATID").empty()) {
    // Reads the table directly, without the DICOM search used for visits. The limit applies to the
    // most recently changed rows, so with 301 episodes the one unchanged for longest is not
    // listed.
    auto rows = Database().GetDatasetsByFields("servicepisod", {"SERVERPATID"}, {Param("SERVERPATID")},
                                               kListedEpisodes, "LastUpdate desc");
    if (rows) {
      html += "<h2>" + PatientTitle("Service episode details for patient %s") + "</h2>\n";
      for (size_t i = 0; i < rows->Count(); ++i)
        html += "<div class=\"detaillistblock\">\n" + GetEpisodeHtml(rows->GetItem(i)) + "</div>\n";
    }
  }
  RenderBody(html);
}

std::string TRISServieEpisodeHtmlObject::GetEpisodeHtml(const TBaseDataset& row) {
  const std::string caption =
      TagCaption(tagServiceEpisodeDescription) + ": " + HtmlEscape(RowFieldText(row, "dcm380062"));
  const std::string episode = RowFieldText(row, "dcm380060");
  std::string html = "<div class=\"level0\">\n";
  // The links address an episode by its key, so a row without one shows a message and no links.
  if (!episode.empty()) {
    const std::string tail = "&amp;" + GetPatientParam() + BackPart();
    const std::string edit = "edit?00380060=" + UrlEncode(episode) + tail;
    const std::string remove = "delete?00380060=" + UrlEncode(episode) + tail;
    html += "<a href=\"" + edit + "\">" + caption + "</a> ";
    html += "<div class=\"description\">\n\n</div>\n<div class=\"links\">\n";
    if (HasRight("ris_writeto")) html += "<a href=\"" + edit + "\">" + HtmlEscape(T("Edit")) + "</a> \n";
    if (HasRight("ris_delete")) html += "<a href=\"" + remove + "\">" + HtmlEscape(T("Delete")) + "</a> \n";
    html += "</div>\n";
  } else {
    html += HtmlEscape(T("No valid patient id.")) + "\n";
  }
  return html + "</div>\n";
}

void TRISServieEpisodeHtmlObject::ShowForm(bool isEdit) {
  LoadDisplayFields("servepis");
  TRISServiceEpisodeDefDataset definition;
  std::string repDbId;
  std::unique_ptr<TDicomDataset> dataset;
  std::string title;
  if (isEdit) {
    title = PatientTitle("Edit Service Episode for Patient %s");
    dataset = LoadFilledDataset(definition, repDbId);
  } else {
    title = PatientTitle("Add Service Episode for Patient %s");
    dataset = std::make_unique<TRISServiceEpisodeDefDataset>();
  }
  ShowDatasetForm(isEdit ? etEdit : etInsert, *dataset, repDbId, title, "");
}

// Follows the same steps as the visit's Save, without a check of times. On an update the stored
// key replaces the posted one before the form is read; on an insert a new key and the issuer are
// set.
void TRISServieEpisodeHtmlObject::Save(bool isUpdate) {
  const std::string backUrl = Param("backurl");
  std::string repDbId;
  if (isUpdate) {
    repDbId = Param("repdbid");
    RemoveParam("repdbid");
    auto row = RequirePatientRow("servicepisod", repDbId);
    SetParam("00380060", RowFieldText(*row, "dcm380060"));
  } else {
    SetParam("00380060", CreatePatientID());
    SetParam("00380064_00400031", Settings().GetDicomAETitle());
  }
  TFacadeDicomQueryDB queries(Database());
  TServiceEpisodeDatasetDBMap map(queries);
  TRISServiceEpisodeDefDataset dataset;
  SetRisCharset(dataset);
  std::string errorText;
  CheckRequiredFields(errorText);
  ReadDatasetFormFields(dataset, "", errorText);
  if (!errorText.empty()) {
    LoadDisplayFields("servepis");
    ShowDatasetForm(isUpdate ? etEdit : etInsert, dataset, repDbId,
                    PatientTitle(isUpdate ? "Edit Service Episode for Patient %s" : "Add Service Episode for Patient %s"),
                    errorText);
    return;
  }
  WriteRecord(map, dataset, "servicepisod", repDbId, true);
  RedirectAfterSave(backUrl, "ris/servepis/details?" + GetPatientParam());
}

// Imaging service requests hold the episode's key, so one match is enough to block the delete.
bool TRISServieEpisodeHtmlObject::EpisodeInUse(const std::string& episodeID) {
  return Database().DatasetExists("imagservrequ", {"dcm380060"}, {episodeID});
}

void TRISServieEpisodeHtmlObject::AskDelete() {
  const std::string title = PatientTitle("Delete Service Episode for patient %s.");
  const std::string back = BasePath + "ris/servepis/details?" + GetPatientParam();
  const std::string episode = Param("00380060");
  auto row = RequireRow("servicepisod", "dcm380060", episode, "service episode");
  if (EpisodeInUse(episode)) {
    ShowInfoBox(kEpisodeInUse, back, title);
    return;
  }
  // The description is typed in by users; FillMarkup escapes it before it enters the question.
  const std::string question =
      FillMarkup(T("Should the Service Episode %s be deleted?"), {RowFieldText(*row, "dcm380062")});
  const std::string yes = BasePath + "ris/servepis/realdel?id=" + UrlEncode(RowFieldText(*row, "id")) +
                          "&amp;00380060=" + UrlEncode(episode) + "&amp;" + GetPatientParam();
  RenderBody(GetConfirmationHtml(question, yes, back, title, Language));
}

void TRISServieEpisodeHtmlObject::RealDelete() {
  // The use test is passed as a function, so the shared delete can apply it to the key of the row
  // it has loaded.
  DeleteUnlessNamed("servicepisod", "dcm380060", [this](const std::string& key) { return EpisodeInUse(key); },
                    kEpisodeInUse, "Delete Service Episode for patient %s.");
}

// ---------------------------------------------------------------- registration

void RegisterRISVisitAndOrderPages() {
  // Each factory builds a new page object on every call, with the given root as its parent, so no
  // page state is kept between calls.
  RisPages().Register("visit", [](TDynamicHtmlObject* root) -> std::unique_ptr<THtmlObject> {
    return std::make_unique<TRISVisitHtmlObject>(root);
  });
  RisPages().Register("servepis", [](TDynamicHtmlObject* root) -> std::unique_ptr<THtmlObject> {
    return std::make_unique<TRISServieEpisodeHtmlObject>(root);
  });
  RisPages().Register("imgserreq", [](TDynamicHtmlObject* root) -> std::unique_ptr<THtmlObject> {
    return std::make_unique<TRISImgServRequestHtmlObject>(root);
  });
}

void UnregisterRISVisitAndOrderPages() {
  // This list has to match the segments registered above; one added there but not here would stay
  // registered.
  for (const char* segment : {"visit", "servepis", "imgserreq"}) RisPages().Unregister(segment);
}

}  // namespace vexo
