#include "base/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace vexo {
namespace {

std::string OutputOf(TChildProcess& child) {
  std::string text;
  uint8_t buffer[4096];
  while (size_t n = child.ReadOutput(buffer, sizeof buffer)) text.append(reinterpret_cast<char*>(buffer), n);
  return text;
}

// The server holds its database and its engine's lock files open without
// close-on-exec; a converter that inherited them would keep the database locked
// past a restart of the server. A child must start with the standard descriptors only.
TEST(ChildProcessTest, AChildGetsNoDescriptorOfTheServer) {
  const int file = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC, as the engine opens its files
  ASSERT_GE(file, 0);
  const int high = 117;
  ASSERT_EQ(::dup2(file, high), high);
  ::close(file);
  TChildProcess child;
  ASSERT_TRUE(child.Start("ls", {"/proc/self/fd"}));
  const std::string listing = OutputOf(child);
  EXPECT_EQ(child.Wait(), 0) << child.TakeErrorText();
  ::close(high);
  // ls itself holds the listed folder open as descriptor 3.
  EXPECT_EQ(listing, "0\n1\n2\n3\n");
}

// Ended looks without waiting and reports the exit status once; Release lets a
// program run on past the object (a package install outlives the watchdog).
TEST(ChildProcessTest, EndedReportsWithoutWaitingAndReleaseLetsTheProgramRunOn) {
  TChildProcess quick;
  ASSERT_TRUE(quick.Start("sh", {"-c", "exit 3"}, false));
  int status = 0;
  for (int i = 0; i < 500 && !quick.Ended(status); ++i) ::usleep(10000);
  EXPECT_EQ(status, 3);
  EXPECT_FALSE(quick.Started());

  pid_t pid = -1;
  {
    TChildProcess slow;
    ASSERT_TRUE(slow.Start("sleep", {"30"}, false));
    EXPECT_FALSE(slow.Ended(status));
    pid = slow.Pid();
    slow.Release();
  }
  EXPECT_EQ(::kill(pid, 0), 0) << "a released program is not killed with its object";
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace vexo
