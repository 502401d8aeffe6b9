/*
 * Tests the report mapper by building small result messages as text, parsing them, mapping them
 * into a fresh data set and reading the elements back. The helpers assemble a message from a fixed
 * patient and order part plus the observations of each case, so the cases differ only in their
 * report segments. Covered are the stored document, the UIDs and their precedence, a second PDF, a
 * message without mapped attributes, and the base64 decoder by itself.
 */
#include "hl7/HL7PDFReportMapper.h"

#include <gtest/gtest.h>

#include "dicom/DicomException.h"
#include "dicom/DicomTags.h"
#include "dicom/ModuleTemplates.h"
#include "base/Crypto.h"
#include "testkit/hl7/HL7MappingFixtures.h"

namespace vexo {
namespace {

using testing::PathText;
using testing::ReadHL7;

// The explicit length keeps the bytes after the embedded zero, where a string built from the
// literal alone would end. These 18 bytes encode to 24 base64 characters without padding.
const std::string kPdfBytes = std::string("%PDF-1.4\n\x00\x01\xFF binary", 18);

// The PID segment gives the inherited mapping something to find; without that, Map returns false
// before the report steps.
std::string ORU(const std::string& observations) {
  return "MSH|^~\\&|RIS|HOSP|VEXO|RAD|20240315123005||ORU^R01^ORU_R01|R1|P|2.5\n"
         "PID|1||12345^^^HOSP||Doe^John||19800102|M\n"
         "OBR|1|PL100|FI200|CT123^CT Head^LOCAL\n" +
         observations;
}

// The header must hold four components, so that the encoded document lands in the fifth.
std::string PdfOBX(const std::string& setID, const std::string& header = "PDF^AP^OCTET-STREAM^Base64") {
  return "OBX|" + setID + "|ED|^Report||" + header + "^" + Base64Encode(kPdfBytes) + "||||||F\n";
}

std::string DocumentBytes(TDicomDataset& ds) {
  TDataElement* document = ds.FindElement(tagEncapsulatedDocument);
  if (!document || document->GetCount() == 0) return "<none>";
  const auto& bytes = document->GetAsStream(0)->Bytes();
  return std::string(bytes.begin(), bytes.end());
}

TEST(HL7ToDICOMPDFReportMapper, StoresThePDFWithPatientAttributes) {
  struct Case {
    std::string obx;
    std::string document, mime;
  } cases[] = {
      {PdfOBX("1"), kPdfBytes, "application/pdf"},
      {PdfOBX("1", "pdf^^octet-stream^base64"), kPdfBytes, "application/pdf"},  // upper-cased before comparing
      {"OBX|1|ed|^Report||PDF^AP^OCTET-STREAM^Base64^" + Base64Encode(kPdfBytes) + "\n", "<none>", ""},
      {PdfOBX("1", "PDF^AP^TEXT^Base64"), "<none>", ""},
  };
  // Map returns true even where no document is stored, since the patient attributes were found.
  // The lower-case "ed" case fails on the value type, which, unlike the components of the
  // document, is not upper-cased.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.obx);
    auto message = ReadHL7(ORU(c.obx));
    TEncapsulatedPDFDataset ds;
    THL7ToDICOMPDFReportMapper mapper;
    EXPECT_TRUE(mapper.Map(*message, ds, mtAdd));
    EXPECT_EQ(DocumentBytes(ds), c.document);
    EXPECT_EQ(PathText(ds, "00420012"), c.mime);
    EXPECT_EQ(PathText(ds, "00100010"), "Doe^John");
    EXPECT_EQ(PathText(ds, "00100020"), "12345");
  }
}

TEST(HL7ToDICOMPDFReportMapper, InstanceUIDsFromObservationsAndZDS) {
  struct Case {
    std::string segments;
    std::string study, series, sop;
  } cases[] = {
      {"OBX|2|HD|^Study Instance UID||1.2.3.4\nZDS|9.8.7^^Application^DICOM", "1.2.3.4", "", ""},
      {"ZDS|9.8.7^^Application^DICOM", "9.8.7", "", ""},
      {"ZDS|9.8.7", "", "", ""},  // no second component
      {"OBX|2|HD|^SR Instance UID||1.2.5\nOBX|3|HD|^Series Instance UID||1.2.6", "", "1.2.6", "1.2.5"},
      {"OBX|2|HD|^Other UID||1.2.5", "", "", ""},
      // UIDs name stored files: anything but a valid UID is passed over.
      {"OBX|2|HD|^SR Instance UID||..\\F\\..\\F\\etc\nOBX|3|HD|^Study Instance UID||1.2.abc", "", "", ""},
      {"ZDS|../../x^^Application^DICOM", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.segments);
    auto message = ReadHL7(ORU(PdfOBX("1") + c.segments));
    TEncapsulatedPDFDataset ds;
    THL7ToDICOMPDFReportMapper mapper;
    EXPECT_TRUE(mapper.Map(*message, ds, mtAdd));
    EXPECT_EQ(PathText(ds, "0020000D"), c.study);
    EXPECT_EQ(PathText(ds, "0020000E"), c.series);
    EXPECT_EQ(PathText(ds, "00080018"), c.sop);
  }
}

TEST(HL7ToDICOMPDFReportMapper, RefusesASecondPDF) {
  auto message = ReadHL7(ORU(PdfOBX("1") + PdfOBX("2")));
  TEncapsulatedPDFDataset ds;
  THL7ToDICOMPDFReportMapper mapper;
  // A try block is used in place of EXPECT_THROW so that the text of the exception can be compared
  // as well.
  try {
    mapper.Map(*message, ds, mtAdd);
    FAIL() << "no exception";
  } catch (const EDicomDatasetException& e) {
    EXPECT_STREQ(e.what(), "Binary data stream already exists.");
  }
  EXPECT_EQ(DocumentBytes(ds), kPdfBytes);  // the first one was taken
}

TEST(HL7ToDICOMPDFReportMapper, NothingFoundWritesNothing) {
  // No element mapper finds a source (the Other Patient IDs Sequence mapper,
  // which always reports success, has no element here).
  auto message = ReadHL7("MSH|^~\\&|RIS|HOSP|VEXO|RAD|20240315123005||ORU^R01^ORU_R01|R1|P|2.5\n" + PdfOBX("1") +
                         "ZDS|9.8.7^^Application^DICOM");
  TDicomDataset ds;
  // The elements exist but are empty, so the report steps would have targets: if they ran, the PDF
  // and the ZDS UID would show up in the checks below.
  for (uint32_t tag : {tagPatientName, tagStudyInstanceUID, tagEncapsulatedDocument, tagMIMETypeOfEncapsulatedDocument})
    ds.AddNewElement(tag);
  THL7ToDICOMPDFReportMapper mapper;
  EXPECT_FALSE(mapper.Map(*message, ds, mtAdd));
  EXPECT_EQ(DocumentBytes(ds), "<none>");
  EXPECT_EQ(PathText(ds, "0020000D"), "");
}

TEST(HL7ToDICOMPDFReportMapper, DecodesBase64) {
  EXPECT_EQ(DecodeBase64ToStream(Base64Encode(kPdfBytes))->Bytes(), std::vector<uint8_t>(kPdfBytes.begin(), kPdfBytes.end()));
  EXPECT_EQ(DecodeBase64ToStream("")->GetSize(), 0);
  // Without its blank this text has 10 characters, a remainder of 2, so the group check already
  // raises before the decoder is called.
  EXPECT_THROW(DecodeBase64ToStream("not base64!"), EConvertError);
  // Cut within its last group of four characters: no document short of its end.
  const std::string whole = Base64Encode(kPdfBytes);
  // The whole text has 24 characters; the cuts leave 23, 22 and 21, with remainders 3, 2 and 1,
  // which covers each way to end within a group.
  for (size_t cut : {1u, 2u, 3u})
    EXPECT_THROW(DecodeBase64ToStream(whole.substr(0, whole.size() - cut)), EConvertError) << cut;
}

}  // namespace
}  // namespace vexo
