#include "storage/OldDataRemover.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <exception>

#include "db/DBInterface.h"
#include "base/Log.h"
#include "base/StorageControler.h"
#include "storage/FileStorePaths.h"
#include "storage/KeyedLocks.h"

namespace vexo {

namespace {

constexpr int kRemoverSeriesLimit = 10000;
constexpr int kRemoverOldRowLimit = 100000;
constexpr double kRemoverRecentDays = 1.0 / 24.0;

// The tables whose rows keep a patient alive, in the order they are asked.
const char* const kPatientDataTables[] = {"STUDY", "PATIENTINVITATION", "MPPS", "IMAGSERVREQU", "GPSPS", "GPPPS"};
// The tables cleaned by age.
const char* const kRemoverAgedTables[] = {
    "ACCESSLIST", "DICOMREFERENCE", "GPPPS",        "GPSPS",          "SCHEPROCSTEP",       "REQUESPROCED",
    "IMAGSERVREQU", "MPPS",         "PATIENTINVITATION", "PHYSICAPPOIN", "ROUTINGSTATUS",   "SERVICEPISOD",
    "SESSIONS",   "VISIT",          "WORKLISTINPUTDATA", "WORKLISTSTATUS", "SYS_REP_DELETE"};

}  // namespace

TOldDataRemover::TOldDataRemover(TDBInterface& db, TStorageControler& storage)
    : TStorageJob(), db_(db), storage_(storage) {
  SetName("OldDataRemover");
}

TOldDataRemover::~TOldDataRemover() {
  Terminate();
  WaitFor();
}

int TOldDataRemover::DiskUsage(const std::string& path) {
  int64_t freeBytes = -1, totalBytes = -1;
  GetDiskSpace(path, freeBytes, totalBytes);
  if (freeBytes < 0 || totalBytes <= 0) return 0;
  // nearbyint under the default rounding mode: halves go to the even neighbour.
  return static_cast<int>(std::nearbyint(100.0 - static_cast<double>(freeBytes) * 100.0 / totalBytes));
}

int TOldDataRemover::GetDiskUsage() const { return probe_ ? probe_(storagePath_) : DiskUsage(storagePath_); }

void TOldDataRemover::Execute() {
  while (!Terminated()) {
    try {
      if (GetDiskUsage() >= threshold_) RemoveByThreshold();
      if (olderThanDays_ > 0) RemoveByAge();
    } catch (const std::exception& e) {
      ServerLog().Error(std::string("[OldDataRemover] An exception occured in TOldDataRemover.Execute. Message: ") +
                        e.what());
      if (BackOff()) break;
      continue;
    }
    if (Pause(kPassIntervalMs)) break;
  }
}

void TOldDataRemover::RemoveByThreshold() {
  storage_.PurgeDeletedFiles(Clock().Now() - kPurgeAfterDays);
  auto series = db_.SelectDatasets("select * from dicomseries order by lastupdate asc", {}, kRemoverSeriesLimit);
  for (size_t i = 0; i < series->Count() && !Terminated(); ++i) {
    RemoveSeries(series->GetItem(i));
    if (GetDiskUsage() < threshold_) break;
  }
}

void TOldDataRemover::RemoveByAge() {
  const TDateTime cutoff = Clock().UtcNow() - olderThanDays_;
  // One stored into since the cutoff stays.
  const std::string at = JobTimestamp(cutoff);
  auto series = db_.SelectDatasets(
      "select * from dicomseries se where se.lastupdate < cast(:1 as timestamp) and " + SeriesUnchangedSinceSQL(2) +
          " order by se.lastupdate",
      {at, at}, kRemoverSeriesLimit);
  for (size_t i = 0; i < series->Count() && !Terminated(); ++i) RemoveSeries(series->GetItem(i));
  if (series->Count() > 0) RemoveOldRows(cutoff);
}

void TOldDataRemover::RemoveSeries(const TBaseDataset& listed) {
  const TDateTime lastUpdate = JobTime(listed, "lastupdate");
  const std::string seriesUID = RowFieldText(listed, "dcm20000e");
  const TDateTime recent = Clock().UtcNow() - kRemoverRecentDays;
  if (lastUpdate >= recent) return;  // may still receive instances
  try {
    // The saves of the series that have begun end first; those that come meanwhile wait
    // for the removal and then make the series anew.
    auto seriesLock = SeriesLocks().LockExclusive(seriesUID, lockWait_);
    if (!seriesLock) {
      ServerLog().InfoFmt("[OldDataRemover] Series \"%s\" is being stored into; it is looked at again at a later "
                          "pass.",
                          LogValue(seriesUID).c_str());
      return;
    }
    // The series as it is now that no save of it runs: a series is as old as its newest
    // object, and one that changed within the last hour stays.
    auto series = db_.GetDatasetByID("DICOMSERIES", RowFieldText(listed, "id"));
    if (!series) return;  // deleted meanwhile
    auto instances = db_.SelectDatasets("select id, lastupdate from dicominstan where dcm20000e = :1", {seriesUID},
                                        INT32_MAX);
    TDateTime newest = JobTime(*series, "lastupdate");
    for (size_t i = 0; i < instances->Count(); ++i)
      newest = std::max(newest, JobTime(instances->GetItem(i), "lastupdate"));
    if (newest >= recent) return;
    const std::string url = RowFieldText(*series, "urlpath");
    const std::string outside = storage_.PlaceOutsideStorage(url);
    if (!outside.empty()) {
      // A folder that leads out of the storage (a link put in its place) is never
      // deleted; the rows stay, so the series stays in view until someone looks.
      ServerLog().WarningFmt(
          "[OldDataRemover] Skipped series \"%s\": its folder \"%s\" lies outside every storage location.",
          LogValue(seriesUID).c_str(), LogValue(outside).c_str());
      return;
    }
    if (!storage_.DeleteDirectory(url)) {
      ServerLog().Warning("[OldDataRemover] Failed to delete a dicom series.");
      return;
    }
    for (size_t i = 0; i < instances->Count(); ++i)
      db_.DeleteDataset("DICOMINSTAN", instances->GetItem(i).GetItem(0).GetAsString());
    db_.DeleteDataset("DICOMSERIES", RowFieldText(*series, "id"));
    // Written once the series is gone, so that the log names only what was removed, with
    // the time its last object came.
    ServerLog().InfoFmt("[OldDataRemover] Deleting series from \"%s\" with uid \"%s\".",
                        JobTimestamp(newest).c_str(), LogValue(seriesUID).c_str());

    // Whether another series keeps the study is asked holding the study's lock, so that
    // no save adds a series to a study whose row goes.
    const std::string studyUID = RowFieldText(*series, "dcm20000d");
    if (db_.DatasetExists("DICOMSERIES", {"DCM20000D"}, {studyUID})) return;
    auto studyLock = StudyLocks().LockExclusive(studyUID, lockWait_);
    if (!studyLock) {
      ServerLog().InfoFmt("[OldDataRemover] Study \"%s\" is being stored into; its row stays.",
                          LogValue(studyUID).c_str());
      return;
    }
    if (db_.DatasetExists("DICOMSERIES", {"DCM20000D"}, {studyUID})) return;
    auto study = db_.GetDatasetByField("STUDY", "DCM20000D", studyUID);
    if (!study) throw EVexoException("Study \"" + studyUID + "\" not found.");
    const std::string serverPatID = RowFieldText(*study, "serverpatid");
    db_.DeleteDataset("STUDY", study->GetItem(0).GetAsString());
    if (!serverPatID.empty() && !PatientHasData(serverPatID)) DeletePatient(serverPatID);
  } catch (const std::exception& e) {
    ServerLog().Error(std::string("[OldDataRemover] Exception while removing old date. Message: ") + e.what());
  }
}

bool TOldDataRemover::PatientHasData(const std::string& serverPatID) {
  for (const char* table : kPatientDataTables)
    if (db_.DatasetExists(table, {"SERVERPATID"}, {serverPatID})) return true;
  return false;
}

void TOldDataRemover::DeletePatient(const std::string& serverPatID) {
  db_.DeleteDataset("PATIENTS", serverPatID);
  auto map = db_.GetDatasetsByField("PATIENTIDMAP", "SERVERPATID", serverPatID, kRemoverSeriesLimit);
  for (size_t i = 0; i < map->Count(); ++i) db_.DeleteDataset("PATIENTIDMAP", map->GetItem(i).GetItem(0).GetAsString());
}

void TOldDataRemover::RemoveOldRows(TDateTime cutoff) {
  // Rows of the other tables go at twice the age limit.
  const std::vector<std::string> limit = {JobTimestamp(cutoff - olderThanDays_)};
  for (const char* table : kRemoverAgedTables) {
    if (Terminated()) return;
    if (!db_.CreateDataset(table)) continue;  // a table this schema does not have
    auto rows = db_.SelectDatasets(std::string("select id from ") + table +
                                       " where lastupdate < cast(:1 as timestamp)",
                                   limit, kRemoverOldRowLimit);
    for (size_t i = 0; i < rows->Count(); ++i) db_.DeleteDataset(table, rows->GetItem(i).GetItem(0).GetAsString());
  }
  auto patients =
      db_.SelectDatasets("select id from patients where lastupdate < cast(:1 as timestamp)", limit, kRemoverOldRowLimit);
  for (size_t i = 0; i < patients->Count() && !Terminated(); ++i) {
    const std::string id = patients->GetItem(i).GetItem(0).GetAsString();
    if (!id.empty() && !PatientHasData(id)) DeletePatient(id);
  }
}

}  // namespace vexo
