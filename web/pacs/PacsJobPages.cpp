/*
 * Answers the page functions that collect DICOM items into a background job, start it, show it and
 * cancel it. Requests share no state here except through the job thread, which each handler looks
 * up again in MaintenanceThreadManager under a name made of kind and session id. A job is created
 * by the first add and collects while WaitForData is true; the start handlers store the user's
 * choices and then clear that flag, after which adds are refused. Handlers answer by filling in
 * the page object: a redirect, a built HTML page or the zip as a stream.
 */
#include "web/pacs/PacsJobPages.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "db/DBInterface.h"
#include "db/DicomDBFind.h"
#include "dicom/HugeStream.h"
#include "base/Log.h"
#include "base/Settings.h"
#include "base/Translate.h"
#include "session/SessionInfo.h"
#include "web/HtmlFields.h"
#include "web/HtmlForms.h"
#include "web/HttpHeaders.h"
#include "web/HttpUtils.h"
#include "web/StringConvert.h"
#include "web/pacs/PacsHtmlObject.h"
#include "web/rest/DicomSendREST.h"
#include "web/rest/DownloadZipJob.h"
#include "web/rest/SendJobs.h"

namespace vexo {

namespace {

constexpr int64_t kJobPageMemoryLimit = 16777216;

// The lock and the function it guards are function-local statics, so they are constructed on first
// use and a caller running during static initialization still finds them ready.
std::mutex& CancelPauseLock() {
  static std::mutex lock;
  return lock;
}

// Holds the replacement for the sleep; an empty function means the real one. Read or assign it
// only with CancelPauseLock held, since requests and SetPacsJobCancelPause may run on different
// threads.
std::function<void(long)>& CancelPause() {
  static std::function<void(long)> pause;
  return pause;
}

void PauseAfterCancel(long ms) {
  std::function<void(long)> pause;
  {
    // The function is copied under the lock and called after the lock is released. Calling it
    // inside would make other cancels, and a change of the pause, wait for the whole pause.
    std::lock_guard<std::mutex> guard(CancelPauseLock());
    pause = CancelPause();
  }
  if (pause)
    pause(ms);
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// What differs between the three kinds.
struct TPacsJobKind {
  const char* Kind;          // "send", "burn", "download"; also the parameter prefix
  const char* Caption;       // "Send", "Burn", "Download"
  const char* Added;         // message after an add
  const char* Refused;       // message when the job runs already
  const char* Missing;       // show page without job
  const char* Cancelled;     // message after a cancel
  const char* Started;       // heading of a running send or burn job
  const char* ReceiverType;  // user type of the receivers ("" for every node)
};

// Kind is more than a label: job names, form parameters and page function names are built from it.
// With "send" these are "send" plus the session id, "sendstuduid" and "showsendjob", so a changed
// Kind must be matched in kPacsJobFunctions and in links written out in full.
const TPacsJobKind kSendKind{"send", "Send", "Added data to send job.",
                             "Failed to add data to send job. Job is already sending data to receiver.",
                             "Unable to find send job. Maybe expired.", "Send job has been canceled.",
                             "Send job has started", ""};
const TPacsJobKind kBurnKind{"burn", "Burn", "Added data to burn job.",
                             "Failed to add data to burn job. Job is already sending data to burner.",
                             "Unable to find burn job. Maybe expired.", "Burn job has been canceled.",
                             "Burn job has started", "DicomBurner"};
// The last two texts are empty because ShowDownloadJob picks its own headings and a download has
// no receiver to choose.
const TPacsJobKind kDownloadKind{"download", "Download", "Added data to download job.",
                                 "Failed to add data to download job. Download job has expired.",
                                 "Unable to find download job. Maybe expired.", "Download job has been canceled.",
                                 "", ""};

std::string JobText(const TPacsHtmlObject& page, const std::string& text) {
  return TranslateOrKeep(text, page.Language);
}

// The name is the only link between a session and its job: kind "burn" and session id "42" give
// "burn42". Since adding looks for this name first, later adds of the same session reach the same
// job.
std::string JobName(const TPacsHtmlObject& page, const TPacsJobKind& kind) {
  return std::string(kind.Kind) + (page.Session ? page.Session->ID : "");
}

// Gives null both when no thread has the name and when the thread is of another type, so callers
// need just one test. The shared pointer keeps the job object alive for the request even if the
// manager drops it meanwhile.
std::shared_ptr<TBasicSendDicomThread> FindJob(const TPacsHtmlObject& page, const TPacsJobKind& kind) {
  return std::dynamic_pointer_cast<TBasicSendDicomThread>(MaintenanceThreadManager().FindThread(JobName(page, kind)));
}

// Back to the result list with a message: a path of this server whatever the
// back-URL holds (the header writer keeps line breaks out of the header).
void MessageRedirect(TPacsHtmlObject& page, const std::string& message) {
  page.ResultType = hrRedirect;
  // With base path "/" and a back-URL of "a=1" the target is "/pacs?a=1&message=" followed by the
  // encoded text. The message is translated before it is encoded.
  page.RedirectUrl =
      page.BasePath + "pacs?" + PercentDecode(page.Param("backurl")) + "&message=" + UrlEncode(JobText(page, message));
}

void AddToJob(TPacsHtmlObject& page, const TPacsJobKind& kind) {
  auto job = FindJob(page, kind);
  if (!job) {
    std::shared_ptr<TBasicSendDicomThread> fresh;
    // Kinds are told apart by address, here and in CancelJob. They must therefore be passed on by
    // reference or pointer to the constants; a copied kind would be taken for a send job.
    if (&kind == &kDownloadKind) {
      auto download = std::make_shared<TDownloadZippedThread>(JobName(page, kind));
      // The access log of the download names the address the user asked from.
      download->SetUserIPAddress(page.RemoteIP);
      fresh = download;
    } else {
      auto send = std::make_shared<TSendDicomThread>(JobName(page, kind));
      send->SetCallingAETitle(Settings().GetDicomAETitle());
      send->SetTlsOptions(SendJobTlsOptions());
      fresh = send;
    }
    // The user's id, read right and access rules are copied into the job now, because its thread
    // works on after this request and its page object are gone.
    fresh->SetDBInterface(page.DB);
    fresh->SetStorageControler(page.StorageControler);
    fresh->SetUserID(page.Session->UserID);
    fresh->SetFullRead(page.Session->HasRight("pacs_fullread"));
    fresh->SetAccessRules(page.Session->AccessRules);
    MaintenanceThreadManager().AddThread(fresh);
    // The flag must be set before Start, or the thread could begin its work with an empty item
    // list. It also lets the new job pass the check below, which refuses jobs that have been
    // started.
    fresh->SetWaitForData(true);
    fresh->Start();
    job = fresh;
  }
  if (!job->WaitForData()) return MessageRedirect(page, kind.Refused);
  const std::string prefix = kind.Kind;
  // The parameter name is prefix plus suffix, so a burn job reads "burnpatid", "burnstuduid" and
  // "burnseruid". One request may carry several of them; empty or absent ones add nothing.
  const std::pair<const char*, TSendListItemType> params[] = {
      {"patid", slitPatID}, {"studuid", slitStudyUID}, {"seruid", slitSeriesUID}};
  for (const auto& [suffix, type] : params) {
    const std::string value = page.Param(prefix + suffix);
    if (!value.empty()) job->AddItem(type, value);
  }
  MessageRedirect(page, kind.Added);
}

// Runs one query per item and joins the rendered lists in item order. An item whose query gives no
// list is left out, and the patient counter starts at zero again for each item.
std::string JobItemsHtml(TPacsHtmlObject& page, TBasicSendDicomThread& job) {
  std::string html;
  const int count = job.GetItemCount();
  for (int i = 0; i < count; ++i) {
    auto list = page.GetJobItemQueryList(job.GetItem(i));
    int patients = 0;
    if (list) html += page.RenderResultList(*list, patients, true);
  }
  return html;
}

// The back-URL travels on as a hidden field, because a later MessageRedirect, such as the one
// after a cancel, reads it from the request that this form sends.
std::unique_ptr<TAdminForm> JobForm(TPacsHtmlObject& page, const std::string& action, const std::string& title,
                                    const std::string& submit) {
  auto form = std::make_unique<TAdminForm>();
  form->SetAction(action);
  form->SetTitle(JobText(page, title));
  form->SetSubmitCaption(JobText(page, submit));
  form->AddHiddenField("backurl", PercentDecode(page.Param("backurl")));
  return form;
}

std::string CancelFormHtml(TPacsHtmlObject& page, const TPacsJobKind& kind) {
  return JobForm(page, std::string("cancel") + kind.Kind + "job", "Cancel Job", "Cancel")->GetHtml();
}

// Leaves the outer progresscontainer div open; the caller has to write its closing tag. Both show
// pages count it in their closing divs, so closing it here would unbalance them.
std::string ProgressBar(int progress) {
  return "<div class=\"progresscontainer\">\n  <div class=\"progressbar\" id=\"normal\" style=\"width: " +
         std::to_string(progress) + "%\"></div>\n";
}

// The placeholders are replaced by text search, not by a printf call, so a translation that lost
// its "%s" or "%d%%" merely shows no value. For a progress of 40 the four characters "%d%%" become
// "40%". The templates carry their own tags and go in as they are; only the job's message is
// escaped.
std::string StatusLines(TPacsHtmlObject& page, TBasicSendDicomThread& job, int progress) {
  std::string status = JobText(page, "<b>Status Message:</b> %s <br />");
  std::string progressText = JobText(page, "<b>Progress:</b> %d%% <br />");
  if (size_t at = status.find("%s"); at != std::string::npos) status.replace(at, 2, HtmlEscape(job.Message()));
  if (size_t at = progressText.find("%d%%"); at != std::string::npos)
    progressText.replace(at, 4, std::to_string(progress) + "%");
  return status + progressText;
}

// Builds the finished page, so everything that belongs in it, including the AddHead reload tags,
// must be added before this call.
void PageAnswer(TPacsHtmlObject& page, const std::string& html) {
  page.AddBodyMain(html);
  page.ResultType = hrString;
  page.ContentType = "text/html";
  page.ResultString = page.BuildPage();
}

// The start form's second field set (the job's data, item by item), then the
// cancel form; the page answer.
void AnswerStartForm(TPacsHtmlObject& page, TAdminForm& form, TBasicSendDicomThread& job, const TPacsJobKind& kind) {
  auto second = std::make_unique<THtmlFieldSet>();
  auto* data = second->Add<TCustomHtmlFormField>(JobItemsHtml(page, job));
  data->SetCaption(JobText(page, "Dicom Data"));
  form.AddFieldSet(std::move(second));
  // The cancel form is appended after the start form and not put inside it, since HTML forms
  // cannot be nested and each has its own action.
  PageAnswer(page, form.GetHtml() + CancelFormHtml(page, kind));
}

// The exception text goes to the log only. The user is sent back to the result list with the same
// message as for a job that does not exist.
void StartFormFailed(TPacsHtmlObject& page, const TPacsJobKind& kind, const std::exception& e) {
  ServerLog().Error(std::string("[PacsHtmlObject] Exception in the job page. Message: ") + e.what());
  MessageRedirect(page, kind.Missing);
}

void AddStartFields(TPacsHtmlObject& page, THtmlFieldSet& set, const std::string& submit) {
  auto* button = set.Add<TSubmitButtonHtmlFormField>();
  button->SetSubmitCaption(JobText(page, submit));
}

// Shows one of two pages, depending on WaitForData: the start form while the job still collects,
// the progress page once it has been started. Without a job it redirects with the kind's Missing
// text.
void ShowSendJob(TPacsHtmlObject& page, const TPacsJobKind& kind) {
  auto job = FindJob(page, kind);
  if (!job) return MessageRedirect(page, kind.Missing);
  if (job->WaitForData()) {
    try {
      // An empty ReceiverType offers every node for a send job, while the burn job asks for
      // "DicomBurner" users only.
      auto receivers = SelectJobReceivers(*page.DB, kind.ReceiverType);
      auto form = JobForm(page, std::string("start") + kind.Kind + "job", std::string(kind.Caption) + " Job", "Start");
      auto first = std::make_unique<THtmlFieldSet>();
      AddStartFields(page, *first, "Start");
      // The field is named "sendreceiverid" or "burnreceiverid", the name StartSendJob reads back.
      // Its options are written as "ID=caption", so the submitted value is the receiver's ID.
      auto* select = first->Add<TSelectHtmlFormField>(JobText(page, "Receiver"),
                                                              std::string(kind.Kind) + "receiverid", "");
      for (size_t i = 0; i < receivers->Count(); ++i)
        select->Items.push_back(RowFieldText(receivers->GetItem(i), "ID") + "=" +
                                JobReceiverCaption(receivers->GetItem(i)));
      // The first receiver is preselected, but only if there is one; with no receivers the list
      // stays empty and has no index 0.
      if (!select->Items.empty()) select->SetItemIndex(0);
      form->AddFieldSet(std::move(first));
      return AnswerStartForm(page, *form, *job, kind);
    } catch (const std::exception& e) {
      return StartFormFailed(page, kind, e);
    }
  }
  const int progress = job->Progress();
  // The page reloads every five seconds for as long as the job can be found. When it is gone, the
  // next reload ends in the redirect at the top of this function.
  page.AddHead("<META HTTP-EQUIV=\"refresh\" CONTENT=\"5\" />");
  std::string html = "      <h2>" + HtmlEscape(JobText(page, kind.Started)) + "</h2>\n";
  html += "      <div class=\"container\">\n      <div class=\"containerheader\">\n<div class=\"contentitem\">\n";
  html += StatusLines(page, *job, progress);
  html += ProgressBar(progress);
  html += "</div>\n</div>\n      </div>\n      </div>\n";
  PageAnswer(page, html + CancelFormHtml(page, kind));
}

// Shows the options form while the job collects, and afterwards one of three states: preparing,
// ready or failed. A non-empty zip file name is what marks the job as ready.
void ShowDownloadJob(TPacsHtmlObject& page) {
  auto found = FindJob(page, kDownloadKind);
  auto job = std::dynamic_pointer_cast<TDownloadZippedThread>(found);
  if (!job) return MessageRedirect(page, kDownloadKind.Missing);
  if (job->WaitForData()) {
    try {
      auto form = JobForm(page, "startdownloadjob", "Download Job", "Prepare");
      auto first = std::make_unique<THtmlFieldSet>();
      AddStartFields(page, *first, "Prepare");
      // Rows and captions are paired by index, so a new select needs an entry at the same place in
      // both arrays and a higher loop bound. The first string of each pair is the value
      // StartDownloadJob compares, the second is the translated caption.
      const std::pair<const char*, std::vector<std::pair<const char*, const char*>>> selects[] = {
          {"downloadformat", {{"dicom", "DICOM"}, {"dicomstd", "DICOM Explicit"}, {"jpeg", "JPEG"}, {"png", "PNG"}}},
          {"downloadstructure", {{"tree", "Tree"}, {"flat", "Flat"}}},
          {"skipprivate", {{"false", "False"}, {"true", "True"}}},
          {"skiperror", {{"false", "False"}, {"true", "True"}}}};
      const char* const captions[] = {"Format", "Sturcture", "Skip private Fields", "Skip error Fields"};
      for (size_t i = 0; i < 4; ++i) {
        auto* select = first->Add<TSelectHtmlFormField>(JobText(page, captions[i]), selects[i].first, "");
        for (const auto& [value, caption] : selects[i].second)
          select->Items.push_back(std::string(value) + "=" + JobText(page, caption));
      }
      form->AddFieldSet(std::move(first));
      return AnswerStartForm(page, *form, *job, kDownloadKind);
    } catch (const std::exception& e) {
      return StartFormFailed(page, kDownloadKind, e);
    }
  }
  const bool ready = !job->GetZipFileName().empty();
  // A failure is shown once, without a reload: the job then ends and leaves the list.
  const bool failed = job->Failed();
  const int progress = job->Progress();
  // Reloading stops once the zip is ready or the job has failed. A reload after a failure could
  // replace the message before the user has read it.
  if (!ready && !failed) page.AddHead("<META HTTP-EQUIV=\"refresh\" CONTENT=\"3\" />");
  const char* heading = ready ? "Ready to Download" : failed ? "Download failed" : "Download preparation has started";
  std::string html = "      <h2>" + HtmlEscape(JobText(page, heading)) + "</h2>\n";
  html += "      <div class=\"container\">\n      <div class=\"containerheader\">\n<div class=\"containeritem\">\n";
  html += StatusLines(page, *job, progress);
  html += "<p>" + ProgressBar(progress) + "</div></p>\n";
  html += "       <div class=\"navlink\">\n";
  if (ready)
    html += "          <a href=\"" + HtmlEscape(page.BasePath) + "pacs/downloadfiledownloadjob\"><button type=\"button\">" +
            HtmlEscape(JobText(page, "Download")) + "</button></a>\n";
  html += "          <a href=\"" + HtmlEscape(page.BasePath) + "pacs/canceldownloadjob\"><button type=\"button\">" +
          HtmlEscape(JobText(page, "Discard")) + "</button></a>\n";
  html += "      </div>\n      </div>\n      </div>\n      </div>\n";
  PageAnswer(page, html);
  // Must follow PageAnswer, because the job may end once the failure counts as seen. It uses the
  // value read before the page was built, so a failure that happens in between is not acknowledged
  // unshown.
  if (failed) job->FailureSeen();
}

// Used for send and burn. The receiver must be set before SetWaitForData(false), which releases
// the waiting thread. If the job is gone, the redirect is the same and the show page reports that
// it is missing.
void StartSendJob(TPacsHtmlObject& page, const TPacsJobKind& kind) {
  if (auto job = FindJob(page, kind)) {
    job->SetReceiverID(page.Param(std::string(kind.Kind) + "receiverid"));
    job->SetWaitForData(false);
  }
  page.ResultType = hrRedirect;
  page.RedirectUrl = page.BasePath + "pacs/show" + kind.Kind + "job";
}

void StartDownloadJob(TPacsHtmlObject& page) {
  if (auto job = std::dynamic_pointer_cast<TDownloadZippedThread>(FindJob(page, kDownloadKind))) {
    const std::string format = page.Param("downloadformat");
    // "dicomstd" also ends up as DZDicom here and differs only by the transfer syntax set below.
    // An empty or unknown format falls back to DZDicom too.
    job->SetFileFormat(format == "jpeg" ? DZJpeg : format == "png" ? DZPng : DZDicom);
    if (format == "dicomstd") job->SetTransferSyntax(2);
    // Only the exact values switch an option on: anything but "tree" gives the flat structure,
    // anything but "true" leaves the skip options off. All options are set before the flag below
    // lets the thread run.
    job->SetTreeStructure(page.Param("downloadstructure") == "tree");
    job->SetSkipPrivate(page.Param("skipprivate") == "true");
    job->SetSkipError(page.Param("skiperror") == "true");
    job->SetWaitForData(false);
  }
  page.ResultType = hrRedirect;
  page.RedirectUrl = page.BasePath + "pacs/showdownloadjob";
}

void CancelJob(TPacsHtmlObject& page, const TPacsJobKind& kind) {
  if (auto job = FindJob(page, kind)) {
    job->Cancel();
    // Cancelling does not wait for the thread to end, so the pause gives the job time to leave the
    // list before the redirected page looks for it. The request is held up for that long, and only
    // if there was a job to cancel.
    PauseAfterCancel(&kind == &kDownloadKind ? 1700 : 1500);
  }
  MessageRedirect(page, kind.Cancelled);
}

// Hands over the zip once: it opens the file, takes it from the job, reads it into a stream and
// deletes it. The steps before the takeover leave the job in charge of the file, so an early
// return there changes nothing about its ownership.
void DownloadZipFile(TPacsHtmlObject& page) {
  auto job = std::dynamic_pointer_cast<TDownloadZippedThread>(FindJob(page, kDownloadKind));
  if (!job) return MessageRedirect(page, "Unable to find download job.");
  const std::string zip = job->GetZipFileName();
  auto toJobPage = [&page] {
    page.ResultType = hrRedirect;
    page.RedirectUrl = page.BasePath + "pacs/showdownloadjob";
  };
  // Nothing ready (yet, or any more): the job's page says where it stands.
  if (zip.empty()) return toJobPage();
  std::ifstream in(zip, std::ios::binary);
  if (!in) {
    // The job stays listed with the failure until the user has seen it there.
    job->FailDownload("Unable to open the download file.");
    return toJobPage();
  }
  // Taken over: the job no longer waits for it and leaves the file alone.
  job->SetZipFileName("");
  // Deletes the file on every way out from here, also when reading it throws, since the job no
  // longer looks after it. The error_code form of remove keeps the destructor from throwing.
  struct TRemoveZip {
    std::string path;
    ~TRemoveZip() {
      std::error_code ec;
      if (!path.empty()) std::filesystem::remove(path, ec);
    }
  } remove{zip};
  // The content is read completely before the file is deleted at the end of the function, so the
  // answer does not depend on the file. The position is then set back to the start, so that
  // sending begins with the first byte.
  auto stream = ReadIntoHugeStream(in, kJobPageMemoryLimit);
  stream->SetPosition(0);
  const std::string name = "PACS_Download_(" + DateTimeToStrEx(TClock::System().Now(), page.FormatSettings) + ").zip";
  if (page.ResponseHeader) {
    page.ResponseHeader->ContentDisposition.SetDispositionType(cdtAttachment);
    page.ResponseHeader->ContentDisposition.Params.push_back("filename=\"" + name + "\"");
  }
  page.ContentType = "application/zip";
  page.ResultType = hrBinary;
  page.ResultStream = std::move(stream);
}

// Returns the address of the constant itself, as the comparisons by address need, and null for an
// unknown kind.
const TPacsJobKind* KindOf(const std::string& kind) {
  return kind == "send" ? &kSendKind : kind == "burn" ? &kBurnKind : kind == "download" ? &kDownloadKind : nullptr;
}

// Registered as the job query for the result lists. An unknown kind, a missing session or a
// missing job all count as "not in a job". Any type other than PatID and StudyUID is looked up as
// a series.
bool IsInJob(TPacsHtmlObject& page, const std::string& kind, TPacsJobItemType type, const std::string& value) {
  const TPacsJobKind* k = KindOf(kind);
  if (!k || !page.Session) return false;
  auto job = FindJob(page, *k);
  const TSendListItemType item = type == TPacsJobItemType::PatID      ? slitPatID
                                 : type == TPacsJobItemType::StudyUID ? slitStudyUID
                                                                      : slitSeriesUID;
  return job && job->IndexOfItem(item, value) >= 0;
}

void AddJobMenu(TPacsHtmlObject& page) {
  if (!page.Session) return;
  const bool forward = page.Session->HasRight("web_forward");
  // Adds a menu entry only if the session has a job of this kind, with its item count: three items
  // turn "Send Job (%d)" into "Send Job (3)". The job is returned so that the burn branch can go
  // on with it; null means no entry was added.
  auto entry = [&](const TPacsJobKind& kind) {
    auto job = FindJob(page, kind);
    if (!job) return job;
    std::string caption = JobText(page, std::string(kind.Caption) + " Job (%d)");
    if (size_t at = caption.find("%d"); at != std::string::npos)
      caption.replace(at, 2, std::to_string(job->GetItemCount()));
    const std::string function = std::string("show") + kind.Kind + "job";
    page.AddModelMenuItem(caption, "", page.BasePath + "pacs/" + function + "?" + page.GetBackUrlParam(),
                          page.FunctionName == function);
    return job;
  };
  // Send and burn entries need the same "web_forward" right as their registered functions, so the
  // menu does not offer pages the user cannot open. The download entry below needs no such right.
  if (forward) {
    if (auto burn = entry(kBurnKind)) {
      const std::string burner = page.Session->Settings.GetValue("pacs.defaultburner");
      // The shortcut starts the job directly with the user's default burner, using the parameter
      // the start form would send. It is offered only while the job still collects and a default
      // burner is set.
      if (burn->WaitForData() && !burner.empty())
        page.AddModelMenuItem(JobText(page, "Burn Now"), "",
                              page.BasePath + "pacs/startburnjob?burnreceiverid=" + UrlEncode(burner),
                              page.FunctionName == "showburnjob");
    }
    entry(kSendKind);
  }
  entry(kDownloadKind);
}

// Must hold the same names that RegisterPacsJobPages registers: four actions for each of the three
// kinds plus the zip download, thirteen in all. A name missing here would stay registered after
// UnregisterPacsJobPages.
const char* const kPacsJobFunctions[] = {
    "addtosendjob",    "addtoburnjob",     "addtodownloadjob", "showsendjob",         "showburnjob",
    "showdownloadjob", "startsendjob",     "startburnjob",     "startdownloadjob",    "cancelsendjob",
    "cancelburnjob",   "canceldownloadjob", "downloadfiledownloadjob"};

}  // namespace

// A cancel that is already pausing keeps the copy it took; the new function applies from the next
// cancel on.
void SetPacsJobCancelPause(std::function<void(long ms)> pause) {
  std::lock_guard<std::mutex> guard(CancelPauseLock());
  CancelPause() = std::move(pause);
}

void RegisterPacsJobPages() {
  TPacsExtensions& ext = PacsExtensions();
  const TPacsCondition forward{"web_forward"}, read{};
  // The lambdas capture the pointer by value. It points to constants with static storage, so it
  // stays valid after this loop and for as long as the functions are registered.
  for (const TPacsJobKind* kind : {&kSendKind, &kBurnKind}) {
    const std::string k = kind->Kind;
    ext.RegisterFunction("addto" + k + "job", forward, [kind](TPacsHtmlObject& p) { AddToJob(p, *kind); });
    ext.RegisterFunction("show" + k + "job", forward, [kind](TPacsHtmlObject& p) { ShowSendJob(p, *kind); });
    ext.RegisterFunction("start" + k + "job", forward, [kind](TPacsHtmlObject& p) { StartSendJob(p, *kind); });
    ext.RegisterFunction("cancel" + k + "job", forward, [kind](TPacsHtmlObject& p) { CancelJob(p, *kind); });
  }
  // The download functions are registered with an empty condition, so they do not ask for
  // "web_forward" as send and burn do.
  ext.RegisterFunction("addtodownloadjob", read, [](TPacsHtmlObject& p) { AddToJob(p, kDownloadKind); });
  ext.RegisterFunction("showdownloadjob", read, ShowDownloadJob);
  ext.RegisterFunction("startdownloadjob", read, StartDownloadJob);
  ext.RegisterFunction("canceldownloadjob", read, [](TPacsHtmlObject& p) { CancelJob(p, kDownloadKind); });
  ext.RegisterFunction("downloadfiledownloadjob", read, DownloadZipFile);
  ext.SetJobQuery(IsInJob);
  ext.SetJobMenu(AddJobMenu);
}

// Undoes the registration completely: besides the functions it clears the query and the menu hook,
// which would otherwise go on calling into this code.
void UnregisterPacsJobPages() {
  for (const char* name : kPacsJobFunctions) PacsExtensions().Unregister(name);
  PacsExtensions().SetJobQuery(nullptr);
  PacsExtensions().SetJobMenu(nullptr);
}

}  // namespace vexo
