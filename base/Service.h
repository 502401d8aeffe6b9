#pragma once
// What a program needs to run as a system service: its service files (a systemd
// unit and an init script) written or removed below a root folder, and the wait
// for the signal that ends a program run in the foreground. The server and the
// watchdog share it; each names its own service.
#include <string>
#include <vector>

namespace vexo {

// One service. The program is started as: ProgramPath [ConfigFile] -r.
struct TServiceDefinition {
  std::string Name;              // service name, also the init script's and the pid file's name
  std::string Description;       // the unit's Description and the init script's Description
  std::string ShortDescription;  // the init script's Short-Description
  std::string ProgramPath;
  std::string ConfigFile;  // written into the start command when not empty
  // Further lines of the unit's [Service] section ("KillMode=process").
  std::vector<std::string> UnitServiceLines;
};

// Service files below root (a test root folder; "/" for the system):
// etc/systemd/system/<name>.service and etc/init.d/<name>.
struct TServiceFiles {
  std::string UnitFile, InitScript;
};
TServiceFiles ServiceFilesBelow(const std::string& root, const std::string& name);
// The pid file the init script keeps: /run/<name>.pid below root, so that a
// service installed below a test's root folder never touches the system's.
std::string ServicePidFile(const std::string& root, const std::string& name);
// The program that an init script written by InstallService starts; "" when the
// script is missing or was not written by it.
std::string ServiceProgramFile(const std::string& initScript);
// A configuration file as the service files name it: absolute (against the current
// folder), since a service starts in "/"; "" stays "".
std::string ServiceConfigPath(const std::string& configFile);
// Writes both files (the unit 0644, the script 0755), making missing folders; a
// relative configuration file is written as its absolute path.
// The init script sources /lib/lsb/init-functions, so that under systemd a call of
// the script is handed to systemctl instead of starting a second copy of the
// program beside the unit's. Throws on failure.
void InstallService(const std::string& root, const TServiceDefinition& service);
// Removes both files; missing ones are no error. Throws on failure.
void UninstallService(const std::string& root, const std::string& name);
// The root folder for -i and -u: VEXO_INSTALL_ROOT, else "/".
std::string ServiceInstallRoot();

// The signals that end a foreground run: SIGTERM and SIGINT ask to stop, SIGUSR1
// is the program's own report of a fatal failure (SendFatalSignal). Blocks them in
// the calling thread, so every thread started afterwards inherits the mask; call it
// before starting any thread.
void BlockServiceSignals();
// Waits for one of them and returns it.
int WaitForServiceSignal();
// Sends SIGUSR1 to this process (from any thread).
void SendFatalSignal();
bool IsFatalSignal(int sig);

}  // namespace vexo
