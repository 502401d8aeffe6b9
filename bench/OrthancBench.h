#pragma once
// What the benches beside Debian's Orthanc share: a keep-alive HTTP client, a free
// loopback port, a JSON value by name, and an Orthanc process of their own on
// 127.0.0.1 (storage in a work folder, no authentication, TCP_NODELAY=1 as for
// the DCMTK tools), ended with the bench.
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "db/AccessLog.h"
#include "dicom/Stream.h"
#include "base/StorageControler.h"
#include "session/SessionCache.h"
#include "storage/SaveDicomData.h"
#include "testkit/TestKit.h"
#include "testkit/net/LoopbackPort.h"
#include "web/WebServer.h"

namespace vexo::benchkit {

inline double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

inline size_t CollectBody(char* data, size_t size, size_t count, void* target) {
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
  TBenchClient(const TBenchClient&) = delete;
  TBenchClient& operator=(const TBenchClient&) = delete;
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

using testing::FreeLoopbackPort;

// The value of "name" : "value" (or "name": "value") in a JSON text.
inline std::string JsonValue(const std::string& body, const std::string& name) {
  size_t at = body.find("\"" + name + "\"");
  if (at == std::string::npos) return "";
  at = body.find('"', body.find(':', at) + 1);
  return at == std::string::npos ? "" : body.substr(at + 1, body.find('"', at + 1) - at - 1);
}

// Debian's Orthanc on free loopback ports, its files below work/orthanc; extraConfig
// is added to its configuration object (e.g. "\"Plugins\": [...]"). Base() is its
// HTTP root once Start returned true.
class TOrthanc {
 public:
  ~TOrthanc() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Start(const std::string& work, const std::string& extraConfig = "\"Plugins\": []") {
    testkit::RunCommand("mkdir -p " + testkit::ShellQuote(work + "/orthanc"));
    const int httpPort = FreeLoopbackPort();
    const int dicomPort = FreeLoopbackPort();
    const std::string config = work + "/orthanc.json", log = work + "/orthanc.log";
    testkit::WriteFile(config, "{\"Name\": \"bench\", \"StorageDirectory\": \"" + work + "/orthanc" +
                                   "\", \"IndexDirectory\": \"" + work + "/orthanc" +
                                   "\", \"HttpPort\": " + std::to_string(httpPort) +
                                   ", \"DicomPort\": " + std::to_string(dicomPort) +
                                   ", \"RemoteAccessAllowed\": false, \"AuthenticationEnabled\": false, "
                                   "\"StorageCompression\": false, " + extraConfig + "}\n");
    pid_ = fork();
    if (pid_ == 0) {
      freopen(log.c_str(), "w", stdout);
      freopen(log.c_str(), "a", stderr);
      // Orthanc's DICOM side is DCMTK, which leaves Nagle's algorithm on unless
      // TCP_NODELAY is set: without it every C-STORE response waited for the
      // delayed acknowledgement (about 20 objects a second per association),
      // which no measured rate may include. The DCMTK peers get the same.
      setenv("TCP_NODELAY", "1", 1);
      execlp("Orthanc", "Orthanc", config.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    base_ = "http://127.0.0.1:" + std::to_string(httpPort) + "/";
    dicomPort_ = dicomPort;
    TBenchClient probe;
    std::string body;
    if (!testkit::WaitUntil([&] { return probe.Request(base_ + "system", body) == 200; }, 60000)) {
      std::fprintf(stderr, "Orthanc did not start: %s\n", testkit::ReadFile(log).c_str());
      return false;
    }
    return true;
  }
  const std::string& Base() const { return base_; }
  // Its DICOM port (called AE title "ORTHANC"; it stores from any calling AE).
  int DicomPort() const { return dicomPort_; }

 private:
  pid_t pid_ = -1;
  int dicomPort_ = 0;
  std::string base_;
};

// Stores the Part 10 files in this server through the object saver (as a modality
// would); their instance UIDs into uids.
inline bool SaveFiles(TDBInterface& db, TStorageControler& storage, const std::vector<std::string>& files,
                      std::vector<std::string>& uids) {
  TSaveDicomData saver(db, storage);
  saver.SetServerAETitle("VEXO");
  for (const std::string& file : files) {
    TMemoryStream object;
    const std::string bytes = testkit::ReadFile(file);
    object.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    object.SetPosition(0);
    if (saver.SaveDicomFileData(object, "MODALITY") != DSSuccess) {
      std::fprintf(stderr, "storing %s failed\n", file.c_str());
      return false;
    }
    uids.push_back(saver.SOPInstanceUID());
  }
  return true;
}

// Stores the files in Orthanc (POST /instances); Orthanc's instance ids into ids.
inline bool PostToOrthanc(TBenchClient& client, const std::string& orthancBase, const std::vector<std::string>& files,
                          std::vector<std::string>& ids) {
  std::string body;
  for (const std::string& file : files) {
    const std::string bytes = testkit::ReadFile(file);
    if (client.Request(orthancBase + "instances", body, &bytes) != 200) {
      std::fprintf(stderr, "Orthanc refused %s: %s\n", file.c_str(), body.c_str());
      return false;
    }
    ids.push_back(JsonValue(body, "ID"));
  }
  return true;
}

// This server's web instance on a free loopback port over the database and store,
// with the families the caller registered; its root URL, or "" when it did not start.
inline std::string StartWebServer(TWebServer& server, TDBInterface& db, TStorageControler& storage,
                                  TNewSessionCache& sessions, const std::string& dataDir) {
  AccessLog().SetDatabase(&db);
  server.SetBind("127.0.0.1");
  server.SetPort("0");
  server.SetDB(&db);
  server.SetDataDir(dataDir);
  server.SetSessionCache(&sessions);
  server.SetStorageControler(&storage);
  if (!server.StartServer()) {
    std::fprintf(stderr, "web server: %s\n", server.LastError().c_str());
    return "";
  }
  return "http://127.0.0.1:" + std::to_string(server.BoundPort()) + "/";
}

// Logs the account in through rest/json/login (password "pw-" + login) and sends
// the session cookie with the client's later requests.
inline bool LogIn(TBenchClient& client, const std::string& base, const std::string& login) {
  std::string body;
  client.Request(base + "rest/json/login?loginname=" + login + "&passwd=pw-" + login, body);
  const std::string session = JsonValue(body, "vexoserverid");
  if (session.size() != 40) {
    std::fprintf(stderr, "login failed: %s\n", body.c_str());
    return false;
  }
  client.AddHeader("Cookie: vexoserverid=" + session);
  return true;
}

}  // namespace vexo::benchkit
