#include "web/pacs/PacsMovePages.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <set>
#include <vector>

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/DatasetDBMap.h"
#include "db/DicomDBFind.h"
#include "dicom/DataElement.h"
#include "dicom/DefinedDataset.h"
#include "dicom/DicomTags.h"
#include "dicom/FileDicomDataset.h"
#include "dicom/HugeStream.h"
#include "dicom/RISDefinitions.h"
#include "dicom/Uid.h"
#include "base/Log.h"
#include "base/Settings.h"
#include "base/StrUtils.h"
#include "base/StorageControler.h"
#include "session/SessionInfo.h"
#include "storage/SaveDicomData.h"
#include "web/HttpUtils.h"
#include "web/pacs/PacsAdminSupport.h"
#include "web/pacs/PacsDeletePages.h"
#include "web/pacs/PacsHtmlObject.h"
#include "web/pacs/PacsMoveRecords.h"
#include "web/rest/PacsREST.h"

namespace vexo {

namespace {

constexpr int64_t kMoveMemoryLimit = 16 * 1024 * 1024;  // one object in memory, beyond that a temporary file
constexpr const char* kMoveLog = "[PacsHtmlObject] ";

std::atomic<long> moveSourceLockWaitMs{kDefaultMoveSourceLockWaitMs};

std::string MoveUserID(const TPacsHtmlObject& page) { return page.Session ? page.Session->UserID : ""; }

// The request's move parameters, each "&amp;name=" + the encoded value.
std::string MoveSourceParams(const TPacsHtmlObject& page) {
  return "&amp;studuid=" + UrlEncode(page.Param("studuid")) + "&amp;seruid=" + UrlEncode(page.Param("seruid")) +
         "&amp;backurl=" + UrlEncode(page.Param("backurl"));
}

// ---------------------------------------------------------------- destination search

std::string RenderMoveDestinationPatient(TPacsHtmlObject& page, TDicomDataset& dataset,
                                         const std::vector<std::string>& modalities) {
  std::string name = page.GetElementDisplayText(dataset.FindElement(tagPatientName), 0);
  if (name.empty()) name = HtmlEscape(PacsAdminText(page, "Unknown"));
  const std::string header = page.RenderResultFields(dataset, page.GetSettingTags("resultpatientheader"), true, false);
  std::string mods;
  for (const auto& m : modalities)
    if (!Trim(m).empty()) mods += (mods.empty() ? "" : "\n") + HtmlEscape(Trim(m));
  std::string description;
  if (!header.empty() || !mods.empty()) {
    description = " - <span class=\"description\">";
    if (!mods.empty()) description += "<strong>" + mods + "</strong>" + (header.empty() ? "." : ", ");
    description += header + "</span>";
  }
  std::string details = page.RenderPatientIDs(dataset, true, false);
  const std::string detailFields =
      page.RenderResultFields(dataset, page.GetSettingTags("resultpatientdetails"), true, false);
  const std::string tail = ", </span>";
  if (detailFields.empty() && details.size() >= tail.size() &&
      details.compare(details.size() - tail.size(), tail.size(), tail) == 0)
    details.replace(details.size() - tail.size(), tail.size(), ".</span>");
  details += detailFields;

  const std::string patID = PacsAdminValue(dataset, tagServerPatID);
  if (patID.empty())
    return "      <div class=\"patient\">\n      " + HtmlEscape(PacsAdminText(page, "No valid patient id.")) +
           "\n      </div>\n";
  const std::string link = page.BasePath + "pacs/askmove?destserverpatis=" + UrlEncode(patID) +
                           "&amp;destpatname=" + UrlEncode(PacsAdminValue(dataset, tagPatientName)) + MoveSourceParams(page);
  return "      <div class=\"level0\">\n        <a href=\"" + link + "\">" + name + "</a>\n" + description +
         "        <div class=\"description\">\n          " + details +
         "\n        </div>\n        <div class=\"links\">\n        <a href=\"" + link + "\">" +
         HtmlEscape(PacsAdminText(page, "Assign to this patient")) + "</a>\n        </div>\n      </div>\n";
}

std::string RenderMoveDestinationStudy(TPacsHtmlObject& page, TDicomDataset& dataset, const std::string& name) {
  const std::string uid = PacsAdminValue(dataset, tagStudyInstanceUID);
  if (uid.empty()) return "";
  const std::string link = page.BasePath + "pacs/askmove?destserverpatis=" +
                           UrlEncode(PacsAdminValue(dataset, tagServerPatID)) + "&amp;deststuduid=" + UrlEncode(uid) +
                           "&amp;destpatname=" + UrlEncode(name) + MoveSourceParams(page);
  const std::string dateText = page.DateText(dataset, tagStudyDate, tagStudyTime);
  std::string html = "      <div class=\"level1\">\n";
  if (dateText.empty())
    html += "        <a href=\"" + link + "\">Study</a>\n";
  else
    html += "        <a href=\"" + link + "\" title=\"" + HtmlEscape(PacsAdminText(page, "Study date and time")) +
            "\">" + dateText + "</a>";
  const std::string header = page.RenderResultFields(dataset, page.GetSettingTags("resultstudyheader"), true, false);
  if (!header.empty()) html += " - <span class=\"description\">" + header + "</span>";
  html += "        <div class=\"description\">\n          " +
          page.RenderResultFields(dataset, page.GetSettingTags("resultstudydetails"), true, false) +
          "\n        </div>\n";
  if (page.Session && page.Session->HasRight("web_pacsadmin"))
    html += "        <div class=\"links\">\n        <a href=\"" + link + "\">" +
            HtmlEscape(PacsAdminText(page, "Assign to this study")) + "</a>\n        </div>\n";
  return html + "      </div>\n";
}

std::string RenderMoveDestinationStudies(TPacsHtmlObject& page, TDatasetList& list, const std::string& name) {
  std::string html;
  std::vector<std::string> modalities;
  while (list.GetCount() > 0) {
    modalities.clear();
    TDatasetList group;
    page.GroupResultsByStudy(list, group, modalities, false);
    TDicomDataset& first = *group.GetItem(0);
    TDataElement* inStudy = first.FindElement(tagModalitiesInStudy);
    if (!inStudy) inStudy = first.AddNewElement(tagModalitiesInStudy);
    if (inStudy) {
      inStudy->Clear();
      for (const auto& m : modalities) inStudy->AddString(m);
    }
    html += RenderMoveDestinationStudy(page, first, name);
  }
  return html;
}

std::string RenderMoveDestinationList(TPacsHtmlObject& page, TDatasetList& list, int& patientCount) {
  std::string html = "      <div class=\"searchresults\">\n";
  const bool showStudies = page.Param("studuid").empty();  // a series is moved: into a study
  std::vector<std::string> modalities;
  while (list.GetCount() > 0) {
    ++patientCount;
    modalities.clear();
    TDatasetList group;
    page.GroupResultsByPatient(list, group, modalities);
    TDicomDataset& first = *group.GetItem(0);
    html += "      <div class=\"detaillistblock\">\n" + RenderMoveDestinationPatient(page, first, modalities);
    if (showStudies)
      html += "<div class=\"togglesymbol\" title=\"" +
              HtmlEscape(PacsAdminText(page, "Expand or collapse studies and series")) +
              "\"></div>\n<div class=\"studies\">\n" +
              RenderMoveDestinationStudies(page, group, PacsAdminValue(first, tagPatientName)) + "</div>\n";
    html += "      </div>\n";
  }
  return html + "      </div>\n";
}

void SearchMoveDestination(TPacsHtmlObject& page) {
  AnswerPacsPage(page, [&](std::string& html) {
    auto source = page.GetParamsQueryList();
    if (!source || source->GetCount() == 0) return;
    html += PacsAdminFormat(
        PacsAdminText(page, "<h2>Move DICOM study or series for Patient %s to other patient.</h2>"),
        PacsAdminPatientName(page, *source));
    // Only patient attributes are offered as search fields.
    page.LoadSearchFields("pacs");
    std::erase_if(page.SearchFields,
                  [](const std::string& t) { return !RISPatientDefinition().FindElement(HexToTag(t)); });
    page.FillSearchValuesFromParams();
    std::string errors;
    std::unique_ptr<TDatasetList> list;
    if (!page.SearchValues.empty()) list = page.GetMoveDestinationQueryList(page.Param("seruid").empty(), errors);
    const std::vector<std::string> hidden = {"studuid=" + page.Param("studuid"), "seruid=" + page.Param("seruid"),
                                             "backurl=" + page.Param("backurl")};
    html += page.GetSearchForm(page.BasePath + "pacs/searchmovedestination", errors, &hidden);
    int patientCount = 0;
    const std::string listHtml = list ? RenderMoveDestinationList(page, *list, patientCount) : "";
    std::string status = PacsAdminText(page, "%d patient(s) found");
    if (size_t at = status.find("%d"); at != std::string::npos) status.replace(at, 2, std::to_string(patientCount));
    html += "<div class=\"searchstatus\">" + HtmlEscape(status) + "</div>\n" + listHtml;
  });
}

// ---------------------------------------------------------------- confirmation

void AskMove(TPacsHtmlObject& page) {
  AnswerPacsPage(page, [&](std::string& html) {
    const std::string studyUID = page.Param("studuid"), seriesUID = page.Param("seruid"),
                      destPatID = page.Param("destserverpatis"), destStudyUID = page.Param("deststuduid");
    if (destPatID.empty()) return;
    auto source = page.GetParamsQueryList();
    if (!source || source->GetCount() == 0) return;
    std::string title = PacsAdminFormat(
        HtmlEscape(PacsAdminText(page, "Move DICOM study or series for Patient \"%s\" to Patient \"%s\".")),
        PacsAdminPatientName(page, *source));
    title = PacsAdminFormat(title, HtmlEscape(page.Param("destpatname")));
    std::string question;
    if (!studyUID.empty())
      question = PacsAdminFormat(
          PacsAdminText(page, "Should the study <b>%s</b> and all included series been moved?"), HtmlEscape(studyUID));
    if (!seriesUID.empty())
      question =
          PacsAdminFormat(PacsAdminText(page, "Should the series <b>%s</b> been moved?"), HtmlEscape(seriesUID));
    const std::string yesUrl = page.BasePath + "pacs/realmove?studuid=" + UrlEncode(studyUID) +
                               "&amp;seruid=" + UrlEncode(seriesUID) +
                               "&amp;destserverpatid=" + UrlEncode(destPatID) +
                               "&amp;deststuduid=" + UrlEncode(destStudyUID) +
                               "&amp;backurl=" + UrlEncode(page.Param("backurl"));
    html = PacsAskBox(title, question,
                      {{yesUrl, "btn-danger", PacsAdminText(page, "Yes")},
                       {page.BasePath + "pacs?" + HtmlEscape(page.Param("backurl")), "btn-primary",
                        PacsAdminText(page, "No")}});
  });
}

// ---------------------------------------------------------------- carrying out

// Every object of the series, however many, in row order: its instance row's id, its
// SOP Instance UID and its storage URL.
std::unique_ptr<TBaseDataList> SeriesInstanceFiles(TPacsHtmlObject& page, const std::string& seriesUID) {
  return page.DB->SelectDatasets(
      "SELECT i.id, i.dcm080018, se.urlpath||i.filename as url FROM DICOMINSTAN i inner join DICOMSERIES se on "
      "(i.dcm20000E = se.dcm20000E) where se.dcm20000E = :0 order by i.id",
      {seriesUID}, INT32_MAX);
}

// The storage URL of the instance row's file as its series row names it now; "" when
// the row is gone.
std::string CurrentFileURL(TPacsHtmlObject& page, const std::string& instanceID) {
  auto rows = page.DB->SelectDatasets(
      "SELECT se.urlpath||i.filename as url FROM DICOMINSTAN i inner join DICOMSERIES se on "
      "(i.dcm20000E = se.dcm20000E) where i.id = :0",
      {instanceID}, 1);
  return rows && rows->Count() ? rows->GetItem(0).GetItem(0).GetAsString() : "";
}

// Why the destination cannot take the move; "" when it can. The patient row must
// exist and be one the user's access rules show; a picked study must be a study of
// that patient the user can see.
std::string MoveTargetRefusal(TPacsHtmlObject& page, const std::string& destPatID, const std::string& destStudyUID) {
  if (destPatID.empty() || !page.DB->GetDatasetByID("patients", destPatID)) return "no destination patient";
  const bool fullRead = page.Session && page.Session->HasRight("pacs_fullread");
  if (!fullRead) {
    auto visible = page.GetJobItemQueryList("PatID=" + destPatID);
    if (!visible || visible->GetCount() == 0) return "destination patient not readable";
  }
  if (destStudyUID.empty()) return "";
  auto study = page.DB->GetDatasetByFields("study", {"dcm20000D"}, {destStudyUID});
  if (!study || study->FieldByName("serverpatid")->GetAsString() != destPatID)
    return "destination study not of the destination patient";
  if (!fullRead) {
    auto visible = page.GetJobItemQueryList("StudyUID=" + destStudyUID);
    if (!visible || visible->GetCount() == 0) return "destination study not readable";
  }
  return "";
}

void RealMove(TPacsHtmlObject& page) {
  const std::string studyUID = page.Param("studuid"), seriesUID = page.Param("seruid"),
                    destPatID = page.Param("destserverpatid");
  std::string message;
  if (studyUID.empty() && seriesUID.empty()) return RedirectPacsMessage(page, message);

  std::string destStudyUID = page.Param("deststuduid");
  std::string refusal = MoveTargetRefusal(page, destPatID, destStudyUID);
  if (refusal.empty() && !studyUID.empty() && destStudyUID == studyUID) refusal = "a study cannot move into itself";
  std::unique_ptr<TDicomDataset> patientData;
  if (refusal.empty()) {
    if (auto row = page.DB->GetDatasetByID("patients", destPatID))
      patientData = LoadDicomDatasetFromColumn(*row, "dicomdataset");
    if (!patientData) refusal = "destination patient without stored data";
  }
  // The moved series form a new study when no study was picked.
  if (destStudyUID.empty()) destStudyUID = CreateUID();

  // The move is recorded before its first copy and each series' step before it is
  // taken, so that the next start settles what a kill leaves (PacsMoveRecords.h).
  TPendingMove move;
  move.DestPatID = destPatID;
  move.DestStudyUID = destStudyUID;
  if (refusal.empty() && !page.StorageControler) refusal = "no storage";
  if (refusal.empty()) move.StudyExisted = page.DB->DatasetExists("study", {"dcm20000D"}, {destStudyUID});

  // A job of the source study, the destination study and the destination patient (whose
  // data the copies get): an edit or a delete of one of them is refused until the move
  // has ended, and a move that comes while one of those runs is refused before it copies
  // anything.
  std::unique_ptr<TKeyedJobs::TJob> job;
  std::string running;
  if (refusal.empty()) {
    job = StudyJobs().Begin(!studyUID.empty() ? "The move of study \"" + studyUID + "\" to another patient"
                                              : "The move of series \"" + seriesUID + "\" to another patient");
    std::string sourceStudy = studyUID;
    if (sourceStudy.empty())
      if (auto series = page.DB->GetDatasetByFields("dicomseries", {"dcm20000E"}, {seriesUID}))
        sourceStudy = series->FieldByName("dcm20000D")->GetAsString();
    std::vector<std::string> keys = {StudyJobKey(destStudyUID), PatientJobKey(destPatID)};
    if (!sourceStudy.empty()) keys.insert(keys.begin(), StudyJobKey(sourceStudy));
    for (const std::string& key : keys)
      if (!job->Hold(key, running)) break;
  }
  if (!running.empty()) {
    const std::string failure =
        !studyUID.empty() ? PacsAdminFormat(PacsAdminText(page, "Failed to move study \"%s\"."), studyUID)
                          : PacsAdminFormat(PacsAdminText(page, "Failed to move series \"%s\"."), seriesUID);
    return AnswerPacsJobRunning(page, PacsAdminText(page, "Move"), failure, running);
  }

  std::string leftCopies;
  TPacsSeriesWalk walk;
  bool ok = refusal.empty();
  if (ok)
    ok = WalkPacsSeries(page, false, walk, [&](TDicomDataset& series, TRepDataset& row) {
      const std::string uid = PacsAdminValue(series, tagSeriesInstanceUID);
      TStorageControler& storage = *page.StorageControler;
      TPacsSeriesCopy copy = MoveDicomSeriesToNewPatient(
          page, *patientData, destPatID, uid, destStudyUID, row.FieldByName("aetitle")->GetAsString(),
          [&](const std::string& copyUID, TDicomDataset& first) {
            const std::string folder = SeriesCopyFolderURL(*page.DB, storage, first, destPatID, destStudyUID, copyUID);
            if (folder.empty()) throw EPendingMove("The folder of the copy cannot be named.");
            move.Series.push_back({TSeriesMoveStep::Copying, uid, copyUID, folder});
            try {
              RecordPendingMove(storage, move);
            } catch (...) {
              move.Series.pop_back();  // nothing is copied
              throw;
            }
          });
      walk.Tried.insert(copy.NewSeriesUID);  // a copy is never moved again
      const bool recorded = !move.Series.empty() && move.Series.back().CopySeriesUID == copy.NewSeriesUID;
      bool moved = false;
      if (!recorded) {
        // Nothing was copied: a series without objects goes as it is.
        moved = copy.Complete && DeleteHeldPacsSeries(page, row.FieldByName("id")->GetAsString(), uid, false);
      } else {
        TSeriesMove& step = move.Series.back();
        if (copy.Complete) {
          // All its objects arrived: the source goes only now, once that is recorded.
          step.Step = TSeriesMoveStep::Copied;
          try {
            RecordPendingMove(storage, move);
          } catch (const std::exception& e) {
            step.Step = TSeriesMoveStep::Copying;
            ServerLog().Warning(std::string(kMoveLog) + "The move could not be recorded; the copy goes: " + e.what());
          }
        }
        const TSeriesMoveEnd end = SettleSeriesMove(*page.DB, storage, move, move.Series.size() - 1);
        moved = end == TSeriesMoveEnd::Moved;
        copy.CopiesLeft = end == TSeriesMoveEnd::Left;
      }
      copy.SourceLock.reset();  // the source is settled: the saves of the series go on
      if (moved) {
        AccessLog().Log(MoveUserID(page), page.RemoteIP, destPatID, copy.NewSeriesUID, "pacs", "main", atCreate);
        AccessLog().Log(MoveUserID(page), page.RemoteIP, PacsAdminValue(series, tagServerPatID), uid, "pacs", "main",
                        atDelete);
      }
      if (copy.CopiesLeft) leftCopies += (leftCopies.empty() ? "" : ", ") + copy.NewSeriesUID;
      return moved;
    });
  // A series left with its copy keeps the record: the next start settles it.
  if (leftCopies.empty()) ForgetPendingMove(move);
  if (!refusal.empty()) ServerLog().Warning(std::string(kMoveLog) + "Move refused: " + refusal + ".");
  ok = ok && walk.Any;  // a study or series the user cannot see does not move

  if (!studyUID.empty())
    message = PacsAdminFormat(
        PacsAdminText(page, ok ? "Study \"%s\" successfully moved." : "Failed to move study \"%s\"."), studyUID);
  else
    message = PacsAdminFormat(
        PacsAdminText(page, ok ? "Series \"%s\" successfully moved." : "Failed to move series \"%s\"."), seriesUID);
  if (!leftCopies.empty())
    message += " " + PacsAdminFormat(PacsAdminText(page, "Copies left at the destination: %s."), leftCopies);
  RedirectPacsMessage(page, message);
}

// The object file at url, loaded; nullptr when it cannot be read.
std::unique_ptr<TFileDicomDataset> LoadMoveSource(TPacsHtmlObject& page, const std::string& url) {
  auto in = page.StorageControler ? page.StorageControler->GetFileStream(url) : nullptr;
  if (!in) return nullptr;
  auto file = ReadIntoHugeStream(*in, kMoveMemoryLimit);
  auto dataset = std::make_unique<TFileDicomDataset>();
  dataset->LoadFromStream(*file, false);
  if (!PacsFileLoaded(*dataset) || dataset->GetCount() == 0) return nullptr;
  return dataset;
}

}  // namespace

void ClearPatientIDs(TDicomDataset& dataset) {
  for (uint32_t tag : {tagPatientID, tagIssuerOfPatientID, tagOtherPatientIDs, tagOtherPatientIDsSequence})
    if (TDataElement* e = dataset.FindElement(tag)) e->Clear();
}

void SetMoveSourceLockWait(std::chrono::milliseconds wait) { moveSourceLockWaitMs = static_cast<long>(wait.count()); }

TPacsSeriesCopy MoveDicomSeriesToNewPatient(TPacsHtmlObject& page, TDicomDataset& patientData,
                                            const std::string& destPatID, const std::string& seriesUID,
                                            const std::string& destStudyUID, const std::string& callingAETitle,
                                            const TBeforeFirstCopy& beforeFirstCopy) {
  TPacsSeriesCopy copy;
  copy.NewSeriesUID = CreateUID();
  std::set<std::string> copied;  // the SOP Instance UIDs of the source objects that have their copy
  // Copies every object the source holds now that has no copy yet; false at the first
  // that fails.
  auto copyNew = [&] {
    auto rows = SeriesInstanceFiles(page, seriesUID);
    for (size_t i = 0; i < rows->Count(); ++i) {
      const std::string sourceSOP = rows->GetItem(i).GetItem(1).GetAsString();
      if (copied.count(sourceSOP)) continue;
      std::string url = rows->GetItem(i).GetItem(2).GetAsString();
      auto dataset = LoadMoveSource(page, url);
      if (!dataset) {
        // The secondary store mover may have moved the series since the listing.
        const std::string current = CurrentFileURL(page, rows->GetItem(i).GetItem(0).GetAsString());
        if (!current.empty() && current != url) dataset = LoadMoveSource(page, url = current);
      }
      if (!dataset) {
        ServerLog().Warning(std::string(kMoveLog) + "MoveDicomSeriesToNewPatient - Failed to load data. URL: " + url);
        return false;
      }
      dataset->SetSOPInstanceUID(CreateUID());
      SetSingleValue(*dataset, tagStudyInstanceUID, destStudyUID);
      SetSingleValue(*dataset, tagSeriesInstanceUID, copy.NewSeriesUID);
      ClearPatientIDs(*dataset);
      dataset->Assign(patientData, dsaReplace);
      if (copied.empty() && beforeFirstCopy) beforeFirstCopy(copy.NewSeriesUID, *dataset);

      TSaveDicomData saver(*page.DB, *page.StorageControler);
      saver.SetCompress(Settings().GetDicomCompress());
      saver.SetAcceptDuplicatedInstances(Settings().GetDicomAcceptDuplicatedInstances());
      saver.SetCalculateFileHash(true);
      const TDimseStatus status = saver.SaveDicomDataset(*dataset, callingAETitle);
      if (status != DSSuccess) {
        ServerLog().WarningFmt(
            "[PacsHtmlObject] MoveDicomSeriesToNewPatient - No success while storing data. Status message: %s. SOP "
            "class UID: %s, SOP instance UID %s.",
            DimseStatusText[status], PacsAdminValue(*dataset, tagSOPClassUID).c_str(),
            PacsAdminValue(*dataset, tagSOPInstanceUID).c_str());
        return false;
      }
      if (saver.ServerPatID() != destPatID) {
        // The destination's identifiers led the saver to another patient.
        ServerLog().Warning(std::string(kMoveLog) + "MoveDicomSeriesToNewPatient - Object stored under patient " +
                            saver.ServerPatID() + " instead of " + destPatID + ".");
        return false;
      }
      copied.insert(sourceSOP);
    }
    return true;
  };
  bool failed = false;
  try {
    // The listed objects are copied while saves of the series go on; then, with the series
    // lock held exclusive, what they stored meanwhile. The lock waits for the saves that
    // have begun, those that come later wait for it.
    int lockTries = 0;
    while (!failed && !copy.SourceLock) {
      failed = !copyNew();
      if (failed) break;
      copy.SourceLock = SeriesLocks().LockExclusive(seriesUID, std::chrono::milliseconds(moveSourceLockWaitMs.load()));
      if (copy.SourceLock) {
        failed = !copyNew();
      } else if (++lockTries == kMoveSourceLockTries) {
        ServerLog().Warning(std::string(kMoveLog) + "MoveDicomSeriesToNewPatient - The series " + seriesUID +
                            " is being stored into; its move fails and its copies go.");
        failed = true;
      }
    }
  } catch (const std::exception& e) {
    ServerLog().Warning(std::string(kMoveLog) + "MoveDicomSeriesToNewPatient - Exception: " + e.what());
    failed = true;
  }
  copy.Complete = !failed;
  if (failed) copy.SourceLock.reset();
  return copy;
}

void RegisterPacsMovePages() {
  PacsExtensions().RegisterFunction("searchmovedestination", kPacsAdminCondition, SearchMoveDestination);
  PacsExtensions().RegisterFunction("askmove", kPacsAdminCondition, AskMove);
  PacsExtensions().RegisterFunction("realmove", kPacsAdminCondition, RealMove);
}

void UnregisterPacsMovePages() {
  for (const char* name : {"searchmovedestination", "askmove", "realmove"}) PacsExtensions().Unregister(name);
}

}  // namespace vexo
