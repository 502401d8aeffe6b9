#include "web/ris/ExtendedRisHtmlObject.h"

#include <algorithm>
#include <streambuf>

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
#include "dicom/HugeStream.h"
#include "dicom/PersonName.h"
#include "dicom/RISDefinitions.h"
#include "dicom/SequenceElement.h"
#include "dicom/Uid.h"
#include "base/Log.h"
#include "base/Settings.h"
#include "base/StorageControler.h"
#include "base/StrUtils.h"
#include "session/SessionInfo.h"
#include "web/HtmlFields.h"
#include "web/HttpUtils.h"
#include "web/StringConvert.h"

namespace vexo {

namespace {

// Reads a TStream as a standard stream (for the store, which seeks to the start).
class TRisStreamReader : public std::streambuf {
 public:
  explicit TRisStreamReader(TStream& stream) : stream_(stream) {}

 protected:
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
    const int64_t buffered = egptr() - gptr();
    TSeekOrigin origin = dir == std::ios_base::beg ? soBeginning : dir == std::ios_base::end ? soEnd : soCurrent;
    if (origin == soCurrent) off -= buffered;
    setg(buffer_, buffer_, buffer_);
    const int64_t at = stream_.Seek(off, origin);
    return at < 0 ? pos_type(off_type(-1)) : pos_type(at);
  }
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
    return seekoff(off_type(pos), std::ios_base::beg, which);
  }
  int_type underflow() override {
    const int64_t n = stream_.Read(buffer_, sizeof(buffer_));
    if (n <= 0) return traits_type::eof();
    setg(buffer_, buffer_, buffer_ + n);
    return traits_type::to_int_type(buffer_[0]);
  }

 private:
  TStream& stream_;
  char buffer_[65536];
};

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
  for (const auto& pair : pairs) {
    auto row = db.GetDatasetByFields("PATIENTIDMAP", {"dicomhl7patientid", "dicomhl7issuer"},
                                     {pair.PatientID, pair.IssuerOfPatientID});
    TRepDataItem* owner = row ? row->FieldByName("serverpatid") : nullptr;
    if (!owner || owner->GetAsString() == repDbId) continue;
    std::string message = pair.IssuerOfPatientID.empty()
                              ? T("New patient ID \"%s\" is already in use.")
                              : T("New patient ID \"%s\" with issuer \"%s\" is already in use.");
    size_t at = message.find("%s");
    if (at != std::string::npos) {
      message.replace(at, 2, HtmlEscape(pair.PatientID));
      at = message.find("%s", at + HtmlEscape(pair.PatientID).size());
      if (at != std::string::npos) message.replace(at, 2, HtmlEscape(pair.IssuerOfPatientID));
    }
    errorText += " " + message + "<br />";
  }
  if (Param("00100020").empty()) errorText += " " + HtmlEscape(T("Patient ID is missing.")) + "<br />";

  if (!errorText.empty()) {
    LoadDisplayFields(Name);
    ShowDatasetForm(actionType, dataset, repDbId,
                    HtmlEscape(T(actionType == etInsert ? "Add Patient" : "Edit Patient")), errorText);
    return;
  }

  dataset.RemoveEmptyElements();
  if (!FillRecordRow(map, dataset, ""))
    throw EBasicQueryHtml("Unable to save the patient: " + map.StatusMessage);
  TRepDataset& row = *map.Dataset;
  TAccessType access;
  if (actionType != etInsert) {
    // The counters of related studies, series and instances stay as the database
    // holds them (the update leaves them alone).
    row.GetItem(0).SetAsString(repDbId);
    if (!db.UpdateDataset("Patients", row)) throw EBasicQueryHtml("Unable to update the patient.");
    access = atWrite;
  } else {
    if (!db.InsertDataset("Patients", row)) throw EBasicQueryHtml("Unable to add the patient.");
    repDbId = row.GetItem(0).GetAsString();
    access = atCreate;
  }
  AccessLog().Log(Session ? Session->UserID : "", Session ? Session->IPAddress : "", repDbId, "", "ris", Name,
                  access);
  if (!db.ReplacePatientIDMappings(repDbId, pairs))
    ServerLog().Error("[RIS] The identifier map of patient " + repDbId + " could not be rewritten.");
  if (UpdateStoredFiles) {
    std::string fileError;
    if (!RealEditPatient(repDbId, dataset, fileError))
      ServerLog().Warning("[RIS] Stored files of patient " + repDbId + " were not all rewritten. " + fileError);
  }
  SetParam("SERVERPATID", repDbId);
  auto* idElement = dataset.AddElement(std::make_unique<TStringDataElement>(tagServerPatID, VR_LO));
  idElement->AddString(repDbId);

  ResultType = hrRedirect;
  const std::string safeBack = SafeBackUrl(backUrl);
  RedirectUrl = GetResultItemLink(dataset, safeBack);
  if (RedirectUrl.empty())
    RedirectUrl = !safeBack.empty() ? BasePath + safeBack : BasePath + "ris/rispat/details?" + GetPatientParam();
}

bool RewriteStoredFiles(TDBInterface& db, TStorageControler& storage, const TSessionInfo* session,
                        TDicomDataset& query, const std::function<void(TFileDicomDataset&)>& change,
                        const std::string& logPrefix) {
  TFacadeDicomQueryDB queries(db);
  TDicomDBQuery find;
  const std::vector<std::string> rules = session ? session->AccessRules : std::vector<std::string>{};
  const bool fullRead = session && session->HasRight("pacs_fullread");
  const std::string userID = session ? session->UserID : "";
  // Every instance the query names: the cap is the count, not a fixed number.
  const int64_t count = find.CountDB(queries, query, qrMove, qrlObjectInstance, rules, fullRead);
  auto rows = find.FindDB(queries, query, qrMove, qrlObjectInstance, userID, rules, fullRead,
                          static_cast<int>(std::max<int64_t>(count, 1)));
  bool result = true;
  for (size_t i = 0; i < rows->Count(); ++i) {
    const TBaseDataset& row = rows->GetItem(i);
    const std::string url = row.GetItem(0).GetAsString();
    auto in = storage.GetFileStream(url);
    if (!in) {
      ServerLog().Warning(logPrefix + " - Failed to load data. URL: " + url);
      result = false;
      continue;
    }
    auto source = ReadIntoHugeStream(*in, 16 * 1024 * 1024);
    in.reset();
    TFileDicomDataset file;
    file.LoadFromStream(*source, false);
    if (file.Status != DdsOK && file.Status != DdsWarningInDataELement && file.Status != DdsWarningMetaHeader) {
      ServerLog().Warning(logPrefix + " - Failed to read the file. URL: " + url);
      result = false;
      continue;
    }
    change(file);
    THugeStream out(16 * 1024 * 1024);
    file.SaveToStream(out);
    const int64_t size = out.GetSize();
    const std::string hash = StreamSHA256Hex(out);
    out.Seek(0, soBeginning);
    TRisStreamReader reader(out);
    std::istream replacement(&reader);
    if (!storage.ReplaceFile(replacement, url)) {
      ServerLog().Warning(logPrefix + " - Failed to replace the file. URL: " + url);
      result = false;
      continue;
    }
    // The instance row by its series and SOP Instance UID (the row's "id" is not the instance's).
    TRepDataItem* series = row.FieldByName("dcm20000e");
    TRepDataItem* sop = row.FieldByName("dcm080018");
    auto instance = series && sop ? db.GetDatasetByFields("DICOMINSTAN", {"dcm20000e", "dcm080018"},
                                                          {series->GetAsString(), sop->GetAsString()})
                                  : nullptr;
    if (!instance) {
      ServerLog().Warning(logPrefix + " - No instance row for the file. URL: " + url);
      result = false;
      continue;
    }
    instance->FieldByName("filesize")->SetAsInteger(size);
    instance->FieldByName("filehash")->SetAsString(hash);
    if (!db.UpdateDataset("DICOMINSTAN", *instance)) {
      ServerLog().Warning(logPrefix + " - Failed to update the instance row. URL: " + url);
      result = false;
    }
  }
  return result;
}

bool TExtendedRisHtmlObject::RealEditPatient(const std::string& serverPatID, TDicomDataset& dataset,
                                             std::string& errorText) {
  bool result = true;
  try {
    if (!StorageControler) throw EBasicQueryHtml("No storage.");
    TDicomDataset query;
    query.AddElement(std::make_unique<TStringDataElement>(tagServerPatID, VR_LO))->AddString(serverPatID);
    TDicomDataset copy;
    copy.Assign(dataset, dsaAdd);
    if (TDataElement* id = copy.FindElement(tagServerPatID)) copy.RemoveElement(id);
    if (TDataElement* cs = copy.FindElement(tagSpecificCharacterSet)) copy.RemoveElement(cs);
    result = RewriteStoredFiles(
        Database(), *StorageControler, Session, query,
        [&](TFileDicomDataset& file) {
          if (TDataElement* other = file.FindElement(tagOtherPatientIDsSequence)) file.RemoveElement(other);
          TDicomDataset encoded;
          encoded.Assign(copy, dsaAdd);
          encoded.AddNewElement(tagSpecificCharacterSet)->AddString("ISO_IR 192");
          ConvertDatasetFromUTF8(encoded, file.FindElement(tagSpecificCharacterSet));
          if (TDataElement* cs = encoded.FindElement(tagSpecificCharacterSet)) encoded.RemoveElement(cs);
          file.Assign(encoded, dsaReplace);
        },
        "[PacsDicomToDB] RealEditPatient");
  } catch (const std::exception& e) {
    errorText = std::string("Exception in TRISHtmlObject. Message: ") + e.what();
    ServerLog().Error("[PacsDicomToDB] " + errorText);
    result = false;
  }
  return result;
}

}  // namespace vexo
