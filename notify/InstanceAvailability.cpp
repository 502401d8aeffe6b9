/*
 * Turns newly stored instances into availability notifications and sends them by N-CREATE. The job
 * object fills one data set as instance rows arrive, and each complete row pushes the start of the
 * job further out. When the job runs it stamps the data set with a new UID, and each worker then
 * gets its own encoded copy. A worker opens its association and runs its exchange through two
 * helpers that record status and error text on the worker, so the sending code simply returns when
 * the first one fails.
 */
#include "notify/InstanceAvailability.h"

#include <algorithm>

#include "db/RowRecord.h"
#include "dicom/DicomHelpers.h"
#include "dicom/DicomTags.h"
#include "dicom/SequenceElement.h"
#include "dicom/Uid.h"
#include "dicomctl/MoveDestination.h"

namespace vexo {

namespace {

// Finds the element or adds it empty, so a caller can also use it just to make sure that the
// element is present.
TDataElement& IanElement(TDicomDataset& ds, uint32_t tag) {
  TDataElement* e = ds.FindElement(tag);
  return e ? *e : *ds.AddNewElement(tag);
}

// The Clear makes this a replacement: without it a second call for the same tag would add a
// further value to the element.
void IanPut(TDicomDataset& ds, uint32_t tag, const std::string& value) {
  TDataElement& e = IanElement(ds, tag);
  e.Clear();
  e.AddString(value);
}

// The tag must be one whose element is a sequence, since the item is added through the cast
// pointer.
TDicomDataset& IanAppendItem(TDicomDataset& ds, uint32_t sequenceTag) {
  auto* seq = dynamic_cast<TSequenceDataElement*>(&IanElement(ds, sequenceTag));
  auto* item = new TDicomDataset();
  seq->AddItem(item);
  return *item;
}

}  // namespace

std::unique_ptr<TDicomDataset> CopyNotifyDataset(TDicomDataset& source) {
  TMemoryStream bytes;
  source.SaveToStream(bytes, TExplicitVRLittleEndian, false);
  // Writing leaves the position at the end, so it goes back to 0 before the load. Both directions
  // use the same transfer syntax.
  bytes.SetPosition(0);
  auto copy = std::make_unique<TDicomDataset>();
  copy->LoadFromStream(bytes, TExplicitVRLittleEndian, false);
  return copy;
}

bool ConnectNotifyReceiver(TDicomClient& client, TEventHandlerWorkerThread& worker, TDBInterface* db,
                           const TNotifySendOptions& options, const std::string& ownAETitle,
                           TDimseService service, TServiceClass serviceClass, const std::string& unknownAuthText) {
  const TReceiver& receiver = worker.Receiver();
  TUserIdentityType identity = uitNone;
  if (!OutgoingIdentityOf(receiver.DicomAuthType, identity)) {
    worker.Status = wtsError;
    worker.ErrorMessage = unknownAuthText;
    return false;
  }
  TMoveDestination destination;
  destination.UserID = receiver.ID;
  destination.Host = receiver.IPAddress;
  destination.Port = receiver.IPPort;
  destination.UseTLS = receiver.UseTLS;
  destination.AuthType = identity;
  destination.LoginName = receiver.LoginName;
  // The account's outbound passcode, never its stored password hash.
  if (destination.AuthType == uitNamePass && db) destination.Passcode = db->GetOutboundPasscode(receiver.ID);
  // The client trusts the server's outgoing DICOM TLS options.
  AddressClient(client, destination, ownAETitle, receiver.AETitle);
  client.Timeout = options.DicomTimeoutMs;
  client.UserInfo.UserIdentityType = static_cast<TUserIdentityType>(destination.AuthType);
  // The user name goes out with every identity type except none, the passcode just with name and
  // passcode.
  if (destination.AuthType != uitNone) client.UserInfo.SetUserName(destination.LoginName);
  if (destination.AuthType == uitNamePass) client.UserInfo.SetPasscode(destination.Passcode);
  if (!client.ConnectForService(service, serviceClass, nullptr, true, nullptr)) {
    worker.Status = wtsFailedToConnect;
    worker.ErrorMessage = "Unable to connect. Receiver: " + receiver.GetDescription();
    return false;
  }
  return true;
}

void ExchangeWithNotifyReceiver(TDicomClient& client, TEventHandlerWorkerThread& worker,
                                const std::function<bool()>& exchange) {
  bool ok = false;
  try {
    ok = exchange();
  } catch (...) {
    client.Release();
    throw;
  }
  worker.Status = ok ? wtsOK : wtsError;
  if (!ok) worker.ErrorMessage = "Failed to send data. Receiver: " + worker.Receiver().GetDescription();
  client.Release();
}

TInstanceAvailableEventHandler::TInstanceAvailableEventHandler(const TClock& clock)
    : TCustomEventHandler(clock), notification_(std::make_unique<TDicomDataset>()) {
  Name = "Instance Available";
  IHEIDs = {"RAD-49"};
  IHEDescriptions = {"Instance Availability Notification"};
  CreateTables = ListenTables = {"dicominstan"};
  EventModes = {nmCreate};
  OutProtocol = opDICOM;
  IanPut(*notification_, tagSOPClassUID, kInstanceAvailabilitySOPClass);
  // These elements start empty: the instance UID is filled in when the job runs, the series and
  // study when rows arrive.
  IanElement(*notification_, tagSOPInstanceUID);
  IanElement(*notification_, tagReferencedSeriesSequence);
  IanElement(*notification_, tagStudyInstanceUID);
}

std::string TInstanceAvailableEventHandler::GetReceiverIHEID(const std::string&, const TBaseDataset&) {
  return "RAD-49";
}

bool TInstanceAvailableEventHandler::MatchesDataset(const std::string&, const TBaseDataset& row) {
  try {
    // A job that has not taken a row yet knows no series and matches nothing. A row whose series
    // cannot be read counts as no match.
    const std::string series = RowFieldText(row, "dcm20000E");
    return std::find(seriesUIDs_.begin(), seriesUIDs_.end(), series) != seriesUIDs_.end();
  } catch (...) {
    return false;
  }
}

void TInstanceAvailableEventHandler::AddDataset(const std::string&, const TBaseDataset& row) {
  const std::string series = RowFieldText(row, "dcm20000E");
  // The study is looked up with the first row, while the list of series is still empty. Without a
  // series row the study element stays in the data set with no value.
  if (seriesUIDs_.empty() && DBInterface) {
    auto seriesRow = DBInterface->GetDatasetByFields("dicomseries", {"dcm20000E"}, {series});
    studyUID_ = seriesRow ? RowFieldText(*seriesRow, "dcm20000D") : std::string();
    TDataElement& study = IanElement(*notification_, tagStudyInstanceUID);
    study.Clear();
    if (!studyUID_.empty()) study.AddString(studyUID_);
  }
  const std::string instance = RowFieldText(row, "dcm080018");
  const std::string sopClass = RowFieldText(row, "dcm080016");
  if (std::find(seriesUIDs_.begin(), seriesUIDs_.end(), series) == seriesUIDs_.end()) seriesUIDs_.push_back(series);
  // An incomplete row leaves the due time alone and adds no reference, but its series is already
  // remembered above.
  if (series.empty() || instance.empty() || sopClass.empty()) return;
  TDicomDataset* seriesItem =
      FindItemByValue(IanElement(*notification_, tagReferencedSeriesSequence), tagSeriesInstanceUID, series);
  if (!seriesItem) {
    seriesItem = &IanAppendItem(*notification_, tagReferencedSeriesSequence);
    IanPut(*seriesItem, tagSeriesInstanceUID, series);
    IanElement(*seriesItem, tagReferencedSOPSequence);
  }
  TDicomDataset& ref = IanAppendItem(*seriesItem, tagReferencedSOPSequence);
  IanPut(ref, tagReferencedSOPClassUID, sopClass);
  IanPut(ref, tagReferencedSOPInstanceUID, instance);
  IanPut(ref, tagInstanceAvailability, "ONLINE");
  IanPut(ref, tagRetrieveAETitle, AETitle);
  // Each referenced instance restarts the wait: one at second 0 makes the job due at 10, another
  // at second 9 moves that to 19.
  DueTime = clock_.Now() + kQuietTimeDays;
}

size_t TInstanceAvailableEventHandler::RunWorkers(TWorkerPool& pool) {
  // The UID is made before the base class creates the workers, so every receiver gets the same
  // one, in the data set and in the command.
  sopInstanceUID_ = CreateUID();
  IanPut(*notification_, tagSOPInstanceUID, sopInstanceUID_);
  return TCustomEventHandler::RunWorkers(pool);
}

std::unique_ptr<TEventHandlerWorkerThread> TInstanceAvailableEventHandler::CreateWorker(const TReceiver&) {
  return std::make_unique<TInstanceAvailableThread>(CopyNotifyDataset(*notification_), sopInstanceUID_, AETitle, DBInterface,
                                                    SendOptions);
}

void TInstanceAvailableThread::SendData() {
  TDicomClient client;
  if (!ConnectNotifyReceiver(client, *this, db_, options_, ownAETitle_, dsNCreate, scInstanceAvailable,
                             "Unknown user authentification type."))
    return;
  ExchangeWithNotifyReceiver(client, *this, [&] {
    std::string uid = sopInstanceUID_;
    TDicomDataset reply;
    return client.NCreate(kInstanceAvailabilitySOPClass, uid, dataset_.get(), &reply);
  });
}

}  // namespace vexo
