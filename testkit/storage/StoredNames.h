#pragma once
// What a storage holds beside its rows, for the tests that stop a save or an import
// where they want (kill -9) and look at what the restart left: names no row holds,
// and the records of new patients' folders whose rows were never written.
#include <filesystem>
#include <iterator>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "base/StorageControler.h"
#include "db/DBInterface.h"

namespace vexo::storagetest {

// What the storage holds below root, outside the fast-storage spool, that no row names,
// each as a line: a file that is no row's (a record of a new patient's folder among them),
// a second name of a row's file (a hard link elsewhere in the tree), a folder with no
// row's file below it, and a row whose file is missing.
inline std::vector<std::string> NamesWithoutRows(TDBInterface& db, TStorageControler& storage,
                                                 const std::string& root) {
  namespace fs = std::filesystem;
  const fs::path top = fs::path(root).lexically_normal();
  std::set<fs::path> files, folders;
  auto rows = db.SelectDatasets("select se.urlpath || i.filename from dicominstan i join dicomseries se on "
                                "se.dcm20000e = i.dcm20000e",
                                {}, 100000);
  std::vector<std::string> names;
  for (size_t i = 0; i < rows->Count(); ++i) {
    const std::string url = rows->GetItem(i).GetItem(0).GetAsString();
    const fs::path file = fs::path(storage.GetLocalFileName(url)).lexically_normal();
    if (!fs::is_regular_file(file)) names.push_back("missing " + file.string());
    files.insert(file);
    for (fs::path dir = file.parent_path(); dir != top && dir.string().size() > top.string().size();
         dir = dir.parent_path())
      folders.insert(dir);
  }
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path path = it->path().lexically_normal();
    if (path == top / "FASTSTORE") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory()) {
      if (!folders.count(path)) names.push_back("folder " + path.string());
    } else if (!files.count(path)) {
      names.push_back("file " + path.string());
    } else if (fs::hard_link_count(path) != 1) {
      names.push_back("second name of " + path.string());
    }
  }
  return names;
}

// The records of new patients' folders whose rows are not written yet, kept below base
// (the spool folder, or a storage area's root; ending in "/").
inline int PendingPatientRecords(const std::string& base) {
  namespace fs = std::filesystem;
  const std::string records = base + "NEWPATIENTS";
  return fs::is_directory(records)
             ? static_cast<int>(std::distance(fs::directory_iterator(records), fs::directory_iterator()))
             : 0;
}

// The regular files below root, not counting the spool.
inline int StoredFiles(const std::string& root) {
  namespace fs = std::filesystem;
  int files = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename() == "FASTSTORE")
      it.disable_recursion_pending();
    else
      files += it->is_regular_file(ec);
  }
  return files;
}

}  // namespace vexo::storagetest
