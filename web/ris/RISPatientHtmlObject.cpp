#include "web/ris/RISPatientHtmlObject.h"

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "db/DBInterface.h"
#include "db/FacadeQueryDB.h"
#include "db/RisQuery.h"
#include "dicom/DataDictionary.h"
#include "dicom/DatasetArrange.h"
#include "dicom/DicomHelpers.h"
#include "dicom/DicomTags.h"
#include "dicom/FileDicomDataset.h"
#include "base/StrUtils.h"
#include "session/SessionInfo.h"
#include "web/HttpUtils.h"
#include "web/StringConvert.h"
#include "web/ris/RISUtils.h"

namespace vexo {

TRISPatientHtmlObject::TRISPatientHtmlObject(TDynamicHtmlObject* parent) : TExtendedRisHtmlObject(parent) {
  Name = "rispat";
  TableName = "patients";
  KeyFields = {"id"};
  RequiredFields = {"00100010"};
}

THtmlObjectErrors TRISPatientHtmlObject::CallFunctionAndSetResultType(const std::string& functionName) {
  TCommonRisHtmlObject::CallFunctionAndSetResultType(functionName);
  LoadSearchFields("rispat");
  const bool writer = Session && Session->HasRight("ris_writeto");
  try {
    if (functionName.empty() || functionName == "query") {
      ShowPatientSearch();
    } else if (functionName == "details") {
      ShowDetails();
    } else if (writer && functionName == "add") {
      ShowPatientForm(etInsert);
    } else if (writer && functionName == "edit") {
      ShowPatientForm(etEdit);
    } else if (writer && functionName == "insert") {
      SavePatient(etInsert);
    } else if (writer && functionName == "update") {
      SavePatient(etEdit);
    } else {
      ErrorMessage = "Function not found: " + functionName;
      return heNotFound;
    }
    return heNone;
  } catch (const std::exception& e) {
    ErrorMessage = std::string("Exception in TRISPatientHtmlObject. Message: ") + e.what();
    return heException;
  }
}

void TRISPatientHtmlObject::RenderBeforeChildren() {
  const std::string patients = HtmlEscape(T("Patients"));
  const bool writer = Session && Session->HasRight("ris_writeto");
  AddModelMenuItem(patients, "", "", OnRequestPath);
  AddModelMenuItem(HtmlEscape(T("Search Patients")), "", BasePath + "ris/rispat/", OnRequestPath && FunctionName.empty(),
                   {patients});
  if (!writer) return;
  AddModelMenuItem(HtmlEscape(T("Add Patient")), "", BasePath + "ris/rispat/add", OnRequestPath && FunctionName == "add",
                   {patients});
  if ((CurrentFunction == "add" || CurrentFunction == "edit") && !Param("SERVERPATID").empty())
    AddModelMenuItem(HtmlEscape(T("Patient details")), "", BasePath + "ris/rispat/details?" + GetPatientParam(), false,
                     {patients});
}

std::string TRISPatientHtmlObject::GetDisplayValue(uint32_t tag, const std::string& value) {
  using TCodes = std::vector<std::pair<const char*, const char*>>;
  auto lookup = [&](const TCodes& codes, bool upper, const std::string& otherwise) {
    const std::string key = upper ? UpperCase(value) : value;
    for (const auto& [code, text] : codes)
      if (key == code) return HtmlEscape(T(text));
    return otherwise;
  };
  switch (tag) {
    case tagPatientSex:
      return lookup({{"M", "Male"}, {"F", "Female"}, {"O", "Other"}}, true, HtmlEscape(T("Unknown sex")));
    case tagPatientSize:
      return value + " m";
    case tagPatientWeight:
      return value + " kg";
    case tagSmokingStatus:
      return lookup({{"UNKNOWN", "Unknown"}, {"YES", "Yes"}, {"NO", "No"}}, true, value);
    case tagPregnancyStatus:
      return lookup({{"4", "Unknown"}, {"1", "Not pregnant"}, {"2", "Possibly pregnant"}, {"3", "Definitely pregnant"}},
                    false, value);
    case tagPatientSexNeutered:
      return lookup({{"ALTERED", "Altered / Neutered"}, {"UNALTERED", "Unaltered / intact"}}, true, value);
    case tagResponsiblePersonRole:
      return lookup({{"OWNER", "Owner"},
                     {"PARENT", "Parent"},
                     {"CHILD", "Child"},
                     {"SPOUSE", "Spouse"},
                     {"SIBLING", "Sibling"},
                     {"RELATIVE", "Relative"},
                     {"GUARDIAN", "Guardian"},
                     {"CUSTODIAN", "Custodian"},
                     {"AGENT", "Agent"}},
                    true, value);
    default:
      return TExtendedRisHtmlObject::GetDisplayValue(tag, value);
  }
}

// ---------------------------------------------------------------- details

void TRISPatientHtmlObject::ShowDetails() {
  std::unique_ptr<TDicomDataset> dataset;
  if (!Param("SERVERPATID").empty()) {
    std::string id;
    dataset = LoadRequestedDataset(id);
  }
  ResultType = hrString;
  ContentType = "text/html";
  std::string body;
  if (dataset) {
    std::string heading = HtmlEscape(T("Details for %s"));
    if (size_t at = heading.find("%s"); at != std::string::npos)
      heading.replace(at, 2, GetElementDisplayText(dataset->FindElement(tagPatientName), 0));
    body += "<div class=\"rispat\">\n";
    body += "<h2>" + heading + "</h2>\n";
    body += "<div class=\"row vexocontainer\">\n";
    body += "<div class=\"col-md-12\">\n" + GetProcedureStepsHtml() + "</div>\n";
    body += "<div class=\"col-md-6\">\n" + GetPatientInfoHtml(*dataset) + "</div>\n";
    body += "<div class=\"col-md-6\">\n" + GetRelatedListsHtml(Param("SERVERPATID")) + "</div>\n";
    body += "</div>\n";
    body += "</div>\n";
  }
  try {
    AddBodyMain(body);
    ResultString = BuildPage();
  } catch (const std::exception&) {
    ResultString = body;
  }
}

std::string TRISPatientHtmlObject::GetProcedureStepsHtml() {
  TMWLStatusHtmlList list;
  list.SetBaseUrl(BasePath);
  list.SetBackUrl("ris/" + Name + "/details?" + GetPatientParam());
  list.SetSession(Session);
  list.SetPatientID(Param("SERVERPATID"));
  std::string html;
  list.GetHtml(html, Database(), kShownRecords);
  return html;
}

std::string TRISPatientHtmlObject::GetPatientInfoHtml(TDicomDataset& dataset) {
  const std::string patient = GetPatientParam();
  const std::string back = UrlEncode("ris/" + Name + "/details?" + patient);
  LoadDisplayFields(Name);
  AddKeyHiddenFields(nullptr);
  ArrangeDatasetByFieldDefs(dataset, "", DisplayFields, true);
  RemoveExcludedElements(dataset);

  std::string html = "<div class=\"containeritem\">\n<div class=\"header\">\n";
  html += "<h3>" + HtmlEscape(T("Patient Info")) + "</h3>\n";
  if (Session && Session->HasRight("ris_writeto"))
    html += "<a href=\"edit?" + patient + "&amp;backurl=" + back + "\">" + HtmlEscape(T("Edit")) + "</a> \n";
  if (Session && (Session->HasRight("pacs_fullread") || !Session->AccessRules.empty()))
    html += "<a href=\"" + BasePath + "pacs?" + patient + "\">" + HtmlEscape(T("View in PACS")) + "</a>\n";
  if (Session && Session->HasRight("admin_isadmin"))
    html += "<a href=\"" + BasePath + "admin/accesslog?" + patient + "\">" + HtmlEscape(T("View in access log")) +
            "</a>\n";
  html += "</div>\n<div class=\"containeritemcontent\">\n<div class=\"row\">\n";
  int count = 0;
  html += RenderDatasetDetails(dataset, "", 0, 0, count);
  html += "</div>\n</div>\n</div>\n";
  return html;
}

namespace {

// One record of a box of the detail page: its text line and its links (markup).
struct TRisRecord {
  std::string text;
  std::string links;
};

// Date and time elements as one date-time; a missing or empty element counts as zero.
TDateTime RisElementDateTime(TDicomDataset& dataset, uint32_t tag) {
  TDataElement* element = dataset.FindElement(tag);
  if (!element || element->GetCount() == 0 || element->GetAsString(0).empty()) return 0;
  return element->GetAsDateTime(0);
}

}  // namespace

std::string TRISPatientHtmlObject::GetRelatedListsHtml(const std::string& serverPatID) {
  const std::string patient = GetPatientParam();
  const std::string back = UrlEncode("ris/" + Name + "/details?" + patient);
  const std::string tail = "&amp;" + patient + "&amp;backurl=" + back;
  const bool writer = Session && Session->HasRight("ris_writeto");

  auto link = [&](const std::string& href, const std::string& text) {
    return "<a href=\"" + href + "\">" + HtmlEscape(T(text)) + "</a>\n";
  };
  auto box = [&](const std::string& title, size_t total, const std::string& headerLinks,
                 const std::vector<TRisRecord>& records) {
    std::string html = "<div class=\"containeritem\">\n<div class=\"header\">\n";
    html += "<h3>" + HtmlEscape(T(title)) + "</h3>\n";
    html += HtmlEscape(T("Total")) + ": " + std::to_string(total) + "\n";
    html += headerLinks;
    html += "</div>\n<div class=\"containeritemcontent\">\n";
    for (size_t i = 0; i < records.size() && i < static_cast<size_t>(kShownRecords); ++i)
      html += "<div class=\"contentitem\">\n" + records[i].text + "\n" + records[i].links + "</div>\n";
    if (total > static_cast<size_t>(kShownRecords)) html += "<div class=\"contentitem\">...</div>\n";
    html += "</div>\n</div>\n";
    return html;
  };
  // "Name: text. " of an element with a value, empty otherwise.
  auto part = [&](TDicomDataset& dataset, uint32_t tag, const std::string& end) -> std::string {
    TDataElement* element = dataset.FindElement(tag);
    if (!element || element->GetCount() == 0) return "";
    const std::string text = GetElementDisplayText(element, 0);
    if (text.empty()) return "";
    return TagCaption(tag) + ": " + text + end;
  };
  auto datePart = [&](TDicomDataset& dataset, uint32_t dateTag, uint32_t timeTag) -> std::string {
    const TDateTime when = RisElementDateTime(dataset, dateTag) + RisElementDateTime(dataset, timeTag);
    if (when == 0) return "";
    return HtmlEscape(T("Date")) + ": " + HtmlEscape(DateTimeToStrEx(when, FormatSettings)) + ". ";
  };
  auto value = [](TDicomDataset& dataset, uint32_t tag) -> std::string {
    TDataElement* element = dataset.FindElement(tag);
    return element && element->GetCount() > 0 ? element->GetAsString(0) : "";
  };
  // The patient's rows of a finder, newest first; extraKeys are returned too.
  TFacadeDicomQueryDB queries(Database());
  auto find = [&](TDicomDBSingleTableFind& finder, const std::string& order, const std::vector<uint32_t>& extraKeys) {
    finder.AddRowID = true;
    auto identifier = finder.CreateEmptyIdentifier();
    TDataElement* key = identifier->FindElement(tagServerPatID);
    if (!key) key = identifier->AddNewElement(tagServerPatID);
    key->Clear();
    key->AddString(serverPatID);
    for (uint32_t tag : extraKeys)
      if (!identifier->FindElement(tag)) identifier->AddNewElement(tag);
    finder.SetOrderBy(order);
    return finder.FindDicom(*identifier);
  };

  std::string html;
  {
    TDicomDBVisitFind finder(queries);
    auto visits = find(finder, "v.dcm380020 desc, v.dcm380021 desc", {tagVisitComments});
    std::vector<TRisRecord> records;
    for (int i = 0; visits && i < visits->GetCount() && i < kShownRecords; ++i) {
      TDicomDataset& visit = *visits->GetItem(i);
      TRisRecord record;
      record.text = datePart(visit, tagAdmittingDate, tagAdmittingTime) +
                    part(visit, tagAdmittingDiagnosesDescription, ". ") + part(visit, tagVisitComments, ".");
      const std::string admission = value(visit, tagAdmissionID);
      if (writer && !admission.empty())
        record.links = link("/ris/visit/edit?00380010=" + UrlEncode(admission) + tail, "Edit");
      records.push_back(std::move(record));
    }
    std::string header;
    if (writer) header += link("/ris/visit/add?" + patient + "&amp;backurl=" + back, "New");
    header += link("/ris/visit/details?" + patient + "&amp;backurl=" + back, "Details");
    html += box("Visits", visits ? visits->GetCount() : 0, header, records);
  }
  {
    TDicomDBImgServReqFind finder(queries);
    auto requests = find(finder, "isr.dcm402004 desc, isr.dcm402005 desc",
                         {tagImagingServiceRequestComments, tagRequestingPhysician});
    std::vector<TRisRecord> records;
    for (int i = 0; requests && i < requests->GetCount() && i < kShownRecords; ++i) {
      TDicomDataset& request = *requests->GetItem(i);
      TRisRecord record;
      record.text = datePart(request, tagIssueDateOfImagingServiceRequest, tagIssueTimeOfImagingServiceRequest) +
                    part(request, tagImagingServiceRequestComments, ". ") + part(request, tagRequestingPhysician, ".");
      const std::string accession = value(request, tagAccessionNumber);
      if (writer && !accession.empty()) {
        const std::string id = UrlEncode(accession);
        if (GetAccessionMPPSStatus(accession, Database()) == mppsNotStarted) {
          record.links += link("/ris/imgserreq/edit?00080050=" + id + tail, "Edit");
          record.links += link("/ris/imgserreq/delete?00080050=" + id + tail, "Delete");
        } else {
          record.links += link("/ris/imgserreq/dataset?00080050=" + id + tail, "Show");
        }
        record.links += link("/ris/reqpro/add?00080050=" + id + tail, "Add requested procedure");
      }
      records.push_back(std::move(record));
    }
    std::string header;
    if (writer) {
      header += link("/ris/imgserreq/add?" + patient + "&amp;backurl=" + back, "New imaging service request");
      header += link("/ris/imgserreq/addfullmwl?" + patient + "&amp;backurl=" + back, "New complete worklist item");
    }
    header += link("/ris/imgserreq/details?" + patient + "&amp;backurl=" + back, "Details");
    html += box("Modality Worklist", requests ? requests->GetCount() : 0, header, records);
  }
  {
    // Counted, so that "Total" is the number the patient has, not the rows read.
    auto counted = Database().SelectDatasets("select count(*) from SERVICEPISOD where SERVERPATID = :0",
                                             {serverPatID}, 1);
    const size_t total =
        counted && counted->Count() > 0 ? static_cast<size_t>(counted->GetItem(0).GetItem(0).GetAsInteger()) : 0;
    auto episodes = Database().GetDatasetsByFields("ServicEpisod", {"SERVERPATID"}, {serverPatID}, kShownRecords,
                                                   "LastUpdate DESC");
    std::vector<TRisRecord> records;
    for (size_t i = 0; episodes && i < episodes->Count(); ++i) {
      const TBaseDataset& row = episodes->GetItem(i);
      TRepDataItem* description = row.FieldByName("dcm380062");
      TRepDataItem* episodeID = row.FieldByName("dcm380060");
      TRisRecord record;
      record.text = HtmlEscape(T("Service Episode Description")) + ": " +
                    HtmlEscape(description && description->HasValue ? description->GetAsString() : "") + ".";
      if (writer)
        record.links = link("/ris/servepis/edit?00380060=" +
                                UrlEncode(episodeID && episodeID->HasValue ? episodeID->GetAsString() : "") + tail,
                            "Edit");
      records.push_back(std::move(record));
    }
    std::string header;
    if (writer) header += link("/ris/servepis/add?" + patient + "&amp;backurl=" + back, "New");
    header += link("/ris/servepis/details?" + patient + "&amp;backurl=" + back, "Details");
    html += box("Service Episodes", total, header, records);
  }
  return html;
}

}  // namespace vexo
