#include "dicom/ValueRep.h"

namespace vexo {

TValueRep StrToValueRep(std::string_view Code) {
  // "NO" is the code of VR_NONE, so a match there means the same as no match.
  for (int i = 0; i < kValueRepCount; ++i)
    if (ValueRepNames[i] == Code) return static_cast<TValueRep>(i);
  return VR_NONE;
}

}  // namespace vexo
