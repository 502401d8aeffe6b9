#pragma once
// Test-only: hl7/testdata/hl7_peer.py, python3-hl7 as the independent reader
// and writer of ER7 text ("fields FILE" parses a message, "build" writes some).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/StrUtils.h"
#include "testkit/TestKit.h"
#include "testkit/hl7/PythonMLLPPeer.h"

namespace vexo::testing {

inline std::string UnhexPeerText(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// One message of the peer: its ER7 text (when it wrote one) and its field
// texts per segment, as they stand in the message (python3-hl7 does not
// unescape); index 0 is the segment ID, and for MSH 1 is the field separator.
struct TPeerMessage {
  std::string text;
  std::vector<std::vector<std::string>> segments;
};

inline std::vector<TPeerMessage> RunHL7Peer(const std::string& args) {
  const std::string script = testkit::SourceDir() + "/hl7/testdata/hl7_peer.py";
  auto run = testkit::RunCommand("/usr/bin/python3 " + testkit::ShellQuote(script) + " " + args);
  EXPECT_EQ(run.exitCode, 0) << run.output;
  std::vector<TPeerMessage> out;
  for (const std::string& line : Split(run.output, '\n')) {
    if (line.size() < 2) continue;
    std::vector<std::string> items = Split(line.substr(2), ' ');
    if (line[0] == 'M' || out.empty()) out.emplace_back();
    if (line[0] == 'M') {
      out.back().text = UnhexPeerText(items.at(0));
      continue;
    }
    std::vector<std::string> fields;
    for (const std::string& item : items) fields.push_back(UnhexPeerText(item));
    out.back().segments.push_back(std::move(fields));
  }
  return out;
}

}  // namespace vexo::testing
