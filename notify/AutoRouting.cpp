/*
 * Forwards stored DICOM series to receivers, with one job thread per active route. The control
 * watches the routing table by polling and by database events, starts jobs, and moves a job whose
 * route or receiver changed to Ending until its thread returns. A job repeatedly lists new series,
 * tests them against its rule, sends them and writes the outcome to routingstatus. That table
 * links the passes and the jobs: it sets where the search starts, keeps handled series out and
 * carries owed series as 'r' rows. The next job of a route must therefore start after the previous
 * one returned.
 */
#include "notify/AutoRouting.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

#include "db/DBInterface.h"
#include "db/RowRecord.h"
#include "dicom/Anonymize.h"
#include "dicom/DataElement.h"
#include "dicom/DicomHelpers.h"
#include "dicom/FileDicomDataset.h"
#include "dicom/HugeStream.h"
#include "db/AccessLog.h"
#include "db/FacadeQueryDB.h"
#include "db/PacsQuery.h"
#include "dicom/DicomTags.h"
#include "dicom/DimseStatus.h"
#include "dicom/QueryRetrieve.h"
#include "dicom/Uid.h"
#include "dicomctl/MoveDestination.h"
#include "dicomctl/StorageCommitReportCache.h"
#include "dicomnet/DicomNetException.h"
#include "dicomnet/DicomStoreClient.h"
#include "base/Exceptions.h"
#include "base/Log.h"
#include "base/StorageControler.h"
#include "base/StrUtils.h"
#include "base/StringSimilarity.h"
#include "session/SessionCache.h"
#include "session/SessionInfo.h"

namespace vexo {

// Indexed by TSendStatus in the log lines, so the order of the names must follow that enumeration.
const char* const SendStatusNames[6] = {"Success", "FailedConnect", "FailedStoreCommit",
                                        "FailedOther", "Unknown",       "Duplicate"};

// These letters are stored in routingstatus and also stand as literals in the queries below ('r'
// for waiting, 's' and 'd' for sent). Changing one means changing those queries, and the array
// must keep the order of the enumeration.
char RoutingJobStatusLetter(TRoutingJobStatus status) {
  static const char letters[] = {'s', 'r', 'f', 'n', 'd'};
  return letters[status];
}

namespace {

// TDateTime counts in days, so a second or an hour is written as a fraction of a day and can be
// added to a timestamp directly.
constexpr double kRoutingSecond = 1.0 / 86400;
constexpr double kRoutingHour = 1.0 / 24;
constexpr double kRoutingWindowDays = 31;
constexpr int32_t kRoutingRowCap = 2000000000;  // a pass reads every series of its window
constexpr int32_t kHandledSeriesCap = 480000;
constexpr size_t kRoutingJobStack = 131072;
constexpr int32_t kSeriesInstanceCap = 10000;
constexpr int64_t kRoutedFileMemoryLimit = 16777216;
constexpr const char* kRoutingCommitClass = "1.2.840.10008.1.20.1";
constexpr const char* kRoutingCommitInstance = "1.2.840.10008.1.20.1.1";
// How often the control looks whether an ended job has returned, while one has not.
constexpr long kEndingJobPollMs = 20;

// A timestamp as a bound parameter (Firebird casts the text).
std::string RoutingTimestamp(TDateTime t) { return FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", t); }

// False both for a column the row does not have and for one that is null; callers test this before
// they use the result of FieldByName.
bool RoutingHasValue(const TBaseDataset& row, const char* column) {
  TRepDataItem* item = row.FieldByName(column);
  return item != nullptr && item->HasValue;
}

// T inside the active range: strictly between the bounds, or outside the gap of a
// range over midnight.
bool RoutingInRange(TDateTime from, TDateTime to, TDateTime t) {
  // From 08:00 to 17:00, noon passes and 17:00 itself does not. From 22:00 to 06:00 the second
  // test applies: 23:00 passes as later than the start, 05:00 as earlier than the end, and noon
  // fails both.
  if (from < to) return t > from && t < to;
  return t > from || t < to;
}

template <typename T>
bool CompareByOperator(T a, T b, const std::string& op) {
  if (op == "=") return a == b;
  if (op == "<") return a < b;
  if (op == ">") return a > b;
  if (op == "<=") return a <= b;
  if (op == ">=") return a >= b;
  if (op == "!=") return a != b;
  // An operator not listed here makes the condition fail, so the series does not match the rule.
  return false;
}

// A history letter of a series the route sent: "Success" or "Duplicate".
bool IsSentLetter(const std::string& letter) {
  return letter.size() == 1 &&
         (letter[0] == RoutingJobStatusLetter(rjsSuccess) || letter[0] == RoutingJobStatusLetter(rjsDuplicate));
}

// The column in the first of the rows that has it; nullptr when none has.
TRepDataItem* RoutingColumn(const std::string& name, std::initializer_list<const TBaseDataset*> rows) {
  // The first row that has the column decides, even when its value there is null; later rows are
  // not asked for a value. Null pointers are allowed, since the patient and instance rows are
  // loaded only on demand.
  for (const TBaseDataset* row : rows)
    if (row != nullptr)
      if (TRepDataItem* item = row->FieldByName(name)) return item;
  return nullptr;
}

}  // namespace

// --- recently sent series -----------------------------------------------------------------------

void TSeriesSendList::DropOld() {
  // Entries are appended with the current time, so the oldest stand at the front and the loop can
  // stop at the first one younger than an hour.
  const TDateTime limit = clock_.Now() - kRoutingHour;
  while (!items_.empty() && items_.front().first < limit) items_.pop_front();
}

void TSeriesSendList::Add(const std::string& seriesUID) {
  items_.emplace_back(clock_.Now(), seriesUID);
  // Contains prunes on each call; this limit keeps the list from growing on a route that adds
  // series but does not ask for them.
  if (items_.size() > 100) DropOld();
}

bool TSeriesSendList::Contains(const std::string& seriesUID) {
  DropOld();
  return std::any_of(items_.begin(), items_.end(), [&](const auto& item) { return item.second == seriesUID; });
}

// --- job ----------------------------------------------------------------------------------------

TAutoRoutingJob::TAutoRoutingJob(const TClock& clock, TAutoRoutingTimings timings)
    : TThread(kRoutingJobStack), SentSeries(clock), clock_(clock), timings_(timings) {
  SetName("AutoRoutingJob");
}

TAutoRoutingJob::~TAutoRoutingJob() {
  // The thread is told to end and joined here, before the members it works with are destroyed.
  Terminate();
  WaitFor();
}

// Returns true when the job should end. Longer waits are cut into slices of one second with a look
// at Terminated after each, and the part below a second is dropped: 2500 ms becomes two sleeps of
// 1000 ms. A delay_ function, when set, replaces the sleeping.
bool TAutoRoutingJob::Pause(long ms) {
  if (delay_) return delay_(ms) || Terminated();
  if (ms <= 1000) return SleepFor(ms) || Terminated();
  for (long i = 0; i < ms / 1000; ++i)
    if (SleepFor(1000) || Terminated()) return true;
  return Terminated();
}

// Loads the route into a job that has not started yet. It needs the database interface, and
// RouteID has to be set first because the history, the first-date and the waiting queries depend
// on it. A job takes settings once; a changed route gets a new job object.
void TAutoRoutingJob::ApplySettings(const TBaseDataset& row) {
  if (!RouteID.empty()) throw EVexoException("Settings already applied.");
  RouteID = RowFieldText(row, "id");
  RouteLastUpdate = RoutingHasValue(row, "lastupdate") ? row.FieldByName("lastupdate")->GetAsDateTime() : 0;
  Name = RowFieldText(row, "name");
  Status = RowFieldText(row, "status");
  ReceiverID = RowFieldText(row, "receiver");
  RetryMinutes = RouteRetryMinutes(ParseInt32(RowFieldText(row, "retryminutes")).value_or(0));
  Enhanced = Trim(RowFieldText(row, "enhanced"));
  FromBegin = RowFieldText(row, "frombegin") == "t";
  if (row.FieldByName("storecommit") != nullptr) StoreCommit = RowFieldText(row, "storecommit") == "t";
  RuleText = RowFieldText(row, "rule");

  // The starting point is the oldest stored series or the present moment. The newest history row
  // of the route then overrides it, so a restarted job goes on from where the route stood.
  LastSeriesDate = FromBegin ? GetFirstSeriesDate() : clock_.UtcNow();
  auto last = DB->GetDatasetsByFields("routingstatus", {"routeid"}, {RouteID}, 1, "lastupdate desc");
  if (last->Count() > 0 && RoutingHasValue(last->GetItem(0), "lastseriesdate"))
    LastSeriesDate = last->GetItem(0).FieldByName("lastseriesdate")->GetAsDateTime();

  // A missing receiver is logged and does not fail the loading; Execute does no pass while
  // Receiver.ID is empty.
  if (!LoadDicomReceiverInfo(*DB, ReceiverID, Receiver)) {
    ServerLog().Warning("[AutoRouting] Unable to find receiver!");
  } else {
    Receiver.PacsFullReadRight = HasPacsFullReadRight(Receiver.ID);
  }

  if (!RuleText.empty()) {
    Rule.DecodeRuleText(RuleText);
    // LookBack is measured in days, because SearchStart subtracts it from a timestamp.
    if (Rule.IsWholeDay()) LookBack = 1;
  }
  // Needs the decoded rule, whose conditions tell which additional rows a series check has to
  // load.
  PrepareConditionSources();
  LoadWaitingSeries();
}

// Maps the series UID to the id of its 'r' row. WriteRoutingStatus uses that id to put the outcome
// into the same row instead of adding another.
void TAutoRoutingJob::LoadWaitingSeries() {
  auto rows = DB->SelectDatasets(
      "select id, lastseriesuid from routingstatus where (routeid = :0) and (lastseriesstatus = 'r')", {RouteID},
      kHandledSeriesCap);
  for (size_t i = 0; i < rows->Count(); ++i)
    WaitingSeries[RowFieldText(rows->GetItem(i), "lastseriesuid")] = RowFieldText(rows->GetItem(i), "id");
}

bool TAutoRoutingJob::HasPacsFullReadRight(const std::string& userID) {
  auto rows = DB->SelectDatasets(
      "SELECT r.name FROM RIGHTS r left join RELROLESRIGHTS rrr on (r.id = rrr.RIGHTID) left join USERS u on "
      "(u.ROLEID = rrr.ROLEID) where u.id = :0 and r.name = 'pacs_fullread'",
      {userID}, 10000);
  return rows->Count() > 0;
}

TDateTime TAutoRoutingJob::GetFirstSeriesDate() {
  // One aggregate instead of a walk over 31-day windows since 1899.
  auto rows = DB->SelectDatasets("select min(lastupdate) as firstdate from dicomseries", {}, 1);
  // An aggregate over an empty table still returns one row, with a null in it, so the test of the
  // value is what catches that case.
  if (rows->Count() == 0 || !RoutingHasValue(rows->GetItem(0), "firstdate")) return 0;
  return rows->GetItem(0).FieldByName("firstdate")->GetAsDateTime();
}

// Steps back by LookBack so that series stamped a little before the last one are seen again;
// HandledSeries takes out the repeats. Without FromBegin the search does not reach behind the last
// change of the route. With a look-back of 1, a last series at day 10.5 and a route change at day
// 10.25, it starts at 10.25 and not at 9.5.
TDateTime TAutoRoutingJob::SearchStart() const {
  const TDateTime start = LastSeriesDate - LookBack;
  return start < RouteLastUpdate && !FromBegin ? RouteLastUpdate : start;
}

// Rows of every status count as handled, including failed, unmatched and waiting ones. Failed
// series are thus not picked up again by the search, and waiting ones come back through
// AddWaitingSeries.
std::set<std::string> TAutoRoutingJob::HandledSeries(TDateTime since) {
  auto handled = DB->SelectDatasets(
      "select LASTSERIESUID from routingstatus where (ROUTEID = :0) and (lastupdate >= cast(:1 as timestamp))",
      {RouteID, RoutingTimestamp(since)}, kHandledSeriesCap);
  std::set<std::string> done;
  for (size_t i = 0; i < handled->Count(); ++i) done.insert(RowFieldText(handled->GetItem(i), "lastseriesuid"));
  return done;
}

// Builds the work of one pass from new, waiting and late series. The search covers 31 days at
// most; a start 100 days back gives the window from day 100 to day 69 before now and sets caughtUp
// to false. Once the start is less than 31 days old, the window ends at now minus the settle time,
// so that a series still being stored is left for a later pass.
std::unique_ptr<TBaseDataList> TAutoRoutingJob::GetNextSeriesList(bool* caughtUp) {
  const TDateTime start = SearchStart();
  const TDateTime now = clock_.UtcNow();
  TDateTime end;
  bool present = false;
  if (now - start >= kRoutingWindowDays) {
    end = start + kRoutingWindowDays;
  } else {
    end = now - timings_.SettleSeconds * kRoutingSecond;
    present = true;
  }
  if (caughtUp != nullptr) *caughtUp = present;
  auto rows = DB->SelectDatasets(
      "select * from dicomseries where (lastupdate >= cast(:0 as timestamp)) and (lastupdate < cast(:1 as "
      "timestamp)) order by lastupdate desc",
      {RoutingTimestamp(start), RoutingTimestamp(end)}, kRoutingRowCap);
  // Rows come newest first, so the last one is the oldest. The history is read from one day before
  // that date, which limits the set to what can concern this window.
  if (rows->Count() > 0) {
    const TBaseDataset& oldestRow = rows->GetItem(rows->Count() - 1);
    const std::set<std::string> done = HandledSeries(oldestRow.FieldByName("lastupdate")->GetAsDateTime() - 1);
    // Walks backwards because Extract removes the row from the list; the extracted row is not kept
    // and is destroyed at once.
    for (size_t i = rows->Count(); i-- > 0;)
      if (done.count(RowFieldText(rows->GetItem(i), "dcm20000E")) > 0) rows->Extract(&rows->GetItem(i));
  }
  // Nothing is left in a window that lies in the past, so the search moves on. The step of 30 days
  // is one less than the window: where LastSeriesDate sets the start, a window from day 100 to 131
  // is followed by one from day 130.
  if (rows->Count() == 0 && start < now - kRoutingWindowDays) LastSeriesDate = LastSeriesDate + 30;
  // This call also sorts the list when series are waiting, and the late series are added after
  // that.
  AddWaitingSeries(*rows, end);
  AddLateSeries(*rows);
  return rows;
}

// Finds series that were sent and have since gained objects, and adds them to the pass with an
// entry in LateSeries. That entry later limits the send to the missing objects and keeps an old
// series from moving the search back.
void TAutoRoutingJob::AddLateSeries(TBaseDataList& rows) {
  LateSeries.clear();
  // The route's rows of the look-back before its latest one: the series it sent there,
  // and for each its last row (a series sent again, failed or waiting since then is not
  // looked at here) with its receiver, and what the sends in the window delivered to
  // each receiver.
  auto latest = DB->GetDatasetsByFields("routingstatus", {"routeid"}, {RouteID}, 1, "lastupdate desc");
  if (latest->Count() == 0 || !RoutingHasValue(latest->GetItem(0), "lastupdate")) return;
  // The look-back counts from the newest history row and not from now, so a route that was quiet
  // for weeks still checks its last sends.
  const std::string since = RoutingTimestamp(latest->GetItem(0).FieldByName("lastupdate")->GetAsDateTime() - LookBack);
  auto history = DB->SelectDatasets(
      "select id, lastseriesuid, lastseriesstatus, instancecount, receiver from routingstatus where (routeid = :0) "
      "and (lastupdate >= cast(:1 as timestamp)) order by lastupdate asc",
      {RouteID, since}, kHandledSeriesCap);
  struct TSeriesSends {
    std::string lastRow, lastReceiver;
    std::map<std::string, int64_t> delivered;  // by receiver
  };
  std::map<std::string, TSeriesSends> last;  // by Series Instance UID
  for (size_t i = 0; i < history->Count(); ++i) {
    const TBaseDataset& row = history->GetItem(i);
    // History is read in ascending order, so each row overwrites the last one and the entry ends
    // with the newest. Delivered counts are added up per receiver, and only from rows with a sent
    // letter.
    TSeriesSends& entry = last[RowFieldText(row, "lastseriesuid")];
    entry.lastRow = RowFieldText(row, "id");
    entry.lastReceiver = RowReceiver(row);
    if (IsSentLetter(RowFieldText(row, "lastseriesstatus")))
      entry.delivered[entry.lastReceiver] += ParseInt64(RowFieldText(row, "instancecount")).value_or(0);
  }
  // A series has objects the route did not send when one was stored after its last row,
  // or when it holds more than that row's receiver got (an object stored just before
  // that row that the send could not see yet). What goes is what the route's present
  // receiver lacks: after a change of receiver, the whole series.
  auto sent = DB->SelectDatasets(
      "select se.*, r.id as routingstatusid, r.lastupdate as routedat, (select count(*) from dicominstan i where "
      "i.dcm20000E = r.lastseriesuid) as storedcount, (select count(*) from dicominstan i where (i.dcm20000E = "
      "r.lastseriesuid) and (i.lastupdate > r.lastupdate)) as newercount from routingstatus r inner join dicomseries "
      "se on (se.dcm20000E = r.lastseriesuid) where (r.routeid = :0) and (r.lastupdate >= cast(:1 as timestamp)) and "
      "(r.lastseriesstatus in ('s', 'd'))",
      {RouteID, since}, kHandledSeriesCap);
  std::set<std::string> listed;
  for (size_t i = 0; i < rows.Count(); ++i) listed.insert(RowFieldText(rows.GetItem(i), "dcm20000E"));
  for (size_t i = sent->Count(); i-- > 0;) {
    const TBaseDataset& row = sent->GetItem(i);
    const std::string uid = RowFieldText(row, "dcm20000E");
    const auto entry = last.find(uid);
    // A series sent several times appears once per status row in this join. Only the row that is
    // the newest of its series is used, which also leaves out a series that failed or waits since
    // then.
    if (entry == last.end() || entry->second.lastRow != RowFieldText(row, "routingstatusid") ||
        !RoutingHasValue(row, "routedat") || listed.count(uid) > 0)
      continue;
    const int64_t stored = ParseInt64(RowFieldText(row, "storedcount")).value_or(0);
    const bool newer = ParseInt64(RowFieldText(row, "newercount")).value_or(0) > 0;
    // A first test without a query: 12 stored objects against 10 delivered in the look-back go on
    // to the full count, 10 against 10 stop here unless an object is newer than the row.
    if (!newer && stored <= entry->second.delivered[entry->second.lastReceiver]) continue;
    // Sends older than the window count too.
    const TLateSeries late = SentToReceiver(uid);
    // The full history may explain the difference. If an older send delivered 2 and the recent one
    // 10, all 12 stored objects are covered and the series is skipped.
    if (!newer && stored <= late.Delivered) continue;
    LateSeries[uid] = late;
    listed.insert(uid);
    rows.Add(sent->Extract(&sent->GetItem(i)));
  }
  if (!LateSeries.empty())
    ServerLog().Info(Prefix() + " - Series with objects that arrived after they were sent: " +
                     std::to_string(LateSeries.size()));
}

// A status row without a receiver is counted for the route's present receiver.
std::string TAutoRoutingJob::RowReceiver(const TBaseDataset& row) const {
  const std::string receiver = RowFieldText(row, "receiver");
  return receiver.empty() ? ReceiverID : receiver;
}

// Sums up what this route sent of the series to its present receiver, over the whole history.
// After a change of receiver the sum is 0, so the series counts as not delivered there and goes in
// full.
TAutoRoutingJob::TLateSeries TAutoRoutingJob::SentToReceiver(const std::string& seriesUID) {
  // A row without receiver was written before rows named theirs: it counts as a send
  // to the route's receiver, as it did then.
  auto rows = DB->SelectDatasets(
      "select sum(instancecount) as delivered, max(lastupdate) as sentuntil from routingstatus where (routeid = :0) "
      "and (lastseriesuid = :1) and (lastseriesstatus in ('s', 'd')) and ((receiver = :2) or (receiver is null))",
      {RouteID, seriesUID, ReceiverID}, 1);
  TLateSeries late;
  if (rows->Count() == 0) return late;
  const TBaseDataset& row = rows->GetItem(0);
  late.Delivered = ParseInt64(RowFieldText(row, "delivered")).value_or(0);
  if (RoutingHasValue(row, "sentuntil")) late.SentUntil = row.FieldByName("sentuntil")->GetAsDateTime();
  return late;
}

// Status rows hold counts and not object UIDs, so the delivered objects are derived from the
// storing order. With 10 delivered out of 12, the ten oldest are returned and the other two get
// sent. An object among those ten that was stored after the last send is left out of the set and
// goes again.
std::set<std::string> TAutoRoutingJob::DeliveredObjects(const std::string& seriesUID, const TLateSeries& late) {
  // The sends went through the series oldest first; what they delivered is that many
  // of its oldest objects, none stored after the last of them.
  auto rows = DB->SelectDatasets(
      "select dcm080018, lastupdate from dicominstan where dcm20000E = :0 order by lastupdate asc, id asc",
      {seriesUID}, kSeriesInstanceCap);
  std::set<std::string> delivered;
  for (size_t i = 0; i < rows->Count() && static_cast<int64_t>(i) < late.Delivered; ++i) {
    const TBaseDataset& row = rows->GetItem(i);
    if (RoutingHasValue(row, "lastupdate") && row.FieldByName("lastupdate")->GetAsDateTime() <= late.SentUntil)
      delivered.insert(RowFieldText(row, "dcm080018"));
  }
  return delivered;
}

void TAutoRoutingJob::AddWaitingSeries(TBaseDataList& rows, TDateTime end) {
  if (WaitingSeries.empty()) return;
  // Holds the series already in the list, so that a waiting series which the normal search also
  // found is not sent twice in one pass.
  std::set<std::string> listed;
  for (size_t i = 0; i < rows.Count(); ++i) listed.insert(RowFieldText(rows.GetItem(i), "dcm20000E"));
  std::set<std::string> stored;
  auto found = DB->SelectDatasets(
      "select se.* from routingstatus r inner join dicomseries se on (se.dcm20000E = r.lastseriesuid) where "
      "(r.routeid = :0) and (r.lastseriesstatus = 'r')",
      {RouteID}, kHandledSeriesCap);
  for (size_t i = found->Count(); i-- > 0;) {
    const std::string uid = RowFieldText(found->GetItem(i), "dcm20000E");
    // Noted before the filters below, because a series skipped by them is still stored and must
    // not be taken for a deleted one.
    stored.insert(uid);
    if (WaitingSeries.count(uid) == 0 || !listed.insert(uid).second) continue;
    std::unique_ptr<TBaseDataset> series = found->Extract(&found->GetItem(i));
    // Still receiving objects: it settles like every new series.
    if (RoutingHasValue(*series, "lastupdate") && series->FieldByName("lastupdate")->GetAsDateTime() >= end) continue;
    rows.Add(std::move(series));
  }
  // A waiting series deleted meanwhile was never delivered and never will be.
  std::vector<std::string> gone;
  for (const auto& entry : WaitingSeries)
    if (stored.count(entry.first) == 0) gone.push_back(entry.first);
  // The UIDs were gathered first because WriteRoutingStatus erases from WaitingSeries, which must
  // not happen while that map is being walked.
  for (const std::string& uid : gone) {
    ServerLog().Warning(Prefix() + " - The waiting series " + uid + " is no longer stored.");
    // An empty series row has no lastupdate, so the failed outcome is written without touching
    // LastSeriesDate.
    TBaseDataset none("dicomseries");
    WriteRoutingStatus(rjsFailed, uid, 0, none);
  }
  auto updated = [](const TBaseDataset& row) {
    return RoutingHasValue(row, "lastupdate") ? row.FieldByName("lastupdate")->GetAsDateTime() : 0;
  };
  // Restores the order of newest first after the additions, since Execute works from the end of
  // the list. A series without a date counts as 0 and is handled first.
  rows.Sort([&](const TBaseDataset& a, const TBaseDataset& b) { return updated(a) > updated(b); });
}

// Writes an 'r' row for each series within reach that has no outcome when the job ends. The next
// job does not search behind the route's last change, so a series stored before that change would
// be missed without such a row.
void TAutoRoutingJob::RecordWaitingSeries() {
  // A route from the beginning goes on where its history ends (its search is not
  // bound to its last change), so the next job finds what this one left by itself.
  if (DB == nullptr || RouteID.empty() || FromBegin) return;
  try {
    // A deleted route owes nothing.
    if (!DB->GetDatasetByID("ROUTING", RouteID)) return;
    // The reach of a pass (one window at most), without the settle time: a series
    // that arrived a moment ago is owed as well.
    const TDateTime start = SearchStart();
    // Without the upper bound the query runs to the present. Further back than 31 days it gets the
    // same limit as a normal pass.
    std::string sql = "select dcm20000E, lastupdate from dicomseries where (lastupdate >= cast(:0 as timestamp))";
    std::vector<std::string> params = {RoutingTimestamp(start)};
    if (clock_.UtcNow() - start >= kRoutingWindowDays) {
      sql += " and (lastupdate < cast(:1 as timestamp))";
      params.push_back(RoutingTimestamp(start + kRoutingWindowDays));
    }
    auto rows = DB->SelectDatasets(sql + " order by lastupdate asc", params, kRoutingRowCap);
    if (rows->Count() == 0) return;
    // The rows are in ascending order here, so the first one is the oldest and sets the start of
    // the history to read.
    const std::set<std::string> done = HandledSeries(rows->GetItem(0).FieldByName("lastupdate")->GetAsDateTime() - 1);
    int recorded = 0;
    for (size_t i = 0; i < rows->Count(); ++i) {
      const TBaseDataset& series = rows->GetItem(i);
      const std::string uid = RowFieldText(series, "dcm20000E");
      // A series with a status row has its outcome, and one in WaitingSeries has its 'r' row from
      // an earlier job; a second row would make it owed twice.
      if (done.count(uid) > 0 || WaitingSeries.count(uid) > 0) continue;
      WriteRoutingStatus(rjsRetry, uid, 0, series);
      ++recorded;
    }
    if (recorded > 0) ServerLog().Info(Prefix() + " - Series waiting for the next job: " + std::to_string(recorded));
  } catch (const std::exception& e) {
    ServerLog().Warning(Prefix() + " - Unable to record the waiting series. Message: " + e.what());
  }
}

// Decides once per job which tables the rule needs, so that checking a series costs no query for a
// patient or an instance when no condition uses one.
void TAutoRoutingJob::PrepareConditionSources() {
  auto hasColumn = [&](const char* table, const std::string& column) {
    // An empty row is made just to ask whether the table has the column.
    auto empty = DB->CreateDataset(table);
    return empty != nullptr && empty->FieldByName(LowerCase(column)) != nullptr;
  };
  for (int i = 0; i < Rule.GetStringConditionCount(); ++i) {
    const std::string column = TagPathToFieldName(Rule.GetStringConditionTag(i));
    if (!NeedsPatientRow && hasColumn("PATIENTS", column)) NeedsPatientRow = true;
    if (!NeedsInstanceRow && hasColumn("DICOMINSTAN", column)) NeedsInstanceRow = true;
  }
  // A condition on tag 00180050 makes the job read the object's file. Once a file is loaded,
  // NumAndDateConditionsApply takes the values of its other conditions from it as well.
  for (int i = 0; i < Rule.GetNumAndDateConditionCount(); ++i)
    if (SameText(Rule.GetNumAndDateConditionTag(i), "00180050")) NeedsInstanceRow = NeedsDicomFile = true;
}

// The conditions are joined by "and", and the first one that fails ends the check. An exception
// counts as no match: it is logged, and HandleSeries records the series as unmatched, so the
// search does not offer it again.
bool TAutoRoutingJob::SeriesAppliesToRule(const TBaseDataset& series, const TBaseDataset& study) {
  if (RuleText.empty()) return true;
  try {
    if (!Rule.AETitle.empty() && Rule.AETitle != RowFieldText(series, "aetitle")) return false;
    if (Rule.ActiveTime.Set && !Rule.IsWholeDay()) {
      // Brings the UTC storing time to local time by way of the age of the series: stored two
      // hours ago at a local time of 15:00 gives 13:00. A series without a date is judged by the
      // present time of day.
      const TDateTime localNow = clock_.Now();
      TDateTime arrival = TimeOf(localNow);
      if (RoutingHasValue(series, "lastupdate"))
        arrival = series.FieldByName("lastupdate")->GetAsDateTime() + (TimeOf(localNow) - clock_.UtcNow());
      if (!RoutingInRange(Rule.ActiveTime.From, Rule.ActiveTime.To, arrival)) return false;
    }
    if (!Rule.Weekdays.empty()) {
      // The weekday is that of the moment of sending, not of the day on which the series was
      // stored.
      const std::string today = std::to_string(DayOfWeek(clock_.Now()));
      if (std::find(Rule.Weekdays.begin(), Rule.Weekdays.end(), today) == Rule.Weekdays.end()) return false;
    }
    if (Rule.GetStringConditionCount() > 0) {
      const std::string seriesUID = RowFieldText(series, "dcm20000E");
      const std::string serverPatID = RowFieldText(study, "serverpatid");
      std::unique_ptr<TRepDataset> instance, patient;
      if (NeedsInstanceRow) instance = DB->GetDatasetByFields("DICOMINSTAN", {"dcm20000E"}, {seriesUID});
      if (NeedsPatientRow) patient = DB->GetDatasetByFields("PATIENTS", {"id"}, {serverPatID});
      for (int i = 0; i < Rule.GetStringConditionCount(); ++i) {
        const std::string tag = Rule.GetStringConditionTag(i), value = Rule.GetStringConditionValue(i);
        // A patient may have several IDs on this server. One ID that contains the value is enough,
        // while an empty value in the rule matches nothing.
        if (SameText(tag, "00100020")) {
          TArrayOfPatientID ids;
          DB->GetPatientIDsOfServerPatID(ids, serverPatID);
          const bool found = !value.empty() && std::any_of(ids.begin(), ids.end(), [&](const TDICOMPatID& id) {
            return id.PatientID.find(value) != std::string::npos;
          });
          if (!found) return false;
          continue;
        }
        TRepDataItem* column =
            RoutingColumn(LowerCase(TagPathToFieldName(tag)), {&study, &series, patient.get(), instance.get()});
        // A tag for which no loaded row has a column cannot be checked, and the series then does
        // not match.
        if (column == nullptr) return false;
        const std::string text = column->HasValue ? column->GetAsString() : std::string();
        const int percent = Rule.GetStringConditionPercent(i);
        // A negative percentage asks for the value as a substring. Otherwise the similarity must
        // reach the percentage: 0.75 gives 75 and fails a limit of 80.
        if (percent < 0) {
          if (value.empty() || text.find(value) == std::string::npos) return false;
        } else if (100 * GetStringSimilarity(value, text) < percent) {
          return false;
        }
      }
    }
    if (Rule.GetNumAndDateConditionCount() > 0 && !NumAndDateConditionsApply(series, study)) return false;
    return true;
  } catch (const std::exception& e) {
    LogSendFailure(ssFailedOther,
                   std::string("[AutoRouting] TAutoRoutingJob.SeriesAppliesToRule - Exception while sending data. "
                               "Message:") +
                       e.what());
    return false;
  }
}

bool TAutoRoutingJob::NumAndDateConditionsApply(const TBaseDataset& series, const TBaseDataset& study) {
  const std::string seriesUID = RowFieldText(series, "dcm20000E");
  std::unique_ptr<TRepDataset> instance, patient;
  std::unique_ptr<TFileDicomDataset> file;
  if (NeedsInstanceRow) {
    auto rows = DB->GetDatasetsByFields("DICOMINSTAN", {"dcm20000E"}, {seriesUID}, 10, "dcm200013 asc");
    if (rows->Count() > 0) {
      // One object stands for the series, the middle one of the first ten by dcm200013: index 5 of
      // ten, index 1 of two or three, index 0 of one.
      const size_t middle = rows->Count() >= 2 ? rows->Count() / 2 : 0;
      instance = DB->GetDatasetByID("DICOMINSTAN", RowFieldText(rows->GetItem(middle), "id"));
    }
  }
  if (NeedsPatientRow) patient = DB->GetDatasetByFields("PATIENTS", {"id"}, {RowFieldText(study, "serverpatid")});
  if (NeedsDicomFile && instance && StorageControler != nullptr) {
    auto in = StorageControler->GetFileStream(RowFieldText(series, "urlpath") + RowFieldText(*instance, "filename"));
    if (in) {
      auto data = ReadIntoHugeStream(*in, 16777216);
      data->SetPosition(0);
      file = std::make_unique<TFileDicomDataset>();
      file->LoadFromStream(*data, true);
    }
  }
  for (int i = 0; i < Rule.GetNumAndDateConditionCount(); ++i) {
    const std::string tagKey = Rule.GetNumAndDateConditionTag(i);
    const std::string value = Rule.GetNumAndDateConditionValue(i), op = Rule.GetNumAndDateConditionOperator(i);
    bool holds = false;
    if (file) {
      // With a file loaded, the rows are not asked: an element that is absent or empty fails the
      // condition, even if a column has a value for it.
      TDataElement* element = file->FindElement(HexToTag(tagKey));
      if (element == nullptr || element->GetCount() == 0) return false;
      // The value type of the element selects how both sides are compared, as fractions, as
      // integers or as dates. Other types, such as text, fail the condition.
      switch (element->GetVR()) {
        case VR_DS: case VR_FL: case VR_FD: case VR_OD: case VR_OF:
          holds = CompareByOperator(element->GetAsFloat(0), RuleConditionNumber(value), op);
          break;
        case VR_AT: case VR_IS: case VR_SL: case VR_SS: case VR_UL: case VR_US:
          holds = CompareByOperator(element->GetAsInteger(0), RuleConditionInteger(value), op);
          break;
        case VR_AS: case VR_DA: case VR_DT: case VR_TM:
          holds = CompareByOperator(element->GetAsDateTime(0), RuleConditionDateTime(value), op);
          break;
        default: return false;
      }
    } else {
      TRepDataItem* column =
          RoutingColumn(LowerCase(TagPathToFieldName(tagKey)), {&study, &series, patient.get(), instance.get()});
      if (column == nullptr || !column->HasValue) return false;
      switch (column->DataType) {
        case ftFloat: holds = CompareByOperator(column->GetAsFloat(), RuleConditionNumber(value), op); break;
        case ftInteger: holds = CompareByOperator(column->GetAsInteger(), RuleConditionInteger(value), op); break;
        case ftDateTime:
          holds = CompareByOperator(column->GetAsDateTime(), RuleConditionDateTime(value), op);
          break;
        default: return false;
      }
    }
    if (!holds) return false;
  }
  return true;
}

// Records the outcome of a series, in the 'r' row it already has or in a new row. It also moves
// LastSeriesDate, from which the next search starts, so a series handled without this call would
// be found again.
void TAutoRoutingJob::WriteRoutingStatus(TRoutingJobStatus status, const std::string& seriesUID, int instanceCount,
                                         const TBaseDataset& series) {
  // A series the route owed from an earlier job has its "r" row: the outcome goes
  // there, and an old series does not move the search back.
  std::unique_ptr<TRepDataset> row;
  if (auto waiting = WaitingSeries.find(seriesUID); waiting != WaitingSeries.end()) {
    row = DB->GetDatasetByID("routingstatus", waiting->second);
    // The entry is dropped even when its row could not be read; owed is then false and the outcome
    // goes into a new row.
    WaitingSeries.erase(waiting);
  }
  const bool owed = row != nullptr;
  // Nor does the send of objects that came after their series was sent.
  const bool late = LateSeries.count(seriesUID) > 0;
  if (!owed) row = DB->CreateDataset("routingstatus");
  row->FieldByName("routeid")->SetAsString(RouteID);
  const bool dated = RoutingHasValue(series, "lastupdate");
  const TDateTime seriesDate = dated ? series.FieldByName("lastupdate")->GetAsDateTime() : 0;
  if (dated) row->FieldByName("lastseriesdate")->SetAsDateTime(seriesDate);
  row->FieldByName("lastseriesuid")->SetAsString(seriesUID);
  row->FieldByName("lastseriesstatus")->SetAsString(std::string(1, RoutingJobStatusLetter(status)));
  row->FieldByName("instancecount")->SetAsInteger(instanceCount);
  // The receiver is stored with the count, so that AddLateSeries can tell a delivery to the
  // present receiver from one to an earlier receiver of the route.
  row->FieldByName("receiver")->SetAsString(ReceiverID);
  // A normal series sets the date directly, which moves it forward because a pass runs from old to
  // new. An owed or late one may only raise it: with the date at day 20, an owed series of day 12
  // leaves it at 20.
  if (dated && (!(owed || late) || seriesDate > LastSeriesDate)) LastSeriesDate = seriesDate;
  bool written = false;
  try {
    // A false result and an exception end alike in a warning, so a database failure here does not
    // end the pass.
    written = owed ? DB->UpdateDataset("routingstatus", *row) : DB->InsertDataset("routingstatus", *row);
  } catch (const std::exception&) {
    written = false;
  }
  if (!written) ServerLog().Warning("[AutoRouting] Failed to update routing status.");
}

void TAutoRoutingJob::LogSendFailure(TSendStatus status, const std::string& detail) {
  std::string line = "[AutoRouting] Unable to send dicom instances to " + Receiver.AETitle +
                     ". IP: " + Receiver.IPAddress + "." + " Send status: " + SendStatusNames[status];
  if (!detail.empty()) line += ". " + detail;
  ServerLog().Error(line);
}

void TAutoRoutingJob::Execute() {
  while (!Terminated()) {
    // idle stays true when the pass had nothing to do or was outside the active time. An empty
    // window far in the past is idle but not caughtUp, so the loop goes to the next window without
    // a pause.
    bool idle = true, caughtUp = true;
    TSendStatus lastOutcome = ssUnknown;
    try {
      bool inTime = true;
      // The range is tested once per pass against the present local time; a list begun inside the
      // range is worked through even if the range ends meanwhile.
      if (Rule.ActiveTime.Set) inTime = RoutingInRange(Rule.ActiveTime.From, Rule.ActiveTime.To, TimeOf(clock_.Now()));
      if (!Receiver.ID.empty() && inTime) {
        auto list = GetNextSeriesList(&caughtUp);
        ServerLog().DebugFmt("%s - Found %d series since last send to receiver %s.", Prefix().c_str(),
                             static_cast<int>(list->Count()), ReceiverID.c_str());
        const int count = static_cast<int>(list->Count());
        if (count > 0) idle = false;
        // The list is newest first, so this sends the oldest first. The position in the log
        // therefore counts down, from 5 of 5 to 1 of 5.
        for (int i = count - 1; i >= 0 && !Terminated(); --i)
          HandleSeries(list->GetItem(static_cast<size_t>(i)), i + 1, count, lastOutcome);
      }
    } catch (const std::exception& e) {
      LogSendFailure(lastOutcome, "[AutoRouting] TAutoRoutingJob.Execute - " + Name +
                                      " - Exception while sending data. Message:" + e.what());
      idle = true;  // a pass that keeps failing must not spin
      caughtUp = true;
    }
    if (Terminated()) break;
    // A job behind by months walks on at once; one that reached the present rests,
    // however old its last series is.
    if (idle && (caughtUp || LastSeriesDate + 7 > clock_.UtcNow())) Pause(timings_.IdlePauseMs);
  }
  RecordWaitingSeries();
}

// Takes one series from the rule check to its status row and applies the route's retry setting.
// lastOutcome is handed back to Execute, which names it in the log if an exception leaves this
// method.
void TAutoRoutingJob::HandleSeries(const TBaseDataset& series, int position, int count, TSendStatus& lastOutcome) {
  // A rule that does not match leaves this value in place, and the series is recorded with 'n' so
  // that later passes skip it.
  TRoutingJobStatus status = rjsNoMatch;
  int instanceCount = 0;
  const std::string seriesUID = RowFieldText(series, "dcm20000E");
  const std::string description = RowFieldText(series, "dcm08103E");
  const std::string studyUID = RowFieldText(series, "dcm20000D");
  if (studyUID.empty())
    ServerLog().WarningFmt("[AutoRouting] Study UID is missing! Series description: \"%s\"; UID: \"%s\".",
                           description.c_str(), seriesUID.c_str());
  auto study = DB->GetDatasetByFields("STUDY", {"dcm20000D"}, {studyUID});
  bool record = true;
  if (!study) {
    status = rjsFailed;
    ServerLog().WarningFmt(
        "[AutoRouting] TAutoRoutingJob.Execute - %s - Failed to send series. Study dataset is not assigned. Series "
        "Description: %s, UID: %s.",
        Name.c_str(), description.c_str(), seriesUID.c_str());
    LogSendFailure(lastOutcome, "");
  } else if (SeriesAppliesToRule(series, *study)) {
    const std::string serverPatID = RowFieldText(*study, "serverpatid");
    // Objects that came after the series was sent: those alone go, as a send of its own.
    const auto late = LateSeries.find(seriesUID);
    std::set<std::string> delivered;
    if (late != LateSeries.end()) delivered = DeliveredObjects(seriesUID, late->second);
    const TDateTime now = clock_.UtcNow();
    TDateTime deadline = now;
    // The deadline is in days, so minutes are divided by 1440. A setting of 5 allows 5 minutes and
    // 30 seconds from now. For -2 the 10 minutes decide when the notice is logged, not when the
    // retries end.
    if (RetryMinutes > 0) deadline = now + 30 * kRoutingSecond + RetryMinutes / 1440.0;
    if (RetryMinutes == -2) deadline = now + 30 * kRoutingSecond + 10 / 1440.0;
    bool done = false, noticeGiven = false;
    do {
      ServerLog().DebugFmt("%s - Trying to send series %d of %d. Description: %s, UID: %s.", Prefix().c_str(),
                           position, count, description.c_str(), seriesUID.c_str());
      // Leaves done false, so no status row is written and the series is recorded as waiting at
      // the end of the job.
      if (Terminated()) break;
      bool cutShort = false;
      const TSendStatus outcome = SendSeries(seriesUID, serverPatID, instanceCount, &cutShort,
                                             late != LateSeries.end() ? &delivered : nullptr);
      lastOutcome = outcome;
      ServerLog().Debug(Prefix() + " - Send status is: " + SendStatusNames[outcome]);
      if (cutShort) {
        // The stop came while the series was followed for further objects, after
        // every object found went through: the send ended whole and is recorded, so
        // the next job does not send it again. A route with storage commitment still
        // owes the commitment, so its series waits.
        if ((outcome == ssSuccess || outcome == ssDuplicate) && !StoreCommit) {
          status = outcome == ssSuccess ? rjsSuccess : rjsDuplicate;
          SentSeries.Add(seriesUID);
          done = true;
        }
        break;
      }
      if (outcome == ssFailedConnect) {
        const bool pastDeadline = clock_.UtcNow() > deadline;
        // Only a failed connection is retried. 0 gives up at once, -1 tries until the job ends, -2
        // does the same but logs one failure after its deadline, and a positive setting gives up
        // after its deadline.
        if (RetryMinutes == 0) {
          ServerLog().Warning(Prefix() + " - Failed to connect - no retry!");
          status = rjsFailed;
          done = true;
        } else if (RetryMinutes == -1) {
          ServerLog().Info(Prefix() + " - Failed to connect - retrying.");
        } else if (RetryMinutes == -2) {
          if (pastDeadline && !noticeGiven) {
            noticeGiven = true;
            ServerLog().Warning(Prefix() + " - Failed to connect - retrying timed out.");
            LogSendFailure(outcome, "");
          }
        } else if (pastDeadline) {
          ServerLog().Warning(Prefix() + " - Failed to connect - retrying timed out.");
          status = rjsFailed;
          done = true;
        }
      } else {
        // Each outcome other than a failed connection is final, also a refused object, a failed
        // commitment or ssUnknown from a client that could not be configured; the last three are
        // recorded as failed.
        done = true;
        if (outcome == ssSuccess) {
          status = rjsSuccess;
        } else if (outcome == ssDuplicate) {
          status = rjsDuplicate;
        } else {
          status = rjsFailed;
          ServerLog().Warning(Prefix() + " - Failed to send series");
          if (RetryMinutes == -2) LogSendFailure(outcome, "");
        }
        // EnhancedSend reads this list, so the series has to be in it before that call or it would
        // become a candidate of its own further sends.
        if (status != rjsFailed) SentSeries.Add(seriesUID);
        // The series itself is done: a failure among the further series must not
        // keep its status row from being written (it would be sent again and again).
        if (!Enhanced.empty() && late == LateSeries.end()) {
          try {
            EnhancedSend(seriesUID, serverPatID);
          } catch (const std::exception& e) {
            LogSendFailure(ssFailedOther, "[AutoRouting] TAutoRoutingJob.EnhancedSend - " + Name +
                                              " - Exception while sending data. Message:" + e.what());
          }
        }
      }
      // The result is not needed here, because the loop condition asks Terminated itself.
      if (!done) Pause(timings_.RetryPauseMs);
    } while (!Terminated() && !done);
    // A series whose sending a stop cut short has no outcome yet: the end of the
    // job records it as waiting, and the route's next job sends it in full.
    record = done;
  }
  if (record) WriteRoutingStatus(status, seriesUID, instanceCount, series);
}

// --- series transfer ----------------------------------------------------------------------------

bool TAutoRoutingJob::ConfigureClient(TDicomClient& client) {
  TUserIdentityType identity = uitNone;
  if (!OutgoingIdentityOf(Receiver.DicomAuthType, identity)) {
    ServerLog().Error(Prefix() + " - Unknown user authentification type. Receiver: " + Receiver.GetDescription());
    return false;
  }
  // TLS trusts the configured CA and checks the receiver's name; a receiver that
  // asks for TLS is never reached over plain TCP.
  AddressReceiverClient(client, Receiver, AETitle);
  client.UserInfo.UserIdentityType = identity;
  if (identity != uitNone) client.UserInfo.SetUserName(Receiver.LoginName);
  // The receiver's own outbound passcode (never a stored hash).
  if (identity == uitNamePass) client.UserInfo.SetPasscode(Receiver.Password);
  return true;
}

// Sends a series and follows it while objects still arrive. Each round reads the series anew and
// sends what sentUIDs lacks; the end comes when a round finds nothing new and the newest object is
// old enough. cutShort tells the caller that a stop ended the work, and delivered names objects to
// leave out.
TSendStatus TAutoRoutingJob::SendSeries(const std::string& seriesUID, const std::string& serverPatID,
                                        int& instanceCount, bool* cutShort, const std::set<std::string>* delivered) {
  TSendStatus result = ssUnknown;
  instanceCount = 0;
  if (cutShort != nullptr) *cutShort = false;
  TDateTime seriesTime = -1, newest = -1;
  if (ReceiverID.empty()) {
    ServerLog().Error(Prefix() + " - Receiver is not set. Route: " + Name);
    return ssFailedConnect;
  }
  // Holds the objects of this call alone, while sentUIDs also contains those of earlier sends.
  // instanceCount therefore counts one send, which lets the status rows of a series be added up.
  std::vector<std::pair<std::string, std::string>> sent;  // SOP Instance UID, SOP Class UID
  // What earlier sends delivered is not sent again.
  std::set<std::string> sentUIDs = delivered != nullptr ? *delivered : std::set<std::string>();
  // The outcome of the series: every instance must have gone through.
  TSendStatus failure = ssSuccess;
  // Separates a series of duplicates only from one with at least one new object. Without it, the
  // answer to the last object would decide between ssDuplicate and ssSuccess.
  bool anyStored = false;
  bool stopped = false;  // told to end between two objects
  try {
    while (true) {
      // Stays true when this round finds nothing to send. A round that did send something is thus
      // followed by another look at the series.
      bool fresh = true;
      auto rows = DB->SelectDatasets(
          "SELECT se.urlpath||i.filename as url, i.dcm080016, i.dcm080018, i.lastupdate, se.DCM080031 from "
          "dicomseries se inner join DICOMINSTAN i on (i.dcm20000E = se.dcm20000E) where se.dcm20000E = :1 order by "
          "i.lastupdate asc",
          {seriesUID}, kSeriesInstanceCap);
      // These point into rows, so they are valid within this round only.
      std::vector<const TBaseDataset*> pending;
      if (rows->Count() > 0) {
        const TBaseDataset& last = rows->GetItem(rows->Count() - 1);
        // The query sorts by lastupdate, so the last row carries the newest storing time, which
        // the quiet time below is measured from.
        if (RoutingHasValue(last, "lastupdate")) newest = last.FieldByName("lastupdate")->GetAsDateTime();
        const TBaseDataset& first = rows->GetItem(0);
        if (RoutingHasValue(first, "dcm080031")) {
          try {
            seriesTime = first.FieldByName("dcm080031")->GetAsDateTime();
          } catch (const std::exception&) {
            // The series time appears in the log line only, so an unreadable one does not stop the
            // send.
            seriesTime = -1;
          }
        }
        for (size_t i = 0; i < rows->Count(); ++i)
          if (sentUIDs.count(RowFieldText(rows->GetItem(i), "dcm080018")) == 0) pending.push_back(&rows->GetItem(i));
      }
      if (Terminated()) {
        // A stop ends the following of the series. The send ended whole only when
        // no object found is left unsent; otherwise its outcome is unknown and the
        // series waits for the route's next job.
        if (cutShort != nullptr) *cutShort = true;
        if (!pending.empty()) result = failure = ssUnknown;
        break;
      }
      if (pending.empty()) {
        // A stop during the pause is decided by the next look at the series.
        if (Pause(timings_.EmptyCyclePauseMs)) continue;
      } else {
        fresh = false;
        // Each round has its own client and releases its association at the end, so none is held
        // open during the pauses between rounds.
        TDicomStoreClient client;
        if (!ConfigureClient(client)) {
          instanceCount = 0;
          return ssUnknown;
        }
        client.SetReconnectPerSOPClass(true);
        if (!Receiver.PreferedTransferSyntax.empty()) client.ApplySendPolicy(Receiver.PreferedTransferSyntax);
        for (const TBaseDataset* row : pending) {
          // A save, a stop or the server's stop ends the job between two objects.
          if (Terminated()) {
            stopped = true;
            break;
          }
          const std::string url = RowFieldText(*row, "url");
          auto in = StorageControler != nullptr ? StorageControler->GetFileStream(url) : nullptr;
          if (!in) {
            // A later success overwrites result but not failure. The remaining objects are still
            // sent, and the series ends as failed all the same.
            result = failure = ssFailedOther;
            ServerLog().Error(Prefix() + " - Failed to load data. URL: " + url);
            continue;
          }
          auto data = ReadIntoHugeStream(*in, kRoutedFileMemoryLimit);
          data->SetPosition(0);
          const TDimseStatus status = client.StoreStream(*data);
          if (status == DSSuccess || status == DSDuplicateSOPInstance) {
            result = status == DSSuccess ? ssSuccess : ssDuplicate;
            if (status == DSSuccess) anyStored = true;
            const std::string uid = RowFieldText(*row, "dcm080018");
            sent.emplace_back(uid, RowFieldText(*row, "dcm080016"));
            sentUIDs.insert(uid);
            AccessLog().Log(Receiver.ID, Receiver.IPAddress, serverPatID, seriesUID, "dicom", "routing", atRead);
            continue;
          }
          const bool connected = client.AssociationStatus == csConnected;
          result = connected ? ssFailedOther : ssFailedConnect;
          if (failure != ssFailedConnect) failure = result;
          ServerLog().Warning(Prefix() + (connected ? " - Unable to send data. Receiver: \"" : " - Unable to connect. Receiver: \"") +
                              Receiver.GetDescription() + "\". Status message: " + DimseStatusText[status] + ".");
          // Without an association the remaining objects of the round are not tried. A refusal on
          // a standing association concerns one object, and the next one follows.
          if (!connected) break;
        }
        if (client.AssociationStatus == csConnected) client.Release();
      }
      if (stopped) {
        // Objects found were left unsent: the series is not whole and waits.
        if (cutShort != nullptr) *cutShort = true;
        result = failure = ssUnknown;
        break;
      }
      // Ends the following when the last object failed. A series with nothing to send at the first
      // look also leaves here, still with ssUnknown, which HandleSeries records as failed.
      if (result != ssSuccess && result != ssDuplicate) break;
      // With a quiet time of 60 seconds, a newest object 45 seconds old keeps the loop going, and
      // one 61 seconds old lets it end.
      const bool recent = newest >= 0 && clock_.UtcNow() - newest <= timings_.FollowQuietSeconds * kRoutingSecond;
      if (fresh && !recent) break;
    }
    // A series counts as sent only when every instance went through: a failed
    // instance is the series' outcome even when later ones were stored.
    if (failure != ssSuccess) result = failure;
    else if (result == ssDuplicate && anyStored) result = ssSuccess;
    instanceCount = static_cast<int>(sent.size());
    const long diff = newest >= 0 ? std::lround((clock_.UtcNow() - newest) / kRoutingSecond) : 0;
    ServerLog().Info(Prefix() + " - TAutoRoutingJob.SendSeries - Sent series with UID: " + seriesUID + "; Time: " +
                     (seriesTime >= 0 ? FormatDateTime("hh:nn:ss", seriesTime) : std::string()) +
                     ". Status: " + SendStatusNames[result] + "; Count: " + std::to_string(instanceCount) +
                     "; Diff time: " + std::to_string(diff) + "s; Newest instance date: " +
                     (newest >= 0 ? FormatDateTime("yyyy-mm-dd hh:nn:ss", newest) : std::string()));
    // Commitment is asked for what went through; a receiver that could not be
    // reached keeps its connection failure (and with it the route's retries).
    bool interrupted = false;
    // StorageCommit comes last in the condition, so it runs only for a complete send on a route
    // that asks for commitment.
    if (StoreCommit && (result == ssSuccess || result == ssDuplicate) && !(cutShort != nullptr && *cutShort) &&
        !StorageCommit(sent, &interrupted)) {
      if (interrupted) {
        // The job ends before the receiver answered: the commitment is still owed.
        if (cutShort != nullptr) *cutShort = true;
        result = ssUnknown;
      } else {
        // The objects did arrive, but the series is recorded as failed, because the receiver did
        // not confirm that it keeps them.
        result = ssFailedStoreCommit;
        ServerLog().Error(Prefix() + " - Storage commitment failed! Patient: " + GetPatientNameOfSeries(seriesUID));
      }
    }
  } catch (const EDULException& e) {
    // A network exception counts as a failed connection and so falls under the route's retry
    // setting. Other exceptions give ssFailedOther, which is not retried.
    result = ssFailedConnect;
    instanceCount = 0;
    ServerLog().Warning(Prefix() + " - TAutoRoutingJob.SendSeries - Exception while connecting or sending data. Message: " +
                        e.what());
  } catch (const std::exception& e) {
    result = ssFailedOther;
    instanceCount = 0;
    ServerLog().Error(Prefix() + " - TAutoRoutingJob.SendSeries - Exception while sending data. Message: " + e.what());
  }
  return result;
}

// Prepares the request with an empty reference sequence; AddCommitReference then adds one item to
// it per object sent.
std::unique_ptr<TDicomDataset> TAutoRoutingJob::MakeCommitRequest(const std::string& transactionUID) {
  auto request = std::make_unique<TDicomDataset>();
  request->AddNewElement(tagSOPClassUID)->AddString(kRoutingCommitClass);
  request->AddNewElement(tagSOPInstanceUID)->AddString(kRoutingCommitInstance);
  request->AddNewElement(tagTransactionUID)->AddString(transactionUID);
  request->AddNewElement(tagReferencedSOPSequence);
  return request;
}

void TAutoRoutingJob::AddCommitReference(const std::string& instanceUID, const std::string& classUID,
                                         TDicomDataset& request) {
  TDataElement* sequence = request.FindElement(tagReferencedSOPSequence);
  // The sequence comes from MakeCommitRequest, so a request built in another way is refused here.
  if (sequence == nullptr) throw EVexoException("Missing dataset element.");
  auto* item = new TDicomDataset();
  sequence->AddItem(item);
  item->AddNewElement(tagReferencedSOPClassUID)->AddString(classUID);
  item->AddNewElement(tagReferencedSOPInstanceUID)->AddString(instanceUID);
}

// Asks the receiver to confirm the objects and waits for its report, which is matched by the
// transaction UID. A false result has two meanings: with interrupted set the job was told to end
// and the commitment is still open, without it the commitment failed.
bool TAutoRoutingJob::StorageCommit(const std::vector<std::pair<std::string, std::string>>& sent,
                                    bool* interrupted) {
  auto ended = [&] {
    if (interrupted != nullptr) *interrupted = true;
    ServerLog().Info(Prefix() + " - Storage commitment: the job ended before the report arrived; the series waits "
                                "for the next job.");
    return false;
  };
  if (Terminated()) return ended();
  const std::string transactionUID = CreateUID();
  auto request = MakeCommitRequest(transactionUID);
  {
    TDicomClient client;
    ConfigureClient(client);
    AddRoleSubItem(client.UserInfo.SubItems, kRoutingCommitClass, false, true);
    if (!client.ConnectForService(dsNAction, scStorageCommit, nullptr, true, nullptr)) {
      ServerLog().Warning(Prefix() + " - Storage commitment unable to connect.");
      return false;
    }
    for (const auto& [instanceUID, classUID] : sent) AddCommitReference(instanceUID, classUID, *request);
    TDicomDataset reply;
    // Both must hold: the exchange took place, and the receiver answered it with success. This
    // accepts the request only; the commitment itself comes with the report.
    const bool asked = client.NAction(kRoutingCommitClass, kRoutingCommitInstance, 1, request.get(), &reply) &&
                       client.LastStatus == DSSuccess;
    if (client.AssociationStatus == csConnected) client.Release();
    if (!asked) {
      ServerLog().Warning(Prefix() + " - Storage commitment NAction failed.");
      return false;
    }
  }
  // The receiver answers on an association of its own; the DICOM control files the
  // report. Real nodes answer after seconds, so the least wait is a setting; it
  // grows by one poll per five instances above 200.
  const long polls = std::max<long>(static_cast<long>(sent.size() / 5), 40) + 1;
  const long pollMs = std::max<long>(timings_.CommitPollMs, 1);
  // Rounds the waiting time up to whole polls and takes the larger number. 60000 ms at 500 ms per
  // poll gives 120 rounds; 200 objects need 41, so 120 stands, while 1000 objects need 201 and
  // extend the wait.
  const long rounds = std::max(polls, (timings_.CommitWaitMs + pollMs - 1) / pollMs);
  std::unique_ptr<TSCEventReportItem> report;
  for (long i = 0; i < rounds && !report; ++i) {
    if (Pause(pollMs)) break;
    report = StorageCommitEventReportCache().ExtractReport(transactionUID);
  }
  // A stop leaves the loop before that round's look into the cache, so one more look picks up a
  // report that came during the pause.
  if (!report) report = StorageCommitEventReportCache().ExtractReport(transactionUID);
  if (!report && Terminated()) return ended();
  if (!report) {
    ServerLog().Warning(Prefix() + " - Storage commitment: no report arrived.");
    return false;
  }
  // In DICOM, event type 1 reports that the commitment succeeded for each object asked for; type 2
  // reports that failures exist.
  if (report->EventTypeID == 1) return true;
  ServerLog().WarningFmt("%s - Storage commitment failed. Wrong event type \"%d\".", Prefix().c_str(),
                         static_cast<int>(report->EventTypeID));
  return false;
}

std::string TAutoRoutingJob::GetPatientNameOfSeries(const std::string& seriesUID) {
  auto rows = DB->SelectDatasets(
      "SELECT p.dcm100010 FROM DICOMSERIES ser left join study st on (st.DCM20000D = ser.DCM20000D) left join "
      "PATIENTS p on (p.id = st.SERVERPATID) where ser.DCM20000E = :1",
      {seriesUID}, 1);
  if (rows->Count() == 0 || rows->GetItem(0).Count() == 0) return "";
  const TRepDataItem& item = rows->GetItem(0).GetItem(0);
  return item.HasValue ? item.GetAsString() : std::string();
}

// Reads one element from an object of the series, found by a query with the receiver's rights. The
// result is empty when the query finds nothing, the file cannot be opened or the element is
// missing, and callers cannot tell these cases apart.
std::string TAutoRoutingJob::GetSeriesElementValue(const std::string& seriesUID, uint32_t tag) {
  TDicomQRDataset identifier(qrMovePatientRoot, qrlPatient, {tagSeriesInstanceUID});
  if (TDataElement* uid = identifier.FindElement(tagSeriesInstanceUID)) {
    if (uid->GetCount() == 0)
      uid->AddString(seriesUID);
    else
      uid->SetAsString(0, seriesUID);
  }
  // What the receiver itself may read: its session's access rules and rights.
  std::vector<std::string> rules = Receiver.PacsAccessRules;
  bool fullRead = Receiver.PacsFullReadRight;
  if (TSessionInfo* session = SessionCache().GetUserSession(Receiver.ID, Receiver.IPAddress, *DB)) {
    // Copied out because the session is released before the query runs. Without a session, the
    // values loaded with the receiver are used.
    rules = session->AccessRules;
    fullRead = session->HasRight("pacs_fullread");
    SessionCache().ReleaseSession(session, *DB);
  }
  TFacadeDicomQueryDB queries(*DB);
  TDicomDBQuery query;
  auto rows = query.FindDB(queries, identifier, qrMove, qrlPatient, Receiver.ID, rules, fullRead, 16384);
  if (rows->Count() == 0 || StorageControler == nullptr) return "";
  auto in = StorageControler->GetFileStream(rows->GetItem(0).GetItem(0).GetAsString());
  if (!in) return "";
  auto data = ReadIntoHugeStream(*in, kRoutedFileMemoryLimit);
  data->SetPosition(0);
  TFileDicomDataset file;
  file.LoadFromStream(*data, true);
  TDataElement* element = file.FindElement(tag);
  if (element == nullptr || element->GetCount() == 0) return "";
  return element->GetAsString(0);
}

// Sends further series of the same patient after a normal send. "prior" takes the second newest
// study, "all" takes every series, and a text of 8 characters is read as a tag whose value must
// equal that of the series just sent. Other settings select nothing.
void TAutoRoutingJob::EnhancedSend(const std::string& seriesUID, const std::string& serverPatID) {
  std::vector<std::string> candidates;
  if (Enhanced == "prior") {
    auto studies = DB->GetDatasetsByFields("Study", {"SERVERPATID"}, {serverPatID}, 10000, "lastupdate desc");
    // Sorted by lastupdate, index 0 is the newest study and index 1 the one before it, so a
    // patient with a single study has no prior.
    if (studies->Count() >= 2) {
      auto series = DB->GetDatasetsByFields("DICOMSERIES", {"DCM20000D"},
                                            {RowFieldText(studies->GetItem(1), "dcm20000D")}, 10000);
      for (size_t i = 0; i < series->Count(); ++i) {
        const std::string uid = RowFieldText(series->GetItem(i), "dcm20000E");
        if (!SentSeries.Contains(uid)) candidates.push_back(uid);
      }
    }
  } else if (!Enhanced.empty()) {
    auto series = DB->SelectDatasets(
        "SELECT se.DCM20000E FROM DICOMSERIES se join STUDY st on (st.DCM20000D = se.DCM20000D) where "
        "st.SERVERPATID = :1",
        {serverPatID}, 10000);
    std::string reference;
    bool referenceRead = false;
    for (size_t i = 0; i < series->Count(); ++i) {
      const std::string uid = RowFieldText(series->GetItem(i), "dcm20000E");
      if (SentSeries.Contains(uid)) continue;
      if (Enhanced == "all") {
        candidates.push_back(uid);
      } else if (Enhanced.size() == 8) {
        const uint32_t tag = HexToTag(Enhanced);
        // Reading a value means a query and a file, so the reference is fetched at the first
        // comparison and kept for the rest.
        if (!referenceRead) {
          reference = GetSeriesElementValue(seriesUID, tag);
          referenceRead = true;
        }
        if (UpperCase(GetSeriesElementValue(uid, tag)) == UpperCase(reference)) candidates.push_back(uid);
      }
    }
  }
  ServerLog().DebugFmt("%s - Enhanced sending found %d series.", Prefix().c_str(), static_cast<int>(candidates.size()));
  for (const std::string& uid : candidates) {
    if (Terminated()) break;
    int count = 0;
    // The outcome is not used: these sends have no retry and write no status row. The series is
    // noted as sent either way, so it is not a candidate again for about an hour.
    SendSeries(uid, serverPatID, count);
    SentSeries.Add(uid);
  }
}

// --- control ------------------------------------------------------------------------------------

TAutoRoutingControl::TAutoRoutingControl(const TClock& clock, TAutoRoutingTimings timings)
    : TThread(kRoutingJobStack), clock_(clock), timings_(timings) {
  SetName("AutoRouting");
}

TAutoRoutingControl::~TAutoRoutingControl() {
  // The loop first: it starts jobs.
  Terminate();
  // The loop is joined before the lists are emptied, as it could otherwise start another job
  // meanwhile.
  WaitFor();
  std::vector<std::unique_ptr<TAutoRoutingJob>> jobs;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // A database event can still reach SyncJobs from another thread; this flag makes it return
    // without starting a job.
    closing_ = true;
    for (auto& job : Jobs) jobs.push_back(std::move(job));
    for (auto& job : Ending) jobs.push_back(std::move(job));
    Jobs.clear();
    Ending.clear();
  }
  // All told at once, so that they end side by side; each is waited for as it goes.
  for (auto& job : jobs) job->Terminate();
  // Destroying a job joins its thread. This happens outside the lock, so an event handler that
  // needs the lock does not wait for a running transfer.
  jobs.clear();
}

void TAutoRoutingControl::Stop() {
  Terminate();
  WaitFor();
}

// Also wakes the loop, which could otherwise sleep for up to a whole poll interval before it sees
// the flag.
void TAutoRoutingControl::Terminate() {
  TThread::Terminate();
  wake_.SetEvent();
}

std::vector<std::string> TAutoRoutingControl::JobRouteIDs() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  std::vector<std::string> ids;
  for (const auto& job : Jobs) ids.push_back(job->RouteID);
  return ids;
}

// fn runs with the lock held, so it should be short and must not keep the reference. The mutex is
// recursive, so it may call the other methods of the control.
void TAutoRoutingControl::ForEachJob(const std::function<void(const TAutoRoutingJob&)>& fn) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (const auto& job : Jobs) fn(*job);
}

TDateTime TAutoRoutingControl::GetLastRoutingUpdate() {
  auto rows = DB->GetDatasetsByFields("routing", {}, {}, 1, "lastupdate desc");
  // An empty table returns the value already known, which Execute takes as no change.
  if (rows->Count() == 0 || !RoutingHasValue(rows->GetItem(0), "lastupdate")) return LastRoutingUpdate;
  return rows->GetItem(0).FieldByName("lastupdate")->GetAsDateTime();
}

// Calls SyncJobs for two reasons: an ended job has returned, which frees its route for the next
// one, or the newest timestamp of the routing table changed. The table is read at the poll
// interval, while ended jobs are looked for each time the loop wakes.
void TAutoRoutingControl::Execute() {
  using TSteady = std::chrono::steady_clock;
  TSteady::time_point nextLook = TSteady::now();
  while (!Terminated()) {
    try {
      bool sync = false;
      {
        // A route whose ended job has returned gets its next one now.
        std::lock_guard<std::recursive_mutex> guard(lock_);
        sync = ReapEndedJobs();
      }
      if (TSteady::now() >= nextLook) {
        // Set before the query, so a failing database is asked again after the poll interval and
        // not at once.
        nextLook = TSteady::now() + std::chrono::milliseconds(timings_.ControlPollMs);
        const TDateTime v = GetLastRoutingUpdate();
        // Tests for a difference and not for a later time, since deleting the newest route makes
        // the timestamp go back.
        if (v != LastRoutingUpdate) {
          LastRoutingUpdate = v;
          sync = true;
        }
      }
      if (sync) SyncJobs();
    } catch (const std::exception& e) {
      ServerLog().Error(std::string("[AutoRouting] Unable to synchronise the routes. Message: ") + e.what());
    }
    long waitMs = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(nextLook - TSteady::now()).count());
    {
      std::lock_guard<std::recursive_mutex> guard(lock_);
      // While a job is ending, the sleep is cut to 20 ms, so its route does not stay without a job
      // until the next poll.
      if (!Ending.empty()) waitMs = std::min(waitMs, kEndingJobPollMs);
    }
    // The time left can be zero or negative after a long synchronisation; the wait is then 1 ms.
    wake_.WaitFor(std::max(waitMs, 1L));
  }
}

// Called with the lock held. The job is told to end but not waited for, so a caller such as a
// database writer is not held up by a transfer. Later indexes shift down by one, which is why
// callers walk the list backwards.
void TAutoRoutingControl::EndJob(size_t index) {
  std::unique_ptr<TAutoRoutingJob> job = std::move(Jobs[index]);
  Jobs.erase(Jobs.begin() + static_cast<std::ptrdiff_t>(index));
  ServerLog().Debug("[AutoRouting] Removing route: " + job->Name);
  job->Terminate();
  Ending.push_back(std::move(job));
  wake_.SetEvent();  // the loop looks for its return
  ServerLog().Debug("[AutoRouting] Active route count: " + std::to_string(Jobs.size()));
}

// Called with the lock held. True means that at least one route may now get its next job, so the
// caller should synchronise.
bool TAutoRoutingControl::ReapEndedJobs() {
  bool reaped = false;
  for (size_t i = Ending.size(); i-- > 0;) {
    if (!Ending[i]->Finished()) continue;
    Ending[i]->WaitFor();  // returned already: the join does not wait
    Ending.erase(Ending.begin() + static_cast<std::ptrdiff_t>(i));
    reaped = true;
  }
  return reaped;
}

// Brings the jobs in line with the routing table: first it ends jobs whose route is gone, changed
// or inactive, then it starts one for each active route without a job. It runs on the control's
// thread or on that of a database event. HandleDBEvent already holds the lock, which works because
// the mutex is recursive.
void TAutoRoutingControl::SyncJobs() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (closing_) return;
  ReapEndedJobs();
  auto rows = DB->GetDatasetsOfTable("routing", 10000);
  for (size_t i = Jobs.size(); i-- > 0;) {
    const TAutoRoutingJob& job = *Jobs[i];
    bool keep = false;
    for (size_t r = 0; r < rows->Count() && !keep; ++r) {
      const TBaseDataset& row = rows->GetItem(r);
      // A different timestamp is enough to end the job, whichever column changed, because a job
      // cannot take new settings.
      keep = RowFieldText(row, "id") == job.RouteID && RoutingHasValue(row, "lastupdate") &&
             row.FieldByName("lastupdate")->GetAsDateTime() == job.RouteLastUpdate &&
             RowFieldText(row, "status") == "t";
    }
    if (!keep) EndJob(i);
  }
  for (size_t r = 0; r < rows->Count(); ++r) {
    const TBaseDataset& row = rows->GetItem(r);
    if (RowFieldText(row, "status") != "t") continue;
    const std::string id = RowFieldText(row, "id");
    if (std::any_of(Jobs.begin(), Jobs.end(), [&](const auto& job) { return job->RouteID == id; })) continue;
    // The route's ended job records, as it returns, what the route still owes; its
    // next job reads that as it starts, so it waits until then (the control's loop
    // starts it).
    if (std::any_of(Ending.begin(), Ending.end(), [&](const auto& job) { return job->RouteID == id; })) continue;
    std::unique_ptr<TAutoRoutingJob> job = factory_ ? factory_() : std::make_unique<TAutoRoutingJob>(clock_, timings_);
    // ApplySettings queries the database, so the interface comes first. The title and the storage
    // are set before Start, because the thread uses them.
    job->SetDBInterface(DB);
    try {
      job->ApplySettings(row);
    } catch (const std::exception& e) {
      // One route that cannot be loaded keeps no other route from running.
      ServerLog().Error("[AutoRouting] Unable to load route " + RowFieldText(row, "name") + ". Message: " + e.what());
      // The job was not started and is dropped here. As it is not in Jobs, the next
      // synchronisation tries the route again.
      continue;
    }
    job->SetAETitle(AETitle);
    job->SetStorageControler(StorageControler);
    job->Start();
    Jobs.push_back(std::move(job));
    ServerLog().Debug("[AutoRouting] Added route: " + Jobs.back()->Name);
    ServerLog().Debug("[AutoRouting] Active route count: " + std::to_string(Jobs.size()));
  }
}

void TAutoRoutingControl::ObservedChanged(const TEventRecord& event) {
  try {
    HandleDBEvent(event.TableName, event.DatasetID, event.EventMode);
  } catch (const std::exception& e) {
    // Never raise to the writer.
    ServerLog().Error(std::string("[AutoRouting] Unable to follow a change of the routes. Message: ") + e.what());
  }
}

// Reacts to changes of routes and of users, since a route's receiver is a row of the users table.
// The jobs concerned are ended first; a route whose job is still ending gets its next one later
// from the control's loop.
void TAutoRoutingControl::HandleDBEvent(const std::string& tableName, const std::string& rowID, TEventMode mode) {
  const std::string table = LowerCase(tableName);
  const bool routing = table == "routing", users = table == "users";
  if (!routing && !users) return;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  bool removed = false;
  // Every job that sends to a changed receiver restarts with its new settings, not
  // just the first one.
  for (size_t i = Jobs.size(); i-- > 0;) {
    if ((routing && Jobs[i]->RouteID == rowID) || (users && Jobs[i]->ReceiverID == rowID)) {
      EndJob(i);
      removed = true;
    }
  }
  // After a deletion there is nothing to restart. An event that matched no job goes on to
  // SyncJobs, which is how a new route gets its first job.
  if (removed && mode == nmDelete) return;
  SyncJobs();
}

}  // namespace vexo
