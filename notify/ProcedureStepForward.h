#pragma once
// Procedure step forwarding: a stored MPPS or GP-PPS row goes unchanged to the
// subscribed DICOM nodes, a new row by N-CREATE and an updated one by N-SET. The GP-SPS
// forwarder serves no transaction, so no node can subscribe to it and it never makes
// a job. Every row makes its own job, which starts on the hub's next pass.
#include <memory>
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

class TProcedureStepThread : public TEventHandlerWorkerThread {
 public:
  TProcedureStepThread(std::unique_ptr<TDicomDataset> dataset, TEventMode mode, std::string ownAETitle,
                       std::string sopClassUID, std::string sopInstanceUID, TDBInterface* db,
                       TNotifySendOptions options)
      : dataset_(std::move(dataset)),
        mode_(mode),
        ownAETitle_(std::move(ownAETitle)),
        sopClassUID_(std::move(sopClassUID)),
        sopInstanceUID_(std::move(sopInstanceUID)),
        db_(db),
        options_(std::move(options)) {}
  std::string ClassName() const override { return "TProcedureStepThread"; }

 protected:
  void SendData() override;

 private:
  std::unique_ptr<TDicomDataset> dataset_;
  TEventMode mode_;
  std::string ownAETitle_, sopClassUID_, sopInstanceUID_;
  TDBInterface* db_;
  TNotifySendOptions options_;
};

}  // namespace vexo
