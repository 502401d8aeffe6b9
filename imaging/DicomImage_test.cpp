/*
 * Checks how an image reads its attributes, sizes its buffers and decodes frames, using small data
 * sets built in memory. Most images here do not own their data set, so it stays alive beside them
 * and can be changed to construct the next image. Frame tests compare the returned values with the
 * status of both frame and image, as a failed decode still yields a buffer. The last test shares
 * one image among threads.
 */
#include "imaging/DicomImage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testkit/imaging/ImageTestData.h"

namespace vexo {
namespace {

using namespace testdata;

// The lower-case text shows that names match regardless of case. An unknown name becomes
// PIUNKNOWN, while an absent element keeps the member's default. No case has pixel data, which
// sets a status but does not stop construction.
TEST(DicomImage, PhotometricInterpretationAndDefaults) {
  struct {
    const char* Text;  // nullptr: element absent
    TDicomPhotoInt Expected;
  } cases[] = {{"monochrome2", PIMONOCHROME2}, {"PALETTE COLOR", PIPALETTE_COLOR}, {"YBR_RCT", PIYBR_RCT},
               {"SEPIA", PIUNKNOWN}, {nullptr, PIMONOCHROME1}};
  for (const auto& c : cases) {
    TDicomDataset ds;
    if (c.Text != nullptr) SetText(ds, tagPhotometricInterpretation, c.Text);
    TDicomImage image(&ds, false);
    EXPECT_EQ(image.PhotometricInterpretation, c.Expected) << (c.Text ? c.Text : "absent");
    EXPECT_EQ(image.NumberOfFrames, 1);
    EXPECT_EQ(image.SamplesPerPixel, 1);
    EXPECT_EQ(image.Status, disMissingPixelData);
  }
  EXPECT_STREQ(kPhotoIntNames[PIYBR_PARTIAL_420], "YBR_PARTIAL_420");
  EXPECT_STREQ(kPhotoIntNames[PIUNKNOWN], "");
  EXPECT_STREQ(DicomImageStatusText(disUnsufficiantRawData), "Unsufficiant Raw Data");
  EXPECT_STREQ(kPixelRepresentationNames[prSigned], "Signed");
}

TEST(DicomImage, GeometryAndCalibratedSpacing) {
  TDicomDataset ds;
  SetInts(ds, tagPixelAspectRatio, {4, 3});
  // Zero pixel spacing must not reach the calibrated spacing; the imager spacing 0.2\0.1 supplies
  // it, with the row distance going to Y.
  SetFloats(ds, tagPixelSpacing, {0, 0});
  SetFloats(ds, tagImagerPixelSpacing, {0.2, 0.1});
  SetFloats(ds, tagImageOrientationPatient, {1, 0, 0, 0, 1, 0});
  SetFloats(ds, tagImagePositionPatient, {-10, -20, 30.5});
  SetFloats(ds, tagSliceLocation, {12.5});
  TDicomImage image(&ds, false);
  EXPECT_DOUBLE_EQ(image.PixelAspectRatio, 4.0 / 3.0);
  EXPECT_EQ(image.PixelSpacing.X, 0);
  EXPECT_DOUBLE_EQ(image.CalibratedPixelSpacing.X, 0.1);
  EXPECT_DOUBLE_EQ(image.CalibratedPixelSpacing.Y, 0.2);
  EXPECT_EQ(image.Orientation.Column.Y, 1);
  EXPECT_EQ(image.ImagePosition.Z, 30.5);
  EXPECT_EQ(image.SliceLocation.X, 0) << "a single-valued slice location leaves the vector at zero";

  TDicomDataset other;
  // One value is too few for a ratio, so 1.0 stays. Without imager spacing the calibrated values
  // come from the pixel spacing.
  SetInts(other, tagPixelAspectRatio, {4});
  SetFloats(other, tagPixelSpacing, {0.5, 0.25});
  TDicomImage second(&other, false);
  EXPECT_EQ(second.PixelAspectRatio, 1.0);
  EXPECT_EQ(second.CalibratedPixelSpacing.X, 0.25);
  EXPECT_EQ(second.CalibratedPixelSpacing.Y, 0.5);

  SetInts(other, tagPixelAspectRatio, {4, 0});  // would be infinite
  TDicomImage third(&other, false);
  EXPECT_EQ(third.PixelAspectRatio, 1.0);
}

TEST(DicomImage, FrameOffsetsSizesAndMemory) {
  auto ds = Image("MONOCHROME2", 512, 512, 16, 16, 15, 0);
  SetInts(*ds, tagNumberOfFrames, {3});
  SetPixels(*ds, {std::vector<uint8_t>(3 * 512 * 512 * 2)});
  TDicomImage one(ds.get(), false);
  // Frame 2 follows two frames of 512 x 512 x 2 = 524288 bytes.
  EXPECT_EQ(one.GetFrameOffset(2), 1048576);
  EXPECT_EQ(one.GetFrameSize(), 524288);
  // Decoded luminance takes 4 bytes per pixel although 2 are stored, and all three frames count
  // before any is loaded.
  EXPECT_EQ(one.GetMemorySize(), int64_t{3} * 512 * 512 * 4);
  // Three values for three frames: each frame starts its own value, so the offset is 0. The values
  // are far too short for a frame, which does not matter as nothing is decoded.
  SetPixels(*ds, {std::vector<uint8_t>(8), std::vector<uint8_t>(8), std::vector<uint8_t>(8)});
  TDicomImage perFrame(ds.get(), false);
  EXPECT_EQ(perFrame.GetFrameOffset(2), 0);

  // Packed 12-bit frames do not start on a byte boundary of their own.
  EXPECT_EQ(NativeFrameOffset(1, 3, 1, 12, 1), (36 + 4) / 8);
  // Crafted dimensions saturate instead of wrapping.
  EXPECT_EQ(NativeFrameOffset(3, 65535, 65535, 32, INT32_MAX), INT64_MAX / 8);
  // The true product is about 5.5e19, above the 9.2e18 that int64_t can hold.
  EXPECT_EQ(SaturatingProduct({INT32_MAX, 65535, 65535, 6}), INT64_MAX);
  // A negative factor makes the product 0 instead of a negative size.
  EXPECT_EQ(SaturatingProduct({-1, 5}), 0);

  TDicomDataset sized;
  // 12 bits count as 2 bytes, so the total is 2 x 100 x 1 x 512 x 512 = 52428800.
  SetInts(sized, tagBitsAllocated, {12});
  SetInts(sized, tagNumberOfFrames, {100});
  SetInts(sized, tagSamplesPerPixel, {1});
  SetInts(sized, tagRows, {512});
  SetInts(sized, tagColumns, {512});
  EXPECT_EQ(CalcPixelDataSize(sized), 52428800);
  SetInts(sized, tagNumberOfFrames, {INT32_MAX});
  SetInts(sized, tagRows, {65535});
  SetInts(sized, tagColumns, {65535});
  SetInts(sized, tagSamplesPerPixel, {3});
  EXPECT_EQ(CalcPixelDataSize(sized), INT64_MAX);
  TDicomDataset empty;
  // Each absent factor counts as 1, so an empty data set gives 1 and not 0.
  EXPECT_EQ(CalcPixelDataSize(empty), 1);
}

TEST(DicomImage, SamplesPerPixelOtherThanOneOrThreeRaises) {
  // Four samples per pixel make SetPixelType raise. Ownership is released here because the image
  // takes it over, even when its construction fails.
  auto* ds = Image("ARGB", 2, 2, 8, 8, 7, 0, 4).release();
  // The image owns the data set and frees it although the constructor raises
  // (the sanitizer run would report a leak otherwise).
  EXPECT_THROW(
      {
        try {
          TDicomImage image(ds, true);
        } catch (const EDicomImageException& e) {
          EXPECT_STREQ(e.what(), "Unsupported BitsAllocated");
          // Thrown again so that EXPECT_THROW still sees the exception after its text was checked.
          throw;
        }
      },
      EDicomImageException);
}

TEST(DicomImage, MissingPixelDataHasNoFrames) {
  auto ds = Image("MONOCHROME2", 2, 2, 8, 8, 7, 0);
  TDicomImage image(ds.get(), false);
  EXPECT_EQ(image.Status, disMissingPixelData);
  // Index 0 is below NumberOfFrames, yet it raises because no frame table was set up.
  EXPECT_THROW(image.GetLumFrame(0), EDicomImageException);
  // A pixel data element without a value is missing as well.
  SetPixels(*ds, {});
  TDicomImage empty(ds.get(), false);
  EXPECT_EQ(empty.Status, disMissingPixelData);
}

TEST(DicomImage, DecodesFramesLazilyAndOnce) {
  // Signed 12-bit samples in 16-bit words: 0x0800 has just the sign bit 11 set and reads as 2048 -
  // 4096 = -2048, while 0xF001 loses its upper four bits and reads as 1.
  auto ds = Image("MONOCHROME2", 2, 2, 16, 12, 11, 1);
  SetInts(*ds, tagNumberOfFrames, {2});
  SetPixels(*ds, {Words({0x0800, 0x07FF, 0xF001, 0x0000, 1, 2, 3, 4})});
  TDicomImage image(ds.get(), false);
  EXPECT_EQ(image.PixelType, DPTLuminace);
  EXPECT_EQ(image.GetFrameStatus(1), fsEmpty);
  // Asking for the wrong type returns null before any decoding, so frame 0 is still empty further
  // down.
  EXPECT_EQ(image.GetRGBFrame(0), nullptr);
  // Frame 1 is requested first to show that frames load independently. It starts at byte 2 x 2 x 2
  // = 8, the fifth word.
  const int32_t* f1 = image.GetLumFrame(1);
  ASSERT_NE(f1, nullptr);
  EXPECT_EQ((std::vector<int32_t>(f1, f1 + 4)), (std::vector<int32_t>{1, 2, 3, 4}));
  EXPECT_EQ(image.GetFrameStatus(0), fsEmpty);
  EXPECT_EQ(image.GetFrameStatus(1), fsLoaded);
  const int32_t* f0 = image.GetLumFrame(0);
  EXPECT_EQ((std::vector<int32_t>(f0, f0 + 4)), (std::vector<int32_t>{-2048, 2047, 1, 0}));
  EXPECT_EQ(image.GetLumFrame(1), f1) << "a loaded frame is not decoded again";
  EXPECT_THROW(image.GetLumFrame(2), EDicomImageException);
  EXPECT_THROW(image.GetLumFrame(-1), EDicomImageException);
  EXPECT_EQ(image.Status, disOK);
}

TEST(DicomImage, FailuresSetStatusAndLeaveZeroFilledFrames) {
  // Too few bytes: the frame is loaded, zero-filled, and the image says why.
  auto ds = Image("MONOCHROME2", 2, 2, 8, 8, 7, 0);
  // Three bytes for four 8-bit pixels. The reader fails as a whole: the three samples present are
  // not copied either.
  SetPixels(*ds, {{1, 2, 3}});
  TDicomImage shortData(ds.get(), false);
  const int32_t* frame = shortData.GetLumFrame(0);
  EXPECT_EQ(shortData.Status, disUnsufficiantRawData);
  EXPECT_EQ(shortData.GetFrameStatus(0), fsLoaded);
  EXPECT_EQ((std::vector<int32_t>(frame, frame + 4)), std::vector<int32_t>(4, 0));

  // Compressed pixel data: no decoder, the frame stays allocated.
  SetPixels(*ds, {{1, 2, 3, 4}}, TJPEGBaselineProcess1);
  TDicomImage compressed(ds.get(), false);
  frame = compressed.GetLumFrame(0);
  EXPECT_EQ(compressed.Status, disUnsupportedReadTransferSyntax);
  // Unlike the short frame above, this one is not marked loaded, so another request would look for
  // a decoder again.
  EXPECT_EQ(compressed.GetFrameStatus(0), fsAllocated);
  EXPECT_EQ((std::vector<int32_t>(frame, frame + 4)), std::vector<int32_t>(4, 0));

  // A value without bytes.
  SetPixels(*ds, {{}});
  TDicomImage noBytes(ds.get(), false);
  EXPECT_THROW(
      {
        try {
          noBytes.GetLumFrame(0);
        } catch (const EDicomImageException& e) {
          EXPECT_STREQ(e.what(), "SrcData is nil");
          throw;
        }
      },
      EDicomImageException);

  // HSV has no reader: loaded, zero-filled.
  auto hsv = Image("HSV", 1, 2, 8, 8, 7, 0, 3);
  SetPixels(*hsv, {{1, 2, 3, 4, 5, 6}});
  TDicomImage hsvImage(hsv.get(), false);
  const TRGB16* rgb = hsvImage.GetRGBFrame(0);
  EXPECT_EQ(hsvImage.GetFrameStatus(0), fsLoaded);
  EXPECT_EQ(rgb[1], TRGB16{});
  // A missing reader is not reported as an error; the black frame is the only sign of it.
  EXPECT_EQ(hsvImage.Status, disOK);
}

TEST(DicomImage, CraftedDimensionsAreRefusedNotAllocated) {
  auto ds = Image("MONOCHROME2", 65535, 65535, 16, 16, 15, 0);
  SetInts(*ds, tagNumberOfFrames, {INT32_MAX});
  SetPixels(*ds, {{1, 2}});
  TDicomImage image(ds.get(), false);
  EXPECT_EQ(image.GetMemorySize(), INT64_MAX);
  try {
    // The last valid index, so the request passes the range check and reaches the size limit:
    // 65535 x 65535 x 4 = 17179344900 bytes, well above kMaxFrameBytes.
    image.GetLumFrame(INT32_MAX - 1);
    ADD_FAILURE() << "a 16 GiB frame buffer was allocated";
  } catch (const EDicomImageException& e) {
    EXPECT_STREQ(e.what(), "Frame too large.");
  }

  // A frame count below 1 means one frame.
  SetInts(*ds, tagNumberOfFrames, {-5});
  SetInts(*ds, tagRows, {1});
  SetInts(*ds, tagColumns, {1});
  TDicomImage negative(ds.get(), false);
  EXPECT_EQ(negative.NumberOfFrames, 1);
  // One 16-bit pixel from the bytes 1, 2, low byte first.
  EXPECT_EQ(negative.GetLumFrame(0)[0], 0x0201);
}

TEST(DicomImage, PaletteImageReadsItsFrameAtTheNativeOffset) {
  auto ds = Image("PALETTE COLOR", 1, 2, 16, 16, 15, 0);
  SetInts(*ds, tagNumberOfFrames, {3});
  for (uint32_t tag : {tagRedPaletteColorLookupTableDescriptor, tagGreenPaletteColorLookupTableDescriptor,
                       tagBluePaletteColorLookupTableDescriptor}) {
    // Four entries, the first mapped to pixel value 0, with 16 bits each.
    SetInts(*ds, tag, {4, 0, 16});
  }
  auto binary = [&ds](uint32_t tag, std::vector<uint8_t> bytes) {
    TMemoryStream s;
    s.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    ds->AddElement(std::make_unique<TBinaryDataElement>(tag, VR_OW))->AddStream(s);
  };
  binary(tagRedPaletteColorLookupTableData, Words({0, 100, 200, 300}));
  binary(tagGreenPaletteColorLookupTableData, Words({1, 101, 201, 301}));
  // Blue is given in segmented form while red and green are plain, so both ways of reading a
  // palette feed the same image.
  binary(tagSegmentedBluePaletteColorLookupTableData, Words({1, 4, 400}));  // 100, 200, 300, 400
  // Frames of 1 x 2 16-bit samples: frame 2 starts at byte 2 x 1 x 2 x 2 = 8.
  SetPixels(*ds, {Words({0, 0, 0, 0, 3, 1})});
  TDicomImage image(ds.get(), false);
  EXPECT_EQ(image.PixelType, DPTRGB);
  EXPECT_EQ(image.GetLumFrame(2), nullptr);
  const TRGB16* frame = image.GetRGBFrame(2);
  ASSERT_NE(frame, nullptr);
  // Stored value 3 picks the last entry of each palette, and value 1 below picks the second.
  EXPECT_EQ(frame[0], (TRGB16{300, 301, 400}));
  EXPECT_EQ(frame[1], (TRGB16{100, 101, 200}));
  // 3 palettes x 4 entries = 12, plus 3 frames of 2 pixels at 6 bytes.
  EXPECT_EQ(image.GetMemorySize(), 12 + 3 * 2 * 6);
  EXPECT_EQ(image.Status, disOK);
  EXPECT_THROW(image.GetRGBFrame(3), EDicomImageException);

  // Only red gets a bad descriptor; the good green and blue palettes read after it must not clear
  // the status.
  SetInts(*ds, tagRedPaletteColorLookupTableDescriptor, {4, 0, 12});
  TDicomImage badBits(ds.get(), false);
  EXPECT_EQ(badBits.Status, disUnsupportedPaletteBitsAllocated);
}

TEST(DicomImage, SharedImageDecodesEachFrameOnceAcrossThreads) {
  constexpr int kFrames = 4, kThreads = 8;
  auto ds = Image("MONOCHROME2", 64, 64, 8, 8, 7, 0);
  SetInts(*ds, tagNumberOfFrames, {kFrames});
  std::vector<uint8_t> bytes(kFrames * 64 * 64);
  // Pixels of frame f hold f + 1, never 0, so a zeroed buffer seen before its decode ends is
  // recognised as wrong.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i / (64 * 64) + 1);
  SetPixels(*ds, {bytes});
  TDicomImage image(ds.get(), false);
  // Sized before the threads start; each thread appends to its own inner vector, so no lock is
  // needed.
  std::vector<std::vector<const int32_t*>> seen(kThreads);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        // The offset t makes threads begin on different frames, while threads t and t + 4 ask for
        // the same one at the same round.
        const int f = (t + round) % kFrames;
        const int32_t* frame = image.GetLumFrame(f);
        seen[t].push_back(frame);
        for (int i = 0; i < 64 * 64; ++i) {
          if (frame[i] != f + 1) {
            ++wrong;
            break;
          }
        }
      }
    });
  }
  // All threads must have finished before the shared results are read without a lock.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0) << "a thread saw a frame before it was decoded";
  // Every thread got the same buffer for a frame.
  for (int t = 0; t < kThreads; ++t) {
    // Equal addresses show that no request replaced a buffer that another thread was already
    // using.
    for (int round = 0; round < 50; ++round) EXPECT_EQ(seen[t][round], image.GetLumFrame((t + round) % kFrames));
  }
}

}  // namespace
}  // namespace vexo
