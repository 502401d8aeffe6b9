/*
 * Folds patients stored in several rows under one name and birth date into the newest row. The job
 * walks the duplicate groups and, under the patient lock, gathers all changes of a group in one
 * set, which is written only after each older row has been worked in. The merged data set and the
 * known mapping keys are carried from one older row to the next, so that each sees what its
 * predecessors added. The web page lists the groups, starts the job and finds it again by the name
 * both share.
 */
#include "web/tools/MergePatients.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <mutex>

#include "base/Log.h"
#include "base/Rounding.h"
#include "base/StrUtils.h"
#include "db/DBInterface.h"
#include "db/DatasetDBMap.h"
#include "db/DatasetRecords.h"
#include "dicom/Anonymize.h"
#include "dicom/DicomDataset.h"
#include "dicom/PersonName.h"
#include "web/HtmlTables.h"
#include "web/HttpBody.h"
#include "web/HttpUtils.h"
#include "web/StringConvert.h"
#include "web/tools/PatientCleanup.h"

namespace vexo {

namespace {

// Page and job share this name: ShowDublPats asks for the progress under it, so a job created
// under another name would run unseen by the page.
constexpr const char* kMergeName = "mergedublicatedpatients";
constexpr const char* kLog = "[MergeDublicatedPatients] ";
constexpr const char* kGroupsSQL =
    "SELECT dcm100010, dcm100030, dcm100032, COUNT(*) FROM patients GROUP BY dcm100010, dcm100030, dcm100032 "
    "HAVING COUNT(*) > 1";
// The descending order picks the survivor: MergePatients keeps the first row and merges the later
// ones into it.
constexpr const char* kGroupRowsSQL =
    "select id from patients where (dcm100010 = :1) and (dcm100030 = cast(:2 as timestamp)) order by LASTUPDATE desc";

}  // namespace

// ---- the job ----------------------------------------------------------------------

void TMergePatientThread::Work() {
  // A group that fails ends the whole run: the exception leaves the loop and its text becomes the
  // job's message. The groups after it wait for another start.
  try {
    if (!db_) throw EVexoException("The job has no database.");
    auto groups = db_->SelectDatasets(kGroupsSQL, {}, INT32_MAX);
    const size_t count = groups->Count();
    for (size_t i = 0; i < count; ++i) {
      if (Terminated()) return;  // the server stops: the groups merged so far stay merged
      const TBaseDataset& group = groups->GetItem(i);
      const TRepDataItem& birth = group.GetItem(1);
      MergePatients(group.GetItem(0).GetAsString(), birth.HasValue ? birth.GetAsDateTime() : 0.0);
      // i counts from 0, so 4 groups give 0, 25, 50 and 75; the end is told by the message alone.
      SetProgress(static_cast<int>(RoundHalfEven(static_cast<double>(i) * 100.0 / static_cast<double>(count))));
    }
    SetMessage("Finished with merging of " + std::to_string(count) + " patients.");
  } catch (const std::exception& e) {
    SetMessage(std::string("Exception in TMergePatientThread.Execute. Message: ") + e.what());
  }
}

void TMergePatientThread::MergePatients(const std::string& name, TDateTime birthDate) {
  // A store meanwhile would attach its study to a row that is about to go.
  std::lock_guard<TOwnedRecursiveLock> lock(db_->PatientLock());
  auto rows = db_->SelectDatasets(kGroupRowsSQL, {name, FormatDateTime("yyyy-mm-dd hh:nn:ss", birthDate)}, INT32_MAX);
  SetMessage("Merging " + std::to_string(rows->Count()) + " datasets with patient name '" + name + "' and birtdate " +
             DateToStrEx(birthDate, DefaultFormatSettings) + ".");
  ServerLog().Info(kLog + Message());
  // The groups were listed before the lock was taken, so the rows may have changed since. They may
  // also be merged already: kGroupsSQL splits by dcm100032 too, while this query compares name and
  // birth date only, so a later group can find one row left.
  if (rows->Count() < 2) return;
  const std::string targetID = rows->GetItem(0).GetItem(0).GetAsString();
  auto targetRow = db_->GetDatasetByID("patients", targetID);
  if (!targetRow) return;
  auto targetDS = LoadDicomDatasetFromColumn(*targetRow, "dicomdataset");
  // With an empty data set the older rows' identifiers still have a place to go.
  if (!targetDS) targetDS = std::make_unique<TDicomDataset>();
  // The whole group is one write: every moved row, the survivor's data set and the
  // deletes of the older rows, or nothing.
  TDBWriteSet set;
  TPatientKeys targetKeys;
  auto maps = db_->GetDatasetsByFields("PatientIDMap", {"SERVERPATID"}, {targetID}, INT32_MAX);
  // The survivor's own mappings must be known before the first older row is merged; otherwise
  // MergeMappings would move a pair the survivor already has.
  for (size_t i = 0; i < maps->Count(); ++i) targetKeys.push_back(MapKey(maps->GetItem(i)));
  // Starts at 1, as row 0 is the survivor: for rows C, B, A, newest first, B and then A go into C.
  for (size_t k = 1; k < rows->Count(); ++k)
    MergeInto(set, targetID, rows->GetItem(k).GetItem(0).GetAsString(), *targetDS, targetKeys);
  ServerLog().Debug(std::string(kLog) + "DBPatRDS");
  // Read last: the survivor's row may have changed while the set was made.
  if (auto fresh = db_->GetDatasetByID("patients", targetID)) targetRow = std::move(fresh);
  targetRow->FieldByName("dicomdataset")->SetAsString(DatasetColumnBytes(*targetDS));
  set.Update("patients", *targetRow);
  if (!db_->Write(set))
    throw EVexoException("Failed to merge " + std::to_string(rows->Count() - 1) + " patients into " + targetID +
                         "; none of them was changed.");
}

// The line break keeps the parts apart: without it, ID "12" with issuer "3" and ID "1" with issuer
// "23" would both give "123".
std::string TMergePatientThread::MapKey(const TBaseDataset& map) {
  return map.FieldByName("DICOMHL7PATIENTID")->GetAsString() + '\n' + map.FieldByName("DICOMHL7ISSUER")->GetAsString();
}

// Only fills the set, targetDS and targetKeys. The database is read here but not changed until
// MergePatients writes the set.
void TMergePatientThread::MergeInto(TDBWriteSet& set, const std::string& targetID, const std::string& sourceID,
                                    TDicomDataset& targetDS, TPatientKeys& targetKeys) {
  // Studies first, each with its log line; their series and instances follow them.
  auto studies = db_->GetDatasetsByFields("study", {"SERVERPATID"}, {sourceID}, INT32_MAX);
  for (size_t i = 0; i < studies->Count(); ++i) {
    // The set is written after this result list is gone, so it gets a copy of its own.
    auto study = TBaseDataset::CreateCopy(studies->GetItem(i));
    ServerLog().Info(std::string(kLog) + "Move study " + study->FieldByName("DCM20000D")->GetAsString() +
                     " from patient " + sourceID + " to " + targetID);
    study->FieldByName("SERVERPATID")->SetAsString(targetID);
    set.Update("study", std::move(study));
  }
  ServerLog().Debug(std::string(kLog) + "Update Patient Tables");
  if (auto sourceRow = db_->GetDatasetByID("patients", sourceID))
    if (auto sourceDS = LoadDicomDatasetFromColumn(*sourceRow, "dicomdataset")) MergePatientIDs(targetDS, *sourceDS);
  ServerLog().Debug(std::string(kLog) + "Update PatientIDMap Tables");
  MergeMappings(set, targetID, sourceID, targetKeys);
  ServerLog().Debug(std::string(kLog) + "Update Other Tables");
  // STUDY is left out because the loop above has already put its rows into the set; a second pass
  // would add each update twice.
  for (const std::string& table : PatientReferenceTables(*db_))
    if (table != "STUDY") RepointPatientRows(*db_, set, table, sourceID, targetID);
  set.Delete("patients", sourceID);
}

// Example: the survivor has key A, the first older row has A and B, the second has B. The first
// row's A is deleted, its B moves and is recorded; the second row's B then counts as known and is
// deleted.
void TMergePatientThread::MergeMappings(TDBWriteSet& set, const std::string& targetID, const std::string& sourceID,
                                        TPatientKeys& targetKeys) {
  // A mapping the survivor has already (same ID, same issuer; also one an older row of
  // the group brought it in this set) goes; every other one moves, so that no
  // identifier of the source is lost.
  auto maps = db_->GetDatasetsByFields("PatientIDMap", {"SERVERPATID"}, {sourceID}, INT32_MAX);
  for (size_t i = 0; i < maps->Count(); ++i) {
    const TBaseDataset& map = maps->GetItem(i);
    const std::string key = MapKey(map);
    if (std::find(targetKeys.begin(), targetKeys.end(), key) != targetKeys.end()) {
      set.Delete("PatientIDMap", map.GetItem(0).GetAsString());
      continue;
    }
    targetKeys.push_back(key);
    auto row = TBaseDataset::CreateCopy(map);
    row->FieldByName("SERVERPATID")->SetAsString(targetID);
    set.Update("PatientIDMap", std::move(row));
  }
}

// ---- the page ---------------------------------------------------------------------

TMergeDublicatedPatientsHtmlObject::TMergeDublicatedPatientsHtmlObject(TDynamicHtmlObject* parent)
    : TBasicQueryHtmlObject(parent) {
  Name = kMergeName;
}

THtmlObjectErrors TMergeDublicatedPatientsHtmlObject::CallFunctionAndSetResultType(const std::string& functionName) {
  // "askmergepats" and "realmergepats" are accepted and answer nothing.
  return CallToolFunction(*this, functionName,
                          {{"", [this] { ShowDublPats(); }},
                           {"showdublpats", [this] { ShowDublPats(); }},
                           {"showalldubicates", [this] { ShowAllDublicates(); }},
                           {"askmergepats", nullptr},
                           {"realmergepats", nullptr}},
                          "");
}

// Three states, tested in this order: a listed job shows its progress, a plain visit the
// introduction, and a=start creates the job. Reloading the start address during a run therefore
// shows the progress box instead of creating another job.
void TMergeDublicatedPatientsHtmlObject::ShowDublPats() {
  const bool startAsked = ToolParam(*this, "a") == "start";
  int progress = 0;
  std::string message;
  std::string html = "      <div class=\"adminwelcome\">\n      <h1>" + HtmlEscape(T("Merge dublicated Patients")) +
                     "</h1>\n      </div>\n";
  if (MaintenanceThreadManager().GetThreadProgress(kMergeName, progress, message)) {
    html += JobProgressBox(T("Convertion is running."), T("Progress"), progress, T("Message"), message);
  } else if (!startAsked) {
    html += "      <div class=\"alert alert-info\" style=\"min-width: 80%\">\n        <p>" +
            HtmlEscape(T("This tool will merge all patients who have the same name and birthdate.")) + "\n        " +
            HtmlEscape(T("The name must excactly match, Upper- or lowercase writing is ignored.")) + "\n        " +
            HtmlEscape(T("Klick the link to start the merger.")) + "</p>\n";
    const std::pair<const char*, const char*> links[] = {
        {"admin/tools/mergedublicatedpatients/showalldubicates", "List all duplicated Patients"},
        {"admin/tools/mergedublicatedpatients?a=start", "Start Patient Merger"}};
    for (const auto& [path, caption] : links)
      html += "        <div class=\"navlink\">\n          <a href=\"" + HtmlEscape(BasePath + path) + "\">" +
              HtmlEscape(T(caption)) + "</a>\n        </div>\n";
    html += "      </div>\n";
  } else {
    auto job = std::make_shared<TMergePatientThread>(kMergeName);
    job->SetDB(DB);
    // The result is not needed: if another request listed a job of this name after the check
    // above, this one is dropped unstarted and the other does the work.
    StartJobIfAbsent(job);
    html += "      <div class=\"alert alert-info\" style=\"min-width: 80%\">\n         <p><b>" +
            HtmlEscape(T("Starting ...")) + "</b></p>\n      </div>\n";
  }
  AnswerToolPage(*this, html);
}

void TMergeDublicatedPatientsHtmlObject::ShowAllDublicates() {
  auto groups = DB->SelectDatasets(kGroupsSQL, {}, INT32_MAX);
  const std::string pattern = Setting("global.personname");
  for (size_t i = 0; i < groups->Count(); ++i) {
    // Changed in place, so that the table, which is built on this same result, shows the formatted
    // name. The grouping is already done and not affected.
    TRepDataItem& name = groups->GetItem(i).GetItem(0);
    name.SetAsString(FormatPersonName(name.GetAsString(), pattern));
  }
  TAdminTable table(groups.get());
  table.SetLanguage(Language);
  table.SetCssClass("managetable");
  table.SetBaseUrl(BasePath);
  table.SetFormatSettings(FormatSettings);
  table.SetTitle(HtmlEscape(T("All dublicated Patients")));
  table.AddColumn("Patient's Name", "dcm100010", false, false);
  table.AddColumn("Birthdate", "dcm100030", false, false);
  table.AddColumn("Count", "count", false, false);
  AnswerToolPage(*this, table.GetHtml());
}

}  // namespace vexo
