#include "dicom/Codec.h"

#include "dicom/DicomDataset.h"

namespace vexo {

namespace {

// Sets field to the element's first value when the element exists and has one.
void ReadPixelField(TDicomDataset& dataset, uint32_t tag, int32_t& field) {
  TDataElement* e = dataset.FindElement(tag);
  if (e == nullptr || e->GetCount() == 0) return;
  try {
    field = static_cast<int32_t>(e->GetAsInteger(0));
  } catch (const EDicomDatasetException&) {
    // An element of another family carries no usable number.
  }
}

template <class TCodec>
void ReadPixelDescription(TCodec& codec, TDicomDataset& dataset, int32_t* numberOfFrames) {
  ReadPixelField(dataset, 0x00280002, codec.SamplesPerPixel);
  ReadPixelField(dataset, 0x00280010, codec.Rows);
  ReadPixelField(dataset, 0x00280011, codec.Columns);
  if (numberOfFrames != nullptr) ReadPixelField(dataset, 0x00280008, *numberOfFrames);
  ReadPixelField(dataset, 0x00280100, codec.BitsAllocated);
  codec.BytesPerSample = codec.BitsAllocated / 8;
  ReadPixelField(dataset, 0x00280006, codec.PlanarConfiguration);
}

}  // namespace

void TDicomDecoder::SetDataset(TDicomDataset* dataset) {
  if (dataset == Dataset) return;
  Dataset = dataset;
  if (dataset != nullptr) ReadPixelDescription(*this, *dataset, &NumberOfFrames);
}

void TDicomDecoder::SetInputData(TSharedBytes data) {
  if (data == InputData) return;
  InputData = std::move(data);
  InputSize = InputData ? static_cast<int64_t>(InputData->size()) : 0;
  InputPointer = InputData && !InputData->empty() ? InputData->data() : nullptr;
}

void TDicomEncoder::SetDataset(TDicomDataset* dataset) {
  if (dataset == Dataset) return;
  Dataset = dataset;
  if (dataset != nullptr) ReadPixelDescription(*this, *dataset, nullptr);
}

void TDicomEncoder::SetInputData(TSharedBytes data) {
  if (data == InputData) return;
  if (InputPointer != nullptr) throw EDicomCodecException("In Pointer is already assigned!");
  InputData = std::move(data);
  InputSize = InputData ? static_cast<int64_t>(InputData->size()) : 0;
  InputPointer = InputData && !InputData->empty() ? InputData->data() : nullptr;
}

void TDicomEncoder::SetInputPointer(const uint8_t* pointer) {
  if (pointer == InputPointer) return;
  if (InputData) throw EDicomCodecException("In data array is already assigned!");
  InputPointer = pointer;
}

TDicomCodecList::TDicomCodecList() { UpdateTransferSyntaxSupport(); }

void TDicomCodecList::UpdateTransferSyntaxSupport() {
  if (Initialised) return;
  TTransferSyntaxList& list = TransferSyntaxList();
  for (int i = 0; i < list.GetCount(); ++i) {
    TTransferSyntaxObject& row = list.GetItem(i);
    if (auto decoder = CreateDecoder(row.TransferSyntax); decoder && decoder->CanDecode()) row.AddSupport(tsRead);
    if (auto encoder = CreateEncoder(row.TransferSyntax); encoder && encoder->CanEncode()) row.AddSupport(tsWrite);
  }
  Initialised = true;
}

std::unique_ptr<TDicomDecoder> TDicomCodecList::CreateDecoder(TTransferSyntax) { return nullptr; }

std::unique_ptr<TDicomEncoder> TDicomCodecList::CreateEncoder(TTransferSyntax) { return nullptr; }

TDicomCodecList& CodecList() {
  static TDicomCodecList list;
  return list;
}

}  // namespace vexo
