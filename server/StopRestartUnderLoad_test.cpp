// The server program as a hospital's operators tried it: four REST clients create
// patients, a user renames a patient whose images are stored (which rewrites each of
// their files) and storescu sends objects, while the program is stopped by SIGTERM
// and started again, and restarted from the administration page, each time while
// requests are in flight. Once each start is complete, the renamed patient carries the
// name last saved (or the one in flight at the stop) in its row and in every one of
// its files. After the last start: no answer was a 500 and every refusal a 503 that
// says when to come back; every patient answered as created is there once, found by
// its Patient ID; every patient row has its identifier map; and every object storescu
// saw acknowledged is stored.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db/DBInterface.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/dicomctl/RetrieveTestSupport.h"
#include "testkit/server/ProgramProcess.h"
#include "testkit/web/CurlAnswer.h"
#include "testkit/web/WebTestSupport.h"

namespace vexo {
namespace stoprestart {
namespace {

using testkit::ShellQuote;

// pydicom's images of one patient (Patient ID "ID1"), each group with the storescu
// option that proposes its transfer syntax (JPEG baseline, RLE, JPEG 2000, none).
const std::vector<std::pair<std::string, std::vector<std::string>>> kPatientFiles = {
    {"-xy",
     {"SC_rgb_dcmtk_+eb+cr.dcm", "SC_rgb_dcmtk_+eb+cy+n1.dcm", "SC_rgb_dcmtk_+eb+cy+np.dcm",
      "SC_rgb_dcmtk_+eb+cy+s2.dcm", "SC_rgb_jpeg_dcmtk.dcm"}},
    {"-xr", {"SC_rgb_rle.dcm"}},
    {"-xw", {"SC_rgb_gdcm_KY.dcm"}},
    {"", {"SC_rgb_small_odd.dcm"}},
};
const std::string kPydicomFiles = "/usr/lib/python3/dist-packages/pydicom/data/test_files/";
const std::string kPatientID = "ID1";

// The study of the objects that storescu keeps sending, 5 to an association.
const std::string kStoreStudy = "1.2.826.0.1.3680043.2.1143.55.91";
constexpr int kPerAssociation = 5;

constexpr int kRestClients = 4;
// The stops in their order: 'T' SIGTERM and a new start of the program, 'R' a
// restart from the administration page. The last one is followed by the final start.
constexpr const char* kStops = "TRTRTRT";
// What each kind of load must have been answered since the last start before the
// next stop is asked for: every stop comes in the middle of the work.
constexpr int kRestAnswersPerStart = 12, kRenamesPerStart = 1, kStoresPerStart = 1;
// Bounds of each loop of requests, far above what a run of the test sends.
constexpr int kMaxAttempts = 5000;

// One HTTP exchange as curl saw it: curl's exit code (0: an answer came), the status
// (0 without an answer) and the headers the test reads.
struct TExchange {
  int curlExit = -1;
  int status = 0;
  std::string retryAfter, location;
};

TExchange Exchange(const std::string& args) {
  auto r = testkit::RunCommand("curl -s -o /dev/null --max-time 60 -w " +
                               ShellQuote("%{http_code}|%header{retry-after}|%header{location}|") + " " + args);
  TExchange e;
  e.curlExit = r.exitCode;
  std::istringstream out(r.output);
  std::string status;
  std::getline(out, status, '|');
  std::getline(out, e.retryAfter, '|');
  std::getline(out, e.location, '|');
  e.status = std::atoi(status.c_str());
  return e;
}

// The answers that say a request did what it asked: a patient created; a rename saved
// (the page goes back to the PACS list, not to the login); a restart begun.
bool Created(const TExchange& e) { return e.status == 201; }
bool Saved(const TExchange& e) { return e.status == 303 && e.location.rfind("/pacs?", 0) == 0; }
bool Restarting(const TExchange& e) {
  return e.status == 303 && e.location.rfind("/admin?message=The%20program%20is%20restarting", 0) == 0;
}

// The program's state as the test drives it. The generation counts the completed
// starts (of the program, or a restart); up is false from the moment the test decides
// to stop or restart the program until that start is complete. A client whose request
// fails while the program is not up waits for the next start; requests go on
// meanwhile, so that a stop meets them. Renames wait besides for the test's check of
// what the last stop left of the patient, which a rename would change.
class TPhase {
 public:
  int Generation() {
    std::lock_guard lock(m_);
    return generation_;
  }
  // True while the program is up in generation g and no stop has been asked for since.
  bool StillUp(int g) {
    std::lock_guard lock(m_);
    return up_ && generation_ == g;
  }
  // Waits for a start after generation `after`; that generation, or -1 once the load ends.
  int WaitUp(int after) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return finished_ || (up_ && generation_ > after); });
    return finished_ ? -1 : generation_;
  }
  // Waits until the program is up and the test has checked the state that the last
  // stop left; the generation, or -1 once the load ends.
  int WaitChecked() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return finished_ || (up_ && checked_ == generation_); });
    return finished_ ? -1 : generation_;
  }
  bool Finished() {
    std::lock_guard lock(m_);
    return finished_;
  }
  int DicomPort() {
    std::lock_guard lock(m_);
    return dicomPort_;
  }
  void Down() {
    std::lock_guard lock(m_);
    up_ = false;
  }
  void Up(int dicomPort) {
    std::lock_guard lock(m_);
    dicomPort_ = dicomPort;
    ++generation_;
    up_ = true;
    cv_.notify_all();
  }
  void Checked() {
    std::lock_guard lock(m_);
    checked_ = generation_;
    cv_.notify_all();
  }
  void Finish() {
    std::lock_guard lock(m_);
    finished_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int generation_ = 0;
  int checked_ = -1;
  int dicomPort_ = 0;
  bool up_ = false;
  bool finished_ = false;
};

// One request of the load and its answer, in the order the answers came.
struct TRecord {
  std::string kind;     // "create", "rename", "restart"
  std::string subject;  // the Patient ID created, the name saved
  TExchange answer;
  bool inStop = false;  // the answer came once a stop had been asked for
};

// What the load threads share with the test: their records, and how many requests of
// each kind are in flight and have been answered.
struct TLoadState {
  TPhase phase;
  std::mutex m;
  std::vector<TRecord> records;
  std::atomic<int> restInFlight{0}, renameInFlight{0}, storeInFlight{0};
  std::atomic<int> restAnswers{0}, renameAnswers{0}, storeAcks{0};

  // The answer to a request sent in generation g.
  void Record(const std::string& kind, const std::string& subject, const TExchange& answer, int g) {
    const bool inStop = !phase.StillUp(g);
    std::lock_guard lock(m);
    records.push_back({kind, subject, answer, inStop});
  }
  // The records of one kind ("": all).
  std::vector<TRecord> Records(const std::string& kind) {
    std::lock_guard lock(m);
    std::vector<TRecord> out;
    for (const auto& r : records)
      if (kind.empty() || r.kind == kind) out.push_back(r);
    return out;
  }
};

// The request in flight counted as such, its answer counted once it came.
TExchange Counted(std::atomic<int>& inFlight, std::atomic<int>& answers, const std::function<TExchange()>& request) {
  ++inFlight;
  TExchange e = request();
  --inFlight;
  if (e.status != 0) ++answers;
  return e;
}

// After a request that did not succeed: a client whose request failed because the
// program is being stopped waits for the next start; otherwise it goes on at once.
// The generation to go on in, or -1 once the load ends.
int AfterFailure(TPhase& phase, int generation) {
  return phase.StillUp(generation) ? generation : phase.WaitUp(generation);
}

// A REST client creating patients "SCN<client>-<n>" one after the other, each sent
// again until it is answered as created, as a client of a hospital system would.
void CreatePatients(TLoadState& load, const std::string& base, const std::string& cookie, int client) {
  int n = 1;
  for (int attempt = 0, g = load.phase.WaitUp(-1); attempt < kMaxAttempts && g >= 0 && !load.phase.Finished();
       ++attempt) {
    const std::string pid = "SCN" + std::to_string(client) + "-" + std::to_string(n);
    const std::string body = "{\"dataset\": {\"dcm100010\": [\"Load^C" + std::to_string(client) + "N" +
                             std::to_string(n) + "\"], \"dcm100020\": \"" + pid + "\"}}";
    g = load.phase.Generation();
    const TExchange e = Counted(load.restInFlight, load.restAnswers, [&] {
      return Exchange("-X POST -H " + ShellQuote("Cookie: vexoserverid=" + cookie) +
                      " -H 'Content-Type: application/json' --data-binary " + ShellQuote(body) + " " +
                      ShellQuote(base + "rest/json/ris/db/patients"));
    });
    load.Record("create", pid, e, g);
    if (Created(e))
      ++n;
    else
      g = AfterFailure(load.phase, g);
  }
}

// The patient edit as the browser posts it: the fields of the edit form with a new
// name "Cycle^N<k>" each time. A rename is sent only while the program is up and what
// the last stop left of the patient has been checked.
void RenamePatient(TLoadState& load, const std::string& base, const std::string& cookie,
                   std::vector<std::pair<std::string, std::string>> fields) {
  for (int k = 1; k <= kMaxAttempts; ++k) {
    const int g = load.phase.WaitChecked();
    if (g < 0) break;
    std::string args = "-H " + ShellQuote("Cookie: vexoserverid=" + cookie);
    for (auto& [name, value] : fields) {
      if (name == "00100010.fn:1") value = "Cycle";
      if (name == "00100010.gn:1") value = "N" + std::to_string(k);
      args += " --data-urlencode " + ShellQuote(name + "=" + value);
    }
    const TExchange e = Counted(load.renameInFlight, load.renameAnswers,
                                [&] { return Exchange(args + " " + ShellQuote(base + "pacs/pacspat/update")); });
    load.Record("rename", "Cycle^N" + std::to_string(k), e, g);
  }
}

// The names the patient may carry after the renames recorded: the one saved last (the
// original name before any), and those sent after it whose answer never came.
std::set<std::string> AllowedNames(const std::vector<TRecord>& renames) {
  std::set<std::string> names = {"Lestrade^G"};
  for (const TRecord& r : renames) {
    if (Saved(r.answer)) names = {r.subject};
    if (r.answer.status == 0) names.insert(r.subject);
  }
  return names;
}

// storescu sending new objects of kStoreStudy, 5 to an association; an object without
// an answer that says it is stored (or was stored before) is sent again. The SOP
// Instance UIDs acknowledged as stored go to acked.
void SendObjects(TLoadState& load, const testkit::TTempDir& dir, std::set<std::string>& acked) {
  std::deque<int> pending;
  int next = 1;
  for (int association = 0, g = load.phase.WaitUp(-1);
       association < kMaxAttempts && g >= 0 && !load.phase.Finished(); ++association) {
    while (pending.size() < static_cast<size_t>(kPerAssociation)) {
      auto object = retrievetest::MakeCTObject(kStoreStudy, next, 32);
      testkit::WriteFile(dir / ("send/" + std::to_string(next) + ".dcm"),
                         std::string(reinterpret_cast<const char*>(object->Memory()),
                                     static_cast<size_t>(object->GetSize())));
      pending.push_back(next++);
    }
    std::string files;
    std::map<std::string, int> numberOf;
    for (int i = 0; i < kPerAssociation; ++i) {
      const std::string file = dir / ("send/" + std::to_string(pending[i]) + ".dcm");
      numberOf[file] = pending[i];
      files += " " + ShellQuote(file);
    }
    g = load.phase.Generation();
    ++load.storeInFlight;
    const auto r = testkit::RunCommand("TCP_NODELAY=1 storescu -v --no-halt -to 20 -td 60 -aet STORESCU -aec VEXO "
                                       "127.0.0.1 " + std::to_string(load.phase.DicomPort()) + files + " 2>&1");
    --load.storeInFlight;
    // Each file's answer: stored, stored before (a duplicate), or none or another.
    std::set<int> done;
    std::istringstream lines(r.output);
    std::string line, sending;
    while (std::getline(lines, line)) {
      if (size_t at = line.find("Sending file: "); at != std::string::npos) sending = line.substr(at + 14);
      if (line.find("Received Store Response") == std::string::npos || !numberOf.count(sending)) continue;
      if (line.find("(Success)") != std::string::npos) {
        std::lock_guard lock(load.m);
        acked.insert(retrievetest::InstanceUID(kStoreStudy, numberOf[sending]));
        ++load.storeAcks;
        done.insert(numberOf[sending]);
      } else if (line.find("0x0111") != std::string::npos || line.find("Duplicate") != std::string::npos) {
        done.insert(numberOf[sending]);
      }
    }
    std::deque<int> again;
    for (int i = 0; i < kPerAssociation; ++i)
      if (!done.count(pending[i])) again.push_back(pending[i]);
    pending.erase(pending.begin(), pending.begin() + kPerAssociation);
    pending.insert(pending.begin(), again.begin(), again.end());
    if (!again.empty()) g = AfterFailure(load.phase, g);
  }
}

// The value dcmdump shows for Patient's Name in each file (one run for all of them).
std::map<std::string, std::string> FilePatientNames(const std::vector<std::string>& paths) {
  std::string args;
  for (const std::string& path : paths) args += " " + ShellQuote(path);
  const std::string dump = testkit::RunCommand("dcmdump -q +F +P 0010,0010" + args + " 2>&1").output;
  std::map<std::string, std::string> names;
  for (const std::string& path : paths) names[path] = "<none>";
  std::istringstream lines(dump);
  std::string line, file;
  while (std::getline(lines, line)) {
    if (line.rfind("# dcmdump (", 0) == 0 && line.find("): ") != std::string::npos)
      file = line.substr(line.find("): ") + 3);
    else if (const size_t open = line.find("(0010,0010) PN ["); open != std::string::npos && !file.empty())
      names[file] = line.substr(open + 16, line.find(']', open) - open - 16);
  }
  return names;
}

// The file of a stored object's location ("file:{P:0001}<path below the store>").
std::string StoredPath(const testkit::TTempDir& dir, const std::string& url) {
  const std::string prefix = "file:{P:0001}";
  return url.compare(0, prefix.size(), prefix) == 0 ? dir / ("storage/" + url.substr(prefix.size())) : url;
}

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

std::string Describe(const TRecord& r) {
  return r.kind + " " + r.subject + ": " +
         (r.answer.status ? std::to_string(r.answer.status)
                          : "no answer (curl " + std::to_string(r.answer.curlExit) + ")") +
         (r.answer.retryAfter.empty() ? "" : " Retry-After " + r.answer.retryAfter) +
         (r.answer.location.empty() ? "" : " to " + r.answer.location);
}

TEST(StopRestartUnderLoad, AnsweredWritesStayWholeAndRefusalsAre503AcrossStopsAndRestarts) {
  VEXO_REQUIRE_TOOL("storescu", "echoscu", "curl", "dcmdump");
  VEXO_REQUIRE_DATA(kPydicomFiles + "SC_rgb_rle.dcm");
  const auto began = std::chrono::steady_clock::now();
  auto seconds = [&] {
    using std::chrono::duration_cast, std::chrono::seconds, std::chrono::steady_clock;
    return std::to_string(duration_cast<seconds>(steady_clock::now() - began).count()) + " s";
  };
  testkit::TTempDir dir;
  const int webPort = testkit::ReservePort();
  // Sessions last half an hour as run.sh configures them; the clients log in once.
  servertest::TProgram program(dir, testkit::ReservePort(), "",
                               "  <Web SessionTimeoutDelta=\"1800\">\n    <Server0 Bind=\"127.0.0.1\" Port=\"" +
                                   std::to_string(webPort) + "\"/>\n  </Web>\n");
  program.KeepEventLog();
  struct TShowLogOnFailure {  // the end of what the program said, to read a failure
    servertest::TProgram& program;
    ~TShowLogOnFailure() {
      if (program.Running()) program.StopWithin(60000);
      if (!::testing::Test::HasFailure()) return;
      const std::string text = testkit::ReadFile(program.EventLog());
      std::fprintf(stderr, "--- the program's event log (end)\n%s\n",
                   text.substr(text.size() > 6000 ? text.size() - 6000 : 0).c_str());
    }
  } showLog{program};
  ASSERT_EQ(testkit::InstallData(dir / "data").exitCode, 0);
  // The database the program would make at its first start, from the tests' template.
  std::filesystem::copy_file(dbtest::CurrentDatabaseTemplate(true), program.Database());
  ASSERT_EQ(program.Run("--add-node STORESCU 127.0.0.1"), "");
  {
    auto db = program.OpenDatabase();
    dbtest::AddPersonAccount(*db, "boss", {"web_access", "admin_isadmin"});
    dbtest::AddPersonAccount(*db, "editor", {"web_access", "pacs_fullread", "web_pacsadmin"});
    for (int c = 0; c < kRestClients; ++c)
      dbtest::AddPersonAccount(*db, "ris" + std::to_string(c), {"web_access", "ris_writeto", "ris_readfrom"});
  }
  ASSERT_TRUE(program.Start()) << testkit::ReadFile(program.LogFile());
  ASSERT_TRUE(testkit::WaitUntil([&] { return program.Activations() == 1; }));
  const std::string base = "http://127.0.0.1:" + std::to_string(webPort) + "/";

  // The patient whose files every rename rewrites.
  size_t patientFiles = 0;
  for (const auto& [option, names] : kPatientFiles) {
    std::string files;
    for (const std::string& name : names) files += " " + ShellQuote(kPydicomFiles + name);
    auto stored = testkit::RunCommand(program.Peer("storescu", "STORESCU") + " -v " + option + files + " 2>&1");
    ASSERT_EQ(servertest::AnsweredAsStored(stored.output).size(), names.size()) << stored.output;
    patientFiles += names.size();
  }
  // The store holds the patient's files alone so far; a rename rewrites them in place.
  std::vector<std::string> patientPaths;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir / "storage"))
    if (e.is_regular_file()) patientPaths.push_back(e.path().string());
  ASSERT_EQ(patientPaths.size(), patientFiles);
  const std::string editorCookie = webtest::LoginCookie(base, "editor");
  std::vector<std::string> risCookies;
  for (int c = 0; c < kRestClients; ++c) risCookies.push_back(webtest::LoginCookie(base, "ris" + std::to_string(c)));
  const std::string bossCookie = webtest::LoginCookie(base, "boss");
  const webtest::TAnswer found =
      webtest::GetWithCookie(base, "rest/json/ris/db/patients?dcm100020=" + kPatientID, risCookies[0]);
  ASSERT_EQ(found.status, 200) << found.body;
  auto answer = nlohmann::json::parse(found.body, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << found.body;
  const nlohmann::json rows = answer["rsp"]["datasets"];
  ASSERT_TRUE(rows.is_array() && rows.size() == 1) << found.body;
  const std::string patient = rows[0].value("id", "");
  const std::string form = webtest::GetWithCookie(base, "pacs/pacspat/edit?SERVERPATID=" + patient, editorCookie).body;
  const auto fields = webtest::FormFields(form);
  ASSERT_EQ(webtest::FormField(fields, "00100010.fn:1"), "Lestrade") << form;

  TLoadState load;
  // What a stop left of the renamed patient, read once the next start is complete and
  // no rename is in flight: the name the edit form shows (the row's) is one that may
  // be there after the renames answered so far, and every file carries it.
  std::vector<std::string> renameFaults;
  auto checkPatient = [&](const std::string& when) {
    const auto shown = webtest::FormFields(
        webtest::GetWithCookie(base, "pacs/pacspat/edit?SERVERPATID=" + patient, editorCookie).body);
    const std::string name =
        webtest::FormField(shown, "00100010.fn:1") + "^" + webtest::FormField(shown, "00100010.gn:1");
    const std::set<std::string> allowed = AllowedNames(load.Records("rename"));
    if (!allowed.count(name))
      renameFaults.push_back(when + ": the row holds " + name +
                             ", saved last: " + Joined({allowed.begin(), allowed.end()}));
    for (const auto& [path, inFile] : FilePatientNames(patientPaths))
      if (inFile != name)
        renameFaults.push_back(when + ": " + path.substr(path.rfind('/') + 1) + " holds " + inFile + ", the row " +
                               name);
  };

  // The load, and the stops in its middle.
  std::set<std::string> acked;
  ::mkdir((dir / "send").c_str(), 0700);
  std::vector<std::thread> threads;
  struct TEndLoad {  // whichever assertion ends the test, the load ends before the program
    TLoadState& load;
    std::vector<std::thread>& threads;
    void operator()() {
      load.phase.Finish();
      for (auto& t : threads)
        if (t.joinable()) t.join();
    }
    ~TEndLoad() { (*this)(); }
  } endLoad{load, threads};
  for (int c = 0; c < kRestClients; ++c)
    threads.emplace_back([&, c] { CreatePatients(load, base, risCookies[c], c); });
  threads.emplace_back([&] { RenamePatient(load, base, editorCookie, fields); });
  threads.emplace_back([&] { SendObjects(load, dir, acked); });
  load.phase.Up(program.Port());
  checkPatient("before the first stop");
  load.phase.Checked();
  std::string moments;  // what was in flight at each stop
  for (const char* stop = kStops; *stop; ++stop) {
    const std::string when =
        "stop " + std::to_string(stop - kStops + 1) + (*stop == 'T' ? " (SIGTERM)" : " (restart)");
    const int rest = load.restAnswers, renames = load.renameAnswers, stores = load.storeAcks;
    auto counts = [&] {
      return "REST answers " + std::to_string(load.restAnswers - rest) + ", renames " +
             std::to_string(load.renameAnswers - renames) + ", objects stored " +
             std::to_string(load.storeAcks - stores) + "; in flight: REST " + std::to_string(load.restInFlight) +
             ", renames " + std::to_string(load.renameInFlight) + ", storescu " + std::to_string(load.storeInFlight);
    };
    ASSERT_TRUE(testkit::WaitUntil(
        [&] {
          return load.restAnswers - rest >= kRestAnswersPerStart && load.renameAnswers - renames >= kRenamesPerStart &&
                 load.storeAcks - stores >= kStoresPerStart && load.restInFlight > 0 && load.renameInFlight > 0 &&
                 load.storeInFlight > 0;
        },
        60000))
        << when << ": the load did not come since the last start: " << counts();
    load.phase.Down();
    moments += when + " at " + seconds() + " after " + counts() + "\n";
    if (*stop == 'T') {
      EXPECT_TRUE(program.StopWithin(60000)) << when << " did not end the program with exit code 0";
      ASSERT_TRUE(program.Start()) << testkit::ReadFile(program.LogFile());
      ASSERT_TRUE(testkit::WaitUntil([&] { return program.Activations() == 1; }, 120000)) << when;
    } else {
      const int activations = program.Activations();
      const TExchange restart = Exchange("-H " + ShellQuote("Cookie: vexoserverid=" + bossCookie) + " " +
                                         ShellQuote(base + "admin/restart"));
      load.Record("restart", "", restart, load.phase.Generation());
      EXPECT_TRUE(Restarting(restart)) << when << ": the administration page did not restart the program";
      if (Restarting(restart)) {
        ASSERT_TRUE(testkit::WaitUntil([&] { return program.Activations() > activations; }, 120000)) << when;
      }
    }
    load.phase.Up(program.Port());
    ASSERT_TRUE(testkit::WaitUntil([&] { return load.renameInFlight == 0; })) << when;
    checkPatient("after " + when);
    load.phase.Checked();
  }
  // The last start is complete: the load ends, then the program, idle.
  endLoad();
  moments += "the load ended at " + seconds() + "\n";
  std::fprintf(stderr, "%s", moments.c_str());
  ASSERT_TRUE(program.StopWithin(60000));
  EXPECT_EQ(renameFaults.size(), 0u) << "the renamed patient: " << Joined(renameFaults);

  // Every answer of the load: no 500, and every refusal a 503 that says when to come back.
  std::vector<std::string> failed, badRefusals;
  std::map<std::string, int> statuses;  // per kind and status, to read a run
  for (const TRecord& r : load.Records("")) {
    const std::string answer =
        r.answer.status ? std::to_string(r.answer.status) : "no answer, curl " + std::to_string(r.answer.curlExit);
    ++statuses[r.kind + " " + answer + (r.inStop ? " in a stop" : "")];
    const bool success = r.kind == "create" ? Created(r.answer) : r.kind == "rename" ? Saved(r.answer)
                                                                                     : Restarting(r.answer);
    if (r.answer.status == 0 || success) continue;
    if (r.answer.status == 500)
      failed.push_back(Describe(r));
    else if (r.answer.status != 503 || r.answer.retryAfter.empty())
      badRefusals.push_back(Describe(r));
  }
  for (const auto& [what, count] : statuses) std::fprintf(stderr, "%s: %d\n", what.c_str(), count);
  EXPECT_EQ(failed.size(), 0u) << "answered 500: " << Joined(failed);
  EXPECT_EQ(badRefusals.size(), 0u) << "refused otherwise than by 503 with Retry-After: " << Joined(badRefusals);

  auto opened = program.OpenDatabase();
  TDBInterface& db = *opened;
  // Every patient row has its identifier map; every patient answered as created is
  // there once and found by its Patient ID, and no Patient ID the clients sent has
  // two rows.
  std::map<std::string, std::vector<std::string>> rowsOf, mappedOf;  // Patient ID -> row ids
  std::set<std::string> mappedRows;
  auto maps = db.SelectDatasets("select SERVERPATID, DICOMHL7PATIENTID from PATIENTIDMAP", {}, 100000);
  ASSERT_TRUE(maps);
  for (size_t i = 0; i < maps->Count(); ++i) {
    mappedRows.insert(maps->GetItem(i).GetItem(0).GetAsString());
    mappedOf[maps->GetItem(i).GetItem(1).GetAsString()].push_back(maps->GetItem(i).GetItem(0).GetAsString());
  }
  auto patients = db.SelectDatasets("select ID, DCM100020 from PATIENTS", {}, 100000);
  ASSERT_TRUE(patients);
  std::vector<std::string> unmapped;
  for (size_t i = 0; i < patients->Count(); ++i) {
    const std::string id = patients->GetItem(i).GetItem(0).GetAsString(),
                      pid = patients->GetItem(i).GetItem(1).GetAsString();
    rowsOf[pid].push_back(id);
    if (!mappedRows.count(id)) unmapped.push_back(pid + " (" + id + ")");
  }
  EXPECT_EQ(unmapped.size(), 0u) << "patient rows without their identifier map: " << Joined(unmapped);
  std::set<std::string> sent, created;
  for (const TRecord& r : load.Records("create")) {
    sent.insert(r.subject);
    if (Created(r.answer)) created.insert(r.subject);
  }
  std::vector<std::string> split, lost;
  for (const std::string& pid : sent) {
    if (rowsOf[pid].size() > 1)
      split.push_back(pid + " (" + std::to_string(rowsOf[pid].size()) + " rows)");
    else if (created.count(pid) && (rowsOf[pid].empty() || mappedOf[pid] != rowsOf[pid]))
      lost.push_back(pid + " (" + std::to_string(rowsOf[pid].size()) + " rows, mapped to " + Joined(mappedOf[pid]) +
                     ")");
  }
  EXPECT_EQ(split.size(), 0u) << "Patient IDs with more than one row: " << Joined(split);
  EXPECT_EQ(lost.size(), 0u) << "patients answered as created but not found by their Patient ID: " << Joined(lost);
  std::fprintf(stderr, "%zu patients created, %zu Patient IDs sent\n", created.size(), sent.size());

  // The renamed patient as the database holds it after the last start: a name the
  // renames allow, in its row and in the file of each of its instance rows.
  const std::set<std::string> names = AllowedNames(load.Records("rename"));
  auto row = db.GetDatasetByID("PATIENTS", patient);
  ASSERT_TRUE(row);
  const std::string name = row->FieldByName("DCM100010")->GetAsString();
  EXPECT_TRUE(names.count(name)) << "the patient's row holds " << name << ", saved last: "
                                 << Joined({names.begin(), names.end()});
  auto files = db.SelectDatasets(
      "select se.URLPATH || i.FILENAME from DICOMINSTAN i join DICOMSERIES se on se.DCM20000E = i.DCM20000E "
      "join STUDY st on st.DCM20000D = se.DCM20000D where st.SERVERPATID = :0",
      {patient}, 1000);
  ASSERT_TRUE(files);
  EXPECT_EQ(files->Count(), patientFiles);
  std::vector<std::string> rowFiles, otherNames;
  for (size_t i = 0; i < files->Count(); ++i)
    rowFiles.push_back(StoredPath(dir, files->GetItem(i).GetItem(0).GetAsString()));
  for (const auto& [path, inFile] : FilePatientNames(rowFiles))
    if (inFile != name) otherNames.push_back(path.substr(path.rfind('/') + 1) + ": " + inFile);
  EXPECT_EQ(otherNames.size(), 0u) << "files of the patient whose name is not the row's " << name << ": "
                                   << Joined(otherNames);

  // Every object storescu saw acknowledged is stored: its row and its whole file.
  auto objects = db.SelectDatasets(
      "select i.DCM080018, se.URLPATH || i.FILENAME, i.FILESIZE from DICOMINSTAN i join DICOMSERIES se on "
      "se.DCM20000E = i.DCM20000E where se.DCM20000D = :0",
      {kStoreStudy}, 100000);
  ASSERT_TRUE(objects);
  std::map<std::string, std::pair<std::string, int64_t>> storedObjects;  // SOP Instance UID -> file, size
  for (size_t i = 0; i < objects->Count(); ++i)
    storedObjects[objects->GetItem(i).GetItem(0).GetAsString()] = {
        StoredPath(dir, objects->GetItem(i).GetItem(1).GetAsString()), objects->GetItem(i).GetItem(2).GetAsInteger()};
  std::vector<std::string> missing;
  for (const std::string& sop : acked) {
    auto it = storedObjects.find(sop);
    std::error_code ec;
    if (it == storedObjects.end())
      missing.push_back(sop + " (no row)");
    else if (static_cast<int64_t>(std::filesystem::file_size(it->second.first, ec)) != it->second.second)
      missing.push_back(sop + " (no whole file)");
  }
  EXPECT_GT(acked.size(), 0u);
  EXPECT_EQ(missing.size(), 0u) << "objects acknowledged but not stored: " << Joined(missing);
  std::fprintf(stderr, "%zu objects acknowledged\n", acked.size());
}

}  // namespace
}  // namespace stoprestart
}  // namespace vexo
