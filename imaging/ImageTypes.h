#pragma once
// Types of the image model that reach beyond it: the photometric
// interpretations and their names, the status that image decoding and
// transfer syntax conversion report, the 16-bit RGB sample, and the byte
// geometry of native frames. Kept apart from the image class so that the
// transfer syntax converter can use them without the decoded image.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "dicom/DicomException.h"

namespace vexo {

VEXO_DECLARE_EXCEPTION(EDicomImageException, EDicomException);

enum TDicomPhotoInt : uint8_t {
  PIMONOCHROME1,
  PIMONOCHROME2,
  PIPALETTE_COLOR,
  PIRGB,
  PIHSV,
  PIARGB,
  PICMYK,
  PIYBR_FULL,
  PIYBR_FULL_422,
  PIYBR_PARTIAL_422,
  PIYBR_PARTIAL_420,
  PIYBR_ICT,
  PIYBR_RCT,
  PIUNKNOWN,
};

// Indexed by TDicomPhotoInt; the entry of PIUNKNOWN is empty.
extern const std::array<const char*, PIUNKNOWN + 1> kPhotoIntNames;
// The member whose name equals the text upper-cased; PIUNKNOWN when none does.
TDicomPhotoInt PhotoIntFromName(std::string_view text);
inline bool IsMonochrome(TDicomPhotoInt pi) { return pi == PIMONOCHROME1 || pi == PIMONOCHROME2; }

enum TPixelRepresentation : uint8_t { prUnsigned, prSigned };
extern const std::array<const char*, 2> kPixelRepresentationNames;  // "Unsigned", "Signed"

enum TDicomPixelType : uint8_t { DPTLuminace, DPTRGB };
enum TFrameStatus : uint8_t { fsEmpty, fsAllocated, fsLoaded };

// The outcome of decoding an image or converting its transfer syntax. Only
// ever moves away from disOK.
enum TDicomImageStatus : uint8_t {
  disOK,
  disUnsupportedPaletteBitsAllocated,
  disUnsupportedSegmentOpcode,
  disForbiddenSegmentOpcode,
  disUnsupportedReadTransferSyntax,
  disUnsupportedWriteTransferSyntax,
  disUnsufficiantRawData,
  disUnsupportedBitsAllocated,
  disMissingPixelData,
  disFailedDecompress,
};
// "OK", "Unsupported Palette Bits Allocated", ...
const char* DicomImageStatusText(TDicomImageStatus status);

// One colour pixel, each channel on the 0 .. 65535 scale.
struct TRGB16 {
  uint16_t Red = 0;
  uint16_t Green = 0;
  uint16_t Blue = 0;
  bool operator==(const TRGB16&) const = default;
};
static_assert(sizeof(TRGB16) == 6);

// Products of image dimensions in 64 bits; negative factors count as 0 and a
// product beyond INT64_MAX is capped there, so crafted dimensions can never
// wrap into small or negative sizes.
int64_t SaturatingProduct(std::initializer_list<int64_t> factors);

// Byte offset of native frame `index` inside pixel data that holds all frames
// in one value: (samples x columns x rows x index x bitsAllocated +
// bitsAllocated mod 8) div 8.
int64_t NativeFrameOffset(int32_t samplesPerPixel, int32_t columns, int32_t rows, int32_t bitsAllocated,
                          int64_t index);
// Bytes of one native frame: (samples x columns x rows x bitsAllocated +
// bitsAllocated mod 8) div 8.
int64_t NativeFrameSize(int32_t samplesPerPixel, int32_t columns, int32_t rows, int32_t bitsAllocated);

}  // namespace vexo
