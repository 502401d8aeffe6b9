#pragma once
// File-system helpers for code that keeps data on disk: folders made with a fixed
// mode, names published without replacing what is there, and durable new files
// (temporary file in the target's folder, fsync, then publish, then fsync of the
// folder), so that a crash or a failed write never leaves a partial file under
// its final name.
#include <sys/types.h>

#include <cstdint>
#include <istream>
#include <string>

#include "base/Exceptions.h"

namespace vexo {

// A file that cannot be opened for reading ("Unable to open file \"<name>\": <reason>").
VEXO_DECLARE_EXCEPTION(EFOpenError, EVexoException);

// Modes of files and folders that hold patient data.
constexpr mode_t kDataFileMode = 0640;
constexpr mode_t kDataDirMode = 0750;

bool FileExists(const std::string& path);       // a regular file (symbolic links followed)
bool DirectoryExists(const std::string& path);  // a directory (symbolic links followed)
// The folder part of a path, without a trailing "/" ("" for a bare name, "/" for "/x").
std::string ExtractFileDir(const std::string& path);
std::string ExcludeTrailingSlash(const std::string& path);  // drops one trailing "/" or "\"
std::string WithTrailingSlash(std::string path);             // appends "/" unless there ("" gives "/")

// The absolute path a path names, with symbolic links, "." and ".." resolved as far
// as the folders exist (a relative path is taken from the working directory) and no
// trailing "/" ("/" itself stays): two spellings of one place give one text. "" for "".
std::string CanonicalPath(const std::string& path);
// Whether path is folder or lies below it, whole components compared (/srv/store2
// does not lie below /srv/store); both as CanonicalPath gives them.
bool IsSameOrBelow(const std::string& path, const std::string& folder);

// Makes dir and every missing parent with the given mode; true when dir is a
// directory afterwards (also when it existed already).
bool ForceDirectories(const std::string& dir, mode_t mode = kDataDirMode);
// fsync of a folder, so that names made or removed in it survive a crash; best effort.
void SyncDirectory(const std::string& dir);
// Renames from to to unless something exists at to: atomic with renameat2
// RENAME_NOREPLACE, or where the file system lacks it link + unlink (files) or
// mkdir of the name + rename onto it (directories).
// False with errno EEXIST when the name is taken.
bool RenameNoReplace(const std::string& from, const std::string& to);

// Whether an fsync of a file on the file system holding path also makes a rename of
// that file durable, so that the folder needs no fsync of its own. True for ext3 and
// ext4 (with a journal the rename marks the renamed inode dirty in the same or an
// earlier journal transaction, the fsync commits the inode's latest transaction, and
// transactions commit in order; without a journal the fsync syncs the parent folder
// of a newly linked inode) and XFS (the rename logs the inode, and the fsync forces
// the log up to the inode's last change). False elsewhere and when unknown.
bool FsyncCoversRename(const std::string& path);

// Reads a whole file; throws EFOpenError when it cannot be opened or read.
std::string LoadFileToString(const std::string& path);

// A new file written under a temporary name beside its target. Commit makes it
// durable and publishes it; until then, and after any failure, the target is
// untouched and the destructor removes the temporary file.
class TDurableFile {
 public:
  static constexpr size_t kBlockSize = 1 << 20;  // copy blocks

  explicit TDurableFile(const std::string& target, mode_t mode = kDataFileMode);
  ~TDurableFile();
  TDurableFile(const TDurableFile&) = delete;
  TDurableFile& operator=(const TDurableFile&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  // Publishes under another name than the one the file was made for, in any folder
  // of the same file system (the temporary file stays where it was made).
  void Retarget(const std::string& target) { target_ = target; }
  // The open file's descriptor (-1 once finished), e.g. to fstat it.
  int Handle() const { return fd_; }
  // Gives the file an owner and group, as a replaced file had them. Without the
  // privilege to do so (EPERM) the file stays the writer's, which is not a failure.
  bool SetOwner(uid_t uid, gid_t gid);
  bool Write(const void* data, size_t size);  // the whole block or false
  // Starts the writeback of what was written so far without waiting for it, so
  // that a later fsync finds less to do. No durability of its own.
  void StartWriteback();
  // Copies the stream's whole content, from its start, in large blocks.
  bool WriteStream(std::istream& stream);
  bool WriteFile(const std::string& path);  // copies a local file's content
  // fsync and close; the content is on disk but not yet under the target name.
  bool Finish();
  // Finish, then publish under the target name: without replacing an existing
  // file (false, errno EEXIST, when one is there) or, with replace, atomically over
  // it. Then fsync of the folder. False on any failure; the target is then unchanged.
  bool Commit(bool replace);
  // As Commit(false), one fsync cheaper where the file system allows: the file is
  // published first and then synced once, which makes its content and its new name
  // durable together (see FsyncCoversRename); elsewhere it is Commit(false). Unlike
  // Commit, a crash before this returns may leave the file under its name with only
  // part of its content (after a power loss): for callers that find and replace such
  // a file. On a failure after publishing the name is removed again.
  bool PublishAndSync();

 private:
  void Discard();
  std::string target_, temp_;
  int fd_ = -1;
  bool failed_ = false;
};

}  // namespace vexo
