/*
 * Converts the pixel data of a data set between transfer syntaxes one frame at a time, except
 * where a decoder handles the whole data set itself. ReadImageInfo first loads the geometry and
 * the pixel element into the members, which NativeFrame then uses to locate raw frames. Converted
 * frames collect in a new element that takes the old one's place after the loop. Status links the
 * steps: a value other than disOK ends the loops and prevents the swap, and nothing here resets
 * it, so a converter that has failed needs a new object or a cleared Status.
 */
#include "imaging/DicomConverter.h"

#include <memory>

#include "dicom/BinaryElements.h"
#include "dicom/Codec.h"

namespace vexo {

namespace {

constexpr uint32_t kPixelDataTag = 0x7FE00010;

// A range test, so it depends on the native syntaxes being declared next to each other in the
// enumeration, from implicit little endian to explicit big endian.
bool IsNative(TTransferSyntax ts) { return ts >= TImplicitVRLittleEndian && ts <= TExplicitVRBigEndian; }

// A non-null text selects the string form and number is then ignored; otherwise number is written.
// An element that already has values gets only its first one replaced, so repeated calls do not
// pile up values.
void SetValue(TDicomDataset& dataset, uint32_t tag, const std::string* text, int64_t number) {
  TDataElement* e = dataset.FindElement(tag);
  if (!e) e = dataset.AddNewElement(tag);
  if (!e) return;
  if (text) {
    if (e->GetCount() > 0) e->SetAsString(0, *text);
    else e->AddString(*text);
  } else {
    if (e->GetCount() > 0) e->SetAsInteger(0, number);
    else e->AddInteger(number);
  }
}

int32_t IntegerOf(TDicomDataset& dataset, uint32_t tag, int32_t fallback) {
  TDataElement* e = dataset.FindElement(tag);
  if (!e || e->GetCount() < 1) return fallback;
  return static_cast<int32_t>(e->GetAsInteger(0));
}

std::unique_ptr<TImageDataElement> NewPixelData(TValueRep vr, TTransferSyntax ts, bool encapsulated) {
  auto element = std::make_unique<TImageDataElement>(kPixelDataTag, vr);
  element->TopLevel = true;
  element->SetTransferSyntax(ts);
  element->SetEncapsulated(encapsulated);
  return element;
}

}  // namespace

// Samples per pixel and frame count fall back to 1, while rows, columns and bits allocated keep
// the members' current values when the data set lacks them. PixelData stays null when the element
// is missing, is of another type or has no fragments, so callers must test it before asking for
// frames.
void TDicomConverter::ReadImageInfo(TDicomDataset& dataset) {
  SamplesPerPixel = IntegerOf(dataset, 0x00280002, 1);
  NumberOfFrames = IntegerOf(dataset, 0x00280008, 1);
  Rows = IntegerOf(dataset, 0x00280010, Rows);
  Columns = IntegerOf(dataset, 0x00280011, Columns);
  BitsAllocated = IntegerOf(dataset, 0x00280100, BitsAllocated);
  PixelData = nullptr;
  PixelDataValueCount = 0;
  auto* pixels = dynamic_cast<TImageDataElement*>(dataset.FindElement(kPixelDataTag));
  if (pixels && pixels->GetCount() > 0) {
    PixelDataValueCount = pixels->GetCount();
    PixelData = pixels;
  }
}

// Handles two layouts: one fragment per frame, where the fragment is returned at its full length,
// or all frames packed in fragment 0, where the position is computed from the geometry. PixelData
// must not be null. The caller receives a pointer rather than a copy, so it must be used before
// the pixel element is replaced.
bool TDicomConverter::NativeFrame(int32_t index, const uint8_t*& data, int64_t& size) {
  if (BitsAllocated != 8 && BitsAllocated != 16) {
    Status = disUnsupportedBitsAllocated;
    return false;
  }
  if (PixelDataValueCount == NumberOfFrames) {
    const TBytes& value = PixelData->GetFragment(index);
    data = value.data();
    size = static_cast<int64_t>(value.size());
    return true;
  }
  const TBytes& value = PixelData->GetFragment(0);
  int64_t offset = NativeFrameOffset(SamplesPerPixel, Columns, Rows, BitsAllocated, index);
  size = NativeFrameSize(SamplesPerPixel, Columns, Rows, BitsAllocated);
  // Subtracting the frame size from the length avoids a sum that could overflow. With 6 bytes
  // present, a 4-byte frame at offset 4 is refused because 6 - 4 = 2 is below 4; with 8 bytes it
  // fits exactly.
  if (offset < 0 || size < 0 || static_cast<int64_t>(value.size()) - size < offset) {
    Status = disUnsufficiantRawData;
    return false;
  }
  data = value.data() + offset;
  return true;
}

// For bits and planar, -1 means the codec left that attribute alone. Stored bits follow allocated
// bits and the high bit is one less: 16 gives 16, 16 and 15 with VR_OW, and 8 gives 8, 8 and 7
// with VR_OB.
void TDicomConverter::WriteBack(TDicomDataset& dataset, TImageDataElement& element, bool changed, int colour,
                                int32_t bits, int32_t planar) {
  if (!changed) return;
  if (colour == ddcsMonochrome) SetPhotometricInterpretation(dataset, PIMONOCHROME2);
  if (colour == ddcsRGB) SetPhotometricInterpretation(dataset, PIRGB);
  if (bits != -1) {
    SetBitsAllocated(dataset, bits);
    SetBitsStored(dataset, bits);
    SetHighBit(dataset, bits - 1);
    element.Header.VR = bits >= 9 ? VR_OW : VR_OB;
  }
  if (planar != -1) SetPlanarConfiguration(dataset, planar);
}

void TDicomConverter::Decompress(TFileDicomDataset& dataset) {
  if (!TransferSyntaxList().CanRead(dataset.TransferSyntax)) {
    Status = disUnsupportedReadTransferSyntax;
    return;
  }
  if (IsNative(dataset.TransferSyntax)) return;
  ReadImageInfo(dataset);
  if (!PixelData) {
    Status = disMissingPixelData;
    return;
  }
  TImageDataElement* old = PixelData;
  // The element carries its own transfer syntax, and that one, not the data set's, decides whether
  // its frames need decoding.
  bool oldEncapsulated = !IsNative(old->TransferSyntax);
  if (oldEncapsulated) {
    auto whole = CodecList().CreateDecoder(old->TransferSyntax);
    // A decoder with this strategy works on the data set directly, so the frame loop and the swap
    // below are skipped. The pixel element is looked up again afterwards because the decoder may
    // have replaced it, which would leave the old pointer stale.
    if (whole && whole->DecodeStrategy == dsWholeDataset) {
      whole->SetDataset(&dataset);
      if (!whole->DecodeDataset()) {
        Status = disFailedDecompress;
        return;
      }
      if (auto* decoded = dynamic_cast<TImageDataElement*>(dataset.FindElement(kPixelDataTag)))
        decoded->Header.VR = BitsAllocated >= 9 ? VR_OW : VR_OB;
      return;
    }
  }

  // The frames are gathered in a new element; the data set changes only when
  // every frame has been converted.
  auto fresh = NewPixelData(BitsAllocated < 9 ? VR_OB : VR_OW, TExplicitVRLittleEndian, false);
  for (int32_t i = 0; i < NumberOfFrames && Status == disOK; ++i) {
    // Pixel data that is already native is only copied, frame by frame, into the new element.
    if (!oldEncapsulated) {
      const uint8_t* data = nullptr;
      int64_t size = 0;
      if (!NativeFrame(i, data, size)) break;
      fresh->AddFragment(TBytes(data, data + size));
      continue;
    }
    auto decoder = CodecList().CreateDecoder(old->TransferSyntax);
    if (!decoder) {
      Status = disUnsupportedReadTransferSyntax;
      break;
    }
    if (decoder->DecodeStrategy != dsSingleFrame) {
      Status = disFailedDecompress;
      break;
    }
    decoder->SetDataset(&dataset);
    auto input = std::make_shared<std::vector<uint8_t>>();
    if (PixelDataValueCount == NumberOfFrames) {
      *input = old->GetFragment(i);
    } else {
      // Fragments are shared out evenly and joined in order. With 6 fragments and 2 frames k is 3,
      // so frame 0 takes fragments 0 to 2 and frame 1 takes 3 to 5.
      int32_t k = NumberOfFrames > 0 ? PixelDataValueCount / NumberOfFrames : 0;
      for (int32_t f = i * k; f < i * k + k; ++f) {
        const TBytes& fragment = old->GetFragment(f);
        input->insert(input->end(), fragment.begin(), fragment.end());
      }
    }
    decoder->SetInputData(input);
    std::vector<uint8_t> frame;
    decoder->DecodeFrame(frame);
    WriteBack(dataset, *fresh, decoder->OutputChanged, decoder->OutputColorSpace, decoder->OutputBits,
              decoder->OutputPlanarConfiguration);
    if (Status == disOK) fresh->AddFragment(frame);
  }
  if (Status != disOK) return;
  // The extracted element is held until the function returns. PixelData has to be taken from fresh
  // before the move, which leaves fresh empty.
  std::unique_ptr<TDataElement> gone = dataset.ExtractElement(old);
  PixelData = fresh.get();
  dataset.AddElement(std::move(fresh));
  dataset.SetTransferSyntax(TExplicitVRLittleEndian);
}

// The result does not signal success: a finished encoding also returns false, and Status tells it
// apart from a failure. True means the target is native and the data set was left untouched.
bool TDicomConverter::ConvertTransferSyntax(TFileDicomDataset& dataset, TTransferSyntax target) {
  if (!TransferSyntaxList().CanWrite(target)) {
    Status = disUnsupportedWriteTransferSyntax;
    return false;
  }
  if (IsNative(target)) return true;
  ReadImageInfo(dataset);
  if (!PixelData) {
    Status = disMissingPixelData;
    return false;
  }
  TImageDataElement* old = PixelData;
  auto fresh = NewPixelData(VR_OB, target, true);
  for (int32_t i = 0; i < NumberOfFrames && Status == disOK; ++i) {
    auto encoder = CodecList().CreateEncoder(target);
    if (!encoder) {
      Status = disUnsupportedWriteTransferSyntax;
      break;
    }
    const uint8_t* data = nullptr;
    int64_t size = 0;
    // Input frames are read as raw samples, so encapsulated pixel data has to go through
    // Decompress first.
    if (!NativeFrame(i, data, size)) break;
    encoder->SetDataset(&dataset);
    encoder->SetInputPointer(data);
    encoder->SetInputSize(size);
    std::vector<uint8_t> encoded;
    encoder->Encode(encoded);
    WriteBack(dataset, *fresh, encoder->OutputChanged, encoder->OutputColorSpace, encoder->OutputBits,
              encoder->OutputPlanarConfiguration);
    if (Status == disOK) fresh->AddFragment(encoded);
  }
  if (Status != disOK) return false;
  std::unique_ptr<TDataElement> gone = dataset.ExtractElement(old);
  PixelData = fresh.get();
  dataset.AddElement(std::move(fresh));
  dataset.SetTransferSyntax(target);
  return false;
}

void TDicomConverter::SetPhotometricInterpretation(TDicomDataset& dataset, TDicomPhotoInt value) {
  std::string name = kPhotoIntNames[value];
  SetValue(dataset, 0x00280004, &name, 0);
}

void TDicomConverter::SetBitsAllocated(TDicomDataset& dataset, int32_t value) {
  // The member is updated along with the data set because NativeFrame computes frame sizes from
  // it.
  BitsAllocated = value;
  SetValue(dataset, 0x00280100, nullptr, value);
}

void TDicomConverter::SetBitsStored(TDicomDataset& dataset, int32_t value) {
  SetValue(dataset, 0x00280101, nullptr, value);
}

void TDicomConverter::SetHighBit(TDicomDataset& dataset, int32_t value) {
  SetValue(dataset, 0x00280102, nullptr, value);
}

void TDicomConverter::SetPlanarConfiguration(TDicomDataset& dataset, int32_t value) {
  SetValue(dataset, 0x00280006, nullptr, value);
}

}  // namespace vexo
