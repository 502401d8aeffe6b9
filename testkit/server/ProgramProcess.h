#pragma once
// The server program itself for end-to-end tests: started with -r in a temporary
// folder on its own configuration (a DICOM listener on a fixed port, an embedded
// database, and whatever listeners the test adds), stopped by SIGTERM or killed, and
// the DCMTK tools that talk to it. Only the test executables that define
// VEXO_SERVER_BIN (the program's path) include it.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "db/DBInterface.h"
#include "testkit/TestKit.h"
#include "testkit/net/ReservedPort.h"

#ifndef VEXO_SERVER_BIN
#error "VEXO_SERVER_BIN names the server program"
#endif

namespace vexo::servertest {

// A shell command line run in the background, in a process group of its own and
// holding nothing the test process has open; its process id.
inline pid_t Spawn(const std::string& commandLine) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    testkit::CloseInheritedDescriptors();
    ::execl("/bin/sh", "sh", "-c", commandLine.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// Waits for the end of a spawned process; its wait status.
inline int Wait(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// The files storescu's verbose log shows answered with success.
inline std::set<std::string> AnsweredAsStored(const std::string& log) {
  std::set<std::string> stored;
  std::istringstream in(log);
  std::string line, sending;
  const std::string send = "Sending file: ";
  while (std::getline(in, line)) {
    if (size_t at = line.find(send); at != std::string::npos) sending = line.substr(at + send.size());
    if (line.find("Received Store Response (Success)") != std::string::npos && !sending.empty()) {
      stored.insert(sending);
      sending.clear();
    }
  }
  return stored;
}

// Who holds a local TCP port on IPv4: nobody, a listener of the process pid, or a
// socket of another process (a listener, or a connection bound to the port, which
// keeps a listener from binding it too). Closed sockets waiting out their time
// belong to no process and do not count.
enum TPortHolder { phNone, phProgram, phOther };

inline TPortHolder PortHolder(int port, pid_t pid) {
  // The table first: a socket the process makes after the listing of its
  // descriptors would otherwise look like another process's.
  std::istringstream table(testkit::ReadFile("/proc/net/tcp"));
  std::set<std::string> own;  // "socket:[inode]" of the process's descriptors
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code linkError;
    const std::filesystem::path target = std::filesystem::read_symlink(it->path(), linkError);
    if (!linkError) own.insert(target.string());
  }
  std::string line;
  std::getline(table, line);  // the heading
  bool listening = false, other = false;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    const size_t colon = local.find(':');
    if (colon == std::string::npos || std::stoi(local.substr(colon + 1), nullptr, 16) != port || inode == "0")
      continue;
    if (!own.count("socket:[" + inode + "]"))
      other = true;
    else if (state == "0A")  // listening
      listening = true;
  }
  return listening ? phProgram : other ? phOther : phNone;
}

// The program on the configuration crash.cfg of a temporary folder, its database
// data/crash.fdb, its store storage/ and its output in LogFile() (written anew by
// each start).
class TProgram {
 public:
  // replication: the element that goes inside DB (empty: none); extra: elements that
  // go inside CONFIG after the DICOM listener (a web listener).
  TProgram(const testkit::TTempDir& dir, int port, const std::string& replication = "", const std::string& extra = "")
      : dir_(dir), port_(port), replication_(replication), extra_(extra) {
    cfg_ = dir / "crash.cfg";
    ::mkdir((dir / "data").c_str(), 0700);
    ::mkdir((dir / "storage").c_str(), 0700);
    WriteConfig();
  }
  // The program runs from a link in the folder (a copy where no link can be made)
  // and writes its event log beside it, EventLog(), each run appended; otherwise
  // its events go to the system's log.
  void KeepEventLog() {
    program_ = dir_ / "vexoserver";
    if (::link(VEXO_SERVER_BIN, program_.c_str()) != 0) std::filesystem::copy_file(VEXO_SERVER_BIN, program_);
    logAttributes_ = " LoggingType=\"file\" LogRotateCount=\"0\"";
    WriteConfig();
  }
  std::string EventLog() const { return dir_ / "vexoserver.log"; }
  // Settings of the environment (NAME=value ...) each run of the program gets.
  void SetEnvironment(const std::string& env) { env_ = env.empty() ? "" : env + " "; }
  std::string Run(const std::string& args) {
    return testkit::RunCommand(env_ + Program() + " " + args + " 2>&1").output;
  }
  // Started, listening on its port and answering a verification. The port was free
  // when it was chosen, but another process of a parallel run may have taken it
  // since: then the program runs without its listener while the other one answers
  // in its place, so the program is started again on another port.
  bool Start() {
    for (int attempt = 0; attempt < 10; ++attempt) {
      std::error_code ec;
      const auto logged = std::filesystem::file_size(EventLog(), ec);
      eventLogStart_ = ec ? 0 : logged;
      pid_ = Spawn(env_ + "exec " + Program() + " -r > " + testkit::ShellQuote(LogFile()) + " 2>&1");
      TPortHolder holder = phNone;
      int status = 0;
      bool ended = false;
      testkit::WaitUntil([&] {
        ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
        holder = PortHolder(port_, pid_);
        return ended || holder != phNone;
      }, 120000);
      if (holder == phProgram)
        return testkit::WaitUntil(
            [&] { return testkit::RunCommand(Peer("echoscu", "STORESCU") + " 2>&1").exitCode == 0; }, 120000);
      if (!ended) Kill();
      pid_ = -1;
      if (holder != phOther) return false;
      std::fprintf(stderr, "port %d is held by another process; the program moves to another one\n", port_);
      port_ = testkit::ReservePort();
      WriteConfig();
    }
    return false;
  }
  void Kill() {
    ::kill(pid_, SIGKILL);
    Wait(pid_);
  }
  bool Stop() {
    ::kill(pid_, SIGTERM);
    int status = Wait(pid_);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  // Asks the program to stop and gives it timeoutMs to end; true when it ended in
  // time with exit code 0. A program still running then is killed.
  bool StopWithin(int timeoutMs) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    const bool ended = testkit::WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeoutMs);
    if (!ended) Kill();
    pid_ = -1;
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  bool Running() const { return pid_ > 0; }
  // The running program's process (a test pauses it with SIGSTOP as a busy server); -1 when none.
  pid_t Pid() const { return pid_; }
  // The DICOM listener's port (Start may have moved it).
  int Port() const { return port_; }
  std::string LogFile() const { return dir_ / "server.log"; }
  // With KeepEventLog: how often the program started last has said in its event
  // log that it is active: 1 once its start is complete, one more after each restart
  // it completed without ending.
  int Activations() const {
    const std::string log = testkit::ReadFile(EventLog());
    int count = 0;
    for (size_t at = log.find(kActivated, eventLogStart_); at != std::string::npos; at = log.find(kActivated, at + 1))
      ++count;
    return count;
  }
  std::string Database() const { return dir_ / "data/crash.fdb"; }
  // The program's database opened by the test, on the embedded engine: only while the
  // program is not running (unless both run in the engine's shared mode).
  std::unique_ptr<TDBInterface> OpenDatabase() const {
    auto db = std::make_unique<TDBInterface>();
    db->SetHost("");
    db->SetDatabase(Database());
    db->SetActive(true);
    return db;
  }
  std::string Peer(const std::string& tool, const std::string& aet) const {
    return "TCP_NODELAY=1 " + tool + " -to 20 -aet " + aet + " -aec VEXO 127.0.0.1 " + std::to_string(port_);
  }

 private:
  static constexpr const char* kActivated = "Server successfully activated.";

  // The command line of the program on its configuration.
  std::string Program() const { return testkit::ShellQuote(program_) + " " + testkit::ShellQuote(cfg_); }
  void WriteConfig() {
    testkit::WriteFile(cfg_, "<?xml version=\"1.0\"?>\n<CONFIG DataDir=\"" + dir_ / "data" + "\"" + logAttributes_ +
                                 ">\n  <DB Host=\"\" Database=\"" + Database() + "\"" +
                                 (replication_.empty() ? "/>" : ">" + replication_ + "</DB>") +
                                 "\n  <Storage><File Path=\"" + dir_ / "storage" +
                                 "\"/></Storage>\n  <Dicom AETitle=\"VEXO\">\n    <Server0 Bind=\"127.0.0.1\" Port=\"" +
                                 std::to_string(port_) + "\"/>\n  </Dicom>\n" + extra_ + "</CONFIG>\n");
  }

  const testkit::TTempDir& dir_;
  int port_;
  std::string replication_;
  std::string extra_;
  std::string cfg_;
  std::string env_;
  std::string program_ = VEXO_SERVER_BIN;
  std::string logAttributes_;  // of CONFIG
  size_t eventLogStart_ = 0;   // the event log's size when the program was started last
  pid_t pid_ = -1;
};

// Stops the program (SIGTERM, a kill after 30 s) when it goes out of scope while it still
// runs: no program outlives its test, whichever assertion ends the test.
class TStopOnExit {
 public:
  explicit TStopOnExit(TProgram& program) : program_(program) {}
  ~TStopOnExit() {
    if (program_.Running()) program_.StopWithin(30000);
  }
  TStopOnExit(const TStopOnExit&) = delete;
  TStopOnExit& operator=(const TStopOnExit&) = delete;

 private:
  TProgram& program_;
};

}  // namespace vexo::servertest
