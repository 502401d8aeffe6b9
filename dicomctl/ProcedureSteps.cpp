#include "dicomctl/ProcedureSteps.h"

#include "db/DBInterface.h"
#include "db/DatasetDBMap.h"
#include "db/FacadeQueryDB.h"
#include "db/RisQuery.h"
#include "dicom/Anonymize.h"
#include "dicom/Charset.h"
#include "dicom/DicomTags.h"
#include "dicom/SequenceElement.h"
#include "dicom/Uid.h"
#include "dicom/ValueRep.h"
#include "dicomctl/DicomControl.h"
#include "server/base/Log.h"
#include "server/base/StrUtils.h"
#include "session/SessionInfo.h"

namespace vexo {

namespace {

constexpr const char* kPrefix = "[DicomControl] ";
constexpr const char* kMPPSTable = "MPPS";
constexpr const char* kMPPSSOPClass = "1.2.840.10008.3.1.2.3.3";
constexpr const char* kMPPSRetrieveSOPClass = "1.2.840.10008.3.1.2.3.4";
constexpr const char* kMPPSNotificationSOPClass = "1.2.840.10008.3.1.2.3.5";
constexpr const char* kGPSPSSOPClass = "1.2.840.10008.5.1.4.32.2";
constexpr const char* kGPPPSSOPClass = "1.2.840.10008.5.1.4.32.3";
// ACCESSLIST.ACCESSTYPE values.

void LogException(const char* kind, const std::exception& e) {
  ServerLog().Warning(std::string(kPrefix) + "An exception occurred while handling an " + kind +
                      ". Message: " + e.what());
}

bool HasValue(TDataElement* element) { return element != nullptr && element->GetCount() > 0; }

std::string InProgress() { return std::string(MPPSStatusNames[mppsInProgress]); }

// The data set as the DICOMDATASET column keeps it.
std::string DatasetBytes(TDicomDataset& dataset) {
  TMemoryStream stream;
  dataset.SaveToStream(stream, TExplicitVRLittleEndian, false);
  return std::string(reinterpret_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.GetSize()));
}

std::string ColumnText(const TBaseDataset& row, const char* column) {
  TRepDataItem* item = row.FieldByName(column);
  return item != nullptr && item->HasValue ? item->GetAsString() : std::string();
}

}  // namespace

void RegisterProcedureStepHandlers(TDicomControl& control) {
  auto handlers = std::make_shared<TProcedureStepHandlers>(control);
  control.Server().SetOnProcedureStep([handlers](TDicomThrd& t, TDicomDataset* in, std::unique_ptr<TDicomDataset>& out,
                                                 TDimseCommand command, const std::string& sopClass,
                                                 std::string& sopInstance, int actionTypeID, int eventTypeID) {
    return handlers->HandleProcedureStep(t, in, out, command, sopClass, sopInstance, actionTypeID, eventTypeID);
  });
}

TDimseStatus TProcedureStepHandlers::HandleProcedureStep(TDicomThrd& Thrd, TDicomDataset* InDataset,
                                                         std::unique_ptr<TDicomDataset>& OutDataset,
                                                         TDimseCommand Command, const std::string& SOPClass,
                                                         std::string& SOPInstance, int /*ActionTypeID*/,
                                                         int /*EventTypeID*/) {
  try {
    ServerLog().Debug(std::string(kPrefix) + "ProcedureStep - New connection. SOPClass: " + SOPClass);
    TDicomDataset empty;
    TDicomDataset& in = InDataset != nullptr ? *InDataset : empty;
    if (SOPClass == kMPPSSOPClass) {
      if (Command == NCreateRQ) return HandleMPPSCreate(Thrd, in, SOPInstance);
      if (Command == NSetRQ) return HandleMPPSSet(Thrd, in, SOPInstance);
      return DSFailureUnableToProcess;
    }
    if (SOPClass == kMPPSRetrieveSOPClass) {
      return Command == NGetRQ ? HandleMPPSGet(Thrd, OutDataset, SOPInstance) : DSFailureUnableToProcess;
    }
    // Notifications are not taken; the general purpose steps are not served yet.
    if (SOPClass == kMPPSNotificationSOPClass || SOPClass == kGPSPSSOPClass || SOPClass == kGPPPSSOPClass)
      return DSFailureUnableToProcess;
    ServerLog().Warning(std::string(kPrefix) + "ProcedureStep - Unable to handle SOPClass.");
  } catch (const std::exception& e) {
    ServerLog().Warning(std::string(kPrefix) +
                        "An exception occurred while handling an procedure step. Message: " + e.what());
  }
  return DSFailureUnableToProcess;
}

TDimseStatus TProcedureStepHandlers::HandleMPPSCreate(TDicomThrd& Thrd, TDicomDataset& InDataset,
                                                      std::string& SOPInstance) {
  try {
    ServerLog().Debug(std::string(kPrefix) + "HandleMPPSCreate - Entered HandleMPPSCreate");
    TSessionInfo* session = TDicomControl::SessionOf(Thrd);
    if (session == nullptr || !session->HasRight("ris_writeto")) {
      ServerLog().Info(std::string(kPrefix) + "MPPS Create: User has not the right to create MPPS.");
      return DSFailureUnableToProcess;
    }
    TDicomControl::ApplyForcedCharacterSet(InDataset, *session);
    TDataElement* stepID = InDataset.FindElement(tagPerformedProcedureStepID);
    if (!HasValue(stepID)) {
      if (stepID == nullptr) stepID = InDataset.AddNewElement(tagPerformedProcedureStepID);
      stepID->Clear();
      stepID->AddString(CreateTimeHexID());
      ServerLog().Info(std::string(kPrefix) +
                       "MPPS Create: Missing required data element \"performed procedure step ID\" was "
                       "automatically added.");
    }
    TDataElement* status = InDataset.FindElement(tagPerformedProcedureStepStatus);
    if (status == nullptr) {
      ServerLog().Debug(std::string(kPrefix) + "HandleMPPSCreate - Missing attribute (no tag): Performed Procedure "
                                               "Step Status (0040,0252)");
      return DSMissingAttribute;
    }
    if (status->GetCount() == 0) {
      ServerLog().Debug(std::string(kPrefix) + "HandleMPPSCreate - Missing attribute (empty tag): Performed "
                                               "Procedure Step Status (0040,0252)");
      return DSMissingAttribute;
    }
    const std::string statusText = Trim(status->GetAsString(0));
    if (statusText != InProgress()) {
      ServerLog().Debug(std::string(kPrefix) + "HandleMPPSCreate - Invalid attribute Value: Performed Procedure "
                                               "Step Status (0040,0252): " + statusText);
      return DSInvalidAttributeValue;
    }
    TDataElement* instance = InDataset.FindElement(tagSOPInstanceUID);
    if (!HasValue(instance)) {
      if (SOPInstance.empty()) SOPInstance = CreateDicomUID();
      if (instance == nullptr) instance = InDataset.AddNewElement(tagSOPInstanceUID);
      instance->Clear();
      instance->AddString(SOPInstance);
    }
    TDBInterface& db = *control_.GetDB();
    TFacadeDicomQueryDB queries(db);
    TMPPSDatasetDBMap map(queries);
    if (!map.DatasetToDB(InDataset)) {
      ServerLog().Warning(std::string(kPrefix) + "MPPS Create: Failed to fill dataset.");
      return DSFailureUnableToProcess;
    }
    ConvertDatasetToUTF8(InDataset);
    TRepDataset& row = *map.Dataset;
    row.FieldByName("DICOMDATASET")->SetAsString(DatasetBytes(InDataset));
    std::string serverPatID;
    db.FindServerPatIDForPatientIDs(serverPatID, GetPatientIDList(InDataset), true);
    if (!serverPatID.empty()) row.FieldByName("SERVERPATID")->SetAsString(serverPatID);
    // The table keeps one step per instance: a second create of the same instance is a duplicate.
    const std::string uid = Trim(InDataset.FindElement(tagSOPInstanceUID)->GetAsString(0));
    if (!db.GetDatasetByField(kMPPSTable, "DCM080018", uid) && db.InsertDataset(kMPPSTable, row)) {
      TDicomControl::LogAccess(*session, "mppscreate", atCreate, serverPatID);
      ServerLog().Debug(std::string(kPrefix) + "HandleMPPSCreate - Successfully created MPPS.");
      return DSSuccess;
    }
    ServerLog().Warning(std::string(kPrefix) + "HandleMPPSCreate - SOP Instance already exists.");
    return DSDuplicateSOPInstance;
  } catch (const std::exception& e) {
    LogException("mpps create request", e);
  }
  return DSFailureUnableToProcess;
}

TDimseStatus TProcedureStepHandlers::HandleMPPSSet(TDicomThrd& Thrd, TDicomDataset& InDataset,
                                                   const std::string& SOPInstance) {
  try {
    TSessionInfo* session = TDicomControl::SessionOf(Thrd);
    if (session == nullptr || !session->HasRight("ris_writeto")) {
      ServerLog().Info(std::string(kPrefix) + "HandleMPPSSet: User has not the right to set MPPS.");
      return DSFailureUnableToProcess;
    }
    TDicomControl::ApplyForcedCharacterSet(InDataset, *session);
    TDBInterface& db = *control_.GetDB();
    TFacadeDicomQueryDB queries(db);
    TMPPSDatasetDBMap map(queries);

    std::unique_ptr<TBaseDataset> stored = db.GetDatasetByField(kMPPSTable, "DCM080018", SOPInstance);
    if (!stored) {
      ServerLog().Info(std::string(kPrefix) + "HandleMPPSSet - Unable to find a mpps for SOP Instance: " +
                       SOPInstance + ". Trying to find dataset via Study UID.");
      auto* steps = dynamic_cast<TSequenceDataElement*>(InDataset.FindElement(tagScheduledStepAttributesSequence));
      if (steps != nullptr && !steps->Items.empty()) {
        TDataElement* study = steps->Items.front()->FindElement(tagStudyInstanceUID);
        if (HasValue(study)) {
          stored = db.GetDatasetByField(kMPPSTable, "DCM400270_20000D", Trim(study->GetAsString(0)));
          ServerLog().Debug(std::string(kPrefix) + (stored ? "HandleMPPSSet - Found mpps via Study UID"
                                                           : "HandleMPPSSet - Unable to find mpps via Study UID"));
        }
      }
    }
    if (!stored && control_.GetUseNewestAsMPPSSetWorkaround()) {
      ServerLog().Info(std::string(kPrefix) + "HandleMPPSSet - WORKAROUND use newest not completed.");
      auto newest = db.GetDatasetsByFields(kMPPSTable, {"DCM400252"}, {InProgress()}, 1, "lastupdate desc");
      if (newest->Count() > 0) stored = newest->Extract(&newest->GetItem(0));
    }
    if (!stored) {
      ServerLog().Debug(std::string(kPrefix) + "HandleMPPSSet - Unable to find a mpps for SOP Instance: " +
                        SOPInstance);
      return DSNoSuchObjectInstance;
    }
    if (ColumnText(*stored, "DCM400252") != InProgress()) {
      ServerLog().Warning(std::string(kPrefix) +
                          "HandleMPPSSet: Performed Procedure Step Object may no longer be updated.");
      return DSProcessingFailure;
    }
    TRepDataset& row = *map.Dataset;
    // Identifier, hash, last update and the patient link stay those of the stored row.
    for (size_t i = 0; i < 4 && i < row.Count() && i < stored->Count(); ++i) {
      TRepDataItem& from = stored->GetItem(i);
      if (from.HasValue) row.GetItem(i).SetAsString(from.GetAsString());
    }
    std::unique_ptr<TDicomDataset> merged = LoadDicomDatasetFromColumn(*stored, "DICOMDATASET");
    if (!merged) merged = std::make_unique<TDicomDataset>();
    ConvertDatasetToUTF8(InDataset);
    merged->Assign(InDataset, dsaReplace);
    if (!map.DatasetToDB(*merged)) {
      ServerLog().Warning(std::string(kPrefix) + "HandleMPPSSet: Failed to fill dataset.");
      return DSFailureUnableToProcess;
    }
    row.FieldByName("DICOMDATASET")->SetAsString(DatasetBytes(*merged));
    // A write that did not happen must not be reported as done.
    if (!db.UpdateDataset(kMPPSTable, row)) {
      ServerLog().Warning(std::string(kPrefix) + "HandleMPPSSet: Failed to update MPPS.");
      return DSProcessingFailure;
    }
    TDicomControl::LogAccess(*session, "mppsset", atWrite, ColumnText(row, "SERVERPATID"));
    ServerLog().Debug(std::string(kPrefix) + "HandleMPPSSet - Successfully set MPPS.");
    return DSSuccess;
  } catch (const std::exception& e) {
    LogException("mpps set request", e);
  }
  return DSFailureUnableToProcess;
}

TDimseStatus TProcedureStepHandlers::HandleMPPSGet(TDicomThrd& Thrd, std::unique_ptr<TDicomDataset>& OutDataset,
                                                   const std::string& SOPInstance) {
  try {
    TSessionInfo* session = TDicomControl::SessionOf(Thrd);
    if (session == nullptr || !session->HasRight("ris_readfrom")) {
      ServerLog().Info(std::string(kPrefix) + "HandleMPPSGet: User has not the right to get MPPS.");
      return DSFailureUnableToProcess;
    }
    TDBInterface& db = *control_.GetDB();
    auto row = db.GetDatasetByField(kMPPSTable, "DCM080018", SOPInstance);
    if (row) {
      std::unique_ptr<TDicomDataset> stored = LoadDicomDatasetFromColumn(*row, "DICOMDATASET");
      if (!stored) stored = std::make_unique<TDicomDataset>();
      const std::vector<uint32_t>& wanted = Thrd.Message.AttributeIdentifierList;
      if (wanted.empty()) {
        OutDataset = std::move(stored);
      } else {
        // Listed attributes the step does not hold are left out.
        OutDataset = std::make_unique<TDicomDataset>();
        for (uint32_t tag : wanted)
          if (TDataElement* element = stored->FindElement(tag)) OutDataset->AddElement(element->Clone());
      }
      TDicomControl::ConvertToForcedCharacterSet(*OutDataset, *session);
      TDicomControl::LogAccess(*session, "mppsget", atWrite, ColumnText(*row, "SERVERPATID"));
    }
    return DSSuccess;
  } catch (const std::exception& e) {
    LogException("mpps get request", e);
  }
  return DSFailureUnableToProcess;
}

}  // namespace vexo
