/*
 * Checks the frame readers and the bit reader against small hand-computed byte arrays. Luminance
 * decoding and YBR equations run from tables of one-row frames, so a new case is one more entry;
 * layouts, palettes and failures have tests of their own. The size checks mostly sit on the
 * boundary, one byte short of a complete frame, and the depth checks expect a different status
 * from the short-data ones, which also pins the order in which a reader tests them.
 */
#include "imaging/PixelReaders.h"

#include <gtest/gtest.h>

#include <vector>

namespace vexo {
namespace {

// One row of samples. The length of Expected sets the column count, so Bytes must hold at least
// that many samples.
struct TLumCase {
  const char* Name;
  int32_t BitsAllocated, BitsStored, HighBit;
  bool Signed;
  std::vector<uint8_t> Bytes;
  std::vector<int32_t> Expected;
};

TEST(PixelReaders, LuminanceMasksSignExtendsAndUnpacks) {
  // In the first row the word 0xF123 is masked with 0xFFF to 0x123. In the second, 0x0800 has bit
  // 11 set and extends to -2048, while 0x07FF stays 2047. In the last, 0x03020100 loses its low 8
  // bits and leaves 0x030201.
  const TLumCase cases[] = {
      {"12 of 16 bits, unsigned: high bits masked", 16, 12, 11, false, {0x23, 0xF1}, {0x123}},
      {"12 of 16 bits, signed", 16, 12, 11, true, {0x00, 0x08, 0xFF, 0x07}, {-2048, 2047}},
      {"12 of 16 bits at the top (bit reader)", 16, 12, 15, false, {0xC0, 0xAB}, {0xABC}},
      {"12 of 16 bits at the top, signed", 16, 12, 15, true, {0x00, 0x80}, {-2048}},
      {"packed 12-bit", 12, 12, 11, false, {0x23, 0x61, 0x45}, {0x123, 0x456}},
      {"1-bit, least significant first", 1, 1, 0, false, {0x05}, {1, 0, 1, 0, 0, 0, 0, 0}},
      {"8 bits signed", 8, 8, 7, true, {0x80, 0x7F, 0xFF}, {-128, 127, -1}},
      {"8 bits unsigned", 8, 8, 7, false, {0x80, 0xFF}, {128, 255}},
      {"7 of 8 bits, unsigned masked", 8, 7, 6, false, {0xFF}, {127}},
      {"16 bits signed", 16, 16, 15, true, {0x00, 0x80, 0xFF, 0xFF}, {-32768, -1}},
      {"16 bits unsigned", 16, 16, 15, false, {0x00, 0x80}, {32768}},
      {"32-bit packed through the bit reader", 32, 24, 31, false, {0x00, 0x01, 0x02, 0x03}, {0x030201}},
  };
  for (const TLumCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TPixelFormat f{1, static_cast<int32_t>(c.Expected.size()), c.BitsAllocated, c.BitsStored, c.HighBit, 0, c.Signed};
    // The filler 99 is not an expected value in the table, so a pixel left unwritten fails the
    // comparison.
    std::vector<int32_t> out(c.Expected.size(), 99);
    ASSERT_EQ(ReadLuminanceFrame(f, TFrameSource{c.Bytes.data(), c.Bytes.size(), 0}, out.data()), disOK);
    EXPECT_EQ(out, c.Expected);
  }
}

TEST(PixelReaders, LuminanceReportsShortDataAndUnsupportedDepths) {
  // One byte short of the 16 that a 4 x 4 frame of 8-bit samples needs.
  std::vector<uint8_t> bytes(15, 1);
  std::vector<int32_t> out(16, 7);
  TPixelFormat f8{4, 4, 8, 8, 7, 0, false};
  EXPECT_EQ(ReadLuminanceFrame(f8, TFrameSource{bytes.data(), bytes.size(), 0}, out.data()), disUnsufficiantRawData);
  EXPECT_EQ(out, std::vector<int32_t>(16, 7)) << "nothing is written";
  // The frame is complete, but the offset leaves too few bytes.
  bytes.resize(16);
  // Starting at byte 1 leaves 15 of the 16 bytes, so this fails only if the offset is counted in
  // the check.
  EXPECT_EQ(ReadLuminanceFrame(f8, TFrameSource{bytes.data(), bytes.size(), 1}, out.data()), disUnsufficiantRawData);
  EXPECT_EQ(ReadLuminanceFrame(f8, TFrameSource{bytes.data(), bytes.size(), 0}, out.data()), disOK);
  // Bit reader path: 16 packed 12-bit samples need 24 bytes.
  TPixelFormat f12{4, 4, 12, 12, 11, 0, false};
  bytes.assign(23, 0);
  EXPECT_EQ(ReadLuminanceFrame(f12, TFrameSource{bytes.data(), bytes.size(), 0}, out.data()), disUnsufficiantRawData);
  // Stored bits at the bottom of 24- or 32-bit samples are not handled.
  bytes.assign(64, 0);
  // 64 bytes are enough for 16 samples of 32 bits, and more than the 48 needed at 24 bits, so the
  // status can only come from the layout.
  TPixelFormat f32{4, 4, 32, 32, 31, 0, false};
  EXPECT_EQ(ReadLuminanceFrame(f32, TFrameSource{bytes.data(), bytes.size(), 0}, out.data()),
            disUnsupportedBitsAllocated);
  TPixelFormat f24{4, 4, 24, 24, 23, 0, false};
  EXPECT_EQ(ReadLuminanceFrame(f24, TFrameSource{bytes.data(), bytes.size(), 0}, out.data()),
            disUnsupportedBitsAllocated);
  // An offset beyond the data is short data, not a read outside it.
  EXPECT_EQ(ReadLuminanceFrame(f8, TFrameSource{bytes.data(), bytes.size(), 1u << 20}, out.data()),
            disUnsufficiantRawData);
}

TEST(PixelReaders, BitReaderConsumesLeastSignificantBitsFirst) {
  const std::vector<uint8_t> bytes{0x23, 0x61, 0x45, 0xFF};
  // The first two reads use exactly three bytes. The third takes 0xFF for its low 8 bits and zeros
  // for the 4 bits beyond the data, giving 0x0FF.
  TDicomPixelReader reader(bytes.data(), bytes.size(), 0, 12, 12, 11, false);
  EXPECT_EQ(reader.ReadBits(), 0x123u);
  EXPECT_EQ(reader.ReadBits(), 0x456u);
  EXPECT_EQ(reader.ReadBits(), 0x0FFu) << "bytes past the end read as zero";
  // Starts at byte offset 3 and takes the low four bits of 0xFF: 0xF has its sign bit 0x8 set and
  // extends to -1.
  TDicomPixelReader signedReader(bytes.data(), bytes.size(), 3, 4, 4, 3, true);
  EXPECT_EQ(signedReader.ReadSample(), -1);
}

TEST(PixelReaders, RGBScalesToSixteenBits) {
  TRGB16 out[2];
  const std::vector<uint8_t> interleaved{10, 20, 30, 255, 0, 1};
  TPixelFormat f{1, 2, 8, 8, 7, 0, false};
  ASSERT_EQ(ReadRGBFrame(f, TFrameSource{interleaved.data(), interleaved.size(), 0}, out), disOK);
  // 8-bit samples are multiplied by 256, so 10, 20, 30 become 2560, 5120, 7680; in the next pixel
  // 255 ends at 65280, not 65535.
  EXPECT_EQ(out[0], (TRGB16{2560, 5120, 7680}));
  EXPECT_EQ(out[1], (TRGB16{65280, 0, 256}));
  f.PlanarConfiguration = 1;  // R plane, G plane, B plane
  const std::vector<uint8_t> planes{10, 11, 20, 21, 30, 31};
  ASSERT_EQ(ReadRGBFrame(f, TFrameSource{planes.data(), planes.size(), 0}, out), disOK);
  // Pixel 1 takes samples 1, 3 and 5, one from each plane of two.
  EXPECT_EQ(out[1], (TRGB16{11 * 256, 21 * 256, 31 * 256}));
  TPixelFormat f16{1, 1, 16, 16, 15, 0, false};
  const std::vector<uint8_t> words{0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
  ASSERT_EQ(ReadRGBFrame(f16, TFrameSource{words.data(), words.size(), 0}, out), disOK);
  EXPECT_EQ(out[0], (TRGB16{0x0201, 0x0403, 0x0605}));
  TPixelFormat f12{1, 1, 12, 12, 11, 0, false};
  ASSERT_EQ(ReadRGBFrame(f12, TFrameSource{words.data(), words.size(), 0}, out), disOK);
  // The same bytes read as 12-bit samples in words: 0x0201 shifted left by 4 is 0x2010.
  EXPECT_EQ(out[0], (TRGB16{0x2010, 0x4030, 0x6050}));
  // Three 16-bit samples need 6 bytes; 5 are offered.
  EXPECT_EQ(ReadRGBFrame(f16, TFrameSource{words.data(), 5, 0}, out), disUnsufficiantRawData);
  // The six bytes are also too few for 32-bit samples, so this status shows that the depth is
  // tested before the size.
  TPixelFormat f32{1, 1, 32, 32, 31, 0, false};
  EXPECT_EQ(ReadRGBFrame(f32, TFrameSource{words.data(), words.size(), 0}, out), disUnsupportedBitsAllocated);
}

struct TYBRCase {
  const char* Name;
  // The reader under test. The YBR readers share this signature, which lets one loop drive
  // different equations and layouts.
  TDicomImageStatus (*Reader)(const TPixelFormat&, const TFrameSource&, TRGB16*);
  std::vector<uint8_t> Samples;  // Y, Cb, Cr of one pixel
  TRGB16 Expected;
};

TEST(PixelReaders, YBRConversionTable) {
  // Expected values are the truncated 8-bit results times 256, or 65535 where they saturate. In
  // the last row the Cr offset is 50: R = 128 + 70.1 gives 198, G = 128 - 35.7 gives 92, and B
  // stays 128.
  const TYBRCase cases[] = {
      {"full, neutral grey", ReadYBRFullFrame, {128, 128, 128}, {32768, 32768, 32768}},
      // R = 255 + 1.402 * 127 saturates; G = 255 - 0.71414 * 127 = 164.3 -> 164.
      {"full, red saturated", ReadYBRFullFrame, {255, 128, 255}, {65535, 164 * 256, 255 * 256}},
      // B = 0 + 1.772 * -128 is negative and clamps to 0.
      {"full, blue clamped at 0", ReadYBRFullFrame, {0, 0, 128}, {0, 44 * 256, 0}},
      {"RCT", ReadYBRRCTFrame, {100, 10, 20}, {113 * 256, 93 * 256, 103 * 256}},
      // G = 0 - (255 + 255) / 4 is clamped to 0 before R and B are formed.
      {"RCT, green clamped", ReadYBRRCTFrame, {0, 255, 255}, {255 * 256, 0, 255 * 256}},
      // No chroma zero: R = 10 + 1.402 * 20 = 38.04; G = 10 - 3.4414 - 14.2828 = -7.7 -> 0; B = 10 + 17.72.
      {"ICT", ReadYBRICTFrame, {10, 10, 20}, {38 * 256, 0, 27 * 256}},
      // Partial range: 1.164 * (16 - 16) = 0 with neutral chroma is black; 235 is 254.9 -> 254.
      {"partial 4:2:2 black", ReadYBRPartial422Frame, {16, 16, 128, 128}, {0, 0, 0}},
      {"partial 4:2:2 white", ReadYBRPartial422Frame, {235, 235, 128, 128}, {254 * 256, 254 * 256, 254 * 256}},
      {"full 4:2:2 pair shares chroma", ReadYBRFull422Frame, {128, 128, 128, 178}, {198 * 256, 92 * 256, 128 * 256}},
  };
  for (const TYBRCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Four samples mean a 4:2:2 pair stored as Y1, Y2, Cb, Cr; three mean a single pixel.
    const int pixels = c.Samples.size() == 4 ? 2 : 1;
    TPixelFormat f{1, pixels, 8, 8, 7, 0, false};
    TRGB16 out[2];
    ASSERT_EQ(c.Reader(f, TFrameSource{c.Samples.data(), c.Samples.size(), 0}, out), disOK);
    EXPECT_EQ(out[0], c.Expected);
    if (pixels == 2) {
      // Holds because the four-sample rows repeat the same Y, so both pixels of a pair must come
      // out alike.
      EXPECT_EQ(out[1], c.Expected);
    }
  }
}

TEST(PixelReaders, YBRLayoutsAndShortData) {
  // YBR_FULL by plane: Y plane, Cb plane, Cr plane.
  const std::vector<uint8_t> planes{128, 0, 128, 128, 128, 128};
  // Planar configuration 1 with two pixels: the Y values are bytes 0 and 1, and the neutral chroma
  // leaves them as grey 128 and black.
  TPixelFormat f{1, 2, 8, 8, 7, 1, false};
  TRGB16 out[4];
  ASSERT_EQ(ReadYBRFullFrame(f, TFrameSource{planes.data(), planes.size(), 0}, out), disOK);
  EXPECT_EQ(out[0], (TRGB16{32768, 32768, 32768}));
  EXPECT_EQ(out[1], (TRGB16{0, 0, 0}));
  EXPECT_EQ(ReadYBRFullFrame(f, TFrameSource{planes.data(), 5, 0}, out), disUnsufficiantRawData);
  // 4:2:2 needs two samples per pixel; an odd last pixel gets neutral chroma.
  const std::vector<uint8_t> pairs{200, 100, 128, 128, 50, 60};
  // Three pixels take 6 samples. The last pixel uses byte 4 as its Y; byte 5 is not used for any
  // pixel, yet the frame counts as short without it.
  TPixelFormat f3{1, 3, 8, 8, 7, 0, false};
  ASSERT_EQ(ReadYBRFull422Frame(f3, TFrameSource{pairs.data(), pairs.size(), 0}, out), disOK);
  EXPECT_EQ(out[1], (TRGB16{100 * 256, 100 * 256, 100 * 256}));
  EXPECT_EQ(out[2], (TRGB16{50 * 256, 50 * 256, 50 * 256}));
  EXPECT_EQ(ReadYBRFull422Frame(f3, TFrameSource{pairs.data(), 5, 0}, out), disUnsufficiantRawData);
  // 4:2:0: four luminance samples, then one chroma pair for the 2 x 2 block.
  const std::vector<uint8_t> block{16, 235, 16, 235, 128, 128};
  // One 2 x 2 block needs 4 + 2 = 6 bytes. Pixel 3 takes the fourth luminance byte, 235, and the
  // same chroma pair as pixel 0.
  TPixelFormat f22{2, 2, 8, 8, 7, 0, false};
  ASSERT_EQ(ReadYBRPartial420Frame(f22, TFrameSource{block.data(), block.size(), 0}, out), disOK);
  EXPECT_EQ(out[0], (TRGB16{0, 0, 0}));
  EXPECT_EQ(out[3], (TRGB16{254 * 256, 254 * 256, 254 * 256}));
  EXPECT_EQ(ReadYBRPartial420Frame(f22, TFrameSource{block.data(), 5, 0}, out), disUnsufficiantRawData);
}

TEST(PixelReaders, PaletteIndexesAreBoundedByTheTables) {
  // The tables differ in content and one is empty, so a mixed-up channel or a missing empty-table
  // check shows in the result. The samples cover the first entry, the last one, one past it and
  // the largest byte.
  const std::vector<uint16_t> red{1, 2, 3}, green{10, 20, 30}, blue;
  const std::vector<uint8_t> samples{0, 2, 3, 255};
  TPixelFormat f{1, 4, 8, 8, 7, 0, false};
  TRGB16 out[4];
  ASSERT_EQ(ReadPaletteFrame(f, TFrameSource{samples.data(), samples.size(), 0}, TPalettes{&red, &green, &blue}, out),
            disOK);
  EXPECT_EQ(out[0], (TRGB16{1, 10, 0}));
  EXPECT_EQ(out[1], (TRGB16{3, 30, 0}));
  EXPECT_EQ(out[2], (TRGB16{3, 30, 0})) << "beyond the table: its last entry";
  EXPECT_EQ(out[3], (TRGB16{3, 30, 0}));
  // Little-endian words 1 and 0xFFFF: the first picks the second entries, the other is limited to
  // index 2.
  TPixelFormat f16{1, 2, 16, 16, 15, 0, false};
  const std::vector<uint8_t> words{1, 0, 0xFF, 0xFF};
  ASSERT_EQ(ReadPaletteFrame(f16, TFrameSource{words.data(), words.size(), 0}, TPalettes{&red, &green, &blue}, out),
            disOK);
  EXPECT_EQ(out[0], (TRGB16{2, 20, 0}));
  EXPECT_EQ(out[1], (TRGB16{3, 30, 0}));
  // The palette reader takes 8 or 16 bits allocated, unlike the other colour readers, which accept
  // 12. Four bytes would hold two such samples in words, so the size is not the cause.
  TPixelFormat f12{1, 2, 12, 12, 11, 0, false};
  EXPECT_EQ(ReadPaletteFrame(f12, TFrameSource{words.data(), words.size(), 0}, TPalettes{&red, &green, &blue}, out),
            disUnsupportedBitsAllocated);
  // Two 16-bit indexes need 4 bytes; with 3 the call fails before any lookup.
  EXPECT_EQ(ReadPaletteFrame(f16, TFrameSource{words.data(), 3, 0}, TPalettes{&red, &green, &blue}, out),
            disUnsufficiantRawData);
}

}  // namespace
}  // namespace vexo
