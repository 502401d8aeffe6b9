/*
 * Checks the identifiers built for several models, levels and tag lists by turning each data set
 * into one line of text, and spot-checks the UID and level name tables against their enums.
 */
#include "dicom/QueryRetrieve.h"

#include <gtest/gtest.h>

#include "dicom/DicomHelpers.h"

namespace vexo {
namespace {

// "tag=value" per element in list order.
std::string Describe(const TDicomDataset& ds) {
  std::string text;
  for (int i = 0; i < ds.GetCount(); ++i) {
    TDataElement* e = ds.GetElement(i);
    // The count is checked first because an empty element has no value 0 to read; it prints as
    // "0020000D=".
    text += (text.empty() ? "" : " ") + TagToHex(e->GetTag()) + "=" + (e->GetCount() > 0 ? e->GetAsString(0) : "");
  }
  return text;
}

TEST(QueryRetrieveTest, Identifiers) {
  const struct {
    TQRInformationModel model;
    TQRLevel level;
    std::vector<uint32_t> tags;
    const char* expected;
  } cases[] = {
      {qrFindStudyRoot,
       qrlStudy,
       {0x00100010, 0x0020000D, 0x00080005},
       "00080005=ISO_IR 192 00080052=STUDY 00100010= 0020000D="},
      {qrMovePatientRoot, qrlNone, {0x00100020}, "00080005=ISO_IR 192 00100020="},
      {qrGetStudyRoot, qrlObjectInstance, {}, "00080005=ISO_IR 192 00080052=IMAGE"},
      {qrFindPatientRoot, qrlPatient, {0x00091234, 0x00100020}, "00080005=ISO_IR 192 00080052=PATIENT 00100020="},
  };
  // The constructor adds the level before the character set, yet 00080005 is expected first, so
  // the list is in tag order. The repeated 00080005 and the unknown 00091234 must leave no trace.
  for (const auto& c : cases) {
    TDicomQRDataset id(c.model, c.level, c.tags);
    EXPECT_EQ(Describe(id), c.expected);
    EXPECT_EQ(id.Level, c.level);
    EXPECT_EQ(id.InformationModel, c.model);
  }
  // These tables are indexed by enum value, so a reordered enum or table shows up here.
  EXPECT_STREQ(QRInformationModelUIDs[qrFindStudyRoot], "1.2.840.10008.5.1.4.1.2.2.1");
  EXPECT_STREQ(QRInformationModelUIDs[qrModalityWorklistProtocol], "1.2.840.10008.5.1.4.31");
  EXPECT_STREQ(QRInformationModelUIDs[qrFindGeneralWorklist], "1.2.840.10008.5.1.4.32.1");
  EXPECT_EQ(QRLevelNames[qrlSeries], "SERIES");
  EXPECT_EQ(QRLevelNames[qrlNone], "");
}

}  // namespace
}  // namespace vexo
