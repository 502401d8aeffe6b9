// The database part of a C-STORE: one patient, study and series, then N instance
// rows of that series inserted through the facade, each in its own transaction, on
// a database with forced writes (as a production database is made). Prints the mean,
// median and 90th percentile milliseconds per instance insert and the inserts per
// second of the whole insert phase; with W writers, W threads share the N inserts,
// as W associations sending one series would. Exits with 3 when the series row does
// not count every inserted instance.
//
// Usage: vexo_dbinsert_bench [N [W]] (default 1000 1). The lines "insert phase begins"
// and "insert phase ends" mark the timed part for a system call trace (page_writes.py).
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "db/DatasetDBMap.h"
#include "testkit/db/DicomQueryTestSupport.h"
#include "db/FacadeQueryDB.h"
#include "testkit/db/FacadeTestSupport.h"
#include "db/PacsQuery.h"
#include "dicom/DicomTags.h"
#include "base/StrUtils.h"
#include "testkit/TestKit.h"

namespace vexo {
namespace {

constexpr const char* kStudy = "1.2.826.0.1.3680043.2.1143.99.3";
constexpr const char* kSeries = "1.2.826.0.1.3680043.2.1143.99.3.1";

// The identifying attributes of one CT image of the series.
void FillImage(TDicomDataset& ds, int number) {
  using dbtest::SetText;
  SetText(ds, tagSpecificCharacterSet, "ISO_IR 192");
  SetText(ds, tagPatientName, "BENCH^INSERT");
  SetText(ds, tagPatientID, "BENCH1");
  SetText(ds, tagStudyInstanceUID, kStudy);
  SetText(ds, tagStudyDate, "20240102");
  SetText(ds, tagSeriesInstanceUID, kSeries);
  SetText(ds, tagModality, "CT");
  SetText(ds, tagSOPClassUID, "1.2.840.10008.5.1.4.1.1.2");
  SetText(ds, tagSOPInstanceUID, std::string(kSeries) + "." + std::to_string(number));
  SetText(ds, tagInstanceNumber, std::to_string(number));
  SetText(ds, tagRows, "512");
  SetText(ds, tagColumns, "512");
  SetText(ds, tagBitsAllocated, "16");
}

int Run(int count, int writers) {
  testkit::TTempDir work;
  testkit::RunCommand("mkdir -p " + testkit::ShellQuote(work / "lock") + " " + testkit::ShellQuote(work / "tmp"));
  setenv("FIREBIRD_LOCK", (work / "lock").c_str(), 1);
  setenv("FIREBIRD_TMP", (work / "tmp").c_str(), 1);

  dbtest::TFreshDatabase file(true);
  auto facade = dbtest::OpenFacade(file.path);
  TFacadeDicomQueryDB queries(*facade);
  {
    TDicomDataset ds;
    FillImage(ds, 0);
    TPacsDatasetDBMap map(queries);
    if (!map.DatasetToDB(ds)) return 1;
    if (!facade->InsertDataset("Patients", *map.PatientDataset)) return 1;
    std::string patient = map.PatientDataset->GetItem(0).GetAsString();
    map.StudyDataset->FieldByName("serverpatid")->SetAsString(patient);
    if (!facade->InsertDataset("Study", *map.StudyDataset)) return 1;
    map.SeriesDataset->FieldByName("urlpath")->SetAsString("0001/2024/01/02/bench/");
    if (!facade->InsertDataset("DicomSeries", *map.SeriesDataset)) return 1;
  }

  // Writer w inserts the instances w + 1, w + 1 + writers, ...
  std::vector<std::vector<double>> ms(writers);
  std::vector<int> failed(writers, 0);
  auto insert = [&](int w) {
    TFacadeDicomQueryDB reader(*facade);
    for (int i = w + 1; i <= count; i += writers) {
      TDicomDataset ds;
      FillImage(ds, i);
      TPacsDatasetDBMap map(reader);
      TBaseDataset& inst = *map.InstanceDataset;
      bool filled = map.DatasetToDB(ds);
      inst.FieldByName("filename")->SetAsString(std::to_string(i) + ".dcm");
      inst.FieldByName("filesize")->SetAsString("524288");
      inst.FieldByName("filehash")->SetAsString(SHA256Hex(std::to_string(i)));
      auto start = std::chrono::steady_clock::now();
      if (!filled || !facade->InsertDataset("DicomInstan", inst)) {
        failed[w] = i;
        return;
      }
      ms[w].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
  };
  std::printf("insert phase begins\n");
  std::fflush(stdout);
  auto begin = std::chrono::steady_clock::now();
  if (writers == 1) {
    insert(0);
  } else {
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) threads.emplace_back(insert, w);
    for (auto& t : threads) t.join();
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  std::printf("insert phase ends\n");
  std::fflush(stdout);
  for (int i : failed)
    if (i != 0) {
      std::fprintf(stderr, "insert %d failed\n", i);
      return 1;
    }

  std::vector<double> all;
  for (const auto& part : ms) all.insert(all.end(), part.begin(), part.end());
  double total = 0;
  for (double m : all) total += m;
  std::sort(all.begin(), all.end());
  std::printf("%d instance inserts by %d writer(s) (forced writes): mean %.3f ms, median %.3f ms, 90th percentile "
              "%.3f ms, %.0f inserts/s\n",
              count, writers, total / count, all[all.size() / 2], all[all.size() * 9 / 10], count / seconds);
  // Every insert must have counted its instance in the series row.
  auto series = facade->GetDatasetByField("DICOMSERIES", "DCM20000E", kSeries);
  int64_t counted = series ? series->FieldByName("dcm201209")->GetAsInteger() : -1;
  if (counted != count) {
    std::fprintf(stderr, "the series counts %lld of the %d instances\n", static_cast<long long>(counted), count);
    return 3;
  }
  return 0;
}

}  // namespace
}  // namespace vexo

int main(int argc, char** argv) {
  int args[] = {1000, 1};  // instances, writers
  for (int i = 1; i < argc; ++i) {
    auto n = vexo::ParseInt32(argv[i]);
    if (i > 2 || !n || *n < 1) {
      std::fprintf(stderr, "usage: %s [instances [writers]]\n", argv[0]);
      return 2;
    }
    args[i - 1] = *n;
  }
  return vexo::Run(args[0], std::min(args[1], args[0]));
}
