#pragma once
// The process-wide event log. Every subsystem writes through ServerLog() at one
// of four levels. Each message goes whole to one output, the system log (default)
// or a log file that is rotated at the first message of a new local date; a
// formatted line of it is kept in two ring buffers of 1024 lines for the log pages.
// TSendingEventLog (SendingEventLog.h) adds the error e-mail; ServerLog() is one.
#include <array>
#include <cstdarg>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/DateTime.h"
#include "base/Exceptions.h"
#include "base/MailTransport.h"
#include "base/Thread.h"

namespace vexo {

enum TEventType { etCustom = 0, etInfo = 1, etWarning = 2, etError = 3, etDebug = 4 };

// Indexed by TEventType; the ring-buffer lines and the log pages use these texts unchanged.
extern const char* const LogLevelNames[5];

enum TLogType { ltSystem, ltFile };

VEXO_DECLARE_EXCEPTION(EEventLogException, EVexoException);

class TEventLogOutput;

class TBufferedEventLog {
 public:
  static constexpr int kRingSize = 1024;
  static constexpr size_t kMaxLineLength = 2048;

  // The clock gives the time of the lines and the date that decides rotation; it must
  // outlive the log.
  explicit TBufferedEventLog(const TClock& clock = TClock::System());
  virtual ~TBufferedEventLog();
  TBufferedEventLog(const TBufferedEventLog&) = delete;
  TBufferedEventLog& operator=(const TBufferedEventLog&) = delete;

  // Thread-safe. Never throws to the caller: a log file that cannot be opened sends
  // the message to the system log instead and is reported there and on standard
  // error once (until it opens again).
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

  // Append the non-empty lines, newest first; the first list has no Debug lines.
  void GetLogLines(std::vector<std::string>& list);
  void GetAllLogLines(std::vector<std::string>& list);

  // Output settings, changed under the log's lock. The log type and the file name
  // can only be changed while the output is inactive (EEventLogException
  // "Operation not allowed when eventlog is active."). Activating file output opens
  // the file (at its end with AppendContent, else created empty); a file that cannot
  // be opened leaves the output inactive and is tried again at the next message.
  bool GetActive();
  void SetActive(bool active);
  TLogType GetLogType();
  void SetLogType(TLogType type);
  std::string GetFileName();
  void SetFileName(const std::string& fileName);
  bool GetAppendContent();
  void SetAppendContent(bool append);
  // Rotated files kept beside the log file: numbers 0 to count (so count + 1 files);
  // 0 turns rotation off.
  void SetRotateCount(int count);

  // The ring-buffer line of one message at a time of day: "hh:nn:ss [Level] message\n";
  // a message of kMaxLineLength characters or more is cut to kMaxLineLength - 1
  // and "... Message too long." without a line feed.
  static std::string FormatLine(TEventType type, const std::string& msg, TDateTime now);

 protected:
  const TClock& clock_;

 private:
  void LogV(TEventType type, const char* fmt, va_list ap);
  void AddLine(TEventType type, const std::string& line);
  void Rotate();  // lock held

  std::mutex lock_;
  std::array<std::string, kRingSize> linesA_, linesB_;
  int headA_ = 0, headB_ = 0;
  TDateTime lastDate_;
  std::unique_ptr<TEventLogOutput> output_;
  int rotateCount_ = 0;
};

// The name of rotated file n of a log file: /x/vexoserver.log -> /x/vexoserver.<n>.log.
std::string RotatedLogFileName(const std::string& logFileName, int n);

// The folder the server's log files go to: the program's folder (with "/") when it
// can be written, else fallbackDir, created when missing.
constexpr const char* kFallbackLogDir = "/var/log/vexoserver/";
std::string LogFolderFor(const std::string& programPath, const std::string& fallbackDir = kFallbackLogDir);
// The program file's name with its extension replaced by ".log" (appended when it has none).
std::string LogNameOf(const std::string& programPath);
// The event log file of a program: LogNameOf in LogFolderFor.
std::string EventLogFileName(const std::string& programPath, const std::string& fallbackDir = kFallbackLogDir);

// Timing of the error e-mail sender; tests shorten it.
struct TEmailSenderTiming {
  long startDelayMs = 10000;     // before the first check
  long checkIntervalMs = 60000;  // between checks
};

// The thread that gathers Error lines and mails them together: at the first check
// that finds lines, then at most once per 5 minutes after a quiet spell and once an
// hour while errors keep coming; a line with kTestLine is sent at the next check
// whatever the limit. A failed mail is reported as a Warning on its log (never
// mailed itself) and not repeated.
class TEmailSenderThread : public TThread {
 public:
  static constexpr const char* kTestLine = "This is a test for e-mail error messages.";

  // The log receives the Warning about a failed mail and must outlive the thread.
  TEmailSenderThread(TBufferedEventLog& log, const TClock& clock, TEmailSenderTiming timing = {});
  ~TEmailSenderThread() override;

  // Settings; thread-safe, taken over by the next mail.
  void SetSubject(const std::string& v);
  void SetMailFrom(const std::string& v);
  void SetConnectionSecurity(const std::string& v);
  void SetMailTo(const std::string& v);
  void SetPassword(const std::string& v);
  void SetPort(const std::string& v);
  void SetServer(const std::string& v);
  void SetUsername(const std::string& v);
  // The transport that delivers the mails (shared with its other users); without one
  // every mail fails.
  void SetTransport(std::shared_ptr<TMailTransport> transport);
  // The delays of the loop; takes effect only when set before the thread starts
  // (tests of the running program shorten them).
  void SetTiming(TEmailSenderTiming timing) {
    if (!Started()) timing_ = timing;
  }

  // Thread-safe: queues one line (ending in its own line feed).
  void AddLine(const std::string& line);
  // The reason why the last mail failed ("" after a success).
  std::string GetErrorText();

  // One check of the loop: sends the queued lines when allowed and moves the next
  // allowed moment. Returns true when a mail was attempted.
  bool CheckQueue();
  // Composes and sends one mail of every queued line; true when it was accepted.
  bool SendMail();

 protected:
  void Execute() override;

 private:
  TBufferedEventLog& log_;
  const TClock& clock_;
  TEmailSenderTiming timing_;
  std::mutex lock_;  // the queue, forced_ and the settings
  bool forced_ = false;
  std::vector<std::string> queue_;
  std::string subject_, errorText_, mailFrom_, connectionSecurity_, mailTo_, password_, port_, server_,
      username_;
  std::shared_ptr<TMailTransport> transport_;
  TDateTime nextSend_ = 0;  // used by the sender thread only
};

// The process-wide logger's class: a TBufferedEventLog whose Error lines also go to
// the e-mail sender while a sender address is set.
class TSendingEventLog : public TBufferedEventLog {
 public:
  static constexpr size_t kSenderStackSize = 4 * 1024 * 1024;

  explicit TSendingEventLog(const TClock& clock = TClock::System(), TEmailSenderTiming timing = {});
  ~TSendingEventLog() override;  // stops the sender

  void Log(TEventType type, const std::string& msg) override;

  // Settings; stored here and handed to the sender by StartEmailSender. Thread-safe.
  void SetSubject(const std::string& v);
  void SetMailFrom(const std::string& v);
  void SetConnectionSecurity(const std::string& v);
  void SetMailTo(const std::string& v);
  void SetPassword(const std::string& v);
  void SetPort(const std::string& v);
  void SetServer(const std::string& v);
  void SetUsername(const std::string& v);
  void SetMailTransport(std::shared_ptr<TMailTransport> transport);

  // Copies the settings to the sender and starts it; a running sender only takes the
  // new settings.
  void StartEmailSender();
  TEmailSenderThread& Sender() { return *sender_; }

 private:
  void QueueError(TEventType type, const std::string& msg);

  std::mutex settingsLock_;
  std::string subject_ = "Error Message", mailFrom_, connectionSecurity_ = "None", mailTo_, password_,
              port_ = "25", server_, username_;
  std::shared_ptr<TMailTransport> transport_;
  std::unique_ptr<TEmailSenderThread> sender_;
};

// The address part of "Name <addr>" (the text between the first "<" and the next
// ">"), or the whole text; trimmed.
std::string MailAddressPart(const std::string& s);
// The address parts of a comma-separated list, in order, empty pieces left out; a
// comma inside double quotes does not split.
std::vector<std::string> SplitMailAddresses(const std::string& list);
// The first non-empty address of such a list.
std::string FirstMailAddress(const std::string& list);

// The process-wide logger; exists from first use until the process ends.
TSendingEventLog& ServerLog();

// A value from outside (a data set's text, a request's parameter) as a log line
// carries it: at most kLogValueLimit bytes, cut at a character boundary and then
// marked " ... (cut, N bytes)", so that a huge value cannot flood the log.
constexpr size_t kLogValueLimit = 256;
std::string LogValue(const std::string& value);

}  // namespace vexo
