#pragma once
// The film composer of DICOM print: rendered images laid out as equal tiles in a
// grid of rows by columns on one picture (the film), which leaves either as a
// Secondary Capture image for a print session or as a JPEG preview. The film's
// header (patient, study, series) comes from a template object of the job.
//
// Calling order: create with the template, set the layout, AddImage once per tile
// in reading order (left to right, then top to bottom), one output. A composer
// belongs to one thread.
#include <cstdint>
#include <memory>

#include "dicom/FileDicomDataset.h"
#include "dicom/Stream.h"
#include "imaging/Picture.h"
#include "base/DateTime.h"
#include "base/Exceptions.h"

namespace vexo {

VEXO_DECLARE_EXCEPTION(EFilmCreatorException, EVexoException);

class TDicomPrintFilmCreator {
 public:
  // The template stays the caller's and must outlive the composer; clock gives
  // the Date and Time of Secondary Capture.
  explicit TDicomPrintFilmCreator(const TDicomDataset& templateDataset, const TClock& clock = TClock::System());
  virtual ~TDicomPrintFilmCreator() = default;
  TDicomPrintFilmCreator(const TDicomPrintFilmCreator&) = delete;
  TDicomPrintFilmCreator& operator=(const TDicomPrintFilmCreator&) = delete;

  // Layout: set before the first image. Rows and columns below 1 count as 1.
  void SetRows(int32_t value) { rows_ = value < 1 ? 1 : value; }
  void SetColumns(int32_t value) { columns_ = value < 1 ? 1 : value; }
  void SetMargin(int32_t value) { margin_ = value < 0 ? 0 : value; }
  void SetSpacing(int32_t value) { spacing_ = value < 0 ? 0 : value; }
  // The width the film is scaled to before output; 0 or less: no scaling.
  void SetMaxWidth(int32_t value) { maxWidth_ = value; }

  // Places image in the next tile (the first image sizes every tile and the film;
  // with one row and one column the film is exactly that image, no margin). An
  // image beyond the last tile is counted, not drawn. Raises EFilmCreatorException
  // "Wrong image dimensions." for an image of another size than the first; then
  // nothing changes. The caller keeps the image.
  bool AddImage(const TFPCustomImage& image);
  int32_t ImageCount() const { return imageCount_; }
  const TFPCustomImage& Film() const { return *film_; }

  // The film as a Secondary Capture image (explicit VR little endian, a new SOP
  // Instance UID): the template's elements below group 0028, then 8-bit RGB when
  // the template is RGB, else 12-bit MONOCHROME2 of the red channel.
  std::unique_ptr<TFileDicomDataset> CreateFilmDataset();
  // The film as JPEG (quality 90). An empty film (no image added) gives a black
  // picture of one pixel, as a preview always answers a picture.
  std::unique_ptr<TMemoryStream> CreateFilmJpeg();

 private:
  void ScaleToMaxWidth();

  const TDicomDataset& template_;
  const TClock& clock_;
  std::unique_ptr<TFPCustomImage> film_;
  int32_t margin_ = 5;
  int32_t columns_ = 1;
  int32_t spacing_ = 5;
  int32_t rows_ = 1;
  int32_t maxWidth_ = -1;
  int32_t imageCount_ = 0;
  int32_t tileWidth_ = 0;
  int32_t tileHeight_ = 0;
};

}  // namespace vexo
