#pragma once
// The file handle test below "admin/tools/showtestmaxfiles": how many files the
// server can hold open at once, for reading and for writing, in the folder of the
// database file and in the primary storage location. The test runs inside the
// request and removes its files at once.
//
// Kept on purpose:
// - a database path without a folder is resolved against the working directory
//   (where the embedded engine opens it), never "/"; with a database host set the
//   row names the remote path and tests nothing;
// - each test runs in a fresh folder made inside the directory and removed after,
//   so tests running at the same time never share files.
#include <string>

#include "web/WebServer.h"

namespace vexo {

class TTestMaxFileHandlesHtmlObject : public TDualMenuHtmlObject {
 public:
  static constexpr int kMaxCount = 65535;

  explicit TTestMaxFileHandlesHtmlObject(TDynamicHtmlObject* parent);
  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName) override;

 private:
  void ShowTest();
};

// The number of files that could be held open at once in a fresh folder made
// inside dir (removed again with every file); 0 when no folder can be made there.
int TestFileHandlesInFreshFolder(bool writeMode, const std::string& dir, int maxCount);

// The folder part (with its "/") of the database setting; a path without a folder
// names a file in the working directory.
std::string DatabaseDirectory(const std::string& database);

}  // namespace vexo
