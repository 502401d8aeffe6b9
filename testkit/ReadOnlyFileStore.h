#pragma once
// The base of test file stores that only hand files out: every writing or
// deleting operation refuses (false), and there are no local names or URLs.
#include <istream>
#include <string>

#include "base/BasicFileStore.h"

namespace vexo::testkit {

class TReadOnlyFileStore : public TBasicFileStore {
 public:
  std::string GetLocalFileName(const std::string&) override { return ""; }
  std::string BuildURL(const std::string&) override { return ""; }
  bool StoreStream(std::istream&, const std::string&, const std::string&) override { return false; }
  bool MoveFileToStore(const std::string&, const std::string&) override { return false; }
  bool CopyFile(const std::string&, const std::string&) override { return false; }
  bool ReplaceFile(std::istream&, const std::string&) override { return false; }
  bool DeleteFile(const std::string&) override { return false; }
  bool PurgeDeleted(TDateTime) override { return false; }
  bool DeleteDirectory(const std::string&) override { return false; }
  bool ClearDirectory(const std::string&) override { return false; }
};

}  // namespace vexo::testkit
