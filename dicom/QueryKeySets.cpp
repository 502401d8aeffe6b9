/*
 * Fills the key sets that queries and incoming worklist data start from. The work is done in the
 * constructors, so an object is ready once built, and callers then fill in matching values. The
 * sets differ in how they are made: flat tag lists for the web searches, a nested item for the
 * step status, and merged templates for the worklist input.
 */
#include "dicom/QueryKeySets.h"

#include "dicom/DicomTags.h"

namespace vexo {

namespace {

void AddUTF8CharacterSet(TDicomDataset& dataset) {
  // A null result means no element was added, so there is nothing to give the value to.
  if (TDataElement* charset = dataset.AddNewElement(tagSpecificCharacterSet)) charset->AddString("ISO_IR 192");
}

}  // namespace

TMPPSStatusDataset::TMPPSStatusDataset() {
  AddTags({tagModality, tagPatientID, tagPerformedStationAETitle, tagPerformedProcedureStepStartDate,
           tagPerformedProcedureStepStatus});
  // These two keys sit inside one item of the sequence, not at the top level.
  AddSequence(tagScheduledStepAttributesSequence, NewItem({tagStudyInstanceUID, tagScheduledProcedureStepID}));
}

TModalityWorklistBrokerDataset::TModalityWorklistBrokerDataset() {
  // Must come before the first add, so that the order of the merges becomes the order of the top
  // level.
  SetSorted(false);
  AddTags({tagSpecificCharacterSet});
  Merge<TDICOMPatientModule>();
  Merge<TDICOMPatientDemographicModule>();
  Merge<TDICOMPatientMedicalModule>();
  // The merge order decides positions: the accession number is listed by the service request and
  // the requested procedure, and keeps its place from the former.
  Merge<TRISImgServRequestDefDataset>();
  Merge<TRISRequestProcDefDataset>();
  Merge<TRISSchedProcStepDefDataset>();
  Merge<TRISVisitDefDataset>();
}

TWebRSStudyQueryDataset::TWebRSStudyQueryDataset() {
  AddUTF8CharacterSet(*this);
  AddTags({tagStudyDate, tagStudyTime, tagAccessionNumber, tagRetrieveAETitle, tagInstanceAvailability,
           tagModalitiesInStudy, tagReferringPhysicianName, tagStudyDescription, tagRetrieveURL, tagPatientName,
           tagPatientID, tagPatientBirthDate, tagPatientSex, tagStudyInstanceUID, tagStudyID,
           tagNumberOfStudyRelatedSeries, tagNumberOfStudyRelatedInstances});
}

TWebRSSeriesQueryDataset::TWebRSSeriesQueryDataset() {
  AddUTF8CharacterSet(*this);
  AddTags({tagModality, tagTimezoneOffsetFromUTC, tagSeriesDescription, tagRetrieveURL, tagStudyInstanceUID,
           tagSeriesInstanceUID, tagSeriesNumber, tagNumberOfSeriesRelatedInstances, tagPerformedProcedureStepStartDate,
           tagPerformedProcedureStepStartTime});
}

TWebRSInstanceQueryDataset::TWebRSInstanceQueryDataset() {
  // Study and series UID are both requested, so a returned instance names its parents.
  AddTags({tagSOPClassUID, tagSOPInstanceUID, tagInstanceAvailability, tagTimezoneOffsetFromUTC, tagRetrieveURL,
           tagStudyInstanceUID, tagSeriesInstanceUID, tagInstanceNumber, tagNumberOfFrames, tagRows, tagColumns,
           tagBitsAllocated});
}

}  // namespace vexo
