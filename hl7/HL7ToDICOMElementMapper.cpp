/*
 * Copies values from HL7 fields into DICOM elements. Each mapper's Map starts with BeginMap, which
 * checks the tag, finds the target element and the source field and clears old values as the map
 * type asks; Map then walks the field's repetitions and adds one value for each that qualifies.
 * The direct mapper copies text, the datetime mapper converts by the target's VR and the name
 * mapper builds person names. The static helpers fill sequence items for codes, identifiers and
 * issuers.
 */
#include "hl7/HL7ToDICOMElementMapper.h"

#include <stdexcept>

#include "dicom/DicomHelpers.h"
#include "dicom/DicomTags.h"
#include "dicom/PersonName.h"
#include "dicom/SequenceElement.h"
#include "hl7/HL7DateTime.h"
#include "hl7/HL7Exception.h"

namespace vexo {

// Throws for a mapper class that does not override it.
bool THL7ToDCMElementMapper::Map(const THL7Message&, TDataElement&, THL7MapType) const {
  throw EHL7Exception("Abstract error");
}

void THL7ToDCMElementMapper::CheckTag(const TDataElement& Element) const {
  if (Element.GetTag() != Tag) throw EHL7DatasetException("Wrong dicom element tag.");
}

// A field without repetitions counts as absent, so a caller may read repetition 0 of a non-null
// result.
const TCommonHL7FieldElement* THL7ToDCMElementMapper::FindPresent(const THL7Message& Message, int32_t ItemNumber) {
  const TCommonHL7FieldElement* field = Message.FindFieldElement(ItemNumber, false);
  return field && field->GetRepetitionCount() > 0 ? field : nullptr;
}

// An existing element is returned with its values, so an AddString on the result adds to them.
TDataElement* THL7ToDCMElementMapper::FindOrAddElement(TDicomDataset& Item, uint32_t ATag) {
  if (TDataElement* element = Item.FindElement(ATag)) return element;
  return Item.AddNewElement(ATag);
}

// Fills the gap up to Index with empty items: index 2 on an empty sequence creates three.
TDicomDataset* THL7ToDCMElementMapper::ItemAt(TDataElement& Sequence, int Index) {
  while (Sequence.GetCount() <= Index) Sequence.AddItem(new TDicomDataset());
  return Sequence.GetItem(Index);
}

// Components count from 1, as in HL7 field notation; one that is not there gives an empty string,
// not an error.
std::string HL7ComponentValue(const THL7Field& Repetition, int Component1Based) {
  const THL7Component* component = Repetition.GetComponent(Component1Based - 1);
  return component ? component->GetValue() : std::string();
}

// Like FindPresent, but limited to one segment, for messages in which the same segment occurs
// several times.
const TCommonHL7FieldElement* FindPresentInSegment(const THL7Segment& Segment, int32_t ItemNumber) {
  const TCommonHL7FieldElement* field = Segment.FindFieldElement(ItemNumber);
  return field && field->GetRepetitionCount() > 0 ? field : nullptr;
}

std::string THL7ToDCMElementMapper::ComponentValue(const THL7Field& Repetition, int Component1Based) {
  return HL7ComponentValue(Repetition, Component1Based);
}

// Sub1Based starts at 1; a number past the last subcomponent gives an empty string.
std::string THL7ToDCMElementMapper::SubComponentValue(const THL7Component& Component, int Sub1Based) {
  return Sub1Based <= Component.GetSubComponentCount() ? Component.GetSubComponent(Sub1Based - 1) : std::string();
}

// With an ID in front the name parts move up by one: in "12^Doe^John" the family name is component
// 2, in "Doe^John" component 1.
void THL7ToDCMElementMapper::AddPersonName(const THL7Field& Repetition, TDataElement& Target, bool WithID) {
  const int o = WithID ? 1 : 0;
  AddPersonNameParts(Target, ComponentValue(Repetition, o + 1), ComponentValue(Repetition, o + 2),
                     ComponentValue(Repetition, o + 3), ComponentValue(Repetition, o + 4),
                     ComponentValue(Repetition, o + 5), ComponentValue(Repetition, o + 6));
}

// Adds one name for each repetition that has MinComponents and passes Keep, and returns true only
// if at least one was added. Only mtUpdate clears here, and it does so before the repetitions are
// filtered; for mtReplace the caller has to clear the target.
bool THL7ToDCMElementMapper::AddFieldNames(const TCommonHL7FieldElement* Field, TDataElement& Target,
                                           THL7MapType MapType, bool WithID, int MinComponents,
                                           bool (*Keep)(const THL7Field&)) {
  if (!Field) return false;
  if (MapType == mtUpdate && Field->GetRepetitionCount() > 0) Target.Clear();
  bool result = false;
  for (int r = 0; r < Field->GetRepetitionCount(); ++r) {
    const THL7Field& repetition = *Field->GetRepetition(r);
    if (repetition.GetComponentCount() < MinComponents || (Keep && !Keep(repetition))) continue;
    AddPersonName(repetition, Target, WithID);
    result = true;
  }
  return result;
}

void THL7ToDCMElementMapper::AddPersonNameParts(TDataElement& Target, const std::string& Family,
                                                const std::string& Given, const std::string& Middle,
                                                const std::string& Suffix, const std::string& Prefix,
                                                const std::string& Degree) {
  std::string suffix = Suffix;
  // A DICOM name has a single suffix part, so the degree is joined to it: "Jr" and "MD" become "Jr
  // MD".
  if (!Degree.empty()) suffix = suffix.empty() ? Degree : suffix + " " + Degree;
  // The prefix goes before the suffix here, the reverse of the order in which the parts arrive
  // from HL7.
  Target.AddString(JoinPersonName(Family, Given, Middle, Prefix, suffix));
}

// Takes components 1 to 3, or 4 to 6 for the alternate code, as code, text and coding scheme. It
// is all or nothing: with fewer components the item stays as it was.
void THL7ToDCMElementMapper::FillCodeItem(const THL7Field& Repetition, TDicomDataset& Item, bool Alternate) {
  if (Repetition.GetComponentCount() < (Alternate ? 6 : 3)) return;
  const int b = Alternate ? 3 : 0;
  // In the order of the HL7 components, where the meaning comes before the scheme.
  const uint32_t tags[3] = {tagCodeValue, tagCodeMeaning, tagCodingSchemeDesignator};
  for (int i = 0; i < 3; ++i) FindOrAddElement(Item, tags[i])->AddString(ComponentValue(Repetition, b + i + 1));
}

// The same triple one level down, in subcomponents; the seventh, when there is one, is the version
// of the coding scheme.
void THL7ToDCMElementMapper::FillCodeItemFromComponent(const THL7Component& Component, TDicomDataset& Item) {
  if (Component.GetSubComponentCount() < 3) return;
  FindOrAddElement(Item, tagCodeValue)->AddString(Component.GetSubComponent(0));
  FindOrAddElement(Item, tagCodeMeaning)->AddString(Component.GetSubComponent(1));
  FindOrAddElement(Item, tagCodingSchemeDesignator)->AddString(Component.GetSubComponent(2));
  if (Component.GetSubComponentCount() >= 7)
    FindOrAddElement(Item, tagCodingSchemeVersion)->AddString(Component.GetSubComponent(6));
}

void THL7ToDCMElementMapper::FillHierarchicDesignator(const THL7Component& Component, TDicomDataset& Item) {
  const uint32_t tags[3] = {tagLocalNamespaceEntityID, tagUniversalEntityID, tagUniversalEntityIDType};
  // Stops at the last subcomponent there is, so a designator with only a namespace adds only that
  // element.
  for (int i = 0; i < 3 && i < Component.GetSubComponentCount(); ++i)
    FindOrAddElement(Item, tags[i])->AddString(Component.GetSubComponent(i));
}

// Reads components 4, 5, 6, 9 and 10, each only if the repetition is long enough, which also makes
// the dereferenced components certain to exist. From component 4, "HOSP&1.2.3&ISO" gives the
// universal ID 1.2.3 and its type ISO; the name in front is not written here.
void THL7ToDCMElementMapper::FillIssuerQualifiers(const THL7Field& Repetition, TDicomDataset& Item) {
  const int count = Repetition.GetComponentCount();
  if (count >= 4) {
    const THL7Component& authority = *Repetition.GetComponent(3);
    if (authority.GetSubComponentCount() >= 2)
      FindOrAddElement(Item, tagUniversalEntityID)->AddString(authority.GetSubComponent(1));
    if (authority.GetSubComponentCount() >= 3)
      FindOrAddElement(Item, tagUniversalEntityIDType)->AddString(authority.GetSubComponent(2));
  }
  if (count >= 5) FindOrAddElement(Item, tagIdentifierTypeCode)->AddString(ComponentValue(Repetition, 5));
  if (count >= 6)
    FillHierarchicDesignator(*Repetition.GetComponent(5), *ItemAt(*FindOrAddElement(Item, tagAssigningFacilitySequence), 0));
  if (count >= 9)
    FillCodeItemFromComponent(*Repetition.GetComponent(8),
                              *ItemAt(*FindOrAddElement(Item, tagAssigningJurisdictionCodeSequence), 0));
  if (count >= 10)
    FillCodeItemFromComponent(*Repetition.GetComponent(9),
                              *ItemAt(*FindOrAddElement(Item, tagAssigningAgencyOrDepartmentCodeSequence), 0));
}

// Turns "(0040,0100)_(0040,0007)" into two tags, outermost first: the punctuation is dropped and
// '_' separates the steps. The loop adds a tag before it looks for the end, so the path has at
// least one entry even for empty text.
THL7TagPath ParseHL7TagPath(const std::string& Text) {
  std::string cleaned;
  for (char c : Text)
    if (c != '(' && c != ')' && c != ',' && c != '.') cleaned += c;
  THL7TagPath path;
  std::string_view rest = cleaned;
  while (true) {
    const size_t p = rest.find('_');
    path.push_back(HexToTag(rest.substr(0, p)));
    if (p == std::string_view::npos) break;
    rest.remove_prefix(p + 1);
  }
  return path;
}

// ---- "direct" ----

THL7ToDCMDirectMapper::THL7ToDCMDirectMapper(uint32_t ATag, int32_t AItemNumber, int32_t AComponent)
    : ItemNumber(AItemNumber), Component(AComponent) {
  Name = "direct";
  Tag = ATag;
}

// The first tag of the path is the element Map is called with; the others lead down into its
// sequences. SegmentID is cleared because FindSource searches by segment whenever it is set.
void THL7ToDCMDirectMapper::ConfigureByItem(const THL7TagPath& Path, int32_t AItemNumber, int32_t AComponent) {
  Tag = Path.empty() ? 0 : Path.front();
  TagPath.assign(Path.begin() + (Path.empty() ? 0 : 1), Path.end());
  ItemNumber = AItemNumber;
  Component = AComponent;
  SegmentID.clear();
  SegmentIndex = 1;
  Field = 0;
}

void THL7ToDCMDirectMapper::ConfigureBySegment(const THL7TagPath& Path, const std::string& ASegmentID,
                                               int32_t ASegmentIndex, int32_t AField, int32_t AComponent) {
  // Goes first, because it resets the segment members that are set below.
  ConfigureByItem(Path, 0, AComponent);
  SegmentID = ASegmentID;
  SegmentIndex = ASegmentIndex;
  Field = AField;
}

const TCommonHL7FieldElement* THL7ToDCMDirectMapper::FindSegmentField(const THL7Message& Message) const {
  int seen = 0;
  for (int i = 0; i < Message.GetSegmentCount(); ++i) {
    const THL7Segment& segment = Message.GetSegment(i);
    // SegmentIndex counts from 1 and only among segments with this ID, as the || skips the
    // increment for others. With index 2, the segments PID, OBX, OBX give the last one.
    if (segment.GetSegmentID() != SegmentID || ++seen < SegmentIndex) continue;
    if (Field > segment.GetFieldElementCount()) return nullptr;
    return &segment.GetFieldElementByPosition(Field);  // a Field below 1 raises std::out_of_range
  }
  return nullptr;
}

const TCommonHL7FieldElement* THL7ToDCMDirectMapper::FindSource(const THL7Message& Message, bool NonEmptyOnly) const {
  if (!SegmentID.empty()) return FindSegmentField(Message);
  return Message.FindFieldElement(ItemNumber, NonEmptyOnly);
}

// Walks TagPath through the first item of each sequence and gives null when that item lacks the
// next tag. A step is passed over while the current element is not a sequence or has no items.
TDataElement* THL7ToDCMDirectMapper::ResolveTarget(TDataElement& Element) const {
  TDataElement* current = &Element;
  for (uint32_t step : TagPath) {
    auto* sequence = dynamic_cast<TSequenceDataElement*>(current);
    if (!sequence || sequence->GetCount() == 0) continue;
    current = sequence->GetItem(0)->FindElement(step);
    if (!current) return nullptr;
  }
  return current;
}

// A Component of 0 or less selects the whole repetition. False means that the repetition is too
// short, and Value is then left unchanged.
bool THL7ToDCMDirectMapper::RepetitionValue(const THL7Field& Repetition, std::string& Value) const {
  if (Component <= 0) {
    Value = Repetition.GetValue();
    return true;
  }
  if (Repetition.GetComponentCount() < Component) return false;
  Value = ComponentValue(Repetition, Component);
  return true;
}

// Returns null when there is nothing to map, so that a caller can return false at once; Target is
// valid whenever the result is not null.
const TCommonHL7FieldElement* THL7ToDCMDirectMapper::BeginMap(const THL7Message& Message, TDataElement& Element,
                                                              THL7MapType MapType, bool NonEmptyOnly,
                                                              TDataElement*& Target) const {
  CheckTag(Element);
  Target = ResolveTarget(Element);
  if (!Target) return nullptr;
  // mtReplace clears before the source is looked up, so a missing field empties the element.
  // mtUpdate clears only once a source is found, so a missing field keeps the old value.
  if (MapType == mtReplace) Target->Clear();
  const TCommonHL7FieldElement* source = FindSource(Message, NonEmptyOnly);
  if (!source || source->GetRepetitionCount() == 0) return nullptr;
  if (MapType == mtUpdate) Target->Clear();
  return source;
}

bool THL7ToDCMDirectMapper::Map(const THL7Message& Message, TDataElement& Element, THL7MapType MapType) const {
  TDataElement* target = nullptr;
  const TCommonHL7FieldElement* source = BeginMap(Message, Element, MapType, true, target);
  if (!source) return false;
  std::string value;
  // Each repetition becomes a value of its own; one without the chosen component is skipped, and
  // the result is still true.
  for (int r = 0; r < source->GetRepetitionCount(); ++r)
    if (RepetitionValue(*source->GetRepetition(r), value)) target->AddString(value);
  return true;
}

// ---- "datetime" ----

bool THl7ToDCMDateTimeMapper::Map(const THL7Message& Message, TDataElement& Element, THL7MapType MapType) const {
  TDataElement* target = nullptr;
  const TCommonHL7FieldElement* source = BeginMap(Message, Element, MapType, false, target);
  if (!source) return false;
  std::string value;
  for (int r = 0; r < source->GetRepetitionCount(); ++r) {
    if (!RepetitionValue(*source->GetRepetition(r), value) || value.empty()) continue;
    const TDateTime dt = HL7TSToDateTime(value, false);
    // The target's VR decides which part is kept: from "20240315123005" a DA element gets the
    // date, a TM element the time and a DT element both. Other VRs get no value.
    switch (target->GetVR()) {
      case VR_DA:
      case VR_AS:
        target->AddDateTime(DateOf(dt));
        break;
      case VR_DT:
        target->AddDateTime(dt);
        break;
      case VR_TM:
        if (DateOf(dt) != 0 && TimeOf(dt) == 0) break;  // a date without a time gives no time
        target->AddDateTime(TimeOf(dt));
        break;
      default:
        break;
    }
  }
  return true;
}

// ---- "name", "namewithid" ----

bool THL7ToDCMNameMapper::Map(const THL7Message& Message, TDataElement& Element, THL7MapType MapType) const {
  TDataElement* target = nullptr;
  const TCommonHL7FieldElement* source = BeginMap(Message, Element, MapType, false, target);
  // Passes mtAdd because BeginMap has already done the clearing. The minimum of 1 skips
  // repetitions without components, so the result is false when no name was added.
  return source && AddFieldNames(source, *target, mtAdd, WithID(), 1);
}

}  // namespace vexo
