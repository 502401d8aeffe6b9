// The PACS pages of the running server in Debian's Chromium: studies stored with
// storescu, users, roles and an access rule made through the database facade, and a
// browser that logs in, accepts the terms, searches, sorts and follows the links.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "db/DBInterface.h"
#include "server/Daemon.h"
#include "server/Server.h"
#include "testkit/server/WebTestServer.h"
#include "base/DateTime.h"
#include "base/FormatSettings.h"
#include "base/StrUtils.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/web/BrowserReport.h"
#include "testkit/dicomnet/StoreSCPPeer.h"
#include "web/StringConvert.h"
#include "web/WebServer.h"
#include "dicomctl/DicomControl.h"

namespace vexo {
namespace {

using testkit::ShellQuote;
using testkit::WaitUntil;

const char* const kCtSmall = "/usr/lib/python3/dist-packages/pydicom/data/test_files/CT_small.dcm";

// One stored object: a copy of pydicom's CT image with the patient, study and series given.
struct TPacsWebObject {
  const char* name;
  const char* pid;
  const char* study;
  const char* series;
  const char* modality;
  std::string date;
};

class PacsWebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    browserDir = testkit::SourceDir() + "/testkit/web/browser";
    VEXO_REQUIRE_TOOL("node", "chromium", "storescu", "dcmodify");
    VEXO_REQUIRE_DATA(browserDir + "/node_modules/playwright-core", kCtSmall,
                      "/usr/share/javascript/bootstrap5/css/bootstrap.min.css");
    ASSERT_TRUE(server.Start());
    db = &server.DB();
    dicomPort = std::to_string(server.DicomPort());
    base = server.base;
    RegisterDicomNode(*db, "STORESCU", "127.0.0.1");
  }

  void StoreWithStorescu(const std::vector<TPacsWebObject>& objects) {
    std::string files;
    int n = 0;
    for (const auto& o : objects) {
      const std::string file = dir / ("object" + std::to_string(++n) + ".dcm");
      testkit::RunCommand("cp " + ShellQuote(kCtSmall) + " " + ShellQuote(file));
      const std::string uidRoot = "1.2.826.0.1.3680043.2.1143.77.";
      const std::pair<const char*, std::string> values[] = {
          {"0010,0010", o.name},          {"0010,0020", o.pid},
          {"0020,000D", uidRoot + o.study}, {"0020,000E", uidRoot + o.series},
          {"0008,0018", uidRoot + o.series + ".1"}, {"0008,0060", o.modality},
          {"0008,0020", o.date},           {"0008,0021", o.date},
          {"0008,0030", "101500"},         {"0008,0031", "101500"}};
      // Without the image's other patient ids, which would join every copy into one patient.
      std::string args = "-nb -e " + ShellQuote("(0010,1002)");
      for (const auto& [tag, value] : values) args += " -i " + ShellQuote("(" + std::string(tag) + ")=" + value);
      auto modify = testkit::RunCommand("dcmodify " + args + " " + ShellQuote(file) + " 2>&1");
      ASSERT_EQ(modify.exitCode, 0) << modify.output;
      files += " " + ShellQuote(file);
    }
    auto store = testkit::RunCommand("TCP_NODELAY=1 storescu -to 20 -aet STORESCU -aec VEXO 127.0.0.1 " + dicomPort +
                                     files + " 2>&1");
    ASSERT_EQ(store.exitCode, 0) << store.output;
    auto rows = db->SelectDatasets("select count(*) from DICOMSERIES", {}, 1);
    ASSERT_EQ(rows->GetItem(0).GetItem(0).GetAsInteger(), static_cast<int64_t>(objects.size())) << store.output;
  }

  servertest::TWebTestServer server{"pacs", true};
  testkit::TTempDir& dir = server.dir;
  TDBInterface* db = nullptr;
  std::string browserDir, dicomPort, base;
};

// The walk through the PACS pages, end to end.
TEST_F(PacsWebTest, ChromiumSearchesSortsAndFollowsTheLinksAndAnAccessRuleLimitsTheList) {
  TFormatSettings fs = DefaultFormatSettings;
  fs.ShortDateFormat = "dd.mm.yyyy";
  fs.DateSeparator = '.';
  const double today = std::floor(TClock::System().Now());
  const std::string todayDicom = FormatDateTimeEx("yyyymmdd", today, fs);
  StoreWithStorescu({{"Doe^John", "PID1", "1", "1.1", "CT", "20250110"},
                     {"Doe^John", "PID1", "1", "1.2", "MR", "20250110"},
                     {"Roe^Ann", "PID2", "2", "2.1", "US", "20240505"},
                     {"<script>alert(1)</script>", "PID3", "3", "3.1", "CT", "20250111"},
                     {"Now^Nina", "PID4", "4", "4.1", "CT", todayDicom}});
  if (HasFatalFailure()) return;
  const std::vector<std::pair<std::string, std::string>> reader = {{"global.dateformat", "dd.mm.yyyy"},
                                                                   {"global.dateseparator", "."},
                                                                   {"pacs.searchfields.1", "00100010"},
                                                                   {"viewer.querytype", "full"}};
  dbtest::AddPersonAccount(*db, "reader", {"web_access", "pacs_fullread"}, reader);
  dbtest::AddPersonAccount(*db, "ruled", {"web_access"}, reader, {"p.dcm100020 = 'PID2'"});

  auto run = testkit::RunCommand("cd " + ShellQuote(browserDir) + " && timeout 180 node pacs-check.mjs " +
                                 ShellQuote(base) + " reader pw-reader ruled pw-ruled 01.01.2025 31.12.2025 2>&1");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  std::map<std::string, std::string> seen = webtest::ReportLines(run.output);
  EXPECT_EQ(seen["landing"], "/pacs") << run.output;
  EXPECT_EQ(seen["terms"], "true") << run.output;
  // After the terms: the default shortcut (newest series), every patient.
  EXPECT_EQ(seen["accepted.status"], "5 serie(s) found for 4 patient(s)") << run.output;
  EXPECT_EQ(seen["accepted.patients"], "Nina Now|<script>alert(1)</script>|John Doe|Ann Roe") << run.output;
  EXPECT_NE(seen["menu"].find("PACS"), std::string::npos) << run.output;
  EXPECT_EQ(seen["tooShort"], "Unable to handle Do*. There must be at least three chars when using wildcards.")
      << run.output;
  EXPECT_EQ(seen["name.status"], "2 serie(s) found for 1 patient(s)") << run.output;
  EXPECT_EQ(seen["name.patients"], "John Doe") << run.output;
  EXPECT_EQ(seen["name.studies"], "1") << run.output;
  EXPECT_EQ(seen["name.series"], "2") << run.output;
  EXPECT_EQ(seen["range.status"], "3 serie(s) found for 2 patient(s)") << run.output;
  EXPECT_EQ(seen["range.patients"], "<script>alert(1)</script>|John Doe") << run.output;
  EXPECT_EQ(seen["range.scriptText"], "1") << run.output;
  EXPECT_EQ(seen["sorted.patients"], "John Doe|<script>alert(1)</script>") << run.output;
  EXPECT_EQ(seen["all.status"], "2 serie(s) found for 1 patient(s)") << run.output;
  EXPECT_EQ(seen["all.patients"], "John Doe") << run.output;
  // The link carries the way back: the sort key of the sort form and the search values it kept.
  EXPECT_NE(seen["all.url"].find("SERVERPATID="), std::string::npos) << run.output;
  EXPECT_NE(seen["all.url"].find("backurl=orderby%3Dstudydateasc%2600080021%3D01.01.2025-31.12.2025"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(seen["today.status"], "1 serie(s) found for 1 patient(s)") << run.output;
  EXPECT_EQ(seen["today.patients"], "Nina Now") << run.output;
  EXPECT_EQ(seen["today.formDate"], DateToStrEx(today, fs)) << run.output;
  EXPECT_EQ(seen["dialogs"], "") << run.output;
  EXPECT_EQ(seen["failedRequests"], "") << run.output;
  EXPECT_EQ(seen["ruled.status"], "1 serie(s) found for 1 patient(s)") << run.output;
  EXPECT_EQ(seen["ruled.patients"], "Ann Roe") << run.output;
}

// The job pages, end to end: a user adds a study to a send, a burn and a download
// job from the result list, starts each, watches its progress and downloads the zip.
TEST_F(PacsWebTest, ChromiumSendsBurnsAndDownloadsAStudyThroughTheJobPages) {
  VEXO_REQUIRE_TOOL("storescp", "unzip");
  testing::TStoreSCPPeer node({}, "NODE"), burner({}, "BURNER");
  ASSERT_TRUE(node.peer->Ready() && burner.peer->Ready());
  StoreWithStorescu({{"Doe^John", "PID1", "1", "1.1", "CT", "20250110"}});
  if (HasFatalFailure()) return;
  for (auto [login, ae, type, peer] : {std::tuple{"node", "NODE", "DICOMModality", &node},
                                       std::tuple{"burner", "BURNER", "DicomBurner", &burner}}) {
    TUserAccount a;
    a.LoginName = login;
    a.AETitle = ae;
    a.IPAddress = "127.0.0.1";
    a.IPPort = peer->peer->PortText();
    a.UserType = type;
    a.DicomAuthType = datDicom;
    ASSERT_TRUE(db->AddUser(a));
  }
  dbtest::AddPersonAccount(*db, "jobs", {"web_access", "pacs_fullread", "web_forward"},
                           {{"pacsaccept.terms", "true"}});
  const std::string zip = dir / "download.zip";
  auto run = testkit::RunCommand("cd " + ShellQuote(browserDir) + " && timeout 240 node jobs-check.mjs " +
                                 ShellQuote(base) + " jobs pw-jobs " + ShellQuote(zip) + " 2>&1");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  std::map<std::string, std::string> seen = webtest::ReportLines(run.output);
  EXPECT_EQ(seen["add.Send"], "Added data to send job.") << run.output;
  EXPECT_EQ(seen["add.Burn"], "Added data to burn job.") << run.output;
  EXPECT_EQ(seen["add.Download"], "Added data to download job.") << run.output;
  EXPECT_EQ(seen["marks"], "1") << run.output;
  EXPECT_NE(seen["menu"].find("Send Job (1)|Download Job (1)"), std::string::npos) << run.output;
  EXPECT_EQ(seen["send.receivers"], "BURNER|NODE") << run.output;
  EXPECT_EQ(seen["burn.receivers"], "BURNER") << run.output;
  EXPECT_EQ(seen["send.done"], "true") << run.output;
  EXPECT_EQ(seen["burn.done"], "true") << run.output;
  EXPECT_EQ(seen["download.ready"], "true") << run.output;
  EXPECT_EQ(seen["download.status"], "200") << run.output;
  EXPECT_EQ(seen["download.name"].rfind("PACS_Download_(", 0), 0u) << run.output;
  // The send went to the first receiver (BURNER by login name), the burn to the
  // burner: two associations, one object (the second replaces the first file).
  EXPECT_EQ(burner.Associations(), 2);
  EXPECT_EQ(burner.Received().size(), 1u);
  EXPECT_TRUE(node.Received().empty());
  auto test = testkit::RunCommand("unzip -t " + ShellQuote(zip));
  EXPECT_EQ(test.exitCode, 0) << test.output;
  EXPECT_NE(test.output.find("Doe, John (PID1)/"), std::string::npos) << test.output;
}

// The hosted OHIF viewer: its entry page at /pacs/viewer (the user's viewer is not
// the built-in one) loads in Chromium, the application mounts under its router base,
// and every request it makes (scripts, styles, WebAssembly, fonts, the configuration
// through /file/parse/, the study list through DICOMweb) succeeds.
TEST_F(PacsWebTest, ChromiumLoadsTheOHIFEntryPageWithoutAFailedRequest) {
  VEXO_REQUIRE_DATA(dir / "data/web/viewer/OHIFViewer/index.html");
  StoreWithStorescu({{"Doe^John", "PID1", "1", "1.1", "CT", "20250110"}});
  if (HasFatalFailure()) return;
  dbtest::AddPersonAccount(*db, "reader", {"web_access", "pacs_fullread"},
                           {{"pacsaccept.terms", "true"}, {"viewer.viewer", "OHIF"}});
  auto run = testkit::RunCommand(
      "cd " + ShellQuote(browserDir) + " && timeout 330 node viewer-check.mjs " + ShellQuote(base) +
      " reader pw-reader pacs/viewer " +
      ShellQuote("document.querySelector('#root') && document.querySelector('#root').children.length > 0") +
      " 2>&1");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  std::map<std::string, std::string> seen = webtest::ReportLines(run.output);
  EXPECT_EQ(seen["ready"], "true") << run.output;
  EXPECT_EQ(seen["url"].rfind("/pacs/viewer", 0), 0u) << run.output;
  EXPECT_EQ(seen["title"], "OHIF Viewer") << run.output;
  EXPECT_EQ(seen["failedRequests"], "") << run.output;
}

// The built-in viewer on a stored CT image, with the corner texts of a fresh
// database's default settings: the patient lines top left, the CT's exposure lines
// top right, its slice lines bottom left, each as the text the annotation service
// gives (never escaped twice, never read as markup), the window and frame bottom right.
TEST_F(PacsWebTest, ChromiumShowsTheCornerTextsOfTheDefaultSettingsOnAStoredImage) {
  VEXO_REQUIRE_DATA("/usr/share/javascript/requirejs/require.js");
  StoreWithStorescu({{"O'Neil^Ann <b>", "P<7>&1", "1", "1.1", "CT", "20250110"}});
  if (HasFatalFailure()) return;
  dbtest::AddPersonAccount(*db, "reader", {"web_access", "pacs_fullread"},
                           {{"pacsaccept.terms", "true"}, {"viewer.viewer", "WebGL"}});
  auto corner = [](const char* id) {
    return std::string(id) + "=(document.getElementById('" + id + "') || {}).textContent";
  };
  auto run = testkit::RunCommand(
      "cd " + ShellQuote(browserDir) + " && timeout 180 node viewer-check.mjs " + ShellQuote(base) +
      " reader pw-reader " + ShellQuote("pacs/viewer?seruid=1.2.826.0.1.3680043.2.1143.77.1.1") + " " +
      ShellQuote("window.vexoViewer && window.vexoViewer.rendered > 0 && window.vexoViewer.annotated > 0") + " " +
      ShellQuote(corner("topleft")) + " " + ShellQuote(corner("topright")) + " " +
      ShellQuote(corner("bottomleft")) + " " + ShellQuote(corner("bottomright")) + " " +
      ShellQuote("markup=document.querySelectorAll('.corner *').length") + " 2>&1");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  std::map<std::string, std::string> seen = webtest::ReportLines(run.output);
  EXPECT_EQ(seen["ready"], "true") << run.output;
  EXPECT_EQ(seen["failedRequests"], "") << run.output;
  const std::vector<std::string> topLeft = Split(seen["topleft"], '|');
  ASSERT_GE(topLeft.size(), 2u) << run.output;
  EXPECT_EQ(topLeft[0], "Patient's Name: Ann <b> O'Neil") << run.output;
  EXPECT_EQ(topLeft[1], "Patient ID: P<7>&1") << run.output;
  EXPECT_EQ(seen["topright"].rfind("KVP: ", 0), 0u) << run.output;
  EXPECT_EQ(seen["bottomleft"].rfind("Slice Thickness: ", 0), 0u) << run.output;
  EXPECT_NE(seen["bottomright"].find("1/1"), std::string::npos) << run.output;
  EXPECT_EQ(seen["markup"], "0") << run.output;
}

// OHIF through the server's DICOMweb service: its study list shows the stored study,
// and the viewer route for that study loads its series, metadata and frames, with no
// request failing on the way.
TEST_F(PacsWebTest, ChromiumShowsTheStoredStudyInOHIFAndOpensItThroughDICOMweb) {
  VEXO_REQUIRE_DATA(dir / "data/web/viewer/OHIFViewer/index.html");
  StoreWithStorescu({{"Doe^John", "PID1", "1", "1.1", "CT", "20250110"}});
  if (HasFatalFailure()) return;
  dbtest::AddPersonAccount(*db, "reader", {"web_access", "pacs_fullread"},
                           {{"pacsaccept.terms", "true"}, {"viewer.viewer", "OHIF"}});
  const std::string shots = dir / "screenshots";
  ::mkdir(shots.c_str(), 0700);
  auto run = testkit::RunCommand("cd " + ShellQuote(browserDir) + " && timeout 560 node ohif-check.mjs " +
                                 ShellQuote(base) + " reader pw-reader " + ShellQuote("Doe, John") + " " +
                                 ShellQuote("1.2.826.0.1.3680043.2.1143.77.1") + " " + ShellQuote(shots) + " 2>&1");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  std::map<std::string, std::string> seen = webtest::ReportLines(run.output);
  EXPECT_EQ(seen["list.ready"], "true") << run.output;
  EXPECT_EQ(seen["list.url"], "/pacs/viewer") << run.output;
  EXPECT_EQ(seen["list.failedRequests"], "") << run.output;
  EXPECT_NE(seen["list.answered"].find("studies:"), std::string::npos) << run.output;
  EXPECT_EQ(seen["viewer.ready"], "true") << run.output;
  EXPECT_EQ(seen["viewer.url"], "/pacs/viewer/viewer") << run.output;
  EXPECT_EQ(seen["viewer.failedRequests"], "") << run.output;
  // The series list, the series' metadata and the image's one frame.
  for (const char* kind : {"series:", "metadata:", "frames:"})
    EXPECT_NE(seen["viewer.answered"].find(kind), std::string::npos) << kind << "\n" << run.output;
  EXPECT_EQ(seen["pageErrors"], "") << run.output;
  EXPECT_EQ(testkit::ReadFile(shots + "/viewer.png").substr(1, 3), "PNG");
}

// npm's dicomweb-client on a page of the server, with the session of a login through
// the form: its study search, the study's metadata and one frame through the
// server's DICOMweb service.
TEST_F(PacsWebTest, DicomwebClientInChromiumSearchesRetrievesMetadataAndAFrame) {
  const std::string client = browserDir + "/node_modules/dicomweb-client/build/dicomweb-client.js";
  VEXO_REQUIRE_DATA(client);
  StoreWithStorescu({{"Doe^John", "PID1", "1", "1.1", "CT", "20250110"},
                     {"Roe^Ann", "PID2", "2", "2.1", "US", "20240505"}});
  if (HasFatalFailure()) return;
  dbtest::AddPersonAccount(*db, "reader", {"web_access", "pacs_fullread"}, {{"pacsaccept.terms", "true"}});
  auto copy = testkit::RunCommand("cp " + ShellQuote(client) + " " + ShellQuote(dir / "data/web/dicomweb-client.js"));
  ASSERT_EQ(copy.exitCode, 0) << copy.output;
  // The image's first pixel as the file holds it, for the frame's bytes.
  auto dump = testkit::RunCommand("dcmdump +P 7fe0,0010 " + ShellQuote(kCtSmall));
  const size_t at = dump.output.find(" OW ");
  ASSERT_NE(at, std::string::npos) << dump.output;
  const std::string firstPixel = std::to_string(std::stoi(dump.output.substr(at + 4, 4), nullptr, 16));

  auto run = testkit::RunCommand("cd " + ShellQuote(browserDir) + " && timeout 180 node dicomweb-client-check.mjs " +
                                 ShellQuote(base) + " reader pw-reader pacs file/web/dicomweb-client.js 2>&1");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  std::map<std::string, std::string> seen = webtest::ReportLines(run.output);
  EXPECT_EQ(seen["error"], "") << run.output;
  EXPECT_EQ(seen["studies.count"], "1") << run.output;
  EXPECT_EQ(seen["studies.patientName"], "Doe^John") << run.output;
  EXPECT_EQ(seen["studies.series"], "1") << run.output;
  EXPECT_EQ(seen["studies.instances"], "1") << run.output;
  EXPECT_EQ(seen["none.count"], "0") << run.output;
  EXPECT_EQ(seen["metadata.count"], "1") << run.output;
  EXPECT_EQ(seen["metadata.rows"], "128") << run.output;
  EXPECT_EQ(seen["metadata.columns"], "128") << run.output;
  EXPECT_EQ(seen["metadata.bitsAllocated"], "16") << run.output;
  EXPECT_EQ(seen["metadata.pixelDataInline"], "false") << run.output;
  EXPECT_EQ(seen["metadata.pixelDataBulk"], "true") << run.output;
  EXPECT_EQ(seen["frames.count"], "1") << run.output;
  EXPECT_EQ(seen["frames.bytes"], "32768") << run.output;  // 128 x 128 pixels of two bytes
  EXPECT_EQ(seen["frames.firstPixel"], firstPixel) << run.output;
  EXPECT_EQ(seen["failedRequests"], "") << run.output;
}

}  // namespace
}  // namespace vexo
