#include "storage/DiskFileStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/FileUtils.h"
#include "base/StrUtils.h"

namespace vexo {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDeleteFolder = "DELETE/";
constexpr size_t kPrefixLength = 8;  // "{P:" + four-character path identifier + "}"

std::string IncludeTrailingSlash(const std::string& dir) {
  if (dir.empty() || dir.back() == '/' || dir.back() == '\\') return dir;
  return dir + "/";
}

// "\" becomes "/", empty and "." components go; "" (invalid) for a ".." component
// or a NUL byte, so that the result always stays below the root it is put under.
// A trailing "/" (a directory) is kept. *ok tells an empty result from an invalid one.
std::string NormaliseRelative(const std::string& rel, bool* ok) {
  *ok = false;
  if (rel.find('\0') != std::string::npos) return "";
  std::string unified = rel;
  for (char& c : unified)
    if (c == '\\') c = '/';
  std::string out;
  for (const auto& part : Split(unified, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return "";
    out += part;
    out += '/';
  }
  if (!out.empty() && unified.back() != '/') out.pop_back();
  *ok = true;
  return out;
}

// Modification time of a directory entry as a local date-time.
TDateTime ModificationTime(const struct stat& st) {
  double unixSeconds = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
  return UTCToLocal(UnixToDateTime(unixSeconds));
}

// Walks the tree below dir (ending in "/") depth first without following symbolic
// links: onEntry gets every entry that is no folder (full path, name, lstat), then
// each subfolder is walked and handed to afterFolder. With wanted, only entries whose
// name it accepts reach onEntry; where the folder listing tells an entry's type, the
// others (and folders) cost no lstat, which matters for a walk over a whole archive.
void WalkTree(const std::string& dir,
              const std::function<void(const std::string&, const std::string&, const struct stat&)>& onEntry,
              const std::function<void(const std::string&)>& afterFolder,
              bool (*wanted)(const std::string& name) = nullptr) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> subdirs;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string full = dir + name;
    if (e->d_type == DT_DIR) {
      subdirs.push_back(full + "/");
      continue;
    }
    if (wanted && e->d_type != DT_UNKNOWN && !wanted(name)) continue;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      subdirs.push_back(full + "/");
    else if (!wanted || wanted(name))
      onEntry(full, name, st);
  }
  ::closedir(d);
  for (auto& sub : subdirs) {
    WalkTree(sub, onEntry, afterFolder, wanted);
    afterFolder(sub);
  }
}

// Deletes files last modified before the limit, descending into subfolders
// (symbolic links are not followed), then removes the subfolders left empty.
void PurgeFolder(const std::string& dir, TDateTime before) {
  WalkTree(
      dir,
      [&](const std::string& full, const std::string&, const struct stat& st) {
        if (ModificationTime(st) < before) ::unlink(full.c_str());  // a failure leaves the file for the next purge
      },
      [](const std::string& sub) { ::rmdir(sub.c_str()); });  // only succeeds when it became empty
}

}  // namespace

TDiskFileStore::TDiskFileStore() : clock_(&TClock::System()) { SetScheme("file"); }

void TDiskFileStore::SetPath(const std::string& path) {
  if (path.empty()) throw EStorageException("Storage path is empty");
  path_ = IncludeTrailingSlash(path);
}

void TDiskFileStore::AddRoot(const std::string& pathID, const std::string& dir) {
  if (dir.empty()) throw EStorageException("Storage path " + pathID + " is empty");
  std::string root = IncludeTrailingSlash(dir);
  for (auto& entry : roots_) {
    if (entry.first == pathID) {
      entry.second = root;
      return;
    }
  }
  roots_.emplace_back(pathID, root);
}

std::string TDiskFileStore::FindRoot(const std::string& pathID) const {
  for (auto& entry : roots_)
    if (entry.first == pathID) return entry.second;
  return "";
}

void TDiskFileStore::Validate() const {
  if (path_.empty()) throw EStorageException("Storage path is empty");
  if (!DirectoryExists(path_)) throw EStorageException("Storage path " + path_ + " is not a directory");
  if (pathID_.size() != 4) throw EStorageException("Invalid storage path id \"" + pathID_ + "\"");
}

TDiskFileStore::TLocal TDiskFileStore::Resolve(const std::string& storePart) const {
  TLocal local;
  if (storePart.size() < kPrefixLength || storePart.compare(0, 3, "{P:") != 0 || storePart[7] != '}') return local;
  std::string root = FindRoot(storePart.substr(3, 4));
  if (root.empty()) return local;  // never a path relative to the working directory
  bool ok;
  std::string rel = NormaliseRelative(storePart.substr(kPrefixLength), &ok);
  if (!ok) return local;
  local.root = root;
  local.rel = rel;
  return local;
}

std::string TDiskFileStore::ResolveLocalPath(const std::string& storePart) const {
  TLocal local = Resolve(storePart);
  return local.Valid() ? local.Path() : "";
}

bool TDiskFileStore::LiesBelowARoot(const TLocal& local) const {
  if (!local.Valid()) return false;
  const std::string place = CanonicalPath(local.Path());
  for (const auto& entry : roots_) {
    const std::string root = CanonicalPath(entry.second);
    if (place != root && IsSameOrBelow(place, root)) return true;
  }
  return false;
}

bool TDiskFileStore::LiesInStore(const std::string& storePart) { return LiesBelowARoot(Resolve(storePart)); }

int64_t TDiskFileStore::GetFileSize(const std::string& storePart) {
  std::string name = ResolveLocalPath(storePart);
  if (name.empty()) return -1;
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  int64_t size = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : -1;
  ::close(fd);
  return size;
}

std::unique_ptr<std::istream> TDiskFileStore::GetFileStream(const std::string& storePart) {
  std::string name = ResolveLocalPath(storePart);
  if (!FileExists(name)) return nullptr;
  auto stream = std::make_unique<std::ifstream>(name, std::ios::binary);
  if (!stream->is_open()) return nullptr;
  return stream;
}

std::unique_ptr<std::stringstream> TDiskFileStore::GetMemoryStream(const std::string& storePart) {
  std::string name = ResolveLocalPath(storePart);
  if (name.empty()) throw EFOpenError("Unable to open file \"" + storePart + "\": invalid storage path");
  auto stream = std::make_unique<std::stringstream>(LoadFileToString(name),
                                                    std::ios::in | std::ios::out | std::ios::binary);
  stream->seekg(0, std::ios::end);
  stream->seekp(0, std::ios::end);
  return stream;
}

std::string TDiskFileStore::GetLocalFileName(const std::string& storePart) { return ResolveLocalPath(storePart); }

std::string TDiskFileStore::BuildURL(const std::string& relPath) {
  std::string url = "file:{P:" + pathID_ + "}";
  for (char c : relPath) {
    if (c == '\0')
      url += "%00";
    else
      url += c;
  }
  return IncludeTrailingSlash(url);
}

bool TDiskFileStore::StoreStream(std::istream& stream, const std::string& storePart, const std::string& fileName) {
  if (fileName.empty()) return false;
  TLocal local = Resolve(storePart + fileName);
  if (!local.Valid() || local.rel.empty() || local.rel.back() == '/') return false;
  std::string target = local.Path();
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) return false;  // a stored file is never overwritten
  if (!ForceDirectories(ExtractFileDir(target))) return false;
  // Written under a temporary name and published without replacing: two stores of
  // one name at once leave exactly one file, and a failed write leaves none. Published
  // before its sync where one fsync then covers both: a crash in between can leave the
  // file incomplete under its name, which the storage road finds (no row, or a row of
  // another size or hash) and replaces at the next save of the instance.
  TDurableFile file(target);
  return file.WriteStream(stream) && file.PublishAndSync();
}

bool TDiskFileStore::MoveFileToStore(const std::string& localFile, const std::string& storePart) {
  TLocal local = Resolve(storePart);
  if (!local.Valid() || local.rel.empty()) return false;
  std::string target = local.Path();
  if (!ForceDirectories(ExtractFileDir(target))) return false;
  // Published without replacing: of two moves onto one name exactly one wins,
  // and a stored file is never overwritten.
  if (RenameNoReplace(localFile, target)) {
    SyncDirectory(ExtractFileDir(target));
    return true;
  }
  if (errno == EEXIST) return false;
  // Another file system: copy durably (again without replacing), and drop the
  // source only once the copy is safe; a failed copy leaves the source in place.
  TDurableFile file(target);
  if (!file.WriteFile(localFile) || !file.Commit(false)) return false;
  ::unlink(localFile.c_str());
  return true;
}

bool TDiskFileStore::LinkFileToStore(const std::string& localFile, const std::string& storePart) {
  TLocal local = Resolve(storePart);
  if (!local.Valid() || local.rel.empty() || !ForceDirectories(ExtractFileDir(local.Path()))) {
    errno = ENOENT;
    return false;
  }
  // link() never replaces: of two links onto one name exactly one wins.
  if (::link(localFile.c_str(), local.Path().c_str()) != 0) return false;
  SyncDirectory(ExtractFileDir(local.Path()));
  return true;
}

bool TDiskFileStore::CopyFile(const std::string& srcPart, const std::string& dstPart) {
  TLocal src = Resolve(srcPart), dst = Resolve(dstPart);
  if (!src.Valid() || !dst.Valid() || dst.rel.empty()) return false;
  if (!FileExists(src.Path())) return false;
  std::string target = dst.Path();
  if (!ForceDirectories(ExtractFileDir(target))) return false;
  TDurableFile file(target);
  return file.WriteFile(src.Path()) && file.Commit(true);
}

std::string TDiskFileStore::MoveToDeleteArea(const TLocal& local, bool keepOriginal, bool* kept) const {
  std::string current = ExcludeTrailingSlash(local.Path());
  std::string base = ExcludeTrailingSlash(local.root + kDeleteFolder + local.rel);
  if (!ForceDirectories(ExtractFileDir(base))) return "";
  std::string candidate = base;
  for (int attempt = 0;; ++attempt) {
    if (attempt >= 2) std::this_thread::sleep_for(stampRetryDelay_);
    if (attempt >= 1) candidate = base + FormatDateTime("yyyy-mm-dd hh:nn:ss", clock_->Now());
    bool done;
    if (keepOriginal) {
      done = ::link(current.c_str(), candidate.c_str()) == 0;
      *kept = done;
      if (!done && errno != EEXIST) done = RenameNoReplace(current, candidate);  // no hard links here
    } else {
      done = RenameNoReplace(current, candidate);
    }
    if (done) {
      SyncDirectory(ExtractFileDir(candidate));
      return candidate;
    }
    if (errno != EEXIST && errno != ENOTEMPTY) return "";
  }
}

bool TDiskFileStore::ReplaceFile(std::istream& stream, const std::string& storePart) {
  TLocal local = Resolve(storePart);
  if (!local.Valid() || local.rel.empty()) return false;
  std::string current = local.Path();
  if (!FileExists(current)) return false;  // nothing to replace: nothing is written
  // The new content is safely on disk before the old file is touched.
  TDurableFile file(current);
  if (!file.WriteStream(stream) || !file.Finish()) return false;
  bool kept = false;
  std::string backup = MoveToDeleteArea(local, true, &kept);
  if (backup.empty()) return false;
  if (file.Commit(true)) return true;
  // Undo: the old file goes back to its name.
  if (kept)
    ::unlink(backup.c_str());
  else
    RenameNoReplace(backup, current);
  return false;
}

bool TDiskFileStore::DeleteFile(const std::string& storePart) {
  TLocal local = Resolve(storePart);
  if (!local.Valid() || local.rel.empty() || !LiesBelowARoot(local)) return false;  // never the area's root
  // Only folders are moved this way (the callers pass series folders).
  if (!DirectoryExists(ExcludeTrailingSlash(local.Path()))) return false;
  return !MoveToDeleteArea(local, false, nullptr).empty();
}

bool TDiskFileStore::PurgeDeleted(TDateTime olderThan) {
  for (auto& entry : roots_) PurgeFolder(entry.second + kDeleteFolder, olderThan);
  return !roots_.empty();
}

bool TDiskFileStore::DeleteDirectory(const std::string& storePart) {
  TLocal local = Resolve(storePart);
  if (!local.Valid() || local.rel.empty() || !LiesBelowARoot(local)) return false;  // never the area's root
  std::string dir = ExcludeTrailingSlash(local.Path());
  bool result = true;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string full = dir + "/" + name;
      struct stat st {};
      if (::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        result = false;  // subfolders are not entered
      else if (::unlink(full.c_str()) != 0)
        result = false;
    }
    ::closedir(d);
  }
  if (::rmdir(dir.c_str()) != 0) result = false;
  // Climb while the parents became empty; the area's root itself stays.
  for (std::string parent = ExtractFileDir(dir); parent.size() > local.root.size(); parent = ExtractFileDir(parent))
    if (::rmdir(parent.c_str()) != 0) break;
  return result;
}

bool TDiskFileStore::ClearDirectory(const std::string& path) {
  if (path.empty() || !DirectoryExists(path)) return false;
  std::error_code ec;
  bool result = true;
  for (auto it = fs::directory_iterator(path, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code rec;
    fs::remove_all(it->path(), rec);  // symbolic links are removed, not followed
    if (rec) result = false;
  }
  return result && !ec;
}

int TDiskFileStore::RemoveTemporaryFiles() {
  int removed = 0;
  for (auto& entry : roots_)
    WalkTree(
        entry.second,
        [&](const std::string& full, const std::string& name, const struct stat& st) {
          if (S_ISREG(st.st_mode) && IsDurableTempName(name) && ::unlink(full.c_str()) == 0) ++removed;
        },
        [](const std::string&) {}, &IsDurableTempName);
  return removed;
}

bool IsDurableTempName(const std::string& name) {
  return name.size() > 9 && name.compare(0, 2, ".~") == 0 && name[name.size() - 7] == '.';
}

}  // namespace vexo
