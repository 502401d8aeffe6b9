#pragma once
// The query/retrieve vocabulary shared by the database queries, the DICOM
// client and the DICOM services: information models with their SOP classes,
// and the identifier data set a client sends with C-FIND, C-MOVE or C-GET.
#include <cstdint>
#include <vector>

#include "dicom/DicomDataset.h"
#include "dicom/DicomException.h"
#include "dicom/QRLevel.h"

namespace vexo {

VEXO_DECLARE_EXCEPTION(EDicomQRDatasetException, EDicomDatasetException);

enum TQRInformationModel : uint8_t {
  qrFindPatientRoot,
  qrFindStudyRoot,
  qrMovePatientRoot,
  qrMoveStudyRoot,
  qrGetPatientRoot,
  qrGetStudyRoot,
  qrFindHangingProtocol,
  qrMoveHangingProtocol,
  qrGetHangingProtocol,
  qrModalityWorklistProtocol,
  qrGetWithoutBulkData,
  qrFindGeneralWorklist,
};

inline constexpr const char* QRInformationModelUIDs[12] = {
    "1.2.840.10008.5.1.4.1.2.1.1", "1.2.840.10008.5.1.4.1.2.2.1", "1.2.840.10008.5.1.4.1.2.1.2",
    "1.2.840.10008.5.1.4.1.2.2.2", "1.2.840.10008.5.1.4.1.2.1.3", "1.2.840.10008.5.1.4.1.2.2.3",
    "1.2.840.10008.5.1.4.38.2",    "1.2.840.10008.5.1.4.38.3",    "1.2.840.10008.5.1.4.38.4",
    "1.2.840.10008.5.1.4.31",      "1.2.840.10008.5.1.4.1.2.5.3", "1.2.840.10008.5.1.4.32.1",
};

// An identifier: (0008,0052) with the level's name (none for qrlNone),
// (0008,0005) "ISO_IR 192", then an empty element per tag in array order
// (tags the dictionary does not know, and a second (0008,0005), add nothing).
// Callers fill the matching keys.
class TDicomQRDataset : public TDicomDataset {
 public:
  // An empty identifier for a model; the caller adds every key.
  explicit TDicomQRDataset(TQRInformationModel informationModel = qrFindStudyRoot)
      : Level(qrlNone), InformationModel(informationModel) {}
  TDicomQRDataset(TQRInformationModel informationModel, TQRLevel level, const std::vector<uint32_t>& tags);

  TQRLevel Level;
  TQRInformationModel InformationModel;
};

}  // namespace vexo
