/*
 * Path helpers, exclusive renames and durable file writing on top of POSIX and Linux calls. A
 * TDurableFile collects its content in a temporary file and then publishes it through Commit,
 * which syncs before the rename, or PublishAndSync, which renames first where one fsync covers
 * both. Both rely on RenameNoReplace when nothing may be overwritten. A failed write sets failed_,
 * which blocks publishing from then on. Failures are reported as false, except in
 * LoadFileToString, which throws.
 */
#include "base/FileUtils.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

namespace vexo {

bool FileExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string ExtractFileDir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  // The root needs its own case: cutting "/x" before the slash would give "", which stands for a
  // bare name.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string WithTrailingSlash(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

std::string CanonicalPath(const std::string& path) {
  if (path.empty()) return "";
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(path, error), error);
  // When links can't be resolved, for example in a loop of links, the path is still made absolute
  // and "." and ".." are removed by text alone.
  if (error) resolved = std::filesystem::absolute(path, error).lexically_normal();
  std::string text = resolved.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

bool IsSameOrBelow(const std::string& path, const std::string& folder) {
  if (path.empty() || folder.empty()) return false;
  // The general test below expects a "/" right after the folder's text, but in "/srv" the
  // character after "/" is "s".
  if (folder == "/") return path[0] == '/';
  return path.compare(0, folder.size(), folder) == 0 && (path.size() == folder.size() || path[folder.size()] == '/');
}

std::string ExcludeTrailingSlash(const std::string& path) {
  if (!path.empty() && (path.back() == '/' || path.back() == '\\')) return path.substr(0, path.size() - 1);
  return path;
}

// Works from the top down by recursion: for "a/b" it makes "a" first, then "b". The mode applies
// to each new folder, as limited by the umask; existing folders keep theirs.
bool ForceDirectories(const std::string& dir, mode_t mode) {
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  if (d.empty()) return false;
  if (DirectoryExists(d)) return true;
  std::string parent = ExtractFileDir(d);
  if (!parent.empty() && parent != d && !ForceDirectories(parent, mode)) return false;
  if (::mkdir(d.c_str(), mode) == 0) {
    // The new name in its parent must outlast a crash as well as the files put below it.
    SyncDirectory(parent);
    return true;
  }
  return errno == EEXIST && DirectoryExists(d);  // made by someone else meanwhile
}

void SyncDirectory(const std::string& dir) {
  // An empty name, as ExtractFileDir gives for a bare file name, means the working directory.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Only these codes mean that the flag is not supported and a substitute is worth trying. Others,
  // EEXIST among them, are the final answer.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
  if (DirectoryExists(from)) {
    // No RENAME_NOREPLACE here: claim the name with mkdir(2), which refuses an
    // existing one, then let the directory replace that empty placeholder.
    if (::mkdir(to.c_str(), kDataDirMode) != 0) return false;
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    // Kept because rmdir may overwrite errno, and the caller needs the reason the rename failed.
    int e = errno;
    ::rmdir(to.c_str());
    errno = e;
    return false;
  }
  // link(2) refuses an existing name as well.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

namespace {

// The type of the mounted file system of a device ("" when no mount shows it).
std::string MountedFileSystemType(dev_t dev) {
  // The third field of a mountinfo line is the device as major:minor, and the type follows " - ".
  // For device 8:1, the line "25 1 8:1 / / rw - ext4 /dev/sda1 rw" gives "ext4".
  const std::string id = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string mountID, parentID, device;
    fields >> mountID >> parentID >> device;
    if (device != id) continue;
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream rest(line.substr(dash + 3));
    std::string type;
    rest >> type;
    return type;
  }
  return "";
}

// Remembers the answer per device, a negative one too, so the mount table is read once for each.
// The lock is held during the lookup because threads share the map.
bool FsyncCoversRenameOnDevice(dev_t dev) {
  static std::mutex lock;
  static std::map<dev_t, bool> known;  // one entry per device seen
  std::lock_guard<std::mutex> guard(lock);
  auto it = known.find(dev);
  if (it != known.end()) return it->second;
  const std::string type = MountedFileSystemType(dev);
  return known[dev] = type == "ext4" || type == "ext3" || type == "xfs";
}

}  // namespace

bool FsyncCoversRename(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && FsyncCoversRenameOnDevice(st.st_dev);
}

// Reads until end of file instead of trusting a size from stat, so a file that grows or reports
// size 0 is read as well.
std::string LoadFileToString(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw EFOpenError("Unable to open file \"" + path + "\": " + std::strerror(errno));
  std::string data;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may change errno.
      int e = errno;
      ::close(fd);
      throw EFOpenError("Unable to read file \"" + path + "\": " + std::strerror(e));
    }
    if (n == 0) break;
    data.append(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

namespace {

// The copy block of this thread, reused: a fresh block per file would be zeroed
// and faulted in again for every file written.
std::vector<char>& CopyBuffer() {
  thread_local std::vector<char> buffer(TDurableFile::kBlockSize);
  return buffer;
}

}  // namespace

// For "/srv/a/x" the temporary name is "/srv/a/.~x." plus six characters chosen by mkostemp. Being
// in the target's folder keeps the later rename within one file system.
TDurableFile::TDurableFile(const std::string& target, mode_t mode) : target_(target) {
  std::string dir = ExtractFileDir(target);
  std::string base = dir.empty() ? target : target.substr(dir.size() + (dir == "/" ? 0 : 1));
  std::string tmpl = (dir.empty() ? "" : (dir == "/" ? dir : dir + "/")) + ".~" + base + ".XXXXXX";
  // mkostemp writes the chosen name into its argument, so it needs a writable, zero-terminated
  // copy.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  fd_ = ::mkostemp(name.data(), O_CLOEXEC);  // mode 0600 until fchmod below
  // temp_ stays empty here, so later writes and publishing return false; callers can check IsOpen.
  if (fd_ < 0) return;
  temp_ = name.data();
  // The mode is set exactly (not through the umask, which is process-wide state).
  if (::fchmod(fd_, mode) != 0)
    failed_ = true;
}

TDurableFile::~TDurableFile() { Discard(); }

// Can be called in any state and more than once. After publishing, temp_ is empty, so the
// published file is not touched.
void TDurableFile::Discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

bool TDurableFile::SetOwner(uid_t uid, gid_t gid) {
  if (fd_ < 0 || failed_) return false;
  if (::fchown(fd_, uid, gid) == 0 || errno == EPERM) return true;
  failed_ = true;
  return false;
}

bool TDurableFile::Write(const void* data, size_t size) {
  if (fd_ < 0 || failed_) return false;
  auto p = static_cast<const char*>(data);
  // write may take only part of the block, so the rest is offered again until nothing is left.
  while (size > 0) {
    ssize_t n = ::write(fd_, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed_ = true;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void TDurableFile::StartWriteback() {
  if (fd_ >= 0 && !failed_) ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

bool TDurableFile::WriteStream(std::istream& stream) {
  if (fd_ < 0 || failed_) return false;
  // A stream already read to its end can carry a fail state that would make seekg do nothing.
  stream.clear();
  stream.seekg(0, std::ios::beg);
  if (!stream) return failed_ = true, false;
  std::vector<char>& buf = CopyBuffer();
  while (stream) {
    stream.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last block is usually short and sets the fail state, yet its bytes count: 2.5 MiB
    // arrives as 1, 1 and 0.5 MiB.
    std::streamsize n = stream.gcount();
    if (n > 0 && !Write(buf.data(), static_cast<size_t>(n))) return false;
  }
  // Anything but a clean end of the stream is a failed read.
  if (stream.bad() || !stream.eof()) return failed_ = true, false;
  stream.clear();
  return true;
}

bool TDurableFile::WriteFile(const std::string& path) {
  if (fd_ < 0 || failed_) return false;
  int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return failed_ = true, false;
  std::vector<char>& buf = CopyBuffer();
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (!Write(buf.data(), static_cast<size_t>(n))) {
      ok = false;
      break;
    }
  }
  ::close(in);
  // A read error must also block publishing, since the temporary file then holds only part of the
  // source.
  if (!ok) failed_ = true;
  return ok;
}

bool TDurableFile::Finish() {
  if (temp_.empty() || failed_) return false;
  if (fd_ < 0) return true;  // finished before
  bool ok = ::fsync(fd_) == 0;
  // close comes first in the expression so that the descriptor is released even when fsync failed.
  ok = ::close(fd_) == 0 && ok;
  fd_ = -1;
  if (!ok) failed_ = true;
  return ok;
}

bool TDurableFile::Commit(bool replace) {
  bool ok = Finish();
  // Runs only after Finish succeeded, so the target name never refers to content that is not yet
  // synced.
  if (ok) ok = replace ? ::rename(temp_.c_str(), target_.c_str()) == 0 : RenameNoReplace(temp_, target_);
  if (!ok) {
    int e = errno;
    Discard();
    errno = e;
    return false;
  }
  temp_.clear();  // published: nothing to remove any more
  SyncDirectory(ExtractFileDir(target_));
  return true;
}

bool TDurableFile::PublishAndSync() {
  struct stat st {};
  // Commit also handles the other cases: a file already finished is published, and a failed one is
  // discarded with false.
  if (temp_.empty() || failed_ || fd_ < 0 || ::fstat(fd_, &st) != 0 || !FsyncCoversRenameOnDevice(st.st_dev))
    return Commit(false);
  if (!RenameNoReplace(temp_, target_)) {
    int e = errno;
    Discard();
    errno = e;
    return false;
  }
  temp_.clear();
  // Content and the new name in one: the rename is in the journal before this fsync.
  bool ok = ::fsync(fd_) == 0;
  ok = ::close(fd_) == 0 && ok;
  fd_ = -1;
  // The file already has its final name, so Discard would not remove it; the target name itself is
  // unlinked.
  if (!ok) {
    int e = errno;
    failed_ = true;
    ::unlink(target_.c_str());
    errno = e;
  }
  return ok;
}

}  // namespace vexo
