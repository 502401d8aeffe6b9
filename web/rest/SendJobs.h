#pragma once
// Jobs that work through stored objects on a thread of their own: sending them to a
// DICOM node or burner, packing them into a zip file. A job is a maintenance thread
// (its name is its identifier in the manager) that reports a progress and a message.
//
// Hand-over between the web side and the job thread: the creator fills the job
// (database, storage, receiver, user, items) before it starts it, or later while
// WaitForData is true; the job reads items and receiver only after it has seen
// WaitForData false. WaitForData and Cancelled are atomic flags; the item and
// instance lists are guarded, so a page that adds an item while the job looks at
// the list never sees half an entry.
//
// Every wait of a job (the ten minutes a job collects items, the one-second polls,
// the holds after the end) reads the job's clock and sleeps through its delay, both
// replaceable, so that a test never waits for them.
//
// The server's stop (it terminates every job, base/MaintenanceThread.h) ends a job
// between two objects, as a user's cancel does: the job says it was cancelled and
// the log says what it left undone.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dicomctl/DicomReceiverInfo.h"
#include "dicomctl/StoredObjects.h"
#include "dicomnet/DicomClient.h"
#include "base/MaintenanceThread.h"

namespace vexo {

class TBaseDataList;
class TBaseDataset;
class TDBInterface;
class TStorageControler;

// The accounts a job can send to (AE title, address and port set), of that user
// type when it is not empty, ordered by login name (at most 10000): ID, LOGINNAME,
// REALNAME, AETITLE, IPADDRESS, IPPORT, MODALITY.
std::unique_ptr<TBaseDataList> SelectJobReceivers(TDBInterface& db, const std::string& userType);
// What a receiver list shows of a row: its real name, else its AE title.
std::string JobReceiverCaption(const TBaseDataset& row);

// A new job identifier: 36 characters, upper-case hexadecimal in the groups
// 8-4-4-4-12 joined by "-", from the system's random source.
std::string NewJobID();

// What a job item names; the item text is the name, "=" and the value.
enum TSendListItemType { slitPatID, slitStudyUID, slitSeriesUID, slitInstnceUID };
const char* SendListItemName(TSendListItemType type);

// What a job says of an item that reaches no object the user may read: "Failed to
// get get url. SOP Instance UID: <uid>." for an instance (not stored or hidden, the
// same words for both), "Failed to find instances. Series Instance UID: <uid>." (or
// "Study Instance UID", "Server patient ID") for the others.
std::string UnreachedItemText(TSendListItemType type, const std::string& value);

// The SOP Instance UIDs an item reaches that the user may read (the user's PACS
// access rules, or every object with fullRead; nothing with neither), in
// instance-number order (at most 10000). An instance is found through the same
// rules as its series.
std::vector<std::string> FindReadableInstanceUIDs(TDBInterface& db, TSendListItemType type, const std::string& value,
                                                  const std::string& userID,
                                                  const std::vector<std::string>& accessRules, bool fullRead);
// The storage URL, Series Instance UID and server patient id of an instance (and its
// SOP Class UID when asked); false (outputs empty) when the database does not know it.
bool FindInstanceLocation(TDBInterface& db, const std::string& sopInstanceUID, std::string& url,
                          std::string& seriesUID, std::string& patientID, std::string* sopClassUID = nullptr);

class TCommonSendThread : public TMaintenanceThread {
 public:
  // Sleeps ms milliseconds; true when the job was told to terminate meanwhile.
  using TDelay = std::function<bool(long ms)>;

  explicit TCommonSendThread(std::string name, const TClock& clock = TClock::System());

  void SetDBInterface(TDBInterface* db) { DB = db; }
  void SetStorageControler(TStorageControler* storage) { Storage = storage; }
  // Appends without a duplicate test and restamps the job; the index.
  int AddInstance(const std::string& sopInstanceUID);
  std::vector<std::string> Instances() const;
  // Creation time, restamped by every item or instance added.
  TDateTime TimeStamp() const { return stamp_.load(); }
  // Replaces the sleeps of the job's polls and holds (tests advance a clock in it).
  void SetDelay(TDelay delay) { delay_ = std::move(delay); }

 protected:
  void Stamp() { stamp_.store(clock_.Now()); }
  bool Pause(long ms) { return delay_ ? delay_(ms) : InterruptibleSleep(ms); }
  const TClock& Clock() const { return clock_; }
  // Whether the server's stop has told the job to end, looked at between two objects
  // (left of total are still to do). The first time, a Warning names the job and what
  // it leaves undone: "<logPrefix><kind> job <name> ended by the server's stop: <left>
  // of <total> <undone>."
  bool EndedByStop(const std::string& logPrefix, const char* kind, int left, int total, const std::string& undone);
  // The server's stop ended the job's work before its end.
  bool Stopped() const { return stopped_; }

  TDBInterface* DB = nullptr;
  TStorageControler* Storage = nullptr;

 private:
  const TClock& clock_;
  std::atomic<TDateTime> stamp_;
  TDelay delay_;
  bool stopped_ = false;  // on the job's thread
  mutable std::mutex instanceLock_;
  std::vector<std::string> instances_;
};

class TCommonSendDicomThread : public TCommonSendThread {
 public:
  using TCommonSendThread::TCommonSendThread;
  void SetReceiverID(const std::string& id);
  std::string ReceiverID() const;
  void SetCallingAETitle(const std::string& aeTitle) { callingAETitle_ = aeTitle; }
  // TLS of the association when the receiver asks for it (trusted CAs, own certificate).
  void SetTlsOptions(const TTlsClientOptions& options) { tlsOptions_ = options; }

  // Fills ReceiverInfo from the receiver's USERS row; false without an id or a row.
  bool LoadReceiver();
  // The storage URL, Series Instance UID and server patient id of an instance;
  // false (outputs empty) when the database does not know it.
  bool GetInstanceLocation(const std::string& sopInstanceUID, std::string& url, std::string& seriesUID,
                           std::string& patientID, std::string* sopClassUID = nullptr);

  TDICOMReceiverInfo ReceiverInfo;

 protected:
  // Points client at the loaded receiver with the job's AE title and TLS options.
  void AddressReceiver(TDicomClient& client) const;
  // The association's user identity for the receiver's DicomAuthType (0 "Dicom" and
  // 5 "None": none, 1 name, 2 name and passcode); false with the job's message set
  // for any other.
  bool ReceiverIdentity(TUserIdentityType& identity);

 private:
  mutable std::mutex receiverLock_;
  std::string receiverID_;
  std::string callingAETitle_;
  TTlsClientOptions tlsOptions_;
};

class TBasicSendDicomThread : public TCommonSendDicomThread {
 public:
  // How long a job that collects items lives without a new one.
  static constexpr double kWaitForDataDays = 1.0 / 144;
  static constexpr long kPollMs = 1000;

  explicit TBasicSendDicomThread(std::string name, const TClock& clock = TClock::System());

  void SetFullRead(bool value) { fullRead_ = value; }
  void SetUserID(const std::string& id) { userID_ = id; }
  void SetUserIPAddress(const std::string& address) { userIPAddress_ = address; }
  void SetWaitForData(bool value) { waitForData_.store(value); }
  bool WaitForData() const { return waitForData_.load(); }
  void SetAccessRules(const std::vector<std::string>& rules) { accessRules_ = rules; }

  // Adds "<name>=<value>" unless present (then -1); restamps the job; the index.
  int AddItem(TSendListItemType type, const std::string& value);
  int IndexOfItem(TSendListItemType type, const std::string& value) const;
  int GetItemCount() const;
  std::string GetItem(int index) const;

  void Cancel() { cancelled_.store(true); }
  bool Cancelled() const { return cancelled_.load(); }

  // The SOP Instance UIDs an item reaches that the job's user may read, in
  // instance-number order (at most 10000).
  std::vector<std::string> FindInstanceUIDs(TSendListItemType type, const std::string& value);
  // Appends the instances of every item that the job's user may read to the
  // instance list, in item order. What reaches nothing is noted for the job's
  // pass instead: the first instance item that the user cannot reach (not
  // stored, or hidden by the user's access rules: the job fails at it in the
  // same words either way) with its place in the list, and each patient, study
  // or series item that reaches nothing.
  void ResolveItems();

 protected:
  // The job's first phase: waits while WaitForData is set. False when the job
  // got neither data nor a start within the wait (it then ends without a trace);
  // a cancel ends the wait with "Send job was canceled". Then resolves the items.
  bool WaitForDataPhase();

  // One pass of the job over its instances and the final text it earns: a
  // failure that stops the pass keeps its text; a failure the pass goes on past
  // (an item that reached nothing, a file that cannot be read) is the final text
  // once the others are done; the success text only when every item asked for
  // was found and every instance was done. Log lines begin with logPrefix.
  void BeginPass(const std::string& logPrefix);
  // Where entry `position` of the instance list (uid) is stored; false stops the
  // pass with "Failed to get get url. SOP Instance UID: <uid>." for it, or for an
  // instance item that reached nothing and stands before it.
  bool LocateInPass(int position, const std::string& uid, std::string& url, std::string& seriesUID,
                    std::string& patientID, std::string* sopClassUID = nullptr);
  // The stored object of an instance at url, to send: read once and only when it can be
  // read whole; a file gone from url is looked for where the instance's row points now.
  TStoredObjectRead ReadJobObject(const std::string& url, const std::string& sopInstanceUID,
                                  const std::string& seriesUID, int64_t memoryLimit);
  // An object that was not read, a failure the pass goes on past: "Failed to load data.
  // URL: <url>" (an Error in the log, with what is wrong with the file); the message at
  // once when show is set.
  void FailInPass(const TStoredObjectRead& read, bool show);
  // An object the pass leaves out for what it is (not for its file), a failure the
  // pass goes on past as well: text is the final message once the others are done.
  void LeaveOutInPass(const std::string& text) { passFailure_ = text; }
  // A failure that stops the pass: the message, and a Warning in the log.
  void StopPass(const std::string& text);
  // After the pass over n entries: true when a failure decides the final message
  // (it is then the message), also an instance item that reached nothing after the last.
  bool PassFailed(int n);
  // After the pass over n entries, done of them done: the final message (none
  // for n = 0, success when all were done) unless a failure decides it.
  void EndPass(int n, int done, const char* none, const char* success);
  // The failure that decided the pass's final message; empty after a complete pass.
  const std::string& PassFailure() const { return passFailure_; }

  const std::string& UserID() const { return userID_; }
  const std::string& UserIPAddress() const { return userIPAddress_; }

 private:
  bool fullRead_ = false;
  std::vector<std::string> accessRules_;
  mutable std::mutex itemLock_;
  std::vector<std::string> items_;
  std::string userID_, userIPAddress_;
  // Written by ResolveItems and the pass, on the job's thread.
  bool missingInstance_ = false;
  size_t missingInstancePosition_ = 0;
  std::string missingInstanceUID_;
  std::vector<std::string> missingItems_;
  std::string passLogPrefix_, passFailure_;
  bool passStopped_ = false;
  std::atomic<bool> waitForData_{true};
  std::atomic<bool> cancelled_{false};
};

// Sends the job's instances to its receiver over one association (C-STORE).
class TSendDicomThread : public TBasicSendDicomThread {
 public:
  static constexpr int kHoldRounds = 60;
  using TBasicSendDicomThread::TBasicSendDicomThread;

 protected:
  void Work() override;

 private:
  void SendInstances();
};

}  // namespace vexo
