// WADO-URI throughput beside Orthanc. The same 1,000 CT images (512 x 512, 12 bits)
// are stored in this server (object saver, Firebird database, disk store) and in
// Orthanc (POST /instances). Then each image is fetched once, one request after
// another over one keep-alive connection: from "/pacs/wado?requestType=WADO&..."
// with a logged-in session (JPEG at quality 90, the decoded image cache in use),
// and from Orthanc's /instances/{id}/preview with "Accept: image/jpeg". Both
// servers run on 127.0.0.1 in this machine. Prints images per second and the
// ratio Orthanc time / our time (above 1: we are faster).
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/OrthancBench.h"
#include "db/AccessLog.h"
#include "dicom/Stream.h"
#include "imaging/DataCache.h"
#include "base/StorageControler.h"
#include "session/SessionCache.h"
#include "storage/DiskFileStore.h"
#include "storage/SaveDicomData.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/imaging/NoisyCTImages.h"
#include "testkit/rest/RESTServiceFixture.h"
#include "web/WebServer.h"
#include "web/pacs/PacsHtmlObject.h"
#include "web/rest/RESTHtmlObject.h"
#include "web/rest/WadoHtmlObject.h"

namespace vexo {
namespace {

using benchkit::JsonValue;
using benchkit::Seconds;
using benchkit::TBenchClient;

int kImages = 1000;

double FetchAll(TBenchClient& client, const std::vector<std::string>& urls, const char* what, const char* wantedType) {
  std::string body, type;
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& url : urls) {
    const long status = client.Request(url, body, nullptr, &type);
    if (status != 200 || body.size() < 2 || static_cast<uint8_t>(body[0]) != 0xFF ||
        type.rfind(wantedType, 0) != 0) {
      std::fprintf(stderr, "%s: %s answered %ld (%s, %zu bytes)\n", what, url.c_str(), status, type.c_str(),
                   body.size());
      return -1;
    }
  }
  return Seconds(std::chrono::steady_clock::now() - start);
}

int Run() {
  if (!testkit::CommandExists("Orthanc")) {
    std::fprintf(stderr, "Orthanc missing (Debian package orthanc)\n");
    return 1;
  }
  testkit::TTempDir work;
  testkit::RunCommand("mkdir -p " + testkit::ShellQuote(work / "files") + " " + testkit::ShellQuote(work / "store") +
                      " " + testkit::ShellQuote(work / "orthanc") + " " + testkit::ShellQuote(work / "data"));
  testdata::WriteNoisyCTImages(work / "files", kImages);

  // ---- this server
  dbtest::TFreshDatabase fresh;
  auto db = dbtest::OpenFacade(fresh.path);
  TStorageControler storage;
  resttest::AddDiskStore(storage, work / "store");
  std::vector<std::string> files, uids;
  for (int i = 0; i < kImages; ++i) files.push_back(work / ("files/" + std::to_string(i) + ".dcm"));
  if (!benchkit::SaveFiles(*db, storage, files, uids)) return 1;
  dbtest::AddPersonAccount(*db, "bench", {"web_access", "pacs_fullread"});
  auto cache = std::make_shared<TDataCache>();
  cache->SetStorageControler(&storage);
  // The capacity a server gives its cache at start-up with the default setting
  // "Dicom/MaxImageCacheSize" (512 MiB).
  cache->SetMaxImageCacheSize(int64_t{512} * 1048576);
  SetGlobalDataCache(cache);
  TNewSessionCache sessions;
  RegisterRESTFamily(sessions);
  RegisterPACSFamily();
  PacsExtensions().RegisterChild("wado", {}, [](TPacsHtmlObject&) { return std::make_unique<TWadoHtmlObject>(); });
  TWebServer server;
  const std::string base = benchkit::StartWebServer(server, *db, storage, sessions, work / "data");
  if (base.empty()) return 1;
  TBenchClient ours;
  if (!benchkit::LogIn(ours, base, "bench")) return 1;
  std::vector<std::string> wadoUrls;
  for (const std::string& uid : uids)
    wadoUrls.push_back(base + "pacs/wado?requestType=WADO&studyUID=1.2.826.0.1.3680043.2.1125.77.1&seriesUID="
                       "1.2.826.0.1.3680043.2.1125.77.1.1&objectUID=" + uid);

  // ---- Orthanc
  benchkit::TOrthanc orthanc;
  if (!orthanc.Start(work.Path())) return 1;
  const std::string orthancBase = orthanc.Base();
  TBenchClient theirs;
  std::vector<std::string> ids, previewUrls;
  if (!benchkit::PostToOrthanc(theirs, orthancBase, files, ids)) return 1;
  for (const std::string& id : ids) previewUrls.push_back(orthancBase + "instances/" + id + "/preview");
  theirs.AddHeader("Accept: image/jpeg");

  const double ourTime = FetchAll(ours, wadoUrls, "WADO", "image/jpeg");
  const double theirTime = FetchAll(theirs, previewUrls, "Orthanc preview", "image/jpeg");
  server.StopServer();
  AccessLog().SetDatabase(nullptr);
  SetGlobalDataCache(nullptr);
  if (ourTime < 0 || theirTime < 0) return 1;
  std::printf("JPEG of %d CT images (512 x 512), one keep-alive connection: WADO-URI %.2f s (%.0f images/s), "
              "Orthanc preview %.2f s (%.0f images/s), ratio %.2f\n",
              kImages, ourTime, kImages / ourTime, theirTime, kImages / theirTime, theirTime / ourTime);
  return 0;
}

}  // namespace
}  // namespace vexo

int main(int argc, char** argv) {
  if (argc > 1) vexo::kImages = std::max(1, std::atoi(argv[1]));
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const int result = vexo::Run();
  curl_global_cleanup();
  return result;
}
