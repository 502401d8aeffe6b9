#pragma once
// The query/retrieve levels live with the rest of the query/retrieve vocabulary
// in the data model (dicom/QueryRetrieve.h); this header keeps the older include path.
#include "dicom/QRLevel.h"
