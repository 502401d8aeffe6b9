#include "imaging/JpegEncoder.h"

#include <turbojpeg.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vexo {

namespace {

// Runs one TurboJPEG compression (compress(handle, &out, &size) returns
// TurboJPEG's status) and appends its result to stream. The handle and the
// library's buffer are released on every path, also when the write raises.
template <typename TCompress>
void CompressInto(int32_t width, int32_t height, const void* pixels, TStream& stream, TCompress compress) {
  // TurboJPEG answers a zero size with its own error; a negative one never reaches it.
  if (width <= 0 || height <= 0 || pixels == nullptr) {
    throw EJpegEncodeException("JPEG encoding failed: empty picture (" + std::to_string(width) + "x" +
                               std::to_string(height) + ")");
  }
  tjhandle handle = tjInitCompress();
  if (handle == nullptr) throw EJpegEncodeException("JPEG encoding failed: " + std::string(tjGetErrorStr2(nullptr)));
  unsigned char* out = nullptr;
  unsigned long size = 0;
  struct TRelease {
    tjhandle Handle;
    unsigned char*& Out;
    ~TRelease() {
      tjFree(Out);
      tjDestroy(Handle);
    }
  } release{handle, out};
  if (compress(handle, &out, &size) != 0) {
    throw EJpegEncodeException("JPEG encoding failed: " + std::string(tjGetErrorStr2(handle)));
  }
  stream.WriteBuffer(out, static_cast<int64_t>(size));
}

}  // namespace

void EncodeJpegTurbo(const uint8_t* pixels, int32_t width, int32_t height, TDJColorSpace, int quality,
                     TStream& stream) {
  CompressInto(width, height, pixels, stream, [&](tjhandle handle, unsigned char** out, unsigned long* size) {
    return tjCompress2(handle, pixels, width, 0, height, TJPF_RGBA, out, size, TJSAMP_422,
                       std::clamp(quality, 1, 100), TJFLAG_FASTDCT);
  });
}

void EncodeGreyJpegTurbo(const uint8_t* grey, int32_t width, int32_t height, int quality, TStream& stream) {
  CompressInto(width, height, grey, stream, [&](tjhandle handle, unsigned char** out, unsigned long* size) {
    const int chromaWidth = tjPlaneWidth(1, width, TJSAMP_422), chromaHeight = tjPlaneHeight(1, height, TJSAMP_422);
    if (chromaWidth <= 0 || chromaHeight <= 0) return -1;
    // The luminance plane must be as wide as TurboJPEG's plane: an odd width
    // gets its last column once more, as the colour path pads its rows.
    const int lumaWidth = tjPlaneWidth(0, width, TJSAMP_422);
    std::vector<uint8_t> padded;
    const uint8_t* luma = grey;
    if (lumaWidth != width) {
      padded.resize(static_cast<size_t>(lumaWidth) * height);
      for (int32_t y = 0; y < height; ++y) {
        const uint8_t* row = grey + static_cast<size_t>(y) * width;
        uint8_t* to = padded.data() + static_cast<size_t>(y) * lumaWidth;
        std::copy(row, row + width, to);
        std::fill(to + width, to + lumaWidth, row[width - 1]);
      }
      luma = padded.data();
    }
    const std::vector<uint8_t> chroma(static_cast<size_t>(chromaWidth) * chromaHeight, 128);
    const unsigned char* planes[3] = {luma, chroma.data(), chroma.data()};
    return tjCompressFromYUVPlanes(handle, planes, width, nullptr, height, TJSAMP_422, out, size,
                                   std::clamp(quality, 1, 100), TJFLAG_FASTDCT);
  });
}

}  // namespace vexo
