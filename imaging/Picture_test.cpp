#include "imaging/Picture.h"

#include <gtest/gtest.h>

#include <utility>

namespace vexo {
namespace {

// A picture of the given kind with a pattern of edges and a flat area.
template <typename T>
T Pattern(int w, int h) {
  T p;
  p.SetSize(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const uint16_t v = x < w / 2 ? 0x4000 : ((x / 3 + y / 5) % 2 ? 0xFF00 : 0x1000);
      p.SetColor(x, y, {v, static_cast<uint16_t>(0xFF00 - v), 0x8000, 0xFF00});
    }
  }
  return p;
}

// source stretched by StretchMitchell into a new tw x th picture of kind T.
template <typename T>
T Stretched(const TFPCustomImage& source, int tw, int th) {
  T out;
  out.SetSize(tw, th);
  StretchMitchell(source, out);
  return out;
}

TEST(Picture, MitchellStretchAlikeForBothKinds) {
  for (auto [tw, th] : {std::pair{13, 7}, std::pair{97, 61}}) {
    const auto packedOut = Stretched<TFP8BitMemoryImage>(Pattern<TFP8BitMemoryImage>(40, 24), tw, th);
    const auto genericOut = Stretched<TFPMemoryImage>(Pattern<TFPMemoryImage>(40, 24), tw, th);
    for (int y = 0; y < th; ++y) {
      for (int x = 0; x < tw; ++x) {
        const TFPColor a = packedOut.GetColor(x, y), b = genericOut.GetColor(x, y);
        ASSERT_EQ(a.Red, b.Red & 0xFF00) << tw << " " << x << "," << y;
        ASSERT_EQ(a.Green, b.Green & 0xFF00);
        ASSERT_EQ(a.Alpha, 0xFF00);
      }
    }
    // Normalised weights: the flat left half and the constant blue stay exact.
    EXPECT_EQ(genericOut.GetColor(1, th / 2).Red, 0x4000);
    EXPECT_EQ(genericOut.GetColor(tw - 1, th - 1).Blue, 0x8000);
  }
}

TEST(Picture, GreyPictureScalesAndCropsAsItsRgbaPicture) {
  // Noise, shrunk and enlarged, with row counts that are no multiple of the
  // rows the grey pass takes together.
  TFP8BitGreyImage grey;
  TFP8BitMemoryImage rgba;
  grey.SetSize(40, 25);
  rgba.SetSize(40, 25);
  uint32_t seed = 3;
  for (int y = 0; y < 25; ++y) {
    for (int x = 0; x < 40; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const auto v = static_cast<uint16_t>((seed >> 24) << 8);
      grey.SetColor(x, y, {v, v, v, 0xFFFF});
      rgba.SetColor(x, y, {v, v, v, 0xFFFF});
    }
  }
  for (auto [tw, th] : {std::pair{13, 7}, std::pair{97, 61}, std::pair{10, 3}, std::pair{128, 128}, std::pair{40, 25}}) {
    const auto greyOut = Stretched<TFP8BitGreyImage>(grey, tw, th);
    const auto rgbaOut = Stretched<TFP8BitMemoryImage>(rgba, tw, th);
    for (int y = 0; y < th; ++y) {
      for (int x = 0; x < tw; ++x) {
        ASSERT_EQ(greyOut.GetColor(x, y).Red, rgbaOut.GetColor(x, y).Red) << tw << "x" << th << " at " << x << "," << y;
      }
    }
  }
  auto greyCrop = CropPicture(grey, 30, -2, 15, 6);
  auto rgbaCrop = CropPicture(rgba, 30, -2, 15, 6);
  ASSERT_EQ(greyCrop->PackedChannels(), 1);
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 15; ++x) EXPECT_EQ(greyCrop->GetColor(x, y).Red, rgbaCrop->GetColor(x, y).Red) << x << "," << y;
  }
}

TEST(Picture, CropAndSizeLimits) {
  auto p = Pattern<TFPMemoryImage>(8, 8);
  auto crop = CropPicture(p, 6, -1, 4, 3);
  ASSERT_EQ(crop->GetWidth(), 4);
  EXPECT_EQ(crop->GetColor(0, 1), p.GetColor(6, 0));
  EXPECT_EQ(crop->GetColor(1, 2), p.GetColor(7, 1));
  EXPECT_EQ(crop->GetColor(2, 1), TFPColor{}) << "outside the source";
  EXPECT_EQ(crop->GetColor(0, 0), TFPColor{});
  EXPECT_NE(dynamic_cast<TFPMemoryImage*>(crop.get()), nullptr) << "same kind";

  // A packed picture is cropped by row spans: the same pixels, the same bounds.
  auto packed = Pattern<TFP8BitMemoryImage>(8, 8);
  auto packedCrop = CropPicture(packed, 6, -1, 4, 3);
  ASSERT_NE(dynamic_cast<TFP8BitMemoryImage*>(packedCrop.get()), nullptr) << "same kind";
  for (int32_t r = 0; r < 3; ++r) {
    for (int32_t c = 0; c < 4; ++c) {
      const bool inside = 6 + c < 8 && r - 1 >= 0;
      EXPECT_EQ(packedCrop->GetColor(c, r), inside ? packed.GetColor(6 + c, r - 1) : TFPColor{}) << c << "," << r;
    }
  }

  TFP8BitMemoryImage big;
  EXPECT_THROW(big.SetSize(65536, 65536), EPictureException);
  big.SetSize(-3, 5);
  EXPECT_EQ(big.GetWidth(), 0);
}

}  // namespace
}  // namespace vexo
