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
#include "dicom/DataDictionary.h"
#include "dicom/DataElement.h"
#include "dicom/DicomHelpers.h"
#include "dicom/DicomTags.h"
#include "dicom/FileDicomDataset.h"
#include "dicom/PersonName.h"
#include "dicom/Stream.h"
#include "dicom/RISDefinitions.h"
#include "dicom/SequenceElement.h"
#include "dicom/Uid.h"
#include "base/Crypto.h"
#include "base/Log.h"
#include "base/Settings.h"
#include "base/StorageControler.h"
#include "base/StrUtils.h"
#include "base/Translate.h"
#include "session/SessionInfo.h"
#include "web/HtmlFields.h"
#include "web/HttpBody.h"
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

// The hidden field of an edit form that carries the patient as the form showed it, so
// that its save can tell what the operator changed from what others wrote meanwhile.
constexpr const char* kFormBase = "formbase";

bool HoldsPatientID(const TArrayOfPatientID& list, const TDICOMPatID& id) {
  return std::any_of(list.begin(), list.end(), [&](const TDICOMPatID& o) {
    return o.PatientID == id.PatientID && o.IssuerOfPatientID == id.IssuerOfPatientID;
  });
}

// The data set an edit form carried (empty when it carried none, or nothing readable).
std::unique_ptr<TDicomDataset> FormBaseDataset(const std::string& text) {
  auto dataset = std::make_unique<TDicomDataset>();
  if (text.empty()) return dataset;
  try {
    const std::string bytes = Base64Decode(text);
    TMemoryStream stream;
    stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    stream.SetPosition(0);
    dataset->LoadFromStream(stream, TExplicitVRLittleEndian, false);
    ConvertDatasetToUTF8(*dataset);
  } catch (const std::exception&) {
    dataset = std::make_unique<TDicomDataset>();
  }
  return dataset;
}

// An identifier the operator removed from the form leaves the plain Other Patient IDs
// (0010,1000) too, unless the sequence still gives it with an issuer: the form shows
// those values as sequence items, and the list would otherwise bring it back without one.
void DropRemovedOtherPatientIDs(TDicomDataset& dataset, const TArrayOfPatientID& removed) {
  TDataElement* others = dataset.FindElement(tagOtherPatientIDs);
  if (!others || removed.empty()) return;
  TArrayOfPatientID items;
  if (TDataElement* sequence = dataset.FindElement(tagOtherPatientIDsSequence))
    for (int i = 0; sequence->GetVR() == VR_SQ && i < sequence->GetCount(); ++i)
      items.push_back({PatientFirstValue(*sequence->GetItem(i), tagPatientID),
                       PatientFirstValue(*sequence->GetItem(i), tagIssuerOfPatientID)});
  std::vector<std::string> kept;
  for (int i = 0; i < others->GetCount(); ++i) {
    const std::string value = others->GetAsString(i);
    const bool gone = std::any_of(removed.begin(), removed.end(), [&](const TDICOMPatID& id) {
      return Trim(value) == id.PatientID &&
             !std::any_of(items.begin(), items.end(), [&](const TDICOMPatID& item) {
               return item.PatientID == id.PatientID && !item.IssuerOfPatientID.empty();
             });
    });
    if (!gone) kept.push_back(value);
  }
  if (static_cast<int>(kept.size()) == others->GetCount()) return;
  others->Clear();
  for (const auto& value : kept) others->AddString(value);
  if (kept.empty()) dataset.RemoveElement(others);
}

}  // namespace

// What the patient form shows of a value: the text a user who leaves the field alone
// posts back, so that a value posted unchanged compares equal to the value it was shown
// from (person names without trailing empty components).
std::string TExtendedRisHtmlObject::ShownPatientValue(TDataElement& element, int index) {
  if (element.GetVR() == VR_PN) {
    std::vector<std::string> groups;
    const std::string text = element.GetAsString(index);
    for (size_t from = 0;;) {
      const size_t cut = text.find('=', from);
      std::string group = text.substr(from, cut == std::string::npos ? std::string::npos : cut - from);
      while (!group.empty() && (group.back() == '^' || group.back() == ' ')) group.pop_back();
      groups.push_back(group);
      if (cut == std::string::npos) break;
      from = cut + 1;
    }
    while (!groups.empty() && groups.back().empty()) groups.pop_back();
    std::string joined;
    for (size_t g = 0; g < groups.size(); ++g) joined += (g ? "=" : "") + groups[g];
    return joined;
  }
  const bool isString = dynamic_cast<TStringDataElement*>(&element) != nullptr || element.GetVR() == VR_AS;
  if (isString) return Trim(element.GetAsString(index));
  return DataElementToPlainText(&element, Language, Setting("global.personname"), index, FormatSettings);
}

// The values the form shows of an element (as many as it has inputs for), without
// trailing empty ones; none for a missing element.
std::vector<std::string> TExtendedRisHtmlObject::ShownPatientValues(TDataElement* element) {
  std::vector<std::string> values;
  if (!element) return values;
  int count = element->GetCount();
  const int inputs = DataDictionary().GetVM(element->GetTag());
  if (inputs > 0) count = std::min(count, inputs);
  for (int i = 0; i < count; ++i) values.push_back(ShownPatientValue(*element, i));
  while (!values.empty() && values.back().empty()) values.pop_back();
  return values;
}

// One sequence item as the form shows it: its elements with values, in tag order; ""
// for an item without any. The coding scheme and meaning of a code item come from its
// code value's list, not from the form.
std::string TExtendedRisHtmlObject::ShownPatientItem(TDicomDataset& item) {
  const bool coded = item.FindElement(tagCodeValue) != nullptr;
  std::string text;
  for (int i = 0; i < item.GetCount(); ++i) {
    TDataElement* element = item.GetElement(i);
    const uint32_t tag = element->GetTag();
    if (tag == tagSpecificCharacterSet || (coded && tag > tagCodeValue && tag <= tagCodeMeaning)) continue;
    std::string values;
    if (element->GetVR() == VR_SQ) {
      for (int k = 0; k < element->GetCount(); ++k) {
        const std::string shown = ShownPatientItem(*element->GetItem(k));
        if (!shown.empty()) values += "{" + shown + "}";
      }
    } else {
      for (const auto& value : ShownPatientValues(element)) values += value + "\\";
    }
    if (!values.empty()) text += TagToHex(tag) + "=" + values + ";";
  }
  return text;
}

void TExtendedRisHtmlObject::MergePatientChanges(TDicomDataset& current, TDicomDataset& posted, TDicomDataset& base) {
  for (int i = 0; i < posted.GetCount(); ++i) {
    TDataElement* given = posted.GetElement(i);
    const uint32_t tag = given->GetTag();
    if (tag == tagSpecificCharacterSet || tag == tagServerPatID) continue;
    // A field the form did not show was not the operator's to change.
    if (Setting(Name + ".displayfields." + TagToHex(tag)) == "hide") continue;
    TDataElement* shown = base.FindElement(tag);
    TDataElement* now = current.FindElement(tag);
    if (given->GetVR() == VR_SQ) {
      // Items are changed one by one: an item the operator removed (or changed) leaves,
      // one the operator added (or changed) joins, the items others added stay.
      std::vector<std::string> before, after;
      for (int k = 0; shown && shown->GetVR() == VR_SQ && k < shown->GetCount(); ++k)
        before.push_back(ShownPatientItem(*shown->GetItem(k)));
      for (int k = 0; k < given->GetCount(); ++k) after.push_back(ShownPatientItem(*given->GetItem(k)));
      auto holds = [](const std::vector<std::string>& list, const std::string& item) {
        return std::find(list.begin(), list.end(), item) != list.end();
      };
      std::vector<std::string> removed;
      for (const auto& item : before)
        if (!item.empty() && !holds(after, item)) removed.push_back(item);
      std::vector<int> added;
      for (int k = 0; k < given->GetCount(); ++k)
        if (!after[k].empty() && !holds(before, after[k])) added.push_back(k);
      if (removed.empty() && added.empty()) continue;
      if (now && now->GetVR() != VR_SQ) {
        current.RemoveElement(now);
        now = nullptr;
      }
      if (!now) now = current.AddNewElement(tag);
      std::vector<std::string> kept;
      for (int k = now->GetCount() - 1; k >= 0; --k) {
        const std::string item = ShownPatientItem(*now->GetItem(k));
        if (holds(removed, item)) now->DeleteItem(k);
        else kept.push_back(item);
      }
      for (int k : added) {
        if (holds(kept, after[k])) continue;
        kept.push_back(after[k]);
        auto* item = new TDicomDataset();
        item->SetTopLevel(false);
        TDicomDataset& source = *given->GetItem(k);
        for (int e = 0; e < source.GetCount(); ++e) item->AddElement(source.GetElement(e)->Clone());
        item->RemoveEmptyElements();
        now->AddItem(item);
      }
      if (now->GetCount() == 0) current.RemoveElement(now);
      continue;
    }
    if (ShownPatientValues(given) == ShownPatientValues(shown)) continue;
    if (now) current.RemoveElement(now);
    if (given->GetCount() > 0) current.AddElement(given->Clone());
  }
}

namespace {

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
    // The patient as the form shows it travels with the form: its save writes only
    // what the operator changed.
    HiddenFields.push_back(std::string(kFormBase) + "=" + Base64Encode(DatasetColumnBytes(*dataset)));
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
    if (actionType != etInsert && Params && Params->IndexOfName(kFormBase) >= 0)
      HiddenFields.push_back(std::string(kFormBase) + "=" + Param(kFormBase));
    ShowDatasetForm(actionType, dataset, repDbId,
                    HtmlEscape(T(actionType == etInsert ? "Add Patient" : "Edit Patient")), messages);
  };
  if (!errorText.empty()) return showForm(errorText);

  const bool insert = actionType == etInsert;
  // An edit form writes what the operator changed into the patient as it is at the
  // write (below); the form's Other Patient IDs that the operator removed leave the map.
  // A corrected Patient ID does not: the one it replaces stays among the patient's
  // identifiers, so that objects of its studies that still carry it (a modality's
  // worklist) join it, as after a merge. A post without the form's base (not from the
  // edit form) is the whole patient, as before the base was carried.
  const bool merging = !insert && Params && Params->IndexOfName(kFormBase) >= 0;
  std::unique_ptr<TDicomDataset> shown;
  TArrayOfPatientID removed;
  if (merging) {
    shown = FormBaseDataset(Param(kFormBase));
    const TArrayOfPatientID shownIDs = GetPatientIDList(*shown);
    // The list begins with the Patient ID, where the form had one.
    TDataElement* own = shown->FindElement(tagPatientID);
    const size_t others = own && own->GetCount() > 0 ? 1 : 0;
    for (size_t i = others; i < shownIDs.size(); ++i)
      if (!HoldsPatientID(pairs, shownIDs[i]) && !HoldsPatientID(removed, shownIDs[i])) removed.push_back(shownIDs[i]);
  } else {
    dataset.RemoveEmptyElements();
    if (!FillRecordRow(map, dataset, ""))
      throw EBasicQueryHtml("Unable to save the patient: " + map.StatusMessage);
  }
  TRepDataset& row = *map.Dataset;
  TArrayOfPatientID saved = pairs;
  // The row and its identifier map in one transaction: both or neither. Written once
  // stored here, whatever a push to the peers reached (db/KeptWrites.h). The test for
  // another patient's identifier and the write are one step under the patient lock, as
  // for every create and update of a patient, so that writes of one new identifier at
  // once leave it to one patient; a refusal writes nothing and leaves taken.
  TArrayOfPatientID taken;
  auto writeRows = [&] {
    std::lock_guard<TOwnedRecursiveLock> patientLock(db.PatientLock());
    std::unique_ptr<TDicomDataset> current;
    if (merging) {
      // The patient as it is now, read under the lock that every writer of a patient
      // holds: what others wrote since the form was shown stays.
      auto stored = db.GetDatasetByID("Patients", repDbId);
      if (!stored) return false;
      current = LoadDicomDatasetFromColumn(*stored, "dicomdataset");
      if (!current) current = std::make_unique<TDicomDataset>();
      ConvertDatasetToUTF8(*current);
      SetRisCharset(*current);
      MergePatientChanges(*current, dataset, *shown);
      DropRemovedOtherPatientIDs(*current, removed);
      if (!FillRecordRow(map, *current, "")) return false;
      saved = GetPatientIDList(*current);
    }
    taken = db.PatientIDsOfOtherPatients(saved, repDbId);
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
    if (merging)
      db.UpdatePatientIDMappings(set, repDbId, saved, removed);
    else
      db.ReplacePatientIDMappings(set, repDbId, saved);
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
