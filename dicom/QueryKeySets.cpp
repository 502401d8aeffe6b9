#include "dicom/QueryKeySets.h"

namespace vexo {

namespace {

void AddUTF8CharacterSet(TDicomDataset& dataset) {
  if (TDataElement* charset = dataset.AddNewElement(0x00080005)) charset->AddString("ISO_IR 192");
}

}  // namespace

TMPPSStatusDataset::TMPPSStatusDataset() {
  AddTags({0x00080060, 0x00100020, 0x00400241, 0x00400244, 0x00400252});
  AddSequence(0x00400270, NewItem({0x0020000D, 0x00400009}));
}

TModalityWorklistBrokerDataset::TModalityWorklistBrokerDataset() {
  SetSorted(false);
  AddTags({0x00080005});
  Merge<TDICOMPatientModule>();
  Merge<TDICOMPatientDemographicModule>();
  Merge<TDICOMPatientMedicalModule>();
  Merge<TRISImgServRequestDefDataset>();
  Merge<TRISRequestProcDefDataset>();
  Merge<TRISSchedProcStepDefDataset>();
  Merge<TRISVisitDefDataset>();
}

TWebRSStudyQueryDataset::TWebRSStudyQueryDataset() {
  AddUTF8CharacterSet(*this);
  AddTags({0x00080020, 0x00080030, 0x00080050, 0x00080054, 0x00080056, 0x00080061, 0x00080090, 0x00081030,
           0x00081190, 0x00100010, 0x00100020, 0x00100030, 0x00100040, 0x0020000D, 0x00200010, 0x00201206,
           0x00201208});
}

TWebRSSeriesQueryDataset::TWebRSSeriesQueryDataset() {
  AddUTF8CharacterSet(*this);
  AddTags({0x00080060, 0x00080201, 0x0008103E, 0x00081190, 0x0020000D, 0x0020000E, 0x00200011, 0x00201209,
           0x00400244, 0x00400245});
}

TWebRSInstanceQueryDataset::TWebRSInstanceQueryDataset() {
  AddTags({0x00080016, 0x00080018, 0x00080056, 0x00080201, 0x00081190, 0x0020000D, 0x0020000E, 0x00200013,
           0x00280008, 0x00280010, 0x00280011, 0x00280100});
}

}  // namespace vexo
