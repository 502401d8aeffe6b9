#pragma once
// The service-daemon layer: the command line ("-i"/"--install", "-u"/"--uninstall",
// "-r"/"--run"), the service files, and the server thread that owns the one TServer.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/NodeAccounts.h"
#include "server/Server.h"
#include "base/Service.h"
#include "base/Thread.h"

namespace vexo {

class TDBInterface;

// The server thread: creates the server, activates it, serves reload requests once a
// second and deactivates and frees the server when it is told to end.
class TVEXOThread : public TThread {
 public:
  static constexpr size_t kStackSize = 4 * 1024 * 1024;
  static constexpr long kPollMs = 1000;

  // onFatal runs on this thread when an exception ends its body.
  explicit TVEXOThread(std::vector<std::string> args, std::function<void()> onFatal = nullptr);
  ~TVEXOThread() override;

  // Valid from the server's creation until it is freed; only for the server thread and tests.
  TServer* Server() { return server_.load(); }
  void SetPollInterval(long ms) { pollMs_ = ms; }
  void SetDBRetryDelay(long ms) { dbRetryDelayMs_ = ms; }
  void SetImporterPollInterval(long ms) { importerPollMs_ = ms; }
  void SetJobPassInterval(long ms) { jobPassMs_ = ms; }
  void SetReplicationMaintenanceInterval(long ms) { repMaintenanceMs_ = ms; }
  void SetReplicationStructureTimeout(long ms) { repStructureMs_ = ms; }
  // The preview creator's clock (tests move it past the wait for complete series).
  void SetPreviewClock(const TClock* clock) { previewClock_ = clock; }
  bool Failed() const { return failed_.load(); }
  // Set once the first activation has returned.
  bool Activated() const { return activated_.load(); }

 protected:
  void Execute() override;

 private:
  std::vector<std::string> args_;
  std::function<void()> onFatal_;
  std::atomic<TServer*> server_{nullptr};
  std::atomic<bool> failed_{false}, activated_{false};
  long pollMs_ = kPollMs;
  long dbRetryDelayMs_ = TServer::kDBRetryDelayMs;
  long importerPollMs_ = 1000;
  long jobPassMs_ = 0;
  long repMaintenanceMs_ = 0;
  long repStructureMs_ = 0;
  const TClock* previewClock_ = nullptr;
};

class TVEXODaemon {
 public:
  explicit TVEXODaemon(std::vector<std::string> args, std::function<void()> onFatal = nullptr);
  bool Start();
  bool Stop();      // returns after the server thread has ended
  bool ShutDown();  // asks the thread to end without waiting
  TVEXOThread* Thread() { return thread_.get(); }

 private:
  std::vector<std::string> args_;
  std::function<void()> onFatal_;
  std::unique_ptr<TVEXOThread> thread_;
};

// The daemon's own log lines ("Daemon Start: True"), on standard error.
void LogDaemonResult(const std::string& prefix, bool result);

// The server's service (base/Service.h): vexoserver.service and /etc/init.d/vexoserver.
TServiceDefinition ServerService(const std::string& programPath, const std::string& configFile);

// Registers a DICOM node (AE title, address and, when not empty, the port that C-MOVE
// sends to) in the database that the configuration names, unless it is registered
// already; a setup step for a working folder, not a server feature. Throws on
// failure; with the database held by a running server, with a message that says to
// stop it first. The database is opened without
// replication, so the write marks the saved hash trees invalid: a replicating server
// rebuilds them at its next start, and its peers' next comparison takes the node.
void AddDicomNode(const std::string& configFile, const std::string& aeTitle, const std::string& address,
                  const std::string& port = "");
// The same for an HL7 sending application (db/NodeAccounts.h: RegisterDicomNode and
// RegisterHL7Sender do it on an open database).
void AddHL7Sender(const std::string& configFile, const std::string& application, const std::string& address);

// The whole program: parses the command line (without the program name) and runs the
// command; the result is the process exit code.
int DaemonMain(const std::vector<std::string>& args);

}  // namespace vexo
