// The error e-mail: TSendingEventLog queues Error lines, TEmailSenderThread mails them.
#include <exception>

#include "base/Log.h"
#include "base/StrUtils.h"

namespace vexo {

// Indexed by TEMailConnectionSecurity values, so the order of the names must follow the enum.
const char* const EMailConnectionSecurityNames[3] = {"None", "StartTLS", "SSL/TLS"};

// The match is exact, including case: "StartTLS" gives csStartTLS, while "starttls", an empty text
// or an unknown name gives csNone.
TEMailConnectionSecurity StrToEMailConnectionSecurity(const std::string& s) {
  if (s == EMailConnectionSecurityNames[csStartTLS]) return csStartTLS;
  if (s == EMailConnectionSecurityNames[csSSLTLS]) return csSSLTLS;
  return csNone;
}

// Takes the text between the first "<" and the next ">", so "Ops <ops>" gives "ops". Without a
// complete pair the whole trimmed text counts as the address.
std::string MailAddressPart(const std::string& s) {
  size_t open = s.find('<');
  if (open != std::string::npos) {
    size_t close = s.find('>', open + 1);
    if (close != std::string::npos) return Trim(s.substr(open + 1, close - open - 1));
  }
  return Trim(s);
}

// Cuts at commas outside double quotes, then reduces each piece with MailAddressPart. The list
// "Ward, Night" <night>, ops, with the quotes as part of the text, gives night and ops; pieces
// that come out empty, as from a doubled comma, are dropped.
std::vector<std::string> SplitMailAddresses(const std::string& list) {
  // Starts with one empty item so that items.back() is valid from the first character on.
  std::vector<std::string> items(1);
  bool quoted = false;
  for (char c : list) {
    if (c == '"') quoted = !quoted;
    if (c == ',' && !quoted)
      items.emplace_back();
    else
      items.back() += c;
  }
  std::vector<std::string> addresses;
  for (const std::string& item : items) {
    std::string address = MailAddressPart(item);
    if (!address.empty()) addresses.push_back(std::move(address));
  }
  return addresses;
}

std::string FirstMailAddress(const std::string& list) {
  std::vector<std::string> addresses = SplitMailAddresses(list);
  return addresses.empty() ? std::string() : addresses.front();
}

namespace {
constexpr double kMinute = 1.0 / 1440.0;  // in days
constexpr const char* kFailurePrefix = "[LogEmailSender] Failed to send e-mail. Message: ";

// Shared by the setters of both classes; the caller passes the mutex that guards the field, and
// comparison and assignment happen under one lock.
void Store(std::mutex& lock, std::string& field, const std::string& value) {
  std::lock_guard<std::mutex> g(lock);
  if (field != value) field = value;
}
}  // namespace

// --- TEmailSenderThread ---

TEmailSenderThread::TEmailSenderThread(TBufferedEventLog& log, const TClock& clock, TEmailSenderTiming timing)
    : TThread(TSendingEventLog::kSenderStackSize), log_(log), clock_(clock), timing_(timing) {
  SetName("LogEmailSender");
}

// Ends and joins the thread here, before the queue, the settings and the mutex that Execute works
// with are destroyed.
TEmailSenderThread::~TEmailSenderThread() {
  Terminate();
  WaitFor();
}

void TEmailSenderThread::SetSubject(const std::string& v) { Store(lock_, subject_, v); }
void TEmailSenderThread::SetMailFrom(const std::string& v) { Store(lock_, mailFrom_, v); }
void TEmailSenderThread::SetConnectionSecurity(const std::string& v) { Store(lock_, connectionSecurity_, v); }
void TEmailSenderThread::SetMailTo(const std::string& v) { Store(lock_, mailTo_, v); }
void TEmailSenderThread::SetPassword(const std::string& v) { Store(lock_, password_, v); }
void TEmailSenderThread::SetPort(const std::string& v) { Store(lock_, port_, v); }
void TEmailSenderThread::SetServer(const std::string& v) { Store(lock_, server_, v); }
void TEmailSenderThread::SetUsername(const std::string& v) { Store(lock_, username_, v); }

void TEmailSenderThread::SetTransport(std::shared_ptr<TMailTransport> transport) {
  std::lock_guard<std::mutex> g(lock_);
  transport_ = std::move(transport);
}

// Called from the threads that log. A line that contains kTestLine also sets forced_, which lets
// the next CheckQueue mail at once instead of waiting for nextSend_.
void TEmailSenderThread::AddLine(const std::string& line) {
  std::lock_guard<std::mutex> g(lock_);
  queue_.push_back(line);
  if (line.find(kTestLine) != std::string::npos) forced_ = true;
}

// Returns a copy taken under the lock. SendMail clears the text when it starts and fills it only
// on failure, so empty means no failure since the last attempt began.
std::string TEmailSenderThread::GetErrorText() {
  std::lock_guard<std::mutex> g(lock_);
  return errorText_;
}

// One round of the sender: mails everything queued if the time has come, and returns whether an
// attempt was made, not whether it succeeded.
bool TEmailSenderThread::CheckQueue() {
  bool hasLines, forced;
  {
    std::lock_guard<std::mutex> g(lock_);
    hasLines = !queue_.empty();
    forced = forced_;
  }
  // When it is too early the lines stay queued and go out together in a later mail. forced
  // overrides the time, but an empty queue still sends nothing.
  if (!hasLines || !(clock_.Now() > nextSend_ || forced)) return false;
  SendMail();
  {
    std::lock_guard<std::mutex> g(lock_);
    forced_ = false;
  }
  // After a quiet spell the next mail may follow in 5 minutes; while errors keep
  // coming (the allowance was taken within 10 minutes) only after an hour.
  TDateTime now = clock_.Now();
  // With nextSend_ at 12:00, a mail at 12:20 allows the next after 12:25, while a mail at 12:03
  // puts it off until after 13:03. A forced mail before nextSend_ also takes the one-hour branch.
  // Failed attempts count like sent ones.
  nextSend_ = now - 10 * kMinute >= nextSend_ ? now + 5 * kMinute : now + 60 * kMinute;
  return true;
}

// Copies settings and queue under the lock and sends without it, so threads that add lines or
// change settings don't wait for the mail server.
bool TEmailSenderThread::SendMail() {
  TMailServer server;
  TMailMessage message;
  std::shared_ptr<TMailTransport> transport;
  {
    std::lock_guard<std::mutex> g(lock_);
    errorText_.clear();
    message.from = MailAddressPart(mailFrom_);
    message.to = FirstMailAddress(mailTo_);
    message.subject = subject_;
    for (const std::string& line : queue_) message.text += line;
    // Emptied before the attempt, so lines logged during the send wait for the next mail, and the
    // lines of a failed mail are not tried again.
    queue_.clear();
    server.host = server_;
    server.port = port_;
    server.username = username_;
    server.password = password_;
    server.security = StrToEMailConnectionSecurity(connectionSecurity_);
    // The shared pointer copy keeps the transport alive during Send even if SetTransport replaces
    // it meanwhile.
    transport = transport_;
  }
  std::string error;
  bool sent = false;
  if (!transport) {
    error = "No mail transport is configured.";
  } else {
    // An exception from the transport is turned into error text, so it is reported in the same way
    // as a Send that returns false.
    try {
      sent = transport->Send(server, message, error);
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "Unknown error.";
    }
  }
  if (!sent) {
    {
      std::lock_guard<std::mutex> g(lock_);
      errorText_ = error;
    }
    // A Warning, so that the failure is never mailed itself.
    log_.Warning(kFailurePrefix + error);
  }
  return sent;
}

void TEmailSenderThread::Execute() {
  // Zero lies in 1899, so the first check that finds lines may mail immediately, and the
  // quiet-spell rule then allows the next mail after 5 minutes.
  nextSend_ = 0;
  SleepFor(timing_.startDelayMs);
  while (!Terminated()) {
    try {
      CheckQueue();
    } catch (...) {
      // The sender goes on taking and sending lines whatever one mail did.
    }
    SleepFor(timing_.checkIntervalMs);
  }
}

// --- TSendingEventLog ---

TSendingEventLog::TSendingEventLog(const TClock& clock, TEmailSenderTiming timing)
    : TBufferedEventLog(clock), sender_(std::make_unique<TEmailSenderThread>(*this, clock, timing)) {}

// The sender holds references to this log and its clock and may be logging a Warning, so it must
// have ended before the log's members and base are destroyed.
TSendingEventLog::~TSendingEventLog() {
  sender_->Terminate();
  sender_->WaitFor();
}

// The message goes to the buffered log first, so it is recorded there whatever happens to the
// mail. Only etError goes on to the queue.
void TSendingEventLog::Log(TEventType type, const std::string& msg) {
  TBufferedEventLog::Log(type, msg);
  if (type == etError) QueueError(type, msg);
}

void TSendingEventLog::QueueError(TEventType type, const std::string& msg) {
  try {
    {
      std::lock_guard<std::mutex> g(settingsLock_);
      // An empty sender address switches the mailing off: nothing is queued. The lock is released
      // before AddLine takes the sender's own lock.
      if (mailFrom_.empty()) return;
    }
    // The whole message, never cut: the mail is where a long error can be read in full.
    sender_->AddLine(FormatDateTime("hh:nn:ss", clock_.Now()) + " [" + LogLevelNames[type] + "] " + msg + "\n");
  } catch (...) {
    // Logging never fails its caller.
  }
}

// These setters change only the log's copy of the settings; the sender sees them at the next
// StartEmailSender.
void TSendingEventLog::SetSubject(const std::string& v) { Store(settingsLock_, subject_, v); }
void TSendingEventLog::SetMailFrom(const std::string& v) { Store(settingsLock_, mailFrom_, v); }
void TSendingEventLog::SetConnectionSecurity(const std::string& v) { Store(settingsLock_, connectionSecurity_, v); }
void TSendingEventLog::SetMailTo(const std::string& v) { Store(settingsLock_, mailTo_, v); }
void TSendingEventLog::SetPassword(const std::string& v) { Store(settingsLock_, password_, v); }
void TSendingEventLog::SetPort(const std::string& v) { Store(settingsLock_, port_, v); }
void TSendingEventLog::SetServer(const std::string& v) { Store(settingsLock_, server_, v); }
void TSendingEventLog::SetUsername(const std::string& v) { Store(settingsLock_, username_, v); }

void TSendingEventLog::SetMailTransport(std::shared_ptr<TMailTransport> transport) {
  std::lock_guard<std::mutex> g(settingsLock_);
  transport_ = std::move(transport);
}

// Hands the current settings to the sender and starts it if needed. A later call passes changed
// settings to the running thread without restarting it.
void TSendingEventLog::StartEmailSender() {
  {
    // Held across the whole copy, so the log's settings are taken as one consistent set. The
    // setters below take the sender's lock inside this one; code that needs both must keep that
    // order.
    std::lock_guard<std::mutex> g(settingsLock_);
    sender_->SetMailFrom(mailFrom_);
    sender_->SetMailTo(mailTo_);
    sender_->SetConnectionSecurity(connectionSecurity_);
    sender_->SetPassword(password_);
    sender_->SetPort(port_);
    sender_->SetServer(server_);
    sender_->SetUsername(username_);
    sender_->SetSubject(subject_);
    sender_->SetTransport(transport_);
  }
  if (!sender_->Started()) sender_->Start();
}

}  // namespace vexo
