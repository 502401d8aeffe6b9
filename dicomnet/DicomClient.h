#pragma once
// The system's DICOM service user: which presentation contexts to propose for
// a service, message ids, C-ECHO, C-STORE (bytes as they are, or a loaded
// object converted to the accepted transfer syntax), C-FIND, C-GET and C-MOVE
// with pending responses and cancel, and the six N-operations. Commands travel
// in implicit VR little endian, data sets in the syntax accepted on the
// context used. Transport and decoder exceptions reach the caller.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dicom/DicomDataset.h"
#include "dicom/FileDicomDataset.h"
#include "dicom/QueryRetrieve.h"
#include "dicomnet/DULClient.h"
#include "dicomnet/DicomMessage.h"
#include "dicomnet/DicomNetException.h"
#include "dicomnet/PixelDataConverter.h"

namespace vexo {

VEXO_DECLARE_EXCEPTION(EDicomClientException, EDicomException);

enum TDimseService : uint8_t {
  dsCStore,
  dsCGet,
  dsCMove,
  dsCFind,
  dsCEcho,
  dsNEventReport,
  dsNGet,
  dsNSet,
  dsNAction,
  dsNCreate,
  dsNDelete,
  dsNONE,
};

enum TServiceClass : uint8_t {
  scVerification,
  scStorage,
  scQueryRetrieve,
  scProcedureStep,
  scBasicWorklist,
  scHangingProtocolStorage,
  scHangingProtocolQueryRetrieve,
  scModalityWorklistManagementService,
  scGeneralWorklistManagementService,
  scStorageCommit,
  scInstanceAvailable,
  scNONE,
};

enum TDicomClientStepStatus : uint8_t {
  dcssStarted,
  dcssFailedToSendDUL,
  dcssFailedToReceiveDUL,
  dcssConnecting,
  dcssConnected,
  dcssFailedConnecting,
  dcssFailedUnknownTransferSyntax,
  dcssStoring,
  dcssDecoding,
  dcssFailedDecoding,
  dcssDecoded,
  dcssEncoding,
  dcssFailedEncoding,
  dcssEndoded,
};
extern const char* const StepStatusText[14];

// Data: the received data set in TransferSyntax (no meta header), at its start.
using TCStoreNotifyEvent = std::function<void(TStream& Data, TTransferSyntax TransferSyntax,
                                              const std::string& SOPClassUID, const std::string& SOPInstanceUID,
                                              bool& Saved)>;
using TDicomMessageEvent = std::function<void(TDicomMessage& Msg, bool& Cancel)>;
// Data stays owned by the result list.
using TDicomFindEvent = std::function<void(TDicomDataset& Data, bool& Cancel)>;

class TDicomClient : public TDULClient {
 public:
  TDicomClient();
  ~TDicomClient() override;

  uint32_t MessageCounter = 0;
  int32_t ExplicitContextID = -1;
  std::string LastErrorComment;
  TDimseStatus LastStatus = DSSuccess;
  TDicomClientStepStatus StepStatus = dcssStarted;
  TDicomMessageEvent OnProgress;
  TCStoreNotifyEvent OnStoreData;
  TDicomFindEvent OnFindData;

  // 1 .. 65535, then 1 again.
  uint16_t NextMessageID();
  // Proposes the service's contexts (an explicit one first when given; the
  // list takes it) and connects. getSOPClasses must be given exactly for dsCGet.
  bool ConnectForService(TDimseService service, TServiceClass serviceClass,
                         std::unique_ptr<TRQPresantationContext> explicitContext, bool addDefaultContexts,
                         const std::vector<std::string>* getSOPClasses);

  bool Echo();
  // One C-STORE of bytes already in the context's accepted syntax, from Data's position.
  TDimseStatus Store(uint8_t contextID, const std::string& sopClassUID, const std::string& sopInstanceUID,
                     TStream& data);
  // C-STORE of a loaded object, converted to the accepted syntax as needed; the
  // object keeps the conversion.
  virtual TDimseStatus StoreDataset(TFileDicomDataset& dataset);
  // The same on a given accepted context.
  TDimseStatus StoreDatasetOn(TFileDicomDataset& dataset, uint8_t contextID);
  // What StoreDataset converts pixel data with; without one, only objects without
  // pixel data change syntax.
  void SetPixelDataConverter(std::shared_ptr<TPixelDataConverter> converter) {
    pixelDataConverter_ = std::move(converter);
  }

  bool Find(TDicomQRDataset& query, TDatasetList& results);
  bool Get(TDicomQRDataset& query);
  bool Move(TDicomQRDataset& query, const std::string& destination);

  TDimseStatus NEventReport(const std::string& sopClassUID, const std::string& sopInstanceUID, uint16_t eventTypeID,
                            TDicomDataset* eventInformation, TDicomDataset* reply,
                            const std::string& contextSOPClassUID = std::string());
  bool NGet(const std::string& sopClassUID, const std::string& sopInstanceUID,
            const std::vector<uint32_t>& attributeIdentifiers, TDicomDataset* reply,
            const std::string& contextSOPClassUID = std::string());
  bool NSet(const std::string& sopClassUID, const std::string& sopInstanceUID, TDicomDataset& modification,
            TDicomDataset* reply, const std::string& contextSOPClassUID = std::string());
  bool NAction(const std::string& sopClassUID, const std::string& sopInstanceUID, uint16_t actionTypeID,
               TDicomDataset* actionInformation, TDicomDataset* reply,
               const std::string& contextSOPClassUID = std::string());
  bool NCreate(const std::string& sopClassUID, std::string& sopInstanceUID, TDicomDataset* attributes,
               TDicomDataset* reply, const std::string& contextSOPClassUID = std::string());
  bool NDelete(const std::string& sopClassUID, const std::string& sopInstanceUID,
               const std::string& contextSOPClassUID = std::string());

 protected:
  void CheckConnected() const;
  void BeginOperation();
  // Encodes and sends a command with an optional data set in ts.
  bool SendMessage(const TDicomMessage& msg, TDicomDataset* data, TTransferSyntax ts, uint8_t contextID);
  // Receives one command and, when it announces one that did not come with it,
  // its data set. False when the receive failed.
  bool ReceiveMessage(TDicomMessage& msg, TMemoryStream& data, uint8_t& contextID);
  bool SendCancel(uint16_t messageID, uint8_t contextID);

 private:
  std::shared_ptr<TPixelDataConverter> pixelDataConverter_;

  // The N-operation exchange; true when a matching response came.
  bool NExchange(TDicomMessage& request, TDimseCommand expected, const std::string& abstractSyntax,
                 TDicomDataset* requestData, TDicomDataset* reply, TDicomMessage& response);
  bool Retrieve(TDicomQRDataset& query, TDimseCommand command, const std::string& destination);
};

}  // namespace vexo
