/*
 * Routes DIMSE requests to the application handlers registered on the server. The server keeps one
 * handler per service type and derives the list of accepted abstract syntaxes from its set of
 * services. A worker finds the service type of the request's SOP class, decodes the data set where
 * the handler needs one, and calls the server's matching Do method. The status returned travels
 * back the same way; an unsupported class or a missing handler gives DSFailureUnableToProcess.
 * Handlers for normalized services can also replace the instance UID, which the worker stores back
 * in Message.
 */
#include "dicomnet/DicomServer.h"

#include "dicom/SOPClass.h"
#include "dicomnet/DicomNetException.h"

namespace vexo {

namespace {

constexpr const char* kVerificationSOPClass = "1.2.840.10008.1.1";

// The SOP class list of a service type; nullptr for SCTNone and SCTEcho.
const TSOPClassList* ListOf(TSOPClassType type) {
  // A new service type with SOP classes needs a case here as well as an entry in kLookupOrder.
  // Both GetSOPClassType and SetServices use the result without a null check.
  switch (type) {
    case SCTStorage: return &StorageSOPClassList();
    case SCTQueryRetrieve: return &QueryRetrieveSOPClassList();
    case SCTProcedureStep: return &ProcedureStepSOPClassList();
    case SCTPrintManagement: return &PrintManagementSOPClassList();
    case SCTStorageCommitment: return &StorageCommitmentSOPClassList();
    case SCTModalityWorkList: return &ModalityWorklistSOPClassList();
    case SCTGeneralWorklist: return &GeneralWorklistSOPClassList();
    case SCTEventLogging: return &ApplicationEventLoggingSOPClassList();
    case SCTRelevantPatientInformationQuery: return &RelevantPatientInformationQuerySOPClassList();
    case SCTInstanceAvailabilityNotification: return &InstanceAvailabilityNotificationSOPClassList();
    case SCTMediaCreationManagement: return &MediaCreationManagementSOPClassList();
    case SCTHangingProtocolStorage: return &HangingProtocolStorageSOPClassList();
    case SCTHangingProtocolQueryRetrieve: return &HangingProtocolQueryRetrieveSOPClassList();
    default: return nullptr;
  }
}

// The order in which a request's SOP class is looked up: the first list holding it decides.
constexpr TSOPClassType kLookupOrder[] = {
    SCTStorage,          SCTQueryRetrieve,   SCTProcedureStep,
    SCTPrintManagement,  SCTStorageCommitment, SCTModalityWorkList,
    SCTGeneralWorklist,  SCTEventLogging,    SCTRelevantPatientInformationQuery,
    SCTInstanceAvailabilityNotification, SCTMediaCreationManagement, SCTHangingProtocolStorage,
    SCTHangingProtocolQueryRetrieve,
};

}  // namespace

// --- server ------------------------------------------------------------------------------------

TDicomServer::TDicomServer() { SetServices(services_.With(SCTEcho)); }

// Sets the services and rebuilds AcceptedAbstractSyntaxes from scratch, so entries put into that
// list by other means are lost when the set changes.
void TDicomServer::SetServices(TSOPClassSet value) {
  // An unchanged set returns early and leaves the existing list as it is.
  if (value == services_) return;
  services_ = value;
  // Keeps the flag in step with the set, which lets SetVerification compare against it.
  verification_ = value.Contains(SCTEcho);
  AcceptedAbstractSyntaxes.clear();
  // Walks the enum from its first to its last service type, so the list follows enum order. A type
  // placed outside these bounds would add no syntaxes even when it is in the set.
  for (int t = SCTStorage; t <= SCTHangingProtocolQueryRetrieve; ++t) {
    auto type = static_cast<TSOPClassType>(t);
    if (!value.Contains(type)) continue;
    // Verification has a single fixed UID and no list: ListOf returns nullptr for it, so it must
    // be handled before the list is used.
    if (type == SCTEcho) {
      AcceptedAbstractSyntaxes.push_back(kVerificationSOPClass);
      continue;
    }
    const TSOPClassList* list = ListOf(type);
    for (size_t i = 0; i < list->GetCount(); ++i) {
      const TSOPClass& sop = list->GetItem(i);
      // Private classes are filtered while the list is being built, so the flag takes effect only
      // with a rebuild.
      if (sop.IsPrivate && !acceptPrivateSOPClasses_) continue;
      AcceptedAbstractSyntaxes.push_back(sop.UID);
    }
  }
}

// Changes the set rather than the flag: SetServices then updates verification_ and the syntax list
// together. With Echo already enabled, passing true does nothing.
void TDicomServer::SetVerification(bool value) {
  if (value == verification_) return;
  SetServices(value ? services_.With(SCTEcho) : services_.Without(SCTEcho));
}

// Like the setters below, stores the handler and passes its service type to AddService. This also
// happens for an empty handler, in which case requests are answered with DSFailureUnableToProcess
// by the Do method.
void TDicomServer::SetOnModalityWorklist(TDicomQueryRetrieveEvent e) {
  onModalityWorklist_ = std::move(e);
  AddService(SCTModalityWorkList);
}
void TDicomServer::SetOnGeneralWorklist(TDicomQueryRetrieveEvent e) {
  onGeneralWorklist_ = std::move(e);
  AddService(SCTGeneralWorklist);
}
void TDicomServer::SetOnEventLogging(TDicomNormalizedEvent e) {
  onEventLogging_ = std::move(e);
  AddService(SCTEventLogging);
}
// Separate from SetOnStorage: HandleCStore picks one of the two by the SOP class of the incoming
// object.
void TDicomServer::SetOnHangingProtocolStorage(TDicomStorageEvent e) {
  onHangingProtocolStorage_ = std::move(e);
  AddService(SCTHangingProtocolStorage);
}
void TDicomServer::SetOnHangingProtocolQueryRetrieve(TDicomQueryRetrieveEvent e) {
  onHangingProtocolQueryRetrieve_ = std::move(e);
  AddService(SCTHangingProtocolQueryRetrieve);
}
void TDicomServer::SetOnInstanceAvailabilityNotification(TDicomNormalizedEvent e) {
  onInstanceAvailabilityNotification_ = std::move(e);
  AddService(SCTInstanceAvailabilityNotification);
}
void TDicomServer::SetOnMediaCreationManagement(TDicomNormalizedEvent e) {
  onMediaCreationManagement_ = std::move(e);
  AddService(SCTMediaCreationManagement);
}
void TDicomServer::SetOnPrintManagement(TDicomNormalizedEvent e) {
  onPrintManagement_ = std::move(e);
  AddService(SCTPrintManagement);
}
// This event type also receives the action and event type IDs, which the plain
// TDicomNormalizedEvent does not.
void TDicomServer::SetOnProcedureStep(TDicomNormalizedEventExt e) {
  onProcedureStep_ = std::move(e);
  AddService(SCTProcedureStep);
}
// Serves C-FIND, C-GET and C-MOVE alike. The command is not among the arguments, so a handler that
// treats them differently has to learn it from the worker it is given.
void TDicomServer::SetOnQueryRetrieve(TDicomQueryRetrieveEvent e) {
  onQueryRetrieve_ = std::move(e);
  AddService(SCTQueryRetrieve);
}
void TDicomServer::SetOnRelevantPatientInformationQuery(TDicomQueryRetrieveEvent e) {
  onRelevantPatientInformationQuery_ = std::move(e);
  AddService(SCTRelevantPatientInformationQuery);
}
void TDicomServer::SetOnStorageCommitment(TDicomNormalizedEventExt e) {
  onStorageCommitment_ = std::move(e);
  AddService(SCTStorageCommitment);
}
void TDicomServer::SetOnStorage(TDicomStorageEvent e) {
  onStorage_ = std::move(e);
  AddService(SCTStorage);
}

// Creates the worker and configures it before handing over ownership. The worker calls back into
// this server for its requests, so the server must outlive it.
std::unique_ptr<TBlockSocketServerThrd> TDicomServer::GetServerThread() {
  auto thrd = std::make_unique<TDicomThrd>(*this);
  ConfigureThread(*thrd);
  return thrd;
}

// The handler gets the encoded data set as a stream, not a decoded one. The test for a handler,
// here and in the methods below, turns a missing one into a failure status instead of a call on an
// empty function.
TDimseStatus TDicomServer::DoStorage(TDicomThrd& Thrd, TStream& Data) {
  return onStorage_ ? onStorage_(Thrd, Data) : DSFailureUnableToProcess;
}
TDimseStatus TDicomServer::DoHangingProtocolStorage(TDicomThrd& Thrd, TStream& Data) {
  return onHangingProtocolStorage_ ? onHangingProtocolStorage_(Thrd, Data) : DSFailureUnableToProcess;
}
// The dataset belongs to the calling worker method and is destroyed once that returns, so a
// handler must not keep a reference to it.
TDimseStatus TDicomServer::DoQueryRetrieve(TDicomThrd& Thrd, TDicomDataset& Dataset) {
  return onQueryRetrieve_ ? onQueryRetrieve_(Thrd, Dataset) : DSFailureUnableToProcess;
}
TDimseStatus TDicomServer::DoModalityWorklist(TDicomThrd& Thrd, TDicomDataset& Dataset) {
  return onModalityWorklist_ ? onModalityWorklist_(Thrd, Dataset) : DSFailureUnableToProcess;
}
TDimseStatus TDicomServer::DoGeneralWorklist(TDicomThrd& Thrd, TDicomDataset& Dataset) {
  return onGeneralWorklist_ ? onGeneralWorklist_(Thrd, Dataset) : DSFailureUnableToProcess;
}
TDimseStatus TDicomServer::DoRelevantPatientInformationQuery(TDicomThrd& Thrd, TDicomDataset& Dataset) {
  return onRelevantPatientInformationQuery_ ? onRelevantPatientInformationQuery_(Thrd, Dataset)
                                            : DSFailureUnableToProcess;
}
TDimseStatus TDicomServer::DoHangingProtocolQueryRetrieve(TDicomThrd& Thrd, TDicomDataset& Dataset) {
  return onHangingProtocolQueryRetrieve_ ? onHangingProtocolQueryRetrieve_(Thrd, Dataset) : DSFailureUnableToProcess;
}
// In is null for N-GET, which has no data set to pass. SOPInstance goes in and out, and Out takes
// ownership of a dataset the handler creates. A type ID that does not apply to the command is -1.
TDimseStatus TDicomServer::DoProcedureStep(TDicomThrd& Thrd, TDicomDataset* In, std::unique_ptr<TDicomDataset>& Out,
                                           TDimseCommand Command, const std::string& SOPClass,
                                           std::string& SOPInstance, int ActionTypeID, int EventTypeID) {
  return onProcedureStep_ ? onProcedureStep_(Thrd, In, Out, Command, SOPClass, SOPInstance, ActionTypeID, EventTypeID)
                          : DSFailureUnableToProcess;
}
// Called for N-ACTION with an action type and for N-EVENT-REPORT with an event type; the other ID
// is -1 in each case.
TDimseStatus TDicomServer::DoStorageCommitment(TDicomThrd& Thrd, TDicomDataset* In,
                                               std::unique_ptr<TDicomDataset>& Out, TDimseCommand Command,
                                               const std::string& SOPClass, std::string& SOPInstance,
                                               int ActionTypeID, int EventTypeID) {
  return onStorageCommitment_
             ? onStorageCommitment_(Thrd, In, Out, Command, SOPClass, SOPInstance, ActionTypeID, EventTypeID)
             : DSFailureUnableToProcess;
}
// Handles the widest range of commands, so the handler must branch on Command. In is null for
// N-GET and N-DELETE, and what it puts in Out for N-DELETE is dropped.
TDimseStatus TDicomServer::DoPrintManagement(TDicomThrd& Thrd, TDicomDataset* In, std::unique_ptr<TDicomDataset>& Out,
                                             TDimseCommand Command, const std::string& SOPClass,
                                             std::string& SOPInstance) {
  return onPrintManagement_ ? onPrintManagement_(Thrd, In, Out, Command, SOPClass, SOPInstance)
                            : DSFailureUnableToProcess;
}
// HandleNAction is the caller, so Command is NActionRQ and In is not null, though it may be an
// empty dataset.
TDimseStatus TDicomServer::DoEventLogging(TDicomThrd& Thrd, TDicomDataset* In, std::unique_ptr<TDicomDataset>& Out,
                                          TDimseCommand Command, const std::string& SOPClass,
                                          std::string& SOPInstance) {
  return onEventLogging_ ? onEventLogging_(Thrd, In, Out, Command, SOPClass, SOPInstance) : DSFailureUnableToProcess;
}
// Used for N-CREATE, with In holding the decoded attributes of the request.
TDimseStatus TDicomServer::DoInstanceAvailabilityNotification(TDicomThrd& Thrd, TDicomDataset* In,
                                                              std::unique_ptr<TDicomDataset>& Out,
                                                              TDimseCommand Command, const std::string& SOPClass,
                                                              std::string& SOPInstance) {
  return onInstanceAvailabilityNotification_
             ? onInstanceAvailabilityNotification_(Thrd, In, Out, Command, SOPClass, SOPInstance)
             : DSFailureUnableToProcess;
}
// Used for N-CREATE, N-ACTION and N-GET; for the last of these In is null.
TDimseStatus TDicomServer::DoMediaCreationManagement(TDicomThrd& Thrd, TDicomDataset* In,
                                                     std::unique_ptr<TDicomDataset>& Out, TDimseCommand Command,
                                                     const std::string& SOPClass, std::string& SOPInstance) {
  return onMediaCreationManagement_ ? onMediaCreationManagement_(Thrd, In, Out, Command, SOPClass, SOPInstance)
                                    : DSFailureUnableToProcess;
}

// --- worker ------------------------------------------------------------------------------------

TSOPClassType TDicomThrd::GetSOPClassType() const {
  // A UID held by two lists gets the type that comes first in kLookupOrder. The enabled services
  // are not consulted, and a UID in none of the lists gives SCTNone, which the request handlers
  // answer with a failure status.
  for (TSOPClassType type : kLookupOrder)
    if (ListOf(type)->Contains(SOPClassUID)) return type;
  return SCTNone;
}

// Decodes the whole buffered data set with the current transfer syntax. The caller never sees a
// failed read: it becomes an EDMException, which ends the association if nothing catches it.
std::unique_ptr<TDicomDataset> TDicomThrd::DecodeDataset(bool rangeMatching) {
  // Reading starts at the current position, so the stream is rewound wherever earlier use left it.
  DataStream.SetPosition(0);
  auto ds = ReadDatasetStream(DataStream, TransferSyntax, rangeMatching);
  if (DatasetReadFailed(*ds)) throw EDMException("Unable to decode the data set: " + ds->StatusMessage);
  return ds;
}

TDimseStatus TDicomThrd::HandleCStore() {
  // Handlers read the stream directly, so it has to be at the start before either is called.
  DataStream.SetPosition(0);
  switch (GetSOPClassType()) {
    case SCTStorage: return dicomServer_.DoStorage(*this, DataStream);
    case SCTHangingProtocolStorage: return dicomServer_.DoHangingProtocolStorage(*this, DataStream);
    default: return DSFailureUnableToProcess;
  }
}

std::unique_ptr<TDataSetSink> TDicomThrd::NewDataSetSink() {
  // Only the SCTStorage type can get a sink. Hanging protocol objects get nullptr even though
  // HandleCStore accepts them.
  return GetSOPClassType() == SCTStorage ? dicomServer_.DoStorageSink(*this) : nullptr;
}

// Works in two passes over the type: the first rejects unsupported classes, the second dispatches.
// An unsupported class is thus answered with a status before its identifier is decoded, where bad
// data would raise instead.
TDimseStatus TDicomThrd::HandleCFind() {
  TSOPClassType type = GetSOPClassType();
  switch (type) {
    case SCTQueryRetrieve:
    case SCTModalityWorkList:
    case SCTGeneralWorklist:
    case SCTRelevantPatientInformationQuery:
    case SCTHangingProtocolQueryRetrieve:
      break;
    default:
      return DSFailureUnableToProcess;
  }
  // Range matching is requested for these two types only; the remaining three are decoded without
  // it.
  auto identifier = DecodeDataset(type == SCTQueryRetrieve || type == SCTModalityWorkList);
  switch (type) {
    case SCTQueryRetrieve: return dicomServer_.DoQueryRetrieve(*this, *identifier);
    case SCTModalityWorkList: return dicomServer_.DoModalityWorklist(*this, *identifier);
    case SCTGeneralWorklist: return dicomServer_.DoGeneralWorklist(*this, *identifier);
    case SCTRelevantPatientInformationQuery: return dicomServer_.DoRelevantPatientInformationQuery(*this, *identifier);
    // After the first switch only SCTHangingProtocolQueryRetrieve can get here. A type added above
    // without its own case would silently end up in this handler.
    default: return dicomServer_.DoHangingProtocolQueryRetrieve(*this, *identifier);
  }
}

// Shared by C-GET and C-MOVE, which differ in neither the accepted classes nor the handler. Unlike
// in HandleCFind, the identifier is decoded without range matching, also for SCTQueryRetrieve.
TDimseStatus TDicomThrd::HandleRetrieve() {
  TSOPClassType type = GetSOPClassType();
  if (type != SCTQueryRetrieve && type != SCTHangingProtocolQueryRetrieve) return DSFailureUnableToProcess;
  auto identifier = DecodeDataset(false);
  return type == SCTQueryRetrieve ? dicomServer_.DoQueryRetrieve(*this, *identifier)
                                  : dicomServer_.DoHangingProtocolQueryRetrieve(*this, *identifier);
}

TDimseStatus TDicomThrd::HandleCGet() { return HandleRetrieve(); }
TDimseStatus TDicomThrd::HandleCMove() { return HandleRetrieve(); }

// Handles reports for three service types, checking the type before decoding. The class and
// instance come from the Affected fields, which is where an N-EVENT-REPORT-RQ carries them.
TDimseStatus TDicomThrd::HandleNEventReport(std::unique_ptr<TDicomDataset>& OutDataset) {
  TSOPClassType type = GetSOPClassType();
  if (type != SCTProcedureStep && type != SCTPrintManagement && type != SCTStorageCommitment)
    return DSFailureUnableToProcess;
  auto in = DecodeDataset(false);
  // A copy the handler may change; Message gets the result only after the handler has returned, so
  // an exception leaves the old UID there.
  std::string instance = Message.AffectedSOPInstanceUID;
  const std::string sopClass = Message.AffectedSOPClassUID;
  const int eventType = Message.EventTypeID;
  TDimseStatus status;
  // Event type 2, for example, is passed on as action -1, event 2. Print management takes no type
  // IDs.
  if (type == SCTProcedureStep)
    status = dicomServer_.DoProcedureStep(*this, in.get(), OutDataset, NEventReportRQ, sopClass, instance, -1, eventType);
  else if (type == SCTPrintManagement)
    status = dicomServer_.DoPrintManagement(*this, in.get(), OutDataset, NEventReportRQ, sopClass, instance);
  else
    status = dicomServer_.DoStorageCommitment(*this, in.get(), OutDataset, NEventReportRQ, sopClass, instance, -1,
                                              eventType);
  Message.AffectedSOPInstanceUID = instance;
  return status;
}

// No data set is decoded, so handlers get a null In and deliver the attributes through OutDataset.
// Class and instance come from the Requested fields, as for the other commands on an existing
// instance.
TDimseStatus TDicomThrd::HandleNGet(std::unique_ptr<TDicomDataset>& OutDataset) {
  TSOPClassType type = GetSOPClassType();
  std::string instance = Message.RequestedSOPInstanceUID;
  const std::string sopClass = Message.RequestedSOPClassUID;
  TDimseStatus status;
  if (type == SCTProcedureStep)
    status = dicomServer_.DoProcedureStep(*this, nullptr, OutDataset, NGetRQ, sopClass, instance, -1, -1);
  else if (type == SCTPrintManagement)
    status = dicomServer_.DoPrintManagement(*this, nullptr, OutDataset, NGetRQ, sopClass, instance);
  else if (type == SCTMediaCreationManagement)
    status = dicomServer_.DoMediaCreationManagement(*this, nullptr, OutDataset, NGetRQ, sopClass, instance);
  else
    return DSFailureUnableToProcess;
  // Reached only when a handler was chosen; the unsupported branch returns earlier and leaves
  // Message unchanged.
  Message.RequestedSOPInstanceUID = instance;
  return status;
}

// The type check narrows the choice to two, which is why a single comparison is enough for the
// dispatch below. Supporting a third type means changing both.
TDimseStatus TDicomThrd::HandleNSet(std::unique_ptr<TDicomDataset>& OutDataset) {
  TSOPClassType type = GetSOPClassType();
  if (type != SCTProcedureStep && type != SCTPrintManagement) return DSFailureUnableToProcess;
  auto in = DecodeDataset(false);
  std::string instance = Message.RequestedSOPInstanceUID;
  const std::string sopClass = Message.RequestedSOPClassUID;
  // N-SET has neither an action nor an event type, hence -1 for both.
  TDimseStatus status =
      type == SCTProcedureStep
          ? dicomServer_.DoProcedureStep(*this, in.get(), OutDataset, NSetRQ, sopClass, instance, -1, -1)
          : dicomServer_.DoPrintManagement(*this, in.get(), OutDataset, NSetRQ, sopClass, instance);
  Message.RequestedSOPInstanceUID = instance;
  return status;
}

// Accepts more service types than the other normalized commands. As in HandleCFind, the first
// switch filters and the second dispatches, so the two must list the same types.
TDimseStatus TDicomThrd::HandleNAction(std::unique_ptr<TDicomDataset>& OutDataset) {
  TSOPClassType type = GetSOPClassType();
  switch (type) {
    case SCTProcedureStep:
    case SCTPrintManagement:
    case SCTStorageCommitment:
    case SCTEventLogging:
    case SCTMediaCreationManagement:
      break;
    default:
      return DSFailureUnableToProcess;
  }
  // The data set of an N-ACTION is optional. An empty stream yields an empty dataset, so handlers
  // get a non-null In either way and bytes that are present must decode.
  auto in = DataStream.GetSize() > 0 ? DecodeDataset(false) : std::make_unique<TDicomDataset>();
  std::string instance = Message.RequestedSOPInstanceUID;
  const std::string sopClass = Message.RequestedSOPClassUID;
  const int actionType = Message.ActionTypeID;
  TDimseStatus status;
  switch (type) {
    case SCTProcedureStep:
      status = dicomServer_.DoProcedureStep(*this, in.get(), OutDataset, NActionRQ, sopClass, instance, actionType, -1);
      break;
    case SCTPrintManagement:
      status = dicomServer_.DoPrintManagement(*this, in.get(), OutDataset, NActionRQ, sopClass, instance);
      break;
    case SCTStorageCommitment:
      status = dicomServer_.DoStorageCommitment(*this, in.get(), OutDataset, NActionRQ, sopClass, instance,
                                                actionType, -1);
      break;
    case SCTEventLogging:
      status = dicomServer_.DoEventLogging(*this, in.get(), OutDataset, NActionRQ, sopClass, instance);
      break;
    // Stands for SCTMediaCreationManagement, the one type let through above that has no case here.
    default:
      status = dicomServer_.DoMediaCreationManagement(*this, in.get(), OutDataset, NActionRQ, sopClass, instance);
      break;
  }
  Message.RequestedSOPInstanceUID = instance;
  return status;
}

// Reads class and instance from the Affected fields, since the instance is yet to be created. The
// UID may arrive empty, and the handler can then assign one through its in/out argument.
TDimseStatus TDicomThrd::HandleNCreate(std::unique_ptr<TDicomDataset>& OutDataset) {
  TSOPClassType type = GetSOPClassType();
  switch (type) {
    case SCTProcedureStep:
    case SCTPrintManagement:
    case SCTInstanceAvailabilityNotification:
    case SCTMediaCreationManagement:
      break;
    default:
      return DSFailureUnableToProcess;
  }
  // Unlike in HandleNAction, an empty stream gets no special treatment and is decoded like any
  // other.
  auto in = DecodeDataset(false);
  std::string instance = Message.AffectedSOPInstanceUID;
  const std::string sopClass = Message.AffectedSOPClassUID;
  TDimseStatus status;
  switch (type) {
    case SCTProcedureStep:
      status = dicomServer_.DoProcedureStep(*this, in.get(), OutDataset, NCreateRQ, sopClass, instance, -1, -1);
      break;
    case SCTPrintManagement:
      status = dicomServer_.DoPrintManagement(*this, in.get(), OutDataset, NCreateRQ, sopClass, instance);
      break;
    case SCTInstanceAvailabilityNotification:
      status = dicomServer_.DoInstanceAvailabilityNotification(*this, in.get(), OutDataset, NCreateRQ, sopClass,
                                                               instance);
      break;
    // Only SCTMediaCreationManagement is left at this point; a type added to the filter above
    // needs its own case.
    default:
      status = dicomServer_.DoMediaCreationManagement(*this, in.get(), OutDataset, NCreateRQ, sopClass, instance);
      break;
  }
  // Keeps a UID assigned by the handler in Message, the field from which an N-CREATE-RSP takes its
  // affected instance when encoded.
  Message.AffectedSOPInstanceUID = instance;
  return status;
}

// Print management is the only service with deletion here. There is no input data set, so In is
// null and DataStream is not read.
TDimseStatus TDicomThrd::HandleNDelete() {
  if (GetSOPClassType() != SCTPrintManagement) return DSFailureUnableToProcess;
  std::string instance = Message.RequestedSOPInstanceUID;
  std::unique_ptr<TDicomDataset> out;  // not sent with an N-DELETE-RSP
  // The class UID is passed straight from Message, while the instance goes through a local copy
  // because the handler may change it.
  TDimseStatus status = dicomServer_.DoPrintManagement(*this, nullptr, out, NDeleteRQ, Message.RequestedSOPClassUID,
                                                       instance);
  Message.RequestedSOPInstanceUID = instance;
  return status;
}

}  // namespace vexo
