// Auto routing of one series of 1,000 CT instances (256 x 256, 16 bit) to a
// storescp, and storescu sending the same stored files to the same storescp. The
// route's waits (settle time, quiet time, pauses) are set short, so the time is
// that of the search, the rule test, the file reads and the C-STOREs. Each side
// sends three times, alternating (each routing round is a new route); the best time
// of each and the ratio are printed. Every round must deliver all 1,000 files.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "db/AccessLog.h"
#include "notify/AutoRouting.h"
#include "base/StorageControler.h"
#include "testkit/TestKit.h"
#include "testkit/db/DbTestSupport.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/dicomctl/RetrieveTestSupport.h"
#include "testkit/dicomnet/DcmtkPeer.h"
#include "testkit/storage/DiskStore.h"

namespace vexo {
namespace {

constexpr int kInstances = 1000;
constexpr int kImageSize = 256;
constexpr int kRounds = 3;
constexpr const char* kStudy = "1.2.826.0.1.3680043.2.1143.99.7";

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

bool AllReceived(const std::string& destDir, const char* who) {
  const int received = retrievetest::CountFiles(destDir);
  if (received == kInstances) return true;
  std::fprintf(stderr, "%s: %d files received\n", who, received);
  return false;
}

// One route from the beginning to DEST, run by a routing control until the
// series has its status row; wall time in seconds, or a negative value.
double TimedRoute(TDBInterface& db, TStorageControler& storage, const std::string& receiver, int round,
                  const std::string& destDir) {
  testkit::RunCommand("find " + testkit::ShellQuote(destDir) + " -type f -delete");
  TAutoRoutingTimings timings;
  timings.SettleSeconds = 0;
  timings.FollowQuietSeconds = 0;
  timings.IdlePauseMs = 10;
  timings.EmptyCyclePauseMs = 10;
  timings.ControlPollMs = 10;
  const std::string route = dbtest::InsertRow(db, "ROUTING", {{"name", "bench" + std::to_string(round)},
                                                              {"status", "t"},
                                                              {"receiver", receiver},
                                                              {"retryminutes", "0"},
                                                              {"frombegin", "t"}});
  auto start = std::chrono::steady_clock::now();
  TAutoRoutingControl control(TClock::System(), timings);
  control.SetDBInterface(&db);
  control.SetAETitle("VEXO");
  control.SetStorageControler(&storage);
  control.Start();
  std::string letter;
  testkit::WaitUntil(
      [&] {
        auto rows = db.SelectDatasets("select lastseriesstatus from routingstatus where routeid = :0", {route}, 1);
        if (rows->Count() > 0) letter = rows->GetItem(0).GetItem(0).GetAsString();
        return !letter.empty();
      },
      600000);
  const double seconds = Seconds(std::chrono::steady_clock::now() - start);
  control.Stop();
  auto row = db.GetDatasetByID("ROUTING", route);
  row->FieldByName("status")->SetAsString("f");
  db.UpdateDataset("ROUTING", *row);
  if (letter != "s") {
    std::fprintf(stderr, "route %d ended with status \"%s\"\n", round, letter.c_str());
    return -1;
  }
  return AllReceived(destDir, "route") ? seconds : -1;
}

double TimedStorescu(int port, const std::string& storeDir, const std::string& destDir) {
  testkit::RunCommand("find " + testkit::ShellQuote(destDir) + " -type f -delete");
  auto start = std::chrono::steady_clock::now();
  auto r = testkit::RunCommand("TCP_NODELAY=1 storescu -aet VEXO -aec DEST +sd +r +sp '*.dcm' 127.0.0.1 " + std::to_string(port) +
                               " " + testkit::ShellQuote(storeDir) + " 2>&1");
  const double seconds = Seconds(std::chrono::steady_clock::now() - start);
  if (r.exitCode != 0) {
    std::fprintf(stderr, "storescu: exit %d\n%s\n", r.exitCode, r.output.c_str());
    return -1;
  }
  return AllReceived(destDir, "storescu") ? seconds : -1;
}

int Run() {
  for (const char* tool : {"storescu", "storescp"})
    if (!testkit::CommandExists(tool)) {
      std::fprintf(stderr, "%s missing\n", tool);
      return 1;
    }
  testkit::TTempDir work;
  testkit::RunCommand("mkdir -p " + testkit::ShellQuote(work / "dest"));
  dbtest::UseEngineFolders(work.Path());

  dbtest::TFreshDatabase file;
  auto db = dbtest::OpenFacade(file.path);
  AccessLog().SetDatabase(db.get());
  TStorageControler storage;
  storagetest::AddDiskStore(storage, work / "store");
  if (!retrievetest::StoreCTStudy(*db, storage, kStudy, kInstances, kImageSize)) {
    std::fprintf(stderr, "storing the study failed\n");
    return 1;
  }

  testing::TDcmtkPeer dest({"storescp", "-aet", "DEST", "-od", work / "dest", "{port}"}, work / "storescp.log");
  if (!dest.Ready()) {
    std::fprintf(stderr, "storescp did not start\n");
    return 1;
  }
  const std::string receiver = dbtest::InsertNode(*db, "DEST", "", dest.PortText());

  std::vector<double> ours, theirs;
  for (int round = 0; round < kRounds; ++round) {
    const double a = TimedRoute(*db, storage, receiver, round, work / "dest");
    const double b = TimedStorescu(dest.Port(), work / "store", work / "dest");
    if (a < 0 || b < 0) return 1;
    std::printf("round %d: auto routing %.3f s, storescu %.3f s\n", round + 1, a, b);
    ours.push_back(a);
    theirs.push_back(b);
  }
  const double bestOurs = *std::min_element(ours.begin(), ours.end());
  const double bestTheirs = *std::min_element(theirs.begin(), theirs.end());
  std::printf("%d instances to storescp (best of %d): auto routing %.3f s (%.0f instances/s), storescu %.3f s "
              "(%.0f instances/s), ratio routing/storescu %.2f\n",
              kInstances, kRounds, bestOurs, kInstances / bestOurs, bestTheirs, kInstances / bestTheirs,
              bestOurs / bestTheirs);
  AccessLog().SetDatabase(nullptr);
  return 0;
}

}  // namespace
}  // namespace vexo

int main() { return vexo::Run(); }
