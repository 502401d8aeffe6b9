#pragma once
// Procedure step forwarding: a stored MPPS or GP-PPS row goes unchanged to the
// subscribed DICOM nodes, a new row by N-CREATE and an updated one by N-SET. The GP-SPS
// forwarder serves no transaction, so no node can subscribe to it and it never makes
// a job. Every row makes its own job, which starts on the hub's next pass.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "dicom/DicomDataset.h"
#include "notify/EventHandler.h"

namespace vexo {

inline constexpr const char* kMPPSSOPClass = "1.2.840.10008.3.1.2.3.3";
inline constexpr const char* kGPSPSSOPClass = "1.2.840.10008.5.1.4.32.2";
inline constexpr const char* kGPPPSSOPClass = "1.2.840.10008.5.1.4.32.3";

class TProcedureStepEventHandler : public TCustomEventHandler {
 public:
  // Loads the row's stored data set (explicit VR little endian); the SOP Instance UID
  // is its (0008,0018). A data set that cannot be read raises ENotifyException.
  void AddDataset(const std::string& table, const TBaseDataset& row) override;

  std::string SOPClassUID;
  std::string SOPInstanceUID;

 protected:
  TProcedureStepEventHandler(const TClock& clock, const char* name, const char* table, const char* sopClass);
  std::unique_ptr<TEventHandlerWorkerThread> CreateWorker(const TReceiver& receiver) override;

 private:
  std::unique_ptr<TDicomDataset> stepDataset_;
};

class TMPPSEventHandler : public TProcedureStepEventHandler {
 public:
  explicit TMPPSEventHandler(const TClock& clock = TClock::System());
  // By the user type of the account whose AE title is the performed station's:
  // a modality (also when unknown) "RAD-6" / "RAD-7", a creator of steps
  // "RAD-20" / "RAD-21" (insert / update); HL7 applications and patients none.
  std::string GetReceiverIHEID(const std::string& table, const TBaseDataset& row) override;
};

class TGPSPSEventHandler : public TProcedureStepEventHandler {
 public:
  explicit TGPSPSEventHandler(const TClock& clock = TClock::System());
};

class TGPPPSEventHandler : public TProcedureStepEventHandler {
 public:
  explicit TGPPPSEventHandler(const TClock& clock = TClock::System());
  std::string GetReceiverIHEID(const std::string& table, const TBaseDataset& row) override;
};

// The sends of one step to one node go out in the order their jobs started (the
// order the rows were written): the hub may run the job of an insert and the job of
// the update that followed it at the same time, and a receiver refuses an N-SET of
// a step it has not yet been given. A worker takes its turn when it is made (on the
// hub thread, in the order the pool will run the workers) and waits for it before
// it connects; a worker that ends, or is freed without running, passes the turn on.
class TStepSendOrder {
 public:
  uint64_t TakeTurn(const std::string& key);
  void WaitForTurn(const std::string& key, uint64_t turn);
  void TurnDone(const std::string& key, uint64_t turn);
  // Workers waiting for their turn now.
  size_t WaitingCount();

 private:
  struct TQueue {
    uint64_t next = 0, current = 0;
    std::set<uint64_t> done;  // ended out of order, ahead of current
  };
  std::mutex lock_;
  std::condition_variable changed_;
  std::map<std::string, TQueue> queues_;
  size_t waiting_ = 0;
};

// The process-wide order of the procedure step sends.
TStepSendOrder& StepSendOrder();

class TProcedureStepThread : public TEventHandlerWorkerThread {
 public:
  // Takes the worker's turn for the step at its node (none without a SOP Instance UID).
  TProcedureStepThread(const TReceiver& receiver, std::unique_ptr<TDicomDataset> dataset, TEventMode mode,
                       std::string ownAETitle, std::string sopClassUID, std::string sopInstanceUID,
                       TDBInterface* db, TNotifySendOptions options);
  // Passes the turn on.
  ~TProcedureStepThread() override;
  std::string ClassName() const override { return "TProcedureStepThread"; }

 protected:
  void SendData() override;

 private:
  void SendStep();

  std::string orderKey_;
  uint64_t turn_ = 0;
  std::unique_ptr<TDicomDataset> dataset_;
  TEventMode mode_;
  std::string ownAETitle_, sopClassUID_, sopInstanceUID_;
  TDBInterface* db_;
  TNotifySendOptions options_;
};

}  // namespace vexo
