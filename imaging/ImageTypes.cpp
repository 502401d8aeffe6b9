/*
 * Maps photometric interpretations to names and back, gives statuses their text, and works out
 * where native frames lie in pixel data. Both directions of the name mapping rest on one table.
 * Frame offset and frame size share one saturating bit count, which each divides by 8 to get
 * bytes.
 */
#include "imaging/ImageTypes.h"

#include <limits>

#include "base/StrUtils.h"

namespace vexo {

// The position is the enumerator's value, so both lists must change together; an entry left out
// would leave a null pointer at the end.
const std::array<const char*, PIUNKNOWN + 1> kPhotoIntNames = {
    "MONOCHROME1",     "MONOCHROME2",     "PALETTE COLOR", "RGB",     "HSV",     "ARGB",
    "CMYK",            "YBR_FULL",        "YBR_FULL_422",  "YBR_PARTIAL_422",
    "YBR_PARTIAL_420", "YBR_ICT",         "YBR_RCT",       "",
};

const std::array<const char*, 2> kPixelRepresentationNames = {"Unsigned", "Signed"};

TDicomPhotoInt PhotoIntFromName(std::string_view text) {
  const std::string upper = UpperCase(text);
  for (int i = 0; i < PIUNKNOWN; ++i) {
    if (upper == kPhotoIntNames[static_cast<size_t>(i)]) return static_cast<TDicomPhotoInt>(i);
  }
  return PIUNKNOWN;
}

const char* DicomImageStatusText(TDicomImageStatus status) {
  switch (status) {
    case disOK: return "OK";
    case disUnsupportedPaletteBitsAllocated: return "Unsupported Palette Bits Allocated";
    case disUnsupportedSegmentOpcode: return "Unsupported Segment Opcode";
    case disForbiddenSegmentOpcode: return "Forbidden Segment Opcode";
    case disUnsupportedReadTransferSyntax: return "Unsupported Read Transfer Syntax";
    case disUnsupportedWriteTransferSyntax: return "Unsupported Write Transfer Syntax";
    case disUnsufficiantRawData: return "Unsufficiant Raw Data";
    case disUnsupportedBitsAllocated: return "Unsupported Bits Allocated";
    case disMissingPixelData: return "Missing Pixel Data";
    case disFailedDecompress: return "Failed Decompress";
  }
  // Reached only by a value that is none of the enumerators.
  return "";
}

int64_t SaturatingProduct(std::initializer_list<int64_t> factors) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t result = 1;
  for (int64_t f : factors) {
    if (f <= 0) return 0;
    // Dividing first finds the overflow without causing it: for positive integers, result * f
    // exceeds kMax exactly when result > kMax / f.
    if (result > kMax / f) return kMax;
    result *= f;
  }
  return result;
}

namespace {
int64_t FrameBits(int32_t samplesPerPixel, int32_t columns, int32_t rows, int32_t bitsAllocated, int64_t index) {
  const int64_t bits = SaturatingProduct({samplesPerPixel, columns, rows, index, bitsAllocated});
  // At 12 bits, three single-sample pixels give 36 + 4 = 40 bits, so 5 bytes instead of 4. For
  // index 0 the tail alone stays below 8, so the offset is still 0.
  const int64_t tail = bitsAllocated > 0 ? bitsAllocated % 8 : 0;
  return bits > std::numeric_limits<int64_t>::max() - tail ? bits : bits + tail;
}
}  // namespace

int64_t NativeFrameOffset(int32_t samplesPerPixel, int32_t columns, int32_t rows, int32_t bitsAllocated,
                          int64_t index) {
  return FrameBits(samplesPerPixel, columns, rows, bitsAllocated, index) / 8;
}

int64_t NativeFrameSize(int32_t samplesPerPixel, int32_t columns, int32_t rows, int32_t bitsAllocated) {
  return FrameBits(samplesPerPixel, columns, rows, bitsAllocated, 1) / 8;
}

}  // namespace vexo
