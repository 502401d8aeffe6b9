#pragma once
// The identity this system gives in files and associations.
#include <string>

namespace vexo {

// The implementation class UID (0002,0012) of this system, a fixed UID of the
// UUID form, and its implementation version name (0002,0013), which carries
// the project's version.
extern const char* const kImplementationClassUID;
const std::string& ImplementationVersionName();

}  // namespace vexo
