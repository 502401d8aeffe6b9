// PACS access rules at every query level: a rule names any of the four tables through
// the aliases p, st, se and i, and finds at levels that do not join that table (and
// retrieves, which join all four) apply it as well.
#include <gtest/gtest.h>

#include <set>

#include "db/FacadeQueryDB.h"
#include "db/PacsQuery.h"
#include "dicom/DicomTags.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/db/PacsRowsTestSupport.h"

namespace vexo {
namespace {

using dbtest::SetText;

const char* const kRuleLevelsUS = "1.2.840.10008.5.1.4.1.1.6.1";

class PacsAccessRuleLevelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dbtest::TPacsRowWriter rows(*db);
    rows.Store({"NAME^PID1", "PID1", "S1", "SE1", "CT", "I1", {}});
    rows.Store({"NAME^PID1", "PID1", "S1", "SE2", "MR", "I2", {}});
    rows.Store({"NAME^PID2", "PID2", "S2", "SE3", "CT", "I3", {}});
    rows.Store({"NAME^PID3", "PID3", "S3", "SE4", "US", "I4", {{tagSOPClassUID, kRuleLevelsUS}}});
    // A patient without any stored object (as HL7 or the RIS make them).
    const std::string alone = dbtest::InsertRow(*db, "PATIENTS", {{"dcm100020", "PID4"}, {"dcm100010", "NAME^PID4"}});
    db->AddPatientIDMappings(alone, {{"PID4", ""}});
  }

  // The values of the level's key over the find's answers, sorted and joined by ",".
  std::string FindKeys(TQRLevel level, uint32_t key, const std::vector<std::string>& rules) {
    TDicomDataset id;
    SetText(id, key, "");
    TDicomDBQuery query;
    auto found = query.FindDicom(queries, id, 0, level, "VEXO", "", rules, false, kDicomQueryRowCap);
    return dbtest::Values(*found, key);
  }

  // The SOP Instance UIDs a patient-level retrieve of every patient sends.
  std::string RetrievedInstances(const std::vector<std::string>& rules) {
    TDicomDataset id;
    TDicomDBQuery query;
    auto rows = query.FindDB(queries, id, qrMove, qrlPatient, "", rules, false, kDicomQueryRowCap);
    std::set<std::string> values;
    for (size_t i = 0; i < rows->Count(); ++i) values.insert(rows->GetItem(i).FieldByName("dcm080018")->GetAsString());
    return dbtest::Joined(values);
  }

  dbtest::TFreshDatabase file;
  std::unique_ptr<TDBInterface> db = dbtest::OpenFacade(file.path);
  TFacadeDicomQueryDB queries{*db};
};

TEST_F(PacsAccessRuleLevelsTest, EveryLevelAppliesRulesOnEveryTable) {
  struct Case {
    const char* name;
    std::vector<std::string> rules;
    const char* patients;
    const char* studies;
    const char* series;
    const char* instances;  // found at IMAGE level and sent by a retrieve alike
  };
  const Case cases[] = {
      // Placed on the patient row itself: a patient without objects is found too.
      {"patient", {"p.dcm100020 = 'PID4'"}, "PID4", "", "", ""},
      {"study", {"st.dcm20000D = 'S2'"}, "PID2", "S2", "SE3", "I3"},
      {"series", {"se.dcm080060 = 'MR'"}, "PID1", "S1", "SE2", "I2"},
      {"instance", {std::string("i.dcm080016 = '") + kRuleLevelsUS + "'"}, "PID3", "S3", "SE4", "I4"},
      // An alias inside a quoted text names no table.
      {"quoted alias", {"p.dcm100010 = 'se.x' or p.dcm100020 = 'PID4'"}, "PID4", "", "", ""},
      // Upper-case aliases; rules of different tables are or'ed.
      {"two rules", {"P.DCM100020 = 'PID2'", "SE.DCM080060 = 'MR'"}, "PID1,PID2", "S1,S2", "SE2,SE3", "I2,I3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FindKeys(qrlPatient, tagPatientID, c.rules), c.patients);
    EXPECT_EQ(FindKeys(qrlStudy, tagStudyInstanceUID, c.rules), c.studies);
    EXPECT_EQ(FindKeys(qrlSeries, tagSeriesInstanceUID, c.rules), c.series);
    EXPECT_EQ(FindKeys(qrlObjectInstance, tagSOPInstanceUID, c.rules), c.instances);
    EXPECT_EQ(RetrievedInstances(c.rules), c.instances);
  }
}

}  // namespace
}  // namespace vexo
