/*
 * Serves the web pages for one patient's imaging service requests: a tree of requests with their
 * procedures and steps, a read-only view, the add and edit form, and deletion. The request's
 * accession number ties the levels together, so links, lookups and lock checks all start from it.
 * Once a performed step is found below a request, its edit and delete links give way to the
 * read-only view. Saving and deleting look up the stored row and test that lock again before they
 * write, because the page the user answers may be out of date.
 */
#include "web/ris/RISOrderPages.h"

#include "db/DBInterface.h"
#include "db/DatasetDBMap.h"
#include "db/FacadeQueryDB.h"
#include "db/RisQuery.h"
#include "dicom/DatasetArrange.h"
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
#include "web/ris/RISProcedurePages.h"
#include "web/ris/RISUtils.h"

namespace vexo {

namespace {

// Limit handed to the procedure lookup of the lock check, which needs all procedures of one order.
constexpr int kOrderListLimit = 10000;

}  // namespace

// The map is built on the first call, so code in other source files can register functions during
// static initialisation whatever order those files are initialised in. The reference gives callers
// the one shared map; nothing here locks it against concurrent changes.
std::map<std::string, TImgServRequestFunction>& ImgServRequestFunctions() {
  static std::map<std::string, TImgServRequestFunction> functions;
  return functions;
}

// Field names are DICOM tags written as eight hex digits, group then element: 00080050 is the
// accession number, the key by which links and lookups find a request. SERVERPATID is no tag but
// the server's own patient key.
TRISImgServRequestHtmlObject::TRISImgServRequestHtmlObject(TDynamicHtmlObject* parent)
    : TRisChainHtmlObject(parent) {
  Name = "imgserreq";
  ClassName = "TRISImgServRequestHtmlObject";
  TableName = "imagservrequ";
  KeyFields = {"00080050"};
  ParentKeyFields = {"SERVERPATID"};
  RequiredFields = {"00402004"};
  CarriedFields = {"00100020", "00100021", "00080051", "00400026", "00400027", "00380014"};
}

// Own names are tested first, then the registered functions, then the base class. A registered
// function can therefore replace an operation of the base class, but not "dataset" or "delete".
std::function<void()> TRISImgServRequestHtmlObject::ChainOperation(const std::string& functionName) {
  if (functionName == "dataset") return [this] { ShowDataset(); };
  // Asking needs no right; the delete itself needs "ris_delete".
  if (functionName == "delete") return [this] { AskDelete(); };
  // Without the "ris_writeto" right, or with an empty function object registered, the name falls
  // through to the base class as if it had not been registered.
  auto extra = ImgServRequestFunctions().find(functionName);
  if (HasRight("ris_writeto") && extra != ImgServRequestFunctions().end() && extra->second) {
    // The lambda holds its own copy of the function, so it stays valid if the map entry is
    // replaced or removed before the operation runs.
    TImgServRequestFunction function = extra->second;
    return [this, function] { function(*this); };
  }
  return TRisChainHtmlObject::ChainOperation(functionName);
}

void TRISImgServRequestHtmlObject::RenderBeforeChildren() {
  const std::string& f = CurrentFunction;
  AddChainMenu("Imaging Service Request details",
               {{"Add Imaging Service Request", "add"}, {"Add Complete Worklist Item", "addfullmwl"}},
               f == "add" || f == "edit" || f == "addfullmwl" || f == "delete" || f == "dataset");
}

std::string TRISImgServRequestHtmlObject::GetFormScript() {
  // Only the complete worklist form has the station fields.
  if (CurrentFunction != "addfullmwl" && CurrentFunction != "insertcompletemwl") return "";
  return GetStationScript("", "", "");
}

// Searches from the cheapest question to the dearest and stops at the first hit: the accession
// number itself, then each step of each procedure. An unstarted order with two procedures of three
// steps each costs one accession check, two step lists and six step checks. An empty accession
// number can match nothing and counts as unlocked.
bool TRISImgServRequestHtmlObject::RequestLocked(const std::string& accessionNumber) {
  if (accessionNumber.empty()) return false;
  TDBInterface& db = Database();
  // Every status other than mppsNotStarted locks, so work that has merely begun is enough.
  if (GetAccessionMPPSStatus(accessionNumber, db) != mppsNotStarted) return true;
  // A performed step may name the scheduled step without naming the study.
  auto procedures = db.GetDatasetsByField("requesproced", "dcm080050", accessionNumber, kOrderListLimit);
  for (size_t i = 0; procedures && i < procedures->Count(); ++i) {
    const TBaseDataset& procedure = procedures->GetItem(i);
    // Column names are "dcm" plus the tag in lower case without its first two zeros: 0020000D
    // becomes dcm20000d. An element inside a sequence joins both tags, as in dcm400100_400009
    // below.
    const std::string studyUID = RowFieldText(procedure, "dcm20000d");
    auto steps = ProcedureSteps(db, procedure);
    for (size_t j = 0; steps && j < steps->Count(); ++j)
      if (GetSPSMPPSStatus(RowFieldText(steps->GetItem(j), "dcm400100_400009"), studyUID, db) != mppsNotStarted)
        return true;
  }
  return false;
}

// ---------------------------------------------------------------- the order tree

void TRISImgServRequestHtmlObject::ShowDetails() {
  // Stays empty when no patient is given or the query returns nothing; the page is then rendered
  // with an empty body.
  std::string html;
  if (!Param("SERVERPATID").empty()) {
    // Latest issue date first, and within one day the latest issue time first.
    auto requests = FindRisOrderRows<TDicomDBImgServReqFind>(Database(), {{tagServerPatID, Param("SERVERPATID")}},
                                                          "isr.dcm402004 desc, isr.dcm402005 desc");
    if (requests) {
      html += "<h2>" + PatientTitle("Imaging service request details for patient %s") + "</h2>\n";
      for (int i = 0; i < requests->GetCount(); ++i)
        html += "<div class=\"detaillistblock\">\n" + GetRequestHtml(*requests->GetItem(i)) + "</div>\n";
    }
  }
  RenderBody(html);
}

// Draws one entry for any level of the tree. Caption, description and links go into the page as
// they are, so callers must pass finished HTML and encoded URLs; only the link texts are
// translated and escaped here. The caption leads to the view of a locked entry and to the form of
// an unlocked one.
std::string TRISImgServRequestHtmlObject::EntryHtml(const std::string& level, const std::string& caption,
                                                    const std::string& description, bool locked,
                                                    const std::string& edit, const std::string& remove,
                                                    const std::string& view, const std::string& addCaption,
                                                    const std::string& add) {
  std::string html = "<div class=\"" + level + "\">\n";
  html += "<a href=\"" + (locked ? view : edit) + "\">" + caption + "</a> ";
  html += "<div class=\"description\">\n" + description + "\n</div>\n<div class=\"links\">\n";
  auto link = [](const std::string& href, const std::string& text) {
    return "<a href=\"" + href + "\">" + text + "</a> <br/>\n";
  };
  // Edit and delete hang on separate rights, so a user may see either link without the other.
  if (!locked && HasRight("ris_writeto")) html += link(edit, HtmlEscape(T("Edit")));
  if (!locked && HasRight("ris_delete")) html += link(remove, HtmlEscape(T("Delete")));
  if (locked) html += link(view, HtmlEscape(T("Show")));
  // An empty add link means the level has no children to add, as with steps.
  if (!add.empty()) html += link(add, HtmlEscape(T(addCaption)));
  return html + "</div>\n</div>\n";
}

std::string TRISImgServRequestHtmlObject::GetRequestHtml(TDicomDataset& request) {
  std::string caption = GetElementDisplayText(request.FindElement(tagIssueDateOfImagingServiceRequest), 0);
  if (caption.empty()) caption = HtmlEscape(T("Date"));
  const std::string description = RenderResultFields(
      request,
      TDicomTagArray{tagIssueTimeOfImagingServiceRequest, tagImagingServiceRequestComments, tagRequestingPhysician,
                     tagReferringPhysicianName},
      true, true);
  // Without an accession number neither links nor the search for procedures would have a key, so
  // the branch ends here with a notice.
  const std::string acc = PathValue(request, "00080050");
  if (acc.empty()) return "<div class=\"level0\">\n" + HtmlEscape(T("No valid accession number.")) + "\n</div>\n";
  // Ends each link of this request. The ampersands are written as entities because the text lands
  // in an href attribute.
  const std::string tail = "&amp;" + GetPatientParam() + BackPart();
  const std::string id = UrlEncode(acc);
  // Edit, delete and view are relative links that stay within this page's directory; adding a
  // procedure belongs to another page and needs the absolute path.
  std::string html = EntryHtml("level0", caption, description, RequestLocked(acc),
                               "edit?00080050=" + id + tail, "delete?00080050=" + id + tail,
                               "dataset?00080050=" + id + tail, "Add requested procedure",
                               "/ris/reqpro/add?00080050=" + id + tail);
  // The procedure table keeps no study date: the latest changed procedure first.
  auto procedures = FindRisOrderRows<TDicomDBReqProcedureFind>(Database(), {{tagAccessionNumber, acc}},
                                                            "rp.lastupdate desc");
  for (int i = 0; procedures && i < procedures->GetCount(); ++i) html += GetProcedureHtml(*procedures->GetItem(i));
  return html;
}

std::string TRISImgServRequestHtmlObject::GetProcedureHtml(TDicomDataset& procedure) {
  std::string caption = GetElementDisplayText(procedure.FindElement(tagStudyDate), 0);
  if (caption.empty()) caption = HtmlEscape(T("Date"));
  const std::string description = RenderResultFields(
      procedure,
      TDicomTagArray{tagStudyTime, tagRequestedProcedureDescription, tagReasonForTheRequestedProcedure,
                     tagRequestedProcedurePriority},
      true, true);
  const std::string rp = PathValue(procedure, "00401001");
  if (rp.empty()) return "<div class=\"level1\">\n" + HtmlEscape(T("No valid requested procedure id.")) + "\n</div>\n";
  // The procedure's ID is unique only within its order: every link names the order too.
  const std::string acc = PathValue(procedure, "00080050");
  const std::string tail = "&amp;00080050=" + UrlEncode(acc) + "&amp;" + GetPatientParam() + BackPart();
  const std::string id = UrlEncode(rp);
  const std::string studyUID = PathValue(procedure, "0020000D");
  // The lock is asked per study, unlike that of the request, which covers everything below it. One
  // procedure can be locked while another of the same order, with a different study UID, can still
  // be edited.
  const bool locked = GetStudyMPPSStatus(studyUID, Database()) != mppsNotStarted;
  std::string html = EntryHtml("level1", caption, description, locked, "/ris/reqpro/edit?00401001=" + id + tail,
                               "/ris/reqpro/delete?00401001=" + id + tail, "/ris/reqpro/dataset?00401001=" + id + tail,
                               "Add Scheduled Procedure Step", "/ris/schproste/add?00401001=" + id + tail);
  auto steps = FindRisOrderRows<TDicomDBSchProStepFind>(Database(),
                                                        {{tagAccessionNumber, acc}, {tagRequestedProcedureID, rp}},
                                                        "sps.dcm400100_400002 desc, sps.dcm400100_400003 desc");
  // The keys of both parents and the study UID are handed down, since the step's links and its
  // lock check need them.
  for (int i = 0; steps && i < steps->GetCount(); ++i) html += GetStepHtml(*steps->GetItem(i), acc, rp, studyUID);
  return html;
}

std::string TRISImgServRequestHtmlObject::GetStepHtml(TDicomDataset& step, const std::string& acc,
                                                      const std::string& rp, const std::string& studyUID) {
  // An empty dataset leaves no trace in the tree, while a filled one without a step ID gets a
  // notice below.
  if (step.GetCount() == 0) return "";
  // The step's values sit in the first item of this sequence, not at the top level. Type and count
  // are tested before the item is taken, so a missing, empty or mistyped element gives a null
  // item.
  TDataElement* sequence = step.FindElement(tagScheduledProcedureStepSequence);
  TDicomDataset* item = sequence && sequence->GetVR() == VR_SQ && sequence->GetCount() > 0 ? sequence->GetItem(0)
                                                                                           : nullptr;
  const std::string sps = item ? PathValue(*item, "00400009") : "";
  // A step without an item has no step ID either: it is shown as such.
  if (sps.empty())
    return "<div class=\"level2\">\n" + HtmlEscape(T("No valid scheduled procedure step id.")) + "\n</div>\n";
  // The item cannot be null here: a null item gives an empty step ID, which has already returned.
  std::string caption = GetElementDisplayText(item->FindElement(tagScheduledProcedureStepStartDate), 0);
  if (caption.empty()) caption = HtmlEscape(T("Date"));
  const std::string description = RenderResultFields(
      *item,
      TDicomTagArray{tagScheduledProcedureStepStartTime, tagModality, tagScheduledStationAETitle,
                     tagScheduledStationName, tagScheduledProcedureStepDescription,
                     tagCommentsOnTheScheduledProcedureStep},
      true, true);
  const std::string tail = "&amp;00080050=" + UrlEncode(acc) + "&amp;00401001=" + UrlEncode(rp) + "&amp;" +
                           GetPatientParam() + BackPart();
  const std::string id = UrlEncode(sps);
  // The step ID is checked together with the study UID, the same pair that RequestLocked uses.
  const bool locked = GetSPSMPPSStatus(sps, studyUID, Database()) != mppsNotStarted;
  return EntryHtml("level2", caption, description, locked, "/ris/schproste/edit?00400100_00400009=" + id + tail,
                   "/ris/schproste/delete?00400100_00400009=" + id + tail,
                   "/ris/schproste/dataset?00400100_00400009=" + id + tail, "", "");
}

// ---------------------------------------------------------------- view and form

void TRISImgServRequestHtmlObject::ShowDataset() {
  // Remains null if the accession number is missing, no row matches, the row belongs to another
  // patient or the stored dataset cannot be loaded. All these cases end in the same message, which
  // does not tell them apart.
  std::unique_ptr<TDicomDataset> dataset;
  const std::string acc = Param("00080050");
  if (!acc.empty()) {
    auto row = Database().GetDatasetByField("imagservrequ", "dcm080050", acc);
    // Another patient's request is not shown under this patient's name.
    if (row && RowFieldText(*row, "serverpatid") == Param("SERVERPATID"))
      dataset = LoadDicomDatasetFromColumn(*row, "dicomdataset");
  }
  if (!dataset) {
    RenderBody(GetMessageBoxHtml("Unable to find details.", BasePath + "ris/mpps/", HtmlEscape(T("MPPS")),
                                 HtmlEscape(T("OK")), 0));
    return;
  }
  // Must come before the arranging below, which works from the DisplayFields loaded here.
  LoadDisplayFields("imgserreq");
  AddKeyHiddenFields(nullptr);
  ArrangeDatasetByFieldDefs(*dataset, "", DisplayFields, true);
  RemoveExcludedElements(*dataset);
  int count = 0;
  std::string html = "<div class=\"container\">\n<div class=\"containeritem\">\n<div class=\"header\">\n";
  html += "<h3>" + PatientTitle("Imaging Service Request for Patient %s") + "</h3>\n</div>\n";
  html += "<div class=\"containeritemcontent\">\n<div class=\"row\">\n" +
          RenderDatasetDetails(*dataset, "", 0, 0, count) + "</div>\n</div>\n</div>\n</div>\n";
  RenderBody(html);
}

void TRISImgServRequestHtmlObject::ShowForm(bool isEdit) {
  // Besides showing the view, this branch changes CurrentFunction, because the menu and the form
  // script decide by that name what to produce.
  if (isEdit && RequestLocked(Param("00080050"))) {
    // The edit link of a locked request, typed directly: the read-only view.
    CurrentFunction = "dataset";
    ShowDataset();
    return;
  }
  LoadDisplayFields("imgserreq");
  TRISImgServRequestDefDataset definition;
  // Row ID of the record being edited; it stays empty for a new request.
  std::string repDbId;
  std::unique_ptr<TDicomDataset> dataset;
  std::string title;
  if (isEdit) {
    title = PatientTitle("Edit Imaging Service Request for Patient %s");
    dataset = LoadFilledDataset(definition, repDbId);
  } else {
    title = PatientTitle("Add Imaging Service Request for Patient %s");
    dataset = std::make_unique<TRISImgServRequestDefDataset>();
    // Read once for both elements, so date and time belong to the same moment. Two readings around
    // midnight could pair the old day with 00:00:00.
    const TDateTime now = NowLocal();
    for (uint32_t tag : {tagIssueDateOfImagingServiceRequest, tagIssueTimeOfImagingServiceRequest}) {
      TDataElement* element = dataset->FindElement(tag);
      if (!element) element = dataset->AddNewElement(tag);
      // The definition may already hold a value; clearing first makes the new one replace it
      // instead of joining it.
      element->Clear();
      element->AddDateTime(now);
    }
  }
  ShowDatasetForm(isEdit ? etEdit : etInsert, *dataset, repDbId, title, "");
}

// Answers a save or delete that comes too late; opening the form of a locked request shows the
// read-only view instead.
void TRISImgServRequestHtmlObject::ShowLocked() {
  ShowInfoBox("This Imaging Service Request was performed and can no longer be changed or deleted.",
              BasePath + "ris/imgserreq/details?" + GetPatientParam(),
              PatientTitle("Imaging Service Request for Patient %s"));
}

// Handles insert and update in one path: settle the identifying values, read the form into a
// dataset, then either show the form again with the errors or write and redirect.
void TRISImgServRequestHtmlObject::Save(bool isUpdate) {
  const std::string backUrl = Param("backurl");
  std::string repDbId;
  // What ties an order of the worklist broker to its input row and its rule: no form
  // shows it, and an edit keeps it, so that the order's later messages (a cancel, a
  // change) still find it.
  std::vector<std::pair<std::string, std::string>> kept;
  if (isUpdate) {
    // Taken out of the parameters; from here on the row ID travels only in repDbId.
    repDbId = Param("repdbid");
    RemoveParam("repdbid");
    auto row = RequirePatientRow("imagservrequ", repDbId);
    for (const char* column : {"INPUTDATAID", "WORKLISTRULEID"}) kept.emplace_back(column, RowFieldText(*row, column));
    const std::string acc = RowFieldText(*row, "dcm080050");
    // Tested again although the form was open, since the examination may have started while the
    // user was typing.
    if (RequestLocked(acc)) {
      ShowLocked();
      return;
    }
    // The procedures name the request by its stored accession number.
    SetParam("00080050", acc);
  } else {
    // A new request always gets a generated accession number, replacing any that was submitted. It
    // is set as a parameter so that it reaches the dataset along with the typed fields.
    SetParam("00080050", CreateNumericID());
    SetParam("00080051_00400031", Settings().GetDicomAETitle());
    // Generated only if the form left it empty; a number entered by the user is kept.
    if (Param("00402017").empty()) SetParam("00402017", CreatePatientID());
  }
  TFacadeDicomQueryDB queries(Database());
  TImgServReqDatasetDBMap map(queries);
  TRISImgServRequestDefDataset dataset;
  SetRisCharset(dataset);
  std::string errorText;
  // This check and the form reading share errorText, so the user sees the problems of both at
  // once.
  CheckRequiredFields(errorText);
  ReadDatasetFormFields(dataset, "", errorText);
  // Nothing has been written yet. The form is filled from the dataset just read, so the user's
  // input is not lost.
  if (!errorText.empty()) {
    LoadDisplayFields("imgserreq");
    ShowDatasetForm(isUpdate ? etEdit : etInsert, dataset, repDbId,
                    PatientTitle(isUpdate ? "Edit Imaging Service Request for Patient %s"
                                          : "Add Imaging Service Request for Patient %s"),
                    errorText);
    return;
  }
  // For an insert both repDbId and kept are empty.
  WriteRecord(map, dataset, "ImagServRequ", repDbId, true, kept);
  RedirectAfterSave(backUrl, "ris/imgserreq/details?" + GetPatientParam());
}

// ---------------------------------------------------------------- delete

void TRISImgServRequestHtmlObject::AskDelete() {
  // Only asks and changes nothing; the deletion happens when the user follows the link built
  // below.
  const std::string acc = Param("00080050");
  auto row = RequireRow("imagservrequ", "dcm080050", acc, "imaging service request");
  if (RequestLocked(acc)) {
    ShowLocked();
    return;
  }
  const std::string title = PatientTitle("Delete Imaging Service Request for Patient %s.");
  const std::string question = FillMarkup(
      T("Should the Imaging Service Request on <b>%s</b> at <b>%s</b> and all included Requested Procedures and "
        "Scheduled Procedure Steps be deleted?"),
      {RowDateText(*row, "dcm402004", true), RowDateText(*row, "dcm402005", false)});
  // Carries both the row ID and the accession number, because RealDelete does nothing unless both
  // are present.
  const std::string yes = BasePath + "ris/imgserreq/realdel?id=" + UrlEncode(RowFieldText(*row, "id")) +
                          "&amp;00080050=" + UrlEncode(acc) + "&amp;" + GetPatientParam();
  RenderBody(GetConfirmationHtml(question, yes, BasePath + "ris/imgserreq/details?" + GetPatientParam(), title,
                                 Language));
}

void TRISImgServRequestHtmlObject::RealDelete() {
  const std::string back = "ris/imgserreq/details?" + GetPatientParam();
  const std::string id = Param("id");
  // If either value is missing, nothing is deleted and the user simply returns to the details
  // page.
  if (!id.empty() && !Param("00080050").empty()) {
    auto row = RequirePatientRow("imagservrequ", id);
    // Everything below comes from the row being deleted, not from the request.
    const std::string acc = RowFieldText(*row, "dcm080050");
    // The lock is tested again, as a step may have started between the question and the answer.
    if (RequestLocked(acc)) {
      ShowLocked();
      return;
    }
    TDBInterface& db = Database();
    // The request with its procedures and their steps, children first, all or none.
    TDBWriteSet set;
    // Only collects the deletions; the database is not changed until the set is written.
    AddOrderDelete(db, set, *row);
    // A failed write throws, so neither the log entry nor the redirect below is reached, and only
    // completed deletions are logged.
    if (!db.Write(set)) throw EBasicQueryHtml("Unable to delete the imaging service request.");
    LogAccess(atDelete);
  }
  Redirect(back);
}

}  // namespace vexo
