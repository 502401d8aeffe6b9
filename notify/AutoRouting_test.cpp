// Auto routing against real peers: series stored by storescu into a DICOM control
// of this server are routed to DCMTK's storescp (plain and over TLS) or to a second
// DICOM control that answers storage commitment; the control follows the ROUTING
// and USERS tables through the hub's write events. The job's waits run on a clock
// that its pauses move forward, so retries and deadlines pass without sleeping.
#include "notify/AutoRouting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "db/AccessLog.h"
#include "dicom/DicomTags.h"
#include "dicom/DataElement.h"
#include "dicomctl/MoveDestination.h"
#include "notify/UserNotifier.h"
#include "base/Log.h"
#include "base/StorageControler.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/dicomctl/StoringControlPeer.h"
#include "testkit/dicomnet/StoreSCPPeer.h"
#include "testkit/net/LoopbackPort.h"
#include "testkit/net/TestCerts.h"
#include "testkit/net/ThrottledRelay.h"
#include "testkit/storage/DiskStore.h"

namespace vexo {
namespace {

using testkit::ShellQuote;

const std::string kRouteFiles = "/usr/lib/python3/dist-packages/pydicom/data/test_files/";

// The system time moved on by what the jobs' pauses would have slept.
class TRouteTestClock : public TClock {
 public:
  TDateTime Now() const override { return NowLocal() + shift_.load(); }
  TDateTime UtcNow() const override { return NowUTC() + shift_.load(); }
  void Advance(long ms) { shift_.store(shift_.load() + ms / 86400000.0); }

 private:
  std::atomic<double> shift_{0};
};

TAutoRoutingTimings RouteTestTimings() {
  TAutoRoutingTimings t;
  t.ControlPollMs = 50;
  t.SettleSeconds = 0;
  t.FollowQuietSeconds = 0;
  t.CommitPollMs = 20;
  t.CommitWaitMs = 30000;  // on the test clock: the real wait is the peer's answer
  return t;
}

bool RouteLogHas(const std::string& text) {
  std::vector<std::string> lines;
  ServerLog().GetAllLogLines(lines);
  for (const auto& line : lines)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

int RouteLogCount(const std::string& text) {
  std::vector<std::string> lines;
  ServerLog().GetAllLogLines(lines);
  int n = 0;
  for (const auto& line : lines)
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

struct TRouteStatus {
  std::string letter;
  int count = 0;
  std::string receiver;  // read by SeriesHistory only
};

// The C-STORE requests the peer received (a file written twice counts twice).
int StoreRequests(const testing::TStoreSCPPeer& scp) {
  const std::string log = scp.peer->Log();
  int stores = 0;
  for (size_t at = log.find("Received Store Request"); at != std::string::npos;
       at = log.find("Received Store Request", at + 1))
    ++stores;
  return stores;
}

class AutoRoutingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VEXO_REQUIRE_TOOL("storescu", "storescp");
    VEXO_REQUIRE_DATA(kRouteFiles + "CT_small.dcm", kRouteFiles + "MR_small.dcm");
    db = dbtest::OpenFacade(fresh.path);
    storagetest::AddDiskStore(storage, storeDir / "store");
    AccessLog().SetDatabase(db.get());
    dbtest::InsertNode(*db, "MODALITY", dbtest::InsertRole(*db, "role-MODALITY", {"pacs_writeto"}));
    ASSERT_TRUE(control.Start(*db, storage)) << control.LastError();
  }
  void TearDown() override {
    StopFollowingWriteEvents();
    routing.reset();
    control.Stop();
    AccessLog().SetDatabase(nullptr);
    SetOutgoingDicomTlsOptions(TTlsClientOptions{});
  }

  // Sends the files by storescu (paths below pydicom's test files or absolute).
  // Tests store before the routing starts: a series row exists a moment before its
  // file is complete, which the real settle time of new series covers.
  void Store(const std::string& files) {
    auto r = testkit::RunCommand("cd " + ShellQuote(kRouteFiles) + " && TCP_NODELAY=1 storescu -aet MODALITY -aec VEXO 127.0.0.1 " +
                                 control.Port() + " " + files + " 2>&1");
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }
  // Series UID by modality of the stored series.
  std::map<std::string, std::string> SeriesByModality() {
    std::map<std::string, std::string> out;
    auto rows = db->SelectDatasets("select dcm20000E, dcm080060 from dicomseries", {}, 100);
    for (size_t i = 0; i < rows->Count(); ++i)
      out[rows->GetItem(i).FieldByName("dcm080060")->GetAsString()] =
          rows->GetItem(i).FieldByName("dcm20000E")->GetAsString();
    return out;
  }
  std::string AddReceiver(const std::string& ae, const std::string& port, TUserAccount a = {},
                          const std::vector<std::string>& rights = {}) {
    a.LoginName = "node-" + ae + std::to_string(++nodes);
    const TDicomAuthenticationType auth = a.DicomAuthType;
    const std::string id = dbtest::InsertNode(*db, ae, dbtest::InsertRole(*db, "role-" + a.LoginName, rights), port, a);
    if (auth != datDicom) {  // the node helper registers every node as datDicom
      auto row = db->GetDatasetByID("USERS", id);
      row->FieldByName("dicomauthtype")->SetAsInteger(auth);
      EXPECT_TRUE(db->UpdateDataset("USERS", *row));
    }
    return id;
  }
  std::string AddRoute(const std::string& receiver, std::vector<std::pair<std::string, std::string>> fields = {}) {
    fields.insert(fields.begin(), {{"name", RouteName(++routes)},
                                   {"status", "t"},
                                   {"receiver", receiver},
                                   {"retryminutes", "0"}});
    return dbtest::InsertRow(*db, "ROUTING", fields);
  }
  // Tests that call it first require python3-pydicom.
  static bool HasPydicom() {
    return testkit::RunCommand("/usr/bin/python3 -c 'import pydicom' 2>&1").exitCode == 0;
  }
  // A copy of CT_small (made by pydicom) whose SOP Instance UID gets the suffix, with
  // the further Python assignments to d; its path, "" when it could not be made.
  std::string CopyOfCT(const std::string& name, const std::string& suffix, const std::string& changes) {
    const std::string path = copies / name;
    auto made = testkit::RunCommand("/usr/bin/python3 -c \"import pydicom; d = pydicom.dcmread('" + kRouteFiles +
                                    "CT_small.dcm'); d.SOPInstanceUID = d.SOPInstanceUID + '" + suffix +
                                    "'; d.file_meta.MediaStorageSOPInstanceUID = d.SOPInstanceUID; " + changes +
                                    "; d.save_as('" + path + "')\" 2>&1");
    EXPECT_EQ(made.exitCode, 0) << made.output;
    return made.exitCode == 0 ? path : "";
  }
  // count copies of CT_small made by pydicom in one run, in a folder of their own:
  // SOP Instance UIDs with the suffixes ".1" to ".<count>" (then uidPart), Instance
  // Numbers 1 to count, and the further Python assignments to d. Their paths in
  // instance order; none when they could not be made.
  std::vector<std::string> CopiesOfCT(const std::string& folder, int count, const std::string& changes = "pass",
                                      const std::string& uidPart = "") {
    const std::string dir = copies / folder;
    std::filesystem::create_directories(dir);
    auto made = testkit::RunCommand(
        "/usr/bin/python3 -c \"import pydicom\nfor i in range(1, " + std::to_string(count + 1) +
        "):\n d = pydicom.dcmread('" + kRouteFiles + "CT_small.dcm'); d.SOPInstanceUID = d.SOPInstanceUID + '.' + "
        "str(i) + '" + uidPart + "'; d.file_meta.MediaStorageSOPInstanceUID = d.SOPInstanceUID; d.InstanceNumber = i; " + changes +
        "; d.save_as('" + dir + "/' + str(i) + '.dcm')\" 2>&1");
    EXPECT_EQ(made.exitCode, 0) << made.output;
    std::vector<std::string> paths;
    if (made.exitCode == 0)
      for (int i = 1; i <= count; ++i) paths.push_back(dir + "/" + std::to_string(i) + ".dcm");
    return paths;
  }
  static std::string Joined(const std::vector<std::string>& paths, size_t from = 0, size_t to = SIZE_MAX) {
    std::string out;
    for (size_t i = from; i < std::min(to, paths.size()); ++i) out += (out.empty() ? "" : " ") + ShellQuote(paths[i]);
    return out;
  }
  // The route's history rows of the series, oldest first.
  std::vector<TRouteStatus> SeriesHistory(const std::string& route, const std::string& seriesUID) {
    std::vector<TRouteStatus> out;
    auto rows = db->SelectDatasets(
        "select lastseriesstatus, instancecount, receiver from routingstatus where routeid = :0 and lastseriesuid = :1 "
        "order by lastupdate asc",
        {route, seriesUID}, 100);
    for (size_t i = 0; i < rows->Count(); ++i)
      out.push_back({rows->GetItem(i).FieldByName("lastseriesstatus")->GetAsString(),
                     static_cast<int>(rows->GetItem(i).FieldByName("instancecount")->GetAsInteger()),
                     rows->GetItem(i).FieldByName("receiver")->GetAsString()});
    return out;
  }
  bool JobRuns(const std::string& route) {
    const auto ids = routing->JobRouteIDs();
    return std::find(ids.begin(), ids.end(), route) != ids.end();
  }
  // Route names are unique in the process, so that log lines of earlier tests
  // (the log is process-wide) never count for this one.
  std::string RouteName(int n) const { return "r" + std::to_string(fixtureSerial) + "-route" + std::to_string(n); }
  void StartRouting() {
    routing = std::make_unique<TAutoRoutingControl>(clock, timings);
    routing->SetDBInterface(db.get());
    routing->SetAETitle("VEXO");  // the calling AE title; also where reports come back
    routing->SetStorageControler(&storage);
    routing->SetJobFactory([this] {
      auto job = std::make_unique<TAutoRoutingJob>(clock, timings);
      TAutoRoutingJob* self = job.get();
      job->SetDelay([this, self](long ms) {
        clock.Advance(ms);
        ++pauses;
        if (ms == timings.CommitPollMs) ++commitPolls;
        if (onPause) onPause(*self, ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long>(ms, 20)));
        return false;
      });
      return job;
    });
    routing->Start();
  }
  // The running control hears the writes of ROUTING and USERS rows through a hub,
  // as in the server: a write replaces the jobs before it returns.
  void FollowWriteEvents() {
    hub = std::make_unique<TUserNotifier>();
    hub->SetDBInterface(db.get());
    db->AddObserver(hub.get());
    hub->AddObserver(routing.get());
  }
  void StopFollowingWriteEvents() {
    if (!hub) return;
    hub->RemoveObserver(routing.get());
    db->RemoveObserver(hub.get());
    hub.reset();
  }
  // Writes the column of the route's row (through the facade, so the control hears it).
  void SetRouteColumn(const std::string& route, const std::string& column, const std::string& value) {
    auto row = db->GetDatasetByID("ROUTING", route);
    ASSERT_TRUE(row) << route;
    row->FieldByName(column)->SetAsString(value);
    ASSERT_TRUE(db->UpdateDataset("ROUTING", *row)) << column;
  }
  // The ROUTINGSTATUS rows of the route by series UID.
  std::map<std::string, TRouteStatus> Statuses(const std::string& route) {
    std::map<std::string, TRouteStatus> out;
    auto rows = db->SelectDatasets(
        "select lastseriesuid, lastseriesstatus, instancecount from routingstatus where routeid = :0", {route}, 100);
    for (size_t i = 0; i < rows->Count(); ++i) {
      const TBaseDataset& row = rows->GetItem(i);
      out[row.FieldByName("lastseriesuid")->GetAsString()] = {row.FieldByName("lastseriesstatus")->GetAsString(),
                                                             static_cast<int>(row.FieldByName("instancecount")->GetAsInteger()), ""};
    }
    return out;
  }
  // Waits until n series have an outcome ("r" says only that a series waits).
  std::map<std::string, TRouteStatus> WaitForStatuses(const std::string& route, size_t n) {
    EXPECT_TRUE(testkit::WaitUntil([&] {
      auto s = Statuses(route);
      return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](const auto& e) {
               return e.second.letter != "r";
             })) >= n;
    }, 60000)) << route;
    return Statuses(route);
  }
  // The status letter of the route's only series ("" when none came).
  std::string OnlyLetter(const std::string& route) {
    auto status = WaitForStatuses(route, 1);
    EXPECT_EQ(status.size(), 1u) << route;
    return status.size() == 1 ? status.begin()->second.letter : std::string();
  }

  dbtest::TFreshDatabase fresh;
  testkit::TTempDir storeDir, copies;
  std::unique_ptr<TDBInterface> db;
  TStorageControler storage;
  proctest::TStoringControlPeer control;
  TRouteTestClock clock;
  TAutoRoutingTimings timings = RouteTestTimings();
  std::unique_ptr<TAutoRoutingControl> routing;
  std::unique_ptr<TUserNotifier> hub;
  // Called on the job's thread in each of its pauses (set before StartRouting).
  std::function<void(TAutoRoutingJob& job, long ms)> onPause;
  std::atomic<int> pauses{0}, commitPolls{0};
  int nodes = 0, routes = 0;
  const int fixtureSerial = ++fixtures;
  static inline std::atomic<int> fixtures{0};
};

TEST_F(AutoRoutingTest, StoredSeriesReachTheReceiverAndEachGetsOneStatusRow) {
  testing::TStoreSCPPeer scp;
  ASSERT_TRUE(scp.peer->Ready());
  // A node that asks for user name and passcode: the passcode it gets is its own
  // outbound one.
  TUserAccount a;
  a.DicomAuthType = datUserPass;
  a.Password = "login-password";
  const std::string receiver = AddReceiver("STORESCP", std::to_string(scp.peer->Port()), a);
  ASSERT_TRUE(db->AddUserSetting(receiver, "extuser", "outpasscode", "outbound-secret"));
  const std::string route = AddRoute(receiver);
  Store("CT_small.dcm MR_small.dcm");
  StartRouting();
  auto status = WaitForStatuses(route, 2);
  const auto series = SeriesByModality();
  EXPECT_EQ(status[series.at("CT")].letter, "s");
  EXPECT_EQ(status[series.at("CT")].count, 1);
  EXPECT_EQ(status[series.at("MR")].letter, "s");
  EXPECT_EQ(scp.Received().size(), 2u);
  EXPECT_TRUE(RouteLogHas("Sent series with UID: " + series.at("MR")));
  // Handled series are not sent again by later passes.
  const int received = static_cast<int>(scp.Received().size());
  const int before = pauses.load();
  ASSERT_TRUE(testkit::WaitUntil([&] { return pauses.load() > before + 3; }));
  EXPECT_EQ(Statuses(route).size(), 2u);
  EXPECT_EQ(static_cast<int>(scp.Received().size()), received);
  // One access entry per receiver, series and patient.
  EXPECT_GE(db->SelectDatasets("select id from ACCESSLIST where SUBMODULE = 'routing'", {}, 100)->Count(), 1u);
}

// Objects that arrive for a series after the route sent it (an ultrasound stored
// image by image, a modality that sends the rest after a break) are sent too: the
// route sends what the receiver lacks, and the history shows that send as well.
TEST_F(AutoRoutingTest, ObjectsThatArriveAfterTheirSeriesWasSentAreSentToo) {
  VEXO_REQUIRE(HasPydicom(), "python3-pydicom");
  const std::vector<std::string> files = CopiesOfCT("late", 5);
  ASSERT_EQ(files.size(), 5u);
  testing::TStoreSCPPeer scp;
  ASSERT_TRUE(scp.peer->Ready());
  const std::string route = AddRoute(AddReceiver("STORESCP", std::to_string(scp.peer->Port())));
  Store(Joined(files, 0, 3));
  StartRouting();
  auto first = WaitForStatuses(route, 1);
  ASSERT_EQ(first.size(), 1u);
  const std::string series = first.begin()->first;
  EXPECT_EQ(first.begin()->second.letter, "s");
  EXPECT_EQ(first.begin()->second.count, 3);
  ASSERT_TRUE(testkit::WaitUntil([&] { return scp.Received().size() == 3; })) << scp.peer->Log();
  Store(Joined(files, 3));
  // The two may go together or one by one (the job may look between their stores);
  // either way each send has its row and sends what the receiver lacks, nothing twice.
  auto lateSent = [&] {
    const auto history = SeriesHistory(route, series);
    int n = 0;
    for (size_t i = 1; i < history.size(); ++i) n += history[i].count;
    return n;
  };
  EXPECT_TRUE(testkit::WaitUntil([&] { return scp.Received().size() == 5; })) << scp.peer->Log();
  ASSERT_TRUE(testkit::WaitUntil([&] { return lateSent() == 2; }));
  const auto history = SeriesHistory(route, series);
  ASSERT_GE(history.size(), 2u);
  EXPECT_EQ(history[0].count, 3);
  for (const auto& row : history) EXPECT_EQ(row.letter, "s");
  // Later passes send nothing more.
  const int before = pauses.load();
  ASSERT_TRUE(testkit::WaitUntil([&] { return pauses.load() > before + 5; }));
  EXPECT_EQ(SeriesHistory(route, series).size(), history.size());
  EXPECT_EQ(lateSent(), 2);
  EXPECT_EQ(StoreRequests(scp), 5) << "an object went twice\n" << scp.peer->Log();
}

// A route's receiver changes while a series still arrives: three objects went to the
// first receiver, two arrive after the change. The new receiver gets the whole series,
// not the two alone, each object once; the first keeps its three; each history row
// names the receiver its send went to and counts what that receiver got.
TEST_F(AutoRoutingTest, AfterAReceiverChangeTheNewReceiverGetsTheWholeSeries) {
  VEXO_REQUIRE(HasPydicom(), "python3-pydicom");
  const std::vector<std::string> files = CopiesOfCT("parts", 5);
  ASSERT_EQ(files.size(), 5u);
  timings.ControlPollMs = 600000;  // the write events replace the job
  testing::TStoreSCPPeer first, second;
  ASSERT_TRUE(first.peer->Ready());
  ASSERT_TRUE(second.peer->Ready());
  const std::string dest1 = AddReceiver("STORESCP", std::to_string(first.peer->Port()));
  const std::string dest2 = AddReceiver("STORESCP", std::to_string(second.peer->Port()));
  const std::string route = AddRoute(dest1);
  Store(Joined(files, 0, 3));
  StartRouting();
  FollowWriteEvents();
  auto sent = WaitForStatuses(route, 1);
  ASSERT_EQ(sent.size(), 1u);
  const std::string series = sent.begin()->first;
  ASSERT_EQ(sent.begin()->second.count, 3);
  ASSERT_TRUE(testkit::WaitUntil([&] { return first.Received().size() == 3; })) << first.peer->Log();

  SetRouteColumn(route, "receiver", dest2);
  ASSERT_TRUE(testkit::WaitUntil([&] {
    bool moved = false;
    routing->ForEachJob([&](const TAutoRoutingJob& job) { moved = job.RouteID == route && job.ReceiverID == dest2; });
    return moved;
  }));
  Store(Joined(files, 3));
  // The late objects may go in one send or two (the job may look between their stores).
  auto sentAfterTheChange = [&] {
    int n = 0;
    const auto history = SeriesHistory(route, series);
    for (size_t i = 1; i < history.size(); ++i) n += history[i].count;
    return n;
  };
  ASSERT_TRUE(testkit::WaitUntil([&] { return sentAfterTheChange() >= 2; })) << second.peer->Log();
  const int before = pauses.load();
  ASSERT_TRUE(testkit::WaitUntil([&] { return pauses.load() > before + 5; }));

  EXPECT_EQ(second.Received().size(), 5u) << second.peer->Log();
  EXPECT_EQ(StoreRequests(second), 5) << "an object went twice\n" << second.peer->Log();
  EXPECT_EQ(first.Received().size(), 3u) << first.peer->Log();
  const auto history = SeriesHistory(route, series);
  ASSERT_GE(history.size(), 2u);
  EXPECT_EQ(history[0].receiver, dest1);
  EXPECT_EQ(history[0].count, 3);
  // The new receiver's first send held what the first one had got as well.
  EXPECT_GE(history[1].count, 4);
  EXPECT_EQ(sentAfterTheChange(), 5);
  for (const auto& row : history) EXPECT_EQ(row.letter, "s");
  for (size_t i = 1; i < history.size(); ++i) EXPECT_EQ(history[i].receiver, dest2) << i;
}

// A history row of the release before rows named their receiver counts as a send to
// the route's receiver: objects that arrive later are sent alone, as before.
TEST_F(AutoRoutingTest, AHistoryRowWithoutReceiverCountsAsASendToTheRoutesReceiver) {
  VEXO_REQUIRE(HasPydicom(), "python3-pydicom");
  const std::vector<std::string> files = CopiesOfCT("earlier", 4);
  ASSERT_EQ(files.size(), 4u);
  testing::TStoreSCPPeer scp;
  ASSERT_TRUE(scp.peer->Ready());
  const std::string route = AddRoute(AddReceiver("STORESCP", std::to_string(scp.peer->Port())));
  Store(Joined(files, 0, 2));
  StartRouting();
  auto sent = WaitForStatuses(route, 1);
  ASSERT_EQ(sent.size(), 1u);
  const std::string series = sent.begin()->first;
  ASSERT_EQ(sent.begin()->second.count, 2);
  routing.reset();
  auto row = db->GetDatasetByFields("ROUTINGSTATUS", {"routeid"}, {route});
  ASSERT_TRUE(row);
  row->FieldByName("receiver")->Clear();
  ASSERT_TRUE(db->UpdateDataset("ROUTINGSTATUS", *row));

  Store(Joined(files, 2));
  StartRouting();
  EXPECT_TRUE(testkit::WaitUntil([&] { return scp.Received().size() == 4; })) << scp.peer->Log();
  const int before = pauses.load();
  ASSERT_TRUE(testkit::WaitUntil([&] { return pauses.load() > before + 5; }));
  EXPECT_EQ(StoreRequests(scp), 4) << "an object went twice\n" << scp.peer->Log();
  const auto history = SeriesHistory(route, series);
  ASSERT_GE(history.size(), 2u);
  EXPECT_EQ(history[0].receiver, "");
  int late = 0;
  for (size_t i = 1; i < history.size(); ++i) late += history[i].count;
  EXPECT_EQ(late, 2);
}

// An exact condition is exact whatever its value holds: a route for the series
// description "1.5T" sends the 1.5 T series alone, one for "3.0T" the 3 T series alone
// (before, a dot three characters from the end made "1" with a similarity of 0 of them,
// and both routes sent every series).
TEST_F(AutoRoutingTest, AnExactConditionWithADotSendsOnlyTheSeriesThatHoldIt) {
  VEXO_REQUIRE(HasPydicom(), "python3-pydicom");
  const auto flair = CopiesOfCT("flair", 1, "d.SeriesInstanceUID += '.15'; d.SeriesDescription = 'FLAIR 1.5T'", ".15");
  const auto t2 = CopiesOfCT("t2", 1, "d.SeriesInstanceUID += '.30'; d.SeriesDescription = 'T2 AX 3.0T'", ".30");
  ASSERT_EQ(flair.size() + t2.size(), 2u);
  struct TCase {
    const char* value;
    const char* sent;
    std::unique_ptr<testing::TStoreSCPPeer> scp;
    std::string route;
  } cases[] = {{"1.5T", "FLAIR 1.5T", std::make_unique<testing::TStoreSCPPeer>(), ""},
               {"3.0T", "T2 AX 3.0T", std::make_unique<testing::TStoreSCPPeer>(), ""}};
  for (TCase& c : cases) {
    ASSERT_TRUE(c.scp->peer->Ready());
    TRoutingRule rule;
    rule.AddStringCondition("0008103E", c.value, -1);
    c.route = AddRoute(AddReceiver("STORESCP", std::to_string(c.scp->peer->Port())), {{"rule", rule.GetRuleText()}});
  }
  Store(Joined(flair) + " " + Joined(t2));
  std::map<std::string, std::string> description;
  auto rows = db->SelectDatasets("select dcm20000E, dcm08103E from dicomseries", {}, 10);
  for (size_t i = 0; i < rows->Count(); ++i)
    description[rows->GetItem(i).FieldByName("dcm20000E")->GetAsString()] =
        rows->GetItem(i).FieldByName("dcm08103E")->GetAsString();
  ASSERT_EQ(description.size(), 2u);
  StartRouting();
  for (TCase& c : cases) {
    SCOPED_TRACE(c.value);
    const auto status = WaitForStatuses(c.route, 2);
    for (const auto& [uid, row] : status)
      EXPECT_EQ(row.letter, description[uid] == c.sent ? "s" : "n") << description[uid];
    EXPECT_EQ(c.scp->Received().size(), 1u) << c.scp->peer->Log();
  }
}

TEST_F(AutoRoutingTest, TheReceiverIsLoadedWithItsOutboundPasscodeAndRights) {
  TUserAccount a;
  a.DicomAuthType = datUserPass;
  a.Password = "login-password";
  a.UseTLS = true;
  a.PrefSendTransferSyntax = "1.2.840.10008.1.2.1";
  const std::string receiver = AddReceiver("NODE", "104", a, {"pacs_fullread"});
  ASSERT_TRUE(db->AddUserSetting(receiver, "extuser", "outpasscode", "outbound-secret"));
  const std::string route = AddRoute(receiver, {{"rule", ""}, {"enhanced", "all"}, {"storecommit", "t"}});
  TAutoRoutingJob job(clock, timings);
  job.SetDBInterface(db.get());
  job.ApplySettings(*db->GetDatasetByID("ROUTING", route));
  EXPECT_EQ(job.Receiver.Password, "outbound-secret");
  EXPECT_EQ(job.Receiver.IPPort, "104");
  EXPECT_TRUE(job.Receiver.UseTLS);
  EXPECT_TRUE(job.Receiver.PacsFullReadRight);
  EXPECT_EQ(job.Receiver.PreferedTransferSyntax, "1.2.840.10008.1.2.1");
  EXPECT_TRUE(job.StoreCommit);
  EXPECT_EQ(job.Enhanced, "all");
  EXPECT_THROW(job.ApplySettings(*db->GetDatasetByID("ROUTING", route)), EVexoException);
  // The retry minutes as stored: "One Day" is 1440, and the 144 that earlier forms
  // stored for it reads as one day too.
  const std::pair<const char*, int> retries[] = {{"144", 1440}, {"1440", 1440}, {"60", 60}, {"0", 0}, {"-2", -2}};
  for (const auto& [stored, minutes] : retries) {
    TAutoRoutingJob retrying(clock, timings);
    retrying.SetDBInterface(db.get());
    auto row = db->GetDatasetByID("ROUTING", route);
    row->FieldByName("retryminutes")->SetAsString(stored);
    retrying.ApplySettings(*row);
    EXPECT_EQ(retrying.RetryMinutes, minutes) << stored;
  }
}

TEST_F(AutoRoutingTest, RuleConditionsChooseTheSeries) {
  testing::TStoreSCPPeer scp;
  ASSERT_TRUE(scp.peer->Ready());
  const std::string receiver = AddReceiver("STORESCP", std::to_string(scp.peer->Port()));
  TRoutingRule onlyMR;
  onlyMR.SetAETitle("MODALITY");
  onlyMR.AddStringCondition("00080060", "MR", -1);
  TRoutingRule otherSender;
  otherSender.SetAETitle("ELSEWHERE");
  const std::string mrRoute = AddRoute(receiver, {{"rule", onlyMR.GetRuleText()}});
  const std::string noRoute = AddRoute(receiver, {{"rule", otherSender.GetRuleText()}});
  Store("CT_small.dcm MR_small.dcm");
  StartRouting();
  auto mr = WaitForStatuses(mrRoute, 2);
  auto none = WaitForStatuses(noRoute, 2);
  const auto series = SeriesByModality();
  EXPECT_EQ(mr[series.at("MR")].letter, "s");
  EXPECT_EQ(mr[series.at("CT")].letter, "n");
  EXPECT_EQ(mr[series.at("CT")].count, 0);
  EXPECT_EQ(none[series.at("MR")].letter, "n");
  EXPECT_EQ(none[series.at("CT")].letter, "n");
  EXPECT_EQ(scp.Received().size(), 1u);
}

TEST_F(AutoRoutingTest, AnUnreachableReceiverFailsAfterItsRetriesAnUnknownAuthenticationNeverConnectsAndNoneDoes) {
  const std::string closedPort = std::to_string(testing::FreeLoopbackPort());
  const std::string unreachable = AddReceiver("NOWHERE", closedPort);
  const std::string retryOne = AddRoute(unreachable, {{"retryminutes", "1"}});
  const std::string noRetry = AddRoute(unreachable, {{"retryminutes", "0"}});
  testing::TStoreSCPPeer scp;
  ASSERT_TRUE(scp.peer->Ready());
  TUserAccount kerberos;
  kerberos.DicomAuthType = datKerberos;
  const std::string kerberosRoute = AddRoute(AddReceiver("STORESCP", std::to_string(scp.peer->Port()), kerberos));
  // A receiver saved with the user form's first choice, "None", is called without a user
  // identity, as one with "Dicom" is.
  TUserAccount none;
  none.DicomAuthType = datNone;
  const std::string noneRoute = AddRoute(AddReceiver("STORESCP", std::to_string(scp.peer->Port()), none));
  Store("CT_small.dcm");
  StartRouting();
  auto one = WaitForStatuses(retryOne, 1);
  auto zero = WaitForStatuses(noRetry, 1);
  auto unknown = WaitForStatuses(kerberosRoute, 1);
  auto sent = WaitForStatuses(noneRoute, 1);
  ASSERT_EQ(one.size(), 1u);
  ASSERT_EQ(zero.size(), 1u);
  ASSERT_EQ(unknown.size(), 1u);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(one.begin()->second.letter, "f");
  EXPECT_EQ(zero.begin()->second.letter, "f");
  EXPECT_EQ(unknown.begin()->second.letter, "f");
  EXPECT_EQ(sent.begin()->second.letter, "s");
  EXPECT_TRUE(RouteLogHas(RouteName(1) + " - Failed to connect - retrying timed out."));
  EXPECT_TRUE(RouteLogHas(RouteName(2) + " - Failed to connect - no retry!"));
  EXPECT_TRUE(RouteLogHas(RouteName(3) + " - Unknown user authentification type. Receiver: Loginname: node-STORESCP"));
  // Retried until one minute and 30 s had passed (the jobs share the test clock,
  // so the number of attempts varies), where no retry gives up at once.
  EXPECT_GE(RouteLogCount(RouteName(1) + " - Trying to send series 1 of 1."), 2);
  EXPECT_EQ(RouteLogCount(RouteName(2) + " - Trying to send series 1 of 1."), 1);
  EXPECT_EQ(scp.Received().size(), 1u) << "the route to the receiver saved with \"None\" alone";
}

TEST_F(AutoRoutingTest, ASeriesWithAnInstanceThatDidNotGoIsNotASuccess) {
  VEXO_REQUIRE(HasPydicom(), "python3-pydicom");
  // Two instances of one series: CT_small and a copy with another SOP Instance UID.
  const std::string second = CopyOfCT("second.dcm", ".2", "d.InstanceNumber = 2");
  ASSERT_FALSE(second.empty());
  testing::TStoreSCPPeer scp;
  ASSERT_TRUE(scp.peer->Ready());
  const std::string receiver = AddReceiver("STORESCP", std::to_string(scp.peer->Port()));
  Store("CT_small.dcm " + second);
  // The first instance's file is gone from the store.
  auto rows = db->SelectDatasets(
      "select i.id, se.urlpath||i.filename as url from dicomseries se join dicominstan i on (i.dcm20000E = "
      "se.dcm20000E) order by i.dcm200013 asc",
      {}, 10);
  ASSERT_EQ(rows->Count(), 2u);
  const std::string url = rows->GetItem(0).FieldByName("url")->GetAsString();
  // It is the first one sent: the last one tried goes through.
  ASSERT_TRUE(db->SetLastUpdate("DICOMINSTAN", rows->GetItem(0).FieldByName("id")->GetAsString(),
                                EncodeDate(2001, 1, 1)));
  const std::string fileName = url.substr(url.rfind('/') + 1);
  auto removed = testkit::RunCommand("find " + ShellQuote(storeDir.Path()) + " -name " + ShellQuote(fileName) +
                                     " -print -delete");
  ASSERT_NE(removed.output.find(fileName), std::string::npos) << url;
  const std::string route = AddRoute(receiver, {{"frombegin", "t"}});
  StartRouting();
  auto status = WaitForStatuses(route, 1);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status.begin()->second.letter, "f");
  EXPECT_EQ(status.begin()->second.count, 1);
  EXPECT_EQ(scp.Received().size(), 1u);
  EXPECT_TRUE(RouteLogHas("Failed to load data. URL: " + url));
}

TEST_F(AutoRoutingTest, EnhancedSendingAddsThePatientsOtherSeries) {
  VEXO_REQUIRE(HasPydicom(), "python3-pydicom");
  // A second series of CT_small's patient, of another modality.
  const std::string other =
      CopyOfCT("other.dcm", ".3", "d.SeriesInstanceUID = d.SeriesInstanceUID + '.3'; d.Modality = 'OT'");
  ASSERT_FALSE(other.empty());
  testing::TStoreSCPPeer scp, plainScp;
  ASSERT_TRUE(scp.peer->Ready() && plainScp.peer->Ready());
  TRoutingRule onlyCT;
  onlyCT.AddStringCondition("00080060", "CT", -1);
  const std::string enhanced =
      AddRoute(AddReceiver("STORESCP", std::to_string(scp.peer->Port())), {{"rule", onlyCT.GetRuleText()}, {"enhanced", "all"}});
  const std::string plain = AddRoute(AddReceiver("STORESCP", std::to_string(plainScp.peer->Port())),
                                     {{"rule", onlyCT.GetRuleText()}});
  Store("CT_small.dcm " + other);
  StartRouting();
  const auto series = SeriesByModality();
  auto withEnhanced = WaitForStatuses(enhanced, 2);
  auto without = WaitForStatuses(plain, 2);
  EXPECT_EQ(withEnhanced[series.at("CT")].letter, "s");
  EXPECT_EQ(withEnhanced[series.at("OT")].letter, "n");  // no match of its own, sent along with the CT
  EXPECT_EQ(without[series.at("OT")].letter, "n");
  EXPECT_EQ(scp.Received().size(), 2u);
  EXPECT_EQ(plainScp.Received().size(), 1u);
}

TEST_F(AutoRoutingTest, EnhancedSendingByAnAttributeSendsTheSeriesThatShareItsValue) {
  VEXO_REQUIRE(HasPydicom(), "python3-pydicom");
  const std::string other =
      CopyOfCT("other.dcm", ".3", "d.SeriesInstanceUID = d.SeriesInstanceUID + '.3'; d.Modality = 'OT'");
  ASSERT_FALSE(other.empty());
  testing::TStoreSCPPeer byName, byModality;
  ASSERT_TRUE(byName.peer->Ready() && byModality.peer->Ready());
  TRoutingRule onlyCT;
  onlyCT.AddStringCondition("00080060", "CT", -1);
  // The values are read from the stored files the receiver may read.
  const std::string nameRoute =
      AddRoute(AddReceiver("STORESCP", std::to_string(byName.peer->Port()), {}, {"pacs_fullread"}),
               {{"rule", onlyCT.GetRuleText()}, {"enhanced", "00100010"}});
  const std::string modalityRoute =
      AddRoute(AddReceiver("STORESCP", std::to_string(byModality.peer->Port()), {}, {"pacs_fullread"}),
               {{"rule", onlyCT.GetRuleText()}, {"enhanced", "00080060"}});
  Store("CT_small.dcm " + other);
  StartRouting();
  WaitForStatuses(nameRoute, 2);
  WaitForStatuses(modalityRoute, 2);
  EXPECT_EQ(byName.Received().size(), 2u);      // the same Patient's Name
  EXPECT_EQ(byModality.Received().size(), 1u);  // OT is not CT
}

TEST_F(AutoRoutingTest, TlsRoutesTrustOnlyTheConfiguredCAAndNeverFallBackToPlainTCP) {
  VEXO_REQUIRE_TOOL("openssl");
  const auto& certs = testing::TestCerts();
  testing::TStoreSCPPeer good({"+tls", certs.serverKey, certs.serverCert, "-ic"});
  testing::TStoreSCPPeer wrongName({"+tls", certs.wrongHostKey, certs.wrongHostCert, "-ic"});
  testing::TStoreSCPPeer plain;
  ASSERT_TRUE(good.peer->Ready() && wrongName.peer->Ready() && plain.peer->Ready());
  TTlsClientOptions tls;
  tls.CAFile = certs.caCert;
  SetOutgoingDicomTlsOptions(tls);
  TUserAccount withTls;
  withTls.UseTLS = true;
  const std::string goodRoute = AddRoute(AddReceiver("STORESCP", std::to_string(good.peer->Port()), withTls));
  const std::string wrongNameRoute = AddRoute(AddReceiver("STORESCP", std::to_string(wrongName.peer->Port()), withTls));
  const std::string plainRoute = AddRoute(AddReceiver("STORESCP", std::to_string(plain.peer->Port()), withTls));
  Store("CT_small.dcm");
  StartRouting();
  EXPECT_EQ(OnlyLetter(goodRoute), "s");
  EXPECT_EQ(OnlyLetter(wrongNameRoute), "f");
  EXPECT_EQ(OnlyLetter(plainRoute), "f");
  EXPECT_EQ(good.Received().size(), 1u);
  EXPECT_TRUE(wrongName.Received().empty());
  EXPECT_TRUE(plain.Received().empty());
}

TEST_F(AutoRoutingTest, ACertificateOfAnotherCAIsRefused) {
  VEXO_REQUIRE_TOOL("openssl");
  const auto& certs = testing::TestCerts();
  testing::TStoreSCPPeer scp({"+tls", certs.serverKey, certs.serverCert, "-ic"});
  ASSERT_TRUE(scp.peer->Ready());
  TTlsClientOptions tls;
  tls.CAFile = certs.otherCaCert;  // the peer's chain does not lead here
  SetOutgoingDicomTlsOptions(tls);
  TUserAccount withTls;
  withTls.UseTLS = true;
  const std::string route = AddRoute(AddReceiver("STORESCP", std::to_string(scp.peer->Port()), withTls));
  Store("CT_small.dcm");
  StartRouting();
  EXPECT_EQ(OnlyLetter(route), "f");
  EXPECT_TRUE(scp.Received().empty());
}

// A second server that answers storage commitment: its own database and store; it
// knows this server ("VEXO", at reportPort) as a sender and as where its reports go.
struct TCommitPeer {
  explicit TCommitPeer(const std::string& reportPort) {
    db = dbtest::OpenFacade(fresh.path);
    storagetest::AddDiskStore(storage, storeDir / "store");
    dbtest::InsertNode(*db, "VEXO", dbtest::InsertRole(*db, "role-router", {"pacs_writeto", "pacs_fullread"}),
                       reportPort);
    started = control.Start(*db, storage, "VEXO2");
  }
  dbtest::TFreshDatabase fresh;
  testkit::TTempDir storeDir;
  std::unique_ptr<TDBInterface> db;
  TStorageControler storage;
  proctest::TStoringControlPeer control;
  bool started = false;
};

TEST_F(AutoRoutingTest, StorageCommitmentByASecondServerRecordsSuccess) {
  TCommitPeer second(control.Port());
  ASSERT_TRUE(second.started) << second.control.LastError();
  // Here the second server is the receiver (and the caller of the report).
  const std::string route = AddRoute(AddReceiver("VEXO2", second.control.Port()), {{"storecommit", "t"}});
  // storescp answers no storage commitment: that route fails.
  testing::TStoreSCPPeer scp;
  ASSERT_TRUE(scp.peer->Ready());
  const std::string noCommit = AddRoute(AddReceiver("STORESCP", std::to_string(scp.peer->Port())), {{"storecommit", "t"}});
  Store("CT_small.dcm");
  StartRouting();
  auto status = WaitForStatuses(route, 1);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status.begin()->second.letter, "s");
  EXPECT_EQ(status.begin()->second.count, 1);
  EXPECT_EQ(second.db->SelectDatasets("select id from dicominstan", {}, 10)->Count(), 1u);
  EXPECT_EQ(OnlyLetter(noCommit), "f");
  EXPECT_TRUE(RouteLogHas(RouteName(2) + " - Storage commitment failed! Patient: CompressedSamples^CT1"));
  routing.reset();
}

TEST_F(AutoRoutingTest, AReportThatNeverComesIsWaitedForAsLongAsTheSettingSays) {
  // The second server cannot deliver its report: nothing listens where it sends it.
  TCommitPeer second(std::to_string(testing::FreeLoopbackPort()));
  ASSERT_TRUE(second.started) << second.control.LastError();
  timings.CommitPollMs = 20;
  timings.CommitWaitMs = 2000;  // 100 polls, where the least wait by instance count is 41
  const std::string route = AddRoute(AddReceiver("VEXO2", second.control.Port()), {{"storecommit", "t"}});
  Store("CT_small.dcm");
  StartRouting();
  EXPECT_EQ(OnlyLetter(route), "f");
  EXPECT_TRUE(RouteLogHas(RouteName(1) + " - Storage commitment failed! Patient: CompressedSamples^CT1"));
  EXPECT_GE(commitPolls.load(), 100);
  routing.reset();
}

// A save of the route's description while the receiver has not answered the storage
// commitment yet (its report comes late) ends the job without failing the series: the
// series waits, and the next job sends it again and gets its commitment.
TEST_F(AutoRoutingTest, ASaveWhileACommitmentAnswerIsPendingLeavesTheSeriesWaiting) {
  timings.ControlPollMs = 600000;  // the write events replace the jobs
  // The second server's reports reach this one through a relay that holds them back.
  testing::TThrottledRelay late(std::stoi(control.Port()), testing::TThrottledRelay::kHeld);
  ASSERT_NE(late.Port(), 0);
  TCommitPeer second(std::to_string(late.Port()));
  ASSERT_TRUE(second.started) << second.control.LastError();
  const std::string route = AddRoute(AddReceiver("VEXO2", second.control.Port()), {{"storecommit", "t"}});
  Store("CT_small.dcm");
  StartRouting();
  FollowWriteEvents();
  ASSERT_TRUE(testkit::WaitUntil([&] { return commitPolls.load() >= 3; }));  // the object went; its answer is awaited
  SetRouteColumn(route, "description", "edited while the answer is awaited");
  ASSERT_TRUE(testkit::WaitUntil([&] { return !Statuses(route).empty(); }));
  auto waiting = Statuses(route);
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting.begin()->second.letter, "r") << "the series failed for good";
  EXPECT_FALSE(RouteLogHas(RouteName(1) + " - Storage commitment: no report arrived."));
  // The reports come through now: the next job's send of the series is committed.
  late.SetRate(testing::TThrottledRelay::kUnlimited);
  auto done = WaitForStatuses(route, 1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done.begin()->second.letter, "d") << "sent again; the receiver had the object";
  EXPECT_EQ(done.begin()->second.count, 1);
  EXPECT_EQ(second.db->SelectDatasets("select id from dicominstan", {}, 10)->Count(), 1u);
  EXPECT_FALSE(RouteLogHas(RouteName(1) + " - Storage commitment failed!"));
  StopFollowingWriteEvents();
  routing.reset();
}

// A save of a route and a stop of another route while the first sends a series over
// a slow link (an object about every 0.4 s, the whole series in 16 s) answer before the
// link has carried the series: neither waits for the transfer, the first route's job
// ends between two objects, and its next job sends the series whole.
TEST_F(AutoRoutingTest, ASaveAndAnotherRoutesStopDoNotWaitForASlowTransfer) {
  VEXO_REQUIRE(HasPydicom(), "python3-pydicom");
  timings.ControlPollMs = 600000;  // the write events replace the jobs
  constexpr size_t kObjects = 40;
  const std::vector<std::string> files = CopiesOfCT("slow", kObjects);
  ASSERT_EQ(files.size(), kObjects);
  testing::TStoreSCPPeer slow, other;
  ASSERT_TRUE(slow.peer->Ready() && other.peer->Ready());
  testing::TThrottledRelay link(slow.peer->Port(), 100000);
  ASSERT_NE(link.Port(), 0);
  const std::string route = AddRoute(AddReceiver("STORESCP", std::to_string(link.Port())));
  const std::string otherRoute = AddRoute(AddReceiver("STORESCP", std::to_string(other.peer->Port())));
  Store(Joined(files));
  StartRouting();
  FollowWriteEvents();
  ASSERT_TRUE(testkit::WaitUntil([&] { return slow.Received().size() >= 2; })) << slow.peer->Log();
  // The save runs on a thread of its own, as a page's request does; once it has begun
  // to replace the route's job, the other route is stopped from the list.
  std::atomic<size_t> receivedAtSave{0};
  std::thread save([&] {
    SetRouteColumn(route, "description", "the archive, moved");
    receivedAtSave = slow.Received().size();
  });
  const bool replacing = testkit::WaitUntil([&] { return RouteLogHas("[AutoRouting] Removing route: " + RouteName(1)); });
  SetRouteColumn(otherRoute, "status", "f");
  const size_t receivedAtStop = slow.Received().size();
  save.join();
  EXPECT_TRUE(replacing);
  EXPECT_LT(receivedAtStop, kObjects) << "the other route's stop waited for the transfer";
  EXPECT_LT(receivedAtSave.load(), kObjects) << "the save waited for the transfer";
  // The job ended after the object at hand: its route's next job has started by then.
  ASSERT_TRUE(testkit::WaitUntil([&] { return JobRuns(route); }));
  EXPECT_LE(slow.Received().size(), receivedAtSave.load() + 2) << "the job went on sending";
  link.SetRate(testing::TThrottledRelay::kUnlimited);
  auto sent = WaitForStatuses(route, 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent.begin()->second.letter, "s");
  EXPECT_EQ(sent.begin()->second.count, static_cast<int>(kObjects));
  EXPECT_EQ(slow.Received().size(), kObjects) << slow.peer->Log();
}

// The route and receiver each running job loaded: route id -> receiver port.
std::map<std::string, std::string> JobPorts(TAutoRoutingControl& control) {
  std::map<std::string, std::string> out;
  control.ForEachJob([&](const TAutoRoutingJob& job) { out[job.RouteID] = job.Receiver.IPPort; });
  return out;
}

TEST_F(AutoRoutingTest, WriteEventsStartStopAndRestartTheJobs) {
  timings.ControlPollMs = 600000;  // only the write events act here
  StartRouting();
  FollowWriteEvents();

  const std::string first = AddReceiver("FIRST", "1001"), second = AddReceiver("SECOND", "1002");
  const std::string a = AddRoute(first), b = AddRoute(first), c = AddRoute(second);
  // Each insert started its job on the writing thread.
  EXPECT_EQ(routing->JobRouteIDs(), (std::vector<std::string>{a, b, c}));
  EXPECT_TRUE(RouteLogHas("[AutoRouting] Added route: " + RouteName(3)));

  // A changed receiver restarts every job that sends to it, with the new settings: the
  // write ends the old jobs without waiting for them, and each new one starts once its
  // route's old one has ended.
  auto node = db->GetDatasetByID("USERS", first);
  node->FieldByName("ipport")->SetAsString("2001");
  ASSERT_TRUE(db->UpdateDataset("USERS", *node));
  const std::map<std::string, std::string> restarted = {{a, "2001"}, {b, "2001"}, {c, "1002"}};
  EXPECT_TRUE(testkit::WaitUntil([&] { return JobPorts(*routing) == restarted; }));

  // A route set inactive loses its job; set active again it gets a new one.
  auto route = db->GetDatasetByID("ROUTING", a);
  route->FieldByName("status")->SetAsString("f");
  ASSERT_TRUE(db->UpdateDataset("ROUTING", *route));
  EXPECT_EQ(JobPorts(*routing).count(a), 0u);
  route->FieldByName("status")->SetAsString("t");
  ASSERT_TRUE(db->UpdateDataset("ROUTING", *route));
  EXPECT_TRUE(testkit::WaitUntil([&] { return JobPorts(*routing).count(a) == 1; }));

  // A deleted route loses its job; a deleted receiver takes its routes' jobs along.
  ASSERT_TRUE(db->DeleteDataset("ROUTING", c));
  EXPECT_EQ(JobPorts(*routing).count(c), 0u);
  ASSERT_TRUE(db->DeleteDataset("USERS", first));
  EXPECT_TRUE(routing->JobRouteIDs().empty());
}

TEST_F(AutoRoutingTest, TheLoopStartsTheActiveRoutesOfTheTable) {
  const std::string receiver = AddReceiver("NODE", "1001");
  const std::string active = AddRoute(receiver);
  AddRoute(receiver, {{"status", "f"}});
  StartRouting();
  ASSERT_TRUE(testkit::WaitUntil([&] { return !routing->JobRouteIDs().empty(); }));
  EXPECT_EQ(routing->JobRouteIDs(), std::vector<std::string>{active});
}

// A series stored a moment before the route changes is still settling (not sent)
// when an edit of only the description, or a stop and a start from the list,
// replaces the route's job: the route's next job sends it, once, and records it.
TEST_F(AutoRoutingTest, ASeriesStoredJustBeforeAnEditOrAStopAndStartIsSentByTheNextJob) {
  timings.ControlPollMs = 600000;  // the write events replace the jobs
  timings.SettleSeconds = 3600;    // nothing is sent until the test moves the clock on
  timings.IdlePauseMs = 1;
  struct TCase {
    const char* what;
    std::function<void(const std::string& route)> change;
    std::unique_ptr<testing::TStoreSCPPeer> scp = std::make_unique<testing::TStoreSCPPeer>();
    std::string route;
  };
  TCase cases[] = {
      {"an edit of the description", [&](const std::string& route) { SetRouteColumn(route, "description", "new"); }},
      {"a stop and a start",
       [&](const std::string& route) {
         SetRouteColumn(route, "status", "f");
         const auto ids = routing->JobRouteIDs();
         EXPECT_EQ(std::count(ids.begin(), ids.end(), route), 0) << "stopped";
         SetRouteColumn(route, "status", "t");
       }},
  };
  for (TCase& c : cases) {
    ASSERT_TRUE(c.scp->peer->Ready());
    c.route = AddRoute(AddReceiver("STORESCP", std::to_string(c.scp->peer->Port())));
  }
  StartRouting();
  FollowWriteEvents();
  ASSERT_TRUE(testkit::WaitUntil([&] { return routing->JobRouteIDs().size() == 2; }));
  Store("CT_small.dcm");
  for (TCase& c : cases) {
    SCOPED_TRACE(c.what);
    c.change(c.route);
    EXPECT_TRUE(c.scp->Received().empty()) << "sent before the change";
  }
  EXPECT_TRUE(testkit::WaitUntil([&] { return routing->JobRouteIDs().size() == 2; }));
  clock.Advance(2 * 3600 * 1000);  // the series has settled
  const std::string series = SeriesByModality().at("CT");
  for (TCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto status = WaitForStatuses(c.route, 1);
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[series].letter, "s");
    EXPECT_EQ(status[series].count, 1);
    EXPECT_TRUE(testkit::WaitUntil([&] { return c.scp->Received().size() == 1; })) << c.scp->peer->Log();
  }
  // Later passes send nothing more.
  const int before = pauses.load();
  ASSERT_TRUE(testkit::WaitUntil([&] { return pauses.load() > before + 5; }));
  for (TCase& c : cases) {
    EXPECT_EQ(c.scp->Associations(), 1) << c.what;
    EXPECT_EQ(Statuses(c.route).size(), 1u) << c.what;
  }
}

// Series queued for a receiver that is down (retry "Ever") outlive an edit of the
// route's description: once the receiver is back, every one of them still stored
// arrives; one deleted meanwhile ends as failed.
TEST_F(AutoRoutingTest, SeriesQueuedForADownReceiverOutliveAnEditOfTheRoute) {
  timings.ControlPollMs = 600000;  // the write events replace the jobs
  const std::string receiver = AddReceiver("STORESCP", std::to_string(testing::FreeLoopbackPort()));
  const std::string route = AddRoute(receiver, {{"retryminutes", "-1"}});
  Store("CT_small.dcm MR_small.dcm");
  StartRouting();
  FollowWriteEvents();
  ASSERT_TRUE(testkit::WaitUntil([&] { return RouteLogCount(RouteName(1) + " - Failed to connect - retrying.") >= 2; }));
  SetRouteColumn(route, "description", "the archive, moved");
  // What waits is in the history as such, once the ended job has written it.
  EXPECT_TRUE(testkit::WaitUntil([&] { return Statuses(route).size() == 2; }));
  auto waiting = Statuses(route);
  EXPECT_EQ(waiting.size(), 2u);
  for (const auto& [uid, status] : waiting) EXPECT_EQ(status.letter, "r") << uid;
  const auto series = SeriesByModality();
  ASSERT_TRUE(db->DeleteDataset("DICOMSERIES", db->GetDatasetByField("DICOMSERIES", "dcm20000E", series.at("MR"))
                                                   ->GetItem(0)
                                                   .GetAsString()));
  testing::TStoreSCPPeer scp;
  ASSERT_TRUE(scp.peer->Ready());
  auto node = db->GetDatasetByID("USERS", receiver);
  node->FieldByName("ipport")->SetAsString(std::to_string(scp.peer->Port()));
  ASSERT_TRUE(db->UpdateDataset("USERS", *node));
  auto sent = WaitForStatuses(route, 2);
  EXPECT_EQ(sent.size(), 2u) << "one row per series";
  EXPECT_EQ(sent[series.at("CT")].letter, "s");
  EXPECT_EQ(sent[series.at("CT")].count, 1);
  EXPECT_EQ(sent[series.at("MR")].letter, "f");
  EXPECT_TRUE(RouteLogHas(RouteName(1) + " - The waiting series " + series.at("MR") + " is no longer stored."));
  EXPECT_EQ(scp.Received().size(), 1u) << scp.peer->Log();
}

// A stop (here a server restart) that comes while the job still follows a series
// whose every object went through does not cut it short: the series is recorded and
// the next job does not send it again.
TEST_F(AutoRoutingTest, ASeriesSentWholeBeforeARestartIsRecordedAndNotSentAgain) {
  timings.FollowQuietSeconds = 3600;  // the job follows the series long after its object went
  testing::TStoreSCPPeer scp;
  ASSERT_TRUE(scp.peer->Ready());
  const std::string route = AddRoute(AddReceiver("STORESCP", std::to_string(scp.peer->Port())));
  Store("CT_small.dcm");
  StartRouting();
  ASSERT_TRUE(testkit::WaitUntil([&] { return scp.Received().size() == 1; })) << scp.peer->Log();
  ASSERT_TRUE(testkit::WaitUntil([&] { return pauses.load() >= 3; }));  // following the series
  routing.reset();
  auto status = Statuses(route);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status.begin()->second.letter, "s");
  EXPECT_EQ(status.begin()->second.count, 1);
  StartRouting();
  const int before = pauses.load();
  ASSERT_TRUE(testkit::WaitUntil([&] { return pauses.load() > before + 5; }));
  EXPECT_EQ(scp.Associations(), 1) << scp.peer->Log();
  EXPECT_EQ(Statuses(route).size(), 1u);
}

// An object that arrives while the job follows its series, just before a stop, is
// not sent by that job: the series is not whole and waits, and the next job sends it.
TEST_F(AutoRoutingTest, AnObjectThatArrivesJustBeforeAStopLeavesItsSeriesWaiting) {
  VEXO_REQUIRE(HasPydicom(), "python3-pydicom");
  const std::string second = CopyOfCT("second.dcm", ".2", "d.InstanceNumber = 2");
  ASSERT_FALSE(second.empty());
  timings.FollowQuietSeconds = 3600;  // the job follows the series for more objects
  testing::TStoreSCPPeer scp;
  ASSERT_TRUE(scp.peer->Ready());
  const std::string route = AddRoute(AddReceiver("STORESCP", std::to_string(scp.peer->Port())));
  Store("CT_small.dcm");
  std::atomic<bool> stopped{false};
  onPause = [&](TAutoRoutingJob& job, long ms) {
    // The first object went; while the job waits for more, the second arrives and
    // the job is stopped.
    if (ms != timings.EmptyCyclePauseMs || stopped.exchange(true)) return;
    Store(second);
    job.Terminate();
  };
  StartRouting();
  ASSERT_TRUE(testkit::WaitUntil([&] { return Statuses(route).size() == 1; })) << scp.peer->Log();
  routing.reset();
  onPause = nullptr;
  auto waiting = Statuses(route);
  EXPECT_EQ(waiting.begin()->second.letter, "r");
  EXPECT_EQ(scp.Received().size(), 1u);
  timings.FollowQuietSeconds = 0;
  StartRouting();
  auto sent = WaitForStatuses(route, 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent.begin()->second.letter, "s");
  EXPECT_EQ(sent.begin()->second.count, 2);
  EXPECT_EQ(scp.Received().size(), 2u) << scp.peer->Log();
}

TEST_F(AutoRoutingTest, ASeriesCutShortByAStopWaitsInTheHistoryAndIsSentAfterARestart) {
  const std::string closedPort = std::to_string(testing::FreeLoopbackPort());
  const std::string receiver = AddReceiver("STORESCP", closedPort);
  const std::string route = AddRoute(receiver, {{"retryminutes", "-1"}});  // retry without end
  Store("CT_small.dcm");
  StartRouting();
  ASSERT_TRUE(testkit::WaitUntil([&] { return RouteLogCount(RouteName(1) + " - Failed to connect - retrying.") >= 2; }));
  routing.reset();
  // The series waits: its history row says so, with nothing sent yet.
  auto waiting = Statuses(route);
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting.begin()->second.letter, "r");
  EXPECT_EQ(waiting.begin()->second.count, 0);
  // The receiver is back: the route's next job sends the series.
  testing::TStoreSCPPeer scp;
  ASSERT_TRUE(scp.peer->Ready());
  auto node = db->GetDatasetByID("USERS", receiver);
  node->FieldByName("ipport")->SetAsString(std::to_string(scp.peer->Port()));
  ASSERT_TRUE(db->UpdateDataset("USERS", *node));
  StartRouting();
  EXPECT_EQ(OnlyLetter(route), "s");
  EXPECT_EQ(scp.Received().size(), 1u);
}

TEST_F(AutoRoutingTest, AJobLongWithoutSeriesRestsBetweenPasses) {
  const std::string route = AddRoute(AddReceiver("NODE", "1001"));
  TAutoRoutingJob job(clock, timings);
  job.SetDBInterface(db.get());
  job.ApplySettings(*db->GetDatasetByID("ROUTING", route));
  job.LastSeriesDate = clock.UtcNow() - 10;  // the last series came ten days ago
  std::atomic<int> idlePauses{0};
  job.SetDelay([&](long ms) {
    if (ms == timings.IdlePauseMs) ++idlePauses;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return false;
  });
  job.Start();
  EXPECT_TRUE(testkit::WaitUntil([&] { return idlePauses.load() >= 3; }, 10000));
  job.Terminate();
  job.WaitFor();
}

TEST_F(AutoRoutingTest, TheFirstSeriesDateIsTheOldestSeriesUpdate) {
  const std::string route = AddRoute(AddReceiver("NODE", "1001"), {{"frombegin", "t"}});
  TAutoRoutingJob job(clock, timings);
  job.SetDBInterface(db.get());
  EXPECT_EQ(job.GetFirstSeriesDate(), 0);
  Store("CT_small.dcm MR_small.dcm");
  auto rows = db->SelectDatasets("select id from dicomseries", {}, 10);
  ASSERT_EQ(rows->Count(), 2u);
  const TDateTime old = EncodeDateTime(2001, 2, 3, 4, 5, 6, 0);
  ASSERT_TRUE(db->SetLastUpdate("DICOMSERIES", rows->GetItem(1).FieldByName("id")->GetAsString(), old));
  EXPECT_NEAR(job.GetFirstSeriesDate(), old, 1.0 / 86400);
  // A route from the beginning without status rows starts there.
  job.ApplySettings(*db->GetDatasetByID("ROUTING", route));
  EXPECT_NEAR(job.LastSeriesDate, old, 1.0 / 86400);
}

TEST_F(AutoRoutingTest, TheRuleTestsSenderArrivalTimeAndWeekday) {
  // Monday, 14 December 2026, 12:00 local time; local time is UTC here.
  const TDateTime today = EncodeDate(2026, 12, 14);
  TFixedClock noon(today + 0.5);
  auto series = db->CreateDataset("DICOMSERIES");
  auto study = db->CreateDataset("STUDY");
  series->FieldByName("aetitle")->SetAsString("CT1");
  struct TCase {
    std::string activeTime, weekdays, aeTitle;
    TDateTime arrival;
    bool applies;
  } cases[] = {
      {"22:00-06:00", "", "", today + EncodeTime(23, 0, 0, 0), true},
      {"22:00-06:00", "", "", today + EncodeTime(3, 0, 0, 0), true},
      {"22:00-06:00", "", "", today + 0.5 - 1.0 / 1440, false},
      {"22:00-06:00", "", "", today - 1 + 0.5, true},  // an earlier day: before every range start
      {"08:00-17:00", "", "", today + EncodeTime(10, 0, 0, 0), true},
      {"08:00-17:00", "", "", today - 1 + EncodeTime(10, 0, 0, 0), false},
      {"", "2", "", today, true},   // Monday is day 2
      {"", "17", "", today, false},
      {"", "", "CT1", today, true},
      {"", "", "ct1", today, false},  // the sender's AE title compares exactly
  };
  for (const auto& c : cases) {
    TRoutingRule rule;
    std::string message;
    if (!c.activeTime.empty()) { ASSERT_TRUE(rule.SetActiveTime(c.activeTime, message, "en")) << message; }
    rule.Weekdays.clear();
    for (char d : c.weekdays) rule.Weekdays.push_back(std::string(1, d));
    rule.SetAETitle(c.aeTitle);
    TAutoRoutingJob job(noon, timings);
    job.SetDBInterface(db.get());
    job.RuleText = rule.GetRuleText();
    ASSERT_FALSE(job.RuleText.empty());
    job.Rule.DecodeRuleText(job.RuleText);
    series->FieldByName("lastupdate")->SetAsDateTime(c.arrival);
    EXPECT_EQ(job.SeriesAppliesToRule(*series, *study), c.applies)
        << job.RuleText << " arrival " << FormatDateTime("yyyy-mm-dd hh:nn", c.arrival);
  }
}

TEST(AutoRoutingParts, RecentlySentSeriesAreForgottenAfterAnHour) {
  TFixedClock clock(46000.5);
  TSeriesSendList list(clock);
  list.Add("1.2.3");
  EXPECT_TRUE(list.Contains("1.2.3"));
  EXPECT_FALSE(list.Contains("1.2.3.4"));
  clock.Advance(59.0 / 1440);
  list.Add("1.2.4");
  EXPECT_TRUE(list.Contains("1.2.3"));
  clock.Advance(2.0 / 1440);
  EXPECT_FALSE(list.Contains("1.2.3"));
  EXPECT_TRUE(list.Contains("1.2.4"));
  EXPECT_EQ(list.Count(), 1u);
}

TEST(AutoRoutingParts, TheCommitRequestCarriesTheReferencesAndNeedsItsSequence) {
  auto request = TAutoRoutingJob::MakeCommitRequest("2.25.7");
  TAutoRoutingJob::AddCommitReference("1.1", "1.2.840.10008.5.1.4.1.1.2", *request);
  TAutoRoutingJob::AddCommitReference("1.2", "1.2.840.10008.5.1.4.1.1.4", *request);
  EXPECT_EQ(request->FindElement(tagTransactionUID)->GetAsString(0), "2.25.7");
  EXPECT_EQ(request->FindElement(tagSOPClassUID)->GetAsString(0), "1.2.840.10008.1.20.1");
  EXPECT_EQ(request->FindElement(tagSOPInstanceUID)->GetAsString(0), "1.2.840.10008.1.20.1.1");
  TDataElement* sequence = request->FindElement(tagReferencedSOPSequence);
  ASSERT_NE(sequence, nullptr);
  ASSERT_EQ(sequence->GetCount(), 2);
  EXPECT_EQ(sequence->GetItem(1)->FindElement(tagReferencedSOPInstanceUID)->GetAsString(0), "1.2");
  EXPECT_EQ(sequence->GetItem(1)->FindElement(tagReferencedSOPClassUID)->GetAsString(0), "1.2.840.10008.5.1.4.1.1.4");
  TDicomDataset bare;
  try {
    TAutoRoutingJob::AddCommitReference("1.1", "1.2", bare);
    ADD_FAILURE() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Missing dataset element.");
  }
}

}  // namespace
}  // namespace vexo
