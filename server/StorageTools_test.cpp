// The storage tools of the running server: the storage manager moves the primary
// location to a new folder and restarts the server from its prompt, new objects land
// there while old ones stay retrievable; the integrity check started in Debian's
// Chromium finds a deleted file; the file handle test of the real program under a
// low open-file limit.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

#include "base/Log.h"
#include "base/MaintenanceThread.h"
#include "base/StorageControler.h"
#include "db/DBInterface.h"
#include "db/RowRecord.h"
#include "server/Daemon.h"
#include "server/Server.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/db/RepTestSupport.h"
#include "testkit/server/WebTestServer.h"
#include "testkit/web/BrowserReport.h"
#include "testkit/web/CurlAnswer.h"

namespace vexo {
namespace {

namespace fs = std::filesystem;
using testkit::ShellQuote;
using webtest::TAnswer;

// Store copies this file for each object it sends and changes only the four identifiers, so the
// objects differ in nothing else.
const char* const kStorageToolsCt = "/usr/lib/python3/dist-packages/pydicom/data/test_files/CT_small.dcm";
// The study, series and object identifiers are built by appending patient, series and number to
// this root. Store and Urls both build the series one, so a change to the scheme must be made in
// both.
const std::string kStorageToolsUidRoot = "1.2.826.0.1.3680043.2.1143.73.";

// The form posted to the storage manager's insertstorage.
TAnswer PostStorage(const std::string& base, const std::string& cookie,
                    const std::vector<std::pair<std::string, std::string>>& fields) {
  // Each field is quoted as one shell word, and curl encodes only what follows the first "=", so
  // paths and spaces arrive whole. The data options also make the request a POST. The test tells a
  // saved form by status 303 and a form shown again by 200.
  std::string args = "-H " + ShellQuote("Cookie: vexoserverid=" + cookie);
  for (const auto& [name, value] : fields) args += " --data-urlencode " + ShellQuote(name + "=" + value);
  return webtest::Curl(args + " " + ShellQuote(base + "admin/tools/storage/insertstorage"));
}

// Each test gets its own server through the fixture, which the test must start before it uses the
// helpers. Store fills the server, Urls reads from the database where the objects went, LocalFile
// turns such a URL into a path on disk, and Retrieve checks from outside that a patient's objects
// can still be fetched.
class StorageToolsServerTest : public ::testing::Test {
 protected:
  // Objects of one series of one patient, numbered from first, sent by storescu.
  void Store(const std::string& patient, const std::string& series, int first, int count) {
    std::string files;
    for (int i = first; i < first + count; ++i) {
      // The name leaves out the patient, so the first object of P73B reuses the file of P73A's
      // first object. That works because each call sends its files before it returns.
      const std::string file = server.dir / ("o" + series + "_" + std::to_string(i) + ".dcm");
      auto modify = servertest::ModifiedCopy(
          kStorageToolsCt, file,
          {{"0010,0020", patient},
           {"0020,000D", kStorageToolsUidRoot + patient},
           {"0020,000E", kStorageToolsUidRoot + patient + "." + series},
           {"0008,0018", kStorageToolsUidRoot + patient + "." + series + "." + std::to_string(i)}});
      // A failed ASSERT here leaves only Store, not the test that called it, which is why the test
      // checks the number of stored URLs itself.
      ASSERT_EQ(modify.exitCode, 0) << modify.output;
      files += " " + ShellQuote(file);
    }
    auto store = server.StoreWithStorescu(files);
    ASSERT_EQ(store.exitCode, 0) << store.output;
  }
  // The storage URLs of the series' instance files.
  std::vector<std::string> Urls(const std::string& patient, const std::string& series) {
    // The folder path and the file name are joined without a separator, so urlpath has to end in
    // "/". The order by filename makes a position such as urls[1] name the same instance on each
    // call.
    auto rows = server.DB().SelectDatasets(
        "SELECT se.urlpath||i.filename as url FROM DICOMINSTAN i inner join DICOMSERIES se on (i.dcm20000E = "
        "se.dcm20000E) where se.dcm20000E = :0 order by i.filename",
        {kStorageToolsUidRoot + patient + "." + series}, 100);
    std::vector<std::string> urls;
    for (size_t i = 0; i < rows->Count(); ++i) urls.push_back(RowFieldText(rows->GetItem(i), "url"));
    return urls;
  }
  std::string LocalFile(const std::string& url) {
    // The controller is fetched on each call, so the test holds no pointer to it across the
    // restart.
    return server.thread->Server()->StorageControler()->GetLocalFileName(url);
  }
  // How many objects getscu receives for a patient-root retrieve of the patient.
  size_t Retrieve(const std::string& patient) {
    // A new folder for each call makes the count cover this retrieve alone.
    testkit::TTempDir into;
    // The exit code is not looked at: a retrieve that fails shows as too small a count. The
    // calling title GETSCU is the one the test registers as a node.
    testkit::RunCommand("TCP_NODELAY=1 getscu -P -aet GETSCU -aec VEXO -od " + ShellQuote(into.Path()) +
                        " -k QueryRetrieveLevel=PATIENT -k PatientID=" + patient + " 127.0.0.1 " +
                        std::to_string(server.DicomPort()) + " 2>&1");
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(into.Path()))
      if (e.is_regular_file()) ++files;
    return files;
  }

  servertest::TWebTestServer server{"storagetools", true};
};

TEST_F(StorageToolsServerTest, NewPrimaryAfterRestartAndIntegrityCheckInChromium) {
  const std::string browserDir = testkit::SourceDir() + "/testkit/web/browser";
  VEXO_REQUIRE_TOOL("node", "chromium", "curl", "storescu", "getscu", "dcmodify");
  VEXO_REQUIRE_DATA(browserDir + "/node_modules/playwright-core", kStorageToolsCt,
                    "/usr/share/javascript/bootstrap5/css/bootstrap.min.css");
  ASSERT_TRUE(server.Start());
  TDBInterface& db = server.DB();
  // Both clients must be known before the first transfer; STORESCU is the title storescu uses by
  // default.
  RegisterDicomNode(db, "STORESCU", "127.0.0.1");
  RegisterDicomNode(db, "GETSCU", "127.0.0.1");
  dbtest::AddPersonAccount(db, "boss", {"web_access", "admin_isadmin"});
  dbtest::AddPersonAccount(db, "clerk", {"web_access"});
  // Not const: the restart makes the test fetch both the address and the cookie again.
  std::string base = server.base;
  std::string cookie = webtest::LoginCookie(base, "boss");

  // The index shows the blocks of the storage tools; a user without the right finds nothing.
  TAnswer index = webtest::GetWithCookie(base, "admin/tools", cookie);
  EXPECT_NE(index.body.find("<a href=\"/admin/tools/storage\">Storage</a>"), std::string::npos) << index.body;
  EXPECT_NE(index.body.find("<a href=\"/admin/tools/showtestmaxfiles\">Max File Handles</a>"), std::string::npos);
  const std::string clerk = webtest::LoginCookie(base, "clerk");
  for (const std::string path : {"admin/tools", "admin/tools/storage"}) {
    TAnswer refused = webtest::GetWithCookie(base, path, clerk);
    EXPECT_EQ(refused.status, 404) << path;
    EXPECT_NE(refused.body.find("Function not found: "), std::string::npos) << path;
  }

  // These objects are stored before the primary location changes, so they lie in the old folder.
  // P73A has three so that losing one leaves a partial series; P73B stays untouched for the
  // retrieve.
  Store("P73A", "1", 1, 3);
  Store("P73B", "1", 1, 1);
  ASSERT_EQ(Urls("P73A", "1").size(), 3u);

  // Start-up stored the configured folder without its trailing "/": posting it
  // again is refused as in use.
  auto old = db.GetDatasetsByFields("FILESTORPATH", {"storagetype"}, {"prim"}, 10);
  ASSERT_EQ(old->Count(), 1u);
  const std::string oldID = RowFieldText(old->GetItem(0), "id");
  EXPECT_NE(PostStorage(base, cookie, {{"name", "x"}, {"path", server.dir / "storage"}, {"storagetype", "off"}})
                .body.find("is already in use."),
            std::string::npos);
  const std::string fresh = server.dir / "newstore";
  fs::create_directories(fresh);
  // Refused while the old row is still "prim". The old location therefore has to be changed first
  // and the new one added after it.
  TAnswer second = PostStorage(base, cookie, {{"name", "New"}, {"path", fresh}, {"storagetype", "prim"}});
  EXPECT_NE(second.body.find("An entry with storage type of \"prim\" already exists."), std::string::npos)
      << second.body;
  EXPECT_EQ(PostStorage(base, cookie, {{"id", oldID}, {"name", "Default"}, {"path", ""}, {"storagetype", "readonly"}})
                .status,
            200)
      << "the edit form still needs an existing path";
  // With the id this edits the existing row, so its own path is accepted although the same path
  // without an id was refused above. It also frees the place of the primary location.
  EXPECT_EQ(PostStorage(base, cookie,
                        {{"id", oldID}, {"name", "Default"}, {"path", server.dir / "storage"}, {"storagetype", "readonly"}})
                .status,
            303);
  // The same fields as in the refused post, now accepted because no other row is "prim".
  TAnswer added = PostStorage(base, cookie, {{"name", "New"}, {"path", fresh}, {"storagetype", "prim"}});
  ASSERT_EQ(added.status, 303) << added.body;
  EXPECT_EQ(added.Header("location"), "/admin/tools/storage?restart=t");
  TAnswer prompt = webtest::GetWithCookie(base, "admin/tools/storage?restart=t", cookie);
  ASSERT_NE(prompt.body.find("href=\"/admin/tools/storage/restart\""), std::string::npos) << prompt.body;

  // A check listed at the restart ends with the server whose database it reads.
  EXPECT_NE(webtest::GetWithCookie(base, "admin/tools/storage/integritycheck?a=start", cookie).body.find("Starting ..."),
            std::string::npos);
  // Without this, finding no such thread after the restart would prove nothing.
  ASSERT_TRUE(MaintenanceThreadManager().FindThread("storemanageric"));
  // Read before the request: a restart that finished quickly would otherwise be in the count
  // already, and the wait below would run out.
  const int reloads = servertest::ReloadCount();
  TAnswer restart = webtest::GetWithCookie(base, "admin/tools/storage/restart", cookie);
  EXPECT_EQ(restart.status, 303);
  EXPECT_EQ(restart.Header("location"), "/admin/tools/storage?message=Performing%20restart...");
  // A higher count says that a reload took place, a non-empty base that there is an address to
  // talk to; the steps below need both.
  ASSERT_TRUE(testkit::WaitUntil([&] { return servertest::ReloadCount() > reloads && !server.CurrentBase().empty(); }));
  base = server.CurrentBase();
  EXPECT_FALSE(MaintenanceThreadManager().FindThread("storemanageric"));
  cookie = webtest::LoginCookie(base, "boss");

  // The next object lands below the new folder; the old ones stay retrievable.
  Store("P73C", "1", 1, 1);
  const std::vector<std::string> newUrls = Urls("P73C", "1");
  ASSERT_EQ(newUrls.size(), 1u);
  // A search from position 0 that returns 0 means "starts with". The added "/" keeps a sibling
  // folder such as "newstore2" from passing.
  EXPECT_EQ(LocalFile(newUrls[0]).rfind(fresh + "/", 0), 0u) << LocalFile(newUrls[0]);
  EXPECT_TRUE(fs::exists(LocalFile(newUrls[0])));
  EXPECT_EQ(Retrieve("P73B"), 1u);

  // One file of the three-instance series goes; the check started in Chromium finds it.
  const std::vector<std::string> urls = Urls("P73A", "1");
  // Only the file goes; its database row stays, and this mismatch is what the check has to report.
  // The index is valid because three URLs were asserted before.
  ASSERT_TRUE(fs::remove(LocalFile(urls[1])));
  const std::string logFile = server.dir / "IntegrityCheck.log";
  // If the browser script hangs, timeout ends it after 240 seconds with a non-zero exit code,
  // which fails the assertion below.
  auto run = testkit::RunCommand("cd " + ShellQuote(browserDir) + " && timeout 240 node storage-check.mjs " +
                                 ShellQuote(base) + " boss pw-boss " + ShellQuote(logFile) + " 2>&1");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  auto seen = webtest::ReportLines(run.output);
  EXPECT_EQ(seen["check.heading"], "Check Data Integrity") << run.output;
  EXPECT_EQ(seen["check.start"], "Starting ...") << run.output;
  EXPECT_EQ(seen["check.refresh"], "5") << run.output;
  EXPECT_EQ(seen["check.state"], "Check has finished.") << run.output;
  EXPECT_NE(seen["check.counts"].find("Failed count: 1"), std::string::npos) << run.output;
  EXPECT_EQ(seen["download.name"], "IntegrityCheck.log") << run.output;
  EXPECT_EQ(seen["terminated.links"], "1") << run.output;
  const std::string log = testkit::ReadFile(logFile);
  const size_t series = log.find("MISSING SERIES:\n"), instances = log.find("\nMISSING INSTANCE:\n");
  ASSERT_NE(series, std::string::npos) << log;
  ASSERT_NE(instances, std::string::npos) << log;
  // The second argument is a length, so this is the text from the series heading up to the
  // instance heading.
  const std::string seriesPart = log.substr(series, instances - series);
  // Keeps the last "/": "a/b/c.dcm" gives "a/b/", the form in which the log names the series
  // folder.
  const std::string urlPath = urls[1].substr(0, urls[1].rfind('/') + 1);
  EXPECT_NE(seriesPart.find("Partial - "), std::string::npos) << log;
  EXPECT_NE(seriesPart.find(urlPath + "\n"), std::string::npos) << log;
  // Compared up to the end of the log, so a second missing instance would fail the test too.
  EXPECT_EQ(log.substr(instances), "\nMISSING INSTANCE:\n" + urls[1] + "\n") << log;
  EXPECT_TRUE(testkit::WaitUntil(
      [] { return !MaintenanceThreadManager().FindThread("storemanageric"); }));
}

// The real program under "ulimit -n 512": both folders are tested with counts
// within the limit, and no test file is left behind.
TEST(StorageToolsProgram, FileHandleTestUnderALowLimit) {
  VEXO_REQUIRE_TOOL("curl", "bash");
  testkit::TTempDir dir;
  fs::create_directories(dir / "data");
  fs::create_directories(dir / "storage");
  const std::string port = reptest::FreePort("127.0.0.1");
  const std::string cfg = dir / "handles.cfg";
  testkit::WriteFile(cfg, "<?xml version=\"1.0\"?>\n<CONFIG DataDir=\"" + dir / "data" +
                              "\">\n  <DB Host=\"\" Database=\"" + dir / "data/handles.fdb" +
                              "\"/>\n  <Storage><File Path=\"" + dir / "storage" +
                              "\"/></Storage>\n  <Web><Server0 Bind=\"127.0.0.1\" Port=\"" + port +
                              "\"/></Web>\n</CONFIG>\n");
  // The limit is set in the inner bash only and leaves the test process alone. The exec keeps that
  // shell's process id, so the id echoed is the server's own. The command is quoted twice because
  // two shells read it.
  auto spawn = testkit::RunCommand("bash -c " +
                                   ShellQuote("ulimit -n 512 && exec " + ShellQuote(VEXO_SERVER_BIN) + " " +
                                              ShellQuote(cfg) + " -r") +
                                   " > " + ShellQuote(dir / "server.log") + " 2>&1 < /dev/null & echo $!");
  const pid_t pid = std::atoi(spawn.output.c_str());
  // Text without a number becomes 0, and kill with 0 would signal the test's own process group, so
  // the test ends before the guard below exists.
  ASSERT_GT(pid, 0) << spawn.output;
  // The destructor also runs when an ASSERT leaves the test early. Being declared after dir, it
  // stops the server before the temporary folder is destroyed.
  struct TStop {
    pid_t pid;
    ~TStop() {
      ::kill(pid, SIGTERM);
      // Signal 0 delivers nothing and only asks whether the process exists. After 60 seconds
      // without an end it is killed.
      if (!testkit::WaitUntil([&] { return ::kill(pid, 0) != 0; }, 60000)) ::kill(pid, SIGKILL);
    }
  } stop{pid};
  const std::string base = "http://127.0.0.1:" + port + "/";
  const std::string passwordFile = dir / "data/initial-admin-password.txt";
  ASSERT_TRUE(testkit::WaitUntil(
      [&] {
        // Both are needed: the file holds the password for the login, and curl's exit code 0 shows
        // that the web server answers, whatever the HTTP status.
        return fs::exists(passwordFile) &&
               testkit::RunCommand("curl -s -o /dev/null --max-time 5 " + ShellQuote(base + "login")).exitCode == 0;
      },
      120000))
      << testkit::ReadFile(dir / "server.log");
  std::string password = testkit::ReadFile(passwordFile);
  // Skips the 6 characters of "admin\n" and drops the last newline: for "admin\nabc\n", 10
  // characters long, it takes 3 from position 6, "abc".
  password = password.substr(6, password.size() - 7);  // "admin\n<password>\n"
  TAnswer login = webtest::Curl("--data-urlencode loginname=admin --data-urlencode passwd=" + ShellQuote(password) +
                                " " + ShellQuote(base + "login/verify"));
  const std::string cookie = login.Cookie("vexoserverid");
  ASSERT_NE(cookie, "<none>");
  TAnswer page = webtest::GetWithCookie(base, "admin/tools/showtestmaxfiles", cookie);
  ASSERT_EQ(page.status, 200) << page.body;
  // The rows: directory, read count, write count.
  const auto rows = webtest::TableCells(page.body);
  ASSERT_EQ(rows.size(), 2u) << page.body;
  EXPECT_EQ(rows[0][0], dir / "data/");
  EXPECT_EQ(rows[1][0].rfind(dir / "storage", 0), 0u) << rows[1][0];
  for (const auto& row : rows)
    for (int col : {1, 2}) {
      // Text that is no number is read as 0 and fails here, so a cell passes only with a count
      // from 1 to 511.
      EXPECT_GT(std::atoi(row[col].c_str()), 0) << row[0] << " " << col;
      EXPECT_LT(std::atoi(row[col].c_str()), 512) << row[0] << " " << col;
    }
  for (const std::string& folder : {dir / "data", dir / "storage"})
    for (const auto& e : fs::recursive_directory_iterator(folder))
      EXPECT_EQ(e.path().filename().string().find("openfiletest"), std::string::npos) << e.path();
}

}  // namespace
}  // namespace vexo
