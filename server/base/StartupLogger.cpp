#include "server/base/StartupLogger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "server/base/Exceptions.h"
#include "server/base/StrUtils.h"

namespace vexo {

TLogger::TLogger(const std::string& programPath, const std::string& fallbackDir, const TClock& clock)
    : clock_(clock) {
  size_t slash = programPath.rfind('/');
  programName_ = slash == std::string::npos ? programPath : programPath.substr(slash + 1);
  programDir_ = slash == std::string::npos ? std::string("./") : programPath.substr(0, slash + 1);
  std::string dir = LogFolderFor(programPath, fallbackDir);
  std::string logName = LogNameOf(programPath);
  // The lowest free number; O_EXCL makes two processes starting at once take different files.
  for (int n = 1;; ++n) {
    fileName_ = dir + std::to_string(n) + logName;
    fd_ = ::open(fileName_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    if (fd_ >= 0) break;
    if (errno != EEXIST)
      throw EVexoException(Format("Unable to create start-up log file \"%s\": %s", fileName_.c_str(),
                                  std::strerror(errno)));
  }
}

TLogger::~TLogger() {
  if (fd_ >= 0) ::close(fd_);
}

void TLogger::WriteLine(const char* kind, const std::string& msg, const std::string& where) {
  std::string line =
      std::string(kind) + " : @ " + FormatDateTime("hh:nn:ss", clock_.Now()) + " MSG : " + msg + " IN : " + where + "\r\n";
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      throw EVexoException(Format("Unable to write start-up log file \"%s\": %s", fileName_.c_str(),
                                  n < 0 ? std::strerror(errno) : "nothing written"));
    done += static_cast<size_t>(n);
  }
}

void TLogger::LogStatus(const std::string& msg, const std::string& where) { WriteLine("STATUS INFO", msg, where); }
void TLogger::LogWarning(const std::string& msg, const std::string& where) { WriteLine("=== WARNING ===", msg, where); }
void TLogger::LogError(const std::string& msg, const std::string& where) { WriteLine("*** ERROR ***", msg, where); }

namespace {
std::unique_ptr<TLogger>& Instance() {
  static std::unique_ptr<TLogger> instance;
  return instance;
}
}  // namespace

TLogger* StartupLogger() { return Instance().get(); }

void InitStartupLogger(const std::string& programPath) {
  if (Instance()) return;
  auto logger = std::make_unique<TLogger>(programPath);
  logger->LogStatus("Starting Application", "Initialization");
  Instance() = std::move(logger);
}

void DoneStartupLogger() {
  std::unique_ptr<TLogger> logger = std::move(Instance());  // freed (file closed) also when the line fails
  if (logger) logger->LogStatus("Terminating Application", "Finalization");
}

}  // namespace vexo
