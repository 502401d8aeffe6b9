#pragma once
// HL7 v2 field and segment dictionaries and the code tables the interface
// shares.
//
// The field dictionary describes every field by its item number (the HL7 data
// element number); the segment dictionary lists, per segment ID, the item
// numbers of its fields in field order. Both are built once, on first use of
// their accessor, and never change afterwards: any thread may read them
// without a lock, and the references they hand out stay valid for the life of
// the process.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vexo {

// HL7 data types; HL7DataTypeNames holds the code of each member in the same order.
enum THL7DataType {
  HL7DT_XCN, HL7DT_CE, HL7DT_TS, HL7DT_ID, HL7DT_NM, HL7DT_ST, HL7DT_XAD, HL7DT_SI, HL7DT_XON, HL7DT_DR,
  HL7DT_IS, HL7DT_PL, HL7DT_DT, HL7DT_SCV, HL7DT_EI, HL7DT_RI, HL7DT_XTN, HL7DT_CP, HL7DT_HD, HL7DT_CQ,
  HL7DT_CCD, HL7DT_CX, HL7DT_CWE, HL7DT_CNE, HL7DT_ED, HL7DT_FT, HL7DT_XPN, HL7DT_PLN, HL7DT_TX, HL7DT_TQ,
  HL7DT_QIP, HL7DT_ELD, HL7DT_ERL, HL7DT_JCC, HL7DT_FC, HL7DT_MO, HL7DT_AUI, HL7DT_RMC, HL7DT_PTA, HL7DT_DDI,
  HL7DT_MOP, HL7DT_DTN, HL7DT_ICD, HL7DT_VH, HL7DT_VARIES, HL7DT_MSG, HL7DT_PT, HL7DT_VID, HL7DT_SPS,
  HL7DT_MOC, HL7DT_PRL, HL7DT_EIP, HL7DT_NDL, HL7DT_RFR, HL7DT_DLT, HL7DT_DLN, HL7DT_SPD, HL7DT_PIP,
  HL7DT_DLD, HL7DT_VR, HL7DT_SRT, HL7DT_RCD, HL7DT_LA2, HL7DT_LA1, HL7DT_NA, HL7DT_SN, HL7DT_DIN, HL7DT_RPT,
  HL7DT_TM, HL7DT_PPN, HL7DT_UVC, HL7DT_OCD, HL7DT_OSP, HL7DT_QSC, HL7DT_DTM, HL7DT_RP
};
constexpr int kHL7DataTypeCount = HL7DT_RP + 1;
extern const std::array<std::string_view, kHL7DataTypeCount> HL7DataTypeNames;

// Message error condition codes (HL7 table 0357), as the acknowledgement builder writes them.
enum THL7MessageErrorCodes {
  mecMessageAccepted, mecSegmentSequenceError, mecRequiredFieldMissing, mecDataTypeError,
  mecTableValueNotFound, mecUnsupportedMessageType, mecUnsupportedEventCode, mecUnsupportedProcessingId,
  mecUnsupportedVersionId, mecUnknownKeyIdentifier, mecDuplicateKeyIdentifier, mecApplicationRecordLocked,
  mecApplicationInternalError
};
constexpr int kHL7MessageErrorCodeCount = mecApplicationInternalError + 1;
extern const std::array<int, kHL7MessageErrorCodeCount> HL7MessageErrorCodeValues;
extern const std::array<std::string_view, kHL7MessageErrorCodeCount> HL7MessageErrorTexts;

// Acknowledgment codes (HL7 table 0008, MSA-1).
enum THL7AcknowledgmentCode { acApplicationAccept, acApplicationError, acApplicationReject };
constexpr int kHL7AcknowledgmentCodeCount = acApplicationReject + 1;
extern const std::array<std::string_view, kHL7AcknowledgmentCodeCount> HL7AcknowledgmentCodeValues;
extern const std::array<std::string_view, kHL7AcknowledgmentCodeCount> HL7AcknowledgmentCodeTexts;

// One field of one segment.
class THL7FieldDef {
 public:
  THL7FieldDef(std::string Name, int32_t ItemNumber, std::string SegmentID, int32_t SequenceNumber,
               int32_t MaxLength, THL7DataType DataType, bool Repeatable, int32_t Table);

  std::string Name;        // as the standard writes it ("Message Type")
  int32_t ItemNumber;      // the HL7 data element number; the dictionary's key
  std::string SegmentID;   // "MSH"
  int32_t SequenceNumber;  // position in the segment, from 1
  int32_t MaxLength;       // 0 for a withdrawn field
  THL7DataType DataType;
  bool Repeatable;
  int32_t Table;  // HL7 table number of the field's values; -1 when it has none
};

// Every field definition, keyed by item number. Several segments share some
// item numbers (Entered By, 224, is ACC-7, OM7-20 and ORC-10): each occurrence
// is kept, and a lookup gives the one added last.
class THL7FieldDictionary {
 public:
  THL7FieldDictionary();
  THL7FieldDictionary(const THL7FieldDictionary&) = delete;
  THL7FieldDictionary& operator=(const THL7FieldDictionary&) = delete;

  // The definition of the item number, or nullptr.
  const THL7FieldDef* Find(int32_t ItemNumber) const;
  const THL7FieldDef* FindFieldDef(int32_t ItemNumber) const { return Find(ItemNumber); }
  // Every definition in the order added.
  const std::vector<THL7FieldDef>& Definitions() const { return Defs; }
  // Number of distinct keys.
  std::size_t KeyCount() const { return Index.size(); }

  // The key of an item number: at least five decimal digits, zero-padded ("00692").
  static std::string ItemKey(int32_t ItemNumber);

 private:
  std::vector<THL7FieldDef> Defs;
  std::unordered_map<std::string, const THL7FieldDef*> Index;
};

// One segment: its ID and the item numbers of its fields; entry i is field i + 1.
class THL7SegementDef {
 public:
  THL7SegementDef(std::string ID, std::vector<int32_t> ItemNumbers);
  int32_t GetItemCount() const { return static_cast<int32_t>(ItemNumbers.size()); }

  std::string ID;
  std::vector<int32_t> ItemNumbers;
};

class THL7SegementDictionary {
 public:
  THL7SegementDictionary();
  THL7SegementDictionary(const THL7SegementDictionary&) = delete;
  THL7SegementDictionary& operator=(const THL7SegementDictionary&) = delete;

  // The row of the segment ID, compared exactly (case matters, no trimming), or nullptr.
  const THL7SegementDef* Find(std::string_view ID) const;
  const THL7SegementDef* FindSegmentDef(std::string_view ID) const { return Find(ID); }
  // Every row in dictionary order.
  const std::vector<THL7SegementDef>& Rows() const { return Defs; }

 private:
  std::vector<THL7SegementDef> Defs;
  std::unordered_map<std::string_view, const THL7SegementDef*> Index;
};

// The process-wide dictionaries, built on first use.
const THL7FieldDictionary& HL7FieldDictionary();
const THL7SegementDictionary& HL7SegmentDictionary();

}  // namespace vexo
