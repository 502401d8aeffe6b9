#pragma once
// An external program run as a child process: the program and each argument are
// handed to the program one by one (posix_spawnp), never through a shell, so no
// file name or value can be read as a command. Standard input is /dev/null.
//
// A process started with pipes gives its standard output to ReadOutput and
// gathers its standard error on the side while the output is read, so a program
// that writes much to standard error never blocks on a full pipe. The object is
// used by one thread at a time; its destructor kills a process still running and
// reaps it.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vexo {

class TChildProcess {
 public:
  TChildProcess() = default;
  ~TChildProcess();
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;

  // Starts program (a bare name is looked up on PATH) with args. With pipes its
  // standard output and standard error are read through this object, else both
  // go to /dev/null. False when the program cannot be started.
  bool Start(const std::string& program, const std::vector<std::string>& args, bool pipes = true);
  // Waits for output and reads up to max bytes of it; 0 once the program closed
  // its standard output (ended). Standard error that arrives meanwhile is gathered.
  size_t ReadOutput(uint8_t* buffer, size_t max);
  // Standard error gathered so far, taken out of the object (without waiting).
  std::string TakeErrorText();
  // Kills a running program and reaps it.
  void Terminate();
  // Waits for the end of the program and returns its exit status (-1 when it
  // did not exit normally or never ran). Output not yet read is discarded.
  int Wait();
  // Without waiting: true once the program has ended (reaped), with its exit
  // status in status (-1 when it did not exit normally); false while it runs.
  bool Ended(int& status);
  // Lets the program run on: the object forgets it without killing or reaping it
  // (for a program that must outlive this process, such as a package install).
  void Release();
  pid_t Pid() const { return pid_; }
  bool Started() const { return pid_ > 0; }

 private:
  void GatherError(bool block);
  void ClosePipes();

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string errorText_;
};

// Runs program with args, its output discarded, and waits for its end; the exit
// status, or -1 when it could not be started or did not exit normally.
int RunProgram(const std::string& program, const std::vector<std::string>& args);

}  // namespace vexo
