#pragma once
// Helpers for tests: a temporary folder removed at the end, running a command
// and capturing its output, reading and writing small files.
#include <optional>
#include <string>
#include <vector>

namespace vexo::testkit {

// A fresh folder below $TMPDIR (or /tmp), removed with its content by the destructor.
class TTempDir {
 public:
  TTempDir();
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

// Runs a shell command line and waits for it.
TCommandResult RunCommand(const std::string& commandLine);
// Quotes a word for the shell.
std::string ShellQuote(const std::string& s);
bool CommandExists(const std::string& name);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);

// The source tree (VEXO_SOURCE_DIR, set by CTest).
std::string SourceDir();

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

}  // namespace vexo::testkit
