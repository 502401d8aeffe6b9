// The database backup and the patient name conversion of the running server, end to
// end over HTTP: the backup followed from the tools index and restored with gbak
// (isql-fb counts the restored rows), objects stored with DCMTK's storescu after
// dcmodify and found with findscu once their names are converted.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/MaintenanceThread.h"
#include "base/StrUtils.h"
#include "db/DBInterface.h"
#include "server/Daemon.h"
#include "server/Server.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/server/WebTestServer.h"
#include "testkit/web/CurlAnswer.h"
#include "web/tools/DBEditJobs.h"

namespace vexo {
namespace {

using testkit::ShellQuote;
namespace fs = std::filesystem;

const char* const kJobsCt = "/usr/lib/python3/dist-packages/pydicom/data/test_files/CT_small.dcm";
const char* const kJobsUidRoot = "1.2.826.0.1.3680043.2.1143.76.";

// The address of the first link with that caption, as the page wrote it (the
// caption follows the link's ">").
std::string LinkTo(const std::string& html, const std::string& caption) {
  const size_t text = html.find("\">" + caption + "</a>");
  if (text == std::string::npos) return "";
  const size_t href = html.rfind("href=\"", text);
  return href == std::string::npos ? "" : html.substr(href + 6, text - href - 6);
}

class DBEditJobsWebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VEXO_REQUIRE_TOOL("storescu", "dcmodify", "findscu", "dcmdump", "curl", "gbak", "isql-fb");
    VEXO_REQUIRE_DATA(kJobsCt);
    SetDBEditJobLingerMs(600000);  // the final page is read before the job leaves
    ASSERT_TRUE(server.Start());
    db = &server.DB();
    port = std::to_string(server.DicomPort());
    RegisterDicomNode(*db, "STORESCU", "127.0.0.1");
    RegisterDicomNode(*db, "FINDSCU", "127.0.0.1");
    dbtest::AddPersonAccount(*db, "boss", {"web_access", "admin_isadmin"});
    cookie = webtest::LoginCookie(server.base, "boss");
  }
  void TearDown() override {
    for (const char* name : {TBackupDBThread::kJobName, TFixUpperCasePatientName::kJobName})
      while (auto job = MaintenanceThreadManager().FindThread(name)) {
        job->Terminate();
        job->WaitFor();
        MaintenanceThreadManager().ThreadFinished(*job);
      }
    SetDBEditJobLingerMs(TBackupDBThread::kLingerMs);
  }

  webtest::TAnswer Get(const std::string& url) {
    // Links on the pages are absolute paths of this server.
    return webtest::GetWithCookie(server.base, StartsWith(url, "/") ? url.substr(1) : url, cookie);
  }
  // Reloads the page until its body holds what; the last body.
  std::string ReloadUntil(const std::string& url, const std::string& what) {
    std::string body;
    EXPECT_TRUE(testkit::WaitUntil([&] {
      body = Get(url).body;
      return body.find(what) != std::string::npos;
    })) << body;
    return body;
  }

  void Store(const std::string& name, const std::string& pid, const std::string& study) {
    const std::string file = server.dir / (pid + ".dcm");
    auto modify = servertest::ModifiedCopy(kJobsCt, file,
                                           {{"0010,0010", name},
                                            {"0010,0020", pid},
                                            {"0020,000D", kJobsUidRoot + study},
                                            {"0020,000E", kJobsUidRoot + study + ".1"},
                                            {"0008,0018", kJobsUidRoot + study + ".1.1"}});
    ASSERT_EQ(modify.exitCode, 0) << modify.output;
    auto store = server.StoreWithStorescu(" " + ShellQuote(file));
    ASSERT_EQ(store.exitCode, 0) << store.output;
  }
  // The patient names of the answers of a patient-root PATIENT query for that name
  // (in UTF-8), one per line.
  std::string FindPatients(const std::string& name) {
    testkit::TTempDir out;
    auto find = testkit::RunCommand(
        "TCP_NODELAY=1 findscu -P -aet FINDSCU -aec VEXO -X -od " + ShellQuote(out.Path()) +
        " -k QueryRetrieveLevel=PATIENT -k SpecificCharacterSet=ISO_IR\\ 192 -k PatientID -k " +
        ShellQuote("PatientName=" + name) + " 127.0.0.1 " + port + " 2>&1");
    EXPECT_EQ(find.exitCode, 0) << find.output;
    std::string names;
    for (const auto& e : fs::directory_iterator(out.Path())) {
      if (e.path().filename().string().rfind("rsp", 0) != 0) continue;
      auto dump = testkit::RunCommand("dcmdump -q +U8 +P 0010,0010 " + ShellQuote(e.path().string()));
      const size_t open = dump.output.find('['), close = dump.output.find(']', open);
      names += (open == std::string::npos ? dump.output : dump.output.substr(open + 1, close - open - 1)) + "\n";
    }
    return names;
  }
  int64_t ServerCount(const std::string& table) {
    return db->SelectDatasets("select count(*) from " + table, {}, 1)->GetItem(0).GetItem(0).GetAsInteger();
  }

  servertest::TWebTestServer server{"dbjobs", true};
  TDBInterface* db = nullptr;
  std::string port, cookie;
};

// From the tools index to the finished backup of the running server's database; the
// file beside the database is for the service user and its group, and gbak restores
// it into a database with the server's patients, studies and users.
TEST_F(DBEditJobsWebTest, BackupFromTheToolsIndexRestoresWithTheServersRows) {
  Store("DOE JOHN", "PID76A", "1");
  Store("MUELLER^HANS", "PID76B", "2");
  if (HasFatalFailure()) return;

  const std::string pageUrl = LinkTo(Get("admin/tools").body, "Backup Database");
  ASSERT_EQ(pageUrl, "/admin/tools/dbedit/backupdb");
  const std::string startUrl = LinkTo(Get(pageUrl).body, "Start Database Backup");
  ASSERT_EQ(startUrl, "/admin/tools/dbedit/backupdb?a=start");
  const std::string started = Get(startUrl).body;
  const std::string reload = LinkTo(started, "Reload Page");
  ASSERT_EQ(reload, pageUrl) << started;
  const std::string done = ReloadUntil(reload, "The backup has successfully finished.");
  const size_t output = done.find("gbak:closing file, committing, and finishing.");
  EXPECT_NE(output, std::string::npos) << done;
  EXPECT_LT(output, done.find("The backup has successfully finished."));
  EXPECT_NE(done.find("Backup is running."), std::string::npos);

  std::vector<fs::path> backups;
  const fs::path folder = fs::path(db->GetDatabase()).parent_path();
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().extension() == ".fbk") backups.push_back(e.path());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_TRUE(StartsWith(backups[0].filename().string(), "dbjobs_")) << backups[0];
  struct stat st {};
  ASSERT_EQ(::stat(backups[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  const std::string restored = server.dir / "restored.fdb";
  auto gbak = testkit::RunCommand("gbak -c -user SYSDBA " + ShellQuote(backups[0].string()) + " " +
                                  ShellQuote(restored) + " 2>&1");
  ASSERT_EQ(gbak.exitCode, 0) << gbak.output;
  testkit::WriteFile(server.dir / "count.sql",
                     "select 'N=' || (select count(*) from PATIENTS) || ',' || (select count(*) from STUDY) || ',' "
                     "|| (select count(*) from USERS) from rdb$database;\n");
  auto isql = testkit::RunCommand("isql-fb -q -user SYSDBA " + ShellQuote(restored) + " -i " +
                                  ShellQuote(server.dir / "count.sql") + " 2>&1");
  ASSERT_EQ(isql.exitCode, 0) << isql.output;
  const std::string expected = "N=" + std::to_string(ServerCount("PATIENTS")) + "," +
                               std::to_string(ServerCount("STUDY")) + "," + std::to_string(ServerCount("USERS"));
  EXPECT_EQ(ServerCount("PATIENTS"), 2);
  EXPECT_NE(isql.output.find(expected), std::string::npos) << expected << "\n" << isql.output;
}

// The conversion started from its page rewrites "DOE JOHN", which a query for the
// converted name then finds; "MUELLER^HANS" stays as it was.
TEST_F(DBEditJobsWebTest, ConvertedNameIsFoundByQuery) {
  Store("DOE JOHN", "PID76C", "3");
  Store("MUELLER^HANS", "PID76D", "4");
  if (HasFatalFailure()) return;
  EXPECT_EQ(FindPatients("DOE JOHN"), "DOE JOHN\n");

  const std::string startUrl = LinkTo(Get("admin/tools/dbedit/fixuppercasepatientname").body, "Start Name Conversion");
  ASSERT_EQ(startUrl, "/admin/tools/dbedit/fixuppercasepatientname?a=start");
  Get(startUrl);
  const std::string done = ReloadUntil("admin/tools/dbedit/fixuppercasepatientname", "Progress: <b>100%</b>");
  EXPECT_NE(done.find("Converted DOE JOHN to D\xC3\xB6^John."), std::string::npos) << done;

  EXPECT_EQ(FindPatients("D\xC3\xB6^John"), "D\xC3\xB6^John\n");
  EXPECT_EQ(FindPatients("DOE JOHN"), "");
  EXPECT_EQ(FindPatients("MUELLER^HANS"), "MUELLER^HANS\n");
}

}  // namespace
}  // namespace vexo
