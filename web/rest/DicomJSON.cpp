#include "web/rest/DicomJSON.h"

#include <cmath>
#include <cstdio>

#include "dicom/BinaryElements.h"
#include "dicom/DicomDataset.h"
#include "dicom/DicomHelpers.h"
#include "dicom/FileDicomDataset.h"
#include "dicom/Stream.h"
#include "dicom/ValueRep.h"
#include "base/Crypto.h"

namespace vexo {

namespace {

using TJsonObject = nlohmann::ordered_json;

std::string JSONDatePart(TDateTime value) {
  const TCivilDate d = DecodeDate(value);
  char text[16];
  std::snprintf(text, sizeof text, "%04d%02d%02d", d.year, d.month, d.day);
  return text;
}

std::string JSONTimePart(TDateTime value) {
  const TCivilTime t = DecodeTime(value);
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", t.hour, t.minute, t.second);
  return text;
}

bool IsIntegerVR(TValueRep vr) {
  return vr == VR_AT || vr == VR_IS || vr == VR_SL || vr == VR_SS || vr == VR_UL || vr == VR_US;
}
bool IsFloatVR(TValueRep vr) { return vr == VR_DS || vr == VR_FL || vr == VR_FD; }
bool IsDateTimeVR(TValueRep vr) { return vr == VR_AS || vr == VR_DA || vr == VR_DT || vr == VR_TM; }
bool IsBulkVR(TValueRep vr) { return vr == VR_OB || vr == VR_OD || vr == VR_OF || vr == VR_OL || vr == VR_OW; }

// The values every form writes alike; false for PN, SQ and the bulk VRs.
bool AddCommonValue(TDataElement& element, int index, TJsonObject& values) {
  const TValueRep vr = element.GetVR();
  if (IsIntegerVR(vr))
    values.push_back(element.GetAsInteger(index));
  else if (IsFloatVR(vr))
    values.push_back(element.GetAsFloat(index));
  else if (IsDateTimeVR(vr))
    values.push_back(DicomJSONDateTimeText(element, index));
  else if (vr == VR_PN)
    values.push_back(TJsonObject{{"Alphabetic", element.GetAsString(index)}});
  else if (vr == VR_SQ || IsBulkVR(vr))
    return false;
  else
    values.push_back(element.GetAsString(index));
  return true;
}

std::string ValueBase64(TDataElement& element, int index) {
  if (auto* image = dynamic_cast<TImageDataElement*>(&element)) {
    const TBytes& fragment = image->Fragments.at(static_cast<size_t>(index));
    return Base64Encode(std::string_view(reinterpret_cast<const char*>(fragment.data()), fragment.size()));
  }
  TMemoryStream* bytes = element.GetAsStream(index);
  if (bytes == nullptr || bytes->GetSize() == 0) return std::string();
  return Base64Encode(
      std::string_view(reinterpret_cast<const char*>(bytes->Memory()), static_cast<size_t>(bytes->GetSize())));
}

// Every value's bytes in order (pixel data: its fragments as stored).
std::string ElementBase64(TDataElement& element) {
  std::string bytes;
  if (auto* image = dynamic_cast<TImageDataElement*>(&element)) {
    for (const TBytes& fragment : image->Fragments) bytes.append(fragment.begin(), fragment.end());
  } else {
    for (int v = 0; v < element.GetCount(); ++v)
      if (TMemoryStream* stream = element.GetAsStream(v))
        bytes.append(reinterpret_cast<const char*>(stream->Memory()), static_cast<size_t>(stream->GetSize()));
  }
  return Base64Encode(bytes);
}

std::string FirstSOPInstanceUID(TDicomDataset& dataset) {
  TDataElement* uid = dataset.FindElement(0x00080018);
  return uid != nullptr && uid->GetCount() > 0 ? uid->GetAsString(0) : std::string();
}

}  // namespace

std::string DicomDateTimeToText(TDateTime value) {
  const double days = std::floor(value);
  if (value == days) return JSONDatePart(value);
  if (days == 0) return JSONTimePart(value);
  return JSONDatePart(value) + " " + JSONTimePart(value);
}

std::string DicomJSONDateTimeText(TDataElement& element, int index) {
  switch (element.GetVR()) {
    case VR_DA: return JSONDatePart(element.GetAsDateTime(index));
    case VR_TM: return JSONTimePart(element.GetAsDateTime(index));
    case VR_DT: {
      const TDateTime value = element.GetAsDateTime(index);
      return JSONDatePart(value) + " " + JSONTimePart(value);
    }
    case VR_AS: return element.GetAsString(index);  // the age text, not a date
    default: return DicomDateTimeToText(element.GetAsDateTime(index));
  }
}

void TMetaDicomJSONList::Add(TDicomDataset& dataset) {
  TJsonObject object = TJsonObject::object();
  DatasetToJSON(dataset, object);
  array_.push_back(std::move(object));
}

void TMetaDicomJSONList::DatasetToJSON(TDicomDataset& dataset, TJsonObject& object, bool nested) {
  const std::string sopInstanceUID = FirstSOPInstanceUID(dataset);
  for (int i = 0; i < dataset.GetCount(); ++i) {
    TDataElement& element = *dataset.GetElement(i);
    const int count = element.GetCount();
    if (count == 0) continue;
    const std::string tag = TagToHex(element.Header.Tag);
    const TValueRep vr = element.GetVR();
    TJsonObject member{{"vr", std::string(ValueRepNames[vr])}};
    if (IsBulkVR(vr) && nested) {
      // The bulk data handler names an element by the instance and a top-level
      // tag only, so bytes inside a sequence item travel inline.
      member["InlineBinary"] = ElementBase64(element);
    } else if (IsBulkVR(vr)) {
      member["BulkDataURI"] = "bulkdata/" + sopInstanceUID + "/" + tag;
    } else {
      TJsonObject values = TJsonObject::array();
      for (int v = 0; v < count; ++v) {
        if (AddCommonValue(element, v, values)) continue;
        TJsonObject item = TJsonObject::object();
        if (TDicomDataset* itemSet = element.GetItem(v)) DatasetToJSON(*itemSet, item, true);
        values.push_back(std::move(item));
      }
      member["Value"] = std::move(values);
    }
    object[tag] = std::move(member);
  }
}

std::string TDICOMJSONRESTComunication::EncodeDicomDatasetList(const TDatasetList& datasets) {
  TJsonObject array = TJsonObject::array();
  for (int i = 0; i < datasets.GetCount(); ++i) {
    TJsonObject object = TJsonObject::object();
    DatasetToJSON(*datasets.GetItem(i), object);
    array.push_back(std::move(object));
  }
  return array.dump();
}

void TDICOMJSONRESTComunication::DatasetToJSON(TDicomDataset& dataset, TJsonObject& object) {
  for (int i = 0; i < dataset.GetCount(); ++i) {
    TDataElement& element = *dataset.GetElement(i);
    const TValueRep vr = element.GetVR();
    TJsonObject values = TJsonObject::array();
    for (int v = 0; v < element.GetCount(); ++v) {
      if (AddCommonValue(element, v, values)) continue;
      if (vr == VR_SQ) {
        values.push_back(element.GetAsString(v));
      } else {
        values.push_back(ValueBase64(element, v));
      }
    }
    object[TagToHex(element.Header.Tag)] = TJsonObject{{"vr", std::string(ValueRepNames[vr])}, {"Value", values}};
  }
}

}  // namespace vexo
