// The server settings pages through a real web instance over a fresh database:
// the configuration document is a file of the test, forms are posted with curl and
// the document is read back through Settings().
#include "web/admin/AdminSettings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "base/Log.h"
#include "base/Settings.h"
#include "session/SessionCache.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/web/PageSiteTest.h"
#include "testkit/web/CurlAnswer.h"
#include "testkit/web/LoopbackWebServer.h"
#include "testkit/web/WebTestSupport.h"
#include "web/HttpUtils.h"
#include "web/admin/AdminHtmlObject.h"

using namespace vexo;
using namespace vexo::testkit;
using vexo::webtest::TAnswer;

namespace {

// ---- the parsing rules alone ----

TEST(SettingsFormValues, NumbersOfDaysCacheSizeAndThresholdFollowTheirRules) {
  TFormatSettings point;
  point.DecimalSeparator = '.';
  TFormatSettings comma;
  comma.DecimalSeparator = ',';
  comma.ThousandSeparator = '.';
  const double hour = 1.0 / 24.0;
  const struct {
    const char* text;
    const TFormatSettings* fs;
    double expected;
  } days[] = {{"0.01", &point, hour}, {"x", &point, -1},    {"", &point, -1},   {"-5", &point, -5},
              {"0", &point, 0},       {"2.5", &point, 2.5}, {"2,5", &comma, 2.5}, {"2,5", &point, -1},
              {"0,01", &comma, hour}};
  for (const auto& c : days) EXPECT_DOUBLE_EQ(settingsform::DaysValue(c.text, *c.fs), c.expected) << c.text;

  const struct {
    const char* text;
    bool ok;
    int32_t cache, threshold;
  } ints[] = {{"", true, 128, 110},   {"64", true, 128, 85}, {"50", true, 128, 85}, {"512", true, 512, 512},
              {"95", true, 128, 95},  {"abc", false, 0, 0},  {"12x", false, 0, 0}, {" 12", false, 0, 0}};
  for (const auto& c : ints) {
    int32_t cache = 0, threshold = 0;
    EXPECT_EQ(settingsform::CacheSizeValue(c.text, cache), c.ok) << c.text;
    EXPECT_EQ(settingsform::ThresholdValue(c.text, threshold), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(cache, c.cache) << c.text;
      EXPECT_EQ(threshold, c.threshold) << c.text;
    }
  }
  for (const char* on : {"True", "true", "TRUE"}) EXPECT_TRUE(settingsform::FlagValue(on)) << on;
  for (const char* off : {"", "False", "1", "yes"}) EXPECT_FALSE(settingsform::FlagValue(off)) << off;
}

TEST(SettingsFormValues, VideoConverterIsOnlyFfmpegOrVlc) {
  for (const char* ok : {"ffmpeg", "vlc", "/usr/bin/ffmpeg", "/opt/vlc/bin/vlc"})
    EXPECT_TRUE(settingsform::IsAllowedVideoConverter(ok)) << ok;
  for (const char* bad : {"", "sh", "/bin/sh", "ffmpeg; rm -rf /", "bin/ffmpeg", "/usr/bin/../../bin/ffmpeg",
                          "/usr/bin/./ffmpeg", "/usr/bin/ffmpeg2", "/usr/bin/ffmpeg/"})
    EXPECT_FALSE(settingsform::IsAllowedVideoConverter(bad)) << bad;
}

TEST(SettingsFormValues, CommitWaitIsWholeSecondsAndTheCAFileHoldsCertificates) {
  const struct {
    const char* text;
    bool ok;
    int32_t value;
  } waits[] = {{"", true, 30}, {"0", true, 0}, {"45", true, 45}, {"-1", false, 0}, {"1.5", false, 0}, {"x", false, 0}};
  for (const auto& c : waits) {
    int32_t value = -7;
    EXPECT_EQ(settingsform::CommitWaitValue(c.text, value), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
  testkit::TTempDir dir;
  WriteFile(dir / "ca.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  WriteFile(dir / "key.pem", "-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\n");
  const struct {
    std::string path;
    bool ok;
  } files[] = {{"", true}, {dir / "ca.pem", true}, {dir / "key.pem", false}, {dir / "none.pem", false},
               {dir.Path(), false}};
  for (const auto& c : files) EXPECT_EQ(settingsform::IsUsableCAFile(c.path), c.ok) << c.path;
}

// ---- the pages ----

// A configuration with an element no form knows, two DICOM and one web instance.
const char* const kSettingsConfig =
    "<?xml version=\"1.0\"?>\n<CONFIG DataDir=\"x\">"
    "<Dicom AETitle=\"AE&lt;b&gt;X\" Compress=\"true\" RemoveOldDataThreshold=\"95\">"
    "<Server0 Bind=\"0.0.0.0\" Port=\"11112\" SSLEngine=\"true\" SSLCertificateFile=\"server.pem\" "
    "SSLCertificateKeyFile=\"server.key\"/><Server1 Bind=\"127.0.0.1\" Port=\"11113\"/></Dicom>"
    "<Web><Server0 Bind=\"0.0.0.0\" Port=\"8080\"/></Web>"
    "<DB Host=\"\" Database=\"/tmp/db.fdb\" User=\"SYSDBA\" Password=\"db-secret\"/>"
    "<SMTP Server=\"mail\" Port=\"25\" Password=\"mail-secret\" ConnectionSecurity=\"Odd\"/>"
    "<Unknown Keep=\"me\"><Child/></Unknown></CONFIG>\n";

class AdminSettingsTest : public webtest::TPageSiteTest {
 protected:
  void SetUp() override {
    VEXO_REQUIRE_TOOL("curl");
    OpenSite();
    std::filesystem::create_directories(data / "web/layouts/dark");
    std::filesystem::create_directories(data / "import");
    WriteFile(data / "vexoserver.cfg", kSettingsConfig);
    Settings().SetFileName(data / "vexoserver.cfg");
    // The certificate list falls back to the folder beside the program when the
    // configuration's folder is empty; the names are the same for every test.
    certs = GetProgramCertsDir();
    std::filesystem::create_directories(certs);
    for (const char* name : {"server.pem", "server.key"})
      if (!std::filesystem::exists(certs + name)) WriteFile(certs + name, "test\n");
    RegisterAdminFamily();
    RegisterSettingsAdminPage();
    server.SetOnRestartRequest([](void*, int) {});
    StartSite();
    ASSERT_FALSE(base.empty());
    dbtest::AddPersonAccount(*db, "boss", {"web_access", "admin_isadmin"});
    admin = webtest::LoginCookie(base, "boss");
  }
  void TearDown() override {
    server.StopServer();
    WebPageFamilies().Unregister("admin");
    AdminPages().Unregister("settings");
    Settings().SetFileName("");
    AccessLog().SetDatabase(nullptr);
  }
  TAnswer Get(const std::string& path) { return webtest::GetWithCookie(base, path, admin); }
  TAnswer Post(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string args = "-H " + ShellQuote("Cookie: vexoserverid=" + admin);
    for (const auto& [name, value] : fields) args += " --data-urlencode " + ShellQuote(name + "=" + value);
    if (fields.empty()) args += " -d ''";
    return webtest::Curl(args + " " + ShellQuote(base + "admin/settings/" + path));
  }
  static bool Saved(const TAnswer& a) {
    return a.Header("location").find("admin/settings?message=Settings%20saved.") != std::string::npos ||
           a.Header("location").find("admin/settings?message=Settings+saved.") != std::string::npos;
  }
  static bool Has(const TAnswer& a, const std::string& text) { return a.body.find(text) != std::string::npos; }
  // The text of the red error box, or "<none>".
  static std::string ErrorBox(const TAnswer& a) {
    const std::string open = "<div class=\"alert alert-danger\">";
    size_t at = a.body.find(open);
    if (at == std::string::npos) return "<none>";
    at += open.size();
    return a.body.substr(at, a.body.find("</div>", at) - at);
  }
  std::vector<std::pair<std::string, std::string>> DicomForm() {
    return {{"dicom_aetitle", "NEWAE"},           {"dicom_aetitle2", ""},
            {"dicom_preview", "True"},            {"dicom_insertdates", "False"},
            {"dicom_acceptduplicatedinstances", "False"}, {"dicom_testpatientsnameandbirthdate", "False"},
            {"dicom_videoconverter", "ffmpeg"},   {"dicom_maxcachesize", "256"},
            {"dicom_faststorage", "False"},       {"dicom_removedatathreshold", "110"},
            {"common_removedataolderthandays", "-1"}};
  }
  static void SetField(std::vector<std::pair<std::string, std::string>>& form, const std::string& name,
                       const std::string& value) {
    for (auto& f : form)
      if (f.first == name) f.second = value;
  }

  std::string admin, certs;
};

// The overview shows every section with escaped values, the instance boxes, the
// threshold in red, the TLS row from the certificate name, dots for passwords.
TEST_F(AdminSettingsTest, OverviewShowsTheSectionsEscapedWithInstanceBoxes) {
  TAnswer a = Get("admin/settings");
  ASSERT_EQ(a.status, 200) << a.body;
  for (const char* title : {"<h2>Server Settings</h2>", "<h3>DICOM Settings</h3>", "<h3>Storage settings</h3>",
                            "<h3>Common settings</h3>", "<h3>Web settings</h3>", "<h3>Database settings</h3>",
                            "<h3>HL7 settings</h3>", "<h3>SMTP Server settings</h3>", "<h3>Server Instance 1</h3>"})
    EXPECT_TRUE(Has(a, title)) << title;
  EXPECT_TRUE(Has(a, "<dd class=\"col-sm-8\">AE&lt;b&gt;X</dd>")) << "the AE title is escaped";
  EXPECT_TRUE(Has(a, "<span style=\"background-color: red\">95%</span>"));
  EXPECT_TRUE(Has(a, "<dd class=\"col-sm-8\">On - server</dd>"));
  EXPECT_TRUE(Has(a, "<dd class=\"col-sm-8\">Off</dd>"));
  EXPECT_TRUE(Has(a, "href=\"/admin/settings/dicominstance?instanceno=2\">Add Instance"));
  EXPECT_TRUE(Has(a, "href=\"/admin/settings/webinstance?instanceno=1\">Add Instance"));
  EXPECT_TRUE(Has(a, "href=\"/admin/settings/deldicominst?instanceno=1\">Delete"));
  EXPECT_TRUE(Has(a, "\u25CF\u25CF\u25CF\u25CF\u25CF\u25CF\u25CF\u25CF\u25CF</dd>")) << "db-secret as 9 dots";
  EXPECT_FALSE(Has(a, "db-secret"));
  EXPECT_FALSE(Has(a, "mail-secret"));
  EXPECT_FALSE(Has(a, "alert-info")) << "no message, no change: no box";
  EXPECT_FALSE(Has(a, "admin/restart"));

  TAnswer shown = Get("admin/settings?message=" + UrlEncode(webtest::kHostile));
  EXPECT_TRUE(Has(shown, "<div class=\"alert alert-info\">&lt;img")) << "the message is escaped when shown";
  EXPECT_TRUE(webtest::Inert(shown.body));
}

// Exact, case-sensitive function names; an exception names the fixed operation.
TEST_F(AdminSettingsTest, DispatchAnswersUnknownNamesAndExceptions) {
  for (const std::string name : {"common/x", "Common", "nothing"}) {
    TAnswer a = Get("admin/settings/" + name);
    EXPECT_EQ(a.status, 404) << name;
    EXPECT_TRUE(Has(a, "Function not found: " + name)) << name << a.body;
  }
  for (const std::string path : {"admin/settings/dicominstance?instanceno=abc", "admin/settings/realdelwebinst",
                                 "admin/settings/webinstance?instanceno=7"}) {
    TAnswer a = Get(path);
    EXPECT_TRUE(Has(a, "Exception in TSettingsAdminHtmlObject.ShowCommon. Message: ")) << path << a.body;
  }
  EXPECT_EQ(Settings().GetWebServerCount(), 1);
  for (const std::string name : {"common", "dicom", "web", "db", "storage", "hl7", "smtp", "dicominstance"})
    EXPECT_EQ(Get("admin/settings/" + name).status, 200) << name;
}

// The DICOM save converts and checks as its table says, keeps compression on, and
// a rejected form writes nothing.
TEST_F(AdminSettingsTest, DicomSaveConvertsValuesAndKeepsCompression) {
  auto form = DicomForm();
  SetField(form, "dicom_maxcachesize", "64");
  SetField(form, "dicom_removedatathreshold", "50");
  SetField(form, "common_removedataolderthandays", "0.01");
  ASSERT_TRUE(Saved(Post("insertdicom", form)));
  TSettings& s = Settings();
  EXPECT_EQ(s.GetDicomAETitle(), "NEWAE");
  EXPECT_EQ(s.GetDicomMaxImageCacheSize(), 128);
  EXPECT_EQ(s.GetDicomRemoveOldDataThreshold(), 85);
  EXPECT_NEAR(s.GetDicomRemoveDataOlderThanDays(), 1.0 / 24.0, 0.001) << "0.01 days become one hour";
  EXPECT_TRUE(s.GetDicomPreview());
  EXPECT_TRUE(s.GetDicomCompress()) << "the form has no compression field";

  const struct {
    const char* field;
    const char* value;
    const char* error;
  } refused[] = {{"dicom_aetitle", "", "AE Title not set!<br />"},
                 {"dicom_maxcachesize", "abc", "Max cache size is not a number!<br />"},
                 {"dicom_removedatathreshold", "x", "Remove data threshold is not a number!<br />"},
                 {"dicom_videoconverter", "/bin/sh", "The video converter must be ffmpeg or vlc!<br />"}};
  for (const auto& c : refused) {
    auto bad = DicomForm();
    SetField(bad, "dicom_aetitle", "OTHER");
    SetField(bad, c.field, c.value);
    TAnswer a = Post("insertdicom", bad);
    EXPECT_EQ(a.status, 200) << c.field;
    EXPECT_EQ(ErrorBox(a), c.error) << c.field;
    EXPECT_EQ(s.GetDicomAETitle(), "NEWAE") << "nothing of a rejected form is written";
  }
}

// The trust of outgoing DICOM TLS and the storage commitment wait of auto routing are
// shown, edited and checked with the other DICOM settings.
TEST_F(AdminSettingsTest, DicomFormShowsAndChecksTheCAFileAndTheCommitmentWait) {
  TSettings& s = Settings();
  TAnswer overview = Get("admin/settings");
  EXPECT_TRUE(Has(overview, "title=\"PEM file of the certificate authorities that every outgoing DICOM TLS")) << overview.body;
  EXPECT_TRUE(Has(overview, "title=\"How many seconds auto routing waits")) << overview.body;
  EXPECT_TRUE(Has(overview, "<dd class=\"col-sm-8\">System store</dd>")) << overview.body;
  EXPECT_TRUE(Has(overview, "<dd class=\"col-sm-8\">30 Seconds</dd>")) << overview.body;
  TAnswer page = Get("admin/settings/dicom");
  EXPECT_TRUE(Has(page, "name=\"dicom_sslcafile\"")) << page.body;
  EXPECT_TRUE(Has(page, "name=\"dicom_routingcommitwait\"")) << page.body;
  EXPECT_TRUE(Has(page, "value=\"30\"")) << page.body;

  WriteFile(data / "ca.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  WriteFile(data / "notes.txt", "no certificate here\n");
  const struct {
    const char* field;
    std::string value;
    const char* error;
  } refused[] = {
      {"dicom_sslcafile", data / "missing.pem", "The CA file must be a readable PEM file of certificates!<br />"},
      {"dicom_sslcafile", data / "notes.txt", "The CA file must be a readable PEM file of certificates!<br />"},
      {"dicom_routingcommitwait", "-5", "The storage commitment wait must be a whole number of seconds!<br />"},
      {"dicom_routingcommitwait", "soon", "The storage commitment wait must be a whole number of seconds!<br />"},
  };
  for (const auto& c : refused) {
    auto bad = DicomForm();
    bad.emplace_back(c.field, c.value);
    TAnswer a = Post("insertdicom", bad);
    EXPECT_EQ(ErrorBox(a), c.error) << c.field << " " << c.value;
    EXPECT_TRUE(Has(a, HtmlEscape(c.value))) << "the refused value is shown again";
    EXPECT_EQ(s.GetString("Dicom/SSL/CAFile", ""), "") << "nothing of a rejected form is written";
    EXPECT_EQ(s.GetInteger("Dicom/Routing/StorageCommitWait", 30), 30);
  }
  auto form = DicomForm();
  form.emplace_back("dicom_sslcafile", data / "ca.pem");
  form.emplace_back("dicom_routingcommitwait", "90");
  ASSERT_TRUE(Saved(Post("insertdicom", form)));
  EXPECT_EQ(s.GetString("Dicom/SSL/CAFile", ""), data / "ca.pem");
  EXPECT_EQ(s.GetInteger("Dicom/Routing/StorageCommitWait", 30), 90);
  EXPECT_TRUE(Has(Get("admin/settings"), "<dd class=\"col-sm-8\">90 Seconds</dd>"));
  EXPECT_TRUE(Has(Get("admin/settings/dicom"), "value=\"" + HtmlEscape(data / "ca.pem") + "\""));
  // Emptied: the system's store again.
  auto cleared = DicomForm();
  cleared.emplace_back("dicom_sslcafile", "");
  cleared.emplace_back("dicom_routingcommitwait", "0");
  ASSERT_TRUE(Saved(Post("insertdicom", cleared)));
  EXPECT_EQ(s.GetString("Dicom/SSL/CAFile", ""), "");
  EXPECT_EQ(s.GetInteger("Dicom/Routing/StorageCommitWait", 30), 0);
}

// HL7 and SMTP show only the last message; the database form needs no host,
// keeps the stored password for an empty field and never shows it.
TEST_F(AdminSettingsTest, HL7SmtpAndDatabaseMessagesAndPasswords) {
  TAnswer hl7 = Post("inserthl7", {{"hl7_enabled", "true"}, {"hl7_bind", ""}, {"hl7_port", ""}});
  EXPECT_EQ(ErrorBox(hl7), "Interface not set!<br />");
  TAnswer smtp = Post("insertsmtp", {{"smtp_server", ""}, {"smtp_port", ""}});
  EXPECT_EQ(ErrorBox(smtp), "Server not set!<br />");
  TAnswer smtpPort = Post("insertsmtp", {{"smtp_server", "mx"}, {"smtp_port", ""}});
  EXPECT_EQ(ErrorBox(smtpPort), "Port not set!<br />");

  TAnswer empty = Post("insertdb", {{"db_host", ""}, {"db_database", ""}, {"db_user", ""}, {"db_password", ""}});
  EXPECT_EQ(ErrorBox(empty), "Database not set!<br />Database user not set!<br />")
      << "no host is the embedded engine; a stored password is kept";
  ASSERT_TRUE(Saved(Post("insertdb", {{"db_host", ""}, {"db_database", "/tmp/b.fdb"}, {"db_user", "U"},
                                      {"db_password", ""}})));
  EXPECT_EQ(Settings().GetDBPassword(), "db-secret");
  EXPECT_EQ(Settings().GetDBDatabase(), "/tmp/b.fdb");
  ASSERT_TRUE(Saved(Post("insertsmtp", {{"smtp_server", "mx"}, {"smtp_port", "2525"}, {"smtp_password", ""},
                                        {"smtp_connectionsecurity", ""}, {"smtp_onerror", "true"}})));
  EXPECT_EQ(Settings().GetSMTPPassword(), "mail-secret");
  EXPECT_EQ(Settings().GetSMTPConnectionSecurity(), "None");
  EXPECT_TRUE(Settings().GetSMTPOnError());
  ASSERT_TRUE(Saved(Post("insertsmtp", {{"smtp_server", "mx"}, {"smtp_port", "2525"}, {"smtp_password", "new"}})));
  EXPECT_EQ(Settings().GetSMTPPassword(), "new");
  EXPECT_FALSE(Settings().GetSMTPOnError()) << "a missing yes/no field is off";

  Settings().SetDBPassword("");
  TAnswer none = Post("insertdb", {{"db_database", "d"}, {"db_user", "u"}, {"db_password", ""}});
  EXPECT_EQ(ErrorBox(none), "Database password not set!<br />");

  Settings().SetDBPassword("db-secret");
  for (const std::string page : {"admin/settings/db", "admin/settings/smtp"}) {
    TAnswer a = Get(page);
    EXPECT_FALSE(Has(a, "db-secret") || Has(a, "new\"")) << page;
    EXPECT_TRUE(Has(a, "type=\"password\"")) << page;
  }
}

// The web form saves only an offered layout and shows the layout in force after
// a refused timeout; the common form checks its folders.
TEST_F(AdminSettingsTest, WebLayoutIsAChoiceAndCommonFoldersMustExist) {
  TAnswer bad = Post("insertweb", {{"web_timeout", "30s"}, {"web_loginlayout", "layouts/dark/"}});
  EXPECT_EQ(ErrorBox(bad), "Unable to convert session timeout!<br />");
  EXPECT_FALSE(Has(bad, "value=\"layouts/dark/\" selected"));
  TAnswer outside = Post("insertweb", {{"web_timeout", "60"}, {"web_loginlayout", "../../etc/"}});
  EXPECT_EQ(ErrorBox(outside), "Unknown login layout!<br />");
  EXPECT_EQ(Settings().GetWebLoginLayout(), "layouts/default/");
  ASSERT_TRUE(Saved(Post("insertweb", {{"web_timeout", "60"}, {"web_loginlayout", "layouts/dark/"}})));
  EXPECT_EQ(Settings().GetWebLoginLayout(), "layouts/dark/");
  EXPECT_EQ(Settings().GetWebSessionTimeoutDelta(), 60);
  EXPECT_TRUE(Has(Get("admin/settings/web"), "value=\"layouts/dark/\" selected"));

  TAnswer missing = Post("insertcommon", {{"default_datadir", data / "nothere"}, {"autoimporter_path", ""}});
  EXPECT_EQ(ErrorBox(missing), "Data directory doesn&apos;t exist!<br />Auto importer directory doesn&apos;t exist!<br />");
  ASSERT_TRUE(Saved(Post("insertcommon", {{"default_datadir", data.Path()},
                                          {"autoimporter_path", data / "import"},
                                          {"autoaddusers", "TRUE"}})));
  EXPECT_EQ(Settings().GetImporterPath(), data / "import");
  EXPECT_TRUE(Settings().GetAutoAddUsers());
}

// The custom query's time limit: shown in the overview and the web form, saved as a
// number of seconds above 0, empty for the default; anything else is refused and
// nothing of the form is written.
TEST_F(AdminSettingsTest, WebFormSavesTheCustomQueryTimeLimit) {
  TSettings& s = Settings();
  EXPECT_TRUE(Has(Get("admin/settings"), "<dd class=\"col-sm-8\">60 Seconds</dd>"));
  EXPECT_TRUE(Has(Get("admin/settings"), "title=\"How many seconds a custom query of the database editor may run"));
  TAnswer form = Get("admin/settings/web");
  EXPECT_TRUE(Has(form, "name=\"web_customquerytimeout\"")) << form.body;
  for (const char* refused : {"0", "-5", "soon", "1.5"}) {
    TAnswer a = Post("insertweb", {{"web_timeout", "90"}, {"web_loginlayout", "layouts/default/"},
                                   {"web_customquerytimeout", refused}});
    EXPECT_EQ(ErrorBox(a), "The custom query time limit must be a whole number of seconds above 0!<br />") << refused;
    EXPECT_TRUE(Has(a, std::string("value=\"") + refused + "\"")) << refused;
    EXPECT_EQ(s.GetWebCustomQueryTimeout(), 60) << refused;
    EXPECT_EQ(s.GetWebSessionTimeoutDelta(), 60) << refused;
  }
  ASSERT_TRUE(Saved(Post("insertweb", {{"web_timeout", "90"}, {"web_loginlayout", "layouts/default/"},
                                       {"web_customquerytimeout", "15"}})));
  EXPECT_EQ(s.GetWebCustomQueryTimeout(), 15);
  EXPECT_TRUE(Has(Get("admin/settings"), "<dd class=\"col-sm-8\">15 Seconds</dd>"));
  EXPECT_TRUE(Has(Get("admin/settings/web"), "value=\"15\""));
  ASSERT_TRUE(Saved(Post("insertweb", {{"web_timeout", "90"}, {"web_loginlayout", "layouts/default/"},
                                       {"web_customquerytimeout", ""}})));
  EXPECT_EQ(s.GetWebCustomQueryTimeout(), 60);
}

// Adding, editing and deleting instances: defaults for a new one, the TLS check,
// only listed certificate names, renumbering, and the last one stays.
TEST_F(AdminSettingsTest, InstancesAreAddedCheckedRenumberedAndTheLastOneStays) {
  TAnswer fresh = Get("admin/settings/webinstance");
  EXPECT_TRUE(Has(fresh, "Web instance 1 settings"));
  EXPECT_TRUE(Has(fresh, "value=\"0.0.0.0\""));
  EXPECT_TRUE(Has(fresh, "value=\"80\""));
  TAnswer edit = Get("admin/settings/dicominstance?instanceno=0");
  EXPECT_TRUE(Has(edit, "<option value=\"server.pem\" selected=\"selected\">server.pem</option>")) << edit.body;

  TAnswer tls = Post("insertwebinstance", {{"instanceno", "1"}, {"web_bind", "127.0.0.1"}, {"web_port", "8443"},
                                           {"web_sslengine", "True"}});
  EXPECT_EQ(ErrorBox(tls),
            "When the SSL Engine is enabled, both SSL Certificate File and SSL Certificate Key File must be set.");
  TAnswer both = Post("insertwebinstance", {{"instanceno", "1"}, {"web_bind", ""}, {"web_port", ""}});
  EXPECT_EQ(ErrorBox(both), "Port not set!<br />Interface not set!<br />");
  TAnswer foreign = Post("insertwebinstance", {{"instanceno", "1"}, {"web_bind", "127.0.0.1"}, {"web_port", "8443"},
                                               {"web_sslengine", "True"}, {"web_sslcertificatefile", "/etc/shadow"},
                                               {"web_sslcertificatekeyfile", "server.key"}});
  EXPECT_EQ(ErrorBox(foreign), "The certificate file was not found!<br />");
  EXPECT_EQ(Settings().GetWebServerCount(), 1);
  ASSERT_TRUE(Saved(Post("insertwebinstance",
                         {{"instanceno", "1"}, {"web_bind", "127.0.0.1"}, {"web_port", "8443"},
                          {"web_sslengine", "True"}, {"web_sslcertificatefile", "server.pem"},
                          {"web_sslcertificatekeyfile", "server.key"}})));
  EXPECT_EQ(Settings().GetWebServerCount(), 2);
  EXPECT_EQ(Settings().GetWebServerSSLCertificateKeyFile(1), "server.key");

  TAnswer ask = Get("admin/settings/delwebinst?instanceno=0");
  EXPECT_TRUE(Has(ask, "Should the web server instance <b>0</b> be deleted?")) << ask.body;
  TAnswer gone = Get("admin/settings/realdelwebinst?instanceno=0");
  EXPECT_EQ(gone.Header("location"), "/admin/settings");
  ASSERT_EQ(Settings().GetWebServerCount(), 1);
  EXPECT_EQ(Settings().GetWebServerPort(0), "8443") << "instance 1 moved to 0";

  TAnswer refused = Get("admin/settings/delwebinst?instanceno=0");
  EXPECT_TRUE(Has(refused, "Unable to delete the web server instance. At least one web server must exist."));
  TAnswer direct = Get("admin/settings/realdelwebinst?instanceno=0");
  EXPECT_TRUE(Has(direct, "Unable to delete the web server instance."));
  EXPECT_EQ(Settings().GetWebServerCount(), 1) << "the last instance stays, also by a direct link";
}

// A change shows the restart note until the file is written; the written file is
// well-formed and keeps the elements no form knows.
TEST_F(AdminSettingsTest, ChangesAskForARestartAndTheWrittenFileKeepsUnknownElements) {
  VEXO_REQUIRE_TOOL("xmllint");
  EXPECT_FALSE(Has(Get("admin/settings"), "admin/restart"));
  ASSERT_TRUE(Saved(Post("insertstorage", {{"store_movetosecondray", "7"}})));
  TAnswer changed = Get("admin/settings?message=Settings%20saved.");
  EXPECT_TRUE(Has(changed, "<div class=\"alert alert-info\">Settings saved.</div>"));
  EXPECT_TRUE(Has(changed, "/admin/restart")) << changed.body;
  EXPECT_TRUE(Has(changed, "7 Days"));

  Settings().Flush();
  ASSERT_TRUE(Saved(Post("insertstorage", {{"store_movetosecondray", "7"}})));
  EXPECT_FALSE(Has(Get("admin/settings"), "admin/restart")) << "saving the stored value is no change";
  const std::string file = data / "vexoserver.cfg";
  EXPECT_EQ(RunCommand("xmllint --noout " + ShellQuote(file)).exitCode, 0);
  const std::string text = ReadFile(file);
  EXPECT_NE(text.find("<Unknown Keep=\"me\">"), std::string::npos) << text;
  EXPECT_NE(text.find("<Child"), std::string::npos) << text;
}

// "smtptest" logs the test line as an error and redirects with its message.
TEST_F(AdminSettingsTest, SmtpTestLogsTheTestLineAndRedirects) {
  TAnswer a = Get("admin/settings/smtptest");
  EXPECT_NE(a.Header("location").find("admin/settings?message=A%20log%20message%20with%20level%20ERROR"),
            std::string::npos)
      << a.Header("location");
  std::vector<std::string> lines;
  ServerLog().GetAllLogLines(lines);
  bool found = false;
  for (const auto& line : lines)
    found = found || line.find("[UserNotifier] This is a test for e-mail error messages.") != std::string::npos;
  EXPECT_TRUE(found);
}

}  // namespace
