/*
 * Answers the DIMSE N-service requests for modality performed steps and for general purpose
 * scheduled and performed steps, and keeps every step as one database row. HandleProcedureStep
 * picks a handler by SOP class and command; the handler checks the session's right and then reads
 * or writes a row whose DICOMDATASET column holds the full data set beside the mapped columns.
 * Creates go through InsertStep, changes through FillChangedStep and then UpdateDataset, and reads
 * through AnswerStoredStep. A transaction UID links a performed step to the scheduled step it
 * names. Exceptions are logged and answered with DSFailureUnableToProcess.
 */
#include "dicomctl/ProcedureSteps.h"

#include "db/DBInterface.h"
#include "db/DatasetDBMap.h"
#include "db/DatasetRecords.h"
#include "db/FacadeQueryDB.h"
#include "db/RisQuery.h"
#include "db/RowRecord.h"
#include "dicom/Anonymize.h"
#include "dicom/Charset.h"
#include "dicom/DicomTags.h"
#include "dicom/SequenceElement.h"
#include "dicom/Uid.h"
#include "dicom/ValueRep.h"
#include "dicomctl/HandlerContext.h"
#include "base/Log.h"
#include "base/StrUtils.h"
#include "session/SessionInfo.h"

namespace vexo {

namespace {

constexpr const char* kPrefix = "[DicomControl] ";
constexpr const char* kMPPSTable = "MPPS";
constexpr const char* kGPSPSTable = "GPSPS";
constexpr const char* kGPPPSTable = "GPPPS";
constexpr const char* kGPSPSPrefix = "[DicomControl] General Purpose Scheduled Procedure Step: ";
// The SOP class UIDs are matched as whole strings, so classes that differ only in the last
// component, such as 3.3 and 3.4, stay apart.
constexpr const char* kMPPSSOPClass = "1.2.840.10008.3.1.2.3.3";
constexpr const char* kMPPSRetrieveSOPClass = "1.2.840.10008.3.1.2.3.4";
constexpr const char* kMPPSNotificationSOPClass = "1.2.840.10008.3.1.2.3.5";
constexpr const char* kGPSPSSOPClass = "1.2.840.10008.5.1.4.32.2";
constexpr const char* kGPPPSSOPClass = "1.2.840.10008.5.1.4.32.3";

// An absent element and one present without values look the same here; code that answers the two
// differently tests the pointer first.
bool HasValue(TDataElement* element) { return element != nullptr && element->GetCount() > 0; }

// The one spelling that the request's status, the stored status column and the search for the
// newest open step are all compared with.
std::string InProgress() { return std::string(MPPSStatusNames[mppsInProgress]); }

// The first value of the element, without its padding; empty when it has none.
std::string FirstValue(TDataElement* element) {
  return HasValue(element) ? Trim(element->GetAsString(0)) : std::string();
}

// A performed step without its Performed Procedure Step ID gets a new one.
void FillStepID(TDicomDataset& dataset, const std::string& infoText) {
  TDataElement* stepID = dataset.FindElement(tagPerformedProcedureStepID);
  if (HasValue(stepID)) return;
  // An element that is present but empty is reused, so a new one is added only when the tag is
  // absent.
  if (stepID == nullptr) stepID = dataset.AddNewElement(tagPerformedProcedureStepID);
  stepID->Clear();
  stepID->AddString(CreateTimeHexID());
  ServerLog().Info(std::string(kPrefix) + infoText);
}

// Inserts a new step from its N-CREATE attributes: the mapped columns, the data set in
// UTF-8 and the patient link. A table keeps one step per instance, so an instance that
// is stored already is refused like an insert the database refuses.
TRecordInsertResult InsertStep(TDBInterface& db, TSingleDatasetDBMap& map, TDicomDataset& dataset,
                               std::string& serverPatID) {
  // The patient's identifiers are compared as the database keeps them, in UTF-8.
  ConvertDatasetToUTF8(dataset);
  // The patient found goes into the new row and, through the reference, back to the handler, which
  // names it in the access log.
  db.FindServerPatIDForPatientIDs(serverPatID, GetPatientIDList(dataset), true);
  return MapAndInsertRecord(db, map, dataset, serverPatID);
}

// Fills the map's row with the stored step changed by the request: identifier, hash,
// last update and the patient link (the fourth column of every step table) stay those
// of the stored row; the request, in UTF-8, replaces or adds its elements in the stored
// data set. False when the columns cannot be filled.
bool FillChangedStep(TSingleDatasetDBMap& map, const TBaseDataset& stored, TDicomDataset& request) {
  TRepDataset& row = *map.Dataset;
  // Columns are matched by position, not by name, so the map's row and the stored row must begin
  // with the same four columns in the same order. The loop stops early at the end of the shorter
  // row, and a stored column without a value leaves the map's item as it was.
  for (size_t i = 0; i < 4 && i < row.Count() && i < stored.Count(); ++i) {
    TRepDataItem& from = stored.GetItem(i);
    if (from.HasValue) row.GetItem(i).SetAsString(from.GetAsString());
  }
  std::unique_ptr<TDicomDataset> merged = LoadDicomDatasetFromColumn(stored, "DICOMDATASET");
  // A row without a loadable data set starts from an empty one, so the result then holds just the
  // request's elements.
  if (!merged) merged = std::make_unique<TDicomDataset>();
  // Converted before the merge: the stored elements are UTF-8 already.
  ConvertDatasetToUTF8(request);
  // With a stored patient name and the status IN PROGRESS, a request that carries only the status
  // COMPLETED leaves the name and replaces the status.
  merged->Assign(request, dsaReplace);
  // The columns are filled from the merged set, not from the request, so attributes the request
  // does not mention still reach their columns.
  if (!map.DatasetToDB(*merged)) return false;
  // Taken from the same merged set as the columns, so that the two forms of the step in one row
  // agree.
  row.FieldByName("DICOMDATASET")->SetAsString(DatasetColumnBytes(*merged));
  return true;
}

// The N-GET answer of a stored step: the listed attributes (those the step lacks left
// out) or, without a list, the whole data set, in the user's forced character set.
// Answers nothing when no step has that instance UID.
void AnswerStoredStep(TDicomThrd& Thrd, TDBInterface& db, TSessionInfo& session, const char* table,
                      const std::string& SOPInstance, std::unique_ptr<TDicomDataset>& OutDataset,
                      const char* accessAction) {
  // The column names carry DICOM tags: DCM080018 is (0008,0018), the SOP Instance UID, and
  // DCM400252 is (0040,0252), the performed step status.
  auto row = db.GetDatasetByField(table, "DCM080018", SOPInstance);
  if (!row) return;
  std::unique_ptr<TDicomDataset> stored = LoadDicomDatasetFromColumn(*row, "DICOMDATASET");
  if (!stored) stored = std::make_unique<TDicomDataset>();
  const std::vector<uint32_t>& wanted = Thrd.Message.AttributeIdentifierList;
  if (wanted.empty()) {
    OutDataset = std::move(stored);
  } else {
    OutDataset = std::make_unique<TDicomDataset>();
    // The answer gets clones because stored still owns its elements and frees them on return.
    // Elements are added in the order of the request's list.
    for (uint32_t tag : wanted)
      if (TDataElement* element = stored->FindElement(tag)) OutDataset->AddElement(element->Clone());
  }
  // Only the outgoing copy is converted; nothing is written back, so the row keeps its UTF-8 text.
  ConvertToForcedCharacterSet(*OutDataset, session);
  LogDicomAccess(session, accessAction, atWrite, RowFieldText(*row, "SERVERPATID"));
}

// The comparison is exact, including case, so the caller passes text that FirstValue has already
// trimmed.
bool IsGPSPSStatus(const std::string& text) {
  for (std::string_view name : GPSPSStatusNames)
    if (text == name) return true;
  return false;
}

}  // namespace

void RegisterProcedureStepHandlers(const TDicomHandlerContext& context) {
  // The callback holds the shared pointer, so the handler object outlives this function for as
  // long as the callback or a copy of it exists. One object serves all requests that come through
  // it, which is why the handlers keep the state of a request in local variables.
  auto handlers = std::make_shared<TProcedureStepHandlers>(context);
  context.Server->SetOnProcedureStep([handlers](TDicomThrd& t, TDicomDataset* in, std::unique_ptr<TDicomDataset>& out,
                                                 TDimseCommand command, const std::string& sopClass,
                                                 std::string& sopInstance, int actionTypeID, int eventTypeID) {
    return handlers->HandleProcedureStep(t, in, out, command, sopClass, sopInstance, actionTypeID, eventTypeID);
  });
}

// SOPInstance can be changed only by HandleMPPSCreate, which may fill in a UID it creates; the
// other handlers take it as const. The SOP class is tested before the command, so a known class
// with a command it does not support is refused without the warning for unknown classes.
TDimseStatus TProcedureStepHandlers::HandleProcedureStep(TDicomThrd& Thrd, TDicomDataset* InDataset,
                                                         std::unique_ptr<TDicomDataset>& OutDataset,
                                                         TDimseCommand Command, const std::string& SOPClass,
                                                         std::string& SOPInstance, int ActionTypeID,
                                                         int /*EventTypeID*/) {
  try {
    ServerLog().Debug(std::string(kPrefix) + "ProcedureStep - New connection. SOPClass: " + SOPClass);
    // Stands in for a request without a data set, so that the handlers can take a reference. An
    // N-CREATE for a modality step without one then gets a step ID from FillStepID, has no status
    // element and is answered with DSMissingAttribute.
    TDicomDataset empty;
    TDicomDataset& in = InDataset != nullptr ? *InDataset : empty;
    if (SOPClass == kMPPSSOPClass) {
      if (Command == NCreateRQ) return HandleMPPSCreate(Thrd, in, SOPInstance);
      if (Command == NSetRQ) return HandleMPPSSet(Thrd, in, SOPInstance);
      return DSFailureUnableToProcess;
    }
    if (SOPClass == kMPPSRetrieveSOPClass) {
      // N-GET is taken under the retrieve class only; under the modality performed step class
      // itself it is refused.
      return Command == NGetRQ ? HandleMPPSGet(Thrd, OutDataset, SOPInstance) : DSFailureUnableToProcess;
    }
    if (SOPClass == kGPSPSSOPClass) {
      return Command == NActionRQ ? HandleGPSPSAction(Thrd, in, SOPInstance, ActionTypeID) : DSFailureUnableToProcess;
    }
    if (SOPClass == kGPPPSSOPClass) {
      if (Command == NCreateRQ) return HandleGPPPSCreate(Thrd, in, SOPInstance);
      if (Command == NSetRQ) return HandleGPPPSSet(Thrd, in, SOPInstance);
      if (Command == NGetRQ) return HandleGPPPSGet(Thrd, OutDataset, SOPInstance);
      return DSFailureUnableToProcess;
    }
    // Notifications are not taken.
    if (SOPClass == kMPPSNotificationSOPClass) return DSFailureUnableToProcess;
    ServerLog().Warning(std::string(kPrefix) + "ProcedureStep - Unable to handle SOPClass.");
  } catch (const std::exception& e) {
    LogHandlerException("procedure step", e);
  }
  // Reached for an unknown SOP class and after a caught exception.
  return DSFailureUnableToProcess;
}

// The checks run in the order right, status, instance UID, and the database is written only after
// all of them, so a refused request leaves no row behind. The missing step ID and instance UID are
// filled in, but a missing status is not.
TDimseStatus TProcedureStepHandlers::HandleMPPSCreate(TDicomThrd& Thrd, TDicomDataset& InDataset,
                                                      std::string& SOPInstance) {
  try {
    ServerLog().Debug(std::string(kPrefix) + "HandleMPPSCreate - Entered HandleMPPSCreate");
    TSessionInfo* session = AssociationSessionOf(Thrd);
    // An association without a session is refused in the same way as a user without the right.
    if (session == nullptr || !session->HasRight("ris_writeto")) {
      ServerLog().Info(std::string(kPrefix) + "MPPS Create: User has not the right to create MPPS.");
      return DSFailureUnableToProcess;
    }
    // Comes before InsertStep converts the data set to UTF-8, because that conversion depends on
    // the character set the text is taken to be in.
    ApplyForcedCharacterSet(InDataset, *session);
    FillStepID(InDataset,
               "MPPS Create: Missing required data element \"performed procedure step ID\" was automatically added.");
    TDataElement* status = InDataset.FindElement(tagPerformedProcedureStepStatus);
    // An absent and an empty status get the same answer; they are tested separately so that the
    // debug log can tell them apart.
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
    // A step can only be created as open: "IN PROGRESS" with padding passes after the trim, while
    // "COMPLETED" is answered with DSInvalidAttributeValue.
    if (statusText != InProgress()) {
      ServerLog().Debug(std::string(kPrefix) + "HandleMPPSCreate - Invalid attribute Value: Performed Procedure "
                                               "Step Status (0040,0252): " + statusText);
      return DSInvalidAttributeValue;
    }
    TDataElement* instance = InDataset.FindElement(tagSOPInstanceUID);
    if (!HasValue(instance)) {
      // Reached only when the data set has no instance UID. The UID given with the command is then
      // used, say 1.2.3, and a new one is created only if that is empty too. Because SOPInstance
      // is a reference, the caller sees the created UID, and the data set receives the same value
      // before it is stored.
      if (SOPInstance.empty()) SOPInstance = CreateDicomUID();
      if (instance == nullptr) instance = InDataset.AddNewElement(tagSOPInstanceUID);
      instance->Clear();
      instance->AddString(SOPInstance);
    }
    TDBInterface& db = *context_.DB;
    TFacadeDicomQueryDB queries(db);
    // The map is built on queries and queries on db, so they are declared in this order and
    // destroyed in reverse.
    TMPPSDatasetDBMap map(queries);
    std::string serverPatID;
    switch (InsertStep(db, map, InDataset, serverPatID)) {
      case rirFillFailed:
        ServerLog().Warning(std::string(kPrefix) + "MPPS Create: Failed to fill dataset.");
        return DSFailureUnableToProcess;
      case rirInserted:
        LogDicomAccess(*session, "mppscreate", atCreate, serverPatID);
        ServerLog().Debug(std::string(kPrefix) + "HandleMPPSCreate - Successfully created MPPS.");
        return DSSuccess;
      // Both results leave the switch for the shared duplicate answer below. A new result value
      // without a case of its own would end there as well.
      case rirDuplicate:
      case rirRefused:
        break;
    }
    ServerLog().Warning(std::string(kPrefix) + "HandleMPPSCreate - SOP Instance already exists.");
    return DSDuplicateSOPInstance;
  } catch (const std::exception& e) {
    LogHandlerException("mpps create request", e);
  }
  return DSFailureUnableToProcess;
}

// The stored step is looked for in up to three ways, each tried only if the one before found
// nothing: by SOP instance, by the study UID of the scheduled step, and, if the context allows it,
// as the newest open step. Whichever row is found must still be in progress before the request is
// merged into it.
TDimseStatus TProcedureStepHandlers::HandleMPPSSet(TDicomThrd& Thrd, TDicomDataset& InDataset,
                                                   const std::string& SOPInstance) {
  try {
    TSessionInfo* session = AssociationSessionOf(Thrd);
    if (session == nullptr || !session->HasRight("ris_writeto")) {
      ServerLog().Info(std::string(kPrefix) + "HandleMPPSSet: User has not the right to set MPPS.");
      return DSFailureUnableToProcess;
    }
    ApplyForcedCharacterSet(InDataset, *session);
    TDBInterface& db = *context_.DB;
    TFacadeDicomQueryDB queries(db);
    TMPPSDatasetDBMap map(queries);

    std::unique_ptr<TBaseDataset> stored = db.GetDatasetByField(kMPPSTable, "DCM080018", SOPInstance);
    if (!stored) {
      ServerLog().Info(std::string(kPrefix) + "HandleMPPSSet - Unable to find a mpps for SOP Instance: " +
                       SOPInstance + ". Trying to find dataset via Study UID.");
      // The cast gives null both for an absent element and for one that is not a sequence, so one
      // test covers the two. Only the first item is consulted.
      auto* steps = dynamic_cast<TSequenceDataElement*>(InDataset.FindElement(tagScheduledStepAttributesSequence));
      if (steps != nullptr && !steps->Items.empty()) {
        TDataElement* study = steps->Items.front()->FindElement(tagStudyInstanceUID);
        if (HasValue(study)) {
          // The column name joins two tags: the sequence (0040,0270) and the Study Instance UID
          // (0020,000D) inside it.
          stored = db.GetDatasetByField(kMPPSTable, "DCM400270_20000D", Trim(study->GetAsString(0)));
          ServerLog().Debug(std::string(kPrefix) + (stored ? "HandleMPPSSet - Found mpps via Study UID"
                                                           : "HandleMPPSSet - Unable to find mpps via Study UID"));
        }
      }
    }
    if (!stored && context_.UseNewestAsMPPSSetWorkaround) {
      ServerLog().Info(std::string(kPrefix) + "HandleMPPSSet - WORKAROUND use newest not completed.");
      // The limit of 1 with the descending order on lastupdate yields the most recently changed
      // row, and the filter on the status column leaves out steps that are already finished.
      auto newest = db.GetDatasetsByFields(kMPPSTable, {"DCM400252"}, {InProgress()}, 1, "lastupdate desc");
      // Extract takes the row out of the list, so stored can keep it after newest is destroyed at
      // the end of this block.
      if (newest->Count() > 0) stored = newest->Extract(&newest->GetItem(0));
    }
    if (!stored) {
      ServerLog().Debug(std::string(kPrefix) + "HandleMPPSSet - Unable to find a mpps for SOP Instance: " +
                        SOPInstance);
      return DSNoSuchObjectInstance;
    }
    // The stored status decides, not the one in the request. A request that sets COMPLETED is
    // accepted while the row reads IN PROGRESS; once the row reads COMPLETED, the next request is
    // answered with DSProcessingFailure.
    if (RowFieldText(*stored, "DCM400252") != InProgress()) {
      ServerLog().Warning(std::string(kPrefix) +
                          "HandleMPPSSet: Performed Procedure Step Object may no longer be updated.");
      return DSProcessingFailure;
    }
    if (!FillChangedStep(map, *stored, InDataset)) {
      ServerLog().Warning(std::string(kPrefix) + "HandleMPPSSet: Failed to fill dataset.");
      return DSFailureUnableToProcess;
    }
    // The row belongs to the map, so the reference is valid only while map exists.
    TRepDataset& row = *map.Dataset;
    // A write that did not happen must not be reported as done.
    if (!db.UpdateDataset(kMPPSTable, row)) {
      ServerLog().Warning(std::string(kPrefix) + "HandleMPPSSet: Failed to update MPPS.");
      return DSProcessingFailure;
    }
    // The patient link was copied from the stored row by FillChangedStep; the request does not set
    // it.
    LogDicomAccess(*session, "mppsset", atWrite, RowFieldText(row, "SERVERPATID"));
    ServerLog().Debug(std::string(kPrefix) + "HandleMPPSSet - Successfully set MPPS.");
    return DSSuccess;
  } catch (const std::exception& e) {
    LogHandlerException("mpps set request", e);
  }
  return DSFailureUnableToProcess;
}

TDimseStatus TProcedureStepHandlers::HandleMPPSGet(TDicomThrd& Thrd, std::unique_ptr<TDicomDataset>& OutDataset,
                                                   const std::string& SOPInstance) {
  try {
    TSessionInfo* session = AssociationSessionOf(Thrd);
    // Reading needs "ris_readfrom", whereas create and set need "ris_writeto".
    if (session == nullptr || !session->HasRight("ris_readfrom")) {
      ServerLog().Info(std::string(kPrefix) + "HandleMPPSGet: User has not the right to get MPPS.");
      return DSFailureUnableToProcess;
    }
    AnswerStoredStep(Thrd, *context_.DB, *session, kMPPSTable, SOPInstance, OutDataset, "mppsget");
    return DSSuccess;
  } catch (const std::exception& e) {
    LogHandlerException("mpps get request", e);
  }
  return DSFailureUnableToProcess;
}

// ---- general purpose procedure steps ----

TDimseStatus TProcedureStepHandlers::HandleGPSPSAction(TDicomThrd& Thrd, TDicomDataset& InDataset,
                                                       const std::string& SOPInstance, int ActionTypeID) {
  try {
    TSessionInfo* session = AssociationSessionOf(Thrd);
    if (session == nullptr || !session->HasRight("ris_writeto")) {
      ServerLog().Info(std::string(kGPSPSPrefix) + "User needs ris write access.");
      return DSFailureUnableToProcess;
    }
    ApplyForcedCharacterSet(InDataset, *session);
    // Either pointer may be null from here until the checks below have passed.
    TDataElement* transaction = InDataset.FindElement(tagTransactionUID);
    TDataElement* status = InDataset.FindElement(tagGeneralPurposeScheduledProcedureStepStatus);
    // The request's checks, in the order in which they are answered.
    struct TCheck {
      bool failed;
      const char* text;
      TDimseStatus answer;
    };
    // Every condition is evaluated while the array is built, before the first answer is chosen. A
    // later row therefore cannot rely on an earlier null check, which is why the status is tested
    // for null again before GetCount; HasValue and FirstValue accept null themselves.
    const TCheck checks[] = {
        {ActionTypeID != 1, DimseStatusText[DSNoSuchActionType], DSNoSuchActionType},
        {transaction == nullptr, "Missing Attribute(s).", DSMissingAttribute},
        {status == nullptr, "Missing Attribute(s).", DSMissingAttribute},
        {!HasValue(transaction) || SOPInstance.empty(), "Missing Attribute Value(s).", DSMissingAttributeValue},
        {status == nullptr || status->GetCount() != 1, "Invalid Attribute Value.", DSInvalidAttributeValue},
        {!IsGPSPSStatus(FirstValue(status)), "Mistyped argument.", DSMistypedArgument},
    };
    // The first failed row decides. Action type 2 without a transaction UID is answered with
    // DSNoSuchActionType, not DSMissingAttribute. With the other attributes in order, an empty
    // status gives DSInvalidAttributeValue because its count is 0, and a single unknown word gives
    // DSMistypedArgument.
    for (const TCheck& check : checks) {
      if (!check.failed) continue;
      ServerLog().Warning(std::string(kGPSPSPrefix) + check.text);
      return check.answer;
    }

    TDBInterface& db = *context_.DB;
    std::unique_ptr<TRepDataset> stored = db.GetDatasetByField(kGPSPSTable, "DCM080018", SOPInstance);
    if (!stored) return DSNoSuchObjectInstance;
    // DCM404001 is (0040,4001), the status of the scheduled step. It is read from the row as it
    // was before the request, so the tests below concern the stored state.
    const std::string storedStatus = RowFieldText(*stored, "DCM404001");
    // Completed and discontinued are final states, and they have an answer of their own, apart
    // from the one for a step that is already claimed.
    if (storedStatus == GPSPSStatusNames[gpspsCompleted] || storedStatus == GPSPSStatusNames[gpspsDiscontinued]) {
      ServerLog().Warning(std::string(kGPSPSPrefix) +
                          "Performed Procedure Step Object may no longer be updated.");
      return DSGPSPSNoLongerUpdated;
    }
    // A step in progress is already claimed, so a further action is refused whichever transaction
    // UID it carries.
    if (storedStatus == GPSPSStatusNames[gpspsInProgress]) {
      ServerLog().Warning(std::string(kGPSPSPrefix) +
                          "Refused because the General Purpose Scheduled Procedure Step SOP Instance is already "
                          "in the \u201CIN PROGRESS\u201D state.");
      return DSGPSPSAlreadyInProgressState;
    }
    TFacadeDicomQueryDB queries(db);
    TGenPurSchedDatasetDBMap map(queries);
    // The merge puts the request's transaction UID and status into the stored data set, where
    // HandleGPPPSCreate later reads them to check a performed step against this claim.
    if (!FillChangedStep(map, *stored, InDataset)) {
      ServerLog().Warning(std::string(kGPSPSPrefix) + "Failed to fill dataset.");
      return DSFailureUnableToProcess;
    }
    // A claim that was not written must not be reported as done.
    if (!db.UpdateDataset(kGPSPSTable, *map.Dataset)) {
      ServerLog().Warning(std::string(kGPSPSPrefix) + "Failed to update dataset.");
      return DSProcessingFailure;
    }
    LogDicomAccess(*session, "gpspsaction", atWrite, RowFieldText(*stored, "SERVERPATID"));
    return DSSuccess;
  } catch (const std::exception& e) {
    LogHandlerException("gpsps action request", e);
  }
  return DSFailureUnableToProcess;
}

// Gives null both when no row has this UID and when the row's data set cannot be loaded;
// HandleGPPPSCreate answers the two alike.
std::unique_ptr<TDicomDataset> TProcedureStepHandlers::LoadScheduledStepDataset(const std::string& SOPInstanceUID) {
  auto row = context_.DB->GetDatasetByField(kGPSPSTable, "DCM080018", SOPInstanceUID);
  return row ? LoadDicomDatasetFromColumn(*row, "DICOMDATASET") : nullptr;
}

// Stricter than HandleMPPSCreate about the instance UID: none is created here, and the data set
// must repeat the UID of the command. The checks against the scheduled step come before the
// insert, so a performed step that fails them is not stored.
TDimseStatus TProcedureStepHandlers::HandleGPPPSCreate(TDicomThrd& Thrd, TDicomDataset& InDataset,
                                                       const std::string& SOPInstance) {
  try {
    TSessionInfo* session = AssociationSessionOf(Thrd);
    if (session == nullptr || !session->HasRight("ris_writeto")) {
      ServerLog().Info(std::string(kPrefix) + "GPPPS Create: User has not the right to create GPPPS.");
      return DSFailureUnableToProcess;
    }
    ApplyForcedCharacterSet(InDataset, *session);
    FillStepID(InDataset,
               "GPPPS Create: Missing required data elemnt \"performed procedure step ID\" was automatically added.");
    TDataElement* status = InDataset.FindElement(tagGeneralPurposePerformedProcedureStepStatus);
    if (status == nullptr) return DSMissingAttribute;
    // FirstValue gives an empty string for an element without a value, so an empty status ends
    // here as invalid, while an absent one was answered as missing above.
    if (FirstValue(status) != GPSPSStatusNames[gpspsInProgress]) return DSInvalidAttributeValue;
    TDataElement* instance = InDataset.FindElement(tagSOPInstanceUID);
    if (instance == nullptr) return DSMissingAttribute;
    // With 1.2.3 in the data set and 1.2.4 in the command the request is refused, so the row is
    // always stored under the UID the caller named.
    if (!HasValue(instance) || FirstValue(instance) != SOPInstance) return DSInvalidAttributeValue;
    TDataElement* transaction = InDataset.FindElement(tagTransactionUID);
    if (transaction == nullptr) return DSMissingAttribute;
    // The transaction UID is required even when the request names no scheduled step.
    if (!HasValue(transaction)) return DSInvalidAttributeValue;

    // A performed step that names its scheduled step must belong to the claim of that
    // step: the same transaction, and the step in progress.
    auto* references = dynamic_cast<TSequenceDataElement*>(
        InDataset.FindElement(tagReferencedGeneralPurposeScheduledProcedureStepSequence));
    // Without a reference, or with an empty sequence, the whole block is skipped and the step is
    // stored as unscheduled work. Only the first item is checked.
    if (references != nullptr && !references->Items.empty()) {
      const std::string scheduledUID = FirstValue(references->Items.front()->FindElement(tagReferencedSOPInstanceUID));
      if (scheduledUID.empty()) return DSInvalidAttributeValue;
      // Reads the full data set rather than the columns, since the transaction UID and the status
      // are both taken from it.
      std::unique_ptr<TDicomDataset> scheduled = LoadScheduledStepDataset(scheduledUID);
      if (!scheduled) return DSMissingAttribute;
      const std::string scheduledTransaction = FirstValue(scheduled->FindElement(tagTransactionUID));
      // No transaction UID in the scheduled step means that there is no claim to compare with.
      if (scheduledTransaction.empty()) return DSMissingAttribute;
      // Compared before the status: if the scheduled step holds 1.2.3 and the request 1.2.4, the
      // answer is DSTransactionUIDNotMatch whatever state the scheduled step is in.
      if (scheduledTransaction != FirstValue(transaction)) return DSTransactionUIDNotMatch;
      const std::string scheduledStatus =
          FirstValue(scheduled->FindElement(tagGeneralPurposeScheduledProcedureStepStatus));
      if (scheduledStatus.empty()) return DSMissingAttribute;
      // A matching transaction is not enough; a scheduled step that has since been completed or
      // discontinued takes no new performed steps.
      if (scheduledStatus != GPSPSStatusNames[gpspsInProgress]) return DSGPSPSNotInProgressState;
    }

    TDBInterface& db = *context_.DB;
    TFacadeDicomQueryDB queries(db);
    TGenPurPerformedDatasetDBMap map(queries);
    std::string serverPatID;
    // serverPatID is filled by InsertStep before the insert and is used only for the access log of
    // a stored step.
    switch (InsertStep(db, map, InDataset, serverPatID)) {
      case rirFillFailed:
        ServerLog().Warning(std::string(kPrefix) + "GPPPS Create: Failed to fill dataset.");
        return DSFailureUnableToProcess;
      case rirInserted:
        LogDicomAccess(*session, "gpppscreate", atCreate, serverPatID);
        return DSSuccess;
      case rirDuplicate:
      case rirRefused:
        break;
    }
    return DSDuplicateSOPInstance;
  } catch (const std::exception& e) {
    LogHandlerException("gppps create request", e);
  }
  return DSFailureUnableToProcess;
}

// The step is found by its SOP instance alone, without the fallbacks of HandleMPPSSet.
TDimseStatus TProcedureStepHandlers::HandleGPPPSSet(TDicomThrd& Thrd, TDicomDataset& InDataset,
                                                    const std::string& SOPInstance) {
  try {
    TSessionInfo* session = AssociationSessionOf(Thrd);
    if (session == nullptr || !session->HasRight("ris_writeto")) {
      ServerLog().Info(std::string(kPrefix) + "GPPPS Set: User has not the right to set GPPPS.");
      return DSFailureUnableToProcess;
    }
    ApplyForcedCharacterSet(InDataset, *session);
    TDBInterface& db = *context_.DB;
    TFacadeDicomQueryDB queries(db);
    TGenPurPerformedDatasetDBMap map(queries);
    std::unique_ptr<TRepDataset> stored = db.GetDatasetByField(kGPPPSTable, "DCM080018", SOPInstance);
    if (!stored) return DSNoSuchObjectInstance;
    // DCM404002 is (0040,4002), the status of the performed step. Its "in progress" text comes
    // from the same name table as that of the scheduled step.
    if (RowFieldText(*stored, "DCM404002") != GPSPSStatusNames[gpspsInProgress]) {
      ServerLog().Warning(std::string(kPrefix) +
                          "GPPPS Set: Performed Procedure Step Object may no longer be updated.");
      return DSGPPPSNotInProgressState;
    }
    if (!FillChangedStep(map, *stored, InDataset)) {
      ServerLog().Warning(std::string(kPrefix) + "GPPPS Set: Failed to fill dataset.");
      return DSFailureUnableToProcess;
    }
    TRepDataset& row = *map.Dataset;
    // A failed write returns before the access log, so the log names only changes that reached the
    // table.
    if (!db.UpdateDataset(kGPPPSTable, row)) {
      ServerLog().Warning(std::string(kPrefix) + "GPPPS Set: Failed to update dataset.");
      return DSProcessingFailure;
    }
    LogDicomAccess(*session, "gpppsset", atWrite, RowFieldText(row, "SERVERPATID"));
    return DSSuccess;
  } catch (const std::exception& e) {
    LogHandlerException("gppps set request", e);
  }
  return DSFailureUnableToProcess;
}

TDimseStatus TProcedureStepHandlers::HandleGPPPSGet(TDicomThrd& Thrd, std::unique_ptr<TDicomDataset>& OutDataset,
                                                    const std::string& SOPInstance) {
  try {
    TSessionInfo* session = AssociationSessionOf(Thrd);
    // As with the modality steps, the read right is enough here and the write right is not asked
    // for.
    if (session == nullptr || !session->HasRight("ris_readfrom")) {
      ServerLog().Info(std::string(kPrefix) + "GPPPS Get: User has not the right to get GPPPS.");
      return DSFailureUnableToProcess;
    }
    AnswerStoredStep(Thrd, *context_.DB, *session, kGPPPSTable, SOPInstance, OutDataset, "gpppsget");
    return DSSuccess;
  } catch (const std::exception& e) {
    LogHandlerException("gppps get request", e);
  }
  return DSFailureUnableToProcess;
}

}  // namespace vexo
