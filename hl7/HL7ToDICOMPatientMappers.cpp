/*
 * Copies patient and visit fields of an HL7 message into single DICOM elements, one mapper class
 * per target. Constructors set the name and target tag; Map then prepares the element with
 * BeginBuiltInMap, looks up its source by item number, and writes the value or items. In mtUpdate,
 * stored content is touched only after a source field has been found, so a message that is silent
 * about a field leaves it alone. The identifier mappers share one source order, and the two
 * admission mappers share one source lookup, which keeps an identifier and its issuer on the same
 * field.
 */
#include "hl7/HL7ToDICOMPatientMappers.h"

#include <charconv>
#include <cmath>

#include "dicom/DicomTags.h"
#include "base/StrUtils.h"

namespace vexo {

namespace {

// HL7 item numbers, not positions: the lookups find a field by its number, and the remarks give
// the place it has in its segment.
constexpr int32_t kPatItemPatientID = 105;          // PID-2
constexpr int32_t kPatItemIdentifierList = 106;     // PID-3
constexpr int32_t kPatItemPatientName = 108;        // PID-5
constexpr int32_t kPatItemMothersMaidenName = 109;  // PID-6
constexpr int32_t kPatItemSex = 111;                // PID-8
constexpr int32_t kPatItemAccountNumber = 121;      // PID-18
constexpr int32_t kPatItemAmbulatoryStatus = 145;   // PV1-15
constexpr int32_t kPatItemVisitNumber = 149;        // PV1-19

// The identifier sources in the order they are tried.
constexpr int32_t kPatIdentifierSources[2] = {kPatItemIdentifierList, kPatItemPatientID};

// Writes a single-valued identifier: mtUpdate replaces the stored first value.
void WriteSingleValue(TDataElement& target, const std::string& value, THL7MapType mapType) {
  // SetAsString needs an existing value at index 0, hence the count test. An empty element takes
  // the AddString branch even in an update.
  if (mapType == mtUpdate && target.GetCount() > 0)
    target.SetAsString(0, value);
  else
    target.AddString(value);
}

// The admission source: PV1-19 when present, else PID-18 when present.
const TCommonHL7FieldElement* FindAdmissionSource(const THL7Message& message) {
  // A field can be found and still hold no repetition, so both are tested. Callers may therefore
  // read repetition 0 of a non-null result without checking. A PV1-19 of "^^^" counts as present
  // and keeps PID-18 from being tried.
  const TCommonHL7FieldElement* found = message.FindFieldElement(kPatItemVisitNumber, false);
  if (found && found->GetRepetitionCount() > 0) return found;
  found = message.FindFieldElement(kPatItemAccountNumber, false);
  return found && found->GetRepetitionCount() > 0 ? found : nullptr;
}

// A decimal number with a point, blanks around it allowed; nothing else.
bool ReadDecimal(std::string_view text, double& value) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
  if (text.empty()) return false;
  // The fixed format takes no exponent: in "7e1" reading stops at the "e", so the end test below
  // fails. from_chars ignores the locale, so the decimal separator is the point everywhere.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  // The whole text must be used up, which refuses "72 kg", and isfinite refuses "inf" and "nan",
  // which from_chars accepts. The output may have been written even when the result is false.
  return ec == std::errc() && end == text.data() + text.size() && std::isfinite(value);
}

}  // namespace

// ---- identifiers ----

THL7ToDCMPatIDMapper::THL7ToDCMPatIDMapper() {
  Name = "patid";
  Tag = tagPatientID;
}

bool THL7ToDCMPatIDMapper::Map(const THL7Message& Message, TDataElement& Element, THL7MapType MapType) const {
  // Must come before anything is added. The code below handles only mtUpdate itself, so whatever
  // another map type asks of the stored values has to be done by this call.
  BeginBuiltInMap(Element, MapType);
  for (int32_t item : kPatIdentifierSources) {
    const TCommonHL7FieldElement* field = FindPresent(Message, item);
    // An HL7 null ("") is a repetition without components. It is passed over here, so PID-2 gets
    // its turn, and an update with nothing else keeps the stored Patient ID.
    if (!field || field->GetRepetition(0)->GetComponentCount() == 0) continue;
    WriteSingleValue(Element, ComponentValue(*field->GetRepetition(0), 1), MapType);
    return true;
  }
  return false;
}

THL7ToDCMIssuerOfPatIDMapper::THL7ToDCMIssuerOfPatIDMapper() {
  Name = "issuerofpatid";
  Tag = tagIssuerOfPatientID;
}

bool THL7ToDCMIssuerOfPatIDMapper::Map(const THL7Message& Message, TDataElement& Element,
                                       THL7MapType MapType) const {
  BeginBuiltInMap(Element, MapType);
  for (int32_t item : kPatIdentifierSources) {
    const TCommonHL7FieldElement* field = FindPresent(Message, item);
    if (!field) continue;
    const THL7Field& first = *field->GetRepetition(0);
    // GetComponent counts from 0 and ComponentValue from 1, so index 3 is CX.4. The count tests
    // must come first because they guard the accesses after them. For PID-3 "12345" and PID-2
    // "777^^^OTHER" the first pass fails on the count and the second writes "OTHER".
    if (first.GetComponentCount() >= 4 && first.GetComponent(3)->GetSubComponentCount() >= 1) {
      WriteSingleValue(Element, first.GetComponent(3)->GetSubComponent(0), MapType);
      return true;
    }
    // A null tells an update to delete the issuer. The loop still goes on, so PID-2 can supply a
    // new one after the clearing.
    if (MapType == mtUpdate && first.IsNull()) Element.Clear();
  }
  return false;
}

THL7ToDCMIssuerOfPatIDQualifiersSequenceMapper::THL7ToDCMIssuerOfPatIDQualifiersSequenceMapper() {
  Name = "issuerofpatidqualifierssequence";
  Tag = tagIssuerOfPatientIDQualifiersSequence;
}

namespace {
// A CX repetition that carries more than the namespace of its assigning authority.
bool HasIssuerQualifiers(const THL7Field& repetition) {
  const int count = repetition.GetComponentCount();
  // "B2^^^H2" has only a namespace and gives false; "A1^^^H1&1.2.3&ISO" has three subcomponents in
  // CX.4 and gives true. A fifth component is enough by itself.
  return (count >= 4 && repetition.GetComponent(3)->GetSubComponentCount() >= 2) || count >= 5;
}
}  // namespace

bool THL7ToDCMIssuerOfPatIDQualifiersSequenceMapper::Map(const THL7Message& Message, TDataElement& Element,
                                                         THL7MapType MapType) const {
  BeginBuiltInMap(Element, MapType);
  for (int32_t item : kPatIdentifierSources) {
    const TCommonHL7FieldElement* field = FindPresent(Message, item);
    if (!field) continue;
    const THL7Field& first = *field->GetRepetition(0);
    if (HasIssuerQualifiers(first)) {
      // Clearing first makes ItemAt start a new item, so qualifiers of the former issuer cannot
      // mix with the new ones.
      if (MapType == mtUpdate) Element.Clear();
      FillIssuerQualifiers(first, *ItemAt(Element, 0));
      return true;
    }
    if (MapType == mtUpdate && first.IsNull()) Element.Clear();
  }
  return false;
}

THL7ToDCMOtherPatIDsMapper::THL7ToDCMOtherPatIDsMapper() {
  Name = "otherpatids";
  Tag = tagOtherPatientIDs;
}

bool THL7ToDCMOtherPatIDsMapper::Map(const THL7Message& Message, TDataElement& Element, THL7MapType MapType) const {
  BeginBuiltInMap(Element, MapType);
  const TCommonHL7FieldElement* field = FindPresent(Message, kPatItemIdentifierList);
  // Returns before the clearing below, so an update with a single identifier keeps the stored
  // list.
  if (!field || field->GetRepetitionCount() < 2) return false;
  if (MapType == mtUpdate) Element.Clear();
  bool result = false;
  // Starts at 1 because repetition 0 is the main identifier, which goes to Patient ID. "A1~B2~C3"
  // adds B2 and C3.
  for (int r = 1; r < field->GetRepetitionCount(); ++r) {
    const THL7Field& repetition = *field->GetRepetition(r);
    if (repetition.GetComponentCount() == 0) continue;
    Element.AddString(ComponentValue(repetition, 1));
    result = true;
  }
  return result;
}

THL7ToDCMOtherPatIDSequenceMapper::THL7ToDCMOtherPatIDSequenceMapper() {
  Name = "otherpatidsequence";
  Tag = tagOtherPatientIDsSequence;
}

// Values are added, not set, so the item must hold none of these elements' values beforehand.
// Elements are created only for parts that are there: "C3" yields a Patient ID and no issuer
// element.
void THL7ToDCMOtherPatIDSequenceMapper::FillOtherPatientIDItem(const THL7Field& Repetition, TDicomDataset& Item) {
  const int count = Repetition.GetComponentCount();
  if (count >= 1) FindOrAddElement(Item, tagPatientID)->AddString(SubComponentValue(*Repetition.GetComponent(0), 1));
  if (count >= 4 && Repetition.GetComponent(3)->GetSubComponentCount() >= 1)
    FindOrAddElement(Item, tagIssuerOfPatientID)->AddString(Repetition.GetComponent(3)->GetSubComponent(0));
  if (HasIssuerQualifiers(Repetition))
    FillIssuerQualifiers(Repetition, *ItemAt(*FindOrAddElement(Item, tagIssuerOfPatientIDQualifiersSequence), 0));
}

bool THL7ToDCMOtherPatIDSequenceMapper::Map(const THL7Message& Message, TDataElement& Element,
                                            THL7MapType MapType) const {
  BeginBuiltInMap(Element, MapType);
  const TCommonHL7FieldElement* list = FindPresent(Message, kPatItemIdentifierList);
  // Without PID-3 this is 0, and then neither the loop nor the PID-2 step below runs.
  const int n = list ? list->GetRepetitionCount() : 0;
  auto fill = [&](const THL7Field& repetition, int index) {
    if (MapType == mtUpdate) {
      // An update refreshes the item of the same identifier, or adds one: the items
      // other writers gave the patient (a stored object's identifier) stay.
      TDicomDataset given;
      // The scratch item is filled by the same function as the stored ones, so both sides of the
      // comparison have the same form.
      FillOtherPatientIDItem(repetition, given);
      auto first = [](TDicomDataset& item, uint32_t tag) {
        TDataElement* e = item.FindElement(tag);
        // A missing element and an element without values both read as an empty string, so two
        // items without an issuer can match.
        return e && e->GetCount() > 0 ? e->GetAsString(0) : std::string();
      };
      // The count serves as "not found" and, if it stays so, as the index at which ItemAt appends
      // a new item.
      int at = Element.GetCount();
      // Identifier and issuer must both agree, since the same number from two issuers means two
      // different identifiers.
      for (int i = 0; i < Element.GetCount(); ++i)
        if (first(*Element.GetItem(i), tagPatientID) == first(given, tagPatientID) &&
            first(*Element.GetItem(i), tagIssuerOfPatientID) == first(given, tagIssuerOfPatientID)) {
          at = i;
          break;
        }
      // else an item without an identifier (the data set's empty structure) takes it
      for (int i = 0; at == Element.GetCount() && i < Element.GetCount(); ++i)
        if (first(*Element.GetItem(i), tagPatientID).empty() &&
            first(*Element.GetItem(i), tagIssuerOfPatientID).empty())
          at = i;
      TDicomDataset* item = ItemAt(Element, at);
      // Needed because the fill adds values; without it a matched item would hold its identifier
      // twice.
      item->Clear();
      FillOtherPatientIDItem(repetition, *item);
      return;
    }
    FillOtherPatientIDItem(repetition, *ItemAt(Element, index));
  };
  // The index counts only outside mtUpdate. With three PID-3 repetitions, the second and third go
  // to items 0 and 1, and PID-2 follows at n - 1 = 2.
  for (int k = 1; k < n; ++k) fill(*list->GetRepetition(k), k - 1);
  if (n >= 1)
    if (const TCommonHL7FieldElement* pid2 = FindPresent(Message, kPatItemPatientID)) fill(*pid2->GetRepetition(0), n - 1);
  return true;
}

// ---- names ----

THL7ToDCMPatientsBirthNameMapper::THL7ToDCMPatientsBirthNameMapper() {
  Name = "patientsbirthname";
  Tag = tagPatientBirthName;
}

bool THL7ToDCMPatientsBirthNameMapper::Map(const THL7Message& Message, TDataElement& Element,
                                           THL7MapType MapType) const {
  BeginBuiltInMap(Element, MapType);
  // Only the repetitions of name type birth name (B) or maiden name (M).
  return AddFieldNames(Message.FindFieldElement(kPatItemPatientName, false), Element, MapType, false, 7,
                       [](const THL7Field& name) {
                         // XPN.7 is the name type code. It is compared exactly, so a lower-case
                         // "m" does not qualify. Of "Doe^Jane^^^^^L~Smith^Jane^^^^^M" only Smith
                         // is taken.
                         const std::string type = ComponentValue(name, 7);
                         return type == "B" || type == "M";
                       });
}

THL7ToDCMPatientsMothersBirthNameMapper::THL7ToDCMPatientsMothersBirthNameMapper() {
  Name = "patientsmothersbirthname";
  Tag = tagPatientMotherBirthName;
}

bool THL7ToDCMPatientsMothersBirthNameMapper::Map(const THL7Message& Message, TDataElement& Element,
                                                  THL7MapType MapType) const {
  BeginBuiltInMap(Element, MapType);
  // No filter is passed, so the name type of a PID-6 repetition plays no part.
  return AddFieldNames(Message.FindFieldElement(kPatItemMothersMaidenName, false), Element, MapType, false, 1);
}

// ---- demographics ----

THL7ToDCMPatSexMapper::THL7ToDCMPatSexMapper() {
  Name = "patsex";
  Tag = tagPatientSex;
}

bool THL7ToDCMPatSexMapper::Map(const THL7Message& Message, TDataElement& Element, THL7MapType MapType) const {
  BeginBuiltInMap(Element, MapType);
  const TCommonHL7FieldElement* field = FindPresent(Message, kPatItemSex);
  if (!field) return false;
  // Clears before the code is judged: an update with "U" empties the stored sex and then returns
  // false.
  if (MapType == mtUpdate) Element.Clear();
  std::string_view text;
  // The view below points into this string, so it must be a named variable that outlives the view.
  const std::string plain = field->GetRepetition(0)->GetValue();
  text = plain;
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
  // Only the first letter counts, so "female" gives F and " m" gives M. Blank text gives an empty
  // string, which the test below refuses.
  std::string value = UpperCase(std::string(text.substr(0, 1)));
  if (value == "A" || value == "N") value = "O";
  if (value != "M" && value != "F" && value != "O") return false;
  Element.AddString(value);
  return true;
}

// The two texts are kept as pointers, so they must outlive the mapper; the subclasses pass
// literals. They must also be upper case, because Map compares them with upper-cased message text.
THL7ToDCMObservationMapper::THL7ToDCMObservationMapper(const char* AName, uint32_t ATag, const char* AText,
                                                       const char* AUnit)
    : ObservationText(AText), Unit(AUnit) {
  Name = AName;
  Tag = ATag;
}

bool THL7ToDCMObservationMapper::Map(const THL7Message& Message, TDataElement& Element, THL7MapType MapType) const {
  constexpr int32_t kObservationIdentifier = 571, kObservationValue = 573, kUnits = 574;
  BeginBuiltInMap(Element, MapType);
  // Walks the segments itself because value, identifier and unit must come from the same OBX; a
  // lookup over the whole message would not tie them together.
  for (int s = 0; s < Message.GetSegmentCount(); ++s) {
    const THL7Segment& segment = Message.GetSegment(s);
    if (segment.GetSegmentID() != "OBX") continue;
    const TCommonHL7FieldElement* value = segment.FindFieldElement(kObservationValue);
    const TCommonHL7FieldElement* identifier = segment.FindFieldElement(kObservationIdentifier);
    const TCommonHL7FieldElement* units = segment.FindFieldElement(kUnits);
    if (!value || !identifier || !units || value->GetRepetitionCount() == 0 ||
        identifier->GetRepetitionCount() == 0 || units->GetRepetitionCount() == 0)
      continue;
    // The observation text is the second component of the identifier, so an identifier holding
    // only a code cannot match.
    if (identifier->GetRepetition(0)->GetComponentCount() < 2 || units->GetRepetition(0)->GetComponentCount() < 1)
      continue;
    // Units are compared, never converted: a weight in "lb" is skipped.
    if (UpperCase(ComponentValue(*identifier->GetRepetition(0), 2)) != ObservationText ||
        UpperCase(ComponentValue(*units->GetRepetition(0), 1)) != Unit)
      continue;
    // Done as soon as text and unit match, before the number is read. An update whose only
    // matching value is unreadable thus empties the element and returns false.
    if (MapType == mtUpdate) Element.Clear();
    double number = 0;
    if (!ReadDecimal(value->GetRepetition(0)->GetValue(), number)) continue;
    Element.AddFloat(number);
    return true;
  }
  return false;
}

THL7ToDCMPatWeightMapper::THL7ToDCMPatWeightMapper()
    : THL7ToDCMObservationMapper("patweight", tagPatientWeight, "BODY WEIGHT", "KG") {}

// The unit is metres, so a height sent in "cm" does not match.
THL7ToDCMPatHeightMapper::THL7ToDCMPatHeightMapper()
    : THL7ToDCMObservationMapper("patheight", tagPatientSize, "BODY HEIGHT", "M") {}

THL7ToDCMPregnancyStatusMapper::THL7ToDCMPregnancyStatusMapper() {
  Name = "pregnancystatus";
  Tag = tagPregnancyStatus;
}

bool THL7ToDCMPregnancyStatusMapper::Map(const THL7Message& Message, TDataElement& Element,
                                         THL7MapType MapType) const {
  BeginBuiltInMap(Element, MapType);
  const TCommonHL7FieldElement* field = FindPresent(Message, kPatItemAmbulatoryStatus);
  if (!field) return false;
  // A PV1-15 that is present without B6 empties the element in an update, and the result is false.
  if (MapType == mtUpdate) Element.Clear();
  bool result = false;
  for (int r = 0; r < field->GetRepetitionCount(); ++r) {
    // Compares the whole repetition, ignoring case, so B6 is found at any position among several
    // status codes.
    if (UpperCase(field->GetRepetition(r)->GetValue()) != "B6") continue;
    Element.AddInteger(3);  // definitely pregnant
    result = true;
  }
  return result;
}

// ---- visit ----

THL7ToDCMAdmissionIDMapper::THL7ToDCMAdmissionIDMapper() {
  Name = "admissionid";
  Tag = tagAdmissionID;
}

bool THL7ToDCMAdmissionIDMapper::Map(const THL7Message& Message, TDataElement& Element, THL7MapType MapType) const {
  BeginBuiltInMap(Element, MapType);
  const TCommonHL7FieldElement* source = FindAdmissionSource(Message);
  if (!source) return false;
  if (MapType == mtUpdate) Element.Clear();
  const std::string id = ComponentValue(*source->GetRepetition(0), 1);
  // A source such as "^^^" has no identifier. Nothing is added, yet the result is true because the
  // source was present.
  if (!id.empty()) Element.AddString(id);
  return true;
}

THL7ToDCMIssuerOfAdmissionIDMapper::THL7ToDCMIssuerOfAdmissionIDMapper() {
  Name = "issuerofadmissionid";
  Tag = tagIssuerOfAdmissionIDSequence;
}

bool THL7ToDCMIssuerOfAdmissionIDMapper::Map(const THL7Message& Message, TDataElement& Element,
                                             THL7MapType MapType) const {
  BeginBuiltInMap(Element, MapType);
  // The item is requested before the source is looked up, so the sequence has a first item even
  // when the result is false.
  TDicomDataset* item = ItemAt(Element, 0);
  const TCommonHL7FieldElement* source = FindAdmissionSource(Message);
  if (!source) return false;
  // An update empties the first item only; further items of the sequence stay.
  if (MapType == mtUpdate) item->Clear();
  const THL7Field& first = *source->GetRepetition(0);
  // With fewer than four components the item gets nothing, but the result is still true.
  if (first.GetComponentCount() >= 4) FillHierarchicDesignator(*first.GetComponent(3), *item);
  return true;
}

}  // namespace vexo
