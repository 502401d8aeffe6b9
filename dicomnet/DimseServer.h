#pragma once
// The DIMSE layer of the DICOM server, between the upper layer (DULServer.h) and
// the services (DicomServer.h). A TDimseThrd is the worker of one connection: the
// PDU loop hands it every P-DATA-TF body; it reassembles command and data
// fragments into one message, dispatches the request by its command field to a
// virtual handler and sends the response the handler's status yields. While a
// handler runs it calls back into the same worker for pending responses and to
// look for a C-CANCEL-RQ. Everything here runs on the connection's own thread.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dicom/DicomDataset.h"
#include "dicom/FileDicomDataset.h"
#include "dicom/HugeStream.h"
#include "dicomnet/DULServer.h"
#include "dicomnet/DicomMessage.h"
#include "dicomnet/PixelDataConverter.h"

namespace vexo {

// Memory above which a received data set moves to a temporary file.
inline constexpr int64_t kDimseDataMemoryLimit = 16 * 1024 * 1024;
// The data buffer an association keeps between messages, so a series of images
// does not allocate, fault in and free its buffer for every image.
inline constexpr size_t kDimseKeptBuffer = 2 * 1024 * 1024;
// The least a data set sink is handed at once before the last fragment.
inline constexpr int64_t kDataSetSinkStretch = 256 * 1024;

// Takes the data set of one C-STORE-RQ while its fragments arrive: each stretch
// goes to Write as soon as its PDU is read (from the receive buffer itself, or
// read back block by block once the data set moved to a file), in order and
// without gaps. A sink that returns false is dropped and gets nothing
// more; the request itself is received and handled as without a sink.
class TDataSetSink {
 public:
  virtual ~TDataSetSink() = default;
  virtual bool Write(const uint8_t* data, size_t size) = 0;
};

// The outcome of one C-STORE sub-operation of a C-GET.
enum TDimseSendStatus : uint8_t { dssFailure, dssWarning, dssSuccess };

class TDimseServer : public TDULServer {
 public:
  std::unique_ptr<TBlockSocketServerThrd> GetServerThread() override;
  // What the C-STORE sub-operations of the workers made from here on convert pixel
  // data with; without one, only objects without pixel data change syntax.
  void SetPixelDataConverter(std::shared_ptr<TPixelDataConverter> converter) {
    pixelDataConverter_ = std::move(converter);
  }
  const std::shared_ptr<TPixelDataConverter>& GetPixelDataConverter() const { return pixelDataConverter_; }

 private:
  std::shared_ptr<TPixelDataConverter> pixelDataConverter_;
};

class TDimseThrd : public TDULThrd {
 public:
  explicit TDimseThrd(TDULServer& server);
  ~TDimseThrd() override;

  // --- for the service handlers, while a request is being handled ---
  const std::string& GetSOPClassUID() const { return SOPClassUID; }
  void SetNumberOfCompletedSuboperations(int value) { NumberOfCompletedSuboperations = value; }
  void SetNumberOfFailedSuboperations(int value) { NumberOfFailedSuboperations = value; }
  void SetNumberOfWarningSuboperations(int value) { NumberOfWarningSuboperations = value; }
  void SetNumberOfRemainingSuboperations(int value) { NumberOfRemainingSuboperations = value; }
  // One pending C-FIND-RSP per data set, encoded in the context's syntax, all in
  // one socket write; nothing for an empty list. False when the write fails.
  bool SendCFindPendingResponses(const TDatasetList& results);
  // One pending C-MOVE-RSP / C-GET-RSP with the four counters.
  bool SendCMovePendingResponse();
  bool SendCGetPendingResponse();
  // True when a complete message is waiting and it is a C-CANCEL-RQ; any other
  // message read here is dropped. Does not wait when no PDU header is waiting.
  bool CheckForCancel();
  // The Message ID of the next request this worker sends itself: 1, 2, ...
  // 65535, then 1 again (0 is not a valid Message ID). The count goes on
  // across the associations the worker serves.
  uint16_t NextMessageID();
  // One C-STORE sub-operation of a C-GET on this association: the object goes
  // on an accepted context of its SOP class (one in the object's own syntax
  // when there is one, else the first), converted when that context's syntax
  // requires it, and the C-STORE-RSP is awaited. A C-CANCEL-RQ seen before or
  // while waiting sets Cancelled (left untouched otherwise). dssSuccess only
  // for a success response; never dssWarning.
  TDimseSendStatus SendCStoreSubOperation(TFileDicomDataset& Dataset, bool& Cancelled, bool WithoutBulkData);
  // The same for a stored Part 10 object, read from its start. When the context
  // carries the stored syntax and the bulk data stays in, the data set goes as
  // the stored bytes, unparsed, as a C-MOVE sends it; otherwise it is read and
  // sent as above. A file that cannot be read is dssFailure with ReadError set.
  TDimseSendStatus SendCStoreSubOperation(TStream& Part10, bool& Cancelled, bool WithoutBulkData,
                                          std::string& ReadError);
  // The sink of the C-STORE-RQ being handled when it took the whole data set,
  // else null. It lives until the response is sent.
  TDataSetSink* ReceivedDataSetSink() const { return dataSinkComplete_ ? dataSink_.get() : nullptr; }
  // From the meta information, else from (0008,0016) / (0008,0018).
  static std::string GetDatasetSOPClassUID(TFileDicomDataset& Dataset);
  static std::string GetDatasetSOPInstanceUID(TFileDicomDataset& Dataset);

  // --- the current request ---
  int NumberOfCompletedSuboperations = 0;
  int NumberOfFailedSuboperations = 0;
  int NumberOfWarningSuboperations = 0;
  int NumberOfRemainingSuboperations = 0;
  int MessageIDCounter = 0;  // kept across associations
  std::shared_ptr<TPixelDataConverter> PixelDataConverter;  // the server's, taken when the worker is made
  TMemoryStream CommandStream;
  bool WaitingForCommand = true;
  bool WaitingForData = false;
  TDicomMessage Message;
  THugeStream DataStream{kDimseDataMemoryLimit};
  std::string SOPClassUID;
  int PresentationContextID = -1;  // -1 while no message is in progress
  TTransferSyntax TransferSyntax = TUnkownTS;
  uint16_t MessageID = 0;
  // The Error Comment (0000,0902) the C-STORE handler gives its failure response: why the
  // object was refused. Cleared with each message.
  std::string ResponseErrorComment;

 protected:
  void DoConnect() override;
  void DoDisconnect() override;
  bool HandlePDataTF(TMemoryStream& pdu) override;

  // Request handlers; the request is in Message, DataStream, SOPClassUID and
  // TransferSyntax. C-ECHO answers success; the others answer 0xC000 here and
  // are overridden by the service layer. OutDataset is null on entry; what the
  // handler leaves there is offered to the response.
  virtual TDimseStatus HandleCEcho();
  virtual TDimseStatus HandleCStore();
  virtual TDimseStatus HandleCFind();
  virtual TDimseStatus HandleCGet();
  virtual TDimseStatus HandleCMove();
  virtual TDimseStatus HandleNEventReport(std::unique_ptr<TDicomDataset>& OutDataset);
  virtual TDimseStatus HandleNGet(std::unique_ptr<TDicomDataset>& OutDataset);
  virtual TDimseStatus HandleNSet(std::unique_ptr<TDicomDataset>& OutDataset);
  virtual TDimseStatus HandleNAction(std::unique_ptr<TDicomDataset>& OutDataset);
  virtual TDimseStatus HandleNCreate(std::unique_ptr<TDicomDataset>& OutDataset);
  virtual TDimseStatus HandleNDelete();
  // A sink for the data set of the C-STORE-RQ in Message (TransferSyntax is set),
  // asked once its command set is complete; null (the default) for none.
  virtual std::unique_ptr<TDataSetSink> NewDataSetSink() { return nullptr; }

 private:
  // Hands the bytes the data stream gained since the last call to the sink, once
  // they make a stretch of kDataSetSinkStretch or the data set is complete (last).
  void FeedDataSetSink(bool last);
  std::unique_ptr<TDataSetSink> dataSink_;
  std::vector<uint8_t> sinkBlock_;  // the sink's bytes read back from a data set in a file
  int64_t dataSinkFed_ = 0;
  bool dataSinkComplete_ = false;

  // False when the association ends (a cancelled query or retrieve).
  bool DispatchCommand();
  // C-FIND, C-MOVE and C-GET, inside a cancel scope watched for the peer's departure:
  // a cancelled request gets no response; an A-ABORT is sent and false returned.
  bool DispatchCancellable();
  // Encodes the response (and the data set when given) and sends it on the context.
  bool SendResponse(const TDicomMessage& response, TDicomDataset* dataset);
  TDicomMessage ResponseTo(TDimseCommand command, TDimseStatus status) const;
  void SendCEchoResponse(TDimseStatus status);
  void SendCStoreResponse(TDimseStatus status);
  void SendCFindResponse(TDimseStatus status);
  void SendCGetResponse(TDimseStatus status);
  void SendCMoveResponse(TDimseStatus status);
  bool SendPendingResponse(TDimseCommand command);
  // The accepted context of the SOP class in syntax ts, else the first accepted one; 0 when none.
  uint8_t StoreContextFor(const std::string& sopClassUID, TTransferSyntax ts) const;
  // Sends the C-STORE-RQ with the encoded data set on the context and awaits its response.
  TDimseSendStatus SendCStoreRequest(uint8_t context, const std::string& sopClassUID,
                                     const std::string& sopInstanceUID, TStream& data, bool& Cancelled);
  void SendNEventReportResponse(TDimseStatus status, TDicomDataset* out);
  void SendNGetResponse(TDimseStatus status, TDicomDataset* out);
  void SendNSetResponse(TDimseStatus status, TDicomDataset* out);
  void SendNActionResponse(TDimseStatus status, TDicomDataset* out);
  void SendNCreateResponse(TDimseStatus status, TDicomDataset* out);
  void SendNDeleteResponse(TDimseStatus status);
  void EndMessage();
  // One whole incoming message (its data set, if any, read and dropped); false
  // when nothing complete could be read.
  bool ReceiveMessage(TDicomMessage& message);
};

}  // namespace vexo
