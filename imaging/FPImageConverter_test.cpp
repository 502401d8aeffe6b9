#include "imaging/FPImageConverter.h"

#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>

#include <functional>
#include <regex>
#include <set>

#include "dicom/SequenceElement.h"
#include "testkit/imaging/ImageTestData.h"
#include "testkit/TestKit.h"

namespace vexo {
namespace {

using namespace testdata;

// A CT slice, 12 bits stored as HU + 1024, window 40/400: the left third is
// air (-1000 HU), the middle third 40 HU (the window's centre), the right
// third bone (+1000 HU).
std::unique_ptr<TDicomDataset> CT(int rows, int columns) {
  auto ds = Image("MONOCHROME2", rows, columns, 16, 12, 11, 0);
  SetText(*ds, tagSOPClassUID, "1.2.840.10008.5.1.4.1.1.2");
  SetText(*ds, tagSOPInstanceUID, "2.25.1234");
  SetText(*ds, tagPatientName, "Test^CT");
  SetFloats(*ds, tagSliceThickness, {2.5});
  SetFloats(*ds, tagPixelSpacing, {0.5, 0.5});
  SetFloats(*ds, tagRescaleIntercept, {-1024});
  SetFloats(*ds, tagRescaleSlope, {1});
  SetFloats(*ds, tagWindowCenter, {40});
  SetFloats(*ds, tagWindowWidth, {400});
  std::vector<uint8_t> bytes;
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < columns; ++x) {
      const int v = x < columns / 3 ? 24 : x < 2 * columns / 3 ? 1064 : 2024;
      bytes.push_back(static_cast<uint8_t>(v));
      bytes.push_back(static_cast<uint8_t>(v >> 8));
    }
  }
  SetPixels(*ds, {bytes});
  return ds;
}

struct TRaster {
  int Width = 0, Height = 0, Channels = 0;
  std::vector<uint8_t> Bytes;
  int At(int x, int y, int channel = 0) const { return Bytes[(static_cast<size_t>(y) * Width + x) * Channels + channel]; }
};

TRaster DecodeJpeg(const TMemoryStream& jpeg) {
  TRaster r;
  r.Channels = 3;
  tjhandle h = tjInitDecompress();
  auto* data = const_cast<unsigned char*>(jpeg.Memory());
  const auto size = static_cast<unsigned long>(jpeg.Bytes().size());
  int sub, cs;
  EXPECT_EQ(tjDecompressHeader3(h, data, size, &r.Width, &r.Height, &sub, &cs), 0);
  r.Bytes.resize(static_cast<size_t>(r.Width) * r.Height * 3);
  EXPECT_EQ(tjDecompress2(h, data, size, r.Bytes.data(), r.Width, 0, r.Height, TJPF_RGB, 0), 0);
  tjDestroy(h);
  return r;
}

// The PNG as it is stored: channel count from its colour type.
TRaster DecodePng(const TMemoryStream& png) {
  TRaster r;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  EXPECT_NE(png_image_begin_read_from_memory(&image, png.Memory(), png.Bytes().size()), 0);
  r.Width = static_cast<int>(image.width);
  r.Height = static_cast<int>(image.height);
  r.Channels = PNG_IMAGE_SAMPLE_CHANNELS(image.format);
  EXPECT_EQ(image.format & PNG_FORMAT_FLAG_ALPHA, 0u) << "no alpha channel";
  r.Bytes.resize(PNG_IMAGE_SIZE(image));
  EXPECT_NE(png_image_finish_read(&image, nullptr, r.Bytes.data(), 0, nullptr), 0);
  return r;
}

// The JPEG of image in a box x box, with an explicit window when width > 0.
TRaster JpegInBox(TDicomImage& image, int32_t box, int32_t center = 0, int32_t width = -1) {
  TFPImageConverter conv(image);
  conv.SetWidth(box);
  conv.SetHeight(box);
  conv.SetWindowCenter(center);
  conv.SetWindowWidth(width);
  return DecodeJpeg(*conv.SaveToJpeg(90));
}

TEST(FPImageConverter, JpegInsideTheBoxWithTheImagesWindow) {
  auto ds = CT(512, 512);
  TDicomImage image(ds.get(), false);
  TRaster jpeg = JpegInBox(image, 128);
  ASSERT_EQ(jpeg.Width, 128);
  ASSERT_EQ(jpeg.Height, 128);
  // The stored window 40/400: air black, 40 HU mid-grey, bone white.
  EXPECT_NEAR(jpeg.At(15, 64), 0, 3);
  EXPECT_NEAR(jpeg.At(64, 64), 128, 3);
  EXPECT_NEAR(jpeg.At(112, 64), 255, 3);

  // An explicit window wins: centre -1000 puts air at mid-grey.
  TRaster air = JpegInBox(image, 128, -1000, 100);
  EXPECT_NEAR(air.At(15, 64), 128, 4);
  EXPECT_NEAR(air.At(64, 64), 255, 3);

  // A 512 x 256 image in the same box keeps its aspect ratio.
  auto wide = CT(256, 512);
  TDicomImage wideImage(wide.get(), false);
  TRaster w = JpegInBox(wideImage, 128);
  EXPECT_EQ(w.Width, 128);
  EXPECT_EQ(w.Height, 64);
}

TEST(FPImageConverter, RegionCropAndPngChannels) {
  // A grey ramp: column x has the 8-bit value x / 2 after the default window.
  auto ds = Image("MONOCHROME2", 512, 512, 16, 16, 15, 0);
  std::vector<uint8_t> bytes;
  for (int y = 0; y < 512; ++y) {
    for (int x = 0; x < 512; ++x) {
      const int v = x * 128 + y % 2;  // column x maps to the 8-bit value x / 2
      bytes.push_back(static_cast<uint8_t>(v));
      bytes.push_back(static_cast<uint8_t>(v >> 8));
    }
  }
  SetPixels(*ds, {bytes});
  TDicomImage image(ds.get(), false);
  TFPImageConverter conv(image);
  TFloatRect region;
  region.Left = region.Top = 0.25;
  region.Right = region.Bottom = 0.75;
  conv.SetRegion(&region);
  TRaster png = DecodePng(*conv.SaveToPng());
  ASSERT_EQ(png.Width, 256);
  ASSERT_EQ(png.Height, 256);
  EXPECT_EQ(png.Channels, 1) << "grey images are single-channel grey";
  EXPECT_EQ(png.At(0, 0), 128 / 2) << "the crop starts at column 128";
  EXPECT_EQ(png.At(255, 10), (128 + 255) / 2);

  // Colour: RGB without alpha, channels in order.
  auto rgb = Image("RGB", 2, 2, 8, 8, 7, 0, 3);
  SetPixels(*rgb, {{255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30}});
  TDicomImage colour(rgb.get(), false);
  TFPImageConverter cc(colour);
  TRaster c = DecodePng(*cc.SaveToPng());
  ASSERT_EQ(c.Channels, 3);
  EXPECT_EQ(std::vector<uint8_t>(c.Bytes.begin(), c.Bytes.end()),
            (std::vector<uint8_t>{255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30}));
}

TEST(FPImageConverter, FramesOverlaysAndColourJpeg) {
  // Two 8 x 8 frames: black, then white; an overlay marks pixel (2, 1).
  auto ds = Image("MONOCHROME2", 8, 8, 8, 8, 7, 0);
  std::vector<uint8_t> bytes(64, 0);
  bytes.resize(128, 255);
  SetPixels(*ds, {bytes});
  SetInts(*ds, tagNumberOfFrames, {2});
  AddOverlay(*ds, 0x6000, 1, 8, {0x04}, {2, 1});
  TDicomImage image(ds.get(), false);

  TFPImageConverter first(image);
  first.SetBurnInOverlay(true);
  TRaster png = DecodePng(*first.SaveToPng());
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) EXPECT_EQ(png.At(x, y), x == 2 && y == 1 ? 255 : 0) << x << "," << y;
  }
  TFPImageConverter second(image);
  second.SetFrame(2);
  EXPECT_EQ(DecodePng(*second.SaveToPng()).At(0, 0), 255);

  // Colour through the packed JPEG picture: channels keep their order.
  auto rgb = Image("RGB", 16, 16, 8, 8, 7, 0, 3);
  std::vector<uint8_t> red;
  for (int i = 0; i < 256; ++i) red.insert(red.end(), {200, 30, 10});
  SetPixels(*rgb, {red});
  TDicomImage colour(rgb.get(), false);
  TFPImageConverter cc(colour);
  TRaster jpeg = DecodeJpeg(*cc.SaveToJpeg(90));
  EXPECT_NEAR(jpeg.At(8, 8, 0), 200, 4);
  EXPECT_NEAR(jpeg.At(8, 8, 1), 30, 4);
  EXPECT_NEAR(jpeg.At(8, 8, 2), 10, 4);
}

// A LUT sequence of one item: descriptor entries, first value, 16 bits, and
// entry i = data(i).
void AddLutSequence(TDicomDataset& ds, uint32_t sequenceTag, int entries, int first,
                    const std::function<int64_t(int)>& data) {
  auto* seq = dynamic_cast<TSequenceDataElement*>(ds.AddNewElement(sequenceTag));
  auto item = std::make_unique<TDicomDataset>();
  SetInts(*item, tagLUTDescriptor, {entries, first, 16});
  TDataElement* values = item->AddNewElement(tagLUTData);
  for (int i = 0; i < entries; ++i) values->AddInteger(data(i));
  seq->AddItem(item.release());
}

// Grey JPEG pictures are drawn from a table of every stored value's byte,
// read from the stored samples; each pixel must get the byte its own row
// computation gives (the 16-bit picture of RenderToImage takes the rows).
// Layouts the table cannot read (shifted stored bits, a short frame) go
// through the decoded rows and must agree as well.
TEST(FPImageConverter, GreyJpegPictureMatchesTheRowByRowRendering) {
  constexpr int kSide = 256;  // 65536 pixels: even a 16-bit table is no larger than the frame
  struct TCase {
    const char* Name;
    std::string Photometric;
    int Allocated, Stored, High, Rep;
    std::function<void(TDicomDataset&)> Extra;
    int32_t Center, Width;  // the caller's window (width -1: none)
    bool FromTable;         // drawn without decoding the frame
    size_t Bytes = 0;       // pixel data bytes when not the whole frame
  };
  auto ct = [](TDicomDataset& ds) {
    SetFloats(ds, tagRescaleIntercept, {-1024});
    SetFloats(ds, tagRescaleSlope, {1});
    SetFloats(ds, tagWindowCenter, {40});
    SetFloats(ds, tagWindowWidth, {400});
  };
  const TCase cases[] = {
      {"CT, rescale and stored window", "MONOCHROME2", 16, 12, 11, 0, ct, 0, -1, true},
      {"signed 16 bits, default window", "MONOCHROME2", 16, 16, 15, 1, [](TDicomDataset&) {}, 0, -1, true},
      {"MONOCHROME1 8 bits, caller's window", "MONOCHROME1", 8, 8, 7, 0, [](TDicomDataset&) {}, 100, 80, true},
      {"signed 12 bits, slope and intercept, caller's window", "MONOCHROME2", 16, 12, 11, 1,
       [](TDicomDataset& ds) {
         SetFloats(ds, tagRescaleIntercept, {-7});
         SetFloats(ds, tagRescaleSlope, {2.5});
       },
       -300, 3000, true},
      {"modality LUT", "MONOCHROME2", 16, 12, 11, 0,
       [](TDicomDataset& ds) {
         AddLutSequence(ds, tagModalityLUTSequence, 4096, 0, [](int i) { return (i * 37) % 65536; });
       },
       0, -1, true},
      {"VOI LUT", "MONOCHROME2", 16, 12, 11, 0,
       [](TDicomDataset& ds) {
         AddLutSequence(ds, tagVOILUTSequence, 2048, 1000, [](int i) { return 65535 - i * 31; });
       },
       0, -1, true},
      {"stored bits at the top of the word", "MONOCHROME2", 16, 12, 15, 0, ct, 0, -1, false},
      {"short frame", "MONOCHROME2", 16, 12, 11, 0, ct, 0, -1, false, kSide * kSide},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto ds = Image(c.Photometric, kSide, kSide, c.Allocated, c.Stored, c.High, c.Rep);
    c.Extra(*ds);
    std::vector<uint8_t> bytes;
    uint32_t seed = 11;
    for (int i = 0; i < kSide * kSide; ++i) {
      seed = seed * 1664525u + 1013904223u;
      const uint32_t v = seed >> 16;  // all 16 bits: masked bits and sign bits vary too
      bytes.push_back(static_cast<uint8_t>(v));
      if (c.Allocated == 16) bytes.push_back(static_cast<uint8_t>(v >> 8));
    }
    if (c.Bytes != 0) bytes.resize(c.Bytes);
    SetPixels(*ds, {bytes});

    TDicomImage tableImage(ds.get(), false), rowImage(ds.get(), false);
    TFPImageConverter table(tableImage), rows(rowImage);
    for (TFPImageConverter* conv : {&table, &rows}) {
      conv->SetWindowCenter(c.Center);
      conv->SetWindowWidth(c.Width);
    }
    table.SaveToJpeg(90);
    EXPECT_EQ(tableImage.GetFrameStatus(0) == fsEmpty, c.FromTable);
    const std::unique_ptr<TFPCustomImage> full = rows.RenderToImage();
    const TFPCustomImage& grey = *table.Picture;
    ASSERT_EQ(grey.PackedChannels(), 1);
    ASSERT_EQ(grey.GetWidth(), kSide);
    int differing = 0;
    std::set<uint16_t> shades;
    for (int y = 0; y < kSide; ++y) {
      for (int x = 0; x < kSide; ++x) {
        differing += grey.GetColor(x, y).Red != (full->GetColor(x, y).Red & 0xFF00);
        shades.insert(grey.GetColor(x, y).Red);
      }
    }
    EXPECT_EQ(differing, 0);
    // The pictures show the noise (a short frame is all black).
    EXPECT_GT(shades.size(), c.Bytes == 0 ? 16u : 0u);
  }
}

TEST(FPImageConverter, RepeatedOutputsRenderTheSamePicture) {
  auto ds = CT(64, 64);
  TDicomImage image(ds.get(), false);
  TFPImageConverter conv(image);
  conv.SetWidth(32);
  conv.SetHeight(32);
  TRaster first = DecodePng(*conv.SaveToPng());
  TRaster second = DecodePng(*conv.SaveToPng());
  EXPECT_EQ(second.Width, 32) << "a scaled picture is not scaled again";
  EXPECT_EQ(first.Bytes, second.Bytes);
}

TEST(FPImageConverter, SaveToDicomReadsInDcmdump) {
  if (!testkit::CommandExists("dcmdump")) GTEST_SKIP() << "dcmdump missing";
  auto ds = CT(512, 512);
  TDicomImage image(ds.get(), false);
  TFPImageConverter conv(image);
  conv.SetWidth(128);
  conv.SetHeight(128);
  auto stream = conv.SaveToDicom();
  testkit::TTempDir dir;
  testkit::WriteFile(dir / "out.dcm", std::string(stream->Bytes().begin(), stream->Bytes().end()));
  auto dump = testkit::RunCommand("dcmdump " + testkit::ShellQuote(dir / "out.dcm"));
  ASSERT_EQ(dump.exitCode, 0) << dump.output;
  const std::string& out = dump.output;
  auto has = [&](const std::string& pattern) { return std::regex_search(out, std::regex(pattern)); };
  EXPECT_TRUE(has(R"(\(0028,0010\) US 128 )")) << out;
  EXPECT_TRUE(has(R"(\(0028,0011\) US 128 )"));
  EXPECT_TRUE(has(R"(\(0028,0101\) US 12 )"));
  EXPECT_TRUE(has(R"(\(0028,0004\) CS \[MONOCHROME2\])"));
  EXPECT_TRUE(has(R"(\(0028,1050\) DS \[2048\])"));
  EXPECT_TRUE(has(R"(\(0028,1051\) DS \[4096\])"));
  EXPECT_TRUE(has(R"(\(0002,0003\) UI \[2\.25\.1234\])"));
  EXPECT_TRUE(has(R"(\(0008,0018\) UI \[2\.25\.1234\])"));
  EXPECT_TRUE(has(R"(\(0002,0002\) UI =CTImageStorage)"));
  EXPECT_TRUE(has(R"(\(0018,0050\) DS \[2\.5\])")) << "elements below group 0028 are kept";
  EXPECT_FALSE(has(R"(\(0028,0030\))")) << "the source's pixel spacing does not fit the rendered size";
  EXPECT_TRUE(has(R"(\(7fe0,0010\) OW .* # 32768,)")) << out;
}

TEST(FPImageConverter, HistogramPicture) {
  auto ds = CT(4, 4);
  TDicomImage image(ds.get(), false);
  TFPImageConverter conv(image);
  conv.HistogramWidth = 3;
  conv.HistogramHeight = 256;
  conv.Histogram = {0, 10000, 20000};
  conv.DrawHistogram();
  auto column = [&](int x) {
    std::vector<int> lit;
    for (int y = 0; y < 256; ++y) {
      if (conv.Picture->GetColor(x, y).Red != 0) lit.push_back(y);
    }
    return lit;
  };
  EXPECT_TRUE(column(0).empty());
  ASSERT_FALSE(column(1).empty());
  EXPECT_EQ(column(1).front(), 127);
  EXPECT_EQ(column(1).back(), 255);
  EXPECT_EQ(column(1).size(), 129u);
  EXPECT_EQ(column(2).front(), 0);

  // The JPEG of a real histogram has the histogram's size.
  TFPImageConverter real(image);
  real.SetWidth(64);
  real.SetHeight(32);
  TRaster jpeg = DecodeJpeg(*real.SaveHistogramToJpeg());
  EXPECT_EQ(jpeg.Width, 64);
  EXPECT_EQ(jpeg.Height, 32);
}

TEST(FPImageConverter, OversizedRequestsAreRefused) {
  auto ds = CT(4, 4);
  TDicomImage image(ds.get(), false);
  struct {
    int32_t Box;
    bool Refused;
  } cases[] = {{64, false}, {65, true}, {2147483647, true}};
  for (const auto& c : cases) {
    TFPImageConverter conv(image);
    conv.SetMaxOutputSize(64);
    conv.SetWidth(c.Box);
    conv.SetHeight(c.Box);
    if (c.Refused) {
      EXPECT_THROW(conv.SaveToJpeg(90), ERenderSizeException) << c.Box;
    } else {
      EXPECT_EQ(DecodeJpeg(*conv.SaveToJpeg(90)).Width, 64);
    }
  }
  TFPImageConverter defaults(image);
  EXPECT_EQ(defaults.MaxOutputSize, 16384);
  defaults.SetWidth(20000);
  defaults.SetHeight(20000);
  EXPECT_THROW(defaults.SaveToPng(), ERenderSizeException);
}

// Pixel data no decoder reads is never drawn as a blank picture: every output
// that reads the samples raises, with the reason and the syntax; the raw
// stream's header, which reads none, is still written.
TEST(FPImageConverter, UndecodablePixelsRaiseFromEveryOutput) {
  const std::pair<TTransferSyntax, const char*> syntaxes[] = {{TJPEGBaselineProcess1, "1.2.840.10008.1.2.4.50"},
                                                              {TRLELossless, "1.2.840.10008.1.2.5"}};
  for (const auto& [syntax, uid] : syntaxes) {
    SCOPED_TRACE(uid);
    auto ds = CT(8, 8);
    SetPixels(*ds, {{1, 2, 3, 4}}, syntax);
    const std::function<void(TFPImageConverter&)> outputs[] = {
        [](TFPImageConverter& c) { c.SaveToJpeg(90); },
        [](TFPImageConverter& c) { c.SaveToPng(); },
        [](TFPImageConverter& c) { c.SaveToDicom(); },
        [](TFPImageConverter& c) { c.SaveHistogramToJpeg(); },
        [](TFPImageConverter& c) { c.RenderToImage(); },
        [](TFPImageConverter& c) { c.WriteRawPixels(btAllAsWord); },
    };
    for (const auto& output : outputs) {
      TDicomImage image(ds.get(), false);
      TFPImageConverter converter(image);
      try {
        output(converter);
        ADD_FAILURE() << "answered a picture of pixels it could not decode";
      } catch (const EImageDecodeException& e) {
        EXPECT_EQ(std::string(e.what()), std::string("The pixel data cannot be decoded (Unsupported Read Transfer "
                                                     "Syntax, transfer syntax ") +
                                             uid + "): no picture can be made of this object.");
      }
    }
    TDicomImage image(ds.get(), false);
    TFPImageConverter converter(image);
    EXPECT_GT(converter.WriteImageHeader()->GetSize(), 0);
  }
  // Native pixels that fall short are no decoding failure: drawn as before.
  auto ds = CT(8, 8);
  SetPixels(*ds, {{1, 2, 3}});
  TDicomImage image(ds.get(), false);
  TFPImageConverter converter(image);
  EXPECT_NO_THROW(converter.SaveToJpeg(90));
}

}  // namespace
}  // namespace vexo
