// The finders on the database facade's read road, with rows written through its write road.
#include <gtest/gtest.h>

#include "testkit/db/DicomQueryTestSupport.h"
#include "db/FacadeQueryDB.h"
#include "testkit/db/FacadeTestSupport.h"
#include "db/PacsQuery.h"
#include "dicom/DicomTags.h"

namespace vexo {
namespace {

using dbtest::SetText;
using dbtest::Text;

TEST(FacadeQueryTest, StoredThroughTheFacadeFoundThroughTheFacade) {
  dbtest::TFreshDatabase file;
  auto facade = dbtest::OpenFacade(file.path);
  TFacadeDicomQueryDB queries(*facade);

  TDicomDataset ds;
  SetText(ds, tagSpecificCharacterSet, "ISO_IR 192");
  SetText(ds, tagPatientName, "DOE^JOHN");
  SetText(ds, tagPatientID, "PID9");
  SetText(ds, tagStudyInstanceUID, "1.2.3");
  SetText(ds, tagStudyDate, "20210618");
  SetText(ds, tagSeriesInstanceUID, "1.2.3.4");
  SetText(ds, tagModality, "CT");
  SetText(ds, tagSOPInstanceUID, "1.2.3.4.5");
  TPacsDatasetDBMap map(queries);
  ASSERT_TRUE(map.DatasetToDB(ds));
  map.ResetCounters();
  ASSERT_TRUE(facade->InsertDataset("PATIENTS", *map.PatientDataset));
  std::string serverPatID = map.PatientDataset->GetItem(0).GetAsString();
  facade->AddPatientIDMappings(serverPatID, {{"PID9", ""}});
  map.StudyDataset->FieldByName("serverpatid")->SetAsString(serverPatID);
  ASSERT_TRUE(facade->InsertDataset("STUDY", *map.StudyDataset));
  map.SeriesDataset->FieldByName("urlpath")->SetAsString("/s/");
  ASSERT_TRUE(facade->InsertDataset("DICOMSERIES", *map.SeriesDataset));
  map.InstanceDataset->FieldByName("filename")->SetAsString("1.dcm");
  ASSERT_TRUE(facade->InsertDataset("DICOMINSTAN", *map.InstanceDataset));

  TDicomDataset id;
  SetText(id, tagPatientID, "PID9");
  SetText(id, tagStudyDate, "20210601-20210630");
  SetText(id, tagModalitiesInStudy, "");
  SetText(id, tagPatientName, "");
  TDicomDBQuery find;
  auto results = find.FindDicom(queries, id, 0, qrlStudy, "AE", "", {}, true, kDicomQueryRowCap);
  ASSERT_EQ(results->GetCount(), 1);
  EXPECT_EQ(Text(*results->GetItem(0), tagPatientName), "DOE^JOHN");
  EXPECT_EQ(Text(*results->GetItem(0), tagModalitiesInStudy), "CT");

  TDicomDBQuery move;
  auto files = move.FindDB(queries, id, qrMove, qrlStudy, "", {}, true, kDicomQueryRowCap);
  ASSERT_EQ(files->Count(), 1u);
  EXPECT_EQ(files->GetItem(0).GetItem(0).GetAsString(), "/s/1.dcm");

  // A failing statement is an error, not an empty answer.
  TDicomDBQuery ruled;
  EXPECT_THROW(ruled.FindDicom(queries, id, 0, qrlStudy, "AE", "", {"no_such_column = 1"}, false, kDicomQueryRowCap),
               EDatabaseError);
}

}  // namespace
}  // namespace vexo
