#include "server/Server.h"

#include <dirent.h>
#include <execinfo.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "db/DBInterface.h"
#include "dicom/HugeStream.h"
#include "dicomctl/DicomControl.h"
#include "dicomctl/MoveDestination.h"
#include "notify/AutoRouting.h"
#include "notify/UserNotifier.h"
#include "notify/WorklistBroker.h"
#include "imaging/DataCache.h"
#include "hl7/HL7Control.h"
#include "imaging/VideoConverter.h"
#include "net/SmtpClient.h"
#include "db/AccessLog.h"
#include "base/MaintenanceThread.h"
#include "base/FileUtils.h"
#include "storage/DicomFileImporter.h"
#include "storage/PendingPatientFolders.h"
#include "storage/FileStorePaths.h"
#include "storage/OldDataRemover.h"
#include "storage/RadiationExposureMonitor.h"
#include "storage/StatisticsCollector.h"
#include "storage/StoredFileRewrites.h"
#include "storage/SecondaryStoreMover.h"
#include "storage/PreviewCreator.h"
#include "base/Log.h"
#include "base/MaintenanceThread.h"
#include "base/RequestCancel.h"
#include "base/Settings.h"
#include "base/StorageControler.h"
#include "base/StrUtils.h"
#include "base/Translate.h"
#include "session/SessionCache.h"
#include "storage/DiskFileStore.h"
#include "web/HttpThrd.h"
#include "web/WebServer.h"
#include "web/admin/AdminGroups.h"
#include "web/admin/AdminHelp.h"
#include "web/admin/AdminRouting.h"
#include "web/admin/AdminHtmlObject.h"
#include "web/admin/AdminSettings.h"
#include "web/admin/AdminUsers.h"
#include "web/admin/AdminWorklist.h"
#include "web/admin/AdminStatus.h"
#include "web/tools/ToolsHtmlObject.h"
#include "web/tools/TransferSyntaxPages.h"
#include "web/tools/IntegrityCheck.h"
#include "web/tools/PatientCleanup.h"
#include "web/tools/StorageManager.h"
#include "web/tools/WebSettingsHtmlObject.h"
#include "web/tools/ContextGroups.h"
#include "web/tools/LanguageEdit.h"
#include "web/tools/WorklistMappingRule.h"
#include "web/tools/DBEdit.h"
#include "web/tools/CertificatesManager.h"
#include "web/tools/FactoryReset.h"
#include "web/tools/AccessLogHtmlObject.h"
#include "web/tools/StatisticsHtmlObject.h"
#include "web/pacs/PacsDeletePages.h"
#include "web/pacs/PacsEditPages.h"
#include "web/pacs/PacsHtmlObject.h"
#include "web/pacs/PacsJobPages.h"
#include "web/pacs/PacsMovePages.h"
#include "web/pacs/PacsMoveRecords.h"
#include "web/pacs/PacsRemPage.h"
#include "web/pacs/PacsViewerHtmlObject.h"
#include "web/pacs/PatientManagePages.h"
#include "web/rest/DicomRS.h"
#include "web/rest/RESTHtmlObject.h"
#include "web/rest/WadoHtmlObject.h"
#include "web/ris/RISRootHtmlObject.h"

#ifndef VEXO_VERSION
#define VEXO_VERSION "0.0.0"
#endif

namespace vexo {

namespace {

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string WithDelimiter(const std::string& dir) { return (dir.empty() || dir.back() == '/') ? dir : dir + "/"; }

// Runs one activation step that has no handler of its own in the product: the
// failure is logged with the step's name and passed on, so that the server thread
// never ends without a trace.
template <typename F>
void UnprotectedStep(const char* name, F&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    ServerLog().ErrorFmt("Unable to activate %s. Message: %s", name, e.what());
    throw;
  }
}

}  // namespace

TServer::TServer(std::vector<std::string> args) : args_(std::move(args)) {
  pendingReset_ = srtNone;
  CreateControllers();
  reloadRequested_ = false;
}

TServer::~TServer() { FreeControllers(); }

// The key and certificate files of a TLS listener, resolved (the certificate only
// once the key was found); false, with the skip logged, when either is missing.
static bool ResolveListenerCertificates(const std::string& port, const std::string& keySetting,
                                        const std::string& certSetting, std::string& keyFile,
                                        std::string& certFile) {
  keyFile = FindCertificateFile(keySetting);
  if (!keyFile.empty()) certFile = FindCertificateFile(certSetting);
  if (!keyFile.empty() && !certFile.empty()) return true;
  ServerLog().ErrorFmt("Unable to find certificates. Skipping listening on port %s. Certificate files: (%s; %s).",
                       port.c_str(), keySetting.c_str(), certSetting.c_str());
  return false;
}

// One web server per configured instance. The page families (PACS, REST, ...) are
// registered in WebPageFamilies() by the program's start-up, each by its own call;
// a family not registered is absent from every page tree.
void TServer::ActivateWeb() {
  RegisterRESTFamily(SessionCache());
  RegisterDicomWSService();
  RegisterPACSFamily();
  PacsExtensions().RegisterChild("wado", {}, [](TPacsHtmlObject&) { return std::make_unique<TWadoHtmlObject>(); });
  RegisterPacsJobPages();
  RegisterPacsDeletePages();
  RegisterPacsMovePages();
  RegisterPacsEditPages();
  RegisterPacsViewer();
  RegisterRISFamily();
  RegisterPatientPages(SessionCache());
  RegisterAdminFamily();
  RegisterSettingsAdminPage();
  RegisterAdminUsersPage();
  RegisterAccountFamily();
  RegisterGroupAdminPages();
  RegisterHelpFamily();
  RegisterRoutingAdminPage();
  RegisterWorklistAdminPage();
  RegisterPacsRemPage();
  RegisterAllToolsLibraryPages();
  // The listeners of the server before a restart answered 503 until now: they go just
  // before the new ones take their ports.
  if (!heldWebServers_.empty()) {
    heldWebServers_.clear();
    ServerLog().Info("Stopped the web server of the restart.");
  }
  TSettings& settings = Settings();
  SetCustomQueryTimeLimit(settings.GetWebCustomQueryTimeout());
  int count = settings.GetWebServerCount();
  int64_t maxBody = GetWebMaxRequestBodySize(settings);
  TServerRestartEvent reload = ReloadHandler();
  for (int i = 0; i < count; ++i) {
    std::string keyFile, certFile;
    bool tls = settings.GetWebServerSSLEngine(i);
    if (tls && !ResolveListenerCertificates(settings.GetWebServerPort(i), settings.GetWebServerSSLCertificateKeyFile(i),
                                            settings.GetWebServerSSLCertificateFile(i), keyFile, certFile))
      continue;
    webServers_.push_back(std::make_unique<TWebServer>());
    TWebServer& web = *webServers_.back();
    web.SetBind(settings.GetWebServerBind(i));
    web.SetPort(settings.GetWebServerPort(i));
    web.SetLoginLayout(settings.GetWebLoginLayout());
    web.SetMaxRequestBodySize(maxBody);
    if (tls) {
      web.SetProtocol("https");
      web.SetPrivateKeyFile(keyFile);
      web.SetCertificateFile(certFile);
      if (web.PrivateKeyFile().empty()) ServerLog().ErrorFmt("Failed to find TLS private key file for web instance %d", i);
      if (web.CertificateFile().empty()) ServerLog().ErrorFmt("Failed to find TLS certificate file for web instance %d", i);
    }
    web.SetDataDir(WithDelimiter(settings.GetDataDir()));
    web.SetDB(db_.get());
    web.SetStorageControler(storage_.get());
    web.SetOnRestartRequest(
        [reload](void* sender, int mode) { reload(sender, static_cast<TServerResetType>(mode)); });
    if (!web.StartServer()) throw std::runtime_error(web.LastError());
  }
  ServerLog().Info("Activated web server.");
}

void TServer::ActivateDicom() {
  TSettings& settings = Settings();
  int count = settings.GetDicomServerCount();
  std::string failures;
  for (int i = 0; i < count; ++i) {
    std::string keyFile, certFile;
    if (settings.GetDicomServerSSLEngine(i) &&
        !ResolveListenerCertificates(settings.GetDicomServerPort(i), settings.GetDicomServerSSLCertificateKeyFile(i),
                                     settings.GetDicomServerSSLCertificateFile(i), keyFile, certFile))
      continue;
    dicomControls_.push_back(std::make_unique<TDicomControl>());
    TDicomControl& control = *dicomControls_.back();
    control.SetBind(settings.GetDicomServerBind(i));
    control.SetPort(settings.GetDicomServerPort(i));
    if (settings.GetDicomServerSSLEngine(i)) {
      control.SetPrivateKeyFile(keyFile);
      control.SetCertificateFile(certFile);
      if (control.GetPrivateKeyFile().empty())
        ServerLog().ErrorFmt("Failed to find TLS private key file for dicom instance %d", i);
      if (control.GetCertificateFile().empty())
        ServerLog().ErrorFmt("Failed to find TLS certificate file for dicom instance %d", i);
    }
    control.SetAETitle(settings.GetDicomAETitle());
    control.SetAETitle2(settings.GetDicomAETitle2());
    control.SetWatchdogIdentity(settings.GetDicomWatchdogIdentity());
    control.SetCompress(settings.GetDicomCompress());
    control.SetFastStorage(settings.GetDicomFastStorage());
    control.SetInsertDates(settings.GetDicomInsertDates());
    control.SetAcceptDuplicatedInstances(settings.GetDicomAcceptDuplicatedInstances());
    control.SetTestPatientsNameAndBirthdate(settings.GetDicomTestPatientsNameAndBirthdate());
    control.SetUseNewestAsMPPSSetWorkaround(settings.GetDicomUseNewestAsMPPSSetWorkaround());
    control.SetAutoAddUsers(settings.GetAutoAddUsers());
    control.SetStorageControler(storage_.get());
    control.SetPreviewQueue(previewCreator_);
    control.SetDB(db_.get());
    // A listener that cannot bind (a port another program holds) must not pass for
    // a running one: the others still start, and the activation reports the failure.
    if (!control.Start()) {
      const std::string reason = control.Server().LastError().empty() ? "not started" : control.Server().LastError();
      failures += (failures.empty() ? "" : "; ") + std::string("port ") +
                  settings.GetDicomServerPort(i) + ": " + reason;
    }
  }
  if (!failures.empty()) throw std::runtime_error(failures);
  ServerLog().Info("Activated dicom server.");
}

void TServer::ActivateHL7() {
  TSettings& settings = Settings();
  if (!settings.GetHL7Enabled()) {
    ServerLog().Info("HL7 server disabled by configuration.");
    return;
  }
  hl7Control_ = std::make_unique<THL7Control>();
  THL7Control& control = *hl7Control_;
  control.SetBind(settings.GetHL7Bind());
  control.SetPort(settings.GetHL7Port());
  control.SetApplicationName(settings.GetHL7ApplicationName());
  control.SetFacilityName(settings.GetHL7FacilityName());
  control.SetAutoAddUsers(settings.GetAutoAddUsers());
  control.SetDBInterface(db_.get());
  control.SetStorageControler(storage_.get());
  control.SetMappingRule(db_->Active() ? LoadWorklistMappingRule(*db_) : std::string());
  control.SetSaveIncomingMessage(settings.GetHL7SaveIncomingMessage());
  // Without a database the control stays idle; a listener that cannot start is an error.
  if (!control.Start() && db_->Active()) throw EServerException(control.Server().LastError());
  ServerLog().Info("Activated hl7 server.");
}

void TServer::CreateControllers() {
  auto peers = std::make_unique<TRepCommunication>();
  repCommunication_ = peers.get();
  db_ = std::make_unique<TDBInterface>(TClock::System(), std::move(peers));
  storage_ = std::make_unique<TStorageControler>();
  // The files of a series that the settling of its tree deletes here, which the deleting
  // server did not know, go where a local delete puts them.
  repCommunication_->SetSeriesFilesRemover([storage = storage_.get()](const std::string& url) {
    return storage->DeleteFile(url);
  });
  // The files of a series row that went in a join of two rows of one series go to the
  // folder of the row kept, which the series' objects are read from.
  // Until the storage is up no folder has a place: the move is left for later.
  repCommunication_->SetSeriesFolderJoiner([storage = storage_.get()](const std::string& from, const std::string& to) {
    return !storage->GetLocalFileName(from).empty() && storage->MoveFolderFiles(from, to);
  });
  // A file left behind because that folder holds its name is a second copy of an object
  // stored on both servers (its two rows joined as well): it goes where a duplicate
  // goes, out of the store.
  repCommunication_->SetSeriesCopiesRemover([storage = storage_.get()](const std::string& from, const std::string& to) {
    if (storage->GetLocalFileName(from).empty()) return false;  // the storage is not up yet
    const std::vector<std::string> copies = storage->DeleteCopiesHeldIn(from, to);
    for (const std::string& url : copies)
      ServerLog().Warning("[DBRepCommunication] The file " + url + " of a series joined with another row of it is "
                          "a second copy of an object the folder " + to + " holds: it went to the DELETE area.");
    return !copies.empty();
  });
  notifier_ = std::make_unique<TUserNotifier>();
  SetGlobalDataCache(std::make_shared<TDataCache>());
}

// Configured after the storage, before the services whose writes it reports.
void TServer::ActivateNotifier(bool& success) {
  try {
    TSettings& settings = Settings();
    notifier_->SetDBInterface(db_.get());
    notifier_->SetAETitle(settings.GetDicomAETitle());
    notifier_->SetHL7ApplicationName(settings.GetHL7ApplicationName());
    notifier_->SetHL7FacilityName(settings.GetHL7FacilityName());
    notifier_->SetStorageControler(storage_.get());
    notifier_->SetLog(&ServerLog());
    db_->AddObserver(notifier_.get());
    notifier_->Start();
    SetEventReceiverCounter([hub = notifier_.get()] { return hub->GetEventReceiverCount(); });
    ServerLog().Info("Activated user notifier.");
  } catch (const std::exception& e) {
    ServerLog().Error(std::string("Unable to activate user notifier. Message: ") + e.what());
    success = false;
  }
}

// An observer of the hub: made after it, stopped before it.
void TServer::ActivateWorklistBroker(bool& success) {
  try {
    worklistBroker_ = std::make_unique<TWorklistBroker>();
    worklistBroker_->SetDBInterface(db_.get());
    notifier_->AddObserver(worklistBroker_.get());
    worklistBroker_->Start();
    ServerLog().Info("Activated worklist broker.");
  } catch (const std::exception& e) {
    ServerLog().Error(std::string("Unable to activate worklist broker. Message: ") + e.what());
    success = false;
  }
}

// After the hub, whose write events it follows.
void TServer::ActivateAutoRouting(bool& success) {
  try {
    TSettings& settings = Settings();
    TAutoRoutingTimings timings;
    timings.CommitWaitMs = int64_t{settings.GetInteger("Dicom/Routing/StorageCommitWait", 30)} * 1000;
    autoRouting_ = std::make_unique<TAutoRoutingControl>(TClock::System(), timings);
    autoRouting_->SetDBInterface(db_.get());
    autoRouting_->SetAETitle(settings.GetDicomAETitle());
    autoRouting_->SetStorageControler(storage_.get());
    notifier_->AddObserver(autoRouting_.get());
    autoRouting_->Start();
    ServerLog().Info("Activated auto routing.");
  } catch (const std::exception& e) {
    ServerLog().Error(std::string("Unable to activate auto routing. Message: ") + e.what());
    success = false;
  }
}

void TServer::StopWorklistBroker() {
  if (!worklistBroker_) return;
  if (notifier_) notifier_->RemoveObserver(worklistBroker_.get());
  worklistBroker_->Stop();
  worklistBroker_.reset();
}

// Before the hub: detached first, so no write event reaches a control that goes.
void TServer::FreeAutoRouting() {
  if (!autoRouting_) return;
  if (notifier_) notifier_->RemoveObserver(autoRouting_.get());
  autoRouting_->Stop();
  autoRouting_.reset();
}

// Before the storage and the database: running jobs use both.
void TServer::FreeNotifier() {
  ServerLog().Debug("Freeing UserNotify");
  if (!notifier_) return;
  SetEventReceiverCounter(nullptr);  // waits for a status page still counting
  if (db_) db_->RemoveObserver(notifier_.get());
  ServerLog().Debug("Freeing UserNotify: Waiting...");
  notifier_->StopAndWait();
  ServerLog().Debug("Freeing UserNotify: Wait finished");
  notifier_.reset();
}

void TServer::FreeControllers() {
  ServerLog().Debug("Freeing Web");
  webServers_.clear();
  heldWebServers_.clear();
  ServerLog().Debug("Freeing Dicom");
  dicomControls_.clear();
  StopMaintenanceJobs();  // no page or association starts one any more
  ServerLog().Debug("Freeing DBPreviewCreator");
  StopPreviewCreator();
  StopWorklistBroker();
  FreeAutoRouting();
  FreeNotifier();
  ServerLog().Debug("Freeing Storage");
  StopStorageJobs();  // they use the storage and the database
  EndIntegrityCheck();  // the same
  ServerLog().Debug("Freeing image cache");
  SetGlobalDataCache(nullptr);  // it reads through the storage controller
  if (repCommunication_) {
    repCommunication_->SetSeriesFilesRemover(nullptr);
    repCommunication_->SetSeriesFolderJoiner(nullptr);
    repCommunication_->SetSeriesCopiesRemover(nullptr);
  }
  storage_.reset();
  ServerLog().Debug("Freeing DB");
  AccessLog().SetDatabase(nullptr);  // never left pointing at a freed facade
  repTimer_.reset();
  repCommunication_ = nullptr;
  db_.reset();
  ServerLog().Debug("All controllers destroyed!");
}

void TServer::OnReloadRequest(void*, TServerResetType resetType) {
  pendingReset_ = resetType;
  reloadRequested_ = true;
}

TServerRestartEvent TServer::ReloadHandler() {
  return [this](void* sender, TServerResetType resetType) { OnReloadRequest(sender, resetType); };
}

void TServer::LogProgramException(const std::exception* e) {
  std::string text = "Program exception! \nStacktrace:\n\n";
  if (e) text += std::string("Exception class: ") + typeid(*e).name() + "\nMessage: " + e->what() + "\n";
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    if (i > 0) text += "\n";
    text += names ? names[i] : Format("%p", frames[i]);
  }
  free(names);
  ServerLog().Error(text);
}

std::string TServer::FindWebLayout() {
  std::string base = WithDelimiter(Settings().GetDataDir()) + "web/layouts/";
  if (IsDirectory(base + "white/")) return "layouts/white/";
  std::string result;
  if (DIR* dir = ::opendir(base.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name == "." || name == ".." || !IsDirectory(base + name)) continue;
      result = "layouts/" + name + "/";
      break;
    }
    ::closedir(dir);
  }
  return result;
}

void TServer::CleanTempDirectory() {
  // The folder is this server's own (named for its data folder): another server of
  // the host keeps its files, its prepared downloads among them, through this start.
  SetTempDirectoryOwner(Settings().GetDataDir());
  std::string dir = GetTempDirectory(true);
  if (!dir.empty()) RemoveTempDirectory(dir);
}

std::string TServer::AdminPasswordFile() {
  return WithDelimiter(Settings().GetDataDir()) + "initial-admin-password.txt";
}

std::string TServer::ServerIdentity() {
  const std::string file = WithDelimiter(Settings().GetDataDir()) + "server-identity";
  auto read = [&]() -> std::string {
    try {
      return Trim(LoadFileToString(file));
    } catch (const std::exception&) {
      return "";
    }
  };
  std::string identity = read();
  if (identity.empty()) {
    identity = TCustomLocalDatabase::NewRecordID();
    TDurableFile out(file);
    if (!out.IsOpen() || !out.Write(identity.data(), identity.size()) || !out.Commit(false)) identity = read();
  }
  if (identity.empty() || identity.size() > 40) {
    ServerLog().Error("Unable to keep this server's identity in " + file +
                      ": its worklist rules take the orders received by every server.");
    return "";
  }
  return identity;
}

bool TServer::Activate() {
  bool success = true;
  TSettings& settings = Settings();

  UnprotectedStep("configuration file", [&] {
    configFile_ = ChooseConfigFile(args_);
    settings.SetFileName(configFile_);
  });
  UnprotectedStep("log output", [&] {
    if (settings.GetLoggingType() == "file") {
      TBufferedEventLog& log = ServerLog();
      log.SetActive(false);
      log.SetLogType(ltFile);
      log.SetAppendContent(true);
      std::string path = ProgramPath();
      size_t slash = path.rfind('/'), dot = path.rfind('.');
      if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) path.resize(dot);
      log.SetFileName(path + ".log");
      log.SetRotateCount(settings.GetLogRotateCount());
      log.SetActive(true);
    }
  });
  UnprotectedStep("error e-mail", [&] {
    if (settings.GetSMTPOnError()) {
      TSendingEventLog& log = ServerLog();
      log.SetMailFrom(settings.GetSMTPMailFrom());
      log.SetMailTo(settings.GetSMTPMailTo());
      log.SetConnectionSecurity(settings.GetSMTPConnectionSecurity());
      log.SetPassword(settings.GetSMTPPassword());
      log.SetPort(settings.GetSMTPPort());
      log.SetServer(settings.GetSMTPServer());
      log.SetUsername(settings.GetSMTPUsername());
      log.SetSubject(settings.GetSMTPSubject());
      log.SetMailTransport(std::make_shared<TSmtpMailTransport>());
      log.StartEmailSender();
    }
  });
  ServerLog().Info("Server starting...");
  ServerLog().Info(std::string("Version: ") + VEXO_VERSION);
  ServerLog().Info("Used configuration file: " + settings.GetFileName() + ".");

  try {
    CleanTempDirectory();
  } catch (const std::exception& e) {
    ServerLog().Error(std::string("Unable to activate translator. Message: ") + e.what());
    success = false;
  }
  try {
    Translator().SetDirectory(WithDelimiter(settings.GetDataDir()) + "languages/");
    Translator().LoadLanguages();
  } catch (const std::exception& e) {
    ServerLog().Error(std::string("Unable to activate translator. Message: ") + e.what());
    success = false;
  }

  if (StartStopped()) return false;
  ActivateDatabase(success);
  if (!db_->Active()) {
    // Only a stop request leaves the retries without an open database: nothing that
    // needs the database may start then.
    ServerLog().Warning("Error occured while activating server.");
    return false;
  }

  try {
    AccessLog().SetDatabase(db_.get());
  } catch (const std::exception& e) {
    ServerLog().Error(std::string("Unable to activate AccessLog. Message: ") + e.what());
    success = false;
  }
  try {
    SessionCache().SetTimeout(settings.GetWebSessionTimeoutDelta() / 86400.0);
    SessionCache().SetDefaultLayout(FindWebLayout());
    SessionCache().LoadSessionsFromDB(*db_);
  } catch (const std::exception& e) {
    ServerLog().Error(std::string("Unable to set session timeout. Message: ") + e.what());
    success = false;
  }
  bool storageActive = false;
  try {
    ActivateStorage();
    storageActive = true;
  } catch (const std::exception& e) {
    ServerLog().Error(std::string("Unable to activate storage. Message: ") + e.what());
    LogProgramException(&e);
    success = false;
  }
  // Edits cut short (a kill, a file that could not be replaced) left stored files that
  // differ from their rows: they are brought in line before anything hands them out.
  if (storageActive) {
    try {
      CompletePendingRewrites(*db_, *storage_, [this] { return StopRequested(); });
    } catch (const std::exception& e) {
      ServerLog().Error(std::string("Unable to complete the pending rewrites of stored files. Message: ") + e.what());
    }
  }
  // Moves to another patient cut short left copies beside their sources: each series is
  // moved whole or its copy taken back before anything hands either out.
  if (storageActive) {
    try {
      CompletePendingMoves(*db_, *storage_, [this] { return StopRequested(); });
    } catch (const std::exception& e) {
      ServerLog().Error(std::string("Unable to settle the pending moves to other patients. Message: ") + e.what());
    }
  }
  // Series joins of replication cut short by a crash or a stop left files in the folder
  // of the row that went: they go to the folder of the row kept, which they are read from.
  if (storageActive && repCommunication_) {
    try {
      repCommunication_->FinishJoinedFolderMoves();
    } catch (const std::exception& e) {
      ServerLog().Error(std::string("Unable to finish the file moves of joined series. Message: ") + e.what());
    }
  }
  if (StartStopped()) return false;
  // Every outgoing DICOM association (moves, storage commitment reports, routes,
  // notifications, send and print jobs) trusts "Dicom/SSL/CAFile"; empty: the system
  // store. Set before anything that may connect out.
  TTlsClientOptions outgoingTls;
  outgoingTls.CAFile = settings.GetString("Dicom/SSL/CAFile", "");
  SetOutgoingDicomTlsOptions(outgoingTls);
  UnprotectedStep("image cache", [&] {
    auto cache = GlobalDataCache();
    cache->SetStorageControler(storage_.get());
    cache->SetMaxImageCacheSize(int64_t{settings.GetDicomMaxImageCacheSize()} * 1048576);
  });
  ActivatePreviewCreator(success);
  UnprotectedStep("video converter", [&] {
    SetGlobalVideoConverter(CreateVideoConverter(settings.GetDicomVideoConverter()));
  });
  ActivateStorageJobs(success);
  ActivateNotifier(success);
  ActivateAutoRouting(success);
  ActivateWorklistBroker(success);

  // No listener opens once the server is told to stop.
  if (StartStopped()) return false;
  try {
    ActivateWeb();
  } catch (const std::exception& e) {
    ServerLog().Error(std::string("Unable to activate web server. Message: ") + e.what());
    success = false;
  }

  if (StartStopped()) return false;
  try {
    ActivateDicom();
  } catch (const std::exception& e) {
    ServerLog().Error(std::string("Unable to activate dicom server. Message: ") + e.what());
    success = false;
  }

  if (StartStopped()) return false;
  try {
    ActivateHL7();
  } catch (const std::exception& e) {
    ServerLog().Error(std::string("Unable to activate hl7 server. Message: ") + e.what());
    success = false;
  }

  pendingReset_ = srtNone;
  if (success)
    ServerLog().Info("Server successfully activated.");
  else
    ServerLog().Warning("Error occured while activating server.");
  return success;
}

void TServer::ActivateDatabase(bool& success) {
  TSettings& settings = Settings();
  try {
    int tryCount = 0;
    db_->SetServerIdentity(ServerIdentity());
    while (!db_->Active()) {
      db_->SetHost(settings.GetDBHost());
      db_->SetDatabase(settings.GetDBDatabase());
      db_->SetUser(settings.GetDBUser());
      db_->SetPassword(settings.GetDBPassword());
      db_->SetReplicationBind(settings.GetDBReplicationBind());
      db_->SetReplicationPort(settings.GetDBReplicationPort());
      db_->SetSSLEnabled(settings.GetDBReplicationSSLEnable());
      db_->SetSSLPrivateKeyFile(settings.GetDBReplicationSSLPrivateKeyFile());
      db_->SetSSLCertificateFile(settings.GetDBReplicationSSLCertificateFile());
      db_->SetSecureCommitCount(settings.GetDBReplicationSecureCommitCount());
      db_->SetMaintenanceInterval(repMaintenanceMs_ > 0 ? repMaintenanceMs_ / 86400000.0
                                                        : settings.GetDBReplicationMaintenanceInterval() / 1440.0);
      db_->SetAdminPasswordFile(AdminPasswordFile());
      db_->SetLog(&ServerLog());
      repCommunication_->ReadSettings(settings);
      if (repStructureMs_ > 0) repCommunication_->StructTimeoutMs = static_cast<int32_t>(repStructureMs_);
      try {
        db_->SetActive(true);
      } catch (const std::exception& e) {
        ServerLog().WarningFmt("Unable to activate Database. Try count: %d. Message: %s", tryCount, e.what());
      }
      if (!db_->Active()) {
        ++tryCount;
        bool goOn = retryWait_ ? retryWait_(dbRetryDelayMs_) : true;
        if (!retryWait_) std::this_thread::sleep_for(std::chrono::milliseconds(dbRetryDelayMs_));
        if (!goOn) {
          ServerLog().Warning("Database activation abandoned: the server is stopping.");
          success = false;
          return;
        }
      }
    }
    ServerLog().Info("Used database: " + settings.GetDBHost() + ":" + settings.GetDBDatabase() + ".");
    ServerLog().Info("Activated database.");
    // The timer ticks only when rows must reach other servers (SecureCommitCount above 1).
    repTimer_ = std::make_unique<TReplicationTimer>(db_->Replication());
    repTimer_->Start();
    db_->CheckIndexStatistics(2000);
    TServerResetType reset = pendingReset_;
    if (reset != srtNone) db_->FactoryReset(reset == srtKeepUserData);
  } catch (const std::exception& e) {
    ServerLog().Error(std::string("Unable to activate Database. Message: ") + e.what());
    LogProgramException(&e);
    success = false;
  }
}

void TServer::ActivateStorageJobs(bool& success) {
  TSettings& settings = Settings();
  try {
    if (HasSecondaryFileStorePath(*db_) && settings.GetStorageMoveToSecondary() > 0) {
      secondaryStoreMover_ = std::make_unique<TSecondaryStoreMover>(*db_, *storage_);
      secondaryStoreMover_->SetMoveToSecondaryDays(settings.GetStorageMoveToSecondary());
      if (jobPassMs_ > 0) secondaryStoreMover_->SetPassInterval(jobPassMs_);
      secondaryStoreMover_->Start();
      ServerLog().Info("Activated secondary store mover.");
    }
  } catch (const std::exception& e) {
    secondaryStoreMover_.reset();
    ServerLog().Error(std::string("Unable to activate secondary store mover. Message: ") + e.what());
    LogProgramException(&e);
    success = false;
  }
  try {
    const int threshold = settings.GetDicomRemoveOldDataThreshold();
    const double olderThanDays = settings.GetDicomRemoveDataOlderThanDays();
    if (threshold < 100 || olderThanDays > 0) {
      if (secondaryStoreMover_) {
        ServerLog().Warning("Old data remover was not started! Secondary store mover is active!");
      } else {
        oldDataRemover_ = std::make_unique<TOldDataRemover>(*db_, *storage_);
        // The disk measured is the one the primary location (where new objects go) is on.
        auto* store = dynamic_cast<TDiskFileStore*>(storage_->FindFileStore("file"));
        oldDataRemover_->SetStoragePath(store ? store->Path() : settings.GetStorageFilePath());
        oldDataRemover_->SetRemoveOldDataThreshold(threshold);
        oldDataRemover_->SetRemoveDataOlderThanDays(olderThanDays);
        oldDataRemover_->Start();
        ServerLog().Info("Activated old data remover.");
      }
    }
  } catch (const std::exception& e) {
    oldDataRemover_.reset();
    ServerLog().Error(std::string("Unable to activate old data remover. Message: ") + e.what());
    LogProgramException(&e);
    success = false;
  }
  try {
    statisticsCollector_ = std::make_unique<TStatitictsCollector>(*db_);
    statisticsCollector_->SetStorageControler(storage_.get());
    statisticsCollector_->SetStoragePath(settings.GetStorageFilePath());
    if (jobPassMs_ > 0) {
      statisticsCollector_->SetStartDelay(jobPassMs_);
      statisticsCollector_->SetPassInterval(jobPassMs_);
    }
    statisticsCollector_->Start();
    ServerLog().Info("Activated statiticts collector.");
  } catch (const std::exception& e) {
    statisticsCollector_.reset();
    ServerLog().Error(std::string("Unable to activate statiticts collector. Message: ") + e.what());
    LogProgramException(&e);
    success = false;
  }
  try {
    const std::string importPath = settings.GetImporterPath();
    if (!importPath.empty() && DirectoryExists(importPath)) {
      autoImporter_ =
          std::make_unique<TAutoDicomImporter>(*db_, *storage_, importPath, settings.GetImporterStoreFailed());
      autoImporter_->SetCompress(settings.GetDicomCompress());
      autoImporter_->SetInsertDates(settings.GetDicomInsertDates());
      autoImporter_->SetAcceptDuplicatedInstances(settings.GetDicomAcceptDuplicatedInstances());
      autoImporter_->SetPollInterval(importerPollMs_);
      autoImporter_->SetPreviewQueue(previewCreator_);
      autoImporter_->Start();
    }
  } catch (const std::exception& e) {
    autoImporter_.reset();
    ServerLog().Error(std::string("Unable to activate auto data importer. Message: ") + e.what());
    LogProgramException(&e);
    success = false;
  }
  try {
    // It watches the spool the saver writes: the FASTSTORE folder of the primary
    // location, which differs from "Storage/File/Path" once another primary is recorded.
    if (settings.GetDicomFastStorage()) {
      fastStorageImporter_ =
          std::make_unique<TFastStorageImporter>(*db_, *storage_, settings.GetImporterStoreFailed());
      fastStorageImporter_->SetAcceptDuplicatedInstances(settings.GetDicomAcceptDuplicatedInstances());
      fastStorageImporter_->SetPollInterval(importerPollMs_);
      fastStorageImporter_->SetPreviewQueue(previewCreator_);
      fastStorageImporter_->Start();
    }
  } catch (const std::exception& e) {
    fastStorageImporter_.reset();
    ServerLog().Error(std::string("Unable to activate fast storage importer. Message: ") + e.what());
    LogProgramException(&e);
    success = false;
  }
  try {
    doseMonitor_ = std::make_unique<TRadiationExposureMonitor>(*db_, *storage_);
    if (jobPassMs_ > 0) doseMonitor_->SetPassInterval(jobPassMs_);
    doseMonitor_->Start();
  } catch (const std::exception& e) {
    doseMonitor_.reset();
    ServerLog().Error(std::string("Unable to activate radiation exposure monitor. Message: ") + e.what());
    LogProgramException(&e);
    success = false;
  }
}

void TServer::StopMaintenanceJobs() {
  const size_t running = MaintenanceThreadManager().Count();
  if (running == 0) return;
  ServerLog().Info(Format("Waiting for %d running jobs.", static_cast<int>(running)));
  MaintenanceThreadManager().Shutdown();
  ServerLog().Info("Stopped running jobs.");
}

void TServer::StopStorageJobs() {
  // Each destructor terminates its thread and waits for it.
  doseMonitor_.reset();
  autoImporter_.reset();
  ServerLog().Info("Stopped auto dicom importer.");
  fastStorageImporter_.reset();
  ServerLog().Info("Stopped fast storage importer.");
  if (statisticsCollector_) {
    statisticsCollector_.reset();
    ServerLog().Info("Stopped statiticts collector.");
  }
  if (oldDataRemover_) {
    oldDataRemover_.reset();
    ServerLog().Info("Stopped old data remover.");
  }
  if (secondaryStoreMover_) {
    secondaryStoreMover_.reset();
    ServerLog().Info("Stopped secondary store mover.");
  }
}

void TServer::ActivatePreviewCreator(bool& success) {
  previewCreator_.reset();
  TSettings& settings = Settings();
  try {
    if (settings.GetDicomPreview()) {
      auto creator = std::make_shared<TDBPreviewCreator>();
      creator->SetDB(db_.get());
      creator->SetStorageControler(storage_.get());
      creator->SetPreviewSize(settings.GetDicomPreviewSize());
      if (previewClock_) creator->SetClock(*previewClock_);
      creator->Start();
      previewCreator_ = std::move(creator);
      ServerLog().Debug("Started DBPreview");
    }
  } catch (const std::exception& e) {
    ServerLog().Error(std::string("Unable to activate preview creator. Message: ") + e.what());
    success = false;
  }
}

void TServer::StopPreviewCreator() {
  // The thread ends here; savers that still hold the creator only add to its queue.
  if (previewCreator_) previewCreator_->Stop();
  previewCreator_.reset();
}

void TServer::ActivateStorage() {
  auto store = std::make_unique<TDiskFileStore>();
  std::string path = GetPrimaryFileStorePath(*db_);
  const std::string configured = Settings().GetStorageFilePath();
  if (path.empty()) {
    path = configured;
    AddDefaultFileStorePath(*db_, path);
  } else if (!configured.empty() && std::filesystem::path(configured + "/").lexically_normal() !=
                                        std::filesystem::path(path + "/").lexically_normal()) {
    // The locations are rows of the database: a copy of another server's database
    // brings that server's, and the configured path counts only for an empty table.
    ServerLog().Warning("The configured storage path " + configured +
                        " differs from the primary storage location of the database, which is used: " + path + ".");
  }
  store->SetPath(path);
  store->SetPathID(GetFileStorePathID(*db_, path));
  const auto areas = LoadFileStorePaths(*db_);
  for (const auto& [pathID, root] : areas) store->AddRoot(pathID, root);
  // Writes cut short by a crash leave temporary files beside their targets.
  if (int removed = store->RemoveTemporaryFiles())
    ServerLog().Info("Removed " + std::to_string(removed) + " temporary files left in the storage.");
  std::string root = store->Path();
  storage_->AddFileStore(std::move(store));
  // Saves of new patients cut short between their files and their rows leave the patients'
  // folders recorded in the root of the area that was primary then.
  int unwritten = 0;
  for (const auto& [pathID, areaRoot] : areas) unwritten += SettlePendingPatientFolders(*db_, *storage_, areaRoot);
  if (unwritten)
    ServerLog().Info("Removed the folders of " + std::to_string(unwritten) +
                     " new patients whose save a stop cut short.");
  // Moves of series to the secondary location cut short leave copies beside a series, or
  // its old folder behind it: settled before anything stores or reads a stored file.
  if (int settled = SettleSecondaryMoves(*db_, *storage_, [this] { return StopRequested(); }))
    ServerLog().Info("Settled " + std::to_string(settled) +
                     " moves of series to the secondary storage location that a stop cut short.");
  ServerLog().Info("Used storage path: " + root + ".");
  ServerLog().Info("Activated storage.");
}

bool TServer::StartStopped() {
  if (!StopRequested()) return false;
  ServerLog().Warning("The server is stopping: the start ends here and no listener opens.");
  return true;
}

namespace {

// Names the requests the stop waits for (never their queries: see TRequestCancel::Describe).
void LogWritingRequests() {
  const std::vector<TRunningRequest> writing = DescribeWritingRequests();
  if (writing.empty()) return;
  ServerLog().Info(Format("Waiting for %d requests that are writing.", static_cast<int>(writing.size())));
  for (const TRunningRequest& r : writing) {
    const std::string what = r.Method.empty() && r.Path.empty() ? "a request" : r.Method + " " + r.Path;
    const std::string who = r.User.empty() ? "no user" : "user \"" + r.User + "\"";
    ServerLog().Info(Format("Writing request: %s by %s, running for %lld s.", what.c_str(), who.c_str(),
                            static_cast<long long>(r.RunningMs / 1000)));
  }
}

}  // namespace

void TServer::WaitForRequestsOfTheStop(std::chrono::steady_clock::time_point named) {
  using Clock = std::chrono::steady_clock;
  for (;;) {
    const auto next = named + std::chrono::milliseconds(std::max(1L, writingWaitLogMs_.load()));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
    if (WaitForWritingRequests(std::max(1L, static_cast<long>(left)))) break;
    if (Clock::now() >= next) {
      LogWritingRequests();
      named = Clock::now();
    }
  }
  // The requests the stop cancelled end at their next row; they are given as long as a
  // web listener gives its workers when it stops.
  long timeout = 0;
  for (auto* list : {&webServers_, &heldWebServers_})
    for (auto& web : *list) timeout = std::max<long>(timeout, web->StopTimeout());
  if (!WaitForAllRequests(timeout))
    ServerLog().Warning("Requests cancelled by the stop have not ended; the stop goes on.");
}

void TServer::StopWebListeners() {
  for (auto* list : {&webServers_, &heldWebServers_})
    for (auto& web : *list) web->StopServer();
  heldWebServers_.clear();
  ServerLog().Info("Stopped web server.");
}

bool TServer::Deactivate() { return StopServices(false); }

bool TServer::StopServices(bool keepWebAnswering) {
  // Every step runs even when an earlier one fails: a job left running would outlive
  // the storage controller and the database it uses.
  bool result = true;
  auto step = [&](auto&& work) {
    try {
      work();
    } catch (const std::exception& e) {
      ServerLog().Error(std::string("Exception while stoping Server. Message: ") + e.what());
      result = false;
    }
  };
  // From here to the end of the stop (of a restart: until the new listeners are made)
  // the web listeners answer every request 503 with Retry-After: a client learns when to
  // come back instead of finding its connection refused while the stop waits for a long
  // write, and no page runs on what the stop takes away.
  step([&] {
    if (webServers_.empty()) return;
    for (auto& web : webServers_) web->SetRefusingRequests(true);
    ServerLog().Info("The web server answers 503 until the server has stopped or restarted.");
  });
  step([&] { StopWorklistBroker(); });
  step([&] { FreeAutoRouting(); });
  step([&] {
    if (!hl7Control_) return;
    hl7Control_->Stop();
    hl7Control_.reset();
    ServerLog().Info("Stopped hl7 server.");
  });
  {
    // Queries and retrieves, pages and REST calls still running would hold the stop
    // for as long as they run (minutes on some data, hours for an administrator's
    // custom query): they are cancelled, their statements too, and their associations
    // end. Those that start meanwhile are cancelled at once, until the last listener
    // has ended and the jobs the pages started are gone (those are waited for).
    struct TRefusing {
      TRefusing() { RefuseNewRequests(true); }
      ~TRefusing() { RefuseNewRequests(false); }
    } refusing;
    // A page or REST call that has begun to write is not cancelled (a rename with the
    // rewrite of its stored files, a save of several rows): the stop waits for its end,
    // as the storage and the database must outlive it, and says at once which it waits for.
    auto named = std::chrono::steady_clock::now();
    step([&] {
      int cancelled = CancelAllRequests();
      if (cancelled > 0) ServerLog().Info(Format("Cancelled %d running requests.", cancelled));
      LogWritingRequests();
      named = std::chrono::steady_clock::now();
      for (auto& control : dicomControls_) control->Stop();
      ServerLog().Info("Stopped dicom server.");
    });
    step([&] { StopPreviewCreator(); });
    step([&] { SetGlobalVideoConverter(nullptr); });
    step([&] { WaitForRequestsOfTheStop(named); });
    // The pages and REST calls that start jobs are gone; the jobs still use the
    // storage and the database.
    step([&] { StopMaintenanceJobs(); });
  }
  step([&] { StopStorageJobs(); });
  step([&] {
    // Writes from here on reach no hub; jobs already working go on to their end.
    db_->RemoveObserver(notifier_.get());
    notifier_->Stop();
    ServerLog().Info("Stopped user notify.");
  });
  step([&] { storage_->Clear(); });
  step([&] {
    if (repTimer_) repTimer_->Stop();
    repTimer_.reset();
    db_->SetActive(false);
    ServerLog().Info("Stopped database.");
  });
  if (keepWebAnswering) {
    for (auto& web : webServers_) heldWebServers_.push_back(std::move(web));
    webServers_.clear();
  } else {
    step([&] { StopWebListeners(); });
  }
  return result;
}

bool TServer::Restart() {
  reloadRequested_ = false;
  Settings().Flush();
  Settings().SetFileName("");
  StopServices(true);
  FreeControllers();
  CreateControllers();
  Activate();
  return true;
}

}  // namespace vexo
