#pragma once
// DICOM value representations and the procedure step status texts.
//
// The order of TValueRep is fixed: other modules test ranges of ordinals, and
// the tables below are indexed by it. Everything here is constant data or a
// pure function, safe from any thread.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace vexo {

enum TValueRep : uint8_t {
  VR_AE, VR_AS, VR_AT, VR_CS, VR_DA, VR_DS, VR_DT, VR_FL, VR_FD, VR_IS, VR_LO,
  VR_LT, VR_OB, VR_OD, VR_OF, VR_OL, VR_OW, VR_PN, VR_SH, VR_SL, VR_SQ, VR_SS,
  VR_ST, VR_TM, VR_UC, VR_UI, VR_UL, VR_UN, VR_UR, VR_US, VR_UT,
  VR_XS,    // either US or SS; never a registered VR
  VR_NONE,  // no valid VR: the result of a failed conversion
};

inline constexpr int kValueRepCount = 33;

// Two-letter code of each member; VR_NONE is "NO".
inline constexpr std::array<std::string_view, kValueRepCount> ValueRepNames = {
    "AE", "AS", "AT", "CS", "DA", "DS", "DT", "FL", "FD", "IS", "LO",
    "LT", "OB", "OD", "OF", "OL", "OW", "PN", "SH", "SL", "SQ", "SS",
    "ST", "TM", "UC", "UI", "UL", "UN", "UR", "US", "UT", "XS", "NO"};

// Largest length in bytes of one value. 0: no bound of this kind (bulk VRs,
// SQ, UN, VR_NONE); 2147483647: no practical bound (UC, UR, UT); for the
// binary number VRs the width of one value.
inline constexpr std::array<int32_t, kValueRepCount> ValueRepMaxLength = {
    16, 4, 4, 16, 8, 16, 26, 4, 8, 12, 64,
    10240, 0, 0, 0, 0, 0, 64, 16, 4, 0, 2,
    1024, 16, 2147483647, 64, 4, 0, 2147483647, 2, 2147483647, 2, 0};

// The member whose code equals Code exactly (case-sensitive, nothing
// trimmed); VR_NONE for any other text, "NO" included.
TValueRep StrToValueRep(std::string_view Code);

// A set of value representations.
class TVRTypes {
 public:
  constexpr TVRTypes() = default;
  constexpr TVRTypes(std::initializer_list<TValueRep> vrs) {
    for (TValueRep vr : vrs) bits_ |= Bit(vr);
  }
  constexpr bool Contains(TValueRep vr) const { return (bits_ & Bit(vr)) != 0; }
  constexpr bool Empty() const { return bits_ == 0; }
  constexpr TVRTypes& Include(TValueRep vr) { bits_ |= Bit(vr); return *this; }
  constexpr TVRTypes& Exclude(TValueRep vr) { bits_ &= ~Bit(vr); return *this; }
  friend constexpr TVRTypes operator|(TVRTypes a, TVRTypes b) { return FromBits(a.bits_ | b.bits_); }
  friend constexpr TVRTypes operator&(TVRTypes a, TVRTypes b) { return FromBits(a.bits_ & b.bits_); }
  friend constexpr bool operator==(TVRTypes a, TVRTypes b) = default;

 private:
  static constexpr uint64_t Bit(TValueRep vr) { return uint64_t{1} << static_cast<unsigned>(vr); }
  static constexpr TVRTypes FromBits(uint64_t bits) { TVRTypes t; t.bits_ = bits; return t; }
  uint64_t bits_ = 0;
};

// Performed Procedure Step Status (0040,0252).
enum TMPPSStatus : uint8_t { mppsNotStarted, mppsInProgress, mppsDiscontinued, mppsCompleted };
inline constexpr std::array<std::string_view, 4> MPPSStatusNames = {
    "", "IN PROGRESS", "DISCONTINUED", "COMPLETED"};

// General Purpose Scheduled Procedure Step Status (0040,4001).
enum TGPSPSStatus : uint8_t {
  gpspsScheduled, gpspsInProgress, gpspsSuspended, gpspsCompleted, gpspsDiscontinued
};
inline constexpr std::array<std::string_view, 5> GPSPSStatusNames = {
    "SCHEDULED", "IN PROGRESS", "SUSPENDED", "COMPLETED", "DISCONTINUED"};

}  // namespace vexo
