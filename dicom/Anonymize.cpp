#include "dicom/Anonymize.h"

#include <algorithm>
#include <mutex>
#include <random>
#include <set>

#include "dicom/Charset.h"
#include "dicom/FileDicomDataset.h"
#include "dicom/SequenceElement.h"
#include "dicom/Uid.h"
#include "server/base/StrUtils.h"

namespace vexo {

namespace {

constexpr uint32_t kPatientName = 0x00100010;
constexpr uint32_t kPatientID = 0x00100020;
constexpr uint32_t kIssuerOfPatientID = 0x00100021;
constexpr uint32_t kIssuerQualifiers = 0x00100024;
constexpr uint32_t kBirthDate = 0x00100030;
constexpr uint32_t kOtherPatientIDs = 0x00101000;
constexpr uint32_t kOtherPatientIDsSequence = 0x00101002;
constexpr uint32_t kSOPInstanceUID = 0x00080018;

// Birth dates are moved back by 0 to this many days from today.
constexpr int kBirthDateSpan = 21900;

const std::vector<uint32_t> kReplacedTags = {kPatientName, kPatientID, kBirthDate};

const std::vector<uint32_t> kNewUIDTags = {0x00080014, 0x00080018, 0x00081155, 0x0020000D, 0x0020000E,
                                           0x00200052, 0x0040A124, 0x00880140, 0x30060024, 0x300600C2};

const std::vector<uint32_t> kRemovedTags = {
    0x00080050, 0x00080080, 0x00080081, 0x00080090, 0x00080092, 0x00080094, 0x00081010, 0x00081030,
    0x0008103E, 0x00081040, 0x00081048, 0x00081050, 0x00081060, 0x00081070, 0x00081080, 0x00082111,
    0x00100032, 0x00100040, 0x00101000, 0x00101001, 0x00101010, 0x00101020, 0x00101030, 0x00101040,
    0x00101090, 0x00102154, 0x00102160, 0x00102180, 0x001021B0, 0x00104000, 0x00181000, 0x00181030,
    0x00200010, 0x00200200, 0x00204000, 0x001021C0, 0x00400275, 0x0040A730};

int RandomDays() {
  static std::mutex lock;
  static std::mt19937 generator{std::random_device{}()};
  std::lock_guard<std::mutex> guard(lock);
  return std::uniform_int_distribution<int>(0, kBirthDateSpan - 1)(generator);
}

void AnonymizeLevel(TDicomDataset& dataset) {
  int i = 0;
  while (i < dataset.GetCount()) {
    TDataElement* element = dataset.GetElement(i);
    if (IsTagInList(*element, kReplacedTags)) {
      element->Clear();
      if (element->GetTag() == kPatientName) {
        element->AddString(kAnonymousPatientName);
      } else if (element->GetTag() == kPatientID) {
        element->AddString(CreatePatientID());
      } else {
        element->AddDateTime(static_cast<double>(static_cast<int64_t>(NowLocal())) - RandomDays());
      }
    } else if (IsTagInList(*element, kNewUIDTags)) {
      element->Clear();
      const std::string uid = CreateUID();
      element->AddString(uid);
      if (element->GetTag() == kSOPInstanceUID) {
        if (auto* file = dynamic_cast<TFileDicomDataset*>(&dataset)) file->SetSOPInstanceUID(uid);
      }
    } else if (IsTagInList(*element, kRemovedTags)) {
      dataset.RemoveElement(element);
      continue;
    } else if (auto* seq = dynamic_cast<TSequenceDataElement*>(element)) {
      for (auto& item : seq->Items) AnonymizeLevel(*item);
    }
    ++i;
  }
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
    TDataElement* uid = dataset.FindElement(kSOPInstanceUID);
    if (uid != nullptr && uid->GetCount() > 0) file->SetSOPInstanceUID(uid->GetAsString(0));
  }
}

TArrayOfPatientID GetPatientIDList(TDicomDataset& dataset) {
  const TDicomCharsets charsets = GetDatasetCharsets(dataset);
  auto text = [&](TDataElement* element, int index) {
    return Trim(DecodeDicomText(element->GetAsString(index), element->GetVR(), charsets));
  };
  auto firstText = [&](TDicomDataset& ds, uint32_t tag) {
    TDataElement* element = ds.FindElement(tag);
    return element != nullptr && element->GetCount() > 0 ? text(element, 0) : std::string();
  };
  TArrayOfPatientID list;
  if (TDataElement* id = dataset.FindElement(kPatientID); id != nullptr && id->GetCount() > 0) {
    list.push_back({text(id, 0), firstText(dataset, kIssuerOfPatientID)});
  }
  if (TDataElement* others = dataset.FindElement(kOtherPatientIDs)) {
    for (int i = 0; i < others->GetCount(); ++i) list.push_back({text(others, i), std::string()});
  }
  if (auto* seq = dynamic_cast<TSequenceDataElement*>(dataset.FindElement(kOtherPatientIDsSequence))) {
    for (auto& item : seq->Items) {
      TDataElement* id = item->FindElement(kPatientID);
      if (id == nullptr || id->GetCount() == 0) continue;
      list.push_back({text(id, 0), firstText(*item, kIssuerOfPatientID)});
    }
  }
  return list;
}

void MergePatientIDs(TDicomDataset& target, TDicomDataset& source) {
  std::set<std::string> known;
  for (const TDICOMPatID& id : GetPatientIDList(target)) known.insert(id.PatientID + id.IssuerOfPatientID);

  TDataElement* targetSeq = nullptr;
  // A new item of the target's Other Patient IDs Sequence when key is new and
  // not empty; nullptr otherwise.
  auto newItem = [&](const std::string& key) -> TDicomDataset* {
    if (key.empty() || !known.insert(key).second) return nullptr;
    if (targetSeq == nullptr) targetSeq = target.FindElement(kOtherPatientIDsSequence);
    if (targetSeq == nullptr) targetSeq = target.AddNewElement(kOtherPatientIDsSequence);
    auto* item = new TDicomDataset();
    targetSeq->AddItem(item);
    return item;
  };

  if (TDicomDataset* item =
          newItem(FirstValue(source, kPatientID) + FirstValue(source, kIssuerOfPatientID))) {
    for (uint32_t tag : {kPatientID, kIssuerOfPatientID, kIssuerQualifiers}) {
      if (TDataElement* element = source.FindElement(tag)) item->AddElement(element->Clone());
    }
  }
  if (TDataElement* others = source.FindElement(kOtherPatientIDs)) {
    for (int i = 0; i < others->GetCount(); ++i) {
      const std::string value = others->GetAsString(i);
      if (TDicomDataset* item = newItem(value)) item->AddNewElement(kPatientID)->AddString(value);
    }
  }
  if (auto* seq = dynamic_cast<TSequenceDataElement*>(source.FindElement(kOtherPatientIDsSequence))) {
    for (auto& sourceItem : seq->Items) {
      TDicomDataset* item = newItem(FirstValue(*sourceItem, kPatientID) + FirstValue(*sourceItem, kIssuerOfPatientID));
      if (item == nullptr) continue;
      for (int i = 0; i < sourceItem->GetCount(); ++i) item->AddElement(sourceItem->GetElement(i)->Clone());
    }
  }
}

}  // namespace vexo
