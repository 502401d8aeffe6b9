#include "dicomctl/RetrieveHandlers.h"

#include <chrono>
#include <thread>

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/FacadeQueryDB.h"
#include "db/PacsQuery.h"
#include "dicom/HugeStream.h"
#include "dicomctl/DicomControl.h"
#include "dicomctl/MoveDestination.h"
#include "dicomnet/DicomStorePool.h"
#include "dicomnet/FilePreloader.h"
#include "server/base/Log.h"
#include "server/base/StrUtils.h"
#include "session/SessionInfo.h"

namespace vexo {

namespace {

constexpr const char* kPrefix = "[DicomControl] ";
constexpr int kPreloadAhead = 3;
constexpr const char* kGetWithoutBulkData = "1.2.840.10008.5.1.4.1.2.5.3";
// Rows of FindDB: the storage URL, the server patient id, the Series Instance UID.
constexpr int kColURL = 0, kColServerPatID = 3, kColSeries = 4;

// The four sub-operation counters of one request, published to the worker
// before every response it sends.
struct TSubOperations {
  TDicomThrd& Thrd;
  int Remaining = 0, Completed = 0, Failed = 0, Warning = 0;

  void Publish() {
    Thrd.SetNumberOfRemainingSuboperations(Remaining);
    Thrd.SetNumberOfCompletedSuboperations(Completed);
    Thrd.SetNumberOfFailedSuboperations(Failed);
    Thrd.SetNumberOfWarningSuboperations(Warning);
  }
  void SendMovePending() {
    Publish();
    Thrd.SendCMovePendingResponse();
  }
  void SendGetPending() {
    Publish();
    Thrd.SendCGetPendingResponse();
  }
  // One object's outcome by the class of its C-STORE status.
  void Count(TDimseStatus status) {
    --Remaining;
    switch (DimseStatusClassOf(DimseStatusCodes[status])) {
      case dscSuccess: ++Completed; break;
      case dscWarning: ++Warning; break;
      default: ++Failed;
    }
  }
  // Cancelled, clean, or with failures or warnings.
  TDimseStatus Final(bool cancelled) const {
    if (cancelled) return DSCancel;
    return Failed < 1 && Warning < 1 ? DSSuccess : DSWarningSubOperationsCompleteWithFailures;
  }
};

std::string Column(const TBaseDataset& row, int index) {
  return static_cast<size_t>(index) < row.Count() ? row.GetItem(index).GetAsString() : std::string();
}

bool HasRetrieveRight(TSessionInfo* session) {
  return session != nullptr && (session->HasRight("pacs_fullread") || !session->AccessRules.empty());
}

// The instances to send. More than the cap are never left out silently: the
// first rowCap are sent and "truncated" makes the answer a warning.
std::unique_ptr<TBaseDataList> FindInstances(TDBInterface& db, TDicomDataset& identifier, TQRLevel level,
                                             TSessionInfo& session, int rowCap, bool& truncated) {
  TFacadeDicomQueryDB queries(db);
  TDicomDBQuery query;
  auto rows = query.FindDB(queries, identifier, qrMove, level, session.UserID, session.AccessRules,
                           session.HasRight("pacs_fullread"), rowCap + 1);
  truncated = static_cast<int>(rows->Count()) > rowCap;
  if (truncated) {
    while (static_cast<int>(rows->Count()) > rowCap) rows->Extract(&rows->GetItem(rows->Count() - 1));
    ServerLog().WarningFmt("[DicomControl] More than %d instances match the retrieve request; only the first %d are "
                           "sent.",
                           rowCap, rowCap);
  }
  return rows;
}

// A loaded file, from its start, as a stream of the data model; large files
// spill to a temporary file.
std::unique_ptr<TStream> ToStream(std::istream& in) {
  in.clear();
  in.seekg(0, std::ios::beg);
  auto out = std::make_unique<THugeStream>(kDimseDataMemoryLimit);
  char buffer[65536];
  while (in) {
    in.read(buffer, sizeof buffer);
    if (in.gcount() > 0) out->WriteBuffer(buffer, in.gcount());
  }
  out->SetPosition(0);
  return out;
}

void LogAccess(TSessionInfo& session, const TBaseDataset& row, const char* action) {
  TDicomControl::LogAccess(session, action, atRead, Column(row, kColServerPatID), Column(row, kColSeries));
}

TUserIdentityType IdentityTypeOf(const TMoveDestination& destination) {
  return destination.AuthType == 2 ? uitNamePass : uitNone;
}

}  // namespace

void RegisterRetrieveHandlers(TDicomControl& control) {
  auto handlers = std::make_shared<TRetrieveHandlers>(control);
  control.SetOnMove([handlers](TDicomThrd& t, TDicomDataset& identifier, TQRLevel level) {
    return handlers->HandleMove(t, identifier, level);
  });
  control.SetOnGet([handlers](TDicomThrd& t, TDicomDataset& identifier, TQRLevel level) {
    return handlers->HandleGet(t, identifier, level);
  });
  // A C-GET sends back on storage contexts the requester proposed with the SCP role.
  control.Server().SetServices(control.Server().Services().With(SCTStorage));
}

TDimseStatus TRetrieveHandlers::HandleMove(TDicomThrd& Thrd, TDicomDataset& Identifier, TQRLevel Level) {
  TSubOperations ops{Thrd};
  ops.Publish();
  try {
    TSessionInfo* session = TDicomControl::SessionOf(Thrd);
    if (!HasRetrieveRight(session)) {
      ServerLog().Info(std::string(kPrefix) + "HandleMove - Missing user right.");
      return DSFailureUnableToProcess;
    }
    TDBInterface& db = *control_.GetDB();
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

    bool truncated = false;
    auto rows = FindInstances(db, Identifier, Level, *session, RowCap, truncated);
    const int count = static_cast<int>(rows->Count());
    int sendThreads = 1;
    const std::string threadsSetting = session->Settings.GetValue("extuser.maxsendthreads");
    if (!threadsSetting.empty()) sendThreads = ParseInt32(Trim(threadsSetting)).value_or(1);
    const std::string policy = session->Settings.GetValue("extuser.prefsendtransfersyntax");

    ops.Remaining = count;
    ops.Failed = truncated ? 1 : 0;  // the matches beyond the cap are not sent
    bool cancelled = false, connectionLost = false;
    TFilePreloader preloader(*control_.GetStorageControler(), kPreloadAhead);
    for (size_t i = 0; i < rows->Count(); ++i) preloader.AddFile(Column(rows->GetItem(i), kColURL));
    preloader.Start();

    if (sendThreads <= 1) {
      TDicomStoreClient client;
      AddressClient(client, destination, Thrd.CalledAE, destinationAE);
      client.SetUserIdentity(IdentityTypeOf(destination), destination.LoginName, destination.Passcode);
      client.SetReconnectPerSOPClass(true);
      client.ApplySendPolicy(policy);
      client.SetPixelDataConverter(control_.PixelDataConverter());
      for (int i = 0; !preloader.IsDone(); ++i) {
        std::string url;
        auto loaded = preloader.GetNext(url);
        TDimseStatus status = DSFailureUnableToProcess;
        if (loaded) {
          auto stream = ToStream(*loaded);
          loaded.reset();
          status = client.StoreStream(*stream);
          LogAccess(*session, rows->GetItem(i), "move");
          if (status != DSSuccess)
            ServerLog().WarningFmt("[DicomControl] TDicomControl.HandleMove - Failed to send instance. Reason: %s; "
                                   "Origin of reason: %s; Connection status: %s; Called AET: %s; Requested AET: %s.",
                                   DimseStatusText[status], client.LastStatus != DSSuccess ? "remote" : "local",
                                   DULConnectionStatusText[client.AssociationStatus], Trim(client.CalledAE).c_str(),
                                   Thrd.CallingAE.c_str());
        } else {
          ServerLog().Warning(std::string(kPrefix) + "TDicomControl.HandleMove - Failed to load data. URL: " + url);
        }
        if (client.AssociationStatus != csConnected) {
          ops.Failed += ops.Remaining;
          ops.Remaining = 0;
          ops.SendMovePending();
          connectionLost = true;
          break;
        }
        ops.Count(status);
        if (i < count - 1) ops.SendMovePending();
        if (Thrd.CheckForCancel()) {
          cancelled = true;
          break;
        }
      }
    } else {
      TDicomStorePool pool;
      pool.SetHost(destination.Host);
      pool.SetPort(destination.Port);
      pool.SetUseTLS(destination.UseTLS);
      pool.SetCallingAETitle(Thrd.CalledAE);
      pool.SetCalledAETitle(destinationAE);
      pool.SetUserIdentityType(IdentityTypeOf(destination));
      if (pool.UserIdentityType == uitNamePass) {
        pool.SetUserName(destination.LoginName);
        pool.SetPasscode(destination.Passcode);
      }
      pool.SetReconnectPerSOPClass(true);
      pool.ApplySendPolicy(policy);
      pool.SetPixelDataConverter(control_.PixelDataConverter());
      int processed = 0;
      // Each object the pool has finished since the last look moves one counter
      // toward the pool's counts.
      auto account = [&] {
        pool.CollectResults();
        while (processed < pool.ProcessedCount) {
          ++processed;
          --ops.Remaining;
          if (ops.Failed - (truncated ? 1 : 0) != pool.FailedCount)
            ++ops.Failed;
          else if (ops.Warning != pool.WarningCount)
            ++ops.Warning;
          else
            ++ops.Completed;
          if (ops.Remaining > 0) ops.SendMovePending();
        }
      };
      for (int i = 0; !preloader.IsDone(); ++i) {
        std::string url;
        auto loaded = preloader.GetNext(url);
        if (loaded) {
          std::unique_ptr<TStream> stream = ToStream(*loaded);
          loaded.reset();
          pool.AddJob(stream);
          if (!stream) LogAccess(*session, rows->GetItem(i), "move");
        } else {
          pool.CountFailedLoad();
          ServerLog().Warning(std::string(kPrefix) + "TDicomControl.HandleMove - Failed to load data. URL: " + url);
        }
        pool.CollectResults();
        if (pool.Aborted) {
          ops.Failed += ops.Remaining;
          ops.Remaining = 0;
          ops.SendMovePending();
          connectionLost = true;
          break;
        }
        account();
        if (Thrd.CheckForCancel()) {
          cancelled = true;
          break;
        }
      }
      // The objects already handed out are finished, also after a cancel.
      if (!connectionLost && pool.Started) {
        while (!pool.AllClientsFinished()) {
          account();
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        account();
      }
    }
    ops.Publish();
    if (cancelled) return DSCancel;
    if (ops.Failed >= 1 && connectionLost) return DSFailureOutOfResourcesSubOperations;
    return ops.Final(false);
  } catch (const std::exception& e) {
    TDicomControl::LogException("move request", e);
  }
  ops.Publish();
  return DSFailureUnableToProcess;
}

TDimseStatus TRetrieveHandlers::HandleGet(TDicomThrd& Thrd, TDicomDataset& Identifier, TQRLevel Level) {
  TSubOperations ops{Thrd};
  ops.Publish();
  try {
    TSessionInfo* session = TDicomControl::SessionOf(Thrd);
    if (!HasRetrieveRight(session)) {
      ServerLog().Info(std::string(kPrefix) + "HandleGet - Missing user right.");
      return DSFailureUnableToProcess;
    }
    TDBInterface& db = *control_.GetDB();
    TStorageControler& storage = *control_.GetStorageControler();
    const bool withoutBulkData = Thrd.GetSOPClassUID() == kGetWithoutBulkData;
    bool truncated = false;
    auto rows = FindInstances(db, Identifier, Level, *session, RowCap, truncated);
    const int count = static_cast<int>(rows->Count());
    ops.Remaining = count;
    ops.Failed = truncated ? 1 : 0;
    bool cancelled = false;
    for (int i = 0; i < count && !cancelled; ++i) {
      const TBaseDataset& row = rows->GetItem(i);
      TDimseSendStatus outcome = dssFailure;
      const std::string url = Column(row, kColURL);
      auto loaded = storage.GetFileStream(url);
      if (!loaded) {
        ServerLog().Warning(std::string(kPrefix) + "TDicomControl.HandleGet - Failed to load data. URL: " + url);
      } else {
        auto stream = ToStream(*loaded);
        loaded.reset();
        TFileDicomDataset dataset;
        dataset.LoadFromStream(*stream, withoutBulkData);
        // A file the storage accepted with a warning is sent as C-MOVE sends it.
        if (dataset.Status != DdsOK && dataset.Status != DdsWarningInDataELement &&
            dataset.Status != DdsWarningMetaHeader) {
          ServerLog().Warning(std::string(kPrefix) + "TDicomControl.HandleGet - Unable to read stored file. URL: " +
                              url + "; " + dataset.StatusMessage);
        } else {
          outcome = Thrd.SendCStoreSubOperation(dataset, cancelled, withoutBulkData);
          LogAccess(*session, row, "get");
        }
      }
      --ops.Remaining;
      if (outcome == dssSuccess)
        ++ops.Completed;
      else if (outcome == dssWarning)
        ++ops.Warning;
      else
        ++ops.Failed;
      if (i < count - 1) ops.SendGetPending();
    }
    ops.Publish();
    return ops.Final(cancelled);
  } catch (const std::exception& e) {
    TDicomControl::LogException("get request", e);
  }
  ops.Publish();
  return DSFailureUnableToProcess;
}

}  // namespace vexo
