/*
 * Exercises the conversion between data sets and rows against the tables of a query test database.
 * One test maps a real CT file, inserts the four rows and finds the study again with a query,
 * which ties the mapping to the names the queries use. Others feed hand-made data sets to the maps
 * to check character sets, length limits and the status that results. The last two go the other
 * way, from a row's columns or its stored bytes back to a data set.
 */
#include "db/DatasetDBMap.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "testkit/db/DicomQueryTestSupport.h"
#include "db/PacsQuery.h"
#include "db/RisQuery.h"
#include "dicom/DicomTags.h"
#include "dicom/FileDicomDataset.h"
#include "base/Log.h"

namespace vexo {
namespace {

using dbtest::SetText;
using dbtest::Text;

// A sample CT image from the pydicom package, at the path where Debian's Python packages are
// installed.
const char* const kCTSmall = "/usr/lib/python3/dist-packages/pydicom/data/test_files/CT_small.dcm";

// Gives nullptr when the file cannot be opened, so a caller asserts on the result before using it.
std::unique_ptr<TFileDicomDataset> LoadFile(const std::string& path) {
  auto ds = std::make_unique<TFileDicomDataset>();
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return nullptr;
  TFileStream stream(fd);
  ds->LoadFromStream(stream, false);
  return ds;
}

// The markers keep three cases apart in a single comparison: no such column, a null value, and a
// value that may itself be empty text.
std::string Value(const TBaseDataset& row, const std::string& column) {
  TRepDataItem* item = row.FieldByName(column);
  if (item == nullptr) return "<no column>";
  return item->HasValue ? item->GetAsString() : "<null>";
}

// gtest builds a new fixture object for each test, so every test works with a qdb object of its
// own.
class DatasetDBMapTest : public ::testing::Test {
 protected:
  dbtest::TQueryDatabase qdb;
};

// One data set fills four rows, and the keys that link them are repeated on purpose: the study row
// carries the Patient ID, the series row the Study Instance UID and the instance row the Series
// Instance UID.
TEST_F(DatasetDBMapTest, CTFileBecomesFourRowsThatTheQueriesFind) {
  VEXO_REQUIRE_DATA(kCTSmall);
  auto file = LoadFile(kCTSmall);
  ASSERT_TRUE(file);
  TPacsDatasetDBMap map(*qdb.queries);
  ASSERT_TRUE(map.DatasetToDB(*file));
  EXPECT_EQ(map.Status, msOK);
  // Runs before the rows are checked and stored: dcm201200 is expected as 0 below, and the count
  // of 1 at the end comes from the inserts.
  map.ResetCounters();

  EXPECT_EQ(Value(*map.PatientDataset, "dcm100010"), "CompressedSamples^CT1");
  EXPECT_EQ(Value(*map.PatientDataset, "dcm100020"), "1CT1");
  EXPECT_EQ(Value(*map.PatientDataset, "dcm100040"), "O");
  // The kind belongs to the column, not to the element: the weight arrives as text and is stored
  // as a float. Zero is a value here, not a null.
  EXPECT_EQ(map.PatientDataset->FieldByName("dcm101030")->DataType, ftFloat);  // weight "0.0"
  EXPECT_TRUE(map.PatientDataset->FieldByName("dcm101030")->HasValue);
  EXPECT_EQ(Value(*map.PatientDataset, "dcm100030"), "<null>");  // empty birth date
  EXPECT_EQ(Value(*map.PatientDataset, "dcm201200"), "0");
  EXPECT_EQ(Value(*map.PatientDataset, "id"), "<null>");  // never an attribute column
  EXPECT_EQ(Value(*map.StudyDataset, "dcm20000d"), "1.3.6.1.4.1.5962.1.2.1.20040119072730.12322");
  // Study date and study time are separate columns, so each is compared with a date-only or a
  // time-only value.
  EXPECT_DOUBLE_EQ(map.StudyDataset->FieldByName("dcm080020")->GetAsDateTime(), EncodeDate(2004, 1, 19));
  EXPECT_DOUBLE_EQ(map.StudyDataset->FieldByName("dcm080030")->GetAsDateTime(), EncodeTime(7, 27, 30, 0));
  EXPECT_EQ(Value(*map.StudyDataset, "dcm200010"), "1CT1");
  EXPECT_EQ(Value(*map.StudyDataset, "dcm080050"), "<null>");  // present but empty
  EXPECT_EQ(Value(*map.StudyDataset, "dcm100020"), "1CT1");
  EXPECT_EQ(Value(*map.SeriesDataset, "dcm20000e"), "1.3.6.1.4.1.5962.1.3.1.1.20040119072730.12322");
  EXPECT_EQ(Value(*map.SeriesDataset, "dcm20000d"), "1.3.6.1.4.1.5962.1.2.1.20040119072730.12322");
  EXPECT_EQ(Value(*map.SeriesDataset, "dcm080060"), "CT");
  EXPECT_EQ(Value(*map.SeriesDataset, "dcm200011"), "1");
  EXPECT_EQ(Value(*map.SeriesDataset, "dcm080080"), "JFK IMAGING CENTER");
  EXPECT_DOUBLE_EQ(map.SeriesDataset->FieldByName("dcm080021")->GetAsDateTime(), EncodeDate(1997, 4, 30));
  EXPECT_EQ(Value(*map.InstanceDataset, "dcm080018"), "1.3.6.1.4.1.5962.1.1.1.1.1.20040119072730.12322");
  EXPECT_EQ(Value(*map.InstanceDataset, "dcm080016"), "1.2.840.10008.5.1.4.1.1.2");
  EXPECT_EQ(Value(*map.InstanceDataset, "dcm20000e"), "1.3.6.1.4.1.5962.1.3.1.1.20040119072730.12322");
  EXPECT_EQ(Value(*map.InstanceDataset, "dcm280010"), "128");
  EXPECT_EQ(Value(*map.InstanceDataset, "dcm280100"), "16");
  EXPECT_EQ(Value(*map.InstanceDataset, "dcm200013"), "1");

  // The rows are storable as they are, and the study level query finds them.
  std::string patient = qdb.Insert(*map.PatientDataset);
  // The study row points to its patient through the key that Insert returned, so the patient has
  // to be inserted first. The data set cannot supply serverpatid, and the same goes for urlpath
  // and filename below.
  map.StudyDataset->FieldByName("serverpatid")->SetAsString(patient);
  qdb.Insert(*map.StudyDataset);
  map.SeriesDataset->FieldByName("urlpath")->SetAsString("/store/s1/");
  qdb.Insert(*map.SeriesDataset);
  map.InstanceDataset->FieldByName("filename")->SetAsString("f1.dcm");
  qdb.Insert(*map.InstanceDataset);
  // Connects the stored patient with the Patient ID that the query below matches on.
  qdb.MapPatientID(patient, "1CT1");

  TDicomDataset id;
  SetText(id, tagPatientID, "1CT1");
  // An empty value matches anything in a DICOM query and asks for the attribute in the answer;
  // only the Patient ID narrows the search.
  SetText(id, tagStudyInstanceUID, "");
  SetText(id, tagNumberOfStudyRelatedInstances, "");
  TDicomDBQuery query;
  auto results = query.FindDicom(*qdb.queries, id, 0, qrlStudy, "AE", "", {}, true, kDicomQueryRowCap);
  // An assertion that stops the test, since the lines below read item 0.
  ASSERT_EQ(results->GetCount(), 1);
  EXPECT_EQ(Text(*results->GetItem(0), tagStudyInstanceUID), "1.3.6.1.4.1.5962.1.2.1.20040119072730.12322");
  EXPECT_EQ(Text(*results->GetItem(0), tagNumberOfStudyRelatedInstances), "1");  // kept by the triggers
}

TEST_F(DatasetDBMapTest, TextIsConvertedJoinedAndCheckedAgainstTheColumnLength) {
  TDicomDataset ds;
  SetText(ds, tagSpecificCharacterSet, "ISO_IR 100");
  SetText(ds, tagPatientName, "M\xfcller^J\xf6rg");  // Latin-1
  SetText(ds, tagOtherPatientIDs, "A\\B");
  TPatientsDatasetDBMap patients(*qdb.queries);
  ASSERT_TRUE(patients.DatasetToDB(ds));
  EXPECT_EQ(Value(*patients.Dataset, "dcm100010"), "M\xc3\xbcller^J\xc3\xb6rg");
  // The table has no column for Other Patient IDs, so the element is passed over and the mapping
  // still succeeds.
  EXPECT_EQ(Value(*patients.Dataset, "dcm101000"), "<no column>");

  // A 70-character Study Instance UID into its 68-character column is refused and
  // the columns after it stay empty; the accession number comes after it.
  TDicomDataset study;
  std::string uid = "1." + std::string(68, '2');
  SetText(study, tagStudyInstanceUID, uid);
  SetText(study, tagAccessionNumber, "ACC1");
  TSingleDatasetDBMap studyMap(*qdb.queries, "study", "st");
  // The refusal shows in the return value, Status and StatusMessage alike; the message carries the
  // full UID, not a shortened one.
  EXPECT_FALSE(studyMap.DatasetToDB(study));
  EXPECT_EQ(studyMap.Status, msError);
  EXPECT_EQ(studyMap.StatusMessage, "Error: A ID value is too long. Table: study, Field: dcm20000d,  Value: " + uid +
                                        ", max length: 68.");
  EXPECT_EQ(Value(*studyMap.Dataset, "dcm080050"), "<null>");

  // The column counts characters: 68 of them fit, however many bytes they take.
  TDicomDataset series;
  SetText(series, tagSpecificCharacterSet, "ISO_IR 192");
  SetText(series, tagSeriesDescription, std::string(66, 'x') + "\xc3\xa4\xc3\xa4");  // 70 bytes, 68 characters
  TSingleDatasetDBMap seriesMap(*qdb.queries, "dicomseries", "se");
  EXPECT_TRUE(seriesMap.DatasetToDB(series));
  EXPECT_EQ(seriesMap.Status, msOK);
  EXPECT_EQ(Value(*seriesMap.Dataset, "dcm08103e"), std::string(66, 'x') + "\xc3\xa4\xc3\xa4");
  // A longer description is cut, with a warning that stays when later calls succeed.
  SetText(series, tagSeriesDescription, std::string(66, 'x') + "\xc3\xa4\xe5\xb1\xb1\xc3\xa4");  // 69 characters
  // The text has 66 + 3 = 69 characters. Dropping the last leaves 68, which take 66 + 2 + 3 = 71
  // bytes, more than the limit would allow if it counted bytes.
  EXPECT_TRUE(seriesMap.DatasetToDB(series));
  EXPECT_EQ(seriesMap.Status, msWarning);
  // rfind with position 0 tests for a prefix; the rest of the message holds the logged value and
  // is left unchecked.
  EXPECT_EQ(seriesMap.StatusMessage.rfind("Truncation - Table: dicomseries, Field: dcm08103e,  String: ", 0), 0u);
  // Cut to 68 characters, never inside a character.
  EXPECT_EQ(Value(*seriesMap.Dataset, "dcm08103e"), std::string(66, 'x') + "\xc3\xa4\xe5\xb1\xb1");
  TDicomDataset fine;
  SetText(fine, tagModality, "CT");
  EXPECT_TRUE(seriesMap.DatasetToDB(fine));
  // The map is the same object as before, so the warning from the long description outlasts this
  // clean call.
  EXPECT_EQ(seriesMap.Status, msWarning);
  EXPECT_EQ(Value(*seriesMap.Dataset, "dcm080060"), "CT");

  // An over-long accession number: refused by the request map, cut by the scheduled step map.
  TDicomDataset order;
  SetText(order, tagAccessionNumber, std::string(70, '7'));
  SetText(order, tagScheduledProcedureStepID, std::string(70, '8'));
  TImgServReqDatasetDBMap request(*qdb.queries);
  EXPECT_FALSE(request.DatasetToDB(order));
  EXPECT_EQ(request.Status, msError);
  TDicomDataset step;
  // The step ID sits inside the sequence item, matching the nested column dcm400100_400009; at the
  // top level it would not be found under that path.
  SetText(dbtest::ItemOf(step, tagScheduledProcedureStepSequence), tagScheduledProcedureStepID, std::string(70, '8'));
  TSchProStepDatasetDBMap steps(*qdb.queries);
  // The Scheduled Procedure Step ID is among the tags of IsIdentifierTag, so a cut instead of a
  // refusal shows that this map does not treat over-long IDs as errors.
  EXPECT_TRUE(steps.DatasetToDB(step));
  EXPECT_EQ(steps.Status, msWarning);
  EXPECT_EQ(Value(*steps.Dataset, "dcm400100_400009"), std::string(68, '8'));
}

TEST_F(DatasetDBMapTest, EmptyRowBecomesATemplateWithNestedElements) {
  auto row = qdb.queries->CreateDataset("scheprocstep");
  ASSERT_TRUE(row);
  // The row has no values yet, so includeNull is what brings the elements in, and withNested adds
  // those inside the sequence.
  auto ds = DBSetToDicomSet(*row, true, true);
  EXPECT_EQ(Text(*ds, tagSpecificCharacterSet), "ISO_IR 192");
  EXPECT_EQ(Text(*ds, tagRequestedProcedureID), "");
  auto* seq = dynamic_cast<TSequenceDataElement*>(ds->FindElement(tagScheduledProcedureStepSequence));
  ASSERT_NE(seq, nullptr);
  // Several columns share the sequence prefix, yet they end up in one item rather than one item
  // each.
  ASSERT_EQ(seq->Items.size(), 1u);
  EXPECT_NE(seq->Items[0]->FindElement(tagScheduledProcedureStepStartDate), nullptr);
  EXPECT_NE(seq->Items[0]->FindElement(tagModality), nullptr);
  EXPECT_EQ(ds->FindElement(0x00000000u), nullptr);  // id, hash and the data set column make no elements

  // Without nested columns the sequence is missing altogether, not present and empty.
  auto flat = DBSetToDicomSet(*row, false, true);
  EXPECT_EQ(flat->FindElement(tagScheduledProcedureStepSequence), nullptr);
  EXPECT_NE(flat->FindElement(tagRequestedProcedureID), nullptr);

  // Values come back by the column's kind; text splits at backslashes.
  row->FieldByName("dcm401001")->SetAsString("RP1\\RP2");
  row->FieldByName("dcm400100_400002")->SetAsDateTime(EncodeDate(2020, 1, 15));
  // With includeNull off, only the two columns just set produce elements; the sequence exists
  // because one of them is nested.
  auto filled = DBSetToDicomSet(*row, true, false);
  EXPECT_EQ(Text(*filled, tagRequestedProcedureID), "RP1\\RP2");
  auto* filledSeq = dynamic_cast<TSequenceDataElement*>(filled->FindElement(tagScheduledProcedureStepSequence));
  ASSERT_NE(filledSeq, nullptr);
  EXPECT_EQ(Text(*filledSeq->Items[0], tagScheduledProcedureStepStartDate), "2020-01-15");
  EXPECT_EQ(filledSeq->Items[0]->FindElement(tagModality), nullptr);  // null, not included

  TBaseDataset bad("t");
  // The name passes the "dcm" prefix test, but XY is not hexadecimal and gives no tag. The column
  // was given no value, so includeNull is needed for the row to get as far as the error.
  bad.AddField("dcmXY", ftString, 10);
  EXPECT_THROW(DBSetToDicomSet(bad, true, true), EDatasetDBMapException);
}

TEST_F(DatasetDBMapTest, StoredDataSetColumnLoads) {
  TDicomDataset ds;
  SetText(ds, tagPatientName, "DOE^JOHN");
  auto row = qdb.queries->CreateDataset("patients");
  // A null column and a missing one both give nullptr, so a caller cannot tell them apart by the
  // result.
  EXPECT_EQ(LoadDicomDatasetFromColumn(*row, "dicomdataset"), nullptr);
  EXPECT_EQ(LoadDicomDatasetFromColumn(*row, "nosuchcolumn"), nullptr);
  row->FieldByName("dicomdataset")->SetAsString(dbtest::StoredForm(ds));
  // The column was filled under its lower-case name; the upper-case one finds it too.
  auto loaded = LoadDicomDatasetFromColumn(*row, "DICOMDATASET");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(Text(*loaded, tagPatientName), "DOE^JOHN");
}

}  // namespace
}  // namespace vexo
