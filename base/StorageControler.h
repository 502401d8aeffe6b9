#pragma once
// The registry of file stores. A storage URL is "<scheme>:<store part>"; the one
// scheme in use is "file", whose URLs read "file:{P:nnnn}relative/path" (nnnn: the
// four-digit path identifier of the storage area, the relative path with "/"
// between components, a directory ending in "/").
//
// No lock: stores are registered during start-up before any other thread uses the
// controller and cleared at stop after they have ended; in between the registry is
// read-only and any number of threads resolve URLs at once. The controller logs
// nothing and raises nothing of its own: an unusable URL (no ":", nothing after it,
// an unregistered scheme) gives the neutral result (-1, null, "", false); a store's
// exceptions pass through. Every write (store, move, link, copy, replace, delete)
// makes the calling request one that writes (BeginRequestWrite, base/RequestCancel.h):
// inside a request already cancelled it raises ERequestCancelled and writes nothing.
#include <cstdint>
#include <istream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/BasicFileStore.h"
#include "base/DateTime.h"

namespace vexo {

// Kinds of storage area, and the words the column STORAGETYPE of FILESTORPATH holds.
enum TStorageType { stNone = 0, stOff = 1, stReadOnly = 2, stPrimary = 3, stSecondary = 4 };
extern const char* const StorageTypeNames[5];  // "", "off", "readonly", "prim", "second"

// The scheme and store part of a URL, split at the first ":" (a URL without ":"
// is all scheme).
std::pair<std::string, std::string> SplitStorageURL(const std::string& url);

class TStorageControler {
 public:
  TStorageControler() = default;
  virtual ~TStorageControler() = default;
  TStorageControler(const TStorageControler&) = delete;
  TStorageControler& operator=(const TStorageControler&) = delete;

  // Registers the store under its scheme and takes it over; a store already
  // registered under that scheme is freed and replaced. The first store added
  // sets the default scheme.
  void AddFileStore(std::unique_ptr<TBasicFileStore> store);
  // Frees every store; the default scheme keeps its value.
  void Clear();
  void SetDefaultScheme(const std::string& scheme) { defaultScheme_ = scheme; }
  const std::string& DefaultScheme() const { return defaultScheme_; }
  // The store registered under the scheme (exact, case-sensitive), or null.
  TBasicFileStore* FindFileStore(const std::string& scheme) const;

  int64_t GetFileSize(const std::string& url) const;
  std::unique_ptr<std::istream> GetFileStream(const std::string& url) const;
  std::unique_ptr<std::stringstream> GetMemoryStream(const std::string& url) const;
  std::string GetLocalFileName(const std::string& url) const;
  // The directory URL of relPath in the default store's primary area; "" without
  // a default store.
  std::string BuildURL(const std::string& relPath) const;
  // New files always go through the default store, whatever the URL's scheme
  // (url is a directory URL as BuildURL makes it).
  virtual bool StoreStream(std::istream& stream, const std::string& url, const std::string& fileName);
  bool MoveFileToStore(const std::string& localFile, const std::string& url) const;
  // The store's LinkFileToStore for the url (errno EXDEV without a store).
  bool LinkFileToStore(const std::string& localFile, const std::string& url) const;
  // Both URLs must have a store part and the same scheme.
  bool CopyFile(const std::string& srcURL, const std::string& dstURL) const;
  virtual bool ReplaceFile(std::istream& stream, const std::string& url);
  bool DeleteFile(const std::string& url) const;
  // Every store's PurgeDeleted, in the order of registration.
  void PurgeDeletedFiles(TDateTime olderThan) const;
  bool DeleteDirectory(const std::string& url) const;
  // Moves every file of the folder fromURL into the folder toURL (directory URLs, "/" at
  // their end), each under its name and durably as MoveFileToStore moves it; a name the
  // target folder holds already is not replaced (that file stays where it was). The
  // source folder goes once it is empty. True when no file is left in it (also when it
  // has no local place or is not there).
  bool MoveFolderFiles(const std::string& fromURL, const std::string& toURL) const;
  // The folder fromURL when each of its files has a name the folder toURL holds as well
  // (second copies of objects filed there: two rows of one series joined, each server
  // having stored the object, and the other files moved): it goes to the DELETE area as
  // DeleteFile puts it. The URLs of the files that went with it (none: it stays).
  std::vector<std::string> DeleteCopiesHeldIn(const std::string& fromURL, const std::string& toURL) const;
  // The local place of a URL that, links resolved, lies outside every storage area
  // of its store (TBasicFileStore::LiesInStore): the deletions leave it alone and the
  // removals report it as skipped. "" when it lies inside, or the URL has no store
  // or no local place.
  std::string PlaceOutsideStorage(const std::string& url) const;
  // Clears each local directory through the "file" store, stopping at the first
  // empty entry; true unless a clearing failed (also true without a "file" store).
  bool ClearDirectories(const std::vector<std::string>& dirs) const;

 private:
  // The store of the URL's scheme and the store part; null when either is missing.
  std::pair<TBasicFileStore*, std::string> Resolve(const std::string& url) const;

  std::vector<std::pair<std::string, std::unique_ptr<TBasicFileStore>>> stores_;  // registration order
  std::string defaultScheme_;
};

}  // namespace vexo
