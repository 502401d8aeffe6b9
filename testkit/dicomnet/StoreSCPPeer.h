#pragma once
// Test-only: DCMTK's storescp as the receiving node, writing what it receives
// (with extension ".dcm" added) into a temporary folder of its own.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testkit/TestKit.h"
#include "testkit/dicomnet/DcmtkPeer.h"

namespace vexo::testing {

class TStoreSCPPeer {
 public:
  // extra: options before the port ("+tls", key, certificate, "+cf", CA, ...);
  // outParent: the folder in which the folder of the received files is made
  // (empty: the temporary folder).
  explicit TStoreSCPPeer(std::vector<std::string> extra = {}, const std::string& aeTitle = "STORESCP",
                         const std::string& outParent = "")
      : out(outParent) {
    std::vector<std::string> args = {"storescp", "-v", "+xa", "-aet", aeTitle, "-od", out.Path()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("{port}");
    peer = std::make_unique<TDcmtkPeer>(args, logDir / "storescp.log");
  }
  testkit::TTempDir out, logDir;
  std::unique_ptr<TDcmtkPeer> peer;

  // The received files, sorted.
  std::vector<std::string> Received() const {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(out.Path(), ec))
      if (e.is_regular_file() && e.path().filename().string()[0] != '.') files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    return files;
  }
  // Counted without the "I: " level prefix: with --fork the children write to
  // one log, and the prefix is a write of its own that another child's line can
  // split from its message. The debug line "Association Received: <host>"
  // (with -d) names the same association and is not counted.
  int Associations() const {
    const std::string log = peer->Log();
    const std::string line = "Association Received";
    int n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
      if (log.compare(at + line.size(), 1, ":") != 0) ++n;
    return n;
  }
};

}  // namespace vexo::testing
