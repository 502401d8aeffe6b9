#pragma once
// THL7ToDICOMPDFReportMapper fills an Encapsulated PDF data set
// (TEncapsulatedPDFDataset) from an observation result message that carries a
// finished report as a base64 PDF in an OBX segment: the patient, study and
// report attributes through the default set of element mappers (a mapping
// rule does not apply to reports), then the document, instance UIDs reported
// in HD observations (OBX-3 text "SR INSTANCE UID", "STUDY INSTANCE UID",
// "SERIES INSTANCE UID") and the Study Instance UID of a ZDS segment.
//
// UIDs from the message are taken only when they are valid UIDs: they name
// the stored file, so anything else is passed over. A second PDF observation
// meets a document that already holds data and raises the data model's
// "Binary data stream already exists."; a second document in the repetitions of
// one OBX-5, and base64 text that is not whole, raise EConvertError: the report
// must then not be stored. One instance per report.
#include <memory>
#include <string>

#include "dicom/Stream.h"
#include "hl7/HL7ToDICOMMapper.h"

namespace vexo {

// A new memory stream with the bytes the base64 text decodes to. Raises
// EConvertError for text that is no base64, or that ends within a group of four
// characters (cut short).
std::unique_ptr<TMemoryStream> DecodeBase64ToStream(const std::string& Text);

class THL7ToDICOMPDFReportMapper : public THL7ToDICOMMapper {
 public:
  // The report steps run only when the default set found something (true).
  bool Map(const THL7Message& Message, TDicomDataset& Dataset, THL7MapType MapType) override;

  void MapUIDObservation(const THL7Segment& Segment, TDicomDataset& Dataset, THL7MapType MapType) const;
  void MapPDFObservation(const THL7Segment& Segment, TDicomDataset& Dataset, THL7MapType MapType) const;
  void MapZDS(const THL7Segment& Segment, TDicomDataset& Dataset) const;
};

}  // namespace vexo
