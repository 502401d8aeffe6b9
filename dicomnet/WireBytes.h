#pragma once
// Big-endian building blocks of the upper-layer codec: a byte buffer that items
// are assembled in (lengths patched once the body is known), and bounded reads
// from a stream that raise EDULException "Stream too short." instead of reading
// past what is there.
#include <cstdint>
#include <string>
#include <vector>

#include "dicom/Stream.h"

namespace vexo::wire {

class TBytes {
 public:
  void U8(uint8_t v) { data_.push_back(v); }
  void U16(uint16_t v) {
    U8(static_cast<uint8_t>(v >> 8));
    U8(static_cast<uint8_t>(v));
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v >> 16));
    U16(static_cast<uint16_t>(v));
  }
  void Text(const std::string& s) { data_.insert(data_.end(), s.begin(), s.end()); }
  void Zeros(size_t n) { data_.insert(data_.end(), n, 0); }
  size_t Size() const { return data_.size(); }
  void PatchU16(size_t at, uint16_t v);
  void PatchU32(size_t at, uint32_t v);
  // Item header with its length filled in by EndItem.
  size_t BeginItem(uint8_t type);
  void EndItem(size_t start);
  void WriteTo(TStream& out) const;
  const std::vector<uint8_t>& Data() const { return data_; }

 private:
  std::vector<uint8_t> data_;
};

// Exact reads; "Stream too short." when the stream ends first.
uint8_t ReadU8(TStream& in);
uint16_t ReadU16(TStream& in);
uint32_t ReadU32(TStream& in);
// length bytes as text; the length is checked against the bytes left first.
std::string ReadText(TStream& in, uint32_t length);
void Skip(TStream& in, int64_t length);
[[noreturn]] void ThrowTooShort();

}  // namespace vexo::wire
