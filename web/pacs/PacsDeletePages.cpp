#include "web/pacs/PacsDeletePages.h"

#include <algorithm>
#include <set>
#include <vector>

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/DicomDBFind.h"
#include "dicom/DataElement.h"
#include "dicom/DicomTags.h"
#include "dicom/FileDicomDataset.h"
#include "server/base/Log.h"
#include "server/base/StorageControler.h"
#include "server/base/Translate.h"
#include "session/SessionInfo.h"
#include "web/HttpUtils.h"
#include "web/pacs/PacsHtmlObject.h"

namespace vexo {

namespace {

std::string DeleteText(const TPacsHtmlObject& page, const std::string& text) {
  return Translator().FindLanguage(page.Language) ? TranslateText(text, page.Language) : text;
}

// text with its one "%s" replaced by value.
std::string DeleteFormat(std::string text, const std::string& value) {
  if (size_t at = text.find("%s"); at != std::string::npos) text.replace(at, 2, value);
  return text;
}

std::string DeleteValueOf(TDicomDataset& dataset, uint32_t tag) {
  TDataElement* e = dataset.FindElement(tag);
  return e && e->GetCount() > 0 ? e->GetAsString(0) : "";
}

// The escaped display name of the first patient of the list, "Unknown" without one.
std::string DeletePatientName(TPacsHtmlObject& page, TDatasetList& list) {
  std::string name = page.GetElementDisplayText(list.GetItem(0)->FindElement(tagPatientName), 0);
  return name.empty() ? HtmlEscape(DeleteText(page, "Unknown")) : name;
}

// The series the request names as the user's access rules show them, by the first
// of "SERVERPATID", "studuid", "seruid" that is set (patient, study, series).
std::unique_ptr<TDatasetList> VisibleSeriesToDelete(TPacsHtmlObject& page) {
  if (!page.Param("SERVERPATID").empty()) return page.GetJobItemQueryList("PatID=" + page.Param("SERVERPATID"));
  if (!page.Param("studuid").empty()) return page.GetJobItemQueryList("StudyUID=" + page.Param("studuid"));
  if (!page.Param("seruid").empty()) return page.GetJobItemQueryList("SeriesUID=" + page.Param("seruid"));
  return nullptr;
}

void AskDelete(TPacsHtmlObject& page) {
  std::string html;
  try {
    auto list = page.GetParamsQueryList();
    if (list && list->GetCount() > 0) {
      const std::string studyUID = page.Param("studuid"), seriesUID = page.Param("seruid"),
                        patID = page.Param("SERVERPATID");
      const std::string title =
          DeleteFormat(HtmlEscape(DeleteText(page, "Delete DICOM study or series for Patient %s.")),
                       DeletePatientName(page, *list));
      std::string question;
      if (!patID.empty()) question = DeleteText(page, "Should all studies and all series of this patient been deleted?");
      if (!studyUID.empty())
        question = DeleteFormat(DeleteText(page, "Should the study <b>%s</b> and all included series been deleted?"),
                                HtmlEscape(studyUID));
      if (!seriesUID.empty())
        question = DeleteFormat(DeleteText(page, "Should the series <b>%s</b> been deleted?"), HtmlEscape(seriesUID));
      const std::string tail = "&amp;seruid=" + UrlEncode(seriesUID) + "&amp;SERVERPATID=" + UrlEncode(patID) +
                               "&amp;backurl=" + UrlEncode(page.Param("backurl"));
      const std::string yesUrl = page.BasePath + "pacs/realdelete?studuid=" + UrlEncode(studyUID) + tail;
      const std::string forceUrl = page.BasePath + "pacs/realdelete?forcedbdel=t&amp;studuid=" + UrlEncode(studyUID) + tail;
      const std::string noUrl = page.BasePath + "pacs?" + HtmlEscape(page.Param("backurl"));
      auto button = [](const std::string& url, const std::string& style, const std::string& caption) {
        return "        <a href=\"" + url + "\"><button type=\"button\" class=\"btn " + style + "\">" +
               HtmlEscape(caption) + "</button></a>\n";
      };
      html = "        <h2>" + title + "</h2>\n        <div class=\"alert alert-info\">\n      <p>" + question +
             "</p>\n      <div class=\"navlink\">\n" + button(yesUrl, "btn-danger", DeleteText(page, "Yes")) +
             button(forceUrl, "btn-danger", DeleteText(page, "Yes, force DB delete")) +
             button(noUrl, "btn-primary", DeleteText(page, "No")) + "      </div>\n       </div>\n";
    }
    page.ResultType = hrString;
    page.ContentType = "text/html";
    page.AddBodyMain(html);
    page.ResultString = page.BuildPage();
  } catch (const std::exception& e) {
    page.ResultType = hrString;
    page.ContentType = "text/html";
    page.ResultString = HtmlEscape(e.what()) + "\n" + html;
  }
}

// Deletes the study row when no series row of the study is left.
void DeleteEmptiedStudy(TDBInterface& db, const std::string& studyUID) {
  if (studyUID.empty() || db.DatasetExists("dicomseries", {"dcm20000D"}, {studyUID})) return;
  if (auto row = db.GetDatasetByFields("study", {"dcm20000D"}, {studyUID}))
    db.DeleteDataset("study", row->FieldByName("id")->GetAsString());
}

void RealDelete(TPacsHtmlObject& page) {
  const bool force = page.Param("forcedbdel") == "t";
  const std::string patID = page.Param("SERVERPATID"), studyUID = page.Param("studuid"),
                    seriesUID = page.Param("seruid");
  bool ok = true, any = false;
  std::string name;
  std::vector<std::string> studies;  // touched studies, in order
  std::set<std::string> tried;       // a series is tried once, whatever the repeated queries return
  for (;;) {
    auto list = VisibleSeriesToDelete(page);
    if (!list || list->GetCount() == 0) break;
    if (name.empty()) name = DeleteValueOf(*list->GetItem(0), tagPatientName);
    bool progress = false;
    for (int i = 0; i < list->GetCount() && ok; ++i) {
      TDicomDataset& series = *list->GetItem(i);
      const std::string uid = DeleteValueOf(series, tagSeriesInstanceUID);
      if (uid.empty() || !tried.insert(uid).second) continue;
      progress = any = true;
      auto row = page.DB->GetDatasetByFields("dicomseries", {"dcm20000E"}, {uid});
      if (!row) continue;
      const std::string study = DeleteValueOf(series, tagStudyInstanceUID);
      if (std::find(studies.begin(), studies.end(), study) == studies.end()) studies.push_back(study);
      ok = DeletePacsSeries(page, row->FieldByName("id")->GetAsString(), uid,
                            row->FieldByName("urlpath")->GetAsString(), force);
      // The patient of the entry is the one the series was stored under.
      AccessLog().Log(page.Session ? page.Session->UserID : "", page.RemoteIP, DeleteValueOf(series, tagServerPatID),
                      uid, "pacs", "main", atDelete);
    }
    if (!ok || !progress) break;
  }
  // Children first: a study goes only once its series rows are gone.
  for (const auto& study : studies) DeleteEmptiedStudy(*page.DB, study);
  // A study or series the user cannot see is not deleted; a patient without studies is.
  if (patID.empty()) ok = ok && any;
  if (name.empty()) name = DeleteText(page, "Unknown");

  std::string message;
  if (!patID.empty())
    message = DeleteFormat(DeleteText(page, ok ? "All studies for patient %s successfully deleted."
                                               : "Failed to delete studies for patient \"%s\"."),
                           name);
  else if (!studyUID.empty())
    message = DeleteFormat(
        DeleteText(page, ok ? "Study \"%s\" successfully deleted." : "Failed to delete study \"%s\"."), studyUID);
  else if (!seriesUID.empty())
    message = DeleteFormat(
        DeleteText(page, ok ? "Series \"%s\" successfully deleted." : "Failed to delete series \"%s\"."), seriesUID);
  page.ResultType = hrRedirect;
  page.RedirectUrl = page.BasePath + "pacs?" + PercentDecode(page.Param("backurl")) + "&message=" + UrlEncode(message);
}

}  // namespace

bool DeletePacsSeries(TPacsHtmlObject& page, const std::string& rowID, const std::string& seriesUID,
                      const std::string& urlPath, bool force) {
  bool result = false;
  try {
    const bool moved = page.StorageControler && page.StorageControler->DeleteFile(urlPath);
    if (moved || force) {
      // Every instance row, however many: the rows are read again until none is left.
      for (;;) {
        auto rows = page.DB->GetDatasetsByField("dicominstan", "dcm20000E", seriesUID, 10000);
        if (!rows || rows->Count() == 0) break;
        for (size_t i = 0; i < rows->Count(); ++i)
          if (!page.DB->DeleteDataset("dicominstan", rows->GetItem(i).FieldByName("id")->GetAsString()))
            return false;
      }
      result = page.DB->DeleteDataset("dicomseries", rowID);
    }
    if (!moved) {
      if (result)
        ServerLog().Info(
            "[PacsHtmlObject] Failed to move a dicom series to deleted folder, but DB datasets have been removed.");
      else
        ServerLog().Warning("[PacsHtmlObject] Failed to move a dicom series to deleted folder.");
    }
  } catch (const std::exception& e) {
    ServerLog().Warning(std::string("[PacsHtmlObject] Exception while moving a dicom series to deleted folder. ") +
                        e.what());
    result = false;
  }
  return result;
}

void RegisterPacsDeletePages() {
  const TPacsCondition admin{"web_pacsadmin"};
  PacsExtensions().RegisterFunction("askdelete", admin, AskDelete);
  PacsExtensions().RegisterFunction("realdelete", admin, RealDelete);
}

void UnregisterPacsDeletePages() {
  PacsExtensions().Unregister("askdelete");
  PacsExtensions().Unregister("realdelete");
}

}  // namespace vexo
