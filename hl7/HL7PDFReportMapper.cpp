/*
 * Fills a data set from a report message in two stages: the inherited element mapping runs first,
 * then one pass over the segments in message order adds UIDs and the PDF. OBX segments are routed
 * by their value type, and ZDS segments serve as a fallback source for the study UID. The report
 * steps write only to elements the data set already holds, so the caller must pass one with its
 * elements in place. Segment order matters, because ZDS gives way to a study UID that is already
 * there.
 */
#include "hl7/HL7PDFReportMapper.h"

#include "dicom/DicomTags.h"
#include "dicom/Uid.h"
#include "base/Crypto.h"
#include "base/StrUtils.h"

namespace vexo {

namespace {

constexpr int32_t kPdfItemValueType = 570;              // OBX-2
constexpr int32_t kPdfItemObservationIdentifier = 571;  // OBX-3
constexpr int32_t kPdfItemObservationValue = 573;       // OBX-5

}  // namespace

std::unique_ptr<TMemoryStream> DecodeBase64ToStream(const std::string& Text) {
  // Base64 comes in groups of four characters (the last one padded with "="): text that
  // ends within a group was cut, and would decode to a document short of its end.
  size_t characters = 0;
  // Blanks and line breaks are left out of the count, so wrapped text is judged by its base64
  // characters alone; padding signs do count.
  for (char c : Text)
    if (c != ' ' && c != '\r' && c != '\n' && c != '\t') ++characters;
  // For example, 24 characters pass, while 23 leave a remainder of 3 and raise. Empty text passes
  // with a count of 0 and gives an empty stream.
  if (characters % 4 != 0)
    throw EConvertError("The base64 data ends within a group of four characters: the document is not whole.");
  const std::string bytes = Base64Decode(Text);
  auto stream = std::make_unique<TMemoryStream>();
  stream->Write(bytes.data(), static_cast<int64_t>(bytes.size()));
  return stream;
}

bool THL7ToDICOMPDFReportMapper::Map(const THL7Message& Message, TDicomDataset& Dataset, THL7MapType MapType) {
  if (!THL7ToDICOMMapper::Map(Message, Dataset, MapType)) return false;
  // An exception from one segment leaves the values of earlier segments in Dataset, so a caller
  // that catches it holds a partly filled data set.
  for (int s = 0; s < Message.GetSegmentCount(); ++s) {
    const THL7Segment& segment = Message.GetSegment(s);
    if (segment.GetSegmentID() == "OBX") {
      const TCommonHL7FieldElement* valueType = FindPresentInSegment(segment, kPdfItemValueType);
      if (!valueType) continue;
      // The type is compared as written: a lower-case "ed" matches neither branch and the segment
      // is skipped.
      const std::string type = valueType->GetEncodedText();
      if (type == "HD")
        MapUIDObservation(segment, Dataset, MapType);
      else if (type == "ED")
        MapPDFObservation(segment, Dataset, MapType);
    } else if (segment.GetSegmentID() == "ZDS") {
      MapZDS(segment, Dataset);
    }
  }
  return true;
}

void THL7ToDICOMPDFReportMapper::MapUIDObservation(const THL7Segment& Segment, TDicomDataset& Dataset,
                                                   THL7MapType MapType) const {
  const TCommonHL7FieldElement* value = FindPresentInSegment(Segment, kPdfItemObservationValue);
  const TCommonHL7FieldElement* identifier = FindPresentInSegment(Segment, kPdfItemObservationIdentifier);
  if (!value || !identifier || identifier->GetRepetition(0)->GetComponentCount() < 2) return;
  const std::string uid = value->GetEncodedText();
  if (!IsValidUID(uid)) return;
  const std::string text = UpperCase(HL7ComponentValue(*identifier->GetRepetition(0), 2));
  const uint32_t tag = text == "SR INSTANCE UID"       ? tagSOPInstanceUID
                       : text == "STUDY INSTANCE UID"  ? tagStudyInstanceUID
                       : text == "SERIES INSTANCE UID" ? tagSeriesInstanceUID
                                                       : 0;
  // An unknown text leaves the tag at 0, which gives no target, so the observation is ignored
  // without an error.
  TDataElement* target = tag ? Dataset.FindElement(tag) : nullptr;
  if (!target) return;
  if (MapType == mtReplace) target->Clear();
  target->AddString(uid);
}

void THL7ToDICOMPDFReportMapper::MapPDFObservation(const THL7Segment& Segment, TDicomDataset& Dataset,
                                                   THL7MapType MapType) const {
  const TCommonHL7FieldElement* value = FindPresentInSegment(Segment, kPdfItemObservationValue);
  if (!value) return;
  // One report is one document: a second one would be lost without a word.
  for (int i = 1; i < value->GetRepetitionCount(); ++i)
    if (!value->GetRepetition(i)->GetValue().empty())
      throw EConvertError("OBX-5 holds more than one encapsulated document.");
  const THL7Field& ed = *value->GetRepetition(0);
  // In "PDF^AP^OCTET-STREAM^Base64^data" components 1, 3 and 4 must match in any case, component 2
  // is not looked at, and 5 is the data. Other content is skipped, and Map still returns true.
  if (ed.GetComponentCount() < 5 || UpperCase(HL7ComponentValue(ed, 1)) != "PDF" ||
      UpperCase(HL7ComponentValue(ed, 3)) != "OCTET-STREAM" || UpperCase(HL7ComponentValue(ed, 4)) != "BASE64")
    return;
  // Decoding comes before Clear, so text that raises here leaves the target elements as they were.
  std::unique_ptr<TMemoryStream> document = DecodeBase64ToStream(HL7ComponentValue(ed, 5));
  if (TDataElement* target = Dataset.FindElement(tagEncapsulatedDocument)) {
    if (MapType == mtReplace) target->Clear();
    target->AddStream(*document);
  }
  if (TDataElement* mime = Dataset.FindElement(tagMIMETypeOfEncapsulatedDocument)) {
    if (MapType == mtReplace) mime->Clear();
    mime->AddString("application/pdf");
  }
}

void THL7ToDICOMPDFReportMapper::MapZDS(const THL7Segment& Segment, TDicomDataset& Dataset) const {
  TDataElement* study = Dataset.FindElement(tagStudyInstanceUID);
  if (!study || study->GetCount() > 0 || Segment.GetFieldElementCount() < 1) return;
  const TCommonHL7FieldElement& reference = Segment.GetFieldElement(0);
  // Two components are required though only the first is read: "9.8.7^^Application^DICOM" is
  // taken, a bare "9.8.7" is not.
  if (reference.GetRepetitionCount() == 0 || reference.GetRepetition(0)->GetComponentCount() < 2) return;
  const std::string uid = HL7ComponentValue(*reference.GetRepetition(0), 1);
  if (IsValidUID(uid)) study->AddString(uid);
}

}  // namespace vexo
