#include "imaging/Picture.h"

#include <gtest/gtest.h>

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

TEST(Picture, MitchellStretchAlikeForBothKinds) {
  for (auto [tw, th] : {std::pair{13, 7}, std::pair{97, 61}}) {
    auto packed = Pattern<TFP8BitMemoryImage>(40, 24);
    auto generic = Pattern<TFPMemoryImage>(40, 24);
    TFP8BitMemoryImage packedOut;
    TFPMemoryImage genericOut;
    packedOut.SetSize(tw, th);
    genericOut.SetSize(tw, th);
    StretchMitchell(packed, packedOut);
    StretchMitchell(generic, genericOut);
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
