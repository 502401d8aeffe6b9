// QIDO-RS study searches beside Orthanc's DICOMweb plugin. 200 studies (one small
// CT image each; patients Bench^P0000.., dates through January 2025) are stored in
// this server (object saver, Firebird database, disk store) and in Orthanc (POST
// /instances). Then the searches run one after another over one keep-alive
// connection, in turn by patient ID, by patient name with a trailing wildcard and by
// a three-day study date range: against "/rest/json/pacs/rs/studies" with a
// logged-in session and against Orthanc's "/dicom-web/studies". Both servers must
// find the same number of studies for every search. Both run on 127.0.0.1 in this
// machine. Prints searches per second and the ratio Orthanc time / our time (above
// 1: we are faster).
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/OrthancBench.h"
#include "dicom/BinaryElements.h"
#include "dicom/DicomTags.h"
#include "imaging/TestImageGenerator.h"
#include "base/DateTime.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/rest/RESTServiceFixture.h"
#include "web/rest/DicomRS.h"
#include "web/rest/PacsREST.h"

namespace vexo {
namespace {

using benchkit::Seconds;
using benchkit::TBenchClient;

int kSearches = 1000;
const int kStudies = 200;

std::string Number(int i) {
  char text[8];
  std::snprintf(text, sizeof text, "%04d", i);
  return text;
}

// One study per file: patient P<i>, a study date in January 2025.
std::vector<std::string> WriteStudies(const std::string& dir) {
  std::vector<std::string> files;
  for (int i = 0; i < kStudies; ++i) {
    auto ds = GenerateTestImage(64, 64, 12, 11, PIMONOCHROME2, 0, 1, 400, 40, -1024, fpField8x8);
    const std::string study = "1.2.826.0.1.3680043.2.1125.78." + std::to_string(i + 1);
    SetDatasetValue(*ds, tagStudyInstanceUID, study);
    SetDatasetValue(*ds, tagSeriesInstanceUID, study + ".1");
    SetDatasetValue(*ds, tagSOPInstanceUID, study + ".1.1");
    SetDatasetValue(*ds, tagPatientID, "P" + Number(i));
    SetDatasetValue(*ds, tagPatientName, "Bench^P" + Number(i));
    TDataElement* date = ds->FindElement(tagStudyDate);
    if (date == nullptr) date = ds->AddNewElement(tagStudyDate);
    date->Clear();
    date->AddDateTime(EncodeDate(2025, 1, 1 + i % 31));
    SetDatasetValue(*ds, tagModality, std::string("CT"));
    dynamic_cast<TImageDataElement*>(ds->FindElement(tagPixelData))->SetTransferSyntax(TExplicitVRLittleEndian);
    files.push_back(dir + "/" + std::to_string(i) + ".dcm");
    TFileStream out(open(files.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640));
    ds->SaveToStream(out);
  }
  return files;
}

// The query of search i: patient ID, patient name with a wildcard, date range in turn.
std::string Query(int i) {
  const int k = (i * 37) % kStudies;
  switch (i % 3) {
    case 0: return "PatientID=P" + Number(k);
    // Orthanc's index holds the name without its "^" (which it never matches), so a
    // wildcard stands in for the separator.
    case 1: return "PatientName=Bench*P" + Number(k).substr(0, 3) + "*";
    default: {
      const int day = 1 + k % 29;
      return "StudyDate=202501" + Number(day).substr(2) + "-202501" + Number(day + 2).substr(2);
    }
  }
}

size_t CountStudies(const std::string& json) {
  size_t n = 0;
  for (size_t at = json.find("\"0020000D\""); at != std::string::npos; at = json.find("\"0020000D\"", at + 1)) ++n;
  return n;
}

// Runs the searches; the seconds they took, or -1. counts holds the studies found per
// search (filled on the first server, compared on the second).
double SearchAll(TBenchClient& client, const std::string& root, const char* what, std::vector<size_t>& counts) {
  const bool fill = counts.empty();
  std::string body, type;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kSearches; ++i) {
    const std::string url = root + "studies?" + Query(i);
    const long status = client.Request(url, body, nullptr, &type);
    if (status != 200 || type.find("json") == std::string::npos) {
      std::fprintf(stderr, "%s: %s answered %ld (%s): %.200s\n", what, url.c_str(), status, type.c_str(),
                   body.c_str());
      return -1;
    }
    const size_t found = CountStudies(body);
    if (fill) {
      counts.push_back(found);
    } else if (counts[i] != found) {
      std::fprintf(stderr, "%s: %s found %zu studies, this server %zu\n", what, url.c_str(), found, counts[i]);
      return -1;
    }
  }
  return Seconds(std::chrono::steady_clock::now() - start);
}

int Run() {
  const char* plugin = "/usr/share/orthanc/plugins/libOrthancDicomWeb.so";
  if (!testkit::CommandExists("Orthanc") || access(plugin, R_OK) != 0) {
    std::fprintf(stderr, "Orthanc or its DICOMweb plugin missing (Debian packages orthanc, orthanc-dicomweb)\n");
    return 1;
  }
  testkit::TTempDir work;
  testkit::RunCommand("mkdir -p " + testkit::ShellQuote(work / "files") + " " + testkit::ShellQuote(work / "data"));
  const std::vector<std::string> files = WriteStudies(work / "files");

  // ---- this server
  dbtest::TFreshDatabase fresh;
  auto db = dbtest::OpenFacade(fresh.path);
  TStorageControler storage;
  resttest::AddDiskStore(storage, work / "store");
  std::vector<std::string> uids;
  if (!benchkit::SaveFiles(*db, storage, files, uids)) return 1;
  dbtest::AddPersonAccount(*db, "bench", {"web_access", "pacs_fullread"});
  TNewSessionCache sessions;
  RegisterRESTFamily(sessions);
  RegisterDicomWSService();
  TWebServer server;
  const std::string base = benchkit::StartWebServer(server, *db, storage, sessions, work / "data");
  if (base.empty()) return 1;
  TBenchClient ours;
  if (!benchkit::LogIn(ours, base, "bench")) return 1;

  // ---- Orthanc with its DICOMweb plugin
  benchkit::TOrthanc orthanc;
  if (!orthanc.Start(work.Path(), "\"Plugins\": [\"" + std::string(plugin) +
                                      "\"], \"DicomWeb\": {\"Enable\": true, \"Root\": \"/dicom-web/\"}"))
    return 1;
  TBenchClient theirs;
  std::vector<std::string> ids;
  if (!benchkit::PostToOrthanc(theirs, orthanc.Base(), files, ids)) return 1;
  theirs.AddHeader("Accept: application/dicom+json");
  ours.AddHeader("Accept: application/dicom+json");

  std::vector<size_t> counts;
  const double ourTime = SearchAll(ours, base + "rest/json/pacs/rs/", "QIDO-RS", counts);
  const double theirTime = ourTime < 0 ? -1 : SearchAll(theirs, orthanc.Base() + "dicom-web/", "Orthanc", counts);
  server.StopServer();
  AccessLog().SetDatabase(nullptr);
  TPacsRESTHtmlObject::SetRSServiceFactory(nullptr);
  if (ourTime < 0 || theirTime < 0) return 1;
  size_t found = 0;
  for (size_t n : counts) found += n;
  std::printf("%d QIDO-RS study searches over %d studies (%zu studies found in all), one keep-alive connection: "
              "this server %.2f s (%.0f searches/s), Orthanc DICOMweb %.2f s (%.0f searches/s), ratio %.2f\n",
              kSearches, kStudies, found, ourTime, kSearches / ourTime, theirTime, kSearches / theirTime,
              theirTime / ourTime);
  return 0;
}

}  // namespace
}  // namespace vexo

int main(int argc, char** argv) {
  if (argc > 1) vexo::kSearches = std::max(1, std::atoi(argv[1]));
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const int result = vexo::Run();
  curl_global_cleanup();
  return result;
}
