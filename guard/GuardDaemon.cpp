/*
 * Runs the watchdog as a command-line program that either installs or removes its service or
 * supervises in the foreground. GuardMain picks the command; for a run, Run builds the options and
 * hands them to a TGuardDaemon, which owns the supervision thread. The calling thread then only
 * waits for a stop signal, after which the daemon ends and joins that thread.
 */
#include "guard/GuardDaemon.h"

#include <iostream>

#include "base/Settings.h"

namespace vexo {

TServiceDefinition GuardService(const std::string& programPath, const std::string& configFile) {
  return {"vexoguard", "VEXO Guard", "VEXO Guard", programPath, configFile, {"KillMode=process"}};
}

TGuardDaemon::TGuardDaemon(TBufferedEventLog& log, TGuardOptions options)
    : log_(log), options_(std::move(options)) {}

TGuardDaemon::~TGuardDaemon() { Stop(); }

bool TGuardDaemon::Start() {
  log_.Debug("VEXO Guard starting");
  thread_ = std::make_unique<TGuardThread>(log_, options_);
  thread_->Start();
  log_.Debug("VEXO Guard started");
  return true;
}

// Without a thread this does nothing, so the destructor may follow an explicit Stop. Terminate
// must precede WaitFor, which would otherwise wait on a loop nobody told to end.
bool TGuardDaemon::Stop() {
  if (!thread_) return true;
  log_.Debug("VEXO Guard stopping");
  thread_->Terminate();
  thread_->WaitFor();
  thread_.reset();
  log_.Debug("VEXO Guard stopped");
  return true;
}

namespace {

void PrintHelpText() {
  std::cerr << "Usage: vexoguard [server-config-file] <command>\n"
               "  -i, --install    install the service (VEXO_INSTALL_ROOT: root folder, default /)\n"
               "  -u, --uninstall  remove the service\n"
               "  -r, --run        run in the foreground; SIGTERM or SIGINT stops it\n"
               "                   (supervises the server's service installed below VEXO_INSTALL_ROOT, default /)\n"
               "  -h, --help       this text\n"
               "The server configuration file defaults to "
            << kServerConfigFile << ".\n";
}

bool Is(const std::string& a, const char* s1, const char* s2) { return a == s1 || a == s2; }

int Run(const std::string& configFile) {
  // Comes before the daemon starts its thread, because a new thread inherits the signal mask of
  // its creator.
  BlockServiceSignals();
  // Declared before the daemon, which keeps a reference to it, and so destroyed after it.
  TBufferedEventLog log;  // the system log
  TGuardOptions options = InstalledGuardOptions(ServiceInstallRoot());
  ApplyGuardDelayEnvironment(options);
  if (!configFile.empty()) options.ConfigFile = configFile;
  TGuardDaemon daemon(log, options);
  daemon.Start();
  WaitForServiceSignal();
  daemon.Stop();
  return 0;
}

}  // namespace

int GuardMain(const std::vector<std::string>& args) {
  std::string command, configFile;
  // With no arguments or more than two, command stays empty, matches nothing below and ends at the
  // help text with exit code 2.
  if (args.size() == 1) {
    command = args[0];
  } else if (args.size() == 2) {
    configFile = args[0];
    command = args[1];
  }
  try {
    if (Is(command, "-r", "--run")) return Run(configFile);
    if (Is(command, "-i", "--install")) {
      InstallService(ServiceInstallRoot(), GuardService(ProgramPath(), configFile));
      std::cerr << "Daemon Install: True" << std::endl;
      return 0;
    }
    if (Is(command, "-u", "--uninstall")) {
      UninstallService(ServiceInstallRoot(), "vexoguard");
      std::cerr << "Daemon UnInstall: True" << std::endl;
      return 0;
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  PrintHelpText();
  return Is(command, "-h", "--help") ? 0 : 2;
}

}  // namespace vexo
