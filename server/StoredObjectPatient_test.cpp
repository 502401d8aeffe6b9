// Objects of a stored study sent again by a modality under another Patient ID, on the
// running server: DCMTK's storescu as the modality, findscu and getscu as the DICOM
// nodes that read, and the web's QIDO, WADO-RS metadata and WADO-URI as the readers of
// the same study.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/DBInterface.h"
#include "db/NodeAccounts.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/dicomctl/RetrieveTestSupport.h"
#include "testkit/server/WebTestServer.h"
#include "testkit/web/CurlAnswer.h"

namespace vexo {
namespace {

using testkit::ShellQuote;

const std::string kFiles = "/usr/lib/python3/dist-packages/pydicom/data/test_files/";
constexpr const char* kStudy = "1.2.826.0.1.3680043.2.1143.141.1";

class StoredObjectPatientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VEXO_REQUIRE_TOOL("storescu", "findscu", "getscu", "dcmodify", "dcmdump", "curl");
    VEXO_REQUIRE_DATA(kFiles + "CT_small.dcm");
    ASSERT_TRUE(server.Start());
    db = &server.DB();
    port = std::to_string(server.DicomPort());
    RegisterDicomNode(*db, "STORESCU", "127.0.0.1");
    RegisterDicomNode(*db, "GETSCU", "127.0.0.1");
    const std::string reader = dbtest::AddPersonAccount(*db, "reader", {"web_access", "pacs_fullread"});
    ASSERT_TRUE(db->AddUserSetting(reader, "pacsaccept", "terms", "true"));
  }

  // Copies of CT_small as images 1..count of a series of the study under the Patient ID;
  // the files, shell-quoted, each after a blank.
  std::string Images(const std::string& patientID, const std::string& series, int count) {
    std::string files;
    for (int i = 1; i <= count; ++i) {
      const std::string sop = series + "." + std::to_string(i);
      const std::string file = server.dir / (sop + ".dcm");
      testkit::TCommandResult made = servertest::ModifiedCopy(
          kFiles + "CT_small.dcm", file,
          {{"0010,0020", patientID}, {"0020,000d", kStudy}, {"0020,000e", series}, {"0008,0018", sop}});
      EXPECT_EQ(made.exitCode, 0) << made.output;
      files += " " + ShellQuote(file);
    }
    return files;
  }
  // The Patient IDs (0010,0020) of the DICOM files in the folder, in the order ls gives.
  static std::vector<std::string> PatientIDsIn(const std::string& folder) {
    return retrievetest::DumpedValues(
        testkit::RunCommand("cd " + ShellQuote(folder) + " && for f in $(ls); do dcmdump -q +P 0010,0020 \"$f\"; done")
            .output);
  }

  servertest::TWebTestServer server{"storedpatient", true};
  TDBInterface* db = nullptr;
  std::string port;
};

// Three images of a study as WRONG1, then the modality's corrected study: three new
// images of the same Study UID as RIGHT1. The corrected ones are refused with 0xC000
// (Error: Cannot understand), whose Error Comment names both patients, and nothing of
// them is stored: C-FIND by RIGHT1 finds nothing, by WRONG1 the three stored images; C-GET
// of the study hands out the three as WRONG1; QIDO and WADO-RS metadata list them alone,
// as WRONG1, and WADO-URI has no object of RIGHT1.
TEST_F(StoredObjectPatientTest, ACorrectedResendUnderAnotherPatientIDIsRefusedAndEveryReaderAgrees) {
  const std::string wrong = std::string(kStudy) + ".1", right = std::string(kStudy) + ".2";
  testkit::TCommandResult first = server.StoreWithStorescu(Images("WRONG1", wrong, 3));
  ASSERT_EQ(first.exitCode, 0) << first.output;
  ASSERT_EQ(first.output.find("Error"), std::string::npos) << first.output;
  const std::string corrected = Images("RIGHT1", right, 3);
  testkit::TCommandResult resent = testkit::RunCommand("TCP_NODELAY=1 storescu -d -nh -to 20 -aet STORESCU -aec VEXO "
                                                       "127.0.0.1 " +
                                                       port + corrected + " 2>&1");
  EXPECT_EQ(webtest::CountOccurrences(resent.output, "0xc000: Error: Cannot understand"), 3) << resent.output;
  EXPECT_EQ(webtest::CountOccurrences(resent.output, "Study belongs to patient WRONG1, not RIGHT1"), 3)
      << resent.output;
  EXPECT_EQ(db->SelectDatasets("select id from DICOMINSTAN where dcm20000E = :0", {right}, 10)->Count(), 0u);
  EXPECT_EQ(testkit::RunCommand("find " + ShellQuote(server.dir / "storage") + " -name " +
                                ShellQuote(right + "*") + " | wc -l")
                .output,
            "0\n");

  // C-FIND at image level, by either Patient ID.
  for (const auto& [patientID, expected] : {std::pair<std::string, std::vector<std::string>>{"RIGHT1", {}},
                                            {"WRONG1", {"WRONG1", "WRONG1", "WRONG1"}}}) {
    testkit::TTempDir found;
    auto find = testkit::RunCommand("TCP_NODELAY=1 findscu -P -aet GETSCU -aec VEXO -X -od " + ShellQuote(found.Path()) +
                                    " -k QueryRetrieveLevel=IMAGE -k PatientID=" + patientID + " -k StudyInstanceUID=" +
                                    kStudy + " -k SeriesInstanceUID -k SOPInstanceUID 127.0.0.1 " + port + " 2>&1");
    EXPECT_EQ(find.exitCode, 0) << find.output;
    EXPECT_EQ(PatientIDsIn(found.Path()), expected) << patientID;
  }
  // C-GET of the study.
  testkit::TTempDir got;
  auto get = testkit::RunCommand("TCP_NODELAY=1 getscu -S -aet GETSCU -aec VEXO -od " + ShellQuote(got.Path()) +
                                 " -k QueryRetrieveLevel=STUDY -k StudyInstanceUID=" + kStudy + " 127.0.0.1 " + port +
                                 " 2>&1");
  EXPECT_EQ(get.exitCode, 0) << get.output;
  EXPECT_EQ(PatientIDsIn(got.Path()), (std::vector<std::string>{"WRONG1", "WRONG1", "WRONG1"}));

  // The web's readers of the study.
  const std::string cookie = webtest::LoginCookie(server.base, "reader");
  webtest::TAnswer qido = webtest::GetWithCookie(
      server.base, std::string("rest/json/pacs/rs/instances?includefield=00100020&StudyInstanceUID=") + kStudy, cookie);
  EXPECT_EQ(qido.status, 200) << qido.body;
  EXPECT_EQ(webtest::CountOccurrences(qido.body, "WRONG1"), 3) << qido.body;
  EXPECT_EQ(qido.body.find("RIGHT1"), std::string::npos) << qido.body;
  EXPECT_EQ(qido.body.find(right), std::string::npos) << qido.body;
  webtest::TAnswer metadata =
      webtest::GetWithCookie(server.base, std::string("rest/json/pacs/rs/studies/") + kStudy + "/metadata", cookie);
  EXPECT_EQ(metadata.status, 200) << metadata.body;
  EXPECT_EQ(webtest::CountOccurrences(metadata.body, "WRONG1"), 3) << metadata.body;
  EXPECT_EQ(metadata.body.find("RIGHT1"), std::string::npos) << metadata.body;
  for (int i = 1; i <= 3; ++i) {
    const std::string path = "pacs/wado?contentType=application/dicom&objectUID=";
    EXPECT_EQ(webtest::GetWithCookie(server.base, path + wrong + "." + std::to_string(i), cookie).status, 200) << i;
    EXPECT_EQ(webtest::GetWithCookie(server.base, path + right + "." + std::to_string(i), cookie).status, 404) << i;
  }
}

}  // namespace
}  // namespace vexo
