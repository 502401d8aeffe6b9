/*
 * Runs background jobs that collect stored DICOM objects for a user and send them to a receiver.
 * Items are queued as text, ResolveItems turns them into a list of SOP Instance UIDs the user may
 * read, and a pass then locates, reads and sends the entries in list order. TSendDicomThread::Work
 * drives this: wait for data, load the receiver, send, then hold the result for a while. A pass
 * opens with BeginPass and closes with EndPass, which turns failures noted on the way into the
 * final message. Item, instance and receiver data are locked; the pass state is not, because it
 * belongs to the job's thread.
 */
#include "web/rest/SendJobs.h"

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/FacadeQueryDB.h"
#include "db/PacsQuery.h"
#include "dicom/DataElement.h"
#include "dicom/DimseStatus.h"
#include "dicom/HugeStream.h"
#include "dicomctl/MoveDestination.h"
#include "dicomnet/DicomStoreClient.h"
#include "base/Crypto.h"
#include "base/Log.h"
#include "base/StorageControler.h"
#include "base/StrUtils.h"

namespace vexo {

namespace {

// The limit applies to one query, not to a job: two items that reach 8000 instances each give a
// list of 16000.
constexpr int kSendJobMaxRows = 10000;
// A stored object read for sending stays in memory up to this size.
constexpr int64_t kSendJobMemoryLimit = 16777216;

}  // namespace

// The user type is passed as a bound value and never joined into the SQL text.
std::unique_ptr<TBaseDataList> SelectJobReceivers(TDBInterface& db, const std::string& userType) {
  const std::string columns =
      "SELECT r.ID, r.LOGINNAME, r.REALNAME, r.AETITLE, r.IPADDRESS, r.IPPORT , r.MODALITY FROM USERS r where ";
  // Follows either "where " or "... and ", so it must start with a condition; it also carries the
  // order clause, so nothing may be added after it.
  const std::string filled = "(r.AETITLE <> '') and (r.IPADDRESS <> '') and (r.IPPORT <> '') order by r.loginname";
  if (userType.empty()) return db.SelectDatasets(columns + filled, {}, kSendJobMaxRows);
  return db.SelectDatasets(columns + "(r.USERTYPE = :1) and " + filled, {userType}, kSendJobMaxRows);
}

std::string JobReceiverCaption(const TBaseDataset& row) {
  const std::string name = RowFieldText(row, "REALNAME");
  return name.empty() ? RowFieldText(row, "AETITLE") : name;
}

// Needs 32 hexadecimal digits from RandomHex: the groups take 8 + 4 + 4 + 4 + 12 of them, and the
// four hyphens make 36 characters.
std::string NewJobID() {
  const std::string hex = RandomHex(16, true);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

// These names are the stored prefix of an item and ResolveItems matches them back to the type, so
// they must stay distinct and must not contain "=".
const char* SendListItemName(TSendListItemType type) {
  switch (type) {
    case slitPatID: return "PatID";
    case slitStudyUID: return "StudyUID";
    case slitSeriesUID: return "SeriesUID";
    case slitInstnceUID: return "InstanceUID";
  }
  return "";
}

// The clock is kept by reference and must outlive the job. The stamp starts at the creation time,
// so the wait for data is counted from there until something is added.
TCommonSendThread::TCommonSendThread(std::string name, const TClock& clock)
    : TMaintenanceThread(std::move(name), 0, clock), clock_(clock), stamp_(clock.Now()) {}

// The warning is written on the first call that sees the stop; stopped_ then stays set, which lets
// Work tell a stopped job from a finished one even though the pass returned early.
bool TCommonSendThread::EndedByStop(const std::string& logPrefix, const char* kind, int left, int total,
                                    const std::string& undone) {
  if (!Terminated()) return false;
  if (!stopped_)
    ServerLog().Warning(logPrefix + kind + " job " + Name() + " ended by the server's stop: " + std::to_string(left) +
                        " of " + std::to_string(total) + " " + undone + ".");
  stopped_ = true;
  return true;
}

// Size and index are read under the same lock as the append, so the index belongs to this entry
// even when two threads add at once.
int TCommonSendThread::AddInstance(const std::string& sopInstanceUID) {
  std::lock_guard<std::mutex> guard(instanceLock_);
  instances_.push_back(sopInstanceUID);
  Stamp();
  return static_cast<int>(instances_.size()) - 1;
}

// Returns a copy, so a pass can walk its list without holding the lock and with a count that does
// not change.
std::vector<std::string> TCommonSendThread::Instances() const {
  std::lock_guard<std::mutex> guard(instanceLock_);
  return instances_;
}

void TCommonSendDicomThread::SetReceiverID(const std::string& id) {
  std::lock_guard<std::mutex> guard(receiverLock_);
  receiverID_ = id;
}

std::string TCommonSendDicomThread::ReceiverID() const {
  std::lock_guard<std::mutex> guard(receiverLock_);
  return receiverID_;
}

// Takes a copy of the id first, so the receiver lock is not held during the database query.
bool TCommonSendDicomThread::LoadReceiver() {
  const std::string id = ReceiverID();
  return DB != nullptr && LoadDicomReceiverInfo(*DB, id, ReceiverInfo);
}

void TCommonSendDicomThread::AddressReceiver(TDicomClient& client) const {
  AddressReceiverClient(client, ReceiverInfo, callingAETitle_);
  client.TlsOptions = tlsOptions_;
}

bool TCommonSendDicomThread::ReceiverIdentity(TUserIdentityType& identity) {
  if (OutgoingIdentityOf(ReceiverInfo.DicomAuthType, identity)) return true;
  SetMessage("Unknown user authentification type. Receiver: " + ReceiverInfo.GetDescription());
  return false;
}

// Applies no access rules: a job relies on ResolveItems having filtered the instances it lists.
// The inner joins mean that an instance without its series, study or patient row counts as not
// found.
bool FindInstanceLocation(TDBInterface& db, const std::string& sopInstanceUID, std::string& url,
                          std::string& seriesUID, std::string& patientID, std::string* sopClassUID) {
  url.clear();
  seriesUID.clear();
  patientID.clear();
  if (sopClassUID != nullptr) sopClassUID->clear();
  auto rows = db.SelectDatasets(
      "SELECT se.urlpath||i.filename as url, p.id, se.dcm20000E, i.dcm080016 FROM PATIENTS p inner join STUDY st on "
      "(p.id = "
      "st.SERVERPATID) inner join DICOMSERIES se on (st.dcm20000D = se.dcm20000D) inner join DICOMINSTAN i on "
      "(i.dcm20000E = se.dcm20000E) where i.dcm080018 = :1",
      {sopInstanceUID}, 1);
  if (rows->Count() == 0) return false;
  const TBaseDataset& row = rows->GetItem(0);
  url = RowFieldText(row, "url");
  seriesUID = RowFieldText(row, "dcm20000E");
  patientID = RowFieldText(row, "id");
  // Trimmed so that blanks around the stored UID do not reach the caller.
  if (sopClassUID != nullptr) *sopClassUID = Trim(RowFieldText(row, "dcm080016"));
  return true;
}

bool TCommonSendDicomThread::GetInstanceLocation(const std::string& sopInstanceUID, std::string& url,
                                                 std::string& seriesUID, std::string& patientID,
                                                 std::string* sopClassUID) {
  if (DB == nullptr) {
    url.clear();
    seriesUID.clear();
    patientID.clear();
    return false;
  }
  return FindInstanceLocation(*DB, sopInstanceUID, url, seriesUID, patientID, sopClassUID);
}

TBasicSendDicomThread::TBasicSendDicomThread(std::string name, const TClock& clock)
    : TCommonSendDicomThread(std::move(name), clock) {}

// A repeated item returns before the restamp, so adding the same item again does not prolong the
// job's wait. The search and the append share one lock; otherwise two threads could both find the
// entry absent and add it twice.
int TBasicSendDicomThread::AddItem(TSendListItemType type, const std::string& value) {
  const std::string entry = std::string(SendListItemName(type)) + "=" + value;
  std::lock_guard<std::mutex> guard(itemLock_);
  for (const auto& item : items_)
    if (item == entry) return -1;
  items_.push_back(entry);
  Stamp();
  return static_cast<int>(items_.size()) - 1;
}

int TBasicSendDicomThread::IndexOfItem(TSendListItemType type, const std::string& value) const {
  const std::string entry = std::string(SendListItemName(type)) + "=" + value;
  std::lock_guard<std::mutex> guard(itemLock_);
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i] == entry) return static_cast<int>(i);
  return -1;
}

int TBasicSendDicomThread::GetItemCount() const {
  std::lock_guard<std::mutex> guard(itemLock_);
  return static_cast<int>(items_.size());
}

// An index out of range gives an empty string, which ResolveItems skips because it holds no "=".
std::string TBasicSendDicomThread::GetItem(int index) const {
  std::lock_guard<std::mutex> guard(itemLock_);
  return index >= 0 && index < static_cast<int>(items_.size()) ? items_[index] : std::string();
}

std::string UnreachedItemText(TSendListItemType type, const std::string& value) {
  switch (type) {
    case slitInstnceUID: return "Failed to get get url. SOP Instance UID: " + value + ".";
    case slitPatID: return "Failed to find instances. Server patient ID: " + value + ".";
    case slitStudyUID: return "Failed to find instances. Study Instance UID: " + value + ".";
    case slitSeriesUID: break;
  }
  return "Failed to find instances. Series Instance UID: " + value + ".";
}

std::vector<std::string> FindReadableInstanceUIDs(TDBInterface& db, TSendListItemType type, const std::string& value,
                                                  const std::string& userID,
                                                  const std::vector<std::string>& accessRules, bool fullRead) {
  std::vector<std::string> uids;
  // Without the right to read every object and without access rules the user reads
  // nothing (an empty rule list alone restricts no statement).
  if (!fullRead && accessRules.empty()) return uids;
  TDicomDataset identifier;
  identifier.AddNewElement(0x00080016);
  // Kept so that an instance item can put its value into this same element; for the other types it
  // stays empty and the condition comes from the element added below.
  TDataElement* instance = identifier.AddNewElement(0x00080018);
  switch (type) {
    // The server's private patient key is not in the dictionary: its element is made by hand.
    case slitPatID:
      identifier.AddElement(std::make_unique<TStringDataElement>(tagServerPatID, VR_LO))->AddString(value);
      break;
    case slitStudyUID: identifier.AddNewElement(0x0020000D)->AddString(value); break;
    case slitSeriesUID: identifier.AddNewElement(0x0020000E)->AddString(value); break;
    case slitInstnceUID: instance->AddString(value); break;
  }
  TFacadeDicomQueryDB queries(db);
  TDicomDBQuery query;
  query.SetOrderBy("dcm200013");
  auto rows = query.FindDB(queries, identifier, qrGet, qrlObjectInstance, userID, accessRules, fullRead,
                           kSendJobMaxRows);
  for (size_t i = 0; i < rows->Count(); ++i) uids.push_back(RowFieldText(rows->GetItem(i), "dcm080018"));
  return uids;
}

// Without a database the result is empty, so ResolveItems notes the item as one that reached
// nothing.
std::vector<std::string> TBasicSendDicomThread::FindInstanceUIDs(TSendListItemType type, const std::string& value) {
  if (DB == nullptr) return {};
  return FindReadableInstanceUIDs(*DB, type, value, userID_, accessRules_, fullRead_);
}

// Runs once the wait is over, since the item count is taken at the start. Instances reached by two
// items, such as a study and one of its series, are listed twice because AddInstance does not look
// for duplicates.
void TBasicSendDicomThread::ResolveItems() {
  const int count = GetItemCount();
  for (int i = 0; i < count; ++i) {
    const std::string entry = GetItem(i);
    // Splits at the first "=", so "StudyUID=1.2.3" gives the name "StudyUID" and the value
    // "1.2.3", and a value may itself contain "=".
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = entry.substr(0, eq);
    for (TSendListItemType type : {slitPatID, slitStudyUID, slitSeriesUID, slitInstnceUID}) {
      if (name != SendListItemName(type)) continue;
      const std::string value = entry.substr(eq + 1);
      const std::vector<std::string> uids = FindInstanceUIDs(type, value);
      for (const auto& uid : uids) AddInstance(uid);
      if (!uids.empty()) continue;
      // Nothing the user may read: a job never reports success for less than it was asked.
      if (type == slitInstnceUID) {
        // Only the first one is kept, because the pass stops there and would not get to a later
        // one.
        if (!missingInstance_) {
          missingInstance_ = true;
          // The list size at this moment is the index the next instance will get. With one
          // instance found before the gap the position is 1: the pass handles entry 0 and stops
          // before entry 1.
          missingInstancePosition_ = Instances().size();
          missingInstanceUID_ = value;
        }
      } else {
        missingItems_.push_back(UnreachedItemText(type, value));
      }
    }
  }
}

// Clears what an earlier pass left but keeps the findings of ResolveItems. Each missing item is
// logged, while the last one stays as the failure text, so the pass cannot end with the success
// message even if every listed instance is sent.
void TBasicSendDicomThread::BeginPass(const std::string& logPrefix) {
  passLogPrefix_ = logPrefix;
  passFailure_.clear();
  passStopped_ = false;
  for (const auto& missing : missingItems_) {
    passFailure_ = missing;
    ServerLog().Warning(passLogPrefix_ + missing);
  }
}

bool TBasicSendDicomThread::LocateInPass(int position, const std::string& uid, std::string& url,
                                         std::string& seriesUID, std::string& patientID, std::string* sopClassUID) {
  // Tested before the lookup, because the missing item stands ahead of the instance at this
  // position and must be the one reported.
  if (missingInstance_ && missingInstancePosition_ == static_cast<size_t>(position)) {
    StopPass(UnreachedItemText(slitInstnceUID, missingInstanceUID_));
    return false;
  }
  if (GetInstanceLocation(uid, url, seriesUID, patientID, sopClassUID)) return true;
  StopPass(UnreachedItemText(slitInstnceUID, uid));
  return false;
}

TStoredObjectRead TBasicSendDicomThread::ReadJobObject(const std::string& url, const std::string& sopInstanceUID,
                                                       const std::string& seriesUID, int64_t memoryLimit) {
  // Without a storage the read carries just the URL, so that the failure text can still name it.
  if (Storage == nullptr) {
    TStoredObjectRead none;
    none.URL = url;
    return none;
  }
  return ReadStoredObject(*Storage, DB, url, nullptr, sopInstanceUID, seriesUID, memoryLimit);
}

// Leaves passStopped_ unset, so the caller may go on to the next object. The text replaces an
// earlier failure, so the last one noted is what PassFailed shows.
void TBasicSendDicomThread::FailInPass(const TStoredObjectRead& read, bool show) {
  passFailure_ = FailedLoadText(read, false);
  if (show) SetMessage(passFailure_);
  ServerLog().Error(passLogPrefix_ + FailedLoadText(read, true));
}

void TBasicSendDicomThread::StopPass(const std::string& text) {
  passFailure_ = text;
  passStopped_ = true;
  SetMessage(text);
  ServerLog().Warning(passLogPrefix_ + text);
}

// Checks passStopped_ first so that the text of the failure that stopped the pass is not replaced.
// A position equal to n is handled here because LocateInPass is called only for 0 to n - 1: with
// three instances and the missing item last, the position is 3.
bool TBasicSendDicomThread::PassFailed(int n) {
  // An instance item that reached nothing after the last instance found.
  if (!passStopped_ && missingInstance_ && missingInstancePosition_ == static_cast<size_t>(n))
    StopPass(UnreachedItemText(slitInstnceUID, missingInstanceUID_));
  if (passStopped_) return true;
  if (passFailure_.empty()) return false;
  SetMessage(passFailure_);
  return true;
}

// A failure goes before both other texts, so a job whose items reached nothing reports that
// instead of the text for an empty list.
void TBasicSendDicomThread::EndPass(int n, int done, const char* none, const char* success) {
  if (PassFailed(n)) return;
  if (n == 0)
    SetMessage(none);
  else if (done == n)
    SetMessage(success);
}

bool TBasicSendDicomThread::WaitForDataPhase() {
  SetProgress(1);
  while (WaitForData()) {
    SetMessage("Waiting for data");
    // Times are in days, so 1/144 is ten minutes. They count from the last item or instance added,
    // not from the start of the wait.
    if (Clock().Now() > TimeStamp() + kWaitForDataDays) return false;
    if (Cancelled()) {
      SetMessage("Send job was canceled");
      break;
    }
    // A terminate during the wait ends the job here, before any item is resolved.
    if (Pause(kPollMs)) return false;
  }
  if (GetItemCount() > 0) {
    SetMessage("Loading instance UIDs");
    ResolveItems();
  }
  return true;
}

// The receiver is loaded only after the wait, because its id may still be set until then. An
// exception while collecting is only logged and ends the job at once; a later one becomes the
// job's message and the job still reaches the hold.
void TSendDicomThread::Work() {
  try {
    if (!WaitForDataPhase()) return;
  } catch (const std::exception& e) {
    ServerLog().Error(std::string("[RESTJSONSend] Exception while collecting the job's instances: ") + e.what());
    return;
  }
  try {
    SetMessage("Loading Receiver");
    if (LoadReceiver())
      SendInstances();
    else
      SetMessage("Failed to load receiver. User id was: " + ReceiverID());
    // Comes after the pass so that it replaces the last "Sending instance" text, which an early
    // return from SendInstances leaves standing.
    if (Cancelled() || Stopped()) SetMessage("Send job was canceled");
  } catch (const std::exception& e) {
    SetMessage(std::string("Error - Message: ") + e.what());
  }
  SetProgress(100);
  // Keeps the thread and its final message alive for up to 60 rounds of 1000 ms, about a minute. A
  // cancelled job skips the hold, and a terminate cuts it short.
  for (int round = 0; round < kHoldRounds && !Cancelled(); ++round)
    if (Pause(kPollMs)) break;
}

void TSendDicomThread::SendInstances() {
  TUserIdentityType identity;
  // An unknown authentication type ends the job before a client is set up; ReceiverIdentity has
  // already set the message.
  if (!ReceiverIdentity(identity)) return;
  try {
    SetMessage("Sending data");
    BeginPass("[RESTJSONSend] ");
    int sent = 0;
    TDicomStoreClient client;
    AddressReceiver(client);
    // The passcode is handed over only for the identity type that uses one.
    client.SetUserIdentity(identity, ReceiverInfo.LoginName, identity == uitNamePass ? ReceiverInfo.Password : "");
    client.ApplySendPolicy(ReceiverInfo.PreferedTransferSyntax);
    const std::vector<std::string> instances = Instances();
    const int n = static_cast<int>(instances.size());
    for (int j = 0; j < n; ++j) {
      // The current instance counts as not sent: at j = 3 of n = 10 the log says 7 of 10.
      // Returning skips EndPass, so Work sets the final text.
      if (EndedByStop("[RESTJSONSend] ", "Send", n - j, n, "instances not sent")) return;
      std::string url, seriesUID, patientID;
      // Breaks instead of returning, so that EndPass still runs and finds the text set by
      // StopPass.
      if (!LocateInPass(j, instances[j], url, seriesUID, patientID)) break;
      TStoredObjectRead read = ReadJobObject(url, instances[j], seriesUID, kSendJobMemoryLimit);
      if (!read.Object) {
        FailInPass(read, true);
      } else {
        const TDimseStatus status = client.StoreStream(*read.Object);
        AccessLog().Log(ReceiverInfo.ID, ReceiverInfo.IPAddress, patientID, seriesUID, "dicom", "websend", atRead);
        // A duplicate means the receiver already holds the object, so it counts as sent; this also
        // covers an instance listed twice. Any other status stops the whole pass instead of trying
        // the next instance.
        if (status != DSSuccess && status != DSDuplicateSOPInstance) {
          StopPass("Unable to connect or send data. Receiver: \"" + ReceiverInfo.GetDescription() +
                   "\". Status message: " + DimseStatusText[status] + ".");
          break;
        }
        // Stays below 99 inside the loop: four instances give 0, 24, 49 and 74. The end of the
        // pass sets 99 and Work sets 100.
        SetProgress(j * 99 / n);
        ++sent;
        SetMessage("Sending instance " + std::to_string(j + 1) + " of " + std::to_string(n) + ".");
      }
      if (Cancelled()) return;
    }
    EndPass(n, sent, "No instances to send!.", "Success: All instances sent.");
  } catch (const std::exception& e) {
    SetMessage(std::string("Error - Message: ") + e.what());
  }
  if (!Cancelled()) SetProgress(99);
}

}  // namespace vexo
