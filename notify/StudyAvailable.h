#pragma once
// The study-available message (this system's own transaction "PrivateHL7-1"): a new
// study row starts a job that its first series and instance rows join; the job loads
// one stored image of the study, maps it into an ORM^O01 with a ZDS segment and sends
// it over MLLP to every subscribed HL7 application.
#include <memory>
#include <string>

#include "dicom/FileDicomDataset.h"
#include "hl7/HL7DataTypes.h"
#include "notify/EventHandler.h"

namespace vexo {

class THL7StudyAvailableEventHandler : public TCustomEventHandler {
 public:
  // How long a study row waits for its first instance.
  static constexpr double kStudyWaitDays = 10.0 / 86400;
  // How long the job waits after an instance row: the storage writes an image's file
  // while its row is inserted, so the file may not be there at the moment of the row.
  static constexpr double kInstanceSettleDays = 2.0 / 86400;

  explicit THL7StudyAvailableEventHandler(const TClock& clock = TClock::System());
  std::string GetReceiverIHEID(const std::string& table, const TBaseDataset& row) override;
  bool MatchesDataset(const std::string& table, const TBaseDataset& row) override;
  void AddDataset(const std::string& table, const TBaseDataset& row) override;
  // Loads an image of the study and builds the message on the hub thread; raises
  // when either fails (no worker starts then).
  size_t RunWorkers(TWorkerPool& pool) override;

  THL7Message Message;
  std::string StudyUID, Modality, SeriesUID;

 protected:
  std::unique_ptr<TEventHandlerWorkerThread> CreateWorker(const TReceiver& receiver) override;

 private:
  void LoadFirstInstance();
  std::unique_ptr<TFileDicomDataset> firstInstance_;
};

class THL7StudyAvailableThread : public TEventHandlerWorkerThread {
 public:
  explicit THL7StudyAvailableThread(TNotifySendOptions options) : options_(std::move(options)) {}
  std::string ClassName() const override { return "THL7StudyAvailableThread"; }
  THL7Message Message;

 protected:
  void SendData() override;

 private:
  TNotifySendOptions options_;
};

}  // namespace vexo
