#pragma once
// Helpers for tests: a temporary folder removed at the end, running a command
// and capturing its output, reading and writing small files, waiting for an
// event.
#include <functional>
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

// Polls condition (every few milliseconds) until it holds; false when it still
// does not hold after timeoutMs. The limit only ends a test whose event never
// comes: a test waits for the event itself, never for a length of time.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 30000);

// Runs a shell command line and waits for it.
TCommandResult RunCommand(const std::string& commandLine);
// Quotes a word for the shell.
std::string ShellQuote(const std::string& s);
bool CommandExists(const std::string& name);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);

// The source tree (VEXO_SOURCE_DIR, set by CTest).
std::string SourceDir();

}  // namespace vexo::testkit
