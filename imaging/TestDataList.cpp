/*
 * Keeps a list of parameter sets for synthetic images and turns one into a DICOM data set when it
 * is looked up. Fill creates the entries and numbers their UIDs; a lookup scans them in order and
 * calls the matching entry's BuildDataset. That method has GenerateTestImage make the pixels and
 * header, then overwrites the generated values that must agree with the entry. Fill has to run
 * before the lookups, which TestDataList sees to for the shared list.
 */
#include "imaging/TestDataList.h"

#include "dicom/DicomTags.h"
#include "base/StrUtils.h"

namespace vexo {

namespace {

constexpr const char* kTestPatientName = "Test^Patient";
constexpr const char* kTestStudyUID = "TESTSTUDY0001";

}  // namespace

TTestDataItem::TTestDataItem(std::string patientName, std::string studyInstanceUID, std::string seriesInstanceUID,
                             std::string sopInstanceUID)
    : PatientName(std::move(patientName)),
      StudyInstanceUID(std::move(studyInstanceUID)),
      SeriesInstanceUID(std::move(seriesInstanceUID)),
      SOPInstanceUID(std::move(sopInstanceUID)) {}

// Has to run after GenerateTestImage, which writes its own patient name and fresh study and series
// UIDs; SetDatasetValue replaces those. The SOP Instance UID stays the generated one, so two
// lookups of the same entry return different instance UIDs.
void TTestDataItem::SetIdentity(TDicomDataset& ds) const {
  SetDatasetValue(ds, tagPatientName, PatientName);
  SetDatasetValue(ds, tagStudyInstanceUID, StudyInstanceUID);
  SetDatasetValue(ds, tagSeriesInstanceUID, SeriesInstanceUID);
}

TImageGeneratorItem::TImageGeneratorItem(std::string patientName, std::string studyInstanceUID,
                                         std::string seriesInstanceUID, std::string sopInstanceUID,
                                         double rescaleSlope, int32_t columns, int32_t rows, int32_t bitsStored,
                                         int32_t highBit, TDicomPhotoInt photometricInterpretation,
                                         int32_t pixelRepresentation, int32_t windowWidth, int32_t windowCenter,
                                         int32_t rescaleIntercept, TFillPattern fillPattern)
    : TTestDataItem(std::move(patientName), std::move(studyInstanceUID), std::move(seriesInstanceUID),
                    std::move(sopInstanceUID)),
      Columns(columns),
      Rows(rows),
      BitsStored(bitsStored),
      HighBit(highBit),
      PhotometricInterpretation(photometricInterpretation),
      PixelRepresentation(pixelRepresentation),
      WindowWidth(windowWidth),
      WindowCenter(windowCenter),
      RescaleSlope(rescaleSlope),
      RescaleIntercept(rescaleIntercept),
      FillPattern(fillPattern) {
  // The default window spans the stored range and discards the centre passed in: 12 bits give
  // width 4096 and centre 2048. It is settled before Description is formatted, so that the text
  // shows the values really used.
  if (WindowWidth < 1) {
    WindowWidth = 1 << BitsStored;
    WindowCenter = 1 << (BitsStored - 1);
  }
  Title = "Test Image";
  Description = Format(
      "Test image col, rows: (%d, %d); bits stored: %d; high bit: %d; photomet. interp.: %s; pixel repio.: %s, "
      "win width/center: (%d, %d); rescale slope/inter: (%f, %d)",
      Columns, Rows, BitsStored, HighBit, kPhotoIntNames[PhotometricInterpretation],
      kPixelRepresentationNames[PixelRepresentation != 0 ? 1 : 0], WindowWidth, WindowCenter, RescaleSlope,
      RescaleIntercept);
}

std::unique_ptr<TFileDicomDataset> TImageGeneratorItem::BuildDataset() const {
  auto ds = GenerateTestImage(Columns, Rows, BitsStored, HighBit, PhotometricInterpretation, PixelRepresentation,
                              RescaleSlope, WindowWidth, WindowCenter, RescaleIntercept, FillPattern);
  SetDatasetValue(*ds, tagStudyDescription, Title);
  SetDatasetValue(*ds, tagSeriesDescription, Description);
  SetIdentity(*ds);
  return ds;
}

TPixelSpacingItem::TPixelSpacingItem(std::string patientName, std::string studyInstanceUID,
                                     std::string seriesInstanceUID, std::string sopInstanceUID, double spacingX,
                                     double spacingY)
    : TTestDataItem(std::move(patientName), std::move(studyInstanceUID), std::move(seriesInstanceUID),
                    std::move(sopInstanceUID)),
      SpacingX(spacingX),
      SpacingY(spacingY) {
  Title = "Pixel Spacing Test Image";
  Description = Format("Pixel spacing (%f, %f) mm.", SpacingX, SpacingY);
}

std::unique_ptr<TFileDicomDataset> TPixelSpacingItem::BuildDataset() const {
  // The slope of -1 makes the generator leave out both rescale elements, so the intercept of -1024
  // is not written either. The 8 x 8 pattern needs sides divisible by 8; here a block is 64 pixels
  // wide.
  auto ds = GenerateTestImage(512, 512, 12, 11, PIMONOCHROME2, 0, -1, 4096, 2048, -1024, fpFieldAlternation8x8);
  SetIdentity(*ds);
  TDataElement* spacing = ds->FindElement(tagImagerPixelSpacing);
  if (spacing == nullptr) spacing = ds->AddNewElement(tagImagerPixelSpacing);
  // Clearing first leaves exactly two values, even if the element was already there.
  spacing->Clear();
  spacing->AddFloat(SpacingX);
  spacing->AddFloat(SpacingY);
  SetDatasetValue(*ds, tagStudyDescription, Title);
  SetDatasetValue(*ds, tagSeriesDescription, Description);
  return ds;
}

// One counter serves both prefixes, so the first entry gets TESTINSTANCE00000 and TESTSERIES00001,
// the second TESTINSTANCE00002 and TESTSERIES00003.
std::string TTestDataList::NextUID(const char* prefix) { return prefix + std::to_string(counter_++); }

void TTestDataList::Fill() {
  // The UIDs depend on the order of the calls: an entry inserted here shifts the numbers of those
  // after it, and the spacing entries now start at TESTINSTANCE000010. The high bit is bits - 1
  // because FillPixels rejects other layouts, and the width of -1 selects the full range.
  for (int32_t bits = 12; bits <= 16; ++bits) {
    std::string instance = NextUID("TESTINSTANCE0000");
    std::string series = NextUID("TESTSERIES0000");
    items_.push_back(std::make_unique<TImageGeneratorItem>(kTestPatientName, kTestStudyUID, series, instance, -1,
                                                           512, 512, bits, bits - 1, PIMONOCHROME2, 0, -1, -1,
                                                           -1024, fpLine));
  }
  for (auto [x, y] : {std::pair{0.1, 0.1}, std::pair{0.2, 0.1}, std::pair{0.1, 0.2}}) {
    std::string instance = NextUID("TESTINSTANCE0000");
    std::string series = NextUID("TESTSERIES0000");
    items_.push_back(std::make_unique<TPixelSpacingItem>(kTestPatientName, kTestStudyUID, series, instance, x, y));
  }
}

// Compares the entry's key, not the UID inside the data set it returns, so that generated UID will
// not find the entry again.
std::unique_ptr<TFileDicomDataset> TTestDataList::GetDatasetByInstanceUID(const std::string& uid) const {
  for (const auto& item : items_) {
    if (item->SOPInstanceUID == uid) return item->BuildDataset();
  }
  return nullptr;
}

std::unique_ptr<TFileDicomDataset> TTestDataList::GetDatasetBySeriesUID(const std::string& uid) const {
  for (const auto& item : items_) {
    if (item->SeriesInstanceUID == uid) return item->BuildDataset();
  }
  return nullptr;
}

// Initialisation of a local static is thread-safe: concurrent first callers wait until Fill has
// finished. If it throws, the next call tries again.
const TTestDataList& TestDataList() {
  static const TTestDataList list = [] {
    TTestDataList l;
    l.Fill();
    return l;
  }();
  return list;
}

}  // namespace vexo
