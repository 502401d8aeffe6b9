// C-STORE throughput: 1,000 CT images (512 x 512, 16 bit, about 512 KiB each) sent
// by storescu to the DICOM control (every file durable with fsync and its rows
// committed before the response) and to DCMTK's storescp writing to disk, once
// over one association and once over four associations in parallel (250 images
// each). Each side starts from an empty archive or folder, and every run must
// deliver all 1,000 images, else the run reports an error. Prints instances per
// second of both and the ratio control/storescp; where Orthanc is installed, the
// same images sent to Orthanc follow, with the ratio control/Orthanc. A last line
// shows the part of the time one image costs that no engineering above the disk removes: the same
// 1,000 files stored durably (temporary file, SHA-256 while writing, publish, and
// one fsync where the file system makes the rename durable with it, else fsync and
// folder fsync) by the file store alone, without network or database. After each
// run over the network, a line tells how many row inserts the group commit wrote
// in how many commits, how long the commits alone took and the rate they allow back
// to back (the engine makes their page writes one after another, so nothing that
// overlaps them lifts that bound), and how many pages the database wrote meanwhile
// (each one a synchronous write: the database runs with forced writes). Before that last line
// comes the disk's floor of the whole image: the same file store write beside as
// many synchronous writes of the database's page size as one image cost over one
// association (so only when that run ran), side by side in two threads, and those
// page writes alone.
//
// With fast storage ("Dicom/FastStorage" on) the control answers once the object
// is durable in the spool, and the fast-storage importer indexes it later: that
// run prints the acknowledgement rate over one association beside storescp's and
// the time until the importer has indexed all 1,000 (the database polled every
// 10 ms), counted from the start of the send.
//
// Many small objects ("small", run only when named): N CT objects of 64 x 64 pixels
// (16 bit, about 9 KB each; default 100,000 in N/10 studies of 2 series, one patient
// each) sent by four storescu associations at once (each sends its own studies, one
// after the other) to the DICOM control and, in the same run, to Debian's Orthanc
// (/usr/sbin/Orthanc, default configuration: SQLite index, files synced). Both must
// hold all N objects at the end. Prints objects per second of both and the ratio
// control/Orthanc, and the group commit's figures. The objects are generated once
// into a cache folder (VEXO_STORE_BENCH_CACHE, default /tmp/vexo-store-bench-small)
// and reused by later runs of the same N.
//
// With "small-fast" (or "small-fast=N") the same objects go to the control with fast
// storage: it prints the acknowledgement rate and the time until the database holds all N
// (polled every 200 ms, counted from the start of the send), each beside Orthanc's time
// for the same objects in the same run, and the group commit's figures until then.
//
// Usage: vexo_store_bench [RUN...], RUN one of "one", "four", "fast", "files",
// "small", "small=N", "small-fast" or "small-fast=N" (default: the first four, in that
// order); a profile can take a single run.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/LocalDatabase.h"
#include "testkit/db/FacadeTestSupport.h"
#include "dicomctl/DicomControl.h"
#include "testkit/dicomctl/RetrieveTestSupport.h"
#include "testkit/dicomnet/DcmtkPeer.h"
#include "base/Crypto.h"
#include "base/StorageControler.h"
#include "storage/DicomFileImporter.h"
#include "testkit/storage/DiskStore.h"
#include "testkit/TestKit.h"
#include "bench/OrthancBench.h"

namespace vexo {
namespace {

constexpr int kInstances = 1000;
constexpr int kImageSize = 512;
constexpr int kParallel = 4;
constexpr const char* kStudy = "1.2.826.0.1.3680043.2.1143.99.2";

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Q(const std::string& s) { return testkit::ShellQuote(s); }

// An empty archive: database, storage folder and a listening control that knows
// the sender STORESCU with the right to store; with fast storage, the importer
// that indexes the spool runs as the server runs it.
class TArchive {
 public:
  explicit TArchive(const std::string& dir, bool fastStorage = false) {
    testkit::RunCommand("rm -rf " + Q(dir) + " && mkdir -p " + Q(dir));
    db_ = dbtest::OpenFacade(file_.path);
    AccessLog().SetDatabase(db_.get());
    storagetest::AddDiskStore(storage_, dir);
    dbtest::InsertNode(*db_, "STORESCU", dbtest::InsertRole(*db_, "senders", {"pacs_writeto"}));
    control_.SetBind("127.0.0.1");
    control_.SetPort("0");
    control_.SetAETitle("VEXO");
    control_.SetDB(db_.get());
    control_.SetStorageControler(&storage_);
    control_.SetFastStorage(fastStorage);
    if (fastStorage) {
      importer_ = std::make_unique<TFastStorageImporter>(*db_, storage_, false);
      importer_->Start();
    }
    started_ = control_.Start();
    if (!started_) std::fprintf(stderr, "the DICOM control did not start: %s\n", control_.Server().LastError().c_str());
  }
  ~TArchive() {
    control_.Stop();
    importer_.reset();
    AccessLog().SetDatabase(nullptr);
  }
  bool Started() const { return started_; }
  int Port() { return control_.Server().BoundPort(); }
  // The group commit of the instance rows (and their parents) so far.
  TCustomLocalDatabase::TGroupCommitStats Commits() { return db_->LocalDB().GroupCommitStats(); }
  // Pages the database wrote since it was opened, and its page size.
  int64_t PageWrites() {
    return dbtest::MonitoredCount(db_->LocalDB().Pool(),
                                  "select mon$page_writes from mon$io_stats where mon$stat_group = 0");
  }
  int64_t PageSize() { return dbtest::MonitoredCount(db_->LocalDB().Pool(), "select mon$page_size from mon$database"); }
  int Instances() {
    auto rows = db_->SelectDatasets("select count(*) as n from dicominstan", {}, 1);
    return static_cast<int>(rows->GetItem(0).FieldByName("n")->GetAsInteger());
  }

 private:
  dbtest::TFreshDatabase file_{/*forcedWrites=*/true};  // as a production database is created
  std::unique_ptr<TDBInterface> db_;
  TStorageControler storage_;
  TDicomControl control_;
  std::unique_ptr<TFastStorageImporter> importer_;
  bool started_ = false;
};

// storescu runs on the input folders at once (one association each); the wall
// time in seconds, or a negative value when a run failed.
// Writes the kernel still holds from earlier steps (the generated input, the
// previous run's files) go to disk first, so they do not slow down the syncs
// of the run being timed.
void FlushEarlierWrites() { ::sync(); }

double TimedSend(const std::string& calledAE, int port, const std::vector<std::string>& folders,
                 std::chrono::steady_clock::time_point* started = nullptr) {
  FlushEarlierWrites();
  std::vector<testkit::TCommandResult> results(folders.size());
  std::vector<std::thread> runs;
  auto start = std::chrono::steady_clock::now();
  if (started) *started = start;
  for (size_t i = 0; i < folders.size(); ++i)
    runs.emplace_back([&, i] {
      results[i] = testkit::RunCommand("TCP_NODELAY=1 storescu -aet STORESCU -aec " + calledAE +
                                       " +sd +r 127.0.0.1 " + std::to_string(port) + " " + Q(folders[i]) + " 2>&1");
    });
  for (auto& r : runs) r.join();
  double seconds = Seconds(std::chrono::steady_clock::now() - start);
  for (const auto& r : results)
    if (r.exitCode != 0) {
      std::fprintf(stderr, "storescu to %s failed (exit %d):\n%s\n", calledAE.c_str(), r.exitCode,
                   r.output.substr(0, 2000).c_str());
      return -1;
    }
  return seconds;
}

// A file store in an empty folder, as the storage road writes images.
class TBareFileStore {
 public:
  explicit TBareFileStore(const std::string& dir) {
    testkit::RunCommand("rm -rf " + Q(dir) + " && mkdir -p " + Q(dir));
    storagetest::AddDiskStore(storage_, dir);
    url_ = storage_.BuildURL("series/");
  }
  // One image stored durably, hashed on the way.
  bool Store(const std::string& bytes, const std::string& name) {
    TDigest digest(TDigest::TAlgorithm::SHA256);
    digest.Update(bytes.data(), bytes.size());
    std::istringstream in(bytes);
    if (!storage_.StoreStream(in, url_, name)) return false;
    digest.Final();
    return true;
  }

 private:
  TStorageControler storage_;
  std::string url_;
};

// The durable file store alone: every image written as the storage road writes
// it (hashed on the way), one after the other.
double TimedFileStore(const std::string& dir, const std::vector<std::string>& files) {
  TBareFileStore store(dir);
  FlushEarlierWrites();
  std::chrono::steady_clock::duration total{};
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string bytes = testkit::ReadFile(files[i]);  // not timed
    auto start = std::chrono::steady_clock::now();
    if (!store.Store(bytes, std::to_string(i) + ".dcm")) return -1;
    total += std::chrono::steady_clock::now() - start;
  }
  return Seconds(total);
}

// The disk's floor of one stored image: the file store's write of each image and,
// beside it on a second thread, `pages` synchronous writes of pageSize bytes into a
// scratch file (opened O_DSYNC, as the database writes its pages with forced writes),
// each at another page. Gives the seconds of both side by side and of the page writes
// alone, or false when a write failed.
bool TimedDiskFloor(const std::string& dir, const std::vector<std::string>& files, int pages, int64_t pageSize,
                    double& sideBySide, double& pagesAlone) {
  TBareFileStore store(dir + "/files");
  const std::string scratch = dir + "/pages";
  const int fd = ::open(scratch.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_DSYNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  constexpr int kScratchPages = 1024;
  const std::string page(static_cast<size_t>(pageSize), '\x5a');
  int next = 0;
  auto writePages = [&] {
    bool written = true;
    for (int p = 0; p < pages; ++p, next = (next + 37) % kScratchPages)
      written &= ::pwrite(fd, page.data(), page.size(), static_cast<off_t>(next) * pageSize) ==
                 static_cast<ssize_t>(page.size());
    return written;
  };
  bool ok = true;
  for (int p = 0; p < kScratchPages; ++p)
    ok &= ::pwrite(fd, page.data(), page.size(), static_cast<off_t>(p) * pageSize) ==
          static_cast<ssize_t>(page.size());
  FlushEarlierWrites();
  std::chrono::steady_clock::duration both{}, alone{};
  for (size_t i = 0; i < files.size() && ok; ++i) {
    const std::string bytes = testkit::ReadFile(files[i]);  // not timed
    auto start = std::chrono::steady_clock::now();
    bool pagesWritten = false;
    std::thread database([&] { pagesWritten = writePages(); });
    ok &= store.Store(bytes, std::to_string(i) + ".dcm");
    database.join();
    both += std::chrono::steady_clock::now() - start;
    start = std::chrono::steady_clock::now();
    ok &= pagesWritten && writePages();
    alone += std::chrono::steady_clock::now() - start;
  }
  ::close(fd);
  sideBySide = Seconds(both);
  pagesAlone = Seconds(alone);
  return ok;
}

// storescp over the same folders into an empty folder: the wall time, or a
// negative value when the run failed or did not store every image.
double TimedStorescp(const testkit::TTempDir& work, const std::vector<std::string>& folders) {
  testkit::RunCommand("rm -rf " + Q(work / "scp") + " && mkdir -p " + Q(work / "scp"));
  testing::TDcmtkPeer scp({"storescp", "-aet", "STORESCP", "-od", work / "scp", "{port}"}, work / "storescp.log");
  if (!scp.Ready()) {
    std::fprintf(stderr, "storescp did not start\n");
    return -1;
  }
  const double seconds = TimedSend("STORESCP", scp.Port(), folders);
  if (seconds < 0) return -1;
  const int received = retrievetest::CountFiles(work / "scp");
  if (received != kInstances) {
    std::fprintf(stderr, "storescp stored %d of %d instances\n", received, kInstances);
    return -1;
  }
  return seconds;
}

void PrintComparison(const char* what, double ours, double theirs) {
  std::printf("C-STORE of %d images (%d KiB each) over %s: DICOM control %.2f s (%.0f instances/s), storescp "
              "%.2f s (%.0f instances/s), ratio control/storescp %.2f\n",
              kInstances, kImageSize * kImageSize * 2 / 1024, what, ours, kInstances / ours, theirs,
              kInstances / theirs, theirs / ours);
  std::fflush(stdout);
}

// Fast storage over one association: the acknowledgement rate beside storescp's,
// then the time from the start of the send until the importer has indexed every image.
int RunFastStorage(const testkit::TTempDir& work, const std::vector<std::string>& all) {
  constexpr int kIndexTimeoutMs = 600000;
  double ours = 0, indexed = 0;
  {
    TArchive archive(work / "store", /*fastStorage=*/true);
    if (!archive.Started()) return 1;
    std::chrono::steady_clock::time_point start;
    ours = TimedSend("VEXO", archive.Port(), all, &start);
    if (ours < 0) return 1;
    if (!testkit::WaitUntil([&] { return archive.Instances() == kInstances; }, kIndexTimeoutMs)) {
      std::fprintf(stderr, "the importer indexed %d of %d instances\n", archive.Instances(), kInstances);
      return 1;
    }
    indexed = Seconds(std::chrono::steady_clock::now() - start);
  }
  const double theirs = TimedStorescp(work, all);
  if (theirs < 0) return 1;
  PrintComparison("one association with fast storage (answered once spooled)", ours, theirs);
  std::printf("Fast storage: the importer had indexed all %d images %.2f s after the send began (%.2f s after its "
              "end)\n",
              kInstances, indexed, indexed - ours);
  std::fflush(stdout);
  return 0;
}

// A send to a new archive: its wall time, the group commit's figures, the database's
// page writes meanwhile and its page size.
struct TControlRun {
  double seconds = 0;
  TCustomLocalDatabase::TGroupCommitStats commits;
  int64_t pageWrites = 0;
  int64_t pageSize = 0;
};

// The folders sent at once to a new archive in dir, which must then hold expected
// instances; false (told on stderr) when not.
bool SendToControl(const std::string& dir, const std::vector<std::string>& folders, int expected, TControlRun& run) {
  TArchive archive(dir);
  if (!archive.Started()) return false;
  const int64_t pagesBefore = archive.PageWrites();
  run.seconds = TimedSend("VEXO", archive.Port(), folders);
  if (run.seconds < 0) return false;
  run.pageWrites = archive.PageWrites() - pagesBefore;
  if (archive.Instances() != expected) {
    std::fprintf(stderr, "the control stored %d of %d instances\n", archive.Instances(), expected);
    return false;
  }
  run.commits = archive.Commits();
  run.pageSize = archive.PageSize();
  return true;
}

void PrintGroupCommit(const std::string& over, const TControlRun& run, int objects, const char* object) {
  // The commits alone, back to back, bound the rate whatever overlaps them: their page
  // writes are synchronous and the engine makes them one after another.
  const double commits = run.commits.commitSeconds;
  std::printf("Group commit over %s: %lld row inserts in %lld commits (%lld inserts shared their commit), "
              "%.2f s of the %.2f s writing and committing, %.2f s of it in the commits alone (back to back at "
              "most %.0f %ss/s); the database wrote %lld pages (%.1f per %s)\n",
              over.c_str(), static_cast<long long>(run.commits.inserts), static_cast<long long>(run.commits.commits),
              static_cast<long long>(run.commits.shared), run.commits.seconds, run.seconds, commits,
              commits > 0 ? objects / commits : 0.0, object, static_cast<long long>(run.pageWrites),
              static_cast<double>(run.pageWrites) / objects, object);
  std::fflush(stdout);
}

// The small objects: study s (0-based) of N/10 holds series 1 and 2 of 5 instances
// each, its own patient; the studies go round the four associations' folders, one
// folder per study (storescu sends a folder's files before the next folder's).
constexpr int kSmallSize = 64;
constexpr int kSmallPerStudy = 10;

std::unique_ptr<TMemoryStream> MakeSmallObject(int study, int series, int n) {
  const std::string studyUID = "1.2.826.0.1.3680043.2.1143.98." + std::to_string(study + 1);
  const std::string seriesUID = studyUID + "." + std::to_string(series);
  const std::string sop = seriesUID + "." + std::to_string(n);
  TFileDicomDataset ds;
  ds.AddNewElement(tagSOPClassUID)->AddString(retrievetest::kCTImageStorage);
  ds.AddNewElement(tagSOPInstanceUID)->AddString(sop);
  ds.AddNewElement(tagPatientName)->AddString("SMALL^" + std::to_string(study + 1));
  ds.AddNewElement(tagPatientID)->AddString("SMALL" + std::to_string(study + 1));
  ds.AddNewElement(tagPatientBirthDate)->AddDateTime(EncodeDate(1950 + study % 50, 1 + study % 12, 1 + study % 28));
  ds.AddNewElement(tagPatientSex)->AddString(study % 2 ? "F" : "M");
  ds.AddNewElement(tagStudyInstanceUID)->AddString(studyUID);
  ds.AddNewElement(tagStudyID)->AddString(std::to_string(study + 1));
  ds.AddNewElement(tagAccessionNumber)->AddString("ACC" + std::to_string(study + 1));
  ds.AddNewElement(tagStudyDate)->AddDateTime(EncodeDate(2024, 1, 2));
  ds.AddNewElement(tagStudyDescription)->AddString("SMALL OBJECTS");
  ds.AddNewElement(tagSeriesInstanceUID)->AddString(seriesUID);
  ds.AddNewElement(tagSeriesNumber)->AddInteger(series);
  ds.AddNewElement(tagModality)->AddString("CT");
  ds.AddNewElement(tagInstanceNumber)->AddInteger(n);
  retrievetest::AddCTPixels(ds, kSmallSize);
  auto out = std::make_unique<TMemoryStream>();
  ds.SaveToStreamAs(*out, retrievetest::kCTImageStorage, sop, TExplicitVRLittleEndian);
  out->SetPosition(0);
  return out;
}

// The four folders of the N small objects, generated unless the cache holds them.
std::vector<std::string> SmallObjects(int count, int64_t& bytes) {
  const char* cache = getenv("VEXO_STORE_BENCH_CACHE");
  const std::string root = std::string(cache && *cache ? cache : "/tmp/vexo-store-bench-small") + "/" +
                           std::to_string(count);
  std::vector<std::string> folders;
  for (int p = 0; p < kParallel; ++p) folders.push_back(root + "/" + std::to_string(p));
  const std::string complete = root + "/complete";
  bytes = 0;
  if (::access(complete.c_str(), F_OK) == 0) {
    bytes = std::stoll(testkit::ReadFile(complete));
    return folders;
  }
  testkit::RunCommand("rm -rf " + Q(root));
  const auto start = std::chrono::steady_clock::now();
  const int studies = count / kSmallPerStudy;
  for (int s = 0; s < studies; ++s) {
    const std::string dir = folders[s % kParallel] + "/s" + std::to_string(s + 1);
    testkit::RunCommand("mkdir -p " + Q(dir));
    for (int i = 0; i < kSmallPerStudy; ++i) {
      auto object = MakeSmallObject(s, 1 + i / (kSmallPerStudy / 2), 1 + i % (kSmallPerStudy / 2));
      bytes += object->GetSize();
      testkit::WriteFile(dir + "/" + std::to_string(i + 1) + ".dcm",
                         std::string(reinterpret_cast<const char*>(object->Memory()), object->GetSize()));
    }
  }
  testkit::WriteFile(complete, std::to_string(bytes));
  std::printf("Generated %d small objects into %s in %.1f s\n", count, root.c_str(),
              Seconds(std::chrono::steady_clock::now() - start));
  std::fflush(stdout);  // before Orthanc's fork, whose child would write the buffer again
  return folders;
}

// Orthanc's count of stored instances, -1 when it does not answer.
int OrthancInstances(benchkit::TBenchClient& client, const std::string& base) {
  std::string body;
  if (client.Request(base + "statistics", body) != 200) return -1;
  const size_t at = body.find("\"CountInstances\"");
  if (at == std::string::npos) return -1;
  return std::atoi(body.c_str() + body.find(':', at) + 1);
}

// Orthanc in a new folder over the same folders: the wall time, or a negative value
// when the run failed or Orthanc does not hold the expected instances.
double TimedOrthanc(const testkit::TTempDir& work, const std::vector<std::string>& folders, int expected) {
  double seconds = -1;
  {
    benchkit::TOrthanc orthanc;
    if (!orthanc.Start(work / "orthanc-run")) return -1;
    seconds = TimedSend("ORTHANC", orthanc.DicomPort(), folders);
    benchkit::TBenchClient client;
    const int stored = seconds < 0 ? expected : OrthancInstances(client, orthanc.Base());
    if (stored != expected) {
      std::fprintf(stderr, "Orthanc stored %d of %d instances\n", stored, expected);
      seconds = -1;
    }
  }
  testkit::RunCommand("rm -rf " + Q(work / "orthanc-run"));
  return seconds;
}

// The small objects over four associations into a control with fast storage: the time
// of the send (every object acknowledged once spooled) and, from the send's start, until
// the database holds all of them, with the group commit's figures until then; false
// (told on stderr) when the importer did not index them all.
bool SendToFastControl(const std::string& dir, const std::vector<std::string>& folders, int expected,
                       TControlRun& run, double& indexed) {
  constexpr double kIndexTimeoutMs = 1800000;
  TArchive archive(dir, /*fastStorage=*/true);
  if (!archive.Started()) return false;
  const int64_t pagesBefore = archive.PageWrites();
  std::chrono::steady_clock::time_point start;
  run.seconds = TimedSend("VEXO", archive.Port(), folders, &start);
  if (run.seconds < 0) return false;
  // Polled seldom: a count over all rows reads the whole table.
  while (archive.Instances() != expected) {
    if (Seconds(std::chrono::steady_clock::now() - start) * 1000 > kIndexTimeoutMs) {
      std::fprintf(stderr, "the importer indexed %d of %d objects\n", archive.Instances(), expected);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  indexed = Seconds(std::chrono::steady_clock::now() - start);
  run.pageWrites = archive.PageWrites() - pagesBefore;
  run.commits = archive.Commits();
  run.pageSize = archive.PageSize();
  return true;
}

// The small objects over four associations into the control and into Orthanc.
int RunSmall(const testkit::TTempDir& work, int count, bool fastStorage) {
  if (count < kSmallPerStudy || count % kSmallPerStudy != 0) {
    std::fprintf(stderr, "the number of small objects must be a multiple of %d\n", kSmallPerStudy);
    return 1;
  }
  if (!testkit::CommandExists("Orthanc")) {
    std::fprintf(stderr, "Orthanc missing\n");
    return 1;
  }
  int64_t bytes = 0;
  const std::vector<std::string> folders = SmallObjects(count, bytes);
  TControlRun ours;
  double indexed = 0;
  if (fastStorage ? !SendToFastControl(work / "store", folders, count, ours, indexed)
                  : !SendToControl(work / "store", folders, count, ours))
    return 1;
  testkit::RunCommand("rm -rf " + Q(work / "store"));
  const double theirs = TimedOrthanc(work, folders, count);
  if (theirs < 0) return 1;
  if (fastStorage) {
    std::printf("C-STORE of %d small objects (64 x 64 CT, %.1f KB average; %d studies of 2 series, one patient "
                "each) over four associations with fast storage: all acknowledged after %.2f s (%.0f objects/s, "
                "ratio control/Orthanc %.2f), all in the database %.2f s after the send began (%.0f objects/s, ratio "
                "control/Orthanc %.2f); Orthanc %.2f s (%.0f objects/s)\n",
                count, static_cast<double>(bytes) / count / 1000, count / kSmallPerStudy, ours.seconds,
                count / ours.seconds, theirs / ours.seconds, indexed, count / indexed, theirs / indexed, theirs,
                count / theirs);
    ours.seconds = indexed;
    PrintGroupCommit("four associations with fast storage, until all were indexed", ours, count, "object");
    return 0;
  }
  std::printf("C-STORE of %d small objects (64 x 64 CT, %.1f KB average; %d studies of 2 series, one patient each) "
              "over four associations: DICOM control %.2f s (%.0f objects/s), Orthanc %.2f s (%.0f objects/s), "
              "ratio control/Orthanc %.2f\n",
              count, static_cast<double>(bytes) / count / 1000, count / kSmallPerStudy, ours.seconds,
              count / ours.seconds, theirs, count / theirs, theirs / ours.seconds);
  PrintGroupCommit("four associations", ours, count, "object");
  return 0;
}

int Run(const std::set<std::string>& runs, int smallCount, bool smallFast) {
  for (const char* tool : {"storescu", "storescp"})
    if (!testkit::CommandExists(tool)) {
      std::fprintf(stderr, "%s missing\n", tool);
      return 1;
    }
  testkit::TTempDir work;
  testkit::RunCommand("mkdir -p " + Q(work / "lock") + " " + Q(work / "tmp") + " " + Q(work / "in"));
  setenv("FIREBIRD_LOCK", (work / "lock").c_str(), 1);
  setenv("FIREBIRD_TMP", (work / "tmp").c_str(), 1);
  if (runs.empty()) return RunSmall(work, smallCount, smallFast);

  // The images, in four folders of 250 (one folder per parallel association).
  std::vector<std::string> parts;
  for (int p = 0; p < kParallel; ++p) {
    parts.push_back(work / ("in/" + std::to_string(p)));
    testkit::RunCommand("mkdir -p " + Q(parts.back()));
  }
  for (int i = 1; i <= kInstances; ++i) {
    auto object = retrievetest::MakeCTObject(kStudy, i, kImageSize);
    testkit::WriteFile(parts[i % kParallel] + "/" + std::to_string(i) + ".dcm",
                       std::string(reinterpret_cast<const char*>(object->Memory()), object->GetSize()));
  }
  const std::vector<std::string> all = {work / "in"};

  struct TResult {
    const char* run;
    const char* name;
    std::vector<std::string> folders;
  };
  const TResult results[] = {{"one", "one association", all}, {"four", "four associations", parts}};
  int onePages = 0;  // page writes per image over one association, when that run ran
  int64_t pageSize = 0;
  for (const TResult& r : results) {
    if (!runs.count(r.run)) continue;
    TControlRun ours;
    if (!SendToControl(work / "store", r.folders, kInstances, ours)) return 1;
    if (std::string(r.run) == "one") {
      onePages = static_cast<int>(std::lround(static_cast<double>(ours.pageWrites) / kInstances));
      pageSize = ours.pageSize;
    }
    const double theirs = TimedStorescp(work, r.folders);
    if (theirs < 0) return 1;
    PrintComparison(r.name, ours.seconds, theirs);
    if (testkit::CommandExists("Orthanc")) {  // beside Orthanc too, where it is installed
      const double orthanc = TimedOrthanc(work, r.folders, kInstances);
      if (orthanc < 0) return 1;
      std::printf("The same %d images over %s into Orthanc: %.2f s (%.0f instances/s), ratio control/Orthanc %.2f\n",
                  kInstances, r.name, orthanc, kInstances / orthanc, orthanc / ours.seconds);
    }
    PrintGroupCommit(r.name, ours, kInstances, "image");
  }
  if (runs.count("fast") && RunFastStorage(work, all) != 0) return 1;
  if (smallCount > 0 && RunSmall(work, smallCount, smallFast) != 0) return 1;
  if (!runs.count("files")) return 0;
  std::vector<std::string> files;
  for (int i = 1; i <= kInstances; ++i) files.push_back(parts[i % kParallel] + "/" + std::to_string(i) + ".dcm");
  if (onePages > 0) {
    double both = 0, pagesAlone = 0;
    if (!TimedDiskFloor(work / "floor", files, onePages, pageSize, both, pagesAlone)) {
      std::fprintf(stderr, "the disk floor's writes failed\n");
      return 1;
    }
    std::printf("Disk floor of one image: the file store's write beside %d synchronous %lld-byte page writes (as one "
                "image cost over one association) %.2f ms; those page writes alone %.2f ms\n",
                onePages, static_cast<long long>(pageSize), both * 1000 / kInstances, pagesAlone * 1000 / kInstances);
  }
  const double alone = TimedFileStore(work / "files", files);
  if (alone < 0) {
    std::fprintf(stderr, "the file store failed\n");
    return 1;
  }
  std::printf("Durable file store alone (no network, no database): %d images in %.2f s (%.0f images/s, %.2f ms each)\n",
              kInstances, alone, kInstances / alone, alone * 1000 / kInstances);
  return 0;
}

}  // namespace
}  // namespace vexo

int main(int argc, char** argv) {
  const std::set<std::string> known = {"one", "four", "fast", "files"};
  std::set<std::string> runs;
  int smallCount = 0;
  bool smallFast = false;
  for (int i = 1; i < argc; ++i) {
    std::string r = argv[i];
    if (r.rfind("small-fast", 0) == 0) {
      smallFast = true;
      r.erase(5, 5);  // "small" or "small=N"
    }
    if (r == "small" || r.rfind("small=", 0) == 0) {
      smallCount = r == "small" ? 100000 : std::atoi(r.c_str() + 6);
      if (smallCount <= 0) smallCount = -1;
    } else if (known.count(r)) {
      runs.insert(r);
    } else {
      smallCount = -1;
    }
    if (smallCount < 0) {
      std::fprintf(stderr, "usage: %s [one] [four] [fast] [files] [small[=N] | small-fast[=N]]\n", argv[0]);
      return 2;
    }
  }
  if (runs.empty() && smallCount == 0) runs = known;
  return vexo::Run(runs, smallCount, smallFast);
}
