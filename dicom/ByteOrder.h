#pragma once
// Byte-order helpers of the readers and writers. The host is little-endian;
// the big-endian forms are used exactly for explicit VR big endian.
#include <bit>
#include <cstdint>
#include <cstring>

namespace vexo {

static_assert(std::endian::native == std::endian::little, "the data model assumes a little-endian host");

inline uint16_t Swap16(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t Swap32(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t Swap64(uint64_t v) { return __builtin_bswap64(v); }

inline float SwapFloatBytes(float v) { return std::bit_cast<float>(Swap32(std::bit_cast<uint32_t>(v))); }
inline double SwapFloatBytes(double v) { return std::bit_cast<double>(Swap64(std::bit_cast<uint64_t>(v))); }

inline float FloatFromBigEndian(float v) { return SwapFloatBytes(v); }
inline double FloatFromBigEndian(double v) { return SwapFloatBytes(v); }
inline float FloatToBigEndian(float v) { return SwapFloatBytes(v); }
inline double FloatToBigEndian(double v) { return SwapFloatBytes(v); }
inline float FloatFromLittleEndian(float v) { return v; }
inline double FloatFromLittleEndian(double v) { return v; }
inline float FloatToLittleEndian(float v) { return v; }
inline double FloatToLittleEndian(double v) { return v; }

// Loads and stores of unaligned values in a chosen byte order.
template <class T>
inline T LoadValue(const uint8_t* p, bool bigEndian) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if (bigEndian) {
    if constexpr (sizeof(T) == 2) v = std::bit_cast<T>(Swap16(std::bit_cast<uint16_t>(v)));
    if constexpr (sizeof(T) == 4) v = std::bit_cast<T>(Swap32(std::bit_cast<uint32_t>(v)));
    if constexpr (sizeof(T) == 8) v = std::bit_cast<T>(Swap64(std::bit_cast<uint64_t>(v)));
  }
  return v;
}

template <class T>
inline void StoreValue(uint8_t* p, T v, bool bigEndian) {
  if (bigEndian) {
    if constexpr (sizeof(T) == 2) v = std::bit_cast<T>(Swap16(std::bit_cast<uint16_t>(v)));
    if constexpr (sizeof(T) == 4) v = std::bit_cast<T>(Swap32(std::bit_cast<uint32_t>(v)));
    if constexpr (sizeof(T) == 8) v = std::bit_cast<T>(Swap64(std::bit_cast<uint64_t>(v)));
  }
  std::memcpy(p, &v, sizeof v);
}

// Swaps every 16-bit or 32-bit word of a buffer in place; a trailing partial
// word is left as it is.
inline void SwapWords16(uint8_t* p, size_t size) {
  for (size_t i = 0; i + 1 < size; i += 2) {
    uint8_t t = p[i];
    p[i] = p[i + 1];
    p[i + 1] = t;
  }
}
inline void SwapWords32(uint8_t* p, size_t size) {
  for (size_t i = 0; i + 3 < size; i += 4) {
    uint32_t w;
    std::memcpy(&w, p + i, 4);
    w = Swap32(w);
    std::memcpy(p + i, &w, 4);
  }
}

}  // namespace vexo
