#pragma once
// TImageConverter: renders one frame of a decoded image for browsers, mails
// and films. It holds the output parameters (size box, crop region, frame,
// window, overlay burn-in, corner texts and their font, histogram size), owns
// the processor that runs the LUT pipeline, computes the grey-value histogram,
// builds the overlay plane, and writes the web viewer's raw sample stream and
// its header. The picture outputs are implemented by TFPImageConverter
// (FPImageConverter.h), the class every caller makes.
//
// A converter is made for one output and used by one thread. The image and
// the region belong to the caller and must outlive the converter. Every
// stream returned belongs to the caller.
//
// Output sizes: the picture a converter would draw is computed in 64 bits and
// refused with ERenderSizeException when a side exceeds MaxOutputSize (the
// setting "Dicom/MaxRenderSize", default 16384), before anything is allocated.
//
// Pixels that cannot be decoded (compressed pixel data without a decoder, or a
// decoder that failed) raise EImageDecodeException from every output that
// reads the samples: the picture, the histogram and the raw sample stream. A
// frame that could not be decoded is never drawn as a blank picture.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dicom/Stream.h"
#include "imaging/DicomImage.h"
#include "imaging/ImageProcessor.h"

namespace vexo {

VEXO_DECLARE_EXCEPTION(ERenderSizeException, EDicomImageException);
VEXO_DECLARE_EXCEPTION(EImageDecodeException, EDicomImageException);

inline constexpr int32_t kDefaultMaxRenderSize = 16384;

// A crop region as fractions of the image: 0 is the first column or row, 1
// the right or bottom border.
class TFloatRect {
 public:
  double Left = 0;
  double Top = 0;
  double Right = 1;
  double Bottom = 1;

  bool IsFullImage() const { return Left <= 0 && Top <= 0 && Right >= 1 && Bottom >= 1; }
  void Offset(double dx, double dy) {
    Left += dx;
    Right += dx;
    Top += dy;
    Bottom += dy;
  }
  void Assign(const TFloatRect& source) { *this = source; }
};

enum TAnnotationPosistion : uint8_t { apNone, apInImage, apOffImage };
// Sample layout of the raw stream: 16-bit words, two byte planes (high bytes
// first), or only the low or high byte of each sample.
enum TByteSecetor : uint8_t { btAllAsWord, btAllFirstHigh, btLowOrder, btHighOrder };

// The pixels covered by a set bit of any overlay plane, over the image's
// own size (not cropped or scaled).
class TOverlayPlane {
 public:
  TOverlayPlane(int32_t width, int32_t height)
      : Width(width), Height(height), marks_(static_cast<size_t>(width) * height, 0) {}
  bool Marked(int32_t x, int32_t y) const { return marks_[static_cast<size_t>(y) * Width + x] != 0; }
  void Mark(int32_t x, int32_t y) { marks_[static_cast<size_t>(y) * Width + x] = 1; }

  const int32_t Width;
  const int32_t Height;

 private:
  std::vector<uint8_t> marks_;
};

class TImageConverter {
 public:
  explicit TImageConverter(TDicomImage& image);
  virtual ~TImageConverter();
  TImageConverter(const TImageConverter&) = delete;
  TImageConverter& operator=(const TImageConverter&) = delete;

  // Fills Histogram: HistogramWidth bins of log2-scaled counts over the
  // window (the explicit one widened by HistogramScaleFactor, else the
  // processor's doubled), sampled from ten bands of ten rows.
  virtual void ComputeHistogram();
  virtual std::unique_ptr<TMemoryStream> SaveToJpeg(int quality) = 0;
  virtual std::unique_ptr<TMemoryStream> SaveToPng() = 0;
  virtual std::unique_ptr<TMemoryStream> SaveToDicom() = 0;
  virtual std::unique_ptr<TMemoryStream> SaveHistogramToJpeg() = 0;
  // The header and the samples of the current frame after the modality step
  // (no window, region, size or corner texts).
  virtual std::unique_ptr<TMemoryStream> WriteRawPixels(TByteSecetor selector);
  // The header alone.
  virtual std::unique_ptr<TMemoryStream> WriteImageHeader();

  // A bounding box, not an exact size: values <= 0 become 1; the histogram
  // takes the same size. Without either call the output keeps the size of
  // the (cropped) frame.
  void SetWidth(int32_t value);
  void SetHeight(int32_t value);
  // Stores the caller's region and corrects it in place: edges clamped to
  // 0..1, Left/Right and Top/Bottom exchanged when reversed. nullptr: none.
  void SetRegion(TFloatRect* region);
  // Counted from 1, kept inside 1 .. NumberOfFrames.
  void SetFrame(int32_t value);
  void SetWindowCenter(int32_t value) { WindowCenter = value; }
  void SetWindowWidth(int32_t value) { WindowWidth = value; }
  void SetHistogramScaleFactor(double value) { HistogramScaleFactor = value; }
  void SetBurnInOverlay(bool value) { BurnInOverlay = value; }
  void SetAnnotationPosition(TAnnotationPosistion value) { AnnotationPosition = value; }
  void SetFontName(const std::string& value) { FontName = value; }
  void SetFontPath(const std::string& value) { FontPath = value; }
  // The largest side of a picture this converter draws (at least 1).
  void SetMaxOutputSize(int32_t value) { MaxOutputSize = value < 1 ? 1 : value; }

  // Whether the data set holds (6000,0010).
  bool HasOverlay() const;
  // The overlay planes 6000, 6002, ... (up to the first missing group) over
  // SourceWidth x SourceHeight; planes without rows or columns are skipped.
  std::unique_ptr<TOverlayPlane> BuildOverlayImage();

  // Raises ERenderSizeException when a side is above MaxOutputSize.
  void CheckOutputSize(int64_t width, int64_t height) const;
  // Raises EImageDecodeException when the image's samples could not be decoded;
  // called after the samples of the frame were read.
  void CheckFrameDecoded() const;

  std::string FontName = "DejaVuSans";
  std::string FontPath = "/usr/share/fonts/truetype/dejavu/";
  double HistogramScaleFactor = 1.0;
  TFloatRect* Region = nullptr;  // not owned
  int32_t Height;
  TDicomImage& Image;
  TDicomImageProcessor Processor;
  int32_t Width;
  int32_t WindowCenter = 0;
  int32_t WindowWidth = -1;  // -1: none; rendering ignores any value <= 0
  const int32_t SourceWidth;
  const int32_t SourceHeight;
  int32_t HistogramWidth = 512;
  int32_t HistogramHeight = 256;
  std::vector<float> Histogram;
  int32_t Frame = 1;
  // Corner texts, one "key=text" line each; keys "tl.0" .. "br.4".
  std::vector<std::string> Annotations;
  TAnnotationPosistion AnnotationPosition = apNone;
  bool BurnInOverlay = false;
  bool NeedsRender = false;
  int32_t MaxOutputSize = kDefaultMaxRenderSize;
  bool SizeRequested = false;  // SetWidth or SetHeight was called

 private:
  std::unique_ptr<TMemoryStream> WriteRaw(bool withSamples, TByteSecetor selector);
};

}  // namespace vexo
