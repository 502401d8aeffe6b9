// WADO-URI throughput beside Orthanc. The same 1,000 CT images (512 x 512, 12 bits)
// are stored in this server (object saver, Firebird database, disk store) and in
// Orthanc (POST /instances). Then each image is fetched once, one request after
// another over one keep-alive connection: from "/pacs/wado?requestType=WADO&..."
// with a logged-in session (JPEG at quality 90, the decoded image cache in use),
// and from Orthanc's /instances/{id}/preview with "Accept: image/jpeg". Both
// servers run on 127.0.0.1 in this machine. Prints images per second and the
// ratio Orthanc time / our time (above 1: we are faster).
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "db/AccessLog.h"
#include "dicom/Stream.h"
#include "imaging/DataCache.h"
#include "server/base/StorageControler.h"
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

int kImages = 1000;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

size_t CollectBody(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// One keep-alive connection for a series of requests.
class TBenchClient {
 public:
  TBenchClient() : curl_(curl_easy_init()) {}
  ~TBenchClient() {
    if (headers_ != nullptr) curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  void AddHeader(const std::string& line) { headers_ = curl_slist_append(headers_, line.c_str()); }
  // The status; the body into body.
  long Request(const std::string& url, std::string& body, const std::string* postBody = nullptr,
               std::string* contentType = nullptr) {
    body.clear();
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, CollectBody);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    if (postBody != nullptr) {
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, postBody->data());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postBody->size()));
    } else {
      curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
    }
    if (curl_easy_perform(curl_) != CURLE_OK) return -1;
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    if (contentType != nullptr) {
      char* type = nullptr;
      curl_easy_getinfo(curl_, CURLINFO_CONTENT_TYPE, &type);
      *contentType = type != nullptr ? type : "";
    }
    return status;
  }

 private:
  CURL* curl_;
  curl_slist* headers_ = nullptr;
};

int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t length = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  close(fd);
  return ntohs(a.sin_port);
}

// The value of "name" : "value" (or "name": "value") in a JSON text.
std::string JsonValue(const std::string& body, const std::string& name) {
  size_t at = body.find("\"" + name + "\"");
  if (at == std::string::npos) return "";
  at = body.find('"', body.find(':', at) + 1);
  return at == std::string::npos ? "" : body.substr(at + 1, body.find('"', at + 1) - at - 1);
}

struct TOrthanc {
  pid_t pid = -1;
  ~TOrthanc() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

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
  std::vector<std::string> uids;
  {
    TSaveDicomData saver(*db, storage);
    saver.SetServerAETitle("VEXO");
    for (int i = 0; i < kImages; ++i) {
      const std::string file = work / ("files/" + std::to_string(i) + ".dcm");
      TMemoryStream object;
      const std::string bytes = testkit::ReadFile(file);
      object.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
      object.SetPosition(0);
      if (saver.SaveDicomFileData(object, "MODALITY") != DSSuccess) {
        std::fprintf(stderr, "storing image %d failed\n", i);
        return 1;
      }
      uids.push_back(saver.SOPInstanceUID());
    }
  }
  dbtest::AddPersonAccount(*db, "bench", {"web_access", "pacs_fullread"});
  auto cache = std::make_shared<TDataCache>();
  cache->SetStorageControler(&storage);
  SetGlobalDataCache(cache);
  TNewSessionCache sessions;
  RegisterRESTFamily(sessions);
  RegisterPACSFamily();
  PacsExtensions().RegisterChild("wado", {}, [](TPacsHtmlObject&) { return std::make_unique<TWadoHtmlObject>(); });
  AccessLog().SetDatabase(db.get());
  TWebServer server;
  server.SetBind("127.0.0.1");
  server.SetPort("0");
  server.SetDB(db.get());
  server.SetDataDir(work / "data");
  server.SetSessionCache(&sessions);
  server.SetStorageControler(&storage);
  if (!server.StartServer()) {
    std::fprintf(stderr, "web server: %s\n", server.LastError().c_str());
    return 1;
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(server.BoundPort()) + "/";
  TBenchClient ours;
  std::string body;
  ours.Request(base + "rest/json/login?loginname=bench&passwd=pw-bench", body);
  const std::string session = JsonValue(body, "vexoserverid");
  if (session.size() != 40) {
    std::fprintf(stderr, "login failed: %s\n", body.c_str());
    return 1;
  }
  ours.AddHeader("Cookie: vexoserverid=" + session);
  std::vector<std::string> wadoUrls;
  for (const std::string& uid : uids)
    wadoUrls.push_back(base + "pacs/wado?requestType=WADO&studyUID=1.2.826.0.1.3680043.2.1125.77.1&seriesUID="
                       "1.2.826.0.1.3680043.2.1125.77.1.1&objectUID=" + uid);

  // ---- Orthanc
  const int httpPort = FreeLoopbackPort();
  const int dicomPort = FreeLoopbackPort();
  const std::string config = work / "orthanc.json";
  testkit::WriteFile(config, "{\"Name\": \"bench\", \"StorageDirectory\": \"" + std::string(work / "orthanc") +
                                 "\", \"IndexDirectory\": \"" + std::string(work / "orthanc") +
                                 "\", \"HttpPort\": " + std::to_string(httpPort) +
                                 ", \"DicomPort\": " + std::to_string(dicomPort) +
                                 ", \"RemoteAccessAllowed\": false, \"AuthenticationEnabled\": false, "
                                 "\"Plugins\": [], \"StorageCompression\": false}\n");
  TOrthanc orthanc;
  orthanc.pid = fork();
  if (orthanc.pid == 0) {
    const std::string log = work / "orthanc.log";
    freopen(log.c_str(), "w", stdout);
    freopen(log.c_str(), "a", stderr);
    execlp("Orthanc", "Orthanc", config.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const std::string orthancBase = "http://127.0.0.1:" + std::to_string(httpPort) + "/";
  TBenchClient theirs;
  if (!testkit::WaitUntil([&] { return theirs.Request(orthancBase + "system", body) == 200; },
                          60000)) {
    std::fprintf(stderr, "Orthanc did not start: %s\n", testkit::ReadFile(work / "orthanc.log").c_str());
    return 1;
  }
  std::vector<std::string> previewUrls;
  for (int i = 0; i < kImages; ++i) {
    const std::string bytes = testkit::ReadFile(work / ("files/" + std::to_string(i) + ".dcm"));
    if (theirs.Request(orthancBase + "instances", body, &bytes) != 200) {
      std::fprintf(stderr, "Orthanc refused image %d: %s\n", i, body.c_str());
      return 1;
    }
    previewUrls.push_back(orthancBase + "instances/" + JsonValue(body, "ID") + "/preview");
  }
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
