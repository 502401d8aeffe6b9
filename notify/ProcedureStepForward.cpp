#include "notify/ProcedureStepForward.h"

#include "db/DatasetDBMap.h"
#include "dicom/DicomTags.h"
#include "dicomnet/DicomClient.h"
#include "notify/InstanceAvailability.h"

namespace vexo {

namespace {

std::string StepColumn(const TBaseDataset& row, const char* name) {
  const TRepDataItem* item = row.FieldByName(name);
  return item && item->HasValue ? item->GetAsString() : std::string();
}

}  // namespace

TProcedureStepEventHandler::TProcedureStepEventHandler(const TClock& clock, const char* name, const char* table,
                                                       const char* sopClass)
    : TCustomEventHandler(clock), SOPClassUID(sopClass) {
  Name = name;
  CreateTables = ListenTables = {table};
  EventModes = {nmCreate, nmWrite};
  OutProtocol = opDICOM;
}

void TProcedureStepEventHandler::AddDataset(const std::string&, const TBaseDataset& row) {
  stepDataset_ = LoadDicomDatasetFromColumn(row, "dicomdataset");
  if (!stepDataset_) stepDataset_ = std::make_unique<TDicomDataset>();
  if (stepDataset_->Status == DdsFailed) throw ENotifyException("The stored procedure step cannot be read.");
  TDataElement* uid = stepDataset_->FindElement(tagSOPInstanceUID);
  if (uid && uid->GetCount() > 0) SOPInstanceUID = uid->GetAsString(0);
}

std::unique_ptr<TEventHandlerWorkerThread> TProcedureStepEventHandler::CreateWorker(const TReceiver&) {
  if (!stepDataset_) return nullptr;
  return std::make_unique<TProcedureStepThread>(CopyNotifyDataset(*stepDataset_), EventMode, AETitle, SOPClassUID,
                                                SOPInstanceUID, DBInterface, SendOptions);
}

TMPPSEventHandler::TMPPSEventHandler(const TClock& clock)
    : TProcedureStepEventHandler(clock, "MPPS Forwarder", "mpps", kMPPSSOPClass) {
  IHEIDs = {"RAD-6", "RAD-7", "RAD-20", "RAD-21"};
  IHEDescriptions = {"Modality Procedure Step In Progress", "Modality Procedure Step Completed/Discontinued",
                     "Creator Procedure Step In Progress", "Creator Procedure Step Completed"};
}

std::string TMPPSEventHandler::GetReceiverIHEID(const std::string&, const TBaseDataset& row) {
  std::string type = "DICOMModality";
  const std::string station = StepColumn(row, "dcm400241");
  if (!station.empty() && DBInterface) {
    if (auto user = DBInterface->GetDatasetByFields("users", {"aetitle"}, {station})) {
      const std::string stored = StepColumn(*user, "usertype");
      for (const char* name :
           {"CommonUser", "DicomPrinter", "DicomBurner", "Physician", "DICOMModality", "HL7Application", "Patient"})
        if (stored == name) type = name;
    }
  }
  if (type == "HL7Application" || type == "Patient") return "";
  const bool creator = type != "DICOMModality";
  if (EventMode == nmCreate) return creator ? "RAD-20" : "RAD-6";
  return creator ? "RAD-21" : "RAD-7";
}

TGPSPSEventHandler::TGPSPSEventHandler(const TClock& clock)
    : TProcedureStepEventHandler(clock, "GPSPS Forwarder", "gpsps", kGPSPSSOPClass) {}

TGPPPSEventHandler::TGPPPSEventHandler(const TClock& clock)
    : TProcedureStepEventHandler(clock, "GPPPS Forwarder", "gppps", kGPPPSSOPClass) {
  IHEIDs = {"RAD-42"};
  IHEDescriptions = {"Performed Work Status Update"};
}

std::string TGPPPSEventHandler::GetReceiverIHEID(const std::string&, const TBaseDataset&) { return "RAD-42"; }

void TProcedureStepThread::SendData() {
  if (mode_ != nmCreate && mode_ != nmWrite) {
    Status = wtsError;
    ErrorMessage = "Unsupported event mode.";
    return;
  }
  TDicomClient client;
  if (!ConnectNotifyReceiver(client, *this, db_, options_, ownAETitle_, mode_ == nmCreate ? dsNCreate : dsNSet,
                             scProcedureStep, "Unknown user authentification type. " + Receiver().GetDescription()))
    return;
  ExchangeWithNotifyReceiver(client, *this, [&] {
    TDicomDataset reply;
    if (mode_ == nmWrite) return client.NSet(sopClassUID_, sopInstanceUID_, *dataset_, &reply);
    std::string uid = sopInstanceUID_;
    return client.NCreate(sopClassUID_, uid, dataset_.get(), &reply);
  });
}

}  // namespace vexo
