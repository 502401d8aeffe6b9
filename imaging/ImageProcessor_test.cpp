/*
 * Runs small in-memory images through the processor and compares whole rows with numbers worked
 * out by hand. Most tests fill a data set, build a TDicomImage from it and then a processor, since
 * the default window is chosen in the processor's constructor. They cover the window and rescale
 * arithmetic, the order in which default windows are picked, Modality and VOI LUTs, broken frames
 * and colour rows. Where settings change, a new image and processor are built from the edited data
 * set.
 */
#include "imaging/ImageProcessor.h"

#include <gtest/gtest.h>

#include "dicom/SequenceElement.h"
#include "testkit/imaging/ImageTestData.h"

namespace vexo {
namespace {

using namespace testdata;

// A one-row MONOCHROME image of signed 16-bit stored values.
std::unique_ptr<TDicomDataset> Row16(const char* photometric, std::initializer_list<int> values, int signedRep = 1,
                                     int bitsStored = 16) {
  // The values occupy the low bits of 16-bit words. With fewer bits stored the upper ones are
  // lost, so -1 in an unsigned 8-bit image reads back as 255.
  auto ds = Image(photometric, 1, static_cast<int>(values.size()), 16, bitsStored, bitsStored - 1, signedRep);
  SetPixels(*ds, {Words(values)});
  return ds;
}

std::vector<int32_t> Row(TDicomImageProcessor& p, TProcessTarget target = ptFull) {
  const int32_t* row = p.GetLumRow(0, 0, target);
  // The pointer leads into the processor's own buffer, which the next call overwrites; the copy
  // lets a test hold on to a row.
  return std::vector<int32_t>(row, row + p.Columns);
}

TEST(ImageProcessor, CTWindowAfterRescale) {
  // Stored values are HU + 1024.
  auto ds = Row16("MONOCHROME2", {-160 + 1024, -159 + 1024, 40 + 1024, 238 + 1024, 239 + 1024, 3000});
  SetFloats(*ds, tagRescaleIntercept, {-1024});
  SetFloats(*ds, tagRescaleSlope, {1});
  SetFloats(*ds, tagWindowCenter, {40});
  SetFloats(*ds, tagWindowWidth, {400});
  TDicomImage image(ds.get(), false);
  TDicomImageProcessor p(image);
  EXPECT_EQ(p.VOIType, ivtWL);
  // The window covers -160 to 239 with a step of 65535 / 399, about 164.25. So -160 gives 0, -159
  // gives 164, 238 ends one step short of the top at 65371, and 1976 is cut to 65535.
  EXPECT_EQ(Row(p), (std::vector<int32_t>{0, 164, 32850, 65371, 65535, 65535}));
  EXPECT_EQ(Row(p, ptModalityLUT), (std::vector<int32_t>{-160, -159, 40, 238, 239, 3000 - 1024}));
  EXPECT_EQ(Row(p, ptNone)[0], 864);

  SetText(*ds, tagPhotometricInterpretation, "MONOCHROME1");
  TDicomImage inverted(ds.get(), false);
  TDicomImageProcessor q(inverted);
  EXPECT_EQ(Row(q)[2], 65535 - 32850);
  // The inversion comes after the window, so the value at the lower bound, 0 in the first image,
  // turns into full scale.
  EXPECT_EQ(Row(q)[0], 65535);
}

TEST(ImageProcessor, PixelValuesRoundHalfToEvenAndSaturate) {
  // Slope 0.5: halves round to even; a huge slope saturates at the int32 range.
  auto ds = Row16("MONOCHROME2", {1, 3, 5, -7, 32767, -32768});
  SetFloats(*ds, tagRescaleSlope, {0.5});
  SetFloats(*ds, tagRescaleIntercept, {0});
  TDicomImage image(ds.get(), false);
  TDicomImageProcessor p(image);
  // Before rounding the values are 0.5, 1.5, 2.5, -3.5, 16383.5 and -16384. Rounding halves away
  // from zero would give 1, 2, 3 and -4 for the first four, so the first and third tell the two
  // rules apart.
  EXPECT_EQ(Row(p, ptModalityLUT), (std::vector<int32_t>{0, 2, 2, -4, 16384, -16384}));
  SetFloats(*ds, tagRescaleSlope, {1e9});
  TDicomImage huge(ds.get(), false);
  TDicomImageProcessor q(huge);
  // 32767 * 1e9 is far beyond int32_t; without the clamp its conversion would be undefined.
  EXPECT_EQ(Row(q, ptModalityLUT)[4], 2147483647);
  EXPECT_EQ(Row(q, ptModalityLUT)[5], -2147483647 - 1);
}

TEST(ImageProcessor, ExplicitWindowOfWidthOne) {
  auto ds = Row16("MONOCHROME2", {99, 100, 101}, 0);
  TDicomImage image(ds.get(), false);
  TDicomImageProcessor p(image);
  p.SetWindowCenter(100);
  p.SetWindowWidth(1);
  EXPECT_EQ(p.VOIType, ivtExtern);
  // Both bounds equal the centre, so 100 itself is still black and the first value above it is
  // white.
  EXPECT_EQ(Row(p), (std::vector<int32_t>{0, 0, 65535}));
}

TEST(ImageProcessor, DefaultWindows) {
  // 12 bits stored unsigned, nothing else: the full range.
  auto ds = Row16("MONOCHROME2", {0, 2048, 4095}, 0, 12);
  TDicomImage image(ds.get(), false);
  TDicomImageProcessor p(image);
  EXPECT_EQ(p.WindowWidth, 4096);
  EXPECT_EQ(p.WindowCenter, 2048);
  // The window spans exactly 0 to 4095 and the offset comes to 0, so 2048 gives 2048 * 65535 /
  // 4095 = 32775.502, rounded to 32776.
  EXPECT_EQ(Row(p), (std::vector<int32_t>{0, 32776, 65535}));

  auto signed16 = Row16("MONOCHROME2", {-5, 5});
  TDicomImage s(signed16.get(), false);
  TDicomImageProcessor ps(s);
  EXPECT_EQ(ps.WindowWidth, 65536);
  // Signed values lie on both sides of 0, so the centre is the rescale intercept, here 0, instead
  // of half the width.
  EXPECT_EQ(ps.WindowCenter, 0);
  EXPECT_EQ(Row(ps, ptNone), (std::vector<int32_t>{-5, 5})) << "stored values, negative ones included";

  // Smallest/largest image pixel value come before the full range.
  SetInts(*ds, tagSmallestImagePixelValue, {100});
  SetInts(*ds, tagLargestImagePixelValue, {301});
  TDicomImage ranged(ds.get(), false);
  TDicomImageProcessor pr(ranged);
  EXPECT_EQ(pr.VOIType, ivtExtern);
  EXPECT_EQ(pr.WindowWidth, 201);
  // (301 + 100) / 2 is 200.5, and integer division drops the half.
  EXPECT_EQ(pr.WindowCenter, 200);

  // A presentation LUT alone leaves the values unwindowed.
  auto presented = Row16("MONOCHROME2", {7}, 0);
  auto* seq = dynamic_cast<TSequenceDataElement*>(presented->AddNewElement(tagPresentationLUTSequence));
  auto item = std::make_unique<TDicomDataset>();
  SetInts(*item, tagLUTDescriptor, {2, 0, 16});
  SetInts(*item, tagLUTData, {0, 65535});
  seq->AddItem(item.release());
  TDicomImage pres(presented.get(), false);
  TDicomImageProcessor pp(pres);
  EXPECT_EQ(pp.VOIType, ivtUnknown);
  // ivtUnknown ends the VOI step at once, and MONOCHROME2 is not inverted, so the stored 7 comes
  // through.
  EXPECT_EQ(Row(pp), std::vector<int32_t>{7});
}

TEST(ImageProcessor, ModalityLUTReplacesTheCallersWindow) {
  auto ds = Row16("MONOCHROME2", {5000, 0, 10}, 0);
  auto* seq = dynamic_cast<TSequenceDataElement*>(ds->AddNewElement(tagModalityLUTSequence));
  auto item = std::make_unique<TDicomDataset>();
  SetInts(*item, tagLUTDescriptor, {4096, 0, 12});
  TDataElement* data = item->AddNewElement(tagLUTData);
  // The last entry is 4000 instead of 4095, so the result for 5000 shows that the table was read
  // and the value was not merely limited to its range.
  for (int i = 0; i < 4096; ++i) data->AddInteger(i == 4095 ? 4000 : i);
  seq->AddItem(item.release());
  TDicomImage image(ds.get(), false);
  TDicomImageProcessor p(image);
  p.SetWindowCenter(5);
  p.SetWindowWidth(3);
  // Asking for the modality step alone is enough to change the window, because the new default is
  // chosen while the table is applied.
  EXPECT_EQ(Row(p, ptModalityLUT), (std::vector<int32_t>{4000, 0, 10})) << "above the table: its last entry";
  EXPECT_EQ(p.OutputBits, 12);
  EXPECT_EQ(p.VOIType, ivtWL) << "the default window replaced the caller's";
  EXPECT_EQ(p.WindowWidth, 4096);
  EXPECT_EQ(p.WindowCenter, 2048);
}

TEST(ImageProcessor, VOILUTAndSigmoid) {
  auto ds = Row16("MONOCHROME2", {-1, 0, 1, 2, 9}, 0, 8);
  auto* seq = dynamic_cast<TSequenceDataElement*>(ds->AddNewElement(tagVOILUTSequence));
  auto item = std::make_unique<TDicomDataset>();
  SetInts(*item, tagLUTDescriptor, {3, 0, 10});
  SetInts(*item, tagLUTData, {10, 20, 30});
  seq->AddItem(item.release());
  TDicomImage image(ds.get(), false);
  TDicomImageProcessor p(image);
  EXPECT_EQ(p.VOIType, ivtLUT);
  EXPECT_EQ(p.WindowWidth, 3);
  // The table begins at 0, so its centre is 0 + 3 / 2 = 1 in integer division.
  EXPECT_EQ(p.WindowCenter, 1);
  // 0xFFFF is stored 255 with 8 bits stored: above the table.
  EXPECT_EQ(Row(p), (std::vector<int32_t>{30, 10, 20, 30, 30}));
  // The depth was 8 bits until the row was read; applying the VOI LUT sets it to that of the
  // table.
  EXPECT_EQ(p.OutputBits, 10);

  // SIGMOID with the window of the data set: M / (1 + e^(-4 (f(v) - C) / W)).
  SetFloats(*ds, tagWindowCenter, {20});
  SetFloats(*ds, tagWindowWidth, {10});
  SetText(*ds, tagVOILUTFunction, "SIGMOID");
  TDicomImage sigmoid(ds.get(), false);
  // The VOI LUT still comes first, so VOIType is ivtLUT, but the window of 20 and 10 replaces the
  // 1 and 3 derived from the table. It is compared with the entries 10, 20 and 30. This new
  // processor starts from 8 bits, hence the 256 below.
  TDicomImageProcessor ps(sigmoid);
  const std::vector<int32_t> row = Row(ps);
  EXPECT_EQ(row[1], 5) << "256 / (1 + e^4)";
  EXPECT_EQ(row[2], 128) << "at the centre: half of 2^8";
  EXPECT_EQ(row[3], 251);
}

TEST(ImageProcessor, UndecodableFramesGiveClearedRows) {
  auto ds = Image("MONOCHROME2", 2, 2, 8, 8, 7, 0);
  // Two rows of two 8-bit pixels need four bytes and only three are given. The first row's bytes
  // are both there, yet it reads as zeros, since the frame is refused as a whole.
  SetPixels(*ds, {{1, 2, 3}});
  TDicomImage image(ds.get(), false);
  TDicomImageProcessor p(image);
  EXPECT_EQ(Row(p, ptModalityLUT), (std::vector<int32_t>{0, 0}));
  EXPECT_EQ(image.Status, disUnsufficiantRawData);
  // CheckRow rejects the row before a frame is requested. In the next line row 0 passes that
  // check, so the exception comes from asking the image for frame 1.
  EXPECT_THROW(p.GetLumRow(0, 2, ptFull), EDicomImageException);
  EXPECT_THROW(p.GetLumRow(1, 0, ptFull), EDicomImageException);
}

TEST(ImageProcessor, ColourRowsPassUnchanged) {
  auto ds = Image("RGB", 2, 1, 8, 8, 7, 0, 3);
  SetPixels(*ds, {{1, 2, 3, 4, 5, 6}});
  // Applied to the samples, a window of width 1 would leave just 0 and 65535, so the expected
  // values also show that colour skips this step.
  SetFloats(*ds, tagWindowCenter, {1});
  SetFloats(*ds, tagWindowWidth, {1});
  TDicomImage image(ds.get(), false);
  TDicomImageProcessor p(image);
  // Row 1 holds the bytes 4, 5 and 6, each widened to 16 bits by a factor of 256: 4 * 256 = 1024.
  EXPECT_EQ(p.GetRGBRow(0, 1)[0], (TRGB16{1024, 1280, 1536}));
  EXPECT_TRUE(p.LumRow.empty());
}

}  // namespace
}  // namespace vexo
