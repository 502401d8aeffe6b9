#pragma once
// The files of durable writes still in progress (or left by one that never ended)
// below a folder: what a store or a streamed object must not leave behind.
#include <dirent.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "storage/DiskFileStore.h"

namespace vexo::storagetest {

// Every regular file below folder, at any depth, with a temporary name of a durable
// write. A folder that goes away while it is read counts as empty.
inline std::vector<std::string> TemporaryFilesBelow(const std::string& folder) {
  std::vector<std::string> found;
  std::function<void(const std::string&)> walk = [&](const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = dir + name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode))
        walk(path + "/");
      else if (S_ISREG(st.st_mode) && IsDurableTempName(name))
        found.push_back(path);
    }
    ::closedir(d);
  };
  walk(folder.empty() || folder.back() == '/' ? folder : folder + "/");
  return found;
}

}  // namespace vexo::storagetest
