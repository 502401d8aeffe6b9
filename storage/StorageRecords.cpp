/*
 * Keeps small text records as files in a folder of the primary storage location. Writing, listing
 * and the folder lookup all go through StorageRecordFolder, whose empty result means there is
 * nowhere to keep records. The path that WriteStorageRecord returns is the handle to pass to
 * ForgetStorageRecord.
 */
#include "storage/StorageRecords.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/FileUtils.h"
#include "base/RequestCancel.h"
#include "base/StorageControler.h"

namespace vexo {

std::string StorageRecordFolder(TStorageControler& storage, const std::string& folderName) {
  const std::string url = storage.BuildURL(folderName);
  return url.empty() ? std::string() : ExcludeTrailingSlash(storage.GetLocalFileName(url));
}

std::string WriteStorageRecord(TStorageControler& storage, const std::string& folderName, const std::string& name,
                               const std::string& text, std::string& error) {
  // Comes first, so that a cancelled request does not even create the folder.
  BeginRequestWrite();
  const std::string folder = StorageRecordFolder(storage, folderName);
  if (folder.empty()) {
    error = "No primary storage location to keep the record in.";
    return "";
  }
  if (!DirectoryExists(folder)) {
    if (!ForceDirectories(folder)) {
      error = "Unable to make the folder " + folder + ".";
      return "";
    }
    // A new folder is an entry in its parent, so the parent is synced too; otherwise a crash could
    // lose the folder along with a synced record.
    SyncDirectory(ExtractFileDir(folder));
  }
  const std::string path = folder + "/" + name;
  TDurableFile file(path, kDataFileMode);
  if (!file.IsOpen() || !file.Write(text.data(), text.size()) || !file.Commit(true)) {
    error = "Unable to write the record " + path + ": " + std::strerror(errno);
    return "";
  }
  return path;
}

// The result is ignored, so forgetting a record that is already gone does no harm.
void ForgetStorageRecord(const std::string& record) { ::unlink(record.c_str()); }

std::vector<std::string> StorageRecords(TStorageControler& storage, const std::string& folderName) {
  const std::string folder = StorageRecordFolder(storage, folderName);
  std::vector<std::string> records;
  if (folder.empty()) return records;
  // A folder that cannot be opened, such as one not made yet, gives an empty list.
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') records.push_back(folder + "/" + e->d_name);  // not a record being written
    ::closedir(d);
  }
  // readdir returns entries in no particular order.
  std::sort(records.begin(), records.end());
  return records;
}

}  // namespace vexo
