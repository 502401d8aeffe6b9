// Study- and series-level DICOM queries against a filled PACS index: 5,000 patients,
// 10,000 studies, 20,000 series, 100,000 instances, in a database made once per run
// in a temporary folder with the embedded engine. Beside it, the same study-level
// queries on one patient filed under 10,002 identifiers with 10,000 studies (the
// shape a corpus of copies of one file with two Other Patient IDs makes).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "testkit/db/PacsFillScript.h"
#include "db/PacsQuery.h"
#include "db/Schema.h"
#include "dicom/DateTimeElement.h"
#include "dicom/DicomTags.h"

namespace vexo {
namespace {

void Run(const std::string& command) {
  if (system(command.c_str()) != 0) fprintf(stderr, "failed: %s\n", command.c_str());
}

// The folders of the databases made, removed in main once every database is closed:
// the engine keeps its files in the lock folder it started with while any database
// is attached.
std::vector<std::string> madeDirs;

class TBenchDatabase {
 public:
  TBenchDatabase(const std::string& name, const std::string& script) {
    // Each database gets its own lock folder: the fill runs in isql-fb, another
    // process, while the engine of this one may hold the other database.
    char pattern[] = "/tmp/vexo-dbquery-bench-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    madeDirs.push_back(dir);
    Run("mkdir -p " + dir + "/lock " + dir + "/tmp");
    setenv("FIREBIRD_LOCK", (dir + "/lock").c_str(), 1);
    setenv("FIREBIRD_TMP", (dir + "/tmp").c_str(), 1);
    const std::string base = dir + "/" + name;
    params_.database = base + ".fdb";
    params_.forcedWrites = false;
    CreateCurrentDatabase(params_, base + "-admin-password.txt");
    FILE* f = fopen((base + ".sql").c_str(), "w");
    fwrite(script.data(), 1, script.size(), f);
    fclose(f);
    Run("isql-fb -q -user SYSDBA " + params_.database + " -i " + base + ".sql");
    pool_ = std::make_unique<TDBConnectionQueue>();
    pool_->SetDatabaseName(params_.database);
    pool_->SetUserName("SYSDBA");
    pool_->SetMaxCount(2);
    pool_->SetActive(true);
    queries = std::make_unique<TPoolDicomQueryDB>(*pool_);
  }
  ~TBenchDatabase() {
    queries.reset();
    pool_.reset();  // every connection closed before the file goes
  }
  std::unique_ptr<TPoolDicomQueryDB> queries;

 private:
  TFbConnectParams params_;
  std::unique_ptr<TDBConnectionQueue> pool_;
};

// Made at first use; freed in main, before the engine's own teardown at exit.
std::unique_ptr<TBenchDatabase> database, manyIDsDatabase;

TBenchDatabase& Database() {
  if (!database) database = std::make_unique<TBenchDatabase>("ordinary", dbtest::PacsFillScript(10000, 2, 5));
  return *database;
}

TBenchDatabase& ManyIDsDatabase() {
  if (!manyIDsDatabase)
    manyIDsDatabase = std::make_unique<TBenchDatabase>("many-ids", dbtest::ManyIdentifiersFillScript(10002, 10000));
  return *manyIDsDatabase;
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
void RunFindIn(TBenchDatabase& db, benchmark::State& state, TQRLevel level, uint32_t tag, const std::string& value,
               uint32_t tag2 = 0, const std::string& value2 = "") {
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

void RunFind(benchmark::State& state, TQRLevel level, uint32_t tag, const std::string& value,
             uint32_t tag2 = 0, const std::string& value2 = "") {
  RunFindIn(Database(), state, level, tag, value, tag2, value2);
}

// The same study-level queries on both shapes: a month of studies, and every study.
void BM_StudyMonth_Ordinary(benchmark::State& s) { RunFind(s, qrlStudy, tagStudyDate, "20200101-20200131"); }
void BM_StudyMonth_OnePatient10002IDs(benchmark::State& s) {
  RunFindIn(ManyIDsDatabase(), s, qrlStudy, tagStudyDate, "20200101-20200131");
}
void BM_StudyAll_Ordinary(benchmark::State& s) { RunFind(s, qrlStudy, tagStudyInstanceUID, ""); }
void BM_StudyAll_OnePatient10002IDs(benchmark::State& s) {
  RunFindIn(ManyIDsDatabase(), s, qrlStudy, tagStudyInstanceUID, "");
}

void BM_StudyByPatientID(benchmark::State& s) { RunFind(s, qrlStudy, tagPatientID, "PID1234"); }
// Patient PID1234 has two studies; with one of them named as well the result is one
// study, as the accession number's, so that the two differ only in the key's cost.
void BM_StudyByPatientIDOneStudy(benchmark::State& s) {
  RunFind(s, qrlStudy, tagPatientID, "PID1234", tagStudyInstanceUID, "1.2.826.0.1.3680043.10.2468");
}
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
BENCHMARK(BM_StudyByPatientIDOneStudy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StudyByPatientNameWildcard)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StudyByDateRange)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StudyByAccession)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StudyByUID)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StudyByModalityAndDate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SeriesByStudyUID)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SeriesByModalityAndStudyDate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MoveStudyFileList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StudyMonth_Ordinary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StudyMonth_OnePatient10002IDs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StudyAll_Ordinary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StudyAll_OnePatient10002IDs)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vexo

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  vexo::database.reset();
  vexo::manyIDsDatabase.reset();
  for (const std::string& dir : vexo::madeDirs) vexo::Run("rm -rf " + dir);
  benchmark::Shutdown();
  return 0;
}
