#pragma once
// Query/retrieve levels of the DICOM queries and the level names written into
// and read from Query/Retrieve Level (0008,0052).
#include <array>
#include <string_view>

namespace vexo {

enum TQRLevel { qrlPatient, qrlStudy, qrlSeries, qrlObjectInstance, qrlNone };

inline constexpr std::array<std::string_view, 5> QRLevelNames = {"PATIENT", "STUDY", "SERIES", "IMAGE", ""};

}  // namespace vexo
