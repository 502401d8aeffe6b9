/*
 * Supplies the fixed implementation UID and a version name built once, on first call, from
 * VEXO_VERSION or its fallback.
 */
#include "dicom/ImplementationInfo.h"

#ifndef VEXO_VERSION
#define VEXO_VERSION "0.0.0"
#endif

namespace vexo {

const char* const kImplementationClassUID = "2.25.88021120061486807350043004014353022573";

const std::string& ImplementationVersionName() {
  static const std::string name = std::string("VEXO_") + VEXO_VERSION;
  return name;
}

}  // namespace vexo
