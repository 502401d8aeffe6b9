#include "imaging/ChildProcess.h"

#include <fcntl.h>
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

}  // namespace
}  // namespace vexo
