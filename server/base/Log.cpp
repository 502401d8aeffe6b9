#include "server/base/Log.h"

#include <syslog.h>

#include <cstdio>

#include "server/base/DateTime.h"
#include "server/base/StrUtils.h"

namespace vexo {

const char* const LogLevelNames[5] = {"Custom (%d)", "Info", "Warning", "Error", "Debug"};

TBufferedEventLog::TBufferedEventLog() = default;
TBufferedEventLog::~TBufferedEventLog() = default;

std::string TBufferedEventLog::FormatLine(TEventType type, const std::string& msg) {
  std::string time = FormatDateTime("hh:nn:ss", NowLocal());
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

void TBufferedEventLog::Output(TEventType type, const std::string& msg) {
  static const int kPriority[5] = {LOG_NOTICE, LOG_INFO, LOG_WARNING, LOG_ERR, LOG_DEBUG};
  syslog(kPriority[type], "[%s] %s", LogLevelNames[type], msg.c_str());
}

void TBufferedEventLog::Log(TEventType type, const std::string& msg) {
  if (type < etCustom || type > etDebug) type = etCustom;
  try {
    std::string line = FormatLine(type, msg);
    std::lock_guard<std::mutex> g(lock_);
    Output(type, msg);
    AddLine(type, line);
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

void TBufferedEventLog::GetLogLines(std::vector<std::string>& list) {
  std::lock_guard<std::mutex> g(lock_);
  for (int i = 0; i < kRingSize; ++i) {
    const std::string& s = linesA_[(headA_ - 1 - i + 2 * kRingSize) % kRingSize];
    if (!s.empty()) list.push_back(s);
  }
}

void TBufferedEventLog::GetAllLogLines(std::vector<std::string>& list) {
  std::lock_guard<std::mutex> g(lock_);
  for (int i = 0; i < kRingSize; ++i) {
    const std::string& s = linesB_[(headB_ - 1 - i + 2 * kRingSize) % kRingSize];
    if (!s.empty()) list.push_back(s);
  }
}

TBufferedEventLog& ServerLog() {
  static TBufferedEventLog* log = new TBufferedEventLog();  // never freed: threads may log at exit
  return *log;
}

}  // namespace vexo
