/*
 * Fills a query/retrieve identifier from a level and a tag list; the information model is only
 * stored and adds no element.
 */
#include "dicom/QueryRetrieve.h"

#include <string>

#include "dicom/DicomTags.h"

namespace vexo {

TDicomQRDataset::TDicomQRDataset(TQRInformationModel informationModel, TQRLevel level,
                                 const std::vector<uint32_t>& tags)
    : Level(level), InformationModel(informationModel) {
  if (level != qrlNone) {
    if (TDataElement* e = AddNewElement(tagQueryRetrieveLevel)) e->AddString(std::string(QRLevelNames[level]));
  }
  if (TDataElement* e = AddNewElement(tagSpecificCharacterSet)) e->AddString("ISO_IR 192");
  for (uint32_t tag : tags) {
    // The character set already stands above with its value.
    if (tag != tagSpecificCharacterSet) AddNewElement(tag);
  }
}

}  // namespace vexo
