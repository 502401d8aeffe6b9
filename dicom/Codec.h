#pragma once
// The codec registry and the base classes of pixel data decoders and
// encoders. Compressed transfer syntaxes are read, stored and sent on as they
// are; decoding and encoding would need a codec, and the registry holds none:
// CreateDecoder and CreateEncoder answer nullptr for every syntax, so the
// transfer syntax table keeps the support it is built with.
//
// The registry is complete before threads start and is read without a lock;
// a codec object belongs to the thread that made it.
#include <cstdint>
#include <memory>
#include <vector>

#include "dicom/TransferSyntax.h"
#include "base/Exceptions.h"

namespace vexo {

class TDicomDataset;

VEXO_DECLARE_EXCEPTION(EDicomCodecException, EVexoException);

enum TDicomDecoderColorSpace : uint8_t { ddcsunknown, ddcsMonochrome, ddcsRGB };
enum TDecodeStrategy : uint8_t { dsSingleFrame, dsWholeDataset };

// Input bytes shared between a caller and a codec.
using TSharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

class TDicomDecoder {
 public:
  int32_t BitsAllocated = 0;
  int32_t BytesPerSample = 0;
  int32_t Columns = -1;
  int32_t NumberOfFrames = -1;
  TSharedBytes InputData;
  int32_t PlanarConfiguration = 0;
  int32_t Rows = -1;
  int32_t SamplesPerPixel = 0;
  int64_t InputSize = 0;
  const uint8_t* InputPointer = nullptr;
  int32_t OutputBits = -1;  // -1: unchanged
  TDicomDecoderColorSpace OutputColorSpace = ddcsunknown;
  int32_t OutputPlanarConfiguration = -1;
  bool OutputChanged = false;  // the Output fields are to be written back into the data set
  TDecodeStrategy DecodeStrategy = dsSingleFrame;
  TDicomDataset* Dataset = nullptr;  // not owned

  virtual ~TDicomDecoder() = default;
  virtual bool CanDecode() { return true; }
  // Decodes the input of one frame into output; the base yields nothing.
  virtual void DecodeFrame(std::vector<uint8_t>& output) { output.clear(); }
  // Decodes all pixel data of Dataset in place; the base fails.
  virtual bool DecodeDataset() { return false; }

  // Reads the pixel description of the data set (elements that are absent or
  // empty leave their field as it is).
  void SetDataset(TDicomDataset* dataset);
  void SetInputData(TSharedBytes data);
  void SetDecodeStrategy(TDecodeStrategy strategy) { DecodeStrategy = strategy; }
};

class TDicomEncoder {
 public:
  int32_t BitsAllocated = 0;
  int32_t BytesPerSample = 0;
  int32_t Columns = 0;
  TSharedBytes InputData;
  TDicomDataset* Dataset = nullptr;  // not owned
  int32_t PlanarConfiguration = 0;
  int32_t Rows = 0;
  int32_t SamplesPerPixel = 0;
  int64_t InputSize = 0;
  const uint8_t* InputPointer = nullptr;
  int32_t OutputBits = -1;
  TDicomDecoderColorSpace OutputColorSpace = ddcsunknown;
  int32_t OutputPlanarConfiguration = -1;
  bool OutputChanged = false;

  virtual ~TDicomEncoder() = default;
  // Encodes the input into output; the base does nothing.
  virtual void Encode(std::vector<uint8_t>& output) { (void)output; }
  virtual bool CanEncode() { return true; }

  void SetDataset(TDicomDataset* dataset);
  // The input as an array or as an address with a size, never both: raises
  // "In Pointer is already assigned!" / "In data array is already assigned!".
  void SetInputData(TSharedBytes data);
  void SetInputPointer(const uint8_t* pointer);
  void SetInputSize(int64_t size) { InputSize = size; }
};

class TDicomCodecList {
 public:
  bool Initialised = false;

  TDicomCodecList();
  virtual ~TDicomCodecList() = default;
  // Marks read and write support in the transfer syntax table for every
  // syntax a codec can handle; runs once.
  void UpdateTransferSyntaxSupport();
  // A new codec owned by the caller, or nullptr (always, in this system).
  std::unique_ptr<TDicomDecoder> CreateDecoder(TTransferSyntax ts);
  std::unique_ptr<TDicomEncoder> CreateEncoder(TTransferSyntax ts);
};

// The process-wide registry, made on first use.
TDicomCodecList& CodecList();

}  // namespace vexo
