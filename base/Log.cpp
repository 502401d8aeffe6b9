#include "base/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/Settings.h"
#include "base/StrUtils.h"

namespace vexo {

const char* const LogLevelNames[5] = {"Custom (%d)", "Info", "Warning", "Error", "Debug"};

namespace {

constexpr int kSyslogPriority[5] = {LOG_NOTICE, LOG_INFO, LOG_WARNING, LOG_ERR, LOG_DEBUG};

// The level name as the output writes it: the custom level with its number filled in.
std::string OutputLevelName(TEventType type) {
  if (type == etCustom) return Format(LogLevelNames[etCustom], 0);
  return LogLevelNames[type];
}

// openlog keeps the pointer it is given, so the identification lives as long as the
// process. It is set once, when some output first opens the system log.
std::mutex& SyslogMutex() {
  static std::mutex m;
  return m;
}
std::string& SyslogIdent() {
  static std::string* ident = new std::string();
  return *ident;
}

void OpenSyslog() {
  std::lock_guard<std::mutex> g(SyslogMutex());
  std::string& ident = SyslogIdent();
  if (!ident.empty()) return;
  ident = ProgramName();
  ::openlog(ident.c_str(), LOG_NOWAIT, LOG_USER);
}

std::string SyslogIdentification() {
  std::lock_guard<std::mutex> g(SyslogMutex());
  return SyslogIdent();
}

void WriteSyslog(int priority, const std::string& levelName, const std::string& msg) {
  OpenSyslog();
  ::syslog(priority, "[%s] %s", levelName.c_str(), msg.c_str());
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Position of the extension's dot in a path, or npos.
size_t ExtensionPos(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::string::npos;
  if (dot == (slash == std::string::npos ? 0 : slash + 1)) return std::string::npos;  // ".hidden"
  return dot;
}

}  // namespace

// The output of the log: the system log or a file. Not thread-safe; the log's lock
// serialises every call.
class TEventLogOutput {
 public:
  explicit TEventLogOutput(const TClock& clock) : clock_(clock) {}
  ~TEventLogOutput() { CloseFile(); }

  bool active = false;
  TLogType type = ltSystem;
  std::string fileName;
  bool append = false;

  // Activating file output opens the file; forceAppend keeps an existing file's lines
  // even without the append flag. A file that cannot be opened leaves it inactive.
  void SetActive(bool on, bool forceAppend = false) {
    if (!on) {
      CloseFile();
      active = false;
      return;
    }
    if (active) return;
    if (type == ltSystem) {
      OpenSyslog();
      active = true;
      return;
    }
    active = OpenFile(append || forceAppend);
  }

  void Write(TEventType level, const std::string& msg) {
    if (!active) SetActive(true);
    if (type == ltSystem || fd_ < 0) {
      // The system log, also in place of a log file that cannot be opened.
      WriteSyslog(kSyslogPriority[level], OutputLevelName(level), msg);
      return;
    }
    std::string line = SyslogIdentification() + " [" +
                       FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", clock_.Now()) + " " + OutputLevelName(level) +
                       "] " + msg + "\n";
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // a line the disk refuses is lost; the ring buffers still have it
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

 private:
  bool OpenFile(bool keepContent) {
    CloseFile();
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (keepContent ? 0 : O_TRUNC);
    fd_ = ::open(fileName.c_str(), flags, 0640);  // log lines may name patients
    if (fd_ >= 0) {
      // Also a file another program made first (a `touch` before the start): no
      // more than owner and group may read it. A rotated file keeps the mode.
      struct stat st {};
      if (::fstat(fd_, &st) == 0 && (st.st_mode & 07777 & ~mode_t{0640}) != 0)
        ::fchmod(fd_, st.st_mode & 0640);
      reported_ = false;
      return true;
    }
    if (!reported_) {
      reported_ = true;
      std::string text = Format("Unable to open log file \"%s\": %s. Messages go to the system log.",
                                fileName.c_str(), std::strerror(errno));
      WriteSyslog(LOG_ERR, LogLevelNames[etError], text);
      std::fprintf(stderr, "%s\n", text.c_str());
    }
    return false;
  }

  void CloseFile() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  const TClock& clock_;
  int fd_ = -1;
  bool reported_ = false;  // the failure to open the file has been reported
};

TBufferedEventLog::TBufferedEventLog(const TClock& clock)
    : clock_(clock), lastDate_(DateOf(clock.Now())), output_(std::make_unique<TEventLogOutput>(clock)) {}

TBufferedEventLog::~TBufferedEventLog() = default;

std::string TBufferedEventLog::FormatLine(TEventType type, const std::string& msg, TDateTime now) {
  std::string time = FormatDateTime("hh:nn:ss", now);
  const char* level = LogLevelNames[type];
  if (msg.size() >= kMaxLineLength)
    return time + " [" + level + "] " + msg.substr(0, kMaxLineLength - 1) + "... Message too long.";
  return time + " [" + level + "] " + msg + "\n";
}

void TBufferedEventLog::AddLine(TEventType type, const std::string& line) {
  if (type != etDebug) {
    linesA_[headA_] = line;
    headA_ = (headA_ + 1) % kRingSize;
  }
  linesB_[headB_] = line;
  headB_ = (headB_ + 1) % kRingSize;
}

void TBufferedEventLog::Rotate() {
  const std::string& name = output_->fileName;
  std::string oldest = RotatedLogFileName(name, rotateCount_);
  if (FileExists(oldest)) ::unlink(oldest.c_str());
  for (int n = rotateCount_ - 1; n >= 0; --n) {
    std::string from = RotatedLogFileName(name, n);
    if (FileExists(from)) ::rename(from.c_str(), RotatedLogFileName(name, n + 1).c_str());
  }
  output_->SetActive(false);
  bool renamed = ::rename(name.c_str(), RotatedLogFileName(name, 0).c_str()) == 0;
  // When the file keeps its name, the day's lines go on into it rather than replacing it.
  output_->SetActive(true, !renamed);
}

void TBufferedEventLog::Log(TEventType type, const std::string& msg) {
  if (type < etCustom || type > etDebug) type = etCustom;
  try {
    std::string line = FormatLine(type, msg, clock_.Now());
    std::lock_guard<std::mutex> g(lock_);
    TDateTime today = DateOf(clock_.Now());
    if (output_->type == ltFile && rotateCount_ > 0 && today != lastDate_) Rotate();
    output_->Write(type, msg);
    AddLine(type, line);
    lastDate_ = today;
  } catch (...) {
    // Logging never fails its caller.
  }
}

void TBufferedEventLog::LogV(TEventType type, const char* fmt, va_list ap) {
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  std::string s;
  if (n > 0) {
    s.resize(static_cast<size_t>(n));
    std::vsnprintf(s.data(), s.size() + 1, fmt, ap2);
  }
  va_end(ap2);
  Log(type, s);
}

#define VEXO_LOG_VARIANT(Name, Type)                  \
  void TBufferedEventLog::Name(const char* fmt, ...) { \
    va_list ap;                                        \
    va_start(ap, fmt);                                 \
    LogV(Type, fmt, ap);                               \
    va_end(ap);                                        \
  }
VEXO_LOG_VARIANT(InfoFmt, etInfo)
VEXO_LOG_VARIANT(WarningFmt, etWarning)
VEXO_LOG_VARIANT(ErrorFmt, etError)
VEXO_LOG_VARIANT(DebugFmt, etDebug)
#undef VEXO_LOG_VARIANT

void TBufferedEventLog::LogFmt(TEventType type, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  LogV(type, fmt, ap);
  va_end(ap);
}

namespace {
void ReadRing(const std::array<std::string, TBufferedEventLog::kRingSize>& ring, int head,
              std::vector<std::string>& list) {
  constexpr int size = TBufferedEventLog::kRingSize;
  for (int i = 0; i < size; ++i) {
    const std::string& s = ring[(head - 1 - i + 2 * size) % size];
    if (!s.empty()) list.push_back(s);
  }
}
}  // namespace

void TBufferedEventLog::GetLogLines(std::vector<std::string>& list) {
  std::lock_guard<std::mutex> g(lock_);
  ReadRing(linesA_, headA_, list);
}

void TBufferedEventLog::GetAllLogLines(std::vector<std::string>& list) {
  std::lock_guard<std::mutex> g(lock_);
  ReadRing(linesB_, headB_, list);
}

bool TBufferedEventLog::GetActive() {
  std::lock_guard<std::mutex> g(lock_);
  return output_->active;
}

void TBufferedEventLog::SetActive(bool active) {
  std::lock_guard<std::mutex> g(lock_);
  output_->SetActive(active);
}

TLogType TBufferedEventLog::GetLogType() {
  std::lock_guard<std::mutex> g(lock_);
  return output_->type;
}

void TBufferedEventLog::SetLogType(TLogType type) {
  std::lock_guard<std::mutex> g(lock_);
  if (type == output_->type) return;
  if (output_->active) throw EEventLogException("Operation not allowed when eventlog is active.");
  output_->type = type;
}

std::string TBufferedEventLog::GetFileName() {
  std::lock_guard<std::mutex> g(lock_);
  return output_->fileName;
}

void TBufferedEventLog::SetFileName(const std::string& fileName) {
  std::lock_guard<std::mutex> g(lock_);
  if (fileName == output_->fileName) return;
  if (output_->active) throw EEventLogException("Operation not allowed when eventlog is active.");
  output_->fileName = fileName;
}

bool TBufferedEventLog::GetAppendContent() {
  std::lock_guard<std::mutex> g(lock_);
  return output_->append;
}

void TBufferedEventLog::SetAppendContent(bool append) {
  std::lock_guard<std::mutex> g(lock_);
  output_->append = append;
}

void TBufferedEventLog::SetRotateCount(int count) {
  std::lock_guard<std::mutex> g(lock_);
  if (count != rotateCount_) rotateCount_ = count;
}

std::string RotatedLogFileName(const std::string& logFileName, int n) {
  size_t dot = ExtensionPos(logFileName);
  if (dot == std::string::npos) return logFileName + "." + std::to_string(n);
  return logFileName.substr(0, dot) + "." + std::to_string(n) + logFileName.substr(dot);
}

std::string LogFolderFor(const std::string& programPath, const std::string& fallbackDir) {
  size_t slash = programPath.rfind('/');
  std::string dir = slash == std::string::npos ? std::string("./") : programPath.substr(0, slash + 1);
  if (::access(dir.c_str(), W_OK) == 0) return dir;
  std::string fallback = fallbackDir;
  if (!fallback.empty() && fallback.back() != '/') fallback += '/';
  // Create the folder and its missing parents; an existing one is fine.
  for (size_t pos = 1; pos < fallback.size(); ++pos) {
    if (fallback[pos] != '/') continue;
    std::string part = fallback.substr(0, pos);
    if (::mkdir(part.c_str(), 0750) != 0 && errno != EEXIST) break;
  }
  return fallback;
}

std::string LogNameOf(const std::string& programPath) {
  size_t slash = programPath.rfind('/');
  std::string name = slash == std::string::npos ? programPath : programPath.substr(slash + 1);
  size_t dot = ExtensionPos(name);
  if (dot != std::string::npos) name.resize(dot);
  return name + ".log";
}

std::string EventLogFileName(const std::string& programPath, const std::string& fallbackDir) {
  return LogFolderFor(programPath, fallbackDir) + LogNameOf(programPath);
}

TSendingEventLog& ServerLog() {
  static TSendingEventLog* log = new TSendingEventLog();  // never freed: threads may log at exit
  return *log;
}

std::string LogValue(const std::string& value) {
  if (value.size() <= kLogValueLimit) return value;
  size_t end = kLogValueLimit;
  while (end > 0 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) --end;
  return value.substr(0, end) + " ... (cut, " + std::to_string(value.size()) + " bytes)";
}

}  // namespace vexo
