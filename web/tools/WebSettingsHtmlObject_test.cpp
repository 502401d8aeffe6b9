// The web settings pages through a real web instance over a fresh database: the
// personal page below account/websettings and the defaults below
// admin/defaultwebsettings, their forms, the checked save, the annotation sets and
// the text templates; and the pure helpers (position renumbering, the key catalogue,
// the field counts of a definition data set, the viewer folders).
#include "web/tools/WebSettingsHtmlObject.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/Translate.h"
#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "dicom/RISDefinitions.h"
#include "session/SessionCache.h"
#include "session/SessionInfo.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/web/BrowserReport.h"
#include "testkit/web/CurlAnswer.h"
#include "testkit/web/LoopbackWebServer.h"
#include "testkit/web/WebTestSupport.h"
#include "web/HttpUtils.h"
#include "web/admin/AdminHtmlObject.h"
#include "web/admin/AdminUsers.h"
#include "web/tools/TextTemplates.h"

using namespace vexo;
using namespace vexo::testkit;
using vexo::webtest::TAnswer;

namespace {

// ---------------------------------------------------------------- helpers without a server

// Positions of one group come back as 1..n in requested order, ties by parameter
// name, "hide" kept, anything else last; a nested group is numbered on its own.
TEST(WebSettingsHelpers, DisplayFieldPositionsAreRenumberedPerGroup) {
  TPostedParams params = {{"visit.displayfields.00380020", "5"},
                          {"visit.displayfields.00380300", "2"},
                          {"visit.displayfields.00380400", "2"},
                          {"visit.displayfields.00380500", "hide"},
                          {"visit.displayfields.00380016", "x"},
                          {"visit.displayfields.00400100_00400009", "9"},
                          {"visit.displayfields.00400100_00400001", "7"},
                          {"visit.displayfields.00400100_00400002", ""},
                          {"backurl", "7"}};
  NormalizeDisplayFieldPositions(params);
  const std::vector<std::string> expected = {"3", "1", "2", "hide", "4", "2", "1", "3", "7"};
  ASSERT_EQ(params.size(), expected.size());
  for (size_t i = 0; i < params.size(); ++i) EXPECT_EQ(params[i].second, expected[i]) << params[i].first;
}

TEST(WebSettingsHelpers, OnlyKeysTheFormsOfferAreStorable) {
  const std::pair<const char*, bool> cases[] = {
      {"global.language", true},
      {"global.layout", true},
      {"global.timezone", false},
      {"extuser.pacsstoreoverride", false},
      {"extuser.outpasscode", false},
      {"pacsaccept.terms", false},
      {"pacs.queryshortcuts.1", true},
      {"pacs.queryshortcuts.8", true},
      {"pacs.queryshortcuts.9", false},
      {"pacs.queryshortcuts.10", false},
      {"pacs.defaultburner", true},
      {"rispat.searchfields.3", true},
      {"visit.searchfields.3", false},
      {"visit.displayfields.00380020", true},
      {"visit.displayfields.00400100_00400009", true},
      {"visit.displayfields.00400100_", true},
      {"visit.displayfields.0038002", false},
      {"visit.displayfields.00380020;drop", false},
      {"schproste.fieldmulti.00101000", true},
      {"viewer.viewer", true},
      {"viewer.modalityinstancepreview.CT", true},
      {"viewer.modalityinstancepreview.NOPE", false},
      {"viewer.anno.CT.pos.tl.0", true},
      {"viewer.anno.common.pos.br.4", true},
      {"viewer.anno.common.pos.br.5", false},
      {"viewer.anno.XX.pos.tl.0", false},
      {"viewer.anno.CT.pos.mid.0", false},
      {"risstart.spslisttimerange", true},
      {"mwlcal.modality", true},
      {"visitcal.modality", false},
      {"visitcal.firsthour", true},
      {"nodot", false},
  };
  for (const auto& [key, storable] : cases) EXPECT_EQ(IsStorableSettingKey(key), storable) << key;
}

// Counts of a definition data set: only those other than 1, the specimen sequence
// always, nested paths with their sequence's tag.
TEST(WebSettingsHelpers, FieldMultiDefaultsOfTheScheduledStep) {
  TRISSchedProcStepDefDataset definition;
  const std::vector<std::string> counts = GetFieldMultiDefaults(definition);
  ASSERT_FALSE(counts.empty());
  for (const std::string& line : counts) {
    const std::string path = line.substr(0, line.find('='));
    const std::string value = line.substr(line.find('=') + 1);
    EXPECT_TRUE(value != "1" || (path.size() >= 8 && path.substr(path.size() - 8) == "00400500")) << line;
    EXPECT_EQ(path.find("00080005"), std::string::npos) << line;
  }
}

TEST(WebSettingsHelpers, ViewerListHoldsFoldersOnly) {
  TTempDir data;
  for (const char* dir : {"web/viewer/WebGL", "web/viewer/OHIFViewer", "web/viewer/.hidden"})
    std::filesystem::create_directories(data / dir);
  WriteFile(data / "web/viewer/app-config.js", "x");
  EXPECT_EQ(GetViewerList(data.Path() + "/"),
            (std::vector<std::string>{"OHIFViewer=viewer/OHIFViewer/", "WebGL=viewer/WebGL/"}));
  EXPECT_TRUE(GetViewerList(data / "missing/").empty());
}

// ---------------------------------------------------------------- the pages

class WebSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VEXO_REQUIRE_TOOL("curl");
    db = dbtest::OpenFacade(fresh.path);
    AccessLog().SetDatabase(db.get());
    for (const char* dir : {"web/layouts/default", "web/layouts/dark", "web/viewer/WebGL", "web/viewer/OHIFViewer"})
      std::filesystem::create_directories(data / dir);
    // The shipped catalogues, copied so that the texts the pages add stay here.
    VEXO_REQUIRE_DATA(SourceDir() + "/data/languages/de/de.po");
    RunCommand("cp -R " + ShellQuote(SourceDir() + "/data/languages") + " " + ShellQuote(data.Path()));
    Translator().SetDirectory(data / "languages");
    Translator().LoadLanguages();
    ASSERT_NE(Translator().FindLanguage("de"), nullptr);
    RegisterAdminFamily();
    RegisterAccountFamily();
    RegisterWebSettingsPages();
    base = webtest::StartLoopbackWebServer(server, db.get(), data.Path(), &SessionCache());
    ASSERT_FALSE(base.empty());
    userID = dbtest::AddPersonAccount(*db, "anna", {"web_access", "web_overridedefaults"});
    user = webtest::LoginCookie(base, "anna");
    dbtest::AddPersonAccount(*db, "boss", {"web_access", "admin_isadmin"});
    admin = webtest::LoginCookie(base, "boss");
  }
  void TearDown() override {
    server.StopServer();
    WebPageFamilies().Unregister("admin");
    WebPageFamilies().Unregister("account");
    AdminPages().Unregister("defaultwebsettings");
    AccountPages().Unregister("websettings");
    AccessLog().SetDatabase(nullptr);
  }

  TAnswer Get(const std::string& cookie, const std::string& path) { return webtest::GetWithCookie(base, path, cookie); }
  TAnswer Post(const std::string& cookie, const std::string& path,
               const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string args = "-H " + ShellQuote("Cookie: vexoserverid=" + cookie);
    for (const auto& [name, value] : fields) args += " --data-urlencode " + ShellQuote(name + "=" + value);
    return webtest::Curl(args + " " + ShellQuote(base + path));
  }
  // The user's (or, for an empty id, the default) value of the key; "<none>" without a row.
  std::string Row(const std::string& id, const std::string& key) {
    const size_t dot = key.find('.');
    auto rows = db->GetUserSettings(id);
    for (size_t i = 0; rows && i < rows->Count(); ++i)
      if (RowFieldText(rows->GetItem(i), "module") == key.substr(0, dot) &&
          RowFieldText(rows->GetItem(i), "name") == key.substr(dot + 1))
        return RowFieldText(rows->GetItem(i), "setting");
    return "<none>";
  }
  int64_t Count(const std::string& sql) { return db->SelectDatasets(sql, {}, 1)->GetItem(0).GetItem(0).GetAsInteger(); }

  dbtest::TFreshDatabase fresh;
  std::unique_ptr<TDBInterface> db;
  TTempDir data;
  TWebServer server;
  std::string base, userID, user, admin;
};

// Both the root and "global" show the global form; the name is compared exactly; the
// side menus carry their mode's title; without the right the path is not there.
TEST_F(WebSettingsTest, DispatchMenuAndMounting) {
  for (const std::string path : {"account/websettings/", "account/websettings/global/"}) {
    TAnswer a = Get(user, path);
    ASSERT_EQ(a.status, 200) << path << a.body;
    EXPECT_NE(a.body.find("<h2>Web Global Settings</h2>"), std::string::npos) << path;
    EXPECT_NE(a.body.find("name=\"global.language\""), std::string::npos);
    EXPECT_NE(a.body.find("Personal Web Application Settings"), std::string::npos);
    EXPECT_NE(a.body.find("action=\"addsettings\""), std::string::npos);
  }
  TAnswer upper = Get(user, "account/websettings/Global/");
  EXPECT_EQ(upper.status, 404);
  EXPECT_NE(upper.body.find("Function not found: Global"), std::string::npos) << upper.body;

  TAnswer defaults = Get(admin, "admin/defaultwebsettings/pacsquery");
  ASSERT_EQ(defaults.status, 200) << defaults.body;
  EXPECT_NE(defaults.body.find("Global Web Application Settings"), std::string::npos);
  EXPECT_NE(defaults.body.find("<h2>Web Query Settings</h2>"), std::string::npos);
  // The defaults page shows the seeded default rows, the personal page only own rows.
  EXPECT_NE(defaults.body.find("name=\"pacs.resultstudyheader.1\""), std::string::npos);

  const std::string clerk = webtest::LoginCookie(base, (dbtest::AddPersonAccount(*db, "clerk", {"web_access"}), "clerk"));
  EXPECT_EQ(Get(clerk, "account/websettings/").status, 404);
  EXPECT_EQ(Get(user, "admin/defaultwebsettings/").status, 404);

  for (const std::string f : {"pacspat", "rispat", "visit", "servepis", "imgserreq", "reqpro", "schproste",
                              "pacsviewercommon", "pacsviewerannotation", "editpacsvieweranno", "risstart", "mwlcal",
                              "visitcal", "globaltemplates", "edittemplate"}) {
    TAnswer a = Get(user, "account/websettings/" + f + "/");
    EXPECT_EQ(a.status, 200) << f << a.body.substr(0, 2000);
  }
}

// The language saved as "de" makes the next page German; "Default" removes the row and
// English returns. The save redirects to the form with the message, URL-encoded.
TEST_F(WebSettingsTest, LanguageSaveTakesEffectAndDefaultRemovesIt) {
  TAnswer saved = Post(user, "account/websettings/global/addsettings", {{"global.language", "de"}, {"backurl", ""}});
  ASSERT_EQ(saved.status, 303) << saved.body;
  EXPECT_EQ(saved.Header("location").substr(saved.Header("location").find("/account")),
            "/account/websettings/global/?message=Settings%20saved.");
  EXPECT_EQ(Row(userID, "global.language"), "de");
  TAnswer german = Get(user, "account/websettings/global/");
  EXPECT_NE(german.body.find("Einstellungen"), std::string::npos) << german.body.substr(0, 3000);
  EXPECT_NE(german.body.find("<h2>Allgemeine Web-Einstellungen</h2>"), std::string::npos);
  EXPECT_NE(german.body.find("<option value=\"de\" selected=\"selected\">German - Deutsch</option>"),
            std::string::npos) << german.body;

  Post(user, "account/websettings/global/addsettings", {{"global.language", ""}});
  EXPECT_EQ(Row(userID, "global.language"), "<none>");
  TAnswer english = Get(user, "account/websettings/global/");
  EXPECT_NE(english.body.find("<h2>Web Global Settings</h2>"), std::string::npos);
}

// Keys no form offers and choices no select offers write nothing; the first posted
// value of a name decides; an unchanged value writes nothing.
TEST_F(WebSettingsTest, SaveWritesOnlyOfferedKeysAndChoices) {
  db->AddUserSetting(userID, "extuser", "outpasscode", "secret");
  TAnswer a = Post(user, "account/websettings/global/addsettings",
                   {{"extuser.pacsstoreoverride", "t"},
                    {"pacsaccept.terms", "true"},
                    {"extuser.outpasscode", ""},
                    {"global.layout", "layouts/../../etc/"},
                    {"global.language", "xx"},
                    {"viewer.viewer", "viewer/app-config.js"},
                    {"viewer.anno.XX.pos.tl.0", "00100010"},
                    {"global.dateformat", "d/m/y"},
                    {"global.dateformat", "y/m/d"},
                    {"global.help", "window"}});
  ASSERT_EQ(a.status, 303);
  EXPECT_EQ(Row(userID, "extuser.pacsstoreoverride"), "<none>");
  EXPECT_EQ(Row(userID, "pacsaccept.terms"), "<none>");
  EXPECT_EQ(Row(userID, "extuser.outpasscode"), "secret");
  EXPECT_EQ(Row(userID, "global.layout"), "<none>");
  EXPECT_EQ(Row(userID, "global.language"), "<none>");
  EXPECT_EQ(Row(userID, "viewer.viewer"), "<none>");
  EXPECT_EQ(Row(userID, "viewer.anno.XX.pos.tl.0"), "<none>");
  EXPECT_EQ(Row(userID, "global.dateformat"), "d/m/y");
  EXPECT_EQ(Row(userID, "global.help"), "window");
  EXPECT_EQ(Count("select count(*) from USERSETTINGS where USERID = '" + userID + "'"), 3);

  // Offered choices are stored; the layout cookie follows an installed layout.
  TAnswer b = Post(user, "account/websettings/global/addsettings",
                   {{"global.layout", "layouts/dark/"}, {"viewer.viewer", "viewer/OHIFViewer/"}});
  EXPECT_EQ(Row(userID, "global.layout"), "layouts/dark/");
  EXPECT_EQ(Row(userID, "viewer.viewer"), "viewer/OHIFViewer/");
  EXPECT_EQ(b.Cookie("layout"), "layouts/dark/");
  TAnswer c = Post(user, "account/websettings/global/addsettings", {{"global.layout", ""}});
  EXPECT_EQ(Row(userID, "global.layout"), "<none>");
  EXPECT_EQ(c.Cookie("layout"), "");
}

// One save is one write: with its last row refused by the engine (a value longer than
// its column, changed last) the save answers a failure and neither its new, its
// deleted nor its changed settings are stored; the same save with a value that fits
// stores all three.
TEST_F(WebSettingsTest, ASaveIsStoredWholeOrNotAtAll) {
  ASSERT_TRUE(db->AddUserSetting(userID, "global", "dateformat", "d/m/y"));
  ASSERT_TRUE(db->AddUserSetting(userID, "global", "language", "de"));
  for (const std::string format : {std::string(3000, 'y'), std::string("y/m/d")}) {
    const bool refused = format.size() > 2048;  // USERSETTINGS.SETTING holds 2048 characters
    SCOPED_TRACE(refused ? "refused" : "written");
    TAnswer a = Post(user, "account/websettings/global/addsettings",
                     {{"global.help", "window"}, {"global.language", ""}, {"global.dateformat", format}});
    EXPECT_EQ(a.status, refused ? 500 : 303) << a.body;
    EXPECT_EQ(Row(userID, "global.help"), refused ? "<none>" : "window");
    EXPECT_EQ(Row(userID, "global.language"), refused ? "de" : "<none>");
    EXPECT_EQ(Row(userID, "global.dateformat"), refused ? "d/m/y" : "y/m/d");
  }
}

// A user without "web_overridedefaults" who reaches no page writes nothing; the
// message is escaped where shown and a backurl leading off the server is ignored.
TEST_F(WebSettingsTest, MessageAndBackUrlAreSafe) {
  TAnswer shown = Get(user, "account/websettings/risstart/?message=" + UrlEncode(webtest::kHostile));
  ASSERT_EQ(shown.status, 200);
  EXPECT_TRUE(webtest::Inert(shown.body));
  EXPECT_NE(shown.body.find("alert alert-info"), std::string::npos);

  TAnswer away = Post(user, "account/websettings/risstart/addsettings",
                      {{"backurl", "/evil.example/"}, {"risstart.spslisttimerange", "2"}});
  EXPECT_EQ(Row(userID, "risstart.spslisttimerange"), "2");
  EXPECT_NE(away.Header("location").find("/account/websettings/risstart/?message="), std::string::npos)
      << away.Header("location");
  TAnswer back = Post(user, "account/websettings/risstart/addsettings", {{"backurl", "pacs/"}});
  EXPECT_EQ(back.Header("location").substr(back.Header("location").find("/pacs")), "/pacs/");
}

// A display-field save renumbers the posted positions before storing them.
TEST_F(WebSettingsTest, VisitPositionsAreStoredRenumbered) {
  const char* const paths[] = {"00380020", "00380300", "00380400", "00380500", "00380016"};
  const char* const posted[] = {"5", "2", "2", "hide", "x"};
  const char* const stored[] = {"3", "1", "2", "hide", "4"};
  std::vector<std::pair<std::string, std::string>> fields;
  for (size_t i = 0; i < 5; ++i) fields.emplace_back(std::string("visit.displayfields.") + paths[i], posted[i]);
  ASSERT_EQ(Post(user, "account/websettings/visit/addsettings", fields).status, 303);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(Row(userID, std::string("visit.displayfields.") + paths[i]), stored[i]);
  TAnswer form = Get(user, "account/websettings/visit/");
  ASSERT_EQ(form.status, 200);
  EXPECT_NE(form.body.find("<h2>RIS Visit Settings</h2>"), std::string::npos);
  EXPECT_NE(form.body.find("name=\"visit.displayfields.00380020\""), std::string::npos) << form.body.substr(0, 4000);
}

// The administrator's default reaches a user already logged in at the next request,
// and the personal form shows the user's own rows only.
TEST_F(WebSettingsTest, DefaultReachesLiveSessions) {
  ASSERT_EQ(Get(user, "account/websettings/mwlcal/").status, 200);
  TAnswer saved = Post(admin, "admin/defaultwebsettings/mwlcal/addsettings", {{"mwlcal.firsthour", "7"}});
  ASSERT_EQ(saved.status, 303);
  EXPECT_NE(saved.Header("location").find("/admin/defaultwebsettings/mwlcal/?message="), std::string::npos);
  EXPECT_EQ(Row("", "mwlcal.firsthour"), "7");
  TAnswer personal = Get(user, "account/websettings/mwlcal/");  // own rows only: no default shows
  EXPECT_EQ(personal.body.find("<option value=\"7\" selected=\"selected\">"), std::string::npos);
  TSessionInfo* session = SessionCache().GetSession(user, *db);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->Settings.GetValue("mwlcal.firsthour"), "7");
  SessionCache().ReleaseSession(session, *db);
  TAnswer defaults = Get(admin, "admin/defaultwebsettings/mwlcal/");
  EXPECT_NE(defaults.body.find("<option value=\"7\" selected=\"selected\">7</option>"), std::string::npos);
}

// The query form lists burners with an address and port, by real name or else AE
// title, with names from rows written as text; a physician list on the calendar form
// shows stored names in the reader's name format but keeps the stored value.
TEST_F(WebSettingsTest, ChoicesFromRowsAreListedAndEscaped) {
  auto burner = [&](const std::string& login, const std::string& realName, const std::string& port) {
    TUserAccount a;
    a.LoginName = login;
    a.RealName = realName;
    a.AETitle = "AE_" + login;
    a.IPAddress = "127.0.0.1";
    a.IPPort = port;
    a.UserType = "DicomBurner";
    a.RoleID = dbtest::InsertRole(*db, "role-" + login, {});
    std::string id;
    EXPECT_TRUE(db->AddUser(a, &id));
    return id;
  };
  const std::string named = burner("b1", webtest::kHostile, "104");
  const std::string unnamed = burner("b2", "", "105");
  const std::string portless = burner("b3", "No Port", "");
  TAnswer form = Get(user, "account/websettings/pacsquery/");
  ASSERT_EQ(form.status, 200);
  EXPECT_TRUE(webtest::Inert(form.body));
  EXPECT_NE(form.body.find("<option value=\"" + named + "\">&lt;img"), std::string::npos);
  EXPECT_NE(form.body.find("<option value=\"" + unnamed + "\">AE_b2</option>"), std::string::npos);
  EXPECT_EQ(form.body.find("value=\"" + portless + "\""), std::string::npos);
  EXPECT_NE(form.body.find("<option value=\"\">None</option>"), std::string::npos);

  TUserAccount doctor;
  doctor.LoginName = "doc";
  doctor.RealName = "Smith^Jane";
  doctor.UseInRIS = true;
  doctor.RoleID = dbtest::InsertRole(*db, "role-doc", {});
  ASSERT_TRUE(db->AddUser(doctor));
  EXPECT_NE(Get(user, "account/websettings/visitcal/").body.find("<option value=\"Smith^Jane\">Jane Smith</option>"),
            std::string::npos);
  Post(user, "account/websettings/global/addsettings", {{"global.personname", "{1}, {2}"}});
  TAnswer calendar = Get(user, "account/websettings/visitcal/");
  EXPECT_NE(calendar.body.find("<option value=\"Smith^Jane\">Smith, Jane</option>"), std::string::npos)
      << calendar.body.substr(calendar.body.find("physician"), 600);
  EXPECT_EQ(calendar.body.find("visitcal.modality"), std::string::npos);
  EXPECT_NE(Get(user, "account/websettings/mwlcal/").body.find("name=\"mwlcal.modality\""), std::string::npos);
}

// An annotation set: stored under its modality, listed, and removed by saving every
// line on "Default"; other parameters are dropped; a modality nobody knows is refused.
TEST_F(WebSettingsTest, AnnotationSetIsStoredListedAndRemoved) {
  TAnswer form = Get(user, "account/websettings/editpacsvieweranno/?id=CT");
  ASSERT_EQ(form.status, 200);
  EXPECT_NE(form.body.find("name=\"viewer.anno.pos.br.4\""), std::string::npos);
  EXPECT_NE(form.body.find("value=\"00100010\">Patient&apos;s Name (0010,0010)</option>"), std::string::npos)
      << form.body.substr(0, 1000);
  EXPECT_EQ(form.body.find("value=\"7FE00010\""), std::string::npos);

  TAnswer saved = Post(user, "account/websettings/insertpacsvieweranno",
                       {{"modality", "CT"},
                        {"viewer.anno.pos.tl.0", "00100010"},
                        {"viewer.anno.pos.tl.1", "none"},
                        {"viewer.anno.pos.br.4", ""},
                        {"global.language", "de"},
                        {"backurl", "pacs/"}});
  ASSERT_EQ(saved.status, 303);
  EXPECT_NE(saved.Header("location").find("/account/websettings/pacsviewerannotation/?message="), std::string::npos)
      << saved.Header("location");
  EXPECT_EQ(Row(userID, "viewer.anno.CT.pos.tl.0"), "00100010");
  EXPECT_EQ(Row(userID, "viewer.anno.CT.pos.tl.1"), "none");
  EXPECT_EQ(Row(userID, "global.language"), "<none>");
  TAnswer list = Get(user, "account/websettings/pacsviewerannotation/");
  EXPECT_NE(list.body.find("editpacsvieweranno?id=CT"), std::string::npos) << list.body;
  TAnswer again = Get(user, "account/websettings/editpacsvieweranno/?id=CT");
  EXPECT_NE(again.body.find("<option value=\"00100010\" selected=\"selected\">"), std::string::npos);

  Post(user, "account/websettings/insertpacsvieweranno",
       {{"modality", "XX"}, {"viewer.anno.pos.tl.0", "00100010"}});
  EXPECT_EQ(Count("select count(*) from USERSETTINGS where NAME starting with 'anno.XX' and USERID = '" + userID + "'"), 0);

  Post(user, "account/websettings/insertpacsvieweranno",
       {{"modality", "CT"}, {"viewer.anno.pos.tl.0", ""}, {"viewer.anno.pos.tl.1", ""}});
  EXPECT_EQ(Count("select count(*) from USERSETTINGS where NAME starting with 'anno.CT' and USERID = '" + userID + "'"), 0);
  EXPECT_EQ(Get(user, "account/websettings/pacsviewerannotation/").body.find("id=CT"), std::string::npos);
}

// Templates: stored for the page's user (a 14-character module fits), listed; another
// user's template and the mapping rule are out of reach by id; the defaults page
// keeps shared rows.
TEST_F(WebSettingsTest, TemplatesTouchOnlyThePagesOwnRows) {
  TAnswer saved = Post(user, "account/websettings/inserttemplate",
                       {{"module", "patinviteemail"}, {"name", "Invite"}, {"desc", "d"}, {"template", "Hello"}});
  ASSERT_EQ(saved.status, 303) << saved.body;
  EXPECT_EQ(Count("select count(*) from USERDATA where MODULE = 'patinviteemail' and USERID = '" + userID + "'"), 1);
  TAnswer list = Get(user, "account/websettings/globaltemplates/");
  EXPECT_NE(list.body.find("Patient Invite E-mail"), std::string::npos) << list.body;

  TAnswer errors = Post(user, "account/websettings/inserttemplate",
                        {{"module", "vieweremail"}, {"name", "I"}, {"template", ""}});
  EXPECT_EQ(errors.status, 200);
  const size_t shortName = errors.body.find("Template name is too short!");
  EXPECT_NE(shortName, std::string::npos);
  EXPECT_LT(shortName, errors.body.find("No template defined!"));
  TAnswer twice = Post(user, "account/websettings/inserttemplate",
                       {{"module", "patinviteemail"}, {"name", "Invite"}, {"template", "Again"}});
  EXPECT_NE(twice.body.find("Maybe the template already exists."), std::string::npos)
      << twice.status << "\n" << twice.body.substr(0, 3000);

  const std::string otherID = dbtest::AddPersonAccount(*db, "otto", {"web_access", "web_overridedefaults"});
  const std::string foreign = dbtest::InsertRow(
      *db, "USERDATA",
      {{"userid", otherID}, {"datatype", "template"}, {"module", "vieweremail"}, {"name", "Mine"}, {"data", "x"}});
  const std::string rule = dbtest::InsertRow(
      *db, "USERDATA", {{"datatype", "template"}, {"module", "worklist"}, {"name", "mappingrule"}, {"data", "{}"}});
  for (const std::string& id : {foreign, rule}) {
    EXPECT_EQ(Get(user, "account/websettings/edittemplate?id=" + id).status, 500);
    Post(user, "account/websettings/inserttemplate",
         {{"id", id}, {"module", "vieweremail"}, {"name", "Taken"}, {"template", "y"}});
    Get(user, "account/websettings/realdeletetemplate?id=" + id);
    Get(admin, "admin/defaultwebsettings/realdeletetemplate?id=" + id);
  }
  EXPECT_EQ(RowFieldText(*db->GetDatasetByID("USERDATA", foreign), "name"), "Mine");
  EXPECT_EQ(RowFieldText(*db->GetDatasetByID("USERDATA", rule), "module"), "worklist");
  EXPECT_EQ(Get(admin, "admin/defaultwebsettings/globaltemplates/").body.find("mappingrule"), std::string::npos);

  ASSERT_EQ(Post(admin, "admin/defaultwebsettings/inserttemplate",
                 {{"module", "newpatdataemail"}, {"name", "Shared"}, {"template", "Dear"}})
                .status,
            303);
  EXPECT_EQ(Count("select count(*) from USERDATA where MODULE = 'newpatdataemail' and USERID is null"), 1);
  TAnswer shared = Get(admin, "admin/defaultwebsettings/globaltemplates/");
  EXPECT_NE(shared.body.find("Shared"), std::string::npos);
  EXPECT_EQ(shared.body.find("Invite"), std::string::npos);

  // The user's own template is deleted through the confirmation's link.
  const std::string own =
      RowFieldText(*db->GetDatasetByFields("USERDATA", {"userid", "name"}, {userID, "Invite"}), "id");
  TAnswer ask = Get(user, "account/websettings/deletetemplate?id=" + own);
  EXPECT_NE(ask.body.find("realdeletetemplate?id=" + own), std::string::npos);
  Get(user, "account/websettings/realdeletetemplate?id=" + own);
  EXPECT_EQ(db->GetDatasetByID("USERDATA", own), nullptr);
}

// The viewer form in Debian's Chromium: choosing the OHIF folder shows only the
// "OHIF" field set, another viewer only "WebGL"; an unticked modality box removes its row.
TEST_F(WebSettingsTest, ChromiumTogglesViewerFieldSetsAndPreviewBoxes) {
  const std::string browserDir = SourceDir() + "/testkit/web/browser";
  VEXO_REQUIRE_TOOL("node", "chromium");
  VEXO_REQUIRE_DATA(browserDir + "/node_modules/playwright-core", "/usr/share/javascript/jquery/jquery.min.js");
  auto install = testkit::InstallData(data.Path());
  ASSERT_EQ(install.exitCode, 0) << install.output;
  db->AddUserSetting(userID, "viewer", "modalityinstancepreview.MR", "t");
  auto run = RunCommand("cd " + ShellQuote(browserDir) + " && timeout 180 node websettings-check.mjs " +
                        ShellQuote(base) + " anna pw-anna 2>&1");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  std::map<std::string, std::string> seen = webtest::ReportLines(run.output);
  EXPECT_EQ(seen["ohif.visible"], "OHIF") << run.output;
  EXPECT_EQ(seen["webgl.visible"], "WebGL") << run.output;
  EXPECT_EQ(seen["saved.message"], "Settings saved.") << run.output;
  EXPECT_EQ(seen["german.menu"], "true") << run.output;
  EXPECT_EQ(seen["page.errors"], "") << run.output;
  EXPECT_EQ(Row(userID, "viewer.modalityinstancepreview.MR"), "<none>");
  EXPECT_EQ(Row(userID, "viewer.modalityinstancepreview.CT"), "t");
  EXPECT_EQ(Row(userID, "viewer.viewer"), "viewer/WebGL/");
}

}  // namespace
