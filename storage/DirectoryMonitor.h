#pragma once
// Watches one folder by polling: each Update finds files that appeared, files that are
// ready to be taken, files whose modification time changed and files that vanished, and
// reports them through handlers on the caller's thread. The monitor keeps no thread and
// never reads file contents. Not thread-safe: one owner calls Update.
//
// A file is ready when it is stable: its size and modification time are the same as at
// the previous pass, and no writer holds a lock on it (neither a POSIX record lock nor a
// flock). A file is therefore never handed on in the pass that found it. Temporary files
// of durable writes (".~<name>.XXXXXX") are ignored: they are published under their
// final name when complete.
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/Log.h"

namespace vexo {

class TDirectoryMonitor {
 public:
  using TFileEvent = std::function<void(const std::string& fileName)>;  // the full path
  using TLogEvent = std::function<void(TEventType type, const std::string& msg)>;

  static constexpr size_t kMaxStepsPerPass = 1001;

  // The folder; a trailing "/" is added when missing.
  void SetDirectory(const std::string& dir);
  const std::string& Directory() const { return directory_; }
  void SetFileMask(const std::string& mask) { fileMask_ = mask; }  // shell pattern, default "*"
  void SetRecursive(bool v) { recursive_ = v; }
  void SetOnNewFile(TFileEvent e) { onNewFile_ = std::move(e); }
  void SetOnFileChanged(TFileEvent e) { onFileChanged_ = std::move(e); }
  void SetOnFileDeleted(TFileEvent e) { onFileDeleted_ = std::move(e); }
  void SetOnLogMessage(TLogEvent e) { onLog_ = std::move(e); }

  // One polling pass. Never throws: an exception ends the pass and is reported through
  // OnLogMessage.
  void Update();
  // Forgets every known file.
  void Reset();
  size_t KnownFileCount() const { return files_.size(); }

  // Whether another open file description holds a lock on the file (a POSIX record lock
  // or a flock); false when the file cannot be opened.
  static bool WriterHoldsFile(const std::string& fileName);

 private:
  struct TFileInfo {
    bool reported = false;
    std::string fileName;
    int64_t size = 0;
    timespec firstTime{};  // modification time when first seen
    timespec lastTime{};   // at the previous pass
  };
  void Log(TEventType type, const std::string& msg);
  void ScanForNewFiles(const std::string& dir);
  void TestForChanges();
  void ScanForDeletedFiles();
  bool Known(const std::string& fileName) const;

  bool recursive_ = false;
  std::string fileMask_ = "*";
  std::string directory_;
  std::vector<TFileInfo> files_;  // in the order found
  std::unordered_set<std::string> known_;  // the paths in files_, looked up for every entry of each pass
  TFileEvent onNewFile_, onFileChanged_, onFileDeleted_;
  TLogEvent onLog_;
};

}  // namespace vexo
