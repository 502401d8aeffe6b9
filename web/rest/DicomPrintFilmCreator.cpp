#include "web/rest/DicomPrintFilmCreator.h"

#include <cmath>

#include "dicom/DicomTags.h"
#include "dicom/Uid.h"
#include "imaging/FPImageConverter.h"
#include "imaging/JpegEncoder.h"
#include "base/StrUtils.h"

namespace vexo {

namespace {

constexpr const char* kFilmSOPClassUID = "1.2.840.10008.5.1.4.1.1.7";  // Secondary Capture Image Storage
constexpr int kFilmJpegQuality = 90;

}  // namespace

TDicomPrintFilmCreator::TDicomPrintFilmCreator(const TDicomDataset& templateDataset, const TClock& clock)
    : template_(templateDataset), clock_(clock), film_(std::make_unique<TFPMemoryImage>()) {}

bool TDicomPrintFilmCreator::AddImage(const TFPCustomImage& image) {
  const int32_t w = image.GetWidth(), h = image.GetHeight();
  if (imageCount_ == 0) {
    tileWidth_ = w;
    tileHeight_ = h;
    if (rows_ == 1 && columns_ == 1) margin_ = spacing_ = 0;
    film_->SetSize(columns_ * tileWidth_ + (columns_ - 1) * spacing_ + 2 * margin_,
                   rows_ * tileHeight_ + (rows_ - 1) * spacing_ + 2 * margin_);
    // A new film is black in every channel, alpha included.
  } else if (w != tileWidth_ || h != tileHeight_) {
    throw EFilmCreatorException("Wrong image dimensions.");
  }
  if (imageCount_ < rows_ * columns_) {
    const int32_t column = imageCount_ % columns_, row = imageCount_ / columns_;
    const int32_t x0 = margin_ + column * (tileWidth_ + spacing_);
    const int32_t y0 = margin_ + row * (tileHeight_ + spacing_);
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) film_->SetColor(x0 + x, y0 + y, image.GetColor(x, y));
  }
  ++imageCount_;
  return true;
}

void TDicomPrintFilmCreator::ScaleToMaxWidth() {
  if (maxWidth_ <= 0 || film_->GetWidth() <= 0) return;
  const double factor = static_cast<double>(maxWidth_) / film_->GetWidth();
  auto scaled = film_->MakeEmpty();
  scaled->SetSize(static_cast<int32_t>(std::lround(film_->GetWidth() * factor)),
                  static_cast<int32_t>(std::lround(film_->GetHeight() * factor)));
  StretchMitchell(*film_, *scaled);
  film_ = std::move(scaled);
}

std::unique_ptr<TFileDicomDataset> TDicomPrintFilmCreator::CreateFilmDataset() {
  ScaleToMaxWidth();
  auto out = std::make_unique<TFileDicomDataset>();
  for (int i = 0; i < template_.GetCount(); ++i) {
    TDataElement* e = template_.GetElement(i);
    if (e->GetTag() < 0x00280000) out->AddElement(e->Clone());
  }
  out->AddNewElement(tagConversionType)->AddString("SYN");
  // Date and time values of the data model: they encode as DA and TM.
  const TDateTime now = clock_.Now();
  out->AddNewElement(tagDateOfSecondaryCapture)->AddDateTime(now);
  out->AddNewElement(tagTimeOfSecondaryCapture)->AddDateTime(now);
  out->SetTransferSyntax(TExplicitVRLittleEndian);
  // The copied identity elements (when the template has them) take the new values.
  out->SetSOPInstanceUID(CreateUID());
  out->SetSOPClassUID(kFilmSOPClassUID);

  std::string photometric;
  if (TDataElement* e = template_.FindElement(tagPhotometricInterpretation); e != nullptr && e->GetCount() > 0)
    photometric = UpperCase(Trim(e->GetAsString(0)));
  AddPictureImageElements(*out, *film_, photometric == "RGB");
  return out;
}

std::unique_ptr<TMemoryStream> TDicomPrintFilmCreator::CreateFilmJpeg() {
  ScaleToMaxWidth();
  TFP8BitMemoryImage packed;
  if (film_->GetWidth() == 0 || film_->GetHeight() == 0) {
    packed.SetSize(1, 1);
    packed.SetColor(0, 0, kOpaqueBlack);
  } else {
    packed.SetSize(film_->GetWidth(), film_->GetHeight());
    for (int32_t y = 0; y < packed.GetHeight(); ++y)
      for (int32_t x = 0; x < packed.GetWidth(); ++x) packed.SetColor(x, y, film_->GetColor(x, y));
  }
  auto stream = std::make_unique<TMemoryStream>();
  EncodeJpegTurbo(packed.Data(), packed.GetWidth(), packed.GetHeight(), djcsRGB16, kFilmJpegQuality, *stream);
  return stream;
}

}  // namespace vexo
