/*
 * Encodes small synthetic pictures into memory streams and checks the result, either by decoding
 * it again with TurboJPEG or by comparing bytes. The tests cover channel order and subsampling,
 * the equality of the grey and RGBA paths, and failures that must leave the stream empty.
 */
#include "imaging/JpegEncoder.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <utility>
#include <vector>

namespace vexo {
namespace {

// The -1 defaults differ from the subsampling and colour space the tests expect, so an unread
// header cannot pass for a match.
struct TDecoded {
  int Width = 0, Height = 0, Subsampling = -1, Colorspace = -1;
  std::vector<uint8_t> RGB;
};

TDecoded Decode(const TMemoryStream& jpeg) {
  TDecoded d;
  tjhandle h = tjInitDecompress();
  auto* data = const_cast<unsigned char*>(jpeg.Memory());
  const auto size = static_cast<unsigned long>(jpeg.Bytes().size());
  // EXPECT rather than ASSERT, because GoogleTest's fatal assertions need a function returning
  // void.
  EXPECT_EQ(tjDecompressHeader3(h, data, size, &d.Width, &d.Height, &d.Subsampling, &d.Colorspace), 0);
  d.RGB.resize(static_cast<size_t>(d.Width) * d.Height * 3);
  EXPECT_EQ(tjDecompress2(h, data, size, d.RGB.data(), d.Width, 0, d.Height, TJPF_RGB, 0), 0);
  tjDestroy(h);
  return d;
}

TEST(JpegEncoder, ChannelOrderAndSampling) {
  // Opaque pure red, bytes FF 00 00 FF: must come back red, not blue.
  std::vector<uint8_t> red;
  for (int i = 0; i < 4; ++i) red.insert(red.end(), {0xFF, 0x00, 0x00, 0xFF});
  TMemoryStream stream;
  EncodeJpegTurbo(red.data(), 2, 2, djcsRGB16, 90, stream);
  TDecoded d = Decode(stream);
  // Fatal, since the lines below index into the decoded pixels.
  ASSERT_EQ(d.Width, 2);
  EXPECT_GT(d.RGB[0], 240);
  EXPECT_LT(d.RGB[2], 16);

  // A 512 x 512 grey picture: still three YCbCr components, 4:2:2.
  std::vector<uint8_t> grey(512 * 512 * 4);
  // A horizontal ramp from 0 to 255, each value two columns wide: pixel 515 is column 3 of the
  // second row and gets 1.
  for (size_t i = 0; i < grey.size(); i += 4) grey[i] = grey[i + 1] = grey[i + 2] = static_cast<uint8_t>(i / 4 % 512 / 2);
  TMemoryStream g;
  EncodeJpegTurbo(grey.data(), 512, 512, djcsGrayScale16, 90, g);
  TDecoded gd = Decode(g);
  EXPECT_EQ(gd.Width, 512);
  EXPECT_EQ(gd.Subsampling, TJSAMP_422);
  EXPECT_EQ(gd.Colorspace, TJCS_YCbCr);
  EXPECT_EQ(g.Memory()[0], 0xFF);
  EXPECT_EQ(g.Memory()[1], 0xD8);
}

TEST(JpegEncoder, GreyPlaneGivesTheFileOfItsRgbaPicture) {
  // Odd widths and heights that are no multiple of the 16 x 8 block exercise
  // the padding of both roads; the content is noisy so that every block codes.
  const std::pair<int, int> sizes[] = {{512, 512}, {101, 77}, {1, 1}, {17, 9}, {16, 8}, {3, 200}};
  uint32_t seed = 7;
  for (auto [w, h] : sizes) {
    std::vector<uint8_t> grey(static_cast<size_t>(w) * h), rgba;
    for (uint8_t& v : grey) {
      // The fixed seed repeats the same noise on every run, and unsigned arithmetic wraps by
      // definition. The top byte is taken because the low bits of such a generator repeat soonest;
      // the first value is 61.
      seed = seed * 1664525u + 1013904223u;
      v = static_cast<uint8_t>(seed >> 24);
    }
    for (uint8_t v : grey) rgba.insert(rgba.end(), {v, v, v, 0xFF});
    TMemoryStream fromRgba, fromGrey;
    EncodeJpegTurbo(rgba.data(), w, h, djcsGrayScale16, 90, fromRgba);
    EncodeGreyJpegTurbo(grey.data(), w, h, 90, fromGrey);
    EXPECT_EQ(fromGrey.Bytes(), fromRgba.Bytes()) << w << "x" << h;
  }
  TMemoryStream untouched;
  EXPECT_THROW(EncodeGreyJpegTurbo(nullptr, 0, 4, 90, untouched), EJpegEncodeException);
  EXPECT_EQ(untouched.GetSize(), 0);
}

TEST(JpegEncoder, FailureRaisesAndWritesNothing) {
  // Enough for 2 x 2 RGBA pixels and not null, so only the dimensions can cause the exception.
  std::vector<uint8_t> pixels(16, 0);
  for (auto [w, h] : {std::pair{0, 2}, std::pair{2, 0}, std::pair{-1, 2}}) {
    TMemoryStream stream;
    EXPECT_THROW(EncodeJpegTurbo(pixels.data(), w, h, djcsRGB16, 90, stream), EJpegEncodeException) << w << "x" << h;
    EXPECT_EQ(stream.GetSize(), 0);
  }
}

}  // namespace
}  // namespace vexo
