#pragma once
// HL7 filler order management (IHE RAD-3): an ORM^O01 of version 2.3.1 to every
// subscribed HL7 application when a scheduled procedure step is created (new order,
// ORC-1 "SN") or deleted (cancelled order, "OC"), and when a modality performed
// procedure step is created or updated (status update, "SC"). The placer order
// number that a receiver answers to a new order is stored in the imaging service
// request. Also the sending steps the study-available message shares.
#include <memory>
#include <string>

#include "hl7/HL7DataTypes.h"
#include "hl7/MLLPClient.h"
#include "notify/EventHandler.h"

namespace vexo {

VEXO_DECLARE_EXCEPTION(ENotifyHL7Exception, ENotifyException);

enum THL7FillerOrderManagmentType { fomtNewOrder, fomtCancelledOrder, fomtStatusUpdate };

// MSH of an outgoing notification (sending application and facility, time stamp,
// "ORM^O01^ORM_O01", a new control ID, "P", "2.3.1") appended to the message.
void AppendNotifyMSH(THL7Message& message, const std::string& application, const std::string& facility,
                     TDateTime now);
// A new segment from the segment dictionary, appended; the segment.
THL7Segment& AppendNotifySegment(THL7Message& message, const char* id);

// What a worker sends: its own copy of the job's message, written as ER7 and parsed
// again. False with the worker's status wtsError and the text when either step fails.
bool CopyNotifyMessage(THL7Message& source, THL7Message& copy, TEventHandlerWorkerThread& worker);

// Steps every HL7 notification worker shares: MSH-5 and MSH-6 from the receiver,
// connect (wtsFailedToConnect, "Unable to connect. " + the description) and send.
// True when the receiver accepted; otherwise Status and ErrorMessage are set, a
// refused message with "Failed to send HL7 message (" + transaction + ")...", the
// receiver's values, the client's error text and the raw acknowledgement when it
// carried an error.
bool SendNotifyMessage(THL7NetClient& client, THL7Message& message, TEventHandlerWorkerThread& worker,
                       const TNotifySendOptions& options, const std::string& transaction);

class THL7FillerOrderManagmentEventHandler : public TCustomEventHandler {
 public:
  explicit THL7FillerOrderManagmentEventHandler(const TClock& clock = TClock::System());
  std::string GetReceiverIHEID(const std::string& table, const TBaseDataset& row) override;
  std::string GetDeleteReceiverIHEID() override { return "RAD-3"; }
  void AddDataset(const std::string& table, const TBaseDataset& row) override;
  // Starts nothing unless a message was prepared.
  size_t RunWorkers(TWorkerPool& pool) override;

  THL7Message Message;
  bool Ready = false;
  std::string AccessionNumber;
  THL7FillerOrderManagmentType OrderType = fomtNewOrder;

 protected:
  std::unique_ptr<TEventHandlerWorkerThread> CreateWorker(const TReceiver& receiver) override;

 private:
  void BuildHeader();
  void PrepareOrder(const TBaseDataset& step, THL7FillerOrderManagmentType type);
  void PrepareStatusUpdate(const TBaseDataset& mpps);
  // The step's data set merged with its requested procedure, service request, patient
  // and visit (earlier sources win); nullptr without the whole chain up to the patient.
  std::unique_ptr<TDicomDataset> BuildWorklistDataset(const TBaseDataset& step);
  void Warning(const std::string& text) const;
};

class THL7FillerOrderManagmentThread : public TEventHandlerWorkerThread {
 public:
  THL7FillerOrderManagmentThread(TDBInterface* db, THL7FillerOrderManagmentType orderType,
                                 std::string accessionNumber, TNotifySendOptions options)
      : db_(db), orderType_(orderType), accessionNumber_(std::move(accessionNumber)), options_(std::move(options)) {}
  std::string ClassName() const override { return "THL7FillerOrderManagmentThread"; }
  THL7Message Message;

 protected:
  void SendData() override;

 private:
  // The request of the accession number takes the placer order number: only
  // (0040,2016) of its stored data set and its column change, every other column
  // (the broker's links among them) stays as it was.
  bool StorePlacerOrderNumber(const std::string& placer);

  TDBInterface* db_;
  THL7FillerOrderManagmentType orderType_;
  std::string accessionNumber_;
  TNotifySendOptions options_;
};

}  // namespace vexo
