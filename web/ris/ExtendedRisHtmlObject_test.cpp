// The patient form and its save, through a web instance over a fresh database: a
// test page on the extended RIS base mounted under "/ris/rispat" through the web
// dispatch's registry, users logged in with curl, forms posted as a browser posts them.
#include "web/ris/ExtendedRisHtmlObject.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/DatasetDBMap.h"
#include "dicom/DicomTags.h"
#include "dicom/FileDicomDataset.h"
#include "base/Crypto.h"
#include "base/Log.h"
#include "base/Settings.h"
#include "base/StorageControler.h"
#include "session/SessionCache.h"
#include "session/SessionInfo.h"
#include "storage/DiskFileStore.h"
#include "storage/SaveDicomData.h"
#include "storage/StoredFileRewrites.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/web/BrowserReport.h"
#include "testkit/web/CurlAnswer.h"
#include "web/HttpBody.h"
#include "web/HttpUtils.h"
#include "web/WebServer.h"

using namespace vexo;
using namespace vexo::testkit;
using vexo::webtest::Curl;
using vexo::webtest::TAnswer;

namespace {

namespace ristest {

// Whether the test page asks for the rewrite of the stored files (the PACS side's choice).
bool& UpdateStoredFiles() {
  static bool value = false;
  return value;
}

// The patient page as the RIS family will mount it: "add", "edit", "insert",
// "update", and a plain "details" answer to land on after a save.
class TRisPatientTestPage : public TExtendedRisHtmlObject {
 public:
  explicit TRisPatientTestPage(TDynamicHtmlObject* parent) : TExtendedRisHtmlObject(parent) {
    Name = "rispat";
    TableName = "patients";
    KeyFields = {"id"};
    RequiredFields = {"00100010"};
    UpdateStoredFiles = ristest::UpdateStoredFiles();
  }
  THtmlObjectErrors CallFunctionAndSetResultType(const std::string& function) override {
    TCommonRisHtmlObject::CallFunctionAndSetResultType(function);
    try {
      if (function == "add") ShowPatientForm(etInsert);
      else if (function == "edit") ShowPatientForm(etEdit);
      else if (function == "insert") SavePatient(etInsert);
      else if (function == "update") SavePatient(etEdit);
      else if (function == "details") {
        ContentType = "text/plain";
        ResultString = "details of " + Param("SERVERPATID");
      } else {
        return heNotFound;
      }
      return heNone;
    } catch (const std::exception& e) {
      ErrorMessage = std::string("Exception in TRISPatientHtmlObject. Message: ") + e.what();
      return heException;
    }
  }
};

class TRisTestFamily : public TDualMenuHtmlObject {
 public:
  explicit TRisTestFamily(TDynamicHtmlObject* parent) : TDualMenuHtmlObject(parent) {
    Name = "ris";
    AddChild(std::make_unique<TRisPatientTestPage>(this));
  }
};

void RegisterRisTestFamily() {
  WebPageFamilies().Register("ris", [](TDynamicHtmlObject* root) -> std::unique_ptr<THtmlObject> {
    return std::make_unique<TRisTestFamily>(root);
  });
}
void UnregisterRisTestFamily() { WebPageFamilies().Unregister("ris"); }

}  // namespace ristest

const char* const kCtSmall = "/usr/lib/python3/dist-packages/pydicom/data/test_files/CT_small.dcm";

class RisPatientFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VEXO_REQUIRE_TOOL("curl");
    db = dbtest::OpenFacade(fresh.path);
    AccessLog().SetDatabase(db.get());
    std::filesystem::create_directories(data / "web/layouts/default");
    auto store = std::make_unique<TDiskFileStore>();
    root = storeDir / "store";
    std::filesystem::create_directories(root);
    store->SetPath(root);
    store->SetPathID("0001");
    store->AddRoot("0001", root);
    storage.AddFileStore(std::move(store));
    ristest::RegisterRisTestFamily();
    server.SetBind("127.0.0.1");
    server.SetPort("0");
    server.SetDB(db.get());
    server.SetDataDir(data.Path());
    server.SetSessionCache(&sessions);
    server.SetStorageControler(&storage);
    ASSERT_TRUE(server.StartServer()) << server.LastError();
    base = "http://127.0.0.1:" + std::to_string(server.BoundPort()) + "/";
    cookie = Login("clerk");
  }
  void TearDown() override {
    // The server's messages help to read a failure.
    std::vector<std::string> lines;
    ServerLog().GetLogLines(lines);
    if (HasFailure())
      for (size_t i = 0; i < lines.size() && i < 20; ++i) std::fprintf(stderr, "log: %s\n", lines[i].c_str());
    server.StopServer();
    ristest::UnregisterRisTestFamily();
    ristest::UpdateStoredFiles() = false;
    AccessLog().SetDatabase(nullptr);
  }
  std::string Login(const std::string& login) {
    dbtest::AddPersonAccount(*db, login, {"web_access", "pacs_fullread"},
                             {{"global.dateformat", "dd.mm.yyyy"}, {"global.dateseparator", "."}});
    TAnswer answer = Curl("--data-urlencode loginname=" + login + " --data-urlencode passwd=pw-" + login + " " +
                          ShellQuote(base + "login/verify"));
    EXPECT_EQ(answer.status, 303) << login;
    return answer.Cookie("vexoserverid");
  }
  TAnswer Get(const std::string& path) {
    return Curl("-H " + ShellQuote("Cookie: vexoserverid=" + cookie) + " " + ShellQuote(base + path));
  }
  TAnswer Post(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string args = "-H " + ShellQuote("Cookie: vexoserverid=" + cookie);
    for (const auto& [name, value] : fields) args += " --data-urlencode " + ShellQuote(name + "=" + value);
    return Curl(args + " " + ShellQuote(base + path));
  }
  std::unique_ptr<TBaseDataList> Patients() {
    return db->SelectDatasets("select id, dcm100010, dcm100020, dcm100021, dcm100040, dcm201204 from patients "
                              "order by lastupdate",
                              {}, 100);
  }
  std::vector<std::string> Mapping(const std::string& serverPatID) {
    TArrayOfPatientID ids;
    db->GetPatientIDsOfServerPatID(ids, serverPatID);
    std::vector<std::string> out;
    for (const auto& p : ids) out.push_back(p.PatientID + "^" + p.IssuerOfPatientID);
    std::sort(out.begin(), out.end());
    return out;
  }

  dbtest::TFreshDatabase fresh;
  std::unique_ptr<TDBInterface> db;
  TTempDir data, storeDir;
  std::string root;
  TStorageControler storage;
  TNewSessionCache sessions;
  TWebServer server;
  std::string base, cookie;
};

// An insert without Patient ID gets a 16-character one with the server's AE title as
// issuer, mapped; a second patient of the same name and birth date is warned about
// (with the first one's details link) and inserted when the form is saved again; a
// patient without birth date is never a duplicate.
TEST_F(RisPatientFormTest, InsertGeneratesTheIdentifierAndWarnsOfADuplicateOnce) {
  const std::vector<std::pair<std::string, std::string>> doe = {
      {"00100010.fn:1", "Doe"}, {"00100010.gn:1", "John"}, {"00100030", "03.04.1970"}, {"00100040", "M"}};
  TAnswer first = Post("ris/rispat/insert", doe);
  ASSERT_EQ(first.status, 303) << first.body;
  auto rows = Patients();
  ASSERT_EQ(rows->Count(), 1u);
  const std::string firstID = RowFieldText(rows->GetItem(0), "id");
  EXPECT_EQ(first.Header("location"), "/ris/rispat/details?SERVERPATID=" + firstID);
  const std::string pid = RowFieldText(rows->GetItem(0), "dcm100020");
  EXPECT_EQ(pid.size(), 16u);
  EXPECT_EQ(RowFieldText(rows->GetItem(0), "dcm100021"), Settings().GetDicomAETitle());
  EXPECT_EQ(RowFieldText(rows->GetItem(0), "dcm100010"), "Doe^John");
  EXPECT_EQ(Mapping(firstID), (std::vector<std::string>{pid + "^" + Settings().GetDicomAETitle()}));
  // The function's read entry and the save's create entry, both for the page "rispat".
  auto log = db->SelectDatasets("select accesstype from ACCESSLIST where MODULE = 'ris' and SUBMODULE = 'rispat' "
                                "and SERVERPATID = :0",
                                {firstID}, 10);
  ASSERT_EQ(log->Count(), 1u);
  EXPECT_EQ(log->GetItem(0).GetItem(0).GetAsInteger(), atCreate);

  TAnswer warned = Post("ris/rispat/insert", doe);
  ASSERT_EQ(warned.status, 200) << warned.body;
  EXPECT_NE(warned.body.find("A patient with the name John Doe and the birthdate on 03.04.1970 already exists."),
            std::string::npos)
      << warned.body;
  EXPECT_NE(warned.body.find("<a href=\"/ris/rispat/details?SERVERPATID=" + firstID + "\">link</a>"),
            std::string::npos);
  EXPECT_NE(warned.body.find("<input name=\"forceinsert\" type=\"hidden\" value=\"yes\">"), std::string::npos) << warned.body;
  EXPECT_EQ(Patients()->Count(), 1u);

  auto forced = doe;
  forced.push_back({"forceinsert", "yes"});
  EXPECT_EQ(Post("ris/rispat/insert", forced).status, 303);
  EXPECT_EQ(Patients()->Count(), 2u);

  // Without birth date: no duplicate check.
  EXPECT_EQ(Post("ris/rispat/insert", {{"00100010.fn:1", "Doe"}, {"00100010.gn:1", "John"}}).status, 303);
  EXPECT_EQ(Patients()->Count(), 3u);
}

// The form's dates are stored: one without its day, month or year is refused (the form
// comes back with a message) and nothing is written, never completed from today.
TEST_F(RisPatientFormTest, AnIncompleteBirthDateIsRefusedNotCompletedFromToday) {
  for (const char* date : {"15", "15.02", "31.02.1970"}) {
    TAnswer a = Post("ris/rispat/insert", {{"00100010.fn:1", "Poe"}, {"00100030", date}, {"00100040", "F"}});
    EXPECT_EQ(a.status, 200) << date;
    EXPECT_NE(a.body.find("alert alert-danger"), std::string::npos) << date;  // the form again, with its message
    EXPECT_EQ(Patients()->Count(), 0u) << date;
  }
  EXPECT_EQ(Post("ris/rispat/insert", {{"00100010.fn:1", "Poe"}, {"00100030", "15.02.1970"}}).status, 303);
  EXPECT_EQ(Patients()->Count(), 1u);
}

// Identifiers mapped to another patient refuse the insert, one message per pair with
// the values escaped; a missing name is reported; nothing is written. An update with
// the patient's own identifiers is accepted and the mapping becomes the form's pairs.
TEST_F(RisPatientFormTest, IdentifiersOfAnotherPatientAreRefused) {
  ASSERT_EQ(Post("ris/rispat/insert", {{"00100010.fn:1", "Roe"}, {"00100020", "<P1>"}, {"00100021", "HOSP"},
                                       {"00101002_00100020", "P2"}})
                .status,
            303);
  const std::string roe = RowFieldText(Patients()->GetItem(0), "id");
  EXPECT_EQ(Mapping(roe), (std::vector<std::string>{"<P1>^HOSP", "P2^"}));

  TAnswer refused = Post("ris/rispat/insert", {{"00100020", "<P1>"}, {"00100021", "HOSP"},
                                                {"00101002_00100020", "P2"}});
  ASSERT_EQ(refused.status, 200);
  EXPECT_NE(refused.body.find("Required field \"Patient&apos;s Name\" is missing.<br />"), std::string::npos)
      << refused.body;
  EXPECT_NE(refused.body.find("New patient ID \"&lt;P1&gt;\" with issuer \"HOSP\" is already in use.<br />"),
            std::string::npos)
      << refused.body;
  EXPECT_NE(refused.body.find("New patient ID \"P2\" is already in use.<br />"), std::string::npos);
  EXPECT_EQ(refused.body.find("<P1>"), std::string::npos) << "the posted value comes back escaped";
  EXPECT_EQ(Patients()->Count(), 1u);

  TAnswer update = Post("ris/rispat/update", {{"repdbid", roe}, {"00100010.fn:1", "Roe"}, {"00100010.gn:1", "Ann"},
                                              {"00100020", "<P1>"}, {"00100021", "HOSP"}, {"00101002_00100020", "P3"}});
  ASSERT_EQ(update.status, 303) << update.body;
  EXPECT_EQ(RowFieldText(Patients()->GetItem(0), "dcm100010"), "Roe^Ann");
  EXPECT_EQ(Mapping(roe), (std::vector<std::string>{"<P1>^HOSP", "P3^"}));
}

// A stored sex "U" (and the other coded values) is selected in the edit form, so
// saving the untouched form keeps it; the edit form carries the row id and shows
// every mapped identifier.
TEST_F(RisPatientFormTest, EditFormSelectsTheStoredCodesAndAnUntouchedSaveKeepsThem) {
  ASSERT_EQ(Post("ris/rispat/insert", {{"00100010.fn:1", "Poe"}, {"00100020", "P7"}, {"00100040", "U"},
                                       {"001021A0", "UNKNOWN"}})
                .status,
            303);
  const std::string id = RowFieldText(Patients()->GetItem(0), "id");
  db->AddPatientIDMappings(id, {{"EXTRA", "ELSEWHERE"}});
  TAnswer form = Get("ris/rispat/edit?SERVERPATID=" + id);
  ASSERT_EQ(form.status, 200) << form.body;
  EXPECT_NE(form.body.find("<option value=\"U\" selected"), std::string::npos) << form.body;
  EXPECT_NE(form.body.find("<option value=\"UNKNOWN\" selected"), std::string::npos);
  EXPECT_NE(form.body.find("<input name=\"repdbid\" type=\"hidden\" value=\"" + id + "\">"), std::string::npos);
  EXPECT_NE(form.body.find("value=\"EXTRA\""), std::string::npos) << "mapped identifiers are shown";
  EXPECT_NE(form.body.find("action=\"update\""), std::string::npos);

  // What a browser sends back for the untouched form: every field as shown.
  ASSERT_EQ(Post("ris/rispat/update", {{"repdbid", id}, {"00100010.fn:1", "Poe"}, {"00100020", "P7"},
                                       {"00100040", "U"}, {"001021A0", "UNKNOWN"}})
                .status,
            303);
  EXPECT_EQ(RowFieldText(Patients()->GetItem(0), "dcm100040"), "U");
}

// "backurl" leads back only to a relative path of this server; anything else falls
// back to the patient's details page.
TEST_F(RisPatientFormTest, BackUrlRedirectsOnlyToRelativePaths) {
  struct TCase {
    const char* backUrl;
    bool kept;
  } cases[] = {{"ris/calendar?day=1", true}, {"//evil.example/x", false}, {"http://evil.example/", false},
               {"javascript:alert(1)", false}, {"/abs", false}, {"a\\b", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backUrl);
    TAnswer answer = Post("ris/rispat/insert", {{"00100010.fn:1", "Back"}, {"forceinsert", "yes"},
                                                {"backurl", c.backUrl}});
    ASSERT_EQ(answer.status, 303) << answer.body;
    if (c.kept)
      EXPECT_EQ(answer.Header("location"), std::string("/") + c.backUrl);
    else
      EXPECT_EQ(answer.Header("location").rfind("/ris/rispat/details?SERVERPATID=", 0), 0u)
          << answer.Header("location");
  }
}

// The PACS side saves with the rewrite flag: the stored files get the new values
// (read back with dcmdump), their rows the new sizes and hashes, the row keeps its
// counters, and a field cleared in the form stays in the files.
TEST_F(RisPatientFormTest, SaveWithRewriteFlagRewritesEveryStoredFile) {
  VEXO_REQUIRE_TOOL("dcmdump", "dcmodify");
  VEXO_REQUIRE_DATA(kCtSmall);
  std::string serverPatID;
  for (int i = 1; i <= 2; ++i) {
    const std::string file = storeDir / ("in" + std::to_string(i) + ".dcm");
    RunCommand("cp " + ShellQuote(kCtSmall) + " " + ShellQuote(file));
    auto modify = RunCommand("dcmodify -nb -e '(0010,1002)' -i '(0010,0010)=Old^Name' "
                             "-i '(0010,0020)=RW1' -i '(0010,1040)=Old Street' -i '(0008,0018)=1.2.826.0.1.3680043.2.77." +
                             std::to_string(i) + "' " + ShellQuote(file) + " 2>&1");
    ASSERT_EQ(modify.exitCode, 0) << modify.output;
    TFileStream in(::open(file.c_str(), O_RDONLY));
    TSaveDicomData saver(*db, storage);
    saver.SetServerAETitle("VEXO");
    saver.SetCalculateFileHash(true);
    ASSERT_EQ(saver.SaveDicomFileData(in, "MODALITY"), DSSuccess);
    serverPatID = saver.ServerPatID();
  }
  ASSERT_EQ(Patients()->Count(), 1u);
  ASSERT_EQ(RowFieldText(Patients()->GetItem(0), "dcm201204"), "2");

  ristest::UpdateStoredFiles() = true;
  TAnswer saved = Post("ris/rispat/update", {{"repdbid", serverPatID}, {"00100010.fn:1", "New"},
                                             {"00100010.gn:1", "Näme"}, {"00100020", "RW1"}, {"00100040", "F"}});
  ASSERT_EQ(saved.status, 303) << saved.body;
  auto rows = Patients();
  EXPECT_EQ(RowFieldText(rows->GetItem(0), "dcm100010"), "New^Näme");
  EXPECT_EQ(RowFieldText(rows->GetItem(0), "dcm201204"), "2") << "the counters stay";

  auto files = db->SelectDatasets("select i.filesize, i.filehash, s.urlpath, i.filename from dicominstan i "
                                  "join dicomseries s on s.dcm20000e = i.dcm20000e",
                                  {}, 10);
  ASSERT_EQ(files->Count(), 2u);
  for (size_t i = 0; i < files->Count(); ++i) {
    const TBaseDataset& row = files->GetItem(i);
    const std::string url = RowFieldText(row, "urlpath") + RowFieldText(row, "filename");
    const std::string path = storage.GetLocalFileName(url);
    ASSERT_FALSE(path.empty()) << url;
    auto dump = RunCommand("dcmdump +U8 " + ShellQuote(path) + " 2>&1");
    EXPECT_NE(dump.output.find("[New^Näme]"), std::string::npos) << dump.output;
    EXPECT_NE(dump.output.find("(0010,0040) CS [F]"), std::string::npos) << dump.output;
    EXPECT_NE(dump.output.find("[Old Street]"), std::string::npos) << "elements the form does not carry stay";
    const std::string bytes = ReadFile(path);
    EXPECT_EQ(RowFieldText(row, "filesize"), std::to_string(bytes.size()));
    EXPECT_EQ(RowFieldText(row, "filehash"), SHA256Hex(bytes, true));
  }

  // A file that cannot be read leaves the patient saved but its files not all rewritten:
  // the answer says so and what follows instead of the redirect of a finished save; the
  // other file is still rewritten.
  const TBaseDataset& gone = files->GetItem(0);
  ASSERT_EQ(
      ::unlink(storage.GetLocalFileName(RowFieldText(gone, "urlpath") + RowFieldText(gone, "filename")).c_str()), 0);
  TAnswer left = Post("ris/rispat/update", {{"repdbid", serverPatID}, {"00100010.fn:1", "Third"},
                                            {"00100010.gn:1", "Name"}, {"00100020", "RW1"}, {"00100040", "F"}});
  EXPECT_EQ(left.status, 200) << left.Header("location");
  EXPECT_NE(left.body.find("The patient was saved. 1 of its 2 stored files could not be rewritten yet. The server "
                           "completes them at its next start"),
            std::string::npos)
      << left.body;
  EXPECT_EQ(RowFieldText(Patients()->GetItem(0), "dcm100010"), "Third^Name");
  const TBaseDataset& kept = files->GetItem(1);
  auto dump = RunCommand("dcmdump " + ShellQuote(storage.GetLocalFileName(RowFieldText(kept, "urlpath") +
                                                                          RowFieldText(kept, "filename"))) + " 2>&1");
  EXPECT_NE(dump.output.find("[Third^Name]"), std::string::npos) << dump.output;
}

// The database refuses every identifier map row of the Patient ID "REFUSED" (a trigger):
// a failure between a patient's row and its map.
class RisPatientMapRefusedTest : public RisPatientFormTest {
 protected:
  void SetUp() override {
    VEXO_REQUIRE_TOOL("isql-fb", "dcmodify");
    VEXO_REQUIRE_DATA(kCtSmall);
    ASSERT_EQ(fresh.Isql("CREATE EXCEPTION E_MAP_REFUSED 'refused';\nSET TERM ^ ;\nCREATE TRIGGER T_MAP_REFUSED "
                         "FOR PATIENTIDMAP BEFORE INSERT AS BEGIN IF (NEW.DICOMHL7PATIENTID = 'REFUSED') THEN "
                         "EXCEPTION E_MAP_REFUSED; END^\nSET TERM ; ^\nCOMMIT;\n"),
              "");
    RisPatientFormTest::SetUp();
  }
};

// The patient's row and its identifier map are one write: when the map is refused the
// row is not written either, for a new patient and for an edit, and an edit that would
// rewrite the stored files leaves them and no record of a rewrite.
TEST_F(RisPatientMapRefusedTest, ARefusedMapLeavesThePatientRowAsItWas) {
  const std::string file = storeDir / "in.dcm";
  RunCommand("cp " + ShellQuote(kCtSmall) + " " + ShellQuote(file));
  ASSERT_EQ(RunCommand("dcmodify -nb -e '(0010,1002)' -i '(0010,0020)=RW1' " + ShellQuote(file)).exitCode, 0);
  TFileStream in(::open(file.c_str(), O_RDONLY));
  TSaveDicomData saver(*db, storage);
  saver.SetServerAETitle("VEXO");
  ASSERT_EQ(saver.SaveDicomFileData(in, "MODALITY"), DSSuccess);
  const std::string stored = saver.ServerPatID();
  auto storedFile = [&] {
    auto rows = db->SelectDatasets("select s.urlpath||i.filename from dicominstan i join dicomseries s on "
                                   "s.dcm20000e = i.dcm20000e",
                                   {}, 1);
    return ReadFile(storage.GetLocalFileName(rows->GetItem(0).GetItem(0).GetAsString()));
  };
  const std::string fileBefore = storedFile();
  ristest::UpdateStoredFiles() = true;

  TAnswer added = Post("ris/rispat/insert", {{"00100010.fn:1", "New"}, {"00100020", "REFUSED"}});
  EXPECT_NE(added.status, 303) << added.Header("location");
  EXPECT_EQ(Patients()->Count(), 1u) << "only the stored patient";

  TAnswer edited = Post("ris/rispat/update", {{"repdbid", stored}, {"00100010.fn:1", "Changed"},
                                              {"00100020", "REFUSED"}});
  EXPECT_NE(edited.status, 303) << edited.Header("location");
  EXPECT_NE(edited.body.find("Unable to update the patient."), std::string::npos) << edited.body;
  auto rows = Patients();
  ASSERT_EQ(rows->Count(), 1u);
  EXPECT_EQ(RowFieldText(rows->GetItem(0), "dcm100010"), "CompressedSamples^CT1");
  EXPECT_EQ(RowFieldText(rows->GetItem(0), "dcm100020"), "RW1");
  EXPECT_EQ(Mapping(stored), (std::vector<std::string>{"RW1^"}));
  EXPECT_EQ(storedFile(), fileBefore);
  EXPECT_TRUE(PendingRewriteRecords(storage).empty());
}

// The patient form in Debian's Chromium: the page renders, posts back and saves; the
// same name and birth date again gives the warning, saving that form again inserts
// the patient; the edit form comes back with the stored values and saves.
TEST_F(RisPatientFormTest, ChromiumAddsWarnsOfTheDuplicateAndEdits) {
  const std::string browserDir = SourceDir() + "/testkit/web/browser";
  VEXO_REQUIRE_TOOL("node", "chromium");
  VEXO_REQUIRE_DATA(browserDir + "/node_modules/playwright-core",
                    "/usr/share/javascript/bootstrap5/css/bootstrap.min.css");
  auto install = testkit::InstallData(data.Path());
  ASSERT_EQ(install.exitCode, 0) << install.output;
  auto run = RunCommand("cd " + ShellQuote(browserDir) + " && timeout 180 node ris-patient-check.mjs " +
                        ShellQuote(base) + " clerk pw-clerk 03.04.1970 2>&1");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  std::map<std::string, std::string> seen = webtest::ReportLines(run.output);
  // The rows by id: the first patient's from the details page it landed on.
  std::map<std::string, std::pair<std::string, std::string>> rows;  // id: name, sex
  auto list = Patients();
  for (size_t i = 0; i < list->Count(); ++i)
    rows[RowFieldText(list->GetItem(i), "id")] = {RowFieldText(list->GetItem(i), "dcm100010"),
                                                  RowFieldText(list->GetItem(i), "dcm100040")};
  ASSERT_EQ(rows.size(), 2u) << run.output;
  const std::string prefix = "/ris/rispat/details?SERVERPATID=";
  const std::string first = seen["first.url"].substr(prefix.size());
  ASSERT_EQ(rows.count(first), 1u) << run.output;
  std::string second;
  for (const auto& [id, values] : rows)
    if (id != first) second = id;
  EXPECT_EQ(seen["add.title"], "Add Patient") << run.output;
  EXPECT_EQ(seen["first.url"], "/ris/rispat/details?SERVERPATID=" + first) << run.output;
  EXPECT_EQ(seen["first.body"], "details of " + first) << run.output;
  EXPECT_EQ(seen["warned.url"], "/ris/rispat/insert") << run.output;
  EXPECT_EQ(seen["warned.alert"].rfind("A patient with the name Jane Doe and the birthdate on 03.04.1970 already "
                                       "exists.",
                                       0),
            0u)
      << run.output;
  EXPECT_EQ(seen["warned.link"], "/ris/rispat/details?SERVERPATID=" + first) << run.output;
  EXPECT_EQ(seen["warned.name"], "Doe") << "the form comes back with the posted values";
  EXPECT_EQ(seen["warned.sex"], "F") << run.output;
  EXPECT_EQ(seen["forced.url"], "/ris/rispat/details?SERVERPATID=" + second) << run.output;
  EXPECT_EQ(seen["edit.title"], "Edit Patient") << run.output;
  EXPECT_EQ(seen["edit.name"], "Doe^Jane") << run.output;
  EXPECT_EQ(seen["edit.sex"], "F") << run.output;
  EXPECT_EQ(seen["edited.url"], "/ris/rispat/details?SERVERPATID=" + first) << run.output;
  EXPECT_EQ(seen["failedRequests"], "") << run.output;
  EXPECT_EQ(seen["dialogs"], "") << run.output;
  EXPECT_EQ(rows[first], std::make_pair(std::string("Doe^Janet"), std::string("F")));
  EXPECT_EQ(rows[second], std::make_pair(std::string("Doe^Jane"), std::string("F")));
}

}  // namespace
