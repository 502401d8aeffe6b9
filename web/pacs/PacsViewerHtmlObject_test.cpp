#include "web/rest/WadoHtmlObject.h"
#include "web/pacs/PacsViewerHtmlObject.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/RowRecord.h"
#include "imaging/DataCache.h"
#include "base/StorageControler.h"
#include "base/Translate.h"
#include "session/SessionCache.h"
#include "dicom/Stream.h"
#include "testkit/TestKit.h"
#include "testkit/web/BrowserReport.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/db/PacsRowsTestSupport.h"
#include "testkit/imaging/CacheTestStore.h"
#include "testkit/web/CurlAnswer.h"
#include "testkit/web/LoopbackWebServer.h"
#include "testkit/web/WebTestSupport.h"
#include "web/HttpUtils.h"
#include "web/WebServer.h"
#include "web/pacs/PacsHtmlObject.h"

using namespace vexo;
using namespace vexo::testkit;
using vexo::webtest::Curl;
using vexo::webtest::TAnswer;

namespace {

const std::string kCTFile = "/usr/lib/python3/dist-packages/pydicom/data/test_files/CT_small.dcm";
const char* const kWebGL = "WebGL";

// A web instance with the PACS family and the viewer over a fresh database; stored
// objects are files of a local folder reached through a test store.
class PacsViewerTest : public ::testing::Test {
 protected:
  // Catalogues of the suite's own, for the process's translator (which keeps loaded
  // languages): English and a German one knowing one name. The German catalogue has a
  // code of its own ("dx"): a "de" another suite of this process loaded first would be
  // kept, and this one never read.
  static void SetUpTestSuite() {
    languages = new TTempDir();
    std::filesystem::create_directories(*languages / "en");
    std::filesystem::create_directories(*languages / "dx");
    WriteFile(*languages / "dx/dx.po", "msgid \"Patient's Name\"\nmsgstr \"Name des Patienten\"\n\n");
    Translator().SetDirectory(languages->Path());
    Translator().LoadLanguages();
  }
  static void TearDownTestSuite() {
    delete languages;
    languages = nullptr;
  }
  static TTempDir* languages;

  void SetUp() override {
    VEXO_REQUIRE_TOOL("curl");
    VEXO_REQUIRE_DATA(kCTFile);
    db = dbtest::OpenFacade(fresh.path);
    AccessLog().SetDatabase(db.get());
    std::filesystem::create_directories(data / "web/layouts/default");
    std::filesystem::create_directories(files / "store");
    storage.AddFileStore(std::make_unique<testdata::TCacheTestStore>());
    cache = std::make_shared<TDataCache>();
    cache->SetStorageControler(&storage);
    SetGlobalDataCache(cache);
    RegisterPACSFamily();
    RegisterPacsViewer();
    base = webtest::StartLoopbackWebServer(server, db.get(), data.Path(), &sessions, &storage);
    ASSERT_FALSE(base.empty());
    writer = std::make_unique<dbtest::TPacsRowWriter>(*db);
  }
  void TearDown() override {
    server.StopServer();
    WebPageFamilies().Unregister("pacs");
    PacsExtensions().Unregister("viewer");
    SetGlobalDataCache(nullptr);
    AccessLog().SetDatabase(nullptr);
  }

  std::string Login(const std::string& login, const std::vector<std::pair<std::string, std::string>>& settings,
                    const std::vector<std::string>& rules = {}) {
    std::vector<std::string> rights = {"web_access"};
    if (rules.empty()) rights.push_back("pacs_fullread");
    dbtest::AddPersonAccount(*db, login, rights, settings, rules);
    return webtest::LoginCookie(base, login);
  }
  TAnswer Get(const std::string& path, const std::string& cookie) { return webtest::GetWithCookie(base, path, cookie); }
  // A series of `count` instances (numbered count down to 1, so that the stored
  // order differs from the instance order); only the instance at fileIndex (in
  // stored order) has a file. Returns the server patient id.
  std::string StoreSeries(const std::string& pid, const std::string& study, const std::string& series, int count,
                          int fileIndex) {
    std::string serverPatID;
    for (int i = 0; i < count; ++i) {
      const std::string sop = series + "." + std::to_string(i);
      serverPatID = writer->Store({"Doe^John", pid, study, series, "CT", sop,
                                   {{0x00200013, std::to_string(count - i)}, {0x0008103E, "Series " + series}}});
      if (i == fileIndex) std::filesystem::copy_file(kCTFile, files / ("store/" + sop + ".dcm"));
    }
    auto row = db->GetDatasetByField("DICOMSERIES", "dcm20000E", series);
    EXPECT_TRUE(row);
    row->FieldByName("urlpath")->SetAsString("test:" + files.Path() + "/store/");
    row->FieldByName("preview")->SetAsString(series + ".jpg");
    EXPECT_TRUE(db->UpdateDataset("DICOMSERIES", *row));
    return serverPatID;
  }
  static std::string XmlLint(const std::string& xml) {
    TTempDir dir;
    WriteFile(dir / "a.xml", xml);
    auto r = RunCommand("xmllint --noout " + ShellQuote(dir / "a.xml") + " 2>&1");
    return r.exitCode == 0 ? "" : r.output;
  }

  dbtest::TFreshDatabase fresh;
  std::unique_ptr<TDBInterface> db;
  TTempDir data, files;
  TStorageControler storage;
  std::shared_ptr<TDataCache> cache;
  TNewSessionCache sessions;
  TWebServer server;
  std::string base;
  std::unique_ptr<dbtest::TPacsRowWriter> writer;
};

TTempDir* PacsViewerTest::languages = nullptr;

size_t Count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// The setting "viewer.viewer" picks the object; the main page answers "", "main",
// names beginning with "viewer" or "1."; anything else is not found.
TEST_F(PacsViewerTest, TheSettingPicksTheViewerAndItsMainPage) {
  std::filesystem::create_directories(data / "web/viewer/OHIFViewer");
  WriteFile(data / "web/viewer/OHIFViewer/index.html", "<html>ohif entry</html>\n");
  const std::string webgl = Login("webgl", {{"viewer.viewer", kWebGL}, {"global.layout", "layouts/default/"}});
  const std::string ohif = Login("ohif", {{"viewer.viewer", "OHIF"}});

  for (const char* path : {"pacs/viewer", "pacs/viewer/viewer", "pacs/viewer/1.2.3", "pacs/viewer/main"}) {
    TAnswer shell = Get(path, webgl);
    EXPECT_EQ(shell.status, 200) << path;
    EXPECT_EQ(shell.Header("content-type").rfind("text/html", 0), 0u) << path;
    EXPECT_EQ(shell.body.rfind("<!DOCTYPE HTML>\n<html>\n  <head>\n    <title>", 0), 0u) << path;
    EXPECT_NE(shell.body.find("      <script src=\"/file/web/viewer/WebGL/require.js\"></script>\n      <script "
                              "src=\"/file/web/viewer/WebGL/webgl-build.js\"></script>\n"),
              std::string::npos)
        << path;
    EXPECT_NE(shell.body.find("href=\"/file?name=web/layouts/default/favicon.ico\""), std::string::npos);
    EXPECT_NE(shell.body.find("    <iframe id=downloaditem style=\"display:none;\">\n  </body>\n</html>\n"),
              std::string::npos);
    TAnswer entry = Get(path, ohif);
    EXPECT_EQ(entry.status, 200) << path;
    EXPECT_EQ(entry.body, "<html>ohif entry</html>\n") << path;
  }
  for (const std::string& id : {webgl, ohif}) {
    TAnswer missing = Get("pacs/viewer/Main", id);
    EXPECT_EQ(missing.status, 404);
    EXPECT_NE(missing.body.find("Function not found: Main"), std::string::npos);
  }
  EXPECT_EQ(Get("pacs/viewer/ajaxgetsettings", ohif).status, 404);  // the OHIF host knows only its page

  // A development tree with webgl.js loads it through the require loader.
  std::filesystem::create_directories(data / "web/viewer/WebGL");
  WriteFile(data / "web/viewer/WebGL/webgl.js", "");
  EXPECT_NE(Get("pacs/viewer", webgl).body.find("data-main=\"/file/web/viewer/WebGL/webgl.js\""), std::string::npos);
}

// The page's icon follows the page layout every other page uses: a user without
// a "global.layout" of its own (a fresh install) gets the default layout's icon,
// and the link answers.
TEST_F(PacsViewerTest, TheIconLinkOfTheViewerPageAnswers) {
  WriteFile(data / "web/layouts/default/favicon.ico", "default icon");
  std::filesystem::create_directories(data / "web/layouts/blue");
  WriteFile(data / "web/layouts/blue/favicon.ico", "blue icon");
  const struct {
    std::string login;
    std::vector<std::pair<std::string, std::string>> settings;
    std::string href, icon;
  } cases[] = {
      {"fresh", {{"viewer.viewer", kWebGL}}, "/file?name=web/layouts/default/favicon.ico", "default icon"},
      {"blue", {{"viewer.viewer", kWebGL}, {"global.layout", "layouts/blue/"}}, "/file?name=web/layouts/blue/favicon.ico",
       "blue icon"},
  };
  for (const auto& c : cases) {
    const std::string cookie = Login(c.login, c.settings);
    TAnswer page = Get("pacs/viewer", cookie);
    ASSERT_EQ(page.status, 200) << c.login;
    const std::string link = "<link rel=\"shortcut icon\" href=\"";
    const size_t at = page.body.find(link);
    ASSERT_NE(at, std::string::npos) << page.body;
    const size_t start = at + link.size();
    const std::string href = page.body.substr(start, page.body.find('"', start) - start);
    EXPECT_EQ(href, c.href) << c.login;
    TAnswer icon = Get(href.substr(1), cookie);
    EXPECT_EQ(icon.status, 200) << c.login << " " << href;
    EXPECT_EQ(icon.body, c.icon) << c.login;
  }
}

TEST_F(PacsViewerTest, SeriesListIsWellFormedXmlWithTheSampleImage) {
  VEXO_REQUIRE_TOOL("xmllint");
  // One instance: the sample is that one. Five: the third (index 2). Fifteen: the
  // fifth (index 4). Only the sample has a file, so framecount shows it was chosen.
  const std::string serverPatID = StoreSeries("PID1", "1.1", "1.1.1", 1, 0);
  StoreSeries("PID1", "1.1", "1.1.5", 5, 2);
  StoreSeries("PID1", "1.1", "1.1.15", 15, 4);
  StoreSeries("PID1", "1.1", "1.1.9", 5, 0);  // the file is not the sample's
  const std::string id = Login("reader", {{"viewer.viewer", kWebGL}, {"global.personname", ""}});

  TAnswer all = Get("pacs/viewer/ajaxgetseries?patid=" + serverPatID + "&studuid=9.9.9", id);
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(all.Header("content-type").rfind("text/xml", 0), 0u);
  EXPECT_EQ(XmlLint(all.body), "");
  EXPECT_EQ(Count(all.body, "<serie "), 4u) << all.body;  // the patient key wins over the study
  EXPECT_EQ(Count(all.body, "framecount=\"1\""), 3u) << all.body;
  EXPECT_EQ(Count(all.body, "<voi voitype=\"reset\""), 3u);
  EXPECT_EQ(Count(all.body, "mediatype=\"IMAGE\""), 4u);

  TAnswer one = Get("pacs/viewer/ajaxgetseries?seruid=1.1.15", id);
  EXPECT_EQ(XmlLint(one.body), "");
  for (const char* part : {"<series>", "<serie id=\"1.1.15\" framecount=\"1\"", "mediatype=\"IMAGE\"", "count=\"15\"",
                           "<voilist>", "desc=\"Reset\"", "<tag id=\"0020000E\" value=\"1.1.15\"",
                           "<tag id=\"0008103E\" value=\"Series 1.1.15\" desc=\"Series Description\""})
    EXPECT_NE(one.body.find(part), std::string::npos) << part << "\n" << one.body;
  EXPECT_LT(one.body.find("<voilist>"), one.body.find("<tag "));

  TAnswer noFile = Get("pacs/viewer/ajaxgetseries?seruid=1.1.9", id);
  EXPECT_EQ(noFile.body.find("framecount"), std::string::npos) << noFile.body;
  EXPECT_EQ(noFile.body.find("voilist"), std::string::npos);

  // Only an instance: the series it belongs to.
  TAnswer byInstance = Get("pacs/viewer/ajaxgetseries?instuid=1.1.5.3", id);
  EXPECT_EQ(Count(byInstance.body, "<serie "), 1u);
  EXPECT_NE(byInstance.body.find("<serie id=\"1.1.5\""), std::string::npos);

  // No key: an empty body, not an error.
  TAnswer none = Get("pacs/viewer/ajaxgetseries", id);
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "");
  // The sample images stay cached, idle.
  EXPECT_EQ(cache->GetItemCount(), 3u);
  EXPECT_EQ(cache->GetItemUsers("test:" + files.Path() + "/store/1.1.15.4.dcm"), 0);
}

TEST_F(PacsViewerTest, InstanceListIsSortedByInstanceNumber) {
  VEXO_REQUIRE_TOOL("xmllint");
  StoreSeries("PID1", "1.1", "1.1.5", 5, 2);
  const std::string id = Login("reader", {{"viewer.viewer", kWebGL}});
  TAnswer list = Get("pacs/viewer/ajaxgetinstances?seruid=1.1.5", id);
  EXPECT_EQ(XmlLint(list.body), "");
  EXPECT_EQ(Count(list.body, "<instance "), 5u);
  // Stored as .0 .. .4 with numbers 5 .. 1: listed .4 first.
  size_t last = 0;
  for (int i = 4; i >= 0; --i) {
    const size_t at = list.body.find("<instance id=\"1.1.5." + std::to_string(i) + "\" mediatype=\"mtImage\"");
    ASSERT_NE(at, std::string::npos) << i << list.body;
    EXPECT_GT(at, last);
    last = at;
  }
  EXPECT_EQ(Get("pacs/viewer/ajaxgetinstances", id).body, "");
}

// Access rules hold for every list and preview; the preview URL parameter opens
// only the preview of a series the user may read.
TEST_F(PacsViewerTest, ListsAndPreviewsKeepToTheAccessRules) {
  StoreSeries("PID1", "1.1", "1.1.1", 1, 0);
  StoreSeries("PID2", "2.1", "2.1.1", 1, 0);
  WriteFile(files / "store/1.1.1.jpg", "jpeg of 1.1.1");
  WriteFile(files / "store/2.1.1.jpg", "jpeg of 2.1.1");
  const std::string ruled = Login("ruled", {{"viewer.viewer", kWebGL}}, {"p.dcm100020 = 'PID1'"});
  const std::string storeDir = "test:" + files.Path() + "/store/";

  EXPECT_NE(Get("pacs/viewer/ajaxgetseries?seruid=1.1.1", ruled).body.find("<serie "), std::string::npos);
  EXPECT_EQ(Get("pacs/viewer/ajaxgetseries?seruid=2.1.1", ruled).body.find("<serie "), std::string::npos);
  EXPECT_EQ(Get("pacs/viewer/ajaxgetinstances?seruid=2.1.1", ruled).body.find("<instance "), std::string::npos);

  TAnswer own = Get("pacs/viewer/getnewseriespreview?url=" + UrlEncode(storeDir + "1.1.1.jpg"), ruled);
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.Header("content-type"), "image/jpeg");
  EXPECT_EQ(own.body, "jpeg of 1.1.1");
  for (const std::string& url : {storeDir + "2.1.1.jpg", storeDir + "1.1.1.0.dcm", std::string("test:/etc/passwd")}) {
    TAnswer refused = Get("pacs/viewer/getnewseriespreview?url=" + UrlEncode(url), ruled);
    EXPECT_NE(refused.status, 200) << url;
    EXPECT_EQ(refused.body.find("jpeg of"), std::string::npos) << url;
    EXPECT_EQ(refused.body.find("root:"), std::string::npos) << url;
    EXPECT_NE(refused.body.find("Failed to get preview."), std::string::npos) << url << refused.body;
  }
  // The stored series preview through ajaxgetserpreview follows the same rules.
  EXPECT_EQ(Get("pacs/viewer/ajaxgetserpreview?seruid=1.1.1", ruled).body, "jpeg of 1.1.1");
  EXPECT_EQ(Get("pacs/viewer/ajaxgetserpreview?seruid=2.1.1", ruled).body, "");
}

TEST_F(PacsViewerTest, SettingsListEveryModuleButNoSecret) {
  VEXO_REQUIRE_TOOL("xmllint");
  const std::string id = Login("reader", {{"viewer.viewer", kWebGL},
                                          {"viewer.showtags", "yes"},
                                          {"global.dateformat", "dd.mm.yyyy"},
                                          {"extuser.outpasscode", "s3cret-pass"},
                                          {"mail.smtppassword", "s3cret-mail"}});
  TAnswer settings = Get("pacs/viewer/ajaxgetsettings", id);
  EXPECT_EQ(XmlLint(settings.body), "");
  for (const char* item : {"<item name=\"viewer.viewer\" value=\"WebGL\"", "<item name=\"viewer.showtags\" value=\"yes\"",
                           "<item name=\"global.dateformat\" value=\"dd.mm.yyyy\""})
    EXPECT_NE(settings.body.find(item), std::string::npos) << item << settings.body;
  EXPECT_EQ(settings.body.find("s3cret"), std::string::npos) << settings.body;
  EXPECT_EQ(settings.body.find("outpasscode"), std::string::npos);
}

TEST_F(PacsViewerTest, TranslateReadsTheCatalogueWithoutWritingIt) {
  const std::string id = Login("reader", {{"viewer.viewer", kWebGL}, {"global.language", "dx"}});
  const std::string catalogue = ReadFile(*languages / "dx/dx.po");
  struct TCase {
    const char* text;
    const char* answer;
  } cases[] = {
      {"DCM00100010", "Name des Patienten"},
      {"dcm00100010", "dcm00100010"},  // lower case: the text itself
      {"DCM1234", "DCM1234"},          // too short for a column name
      {"Patient%27s%20Name", "Name des Patienten"},
      {"Never%20seen%20before", "Never seen before"},
  };
  for (const auto& c : cases) {
    TAnswer a = Get(std::string("pacs/viewer/ajaxtranslate?translate=") + c.text, id);
    EXPECT_EQ(a.status, 200) << c.text;
    EXPECT_EQ(a.body, c.answer) << c.text;
    EXPECT_EQ(a.Header("content-type").rfind("text/text", 0), 0u) << c.text;
  }
  EXPECT_EQ(ReadFile(*languages / "dx/dx.po"), catalogue);
}

// The built-in viewer in Chromium shows a stored CT series (read through the WADO-URI
// service's raw stream; the CT has no window of its own) on its canvas, and the
// canvas changes when the wheel scrolls to the next instance and when a drag
// windows it (screenshots of each step in the test's folder).
TEST_F(PacsViewerTest, ChromiumShowsASeriesAndTheCanvasFollowsScrollAndWindow) {
  const std::string browserDir = SourceDir() + "/testkit/web/browser";
  VEXO_REQUIRE_TOOL("node", "chromium");
  VEXO_REQUIRE_DATA(browserDir + "/node_modules/playwright-core", "/usr/share/javascript/requirejs/require.js",
                    "/usr/share/javascript/bootstrap5/css/bootstrap.min.css");
  auto install = testkit::InstallData(data.Path());
  ASSERT_EQ(install.exitCode, 0) << install.output;
  PacsExtensions().RegisterChild("wado", {}, [](TPacsHtmlObject&) { return std::make_unique<TWadoHtmlObject>(); });
  struct TUnregister {
    ~TUnregister() { PacsExtensions().Unregister("wado"); }
  } unregister;

  // Three instances, listed .2, .1, .0 by instance number; .1 is the CT image upside down.
  StoreSeries("PID1", "1.1", "1.1.3", 3, 0);
  const std::string store = files / "store/";
  std::filesystem::copy_file(kCTFile, store + "1.1.3.2.dcm");
  auto flip = RunCommand("/usr/bin/python3 -c " +
                         ShellQuote("import pydicom,sys\n"
                                    "d=pydicom.dcmread(sys.argv[1]); n=d.Columns*2; b=d.PixelData\n"
                                    "d.PixelData=b''.join(b[i:i+n] for i in range(len(b)-n,-1,-n)); d.save_as(sys.argv[2])") +
                         " " + ShellQuote(kCTFile) + " " + ShellQuote(store + "1.1.3.1.dcm") + " 2>&1");
  ASSERT_EQ(flip.exitCode, 0) << flip.output;
  Login("reader", {{"viewer.viewer", kWebGL}, {"pacsaccept.terms", "true"}});
  TTempDir shots;
  auto run = RunCommand("cd " + ShellQuote(browserDir) + " && timeout 180 node webgl-check.mjs " + ShellQuote(base) +
                        " reader pw-reader " + ShellQuote("pacs/viewer?seruid=1.1.3") + " " + ShellQuote(shots.Path()) +
                        " 2>&1");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  std::map<std::string, std::string> seen = webtest::ReportLines(run.output);
  EXPECT_EQ(seen["error"], "") << run.output;
  EXPECT_EQ(seen["series"], "1.1.3") << run.output;
  EXPECT_EQ(seen["instances"], "3") << run.output;
  EXPECT_GT(std::stoi(seen["first.levels"]), 20) << run.output;  // an image, not a blank canvas
  EXPECT_EQ(seen["scrolled.index"], "1") << run.output;
  EXPECT_EQ(seen["scrolled.changed"], "true") << run.output;
  EXPECT_NE(seen["corner"].find("2/3"), std::string::npos) << run.output;
  EXPECT_NE(seen["window.before"], seen["window.after"]) << run.output;
  EXPECT_EQ(seen["windowed.changed"], "true") << run.output;
  for (const char* shot : {"first.png", "scrolled.png", "windowed.png"})
    EXPECT_GT(std::filesystem::file_size(shots / shot), 1000u) << shot;
}

}  // namespace
