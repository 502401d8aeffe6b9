#include "server/Daemon.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iostream>

#include "db/DBInterface.h"
#include "db/NodeAccounts.h"
#include "base/Crypto.h"
#include "base/Exceptions.h"
#include "base/Log.h"
#include "base/Settings.h"
#include "base/StartupLogger.h"

namespace vexo {

TVEXOThread::TVEXOThread(std::vector<std::string> args, std::function<void()> onFatal)
    : TThread(kStackSize), args_(std::move(args)), onFatal_(std::move(onFatal)) {
  SetName("server");
}

TVEXOThread::~TVEXOThread() {
  Terminate();
  if (Started()) WaitFor();
}

void TVEXOThread::Execute() {
  std::unique_ptr<TServer> server;
  try {
    ServerLog();
    server = std::make_unique<TServer>(args_);
    server->SetDBRetryDelay(dbRetryDelayMs_);
    server->SetImporterPollInterval(importerPollMs_);
    server->SetJobPassInterval(jobPassMs_);
    server->SetReplicationMaintenanceInterval(repMaintenanceMs_);
    server->SetReplicationStructureTimeout(repStructureMs_);
    if (previewClock_) server->SetPreviewClock(previewClock_);
    // A stop request ends the database retries (the wait returns at once).
    server->SetRetryWait([this](long ms) { return !SleepFor(ms) && !Terminated(); });
    // A stop request during the start ends it before the listeners open.
    server->SetStopRequested([this] { return Terminated(); });
    server_ = server.get();
    server->Activate();
    activated_ = true;
    do {
      if (server->ReloadRequested()) {
        ServerLog().Info("Reload settings.");
        server->Restart();
      }
      SleepFor(pollMs_);
    } while (!Terminated());
    ServerLog().Info("Stopping Server!");
    server->Deactivate();
    server_ = nullptr;
    server.reset();
    ServerLog().Info("Terminated");
  } catch (const std::exception& e) {
    // Never end silently: say why, stop what runs, and let the process end too.
    failed_ = true;
    activated_ = true;
    ServerLog().Error(std::string("Server thread ended by an exception. Message: ") + e.what());
    try {
      if (server) server->Deactivate();
      server_ = nullptr;
      server.reset();
    } catch (const std::exception& e2) {
      ServerLog().Error(std::string("Exception while stoping Server. Message: ") + e2.what());
    }
    ServerLog().Info("Terminated");
    if (onFatal_) onFatal_();
  }
}

void LogDaemonResult(const std::string& prefix, bool result) {
  std::cerr << prefix << (result ? "True" : "False") << std::endl;
}

TVEXODaemon::TVEXODaemon(std::vector<std::string> args, std::function<void()> onFatal)
    : args_(std::move(args)), onFatal_(std::move(onFatal)) {}

bool TVEXODaemon::Start() {
  LogDaemonResult("Daemon Start: ", true);
  thread_ = std::make_unique<TVEXOThread>(args_, onFatal_);
  thread_->Start();
  return true;
}

bool TVEXODaemon::Stop() {
  LogDaemonResult("Daemon Stop: ", true);
  if (thread_) {
    thread_->Terminate();
    thread_->WaitFor();
  }
  return true;
}

bool TVEXODaemon::ShutDown() {
  LogDaemonResult("Daemon Shutdown: ", true);
  if (thread_) thread_->Terminate();
  return true;
}

TServiceDefinition ServerService(const std::string& programPath, const std::string& configFile) {
  return {"vexoserver", "Medical Server", "VEXO Server", programPath, configFile, {}};
}

namespace {

void PrintHelpText();
}  // namespace

namespace {

// The embedded engine of a running server holds its database file: another process
// cannot open it and the engine answers with an I/O error about its lock.
bool DatabaseHeldByAnotherProcess(const std::string& engineMessage) {
  return engineMessage.find("incompatible") != std::string::npos &&
         engineMessage.find("engine instance") != std::string::npos;
}

// Runs the setup step on the database that the configuration names.
void OnConfiguredDatabase(const std::string& configFile, const std::function<void(TDBInterface&)>& step) {
  TSettings& settings = Settings();
  settings.SetFileName(configFile);
  TDBInterface db;
  db.SetHost(settings.GetDBHost());
  db.SetDatabase(settings.GetDBDatabase());
  db.SetUser(settings.GetDBUser());
  db.SetPassword(settings.GetDBPassword());
  db.SetAdminPasswordFile(TServer::AdminPasswordFile());
  try {
    db.SetActive(true);
  } catch (const std::exception& e) {
    if (!DatabaseHeldByAnotherProcess(e.what())) throw;
    throw EVexoException("Stop the server first: the database \"" + settings.GetDBDatabase() +
                         "\" is in use by a running server, and this command writes to it directly. "
                         "Run it again once the server has stopped, or make the change on the web pages.");
  }
  step(db);
  db.SetActive(false);
  settings.SetFileName("");
}

}  // namespace

void AddDicomNode(const std::string& configFile, const std::string& aeTitle, const std::string& address,
                  const std::string& port) {
  OnConfiguredDatabase(configFile, [&](TDBInterface& db) { RegisterDicomNode(db, aeTitle, address, port); });
}

void AddHL7Sender(const std::string& configFile, const std::string& application, const std::string& address) {
  OnConfiguredDatabase(configFile, [&](TDBInterface& db) { RegisterHL7Sender(db, application, address); });
}

namespace {

void PrintHelpText() {
  std::cerr << "Usage: vexoserver [config-file] <command>\n"
               "  -i, --install    install the service (VEXO_INSTALL_ROOT: root folder, default /)\n"
               "  -u, --uninstall  remove the service\n"
               "  -r, --run        run in the foreground; SIGTERM or SIGINT stops it\n"
               "  --add-node <AE title> <address> [<port>]  register a DICOM node in the database (its port:\n"
               "                   where C-MOVE sends its objects); with the server stopped\n"
               "  --add-hl7-sender <application> <address>  register an HL7 sending application (no facility);\n"
               "                   with the server stopped\n"
               "  -h, --help       this text\n";
}

bool Is(const std::string& a, const char* s1, const char* s2) { return a == s1 || a == s2; }

bool IsPortNumber(const std::string& text) {
  if (text.empty() || text.size() > 5 || text[0] == '0' ||
      text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  return std::stol(text) <= 65535;
}

int Run(const std::vector<std::string>& args) {
  // Only a run of the server writes a start-up file: the setup steps and service
  // commands would otherwise push the runs' files out of the newest kept.
  InitStartupLogger();
  // The signals are taken by the wait on this thread only; every thread started
  // from here inherits the blocked mask.
  BlockServiceSignals();
  TVEXODaemon daemon(args, [] { SendFatalSignal(); });
  daemon.Start();
  LogDaemonResult("Daemon execute: ", true);
  const int sig = WaitForServiceSignal();
  daemon.Stop();
  return IsFatalSignal(sig) ? 1 : 0;
}

}  // namespace

int DaemonMain(const std::vector<std::string>& args) {
  // A configuration file comes before the command: the command is the first
  // argument, or the second when the first names the file.
  std::string command, configFile;
  if (!args.empty()) {
    if (args[0] == "-r" || args.size() == 1) {
      command = args[0];
    } else {
      configFile = args[0];
      command = args[1];
    }
  }
  const bool addNode = command == "--add-node" && (args.size() == 4 || args.size() == 5);
  const bool addSender = command == "--add-hl7-sender" && args.size() == 4;
  try {
    // A file named on the command line for a run or a setup step must be there and
    // be a configuration: a server without one would start on nothing and say
    // nothing. Without a name the default search (ChooseConfigFile) stays; a service
    // may be installed before its file is written.
    if (!configFile.empty() && (Is(command, "-r", "--run") || addNode || addSender)) {
      const std::string problem = ConfigFileProblem(configFile);
      if (!problem.empty()) {
        std::cerr << problem << std::endl;
        return 1;
      }
    }
    if (Is(command, "-r", "--run")) return Run(args);
    if (addNode) {
      const std::string port = args.size() == 5 ? args[4] : "";
      if (!port.empty() && !IsPortNumber(port)) {
        std::cerr << "The port \"" << port << "\" is not a number from 1 to 65535." << std::endl;
        return 2;
      }
      AddDicomNode(configFile, args[2], args[3], port);
      return 0;
    }
    if (addSender) {
      AddHL7Sender(configFile, args[2], args[3]);
      return 0;
    }
    if (Is(command, "-i", "--install")) {
      InstallService(ServiceInstallRoot(), ServerService(ProgramPath(), configFile));
      LogDaemonResult("Daemon Install: ", true);
      return 0;
    }
    if (Is(command, "-u", "--uninstall")) {
      UninstallService(ServiceInstallRoot(), "vexoserver");
      LogDaemonResult("Daemon UnInstall: ", true);
      return 0;
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  PrintHelpText();
  return (Is(command, "-h", "--help")) ? 0 : 2;
}

}  // namespace vexo
