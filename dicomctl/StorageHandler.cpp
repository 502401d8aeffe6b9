#include "dicomctl/StorageHandler.h"

#include "db/DBInterface.h"
#include "dicom/TransferSyntax.h"
#include "dicomctl/DicomControl.h"
#include "server/base/Log.h"
#include "server/base/StrUtils.h"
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

void RegisterStorageHandler(TDicomControl& control) {
  auto handler = std::make_shared<TStorageHandler>(control);
  control.Server().SetOnStorage([handler](TDicomThrd& t, TStream& data) { return handler->HandleStorage(t, data); });
  control.Server().SetOnStorageSink([handler](TDicomThrd& t) { return handler->NewSink(t); });
}

std::unique_ptr<TDataSetSink> TStorageHandler::NewSink(TDicomThrd& Thrd) {
  try {
    TSessionInfo* session = TDicomControl::SessionOf(Thrd);
    TStorageControler* storage = control_.GetStorageControler();
    // A sender that may not store gets nothing written.
    if (session == nullptr || !session->HasRight("pacs_writeto") || storage == nullptr) return nullptr;
    // A sender whose objects the save changes (an issuer of its patient ids written into
    // each, a forced character set) would have each written twice.
    if (!session->Settings.GetValue("extuser.issuerofpatid").empty() ||
        !session->Settings.GetValue("extuser.forcecharacterset").empty())
      return nullptr;
    auto object = TStreamedObject::ForSave(*storage, control_.GetFastStorage(), control_.GetCompress(), true,
                                           Thrd.SOPClassUID, Thrd.Message.AffectedSOPInstanceUID, Thrd.TransferSyntax,
                                           Thrd.CallingAE);
    if (object) return std::make_unique<TStreamedObjectSink>(std::move(object));
  } catch (const std::exception& e) {
    TDicomControl::LogException("store request", e);
  }
  return nullptr;
}

TDimseStatus TStorageHandler::HandleStorage(TDicomThrd& Thrd, TStream& Data) {
  TDimseStatus result = DSFailureOutOfResources;
  const std::string ts = TransferSyntaxList().GetUID(Thrd.TransferSyntax);
  const std::string& sopClass = Thrd.SOPClassUID;
  const std::string& sopInstance = Thrd.Message.AffectedSOPInstanceUID;
  try {
    ServerLog().DebugFmt("[DicomControl] Storage - New data. Transfer syntax: %s, SOP class UID: %s, SOP instance "
                         "UID %s.",
                         ts.c_str(), sopClass.c_str(), sopInstance.c_str());
    TSessionInfo* session = TDicomControl::SessionOf(Thrd);
    if (session == nullptr || !session->HasRight("pacs_writeto")) {
      ServerLog().Info(std::string(kPrefix) + "Storage - Missing user right.");
      return DSFailureOutOfResources;
    }
    TDBInterface* db = control_.GetDB();
    TStorageControler* storage = control_.GetStorageControler();
    if (db == nullptr || storage == nullptr) throw EVexoException("No database or storage for the DICOM control");
    TSaveDicomData saver(*db, *storage);
    const std::shared_ptr<IPreviewQueue> previews = control_.GetPreviewQueue();  // held for the save
    saver.SetPreviewQueue(previews.get());
    saver.SetCompress(control_.GetCompress());
    saver.SetFastStorage(control_.GetFastStorage());
    saver.SetCalculateFileHash(true);
    saver.SetInsertDates(control_.GetInsertDates());
    saver.SetForceCharacterSet(session->Settings.GetValue("extuser.forcecharacterset"));
    saver.SetAcceptDuplicatedInstances(control_.GetAcceptDuplicatedInstances());
    saver.SetTestPatientsNameAndBirthdate(control_.GetTestPatientsNameAndBirthdate());
    saver.SetPacsStoreOverride(TDicomControl::SwitchOn(*session, "pacsstoreoverride"));
    saver.SetSendSuccessForDuplicated(TDicomControl::SwitchOn(*session, "sendsuccessforduplicted"));
    saver.SetIssuerOfPatientID(session->Settings.GetValue("extuser.issuerofpatid"));
    // A generated Patient ID is issued by this server.
    saver.SetServerAETitle(control_.GetAETitle());
    if (auto* sink = dynamic_cast<TStreamedObjectSink*>(Thrd.ReceivedDataSetSink()))
      saver.SetStreamedObject(&sink->Object());
    result = saver.SaveDicomData(Data, Thrd.TransferSyntax, sopClass, sopInstance, Thrd.CallingAE);
    if (result != DSSuccess) {
      ServerLog().WarningFmt("[DicomControl] Storage - No success while storing data. Status message: %s. AETitle: "
                             "%s.Transfer syntax: %s, SOP class UID: %s, SOP instance UID %s.",
                             DimseStatusText[result], Thrd.CallingAE.c_str(), ts.c_str(), sopClass.c_str(),
                             sopInstance.c_str());
      return result;
    }
    TDicomControl::LogAccess(*session, "store", atCreate, saver.ServerPatID(), saver.SeriesInstanceUID());
  } catch (const std::exception& e) {
    // A status the saver produced stands.
    TDicomControl::LogException("store request", e);
  }
  return result;
}

}  // namespace vexo
