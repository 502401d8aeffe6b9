#pragma once
// The process-wide event log. Every subsystem writes through ServerLog() at one
// of four levels; lines are kept in two ring buffers for the log pages.
#include <array>
#include <cstdarg>
#include <mutex>
#include <string>
#include <vector>

namespace vexo {

enum TEventType { etCustom = 0, etInfo = 1, etWarning = 2, etError = 3, etDebug = 4 };

extern const char* const LogLevelNames[5];

class TBufferedEventLog {
 public:
  static constexpr int kRingSize = 1024;
  static constexpr size_t kMaxLineLength = 2048;

  TBufferedEventLog();
  virtual ~TBufferedEventLog();
  TBufferedEventLog(const TBufferedEventLog&) = delete;
  TBufferedEventLog& operator=(const TBufferedEventLog&) = delete;

  // Thread-safe. Never throws to the caller.
  virtual void Log(TEventType type, const std::string& msg);
  void LogFmt(TEventType type, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

  void Info(const std::string& msg) { Log(etInfo, msg); }
  void Warning(const std::string& msg) { Log(etWarning, msg); }
  void Error(const std::string& msg) { Log(etError, msg); }
  void Debug(const std::string& msg) { Log(etDebug, msg); }
  void InfoFmt(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void WarningFmt(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void ErrorFmt(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void DebugFmt(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  // Newest first; the first list has no Debug lines.
  void GetLogLines(std::vector<std::string>& list);
  void GetAllLogLines(std::vector<std::string>& list);

 protected:
  // Formats the ring-buffer line of one message (time, level, cut at 2048 characters).
  static std::string FormatLine(TEventType type, const std::string& msg);
  void AddLine(TEventType type, const std::string& line);
  virtual void Output(TEventType type, const std::string& msg);

  std::mutex lock_;

 private:
  void LogV(TEventType type, const char* fmt, va_list ap);
  std::array<std::string, kRingSize> linesA_, linesB_;
  int headA_ = 0, headB_ = 0;
};

// The process-wide logger; exists from first use until the process ends.
TBufferedEventLog& ServerLog();

}  // namespace vexo
