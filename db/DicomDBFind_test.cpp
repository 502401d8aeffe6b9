/*
 * Runs query identifiers through the finders and checks the SQL text, the bound values and the
 * answers that come back. The first fixture mostly compares statements of the single-table finders
 * without running them. The second stores a small fixed set of patients, studies, series and files
 * before each test and queries it with TDicomDBQuery, as data sets for finds and as plain rows for
 * retrieves. Its expected lists all rest on those stored objects, so changing a name, date or
 * modality there changes many results. Tests that build a TDicomDBQuery statement directly set its
 * DB first and pass an empty parameter list.
 */
#include "db/DicomDBFind.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "testkit/db/DicomQueryTestSupport.h"
#include "db/PacsQuery.h"
#include "db/RisQuery.h"
#include "dicom/DicomTags.h"

namespace vexo {
namespace {

using dbtest::ItemOf;
using dbtest::SetText;
using dbtest::Text;
using dbtest::Values;

// Only bars are added here: the numbers in expected texts such as "0=D|1=D%E" are part of the
// parameters themselves, which pair a placeholder's number with its value. An empty list gives an
// empty string, the expected text where nothing is bound.
std::string Joined(const TQueryParams& params) {
  std::string s;
  for (const std::string& p : params) s += (s.empty() ? "" : "|") + p;
  return s;
}

// The finders take their connection from qdb.queries, so qdb has to outlive every finder a test
// creates.
class MatchingTest : public ::testing::Test {
 protected:
  dbtest::TQueryDatabase qdb;
};

// The SQL of single-table identifiers: one key each, the table chosen for its column.
TEST_F(MatchingTest, KeysBecomeConditionsWithBoundValues) {
  // Patient Name is checked against 68 characters. kName69 is one too long, and so is the fixed
  // prefix of kName69Star. kStar68 is also 69 characters, but its asterisk can stand for nothing,
  // so a name of 68 characters still matches. These strings must stay alive as long as the table
  // below, which keeps pointers into them.
  const std::string kName69(69, 'A'), kName69Star = kName69 + "*", kStar68 = "*" + kName69.substr(1),
                    kLike68 = "0=%" + kName69.substr(1);
  // One key and the statement it must give: where starts with its own blank, so an empty text
  // means no where clause at all, and params is in the form Joined returns.
  struct Case {
    const char* table;
    uint32_t tag;
    const char* value;
    const char* where;
    const char* params;
  };
  // The wild card rows show when LIKE is needed. "DOE*" is fully covered by its prefix and binds
  // one value. "D*E" binds the prefix D and then the pattern D%E, because text follows the
  // asterisk. "*OE?" has no fixed prefix, so only LIKE remains. In "A_%?*" the prefix stays A_% as
  // typed, while the pattern escapes both characters and turns ? into _ and * into %.
  const Case cases[] = {
      {"patients", tagPatientName, "DOE", " where p.dcm100010 = :0", "0=DOE"},
      {"patients", tagPatientName, "DOE*", " where p.dcm100010 starting with :0", "0=DOE"},
      {"patients", tagPatientName, "D*E", " where (p.dcm100010 starting with :0 and p.dcm100010 like :1 escape '\\')",
       "0=D|1=D%E"},
      {"patients", tagPatientName, "O'B*", " where p.dcm100010 starting with :0", "0=O'B"},
      {"patients", tagPatientName, "*OE?", " where p.dcm100010 like :0 escape '\\'", "0=%OE_"},
      {"patients", tagPatientName, "DO?*", " where (p.dcm100010 starting with :0 and p.dcm100010 like :1 escape '\\')",
       "0=DO|1=DO_%"},
      // "%", "_" and the escape character match only themselves; the prefix is literal text.
      {"patients", tagPatientName, "%*", " where p.dcm100010 starting with :0", "0=%"},
      {"patients", tagPatientName, "*%*", " where p.dcm100010 like :0 escape '\\'", "0=%\\%%"},
      {"patients", tagPatientName, "A_%?*", " where (p.dcm100010 starting with :0 and p.dcm100010 like :1 escape '\\')",
       "0=A_%|1=A\\_\\%_%"},
      // Longer than the column (68 characters): no stored value can match, nothing is bound.
      {"patients", tagPatientName, kName69.c_str(), " where (1 = 0)", ""},
      {"patients", tagPatientName, kName69Star.c_str(), " where (1 = 0)", ""},
      // A pattern longer than the column that shorter names still match is bound at its own length.
      {"patients", tagPatientName, kStar68.c_str(),
       " where p.dcm100010 like cast(:0 as varchar(69) character set utf8) escape '\\'", kLike68.c_str()},
      {"patients", tagPatientName, "*", "", ""},  // universal
      {"patients", tagPatientName, "", "", ""},
      {"patients", tagPatientWeight, "50\\80", " where (p.dcm101030 >= :0 and p.dcm101030 <= :1)", "0=50|1=80"},
      {"visit", tagAdmittingDate, "20200101-20200131",
       " where (v.dcm380020 >= :0 and v.dcm380020 <= :1)", "0=2020-01-01 00:00:00|1=2020-01-31 00:00:00"},
      {"visit", tagAdmittingDate, "-20200131", " where v.dcm380020 <= :0", "0=2020-01-31 00:00:00"},
      {"visit", tagAdmittingDate, "20200101-", " where v.dcm380020 >= :0", "0=2020-01-01 00:00:00"},
      {"visit", tagAdmittingDate, "20200115", " where v.dcm380020 = :0", "0=2020-01-15 00:00:00"},
      {"RequesProced", tagStudyInstanceUID, "1.2\\1.3\\1.4",
       " where (rp.dcm20000D = :0 or rp.dcm20000D = :1 or rp.dcm20000D = :2)", "0=1.2|1=1.3|2=1.4"},
      {"hanginprotoc", tagHangingProtocolName, "CHEST*", " where hp.dcm720002 starting with :0", "0=CHEST"},
  };
  for (const Case& c : cases) {
    TDicomDataset id;
    // Declared as UTF-8. The character set element yields no condition of its own, as the exact
    // comparison of the statement below shows.
    SetText(id, tagSpecificCharacterSet, "ISO_IR 192");
    SetText(id, c.tag, c.value);
    // Each finder brings its own table, alias and column map, and BuildSQLStatment and TableAlias
    // are reached through the shared base class.
    std::unique_ptr<TDicomDBSingleTableFind> finder;
    std::string table = c.table;
    if (table == "patients") finder = std::make_unique<TDicomDBPatientsFind>(*qdb.queries);
    else if (table == "visit") finder = std::make_unique<TDicomDBVisitFind>(*qdb.queries);
    else if (table == "RequesProced") finder = std::make_unique<TDicomDBReqProcedureFind>(*qdb.queries);
    else finder = std::make_unique<TDicomDBHangProtFind>(*qdb.queries);
    std::string sql;
    TQueryParams params;
    // True is also expected for universal keys and for values too long for the column: the first
    // give no condition, the second one that no row meets. False is kept for a key without a
    // column.
    EXPECT_TRUE(finder->BuildSQLStatment(id, sql, params)) << c.value;
    // The whole statement is compared, so an extra condition, a changed bracket or a stray blank
    // fails the case.
    EXPECT_EQ(sql, "select * from " + table + " " + finder->TableAlias + c.where) << c.value;
    EXPECT_EQ(Joined(params), c.params) << c.value;
  }
}

// Keys inside a sequence item map to columns named after both tags: Modality (0008,0060) within
// (0040,0100) becomes dcm400100_080060, with the first two digits of each group left out.
TEST_F(MatchingTest, SequencesMatchOnNestedColumnsAndUnknownKeysMatchNothing) {
  TDicomDBSchProStepFind steps(*qdb.queries);
  TDicomDataset id;
  TDicomDataset& item = ItemOf(id, tagScheduledProcedureStepSequence);
  SetText(item, tagModality, "CT");
  SetText(item, tagScheduledProcedureStepStartDate, "20200101-20200102");
  // Without a value it adds neither a condition nor a parameter, so the placeholders still run
  // from :0 to :2 without a gap.
  SetText(item, tagScheduledStationAETitle, "");  // return key
  std::string sql;
  TQueryParams params;
  EXPECT_TRUE(steps.BuildSQLStatment(id, sql, params));
  EXPECT_EQ(sql,
            "select * from ScheProcStep sps where sps.dcm400100_080060 = :0 and (sps.dcm400100_400002 >= :1 and "
            "sps.dcm400100_400002 <= :2)");
  EXPECT_EQ(Joined(params), "0=CT|1=2020-01-01 00:00:00|2=2020-01-02 00:00:00");

  // A sequence without an item holds no keys to match, so the statement has no where clause and
  // selects every row.
  TDicomDataset empty;
  empty.AddElement(std::make_unique<TSequenceDataElement>(tagScheduledProcedureStepSequence, VR_SQ));
  // Conditions append their values to params, so the list is emptied before it is used again; sql
  // is simply replaced.
  params.clear();
  EXPECT_TRUE(steps.BuildSQLStatment(empty, sql, params));
  EXPECT_EQ(sql, "select * from ScheProcStep sps");

  // A key the table has no column for: nothing matches, and no statement fails.
  TDicomDBHangProtFind protocols(*qdb.queries);
  TDicomDataset unknown;
  SetText(unknown, tagPatientName, "DOE");
  params.clear();
  // The refusal must reach the callers as an empty list and not as a null pointer: both finders'
  // results are dereferenced straight away below.
  EXPECT_FALSE(protocols.BuildSQLStatment(unknown, sql, params));
  EXPECT_EQ(protocols.FindDicom(unknown)->GetCount(), 0);
  EXPECT_EQ(protocols.FindDB(unknown)->Count(), 0u);
}

// The order text goes into the statement as SQL and cannot be a bound parameter, so its form is
// checked strictly. The check needs no database, which is why a bare TDicomDBBasicFind is enough.
TEST(MatchingSortTest, SortOrdersAreColumnsWithDirectionsOnly) {
  TDicomDBBasicFind finder;
  // The blank at the end is dropped from the stored order, and each of the two columns keeps its
  // own direction.
  EXPECT_TRUE(finder.SetOrderBy("se.dcm080021 desc, se.dcm080031 desc "));
  EXPECT_EQ(finder.OrderBy(), "se.dcm080021 desc, se.dcm080031 desc");
  // A column without an alias is accepted too. It also leaves an order set, which the first
  // refused text below has to clear.
  EXPECT_TRUE(finder.SetOrderBy("dcm100010"));
  // Each text breaks the form in another way: a second statement, a column number, a subquery, a
  // word after the direction, a name of three parts, a comment, and a comma with no column after
  // it.
  for (const char* bad : {"dcm100010; drop table patients", "1", "(select 1)", "p.dcm100010 desc nulls", "a.b.c",
                          "p.dcm100010 -- x", "p.dcm100010,"}) {
    EXPECT_FALSE(finder.SetOrderBy(bad)) << bad;
    // A refusal clears the earlier order instead of keeping it, so a caller that ignores the
    // result runs an unsorted query and not one sorted by an old key.
    EXPECT_EQ(finder.OrderBy(), "") << bad;
  }
}

// ---------------------------------------------------------------------------
// The PACS tables with five patients' studies.

struct TObject {
  // One entry stands for one stored file, so the patient, study and series values repeat for files
  // that belong together.
  const char* patientName;
  const char* patientID;
  const char* study;
  const char* studyDate;
  const char* accession;
  const char* series;
  const char* modality;
  const char* seriesDate;
  const char* sop;
};

// Stores seven files in six series and five studies of four patients. Each test works on a freshly
// filled fixture, so it may change rows without disturbing the others.
class PacsQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const TObject objects[] = {
        {"DOE^JOHN", "PID1", "S1", "20200110", "A1", "SE1", "CT", "20200110", "I1"},
        {"DOE^JOHN", "PID1", "S1", "20200110", "A1", "SE1", "CT", "20200110", "I2"},
        {"DOE^JOHN", "PID1", "S1", "20200110", "A1", "SE2", "MR", "20200111", "I3"},
        {"DOE^JOHN", "PID1", "S2", "20200215", "A2", "SE3", "CT", "20200215", "I4"},
        {"DOE^JANE", "PID2", "S3", "20200120", "A3", "SE4", "US", "20200120", "I5"},
        {"SMITH^ANNA", "PID3", "S4", "20191231", "A4", "SE5", "CT", "20191231", "I6"},
        {"M\xc3\xbcller^Hans", "PID4", "S5", "20180101", "A5", "SE6", "OT", "20180101", "I7"},
    };
    // Holds patient IDs, study UIDs and series UIDs together. This works only because the three
    // kinds never share a value here (PID1, S1, SE1); a new object has to keep them distinct, or a
    // row would be left out.
    std::set<std::string> stored;
    for (const TObject& o : objects) {
      TDicomDataset ds;
      SetText(ds, tagSpecificCharacterSet, "ISO_IR 192");
      SetText(ds, tagPatientName, o.patientName);
      SetText(ds, tagPatientID, o.patientID);
      SetText(ds, tagStudyInstanceUID, o.study);
      SetText(ds, tagStudyDate, o.studyDate);
      SetText(ds, tagAccessionNumber, o.accession);
      SetText(ds, tagSeriesInstanceUID, o.series);
      SetText(ds, tagModality, o.modality);
      SetText(ds, tagSeriesDate, o.seriesDate);
      SetText(ds, tagSOPInstanceUID, o.sop);
      // All files share one SOP class, so a SOP Classes in Study key that lists it finds all five
      // studies.
      SetText(ds, tagSOPClassUID, "1.2.840.10008.5.1.4.1.1.2");
      TPacsDatasetDBMap map(*qdb.queries);
      // Splits the data set into one row for each of the patient, study, series and instance
      // tables. The columns that do not come from DICOM elements are filled in below before each
      // insert.
      ASSERT_TRUE(map.DatasetToDB(ds));
      map.ResetCounters();
      if (!stored.count(o.patientID)) {
        // The server's own id differs from the Patient ID on purpose: a query that confused the
        // two would find nothing or answer with the wrong one.
        map.PatientDataset->FieldByName("id")->SetAsString(std::string("SP-") + o.patientID);
        qdb.Insert(*map.PatientDataset);
        qdb.MapPatientID(std::string("SP-") + o.patientID, o.patientID);
        stored.insert(o.patientID);
      }
      if (!stored.count(o.study)) {
        // The link that the finders' join follows (st.SERVERPATID = p.id). It must equal the id
        // given to the patient row above.
        map.StudyDataset->FieldByName("serverpatid")->SetAsString(std::string("SP-") + o.patientID);
        qdb.Insert(*map.StudyDataset);
        stored.insert(o.study);
      }
      if (!stored.count(o.series)) {
        // The slash at the end matters: a retrieve joins this path and the file name, so
        // /store/SE2/ and I3.dcm give /store/SE2/I3.dcm.
        map.SeriesDataset->FieldByName("urlpath")->SetAsString(std::string("/store/") + o.series + "/");
        map.SeriesDataset->FieldByName("preview")->SetAsString("preview.jpg");
        qdb.Insert(*map.SeriesDataset);
        stored.insert(o.series);
      }
      map.InstanceDataset->FieldByName("filename")->SetAsString(std::string(o.sop) + ".dcm");
      // Outside the checks above, because every object is a file of its own: S1 gets one study
      // row, two series rows and three instance rows.
      qdb.Insert(*map.InstanceDataset);
    }
    // Gives PID3 a second identifier under another issuer, which the tests of mapped and other
    // Patient IDs rely on.
    qdb.MapPatientID("SP-PID3", "ALT3", "OTHER");
  }

  // Runs a find with the row cap and "VEXO" as the retrieve AE title, which comes back in answers
  // that ask for it. A caller passes its own finder to set the order or the paging first. Rules
  // have an effect only when fullRead is false, so the defaults show every study.
  std::unique_ptr<TDatasetList> Find(TDicomDataset& id, TQRLevel level, TDicomDBQuery* finder = nullptr,
                                     const std::vector<std::string>& rules = {}, bool fullRead = true) {
    TDicomDBQuery own;
    TDicomDBQuery& q = finder != nullptr ? *finder : own;
    return q.FindDicom(*qdb.queries, id, 0, level, "VEXO", "", rules, fullRead, kDicomQueryRowCap);
  }

  dbtest::TQueryDatabase qdb;
};

// The selected columns follow the identifier's elements in tag order after p.id, which always
// comes first. Query/Retrieve Level and the character set have no column and do not appear in the
// statement.
TEST_F(PacsQueryTest, StudyLevelSqlSelectsTheIdentifiersColumnsAndMatchesOnIndexedForms) {
  TDicomDataset id;
  SetText(id, tagSpecificCharacterSet, "ISO_IR 192");
  SetText(id, tagStudyDate, "20200101-20200131");
  SetText(id, tagQueryRetrieveLevel, "STUDY");
  SetText(id, tagModalitiesInStudy, "CT");
  SetText(id, tagPatientName, "DOE*");
  SetText(id, tagStudyInstanceUID, "");
  SetText(id, tagNumberOfStudyRelatedInstances, "");
  TDicomDBQuery query;
  // Find hands the database over as an argument; a direct call of BuildSQLStatment does not, so
  // the member is set by hand.
  query.DB = qdb.queries.get();
  std::string sql;
  TQueryParams params;
  // No limit was set, so the row cap becomes FIRST 16384. Modalities in Study appears twice: as a
  // subquery that lists a study's modalities for the answer, and as an EXISTS on the series for
  // the match.
  query.BuildSQLStatment(id, qrFind, qrlStudy, {}, true, sql, params, kDicomQueryRowCap);
  EXPECT_EQ(sql,
            "SELECT FIRST 16384 p.id, st.dcm080020, (SELECT List(DISTINCT "
            "ser.dcm080060, '\\') from DICOMSERIES ser where ser.dcm20000D = st.dcm20000D) as dcm080061, "
            "p.dcm100010, st.dcm20000D, st.dcm201208 FROM STUDY st inner join PATIENTS p on (st.SERVERPATID = p.id) "
            "where (st.dcm080020 >= :0 and st.dcm080020 <= :1) and EXISTS (select * from DICOMSERIES ser where "
            "ser.dcm20000D = st.dcm20000D and ser.dcm080060 = :2) and p.dcm100010 starting with :3");
  EXPECT_EQ(Joined(params), "0=2020-01-01 00:00:00|1=2020-01-31 00:00:00|2=CT|3=DOE");
  // Positions count from zero: p.id is 0, the study date 1 and the modality list 2.
  EXPECT_EQ(query.ColumnIndexMap.at("00080061"), 2);

  // Only S1 meets all three keys: S2 is from February, S3 has no CT series, and S4 is from 2019
  // with another patient name.
  auto results = Find(id, qrlStudy);
  ASSERT_EQ(results->GetCount(), 1);
  TDicomDataset& r = *results->GetItem(0);
  EXPECT_EQ(Text(r, tagStudyInstanceUID), "S1");
  EXPECT_EQ(Text(r, tagNumberOfStudyRelatedInstances), "3");
  // The answer lists every modality of the study, not just the CT that was asked for.
  EXPECT_EQ(Text(r, tagModalitiesInStudy), "CT\\MR");
  EXPECT_EQ(Text(r, tagQueryRetrieveLevel), "STUDY");
  EXPECT_EQ(Text(r, tagStudyDate), "2020-01-10");
}

TEST_F(PacsQueryTest, KeysAtEveryLevelFindTheExpectedObjects) {
  // The values of the answer tag are taken from all results and compared as one list joined by
  // commas; an empty expected text means no match.
  struct Case {
    TQRLevel level;
    uint32_t tag;
    const char* value;
    uint32_t answer;  // the tag whose values are compared
    const char* expected;
    // Zero means that the case has a single key, so most rows leave out the last two fields.
    uint32_t tag2 = 0;  // a second key
    const char* value2 = "";
  };
  // Modalities in Study selects whole studies at any level. At series level "US\\MR" also gives
  // SE1, a CT series, because its study S1 contains the MR series SE2. With a second key both must
  // hold: "US\\MR" alone finds S1 and S3, and adding the date 20200110 leaves S1.
  const Case cases[] = {
      {qrlStudy, tagPatientID, "PID1", tagStudyInstanceUID, "S1,S2"},
      {qrlStudy, tagPatientID, "NOBODY", tagStudyInstanceUID, ""},
      {qrlStudy, tagPatientID, "PID*", tagStudyInstanceUID, "S1,S2,S3,S4,S5"},
      {qrlStudy, tagPatientName, "doe*", tagStudyInstanceUID, "S1,S2,S3"},  // case-insensitive column
      {qrlStudy, tagPatientName, "*ANNA", tagStudyInstanceUID, "S4"},
      {qrlStudy, tagPatientName, "D?E^J*N*", tagStudyInstanceUID, "S1,S2,S3"},
      {qrlStudy, tagStudyDate, "20200101-20200131", tagStudyInstanceUID, "S1,S3"},
      {qrlStudy, tagStudyDate, "-20191231", tagStudyInstanceUID, "S4,S5"},
      {qrlStudy, tagStudyDate, "20200201-", tagStudyInstanceUID, "S2"},
      {qrlStudy, tagAccessionNumber, "A3", tagStudyInstanceUID, "S3"},
      {qrlStudy, tagStudyInstanceUID, "S1\\S3", tagStudyInstanceUID, "S1,S3"},
      {qrlStudy, tagModalitiesInStudy, "MR", tagStudyInstanceUID, "S1"},
      // Modalities and SOP classes in study: any listed value, wild cards as for other keys.
      {qrlStudy, tagModalitiesInStudy, "US\\MR", tagStudyInstanceUID, "S1,S3"},
      {qrlStudy, tagModalitiesInStudy, "PX\\C*", tagStudyInstanceUID, "S1,S2,S4"},
      {qrlStudy, tagModalitiesInStudy, "M?", tagStudyInstanceUID, "S1"},
      {qrlStudy, tagModalitiesInStudy, "*T", tagStudyInstanceUID, "S1,S2,S4,S5"},
      {qrlStudy, tagModalitiesInStudy, "*", tagStudyInstanceUID, "S1,S2,S3,S4,S5"},
      {qrlStudy, tagModalitiesInStudy, "US\\MR", tagStudyInstanceUID, "S1", tagStudyDate, "20200110"},
      {qrlStudy, tagModalitiesInStudy, "US\\MR", tagStudyInstanceUID, "S3", tagPatientName, "DOE^JANE"},
      {qrlStudy, tagModalitiesInStudy, "PX\\*", tagStudyInstanceUID, "S3", tagPatientName, "DOE^JANE"},
      {qrlSeries, tagModalitiesInStudy, "US\\MR", tagSeriesInstanceUID, "SE1,SE2,SE4"},
      {qrlObjectInstance, tagModalitiesInStudy, "U?", tagSOPInstanceUID, "I5"},
      {qrlPatient, tagModalitiesInStudy, "US\\MR", tagPatientID, "PID1,PID2"},
      {qrlStudy, tagSOPClassesInStudy, "1.2.9\\1.2.840.10008.5.1.4.1.1.2", tagStudyInstanceUID, "S1,S2,S3,S4,S5"},
      {qrlStudy, tagSOPClassesInStudy, "1.2.9\\1.2.8", tagStudyInstanceUID, ""},
      // Keys of tables the level does not join match through the rows below.
      {qrlStudy, tagModality, "US", tagStudyInstanceUID, "S3"},
      {qrlStudy, tagSOPInstanceUID, "I4", tagStudyInstanceUID, "S2"},
      {qrlPatient, tagPatientName, "DOE*", tagPatientID, "PID1,PID2"},
      {qrlPatient, tagStudyDate, "20200201-", tagPatientID, "PID1"},
      {qrlPatient, tagModalitiesInStudy, "CT", tagPatientID, "PID1,PID3"},
      {qrlPatient, tagSeriesInstanceUID, "SE4", tagPatientID, "PID2"},
      {qrlSeries, tagModality, "CT", tagSeriesInstanceUID, "SE1,SE3,SE5"},
      {qrlSeries, tagStudyInstanceUID, "S1", tagSeriesInstanceUID, "SE1,SE2"},
      {qrlSeries, tagSOPInstanceUID, "I3", tagSeriesInstanceUID, "SE2"},
      {qrlObjectInstance, tagSeriesInstanceUID, "SE1", tagSOPInstanceUID, "I1,I2"},
      {qrlObjectInstance, tagPatientID, "PID3", tagSOPInstanceUID, "I6"},
  };
  for (const Case& c : cases) {
    TDicomDataset id;
    SetText(id, tagSpecificCharacterSet, "ISO_IR 192");
    SetText(id, c.tag, c.value);
    if (c.tag2 != 0) SetText(id, c.tag2, c.value2);
    // An answer holds only the elements the identifier asks for, so the compared tag is added as a
    // return key unless it is already the key being matched.
    if (id.FindElement(c.answer) == nullptr) SetText(id, c.answer, "");
    if (c.answer == tagPatientID) SetText(id, tagPatientID, id.FindElement(tagPatientID)->GetCount() ? c.value : "");
    auto results = Find(id, c.level);
    EXPECT_EQ(Values(*results, c.answer), c.expected) << QRLevelNames[c.level] << " " << TagToHex(c.tag) << "="
                                                      << c.value << " " << c.value2;
  }
}

TEST_F(PacsQueryTest, PagingAccessRulesAndResultFilling) {
  TDicomDataset id;
  SetText(id, tagStudyInstanceUID, "");
  SetText(id, tagStudyDate, "");
  TDicomDBQuery paged;
  // Paging needs a fixed order. By study date the studies run S5, S4, S1, S3, S2, so skipping one
  // and taking two gives S4 and S1.
  ASSERT_TRUE(paged.SetOrderBy("st.dcm080020"));
  paged.SetLimit(2);
  paged.SetOffset(1);
  auto page = Find(id, qrlStudy, &paged);
  ASSERT_EQ(page->GetCount(), 2);
  EXPECT_EQ(Text(*page->GetItem(0), tagStudyInstanceUID), "S4");
  EXPECT_EQ(Text(*page->GetItem(1), tagStudyInstanceUID), "S1");
  std::string sql;
  TQueryParams params;
  paged.DB = qdb.queries.get();
  // The limit of 2 is smaller than the row cap and takes its place in FIRST; the offset becomes
  // SKIP.
  paged.BuildSQLStatment(id, qrFind, qrlStudy, {}, true, sql, params, kDicomQueryRowCap);
  EXPECT_EQ(sql.rfind("SELECT FIRST 2 SKIP 1 p.id, ", 0), 0u);
  EXPECT_TRUE(EndsWith(sql, " order by st.dcm080020")) << sql;

  // Access rules: administrator-written conditions, or'ed, unless full read.
  const std::vector<std::string> rules{"st.dcm080050 = 'A1'", "st.dcm080050 = 'A3'"};
  // The first rule admits accession number A1 and the second A3, which are S1 and S3. With full
  // read, on the next line, the same rules are ignored.
  EXPECT_EQ(Values(*Find(id, qrlStudy, nullptr, rules, false), tagStudyInstanceUID), "S1,S3");
  EXPECT_EQ(Values(*Find(id, qrlStudy, nullptr, rules, true), tagStudyInstanceUID), "S1,S2,S3,S4,S5");
  TDicomDBQuery ruled;
  ruled.DB = qdb.queries.get();
  params.clear();
  ruled.BuildSQLStatment(id, qrFind, qrlStudy, rules, false, sql, params, kDicomQueryRowCap);
  // The brackets around the whole group keep the OR from reaching past the rules: without them,
  // another condition joined by "and" would bind to one rule only.
  EXPECT_NE(sql.find("where ((st.dcm080050 = 'A1') or (st.dcm080050 = 'A3'))"), std::string::npos) << sql;

  // Patient identifiers come from the identifier map; the private server id and retrieve AE are filled.
  TDicomDataset patient;
  SetText(patient, tagPatientID, "ALT3");
  SetText(patient, tagIssuerOfPatientID, "");
  SetText(patient, tagOtherPatientIDs, "");
  SetText(patient, tagRetrieveAETitle, "");
  SetText(patient, tagServerPatID, "");
  SetText(patient, tagInstanceAvailability, "");
  // ALT3 is mapped to the patient whose own Patient ID is PID3: either finds it.
  for (const char* key : {"ALT3", "PID3"}) {
    SetText(patient, tagPatientID, key);
    auto found = Find(patient, qrlPatient);
    ASSERT_EQ(found->GetCount(), 1) << key;
    TDicomDataset& r = *found->GetItem(0);
    // The answer gives the patient's own identifier even when ALT3 was the key. The issuer is
    // empty because the patient's row has none; OTHER belongs to ALT3, which is listed among the
    // other IDs.
    EXPECT_EQ(Text(r, tagPatientID), "PID3");
    EXPECT_EQ(Text(r, tagIssuerOfPatientID), "");
    EXPECT_EQ(Text(r, tagOtherPatientIDs), "ALT3");
    EXPECT_EQ(Text(r, tagRetrieveAETitle), "VEXO");
    EXPECT_EQ(Text(r, tagServerPatID), "SP-PID3");
    EXPECT_EQ(Text(r, tagInstanceAvailability), "ONLINE");
  }
}

// A server that got a patient's identifier map from a replication peer holds its rows
// in the order they arrived, here another identifier's row first: the answers still
// give the patient's own Patient ID and issuer (those of its row), the others after it,
// and keep it when the identifiers listed before it are more than an answer lists.
TEST_F(PacsQueryTest, APatientIsAnsweredByItsOwnIdentifierWhateverOrderItsMapRowsHave) {
  constexpr int kListed = TDicomDBQuery::kMaxListedPatientIDs;
  // The first patient has few enough identifiers to list them all; the second has more foreign
  // ones than the list holds, so its own identifier lies beyond the cut.
  const struct {
    const char* patient;
    int othersFirst;  // identifiers mapped before the own one
  } cases[] = {{"PID8", 1}, {"PID9", kListed + 2}};
  for (const auto& c : cases) {
    const std::string pid = c.patient, sp = "SP-" + pid;
    qdb.Exec("insert into PATIENTS (ID, DCM100010, DCM100020, DCM100021) values ('" + sp + "', 'ORDER^" + pid +
             "', '" + pid + "', 'HOSP')");
    for (int i = 1; i <= c.othersFirst; ++i) qdb.MapPatientID(sp, "X" + std::to_string(i), "OTHER");
    // Mapped last on purpose, so that an answer which simply took the first map row would give X1
    // and fail.
    qdb.MapPatientID(sp, pid, "HOSP");
    for (TQRLevel level : {qrlPatient, qrlStudy}) {
      SCOPED_TRACE(pid + " at " + std::string(QRLevelNames[level]));
      TDicomDataset id;
      SetText(id, tagSpecificCharacterSet, "ISO_IR 192");
      SetText(id, tagPatientName, "ORDER^" + pid);
      SetText(id, tagPatientID, "");
      SetText(id, tagIssuerOfPatientID, "");
      SetText(id, tagOtherPatientIDs, "");
      if (level == qrlStudy) {
        // Inserted only for the second round: the patient level is queried while the patient has
        // no study yet.
        qdb.Exec("insert into STUDY (ID, SERVERPATID, DCM20000D) values ('ST-" + pid + "', '" + sp + "', 'S-" + pid +
                 "') ");
        SetText(id, tagStudyInstanceUID, "");
      }
      auto found = Find(id, level);
      ASSERT_EQ(found->GetCount(), 1);
      TDicomDataset& r = *found->GetItem(0);
      EXPECT_EQ(Text(r, tagPatientID), pid);
      EXPECT_EQ(Text(r, tagIssuerOfPatientID), "HOSP");
      const std::vector<std::string> others = Split(Text(r, tagOtherPatientIDs), '\\');
      // The patient's own identifier takes one of the kListed places, which leaves kListed - 1 for
      // the others. PID8 therefore lists its single other identifier, and PID9 lists kListed - 1
      // of its kListed + 2.
      EXPECT_EQ(others.size(), static_cast<size_t>(std::min(c.othersFirst, kListed - 1)));
      EXPECT_EQ(others.front(), "X1");
    }
  }
}

// A Patient ID key names a patient by the row's own identifier (and issuer) or by an
// identifier the map files under it, for finds and retrieves alike.
TEST_F(PacsQueryTest, PatientIDKeysMatchTheOwnIdentifierOrTheMappedOnes) {
  qdb.Exec("delete from PATIENTIDMAP where DICOMHL7PATIENTID = 'PID4'");  // PID4: its own identifier only
  // Gives one patient's own row an issuer, so that a matching and a wrong issuer can both be tried
  // on the row's own identifier.
  qdb.Exec("update PATIENTS set DCM100021 = 'HOSP' where ID = 'SP-PID2'");
  struct Case {
    const char* patientID;
    const char* issuer;  // nullptr: no issuer key
    const char* studies;
    const char* series;  // of the C-MOVE rows
  };
  const Case cases[] = {
      {"ALT3", nullptr, "S4", "SE5"},  // mapped, the row's own ID differs
      {"ALT3", "OTHER", "S4", "SE5"},
      {"ALT3", "", "S4", "SE5"},  // an empty issuer is a return key
      {"ALT3", "WRONG", "", ""},
      {"PID4", nullptr, "S5", "SE6"},  // the row's own ID, not in the map
      {"PID4", "X", "", ""},
      {"PID2", "HOSP", "S3", "SE4"},  // the row's own ID and issuer
      {"PID2", "OTHER", "", ""},
      {"PID1", nullptr, "S1,S2", "SE1,SE2,SE3"},
      {"NOBODY", nullptr, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.patientID) + " issuer " + (c.issuer ? c.issuer : "(none)"));
    TDicomDataset id;
    SetText(id, tagSpecificCharacterSet, "ISO_IR 192");
    SetText(id, tagPatientID, c.patientID);
    // A null pointer leaves the element out, while an empty text adds it without a value. Both
    // must leave the issuer unrestricted.
    if (c.issuer != nullptr) SetText(id, tagIssuerOfPatientID, c.issuer);
    SetText(id, tagStudyInstanceUID, "");
    EXPECT_EQ(Values(*Find(id, qrlStudy), tagStudyInstanceUID), c.studies);
    TDicomDBQuery move;
    // The retrieve builds its own statement from the same identifier, so it is checked separately
    // to pick the same patient as the find.
    auto rows = move.FindDB(*qdb.queries, id, qrMove, qrlStudy, "", {}, true, kDicomQueryRowCap);
    std::set<std::string> series;
    // Column 4 of a retrieve row is the Series Instance UID. There is one row for each file, so
    // the set reduces the two rows of SE1 to one name and also sorts the names for the comparison.
    for (size_t i = 0; i < rows->Count(); ++i) series.insert(rows->GetItem(i).GetItem(4).GetAsString());
    std::string joined;
    for (const std::string& s : series) joined += (joined.empty() ? "" : ",") + s;
    EXPECT_EQ(joined, c.series);
  }
}

// A sequence return key comes back with one item holding the item's keys; a sequence
// key without an item comes back empty.
TEST_F(PacsQueryTest, SequenceReturnKeysComeBackWithOneItem) {
  TDicomDataset id;
  SetText(id, tagSpecificCharacterSet, "ISO_IR 192");
  SetText(id, tagPatientID, "PID3");
  SetText(ItemOf(id, tagReferencedStudySequence), tagReferencedSOPInstanceUID, "");
  SetText(ItemOf(id, tagOtherPatientIDsSequence), tagPatientID, "");
  SetText(ItemOf(id, tagOtherPatientIDsSequence), tagIssuerOfPatientID, "");
  // Has no item, unlike the two sequences above, so the answer must hold the sequence with no
  // items.
  id.AddElement(std::make_unique<TSequenceDataElement>(tagProcedureCodeSequence, VR_SQ));
  SetText(id, tagStudyInstanceUID, "");
  for (TQRLevel level : {qrlPatient, qrlStudy}) {
    auto found = Find(id, level);
    ASSERT_EQ(found->GetCount(), 1) << QRLevelNames[level];
    TDicomDataset& r = *found->GetItem(0);
    auto* referenced = dynamic_cast<TSequenceDataElement*>(r.FindElement(tagReferencedStudySequence));
    ASSERT_NE(referenced, nullptr);
    // No referenced study is stored for this patient, yet the item still comes back with its key
    // present and empty.
    ASSERT_EQ(referenced->Items.size(), 1u) << QRLevelNames[level];
    EXPECT_EQ(Text(*referenced->Items[0], tagReferencedSOPInstanceUID), "");
    auto* others = dynamic_cast<TSequenceDataElement*>(r.FindElement(tagOtherPatientIDsSequence));
    ASSERT_NE(others, nullptr);
    // One item only: PID3 is the patient's own identifier and is not repeated among the others.
    ASSERT_EQ(others->Items.size(), 1u);
    EXPECT_EQ(Text(*others->Items[0], tagPatientID), "ALT3");
    EXPECT_EQ(Text(*others->Items[0], tagIssuerOfPatientID), "OTHER");
    auto* procedures = dynamic_cast<TSequenceDataElement*>(r.FindElement(tagProcedureCodeSequence));
    ASSERT_NE(procedures, nullptr);
    EXPECT_EQ(procedures->Items.size(), 0u);
  }
}

TEST_F(PacsQueryTest, IdentifiersInOtherCharacterSetsMatchInUtf8) {
  TDicomDataset id;
  SetText(id, tagSpecificCharacterSet, "ISO_IR 100");
  // The byte FC is ü in Latin-1, while the stored name holds the two UTF-8 bytes C3 BC. The key
  // must be converted before it is bound, or it would match nothing.
  SetText(id, tagPatientName, "M\xfcller*");  // Latin-1
  SetText(id, tagStudyInstanceUID, "");
  auto results = Find(id, qrlStudy);
  ASSERT_EQ(results->GetCount(), 1);
  // The stored name is converted the other way for the answer, which keeps the character set of
  // the request.
  EXPECT_EQ(Text(*results->GetItem(0), tagPatientName), "M\xfcller^Hans");  // back in Latin-1
  EXPECT_EQ(Text(*results->GetItem(0), tagSpecificCharacterSet), "ISO_IR 100");

  TDicomDBQuery move;
  // The retrieve has to convert the key as well; the one file it finds belongs to the same study.
  auto rows = move.FindDB(*qdb.queries, id, qrMove, qrlStudy, "", {}, true, kDicomQueryRowCap);
  ASSERT_EQ(rows->Count(), 1u);
  EXPECT_EQ(rows->GetItem(0).GetItem(0).GetAsString(), "/store/SE6/I7.dcm");
}

TEST_F(PacsQueryTest, RetrieveListsFilesNewestSeriesFirst) {
  TDicomDataset id;
  SetText(id, tagQueryRetrieveLevel, "STUDY");
  SetText(id, tagStudyInstanceUID, "S1");
  TDicomDBQuery move;
  auto rows = move.FindDB(*qdb.queries, id, qrMove, qrlStudy, "", {}, true, kDicomQueryRowCap);
  ASSERT_EQ(rows->Count(), 3u);
  const TBaseDataset& first = rows->GetItem(0);
  // Callers read these columns by position, as the Patient ID test does with column 4, so their
  // number and order are fixed here along with their names.
  ASSERT_EQ(first.Count(), 6u);
  const char* names[] = {"url", "dcm080016", "preview", "id", "dcm20000e", "dcm080018"};
  for (size_t c = 0; c < 6; ++c) EXPECT_EQ(first.GetItem(c).Name, names[c]);
  EXPECT_EQ(first.GetItem(0).GetAsString(), "/store/SE2/I3.dcm");  // the MR series is a day newer
  EXPECT_EQ(first.GetItem(2).GetAsString(), "/store/SE2/preview.jpg");
  EXPECT_EQ(first.GetItem(3).GetAsString(), "SP-PID1");
  EXPECT_EQ(first.GetItem(4).GetAsString(), "SE2");
  // The two files of SE1 share a series date and have no series time, so the sort does not decide
  // which comes first. The addresses are therefore compared as a set.
  std::set<std::string> urls;
  for (size_t i = 0; i < rows->Count(); ++i) urls.insert(rows->GetItem(i).GetItem(0).GetAsString());
  EXPECT_EQ(urls, (std::set<std::string>{"/store/SE1/I1.dcm", "/store/SE1/I2.dcm", "/store/SE2/I3.dcm"}));
  // No order was set by this test: the retrieve chose its own, newest series date and then time
  // first.
  EXPECT_EQ(move.OrderBy(), "se.dcm080021 desc, se.dcm080031 desc");

  struct Case {
    TQRLevel level;
    uint32_t tag;
    const char* value;
    size_t count;
  };
  // The counts are files, not matching objects. PID1 has four files over two studies. At study
  // level "US\\MR" gives the three files of S1, its CT files included, and the one of S3. An
  // unknown Patient ID gives an empty list.
  for (const Case& c : {Case{qrlPatient, tagPatientID, "PID1", 4}, Case{qrlSeries, tagSeriesInstanceUID, "SE1", 2},
                        Case{qrlObjectInstance, tagSOPInstanceUID, "I5", 1}, Case{qrlStudy, tagPatientID, "X", 0},
                        Case{qrlStudy, tagModalitiesInStudy, "US\\MR", 4}, Case{qrlSeries, tagModalitiesInStudy, "U*", 1}}) {
    TDicomDataset key;
    SetText(key, c.tag, c.value);
    TDicomDBQuery get;
    EXPECT_EQ(get.FindDB(*qdb.queries, key, qrGet, c.level, "", {}, true, kDicomQueryRowCap)->Count(), c.count)
        << c.value;
  }
}

}  // namespace
}  // namespace vexo
