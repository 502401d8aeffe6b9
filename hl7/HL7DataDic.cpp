/*
 * Builds two lookup dictionaries from static row tables and defines the name, code and text arrays
 * that the enums index. Each constructor copies its rows into a vector, then fills a hash index
 * with pointers into that vector, so the dictionary owns whatever a lookup returns. The segment
 * dictionary yields item numbers, which a caller passes to the field dictionary to get the
 * definitions.
 */
#include "hl7/HL7DataDic.h"

#include <cstdio>

#include "hl7/HL7DictionaryTable.h"

namespace vexo {

// Matched to THL7DataType purely by position: a dropped entry would still compile, shifting later
// names and leaving the last one empty.
const std::array<std::string_view, kHL7DataTypeCount> HL7DataTypeNames = {
    "XCN", "CE",  "TS",  "ID",  "NM",  "ST",  "XAD", "SI",  "XON", "DR",  "IS",  "PL",  "DT",     "SCV",
    "EI",  "RI",  "XTN", "CP",  "HD",  "CQ",  "CCD", "CX",  "CWE", "CNE", "ED",  "FT",  "XPN",    "PLN",
    "TX",  "TQ",  "QIP", "ELD", "ERL", "JCC", "FC",  "MO",  "AUI", "RMC", "PTA", "DDI", "MOP",    "DTN",
    "ICD", "VH",  "VARIES", "MSG", "PT", "VID", "SPS", "MOC", "PRL", "EIP", "NDL", "RFR", "DLT", "DLN",
    "SPD", "PIP", "DLD", "VR",  "SRT", "RCD", "LA2", "LA1", "NA",  "SN",  "DIN", "RPT", "TM",     "PPN",
    "UVC", "OCD", "OSP", "QSC", "DTM", "RP"};

// Indexed by the enum member, not by the code itself: mecUnsupportedMessageType is 5, which
// selects 200 here and "Unsupported message type" in the texts below.
const std::array<int, kHL7MessageErrorCodeCount> HL7MessageErrorCodeValues = {
    0, 100, 101, 102, 103, 200, 201, 202, 203, 204, 205, 206, 207};
const std::array<std::string_view, kHL7MessageErrorCodeCount> HL7MessageErrorTexts = {
    "Message accepted",          "Segment sequence error",   "Required field missing",
    "Data type error",           "Table value not found",    "Unsupported message type",
    "Unsupported event code",    "Unsupported processing id", "Unsupported version id",
    "Unknown key identifier",    "Duplicate key identifier", "Application record locked",
    "Application internal error"};

const std::array<std::string_view, kHL7AcknowledgmentCodeCount> HL7AcknowledgmentCodeValues = {"AA", "AE",
                                                                                                "AR"};
const std::array<std::string_view, kHL7AcknowledgmentCodeCount> HL7AcknowledgmentCodeTexts = {
    "Application Accept", "Application Error", "Application Reject"};

THL7FieldDef::THL7FieldDef(std::string Name, int32_t ItemNumber, std::string SegmentID, int32_t SequenceNumber,
                           int32_t MaxLength, THL7DataType DataType, bool Repeatable, int32_t Table)
    : Name(std::move(Name)),
      ItemNumber(ItemNumber),
      SegmentID(std::move(SegmentID)),
      SequenceNumber(SequenceNumber),
      MaxLength(MaxLength),
      DataType(DataType),
      Repeatable(Repeatable),
      Table(Table) {}

THL7FieldDictionary::THL7FieldDictionary() {
  Defs.reserve(kHL7FieldRowCount);
  for (std::size_t i = 0; i < kHL7FieldRowCount; ++i) {
    const THL7FieldTableRow& r = kHL7FieldRows[i];
    Defs.emplace_back(r.Name, r.ItemNumber, r.SegmentID, r.SequenceNumber, r.MaxLength, r.DataType, r.Repeatable,
                      r.Table);
  }
  // The vector no longer grows, so the pointers stay valid; a later row replaces an earlier one.
  for (const THL7FieldDef& def : Defs) Index[ItemKey(def.ItemNumber)] = &def;
}

std::string THL7FieldDictionary::ItemKey(int32_t ItemNumber) {
  char buf[16];
  // The precision pads digits without counting a sign, so 692 gives "00692" and 123456 stays
  // whole. The longest int32_t takes 11 characters plus the terminator, which fits the buffer.
  std::snprintf(buf, sizeof buf, "%.5d", ItemNumber);
  return buf;
}

const THL7FieldDef* THL7FieldDictionary::Find(int32_t ItemNumber) const {
  auto it = Index.find(ItemKey(ItemNumber));
  return it == Index.end() ? nullptr : it->second;
}

THL7SegementDef::THL7SegementDef(std::string ID, std::vector<int32_t> ItemNumbers)
    : ID(std::move(ID)), ItemNumbers(std::move(ItemNumbers)) {}

THL7SegementDictionary::THL7SegementDictionary() {
  Defs.reserve(kHL7SegmentRowCount);
  for (std::size_t i = 0; i < kHL7SegmentRowCount; ++i) {
    const THL7SegmentTableRow& r = kHL7SegmentRows[i];
    std::vector<int32_t> items;
    items.reserve(r.Count);
    // First is an index into the field rows, so a segment's rows must be contiguous and in field
    // order: First 10 and Count 3 take rows 10, 11 and 12 as fields 1 to 3.
    for (int32_t f = r.First; f < r.First + r.Count; ++f) items.push_back(kHL7FieldRows[f].ItemNumber);
    Defs.emplace_back(r.ID, std::move(items));
  }
  // Keys are views of the ID strings inside Defs, so Defs must be complete before this loop. With
  // a duplicate ID, emplace keeps the first row, unlike the field index.
  for (const THL7SegementDef& def : Defs) Index.emplace(def.ID, &def);
}

const THL7SegementDef* THL7SegementDictionary::Find(std::string_view ID) const {
  auto it = Index.find(ID);
  return it == Index.end() ? nullptr : it->second;
}

const THL7FieldDictionary& HL7FieldDictionary() {
  // Concurrent first callers wait here until the constructor has finished.
  static const THL7FieldDictionary dictionary;
  return dictionary;
}

const THL7SegementDictionary& HL7SegmentDictionary() {
  // Construction reads the row tables directly, so either dictionary may be requested first.
  static const THL7SegementDictionary dictionary;
  return dictionary;
}

}  // namespace vexo
