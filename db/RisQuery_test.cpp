/*
 * Tests the worklist query and the single-table finders against a small database filled through
 * the real maps. The fixture stores two patients and three orders that differ in modality, date,
 * visit and episode, and one of them lacks its request, so each join has a case that tells it
 * apart. One test checks finished worklist answers, one the exact SQL and parameters, and the last
 * the finders that read one table. Records are stored in UTF-8, while worklist identifiers ask for
 * Latin-1, so answers must be converted on the way out.
 */
#include "db/RisQuery.h"

#include <gtest/gtest.h>

#include <set>

#include "testkit/db/DicomQueryTestSupport.h"
#include "dicom/DicomTags.h"

namespace vexo {
namespace {

using dbtest::ItemOf;
using dbtest::SetText;
using dbtest::Text;

// Writes a record the way the RIS does: attribute columns through the map, the
// whole data set into "dicomdataset".
template <class TMap>
void Store(dbtest::TQueryDatabase& qdb, TDicomDataset& ds, const std::string& serverPatID = "",
           const std::string& id = "") {
  // Declares the text as UTF-8 before the map and StoredForm read it; the two bytes c3 bc in the
  // patient name are then one letter.
  SetText(ds, tagSpecificCharacterSet, "ISO_IR 192");
  TMap map(*qdb.queries);
  // A failed ASSERT leaves only this helper, not the test that called it.
  ASSERT_TRUE(map.DatasetToDB(ds)) << map.StatusMessage;
  map.Dataset->FieldByName("dicomdataset")->SetAsString(dbtest::StoredForm(ds));
  // Holds the id of the owning patient row, which the worklist join compares with p.id through the
  // request.
  if (!serverPatID.empty()) map.Dataset->FieldByName("serverpatid")->SetAsString(serverPatID);
  if (!id.empty()) map.Dataset->FieldByName("id")->SetAsString(id);
  qdb.Insert(*map.Dataset);
}

class RisQueryTest : public ::testing::Test {
 protected:
  // Order 1 is CT on 10 January 2020 with visit ADM1 and episode EP1. Orders 2 and 3 are MR on 10
  // February, without a stored visit; all three belong to patient SP1.
  void SetUp() override {
    TDicomDataset patient;
    SetText(patient, tagPatientName, "M\xc3\xbcller^Hans");
    SetText(patient, tagPatientID, "PID1");
    Store<TPatientsDatasetDBMap>(qdb, patient, "", "SP1");
    // An exact Patient ID is looked up through the identifier map as well as the patient columns,
    // so the fixture fills both.
    qdb.MapPatientID("SP1", "PID1");
    // This patient has no orders, and serves to show that a search for PID1 does not return every
    // patient.
    TDicomDataset other;
    SetText(other, tagPatientName, "DOE^JANE");
    SetText(other, tagPatientID, "PID2");
    Store<TPatientsDatasetDBMap>(qdb, other, "", "SP2");
    qdb.MapPatientID("SP2", "PID2");

    TDicomDataset episode;
    SetText(episode, tagServiceEpisodeID, "EP1");
    Store<TServiceEpisodeDatasetDBMap>(qdb, episode, "SP1");
    TDicomDataset visit;
    SetText(visit, tagAdmissionID, "ADM1");
    SetText(visit, tagCurrentPatientLocation, "WARD 3");
    SetText(visit, tagAdmittingDate, "20200109");
    Store<TVisitDatasetDBMap>(qdb, visit, "SP1");

    for (int n = 1; n <= 3; ++n) {
      std::string acc = "ACC" + std::to_string(n), rp = "RP" + std::to_string(n);
      if (n != 3) {  // the third step's request is missing
        TDicomDataset request;
        SetText(request, tagAccessionNumber, acc);
        SetText(request, tagServiceEpisodeID, n == 1 ? "EP1" : "");
        Store<TImgServReqDatasetDBMap>(qdb, request, "SP1");
      }
      TDicomDataset procedure;
      SetText(procedure, tagRequestedProcedureID, rp);
      SetText(procedure, tagAccessionNumber, acc);
      // No visit row has ADM-NONE, so order 2 appears in the worklist only because the visit is
      // left joined.
      SetText(procedure, tagAdmissionID, n == 1 ? "ADM1" : "ADM-NONE");
      // Seventy characters exceed the 64 allowed for this attribute, which makes the finder cut
      // the value.
      SetText(procedure, tagRequestedProcedureDescription, n == 1 ? std::string(70, 'D') : "MR KNEE");
      Store<TReqProcedureDatasetDBMap>(qdb, procedure, "SP1");
      TDicomDataset step;
      SetText(step, tagRequestedProcedureID, rp);
      SetText(step, tagAccessionNumber, acc);  // the step's order
      // Differs from the patient row on purpose: an answer with this name would show that the
      // step's data set had won the merge.
      SetText(step, tagPatientName, "WRONG^NAME");
      TDicomDataset& item = ItemOf(step, tagScheduledProcedureStepSequence);
      SetText(item, tagModality, n == 1 ? "CT" : "MR");
      SetText(item, tagScheduledProcedureStepStartDate, n == 1 ? "20200110" : "20200210");
      SetText(item, tagScheduledProcedureStepID, "SPS" + std::to_string(n));
      SetText(item, tagScheduledStationAETitle, "MOD1");
      Store<TSchProStepDatasetDBMap>(qdb, step, "SP1");
    }
  }

  // The empty values ask for attributes to be returned without restricting the match. A test then
  // fills in the keys it wants to search by.
  static std::unique_ptr<TDicomDataset> WorklistIdentifier() {
    auto id = std::make_unique<TDicomDataset>();
    SetText(*id, tagSpecificCharacterSet, "ISO_IR 100");
    SetText(*id, tagAccessionNumber, "");
    SetText(*id, tagPatientName, "");
    SetText(*id, tagPatientID, "");
    SetText(*id, tagAdmissionID, "");
    SetText(*id, tagCurrentPatientLocation, "");
    SetText(*id, tagRequestedProcedureDescription, "");
    SetText(*id, tagRequestedProcedureID, "");
    TDicomDataset& item = ItemOf(*id, tagScheduledProcedureStepSequence);
    SetText(item, tagModality, "");
    SetText(item, tagScheduledProcedureStepStartDate, "");
    SetText(item, tagScheduledProcedureStepID, "");
    return id;
  }

  static TDicomDataset& StepItem(TDicomDataset& ds) {
    auto* seq = dynamic_cast<TSequenceDataElement*>(ds.FindElement(tagScheduledProcedureStepSequence));
    // EXPECT is used because ASSERT needs a function that returns void.
    EXPECT_TRUE(seq != nullptr && !seq->Items.empty());
    return *seq->Items.front();
  }

  dbtest::TQueryDatabase qdb;
};

TEST_F(RisQueryTest, WorklistItemsComeFromTheJoinedDataSets) {
  auto id = WorklistIdentifier();
  // Modality and date range both select step 1 alone; the other two are MR and start in February.
  SetText(ItemOf(*id, tagScheduledProcedureStepSequence), tagModality, "CT");
  SetText(ItemOf(*id, tagScheduledProcedureStepSequence), tagScheduledProcedureStepStartDate, "20200101-20200131");
  TDicomDBMWLFind finder;
  std::unique_ptr<TDatasetList> items = finder.FindDicom(*qdb.queries, *id, {});
  ASSERT_EQ(items->GetCount(), 1);
  TDicomDataset& item = *items->GetItem(0);
  EXPECT_EQ(Text(item, tagSpecificCharacterSet), "ISO_IR 100");
  EXPECT_EQ(Text(item, tagPatientName), "M\xfcller^Hans");  // the patient's value, in Latin-1
  EXPECT_EQ(Text(item, tagAccessionNumber), "ACC1");
  EXPECT_EQ(Text(item, tagAdmissionID), "ADM1");
  EXPECT_EQ(Text(item, tagCurrentPatientLocation), "WARD 3");
  EXPECT_EQ(Text(item, tagRequestedProcedureDescription), std::string(64, 'D'));  // cut to the LO maximum
  EXPECT_EQ(Text(StepItem(item), tagScheduledProcedureStepID), "SPS1");
  EXPECT_EQ(Text(StepItem(item), tagModality), "CT");
  EXPECT_EQ(item.FindElement(tagScheduledStationAETitle), nullptr);  // not asked for

  // Every step of a known patient, the one without visit included; the step whose
  // request is missing is not listed. Excluded tags come back empty.
  auto byPatient = WorklistIdentifier();
  // The exact ID takes the patient join instead of a column condition. Of the three steps of SP1,
  // the third falls out at the inner join with its request, leaving two.
  SetText(*byPatient, tagPatientID, "PID1");
  items = finder.FindDicom(*qdb.queries, *byPatient, {tagAccessionNumber});
  ASSERT_EQ(items->GetCount(), 2);
  std::set<std::string> steps;
  for (int i = 0; i < items->GetCount(); ++i) {
    TDicomDataset& it = *items->GetItem(i);
    steps.insert(Text(StepItem(it), tagScheduledProcedureStepID));
    EXPECT_EQ(Text(it, tagAccessionNumber), "");
    EXPECT_EQ(Text(it, tagPatientID), "PID1");
  }
  EXPECT_EQ(steps, (std::set<std::string>{"SPS1", "SPS2"}));

  // An ID that no patient has must give an empty list, not a search without a patient restriction.
  SetText(*byPatient, tagPatientID, "UNKNOWN");
  EXPECT_EQ(finder.FindDicom(*qdb.queries, *byPatient, {})->GetCount(), 0);
  auto byEpisode = WorklistIdentifier();
  // Only the request of order 1 names EP1, so a key on the episode table narrows the list to one
  // item.
  SetText(*byEpisode, tagServiceEpisodeID, "EP1");
  EXPECT_EQ(finder.FindDicom(*qdb.queries, *byEpisode, {})->GetCount(), 1);
}

// Calls BuildSQLStatment directly, so DB is set by hand and the map is made on first use. The
// sequence item is filled first, yet its conditions come last in the SQL, behind the patient and
// episode keys.
TEST_F(RisQueryTest, WorklistSqlQualifiesKeysByTheirTable) {
  TDicomDataset id;
  SetText(id, tagSpecificCharacterSet, "ISO_IR 192");
  TDicomDataset& item = ItemOf(id, tagScheduledProcedureStepSequence);
  SetText(item, tagModality, "CT");
  SetText(item, tagScheduledProcedureStepStartDate, "20200101-20200131");
  SetText(id, tagServiceEpisodeID, "EP1");
  SetText(id, tagPatientName, "M*");
  SetText(id, tagStudyDescription, "");  // no column in any of the six tables
  TDicomDBMWLFind finder;
  finder.DB = qdb.queries.get();
  std::string sql;
  TQueryParams params;
  finder.BuildSQLStatment(id, sql, params);
  EXPECT_EQ(sql,
            "SELECT p.dcm100010, se.dcm380060, sps.dcm400100_080060, sps.dcm400100_400002, sps.dicomdataset as "
            "spsds, rp.dicomdataset as rpds, isr.dicomdataset as isrds, p.dicomdataset as pds, v.dicomdataset as "
            "vds, se.dicomdataset as seds FROM SCHEPROCSTEP sps inner join REQUESPROCED rp on (rp.dcm080050 = "
            "sps.dcm080050 and rp.dcm401001 = sps.dcm401001) inner join IMAGSERVREQU isr on (isr.dcm080050 = "
            "rp.dcm080050) left join VISIT v on "
            "(v.dcm380010 = rp.dcm380010) inner join PATIENTS p on (p.id = isr.SERVERPATID) left join SERVICEPISOD "
            "se on (se.dcm380060 = isr.dcm380060) where p.dcm100010 starting with :0 and se.dcm380060 = :1 and "
            "sps.dcm400100_080060 = :2 and (sps.dcm400100_400002 >= :3 and sps.dcm400100_400002 <= :4)");
  // The number in front of each value is that of its marker in the SQL. The trailing star of M*
  // turns into a prefix test on M, and the date range becomes two bounds, :3 and :4, each at
  // midnight.
  EXPECT_EQ(params, (TQueryParams{"0=M", "1=EP1", "2=CT", "3=2020-01-01 00:00:00", "4=2020-01-31 00:00:00"}));
}

TEST_F(RisQueryTest, SingleTableFindersAndTheHangingProtocolFinder) {
  TDicomDBPatientsFind patients(*qdb.queries);
  // Makes the finder add the patient's row id to the answers as tagServerPatID. For the visit
  // further down, the same tag carries its serverpatid value, SP1.
  patients.AddRowID = true;
  TDicomDataset id;
  SetText(id, tagPatientID, "PID1");
  SetText(id, tagPatientName, "");
  auto found = patients.FindDicom(id);
  ASSERT_EQ(found->GetCount(), 1);
  EXPECT_EQ(Text(*found->GetItem(0), tagPatientName), "M\xfcller^Hans");  // default repertoire without (0008,0005)
  EXPECT_EQ(Text(*found->GetItem(0), tagServerPatID), "SP1");
  SetText(id, tagPatientID, "NOBODY");
  EXPECT_EQ(patients.FindDicom(id)->GetCount(), 0);

  TDicomDBVisitFind visits(*qdb.queries);
  visits.AddRowID = true;
  TDicomDataset visitKey;
  SetText(visitKey, tagSpecificCharacterSet, "ISO_IR 192");
  SetText(visitKey, tagAdmittingDate, "20200101-20200131");
  SetText(visitKey, tagAdmissionID, "");
  auto visitsFound = visits.FindDicom(visitKey);
  ASSERT_EQ(visitsFound->GetCount(), 1);
  EXPECT_EQ(Text(*visitsFound->GetItem(0), tagAdmissionID), "ADM1");
  EXPECT_EQ(Text(*visitsFound->GetItem(0), tagServerPatID), "SP1");
  // The template lists what can be asked for, here including the server patient ID, as AddRowID is
  // on.
  auto templ = visits.CreateEmptyIdentifier();
  EXPECT_NE(templ->FindElement(tagServerPatID), nullptr);
  EXPECT_NE(templ->FindElement(tagAdmissionID), nullptr);

  TDicomDBSchProStepFind steps(*qdb.queries);
  // Descending procedure IDs put RP3 before RP2 and RP1, which the first row confirms below.
  ASSERT_TRUE(steps.SetOrderBy("sps.dcm401001 desc"));
  TDicomDataset stepKey;
  SetText(ItemOf(stepKey, tagScheduledProcedureStepSequence), tagScheduledStationAETitle, "MOD1");
  auto rows = steps.FindDB(stepKey);
  // All three steps are found, because this finder reads scheprocstep alone and the missing
  // request of order 3 plays no part.
  ASSERT_EQ(rows->Count(), 3u);
  EXPECT_EQ(rows->GetItem(0).FieldByName("dcm401001")->GetAsString(), "RP3");

  // Hanging protocols.
  for (const char* name : {"CHEST_PA", "HEAD_CT"}) {
    TDicomDataset hp;
    SetText(hp, tagHangingProtocolName, name);
    SetText(hp, tagHangingProtocolDescription, std::string("Layout ") + name);
    SetText(hp, tagSOPInstanceUID, std::string("1.2.3.") + (name[0] == 'C' ? "1" : "2"));
    Store<THangProtDatasetDBMap>(qdb, hp);
  }
  TDicomDBHangProtFind protocols(*qdb.queries);
  TDicomDataset hpKey;
  SetText(hpKey, tagHangingProtocolName, "CHEST*");
  SetText(hpKey, tagHangingProtocolDescription, "");
  auto hps = protocols.FindDicom(hpKey);
  ASSERT_EQ(hps->GetCount(), 1);
  EXPECT_EQ(Text(*hps->GetItem(0), tagHangingProtocolDescription), "Layout CHEST_PA");
  // FindDB returns the table rows themselves, so the stored data set column can be checked
  // directly.
  auto hpRows = protocols.FindDB(hpKey);
  ASSERT_EQ(hpRows->Count(), 1u);
  EXPECT_TRUE(hpRows->GetItem(0).FieldByName("dicomdataset")->HasValue);
  // A leading star cannot be answered by a prefix test, so this covers the other form of wild card
  // matching.
  SetText(hpKey, tagHangingProtocolName, "*_CT");
  EXPECT_EQ(Text(*protocols.FindDicom(hpKey)->GetItem(0), tagHangingProtocolName), "HEAD_CT");
}

}  // namespace
}  // namespace vexo
