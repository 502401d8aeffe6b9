// The PACS REST service on a real web instance, with curl as the client and
// DCMTK's dcmdump reading what it answers: uploads, Part 10 files, series with
// their instances and corner texts under the users' access rules, the test series
// and the DICOMweb mount point.
#include "web/rest/PacsREST.h"

#include <gtest/gtest.h>

#include "imaging/TestDataList.h"
#include "testkit/rest/RESTServiceFixture.h"

namespace vexo {
namespace {

using namespace resttest;  // fixture, curl answers and their readers

const std::string kPacsTestFiles = "/usr/lib/python3/dist-packages/pydicom/data/test_files/";

// The value of one attribute of a file as dcmdump prints it ("" when it cannot).
std::string DcmdumpValue(const std::string& file, const std::string& tag) {
  auto r = testkit::RunCommand("dcmdump -q -Un +P " + tag + " " + ShellQuote(file) + " 2>&1");
  size_t open = r.output.find('[');
  size_t close = r.output.find(']', open);
  return open == std::string::npos || close == std::string::npos ? "" : r.output.substr(open + 1, close - open - 1);
}

// The first value of a row column in a JSON answer (columns are written in lower
// case, their values as lists).
std::string JsonColumn(const std::string& body, const std::string& column) {
  const std::string key = "\"" + column + "\" : [\"";
  size_t at = body.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return body.substr(at, body.find('"', at) - at);
}

class PacsRESTTest : public resttest::TRESTServiceFixture {
 protected:
  void SetUp() override {
    VEXO_REQUIRE_TOOL("dcmdump");
    VEXO_REQUIRE_DATA(kPacsTestFiles + "CT_small.dcm", kPacsTestFiles + "MR_small.dcm",
                      kPacsTestFiles + "MR_small_implicit.dcm", kPacsTestFiles + "SC_rgb_jpeg_dcmtk.dcm");
    resttest::TRESTServiceFixture::SetUp();
  }
  // Uploads a pydicom file as the writer; its SOP Instance UID.
  std::string Upload(const std::string& name) {
    if (writer.empty()) writer = LogIn("writer", {"pacs_writeto", "pacs_fullread"});
    TAnswer a = Send("POST", "rest/json/pacs", writer, kPacsTestFiles + name);
    EXPECT_EQ(a.status, 201) << name << " " << a.body;
    return JsonText(a.body, "id");
  }
  // An answer body as a file of the work folder.
  std::string Keep(const TAnswer& a, const std::string& name) {
    std::string path = work / name;
    testkit::WriteFile(path, a.body);
    return path;
  }
  int AccessRows(const std::string& subModule, const std::string& serverPatID) {
    return static_cast<int>(db->SelectDatasets("select id from ACCESSLIST where SUBMODULE = :1 and SERVERPATID = :2",
                                               {subModule, serverPatID}, 100)
                                ->Count());
  }
  std::string writer;
};

TEST_F(PacsRESTTest, UploadStoresAnObjectOnceAndRefusesOtherTypesAndRights) {
  VEXO_REQUIRE_TOOL("dcmodify");
  const std::string ct = kPacsTestFiles + "CT_small.dcm";
  const std::string reader = LogIn("reader", {"pacs_fullread"});
  std::string uid = Upload("CT_small.dcm");
  EXPECT_EQ(uid, DcmdumpValue(ct, "0008,0018"));
  struct Case {
    const char* what;
    std::string session;
    const char* method;
    const char* contentType;
    int status;
    const char* code;
  } cases[] = {
      {"second upload", writer, "POST", "application/dicom", 412, "17"},
      {"second upload by PUT", writer, "PUT", "application/dicom", 412, "17"},
      {"parameters kept apart", writer, "POST", "application/dicom; charset=binary", 412, "17"},
      {"other type", writer, "POST", "application/octet-stream", 501, "11"},
      {"no write right", reader, "POST", "application/dicom", 401, "2"},
  };
  for (const auto& c : cases) {
    TAnswer a = Send(c.method, "rest/json/pacs", c.session, ct, c.contentType);
    EXPECT_EQ(a.status, c.status) << c.what << " " << a.body;
    EXPECT_EQ(FailureCode(a), c.code) << c.what << " " << a.body;
  }
  // Another object of the stored study: under one of its patient's identifiers (an Other
  // Patient ID of CT_small) it joins the study; under another Patient ID it is refused as
  // a conflict naming both patients, and nothing of it is stored.
  for (const auto& [patientID, status] : {std::pair<std::string, int>{"ABCD1234", 201}, {"OTHER1", 409}}) {
    const std::string copy = work / (patientID + ".dcm");
    const testkit::TCommandResult made = testkit::RunCommand(
        "cp " + ShellQuote(ct) + " " + ShellQuote(copy) + " && dcmodify -nb -m " +
        ShellQuote("(0010,0020)=" + patientID) + " -m " +
        ShellQuote("(0008,0018)=1.2.826.0.1.3680043.2.1143.141.5." + std::to_string(status)) + " " +
        ShellQuote(copy) + " 2>&1");
    ASSERT_EQ(made.exitCode, 0) << made.output;
    TAnswer a = Send("POST", "rest/json/pacs", writer, copy);
    EXPECT_EQ(a.status, status) << patientID << " " << a.body;
    if (status == 409) {
      EXPECT_EQ(FailureCode(a), "16") << a.body;
      EXPECT_NE(a.body.find("Study belongs to patient 1CT1, not OTHER1"), std::string::npos) << a.body;
    }
  }
  EXPECT_EQ(db->SelectDatasets("select id from dicominstan", {}, 10)->Count(), 2u);
  EXPECT_EQ(db->SelectDatasets("select id from patients", {}, 10)->Count(), 1u);
  TAnswer put = Send("PUT", "rest/json/pacs", writer, kPacsTestFiles + "MR_small.dcm");
  EXPECT_EQ(put.status, 201) << put.body;
  EXPECT_EQ(db->SelectDatasets("select id from dicominstan", {}, 10)->Count(), 3u);
  // The upload is logged as a creation in the patient the object was filed under (once
  // for each series).
  auto rows = db->SelectDatasets("select SERVERPATID, DCM20000E from ACCESSLIST where SUBMODULE = 'insert'", {}, 10);
  ASSERT_EQ(rows->Count(), 2u);
  EXPECT_EQ(rows->GetItem(0).GetItem(1).GetAsString().empty(), false);
  // A POST with a function name is no upload.
  EXPECT_EQ(Send("POST", "rest/json/pacs/store", writer, ct).status, 404);
}

TEST_F(PacsRESTTest, GetAnswersAPart10FileExplicitOrInTheStoredCompressedSyntax) {
  const std::string implicitUID = Upload("MR_small_implicit.dcm");
  const std::string jpegUID = Upload("SC_rgb_jpeg_dcmtk.dcm");
  struct Case {
    std::string uid;
    const char* transferSyntax;
  } cases[] = {
      // A native object is written anew in explicit VR little endian.
      {implicitUID, "1.2.840.10008.1.2.1"},
      // No codec decodes JPEG here: the object keeps its own syntax rather than
      // carrying compressed frames under a native label.
      {jpegUID, "1.2.840.10008.1.2.4.50"},
  };
  for (const auto& c : cases) {
    TAnswer a = Get("rest/json/pacs/" + c.uid, writer);
    ASSERT_EQ(a.status, 200) << c.uid;
    EXPECT_EQ(a.Header("content-type"), "application/dicom");
    const std::string file = Keep(a, "answer.dcm");
    auto dump = testkit::RunCommand("dcmdump -q " + ShellQuote(file) + " 2>&1");
    EXPECT_EQ(dump.exitCode, 0) << dump.output;
    EXPECT_EQ(DcmdumpValue(file, "0002,0010"), c.transferSyntax) << c.uid;
    EXPECT_EQ(DcmdumpValue(file, "0008,0018"), c.uid);
    EXPECT_NE(dump.output.find("(7fe0,0010)"), std::string::npos) << "pixel data left out";
  }
  TAnswer missing = Get("rest/json/pacs/1.2.3.4.5", writer);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(FailureCode(missing), "14");
  // Reading whole files needs the full read right; an access rule is not enough.
  const std::string ruled = LogIn("ruled", {}, {"se.DCM080060 = 'OT'"});
  EXPECT_EQ(Get("rest/json/pacs/" + jpegUID, ruled).status, 401);
}

TEST_F(PacsRESTTest, SeriesAndCornerTextsFollowTheAccessRulesAndTheUsersSettings) {
  const std::string ctUID = Upload("CT_small.dcm");
  const std::string mrUID = Upload("MR_small.dcm");
  const std::string ctFile = kPacsTestFiles + "CT_small.dcm", mrFile = kPacsTestFiles + "MR_small.dcm";
  const std::string ctSeries = DcmdumpValue(ctFile, "0020,000E"), mrSeries = DcmdumpValue(mrFile, "0020,000E");
  const std::string id = AddWebUser("ctonly", {}, {"se.DCM080060 = 'CT'"});
  AddUserSetting(id, "viewer", "anno.common.pos.tl.0", "00100010");
  AddUserSetting(id, "viewer", "anno.CT.pos.tl.0", "00100020");
  AddUserSetting(id, "viewer", "anno.common.pos.br.1", "00080060");
  AddUserSetting(id, "viewer", "anno.common.pos.br.2", "00100010");
  const std::string ctOnly = LogInAs("ctonly");

  TAnswer series = Get("rest/json/pacs/serieswithinstances/" + ctSeries, ctOnly);
  ASSERT_EQ(series.status, 200) << series.body;
  EXPECT_EQ(JsonColumn(series.body, "mediatype"), "IMAGE") << series.body;
  EXPECT_NE(series.body.find(ctUID), std::string::npos) << series.body;
  // A series the rules hide is not there for this user, whoever else may read it.
  TAnswer hidden = Get("rest/json/pacs/serieswithinstances/" + mrSeries, ctOnly);
  EXPECT_EQ(hidden.status, 404);
  EXPECT_EQ(FailureCode(hidden), "7");
  EXPECT_EQ(Get("rest/json/pacs/serieswithinstances/" + mrSeries, writer).status, 200);

  // The CT line replaces the common one; the modality line stays common.
  TAnswer anno = Get("rest/json/pacs/annotations/" + ctUID + "?patid=forged", ctOnly);
  ASSERT_EQ(anno.status, 200) << anno.body;
  EXPECT_EQ(JsonText(anno.body, "tl.0"), "Patient ID: " + DcmdumpValue(ctFile, "0010,0020")) << anno.body;
  EXPECT_EQ(JsonText(anno.body, "br.1"), "Modality: CT") << anno.body;
  // Texts as they read: the JSON writer escapes them, nothing else.
  EXPECT_EQ(JsonText(anno.body, "br.2").rfind("Patient's Name: ", 0), 0u) << anno.body;
  TAnswer annoHidden = Get("rest/json/pacs/annotations/" + mrUID, ctOnly);
  EXPECT_EQ(annoHidden.status, 404);
  EXPECT_EQ(annoHidden.body.find("Patient"), std::string::npos);
  // The access log names the patient the database files the instance under.
  auto patient = db->SelectDatasets(
      "select st.SERVERPATID from DICOMSERIES se join STUDY st on st.DCM20000D = se.DCM20000D where se.DCM20000E = :1",
      {ctSeries}, 1);
  ASSERT_EQ(patient->Count(), 1u);
  EXPECT_EQ(AccessRows("anno", patient->GetItem(0).GetItem(0).GetAsString()), 1);
  EXPECT_EQ(AccessRows("anno", "forged"), 0);

  // Without read right and rules nothing is read.
  const std::string nobody = LogIn("nobody", {});
  for (const std::string& path : {"serieswithinstances/" + ctSeries, "annotations/" + ctUID, std::string("testseries")})
    EXPECT_EQ(Get("rest/json/pacs/" + path, nobody).status, 401) << path;
}

TEST_F(PacsRESTTest, TestSeriesListsTheGeneratedStudy) {
  const std::string ruled = LogIn("ruled", {}, {"se.DCM080060 = 'CT'"});
  const TTestDataList& items = TestDataList();
  ASSERT_GT(items.GetCount(), 0);
  TAnswer list = Get("rest/json/pacs/testseries", ruled);
  ASSERT_EQ(list.status, 200) << list.body;
  for (int i = 0; i < items.GetCount(); ++i)
    EXPECT_NE(list.body.find(items.GetItem(i).SeriesInstanceUID), std::string::npos) << i;
  const TTestDataItem& first = items.GetItem(0);
  TAnswer one = Get("rest/json/pacs/testserieswithinstances/" + first.SeriesInstanceUID, ruled);
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(JsonColumn(one.body, "mediatype"), "IMAGE");
  EXPECT_EQ(JsonColumn(one.body, "dcm080060"), "CT");
  EXPECT_NE(one.body.find(first.SOPInstanceUID), std::string::npos);
  TAnswer none = Get("rest/json/pacs/testserieswithinstances/1.2.3", ruled);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(FailureCode(none), "7");
}

// A stand-in DICOMweb service: it answers with its path and the media type it was given.
class TEchoRSService : public TCommonDBRESTHtmlObject {
 public:
  TEchoRSService() { Name = "rs"; }
  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& functionName) override {
    ContentType = BranchContentType;
    ResultString = "rs:" + functionName;
    return heNone;
  }
};

TEST_F(PacsRESTTest, RsIsMountedOnlyWhenTheDicomwebServiceIsRegistered) {
  const std::string reader = LogIn("reader", {"pacs_fullread"});
  EXPECT_EQ(Get("rest/json/pacs/rs/studies", reader).status, 404);
  TPacsRESTHtmlObject::SetRSServiceFactory([] { return std::make_unique<TEchoRSService>(); });
  for (const char* branch : {"json", "xml"}) {
    TAnswer a = Get(std::string("rest/") + branch + "/pacs/rs/studies", reader);
    EXPECT_EQ(a.status, 200) << branch;
    EXPECT_EQ(a.body, "rs:studies") << branch;
    EXPECT_EQ(a.Header("content-type").rfind("application/json", 0), 0u) << a.Header("content-type");
    EXPECT_EQ(a.Header("cache-control"), "no-cache");
  }
  // Without a session the branch answers before any service.
  EXPECT_EQ(Curl(ShellQuote(base + "rest/json/pacs/rs/studies")).status, 401);
  TPacsRESTHtmlObject::SetRSServiceFactory(nullptr);
}

}  // namespace
}  // namespace vexo
