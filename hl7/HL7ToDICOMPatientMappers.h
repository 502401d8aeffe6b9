#pragma once
// Element mappers with built-in targets and sources for the patient and visit
// attributes: identifiers and their issuers from PID-3 and PID-2, birth names,
// sex, weight and height from OBX observations, pregnancy, and the admission
// identifier from PV1-19 or PID-18. Contract as in HL7ToDICOMElementMapper.h.
// Sources are found by item number in the first segment that has them, empty
// or not; "present" means that the field holds at least one repetition.
#include "hl7/HL7ToDICOMElementMapper.h"

namespace vexo {

// "patid": CX.1 of PID-3, else of PID-2.
class THL7ToDCMPatIDMapper : public THL7ToDCMElementMapper {
 public:
  THL7ToDCMPatIDMapper();
  bool Map(const THL7Message& Message, TDataElement& Element, THL7MapType MapType) const override;
};

// "issuerofpatid": the namespace of CX.4 of PID-3, else of PID-2.
class THL7ToDCMIssuerOfPatIDMapper : public THL7ToDCMElementMapper {
 public:
  THL7ToDCMIssuerOfPatIDMapper();
  bool Map(const THL7Message& Message, TDataElement& Element, THL7MapType MapType) const override;
};

// "issuerofpatidqualifierssequence": the rest of the first CX of PID-3, else PID-2.
class THL7ToDCMIssuerOfPatIDQualifiersSequenceMapper : public THL7ToDCMElementMapper {
 public:
  THL7ToDCMIssuerOfPatIDQualifiersSequenceMapper();
  bool Map(const THL7Message& Message, TDataElement& Element, THL7MapType MapType) const override;
};

// "otherpatids": CX.1 of the second and further repetitions of PID-3.
class THL7ToDCMOtherPatIDsMapper : public THL7ToDCMElementMapper {
 public:
  THL7ToDCMOtherPatIDsMapper();
  bool Map(const THL7Message& Message, TDataElement& Element, THL7MapType MapType) const override;
};

// "otherpatidsequence": one item per further PID-3 repetition, then one for
// PID-2. Always reports true.
class THL7ToDCMOtherPatIDSequenceMapper : public THL7ToDCMElementMapper {
 public:
  THL7ToDCMOtherPatIDSequenceMapper();
  bool Map(const THL7Message& Message, TDataElement& Element, THL7MapType MapType) const override;
  // Patient ID, Issuer of Patient ID and the qualifiers of one CX repetition.
  static void FillOtherPatientIDItem(const THL7Field& Repetition, TDicomDataset& Item);
};

// "patientsbirthname": PID-5 repetitions of name type "B" or "M".
class THL7ToDCMPatientsBirthNameMapper : public THL7ToDCMElementMapper {
 public:
  THL7ToDCMPatientsBirthNameMapper();
  bool Map(const THL7Message& Message, TDataElement& Element, THL7MapType MapType) const override;
};

// "patientsmothersbirthname": PID-6.
class THL7ToDCMPatientsMothersBirthNameMapper : public THL7ToDCMElementMapper {
 public:
  THL7ToDCMPatientsMothersBirthNameMapper();
  bool Map(const THL7Message& Message, TDataElement& Element, THL7MapType MapType) const override;
};

// "patsex": PID-8 as M, F or O ("A" and "N" give O; "U" and others nothing).
class THL7ToDCMPatSexMapper : public THL7ToDCMElementMapper {
 public:
  THL7ToDCMPatSexMapper();
  bool Map(const THL7Message& Message, TDataElement& Element, THL7MapType MapType) const override;
};

// "patweight" and "patheight": the first OBX with the observation text and
// unit whose value reads as a decimal number (Body Weight in kg, Body Height
// in m); an unreadable value passes to the next such OBX.
class THL7ToDCMObservationMapper : public THL7ToDCMElementMapper {
 public:
  bool Map(const THL7Message& Message, TDataElement& Element, THL7MapType MapType) const override;

 protected:
  THL7ToDCMObservationMapper(const char* AName, uint32_t ATag, const char* AText, const char* AUnit);
  const char* ObservationText;
  const char* Unit;
};

class THL7ToDCMPatWeightMapper : public THL7ToDCMObservationMapper {
 public:
  THL7ToDCMPatWeightMapper();
};

class THL7ToDCMPatHeightMapper : public THL7ToDCMObservationMapper {
 public:
  THL7ToDCMPatHeightMapper();
};

// "pregnancystatus": PV1-15 "B6" gives 3 (definitely pregnant).
class THL7ToDCMPregnancyStatusMapper : public THL7ToDCMElementMapper {
 public:
  THL7ToDCMPregnancyStatusMapper();
  bool Map(const THL7Message& Message, TDataElement& Element, THL7MapType MapType) const override;
};

// "admissionid": CX.1 of PV1-19, else of PID-18.
class THL7ToDCMAdmissionIDMapper : public THL7ToDCMElementMapper {
 public:
  THL7ToDCMAdmissionIDMapper();
  bool Map(const THL7Message& Message, TDataElement& Element, THL7MapType MapType) const override;
};

// "issuerofadmissionid": CX.4 of PV1-19, else of PID-18, into the first item.
class THL7ToDCMIssuerOfAdmissionIDMapper : public THL7ToDCMElementMapper {
 public:
  THL7ToDCMIssuerOfAdmissionIDMapper();
  bool Map(const THL7Message& Message, TDataElement& Element, THL7MapType MapType) const override;
};

}  // namespace vexo
