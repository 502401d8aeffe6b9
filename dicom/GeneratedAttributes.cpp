/*
 * Keeps a record inside the data set of which attributes were generated, and answers later whether
 * a given one was. Marking appends an item to the Original Attributes Sequence; its Modified
 * Attributes Sequence lists the tags as empty elements, those of the procedure step one sequence
 * deeper. The query follows the same path down, so the two functions must agree on its shape.
 */
#include "dicom/GeneratedAttributes.h"

#include "dicom/DicomDataset.h"
#include "dicom/DicomTags.h"
#include "dicom/SequenceElement.h"

namespace vexo {

namespace {

constexpr const char* kCoerced = "COERCE";

// Null when the element is absent and also when it is not held as a sequence.
TSequenceDataElement* Sequence(TDicomDataset& dataset, uint32_t tag) {
  return dynamic_cast<TSequenceDataElement*>(dataset.FindElement(tag));
}

TSequenceDataElement* AddSequence(TDicomDataset& dataset, uint32_t tag) {
  // An existing sequence is reused, so records made earlier stay and the new one is added to them.
  if (TSequenceDataElement* found = Sequence(dataset, tag)) return found;
  return dynamic_cast<TSequenceDataElement*>(dataset.AddNewElement(tag));
}

void AddText(TDicomDataset& dataset, uint32_t tag, const std::string& value) {
  if (TDataElement* element = dataset.AddNewElement(tag)) element->AddString(value);
}

}  // namespace

void MarkGeneratedAttributes(TDicomDataset& dataset, const std::string& system, const std::vector<uint32_t>& tags,
                             const std::vector<uint32_t>& stepTags) {
  // With nothing to mark, no empty record is left in the data set.
  if (tags.empty() && stepTags.empty()) return;
  TSequenceDataElement* original = AddSequence(dataset, tagOriginalAttributesSequence);
  if (original == nullptr) return;
  auto* record = new TDicomDataset();
  original->AddItem(record);
  AddText(*record, tagModifyingSystem, system);
  AddText(*record, tagReasonForTheAttributeModification, kCoerced);
  auto* modified = dynamic_cast<TSequenceDataElement*>(record->AddNewElement(tagModifiedAttributesSequence));
  if (modified == nullptr) return;
  auto* before = new TDicomDataset();
  modified->AddItem(before);
  // No values are given: the query asks only whether the tag is present.
  for (uint32_t tag : tags) before->AddNewElement(tag);
  if (stepTags.empty()) return;
  auto* steps = dynamic_cast<TSequenceDataElement*>(before->AddNewElement(tagScheduledProcedureStepSequence));
  if (steps == nullptr) return;
  auto* step = new TDicomDataset();
  steps->AddItem(step);
  for (uint32_t tag : stepTags) step->AddNewElement(tag);
}

bool IsGeneratedAttribute(TDicomDataset& dataset, uint32_t tag, bool inStep) {
  TSequenceDataElement* original = Sequence(dataset, tagOriginalAttributesSequence);
  if (original == nullptr) return false;
  for (auto& record : original->Items) {
    TDataElement* reason = record->FindElement(tagReasonForTheAttributeModification);
    // Records made for another reason are passed over; the modifying system is not compared.
    if (reason == nullptr || reason->GetCount() == 0 || reason->GetAsString(0) != kCoerced) continue;
    TSequenceDataElement* modified = Sequence(*record, tagModifiedAttributesSequence);
    if (modified == nullptr) continue;
    for (auto& before : modified->Items) {
      if (!inStep) {
        if (before->FindElement(tag) != nullptr) return true;
        continue;
      }
      TSequenceDataElement* steps = Sequence(*before, tagScheduledProcedureStepSequence);
      // Looks at the first step item only, the one marking fills. A tag marked through tags alone
      // is therefore not found with inStep set.
      if (steps != nullptr && !steps->Items.empty() && steps->Items.front()->FindElement(tag) != nullptr) return true;
    }
  }
  return false;
}

}  // namespace vexo
