// The administration area through a real web instance over a fresh database: the
// family registered as the server program registers it, users logged in with curl,
// /proc read from a folder of the test, drop folders made by the test.
#include "web/admin/AdminHtmlObject.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <filesystem>

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "base/Crypto.h"
#include "base/Log.h"
#include "base/Settings.h"
#include "session/SessionCache.h"
#include "storage/DicomFileImporter.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/storage/DiskStore.h"
#include "testkit/web/PageSiteTest.h"
#include "testkit/web/CurlAnswer.h"
#include "testkit/web/LoopbackWebServer.h"
#include "testkit/web/WebTestSupport.h"
#include "web/HttpUtils.h"
#include "web/admin/AdminBackup.h"
#include "web/admin/AdminStatus.h"

using namespace vexo;
using namespace vexo::testkit;
using vexo::webtest::TAnswer;

namespace {

// A child page as a later administration page registers itself.
class TProbeAdminPage : public TDualMenuHtmlObject {
 public:
  using TDualMenuHtmlObject::TDualMenuHtmlObject;
  THtmlObjectErrors CallFunctionAndSetResultType(const std::string&) override {
    ResultType = hrString;
    ContentType = "text/html";
    AddBodyMain("<p>probe page</p>");
    ResultString = BuildPage();
    return heNone;
  }
  void RenderBeforeChildren() override { AddModelMenuItem("ProbeEntry", "", BasePath + "admin/settings", OnRequestPath); }
};

// The database write events of one table, as the notification hub sees them.
class TTableEvents : public TDatabaseEventObserver {
 public:
  explicit TTableEvents(std::string table) : table_(std::move(table)) {}
  void DatasetChanged(TEventMode mode, const std::string& table, const TBaseDataset& row) override {
    std::lock_guard<std::mutex> g(lock_);
    if (table == table_) events.push_back((mode == nmCreate ? "create " : "write ") + row.GetItem(0).GetAsString());
  }
  void DatasetDeleted(const std::string& table, const std::string& id) override {
    std::lock_guard<std::mutex> g(lock_);
    if (table == table_) events.push_back("delete " + id);
  }
  bool Has(const std::string& event) {
    std::lock_guard<std::mutex> g(lock_);
    return std::find(events.begin(), events.end(), event) != events.end();
  }
  std::vector<std::string> events;

 private:
  std::string table_;
  std::mutex lock_;
};

class AdminPagesTest : public webtest::TPageSiteTest {
 protected:
  void SetUp() override {
    VEXO_REQUIRE_TOOL("curl");
    OpenSite();
    WriteFile(data / "vexoserver.cfg",
              "<?xml version=\"1.0\"?>\n<CONFIG DataDir=\"x\"><DB Database=\"" + fresh.path +
                  "\" Password=\"db-secret\"/><SMTP Host=\"mail\" Password=\"mail-secret\"/>"
                  "<Network Address=\"10.0.0.1\"/></CONFIG>\n");
    Settings().SetFileName(data / "vexoserver.cfg");
    std::filesystem::create_directories(proc.Path());
    WriteFile(proc / "loadavg", "0.50 1.25 2.00 3/456 7890\n");
    WriteFile(proc / "stat", "cpu  100 0 100 800 0 0 0 0\ncpu0 100 0 100 800 0 0 0 0\ncpu1 1 1 1 1 0 0 0 0\n");
    WriteFile(proc / "meminfo", "MemTotal: 2048000 kB\nMemFree: 1024000 kB\nCached: 10240 kB\nBuffers: 0 kB\n"
                                "SwapTotal: 0 kB\nSwapFree: 0 kB\n");
    StatusSources().ProcDir = proc.Path() + "/";
    StatusSources().Sleep = [](int) {};
    RegisterAdminFamily();
    server.SetOnRestartRequest([this](void*, int mode) {
      restarts++;
      lastMode = mode;
    });
    StartSite();
    ASSERT_FALSE(base.empty());
    admin = Login("boss", {"web_access", "admin_isadmin"});
  }
  void TearDown() override {
    server.StopServer();
    WebPageFamilies().Unregister("admin");
    AdminPages().Unregister("settings");
    StatusSources() = TStatusSources();
    Settings().SetFileName("");
    AccessLog().SetDatabase(nullptr);
  }
  std::string Login(const std::string& login, const std::vector<std::string>& rights) {
    ids[login] = dbtest::AddPersonAccount(*db, login, rights);
    return webtest::LoginCookie(base, login);
  }
  TAnswer Get(const std::string& cookie, const std::string& path) { return webtest::GetWithCookie(base, path, cookie); }
  // Posts a file as the upload forms do, under the name the browser sends.
  TAnswer Upload(const std::string& path, const std::string& content, const std::string& sentName) {
    TTempDir tmp;
    WriteFile(tmp / "f", content);
    return webtest::Curl("-H " + ShellQuote("Cookie: vexoserverid=" + admin) + " -F " +
                         ShellQuote("updatefile=@" + (tmp / "f") + ";filename=" + sentName) + " " +
                         ShellQuote(base + path));
  }
  static std::string Message(const TAnswer& a) {
    std::string location = a.Header("location");
    size_t at = location.find("message=");
    return at == std::string::npos ? "<none>" : location.substr(at + 8);
  }
  static std::vector<std::string> Files(const std::string& dir) {
    std::vector<std::string> out;
    if (std::filesystem::exists(dir))
      for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
  }
  std::string UserColumn(const std::string& id, const std::string& column) {
    auto row = db->GetDatasetByID("USERS", id);
    if (!row) return "<no row>";
    return RowFieldText(*row, column);
  }

  TTempDir proc;
  std::string admin;
  std::map<std::string, std::string> ids;
  std::atomic<int> restarts{0};
  std::atomic<int> lastMode{-1};
};

// /admin, /admin/ and /admin/main are the welcome page; only the first two mark
// "Home"; the message of an action is shown escaped; a further segment behind a
// function is an unknown function; each request leaves an access-log entry.
TEST_F(AdminPagesTest, AdministratorSeesTheWelcomePageWithHomeMarkedOnlyForTheRoot) {
  for (const std::string path : {"admin", "admin/", "admin/main"}) {
    TAnswer a = Get(admin, path);
    ASSERT_EQ(a.status, 200) << path << a.body;
    EXPECT_NE(a.body.find("<h1>Welcome</h1>"), std::string::npos) << path;
    EXPECT_NE(a.body.find("Version Number: <b>5.3.0</b>."), std::string::npos);
    EXPECT_NE(a.body.find("Uptime is <b>"), std::string::npos);
    EXPECT_EQ(a.body.find("alert-info"), std::string::npos) << "no message, no alert";
    const bool homeActive = a.body.find("<a class=\"nav-link active\" href=\"/admin\" title=\"\">Home</a>") !=
                            std::string::npos;
    EXPECT_EQ(homeActive, path != "admin/main") << path << a.body;
    EXPECT_NE(a.body.find("title=\"Administration\""), std::string::npos);
    EXPECT_NE(a.body.find(">System Info</a>"), std::string::npos);
  }
  TAnswer shown = Get(admin, "admin?message=" + UrlEncode(std::string("Done ") + webtest::kHostile));
  ASSERT_EQ(shown.status, 200);
  EXPECT_NE(shown.body.find("<div class=\"alert alert-info\">Done &lt;img"), std::string::npos) << shown.body;
  EXPECT_TRUE(webtest::Inert(shown.body));

  TAnswer deeper = Get(admin, "admin/info/x");
  EXPECT_EQ(deeper.status, 404);
  EXPECT_NE(deeper.body.find("Function not found: info/x"), std::string::npos) << deeper.body;

  auto log = db->SelectDatasets("select count(*) from ACCESSLIST where MODULE = 'admin' and SUBMODULE = 'main'", {}, 1);
  EXPECT_GE(log->GetItem(0).GetItem(0).GetAsInteger(), 1);
}

// Without "admin_isadmin": no menu entry, no child, every path is not found.
TEST_F(AdminPagesTest, UserWithoutTheRightGetsFunctionNotFoundEverywhere) {
  AdminPages().Register("settings", [](TDynamicHtmlObject* p) { return std::make_unique<TProbeAdminPage>(p); });
  const std::string user = Login("clerk", {"web_access"});
  const std::pair<std::string, std::string> cases[] = {
      {"admin", "Function not found: <"}, {"admin/info", "Function not found: info"},
      {"admin/settings", "Function not found: settings"}, {"admin/restart", "Function not found: restart"}};
  for (const auto& [path, text] : cases) {
    TAnswer a = Get(user, path);
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_NE(a.body.find(text.back() == '<' ? "Function not found: " : text), std::string::npos) << path << a.body;
    EXPECT_EQ(a.body.find("probe page"), std::string::npos);
  }
  EXPECT_EQ(restarts.load(), 0);
  TAnswer other = Get(user, "admin");
  EXPECT_EQ(other.body.find("title=\"Administration\""), std::string::npos);
}

// A registered child is mounted and answers its path; the menu row shows Home, the
// child's entry, then the Info group.
TEST_F(AdminPagesTest, RegisteredChildIsMountedBetweenHomeAndTheInfoGroup) {
  AdminPages().Register("settings", [](TDynamicHtmlObject* p) { return std::make_unique<TProbeAdminPage>(p); });
  TAnswer a = Get(admin, "admin/settings");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.body.find("probe page"), std::string::npos);
  const size_t home = a.body.find(">Home</a>"), probe = a.body.find("ProbeEntry"), info = a.body.find(">System Info<");
  ASSERT_NE(home, std::string::npos);
  ASSERT_NE(probe, std::string::npos);
  ASSERT_NE(info, std::string::npos);
  EXPECT_LT(home, probe);
  EXPECT_LT(probe, info);
  EXPECT_NE(a.body.find("<a class=\"nav-link\" href=\"/admin\" title=\"\">Home</a>"), std::string::npos);
}

// The status page shows the six boxes from the test's /proc files; a missing file
// is reported as the page's exception.
TEST_F(AdminPagesTest, StatusPageShowsTheBoxesAndReportsAnUnreadableProcFile) {
  TAnswer a = Get(admin, "admin/info");
  ASSERT_EQ(a.status, 200) << a.body;
  for (const char* box : {"Disk usage", "Network", "Internal Server Status", "Load", "CPU usage", "Memory usage"})
    EXPECT_NE(a.body.find(std::string("<h3>") + box + "</h3>"), std::string::npos) << box;
  EXPECT_NE(a.body.find("Tasks: <b>456</b> total, <b>3</b> running"), std::string::npos);
  EXPECT_NE(a.body.find("Load average: <b>0.50 1.25 2.00</b>"), std::string::npos);
  // Two processor lines: CPU 0 and CPU 1, the summary line left out.
  EXPECT_NE(a.body.find("CPU 0 usage:"), std::string::npos);
  EXPECT_NE(a.body.find("CPU 1 usage:"), std::string::npos);
  EXPECT_EQ(a.body.find("CPU 2 usage:"), std::string::npos);
  EXPECT_NE(a.body.find("Interface: <b>lo</b> - Address: <b>127.0.0.1"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("<b>2,000</b> MB total, <b>1,000</b> MB used"), std::string::npos) << a.body;
  // No swap: a normal bar of width 0.
  EXPECT_NE(a.body.find("progress-bar progress-normal\" style=\"width: 0%\""), std::string::npos);
  EXPECT_NE(a.body.find("DB storage: <b>"), std::string::npos);
  EXPECT_NE(a.body.find(">System Info</a>"), std::string::npos);

  std::filesystem::remove(proc / "meminfo");
  TAnswer broken = Get(admin, "admin/info");
  EXPECT_EQ(broken.status, 500) << broken.body;
  EXPECT_NE(broken.body.find("Exception in TAdminHtmlObject. Message: Unable to read"), std::string::npos)
      << broken.body;
}

// The status page tells how many objects of the fast-storage spool wait to be indexed
// (not a file still being written, nor the folders beside them) and how many lie in FAILED.
TEST_F(AdminPagesTest, StatusPageCountsTheFastStorageSpool) {
  TTempDir root;
  TStorageControler storage;
  storagetest::AddDiskStore(storage, root.Path());
  const std::string spool = TFastStorageImporter::SpoolDirectory(storage);
  std::filesystem::create_directories(spool + "FAILED");
  std::filesystem::create_directories(spool + "NEWPATIENTS");
  for (const char* name : {"1.2.3-MOD.dcm", "1.2.4-MOD.dcm", "1.2.5-OTHER.dcm", ".~1.2.6-MOD.dcm.Ab12Cd",
                           "FAILED/1.2.7-MOD.dcm", "FAILED/junk-X.dcm"})
    WriteFile(spool + name, "x");
  server.SetStorageControler(&storage);
  TAnswer a = Get(admin, "admin/info");
  server.SetStorageControler(nullptr);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.body.find("<b>Fast Storage:</b> <b>3</b> received objects wait to be indexed; <b>2</b> lie in the "
                        "folder FAILED."),
            std::string::npos)
      << a.body;
}

TEST_F(AdminPagesTest, LogPagesShowTheRingWithDebugLinesOnlyOnTheDebugPage) {
  ServerLog().Debug(std::string("admin-test-debug ") + webtest::kHostile);
  ServerLog().Error("admin-test-error");
  TAnswer plain = Get(admin, "admin/infolog");
  ASSERT_EQ(plain.status, 200);
  EXPECT_NE(plain.body.find("admin-test-error"), std::string::npos);
  EXPECT_EQ(plain.body.find("admin-test-debug"), std::string::npos);
  TAnswer all = Get(admin, "admin/infologdebug");
  ASSERT_EQ(all.status, 200);
  EXPECT_NE(all.body.find("admin-test-debug"), std::string::npos);
  EXPECT_TRUE(webtest::Inert(all.body));
  EXPECT_NE(all.body.find("<p class=\"bg-danger\">"), std::string::npos);
}

// The package lands in the drop folder under a name the server makes, whatever the
// browser sent; wrong or empty uploads write nothing; a missing folder is an error.
TEST_F(AdminPagesTest, UpdatePackageLandsInTheDropFolderUnderASafeName) {
  const std::string drop = data / "updates/deb";
  TAnswer missing = Upload("admin/uploadupdate", "package", "update.deb");
  EXPECT_EQ(missing.status, 500) << "the server never creates the drop folder";
  std::filesystem::create_directories(drop);

  const std::tuple<std::string, std::string, std::string> refused[] = {
      {"update.deb.txt", "package", "Update%20file%20seams%20to%20be%20not%20a%20deb%20archiv."},
      {"update", "package", "Update%20file%20seams%20to%20be%20not%20a%20deb%20archiv."},
      {"update.deb", "", "Update%20file%20was%20empty."}};
  for (const auto& [name, content, message] : refused) {
    TAnswer a = Upload("admin/uploadupdate", content, name);
    EXPECT_EQ(a.status, 303) << name;
    EXPECT_EQ(Message(a), message) << name;
  }
  EXPECT_TRUE(Files(drop).empty());

  for (const std::string name : {"../../evil.DEB", "update.deb"}) {
    TAnswer a = Upload("admin/uploadupdate", "package " + name, name);
    EXPECT_EQ(a.status, 303) << name;
    EXPECT_EQ(Message(a), "Update%20is%20pending.%20Please%20wait%20up%20to%2090%20seconds.") << name;
  }
  auto files = Files(drop);
  ASSERT_EQ(files.size(), 2u);
  for (const auto& f : files) {
    EXPECT_EQ(f.rfind("update-", 0), 0u) << f;
    EXPECT_EQ(f.substr(f.size() - 4), ".deb") << f;
  }
  EXPECT_FALSE(std::filesystem::exists(data.Path() + "/evil.DEB"));
  EXPECT_FALSE(std::filesystem::exists(data / "updates/evil.DEB"));
}

TEST_F(AdminPagesTest, UpdatePageOffersBothUploadFormsAndTheBackupLink) {
  TAnswer a = Get(admin, "admin/update");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.body.find("<h3>Upload System Update File</h3>"), std::string::npos);
  EXPECT_NE(a.body.find("action=\"uploadupdate\""), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("action=\"uploadconfig\""), std::string::npos);
  EXPECT_NE(a.body.find("enctype=\"multipart/form-data\""), std::string::npos);
  EXPECT_NE(a.body.find("href=\"/admin/downloadbackup\" download=\"vexoserver_"), std::string::npos);
  EXPECT_NE(a.body.find("files selected"), std::string::npos);
  EXPECT_NE(a.body.find("alert-warning"), std::string::npos);
}

TEST_F(AdminPagesTest, RestartAsksTheServerAndRedirectsWithTheMessage) {
  TAnswer a = Get(admin, "admin/restart");
  EXPECT_EQ(a.status, 303);
  EXPECT_EQ(Message(a), "The%20program%20is%20restarting%20now.&r=t");
  EXPECT_EQ(restarts.load(), 1);
  EXPECT_EQ(lastMode.load(), 0);
}

// The backup holds the configuration and the user tables but no secret: no
// password attribute, no PASSWD or SALT, no outbound passcode.
TEST_F(AdminPagesTest, BackupHoldsConfigurationAndRowsButNoSecret) {
  ASSERT_TRUE(db->SetOutboundPasscode(ids["boss"], "node-passcode"));
  TAnswer a = Get(admin, "admin/downloadbackup");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Header("content-type").rfind("application/octet-stream", 0), 0u);
  pugi::xml_document doc;
  std::string error;
  ASSERT_TRUE(ParseBackup(a.body, doc, error)) << error;
  pugi::xml_node root = doc.document_element();
  EXPECT_STREQ(root.name(), "CONFIG");
  EXPECT_STREQ(root.child("SMTP").attribute("Host").value(), "mail");
  const std::string secrets[] = {"db-secret", "mail-secret", "node-passcode", Base64Encode("node-passcode")};
  for (const auto& secret : secrets)
    EXPECT_EQ(a.body.find(secret), std::string::npos) << secret;
  pugi::xml_node tables = root.child("DBTables");
  std::vector<std::string> names;
  for (pugi::xml_node t : tables.children()) names.push_back(t.name());
  EXPECT_EQ(names, ConfigBackupTables());
  bool bossFound = false;
  for (pugi::xml_node row : tables.child("USERS").children("Dataset")) {
    EXPECT_FALSE(row.attribute("passwd")) << "no password hash";
    EXPECT_FALSE(row.attribute("salt"));
    EXPECT_TRUE(row.attribute("hash"));
    if (Base64Decode(row.attribute("id").value()) == ids["boss"]) {
      bossFound = true;
      EXPECT_EQ(Base64Decode(row.attribute("loginname").value()), "boss");
    }
  }
  EXPECT_TRUE(bossFound);

  // The full backup takes every table outside "SYS_".
  TAnswer full = Get(admin, "admin/downloadbackupfull");
  ASSERT_EQ(full.status, 200);
  pugi::xml_document fullDoc;
  ASSERT_TRUE(ParseBackup(full.body, fullDoc, error)) << error;
  int count = 0;
  for (pugi::xml_node t : fullDoc.document_element().child("DBTables").children()) {
    ++count;
    EXPECT_EQ(std::string(t.name()).find("SYS_"), std::string::npos) << t.name();
  }
  EXPECT_GT(count, static_cast<int>(ConfigBackupTables().size()));
  EXPECT_NE(fullDoc.document_element().child("DBTables").child("PATIENTS"), pugi::xml_node());
}

// Backup, delete a user, add another, restore: the deleted user is back under its
// id, the one added later is gone, the other users keep their passwords and
// passcodes, the configuration lands in the drop folder with the current secrets
// and without "Network", and the server is asked to restart.
TEST_F(AdminPagesTest, RestoreBringsBackDeletedUsersUnderTheirIdAndKeepsSecrets) {
  const std::string victim = dbtest::AddPersonAccount(*db, "victim", {"web_access"});
  ASSERT_TRUE(db->SetOutboundPasscode(ids["boss"], "node-passcode"));
  const std::string bossHash = UserColumn(ids["boss"], "passwd");
  ASSERT_FALSE(bossHash.empty());
  const std::string backup = Get(admin, "admin/downloadbackup").body;
  ASSERT_NE(backup.find("DBTables"), std::string::npos);

  ASSERT_TRUE(db->DeleteDataset("USERS", victim));
  const std::string later = dbtest::AddPersonAccount(*db, "later", {"web_access"});
  std::filesystem::create_directories(data / "updates/etc");

  TTableEvents users("USERS");
  db->AddObserver(&users);
  TAnswer a = Upload("admin/uploadconfig", backup, "vexoserver_1.1.2026.bak");
  db->RemoveObserver(&users);
  ASSERT_EQ(a.status, 303) << a.body;
  // Every change takes the replicated road (which reports it): the deleted user is
  // inserted again, the one the backup lacks is deleted, the others are updated
  // in place rather than deleted and written back.
  EXPECT_TRUE(users.Has("create " + victim)) << ::testing::PrintToString(users.events);
  EXPECT_TRUE(users.Has("delete " + later));
  EXPECT_TRUE(users.Has("write " + ids["boss"]));
  EXPECT_FALSE(users.Has("delete " + ids["boss"]));
  EXPECT_EQ(Message(a), "Restore%20is%20pending.%20Please%20wait%20up%20to%2090%20seconds.");
  EXPECT_EQ(restarts.load(), 1);

  EXPECT_EQ(UserColumn(victim, "loginname"), "victim");
  EXPECT_EQ(UserColumn(later, "loginname"), "<no row>");
  EXPECT_EQ(UserColumn(ids["boss"], "passwd"), bossHash);
  EXPECT_EQ(db->GetOutboundPasscode(ids["boss"]), "node-passcode");
  // The restored user is written with a new time stamp through the replicated road.
  EXPECT_NE(webtest::LoginCookie(base, "boss"), "<none>");

  auto files = Files(data / "updates/etc");
  ASSERT_EQ(files.size(), 1u);
  const std::string config = ReadFile(data / ("updates/etc/" + files[0]));
  EXPECT_EQ(config.find("DBTables"), std::string::npos);
  EXPECT_EQ(config.find("<Network"), std::string::npos);
  EXPECT_NE(config.find("db-secret"), std::string::npos) << "the current password stays in force";
  EXPECT_NE(config.find("mail-secret"), std::string::npos);
  EXPECT_NE(config.find("</CONFIG>"), std::string::npos);
}

// Refused uploads change nothing; a row the database refuses is reported, not
// counted as success; a document with entities is not expanded.
TEST_F(AdminPagesTest, RestoreRefusesBadUploadsAndReportsRefusedRows) {
  std::filesystem::create_directories(data / "updates/etc");
  const std::tuple<std::string, std::string, std::string> refused[] = {
      {"config.xml", "<CONFIG/>", "Configuration%20file%20seams%20to%20be%20not%20a%20backup."},
      {"config.bak", "", "Configuration%20file%20was%20empty."}};
  for (const auto& [name, content, message] : refused) {
    TAnswer a = Upload("admin/uploadconfig", content, name);
    EXPECT_EQ(Message(a), message) << name;
  }
  TAnswer broken = Upload("admin/uploadconfig", "<CONFIG><DBTables>", "x.bak");
  EXPECT_EQ(Message(broken).rfind("Unable%20to%20read%20configuration%20file.%20Message%3A", 0), 0u) << Message(broken);
  EXPECT_TRUE(Files(data / "updates/etc").empty());
  EXPECT_EQ(restarts.load(), 0);

  // An entity that would read a local file stays unexpanded.
  TTempDir secretDir;
  WriteFile(secretDir / "secret.txt", "TOP-SECRET-CONTENT");
  const std::string entity = "<?xml version=\"1.0\"?><!DOCTYPE CONFIG [<!ENTITY x SYSTEM \"file://" +
                             (secretDir / "secret.txt") + "\">]><CONFIG><Mail Host=\"&x;\"/></CONFIG>";
  TAnswer withEntity = Upload("admin/uploadconfig", entity, "x.bak");
  for (const auto& f : Files(data / "updates/etc"))
    EXPECT_EQ(ReadFile(data / ("updates/etc/" + f)).find("TOP-SECRET-CONTENT"), std::string::npos);

  // A USERS row whose login name is longer than its column is refused by the database.
  const std::string bossID = ids["boss"];
  const std::string row = "<Dataset id=\"" + Base64Encode("NEWID0000000000000001") + "\" loginname=\"" +
                          Base64Encode(std::string(100, 'n')) + "\" usertype=\"" + Base64Encode("CommonUser") + "\"/>";
  std::string mine;
  for (pugi::xml_node r : [&] {
         static pugi::xml_document d;
         std::string e;
         ParseBackup(Get(admin, "admin/downloadbackup").body, d, e);
         return d.document_element().child("DBTables").child("USERS").children("Dataset");
       }()) {
    std::ostringstream out;
    r.print(out, "", pugi::format_raw);
    mine += out.str();
  }
  const std::string backup = "<CONFIG><DBTables><USERS>" + mine + row + "</USERS></DBTables></CONFIG>";
  TAnswer a = Upload("admin/uploadconfig", backup, "x.bak");
  const std::string message = Message(a);
  EXPECT_NE(message.find("refused"), std::string::npos) << message;
  EXPECT_NE(message.find("NEWID0000000000000001"), std::string::npos) << message;
  EXPECT_EQ(UserColumn(bossID, "loginname"), "boss");
}

}  // namespace
