#pragma once
// Test-only: an event log that keeps every line, for tests that look for what a
// service logged. Safe to write from several threads.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "base/Log.h"

namespace vexo::testkit {

class TRecordingLog : public TBufferedEventLog {
 public:
  void Log(TEventType type, const std::string& msg) override {
    (void)type;
    std::lock_guard<std::mutex> g(m_);
    lines_.push_back(msg);
  }
  // The lines that contain the part.
  int Count(const std::string& part) {
    std::lock_guard<std::mutex> g(m_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(),
                                          [&](const auto& l) { return l.find(part) != std::string::npos; }));
  }
  void Clear() {
    std::lock_guard<std::mutex> g(m_);
    lines_.clear();
  }
  // Every line, each followed by a line feed (for failure messages).
  std::string All() {
    std::lock_guard<std::mutex> g(m_);
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }

 private:
  std::mutex m_;
  std::vector<std::string> lines_;
};

}  // namespace vexo::testkit
