/*
 * Turns the attributes and pixel data of a DICOM data set into frame buffers that are filled on
 * demand. Construction reads the attributes, palettes and lookup tables, picks luminance or RGB as
 * the buffer type and finds the pixel data element. A frame request then takes the lock, allocates
 * a zeroed buffer, locates or decompresses the stored bytes and hands them to the pixel reader for
 * the photometric interpretation. A decoder may change the format attributes on the way, so the
 * reader's format is built after decoding. Failures to decode or read are recorded in Status,
 * which the frames share, while bad indexes and empty values raise.
 */
#include "imaging/DicomImage.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "dicom/Codec.h"
#include "dicom/DicomTags.h"
#include "dicom/NumericElements.h"
#include "imaging/DatasetValues.h"
#include "base/StrUtils.h"

namespace vexo {

namespace iv = image_values;

namespace {

[[noreturn]] void IndexOutOfRange() { throw EDicomImageException("Index out of range."); }

// Reads n values of the tag into out when the element holds at least n.
bool ReadDoubles(const TDicomDataset& ds, uint32_t tag, int n, double* out) {
  // A false return can leave out partly written when a later value does not convert, so callers
  // use the array only after a true return.
  TDataElement* e = iv::Find(ds, tag, n);
  if (e == nullptr) return false;
  for (int i = 0; i < n; ++i) {
    const auto v = iv::Float(e, i);
    if (!v) return false;
    out[i] = *v;
  }
  return true;
}

// Relies on the declaration order of TTransferSyntax: the uncompressed syntaxes must stay at the
// front, up to TExplicitVRBigEndian.
bool IsNativeSyntax(TTransferSyntax ts) { return ts <= TExplicitVRBigEndian; }

}  // namespace

// Frame buffers come from calloc, so they must go back through free; the default deleter of
// unique_ptr would call delete on them.
void TDicomImage::TFreeDeleter::operator()(void* p) const { std::free(p); }

TDicomImage::TDicomImage(TDicomDataset* dataset, bool ownsDataset)
    : OwnsDataset(ownsDataset), Dataset(dataset), ownedDataset_(ownsDataset ? dataset : nullptr) {
  // ownedDataset_ is a member: a constructor that raises still frees the data set.
  if (Dataset == nullptr) throw EDicomImageException("Missing Dataset");
  ReadImageAttributes();
}

TDicomImage::~TDicomImage() = default;

// The order matters. PixelRepresentation is passed to the three lookup tables, the palette
// descriptors must be filled before the palette data is read, and SetPixelType needs the samples
// and the interpretation. Pixel data comes last, so a missing element replaces a palette error in
// Status.
void TDicomImage::ReadImageAttributes() {
  const TDicomDataset& ds = *Dataset;
  SamplesPerPixel = 1;
  NumberOfFrames = 1;
  SamplesPerPixel = iv::Int32(ds, tagSamplesPerPixel, SamplesPerPixel);
  if (TDataElement* pi = iv::Find(ds, tagPhotometricInterpretation)) {
    PhotometricInterpretation = PhotoIntFromName(Trim(iv::Text(pi)));
  }
  // A frame count below 1 cannot describe pixel data; such files hold one frame.
  NumberOfFrames = std::max(1, iv::Int32(ds, tagNumberOfFrames, NumberOfFrames));
  // Dimensions are unsigned 16-bit in DICOM; a crafted negative value counts as 0.
  Rows = std::max(0, iv::Int32(ds, tagRows, 0));
  Columns = std::max(0, iv::Int32(ds, tagColumns, 0));
  BitsAllocated = std::max(0, iv::Int32(ds, tagBitsAllocated, 0));
  BitsStored = iv::Int32(ds, tagBitsStored, 0);
  HighBit = iv::Int32(ds, tagHighBit, 0);
  PixelRepresentation = iv::Int32(ds, tagPixelRepresentation, 0) == 1 ? prSigned : prUnsigned;
  PlanarConfiguration = iv::Int32(ds, tagPlanarConfiguration, 0);

  double pair[2];
  // A zero or negative part would give an infinite or negative ratio; keep 1 then.
  if (ReadDoubles(ds, tagPixelAspectRatio, 2, pair) && pair[0] > 0 && pair[1] > 0) {
    PixelAspectRatio = pair[0] / pair[1];
  }
  // DICOM stores the distance between rows first and between columns second, so the first value is
  // the vertical spacing: 0.5\0.25 gives Y = 0.5 and X = 0.25.
  if (ReadDoubles(ds, tagPixelSpacing, 2, pair)) {
    PixelSpacing.Y = pair[0];
    PixelSpacing.X = pair[1];
  }
  double six[6];
  if (ReadDoubles(ds, tagImageOrientationPatient, 6, six)) {
    Orientation.Row = {six[0], six[1], six[2]};
    Orientation.Column = {six[3], six[4], six[5]};
  }
  if (ReadDoubles(ds, tagImagePositionPatient, 3, six)) ImagePosition = {six[0], six[1], six[2]};
  SliceThickness = iv::Double(ds, tagSliceThickness, 0.0);
  // Needs three values; an element with a single one leaves the vector at zero.
  if (ReadDoubles(ds, tagSliceLocation, 3, six)) SliceLocation = {six[0], six[1], six[2]};
  SmallestImagePixelValue = iv::Int32(ds, tagSmallestImagePixelValue, 0);
  LargestImagePixelValue = iv::Int32(ds, tagLargestImagePixelValue, 0);
  PixelPaddingValue = iv::Int32(ds, tagPixelPaddingValue, 0);

  VOILUT.LoadFromDataset(ds, PixelRepresentation);
  ModalityLUT.LoadFromDataset(ds, PixelRepresentation);
  PresentationLUT.LoadFromDataset(ds, PixelRepresentation);

  ReadPaletteDescriptor(RedDescriptor, iv::Find(ds, tagRedPaletteColorLookupTableDescriptor));
  ReadPaletteDescriptor(GreenDescriptor, iv::Find(ds, tagGreenPaletteColorLookupTableDescriptor));
  ReadPaletteDescriptor(BlueDescriptor, iv::Find(ds, tagBluePaletteColorLookupTableDescriptor));
  struct {
    std::vector<uint16_t>& Palette;
    const TDicomPaletteColorLookupTableDescriptor& Descriptor;
    uint32_t Segmented, Data;
  } palettes[] = {
      {RedPalette, RedDescriptor, tagSegmentedRedPaletteColorLookupTableData, tagRedPaletteColorLookupTableData},
      {GreenPalette, GreenDescriptor, tagSegmentedGreenPaletteColorLookupTableData,
       tagGreenPaletteColorLookupTableData},
      {BluePalette, BlueDescriptor, tagSegmentedBluePaletteColorLookupTableData, tagBluePaletteColorLookupTableData},
  };
  for (auto& p : palettes) {
    const TDicomImageStatus s =
        ReadPaletteData(p.Palette, p.Descriptor, ds.FindElement(p.Segmented), ds.FindElement(p.Data));
    // Only failures are stored, so a good palette does not hide an earlier bad one; with several
    // bad palettes the last one decides.
    if (s != disOK) Status = s;
  }

  SetPixelType();

  // The first usable source wins: imager spacing, then pixel spacing, then nominal scanned
  // spacing. A pair with a zero or negative part in the first two falls through to the next
  // source.
  if (ReadDoubles(ds, tagImagerPixelSpacing, 2, pair) && pair[0] > 0 && pair[1] > 0) {
    CalibratedPixelSpacing = {pair[1], pair[0]};
  } else if (ReadDoubles(ds, tagPixelSpacing, 2, pair) && pair[0] > 0 && pair[1] > 0) {
    CalibratedPixelSpacing = {pair[1], pair[0]};
  } else if (ReadDoubles(ds, tagNominalScannedPixelSpacing, 2, pair)) {
    CalibratedPixelSpacing = {pair[1], pair[0]};
  }

  // The cast of a null pointer is null too, so an absent element and one of another class both end
  // as missing pixel data. The frame table is then never set up, and later frame requests raise.
  auto* pixels = dynamic_cast<TImageDataElement*>(iv::Find(ds, tagPixelData));
  if (pixels == nullptr) {
    Status = disMissingPixelData;
    return;
  }
  PixelDataValueCount = pixels->GetCount();
  PixelData = pixels;
  InitFrames();
}

// A single sample that is not monochrome, such as a palette index, expands to RGB. Three samples
// marked monochrome also give DPTRGB, and then both GetLumFrame and GetRGBFrame return null.
void TDicomImage::SetPixelType() {
  if (SamplesPerPixel == 1) {
    PixelType = IsMonochrome(PhotometricInterpretation) ? DPTLuminace : DPTRGB;
  } else if (SamplesPerPixel == 3) {
    PixelType = DPTRGB;
  } else {
    throw EDicomImageException("Unsupported BitsAllocated");
  }
}

// The map holds entries just for requested frames, so an empty map says nothing about pixel data;
// the flag tells an image without any from one whose frames are still undecoded.
void TDicomImage::InitFrames() {
  frames_.clear();
  hasFrameTable_ = true;
}

TFrameStatus TDicomImage::GetFrameStatus(int index) const {
  std::lock_guard<std::mutex> guard(framesLock_);
  // Looks up without inserting; an index outside the frame range reports fsEmpty instead of
  // raising.
  auto it = frames_.find(index);
  return it == frames_.end() ? fsEmpty : it->second.Status;
}

// Calling it again for a frame that already has a buffer returns the same one, so a retry keeps
// the pointer handed out before. The reference survives later insertions, since unordered_map does
// not move its elements.
TDicomImage::TFrame& TDicomImage::AllocateFrame(int index) {
  if (!hasFrameTable_ || index < 0 || index >= NumberOfFrames) IndexOutOfRange();
  TFrame& frame = frames_[index];
  if (frame.Status != fsEmpty) return frame;
  // A luminance value takes 4 bytes and an RGB value 3 x 2 = 6, so 512 x 512 luminance needs
  // 1048576 bytes. The product saturates because large 32-bit dimensions could otherwise wrap to a
  // size below the limit.
  const int64_t bytes = SaturatingProduct({Rows, Columns, PixelType == DPTLuminace ? 4 : 6});
  if (bytes > kMaxFrameBytes) throw EDicomImageException("Frame too large.");
  // Zero-filled, so a frame that cannot be decoded renders black, never as
  // stale memory; calloc leaves untouched pages unmapped.
  void* buffer = std::calloc(static_cast<size_t>(std::max<int64_t>(bytes, 1)), 1);
  // At least one byte is requested above, so null means out of memory even for an image with zero
  // rows or columns.
  if (buffer == nullptr) throw std::bad_alloc();
  frame.Buffer.reset(static_cast<uint8_t*>(buffer));
  frame.Status = fsAllocated;
  return frame;
}

int32_t* TDicomImage::GetLumFrame(int index) {
  // The type test comes before the index test: on an RGB image an index out of range gives null,
  // not an exception.
  if (!IsMonochrome(PhotometricInterpretation) || PixelType != DPTLuminace) return nullptr;
  return static_cast<int32_t*>(GetFrame(index, DPTLuminace));
}

TRGB16* TDicomImage::GetRGBFrame(int index) {
  if (IsMonochrome(PhotometricInterpretation) || PixelType != DPTRGB) return nullptr;
  return static_cast<TRGB16*>(GetFrame(index, DPTRGB));
}

// The lock is held for the whole decode, so a request for another frame waits as well. The mutex
// is not recursive: nothing called from here may use GetFrameStatus or GetNativeLumSamples.
void* TDicomImage::GetFrame(int index, TDicomPixelType type) {
  std::lock_guard<std::mutex> guard(framesLock_);
  if (!hasFrameTable_ || index < 0 || index >= NumberOfFrames) IndexOutOfRange();
  auto it = frames_.find(index);
  if (it == frames_.end() || it->second.Status != fsLoaded) LoadFrame(index);
  // A codec decoding the whole data set may have changed the pixel type.
  if (PixelType != type) return nullptr;
  return frames_[index].Buffer.get();
}

// Built anew on each call, because a decoder can change the bit depth and planar configuration
// between calls.
TPixelFormat TDicomImage::Format() const {
  return TPixelFormat{Rows, Columns, BitsAllocated, BitsStored, HighBit, PlanarConfiguration,
                      PixelRepresentation == prSigned};
}

// The buffer is allocated first, so a frame without a decoder still has zeroed memory to return.
// After such a failure the frame stays fsAllocated, and the next request tries again.
void TDicomImage::LoadFrame(int index) {
  AllocateFrame(index);
  TFrameSource src;
  // Must outlive src, which points into this vector after a single-frame decode.
  std::vector<uint8_t> decoded;
  if (IsNativeSyntax(PixelData->TransferSyntax)) {
    src = NativeFrameSource(index);
  } else if (!DecodeEncapsulated(index, decoded, src)) {
    return;
  }
  if (src.Data == nullptr || src.Size == 0) throw EDicomImageException("SrcData is nil");

  // Looked up again instead of keeping the reference from AllocateFrame: decoding the whole data
  // set clears the table and would leave that reference dangling.
  TFrame& frame = frames_[index];
  const TPixelFormat f = Format();
  TDicomImageStatus result = disOK;
  if (PixelType == DPTLuminace) {
    // Only the luminance reader fits a luminance buffer.
    if (IsMonochrome(PhotometricInterpretation)) {
      result = ReadLuminanceFrame(f, src, reinterpret_cast<int32_t*>(frame.Buffer.get()));
    }
  } else {
    TRGB16* rgb = reinterpret_cast<TRGB16*>(frame.Buffer.get());
    switch (PhotometricInterpretation) {
      case PIPALETTE_COLOR:
        result = ReadPaletteFrame(f, src, TPalettes{&RedPalette, &GreenPalette, &BluePalette}, rgb);
        break;
      case PIRGB: result = ReadRGBFrame(f, src, rgb); break;
      case PIYBR_FULL: result = ReadYBRFullFrame(f, src, rgb); break;
      case PIYBR_FULL_422: result = ReadYBRFull422Frame(f, src, rgb); break;
      case PIYBR_PARTIAL_422: result = ReadYBRPartial422Frame(f, src, rgb); break;
      case PIYBR_PARTIAL_420: result = ReadYBRPartial420Frame(f, src, rgb); break;
      case PIYBR_ICT: result = ReadYBRICTFrame(f, src, rgb); break;
      case PIYBR_RCT: result = ReadYBRRCTFrame(f, src, rgb); break;
      default: break;  // HSV, ARGB, CMYK, unknown and monochrome: no reader
    }
  }
  // Status belongs to the image, so a later frame that reads well does not reset it.
  if (result != disOK) Status = result;
  // Set even when the reader failed or none exists, so the zeroed frame is not read again on each
  // request.
  frame.Status = fsLoaded;
}

TFrameSource TDicomImage::NativeFrameSource(int index) const {
  // Through GetFragment: an element that reads its frames from the stored file
  // presents one value per frame.
  if (PixelDataValueCount == NumberOfFrames) {
    const TBytes& value = PixelData->GetFragment(index);
    return TFrameSource{value.data(), value.size(), 0};
  }
  // All frames lie in one value here. Size is that of the whole value, not what remains behind the
  // offset, so bounds checks have to include the offset.
  const TBytes& value = PixelData->GetFragment(0);
  return TFrameSource{value.data(), value.size(), static_cast<uint64_t>(GetFrameOffset(index))};
}

const uint8_t* TDicomImage::GetNativeLumSamples(int index, TAlignedLumSamples& layout) const {
  std::lock_guard<std::mutex> guard(framesLock_);
  if (!hasFrameTable_ || index < 0 || index >= NumberOfFrames || PixelData == nullptr) return nullptr;
  if (Status != disOK || PixelType != DPTLuminace || !IsMonochrome(PhotometricInterpretation)) return nullptr;
  // The element must hold one fragment per value; otherwise there is no lasting memory to point
  // into and the caller has to decode.
  if (!IsNativeSyntax(PixelData->TransferSyntax) || PixelDataValueCount < 1 ||
      PixelData->Fragments.size() != static_cast<size_t>(PixelDataValueCount))
    return nullptr;
  const TPixelFormat format = Format();
  // layout is overwritten before the remaining checks, so its content means something only when
  // the result is not null.
  layout = TAlignedLumSamples(format);
  if (!layout.Valid || format.Pixels() == 0) return nullptr;
  const TFrameSource src = NativeFrameSource(index);
  if (src.Data == nullptr || !src.Holds(static_cast<uint64_t>(SaturatingProduct({format.Pixels(), layout.Bytes}))))
    return nullptr;
  return src.Start();
}

bool TDicomImage::DecodeEncapsulated(int index, std::vector<uint8_t>& decoded, TFrameSource& src) {
  std::unique_ptr<TDicomDecoder> decoder = CodecList().CreateDecoder(PixelData->TransferSyntax);
  if (decoder == nullptr) {
    Status = disUnsupportedReadTransferSyntax;
    return false;
  }
  decoder->SetDataset(Dataset);
  // A value of -1 means the decoder reports nothing for that property and the attribute stays. An
  // output of 8 bits sets BitsAllocated and BitsStored to 8 and HighBit to 7.
  auto applyChanges = [this, &decoder] {
    if (decoder->OutputColorSpace == ddcsMonochrome) PhotometricInterpretation = PIMONOCHROME2;
    if (decoder->OutputColorSpace == ddcsRGB) PhotometricInterpretation = PIRGB;
    if (decoder->OutputBits != -1) {
      BitsAllocated = BitsStored = decoder->OutputBits;
      HighBit = decoder->OutputBits - 1;
    }
    if (decoder->OutputPlanarConfiguration != -1) PlanarConfiguration = decoder->OutputPlanarConfiguration;
  };
  if (decoder->DecodeStrategy == dsSingleFrame) {
    auto input = std::make_shared<std::vector<uint8_t>>();
    if (PixelDataValueCount == NumberOfFrames) {
      *input = PixelData->GetFragment(index);
    } else {
      // Fragments are taken as shared out evenly: with 6 fragments and 3 frames, per is 2 and
      // frame 1 joins fragments 2 and 3.
      const int per = PixelDataValueCount / NumberOfFrames;
      for (int i = index * per; i < index * per + per && i < PixelDataValueCount; ++i) {
        const TBytes& fragment = PixelData->GetFragment(i);
        input->insert(input->end(), fragment.begin(), fragment.end());
      }
    }
    decoder->SetInputData(input);
    decoder->DecodeFrame(decoded);
    if (decoder->OutputChanged) applyChanges();
    src = TFrameSource{decoded.data(), decoded.size(), 0};
    return true;
  }
  // The other strategy converts the data set itself. Once its pixel data is native, later frames
  // take the NativeFrameSource path and need no decoder.
  if (!decoder->DecodeDataset()) {
    Status = disFailedDecompress;
    return false;
  }
  applyChanges();
  // The pixel data was replaced in place: frames not yet decoded start over
  // with the new element.
  frames_.clear();
  // The old PixelData pointer may refer to a replaced element, so the element is looked up afresh.
  auto* pixels = dynamic_cast<TImageDataElement*>(iv::Find(*Dataset, tagPixelData));
  if (pixels == nullptr) {
    Status = disMissingPixelData;
    PixelData = nullptr;
    hasFrameTable_ = false;
    return false;
  }
  PixelDataValueCount = pixels->GetCount();
  PixelData = pixels;
  InitFrames();
  // Clearing the table dropped the buffer made by LoadFrame, which expects an entry for this frame
  // on return.
  AllocateFrame(index);
  if (!IsNativeSyntax(PixelData->TransferSyntax)) {
    Status = disFailedDecompress;
    return false;
  }
  // Same choice as in NativeFrameSource: one value per frame, or a single value addressed by an
  // offset. The offset uses BitsAllocated, so the decoder's changes must be applied by now.
  const size_t value = PixelDataValueCount == NumberOfFrames ? static_cast<size_t>(index) : 0;
  const TBytes& bytes = PixelData->GetFragment(static_cast<int>(value));
  src = TFrameSource{bytes.data(), bytes.size(), value == 0 && PixelDataValueCount != NumberOfFrames
                                                     ? static_cast<uint64_t>(GetFrameOffset(index))
                                                     : 0};
  return true;
}

int64_t TDicomImage::GetFrameOffset(int index) const {
  if (PixelDataValueCount == NumberOfFrames) return 0;
  return NativeFrameOffset(StoredSamplesPerPixel(PhotometricInterpretation, SamplesPerPixel), Columns, Rows,
                           BitsAllocated, index);
}

int64_t TDicomImage::GetFrameSize() const {
  return NativeFrameSize(StoredSamplesPerPixel(PhotometricInterpretation, SamplesPerPixel), Columns, Rows,
                         BitsAllocated);
}

int32_t StoredSamplesPerPixel(TDicomPhotoInt photometricInterpretation, int32_t samplesPerPixel) {
  // An 8-bit 4 x 2 frame in 4:2:2 takes 4 x 2 x 2 = 16 bytes, not 24; counting three samples would
  // push the offset of each later frame too far.
  const bool subsampled = photometricInterpretation == PIYBR_FULL_422 || photometricInterpretation == PIYBR_PARTIAL_422;
  return subsampled && samplesPerPixel == 3 ? 2 : samplesPerPixel;
}

int64_t TDicomImage::GetMemorySize() const {
  const int64_t palettes =
      static_cast<int64_t>(RedPalette.size() + GreenPalette.size() + BluePalette.size());
  const int64_t frames = SaturatingProduct({NumberOfFrames, Columns, Rows, PixelType == DPTLuminace ? 4 : 6});
  // Compares by subtraction, since adding the palettes to a saturated frame total would overflow.
  return frames > INT64_MAX - palettes ? INT64_MAX : frames + palettes;
}

int64_t CalcPixelDataSize(const TDicomDataset& ds) {
  auto factor = [&ds](uint32_t tag) -> int64_t {
    auto* e = dynamic_cast<TIntegerDataElement*>(iv::Find(ds, tag));
    // An absent Bits Allocated also yields 1, which counts as one byte per sample below.
    return e == nullptr ? 1 : e->Values[0];
  };
  const int64_t bitsAllocated = factor(tagBitsAllocated);
  return SaturatingProduct({bitsAllocated <= 8 ? 1 : 2, factor(tagNumberOfFrames), factor(tagSamplesPerPixel),
                            factor(tagRows), factor(tagColumns)});
}

}  // namespace vexo
