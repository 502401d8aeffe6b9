#include "storage/DicomFileImporter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>
#include <thread>

#include "db/AccessLog.h"
#include "dicom/DimseStatus.h"
#include "dicom/Stream.h"
#include "base/FileUtils.h"
#include "base/Log.h"
#include "base/StorageControler.h"
#include "storage/DirectoryMonitor.h"
#include "storage/DiskFileStore.h"
#include "storage/JobThreads.h"
#include "storage/SaveDicomData.h"
#include "storage/PendingPatientFolders.h"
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
        Prepare();
        ready = true;
      }
      if (!busy || !PassesBackToBack()) SleepFor(pollMs_);
      if (Terminated()) break;
      files.clear();
      monitor.Update();
      TakeDueRetry();
      // A pass whose files were all given back waits for the poll: whatever holds
      // them back is not over at once.
      busy = ImportAll(files) > 0;
      ScheduleRetry();
    } catch (const std::exception& e) {
      ServerLog().Error(std::string(kImporterLog) + "Import pass failed. Message: " + e.what());
      SleepFor(backoffMs_);  // a lasting fault must not spin
    }
  }
  jobs_.reset();
}

size_t TCommonDicomFileImporter::ImportAll(const std::vector<std::string>& files) {
  std::vector<std::string> alone, batched;
  if (ImportsInBatches()) {
    if (!jobs_) jobs_ = std::make_unique<TJobThreads>(static_cast<size_t>(kConcurrentBatches * batchSize_));
    // The monitor reports a file once: those given back come from here.
    std::lock_guard<std::mutex> lock(aloneMutex_);
    alone.assign(importAlone_.begin(), importAlone_.end());
    importAlone_.clear();
    if (!retried_.empty()) alone.push_back(retried_);
    batched.swap(later_);
    batched.insert(batched.end(), files.begin(), files.end());
  } else {
    alone = files;
  }
  std::atomic<size_t> handled{0};
  ImportEach(alone, handled);
  // Two batches run at once, so that one writes its rows (the disk's time) while the
  // other reads its files and looks its rows up (the processors' time).
  const size_t size = static_cast<size_t>(batchSize_);
  std::thread running[kConcurrentBatches];
  size_t k = 0;
  for (size_t from = 0; from < batched.size() && !Terminated(); from += size, ++k) {
    std::vector<std::string> chunk(batched.begin() + from, batched.begin() + std::min(batched.size(), from + size));
    std::thread& slot = running[k % kConcurrentBatches];
    if (slot.joinable()) slot.join();
    try {
      slot = std::thread([this, chunk, &handled]() { ImportBatch(chunk, handled); });
    } catch (const std::system_error&) {
      ImportBatch(chunk, handled);
    }
  }
  for (std::thread& t : running)
    if (t.joinable()) t.join();
  return handled;
}

void TCommonDicomFileImporter::ImportEach(const std::vector<std::string>& files, std::atomic<size_t>& handled) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; !Terminated() && (i = next++) < files.size();) HandleCounted(files[i], nullptr, handled);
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

void TCommonDicomFileImporter::ImportBatch(const std::vector<std::string>& files, std::atomic<size_t>& handled) {
  if (files.empty()) return;
  // Declared first, so that it ends (giving back its locks) after every member.
  TImportBatch batch(db_, files.size());
  std::vector<std::unique_ptr<TImportBatch::TMember>> members;
  for (size_t i = 0; i < files.size(); ++i) members.push_back(std::make_unique<TImportBatch::TMember>(batch));
  auto work = [&](size_t i) {
    if (!Terminated()) HandleCounted(files[i], members[i].get(), handled);
    members[i]->Leave();  // every member ends, or the others would wait for it
  };
  // The members wait for each other: each runs on a thread of its own (the threads are
  // kept from one batch to the next, as making that many for every batch costs more
  // than their work). A file that gets no thread is left for the next pass.
  std::vector<TJobThreads::TJob> jobs;
  jobs.reserve(files.size());
  for (size_t i = 1; i < files.size(); ++i) {
    try {
      jobs.push_back(jobs_->Start([&work, i] { work(i); }));
    } catch (const std::system_error& e) {
      ServerLog().Warning(std::string(kImporterLog) + "No further import worker: " + e.what());
      for (size_t j = i; j < files.size(); ++j) members[j]->Leave();
      break;
    }
  }
  work(0);
  for (TJobThreads::TJob& job : jobs) job.Wait();
}

void TCommonDicomFileImporter::HandleCounted(const std::string& fileName, TImportBatch::TMember* member,
                                             std::atomic<size_t>& handled) {
  try {
    if (HandleNewFile(fileName, member)) ++handled;
  } catch (const std::exception& e) {  // the file stays where it is, for the next start
    ServerLog().Error(std::string(kImporterLog) + "Import of " + ImporterQuoted(fileName) +
                      " failed. Message: " + e.what());
  }
}

bool TCommonDicomFileImporter::HandleNewFile(const std::string& fileName, TImportBatch::TMember* member) {
  const TBatchResult result = member ? ImportInBatch(fileName, *member) : ImportAlone(fileName);
  if (result == TBatchResult::Later || result == TBatchResult::LaterAlone) {
    std::lock_guard<std::mutex> lock(aloneMutex_);
    // A file given back twice goes alone, where a save waits for its locks: batches
    // running back to back could otherwise keep it waiting for ever.
    if (result == TBatchResult::Later && ++givenBack_[fileName] < 2) {
      later_.push_back(fileName);
    } else {
      givenBack_.erase(fileName);
      importAlone_.insert(fileName);
    }
    return false;
  }
  if (result == TBatchResult::Waits) {
    std::lock_guard<std::mutex> lock(aloneMutex_);
    givenBack_.erase(fileName);
    waiting_.push_back(fileName);
    if (fileName == retried_) retriedWaits_ = true;
    return false;
  }
  if (result == TBatchResult::Imported || result == TBatchResult::Discarded) {
    ++indexed_;
    if (result == TBatchResult::Imported)
      ServerLog().Debug(std::string(kImporterLog) + "Imported DICOM file " + ImporterQuoted(fileName) + ".");
    if (FileExists(fileName)) DeleteImportFile(fileName);
    return true;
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
    return true;
  }
  DeleteImportFile(fileName);
  return true;
}

void TCommonDicomFileImporter::TakeDueRetry() {
  std::lock_guard<std::mutex> lock(aloneMutex_);
  // A pass that failed before it was settled: the file tried in it waits again.
  if (!retried_.empty() && std::find(waiting_.begin(), waiting_.end(), retried_) == waiting_.end())
    waiting_.push_front(retried_);
  retried_.clear();
  retriedWaits_ = false;
  indexed_ = 0;
  if (waiting_.empty() || std::chrono::steady_clock::now() < nextRetry_) return;
  // One file first: while the cause lasts, a pause costs one import that fails, not one
  // for every file that waits. A file removed by hand meanwhile is forgotten.
  while (!waiting_.empty() && retried_.empty()) {
    if (FileExists(waiting_.front())) retried_ = waiting_.front();
    waiting_.pop_front();
  }
}

void TCommonDicomFileImporter::ScheduleRetry() {
  std::lock_guard<std::mutex> lock(aloneMutex_);
  const auto now = std::chrono::steady_clock::now();
  const bool retried = !retried_.empty();
  retried_.clear();
  if (retried && !retriedWaits_) {
    // The cause has passed: the files that wait go to the next pass.
    later_.insert(later_.end(), waiting_.begin(), waiting_.end());
    waiting_.clear();
    retryPauseMs_ = retryFirstMs_;
    retryScheduled_ = false;
    return;
  }
  if (waiting_.empty()) {  // those that waited were removed by hand
    retryScheduled_ = false;
    return;
  }
  if (retried) {
    retryPauseMs_ = std::min(retryPauseMs_ * 2, retryLongestMs_);  // the cause lasts
  } else if (retryScheduled_) {
    // Files that came to wait meanwhile wait for the try that is due. A file indexed in
    // this pass tells that the cause may have passed: the try comes after the first pause.
    if (indexed_ > 0) {
      retryPauseMs_ = retryFirstMs_;
      nextRetry_ = std::min(nextRetry_, now + std::chrono::milliseconds(retryFirstMs_));
    }
    return;
  }
  retryScheduled_ = true;
  nextRetry_ = now + std::chrono::milliseconds(retryPauseMs_);
  const std::string pause =
      retryPauseMs_ < 1000 ? std::to_string(retryPauseMs_) + " ms" : std::to_string(retryPauseMs_ / 1000) + " s";
  ServerLog().Warning(std::string(kImporterLog) + std::to_string(waiting_.size()) +
                      " spooled DICOM files wait to be indexed: " + waitCause_ + ". Next try in " + pause + ".");
}

TCommonDicomFileImporter::TBatchResult TCommonDicomFileImporter::WaitsFor(const std::string& fileName,
                                                                          const std::string& cause) {
  ServerLog().Debug(std::string(kImporterLog) + "DICOM file " + ImporterQuoted(fileName) +
                    " waits to be indexed: " + cause + ".");
  std::lock_guard<std::mutex> lock(aloneMutex_);
  waitCause_ = cause;
  return TBatchResult::Waits;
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

TFastStorageImporter::TSpoolCounts TFastStorageImporter::CountSpool(const TStorageControler& storage) {
  // The objects, not the folders beside them nor a file still being written.
  auto count = [](const std::string& dir) {
    int64_t files = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      files += it->is_regular_file(ec) && !it->is_symlink(ec) && !IsDurableTempName(it->path().filename().string());
    return files;
  };
  const std::string spool = SpoolDirectory(storage);
  if (spool.empty()) return {};
  return {count(spool), count(spool + "FAILED")};
}

void TFastStorageImporter::Prepare() {
  if (int removed = SettlePendingPatientFolders(db_, storage_, WorkDir()))
    ServerLog().Info(std::string(kImporterLog) + "Removed the folders of " + std::to_string(removed) +
                     " new patients whose import a stop cut short.");
}

bool TFastStorageImporter::ImportFile(const std::string& fileName) {
  return Import(fileName, nullptr) == TBatchResult::Imported;
}

TFastStorageImporter::TBatchResult TFastStorageImporter::ImportInBatch(const std::string& fileName,
                                                                       TImportBatch::TMember& member) {
  return Import(fileName, &member);
}

TFastStorageImporter::TBatchResult TFastStorageImporter::Import(const std::string& fileName,
                                                                TImportBatch::TMember* member) {
  try {
    std::string sopInstanceUID, aeTitle;
    if (!ParseFastStoreFileName(fileName.substr(fileName.rfind('/') + 1), sopInstanceUID, aeTitle))
      aeTitle = "Unkonwn";
    auto stream = OpenImportFile(fileName);
    TSaveDicomData saver(db_, storage_);
    saver.SetPreviewQueue(previews_.get());
    saver.SetAccessLog("", "", "faststorage", "store");
    saver.SetAcceptDuplicatedInstances(acceptDuplicated_);
    saver.SetImportBatch(member);
    const TDimseStatus status = saver.SaveDicomFileData(*stream, fileName, aeTitle);
    if (saver.Deferred()) return TBatchResult::Later;
    if (saver.BatchFailed()) return TBatchResult::LaterAlone;
    if (status != DSSuccess && !saver.PassingFailure().empty()) return WaitsFor(fileName, saver.PassingFailure());
    // The sender was answered when the object was spooled: a copy of an indexed instance
    // (another sender's, sent before the first was indexed) is a duplicate, not a failure.
    if (status == DSDuplicateSOPInstance) {
      ServerLog().Info(std::string(kImporterLog) + "Spooled DICOM file " + ImporterQuoted(fileName) +
                       " is a copy of an indexed instance; it is discarded as a duplicate.");
      return TBatchResult::Discarded;
    }
    return FinishImport(saver, status, fileName, "faststorage") ? TBatchResult::Imported : TBatchResult::Refused;
  } catch (const std::exception& e) {
    ServerLog().Warning(std::string(kImporterLog) + "Failed to open file " + ImporterQuoted(fileName) + ".");
    // A spool file that is there and cannot be read (no file handle left, say) is not
    // refused for what it holds.
    if (FileExists(fileName)) return WaitsFor(fileName, std::string("the file could not be opened: ") + e.what());
    return TBatchResult::Refused;
  }
}

}  // namespace vexo
