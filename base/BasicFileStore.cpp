#include "base/BasicFileStore.h"

#include <cstdlib>

namespace vexo {

TBasicFileStore::TBasicFileStore() {
  const char* tmp = std::getenv("TMPDIR");
  tempDir_ = tmp && *tmp ? tmp : "/tmp";
  if (tempDir_.back() != '/') tempDir_ += '/';
}

}  // namespace vexo
