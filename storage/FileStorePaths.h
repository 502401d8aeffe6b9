#pragma once
// The storage locations recorded in FILESTORPATH (four-digit path identifiers carried
// by storage URLs, so an identifier never changes once files refer to it), and probes
// of the host: disk space, open file descriptors and how many files can be open at once.
// The routines keep no state; the database facade serialises concurrent calls.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vexo {

class TDBInterface;

// The path of the row of that storage type ("prim", "second", ...) with the highest
// path identifier; "" when there is none.
std::string GetFileStorePathByType(TDBInterface& db, const std::string& storageType);
std::string GetPrimaryFileStorePath(TDBInterface& db);
std::string GetSecondaryFileStorePath(TDBInterface& db);
bool HasSecondaryFileStorePath(TDBInterface& db);
// The largest path identifier plus one, with four digits ("0001" for an empty table).
// Throws EVexoException for a path identifier that is not a decimal integer, and when
// the next one would not fit in four digits (storage URLs carry four characters).
std::string GetNextFileStorePathID(TDBInterface& db);
// Inserts a row named "Default" of storage type "prim" with the next free path
// identifier and the path as given.
void AddDefaultFileStorePath(TDBInterface& db, const std::string& path);
// The path identifier of the row with exactly that path; "" when there is none.
std::string GetFileStorePathID(TDBInterface& db, const std::string& path);
// Every row as (path identifier, path with a trailing "/").
std::vector<std::pair<std::string, std::string>> LoadFileStorePaths(TDBInterface& db);

// The folders of this server that a storage location keeps clear of; "" for one
// that is not known here (not set, or a database on another host).
struct TStorageLocationGuards {
  std::string DataDir;      // the data folder, whose web/ the server serves to anyone
  std::string DatabaseDir;  // the folder of the database file
  std::string ConfigDir;    // the folder of the configuration file
};

// Why a folder may not become a storage location: an English text to translate, in
// which the first "%s" stands for the path as given and a second one (where there is
// one) for the folder it clashes with, resolved. Empty Format: it may.
struct TStorageLocationRefusal {
  std::string Format;
  std::string Folder;
  explicit operator bool() const { return !Format.empty(); }
};

// An absolute path that names an existing directory (links followed).
bool IsExistingAbsoluteFolder(const std::string& path);

// The one check of every road that adds a storage location or gives one another path.
// Folders are compared resolved (links, "." and "..") and by whole components. Refused,
// in this order, with the first reason that applies: a path that is not absolute or no
// existing directory; a system folder ("/", "/var") or a folder that is, holds or lies
// inside one of the operating system's own (/etc, /usr, /proc, ...), while folders
// below /var, /srv, /mnt, /home or /tmp stay allowed; a folder that is, holds or lies
// inside the data folder or the database's folder; one that is or holds the
// configuration's folder (the configuration file may sit at the top of the one working
// folder that also holds the storage); one that is ("is already in use"), holds or lies
// inside one of otherLocations (the paths of the other recorded locations).
TStorageLocationRefusal CheckStorageLocation(const std::string& path, const TStorageLocationGuards& guards,
                                             const std::vector<std::string>& otherLocations);

// Bytes available to unprivileged users and the size of the file system holding
// path; both -1 when it cannot be opened or queried.
void GetDiskSpace(const std::string& path, int64_t& freeBytes, int64_t& totalBytes);
// The number of file descriptors this process holds open (counted in-process; the
// descriptor used for counting is not included).
int GetOpenFileHandleCount();
// The soft limit on open files of this process; -1 when unlimited or unreadable.
int GetMaxOpenFileHandles();
// The soft limit from the text of a /proc/<pid>/limits file; -1 when the "Max open
// files" line is missing or its soft limit is not a number.
int ParseMaxOpenFileHandles(const std::string& limitsText);

// Finds out how many files can be held open at once in a folder. One tester serves
// one test; freeing it closes every handle and removes every file it made.
class TFileOpenTester {
 public:
  TFileOpenTester() = default;
  ~TFileOpenTester();
  TFileOpenTester(const TFileOpenTester&) = delete;
  TFileOpenTester& operator=(const TFileOpenTester&) = delete;

  // Creates the empty file dir + "openfiletest_<n>.tmp" (n: files made so far by this
  // tester), replacing one of that name; its name.
  std::string CreateTestFile(const std::string& dir);
  // Creates and opens files one by one (for writing or for reading) until an open
  // fails or maxCount are held; the number held. Never throws.
  int TestFileHandles(bool writeMode, const std::string& dir, int maxCount);
  const std::vector<std::string>& FileNames() const { return fileNames_; }

 private:
  std::vector<int> handles_;
  std::vector<std::string> fileNames_;
};

}  // namespace vexo
