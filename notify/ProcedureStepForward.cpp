/*
 * Forwards stored procedure steps to DICOM receivers, as N-CREATE when the step is created and
 * N-SET when it is updated. The handler loads the step from its table row, then gives each worker
 * its own copy together with the UIDs and send options. Workers for the same receiver and step
 * must send in the order they were constructed, so each takes a numbered turn in its constructor,
 * waits for it before sending and reports it done afterwards. The turns live in one process-wide
 * object shared by the worker threads.
 */
#include "notify/ProcedureStepForward.h"

#include "db/DatasetDBMap.h"
#include "db/RowRecord.h"
#include "dicom/DicomTags.h"
#include "dicomnet/DicomClient.h"
#include "notify/InstanceAvailability.h"

namespace vexo {

namespace {

}  // namespace

TProcedureStepEventHandler::TProcedureStepEventHandler(const TClock& clock, const char* name, const char* table,
                                                       const char* sopClass)
    : TCustomEventHandler(clock), SOPClassUID(sopClass) {
  Name = name;
  CreateTables = ListenTables = {table};
  EventModes = {nmCreate, nmWrite};
  OutProtocol = opDICOM;
}

void TProcedureStepEventHandler::AddDataset(const std::string&, const TBaseDataset& row) {
  stepDataset_ = LoadDicomDatasetFromColumn(row, "dicomdataset");
  // With no dataset loaded, an empty one stands in, so the lookup below finds no UID and
  // CreateWorker still has something to copy.
  if (!stepDataset_) stepDataset_ = std::make_unique<TDicomDataset>();
  if (stepDataset_->Status == DdsFailed) throw ENotifyException("The stored procedure step cannot be read.");
  TDataElement* uid = stepDataset_->FindElement(tagSOPInstanceUID);
  if (uid && uid->GetCount() > 0) SOPInstanceUID = uid->GetAsString(0);
}

std::unique_ptr<TEventHandlerWorkerThread> TProcedureStepEventHandler::CreateWorker(const TReceiver& receiver) {
  if (!stepDataset_) return nullptr;
  return std::make_unique<TProcedureStepThread>(receiver, CopyNotifyDataset(*stepDataset_), EventMode, AETitle,
                                                SOPClassUID, SOPInstanceUID, DBInterface, SendOptions);
}

TMPPSEventHandler::TMPPSEventHandler(const TClock& clock)
    : TProcedureStepEventHandler(clock, "MPPS Forwarder", "mpps", kMPPSSOPClass) {
  IHEIDs = {"RAD-6", "RAD-7", "RAD-20", "RAD-21"};
  IHEDescriptions = {"Modality Procedure Step In Progress", "Modality Procedure Step Completed/Discontinued",
                     "Creator Procedure Step In Progress", "Creator Procedure Step Completed"};
}

// Picks the transaction from the user type of the station in the row and the event mode. A station
// stored as "Physician" gives RAD-20 on create and RAD-21 on write. An empty station, an unknown
// user or an unlisted type keeps the modality default, RAD-6 or RAD-7.
std::string TMPPSEventHandler::GetReceiverIHEID(const std::string&, const TBaseDataset& row) {
  std::string type = "DICOMModality";
  const std::string station = RowFieldText(row, "dcm400241");
  if (!station.empty() && DBInterface) {
    if (auto user = DBInterface->GetDatasetByFields("users", {"aetitle"}, {station})) {
      const std::string stored = RowFieldText(*user, "usertype");
      for (const char* name :
           {"CommonUser", "DicomPrinter", "DicomBurner", "Physician", "DICOMModality", "HL7Application", "Patient"})
        if (stored == name) type = name;
    }
  }
  if (type == "HL7Application" || type == "Patient") return "";
  const bool creator = type != "DICOMModality";
  if (EventMode == nmCreate) return creator ? "RAD-20" : "RAD-6";
  return creator ? "RAD-21" : "RAD-7";
}

TGPSPSEventHandler::TGPSPSEventHandler(const TClock& clock)
    : TProcedureStepEventHandler(clock, "GPSPS Forwarder", "gpsps", kGPSPSSOPClass) {}

TGPPPSEventHandler::TGPPPSEventHandler(const TClock& clock)
    : TProcedureStepEventHandler(clock, "GPPPS Forwarder", "gppps", kGPPPSSOPClass) {
  IHEIDs = {"RAD-42"};
  IHEDescriptions = {"Performed Work Status Update"};
}

std::string TGPPPSEventHandler::GetReceiverIHEID(const std::string&, const TBaseDataset&) { return "RAD-42"; }

uint64_t TStepSendOrder::TakeTurn(const std::string& key) {
  std::lock_guard<std::mutex> guard(lock_);
  return queues_[key].next++;
}

void TStepSendOrder::WaitForTurn(const std::string& key, uint64_t turn) {
  std::unique_lock<std::mutex> lk(lock_);
  ++waiting_;
  // The queue is looked up again on each wake-up, since other keys may be added or erased while
  // the lock is released.
  changed_.wait(lk, [&] { return queues_[key].current == turn; });
  --waiting_;
}

// Turns may finish out of order, as when a worker is destroyed before it sends. With current at 4,
// finishing 5 only records it; finishing 4 then moves current past both to 6. Call it once per
// turn, because the queue may already be gone afterwards.
void TStepSendOrder::TurnDone(const std::string& key, uint64_t turn) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    TQueue& q = queues_[key];
    q.done.insert(turn);
    while (q.done.erase(q.current)) ++q.current;
    // No turn is outstanding, so the entry is dropped to keep the map from growing; the next
    // TakeTurn for this key starts a new queue.
    if (q.current == q.next) queues_.erase(key);
  }
  // All keys share one condition variable, so waking a single thread could pick one whose turn has
  // not come and leave the right one asleep.
  changed_.notify_all();
}

size_t TStepSendOrder::WaitingCount() {
  std::lock_guard<std::mutex> guard(lock_);
  return waiting_;
}

TStepSendOrder& StepSendOrder() {
  static TStepSendOrder& order = *new TStepSendOrder();  // workers may outlast main
  return order;
}

TProcedureStepThread::TProcedureStepThread(const TReceiver& receiver, std::unique_ptr<TDicomDataset> dataset,
                                           TEventMode mode, std::string ownAETitle, std::string sopClassUID,
                                           std::string sopInstanceUID, TDBInterface* db, TNotifySendOptions options)
    : dataset_(std::move(dataset)),
      mode_(mode),
      ownAETitle_(std::move(ownAETitle)),
      sopClassUID_(std::move(sopClassUID)),
      sopInstanceUID_(std::move(sopInstanceUID)),
      db_(db),
      options_(std::move(options)) {
  // Without an instance UID there is nothing to order by; the key stays empty and the step is sent
  // without waiting.
  if (sopInstanceUID_.empty()) return;
  // The receiver is part of the key, so a slow receiver does not hold up the same step for others.
  orderKey_ = receiver.ID + "|" + sopInstanceUID_;
  turn_ = StepSendOrder().TakeTurn(orderKey_);
}

// Gives up the turn of a worker that never got to send, which would otherwise block later turns
// for good.
TProcedureStepThread::~TProcedureStepThread() {
  if (!orderKey_.empty()) StepSendOrder().TurnDone(orderKey_, turn_);
}

void TProcedureStepThread::SendData() {
  if (orderKey_.empty()) return SendStep();
  StepSendOrder().WaitForTurn(orderKey_, turn_);
  try {
    SendStep();
  } catch (...) {
    // The turn ends on failure too, so later updates still go out. Clearing the key stops the
    // destructor from reporting the same turn twice.
    StepSendOrder().TurnDone(orderKey_, turn_);
    orderKey_.clear();
    throw;
  }
  StepSendOrder().TurnDone(orderKey_, turn_);
  orderKey_.clear();
}

void TProcedureStepThread::SendStep() {
  // Rejected before connecting, so the code below can treat any mode other than nmCreate as an
  // update.
  if (mode_ != nmCreate && mode_ != nmWrite) {
    Status = wtsError;
    ErrorMessage = "Unsupported event mode.";
    return;
  }
  TDicomClient client;
  if (!ConnectNotifyReceiver(client, *this, db_, options_, ownAETitle_, mode_ == nmCreate ? dsNCreate : dsNSet,
                             scProcedureStep, "Unknown user authentification type. " + Receiver().GetDescription()))
    return;
  ExchangeWithNotifyReceiver(client, *this, [&] {
    TDicomDataset reply;
    if (mode_ == nmWrite) return client.NSet(sopClassUID_, sopInstanceUID_, *dataset_, &reply);
    // NCreate gets a local copy, leaving the member untouched whatever the call does with its
    // argument.
    std::string uid = sopInstanceUID_;
    return client.NCreate(sopClassUID_, uid, dataset_.get(), &reply);
  });
}

}  // namespace vexo
