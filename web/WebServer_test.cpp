/*
 * Runs a real TWebServer on the loopback address, sends it requests with curl and checks login,
 * sessions, static files, redirects, mounted pages and error answers by status, headers and body.
 * The fixture builds a database, a data directory, a session cache and a server for the test;
 * tests also use the db and sessions objects directly, to create accounts and to see what a
 * request left behind. The usual path is to add an account, log in for the session cookie and send
 * that cookie with further requests. Pages registered in WebPageFamilies() outlive a test unless
 * they are unregistered. The WebServerUnitTest cases call page and helper code without starting a
 * server.
 */
#include "web/WebServer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "db/DBInterface.h"
#include "base/Log.h"
#include "session/SessionCache.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/web/CurlAnswer.h"
#include "testkit/web/BrowserReport.h"
#include "testkit/web/WebTestSupport.h"
#include "session/SessionInfo.h"
#include "web/HttpUtils.h"

using namespace vexo;
using namespace vexo::testkit;
using vexo::webtest::Curl;
using vexo::webtest::TAnswer;

namespace {

// A web instance on the loopback address over a fresh database, with a data
// directory laid out as an installed one: the web folder and, beside it, what
// must never be served (configuration, its backups, the database file, the first
// administrator's password).
class WebServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VEXO_REQUIRE_TOOL("curl");
    db = dbtest::OpenFacade(fresh.path);
    namespace fs = std::filesystem;
    fs::create_directories(data / "web/layouts/default");
    fs::create_directories(data / "web/layouts/blue");
    fs::create_directories(data / "languages/de/help");
    fs::create_directories(data / "languages/de/catalog");
    fs::create_directories(data / "backup");
    // The files get short, distinct contents, so a body alone tells which file was served.
    WriteFile(data / "web/layouts/default/format.css", "body { color: #123; }\n");
    WriteFile(data / "web/layouts/default/favicon.ico", "ico");
    // The upper-case extension is deliberate: the file is still expected as image/png.
    WriteFile(data / "web/image.PNG", "png");
    fs::create_directories(data / "web/viewer/OHIFViewer");
    WriteFile(data / "web/viewer/OHIFViewer/dicom-codec.wasm", "wasm");
    WriteFile(data / "web/viewer/OHIFViewer/font.woff2", "woff2");
    // This extension is expected to come with an empty content type, unlike the other files
    // served.
    WriteFile(data / "web/readme.txt", "plain");
    fs::create_directories(data / "web/viewer");
    // The placeholder stands here twice, the second time directly followed by "/x", so the test
    // sees that both are replaced and that the text behind them survives.
    WriteFile(data / "web/viewer/app-config.js", "var a = '/*ServerAddress*/'; var b = '/*ServerAddress*//x';\n");
    WriteFile(data / "languages/de/help/index.html", "<p>Hilfe</p>");
    WriteFile(data / "languages/de/catalog/de.po", "secret-ish");
    // The word "password" in the configuration files is what the static file test looks for in
    // refused answers.
    WriteFile(data / "vexoserver.cfg", "<config password=\"x\"/>");
    WriteFile(data / "backup/vexoserver.cfg.1", "<config password=\"old\"/>");
    WriteFile(data / "vexoserver.fdb", "db");
    WriteFile(data / "initial-admin-password.txt", "pw");
    WriteFile(outside / "secret.txt", "outside");
    // Two links inside the web folder: link.css leads out of the data directory, and up leads back
    // to its top, so that web/up/vexoserver.cfg resolves to the configuration file beside the web
    // folder.
    fs::create_symlink(outside / "secret.txt", data / "web/link.css");
    fs::create_symlink(data.Path(), data / "web/up");

    server.SetBind("127.0.0.1");
    // Port 0 lets the system pick a free port; the real number is known from BoundPort() only
    // after the start, which is why base is built last.
    server.SetPort("0");
    server.SetDB(db.get());
    server.SetDataDir(data.Path());
    server.SetSessionCache(&sessions);
    // The login test expects this same string as the value of the layout cookie.
    sessions.SetDefaultLayout("layouts/default/");
    ASSERT_TRUE(server.StartServer()) << server.LastError();
    base = "http://127.0.0.1:" + std::to_string(server.BoundPort()) + "/";
  }
  // Stops the server while the database and the session cache it was given as pointers still
  // exist.
  void TearDown() override { server.StopServer(); }

  // A person account with a role holding rights; its identifier.
  std::string AddPerson(const std::string& login, const std::vector<std::string>& rights,
                        const std::string& userType = "CommonUser") {
    // The password is "pw-" plus the login name; Login() and the curl calls in the tests rely on
    // that rule.
    TUserAccount a;
    a.LoginName = login;
    a.Password = "pw-" + login;
    // The role is named after the login, so the account has a role of its own with exactly the
    // given rights.
    a.RoleID = dbtest::InsertRole(*db, "role-" + login, rights);
    a.UserType = userType;
    a.DicomAuthType = datNone;
    std::string id;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so do
    // not compile in a function that returns one.
    EXPECT_TRUE(db->AddUser(a, &id));
    return id;
  }
  // Logs in through the form; the session cookie's value.
  std::string Login(const std::string& login, const std::string& extra = "") {
    // --data-urlencode makes curl send a POST with an encoded form body. The text in extra goes
    // into the command unquoted, so it must be finished curl options.
    TAnswer a = Curl("--data-urlencode loginname=" + ShellQuote(login) + " --data-urlencode passwd=" +
                     ShellQuote("pw-" + login) + " " + extra + " " + ShellQuote(base + "login/verify"));
    // A refused login is answered with 303 too, so this check does not prove success; callers
    // check the length of the returned cookie value for that.
    EXPECT_EQ(a.status, 303);
    return a.Cookie("vexoserverid");
  }
  // The path is appended to base, which ends in a slash, so it is given without a leading one. An
  // empty cookie sends no Cookie header. Redirects are not followed: callers see the 303 and its
  // location.
  TAnswer Get(const std::string& path, const std::string& cookie = "") {
    return Curl((cookie.empty() ? "" : "-H " + ShellQuote("Cookie: vexoserverid=" + cookie) + " ") +
                ShellQuote(base + path));
  }

  // Another instance over the given database and this fixture's sessions; its base URL
  // goes to root.
  std::unique_ptr<TWebServer> StartOther(const std::string& dataDir, TDBInterface* database, std::string& root) {
    // The caller owns the returned server and must keep the database alive for as long as it runs.
    // Because the session cache is shared, a session opened through one instance is in the cache
    // the other one uses.
    auto other = std::make_unique<TWebServer>();
    other->SetBind("127.0.0.1");
    other->SetPort("0");
    other->SetDB(database);
    other->SetDataDir(dataDir);
    other->SetSessionCache(&sessions);
    EXPECT_TRUE(other->StartServer()) << other->LastError();
    root = "http://127.0.0.1:" + std::to_string(other->BoundPort()) + "/";
    return other;
  }
  // A data directory below dir laid out by the shared install step.
  static std::string InstallData(const TTempDir& dir) {
    // The qualified name is needed: inside the class the bare name would find this member instead
    // of the testkit function.
    auto r = testkit::InstallData(dir / "data");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return dir / "data";
  }

  // The order of these members matters: they are destroyed from last to first, so the server goes
  // before the sessions, the directories and the database it was pointed at.
  dbtest::TFreshDatabase fresh;
  std::unique_ptr<TDBInterface> db;
  TTempDir data, outside;
  TNewSessionCache sessions;
  TWebServer server;
  std::string base;
};

// Login answers with a redirect to "/", and a second request there with the new cookie shows the
// start page chosen. The first two cases have the same rights: the "defaultpage" setting leads one
// to /pacs, without it the other gets /admin. A setting the rights do not cover is passed over, so
// "wrongpage" ends at /ris. An access rule on the role opens /pacs without pacs_fullread, and an
// account with no page to go to is sent to /login.
TEST_F(WebServerTest, LoginSetsTheSessionCookieAndTheStartPageFollowsTheRights) {
  struct TCase {
    const char* login;
    std::vector<std::string> rights;
    const char* defaultPage;
    const char* userType;
    bool accessRule;
    const char* target;
  } cases[] = {
      {"adminpacs", {"web_access", "admin_isadmin", "pacs_fullread"}, "pacs", "CommonUser", false, "/pacs"},
      {"adminonly", {"web_access", "admin_isadmin", "pacs_fullread"}, "", "CommonUser", false, "/admin"},
      {"wrongpage", {"web_access", "ris_readfrom"}, "admin", "CommonUser", false, "/ris"},
      {"patient", {"web_access"}, "", "Patient", false, "/patientaccess"},
      {"ruleonly", {"web_access"}, "", "CommonUser", true, "/pacs"},
      {"nothing", {"web_access"}, "", "CommonUser", false, "/login"},
  };
  for (const auto& c : cases) {
    std::string user = AddPerson(c.login, c.rights, c.userType);
    // An empty default page writes no setting at all, which is a different case from a setting
    // that does not fit.
    if (*c.defaultPage) { ASSERT_TRUE(db->AddUserSetting(user, "global", "defaultpage", c.defaultPage)); }
    // The rule is tied to the role, not to the user. AddPerson returns just the user's identifier,
    // so the role is read back from the user's row.
    if (c.accessRule) {
      std::string rule = dbtest::InsertRow(*db, "PACSACCESSRULES", {{"name", "r"}, {"rule", "modality=CT"}});
      std::string role = db->GetDatasetByID("USERS", user)->FieldByName("roleid")->GetAsString();
      dbtest::InsertRow(*db, "RELROLESPACSACCESSRULES", {{"roleid", role}, {"pacsaccessruleid", rule}});
    }
    // Sent directly instead of through Login(), because the checks below need the whole answer and
    // not just the cookie value.
    TAnswer login = Curl("--data-urlencode loginname=" + std::string(c.login) + " --data-urlencode passwd=pw-" +
                         c.login + " " + ShellQuote(base + "login/verify"));
    ASSERT_EQ(login.status, 303) << c.login;
    EXPECT_EQ(login.Header("location"), "/") << c.login;
    std::string id = login.Cookie("vexoserverid");
    // ASSERT, because the code below reads cookies[0]; a session cookie of this length proves that
    // at least one cookie was set.
    ASSERT_EQ(id.size(), 40u) << c.login;
    // The session cookie is out of reach of scripts and other sites.
    EXPECT_NE(login.cookies[0].find("HttpOnly"), std::string::npos);
    EXPECT_NE(login.cookies[0].find("SameSite=Strict"), std::string::npos);
    EXPECT_EQ(login.Cookie("layout"), "layouts/default/");
    TAnswer start = Get("", id);
    EXPECT_EQ(start.status, 303) << c.login;
    EXPECT_EQ(start.Header("location"), c.target) << c.login;
    // The target depends on the session's rights and settings, so a browser must ask again before
    // it reuses the answer.
    EXPECT_EQ(start.Header("cache-control"), "no-cache");
    // The cookie came with the request: none is set again.
    EXPECT_TRUE(start.cookies.empty()) << c.login;
  }
}

TEST_F(WebServerTest, WithoutSessionOnlyLoginAndFilesAreServed) {
  EXPECT_EQ(Get("pacs").Header("location"), "/login");
  EXPECT_EQ(Get("pacs").status, 303);
  EXPECT_EQ(Get("").Header("location"), "/login");
  EXPECT_EQ(Get("pacs", std::string(40, 'a')).Header("location"), "/login");  // unknown token
  // The layout's style sheet has to load without a session, since the login page links it.
  TAnswer css = Get("file?name=web/layouts/default/format.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.body, "body { color: #123; }\n");
  // "/loginx" passes the login test and ends as the root's unknown function.
  TAnswer loginx = Get("loginx");
  EXPECT_EQ(loginx.status, 404);
  EXPECT_NE(loginx.body.find("Function not found: loginx"), std::string::npos);
  // "/rest..." without a REST family registered: nothing is mounted, 404.
  EXPECT_EQ(Get("restore").status, 404);
  TAnswer page = Get("login");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<form class=\"form-floating form-signin\" action=\"login/verify\" method=\"post\">"),
            std::string::npos);
  EXPECT_NE(page.body.find("file?name=web/layouts/default/format.css"), std::string::npos);
  // Without parameters in the address the login page carries no alert.
  EXPECT_EQ(page.body.find("alert-danger"), std::string::npos);
}

TEST_F(WebServerTest, StaticFilesComeOnlyFromTheWebAndHelpFolders) {
  // A file can be named in the name parameter or in the path after "file/". The refused names
  // cover the ways out of the served folders: "web/layouts/..%2F..%2Fvexoserver.cfg" decodes to
  // web/layouts/../../vexoserver.cfg, which is vexoserver.cfg at the top of the data directory.
  struct TCase {
    std::string query;
    int status;
    const char* contentType;
    const char* body;
  } cases[] = {
      {"file?name=web/layouts/default/format.css", 200, "text/css", "body { color: #123; }\n"},
      {"file/web/layouts/default/format.css", 200, "text/css", "body { color: #123; }\n"},
      {"file?name=web/image.PNG", 200, "image/png", "png"},
      // Browsers compile WebAssembly streamed only when it comes as application/wasm.
      {"file/web/viewer/OHIFViewer/dicom-codec.wasm", 200, "application/wasm", "wasm"},
      {"file/web/viewer/OHIFViewer/font.woff2", 200, "font/woff2", "woff2"},
      {"file?name=web/readme.txt", 200, "", "plain"},
      {"file?name=languages/de/help/index.html", 200, "text/html", "<p>Hilfe</p>"},
      {"file?name=web/../vexoserver.cfg", 404, nullptr, nullptr},
      {"file?name=web/layouts/..%2F..%2Fvexoserver.cfg", 404, nullptr, nullptr},
      {"file?name=vexoserver.cfg", 404, nullptr, nullptr},
      {"file?name=backup/vexoserver.cfg.1", 404, nullptr, nullptr},
      {"file?name=vexoserver.fdb", 404, nullptr, nullptr},
      {"file?name=initial-admin-password.txt", 404, nullptr, nullptr},
      {"file?name=" + std::string("%2Fetc%2Fpasswd"), 404, nullptr, nullptr},
      {"file?name=languages/de/catalog/de.po", 404, nullptr, nullptr},
      {"file?name=web/link.css", 404, nullptr, nullptr},  // a link out of the data directory
      {"file?name=web/up/vexoserver.cfg", 404, nullptr, nullptr},  // a link back up to it
      {"file?name=web/missing.css", 404, nullptr, nullptr},
      {"file?name=web/layouts", 404, nullptr, nullptr},  // a folder
      {"file?name=", 404, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    TAnswer a = Get(c.query);
    EXPECT_EQ(a.status, c.status) << c.query;
    // A refusal must not leak content either: "password" would come from the configuration files,
    // "outside" from the target of link.css. The loop goes on here because the expected body and
    // type of these cases are null and must not be compared.
    if (c.status != 200) {
      EXPECT_EQ(a.body.find("password"), std::string::npos) << c.query;
      EXPECT_EQ(a.body.find("outside"), std::string::npos) << c.query;
      continue;
    }
    EXPECT_EQ(a.body, c.body) << c.query;
    EXPECT_EQ(a.Header("content-type"), c.contentType) << c.query;
    EXPECT_EQ(a.Header("cache-control"), "public, max-age=300") << c.query;
  }
}

TEST_F(WebServerTest, ParsedConfigurationScriptCarriesTheHostAndIsNotCached) {
  // The address put into the script comes from the request's Host header, not from the address the
  // server is bound to.
  TAnswer a = Curl("-H 'Host: viewer.example:8080' " + ShellQuote(base + "file/parse/web/viewer/app-config.js"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "var a = 'http://viewer.example:8080'; var b = 'http://viewer.example:8080/x';\n");
  // The content depends on the Host of the request, so a stored copy could carry the wrong
  // address; static files, in contrast, may be kept for 300 seconds.
  EXPECT_EQ(a.Header("cache-control"), "no-store");
  // The substitution looks at the path only.
  TAnswer plain = Get("file/parse?name=web/viewer/app-config.js");
  // With the file named in the query, the same script comes back with its placeholders untouched.
  EXPECT_EQ(plain.body, "var a = '/*ServerAddress*/'; var b = '/*ServerAddress*//x';\n");
  // A Host that is not a plain host name never reaches the script.
  TAnswer bad = Curl("-H 'Host: x\"><script>' " + ShellQuote(base + "file/parse/web/viewer/app-config.js"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body.find("<script>"), std::string::npos);
}

// A target on this server is followed after a good login and kept in the login address after a
// failed one, so that it survives a second try. Other targets are replaced by "/" or dropped.
// Encoding keeps the target in one piece: in "/pacs/main?a=1&b=2" the "&" becomes %26, otherwise b
// would be read as a parameter of the login page itself.
TEST_F(WebServerTest, BackUrlStaysOnThisServerAndIsEncoded) {
  AddPerson("u", {"web_access", "pacs_fullread"});
  struct TCase {
    const char* backurl;
    const char* accepted;
    const char* refused;
  } cases[] = {
      {"/pacs/main", "/pacs/main", "/login?l=f&backurl=%2Fpacs%2Fmain"},
      {"/pacs/main?a=1&b=2", "/pacs/main?a=1&b=2", "/login?l=f&backurl=%2Fpacs%2Fmain%3Fa%3D1%26b%3D2"},
      {"//evil.example/x", "/", "/login?l=f"},
      {"/\\evil.example", "/", "/login?l=f"},
      {"https://evil.example/", "/", "/login?l=f"},
      {"pacs", "/", "/login?l=f"},
  };
  for (const auto& c : cases) {
    TAnswer ok = Curl("--data-urlencode loginname=u --data-urlencode passwd=pw-u --data-urlencode " +
                      ShellQuote(std::string("backurl=") + c.backurl) + " " + ShellQuote(base + "login/verify"));
    EXPECT_EQ(ok.Header("location"), c.accepted) << c.backurl;
    TAnswer bad = Curl("--data-urlencode loginname=u --data-urlencode passwd=wrong --data-urlencode " +
                       ShellQuote(std::string("backurl=") + c.backurl) + " " + ShellQuote(base + "login/verify"));
    EXPECT_EQ(bad.status, 303);
    EXPECT_EQ(bad.Header("location"), c.refused) << c.backurl;
    EXPECT_EQ(bad.Cookie("vexoserverid"), "<none>");
  }
  // Credentials are taken from a form body only.
  EXPECT_EQ(Get("login/verify?loginname=u&passwd=pw-u").status, 405);
}

TEST_F(WebServerTest, LoginPageShowsItsAlertsAndOnlyInstalledLayouts) {
  // Two of the parameters carry the value that switches their alert on; timeout=x does not, so
  // "Session expired." must stay away.
  TAnswer a = Get("login?l=f&noweb=t&timeout=x");
  size_t failed = a.body.find("      <div class=\"alert alert-danger\">\nLogin failed.\n      </div>\n");
  size_t noweb = a.body.find("User has no access to the web interface.");
  ASSERT_NE(failed, std::string::npos);
  ASSERT_NE(noweb, std::string::npos);
  // When both alerts are shown, the failed login comes first.
  EXPECT_LT(failed, noweb);
  EXPECT_EQ(a.body.find("Session expired."), std::string::npos);
  // The blue layout is an empty folder in the fixture: that the folder exists is enough for the
  // cookie to be accepted.
  TAnswer blue = Curl("-H 'Cookie: layout=layouts/blue/' " + ShellQuote(base + "login"));
  EXPECT_NE(blue.body.find("file?name=web/layouts/blue/format.css"), std::string::npos);
  // A value that names no installed layout falls back to the default and is not echoed into the
  // page.
  TAnswer hostile = Curl("-H 'Cookie: layout=../../x' " + ShellQuote(base + "login"));
  EXPECT_EQ(hostile.body.find("../../x"), std::string::npos);
  EXPECT_NE(hostile.body.find("file?name=web/layouts/default/format.css"), std::string::npos);
}

TEST_F(WebServerTest, SessionIdAsParameterGetsTheCookieAndLogoutEndsTheSession) {
  AddPerson("p", {"web_access", "admin_isadmin"});
  std::string id = Login("p");
  ASSERT_EQ(id.size(), 40u);
  // The identifier comes in the address and no cookie is sent, so the answer has to set the cookie
  // for the requests that follow.
  TAnswer byParam = Get("?vexoserverid=" + id);
  EXPECT_EQ(byParam.Header("location"), "/admin");
  EXPECT_EQ(byParam.Cookie("vexoserverid"), id);
  // A second login of the same user while the session lives shares it.
  EXPECT_EQ(Login("p"), id);
  // The icon is not sent from the root path; the answer redirects to the file in the session's
  // layout.
  TAnswer favicon = Get("favicon.ico", id);
  EXPECT_EQ(favicon.Header("location"), "/file?name=web/layouts/default/favicon.ico");
  EXPECT_EQ(Get("logout", id).status, 404);  // the logout object only adds the menu entry
  TAnswer out = Get("login/logout", id);
  EXPECT_EQ(out.Header("location"), "/login");
  EXPECT_EQ(out.Cookie("vexoserverid"), "");
  // Two logins shared this session, yet one logout removes it from the cache.
  EXPECT_EQ(sessions.GetSessionCount(), 0);
  // The row is found by the hash of the token, not by the token itself. It stays in the table
  // after the logout and is marked as no longer valid.
  auto row = db->GetDatasetByField("SESSIONS", "TOKENHASH", TNewSessionCache::TokenHash(id));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->FieldByName("valid")->GetAsString(), "F");
  // The old token now leads to the login page, just like an unknown one.
  EXPECT_EQ(Get("", id).Header("location"), "/login");
}

TEST_F(WebServerTest, SessionWithoutWebAccessIsEnded) {
  AddPerson("noweb", {"pacs_fullread"});
  // The login succeeds without web_access. The first page request finds the right absent, ends the
  // session and sends the browser to the login page with the noweb alert.
  std::string id = Login("noweb");
  ASSERT_EQ(id.size(), 40u);
  TAnswer a = Get("pacs", id);
  EXPECT_EQ(a.Header("location"), "/login?noweb=t");
  EXPECT_EQ(sessions.GetSessionCount(), 0);
}

TEST_F(WebServerTest, RegisteredFamiliesAreMountedForWebUsersInMenuOrder) {
  // A small family with one known function, "main". The caption sets the two registered instances
  // apart in the menu.
  class TFamily : public TDualMenuHtmlObject {
   public:
    TFamily(TDynamicHtmlObject* p, std::string caption) : TDualMenuHtmlObject(p), caption_(std::move(caption)) {}
    // Adds the entry before the children are rendered. It runs for a mounted family even when
    // another one answers, which is why the page of pacs/main also shows ADMIN.
    void RenderBeforeChildren() override { AddMenuEntry("", caption_, "/", "", OnRequestPath); }
    THtmlObjectErrors CallFunctionAndSetResultType(const std::string& fn) override {
      // The returned error becomes the 404 and the message ends up in its body, as the request for
      // pacs/nothing checks below.
      if (fn != "main") {
        ErrorMessage = "Function not found: " + fn;
        return heNotFound;
      }
      // Session can be null, hence the substitute name, and the identifier is escaped before it
      // goes into the markup.
      AddBodyMain("<p>page of " + HtmlEscape(Session ? Session->UserID : "nobody") + "</p>");
      ContentType = "text/html";
      ResultString = BuildPage();
      return heNone;
    }
    std::string caption_;
  };
  // Registered out of order; the menu follows the fixed order (admin before pacs,
  // logout after both).
  WebPageFamilies().Register("pacs", [](TDynamicHtmlObject* root) { return std::make_unique<TFamily>(root, "PACS"); });
  WebPageFamilies().Register("admin", [](TDynamicHtmlObject* root) { return std::make_unique<TFamily>(root, "ADMIN"); });
  // The destructor also runs when an ASSERT leaves the test early. Without it, later tests would
  // find families whose class is local to this one.
  struct TUnregister {
    ~TUnregister() {
      WebPageFamilies().Unregister("pacs");
      WebPageFamilies().Unregister("admin");
    }
  } unregister;
  std::string user = AddPerson("f", {"web_access", "pacs_fullread"});
  std::string id = Login("f");
  TAnswer page = Get("pacs/main", id);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<p>page of " + user + "</p>"), std::string::npos);
  // The angle brackets tie the search to the text of an element, so the same word inside an
  // address does not count.
  size_t admin = page.body.find(">ADMIN<"), pacs = page.body.find(">PACS<"), logout = page.body.find(">Logout<");
  ASSERT_NE(admin, std::string::npos);
  ASSERT_NE(pacs, std::string::npos);
  ASSERT_NE(logout, std::string::npos);
  EXPECT_LT(admin, pacs);
  EXPECT_LT(pacs, logout);
  EXPECT_NE(page.body.find("href=\"/login/logout\""), std::string::npos);
  TAnswer unknown = Get("pacs/nothing", id);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_NE(unknown.body.find("Function not found: nothing"), std::string::npos);
  // Without a session the family is not even mounted.
  EXPECT_EQ(Get("pacs/main").Header("location"), "/login");
}

TEST_F(WebServerTest, DatabaseDownAnswers503) {
  // Declared before the server that points to it, so it is destroyed after it.
  TDBInterface down;  // never opened
  std::string otherBase;
  auto other = StartOther(data.Path(), &down, otherBase);
  // Even the static file answers 503, so a working database is needed before a file is served.
  for (const char* path : {"", "login", "file?name=web/layouts/default/format.css"}) {
    TAnswer a = Curl(ShellQuote(otherBase + path));
    EXPECT_EQ(a.status, 503) << path;
    EXPECT_NE(a.body.find("Database connection is not active."), std::string::npos) << path;
  }
  other->StopServer();
}

// Calls the page object directly: the error page has to come out complete, with title, text and
// closing tag, although no database and no request stand behind it.
TEST(WebServerUnitTest, DatabaseErrorPageIsFramedAndAnswers503) {
  TNewSessionCache sessions;
  TMainHtmlObject root(sessions);
  root.ProductTitle = "P";
  root.BuildDatabaseErrorPage();
  EXPECT_EQ(root.HttpStatus, htServiceUnavailable);
  EXPECT_EQ(root.ContentType, "text/html");
  EXPECT_NE(root.ResultString.find("<title>Error - P</title>"), std::string::npos);
  EXPECT_NE(root.ResultString.find("Unable to connect to database. The server cannot process the request."),
            std::string::npos);
  EXPECT_NE(root.ResultString.find("</html>"), std::string::npos);
}

// At equal quality the later entry wins: "de;q=0.5,it;q=0.5" gives "it". For "de-DE,en;q=0.3" the
// region itself is unknown and its bare "de" waits behind the listed "en", so "en" wins; if just
// "de" is known, "en;q=0.3,de-AT;q=0.8" does reach "de". With no match, or an empty header, the
// result is "en".
TEST(WebServerUnitTest, PreferredLanguageFollowsQualityAndOffersTheBareLanguage) {
  // Builds the lookup passed to GetPreferredLanguage. The names are copied into a vector held by
  // the returned lambda, because the array behind an initializer_list is gone by the time the
  // lambda is called.
  auto known = [](std::initializer_list<const char*> langs) {
    std::vector<std::string> list(langs.begin(), langs.end());
    return [list](const std::string& l) {
      for (const auto& k : list)
        if (strcasecmp(k.c_str(), l.c_str()) == 0) return true;
      return false;
    };
  };
  struct TCase {
    const char* header;
    std::function<bool(const std::string&)> isKnown;
    const char* expected;
  } cases[] = {
      {"fr-CH, fr;q=0.9", known({"fr", "de"}), "fr"},
      {"de;q=0.5,it;q=0.5", known({"de", "it"}), "it"},
      {"", known({"de"}), "en"},
      // The bare language of a region is offered after every listed language.
      {"de-DE,en;q=0.3", known({"de", "en"}), "en"},
      {"en;q=0.3,de-AT;q=0.8", known({"de"}), "de"},
      {"xx,yy", known({"de"}), "en"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetPreferredLanguage(c.header, c.isKnown), c.expected) << c.header;
}

TEST(WebServerUnitTest, LocalRedirectTargets) {
  for (const char* ok : {"/", "/pacs", "/pacs/main?a=1"}) EXPECT_TRUE(IsLocalRedirectTarget(ok)) << ok;
  // Browsers read "//evil" as another host and treat a backslash like a slash, so "/\evil" would
  // lead there too. A line break could start a header of its own in the answer.
  for (const char* bad : {"", "pacs", "//evil", "/\\evil", "http://evil/", "/a\r\nSet-Cookie: x", "/a\\b"})
    EXPECT_FALSE(IsLocalRedirectTarget(bad)) << bad;
}

}  // namespace

namespace {

// Every file the login page links is shipped: the data directory as the shared
// install step lays it out serves each of them.
TEST_F(WebServerTest, ShippedDataServesEveryFileThePagesLink) {
  VEXO_REQUIRE_DATA("/usr/share/javascript/bootstrap5/css/bootstrap.min.css",
                    "/usr/share/javascript/jquery/jquery.min.js");
  // Declared before the server that serves from it, so the directory is removed after the server
  // is gone.
  TTempDir shipped;
  std::string root;
  auto installed = StartOther(InstallData(shipped), db.get(), root);
  TAnswer page = Curl(ShellQuote(root + "login"));
  ASSERT_EQ(page.status, 200);
  std::vector<std::string> links;
  // Cuts a link from "file?name=" up to the closing quote, so href="file?name=web/a.css" yields
  // file?name=web/a.css, which can be appended to root as it is.
  for (size_t pos = page.body.find("file?name="); pos != std::string::npos;
       pos = page.body.find("file?name=", pos + 1)) {
    size_t end = page.body.find('"', pos);
    links.push_back(page.body.substr(pos, end - pos));
  }
  // Without a lower bound, a page with no links would pass the loop below unchecked.
  ASSERT_GE(links.size(), 8u);  // icon, two style sheets, five images, the script
  for (const auto& link : links) {
    TAnswer a = Curl(ShellQuote(root + link));
    EXPECT_EQ(a.status, 200) << link;
    EXPECT_FALSE(a.body.empty()) << link;
    EXPECT_FALSE(a.Header("content-type").empty()) << link;
  }
  // Asked for by name, whatever the login page links.
  EXPECT_EQ(Curl(ShellQuote(root + "file?name=web/jquery.js")).status, 200);
  installed->StopServer();
}

}  // namespace

namespace {

// Debian's Chromium, driven by playwright-core, renders the login page with the
// shipped layout and Bootstrap, logs in through the form and lands on the user's
// start page, framed with the family's menu entry and the logout entry.
TEST_F(WebServerTest, ChromiumRendersTheLoginPageWithTheLayoutAndLogsIn) {
  const std::string browserDir = SourceDir() + "/testkit/web/browser";
  VEXO_REQUIRE_TOOL("node", "chromium");
  VEXO_REQUIRE_DATA(browserDir + "/node_modules/playwright-core", "/usr/share/javascript/bootstrap5/css/bootstrap.min.css");
  TTempDir shipped;
  std::string dataDir = InstallData(shipped);
  class TAdminPage : public TDualMenuHtmlObject {
   public:
    explicit TAdminPage(TDynamicHtmlObject* p) : TDualMenuHtmlObject(p) {}
    // The link starts with BasePath, so the entry is built relative to where the pages are
    // mounted.
    void RenderBeforeChildren() override { AddMenuEntry("admin", "Administration", BasePath + "admin", "", OnRequestPath); }
    // Ignores the function name, so the plain address /admin, where the login ends, is answered as
    // well.
    THtmlObjectErrors CallFunctionAndSetResultType(const std::string&) override {
      AddBodyMain("<p>Welcome to the administration</p>");
      ContentType = "text/html";
      ResultString = BuildPage();
      return heNone;
    }
  };
  WebPageFamilies().Register("admin", [](TDynamicHtmlObject* root) { return std::make_unique<TAdminPage>(root); });
  struct TUnregister {
    ~TUnregister() { WebPageFamilies().Unregister("admin"); }
  } unregister;
  AddPerson("browser", {"web_access", "admin_isadmin"});
  std::string root;
  auto installed = StartOther(dataDir, db.get(), root);
  // The script gets the server's address and the account from above, whose password follows
  // AddPerson's rule. The timeout ends a hanging browser after 120 seconds, and joining the error
  // output puts its messages into the failure text.
  auto run = RunCommand("cd " + ShellQuote(browserDir) + " && timeout 120 node login-check.mjs " + ShellQuote(root) +
                        " browser pw-browser 2>&1");
  // Stopped before the ASSERT, so that a failed run does not skip this step.
  installed->StopServer();
  ASSERT_EQ(run.exitCode, 0) << run.output;
  std::map<std::string, std::string> seen = webtest::ReportLines(run.output);
  EXPECT_EQ(seen["bodyBackground"], "rgb(244, 246, 249)") << run.output;  // the layout's format.css
  EXPECT_EQ(seen["formWidth"], "360px") << run.output;
  EXPECT_EQ(seen["buttonBackground"], "rgb(13, 110, 253)") << run.output;  // Bootstrap's btn-primary
  EXPECT_EQ(seen["bootstrapLoaded"], "true") << run.output;
  EXPECT_EQ(seen["headerImageWidth"], "240") << run.output;
  // The right admin_isadmin alone, with no default page set, leads to /admin.
  EXPECT_EQ(seen["finalUrl"], root + "admin") << run.output;
  EXPECT_EQ(seen["content"], "Welcome to the administration") << run.output;
  EXPECT_EQ(seen["menu"], "Administration|Logout") << run.output;
  EXPECT_EQ(seen["sessionCookie"], "40 httpOnly=true sameSite=Strict") << run.output;
  EXPECT_EQ(seen["failedRequests"], "") << run.output;
}

}  // namespace

namespace {

// A session without a language of its own is served in the browser's language, chosen
// per request: the shared session record, which the user's other requests read at
// the same time, is never written.
TEST_F(WebServerTest, SessionWithoutLanguageIsServedInTheBrowsersLanguagePerRequest) {
  const std::string de = webtest::TestLanguage();
  // Gives the logout entry a German text, so the menu shows which language was used for the frame
  // around the page.
  Translator().SetTranslation("Logout", "Abmelden", de);
  WebPageFamilies().Register("pacs", [](TDynamicHtmlObject* root) {
    class TPage : public TDualMenuHtmlObject {
     public:
      explicit TPage(TDynamicHtmlObject* p) : TDualMenuHtmlObject(p) {}
      THtmlObjectErrors CallFunctionAndSetResultType(const std::string&) override {
        // Prints the language the page was given for this request, so that the answer can be
        // checked directly.
        AddBodyMain("<p>language " + Language + "</p>");
        ResultString = BuildPage();
        return heNone;
      }
    };
    return std::make_unique<TPage>(root);
  });
  struct TUnregister {
    ~TUnregister() { WebPageFamilies().Unregister("pacs"); }
  } unregister;
  std::string user = AddPerson("lang", {"web_access", "pacs_fullread"});
  // The login already sends the German header. Had it stored the language in the session, the
  // English request below would still be answered in German.
  std::string id = Curl("-H 'Accept-Language: de-DE,de;q=0.9' --data-urlencode loginname=lang --data-urlencode "
                        "passwd=pw-lang " +
                        ShellQuote(base + "login/verify"))
                       .Cookie("vexoserverid");
  ASSERT_EQ(id.size(), 40u);
  TAnswer german = Curl("-H 'Accept-Language: de-DE,de;q=0.9' -H " + ShellQuote("Cookie: vexoserverid=" + id) + " " +
                        ShellQuote(base + "pacs/main"));
  EXPECT_NE(german.body.find("<p>language de</p>"), std::string::npos) << german.body;
  EXPECT_NE(german.body.find(">Abmelden<"), std::string::npos);
  // The same session with another header: both the page and the menu switch to English.
  TAnswer english = Curl("-H 'Accept-Language: en' -H " + ShellQuote("Cookie: vexoserverid=" + id) + " " +
                         ShellQuote(base + "pacs/main"));
  EXPECT_NE(english.body.find("<p>language en</p>"), std::string::npos);
  EXPECT_NE(english.body.find(">Logout<"), std::string::npos);
  // GetSession takes a hold on the record, which ReleaseSession has to give back at the end.
  TSessionInfo* session = sessions.GetSession(id, *db);
  ASSERT_NE(session, nullptr);
  // Still empty after a German and an English request: the choice was not written into the shared
  // record.
  EXPECT_EQ(session->Language, "");
  sessions.ReleaseSession(session, *db);
}

}  // namespace

namespace {

// An exception that escapes a page answers 501 and still releases the request's hold
// on the session: the logout afterwards ends it (a leaked hold would keep it alive).
TEST_F(WebServerTest, ExceptionEscapingAPageAnswers501AndReleasesTheSession) {
  WebPageFamilies().Register("pacs", [](TDynamicHtmlObject* root) {
    class TThrowing : public TDualMenuHtmlObject {
     public:
      explicit TThrowing(TDynamicHtmlObject* p) : TDualMenuHtmlObject(p) {}
      // Throws instead of returning an error, so the normal way of reporting a failure is
      // bypassed.
      THtmlObjectErrors CallFunctionAndSetResultType(const std::string&) override {
        throw std::runtime_error("page failed");
      }
    };
    return std::make_unique<TThrowing>(root);
  });
  struct TUnregister {
    ~TUnregister() { WebPageFamilies().Unregister("pacs"); }
  } unregister;
  AddPerson("thrower", {"web_access", "pacs_fullread"});
  std::string id = Login("thrower");
  ASSERT_EQ(id.size(), 40u);
  // Repeated, so that a hold kept back by a request would add up, and to show that the server goes
  // on answering after an exception.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Get("pacs/main", id).status, 501);
  std::vector<std::string> lines;
  // The log must name both the requested address and the text of the exception.
  ServerLog().GetAllLogLines(lines);
  bool logged = false;
  for (const auto& l : lines)
    logged |= l.find("An exception occurred while processing html request. Requested URL: /pacs/main. Message: "
                     "page failed") != std::string::npos;
  EXPECT_TRUE(logged);
  // The session is still usable after the three failures, so the logout finds it and ends it.
  EXPECT_EQ(Get("login/logout", id).Header("location"), "/login");
  EXPECT_EQ(sessions.GetSessionCount(), 0);
}

}  // namespace
