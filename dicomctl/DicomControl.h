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

#include "base/Settings.h"
#include "db/AccessLog.h"
#include "db/DicomDBFind.h"
#include "db/QRLevel.h"
#include "dicom/DicomHelpers.h"
#include "dicomctl/HandlerContext.h"
#include "dicomctl/RetrieveHandlers.h"
#include "dicomnet/DicomClient.h"
#include "dicomnet/DicomServer.h"

namespace vexo {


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
  void SetPreviewQueue(std::shared_ptr<IPreviewQueue> Value) { context_.PreviewQueue = std::move(Value); }
  void SetAcceptDuplicatedInstances(bool Value) { context_.AcceptDuplicatedInstances = Value; }
  void SetAutoAddUsers(bool Value) { autoAddUsers_ = Value; }
  void SetCompress(bool Value) { context_.Compress = Value; }
  void SetFastStorage(bool Value) { context_.FastStorage = Value; }
  void SetInsertDates(bool Value) { context_.InsertDates = Value; }
  void SetTestPatientsNameAndBirthdate(bool Value) { context_.TestPatientsNameAndBirthdate = Value; }
  void SetUseNewestAsMPPSSetWorkaround(bool Value) { context_.UseNewestAsMPPSSetWorkaround = Value; }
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
  bool GetAcceptDuplicatedInstances() const { return context_.AcceptDuplicatedInstances; }
  bool GetCompress() const { return context_.Compress; }
  bool GetFastStorage() const { return context_.FastStorage; }
  bool GetInsertDates() const { return context_.InsertDates; }
  bool GetTestPatientsNameAndBirthdate() const { return context_.TestPatientsNameAndBirthdate; }
  bool GetUseNewestAsMPPSSetWorkaround() const { return context_.UseNewestAsMPPSSetWorkaround; }
  TDBInterface* GetDB() const { return context_.DB; }
  TStorageControler* GetStorageControler() const { return context_.StorageControler; }
  std::shared_ptr<IPreviewQueue> GetPreviewQueue() const { return context_.PreviewQueue; }
  // What the service handlers work with: handed to each when Start registers it.
  const TDicomHandlerContext& HandlerContext() const { return context_; }

  // The listener (for the server core's limits and for tests).
  TDicomServer& Server() { return *server_; }
  // The image library's pixel data conversion, for the listener and every store
  // client the handlers make.
  const std::shared_ptr<TPixelDataConverter>& PixelDataConverter() const { return context_.PixelDataConverter; }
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

  // ---- query handlers ----
  TDimseStatus HandleQueryRetrieve(TDicomThrd& Thrd, TDicomDataset& Identifier);
  TDimseStatus HandleFind(TDicomThrd& Thrd, TDicomDataset& Identifier, TQRLevel Level);
  TDimseStatus HandleMWLFind(TDicomThrd& Thrd, TDicomDataset& Identifier);
  TDimseStatus HandleGWLFind(TDicomThrd& Thrd, TDicomDataset& Identifier);
  static bool GetQRLevel(TDicomDataset& Identifier, const std::string& SOPClassUID, TQRLevel& Level);
  static bool GetQRInformationModel(const std::string& SOPClassUID, TQRInformationModel& Model);
  static void GetMWLEmptySentTags(TDicomTagArray& Tags, TSessionInfo& Session);

  // ---- retrieve: the handlers of the move and get models (RetrieveHandlers.h) ----
  void SetOnMove(TRetrieveEvent e) { onMove_ = std::move(e); }
  void SetOnGet(TRetrieveEvent e) { onGet_ = std::move(e); }

 private:
  void AddPendingUser(TDULThrd& Thrd);
  void ReleaseAssociationSession(TDULThrd& Thrd);

  std::string aeTitle2_;
  bool autoAddUsers_ = false;
  int findRowCap_ = kDicomQueryRowCap;
  std::unique_ptr<TDicomServer> server_;
  std::unique_ptr<TStorageCommitThread> storageCommit_;
  // The settings and services the handlers read; the control's own as well.
  TDicomHandlerContext context_;
  std::string watchdogIdentity_ = kDefaultWatchdogIdentity;
  TRetrieveEvent onMove_, onGet_;
};

}  // namespace vexo
