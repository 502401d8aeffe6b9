#pragma once
// A file store for tests of the decoded image cache: the store part names a local
// file, optionally followed by "#anything" so that one file can stand under many
// URLs. It counts the streams it opens and the bytes read from the files through
// them, and can hold an opening at a gate until the test lets it through.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <streambuf>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "testkit/ReadOnlyFileStore.h"

namespace vexo::testdata {

// A read-only file buffer that adds every byte it reads from the file to a counter.
class TCountingFileBuf : public std::streambuf {
 public:
  TCountingFileBuf(const std::string& path, std::atomic<int64_t>& counter)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), counter_(counter) {}
  ~TCountingFileBuf() override {
    if (fd_ >= 0) ::close(fd_);
  }
  bool IsOpen() const { return fd_ >= 0; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    const ssize_t n = ::pread(fd_, buffer_, sizeof buffer_, static_cast<off_t>(next_));
    if (n <= 0) return traits_type::eof();
    counter_ += n;
    next_ += n;
    setg(buffer_, buffer_, buffer_ + n);
    return traits_type::to_int_type(*gptr());
  }
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
    const int64_t here = next_ - (egptr() - gptr());
    int64_t target = off;
    if (dir == std::ios_base::cur) target = here + off;
    if (dir == std::ios_base::end) target = static_cast<int64_t>(::lseek(fd_, 0, SEEK_END)) + off;
    if (target < 0) return pos_type(off_type(-1));
    if (target != here) {
      next_ = target;
      setg(buffer_, buffer_, buffer_);
    }
    return pos_type(target);
  }
  pos_type seekpos(pos_type pos, std::ios_base::openmode mode) override {
    return seekoff(off_type(pos), std::ios_base::beg, mode);
  }

 private:
  int fd_;
  std::atomic<int64_t>& counter_;
  int64_t next_ = 0;  // file offset of the byte after the buffer
  char buffer_[65536];
};

class TCountingIStream : public std::istream {
 public:
  TCountingIStream(const std::string& path, std::atomic<int64_t>& counter) : std::istream(nullptr), buf_(path, counter) {
    rdbuf(&buf_);
    if (!buf_.IsOpen()) setstate(std::ios::failbit);
  }

 private:
  TCountingFileBuf buf_;
};

class TCacheTestStore : public testkit::TReadOnlyFileStore {
 public:
  TCacheTestStore() { SetScheme("test"); }

  std::atomic<int> Opened{0};
  std::atomic<int64_t> BytesRead{0};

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
    auto f = std::make_unique<TCountingIStream>(LocalPath(p), BytesRead);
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
