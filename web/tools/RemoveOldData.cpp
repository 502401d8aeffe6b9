/*
 * Deletes studies dated before a chosen day and lets an administrator start that from a web page.
 * The job goes day by day from the oldest, reads each day's studies in batches and removes one
 * series at a time: first its folder, then its rows in a single write. A study's row goes only
 * when none of its series had to stay. On the page, the form leads to a question and the confirmed
 * question to the start, with the typed texts carried along in the address and parsed again at
 * each step.
 */
#include "web/tools/RemoveOldData.h"

#include <climits>
#include <cmath>
#include <filesystem>
#include <optional>

#include "base/Log.h"
#include "base/Rounding.h"
#include "base/StorageControler.h"
#include "base/StrUtils.h"
#include "base/Translate.h"
#include "db/DBInterface.h"
#include "web/HtmlFields.h"
#include "web/HtmlForms.h"
#include "web/HtmlTables.h"
#include "web/HttpBody.h"
#include "web/HttpUtils.h"
#include "web/StringConvert.h"
#include "web/admin/AdminStatus.h"
#include "web/tools/PatientCleanup.h"
#include "web/tools/ToolsHtmlObject.h"

namespace vexo {

namespace {

constexpr const char* kRemoverName = "olddataremover";
constexpr int32_t kRemoveBatch = 10000;
constexpr const char* kTimestamp = "yyyy-mm-dd hh:nn:ss";

// The study dates before the given day, oldest first: only days that hold studies
// are visited.
constexpr const char* kStudyDaysSQL =
    "select distinct dcm080020 from study where dcm080020 < cast(:0 as timestamp) order by 1";
// The studies of one day after the given id, in id order: studies that stay (age rule,
// a folder that could not be deleted) are passed over by the next read.
constexpr const char* kStudiesOfDaySQL =
    "select st.id, st.dcm080020, st.dcm20000d, p.dcm100030 from study st left join patients p on (p.ID = "
    "st.SERVERPATID) where st.dcm080020 = cast(:0 as timestamp) and st.id > :1 order by st.id";
// The instance rows of one series, by identifier only: a series' rows are gathered whole.
constexpr const char* kInstancesOfSeriesSQL = "select id from dicominstan where dcm20000e = :0";

// The whole-number value of text; raises for anything else.
int StrictInt(const std::string& text) {
  const std::string t = Trim(text);
  size_t used = 0;
  int value = 0;
  try {
    value = std::stoi(t, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // stoi stops at the first character it cannot use: "12abc" gives 12 with 2 of 5 characters used
  // and is refused. An overflow arrives here with 0 used and fails the same test. Empty text needs
  // its own test, as 0 used equals its length.
  if (t.empty() || used != t.size()) throw EVexoException("'" + text + "' is not a valid integer value");
  return value;
}

}  // namespace

// ---- the job ----------------------------------------------------------------------

void TRemoveOldDataThread::Work() {
  if (!db_ || !storage_) throw EVexoException("The job has no database or storage.");
  storage_->PurgeDeletedFiles(removeBefore_);
  // The comparison in the query is strict, so studies dated exactly removeBefore_ stay.
  auto days = db_->SelectDatasets(kStudyDaysSQL, {FormatDateTime(kTimestamp, removeBefore_)}, INT32_MAX);
  if (days->Count() > 0) firstDay_ = days->GetItem(0).GetItem(0).GetAsDateTime();
  for (size_t i = 0; i < days->Count(); ++i) {
    const TDateTime day = days->GetItem(i).GetItem(0).GetAsDateTime();
    if (!RemoveDay(day)) return;
    // Progress is time covered, not studies deleted: with the first day 100 days before the limit,
    // a day 25 days before it gives 75. The divisor cannot be zero, because the query returns only
    // days before the limit.
    SetProgress(static_cast<int>(RoundHalfEven((1.0 - (removeBefore_ - day) / (removeBefore_ - firstDay_)) * 100.0)));
    SetMessage("Removed all data from " + DateToStrEx(day, formatSettings_) + "." + SkippedNote());
  }
  SetMessage("Finished with removing of old data." + SkippedNote());
}

// The count covers every skipped series, but only the first kSkippedNamed folders are named, which
// keeps the message short; a longer list ends in ", ...".
std::string TRemoveOldDataThread::SkippedNote() const {
  if (skipped_.empty()) return "";
  std::string note = " Skipped " + std::to_string(skipped_.size()) +
                     " series whose folder lies outside every storage location: ";
  for (size_t i = 0; i < skipped_.size() && i < kSkippedNamed; ++i) note += (i ? ", " : "") + skipped_[i];
  return note + (skipped_.size() > kSkippedNamed ? ", ..." : ".");
}

bool TRemoveOldDataThread::KeepForAge(const TBaseDataset& study) const {
  if (minPatientAge_ < 0) return false;
  // An unknown birth date leaves the age at 0, so with a minimum of 1 or more the study is kept
  // rather than deleted.
  int age = 0;
  const TRepDataItem& birth = study.GetItem(3);
  if (birth.HasValue) {
    const TDateTime today = std::floor(clock_.Now());
    // This is the age today, not at the time of the study. The added day lets the average year
    // reach whole birthdays: born 365 days ago gives 366 / 365.25, so 1 year, where 365 / 365.25
    // would still give 0.
    age = static_cast<int>(std::floor((today - birth.GetAsDateTime() + 1) / 365.25));
  }
  return age < minPatientAge_;
}

// Returns false only when the job is told to stop; a series that cannot be deleted is logged and
// does not end the day.
bool TRemoveOldDataThread::RemoveDay(TDateTime day) {
  const std::string dayText = FormatDateTime(kTimestamp, day);
  std::string after = " ";  // below every record id
  for (;;) {
    auto studies = db_->SelectDatasets(kStudiesOfDaySQL, {dayText, after}, kRemoveBatch);
    for (size_t i = 0; i < studies->Count(); ++i) {
      const TBaseDataset& study = studies->GetItem(i);
      // Moved on for kept studies too; otherwise a full batch of them would be read again without
      // end. Until the next study it also holds this study's id, which the deletes below use.
      after = study.GetItem(0).GetAsString();
      if (KeepForAge(study)) continue;
      bool removeStudy = true;
      auto series = db_->GetDatasetsByField("DICOMSERIES", "DCM20000D", study.GetItem(2).GetAsString(), INT32_MAX);
      for (size_t s = 0; s < series->Count(); ++s) {
        if (Terminated()) return false;
        // A series' rows are one write; the study's row goes with its last series, so
        // no study is left without its series.
        TDBWriteSet set;
        if (!RemoveSeries(series->GetItem(s), set)) removeStudy = false;
        // removeStudy stays false once a series has failed: if the second of three fails, the
        // first and third go, while the second keeps its rows and the STUDY row.
        if (removeStudy && s + 1 == series->Count()) set.Delete("STUDY", after);
        if (!db_->Write(set)) {
          ServerLog().Warning("[RemoveOldData] Failed to delete the rows of series " +
                              LogValue(series->GetItem(s).FieldByName("dcm20000e")->GetAsString()) + ".");
          // The series' rows remain, so the study must too. If the folder was deleted before the
          // write failed, a later run finds it missing, counts it as deleted and tries the rows
          // again.
          removeStudy = false;
        }
      }
      // A study without series never enters the loop above, so its row is deleted here.
      if (removeStudy && series->Count() == 0) db_->DeleteDataset("STUDY", after);
    }
    // A short batch is the day's last: 25000 studies take reads of 10000, 10000 and 5000. Exactly
    // 10000 take a second, empty read.
    if (studies->Count() < static_cast<size_t>(kRemoveBatch)) return true;
  }
}

// Deletes the folder at once but only adds the row deletes to the set, which the caller writes.
// The folder goes first: rows deleted ahead of a folder that then stays would leave files nothing
// refers to. On false, nothing has been added to the set.
bool TRemoveOldDataThread::RemoveSeries(const TBaseDataset& series, TDBWriteSet& set) {
  const std::string url = series.FieldByName("urlpath")->GetAsString();
  const std::string outside = storage_->PlaceOutsideStorage(url);
  if (!outside.empty()) {
    // Never deleted: its rows and its study stay, and the job's message names it.
    ServerLog().Warning("[RemoveOldData] Skipped series " + LogValue(series.FieldByName("dcm20000e")->GetAsString()) +
                        ": its folder \"" + LogValue(outside) + "\" lies outside every storage location.");
    skipped_.push_back(outside);
    return false;
  }
  if (!storage_->DeleteDirectory(url)) {
    // A folder that is gone already counts as deleted: its rows would point at nothing.
    const std::string local = storage_->GetLocalFileName(url);
    std::error_code ec;
    // Only a folder known to be missing passes. exists returns false on an error as well, so ec is
    // tested too, and a folder whose state cannot be read keeps its rows.
    if (local.empty() || std::filesystem::exists(local, ec) || ec) {
      ServerLog().Warning("[RemoveOldData] Failed to delete series " +
                          series.FieldByName("dcm20000e")->GetAsString() + ".");
      return false;
    }
  }
  const std::string seriesUID = series.FieldByName("dcm20000e")->GetAsString();
  auto instances = db_->SelectDatasets(kInstancesOfSeriesSQL, {seriesUID}, INT32_MAX);
  for (size_t i = 0; i < instances->Count(); ++i) set.Delete("DICOMINSTAN", instances->GetItem(i).GetItem(0).GetAsString());
  set.Delete("DICOMSERIES", series.GetItem(0).GetAsString());
  return true;
}

// ---- the page ---------------------------------------------------------------------

TRemoveOldDataHtmlObject::TRemoveOldDataHtmlObject(TDynamicHtmlObject* parent) : TDualMenuHtmlObject(parent) {
  Name = kRemoverName;
}

std::string TRemoveOldDataHtmlObject::T(const std::string& text) const { return TranslateOrKeep(text, Language); }

// Only a date given in full is used: a day or a day and month alone would be
// completed from today and name a date the administrator never typed.
std::optional<TDateTime> TRemoveOldDataHtmlObject::RemoveBefore(const std::string& dateText,
                                                                std::string& refusal) const {
  try {
    return StrToCompleteDateEx(dateText, FormatSettings);
  } catch (const std::exception&) {
    refusal = FillFormat(T("Unable to convert %s."), {dateText}) + " " +
              T("Please enter a complete date: the day, the month and the year.");
    return std::nullopt;
  }
}

std::optional<int> TRemoveOldDataHtmlObject::MinPatientAge(const std::string& ageText, std::string& refusal) const {
  // Empty and "0" differ: empty gives -1, which switches the age rule off in KeepForAge, while "0"
  // is an accepted age. A typed "-1" is refused below.
  if (Trim(ageText).empty()) return -1;
  std::optional<int> age;
  try {
    age = StrictInt(ageText);
  } catch (const std::exception&) {
  }
  if (age && *age >= 0) return age;
  refusal = FillFormat(T("Unable to convert %s."), {ageText}) + " " + T("Please enter the age in whole years.");
  return std::nullopt;
}

bool TRemoveOldDataHtmlObject::ReadRemoval(const std::string& dateText, const std::string& ageText,
                                           TDateTime& removeBefore, int& age, std::string& refusal) const {
  // The date is checked first, so when both texts are bad the refusal speaks of the date. The
  // results are set only when both are good.
  const std::optional<TDateTime> day = RemoveBefore(dateText, refusal);
  if (!day) return false;
  const std::optional<int> years = MinPatientAge(ageText, refusal);
  if (!years) return false;
  removeBefore = *day;
  age = *years;
  return true;
}

THtmlObjectErrors TRemoveOldDataHtmlObject::CallFunctionAndSetResultType(const std::string& functionName) {
  return CallToolFunction(*this, functionName,
                          {{"", [this] { ShowMain(); }},
                           {"showmain", [this] { ShowMain(); }},
                           {"askremoveolddata", [this] { AskRemoveOldData(); }}},
                          "Exception in TRemoveOldDataHtmlObject. Message: ");
}

void TRemoveOldDataHtmlObject::ShowMain() {
  int progress = 0;
  std::string jobMessage;
  const bool running = MaintenanceThreadManager().GetThreadProgress(kRemoverName, progress, jobMessage);
  std::string html = "<div class=\"adminwelcome\"><h1>" + HtmlEscape(T("Remove Old Data")) + "</h1></div>\n";
  // Filled by the redirect of AskRemoveOldData, or by ReadRemoval below when the start itself is
  // refused; the form is then shown again with the typed texts.
  std::string message = ToolParam(*this, "message");
  const std::string dateText = ToolParam(*this, "rod_date"), ageText = ToolParam(*this, "rod_patbirthdate");
  TDateTime removeBefore = 0;
  int age = -1;
  // A start during a run is ignored: its texts are not parsed and the progress box is shown.
  const bool start = !running && ToolParam(*this, "a") == "start";
  const bool startNow = start && ReadRemoval(dateText, ageText, removeBefore, age, message);
  if (!message.empty()) html += "<div class=\"alert alert-info\">" + HtmlEscape(message) + "</div>\n";
  if (running) {
    html += JobProgressBox(T("Removing data..."), T("Progress"), progress, T("Message"), jobMessage);
  } else if (startNow) {
    auto job = std::make_shared<TRemoveOldDataThread>(kRemoverName);
    job->SetDB(DB);
    job->SetStorageControler(StorageControler);
    job->SetRemoveBefore(removeBefore);
    job->SetMinPatientAge(age);
    job->SetFormatSettings(FormatSettings);
    StartJobIfAbsent(job);
    html += "<div class=\"alert alert-info\" style=\"min-width: 80%\"><b>" + HtmlEscape(T("Starting ...")) +
            "</b></div>\n";
  } else {
    TAdminForm form;
    form.SetSubmitCaption(HtmlEscape(T("Start")));
    form.AddHiddenField("a", "start");
    form.SetAction(PageFunctionAction(*this, "askremoveolddata"));
    form.Add<TSingleHtmlFormField>(HtmlEscape(T("Date")), "rod_date",
                                   HtmlEscape(T("Remove all data which are older then the given date.")), dateText);
    auto* age = form.Add<TSingleHtmlFormField>(
        HtmlEscape(T("Keep if Younger")), "rod_patbirthdate",
        HtmlEscape(T("Do not remove data from patients if they are younger then the given age.")), ageText);
    age->SetSuffix(HtmlEscape(T("Years")));
    html += "<div class=\"alert alert-info\" style=\"min-width: 80%\">" +
            HtmlEscape(T("This tool will remove all old data prior to a given date.")) + "\n" + form.GetHtml() +
            "</div>\n";
  }
  AnswerToolPage(*this, html);
}

void TRemoveOldDataHtmlObject::AskRemoveOldData() {
  const std::string dateText = ToolParam(*this, "rod_date"), ageText = ToolParam(*this, "rod_patbirthdate");
  const std::string base = BasePath + "admin/tools/olddataremover";
  std::string refusal;
  TDateTime removeBefore = 0;
  int age = -1;
  if (!ReadRemoval(dateText, ageText, removeBefore, age, refusal)) {
    ResultType = hrRedirect;
    RedirectUrl = base + "?rod_date=" + UrlEncode(dateText) + "&message=" + UrlEncode(refusal) +
                  "&rod_patbirthdate=" + UrlEncode(ageText);
    return;
  }
  // The question names the date the job will use, in the user's date format; the
  // start reads the typed texts again with the same parsers and settings.
  const std::string dayText = DateToStrEx(removeBefore, FormatSettings);
  const std::string yesUrl = base + "?a=start&rod_date=" + UrlEncode(dateText) + "&rod_patbirthdate=" + UrlEncode(ageText);
  // Any value of a other than "start" leads ShowMain away from starting a job, which is how
  // a=cancel gets back to the form.
  AnswerToolPage(*this, GetConfirmationHtml(FillFormat(T("Should all data been deleted prior to %s?"), {HtmlEscape(dayText)}),
                                 HtmlEscape(yesUrl), HtmlEscape(base + "?a=cancel"), HtmlEscape(T("Remove Old Data")),
                                 Language));
}

}  // namespace vexo
