#pragma once
// Definition data sets of the RIS records: the DICOM attributes the RIS knows
// for a patient, visit, service episode, imaging service request, requested
// procedure, scheduled procedure step and performed procedure step. The patient
// definition is tag-ordered; the others keep their top level in the order of
// their record's fields (items are tag-ordered).
#include "dicom/ModuleTemplates.h"

namespace vexo {

class TRISPatientDefDataset : public TDICOMPatientIdentificationModule {
 public:
  TRISPatientDefDataset();
};

#define VEXO_RIS_DEFINITION(Name)            \
  class Name : public TDefinedDicomDataset { \
   public:                                   \
    Name();                                  \
  };

VEXO_RIS_DEFINITION(TRISVisitDefDataset)
VEXO_RIS_DEFINITION(TRISServiceEpisodeDefDataset)
VEXO_RIS_DEFINITION(TRISImgServRequestDefDataset)
VEXO_RIS_DEFINITION(TRISRequestProcDefDataset)
VEXO_RIS_DEFINITION(TRISSchedProcStepDefDataset)
VEXO_RIS_DEFINITION(TRISMPPSDefDataset)

#undef VEXO_RIS_DEFINITION

}  // namespace vexo
