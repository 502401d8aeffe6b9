#pragma once
// Helpers for tests: a temporary folder removed at the end, running a command
// and capturing its output, reading and writing small files, waiting for an
// event, and requiring the peer tools and data a test talks to.
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vexo {
class TChildProcess;
}

namespace vexo::testkit {

// A fresh folder below parent (empty: $TMPDIR, or /tmp), removed with its content
// by the destructor.
class TTempDir {
 public:
  explicit TTempDir(const std::string& parent = "");
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct TCommandResult {
  int exitCode = -1;
  std::string output;  // standard output and standard error together
};

// Polls condition (every few milliseconds) until it holds; false when it still
// does not hold after timeoutMs. The limit only ends a test whose event never
// comes: a test waits for the event itself, never for a length of time.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 30000);

// Runs a shell command line and waits for it.
TCommandResult RunCommand(const std::string& commandLine);
// Quotes a word for the shell.
std::string ShellQuote(const std::string& s);
bool CommandExists(const std::string& name);

// True when the environment variable CI is set to anything non-empty.
bool UnderCI();
// The names among tools that are not commands here, joined by ", "; empty when
// all are there.
std::string MissingTools(std::initializer_list<std::string> tools);
// The same for files and folders.
std::string MissingFiles(std::initializer_list<std::string> paths);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);

// For a forked child just before exec: closes every descriptor above standard
// error. A peer must not keep what the test process has open: the embedded
// database engine's files hold its locks, and a peer holding them on makes the
// test's next open of that database fail as opened by another engine.
void CloseInheritedDescriptors();

// The source tree (VEXO_SOURCE_DIR, set by CTest).
std::string SourceDir();

// Lays out dataDir as scripts/install-data.sh does (the shipped files, Debian's
// browser libraries, the hosted viewer), through testkit/install-data-shared.sh:
// the test processes of a build copy one layout made once. Output and exit code of
// the step.
TCommandResult InstallData(const std::string& dataDir);

// Sets (or, with std::nullopt, removes) an environment variable of the test
// process and gives it back its earlier value when destroyed, so a test leaves
// the environment as it found it whatever order the tests run in.
class TScopedEnv {
 public:
  TScopedEnv(std::string name, const std::optional<std::string>& value);
  ~TScopedEnv();
  TScopedEnv(const TScopedEnv&) = delete;
  TScopedEnv& operator=(const TScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// A test that kills (kill -9) part of its work where it wants runs that part as
// another test of the same test program (test: "Suite.Name") in a process of its
// own: started with the environment variables env set, its output discarded. The
// child test begins with InTestChild.
bool StartTestChild(TChildProcess& child, const std::string& test,
                    const std::vector<std::pair<std::string, std::string>>& env);
// In a test StartTestChild started: true, and the process ends with the test process
// that started it; false when no test started this one (it is then skipped) or the
// starter is gone already.
bool InTestChild();

}  // namespace vexo::testkit

// A test whose peer tool or data is missing cannot say anything: on a developer's
// machine it is skipped, but under CI (CI set) it fails, naming what is missing,
// so that a build machine without DCMTK or pydicom's files never passes quietly.
// Like GTEST_SKIP, they return from the current function (a test body or SetUp).
#define VEXO_REQUIRE(available, what)                                       \
  do {                                                                      \
    if (!(available)) {                                                     \
      if (::vexo::testkit::UnderCI()) GTEST_FAIL() << "missing: " << (what); \
      GTEST_SKIP() << "missing: " << (what);                                \
    }                                                                       \
  } while (false)
#define VEXO_REQUIRE_MISSING_(missing)                \
  do {                                                \
    const std::string vexoMissing_ = (missing);       \
    VEXO_REQUIRE(vexoMissing_.empty(), vexoMissing_); \
  } while (false)
// VEXO_REQUIRE_TOOL("storescu", "storescp"): commands looked up on PATH.
#define VEXO_REQUIRE_TOOL(...) VEXO_REQUIRE_MISSING_(::vexo::testkit::MissingTools({__VA_ARGS__}))
// VEXO_REQUIRE_DATA(path, ...): files or folders.
#define VEXO_REQUIRE_DATA(...) VEXO_REQUIRE_MISSING_(::vexo::testkit::MissingFiles({__VA_ARGS__}))
