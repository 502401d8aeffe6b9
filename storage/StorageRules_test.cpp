#include "storage/StorageRules.h"

#include <gtest/gtest.h>

#include "dicom/DataElement.h"
#include "dicom/DicomDataset.h"
#include "dicom/DicomTags.h"
#include "dicom/FileDicomDataset.h"
#include "dicom/Uid.h"
#include "storage/DiskFileStore.h"

namespace vexo {
namespace {

TDataElement* Put(TDicomDataset& ds, uint32_t tag, const std::string& value) {
  TDataElement* e = ds.FindElement(tag);
  if (!e) e = ds.AddNewElement(tag);
  e->AddString(value);
  return e;
}

std::string First(TDicomDataset& ds, uint32_t tag) {
  TDataElement* e = ds.FindElement(tag);
  return e && e->GetCount() > 0 ? e->GetAsString(0) : std::string("<none>");
}

TEST(StorageRulesTest, RelativePathsOfSeries) {
  struct Case {
    std::string name, patID, expected;
  } cases[] = {
      {"DOE^JOHN", "P1", "D/DOE/P1/1.2.3/1.2.3.4/"},
      {"VAN DYK^JAN", "P1", "V/VAN%20DYK/P1/1.2.3/1.2.3.4/"},
      {"  DOE ^JOHN", "P1", "D/DOE/P1/1.2.3/1.2.3.4/"},
      {"\xC3\x96ZT\xC3\x9CRK^ALI", "P1", "\xC3\x96/\xC3\x96ZT\xC3\x9CRK/P1/1.2.3/1.2.3.4/"},
      {"\xE6\x9D\x8E^", "P1", "\xE6\x9D\x8E/\xE6\x9D\x8E/P1/1.2.3/1.2.3.4/"},
      {"\xF0\x9F\x98\x80X", "P1", "\xF0\x9F\x98\x80/\xF0\x9F\x98\x80X/P1/1.2.3/1.2.3.4/"},
      {"", "P1", "No Name/P1/1.2.3/1.2.3.4/"},
      {"^", "P1", "No Name/P1/1.2.3/1.2.3.4/"},
      {"^^^^", "P1", "No Name/P1/1.2.3/1.2.3.4/"},
      {"^JOHN", "P1", "N/No Name/P1/1.2.3/1.2.3.4/"},
      {"DOE^JOHN", "", "D/DOE/NoPatientID/1.2.3/1.2.3.4/"},
      {"DOE^JOHN", "A/B", "D/DOE/A%2FB/1.2.3/1.2.3.4/"},
      // Parts that would leave the directory: separators, dots, NUL, drive colons.
      {"../../etc^X", "P1", "%/%2E%2E%2F%2E%2E%2Fetc/P1/1.2.3/1.2.3.4/"},
      {"A\\B:C*D?E|F<G>\"H", "P1", "A/A%5CB%3AC%2AD%3FE%7CF%3CG%3E%22H/P1/1.2.3/1.2.3.4/"},
      {std::string("NU\0L", 4), "P1", "N/NU%00L/P1/1.2.3/1.2.3.4/"},
      {"DOE", "..", "D/DOE/%2E%2E/1.2.3/1.2.3.4/"},
      {"DOE", ".", "D/DOE/%2E/1.2.3/1.2.3.4/"},
      {"DOE", "a b#c%d^e\x7F\xC3\xA9", "D/DOE/a%20b%23c%25d%5Ee%7F%C3%A9/1.2.3/1.2.3.4/"},
  };
  for (const Case& c : cases) EXPECT_EQ(BuildRelDataPath(c.name, c.patID, "1.2.3", "1.2.3.4"), c.expected) << c.name;
}

TEST(StorageRulesTest, UIDsInPathsStayOneComponent) {
  EXPECT_EQ(BuildRelDataPath("DOE", "P1", "1.2.840.10008.1", "2.25.99"), "D/DOE/P1/1.2.840.10008.1/2.25.99/");
  EXPECT_EQ(BuildRelDataPath("DOE", "P1", "..", "../x"), "D/DOE/P1/%2E%2E/..%2Fx/");
  EXPECT_EQ(EscapeUIDForPath("1.2\\3"), "1.2%5C3");
  EXPECT_THROW(BuildRelDataPath("DOE", "P1", "", "1.2"), EStorageException);
  EXPECT_THROW(BuildRelDataPath("DOE", "P1", "1.2", ""), EStorageException);
}

TEST(StorageRulesTest, GeneratedPatientID) {
  {
    TDicomDataset ds;
    Put(ds, tagPatientName, "DOE^JOHN");
    ds.AddNewElement(tagPatientBirthDate)->AddDateTime(EncodeDate(1970, 1, 1));
    Put(ds, tagPatientSex, "M");
    Put(ds, tagIssuerOfPatientID, "OLD");
    GenerateStorePatientID(ds, "VEXOAE");
    EXPECT_EQ(First(ds, tagPatientID), "DOE^JOHN19700101M");
    TDataElement* issuer = ds.FindElement(tagIssuerOfPatientID);
    ASSERT_EQ(issuer->GetCount(), 1);
    EXPECT_EQ(issuer->GetAsString(0), "VEXOAE");
  }
  {
    TDicomDataset ds;
    Put(ds, tagStudyInstanceUID, "1.2.3.4");
    ds.AddNewElement(tagPatientID);  // present without value counts as missing
    GenerateStorePatientID(ds, "VEXOAE");
    EXPECT_EQ(First(ds, tagPatientID), "1.2.3.4");
    EXPECT_EQ(ds.FindElement(tagPatientID)->GetCount(), 1);
  }
  {
    TDicomDataset ds;
    GenerateStorePatientID(ds, "VEXOAE");
    EXPECT_EQ(First(ds, tagPatientID), "UnableToGeneratePatID");
    EXPECT_EQ(First(ds, tagIssuerOfPatientID), "VEXOAE");
  }
  {
    TDicomDataset ds;
    Put(ds, tagPatientName, std::string(60, 'A') + "^" + std::string(20, 'B'));
    GenerateStorePatientID(ds, "VEXOAE");
    EXPECT_EQ(First(ds, tagPatientID), std::string(60, 'A') + "^BBB");
  }
  {
    TDicomDataset ds;  // an existing id is kept, and so is its issuer
    Put(ds, tagPatientID, "KEEP");
    Put(ds, tagIssuerOfPatientID, "HOSP");
    GenerateStorePatientID(ds, "VEXOAE");
    EXPECT_EQ(First(ds, tagPatientID), "KEEP");
    EXPECT_EQ(First(ds, tagIssuerOfPatientID), "HOSP");
  }
}

TEST(StorageRulesTest, IssuerOptionWinsOverGeneratedIssuer) {
  TDicomDataset ds;
  GenerateStorePatientID(ds, "VEXOAE");
  ApplyIssuerOfPatientID(ds, "SITE");
  EXPECT_EQ(First(ds, tagIssuerOfPatientID), "SITE");
  TDicomDataset bare;
  ApplyIssuerOfPatientID(bare, "SITE");
  EXPECT_EQ(First(bare, tagIssuerOfPatientID), "SITE");
}

TEST(StorageRulesTest, MissingDatesFromClockAndStudy) {
  TFixedClock clock(EncodeDateTime(2026, 3, 4, 13, 14, 15, 600));
  {
    TDicomDataset ds;
    EXPECT_TRUE(AddMissingDates(ds, clock));
    for (uint32_t tag : {tagStudyDate, tagSeriesDate}) EXPECT_EQ(First(ds, tag), "2026-03-04");
    for (uint32_t tag : {tagStudyTime, tagSeriesTime}) EXPECT_EQ(First(ds, tag), "13:14:15");
  }
  {
    TDicomDataset ds;
    ds.AddNewElement(tagStudyDate)->AddDateTime(EncodeDate(2001, 2, 3));
    ds.AddNewElement(tagStudyTime)->AddDateTime(EncodeTime(8, 9, 10, 0));
    EXPECT_TRUE(AddMissingDates(ds, clock));
    EXPECT_EQ(First(ds, tagSeriesDate), "2001-02-03");
    EXPECT_EQ(First(ds, tagSeriesTime), "08:09:10");
    EXPECT_EQ(First(ds, tagStudyDate), "2001-02-03");
    EXPECT_FALSE(AddMissingDates(ds, clock));  // all four present: nothing added
    EXPECT_EQ(ds.FindElement(tagSeriesDate)->GetCount(), 1);
  }
}

TEST(StorageRulesTest, MetaHeaderAndNewInstanceUID) {
  TFileDicomDataset ds;
  Put(ds, tagSOPClassUID, "1.2.840.10008.5.1.4.1.1.2");
  Put(ds, tagSOPInstanceUID, "1.2.3.9");
  EXPECT_TRUE(FillMetaHeaderUIDs(ds));
  EXPECT_EQ(ds.SOPClassUID, "1.2.840.10008.5.1.4.1.1.2");
  EXPECT_EQ(ds.SOPInstanceUID, "1.2.3.9");
  EXPECT_FALSE(FillMetaHeaderUIDs(ds));

  const std::string uid = ChangeSOPInstanceUID(ds);
  EXPECT_NE(uid, "1.2.3.9");
  EXPECT_TRUE(IsValidUID(uid));
  EXPECT_EQ(ds.SOPInstanceUID, uid);
  EXPECT_EQ(First(ds, tagSOPInstanceUID), uid);
  EXPECT_EQ(ds.FindElement(tagSOPInstanceUID)->GetCount(), 1);
}

TEST(StorageRulesTest, SpoolNamesCarryTheAETitleReversibly) {
  const std::string titles[] = {"STORESCU", "", "A-B_C", "../../x", "AE 1/2\\3%", "DOT.", std::string("N\0L\xFF", 4)};
  for (const std::string& ae : titles) {
    const std::string name = FastStoreFileName("1.2.3.4", ae);
    EXPECT_EQ(name.find('/'), std::string::npos) << name;
    EXPECT_EQ(name.find('\\'), std::string::npos) << name;
    EXPECT_EQ(name.find('\0'), std::string::npos) << name;
    std::string uid, back;
    ASSERT_TRUE(ParseFastStoreFileName(name, uid, back)) << name;
    EXPECT_EQ(uid, "1.2.3.4");
    EXPECT_EQ(back, ae);
  }
  EXPECT_EQ(FastStoreFileName("1.2.3", "STORESCU"), "1.2.3-STORESCU.dcm");
  EXPECT_EQ(FastStoreFileName("1.2.3", "MY AE"), "1.2.3-MY%20AE.dcm");
  std::string uid, ae;
  EXPECT_FALSE(ParseFastStoreFileName("1.2.3.dcm", uid, ae));
  EXPECT_FALSE(ParseFastStoreFileName("1.2.3-AE%2.dcm", uid, ae));
  EXPECT_FALSE(ParseFastStoreFileName("1.2.3-AE%G1.dcm", uid, ae));
  EXPECT_FALSE(ParseFastStoreFileName("1.2.3-AE.txt", uid, ae));
  EXPECT_THROW(FastStoreFileName("", "AE"), EStorageException);
}

}  // namespace
}  // namespace vexo
