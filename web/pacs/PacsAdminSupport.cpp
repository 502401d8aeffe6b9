/*
 * Finds the series a request names, walks over them and builds the answers of the PACS
 * administration pages. The walk queries the visible series, passes each with its database row to
 * the caller's visit, and then tries to remove the studies it touched. That removal deletes a
 * study row only after counting its series under the study's lock. The page answers go through
 * AnswerPacsPage, which turns an exception into a plain answer.
 */
#include "web/pacs/PacsAdminSupport.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "db/DBInterface.h"
#include "db/DicomDBFind.h"
#include "dicom/DataElement.h"
#include "dicom/DicomTags.h"
#include "dicom/FileDicomDataset.h"
#include "base/Log.h"
#include "base/Translate.h"
#include "storage/KeyedLocks.h"
#include "web/HtmlTables.h"
#include "web/HttpUtils.h"

namespace vexo {

namespace {
std::atomic<long long> deleteLockWaitMs{10000};
}  // namespace

std::chrono::milliseconds PacsDeleteLockWait() { return std::chrono::milliseconds(deleteLockWaitMs.load()); }

void SetPacsDeleteLockWait(std::chrono::milliseconds wait) { deleteLockWaitMs = wait.count(); }

std::string PacsAdminText(const TPacsHtmlObject& page, const std::string& text) {
  return TranslateOrKeep(text, page.Language);
}

// A text without "%s" comes back unchanged. The value goes in as it is, so a caller that builds
// markup escapes it first.
std::string PacsAdminFormat(std::string text, const std::string& value) {
  if (size_t at = text.find("%s"); at != std::string::npos) text.replace(at, 2, value);
  return text;
}

std::string PacsAdminValue(const TDicomDataset& dataset, uint32_t tag) {
  TDataElement* e = dataset.FindElement(tag);
  return e && e->GetCount() > 0 ? e->GetAsString(0) : "";
}

void SetSingleValue(TDicomDataset& dataset, uint32_t tag, const std::string& value) {
  TDataElement* e = dataset.FindElement(tag);
  if (!e) e = dataset.AddNewElement(tag);
  e->Clear();
  e->AddString(value);
}

// Needs a list with at least one item, since item 0 is read directly.
std::string PacsAdminPatientName(TPacsHtmlObject& page, TDatasetList& list) {
  std::string name = page.GetElementDisplayText(list.GetItem(0)->FindElement(tagPatientName), 0);
  return name.empty() ? HtmlEscape(PacsAdminText(page, "Unknown")) : name;
}

// Without withPatient a set SERVERPATID is passed over and the study or series parameter decides.
std::unique_ptr<TDatasetList> PacsVisibleSeries(TPacsHtmlObject& page, bool withPatient) {
  if (withPatient && !page.Param("SERVERPATID").empty()) return page.GetJobItemQueryList("PatID=" + page.Param("SERVERPATID"));
  if (!page.Param("studuid").empty()) return page.GetJobItemQueryList("StudyUID=" + page.Param("studuid"));
  if (!page.Param("seruid").empty()) return page.GetJobItemQueryList("SeriesUID=" + page.Param("seruid"));
  return nullptr;
}

bool WalkPacsSeries(TPacsHtmlObject& page, bool withPatient, TPacsSeriesWalk& walk,
                    const std::function<bool(TDicomDataset& series, TRepDataset& row)>& visit) {
  bool ok = true;
  // Each further pass needs a series UID new to Tried, so the loop ends even when visits delete
  // nothing. If a query lists two of three series and the visits delete them, pass one handles
  // two, pass two the third, and pass three finds an empty list.
  while (ok) {
    auto list = PacsVisibleSeries(page, withPatient);
    if (!list || list->GetCount() == 0) break;
    bool progress = false;
    for (int i = 0; i < list->GetCount() && ok; ++i) {
      TDicomDataset& series = *list->GetItem(i);
      const std::string uid = PacsAdminValue(series, tagSeriesInstanceUID);
      if (uid.empty() || !walk.Tried.insert(uid).second) continue;
      // Set before the row lookup: a listed series whose row is already gone still counts as
      // progress and as Any.
      progress = walk.Any = true;
      auto row = page.DB->GetDatasetByFields("dicomseries", {"dcm20000E"}, {uid});
      if (!row) continue;
      // The study is noted before the visit, so it is checked at the end even when that visit
      // fails.
      const std::string study = PacsAdminValue(series, tagStudyInstanceUID);
      if (std::find(walk.Studies.begin(), walk.Studies.end(), study) == walk.Studies.end())
        walk.Studies.push_back(study);
      ok = visit(series, *row);
    }
    if (!progress) break;
  }
  // Also runs after a visit returned false, for the studies that earlier visits emptied.
  for (const auto& study : walk.Studies) DeletePacsStudyIfEmpty(*page.DB, study);
  return ok;
}

void DeletePacsStudyIfEmpty(TDBInterface& db, const std::string& studyUID) {
  // This first look takes no lock, so a study that still has series costs no wait.
  if (studyUID.empty() || db.DatasetExists("dicomseries", {"dcm20000D"}, {studyUID})) return;
  auto lock = StudyLocks().LockExclusive(studyUID, PacsDeleteLockWait());
  if (!lock) {
    ServerLog().Warning("[PacsHtmlObject] The study " + studyUID + " is being stored into; its row stays.");
    return;
  }
  // Asked again under the lock, because a save may have added a series between the first look and
  // the lock.
  if (db.DatasetExists("dicomseries", {"dcm20000D"}, {studyUID})) return;
  if (auto row = db.GetDatasetByFields("study", {"dcm20000D"}, {studyUID}))
    db.DeleteDataset("study", row->FieldByName("id")->GetAsString());
}

std::string PacsAskBox(const std::string& title, const std::string& question,
                       const std::vector<TPacsAskButton>& buttons) {
  std::string html = "        <h2>" + title + "</h2>\n        <div class=\"alert alert-info\">\n      <p>" + question +
                     "</p>\n      <div class=\"navlink\">\n";
  for (const auto& b : buttons)
    html += "        <a href=\"" + b.Url + "\"><button type=\"button\" class=\"btn " + b.Style + "\">" +
            HtmlEscape(b.Caption) + "</button></a>\n";
  return html + "      </div>\n       </div>\n";
}

void AnswerPacsPage(TDualMenuHtmlObject& page, const std::function<void(std::string& html)>& build) {
  // Declared outside the try block so that the handler can still send what build wrote before it
  // threw.
  std::string html;
  try {
    build(html);
    page.ResultType = hrString;
    page.ContentType = "text/html";
    page.AddBodyMain(html);
    page.ResultString = page.BuildPage();
  } catch (const std::exception& e) {
    // Set again because build may have thrown before the same lines above were reached.
    page.ResultType = hrString;
    page.ContentType = "text/html";
    page.ResultString = HtmlEscape(e.what()) + "\n" + html;
  }
}

void AnswerJobRunning(TDualMenuHtmlObject& page, const std::string& title, const std::string& failure,
                      const std::string& running, const std::string& backUrl) {
  ServerLog().Warning("[PacsHtmlObject] " + failure + " " + running + " is still running.");
  // The description goes in unescaped here; the whole message is escaped once when the box is
  // built.
  const std::string why = PacsAdminFormat(
      TranslateOrKeep("%s is still running; nothing was changed. Try again once it has ended.", page.Language),
      running);
  AnswerPacsPage(page, [&](std::string& html) {
    html = GetMessageBoxHtml(HtmlEscape(failure + " " + why), backUrl, HtmlEscape(title),
                             HtmlEscape(TranslateOrKeep("OK", page.Language)), 2);
  });
  // Set after the page is built, so the status is 409 even when AnswerPacsPage fell back to its
  // error text.
  page.HttpStatus = htConflict;
}

void AnswerPacsJobRunning(TPacsHtmlObject& page, const std::string& title, const std::string& failure,
                          const std::string& running) {
  AnswerJobRunning(page, title, failure, running, page.BasePath + "pacs?" + HtmlEscape(page.Param("backurl")));
}

void RedirectPacsMessage(TPacsHtmlObject& page, const std::string& message) {
  // Decoding comes before the filter, since "%0D%0A" becomes line break characters only here. A
  // backurl of "a%3D1" with the message "Done" leads to "pacs?a=1&message=Done".
  std::string back = PercentDecode(page.Param("backurl"));
  // A header line ends at a line break: none may come from the request.
  std::erase_if(back, [](char c) { return c == '\r' || c == '\n'; });
  page.ResultType = hrRedirect;
  page.RedirectUrl = page.BasePath + "pacs?" + back + "&message=" + UrlEncode(message);
}

}  // namespace vexo
