/*
 * Writes a short text log around one run of the program, with a separate file for each start. The
 * constructor picks folder and number, opens the file and then prunes the series; later lines go
 * through WriteLine to that one descriptor without a buffer. InitStartupLogger and
 * DoneStartupLogger set and clear the single shared instance without a lock, so neither may
 * overlap with threads using it.
 */
#include "base/StartupLogger.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/Exceptions.h"
#include "base/StrUtils.h"

namespace vexo {

TLogger::TLogger(const std::string& programPath, const std::string& fallbackDir, const TClock& clock)
    : clock_(clock) {
  // "/opt/x/vexoserver" gives the name "vexoserver" and the folder "/opt/x/". Without a slash the
  // whole text is the name and the folder is "./".
  size_t slash = programPath.rfind('/');
  programName_ = slash == std::string::npos ? programPath : programPath.substr(slash + 1);
  programDir_ = slash == std::string::npos ? std::string("./") : programPath.substr(0, slash + 1);
  std::string dir = LogFolderFor(programPath, fallbackDir);
  std::string logName = LogNameOf(programPath);
  // The lowest free number; O_EXCL makes two processes starting at once take different files.
  for (int n = 1;; ++n) {
    fileName_ = dir + std::to_string(n) + logName;
    fd_ = ::open(fileName_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    if (fd_ >= 0) break;
    // Only a taken number leads to the next one. Other errors, such as a full disk, would come
    // back for every number and the loop would never end.
    if (errno != EEXIST)
      throw EVexoException(Format("Unable to create start-up log file \"%s\": %s", fileName_.c_str(),
                                  std::strerror(errno)));
  }
  // Runs after the open, because fileName_ must be known to spare the new file, and a failed start
  // deletes nothing.
  RemoveOldFiles(dir, logName);
}

void TLogger::RemoveOldFiles(const std::string& dir, const std::string& logName) const {
  struct TFile {
    timespec modified;
    std::string name;
  };
  std::vector<TFile> others;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* entry = ::readdir(d)) {
      std::string name = entry->d_name;
      // Only "<n><logName>" with n a number of the series (no sign, no leading zero).
      if (name.size() <= logName.size() || !EndsWith(name, logName)) continue;
      // At least one character is left, since names no longer than logName were skipped, so
      // number[0] below is valid.
      std::string number = name.substr(0, name.size() - logName.size());
      if (number[0] == '0' || !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
        continue;
      std::string path = dir + name;
      struct stat st {};
      // lstat does not follow links, so a symbolic link is not a regular file here and stays.
      if (path == fileName_ || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      others.push_back({st.st_mtim, path});
    }
    ::closedir(d);
  }
  // With 10 kept this is 9: of 12 older files, those at positions 9, 10 and 11 after sorting are
  // removed.
  size_t keep = kStartupLogFilesKept - 1;  // beside the new file
  if (others.size() <= keep) return;
  std::sort(others.begin(), others.end(), [](const TFile& a, const TFile& b) {
    if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec > b.modified.tv_sec;
    if (a.modified.tv_nsec != b.modified.tv_nsec) return a.modified.tv_nsec > b.modified.tv_nsec;
    // Equal times are settled by name, so the order is always definite.
    return a.name > b.name;
  });
  for (size_t i = keep; i < others.size(); ++i) ::unlink(others[i].name.c_str());
}

TLogger::~TLogger() {
  if (fd_ >= 0) ::close(fd_);
}

void TLogger::WriteLine(const char* kind, const std::string& msg, const std::string& where) {
  std::string line =
      std::string(kind) + " : @ " + FormatDateTime("hh:nn:ss", clock_.Now()) + " MSG : " + msg + " IN : " + where + "\r\n";
  size_t done = 0;
  while (done < line.size()) {
    // write may accept only part of the line or be interrupted by a signal, so the loop goes on
    // from the bytes already done.
    ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      throw EVexoException(Format("Unable to write start-up log file \"%s\": %s", fileName_.c_str(),
                                  n < 0 ? std::strerror(errno) : "nothing written"));
    done += static_cast<size_t>(n);
  }
}

void TLogger::LogStatus(const std::string& msg, const std::string& where) { WriteLine("STATUS INFO", msg, where); }
void TLogger::LogWarning(const std::string& msg, const std::string& where) { WriteLine("=== WARNING ===", msg, where); }
void TLogger::LogError(const std::string& msg, const std::string& where) { WriteLine("*** ERROR ***", msg, where); }

namespace {
std::unique_ptr<TLogger>& Instance() {
  static std::unique_ptr<TLogger> instance;
  return instance;
}
}  // namespace

TLogger* StartupLogger() { return Instance().get(); }

void InitStartupLogger(const std::string& programPath) {
  if (Instance()) return;
  auto logger = std::make_unique<TLogger>(programPath);
  logger->LogStatus("Starting Application", "Initialization");
  // Stored only after the first line was written; if that throws, the instance stays empty and
  // Init can be called again.
  Instance() = std::move(logger);
}

void DoneStartupLogger() {
  std::unique_ptr<TLogger> logger = std::move(Instance());  // freed (file closed) also when the line fails
  if (logger) logger->LogStatus("Terminating Application", "Finalization");
}

}  // namespace vexo
