/*
 * Works through queued commitment requests on a thread of its own. Execute takes one request at a
 * time from the queue; ProcessRequest has BuildResult check the references through CheckInstance
 * and then lets SendEventReport look up the account, connect and send the result. The mutex is
 * held only to touch the queue or a setting, not during a query, a file check or a connection, so
 * AddRequest and the setters do not wait for slow work. A standard exception ends only the request
 * it occurred in.
 */
#include "dicomctl/StorageCommitThread.h"

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/RowRecord.h"
#include "dicom/DicomTags.h"
#include "dicom/SequenceElement.h"
#include "dicomctl/MoveDestination.h"
#include "dicomnet/DicomClient.h"
#include "base/Log.h"
#include "base/StorageControler.h"
#include "base/StrUtils.h"

namespace vexo {

namespace {

constexpr const char* kPrefix = "[StorageCommitThread] ";
constexpr int32_t kInstanceRowCap = 10000;

std::string Text(TDicomDataset& dataset, uint32_t tag) {
  TDataElement* element = dataset.FindElement(tag);
  return element != nullptr && element->GetCount() > 0 ? Trim(element->GetAsString(0)) : std::string();
}

// Finds the sequence or adds it. The cast gives null when the element is of another type, and that
// ends in an exception rather than in a null reference.
TSequenceDataElement& Sequence(TDicomDataset& dataset, uint32_t tag) {
  auto* seq = dynamic_cast<TSequenceDataElement*>(dataset.FindElement(tag));
  if (seq == nullptr) seq = dynamic_cast<TSequenceDataElement*>(dataset.AddNewElement(tag));
  if (seq == nullptr) throw EStorageCommitException(Format("(%08X) is not a sequence.", tag));
  return *seq;
}

// Empty UIDs are passed on as they are, so a reference that came without its class still gets an
// item in the report.
TDicomDataset& NewReference(TDicomDataset& dataset, uint32_t sequenceTag, const std::string& sopClassUID,
                            const std::string& sopInstanceUID) {
  auto* item = new TDicomDataset();
  Sequence(dataset, sequenceTag).AddItem(item);
  item->AddNewElement(tagReferencedSOPClassUID)->AddString(sopClassUID);
  item->AddNewElement(tagReferencedSOPInstanceUID)->AddString(sopInstanceUID);
  return *item;
}

}  // namespace

// --- request and result ------------------------------------------------------------------------

void TSCRequest::AssignDataset(TDicomDataset& Source) {
  Dataset->Clear();
  Dataset->Assign(Source, dsaReplace);
}

TDicomSCRDataset::TDicomSCRDataset(const std::string& TransactionUID) {
  AddNewElement(tagTransactionUID)->AddString(TransactionUID);
  // Created up front so that the sequence is present even when no instance is committed; the
  // failed sequence comes into being with the first AddFailed.
  Sequence(*this, tagReferencedSOPSequence);
}

void TDicomSCRDataset::AddSuccess(const std::string& SOPClassUID, const std::string& SOPInstanceUID) {
  NewReference(*this, tagReferencedSOPSequence, SOPClassUID, SOPInstanceUID);
}

void TDicomSCRDataset::AddFailed(const std::string& SOPClassUID, const std::string& SOPInstanceUID,
                                 TDimseStatus Reason) {
  TDicomDataset& item = NewReference(*this, tagFailedSOPSequence, SOPClassUID, SOPInstanceUID);
  // The enum value is an index into the table of wire codes, not the code itself.
  item.AddNewElement(tagFailureReason)->AddInteger(DimseStatusCodes[Reason]);
  HasFailures = true;
}

// --- thread ------------------------------------------------------------------------------------

TStorageCommitThread::TStorageCommitThread() : TThread(kStackSize) { SetName("StorageCommit"); }

TStorageCommitThread::~TStorageCommitThread() {
  // The thread uses the queue, the mutex and the event, so it must have ended before these members
  // are destroyed.
  Terminate();
  WaitFor();
}

void TStorageCommitThread::SetAETitle(const std::string& Value) {
  std::lock_guard<std::mutex> guard(lock_);
  aeTitle_ = Value;
}

void TStorageCommitThread::SetDB(TDBInterface* Value) {
  std::lock_guard<std::mutex> guard(lock_);
  db_ = Value;
}

void TStorageCommitThread::SetStorageControler(TStorageControler* Value) {
  std::lock_guard<std::mutex> guard(lock_);
  storageControler_ = Value;
}

void TStorageCommitThread::SetPollInterval(long Milliseconds) {
  std::lock_guard<std::mutex> guard(lock_);
  pollInterval_ = Milliseconds;
}

void TStorageCommitThread::SetMaxQueued(size_t Value) {
  std::lock_guard<std::mutex> guard(lock_);
  maxQueued_ = Value;
}

size_t TStorageCommitThread::QueuedCount() {
  std::lock_guard<std::mutex> guard(lock_);
  return queue_.size();
}

int TStorageCommitThread::AddRequest(std::unique_ptr<TSCRequest> Request) {
  int index;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Counts waiting requests only; the one being processed has already left the queue.
    if (queue_.size() >= maxQueued_) return -1;
    queue_.push_back(std::move(Request));
    // The position at the time of filing, 0 for an empty queue; it shifts as soon as the thread
    // takes a request.
    index = static_cast<int>(queue_.size()) - 1;
  }
  wake_.SetEvent();
  return index;
}

// The flag is set before the event. The other way round the thread could wake, find itself not
// terminated and sleep for another poll interval.
void TStorageCommitThread::Terminate() {
  TThread::Terminate();
  wake_.SetEvent();
}

void TStorageCommitThread::Execute() {
  // After Terminate the request in progress still runs to its end, while those left in the queue
  // are not processed.
  while (!Terminated()) {
    std::unique_ptr<TSCRequest> request;
    long idle;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (!queue_.empty()) {
        request = std::move(queue_.front());
        queue_.pop_front();
      }
      idle = pollInterval_;
    }
    if (!request) {
      wake_.WaitFor(idle);
      continue;
    }
    try {
      ProcessRequest(*request);
    } catch (const std::exception& e) {
      ServerLog().Error(std::string(kPrefix) + "Exception while processing storage commit request. Message: " +
                        e.what());
    }
  }
}

TDBInterface& TStorageCommitThread::CurrentDB() {
  // The lock covers reading the pointer, not the use of the database afterwards, so the database
  // must stay alive while a request is processed.
  std::lock_guard<std::mutex> guard(lock_);
  if (db_ == nullptr) throw EStorageCommitException("No database.");
  return *db_;
}

void TStorageCommitThread::ProcessRequest(TSCRequest& Request) {
  // An exception from the checks, such as the one for a database not set, leaves before anything
  // is sent: the requester then gets no report at all rather than a wrong one.
  std::unique_ptr<TDicomSCRDataset> result = BuildResult(*Request.Dataset);
  int eventTypeID = 1;
  if (result->HasFailures) {
    eventTypeID = 2;
    ServerLog().Debug(std::string(kPrefix) + "Response has missing instances.");
  } else {
    ServerLog().Debug(std::string(kPrefix) + "All instances found.");
  }
  SendEventReport(Request.UserID, Request.AETitle, eventTypeID, *result);
}

std::unique_ptr<TDicomSCRDataset> TStorageCommitThread::BuildResult(TDicomDataset& Request) {
  auto result = std::make_unique<TDicomSCRDataset>(Text(Request, tagTransactionUID));
  // Without a sequence the result is empty and has no failures; the handler refuses such requests
  // before they are queued.
  auto* references = dynamic_cast<TSequenceDataElement*>(Request.FindElement(tagReferencedSOPSequence));
  if (references == nullptr) return result;
  for (const auto& item : references->Items) {
    const std::string sopClass = Text(*item, tagReferencedSOPClassUID);
    const std::string sopInstance = Text(*item, tagReferencedSOPInstanceUID);
    // Half a reference cannot be looked up. It is listed as failed instead of being skipped, so
    // each item of the request appears in the result.
    if (sopClass.empty() || sopInstance.empty()) {
      result->AddFailed(sopClass, sopInstance, DSProcessingFailure);
      continue;
    }
    switch (CheckInstance(sopClass, sopInstance)) {
      case isExists: result->AddSuccess(sopClass, sopInstance); break;
      case isExistsWrongCLass: result->AddFailed(sopClass, sopInstance, DSClassInstanceConflict); break;
      default: result->AddFailed(sopClass, sopInstance, DSNoSuchObjectInstance); break;
    }
  }
  return result;
}

// The file is checked before the class: an instance stored under another class whose file is gone
// counts as not existing, not as a class conflict.
TInstanceStatus TStorageCommitThread::CheckInstance(const std::string& SOPClassUID, const std::string& SOPInstanceUID) {
  auto rows = CurrentDB().SelectDatasets(
      "select dcm080016, se.urlpath||i.filename as url from DICOMINSTAN i left join DICOMSERIES se on "
      "(se.DCM20000E = i.DCM20000E) where i.DCM080018 = :1",
      {SOPInstanceUID}, kInstanceRowCap);
  if (rows->Count() == 0) return isNotExists;
  const TBaseDataset& row = rows->GetItem(0);
  const std::string url = RowFieldText(row, "url");
  TStorageControler* storage;
  {
    std::lock_guard<std::mutex> guard(lock_);
    storage = storageControler_;
  }
  // Without a storage controller no file can be confirmed, so nothing is committed.
  if (storage == nullptr || storage->GetFileSize(url) <= 0) {
    ServerLog().Warning(std::string(kPrefix) + "Unable to find file: \"" + url + "\".");
    return isNotExists;
  }
  return Trim(RowFieldText(row, "dcm080016")) == SOPClassUID ? isExists : isExistsWrongCLass;
}

void TStorageCommitThread::SendEventReport(const std::string& UserID, const std::string& CalledAETitle,
                                           int EventTypeID, TDicomSCRDataset& Result) {
  // The account is read when the report is sent, not when the request came in, so the address
  // registered by then is the one used.
  TDBInterface& db = CurrentDB();
  auto row = db.GetDatasetByID("users", UserID);
  if (!row) throw EStorageCommitException("Unknown user: " + UserID);
  // Only the account's own registered address; the passcode is its outbound one.
  const TMoveDestination node = DestinationOfAccount(db, *row);

  std::string callingAE;
  {
    std::lock_guard<std::mutex> guard(lock_);
    callingAE = aeTitle_;
  }
  TDicomClient client;
  AddressClient(client, node, callingAE, CalledAETitle);
  // For the other authentication types no user identity is set here; a name-only account gets its
  // login name but no passcode.
  if (node.AuthType == uitName || node.AuthType == uitNamePass) {
    client.UserInfo.UserIdentityType = static_cast<TUserIdentityType>(node.AuthType);
    client.UserInfo.SetUserName(node.LoginName);
    if (node.AuthType == uitNamePass) client.UserInfo.SetPasscode(node.Passcode);
  }
  if (!client.ConnectForService(dsNEventReport, scStorageCommit, nullptr, true, nullptr)) {
    ServerLog().WarningFmt("[StorageCommitThread] Failed to connect. Host: %s, port: %s.", node.Host.c_str(),
                           node.Port.c_str());
    return;
  }
  try {
    TDicomDataset reply;
    TDimseStatus status = DSProcessingFailure;
    // Has a catch of its own so that Release still runs after a send that threw; the outer catch
    // is there for Release itself.
    try {
      status = client.NEventReport(kStorageCommitmentSOPClass, kStorageCommitmentSOPInstance,
                                   static_cast<uint16_t>(EventTypeID), &Result, &reply);
      if (status != DSSuccess) {
        ServerLog().WarningFmt("[StorageCommitThread] Failed to send. Status: %s.", DimseStatusText[status]);
      } else {
        // Written only once the node has answered the report with success.
        AccessLog().Log(UserID, node.Host, "", "", "dicom", "storecommitres", atRead);
      }
    } catch (const std::exception& e) {
      ServerLog().Debug(std::string(kPrefix) + "Exception in NEventReport. Message: " + e.what());
    }
    client.Release();
  } catch (...) {
    // The report is out or lost; a failing release changes nothing for the requester.
  }
}

}  // namespace vexo
