#pragma once
// The seam between the senders of the network library (the store client and the
// C-STORE sub-operations of a C-GET) and the codecs of the image library: an object
// whose syntax the peer did not accept has its pixel data decoded and, for an
// encapsulated syntax, encoded again before it goes. The network library declares
// it so that what needs only associations (an echo client, the watchdog) links no
// codec; the DICOM control implements it with the image library and hands it to
// every client and server it makes.
#include <memory>

#include "dicom/FileDicomDataset.h"
#include "dicom/TransferSyntax.h"

namespace vexo {

class TPixelDataConverter {
 public:
  virtual ~TPixelDataConverter() = default;
  // Encapsulated pixel data to native explicit VR little endian, in place. False
  // when it could not be decoded (the data set is then as it was); a data set
  // without pixel data is no failure.
  virtual bool Decompress(TFileDicomDataset& dataset) = 0;
  // Native pixel data into the encapsulated syntax target, in place; false when it
  // could not be encoded. A data set without pixel data is no failure.
  virtual bool Compress(TFileDicomDataset& dataset, TTransferSyntax target) = 0;
};

// With converter, its answer; without one, only a data set that has no pixel data
// (nothing to convert) passes.
bool DecompressPixelData(TPixelDataConverter* converter, TFileDicomDataset& dataset);
bool CompressPixelData(TPixelDataConverter* converter, TFileDicomDataset& dataset, TTransferSyntax target);

}  // namespace vexo
