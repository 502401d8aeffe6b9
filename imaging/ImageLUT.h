#pragma once
// The lookup tables of an image, read once from its data set: the modality
// transformation (Modality LUT or rescale), the VOI transformation (VOI LUTs
// and window pairs), the presentation LUT, and the palette colour tables of
// PALETTE COLOR images (plain or segmented).
//
// Crafted files may describe more entries than their data holds: every
// lookup here is bounded by the length of the table actually read, and
// segmented palettes never write past the palette.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dicom/DicomDataset.h"
#include "imaging/ImageTypes.h"

namespace vexo {

enum TLUTStatus : uint8_t { lsOK, lsFailedReading };
enum TModalityLUTDataType : uint8_t { mldtNone, mldtLookup, mldtRescale };
enum TPresentationLUTDataType : uint8_t { pldtNone, pldtDefault };

// One table of a LUT sequence item.
class TDicomImageLUT {
 public:
  int32_t BitsPerEntry = 0;
  std::vector<int32_t> Data;
  std::string Explanation;
  int32_t FirstMappedValue = 0;
  int32_t NumberOfEntries = 0;  // a descriptor value of 0 means 65536
  TLUTStatus Status = lsOK;

  virtual ~TDicomImageLUT() = default;
  virtual void LoadFromDataset(const TDicomDataset& item, TPixelRepresentation pixelRepresentation);

  // Whether the table has entries to look up.
  bool HasData() const { return !Data.empty(); }
  // The entry for value v: the first entry below FirstMappedValue, the entry
  // NumberOfEntries - 1 above the last mapped value, else entry v - First;
  // the index is kept inside Data. Requires HasData().
  int32_t Lookup(int64_t v) const;
};

class TDicomImageModalityLUT {
 public:
  TModalityLUTDataType DataType = mldtNone;
  TDicomImageLUT LUT;
  std::string LUTType;  // Modality LUT Type or Rescale Type
  double RescaleIntercept = 0;
  double RescaleSlope = 1;

  void LoadFromDataset(const TDicomDataset& ds, TPixelRepresentation pixelRepresentation);
};

class TDicomImageVOILUT {
 public:
  int32_t LUTCount = 0;
  std::vector<std::unique_ptr<TDicomImageLUT>> LUTs;
  TLUTStatus Status = lsOK;
  std::string VOILUTFunction;
  std::vector<double> WindowCenters;
  std::vector<double> WindowWidths;
  int32_t WindowCount = 0;
  std::vector<std::string> Explanations;

  void LoadFromDataset(const TDicomDataset& ds, TPixelRepresentation pixelRepresentation);
  // Element index of the arrays; callers compare index with LUTCount or
  // WindowCount first (raises std::out_of_range otherwise).
  TDicomImageLUT& GetLUT(int index) const { return *LUTs.at(static_cast<size_t>(index)); }
  double GetWindowCenter(int index) const { return WindowCenters.at(static_cast<size_t>(index)); }
  double GetWindowWidth(int index) const { return WindowWidths.at(static_cast<size_t>(index)); }
};

class TDicomImagePresentationLUT {
 public:
  TPresentationLUTDataType DataType = pldtNone;
  TDicomImageLUT LUT;

  void LoadFromDataset(const TDicomDataset& ds, TPixelRepresentation pixelRepresentation);
};

struct TDicomPaletteColorLookupTableDescriptor {
  int32_t NumberOfEntries = 0;
  int32_t FirstMappedValue = 0;
  int32_t BitsPerEntry = 0;
};

// Palettes have at most this many entries (their index is a 16-bit value).
inline constexpr int32_t kMaxPaletteEntries = 65536;

// Reads a Palette Color Lookup Table Descriptor element (nothing when it has
// no value): entries (0 read as 65536), first mapped value, bits per entry.
void ReadPaletteDescriptor(TDicomPaletteColorLookupTableDescriptor& descriptor, TDataElement* element);
// Fills one palette from its segmented or plain data element (either may be
// nullptr); returns disOK or the palette status for the image. The palette
// gets the descriptor's number of entries (at most kMaxPaletteEntries);
// entries the data does not supply stay 0.
TDicomImageStatus ReadPaletteData(std::vector<uint16_t>& palette, const TDicomPaletteColorLookupTableDescriptor& d,
                                  TDataElement* segmented, TDataElement* data);
// Segmented palette data with 16-bit or 8-bit fields written into palette
// from entry 0; stops at the end of the data, at the end of the palette, or
// at the first refused segment (its status is returned). A linear segment
// with no segment before it starts from 0.
TDicomImageStatus ReadSegmentedPalette16(const std::vector<uint8_t>& bytes, std::vector<uint16_t>& palette);
TDicomImageStatus ReadSegmentedPalette8(const std::vector<uint8_t>& bytes, std::vector<uint16_t>& palette);

}  // namespace vexo
