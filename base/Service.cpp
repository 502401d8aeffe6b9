/*
 * Installs a program as a system service below a root folder and handles the signals that end its
 * run. Installing derives the paths from root and name, makes the folders, then writes a systemd
 * unit and an init script that start the same command line. Reading the program back from a script
 * depends on the exact shape of the start line written there, so the two have to change together.
 * For the run itself, the signals are blocked first and collected by a wait later, and both steps
 * use one signal set.
 */
#include "base/Service.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/Exceptions.h"

namespace vexo {

namespace {

// A root of "" or "/" leaves path as it is; "/tmp/t/" with "/run/a.pid" gives "/tmp/t/run/a.pid".
// The path has to begin with a slash, since none is added here.
std::string Below(const std::string& root, const std::string& path) {
  std::string r = root.empty() ? "/" : root;
  if (r.back() == '/') r.pop_back();
  return r + path;
}

// Creates one level per step: "/a/b" makes "/a", then "/a/b". The i > 0 test skips the leading
// slash, which would otherwise ask for a folder with an empty name.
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

// The chmod at the end is needed because the umask, or the mode of a file that already exists,
// would otherwise decide the permissions.
void WriteServiceFile(const std::string& path, const std::string& text, mode_t mode) {
  MakeDirs(path.substr(0, path.rfind('/')));
  std::ofstream out(path, std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so the test below also catches errors that show up late, such as a
  // full disk.
  out.close();
  if (!out) throw EVexoException("Unable to write " + path);
  ::chmod(path.c_str(), mode);
}

// Single quotes for a shell word; the unit file takes the same quoting for paths.
std::string Quote(const std::string& s) {
  std::string r = "'";
  // A shell has no escape inside single quotes, so a quote ends the word, adds an escaped quote
  // and opens the word again: it's becomes 'it'\''s'.
  for (char c : s) r += (c == '\'') ? std::string("'\\''") : std::string(1, c);
  return r + "'";
}

// sigwait needs its signals to be blocked, so blocking and waiting must both take their set from
// here.
sigset_t ServiceSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);
  return set;
}

}  // namespace

TServiceFiles ServiceFilesBelow(const std::string& root, const std::string& name) {
  return {Below(root, "/etc/systemd/system/" + name + ".service"), Below(root, "/etc/init.d/" + name)};
}

std::string ServicePidFile(const std::string& root, const std::string& name) {
  return Below(root, "/run/" + name + ".pid");
}

std::string ServiceConfigPath(const std::string& configFile) {
  if (configFile.empty()) return "";
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(configFile, ec);
  // The clean-up works on the text and does not resolve links: "../a.cfg" in /opt/x becomes
  // "/opt/a.cfg".
  return ec ? configFile : absolute.lexically_normal().string();
}

std::string ServiceProgramFile(const std::string& initScript) {
  std::ifstream in(initScript);
  std::string line;
  // The opening quote belongs to the marker, so the program's first character follows it directly.
  const std::string exec = " --exec '";
  while (std::getline(in, line)) {
    size_t at = line.find(exec);
    if (at == std::string::npos || line.find("--start") == std::string::npos) continue;
    // The word as Quote wrote it: single quotes, a quote itself as '\''.
    std::string program;
    for (size_t i = at + exec.size(); i < line.size(); ++i) {
      if (line[i] != '\'') {
        program += line[i];
      } else if (line.compare(i, 4, "'\\''") == 0) {
        program += '\'';
        // Together with the loop's own ++i this passes the four characters of an escaped quote.
        i += 3;
      } else {
        return program;
      }
    }
    // The line ended before the closing quote; a cut-off path is not returned.
    return "";
  }
  return "";
}

void InstallService(const std::string& root, const TServiceDefinition& service) {
  TServiceFiles files = ServiceFilesBelow(root, service.Name);
  const std::string config = ServiceConfigPath(service.ConfigFile);
  // Carries its own leading space, as it is appended straight to the quoted program: "
  // '/etc/a.cfg' -r", or " -r" without a configuration file.
  const std::string arguments = (config.empty() ? "" : " " + Quote(config)) + " -r";
  const std::string pidFile = ServicePidFile(root, service.Name);
  MakeDirs(pidFile.substr(0, pidFile.rfind('/')));
  std::string extra;
  for (const std::string& line : service.UnitServiceLines) extra += line + "\n";
  WriteServiceFile(files.UnitFile,
                   "[Unit]\n"
                   "Description=" + service.Description + "\n"
                   "After=network.target\n"
                   "\n"
                   "[Service]\n"
                   "Type=simple\n"
                   "ExecStart=" + Quote(service.ProgramPath) + arguments + "\n"
                   "KillSignal=SIGTERM\n"
                   "TimeoutStopSec=120\n"
                   "Restart=on-failure\n" + extra +
                   "\n"
                   "[Install]\n"
                   "WantedBy=multi-user.target\n",
                   0644);
  // The "--" ends start-stop-daemon's own options, so that -r reaches the program.
  // ServiceProgramFile looks for --start and --exec with a quoted word on one line; keep them
  // together.
  WriteServiceFile(files.InitScript,
                   "#!/bin/sh\n"
                   "### BEGIN INIT INFO\n"
                   "# Provides:          " + service.Name + "\n"
                   "# Required-Start:    $network $remote_fs\n"
                   "# Required-Stop:     $network $remote_fs\n"
                   "# Default-Start:     2 3 4 5\n"
                   "# Default-Stop:      0 1 6\n"
                   "# Short-Description: " + service.ShortDescription + "\n"
                   "# Description:       " + service.Description + "\n"
                   "### END INIT INFO\n"
                   "# Under systemd this hands the call to systemctl and does not come back.\n"
                   ". /lib/lsb/init-functions\n"
                   "PIDFILE=" + Quote(pidFile) + "\n"
                   "case \"$1\" in\n"
                   "  start)\n"
                   "    start-stop-daemon --start --background --make-pidfile --pidfile \"$PIDFILE\" --exec " +
                       Quote(service.ProgramPath) + " --" + arguments + "\n"
                       "    ;;\n"
                       "  stop)\n"
                       "    start-stop-daemon --stop --retry TERM/120 --pidfile \"$PIDFILE\" --remove-pidfile\n"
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

// Stops at the first file that cannot be removed, so a failure on the unit leaves the init script
// in place.
void UninstallService(const std::string& root, const std::string& name) {
  TServiceFiles files = ServiceFilesBelow(root, name);
  for (const std::string& f : {files.UnitFile, files.InitScript})
    if (::unlink(f.c_str()) != 0 && errno != ENOENT)
      throw EVexoException("Unable to remove " + f + ": " + std::strerror(errno));
}

std::string ServiceInstallRoot() {
  const char* root = std::getenv("VEXO_INSTALL_ROOT");
  return root && *root ? root : "/";
}

void BlockServiceSignals() {
  sigset_t set = ServiceSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitForServiceSignal() {
  sigset_t set = ServiceSignals();
  int sig = 0;
  // sigwait returns an error number instead of a signal when it fails; the loop then waits again.
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

void SendFatalSignal() { ::kill(::getpid(), SIGUSR1); }

bool IsFatalSignal(int sig) { return sig == SIGUSR1; }

}  // namespace vexo
