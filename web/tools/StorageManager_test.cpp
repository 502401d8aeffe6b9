// The storage manager, the integrity check and the file handle test through a real
// web instance over a fresh database and a disk store of the test's own.
#include "web/tools/StorageManager.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>

#include "base/Settings.h"
#include "base/StorageControler.h"
#include "db/DBInterface.h"
#include "db/RowRecord.h"
#include "storage/FileStorePaths.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/storage/DiskStore.h"
#include "testkit/web/CurlAnswer.h"
#include "testkit/web/PageSiteTest.h"
#include "testkit/web/WebTestSupport.h"
#include "web/HttpUtils.h"
#include "web/admin/AdminHtmlObject.h"
#include "web/tools/FileHandleTest.h"
#include "web/tools/IntegrityCheck.h"
#include "web/tools/ToolsHtmlObject.h"

using namespace vexo;
using vexo::webtest::TAnswer;
namespace fs = std::filesystem;

namespace {

// Every listed check is told to end and has left the list.
bool NoCheckListed() {
  if (auto job = MaintenanceThreadManager().FindThread(TIntegrityCheckThread::kJobName)) job->Terminate();
  return testkit::WaitUntil([] { return !MaintenanceThreadManager().FindThread(TIntegrityCheckThread::kJobName); });
}

class StorageToolsTest : public webtest::TPageSiteTest {
 protected:
  void SetUp() override {
    VEXO_REQUIRE_TOOL("curl");
    OpenSite();
    RegisterAdminFamily();
    RegisterToolsPages();
    RegisterStorageToolPages();
    storagetest::AddDiskStore(storage, store.Path());
    base = webtest::StartLoopbackWebServer(server, db.get(), data.Path(), &sessions, &storage);
    server.SetOnRestartRequest([this](void*, int mode) { restarts.push_back(mode); });
    ASSERT_FALSE(base.empty());
    admin = webtest::LoginCookie(base, (dbtest::AddPersonAccount(*db, "boss", {"web_access", "admin_isadmin"}), "boss"));
    SetIntegrityCheckLingerMs(600000);  // stays listed until terminated
  }
  void TearDown() override {
    EXPECT_TRUE(NoCheckListed());
    SetIntegrityCheckLingerMs(TIntegrityCheckThread::kLingerMs);
    server.StopServer();
    WebPageFamilies().Unregister("admin");
    AdminPages().Unregister("tools");
    ToolsPages().Unregister("storage");
    ToolsPages().Unregister("showtestmaxfiles");
    AccessLog().SetDatabase(nullptr);
  }
  TAnswer Get(const std::string& path) { return webtest::GetWithCookie(base, path, admin); }
  TAnswer Post(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string args = "-H " + testkit::ShellQuote("Cookie: vexoserverid=" + admin);
    for (const auto& [name, value] : fields) args += " --data-urlencode " + testkit::ShellQuote(name + "=" + value);
    return webtest::Curl(args + " " + testkit::ShellQuote(base + "admin/tools/storage/insertstorage"));
  }
  std::string AddLocation(const std::string& pathID, const std::string& path, const std::string& type,
                          const std::string& name = "loc") {
    return dbtest::InsertRow(*db, "FILESTORPATH", {{"PATHID", pathID}, {"PATH", path}, {"STORAGETYPE", type}, {"NAME", name}});
  }
  int64_t Count(const std::string& sql) { return db->SelectDatasets(sql, {}, 1)->GetItem(0).GetItem(0).GetAsInteger(); }

  testkit::TTempDir store, folders;
  TStorageControler storage;
  std::string admin;
  std::vector<int> restarts;
};

// ---------------------------------------------------------------- storage manager

// The list: the warning while no primary location exists, the free space of each
// location (or "Storage unaccessable"), the links, no delete link; "message" is
// escaped; the restart prompt when asked.
TEST_F(StorageToolsTest, ListShowsLocationsSpaceAndPrompts) {
  TAnswer empty = Get("admin/tools/storage");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_NE(empty.body.find("No primary storage type found! Archive will not work!"), std::string::npos);

  AddLocation("0001", store.Path() + "/", "prim", "Main");
  AddLocation("0002", "/nonexistent/vexo/old/", "readonly", "Old");
  TAnswer list = Get("admin/tools/storage?restart=t&message=" + UrlEncode(webtest::kHostile));
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.body.find("No primary storage type found!"), std::string::npos);
  EXPECT_NE(list.body.find("Storage unaccessable"), std::string::npos);
  EXPECT_NE(list.body.find("% ( "), std::string::npos) << "free space of the existing location";
  EXPECT_NE(list.body.find(" GB )"), std::string::npos);
  EXPECT_NE(list.body.find("href=\"/admin/tools/storage/addstorage\""), std::string::npos);
  EXPECT_NE(list.body.find("href=\"/admin/tools/storage/integritycheck\""), std::string::npos);
  EXPECT_NE(list.body.find("/admin/tools/storage/editstorage?id="), std::string::npos);
  EXPECT_EQ(list.body.find("Delete"), std::string::npos);
  EXPECT_NE(list.body.find("In order to apply any changes made, the server needed to be restarted!"), std::string::npos);
  EXPECT_NE(list.body.find("href=\"/admin/tools/storage/restart\""), std::string::npos);
  EXPECT_EQ(list.body.find("<img src=x"), std::string::npos) << list.body;
  EXPECT_NE(list.body.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos) << list.body;
}

TEST(StorageToolsText, FreeSpaceIsPercentAndDecimalGigabytes) {
  EXPECT_EQ(FreeSpaceText(250000000000, 1000000000000, '.', "en"), "25% ( 250 GB / 1.000 GB )");
  EXPECT_EQ(FreeSpaceText(-1, -1, ',', "en"), "Storage unaccessable");
}

// The checks of a posted location, each case on a table of its own rows.
TEST_F(StorageToolsTest, InsertChecksEveryRuleAndWritesOnlyValidRows) {
  const std::string fresh = folders / "new", other = folders / "other", bare = folders / "bare";
  for (const auto& d : {fresh, other, bare}) fs::create_directories(d);
  const std::string link = folders / "link";
  fs::create_directory_symlink(store.Path(), link);
  const std::string primaryID = AddLocation("0001", store.Path() + "/", "prim", "Main");
  AddLocation("0002", bare, "off");  // as start-up stores the configured path: no trailing "/"

  struct TCase {
    const char* label;
    std::vector<std::pair<std::string, std::string>> fields;
    std::vector<std::string> messages;  // empty: stored, redirect to the prompt
  };
  const TCase cases[] = {
      {"second primary", {{"name", "x"}, {"path", other}, {"storagetype", "prim"}},
       {"An entry with storage type of \"prim\" already exists."}},
      {"in use with its /", {{"name", "x"}, {"path", store.Path() + "/"}, {"storagetype", "off"}},
       {"is already in use."}},
      {"in use stored without /", {{"name", "x"}, {"path", bare}, {"storagetype", "off"}}, {"is already in use."}},
      {"in use through ..", {{"name", "x"}, {"path", bare + "/../bare"}, {"storagetype", "off"}},
       {"is already in use."}},
      {"in use with a doubled / and .", {{"name", "x"}, {"path", store.Path() + "//./"}, {"storagetype", "off"}},
       {"is already in use."}},
      {"in use through a link", {{"name", "x"}, {"path", link}, {"storagetype", "off"}}, {"is already in use."}},
      {"missing folder and unknown type", {{"name", "x"}, {"path", folders / "none"}, {"storagetype", "bogus"}},
       {"Directory \"" + folders / "none/" + "\" does not exist.No storage type found."}},
      {"relative path", {{"name", "x"}, {"path", "new"}, {"storagetype", "off"}}, {"does not exist."}},
      {"unknown id", {{"id", "no-such-row"}, {"name", "x"}, {"path", other}, {"storagetype", "off"}},
       {"No storage location with id"}},
      {"name too long", {{"name", std::string(33, 'n')}, {"path", other}, {"storagetype", "off"}}, {"is too long"}},
      {"new secondary", {{"name", "New"}, {"path", fresh}, {"storagetype", "second"}}, {}},
  };
  for (const TCase& c : cases) {
    const int64_t rows = Count("select count(*) from FILESTORPATH");
    TAnswer a = Post(c.fields);
    if (c.messages.empty()) {
      EXPECT_EQ(a.status, 303) << c.label << a.body;
      EXPECT_EQ(a.Header("location"), "/admin/tools/storage?restart=t") << c.label;
      EXPECT_EQ(Count("select count(*) from FILESTORPATH"), rows + 1) << c.label;
      continue;
    }
    EXPECT_EQ(a.status, 200) << c.label;
    EXPECT_NE(a.body.find("alert alert-danger"), std::string::npos) << c.label;
    for (const auto& m : c.messages) EXPECT_NE(a.body.find(m), std::string::npos) << c.label << ": " << m << "\n" << a.body;
    EXPECT_EQ(Count("select count(*) from FILESTORPATH"), rows) << c.label << " wrote a row";
  }
  auto added = db->GetDatasetByField("FILESTORPATH", "path", fresh + "/");
  ASSERT_TRUE(added) << "the path is stored with its trailing /";
  EXPECT_EQ(RowFieldText(*added, "pathid"), "0003");
  EXPECT_EQ(RowFieldText(*added, "storagetype"), "second");

  // A second secondary is refused as well; renaming the primary keeps its type and
  // never changes its path, whatever path is posted.
  EXPECT_NE(Post({{"name", "x"}, {"path", other}, {"storagetype", "second"}}).body.find("already exists."),
            std::string::npos);
  TAnswer rename = Post({{"id", primaryID}, {"name", "Renamed"}, {"path", other}, {"storagetype", "prim"}});
  EXPECT_EQ(rename.status, 303) << rename.body;
  auto primary = db->GetDatasetByID("FILESTORPATH", primaryID);
  EXPECT_EQ(RowFieldText(*primary, "name"), "Renamed");
  EXPECT_EQ(RowFieldText(*primary, "path"), store.Path() + "/");
  EXPECT_EQ(RowFieldText(*primary, "pathid"), "0001");
}

// The page's road through the one check of a new location: the data folder's web/
// (where a C-STORE would land among the files served to anyone), the database's
// folder, a system folder and folders inside or around a location are refused with
// their reason and write no row; a folder beside a location with the same prefix is
// added.
TEST_F(StorageToolsTest, InsertRefusesTheServersOwnSystemAndNestedFolders) {
  const std::string savedDatabase = Settings().GetDBDatabase(), savedHost = Settings().GetDBHost();
  const std::string dbDir = fs::canonical(folders.Path()).string() + "/db", location = folders / "store";
  for (const auto& d : {dbDir, location + "/sub", location + "2", data / "web"}) fs::create_directories(d);
  Settings().SetDBHost("");
  Settings().SetDBDatabase(dbDir + "/server.fdb");
  AddLocation("0001", location + "/", "prim");
  const std::string dataDir = fs::canonical(data.Path()).string();
  struct TCase {
    std::string path, refusal;
  };
  const TCase cases[] = {
      {data / "web", "lies inside the data folder \"" + dataDir + "\"."},
      {data.Path(), "is the data folder \"" + dataDir + "\"."},
      {dbDir, "is the database's folder \"" + dbDir + "\"."},
      {"/etc", "is the system folder \"/etc\"."},
      {"/", "is the system folder \"/\"."},
      {location + "/sub", "lies inside the storage location \"" + fs::canonical(location).string() + "\"."},
      {folders.Path(), "contains the database's folder"},
  };
  for (const TCase& c : cases) {
    TAnswer a = Post({{"name", "x"}, {"path", c.path}, {"storagetype", "off"}});
    EXPECT_EQ(a.status, 200) << c.path;
    EXPECT_NE(a.body.find(c.refusal), std::string::npos) << c.path << "\n" << a.body;
    EXPECT_EQ(Count("select count(*) from FILESTORPATH"), 1) << c.path;
  }
  TAnswer beside = Post({{"name", "Beside"}, {"path", location + "2"}, {"storagetype", "off"}});
  EXPECT_EQ(beside.status, 303) << beside.body;
  EXPECT_EQ(Count("select count(*) from FILESTORPATH"), 2);
  Settings().SetDBDatabase(savedDatabase);
  Settings().SetDBHost(savedHost);
}

// Two primary rows already (as older versions allowed): a third is refused too.
TEST_F(StorageToolsTest, PrimaryIsRefusedWheneverAnotherRowHasIt) {
  AddLocation("0001", store.Path() + "/", "prim");
  AddLocation("0002", folders.Path() + "/", "prim");
  const std::string third = folders / "third";
  fs::create_directories(third);
  TAnswer a = Post({{"name", "x"}, {"path", third}, {"storagetype", "prim"}});
  EXPECT_NE(a.body.find("already exists."), std::string::npos) << a.body;
  EXPECT_EQ(Count("select count(*) from FILESTORPATH"), 2);
}

// The forms: an added form is empty, an edit form shows the row with a read-only
// path and its type selected; an unknown id is an error answer.
TEST_F(StorageToolsTest, FormsShowTheRowAndUnknownIdFails) {
  const std::string id = AddLocation("0001", store.Path() + "/", "readonly", "Archive <b>");
  TAnswer add = Get("admin/tools/storage/addstorage");
  ASSERT_EQ(add.status, 200);
  EXPECT_NE(add.body.find("Add Storage Location"), std::string::npos);
  EXPECT_NE(add.body.find("<option value=\"off\" selected"), std::string::npos) << add.body;
  TAnswer edit = Get("admin/tools/storage/editstorage?id=" + id);
  ASSERT_EQ(edit.status, 200);
  EXPECT_NE(edit.body.find("Edit Storage Location"), std::string::npos);
  EXPECT_NE(edit.body.find("Archive &lt;b&gt;"), std::string::npos);
  EXPECT_NE(edit.body.find("readonly value=\"" + store.Path() + "/\""), std::string::npos) << edit.body;
  EXPECT_NE(edit.body.find("<option value=\"readonly\" selected"), std::string::npos);
  EXPECT_EQ(Get("admin/tools/storage/editstorage?id=nothing").status, 500);
  EXPECT_EQ(Get("admin/tools/storage/nothing").status, 404);
}

// Restart: the redirect carries the URL-encoded message and the server is asked
// for a plain restart.
TEST_F(StorageToolsTest, RestartRedirectsAndAsksForAPlainRestart) {
  TAnswer a = Get("admin/tools/storage/restart");
  EXPECT_EQ(a.status, 303);
  EXPECT_EQ(a.Header("location"), "/admin/tools/storage?message=Performing%20restart...");
  EXPECT_EQ(restarts, std::vector<int>{0});
}

TEST_F(StorageToolsTest, UserWithoutTheRightFindsNoTool) {
  const std::string clerk =
      webtest::LoginCookie(base, (dbtest::AddPersonAccount(*db, "clerk", {"web_access"}), "clerk"));
  for (const std::string path : {"admin/tools/storage", "admin/tools/storage/integritycheck?a=start",
                                 "admin/tools/showtestmaxfiles"}) {
    TAnswer a = webtest::GetWithCookie(base, path, clerk);
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_NE(a.body.find("Function not found: "), std::string::npos) << path;
  }
  EXPECT_FALSE(MaintenanceThreadManager().FindThread(TIntegrityCheckThread::kJobName));
}

// ---------------------------------------------------------------- integrity check

class IntegrityCheckTest : public StorageToolsTest {
 protected:
  // A series of the location with one instance per file size (-1: no file).
  void AddSeries(const std::string& uid, const std::string& pathID, const std::vector<int>& sizes,
                 const std::string& institution = "Clinic") {
    const std::string dir = "s" + uid + "/";
    dbtest::InsertRow(*db, "DICOMSERIES", {{"DCM20000E", uid}, {"PATHID", pathID}, {"DCM080080", institution},
                                           {"URLPATH", "file:{P:" + pathID + "}" + dir}});
    fs::create_directories(store / dir);
    for (size_t i = 0; i < sizes.size(); ++i) {
      const std::string file = "i" + std::to_string(i) + ".dcm";
      dbtest::InsertRow(*db, "DICOMINSTAN", {{"DCM20000E", uid}, {"DCM080018", uid + "." + std::to_string(i)},
                                             {"FILENAME", file}});
      if (sizes[i] >= 0) testkit::WriteFile(store / (dir + file), std::string(sizes[i], 'x'));
    }
  }
  std::shared_ptr<TIntegrityCheckThread> Listed() {
    return std::dynamic_pointer_cast<TIntegrityCheckThread>(
        MaintenanceThreadManager().FindThread(TIntegrityCheckThread::kJobName));
  }
  bool WaitForFinish() {
    return testkit::WaitUntil([&] {
      auto job = Listed();
      return job && job->WalkFinished();
    });
  }
};

// Missing and empty files, a series without instances, the download with its
// headings, a second start while one is listed, terminate, and the download after.
TEST_F(IntegrityCheckTest, FindsMissingAndEmptyFilesAndServesTheLog) {
  TAnswer before = Get("admin/tools/storage/integritycheckdownload");
  EXPECT_EQ(before.status, 200);
  EXPECT_EQ(before.body, "") << "no check listed";

  AddSeries("1.2.3.1", "0001", {10, -1, 10});  // one of three missing
  AddSeries("1.2.3.2", "0001", {-1, 0});       // missing and empty
  AddSeries("1.2.3.3", "0001", {10});          // complete
  AddSeries("1.2.3.4", "0001", {});            // no instance rows
  TAnswer page = Get("admin/tools/storage/integritycheck");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("href=\"/admin/tools/storage/integritycheck?a=start\""), std::string::npos);
  EXPECT_NE(page.body.find("WARNING: This tool will cause a serious load on the system!"), std::string::npos);

  TAnswer start = Get("admin/tools/storage/integritycheck?a=start");
  ASSERT_EQ(start.status, 200);
  EXPECT_NE(start.body.find("Starting ..."), std::string::npos);
  EXPECT_NE(start.body.find("<META HTTP-EQUIV=\"refresh\" CONTENT=\"5\" />"), std::string::npos);
  auto first = Listed();
  ASSERT_TRUE(first);
  ASSERT_TRUE(WaitForFinish());

  // A second start shows the listed check instead of starting one.
  TAnswer again = Get("admin/tools/storage/integritycheck?a=start");
  EXPECT_EQ(again.body.find("Starting ..."), std::string::npos);
  EXPECT_NE(again.body.find("Check has finished."), std::string::npos) << again.body;
  EXPECT_NE(again.body.find("Progress: 4/4"), std::string::npos);
  EXPECT_NE(again.body.find("Failed count: 2"), std::string::npos);
  EXPECT_NE(again.body.find("href=\"/admin/tools/storage/integritycheckdownload\""), std::string::npos);
  EXPECT_NE(again.body.find("href=\"/admin/tools/storage/integritycheck?a=terminate\""), std::string::npos);
  EXPECT_NE(again.body.find("<META HTTP-EQUIV=\"refresh\" CONTENT=\"5\" />"), std::string::npos);
  EXPECT_EQ(Listed(), first);

  TAnswer log = Get("admin/tools/storage/integritycheckdownload");
  EXPECT_EQ(log.Header("content-type").rfind("application/text", 0), 0u) << log.Header("content-type");
  EXPECT_NE(log.Header("content-disposition").find("attachment"), std::string::npos);
  EXPECT_NE(log.Header("content-disposition").find("filename=\"IntegrityCheck.log\""), std::string::npos);
  // Newest change first; the empty file counts as missing.
  const std::string expectedTail =
      "\n\nMISSING SERIES:\nComplete -  - Clinic - file:{P:0001}s1.2.3.2/\nPartial -  - Clinic - "
      "file:{P:0001}s1.2.3.1/\n\nMISSING INSTANCE:\nfile:{P:0001}s1.2.3.2/i0.dcm\nfile:{P:0001}s1.2.3.2/i1.dcm\n"
      "file:{P:0001}s1.2.3.1/i1.dcm\n";
  EXPECT_EQ(log.body.rfind("Test started: ", 0), 0u) << log.body;
  EXPECT_EQ(log.body.substr(log.body.find("\n\nMISSING SERIES:")), expectedTail) << log.body;
  EXPECT_EQ(log.body.find("s1.2.3.3"), std::string::npos);
  EXPECT_EQ(log.body.find("s1.2.3.4"), std::string::npos);

  TAnswer terminate = Get("admin/tools/storage/integritycheck?a=terminate");
  EXPECT_NE(terminate.body.find("Start Integrity Check"), std::string::npos) << terminate.body;
  ASSERT_TRUE(testkit::WaitUntil([&] { return !Listed(); }));
  EXPECT_EQ(Get("admin/tools/storage/integritycheckdownload").body, "");
}

// With one location chosen the other location's series are skipped: Tested counts
// the checked ones while Total stays the number of all series; the location table
// links each location's start, below the base path.
TEST_F(IntegrityCheckTest, OneLocationSkipsTheOthers) {
  AddLocation("0001", store.Path() + "/", "prim", "Main");
  AddLocation("0002", folders.Path() + "/", "readonly", "Old");
  AddSeries("1.2.4.1", "0001", {-1});
  AddSeries("1.2.4.2", "0002", {-1});
  AddSeries("1.2.4.3", "0002", {-1});
  TAnswer page = Get("admin/tools/storage/integritycheck");
  EXPECT_NE(page.body.find("Select a Device for Testing"), std::string::npos);
  EXPECT_NE(page.body.find("href=\"/admin/tools/storage/integritycheck?id=0002&amp;a=start\""), std::string::npos)
      << page.body;
  Get("admin/tools/storage/integritycheck?id=0002&a=start");
  ASSERT_TRUE(WaitForFinish());
  auto job = Listed();
  EXPECT_EQ(job->Tested(), 2);
  EXPECT_EQ(job->Total(), 3);
  EXPECT_EQ(job->Failed(), 2);
  const std::string log = Get("admin/tools/storage/integritycheckdownload").body;
  EXPECT_EQ(log.find("1.2.4.1"), std::string::npos) << log;
  EXPECT_NE(log.find("1.2.4.2"), std::string::npos);
}

// "Stop" ends the walk after the batch under way; a walk without findings logs the
// two headings with nothing under them; a job ends its linger when terminated.
TEST_F(IntegrityCheckTest, StopEndsTheWalkAfterOneBatch) {
  for (int i = 0; i < 130; ++i) AddSeries("1.2.5." + std::to_string(i), "0001", {});
  auto job = std::make_shared<TIntegrityCheckThread>("stopcheck", 600000);
  job->SetDB(db.get());
  job->SetStorageControler(&storage);
  job->Stop();
  job->Start();
  ASSERT_TRUE(testkit::WaitUntil([&] { return job->WalkFinished(); }));
  EXPECT_EQ(job->Tested(), TIntegrityCheckThread::kBatchSize);
  EXPECT_EQ(job->Total(), 130);
  const std::string log = job->LogText(DefaultFormatSettings);
  EXPECT_NE(log.find(" - ended: "), std::string::npos);
  EXPECT_EQ(log.substr(log.find("\n\nMISSING SERIES:")), "\n\nMISSING SERIES:\n\nMISSING INSTANCE:\n");
  job->Terminate();
  job->WaitFor();
}

// Ending the check (as the server does before it frees the database) stops a
// walk under way after its batch and removes the job from the list at once.
TEST_F(IntegrityCheckTest, EndingTheCheckStopsTheWalkAndUnlistsIt) {
  for (int i = 0; i < 250; ++i) AddSeries("1.2.7." + std::to_string(i), "0001", {});
  Get("admin/tools/storage/integritycheck?a=start");
  auto job = Listed();
  ASSERT_TRUE(job);
  EndIntegrityCheck();
  EXPECT_FALSE(Listed());
  EXPECT_TRUE(job->Finished()) << "its thread has ended";
  EXPECT_TRUE(job->WalkFinished());
  EndIntegrityCheck();  // nothing listed: nothing to do
}

// A download while the walk still appends reads copies: many readers during a walk
// over many series with missing files see whole lines only.
TEST_F(IntegrityCheckTest, LogCanBeReadWhileTheWalkAppends) {
  for (int i = 0; i < 60; ++i) AddSeries("1.2.6." + std::to_string(i), "0001", {-1, -1, 5});
  auto job = std::make_shared<TIntegrityCheckThread>("readcheck", 600000);
  job->SetDB(db.get());
  job->SetStorageControler(&storage);
  job->Start();
  size_t reads = 0;
  while (!job->WalkFinished()) {
    const std::string log = job->LogText(DefaultFormatSettings);
    EXPECT_EQ(log.back(), '\n');
    ++reads;
  }
  EXPECT_GT(reads, 0u);
  EXPECT_EQ(job->MissingFiles().size(), 120u);
  EXPECT_EQ(job->Results().size(), 60u);
  job->Terminate();
  job->WaitFor();
}

// ---------------------------------------------------------------- file handle test

class FileHandleTestPage : public StorageToolsTest {
 protected:
  void SetUp() override {
    StorageToolsTest::SetUp();
    savedDatabase = Settings().GetDBDatabase();
    savedHost = Settings().GetDBHost();
    ::getrlimit(RLIMIT_NOFILE, &savedLimit);
    rlimit low = savedLimit;
    low.rlim_cur = 256;  // low enough that the tests end long before 65535 files
    ::setrlimit(RLIMIT_NOFILE, &low);
  }
  void TearDown() override {
    ::setrlimit(RLIMIT_NOFILE, &savedLimit);
    Settings().SetDBDatabase(savedDatabase);
    Settings().SetDBHost(savedHost);
    StorageToolsTest::TearDown();
  }
  std::string savedDatabase, savedHost;
  rlimit savedLimit{};
};

TEST_F(FileHandleTestPage, CountsBothFoldersInFreshFoldersAndLeavesNothing) {
  const std::string dbDir = folders / "db", primary = folders / "prim";
  fs::create_directories(dbDir);
  fs::create_directories(primary);
  Settings().SetDBHost("");
  Settings().SetDBDatabase(dbDir + "/server.fdb");
  AddLocation("0001", primary + "/", "prim");
  TAnswer a = Get("admin/tools/showtestmaxfiles");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.body.find("Max Open File Count"), std::string::npos);
  std::vector<std::vector<std::string>> cells = webtest::TableCells(a.body);
  ASSERT_EQ(cells.size(), 2u) << a.body;
  EXPECT_EQ(cells[0][0], dbDir + "/");
  EXPECT_EQ(cells[1][0], primary + "/");
  for (const auto& row : cells) {
    ASSERT_EQ(row.size(), 3u);
    for (int col : {1, 2}) {
      const int count = std::atoi(row[col].c_str());
      EXPECT_GT(count, 0) << row[0];
      EXPECT_LT(count, 256) << row[0];
    }
  }
  for (const auto& d : {dbDir, primary}) EXPECT_TRUE(fs::is_empty(d)) << d;
  EXPECT_EQ(Get("admin/tools/showtestmaxfiles/showmain").status, 200);
  EXPECT_EQ(Get("admin/tools/showtestmaxfiles/other").status, 404);
}

// A database file without a folder lies in the working directory; a remote
// database's folder is named but not tested; without a primary location nothing is.
TEST_F(FileHandleTestPage, WorkingDirectoryRemoteDatabaseAndNoPrimary) {
  EXPECT_EQ(DatabaseDirectory("/opt/db/server.fdb"), "/opt/db/");
  EXPECT_EQ(DatabaseDirectory("vexoserver.fdb"), fs::current_path().string() + "/");
  Settings().SetDBHost("dbhost.invalid");
  Settings().SetDBDatabase("/srv/remote/server.fdb");
  std::vector<std::vector<std::string>> cells = webtest::TableCells(Get("admin/tools/showtestmaxfiles").body);
  ASSERT_EQ(cells.size(), 2u);
  EXPECT_EQ(cells[0], (std::vector<std::string>{"/srv/remote/server.fdb", "", ""}));
  EXPECT_EQ(cells[1], (std::vector<std::string>{"", "", ""}));
}

TEST(FileHandleFolders, EachTestRunsInAFreshFolderRemovedAfter) {
  testkit::TTempDir dir;
  testkit::WriteFile(dir / "openfiletest_0.tmp", "keep");  // someone else's file of that name
  EXPECT_EQ(TestFileHandlesInFreshFolder(true, dir.Path(), 5), 5);
  EXPECT_EQ(TestFileHandlesInFreshFolder(false, dir.Path(), 3), 3);
  EXPECT_EQ(testkit::ReadFile(dir / "openfiletest_0.tmp"), "keep");
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir.Path())) ++entries, (void)e;
  EXPECT_EQ(entries, 1u);
  EXPECT_EQ(TestFileHandlesInFreshFolder(true, dir / "missing", 5), 0);
  EXPECT_EQ(TestFileHandlesInFreshFolder(true, "", 5), 0);
}

}  // namespace
