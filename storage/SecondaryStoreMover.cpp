#include "storage/SecondaryStoreMover.h"

#include <climits>
#include <exception>
#include <iterator>

#include "db/DBInterface.h"
#include "base/Log.h"
#include "base/StorageControler.h"
#include "storage/FileStorePaths.h"

namespace vexo {

namespace {

constexpr int kMoverBatch = 100;
constexpr int kMoverInstanceLimit = 10000;
// "file:{P:" + four-character path identifier + "}": what comes before the relative path.
constexpr size_t kMoverSchemeLength = 8;
constexpr size_t kMoverIDLength = 4;

}  // namespace

TSecondaryStoreMover::TSecondaryStoreMover(TDBInterface& db, TStorageControler& storage)
    : TStorageJob(), db_(db), storage_(storage) {
  SetName("SecondaryStoreMover");
}

TSecondaryStoreMover::~TSecondaryStoreMover() {
  Terminate();
  WaitFor();
}

bool TSecondaryStoreMover::LoadPathIDs() {
  primaryPath_ = GetPrimaryFileStorePath(db_);
  primaryPathID_ = primaryPath_.empty() ? std::string() : GetFileStorePathID(db_, primaryPath_);
  secondaryPath_ = GetSecondaryFileStorePath(db_);
  secondaryPathID_ = secondaryPath_.empty() ? std::string() : GetFileStorePathID(db_, secondaryPath_);
  if (primaryPathID_.empty() || secondaryPathID_.empty()) {
    ServerLog().Warning("Failed to load path ids.");
    return false;
  }
  return true;
}

void TSecondaryStoreMover::Execute() {
  try {
    if (!LoadPathIDs()) return;
  } catch (const std::exception& e) {
    ServerLog().Error(std::string("[SecondaryStoreMover] Exception in TSecondaryStoreMover.Execute. Message: ") +
                      e.what());
    return;
  }
  bool moved = false;
  while (!Terminated()) {
    try {
      if (!moved && Pause(passIntervalMs_)) break;
      moved = MovePass();
    } catch (const std::exception& e) {
      ServerLog().Error(std::string("[SecondaryStoreMover] Exception in TSecondaryStoreMover.Execute. Message: ") +
                        e.what());
      moved = false;
      if (BackOff()) break;
    }
  }
}

bool TSecondaryStoreMover::MovePass() {
  const TDateTime now = Clock().UtcNow();
  auto rows = db_.SelectDatasets(
      "select id, urlpath, dcm20000E from dicomseries where (lastupdate < cast(:1 as timestamp)) and (pathid = :2) "
      "order by lastupdate desc",
      {JobTimestamp(now - moveToSecondaryDays_), primaryPathID_}, kMoverBatch);
  ServerLog().DebugFmt("[SecondaryStoreMover] Found %d series to be moved to secondary storage.",
                       static_cast<int>(rows->Count()));
  bool moved = false;
  // Failed series whose retry delay has passed are tried again.
  for (auto it = failedAt_.begin(); it != failedAt_.end();)
    it = now - it->second >= retryDelayDays_ ? failedAt_.erase(it) : std::next(it);
  // The rows are the most recently changed of the old series: the oldest goes first.
  for (size_t i = rows->Count(); i-- > 0 && !Terminated();) {
    const TBaseDataset& row = rows->GetItem(i);
    const std::string id = RowFieldText(row, "id");
    if (failedAt_.count(id)) continue;
    if (MoveSeries(id, RowFieldText(row, "urlpath"))) {
      moved = true;
    } else {
      failedAt_[id] = now;
      ServerLog().WarningFmt("Failed to move series with uid \"%s\".", RowFieldText(row, "dcm20000e").c_str());
    }
  }
  return moved;
}

bool TSecondaryStoreMover::MoveSeries(const std::string& seriesID, const std::string& oldURL) {
  // Only the path identifier changes; the relative folder stays.
  const size_t idEnd = kMoverSchemeLength + kMoverIDLength;
  if (oldURL.size() <= idEnd + 1 || oldURL.compare(0, kMoverSchemeLength, "file:{P:") != 0 || oldURL[idEnd] != '}') {
    ServerLog().Error("[SecondaryStoreMover] Unexpected series URL \"" + oldURL + "\".");
    return false;
  }
  std::string newURL = oldURL.substr(0, kMoverSchemeLength) + secondaryPathID_ + oldURL.substr(idEnd);
  if (newURL.back() != '/') newURL += '/';
  ServerLog().DebugFmt("[SecondaryStoreMover] Trying to move series to \"%s\".", newURL.c_str());

  bool ok = true;
  auto files = db_.SelectDatasets(
      "SELECT se.urlpath||i.filename as url, i.dcm080016, i.dcm080018, i.lastupdate, se.DCM080031 from dicomseries se "
      "inner join DICOMINSTAN i on (i.dcm20000E = se.dcm20000E) where se.id = :1 order by i.lastupdate asc",
      {seriesID}, kMoverInstanceLimit);
  for (size_t i = 0; i < files->Count(); ++i) {
    const std::string url = RowFieldText(files->GetItem(i), "url");
    if (!storage_.CopyFile(url, newURL + url.substr(url.rfind('/') + 1))) {
      ServerLog().Error("[SecondaryStoreMover] Failed to copy file.");
      ok = false;
    }
  }
  if (ok) {
    auto series = db_.GetDatasetByID("DICOMSERIES", seriesID);
    if (!series) {
      ServerLog().Error("[SecondaryStoreMover] Failed to find dataset.");
      ok = false;
    } else {
      const std::string preview = RowFieldText(*series, "preview");
      if (!preview.empty()) {
        std::string url = RowFieldText(*series, "urlpath");
        if (url.empty() || url.back() != '/') url += '/';
        if (!storage_.CopyFile(url + preview, newURL + preview))
          ServerLog().Warning("[SecondaryStoreMover] Failed to copy preview file.");
      }
      series->FieldByName("pathid")->SetAsString(secondaryPathID_);
      series->FieldByName("urlpath")->SetAsString(newURL);
      if (!db_.UpdateDataset("DICOMSERIES", *series)) {
        ServerLog().Error("[SecondaryStoreMover] Failed to update dataset.");
        ok = false;
      }
    }
  }
  if (ok) return storage_.DeleteDirectory(oldURL);
  storage_.DeleteDirectory(newURL);  // no partial copy stays behind
  return false;
}

}  // namespace vexo
