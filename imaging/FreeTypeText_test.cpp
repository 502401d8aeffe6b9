#include "imaging/FreeTypeText.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testkit/TestKit.h"

namespace vexo {
namespace {

const std::string kDejaVuDir = "/usr/share/fonts/truetype/dejavu/";

TEST(FreeTypeText, FindsFontFiles) {
  testkit::TTempDir a, b;
  ASSERT_EQ(symlink((kDejaVuDir + "DejaVuSans.ttf").c_str(), (a / "DroidSans.ttf").c_str()), 0);
  ASSERT_EQ(symlink((kDejaVuDir + "DejaVuSans.ttf").c_str(), (b / "DroidSans.ttf").c_str()), 0);
  ASSERT_EQ(mkdir((b / "sub").c_str(), 0750), 0);
  ASSERT_EQ(symlink((kDejaVuDir + "DejaVuSans.ttf").c_str(), (b / "sub/Inner.ttf").c_str()), 0);

  TFontManager m;
  m.SetSearchPath(kDejaVuDir);
  EXPECT_EQ(m.FindFontFile("DejaVuSans"), kDejaVuDir + "DejaVuSans.ttf");
  // Directories without a trailing slash; the one added last wins.
  m.SetSearchPath(a.Path() + ";" + b.Path());
  EXPECT_EQ(m.FindFontFile("DroidSans.ttf"), b / "DroidSans.ttf");
  // A name with a directory part that does not exist fails at once, although
  // a search directory holds that relative path.
  try {
    m.FindFontFile("sub/Inner");
    ADD_FAILURE() << "found through the search path";
  } catch (const FreeTypeException& e) {
    EXPECT_STREQ(e.what(), "Font file \"sub/Inner\" not found");
  }
  try {
    m.FindFontFile("NoSuchFont");
    ADD_FAILURE();
  } catch (const FreeTypeException& e) {
    EXPECT_STREQ(e.what(), "Font file \"NoSuchFont.ttf\" not found");
  }
  EXPECT_EQ(m.OpenFace("", 0), -1);
  const int id = m.OpenFace("DejaVuSans", 0);
  EXPECT_EQ(m.OpenFace(kDejaVuDir + "DejaVuSans.ttf", 0), id) << "one face per file and index";
}

TEST(FreeTypeText, LayoutCountsCodePointsAndMeasures) {
  TFontManager m;
  m.SetSearchPath(kDejaVuDir);
  const int id = m.OpenFace("DejaVuSans", 0);
  EXPECT_EQ(m.LayOutText(id, "M\xC3\xBCller", 32, true).Bitmaps.size(), 6u);
  EXPECT_EQ(DecodeUtf8("a\xFF" "b\xC3"), (std::vector<char32_t>{'a', 0xFFFD, 'b', 0xFFFD}));

  TFPMemoryImage picture;
  TFreeTypeFont font(m, picture);
  font.SetName("DejaVuSans");
  font.SetSize(32);
  EXPECT_EQ(font.MeasureWidth(""), 0);
  EXPECT_EQ(font.MeasureHeight(""), 0);
  // 32 points at 97 dpi: an em of about 43 pixels. DejaVu's ascender and
  // descender span about 1.16 em, its "H" about 0.73 em.
  EXPECT_NEAR(font.MeasureHeight("H"), 0.729 * 43.1, 1.5);
  const int32_t one = font.MeasureWidth("H"), ten = font.MeasureWidth("HHHHHHHHHH");
  // Consecutive glyphs sit one advance apart (0.752 em for "H").
  EXPECT_NEAR(ten - one, 9 * 0.752 * 43.1, 4);
  font.SetSize(16);
  EXPECT_NEAR(font.MeasureWidth("HHHHHHHHHH"), ten / 2.0, ten * 0.06) << "hinting moves glyphs by a pixel or so";
}

TEST(FreeTypeText, DrawsAntiAliasedOverOpaquePicture) {
  TFontManager m;
  m.SetSearchPath(kDejaVuDir);
  TFPMemoryImage picture;
  picture.SetSize(60, 40);
  const TFPColor blue{0, 0, 0xFFFF, 0xFFFF};
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 60; ++x) picture.SetColor(x, y, blue);
  }
  TFreeTypeFont font(m, picture);
  font.SetName("DejaVuSans");
  font.SetSize(20);
  font.Color = kOpaqueWhite;
  font.DrawString(5, 30, "O");
  // Pixels outside every glyph box stay pure blue; inside a box, coverage 0
  // still blends 1/256 of the font colour in (red 255), full coverage is white.
  int full = 0, partial = 0, boxOnly = 0, outside = 0;
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 60; ++x) {
      const TFPColor c = picture.GetColor(x, y);
      EXPECT_EQ(c.Alpha, 0xFFFF);
      EXPECT_EQ(c.Blue, 0xFFFF);
      if (c.Red == 0xFFFF) {
        ++full;
      } else if (c.Red == 255) {
        ++boxOnly;
      } else if (c.Red == 0) {
        ++outside;
      } else {
        EXPECT_GT(c.Red, 255);
        ++partial;
      }
    }
  }
  EXPECT_GT(full, 20);
  EXPECT_GT(partial, 10) << "anti-aliased edges";
  EXPECT_GT(boxOnly, 10);
  EXPECT_GT(outside, 1000);
  // Drawing beyond the picture's edges is clipped.
  font.DrawString(-10, 5, "O");
  font.DrawString(55, 45, "O");
}

}  // namespace
}  // namespace vexo
