#include "testkit/TestKit.h"

#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace vexo::testkit {
namespace {

// Sets CI for the life of the object and puts back what was there.
class TCIVariable {
 public:
  explicit TCIVariable(const char* value) {
    if (const char* old = std::getenv("CI")) old_ = old, hadOld_ = true;
    if (value)
      ::setenv("CI", value, 1);
    else
      ::unsetenv("CI");
  }
  ~TCIVariable() {
    if (hadOld_)
      ::setenv("CI", old_.c_str(), 1);
    else
      ::unsetenv("CI");
  }

 private:
  std::string old_;
  bool hadOld_ = false;
};

TEST(Require, CIMeansANonEmptyValue) {
  {
    TCIVariable ci("true");
    EXPECT_TRUE(UnderCI());
  }
  {
    TCIVariable ci("");
    EXPECT_FALSE(UnderCI());
  }
  {
    TCIVariable ci(nullptr);
    EXPECT_FALSE(UnderCI());
  }
}

// The process runs with a temporary folder of its own, which the folders of the
// tests live in and which a forked child ending through exit() leaves in place.
TEST(TempDir, TheProcessHasAPrivateTemporaryFolderThatAForkedChildKeeps) {
  const char* tmp = std::getenv("TMPDIR");
  ASSERT_NE(tmp, nullptr);
  const std::filesystem::path folder(tmp);
  EXPECT_EQ(folder.filename().string().rfind("vexo-process-", 0), 0u) << tmp;
  struct stat st {};
  ASSERT_EQ(::lstat(tmp, &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  TTempDir dir;
  EXPECT_EQ(std::filesystem::path(dir.Path()).parent_path(), folder);

  const pid_t child = ::fork();
  if (child == 0) std::exit(0);  // runs the static destructors of the child's copy
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_TRUE(std::filesystem::is_directory(dir.Path()));
}

TEST(Require, MissingToolsAndFilesAreNamed) {
  EXPECT_EQ(MissingTools({"sh", "vexo-no-such-tool", "vexo-nor-this-one"}), "vexo-no-such-tool, vexo-nor-this-one");
  EXPECT_EQ(MissingTools({"sh"}), "");
  TTempDir dir;
  EXPECT_EQ(MissingFiles({dir.Path(), dir / "absent.dcm"}), dir / "absent.dcm");
}

// Under CI a missing tool or file is a failure that names it; what is there lets
// the test go on.
void RequireAbsentTool() { VEXO_REQUIRE_TOOL("sh", "vexo-no-such-tool"); }
void RequireAbsentFile() { VEXO_REQUIRE_DATA("/vexo/no/such/file.dcm"); }
bool reachedAfterRequire = false;
void RequirePresentTool() {
  VEXO_REQUIRE_TOOL("sh");
  reachedAfterRequire = true;
}

TEST(Require, FailsUnderCINamingWhatIsMissing) {
  TCIVariable ci("1");
  EXPECT_FATAL_FAILURE(RequireAbsentTool(), "missing: vexo-no-such-tool");
  EXPECT_FATAL_FAILURE(RequireAbsentFile(), "missing: /vexo/no/such/file.dcm");
  reachedAfterRequire = false;
  RequirePresentTool();
  EXPECT_TRUE(reachedAfterRequire);
}

// Without CI the same test is skipped: this one must end as skipped, not failed.
TEST(Require, SkipsWithoutCI) {
  TCIVariable ci(nullptr);
  VEXO_REQUIRE_TOOL("vexo-no-such-tool");
  ADD_FAILURE() << "went on without the tool";
}

TEST(WaitUntil, ReturnsOnceTheConditionHoldsAndFalseWhenItNeverDoes) {
  std::atomic<bool> set{false};
  std::thread setter([&] { set = true; });
  EXPECT_TRUE(WaitUntil([&] { return set.load(); }));
  setter.join();
  int calls = 0;
  EXPECT_FALSE(WaitUntil([&] { return ++calls < 0; }, 20));
  EXPECT_GE(calls, 2);  // asked again at the limit, not only once
}

// A forked child keeps standard input, output and error and nothing else the test
// process has open (here a file, as the database engine keeps its files open).
TEST(CloseInheritedDescriptors, AChildKeepsOnlyTheStandardDescriptors) {
  TTempDir dir;
  const int held = ::open((dir / "held.fdb").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(held, 3);
  const pid_t child = ::fork();
  if (child == 0) {
    CloseInheritedDescriptors();
    const bool standardOpen = ::fcntl(0, F_GETFD) != -1 && ::fcntl(1, F_GETFD) != -1 && ::fcntl(2, F_GETFD) != -1;
    ::_exit(::fcntl(held, F_GETFD) == -1 && standardOpen ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(::fcntl(held, F_GETFD), -1);  // the parent's own descriptor stays open
  ::close(held);
}

// A command run for a test gets the same: a curl that held the database file's lock
// while it waited for the server kept the server from opening the database again.
TEST(RunCommand, TheCommandKeepsOnlyTheStandardDescriptorsAndReportsOutputAndExitCode) {
  TTempDir dir;
  const int held = ::open((dir / "held.fdb").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(held, 3);
  const std::string fd = std::to_string(held);
  TCommandResult r = RunCommand("if [ -e /proc/$$/fd/" + fd + " ]; then echo held; else echo closed; fi; echo err >&2; exit 3");
  EXPECT_EQ(r.output, "closed\nerr\n");
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_NE(::fcntl(held, F_GETFD), -1);
  ::close(held);
}

}  // namespace
}  // namespace vexo::testkit
