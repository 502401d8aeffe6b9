/*
 * Keeps one stream interface over two backings, a memory stream and a temporary file, with type_
 * telling which one is live. Reads, writes, seeks and size queries go through Active(), while
 * Write and SetSize first call SwitchToFile when the limit would be passed. The switch asks
 * GetTempDirectory for the program folder and StreamNameGenerator for a file name. The folder's
 * name also depends on a process-wide owner mark, so SetTempDirectoryOwner has to run before the
 * first switch that should use it.
 */
#include "dicom/HugeStream.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "base/Crypto.h"

namespace vexo {

THugeStream::THugeStream(int64_t memoryLimit)
    : memoryLimit_(memoryLimit), memory_(std::make_unique<TMemoryStream>()) {}

// A file-backed stream must delete its file here, because nothing else remembers the path.
THugeStream::~THugeStream() { DropFile(); }

TStream& THugeStream::Active() {
  if (type_ == stFile) return *file_;
  return *memory_;
}

int64_t THugeStream::Read(void* buffer, int64_t count) { return Active().Read(buffer, count); }

int64_t THugeStream::Write(const void* buffer, int64_t count) {
  // Counts from the size, not the position, so an overwrite near the limit also switches: with
  // limit 100 and size 100, one byte gives 101. The switch precedes the write, so a failed switch
  // writes nothing.
  if (type_ == stMemory && memory_->GetSize() + count > memoryLimit_) SwitchToFile();
  return Active().Write(buffer, count);
}

int64_t THugeStream::Seek(int64_t offset, TSeekOrigin origin) { return Active().Seek(offset, origin); }

int64_t THugeStream::GetSize() { return Active().GetSize(); }

void THugeStream::SetSize(int64_t newSize) {
  if (type_ == stMemory && newSize > memoryLimit_) SwitchToFile();
  if (type_ == stFile) {
    // The position is put back after the resize so that callers see only the size change.
    int64_t pos = file_->GetPosition();
    file_->SetSize(newSize);
    file_->SetPosition(pos);
  } else {
    memory_->SetSize(newSize);
  }
}

void THugeStream::Clear() {
  if (type_ == stFile) {
    DropFile();
    // SwitchToFile released the memory stream, so a new one must exist before type_ points back to
    // it.
    memory_ = std::make_unique<TMemoryStream>();
    type_ = stMemory;
  } else {
    memory_->Clear();
  }
}

void THugeStream::Reset(size_t keep) {
  // A larger buffer, or a file, takes the Clear path instead.
  if (type_ == stMemory && memory_->Capacity() <= keep)
    memory_->Reset();
  else
    Clear();
}

void THugeStream::Reserve(int64_t bytes) {
  if (type_ == stMemory && bytes > 0 && bytes <= memoryLimit_) memory_->Reserve(static_cast<size_t>(bytes));
}

void THugeStream::DropFile() {
  if (!file_) return;
  // Closes the descriptor before the name is removed.
  file_.reset();
  ::unlink(fileName_.c_str());  // a failed delete is ignored
  fileName_.clear();
}

void THugeStream::SwitchToFile() {
  std::string dir = GetTempDirectory(true);
  if (dir.empty()) throw EStreamError("Unable to create the temporary directory.");
  std::string path;
  int fd = -1;
  // Only a name collision is worth another random name; other errors, such as a full disk, end the
  // loop at once.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    path = dir + StreamNameGenerator().GetName();
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST)
      throw EStreamError("Unable to create temporary file " + path + ": " + std::strerror(errno));
  }
  if (fd < 0) throw EStreamError("Unable to create a temporary file in " + dir);
  auto file = std::make_unique<TFileStream>(fd);
  // Until the copy has succeeded no member is changed, so an exception leaves the memory stream in
  // use and only the half-written file has to go.
  try {
    int64_t pos = memory_->GetPosition();
    file->WriteBuffer(memory_->Memory(), memory_->GetSize());
    file->SetPosition(pos);
  } catch (...) {
    file.reset();
    ::unlink(path.c_str());
    throw;
  }
  // From here the file takes over; its path is kept for DropFile.
  file_ = std::move(file);
  fileName_ = path;
  memory_.reset();
  type_ = stFile;
}

// ---------------------------------------------------------------------------

namespace {

std::string ProgramName() {
  std::string name = program_invocation_short_name;
  // Cuts the last extension, so "server.bin" gives "server", while a name whose only dot comes
  // first, like ".tool", stays whole.
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name.empty() ? "vexoserver" : name;
}

std::mutex& TempOwnerLock() {
  // A function-local static is built on first use, so callers during static initialisation also
  // find it ready.
  static std::mutex lock;
  return lock;
}

// "-" and the owner's mark, or "" while no owner is named.
std::string& TempOwnerSuffix() {
  static std::string suffix;
  return suffix;
}

// A folder that is ours alone: a real directory (not a link), owned by this
// user, mode 0700 (tightened when looser).
bool EnsurePrivateDir(const std::string& path) {
  std::string dir = path;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();  // a trailing "/" would follow a link
  // An existing entry is accepted here and judged below through its descriptor.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // Checking and tightening the opened descriptor, not the path, means that a swap of the name in
  // between cannot change what is examined.
  bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
            ((st.st_mode & 077) == 0 || ::fchmod(fd, 0700) == 0);
  ::close(fd);
  return ok;
}

}  // namespace

std::string GetTempDirectory(bool shared) {
  std::string base;
  // The first variable that is set and not empty wins, even if its folder later proves unusable.
  for (const char* var : {"TEMP", "TMP", "TMPDIR"}) {
    const char* v = std::getenv(var);
    if (v && *v) {
      base = v;
      break;
    }
  }
  if (base.empty()) base = "/tmp/";
  if (base.back() != '/') base += '/';
  std::error_code ec;
  std::filesystem::create_directories(base, ec);
  if (!std::filesystem::is_directory(base, ec)) return "";

  std::string suffix;
  {
    // The mark is copied under the lock, and the file system work follows after its release.
    std::lock_guard<std::mutex> guard(TempOwnerLock());
    suffix = TempOwnerSuffix();
  }
  std::string dir = base + ProgramName() + suffix + "/";
  if (!EnsurePrivateDir(dir)) return "";
  if (shared) return dir;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string priv = dir + StreamNameGenerator().GetName() + "/";
    if (::mkdir(priv.c_str(), 0700) == 0) return priv;
    if (errno != EEXIST) return "";
  }
  return "";
}

void SetTempDirectoryOwner(const std::string& dataDir) {
  std::string suffix;
  if (!dataDir.empty()) {
    std::error_code ec;
    // Resolving links and dots first gives different spellings of one folder the same hash.
    std::filesystem::path path = std::filesystem::weakly_canonical(std::filesystem::absolute(dataDir, ec), ec);
    std::string text = (ec ? std::filesystem::path(dataDir) : path).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    suffix = "-" + SHA256Hex(text).substr(0, 16);
  }
  std::lock_guard<std::mutex> guard(TempOwnerLock());
  TempOwnerSuffix() = suffix;
}

void RemoveTempDirectory(const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// ---------------------------------------------------------------------------

TStreamNameGenerator::TStreamNameGenerator() : random_(std::random_device{}()) { Shuffle(); }

void TStreamNameGenerator::Shuffle() {
  std::string pool = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  alphabet_.clear();
  while (!pool.empty()) {
    size_t i = std::uniform_int_distribution<size_t>(0, pool.size() - 1)(random_);
    alphabet_ += pool[i];
    pool.erase(i, 1);
  }
}

std::string TStreamNameGenerator::GetName() {
  // Guards random_, whose state changes with each draw.
  std::lock_guard<std::mutex> guard(lock_);
  std::uniform_int_distribution<size_t> pick(0, alphabet_.size() - 1);
  std::string name(static_cast<size_t>(Length), ' ');
  for (char& c : name) c = alphabet_[pick(random_)];
  return name;
}

std::string TStreamNameGenerator::GetNumericName() {
  std::string out;
  // GetName takes the lock itself; holding it here too would deadlock.
  for (char c : GetName()) out += std::to_string(static_cast<int>(static_cast<unsigned char>(c)));
  return out;
}

TStreamNameGenerator& StreamNameGenerator() {
  static TStreamNameGenerator generator;
  return generator;
}

std::unique_ptr<THugeStream> ReadIntoHugeStream(std::istream& in, int64_t memoryLimit) {
  in.clear();
  auto out = std::make_unique<THugeStream>(memoryLimit);
  // A stream that knows its size gets its block once: growing it chunk by
  // chunk copied the content again at every doubling.
  in.seekg(0, std::ios::end);
  // A stream that cannot seek reports -1, which skips the reservation; the clear below removes the
  // failure so that reading can go on.
  const std::streamoff expected = in.tellg();
  in.clear();
  in.seekg(0, std::ios::beg);
  if (expected > 0) out->Reserve(expected);
  char buffer[65536];
  // The last short read sets the fail state but still delivers its bytes: 70000 bytes arrive as
  // 65536 and then 4464.
  while (in) {
    in.read(buffer, sizeof buffer);
    if (in.gcount() > 0) out->WriteBuffer(buffer, in.gcount());
  }
  out->SetPosition(0);
  return out;
}

}  // namespace vexo
