/*
 * Hands decoding and encoding to an optional converter; a null converter is allowed, and the
 * answer then depends on whether the data set has tagPixelData.
 */
#include "dicomnet/PixelDataConverter.h"

#include "dicom/DicomTags.h"

namespace vexo {

bool DecompressPixelData(TPixelDataConverter* converter, TFileDicomDataset& dataset) {
  if (converter) return converter->Decompress(dataset);
  return dataset.FindElement(tagPixelData) == nullptr;
}

bool CompressPixelData(TPixelDataConverter* converter, TFileDicomDataset& dataset, TTransferSyntax target) {
  if (converter) return converter->Compress(dataset, target);
  return dataset.FindElement(tagPixelData) == nullptr;
}

}  // namespace vexo
