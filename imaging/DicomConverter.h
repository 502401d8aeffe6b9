#pragma once
// Rewrites the pixel data of a file data set from one transfer syntax to
// another, in place, through the decoders and encoders of the codec registry:
// Decompress makes native explicit VR little endian pixel data of encapsulated
// frames, ConvertTransferSyntax encodes native pixel data into an encapsulated
// syntax. The outcome is reported in Status, never by an exception of its own.
//
// A conversion that fails leaves the data set as it was: its pixel data and
// transfer syntax are only replaced once every frame has been converted.
#include <cstdint>

#include "dicom/FileDicomDataset.h"
#include "imaging/ImageTypes.h"

namespace vexo {

class TImageDataElement;

class TDicomConverter {
 public:
  TDicomImageStatus Status = disOK;
  int32_t PixelDataValueCount = 0;
  int32_t NumberOfFrames = 1;
  int32_t BitsAllocated = 0;
  int32_t SamplesPerPixel = 1;
  int32_t Columns = 0;
  int32_t Rows = 0;
  TImageDataElement* PixelData = nullptr;  // the data set's (7FE0,0010); not owned

  // Encapsulated pixel data to native explicit VR little endian.
  void Decompress(TFileDicomDataset& dataset);
  // True only when target is a native syntax that can be written (nothing is
  // converted then; the caller writes the data set in it).
  bool ConvertTransferSyntax(TFileDicomDataset& dataset, TTransferSyntax target);
  void ReadImageInfo(TDicomDataset& dataset);

  void SetPhotometricInterpretation(TDicomDataset& dataset, TDicomPhotoInt value);
  void SetBitsAllocated(TDicomDataset& dataset, int32_t value);
  void SetBitsStored(TDicomDataset& dataset, int32_t value);
  void SetHighBit(TDicomDataset& dataset, int32_t value);
  void SetPlanarConfiguration(TDicomDataset& dataset, int32_t value);

 private:
  // The native bytes of frame i of the current pixel data; false with Status set.
  bool NativeFrame(int32_t index, const uint8_t*& data, int64_t& size);
  // Writes back what a codec reports changed; the element's VR follows the bit depth.
  void WriteBack(TDicomDataset& dataset, TImageDataElement& element, bool changed, int colour, int32_t bits,
                 int32_t planar);
};

}  // namespace vexo
