#include "imaging/Picture.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <exception>
#include <string>

namespace vexo {

size_t TFPCustomImage::CheckedPixels(int32_t& width, int32_t& height) {
  width = std::max(width, 0);
  height = std::max(height, 0);
  const int64_t pixels = int64_t{width} * height;
  if (pixels > kMaxPicturePixels) throw EPictureException("Picture too large.");
  return static_cast<size_t>(pixels);
}

void TFPMemoryImage::SetSize(int32_t width, int32_t height) {
  if (width == width_ && height == height_) return;
  const size_t n = CheckedPixels(width, height);
  pixels_.assign(n, TFPColor{});
  width_ = width;
  height_ = height;
}

void TFP8BitMemoryImage::SetSize(int32_t width, int32_t height) {
  if (width == width_ && height == height_) return;
  const size_t n = CheckedPixels(width, height);
  data_.assign(n * 4, 0);
  width_ = width;
  height_ = height;
}

TFPColor TFP8BitMemoryImage::GetColor(int32_t x, int32_t y) const {
  const uint8_t* p = data_.data() + (static_cast<size_t>(y) * width_ + x) * 4;
  return {static_cast<uint16_t>(p[0] << 8), static_cast<uint16_t>(p[1] << 8), static_cast<uint16_t>(p[2] << 8),
          static_cast<uint16_t>(p[3] << 8)};
}

void TFP8BitMemoryImage::SetColor(int32_t x, int32_t y, const TFPColor& c) {
  uint8_t* p = data_.data() + (static_cast<size_t>(y) * width_ + x) * 4;
  p[0] = static_cast<uint8_t>(c.Red >> 8);
  p[1] = static_cast<uint8_t>(c.Green >> 8);
  p[2] = static_cast<uint8_t>(c.Blue >> 8);
  p[3] = static_cast<uint8_t>(c.Alpha >> 8);
}

std::unique_ptr<TFPCustomImage> CropPicture(const TFPCustomImage& source, int32_t x, int32_t y, int32_t w,
                                            int32_t h) {
  auto target = source.MakeEmpty();
  target->SetSize(w, h);
  const int32_t x0 = std::max(0, -x), y0 = std::max(0, -y);
  const int32_t x1 = static_cast<int32_t>(std::min<int64_t>(w, int64_t{source.GetWidth()} - x));
  const int32_t y1 = static_cast<int32_t>(std::min<int64_t>(h, int64_t{source.GetHeight()} - y));
  // Packed 8-bit pictures (every JPEG) copy whole row spans: a pixel read and
  // written again through the colour interface gives back the same bytes.
  const auto* packedSource = dynamic_cast<const TFP8BitMemoryImage*>(&source);
  auto* packedTarget = dynamic_cast<TFP8BitMemoryImage*>(target.get());
  for (int32_t r = y0; r < y1; ++r) {
    if (packedSource != nullptr && packedTarget != nullptr) {
      if (x1 > x0)
        std::memcpy(packedTarget->ScanLine(r) + static_cast<size_t>(x0) * 4,
                    packedSource->Data() + (static_cast<size_t>(y + r) * source.GetWidth() + (x + x0)) * 4,
                    static_cast<size_t>(x1 - x0) * 4);
      continue;
    }
    for (int32_t c = x0; c < x1; ++c) target->SetColor(c, r, source.GetColor(x + c, y + r));
  }
  return target;
}

namespace {

double Mitchell(double x) {
  constexpr double B = 1.0 / 3.0, C = 1.0 / 3.0;
  x = std::fabs(x);
  if (x < 1) return ((12 - 9 * B - 6 * C) * x * x * x + (-18 + 12 * B + 6 * C) * x * x + (6 - 2 * B)) / 6;
  if (x < 2) {
    return ((-B - 6 * C) * x * x * x + (6 * B + 30 * C) * x * x + (-12 * B - 48 * C) * x + (8 * B + 24 * C)) / 6;
  }
  return 0;
}

// The source taps and normalised weights of each target position on one axis.
struct TTaps {
  std::vector<int32_t> First;   // first source index per target index
  std::vector<int32_t> Count;   // number of taps
  std::vector<float> Weights;   // Count[i] weights per target, packed
  std::vector<size_t> Offset;   // start of target i in Weights
};

TTaps MakeTaps(int32_t srcSize, int32_t dstSize) {
  TTaps t;
  const double scale = static_cast<double>(dstSize) / srcSize;
  const double stretch = scale < 1 ? 1 / scale : 1;  // filter widening when shrinking
  const double radius = 2 * stretch;
  for (int32_t i = 0; i < dstSize; ++i) {
    const double center = (i + 0.5) / scale - 0.5;
    const int32_t lo = std::max(0, static_cast<int32_t>(std::floor(center - radius)));
    const int32_t hi = std::min(srcSize - 1, static_cast<int32_t>(std::ceil(center + radius)));
    t.First.push_back(lo);
    t.Offset.push_back(t.Weights.size());
    double sum = 0;
    const size_t start = t.Weights.size();
    for (int32_t s = lo; s <= hi; ++s) {
      const double w = Mitchell((s - center) / stretch);
      t.Weights.push_back(static_cast<float>(w));
      sum += w;
    }
    if (sum != 0) {
      for (size_t k = start; k < t.Weights.size(); ++k) t.Weights[k] = static_cast<float>(t.Weights[k] / sum);
    }
    t.Count.push_back(hi - lo + 1);
  }
  return t;
}

uint16_t ToChannel(float v) { return static_cast<uint16_t>(std::clamp(std::lround(v), 0L, 65535L)); }

}  // namespace

void StretchMitchell(const TFPCustomImage& source, TFPCustomImage& target) {
  const int32_t sw = source.GetWidth(), sh = source.GetHeight();
  const int32_t tw = target.GetWidth(), th = target.GetHeight();
  if (sw <= 0 || sh <= 0 || tw <= 0 || th <= 0) return;
  const TTaps cols = MakeTaps(sw, tw), rows = MakeTaps(sh, th);
  // Horizontal pass into tw x sh float RGBA, then vertical into the target.
  // Packed 8-bit pictures (every JPEG) are read and written through their
  // rows, without a virtual call per pixel; the values are the same.
  const auto* packedSource = dynamic_cast<const TFP8BitMemoryImage*>(&source);
  auto* packedTarget = dynamic_cast<TFP8BitMemoryImage*>(&target);
  std::vector<float> line(static_cast<size_t>(sw) * 4);
  std::vector<float> mid(static_cast<size_t>(tw) * sh * 4);
  for (int32_t y = 0; y < sh; ++y) {
    if (packedSource != nullptr) {
      const uint8_t* row = packedSource->Data() + static_cast<size_t>(y) * sw * 4;
      for (size_t i = 0; i < line.size(); ++i) line[i] = static_cast<float>(row[i] << 8);
    } else {
      for (int32_t x = 0; x < sw; ++x) {
        const TFPColor c = source.GetColor(x, y);
        float* p = &line[static_cast<size_t>(x) * 4];
        p[0] = c.Red, p[1] = c.Green, p[2] = c.Blue, p[3] = c.Alpha;
      }
    }
    float* out = &mid[static_cast<size_t>(y) * tw * 4];
    for (int32_t x = 0; x < tw; ++x) {
      float acc[4] = {0, 0, 0, 0};
      const float* w = &cols.Weights[cols.Offset[x]];
      const float* s = &line[static_cast<size_t>(cols.First[x]) * 4];
      for (int32_t k = 0; k < cols.Count[x]; ++k, s += 4) {
        for (int ch = 0; ch < 4; ++ch) acc[ch] += w[k] * s[ch];
      }
      for (int ch = 0; ch < 4; ++ch) out[static_cast<size_t>(x) * 4 + ch] = acc[ch];
    }
  }
  for (int32_t y = 0; y < th; ++y) {
    const float* w = &rows.Weights[rows.Offset[y]];
    for (int32_t x = 0; x < tw; ++x) {
      float acc[4] = {0, 0, 0, 0};
      for (int32_t k = 0; k < rows.Count[y]; ++k) {
        const float* s = &mid[(static_cast<size_t>(rows.First[y] + k) * tw + x) * 4];
        for (int ch = 0; ch < 4; ++ch) acc[ch] += w[k] * s[ch];
      }
      if (packedTarget != nullptr) {
        uint8_t* p = packedTarget->ScanLine(y) + static_cast<size_t>(x) * 4;
        for (int ch = 0; ch < 4; ++ch) p[ch] = static_cast<uint8_t>(ToChannel(acc[ch]) >> 8);
      } else {
        target.SetColor(x, y, {ToChannel(acc[0]), ToChannel(acc[1]), ToChannel(acc[2]), ToChannel(acc[3])});
      }
    }
  }
}

namespace {

// libpng reports through longjmp; C++ exceptions never cross its C frames.
struct TPngContext {
  TStream* Stream;
  std::exception_ptr Failure;
  std::string Message;
};

void PngWrite(png_structp png, png_bytep data, png_size_t length) {
  auto* ctx = static_cast<TPngContext*>(png_get_io_ptr(png));
  try {
    ctx->Stream->WriteBuffer(data, static_cast<int64_t>(length));
  } catch (...) {
    ctx->Failure = std::current_exception();
    png_longjmp(png, 1);
  }
}
void PngFlush(png_structp) {}
void PngError(png_structp png, png_const_charp message) {
  static_cast<TPngContext*>(png_get_error_ptr(png))->Message = message;
  png_longjmp(png, 1);
}
void PngWarning(png_structp, png_const_charp) {}

// Returns false when libpng gave up (the context says why).
bool WritePngRows(png_structp png, png_infop info, const TFPCustomImage& picture, bool grey,
                  std::vector<png_byte>& row) {
  if (setjmp(png_jmpbuf(png))) return false;
  const int32_t w = picture.GetWidth(), h = picture.GetHeight();
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8,
               grey ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const int channels = grey ? 1 : 3;
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const TFPColor c = picture.GetColor(x, y);
      png_byte* p = &row[static_cast<size_t>(x) * channels];
      p[0] = static_cast<png_byte>(c.Red >> 8);
      if (!grey) {
        p[1] = static_cast<png_byte>(c.Green >> 8);
        p[2] = static_cast<png_byte>(c.Blue >> 8);
      }
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

void WritePng(const TFPCustomImage& picture, bool grey, TStream& stream) {
  const int32_t w = picture.GetWidth(), h = picture.GetHeight();
  if (w <= 0 || h <= 0) throw EPictureException("PNG: empty picture");
  TPngContext ctx{&stream, nullptr, {}};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &ctx, PngError, PngWarning);
  if (png == nullptr) throw EPictureException("PNG: out of memory");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    throw EPictureException("PNG: out of memory");
  }
  png_set_write_fn(png, &ctx, PngWrite, PngFlush);
  std::vector<png_byte> row(static_cast<size_t>(w) * (grey ? 1 : 3));
  const bool ok = WritePngRows(png, info, picture, grey, row);
  png_destroy_write_struct(&png, &info);
  if (ctx.Failure) std::rethrow_exception(ctx.Failure);
  if (!ok) throw EPictureException("PNG: " + ctx.Message);
}

std::vector<uint8_t> PictureDicomPixels(const TFPCustomImage& picture, bool rgb) {
  const int32_t w = picture.GetWidth(), h = picture.GetHeight();
  std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * (rgb ? 3 : 2));
  uint8_t* out = pixels.data();
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const TFPColor c = picture.GetColor(x, y);
      if (rgb) {
        *out++ = static_cast<uint8_t>(c.Red >> 8);
        *out++ = static_cast<uint8_t>(c.Green >> 8);
        *out++ = static_cast<uint8_t>(c.Blue >> 8);
      } else {
        const uint16_t v = c.Red >> 4;
        *out++ = static_cast<uint8_t>(v);
        *out++ = static_cast<uint8_t>(v >> 8);
      }
    }
  }
  return pixels;
}

}  // namespace vexo
