#include "dicom/QueryRetrieve.h"

#include <string>

namespace vexo {

namespace {
constexpr uint32_t kSpecificCharacterSet = 0x00080005;
constexpr uint32_t kQueryRetrieveLevel = 0x00080052;
}  // namespace

TDicomQRDataset::TDicomQRDataset(TQRInformationModel informationModel, TQRLevel level,
                                 const std::vector<uint32_t>& tags)
    : Level(level), InformationModel(informationModel) {
  if (level != qrlNone) {
    if (TDataElement* e = AddNewElement(kQueryRetrieveLevel)) e->AddString(std::string(QRLevelNames[level]));
  }
  if (TDataElement* e = AddNewElement(kSpecificCharacterSet)) e->AddString("ISO_IR 192");
  for (uint32_t tag : tags) {
    if (tag != kSpecificCharacterSet) AddNewElement(tag);
  }
}

}  // namespace vexo
