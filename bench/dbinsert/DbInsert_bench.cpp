// The database part of a C-STORE: one patient, study and series, then N instance
// rows of that series inserted through the facade, each in its own transaction, on
// a database with forced writes (as a production database is made). Prints the mean,
// median and 90th percentile milliseconds per instance insert.
//
// Usage: vexo_dbinsert_bench [N] (default 1000). The lines "insert phase begins" and
// "insert phase ends" mark the timed part for a system call trace (page_writes.py).
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "db/DatasetDBMap.h"
#include "db/DicomQueryTestSupport.h"
#include "db/FacadeQueryDB.h"
#include "db/FacadeTestSupport.h"
#include "db/PacsQuery.h"
#include "dicom/DicomTags.h"
#include "server/base/StrUtils.h"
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

int Run(int count) {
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

  std::vector<double> ms;
  ms.reserve(count);
  std::printf("insert phase begins\n");
  std::fflush(stdout);
  for (int i = 1; i <= count; ++i) {
    TDicomDataset ds;
    FillImage(ds, i);
    TPacsDatasetDBMap map(queries);
    if (!map.DatasetToDB(ds)) return 1;
    TBaseDataset& inst = *map.InstanceDataset;
    inst.FieldByName("filename")->SetAsString(std::to_string(i) + ".dcm");
    inst.FieldByName("filesize")->SetAsString("524288");
    inst.FieldByName("filehash")->SetAsString(SHA256Hex(std::to_string(i)));
    auto start = std::chrono::steady_clock::now();
    if (!facade->InsertDataset("DicomInstan", inst)) {
      std::fprintf(stderr, "insert %d failed\n", i);
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::printf("insert phase ends\n");
  std::fflush(stdout);

  auto series = facade->GetDatasetByField("DICOMSERIES", "DCM20000E", kSeries);
  if (!series || series->FieldByName("dcm201209")->GetAsInteger() != count) {
    std::fprintf(stderr, "the series does not count %d instances\n", count);
    return 1;
  }
  double total = 0;
  for (double m : ms) total += m;
  std::sort(ms.begin(), ms.end());
  if (count > 0)
    std::printf("%d instance inserts (forced writes): mean %.3f ms, median %.3f ms, 90th percentile %.3f ms\n", count,
                total / count, ms[ms.size() / 2], ms[ms.size() * 9 / 10]);
  return 0;
}

}  // namespace
}  // namespace vexo

int main(int argc, char** argv) {
  int count = 1000;
  if (argc > 1) {
    auto n = vexo::ParseInt32(argv[1]);
    if (!n || *n < 1) {
      std::fprintf(stderr, "usage: %s [instances]\n", argv[0]);
      return 2;
    }
    count = *n;
  }
  return vexo::Run(count);
}
