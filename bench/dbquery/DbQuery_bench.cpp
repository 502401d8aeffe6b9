// Study- and series-level DICOM queries against a filled PACS index: 5,000 patients,
// 10,000 studies, 20,000 series, 100,000 instances, in a database made once per run
// in a temporary folder with the embedded engine. Beside it, the same study-level
// queries on one patient filed under 10,002 identifiers with 10,000 studies (the
// shape a corpus of copies of one file with two Other Patient IDs makes). And the PACS
// main page on the first index: its series query and, beside it, the grouping and
// rendering of the rows it lists.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testkit/db/PacsFillScript.h"
#include "db/PacsQuery.h"
#include "db/Schema.h"
#include "dicom/DateTimeElement.h"
#include "dicom/DicomTags.h"
#include "session/SessionInfo.h"
#include "web/pacs/PacsHtmlObject.h"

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

// ---- the PACS main page over the same index: its series query (every series date,
// newest first, as the "Newest" shortcut and a wide date range ask) for a page of 2,500
// and of 10,000 series, and beside it the grouping of those rows by patient and study
// with the rendering of the list; and, for comparison, the grouping the page used
// before (one walk of the remaining rows per patient).

// The page's query: its identifier, the series date range, at most rows + 1 series
// (the one more tells whether more match).
std::unique_ptr<TDatasetList> PageQuery(int rows) {
  TWebQRDataset id;
  auto* date = dynamic_cast<TDateTimeDataElement*>(id.FindElement(tagSeriesDate));
  date->RangeMatching = true;
  date->SourceText = "20000101-20301231";
  date->ParseText(date->SourceText);
  TDicomDBQuery query;
  query.SetOrderBy("se.dcm080021 desc, se.dcm080031 desc");
  return query.FindDicom(*Database().queries, id, 0, qrlSeries, "", "", {}, true, rows + 1);
}

// The rows of a page, fetched once per size; each run groups a copy.
const TDatasetList& PageRows(int rows) {
  static std::map<int, std::unique_ptr<TDatasetList>> pages;
  auto& list = pages[rows];
  if (!list) list = PageQuery(rows);
  return *list;
}

std::unique_ptr<TDatasetList> CopyOf(const TDatasetList& list, int rows) {
  auto copy = std::make_unique<TDatasetList>();
  for (int i = 0; i < std::min(rows, list.GetCount()); ++i) {
    auto d = std::make_unique<TDicomDataset>();
    d->Assign(*list.GetItem(i), dsaReplace);
    copy->Add(std::move(d));
  }
  return copy;
}

// A reader's page object (series listed under their studies).
struct TBenchPage {
  TBenchPage() : page(nullptr) {
    session.AddRight("pacs_fullread");
    session.Settings.SetValue("viewer.querytype", "full");
    page.SetSession(&session);
    page.Params = &params;
  }
  TSessionInfo session;
  THttpParams params;
  TPacsHtmlObject page;
};

void BM_PacsPageQuery(benchmark::State& state) {
  Database();  // filled before the clock runs
  size_t found = 0;
  for (auto _ : state) found = static_cast<size_t>(PageQuery(static_cast<int>(state.range(0)))->GetCount());
  state.counters["results"] = static_cast<double>(found);
}

// Runs group on a fresh copy of the page's rows per iteration (the copy untimed);
// group returns the number of patients.
template <class TGroup>
void RunOnPageRows(benchmark::State& state, TGroup group) {
  const int rows = static_cast<int>(state.range(0));
  const TDatasetList& source = PageRows(rows);
  TBenchPage b;
  int patients = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto list = CopyOf(source, rows);
    state.ResumeTiming();
    patients = group(b.page, *list);
  }
  state.counters["patients"] = patients;
}

void BM_PacsPageGroupAndRender(benchmark::State& state) {
  RunOnPageRows(state, [](TPacsHtmlObject& page, TDatasetList& list) {
    int patients = 0;
    benchmark::DoNotOptimize(page.RenderResultList(list, patients, false));
    return patients;
  });
}

void BM_PacsPageFormerGrouping(benchmark::State& state) {
  RunOnPageRows(state, [](TPacsHtmlObject& page, TDatasetList& list) {
    int patients = 0;
    std::vector<std::string> modalities;
    while (list.GetCount() > 0) {
      ++patients;
      TDatasetList group;
      page.GroupResultsByPatient(list, group, modalities);
      while (group.GetCount() > 0) {
        TDatasetList study;
        page.GroupResultsByStudy(group, study, modalities, false);
      }
    }
    return patients;
  });
}

BENCHMARK(BM_PacsPageQuery)->Arg(2500)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PacsPageGroupAndRender)->Arg(2500)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PacsPageFormerGrouping)->Arg(2500)->Arg(10000)->Unit(benchmark::kMillisecond);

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
