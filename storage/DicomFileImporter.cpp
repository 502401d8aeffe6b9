#include "storage/DicomFileImporter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include "db/AccessLog.h"
#include "dicom/DimseStatus.h"
#include "dicom/Stream.h"
#include "base/FileUtils.h"
#include "base/Log.h"
#include "base/StorageControler.h"
#include "storage/DirectoryMonitor.h"
#include "storage/SaveDicomData.h"
#include "storage/StorageRules.h"

namespace vexo {

namespace {
constexpr const char* kImporterLog = "[AutoImporter] ";

std::string ImporterQuoted(const std::string& s) { return "\"" + s + "\""; }

// The file opened read-only as a stream; throws when it cannot be opened.
std::unique_ptr<TFileStream> OpenImportFile(const std::string& fileName) {
  int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw EVexoException(std::strerror(errno));
  return std::make_unique<TFileStream>(fd);
}
void DeleteImportFile(const std::string& fileName) {
  if (::unlink(fileName.c_str()) == 0) {
    ServerLog().Debug(std::string(kImporterLog) + "Deleted DICOM file " + ImporterQuoted(fileName) + ".");
  } else {
    ServerLog().Warning(std::string(kImporterLog) + "Failed to delete DICOM file " + ImporterQuoted(fileName) +
                        ". Message: " + std::strerror(errno));
  }
}
}  // namespace

TCommonDicomFileImporter::TCommonDicomFileImporter(TDBInterface& db, TStorageControler& storage, std::string workDir,
                                                   bool storeFailed)
    : TThread(), db_(db), storage_(storage), workDir_(WithTrailingSlash(std::move(workDir))), storeFailed_(storeFailed) {
  SetName("DicomImporter");
}

TCommonDicomFileImporter::~TCommonDicomFileImporter() {
  Terminate();
  WaitFor();
}

void TCommonDicomFileImporter::Execute() {
  TDirectoryMonitor monitor;
  monitor.SetDirectory(workDir_);
  std::vector<std::string> files;  // ready in the current pass
  monitor.SetOnNewFile([&files](const std::string& fileName) { files.push_back(fileName); });
  bool ready = false;
  bool busy = false;  // the last pass imported files
  while (!Terminated()) {
    try {
      if (!ready) {
        if (!ForceDirectories(workDir_ + "FAILED") || !ForceDirectories(workDir_ + "TEMP"))
          throw EVexoException("Unable to create the folders FAILED and TEMP in " + workDir_);
        ready = true;
      }
      if (!busy || !PassesBackToBack()) SleepFor(pollMs_);
      if (Terminated()) break;
      files.clear();
      monitor.Update();
      busy = !files.empty();
      ImportAll(files);
    } catch (const std::exception& e) {
      ServerLog().Error(std::string(kImporterLog) + "Import pass failed. Message: " + e.what());
      SleepFor(backoffMs_);  // a lasting fault must not spin
    }
  }
}

void TCommonDicomFileImporter::ImportAll(const std::vector<std::string>& files) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; !Terminated() && (i = next++) < files.size();) {
      try {
        HandleNewFile(files[i]);
      } catch (const std::exception& e) {  // the file stays where it is, for the next start
        ServerLog().Error(std::string(kImporterLog) + "Import of " + ImporterQuoted(files[i]) +
                          " failed. Message: " + e.what());
      }
    }
  };
  std::vector<std::thread> helpers;
  for (size_t n = 1; n < std::min(files.size(), static_cast<size_t>(workers_)); ++n) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error& e) {  // fewer threads, not no import
      ServerLog().Warning(std::string(kImporterLog) + "No further import worker: " + e.what());
      break;
    }
  }
  work();
  for (std::thread& t : helpers) t.join();
}

void TCommonDicomFileImporter::HandleNewFile(const std::string& fileName) {
  if (ImportFile(fileName)) {
    ServerLog().Debug(std::string(kImporterLog) + "Imported DICOM file " + ImporterQuoted(fileName) + ".");
    if (!FileExists(fileName)) return;
    DeleteImportFile(fileName);
    return;
  }
  if (KeepFailedFile()) {
    const std::string failedDir = WithTrailingSlash(ExtractFileDir(fileName)) + "FAILED";
    const std::string target = failedDir + "/" + fileName.substr(fileName.rfind('/') + 1);
    if (RenameNoReplace(fileName, target)) {  // an earlier failure of that name is kept too
      ServerLog().Debug(std::string(kImporterLog) + "Moved DICOM file " + ImporterQuoted(fileName) + " to directory " +
                        ImporterQuoted(failedDir) + ".");
    } else {
      ServerLog().Warning(std::string(kImporterLog) + "Failed to move DICOM file " + ImporterQuoted(fileName) +
                          " to directory " + ImporterQuoted(failedDir) + ".");
    }
    return;
  }
  DeleteImportFile(fileName);
}

bool TCommonDicomFileImporter::FinishImport(TSaveDicomData& saver, TDimseStatus status, const std::string& fileName,
                                            const std::string& module) {
  if (status != DSSuccess) {
    const int index = status < kDimseStatusCount ? status : DSUnknownStatus;
    ServerLog().WarningFmt("[AutoImporter] Failed to import DICOM data. Status message: \"%s\". File name: \"%s\".",
                           DimseStatusText[index], fileName.c_str());
    return false;
  }
  if (!saver.AccessLogged())
    AccessLog().Log("", "", saver.ServerPatID(), saver.SeriesInstanceUID(), module, "store", atCreate);
  return true;
}

TAutoDicomImporter::~TAutoDicomImporter() {
  Terminate();
  WaitFor();
}

bool TAutoDicomImporter::ImportFile(const std::string& fileName) {
  try {
    auto stream = OpenImportFile(fileName);
    TSaveDicomData saver(db_, storage_);
    saver.SetPreviewQueue(previews_.get());
    saver.SetCompress(compress_);
    saver.SetInsertDates(insertDates_);
    saver.SetForceCharacterSet("");
    saver.SetAcceptDuplicatedInstances(acceptDuplicated_);
    saver.SetPacsStoreOverride(false);
    saver.SetAccessLog("", "", "autoimporter", "store");
    return FinishImport(saver, saver.SaveDicomFileData(*stream, "AutoImporter"), fileName, "autoimporter");
  } catch (const std::exception&) {
    ServerLog().Warning(std::string(kImporterLog) + "Failed to open file " + ImporterQuoted(fileName) + ".");
    return false;
  }
}

TFastStorageImporter::TFastStorageImporter(TDBInterface& db, TStorageControler& storage, bool storeFailed)
    : TCommonDicomFileImporter(db, storage, SpoolDirectory(storage), storeFailed) {}

TFastStorageImporter::~TFastStorageImporter() {
  Terminate();
  WaitFor();
}

std::string TFastStorageImporter::SpoolDirectory(const TStorageControler& storage) {
  const std::string url = storage.BuildURL("FASTSTORE");
  if (url.empty()) throw EVexoException("No storage to take the fast-storage spool from");
  return storage.GetLocalFileName(url);
}

bool TFastStorageImporter::ImportFile(const std::string& fileName) {
  try {
    std::string sopInstanceUID, aeTitle;
    if (!ParseFastStoreFileName(fileName.substr(fileName.rfind('/') + 1), sopInstanceUID, aeTitle))
      aeTitle = "Unkonwn";
    auto stream = OpenImportFile(fileName);
    TSaveDicomData saver(db_, storage_);
    saver.SetPreviewQueue(previews_.get());
    saver.SetAccessLog("", "", "faststorage", "store");
    return FinishImport(saver, saver.SaveDicomFileData(*stream, fileName, aeTitle), fileName, "faststorage");
  } catch (const std::exception&) {
    ServerLog().Warning(std::string(kImporterLog) + "Failed to open file " + ImporterQuoted(fileName) + ".");
    return false;
  }
}

}  // namespace vexo
