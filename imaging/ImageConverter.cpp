/*
 * Holds the parameters for one rendered output, samples a log-scaled histogram of the current
 * frame and turns the overlay planes into a mask the size of the image. The setters only store and
 * correct values. ComputeHistogram hands its window to the shared Processor, reads rows through it
 * and then calls CheckFrameDecoded, since the image's status is judged after the read.
 * BuildOverlayImage leaves Processor alone and runs each plane through a temporary image and
 * processor of its own.
 */
#include "imaging/ImageConverter.h"

#include <algorithm>
#include <cmath>

#include "dicom/BinaryElements.h"
#include "dicom/DicomTags.h"
#include "dicom/TransferSyntax.h"
#include "imaging/DatasetValues.h"
#include "base/Rounding.h"

namespace vexo {

namespace iv = image_values;

// The size box starts as the whole image while SizeRequested stays false, so an untouched box can
// be told from one that was asked for.
TImageConverter::TImageConverter(TDicomImage& image)
    : Height(image.Rows),
      Image(image),
      Processor(image),
      Width(image.Columns),
      SourceWidth(image.Columns),
      SourceHeight(image.Rows) {}

TImageConverter::~TImageConverter() = default;

void TImageConverter::SetWidth(int32_t value) {
  // Set ahead of the early return, so asking for the width the box already has still counts as a
  // request.
  SizeRequested = true;
  if (value == Width) return;
  Width = std::max(value, 1);
  HistogramWidth = Width;
}

void TImageConverter::SetHeight(int32_t value) {
  SizeRequested = true;
  if (value == Height) return;
  Height = std::max(value, 1);
  HistogramHeight = Height;
}

void TImageConverter::SetRegion(TFloatRect* region) {
  Region = region;
  if (region == nullptr) return;
  for (double* edge : {&region->Left, &region->Top, &region->Right, &region->Bottom}) {
    // NaN compares false both ways; it becomes 0 like any edge below the image.
    *edge = *edge >= 0 ? std::min(*edge, 1.0) : 0.0;
  }
  if (region->Left > region->Right) std::swap(region->Left, region->Right);
  if (region->Top > region->Bottom) std::swap(region->Top, region->Bottom);
}

void TImageConverter::SetFrame(int32_t value) {
  if (value == Frame) return;
  // The inner max keeps the upper bound at 1 or more, because std::clamp needs low <= high even
  // when the image reports no frames. With 10 frames, 12 becomes 10 and 0 becomes 1.
  Frame = std::clamp(value, 1, std::max(Image.NumberOfFrames, 1));
  NeedsRender = true;
}

void TImageConverter::CheckOutputSize(int64_t width, int64_t height) const {
  if (width > MaxOutputSize || height > MaxOutputSize) {
    throw ERenderSizeException("Requested image size " + std::to_string(width) + "x" + std::to_string(height) +
                               " exceeds the limit of " + std::to_string(MaxOutputSize) + " pixels.");
  }
}

void TImageConverter::CheckFrameDecoded() const {
  const TDicomImageStatus status = Image.Status;
  if (status != disUnsupportedReadTransferSyntax && status != disFailedDecompress) return;
  const std::string syntax = Image.PixelData != nullptr ? TransferSyntaxList().GetUID(Image.PixelData->TransferSyntax) : "";
  throw EImageDecodeException("The pixel data cannot be decoded (" + std::string(DicomImageStatusText(status)) +
                              ", transfer syntax " + syntax + "): no picture can be made of this object.");
}

void TImageConverter::ComputeHistogram() {
  int32_t center, width;
  double factor;
  // Without an explicit window the bins cover twice the processor's own width. The factor affects
  // the bins alone; the processor gets the unscaled width.
  if (WindowWidth == -1) {
    center = Processor.WindowCenter;
    width = Processor.WindowWidth;
    factor = 2.0;
  } else {
    center = WindowCenter;
    width = WindowWidth;
    factor = HistogramScaleFactor;
  }
  Processor.SetWindowCenter(center);
  Processor.SetWindowWidth(width);

  Histogram.assign(static_cast<size_t>(std::max(HistogramWidth, 0)), 0.0f);
  if (Histogram.empty()) return;
  const int64_t low = center - RoundHalfEven(width * 0.5 * factor);
  const double binWidth = width * factor / HistogramWidth;
  const float lastBin = static_cast<float>(HistogramWidth - 1);
  const int frame = Frame - 1;
  const bool grey = Image.PixelType == DPTLuminace;
  const int32_t rows = Image.Rows, columns = Image.Columns;

  auto add = [&](int64_t value) {
    const float p = static_cast<float>((value - low) / binWidth);
    // A window of width 0 gives no finite position: nothing to count.
    if (!std::isfinite(p) || p < 0 || p > lastBin) return;
    // The sample is shared between two neighbouring bins: position 7.25 adds 0.75 to bin 7 and
    // 0.25 to bin 8. Positions above lastBin were dropped, so a fraction above 0 means that bin +
    // 1 still exists.
    const float whole = std::floor(p);
    const float frac = p - whole;
    const size_t bin = static_cast<size_t>(whole);
    Histogram[bin] += 1 - frac;
    if (frac > 0) Histogram[bin + 1] += frac;
  };
  for (int band = 0; band < 10; ++band) {
    // Bands start at 3, 13 .. 93 percent of the height; 512 rows give starts 15, 66 .. 476. In an
    // image of 50 rows neighbouring bands overlap, and a row is counted once for each band that
    // reaches it.
    const int32_t first = static_cast<int32_t>((int64_t{band} * 10 + 3) * rows / 100);
    for (int32_t row = first; row < first + 10 && row < rows; ++row) {
      if (grey) {
        const int32_t* values = Processor.GetLumRow(frame, row, ptModalityLUT);
        for (int32_t c = 0; c < columns; ++c) add(values[c]);
      } else {
        const TRGB16* values = Processor.GetRGBRow(frame, row);
        for (int32_t c = 0; c < columns; ++c) add((int64_t{values[c].Red} + values[c].Green + values[c].Blue) / 3);
      }
    }
  }
  CheckFrameDecoded();
  for (float& bin : Histogram) {
    // The logarithm compresses the counts: 50 becomes 56439. Bins at 0 are skipped, since log2(0)
    // is minus infinity.
    if (bin > 0) bin = static_cast<float>(RoundHalfEven(std::log2(bin) * 10000));
  }
}

bool TImageConverter::HasOverlay() const { return Image.Dataset->FindElement(0x60000010) != nullptr; }

namespace {

uint32_t OverlayTag(uint32_t group, uint32_t element) { return (group << 16) | element; }

void SetInt(TDicomDataset& ds, uint32_t tag, int64_t value) { ds.AddNewElement(tag)->AddInteger(value); }

}  // namespace

std::unique_ptr<TOverlayPlane> TImageConverter::BuildOverlayImage() {
  auto plane = std::make_unique<TOverlayPlane>(std::max(SourceWidth, 0), std::max(SourceHeight, 0));
  const TDicomDataset& ds = *Image.Dataset;
  // Leaves before the modulo by the plane's sides below, which must not be 0.
  if (plane->Width == 0 || plane->Height == 0) return plane;
  for (uint32_t group = 0x6000; group <= 0x601E; group += 2) {
    TDataElement* rowsElement = ds.FindElement(OverlayTag(group, 0x0010));
    if (rowsElement == nullptr) break;
    const int64_t rows = iv::Integer(rowsElement).value_or(0);
    const int64_t columns = iv::Integer(iv::Find(ds, OverlayTag(group, 0x0011))).value_or(0);
    // A plane without rows or columns has nothing to draw (and no bit count to derive).
    if (rows <= 0 || columns <= 0 || rows > 65535 || columns > 65535) continue;
    int64_t bitsAllocated = iv::Integer(iv::Find(ds, OverlayTag(group, 0x0100))).value_or(1);
    const int64_t highBit = iv::Integer(iv::Find(ds, OverlayTag(group, 0x0102))).value_or(0);
    TDataElement* data = ds.FindElement(OverlayTag(group, 0x3000));
    std::vector<uint8_t> bytes = iv::Bytes(data != nullptr ? data : ds.FindElement(tagPixelData));
    const int64_t bitCount = static_cast<int64_t>(bytes.size()) * 8;
    // More bits than the plane needs mean that the overlay sits inside wider samples: 512 x 512
    // pixels in 524288 bytes give 4194304 / 262144 = 16 bits each.
    if (rows * columns * bitsAllocated < bitCount) bitsAllocated = bitCount / (rows * columns);
    if (bitsAllocated < 1 || bitsAllocated > 32 || highBit < 0 || highBit >= bitsAllocated) continue;

    // Describes the plane as a one-bit grey image, so the ordinary pixel path can unpack it;
    // BitsStored 1 together with HighBit picks the single overlay bit out of each sample.
    TDicomDataset overlay;
    SetInt(overlay, tagRows, rows);
    SetInt(overlay, tagColumns, columns);
    SetInt(overlay, tagBitsAllocated, bitsAllocated);
    SetInt(overlay, tagHighBit, highBit);
    SetInt(overlay, tagBitsStored, 1);
    overlay.AddNewElement(tagPhotometricInterpretation)->AddString("MONOCHROME2");
    SetInt(overlay, tagSamplesPerPixel, 1);
    auto* pixels = dynamic_cast<TImageDataElement*>(overlay.AddNewElement(tagPixelData));
    pixels->AddFragment(bytes);
    pixels->SetTransferSyntax(TExplicitVRLittleEndian);

    int64_t rowOffset = 0, columnOffset = 0;
    if (TDataElement* origin = iv::Find(ds, OverlayTag(group, 0x0050), 2)) {
      rowOffset = iv::Integer(origin, 0).value_or(1) - 1;
      columnOffset = iv::Integer(origin, 1).value_or(1) - 1;
    }
    TDicomImage image(&overlay, false);
    TDicomImageProcessor processor(image);
    for (int32_t y = 0; y < rows; ++y) {
      const int32_t* samples = processor.GetLumRow(0, y, ptModalityLUT);
      // In C++ the remainder keeps the sign of the left side, so the divisor is added and the
      // remainder taken again: row -3 in a plane of 32 rows gives -3, then 29.
      const int64_t py = ((y + rowOffset) % plane->Height + plane->Height) % plane->Height;
      for (int32_t x = 0; x < columns; ++x) {
        if (samples[x] == 0) continue;
        const int64_t px = ((x + columnOffset) % plane->Width + plane->Width) % plane->Width;
        plane->Mark(static_cast<int32_t>(px), static_cast<int32_t>(py));
      }
    }
  }
  return plane;
}

}  // namespace vexo
