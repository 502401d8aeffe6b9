/*
 * Builds the path of a folder for small files that must outlast a crash, writes one through
 * TDurableFile and lists those present. An empty path from PrimaryRecordFolder can go straight to
 * the other two: the write then returns false and the list is empty.
 */
#include "storage/DurableRecords.h"

#include <dirent.h>

#include <algorithm>

#include "base/FileUtils.h"
#include "base/StorageControler.h"

namespace vexo {

std::string PrimaryRecordFolder(const TStorageControler& storage, const std::string& folderName) {
  const std::string url = storage.BuildURL(folderName);
  return url.empty() ? std::string() : ExcludeTrailingSlash(storage.GetLocalFileName(url));
}

bool WriteDurableRecord(const std::string& folder, const std::string& name, const std::string& text, bool replace) {
  if (folder.empty()) return false;
  if (!DirectoryExists(folder)) {
    if (!ForceDirectories(folder)) return false;
    // The new folder's entry lives in its parent, so without this sync a crash could lose the
    // folder together with the record in it.
    SyncDirectory(ExtractFileDir(folder));
  }
  TDurableFile file(folder + "/" + name, kDataFileMode);
  return file.IsOpen() && file.Write(text.data(), text.size()) && file.Commit(replace);
}

std::vector<std::string> DurableRecords(const std::string& folder) {
  std::vector<std::string> records;
  if (folder.empty()) return records;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') records.push_back(folder + "/" + e->d_name);  // not a record being written
    ::closedir(d);
  }
  std::sort(records.begin(), records.end());
  return records;
}

}  // namespace vexo
