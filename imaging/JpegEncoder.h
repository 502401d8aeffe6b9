#pragma once
// The JPEG encoder of every rendered picture: a thin layer over TurboJPEG.
// The source is a packed RGBA block (alpha ignored); the result is always a
// baseline three-component YCbCr JPEG with 4:2:2 subsampling, also for grey
// pictures, compressed with the fast DCT.
#include <cstdint>

#include "dicom/Stream.h"
#include "base/Exceptions.h"

namespace vexo {

VEXO_DECLARE_EXCEPTION(EJpegEncodeException, EVexoException);

// What the picture shows; recorded for the caller, the encoding does not
// depend on it.
enum TDJColorSpace : uint8_t { djcsGrayScale16, djcsRGB16 };

// Appends the JPEG of height rows of width x 4 bytes (red, green, blue,
// alpha, top row first, no gaps) to stream, quality 1..100. A failed
// encoding (TurboJPEG's message, also for an empty picture) raises
// EJpegEncodeException and writes nothing: an empty stream is never a picture.
void EncodeJpegTurbo(const uint8_t* pixels, int32_t width, int32_t height, TDJColorSpace colorSpace, int quality,
                     TStream& stream);
// The same JPEG for a grey picture of height rows of width bytes: its bytes
// are the luminance plane as they are (the colour conversion of equal red,
// green and blue gives exactly that value), beside two chroma planes of 128,
// so the file is byte for byte the one EncodeJpegTurbo makes of the RGBA
// picture with those grey values, without converting a colour per pixel.
void EncodeGreyJpegTurbo(const uint8_t* grey, int32_t width, int32_t height, int quality, TStream& stream);

}  // namespace vexo
