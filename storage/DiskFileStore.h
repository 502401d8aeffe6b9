#pragma once
// The file store of the scheme "file": stored files live in directories of the
// local file system, one root directory per storage area (storage location). The
// store part of a URL reads "{P:nnnn}relative/path": nnnn is the area's path
// identifier, the relative path uses "/" (a "\" counts as "/") and may not leave
// the area's root. Each area keeps a folder "DELETE" below its root that mirrors
// the relative paths of replaced files and deleted series folders.
//
// No lock: the roots are set before the store is registered and not changed
// afterwards; every operation works on the file system directly and relies on
// atomic renames and on names that are never replaced (a stored file is written
// once). No operation logs; failures show in the result alone.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/BasicFileStore.h"
#include "base/DateTime.h"
#include "base/Exceptions.h"

namespace vexo {

VEXO_DECLARE_EXCEPTION(EStorageException, EVexoException);

class TDiskFileStore : public TBasicFileStore {
 public:
  TDiskFileStore();  // scheme "file", no roots, empty path and path identifier

  // The primary (write) location; kept with a trailing "/". An empty path throws
  // EStorageException: it would otherwise stand for "/".
  void SetPath(const std::string& path);
  const std::string& Path() const { return path_; }
  // The primary location's four-character path identifier, put into every new URL.
  void SetPathID(const std::string& pathID) { pathID_ = pathID; }
  const std::string& PathID() const { return pathID_; }

  // The storage areas (the rows of FILESTORPATH): path identifier -> root
  // directory, kept with a trailing "/". AddRoot replaces the root of a known
  // identifier; an empty directory throws EStorageException.
  void AddRoot(const std::string& pathID, const std::string& dir);
  void ClearRoots() { roots_.clear(); }
  const std::vector<std::pair<std::string, std::string>>& Roots() const { return roots_; }
  std::string FindRoot(const std::string& pathID) const;  // "" when unknown

  // Refuses to serve without a usable primary location: throws EStorageException
  // when the path is empty or not an existing directory, or the path identifier
  // is not four characters. The server calls it before registering the store.
  void Validate() const;

  // Time source of the DELETE-area stamps and the pause between two stamps.
  void SetClock(const TClock& clock) { clock_ = &clock; }
  void SetStampRetryDelay(std::chrono::milliseconds delay) { stampRetryDelay_ = delay; }

  // The local path of a store part: the area's root followed by the relative
  // path. "" when the store part is malformed, its path identifier is unknown, or
  // the relative path holds a ".." component or a NUL byte.
  std::string ResolveLocalPath(const std::string& storePart) const;

  int64_t GetFileSize(const std::string& storePart) override;
  std::unique_ptr<std::istream> GetFileStream(const std::string& storePart) override;
  std::unique_ptr<std::stringstream> GetMemoryStream(const std::string& storePart) override;
  std::string GetLocalFileName(const std::string& storePart) override;
  std::string BuildURL(const std::string& relPath) override;
  // Durable once it returns true (TDurableFile::PublishAndSync): a crash before may
  // leave the file incomplete under its name, for the caller to find and replace.
  bool StoreStream(std::istream& stream, const std::string& storePart, const std::string& fileName) override;
  bool MoveFileToStore(const std::string& localFile, const std::string& storePart) override;
  bool LinkFileToStore(const std::string& localFile, const std::string& storePart) override;
  bool CopyFile(const std::string& srcPart, const std::string& dstPart) override;
  bool ReplaceFile(std::istream& stream, const std::string& storePart) override;
  // The store part's local path, links and ".." resolved, lies strictly below the
  // resolved root of one of the areas (not necessarily its own); false for a store
  // part that does not resolve.
  bool LiesInStore(const std::string& storePart) override;
  // DeleteFile and DeleteDirectory refuse (false, nothing touched) a folder outside
  // every area (LiesInStore).
  bool DeleteFile(const std::string& storePart) override;
  bool PurgeDeleted(TDateTime olderThan) override;
  bool DeleteDirectory(const std::string& storePart) override;
  bool ClearDirectory(const std::string& path) override;

  // Removes the temporary files that durable writes cut short by a crash left below
  // every root (".~<name>.XXXXXX" beside their target; symbolic links are not
  // followed); the number removed. Only while no write runs: the server calls it
  // before the store is registered.
  int RemoveTemporaryFiles();

 private:
  struct TLocal {
    std::string root;  // the area's root, ending in "/"
    std::string rel;   // the normalised relative path ("" for the root itself)
    bool Valid() const { return !root.empty(); }
    std::string Path() const { return root + rel; }
  };
  TLocal Resolve(const std::string& storePart) const;
  bool LiesBelowARoot(const TLocal& local) const;
  // Moves a file or folder into the DELETE area under its relative path, adding a
  // time stamp to the name while it is taken. With keepOriginal a file keeps its
  // old name as well (a second hard link; *kept tells whether that worked), so that
  // a replacement can take the old name's place atomically. The new name or "".
  std::string MoveToDeleteArea(const TLocal& local, bool keepOriginal, bool* kept) const;

  std::string path_, pathID_;
  std::vector<std::pair<std::string, std::string>> roots_;
  const TClock* clock_;
  std::chrono::milliseconds stampRetryDelay_{100};
};

// A name TDurableFile gives its temporary file: ".~" + target name + "." + six
// characters. Such a file is still being written (or was left by a crash).
bool IsDurableTempName(const std::string& name);

}  // namespace vexo
