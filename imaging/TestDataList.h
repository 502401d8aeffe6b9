#pragma once
// The fixed test study the server offers beside its stored objects: eight
// synthetic 512 x 512 CT images, each in its own series of the study
// "TESTSTUDY0001", looked up by SOP Instance UID or Series Instance UID. Each
// lookup builds a new data set (the caller owns it).
//
// The list is built once, on first use, and read-only afterwards, so lookups
// from several threads need no lock.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imaging/TestImageGenerator.h"

namespace vexo {

class TTestDataItem {
 public:
  TTestDataItem(std::string patientName, std::string studyInstanceUID, std::string seriesInstanceUID,
                std::string sopInstanceUID);
  virtual ~TTestDataItem() = default;
  // A new data set, or nullptr for an entry without one.
  virtual std::unique_ptr<TFileDicomDataset> BuildDataset() const { return nullptr; }

  std::string PatientName;
  std::string StudyInstanceUID;
  std::string SeriesInstanceUID;
  std::string SOPInstanceUID;  // the lookup key; the data set gets its own
  std::string Description;
  std::string Title;

 protected:
  // Patient's name, study and series UIDs of the entry into ds.
  void SetIdentity(TDicomDataset& ds) const;
};

class TImageGeneratorItem : public TTestDataItem {
 public:
  // A window width below 1 means the full stored range.
  TImageGeneratorItem(std::string patientName, std::string studyInstanceUID, std::string seriesInstanceUID,
                      std::string sopInstanceUID, double rescaleSlope, int32_t columns, int32_t rows,
                      int32_t bitsStored, int32_t highBit, TDicomPhotoInt photometricInterpretation,
                      int32_t pixelRepresentation, int32_t windowWidth, int32_t windowCenter,
                      int32_t rescaleIntercept, TFillPattern fillPattern);
  std::unique_ptr<TFileDicomDataset> BuildDataset() const override;

  int32_t Columns, Rows, BitsStored, HighBit;
  TDicomPhotoInt PhotometricInterpretation;
  int32_t PixelRepresentation, WindowWidth, WindowCenter;
  double RescaleSlope;
  int32_t RescaleIntercept;
  TFillPattern FillPattern;
};

class TPixelSpacingItem : public TTestDataItem {
 public:
  TPixelSpacingItem(std::string patientName, std::string studyInstanceUID, std::string seriesInstanceUID,
                    std::string sopInstanceUID, double spacingX, double spacingY);
  std::unique_ptr<TFileDicomDataset> BuildDataset() const override;

  double SpacingX, SpacingY;
};

class TTestDataList {
 public:
  TTestDataList() = default;
  // The eight entries of the test study.
  void Fill();
  int GetCount() const { return static_cast<int>(items_.size()); }
  // Raises std::out_of_range for a bad index.
  const TTestDataItem& GetItem(int index) const { return *items_.at(static_cast<size_t>(index)); }
  // A new data set of the first entry with that UID; nullptr when none has it.
  std::unique_ptr<TFileDicomDataset> GetDatasetByInstanceUID(const std::string& uid) const;
  std::unique_ptr<TFileDicomDataset> GetDatasetBySeriesUID(const std::string& uid) const;

 private:
  std::string NextUID(const char* prefix);
  int32_t counter_ = 0;
  std::vector<std::unique_ptr<TTestDataItem>> items_;
};

// The process-wide list, filled on first use.
const TTestDataList& TestDataList();

}  // namespace vexo
