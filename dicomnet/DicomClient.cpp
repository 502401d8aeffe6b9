/*
 * Carries out the client side of the DICOM message services over one association.
 * ConnectForService turns a service and service class into proposed presentation contexts and
 * roles, then connects; each operation afterwards finds the accepted context for its SOP class,
 * sends a command with an optional data set and reads the answer before it returns. Operations
 * therefore have to run one after another on a connected client. They share the message counter
 * and leave the peer's verdict in LastStatus and LastErrorComment, while StepStatus keeps the last
 * step reached in connecting, storing and some failures.
 */
#include "dicomnet/DicomClient.h"

#include "dicom/SOPClass.h"

namespace vexo {

// The texts are found by position, so a new one must not shift the others. The fixed size of 14
// turns an extra entry into a compile error, but a missing one would leave a null pointer at the
// end.
const char* const StepStatusText[14] = {
    "Started",        "Failed to Send DUL", "Failed to Receive DUL",
    "Connecting",     "Connected",          "Failed Connecting",
    "Failed Unknown Transfer Syntax",       "Storing",
    "Decoding",       "Failed Decoding",    "Decoded",
    "Encoding",       "Failed Encoding",    "Endoded",
};

namespace {

constexpr const char* kVerificationUID = "1.2.840.10008.1.1";

// Relies on the order of the enumeration: values behind TExplicitVRBigEndian count as compressed,
// except the private one. A new uncompressed syntax must not be placed behind it.
bool IsEncapsulated(TTransferSyntax ts) { return ts > TExplicitVRBigEndian && ts != TPrivateUnableToHandleTS; }

}  // namespace

TDicomClient::TDicomClient() = default;

// A destructor must not let an exception out, or the program terminates, so a failing release is
// swallowed here.
TDicomClient::~TDicomClient() {
  if (AssociationStatus != csConnected) return;
  try {
    Release();
  } catch (const std::exception&) {
    // The peer is gone; the socket is closed either way.
  }
}

// Counts from 1 to 65535 and wraps past 0: after 65535 the counter becomes 65536 and is set back
// to 1. The counter has to be wider than 16 bits for the comparison to work.
uint16_t TDicomClient::NextMessageID() {
  ++MessageCounter;
  if (MessageCounter > 65535) MessageCounter = 1;
  return static_cast<uint16_t>(MessageCounter);
}

bool TDicomClient::ConnectForService(TDimseService service, TServiceClass serviceClass,
                                     std::unique_ptr<TRQPresantationContext> explicitContext, bool addDefaultContexts,
                                     const std::vector<std::string>* getSOPClasses) {
  // A list of SOP classes is required for C-GET and refused for other services. This is checked
  // first, so a wrong call changes no state.
  if ((service == dsCGet) != (getSOPClasses != nullptr)) return false;
  StepStatus = dcssConnecting;
  ExplicitContextID = -1;
  RQPresContextList.Clear();
  // Added before the default contexts; its ID is kept so that a caller can address it even when a
  // default context names the same class. -1 stands for no explicit context.
  if (explicitContext) ExplicitContextID = RQPresContextList.AddContext(std::move(explicitContext));

  if (addDefaultContexts) {
    TSubItemList& sub = UserInfo.SubItems;
    // A negative scu means no role item, and scp is then ignored. So 1, 0 proposes the SCU role
    // alone, 0, 1 the SCP role alone, and -1, -1 just the contexts.
    auto writeEach = [&](const TSOPClassList& list, int scu, int scp) {
      for (size_t i = 0; i < list.GetCount(); ++i) {
        RQPresContextList.Add(list.GetItem(i).UID, tsWrite);
        if (scu >= 0) AddRoleSubItem(sub, list.GetItem(i).UID, scu == 1, scp == 1);
      }
    };
    bool findOrMove = service == dsCMove || service == dsCFind;
    switch (service) {
      case dsCStore:
        if (serviceClass == scStorage) {
          // DICOM context IDs are odd numbers in one byte, which allows 128 contexts in an
          // association. The offer has to fit in that together with an explicit context.
          for (const TSOPClass* c : ClientStorageOffer()) RQPresContextList.Add(c->UID, tsWrite);
        } else if (serviceClass == scHangingProtocolStorage) {
          writeEach(HangingProtocolStorageSOPClassList(), -1, -1);
        }
        break;
      case dsCGet:
        if (serviceClass == scQueryRetrieve) {
          writeEach(QueryRetrieveSOPClassList(), 1, 0);
          // C-GET returns the objects as C-STORE requests on this same association. The client
          // must therefore take the SCP role for each storage class it wants to receive, on a
          // context proposed for reading.
          for (const std::string& uid : *getSOPClasses) {
            RQPresContextList.Add(uid, tsRead);
            AddRoleSubItem(sub, uid, false, true);
          }
        } else if (serviceClass == scHangingProtocolQueryRetrieve) {
          writeEach(HangingProtocolQueryRetrieveSOPClassList(), 0, 1);
          const TSOPClassList& storage = HangingProtocolStorageSOPClassList();
          for (size_t i = 0; i < storage.GetCount(); ++i) {
            RQPresContextList.Add(storage.GetItem(i).UID, tsRead);
            AddRoleSubItem(sub, storage.GetItem(i).UID, false, true);
          }
        }
        break;
      case dsCEcho:
        RQPresContextList.Add(kVerificationUID, tsWrite);
        break;
      case dsNEventReport:
        // The sender of an event report is the SCP of the class, yet here it opens the
        // association. A requester counts as SCU by default, so the role has to be proposed.
        if (serviceClass == scProcedureStep) writeEach(ProcedureStepSOPClassList(), 0, 1);
        if (serviceClass == scStorageCommit) writeEach(StorageCommitmentSOPClassList(), 0, 1);
        break;
      case dsNGet:
      case dsNSet:
      case dsNAction:
      case dsNCreate:
        if (serviceClass == scProcedureStep) writeEach(ProcedureStepSOPClassList(), -1, -1);
        // Storage commitment is requested by N-ACTION alone and instance availability announced by
        // N-CREATE alone; with the other N-services these classes add no context.
        if (service == dsNAction && serviceClass == scStorageCommit)
          writeEach(StorageCommitmentSOPClassList(), -1, -1);
        if (service == dsNCreate && serviceClass == scInstanceAvailable)
          writeEach(InstanceAvailabilityNotificationSOPClassList(), -1, -1);
        break;
      // C-FIND and C-MOVE pass through here and get their contexts below. A service without a
      // case, such as N-DELETE, adds none, and Connect then runs with the explicit context at
      // most.
      default:
        break;
    }
    if (findOrMove) {
      if (serviceClass == scQueryRetrieve && service == dsCMove) {
        RQPresContextList.Add("1.2.840.10008.5.1.4.1.2.1.2", tsWrite);
        RQPresContextList.Add("1.2.840.10008.5.1.4.1.2.2.2", tsWrite);
      } else if (serviceClass == scQueryRetrieve) {
        for (const char* uid : {"1.2.840.10008.5.1.4.1.2.1.1", "1.2.840.10008.5.1.4.1.2.2.1"}) {
          RQPresContextList.Add(uid, tsWrite);
          // Extended negotiation goes with the two C-FIND models only; the C-MOVE models above are
          // proposed without it.
          AddExtendedNegotiationSubItem(sub, uid, true, false);
        }
      } else if (serviceClass == scHangingProtocolQueryRetrieve) {
        writeEach(HangingProtocolQueryRetrieveSOPClassList(), -1, -1);
      } else if (serviceClass == scModalityWorklistManagementService) {
        writeEach(ModalityWorklistSOPClassList(), -1, -1);
      } else if (serviceClass == scGeneralWorklistManagementService) {
        writeEach(GeneralWorklistSOPClassList(), -1, -1);
      }
    }
  }

  bool connected = Connect();
  StepStatus = connected ? dcssConnected : dcssFailedConnecting;
  return connected;
}

void TDicomClient::CheckConnected() const {
  if (AssociationStatus != csConnected) throw EDicomClientException("Not connected.");
}

// Throws when there is no association, so an operation reports that by exception and not by its
// return value. LastStatus is reset to success here and stays so if the operation fails before a
// matching answer arrives; callers must look at the return value first.
void TDicomClient::BeginOperation() {
  CheckConnected();
  LastStatus = DSSuccess;
  LastErrorComment.clear();
}

// The command set goes out in implicit VR little endian whatever was negotiated, as DICOM demands;
// ts applies to the data set alone. The command is encoded before data is looked at, so the caller
// must already have set DataSetType to match.
bool TDicomClient::SendMessage(const TDicomMessage& msg, TDicomDataset* data, TTransferSyntax ts, uint8_t contextID) {
  TMemoryStream command;
  msg.SaveToStream(command, TImplicitVRLittleEndian);
  command.SetPosition(0);
  if (!data) return SendPData(&command, nullptr, contextID);
  TMemoryStream body;
  if (auto* file = dynamic_cast<TFileDicomDataset*>(data)) {
    file->SaveDatasetToStream(body, ts, false);
  } else {
    data->SaveToStream(body, ts, false);
  }
  body.SetPosition(0);
  return SendPData(&command, &body, contextID);
}

// Reads one message and leaves data rewound for decoding. False means that receiving failed; a
// message that contradicts its own DataSetType raises an exception instead.
bool TDicomClient::ReceiveMessage(TDicomMessage& msg, TMemoryStream& data, uint8_t& contextID) {
  TMemoryStream command;
  data.Clear();
  if (!ReceivePData(&command, &data, contextID)) return false;
  msg.Clear();
  msg.LoadFromStream(command, TImplicitVRLittleEndian);
  // The command may arrive ahead of its data set. If it announces one and data is still empty, a
  // second read must bring data bytes and no further command bytes. A data set that came along
  // with the command skips this.
  if (msg.DataSetType == DSTData && data.GetSize() == 0) {
    TMemoryStream extra;
    if (!ReceivePData(&extra, &data, contextID)) return false;
    if (extra.GetSize() != 0 || data.GetSize() == 0) throw EDicomClientException("Unextecpted data size.");
  }
  data.SetPosition(0);
  return true;
}

// C-CANCEL-RQ has no response of its own: the outcome comes as the final response of the request
// it names. So it takes no new message ID, and callers must keep reading after it.
bool TDicomClient::SendCancel(uint16_t messageID, uint8_t contextID) {
  TDicomMessage cancel;
  cancel.CommandField = CCancelRQ;
  cancel.MessageIDBeingRespondedTo = messageID;
  cancel.DataSetType = DSTNoData;
  return SendMessage(cancel, nullptr, TImplicitVRLittleEndian, contextID);
}

bool TDicomClient::Echo() {
  BeginOperation();
  uint16_t id = NextMessageID();
  uint8_t context = FindPresentationContext(kVerificationUID);
  // A class without a usable context shows up as an unknown transfer syntax, here and in the other
  // operations, so nothing is sent on a context the peer did not accept.
  if (GetTransferSyntax(context) == TUnkownTS) return false;
  TDicomMessage rq;
  rq.CommandField = CEchoRQ;
  rq.MessageID = id;
  rq.AffectedSOPClassUID = kVerificationUID;
  if (!SendMessage(rq, nullptr, TImplicitVRLittleEndian, context)) {
    StepStatus = dcssFailedToSendDUL;
    return false;
  }
  TDicomMessage rsp;
  TMemoryStream data;
  uint8_t received = 0;
  if (!ReceiveMessage(rsp, data, received)) {
    StepStatus = dcssFailedToReceiveDUL;
    return false;
  }
  // An answer to something else is refused before LastStatus is touched, so a false result can go
  // with a LastStatus of success.
  if (rsp.CommandField != CEchoRSP || rsp.MessageIDBeingRespondedTo != id) return false;
  LastStatus = rsp.Status;
  LastErrorComment = rsp.ErrorComment;
  return rsp.Status == DSSuccess;
}

// Sends data as it stands, so it must already be encoded in the transfer syntax of contextID. The
// connection check and status reset are left to the caller, as StoreDatasetOn does them. A local
// send or receive failure returns DSFailureOutOfResources, a status a peer can send too;
// StepStatus tells the two apart.
TDimseStatus TDicomClient::Store(uint8_t contextID, const std::string& sopClassUID,
                                 const std::string& sopInstanceUID, TStream& data) {
  TDicomMessage rq;
  rq.CommandField = CStoreRQ;
  rq.MessageID = NextMessageID();
  rq.AffectedSOPClassUID = sopClassUID;
  rq.AffectedSOPInstanceUID = sopInstanceUID;
  rq.DataSetType = DSTData;
  TMemoryStream command;
  rq.SaveToStream(command, TImplicitVRLittleEndian);
  command.SetPosition(0);
  if (!SendPData(&command, &data, contextID)) {
    StepStatus = dcssFailedToSendDUL;
    return DSFailureOutOfResources;
  }
  TDicomMessage rsp;
  TMemoryStream body;
  uint8_t received = 0;
  if (!ReceiveMessage(rsp, body, received)) {
    StepStatus = dcssFailedToReceiveDUL;
    return DSFailureOutOfResources;
  }
  LastStatus = rsp.Status;
  LastErrorComment = rsp.ErrorComment;
  return rsp.Status;
}

// Picks the context from the SOP class: the dataset's own field first, then element (0008,0016). A
// caller who wants one particular context calls StoreDatasetOn instead.
TDimseStatus TDicomClient::StoreDataset(TFileDicomDataset& dataset) {
  std::string sopClass = dataset.SOPClassUID;
  if (sopClass.empty())
    if (TDataElement* e = dataset.FindElement(0x00080016); e && e->GetCount() > 0) sopClass = e->GetAsString(0);
  return StoreDatasetOn(dataset, FindPresentationContext(sopClass));
}

// Stores on the given context and first converts the caller's dataset in place if its transfer
// syntax differs from the accepted one. After a success StepStatus still shows the last step
// entered, such as dcssStoring or dcssEndoded.
TDimseStatus TDicomClient::StoreDatasetOn(TFileDicomDataset& dataset, uint8_t context) {
  BeginOperation();
  StepStatus = dcssStoring;
  std::string sopClass = dataset.SOPClassUID;
  if (sopClass.empty())
    if (TDataElement* e = dataset.FindElement(0x00080016); e && e->GetCount() > 0) sopClass = e->GetAsString(0);
  std::string sopInstance;
  // The instance UID is looked up the other way round from the class: element (0008,0018) wins and
  // the field is only the fallback.
  if (TDataElement* e = dataset.FindElement(0x00080018); e && e->GetCount() > 0) sopInstance = e->GetAsString(0);
  if (sopInstance.empty()) sopInstance = dataset.SOPInstanceUID;

  TTransferSyntax accepted = GetTransferSyntax(context);
  if (accepted == TUnkownTS) {
    StepStatus = dcssFailedUnknownTransferSyntax;
    return DSFailureOutOfResources;
  }
  // Compressed to uncompressed decodes, uncompressed to compressed encodes, and one compressed
  // syntax to another does both. JPEG to JPEG 2000, for example, is decoded first and then
  // encoded. Between two uncompressed syntaxes neither step runs, and the save below writes the
  // accepted encoding.
  if (dataset.TransferSyntax != accepted) {
    if (IsEncapsulated(dataset.TransferSyntax)) {
      StepStatus = dcssDecoding;
      if (!DecompressPixelData(pixelDataConverter_.get(), dataset)) {
        StepStatus = dcssFailedDecoding;
        return DSFailureUnableToProcess;
      }
      StepStatus = dcssDecoded;
    }
    if (IsEncapsulated(accepted)) {
      StepStatus = dcssEncoding;
      // If this fails after a decode, the caller's dataset stays decoded.
      if (!CompressPixelData(pixelDataConverter_.get(), dataset, accepted)) {
        StepStatus = dcssFailedEncoding;
        return DSFailureUnableToProcess;
      }
      StepStatus = dcssEndoded;
    }
  }
  TMemoryStream body;
  dataset.SaveDatasetToStream(body, accepted, false);
  // Records the syntax the dataset now has, before the send and whatever its outcome, so another
  // store in the same syntax skips the conversion.
  dataset.SetTransferSyntax(accepted);
  body.SetPosition(0);
  return Store(context, sopClass, sopInstance, body);
}

// Common exchange of the N-services. The caller has called BeginOperation and filled the request
// with its message ID; DataSetType is set here. True means only that the matching response
// arrived, so callers still check its status. StepStatus is left alone on failure.
bool TDicomClient::NExchange(TDicomMessage& request, TDimseCommand expected, const std::string& abstractSyntax,
                             TDicomDataset* requestData, TDicomDataset* reply, TDicomMessage& response) {
  uint8_t context = FindPresentationContext(abstractSyntax);
  TTransferSyntax ts = GetTransferSyntax(context);
  if (ts == TUnkownTS) return false;
  if (requestData && requestData->GetCount() == 0) requestData = nullptr;
  request.DataSetType = requestData ? DSTData : DSTNoData;
  if (!SendMessage(request, requestData, ts, context)) return false;
  TMemoryStream data;
  uint8_t received = 0;
  if (!ReceiveMessage(response, data, received)) return false;
  // Decoded ahead of the check below and with no regard to the status, so reply can be filled even
  // when the call returns false.
  if (response.DataSetType == DSTData && reply && data.GetSize() > 0) reply->LoadFromStream(data, ts, false);
  if (response.CommandField != expected || response.MessageIDBeingRespondedTo != request.MessageID) return false;
  LastStatus = response.Status;
  LastErrorComment = response.ErrorComment;
  return true;
}

// Returns the peer's status, or DSProcessingFailure when no matching response came.
// contextSOPClassUID is for a context negotiated under another class than the one the message
// names, as with DICOM meta SOP classes; empty means the same class. The other N-services treat it
// alike.
TDimseStatus TDicomClient::NEventReport(const std::string& sopClassUID, const std::string& sopInstanceUID,
                                        uint16_t eventTypeID, TDicomDataset* eventInformation, TDicomDataset* reply,
                                        const std::string& contextSOPClassUID) {
  BeginOperation();
  TDicomMessage rq, rsp;
  rq.CommandField = NEventReportRQ;
  rq.MessageID = NextMessageID();
  rq.AffectedSOPClassUID = sopClassUID;
  rq.AffectedSOPInstanceUID = sopInstanceUID;
  rq.EventTypeID = eventTypeID;
  if (!NExchange(rq, NEventReportRSP, contextSOPClassUID.empty() ? sopClassUID : contextSOPClassUID,
                 eventInformation, reply, rsp))
    return DSProcessingFailure;
  return rsp.Status;
}

// Success alone gives true. After a warning status the call returns false although reply may hold
// attributes; LastStatus then has the code.
bool TDicomClient::NGet(const std::string& sopClassUID, const std::string& sopInstanceUID,
                        const std::vector<uint32_t>& attributeIdentifiers, TDicomDataset* reply,
                        const std::string& contextSOPClassUID) {
  BeginOperation();
  TDicomMessage rq, rsp;
  rq.CommandField = NGetRQ;
  rq.MessageID = NextMessageID();
  // N-GET, N-SET, N-ACTION and N-DELETE name an existing instance in the Requested fields, while
  // N-EVENT-REPORT and N-CREATE use the Affected ones. Mixing them up sends a command the peer
  // cannot match.
  rq.RequestedSOPClassUID = sopClassUID;
  rq.RequestedSOPInstanceUID = sopInstanceUID;
  rq.AttributeIdentifierList = attributeIdentifiers;
  return NExchange(rq, NGetRSP, contextSOPClassUID.empty() ? sopClassUID : contextSOPClassUID, nullptr, reply,
                   rsp) &&
         rsp.Status == DSSuccess;
}

bool TDicomClient::NSet(const std::string& sopClassUID, const std::string& sopInstanceUID,
                        TDicomDataset& modification, TDicomDataset* reply, const std::string& contextSOPClassUID) {
  BeginOperation();
  TDicomMessage rq, rsp;
  rq.CommandField = NSetRQ;
  rq.MessageID = NextMessageID();
  rq.RequestedSOPClassUID = sopClassUID;
  rq.RequestedSOPInstanceUID = sopInstanceUID;
  // An empty modification list encodes to no bytes; announcing a data set
  // without sending one would leave the peer waiting, so it goes without.
  return NExchange(rq, NSetRSP, contextSOPClassUID.empty() ? sopClassUID : contextSOPClassUID, &modification,
                   reply, rsp) &&
         rsp.Status == DSSuccess;
}

// True says that the peer accepted the action, not that its work is finished. For storage
// commitment the result follows later as an N-EVENT-REPORT.
bool TDicomClient::NAction(const std::string& sopClassUID, const std::string& sopInstanceUID, uint16_t actionTypeID,
                           TDicomDataset* actionInformation, TDicomDataset* reply,
                           const std::string& contextSOPClassUID) {
  BeginOperation();
  TDicomMessage rq, rsp;
  rq.CommandField = NActionRQ;
  rq.MessageID = NextMessageID();
  rq.RequestedSOPClassUID = sopClassUID;
  rq.RequestedSOPInstanceUID = sopInstanceUID;
  rq.ActionTypeID = actionTypeID;
  return NExchange(rq, NActionRSP, contextSOPClassUID.empty() ? sopClassUID : contextSOPClassUID,
                   actionInformation, reply, rsp) &&
         rsp.Status == DSSuccess;
}

// sopInstanceUID goes in and out: left empty, it lets the peer assign one. It is overwritten only
// after success and only if the response names a UID, so a failure keeps the caller's value.
bool TDicomClient::NCreate(const std::string& sopClassUID, std::string& sopInstanceUID, TDicomDataset* attributes,
                           TDicomDataset* reply, const std::string& contextSOPClassUID) {
  BeginOperation();
  TDicomMessage rq, rsp;
  rq.CommandField = NCreateRQ;
  rq.MessageID = NextMessageID();
  rq.AffectedSOPClassUID = sopClassUID;
  rq.AffectedSOPInstanceUID = sopInstanceUID;
  if (!NExchange(rq, NCreateRSP, contextSOPClassUID.empty() ? sopClassUID : contextSOPClassUID, attributes, reply,
                 rsp) ||
      rsp.Status != DSSuccess)
    return false;
  if (!rsp.AffectedSOPInstanceUID.empty()) sopInstanceUID = rsp.AffectedSOPInstanceUID;
  return true;
}

bool TDicomClient::NDelete(const std::string& sopClassUID, const std::string& sopInstanceUID,
                           const std::string& contextSOPClassUID) {
  BeginOperation();
  TDicomMessage rq, rsp;
  rq.CommandField = NDeleteRQ;
  rq.MessageID = NextMessageID();
  rq.RequestedSOPClassUID = sopClassUID;
  rq.RequestedSOPInstanceUID = sopInstanceUID;
  return NExchange(rq, NDeleteRSP, contextSOPClassUID.empty() ? sopClassUID : contextSOPClassUID, nullptr, nullptr,
                   rsp) &&
         rsp.Status == DSSuccess;
}

// Reads pending responses, one match each, until a final status comes. Matches already added stay
// in results when the call returns false. A search ended by cancellation also returns false, as
// only DSSuccess counts here, unlike in Retrieve.
bool TDicomClient::Find(TDicomQRDataset& query, TDatasetList& results) {
  BeginOperation();
  uint16_t id = NextMessageID();
  uint8_t context = FindPresentationContext(QRInformationModelUIDs[query.InformationModel]);
  TTransferSyntax ts = GetTransferSyntax(context);
  if (ts == TUnkownTS) return false;
  TDicomMessage rq;
  rq.CommandField = CFindRQ;
  rq.MessageID = id;
  rq.AffectedSOPClassUID = QRInformationModelUIDs[query.InformationModel];
  rq.DataSetType = DSTData;
  if (!SendMessage(rq, &query, ts, context)) {
    StepStatus = dcssFailedToSendDUL;
    return false;
  }
  bool cancel = false;
  for (;;) {
    TDicomMessage rsp;
    TMemoryStream data;
    uint8_t received = 0;
    TMemoryStream command;
    if (!ReceivePData(&command, &data, received)) {
      StepStatus = dcssFailedToReceiveDUL;
      return false;
    }
    rsp.LoadFromStream(command, TImplicitVRLittleEndian);
    // Both pending codes announce a match with a data set; any other status is final and ends the
    // loop.
    if (rsp.Status != DSPending && rsp.Status != DSPendingWarn) {
      LastStatus = rsp.Status;
      LastErrorComment = rsp.ErrorComment;
      return rsp.Status == DSSuccess;
    }
    // The match may arrive apart from its command, so an empty data means one more read.
    if (data.GetSize() == 0) {
      TMemoryStream extra;
      if (!ReceivePData(&extra, &data, received)) {
        StepStatus = dcssFailedToReceiveDUL;
        return false;
      }
    }
    data.SetPosition(0);
    auto match = std::make_unique<TDicomDataset>();
    match->LoadFromStream(data, ts, false);
    // The pointer is taken before the move, since match is empty afterwards. The list owns the
    // dataset, and the handler only borrows it.
    TDicomDataset* kept = match.get();
    results.Add(std::move(match));
    if (OnFindData) OnFindData(*kept, cancel);
    // The loop goes on after the cancel, because matches already under way still arrive before the
    // final response.
    if (cancel && !SendCancel(id, context)) {
      StepStatus = dcssFailedToSendDUL;
      return false;
    }
  }
}

bool TDicomClient::Get(TDicomQRDataset& query) { return Retrieve(query, CGetRQ, std::string()); }

// The peer sends the objects to the AE title in destination over an association of its own, so
// only progress responses come back here.
bool TDicomClient::Move(TDicomQRDataset& query, const std::string& destination) {
  return Retrieve(query, CMoveRQ, destination);
}

// Shared by C-GET and C-MOVE. Besides the progress responses, a C-GET also gets C-STORE requests
// in this loop, and each must be answered before the next message is read.
bool TDicomClient::Retrieve(TDicomQRDataset& query, TDimseCommand command, const std::string& destination) {
  BeginOperation();
  uint16_t id = NextMessageID();
  const std::string sopClass = QRInformationModelUIDs[query.InformationModel];
  uint8_t context = FindPresentationContext(sopClass);
  TTransferSyntax ts = GetTransferSyntax(context);
  if (ts == TUnkownTS) return false;
  TDicomMessage rq;
  rq.CommandField = command;
  rq.MessageID = id;
  rq.AffectedSOPClassUID = sopClass;
  rq.DataSetType = DSTData;
  if (command == CMoveRQ) rq.MoveDestination = destination;
  if (!SendMessage(rq, &query, ts, context)) {
    StepStatus = dcssFailedToSendDUL;
    return false;
  }
  const TDimseCommand expected = command == CGetRQ ? CGetRSP : CMoveRSP;
  // saved outlives a single object, so OnStoreData has to set it on every call. With no handler it
  // stays false and each object is answered with a failure.
  bool cancel = false, cancelled = false, saved = false;
  for (;;) {
    TDicomMessage rsp;
    TMemoryStream data;
    uint8_t received = 0;
    if (!ReceiveMessage(rsp, data, received)) {
      StepStatus = dcssFailedToReceiveDUL;
      return false;
    }
    // The object comes on its own storage context, not on that of the query. Its transfer syntax
    // is therefore looked up by received, and the answer goes back on the same context.
    if (command == CGetRQ && rsp.CommandField == CStoreRQ) {
      if (OnStoreData)
        OnStoreData(data, GetTransferSyntax(received), rsp.AffectedSOPClassUID, rsp.AffectedSOPInstanceUID, saved);
      TDicomMessage answer;
      answer.CommandField = CStoreRSP;
      answer.AffectedSOPClassUID = rsp.AffectedSOPClassUID;
      answer.AffectedSOPInstanceUID = rsp.AffectedSOPInstanceUID;
      answer.MessageIDBeingRespondedTo = rsp.MessageID;
      answer.SetStatus(saved ? DSSuccess : DSFailureOutOfResources);
      if (!SendMessage(answer, nullptr, TImplicitVRLittleEndian, received)) {
        StepStatus = dcssFailedToSendDUL;
        return false;
      }
      continue;
    }
    if (rsp.CommandField != expected) throw EVexoException("Unexpected command field.");
    if (OnProgress) OnProgress(rsp, cancel);
    if (cancel) {
      cancelled = true;
      if (!SendCancel(id, context)) {
        StepStatus = dcssFailedToSendDUL;
        return false;
      }
    }
    // Any status but DSPending is final. After a cancel the loop keeps answering stores until that
    // final response arrives.
    if (rsp.Status == DSPending) continue;
    LastStatus = rsp.Status;
    LastErrorComment = rsp.ErrorComment;
    // A cancelled status counts as success only if the handler asked for it. A warning, which
    // DICOM uses when some sub-operations failed, returns false with the code in LastStatus.
    return rsp.Status == DSSuccess || (rsp.Status == DSCancel && cancelled);
  }
}

}  // namespace vexo
