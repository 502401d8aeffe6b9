/*
 * Turns the differences between polling passes into handler calls. A path that the folder scan
 * finds is put into files_ and known_ together, is compared with its recorded size and time in
 * later passes, and is handed on once when it is stable and unlocked; from then on its time
 * changes and its disappearance are reported. Handlers run in the middle of the loops over files_,
 * so an entry is updated and its path copied before each call.
 */
#include "storage/DirectoryMonitor.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>

#include "base/FileUtils.h"
#include "storage/DiskFileStore.h"

namespace vexo {

namespace {
bool SameFileTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }
}  // namespace

void TDirectoryMonitor::SetDirectory(const std::string& dir) {
  directory_ = WithTrailingSlash(dir);
}

void TDirectoryMonitor::Log(TEventType type, const std::string& msg) {
  if (onLog_) onLog_(type, msg);
}

void TDirectoryMonitor::Reset() {
  // Handlers and settings stay, so files still in the folder are found and handed on again.
  files_.clear();
  known_.clear();
  if (!DirectoryExists(directory_)) Log(etError, "DirectoryMonitor - Unable to access directory: " + directory_);
}

bool TDirectoryMonitor::Known(const std::string& fileName) const {
  return known_.count(fileName) != 0;
}

void TDirectoryMonitor::Update() {
  try {
    ScanForDeletedFiles();
    TestForChanges();
    // Runs after TestForChanges: a fresh entry would otherwise be compared with itself moments
    // later and pass as stable.
    ScanForNewFiles(directory_);
    // Drops what handlers took away during this pass, so the count below leaves it out.
    ScanForDeletedFiles();
    Log(etDebug, "DirectoryMonitor.Update - Known file count: " + std::to_string(files_.size()));
  } catch (const std::exception& e) {
    Log(etError, std::string("DirectoryMonitor.Update - Exception. Message: ") + e.what());
  }
}

void TDirectoryMonitor::ScanForNewFiles(const std::string& dir) {
  Log(etInfo, "Scanning for new files");
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  // Reading all names first lets the handle close before any recursion, and sorting gives files_ a
  // name order that readdir does not promise.
  std::vector<std::string> names;
  while (dirent* entry = readdir(d)) names.emplace_back(entry->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (name == "." || name == "..") continue;
    const std::string full = dir + name;
    struct stat st {};
    if (stat(full.c_str(), &st) != 0) continue;  // vanished, or its time cannot be read
    if (S_ISDIR(st.st_mode)) {
      if (recursive_) ScanForNewFiles(full + "/");
      continue;
    }
    // Without flags, fnmatch lets "*" match a leading dot, so the mask alone would admit temporary
    // names.
    if (!S_ISREG(st.st_mode) || IsDurableTempName(name)) continue;
    if (fnmatch(fileMask_.c_str(), name.c_str(), 0) != 0) continue;
    Log(etInfo, "File found: " + name);
    if (Known(full)) continue;
    TFileInfo info;
    info.fileName = full;
    info.size = st.st_size;
    info.firstTime = info.lastTime = st.st_mtim;
    files_.push_back(std::move(info));
    known_.insert(full);
    Log(etInfo, "Added file: " + name);
  }
}

bool TDirectoryMonitor::WriterHoldsFile(const std::string& fileName) {
  int fd = open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct flock probe {};
  probe.l_type = F_WRLCK;  // conflicts with any lock another process holds
  probe.l_whence = SEEK_SET;
  // F_GETLK takes no lock; it sets l_type to F_UNLCK when nothing conflicts.
  bool held = fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  if (!held) {
    // A flock belongs to the open file description, so even a holder in this same process makes
    // this attempt fail.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      flock(fd, LOCK_UN);
    } else {
      held = errno == EWOULDBLOCK;
    }
  }
  close(fd);
  return held;
}

void TDirectoryMonitor::TestForChanges() {
  size_t steps = 0;
  for (size_t i = 0; i < files_.size(); ++i) {
    TFileInfo& f = files_[i];
    struct stat st {};
    if (stat(f.fileName.c_str(), &st) != 0) continue;  // left for ScanForDeletedFiles
    // Only files that still exist count: with 1002 of them, 1001 are handled and the last one
    // waits.
    if (++steps > kMaxStepsPerPass) {
      Log(etError, "Error in TestForChages - Break counter reached max.");
      return;
    }
    if (!f.reported) {
      const bool stable = st.st_size == f.size && SameFileTime(st.st_mtim, f.lastTime);
      f.size = st.st_size;
      f.lastTime = st.st_mtim;
      if (!stable) continue;  // still growing: look again at the next pass
      if (WriterHoldsFile(f.fileName)) {
        Log(etWarning, "Unable to get exclusive access to file: " + f.fileName);
        continue;
      }
      // Set before the call, so a handler that throws is not given the file again.
      f.reported = true;
      const std::string name = f.fileName;  // the handler may change the list's storage
      if (onNewFile_) onNewFile_(name);
      continue;
    }
    if (!SameFileTime(st.st_mtim, f.firstTime)) {
      f.firstTime = st.st_mtim;  // one report per change
      const std::string name = f.fileName;
      if (onFileChanged_) onFileChanged_(name);
    }
  }
}

void TDirectoryMonitor::ScanForDeletedFiles() {
  size_t steps = 0;
  for (size_t i = 0; i < files_.size();) {
    if (++steps > kMaxStepsPerPass) {
      Log(etError, "Error in ScanForDeletedFiles - Break counter reached max.");
      return;
    }
    if (access(files_[i].fileName.c_str(), F_OK) == 0) {
      ++i;
      continue;
    }
    const std::string name = files_[i].fileName;
    // The next entry slides into position i, so i stays put.
    files_.erase(files_.begin() + static_cast<std::ptrdiff_t>(i));
    known_.erase(name);
    if (onFileDeleted_) onFileDeleted_(name);
  }
}

}  // namespace vexo
