#pragma once
// The DICOM JSON model of the DICOMweb service: one JSON object per data set,
// one member per element keyed by its tag as eight hexadecimal digits, with the
// element's VR and its values.
//
// Two forms: the metadata form (bulk data as a relative URI "bulkdata/<SOP
// Instance UID>/<tag>" for top-level elements, inline base64 "InlineBinary"
// inside sequence items, sequences as nested objects, elements without values
// left out) and the search form (every element with a "Value" array, OB, OD,
// OF, OL and OW values inline as base64, sequences as their text).
//
// Every text value is written in UTF-8, decoded from the data set's Specific
// Character Set (code extensions included); (0008,0005) is written as
// "ISO_IR 192" then. Bytes that still are no UTF-8 become U+FFFD.
//
// Dates and times are texts made from the element's own values by VR: DA
// "YYYYMMDD", TM "hh:nn:ss" (also at midnight), DT "YYYYMMDD hh:nn:ss" (also at
// midnight), AS the age text as stored ("045Y"). AT values are JSON numbers (the
// 32-bit tag), PN values carry the whole value as "Alphabetic".
#include <string>

#include <nlohmann/json.hpp>

#include "dicom/Charset.h"
#include "dicom/DataElement.h"
#include "base/DateTime.h"
#include "web/rest/RESTComunication.h"

namespace vexo {

class TDatasetList;
class TDicomDataset;

// "YYYYMMDD" for a whole day, "hh:nn:ss" for a time of day on day 0, else
// "YYYYMMDD hh:nn:ss". Only for values whose VR is unknown: a TM at midnight
// reads as a date here, so the writers use DicomJSONDateTimeText.
std::string DicomDateTimeToText(TDateTime value);
// Value index of a DA, TM, DT or AS element in the form its VR names.
std::string DicomJSONDateTimeText(TDataElement& element, int index);

// The metadata form: one object per added data set.
class TMetaDicomJSONList {
 public:
  // The data set is only read.
  void Add(TDicomDataset& dataset);
  std::string AsJSON() const;
  // nested: the data set is a sequence item (its bulk data is written inline).
  // Texts are decoded by the data set's (0008,0005) (an item's own where it
  // has one); the object's (0008,0005) is "ISO_IR 192".
  static void DatasetToJSON(TDicomDataset& dataset, nlohmann::ordered_json& object, bool nested = false);
  static void DatasetToJSON(TDicomDataset& dataset, const TDicomCharsets& charsets, nlohmann::ordered_json& object,
                            bool nested);

 private:
  nlohmann::ordered_json array_ = nlohmann::ordered_json::array();
};

// The encoder of the DICOMweb service: search results in the search form.
// Every other encoding is the base's empty text, so failures carry their
// status alone.
class TDICOMJSONRESTComunication : public TRESTComunication {
 public:
  // A JSON array with one object per data set, in list order.
  std::string EncodeDicomDatasetList(const TDatasetList& datasets);
  static void DatasetToJSON(TDicomDataset& dataset, nlohmann::ordered_json& object);
};

}  // namespace vexo
