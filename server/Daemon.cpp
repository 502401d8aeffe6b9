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
#include "base/Crypto.h"
#include "base/Exceptions.h"
#include "base/Log.h"
#include "base/Settings.h"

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
    if (previewClock_) server->SetPreviewClock(previewClock_);
    // A stop request ends the database retries (the wait returns at once).
    server->SetRetryWait([this](long ms) { return !SleepFor(ms) && !Terminated(); });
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

namespace {

std::string Below(const std::string& root, const std::string& path) {
  std::string r = root.empty() ? "/" : root;
  if (r.back() == '/') r.pop_back();
  return r + path;
}

void MakeDirs(const std::string& dir) {
  std::string part;
  for (size_t i = 0; i <= dir.size(); ++i) {
    if (i == dir.size() || (dir[i] == '/' && i > 0)) {
      part = dir.substr(0, i);
      if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
        throw EVexoException("Unable to create directory " + part + ": " + std::strerror(errno));
    }
  }
}

void WriteServiceFile(const std::string& path, const std::string& text, mode_t mode) {
  MakeDirs(path.substr(0, path.rfind('/')));
  std::ofstream out(path, std::ios::trunc);
  out << text;
  out.close();
  if (!out) throw EVexoException("Unable to write " + path);
  ::chmod(path.c_str(), mode);
}

// Single quotes for a shell word; the unit file takes the same quoting for paths.
std::string Quote(const std::string& s) {
  std::string r = "'";
  for (char c : s) r += (c == '\'') ? std::string("'\\''") : std::string(1, c);
  return r + "'";
}

}  // namespace

TServiceFiles ServiceFilesBelow(const std::string& root) {
  return {Below(root, "/etc/systemd/system/vexoserver.service"), Below(root, "/etc/init.d/vexoserver")};
}

void InstallService(const std::string& root, const std::string& programPath, const std::string& configFile) {
  TServiceFiles files = ServiceFilesBelow(root);
  std::string command = Quote(programPath) + (configFile.empty() ? "" : " " + Quote(configFile)) + " -r";
  WriteServiceFile(files.UnitFile,
                   "[Unit]\n"
                   "Description=Medical Server\n"
                   "After=network.target\n"
                   "\n"
                   "[Service]\n"
                   "Type=simple\n"
                   "ExecStart=" + command + "\n"
                   "KillSignal=SIGTERM\n"
                   "TimeoutStopSec=120\n"
                   "Restart=on-failure\n"
                   "\n"
                   "[Install]\n"
                   "WantedBy=multi-user.target\n",
                   0644);
  WriteServiceFile(files.InitScript,
                   "#!/bin/sh\n"
                   "### BEGIN INIT INFO\n"
                   "# Provides:          vexoserver\n"
                   "# Required-Start:    $network $remote_fs\n"
                   "# Required-Stop:     $network $remote_fs\n"
                   "# Default-Start:     2 3 4 5\n"
                   "# Default-Stop:      0 1 6\n"
                   "# Short-Description: VEXO Server\n"
                   "# Description:       Medical Server\n"
                   "### END INIT INFO\n"
                   "PIDFILE=/run/vexoserver.pid\n"
                   "case \"$1\" in\n"
                   "  start)\n"
                   "    start-stop-daemon --start --background --make-pidfile --pidfile $PIDFILE --exec " +
                       Quote(programPath) + " --" + (configFile.empty() ? "" : " " + Quote(configFile)) +
                       " -r\n"
                       "    ;;\n"
                       "  stop)\n"
                       "    start-stop-daemon --stop --retry TERM/120 --pidfile $PIDFILE --remove-pidfile\n"
                       "    ;;\n"
                       "  restart)\n"
                       "    \"$0\" stop\n"
                       "    \"$0\" start\n"
                       "    ;;\n"
                       "  *)\n"
                       "    echo \"Usage: $0 {start|stop|restart}\" >&2\n"
                       "    exit 3\n"
                       "    ;;\n"
                       "esac\n",
                   0755);
}

void UninstallService(const std::string& root) {
  TServiceFiles files = ServiceFilesBelow(root);
  for (const std::string& f : {files.UnitFile, files.InitScript})
    if (::unlink(f.c_str()) != 0 && errno != ENOENT)
      throw EVexoException("Unable to remove " + f + ": " + std::strerror(errno));
}

namespace {

void PrintHelpText();
}  // namespace

namespace {

constexpr const char* kNodeRoleName = "DICOM nodes";
constexpr const char* kHL7SenderRoleName = "HL7 senders";

// The role of that name (made on first use with the rights).
std::string SetupRole(TDBInterface& db, const char* name, std::initializer_list<const char*> rights) {
  auto roles = db.GetDatasetsByField("ROLES", "NAME", name, 1);
  if (roles && roles->Count() > 0) return roles->GetItem(0).GetItem(0).GetAsString();
  auto role = db.CreateDataset("ROLES");
  role->FieldByName("name")->SetAsString(name);
  if (!db.InsertDataset("ROLES", *role)) throw EVexoException(std::string("Unable to create the role ") + name);
  const std::string roleID = role->GetItem(0).GetAsString();
  for (const char* right : rights) {
    auto row = db.GetDatasetByField("RIGHTS", "NAME", right);
    if (!row) throw EVexoException(std::string("Unknown right ") + right);
    auto link = db.CreateDataset("RELROLESRIGHTS");
    link->FieldByName("roleid")->SetAsString(roleID);
    link->FieldByName("rightid")->SetAsString(row->GetItem(0).GetAsString());
    if (!db.InsertDataset("RELROLESRIGHTS", *link)) throw EVexoException("Unable to grant the right " + std::string(right));
  }
  return roleID;
}

std::string NodeRole(TDBInterface& db) { return SetupRole(db, kNodeRoleName, {"pacs_writeto", "pacs_fullread"}); }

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
  db.SetActive(true);
  step(db);
  db.SetActive(false);
  settings.SetFileName("");
}

}  // namespace

void RegisterDicomNode(TDBInterface& db, const std::string& aeTitle, const std::string& address) {
  const std::string role = NodeRole(db);
  std::string userID;
  if (db.CheckDicomNode(aeTitle, address, userID)) {
    auto user = db.GetDatasetByID("USERS", userID);
    if (user && user->FieldByName("roleid")->GetAsString().empty()) {
      user->FieldByName("roleid")->SetAsString(role);
      if (!db.UpdateDataset("USERS", *user)) throw EVexoException("Unable to update the DICOM node " + aeTitle);
    }
    return;
  }
  TUserAccount node;
  node.LoginName = "node-" + aeTitle + "-" + address;
  node.Password = RandomHex(16);  // nodes log in by title and address; nobody needs this
  node.RealName = aeTitle;
  node.AETitle = aeTitle;
  node.IPAddress = address;
  node.UserType = "DicomNode";
  node.RoleID = role;
  if (!db.AddUser(node)) throw EVexoException("Unable to register the DICOM node " + aeTitle);
}

void AddDicomNode(const std::string& configFile, const std::string& aeTitle, const std::string& address) {
  OnConfiguredDatabase(configFile, [&](TDBInterface& db) { RegisterDicomNode(db, aeTitle, address); });
}

void RegisterHL7Sender(TDBInterface& db, const std::string& application, const std::string& address) {
  std::string userID;
  if (db.CheckHL7Sender(application, "", address, userID)) return;
  TUserAccount sender;
  sender.RealName = application;
  sender.IPAddress = address;
  sender.UserType = "HL7Application";
  sender.HL7SendApplication = application;
  sender.DicomAuthType = datNone;
  sender.RoleID = SetupRole(db, kHL7SenderRoleName, {"hl7_writeto"});
  if (!db.AddUser(sender)) throw EVexoException("Unable to register the HL7 sender " + application);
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
               "  --add-node <AE title> <address>  register a DICOM node in the database\n"
               "  --add-hl7-sender <application> <address>  register an HL7 sending application (no facility)\n"
               "  -h, --help       this text\n";
}

bool Is(const std::string& a, const char* s1, const char* s2) { return a == s1 || a == s2; }

int Run(const std::vector<std::string>& args) {
  // The signals are taken by sigwait on this thread only; every thread started from
  // here inherits the blocked mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  pid_t self = ::getpid();
  TVEXODaemon daemon(args, [self] { ::kill(self, SIGUSR1); });
  daemon.Start();
  LogDaemonResult("Daemon execute: ", true);
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  if (sig == SIGUSR1) {
    daemon.Stop();
    return 1;
  }
  daemon.Stop();
  return 0;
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
  try {
    if (Is(command, "-r", "--run")) return Run(args);
    if (command == "--add-node" && args.size() == 4) {
      AddDicomNode(configFile, args[2], args[3]);
      return 0;
    }
    if (command == "--add-hl7-sender" && args.size() == 4) {
      AddHL7Sender(configFile, args[2], args[3]);
      return 0;
    }
    if (Is(command, "-i", "--install")) {
      const char* root = std::getenv("VEXO_INSTALL_ROOT");
      InstallService(root ? root : "/", ProgramPath(), configFile);
      LogDaemonResult("Daemon Install: ", true);
      return 0;
    }
    if (Is(command, "-u", "--uninstall")) {
      const char* root = std::getenv("VEXO_INSTALL_ROOT");
      UninstallService(root ? root : "/");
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
