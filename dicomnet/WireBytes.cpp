/*
 * Assembles big-endian items and reads fields back from a stream. The offset returned by BeginItem
 * has to be handed to EndItem once the body is written, before anything that follows the item.
 */
#include "dicomnet/WireBytes.h"

#include "dicomnet/DicomNetException.h"

namespace vexo::wire {

void TBytes::PatchU16(size_t at, uint16_t v) {
  data_.at(at) = static_cast<uint8_t>(v >> 8);
  data_.at(at + 1) = static_cast<uint8_t>(v);
}

void TBytes::PatchU32(size_t at, uint32_t v) {
  PatchU16(at, static_cast<uint16_t>(v >> 16));
  PatchU16(at + 2, static_cast<uint16_t>(v));
}

size_t TBytes::BeginItem(uint8_t type) {
  size_t start = data_.size();
  U8(type);
  U8(0);
  U16(0);
  return start;
}

// The 4 header bytes do not count: an item begun at 10 in a buffer of 31 bytes gets 17. The cast
// limits a body to 65535 bytes.
void TBytes::EndItem(size_t start) { PatchU16(start + 2, static_cast<uint16_t>(data_.size() - start - 4)); }

void TBytes::WriteTo(TStream& out) const {
  if (!data_.empty()) out.WriteBuffer(data_.data(), static_cast<int64_t>(data_.size()));
}

void ThrowTooShort() { throw EDULException("Stream too short."); }

namespace {
void ReadExact(TStream& in, void* buf, int64_t n) {
  if (in.Read(buf, n) != n) ThrowTooShort();
}
}  // namespace

uint8_t ReadU8(TStream& in) {
  uint8_t b;
  ReadExact(in, &b, 1);
  return b;
}

uint16_t ReadU16(TStream& in) {
  uint8_t b[2];
  ReadExact(in, b, 2);
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

uint32_t ReadU32(TStream& in) {
  uint8_t b[4];
  ReadExact(in, b, 4);
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

std::string ReadText(TStream& in, uint32_t length) {
  // A claimed length of 4 GB with few bytes left ends here, before the string is allocated.
  if (length > in.Remaining()) ThrowTooShort();
  std::string s(length, '\0');
  if (length) ReadExact(in, s.data(), length);
  return s;
}

void Skip(TStream& in, int64_t length) {
  if (length > in.Remaining()) ThrowTooShort();
  in.Seek(length, soCurrent);
}

}  // namespace vexo::wire
