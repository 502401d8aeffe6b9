#pragma once
// Instance availability notification (IHE RAD-49): the instances of one series that
// arrive within the quiet time of each other become one N-CREATE of the Instance
// Availability Notification SOP class to every subscribed DICOM node. Also the
// association set-up every DICOM notification worker shares.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dicom/DicomDataset.h"
#include "dicomnet/DicomClient.h"
#include "notify/EventHandler.h"

namespace vexo {

inline constexpr const char* kInstanceAvailabilitySOPClass = "1.2.840.10008.5.1.4.33";

// Points the client at the receiver (address, port, TLS with the job's trust, the two
// AE titles, the user identity of its DicomAuthType with the account's outbound
// passcode) and opens an association for the service. False with the worker's Status
// and ErrorMessage set when it could not: an authentication type above 2 is wtsError
// with unknownAuthText (no connection is tried), a failed association is
// wtsFailedToConnect with "Unable to connect. Receiver: " + the description.
bool ConnectNotifyReceiver(TDicomClient& client, TEventHandlerWorkerThread& worker, TDBInterface* db,
                           const TNotifySendOptions& options, const std::string& ownAETitle,
                           TDimseService service, TServiceClass serviceClass, const std::string& unknownAuthText);

// Runs the exchange on the open association and releases it, also when the exchange
// raises (the exception passes on). Status wtsOK when the exchange reports success,
// else wtsError with "Failed to send data. Receiver: " + the description.
void ExchangeWithNotifyReceiver(TDicomClient& client, TEventHandlerWorkerThread& worker,
                                const std::function<bool()>& exchange);

// A copy of the data set for one worker: encoding writes group lengths into the
// elements, so workers that send in parallel never share one.
std::unique_ptr<TDicomDataset> CopyNotifyDataset(TDicomDataset& source);

class TInstanceAvailableEventHandler : public TCustomEventHandler {
 public:
  // After each instance the job waits this long for the next one of its series.
  static constexpr double kQuietTimeDays = 10.0 / 86400;

  explicit TInstanceAvailableEventHandler(const TClock& clock = TClock::System());
  std::string GetReceiverIHEID(const std::string& table, const TBaseDataset& row) override;
  bool MatchesDataset(const std::string& table, const TBaseDataset& row) override;
  void AddDataset(const std::string& table, const TBaseDataset& row) override;
  size_t RunWorkers(TWorkerPool& pool) override;

  TDicomDataset& Notification() { return *notification_; }
  const std::string& StudyUID() const { return studyUID_; }

 protected:
  std::unique_ptr<TEventHandlerWorkerThread> CreateWorker(const TReceiver& receiver) override;

 private:
  std::vector<std::string> seriesUIDs_;
  std::unique_ptr<TDicomDataset> notification_;
  std::string studyUID_;
  std::string sopInstanceUID_;
};

class TInstanceAvailableThread : public TEventHandlerWorkerThread {
 public:
  TInstanceAvailableThread(std::unique_ptr<TDicomDataset> dataset, std::string sopInstanceUID, std::string ownAETitle,
                           TDBInterface* db, TNotifySendOptions options)
      : dataset_(std::move(dataset)),
        sopInstanceUID_(std::move(sopInstanceUID)),
        ownAETitle_(std::move(ownAETitle)),
        db_(db),
        options_(std::move(options)) {}
  std::string ClassName() const override { return "TInstanceAvailableThread"; }

 protected:
  void SendData() override;

 private:
  std::unique_ptr<TDicomDataset> dataset_;
  std::string sopInstanceUID_, ownAETitle_;
  TDBInterface* db_;
  TNotifySendOptions options_;
};

}  // namespace vexo
