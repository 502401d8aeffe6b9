#pragma once
// A file store for tests of the decoded image cache: the store part names a local
// file, optionally followed by "#anything" so that one file can stand under many
// URLs. It counts the streams it opens and can hold an opening at a gate until the
// test lets it through.
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "testkit/ReadOnlyFileStore.h"

namespace vexo::testdata {

class TCacheTestStore : public testkit::TReadOnlyFileStore {
 public:
  TCacheTestStore() { SetScheme("test"); }

  std::atomic<int> Opened{0};

  // While closed, GetFileStream waits (after counting) until Open() is called.
  void CloseGate() {
    std::lock_guard<std::mutex> g(lock_);
    gateOpen_ = false;
  }
  void OpenGate() {
    {
      std::lock_guard<std::mutex> g(lock_);
      gateOpen_ = true;
    }
    cv_.notify_all();
  }

  static std::string LocalPath(const std::string& part) { return part.substr(0, part.find('#')); }

  int64_t GetFileSize(const std::string& p) override {
    std::ifstream f(LocalPath(p), std::ios::binary | std::ios::ate);
    return f ? static_cast<int64_t>(f.tellg()) : -1;
  }
  std::unique_ptr<std::istream> GetFileStream(const std::string& p) override {
    ++Opened;
    {
      std::unique_lock<std::mutex> g(lock_);
      cv_.wait(g, [this] { return gateOpen_; });
    }
    auto f = std::make_unique<std::ifstream>(LocalPath(p), std::ios::binary);
    if (!*f) return nullptr;
    return f;
  }
  std::unique_ptr<std::stringstream> GetMemoryStream(const std::string&) override { return nullptr; }
  std::string GetLocalFileName(const std::string& p) override { return LocalPath(p); }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool gateOpen_ = true;
};

}  // namespace vexo::testdata
