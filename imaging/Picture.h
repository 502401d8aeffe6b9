#pragma once
// In-memory raster pictures for rendering: a generic picture of 16-bit RGBA
// channels, and a packed 8-bit RGBA picture whose block goes to the JPEG
// encoder without a conversion pass. Both are written pixel by pixel through
// SetColor; the 8-bit picture also row by row through ScanLine.
//
// Sizes: a picture refuses more than kMaxPicturePixels pixels
// (EPictureException), so a size computed from outside input can never ask
// for an unbounded block. A picture belongs to one thread.
#include <cstdint>
#include <memory>
#include <vector>

#include "dicom/Stream.h"
#include "base/Exceptions.h"

namespace vexo {

VEXO_DECLARE_EXCEPTION(EPictureException, EVexoException);

// 2^30 pixels: 4 GiB as 8-bit RGBA, 8 GiB as 16-bit RGBA.
inline constexpr int64_t kMaxPicturePixels = int64_t{1} << 30;

struct TFPColor {
  uint16_t Red = 0;
  uint16_t Green = 0;
  uint16_t Blue = 0;
  uint16_t Alpha = 0;
  bool operator==(const TFPColor&) const = default;
};

inline constexpr TFPColor kOpaqueBlack{0, 0, 0, 0xFFFF};
inline constexpr TFPColor kOpaqueWhite{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};

class TFPCustomImage {
 public:
  virtual ~TFPCustomImage() = default;
  int32_t GetWidth() const { return width_; }
  int32_t GetHeight() const { return height_; }
  // Reallocates the pixels, all zero (black, alpha 0); nothing when the size
  // is unchanged. Negative sizes count as 0.
  virtual void SetSize(int32_t width, int32_t height) = 0;
  // Callers keep x and y inside the picture.
  virtual TFPColor GetColor(int32_t x, int32_t y) const = 0;
  virtual void SetColor(int32_t x, int32_t y, const TFPColor& color) = 0;
  // An empty (0 x 0) picture of the same kind.
  virtual std::unique_ptr<TFPCustomImage> MakeEmpty() const = 0;
  // Packed 8-bit pictures: bytes per pixel (4 or 1) and their rows, Width x
  // PackedChannels() bytes each, no gaps; 0 and null for other pictures.
  // Cropping and scaling work on these bytes directly.
  virtual int PackedChannels() const { return 0; }
  virtual const uint8_t* PackedData() const { return nullptr; }
  uint8_t* PackedRow(int32_t row) {
    return const_cast<uint8_t*>(PackedData()) + static_cast<size_t>(row) * width_ * PackedChannels();
  }

 protected:
  // Validated pixel count of a new size.
  static size_t CheckedPixels(int32_t& width, int32_t& height);
  int32_t width_ = 0;
  int32_t height_ = 0;
};

// 16 bits per channel.
class TFPMemoryImage : public TFPCustomImage {
 public:
  void SetSize(int32_t width, int32_t height) override;
  TFPColor GetColor(int32_t x, int32_t y) const override { return pixels_[Index(x, y)]; }
  void SetColor(int32_t x, int32_t y, const TFPColor& color) override { pixels_[Index(x, y)] = color; }
  std::unique_ptr<TFPCustomImage> MakeEmpty() const override { return std::make_unique<TFPMemoryImage>(); }

 private:
  size_t Index(int32_t x, int32_t y) const { return static_cast<size_t>(y) * width_ + x; }
  std::vector<TFPColor> pixels_;
};

// The block of a packed 8-bit picture: channels bytes per pixel, rows
// without gaps, all zero after a new size.
class TFPPacked8BitImage : public TFPCustomImage {
 public:
  explicit TFPPacked8BitImage(int channels) : channels_(channels) {}
  void SetSize(int32_t width, int32_t height) override;
  int PackedChannels() const override { return channels_; }
  const uint8_t* PackedData() const override { return data_.data(); }

 protected:
  uint8_t* Pixel(int32_t x, int32_t y) { return data_.data() + (static_cast<size_t>(y) * width_ + x) * channels_; }
  const uint8_t* Pixel(int32_t x, int32_t y) const {
    return data_.data() + (static_cast<size_t>(y) * width_ + x) * channels_;
  }

 private:
  const int channels_;
  std::vector<uint8_t> data_;
};

// Packed red, green, blue, alpha bytes, Width x 4 bytes per row, no gaps.
// SetColor keeps the high byte of each channel; GetColor gives the byte in
// the high byte of the channel (low byte 0).
class TFP8BitMemoryImage : public TFPPacked8BitImage {
 public:
  TFP8BitMemoryImage() : TFPPacked8BitImage(4) {}
  TFPColor GetColor(int32_t x, int32_t y) const override;
  void SetColor(int32_t x, int32_t y, const TFPColor& color) override;
  std::unique_ptr<TFPCustomImage> MakeEmpty() const override { return std::make_unique<TFP8BitMemoryImage>(); }

  uint8_t* ScanLine(int32_t row) { return PackedRow(row); }
  const uint8_t* Data() const { return PackedData(); }
};

// One grey byte per pixel, Width bytes per row, no gaps: the JPEG picture of
// a grey image, a quarter of the packed RGBA one. SetColor keeps the high
// byte of the red channel; GetColor gives the byte as red, green and blue
// (low bytes 0) and alpha 0xFF00, as the packed RGBA picture gives an opaque
// grey pixel.
class TFP8BitGreyImage : public TFPPacked8BitImage {
 public:
  TFP8BitGreyImage() : TFPPacked8BitImage(1) {}
  TFPColor GetColor(int32_t x, int32_t y) const override;
  void SetColor(int32_t x, int32_t y, const TFPColor& color) override;
  std::unique_ptr<TFPCustomImage> MakeEmpty() const override { return std::make_unique<TFP8BitGreyImage>(); }
};

// A new picture of the source's kind holding the w x h pixels from (x, y);
// pixels outside the source stay 0.
std::unique_ptr<TFPCustomImage> CropPicture(const TFPCustomImage& source, int32_t x, int32_t y, int32_t w,
                                            int32_t h);
// Fills target (already sized) with source stretched by a Mitchell filter
// (B = C = 1/3), separably, widening the filter when shrinking.
void StretchMitchell(const TFPCustomImage& source, TFPCustomImage& target);
// The picture as the value of a DICOM Pixel Data element, rows top to bottom:
// with rgb three bytes per pixel (the high byte of red, green and blue), else
// one little-endian 16-bit value per pixel, the red channel as 12 bits (0..4095).
std::vector<uint8_t> PictureDicomPixels(const TFPCustomImage& picture, bool rgb);
// Writes the picture as an 8-bit PNG without alpha: one grey channel (the red
// one) when grey, else RGB; zlib level 1. Raises EPictureException on failure.
void WritePng(const TFPCustomImage& picture, bool grey, TStream& stream);

}  // namespace vexo
