#include "dicomctl/ImagingPixelDataConverter.h"

#include "imaging/DicomConverter.h"

namespace vexo {

namespace {
// Missing pixel data leaves nothing to convert: the object goes as it is.
bool Converted(const TDicomConverter& converter) {
  return converter.Status == disOK || converter.Status == disMissingPixelData;
}
}  // namespace

bool TImagingPixelDataConverter::Decompress(TFileDicomDataset& dataset) {
  TDicomConverter converter;
  converter.Decompress(dataset);
  return Converted(converter);
}

bool TImagingPixelDataConverter::Compress(TFileDicomDataset& dataset, TTransferSyntax target) {
  TDicomConverter converter;
  converter.ConvertTransferSyntax(dataset, target);
  return Converted(converter);
}

}  // namespace vexo
