#include "web/ris/ExtendedRisHtmlObject.h"

#include <algorithm>
#include <mutex>

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/DatasetDBMap.h"
#include "db/DatasetRecords.h"
#include "db/DicomDBFind.h"
#include "db/FacadeQueryDB.h"
#include "db/PacsQuery.h"
#include "db/RisQuery.h"
#include "dicom/Anonymize.h"
#include "dicom/Charset.h"
#include "dicom/DataElement.h"
#include "dicom/DicomHelpers.h"
#include "dicom/DicomTags.h"
#include "dicom/FileDicomDataset.h"
#include "dicom/PersonName.h"
#include "dicom/RISDefinitions.h"
#include "dicom/SequenceElement.h"
#include "dicom/Uid.h"
#include "base/Log.h"
#include "base/Settings.h"
#include "base/StorageControler.h"
#include "base/StrUtils.h"
#include "base/Translate.h"
#include "session/SessionInfo.h"
#include "web/HtmlFields.h"
#include "web/PatientIDsInUse.h"
#include "web/HtmlTables.h"
#include "web/HttpUtils.h"
#include "web/StringConvert.h"

namespace vexo {

namespace {

struct TCodedPatientAttribute {
  uint32_t tag;
  std::vector<std::pair<const char*, const char*>> options;  // value, caption
};

const std::vector<TCodedPatientAttribute>& CodedPatientAttributes() {
  static const std::vector<TCodedPatientAttribute> list = {
      {0x00100040, {{"U", "Unknown sex"}, {"M", "Male"}, {"F", "Female"}, {"O", "Other"}}},
      {0x001021A0, {{"UNKNOWN", "Unknown"}, {"YES", "Yes"}, {"NO", "No"}}},
      {0x001021C0, {{"4", "Unknown"}, {"1", "Not pregnant"}, {"2", "Possibly pregnant"}, {"3", "Definitely pregnant"}}},
      {0x00102203, {{"ALTERED", "Altered / Neutered"}, {"UNALTERED", "Unaltered / intact"}}},
      {0x00100022, {{"TEXT", "Text"}, {"RFID", "RFID"}, {"BARCODE", "Barcode"}}},
      {0x00102298,
       {{"OWNER", "Owner"}, {"PARENT", "Parent"}, {"CHILD", "Child"}, {"SPOUSE", "Spouse"}, {"SIBLING", "Sibling"},
        {"RELATIVE", "Relative"}, {"GUARDIAN", "Guardian"}, {"CUSTODIAN", "Custodian"}, {"AGENT", "Agent"}}},
  };
  return list;
}

std::string PatientFirstValue(TDicomDataset& dataset, uint32_t tag) {
  TDataElement* element = dataset.FindElement(tag);
  return element && element->GetCount() > 0 ? element->GetAsString(0) : "";
}

void AddPatientFlag(std::vector<std::string>& list, const std::string& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

}  // namespace

TPatientQRDataset::TPatientQRDataset() {
  AddNewElement(tagPatientName);
  AddNewElement(tagPatientBirthDate);
  AddNewElement(tagPatientID);
}

TExtendedRisHtmlObject::TExtendedRisHtmlObject(TDynamicHtmlObject* parent) : TCommonRisHtmlObject(parent) {}

std::string TExtendedRisHtmlObject::GetResultItemLink(TDicomDataset&, const std::string&) { return ""; }

std::string TExtendedRisHtmlObject::SafeBackUrl(const std::string& backUrl) {
  if (backUrl.empty() || backUrl[0] == '/' || backUrl.find("//") != std::string::npos ||
      backUrl.find('\\') != std::string::npos)
    return "";
  for (unsigned char c : backUrl)
    if (c < 0x20 || c == 0x7F) return "";
  // A scheme ("javascript:", "http:") would make the target absolute.
  const size_t colon = backUrl.find(':');
  if (colon != std::string::npos && backUrl.find_first_of("/?#") > colon) return "";
  return backUrl;
}

std::unique_ptr<TBasicHtmlFormField> TExtendedRisHtmlObject::CreateFormField(const std::string& name,
                                                                             const std::string& caption,
                                                                             const std::string& value, uint32_t tag) {
  std::string key = name;
  if (size_t cut = key.rfind('_'); cut != std::string::npos) key = key.substr(cut + 1);
  key = key.substr(0, key.find('.'));
  const uint32_t fieldTag = key.size() == 8 && IsHexString(key) ? HexToTag(key) : 0;
  for (const auto& attribute : CodedPatientAttributes()) {
    if (attribute.tag != fieldTag) continue;
    auto select = std::make_unique<TSelectHtmlFormField>(caption, name, "");
    select->Items.push_back("=" + T(""));
    const std::string upper = UpperCase(Trim(value));
    // Every stored code selects its option ("U" too): saving an untouched form keeps it.
    for (size_t i = 0; i < attribute.options.size(); ++i) {
      select->Items.push_back(std::string(attribute.options[i].first) + "=" +
                              T(attribute.options[i].second));
      if (!upper.empty() && upper == attribute.options[i].first) select->ItemIndex = static_cast<int32_t>(i + 1);
    }
    return select;
  }
  return TCommonRisHtmlObject::CreateFormField(name, caption, value, tag);
}

void TExtendedRisHtmlObject::AddMappedPatientIDs(const std::string& serverPatID, TDicomDataset& dataset) {
  TArrayOfPatientID mapped;
  Database().GetPatientIDsOfServerPatID(mapped, serverPatID);
  if (TDataElement* old = dataset.FindElement(tagOtherPatientIDs)) dataset.RemoveElement(old);
  const TArrayOfPatientID own = GetPatientIDList(dataset);
  for (const auto& pair : mapped) {
    const bool known = std::any_of(own.begin(), own.end(), [&](const TDICOMPatID& o) {
      return o.PatientID == pair.PatientID && o.IssuerOfPatientID == pair.IssuerOfPatientID;
    });
    if (known) continue;
    TDataElement* sequence = dataset.FindElement(tagOtherPatientIDsSequence);
    if (!sequence) sequence = dataset.AddNewElement(tagOtherPatientIDsSequence);
    auto* item = new TDicomDataset();
    item->AddNewElement(tagPatientID)->AddString(pair.PatientID);
    if (!pair.IssuerOfPatientID.empty()) item->AddNewElement(tagIssuerOfPatientID)->AddString(pair.IssuerOfPatientID);
    sequence->AddItem(item);
  }
}

void TExtendedRisHtmlObject::ShowPatientForm(TActionType actionType) {
  LoadDisplayFields(Name);
  AddPatientFlag(RequiredFields, "00100010");
  AddPatientFlag(CarriedFields, TagToHex(tagOtherPatientIDs));
  std::unique_ptr<TDicomDataset> dataset;
  std::string id, title;
  if (actionType == etEdit || actionType == etEditWithConfirm) {
    title = HtmlEscape(T("Edit Patient"));
    dataset = LoadRequestedDataset(id);
    if (!dataset) throw EBasicQueryHtml("The patient " + Param("SERVERPATID") + " does not exist.");
    AddMappedPatientIDs(id, *dataset);
    TRISPatientDefDataset definition;
    dataset->Assign(definition, dsaAddAndFillStructureWithSourceDSZero);
  } else {
    title = HtmlEscape(T("Add Patient"));
    dataset = std::make_unique<TRISPatientDefDataset>();
  }
  ShowDatasetForm(actionType, *dataset, id, title, "");
}

void TExtendedRisHtmlObject::SavePatient(TActionType actionType) {
  const std::string backUrl = Param("backurl");
  const std::string forceInsert = Param("forceinsert");
  AddPatientFlag(RequiredFields, "00100010");
  std::string repDbId;
  if (actionType != etInsert) {
    repDbId = Param("repdbid");
    RemoveParam("repdbid");
  } else if (Param("00100020").empty()) {
    SetParam("00100020", CreatePatientID());
    SetParam("00100021", Settings().GetDicomAETitle());
  }
  TDBInterface& db = Database();
  TFacadeDicomQueryDB queries(db);
  TPatientsDatasetDBMap map(queries);
  TRISPatientDefDataset dataset;
  TDataElement* charset = dataset.FindElement(tagSpecificCharacterSet);
  if (!charset) charset = dataset.AddNewElement(tagSpecificCharacterSet);
  charset->Clear();
  charset->AddString("ISO_IR 192");

  std::string errorText;
  CheckRequiredFields(errorText);
  ReadDatasetFormFields(dataset, "", errorText);

  if (actionType == etInsert && forceInsert != "yes" && errorText.empty()) {
    TPatientQRDataset query;
    const std::string name = PatientFirstValue(dataset, tagPatientName);
    TDataElement* birth = dataset.FindElement(tagPatientBirthDate);
    if (!name.empty()) query.FindElement(tagPatientName)->AddString(name);
    if (birth && birth->GetCount() > 0) query.FindElement(tagPatientBirthDate)->AddDateTime(birth->GetAsDateTime(0));
    if (!name.empty() && birth && birth->GetCount() > 0) {
      TDicomDBPatientsFind find(queries);
      find.AddRowID = true;
      auto found = find.FindDicom(query);
      if (found && found->GetCount() > 0) {
        AddPatientFlag(HiddenFields, "forceinsert=yes");
        std::string text = T(
            "A patient with the name %s and the birthdate on %s already exists. To add the patient nevertheless, "
            "click the save button once again. To view the details of the already existing patient follow this "
            "<a href=\"%s\">link</a>.");
        const std::string link = BasePath + "ris/rispat/details?SERVERPATID=" +
                                 UrlEncode(PatientFirstValue(*found->GetItem(0), tagServerPatID));
        const std::string values[] = {HtmlEscape(FormatPersonName(name, Setting("global.personname"))),
                                      HtmlEscape(DateToStrEx(birth->GetAsDateTime(0), FormatSettings)),
                                      HtmlEscape(link)};
        size_t at = 0;
        for (const auto& v : values) {
          at = text.find("%s", at);
          if (at == std::string::npos) break;
          text.replace(at, 2, v);
          at += v.size();
        }
        errorText = text;
      }
    }
  }

  const TArrayOfPatientID pairs = GetPatientIDList(dataset);
  // Told with the form's other messages; tested again under the patient lock with the
  // write (writeRows), which alone decides.
  errorText += PatientIDsInUseHtml(db.PatientIDsOfOtherPatients(pairs, repDbId), Language);
  if (Param("00100020").empty()) errorText += " " + HtmlEscape(T("Patient ID is missing.")) + "<br />";

  auto showForm = [&](const std::string& messages) {
    LoadDisplayFields(Name);
    ShowDatasetForm(actionType, dataset, repDbId,
                    HtmlEscape(T(actionType == etInsert ? "Add Patient" : "Edit Patient")), messages);
  };
  if (!errorText.empty()) return showForm(errorText);

  dataset.RemoveEmptyElements();
  if (!FillRecordRow(map, dataset, ""))
    throw EBasicQueryHtml("Unable to save the patient: " + map.StatusMessage);
  TRepDataset& row = *map.Dataset;
  const bool insert = actionType == etInsert;
  // The row and its identifier map in one transaction: both or neither. Written once
  // stored here, whatever a push to the peers reached (db/KeptWrites.h). The test for
  // another patient's identifier and the write are one step under the patient lock, as
  // for every create and update of a patient, so that writes of one new identifier at
  // once leave it to one patient; a refusal writes nothing and leaves taken.
  TArrayOfPatientID taken;
  auto writeRows = [&] {
    std::lock_guard<TOwnedRecursiveLock> patientLock(db.PatientLock());
    taken = db.PatientIDsOfOtherPatients(pairs, repDbId);
    if (!taken.empty()) return false;
    TDBWriteSet set;
    if (insert) {
      repDbId = set.Insert("Patients", row);
    } else {
      // The counters of related studies, series and instances stay as the database
      // holds them (the update leaves them alone).
      row.GetItem(0).SetAsString(repDbId);
      set.Update("Patients", row);
    }
    db.ReplacePatientIDMappings(set, repDbId, pairs);
    return db.Write(set);
  };
  const char* const failed = insert ? "Unable to add the patient." : "Unable to update the patient.";
  TRewriteCount files;
  // A new patient has no stored files yet.
  if (UpdateStoredFiles && !insert) {
    if (!StorageControler) throw EBasicQueryHtml(failed);
    TStoredEdit edit;
    try {
      edit = EditRowsAndStoredFiles(db, *StorageControler, {TRewriteKind::Patient, repDbId, {}}, writeRows,
                                    "[PacsDicomToDB] RealEditPatient");
    } catch (const EStoredFileRewrite& e) {
      ServerLog().Error("[RIS] The patient " + repDbId + " was not saved: " + e.what());
      throw EBasicQueryHtml(failed);
    }
    if (!edit.Saved && !taken.empty()) return showForm(PatientIDsInUseHtml(taken, Language));
    if (!edit.Saved) throw EBasicQueryHtml(failed);
    files = edit.Files;
  } else if (!writeRows()) {
    if (!taken.empty()) return showForm(PatientIDsInUseHtml(taken, Language));
    throw EBasicQueryHtml(failed);
  }
  AccessLog().Log(Session ? Session->UserID : "", Session ? Session->IPAddress : "", repDbId, "", "ris", Name,
                  insert ? atCreate : atWrite);
  SetParam("SERVERPATID", repDbId);
  auto* idElement = dataset.AddElement(std::make_unique<TStringDataElement>(tagServerPatID, VR_LO));
  idElement->AddString(repDbId);

  const std::string safeBack = SafeBackUrl(backUrl);
  std::string next = GetResultItemLink(dataset, safeBack);
  if (next.empty()) next = !safeBack.empty() ? BasePath + safeBack : BasePath + "ris/rispat/details?" + GetPatientParam();
  if (files.Complete()) {
    ResultType = hrRedirect;
    RedirectUrl = next;
    return;
  }
  // Saved, but not every file carries it yet: the user learns so instead of the redirect
  // of a finished save.
  const std::string title = HtmlEscape(T("Edit Patient"));
  ResultType = hrString;
  ContentType = "text/html";
  AddBodyMain(GetMessageBoxHtml(
      HtmlEscape(T("The patient was saved.") + " " + StoredFilesLeftText(files, Language)), HtmlEscape(next), title,
      HtmlEscape(T("OK")), 2));
  ResultString = BuildPage();
}

std::string StoredFilesLeftText(const TRewriteCount& files, const std::string& language) {
  if (!files.Listed)
    return TranslateOrKeep("Its stored files could not be rewritten yet. The server completes them at its next "
                           "start; until then they may still carry the old values.",
                           language);
  std::string text = TranslateOrKeep("%d of its %d stored files could not be rewritten yet. The server completes "
                                     "them at its next start; until then they may still carry the old values.",
                                     language);
  for (int64_t value : {files.Failed, files.Files}) {
    const size_t at = text.find("%d");
    if (at != std::string::npos) text.replace(at, 2, std::to_string(value));
  }
  return text;
}

}  // namespace vexo
