#pragma once
// The watchdog's supervision thread. After a start delay it runs a pass every
// PassMs; every tenth pass re-reads the server's configuration file, handles the
// update drop folders (guard/Updates.h) and tests the server: its process, a DICOM
// echo, an HTTP ping and, every sixtieth pass, a database test over HTTP. When a
// test fails it restarts the server through the server's init script.
//
// The server is known only by its pid file (or its systemd unit's main pid), and a
// pid counts only while /proc/<pid>/exe is the server's program file: nothing is
// ever looked up or signalled by name. The thread reads the server's configuration
// file through a settings object of its own and never writes it.
#include <atomic>
#include <string>
#include <vector>

#include "base/ChildProcess.h"
#include "base/Log.h"
#include "base/Settings.h"
#include "base/Thread.h"

namespace vexo {

inline constexpr const char* kServerConfigFile = "/etc/vexoserver/vexoserver.cfg";

// Every path, program and delay of the watchdog; the defaults are the installed
// system's, tests point them into a folder of their own and shorten the delays.
struct TGuardOptions {
  std::string ConfigFile = kServerConfigFile;
  // The server's program file; empty: the program the init script starts, else
  // "vexoserver" beside the running program.
  std::string ServerProgram;
  std::string InitScript = "/etc/init.d/vexoserver";   // run with "stop" or "start"
  std::string ServiceProgram = "service";               // run as: service <ServiceName> stop|start
  std::string ServiceName = "vexoserver";
  std::string PidFile = "/run/vexoserver.pid";
  // Asked for the unit's main pid when the pid file names no server; empty: never asked.
  std::string Systemctl = "systemctl";
  std::string Dpkg = "/usr/bin/dpkg";
  // The public key (PEM) that update packages must be signed with. It lies outside
  // the server's configuration, so a swapped configuration cannot change it.
  std::string UpdateKeyFile = "/etc/vexoguard/update-key.pem";
  // Where the server looks for its TLS files; empty: /etc/vexoserver/certs/ and
  // certs/ beside the server's program.
  std::vector<std::string> CertificateDirs;
  long StartDelayMs = 600000;
  long PassMs = 1000;
  long AttemptPauseMs = 3000;   // between the attempts of a network test
  long RestartWaitMs = 60000;   // after the start command of a restart
  long KillWaitMs = 10000;      // for a killed server to vanish
  long NetworkTimeoutMs = 60000;  // of one DICOM association or HTTP request
};

// The options with the empty defaults filled in.
TGuardOptions ResolveGuardOptions(TGuardOptions options);
// The options of the server's service installed below root (base/Service.h: "/" for
// the system, VEXO_INSTALL_ROOT for a test's): its init script and pid file. Below
// another root the system's systemd is never asked, as the unit is not its.
TGuardOptions InstalledGuardOptions(const std::string& root);
// The delays named in the environment (milliseconds), so that a test can run the
// program without waiting out ten minutes: VEXO_GUARD_START_DELAY_MS,
// VEXO_GUARD_PASS_MS, VEXO_GUARD_ATTEMPT_PAUSE_MS, VEXO_GUARD_RESTART_WAIT_MS,
// VEXO_GUARD_KILL_WAIT_MS. A value that is not a number of 0 or more is ignored.
void ApplyGuardDelayEnvironment(TGuardOptions& options);

class TGuardThread : public TThread {
 public:
  static constexpr size_t kStackSize = 4 * 1024 * 1024;

  TGuardThread(TBufferedEventLog& log, TGuardOptions options);
  ~TGuardThread() override;

  // Ends the start delay or the pass's wait at once; a pass in progress runs to its end.
  void Terminate() override;
  // Passes begun since the start delay ended (not wrapped like the pass counter).
  long Passes() const { return passes_.load(); }

  // One test pass's pieces, in the order the loop runs them.
  bool LoadConfig();
  void CheckForUpdates();
  bool TestProcess();
  bool TestDicomPing();
  bool TestHttpPing();
  bool TestDatabase();
  void RestartServer();

  // The pid of the running server (pid file, then the unit's main pid), or -1.
  pid_t ServerPid();
  bool StopServerService();
  bool StartServerService();

 protected:
  void Execute() override;

 private:
  // Update steps (guard/Updates.cpp).
  void InstallPackages(const std::string& folder);
  void UpdateConfig(const std::string& folder);
  // False, with the reason logged, while an earlier dpkg still runs.
  bool DpkgIdle();
  bool Pause(long ms);  // false when told to end
  bool TestHttp(const char* function, bool database);
  // Instance 0's address for the tests: its Bind when it names one address, else the loopback.
  std::string TestAddress(const std::string& bind) const;
  // The TLS certificate file of an instance, looked up where the server looks; "" when not found.
  std::string ServerCertificate(const std::string& configured) const;

  TBufferedEventLog& log_;
  TGuardOptions options_;
  TSettings settings_;
  TChildProcess dpkg_;  // the last package install; at most one runs
  std::atomic<long> passes_{0};
};

// Is /proc/<pid>/exe the program file (also when that file was replaced or removed since)?
bool ProcessRunsProgram(pid_t pid, const std::string& programFile);

}  // namespace vexo
