#pragma once
// A small text log of when the server program started and ended: one new numbered
// file per start beside the program ("1vexoserver.log", "2vexoserver.log", ...),
// independent of the event log and the settings. The plain name "vexoserver.log"
// is left to the event log's file output, so the two never write into one file.
// Each start takes the lowest free number and then removes the series' files that
// were written least recently, so that kStartupLogFilesKept remain.
#include <string>

#include "base/DateTime.h"
#include "base/Log.h"
#include "base/Settings.h"

namespace vexo {

// Start-up files kept beside the program, the one just made included.
constexpr int kStartupLogFilesKept = 10;

class TLogger {
 public:
  // Creates the first free file of the series beside programPath; when that folder
  // cannot be written, in fallbackDir. Throws EVexoException when no file can be made.
  // Then removes the files of the series beyond kStartupLogFilesKept, those modified
  // longest ago first (never the new one); a file that cannot be removed stays.
  explicit TLogger(const std::string& programPath, const std::string& fallbackDir = kFallbackLogDir,
                   const TClock& clock = TClock::System());
  ~TLogger();
  TLogger(const TLogger&) = delete;
  TLogger& operator=(const TLogger&) = delete;

  // The program file's name and its folder (with "/").
  const std::string& ProgramName() const { return programName_; }
  const std::string& ProgramDir() const { return programDir_; }
  // The file this start writes.
  const std::string& FileName() const { return fileName_; }

  // Each writes one line ending in CR LF straight to the file; EVexoException when it fails.
  void LogStatus(const std::string& msg, const std::string& where);
  void LogWarning(const std::string& msg, const std::string& where);
  void LogError(const std::string& msg, const std::string& where);

 private:
  void WriteLine(const char* kind, const std::string& msg, const std::string& where);
  void RemoveOldFiles(const std::string& dir, const std::string& logName) const;

  std::string programName_, programDir_, fileName_;
  const TClock& clock_;
  int fd_ = -1;
};

// The process's start-up logger, or nullptr before InitStartupLogger and after
// DoneStartupLogger. The program calls InitStartupLogger first thing, before any
// thread (it writes "Starting Application"; errors go to the caller), and
// DoneStartupLogger at its very end (it writes "Terminating Application").
TLogger* StartupLogger();
void InitStartupLogger(const std::string& programPath = ProgramPath());
void DoneStartupLogger();

}  // namespace vexo
