#pragma once
// The storage commitment responder of one DICOM control. The control's handler
// answers an N-ACTION-RQ (Storage Commitment Push Model) at once and queues a copy
// of its data set here; this thread then checks every referenced instance (its
// DICOMINSTAN row and a non-empty file) and sends the result as an N-EVENT-REPORT-RQ
// on a new association to the requesting account: to that account's registered
// address and port, with its AE title as called AE title, never to an address the
// request names. A passcode goes only from the account's outbound passcode setting,
// never the stored password hash. Requests are served one at a time in arrival
// order; each report gets one attempt and is not kept when it cannot be delivered.
//
// AddRequest and the setters are thread-safe; processing, database reads and the
// association run on this thread outside the queue's lock.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "dicom/DicomDataset.h"
#include "dicomnet/DicomMessage.h"
#include "base/Event.h"
#include "base/Exceptions.h"
#include "base/Thread.h"

namespace vexo {

class TDBInterface;
class TStorageControler;

VEXO_DECLARE_EXCEPTION(EStorageCommitException, EVexoException);

inline constexpr const char* kStorageCommitmentSOPClass = "1.2.840.10008.1.20.1";
// The well-known instance of the Storage Commitment Push Model.
inline constexpr const char* kStorageCommitmentSOPInstance = "1.2.840.10008.1.20.1.1";

// One queued request: a copy of the N-ACTION data set, which holds the Transaction
// UID and the Referenced SOP Sequence, and the requesting account.
class TSCRequest {
 public:
  std::string UserID;   // USERS row of the requesting node
  std::string AETitle;  // that row's AE title: the called AE title of the report
  std::unique_ptr<TDicomDataset> Dataset = std::make_unique<TDicomDataset>();

  // Empties Dataset and copies Source into it.
  void AssignDataset(TDicomDataset& Source);
};

enum TInstanceStatus { isExists, isExistsWrongCLass, isNotExists };

// The event information of the report: (0008,1195) Transaction UID, (0008,1198)
// Failed SOP Sequence once an instance failed, (0008,1199) Referenced SOP Sequence
// always (possibly empty); items in request order.
class TDicomSCRDataset : public TDicomDataset {
 public:
  explicit TDicomSCRDataset(const std::string& TransactionUID);
  bool HasFailures = false;

  void AddSuccess(const std::string& SOPClassUID, const std::string& SOPInstanceUID);
  // Reason travels as its wire code in Failure Reason (0008,1197).
  void AddFailed(const std::string& SOPClassUID, const std::string& SOPInstanceUID, TDimseStatus Reason);
};

class TStorageCommitThread : public TThread {
 public:
  // The responder opens associations and reads the database on this thread.
  static constexpr size_t kStackSize = kDefaultStackSize;
  static constexpr long kDefaultPollInterval = 1000;  // ms
  // Requests that may wait at once. Reports to a node that cannot be reached take a
  // connect time-out each, so an unbounded queue would grow for as long as it is away.
  static constexpr size_t kDefaultMaxQueued = 1000;

  // Created suspended; the owner starts it.
  TStorageCommitThread();
  ~TStorageCommitThread() override;

  // The server's own AE title: the calling AE title of the reports.
  void SetAETitle(const std::string& Value);
  void SetDB(TDBInterface* Value);
  void SetStorageControler(TStorageControler* Value);
  // How long the idle thread waits before it looks at the queue again; a new
  // request wakes it at once.
  void SetPollInterval(long Milliseconds);
  void SetMaxQueued(size_t Value);

  // Queues the request (the thread owns it from now on) and returns its index; -1
  // (the request is dropped) when MaxQueued requests are waiting already.
  int AddRequest(std::unique_ptr<TSCRequest> Request);
  size_t QueuedCount();

  void Terminate() override;

  // The result data set of a request (the database and file checks, no network).
  std::unique_ptr<TDicomSCRDataset> BuildResult(TDicomDataset& Request);
  TInstanceStatus CheckInstance(const std::string& SOPClassUID, const std::string& SOPInstanceUID);
  // Checks and reports one request.
  void ProcessRequest(TSCRequest& Request);

 protected:
  void Execute() override;

 private:
  void SendEventReport(const std::string& UserID, const std::string& CalledAETitle, int EventTypeID,
                       TDicomSCRDataset& Result);
  TDBInterface& CurrentDB();

  TDBInterface* db_ = nullptr;
  std::string aeTitle_;
  std::mutex lock_;  // guards the queue and the settings above and below
  std::deque<std::unique_ptr<TSCRequest>> queue_;
  TStorageControler* storageControler_ = nullptr;
  long pollInterval_ = kDefaultPollInterval;
  size_t maxQueued_ = kDefaultMaxQueued;
  TEvent wake_;
};

}  // namespace vexo
