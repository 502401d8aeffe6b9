/*
 * Renders one image frame into Picture and encodes the result as JPEG, PNG or DICOM, or hands it
 * over. Each output method first calls Render, which draws the frame, then burns in the overlay,
 * crops and scales, and finally adds the corner texts. NeedsRender ties the calls together: a
 * plain frame in Picture can serve the next output, but a step that changes it sets the flag so
 * that the next Render starts from a fresh frame. The histogram takes a separate path, replaces
 * Picture with its bar chart and sets the same flag.
 */
#include "imaging/FPImageConverter.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "dicom/BinaryElements.h"
#include "dicom/DicomTags.h"
#include "dicom/FileDicomDataset.h"
#include "imaging/CornerText.h"
#include "imaging/JpegEncoder.h"
#include "base/Rounding.h"

namespace vexo {

namespace {

// The 8-bit high byte of a 16-bit channel.
uint8_t High(int32_t v) { return static_cast<uint8_t>(static_cast<uint32_t>(v) >> 8); }

}  // namespace

// Picture supplies both the size and the pixels, so Rows and Columns cannot disagree with the
// pixel data. The caller must make sure that out does not already hold these elements.
void AddPictureImageElements(TDicomDataset& out, const TFPCustomImage& picture, bool rgb) {
  const int32_t w = picture.GetWidth(), h = picture.GetHeight();
  auto setInt = [&](uint32_t tag, int64_t v) { out.AddNewElement(tag)->AddInteger(v); };
  setInt(tagSamplesPerPixel, rgb ? 3 : 1);
  out.AddNewElement(tagPhotometricInterpretation)->AddString(rgb ? "RGB" : "MONOCHROME2");
  setInt(tagRows, h);
  setInt(tagColumns, w);
  setInt(tagBitsAllocated, rgb ? 8 : 16);
  setInt(tagBitsStored, rgb ? 8 : 12);
  // High Bit is the stored bits less one: 11 for 12 bits, 7 for 8.
  setInt(tagHighBit, rgb ? 7 : 11);
  setInt(tagPixelRepresentation, 0);
  if (!rgb) {
    out.AddNewElement(tagWindowCenter)->AddFloat(2048);
    out.AddNewElement(tagWindowWidth)->AddFloat(4096);
    out.AddNewElement(tagRescaleIntercept)->AddFloat(0);
    out.AddNewElement(tagRescaleSlope)->AddFloat(1);
  }
  // Allocated once with its final size and filled in one pass.
  auto* data = dynamic_cast<TImageDataElement*>(out.AddNewElement(tagPixelData));
  // Eight-bit samples go out as bytes (OB), 12-bit ones as 16-bit words (OW). The VR has to agree
  // with the Bits Allocated written above.
  data->SetVR(rgb ? VR_OB : VR_OW);
  data->AddFragment(PictureDicomPixels(picture, rgb));
  data->SetTransferSyntax(TExplicitVRLittleEndian);
}

TFPImageConverter::TFPImageConverter(TDicomImage& image)
    : TImageConverter(image), Picture(std::make_unique<TFPMemoryImage>()) {
  // Picture is still empty, so the first Render must draw.
  NeedsRender = true;
}

// DrawFrame asks this before adding a text band: a band is added only when the frame keeps its own
// size and area, so it is never cropped or scaled.
bool TFPImageConverter::NeedsResize() const {
  return Width != SourceWidth || Height != SourceHeight || (Region != nullptr && !Region->IsFullImage());
}

void TFPImageConverter::Render() {
  if (!Picture) {  // handed out by RenderToImage
    Picture = std::make_unique<TFPMemoryImage>();
    NeedsRender = true;
  }
  if (NeedsRender) DrawFrame();
  // The overlay is drawn before cropping because its marks use frame coordinates; it is then
  // cropped and scaled along with the image.
  DrawOverlay();
  CropAndScale();
  // The texts come last, so they are drawn at the output's size and scaling does not touch them.
  if (AnnotationPosition != apNone && !Annotations.empty()) {
    DrawAnnotations(*this, *Picture);
    // The texts are now part of the pixels; reusing the picture would draw the next ones over
    // them.
    NeedsRender = true;
  }
}

void TFPImageConverter::DrawFrame() {
  const int64_t band =
      !NeedsResize() && AnnotationPosition == apOffImage ? GetOffImageBandHeight(*this, *Picture) : 0;
  // Half the band lies above the frame and the rest below: a band of 41 rows puts 20 above and 21
  // below.
  FrameTop = static_cast<int32_t>(band / 2);
  // Checked in 64 bits before the height is narrowed to 32 bits and the picture is allocated.
  CheckOutputSize(SourceWidth, SourceHeight + band);
  // A new size clears the picture; the same size keeps the last frame's
  // pixels, all of which are written again below.
  Picture->SetSize(0, 0);
  Picture->SetSize(SourceWidth, static_cast<int32_t>(SourceHeight + band));
  // Only the band rows are blackened here; the frame's rows are filled by the loops below.
  for (int32_t y = 0; y < Picture->GetHeight(); ++y) {
    if (y >= FrameTop && y < FrameTop + SourceHeight) continue;
    for (int32_t x = 0; x < SourceWidth; ++x) Picture->SetColor(x, y, kOpaqueBlack);
  }

  // Frame counts from 1, the processor from 0.
  const int frame = Frame - 1;
  const int channels = Picture->PackedChannels();
  if (Image.PixelType == DPTRGB) {
    for (int32_t y = 0; y < SourceHeight; ++y) {
      const TRGB16* row = Processor.GetRGBRow(frame, y);
      if (channels == 4) {
        uint8_t* p = Picture->PackedRow(y + FrameTop);
        for (int32_t x = 0; x < SourceWidth; ++x, p += 4) {
          // The high byte of each 16-bit channel is kept, without rounding: 0x12FF becomes 0x12.
          p[0] = High(row[x].Red), p[1] = High(row[x].Green), p[2] = High(row[x].Blue), p[3] = 0xFF;
        }
      } else {
        for (int32_t x = 0; x < SourceWidth; ++x) {
          Picture->SetColor(x, y + FrameTop, {row[x].Red, row[x].Green, row[x].Blue, 0xFFFF});
        }
      }
    }
  } else {
    // A width of 0 or less means no window was set here, and the processor keeps its own.
    if (WindowWidth > 0) {
      Processor.SetWindowCenter(WindowCenter);
      Processor.SetWindowWidth(WindowWidth);
    }
    // The table is the fast path. When it returns false it has drawn nothing, and the loop below
    // draws every row through the processor instead.
    const bool drawn = DrawLumFromTable(frame);
    for (int32_t y = 0; !drawn && y < SourceHeight; ++y) {
      const int32_t* row = Processor.GetLumRow(frame, y, ptFull);
      if (channels == 4) {
        uint8_t* p = Picture->PackedRow(y + FrameTop);
        for (int32_t x = 0; x < SourceWidth; ++x, p += 4) {
          p[0] = p[1] = p[2] = High(row[x]);
          p[3] = 0xFF;
        }
      } else if (channels == 1) {
        uint8_t* p = Picture->PackedRow(y + FrameTop);
        for (int32_t x = 0; x < SourceWidth; ++x) p[x] = High(row[x]);
      } else {
        for (int32_t x = 0; x < SourceWidth; ++x) {
          // Without the clamp a value outside 16 bits would wrap: 65536 would come out black.
          const auto v = static_cast<uint16_t>(std::clamp(row[x], 0, 65535));
          Picture->SetColor(x, y + FrameTop, {v, v, v, 0xFFFF});
        }
      }
    }
  }
  CheckFrameDecoded();
  // Cleared only after the check, so if that raises, the next Render draws again.
  NeedsRender = false;
}

bool TFPImageConverter::DrawLumFromTable(int frame) {
  // The table holds bytes, so it serves packed pictures only; the 16-bit picture needs the full
  // values.
  const int channels = Picture->PackedChannels();
  if (channels == 0 || Image.ModalityLUT.DataType == mldtNone) return false;
  TAlignedLumSamples layout;
  const uint8_t* samples = Image.GetNativeLumSamples(frame, layout);
  // One entry for each value the mask can leave: a 12-bit mask of 0x0FFF gives 4096. A 64 x 64
  // frame has just enough pixels for that table, while a smaller one is drawn row by row.
  const size_t entries = size_t{layout.Mask} + 1;
  if (samples == nullptr || entries > static_cast<size_t>(SourceWidth) * SourceHeight) return false;
  // Every stored value goes through the same steps as a row of pixels would,
  // so each pixel gets exactly the byte its own computation gives.
  std::vector<int32_t> values(entries);
  for (size_t i = 0; i < entries; ++i) values[i] = layout.Value(static_cast<uint32_t>(i));
  // Works in place and uses ptFull, as the row loop in DrawFrame does; the two must stay the same
  // or the fast and slow paths would differ.
  Processor.ProcessValues(values.data(), values.data(), entries, ptFull);
  std::vector<uint8_t> table(entries);
  for (size_t i = 0; i < entries; ++i) table[i] = High(values[i]);

  // The loops read the table, the mask and the sizes from locals: stores through
  // the picture's byte pointer could alias members and the vector, which the
  // compiler would otherwise load again for every pixel.
  const uint8_t* lut = table.data();
  const uint32_t mask = layout.Mask;
  const size_t width = static_cast<size_t>(SourceWidth);
  // Rows follow each other without padding. At 512 pixels of 2 bytes, row 3 starts at byte 3072.
  const size_t rowBytes = width * layout.Bytes;
  const bool wide = layout.Bytes != 1;
  for (int32_t y = 0; y < SourceHeight; ++y) {
    const uint8_t* src = samples + static_cast<size_t>(y) * rowBytes;
    uint8_t* p = Picture->PackedRow(y + FrameTop);
    // The sample reader is a template argument, so the sample width is chosen once a row and not
    // for every pixel. Masking keeps each index within the table, whatever the unused high bits
    // hold.
    auto draw = [&](auto raw) {
      if (channels == 1) {
        for (size_t x = 0; x < width; ++x) p[x] = lut[raw(src, x) & mask];
      } else {
        for (size_t x = 0; x < width; ++x, p += 4) {
          p[0] = p[1] = p[2] = lut[raw(src, x) & mask];
          p[3] = 0xFF;
        }
      }
    };
    if (!wide) {
      draw([](const uint8_t* s, size_t i) -> uint32_t { return s[i]; });
    } else {
      draw([](const uint8_t* s, size_t i) -> uint32_t {
        if constexpr (std::endian::native == std::endian::little) {
          uint16_t v;  // one load instead of two bytes put together
          // memcpy because the samples need not be aligned for a 16-bit load.
          std::memcpy(&v, s + 2 * i, sizeof v);
          return v;
        } else {
          // The samples are little-endian: bytes 0x34 0x12 give 0x1234.
          return s[2 * i] | (s[2 * i + 1] << 8);
        }
      });
    }
  }
  return true;
}

void TFPImageConverter::DrawOverlay() {
  if (!BurnInOverlay || !HasOverlay()) return;
  const std::unique_ptr<TOverlayPlane> plane = BuildOverlayImage();
  for (int32_t y = 0; y < plane->Height; ++y) {
    for (int32_t x = 0; x < plane->Width; ++x) {
      // The plane may be larger than the picture, so marks outside it are skipped. FrameTop moves
      // the marks down with the frame when there is a band.
      if (plane->Marked(x, y) && x < Picture->GetWidth() && y + FrameTop < Picture->GetHeight()) {
        Picture->SetColor(x, y + FrameTop, kOpaqueWhite);
      }
    }
  }
  // The marks have overwritten image pixels, so a later output without the overlay needs a fresh
  // frame.
  NeedsRender = true;
}

void TFPImageConverter::CropAndScale() {
  const bool cropped = Region != nullptr && !Region->IsFullImage();
  int64_t w = SourceWidth, h = SourceHeight;
  if (Region != nullptr) {
    // Region edges are fractions of the frame: 0.25 to 0.75 of 512 columns gives 256. At least one
    // pixel is kept, even when a very narrow region rounds to 0.
    w = std::max<int64_t>(1, RoundHalfEven((Region->Right - Region->Left) * SourceWidth));
    h = std::max<int64_t>(1, RoundHalfEven((Region->Bottom - Region->Top) * SourceHeight));
  }
  if (w <= 0 || h <= 0) return;
  // The smaller ratio keeps the aspect: 512 x 256 into a 256 x 256 box gives min(0.5, 1) = 0.5,
  // hence 256 x 128. Without a requested size nothing is scaled.
  const double s =
      SizeRequested ? std::min(static_cast<double>(Width) / w, static_cast<double>(Height) / h) : 1.0;
  if (cropped) {
    // A cropped frame has no band, so the picture's size here is the frame's.
    const auto x = static_cast<int32_t>(RoundHalfEven(Picture->GetWidth() * Region->Left));
    const auto y = static_cast<int32_t>(RoundHalfEven(Picture->GetHeight() * Region->Top));
    Picture = CropPicture(*Picture, x, y, static_cast<int32_t>(w), static_cast<int32_t>(h));
    // The picture no longer holds the whole frame: the next output draws it again.
    NeedsRender = true;
  }
  // An uncropped picture at scale 1 is left untouched, which is what lets the next output reuse
  // it.
  if (s == 1.0) return;
  // The scaled size in doubles, checked before anything is allocated.
  const double sw = std::nearbyint(Picture->GetWidth() * s), sh = std::nearbyint(Picture->GetHeight() * s);
  // The limit of 9e18 stays below the largest int64_t; converting a larger double would be
  // undefined.
  CheckOutputSize(static_cast<int64_t>(std::min(sw, 9e18)), static_cast<int64_t>(std::min(sh, 9e18)));
  // SaveToJpeg reads packed bytes after this step, so the scaled picture comes from the current
  // one and not from a fixed class.
  auto scaled = Picture->MakeEmpty();
  scaled->SetSize(static_cast<int32_t>(sw), static_cast<int32_t>(sh));
  StretchMitchell(*Picture, *scaled);
  Picture = std::move(scaled);
  NeedsRender = true;
}

std::unique_ptr<TMemoryStream> TFPImageConverter::SaveToJpeg(int quality) {
  // Grey images are drawn into one byte per pixel unless corner texts, which
  // may have colours, are drawn onto them.
  const bool grey = Image.PixelType != DPTRGB && (AnnotationPosition == apNone || Annotations.empty());
  const int channels = grey ? 1 : 4;
  // Picture is null after RenderToImage and has another layout after a histogram or a different
  // kind of output. A new picture is empty, so the frame must be drawn into it.
  if (Picture == nullptr || Picture->PackedChannels() != channels) {
    if (grey) {
      Picture = std::make_unique<TFP8BitGreyImage>();
    } else {
      Picture = std::make_unique<TFP8BitMemoryImage>();
    }
    NeedsRender = true;
  }
  Render();
  auto stream = std::make_unique<TMemoryStream>();
  if (Picture->PackedChannels() == 1) {
    EncodeGreyJpegTurbo(Picture->PackedData(), Picture->GetWidth(), Picture->GetHeight(), quality, *stream);
  } else {
    EncodeJpegTurbo(Picture->PackedData(), Picture->GetWidth(), Picture->GetHeight(),
                    Image.PixelType == DPTRGB ? djcsRGB16 : djcsGrayScale16, quality, *stream);
  }
  return stream;
}

std::unique_ptr<TMemoryStream> TFPImageConverter::SaveToPng() {
  Render();
  auto stream = std::make_unique<TMemoryStream>();
  WritePng(*Picture, Image.PixelType != DPTRGB, *stream);
  return stream;
}

std::unique_ptr<TMemoryStream> TFPImageConverter::SaveToDicom() {
  Render();
  TFileDicomDataset out;
  const TDicomDataset& source = *Image.Dataset;
  for (int i = 0; i < source.GetCount(); ++i) {
    TDataElement* e = source.GetElement(i);
    // Tags compare as group then element: 0x00100010 is copied, 0x00280010 is not. Everything from
    // group 0028 up is left out, including the old pixel data, because AddPictureImageElements
    // writes its own description of the new pixels. Cloning leaves the source data set unchanged.
    if (e->GetTag() < 0x00280000) out.AddElement(e->Clone());
  }
  AddPictureImageElements(out, *Picture, Image.PixelType == DPTRGB);
  auto text = [&](uint32_t tag) {
    TDataElement* e = source.FindElement(tag);
    // A missing element or one without values gives an empty string.
    return e != nullptr && e->GetCount() > 0 ? e->GetAsString(0) : std::string();
  };
  out.SOPInstanceUID = text(tagSOPInstanceUID);
  out.SOPClassUID = text(tagSOPClassUID);
  out.SetTransferSyntax(TExplicitVRLittleEndian);
  auto stream = std::make_unique<TMemoryStream>();
  out.SaveToStream(*stream);
  return stream;
}

void TFPImageConverter::ComputeHistogram() {
  TImageConverter::ComputeHistogram();
  DrawHistogram();
}

void TFPImageConverter::DrawHistogram() {
  // Starting at 1 avoids dividing by zero when all bins are empty.
  float max = 1;
  for (float bin : Histogram) max = std::max(max, bin);
  CheckOutputSize(HistogramWidth, HistogramHeight);
  Picture = std::make_unique<TFPMemoryImage>();
  Picture->SetSize(HistogramWidth, HistogramHeight);
  for (int32_t y = 0; y < HistogramHeight; ++y) {
    for (int32_t x = 0; x < HistogramWidth; ++x) Picture->SetColor(x, y, kOpaqueBlack);
  }
  // One column for each bin: bins beyond the width are not drawn, and spare columns stay black.
  const int32_t bins = std::min(HistogramWidth, static_cast<int32_t>(Histogram.size()));
  for (int32_t i = 0; i < bins; ++i) {
    const float h = static_cast<float>(HistogramHeight) * Histogram[static_cast<size_t>(i)] / max;
    if (h < 1) continue;
    // With height 100 and a largest bin of 200, a bin of 50 gives h = 25 and top = 74, so rows 99
    // to 74 turn white. For the largest bin the sum is -1, which the max raises to row 0.
    const int32_t top = std::max(0, HistogramHeight - static_cast<int32_t>(std::floor(h)) - 1);
    for (int32_t y = HistogramHeight - 1; y >= top; --y) Picture->SetColor(i, y, kOpaqueWhite);
  }
  // The picture no longer shows the frame.
  NeedsRender = true;
}

// DrawHistogram leaves a 16-bit picture, while the encoder takes packed bytes, so the chart is
// first copied pixel by pixel into an 8-bit picture.
std::unique_ptr<TMemoryStream> TFPImageConverter::SaveHistogramToJpeg() {
  ComputeHistogram();
  TFP8BitMemoryImage packed;
  packed.SetSize(Picture->GetWidth(), Picture->GetHeight());
  for (int32_t y = 0; y < packed.GetHeight(); ++y) {
    for (int32_t x = 0; x < packed.GetWidth(); ++x) packed.SetColor(x, y, Picture->GetColor(x, y));
  }
  auto stream = std::make_unique<TMemoryStream>();
  EncodeJpegTurbo(packed.Data(), packed.GetWidth(), packed.GetHeight(), djcsGrayScale16, 75, *stream);
  return stream;
}

std::unique_ptr<TFPCustomImage> TFPImageConverter::RenderToImage() {
  Render();
  // The explicit move is needed because Picture is a member. It leaves Picture null, which Render
  // and SaveToJpeg test for.
  return std::move(Picture);
}

}  // namespace vexo
