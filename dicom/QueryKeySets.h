#pragma once
// Key sets of queries and of incoming worklist data: the performed procedure
// step status keys, the structure of one worklist broker input, and the default
// return keys of the DICOMweb search per level.
#include "dicom/RISDefinitions.h"

namespace vexo {

class TMPPSStatusDataset : public TDefinedDicomDataset {
 public:
  TMPPSStatusDataset();
};

// Top level: (0008,0005) and the patient modules in tag order, then the fields
// of the imaging service request, requested procedure, scheduled step and visit
// definitions not yet present, in their order. Users set (0008,0005) themselves.
class TModalityWorklistBrokerDataset : public TDefinedDicomDataset {
 public:
  TModalityWorklistBrokerDataset();
};

// (0008,0005) holds "ISO_IR 192" in the study and series sets.
class TWebRSStudyQueryDataset : public TDefinedDicomDataset {
 public:
  TWebRSStudyQueryDataset();
};

class TWebRSSeriesQueryDataset : public TDefinedDicomDataset {
 public:
  TWebRSSeriesQueryDataset();
};

class TWebRSInstanceQueryDataset : public TDefinedDicomDataset {
 public:
  TWebRSInstanceQueryDataset();
};

}  // namespace vexo
