// PDF reports received over HL7 for a stored study, seen by DICOM nodes: the DICOM and
// the HL7 control of one archive on the loopback address, python3-hl7's mllp_send as
// the RIS and DCMTK's findscu and getscu as the nodes.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "dicomctl/DicomControl.h"
#include "hl7/HL7Control.h"
#include "base/Crypto.h"
#include "base/StorageControler.h"
#include "base/StrUtils.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/dicomctl/RetrieveTestSupport.h"
#include "testkit/storage/DiskStore.h"

namespace vexo {
namespace {

using testkit::ShellQuote;

constexpr const char* kStudy = "1.2.826.0.1.3680043.2.1143.136.7";

class HL7ReportIntoStudyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VEXO_REQUIRE_TOOL("mllp_send", "findscu", "getscu", "dcmdump");
    db = dbtest::OpenFacade(file.path);
    storagetest::AddDiskStore(storage, dir / "store");
    AccessLog().SetDatabase(db.get());
    dicom.SetBind("127.0.0.1");
    dicom.SetPort("0");
    dicom.SetAETitle("VEXO");
    dicom.SetDB(db.get());
    dicom.SetStorageControler(&storage);
    hl7.SetBind("127.0.0.1");
    hl7.SetPort("0");
    hl7.SetApplicationName("VEXO");
    hl7.SetFacilityName("VEXOFAC");
    hl7.SetDBInterface(db.get());
    hl7.SetStorageControler(&storage);
    dbtest::InsertNode(*db, "GETTER", dbtest::InsertRole(*db, "readers", {"pacs_fullread"}));
    TUserAccount ris;
    ris.IPAddress = "127.0.0.1";
    ris.RoleID = dbtest::InsertRole(*db, "ris", {"hl7_writeto"});
    ris.UserType = "HL7Application";
    ris.HL7SendApplication = "RIS";
    ris.HL7SendFacility = "HOSP";
    ris.DicomAuthType = datNone;
    std::string id;
    ASSERT_TRUE(db->AddUser(ris, &id));
    // Patient PID1's CT study (DOE^JOHN, no issuer), three images.
    ASSERT_TRUE(retrievetest::StoreCTStudy(*db, storage, kStudy, 3, 4));
    ASSERT_TRUE(dicom.Start()) << dicom.Server().LastError();
    ASSERT_TRUE(hl7.Start()) << hl7.Server().LastError();
  }
  void TearDown() override {
    hl7.Stop();
    dicom.Stop();
    AccessLog().SetDatabase(nullptr);
  }
  std::string DicomPort() { return std::to_string(dicom.Server().BoundPort()); }

  // The answer line (MSA) of mllp_send to a report of the study (kStudy unless given) for
  // the patient, with its result status (OBX-11) and, when given, the SR Instance UID it
  // names (an HD observation). The PDF names the patient and the control ID.
  std::string SendReport(const std::string& patient, const std::string& control, const std::string& study = kStudy,
                         const std::string& instanceUID = "", const std::string& status = "F") {
    const std::string message =
        "MSH|^~\\&|RIS|HOSP|VEXO|VEXOFAC|20240315120000||ORU^R01|" + control + "|P|2.5\nPID|1||" + patient +
        "||Report^Rita||19800102|M\nOBR|1||||RPT^Report\nOBX|1|ED|PDF^Report||PDF^AP^OCTET-STREAM^BASE64^" +
        Base64Encode(ReportPDF(patient, control)) + "||||||" + status + "\n" +
        (instanceUID.empty() ? "" : "OBX|2|HD|^SR Instance UID||" + instanceUID + "||||||" + status + "\n") + "ZDS|" +
        study + "^^Application^DICOM\n";
    const std::string path = dir / (control + ".hl7");
    testkit::WriteFile(path, message);
    auto run = testkit::RunCommand("mllp_send --loose -p " + std::to_string(hl7.Server().BoundPort()) + " -f " +
                                   ShellQuote(path) + " 127.0.0.1 2>&1");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    const size_t msa = run.output.find("MSA|");
    return msa == std::string::npos ? run.output : run.output.substr(msa, run.output.find('\r', msa) - msa);
  }
  static std::string ReportPDF(const std::string& patient, const std::string& control) {
    return "%PDF-1.4\n% report " + control + " for " + patient + "\n%%EOF\n";
  }

  // A CT image of the study as its modality sends it (the Patient ID without issuer),
  // stored through the store road.
  void StoreImage(const std::string& study, const std::string& sop, const std::string& accession,
                  TDateTime studyDate, const std::string& patientID = "PID1") {
    TFileDicomDataset ds;
    auto put = [&](uint32_t tag, const std::string& v) { ds.AddNewElement(tag)->AddString(v); };
    put(tagSOPClassUID, retrievetest::kCTImageStorage);
    put(tagSOPInstanceUID, sop);
    put(tagPatientName, "DOE^JOHN");
    put(tagPatientID, patientID);
    put(tagStudyInstanceUID, study);
    put(tagSeriesInstanceUID, study + ".1");
    put(tagModality, "CT");
    put(tagAccessionNumber, accession);
    put(tagStudyID, "SID-" + accession);
    put(tagStudyDescription, "CT of " + accession);
    ds.AddNewElement(tagStudyDate)->AddDateTime(studyDate);
    ds.AddNewElement(tagStudyTime)->AddDateTime(EncodeTime(9, 30, 0, 0));
    retrievetest::AddCTPixels(ds, 4);
    TMemoryStream file;
    ds.SaveToStreamAs(file, retrievetest::kCTImageStorage, sop, TExplicitVRLittleEndian);
    file.SetPosition(0);
    TSaveDicomData saver(*db, storage);
    saver.SetInsertDates(true);
    ASSERT_EQ(saver.SaveDicomFileData(file, "MODALITY"), DSSuccess);
  }

  // The answers of findscu (as files) to the keys.
  int Find(const std::string& modelAndKeys) {
    testkit::TTempDir found;
    auto find = testkit::RunCommand("TCP_NODELAY=1 findscu -aet GETTER -aec VEXO -X -od " + ShellQuote(found.Path()) +
                                    " " + modelAndKeys + " 127.0.0.1 " + DicomPort() + " 2>&1");
    EXPECT_EQ(find.exitCode, 0) << find.output;
    return retrievetest::CountFiles(found.Path());
  }
  int Count(const std::string& sql) {
    return static_cast<int>(db->SelectDatasets(sql, {}, 1)->GetItem(0).GetItem(0).GetAsInteger());
  }

  // getscu's received files and completed sub-operations.
  struct TGot {
    int files = 0, completed = -1;
  };
  // The files go into keepIn when given (an existing folder).
  TGot Get(const std::string& modelAndKeys, const std::string& keepIn = "") {
    testkit::TTempDir into;
    const std::string folder = keepIn.empty() ? into.Path() : keepIn;
    auto r = testkit::RunCommand("TCP_NODELAY=1 getscu -d " + modelAndKeys + " -aet GETTER -aec VEXO -od " +
                                 ShellQuote(folder) + " 127.0.0.1 " + DicomPort() + " 2>&1");
    TGot got;
    got.files = retrievetest::CountFiles(folder);
    const size_t at = r.output.rfind("Completed Suboperations");
    if (at != std::string::npos) {
      const size_t colon = r.output.find(':', at);
      got.completed = ParseInt32(Trim(r.output.substr(colon + 1, r.output.find('\n', colon) - colon - 1))).value_or(-2);
    }
    return got;
  }

  dbtest::TFreshDatabase file;
  testkit::TTempDir dir;
  std::unique_ptr<TDBInterface> db;
  TStorageControler storage;
  TDicomControl dicom;
  THL7Control hl7;
};

// Two reports for PID1's study, one naming an unknown patient P2 and one the study's
// own Patient ID with the issuer the RIS writes: both join the study, which stays one
// study of one patient for every node.
TEST_F(HL7ReportIntoStudyTest, ReportsOfOtherPatientIdentifiersJoinTheStoredStudy) {
  EXPECT_NE(SendReport("P2^^^HOSP", "R1").find("MSA|AA"), std::string::npos);
  EXPECT_NE(SendReport("PID1^^^HOSP", "R2").find("MSA|AA"), std::string::npos);

  // C-FIND at study level answers the study once, with its patient.
  testkit::TTempDir found;
  auto find = testkit::RunCommand("TCP_NODELAY=1 findscu -S -aet GETTER -aec VEXO -X -od " + ShellQuote(found.Path()) +
                                  " -k QueryRetrieveLevel=STUDY -k StudyInstanceUID=" + kStudy +
                                  " -k PatientID -k NumberOfStudyRelatedInstances 127.0.0.1 " + DicomPort() + " 2>&1");
  ASSERT_EQ(find.exitCode, 0) << find.output;
  EXPECT_EQ(retrievetest::CountFiles(found.Path()), 1) << find.output;
  auto answer = testkit::RunCommand("dcmdump -q +P 0010,0020 +P 0020,1208 " + ShellQuote(found.Path()) + "/*");
  EXPECT_NE(answer.output.find("[PID1]"), std::string::npos) << answer.output;
  EXPECT_NE(answer.output.find("[5]"), std::string::npos) << answer.output;

  // C-GET of the study: every object once.
  TGot study = Get(std::string("-S -k QueryRetrieveLevel=STUDY -k StudyInstanceUID=") + kStudy);
  EXPECT_EQ(study.completed, 5);
  EXPECT_EQ(study.files, 5);
  // C-GET of the report's other patient: none of PID1's objects; of PID1: all of them.
  TGot other = Get("-P -k QueryRetrieveLevel=PATIENT -k PatientID=P2");
  EXPECT_EQ(other.files, 0);
  EXPECT_EQ(Get("-P -k QueryRetrieveLevel=PATIENT -k PatientID=PID1").files, 5);
  EXPECT_EQ(db->SelectDatasets("select count(*) from patients", {}, 1)->GetItem(0).GetItem(0).GetAsInteger(), 1);
}

// A preliminary, a final and a corrected result of one report name one SR Instance UID:
// they leave one instance under it, the corrected one, which every node finds and
// retrieves once. A report that names the UID of an instance it may not replace (an
// image of the study, or the report of another study) is stored under a UID of its own
// and leaves that instance as it was.
TEST_F(HL7ReportIntoStudyTest, ReportsNamingOneInstanceUIDLeaveOneInstanceTheLatest) {
  const std::string uid = std::string(kStudy) + ".9.1";
  for (const char* status : {"P", "F", "C"})
    EXPECT_NE(SendReport("PID1^^^HOSP", std::string("R") + status, kStudy, uid, status).find("MSA|AA"),
              std::string::npos)
        << status;
  EXPECT_EQ(Find("-S -k QueryRetrieveLevel=IMAGE -k StudyInstanceUID=" + std::string(kStudy) +
                 " -k SeriesInstanceUID -k SOPInstanceUID=" + uid),
            1);
  testkit::TTempDir got;
  TGot study = Get(std::string("-S -k QueryRetrieveLevel=STUDY -k StudyInstanceUID=") + kStudy, got.Path());
  EXPECT_EQ(study.completed, 4);
  EXPECT_EQ(study.files, 4);
  std::string kept;
  for (const auto& entry : std::filesystem::directory_iterator(got.Path()))
    if (entry.path().filename().string().ends_with(uid)) kept = testkit::ReadFile(entry.path());
  EXPECT_NE(kept.find(ReportPDF("PID1^^^HOSP", "RC")), std::string::npos) << "the corrected report is the one kept";
  // Each stored report's access entry names the patient, a replaced one's too.
  EXPECT_EQ(Count("select count(*) from accesslist where module = 'hl7' and coalesce(serverpatid, '') = ''"), 0);
  EXPECT_GE(Count("select count(*) from accesslist where module = 'hl7'"), 1);

  // The UID of a stored image of the study, and the report's UID for another study.
  const std::string image = retrievetest::InstanceUID(kStudy, 1);
  const std::string imageFile = storage.GetLocalFileName(
      db->SelectDatasets("select se.urlpath || i.filename from dicominstan i join dicomseries se on "
                         "se.dcm20000e = i.dcm20000e where i.dcm080018 = :1",
                         {image}, 1)
          ->GetItem(0)
          .GetItem(0)
          .GetAsString());
  const std::string imageBytes = testkit::ReadFile(imageFile);
  ASSERT_FALSE(imageBytes.empty()) << imageFile;
  EXPECT_NE(SendReport("PID1^^^HOSP", "RI", kStudy, image).find("MSA|AA"), std::string::npos);
  const std::string otherStudy = std::string(kStudy) + ".2";
  EXPECT_NE(SendReport("PID1^^^HOSP", "RO", otherStudy, uid).find("MSA|AA"), std::string::npos);
  EXPECT_EQ(Count("select count(*) from dicominstan"), 6);
  EXPECT_EQ(Count("select count(distinct dcm080018) from dicominstan"), 6);
  EXPECT_EQ(Count("select count(*) from dicominstan where dcm080018 = '" + image + "' and dcm080016 = '" +
                  retrievetest::kCTImageStorage + "'"),
            1);
  EXPECT_EQ(testkit::ReadFile(imageFile), imageBytes);
  testkit::TTempDir again;
  EXPECT_EQ(Get(std::string("-S -k QueryRetrieveLevel=STUDY -k StudyInstanceUID=") + kStudy, again.Path()).completed,
            5);
  for (const auto& entry : std::filesystem::directory_iterator(again.Path())) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(image)) {
      EXPECT_EQ(testkit::ReadFile(entry.path()).find("%PDF"), std::string::npos) << name;
    }
    if (name.ends_with(uid)) {
      EXPECT_NE(testkit::ReadFile(entry.path()).find(ReportPDF("PID1^^^HOSP", "RC")), std::string::npos) << name;
    }
  }
}

// A report that comes before its study's images makes the study (and its patient, with
// the RIS's issuer); the images, whose modality sends the Patient ID without issuer, join
// it and give it the accession number, date and time, Study ID and description the report
// did not bring, so that a node finds the study by them.
TEST_F(HL7ReportIntoStudyTest, AStudyAReportMadeTakesTheStudyAttributesOfItsImages) {
  const std::string study = std::string(kStudy) + ".3";
  ASSERT_NE(SendReport("P905^^^HOSP", "F1", study).find("MSA|AA"), std::string::npos);
  StoreImage(study, study + ".1.1", "ACC-RF1", EncodeDate(2025, 5, 13), "P905");
  StoreImage(study, study + ".1.2", "ACC-LATE", EncodeDate(2025, 5, 14), "P905");
  EXPECT_EQ(Find("-S -k QueryRetrieveLevel=STUDY -k StudyInstanceUID -k AccessionNumber=ACC-RF1"), 1);
  EXPECT_EQ(Find("-S -k QueryRetrieveLevel=STUDY -k StudyInstanceUID=" + study + " -k StudyDate=20250513"), 1);
  EXPECT_EQ(Find("-S -k QueryRetrieveLevel=STUDY -k StudyInstanceUID=" + study + " -k StudyTime=093000"), 1);
  EXPECT_EQ(Find("-S -k QueryRetrieveLevel=STUDY -k StudyInstanceUID=" + study + " -k StudyID=SID-ACC-RF1"), 1);
  EXPECT_EQ(Find("-S -k QueryRetrieveLevel=STUDY -k StudyInstanceUID=" + study + " -k StudyDescription=CT*RF1"), 1);
  EXPECT_EQ(Find("-S -k QueryRetrieveLevel=STUDY -k StudyInstanceUID -k AccessionNumber=ACC-LATE"), 0);
}

// The modality stored PID1 without issuer; the RIS writes PID1^^^HOSP. Its report for
// PID1's next study, not stored yet, joins PID1 as one for a stored study does: no second
// patient is made, the study's images with plain PID1 join it, and the RIS's next report
// for PID1's first study is filed too.
TEST_F(HL7ReportIntoStudyTest, AReportFirstPIDWithTheRISIssuerJoinsThePatientStoredWithout) {
  const std::string next = std::string(kStudy) + ".4";
  ASSERT_NE(SendReport("PID1^^^HOSP", "N1", next).find("MSA|AA"), std::string::npos);
  EXPECT_EQ(Count("select count(*) from patients"), 1);
  StoreImage(next, next + ".1.1", "ACC-N", EncodeDate(2025, 6, 1));
  EXPECT_NE(SendReport("PID1^^^HOSP", "N2").find("MSA|AA"), std::string::npos);
  EXPECT_EQ(Count("select count(*) from patients"), 1);
  EXPECT_EQ(Count("select count(distinct serverpatid) from study"), 1);
  EXPECT_EQ(Find("-P -k QueryRetrieveLevel=STUDY -k PatientID=PID1 -k StudyInstanceUID"), 2);
  EXPECT_EQ(Get("-P -k QueryRetrieveLevel=PATIENT -k PatientID=PID1").completed, 3 + 1 + 1 + 1);
}

}  // namespace
}  // namespace vexo
