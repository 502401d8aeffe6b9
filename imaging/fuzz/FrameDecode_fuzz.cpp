// libFuzzer target: a DICOM file (with or without meta information) from
// arbitrary bytes, turned into an image whose frames are decoded and
// rendered row by row. Failures the model reports (statuses, its exceptions)
// are expected; reads or writes outside a buffer, leaks and undefined
// behaviour are what the sanitizers catch. Seeds: real native images.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>

#include "dicom/FileDicomDataset.h"
#include "dicom/Stream.h"
#include "imaging/DicomImage.h"
#include "imaging/ImageProcessor.h"

using namespace vexo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TMemoryStream stream;
  stream.WriteBuffer(data, static_cast<int64_t>(size));
  stream.SetPosition(0);
  TFileDicomDataset ds;
  ds.LoadFromStream(stream, false);
  try {
    TDicomImage image(&ds, false);
    // Frames bigger than this harness's memory budget are left to the unit
    // tests of the size limits.
    if (static_cast<int64_t>(image.Rows) * image.Columns > (int64_t{1} << 22)) return 0;
    TDicomImageProcessor processor(image);
    for (int f = 0; f < image.NumberOfFrames && f < 3; ++f) {
      for (int row = 0; row < image.Rows && row < 64; ++row) {
        if (IsMonochrome(image.PhotometricInterpretation)) {
          processor.GetLumRow(f, row, ptFull);
          processor.GetLumRow(f, row, ptNone);
        } else {
          processor.GetRGBRow(f, row);
        }
      }
    }
    if (image.PixelType == DPTRGB) {
      image.GetRGBFrame(0);
    } else {
      image.GetLumFrame(0);
    }
  } catch (const std::exception&) {
    // Refused input (EDicomImageException and the data model's exceptions).
  }
  return 0;
}
