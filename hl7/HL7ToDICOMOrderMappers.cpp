/*
 * Fills the order and scheduling elements of a data set from ORC, OBR and SCH fields: who entered
 * the order, procedure and reason codes, the scheduled step, the priority and the accession
 * number. Each Map first prepares the target element, then finds its source by HL7 item number and
 * writes values or sequence items. The Map methods are const and keep their working data in
 * locals, which lets threads share the mappers. Two of the mappers write to the same sequence, one
 * the performing physician, the other the timing, codes and IDs of the step.
 */
#include "hl7/HL7ToDICOMOrderMappers.h"

#include "dicom/DicomTags.h"
#include "hl7/HL7DateTime.h"
#include "base/StrUtils.h"

namespace vexo {

namespace {

// These are HL7 item numbers, which name a field across segments: 221 is the timing in ORC and in
// OBR. A search of the whole message cannot ask for one of the two, so the step mapper searches a
// single segment at a time.
constexpr int32_t kOrdItemQuantityTiming = 221;      // ORC-7, OBR-27
constexpr int32_t kOrdItemEnteredBy = 224;           // ORC-10
constexpr int32_t kOrdItemServiceIdentifier = 238;   // OBR-4
constexpr int32_t kOrdItemPlacerField1 = 251;        // OBR-18
constexpr int32_t kOrdItemFillerField1 = 253;        // OBR-20
constexpr int32_t kOrdItemServSectID = 257;          // OBR-24
constexpr int32_t kOrdItemReasonForStudy = 263;      // OBR-31
constexpr int32_t kOrdItemTechnician = 266;          // OBR-34
constexpr int32_t kOrdItemFillerAppointmentID = 861;  // SCH-2

// The first subcomponent of a component (the time of a TS), "" when missing.
std::string OrdFirstSubComponent(const THL7Field& repetition, int component1Based) {
  // Callers count components from 1 as HL7 does, GetComponent from 0, so 4 reads index 3.
  const THL7Component* component = repetition.GetComponent(component1Based - 1);
  return component && component->GetSubComponentCount() > 0 ? component->GetSubComponent(0) : std::string();
}

}  // namespace

THL7ToDCMEnteredByMapper::THL7ToDCMEnteredByMapper() {
  Name = "enteredby";
  Tag = tagOrderEnteredBy;
}

bool THL7ToDCMEnteredByMapper::Map(const THL7Message& Message, TDataElement& Element, THL7MapType MapType) const {
  BeginBuiltInMap(Element, MapType);
  // E1^Entry^Eve in ORC-10 ends up as Entry^Eve: the leading ID does not become part of the name.
  return AddFieldNames(Message.FindFieldElement(kOrdItemEnteredBy, false), Element, MapType, true, 3);
}

// Base for code sequences filled from one field. The derived classes pass name, tag and source
// item from parameterless constructors, the form the registry works with.
THL7ToDCMCodeSequenceMapper::THL7ToDCMCodeSequenceMapper(const char* AName, uint32_t ATag, int32_t AItemNumber)
    : SourceItem(AItemNumber) {
  Name = AName;
  Tag = ATag;
}

bool THL7ToDCMCodeSequenceMapper::Map(const THL7Message& Message, TDataElement& Element, THL7MapType MapType) const {
  BeginBuiltInMap(Element, MapType);
  const TCommonHL7FieldElement* field = Message.FindFieldElement(SourceItem, false);
  if (!field) return false;
  for (int r = 0; r < field->GetRepetitionCount(); ++r) {
    TDicomDataset* item = ItemAt(Element, r);
    // Repetition r belongs to item r. With mtUpdate the item is emptied first, so attributes of
    // the old code cannot stay beside the new one; items past the last repetition are not touched
    // by this loop.
    if (MapType == mtUpdate) item->Clear();
    FillCodeItem(*field->GetRepetition(r), *item, false);
  }
  // The presence of the field counts, not whether a repetition held a code.
  return field->GetRepetitionCount() > 0;
}

THL7ToDCMReasonForRequestedProcedureCodeSequenceMapper::THL7ToDCMReasonForRequestedProcedureCodeSequenceMapper()
    : THL7ToDCMCodeSequenceMapper("reasonforrequestedprocedurecodesequence", tagReasonForRequestedProcedureCodeSequence,
                                  kOrdItemReasonForStudy) {}

THL7ToDCMRequestedProcedureMapper::THL7ToDCMRequestedProcedureMapper()
    : THL7ToDCMCodeSequenceMapper("requestedprocedure", tagRequestedProcedureCodeSequence, kOrdItemServiceIdentifier) {}

THL7ToDCMScheduledProcedureStepSequenceMapper::THL7ToDCMScheduledProcedureStepSequenceMapper() {
  Name = "scheduledprocedurestepsequence";
  Tag = tagScheduledProcedureStepSequence;
}

bool THL7ToDCMScheduledProcedureStepSequenceMapper::Map(const THL7Message& Message, TDataElement& Element,
                                                        THL7MapType MapType) const {
  BeginBuiltInMap(Element, MapType);
  const TCommonHL7FieldElement* field = Message.FindFieldElement(kOrdItemTechnician, false);
  if (!field) return false;
  bool result = false;
  for (int r = 0; r < field->GetRepetitionCount(); ++r) {
    const THL7Component* name = field->GetRepetition(r)->GetComponent(0);
    // A skipped repetition still uses up its number, so a later name stays at its own item: the
    // third goes to item 2 even if the second is empty.
    if (!name || name->GetSubComponentCount() == 0) continue;
    TDicomDataset* item = ItemAt(Element, r);
    // Empties the whole item, including values another mapper wrote there, so with mtUpdate the
    // order of the mappers for this sequence matters.
    if (MapType == mtUpdate) item->Clear();
    // The person sits in the subcomponents of the first component. In T1&Tech&Tom the ID T1 is
    // passed over, Tech becomes the family name and Tom the given name.
    AddPersonNameParts(*FindOrAddElement(*item, tagScheduledPerformingPhysicianName), SubComponentValue(*name, 2),
                       SubComponentValue(*name, 3), SubComponentValue(*name, 4), SubComponentValue(*name, 5),
                       SubComponentValue(*name, 6), SubComponentValue(*name, 7));
    result = true;
  }
  return result;
}

THL7ToDCMScheduledProcedureStepMapper::THL7ToDCMScheduledProcedureStepMapper() {
  Name = "scheduledprocedurestep";
  Tag = tagScheduledProcedureStepSequence;
}

namespace {

// Writes TQ.4 (start) and TQ.5 (end) of a Quantity/Timing repetition into the
// step item; true when the repetition held a start.
bool MapStepTiming(const THL7Field& timing, TDicomDataset& step, THL7MapType mapType, bool& result) {
  auto write = [&](const std::string& text, uint32_t dateTag, uint32_t timeTag) {
    const TDateTime dt = HL7TSToDateTime(text, true);
    TDataElement* date = step.FindElement(dateTag);
    if (!date) date = step.AddNewElement(dateTag);
    TDataElement* time = step.FindElement(timeTag);
    if (!time) time = step.AddNewElement(timeTag);
    // mtReplace drops the old values; the other map types append to what the elements hold.
    if (mapType == mtReplace) {
      date->Clear();
      time->Clear();
    }
    date->AddDateTime(DateOf(dt));
    // A date with time 0 is taken as having no time: 202401050830 fills both elements, 20240105
    // the date alone. Midnight cannot be told from a missing time and is left out too.
    if (!(DateOf(dt) != 0 && TimeOf(dt) == 0)) time->AddDateTime(TimeOf(dt));
    result = true;
  };
  bool gaveStart = false;
  const std::string start = OrdFirstSubComponent(timing, 4);
  if (timing.GetComponentCount() >= 4 && !start.empty()) {
    write(start, tagScheduledProcedureStepStartDate, tagScheduledProcedureStepStartTime);
    gaveStart = true;
  }
  // An end sets result but not the return value, so a timing with an end and no start counts as a
  // find, yet lets the caller go on to the next segment.
  const std::string end = OrdFirstSubComponent(timing, 5);
  if (timing.GetComponentCount() >= 5 && !end.empty())
    write(end, tagScheduledProcedureStepEndDate, tagScheduledProcedureStepEndTime);
  return gaveStart;
}

}  // namespace

bool THL7ToDCMScheduledProcedureStepMapper::Map(const THL7Message& Message, TDataElement& Element,
                                                THL7MapType MapType) const {
  CheckTag(Element);
  // Clears the values inside the items and does not remove the items, so the elements a prepared
  // step item holds stay in place.
  if (MapType == mtReplace)
    for (int i = 0; i < Element.GetCount(); ++i) {
      TDicomDataset& item = *Element.GetItem(i);
      for (int e = 0; e < item.GetCount(); ++e) item.GetElement(e)->Clear();
    }
  // One step is written, in item 0, however many OBR segments the message has.
  TDicomDataset& step = *ItemAt(Element, 0);
  bool result = false;
  const THL7Segment* obr = Message.FindSegment("OBR");
  if (obr) {
    if (const TCommonHL7FieldElement* service = obr->FindFieldElement(kOrdItemServiceIdentifier)) {
      for (int r = 0; r < service->GetRepetitionCount(); ++r) {
        const THL7Field& repetition = *service->GetRepetition(r);
        TDicomDataset* protocol = ItemAt(*FindOrAddElement(step, tagScheduledProtocolCodeSequence), r);
        if (MapType == mtUpdate) protocol->Clear();
        // With true the code comes from the second half of OBR-4: CT123^CT Head^LOCAL^HD01^Head
        // protocol gives HD01 here, while the requested procedure mapper passes false and gets
        // CT123.
        FillCodeItem(repetition, *protocol, true);
        if (repetition.GetComponentCount() < 5) continue;
        const std::string text = ComponentValue(repetition, 5);
        TDataElement& description = *FindOrAddElement(step, tagScheduledProcedureStepDescription);
        // mtUpdate overwrites value r where there is one; otherwise the text is appended, so
        // several repetitions give several descriptions.
        if (MapType == mtUpdate && description.GetCount() > r)
          description.SetAsString(r, text);
        else
          description.AddString(text);
        result = true;
      }
    }
    const std::pair<int32_t, uint32_t> plain[2] = {{kOrdItemServSectID, tagScheduledStationAETitle},
                                                   {kOrdItemFillerField1, tagScheduledProcedureStepID}};
    for (const auto& [item, tag] : plain) {
      const TCommonHL7FieldElement* field = FindPresentInSegment(*obr, item);
      if (!field) continue;
      TDataElement& target = *FindOrAddElement(step, tag);
      if (MapType == mtReplace) target.Clear();
      // Takes the first repetition alone; further ones in OBR-24 or OBR-20 are ignored.
      target.AddString(field->GetRepetition(0)->GetValue());
      result = true;
    }
  }
  // OBR comes first, and ORC is asked when OBR gave no start. With the same start in both, going
  // on after OBR would append the date a second time under mtAdd. obr may be null here, and ORC
  // alone can then supply the timing.
  const THL7Segment* const timingSources[2] = {obr, Message.FindSegment("ORC")};
  for (const THL7Segment* segment : timingSources) {
    if (!segment) continue;
    const TCommonHL7FieldElement* timing = FindPresentInSegment(*segment, kOrdItemQuantityTiming);
    if (timing && MapStepTiming(*timing->GetRepetition(0), step, MapType, result)) break;
  }
  return result;
}

THL7ToDCMRequestedProcedurePriorityMapper::THL7ToDCMRequestedProcedurePriorityMapper() {
  Name = "requestedprocedurepriority";
  Tag = tagRequestedProcedurePriority;
}

bool THL7ToDCMRequestedProcedurePriorityMapper::Map(const THL7Message& Message, TDataElement& Element,
                                                    THL7MapType MapType) const {
  BeginBuiltInMap(Element, MapType);
  const TCommonHL7FieldElement* field = Message.FindFieldElement(kOrdItemQuantityTiming, false);
  if (!field) return false;
  for (int r = 0; r < field->GetRepetitionCount(); ++r) {
    const THL7Field& repetition = *field->GetRepetition(r);
    // The priority is the sixth component: ^^^202401050830^^S gives S and so STAT. Shorter
    // repetitions are passed over.
    if (repetition.GetComponentCount() < 6) continue;
    const std::string code = UpperCase(ComponentValue(repetition, 6));
    const char* value = code == "S"                               ? "STAT"
                        : code == "A" || code == "P" || code == "C" ? "HIGH"
                        : code == "R"                             ? "ROUTINE"
                        : code == "T"                             ? "MEDIUM"
                                                                  : nullptr;
    // A code outside the table adds nothing, though the result is still true because the field was
    // there.
    if (value) Element.AddString(value);
  }
  return field->GetRepetitionCount() > 0;
}

THL7ToDCMAccessionNumberMapper::THL7ToDCMAccessionNumberMapper() {
  Name = "accessionnumber";
  Tag = tagAccessionNumber;
}

bool THL7ToDCMAccessionNumberMapper::Map(const THL7Message& Message, TDataElement& Element, THL7MapType MapType) const {
  BeginBuiltInMap(Element, MapType);
  // OBR-18 wins; SCH-2 is the fallback for messages without it.
  const TCommonHL7FieldElement* source = FindPresent(Message, kOrdItemPlacerField1);
  if (!source) source = FindPresent(Message, kOrdItemFillerAppointmentID);
  if (!source) return false;
  // Comes after the source check, so an update message without an accession number returns before
  // this Clear.
  if (MapType == mtUpdate) Element.Clear();
  for (int r = 0; r < source->GetRepetitionCount(); ++r) Element.AddString(source->GetRepetition(r)->GetValue());
  return true;
}

}  // namespace vexo
