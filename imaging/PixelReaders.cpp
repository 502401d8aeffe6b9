/*
 * Decodes raw frame bytes into luminance or 16-bit RGB values. The frame readers share one order
 * of work: an empty frame succeeds at once, then the depth is checked, then the byte count, and
 * the pixel loop runs last, so an error status leaves the destination untouched. Luminance takes a
 * direct byte or word loop when the stored bits start at bit 0, otherwise the sequential bit
 * reader. Colour samples come through TSamples as whole unsigned bytes or words, without regard to
 * BitsStored, HighBit or Signed. For YBR, a layout loop finds the three samples of a pixel and a
 * conversion function turns them into RGB.
 */
#include "imaging/PixelReaders.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace vexo {

namespace {

// The low n bits set, for any n (0 for n <= 0, all for n >= 32).
uint32_t LowBits(int64_t n) {
  // Both ends are handled first because shifting a 32-bit value by a negative count, or by 32 or
  // more, is undefined. n = 12 gives 0xFFF.
  if (n <= 0) return 0;
  if (n >= 32) return 0xFFFFFFFFu;
  return (1u << n) - 1;
}

// Built from single bytes, so neither an odd address nor the byte order of the host matters.
uint16_t Word(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint16_t Clamp16(int64_t v) { return static_cast<uint16_t>(std::clamp<int64_t>(v, 0, 65535)); }

// Bytes that `samples` samples of the format take: one byte each up to 8 bits
// allocated, two above.
uint64_t SampleBytes(const TPixelFormat& f, int64_t samples) {
  // A 1-bit colour sample counts as a whole byte and a 12-bit one as two, the same steps that
  // TSamples takes. Packed luminance is sized in bits instead.
  return static_cast<uint64_t>(SaturatingProduct({samples, f.BitsAllocated <= 8 ? 1 : 2}));
}

// Sample access for the colour readers (1 to 16 bits allocated).
struct TSamples {
  // First byte of the frame, not owned. Indexing has no bounds check, so the readers call Holds
  // before they build a TSamples.
  const uint8_t* Base;
  bool Wide;
  int32_t operator[](int64_t i) const { return Wide ? Word(Base + 2 * i) : Base[i]; }
};

// Above 16 bits the scaling shift 16 - BitsAllocated would turn negative.
bool ColourDepthSupported(const TPixelFormat& f) { return f.BitsAllocated >= 1 && f.BitsAllocated <= 16; }

}  // namespace

// Derives the masks once so that ReadSample is a few bit operations. With 16 bits allocated, 12
// stored and high bit 15, LowBit is 4, StoredMask 0xFFF0, SignExtension 0xFFFFF000 and, for signed
// data, SignBit 0x800.
TDicomPixelReader::TDicomPixelReader(const uint8_t* data, size_t size, uint64_t offset, int32_t bitsAllocated,
                                     int32_t bitsStored, int32_t highBit, bool isSigned)
    : Data(data), Size(size), Position(offset), BitsAllocated(std::clamp(bitsAllocated, 1, 32)) {
  ValueMask = LowBits(BitsAllocated);
  const int32_t high = std::clamp(highBit, 0, 31);
  // The 64-bit subtraction cannot overflow for an extreme bitsStored, and the clamp keeps LowBit a
  // valid shift count.
  LowBit = static_cast<int32_t>(std::clamp<int64_t>(int64_t{high} - bitsStored + 1, 0, 31));
  StoredMask = LowBits(high + 1) & ~LowBits(LowBit);
  SignExtension = ~LowBits(bitsStored);
  // Zero turns sign extension off in ReadSample, both for unsigned data and for a bit count that
  // would make this shift invalid.
  SignBit = isSigned && bitsStored >= 1 && bitsStored <= 32 ? 1u << (bitsStored - 1) : 0;
}

// Tops the buffer up bytewise and takes samples from its low end; at most 7 bits remain for the
// next call. For 12-bit samples in 23 61 45, the buffer holds 0x6123, gives 0x123 and keeps 0x6;
// adding 0x45 above it gives 0x456.
uint32_t TDicomPixelReader::ReadBits() {
  while (BitCount < BitsAllocated) {
    const uint64_t byte = Position < Size ? Data[Position] : 0;
    BitBuffer |= byte << BitCount;
    BitCount += 8;
    ++Position;
  }
  const uint32_t result = static_cast<uint32_t>(BitBuffer) & ValueMask;
  BitCount -= BitsAllocated;
  BitBuffer >>= BitsAllocated;
  return result;
}

int32_t TDicomPixelReader::ReadSample() {
  // The shift comes before the sign test because SignBit refers to the right-aligned value. For 12
  // bits at the top of a word, 0x8000 becomes 0x800, then 0xFFFFF800, which is -2048.
  uint32_t v = (ReadBits() & StoredMask) >> LowBit;
  if ((v & SignBit) != 0) v |= SignExtension;
  return static_cast<int32_t>(v);
}

TAlignedLumSamples::TAlignedLumSamples(const TPixelFormat& f) {
  const int32_t n = f.BitsAllocated;
  // Leaving early keeps Valid false and the masks zero. HighBit is widened so that adding 1 cannot
  // overflow.
  if (int64_t{f.HighBit} + 1 != f.BitsStored || (n != 8 && n != 16)) return;
  Valid = true;
  Bytes = n / 8;
  Mask = LowBits(int64_t{f.HighBit} + 1);
  SignExtension = ~LowBits(f.BitsStored);
  // The count is capped at 31 because nothing here compares BitsStored with the sample width.
  SignBit = f.Signed && f.BitsStored >= 1 ? 1u << std::min(f.BitsStored - 1, 31) : 0;
}

TDicomImageStatus ReadLuminanceFrame(const TPixelFormat& f, const TFrameSource& src, int32_t* dest) {
  const int64_t pixels = f.Pixels();
  if (pixels == 0) return disOK;  // an empty frame has nothing to read
  const int32_t n = f.BitsAllocated;
  // Samples of 24 or 32 bits starting at bit 0 also enter this branch and are refused by
  // layout.Valid. The same widths with shifted stored bits go to the bit reader.
  if (int64_t{f.HighBit} + 1 == f.BitsStored && n % 8 == 0) {
    const TAlignedLumSamples layout(f);
    if (!layout.Valid) return disUnsupportedBitsAllocated;
    if (!src.Holds(SampleBytes(f, pixels))) return disUnsufficiantRawData;
    const uint8_t* p = src.Start();
    // One loop per sample width, so that neither has a branch per pixel.
    if (layout.Bytes == 1) {
      for (int64_t i = 0; i < pixels; ++i) dest[i] = layout.Value(p[i] & layout.Mask);
    } else {
      for (int64_t i = 0; i < pixels; ++i) dest[i] = layout.Value(Word(p + 2 * i) & layout.Mask);
    }
    return disOK;
  }
  // Stored bits not at the bottom of the sample, or packed samples.
  if (n < 1 || n > 32) return disUnsupportedBitsAllocated;
  // Rounds up to whole bytes without first adding 7, which could overflow near the int64 limit. 16
  // samples of 12 bits need 24 bytes.
  const int64_t bits = SaturatingProduct({pixels, n});
  if (!src.Holds(static_cast<uint64_t>(bits / 8 + (bits % 8 != 0 ? 1 : 0)))) return disUnsufficiantRawData;
  // One reader serves the whole frame, since a packed sample may start in the middle of the byte
  // where the previous one ended.
  TDicomPixelReader reader(src.Data, src.Size, src.Offset, n, f.BitsStored, f.HighBit, f.Signed);
  for (int64_t i = 0; i < pixels; ++i) dest[i] = reader.ReadSample();
  return disOK;
}

TDicomImageStatus ReadRGBFrame(const TPixelFormat& f, const TFrameSource& src, TRGB16* dest) {
  if (f.Pixels() == 0) return disOK;
  if (!ColourDepthSupported(f)) return disUnsupportedBitsAllocated;
  const int64_t pixels = f.Pixels();
  if (!src.Holds(SampleBytes(f, SaturatingProduct({pixels, 3})))) return disUnsufficiantRawData;
  // Moves the top allocated bit to bit 15: an 8-bit 10 becomes 2560 and a 12-bit 0x201 becomes
  // 0x2010. The low bits stay 0, so 255 gives 65280, and bits above the allocated ones drop out in
  // the cast.
  const int32_t shift = 16 - f.BitsAllocated;
  const TSamples s{src.Start(), f.BitsAllocated > 8};
  auto scale = [shift](int32_t v) { return static_cast<uint16_t>(v << shift); };
  if (f.PlanarConfiguration == 0) {
    for (int64_t i = 0; i < pixels; ++i) {
      dest[i] = TRGB16{scale(s[3 * i]), scale(s[3 * i + 1]), scale(s[3 * i + 2])};
    }
  } else {
    for (int64_t i = 0; i < pixels; ++i) {
      dest[i] = TRGB16{scale(s[i]), scale(s[pixels + i]), scale(s[2 * pixels + i])};
    }
  }
  return disOK;
}

TDicomImageStatus ReadPaletteFrame(const TPixelFormat& f, const TFrameSource& src, const TPalettes& palettes,
                                   TRGB16* dest) {
  if (f.Pixels() == 0) return disOK;
  if (f.BitsAllocated != 8 && f.BitsAllocated != 16) return disUnsupportedBitsAllocated;
  const int64_t pixels = f.Pixels();
  if (!src.Holds(SampleBytes(f, pixels))) return disUnsufficiantRawData;
  const TSamples s{src.Start(), f.BitsAllocated == 16};
  // A pixel value beyond a palette takes its last entry; an empty palette gives 0.
  auto entry = [](const std::vector<uint16_t>* table, int32_t v) -> uint16_t {
    if (table == nullptr || table->empty()) return 0;
    // v is unsigned data widened to int32, so the cast to size_t cannot wrap a negative value into
    // a huge index.
    return (*table)[std::min(static_cast<size_t>(v), table->size() - 1)];
  };
  for (int64_t i = 0; i < pixels; ++i) {
    const int32_t v = s[i];
    dest[i] = TRGB16{entry(palettes.Red, v), entry(palettes.Green, v), entry(palettes.Blue, v)};
  }
  return disOK;
}

namespace {

// Colour equations: each takes a pixel's Y, Cb and Cr samples and gives the
// channel values before scaling to 16 bits.
struct TYBRConstants {
  int32_t Chroma;  // 2^(N-1), the chroma zero
  int32_t Black;   // Chroma div 8, the black level of partial range
  int32_t Shift;   // 16 - N
};

TRGB16 Scaled(const TYBRConstants& k, int64_t r, int64_t g, int64_t b) {
  // Clamping follows scaling, in 64 bits: an 8-bit result of 433 becomes 110848 and then 65535,
  // while a negative one becomes 0.
  auto s = [&k](int64_t v) { return Clamp16(v * (int64_t{1} << k.Shift)); };
  return TRGB16{s(r), s(g), s(b)};
}

// Drops the fraction instead of rounding, so 254.9 gives 254.
int64_t T(double v) { return static_cast<int64_t>(std::trunc(v)); }

// Chroma is centred on k.Chroma first. For 8-bit Y 128, Cb 128, Cr 178 the offsets are 0 and 50,
// giving 198, 92 and 128 before scaling.
TRGB16 FullToRGB(const TYBRConstants& k, int32_t y, int32_t cb, int32_t cr) {
  const double dcb = cb - k.Chroma, dcr = cr - k.Chroma;
  return Scaled(k, T(y + 1.402 * dcr), T(y - 0.34414 * dcb - 0.71414 * dcr), T(y + 1.772 * dcb));
}

// Uses the weights of FullToRGB on Cb and Cr as read, with no midpoint subtracted; grey is
// therefore Cb = Cr = 0.
TRGB16 ICTToRGB(const TYBRConstants& k, int32_t y, int32_t cb, int32_t cr) {
  return Scaled(k, T(y + 1.402 * cr), T(y - 0.34414 * cb - 0.71414 * cr), T(y + 1.772 * cb));
}

// Stretches luminance from the black level up: an 8-bit 16 gives 0, and 235 gives 1.164 * 219 =
// 254.9, cut to 254.
TRGB16 PartialToRGB(const TYBRConstants& k, int32_t y, int32_t cb, int32_t cr) {
  const double dy = 1.164 * (y - k.Black), dcb = cb - k.Chroma, dcr = cr - k.Chroma;
  return Scaled(k, T(dy + 1.596 * dcr), T(dy - 0.392 * dcb - 0.813 * dcr), T(dy + 2.017 * dcb));
}

TRGB16 RCTToRGB(const TYBRConstants& k, int32_t y, int32_t cb, int32_t cr) {
  // Green comes first because red and blue are built on its clamped value. Y 100, Cb 10, Cr 20
  // gives g = 100 - 7 = 93, then red 113 and blue 103.
  const int64_t g = std::clamp<int64_t>(y - (static_cast<int64_t>(cb) + cr) / 4, 0, 65535);
  return Scaled(k, cr + g, g, cb + g);
}

using TConvert = TRGB16 (*)(const TYBRConstants&, int32_t, int32_t, int32_t);

TYBRConstants Constants(const TPixelFormat& f) {
  // Needs 1 to 16 bits allocated, which callers check beforehand. 8 bits give 128, 16 and shift 8;
  // 12 bits give 2048, 256 and shift 4.
  const int32_t chroma = 1 << (f.BitsAllocated - 1);
  return TYBRConstants{chroma, chroma / 8, 16 - f.BitsAllocated};
}

// Three samples per pixel, interleaved (planar configuration 0) or by plane (1).
TDicomImageStatus ReadThreeSampleYBR(const TPixelFormat& f, const TFrameSource& src, TRGB16* dest, TConvert convert) {
  if (f.Pixels() == 0) return disOK;
  if (!ColourDepthSupported(f)) return disUnsupportedBitsAllocated;
  const int64_t pixels = f.Pixels();
  if (!src.Holds(SampleBytes(f, SaturatingProduct({pixels, 3})))) return disUnsufficiantRawData;
  const TYBRConstants k = Constants(f);
  const TSamples s{src.Start(), f.BitsAllocated > 8};
  if (f.PlanarConfiguration == 0) {
    for (int64_t i = 0; i < pixels; ++i) dest[i] = convert(k, s[3 * i], s[3 * i + 1], s[3 * i + 2]);
  } else if (f.PlanarConfiguration == 1) {
    for (int64_t i = 0; i < pixels; ++i) dest[i] = convert(k, s[i], s[pixels + i], s[2 * pixels + i]);
  }
  return disOK;
}

// Pairs of pixels in storage order stored as Y1, Y2, Cb, Cr. An odd last
// pixel has no chroma samples in the frame and gets neutral chroma.
TDicomImageStatus ReadYBR422(const TPixelFormat& f, const TFrameSource& src, TRGB16* dest, TConvert convert) {
  if (f.Pixels() == 0) return disOK;
  if (!ColourDepthSupported(f)) return disUnsupportedBitsAllocated;
  const int64_t pixels = f.Pixels();
  const int64_t samples = SaturatingProduct({pixels, 2});
  if (!src.Holds(SampleBytes(f, samples))) return disUnsufficiantRawData;
  const TYBRConstants k = Constants(f);
  const TSamples s{src.Start(), f.BitsAllocated > 8};
  for (int64_t i = 0; i < pixels; ++i) {
    // Each pair takes four samples. Pixel 3 has base 4, so its Y is sample 5 and its chroma
    // samples 6 and 7. In a three-pixel frame of 6 samples, pixel 2 also has base 4, but samples 6
    // and 7 lie past the end.
    const int64_t base = 4 * (i / 2);
    const int32_t cb = base + 2 < samples ? s[base + 2] : k.Chroma;
    const int32_t cr = base + 3 < samples ? s[base + 3] : k.Chroma;
    dest[i] = convert(k, s[base + (i % 2)], cb, cr);
  }
  return disOK;
}

}  // namespace

TDicomImageStatus ReadYBRFullFrame(const TPixelFormat& f, const TFrameSource& src, TRGB16* dest) {
  return ReadThreeSampleYBR(f, src, dest, FullToRGB);
}

TDicomImageStatus ReadYBRICTFrame(const TPixelFormat& f, const TFrameSource& src, TRGB16* dest) {
  return ReadThreeSampleYBR(f, src, dest, ICTToRGB);
}

TDicomImageStatus ReadYBRRCTFrame(const TPixelFormat& f, const TFrameSource& src, TRGB16* dest) {
  return ReadThreeSampleYBR(f, src, dest, RCTToRGB);
}

TDicomImageStatus ReadYBRFull422Frame(const TPixelFormat& f, const TFrameSource& src, TRGB16* dest) {
  return ReadYBR422(f, src, dest, FullToRGB);
}

TDicomImageStatus ReadYBRPartial422Frame(const TPixelFormat& f, const TFrameSource& src, TRGB16* dest) {
  return ReadYBR422(f, src, dest, PartialToRGB);
}

TDicomImageStatus ReadYBRPartial420Frame(const TPixelFormat& f, const TFrameSource& src, TRGB16* dest) {
  if (f.Pixels() == 0) return disOK;
  if (!ColourDepthSupported(f)) return disUnsupportedBitsAllocated;
  const int64_t pixels = f.Pixels();
  // Rounds up so that an odd last column gets a block, widening before the addition. A 3 x 3 frame
  // has 2 x 2 blocks and needs 9 + 8 = 17 samples.
  const int64_t blockColumns = (static_cast<int64_t>(f.Columns) + 1) / 2;
  const int64_t blocks = SaturatingProduct({(static_cast<int64_t>(f.Rows) + 1) / 2, blockColumns});
  if (!src.Holds(SampleBytes(f, pixels + 2 * blocks))) return disUnsufficiantRawData;
  const TYBRConstants k = Constants(f);
  const TSamples s{src.Start(), f.BitsAllocated > 8};
  for (int64_t r = 0; r < f.Rows; ++r) {
    for (int64_t c = 0; c < f.Columns; ++c) {
      // Four neighbouring pixels share one block. In a 3 x 3 frame, row 2, column 2 falls in block
      // 3: Y is sample 8, Cb sample 15 and Cr sample 16.
      const int64_t block = (r / 2) * blockColumns + c / 2;
      dest[r * f.Columns + c] = PartialToRGB(k, s[r * f.Columns + c], s[pixels + 2 * block], s[pixels + 2 * block + 1]);
    }
  }
  return disOK;
}

}  // namespace vexo
