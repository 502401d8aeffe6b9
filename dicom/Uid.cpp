/*
 * Makes identifiers out of random bytes, some with the time in front, checks the syntax of UIDs
 * and hashes streams. Both UID routines end in UUIDUid, which writes a 16-byte UUID as one decimal
 * component, while the patient and time-based identifiers share TimeHex for their first 8
 * characters.
 */
#include "dicom/Uid.h"

#include <cstdint>
#include <cstring>

#include "dicom/Stream.h"
#include "base/Crypto.h"
#include "base/StrUtils.h"

namespace vexo {

namespace {

std::string UUIDUid() {
  std::string b = RandomBytes(16);
  b[6] = static_cast<char>((static_cast<uint8_t>(b[6]) & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<char>((static_cast<uint8_t>(b[8]) & 0x3F) | 0x80);  // RFC 4122 variant
  unsigned __int128 v = 0;
  for (char c : b) v = v << 8 | static_cast<uint8_t>(c);
  char digits[40];
  int n = 0;
  // The digits come out least significant first and are copied backwards below. A 128-bit value
  // has at most 39 decimal digits, so the 40-byte buffer holds them.
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  std::string out = "2.25.";
  while (n > 0) out += digits[--n];
  return out;
}

}  // namespace

std::string CreateDicomUID() { return UUIDUid(); }
std::string CreateUID() { return UUIDUid(); }

std::string TimeHex(TDateTime now) {
  // Day counts between 32768 and 65536 have a step of 1/256 day in single precision, so times up
  // to about five and a half minutes apart can give the same digits.
  float f = static_cast<float>(now);
  unsigned char bytes[4];
  std::memcpy(bytes, &f, 4);  // x86-64 is little endian: memory order is least significant first
  return Format("%02X%02X%02X%02X", bytes[0], bytes[1], bytes[2], bytes[3]);
}

std::string CreatePatientID(TDateTime now) { return TimeHex(now) + RandomAlnum(8); }

std::string CreateNumericID() {
  std::string b = RandomBytes(16);
  std::string out;
  for (char c : b) out += static_cast<char>('0' + static_cast<uint8_t>(c) % 10);
  return out;
}

std::string CreateTimeHexID(TDateTime now) { return TimeHex(now) + HexEncode(RandomBytes(8), true); }

bool IsValidUID(const std::string& uid) {
  if (uid.empty() || uid.size() > 64) return false;
  for (const auto& part : Split(uid, '.')) {
    if (part.empty()) return false;
    for (char c : part)
      if (c < '0' || c > '9') return false;
    if (part.size() > 1 && part[0] == '0') return false;
  }
  return true;
}

std::string StreamSHA256Hex(TStream& stream) {
  TDigest digest(TDigest::TAlgorithm::SHA256);
  stream.SetPosition(0);
  char buffer[65536];
  for (int64_t n; (n = stream.Read(buffer, sizeof(buffer))) > 0;) digest.Update(buffer, static_cast<size_t>(n));
  return HexEncode(digest.Final(), true);
}

}  // namespace vexo
