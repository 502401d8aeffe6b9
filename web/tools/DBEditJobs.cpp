#include "web/tools/DBEditJobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/DateTime.h"
#include "base/Log.h"
#include "base/StrUtils.h"
#include "base/Translate.h"
#include "db/DBInterface.h"
#include "db/DatasetDBMap.h"
#include "db/DatasetRecords.h"
#include "db/Firebird.h"
#include "db/RowRecord.h"
#include "dicom/Charset.h"
#include "dicom/DataElement.h"
#include "dicom/DicomDataset.h"
#include "dicom/DicomTags.h"
#include "web/HttpUtils.h"
#include "web/tools/PatientCleanup.h"
#include "web/tools/ToolsHtmlObject.h"

namespace vexo {

namespace {

constexpr const char* kDBEditLog = "[DBEdit] ";
constexpr const char* kBackupDone = "The backup has successfully finished.";
constexpr const char* kBackupFailed = "Tha backup has failed.";
constexpr const char* kCountPatientsSQL = "select count(ID) from patients";
constexpr const char* kFirstPatientsSQL = "select id, dcm100010 from patients order by id";
constexpr const char* kNextPatientsSQL = "select id, dcm100010 from patients where id > :last order by id";

std::atomic<long> dbEditJobLingerMs{10000};

// ASCII letters only, as the stored names are compared and raised.
char RaiseLetter(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string RaiseFirst(std::string s) {
  if (!s.empty()) s[0] = RaiseLetter(s[0]);
  return s;
}

void ReplaceEvery(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// "ae", "oe" and "ue" become the German umlauts, in this order.
std::string WithUmlauts(std::string s) {
  ReplaceEvery(s, "ae", "\xC3\xA4");
  ReplaceEvery(s, "oe", "\xC3\xB6");
  ReplaceEvery(s, "ue", "\xC3\xBC");
  return s;
}

size_t CharacterCount(const std::string& utf8) {
  size_t count = 0;
  for (char c : utf8)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  return count;
}

std::string JobText(const THtmlObject& page, const std::string& text) { return TranslateOrKeep(text, page.Language); }

std::string JobHeading(const THtmlObject& page, const std::string& title) {
  return "<div class=\"adminwelcome\"><h1>" + HtmlEscape(JobText(page, title)) + "</h1></div>\n";
}

std::string JobLink(const THtmlObject& page, const std::string& path, const std::string& caption) {
  return "<div class=\"navlink\"><a href=\"" + HtmlEscape(page.BasePath + path) + "\">" +
         HtmlEscape(JobText(page, caption)) + "</a></div>\n";
}

std::string JobBox(const std::string& kind, const std::string& inner) {
  return "<div class=\"alert alert-" + kind + "\" style=\"min-width: 80%\">\n" + inner + "</div>\n";
}

// One paragraph with the lines, one per source line.
std::string JobParagraph(const THtmlObject& page, const std::vector<std::string>& lines) {
  std::string html = "<p>";
  for (const std::string& line : lines) html += HtmlEscape(JobText(page, line)) + "\n";
  return html + "</p>\n";
}

std::string JobBold(const THtmlObject& page, const std::string& text) {
  return "<p><b>" + HtmlEscape(JobText(page, text)) + "</b></p>\n";
}

// The start protocol both pages share: the listed job's state, the description, or
// the start of a new job (refused while one of its name is listed).
void ShowJobPage(TDualMenuHtmlObject& page, const std::string& title, const std::string& jobName,
                 const std::function<std::string(const std::string& message, int progress)>& running,
                 const std::function<std::string()>& description,
                 const std::function<std::shared_ptr<TMaintenanceThread>()>& create, const std::string& started) {
  std::string html = JobHeading(page, title);
  int progress = 0;
  std::string message;
  if (MaintenanceThreadManager().GetThreadProgress(jobName, progress, message)) {
    html += running(message, progress);
  } else if (ToolParam(page, "a") != "start") {
    html += description();
  } else if (StartJobIfAbsent(create())) {
    html += started;
  } else {
    // Another request started one between the look and the start.
    MaintenanceThreadManager().GetThreadProgress(jobName, progress, message);
    html += running(message, progress);
  }
  AnswerToolPage(page, html);
}

}  // namespace

void SetDBEditJobLingerMs(long ms) { dbEditJobLingerMs.store(ms); }
long DBEditJobLingerMs() { return dbEditJobLingerMs.load(); }

// ---- the backup ---------------------------------------------------------------------

std::string TBackupDBThread::BackupFileName(const std::string& database, TDateTime startTime) {
  std::string base = database;
  const size_t dot = base.rfind('.');
  const size_t slash = base.rfind('/');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) base.erase(dot);
  return base + "_" + FormatDateTime("yyyy-mm-dd_hh:nn:ss", startTime) + ".fbk";
}

void TBackupDBThread::BackupOutput(const std::string& line) {
  lines_.push_back(HtmlEscape(line));
  while (lines_.size() > kBackupLines) lines_.pop_front();
  std::string text;
  for (const std::string& kept : lines_) text += kept + "<br />";
  SetMessage(text);
}

void TBackupDBThread::Finish(const std::string& result) {
  std::string text;
  for (const std::string& kept : lines_) text += kept + "<br />";
  SetMessage(text + HtmlEscape(result));
}

void TBackupDBThread::Work() {
  if (!db_) throw EVexoException("No database");
  const std::string file = BackupFileName(db_->GetDatabase(), StartTime());
  const bool local = db_->GetHost().empty();
  // The embedded engine writes the file from this process: made beforehand with its
  // final mode, so the patient data in it is never readable by others.
  if (local) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd >= 0) {
      ::fchmod(fd, 0640);
      ::close(fd);
    }
  }
  TFbConnectParams params;
  params.host = db_->GetHost();
  params.user = db_->GetUser();
  params.password = db_->GetPassword();
  TFbService service(params);
  ServerLog().Info(kDBEditLog + std::string("Database backup into ") + file);
  try {
    service.Backup(db_->GetDatabase(), file, [this](const std::string& line) { BackupOutput(TrimRight(line)); });
    if (local) ::chmod(file.c_str(), 0640);
    Finish(kBackupDone);
  } catch (const std::exception& e) {
    ServerLog().Error(kDBEditLog + std::string("Database backup failed: ") + e.what());
    if (local) ::unlink(file.c_str());  // an incomplete backup must not pass for one
    Finish(std::string(kBackupFailed) + " " + e.what());
  }
}

// ---- the name conversion ----------------------------------------------------------------

int64_t TFixUpperCasePatientName::CountPatients() {
  auto rows = db_->SelectDatasets(kCountPatientsSQL, {}, 1);
  if (!rows || rows->Count() == 0) return 0;
  return rows->GetItem(0).GetItem(0).GetAsInteger();
}

bool TFixUpperCasePatientName::IsUpperCaseName(const std::string& name) {
  for (char c : name)
    if (c >= 'a' && c <= 'z') return false;
  return true;
}

std::string TFixUpperCasePatientName::ConvertName(const std::string& name) {
  std::string s = name;
  while (!s.empty() && s.back() == '^') s.pop_back();
  if (CharacterCount(s) < 3 || s.find('^') != std::string::npos) return name;
  std::string t = Trim(s);
  // A trailing run of at least 8 digits is a birth date someone typed into the name;
  // a name of digits alone stays whole.
  size_t digits = 0;
  while (digits < t.size() && t[t.size() - 1 - digits] >= '0' && t[t.size() - 1 - digits] <= '9') ++digits;
  if (t.size() > 8 && digits >= 8 && !Trim(t.substr(0, t.size() - digits)).empty()) t.erase(t.size() - digits);
  t = LowerCase(Trim(t));
  const size_t blank = t.find(' ');
  std::string first = RaiseFirst(WithUmlauts(t.substr(0, blank)));
  if (blank == std::string::npos) return first;
  std::string rest = RaiseFirst(t.substr(blank + 1));
  if (rest.empty()) return first;
  // Given names whose "ae" is no umlaut.
  if (rest != "Michael" && rest != "Michaela" && rest != "Raphael" && rest != "Raphaela") rest = WithUmlauts(rest);
  return first + "^" + Trim(rest);
}

bool TFixUpperCasePatientName::FixPatient(TBaseDataset& row) {
  auto dataset = LoadDicomDatasetFromColumn(row, "dicomdataset");
  if (!dataset) return false;
  // The new name is UTF-8; a data set in another character set is converted first.
  ConvertDatasetToUTF8(*dataset);
  auto* element = dynamic_cast<TStringDataElement*>(dataset->FindElement(tagPatientName));
  if (!element || element->Values.empty()) return false;
  const std::string oldName = element->Values[0];
  const std::string newName = ConvertName(oldName);
  if (newName == oldName) return false;
  SetMessage("Converted " + oldName + " to " + newName + ".");
  element->Clear();
  element->AddString(newName);
  row.FieldByName("dcm100010")->SetAsString(newName);
  row.FieldByName("dicomdataset")->SetAsString(DatasetColumnBytes(*dataset));
  if (!db_->UpdateDataset("Patients", row))
    throw EVexoException("Failed to update patient " + row.GetItem(0).GetAsString() + ".");
  return true;
}

void TFixUpperCasePatientName::Work() {
  if (!db_) throw EVexoException("No database");
  const int64_t total = CountPatients();
  int64_t count = 0;
  std::string last;
  for (;;) {
    auto rows = last.empty() ? db_->SelectDatasets(kFirstPatientsSQL, {}, kPageSize)
                             : db_->SelectDatasets(kNextPatientsSQL, {last}, kPageSize);
    if (!rows || rows->Count() == 0) break;
    for (size_t i = 0; i < rows->Count(); ++i) {
      if (Terminated()) return;
      const std::string id = rows->GetItem(i).GetItem(0).GetAsString();
      last = id;
      if (IsUpperCaseName(rows->GetItem(i).GetItem(1).GetAsString())) {
        // A fresh read under the patient lock: a store meanwhile changes the row only
        // before or after this rewrite, never in between.
        std::lock_guard<TOwnedRecursiveLock> lock(db_->PatientLock());
        if (auto row = db_->GetDatasetByID("PATIENTS", id))
          if (IsUpperCaseName(row->FieldByName("dcm100010")->GetAsString())) FixPatient(*row);
      }
      ++count;
      if (total > 0) SetProgress(static_cast<int>(std::min<int64_t>(100, std::llround(count * 100.0 / total))));
    }
    if (rows->Count() < static_cast<size_t>(kPageSize)) break;
  }
  SetProgress(100);
}

// ---- the pages ------------------------------------------------------------------------

void ShowBackupDatabase(TDualMenuHtmlObject& page) {
  const std::string reload = JobLink(page, "admin/tools/dbedit/backupdb", "Reload Page");
  ShowJobPage(
      page, "Backup Database", TBackupDBThread::kJobName,
      [&](const std::string& message, int) {
        // The job's message is HTML: every output line was escaped when it was added.
        return JobBox("info", JobBold(page, "Backup is running.") + "<p>" + HtmlEscape(JobText(page, "Message")) +
                                  ": " + message + "</p>\n" + reload);
      },
      [&] {
        return JobBox("warning", "<b>" + HtmlEscape(JobText(page, "Warning:")) + "</b> " +
                                     HtmlEscape(JobText(page,
                                                        "This tool might take a long time and can cause high load for "
                                                        "the system.")) +
                                     "\n") +
               JobBox("info",
                      JobParagraph(page, {"This tool creates a backup of the database.",
                                          "The backup will be stored in the directory where the database file is "
                                          "located.",
                                          "Please ensure that enough storage space is available.",
                                          "Klick the link to start the backup."}) +
                          JobLink(page, "admin/tools/dbedit/backupdb?a=start", "Start Database Backup"));
      },
      [&] {
        auto job = std::make_shared<TBackupDBThread>(TBackupDBThread::kJobName, DBEditJobLingerMs());
        job->SetDB(page.DB);
        return job;
      },
      JobBox("info", JobBold(page, "Starting ...") + reload));
}

void ShowFixUpperCasePatientName(TDualMenuHtmlObject& page) {
  ShowJobPage(
      page, "Fix Upper Case Patient Name", TFixUpperCasePatientName::kJobName,
      [&](const std::string& message, int progress) {
        return JobProgressBox(JobText(page, "Convertion is running."), JobText(page, "Progress"), progress,
                              JobText(page, "Message"), message);
      },
      [&] {
        return JobBox("info",
                      JobParagraph(page, {"This tool searches the entire database for upper case patient names and "
                                          "converts them to the standard format.",
                                          "E.g.: DOE JOHN will the converted to Doe^John.",
                                          "It converts only patient names which are seperated by a space character and "
                                          "have no DICOM name seperator (^).",
                                          "Klick the link to start the convertion."}) +
                          JobLink(page, "admin/tools/dbedit/fixuppercasepatientname?a=start", "Start Name Conversion"));
      },
      [&] {
        auto job = std::make_shared<TFixUpperCasePatientName>(TFixUpperCasePatientName::kJobName, DBEditJobLingerMs());
        job->SetDB(page.DB);
        return job;
      },
      JobBox("info", JobBold(page, "Starting ...")));
}

}  // namespace vexo
