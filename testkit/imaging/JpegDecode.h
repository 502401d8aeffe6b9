#pragma once
// TurboJPEG as the independent reader of the JPEG pictures the server answers.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vexo::imagetest {

struct TDecodedJpeg {
  int Width = 0, Height = 0;
  std::vector<uint8_t> RGB;  // three bytes a pixel, rows top to bottom
  bool Ok = false;
  uint8_t Red(int x, int y) const { return RGB[(static_cast<size_t>(y) * Width + x) * 3]; }
};

inline TDecodedJpeg DecodeJpeg(const void* data, size_t size) {
  TDecodedJpeg d;
  tjhandle h = tjInitDecompress();
  auto* bytes = static_cast<unsigned char*>(const_cast<void*>(data));
  int subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(h, bytes, static_cast<unsigned long>(size), &d.Width, &d.Height, &subsampling,
                          &colorspace) == 0) {
    d.RGB.resize(static_cast<size_t>(d.Width) * d.Height * 3);
    d.Ok = tjDecompress2(h, bytes, static_cast<unsigned long>(size), d.RGB.data(), d.Width, 0, d.Height, TJPF_RGB,
                         0) == 0;
  }
  tjDestroy(h);
  return d;
}

inline TDecodedJpeg DecodeJpeg(const std::string& bytes) { return DecodeJpeg(bytes.data(), bytes.size()); }

}  // namespace vexo::imagetest
