// The patient administration messages (ADT) of THL7Control: admit, cancel,
// update and merge, on the PATIENTS and VISIT rows and the patient identifier map.
#include <limits>
#include <mutex>

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/DatasetDBMap.h"
#include "db/FacadeQueryDB.h"
#include "db/RisQuery.h"
#include "db/RowRecord.h"
#include "dicom/Anonymize.h"
#include "dicom/DicomDataset.h"
#include "dicom/DicomTags.h"
#include "dicom/RISDefinitions.h"
#include "hl7/HL7Control.h"
#include "hl7/HL7ToDICOMMapper.h"
#include "base/DateTime.h"
#include "base/Log.h"
#include "session/SessionInfo.h"

namespace vexo {

namespace {

constexpr int kADTRowReadCap = 10000;
// Tables whose rows refer to a patient by SERVERPATID besides its visits.
const char* const kADTPatientReferenceTables[] = {"STUDY", "IMAGSERVREQU", "SERVICEPISOD", "GPPPS", "GPSPS", "MPPS"};
// The tables a merge moves to the surviving patient.
const char* const kADTMergeTables[] = {"STUDY", "IMAGSERVREQU", "SERVICEPISOD", "VISIT", "GPPPS", "GPSPS", "MPPS"};

void StoreADTDataset(TBaseDataset& row, TDicomDataset& dataset) {
  TMemoryStream out;
  dataset.SaveToStream(out, TExplicitVRLittleEndian, false);
  row.FieldByName("dicomdataset")
      ->SetAsString(std::string(reinterpret_cast<const char*>(out.Memory()), static_cast<size_t>(out.GetSize())));
}

void SetADTText(TDicomDataset& dataset, uint32_t tag, const std::string& value) {
  TDataElement* element = dataset.FindElement(tag);
  if (element == nullptr) element = dataset.AddNewElement(tag);
  element->Clear();
  element->AddString(value);
}

// The row's first columns (identifier, hash, time stamp, ...) from the stored row.
void CopyADTKeyColumns(const TBaseDataset& stored, TBaseDataset& row, size_t count) {
  for (size_t i = 0; i < count && i < row.Count() && i < stored.Count(); ++i)
    if (stored.GetItem(i).HasValue) row.GetItem(i).SetAsString(stored.GetItem(i).GetAsString());
}

// The stored row's data set with the message's update, its columns filled into the
// map's row, whose first keyColumns columns are the stored row's; nullptr when the
// columns cannot be filled. The attributes of the definition that the stored data set
// lacks are mapped too: an admission stores no empty attribute, so a field the
// admission did not carry is written when an update carries it.
std::unique_ptr<TDicomDataset> UpdatedADTDataset(const THL7Message& Message, const TBaseDataset& stored,
                                                 TSingleDatasetDBMap& map, size_t keyColumns,
                                                 TDicomDataset& definition) {
  CopyADTKeyColumns(stored, *map.Dataset, keyColumns);
  std::unique_ptr<TDicomDataset> dataset = LoadDicomDatasetFromColumn(stored, "dicomdataset");
  if (!dataset) dataset = std::make_unique<TDicomDataset>();
  dataset->Assign(definition, dsaAddIfEmpty);
  HL7ToDICOMMapper().Map(Message, *dataset, mtUpdate);
  if (!map.DatasetToDB(*dataset)) return nullptr;
  return dataset;
}

void LogADTAccess(TSessionInfo& Session, const std::string& ServerPatID, const char* Action, TAccessType Type) {
  AccessLog().Log(Session.UserID, Session.IPAddress, ServerPatID, "", "hl7", Action, Type);
}

std::string PatientNotFoundText(const std::string& PatientID, const std::string& Issuer) {
  return "Unable to find patient with id \"" + PatientID + "\" and issuer of id \"" + Issuer + "\".";
}

}  // namespace

THL7MessageErrorCodes THL7Control::HandleADTMessage(const THL7Message& Message, TSessionInfo& Session,
                                                    std::string& ErrorText) {
  if (!Session.HasRight(kHL7WriteRight)) return RefuseWithoutRight(Session, ErrorText);
  const std::string event = Message.GetTriggerEvent();
  if (event == "A01" || event == "A04" || event == "A05") return AdmitPatient(Message, Session, ErrorText);
  if (event == "A11" || event == "A38") return CancelAdmission(Message, Session, ErrorText);
  if (event == "A02" || event == "A03" || event == "A06" || event == "A07" || event == "A08" || event == "A12")
    return UpdatePatient(Message, Session, ErrorText);
  if (event == "A40") return MergePatient(Message, Session, ErrorText);
  if (event == "A47") return ChangePatientIdentifierList(Message, Session, ErrorText);
  ErrorText = "Unable to process event " + event + ".";
  return mecUnsupportedEventCode;
}

THL7MessageErrorCodes THL7Control::AdmitPatient(const THL7Message& Message, TSessionInfo& Session,
                                                std::string& ErrorText) {
  if (!CheckRequiredItems(Message, {"EVN", "PID", "PV1"}, {{100}, {106, 108, 111}, {132}}, ErrorText))
    return mecRequiredFieldMissing;
  TRISPatientDefDataset patient;
  SetADTText(patient, tagSpecificCharacterSet, "ISO_IR 192");
  HL7ToDICOMMapper().Map(Message, patient, mtAdd);
  TFacadeDicomQueryDB queries(*db_);
  TPatientsDatasetDBMap patientMap(queries);
  TRepDataset& row = *patientMap.Dataset;
  const bool filled = patientMap.DatasetToDB(patient);
  const std::string patientID = RowFieldText(row, "dcm100020");
  const std::string issuer = RowFieldText(row, "dcm100021");
  const std::string saveFailure =
      "Unable to save data for Patient with ID: \"" + patientID + "\" and issuer of ID: \"" + issuer + "\".";
  if (!filled) return Fail(mecApplicationInternalError, saveFailure + " " + patientMap.StatusMessage, ErrorText);
  patient.RemoveEmptyElements();
  StoreADTDataset(row, patient);
  const TArrayOfPatientID ids = GetPatientIDList(patient);

  // The test for a known identifier and the insert that maps it are one step, so
  // that two admissions of one patient at the same time make one patient.
  std::lock_guard<TOwnedRecursiveLock> lock(db_->PatientLock());
  if (db_->AnyPatientIDExists(ids))
    return Fail(mecDuplicateKeyIdentifier,
                "Patient with ID: \"" + patientID + "\" and issuer of ID: \"" + issuer + "\" already exists.",
                ErrorText);
  // The patient, its identifier map and its visit are written together: a retry of a
  // message that failed meets nothing of it, and no patient is left that its Patient
  // ID does not find.
  TDBWriteSet set;
  const std::string serverPatID = set.Insert("PATIENTS", row);
  db_->AddPatientIDMappings(set, serverPatID, ids);

  TRISVisitDefDataset visit;
  SetADTText(visit, tagSpecificCharacterSet, "ISO_IR 192");
  HL7ToDICOMMapper().Map(Message, visit, mtAdd);
  TDataElement* admitting = visit.FindElement(tagAdmittingDate);
  if (admitting == nullptr) admitting = visit.AddNewElement(tagAdmittingDate);
  if (admitting->GetCount() == 0) admitting->AddDateTime(DateOf(NowLocal()));
  TVisitDatasetDBMap visitMap(queries);
  TRepDataset& visitRow = *visitMap.Dataset;
  if (!visitMap.DatasetToDB(visit))
    return Fail(mecApplicationInternalError,
                "Unable to save the visit of Patient with ID: \"" + patientID + "\" and issuer of ID: \"" + issuer +
                    "\". " + visitMap.StatusMessage,
                ErrorText);
  visitRow.FieldByName("SERVERPATID")->SetAsString(serverPatID);
  visit.RemoveEmptyElements();
  StoreADTDataset(visitRow, visit);
  set.Insert("VISIT", visitRow);
  if (!db_->Write(set)) return Fail(mecApplicationInternalError, saveFailure, ErrorText);
  LogADTAccess(Session, serverPatID, "admitpatient", atCreate);
  return mecMessageAccepted;
}

THL7MessageErrorCodes THL7Control::CancelAdmission(const THL7Message& Message, TSessionInfo& Session,
                                                   std::string& ErrorText) {
  if (!CheckRequiredItems(Message, {"EVN", "PID", "PV1"}, {{100}, {106, 108}, {132}}, ErrorText))
    return mecRequiredFieldMissing;
  std::vector<std::string> values(3);
  MapHL7ToTags(Message, {tagPatientID, tagIssuerOfPatientID, tagPatientName}, values);
  const std::string& patientID = values[0];
  const std::string& issuer = values[1];
  if (patientID.empty()) return Fail(mecApplicationInternalError, "No patient ID detected.", ErrorText);

  std::lock_guard<TOwnedRecursiveLock> lock(db_->PatientLock());
  std::string serverPatID;
  db_->FindServerPatID(serverPatID, patientID, issuer, true);
  if (serverPatID.empty()) return Fail(mecUnknownKeyIdentifier, PatientNotFoundText(patientID, issuer), ErrorText);
  const std::string inUse = "Additional information already available for patient: \"" + values[2] + "\".";
  for (const char* table : kADTPatientReferenceTables)
    if (db_->RowExists(table, {"SERVERPATID"}, {serverPatID})) return Fail(mecApplicationInternalError, inUse, ErrorText);

  TRISVisitDefDataset visit;
  HL7ToDICOMMapper().Map(Message, visit, mtAdd);
  auto visits = db_->GetDatasetsByFields("visit", {"SERVERPATID"}, {serverPatID}, kADTRowReadCap);
  std::string visitID;
  if (visits->Count() > 1) return Fail(mecApplicationInternalError, inUse, ErrorText);
  if (visits->Count() == 1) {
    TDataElement* admission = visit.FindElement(tagAdmissionID);
    if (admission != nullptr && admission->GetCount() > 0) {
      if (admission->GetAsString(0) != RowFieldText(visits->GetItem(0), "dcm380010"))
        return Fail(mecApplicationInternalError, inUse, ErrorText);
      visitID = visits->GetItem(0).GetItem(0).GetAsString();
    }
  }
  if (!db_->GetDatasetByID("patients", serverPatID))
    return Fail(mecUnknownKeyIdentifier, PatientNotFoundText(patientID, issuer), ErrorText);
  const std::string deleteFailure =
      "Failed to delete patient with id \"" + patientID + "\" and issuer of id \"" + issuer + "\".";
  // The visit, the patient and its identifiers go together or not at all: a later
  // admission must not meet the identifiers, nor may later images be filed under a
  // deleted patient; a failure leaves the admission whole for the retry.
  TDBWriteSet set;
  if (!visitID.empty()) set.Delete("VISIT", visitID);
  set.Delete("PATIENTS", serverPatID);
  db_->DeletePatientIDMappings(set, serverPatID);
  if (!db_->Write(set)) return Fail(mecApplicationInternalError, deleteFailure, ErrorText);
  LogADTAccess(Session, serverPatID, "admitpatient", atDelete);
  return mecMessageAccepted;
}

THL7MessageErrorCodes THL7Control::UpdatePatient(const THL7Message& Message, TSessionInfo& Session,
                                                 std::string& ErrorText) {
  if (!CheckRequiredItems(Message, {"EVN", "PID", "PV1"}, {{100}, {106, 108}, {132}}, ErrorText))
    return mecRequiredFieldMissing;
  std::vector<std::string> values(3);
  MapHL7ToTags(Message, {tagPatientID, tagIssuerOfPatientID, tagAdmissionID}, values);
  const std::string& patientID = values[0];
  const std::string& issuer = values[1];
  const std::string& admissionID = values[2];
  if (patientID.empty()) return Fail(mecApplicationInternalError, "No patient ID found.", ErrorText);

  // The test for a mapped identifier and the insert that maps it are one step.
  std::lock_guard<TOwnedRecursiveLock> lock(db_->PatientLock());
  std::string serverPatID;
  db_->FindServerPatID(serverPatID, patientID, issuer, true);
  auto stored = serverPatID.empty() ? nullptr : db_->GetDatasetByID("patients", serverPatID);
  if (!stored) return Fail(mecUnknownKeyIdentifier, PatientNotFoundText(patientID, issuer), ErrorText);

  TFacadeDicomQueryDB queries(*db_);
  TPatientsDatasetDBMap patientMap(queries);
  TRepDataset& row = *patientMap.Dataset;
  TRISPatientDefDataset definition;
  std::unique_ptr<TDicomDataset> dataset = UpdatedADTDataset(Message, *stored, patientMap, 3, definition);
  if (!dataset) return Fail(mecApplicationInternalError, "PatientUpdate: Failed to fill patients dataset.", ErrorText);
  dataset->RemoveEmptyElements();
  StoreADTDataset(row, *dataset);
  const TArrayOfPatientID ids = GetPatientIDList(*dataset);
  // An identifier of another patient stays that patient's: only a merge joins two.
  const TArrayOfPatientID taken = db_->PatientIDsOfOtherPatients(ids, serverPatID);
  if (!taken.empty()) return Fail(mecDuplicateKeyIdentifier, PatientIDInUseText(taken.front()), ErrorText);
  // The patient, its new identifiers and its visit are written together.
  TDBWriteSet set;
  set.Update("PATIENTS", row);
  db_->AddPatientIDMappings(set, serverPatID, ids);

  // The visit of the message's admission, when the patient has it.
  auto storedVisit = admissionID.empty() ? nullptr
                                         : db_->GetDatasetByFields("visit", {"SERVERPATID", "dcm380010"},
                                                                   {serverPatID, admissionID});
  TVisitDatasetDBMap visitMap(queries);
  if (storedVisit) {
    TRISVisitDefDataset visitDefinition;
    std::unique_ptr<TDicomDataset> visit = UpdatedADTDataset(Message, *storedVisit, visitMap, 4, visitDefinition);
    if (!visit) return Fail(mecApplicationInternalError, "PatientUpdate: Failed to fill visits dataset.", ErrorText);
    StoreADTDataset(*visitMap.Dataset, *visit);
    set.Update("VISIT", *visitMap.Dataset);
  }
  if (!db_->Write(set))
    return Fail(mecApplicationInternalError,
                storedVisit ? "PatientUpdate: Failed to update the patient and its visit."
                            : "PatientUpdate: Failed to update the patient.",
                ErrorText);
  LogADTAccess(Session, serverPatID, "patientupdatepat", atWrite);
  if (storedVisit) LogADTAccess(Session, serverPatID, "patientupdatevisit", atWrite);
  return mecMessageAccepted;
}

THL7MessageErrorCodes THL7Control::MergePatient(const THL7Message& Message, TSessionInfo& Session,
                                                std::string& ErrorText) {
  if (!CheckRequiredItems(Message, {"EVN", "PID", "MRG", "PV1"}, {{100}, {106, 108}, {211}, {132}}, ErrorText))
    return mecRequiredFieldMissing;
  std::string priorID, priorIssuer;
  if (TCommonHL7FieldElement* mrg1 = Message.FindFieldElement(211, false)) {
    if (THL7Field* repetition = mrg1->GetRepetition(0)) {
      if (repetition->GetComponentCount() > 0) priorID = repetition->GetComponent(0)->GetValue();
      if (repetition->GetComponentCount() > 3 && repetition->GetComponent(3)->GetSubComponentCount() > 0)
        priorIssuer = repetition->GetComponent(3)->GetSubComponent(0);
    }
  }
  if (priorID.empty()) return Fail(mecApplicationInternalError, "No merge patient ID found.", ErrorText);

  std::lock_guard<TOwnedRecursiveLock> lock(db_->PatientLock());
  if (!db_->PatientIDExists(priorID, priorIssuer)) return AdmitPatient(Message, Session, ErrorText);
  std::string priorServerPatID;
  db_->FindServerPatID(priorServerPatID, priorID, priorIssuer, true);
  std::string patientID, issuer;
  GetPatientIDAndIssuer(Message, patientID, issuer);
  if (patientID.empty()) return Fail(mecApplicationInternalError, "No patient ID found.", ErrorText);
  std::string serverPatID;
  db_->FindServerPatID(serverPatID, patientID, issuer, true);
  auto surviving = serverPatID.empty() ? nullptr : db_->GetDatasetByID("patients", serverPatID);
  if (!surviving) return Fail(mecUnknownKeyIdentifier, PatientNotFoundText(patientID, issuer), ErrorText);
  // Merging a patient into itself would delete the surviving patient.
  if (priorServerPatID == serverPatID)
    return Fail(mecApplicationInternalError,
                "The prior patient \"" + priorID + "\" and the surviving patient \"" + patientID +
                    "\" are the same patient.",
                ErrorText);

  // The merge is one write: every row that refers to the prior patient moves,
  // however many there are (rows left behind would refer to a deleted patient), the
  // survivor takes the prior identity, the identifiers move and the prior patient
  // goes; or nothing changes.
  TDBWriteSet set;
  std::vector<std::unique_ptr<TBaseDataList>> moved;
  for (const char* table : kADTMergeTables) {
    if (priorServerPatID.empty()) break;  // an empty key would name the rows of no patient
    moved.push_back(db_->GetDatasetsByFields(table, {"SERVERPATID"}, {priorServerPatID},
                                             std::numeric_limits<int32_t>::max()));
    for (size_t i = 0; i < moved.back()->Count(); ++i) {
      TBaseDataset& row = moved.back()->GetItem(i);
      row.FieldByName("SERVERPATID")->SetAsString(serverPatID);
      set.Update(table, row);
    }
  }

  TFacadeDicomQueryDB queries(*db_);
  TPatientsDatasetDBMap patientMap(queries);
  TRepDataset& row = *patientMap.Dataset;
  CopyADTKeyColumns(*surviving, row, 3);
  std::unique_ptr<TDicomDataset> merged = LoadDicomDatasetFromColumn(*surviving, "dicomdataset");
  if (!merged) merged = std::make_unique<TDicomDataset>();
  auto priorRow = priorServerPatID.empty() ? nullptr : db_->GetDatasetByID("patients", priorServerPatID);
  std::unique_ptr<TDicomDataset> prior = priorRow ? LoadDicomDatasetFromColumn(*priorRow, "dicomdataset") : nullptr;
  if (prior) {
    merged->Assign(*prior, dsaAddIfEmpty);
    MergePatientIDs(*merged, *prior);
  } else {
    // The prior patient's row is gone: its identity still joins the survivor.
    TDicomDataset identity;
    SetADTText(identity, tagPatientID, priorID);
    if (!priorIssuer.empty()) SetADTText(identity, tagIssuerOfPatientID, priorIssuer);
    MergePatientIDs(*merged, identity);
  }
  TArrayOfPatientID ids = GetPatientIDList(*merged);
  // Every identifier of the prior patient names the survivor now, also one the prior
  // patient holds in the identifier map alone (an Other Patient ID an edit left out, a
  // Patient ID an update replaced): it would find no patient any more.
  if (!priorServerPatID.empty()) {
    TArrayOfPatientID mapped;
    db_->GetPatientIDsOfServerPatID(mapped, priorServerPatID);
    ids.insert(ids.end(), mapped.begin(), mapped.end());
  }
  if (!patientMap.DatasetToDB(*merged))
    return Fail(mecApplicationInternalError, "PatientUpdate: Failed to fill patients dataset.", ErrorText);
  StoreADTDataset(row, *merged);
  set.Update("PATIENTS", row);
  // The prior identifiers now name the survivor: they leave the prior patient first.
  if (!priorServerPatID.empty()) db_->DeletePatientIDMappings(set, priorServerPatID);
  db_->AddPatientIDMappings(set, serverPatID, ids);
  if (priorRow) set.Delete("PATIENTS", priorServerPatID);
  if (!db_->Write(set))
    return Fail(mecApplicationInternalError, "PatientMerge: Failed to merge the prior patient into the surviving patient.",
                ErrorText);
  LogADTAccess(Session, serverPatID, "patientmerge", atWrite);
  return mecMessageAccepted;
}

THL7MessageErrorCodes THL7Control::ChangePatientIdentifierList(const THL7Message& Message, TSessionInfo& Session,
                                                               std::string& ErrorText) {
  (void)Message;
  (void)Session;
  // Changing identifiers is not supported: saying AA would claim a change that was not made.
  ErrorText = "Unable to process event A47.";
  return mecUnsupportedEventCode;
}

}  // namespace vexo
