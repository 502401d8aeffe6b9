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

  // The answer line (MSA) of mllp_send to a report of the study for the patient.
  std::string SendReport(const std::string& patient, const std::string& control) {
    const std::string pdf = "%PDF-1.4\n% report for " + patient + "\n%%EOF\n";
    const std::string message =
        "MSH|^~\\&|RIS|HOSP|VEXO|VEXOFAC|20240315120000||ORU^R01|" + control + "|P|2.5\nPID|1||" + patient +
        "||Report^Rita||19800102|M\nOBR|1||||RPT^Report\nOBX|1|ED|PDF^Report||PDF^AP^OCTET-STREAM^BASE64^" +
        Base64Encode(pdf) + "||||||F\nZDS|" + kStudy + "^^Application^DICOM\n";
    const std::string path = dir / (control + ".hl7");
    testkit::WriteFile(path, message);
    auto run = testkit::RunCommand("mllp_send --loose -p " + std::to_string(hl7.Server().BoundPort()) + " -f " +
                                   ShellQuote(path) + " 127.0.0.1 2>&1");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    const size_t msa = run.output.find("MSA|");
    return msa == std::string::npos ? run.output : run.output.substr(msa, run.output.find('\r', msa) - msa);
  }

  // getscu's received files and completed sub-operations.
  struct TGot {
    int files = 0, completed = -1;
  };
  TGot Get(const std::string& modelAndKeys) {
    testkit::TTempDir into;
    auto r = testkit::RunCommand("TCP_NODELAY=1 getscu -d " + modelAndKeys + " -aet GETTER -aec VEXO -od " +
                                 ShellQuote(into.Path()) + " 127.0.0.1 " + DicomPort() + " 2>&1");
    TGot got;
    got.files = retrievetest::CountFiles(into.Path());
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

}  // namespace
}  // namespace vexo
