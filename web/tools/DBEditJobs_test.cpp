// The database editor's backup and name conversion: the name rule, the backup file
// name and its kept output, and both pages with their jobs through a real web instance
// over a fresh embedded database.
#include "web/tools/DBEdit.h"
#include "web/tools/DBEditJobs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/DateTime.h"
#include "base/MaintenanceThread.h"
#include "db/DBInterface.h"
#include "db/DatasetDBMap.h"
#include "db/DatasetRecords.h"
#include "db/RowRecord.h"
#include "dicom/DataElement.h"
#include "dicom/DicomDataset.h"
#include "dicom/DicomTags.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/web/CurlAnswer.h"
#include "testkit/web/PageSiteTest.h"
#include "testkit/web/WebTestSupport.h"
#include "web/admin/AdminHtmlObject.h"
#include "web/tools/ToolsHtmlObject.h"

namespace vexo {
namespace {

namespace fs = std::filesystem;
using webtest::TAnswer;

TEST(DBEditJobsTest, UpperCaseNamesGetTheDicomForm) {
  const struct {
    const char* name;
    const char* converted;
  } cases[] = {
      {"DOE JOHN", "D\xC3\xB6^John"},
      {"MUELLER HANS", "M\xC3\xBCller^Hans"},
      {"SCHMIDT MICHAEL", "Schmidt^Michael"},
      {"BAER MICHAELA", "B\xC3\xA4r^Michaela"},
      {"KAESER RAPHAEL", "K\xC3\xA4ser^Raphael"},
      {"HUBER JOERG", "Huber^J\xC3\xB6rg"},  // given names get the umlauts too
      {"DOE^JOHN", "DOE^JOHN"},
      {"MUELLER^HANS^", "MUELLER^HANS^"},
      {"AB", "AB"},
      {"AB^", "AB^"},
      {"MAYER PETER 19800101", "Mayer^Peter"},
      {"MAYER PETER 1980", "Mayer^Peter 1980"},
      {"DOE  JOHN", "D\xC3\xB6^john"},
      {"MEIER", "Meier"},
      {"  MEIER  ", "Meier"},
      {"12345", "12345"},
      {"123456789", "123456789"},  // no name left before the digits: nothing removed
  };
  for (const auto& c : cases) EXPECT_EQ(TFixUpperCasePatientName::ConvertName(c.name), c.converted) << c.name;
  EXPECT_TRUE(TFixUpperCasePatientName::IsUpperCaseName("DOE JOHN"));
  EXPECT_TRUE(TFixUpperCasePatientName::IsUpperCaseName("12345"));
  EXPECT_FALSE(TFixUpperCasePatientName::IsUpperCaseName("Doe John"));
}

TEST(DBEditJobsTest, BackupFileSitsBesideTheDatabaseNamedByTheStart) {
  const TDateTime start = EncodeDateTime(2025, 3, 3, 14, 5, 9, 0);
  EXPECT_EQ(TBackupDBThread::BackupFileName("/opt/db/server.fdb", start), "/opt/db/server_2025-03-03_14:05:09.fbk");
  EXPECT_EQ(TBackupDBThread::BackupFileName("/opt/db.d/server", start), "/opt/db.d/server_2025-03-03_14:05:09.fbk");
}

// The message keeps the newest lines, each escaped, so that it is shown as it stands.
TEST(DBEditJobsTest, BackupMessageKeepsTheLastLinesEscaped) {
  TBackupDBThread job;
  for (size_t i = 0; i < TBackupDBThread::kBackupLines + 5; ++i) job.BackupOutput("line " + std::to_string(i));
  job.BackupOutput("<b>&");
  const std::string message = job.Message();
  EXPECT_EQ(webtest::CountOccurrences(message, "<br />"), static_cast<int>(TBackupDBThread::kBackupLines));
  EXPECT_EQ(message.find("line 5<br />"), std::string::npos);
  EXPECT_NE(message.find("line 6<br />"), std::string::npos);
  EXPECT_NE(message.find("&lt;b&gt;&amp;<br />"), std::string::npos);
  EXPECT_EQ(message.find("<b>"), std::string::npos);
}

class DBEditJobPagesTest : public webtest::TPageSiteTest {
 protected:
  void SetUp() override {
    VEXO_REQUIRE_TOOL("curl", "gbak");
    OpenSite();
    RegisterAdminFamily();
    RegisterToolsPages();
    RegisterDBEditPage();
    StartSite();
    ASSERT_FALSE(base.empty());
    admin =
        webtest::LoginCookie(base, (dbtest::AddPersonAccount(*db, "boss", {"web_access", "admin_isadmin"}), "boss"));
    SetDBEditJobLingerMs(600000);  // stays listed until ended
  }
  void TearDown() override {
    EndJobs();
    SetDBEditJobLingerMs(TBackupDBThread::kLingerMs);
    server.StopServer();
    WebPageFamilies().Unregister("admin");
    AdminPages().Unregister("tools");
    ToolsPages().Unregister("dbedit");
    AccessLog().SetDatabase(nullptr);
  }
  static void EndJobs() {
    for (const char* name : {TBackupDBThread::kJobName, TFixUpperCasePatientName::kJobName})
      while (auto job = MaintenanceThreadManager().FindThread(name)) {
        job->Terminate();
        job->WaitFor();
        MaintenanceThreadManager().ThreadFinished(*job);
      }
  }
  TAnswer Get(const std::string& path) { return webtest::GetWithCookie(base, path, admin); }
  // The listed job's message once its work is done (its progress reached 100 or its
  // message holds what marks the end).
  std::string WaitForMessage(const std::string& jobName, const std::string& marker) {
    std::string message;
    EXPECT_TRUE(testkit::WaitUntil([&] {
      int progress = 0;
      return MaintenanceThreadManager().GetThreadProgress(jobName, progress, message) &&
             message.find(marker) != std::string::npos;
    })) << message;
    return message;
  }
  std::string AddPatient(const std::string& name) {
    auto row = db->CreateDataset("PATIENTS");
    row->FieldByName("dcm100010")->SetAsString(name);
    TDicomDataset ds;
    ds.AddNewElement(tagSpecificCharacterSet)->AddString("ISO_IR 192");
    ds.AddNewElement(tagPatientName)->AddString(name);
    ds.AddNewElement(tagPatientID)->AddString("PID-" + name);
    row->FieldByName("dicomdataset")->SetAsString(DatasetColumnBytes(ds));
    EXPECT_TRUE(db->InsertDataset("PATIENTS", *row));
    return row->GetItem(0).GetAsString();
  }
  // The name in the column and in the stored data set.
  std::pair<std::string, std::string> Names(const std::string& id) {
    auto row = db->GetDatasetByID("PATIENTS", id);
    if (!row) return {};
    auto ds = LoadDicomDatasetFromColumn(*row, "dicomdataset");
    auto* element = ds ? dynamic_cast<TStringDataElement*>(ds->FindElement(tagPatientName)) : nullptr;
    return {row->FieldByName("dcm100010")->GetAsString(),
            element && !element->Values.empty() ? element->Values[0] : std::string("<none>")};
  }

  std::string admin;
};

// The tools index leads to the backup page; its start runs the backup of the open
// database beside it: the verbose lines and then the result, a file of mode 0640 that
// gbak restores. A second start while the job lingers starts nothing.
TEST_F(DBEditJobPagesTest, BackupPageRunsTheBackupOnce) {
  TAnswer index = Get("admin/tools");
  ASSERT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("href=\"/admin/tools/dbedit/backupdb\">Backup Database</a>"), std::string::npos)
      << index.body;

  TAnswer page = Get("admin/tools/dbedit/backupdb");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("This tool creates a backup of the database."), std::string::npos);
  EXPECT_NE(page.body.find("href=\"/admin/tools/dbedit/backupdb?a=start\">Start Database Backup</a>"),
            std::string::npos);
  EXPECT_EQ(MaintenanceThreadManager().FindThread(TBackupDBThread::kJobName), nullptr);

  TAnswer start = Get("admin/tools/dbedit/backupdb?a=start");
  ASSERT_EQ(start.status, 200);
  EXPECT_TRUE(start.body.find("Starting ...") != std::string::npos ||
              start.body.find("Backup is running.") != std::string::npos)
      << start.body;
  auto job = MaintenanceThreadManager().FindThread(TBackupDBThread::kJobName);
  ASSERT_NE(job, nullptr);
  const std::string message = WaitForMessage(TBackupDBThread::kJobName, "The backup has successfully finished.");
  EXPECT_NE(message.find("gbak:closing file, committing, and finishing."), std::string::npos) << message;
  EXPECT_EQ(webtest::CountOccurrences(message, "<br />"), static_cast<int>(TBackupDBThread::kBackupLines));

  TAnswer running = Get("admin/tools/dbedit/backupdb?a=start");
  EXPECT_NE(running.body.find("Backup is running."), std::string::npos);
  EXPECT_NE(running.body.find("The backup has successfully finished."), std::string::npos);
  EXPECT_NE(running.body.find("href=\"/admin/tools/dbedit/backupdb\">Reload Page</a>"), std::string::npos);
  EXPECT_EQ(MaintenanceThreadManager().FindThread(TBackupDBThread::kJobName), job) << "a second backup started";

  const std::string file = TBackupDBThread::BackupFileName(db->GetDatabase(), job->StartTime());
  ASSERT_EQ(fs::path(file).parent_path(), fs::path(db->GetDatabase()).parent_path());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  auto restore = testkit::RunCommand("gbak -c -user SYSDBA " + testkit::ShellQuote(file) + " " +
                                     testkit::ShellQuote(data / "restored.fdb") + " 2>&1");
  EXPECT_EQ(restore.exitCode, 0) << restore.output;
}

// A database the service manager cannot back up ends in the failure text with the
// engine's reason.
TEST_F(DBEditJobPagesTest, BackupOfAMissingDatabaseReportsTheFailure) {
  TDBInterface missing;
  missing.SetDatabase(data / "missing.fdb");
  auto job = std::make_shared<TBackupDBThread>(TBackupDBThread::kJobName, 600000);
  job->SetDB(&missing);
  MaintenanceThreadManager().AddThread(job);
  job->Start();
  const std::string message = WaitForMessage(TBackupDBThread::kJobName, "Tha backup has failed. ");
  EXPECT_EQ(message.find("successfully"), std::string::npos) << message;
  EndJobs();
  for (const auto& entry : fs::directory_iterator(data.Path()))
    EXPECT_NE(entry.path().extension(), ".fbk") << entry.path() << " left behind";
}

// The conversion rewrites the upper-case names in column and data set, leaves the
// others and pages past the first 1000 rows; a second start while it lingers starts
// nothing.
TEST_F(DBEditJobPagesTest, ConversionRewritesUpperCaseNamesOnce) {
  const std::string doe = AddPatient("DOE JOHN");
  const std::string mueller = AddPatient("MUELLER^HANS");
  const std::string mixed = AddPatient("Roe Ann");
  // Enough rows for a second page.
  for (int i = 0; i < TFixUpperCasePatientName::kPageSize; ++i)
    dbtest::InsertRow(*db, "PATIENTS", {{"DCM100010", "Filler^" + std::to_string(i)}});
  const std::string late = AddPatient("BAER MICHAELA");

  TAnswer page = Get("admin/tools/dbedit/fixuppercasepatientname");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("E.g.: DOE JOHN will the converted to Doe^John."), std::string::npos);
  EXPECT_NE(page.body.find("href=\"/admin/tools/dbedit/fixuppercasepatientname?a=start\">Start Name Conversion</a>"),
            std::string::npos);
  TAnswer start = Get("admin/tools/dbedit/fixuppercasepatientname?a=start");
  ASSERT_EQ(start.status, 200);
  auto job = MaintenanceThreadManager().FindThread(TFixUpperCasePatientName::kJobName);
  ASSERT_NE(job, nullptr);
  ASSERT_TRUE(testkit::WaitUntil([&] { return job->Progress() == 100; }));

  EXPECT_EQ(Names(doe), std::make_pair(std::string("D\xC3\xB6^John"), std::string("D\xC3\xB6^John")));
  EXPECT_EQ(Names(mueller), std::make_pair(std::string("MUELLER^HANS"), std::string("MUELLER^HANS")));
  EXPECT_EQ(Names(mixed), std::make_pair(std::string("Roe Ann"), std::string("Roe Ann")));
  EXPECT_EQ(Names(late), std::make_pair(std::string("B\xC3\xA4r^Michaela"), std::string("B\xC3\xA4r^Michaela")));

  TAnswer running = Get("admin/tools/dbedit/fixuppercasepatientname?a=start");
  EXPECT_NE(running.body.find("Convertion is running."), std::string::npos);
  EXPECT_NE(running.body.find("Progress: <b>100%</b>"), std::string::npos) << running.body;
  EXPECT_EQ(MaintenanceThreadManager().FindThread(TFixUpperCasePatientName::kJobName), job)
      << "a second conversion started";
}

// The message names the patient; the page shows it escaped.
TEST_F(DBEditJobPagesTest, ConversionMessageIsShownEscaped) {
  const std::string markup = AddPatient("<SCRIPT> X");
  Get("admin/tools/dbedit/fixuppercasepatientname?a=start");
  auto job = MaintenanceThreadManager().FindThread(TFixUpperCasePatientName::kJobName);
  ASSERT_NE(job, nullptr);
  ASSERT_TRUE(testkit::WaitUntil([&] { return job->Progress() == 100; }));
  EXPECT_EQ(Names(markup), std::make_pair(std::string("<script>^X"), std::string("<script>^X")));
  EXPECT_EQ(job->Message(), "Converted <SCRIPT> X to <script>^X.");
  TAnswer running = Get("admin/tools/dbedit/fixuppercasepatientname");
  EXPECT_NE(running.body.find("Converted &lt;SCRIPT&gt; X to &lt;script&gt;^X."), std::string::npos) << running.body;
  EXPECT_EQ(running.body.find("<script>"), std::string::npos);
}

TEST_F(DBEditJobPagesTest, OtherFunctionsAreNotFound) {
  TAnswer other = Get("admin/tools/dbedit/foo");
  EXPECT_NE(other.body.find("Function not found: foo"), std::string::npos) << other.body;
}

}  // namespace
}  // namespace vexo
