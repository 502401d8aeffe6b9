#include "imaging/CornerText.h"

#include <gtest/gtest.h>

#include <cmath>

#include "imaging/FPImageConverter.h"
#include "imaging/FreeTypeText.h"
#include "testkit/imaging/ImageTestData.h"

namespace vexo {
namespace {

using namespace testdata;

const std::string kLongLine = "Patient: Doe^John^Quincy, born 1970-01-01, study CT thorax with contrast";

// A grey image of one value (0 black, 65535 white after the default window).
std::unique_ptr<TDicomDataset> Flat(int rows, int columns, int value) {
  auto ds = Image("MONOCHROME2", rows, columns, 16, 16, 15, 0);
  std::vector<uint8_t> bytes;
  for (int i = 0; i < rows * columns; ++i) {
    bytes.push_back(static_cast<uint8_t>(value));
    bytes.push_back(static_cast<uint8_t>(value >> 8));
  }
  SetPixels(*ds, {bytes});
  SetFloats(*ds, tagWindowCenter, {32768});
  SetFloats(*ds, tagWindowWidth, {65536});
  return ds;
}

TEST(CornerText, FontSizeSequenceFitsAThirdOfTheWidth) {
  TFontManager m;
  m.SetSearchPath("/usr/share/fonts/truetype/dejavu/");
  TFPMemoryImage canvas;
  TFreeTypeFont font(m, canvas);
  font.SetName("DejaVuSans");
  auto widthAt = [&](int32_t size) {
    font.SetSize(size);
    return font.MeasureWidth(kLongLine);
  };
  const int32_t maxWidth = (512 - 20) / 3;
  EXPECT_EQ(maxWidth, 164);
  std::vector<int32_t> tried;
  const int32_t size = FitAnnotationFontSize(widthAt, maxWidth, &tried);
  ASSERT_GE(tried.size(), 9u);
  EXPECT_EQ(std::vector<int32_t>(tried.begin(), tried.begin() + 9),
            (std::vector<int32_t>{32, 30, 28, 26, 24, 22, 20, 19, 18}));
  EXPECT_EQ(size, std::max(tried.back(), kAnnotationMinSize));
  EXPECT_LE(widthAt(tried.back()), maxWidth);
  EXPECT_GT(widthAt(tried[tried.size() - 2]), maxWidth);

  // 16 pixels wide: no size fits (MaxWidth is negative); the search ends at
  // size 1 and the text is drawn at the minimum of 8.
  tried.clear();
  EXPECT_EQ(FitAnnotationFontSize(widthAt, (16 - 20) / 3, &tried), 8);
  EXPECT_EQ(tried.back(), 1);

  // The same through the converter.
  auto ds = Flat(16, 16, 0);
  TDicomImage image(ds.get(), false);
  TFPImageConverter conv(image);
  conv.Annotations = {"tl.0=" + kLongLine};
  TFPMemoryImage picture;
  EXPECT_EQ(MeasureAnnotationFont(conv, picture).FontSize, 8);
  // And the picture is rendered, the line drawn (clipped) at that size.
  conv.SetAnnotationPosition(apInImage);
  auto rendered = conv.RenderToImage();
  int lit = 0;
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) lit += rendered->GetColor(x, y).Red > 0xC000;
  }
  EXPECT_GT(lit, 0);
}

// The box of the white pixels of a picture (x1, y1, x2, y2; x1 > x2 when none).
struct TBox {
  int X1 = 1 << 30, Y1 = 1 << 30, X2 = -1, Y2 = -1;
};
TBox WhiteBox(const TFPCustomImage& p) {
  TBox b;
  for (int y = 0; y < p.GetHeight(); ++y) {
    for (int x = 0; x < p.GetWidth(); ++x) {
      if (p.GetColor(x, y).Red > 0xC000) {
        b.X1 = std::min(b.X1, x), b.Y1 = std::min(b.Y1, y), b.X2 = std::max(b.X2, x), b.Y2 = std::max(b.Y2, y);
      }
    }
  }
  return b;
}

std::unique_ptr<TFPCustomImage> Render(TDicomImage& image, std::vector<std::string> annotations,
                                       TAnnotationPosistion position = apInImage) {
  TFPImageConverter conv(image);
  conv.Annotations = std::move(annotations);
  conv.SetAnnotationPosition(position);
  return conv.RenderToImage();
}

TEST(CornerText, LinesLandInTheirCorners) {
  auto ds = Flat(256, 300, 0);
  TDicomImage image(ds.get(), false);
  TFPImageConverter probe(image);
  probe.Annotations = {"tl.0=ID 12345"};
  TFPMemoryImage canvas;
  const TAnnotationFont f = MeasureAnnotationFont(probe, canvas);
  const int gap = static_cast<int>(std::nearbyint(f.LineHeight * 0.3));
  // Baselines of line 0: below the top by one line; above the bottom by two
  // line pitches (the bottom rows count the line after the last).
  const int topBaseline = f.LineHeight + 5 - f.Descent;
  const int bottomBaseline = 256 - (f.LineHeight + gap) * 2 - f.Descent - 5;
  struct {
    const char* Key;
    bool Left, Top;
  } corners[] = {{"tl.0", true, true}, {"tr.0", false, true}, {"bl.0", true, false}, {"br.0", false, false}};
  for (const auto& c : corners) {
    auto picture = Render(image, {std::string(c.Key) + "=ID 12345"});
    const TBox b = WhiteBox(*picture);
    ASSERT_LE(b.X1, b.X2) << c.Key << ": nothing drawn";
    if (c.Left) {
      EXPECT_GE(b.X1, 5) << c.Key;
      EXPECT_LE(b.X1, 8) << c.Key << ": left lines start 5 pixels in";
      EXPECT_LT(b.X2, 150) << c.Key;
    } else {
      EXPECT_LE(b.X2, 300 - 10) << c.Key << ": right lines end 10 pixels before the edge";
      EXPECT_GE(b.X2, 300 - 14) << c.Key;
      EXPECT_GT(b.X1, 150) << c.Key;
    }
    // "ID 12345" has no descenders: its last row is just above the baseline.
    EXPECT_NEAR(b.Y2, (c.Top ? topBaseline : bottomBaseline) - 1, 1) << c.Key;
    EXPECT_GE(b.Y1, c.Top ? 5 : 128) << c.Key;
  }
}

TEST(CornerText, LinePackingAndCounting) {
  auto ds = Flat(256, 300, 0);
  TDicomImage image(ds.get(), false);
  // A missing line leaves no gap at the top.
  auto packed = Render(image, {"tl.0=Alpha", "tl.1=Beta", "tl.3=Gamma"});
  auto numbered = Render(image, {"tl.0=Alpha", "tl.1=Beta", "tl.2=Gamma"});
  EXPECT_EQ(WhiteBox(*packed).Y2, WhiteBox(*numbered).Y2);

  // An empty bottom line still counts: br.0 moves up by one line pitch.
  TFPImageConverter probe(image);
  probe.Annotations = {"br.0=Alpha"};
  TFPMemoryImage canvas;
  const TAnnotationFont f = MeasureAnnotationFont(probe, canvas);
  ASSERT_GT(f.LineHeight, 0);
  const int gap = static_cast<int>(std::nearbyint(f.LineHeight * 0.3));
  auto alone = Render(image, {"br.0=Alpha"});
  auto withEmpty = Render(image, {"br.0=Alpha", "br.1="});
  EXPECT_EQ(WhiteBox(*alone).Y2 - WhiteBox(*withEmpty).Y2, f.LineHeight + gap);

  // Keys of other forms draw nothing.
  auto other = Render(image, {"xtlx.9=Alpha", "tl.5=Beta"});
  EXPECT_GT(WhiteBox(*other).X1, WhiteBox(*other).X2);
}

TEST(CornerText, OffImageBands) {
  auto ds = Flat(100, 200, 65535);
  TDicomImage image(ds.get(), false);
  TFPImageConverter probe(image);
  probe.Annotations = {"tl.0=A", "bl.0=B", "tr.0=C", "xtlx.9=D"};
  TFPMemoryImage canvas;
  const TAnnotationFont f = MeasureAnnotationFont(probe, canvas);
  // Left side: tl.0, bl.0 and xtlx.9 (three lines), right side one.
  const int64_t band = GetOffImageBandHeight(probe, canvas);
  EXPECT_EQ(band, static_cast<int64_t>(std::ceil(f.LineHeight * 1.3 * 2 * 3)));

  auto picture = Render(image, probe.Annotations, apOffImage);
  ASSERT_EQ(picture->GetHeight(), 100 + band);
  ASSERT_EQ(picture->GetWidth(), 200);
  // The white frame starts at band / 2 in the middle column; above it the band is black.
  EXPECT_EQ(picture->GetColor(100, static_cast<int32_t>(band / 2)).Red, 0xFFFF);
  EXPECT_EQ(picture->GetColor(100, static_cast<int32_t>(band / 2 - 1)), kOpaqueBlack);
  EXPECT_EQ(picture->GetColor(100, static_cast<int32_t>(band / 2 + 100)), kOpaqueBlack);
}

TEST(CornerText, MissingFont) {
  auto ds = Flat(64, 64, 0);
  TDicomImage image(ds.get(), false);
  // Inside the picture the texts are dropped silently.
  TFPImageConverter inside(image);
  inside.Annotations = {"tl.0=Alpha"};
  inside.SetAnnotationPosition(apInImage);
  inside.SetFontName("NoSuchFont");
  auto picture = inside.RenderToImage();
  EXPECT_GT(WhiteBox(*picture).X1, WhiteBox(*picture).X2);
  // Off the picture the band cannot be measured and the output fails.
  TFPImageConverter off(image);
  off.Annotations = {"tl.0=Alpha"};
  off.SetAnnotationPosition(apOffImage);
  off.SetFontName("NoSuchFont");
  EXPECT_THROW(off.SaveToPng(), FreeTypeException);
}

}  // namespace
}  // namespace vexo
