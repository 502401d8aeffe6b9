/*
 * Adds a complete worklist order for one patient: an imaging service request, its requested
 * procedure and one scheduled step. One page function shows the empty form; the other reads the
 * post, then either shows the form again with its errors or writes the three rows as one set and
 * redirects. Generated identifiers go into the request parameters before the datasets are read, so
 * the order of steps in the insert matters. The functions that read and write an order skip a
 * level given as null. Registration runs the page as a short-lived child of the request page and
 * copies its answer back.
 */
#include "web/ris/RISWorklistEntry.h"

#include <algorithm>

#include "db/DBInterface.h"
#include "db/FacadeQueryDB.h"
#include "db/RisQuery.h"
#include "dicom/DicomTags.h"
#include "dicom/RISDefinitions.h"
#include "dicom/Uid.h"
#include "base/DateTime.h"
#include "web/HttpUtils.h"
#include "web/ris/RISOrderPages.h"

namespace vexo {

namespace {

// Keeps the order of the list and leaves a name already present where it is, so the same names can
// be added again without appearing twice.
void AddWorklistEntryField(std::vector<std::string>& list, const std::string& name) {
  if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
}

// The identifiers that tie the three records together; they travel as hidden fields.
const char* const kEntryCarriedFields[] = {"00401001", "0020000D", "00400100_00400009"};

}  // namespace

TCompleteWorklistRisHtmlObject::TCompleteWorklistRisHtmlObject(TDynamicHtmlObject* parent)
    : TRISOrderEntryHtmlObject(parent) {
  Name = "imgserreq";
  TableName = "imagservrequ";
  KeyFields = {"00080050"};
  ParentKeyFields = {"SERVERPATID"};
  RequiredFields = {"00402004"};
  CarriedFields = {"00100020", "00100021", "00080051", "00400026", "00400027", "00380014"};
}

std::string TCompleteWorklistRisHtmlObject::GetFormScript() { return GetStationScript("", "", ""); }

// The result tells only whether the name belongs to this page. A post refused for its errors also
// gives true, because the form shown again is a complete answer.
bool TCompleteWorklistRisHtmlObject::CallCompleteWorklistFunction(const std::string& functionName) {
  if (functionName == "addfullmwl") {
    ShowCompleteMWLForm();
    return true;
  }
  if (functionName == "insertcompletemwl") {
    InsertCompleteMWL();
    return true;
  }
  return false;
}

// Called by both the empty form and the insert, so the fields required on screen are the ones
// CheckRequiredFields tests. It must run before either of them uses RequiredFields.
void TCompleteWorklistRisHtmlObject::AddRequiredStepFields() {
  for (const char* name : {"00321060", "00400100_00400001", "00400100_00400002", "00400100_00400003",
                           "00400100_00080060", "00400100_00400006", "00400100_00400007"})
    AddWorklistEntryField(RequiredFields, name);
}

void TCompleteWorklistRisHtmlObject::RenderCompleteForm(const std::string& errorText, TDicomDataset& request,
                                                        TDicomDataset& procedure, TDicomDataset& step) {
  AnswerOrderForm(*this, errorText, {&request, &procedure, &step}, "insertcompletemwl",
                  PatientTitle("Add Complete Worklist Item for Patient %s"));
}

void TCompleteWorklistRisHtmlObject::ShowCompleteMWLForm() {
  SetFocusFirstField(true);
  TRISImgServRequestDefDataset request;
  TRISRequestProcDefDataset procedure;
  TRISSchedProcStepDefDataset step;
  for (const char* name : kEntryCarriedFields) AddWorklistEntryField(CarriedFields, name);
  AddRequiredStepFields();
  const TDateTime now = NowLocal();
  // Date and time both come from the one moment taken above, so they cannot fall on different
  // sides of midnight. An element already in the dataset is reused and cleared first, which leaves
  // the new value as its only one.
  for (uint32_t tag : {tagIssueDateOfImagingServiceRequest, tagIssueTimeOfImagingServiceRequest}) {
    TDataElement* element = request.FindElement(tag);
    if (!element) element = request.AddNewElement(tag);
    element->Clear();
    element->AddDateTime(now);
  }
  RenderCompleteForm("", request, procedure, step);
}

void TCompleteWorklistRisHtmlObject::InsertCompleteMWL() {
  const std::string backUrl = Param("backurl");
  // The request row ties the chain to its patient: refuse before anything is read.
  GetPatientParam();
  const std::string serverPatID = Param("SERVERPATID");
  if (!Database().GetDatasetByID("patients", serverPatID))
    throw EBasicQueryHtml("The patient " + serverPatID + " does not exist.");

  // The constructor lists only the request's own key. The keys of the procedure and the step are
  // added here, before the datasets are read and before a form with errors is drawn.
  AddWorklistEntryField(KeyFields, "00401001");
  AddWorklistEntryField(KeyFields, "00400100_00400009");
  AddWorklistEntryField(CarriedFields, "0020000D");
  AddRequiredStepFields();

  // These four are set on every post, so a form sent again after an error gets new identifiers.
  // Only 00402017 keeps a value that was typed in and is generated when left empty.
  SetParam("00080050", CreateNumericID());
  SetParam("00401001", CreatePatientID());
  SetParam("0020000D", CreateUID());
  SetParam("00400100_00400009", CreatePatientID());
  if (Param("00402017").empty()) SetParam("00402017", CreatePatientID());

  TRISImgServRequestDefDataset request;
  TRISRequestProcDefDataset procedure;
  TRISSchedProcStepDefDataset step;
  const TOrderLevels levels{&request, &procedure, &step};
  const std::string errorText = ReadPostedOrder(
      *this, levels, HtmlEscape(T("Scheduled Prodecure end is not after Scheduled Procedure start.")));
  if (!errorText.empty()) {
    // The key and carried lists above already name every generated identifier once.
    RenderCompleteForm(errorText, request, procedure, step);
    return;
  }
  WriteOrderRows(Database(), levels, serverPatID, Param("00080050"));
  // WriteOrderRows throws when the write fails, so a creation is logged and the browser sent back
  // only after the rows are stored.
  LogAccess(atCreate);
  RedirectAfterSave(backUrl);
}

void AnswerOrderForm(TCommonRisHtmlObject& page, const std::string& errorText, const TOrderLevels& levels,
                     const std::string& action, const std::string& title) {
  // The name is put back after GetOrderForm, so the script and the page around the form are built
  // under the page's own name.
  const std::string pageName = page.Name;
  // The order form lays each level out with that level's display fields.
  const std::string html =
      page.GetOrderForm(errorText, levels.request, levels.procedure, levels.step, action, title);
  page.Name = pageName;
  page.ResultType = hrString;
  page.ContentType = "text/html";
  page.AddHead(page.GetFormScript());
  page.AddBodyMain(html);
  page.ResultString = page.BuildPage();
}

std::string ReadPostedOrder(TCommonRisHtmlObject& page, const TOrderLevels& levels,
                            const std::string& stepTimesMessage) {
  // Errors of all checks are collected instead of stopping at the first, so one answer can show
  // them together. An empty result is the caller's sign that the order may be written.
  std::string errorText;
  page.CheckRequiredFields(errorText);
  for (TDicomDataset* dataset : {levels.request, levels.procedure, levels.step}) {
    if (!dataset) continue;
    SetRisCharset(*dataset);
    page.ReadDatasetFormFields(*dataset, "", errorText);
  }
  // The message is appended as it is, so the caller has to pass it already escaped, as
  // InsertCompleteMWL does.
  if (levels.step && !CheckStepTimes(*levels.step))
    errorText += stepTimesMessage;
  return errorText;
}

void WriteOrderRows(TDBInterface& db, const TOrderLevels& levels, const std::string& serverPatID,
                    const std::string& accession) {
  TFacadeDicomQueryDB queries(db);
  // The maps hold the rows until the set is written.
  TImgServReqDatasetDBMap requestMap(queries);
  TReqProcedureDatasetDBMap procedureMap(queries);
  TSchProStepDatasetDBMap stepMap(queries);
  // Declared after the maps and therefore destroyed before them, so the set never outlives the
  // rows they hold.
  TDBWriteSet set;
  if (levels.request) AddRisRecord(set, requestMap, *levels.request, "ImagServRequ", "", serverPatID);
  if (levels.procedure) AddRisRecord(set, procedureMap, *levels.procedure, "RequesProced", "", "");
  // The step row also gets the accession number of its request as an extra column value; the other
  // two rows are added without extra values.
  if (levels.step) AddRisRecord(set, stepMap, *levels.step, "ScheProcStep", "", "", {{"dcm080050", accession}});
  if (!db.Write(set)) throw EBasicQueryHtml("Unable to add the order.");
}

void RegisterCompleteWorklistEntry() {
  for (const std::string name : {"addfullmwl", "insertcompletemwl"}) {
    // The name is captured by value because the stored function outlives this loop and its
    // variable.
    ImgServRequestFunctions()[name] = [name](TRISImgServRequestHtmlObject& page) {
      // The entry is a page of its own below the request page, so it takes the
      // request's context and frame from it; its answer becomes the request page's.
      TCompleteWorklistRisHtmlObject entry(&page);
      entry.Method = page.Method;
      entry.CurrentFunction = name;
      entry.CallCompleteWorklistFunction(name);
      // The entry object ends with this call, so whatever the request page is to send has to be
      // copied out here. If the entry throws, nothing is copied and the exception reaches the
      // caller of the function.
      page.ResultType = entry.ResultType;
      page.ResultString = entry.ResultString;
      page.ResultStream = entry.ResultStream;
      page.RedirectUrl = entry.RedirectUrl;
      page.HttpStatus = entry.HttpStatus;
      page.ContentType = entry.ContentType;
    };
  }
}

}  // namespace vexo
