#pragma once
// TFPImageConverter: the renderer every caller makes. It draws the current
// frame through the full LUT pipeline into an opaque RGBA picture, burns in
// overlays, crops and scales into the requested box (aspect ratio kept, no
// border), and encodes the picture as JPEG, PNG, a DICOM object or the
// histogram picture, or hands it to the caller.
//
// JPEG pictures are drawn into the packed 8-bit picture, which goes to
// TurboJPEG unchanged; every other output uses the 16-bit picture.
// Failures (an oversized request, a failed encoding, a failed PNG or data set
// write) raise; no partly written stream is ever returned.
#include <memory>

#include "imaging/ImageConverter.h"
#include "imaging/Picture.h"

namespace vexo {

// Adds the image pixel elements of a picture to out: 8-bit RGB with rgb, else
// 12-bit MONOCHROME2 of the red channel with rescale 1/0 and window 2048/4096;
// its size as Rows and Columns and its pixels as Pixel Data (explicit VR).
void AddPictureImageElements(TDicomDataset& out, const TFPCustomImage& picture, bool rgb);

class TFPImageConverter : public TImageConverter {
 public:
  explicit TFPImageConverter(TDicomImage& image);

  // The base histogram, then its picture: one white bar per bin, scaled to
  // the largest bin, in a HistogramWidth x HistogramHeight picture.
  void ComputeHistogram() override;
  // The histogram picture of Histogram as it stands, into Picture.
  void DrawHistogram();
  // Every caller asks for quality 90.
  std::unique_ptr<TMemoryStream> SaveToJpeg(int quality) override;
  // 8 bits, grey for grey images, RGB for colour ones, no alpha.
  std::unique_ptr<TMemoryStream> SaveToPng() override;
  // A Part 10 copy of the object (elements below group 0028 kept, identity
  // and class unchanged) whose pixels are the rendered picture: 12-bit
  // MONOCHROME2 with window 2048/4096, or 8-bit RGB.
  std::unique_ptr<TMemoryStream> SaveToDicom() override;
  // ComputeHistogram, then its picture as JPEG (quality 75).
  std::unique_ptr<TMemoryStream> SaveHistogramToJpeg() override;
  // Renders and hands the picture over; the converter is done afterwards.
  std::unique_ptr<TFPCustomImage> RenderToImage();

  std::unique_ptr<TFPCustomImage> Picture;

 protected:
  // Draw (when needed), overlay, crop and scale, corner texts.
  void Render();
  void DrawFrame();
  // Draws a grey frame into a packed picture from a table of every stored
  // value's display byte, read from the stored samples as they are; false
  // (nothing drawn) where the frame must be decoded first or the table would
  // hold more entries than the frame has pixels.
  bool DrawLumFromTable(int frame);
  void DrawOverlay();
  void CropAndScale();
  // The rendered output differs from the frame's own size or area.
  bool NeedsResize() const;

  int32_t FrameTop = 0;  // first picture row of the frame (below a text band)
};

}  // namespace vexo
