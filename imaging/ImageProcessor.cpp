/*
 * Maps stored pixel values to display values in three steps that work in place on one buffer:
 * modality, VOI, then the MONOCHROME1 inversion. GetLumRow runs them on a row of a frame and
 * ProcessValues on values from the caller. The steps share the window, VOIType, OutputBits and
 * Signed, which the constructor sets up through InitVOI. The order matters because a Modality LUT
 * changes the depth of the values and has the default window chosen again before the VOI step
 * reads it.
 */
#include "imaging/ImageProcessor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/Rounding.h"

namespace vexo {

namespace {

// Rounds half to even into the int32 range (NaN gives 0), so crafted slopes
// and intercepts cannot overflow a conversion.
int32_t RoundToInt32(long double v) {
  // NaN has to be caught before the clamp: comparisons with it are false, so std::clamp would hand
  // it back and the cast to int32_t would be undefined.
  if (std::isnan(v)) return 0;
  constexpr long double lo = std::numeric_limits<int32_t>::min();
  constexpr long double hi = std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(std::nearbyint(std::clamp(v, lo, hi)));
}

// The same for a double, in the per-pixel loops: the value converts to long
// double exactly, so the result is identical, without the x87 library call
// that took most of a rendering's time. Adding and removing 2^52 + 2^51 rounds
// half to even in the default rounding mode for every value of the int32 range.
inline int32_t RoundPixel(double v) {
  if (std::isnan(v)) return 0;
  constexpr double kRound = 6755399441055744.0;
  v = std::clamp(v, -2147483648.0, 2147483647.0);
  // Near 2^52 + 2^51 neighbouring doubles are 1 apart, so the addition itself drops the fraction:
  // 2.5 comes back as 2 and 3.5 as 4. Compiling with floating-point reassociation allowed could
  // cancel the two operations and turn this into plain truncation.
  return static_cast<int32_t>((v + kRound) - kRound);
}

}  // namespace

TDicomImageProcessor::TDicomImageProcessor(TDicomImage& image)
    : Image(image), Rows(image.Rows), Columns(image.Columns) {
  // Row buffers start cleared: a row of an undecodable frame is never stale memory.
  if (IsMonochrome(image.PhotometricInterpretation)) {
    LumRow.assign(static_cast<size_t>(Columns), 0);
  } else {
    RGBRow.assign(static_cast<size_t>(Columns), TRGB16{});
  }
  // Both values must be in place before InitVOI, which derives the full-range window from them.
  OutputBits = image.BitsStored;
  Signed = image.PixelRepresentation == prSigned ? 1 : 0;
  InitVOI();
}

void TDicomImageProcessor::SetWindowCenter(int32_t value) {
  WindowCenter = value;
  // ivtExtern keeps ApplyVOILUT from replacing this value with a window of the data set and from
  // using a VOI LUT. The width stays as it was until it is set too.
  VOIType = ivtExtern;
}

void TDicomImageProcessor::SetWindowWidth(int32_t value) {
  WindowWidth = value;
  VOIType = ivtExtern;
}

void TDicomImageProcessor::CheckRow(int row) const {
  if (row < 0 || row >= Rows) throw EDicomImageException("Index out of range.");
}

// Takes the first source that exists: VOI LUT, window pair, smallest and largest pixel value, and
// last the full range of the output bits. A presentation LUT found before that last choice leaves
// ivtUnknown, which makes ApplyVOILUT return at once.
void TDicomImageProcessor::InitVOI() {
  VOIType = ivtUnknown;
  const TDicomImageVOILUT& voi = Image.VOILUT;
  if (voi.LUTCount > 0) {
    VOIType = ivtLUT;
    const TDicomImageLUT& lut = voi.GetLUT(0);
    WindowWidth = lut.NumberOfEntries;
    WindowCenter = lut.FirstMappedValue + WindowWidth / 2;
    return;
  }
  if (voi.WindowCount > 0) {
    WindowWidth = RoundToInt32(voi.GetWindowWidth(0));
    WindowCenter = RoundToInt32(voi.GetWindowCenter(0));
    VOIType = ivtWL;
    VOIIndex = 0;
    return;
  }
  if (Image.LargestImagePixelValue != 0 || Image.SmallestImagePixelValue != 0) {
    // The difference and sum are formed in 64 bits and so cannot overflow int32_t. For 100 and 301
    // the width is 201 and the centre 401 / 2 = 200.
    const int64_t largest = Image.LargestImagePixelValue, smallest = Image.SmallestImagePixelValue;
    WindowWidth = RoundToInt32(largest - smallest);
    WindowCenter = static_cast<int32_t>((largest + smallest) / 2);
    VOIType = ivtExtern;
    return;
  }
  if (Image.PresentationLUT.DataType != pldtNone) return;
  const TDicomImageModalityLUT& modality = Image.ModalityLUT;
  // With 12 bits, slope 1 and intercept -1024 the width is 4096. Unsigned values then centre on
  // 2048 - 1024 = 1024; signed ones lie around 0, so their centre is the intercept itself.
  WindowWidth = RoundToInt32(std::ldexp(1.0L, std::clamp(OutputBits, 0, 62)) * modality.RescaleSlope);
  WindowCenter = Signed == 0 ? RoundToInt32(WindowWidth / 2 + static_cast<long double>(modality.RescaleIntercept))
                             : RoundToInt32(modality.RescaleIntercept);
  VOIType = ivtWL;
}

const int32_t* TDicomImageProcessor::GetLumRow(int frame, int row, TProcessTarget target) {
  CheckRow(row);
  // The buffer is empty for colour images, and also when there are no columns.
  if (LumRow.empty()) return LumRow.data();
  if (target == ptNone) {
    if (const int32_t* values = Image.GetLumFrame(frame)) {
      std::memcpy(LumRow.data(), values + static_cast<size_t>(row) * Columns, LumRow.size() * sizeof(int32_t));
    }
    return LumRow.data();
  }
  const int32_t* values = Image.GetLumFrame(frame);
  if (Image.Status != disOK || values == nullptr) {
    // Only the modality step is skipped for such a frame. With ptVOILUT or ptFull the zeros still
    // pass through the window and the inversion, so the row need not end up as 0.
    std::fill(LumRow.begin(), LumRow.end(), 0);
  } else {
    ApplyModalityLUT(values + static_cast<size_t>(row) * Columns, LumRow);
  }
  if (target == ptVOILUT || target == ptFull) {
    ApplyVOILUT(LumRow);
    ApplyPresentationLUT(LumRow);
  }
  return LumRow.data();
}

void TDicomImageProcessor::ProcessValues(const int32_t* values, int32_t* out, size_t n, TProcessTarget target) {
  const std::span<int32_t> span(out, n);
  if (target == ptNone) {
    std::copy(values, values + n, out);
    return;
  }
  ApplyModalityLUT(values, span);
  if (target == ptVOILUT || target == ptFull) {
    ApplyVOILUT(span);
    ApplyPresentationLUT(span);
  }
}

const TRGB16* TDicomImageProcessor::GetRGBRow(int frame, int row) {
  CheckRow(row);
  if (RGBRow.empty()) return RGBRow.data();
  if (const TRGB16* values = Image.GetRGBFrame(frame)) {
    std::memcpy(RGBRow.data(), values + static_cast<size_t>(row) * Columns, RGBRow.size() * sizeof(TRGB16));
  }
  return RGBRow.data();
}

void TDicomImageProcessor::ApplyModalityLUT(const int32_t* values, std::span<int32_t> out) {
  const TDicomImageModalityLUT& modality = Image.ModalityLUT;
  switch (modality.DataType) {
    case mldtRescale:
      if (modality.RescaleSlope == 1.0 && modality.RescaleIntercept == 0.0) {
        std::copy(values, values + out.size(), out.begin());
      } else {
        for (size_t i = 0; i < out.size(); ++i) {
          out[i] = RoundPixel(values[i] * modality.RescaleSlope + modality.RescaleIntercept);
        }
      }
      break;
    case mldtLookup:
      // A Modality LUT without table data leaves the stored values as they are.
      if (!modality.LUT.HasData()) {
        std::copy(values, values + out.size(), out.begin());
        break;
      }
      for (size_t i = 0; i < out.size(); ++i) out[i] = modality.LUT.Lookup(values[i]);
      // The values are now table entries, so depth and sign follow the table before InitVOI runs.
      // This happens on each call and replaces a window set by the caller.
      OutputBits = modality.LUT.BitsPerEntry;
      Signed = 0;
      InitVOI();
      break;
    case mldtNone:
      break;
  }
}

void TDicomImageProcessor::ApplyVOILUT(std::span<int32_t> out) {
  if (VOIType == ivtUnknown) return;
  const TDicomImageVOILUT& voi = Image.VOILUT;
  int64_t w = WindowWidth, c = WindowCenter;
  // Reading the pair by VOIIndex lets another window be selected without calling InitVOI. When the
  // data set has no windows, the members hold the default and are used as they are.
  if ((VOIType == ivtLUT || VOIType == ivtWL) && VOIIndex >= 0 && VOIIndex < voi.WindowCount) {
    w = RoundToInt32(voi.GetWindowWidth(VOIIndex));
    c = RoundToInt32(voi.GetWindowCenter(VOIIndex));
  }
  int64_t lo = c, hi = c;
  if (w > 1) {
    // For centre 40 and width 400 the bounds are -160 and 239. A width of 1 or less keeps both at
    // the centre, so the loop below becomes a threshold and never reaches the formula.
    lo = (2 * c - w) / 2;
    hi = (2 * c + w - 2) / 2;
  }
  if (VOIType == ivtWL || VOIType == ivtExtern) {
    double scale = 1, offset = 0;
    if (w > 1) {
      // With width 400 the scale is 65535 / 399, about 164.25, and the offset about 26279.7, so
      // the centre value 40 becomes 32850.
      scale = 65535.0 / static_cast<double>(w - 1);
      // Single precision, as the display values have always been computed.
      const float fc = static_cast<float>(c), fw = static_cast<float>(w);
      offset = static_cast<double>(32767.5f - 65535.0f * (fc - 0.5f) / (fw - 1.0f));
    }
    for (int32_t& v : out) {
      if (v <= lo) {
        v = 0;
      } else if (v > hi) {
        v = 65535;
      } else {
        v = RoundPixel(v * scale + offset);
      }
    }
    return;
  }
  // ivtLUT
  if (VOIIndex < 0 || VOIIndex >= voi.LUTCount) return;
  const TDicomImageLUT& lut = voi.GetLUT(VOIIndex);
  if (!lut.HasData()) return;  // a VOI LUT without table data is not applied
  if (voi.VOILUTFunction != "SIGMOID") {
    for (int32_t& v : out) v = lut.Lookup(v);
    OutputBits = lut.BitsPerEntry;
    Signed = 0;
    return;
  }
  // The curve tops out at 2 to the power of OutputBits, and the window is measured on table
  // entries, not on stored values. With 8 bits, centre 20 and width 10, an entry of 30 gives 256 /
  // (1 + e^-4), rounded to 251.
  const long double m = std::ldexp(1.0L, std::clamp(OutputBits, 0, 62));
  const long double width = w > 0 ? static_cast<long double>(w) : 1.0L;  // a zero width would divide by zero
  for (int32_t& v : out) {
    v = RoundToInt32(m / (1.0L + std::exp(-4.0L * (lut.Lookup(v) - static_cast<long double>(c)) / width)));
  }
}

void TDicomImageProcessor::ApplyPresentationLUT(std::span<int32_t> out) {
  if (Image.PhotometricInterpretation != PIMONOCHROME1) return;
  for (int32_t& v : out) v = 65535 - v;
}

}  // namespace vexo
