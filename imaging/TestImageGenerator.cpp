/*
 * Makes a synthetic CT data set with a computed test pattern as its pixel data. GenerateTestImage
 * copies its arguments into a generator, whose Generate first writes the header elements and then
 * the pixels. The patterns are computed on the full 16-bit scale, 0 to 65535, and FillPixels
 * afterwards reduces them to the stored bit depth, so one pattern serves each depth. Unsuitable
 * sizes or bit layouts raise ETestImageException during Generate, not in the setters.
 */
#include "imaging/TestImageGenerator.h"

#include <cmath>

#include "dicom/BinaryElements.h"
#include "dicom/DicomTags.h"
#include "dicom/ImplementationInfo.h"
#include "dicom/Uid.h"
#include "base/DateTime.h"
#include "base/Rounding.h"

namespace vexo {

namespace {

// Finds or adds the element and empties it, so that the setters built on this replace a value
// instead of appending a second one.
TDataElement& Reset(TDicomDataset& ds, uint32_t tag) {
  TDataElement* e = ds.FindElement(tag);
  if (e == nullptr) e = ds.AddNewElement(tag);
  if (e == nullptr) throw ETestImageException("Cannot add element " + std::to_string(tag));
  e->Clear();
  return *e;
}

void SetFloat(TDicomDataset& ds, uint32_t tag, double value) { Reset(ds, tag).AddFloat(value); }
void SetDate(TDicomDataset& ds, uint32_t tag, TDateTime value) { Reset(ds, tag).AddDateTime(value); }

constexpr const char* kCTImageStorage = "1.2.840.10008.5.1.4.1.1.2";

}  // namespace

void SetDatasetValue(TDicomDataset& ds, uint32_t tag, const std::string& value) { Reset(ds, tag).AddString(value); }
void SetDatasetValue(TDicomDataset& ds, uint32_t tag, int64_t value) { Reset(ds, tag).AddInteger(value); }

// The allocation follows from both bit fields, so this setter and SetHighBit each recompute it and
// may be called in either order. 8 bits stored with high bit 7 take one byte; 12 with high bit 11
// take two.
void TImageGenarator::SetBitsStored(int32_t v) {
  BitsStored = v;
  BitsAllocated = BitsStored > 8 || HighBit > 7 ? 16 : 8;
}

void TImageGenarator::SetHighBit(int32_t v) {
  HighBit = v;
  BitsAllocated = BitsStored > 8 || HighBit > 7 ? 16 : 8;
}

// The order matters: FillPixels looks up the pixel data element that BuildDataset adds.
std::unique_ptr<TFileDicomDataset> TImageGenarator::Generate() {
  auto ds = BuildDataset();
  FillPixels(*ds);
  return ds;
}

std::unique_ptr<TFileDicomDataset> TImageGenarator::BuildDataset() {
  auto ds = std::make_unique<TFileDicomDataset>();
  // One clock reading serves the dates and times alike, so a date and its time cannot fall on
  // different sides of midnight.
  const TDateTime now = NowLocal();
  // Each UID is a fresh one of the UUID form (the system has no
  // organisation root to derive instance, study and series UIDs from).
  const std::string instanceUID = CreateDicomUID();
  SetDate(*ds, tagInstanceCreationDate, now);
  SetDate(*ds, tagInstanceCreationTime, now);
  SetDatasetValue(*ds, tagInstanceCreatorUID, std::string(kImplementationClassUID));
  SetDatasetValue(*ds, tagSOPClassUID, std::string(kCTImageStorage));
  SetDatasetValue(*ds, tagSOPInstanceUID, instanceUID);
  // The instance and class UIDs are held twice, as elements and as members of the data set; a
  // change to one needs the same change to the other.
  ds->SOPInstanceUID = instanceUID;
  ds->SOPClassUID = kCTImageStorage;
  ds->SetTransferSyntax(TExplicitVRLittleEndian);
  SetDatasetValue(*ds, tagStudyInstanceUID, CreateDicomUID());
  SetDatasetValue(*ds, tagSeriesInstanceUID, CreateDicomUID());
  SetDate(*ds, tagStudyDate, now);
  SetDate(*ds, tagStudyTime, now);
  SetDatasetValue(*ds, tagModality, std::string("CT"));
  SetDatasetValue(*ds, tagPatientName, std::string("Test^Generated"));
  SetDatasetValue(*ds, tagStudyID, std::string("Study ID"));
  SetDatasetValue(*ds, tagSeriesNumber, int64_t{1});
  SetDatasetValue(*ds, tagInstanceNumber, int64_t{1});
  SetDatasetValue(*ds, tagSamplesPerPixel, int64_t{SamplesPerPixel});
  SetDatasetValue(*ds, tagPhotometricInterpretation, std::string(kPhotoIntNames[PhotometricInterpretation]));
  SetDatasetValue(*ds, tagRows, int64_t{Rows});
  SetDatasetValue(*ds, tagColumns, int64_t{Columns});
  SetDatasetValue(*ds, tagBitsAllocated, int64_t{BitsAllocated});
  SetDatasetValue(*ds, tagBitsStored, int64_t{BitsStored});
  SetDatasetValue(*ds, tagHighBit, int64_t{HighBit});
  SetDatasetValue(*ds, tagPixelRepresentation, int64_t{PixelRepresentation});
  // A width of 0 or less leaves out both window elements. In the same way a slope of 0 or less
  // leaves out slope and intercept together, whatever the intercept is.
  if (WindowWidth > 0) {
    SetFloat(*ds, tagWindowCenter, WindowCenter);
    SetFloat(*ds, tagWindowWidth, WindowWidth);
  }
  if (RescaleSlope > 0) {
    SetFloat(*ds, tagRescaleSlope, RescaleSlope);
    SetFloat(*ds, tagRescaleIntercept, RescaleIntercept);
  }
  auto* pixels = dynamic_cast<TImageDataElement*>(ds->AddNewElement(tagPixelData));
  pixels->SetTransferSyntax(TExplicitVRLittleEndian);
  return ds;
}

void TImageGenarator::FillPixels(TFileDicomDataset& ds) {
  // With the high bit just below BitsStored the value sits in the lowest bits and needs no shift
  // into place. The range check after it keeps the shift by 16 - BitsStored between 0 and 15.
  if (HighBit + 1 != BitsStored) throw ETestImageException("Unusual highbits not supported!");
  if (BitsStored < 1 || BitsStored > 16) throw ETestImageException("Unusual highbits not supported!");
  const std::vector<uint16_t> values = FillPattern == fpLine ? FillLines() : FillBlocks();
  TBytes bytes;
  bytes.reserve(values.size() * (BitsAllocated == 8 ? 1 : 2));
  for (uint16_t v16 : values) {
    int32_t v = v16;
    // Inversion comes first because it works on the 16-bit scale; it makes MONOCHROME1, where low
    // values are bright, show the same picture. For 12 bits 65535 then becomes 4095. Signed pixels
    // move down by half the range, so 4095 turns into 2047 and 0 into -2048, stored low byte first
    // as 00 F8.
    if (PhotometricInterpretation == PIMONOCHROME1) v = 65535 - v;
    v >>= 16 - BitsStored;
    if (PixelRepresentation != 0) v -= 1 << (BitsStored - 1);
    bytes.push_back(static_cast<uint8_t>(v));
    if (BitsAllocated != 8) bytes.push_back(static_cast<uint8_t>(v >> 8));
  }
  auto* pixels = dynamic_cast<TImageDataElement*>(ds.FindElement(tagPixelData));
  pixels->Clear();
  pixels->AddFragment(bytes);
  pixels->SetTransferSyntax(TExplicitVRLittleEndian);
}

std::vector<uint16_t> TImageGenarator::FillBlocks() {
  const int32_t n = FillPattern == fpField4x4 || FillPattern == fpFieldAlternation4x4   ? 4
                    : FillPattern == fpField8x8 || FillPattern == fpFieldAlternation8x8 ? 8
                                                                                          : 16;
  // Relies on the enum listing the alternating patterns after the plain ones.
  const bool alternate = FillPattern >= fpFieldAlternation4x4;
  if (Rows <= 0 || Columns <= 0 || Rows % n != 0 || Columns % n != 0) throw ETestImageException("Wrong size");
  // The last block reaches exactly full scale: for n = 4 the step is 65535 / 15 = 4369, for n = 16
  // it is 257.
  const double step = 65535.0 / (n * n - 1);
  const int32_t blockRows = Rows / n, blockColumns = Columns / n;
  std::vector<uint16_t> values(static_cast<size_t>(Rows) * Columns);
  for (int32_t y = 0; y < Rows; ++y) {
    for (int32_t x = 0; x < Columns; ++x) {
      int32_t k = x / blockColumns + (y / blockRows) * n;
      // Odd blocks trade places, so dark and bright blocks sit side by side. For n = 8 block 1
      // takes level 63 and block 63 takes level 1. An odd k stays odd and within range, so each
      // level still occurs once.
      if (alternate && k % 2 == 1) k = n * n - k;
      values[static_cast<size_t>(y) * Columns + x] = static_cast<uint16_t>(RoundHalfEven(k * step));
    }
  }
  return values;
}

std::vector<uint16_t> TImageGenarator::MakeRamp() {
  // A width of 1 would make the divisor below zero.
  if (Columns <= 1 || Columns % 8 != 0) throw ETestImageException("Wrong width");
  std::vector<uint16_t> ramp(static_cast<size_t>(Columns));
  // Multiplying before dividing keeps the last column at exactly 65535, as the check below
  // demands. At 512 columns, column 1 gets 128.25 rounded to 128.
  for (int32_t i = 0; i < Columns; ++i) ramp[i] = static_cast<uint16_t>(RoundHalfEven(i * 65535.0 / (Columns - 1)));
  if (ramp.back() != 65535) throw ETestImageException("Unexpected value");
  return ramp;
}

std::vector<uint16_t> TImageGenarator::FillLines() {
  const std::vector<uint16_t> ramp = MakeRamp();
  // Checked before the reserve, where a negative count would turn into a huge size. The rows are
  // copies of one ramp, so brightness changes from left to right only.
  if (Rows <= 0) throw ETestImageException("Wrong size");
  std::vector<uint16_t> values;
  values.reserve(static_cast<size_t>(Rows) * Columns);
  for (int32_t y = 0; y < Rows; ++y) values.insert(values.end(), ramp.begin(), ramp.end());
  return values;
}

std::unique_ptr<TFileDicomDataset> GenerateTestImage(int32_t columns, int32_t rows, int32_t bitsStored,
                                                     int32_t highBit, TDicomPhotoInt photometricInterpretation,
                                                     int32_t pixelRepresentation, double rescaleSlope,
                                                     int32_t windowWidth, int32_t windowCenter,
                                                     int32_t rescaleIntercept, TFillPattern fillPattern) {
  TImageGenarator g;
  g.SetColumns(columns);
  g.SetRows(rows);
  g.SetBitsStored(bitsStored);
  g.SetHighBit(highBit);
  g.SetPhotometricInterpretation(photometricInterpretation);
  g.SetPixelRepresentation(pixelRepresentation);
  g.SetWindowWidth(windowWidth);
  g.SetWindowCenter(windowCenter);
  g.SetRescaleIntercept(rescaleIntercept);
  g.SetRescaleSlope(rescaleSlope);
  g.SetFillPattern(fillPattern);
  return g.Generate();
}

}  // namespace vexo
