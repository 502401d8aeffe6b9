#pragma once
// UIDs and identifiers the server makes itself. UIDs use the UUID form
// "2.25." + the decimal value of a random (version 4) UUID, since the system has no
// registered organisation root; the random parts come from the system's CSPRNG.
#include <string>

#include "base/DateTime.h"

namespace vexo {

class TStream;

// A new DICOM UID ("2.25." and up to 39 digits; at most 44 characters).
std::string CreateDicomUID();
// Same form; kept as its own routine for the callers that use it.
std::string CreateUID();
// 16 characters: 8 hex digits of the local time as a single-precision day count
// (bytes in memory order, least significant first), then 8 random letters/digits.
std::string CreatePatientID(TDateTime now = NowLocal());
// 16 decimal digits (may begin with 0).
std::string CreateNumericID();
// 24 upper-case hex digits: the 8 time digits of CreatePatientID, then 16 random ones.
std::string CreateTimeHexID(TDateTime now = NowLocal());

// The 8 hex digits of a date-time as a single-precision value in memory order.
std::string TimeHex(TDateTime now);
// Whether text is a syntactically valid UID: at most 64 characters, components of
// digits separated by single dots, no component with a leading zero (except "0").
bool IsValidUID(const std::string& uid);

// The SHA-256 of the whole stream as 64 upper-case hex digits; reads from
// position 0 and leaves the position at the end.
std::string StreamSHA256Hex(TStream& stream);

}  // namespace vexo
