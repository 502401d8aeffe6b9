/*
 * Serves the pages for the requested procedures of an order and for their scheduled steps: view,
 * add, edit and delete. A shared base class checks the user's rights, picks the action, finds the
 * row and handles locking and redirects, while the two derived classes supply the table, the key
 * fields, the state of an entry and its forms. Saving checks the posted fields, shows the form
 * again on errors, and otherwise writes the record, logs the access and redirects. Deleting takes
 * two requests, a question and the deletion itself. An entry counted as locked is shown or refused
 * instead of changed, and this is tested again when the change arrives. Both pages are reachable
 * only once they are registered by name.
 */
#include "web/ris/RISProcedurePages.h"

#include <algorithm>
#include <utility>

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/DatasetDBMap.h"
#include "db/DatasetRecords.h"
#include "db/FacadeQueryDB.h"
#include "db/RisQuery.h"
#include "dicom/DatasetArrange.h"
#include "dicom/DicomHelpers.h"
#include "dicom/DicomTags.h"
#include "dicom/RISDefinitions.h"
#include "dicom/Uid.h"
#include "base/StrUtils.h"
#include "session/SessionInfo.h"
#include "web/HtmlTables.h"
#include "web/HttpUtils.h"
#include "web/StringConvert.h"
#include "web/ris/ExtendedRisHtmlObject.h"
#include "web/ris/RISRootHtmlObject.h"
#include "web/ris/RISUtils.h"

namespace vexo {

namespace {


// The first value at the tag path of dataset; empty when missing.
std::string OrderEntryPathValue(TDicomDataset& dataset, const std::string& path) {
  TDataElement* element = FindElementByPath(dataset, path);
  return element && element->GetCount() > 0 ? element->GetAsString(0) : "";
}

}  // namespace

// ================================================================ shared


TRISOrderEntryHtmlObject::TRISOrderEntryHtmlObject(TDynamicHtmlObject* parent) : TCommonRisHtmlObject(parent) {}

// The methods called here report failure by throwing; the handler at the end turns this into
// heException with a message. A function the user has no right to is treated like an unknown one:
// "realdel" without "ris_delete" ends in heNotFound.
THtmlObjectErrors TRISOrderEntryHtmlObject::CallFunctionAndSetResultType(const std::string& functionName) {
  TCommonRisHtmlObject::CallFunctionAndSetResultType(functionName);
  LoadSearchFields(Name);
  // Without a session both rights are false, which leaves "details" and "dataset" as the functions
  // that can be called.
  const bool writer = Session && Session->HasRight("ris_writeto");
  const bool deleter = Session && Session->HasRight("ris_delete");
  try {
    if (functionName == "details") {
      // The entries are listed by the order tree; the function only answers.
      ResultType = hrString;
      ContentType = "text/html";
      ResultString.clear();
    } else if (functionName == "dataset") {
      ShowDataset();
    } else if (writer && (functionName == "add" || functionName == "edit")) {
      ShowEntryForm(functionName == "add" ? etInsert : etEdit);
    } else if (writer && (functionName == "insert" || functionName == "update")) {
      // The answer names the patient: a request without one changes nothing.
      GetPatientParam();
      SaveEntry(functionName == "insert" ? etInsert : etEdit);
    } else if (deleter && functionName == "delete") {
      AskDelete();
    } else if (deleter && functionName == "realdel") {
      // Called for its check alone: a request without a patient must fail before the row is
      // deleted, not afterwards when the redirect needs the patient.
      GetPatientParam();
      RealDelete();
    } else {
      ErrorMessage = "Function not found: " + functionName;
      return heNotFound;
    }
    return heNone;
  } catch (const std::exception& e) {
    ErrorMessage = "Exception in " + ClassName() + ". Message: " + e.what();
    return heException;
  }
}

std::string TRISOrderEntryHtmlObject::PatientTitle(const std::string& text) {
  return FormatWithValue(text, GetRequestPatientName());
}

// Looks up one row by the given column and narrows the search with each order key field present in
// the request. If procedure "P1" exists in two orders, an accession number "A7" in the request
// selects the one of that order; without it the ID alone decides. An empty value gives null
// without a query.
std::unique_ptr<TRepDataset> TRISOrderEntryHtmlObject::FindEntryRow(const std::string& column,
                                                                    const std::string& value) {
  if (value.empty()) return nullptr;
  std::vector<std::string> columns{column}, values{value};
  for (const std::string& name : OrderKeyFields)
    if (!Param(name).empty()) {
      columns.push_back(TagPathToFieldName(name));
      values.push_back(Param(name));
    }
  return Database().GetDatasetByFields(TableName, columns, values);
}

// Builds a read-only page from the dataset stored in the row. A missing row and a row without a
// readable dataset both end in the same message box. The heading is put into the markup as it
// stands, so callers pass finished HTML.
void TRISOrderEntryHtmlObject::ShowRowView(const std::string& column, const std::string& value,
                                           const std::string& entity, const std::string& heading) {
  std::unique_ptr<TRepDataset> row = FindEntryRow(column, value);
  std::unique_ptr<TDicomDataset> dataset;
  if (row) dataset = LoadDicomDatasetFromColumn(*row, "dicomdataset");
  ResultType = hrString;
  ContentType = "text/html";
  std::string body;
  if (dataset) {
    LoadDisplayFields(entity);
    // The key, parent key and carried fields only name the elements the view leaves out.
    AddKeyHiddenFields(nullptr);
    ArrangeDatasetByFieldDefs(*dataset, "", DisplayFields, true);
    RemoveExcludedElements(*dataset);
    int count = 0;
    // The notice is set by RowToUpdate when a save arrives for a locked entry; it tells the user
    // why the view appears in place of the saved form.
    body = AlertBox(viewNotice_);
    body += "<div class=\"container\">\n<div class=\"containeritem\">\n<div class=\"header\">\n<h3>" + heading +
            "</h3>\n</div>\n<div class=\"containeritemcontent\">\n" +
            RenderDatasetDetails(*dataset, "", 0, 0, count) + "</div>\n</div>\n</div>\n";
  } else {
    body = GetMessageBoxHtml("Unable to find details.", BasePath + "ris/mpps/", HtmlEscape(T("MPPS")),
                             HtmlEscape(T("OK")), 1);
  }
  AddBodyMain(body);
  ResultString = BuildPage();
}

std::string TRISOrderEntryHtmlObject::WriteRecord(TSingleDatasetDBMap& map, TDicomDataset& dataset,
                                                  const std::string& table, const std::string& repDbId,
                                                  const std::string& serverPatID, const TRisColumns& columns) {
  return WriteRisRecord(Database(), map, dataset, table, repDbId, serverPatID, columns);
}

// Queues the record in the write set without touching the database; the caller writes the set,
// which lets several records go together. An empty repDbId means insert and returns the ID given
// by the set, otherwise the existing row is updated under its own ID. The caller's dataset loses
// its empty elements on the way.
std::string AddRisRecord(TDBWriteSet& set, TSingleDatasetDBMap& map, TDicomDataset& dataset, const std::string& table,
                         const std::string& repDbId, const std::string& serverPatID, const TRisColumns& columns) {
  dataset.RemoveEmptyElements();
  if (!FillRecordRow(map, dataset, serverPatID)) throw EBasicQueryHtml("Unable to save the record: " + map.StatusMessage);
  TRepDataset& row = *map.Dataset;
  // Set after the row was filled from the dataset, so these columns win over values the mapping
  // put there.
  for (const auto& [column, value] : columns) row.FieldByName(column)->SetAsString(value);
  if (repDbId.empty()) return set.Insert(table, row);
  // Relies on the row ID being the first item of the row; the update is addressed by it.
  row.GetItem(0).SetAsString(repDbId);
  set.Update(table, row);
  return repDbId;
}

// Writes a single record through a set of its own. The returned ID may be used only because a
// failed write throws before the return.
std::string WriteRisRecord(TDBInterface& db, TSingleDatasetDBMap& map, TDicomDataset& dataset,
                           const std::string& table, const std::string& repDbId, const std::string& serverPatID,
                           const TRisColumns& columns) {
  TDBWriteSet set;
  const std::string id = AddRisRecord(set, map, dataset, table, repDbId, serverPatID, columns);
  if (!db.Write(set)) {
    if (repDbId.empty()) throw EBasicQueryHtml("Unable to add the record.");
    throw EBasicQueryHtml("Unable to update the record " + repDbId + ".");
  }
  return id;
}


// Finds the study of a step through its requested procedure. Both the accession number and the
// procedure ID are needed, since the procedure ID repeats across orders. If either is missing or
// no procedure matches, the result is empty rather than an error.
std::string StepStudyUID(TDBInterface& db, const TBaseDataset& step) {
  const std::string accession = RowFieldText(step, "dcm080050");
  const std::string procedureID = RowFieldText(step, "dcm401001");
  if (accession.empty() || procedureID.empty()) return "";
  auto procedure = db.GetDatasetByFields("requesproced", {"dcm080050", "dcm401001"}, {accession, procedureID});
  return procedure ? RowFieldText(*procedure, "dcm20000d") : "";
}

// Callers log after the write or deletion has succeeded, so a failed change leaves no entry for
// it. The patient is taken from the request, and without a session the user and address stay
// empty.
void TRISOrderEntryHtmlObject::LogAccess(TAccessType access) {
  AccessLog().Log(Session ? Session->UserID : "", Session ? Session->IPAddress : "", Param("SERVERPATID"), "", "ris",
                  Name, access);
}

// Never returns null: an empty or unknown key throws, so callers can use the row directly.
std::unique_ptr<TRepDataset> TRISOrderEntryHtmlObject::RequestedRow() {
  const std::string key = Param(KeyFields.at(0));
  auto row = FindEntryRow(TagPathToFieldName(KeyFields[0]), key);
  if (!row) throw EBasicQueryHtml("The entry " + key + " does not exist.");
  return row;
}

// Fetches the row an update refers to and hands its ID back in repDbId. An unknown or empty ID
// throws. A null result means the entry is locked and the answer page is already built, so the
// caller must return without writing.
std::unique_ptr<TRepDataset> TRISOrderEntryHtmlObject::RowToUpdate(std::string& repDbId) {
  repDbId = Param("repdbid");
  RemoveParam("repdbid");
  auto row = repDbId.empty() ? nullptr : Database().GetDatasetByID(TableName, repDbId);
  if (!row) throw EBasicQueryHtml("The entry " + repDbId + " does not exist.");
  // The row keeps its identity and its parent, whatever the form posted.
  for (const auto* list : {&KeyFields, &ParentKeyFields})
    for (const std::string& name : *list) SetParam(name, RowFieldText(*row, TagPathToFieldName(name)));
  // The state is read at the time of saving, as the entry may have been performed while its form
  // was open. The key parameters must be restored from the row before this point, because
  // ShowDataset looks the entry up by them.
  if (IsLocked(EntryState(*row))) {
    viewNotice_ = HtmlEscape(T("The entry was performed and can no longer be changed."));
    ShowDataset();
    return nullptr;
  }
  return row;
}

// Returns true when the entry is locked; the refusal page is then complete and the caller must
// stop. On false nothing has been changed in the result.
bool TRISOrderEntryHtmlObject::RefusedAsLocked(const TBaseDataset& row, const std::string& title) {
  if (!IsLocked(EntryState(row))) return false;
  ResultType = hrString;
  ContentType = "text/html";
  AddBodyMain(GetMessageBoxHtml(HtmlEscape(T("The entry was performed and cannot be deleted.")),
                                BasePath + "ris/imgserreq/details?" + GetPatientParam(), title, HtmlEscape(T("OK")),
                                2));
  ResultString = BuildPage();
  return true;
}

void TRISOrderEntryHtmlObject::RedirectToOrderTree() {
  // Built before the result is set, so that a missing patient throws without leaving a
  // half-prepared redirect.
  const std::string target = BasePath + "ris/imgserreq/details?" + GetPatientParam();
  ResultType = hrRedirect;
  RedirectUrl = target;
}

// Goes back to the page the user came from if SafeBackUrl accepts the address, and to the order
// tree if it returns an empty one. The accepted address is appended to BasePath, so it has to be
// relative to it.
void TRISOrderEntryHtmlObject::RedirectAfterSave(const std::string& backUrl) {
  const std::string safe = TExtendedRisHtmlObject::SafeBackUrl(backUrl);
  if (safe.empty()) {
    RedirectToOrderTree();
    return;
  }
  ResultType = hrRedirect;
  RedirectUrl = BasePath + safe;
}

void TRISOrderEntryHtmlObject::AddOrderMenuItems() {
  if (!OnRequestPath) return;
  const std::string patients = HtmlEscape(T("Patients"));
  // Below the "Patients" entry of the patient page. Without a patient the page
  // fails on its own; the menu stays without the patient.
  const std::string serverPatID = Param("SERVERPATID");
  const std::string patient = serverPatID.empty() ? "" : "SERVERPATID=" + UrlEncode(serverPatID);
  AddModelMenuItem(HtmlEscape(T("Imaging Service Request details")), "",
                   BasePath + "ris/imgserreq/details?" + patient, false, {patients});
  AddModelMenuItem(HtmlEscape(T("Patient details")), "", BasePath + "ris/rispat/details?" + patient, false,
                   {patients});
}

// ================================================================ requested procedure

TRISRequestedProcedureHtmlObject::TRISRequestedProcedureHtmlObject(TDynamicHtmlObject* parent)
    : TRISOrderEntryHtmlObject(parent) {
  Name = "reqpro";
  TableName = "requesproced";
  KeyFields = {"00401001"};
  ParentKeyFields = {"00080050"};
  // The Requested Procedure ID is unique only within its order.
  OrderKeyFields = {"00080050"};
  // The Requested Procedure Description. The question before a deletion names the procedure by
  // this text.
  RequiredFields = {"00321060"};
  CarriedFields = {"SERVERPATID"};
}

void TRISRequestedProcedureHtmlObject::RenderBeforeChildren() { AddOrderMenuItems(); }

// The state of a procedure is the highest one found for its study or for any of its steps, so a
// single performed step is enough to lock the whole procedure. This depends on the values of
// TMPPSStatus being ordered by progress.
TMPPSStatus TRISRequestedProcedureHtmlObject::EntryState(const TBaseDataset& row) {
  TDBInterface& db = Database();
  const std::string studyUID = RowFieldText(row, "dcm20000D");
  TMPPSStatus state = GetStudyMPPSStatus(studyUID, db);
  auto steps = ProcedureSteps(db, row);
  // The study's own state counts even when no list of steps comes back; the loop is then skipped.
  for (size_t i = 0; steps && i < steps->Count(); ++i)
    state = std::max(state, GetSPSMPPSStatus(RowFieldText(steps->GetItem(i), "dcm400100_400009"), studyUID, db));
  return state;
}

void TRISRequestedProcedureHtmlObject::ShowDataset() {
  ShowRowView("dcm401001", Param("00401001"), Name, PatientTitle("Requested Procedure for Patient %s"));
}

void TRISRequestedProcedureHtmlObject::ShowEntryForm(TActionType actionType) {
  LoadDisplayFields(Name);
  std::unique_ptr<TDicomDataset> dataset;
  std::string id, title;
  if (actionType == etEdit) {
    auto row = RequestedRow();
    if (IsLocked(EntryState(*row))) {
      // A performed entry is shown, never offered for editing.
      ShowDataset();
      return;
    }
    title = PatientTitle("Edit Requested Procedure for Patient %s");
    dataset = LoadDicomDatasetFromColumn(*row, "dicomdataset");
    // An entry stored without a dataset starts from an empty one, and the definition is then
    // assigned onto it in the same way as onto stored data.
    if (!dataset) dataset = std::make_unique<TDicomDataset>();
    id = RowFieldText(*row, "id");
    TRISRequestProcDefDataset definition;
    dataset->Assign(definition, dsaAddAndFillStructureWithSourceDSZero);
  } else {
    title = PatientTitle("Add Requested Procedure for Patient %s");
    dataset = std::make_unique<TRISRequestProcDefDataset>();
  }
  ShowDatasetForm(actionType, *dataset, id, title, "");
}

// Insert and update share this path, and an empty repDbId marks the insert from here on. The
// parameters are completed first, since the dataset is then read from them.
void TRISRequestedProcedureHtmlObject::SaveEntry(TActionType actionType) {
  const std::string backUrl = Param("backurl");
  std::string repDbId;
  if (actionType == etEdit) {
    // Null means that the locked entry is already being shown, so nothing may be written or
    // redirected.
    if (!RowToUpdate(repDbId)) return;
  } else {
    // A new procedure always gets its own ID and its own study UID here, replacing whatever the
    // request carried. After a rejected form the next attempt gets new ones again.
    SetParam("00401001", CreatePatientID());
    SetParam("0020000D", CreateUID());
  }
  TFacadeDicomQueryDB queries(Database());
  TReqProcedureDatasetDBMap map(queries);
  TRISRequestProcDefDataset dataset;
  SetRisCharset(dataset);
  std::string errorText;
  // Both checks add to the same text, so the user sees the missing and the invalid fields
  // together.
  CheckRequiredFields(errorText);
  ReadDatasetFormFields(dataset, "", errorText);
  if (!errorText.empty()) {
    LoadDisplayFields(Name);
    // The form comes back with the posted values. repDbId has to be passed along because
    // RowToUpdate removed it from the parameters; without it the next attempt would no longer know
    // its row.
    ShowDatasetForm(actionType, dataset, repDbId,
                    PatientTitle(actionType == etEdit ? "Edit Requested Procedure for Patient %s"
                                                      : "Add Requested Procedure for Patient %s"),
                    errorText);
    return;
  }
  WriteRecord(map, dataset, "RequesProced", repDbId, "");
  // Reached only after a successful write, since WriteRecord throws on failure.
  LogAccess(repDbId.empty() ? atCreate : atWrite);
  RedirectAfterSave(backUrl);
}

// Changes nothing itself. It builds the question, whose "yes" link leads to RealDelete and whose
// "no" link returns to the order tree. A locked entry is refused before the question is asked.
void TRISRequestedProcedureHtmlObject::AskDelete() {
  auto row = RequestedRow();
  const std::string procedureID = RowFieldText(*row, "dcm401001");
  const std::string title = PatientTitle("Delete Requested Procedure for Patient %s.");
  if (RefusedAsLocked(*row, title)) return;
  const std::string patient = GetPatientParam();
  const std::string question = FormatWithValue(
      "Should the Requested Procedure <b>%s</b> and all included Scheduled Procedure Steps be deleted?",
      RowFieldText(*row, "dcm321060"));
  // RealDelete acts only if both the row ID and the procedure ID are present, so the link has to
  // carry both. The separators are written as "&amp;" because the address goes into HTML.
  const std::string yes = BasePath + "ris/reqpro/realdel?id=" + UrlEncode(RowFieldText(*row, "id")) +
                          "&amp;00401001=" + UrlEncode(procedureID) + "&amp;00080050=" +
                          UrlEncode(RowFieldText(*row, "dcm080050")) + "&amp;" + patient;
  const std::string no = BasePath + "ris/imgserreq/details?" + patient;
  ResultType = hrString;
  ContentType = "text/html";
  AddBodyMain(GetConfirmationHtml(question, yes, no, title, Language));
  ResultString = BuildPage();
}

// A row that no longer exists is not an error: following the link a second time just leads back to
// the order tree.
void TRISRequestedProcedureHtmlObject::RealDelete() {
  const std::string id = Param("id");
  if (!id.empty() && !Param("00401001").empty()) {
    TDBInterface& db = Database();
    auto row = db.GetDatasetByID(TableName, id);
    if (row) {
      // Checked again because the procedure may have been performed between the question and the
      // answer.
      if (RefusedAsLocked(*row, PatientTitle("Delete Requested Procedure for Patient %s."))) return;
      // The steps are those of the row deleted, not of the procedure ID the link names.
      TDBWriteSet set;
      // The procedure and its steps are collected in one set and written together, so a step is
      // not left behind by a separate call.
      AddProcedureDelete(db, set, *row);
      if (!db.Write(set)) throw EBasicQueryHtml("Unable to delete the requested procedure.");
      LogAccess(atDelete);
    }
  }
  RedirectToOrderTree();
}

// ================================================================ scheduled procedure step

TRISScheduledProcedureStepHtmlObject::TRISScheduledProcedureStepHtmlObject(TDynamicHtmlObject* parent)
    : TRISOrderEntryHtmlObject(parent) {
  Name = "schproste";
  TableName = "scheprocstep";
  // The part before the underscore is the Scheduled Procedure Step Sequence; the step's own
  // elements are addressed inside its item.
  KeyFields = {"00400100_00400009"};
  // A step names its procedure by the order's accession number with the procedure's
  // ID; step IDs, too, are unique only within their order.
  ParentKeyFields = {"00401001", "00080050"};
  OrderKeyFields = {"00080050", "00401001"};
  // In this order: station AE title, start date, start time, modality, performing physician's name
  // and step description.
  RequiredFields = {"00400100_00400001", "00400100_00400002", "00400100_00400003",
                    "00400100_00080060", "00400100_00400006", "00400100_00400007"};
  CarriedFields = {"SERVERPATID"};
}

void TRISScheduledProcedureStepHtmlObject::RenderBeforeChildren() { AddOrderMenuItems(); }

// Uses the three default members, so these must be set before ShowDatasetForm is called: from the
// stored step when editing, or from the posted values when a form is rejected.
std::string TRISScheduledProcedureStepHtmlObject::GetFormScript() {
  return GetStationScript(DefaultStationAETitle, DefaultStationName, DefaultModality);
}

// The study UID is looked up through the requested procedure; for a step without a matching
// procedure an empty UID is passed on.
TMPPSStatus TRISScheduledProcedureStepHtmlObject::EntryState(const TBaseDataset& row) {
  TDBInterface& db = Database();
  return GetSPSMPPSStatus(RowFieldText(row, "dcm400100_400009"), StepStudyUID(db, row), db);
}

void TRISScheduledProcedureStepHtmlObject::ShowDataset() {
  ShowRowView("dcm400100_400009", Param("00400100_00400009"), Name,
              PatientTitle("Scheduled Procedure Step for Patient %s"));
}

void TRISScheduledProcedureStepHtmlObject::ShowEntryForm(TActionType actionType) {
  // Cleared first so that the form for a new step starts without a preselected station or
  // modality.
  DefaultStationAETitle.clear();
  DefaultStationName.clear();
  DefaultModality.clear();
  LoadDisplayFields(Name);
  std::unique_ptr<TDicomDataset> dataset;
  std::string id, title;
  if (actionType == etEdit) {
    auto row = RequestedRow();
    if (IsLocked(EntryState(*row))) {
      // A performed entry is shown, never offered for editing.
      ShowDataset();
      return;
    }
    title = PatientTitle("Edit Scheduled Procedure Step for Patient %s");
    dataset = LoadDicomDatasetFromColumn(*row, "dicomdataset");
    if (!dataset) dataset = std::make_unique<TDicomDataset>();
    id = RowFieldText(*row, "id");
    // Taken from the stored step before the definition is assigned onto the dataset, so the script
    // starts from what was saved.
    DefaultStationName = OrderEntryPathValue(*dataset, "00400100_00400010");
    DefaultModality = OrderEntryPathValue(*dataset, "00400100_00080060");
    DefaultStationAETitle = OrderEntryPathValue(*dataset, "00400100_00400001");
    TRISSchedProcStepDefDataset definition;
    dataset->Assign(definition, dsaAddAndFillStructureWithSourceDSZero);
  } else {
    title = PatientTitle("Add Scheduled Procedure Step for Patient %s");
    dataset = std::make_unique<TRISSchedProcStepDefDataset>();
    // A step belongs to a procedure only by accession number and procedure ID together, so the
    // accession number is settled before the form is built.
    SetParam("00080050", ProcedureOrderAccession(Database(), Param("00401001"), Param("00080050")));
  }
  // The station script comes with the form (ShowDatasetForm appends GetFormScript).
  ShowDatasetForm(actionType, *dataset, id, title, "");
}

// Follows the same course as saving a procedure, with the step's times checked as well and the
// accession number written in addition.
void TRISScheduledProcedureStepHtmlObject::SaveEntry(TActionType actionType) {
  const std::string backUrl = Param("backurl");
  std::string repDbId;
  if (actionType == etEdit) {
    if (!RowToUpdate(repDbId)) return;
  } else {
    SetParam("00400100_00400009", CreatePatientID());
    // Determined again on insert, so the stored link to the order does not rest on the posted
    // value alone.
    SetParam("00080050", ProcedureOrderAccession(Database(), Param("00401001"), Param("00080050")));
  }
  TFacadeDicomQueryDB queries(Database());
  TSchProStepDatasetDBMap map(queries);
  TRISSchedProcStepDefDataset dataset;
  SetRisCharset(dataset);
  std::string errorText;
  CheckRequiredFields(errorText);
  ReadDatasetFormFields(dataset, "", errorText);
  // Added to the other messages instead of ending the check early. A step from 10:00 to 09:30 on
  // the same day is sent back with the form.
  if (!CheckStepTimes(dataset))
    errorText += HtmlEscape(T("Scheduled Prodecure end is not after Scheduled Procedure start."));
  if (!errorText.empty()) {
    LoadDisplayFields(Name);
    // After an error the script must start from what the user just chose, not from the stored
    // step.
    DefaultStationName = Param("00400100_00400010");
    DefaultModality = Param("00400100_00080060");
    DefaultStationAETitle = Param("00400100_00400001");
    ShowDatasetForm(actionType, dataset, repDbId,
                    PatientTitle(actionType == etEdit ? "Edit Scheduled Procedure Step for Patient %s"
                                                      : "Add Scheduled Procedure Step for Patient %s"),
                    errorText);
    return;
  }
  // The accession number is written to its own column because StepStudyUID reads it there to find
  // the procedure. On an update the parameter holds the value that RowToUpdate restored from the
  // row.
  WriteRecord(map, dataset, "ScheProcStep", repDbId, "", {{"dcm080050", Param("00080050")}});
  LogAccess(repDbId.empty() ? atCreate : atWrite);
  RedirectAfterSave(backUrl);
}

void TRISScheduledProcedureStepHtmlObject::AskDelete() {
  auto row = RequestedRow();
  const std::string title = PatientTitle("Delete Scheduled Procedure Step for Patient %s.");
  if (RefusedAsLocked(*row, title)) return;
  // A step without a stored date or time leaves the text empty, and the question is still asked.
  std::string date, time;
  if (TRepDataItem* item = row->FieldByName("dcm400100_400002"); item && item->HasValue)
    date = DateToStrEx(item->GetAsDateTime(), FormatSettings);
  if (TRepDataItem* item = row->FieldByName("dcm400100_400003"); item && item->HasValue)
    time = TimeToStrEx(item->GetAsDateTime(), FormatSettings);
  // The translated text keeps its markup; only the values are escaped.
  std::string question = T("Should Scheduled Procedure Step on <b>%s</b> at <b>%s</b> on the modality <b>%s</b> be deleted?");
  size_t at = 0;
  // Fills the placeholders from left to right, so a translation has to keep the order of this
  // list; with fewer placeholders the remaining values are dropped.
  for (const std::string& value : {date, time, RowFieldText(*row, "dcm400100_400001")}) {
    at = question.find("%s", at);
    if (at == std::string::npos) break;
    const std::string escaped = HtmlEscape(value);
    question.replace(at, 2, escaped);
    // Continues behind the inserted text, so a "%s" inside a value is not taken for the next
    // placeholder. In the untranslated text the first one is at position 38; after a date of 10
    // characters the search goes on at 48.
    at += escaped.size();
  }
  const std::string patient = GetPatientParam();
  // The row ID is enough here, as the deletion of a step reads no other key from the link.
  const std::string yes =
      BasePath + "ris/schproste/realdel?id=" + UrlEncode(RowFieldText(*row, "id")) + "&amp;" + patient;
  const std::string no = BasePath + "ris/imgserreq/details?" + patient;
  ResultType = hrString;
  ContentType = "text/html";
  AddBodyMain(GetConfirmationHtml(question, yes, no, title, Language));
  ResultString = BuildPage();
}

// A step has no dependent rows to collect, so it is deleted directly by its ID. As with
// procedures, the lock is tested again and a row already gone simply leads back to the order tree.
void TRISScheduledProcedureStepHtmlObject::RealDelete() {
  const std::string id = Param("id");
  if (!id.empty()) {
    TDBInterface& db = Database();
    auto row = db.GetDatasetByID(TableName, id);
    if (row) {
      if (RefusedAsLocked(*row, PatientTitle("Delete Scheduled Procedure Step for Patient %s."))) return;
      // Throwing here keeps a failed deletion out of the access log and shows the error instead of
      // the redirect.
      if (!db.DeleteDataset(TableName, id)) throw EBasicQueryHtml("Unable to delete the scheduled procedure step.");
      LogAccess(atDelete);
    }
  }
  RedirectToOrderTree();
}

// ================================================================ registration

void RegisterRISProcedurePages() {
  RisPages().Register("reqpro", [](TDynamicHtmlObject* root) -> std::unique_ptr<THtmlObject> {
    return std::make_unique<TRISRequestedProcedureHtmlObject>(root);
  });
  RisPages().Register("schproste", [](TDynamicHtmlObject* root) -> std::unique_ptr<THtmlObject> {
    return std::make_unique<TRISScheduledProcedureStepHtmlObject>(root);
  });
}

// Has to name the same pages as the registration, or a factory would stay behind.
void UnregisterRISProcedurePages() {
  RisPages().Unregister("reqpro");
  RisPages().Unregister("schproste");
}

}  // namespace vexo
