#pragma once
// TDicomImage: the decoded view of one DICOM image data set. The pixel,
// lookup-table and geometry attributes are read once at construction;
// frames are decoded lazily, one at a time, into 32-bit signed luminance
// samples (MONOCHROME1/2) or 16-bit RGB values (every other interpretation).
//
// Thread safety: one image may be shared by several threads (the cache of
// decoded images hands it out). Frame requests are serialised by the image's
// own lock, so two threads asking for the same frame decode it once; the
// buffer returned stays valid until the image is freed. The attributes are
// read-only after construction (only a codec that decodes the whole data set
// in place changes them, inside the lock).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "dicom/BinaryElements.h"
#include "dicom/DicomDataset.h"
#include "imaging/ImageLUT.h"
#include "imaging/ImageTypes.h"
#include "imaging/PixelReaders.h"

namespace vexo {

struct TDicom2DVec {
  double X = 0;
  double Y = 0;
};

struct TDicom3DVec {
  double X = 0;
  double Y = 0;
  double Z = 0;
};

struct TDicomImageOrientation {
  TDicom3DVec Row;     // direction of the rows
  TDicom3DVec Column;  // direction of the columns
};

// A frame buffer holds at most this many bytes (a 32768 x 32768 luminance
// frame); a larger one raises "Frame too large." instead of being allocated.
inline constexpr int64_t kMaxFrameBytes = int64_t{4} << 30;

class TDicomImage {
 public:
  // Reads the attributes of dataset. With ownsDataset the image frees the data
  // set, also when the constructor raises. Raises EDicomImageException
  // "Unsupported BitsAllocated" when Samples per Pixel is neither 1 nor 3.
  TDicomImage(TDicomDataset* dataset, bool ownsDataset);
  ~TDicomImage();
  TDicomImage(const TDicomImage&) = delete;
  TDicomImage& operator=(const TDicomImage&) = delete;

  // The buffer of frame index (Rows x Columns values), decoded on first
  // request; nullptr when the image is not of that pixel type. Raises
  // EDicomImageException "Index out of range." for an index outside
  // 0 .. NumberOfFrames - 1 or when the image has no pixel data, and
  // "SrcData is nil" when the frame's value holds no bytes. Decoding failures
  // set Status and return the (zero-filled) buffer.
  int32_t* GetLumFrame(int index);
  TRGB16* GetRGBFrame(int index);
  TFrameStatus GetFrameStatus(int index) const;
  // The stored bytes of luminance frame index where they can be read as they
  // are, without decoding the frame: native pixel data holding the whole
  // frame, samples of 8 or 16 bits allocated with the stored bits from bit 0,
  // and an image whose status is disOK; layout tells how to read them. Null
  // otherwise (GetLumFrame then). The bytes belong to the data set and stay
  // valid while the image lives.
  const uint8_t* GetNativeLumSamples(int index, TAlignedLumSamples& layout) const;

  // Byte offset of native frame index inside the pixel data: 0 when each
  // frame is its own value. Sizes count the samples as stored (4:2:2 frames
  // hold two samples per pixel).
  int64_t GetFrameOffset(int index) const;
  int64_t GetFrameSize() const;
  // Palette entries plus the buffers of all frames, loaded or not.
  int64_t GetMemorySize() const;

  TImageDataElement* PixelData = nullptr;  // not owned
  bool OwnsDataset;
  TDicomDataset* Dataset;
  int32_t SamplesPerPixel = 1;
  TDicomPhotoInt PhotometricInterpretation = PIMONOCHROME1;
  int32_t Rows = 0;
  int32_t Columns = 0;
  int32_t BitsAllocated = 0;
  int32_t BitsStored = 0;
  int32_t HighBit = 0;
  int32_t PlanarConfiguration = 0;
  double PixelAspectRatio = 1.0;
  int32_t SmallestImagePixelValue = 0;
  int32_t LargestImagePixelValue = 0;
  TDicomPaletteColorLookupTableDescriptor RedDescriptor, GreenDescriptor, BlueDescriptor;
  std::vector<uint16_t> RedPalette, GreenPalette, BluePalette;
  TDicom2DVec PixelSpacing;
  std::atomic<TDicomImageStatus> Status{disOK};
  TDicomImageModalityLUT ModalityLUT;
  TDicom2DVec CalibratedPixelSpacing;  // the spacing for measurements
  TDicomImageVOILUT VOILUT;
  TDicomImagePresentationLUT PresentationLUT;
  TPixelRepresentation PixelRepresentation = prUnsigned;
  TDicomImageOrientation Orientation;
  TDicom3DVec ImagePosition;
  double SliceThickness = 0;
  TDicom3DVec SliceLocation;
  int32_t PixelPaddingValue = 0;
  TDicomPixelType PixelType = DPTLuminace;
  int32_t NumberOfFrames = 1;  // at least 1
  int32_t PixelDataValueCount = 0;

 private:
  struct TFreeDeleter {
    void operator()(void* p) const;
  };
  struct TFrame {
    TFrameStatus Status = fsEmpty;
    std::unique_ptr<uint8_t, TFreeDeleter> Buffer;  // zero-filled at allocation
  };

  void ReadImageAttributes();
  void SetPixelType();
  void InitFrames();
  // Callers hold framesLock_.
  TFrame& AllocateFrame(int index);
  void* GetFrame(int index, TDicomPixelType type);
  void LoadFrame(int index);
  bool DecodeEncapsulated(int index, std::vector<uint8_t>& decoded, TFrameSource& src);
  // The bytes of a frame of native pixel data, where they lie in the data set.
  TFrameSource NativeFrameSource(int index) const;
  TPixelFormat Format() const;

  std::unique_ptr<TDicomDataset> ownedDataset_;
  mutable std::mutex framesLock_;
  bool hasFrameTable_ = false;
  std::unordered_map<int, TFrame> frames_;  // only frames that left fsEmpty
};

// The samples one pixel of native data takes on average: 2 for the three
// samples of 4:2:2 (YBR_FULL_422, YBR_PARTIAL_422: two luminance samples share
// one pair of chrominance samples), else samplesPerPixel.
int32_t StoredSamplesPerPixel(TDicomPhotoInt photometricInterpretation, int32_t samplesPerPixel);

// Expected bytes of a data set's native pixel data: (1 when Bits Allocated is
// 8 or less, else 2) x frames x samples x rows x columns, each factor 1 unless
// present as an integer element with a value; capped at INT64_MAX.
int64_t CalcPixelDataSize(const TDicomDataset& dataset);

}  // namespace vexo
