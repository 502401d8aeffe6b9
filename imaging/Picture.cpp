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

void TFPPacked8BitImage::SetSize(int32_t width, int32_t height) {
  if (width == width_ && height == height_) return;
  const size_t n = CheckedPixels(width, height);
  data_.assign(n * channels_, 0);
  width_ = width;
  height_ = height;
}

TFPColor TFP8BitMemoryImage::GetColor(int32_t x, int32_t y) const {
  const uint8_t* p = Pixel(x, y);
  return {static_cast<uint16_t>(p[0] << 8), static_cast<uint16_t>(p[1] << 8), static_cast<uint16_t>(p[2] << 8),
          static_cast<uint16_t>(p[3] << 8)};
}

void TFP8BitMemoryImage::SetColor(int32_t x, int32_t y, const TFPColor& c) {
  uint8_t* p = Pixel(x, y);
  p[0] = static_cast<uint8_t>(c.Red >> 8);
  p[1] = static_cast<uint8_t>(c.Green >> 8);
  p[2] = static_cast<uint8_t>(c.Blue >> 8);
  p[3] = static_cast<uint8_t>(c.Alpha >> 8);
}

TFPColor TFP8BitGreyImage::GetColor(int32_t x, int32_t y) const {
  const auto v = static_cast<uint16_t>(*Pixel(x, y) << 8);
  return {v, v, v, 0xFF00};
}

void TFP8BitGreyImage::SetColor(int32_t x, int32_t y, const TFPColor& c) {
  *Pixel(x, y) = static_cast<uint8_t>(c.Red >> 8);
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
  const int channels = source.PackedChannels();
  for (int32_t r = y0; r < y1; ++r) {
    if (channels > 0) {
      if (x1 > x0)
        std::memcpy(target->PackedRow(r) + static_cast<size_t>(x0) * channels,
                    source.PackedData() + (static_cast<size_t>(y + r) * source.GetWidth() + (x + x0)) * channels,
                    static_cast<size_t>(x1 - x0) * channels);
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

// lround (halves away from zero) clamped to 0..65535, without a library call
// per value: a float and 0.5 add exactly in a double, and truncation is the
// floor of the positive sums that remain. NaN gives 0, as the clamp did.
uint16_t ToChannel(float v) {
  if (!(v >= 0.5f)) return 0;
  if (v >= 65534.5f) return 65535;
  return static_cast<uint16_t>(static_cast<int32_t>(static_cast<double>(v) + 0.5));
}

// Horizontal pass into tw x sh floats of red, green, blue and alpha, then
// vertical into the target. Packed RGBA pictures (every colour JPEG) are read
// and written through their rows, without a virtual call per pixel; the other
// pictures through their colours. Every value is its own sum of products in
// tap order, so a grey picture gets the values its red channel would get here
// (StretchGrey keeps that order); the vertical pass adds whole rows, so the
// sums of neighbouring values run side by side.
void StretchRgba(const TFPCustomImage& source, TFPCustomImage& target, const TTaps& cols, const TTaps& rows) {
  const int32_t sw = source.GetWidth(), sh = source.GetHeight();
  const int32_t tw = target.GetWidth(), th = target.GetHeight();
  const bool packedSource = source.PackedChannels() == 4, packedTarget = target.PackedChannels() == 4;
  std::vector<float> line(static_cast<size_t>(sw) * 4);
  std::vector<float> mid(static_cast<size_t>(tw) * sh * 4);
  for (int32_t y = 0; y < sh; ++y) {
    if (packedSource) {
      const uint8_t* row = source.PackedData() + static_cast<size_t>(y) * sw * 4;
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
      float acc[4] = {};
      const float* w = &cols.Weights[cols.Offset[x]];
      const float* s = &line[static_cast<size_t>(cols.First[x]) * 4];
      for (int32_t k = 0; k < cols.Count[x]; ++k, s += 4) {
        for (int ch = 0; ch < 4; ++ch) acc[ch] += w[k] * s[ch];
      }
      for (int ch = 0; ch < 4; ++ch) out[static_cast<size_t>(x) * 4 + ch] = acc[ch];
    }
  }
  const size_t rowValues = static_cast<size_t>(tw) * 4;
  std::vector<float> acc(rowValues);
  for (int32_t y = 0; y < th; ++y) {
    const float* w = &rows.Weights[rows.Offset[y]];
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (int32_t k = 0; k < rows.Count[y]; ++k) {
      const float* s = &mid[static_cast<size_t>(rows.First[y] + k) * rowValues];
      for (size_t i = 0; i < rowValues; ++i) acc[i] += w[k] * s[i];
    }
    if (packedTarget) {
      uint8_t* packed = target.PackedRow(y);
      for (size_t i = 0; i < rowValues; ++i) packed[i] = static_cast<uint8_t>(ToChannel(acc[i]) >> 8);
    } else {
      for (int32_t x = 0; x < tw; ++x) {
        const float* a = &acc[static_cast<size_t>(x) * 4];
        target.SetColor(x, y, {ToChannel(a[0]), ToChannel(a[1]), ToChannel(a[2]), ToChannel(a[3])});
      }
    }
  }
}

// Four lanes of floats; every lane is its own chain of products and sums, as
// in scalar code, so the vector form gives the same bits.
using TFloat4 = float __attribute__((vector_size(16)));

// StretchRgba for packed grey pictures: the horizontal pass takes
// sixteen rows at a time, four vectors per source column, so that four
// independent sums are under way at each tap instead of one chain waiting on
// the last addition. The values, and the order in which each one is summed,
// are those of the red channel of the same picture in RGBA.
void StretchGrey(const TFPCustomImage& source, TFPCustomImage& target, const TTaps& cols, const TTaps& rows) {
  constexpr int32_t kRows = 16, kVectors = kRows / 4;
  const int32_t sw = source.GetWidth(), sh = source.GetHeight();
  const int32_t tw = target.GetWidth(), th = target.GetHeight();
  float byteValue[256];
  for (int v = 0; v < 256; ++v) byteValue[v] = static_cast<float>(v << 8);
  // The two work areas stay with the thread for its next picture: a new block
  // per picture is fresh memory, whose first writes cost more than the sums
  // made in it. Every value read from them is written first for this picture.
  thread_local std::vector<TFloat4> line;
  thread_local std::vector<float> mid;
  line.resize(static_cast<size_t>(sw) * kVectors);
  mid.resize(static_cast<size_t>(tw) * sh);
  struct TTrim {  // a large picture does not leave its work areas behind
    ~TTrim() {
      constexpr size_t kKeptBytes = size_t{4} << 20;
      if (line.capacity() * sizeof(TFloat4) > kKeptBytes) std::vector<TFloat4>().swap(line);
      if (mid.capacity() * sizeof(float) > kKeptBytes) std::vector<float>().swap(mid);
    }
  } trim;
  for (int32_t y0 = 0; y0 < sh; y0 += kRows) {
    const int32_t n = std::min(kRows, sh - y0);
    auto* lanes = reinterpret_cast<float*>(line.data());
    for (int32_t r = 0; r < n; ++r) {
      const uint8_t* row = source.PackedData() + static_cast<size_t>(y0 + r) * sw;
      for (int32_t x = 0; x < sw; ++x) lanes[static_cast<size_t>(x) * kRows + r] = byteValue[row[x]];
    }
    float* out = &mid[static_cast<size_t>(y0) * tw];
    for (int32_t x = 0; x < tw; ++x) {
      TFloat4 a0 = {}, a1 = {}, a2 = {}, a3 = {};
      const float* w = &cols.Weights[cols.Offset[x]];
      const TFloat4* s = &line[static_cast<size_t>(cols.First[x]) * kVectors];
      for (int32_t k = 0; k < cols.Count[x]; ++k, s += kVectors) {
        const TFloat4 weight = {w[k], w[k], w[k], w[k]};
        a0 += weight * s[0];
        a1 += weight * s[1];
        a2 += weight * s[2];
        a3 += weight * s[3];
      }
      const TFloat4 sums[kVectors] = {a0, a1, a2, a3};
      for (int32_t r = 0; r < n; ++r) out[static_cast<size_t>(r) * tw + x] = sums[r / 4][r % 4];
    }
  }
  // The vertical pass sums four target columns at a time in a register, taps
  // in the same order as a row-by-row sum would add them.
  for (int32_t y = 0; y < th; ++y) {
    const float* w = &rows.Weights[rows.Offset[y]];
    const float* first = &mid[static_cast<size_t>(rows.First[y]) * tw];
    const int32_t count = rows.Count[y];
    uint8_t* packed = target.PackedRow(y);
    int32_t x = 0;
    for (; x + 4 <= tw; x += 4) {
      TFloat4 acc = {};
      const float* s = first + x;
      for (int32_t k = 0; k < count; ++k, s += tw) {
        TFloat4 v;
        std::memcpy(&v, s, sizeof v);
        const TFloat4 weight = {w[k], w[k], w[k], w[k]};
        acc += weight * v;
      }
      for (int i = 0; i < 4; ++i) packed[x + i] = static_cast<uint8_t>(ToChannel(acc[i]) >> 8);
    }
    for (; x < tw; ++x) {
      float acc = 0.0f;
      const float* s = first + x;
      for (int32_t k = 0; k < count; ++k, s += tw) acc += w[k] * *s;
      packed[x] = static_cast<uint8_t>(ToChannel(acc) >> 8);
    }
  }
}

}  // namespace

void StretchMitchell(const TFPCustomImage& source, TFPCustomImage& target) {
  const int32_t sw = source.GetWidth(), sh = source.GetHeight();
  const int32_t tw = target.GetWidth(), th = target.GetHeight();
  if (sw <= 0 || sh <= 0 || tw <= 0 || th <= 0) return;
  const TTaps cols = MakeTaps(sw, tw), rows = MakeTaps(sh, th);
  if (source.PackedChannels() == 1 && target.PackedChannels() == 1) {
    StretchGrey(source, target, cols, rows);
  } else {
    StretchRgba(source, target, cols, rows);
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
