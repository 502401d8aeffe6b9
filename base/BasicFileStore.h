#pragma once
// The interface of a file store. Every stored file is addressed by a storage URL,
// "<scheme>:<store part>"; the storage controller picks the store by the scheme
// and hands it the store part alone. Stores are called from many threads at once
// (DICOM and web workers, background jobs) and keep no per-call state.
#include <cstdint>
#include <istream>
#include <memory>
#include <sstream>
#include <string>

#include "base/DateTime.h"

namespace vexo {

class TBasicFileStore {
 public:
  TBasicFileStore();  // TempDir is the system's temporary folder, ending in "/"
  virtual ~TBasicFileStore() = default;
  TBasicFileStore(const TBasicFileStore&) = delete;
  TBasicFileStore& operator=(const TBasicFileStore&) = delete;

  const std::string& Scheme() const { return scheme_; }
  const std::string& TempDir() const { return tempDir_; }
  void SetTempDir(const std::string& dir) { tempDir_ = dir; }

  // Size in bytes of the stored file; -1 when there is none.
  virtual int64_t GetFileSize(const std::string& storePart) = 0;
  // A new read-only stream at position 0, owned by the caller; null when there is
  // no such file or it cannot be opened.
  virtual std::unique_ptr<std::istream> GetFileStream(const std::string& storePart) = 0;
  // The whole file in memory, positioned after its last byte; throws EFOpenError
  // when the file is missing or unreadable.
  virtual std::unique_ptr<std::stringstream> GetMemoryStream(const std::string& storePart) = 0;
  // The local file-system path of the store part; "" when it has none.
  virtual std::string GetLocalFileName(const std::string& storePart) = 0;
  // The full URL, scheme included, of the directory relPath in the primary area;
  // it ends with "/".
  virtual std::string BuildURL(const std::string& relPath) = 0;
  // Writes the stream's whole content, from its start, as the new file
  // storePart + fileName (storePart is a directory), making missing folders. A
  // stored file is never overwritten: false when the name exists or the write fails.
  virtual bool StoreStream(std::istream& stream, const std::string& storePart, const std::string& fileName) = 0;
  // True when the local file has become the stored file and is gone from its old place.
  // An existing stored file is never replaced: false, and the local file stays.
  virtual bool MoveFileToStore(const std::string& localFile, const std::string& storePart) = 0;
  // Gives the local file the stored name as a second link, durably, and keeps its own
  // name. Never replaces: false with errno EEXIST when the name is taken; false with
  // another errno (EXDEV where the store cannot link, as here) when no link was made.
  virtual bool LinkFileToStore(const std::string& localFile, const std::string& storePart);
  // Copies a stored file, possibly into another storage area, over any file there.
  virtual bool CopyFile(const std::string& srcPart, const std::string& dstPart) = 0;
  // New content for an existing stored file; the old file goes to the deleted area.
  // False with nothing changed when there is no current file or it cannot be kept.
  virtual bool ReplaceFile(std::istream& stream, const std::string& storePart) = 0;
  // Whether the store part's place, links resolved, lies below one of the store's
  // storage areas. DeleteFile and DeleteDirectory touch nothing that does not (a
  // series folder, or a folder on its way, made a link to somewhere else). A store
  // without local folders has no outside: true.
  virtual bool LiesInStore(const std::string& storePart);
  // Moves a stored directory (such as a series folder) into the deleted area.
  virtual bool DeleteFile(const std::string& storePart) = 0;
  // Removes from the deleted area every file last modified before olderThan (local
  // time), then the folders that became empty.
  virtual bool PurgeDeleted(TDateTime olderThan) = 0;
  // Removes the files of a stored directory, the directory and each parent that
  // became empty, up to (not including) the storage area's root. Symbolic links
  // inside are removed, never followed.
  virtual bool DeleteDirectory(const std::string& storePart) = 0;
  // Deletes everything inside a local directory (not a URL); the directory stays.
  virtual bool ClearDirectory(const std::string& path) = 0;

 protected:
  void SetScheme(const std::string& scheme) { scheme_ = scheme; }

 private:
  std::string scheme_;
  std::string tempDir_;
};

}  // namespace vexo
