// One patient filed under thousands of identifiers (every stored object carried the
// same Other Patient IDs) with hundreds of studies: a study-level query reads the
// identifier map once for the patient, and each answer lists a bounded number of them.
#include <gtest/gtest.h>

#include <algorithm>

#include "db/PacsQuery.h"
#include "dicom/DicomTags.h"
#include "dicom/SequenceElement.h"
#include "testkit/db/DicomQueryTestSupport.h"
#include "testkit/db/PacsFillScript.h"

namespace vexo {
namespace {

using dbtest::ItemOf;
using dbtest::SetText;
using dbtest::Text;

constexpr int kIdentifiers = 3000;
constexpr int kStudies = 300;

// The reads of a query, counted: statements on the identifier map, and every
// character of every value the statements hand back (what the query holds in memory
// before it builds its answers).
class TCountingQueryDB : public TDicomQueryDB {
 public:
  explicit TCountingQueryDB(TDicomQueryDB& inner) : inner_(inner) {}
  std::unique_ptr<TRepDataset> CreateDataset(const std::string& table) override {
    return inner_.CreateDataset(table);
  }
  std::unique_ptr<TBaseDataList> SelectDatasets(const std::string& sql, const TQueryParams& params,
                                                int maxCount) override {
    auto rows = inner_.SelectDatasets(sql, params, maxCount);
    if (sql.find("PATIENTIDMAP") != std::string::npos) ++mapStatements;
    for (size_t r = 0; r < rows->Count(); ++r)
      for (size_t c = 0; c < rows->GetItem(r).Count(); ++c) characters += rows->GetItem(r).GetItem(c).GetAsString().size();
    return rows;
  }
  int mapStatements = 0;
  size_t characters = 0;

 private:
  TDicomQueryDB& inner_;
};

TEST(ManyPatientIDsTest, StudyQueryReadsTheMapOnceAndListsABoundedNumber) {
  dbtest::TQueryDatabase qdb;
  // The embedded engine lets one process at a time open the file: isql fills it first.
  qdb.Release();
  auto filled = qdb.db.Isql(dbtest::ManyIdentifiersFillScript(kIdentifiers, kStudies));
  ASSERT_EQ(filled.output.find("Statement failed"), std::string::npos) << filled.output;
  TDBConnectionQueue pool;
  pool.SetDatabaseName(qdb.db.params.database);
  pool.SetUserName("SYSDBA");
  pool.SetActive(true);
  TPoolDicomQueryDB queries(pool);

  constexpr int kListed = TDicomDBQuery::kMaxListedPatientIDs;
  struct {
    const char* what;
    uint32_t otherIDsKey;
  } cases[] = {{"Other Patient IDs", tagOtherPatientIDs}, {"Other Patient IDs Sequence", tagOtherPatientIDsSequence}};
  for (const auto& c : cases) {
    TDicomDataset id;
    SetText(id, tagQueryRetrieveLevel, "STUDY");
    SetText(id, tagPatientName, "");
    SetText(id, tagPatientID, "");
    SetText(id, tagStudyInstanceUID, "");
    if (c.otherIDsKey == tagOtherPatientIDs)
      SetText(id, tagOtherPatientIDs, "");
    else
      SetText(ItemOf(id, tagOtherPatientIDsSequence), tagPatientID, "");
    TCountingQueryDB counting(queries);
    TDicomDBQuery query;
    auto results = query.FindDicom(counting, id, 0, qrlStudy, "VEXO", "", {}, true, kDicomQueryRowCap);
    ASSERT_EQ(results->GetCount(), kStudies) << c.what;
    EXPECT_EQ(counting.mapStatements, 1) << c.what << ": the map is read once for the one patient";
    // What the statements handed back: the study rows' own columns and the patient's
    // map rows once, far below a listing of thousands of identifiers per row.
    const size_t perRow = 200, perIdentifier = 40;
    EXPECT_LT(counting.characters, kStudies * perRow + kIdentifiers * perIdentifier) << c.what;
    for (int i = 0; i < results->GetCount(); ++i) {
      TDicomDataset& r = *results->GetItem(i);
      EXPECT_EQ(Text(r, tagPatientID), "PID0") << c.what;
      if (c.otherIDsKey == tagOtherPatientIDs) {
        TDataElement* others = r.FindElement(tagOtherPatientIDs);
        ASSERT_NE(others, nullptr) << c.what;
        ASSERT_EQ(others->GetCount(), kListed - 1) << c.what;
        EXPECT_EQ(others->GetAsString(0), "OTHER1") << c.what;
      } else {
        auto* seq = dynamic_cast<TSequenceDataElement*>(r.FindElement(tagOtherPatientIDsSequence));
        ASSERT_NE(seq, nullptr) << c.what;
        ASSERT_EQ(seq->Items.size(), static_cast<size_t>(kListed - 1)) << c.what;
        EXPECT_EQ(Text(*seq->Items[0], tagPatientID), "OTHER1") << c.what;
        EXPECT_EQ(Text(*seq->Items[0], tagIssuerOfPatientID), "ISSUER1") << c.what;
      }
    }
  }
}

}  // namespace
}  // namespace vexo
