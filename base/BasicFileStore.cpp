/*
 * Sets the default temporary folder and answers for stores that cannot link files and have no
 * local folders.
 */
#include "base/BasicFileStore.h"

#include <cerrno>
#include <cstdlib>

namespace vexo {

TBasicFileStore::TBasicFileStore() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  tempDir_ = tmp && *tmp ? tmp : "/tmp";
  if (tempDir_.back() != '/') tempDir_ += '/';
}

bool TBasicFileStore::LinkFileToStore(const std::string&, const std::string&) {
  errno = EXDEV;
  return false;
}

bool TBasicFileStore::LiesInStore(const std::string&) { return true; }

}  // namespace vexo
