// The film composer: tile geometry, the layout of one image, images of the wrong
// size, the Secondary Capture film (header from the template, photometric choice,
// pixel values, DA/TM values read back by dcmdump) and the JPEG film.
#include "web/rest/DicomPrintFilmCreator.h"

#include <gtest/gtest.h>

#include "dicom/DicomTags.h"
#include "testkit/TestKit.h"
#include "testkit/imaging/JpegDecode.h"

namespace vexo {
namespace {

// A w x h picture of one colour (red, green and blue channels given, opaque).
std::unique_ptr<TFPMemoryImage> Solid(int32_t w, int32_t h, uint16_t red, uint16_t green = 0, uint16_t blue = 0) {
  auto p = std::make_unique<TFPMemoryImage>();
  p->SetSize(w, h);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) p->SetColor(x, y, TFPColor{red, green, blue, 0xFFFF});
  return p;
}

std::unique_ptr<TDicomDataset> Template(const std::string& photometric) {
  auto held = std::make_unique<TDicomDataset>();
  TDicomDataset& t = *held;
  t.AddNewElement(tagSOPClassUID)->AddString("1.2.840.10008.5.1.4.1.1.2");
  t.AddNewElement(tagSOPInstanceUID)->AddString("1.2.3.4.5.6");
  t.AddNewElement(tagPatientName)->AddString("Doe^John");
  t.AddNewElement(tagStudyInstanceUID)->AddString("1.2.3.100");
  t.AddNewElement(tagSeriesInstanceUID)->AddString("1.2.3.100.1");
  if (!photometric.empty()) t.AddNewElement(tagPhotometricInterpretation)->AddString(photometric);
  t.AddNewElement(tagPixelSpacing)->AddFloat(0.5);
  t.AddNewElement(tagWindowCenter)->AddFloat(40);
  return held;
}

std::string Text(TDicomDataset& ds, uint32_t tag) {
  TDataElement* e = ds.FindElement(tag);
  return e != nullptr && e->GetCount() > 0 ? e->GetAsString(0) : std::string("<none>");
}

TEST(DicomPrintFilmCreator, TwoByTwoTilesOfHundredByEightyMakeTheFilmAndItsTileOrigins) {
  auto t = Template("MONOCHROME2");
  TDicomPrintFilmCreator creator(*t);
  creator.SetRows(2);
  creator.SetColumns(2);
  const uint16_t shades[] = {0x1000, 0x2000, 0x3000};
  for (uint16_t shade : shades) EXPECT_TRUE(creator.AddImage(*Solid(100, 80, shade)));
  const TFPCustomImage& film = creator.Film();
  ASSERT_EQ(film.GetWidth(), 215);
  ASSERT_EQ(film.GetHeight(), 175);
  // Each tile's top-left pixel holds its image; the pixel before it (margin or spacing) is black.
  const struct { int x, y; uint16_t red; } origins[] = {{5, 5, 0x1000}, {110, 5, 0x2000}, {5, 90, 0x3000}};
  for (const auto& o : origins) {
    EXPECT_EQ(film.GetColor(o.x, o.y).Red, o.red) << o.x << "," << o.y;
    EXPECT_EQ(film.GetColor(o.x + 99, o.y + 79).Red, o.red) << o.x << "," << o.y;
    EXPECT_EQ(film.GetColor(o.x - 1, o.y).Red, 0) << o.x << "," << o.y;
    EXPECT_EQ(film.GetColor(o.x, o.y - 1).Red, 0) << o.x << "," << o.y;
    EXPECT_EQ(film.GetColor(o.x + 100, o.y + 80).Red, 0) << o.x << "," << o.y;
  }
  // Only three images: the fourth tile, from (110, 90), stays black.
  EXPECT_EQ(film.GetColor(110, 90), TFPColor{});
  EXPECT_EQ(film.GetColor(209, 169), TFPColor{});

  // A tile of another size is refused; the placed tiles remain and the count stays.
  try {
    creator.AddImage(*Solid(100, 81, 0xF000));
    FAIL() << "no exception";
  } catch (const EFilmCreatorException& e) {
    EXPECT_STREQ(e.what(), "Wrong image dimensions.");
  }
  EXPECT_EQ(creator.ImageCount(), 3);
  EXPECT_EQ(film.GetColor(110, 90), TFPColor{});
  EXPECT_EQ(film.GetColor(110, 5).Red, 0x2000);
}

TEST(DicomPrintFilmCreator, OneByOneIsTheImageItselfAndLaterImagesAreCountedNotDrawn) {
  auto t = Template("");
  TDicomPrintFilmCreator creator(*t);
  auto first = Solid(30, 20, 0x4000, 0x5000, 0x6000);
  first->SetColor(0, 0, TFPColor{0xFFFF, 1, 2, 0xFFFF});
  creator.AddImage(*first);
  creator.AddImage(*Solid(30, 20, 0x9000));
  EXPECT_EQ(creator.ImageCount(), 2);
  ASSERT_EQ(creator.Film().GetWidth(), 30);
  ASSERT_EQ(creator.Film().GetHeight(), 20);
  for (int32_t y = 0; y < 20; ++y)
    for (int32_t x = 0; x < 30; ++x) ASSERT_EQ(creator.Film().GetColor(x, y), first->GetColor(x, y)) << x << "," << y;
}

TEST(DicomPrintFilmCreator, TheFilmDatasetTakesTheHeaderBelowGroup0028AndANewIdentity) {
  auto t = Template("MONOCHROME2");
  TFixedClock clock(EncodeDateTime(2026, 12, 14, 9, 5, 7, 0));
  TDicomPrintFilmCreator creator(*t, clock);
  creator.SetRows(1);
  creator.SetColumns(2);
  auto image = Solid(3, 2, 0xABCD);
  creator.AddImage(*image);
  creator.AddImage(*image);
  auto film = creator.CreateFilmDataset();
  EXPECT_EQ(Text(*film, tagPatientName), "Doe^John");
  EXPECT_EQ(Text(*film, tagStudyInstanceUID), "1.2.3.100");
  EXPECT_EQ(Text(*film, tagSeriesInstanceUID), "1.2.3.100.1");
  EXPECT_EQ(Text(*film, tagPixelSpacing), "<none>");
  EXPECT_EQ(Text(*film, tagConversionType), "SYN");
  // A new object of Secondary Capture, in the body and the meta information alike.
  EXPECT_EQ(film->SOPClassUID, "1.2.840.10008.5.1.4.1.1.7");
  EXPECT_EQ(Text(*film, tagSOPClassUID), film->SOPClassUID);
  EXPECT_NE(film->SOPInstanceUID, "1.2.3.4.5.6");
  EXPECT_FALSE(film->SOPInstanceUID.empty());
  EXPECT_EQ(Text(*film, tagSOPInstanceUID), film->SOPInstanceUID);
  // 2 x 3 + 5 spacing + 2 x 5 margin = 21 wide, 2 + 10 = 12 high.
  EXPECT_EQ(film->FindElement(tagColumns)->GetAsInteger(0), 21);
  EXPECT_EQ(film->FindElement(tagRows)->GetAsInteger(0), 12);
  EXPECT_EQ(Text(*film, tagWindowCenter), "2048");
  EXPECT_EQ(Text(*film, tagWindowWidth), "4096");
  // 12 bits of the red channel, little endian: 0xABCD >> 4 = 0x0ABC, at (5, 5).
  auto* pixels = dynamic_cast<TImageDataElement*>(film->FindElement(tagPixelData));
  ASSERT_NE(pixels, nullptr);
  const TBytes& bytes = pixels->GetFragment(0);
  ASSERT_EQ(bytes.size(), 21u * 12 * 2);
  const size_t at = (5 * 21 + 5) * 2;
  EXPECT_EQ(bytes[at], 0xBC);
  EXPECT_EQ(bytes[at + 1], 0x0A);
  EXPECT_EQ(bytes[0], 0);

  // dcmdump reads the file: DA and TM values (no separators), 12-bit MONOCHROME2.
  testkit::TTempDir dir;
  TMemoryStream out;
  film->SaveToStream(out);
  testkit::WriteFile(dir / "film.dcm", std::string(out.Bytes().begin(), out.Bytes().end()));
  VEXO_REQUIRE_TOOL("dcmdump");
  auto dump = testkit::RunCommand("dcmdump +L " + testkit::ShellQuote(dir / "film.dcm") + " 2>&1");
  ASSERT_EQ(dump.exitCode, 0) << dump.output;
  EXPECT_NE(dump.output.find("(0018,1012) DA [20261214]"), std::string::npos) << dump.output;
  EXPECT_NE(dump.output.find("(0018,1014) TM [090507"), std::string::npos) << dump.output;
  EXPECT_NE(dump.output.find("(0028,0004) CS [MONOCHROME2]"), std::string::npos) << dump.output;
  EXPECT_NE(dump.output.find("(0028,0101) US 12"), std::string::npos) << dump.output;
  EXPECT_NE(dump.output.find("(0002,0010) UI =LittleEndianExplicit"), std::string::npos) << dump.output;
}

TEST(DicomPrintFilmCreator, OnlyAnRgbTemplateGivesAnRgbFilm) {
  const struct { const char* photometric; bool rgb; } cases[] = {
      {"rgb", true}, {"RGB", true}, {"MONOCHROME1", false}, {"PALETTE COLOR", false}, {"", false}};
  for (const auto& c : cases) {
    auto t = Template(c.photometric);
    TDicomPrintFilmCreator creator(*t);
    creator.AddImage(*Solid(2, 1, 0x1234, 0x5678, 0x9ABC));
    auto film = creator.CreateFilmDataset();
    EXPECT_EQ(Text(*film, tagPhotometricInterpretation), c.rgb ? "RGB" : "MONOCHROME2") << c.photometric;
    EXPECT_EQ(film->FindElement(tagSamplesPerPixel)->GetAsInteger(0), c.rgb ? 3 : 1) << c.photometric;
    EXPECT_EQ(film->FindElement(tagBitsAllocated)->GetAsInteger(0), c.rgb ? 8 : 16) << c.photometric;
    const TBytes& bytes = dynamic_cast<TImageDataElement*>(film->FindElement(tagPixelData))->GetFragment(0);
    if (c.rgb) {
      EXPECT_EQ(bytes, (TBytes{0x12, 0x56, 0x9A, 0x12, 0x56, 0x9A})) << c.photometric;
    } else {
      EXPECT_EQ(bytes, (TBytes{0x23, 0x01, 0x23, 0x01})) << c.photometric;
    }
  }
}

TEST(DicomPrintFilmCreator, TheJpegFilmHasTheFilmsSizeOrTheScaledWidth) {
  auto t = Template("MONOCHROME2");
  {
    TDicomPrintFilmCreator creator(*t);
    creator.SetRows(2);
    creator.SetColumns(2);
    creator.AddImage(*Solid(100, 80, 0xFFFF, 0xFFFF, 0xFFFF));
    auto jpeg = creator.CreateFilmJpeg();
    auto d = imagetest::DecodeJpeg(jpeg->Memory(), jpeg->Bytes().size());
    ASSERT_TRUE(d.Ok);
    EXPECT_EQ(d.Width, 215);
    EXPECT_EQ(d.Height, 175);
    EXPECT_GT(d.Red(50, 40), 240);   // inside the first tile
    EXPECT_LT(d.Red(160, 130), 16);  // the empty fourth tile
  }
  {
    TDicomPrintFilmCreator creator(*t);
    creator.SetRows(2);
    creator.SetColumns(2);
    creator.SetMaxWidth(100);
    creator.AddImage(*Solid(100, 80, 0xFFFF));
    auto jpeg = creator.CreateFilmJpeg();
    auto d = imagetest::DecodeJpeg(jpeg->Memory(), jpeg->Bytes().size());
    ASSERT_TRUE(d.Ok);
    EXPECT_EQ(d.Width, 100);
    EXPECT_EQ(d.Height, 81);  // round(175 x 100 / 215)
  }
  {
    // No image: still a picture (one black pixel); the data set is 0 x 0 without pixels.
    TDicomPrintFilmCreator creator(*t);
    auto jpeg = creator.CreateFilmJpeg();
    auto d = imagetest::DecodeJpeg(jpeg->Memory(), jpeg->Bytes().size());
    ASSERT_TRUE(d.Ok);
    EXPECT_EQ(d.Width, 1);
    EXPECT_EQ(d.Height, 1);
    auto film = creator.CreateFilmDataset();
    EXPECT_EQ(film->FindElement(tagRows)->GetAsInteger(0), 0);
    EXPECT_EQ(film->FindElement(tagColumns)->GetAsInteger(0), 0);
  }
}

}  // namespace
}  // namespace vexo
