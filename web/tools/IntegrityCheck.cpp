/*
 * Walks the series in the database, tests whether the file of each instance exists in the storage,
 * and offers the findings as a page and a log. The walk runs in a maintenance thread of which one
 * at a time is listed under a fixed name. Page requests find it there, start or stop it and read
 * its state. Counters and times are shared through atomics, the two lists of findings through
 * listLock_. The log is built from the job itself, so it can be fetched only while the job is
 * listed.
 */
#include "web/tools/IntegrityCheck.h"

#include <climits>
#include <memory>

#include "base/Exceptions.h"
#include "base/StorageControler.h"
#include "base/Translate.h"
#include "db/DBInterface.h"
#include "db/RowRecord.h"
#include "web/HtmlTables.h"
#include "web/HttpBody.h"
#include "web/HttpThrd.h"
#include "web/HttpUtils.h"
#include "web/StringConvert.h"
#include "web/tools/StorageManager.h"

namespace vexo {

namespace {

// Atomic because it can be set while a page request reads it for a new job.
std::atomic<long> integrityCheckLingerMs{TIntegrityCheckThread::kLingerMs};

constexpr int32_t kNoRowLimit = INT32_MAX;

// Gives null when nothing is listed under the name or when the thread is of another type. The
// returned pointer keeps the job alive even if it leaves the list meanwhile.
std::shared_ptr<TIntegrityCheckThread> ListedCheck() {
  return std::dynamic_pointer_cast<TIntegrityCheckThread>(
      MaintenanceThreadManager().FindThread(TIntegrityCheckThread::kJobName));
}

}  // namespace

// Blocks until the thread has ended. Work looks at the request to terminate only between batches,
// so this can take as long as the rest of a batch.
void EndIntegrityCheck() {
  std::shared_ptr<TIntegrityCheckThread> job = ListedCheck();
  if (!job) return;
  job->Terminate();
  job->WaitFor();
  MaintenanceThreadManager().ThreadFinished(*job);  // one never started
}

void SetIntegrityCheckLingerMs(long ms) { integrityCheckLingerMs.store(ms); }
long IntegrityCheckLingerMs() { return integrityCheckLingerMs.load(); }

TIntegrityCheckThread::TIntegrityCheckThread(const std::string& name, long lingerMs)
    : TMaintenanceThread(name, lingerMs) {}

int64_t TIntegrityCheckThread::CountSeries() {
  auto rows = db_->SelectDatasets("select count(id) from dicomseries", {}, 1);
  return rows->Count() ? rows->GetItem(0).GetItem(0).GetAsInteger() : 0;
}

// The walk adds lines while page requests copy the list, hence the lock.
void TIntegrityCheckThread::AddMissing(const std::vector<std::string>& lines) {
  std::lock_guard<std::mutex> guard(listLock_);
  missingFiles_.insert(missingFiles_.end(), lines.begin(), lines.end());
}

// Returns true when no file is missing; otherwise allMissing tells whether all of them are. A
// series without instances sets allMissing too, but it also returns true, so Work does not report
// it.
bool TIntegrityCheckThread::TestSeries(const std::string& seriesID, bool& allMissing) {
  allMissing = false;
  std::string uid;
  try {
    auto series = db_->GetDatasetByID("DicomSeries", seriesID);
    if (!series) throw EVexoException("The series row is gone.");
    if (TRepDataItem* date = series->FieldByName("dcm080021"); date && date->HasValue)
      lastSeriesDate_.store(date->GetAsDateTime());
    uid = RowFieldText(*series, "dcm20000e");
    auto urls = db_->SelectDatasets(
        "SELECT se.urlpath||i.filename as url FROM DICOMINSTAN i inner join DICOMSERIES se on (i.dcm20000E = "
        "se.dcm20000E) where se.dcm20000E = :0",
        {uid}, kNoRowLimit);
    std::vector<std::string> missing;
    for (size_t i = 0; i < urls->Count(); ++i) {
      const std::string url = RowFieldText(urls->GetItem(i), "url");
      // A file of size 0 counts as missing, and without a storage every file does.
      if (!storage_ || storage_->GetFileSize(url) < 1) missing.push_back(url);
    }
    allMissing = missing.size() == urls->Count();
    AddMissing(missing);
    return missing.empty();
  } catch (const std::exception& e) {
    // A failed test counts as a partial loss, not a complete one. Catching it here lets the walk
    // go on with the next series, and the message joins the missing files so that it appears in
    // the log.
    allMissing = false;
    AddMissing({"Exception in TestSeries! SeriesUID: " + uid + "; Message: " + e.what()});
    return false;
  }
}

void TIntegrityCheckThread::Work() {
  tested_.store(0);
  failed_.store(0);
  testStartTime_.store(NowLocal());
  total_.store(CountSeries());
  // Every id first: rows written during the walk move in the LASTUPDATE order, so
  // batches read by position would check some series twice and skip others.
  auto ids = db_->SelectDatasets("select id, pathid from dicomseries order by LASTUPDATE desc", {}, kNoRowLimit);
  // The outer loop steps by whole batches, and the second bound in the inner one covers a shorter
  // last batch. Requests to stop are looked at only after a batch.
  for (size_t start = 0; start < ids->Count(); start += kBatchSize) {
    for (size_t i = start; i < ids->Count() && i < start + kBatchSize; ++i) {
      const TBaseDataset& id = ids->GetItem(i);
      // An empty pathID_ means every series. Those on another path are skipped before they are
      // counted as tested.
      if (!pathID_.empty() && RowFieldText(id, "pathid") != pathID_) continue;
      const std::string seriesID = RowFieldText(id, "id");
      bool allMissing = false;
      const bool complete = TestSeries(seriesID, allMissing);
      tested_.fetch_add(1);
      if (complete) continue;
      failed_.fetch_add(1);
      // The line shows the row as it is now.
      auto series = db_->GetDatasetByID("DicomSeries", seriesID);
      // "Complete" means here that all files of the series are missing, unlike the variable
      // complete, which means that none are. With 3 of 3 files gone the line starts with
      // "Complete", with 1 of 3 with "Partial".
      std::string line = allMissing ? "Complete - " : "Partial - ";
      if (series)
        line += RowFieldText(*series, "dcm080021") + " - " + RowFieldText(*series, "dcm080080") + " - " +
                RowFieldText(*series, "urlpath");
      // Taken only for the append, after the database has been read, so a page asking for the
      // results does not wait for a query.
      std::lock_guard<std::mutex> guard(listLock_);
      results_.push_back(line);
    }
    if (stopRequested_.load() || Terminated()) break;
  }
  // The end time is stored before finished_, so a reader that sees the walk as finished also sees
  // its end time. Both are set after an early stop as well.
  testEndTime_.store(NowLocal());
  finished_.store(true);
}

std::vector<std::string> TIntegrityCheckThread::Results() const {
  std::lock_guard<std::mutex> guard(listLock_);
  return results_;
}

std::vector<std::string> TIntegrityCheckThread::MissingFiles() const {
  std::lock_guard<std::mutex> guard(listLock_);
  return missingFiles_;
}

// Results and MissingFiles each lock listLock_ for themselves and return copies. The mutex is not
// recursive, so this method must not hold it while calling them.
std::string TIntegrityCheckThread::LogText(const TFormatSettings& fs) const {
  std::string text = "Test started: " + DateTimeToStrEx(TestStartTime(), fs) +
                     " - ended: " + DateTimeToStrEx(TestEndTime(), fs) + "\n\nMISSING SERIES:\n";
  for (const auto& line : Results()) text += line + "\n";
  text += "\nMISSING INSTANCE:\n";
  for (const auto& line : MissingFiles()) text += line + "\n";
  return text;
}

void ShowIntegrityCheckPage(TStorageManagerHtmlObject& page) {
  auto T = [&](const std::string& text) { return HtmlEscape(page.T(text)); };
  const std::string action = page.Param("a");
  const std::string base = page.BasePath + "admin/tools/storage/";
  const std::string refresh = "<META HTTP-EQUIV=\"refresh\" CONTENT=\"5\" />";
  std::shared_ptr<TIntegrityCheckThread> job = ListedCheck();
  // Dropping the pointer makes the rest of this request act as if no job were listed, so the start
  // page is shown. The thread is not waited for.
  if (job && action == "terminate") {
    job->Terminate();
    job.reset();
  }
  std::string html = "<div class=\"adminwelcome\"><h1>" + T("Check Data Integrity") + "</h1></div>\n";
  if (!job && action == "start") {
    auto fresh = std::make_shared<TIntegrityCheckThread>(TIntegrityCheckThread::kJobName, IntegrityCheckLingerMs());
    fresh->SetDB(page.DB);
    fresh->SetStorageControler(page.StorageControler);
    fresh->SetPathID(page.Param("id"));
    // Checking and adding are one step, so of two requests arriving together only one starts a
    // walk. The other drops its new job and shows the progress of the listed one.
    if (MaintenanceThreadManager().AddThreadIfAbsent(fresh)) {
      fresh->Start();
      page.AddHead(refresh);
      html += "<div class=\"alert alert-info\" style=\"min-width: 80%\"><b>" + T("Starting ...") + "</b></div>\n";
      return page.Answer(html);
    }
    // May still be null if that job has already left the list, in which case the start page
    // follows.
    job = ListedCheck();  // another request started one meanwhile
  }
  if (job) {
    page.AddHead(refresh);
    if (action == "stop") job->Stop();
    const bool finished = job->WalkFinished();
    // 0 stands for no date yet, so the field stays empty until a series with a date has been
    // tested.
    const TDateTime last = job->LastSeriesDate();
    html += "<div class=\"alert alert-info\" style=\"min-width: 80%\">\n<b>" +
            T(finished ? "Check has finished." : "Check is running.") + "</b><br />\n" + T("Progress") + ": " +
            std::to_string(job->Tested()) + "/" + std::to_string(job->Total()) + "<br />\n" +
            T("Date of last series") + ": " + (last != 0 ? HtmlEscape(DateToStrEx(last, page.FormatSettings)) : "") +
            "<br />\n" + T("Failed count") + ": " + std::to_string(job->Failed()) + "<br />\n";
    if (finished)
      html += "<div class=\"navlink\"><a href=\"" + HtmlEscape(base + "integritycheckdownload") + "\">" +
              T("Download") + "</a> <a href=\"" + HtmlEscape(base + "integritycheck?a=terminate") + "\">" +
              T("Terminate") + "</a></div>\n";
    else
      html += "<div class=\"navlink\"><a href=\"" + HtmlEscape(base + "integritycheck?a=stop") + "\">" + T("Stop") +
              "</a></div>\n";
    html += "</div>\n";
    return page.Answer(html);
  }
  html += "<div class=\"alert alert-info\" style=\"min-width: 80%\">\n<p>" +
          T("This tool checks if all database enties have the corresponding file on the storage.") + "<br />\n" +
          T("WARNING: This tool will cause a serious load on the system!") + "<br />\n" +
          T("Klick the link to start the convertion.") + "</p>\n<div class=\"navlink\"><a href=\"" +
          HtmlEscape(base + "integritycheck?a=start") + "\">" + T("Start Integrity Check") + "</a></div>\n</div>\n";
  // Each row's link starts a check limited to that storage path, whereas the link above sends no
  // id and so checks all series.
  auto rows = page.DB->SelectDatasets(
      "SELECT a.PathID, a.Name, a.PATH FROM FILESTORPATH a order by a.storagetype, a.name", {}, 10000);
  if (rows->Count() > 0) {
    TAdminTable table(rows.get());
    table.SetLanguage(page.Language);
    table.SetFormatSettings(page.FormatSettings);
    table.SetBaseUrl(page.BasePath);
    table.SetTitle(T("Select a Device for Testing"));
    table.AddColumn(page.T("Name"), "name", false, false);
    table.AddColumn(page.T("Storage Location"), "path", false, false);
    // The table escapes the row's value where it replaces the placeholder.
    table.Links.push_back("<a href=\"" + HtmlEscape(base) + "integritycheck?id=<!--PathID-->&amp;a=start\" title=\"\">" +
                          T("Start") + "</a>");
    html += table.GetHtml();
  }
  page.Answer(html);
}

// With no job listed the answer is an empty text rather than an error. Otherwise the log is sent
// as an attachment, so the browser saves it under the given name.
void DownloadIntegrityCheckLog(TStorageManagerHtmlObject& page) {
  page.ResultType = hrString;
  std::shared_ptr<TIntegrityCheckThread> job = ListedCheck();
  if (!job) {
    page.ContentType = "text/plain";
    page.ResultString.clear();
    return;
  }
  page.ContentType = "application/text";
  page.ResultString = job->LogText(page.FormatSettings);
  if (page.ResponseHeader) {
    page.ResponseHeader->ContentDisposition.SetDispositionType(cdtAttachment);
    page.ResponseHeader->ContentDisposition.Params.push_back("filename=\"IntegrityCheck.log\"");
  }
}

}  // namespace vexo
