#pragma once
// Exception family of the DICOM modules. EDicomException is the base of every
// DICOM exception of the system; the data model raises EDicomDatasetException
// when it is misused (reading data never raises, it reports a status instead).
#include "base/Exceptions.h"

namespace vexo {

VEXO_DECLARE_EXCEPTION(EDicomException, EVexoException);
VEXO_DECLARE_EXCEPTION(EDicomDatasetException, EDicomException);

}  // namespace vexo
