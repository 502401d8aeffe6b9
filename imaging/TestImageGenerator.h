#pragma once
// Synthetic single-frame CT objects for trying the viewer and the image
// services without patient data: identity and dates, the image pixel module,
// optional window and rescale, and native pixels holding grey blocks or a
// horizontal ramp that spans the whole stored range.
#include <cstdint>
#include <memory>

#include "dicom/FileDicomDataset.h"
#include "imaging/ImageTypes.h"

namespace vexo {

VEXO_DECLARE_EXCEPTION(ETestImageException, EVexoException);

enum TFillPattern : uint8_t {
  fpField4x4,
  fpField8x8,
  fpField16x16,
  fpFieldAlternation4x4,
  fpFieldAlternation8x8,
  fpFieldAlternation16x16,
  fpLine,
};

class TImageGenarator {
 public:
  void SetColumns(int32_t v) { Columns = v; }
  void SetRows(int32_t v) { Rows = v; }
  // Both recompute BitsAllocated: 16 when BitsStored > 8 or HighBit > 7, else 8.
  void SetBitsStored(int32_t v);
  void SetHighBit(int32_t v);
  void SetPhotometricInterpretation(TDicomPhotoInt v) { PhotometricInterpretation = v; }
  void SetPixelRepresentation(int32_t v) { PixelRepresentation = v; }
  void SetWindowWidth(int32_t v) { WindowWidth = v; }
  void SetWindowCenter(int32_t v) { WindowCenter = v; }
  void SetRescaleIntercept(int32_t v) { RescaleIntercept = v; }
  void SetRescaleSlope(double v) { RescaleSlope = v; }
  void SetFillPattern(TFillPattern v) { FillPattern = v; }

  // The data set with its pixels (the caller owns it). Raises
  // ETestImageException "Unusual highbits not supported!" (HighBit + 1 is not
  // BitsStored), "Wrong size" (blocks not dividing the image), "Wrong width"
  // (a ramp whose width is not a multiple of 8) or "Unexpected value".
  std::unique_ptr<TFileDicomDataset> Generate();

  int32_t BitsStored = 16;
  int32_t Columns = 64;
  TFillPattern FillPattern = fpField8x8;
  int32_t HighBit = 15;
  TDicomPhotoInt PhotometricInterpretation = PIMONOCHROME2;
  int32_t PixelRepresentation = 0;
  int32_t RescaleIntercept = -1024;
  double RescaleSlope = -1.0;  // not above 0: no rescale written
  int32_t Rows = 64;
  int32_t SamplesPerPixel = 1;
  int32_t WindowCenter = -1;
  int32_t WindowWidth = -1;  // not above 0: no window written
  int32_t BitsAllocated = 16;

 private:
  std::unique_ptr<TFileDicomDataset> BuildDataset();
  void FillPixels(TFileDicomDataset& ds);
  std::vector<uint16_t> FillBlocks();
  std::vector<uint16_t> FillLines();
  std::vector<uint16_t> MakeRamp();
};

std::unique_ptr<TFileDicomDataset> GenerateTestImage(int32_t columns, int32_t rows, int32_t bitsStored,
                                                     int32_t highBit, TDicomPhotoInt photometricInterpretation,
                                                     int32_t pixelRepresentation, double rescaleSlope,
                                                     int32_t windowWidth, int32_t windowCenter,
                                                     int32_t rescaleIntercept, TFillPattern fillPattern);

// Finds the element or adds it, and makes value its only value.
void SetDatasetValue(TDicomDataset& ds, uint32_t tag, const std::string& value);
void SetDatasetValue(TDicomDataset& ds, uint32_t tag, int64_t value);

}  // namespace vexo
