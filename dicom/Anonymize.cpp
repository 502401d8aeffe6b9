/*
 * Replaces, renews or strips the identifying elements of a DICOM data set in place, and gathers or
 * merges the patient IDs it carries. AnonymizeDataset hands the set to AnonymizeLevel, which picks
 * each element's fate from three tag lists and calls itself for the items of sequences.
 * GetPatientIDList reads the pairs of ID and issuer; MergePatientIDs uses it to learn which
 * identities a target already has before it clones new ones from a source. The only state kept
 * here between calls is the random generator behind the birth dates, guarded by a mutex.
 */
#include "dicom/Anonymize.h"

#include <algorithm>
#include <mutex>
#include <random>
#include <set>

#include "dicom/Charset.h"
#include "dicom/DicomTags.h"
#include "dicom/FileDicomDataset.h"
#include "dicom/SequenceElement.h"
#include "dicom/Uid.h"
#include "base/StrUtils.h"

namespace vexo {

namespace {

// Birth dates are moved back by 0 to this many days from today.
constexpr int kBirthDateSpan = 21900;

// AnonymizeLevel tells the name and the ID apart by tag and writes a date into whatever else
// stands here, so a further tag needs a branch of its own there.
const std::vector<uint32_t> kReplacedTags = {tagPatientName, tagPatientID, tagPatientBirthDate};

// Class UIDs are left out because they name a kind of object, not one instance; a fresh UID there
// would leave the object's type unknown.
const std::vector<uint32_t> kNewUIDTags = {tagInstanceCreatorUID,
                                           tagSOPInstanceUID,
                                           tagReferencedSOPInstanceUID,
                                           tagStudyInstanceUID,
                                           tagSeriesInstanceUID,
                                           tagFrameOfReferenceUID,
                                           tagUID,
                                           tagStorageMediaFileSetUID,
                                           tagReferencedFrameOfReferenceUID,
                                           tagRelatedFrameOfReferenceUID};

// Tested before the sequence branch of AnonymizeLevel, so the two sequences at the end go with
// their whole content instead of being searched item by item.
const std::vector<uint32_t> kRemovedTags = {tagAccessionNumber,
                                            tagInstitutionName,
                                            tagInstitutionAddress,
                                            tagReferringPhysicianName,
                                            tagReferringPhysicianAddress,
                                            tagReferringPhysicianTelephoneNumbers,
                                            tagStationName,
                                            tagStudyDescription,
                                            tagSeriesDescription,
                                            tagInstitutionalDepartmentName,
                                            tagPhysiciansOfRecord,
                                            tagPerformingPhysicianName,
                                            tagNameOfPhysiciansReadingStudy,
                                            tagOperatorsName,
                                            tagAdmittingDiagnosesDescription,
                                            tagDerivationDescription,
                                            tagPatientBirthTime,
                                            tagPatientSex,
                                            tagOtherPatientIDs,
                                            tagOtherPatientNames,
                                            tagPatientAge,
                                            tagPatientSize,
                                            tagPatientWeight,
                                            tagPatientAddress,
                                            tagMedicalRecordLocator,
                                            tagPatientTelephoneNumbers,
                                            tagEthnicGroup,
                                            tagOccupation,
                                            tagAdditionalPatientHistory,
                                            tagPatientComments,
                                            tagDeviceSerialNumber,
                                            tagProtocolName,
                                            tagStudyID,
                                            tagSynchronizationFrameOfReferenceUID,
                                            tagImageComments,
                                            tagPregnancyStatus,
                                            tagRequestAttributesSequence,
                                            tagContentSequence};

// Drawing a number changes the generator, which all threads share, hence the lock. The
// distribution includes both bounds, so the result runs from 0 to 21899.
int RandomDays() {
  static std::mutex lock;
  static std::mt19937 generator{std::random_device{}()};
  std::lock_guard<std::mutex> guard(lock);
  return std::uniform_int_distribution<int>(0, kBirthDateSpan - 1)(generator);
}

// Walks one level by index, because elements are removed while the loop runs. Elements that are
// absent are not added. One that is in none of the lists stays, but a sequence among them has its
// items treated the same way.
void AnonymizeLevel(TDicomDataset& dataset) {
  int i = 0;
  while (i < dataset.GetCount()) {
    TDataElement* element = dataset.GetElement(i);
    if (IsTagInList(*element, kReplacedTags)) {
      // Old values go first, so an element that held several values, or none, ends with exactly
      // one.
      element->Clear();
      if (element->GetTag() == tagPatientName) {
        element->AddString(kAnonymousPatientName);
      } else if (element->GetTag() == tagPatientID) {
        element->AddString(CreatePatientID());
      } else {
        // The cast cuts off the time of day and leaves a whole day to count back from: a draw of 0
        // gives today, 21899 the earliest possible date.
        element->AddDateTime(static_cast<double>(static_cast<int64_t>(NowLocal())) - RandomDays());
      }
    } else if (IsTagInList(*element, kNewUIDTags)) {
      element->Clear();
      const std::string uid = CreateUID();
      element->AddString(uid);
      // A file data set also holds this UID outside its elements, and the two must agree. The cast
      // gives null for a data set that is not a file's.
      if (element->GetTag() == tagSOPInstanceUID) {
        if (auto* file = dynamic_cast<TFileDicomDataset*>(&dataset)) file->SetSOPInstanceUID(uid);
      }
    } else if (IsTagInList(*element, kRemovedTags)) {
      // The next element moves up to index i, so the loop goes on without advancing; a step here
      // would skip it. The pointer must not be used after the removal.
      dataset.RemoveElement(element);
      continue;
    } else if (auto* seq = dynamic_cast<TSequenceDataElement*>(element)) {
      for (auto& item : seq->Items) AnonymizeLevel(*item);
    }
    ++i;
  }
}

// Whether the pairs give the identifier with an issuer.
bool GivenWithIssuer(const TArrayOfPatientID& pairs, const std::string& patientID) {
  // A pair with the same ID but an empty issuer does not count, so a plain value X1 stays listed
  // beside a sequence item X1 that has no issuer.
  return std::any_of(pairs.begin(), pairs.end(), [&](const TDICOMPatID& pair) {
    return pair.PatientID == patientID && !pair.IssuerOfPatientID.empty();
  });
}

// The first value of the element with the tag, "" when absent or without values.
std::string FirstValue(TDicomDataset& dataset, uint32_t tag) {
  TDataElement* element = dataset.FindElement(tag);
  return element != nullptr && element->GetCount() > 0 ? element->GetAsString(0) : std::string();
}

}  // namespace

bool IsTagInList(const TDataElement& element, const std::vector<uint32_t>& tags) {
  return std::find(tags.begin(), tags.end(), element.GetTag()) != tags.end();
}

void AnonymizeDataset(TDicomDataset& dataset) {
  AnonymizeLevel(dataset);
  if (auto* file = dynamic_cast<TFileDicomDataset*>(&dataset)) {
    // Read after the walk, when the element holds its new UID; read earlier, it would bring back
    // the old one.
    TDataElement* uid = dataset.FindElement(tagSOPInstanceUID);
    if (uid != nullptr && uid->GetCount() > 0) file->SetSOPInstanceUID(uid->GetAsString(0));
  }
}

TArrayOfPatientID GetPatientIDList(TDicomDataset& dataset) {
  // The character sets come from the outer data set and serve for the values of its sequence items
  // too.
  const TDicomCharsets charsets = GetDatasetCharsets(dataset);
  auto text = [&](TDataElement* element, int index) {
    return Trim(DecodeDicomText(element->GetAsString(index), element->GetVR(), charsets));
  };
  auto firstText = [&](TDicomDataset& ds, uint32_t tag) {
    TDataElement* element = ds.FindElement(tag);
    return element != nullptr && element->GetCount() > 0 ? text(element, 0) : std::string();
  };
  TArrayOfPatientID list;
  // An issuer without a Patient ID value gives no pair, whereas an ID that is an empty string
  // does.
  if (TDataElement* id = dataset.FindElement(tagPatientID); id != nullptr && id->GetCount() > 0) {
    list.push_back({text(id, 0), firstText(dataset, tagIssuerOfPatientID)});
  }
  // Gathered before the plain list is read, since that list is checked against these pairs, but
  // appended last to keep the order of the result.
  TArrayOfPatientID items;
  if (auto* seq = dynamic_cast<TSequenceDataElement*>(dataset.FindElement(tagOtherPatientIDsSequence))) {
    for (auto& item : seq->Items) {
      TDataElement* id = item->FindElement(tagPatientID);
      if (id == nullptr || id->GetCount() == 0) continue;
      items.push_back({text(id, 0), firstText(*item, tagIssuerOfPatientID)});
    }
  }
  if (TDataElement* others = dataset.FindElement(tagOtherPatientIDs)) {
    for (int i = 0; i < others->GetCount(); ++i) {
      const std::string value = text(others, i);
      // With plain values X1 and X2 and a sequence item X1 issued by OTHER, only X2 is added here;
      // X1 follows with its issuer.
      if (!GivenWithIssuer(items, value)) list.push_back({value, std::string()});
    }
  }
  list.insert(list.end(), items.begin(), items.end());
  return list;
}

// Offers the source's own ID, then its plain list, then its sequence items. The first to bring a
// key wins, so an item that repeats the source's own ID and issuer is not copied.
void MergePatientIDs(TDicomDataset& target, TDicomDataset& source, const TArrayOfPatientID& withheld) {
  std::set<std::string> known;
  for (const TDICOMPatID& id : GetPatientIDList(target)) known.insert(id.PatientID + id.IssuerOfPatientID);
  // Counting withheld identities as known keeps them out at all three places below without a
  // further test.
  for (const TDICOMPatID& id : withheld) known.insert(id.PatientID + id.IssuerOfPatientID);

  TDataElement* targetSeq = nullptr;
  // A new item of the target's Other Patient IDs Sequence when key is new and
  // not empty; nullptr otherwise.
  auto newItem = [&](const std::string& key) -> TDicomDataset* {
    // The insert both tests and records the key, so an identity that the source repeats is added
    // once.
    if (key.empty() || !known.insert(key).second) return nullptr;
    if (targetSeq == nullptr) targetSeq = target.FindElement(tagOtherPatientIDsSequence);
    // The sequence is created only when a first new item needs it; a merge that adds nothing
    // leaves no empty sequence in the target.
    if (targetSeq == nullptr) targetSeq = target.AddNewElement(tagOtherPatientIDsSequence);
    auto* item = new TDicomDataset();
    targetSeq->AddItem(item);
    return item;
  };

  if (TDicomDataset* item = newItem(FirstValue(source, tagPatientID) + FirstValue(source, tagIssuerOfPatientID))) {
    for (uint32_t tag : {tagPatientID, tagIssuerOfPatientID, tagIssuerOfPatientIDQualifiersSequence}) {
      // Clones keep the source intact. An issuer element without values is copied as well,
      // although it adds nothing to the key.
      if (TDataElement* element = source.FindElement(tag)) item->AddElement(element->Clone());
    }
  }
  if (TDataElement* others = source.FindElement(tagOtherPatientIDs)) {
    // A value the source's sequence gives with an issuer comes with that item below.
    TArrayOfPatientID sourceItems;
    if (auto* seq = dynamic_cast<TSequenceDataElement*>(source.FindElement(tagOtherPatientIDsSequence)))
      for (auto& sourceItem : seq->Items)
        sourceItems.push_back({FirstValue(*sourceItem, tagPatientID), FirstValue(*sourceItem, tagIssuerOfPatientID)});
    for (int i = 0; i < others->GetCount(); ++i) {
      const std::string value = others->GetAsString(i);
      if (GivenWithIssuer(sourceItems, value)) continue;
      // Without an issuer the bare value is the key, so A1H1 counts as known when the target has
      // ID A1 with issuer H1.
      if (TDicomDataset* item = newItem(value)) item->AddNewElement(tagPatientID)->AddString(value);
    }
  }
  if (auto* seq = dynamic_cast<TSequenceDataElement*>(source.FindElement(tagOtherPatientIDsSequence))) {
    for (auto& sourceItem : seq->Items) {
      TDicomDataset* item =
          newItem(FirstValue(*sourceItem, tagPatientID) + FirstValue(*sourceItem, tagIssuerOfPatientID));
      if (item == nullptr) continue;
      // All elements of the item are copied, not just ID and issuer, so details such as the type
      // of the ID come along.
      for (int i = 0; i < sourceItem->GetCount(); ++i) item->AddElement(sourceItem->GetElement(i)->Clone());
    }
  }
}

}  // namespace vexo
