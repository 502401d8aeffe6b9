#include "testkit/TestKit.h"

#include <gtest/gtest-spi.h>
#include <stdlib.h>

#include <atomic>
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

}  // namespace
}  // namespace vexo::testkit
