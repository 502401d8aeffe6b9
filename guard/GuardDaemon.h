#pragma once
// The watchdog program: its service ("vexoguard"), the daemon that owns the
// supervision thread, and the command line (-i, -u, -r as the server has them).
#include <memory>
#include <string>
#include <vector>

#include "base/Log.h"
#include "base/Service.h"
#include "guard/Guard.h"

namespace vexo {

// The watchdog's service: vexoguard.service and /etc/init.d/vexoguard. The unit
// stops only the main process, so a package install that restarts the watchdog
// keeps its dpkg.
TServiceDefinition GuardService(const std::string& programPath, const std::string& configFile);

class TGuardDaemon {
 public:
  TGuardDaemon(TBufferedEventLog& log, TGuardOptions options);
  ~TGuardDaemon();
  bool Start();
  // Ends the start delay or the wait between passes and returns once the pass in
  // progress has ended.
  bool Stop();
  TGuardThread* Thread() { return thread_.get(); }

 private:
  TBufferedEventLog& log_;
  TGuardOptions options_;
  std::unique_ptr<TGuardThread> thread_;
};

// The whole program: [server configuration file] -i | -u | -r | -h (arguments
// without the program name); the result is the exit code.
int GuardMain(const std::vector<std::string>& args);

}  // namespace vexo
