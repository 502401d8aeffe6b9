#include "web/pacs/PacsDeletePages.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <set>
#include <vector>

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/DicomDBFind.h"
#include "db/RowRecord.h"
#include "dicom/DataElement.h"
#include "dicom/DicomTags.h"
#include "dicom/FileDicomDataset.h"
#include "base/Log.h"
#include "base/StorageControler.h"
#include "session/SessionInfo.h"
#include "storage/KeyedLocks.h"
#include "web/HttpUtils.h"
#include "web/pacs/PacsAdminSupport.h"
#include "web/pacs/PacsHtmlObject.h"

namespace vexo {

namespace {

void AskDelete(TPacsHtmlObject& page) {
  AnswerPacsPage(page, [&](std::string& html) {
    auto list = page.GetParamsQueryList();
    if (!list || list->GetCount() == 0) return;
    const std::string studyUID = page.Param("studuid"), seriesUID = page.Param("seruid"),
                      patID = page.Param("SERVERPATID");
    const std::string title =
        PacsAdminFormat(HtmlEscape(PacsAdminText(page, "Delete DICOM study or series for Patient %s.")),
                        PacsAdminPatientName(page, *list));
    std::string question;
    if (!patID.empty())
      question = PacsAdminText(page, "Should all studies and all series of this patient been deleted?");
    if (!studyUID.empty())
      question = PacsAdminFormat(
          PacsAdminText(page, "Should the study <b>%s</b> and all included series been deleted?"), HtmlEscape(studyUID));
    if (!seriesUID.empty())
      question =
          PacsAdminFormat(PacsAdminText(page, "Should the series <b>%s</b> been deleted?"), HtmlEscape(seriesUID));
    const std::string tail = "&amp;seruid=" + UrlEncode(seriesUID) + "&amp;SERVERPATID=" + UrlEncode(patID) +
                             "&amp;backurl=" + UrlEncode(page.Param("backurl"));
    html = PacsAskBox(
        title, question,
        {{page.BasePath + "pacs/realdelete?studuid=" + UrlEncode(studyUID) + tail, "btn-danger",
          PacsAdminText(page, "Yes")},
         {page.BasePath + "pacs/realdelete?forcedbdel=t&amp;studuid=" + UrlEncode(studyUID) + tail, "btn-danger",
          PacsAdminText(page, "Yes, force DB delete")},
         {page.BasePath + "pacs?" + HtmlEscape(page.Param("backurl")), "btn-primary", PacsAdminText(page, "No")}});
  });
}

// The job keys a delete needs, all of them held before it deletes anything: the study of
// each series it may reach and, for all studies of a patient, the patient (whose edit
// rewrites the files of those studies).
std::vector<std::string> DeleteJobKeys(TDBInterface& db, const std::string& patID, const std::string& studyUID,
                                       const std::string& seriesUID) {
  std::vector<std::string> keys;
  if (!patID.empty()) {
    keys.push_back(PatientJobKey(patID));
    auto studies = db.SelectDatasets("select dcm20000D from STUDY where SERVERPATID = :0", {patID}, INT32_MAX);
    for (size_t i = 0; i < studies->Count(); ++i)
      keys.push_back(StudyJobKey(studies->GetItem(i).GetItem(0).GetAsString()));
  } else if (!studyUID.empty()) {
    keys.push_back(StudyJobKey(studyUID));
  } else if (auto series = db.GetDatasetByFields("dicomseries", {"dcm20000E"}, {seriesUID})) {
    keys.push_back(StudyJobKey(series->FieldByName("dcm20000D")->GetAsString()));
  }
  return keys;
}

void RealDelete(TPacsHtmlObject& page) {
  const bool force = page.Param("forcedbdel") == "t";
  const std::string patID = page.Param("SERVERPATID"), studyUID = page.Param("studuid"),
                    seriesUID = page.Param("seruid");
  // A job of each study it reaches: an edit or a move of one of them keeps it out, and
  // the delete then changes nothing.
  auto job = StudyJobs().Begin(!patID.empty()     ? "The delete of the studies of patient \"" + patID + "\""
                               : !studyUID.empty() ? "The delete of study \"" + studyUID + "\""
                                                   : "The delete of series \"" + seriesUID + "\"");
  std::string running;
  for (const std::string& key : DeleteJobKeys(*page.DB, patID, studyUID, seriesUID))
    if (!job->Hold(key, running)) break;
  std::string name;
  TPacsSeriesWalk walk;
  bool ok = running.empty(), left = false;
  if (ok)
    ok = WalkPacsSeries(page, true, walk, [&](TDicomDataset& series, TRepDataset& row) {
      // A study stored since the keys were taken, on which a job has begun meanwhile, is
      // left as it is.
      std::string busy;
      if (!job->Hold(StudyJobKey(PacsAdminValue(series, tagStudyInstanceUID)), busy)) {
        left = true;
        return true;
      }
      if (name.empty()) name = PacsAdminValue(series, tagPatientName);
      const std::string uid = PacsAdminValue(series, tagSeriesInstanceUID);
      const bool deleted = DeletePacsSeries(page, row.FieldByName("id")->GetAsString(), uid, force);
      // The patient of the entry is the one the series was stored under.
      AccessLog().Log(page.Session ? page.Session->UserID : "", page.RemoteIP, PacsAdminValue(series, tagServerPatID),
                      uid, "pacs", "main", atDelete);
      return deleted;
    });
  ok = ok && !left;
  if (!running.empty() && !patID.empty())
    if (auto list = PacsVisibleSeries(page, true); list && list->GetCount() > 0)
      name = PacsAdminValue(*list->GetItem(0), tagPatientName);
  const bool any = walk.Any;
  // A study or series the user cannot see is not deleted; a patient without studies is.
  if (patID.empty()) ok = ok && any;
  if (name.empty()) name = PacsAdminText(page, "Unknown");

  std::string message;
  if (!patID.empty())
    message = PacsAdminFormat(PacsAdminText(page, ok ? "All studies for patient %s successfully deleted."
                                               : "Failed to delete studies for patient \"%s\"."),
                           name);
  else if (!studyUID.empty())
    message = PacsAdminFormat(
        PacsAdminText(page, ok ? "Study \"%s\" successfully deleted." : "Failed to delete study \"%s\"."), studyUID);
  else if (!seriesUID.empty())
    message = PacsAdminFormat(
        PacsAdminText(page, ok ? "Series \"%s\" successfully deleted." : "Failed to delete series \"%s\"."), seriesUID);
  if (!running.empty()) return AnswerPacsJobRunning(page, PacsAdminText(page, "Delete"), message, running);
  RedirectPacsMessage(page, message);
}

}  // namespace

bool DeleteSeriesRows(TDBInterface& db, const std::string& rowID, const std::string& seriesUID,
                      bool withEmptiedStudy) {
  // Every instance row, however many, then the series row, then the study row when
  // no other series keeps it: children first, in one transaction.
  TDBWriteSet set;
  auto instances = db.SelectDatasets("select id from DICOMINSTAN where dcm20000E = :0", {seriesUID}, INT32_MAX);
  for (size_t i = 0; i < instances->Count(); ++i)
    set.Delete("dicominstan", instances->GetItem(i).GetItem(0).GetAsString());
  set.Delete("dicomseries", rowID);
  // Whether another series keeps the study is asked with the study's lock held, so that
  // no save adds a series that would be left without its study row.
  std::unique_ptr<TKeyedSharedLocks::TGuard> studyLock;
  if (withEmptiedStudy) {
    auto series = db.GetDatasetByID("dicomseries", rowID);
    const std::string studyUID = series ? series->FieldByName("dcm20000D")->GetAsString() : "";
    if (!studyUID.empty())
      studyLock = StudyLocks().LockExclusive(studyUID, PacsDeleteLockWait());
    if (!studyUID.empty() && !studyLock)
      ServerLog().Warning("[PacsHtmlObject] The study " + studyUID + " is being stored into; its row stays.");
    const char* const otherSeries = "select id from DICOMSERIES where dcm20000D = :0 and id <> :1";
    auto others = studyLock ? db.SelectDatasets(otherSeries, {studyUID, rowID}, 1) : nullptr;
    if (others && others->Count() == 0)
      if (auto study = db.GetDatasetByFields("study", {"dcm20000D"}, {studyUID}))
        set.Delete("study", study->FieldByName("id")->GetAsString());
  }
  return db.Write(set);
}

bool DeletePacsSeries(TPacsHtmlObject& page, const std::string& rowID, const std::string& seriesUID, bool force,
                      bool withEmptiedStudy) {
  // The saves of the series that have begun end first, and a secondary move of it;
  // those that come meanwhile wait for the delete and then make the series anew.
  auto lock = SeriesLocks().LockExclusive(seriesUID, PacsDeleteLockWait());
  if (!lock) {
    ServerLog().Warning("[PacsHtmlObject] The series " + seriesUID +
                        " is being stored into or moved to another storage location; it is not deleted.");
    return false;
  }
  return DeleteHeldPacsSeries(page, rowID, seriesUID, force, withEmptiedStudy);
}

bool DeleteHeldPacsSeries(TPacsHtmlObject& page, const std::string& rowID, const std::string& seriesUID, bool force,
                          bool withEmptiedStudy) {
  bool result = false;
  try {
    // The row as it is now that nothing else writes the series: its folder may have
    // moved to another storage location since the row was listed.
    auto row = page.DB->GetDatasetByID("dicomseries", rowID);
    if (!row) return true;  // deleted meanwhile, with its folder
    const std::string urlPath = RowFieldText(*row, "urlpath");
    const bool moved = page.StorageControler && page.StorageControler->DeleteFile(urlPath);
    if (moved || force) result = DeleteSeriesRows(*page.DB, rowID, seriesUID, withEmptiedStudy);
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
  PacsExtensions().RegisterFunction("askdelete", kPacsAdminCondition, AskDelete);
  PacsExtensions().RegisterFunction("realdelete", kPacsAdminCondition, RealDelete);
}

void UnregisterPacsDeletePages() {
  PacsExtensions().Unregister("askdelete");
  PacsExtensions().Unregister("realdelete");
}

}  // namespace vexo
