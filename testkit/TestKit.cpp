#include "testkit/TestKit.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "base/ChildProcess.h"

namespace vexo::testkit {

namespace {

// Every test process gets a temporary folder of its own as $TMPDIR, made before
// main and removed when the process ends. The program keeps its shared temporary
// files (spilled streams, download zips) in one folder per program name below the
// temporary folder and empties it whenever a server starts; without this, the
// test processes of a parallel run (and of other checkouts on the same machine)
// would share that folder, and each server start would delete the files another
// test is using.
class TProcessTempDir {
 public:
  TProcessTempDir() : owner_(::getpid()) {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vexo-process-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) return;  // the tests then share the inherited folder
    path_ = buf.data();
    ::setenv("TMPDIR", path_.c_str(), 1);
  }
  ~TProcessTempDir() {
    // A forked child that ends through exit() must not take the folder with it.
    if (path_.empty() || ::getpid() != owner_) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

 private:
  pid_t owner_;
  std::string path_;
};

const TProcessTempDir processTempDir;

}  // namespace

TTempDir::TTempDir(const std::string& parent) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = (!parent.empty() ? parent : std::string(base && *base ? base : "/tmp")) + "/vexo-test-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TTempDir::~TTempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

bool WaitUntil(const std::function<bool()>& condition, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::string ShellQuote(const std::string& s) {
  std::string r = "'";
  for (char c : s) {
    if (c == '\'')
      r += "'\\''";
    else
      r += c;
  }
  return r + "'";
}

TCommandResult RunCommand(const std::string& commandLine) {
  TCommandResult r;
  // A child process of the server's own kind: it inherits nothing the test process has
  // open. popen's child inherited the database engine's files, whose locks it held for
  // as long as it ran (a curl waiting for the server that could not open the database
  // again meanwhile). The shell sends its errors where its output goes.
  TChildProcess child;
  if (!child.Start("/bin/sh", {"-c", "exec 2>&1\n" + commandLine})) return r;
  uint8_t buf[4096];
  while (const size_t n = child.ReadOutput(buf, sizeof(buf))) r.output.append(reinterpret_cast<const char*>(buf), n);
  r.exitCode = child.Wait();
  return r;
}

bool CommandExists(const std::string& name) {
  return RunCommand("command -v " + ShellQuote(name) + " >/dev/null").exitCode == 0;
}

bool UnderCI() {
  const char* ci = std::getenv("CI");
  return ci && *ci;
}

namespace {
std::string JoinMissing(std::initializer_list<std::string> items, const std::function<bool(const std::string&)>& there) {
  std::string missing;
  for (const std::string& item : items)
    if (!there(item)) missing += (missing.empty() ? "" : ", ") + item;
  return missing;
}
}  // namespace

std::string MissingTools(std::initializer_list<std::string> tools) {
  return JoinMissing(tools, [](const std::string& tool) { return CommandExists(tool); });
}

std::string MissingFiles(std::initializer_list<std::string> paths) {
  return JoinMissing(paths, [](const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
  });
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
  if (!f) throw std::runtime_error("cannot write " + path);
}

void CloseInheritedDescriptors() { ::close_range(3, ~0U, 0); }

std::string SourceDir() {
  const char* s = std::getenv("VEXO_SOURCE_DIR");
  return s ? s : ".";
}

TCommandResult InstallData(const std::string& dataDir) {
  return RunCommand("bash " + ShellQuote(SourceDir() + "/testkit/install-data-shared.sh") + " " + ShellQuote(dataDir) +
                    " 2>&1");
}

TScopedEnv::TScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) saved_ = old;
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

TScopedEnv::~TScopedEnv() {
  if (saved_)
    ::setenv(name_.c_str(), saved_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

namespace {
constexpr const char* kTestParent = "VEXO_TEST_PARENT";
}  // namespace

bool StartTestChild(TChildProcess& child, const std::string& test,
                    const std::vector<std::pair<std::string, std::string>>& env) {
  char self[4096] = {};
  if (::readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) return false;
  // The child takes the environment as it is at the start; it is given back here after.
  std::vector<std::unique_ptr<TScopedEnv>> set;
  set.push_back(std::make_unique<TScopedEnv>(kTestParent, std::to_string(::getpid())));
  for (const auto& [name, value] : env) set.push_back(std::make_unique<TScopedEnv>(name, value));
  return child.Start(self, {"--gtest_filter=" + test}, false);
}

bool InTestChild() {
  const char* parent = std::getenv(kTestParent);
  if (!parent || !*parent) return false;
  // Killed when the thread that started it ends: the test's thread, which waits for it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  return ::getppid() == static_cast<pid_t>(std::atol(parent));
}

}  // namespace vexo::testkit
