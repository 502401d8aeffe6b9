#pragma once
// TDicomImageProcessor: turns one row of one decoded frame into display
// values. Monochrome rows go through the modality step (rescale or Modality
// LUT), the VOI step (window, VOI LUT or sigmoid) and the MONOCHROME1
// inversion, giving values on the 0 .. 65535 scale; colour rows are handed
// out as their 16-bit RGB values. Without a window from the caller the
// processor picks the default one (InitVOI).
//
// A processor belongs to one image (not owned) and one thread; several
// processors may share an image. The returned row is the processor's own
// buffer, overwritten by the next call; nothing is allocated per row.
#include <cstdint>
#include <span>
#include <vector>

#include "imaging/DicomImage.h"

namespace vexo {

enum TDicomImageVOIType : uint8_t { ivtUnknown, ivtLUT, ivtWL, ivtExtern };
enum TProcessTarget : uint8_t { ptNone, ptModalityLUT, ptVOILUT, ptFull };

class TDicomImageProcessor {
 public:
  explicit TDicomImageProcessor(TDicomImage& image);

  // Row `row` (0-based) of frame `frame` (Columns values): ptNone the stored
  // values, ptModalityLUT after the modality step, ptVOILUT and ptFull after
  // all three steps. Rows of a frame that cannot be decoded (image Status not
  // disOK) are all zero after the modality step. Colour images have no
  // luminance row (LumRow is empty). Raises EDicomImageException "Index out
  // of range." for a row outside the image or a frame outside the frame table.
  const int32_t* GetLumRow(int frame, int row, TProcessTarget target);
  // The same steps as GetLumRow on n values given by the caller (stored values
  // of any frame), written to out. Rendering runs every stored value of an
  // image through here once and draws its pixels from that table.
  void ProcessValues(const int32_t* values, int32_t* out, size_t n, TProcessTarget target);
  // The row's RGB values, unchanged (all zero when the image is monochrome).
  const TRGB16* GetRGBRow(int frame, int row);

  // An explicit window from the caller; VOIType becomes ivtExtern.
  void SetWindowCenter(int32_t value);
  void SetWindowWidth(int32_t value);

  TDicomImage& Image;
  std::vector<int32_t> LumRow;
  std::vector<TRGB16> RGBRow;
  TDicomImageVOIType VOIType = ivtUnknown;
  int32_t VOIIndex = 0;
  int32_t WindowCenter = 0;
  int32_t WindowWidth = 0;
  int32_t Rows = 0;
  int32_t Columns = 0;
  int32_t OutputBits = 0;
  int32_t Signed = 0;

 private:
  void InitVOI();
  void ApplyModalityLUT(const int32_t* values, std::span<int32_t> out);
  void ApplyVOILUT(std::span<int32_t> out);
  void ApplyPresentationLUT(std::span<int32_t> out);
  void CheckRow(int row) const;
};

}  // namespace vexo
