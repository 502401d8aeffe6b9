// The C-FIND statements must let Firebird answer the common keys from indexes:
// the plans come from isql-fb (SET PLANONLY) for the statements the finder builds.
#include <gtest/gtest.h>

#include "db/DBInterface.h"
#include "testkit/db/DicomQueryTestSupport.h"
#include "testkit/db/PacsFillScript.h"
#include "db/PacsQuery.h"
#include "dicom/DicomTags.h"

namespace vexo {
namespace {

using dbtest::SetText;

// The statement the finder builds for the identifier, with "?" placeholders.
std::string FindStatement(TDicomQueryDB& db, TDicomDataset& id, TQRLevel level) {
  TDicomDBQuery query;
  query.DB = &db;
  std::string sql;
  TQueryParams params;
  id.SetDateTimeRangeMatching(true);
  query.BuildSQLStatment(id, qrFind, level, {}, true, sql, params, kDicomQueryRowCap);
  return ConvertNamedParams(sql);
}

TEST(QueryPlanTest, CommonKeysUseIndexes) {
  struct Case {
    TQRLevel level;
    uint32_t tag;
    const char* value;
    const char* index;  // must appear in the plan
    bool scanAllowed = false;
    uint32_t tag2 = 0;  // a second key
    const char* value2 = "";
  };
  const Case cases[] = {
      {qrlStudy, tagPatientID, "PID1", "P INDEX ("},
      {qrlStudy, tagPatientName, "NAME0*", "P INDEX (PATIENTS_DCM100010)"},
      {qrlStudy, tagPatientName, "NAME0*^GIVEN1", "P INDEX (PATIENTS_DCM100010)"},
      {qrlStudy, tagStudyDate, "20200101-20200131", "ST INDEX (IDX_STUDY4)"},
      {qrlStudy, tagAccessionNumber, "ACC1", "ST INDEX (IDX_STUDY5)"},
      {qrlStudy, tagStudyInstanceUID, "1.2.3", "ST INDEX (IDX_STUDY3)"},
      // Modalities alone: the series index on the modality leads to the studies.
      {qrlStudy, tagModalitiesInStudy, "CT", "MIS SER INDEX (IDX_DICOMSERIES5"},
      {qrlStudy, tagModalitiesInStudy, "CT\\MR", "MIS SER INDEX (IDX_DICOMSERIES5"},
      {qrlStudy, tagModalitiesInStudy, "C*", "MIS SER INDEX (IDX_DICOMSERIES5"},
      {qrlSeries, tagModalitiesInStudy, "MR", "MIS SER INDEX (IDX_DICOMSERIES5"},
      // With a date range as well, the studies are found through the date index.
      {qrlStudy, tagModalitiesInStudy, "CT", "ST INDEX (IDX_STUDY4)", false, tagStudyDate, "20200101-20200131"},
      {qrlSeries, tagStudyInstanceUID, "1.2.3", "SE INDEX (IDX_DICOMSERIES2)"},
      {qrlSeries, tagModality, "CT", "SE INDEX (IDX_DICOMSERIES5)", true},
      {qrlPatient, tagPatientName, "NAME0*", "P INDEX (PATIENTS_DCM100010)"},
  };
  dbtest::TQueryDatabase qdb;
  std::vector<std::string> statements;
  for (const Case& c : cases) {
    TDicomDataset id;
    SetText(id, tagSpecificCharacterSet, "ISO_IR 192");
    SetText(id, c.tag, c.value);
    if (c.tag2 != 0) SetText(id, c.tag2, c.value2);
    SetText(id, tagStudyInstanceUID, c.tag == tagStudyInstanceUID ? c.value : "");
    statements.push_back(FindStatement(*qdb.queries, id, c.level));
  }
  // The embedded engine lets one process at a time open the file. The optimizer
  // chooses by the data, so the tables get rows and index statistics first.
  qdb.Release();
  auto filled = qdb.db.Isql(dbtest::PacsFillScript(400, 2, 2));
  ASSERT_EQ(filled.output.find("Statement failed"), std::string::npos) << filled.output;
  for (size_t i = 0; i < statements.size(); ++i) {
    auto result = qdb.db.Isql("set plan on;\nset planonly on;\n" + statements[i] + ";\n");
    std::string plan;
    for (const std::string& line : Split(result.output, '\n'))
      if (line.find("PLAN") != std::string::npos) plan += Trim(line) + "\n";
    const Case& c = cases[i];
    EXPECT_NE(plan.find(c.index), std::string::npos) << TagToHex(c.tag) << "=" << c.value << "\n" << result.output;
    // The outer table of the statement is reached through an index as well.
    if (!c.scanAllowed) {
      EXPECT_EQ(plan.find("NATURAL"), std::string::npos) << TagToHex(c.tag) << "=" << c.value << "\n" << plan;
    }
  }
}

// An exact Patient ID finds the patients first, in a derived table whose branches
// each use their own index (the identifier map's and the Patient ID column's), and
// then reaches PATIENTS by its primary key and the studies by their patient index:
// never an OR of the Patient ID column and the key that no single index serves.
TEST(QueryPlanTest, AnExactPatientIDFindsThePatientsThroughTheirOwnIndexesFirst) {
  dbtest::TQueryDatabase qdb;
  std::vector<std::string> statements;
  for (const char* issuer : {"", "HOSP"}) {
    TDicomDataset id;
    SetText(id, tagSpecificCharacterSet, "ISO_IR 192");
    SetText(id, tagPatientID, "PID1");
    if (*issuer != 0) SetText(id, tagIssuerOfPatientID, issuer);
    SetText(id, tagStudyInstanceUID, "");
    statements.push_back(FindStatement(*qdb.queries, id, qrlStudy));
    // Outside the derived table the patients are named by key alone.
    const std::string statement = LowerCase(statements.back());
    const size_t joined = statement.find(") pk on (pk.patkey = p.id)");
    ASSERT_NE(joined, std::string::npos) << statements.back();
    EXPECT_EQ(statement.find("p.dcm1000", joined), std::string::npos) << statements.back();
  }
  qdb.Release();
  auto filled = qdb.db.Isql(dbtest::PacsFillScript(400, 2, 2));
  ASSERT_EQ(filled.output.find("Statement failed"), std::string::npos) << filled.output;
  for (const std::string& statement : statements) {
    auto result = qdb.db.Isql("set plan on;\nset planonly on;\n" + statement + ";\n");
    std::string plan;
    for (const std::string& line : Split(result.output, '\n'))
      if (line.find("PLAN") != std::string::npos) plan += Trim(line) + "\n";
    EXPECT_NE(plan.find("PK PIM INDEX (IDX_PATIENTIDMAP"), std::string::npos) << result.output;
    EXPECT_NE(plan.find("PK P INDEX (IDX_PATIENTS2)"), std::string::npos) << result.output;
    EXPECT_NE(plan.find("P INDEX (RDB$PRIMARY"), std::string::npos) << result.output;
    EXPECT_NE(plan.find("ST INDEX (IDX_STUDY"), std::string::npos) << result.output;
    EXPECT_EQ(plan.find("NATURAL"), std::string::npos) << plan;
  }
}

// Every stored image looks its instance up twice (the duplicate check before, the
// consistency check after the insert). Both must reach the row through the SOP
// Instance UID's index alone, in a new database (whose index statistics say
// nothing) as well as after the statistics were computed: the series UID's index
// holds one equal key per instance of the series, and walking it would make every
// image of a large series slower than the one before.
TEST(QueryPlanTest, InstanceLookupsOfEveryStoreUseTheSOPInstanceIndexAlone) {
  dbtest::TQueryDatabase qdb;
  qdb.Release();
  auto filled = qdb.db.Isql(dbtest::PacsFillScript(2, 1, 1500, /*statistics=*/false));
  ASSERT_EQ(filled.output.find("Statement failed"), std::string::npos) << filled.output;
  for (bool statistics : {false, true}) {
    if (statistics) qdb.db.Isql("EXECUTE PROCEDURE MAINTENANCE_SELECTIVITY;\nCOMMIT;\n");
    for (const char* sql : {InstanceExistsSQL, InstanceURLSQL}) {
      auto result = qdb.db.Isql("set plan on;\nset planonly on;\n" + ConvertNamedParams(sql) + ";\n");
      std::string plan;
      for (const std::string& line : Split(result.output, '\n'))
        if (line.find("PLAN") != std::string::npos) plan += Trim(line) + "\n";
      SCOPED_TRACE(std::string(statistics ? "with" : "without") + " statistics: " + sql + "\n" + result.output);
      EXPECT_NE(plan.find("INDEX (IDX_DICOMINSTAN3)"), std::string::npos);
      EXPECT_EQ(plan.find("IDX_DICOMINSTAN2"), std::string::npos);
      EXPECT_EQ(plan.find("NATURAL"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace vexo
