#include "imaging/JpegEncoder.h"

#include <turbojpeg.h>

#include <algorithm>
#include <string>

namespace vexo {

void EncodeJpegTurbo(const uint8_t* pixels, int32_t width, int32_t height, TDJColorSpace, int quality,
                     TStream& stream) {
  // TurboJPEG answers a zero size with its own error; a negative one never reaches it.
  if (width <= 0 || height <= 0 || pixels == nullptr) {
    throw EJpegEncodeException("JPEG encoding failed: empty picture (" + std::to_string(width) + "x" +
                               std::to_string(height) + ")");
  }
  tjhandle handle = tjInitCompress();
  if (handle == nullptr) throw EJpegEncodeException("JPEG encoding failed: " + std::string(tjGetErrorStr2(nullptr)));
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // Both released on every path, also when the stream's write raises.
  struct TRelease {
    tjhandle Handle;
    unsigned char*& Out;
    ~TRelease() {
      tjFree(Out);
      tjDestroy(Handle);
    }
  } release{handle, out};
  if (tjCompress2(handle, pixels, width, 0, height, TJPF_RGBA, &out, &size, TJSAMP_422, std::clamp(quality, 1, 100),
                  TJFLAG_FASTDCT) != 0) {
    throw EJpegEncodeException("JPEG encoding failed: " + std::string(tjGetErrorStr2(handle)));
  }
  stream.WriteBuffer(out, static_cast<int64_t>(size));
}

}  // namespace vexo
