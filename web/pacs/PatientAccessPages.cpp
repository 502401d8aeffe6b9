/*
 * Shows portal users the stored series of one patient and takes DICOM files into the archive. The
 * portal page looks up the newest invitation of the session's user, queries series by the server
 * patient id found there, and folds the flat result into patient, study and series blocks. The
 * upload page is its child, added per request and only for users who may use the portal. It reads
 * the same invitation, writes that patient's identity into a dataset before saving it, and answers
 * in JSON for the script of its own form.
 */
#include "web/pacs/PatientAccessPages.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/DicomDBFind.h"
#include "db/FacadeQueryDB.h"
#include "db/PacsQuery.h"
#include "db/RowRecord.h"
#include "dicom/DataElement.h"
#include "dicom/DicomTags.h"
#include "dicom/FileDicomDataset.h"
#include "dicom/HugeStream.h"
#include "base/DateTime.h"
#include "base/Log.h"
#include "base/Settings.h"
#include "base/StrUtils.h"
#include "base/Translate.h"
#include "session/SessionInfo.h"
#include "storage/SaveDicomData.h"
#include "web/HttpBody.h"
#include "web/HttpUtils.h"
#include "web/StringConvert.h"
#include "web/WebServer.h"
#include "web/pacs/PacsAdminSupport.h"
#include "web/pacs/PacsHtmlObject.h"

namespace vexo {

namespace {

// The query runs at series level, so this limit counts series, not studies or patients.
constexpr int kPatientSeriesMaxRows = 10000;

// An element that is present but holds no value counts as missing, so after a true answer the
// callers may read value 0.
bool PortalHasValue(TDicomDataset& dataset, uint32_t tag) {
  TDataElement* e = dataset.FindElement(tag);
  return e && e->GetCount() > 0;
}

// Read or make the patient's id pair and write it are one step, for every upload of
// the process: two uploads for a patient without ids must not make two pairs.
std::mutex& PatientIdentityLock() {
  // A function-local static is initialised once even when two threads arrive together, so each
  // caller gets the same mutex. It orders threads of this process only.
  static std::mutex lock;
  return lock;
}

// A null session answers false, so callers need no check of their own. Patient accounts pass by
// their type, other accounts need the right.
bool MayUsePortal(const TSessionInfo* session) {
  return session && (session->UserType == utPatient || session->HasRight("web_patinviter"));
}

}  // namespace

// Descending order on lastupdate puts the newest invitation first. Without a user id or a row the
// fields stay empty, and callers test ServerPatID or ID for that instead of getting an error.
TPatientInvitationRef LatestPatientInvitation(TDBInterface& db, const std::string& userID) {
  TPatientInvitationRef ref;
  if (userID.empty()) return ref;
  auto row = db.GetDatasetByFields("patientinvitation", {"userid"}, {userID}, "lastupdate desc");
  if (!row) return ref;
  ref.ID = RowFieldText(*row, "id");
  ref.ServerPatID = RowFieldText(*row, "serverpatid");
  ref.PhysicianID = RowFieldText(*row, "physicianid");
  return ref;
}

// ---------------------------------------------------------------- the portal

TPatientAccessHTMLObject::TPatientAccessHTMLObject(TDynamicHtmlObject* parent) : TBasicQueryHtmlObject(parent) {
  // The same text is the registration key at the end of the code and the fallback parent name in
  // the upload page; change them together.
  Name = "patientaccess";
}

// Session is read before the base class runs, so it must be set by then. Without portal access
// there is no upload child and no log entry; with it the access is logged before the function name
// is checked, so a request for an unknown function is logged too.
THtmlObjectErrors TPatientAccessHTMLObject::HandleRequest(THttpThrd* thrd) {
  if (MayUsePortal(Session)) {
    AddChild(std::make_unique<TPatientUploadHtmlObject>(this));
    AccessLog().Log(Session->UserID, Session->IPAddress, "", "", "patient", "main", atRead);
  }
  return TBasicQueryHtmlObject::HandleRequest(thrd);
}

// Only patient accounts get the entry. A user who passes MayUsePortal through the right gets the
// upload child but no portal menu from here.
void TPatientAccessHTMLObject::RenderBeforeChildren() {
  if (!Session || Session->UserType != utPatient) return;
  const std::string url = BasePath + Name;
  const std::string caption = HtmlEscape(T("Patients Data Access"));
  AddMenuEntry("patient", caption, url, caption, OnRequestPath);
  if (OnRequestPath)
    AddModelMenuItem(HtmlEscape(T("Home")), "", url,
                     FunctionHandled && (FunctionName == "welcome" || FunctionName.empty()));
}

THtmlObjectErrors TPatientAccessHTMLObject::CallFunctionAndSetResultType(const std::string& functionName) {
  // Set before ShowWelcome builds the page, because RenderBeforeChildren reads it to mark Home as
  // the current item.
  FunctionHandled = true;
  if (functionName != "welcome" && !functionName.empty()) {
    ErrorMessage = "Function not found: " + functionName;
    return heNotFound;
  }
  try {
    ShowWelcome();
  } catch (const std::exception& e) {
    ErrorMessage = std::string("Exception in TAdminHtmlObject. Message: ") + e.what();
    return heException;
  }
  return heNone;
}

// The body parts are added first, since BuildPage turns what has been collected into the answer.
// An exception from BuildPage becomes the escaped page text and the request still counts as
// answered; one from the query or the rendering passes to the caller, which returns heException.
void TPatientAccessHTMLObject::ShowWelcome() {
  ResultType = hrString;
  ContentType = "text/html";
  AddBodyMain("      <div class=\"adminwelcome\">\n      <h1>" + HtmlEscape(T("Welcome")) + "</h1>\n      </div>\n");
  auto results = QueryPatientSeries();
  AddBodyMain(RenderResults(*results));
  try {
    ResultString = BuildPage();
  } catch (const std::exception& e) {
    ResultString = HtmlEscape(e.what());
  }
}

std::unique_ptr<TDatasetList> TPatientAccessHTMLObject::QueryPatientSeries() {
  const std::string serverPatID = Session ? LatestPatientInvitation(*DB, Session->UserID).ServerPatID : "";
  // Without an invitation there is nothing to show; an empty key would match every patient.
  if (serverPatID.empty()) return std::make_unique<TDatasetList>();
  TWebQRDataset identifier;
  AddResultKeys(identifier, false);
  // Set after the result keys, so that the patient id is the value that stands if those keys name
  // the same tag.
  SetSingleValue(identifier, tagServerPatID, serverPatID);
  TFacadeDicomQueryDB queries(*DB);
  TDicomDBQuery query;
  // A non-empty patient id implies a session, so Session needs no check here. The user's access
  // rules go into the query beside the patient key, so an invitation alone does not lift them.
  return query.FindDicom(queries, identifier, 0, qrlSeries, "", Session->UserID, Session->AccessRules, true,
                         kPatientSeriesMaxRows);
}

// Loads the configured tag lists into members, where RenderPatient, RenderStudy and RenderSeries
// pick them up; those three must not run outside this call. The result list is used up: each round
// moves one patient's series into a group until none are left.
std::string TPatientAccessHTMLObject::RenderResults(TDatasetList& results) {
  ResultPatientHeaderTags = GetSettingTags("resultpatientheader");
  ResultPatientDetailsTags = GetSettingTags("resultpatientdetails");
  ResultStudyHeaderTags = GetSettingTags("resultstudyheader");
  ResultStudyDetailsTags = GetSettingTags("resultstudydetails");
  ResultSeriesHeaderTags = GetSettingTags("resultseriesheader");
  ResultSeriesDetailsTags = GetSettingTags("resultseriesdetails");
  std::string out = "      <div class=\"searchresults\">\n";
  while (results.GetCount() > 0) {
    TDatasetList group;
    std::vector<std::string> modalities;
    GroupResultsByPatient(results, group, modalities);
    // If grouping takes nothing, the result list no longer shrinks and the loop would never end.
    if (group.GetCount() == 0) break;
    out += "      <div class=\"detaillistblock\">\n";
    // Must come before RenderStudies, which empties the group that this first dataset belongs to.
    out += RenderPatient(*group.GetItem(0), modalities);
    out += "<div class=\"togglesymbol\" title=\"" + HtmlEscape(T("Expand or collapse studies and series")) +
           "\"></div>\n<div class=\"studies\">\n";
    out += RenderStudies(group);
    out += "</div>\n      </div>\n";
  }
  out += "      </div>\n";
  for (auto* tags : {&ResultPatientHeaderTags, &ResultPatientDetailsTags, &ResultStudyHeaderTags,
                     &ResultStudyDetailsTags, &ResultSeriesHeaderTags, &ResultSeriesDetailsTags})
    tags->clear();
  return out;
}

// Builds the patient's heading from one series row, as the patient fields repeat in each row of
// the group. The modalities come separately because a row knows only its own.
std::string TPatientAccessHTMLObject::RenderPatient(TDicomDataset& dataset,
                                                    const std::vector<std::string>& modalities) {
  std::string name = GetElementDisplayText(dataset.FindElement(0x00100010), 0);
  if (name.empty()) name = HtmlEscape(T("Unknown"));
  std::string modalityText;
  // Line feeds separate the modalities, which a browser shows as blanks: CT and MR appear as "CT
  // MR".
  for (const auto& m : modalities) modalityText += (modalityText.empty() ? "" : "\n") + HtmlEscape(Trim(m));
  const std::string header = RenderResultFields(dataset, ResultPatientHeaderTags, true, true);
  const std::string description = " - <span class=\"description\"><strong>" + modalityText + "</strong>" +
                                  (header.empty() ? std::string(".") : ", " + header) + "</span>";
  std::string ids = RenderPatientIDs(dataset, true, true);
  const std::string details = RenderResultFields(dataset, ResultPatientDetailsTags, true, true);
  // The id text may end in a comma, a blank and a closing span tag (2 + 7 = 9 characters), ready
  // for details to follow. Without details that ending becomes a full stop and the tag. The size
  // test comes first because size() - 9 would wrap around on a shorter text.
  if (!details.empty()) {
    ids += details;
  } else if (ids.size() >= 9 && ids.compare(ids.size() - 9, 9, ", </span>") == 0) {
    ids.replace(ids.size() - 9, 9, ".</span>");
  }
  std::string out;
  // Without a server patient id only the message is shown, and the name and ids built above are
  // dropped. Both branches leave the outer block open for the last line to close.
  if (PortalHasValue(dataset, tagServerPatID))
    out = "      <div class=\"level0\">\n        <span>" + name + "</span>\n" + description +
          "        <div class=\"description\">\n          " + ids + "\n        </div>\n";
  else
    out = "      <div class=\"patient\">\n      " + HtmlEscape(T("No valid patient id.")) + "\n";
  return out + "      </div>\n";
}

// Uses up the group as RenderResults does its list: each round moves one study out, and an empty
// study group ends the loop so that it cannot spin.
std::string TPatientAccessHTMLObject::RenderStudies(TDatasetList& group) {
  std::string out;
  while (group.GetCount() > 0) {
    TDatasetList studyGroup;
    std::vector<std::string> modalities;
    GroupResultsByStudy(group, studyGroup, modalities, false);
    if (studyGroup.GetCount() == 0) break;
    TDicomDataset& first = *studyGroup.GetItem(0);
    // Modalities in Study is filled in from the grouping, since each row is one series. A study
    // with a CT and an SR series gets both values, and this must happen before RenderStudy reads
    // the configured tags.
    TDataElement* inStudy = first.AddNewElement(0x00080061);
    for (const auto& m : modalities) inStudy->AddString(m);
    out += RenderStudy(first);
    // Starts at 0 because the first dataset stands for the study and is also its first series.
    for (int i = 0; i < studyGroup.GetCount(); ++i) out += RenderSeries(*studyGroup.GetItem(i));
  }
  return out;
}

// Common layout of the study and series blocks. Without a UID the block holds only the translated
// message; without a date the label takes the date's place in the heading.
std::string TPatientAccessHTMLObject::RenderLevel(TDicomDataset& dataset, uint32_t dateTag, uint32_t timeTag,
                                                  uint32_t uidTag, const TDicomTagArray& headerTags,
                                                  const TDicomTagArray& detailTags, const char* levelClass,
                                                  const char* label, const char* missing) {
  std::string date;
  if (PortalHasValue(dataset, dateTag)) {
    // Date and time are separate elements, so the day of one and the clock time of the other are
    // added: 20240305 and 143000 give 5 March 2024, 14:30. A time without a date is ignored.
    TDateTime value = DateOf(dataset.FindElement(dateTag)->GetAsDateTime(0));
    if (PortalHasValue(dataset, timeTag)) value += TimeOf(dataset.FindElement(timeTag)->GetAsDateTime(0));
    date = DateTimeToStrEx(value, FormatSettings);
  }
  std::string header = RenderResultFields(dataset, headerTags, true, true);
  if (!header.empty()) header = " - <span class=\"description\">" + header + "</span>";
  const std::string details = RenderResultFields(dataset, detailTags, true, true);
  std::string out = std::string("      <div class=\"") + levelClass + "\">\n";
  if (PortalHasValue(dataset, uidTag)) {
    out += date.empty() ? std::string("        <span>") + label + "</span>\n"
                        : "        <span>" + HtmlEscape(date) + "</span>";
    out += header + "        <div class=\"description\">\n          " + details + "\n        </div>\n";
  } else {
    out += "      " + HtmlEscape(T(missing)) + "\n";
  }
  return out + "      </div>\n";
}

std::string TPatientAccessHTMLObject::RenderStudy(TDicomDataset& dataset) {
  return RenderLevel(dataset, 0x00080020, 0x00080030, 0x0020000D, ResultStudyHeaderTags, ResultStudyDetailsTags,
                     "level1", "Study", "No valid study instance id.");
}

std::string TPatientAccessHTMLObject::RenderSeries(TDicomDataset& dataset) {
  return RenderLevel(dataset, 0x00080021, 0x00080031, 0x0020000E, ResultSeriesHeaderTags, ResultSeriesDetailsTags,
                     "level2", "Series", "No valid series instance id.");
}

// ---------------------------------------------------------------- the upload

TPatientUploadHtmlObject::TPatientUploadHtmlObject(TDynamicHtmlObject* parent) : TDualMenuHtmlObject(parent) {
  Name = "patientupload";
}

void TPatientUploadHtmlObject::RenderBeforeChildren() {
  const std::string parentName = Parent ? Parent->Name : "patientaccess";
  AddModelMenuItem(HtmlEscape(PatientPageText("Upload", Language)), "", BasePath + parentName + "/" + Name,
                   OnRequestPath);
}

// Problems with single files are reported inside the JSON answer of StoreUploads, so the exception
// branch is for failures outside its per-file handling.
THtmlObjectErrors TPatientUploadHtmlObject::CallFunctionAndSetResultType(const std::string& functionName) {
  if (functionName != "main" && !functionName.empty() && functionName != "upload") {
    ErrorMessage = "Function not found: " + functionName;
    return heNotFound;
  }
  try {
    if (functionName == "upload")
      StoreUploads();
    else
      ShowUploadPage();
  } catch (const std::exception& e) {
    ErrorMessage = std::string("Exception in TAdminHtmlObject. Message: ") + e.what();
    return heException;
  }
  return heNone;
}

void TPatientUploadHtmlObject::ShowUploadPage() {
  ResultType = hrString;
  ContentType = "text/html";
  const std::string parentName = Parent ? Parent->Name : "patientaccess";
  // The script reads result.files with the keys name and error, which StoreUploads must keep.
  // Names are inserted as text, not as HTML.
  AddHead(
      "<script type=\"text/javascript\" src=\"/file?name=web/jquery.js\"></script>\n"
      "<script type=\"text/javascript\" src=\"/file?name=web/pataccess/upload/jquery.ui.widget.js\"></script>\n"
      "<script type=\"text/javascript\" src=\"/file?name=web/pataccess/upload/jquery.iframe-transport.js\"></script>\n"
      "<script type=\"text/javascript\" src=\"/file?name=web/pataccess/upload/jquery.fileupload.js\"></script>\n"
      "<script type=\"text/javascript\">\n"
      "$(function () {\n"
      "  $('#fileupload').fileupload({\n"
      "    dataType: 'json',\n"
      "    done: function (e, data) {\n"
      "      $.each(data.result.files, function (index, file) {\n"
      "        $('<p/>').text(file.name + (file.error ? ': ' + file.error : '')).appendTo('#files');\n"
      "      });\n"
      "    },\n"
      "    progressall: function (e, data) {\n"
      "      var progress = parseInt(data.loaded / data.total * 100, 10);\n"
      "      $('#progress .progress-bar').css('width', progress + '%');\n"
      "    }\n"
      "  });\n"
      "});\n"
      "</script>\n");
  // The form posts to this page's own path with "upload" appended, which
  // CallFunctionAndSetResultType routes to StoreUploads.
  AddBodyMain(
      "<div class=\"patientupload\">  <form>    <input id=\"fileupload\" type=\"file\" name=\"files[]\" data-url=\"" +
      HtmlEscape(BasePath + parentName + "/" + Name + "/upload/") +
      "\" multiple=\"multiple\"></input>  </form>  <div class=\"progress\" id=\"progress\">    <div "
      "class=\"progress-bar progress-bar-success\"></div>  </div>  <div class=\"files\" id=\"files\"></div></div>");
  try {
    ResultString = BuildPage();
  } catch (const std::exception& e) {
    ResultString = HtmlEscape(e.what());
  }
}

// Joins name, birth date and local time to the millisecond, dates with the day first. Doe^John,
// born 1 February 1970, at 14:07:09.045 on 5 March 2024 gives Doe^John, 01021970 and
// 05032024140709045 in one string. Without a row only the 17-digit stamp remains.
TDICOMPatID TPatientUploadHtmlObject::MakePatientID(const std::string& serverPatID) {
  auto row = DB->GetDatasetByID("patients", serverPatID);
  std::string name = row ? RowFieldText(*row, "dcm100010") : "";
  // With this cap the id has at most 20 + 8 + 17 = 45 bytes, within the 64 characters DICOM allows
  // for a patient id.
  if (name.size() > 20) name.resize(20);
  std::string birth;
  if (row) {
    const TRepDataItem* item = row->FieldByName("dcm100030");
    if (item && item->HasValue) {
      const TCivilDate d = DecodeDate(item->GetAsDateTime());
      birth = Format("%.2d%.2d%.4d", d.day, d.month, d.year);
    }
  }
  TCivilDate d;
  TCivilTime t;
  DecodeDateTime(NowLocal(), d, t);
  const std::string stamp =
      Format("%.2d%.2d%.4d%.2d%.2d%.2d%.3d", d.day, d.month, d.year, t.hour, t.minute, t.second, t.msec);
  return TDICOMPatID{name + birth + stamp, Settings().GetDicomAETitle()};
}

// Replaces the patient id and issuer of the file with a pair mapped to the invited patient, making
// and mapping one if there is none. False means the dataset was not touched and must not be saved.
bool TPatientUploadHtmlObject::AssignPatientIdentity(TDicomDataset& dataset, const std::string& serverPatID) {
  if (serverPatID.empty()) return false;
  TArrayOfPatientID ids;
  {
    // Held from the lookup through the write, so a second upload finds the pair the first one
    // made. The dataset is the request's own and is filled after the release.
    std::lock_guard<std::mutex> guard(PatientIdentityLock());
    DB->GetPatientIDsOfServerPatID(ids, serverPatID);
    if (ids.empty()) {
      ids.push_back(MakePatientID(serverPatID));
      // An identity that is not mapped would file the object under a new patient.
      TDBWriteSet set;
      DB->AddPatientIDMappings(set, serverPatID, ids);
      if (!DB->Write(set)) return false;
    }
  }
  // With several known pairs the first is taken. Id and issuer are set together, since an id
  // counts only within its issuer.
  SetSingleValue(dataset, 0x00100020, ids.front().PatientID);
  SetSingleValue(dataset, 0x00100021, ids.front().IssuerOfPatientID);
  return true;
}

// Sets the name of the physician reading the study. Without a physician in the invitation, or
// without that user's row, the file keeps its own value.
void TPatientUploadHtmlObject::AssignPhysician(TDicomDataset& dataset, const std::string& physicianID) {
  if (physicianID.empty()) return;
  auto row = DB->GetDatasetByID("users", physicianID);
  if (!row) return;
  SetSingleValue(dataset, 0x00081060, RowFieldText(*row, "realname"));
}

// Returns an empty string on success, else the text StoreUploads translates and reports. An
// invitation with a patient overrides the file's identity; without one a patient account is
// refused, while another user's file goes on with the identity it carries.
std::string TPatientUploadHtmlObject::StoreOne(TFileDicomDataset& dataset, const TPatientInvitationRef& invitation) {
  const bool patient = Session->UserType == utPatient;
  if (!invitation.ServerPatID.empty()) {
    if (!AssignPatientIdentity(dataset, invitation.ServerPatID)) return "Not stored.";
    AssignPhysician(dataset, invitation.PhysicianID);
  } else if (patient) {
    // A patient's files are only ever filed under the invited patient.
    return "No invitation.";
  }
  if (!StorageControler) return "Not stored.";
  TSaveDicomData saver(*DB, *StorageControler);
  saver.SetCompress(Settings().GetDicomCompress());
  saver.SetAcceptDuplicatedInstances(true);
  saver.SetInsertDates(Settings().GetDicomInsertDates());
  // Never into another patient's study or series: such a file is not stored.
  saver.SetFilingPatient(invitation.ServerPatID);
  if (saver.SaveDicomDataset(dataset, "") != DSSuccess) return "Not stored.";
  // Reached only after a successful save, so a refused file never marks the invitation as
  // uploaded.
  if (!invitation.ID.empty()) {
    SetInvitationStatus(*DB, invitation.ID, isUploadedData);
    AccessLog().Log(Session->UserID, Session->IPAddress, saver.ServerPatID(), saver.SeriesInstanceUID(), "patupload",
                    "insert", atCreate);
  }
  return "";
}

// Stores form parts and a raw DICOM body through one report list. Each file is handled by itself,
// so a bad one yields an error entry and the rest still go through.
void TPatientUploadHtmlObject::StoreUploads() {
  ContentType = "application/json";
  ResultType = hrString;
  // Read once per request, so its files are matched to one invitation even if a newer one appears
  // meanwhile.
  const TPatientInvitationRef invitation = LatestPatientInvitation(*DB, Session->UserID);
  nlohmann::json files = nlohmann::json::array();
  // An empty error means success: the entry then has "stored" true and no "error" key, which the
  // page's script takes as nothing to add to the name.
  auto report = [&](const std::string& name, const std::string& error) {
    nlohmann::json entry = {{"name", name}, {"stored", error.empty()}};
    if (!error.empty()) entry["error"] = PatientPageText(error, Language);
    files.push_back(std::move(entry));
  };
  for (size_t i = 0; Params && i < Params->Count(); ++i) {
    TDataFormParamItem* part = Params->Item(i);
    if (!part) continue;
    std::string error;
    try {
      // Loading must start at the first byte, wherever earlier reading left the stream.
      part->Data.SetPosition(0);
      TFileDicomDataset dataset;
      dataset.LoadFromStream(part->Data, false);
      // Loading can fail by status as well as by exception; both give the same message.
      error = dataset.Status == DdsFailed ? "No DICOM file." : StoreOne(dataset, invitation);
    } catch (const std::exception&) {
      error = "No DICOM file.";
    }
    report(part->FileName, error);
  }
  // Parameters are cut off and case is ignored: "Application/DICOM; x=1" becomes
  // "application/dicom". Without a semicolon find returns npos and substr keeps the whole value.
  const std::string mediaType = RequestHeader ? LowerCase(Trim(RequestHeader->ContentType.substr(
                                                    0, RequestHeader->ContentType.find(';'))))
                                              : "";
  if (mediaType == "application/dicom" && RequestBody) {
    std::string error;
    try {
      if (Session->UserType == utPatient) {
        // The body as one file, filed under the invited patient like a form upload.
        RequestBody->SetPosition(0);
        TFileDicomDataset dataset;
        dataset.LoadFromStream(*RequestBody, false);
        error = dataset.Status == DdsFailed ? "No DICOM file." : StoreOne(dataset, invitation);
      } else if (!StorageControler) {
        error = "Not stored.";
      } else {
        // Bodies from other accounts go to the saver as sent, with the session's AE title; the
        // invitation is neither applied nor marked here.
        TSaveDicomData saver(*DB, *StorageControler);
        saver.SetCompress(Settings().GetDicomCompress());
        saver.SetInsertDates(Settings().GetDicomInsertDates());
        RequestBody->SetPosition(0);
        if (saver.SaveDicomFileData(*RequestBody, Session->AETitle) != DSSuccess) error = "Not stored.";
      }
    } catch (const std::exception&) {
      error = "No DICOM file.";
    }
    // A raw body carries no file name, so its entry has an empty one.
    report("", error);
  }
  // File names come from the browser: invalid UTF-8 is replaced, never an error.
  ResultString = nlohmann::json{{"files", files}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The factory makes a new page object on each call, so per-request members such as the tag lists
// are not shared between pages.
void RegisterPatientAccessPages() {
  WebPageFamilies().Register("patientaccess", [](TDynamicHtmlObject* root) -> std::unique_ptr<THtmlObject> {
    return std::make_unique<TPatientAccessHTMLObject>(root);
  });
}

void UnregisterPatientAccessPages() { WebPageFamilies().Unregister("patientaccess"); }

}  // namespace vexo
