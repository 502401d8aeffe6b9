// The web viewer's raw stream: a header of fixed layout (geometry, sign
// offset, window presets) followed by the frame's samples after the modality
// step. The viewer's scripts read this layout; every number is little-endian.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "imaging/ImageConverter.h"
#include "base/Rounding.h"

namespace vexo {

namespace {

// Bytes of the fixed fields between the leading size word and the window list: five 32-bit words
// (20), two spacings (16), sign offset and inversion flag (8), nine position and orientation
// doubles (72) and the window count (4) make 120. A field added in WriteRaw has to be added here
// too, since this number sizes the block.
constexpr int64_t kRecordSize = 120;
constexpr int64_t kFixedHeaderSize = 4 + kRecordSize;

struct TWindowLevelValue {
  int32_t Width;
  int32_t Center;
};

// Little-endian writer into a pre-sized block.
class TBlockWriter {
 public:
  explicit TBlockWriter(uint8_t* p) : p_(p) {}
  void I32(int32_t v) { Put(static_cast<uint32_t>(v), 4); }
  void U32(uint32_t v) { Put(v, 4); }
  void F64(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    Put(bits, 8);
  }
  uint8_t* Position() const { return p_; }

 private:
  // Shifting puts the low byte first whatever the host's byte order. There is no bounds check, so
  // the block must already have room for the value.
  void Put(uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) *p_++ = static_cast<uint8_t>(v >> (8 * i));
  }
  uint8_t* p_;
};

}  // namespace

std::unique_ptr<TMemoryStream> TImageConverter::WriteRawPixels(TByteSecetor selector) {
  return WriteRaw(true, selector);
}

// The selector has no effect here, because WriteRaw returns before the samples when withSamples is
// false.
std::unique_ptr<TMemoryStream> TImageConverter::WriteImageHeader() { return WriteRaw(false, btAllAsWord); }

std::unique_ptr<TMemoryStream> TImageConverter::WriteRaw(bool withSamples, TByteSecetor selector) {
  const bool grey = Image.PixelType == DPTLuminace;
  const int32_t rows = Processor.Rows, columns = Processor.Columns;

  int32_t pixelOffset = 0;
  // Signed samples or a negative intercept can give values below zero, so half the stored range is
  // added to them. With 12 bits stored the offset is 1 << 11 = 2048, and -1024 is sent as 1024.
  // The header carries the offset, so a reader can subtract it again. The clamp keeps the shift
  // within what an int32_t can hold.
  if (grey && (Image.PixelRepresentation == prSigned ||
               (Image.ModalityLUT.DataType == mldtRescale && Image.ModalityLUT.RescaleIntercept < 0))) {
    pixelOffset = static_cast<int32_t>(int64_t{1} << std::clamp(Image.BitsStored - 1, 0, 30));
  }

  std::vector<TWindowLevelValue> windows;
  // A colour image sent with samples gets a window count of 0. In the other cases there is at
  // least one window, the processor's current one when the image brings none.
  if (grey || !withSamples) {
    const TDicomImageVOILUT& voi = Image.VOILUT;
    for (int i = 0; i < voi.WindowCount; ++i) {
      windows.push_back({static_cast<int32_t>(RoundHalfEven(voi.GetWindowWidth(i))),
                         static_cast<int32_t>(RoundHalfEven(voi.GetWindowCenter(i)))});
    }
    if (windows.empty()) windows.push_back({Processor.WindowWidth, Processor.WindowCenter});
  }

  const int64_t headerSize = kFixedHeaderSize + 8 * static_cast<int64_t>(windows.size());
  const int64_t pixels = SaturatingProduct({rows, columns});
  int64_t sampleBytes = 0;
  // Both word layouts take 2 bytes a sample, a single byte plane 1, and colour 3. A grey 512 x 512
  // image with one window as words needs 132 + 524288 = 524420 bytes.
  if (withSamples) sampleBytes = grey ? (selector == btAllAsWord || selector == btAllFirstHigh ? 2 : 1) : 3;
  auto stream = std::make_unique<TMemoryStream>();
  stream->SetSize(headerSize + sampleBytes * pixels);

  TBlockWriter w(stream->Memory());
  // The size counts this word as well, so it is the offset of the first sample however many
  // windows follow.
  w.U32(static_cast<uint32_t>(headerSize));
  w.I32(columns);
  w.I32(rows);
  w.I32(0);
  w.I32(0);
  w.I32(grey ? 1 : 3);
  const TDicom2DVec spacing = Image.CalibratedPixelSpacing;
  // Spacing is sent as a pair: if either value is not positive, both become 0.
  const bool spaced = spacing.X > 0 && spacing.Y > 0;
  w.F64(spaced ? spacing.X : 0);
  w.F64(spaced ? spacing.Y : 0);
  w.I32(pixelOffset);
  w.I32(grey && Image.PhotometricInterpretation == PIMONOCHROME1 ? 1 : 0);
  for (double v : {Image.ImagePosition.X, Image.ImagePosition.Y, Image.ImagePosition.Z,
                   Image.Orientation.Row.X, Image.Orientation.Row.Y, Image.Orientation.Row.Z,
                   Image.Orientation.Column.X, Image.Orientation.Column.Y, Image.Orientation.Column.Z}) {
    w.F64(v);
  }
  w.I32(static_cast<int32_t>(windows.size()));
  for (const TWindowLevelValue& v : windows) {
    w.I32(v.Width);
    w.I32(v.Center);
  }
  if (!withSamples) return stream;

  std::unique_ptr<TOverlayPlane> overlay;
  if (BurnInOverlay && HasOverlay()) overlay = BuildOverlayImage();
  // The overlay may be absent or smaller than the image; pixels outside it count as unmarked.
  auto marked = [&](int32_t x, int32_t y) {
    return overlay && x < overlay->Width && y < overlay->Height && overlay->Marked(x, y);
  };

  uint8_t* out = w.Position();
  // The high bytes fill the first rows * columns bytes and the low bytes the next as many.
  uint8_t* lowPlane = out + pixels;  // second plane of btAllFirstHigh
  const int frame = Frame - 1;
  for (int32_t r = 0; r < rows; ++r) {
    if (grey) {
      const int32_t* samples = Processor.GetLumRow(frame, r, ptModalityLUT);
      for (int32_t c = 0; c < columns; ++c) {
        // The sum is unsigned, so it wraps instead of overflowing, and its low 16 bits are kept.
        // The overlay value replaces the finished sum, which keeps marked pixels at full scale in
        // either byte.
        uint16_t v = static_cast<uint16_t>(static_cast<uint32_t>(samples[c]) + static_cast<uint32_t>(pixelOffset));
        if (marked(c, r)) v = 0xFFFF;
        switch (selector) {
          case btAllAsWord:
            *out++ = static_cast<uint8_t>(v);
            *out++ = static_cast<uint8_t>(v >> 8);
            break;
          case btAllFirstHigh:
            *out++ = static_cast<uint8_t>(v >> 8);
            *lowPlane++ = static_cast<uint8_t>(v);
            break;
          case btLowOrder:
            *out++ = static_cast<uint8_t>(v);
            break;
          case btHighOrder:
            *out++ = static_cast<uint8_t>(v >> 8);
            break;
        }
      }
    } else {
      const TRGB16* samples = Processor.GetRGBRow(frame, r);
      for (int32_t c = 0; c < columns; ++c) {
        const bool white = marked(c, r);
        *out++ = white ? 0xFF : static_cast<uint8_t>(samples[c].Red >> 8);
        *out++ = white ? 0xFF : static_cast<uint8_t>(samples[c].Green >> 8);
        *out++ = white ? 0xFF : static_cast<uint8_t>(samples[c].Blue >> 8);
      }
    }
  }
  CheckFrameDecoded();
  return stream;
}

}  // namespace vexo
