/*
 * Watches a server process from a thread and restarts it when a test fails. After a start delay,
 * Execute reloads the configuration on every tenth pass, runs the update step and then tests the
 * process, a DICOM echo, an HTTP ping and, less often, the database. The first failing test skips
 * the later ones and leads to RestartServer. The tests read settings_, so LoadConfig must have
 * succeeded before them.
 */
#include "guard/Guard.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <climits>
#include <cstdio>
#include <fstream>
#include <mutex>

#include <pugixml.hpp>

#include "base/Crypto.h"
#include "base/FileUtils.h"
#include "base/Service.h"
#include "dicomnet/DicomClient.h"

namespace vexo {

namespace {

constexpr int kAttempts = 3;
constexpr const char* kDicomFailPrefix = "DICOM ping failed for the ";

std::string ProgramDir(const std::string& programFile) {
  const size_t slash = programFile.rfind('/');
  return slash == std::string::npos ? std::string("./") : programFile.substr(0, slash + 1);
}

// Resolves symbolic links; a path that cannot be resolved, for example because the file is gone,
// comes back unchanged.
std::string Canonical(const std::string& path) {
  char buffer[PATH_MAX];
  return ::realpath(path.c_str(), buffer) ? std::string(buffer) : path;
}

// The pid a pid file names, or -1.
pid_t ReadPidFile(const std::string& file) {
  std::ifstream in(file);
  long pid = -1;
  // To kill, 0 and negative numbers mean groups of processes, and 1 is init, so none of them may
  // come out of here.
  if (!(in >> pid) || pid <= 1 || pid > INT_MAX) return -1;
  return static_cast<pid_t>(pid);
}

// The main pid systemd knows for a unit, or -1.
pid_t SystemdMainPid(const std::string& systemctl, const std::string& unit) {
  if (systemctl.empty()) return -1;
  TChildProcess process;
  if (!process.Start(systemctl, {"show", "--property=MainPID", "--value", unit + ".service"})) return -1;
  std::string text;
  uint8_t buffer[256];
  while (size_t n = process.ReadOutput(buffer, sizeof buffer)) text.append(reinterpret_cast<char*>(buffer), n);
  if (process.Wait() != 0) return -1;
  // A unit that is not running shows 0, and text that is no number also gives 0; both become -1
  // below.
  long pid = std::atol(text.c_str());
  return pid > 1 && pid <= INT_MAX ? static_cast<pid_t>(pid) : -1;
}

// "sha256//<base64>" of the public key of a PEM certificate, as libcurl pins it; "" when unreadable.
std::string PublicKeyPin(const std::string& certFile) {
  FILE* f = std::fopen(certFile.c_str(), "r");
  if (!f) return "";
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!cert) return "";
  unsigned char* der = nullptr;
  // The pin is a hash over the DER form of the public key, not of the certificate, so a
  // certificate renewed with the same key keeps its pin. The key is borrowed from cert; der is
  // allocated by the call and freed here.
  const int length = i2d_PUBKEY(X509_get0_pubkey(cert), &der);
  std::string pin;
  if (length > 0)
    pin = "sha256//" + Base64Encode(SHA256(std::string_view(reinterpret_cast<const char*>(der), length)));
  OPENSSL_free(der);
  X509_free(cert);
  return pin;
}

// libcurl takes a return value other than size * count as a write error and ends the transfer.
size_t AppendBody(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// One GET; false when no answer came. With a pin, the server's key must be the pinned one.
bool HttpGet(const std::string& url, const std::string& pin, long timeoutMs, std::string& body) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (!curl) return false;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  if (!pin.empty()) {
    // The server's own certificate file names the key; its self-signed chain and
    // the loopback address need no further check.
    curl_easy_setopt(curl, CURLOPT_PINNEDPUBLICKEY, pin.c_str());
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  // An HTTP error status still counts as an answer, as CURLOPT_FAILONERROR is not set; the caller
  // judges the body.
  const CURLcode result = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  return result == CURLE_OK;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// An IPv6 address needs brackets before a port: "::1" becomes "[::1]".
std::string HostInUrl(const std::string& address) {
  return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

}  // namespace

// Looks at the program behind a pid, since a pid from an old file may by now belong to another
// process.
bool ProcessRunsProgram(pid_t pid, const std::string& programFile) {
  if (pid <= 1 || programFile.empty()) return false;
  char buffer[PATH_MAX];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
  if (n <= 0) return false;  // gone, a zombie, or not ours to look at
  std::string exe(buffer, static_cast<size_t>(n));
  // A program file replaced by an update since the start shows as "<path> (deleted)".
  const std::string deleted = " (deleted)";
  if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
    exe.resize(exe.size() - deleted.size());
  return exe == Canonical(programFile) || exe == programFile;
}

TGuardOptions ResolveGuardOptions(TGuardOptions options) {
  // The service's own program wherever the build or the installation put it; beside
  // this program only when no init script names one.
  if (options.ServerProgram.empty()) options.ServerProgram = ServiceProgramFile(options.InitScript);
  if (options.ServerProgram.empty()) options.ServerProgram = ProgramDir(ProgramPath()) + "vexoserver";
  // Comes after ServerProgram is settled, because the second directory lies beside that program.
  if (options.CertificateDirs.empty())
    options.CertificateDirs = {"/etc/vexoserver/certs/", ProgramDir(options.ServerProgram) + "certs/"};
  return options;
}

TGuardOptions InstalledGuardOptions(const std::string& root) {
  TGuardOptions options;
  const std::string service = options.ServiceName;
  options.InitScript = ServiceFilesBelow(root, service).InitScript;
  options.PidFile = ServicePidFile(root, service);
  // For another root, the running systemd would answer for the host's own service and not for the
  // installation below root. The empty value turns SystemdMainPid off.
  if (Canonical(root) != "/") options.Systemctl = "";
  return options;
}

// A value must be a whole non-negative decimal number: "500" is taken, while "5s", "-1" or one too
// large for long leaves the option as it was.
void ApplyGuardDelayEnvironment(TGuardOptions& options) {
  const std::pair<const char*, long*> delays[] = {{"VEXO_GUARD_START_DELAY_MS", &options.StartDelayMs},
                                                  {"VEXO_GUARD_PASS_MS", &options.PassMs},
                                                  {"VEXO_GUARD_ATTEMPT_PAUSE_MS", &options.AttemptPauseMs},
                                                  {"VEXO_GUARD_RESTART_WAIT_MS", &options.RestartWaitMs},
                                                  {"VEXO_GUARD_KILL_WAIT_MS", &options.KillWaitMs}};
  for (const auto& [name, target] : delays) {
    const char* value = std::getenv(name);
    if (!value || !*value) continue;
    char* end = nullptr;
    errno = 0;
    const long ms = std::strtol(value, &end, 10);
    if (*end == '\0' && errno == 0 && ms >= 0) *target = ms;
  }
}

TGuardThread::TGuardThread(TBufferedEventLog& log, TGuardOptions options)
    : TThread(kStackSize), log_(log), options_(ResolveGuardOptions(std::move(options))) {
  SetName("guard");
}

TGuardThread::~TGuardThread() {
  // Execute uses members of this object, so the thread must have ended before they are destroyed;
  // WaitFor is skipped if it never started.
  TGuardThread::Terminate();
  if (Started()) WaitFor();
  dpkg_.Release();  // a package install runs to its end
}

void TGuardThread::Terminate() { TThread::Terminate(); }

// True only when SleepFor gives false and the thread is not terminated. Execute leaves on false;
// the ping loops ignore the result and go on with their remaining attempts.
bool TGuardThread::Pause(long ms) { return !SleepFor(ms) && !Terminated(); }

void TGuardThread::Execute() {
  log_.Info("VEXO Server Guard will start in ten minutes to monitor main process.");
  if (!Pause(options_.StartDelayMs)) return;
  int32_t counter = 0;
  while (!Terminated()) {
    ++passes_;
    try {
      // Tests run on passes 0, 10, 20 and so on, the database on 0, 60, 120. With PassMs at 60000
      // that is about every ten minutes and every hour.
      if (counter % 10 == 0) {
        // Without the configuration the data directory, and so the drop folders,
        // are unknown: the update step waits for the file.
        if (LoadConfig()) CheckForUpdates();
        // Again: the update step may just have swapped the file.
        if (LoadConfig()) {
          bool ok = TestProcess();
          if (ok) ok = TestDicomPing();
          if (ok) ok = TestHttpPing();
          // Runs only if the other tests passed, so a failure of one of them on pass 60 puts the
          // database test off until pass 120.
          if (counter % 60 == 0 && ok) ok = TestDatabase();
          if (!ok) {
            log_.Warning("VEXO Server test failed. Trying to restart.");
            RestartServer();
          }
        } else {
          log_.Error("Failed to find vexo server configuration file!");
        }
      }
    } catch (const std::exception& e) {
      // A broken configuration file or a program that cannot be started ends this
      // pass, never the supervision.
      log_.Error(std::string("Exception in the test pass. Message: ") + e.what());
    }
    // Keeps the counter bounded. After pass 10001 it goes on at 1, so the next test is on pass 10.
    if (counter > 10000) counter = 0;
    if (!Pause(options_.PassMs)) break;
    ++counter;
  }
}

bool TGuardThread::LoadConfig() {
  // Clearing the name first leaves settings_ without a file when the configuration is missing,
  // rather than with the one of the pass before.
  settings_.SetFileName("");
  if (!FileExists(options_.ConfigFile)) return false;
  settings_.SetFileName(options_.ConfigFile);
  return true;
}

// Asks the pid file first and systemd second. Either pid must also run ServerProgram, so a stale
// pid file leads on to systemd and not to a foreign process.
pid_t TGuardThread::ServerPid() {
  pid_t pid = ReadPidFile(options_.PidFile);
  if (ProcessRunsProgram(pid, options_.ServerProgram)) return pid;
  pid = SystemdMainPid(options_.Systemctl, options_.ServiceName);
  return ProcessRunsProgram(pid, options_.ServerProgram) ? pid : -1;
}

bool TGuardThread::TestProcess() {
  log_.Debug("Test process");
  if (ServerPid() > 0) {
    log_.Debug("Process found.");
    return true;
  }
  log_.Warning("VEXO process not found.");
  return false;
}

// A wildcard address is for listening on, not for connecting to, so the tests go to loopback
// instead.
std::string TGuardThread::TestAddress(const std::string& bind) const {
  if (bind.empty() || bind == "0.0.0.0" || bind == "*") return "127.0.0.1";
  if (bind == "::") return "::1";
  return bind;
}

// The first directory that has the file wins. An empty result makes the TLS tests fail, since both
// callers then put in a value that matches no certificate.
std::string TGuardThread::ServerCertificate(const std::string& configured) const {
  if (configured.empty()) return "";
  for (const std::string& dir : options_.CertificateDirs) {
    const std::string file = WithTrailingSlash(dir) + configured;
    if (FileExists(file)) return file;
  }
  return "";
}

bool TGuardThread::TestDicomPing() {
  log_.Debug("Test DICOM ping");
  const std::string address = TestAddress(settings_.GetDicomServerBind(0));
  const std::string port = settings_.GetDicomServerPort(0);
  const std::string identity = settings_.GetDicomWatchdogIdentity();
  const bool tls = settings_.GetDicomServerSSLEngine(0);
  const std::string cert = tls ? ServerCertificate(settings_.GetDicomServerSSLCertificateFile(0)) : "";
  bool success = false;
  for (int remaining = kAttempts; remaining > 0 && !success; --remaining) {
    {
      // Each attempt gets a new client, destroyed at the end of this block, so none is held
      // through the pause.
      TDicomClient client;
      client.Host = address;
      // From the listener's own address: the server takes the watchdog from there.
      if (address != "127.0.0.1" && address != "::1") client.BindIP = address;
      client.Port = port;
      client.Timeout = static_cast<int32_t>(options_.NetworkTimeoutMs);
      client.SetCallingAETitle(identity);
      client.SetCalledAETitle(settings_.GetDicomAETitle());
      client.UserInfo.UserIdentityType = uitNamePass;
      client.UserInfo.UserName = identity;
      client.UserInfo.Passcode = identity;
      if (tls) {
        client.SetUseTLS(true);
        // A listener whose certificate cannot be found is not pinned to anything: it fails.
        client.TlsOptions.PinnedCertificateFile = cert.empty() ? "/nonexistent" : cert;
      }
      if (!client.ConnectForService(dsCEcho, scVerification, nullptr, true, nullptr)) {
        log_.DebugFmt("Unable to connect to %s:%s", address.c_str(), port.c_str());
      } else {
        success = client.Echo();
        log_.Debug(success ? "DICOM ping success." : "VEXO server failed to response to DICOM ping.");
        client.Release();
      }
    }
    if (!success) {
      log_.Debug(kDicomFailPrefix + std::to_string(kAttempts + 1 - remaining) + ". time.");
      Pause(options_.AttemptPauseMs);
    }
  }
  if (!success) log_.Warning("DICOM ping failed.");
  return success;
}

// function is both the last part of the URL and the element looked for in the answer. For "ping"
// the root must be rsp with stat "ok" and a child ping whose text is "ok".
bool TGuardThread::TestHttp(const char* function, bool database) {
  const char* failPrefix = database ? "Test DB failed for the " : "Http ping failed for the ";
  const char* noAnswer = database ? "VEXO server failed to response to test DB."
                                  : "VEXO server failed to response to http ping.";
  const char* successText = database ? "Test DB success." : "Http ping success.";
  const std::string address = TestAddress(settings_.GetWebServerBind(0));
  const std::string port = settings_.GetWebServerPort(0);
  const bool tls = settings_.GetWebServerSSLEngine(0);
  std::string pin;
  if (tls) {
    pin = PublicKeyPin(ServerCertificate(settings_.GetWebServerSSLCertificateFile(0)));
    if (pin.empty()) pin = "sha256//none";  // no certificate to pin to: no connection passes
  }
  const std::string url = std::string(tls ? "https" : "http") + "://" + HostInUrl(address) + ":" + port +
                          "/rest/xml/login/" + function;
  bool success = false;
  for (int remaining = kAttempts; remaining > 0 && !success; --remaining) {
    // Declared inside the loop because AppendBody only appends: text of an earlier attempt would
    // spoil the XML.
    std::string body;
    if (!HttpGet(url, pin, options_.NetworkTimeoutMs, body)) {
      log_.DebugFmt("Unable to connect to %s:%s", address.c_str(), port.c_str());
    } else if (body.find_first_not_of("\r\n") == std::string::npos) {
      log_.Debug(noAnswer);
    } else {
      pugi::xml_document doc;
      pugi::xml_node rsp;
      if (doc.load_string(body.c_str(), pugi::parse_default & ~pugi::parse_doctype))
        rsp = doc.document_element();
      if (rsp && std::string(rsp.name()) == "rsp") {
        // stat is compared without regard to case, the text of the child exactly. Text that is no
        // XML leaves rsp empty and uses up an attempt.
        if (Lower(rsp.attribute("stat").value()) != "ok") {
          log_.Debug(noAnswer);
        } else if (std::string(rsp.child(function).first_child().value()) == "ok") {
          success = true;
          log_.Debug(successText);
        }
      }
    }
    if (!success) {
      log_.Debug(failPrefix + std::to_string(kAttempts + 1 - remaining) + ". time.");
      Pause(options_.AttemptPauseMs);
    }
  }
  return success;
}

bool TGuardThread::TestHttpPing() {
  log_.Debug("Test http ping");
  const bool ok = TestHttp("ping", false);
  if (!ok) log_.Warning("Http test failed.");
  return ok;
}

bool TGuardThread::TestDatabase() {
  log_.Debug("Test DB");
  const bool ok = TestHttp("testdb", true);
  if (!ok) log_.Warning("DB test failed.");
  return ok;
}

void TGuardThread::RestartServer() {
  log_.Debug("Stopping Server");
  // The kill is the fallback for a stop script that reports failure. The start below is tried in
  // either case, even if the kill failed.
  if (RunProgram(options_.InitScript, {"stop"}) != 0) {
    log_.Debug("Killing Server");
    // Only the process that the pid file (or the unit) names, and only while it
    // still runs the server's program: never a process found by its name.
    // A server that is gone already (killed, crashed) leaves nothing to kill: only
    // one that was there and survived the kill is an error.
    const pid_t pid = ServerPid();
    if (pid <= 0) {
      log_.Debug("No server process left to kill.");
    } else {
      // ESRCH means the process ended between the lookup and the kill, which is as good as killed.
      bool killed = ::kill(pid, SIGKILL) == 0 || errno == ESRCH;
      // The process may take a moment to go, so this polls every 100 ms until the pid no longer
      // runs the program. With KillWaitMs at 5000 it gives up after 50 waits.
      for (long waited = 0; killed && ProcessRunsProgram(pid, options_.ServerProgram); waited += 100) {
        if (waited >= options_.KillWaitMs) killed = false;
        else ::usleep(100000);
      }
      if (!killed) log_.Error("Failed to kill server");
    }
  }
  log_.Debug("Starting Server");
  const bool started = RunProgram(options_.InitScript, {"start"}) == 0;
  // Gives the server time to come up before the next pass can test it.
  Pause(options_.RestartWaitMs);
  if (!started) log_.Error("Failed to start server");
}

// Uses ServiceProgram where RestartServer calls InitScript, and has no kill to fall back on.
// Nothing is logged here, so the caller must look at the result.
bool TGuardThread::StopServerService() {
  return RunProgram(options_.ServiceProgram, {options_.ServiceName, "stop"}) == 0;
}

bool TGuardThread::StartServerService() {
  return RunProgram(options_.ServiceProgram, {options_.ServiceName, "start"}) == 0;
}

}  // namespace vexo
