#pragma once
// RIS rows for page tests, written through the database facade as the RIS writes
// them: the attribute columns through the table's map, the whole data set into
// "dicomdataset". One call per record of the order chain (patient, visit, service
// episode, imaging service request, requested procedure, scheduled step) and per
// performed procedure step.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "db/DBInterface.h"
#include "db/FacadeQueryDB.h"
#include "db/RisQuery.h"
#include "dicom/Anonymize.h"
#include "dicom/DicomTags.h"
#include "testkit/db/DicomQueryTestSupport.h"

namespace vexo::dbtest {

// Stores ds in the map's table; the row id (serverPatID fills SERVERPATID, columns
// (name, value) are set beside the mapped ones).
template <class TMap>
std::string StoreRisRecord(TDBInterface& db, TDicomDataset& ds, const std::string& serverPatID = "",
                           const std::vector<std::pair<std::string, std::string>>& columns = {}) {
  SetText(ds, tagSpecificCharacterSet, "ISO_IR 192");
  TFacadeDicomQueryDB queries(db);
  TMap map(queries);
  EXPECT_TRUE(map.DatasetToDB(ds)) << map.StatusMessage;
  map.Dataset->FieldByName("dicomdataset")->SetAsString(StoredForm(ds));
  if (!serverPatID.empty()) map.Dataset->FieldByName("serverpatid")->SetAsString(serverPatID);
  for (const auto& [name, value] : columns) map.Dataset->FieldByName(name)->SetAsString(value);
  EXPECT_TRUE(db.InsertDataset(TMap::kTable, *map.Dataset)) << TMap::kTable;
  return map.Dataset->FieldByName("id")->GetAsString();
}

// A patient of that name (DICOM form) and Patient ID, the ID mapped as the RIS maps
// it; its server patient id.
inline std::string StoreRisPatient(TDBInterface& db, const std::string& name, const std::string& patientID,
                                   const std::string& birthDate = "", const std::string& sex = "") {
  TDicomDataset patient;
  SetText(patient, tagPatientName, name);
  SetText(patient, tagPatientID, patientID);
  if (!birthDate.empty()) SetText(patient, tagPatientBirthDate, birthDate);
  if (!sex.empty()) SetText(patient, tagPatientSex, sex);
  const std::string serverPatID = StoreRisRecord<TPatientsDatasetDBMap>(db, patient);
  TDICOMPatID id;
  id.PatientID = patientID;
  db.AddPatientIDMappings(serverPatID, {id});
  return serverPatID;
}

// One scheduled step of the patient with its own request and requested procedure:
// accession acc, requested procedure rp of study uid, step sps at station on date
// and time (DICOM texts). The step names its procedure by acc with rp.
struct TRisStep {
  std::string acc, rp, uid, sps, station = "CT1", modality = "CT", date, time = "080000", description = "Step";
};

inline void StoreRisStep(TDBInterface& db, const std::string& serverPatID, const TRisStep& s) {
  TDicomDataset request;
  SetText(request, tagAccessionNumber, s.acc);
  StoreRisRecord<TImgServReqDatasetDBMap>(db, request, serverPatID);
  TDicomDataset procedure;
  SetText(procedure, tagRequestedProcedureID, s.rp);
  SetText(procedure, tagAccessionNumber, s.acc);
  SetText(procedure, tagStudyInstanceUID, s.uid);
  StoreRisRecord<TReqProcedureDatasetDBMap>(db, procedure, serverPatID);
  TDicomDataset step;
  SetText(step, tagRequestedProcedureID, s.rp);
  TDicomDataset& item = ItemOf(step, tagScheduledProcedureStepSequence);
  SetText(item, tagModality, s.modality);
  SetText(item, tagScheduledStationAETitle, s.station);
  SetText(item, tagScheduledProcedureStepStartDate, s.date);
  SetText(item, tagScheduledProcedureStepStartTime, s.time);
  SetText(item, tagScheduledProcedureStepID, s.sps);
  SetText(item, tagScheduledProcedureStepDescription, s.description);
  StoreRisRecord<TSchProStepDatasetDBMap>(db, step, serverPatID, {{"dcm080050", s.acc}});
}

// A performed procedure step with the status text that names the scheduled step
// sps and the study uid (either may be empty).
inline void StoreRisMPPS(TDBInterface& db, const std::string& status, const std::string& sps, const std::string& uid,
                         const std::string& serverPatID = "") {
  static int counter = 0;
  TDicomDataset mpps;
  SetText(mpps, tagSOPInstanceUID, "1.2.826.0.1.3680043.9.7777." + std::to_string(++counter));
  SetText(mpps, tagPerformedProcedureStepStatus, status);
  TDicomDataset& item = ItemOf(mpps, tagScheduledStepAttributesSequence);
  if (!sps.empty()) SetText(item, tagScheduledProcedureStepID, sps);
  if (!uid.empty()) SetText(item, tagStudyInstanceUID, uid);
  StoreRisRecord<TMPPSDatasetDBMap>(db, mpps, serverPatID);
}

}  // namespace vexo::dbtest
