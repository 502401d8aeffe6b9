#pragma once
// Rows of the PACS index written as the storage writes them (through the data set
// map), without files: for tests of the pages and services that query the index.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "db/DBInterface.h"
#include "db/FacadeQueryDB.h"
#include "db/PacsQuery.h"
#include "dicom/DicomTags.h"
#include "testkit/db/DicomQueryTestSupport.h"

namespace vexo::dbtest {

// One instance of a study; the other values of the data set (dates, times,
// descriptions) are set by the caller in Extra as tag -> DICOM text.
struct TPacsObject {
  std::string PatientName, PatientID, StudyUID, SeriesUID, Modality, SOPInstanceUID;
  std::map<uint32_t, std::string> Extra;
};

class TPacsRowWriter {
 public:
  explicit TPacsRowWriter(TDBInterface& db) : db_(db) {}

  // Writes the patient, study and series rows once each and the instance row;
  // returns the server patient id (PATIENTS row id).
  std::string Store(const TPacsObject& o) {
    TFacadeDicomQueryDB queries(db_);
    TDicomDataset ds;
    SetText(ds, tagSpecificCharacterSet, "ISO_IR 192");
    SetText(ds, tagPatientName, o.PatientName);
    SetText(ds, tagPatientID, o.PatientID);
    SetText(ds, tagStudyInstanceUID, o.StudyUID);
    SetText(ds, tagSeriesInstanceUID, o.SeriesUID);
    SetText(ds, tagModality, o.Modality);
    SetText(ds, tagSOPInstanceUID, o.SOPInstanceUID);
    SetText(ds, 0x00080016, "1.2.840.10008.5.1.4.1.1.2");
    for (const auto& [tag, text] : o.Extra) SetText(ds, tag, text);
    TPacsDatasetDBMap map(queries);
    EXPECT_TRUE(map.DatasetToDB(ds));
    map.ResetCounters();
    if (!patients_.count(o.PatientID)) {
      EXPECT_TRUE(db_.InsertDataset("PATIENTS", *map.PatientDataset));
      patients_[o.PatientID] = map.PatientDataset->GetItem(0).GetAsString();
      db_.AddPatientIDMappings(patients_[o.PatientID], {{o.PatientID, ""}});
    }
    if (stored_.insert(o.StudyUID).second) {
      map.StudyDataset->FieldByName("serverpatid")->SetAsString(patients_[o.PatientID]);
      EXPECT_TRUE(db_.InsertDataset("STUDY", *map.StudyDataset));
    }
    if (stored_.insert(o.SeriesUID).second) {
      map.SeriesDataset->FieldByName("urlpath")->SetAsString("/s/");
      EXPECT_TRUE(db_.InsertDataset("DICOMSERIES", *map.SeriesDataset));
    }
    map.InstanceDataset->FieldByName("filename")->SetAsString(o.SOPInstanceUID + ".dcm");
    EXPECT_TRUE(db_.InsertDataset("DICOMINSTAN", *map.InstanceDataset));
    return patients_[o.PatientID];
  }

 private:
  TDBInterface& db_;
  std::map<std::string, std::string> patients_;  // patient id -> server patient id
  std::set<std::string> stored_;                 // study and series UIDs written
};

}  // namespace vexo::dbtest
