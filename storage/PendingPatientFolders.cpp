#include "storage/PendingPatientFolders.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/Crypto.h"
#include "base/FileUtils.h"
#include "base/Log.h"
#include "base/StorageControler.h"
#include "base/StrUtils.h"
#include "db/DBInterface.h"
#include "dicom/Uid.h"
#include "storage/StorageRules.h"

namespace vexo {

namespace {

constexpr const char* kRecordFolder = "NEWPATIENTS";

std::string RecordFolder(const std::string& baseDir) { return WithTrailingSlash(baseDir) + kRecordFolder; }

// One record per folder: a patient's objects may differ in the family name, and so in
// the folder above the patient's.
std::string RecordPath(const std::string& baseDir, const std::string& serverPatID, const std::string& folderURL) {
  return RecordFolder(baseDir) + "/" + EscapePatientIDForPath(serverPatID) + "-" +
         SHA256Hex(folderURL).substr(0, 16);
}

// The patient's folder as a local path; "" unless folderURL names one (its last part the
// patient's record ID), so that nothing else is ever removed as one.
std::string LocalPatientFolder(TStorageControler& storage, const std::string& serverPatID,
                               const std::string& folderURL) {
  const std::string local = ExcludeTrailingSlash(storage.GetLocalFileName(folderURL));
  const size_t slash = local.rfind('/');
  if (serverPatID.empty() || slash == std::string::npos ||
      local.substr(slash + 1) != EscapePatientIDForPath(serverPatID))
    return std::string();
  return local;
}

// Whether an instance row names a file in the patient's folder (local: its local path):
// a series row that points at one of the series folders below it (<study>/<series>/) and
// has an instance row. After a merge, the series of a patient whose row is gone keep their
// folder. Only the series folders there are looked up, each by its UID where the folder's
// name is one (the usual case, an indexed read), so that a save's settle costs a query.
bool InstanceRowsNameFilesIn(TDBInterface& db, const std::string& folderURL, const std::string& local) {
  std::error_code ec;
  for (auto study = std::filesystem::directory_iterator(local, ec);
       !ec && study != std::filesystem::directory_iterator(); study.increment(ec)) {
    if (!study->is_directory(ec)) continue;
    std::error_code sec;
    for (auto series = std::filesystem::directory_iterator(study->path(), sec);
         !sec && series != std::filesystem::directory_iterator(); series.increment(sec)) {
      if (!series->is_directory(sec)) continue;
      const std::string uid = series->path().filename().string();
      const std::string bare = WithTrailingSlash(folderURL) + study->path().filename().string() + "/" + uid;
      const bool byUID = IsValidUID(uid);
      std::vector<std::string> params{bare + "/", bare};
      if (byUID) params.insert(params.begin(), uid);
      const std::string sql = std::string("select first 1 se.id from dicomseries se where ") +
                              (byUID ? "se.dcm20000e = :uid and " : "") +
                              "(se.urlpath = :url or se.urlpath = :bare) and exists (select 1 from dicominstan i "
                              "where i.dcm20000e = se.dcm20000e)";
      if (db.SelectDatasetsReadOnly(sql, params, 1)->Count() > 0) return true;
    }
    if (sec) throw EVexoException("the folder " + study->path().string() + " cannot be read: " + sec.message());
  }
  if (ec && ec != std::errc::no_such_file_or_directory)
    throw EVexoException("the folder " + local + " cannot be read: " + ec.message());
  return false;
}

// The record's file name, from its text.
std::string RecordName(const std::string& serverPatID, const std::string& folderURL) {
  const std::string path = RecordPath("", serverPatID, folderURL);
  return path.substr(path.rfind('/') + 1);
}

}  // namespace

std::string StoredPatientRecordBase(const TStorageControler& storage) {
  const std::string root = storage.GetLocalFileName(storage.BuildURL(""));
  return root.empty() ? root : WithTrailingSlash(root);
}

bool RecordPendingPatientFolder(const std::string& baseDir, const std::string& serverPatID,
                                const std::string& folderURL) {
  const std::string path = RecordPath(baseDir, serverPatID, folderURL);
  const std::string text = serverPatID + "\n" + folderURL;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::symlink(text.c_str(), path.c_str()) == 0 || errno == EEXIST) return true;
    if (errno != ENOENT || !ForceDirectories(RecordFolder(baseDir))) break;
  }
  ServerLog().WarningFmt("[SaveDicomData] The folder \"%s\" of a new patient could not be recorded: %s.",
                         folderURL.c_str(), std::strerror(errno));
  return false;
}

void ForgetPendingPatientFolder(const std::string& baseDir, const std::string& serverPatID,
                                const std::string& folderURL) {
  ::unlink(RecordPath(baseDir, serverPatID, folderURL).c_str());
}

bool SettlePendingPatientFolder(TDBInterface& db, TStorageControler& storage, const std::string& baseDir,
                                const std::string& serverPatID, const std::string& folderURL, bool* removedFolder) {
  bool removed = false;
  if (removedFolder) *removedFolder = false;
  const std::string local = LocalPatientFolder(storage, serverPatID, folderURL);
  if (!local.empty() && !db.GetDatasetByID("Patients", serverPatID)) {
    if (InstanceRowsNameFilesIn(db, folderURL, local)) {
      ServerLog().WarningFmt("[SaveDicomData] The folder \"%s\" recorded for a new patient is kept: the patient has "
                             "no row, but instance rows name files in it.",
                             local.c_str());
    } else {
      // Other imports of the patient (one batch) may remove it at the same time.
      std::error_code ec;
      for (int attempt = 0; attempt < 3 && std::filesystem::exists(local, ec); ++attempt)
        removed = std::filesystem::remove_all(local, ec) > 0 || removed;
      if (std::filesystem::exists(local, ec)) {
        ServerLog().WarningFmt("[SaveDicomData] The folder \"%s\" of a patient that was never written could not be "
                               "removed: %s.",
                               local.c_str(), ec.message().c_str());
        return false;
      }
      if (removed)
        ServerLog().InfoFmt("[SaveDicomData] Removed the folder \"%s\" of a patient that was never written.",
                            local.c_str());
    }
  }
  ForgetPendingPatientFolder(baseDir, serverPatID, folderURL);
  if (removedFolder) *removedFolder = removed;
  return true;
}

void RemoveEmptyRecordFolder(const std::string& baseDir) { ::rmdir(RecordFolder(baseDir).c_str()); }

int SettlePendingPatientFolders(TDBInterface& db, TStorageControler& storage, const std::string& baseDir) {
  const std::string folder = RecordFolder(baseDir);
  std::vector<std::string> records;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        records.push_back(folder + "/" + e->d_name);
    ::closedir(d);
  }
  int removed = 0;
  for (const std::string& record : records) {
    std::vector<char> text(8192);
    const ssize_t n = ::readlink(record.c_str(), text.data(), text.size());
    const std::vector<std::string> parts =
        Split(std::string(text.data(), n > 0 ? static_cast<size_t>(n) : 0), '\n');
    if (n <= 0 || static_cast<size_t>(n) >= text.size() || parts.size() != 2) {
      ServerLog().WarningFmt("[SaveDicomData] The record \"%s\" of a new patient's folder cannot be read; it is "
                             "removed.",
                             record.c_str());
      ::unlink(record.c_str());
      continue;
    }
    // Acted on, a record under another name than its text makes would stay for ever, and
    // no save ever wrote one.
    if (record.substr(record.rfind('/') + 1) != RecordName(parts[0], parts[1])) {
      ServerLog().WarningFmt("[SaveDicomData] The record \"%s\" of a new patient's folder does not match its text; "
                             "it is removed, and the folder \"%s\" is left as it is.",
                             record.c_str(), parts[1].c_str());
      ::unlink(record.c_str());
      continue;
    }
    try {
      bool gone = false;
      SettlePendingPatientFolder(db, storage, baseDir, parts[0], parts[1], &gone);
      removed += gone;
    } catch (const std::exception& e) {
      ServerLog().Warning(std::string("[SaveDicomData] Settling the new patient's folder \"") + parts[1] +
                          "\" failed: " + e.what());
    }
  }
  RemoveEmptyRecordFolder(baseDir);
  return removed;
}

}  // namespace vexo
