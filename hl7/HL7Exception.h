#pragma once
// The exception family of the HL7 interface. The message model and the ER7
// reader and writer raise neither (they report through status values); the
// HL7 control and the mappers do.
#include "base/Exceptions.h"

namespace vexo {

VEXO_DECLARE_EXCEPTION(EHL7Exception, EVexoException);
VEXO_DECLARE_EXCEPTION(EHL7DatasetException, EHL7Exception);

}  // namespace vexo
