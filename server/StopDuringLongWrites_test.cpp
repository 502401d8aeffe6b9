// A stop or a restart that waits for a long write, and a stop that comes while the start
// completes a rewrite left by an earlier run.
//
// The edit of a study rewrites each of its stored files; the test holds it at its first
// file (the rewrite's file observer), so the stop waits as long as the test wants. While
// it waits, the web port answers every other request 503 with Retry-After, the log names
// the edit (method, path without its query, user) at once and again at each interval,
// and the edit itself ends with its own answer.
//
// A stop during the start's completion of a left rewrite ends the start after the file
// in hand: no listener opens, the record stays, and the next start completes it.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/Log.h"
#include "base/StorageControler.h"
#include "db/DBInterface.h"
#include "dicom/DicomTags.h"
#include "dicom/FileDicomDataset.h"
#include "dicom/Stream.h"
#include "server/Daemon.h"
#include "server/Server.h"
#include "storage/SaveDicomData.h"
#include "storage/StoredFileRewrites.h"
#include "testkit/Gate.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/net/ReservedPort.h"
#include "testkit/server/WebTestServer.h"
#include "testkit/storage/JobArchive.h"
#include "testkit/web/CurlAnswer.h"
#include "web/HttpUtils.h"
#include "web/WebServer.h"

namespace vexo {
namespace stopduringwrites {
namespace {

using testkit::ShellQuote;

const std::string kStudy = "1.2.3";

// The log lines written after the first one that holds marker, in the order written.
std::vector<std::string> LinesAfter(const std::string& marker) {
  std::vector<std::string> lines;
  ServerLog().GetAllLogLines(lines);  // newest first
  std::vector<std::string> after;
  bool seen = false;
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (seen) after.push_back(*line);
    seen = seen || line->find(marker) != std::string::npos;
  }
  return after;
}

// The lines after marker that hold text.
std::vector<std::string> LinesWith(const std::string& marker, const std::string& text) {
  std::vector<std::string> found;
  for (const auto& line : LinesAfter(marker))
    if (line.find(text) != std::string::npos) found.push_back(line);
  return found;
}

// Holds every rewrite at its first file until opened; the observer goes with the object.
class THeldRewrite {
 public:
  THeldRewrite() {
    SetRewriteFileObserver([this](const TPendingRewrite&, int64_t visited) {
      if (visited == 1) gate.Pass();
    });
  }
  ~THeldRewrite() {
    gate.Open();
    SetRewriteFileObserver(nullptr);
  }
  testkit::TGate gate;
};

// Stores count objects of one study through the running server's saver.
void StoreStudy(TServer& server, int count) {
  for (int i = 1; i <= count; ++i) {
    storagetest::TJobObject o;
    o.study = kStudy;
    o.sop = "1.2.3.4.5." + std::to_string(i);
    TMemoryStream file;
    storagetest::WriteJobObject(o, file);
    file.Seek(0, soBeginning);
    TSaveDicomData saver(*server.DB(), *server.StorageControler());
    saver.SetServerAETitle("VEXO");
    ASSERT_EQ(saver.SaveDicomFileData(file, o.aeTitle), DSSuccess) << o.sop;
  }
}

// A stop and a restart of the running server while an edit rewrites the files of a study:
// every request meanwhile is answered 503 with Retry-After, the log names the edit at
// once and again at each interval, the edit ends with its own answer; a restart then
// serves again.
TEST(StopDuringLongWrites, WhileTheStopWaitsForAnEditOtherRequestsAre503AndTheLogNamesTheEdit) {
  VEXO_REQUIRE_TOOL("curl");
  VEXO_REQUIRE_DATA("/usr/share/javascript/bootstrap5/css/bootstrap.min.css");
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "a restart" : "a stop");
    // The data folder laid out: the edit's answer is a translated sentence.
    servertest::TWebTestServer server{restart ? "restartedit" : "stopedit", true, "", false};
    ASSERT_TRUE(server.Start());
    TServer& running = *server.thread->Server();
    ASSERT_NO_FATAL_FAILURE(StoreStudy(running, 3));
    dbtest::AddPersonAccount(server.DB(), "editor", {"web_access", "pacs_fullread", "web_pacsadmin"});
    const std::string cookie = webtest::LoginCookie(server.base, "editor");
    ASSERT_FALSE(cookie.empty());
    running.SetWritingWaitLogInterval(50);
    const std::string marker = std::string("Long edit: the ") + (restart ? "restart" : "stop") + " of " + server.cfg +
                               " begins.";

    THeldRewrite held;
    webtest::TAnswer edited;
    std::thread editor([&] {
      edited = webtest::GetWithCookie(server.base,
                                      "pacs/realeditstudy?studuid=" + kStudy + "&oldstudydesc=&00081030=Edited", cookie);
    });
    // From here on the threads end before any fatal assertion.
    EXPECT_TRUE(held.gate.WaitArrived());
    ServerLog().Info(marker);
    std::thread stopper;
    if (restart) {
      running.OnReloadRequest(nullptr, srtNone);
    } else {
      stopper = std::thread([&] {
        server.thread->Terminate();
        server.thread->WaitFor();
      });
    }

    // The log names the edit while it is held, and names it again at the next interval.
    const std::string waiting = "Waiting for 1 requests that are writing.";
    const std::string named = "Writing request: GET /pacs/realeditstudy by user \"editor\", running for ";
    EXPECT_TRUE(testkit::WaitUntil([&] {
      return LinesWith(marker, waiting).size() >= 2 && LinesWith(marker, named).size() >= 2;
    })) << "waiting lines: " << LinesWith(marker, waiting).size();
    for (const auto& line : LinesWith(marker, "Writing request:")) {
      EXPECT_NE(line.find(named), std::string::npos) << line;
      // The query (patient data, the new values) never reaches the log.
      EXPECT_EQ(line.find("studuid"), std::string::npos) << line;
      EXPECT_EQ(line.find("Edited"), std::string::npos) << line;
    }

    // Every other request meanwhile gets 503 with Retry-After, none a refused connection.
    const std::vector<std::string> requests = {
        ShellQuote(server.base),
        ShellQuote(server.base + "rest/json/login/ping"),
        "-H " + ShellQuote("Cookie: vexoserverid=" + cookie) + " " + ShellQuote(server.base + "pacs"),
        "--data-urlencode loginname=editor --data-urlencode passwd=pw-editor " + ShellQuote(server.base + "login/verify"),
    };
    for (const auto& request : requests) {
      const webtest::TAnswer answer = webtest::Curl(request);
      EXPECT_EQ(answer.status, 503) << request;
      EXPECT_EQ(answer.Header("retry-after"), "5") << request;
    }

    held.gate.Open();
    editor.join();
    EXPECT_EQ(edited.status, 303) << edited.body;
    EXPECT_NE(PercentDecode(edited.Header("location")).find("successfully edited"), std::string::npos)
        << edited.Header("location");
    if (restart) {
      ASSERT_TRUE(testkit::WaitUntil([&] { return !LinesWith(marker, "Server successfully activated.").empty(); }));
      const std::string base = server.CurrentBase();
      ASSERT_FALSE(base.empty());
      const webtest::TAnswer ping = webtest::Curl(ShellQuote(base + "rest/json/login/ping"));
      EXPECT_EQ(ping.status, 200) << ping.body;
    } else {
      stopper.join();
      EXPECT_FALSE(server.thread->Failed());
      server.thread.reset();
    }
    EXPECT_TRUE(std::filesystem::is_empty(server.dir / "storage/REWRITES"));
  }
}

// The study description a stored file carries; "<none>" without one.
std::string FileDescription(const std::string& path) {
  TFileStream in(::open(path.c_str(), O_RDONLY));
  TFileDicomDataset ds;
  ds.LoadFromStream(in, false);
  TDataElement* e = ds.FindElement(tagStudyDescription);
  return e && e->GetCount() ? e->GetAsString(0) : std::string("<none>");
}

// Whether a TCP connection to the port on loopback is accepted.
bool Accepts(int port) {
  return testkit::RunCommand("curl -s -o /dev/null --max-time 10 http://127.0.0.1:" + std::to_string(port) + "/")
             .exitCode != 7;  // 7: curl could not connect
}

// The daemon's stop (what SIGTERM does) while the start completes the rewrite an edit
// left: the completion ends after the file in hand, no listener opens, the program ends
// cleanly; the record stays, and the next start completes the rest before it serves.
TEST(StopDuringLongWrites, AStopDuringTheStartsCompletionOfARewriteOpensNoListenerAndTheNextStartEndsIt) {
  VEXO_REQUIRE_TOOL("curl");
  storagetest::TJobArchive a;
  std::vector<std::string> files;
  for (const char* sop : {"1.2.3.4.5.1", "1.2.3.4.5.2", "1.2.3.4.5.3"}) {
    storagetest::TJobObject o;
    o.sop = sop;
    ASSERT_NO_FATAL_FAILURE(a.Store(o));
    files.push_back(a.storage.GetLocalFileName(
        a.Value("select se.urlpath||i.filename from DICOMINSTAN i inner join DICOMSERIES se on "
                "(i.dcm20000E = se.dcm20000E) where i.dcm080018 = :0",
                {sop})));
  }
  auto study = a.db->GetDatasetByFields("study", {"dcm20000D"}, {kStudy});
  study->FieldByName("dcm081030")->SetAsString("Edited");
  ASSERT_TRUE(a.db->UpdateDataset("study", *study));
  const std::string record = RecordPendingRewrite(a.storage, {TRewriteKind::Study, kStudy, {tagStudyDescription}});
  a.db.reset();
  auto edited = [&] {
    int count = 0;
    for (const auto& file : files) count += FileDescription(file) == "Edited";
    return count;
  };
  ASSERT_EQ(edited(), 0);

  const int webPort = testkit::ReservePort(), dicomPort = testkit::ReservePort();
  testkit::TTempDir dir;
  std::filesystem::create_directories(dir / "data");
  const std::string cfg = dir / "startstop.cfg";
  testkit::WriteFile(cfg, "<?xml version=\"1.0\"?>\n<CONFIG DataDir=\"" + dir / "data" + "\">\n  <DB Host=\"\" Database=\"" +
                              a.fresh.path + "\"/>\n  <Storage><File Path=\"" + a.primaryRoot +
                              "\"/></Storage>\n  <Dicom AETitle=\"VEXO\">\n    <Server0 Bind=\"127.0.0.1\" Port=\"" +
                              std::to_string(dicomPort) + "\"/>\n  </Dicom>\n  <Web>\n    <Server0 Bind=\"127.0.0.1\" "
                              "Port=\"" + std::to_string(webPort) + "\"/>\n  </Web>\n  <HL7 Enabled=\"false\"/>\n</CONFIG>\n");

  {
    TVEXOThread thread({cfg});
    thread.SetPollInterval(20);
    // The stop comes while the completion has rewritten its first file.
    SetRewriteFileObserver([&](const TPendingRewrite&, int64_t visited) {
      if (visited == 1) thread.Terminate();
    });
    struct TForget {
      ~TForget() { SetRewriteFileObserver(nullptr); }
    } forget;
    ServerLog().Info("Start stopped during its completion: " + cfg);
    thread.Start();
    thread.WaitFor();
    EXPECT_FALSE(thread.Failed());
  }
  const std::string first = "Start stopped during its completion: " + cfg;
  EXPECT_EQ(edited(), 1);
  EXPECT_TRUE(std::filesystem::exists(record));
  EXPECT_FALSE(LinesWith(first, "Activated storage.").empty());
  EXPECT_FALSE(LinesWith(first, "Stopping Server!").empty());
  for (const char* never : {"Activated web server.", "Activated dicom server.", "Server successfully activated.",
                            "Completed the rewrite of the stored files"})
    EXPECT_TRUE(LinesWith(first, never).empty()) << never;
  EXPECT_FALSE(Accepts(webPort));
  EXPECT_FALSE(Accepts(dicomPort));

  // The next start completes the two files left, then serves.
  ServerLog().Info("Start after the stopped one: " + cfg);
  TVEXOThread thread({cfg});
  thread.SetPollInterval(20);
  thread.Start();
  ASSERT_TRUE(testkit::WaitUntil([&] { return thread.Activated(); }));
  EXPECT_FALSE(thread.Failed());
  const auto after = LinesAfter("Start after the stopped one: " + cfg);
  auto at = [&](const std::string& text) {
    for (size_t i = 0; i < after.size(); ++i)
      if (after[i].find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
  };
  const int completed = at("Completed the rewrite of the stored files of study 1.2.3: 2 of 3 files");
  EXPECT_GE(completed, 0);
  EXPECT_GT(at("Activated web server."), completed);
  EXPECT_EQ(edited(), 3);
  EXPECT_FALSE(std::filesystem::exists(record));
  EXPECT_TRUE(Accepts(webPort));
  thread.Terminate();
  thread.WaitFor();
}

}  // namespace
}  // namespace stopduringwrites
}  // namespace vexo
