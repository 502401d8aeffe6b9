/*
 * Decides whether a folder may become a storage location, reads and adds the FILESTORPATH rows
 * that name the locations, and measures disk space and file handles. The location check compares
 * resolved paths and answers with a message still to be filled in, or an empty one when the folder
 * is accepted. TFileOpenTester finds by trial how many files can be open at once, and keeps them
 * open until its next test or its destruction.
 */
#include "storage/FileStorePaths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <sstream>

#include "db/DBInterface.h"
#include "base/Exceptions.h"
#include "base/FileUtils.h"
#include "base/StrUtils.h"

namespace vexo {

namespace {
constexpr int32_t kMaxStorePathRows = 10000;
constexpr int kMaxStorePathID = 9999;  // four characters in a storage URL

// A column the row doesn't have reads as "", the same as an empty one.
std::string StorePathColumn(const TBaseDataset& row, const std::string& name) {
  TRepDataItem* item = row.FieldByName(name);
  return item ? item->GetAsString() : "";
}

// The operating system's own folders: no location is, holds or lies inside one.
const char* const kSystemTrees[] = {"/bin", "/boot", "/dev", "/etc",  "/lib", "/lib32", "/lib64",
                                    "/libx32", "/proc", "/run", "/sbin", "/sys", "/usr"};
// Folders that are no location themselves, though a folder below them may be one.
const char* const kSystemTops[] = {"/", "/var"};

// How a candidate folder stands to another one (both resolved).
enum class TFolderRelation { None, Is, Holds, LiesInside };

// Equality comes first, so the two later tests can only mean a strict parent or child. Against
// "/usr", the candidate "/usr/local" gives LiesInside; against "/srv/data", the candidate "/srv"
// gives Holds.
TFolderRelation RelationOf(const std::string& candidate, const std::string& folder) {
  if (candidate == folder) return TFolderRelation::Is;
  if (IsSameOrBelow(candidate, folder)) return TFolderRelation::LiesInside;
  if (IsSameOrBelow(folder, candidate)) return TFolderRelation::Holds;
  return TFolderRelation::None;
}

// Both "%s" stay unfilled: the first is for the directory asked about, the second for the folder
// returned beside the text. LiesInside with "/usr" gives: Directory "%s" lies inside the system
// folder "%s".
TStorageLocationRefusal Refusal(TFolderRelation relation, const char* what, const std::string& folder) {
  const char* verb = relation == TFolderRelation::Is      ? "is"
                     : relation == TFolderRelation::Holds ? "contains"
                                                          : "lies inside";
  return {std::string("Directory \"%s\" ") + verb + " " + what + " \"%s\".", folder};
}
}  // namespace

bool IsExistingAbsoluteFolder(const std::string& path) {
  // A relative path would be taken relative to the server's working directory.
  return !path.empty() && path[0] == '/' && DirectoryExists(path);
}

TStorageLocationRefusal CheckStorageLocation(const std::string& path, const TStorageLocationGuards& guards,
                                             const std::vector<std::string>& otherLocations) {
  if (!IsExistingAbsoluteFolder(path)) return {"Directory \"%s\" does not exist.", ""};
  const std::string candidate = CanonicalPath(path);
  for (const char* top : kSystemTops)
    if (candidate == CanonicalPath(top)) return Refusal(TFolderRelation::Is, "the system folder", candidate);
  for (const char* tree : kSystemTrees) {
    // Resolved like the candidate, since on many systems "/bin" is a link to "/usr/bin" and the
    // plain names would not match.
    const std::string folder = CanonicalPath(tree);
    const TFolderRelation relation = RelationOf(candidate, folder);
    if (relation != TFolderRelation::None) return Refusal(relation, "the system folder", folder);
  }
  // insideAllowed lifts only the LiesInside refusal: a location may be a folder below the
  // configuration's folder, but may not be that folder or contain it.
  const struct {
    const std::string& dir;
    const char* what;
    bool insideAllowed;
  } guarded[] = {{guards.DataDir, "the data folder", false},
                 {guards.DatabaseDir, "the database's folder", false},
                 {guards.ConfigDir, "the configuration's folder", true}};
  for (const auto& g : guarded) {
    if (g.dir.empty()) continue;
    const std::string folder = CanonicalPath(g.dir);
    TFolderRelation relation = RelationOf(candidate, folder);
    // Everything lies inside "/": a server kept there leaves no folder to choose.
    if (relation == TFolderRelation::LiesInside && (g.insideAllowed || folder == "/")) relation = TFolderRelation::None;
    if (relation != TFolderRelation::None) return Refusal(relation, g.what, folder);
  }
  // Locations may not nest either way: with "/data/a" in use, both "/data" and "/data/a/b" are
  // refused while "/data/b" passes. A location checked again must not be in otherLocations itself,
  // or it is refused as already in use.
  for (const std::string& other : otherLocations) {
    if (other.empty()) continue;
    const std::string folder = CanonicalPath(other);
    const TFolderRelation relation = RelationOf(candidate, folder);
    if (relation == TFolderRelation::Is) return {"Directory \"%s\" is already in use.", folder};
    if (relation != TFolderRelation::None) return Refusal(relation, "the storage location", folder);
  }
  return {};
}

// Where several rows share a type, the one with the highest PATHID counts. The identifiers are
// padded to four digits, so "0010" sorts after "0009" as text too.
std::string GetFileStorePathByType(TDBInterface& db, const std::string& storageType) {
  auto rows = db.GetDatasetsByField("FILESTORPATH", "STORAGETYPE", storageType, kMaxStorePathRows, "PATHID DESC");
  if (!rows || rows->Count() == 0) return "";
  return StorePathColumn(rows->GetItem(0), "PATH");
}

std::string GetPrimaryFileStorePath(TDBInterface& db) { return GetFileStorePathByType(db, "prim"); }
std::string GetSecondaryFileStorePath(TDBInterface& db) { return GetFileStorePathByType(db, "second"); }
bool HasSecondaryFileStorePath(TDBInterface& db) { return !GetSecondaryFileStorePath(db).empty(); }

// Gives the highest PATHID plus one, leaving gaps unused: "0001" and "0007" lead to "0008", an
// empty table to "0001", and "9999" to an exception. Nothing is reserved here; the identifier is
// taken only once a row carrying it is inserted.
std::string GetNextFileStorePathID(TDBInterface& db) {
  int next = 1;
  auto rows = db.SelectDatasets("select pathid from filestorpath", {}, kMaxStorePathRows);
  for (size_t i = 0; rows && i < rows->Count(); ++i) {
    std::string text = StorePathColumn(rows->GetItem(i), "PATHID");
    auto n = ParseInt32(text);
    if (!n) throw EVexoException(Format("\"%s\" is an invalid integer", text.c_str()));
    if (*n >= next) next = *n + 1;
  }
  if (next > kMaxStorePathID) throw EVexoException("No free storage path identifier left");
  return Format("%04d", next);
}

void AddDefaultFileStorePath(TDBInterface& db, const std::string& path) {
  auto row = db.CreateDataset("FILESTORPATH");
  if (!row) throw EVexoException("Unable to find database table FILESTORPATH");
  row->FieldByName("PATHID")->SetAsString(GetNextFileStorePathID(db));
  row->FieldByName("PATH")->SetAsString(path);
  row->FieldByName("STORAGETYPE")->SetAsString("prim");
  row->FieldByName("NAME")->SetAsString("Default");
  // A peer that is not up yet gets the row from the comparison; the server stores here.
  bool stored = false;
  db.InsertDataset("FILESTORPATH", *row, &stored);
  if (!stored) throw EVexoException("Unable to record the storage path " + path);
}

// The path has to be spelled as the row stores it. One from LoadFileStorePaths has been given a
// trailing slash and may not match.
std::string GetFileStorePathID(TDBInterface& db, const std::string& path) {
  auto row = db.GetDatasetByField("FILESTORPATH", "PATH", path);
  return row ? StorePathColumn(*row, "PATHID") : "";
}

std::vector<std::pair<std::string, std::string>> LoadFileStorePaths(TDBInterface& db) {
  std::vector<std::pair<std::string, std::string>> result;
  auto rows = db.SelectDatasets("select pathid, path from filestorpath", {}, kMaxStorePathRows);
  for (size_t i = 0; rows && i < rows->Count(); ++i) {
    std::string pathID = StorePathColumn(rows->GetItem(i), "PATHID");
    result.emplace_back(pathID, WithTrailingSlash(StorePathColumn(rows->GetItem(i), "PATH")));
  }
  return result;
}

// Both values stay -1 when the path can't be opened or queried, so a caller can tell that from a
// full disk, which gives 0 free.
void GetDiskSpace(const std::string& path, int64_t& freeBytes, int64_t& totalBytes) {
  freeBytes = -1;
  totalBytes = -1;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct statfs st {};
  if (fstatfs(fd, &st) == 0) {
    // f_bavail leaves out the blocks reserved for root, so total minus free is more than the space
    // files really use. The casts come before the multiplication to keep it in 64 bits.
    freeBytes = static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_bsize);
    totalBytes = static_cast<int64_t>(st.f_blocks) * static_cast<int64_t>(st.f_bsize);
  }
  close(fd);
}

int GetOpenFileHandleCount() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return 0;
  // opendir itself holds a descriptor, which shows up in the listing and must not be counted.
  const std::string own = std::to_string(dirfd(dir));
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == ".." || name == own) continue;
    ++count;
  }
  closedir(dir);
  return count;
}

int ParseMaxOpenFileHandles(const std::string& limitsText) {
  std::istringstream lines(limitsText);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("Max open files") == std::string::npos) continue;
    std::istringstream words(line);
    std::vector<std::string> parts;
    for (std::string w; words >> w;) parts.push_back(w);
    if (parts.size() < 4) return -1;
    // The line splits into "Max", "open", "files", the soft limit, the hard limit and the unit, so
    // parts[3] is the soft limit, the one in force. "unlimited" is no number and gives -1.
    auto n = ParseInt32(parts[3]);
    return n ? *n : -1;
  }
  return -1;
}

int GetMaxOpenFileHandles() {
  try {
    return ParseMaxOpenFileHandles(LoadFileToString("/proc/self/limits"));
  } catch (const std::exception&) {
    return -1;
  }
}

// The files of all tests stay on disk until here, as a new test closes handles but deletes
// nothing.
TFileOpenTester::~TFileOpenTester() {
  for (int fd : handles_)
    if (fd != -1) close(fd);
  for (const auto& name : fileNames_) unlink(name.c_str());
}

std::string TFileOpenTester::CreateTestFile(const std::string& dir) {
  // dir must already end in a slash. The number runs on across tests: after one that made three
  // files, the next begins with openfiletest_3.tmp.
  std::string name = dir + "openfiletest_" + std::to_string(fileNames_.size()) + ".tmp";
  int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw EVexoException("Unable to create file " + name);
  close(fd);
  fileNames_.push_back(name);
  return name;
}

// Returns how many files could be held open, at most maxCount. Each round needs a free descriptor
// to create the file and then one to hold it, so at the process limit it is usually the creation
// that throws. With a limit of 1024 and 24 descriptors in use, 1000 are held and the next creation
// fails. From then on the process can open nothing more until the handles are released.
int TFileOpenTester::TestFileHandles(bool writeMode, const std::string& dir, int maxCount) {
  for (int fd : handles_) close(fd);  // a new test starts from nothing held
  handles_.clear();
  const std::string folder = WithTrailingSlash(dir);
  try {
    while (static_cast<int>(handles_.size()) < maxCount) {
      std::string name = CreateTestFile(folder);
      int fd = open(name.c_str(), (writeMode ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
      // The file was made but not opened; its name is already in fileNames_, so the destructor
      // still removes it.
      if (fd < 0) break;
      handles_.push_back(fd);
    }
  } catch (const std::exception&) {
    // A file that cannot be made ends the test; what is held is the answer.
  }
  return static_cast<int>(handles_.size());
}

}  // namespace vexo
