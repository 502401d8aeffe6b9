#include "dicomctl/RetrieveHandlers.h"

#include <algorithm>
#include <climits>

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/FacadeQueryDB.h"
#include "db/PacsQuery.h"
#include "dicom/HugeStream.h"
#include "dicomctl/HandlerContext.h"
#include "dicomctl/MoveDestination.h"
#include "dicomctl/StoredObjects.h"
#include "dicomnet/DicomStorePool.h"
#include "dicomnet/FilePreloader.h"
#include "base/Log.h"
#include "base/RequestCancel.h"
#include "base/StrUtils.h"
#include "session/SessionInfo.h"

namespace vexo {

namespace {

constexpr const char* kPrefix = "[DicomControl] ";
constexpr int kPreloadAhead = 3;
constexpr const char* kGetWithoutBulkData = "1.2.840.10008.5.1.4.1.2.5.3";
// Rows of FindDB: the storage URL, the server patient id, the Series and SOP Instance UIDs.
constexpr int kColURL = 0, kColServerPatID = 3, kColSeries = 4, kColSOPInstance = 5;

// The four sub-operation counters of one request, published to the worker
// before every response it sends.
struct TSubOperations {
  TDicomThrd& Thrd;
  bool Get;  // C-GET: pending C-GET responses, else C-MOVE ones
  int Remaining = 0, Completed = 0, Failed = 0, Warning = 0;

  void Publish() {
    Thrd.SetNumberOfRemainingSuboperations(Remaining);
    Thrd.SetNumberOfCompletedSuboperations(Completed);
    Thrd.SetNumberOfFailedSuboperations(Failed);
    Thrd.SetNumberOfWarningSuboperations(Warning);
  }
  void SendPending() {
    Publish();
    if (Get)
      Thrd.SendCGetPendingResponse();
    else
      Thrd.SendCMovePendingResponse();
  }
  // One object's outcome; a pending response follows while objects remain.
  void Count(TDimseStatusClass outcome) {
    --Remaining;
    switch (outcome) {
      case dscSuccess: ++Completed; break;
      case dscWarning: ++Warning; break;
      default: ++Failed;
    }
    if (Remaining > 0) SendPending();
  }
  // The destination is gone: every object not yet counted has failed.
  void FailRemaining() {
    Failed += Remaining;
    Remaining = 0;
    SendPending();
  }
};

std::string Column(const TBaseDataset& row, int index) {
  return static_cast<size_t>(index) < row.Count() ? row.GetItem(index).GetAsString() : std::string();
}

bool HasRetrieveRight(TSessionInfo* session) {
  return session != nullptr && (session->HasRight("pacs_fullread") || !session->AccessRules.empty());
}

// The instances to send, the first rowCap of them. The matches beyond are
// never left out silently: leftOut says how many (counted in the database),
// and they count as failed sub-operations.
std::unique_ptr<TBaseDataList> FindInstances(TDBInterface& db, TDicomDataset& identifier, TQRLevel level,
                                             TSessionInfo& session, int rowCap, int64_t& leftOut) {
  TFacadeDicomQueryDB queries(db);
  TDicomDBQuery query;
  const bool fullRead = session.HasRight("pacs_fullread");
  auto rows = query.FindDB(queries, identifier, qrMove, level, session.UserID, session.AccessRules, fullRead,
                           rowCap + 1);
  leftOut = 0;
  if (static_cast<int>(rows->Count()) > rowCap) {
    while (static_cast<int>(rows->Count()) > rowCap) rows->Extract(&rows->GetItem(rows->Count() - 1));
    TDicomDBQuery counter;
    const int64_t matching = counter.CountDB(queries, identifier, qrMove, level, session.AccessRules, fullRead);
    leftOut = std::max<int64_t>(matching - rowCap, 1);
    ServerLog().WarningFmt("[DicomControl] %lld instances match the retrieve request; only the first %d are sent.",
                           static_cast<long long>(rowCap + leftOut), rowCap);
  }
  return rows;
}

TUserIdentityType IdentityTypeOf(const TMoveDestination& destination) {
  return destination.AuthType == 2 ? uitNamePass : uitNone;
}

// Where the objects of one retrieve go. The driver hands them over in row
// order and the sender reports each outcome to the counters, at once or (the
// store pool) as its threads finish.
class TRetrieveSender {
 public:
  virtual ~TRetrieveSender() = default;
  // Sends one loaded Part 10 object (read from url), positioned at its start. False
  // when it did not go out (the pool did not take it, or C-GET could not read it): no
  // access is logged for it.
  virtual bool Send(std::unique_ptr<TStream> object, const std::string& url, TSubOperations& ops) = 0;
  // A stored file that could not be loaded: one failed sub-operation.
  virtual void FailedLoad(TSubOperations& ops) { ops.Count(dscFailure); }
  // True once the destination can take nothing more; the objects not counted then all fail.
  virtual bool Lost() const { return false; }
  // True when the requester cancelled while an object was being sent.
  virtual bool Cancelled() const { return false; }
  // Waits for the objects handed out and not yet finished, counting them.
  virtual void Finish(TSubOperations&) {}
};

// C-MOVE over one store client and its association.
class TStoreClientSender : public TRetrieveSender {
 public:
  TStoreClientSender(const TMoveDestination& destination, TDicomThrd& thrd, const std::string& destinationAE,
                     const std::string& policy, std::shared_ptr<TPixelDataConverter> converter)
      : thrd_(thrd) {
    AddressClient(client_, destination, thrd.CalledAE, destinationAE);
    client_.SetUserIdentity(IdentityTypeOf(destination), destination.LoginName, destination.Passcode);
    client_.SetReconnectPerSOPClass(true);
    client_.ApplySendPolicy(policy);
    client_.SetPixelDataConverter(std::move(converter));
  }
  bool Send(std::unique_ptr<TStream> object, const std::string&, TSubOperations& ops) override {
    // A connection that breaks during the exchange raises; the client then
    // reports its association lost, as the store pool's threads see it.
    TDimseStatus status = DSFailureUnableToProcess;
    std::string reason;
    try {
      status = client_.StoreStream(*object);
      reason = DimseStatusText[status];
    } catch (const std::exception& e) {
      reason = e.what();
    }
    if (status != DSSuccess)
      ServerLog().WarningFmt("[DicomControl] TDicomControl.HandleMove - Failed to send instance. Reason: %s; "
                             "Origin of reason: %s; Connection status: %s; Called AET: %s; Requested AET: %s.",
                             reason.c_str(), client_.LastStatus != DSSuccess ? "remote" : "local",
                             DULConnectionStatusText[client_.AssociationStatus], Trim(client_.CalledAE).c_str(),
                             thrd_.CallingAE.c_str());
    // Only a send can lose the association: a file that could not be loaded
    // before the first association says nothing about the destination.
    if (client_.AssociationStatus != csConnected) {
      lost_ = true;
      return true;
    }
    ops.Count(DimseStatusClassOf(DimseStatusCodes[status]));
    return true;
  }
  bool Lost() const override { return lost_; }

 private:
  TDicomThrd& thrd_;
  TDicomStoreClient client_;
  bool lost_ = false;
};

// C-MOVE over the store pool's several associations.
class TStorePoolSender : public TRetrieveSender {
 public:
  TStorePoolSender(const TMoveDestination& destination, TDicomThrd& thrd, const std::string& destinationAE,
                   const std::string& policy, std::shared_ptr<TPixelDataConverter> converter) {
    pool_.SetHost(destination.Host);
    pool_.SetPort(destination.Port);
    pool_.SetUseTLS(destination.UseTLS);
    pool_.SetCallingAETitle(thrd.CalledAE);
    pool_.SetCalledAETitle(destinationAE);
    pool_.SetUserIdentityType(IdentityTypeOf(destination));
    if (pool_.UserIdentityType == uitNamePass) {
      pool_.SetUserName(destination.LoginName);
      pool_.SetPasscode(destination.Passcode);
    }
    pool_.SetReconnectPerSOPClass(true);
    pool_.ApplySendPolicy(policy);
    pool_.SetPixelDataConverter(std::move(converter));
  }
  bool Send(std::unique_ptr<TStream> object, const std::string&, TSubOperations& ops) override {
    pool_.AddJob(object);
    Account(ops);
    return object == nullptr;  // taken by a store thread
  }
  void FailedLoad(TSubOperations& ops) override {
    pool_.CountFailedLoad();
    Account(ops);
  }
  bool Lost() const override { return pool_.Aborted; }
  // The objects already handed out are finished, also after a cancel.
  void Finish(TSubOperations& ops) override {
    if (!pool_.Started) return;
    while (!pool_.AllClientsFinished()) {
      pool_.WaitForProgress();
      Account(ops);
    }
    Account(ops);
  }

 private:
  // Each object the pool has finished since the last look counts by the
  // pool's counts: failures first, then warnings, then completions. Also once
  // a connection was lost: what the destination confirmed stays completed.
  void Account(TSubOperations& ops) {
    pool_.CollectResults();
    while (processed_ < pool_.ProcessedCount) {
      ++processed_;
      TDimseStatusClass outcome = dscSuccess;
      if (failed_ != pool_.FailedCount) {
        ++failed_;
        outcome = dscFailure;
      } else if (warning_ != pool_.WarningCount) {
        ++warning_;
        outcome = dscWarning;
      }
      ops.Count(outcome);
    }
  }

  TDicomStorePool pool_;
  int processed_ = 0, failed_ = 0, warning_ = 0;
};

// C-GET: C-STORE sub-operations on the requesting association.
class TSubOperationSender : public TRetrieveSender {
 public:
  TSubOperationSender(TDicomThrd& thrd, bool withoutBulkData) : thrd_(thrd), withoutBulkData_(withoutBulkData) {}
  bool Send(std::unique_ptr<TStream> object, const std::string& url, TSubOperations& ops) override {
    std::string readError;
    const TDimseSendStatus outcome = thrd_.SendCStoreSubOperation(*object, cancelled_, withoutBulkData_, readError);
    if (!readError.empty())
      ServerLog().Warning(std::string(kPrefix) + "TDicomControl.HandleGet - Unable to read stored file. URL: " + url +
                          "; " + readError);
    ops.Count(outcome == dssSuccess ? dscSuccess : outcome == dssWarning ? dscWarning : dscFailure);
    return readError.empty();
  }
  bool Cancelled() const override { return cancelled_; }

 private:
  TDicomThrd& thrd_;
  bool withoutBulkData_;
  bool cancelled_ = false;
};

// The one retrieve loop of C-MOVE and C-GET: the files are read ahead in row
// order, each goes to the sender, a C-CANCEL-RQ is looked for between objects,
// and the final status follows from the counters.
// A stored file that cannot be read whole never reaches the destination: it is one failed
// sub-operation, and a file gone from where the rows said is first looked for where its
// instance row points now.
TDimseStatus RunRetrieve(TDicomThrd& thrd, TSubOperations& ops, TBaseDataList& rows, TDBInterface& db,
                         TStorageControler& storage, TSessionInfo& session, TRetrieveSender& sender) {
  const char* handler = ops.Get ? "HandleGet" : "HandleMove";
  TFilePreloader preloader(storage, kPreloadAhead);
  for (size_t i = 0; i < rows.Count(); ++i) preloader.AddFile(Column(rows.GetItem(i), kColURL));
  preloader.Start();
  bool cancelled = false, lost = false;
  for (size_t i = 0; !preloader.IsDone(); ++i) {
    std::string url;
    auto loaded = preloader.GetNext(url);
    const TBaseDataset& row = rows.GetItem(i);
    TStoredObjectRead read = ReadStoredObject(storage, &db, url, std::move(loaded), Column(row, kColSOPInstance),
                                              Column(row, kColSeries), kDimseDataMemoryLimit);
    if (read.Object) {
      if (sender.Send(std::move(read.Object), read.URL, ops))
        LogDicomAccess(session, ops.Get ? "get" : "move", atRead, Column(row, kColServerPatID),
                       Column(row, kColSeries));
    } else {
      ServerLog().Warning(std::string(kPrefix) + "TDicomControl." + handler + " - " + FailedLoadText(read, true));
      sender.FailedLoad(ops);
    }
    if (sender.Lost()) {
      // The objects still in flight on other associations end first and count
      // by their outcome; every object not confirmed then has failed.
      sender.Finish(ops);
      ops.FailRemaining();
      lost = true;
      break;
    }
    // A request cancelled because its requester left, or the server stops, sends no more.
    if (sender.Cancelled() || thrd.CheckForCancel() || RequestCancelled()) {
      cancelled = true;
      break;
    }
  }
  if (!lost) sender.Finish(ops);
  ops.Publish();
  if (cancelled) return DSCancel;
  if (ops.Failed < 1 && ops.Warning < 1) return DSSuccess;
  return lost ? DSFailureOutOfResourcesSubOperations : DSWarningSubOperationsCompleteWithFailures;
}

// The rows of the request and the counters set up for them.
std::unique_ptr<TBaseDataList> PrepareRetrieve(TDBInterface& db, TDicomDataset& identifier, TQRLevel level,
                                               TSessionInfo& session, int rowCap, TSubOperations& ops) {
  int64_t leftOut = 0;
  auto rows = FindInstances(db, identifier, level, session, rowCap, leftOut);
  ops.Remaining = static_cast<int>(rows->Count());
  ops.Failed = static_cast<int>(std::min<int64_t>(leftOut, INT32_MAX));
  return rows;
}

}  // namespace

TRetrieveEvents RegisterRetrieveHandlers(const TDicomHandlerContext& context) {
  auto handlers = std::make_shared<TRetrieveHandlers>(context);
  TRetrieveEvents events;
  events.Move = [handlers](TDicomThrd& t, TDicomDataset& identifier, TQRLevel level) {
    return handlers->HandleMove(t, identifier, level);
  };
  events.Get = [handlers](TDicomThrd& t, TDicomDataset& identifier, TQRLevel level) {
    return handlers->HandleGet(t, identifier, level);
  };
  // A C-GET sends back on storage contexts the requester proposed with the SCP role.
  context.Server->SetServices(context.Server->Services().With(SCTStorage));
  return events;
}

TDimseStatus TRetrieveHandlers::HandleMove(TDicomThrd& Thrd, TDicomDataset& Identifier, TQRLevel Level) {
  TSubOperations ops{Thrd, false};
  ops.Publish();
  try {
    TSessionInfo* session = AssociationSessionOf(Thrd);
    if (!HasRetrieveRight(session)) {
      ServerLog().Info(std::string(kPrefix) + "HandleMove - Missing user right.");
      return DSFailureUnableToProcess;
    }
    TDBInterface& db = *context_.DB;
    const std::string destinationAE = Trim(Thrd.Message.MoveDestination);
    TMoveDestination destination;
    switch (ResolveMoveDestination(db, destinationAE, destination)) {
      case mdrUnknown:
        return DSFailureMoveDestinationUnknown;
      case mdrAmbiguous:
        ServerLog().Warning(std::string(kPrefix) + "HandleMove - Move destination " + destinationAE +
                            " is ambiguous: several active accounts with different addresses carry it.");
        return DSFailureMoveDestinationUnknown;
      case mdrFound:
        break;
    }
    auto rows = PrepareRetrieve(db, Identifier, Level, *session, RowCap, ops);
    int sendThreads = 1;
    const std::string threadsSetting = session->Settings.GetValue("extuser.maxsendthreads");
    if (!threadsSetting.empty()) sendThreads = ParseInt32(Trim(threadsSetting)).value_or(1);
    const std::string policy = session->Settings.GetValue("extuser.prefsendtransfersyntax");
    std::unique_ptr<TRetrieveSender> sender;
    if (sendThreads <= 1)
      sender = std::make_unique<TStoreClientSender>(destination, Thrd, destinationAE, policy,
                                                    context_.PixelDataConverter);
    else
      sender = std::make_unique<TStorePoolSender>(destination, Thrd, destinationAE, policy,
                                                  context_.PixelDataConverter);
    return RunRetrieve(Thrd, ops, *rows, db, *context_.StorageControler, *session, *sender);
  } catch (const std::exception& e) {
    LogHandlerException("move request", e);
  }
  ops.Publish();
  return DSFailureUnableToProcess;
}

TDimseStatus TRetrieveHandlers::HandleGet(TDicomThrd& Thrd, TDicomDataset& Identifier, TQRLevel Level) {
  TSubOperations ops{Thrd, true};
  ops.Publish();
  try {
    TSessionInfo* session = AssociationSessionOf(Thrd);
    if (!HasRetrieveRight(session)) {
      ServerLog().Info(std::string(kPrefix) + "HandleGet - Missing user right.");
      return DSFailureUnableToProcess;
    }
    auto rows = PrepareRetrieve(*context_.DB, Identifier, Level, *session, RowCap, ops);
    TSubOperationSender sender(Thrd, Thrd.GetSOPClassUID() == kGetWithoutBulkData);
    return RunRetrieve(Thrd, ops, *rows, *context_.DB, *context_.StorageControler, *session, sender);
  } catch (const std::exception& e) {
    LogHandlerException("get request", e);
  }
  ops.Publish();
  return DSFailureUnableToProcess;
}

}  // namespace vexo
