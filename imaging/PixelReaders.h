#pragma once
// Readers that turn the bytes of one native frame into the frame buffers of
// the image model: 32-bit signed luminance values (stored value, masked and
// sign-extended) or 16-bit RGB values. They work on raw buffers and know
// nothing of data sets, so the image model, its tests and the fuzz target
// drive them alike.
//
// Every reader checks that the source holds the samples of a whole frame
// from the offset before it writes anything, and returns disOK or the status
// the image takes over; a reader never reads outside [data, data + size) and
// writes exactly Rows x Columns values into the destination.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "imaging/ImageTypes.h"

namespace vexo {

// The pixel description a reader needs.
struct TPixelFormat {
  int32_t Rows = 0;
  int32_t Columns = 0;
  int32_t BitsAllocated = 0;
  int32_t BitsStored = 0;
  int32_t HighBit = 0;
  int32_t PlanarConfiguration = 0;
  bool Signed = false;

  int64_t Pixels() const { return SaturatingProduct({Rows, Columns}); }
};

// The bytes of a frame: the source array and the byte offset of the frame in it.
struct TFrameSource {
  const uint8_t* Data = nullptr;
  size_t Size = 0;
  uint64_t Offset = 0;

  // Whether `bytes` bytes are available from Offset.
  bool Holds(uint64_t bytes) const { return Offset <= Size && bytes <= Size - Offset; }
  const uint8_t* Start() const { return Data + Offset; }
};

// Reads samples of 1 to 32 bits, least significant bits first, bytes in
// increasing address order: 16-bit samples are little-endian words, 12-bit
// samples come two in three bytes, 1-bit samples eight to a byte from bit 0.
// Bytes past the end of the data read as zero.
class TDicomPixelReader {
 public:
  TDicomPixelReader(const uint8_t* data, size_t size, uint64_t offset, int32_t bitsAllocated, int32_t bitsStored,
                    int32_t highBit, bool isSigned);

  // The next BitsAllocated bits, unsigned.
  uint32_t ReadBits();
  // The next sample: the stored bits right-aligned and sign-extended.
  int32_t ReadSample();

 private:
  const uint8_t* Data;
  size_t Size;
  uint64_t Position;
  uint64_t BitBuffer = 0;  // 64 bits wide, so samples of up to 32 bits fit
  uint32_t ValueMask;
  uint32_t StoredMask;
  uint32_t SignExtension;
  uint32_t SignBit;
  int32_t BitCount = 0;
  int32_t BitsAllocated;
  int32_t LowBit;
};

// Luminance samples of 8 or 16 bits allocated whose stored bits start at bit 0
// (High Bit + 1 == Bits Stored): each sample is one byte or one little-endian
// word, its value (Raw & Mask), sign-extended when (value & SignBit) != 0.
// Valid is false for every other layout (packed or shifted samples), which
// only the bit reader handles.
struct TAlignedLumSamples {
  TAlignedLumSamples() = default;
  explicit TAlignedLumSamples(const TPixelFormat& format);
  bool Valid = false;
  int32_t Bytes = 0;  // 1 or 2 per sample
  uint32_t Mask = 0;
  uint32_t SignBit = 0;
  uint32_t SignExtension = 0;

  int32_t Value(uint32_t masked) const {
    return static_cast<int32_t>((masked & SignBit) != 0 ? masked | SignExtension : masked);
  }
};

// The 16-bit palettes of a PALETTE COLOR image.
struct TPalettes {
  const std::vector<uint16_t>* Red = nullptr;
  const std::vector<uint16_t>* Green = nullptr;
  const std::vector<uint16_t>* Blue = nullptr;
};

TDicomImageStatus ReadLuminanceFrame(const TPixelFormat& format, const TFrameSource& src, int32_t* dest);
TDicomImageStatus ReadRGBFrame(const TPixelFormat& format, const TFrameSource& src, TRGB16* dest);
TDicomImageStatus ReadPaletteFrame(const TPixelFormat& format, const TFrameSource& src, const TPalettes& palettes,
                                   TRGB16* dest);
TDicomImageStatus ReadYBRFullFrame(const TPixelFormat& format, const TFrameSource& src, TRGB16* dest);
TDicomImageStatus ReadYBRICTFrame(const TPixelFormat& format, const TFrameSource& src, TRGB16* dest);
TDicomImageStatus ReadYBRRCTFrame(const TPixelFormat& format, const TFrameSource& src, TRGB16* dest);
TDicomImageStatus ReadYBRFull422Frame(const TPixelFormat& format, const TFrameSource& src, TRGB16* dest);
TDicomImageStatus ReadYBRPartial422Frame(const TPixelFormat& format, const TFrameSource& src, TRGB16* dest);
// Layout: the Rows x Columns luminance samples first, then one (Cb, Cr) pair
// per block of two rows by two columns, blocks row by row (an odd last row or
// column forms a block of its own).
TDicomImageStatus ReadYBRPartial420Frame(const TPixelFormat& format, const TFrameSource& src, TRGB16* dest);

}  // namespace vexo
