// Study- and series-level DICOM queries against a filled PACS index: 5,000 patients,
// 10,000 studies, 20,000 series, 100,000 instances, in a database made once per run
// in a temporary folder with the embedded engine.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <memory>
#include <string>

#include "testkit/db/PacsFillScript.h"
#include "db/PacsQuery.h"
#include "db/Schema.h"
#include "dicom/DateTimeElement.h"
#include "dicom/DicomTags.h"

namespace vexo {
namespace {

class TBenchDatabase {
 public:
  TBenchDatabase() {
    char pattern[] = "/tmp/vexo-dbquery-bench-XXXXXX";
    dir_ = mkdtemp(pattern);
    Run("mkdir -p " + dir_ + "/lock " + dir_ + "/tmp");
    setenv("FIREBIRD_LOCK", (dir_ + "/lock").c_str(), 1);
    setenv("FIREBIRD_TMP", (dir_ + "/tmp").c_str(), 1);
    params_.database = dir_ + "/bench.fdb";
    params_.forcedWrites = false;
    CreateCurrentDatabase(params_, dir_ + "/admin-password.txt");
    FILE* f = fopen((dir_ + "/fill.sql").c_str(), "w");
    std::string script = dbtest::PacsFillScript(10000, 2, 5);
    fwrite(script.data(), 1, script.size(), f);
    fclose(f);
    Run("isql-fb -q -user SYSDBA " + params_.database + " -i " + dir_ + "/fill.sql");
    pool_ = std::make_unique<TDBConnectionQueue>();
    pool_->SetDatabaseName(params_.database);
    pool_->SetUserName("SYSDBA");
    pool_->SetMaxCount(2);
    pool_->SetActive(true);
    queries = std::make_unique<TPoolDicomQueryDB>(*pool_);
  }
  ~TBenchDatabase() {
    queries.reset();
    pool_.reset();  // every connection closed before the engine's folders go
    Run("rm -rf " + dir_);
  }
  std::unique_ptr<TPoolDicomQueryDB> queries;

 private:
  static void Run(const std::string& command) {
    if (system(command.c_str()) != 0) fprintf(stderr, "failed: %s\n", command.c_str());
  }
  std::string dir_;
  TFbConnectParams params_;
  std::unique_ptr<TDBConnectionQueue> pool_;
};

// Made at first use; freed in main, before the engine's own teardown at exit.
std::unique_ptr<TBenchDatabase> database;

TBenchDatabase& Database() {
  if (!database) database = std::make_unique<TBenchDatabase>();
  return *database;
}

void SetKey(TDicomDataset& ds, uint32_t tag, const std::string& text) {
  TDataElement* e = ds.AddNewElement(tag);
  if (auto* dt = dynamic_cast<TDateTimeDataElement*>(e)) {
    dt->RangeMatching = true;
    dt->SourceText = text;
    dt->ParseText(text);
  } else if (!text.empty()) {
    e->AddString(text);
  }
}

// One C-FIND with the key and the usual return keys of the level.
void RunFind(benchmark::State& state, TQRLevel level, uint32_t tag, const std::string& value,
             uint32_t tag2 = 0, const std::string& value2 = "") {
  TBenchDatabase& db = Database();
  size_t found = 0;
  for (auto _ : state) {
    TDicomDataset id;
    SetKey(id, tagSpecificCharacterSet, "ISO_IR 192");
    SetKey(id, tagQueryRetrieveLevel, std::string(QRLevelNames[level]));
    SetKey(id, tag, value);
    if (tag2 != 0) SetKey(id, tag2, value2);
    for (uint32_t ret : {tagPatientName, tagPatientID, tagStudyDate, tagAccessionNumber, tagStudyInstanceUID,
                         tagModalitiesInStudy, tagNumberOfStudyRelatedInstances})
      if (id.FindElement(ret) == nullptr) SetKey(id, ret, "");
    if (level == qrlSeries)
      for (uint32_t ret : {tagSeriesInstanceUID, tagModality})
        if (id.FindElement(ret) == nullptr) SetKey(id, ret, "");
    TDicomDBQuery query;
    auto results = query.FindDicom(*db.queries, id, 0, level, "BENCH", "", {}, true, kDicomQueryRowCap);
    found = static_cast<size_t>(results->GetCount());
    benchmark::DoNotOptimize(results);
  }
  state.counters["results"] = static_cast<double>(found);
}

void BM_StudyByPatientID(benchmark::State& s) { RunFind(s, qrlStudy, tagPatientID, "PID1234"); }
void BM_StudyByPatientNameWildcard(benchmark::State& s) { RunFind(s, qrlStudy, tagPatientName, "NAME123*"); }
void BM_StudyByDateRange(benchmark::State& s) { RunFind(s, qrlStudy, tagStudyDate, "20200101-20200131"); }
void BM_StudyByAccession(benchmark::State& s) { RunFind(s, qrlStudy, tagAccessionNumber, "ACC4321"); }
void BM_StudyByUID(benchmark::State& s) { RunFind(s, qrlStudy, tagStudyInstanceUID, "1.2.826.0.1.3680043.10.777"); }
void BM_StudyByModalityAndDate(benchmark::State& s) {
  RunFind(s, qrlStudy, tagModalitiesInStudy, "CT", tagStudyDate, "20200101-20200131");
}
void BM_SeriesByStudyUID(benchmark::State& s) {
  RunFind(s, qrlSeries, tagStudyInstanceUID, "1.2.826.0.1.3680043.10.777");
}
void BM_SeriesByModalityAndStudyDate(benchmark::State& s) {
  RunFind(s, qrlSeries, tagModality, "MR", tagStudyDate, "20200101-20200131");
}

void BM_MoveStudyFileList(benchmark::State& state) {
  TBenchDatabase& db = Database();
  for (auto _ : state) {
    TDicomDataset id;
    SetKey(id, tagStudyInstanceUID, "1.2.826.0.1.3680043.10.777");
    TDicomDBQuery query;
    auto rows = query.FindDB(*db.queries, id, qrMove, qrlStudy, "", {}, true, kDicomQueryRowCap);
    benchmark::DoNotOptimize(rows);
  }
}

BENCHMARK(BM_StudyByPatientID)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StudyByPatientNameWildcard)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StudyByDateRange)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StudyByAccession)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StudyByUID)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StudyByModalityAndDate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SeriesByStudyUID)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SeriesByModalityAndStudyDate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MoveStudyFileList)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vexo

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  vexo::database.reset();
  benchmark::Shutdown();
  return 0;
}
