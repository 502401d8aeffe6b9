/*
 * Runs a background thread that counts archived objects per study date and AE title and stores the
 * counts through the database interface. Execute recounts the latest window on each pass and, at
 * night, lets ScanOldData walk older windows. Both go through UpdatePacsStatistics, which selects
 * grouped counts and hands each result row to WriteRow to update or insert. Backfill progress is
 * kept nowhere but in the written rows: the oldest datadate is where the next scan starts.
 */
#include "storage/StatisticsCollector.h"

#include <exception>

#include "db/DBInterface.h"
#include "base/Log.h"

namespace vexo {

namespace {

constexpr int kStatisticsRowLimit = 10000;
// Serves both as the span of the regular recount and as the step of the backfill, so both ask for
// windows of equal length.
constexpr double kStatisticsWindowDays = 10;

// Text without a time of day, so that the cast in the lookups gives midnight of the study date.
std::string StatisticsDate(TDateTime t) { return FormatDateTime("yyyy-mm-dd", t); }

}  // namespace

TStatitictsCollector::TStatitictsCollector(TDBInterface& db) : TStorageJob(), db_(db) {
  SetName("StatitictsCollector");
}

TStatitictsCollector::~TStatitictsCollector() {
  // The thread must have ended before the members it uses are destroyed, so the destructor asks it
  // to stop and then blocks until it has.
  Terminate();
  WaitFor();
}

bool TStatitictsCollector::IsNightTime() const {
  const TDateTime time = TimeOf(Clock().Now());
  // The night spans midnight, hence "or": 23:00 (0.958) passes the first test and 03:00 (0.125)
  // the second, while noon (0.5) passes neither.
  return time > 22.0 / 24.0 || time < 6.0 / 24.0;
}

void TStatitictsCollector::Execute() {
  if (Pause(startDelayMs_)) return;
  while (!Terminated()) {
    try {
      const TDateTime now = Clock().Now();
      // Starting from midnight rather than from the current time keeps the window's lower edge on
      // a day boundary.
      UpdatePacsStatistics(DateOf(now) - kStatisticsWindowDays, now);
      if (IsNightTime()) ScanOldData();
    } catch (const std::exception& e) {
      ServerLog().Warning(
          std::string("[StatitictsCollector] An exception occured in TStatitictsCollector.Execute. Message: ") +
          e.what());
      // Mostly a failed count query ends up here, since WriteRow and ScanOldData log their own
      // exceptions. The shorter retry pause replaces the pass interval, and continue skips the
      // latter.
      if (BackOff()) break;
      continue;
    }
    if (Pause(passIntervalMs_)) break;
  }
}

// The lower bound is exclusive and the upper one inclusive, so adjoining windows share no study.
// The outer joins keep studies without series, which come out with a NULL AE title and zero series
// and instances. DISTINCT is needed because the joins repeat a study once per instance.
void TStatitictsCollector::UpdatePacsStatistics(TDateTime from, TDateTime to) {
  auto rows = db_.SelectDatasets(
      "SELECT cast(st.DCM080020 as date) AS StudyDate, ser.AETITLE, count(DISTINCT st.SERVERPATID) as PatCount, "
      "count(DISTINCT st.DCM20000D) as StudyCount, count(DISTINCT ser.DCM20000E) as SeriesCount, "
      "count(i.DCM080018) as InstanceCount FROM STUDY st left join DICOMSERIES ser on (ser.DCM20000D = st.dcm20000D) "
      "left JOIN DICOMINSTAN i on (i.DCM20000E = ser.DCM20000E) where st.DCM080020 > cast(:1 as timestamp) and "
      "st.DCM080020 <= cast(:2 as timestamp) group by 1, 2",
      {JobTimestamp(from), JobTimestamp(to)}, kStatisticsRowLimit);
  for (size_t i = 0; i < rows->Count() && !Terminated(); ++i) {
    WriteRow(rows->GetItem(i));
    // Spreads the load of a large result: 250 rows pause after the 100th and the 200th. A true
    // result means the job is to end, and the remaining rows are left for a later pass.
    if ((i + 1) % 100 == 0 && Pause(kWritePauseMs)) return;
  }
}

void TStatitictsCollector::WriteRow(const TBaseDataset& counts) {
  const TDateTime studyDate = JobTime(counts, "studydate");
  const std::string aeTitle = RowFieldText(counts, "aetitle");
  std::string id;
  try {
    // SQL's "=" never matches NULL, so rows without an AE title need a statement of their own.
    auto found = aeTitle.empty()
                     ? db_.SelectDatasets("select id from STATISTICPACS where (aetitle is null) and "
                                          "(DATADATE = cast(:1 as timestamp))",
                                          {StatisticsDate(studyDate)}, 1)
                     : db_.SelectDatasets("select id from STATISTICPACS where (aetitle = :1) and "
                                          "(DATADATE = cast(:2 as timestamp))",
                                          {aeTitle, StatisticsDate(studyDate)}, 1);
    if (found->Count() > 0) id = found->GetItem(0).GetItem(0).GetAsString();
  } catch (const std::exception& e) {
    ServerLog().Info(std::string("[StatitictsCollector] An exception occured in "
                                 "TStatitictsCollector.UpdatePacsStatistics - Unable to get stat ID. Message: ") +
                     e.what());
  }
  try {
    std::unique_ptr<TRepDataset> row;
    if (!id.empty()) row = db_.GetDatasetByID("STATISTICPACS", id);
    if (!row) row = db_.CreateDataset("STATISTICPACS");
    row->FieldByName("datadate")->SetAsDateTime(studyDate);
    // Left unset for an empty title, so the column stays NULL and the next recount finds the row
    // through "aetitle is null".
    if (!aeTitle.empty()) row->FieldByName("aetitle")->SetAsString(aeTitle);
    for (const char* column : {"patcount", "studycount", "seriescount", "instancecount"})
      row->FieldByName(column)->SetAsInteger(counts.FieldByName(column)->GetAsInteger());
    // The first column has a value in a row read back by its id, which is updated; a newly created
    // row has none and is inserted.
    const bool written = row->GetItem(0).HasValue ? db_.UpdateDataset("STATISTICPACS", *row)
                                                  : db_.InsertDataset("STATISTICPACS", *row);
    // Turns a refusal into the same log entry as a thrown error; the caller then goes on with the
    // next row.
    if (!written) throw EVexoException("The database refused the row.");
  } catch (const std::exception& e) {
    ServerLog().Info(std::string("[StatitictsCollector] An exception occured in "
                                 "TStatitictsCollector.UpdatePacsStatistics - Unable to update statisticpacs. "
                                 "Message: ") +
                     e.what());
  }
}

void TStatitictsCollector::ScanOldData() {
  try {
    // Studies without a date are passed over: they would sort first and stop the backfill.
    auto oldest = db_.SelectDatasets(
        "select first 1 dcm080020 from study where dcm080020 is not null order by dcm080020", {}, 1);
    if (oldest->Count() == 0) return;
    if (!oldest->GetItem(0).GetItem(0).HasValue) {
      ServerLog().Info("[StatitictsCollector] Unable to scan for old data. A study date ist null.");
      return;
    }
    const TDateTime oldestDate = JobTime(oldest->GetItem(0), "dcm080020");
    auto first = db_.SelectDatasets(
        "select first 1 datadate from statisticpacs where datadate is not null order by datadate", {}, 1);
    // With no statistics yet, the walk starts at midnight today.
    TDateTime cursor = first->Count() > 0 ? JobTime(first->GetItem(0), "datadate") : DateOf(Clock().Now());
    // The conditions are checked before each window, so the walk stops soon after the night ends.
    // With the oldest study 40 days back and the first row 2 days back, the windows end 2, 12, 22
    // and 32 days back; the cursor then stands at 42 and the loop ends.
    while (oldestDate < cursor && IsNightTime() && !Terminated()) {
      UpdatePacsStatistics(cursor - kStatisticsWindowDays, cursor);
      cursor -= kStatisticsWindowDays;
    }
  } catch (const std::exception& e) {
    ServerLog().Info(std::string("[StatitictsCollector] An exception occured in TStatitictsCollector.ScanOldData. "
                                 "Message: ") +
                     e.what());
  }
}

}  // namespace vexo
