#pragma once
// Element mappers with built-in targets and sources for the order and
// scheduling attributes, from the ORC, OBR and SCH segments: who entered the
// order, reason and requested procedure codes, the scheduled procedure step,
// performing technician, priority and accession number. Contract as in
// HL7ToDICOMElementMapper.h. An item number shared by several segments
// (221 in ORC-7 and OBR-27) is taken from the first segment that has it.
#include "hl7/HL7ToDICOMElementMapper.h"

namespace vexo {

// "enteredby": XCN names of ORC-10.
class THL7ToDCMEnteredByMapper : public THL7ToDCMElementMapper {
 public:
  THL7ToDCMEnteredByMapper();
  bool Map(const THL7Message& Message, TDataElement& Element, THL7MapType MapType) const override;
};

// One code item per CE repetition of a field (OBR-31, OBR-4).
class THL7ToDCMCodeSequenceMapper : public THL7ToDCMElementMapper {
 public:
  bool Map(const THL7Message& Message, TDataElement& Element, THL7MapType MapType) const override;

 protected:
  THL7ToDCMCodeSequenceMapper(const char* AName, uint32_t ATag, int32_t AItemNumber);
  int32_t SourceItem;
};

// "reasonforrequestedprocedurecodesequence": OBR-31.
class THL7ToDCMReasonForRequestedProcedureCodeSequenceMapper : public THL7ToDCMCodeSequenceMapper {
 public:
  THL7ToDCMReasonForRequestedProcedureCodeSequenceMapper();
};

// "requestedprocedure": OBR-4 (CE.1 to CE.3).
class THL7ToDCMRequestedProcedureMapper : public THL7ToDCMCodeSequenceMapper {
 public:
  THL7ToDCMRequestedProcedureMapper();
};

// "scheduledprocedurestepsequence": the technicians of OBR-34 as Scheduled
// Performing Physician's Name, one item each.
class THL7ToDCMScheduledProcedureStepSequenceMapper : public THL7ToDCMElementMapper {
 public:
  THL7ToDCMScheduledProcedureStepSequenceMapper();
  bool Map(const THL7Message& Message, TDataElement& Element, THL7MapType MapType) const override;
};

// "scheduledprocedurestep": protocol codes and description (OBR-4 CE.4 to
// CE.6), station (OBR-24), step ID (OBR-20), start and end (TQ.4, TQ.5 of
// OBR-27, else ORC-7) into the first item of the Scheduled Procedure Step
// Sequence. The item and its elements are created when the data set lacks them.
class THL7ToDCMScheduledProcedureStepMapper : public THL7ToDCMElementMapper {
 public:
  THL7ToDCMScheduledProcedureStepMapper();
  bool Map(const THL7Message& Message, TDataElement& Element, THL7MapType MapType) const override;
};

// "requestedprocedurepriority": TQ.6 of the first Quantity/Timing.
class THL7ToDCMRequestedProcedurePriorityMapper : public THL7ToDCMElementMapper {
 public:
  THL7ToDCMRequestedProcedurePriorityMapper();
  bool Map(const THL7Message& Message, TDataElement& Element, THL7MapType MapType) const override;
};

// "accessionnumber": OBR-18, else SCH-2.
class THL7ToDCMAccessionNumberMapper : public THL7ToDCMElementMapper {
 public:
  THL7ToDCMAccessionNumberMapper();
  bool Map(const THL7Message& Message, TDataElement& Element, THL7MapType MapType) const override;
};

}  // namespace vexo
