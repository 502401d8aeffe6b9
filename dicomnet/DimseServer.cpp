/*
 * Serves DIMSE requests on an association. HandlePDataTF gathers the fragments of a command and,
 * if one is announced, its data set; DispatchCommand then runs the handler for the command and
 * sends the response, and EndMessage puts the state back for the next message. The handlers
 * defined here answer an echo and fail the rest. During a C-GET the roles turn round:
 * SendCStoreSubOperation sends objects to the peer over the same association and reads the answers
 * itself, outside HandlePDataTF. Message, MessageID, PresentationContextID and TransferSyntax are
 * shared by these steps and describe the request being served.
 */
#include "dicomnet/DimseServer.h"

#include <algorithm>

#include "dicom/DicomTags.h"
#include "dicomnet/DicomNetException.h"
#include "dicomnet/PDUCodec.h"
#include "net/DepartureWatch.h"

namespace vexo {

namespace {
constexpr const char* kVerificationSOPClass = "1.2.840.10008.1.1";
}

std::unique_ptr<TBlockSocketServerThrd> TDimseServer::GetServerThread() {
  auto thrd = std::make_unique<TDimseThrd>(*this);
  ConfigureThread(*thrd);
  return thrd;
}

TDimseThrd::TDimseThrd(TDULServer& server) : TDULThrd(server) {
  if (auto* dimse = dynamic_cast<TDimseServer*>(&server)) PixelDataConverter = dimse->GetPixelDataConverter();
}

// The job uses the members of this class: the thread ends before they go.
TDimseThrd::~TDimseThrd() { Stop(); }

void TDimseThrd::DoConnect() {
  TDULThrd::DoConnect();
  WaitingForCommand = true;
  WaitingForData = false;
  PresentationContextID = -1;
  SOPClassUID.clear();
  TransferSyntax = TUnkownTS;
}

void TDimseThrd::DoDisconnect() {
  TDULThrd::DoDisconnect();
  dataSink_.reset();
  sinkBlock_ = std::vector<uint8_t>();  // an association that ends mid-transfer leaves nothing of the sink
  CommandStream.Clear();
  DataStream.Clear();
  Message.Clear();
}

uint16_t TDimseThrd::NextMessageID() {
  // Message IDs are 16 bits and 0 is refused by the encoder.
  if (++MessageIDCounter > 65535 || MessageIDCounter < 1) MessageIDCounter = 1;
  // After 65535 the count starts again at 1: the increment gives 65536, which is over the limit,
  // so the cast loses nothing.
  return static_cast<uint16_t>(MessageIDCounter);
}

// Runs after a dispatched message, also when the handler threw, so that nothing of it reaches the
// next one. A sink the handler left in place is let go, and the error comment is cleared so that
// it cannot appear in a later response.
void TDimseThrd::EndMessage() {
  PresentationContextID = -1;
  WaitingForCommand = true;
  WaitingForData = false;
  dataSink_.reset();
  dataSinkComplete_ = false;
  DataStream.Reset(kDimseKeptBuffer);
  ResponseErrorComment.clear();
}

// dataSinkFed_ counts the bytes of the data set already written to the sink. With a stretch of
// 1000, 2500 bytes received and 2000 fed, the last 500 wait until 3000 have arrived or the data
// set ends. After a failed write the sink is gone and later calls return at once; receiving goes
// on without it.
void TDimseThrd::FeedDataSetSink(bool last) {
  if (!dataSink_) return;
  const int64_t size = DataStream.GetSize();
  // Larger stretches, fewer calls: the bytes wait in the data stream meanwhile.
  if (!last && size - dataSinkFed_ < kDataSetSinkStretch) return;
  bool written;
  if (const uint8_t* bytes = DataStream.Contiguous()) {
    written = dataSink_->Write(bytes + dataSinkFed_, static_cast<size_t>(size - dataSinkFed_));
  } else {
    // A data set too large for memory moved to a file: the new bytes are read back
    // from it (fresh in the page cache) block by block, so the sink's file is still
    // written as the object arrives and the save has only to publish it.
    // A read that fails only drops the sink: the data set itself is whole.
    const int64_t end = DataStream.GetPosition();
    sinkBlock_.resize(static_cast<size_t>(kDataSetSinkStretch));
    DataStream.SetPosition(dataSinkFed_);
    written = true;
    try {
      for (int64_t at = dataSinkFed_; written && at < size;) {
        const int64_t n = std::min<int64_t>(kDataSetSinkStretch, size - at);
        DataStream.ReadBuffer(sinkBlock_.data(), n);
        written = dataSink_->Write(sinkBlock_.data(), static_cast<size_t>(n));
        at += n;
      }
    } catch (const std::exception&) {
      written = false;
    }
    // Back to where reception stopped, so that the next fragment is appended and does not
    // overwrite bytes just read.
    DataStream.SetPosition(end);
  }
  if (!written) {
    dataSink_.reset();
    return;
  }
  dataSinkFed_ = size;
}

// Takes one PDU, which may hold just a part of a message, and returns false when the association
// is to end. The data block is no else branch, because a PDU can carry the end of the command and
// the start of the data set together; what is left in pdu is then read in the same call.
bool TDimseThrd::HandlePDataTF(TMemoryStream& pdu) {
  if (WaitingForCommand) {
    uint8_t id = 0;
    bool complete = Common.ReadPDVs(pdu, &CommandStream, nullptr, id);
    // The first fragment fixes the context for the whole message. Context IDs are odd in DICOM, so
    // an even one is refused, as is one that was not accepted; a later fragment on another context
    // aborts the association too.
    if (PresentationContextID == -1) {
      PresentationContextID = id;
      if (id % 2 == 0) {
        SendAbort(drAbortUnexpectedPDUParameter);
        return false;
      }
      if (!IsContextAccepted(id)) {
        SendAbort(drAbortInvalidPDUParameterValue);
        return false;
      }
      SOPClassUID = GetAbstractSyntax(id);
    } else if (id != PresentationContextID) {
      SendAbort(drAbortUnexpectedPDUParameter);
      return false;
    }
    if (complete) {
      WaitingForCommand = false;
      Message.Clear();
      CommandStream.SetPosition(0);
      try {
        // A command set is in Implicit VR Little Endian whatever syntax the context was accepted
        // with; only the data set follows the context.
        Message.LoadFromStream(CommandStream, TImplicitVRLittleEndian);
      } catch (...) {
        CommandStream.Clear();
        throw;
      }
      CommandStream.Clear();
      MessageID = Message.MessageID;
      if (Message.DataSetType == DSTData) {
        WaitingForData = true;
        if (Message.CommandField == CStoreRQ) {
          // Set early because the sink is made now, while DispatchCommand sets the syntax only
          // after the data set has arrived.
          TransferSyntax = GetTransferSyntax(static_cast<uint8_t>(PresentationContextID));
          dataSinkFed_ = 0;
          dataSink_ = NewDataSetSink();
        }
      } else {
        bool goOn;
        try {
          goOn = DispatchCommand();
        } catch (...) {
          EndMessage();
          throw;
        }
        EndMessage();
        if (!goOn) return false;
      }
    }
  }
  if (WaitingForData && pdu.Remaining() > 0) {
    uint8_t id = 0;
    bool complete = Common.ReadPDVs(pdu, nullptr, &DataStream, id);
    if (id != PresentationContextID) {
      SendAbort(drAbortUnexpectedPDUParameter);
      return false;
    }
    FeedDataSetSink(complete);
    if (complete) {
      WaitingForData = false;
      // True only if a sink was made and no write to it failed, so a full copy can be told from
      // none.
      dataSinkComplete_ = dataSink_ != nullptr;
      DataStream.SetPosition(0);
      bool goOn;
      try {
        goOn = DispatchCommand();
      } catch (...) {
        EndMessage();
        throw;
      }
      EndMessage();
      if (!goOn) return false;
    }
  }
  return true;
}

bool TDimseThrd::DispatchCancellable() {
  // The request is cancelled when its peer leaves (seen by the departure watch) or
  // the server stops; its handler then stops at the next row or sub-operation and
  // gives back its database connection.
  auto request = std::make_shared<TRequestCancel>();
  TCancelScope scope(request);
  // An A-ABORT waiting on the connection ends the association as its closing does.
  auto watch = Socket() != nullptr ? TDepartureWatch::Watch(Socket()->Handle(), request, pduAbort)
                                   : TDepartureWatch::TRegistration();
  // Kept when a handler is left by ERequestCancelled, so that a cancel not marked on this request
  // still gets a failure response.
  TDimseStatus status = DSFailureUnableToProcess;
  try {
    switch (Message.CommandField) {
      case CGetRQ: status = HandleCGet(); break;
      case CFindRQ: status = HandleCFind(); break;
      // DispatchCommand sends only C-GET, C-FIND and C-MOVE requests here, which is why the
      // default branches can stand for C-MOVE.
      default: status = HandleCMove(); break;
    }
  } catch (const ERequestCancelled&) {
  }
  // Tested even when the handler returned normally, because the peer may have left during its last
  // step; no response is sent then.
  if (request->Cancelled()) {
    // Nobody waits for an answer, or the server stops: the association ends here.
    SendAbort(drAbortNoReason);
    return false;
  }
  switch (Message.CommandField) {
    case CGetRQ: SendCGetResponse(status); break;
    case CFindRQ: SendCFindResponse(status); break;
    default: SendCMoveResponse(status); break;
  }
  return true;
}

bool TDimseThrd::DispatchCommand() {
  // SendResponse and SendCFindPendingResponses encode data sets in this syntax, so it has to match
  // the context the request came in on.
  TransferSyntax = GetTransferSyntax(static_cast<uint8_t>(PresentationContextID));
  // N-service handlers hand back a data set that their sender may send; it is
  // freed after sending, also when an exception passes.
  using THandler = TDimseStatus (TDimseThrd::*)(std::unique_ptr<TDicomDataset>&);
  using TSender = void (TDimseThrd::*)(TDimseStatus, TDicomDataset*);
  auto normalized = [this](THandler handler, TSender sender) {
    std::unique_ptr<TDicomDataset> out;
    TDimseStatus status = (this->*handler)(out);
    (this->*sender)(status, out.get());
  };
  switch (Message.CommandField) {
    case CStoreRQ:
      SendCStoreResponse(HandleCStore());
      break;
    case CGetRQ:
    case CFindRQ:
    case CMoveRQ:
      return DispatchCancellable();
    case CEchoRQ:
      SendCEchoResponse(HandleCEcho());
      break;
    case NEventReportRQ:
      normalized(&TDimseThrd::HandleNEventReport, &TDimseThrd::SendNEventReportResponse);
      break;
    case NGetRQ:
      normalized(&TDimseThrd::HandleNGet, &TDimseThrd::SendNGetResponse);
      break;
    case NSetRQ:
      normalized(&TDimseThrd::HandleNSet, &TDimseThrd::SendNSetResponse);
      break;
    case NActionRQ:
      normalized(&TDimseThrd::HandleNAction, &TDimseThrd::SendNActionResponse);
      break;
    case NCreateRQ:
      normalized(&TDimseThrd::HandleNCreate, &TDimseThrd::SendNCreateResponse);
      break;
    case NDeleteRQ:
      SendNDeleteResponse(HandleNDelete());
      break;
    default:
      break;  // responses, C-CANCEL-RQ outside a running request: not answered
  }
  return true;
}

// --- handlers of this layer --------------------------------------------------------------------

TDimseStatus TDimseThrd::HandleCEcho() { return DSSuccess; }
// Without a service layer nothing can be stored, found or changed: a failure, never a success.
TDimseStatus TDimseThrd::HandleCStore() { return DSFailureUnableToProcess; }
TDimseStatus TDimseThrd::HandleCFind() { return DSFailureUnableToProcess; }
TDimseStatus TDimseThrd::HandleCGet() { return DSFailureUnableToProcess; }
TDimseStatus TDimseThrd::HandleCMove() { return DSFailureUnableToProcess; }
TDimseStatus TDimseThrd::HandleNEventReport(std::unique_ptr<TDicomDataset>&) { return DSFailureUnableToProcess; }
TDimseStatus TDimseThrd::HandleNGet(std::unique_ptr<TDicomDataset>&) { return DSFailureUnableToProcess; }
TDimseStatus TDimseThrd::HandleNSet(std::unique_ptr<TDicomDataset>&) { return DSFailureUnableToProcess; }
TDimseStatus TDimseThrd::HandleNAction(std::unique_ptr<TDicomDataset>&) { return DSFailureUnableToProcess; }
TDimseStatus TDimseThrd::HandleNCreate(std::unique_ptr<TDicomDataset>&) { return DSFailureUnableToProcess; }
TDimseStatus TDimseThrd::HandleNDelete() { return DSFailureUnableToProcess; }

// --- responses ---------------------------------------------------------------------------------

TDicomMessage TDimseThrd::ResponseTo(TDimseCommand command, TDimseStatus status) const {
  // Answers the request held in Message: MessageID ties the response to it and must not change
  // before the response is out. Sub-operations take their own IDs from NextMessageID and leave it
  // alone.
  TDicomMessage r;
  r.CommandField = command;
  r.MessageIDBeingRespondedTo = MessageID;
  r.SetStatus(status);
  r.DataSetType = DSTNoData;
  return r;
}

bool TDimseThrd::SendResponse(const TDicomMessage& response, TDicomDataset* dataset) {
  TMemoryStream data;
  // Encoded first, since the command has to state whether data follows and that is known only from
  // the resulting size.
  if (dataset) dataset->SaveToStream(data, TransferSyntax, false);
  TDicomMessage message = response;
  // The data set type follows what is really sent: an empty data set writes no
  // bytes, and announcing one would leave the peer waiting.
  message.DataSetType = data.GetSize() > 0 ? DSTData : DSTNoData;
  TMemoryStream command;
  message.SaveToStream(command, TImplicitVRLittleEndian);
  command.SetPosition(0);
  data.SetPosition(0);
  return SendPData(&command, &data, static_cast<uint8_t>(PresentationContextID));
}

void TDimseThrd::SendCEchoResponse(TDimseStatus status) {
  TDicomMessage r = ResponseTo(CEchoRSP, status);
  r.AffectedSOPClassUID = kVerificationSOPClass;
  SendResponse(r, nullptr);
}

void TDimseThrd::SendCStoreResponse(TDimseStatus status) {
  TDicomMessage r = ResponseTo(CStoreRSP, status);
  r.AffectedSOPClassUID = Message.AffectedSOPClassUID;
  r.AffectedSOPInstanceUID = Message.AffectedSOPInstanceUID;
  if (status != DSSuccess) r.ErrorComment = ResponseErrorComment;
  SendResponse(r, nullptr);
}

void TDimseThrd::SendCFindResponse(TDimseStatus status) {
  TDicomMessage r = ResponseTo(CFindRSP, status);
  r.AffectedSOPClassUID = Message.AffectedSOPClassUID;
  SendResponse(r, nullptr);
}

static void SetCounters(TDicomMessage& r, const TDimseThrd& t) {
  r.NumberOfRemainingSuboperations = static_cast<uint16_t>(t.NumberOfRemainingSuboperations);
  r.NumberOfCompletedSuboperations = static_cast<uint16_t>(t.NumberOfCompletedSuboperations);
  r.NumberOfFailedSuboperations = static_cast<uint16_t>(t.NumberOfFailedSuboperations);
  r.NumberOfWarningSuboperations = static_cast<uint16_t>(t.NumberOfWarningSuboperations);
}

void TDimseThrd::SendCGetResponse(TDimseStatus status) {
  TDicomMessage r = ResponseTo(CGetRSP, status);
  r.AffectedSOPClassUID = Message.AffectedSOPClassUID;
  SetCounters(r, *this);
  SendResponse(r, nullptr);
}

void TDimseThrd::SendCMoveResponse(TDimseStatus status) {
  TDicomMessage r = ResponseTo(CMoveRSP, status);
  r.AffectedSOPClassUID = Message.AffectedSOPClassUID;
  SetCounters(r, *this);
  SendResponse(r, nullptr);
}

// Reports progress while sub-operations run, with the counters as they stand, so a handler has to
// update them first. The result tells whether it was sent, which lets the handler stop when the
// peer is gone.
bool TDimseThrd::SendPendingResponse(TDimseCommand command) {
  TDicomMessage r = ResponseTo(command, DSPending);
  r.AffectedSOPClassUID = Message.AffectedSOPClassUID;
  SetCounters(r, *this);
  return SendResponse(r, nullptr);
}

bool TDimseThrd::SendCMovePendingResponse() { return SendPendingResponse(CMoveRSP); }
bool TDimseThrd::SendCGetPendingResponse() { return SendPendingResponse(CGetRSP); }

void TDimseThrd::SendNEventReportResponse(TDimseStatus status, TDicomDataset* out) {
  TDicomMessage r = ResponseTo(NEventReportRSP, status);
  r.AffectedSOPClassUID = Message.AffectedSOPClassUID;
  r.AffectedSOPInstanceUID = Message.AffectedSOPInstanceUID;
  // The event type and the data set belong to a successful answer only; a data set the handler
  // filled before failing is held back.
  if (status == DSSuccess) r.EventTypeID = Message.EventTypeID;
  SendResponse(r, status == DSSuccess ? out : nullptr);
}

void TDimseThrd::SendNGetResponse(TDimseStatus status, TDicomDataset* out) {
  TDicomMessage r = ResponseTo(NGetRSP, status);
  // The request names its object in the Requested fields, while the response carries the same UIDs
  // in the Affected ones. Here and in the N-SET response the data set goes out whatever the
  // status.
  r.AffectedSOPClassUID = Message.RequestedSOPClassUID;
  r.AffectedSOPInstanceUID = Message.RequestedSOPInstanceUID;
  SendResponse(r, out);
}

void TDimseThrd::SendNSetResponse(TDimseStatus status, TDicomDataset* out) {
  TDicomMessage r = ResponseTo(NSetRSP, status);
  r.AffectedSOPClassUID = Message.RequestedSOPClassUID;
  r.AffectedSOPInstanceUID = Message.RequestedSOPInstanceUID;
  SendResponse(r, out);
}

void TDimseThrd::SendNActionResponse(TDimseStatus status, TDicomDataset* out) {
  TDicomMessage r = ResponseTo(NActionRSP, status);
  r.AffectedSOPClassUID = Message.RequestedSOPClassUID;
  r.AffectedSOPInstanceUID = Message.RequestedSOPInstanceUID;
  if (status == DSSuccess) r.ActionTypeID = Message.ActionTypeID;
  SendResponse(r, status == DSSuccess ? out : nullptr);
}

void TDimseThrd::SendNCreateResponse(TDimseStatus status, TDicomDataset* out) {
  TDicomMessage r = ResponseTo(NCreateRSP, status);
  r.AffectedSOPClassUID = Message.AffectedSOPClassUID;
  // Read from Message after the handler has run, so a handler that assigns the UID itself has to
  // put it there.
  if (status == DSSuccess) r.AffectedSOPInstanceUID = Message.AffectedSOPInstanceUID;
  SendResponse(r, status == DSSuccess ? out : nullptr);
}

void TDimseThrd::SendNDeleteResponse(TDimseStatus status) {
  TDicomMessage r = ResponseTo(NDeleteRSP, status);
  r.AffectedSOPClassUID = Message.RequestedSOPClassUID;
  if (status == DSSuccess) r.AffectedSOPInstanceUID = Message.RequestedSOPInstanceUID;
  SendResponse(r, nullptr);
}

bool TDimseThrd::SendCFindPendingResponses(const TDatasetList& results) {
  // An empty list counts as sent, whatever the association's state; with results but no
  // association nothing can be sent and the answer is false.
  if (results.GetCount() == 0 || AssociationStatus != csConnected) return results.GetCount() == 0;
  TDicomMessage r = ResponseTo(CFindRSP, DSPending);
  r.AffectedSOPClassUID = Message.AffectedSOPClassUID;
  r.DataSetType = DSTData;
  TMemoryStream command;
  r.SaveToStream(command, TImplicitVRLittleEndian);
  TMemoryStream out;
  for (int i = 0; i < results.GetCount(); ++i) {
    TMemoryStream data;
    results.GetItem(i)->SaveToStream(data, TransferSyntax, false);
    command.SetPosition(0);
    data.SetPosition(0);
    // Gathered in out and written once after the loop: three results make three messages, each
    // with the same command bytes before its own data set, and one write.
    Common.WriteMessagePDUs(&command, &data, out, static_cast<uint8_t>(PresentationContextID));
  }
  return WriteOut(out);
}

// Reads the peer's next message directly, for use while a handler runs and HandlePDataTF is not
// reading. False means that nothing was received or that it held no command; message is then left
// as it was.
bool TDimseThrd::ReceiveMessage(TDicomMessage& message) {
  TMemoryStream command, data;
  uint8_t id = 0;
  if (!ReceivePData(&command, &data, id) || command.GetSize() == 0) return false;
  message.Clear();
  message.LoadFromStream(command, TImplicitVRLittleEndian);
  // A message read here is taken whole, its data set included.
  if (message.DataSetType == DSTData && data.GetSize() == 0) ReceivePData(nullptr, &data, id);
  return true;
}

// With nothing received it returns false without waiting. A waiting message is taken off the
// connection whatever it is, so one that is no C-CANCEL-RQ is gone afterwards.
bool TDimseThrd::CheckForCancel() {
  if (!DataWaiting()) return false;
  TDicomMessage m;
  return ReceiveMessage(m) && m.CommandField == CCancelRQ;
}

// --- C-GET sub-operations ----------------------------------------------------------------------

namespace {
std::string FirstValue(TDicomDataset& dataset, uint32_t tag) {
  TDataElement* e = dataset.FindElement(tag);
  return e != nullptr && e->GetCount() > 0 ? e->GetAsString(0) : std::string();
}
// Relies on the order of the enum: what stands after TExplicitVRBigEndian counts as encapsulated,
// except the value for syntaxes that cannot be handled.
bool IsEncapsulatedSyntax(TTransferSyntax ts) { return ts > TExplicitVRBigEndian && ts != TPrivateUnableToHandleTS; }
}  // namespace

std::string TDimseThrd::GetDatasetSOPClassUID(TFileDicomDataset& Dataset) {
  return !Dataset.SOPClassUID.empty() ? Dataset.SOPClassUID : FirstValue(Dataset, tagSOPClassUID);
}

std::string TDimseThrd::GetDatasetSOPInstanceUID(TFileDicomDataset& Dataset) {
  return !Dataset.SOPInstanceUID.empty() ? Dataset.SOPInstanceUID : FirstValue(Dataset, tagSOPInstanceUID);
}

// An exact match wins at once, since the object then needs no conversion; else the first usable
// context serves. With context 1 accepted in Explicit VR Little Endian and 3 in JPEG 2000, a JPEG
// 2000 object gets 3 and a JPEG-LS object 1. A result of 0 means that the class cannot be sent.
uint8_t TDimseThrd::StoreContextFor(const std::string& sopClassUID, TTransferSyntax ts) const {
  uint8_t first = 0;
  for (const auto& rq : RQPresContextList.Items) {
    if (rq->AbstractSyntax != sopClassUID) continue;
    const TTransferSyntax accepted = GetTransferSyntax(rq->ID);
    if (accepted == TUnkownTS || accepted == TPrivateUnableToHandleTS) continue;
    if (accepted == ts) return rq->ID;
    if (first == 0) first = rq->ID;
  }
  return first;
}

TDimseSendStatus TDimseThrd::SendCStoreSubOperation(TFileDicomDataset& Dataset, bool& Cancelled,
                                                    bool WithoutBulkData) {
  const std::string sopClass = GetDatasetSOPClassUID(Dataset);
  const uint8_t context = sopClass.empty() ? 0 : StoreContextFor(sopClass, Dataset.TransferSyntax);
  if (context == 0) return dssFailure;
  const TTransferSyntax target = GetTransferSyntax(context);
  // Asked before the conversion, so a cancel that is already waiting spares the decoding and
  // encoding.
  Cancelled = CheckForCancel();
  if (Cancelled) return dssFailure;

  // An object already in the context's syntax goes as it is; otherwise its
  // pixel data is decoded and, for an encapsulated target, encoded again.
  if (Dataset.TransferSyntax != target) {
    TPixelDataConverter* converter = PixelDataConverter.get();
    // From one encapsulated syntax to another both steps run, from native to encapsulated only the
    // second, and between native syntaxes neither: SaveDatasetToStream then just writes the
    // elements in the target syntax. Both steps are given the caller's own Dataset, not a copy.
    if (IsEncapsulatedSyntax(Dataset.TransferSyntax) && !DecompressPixelData(converter, Dataset)) return dssFailure;
    if (IsEncapsulatedSyntax(target) && !CompressPixelData(converter, Dataset, target)) return dssFailure;
  }
  THugeStream data(kDimseDataMemoryLimit);
  Dataset.SaveDatasetToStream(data, target, WithoutBulkData);
  data.SetPosition(0);
  return SendCStoreRequest(context, sopClass, GetDatasetSOPInstanceUID(Dataset), data, Cancelled);
}

// Tries to pass the file on without parsing its data set, which needs an accepted context in the
// file's own syntax. Leaving out bulk data takes a parsed data set, so that case skips the short
// way. ReadError is filled only when the file cannot be read; after other failures it is empty.
TDimseSendStatus TDimseThrd::SendCStoreSubOperation(TStream& Part10, bool& Cancelled, bool WithoutBulkData,
                                                    std::string& ReadError) {
  ReadError.clear();
  Part10.SetPosition(0);
  TFileDicomDataset meta;
  if (!WithoutBulkData && meta.LoadMetaHeader(Part10) && !meta.SOPClassUID.empty()) {
    const uint8_t context = StoreContextFor(meta.SOPClassUID, meta.TransferSyntax);
    if (context != 0 && GetTransferSyntax(context) == meta.TransferSyntax) {
      Cancelled = CheckForCancel();
      if (Cancelled) return dssFailure;
      // The stream now stands at the data set, which goes on unchanged.
      return SendCStoreRequest(context, meta.SOPClassUID, meta.SOPInstanceUID, Part10, Cancelled);
    }
  }
  Part10.SetPosition(0);
  TFileDicomDataset dataset;
  dataset.LoadFromStream(Part10, WithoutBulkData);
  // A file the storage accepted with a warning still goes.
  if (dataset.Status != DdsOK && dataset.Status != DdsWarningInDataELement && dataset.Status != DdsWarningMetaHeader) {
    ReadError = dataset.StatusMessage;
    return dssFailure;
  }
  return SendCStoreSubOperation(dataset, Cancelled, WithoutBulkData);
}

TDimseSendStatus TDimseThrd::SendCStoreRequest(uint8_t context, const std::string& sopClassUID,
                                               const std::string& sopInstanceUID, TStream& data, bool& Cancelled) {
  TDicomMessage request;
  request.CommandField = CStoreRQ;
  request.MessageID = NextMessageID();
  request.AffectedSOPClassUID = sopClassUID;
  request.AffectedSOPInstanceUID = sopInstanceUID;
  request.DataSetType = DSTData;
  request.Priority = DPMedium;
  TMemoryStream command;
  request.SaveToStream(command, TImplicitVRLittleEndian);
  command.SetPosition(0);
  if (!SendPData(&command, &data, context)) return dssFailure;

  // The response, or a C-CANCEL-RQ that came first; anything else uses up a round.
  for (int round = 0; round < 2; ++round) {
    // A cancel in the first round leaves the second for the response: the result may then be
    // dssSuccess with Cancelled set, so the caller has to look at both. A failed receive also uses
    // up a round, and a response with a status other than DSSuccess counts as a failure.
    TDicomMessage answer;
    if (!ReceiveMessage(answer)) continue;
    if (answer.CommandField == CStoreRSP) return answer.Status == DSSuccess ? dssSuccess : dssFailure;
    if (answer.CommandField == CCancelRQ) Cancelled = true;
  }
  return dssFailure;
}

}  // namespace vexo
