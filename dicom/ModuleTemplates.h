#pragma once
// Templates of the DICOM macros and modules the system needs, and of the
// Encapsulated PDF object. Each holds exactly its listed attributes, empty, in
// ascending tag order; every sequence has one item (the Modified Attributes
// Sequence of the SOP Common module excepted).
#include "dicom/DefinedDataset.h"

namespace vexo {

class TDICOMCodeSequenceMacro : public TDefinedDicomDataset {
 public:
  TDICOMCodeSequenceMacro();
};

class TDICOMSOPInstanceReferenceMacro : public TDefinedDicomDataset {
 public:
  TDICOMSOPInstanceReferenceMacro();
};

class TDICOMHL7v2HierarchicDesignatorMacro : public TDefinedDicomDataset {
 public:
  TDICOMHL7v2HierarchicDesignatorMacro();
};

class TDICOMIssuerOfPatientIDMacro : public TDefinedDicomDataset {
 public:
  TDICOMIssuerOfPatientIDMacro();
};

class TDICOMPersonIdentificationMacro : public TDefinedDicomDataset {
 public:
  TDICOMPersonIdentificationMacro();
};

class TDICOMContentItemMacro : public TDefinedDicomDataset {
 public:
  TDICOMContentItemMacro();
};

class TDICOMRequestAttributesMacro : public TDefinedDicomDataset {
 public:
  TDICOMRequestAttributesMacro();
};

class TDICOMPerformedProcedureStepSummaryMacro : public TDefinedDicomDataset {
 public:
  TDICOMPerformedProcedureStepSummaryMacro();
};

class TDICOMDigitalSignaturesMacro : public TDefinedDicomDataset {
 public:
  TDICOMDigitalSignaturesMacro();
};

class TDICOMPatientIdentificationModule : public TDefinedDicomDataset {
 public:
  TDICOMPatientIdentificationModule();
};

class TDICOMPatientDemographicModule : public TDefinedDicomDataset {
 public:
  TDICOMPatientDemographicModule();
};

class TDICOMPatientMedicalModule : public TDefinedDicomDataset {
 public:
  TDICOMPatientMedicalModule();
};

class TDICOMPatientModule : public TDefinedDicomDataset {
 public:
  TDICOMPatientModule();
};

class TDICOMGeneralStudyModule : public TDefinedDicomDataset {
 public:
  TDICOMGeneralStudyModule();
};

class TDICOMPatientStudyModule : public TDefinedDicomDataset {
 public:
  TDICOMPatientStudyModule();
};

class TDICOMGeneralSeriesModule : public TDefinedDicomDataset {
 public:
  TDICOMGeneralSeriesModule();
};

class TDICOMEncapsulatedDocumentSeriesModule : public TDefinedDicomDataset {
 public:
  TDICOMEncapsulatedDocumentSeriesModule();
};

class TDICOMGeneralEquipmentModule : public TDefinedDicomDataset {
 public:
  TDICOMGeneralEquipmentModule();
};

class TDICOMSCEquipmentModule : public TDefinedDicomDataset {
 public:
  TDICOMSCEquipmentModule();
};

class TDICOMEncapsulatedDocumentModule : public TDefinedDicomDataset {
 public:
  TDICOMEncapsulatedDocumentModule();
};

class TDICOMSOPCommonModule : public TDefinedDicomDataset {
 public:
  TDICOMSOPCommonModule();
};

// The Encapsulated PDF object: the union of its modules; the caller fills the values.
class TEncapsulatedPDFDataset : public TDefinedDicomDataset {
 public:
  TEncapsulatedPDFDataset();
};

}  // namespace vexo
