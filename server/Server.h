#pragma once
// The server object: owns the controllers (database facade, storage controller,
// listeners and jobs), brings them up in a fixed order, stops them in a fixed order,
// and replaces them on a reload request.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/DBInterface.h"
#include "db/RepCommunication.h"

namespace vexo {

class TStorageControler;
class TUserNotifier;
class TWorklistBroker;
class TAutoRoutingControl;
class TDicomControl;
class THL7Control;
class TWebServer;
class TAutoDicomImporter;
class TFastStorageImporter;
class TOldDataRemover;
class TSecondaryStoreMover;
class TStatitictsCollector;
class TRadiationExposureMonitor;
class TDBPreviewCreator;

using TServerRestartEvent = std::function<void(void* sender, TServerResetType resetType)>;

class TServer {
 public:
  static constexpr long kDBRetryDelayMs = 1000;

  // args: the command line without the program name.
  explicit TServer(std::vector<std::string> args);
  ~TServer();
  TServer(const TServer&) = delete;
  TServer& operator=(const TServer&) = delete;

  bool Activate();
  // Stops everything. The web listeners stay open to the end and answer every request
  // 503 with Retry-After meanwhile (the writing requests the stop waits for excepted);
  // the log names those requests at once and again at every interval.
  bool Deactivate();
  // Deactivates and activates again; the old web listeners answer 503 until the new
  // ones are made.
  bool Restart();

  // Handed to every web server; runs on a worker thread and only records the wish.
  void OnReloadRequest(void* sender, TServerResetType resetType);
  TServerRestartEvent ReloadHandler();
  bool ReloadRequested() const { return reloadRequested_.load(); }
  TServerResetType PendingReset() const { return pendingReset_.load(); }

  // The waits between database tries: returns false when the server is to stop, which
  // ends the retries. Default: a plain sleep that never stops.
  void SetRetryWait(std::function<bool(long ms)> wait) { retryWait_ = std::move(wait); }
  // Whether the server has been told to stop (the daemon's stop: SIGTERM, SIGINT). A
  // start that sees it ends before any listener opens, and the start's completion of
  // left work ends after the file in hand (the rest at the next start). Default: never.
  void SetStopRequested(std::function<bool()> stopRequested) { stopRequested_ = std::move(stopRequested); }
  void SetDBRetryDelay(long ms) { dbRetryDelayMs_ = ms; }
  // Pause between two passes of the importers over their folders.
  void SetImporterPollInterval(long ms) { importerPollMs_ = ms; }
  // Pause between two passes of the periodic storage jobs (statistics, dose monitor,
  // mover) and before the statistics' first pass; 0 keeps each job's own.
  void SetJobPassInterval(long ms) { jobPassMs_ = ms; }
  // Time between two maintenance runs of replication; 0 keeps the configured minutes.
  void SetReplicationMaintenanceInterval(long ms) { repMaintenanceMs_ = ms; }
  // How long the start waits for the peers' table structures; 0 keeps the 5 s.
  void SetReplicationStructureTimeout(long ms) { repStructureMs_ = ms; }
  // The preview creator's clock (tests move it past the wait for complete series).
  void SetPreviewClock(const TClock* clock) { previewClock_ = clock; }
  // How often a stop that waits for writing requests names them again in the log.
  void SetWritingWaitLogInterval(long ms) { writingWaitLogMs_ = ms; }

  TDBInterface* DB() const { return db_.get(); }
  TStorageControler* StorageControler() const { return storage_.get(); }
  // The notification hub; attached to the database facade while the server is active.
  TUserNotifier* Notifier() const { return notifier_.get(); }
  TWorklistBroker* WorklistBroker() const { return worklistBroker_.get(); }
  // The auto routing control, an observer of the hub while the server is active; or null.
  TAutoRoutingControl* AutoRouting() const { return autoRouting_.get(); }
  const std::string& ConfigFileName() const { return configFile_; }
  const std::vector<std::unique_ptr<TDicomControl>>& DicomControls() const { return dicomControls_; }
  // The HL7 receiver ("HL7/Enabled"), or null.
  THL7Control* HL7Control() const { return hl7Control_.get(); }
  const std::vector<std::unique_ptr<TWebServer>>& WebServers() const { return webServers_; }
  // The running preview creator ("Dicom/Preview"), or null; every saver is handed it.
  std::shared_ptr<TDBPreviewCreator> PreviewCreator() const { return previewCreator_; }

  static void LogProgramException(const std::exception* e);
  static std::string FindWebLayout();
  static void CleanTempDirectory();
  // Where the first administrator's password is written when the database is created.
  static std::string AdminPasswordFile();
  // This server's identity among replicating servers, made at its first start and kept
  // in the data folder (not in the database: a second server starts from a copy of
  // the first one's database); "" (logged) when it can be neither read nor kept.
  static std::string ServerIdentity();

 private:
  void CreateControllers();
  void FreeControllers();
  void ActivateDatabase(bool& success);
  void ActivateStorage();
  // The storage's background jobs; they stop before the storage controller is cleared.
  void ActivateStorageJobs(bool& success);
  void StopStorageJobs();
  // The long jobs started from pages and REST calls (sends, prints, e-mails, ...):
  // they read the database and the storage through raw pointers, and some never look
  // at a cancel, so the stop waits for each before either goes.
  void StopMaintenanceJobs();
  void ActivatePreviewCreator(bool& success);
  void StopPreviewCreator();
  void ActivateWeb();
  // Deactivate; a restart keeps the web listeners answering 503 (heldWebServers_).
  bool StopServices(bool keepWebAnswering);
  // Stops the web listeners, those held over a restart too.
  void StopWebListeners();
  // True (logged) when the server is told to stop while it starts: the start ends.
  bool StartStopped();
  bool StopRequested() const { return stopRequested_ && stopRequested_(); }
  // The stop's wait for the requests it found running: those that write to their end,
  // named in the log every writingWaitLogMs_; those it cancelled as long as a web
  // listener waits for its workers. named: when the writers were last named.
  void WaitForRequestsOfTheStop(std::chrono::steady_clock::time_point named);
  void ActivateDicom();
  void ActivateHL7();
  void ActivateNotifier(bool& success);
  void FreeNotifier();
  void ActivateWorklistBroker(bool& success);
  void StopWorklistBroker();
  void ActivateAutoRouting(bool& success);
  void FreeAutoRouting();

  std::vector<std::string> args_;
  std::string configFile_;
  std::unique_ptr<TDBInterface> db_;
  TRepCommunication* repCommunication_ = nullptr;  // owned by db_: the peer side of replication
  std::unique_ptr<TReplicationTimer> repTimer_;    // maintenance ticks while the database is active
  std::unique_ptr<TStorageControler> storage_;
  std::unique_ptr<TUserNotifier> notifier_;
  std::unique_ptr<TWorklistBroker> worklistBroker_;
  std::unique_ptr<TAutoRoutingControl> autoRouting_;
  std::vector<std::unique_ptr<TWebServer>> webServers_;
  // The web listeners of the server before a restart, answering 503 until the new ones
  // are made (or the server stops).
  std::vector<std::unique_ptr<TWebServer>> heldWebServers_;
  std::vector<std::unique_ptr<TDicomControl>> dicomControls_;
  std::unique_ptr<THL7Control> hl7Control_;
  std::unique_ptr<TAutoDicomImporter> autoImporter_;
  std::unique_ptr<TFastStorageImporter> fastStorageImporter_;
  std::unique_ptr<TSecondaryStoreMover> secondaryStoreMover_;
  std::unique_ptr<TOldDataRemover> oldDataRemover_;
  std::unique_ptr<TStatitictsCollector> statisticsCollector_;
  std::unique_ptr<TRadiationExposureMonitor> doseMonitor_;
  // Shared with the savers (DICOM controls, importers): a save still running at a stop
  // queues into a creator whose thread has ended, never into a freed one.
  std::shared_ptr<TDBPreviewCreator> previewCreator_;
  const TClock* previewClock_ = nullptr;
  std::atomic<bool> reloadRequested_{false};
  std::atomic<TServerResetType> pendingReset_{srtNone};
  std::function<bool(long ms)> retryWait_;
  std::function<bool()> stopRequested_;
  long dbRetryDelayMs_ = kDBRetryDelayMs;
  long importerPollMs_ = 1000;
  long jobPassMs_ = 0;
  long repMaintenanceMs_ = 0;
  long repStructureMs_ = 0;
  std::atomic<long> writingWaitLogMs_{10000};
};

}  // namespace vexo
