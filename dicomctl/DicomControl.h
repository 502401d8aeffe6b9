#pragma once
// TDicomControl binds one configured DICOM listener to the database and the
// session cache. It owns the listener (TDicomServer), decides every association
// (called AE title, the caller's account by AE title and address or by user name
// and passcode), keeps the user's session on the association for its whole life,
// and answers the service requests: the query handlers are here; storage,
// retrieve, procedure steps and storage commitment register themselves in Start
// as they are added.
//
// The server core creates one control per configured instance, configures it by
// the setters, calls Start, and Stop before it frees it. The handlers run on the
// listener's connection workers, several associations at once; the control's
// fields are only read while it listens. Every handler catches what it raises and
// answers its failure status.
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "db/AccessLog.h"
#include "db/DicomDBFind.h"
#include "db/QRLevel.h"
#include "dicom/DicomHelpers.h"
#include "dicomnet/DicomClient.h"
#include "dicomnet/DicomServer.h"

namespace vexo {

class IPreviewQueue;
class TDBInterface;
class TSessionInfo;
class TStorageCommitThread;
class TStorageControler;

// The setting that names the watchdog's DICOM identity (its calling AE title and
// passcode), and that identity's default; the watchdog program reads the same key.
inline constexpr const char* kWatchdogIdentitySetting = "Dicom/WatchdogIdentity";
inline constexpr const char* kDefaultWatchdogIdentity = "watchdog";

class TDicomControl {
 public:
  TDicomControl();
  virtual ~TDicomControl();
  TDicomControl(const TDicomControl&) = delete;
  TDicomControl& operator=(const TDicomControl&) = delete;

  // Refused while listening (EServerException), whatever the value.
  void SetBind(const std::string& Value);
  void SetPort(const std::string& Value);
  void SetCertificateFile(const std::string& Value);
  void SetPrivateKeyFile(const std::string& Value);
  // Refused while listening only when the value differs.
  void SetAETitle(const std::string& Value);
  void SetAETitle2(const std::string& Value);
  void SetDB(TDBInterface* Value);
  // Also the storage the commitment responder confirms files in, whichever of this
  // and SetDB comes first.
  void SetStorageControler(TStorageControler* Value);
  // Told of every series the C-STORE handler creates; set before Start. Each save
  // holds its own reference, so the queue outlives a save that runs on while the
  // server stops.
  void SetPreviewQueue(std::shared_ptr<IPreviewQueue> Value) { previewQueue_ = std::move(Value); }
  void SetAcceptDuplicatedInstances(bool Value) { acceptDuplicatedInstances_ = Value; }
  void SetAutoAddUsers(bool Value) { autoAddUsers_ = Value; }
  void SetCompress(bool Value) { compress_ = Value; }
  void SetFastStorage(bool Value) { fastStorage_ = Value; }
  void SetInsertDates(bool Value) { insertDates_ = Value; }
  void SetTestPatientsNameAndBirthdate(bool Value) { testPatientsNameAndBirthdate_ = Value; }
  void SetUseNewestAsMPPSSetWorkaround(bool Value) { useNewestAsMPPSSetWorkaround_ = Value; }
  // The most matches one C-FIND answers (kDicomQueryRowCap); a cut list is logged as a warning.
  void SetFindRowCap(int Value) { findRowCap_ = Value; }
  // The watchdog's identity (kWatchdogIdentitySetting); empty turns the watchdog's access off.
  void SetWatchdogIdentity(const std::string& Value) { watchdogIdentity_ = Value; }

  std::string GetAETitle() const { return server_->AETitle; }
  std::string GetAETitle2() const { return server_->AETitle2; }
  std::string GetBind() const { return server_->Bind(); }
  std::string GetPort() const { return server_->Port(); }
  std::string GetCertificateFile() const { return server_->CertificateFile(); }
  std::string GetPrivateKeyFile() const { return server_->PrivateKeyFile(); }
  bool GetAutoAddUsers() const { return autoAddUsers_; }
  bool GetAcceptDuplicatedInstances() const { return acceptDuplicatedInstances_; }
  bool GetCompress() const { return compress_; }
  bool GetFastStorage() const { return fastStorage_; }
  bool GetInsertDates() const { return insertDates_; }
  bool GetTestPatientsNameAndBirthdate() const { return testPatientsNameAndBirthdate_; }
  bool GetUseNewestAsMPPSSetWorkaround() const { return useNewestAsMPPSSetWorkaround_; }
  TDBInterface* GetDB() const { return db_; }
  TStorageControler* GetStorageControler() const { return storageControler_; }
  std::shared_ptr<IPreviewQueue> GetPreviewQueue() const { return previewQueue_; }

  // The listener (for the server core's limits and for tests).
  TDicomServer& Server() { return *server_; }
  // The image library's pixel data conversion, for the listener and every store
  // client the handlers make.
  const std::shared_ptr<TPixelDataConverter>& PixelDataConverter() const { return pixelDataConverter_; }
  // The storage commitment responder, running from construction to destruction.
  TStorageCommitThread& StorageCommitThread() { return *storageCommit_; }

  // False without an active database; otherwise registers the handlers and starts
  // listening, returning the listener's result.
  bool Start();
  // False when the listener was not running.
  bool Stop();

  // ---- association (called by the listener's workers) ----
  TDULConnectionStatus HandleAssociationRequest(TDULThrd& Thrd);
  bool HandleReleaseRequest(TDULThrd& Thrd);
  void HandleDisconnect(TDULThrd& Thrd);
  // The session of the association, nullptr when it was accepted without an account.
  static TSessionInfo* SessionOf(TDULThrd& Thrd);

  // ---- query handlers ----
  TDimseStatus HandleQueryRetrieve(TDicomThrd& Thrd, TDicomDataset& Identifier);
  TDimseStatus HandleFind(TDicomThrd& Thrd, TDicomDataset& Identifier, TQRLevel Level);
  TDimseStatus HandleMWLFind(TDicomThrd& Thrd, TDicomDataset& Identifier);
  TDimseStatus HandleGWLFind(TDicomThrd& Thrd, TDicomDataset& Identifier);
  static bool GetQRLevel(TDicomDataset& Identifier, const std::string& SOPClassUID, TQRLevel& Level);
  static bool GetQRInformationModel(const std::string& SOPClassUID, TQRInformationModel& Model);
  static void GetMWLEmptySentTags(TDicomTagArray& Tags, TSessionInfo& Session);

  // ---- retrieve: the handlers of the move and get models (RetrieveHandlers.h) ----
  using TRetrieveEvent = std::function<TDimseStatus(TDicomThrd& Thrd, TDicomDataset& Identifier, TQRLevel Level)>;
  void SetOnMove(TRetrieveEvent e) { onMove_ = std::move(e); }
  void SetOnGet(TRetrieveEvent e) { onGet_ = std::move(e); }

  // ---- character sets of the user's "extuser.forcecharacterset" ----
  // Marks a received data set as being in that character set (its bytes are not converted).
  static void ApplyForcedCharacterSet(TDicomDataset& Dataset, TSessionInfo& Session);
  // Converts a data set held in UTF-8 into that character set.
  static void ConvertToForcedCharacterSet(TDicomDataset& Dataset, TSessionInfo& Session);

  // The warning of a handler that caught an exception while handling a request of the given kind.
  static void LogException(const char* Kind, const std::exception& E);
  // A per-user switch of the module "extuser": on only when its value is exactly "t".
  static bool SwitchOn(TSessionInfo& Session, const std::string& Name);

  // Records an access of source "dicom" by the session's user in the process-wide
  // access log (which drops repeats of the same access for some minutes).
  static void LogAccess(TSessionInfo& Session, const std::string& Action, TAccessType AccessType,
                        const std::string& ServerPatID = std::string(), const std::string& SeriesUID = std::string());

 private:
  void AddPendingUser(TDULThrd& Thrd);
  void ReleaseAssociationSession(TDULThrd& Thrd);

  bool acceptDuplicatedInstances_ = false;
  std::string aeTitle_;
  std::string aeTitle2_;
  bool autoAddUsers_ = false;
  bool compress_ = false;
  bool fastStorage_ = false;
  int findRowCap_ = kDicomQueryRowCap;
  bool insertDates_ = false;
  std::shared_ptr<TPixelDataConverter> pixelDataConverter_;
  std::unique_ptr<TDicomServer> server_;
  std::unique_ptr<TStorageCommitThread> storageCommit_;
  TDBInterface* db_ = nullptr;
  TStorageControler* storageControler_ = nullptr;
  std::shared_ptr<IPreviewQueue> previewQueue_;
  bool testPatientsNameAndBirthdate_ = false;
  bool useNewestAsMPPSSetWorkaround_ = false;
  std::string watchdogIdentity_ = kDefaultWatchdogIdentity;
  TRetrieveEvent onMove_, onGet_;
};

}  // namespace vexo
