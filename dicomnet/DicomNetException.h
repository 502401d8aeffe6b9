#pragma once
// Exceptions of the DICOM upper layer (EDULException) and of the DIMSE message
// codec (EDMException). An exception of either kind that escapes a connection's
// handler ends the association.
#include "dicom/DicomException.h"

namespace vexo {

VEXO_DECLARE_EXCEPTION(EDULException, EDicomException);
VEXO_DECLARE_EXCEPTION(EDMException, EDicomException);

}  // namespace vexo
