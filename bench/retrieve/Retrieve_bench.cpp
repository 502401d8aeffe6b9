// C-MOVE of one study of 1,000 CT instances (256 x 256, 16 bit) from the DICOM
// control to a storescp, and of the same stored files served by dcmqrscp to
// the same storescp. Each side moves the study three times, alternating; the
// best time of each and the ratio are printed. Every move must deliver all
// 1,000 files, else the run reports an error.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "db/AccessLog.h"
#include "testkit/db/FacadeTestSupport.h"
#include "dicomctl/DicomControl.h"
#include "testkit/dicomctl/RetrieveTestSupport.h"
#include "testkit/dicomnet/DcmtkPeer.h"
#include "base/StorageControler.h"
#include "base/StrUtils.h"
#include "testkit/TestKit.h"
#include "testkit/db/DbTestSupport.h"
#include "testkit/storage/DiskStore.h"

namespace vexo {
namespace {

constexpr int kInstances = 1000;
constexpr int kImageSize = 256;
constexpr int kRounds = 3;
constexpr const char* kStudy = "1.2.826.0.1.3680043.2.1143.99.1";

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One movescu run; the destination folder is emptied first and must hold every
// instance afterwards. Returns the wall time in seconds, or a negative value.
double TimedMove(const std::string& calledAE, int port, const std::string& destDir) {
  testkit::RunCommand("find " + testkit::ShellQuote(destDir) + " -type f -delete");
  auto start = std::chrono::steady_clock::now();
  auto r = testkit::RunCommand("TCP_NODELAY=1 movescu -S -aet MOVER -aec " + calledAE + " -aem DEST" +
                               " -k QueryRetrieveLevel=STUDY -k StudyInstanceUID=" + kStudy + " 127.0.0.1 " +
                               std::to_string(port) + " 2>&1");
  double seconds = Seconds(std::chrono::steady_clock::now() - start);
  int received = retrievetest::CountFiles(destDir);
  if (r.exitCode != 0 || received != kInstances) {
    std::fprintf(stderr, "move from %s: exit %d, %d files received\n%s\n", calledAE.c_str(), r.exitCode, received,
                 r.output.c_str());
    return -1;
  }
  return seconds;
}

int Run() {
  for (const char* tool : {"movescu", "storescp", "dcmqrscp", "dcmqridx"})
    if (!testkit::CommandExists(tool)) {
      std::fprintf(stderr, "%s missing\n", tool);
      return 1;
    }
  testkit::TTempDir work;
  testkit::RunCommand("mkdir -p " + testkit::ShellQuote(work / "store") + " " + testkit::ShellQuote(work / "dest") +
                      " " + testkit::ShellQuote(work / "qr"));
  dbtest::UseEngineFolders(work.Path());

  dbtest::TFreshDatabase file;
  auto db = dbtest::OpenFacade(file.path);
  AccessLog().SetDatabase(db.get());
  TStorageControler storage;
  storagetest::AddDiskStore(storage, work / "store");

  // The study, through the object saver.
  auto start = std::chrono::steady_clock::now();
  if (!retrievetest::StoreCTStudy(*db, storage, kStudy, kInstances, kImageSize)) {
    std::fprintf(stderr, "storing the study failed\n");
    return 1;
  }
  std::printf("stored %d instances of %d KiB in %.2f s\n", kInstances, kImageSize * kImageSize * 2 / 1024,
              Seconds(std::chrono::steady_clock::now() - start));

  // The destination, and the accounts: MOVER reads everything, DEST is the storescp.
  testing::TDcmtkPeer dest({"storescp", "-aet", "DEST", "-od", work / "dest", "{port}"}, work / "storescp.log");
  if (!dest.Ready()) {
    std::fprintf(stderr, "storescp did not start\n");
    return 1;
  }
  dbtest::InsertNode(*db, "MOVER", dbtest::InsertRole(*db, "readers", {"pacs_fullread"}));
  dbtest::InsertNode(*db, "DEST", "", dest.PortText());

  TDicomControl control;
  control.SetBind("127.0.0.1");
  control.SetPort("0");
  control.SetAETitle("VEXO");
  control.SetDB(db.get());
  control.SetStorageControler(&storage);
  if (!control.Start()) {
    std::fprintf(stderr, "the DICOM control did not start: %s\n", control.Server().LastError().c_str());
    return 1;
  }

  // dcmqrscp over the same files, indexed in place.
  const int qrPort = testing::FreeLoopbackPort();
  testkit::WriteFile(work / "dcmqrscp.cfg",
                     "NetworkTCPPort = " + std::to_string(qrPort) +
                         "\nMaxPDUSize = 16384\nMaxAssociations = 16\n"
                         "HostTable BEGIN\ndest = (DEST, 127.0.0.1, " + dest.PortText() +
                         ")\nmover = (MOVER, 127.0.0.1, 0)\nHostTable END\n"
                         "VendorTable BEGIN\nVendorTable END\n"
                         "AETable BEGIN\nQRSCP " + (work / "qr") + " RW (5000, 4096mb) ANY\nAETable END\n");
  auto index = testkit::RunCommand("find " + testkit::ShellQuote(work / "store") + " -name '*.dcm' -print0 | xargs -0 " +
                                   "dcmqridx " + testkit::ShellQuote(work / "qr") + " 2>&1");
  if (index.exitCode != 0) {
    std::fprintf(stderr, "dcmqridx failed: %s\n", index.output.c_str());
    return 1;
  }
  testing::TDcmtkPeer qr({"dcmqrscp", "-c", work / "dcmqrscp.cfg"}, work / "dcmqrscp.log", "", qrPort);
  if (!qr.Ready()) {
    std::fprintf(stderr, "dcmqrscp did not start\n");
    return 1;
  }

  std::vector<double> ours, theirs;
  for (int round = 0; round < kRounds; ++round) {
    double a = TimedMove("VEXO", control.Server().BoundPort(), work / "dest");
    double b = TimedMove("QRSCP", qrPort, work / "dest");
    if (a < 0 || b < 0) return 1;
    std::printf("round %d: DICOM control %.3f s, dcmqrscp %.3f s\n", round + 1, a, b);
    ours.push_back(a);
    theirs.push_back(b);
  }
  double bestOurs = *std::min_element(ours.begin(), ours.end());
  double bestTheirs = *std::min_element(theirs.begin(), theirs.end());
  std::printf("C-MOVE of %d instances to storescp (best of %d): DICOM control %.3f s (%.0f instances/s), "
              "dcmqrscp %.3f s (%.0f instances/s), ratio control/dcmqrscp %.2f\n",
              kInstances, kRounds, bestOurs, kInstances / bestOurs, bestTheirs, kInstances / bestTheirs,
              bestOurs / bestTheirs);
  control.Stop();
  AccessLog().SetDatabase(nullptr);
  return 0;
}

}  // namespace
}  // namespace vexo

int main() { return vexo::Run(); }
