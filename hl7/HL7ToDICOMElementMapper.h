#pragma once
// Element mappers of the HL7-to-DICOM direction: each fills one DICOM
// attribute (its target, Tag) of a data set from a received HL7 v2 message.
// THL7ToDICOMMapper (HL7ToDICOMMapper.h) hands every top-level element of a
// data set to the element mappers whose target it is.
//
// This file holds the base class with the operations the family shares and
// the four configurable mappers whose source and target come from a mapping
// rule: "direct", "datetime", "name" and "namewithid". The mappers with
// built-in sources are in HL7ToDICOMPatientMappers.h and
// HL7ToDICOMOrderMappers.h.
//
// Contract of Map, for every mapper: an element of another tag raises
// EHL7DatasetException "Wrong dicom element tag." and changes nothing; the
// result is true when the mapper found its source. A mapper holds only its
// configuration and Map is const: one instance may serve any number of
// threads at once, each with its own message and data set. Missing fields,
// repetitions or components give no value and no error; date texts that do not
// read raise EConvertError, and a value the target's family cannot take raises
// the data model's exception. Elements inside sequence items are created when
// missing.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dicom/DataElement.h"
#include "dicom/DicomDataset.h"
#include "hl7/HL7DataTypes.h"

namespace vexo {

// How a mapper treats the values its target already holds.
enum THL7MapType {
  mtAdd,      // nothing is removed; values found are added after the existing ones
  mtReplace,  // the target is emptied first, whether or not the message carries the source
  mtUpdate,   // the target is emptied only once the source field is found with a repetition
};

class THL7ToDCMElementMapper {
 public:
  THL7ToDCMElementMapper() = default;
  virtual ~THL7ToDCMElementMapper() = default;
  THL7ToDCMElementMapper(const THL7ToDCMElementMapper&) = delete;
  THL7ToDCMElementMapper& operator=(const THL7ToDCMElementMapper&) = delete;

  // The base raises "Abstract error".
  virtual bool Map(const THL7Message& Message, TDataElement& Element, THL7MapType MapType) const;

  std::string Name;  // the registered name ("direct", "patid", ...)
  uint32_t Tag = 0;  // the target; 0 for a configurable mapper not yet configured

 protected:
  // Raises "Wrong dicom element tag." unless the element has the mapper's tag.
  void CheckTag(const TDataElement& Element) const;
  // CheckTag, then mtReplace empties the element: how every built-in mapper begins.
  void BeginBuiltInMap(TDataElement& Element, THL7MapType MapType) const {
    CheckTag(Element);
    if (MapType == mtReplace) Element.Clear();
  }

  // The field element with the item number in the first segment that has it
  // (empty or not), when it holds at least one repetition; nullptr otherwise.
  static const TCommonHL7FieldElement* FindPresent(const THL7Message& Message, int32_t ItemNumber);
  // The element with the tag in the item, created when missing; nullptr only
  // for a tag the dictionary does not know.
  static TDataElement* FindOrAddElement(TDicomDataset& Item, uint32_t Tag);
  // Item index of a sequence, empty items appended until it exists. Raises the
  // data model's exception when the element is no sequence.
  static TDicomDataset* ItemAt(TDataElement& Sequence, int Index);
  // Value of a component: its non-empty subcomponents joined by one blank; "" when missing.
  static std::string ComponentValue(const THL7Field& Repetition, int Component1Based);
  // Subcomponent of a component, both 1-based; "" when missing.
  static std::string SubComponentValue(const THL7Component& Component, int Sub1Based);

  // Adds the DICOM person name of an XPN repetition (WithID false) or of an
  // XCN repetition (WithID true: component 1 is the ID) to the target.
  static void AddPersonName(const THL7Field& Repetition, TDataElement& Target, bool WithID);
  // The walk of the name mappers: no field gives false; mtUpdate empties the
  // target when the field holds a repetition; every repetition with at least
  // MinComponents components that Keep accepts (all when Keep is nullptr) adds
  // its name. True when a name was added.
  static bool AddFieldNames(const TCommonHL7FieldElement* Field, TDataElement& Target, THL7MapType MapType,
                            bool WithID, int MinComponents, bool (*Keep)(const THL7Field&) = nullptr);
  // Adds a person name from its HL7 parts; a degree is appended to the suffix
  // after one blank.
  static void AddPersonNameParts(TDataElement& Target, const std::string& Family, const std::string& Given,
                                 const std::string& Middle, const std::string& Suffix, const std::string& Prefix,
                                 const std::string& Degree);
  // Code Value, Code Meaning and Coding Scheme Designator from CE.1 to CE.3 (at
  // least 3 components), or with Alternate from CE.4 to CE.6 (at least 6).
  static void FillCodeItem(const THL7Field& Repetition, TDicomDataset& Item, bool Alternate);
  // A coded value held in the subcomponents of one component (CWE inside CX.9, CX.10).
  static void FillCodeItemFromComponent(const THL7Component& Component, TDicomDataset& Item);
  // Local Namespace Entity ID, Universal Entity ID and its type from an HD held
  // in the subcomponents of one component.
  static void FillHierarchicDesignator(const THL7Component& Component, TDicomDataset& Item);
  // An Issuer of Patient ID Qualifiers item from a CX repetition (CX.4 parts 2
  // and 3, CX.5, CX.6, CX.9, CX.10).
  static void FillIssuerQualifiers(const THL7Field& Repetition, TDicomDataset& Item);
};

// The field element with the item number in the segment when it holds at
// least one repetition; nullptr otherwise.
const TCommonHL7FieldElement* FindPresentInSegment(const THL7Segment& Segment, int32_t ItemNumber);
// Value of a 1-based component of a repetition: its non-empty subcomponents
// joined by one blank; "" when the repetition lacks it.
std::string HL7ComponentValue(const THL7Field& Repetition, int Component1Based);

// Creates a mapper of one class through its parameterless constructor.
using THL7ToDCMElementMapperClass = std::unique_ptr<THL7ToDCMElementMapper> (*)();

template <class T>
std::unique_ptr<THL7ToDCMElementMapper> CreateHL7ToDCMMapper() {
  return std::make_unique<T>();
}

// A target as a tag path: the first tag is the mapper's Tag, the further ones
// lead into the first item of each sequence on the way.
using THL7TagPath = std::vector<uint32_t>;

// Reads a rule's tag text: "(", ")", "," and "." are removed, the rest is split
// at "_" and each piece read as eight hex digits (another length gives tag 0).
// "(0040,0100)_(0040,0001)" gives {0x00400100, 0x00400001}.
THL7TagPath ParseHL7TagPath(const std::string& Text);

// "direct": the value of a field (whole repetition or one component) of each
// repetition, added as text. The source is a field by item number (version-1
// rules, default set: the first segment whose field is not empty) or by
// segment, occurrence and field position (version-2 rules).
class THL7ToDCMDirectMapper : public THL7ToDCMElementMapper {
 public:
  THL7ToDCMDirectMapper() { Name = "direct"; }
  // The default set's form: a plain target.
  THL7ToDCMDirectMapper(uint32_t ATag, int32_t AItemNumber, int32_t AComponent);

  // Version-1 configuration: target path, item number and component.
  void ConfigureByItem(const THL7TagPath& Path, int32_t AItemNumber, int32_t AComponent);
  // Version-2 configuration: target path, segment ID, occurrence, field position, component.
  void ConfigureBySegment(const THL7TagPath& Path, const std::string& ASegmentID, int32_t ASegmentIndex,
                          int32_t AField, int32_t AComponent);

  bool Map(const THL7Message& Message, TDataElement& Element, THL7MapType MapType) const override;

  int32_t ItemNumber = 0;  // 0 for version-2 rules
  int32_t Component = 0;   // 1-based; 0 = the whole repetition
  std::string SegmentID;   // empty: the source is looked up by item number
  int32_t SegmentIndex = 1;
  int32_t Field = 0;
  THL7TagPath TagPath;  // the tags after Tag

 protected:
  // The version-2 source: field Field of the SegmentIndex-th segment SegmentID;
  // nullptr when there is no such segment or field. A Field below 1 raises
  // std::out_of_range.
  const TCommonHL7FieldElement* FindSegmentField(const THL7Message& Message) const;
  const TCommonHL7FieldElement* FindSource(const THL7Message& Message, bool NonEmptyOnly) const;
  // The element the tag path leads to from Element; nullptr when an item on
  // the way lacks the named element.
  TDataElement* ResolveTarget(TDataElement& Element) const;
  // The steps the configurable mappers share: checks the tag, resolves the
  // target, applies mtReplace, finds the source and, when it holds a
  // repetition, applies mtUpdate. nullptr (map reports false) when there is no
  // target or no source with a repetition.
  const TCommonHL7FieldElement* BeginMap(const THL7Message& Message, TDataElement& Element, THL7MapType MapType,
                                         bool NonEmptyOnly, TDataElement*& Target) const;
  // False when the repetition lacks the wanted component.
  bool RepetitionValue(const THL7Field& Repetition, std::string& Value) const;
};

// "datetime": an HL7 TS value, written by the target's VR (DA and AS the date,
// DT the date and time, TM the time of day; a date without time gives no TM).
class THl7ToDCMDateTimeMapper : public THL7ToDCMDirectMapper {
 public:
  THl7ToDCMDateTimeMapper() { Name = "datetime"; }
  THl7ToDCMDateTimeMapper(uint32_t ATag, int32_t AItemNumber, int32_t AComponent)
      : THL7ToDCMDirectMapper(ATag, AItemNumber, AComponent) {
    Name = "datetime";
  }
  bool Map(const THL7Message& Message, TDataElement& Element, THL7MapType MapType) const override;
};

// "name": a person name from each XPN repetition.
class THL7ToDCMNameMapper : public THL7ToDCMDirectMapper {
 public:
  THL7ToDCMNameMapper() { Name = "name"; }
  THL7ToDCMNameMapper(uint32_t ATag, int32_t AItemNumber) : THL7ToDCMDirectMapper(ATag, AItemNumber, 0) {
    Name = "name";
  }
  bool Map(const THL7Message& Message, TDataElement& Element, THL7MapType MapType) const override;

 protected:
  virtual bool WithID() const { return false; }
};

// "namewithid": a person name from each XCN repetition (ID first).
class THL7ToDCMNameWithIDMapper : public THL7ToDCMNameMapper {
 public:
  THL7ToDCMNameWithIDMapper() { Name = "namewithid"; }
  THL7ToDCMNameWithIDMapper(uint32_t ATag, int32_t AItemNumber) : THL7ToDCMNameMapper(ATag, AItemNumber) {
    Name = "namewithid";
  }

 protected:
  bool WithID() const override { return true; }
};

}  // namespace vexo
