#pragma once
// Fills the fields of an outgoing HL7 v2 message from a DICOM data set. The
// message is a template whose segments come from the segment dictionary (one
// empty field element per field, each with its item number); the mapper
// walks the field elements and fills every one for which it has a rule, one
// rule per item number. ZDS and OBX have segment-level rules (Study Instance
// UID as a reference pointer; weight or height by the OBX-6 unit).
//
// Values are added to what the template holds, never cleared. Every DICOM
// value is HL7-escaped before it is joined into the components and
// repetitions a rule builds, so a separator inside a value stays data.
//
// DICOMToHL7Mapper() is built once and never changed: any number of threads
// may call Map at once, each with its own message and data set.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "dicom/DicomDataset.h"
#include "hl7/HL7DataTypes.h"

namespace vexo {

class TDCMToHL7ElementMapper {
 public:
  explicit TDCMToHL7ElementMapper(int32_t AItemNumber) : ItemNumber(AItemNumber) {}
  virtual ~TDCMToHL7ElementMapper() = default;
  TDCMToHL7ElementMapper(const TDCMToHL7ElementMapper&) = delete;
  TDCMToHL7ElementMapper& operator=(const TDCMToHL7ElementMapper&) = delete;

  // True when the rule reports that it mapped. The base raises "Abstract error".
  virtual bool Map(TDicomDataset& Dataset, TCommonHL7FieldElement& FieldElement) const;

  int32_t ItemNumber;

 protected:
  // Local Namespace Entity ID & Universal Entity ID & its type of an item.
  static std::string GetHDText(TDicomDataset& Item);
  // Code Value, Code Meaning and Coding Scheme Designator of a code item, joined by Separator.
  static std::string GetCodeText(TDicomDataset& Item, char Separator);
  // The person names of a PN element in XPN or XCN order for the field's
  // data type, joined as repetitions; "" for another VR or data type.
  std::string GetPersonNameText(TDataElement& Element) const;
};

// The values of a tag as one text, "|" between values.
class TDCMToHL7DirectMapper : public TDCMToHL7ElementMapper {
 public:
  TDCMToHL7DirectMapper(uint32_t ATag, int32_t AItemNumber) : TDCMToHL7ElementMapper(AItemNumber), Tag(ATag) {}
  bool Map(TDicomDataset& Dataset, TCommonHL7FieldElement& FieldElement) const override;
  uint32_t Tag;
};

// A person name as XPN or XCN.
class TDCMToHL7NameMapper : public TDCMToHL7DirectMapper {
 public:
  using TDCMToHL7DirectMapper::TDCMToHL7DirectMapper;
  bool Map(TDicomDataset& Dataset, TCommonHL7FieldElement& FieldElement) const override;
};

// Date and time (of the data set, or of the first item of SequenceTag) as
// time stamps, one repetition per value.
class TDCMToHL7TimeStampMapper : public TDCMToHL7ElementMapper {
 public:
  TDCMToHL7TimeStampMapper(uint32_t ADateTag, uint32_t ATimeTag, int32_t AItemNumber, uint32_t ASequenceTag = 0)
      : TDCMToHL7ElementMapper(AItemNumber), DateTag(ADateTag), TimeTag(ATimeTag), SequenceTag(ASequenceTag) {}
  bool Map(TDicomDataset& Dataset, TCommonHL7FieldElement& FieldElement) const override;
  uint32_t DateTag, TimeTag, SequenceTag;
};

// Admission ID with its issuer, for PID-18 (121) or PV1-19 (149); another
// item number raises "Wrong item number." when mapping.
class TDCMToHL7PatAccountNoOrVistitNoMapper : public TDCMToHL7ElementMapper {
 public:
  using TDCMToHL7ElementMapper::TDCMToHL7ElementMapper;
  bool Map(TDicomDataset& Dataset, TCommonHL7FieldElement& FieldElement) const override;
};

#define VEXO_DCM_TO_HL7_MAPPER(Name, Item)                                             \
  class Name : public TDCMToHL7ElementMapper {                                         \
   public:                                                                             \
    Name() : TDCMToHL7ElementMapper(Item) {}                                           \
    bool Map(TDicomDataset& Dataset, TCommonHL7FieldElement& FieldElement) const override; \
  }

VEXO_DCM_TO_HL7_MAPPER(TDCMToHL7PatIDMapper, 105);
VEXO_DCM_TO_HL7_MAPPER(TDCMToHL7SexMapper, 111);
VEXO_DCM_TO_HL7_MAPPER(TDCMToHL7AmbulatoryStatusMapper, 145);
VEXO_DCM_TO_HL7_MAPPER(TDCMToHL7UniversalServiceIdentifierMapper, 238);
VEXO_DCM_TO_HL7_MAPPER(TDCMToHL7ScheduledProcedureStepIDMapper, 253);
VEXO_DCM_TO_HL7_MAPPER(TDCMToHL7ScheduledModalityMapper, 257);
VEXO_DCM_TO_HL7_MAPPER(TDCMToHL7EnteringOrganizationMapper, 231);
VEXO_DCM_TO_HL7_MAPPER(TDCMToHL7ReasonForStudyMapper, 263);
VEXO_DCM_TO_HL7_MAPPER(TDCMToHL7QuantityTimingMapper, 221);
#undef VEXO_DCM_TO_HL7_MAPPER

// PID-3: the data set's identifier, those of the Other Patient IDs Sequence,
// then Other Patient IDs not yet in the list.
class TDCMToHL7PatIDListMapper : public TDCMToHL7ElementMapper {
 public:
  TDCMToHL7PatIDListMapper() : TDCMToHL7ElementMapper(106) {}
  bool Map(TDicomDataset& Dataset, TCommonHL7FieldElement& FieldElement) const override;
  // One CX (ID ^^^ issuer with its qualifiers) of a data set or item; "" without Patient ID.
  static std::string GetPatientIDText(TDicomDataset& Dataset);
};

class TDICOMToHL7Mapper {
 public:
  TDICOMToHL7Mapper();
  TDICOMToHL7Mapper(const TDICOMToHL7Mapper&) = delete;
  TDICOMToHL7Mapper& operator=(const TDICOMToHL7Mapper&) = delete;

  // Fills the message in place; true when some rule reported success. Both
  // callers turn false into "Failed to map DICOM data to HL7 data.".
  bool Map(TDicomDataset& Dataset, THL7Message& Message) const;
  bool MapZDS(TDicomDataset& Dataset, THL7Segment& Segment) const;
  bool MapOBX(TDicomDataset& Dataset, THL7Segment& Segment) const;

 private:
  std::unordered_map<int32_t, std::unique_ptr<TDCMToHL7ElementMapper>> Mappers;
};

// The process-wide mapper, built on first use.
const TDICOMToHL7Mapper& DICOMToHL7Mapper();

}  // namespace vexo
