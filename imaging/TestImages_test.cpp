/*
 * Checks generated CT images and the fixed list of test studies by reading back what they hold.
 * GenerateTestImage builds a data set in memory; its pixels are then read through TDicomImage, as
 * a viewer would see them, and its attributes through the image_values helpers. The expected
 * numbers are written out by hand instead of being computed with the generator's own formulas. The
 * last test looks data sets up in TestDataList and checks which values the list replaces and which
 * stay generated. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "dicom/DicomTags.h"
#include "imaging/DatasetValues.h"
#include "imaging/DicomImage.h"
#include "imaging/TestDataList.h"
#include "imaging/TestImageGenerator.h"

namespace vexo {
namespace {

namespace iv = image_values;

// The stored value (masked and sign-extended by the image model) at (x, y).
int32_t Stored(TFileDicomDataset& ds, int x, int y) {
  // The frame is one row-major array, so (5, 9) in a 64-pixel-wide image is index 9 * 64 + 5 =
  // 581. The status check is an EXPECT because ASSERT macros need a function that returns void. x
  // and y are not range-checked.
  TDicomImage image(&ds, false);
  EXPECT_EQ(image.Status, disOK);
  return image.GetLumFrame(0)[y * image.Columns + x];
}

// With n bits stored, an unsigned ramp ends at 2^n - 1 and a signed one runs from -2^(n-1) to
// 2^(n-1) - 1, so 12 bits give 4095, or -2048 to 2047. MONOCHROME1 shows low values bright, and
// its ramp is expected to run from high to low.
TEST(TestImageGenerator, RampsSpanTheStoredRange) {
  struct {
    int BitsStored;
    TDicomPhotoInt Photometric;
    int PixelRepresentation;
    int First, Last, BitsAllocated;
  } cases[] = {{12, PIMONOCHROME2, 0, 0, 4095, 16},
               {12, PIMONOCHROME2, 1, -2048, 2047, 16},
               {12, PIMONOCHROME1, 0, 4095, 0, 16},
               {8, PIMONOCHROME2, 0, 0, 255, 8},
               {16, PIMONOCHROME2, 0, 0, 65535, 16}};
  for (const auto& c : cases) {
    auto ds = GenerateTestImage(512, 4, c.BitsStored, c.BitsStored - 1, c.Photometric, c.PixelRepresentation, -1, -1,
                                -1, -1024, fpLine);
    // Row 3 is the last of the four, so the check also shows that the ramp is repeated below the
    // first row.
    EXPECT_EQ(Stored(*ds, 0, 3), c.First) << c.BitsStored << " " << c.PixelRepresentation;
    EXPECT_EQ(Stored(*ds, 511, 3), c.Last) << c.BitsStored << " " << c.PixelRepresentation;
    EXPECT_EQ(iv::Int32(*ds, tagBitsAllocated, 0), c.BitsAllocated);
    EXPECT_EQ(ds->FindElement(tagWindowWidth), nullptr);
    EXPECT_EQ(ds->FindElement(tagWindowCenter), nullptr);
    EXPECT_EQ(ds->FindElement(tagRescaleSlope), nullptr);
    // The intercept was passed as -1024, yet it must be absent: a slope that is not above 0
    // suppresses both rescale elements, just as a width of -1 suppresses both window elements.
    EXPECT_EQ(ds->FindElement(tagRescaleIntercept), nullptr);
  }
}

TEST(TestImageGenerator, BlockPatterns) {
  // The step 4369 is 65535 / 15, so the sixteen indices 0 to 15 reach from black to the 16-bit
  // maximum. Block 6, for example, is sampled at (37, 25) and must hold 26214.
  auto plain = GenerateTestImage(64, 64, 16, 15, PIMONOCHROME2, 0, 1.5, 400, 40, -1024, fpField4x4);
  // 16 blocks of 16 x 16 pixels, value K x 4369.
  for (int k = 0; k < 16; ++k) EXPECT_EQ(Stored(*plain, (k % 4) * 16 + 5, (k / 4) * 16 + 9), k * 4369) << k;
  // Columns 15 and 16 lie on either side of the first block edge, which catches a block width that
  // is off by one.
  EXPECT_EQ(Stored(*plain, 15, 0), 0);
  EXPECT_EQ(Stored(*plain, 16, 0), 4369);
  EXPECT_DOUBLE_EQ(iv::Double(*plain, tagRescaleSlope, 0), 1.5);
  EXPECT_DOUBLE_EQ(iv::Double(*plain, tagRescaleIntercept, 0), -1024);
  EXPECT_DOUBLE_EQ(iv::Double(*plain, tagWindowWidth, 0), 400);
  EXPECT_DOUBLE_EQ(iv::Double(*plain, tagWindowCenter, 0), 40);

  auto alternating = GenerateTestImage(64, 64, 16, 15, PIMONOCHROME2, 0, -1, -1, -1, -1024, fpFieldAlternation4x4);
  EXPECT_EQ(Stored(*alternating, 16, 0), 65535) << "block 1 takes index 15";
  EXPECT_EQ(Stored(*alternating, 48, 48), 4369) << "block 15 takes index 1";
  EXPECT_EQ(Stored(*alternating, 32, 0), 2 * 4369) << "even blocks keep theirs";
}

TEST(TestImageGenerator, IdentityAndFileMeta) {
  // Both calls take identical arguments, so a difference between the two UIDs can only come from
  // generating a new one per call.
  auto a = GenerateTestImage(64, 64, 12, 11, PIMONOCHROME2, 0, -1, -1, -1, -1024, fpField8x8);
  auto b = GenerateTestImage(64, 64, 12, 11, PIMONOCHROME2, 0, -1, -1, -1, -1024, fpField8x8);
  const std::string uid = iv::Text(a->FindElement(tagSOPInstanceUID));
  // The root 2.25 marks a UID derived from a UUID, and 64 characters is the DICOM limit for a UID.
  EXPECT_EQ(uid.rfind("2.25.", 0), 0u) << uid;
  EXPECT_LE(uid.size(), 64u);
  EXPECT_NE(uid, iv::Text(b->FindElement(tagSOPInstanceUID)));
  EXPECT_EQ(a->SOPInstanceUID, uid);
  EXPECT_EQ(a->SOPClassUID, "1.2.840.10008.5.1.4.1.1.2");
  EXPECT_EQ(a->TransferSyntax, TExplicitVRLittleEndian);
  EXPECT_EQ(iv::Text(a->FindElement(tagModality)), "CT");
  EXPECT_EQ(iv::Text(a->FindElement(tagPatientName)), "Test^Generated");
  EXPECT_NE(iv::Text(a->FindElement(tagStudyInstanceUID)), iv::Text(a->FindElement(tagSeriesInstanceUID)));
  // The object is a whole Part 10 file.
  TMemoryStream stream;
  a->SaveToStream(stream);
  // Twelve stored bits occupy two bytes per pixel, so the pixels alone take 8192 bytes; the file
  // must be larger because it also carries the header elements.
  EXPECT_GT(stream.GetSize(), 64 * 64 * 2);
}

// Each row breaks one rule and keeps the others: 100 is not a multiple of 8, 100 rows do not
// divide into 8 blocks, and high bit 15 does not match 12 stored bits. An exception of another
// type is not caught here and fails the test.
TEST(TestImageGenerator, RefusedParameters) {
  struct {
    int Columns, Rows, BitsStored, HighBit;
    TFillPattern Pattern;
    const char* Message;
  } cases[] = {{100, 64, 12, 11, fpLine, "Wrong width"},
               {64, 100, 12, 11, fpField8x8, "Wrong size"},
               {64, 64, 12, 15, fpLine, "Unusual highbits not supported!"}};
  for (const auto& c : cases) {
    try {
      GenerateTestImage(c.Columns, c.Rows, c.BitsStored, c.HighBit, PIMONOCHROME2, 0, -1, -1, -1, -1024, c.Pattern);
      ADD_FAILURE() << c.Message;
    } catch (const ETestImageException& e) {
      EXPECT_STREQ(e.what(), c.Message);
    }
  }
}

// Walks the top-level elements, because a lookup by tag could not reveal that the same tag was
// added twice.
int CountElements(const TDicomDataset& ds, uint32_t tag) {
  int n = 0;
  for (int i = 0; i < ds.GetCount(); ++i) n += ds.GetElement(i)->GetTag() == tag;
  return n;
}

TEST(TestDataList, FixedStudy) {
  const TTestDataList& list = TestDataList();
  ASSERT_EQ(list.GetCount(), 8);
  // Instances take the even numbers and series the odd ones: item i has 2i and 2i + 1. The number
  // follows a fixed run of zeros without padding, so the names grow by one character from 10 on.
  const char* instances[] = {"TESTINSTANCE00000",  "TESTINSTANCE00002",  "TESTINSTANCE00004",
                             "TESTINSTANCE00006",  "TESTINSTANCE00008",  "TESTINSTANCE000010",
                             "TESTINSTANCE000012", "TESTINSTANCE000014"};
  const char* series[] = {"TESTSERIES00001",  "TESTSERIES00003",  "TESTSERIES00005",  "TESTSERIES00007",
                          "TESTSERIES00009",  "TESTSERIES000011", "TESTSERIES000013", "TESTSERIES000015"};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(list.GetItem(i).SOPInstanceUID, instances[i]);
    EXPECT_EQ(list.GetItem(i).SeriesInstanceUID, series[i]);
    EXPECT_EQ(list.GetItem(i).StudyInstanceUID, "TESTSTUDY0001");
  }

  auto ds = list.GetDatasetByInstanceUID("TESTINSTANCE00002");
  ASSERT_NE(ds, nullptr);
  EXPECT_EQ(iv::Text(ds->FindElement(tagStudyInstanceUID)), "TESTSTUDY0001");
  EXPECT_EQ(iv::Text(ds->FindElement(tagSeriesInstanceUID)), "TESTSERIES00003");
  EXPECT_EQ(iv::Int32(*ds, tagBitsStored, 0), 13);
  EXPECT_DOUBLE_EQ(iv::Double(*ds, tagWindowWidth, 0), 8192);
  EXPECT_DOUBLE_EQ(iv::Double(*ds, tagWindowCenter, 0), 4096);
  // The generator already writes a patient name, so the list has to replace that value; a second
  // element would make the count 2.
  EXPECT_EQ(CountElements(*ds, tagPatientName), 1);
  EXPECT_EQ(iv::Text(ds->FindElement(tagPatientName)), list.GetItem(1).PatientName);
  EXPECT_EQ(iv::Text(ds->FindElement(tagStudyDescription)), "Test Image");
  EXPECT_EQ(iv::Text(ds->FindElement(tagSeriesDescription)),
            "Test image col, rows: (512, 512); bits stored: 13; high bit: 12; photomet. interp.: MONOCHROME2; "
            "pixel repio.: Unsigned, win width/center: (8192, 4096); rescale slope/inter: (-1.000000, -1024)");
  // This is a prefix of real instance names and the next is an even series number, so neither may
  // match: lookups compare the whole UID.
  EXPECT_EQ(list.GetDatasetByInstanceUID("TESTINSTANCE0000"), nullptr);
  EXPECT_EQ(list.GetDatasetBySeriesUID("TESTSERIES00002"), nullptr);

  auto spacing = list.GetDatasetBySeriesUID("TESTSERIES000013");
  ASSERT_NE(spacing, nullptr);
  TDataElement* ips = iv::Find(*spacing, tagImagerPixelSpacing, 2);
  ASSERT_NE(ips, nullptr);
  EXPECT_DOUBLE_EQ(*iv::Float(ips, 0), 0.2);
  EXPECT_DOUBLE_EQ(*iv::Float(ips, 1), 0.1);
  EXPECT_EQ(iv::Text(spacing->FindElement(tagSeriesDescription)), "Pixel spacing (0.200000, 0.100000) mm.");
  EXPECT_EQ(iv::Text(spacing->FindElement(tagStudyDescription)), "Pixel Spacing Test Image");

  // Two lookups: two independent data sets with their own generated UIDs.
  auto again = list.GetDatasetByInstanceUID("TESTINSTANCE00002");
  EXPECT_NE(again.get(), ds.get());
  EXPECT_NE(iv::Text(again->FindElement(tagSOPInstanceUID)), iv::Text(ds->FindElement(tagSOPInstanceUID)));
}

}  // namespace
}  // namespace vexo
