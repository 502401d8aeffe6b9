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
    std::lock_guard<std::mutex> g(m_);
    lines_.push_back(msg);
    types_.push_back(type);
  }
  // The lines that contain the part.
  int Count(const std::string& part) {
    std::lock_guard<std::mutex> g(m_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(),
                                          [&](const auto& l) { return l.find(part) != std::string::npos; }));
  }
  // The lines of that level that contain the part.
  int Count(TEventType type, const std::string& part) {
    std::lock_guard<std::mutex> g(m_);
    int n = 0;
    for (size_t i = 0; i < lines_.size(); ++i) n += types_[i] == type && lines_[i].find(part) != std::string::npos;
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(m_);
    lines_.clear();
    types_.clear();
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
  std::vector<TEventType> types_;
};

}  // namespace vexo::testkit
