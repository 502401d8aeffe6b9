/*
 * Checks the converter's setters, histogram, overlay plane and raw sample stream against small
 * data sets built in memory. Each test wraps a data set in a TDicomImage, puts a TBaseConverter on
 * it and compares the results with values worked out by hand. The raw-stream tests read fields at
 * fixed byte offsets: 124 bytes come first, followed by 8 bytes for each window, so the header has
 * 124, 132 or 148 bytes for none, one or three windows, and the samples start right after it.
 */
#include "imaging/ImageConverter.h"

#include <gtest/gtest.h>

#include <cstring>

#include "testkit/imaging/ImageTestData.h"

namespace vexo {
namespace {

using namespace testdata;

// The base class alone: its picture outputs are not under test here.
class TBaseConverter : public TImageConverter {
 public:
  using TImageConverter::TImageConverter;
  // These four are pure virtual in the base, so a concrete class has to define them; the tests
  // here do not call them.
  std::unique_ptr<TMemoryStream> SaveToJpeg(int) override { return nullptr; }
  std::unique_ptr<TMemoryStream> SaveToPng() override { return nullptr; }
  std::unique_ptr<TMemoryStream> SaveToDicom() override { return nullptr; }
  std::unique_ptr<TMemoryStream> SaveHistogramToJpeg() override { return nullptr; }
};

// A 16-bit unsigned MONOCHROME2 image whose pixel (x, y) is value(x, y).
template <typename F>
std::unique_ptr<TDicomDataset> Grey16(int rows, int columns, F value, int frames = 1) {
  auto ds = Image("MONOCHROME2", rows, columns, 16, 16, 15, 0);
  std::vector<uint8_t> bytes;
  for (int f = 0; f < frames; ++f) {
    for (int y = 0; y < rows; ++y) {
      for (int x = 0; x < columns; ++x) {
        const int v = value(x, y);
        // Low byte first, as in little-endian pixel data: 0x0102 is stored as 02 01. Bits above
        // the sixteenth are lost.
        bytes.push_back(static_cast<uint8_t>(v));
        bytes.push_back(static_cast<uint8_t>(v >> 8));
      }
    }
  }
  // The frames are copies of each other and lie one after another in a single run of bytes;
  // NumberOfFrames is what tells them apart.
  if (frames > 1) SetInts(*ds, tagNumberOfFrames, {frames});
  SetPixels(*ds, {bytes});
  return ds;
}

TEST(ImageConverter, SettersKeepValuesUsable) {
  auto ds = Grey16(4, 6, [](int, int) { return 0; }, 10);
  TDicomImage image(ds.get(), false);
  TBaseConverter conv(image);
  EXPECT_EQ(conv.Width, 6);
  EXPECT_EQ(conv.Height, 4);
  EXPECT_EQ(conv.WindowWidth, -1);
  conv.SetWidth(0);
  conv.SetHeight(-7);
  EXPECT_EQ(conv.Width, 1);
  EXPECT_EQ(conv.HistogramWidth, 1);
  EXPECT_EQ(conv.Height, 1);
  EXPECT_EQ(conv.HistogramHeight, 1);

  // Each request differs from the frame in force before it (1, 1, 10, 7). That matters, because
  // SetFrame returns early for the current frame and would leave NeedsRender false.
  struct {
    int32_t Requested, Expected;
  } frames[] = {{0, 1}, {12, 10}, {7, 7}, {-3, 1}};
  for (const auto& f : frames) {
    conv.NeedsRender = false;
    conv.SetFrame(f.Requested);
    EXPECT_EQ(conv.Frame, f.Expected) << f.Requested;
    EXPECT_TRUE(conv.NeedsRender);
  }

  // Left and Right are reversed, Top lies below 0 and Bottom above 1, so one call covers both
  // corrections. The results are read from region itself, as the converter edits the caller's
  // object.
  TFloatRect region;
  region.Left = 0.8;
  region.Right = 0.2;
  region.Top = -0.3;
  region.Bottom = 1.5;
  conv.SetRegion(&region);
  EXPECT_EQ(conv.Region, &region);
  EXPECT_DOUBLE_EQ(region.Left, 0.2);
  EXPECT_DOUBLE_EQ(region.Right, 0.8);
  EXPECT_DOUBLE_EQ(region.Top, 0);
  EXPECT_DOUBLE_EQ(region.Bottom, 1);
  EXPECT_FALSE(region.IsFullImage());
  EXPECT_TRUE(TFloatRect().IsFullImage());
}

TEST(ImageConverter, HistogramSamplesTenBandsOfRows) {
  // Pixel value = row number, two columns: each sampled row puts 2.0 into the
  // bin of its number (log2(2) x 10000 = 10000); rows not sampled stay 0.
  auto ds = Grey16(512, 2, [](int, int y) { return y; });
  TDicomImage image(ds.get(), false);
  TBaseConverter conv(image);
  // The lowest bin starts at 256 - 256 = 0 and a bin is 512 / 512 = 1 wide, so row number and bin
  // number agree and no sample is split.
  conv.SetWindowCenter(256);
  conv.SetWindowWidth(512);
  conv.ComputeHistogram();
  ASSERT_EQ(conv.Histogram.size(), 512u);
  std::vector<int> sampled;
  for (int i = 0; i < 512; ++i) {
    if (conv.Histogram[i] != 0) {
      EXPECT_EQ(conv.Histogram[i], 10000.0f) << i;
      sampled.push_back(i);
    }
  }
  std::vector<int> expected;
  for (int band = 0; band < 10; ++band) {
    for (int r = (band * 10 + 3) * 512 / 100; r < (band * 10 + 3) * 512 / 100 + 10; ++r) expected.push_back(r);
  }
  EXPECT_EQ(sampled, expected);
  EXPECT_EQ(expected.front(), 15);
  EXPECT_EQ(expected.back(), 485);
  EXPECT_EQ(conv.Processor.WindowWidth, 512) << "the processor takes the histogram's window";
}

TEST(ImageConverter, HistogramSplitsSamplesBetweenBins) {
  // Window 2048 around 1024, factor 1, 512 bins: low 0, bins 4 values wide.
  const std::vector<int> values = {28, 28, 29, 29, 29, 29, 2046, 4000};
  auto ds = Grey16(1, static_cast<int>(values.size()), [&](int x, int) { return values[x]; });
  TDicomImage image(ds.get(), false);
  TBaseConverter conv(image);
  conv.SetWindowCenter(1024);
  conv.SetWindowWidth(2048);
  conv.ComputeHistogram();
  // A one-row image: all ten bands start at row 0, so the row counts ten times.
  // Bin 7: 10 x (2 x 1.0 + 4 x 0.75) = 50; bin 8: 10 x 4 x 0.25 = 10;
  // 2046 is at 511.5, beyond the last bin, and 4000 far beyond: dropped.
  EXPECT_EQ(conv.Histogram[7], 56439.0f);  // round(log2(50) x 10000)
  EXPECT_EQ(conv.Histogram[8], 33219.0f);
  EXPECT_EQ(conv.Histogram[511], 0.0f);
  EXPECT_EQ(conv.Histogram[510], 0.0f);

  // Without an explicit window: the processor's window, widened by 2.
  TBaseConverter doubled(image);
  doubled.ComputeHistogram();
  // 65536 is the processor's own width for this image. The doubling applies to the bins only and
  // is not written back.
  EXPECT_EQ(doubled.Processor.WindowWidth, 65536);

  // A zero-width window places nothing anywhere.
  TBaseConverter zero(image);
  // 0 is an explicit width, unlike -1. Each sample's distance from the low end is divided by a bin
  // width of 0, which gives infinity, so the sample is dropped.
  zero.SetWindowWidth(0);
  zero.ComputeHistogram();
  for (float bin : zero.Histogram) ASSERT_EQ(bin, 0.0f);
}

// Lists the marks row by row as (x, y), so expected lists must be ordered by y first: (19, 9)
// stands before (2, 10).
std::vector<std::pair<int, int>> MarkedPixels(const TOverlayPlane& plane) {
  std::vector<std::pair<int, int>> out;
  for (int y = 0; y < plane.Height; ++y) {
    for (int x = 0; x < plane.Width; ++x) {
      if (plane.Marked(x, y)) out.emplace_back(x, y);
    }
  }
  return out;
}

TEST(ImageConverter, OverlayPlanesWithOriginAndWrap) {
  auto ds = Grey16(32, 24, [](int, int) { return 0; });
  // 8 x 2 overlay: bit 0 (first pixel) and bit 15 (last pixel of row 1).
  AddOverlay(*ds, 0x6000, 2, 8, {0x01, 0x80}, {10, 20});
  // Group 6004 without 6002: never drawn.
  AddOverlay(*ds, 0x6004, 1, 8, {0xFF});
  TDicomImage image(ds.get(), false);
  TBaseConverter conv(image);
  EXPECT_TRUE(conv.HasOverlay());
  auto plane = conv.BuildOverlayImage();
  // Origin 10\20: first pixel at row 9, column 19; column 19 + 7 = 26 wraps to 2.
  EXPECT_EQ(MarkedPixels(*plane), (std::vector<std::pair<int, int>>{{19, 9}, {2, 10}}));
}

TEST(ImageConverter, OverlayWithoutRowsOrColumnsIsSkipped) {
  auto ds = Grey16(8, 8, [](int, int) { return 0; });
  // Planes with 0 rows or 0 columns are passed over without ending the search, so group 6004 is
  // still reached. Its byte 0x03 sets bits 0 and 1, the first two pixels of the row.
  AddOverlay(*ds, 0x6000, 0, 8, {0xFF});
  AddOverlay(*ds, 0x6002, 8, 0, {0xFF});
  AddOverlay(*ds, 0x6004, 1, 8, {0x03});
  TDicomImage image(ds.get(), false);
  TBaseConverter conv(image);
  auto plane = conv.BuildOverlayImage();
  EXPECT_EQ(MarkedPixels(*plane), (std::vector<std::pair<int, int>>{{0, 0}, {1, 0}}));
}

// Little-endian reads from a stream's bytes.
int32_t I32(const TMemoryStream& s, size_t at) {
  int32_t v;
  // Copying the bytes avoids an unaligned read. The value comes out in the machine's own byte
  // order, so the expected numbers hold on a little-endian host. Nothing checks the offset against
  // the stream's size; the caller must know that four bytes are there.
  std::memcpy(&v, s.Memory() + at, 4);
  return v;
}
double F64(const TMemoryStream& s, size_t at) {
  double v;
  std::memcpy(&v, s.Memory() + at, 8);
  return v;
}

TEST(RawImageStream, HeaderLayoutWithThreeWindows) {
  auto ds = Image("MONOCHROME1", 2, 3, 16, 12, 11, 1);
  SetPixels(*ds, {Words({0, 0x0FFB, 5, 0, 0, 0})});  // 0, -5, 5 in 12 bits
  SetFloats(*ds, tagRescaleIntercept, {-1024});
  SetFloats(*ds, tagRescaleSlope, {1});
  SetFloats(*ds, tagWindowCenter, {40, 300.5, -600});
  SetFloats(*ds, tagWindowWidth, {400, 1500, 1201.5});
  SetFloats(*ds, tagPixelSpacing, {0.7, 0.3});
  SetFloats(*ds, tagImagePositionPatient, {-100, -200, 55.5});
  SetFloats(*ds, tagImageOrientationPatient, {1, 0, 0, 0, 1, 0});
  TDicomImage image(ds.get(), false);
  TBaseConverter conv(image);
  auto header = conv.WriteImageHeader();
  ASSERT_EQ(header->GetSize(), 148);
  EXPECT_EQ(I32(*header, 0), 148);
  EXPECT_EQ(I32(*header, 4), 3) << "Columns";
  EXPECT_EQ(I32(*header, 8), 2) << "Rows";
  EXPECT_EQ(I32(*header, 12), 0);
  EXPECT_EQ(I32(*header, 16), 0);
  EXPECT_EQ(I32(*header, 20), 1) << "SamplesPerPixel";
  EXPECT_DOUBLE_EQ(F64(*header, 24), 0.3) << "SpacingX is the second value";
  EXPECT_DOUBLE_EQ(F64(*header, 32), 0.7);
  EXPECT_EQ(I32(*header, 40), 2048) << "PixelOffset of a signed 12-bit image";
  EXPECT_EQ(I32(*header, 44), 1) << "Inverted";
  EXPECT_DOUBLE_EQ(F64(*header, 48), -100);
  EXPECT_DOUBLE_EQ(F64(*header, 64), 55.5);
  EXPECT_DOUBLE_EQ(F64(*header, 72), 1);
  // The six cosines are doubles from offset 72: three for the row, then three for the column from
  // 96, so the column's y is at 104.
  EXPECT_DOUBLE_EQ(F64(*header, 104), 1) << "ColumnCosines y";
  EXPECT_EQ(I32(*header, 120), 3) << "WindowCount";
  const int32_t entries[] = {400, 40, 1500, 300, 1202, -600};  // width, center; halves to even
  // Each window takes two 32-bit integers, width before center. 300.5 goes to 300 and 1201.5 to
  // 1202, in both cases the even neighbour.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(I32(*header, 124 + 4 * i), entries[i]) << i;

  // The samples follow the same header, modality values plus the offset, not inverted.
  auto raw = conv.WriteRawPixels(btAllAsWord);
  ASSERT_EQ(raw->GetSize(), 148 + 2 * 6);
  EXPECT_EQ(std::memcmp(raw->Memory(), header->Memory(), 148), 0);
  const int expected[] = {1024, 1019, 1029};  // HU -1024, -1029, -1019 plus 2048
  // Puts each word together from its low and high byte. The first sample is 0 - 1024 + 2048 =
  // 1024, the second -5 - 1024 + 2048 = 1019.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(raw->Memory()[148 + 2 * i] | raw->Memory()[149 + 2 * i] << 8, expected[i]);
}

TEST(RawImageStream, ByteLayoutsAndBurnedInOverlay) {
  auto ds = Image("MONOCHROME2", 2, 2, 16, 16, 15, 0);
  SetPixels(*ds, {Words({0x0102, 0x0304, 0x0506, 0x0708})});
  SetFloats(*ds, tagPixelSpacing, {0.5, 0});  // a zero value: no spacing at all
  TDicomImage image(ds.get(), false);
  struct {
    TByteSecetor Selector;
    std::vector<uint8_t> Samples;
  } cases[] = {{btAllAsWord, {2, 1, 4, 3, 6, 5, 8, 7}},
               {btAllFirstHigh, {1, 3, 5, 7, 2, 4, 6, 8}},
               {btLowOrder, {2, 4, 6, 8}},
               {btHighOrder, {1, 3, 5, 7}}};
  for (const auto& c : cases) {
    TBaseConverter conv(image);
    auto raw = conv.WriteRawPixels(c.Selector);
    // Four samples take 8 bytes in the two layouts that keep both halves and 4 bytes in the two
    // that keep one.
    ASSERT_EQ(raw->GetSize(), 132 + static_cast<int64_t>(c.Samples.size())) << int(c.Selector);
    EXPECT_EQ(I32(*raw, 0), 132);
    EXPECT_EQ(I32(*raw, 120), 1) << "one window: the processor's";
    EXPECT_EQ(I32(*raw, 124), conv.Processor.WindowWidth);
    EXPECT_EQ(I32(*raw, 128), conv.Processor.WindowCenter);
    EXPECT_EQ(I32(*raw, 40), 0) << "unsigned, no rescale: no offset";
    EXPECT_EQ(F64(*raw, 24), 0.0);
    EXPECT_EQ(F64(*raw, 32), 0.0);
    EXPECT_EQ(std::vector<uint8_t>(raw->Memory() + 132, raw->Memory() + raw->GetSize()), c.Samples)
        << int(c.Selector);
  }

  // Burned-in overlay on pixel (1, 0) of a one-row image: sent as 0xFFFF in each layout.
  auto row = Image("MONOCHROME2", 1, 8, 16, 16, 15, 0);
  SetPixels(*row, {Words({0x0102, 0x0304, 0x0506, 0x0708, 0, 0, 0, 0})});
  // 0x02 sets bit 1, so only pixel 1 is covered. With one byte per sample it is found at 132 + 1 =
  // 133.
  AddOverlay(*row, 0x6000, 1, 8, {0x02});
  TDicomImage withOverlay(row.get(), false);
  for (TByteSecetor selector : {btLowOrder, btHighOrder}) {
    TBaseConverter conv(withOverlay);
    conv.SetBurnInOverlay(true);
    auto raw = conv.WriteRawPixels(selector);
    EXPECT_EQ(raw->Memory()[133], 0xFF) << int(selector);
    EXPECT_NE(raw->Memory()[132], 0xFF) << int(selector);
    TBaseConverter off(withOverlay);
    EXPECT_NE(off.WriteRawPixels(selector)->Memory()[133], 0xFF) << "burn-in off";
  }
}

TEST(RawImageStream, ColourImage) {
  auto ds = Image("RGB", 1, 2, 8, 8, 7, 0, 3);
  SetPixels(*ds, {{10, 20, 30, 40, 50, 60}});
  SetFloats(*ds, tagWindowCenter, {100});
  SetFloats(*ds, tagWindowWidth, {50});
  TDicomImage image(ds.get(), false);
  TBaseConverter conv(image);
  auto raw = conv.WriteRawPixels(btAllAsWord);
  // Two pixels of three channels give 6 bytes: a colour channel is sent as one byte even when
  // words are selected.
  ASSERT_EQ(raw->GetSize(), 124 + 6);
  EXPECT_EQ(I32(*raw, 0), 124);
  EXPECT_EQ(I32(*raw, 20), 3);
  // The colour samples go out without a window entry although the data set has a window; the
  // header written alone, further down, does list it.
  EXPECT_EQ(I32(*raw, 120), 0);
  // The image model widens 8-bit channels to 16 bits; their high bytes are the originals.
  EXPECT_EQ(std::vector<uint8_t>(raw->Memory() + 124, raw->Memory() + 130),
            (std::vector<uint8_t>{10, 20, 30, 40, 50, 60}));
  auto header = conv.WriteImageHeader();
  EXPECT_EQ(I32(*header, 120), 1);
  EXPECT_EQ(header->GetSize(), 132);
}

}  // namespace
}  // namespace vexo
