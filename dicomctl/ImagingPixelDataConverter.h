#pragma once
// The pixel data converter the DICOM control hands to its listener and to every
// store client it makes: the image library's transfer syntax converter behind the
// network library's seam (dicomnet/PixelDataConverter.h).
#include <memory>

#include "dicomnet/PixelDataConverter.h"

namespace vexo {

class TImagingPixelDataConverter : public TPixelDataConverter {
 public:
  bool Decompress(TFileDicomDataset& dataset) override;
  bool Compress(TFileDicomDataset& dataset, TTransferSyntax target) override;
};

}  // namespace vexo
