#pragma once
// Auto routing: new series go to other DICOM nodes by rules. Each ROUTING row is a
// route; the control keeps one job thread per active route and replaces a job when
// its route or its receiver changes (it polls the table's newest "lastupdate" and
// observes the hub's write events of the routing and users tables). A job searches
// the series changed since its last pass, tests each against its rule, sends the
// matching ones by C-STORE (optionally with storage commitment) and records every
// series it looked at in one ROUTINGSTATUS row, which is also what keeps a series
// from being handled twice.
//
// A route owes every matching series that arrived while it was active. A job that
// ends (an edit of the route, a stop, a changed receiver, the server's stop) before
// it has handled all of them leaves a "r" (retry) row for each series still waiting;
// the route's next job takes those up first and turns each row into its outcome. An
// edit or a start moves the route's own search to that moment, so without these rows
// the waiting series would never be found again; series that arrive while a route is
// stopped are not owed. (A route from the beginning is not bound to its last change:
// its next job goes on where its history ends and needs no such rows.)
//
// Objects stored into a series after the route sent it (the last row of the series is
// "s" or "d", and an object is newer than that row or the series holds more objects
// than the route's sends of it delivered) are sent as well, by a send of the objects
// the receiver lacks that writes a row of its own. Each row names the receiver its
// send went to: after the route's receiver changed, the new one lacks the whole series,
// so that a series never ends split between two receivers.
//
// A job ends between two objects when it is told to (a save, a stop, a changed
// receiver, the server's stop): the series in hand then waits. So does a series whose
// storage commitment report had not come yet: the next job sends it again for it.
// The control never waits for a job under its lock nor on the thread that wrote the
// change: it tells the job to end, and starts the route's next job on its own thread
// once the ended one has returned (and so has written what its route still owes).
//
// Every wait (the control's poll, a job's pauses and retries, the quiet time that
// ends a series, the settle time of new series, the storage commitment wait) comes
// from TAutoRoutingTimings and goes through the job's delay and clock, so that
// tests never sleep for them.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dicomctl/DicomReceiverInfo.h"
#include "notify/RoutingRule.h"
#include "notify/UserNotifier.h"
#include "base/DateTime.h"
#include "base/Event.h"
#include "base/Thread.h"

namespace vexo {

class TBaseDataList;
class TBaseDataset;
class TDBInterface;
class TDicomClient;
class TDicomDataset;
class TStorageControler;

enum TSendStatus { ssSuccess, ssFailedConnect, ssFailedStoreCommit, ssFailedOther, ssUnknown, ssDuplicate };
extern const char* const SendStatusNames[6];

enum TRoutingJobStatus { rjsSuccess, rjsRetry, rjsFailed, rjsNoMatch, rjsDuplicate };
// "s", "r", "f", "n", "d".
char RoutingJobStatusLetter(TRoutingJobStatus status);

struct TAutoRoutingTimings {
  long ControlPollMs = 60000;      // the control's look at the ROUTING table
  long IdlePauseMs = 5000;         // a job's pause after a pass without series
  long RetryPauseMs = 10000;       // between two attempts at an unreachable receiver
  long EmptyCyclePauseMs = 1000;   // while a series is followed for further instances
  double FollowQuietSeconds = 30;  // a series ends after this long without a new instance
  double SettleSeconds = 10;       // series younger than this wait for the next pass
  long CommitPollMs = 100;         // how often the storage commitment report is looked for
  // The least time a storage commitment report is waited for; the wait grows with
  // the number of instances (0.1 s per five above 200). Real nodes often answer
  // after several seconds.
  long CommitWaitMs = 30000;
};

// The series a job sent in the last hour (local time), for the enhanced sending.
class TSeriesSendList {
 public:
  explicit TSeriesSendList(const TClock& clock = TClock::System()) : clock_(clock) {}
  void Add(const std::string& seriesUID);
  bool Contains(const std::string& seriesUID);
  size_t Count() const { return items_.size(); }

 private:
  void DropOld();
  const TClock& clock_;
  std::deque<std::pair<TDateTime, std::string>> items_;  // SentAt, SeriesUID
};

class TAutoRoutingJob : public TThread {
 public:
  // Sleeps ms milliseconds; true when the job was told to terminate meanwhile.
  using TDelay = std::function<bool(long ms)>;

  explicit TAutoRoutingJob(const TClock& clock = TClock::System(), TAutoRoutingTimings timings = {});
  ~TAutoRoutingJob() override;

  void SetDBInterface(TDBInterface* db) { DB = db; }
  void SetAETitle(const std::string& value) {
    if (AETitle != value) AETitle = value;
  }
  void SetStorageControler(TStorageControler* value) { StorageControler = value; }
  void SetDelay(TDelay delay) { delay_ = std::move(delay); }

  // Loads the route once; raises "Settings already applied." the second time.
  void ApplySettings(const TBaseDataset& row);

  std::string RouteID, Name, Status, ReceiverID, RuleText, Enhanced, AETitle;
  TDateTime RouteLastUpdate = 0;
  TDateTime LastSeriesDate = 0;  // UTC
  int RetryMinutes = 0;
  double LookBack = 1.0 / 24;
  bool FromBegin = false;
  bool StoreCommit = false;
  bool NeedsPatientRow = false, NeedsInstanceRow = false, NeedsDicomFile = false;
  TDICOMReceiverInfo Receiver;
  TRoutingRule Rule;
  TSeriesSendList SentSeries;
  // The series the route owes from an earlier job: Series Instance UID -> id of its
  // "r" row in ROUTINGSTATUS. Loaded by ApplySettings; a series leaves it with its outcome.
  std::map<std::string, std::string> WaitingSeries;
  // A series of the pass that got objects after the route sent it: the time of the last
  // row of a send to the route's present receiver, and how many objects those sends
  // delivered to it (none after a change of receiver: the whole series goes).
  struct TLateSeries {
    TDateTime SentUntil = 0;
    int64_t Delivered = 0;
  };
  std::map<std::string, TLateSeries> LateSeries;  // by Series Instance UID

  // The oldest DICOMSERIES "lastupdate" (one query); 0 without series.
  TDateTime GetFirstSeriesDate();
  // Where a search for series starts: a look-back before the last series handled,
  // but not before the route's own last change (unless it routes from the beginning).
  TDateTime SearchStart() const;
  // The series of one pass, newest first, without those the route already handled;
  // the waiting series of earlier jobs are among them once they have settled.
  // caughtUp tells whether the search reached the present.
  std::unique_ptr<TBaseDataList> GetNextSeriesList(bool* caughtUp = nullptr);
  // Reads the route's "r" rows into WaitingSeries.
  void LoadWaitingSeries();
  // Run when the job ends: a "r" row for every series of the route's search up to now
  // that has no outcome yet (nothing for a route that was deleted or that routes
  // from the beginning).
  void RecordWaitingSeries();
  void PrepareConditionSources();
  bool SeriesAppliesToRule(const TBaseDataset& series, const TBaseDataset& study);
  bool NumAndDateConditionsApply(const TBaseDataset& series, const TBaseDataset& study);
  // Sends every instance of the series but those earlier sends delivered (SOP
  // Instance UIDs); cutShort tells whether a stop of the job ended the send early:
  // between two objects (the outcome is ssUnknown: the series is not whole), while the
  // series was followed for further objects, or while the commitment report was awaited.
  TSendStatus SendSeries(const std::string& seriesUID, const std::string& serverPatID, int& instanceCount,
                         bool* cutShort = nullptr, const std::set<std::string>* delivered = nullptr);
  // False when the receiver did not commit the objects; interrupted is set when the
  // job was told to end before its report came (the commitment is then still owed).
  bool StorageCommit(const std::vector<std::pair<std::string, std::string>>& sent, bool* interrupted = nullptr);
  void EnhancedSend(const std::string& seriesUID, const std::string& serverPatID);
  bool ConfigureClient(TDicomClient& client);
  void WriteRoutingStatus(TRoutingJobStatus status, const std::string& seriesUID, int instanceCount,
                          const TBaseDataset& series);
  bool HasPacsFullReadRight(const std::string& userID);
  std::string GetPatientNameOfSeries(const std::string& seriesUID);
  std::string GetSeriesElementValue(const std::string& seriesUID, uint32_t tag);
  void LogSendFailure(TSendStatus status, const std::string& detail);
  // Sleeps; true when terminated meanwhile.
  bool Pause(long ms);

  static std::unique_ptr<TDicomDataset> MakeCommitRequest(const std::string& transactionUID);
  static void AddCommitReference(const std::string& instanceUID, const std::string& classUID, TDicomDataset& request);

 protected:
  void Execute() override;

 private:
  void Pass();
  // The series the route has an outcome row for, written since the time.
  std::set<std::string> HandledSeries(TDateTime since);
  // Adds the waiting series that have settled (before end) to the pass's list.
  void AddWaitingSeries(TBaseDataList& rows, TDateTime end);
  // Adds the series that got objects after the route's last send of them (LateSeries).
  void AddLateSeries(TBaseDataList& rows);
  // The receiver a history row names; the route's receiver for a row without one.
  std::string RowReceiver(const TBaseDataset& row) const;
  // What the route's sends of the series ("s" and "d" rows) delivered to its present
  // receiver, and when the last of them was recorded (0 when none was).
  TLateSeries SentToReceiver(const std::string& seriesUID);
  // The SOP Instance UIDs of a late series that the receiver has from earlier sends.
  std::set<std::string> DeliveredObjects(const std::string& seriesUID, const TLateSeries& late);
  void HandleSeries(const TBaseDataset& series, int position, int count, TSendStatus& lastOutcome);
  std::string Prefix() const { return "[AutoRouting] " + Name; }

  const TClock& clock_;
  TAutoRoutingTimings timings_;
  TDelay delay_;
  TDBInterface* DB = nullptr;
  TStorageControler* StorageControler = nullptr;
};

class TAutoRoutingControl : public TDBEventObserver, public TThread {
 public:
  using TJobFactory = std::function<std::unique_ptr<TAutoRoutingJob>()>;

  explicit TAutoRoutingControl(const TClock& clock = TClock::System(), TAutoRoutingTimings timings = {});
  // Stops the loop and every job (each told to end at once), each waited for.
  ~TAutoRoutingControl() override;

  void SetDBInterface(TDBInterface* db) { DB = db; }
  void SetAETitle(const std::string& value) {
    if (AETitle != value) AETitle = value;
  }
  void SetStorageControler(TStorageControler* value) { StorageControler = value; }
  // Makes the jobs (tests give theirs a delay); the default makes plain jobs.
  void SetJobFactory(TJobFactory factory) { factory_ = std::move(factory); }

  // Terminates the loop and waits for it; the jobs go with the control.
  void Stop();
  void Terminate() override;

  void ObservedChanged(const TEventRecord& event) override;
  void HandleDBEvent(const std::string& tableName, const std::string& rowID, TEventMode mode);
  void SyncJobs();
  TDateTime GetLastRoutingUpdate();

  // The route ids of the running jobs (not of those told to end), in list order.
  std::vector<std::string> JobRouteIDs();
  // Calls fn for each running job, in list order, under the list's lock.
  void ForEachJob(const std::function<void(const TAutoRoutingJob&)>& fn);

 protected:
  void Execute() override;

 private:
  // Under lock_: tells the job at index to end and moves it to Ending, without
  // waiting for it (it may be in the middle of an object to a slow receiver).
  void EndJob(size_t index);
  // Under lock_: frees the ended jobs whose threads have returned; true when one went.
  bool ReapEndedJobs();

  const TClock& clock_;
  TAutoRoutingTimings timings_;
  TJobFactory factory_;
  TDBInterface* DB = nullptr;
  TStorageControler* StorageControler = nullptr;
  std::string AETitle;
  TDateTime LastRoutingUpdate = 0;
  std::recursive_mutex lock_;
  std::vector<std::unique_ptr<TAutoRoutingJob>> Jobs;
  // Jobs told to end whose threads may still run; a route gets no new job while its
  // ended one runs.
  std::vector<std::unique_ptr<TAutoRoutingJob>> Ending;
  bool closing_ = false;  // under lock_: the control goes, no job starts any more
  TEvent wake_;           // the loop's sleep ends early: a job was told to end, or the control goes
};

}  // namespace vexo
