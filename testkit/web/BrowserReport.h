#pragma once
// What the browser scripts of testkit/web/browser report: one "key=value" line per
// finding, among whatever else node prints.
#include <map>
#include <sstream>
#include <string>

namespace vexo::webtest {

// The "key=value" lines of the output (other lines are left out); a later line
// of the same key wins.
inline std::map<std::string, std::string> ReportLines(const std::string& output) {
  std::map<std::string, std::string> seen;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) seen[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return seen;
}

}  // namespace vexo::webtest
