#pragma once
// An in-memory byte stream with a position, the carrier of the binary forms of
// rows, row triples and hash trees. Numbers are written in the machine's own
// (little-endian) byte order, as the stream formats prescribe.
#include <cstdint>
#include <cstring>
#include <string>

#include "base/Exceptions.h"

namespace vexo {

VEXO_DECLARE_EXCEPTION(EStreamReadError, EVexoException);

class TByteStream {
 public:
  TByteStream() = default;
  explicit TByteStream(std::string data) : data_(std::move(data)) {}

  const std::string& Data() const { return data_; }
  size_t Size() const { return data_.size(); }
  size_t Position() const { return pos_; }
  void Seek(size_t pos) { pos_ = pos > data_.size() ? data_.size() : pos; }
  size_t Remaining() const { return data_.size() - pos_; }
  void Clear() {
    data_.clear();
    pos_ = 0;
  }

  // Writes at the position (overwriting, then growing) and advances it.
  void Write(const void* p, size_t n) {
    if (pos_ + n > data_.size()) data_.resize(pos_ + n);
    std::memcpy(data_.data() + pos_, p, n);
    pos_ += n;
  }
  void WriteBytes(const std::string& s) { Write(s.data(), s.size()); }
  template <typename T>
  void WriteValue(T v) {
    Write(&v, sizeof(v));
  }

  // Reads exactly n bytes; a short stream raises EStreamReadError and leaves the position.
  void Read(void* p, size_t n) {
    if (n > Remaining()) throw EStreamReadError("Stream read error");
    std::memcpy(p, data_.data() + pos_, n);
    pos_ += n;
  }
  std::string ReadBytes(size_t n) {
    if (n > Remaining()) throw EStreamReadError("Stream read error");
    std::string s = data_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  template <typename T>
  T ReadValue() {
    T v;
    Read(&v, sizeof(v));
    return v;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

}  // namespace vexo
