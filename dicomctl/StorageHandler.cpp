#include "dicomctl/StorageHandler.h"

#include <chrono>

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "dicom/TransferSyntax.h"
#include "dicomctl/HandlerContext.h"
#include "base/Log.h"
#include "base/StrUtils.h"
#include "session/SessionInfo.h"
#include "storage/SaveDicomData.h"
#include "storage/StreamedObject.h"

namespace vexo {

namespace {

constexpr const char* kPrefix = "[DicomControl] ";

// The receive side's view of a streamed object file.
class TStreamedObjectSink : public TDataSetSink {
 public:
  explicit TStreamedObjectSink(std::unique_ptr<TStreamedObject> object) : object_(std::move(object)) {}
  bool Write(const uint8_t* data, size_t size) override { return object_->Write(data, size); }
  TStreamedObject& Object() { return *object_; }

 private:
  std::unique_ptr<TStreamedObject> object_;
};

}  // namespace

void RegisterStorageHandler(const TDicomHandlerContext& context) {
  auto handler = std::make_shared<TStorageHandler>(context);
  context.Server->SetOnStorage([handler](TDicomThrd& t, TStream& data) { return handler->HandleStorage(t, data); });
  context.Server->SetOnStorageSink([handler](TDicomThrd& t) { return handler->NewSink(t); });
}

std::unique_ptr<TDataSetSink> TStorageHandler::NewSink(TDicomThrd& Thrd) {
  try {
    TSessionInfo* session = AssociationSessionOf(Thrd);
    TStorageControler* storage = context_.StorageControler;
    // A sender that may not store gets nothing written.
    if (session == nullptr || !session->HasRight("pacs_writeto") || storage == nullptr) return nullptr;
    // A sender whose objects the save changes (an issuer of its patient ids written into
    // each, a forced character set) would have each written twice.
    if (!session->Settings.GetValue("extuser.issuerofpatid").empty() ||
        !session->Settings.GetValue("extuser.forcecharacterset").empty())
      return nullptr;
    auto object = TStreamedObject::ForSave(*storage, context_.FastStorage, context_.Compress, true,
                                           Thrd.SOPClassUID, Thrd.Message.AffectedSOPInstanceUID, Thrd.TransferSyntax,
                                           Thrd.CallingAE);
    if (object) return std::make_unique<TStreamedObjectSink>(std::move(object));
  } catch (const std::exception& e) {
    LogHandlerException("store request", e);
  }
  return nullptr;
}

TDimseStatus TStorageHandler::HandleStorage(TDicomThrd& Thrd, TStream& Data) {
  // An exception before the saver answered failed this object's processing.
  TDimseStatus result = DSProcessingFailure;
  const std::string ts = TransferSyntaxList().GetUID(Thrd.TransferSyntax);
  const std::string& sopClass = Thrd.SOPClassUID;
  const std::string& sopInstance = Thrd.Message.AffectedSOPInstanceUID;
  try {
    ServerLog().DebugFmt("[DicomControl] Storage - New data. Transfer syntax: %s, SOP class UID: %s, SOP instance "
                         "UID %s.",
                         ts.c_str(), sopClass.c_str(), sopInstance.c_str());
    TSessionInfo* session = AssociationSessionOf(Thrd);
    if (session == nullptr || !session->HasRight("pacs_writeto")) {
      ServerLog().Info(std::string(kPrefix) + "Storage - Missing user right.");
      return DSFailureOutOfResources;
    }
    TDBInterface* db = context_.DB;
    TStorageControler* storage = context_.StorageControler;
    if (db == nullptr || storage == nullptr) throw EVexoException("No database or storage for the DICOM control");
    TSaveDicomData saver(*db, *storage);
    const std::shared_ptr<IPreviewQueue> previews = context_.PreviewQueue;  // held for the save
    saver.SetPreviewQueue(previews.get());
    saver.SetCompress(context_.Compress);
    saver.SetFastStorage(context_.FastStorage);
    saver.SetCalculateFileHash(true);
    saver.SetInsertDates(context_.InsertDates);
    saver.SetForceCharacterSet(session->Settings.GetValue("extuser.forcecharacterset"));
    saver.SetAcceptDuplicatedInstances(context_.AcceptDuplicatedInstances);
    saver.SetTestPatientsNameAndBirthdate(context_.TestPatientsNameAndBirthdate);
    saver.SetPacsStoreOverride(UserSwitchOn(*session, "pacsstoreoverride"));
    saver.SetSendSuccessForDuplicated(UserSwitchOn(*session, "sendsuccessforduplicted"));
    saver.SetIssuerOfPatientID(session->Settings.GetValue("extuser.issuerofpatid"));
    // A generated Patient ID is issued by this server.
    saver.SetServerAETitle(context_.AETitle);
    saver.SetAccessLog(session->UserID, session->IPAddress, "dicom", "store");
    // The sender waits for the answer: a job that holds the series or study longer (a
    // move of a big series) gets the object refused, with nothing kept, in time.
    saver.SetLockWait(std::chrono::milliseconds(TSaveDicomData::kSenderLockWaitMs));
    if (auto* sink = dynamic_cast<TStreamedObjectSink*>(Thrd.ReceivedDataSetSink()))
      saver.SetStreamedObject(&sink->Object());
    result = saver.SaveDicomData(Data, Thrd.TransferSyntax, sopClass, sopInstance, Thrd.CallingAE);
    if (result != DSSuccess) {
      Thrd.ResponseErrorComment = saver.ErrorComment();
      ServerLog().WarningFmt("[DicomControl] Storage - No success while storing data. Status message: %s. AETitle: "
                             "%s.Transfer syntax: %s, SOP class UID: %s, SOP instance UID %s.",
                             DimseStatusText[result], Thrd.CallingAE.c_str(), ts.c_str(), sopClass.c_str(),
                             sopInstance.c_str());
      return result;
    }
    // A save that wrote its rows wrote the access with them. Fast storage answers once
    // the object is safe in the spool: its access row is not waited for either.
    if (!saver.AccessLogged()) {
      if (context_.FastStorage)
        AccessLog().LogQueued(session->UserID, session->IPAddress, saver.ServerPatID(), saver.SeriesInstanceUID(),
                              "dicom", "store", atCreate);
      else
        LogDicomAccess(*session, "store", atCreate, saver.ServerPatID(), saver.SeriesInstanceUID());
    }
  } catch (const std::exception& e) {
    // A status the saver produced stands.
    LogHandlerException("store request", e);
  }
  return result;
}

}  // namespace vexo
