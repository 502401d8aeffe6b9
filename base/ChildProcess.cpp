/*
 * Starts a program with posix_spawnp, reads its output through pipes and collects its exit status.
 * Start fills pid_, out_ and err_; ReadOutput then hands out standard output while GatherError
 * appends standard error to errorText_. Wait, Ended and Terminate reap the process, and Release
 * just lets go of it. A value of -1 marks a closed descriptor or an absent child, so calling an
 * ending method again does no harm.
 */
#include "base/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace vexo {

namespace {

// posix_spawn's attributes and file actions, released in every case.
struct TSpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  TSpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // The server blocks or ignores signals on its threads; the program starts clean.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Without these two flags posix_spawn ignores the mask and the default set prepared above.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~TSpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Setting the descriptor to -1 makes a second call a no-op; otherwise it could close an unrelated
// file that has since been given the same number.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

TChildProcess::~TChildProcess() { Terminate(); }

bool TChildProcess::Start(const std::string& program, const std::vector<std::string>& args, bool pipes) {
  // An object holds one child at a time, so an earlier one is killed and reaped first.
  Terminate();
  errorText_.clear();
  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  if (pipes && (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0)) {
    // Ends still at -1 were never made: when only the second pipe2 fails, just the first pair is
    // closed.
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
      if (fd >= 0) ::close(fd);
    return false;
  }
  TSpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  if (pipes) {
    // File actions run in the order they were added, so these copies must come before the closing
    // of everything from 3 up. The copies made by dup2 do not carry close-on-exec and survive into
    // the program.
    posix_spawn_file_actions_adddup2(&setup.actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&setup.actions, errPipe[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // The server keeps descriptors open without close-on-exec (the database engine's
  // files and locks among them); a child that inherited them would hold the database
  // locked for as long as it runs, also past a restart of the server.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  // The array points into program and args, which outlive the spawn call, and must end with a null
  // pointer.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  // The parent gives up its write ends in either case; while it held one, reading would never
  // reach end of file.
  if (pipes) {
    ::close(outPipe[1]);
    ::close(errPipe[1]);
  }
  if (rc != 0) {
    if (pipes) {
      ::close(outPipe[0]);
      ::close(errPipe[0]);
    }
    return false;
  }
  pid_ = pid;
  out_ = pipes ? outPipe[0] : -1;
  err_ = pipes ? errPipe[0] : -1;
  return true;
}

// With block set, reads until the program closes standard error; otherwise takes what is there now
// and returns.
void TChildProcess::GatherError(bool block) {
  while (err_ >= 0) {
    pollfd p{err_, POLLIN, 0};
    if (!block && ::poll(&p, 1, 0) <= 0) return;
    char buf[4096];
    ssize_t n = ::read(err_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      CloseFd(err_);
      return;
    }
    errorText_.append(buf, static_cast<size_t>(n));
    if (!block) continue;
  }
}

// max must be above 0: a zero-length read returns 0, which is taken for the end of the output.
size_t TChildProcess::ReadOutput(uint8_t* buffer, size_t max) {
  while (out_ >= 0) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    int n = ::poll(fds, err_ >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      CloseFd(out_);
      break;
    }
    if (err_ >= 0 && fds[1].revents) GatherError(false);
    // Only standard error had something, so wait again.
    if (fds[0].revents == 0) continue;
    ssize_t got = ::read(out_, buffer, max);
    if (got < 0 && errno == EINTR) continue;
    if (got > 0) return static_cast<size_t>(got);
    CloseFd(out_);
  }
  return 0;
}

std::string TChildProcess::TakeErrorText() {
  GatherError(false);
  std::string text;
  text.swap(errorText_);
  return text;
}

void TChildProcess::ClosePipes() {
  CloseFd(out_);
  CloseFd(err_);
}

void TChildProcess::Terminate() {
  ClosePipes();
  // The check matters: kill with -1 would signal every process this user may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
}

int TChildProcess::Wait() {
  // The program may still be writing: what it writes is read and dropped, so it
  // never blocks on a full pipe while we wait for it.
  uint8_t sink[8192];
  while (ReadOutput(sink, sizeof sink) > 0) {
  }
  // Standard output is finished by now, so blocking on standard error alone cannot stall the
  // program.
  GatherError(true);
  ClosePipes();
  if (pid_ <= 0) return -1;
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  // A program ended by a signal has no exit status and gives -1.
  if (r < 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool TChildProcess::Ended(int& status) {
  status = -1;
  // No child counts as ended, so a second call after the end returns true with status -1.
  if (pid_ <= 0) return true;
  int raw = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &raw, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r == 0) return false;
  // Output still unread in the pipes is lost here; text already in errorText_ stays available.
  ClosePipes();
  pid_ = -1;
  if (r > 0 && WIFEXITED(raw)) status = WEXITSTATUS(raw);
  return true;
}

// Read Pid() before this call if it is still needed. A program started with pipes would get
// SIGPIPE on its next write, so one meant to run on should be started without them.
void TChildProcess::Release() {
  ClosePipes();
  pid_ = -1;
}

int RunProgram(const std::string& program, const std::vector<std::string>& args) {
  TChildProcess process;
  if (!process.Start(program, args, false)) return -1;
  return process.Wait();
}

}  // namespace vexo
