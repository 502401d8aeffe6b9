#include "base/Log.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/Settings.h"
#include "base/StartupLogger.h"
#include "base/StrUtils.h"
#include "testkit/TestKit.h"

namespace vexo {
namespace {

using testkit::ReadFile;
using testkit::TTempDir;

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> Lines(TBufferedEventLog& log, bool all) {
  std::vector<std::string> v;
  if (all)
    log.GetAllLogLines(v);
  else
    log.GetLogLines(v);
  return v;
}

// The lines of a log file from the blank before "[" on. The identification before it
// is the program's name once any output of the process has opened the system log.
std::vector<std::string> FileLines(const std::string& path) {
  std::vector<std::string> v;
  std::ifstream in(path);
  for (std::string s; std::getline(in, s);) {
    size_t at = s.find(" [");
    std::string ident = s.substr(0, at);
    EXPECT_TRUE(ident.empty() || ident == ProgramName()) << ident;
    v.push_back(at == std::string::npos ? s : s.substr(at));
  }
  return v;
}

// Points a log at a file with the settings the server's activation uses.
void UseFile(TBufferedEventLog& log, const std::string& name, int rotateCount) {
  log.SetActive(false);
  log.SetLogType(ltFile);
  log.SetAppendContent(true);
  log.SetFileName(name);
  log.SetRotateCount(rotateCount);
  log.SetActive(true);
}

TEST(EventLog, RingBuffersKeepTheNewest1024LinesAndDebugOnlyInTheSecond) {
  TFixedClock clock(EncodeDateTime(2024, 3, 5, 14, 5, 9, 0));
  TBufferedEventLog log(clock);
  EXPECT_TRUE(Lines(log, false).empty());
  EXPECT_TRUE(Lines(log, true).empty());

  log.Info("Server starting...");
  log.Debug("detail");
  EXPECT_EQ(Lines(log, false), std::vector<std::string>{"14:05:09 [Info] Server starting...\n"});
  EXPECT_EQ(Lines(log, true),
            (std::vector<std::string>{"14:05:09 [Debug] detail\n", "14:05:09 [Info] Server starting...\n"}));

  for (int i = 1; i <= 1024; ++i) log.WarningFmt("message %d", i);
  auto a = Lines(log, false);
  ASSERT_EQ(a.size(), 1024u);
  EXPECT_EQ(a.front(), "14:05:09 [Warning] message 1024\n");
  EXPECT_EQ(a.back(), "14:05:09 [Warning] message 1\n");  // "Server starting..." has left
  auto b = Lines(log, true);
  ASSERT_EQ(b.size(), 1024u);
  EXPECT_EQ(b.back(), "14:05:09 [Warning] message 1\n");

  // Level names as the table has them; the custom level keeps its placeholder.
  log.Log(etCustom, "c");
  log.Error("e");
  a = Lines(log, false);
  EXPECT_EQ(a[0], "14:05:09 [Error] e\n");
  EXPECT_EQ(a[1], "14:05:09 [Custom (%d)] c\n");
}

TEST(EventLog, LongMessagesAreCutOnlyInTheRingBuffers) {
  TTempDir dir;
  TFixedClock clock(EncodeDateTime(2024, 3, 5, 8, 0, 0, 0));
  TBufferedEventLog log(clock);
  UseFile(log, dir / "x.log", 0);
  struct Case {
    size_t length;
    std::string expected;
  } cases[] = {
      {2047, "08:00:00 [Info] " + std::string(2047, 'a') + "\n"},
      {2048, "08:00:00 [Info] " + std::string(2047, 'a') + "... Message too long."},
      {5000, "08:00:00 [Info] " + std::string(2047, 'a') + "... Message too long."},
  };
  for (const Case& c : cases) {
    log.Info(std::string(c.length, 'a'));
    EXPECT_EQ(Lines(log, false).front(), c.expected) << c.length;
    EXPECT_EQ(Lines(log, true).front(), c.expected) << c.length;
  }
  auto file = FileLines(dir / "x.log");
  ASSERT_EQ(file.size(), 3u);
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(file[i], " [2024-03-05 08:00:00.000 Info] " + std::string(cases[i].length, 'a'));
}

TEST(EventLog, FileOutputRotatesAtTheFirstMessageOfANewDay) {
  TTempDir dir;
  std::string name = dir / "vexoserver.log";
  TFixedClock clock(EncodeDateTime(2024, 3, 1, 23, 59, 59, 0));
  TBufferedEventLog log(clock);
  UseFile(log, name, 2);  // keeps rotated files 0 to 2

  // Day n writes "day n"; after day 5 the files hold days 5 (current), 4, 3, 2.
  for (int day = 1; day <= 5; ++day) {
    clock.Set(EncodeDateTime(2024, 3, day, 0, 0, 1, 0));
    log.InfoFmt("day %d", day);
    clock.Set(EncodeDateTime(2024, 3, day, 23, 59, 59, 0));
    log.InfoFmt("late %d", day);
  }
  auto expect = [&](const std::string& file, int day) {
    auto lines = FileLines(file);
    ASSERT_EQ(lines.size(), 2u) << file;
    EXPECT_EQ(lines[0], Format(" [2024-03-%02d 00:00:01.000 Info] day %d", day, day)) << file;
    EXPECT_EQ(lines[1], Format(" [2024-03-%02d 23:59:59.000 Info] late %d", day, day)) << file;
  };
  expect(name, 5);
  expect(dir / "vexoserver.0.log", 4);
  expect(dir / "vexoserver.1.log", 3);
  expect(dir / "vexoserver.2.log", 2);
  EXPECT_FALSE(Exists(dir / "vexoserver.3.log"));

  // A clock set back to an earlier day rotates as well.
  clock.Set(EncodeDateTime(2024, 2, 28, 12, 0, 0, 0));
  log.Info("back");
  EXPECT_EQ(FileLines(name), std::vector<std::string>{" [2024-02-28 12:00:00.000 Info] back"});
  expect(dir / "vexoserver.1.log", 4);
}

TEST(EventLog, NoRotationWithoutCountOrWithoutFileOutput) {
  TTempDir dir;
  TFixedClock clock(EncodeDateTime(2024, 3, 1, 12, 0, 0, 0));
  TBufferedEventLog log(clock);
  UseFile(log, dir / "a.log", 0);
  log.Info("one");
  clock.Advance(1);
  log.Info("two");
  EXPECT_EQ(FileLines(dir / "a.log").size(), 2u);
  EXPECT_FALSE(Exists(dir / "a.0.log"));

  // With the system log the date change is no reason to touch the (former) file.
  log.SetActive(false);
  log.SetLogType(ltSystem);
  log.SetRotateCount(3);
  clock.Advance(1);
  log.Info("to the system log");
  EXPECT_FALSE(Exists(dir / "a.0.log"));
  EXPECT_EQ(FileLines(dir / "a.log").size(), 2u);
}

TEST(EventLog, ReactivationAppendsOrTruncatesByTheAppendFlag) {
  TTempDir dir;
  TFixedClock clock(EncodeDateTime(2024, 3, 1, 12, 0, 0, 0));
  TBufferedEventLog log(clock);
  UseFile(log, dir / "a.log", 3);
  log.Info("first");
  UseFile(log, dir / "a.log", 3);  // a restart's activation
  log.Info("second");
  EXPECT_EQ(FileLines(dir / "a.log").size(), 2u);

  log.SetActive(false);
  log.SetAppendContent(false);
  log.SetActive(true);
  log.Info("third");
  EXPECT_EQ(FileLines(dir / "a.log"), std::vector<std::string>{" [2024-03-01 12:00:00.000 Info] third"});
}

// Log lines name patients: the file is readable by owner and group only, also when
// another program created it first with a wider mode (run.sh's `touch`), and the
// day's rotated file keeps that mode. A narrower mode chosen by the owner stays.
TEST(EventLog, TheLogFileIsNeverReadableByOthersAndKeepsItsModeWhenRotated) {
  const struct {
    int before;  // -1: no file before the log opens it
    mode_t after;
  } cases[] = {{0644, 0640}, {0666, 0640}, {0604, 0600}, {0600, 0600}, {-1, 0640}};
  const mode_t oldMask = ::umask(0);
  for (const auto& c : cases) {
    TTempDir dir;
    const std::string name = dir / "vexoserver.log";
    if (c.before >= 0) {
      std::ofstream(name).put('\n');
      ::chmod(name.c_str(), static_cast<mode_t>(c.before));
    }
    TFixedClock clock(EncodeDateTime(2024, 3, 1, 12, 0, 0, 0));
    TBufferedEventLog log(clock);
    UseFile(log, name, 2);
    log.Info("Patient DOE^JOHN");
    auto mode = [](const std::string& file) {
      struct stat st {};
      return ::stat(file.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
    };
    EXPECT_EQ(mode(name), c.after) << std::oct << c.before;
    clock.Set(EncodeDateTime(2024, 3, 2, 12, 0, 0, 0));
    log.Info("next day");
    EXPECT_EQ(mode(dir / "vexoserver.0.log"), c.after) << std::oct << c.before;
    EXPECT_EQ(mode(name), 0640u) << std::oct << c.before;
    log.SetActive(false);
  }
  ::umask(oldMask);
}

TEST(EventLog, OutputSettingsAreRefusedWhileActive) {
  TTempDir dir;
  TBufferedEventLog log;
  log.SetLogType(ltFile);
  log.SetFileName(dir / "a.log");
  log.SetActive(true);
  EXPECT_TRUE(log.GetActive());
  for (auto change : {std::function<void()>([&] { log.SetLogType(ltSystem); }),
                      std::function<void()>([&] { log.SetFileName(dir / "b.log"); })}) {
    try {
      change();
      ADD_FAILURE() << "no exception";
    } catch (const EEventLogException& e) {
      EXPECT_STREQ(e.what(), "Operation not allowed when eventlog is active.");
    }
  }
  EXPECT_EQ(log.GetFileName(), dir / "a.log");
  EXPECT_EQ(log.GetLogType(), ltFile);
}

TEST(EventLog, AFileThatCannotBeOpenedNeverFailsTheCallerAndIsReportedOnce) {
  TTempDir dir;
  std::string name = dir / "missing/a.log";
  TBufferedEventLog log;
  testing::internal::CaptureStderr();
  log.SetLogType(ltFile);
  log.SetFileName(name);
  log.SetActive(true);
  EXPECT_FALSE(log.GetActive());
  EXPECT_NO_THROW(log.Error("one"));
  EXPECT_NO_THROW(log.Error("two"));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("Unable to open log file \"" + name + "\""), 0u) << err;
  EXPECT_EQ(err.find("Unable to open log file", 1), std::string::npos) << err;
  EXPECT_EQ(Lines(log, false).size(), 2u);  // the lines still reach the ring buffers

  // Once the folder exists the next message opens the file.
  ASSERT_EQ(::mkdir((dir / "missing").c_str(), 0700), 0);
  log.Info("three");
  EXPECT_TRUE(log.GetActive());
  EXPECT_EQ(FileLines(name).size(), 1u);
}

TEST(EventLog, FileNames) {
  EXPECT_EQ(RotatedLogFileName("/opt/x/vexoserver.log", 0), "/opt/x/vexoserver.0.log");
  EXPECT_EQ(RotatedLogFileName("/opt/x/vexoserver.log", 12), "/opt/x/vexoserver.12.log");
  EXPECT_EQ(RotatedLogFileName("/opt/x.d/log", 1), "/opt/x.d/log.1");
  EXPECT_EQ(LogNameOf("/opt/x/vexoserver"), "vexoserver.log");
  EXPECT_EQ(LogNameOf("/opt/x/vexoserver.bin"), "vexoserver.log");

  TTempDir dir;
  EXPECT_EQ(EventLogFileName(dir / "vexoserver", dir / "fallback"), dir / "vexoserver.log");
  // A program folder that cannot be written sends the file to the fallback folder, created on demand.
  EXPECT_EQ(EventLogFileName("/nonexistent-dir/bin/vexoserver", dir / "var/log/vexo"),
            dir / "var/log/vexo/vexoserver.log");
  EXPECT_TRUE(Exists(dir / "var/log/vexo"));
}

// --- error e-mail ---

class TFakeTransport : public TMailTransport {
 public:
  bool Send(const TMailServer& server, const TMailMessage& message, std::string& errorText) override {
    std::lock_guard<std::mutex> g(m);
    servers.push_back(server);
    messages.push_back(message);
    cv.notify_all();
    if (!reply.empty()) errorText = reply;
    return reply.empty();
  }
  bool WaitForMessages(size_t n) {
    std::unique_lock<std::mutex> lk(m);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return messages.size() >= n; });
  }
  std::mutex m;
  std::condition_variable cv;
  std::string reply;  // non-empty: every mail is refused with it
  std::vector<TMailServer> servers;
  std::vector<TMailMessage> messages;
};

struct SenderFixture {
  SenderFixture() : log(clock), sender(log, clock) {
    sender.SetMailFrom("Vexo Server <pacs@example.org>");
    sender.SetMailTo("admin@example.org");
    sender.SetSubject("Error Message");
    sender.SetTransport(transport);
  }
  // Sets the clock to start + minutes, queues a line, runs one check; true when a mail went.
  bool At(double minutes, const std::string& line = "") {
    clock.Set(start + minutes / 1440.0);
    if (!line.empty()) sender.AddLine(line);
    return sender.CheckQueue();
  }
  TDateTime start = EncodeDateTime(2024, 5, 1, 10, 0, 0, 0);
  TFixedClock clock{start};
  TBufferedEventLog log;
  std::shared_ptr<TFakeTransport> transport = std::make_shared<TFakeTransport>();
  TEmailSenderThread sender;
};

TEST(EmailSender, ThrottlesToFiveMinutesAfterQuietAndAnHourWhileErrorsKeepComing) {
  SenderFixture f;
  EXPECT_FALSE(f.At(0));                // nothing queued, nothing sent
  EXPECT_TRUE(f.At(0, "a\n"));          // first line goes at the first check
  EXPECT_FALSE(f.At(2, "b\n"));         // 2 minutes later: waits
  EXPECT_FALSE(f.At(4.5));              // the allowance begins after 5 minutes
  EXPECT_TRUE(f.At(6));                 // taken within 10 minutes: next in an hour
  EXPECT_FALSE(f.At(7, "c\n"));
  EXPECT_FALSE(f.At(65));
  EXPECT_TRUE(f.At(67, "d\n"));         // still errors coming: another hour
  EXPECT_FALSE(f.At(68, "e\n"));
  EXPECT_FALSE(f.At(126));
  EXPECT_TRUE(f.At(128));
  // Quiet: the allowance (188) passes by 10 minutes or more before the next line.
  EXPECT_FALSE(f.At(190));
  EXPECT_TRUE(f.At(200, "f\n"));        // 200 - 10 >= 188: back to 5 minutes
  EXPECT_FALSE(f.At(204, "g\n"));
  EXPECT_TRUE(f.At(206));

  ASSERT_EQ(f.transport->messages.size(), 6u);
  EXPECT_EQ(f.transport->messages[0].text, "a\n");
  EXPECT_EQ(f.transport->messages[1].text, "b\n");
  EXPECT_EQ(f.transport->messages[2].text, "c\nd\n");  // every waiting line, oldest first
  EXPECT_EQ(f.transport->messages[3].text, "e\n");
  EXPECT_EQ(f.transport->messages[4].text, "f\n");
  EXPECT_EQ(f.transport->messages[5].text, "g\n");
  EXPECT_EQ(f.transport->messages[0].from, "pacs@example.org");
  EXPECT_EQ(f.transport->messages[0].to, "admin@example.org");
  EXPECT_EQ(f.transport->messages[0].subject, "Error Message");
}

TEST(EmailSender, TheTestLineForcesASendInsideTheWaitingTime) {
  SenderFixture f;
  EXPECT_TRUE(f.At(0, "a\n"));
  EXPECT_TRUE(f.At(6, "b\n"));   // next allowance in an hour
  EXPECT_FALSE(f.At(7, "c\n"));
  EXPECT_TRUE(f.At(8, "10:08:00 [Error] [UserNotifier] This is a test for e-mail error messages.\n"));
  EXPECT_FALSE(f.At(9, "d\n"));  // forcing is spent; the hour counts again
  ASSERT_EQ(f.transport->messages.size(), 3u);
  EXPECT_EQ(f.transport->messages[2].text,
            "c\n10:08:00 [Error] [UserNotifier] This is a test for e-mail error messages.\n");
  // Case matters.
  EXPECT_FALSE(f.At(10, "THIS IS A TEST FOR E-MAIL ERROR MESSAGES.\n"));
}

TEST(EmailSender, AFailedMailIsReportedAsWarningAndNotRepeated) {
  SenderFixture f;
  f.transport->reply = "535 5.7.8 Authentication credentials invalid";
  EXPECT_TRUE(f.At(0, "a\n"));
  EXPECT_EQ(f.sender.GetErrorText(), "535 5.7.8 Authentication credentials invalid");
  EXPECT_EQ(Lines(f.log, false), std::vector<std::string>{
                                     "10:00:00 [Warning] [LogEmailSender] Failed to send e-mail. Message: "
                                     "535 5.7.8 Authentication credentials invalid\n"});
  // The lines are gone and the limit applies as after a success.
  EXPECT_FALSE(f.At(1));
  f.transport->reply.clear();
  EXPECT_FALSE(f.At(2, "b\n"));
  EXPECT_TRUE(f.At(6));
  EXPECT_EQ(f.transport->messages.back().text, "b\n");
  EXPECT_EQ(f.sender.GetErrorText(), "");

  // Without a transport the mail fails the same way.
  f.sender.SetTransport(nullptr);
  EXPECT_TRUE(f.At(200, "c\n"));
  EXPECT_EQ(Lines(f.log, false).front(),
            "13:20:00 [Warning] [LogEmailSender] Failed to send e-mail. Message: No mail transport is configured.\n");
}

TEST(EmailSender, Addresses) {
  struct {
    const char* in;
    const char* address;
    const char* first;
  } cases[] = {
      {"pacs@example.org", "pacs@example.org", "pacs@example.org"},
      {"  Vexo Server <pacs@example.org> ", "pacs@example.org", "pacs@example.org"},
      {"a@x.org, b@x.org", "a@x.org, b@x.org", "a@x.org"},
      {"\"Doe, John\" <j@x.org>, b@x.org", "j@x.org", "j@x.org"},
      {" , <> ,c@x.org", "", "c@x.org"},
      {"", "", ""},
      {"<open", "<open", "<open"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MailAddressPart(c.in), c.address) << c.in;
    EXPECT_EQ(FirstMailAddress(c.in), c.first) << c.in;
  }
  EXPECT_EQ(StrToEMailConnectionSecurity("None"), csNone);
  EXPECT_EQ(StrToEMailConnectionSecurity("StartTLS"), csStartTLS);
  EXPECT_EQ(StrToEMailConnectionSecurity("SSL/TLS"), csSSLTLS);
  EXPECT_EQ(StrToEMailConnectionSecurity("starttls"), csNone);
  EXPECT_EQ(StrToEMailConnectionSecurity("ssl/tls"), csNone);
}

TEST(SendingEventLog, OnlyErrorLinesAreMailedWholeAndOnlyWithASenderAddress) {
  auto transport = std::make_shared<TFakeTransport>();
  TSendingEventLog log(TClock::System(), TEmailSenderTiming{0, 5});
  log.SetMailTransport(transport);
  log.Error("before the sender address is set");
  log.SetMailFrom("pacs@example.org");
  log.SetMailTo("first@example.org, second@example.org");
  log.SetServer("mail.example.org");
  log.SetPort("587");
  log.SetUsername("user");
  log.SetPassword("secret");
  log.SetConnectionSecurity("StartTLS");
  log.SetSubject("Trouble");
  log.Info("info");
  log.Warning("warning");
  log.Debug("debug");
  log.Log(etCustom, "custom");
  std::string longMessage(3000, 'x');
  log.Error(longMessage);
  log.StartEmailSender();
  ASSERT_TRUE(transport->WaitForMessages(1));
  TMailMessage m;
  TMailServer s;
  {
    std::lock_guard<std::mutex> g(transport->m);
    m = transport->messages[0];
    s = transport->servers[0];
  }
  EXPECT_EQ(m.to, "first@example.org");
  EXPECT_EQ(m.subject, "Trouble");
  ASSERT_EQ(m.text.size(), 9 + 8 + 3000 + 1u);
  EXPECT_EQ(m.text.substr(8, 9), " [Error] ");
  EXPECT_EQ(m.text.substr(17), longMessage + "\n");
  EXPECT_EQ(s.host, "mail.example.org");
  EXPECT_EQ(s.port, "587");
  EXPECT_EQ(s.username, "user");
  EXPECT_EQ(s.password, "secret");
  EXPECT_EQ(s.security, csStartTLS);
  // The ring buffers hold the Error line cut.
  EXPECT_NE(Lines(log, false).front().find("... Message too long."), std::string::npos);
}

// --- start-up logger ---

TEST(StartupLogger, EachStartWritesTheNextNumberedFileWithTwoLines) {
  TTempDir dir;
  std::string program = dir / "vexoserver";
  for (int i = 0; i < 3; ++i) {
    InitStartupLogger(program);
    ASSERT_NE(StartupLogger(), nullptr);
    EXPECT_EQ(StartupLogger()->ProgramName(), "vexoserver");
    EXPECT_EQ(StartupLogger()->ProgramDir(), dir.Path() + "/");
    DoneStartupLogger();
    EXPECT_EQ(StartupLogger(), nullptr);
  }
  // The plain name stays free for the event log's file.
  EXPECT_FALSE(Exists(dir / "vexoserver.log"));
  for (int n = 1; n <= 3; ++n) {
    std::string text = ReadFile(dir / (std::to_string(n) + "vexoserver.log"));
    auto lines = Split(text, '\n');
    ASSERT_EQ(lines.size(), 3u) << text;  // two lines and the empty rest after the last LF
    EXPECT_TRUE(StartsWith(lines[0], "STATUS INFO : @ ")) << lines[0];
    EXPECT_TRUE(EndsWith(lines[0], " MSG : Starting Application IN : Initialization\r")) << lines[0];
    EXPECT_TRUE(EndsWith(lines[1], " MSG : Terminating Application IN : Finalization\r")) << lines[1];
    EXPECT_EQ(lines[2], "");
  }
  // A deleted file of the series is taken again by the next start.
  ASSERT_EQ(::unlink((dir / "2vexoserver.log").c_str()), 0);
  TLogger logger(program);
  EXPECT_EQ(logger.FileName(), dir / "2vexoserver.log");
}

// A start keeps the newest files of the series: the ones modified most recently,
// whatever their numbers; files outside the series are never touched.
TEST(StartupLogger, AStartKeepsOnlyTheMostRecentlyWrittenFilesOfTheSeries) {
  TTempDir dir;
  std::string program = dir / "vexoserver";
  const int existing = kStartupLogFilesKept + 2;
  // Numbers and ages disagree: file n was written n * 7 % existing hours ago.
  auto ageOf = [&](int n) { return n * 7 % existing; };
  for (int n = 1; n <= existing; ++n) {
    std::string path = dir / (std::to_string(n) + "vexoserver.log");
    testkit::WriteFile(path, "old\r\n");
    timespec times[2] = {{1700000000 - ageOf(n) * 3600, 0}, {1700000000 - ageOf(n) * 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  const std::vector<std::string> foreign = {"vexoserver.log", "vexoserver.3.log", "x5vexoserver.log",
                                            "05vexoserver.log", "7vexoserver.log.bak", "other.log"};
  for (const auto& name : foreign) testkit::WriteFile(dir / name, "foreign");

  TLogger logger(program);
  EXPECT_EQ(logger.FileName(), dir / (std::to_string(existing + 1) + "vexoserver.log"));
  EXPECT_TRUE(Exists(logger.FileName()));
  int kept = 0;
  for (int n = 1; n <= existing; ++n) {
    // The kStartupLogFilesKept - 1 youngest old files stay beside the new one.
    bool young = ageOf(n) < kStartupLogFilesKept - 1;
    bool there = Exists(dir / (std::to_string(n) + "vexoserver.log"));
    EXPECT_EQ(there, young) << n << " aged " << ageOf(n);
    kept += there;
  }
  EXPECT_EQ(kept + 1, kStartupLogFilesKept);
  for (const auto& name : foreign) EXPECT_TRUE(Exists(dir / name)) << name;
}

TEST(StartupLogger, LineFormatsAndFallbackFolder) {
  TTempDir dir;
  TFixedClock clock(EncodeDateTime(2024, 1, 2, 7, 8, 9, 0));
  {
    TLogger logger("/nonexistent-dir/bin/vexoserver", dir / "fallback", clock);
    EXPECT_EQ(logger.ProgramDir(), "/nonexistent-dir/bin/");
    EXPECT_EQ(logger.FileName(), dir / "fallback/1vexoserver.log");
    logger.LogStatus("s", "A");
    logger.LogWarning("w", "B");
    logger.LogError("e", "C");
  }
  EXPECT_EQ(ReadFile(dir / "fallback/1vexoserver.log"),
            "STATUS INFO : @ 07:08:09 MSG : s IN : A\r\n"
            "=== WARNING === : @ 07:08:09 MSG : w IN : B\r\n"
            "*** ERROR *** : @ 07:08:09 MSG : e IN : C\r\n");
  // Neither folder usable: the error goes to the caller.
  EXPECT_THROW(TLogger("/nonexistent-dir/bin/vexoserver", "/proc/no-such-folder", clock), EVexoException);
}

TEST(StartupLogger, DoesNotClashWithTheEventLogFile) {
  TTempDir dir;
  std::string program = dir / "vexoserver";
  TLogger startup(program);
  TBufferedEventLog log;
  UseFile(log, EventLogFileName(program), 3);
  startup.LogStatus("Starting Application", "Initialization");
  log.Info("event");
  EXPECT_NE(startup.FileName(), log.GetFileName());
  EXPECT_TRUE(StartsWith(ReadFile(startup.FileName()), "STATUS INFO : @ "));
  EXPECT_EQ(Split(ReadFile(startup.FileName()), '\n').size(), 2u);
  EXPECT_EQ(FileLines(log.GetFileName()).size(), 1u);
}

}  // namespace
}  // namespace vexo
