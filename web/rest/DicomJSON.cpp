#include "web/rest/DicomJSON.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "dicom/BinaryElements.h"
#include "dicom/Charset.h"
#include "dicom/DicomTags.h"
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

// A text value in UTF-8. Plain ASCII (no escape sequence) reads the same in
// every set and is passed over the converter.
std::string JSONText(const std::string& value, TValueRep vr, const TDicomCharsets& charsets) {
  const bool ascii = std::all_of(value.begin(), value.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x80 && c != '\x1b';
  });
  return ascii ? value : DecodeDicomText(value, vr, charsets);
}

// The values every form writes alike; false for SQ and the bulk VRs. Texts are
// decoded from the data set's character sets into UTF-8, the text of JSON.
bool AddCommonValue(TDataElement& element, int index, const TDicomCharsets& charsets, TJsonObject& values) {
  const TValueRep vr = element.GetVR();
  if (IsIntegerVR(vr))
    values.push_back(element.GetAsInteger(index));
  else if (IsFloatVR(vr))
    values.push_back(element.GetAsFloat(index));
  else if (IsDateTimeVR(vr))
    values.push_back(DicomJSONDateTimeText(element, index));
  else if (vr == VR_PN)
    values.push_back(TJsonObject{{"Alphabetic", JSONText(element.GetAsString(index), vr, charsets)}});
  else if (vr == VR_SQ || IsBulkVR(vr))
    return false;
  else
    values.push_back(JSONText(element.GetAsString(index), vr, charsets));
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

// (0008,0005) as written: every text goes out in UTF-8, whatever the stored sets.
TJsonObject CharsetMember() {
  return TJsonObject{{"vr", "CS"}, {"Value", TJsonObject::array({"ISO_IR 192"})}};
}

// The character sets of an item: its own (0008,0005) where it has one, else
// those of the data set around it.
TDicomCharsets ItemCharsets(TDicomDataset& item, const TDicomCharsets& outer) {
  TDataElement* own = item.FindElement(tagSpecificCharacterSet);
  return own != nullptr && own->GetCount() > 0 ? BuildCharsetsWithDefault(own) : outer;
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

std::string TMetaDicomJSONList::AsJSON() const {
  // Texts were decoded to UTF-8; bytes that are still no UTF-8 (a value of a VR
  // without a character set) become U+FFFD instead of failing the answer.
  return array_.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void TMetaDicomJSONList::DatasetToJSON(TDicomDataset& dataset, TJsonObject& object, bool nested) {
  DatasetToJSON(dataset, GetDatasetCharsets(dataset), object, nested);
}

void TMetaDicomJSONList::DatasetToJSON(TDicomDataset& dataset, const TDicomCharsets& charsets, TJsonObject& object,
                                       bool nested) {
  const std::string sopInstanceUID = FirstSOPInstanceUID(dataset);
  for (int i = 0; i < dataset.GetCount(); ++i) {
    TDataElement& element = *dataset.GetElement(i);
    const int count = element.GetCount();
    if (count == 0) continue;
    const std::string tag = TagToHex(element.Header.Tag);
    const TValueRep vr = element.GetVR();
    TJsonObject member{{"vr", std::string(ValueRepNames[vr])}};
    if (element.Header.Tag == tagSpecificCharacterSet) {
      member = CharsetMember();
    } else if (IsBulkVR(vr) && nested) {
      // The bulk data handler names an element by the instance and a top-level
      // tag only, so bytes inside a sequence item travel inline.
      member["InlineBinary"] = ElementBase64(element);
    } else if (IsBulkVR(vr)) {
      member["BulkDataURI"] = "bulkdata/" + sopInstanceUID + "/" + tag;
    } else {
      TJsonObject values = TJsonObject::array();
      for (int v = 0; v < count; ++v) {
        if (AddCommonValue(element, v, charsets, values)) continue;
        TJsonObject item = TJsonObject::object();
        if (TDicomDataset* itemSet = element.GetItem(v))
          DatasetToJSON(*itemSet, ItemCharsets(*itemSet, charsets), item, true);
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
  // As the metadata form: never a failed answer for bytes that are no UTF-8.
  return array.dump(-1, ' ', false, TJsonObject::error_handler_t::replace);
}

void TDICOMJSONRESTComunication::DatasetToJSON(TDicomDataset& dataset, TJsonObject& object) {
  const TDicomCharsets charsets = GetDatasetCharsets(dataset);
  for (int i = 0; i < dataset.GetCount(); ++i) {
    TDataElement& element = *dataset.GetElement(i);
    const TValueRep vr = element.GetVR();
    if (element.Header.Tag == tagSpecificCharacterSet && element.GetCount() > 0) {
      object[TagToHex(element.Header.Tag)] = CharsetMember();
      continue;
    }
    TJsonObject values = TJsonObject::array();
    for (int v = 0; v < element.GetCount(); ++v) {
      if (AddCommonValue(element, v, charsets, values)) continue;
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
