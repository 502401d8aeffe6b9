#include "storage/OldDataRemover.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/Log.h"
#include "storage/KeyedLocks.h"
#include "testkit/storage/JobArchive.h"

using namespace vexo;
using storagetest::TJobArchive;
using storagetest::TJobObject;
namespace fs = std::filesystem;

namespace {

class OldDataRemoverTest : public ::testing::Test {
 protected:
  // The clock stands 40 days after the rows were written.
  OldDataRemoverTest() : clock_(NowLocal() + 40, NowLocal() - NowUTC()) {}
  // Patient P1: study 1.1 with series 1.1.1 (two instances) and 1.1.2; patient P2:
  // study 2.1 with series 2.1.1.
  void Fill() {
    auto store = [&](const char* patient, const char* series, const char* sop) {
      TJobObject o;
      o.patientID = patient;
      o.patientName = std::string(patient) + "^TEST";
      o.study = std::string(series).substr(0, 3);
      o.series = series;
      o.sop = sop;
      a_.Store(o);
    };
    store("P1", "1.1.1", "1.1.1.1");
    store("P1", "1.1.1", "1.1.1.2");
    store("P1", "1.1.2", "1.1.2.1");
    store("P2", "2.1.1", "2.1.1.1");
    for (const char* s : {"1.1.1", "1.1.2", "2.1.1"}) dirs_.push_back(a_.SeriesDir(s));
    p2_ = a_.Value("select serverpatid from study where dcm20000d = '2.1'");
    ASSERT_FALSE(p2_.empty());
  }
  std::unique_ptr<TOldDataRemover> Remover() { return Remover(clock_); }
  std::unique_ptr<TOldDataRemover> Remover(const TClock& clock) {
    auto r = std::make_unique<TOldDataRemover>(*a_.db, a_.storage);
    r->SetClock(clock);
    r->SetStoragePath(a_.primaryRoot);
    return r;
  }
  int Series(const std::string& uid) { return a_.Count("select count(*) from dicomseries where dcm20000e = :1", {uid}); }
  int Instances(const std::string& seriesUID) {
    return a_.Count("select count(*) from dicominstan where dcm20000e = :1", {seriesUID});
  }
  // Objects first to last of the series "<study>.<n>" of patient P<study>.
  void StoreObjects(const std::string& study, int n, int first, int last) {
    for (int i = first; i <= last; ++i) {
      TJobObject o;
      o.patientID = "P" + study;
      o.study = study;
      o.series = study + "." + std::to_string(n);
      o.sop = o.series + "." + std::to_string(i);
      a_.Store(o);
    }
  }
  // The files in the series' folder.
  static int Files(const std::string& dir) {
    if (!fs::is_directory(dir)) return 0;
    return static_cast<int>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }

  TJobArchive a_;
  TFixedClock clock_;
  TFixedClock now_{NowLocal(), NowLocal() - NowUTC()};  // the time the rows are written
  std::vector<std::string> dirs_;
  std::string p2_;
};

}  // namespace

TEST_F(OldDataRemoverTest, RemovesSeriesByAgeAndCascadesToEmptyStudiesAndPatients) {
  Fill();
  // 1.1.2 changed 10 days ago; the others are 40 days old.
  a_.AgeSeries("1.1.2", clock_.UtcNow() - 10);
  // Rows of other tables go at twice the age: 70 days yes, 45 days no.
  const std::string oldAccess = dbtest::InsertRow(*a_.db, "ACCESSLIST", {{"module", "old"}});
  const std::string keptAccess = dbtest::InsertRow(*a_.db, "ACCESSLIST", {{"module", "kept"}});
  a_.db->SetLastUpdate("ACCESSLIST", oldAccess, clock_.UtcNow() - 70);
  a_.db->SetLastUpdate("ACCESSLIST", keptAccess, clock_.UtcNow() - 45);

  auto remover = Remover();
  remover->SetRemoveDataOlderThanDays(30);
  remover->RemoveByAge();

  // Old series: files and rows gone.
  for (const char* uid : {"1.1.1", "2.1.1"}) {
    EXPECT_EQ(Series(uid), 0) << uid;
    EXPECT_EQ(Instances(uid), 0) << uid;
  }
  EXPECT_FALSE(fs::exists(dirs_[0]));
  EXPECT_FALSE(fs::exists(dirs_[2]));
  // The younger series keeps its study and patient alive.
  EXPECT_EQ(Series("1.1.2"), 1);
  EXPECT_EQ(Instances("1.1.2"), 1);
  EXPECT_TRUE(fs::exists(dirs_[1] + "1.1.2.1.dcm")) << dirs_[1];
  EXPECT_EQ(a_.Count("select count(*) from study where dcm20000d = '1.1'"), 1);
  EXPECT_EQ(a_.Count("select count(*) from patients p join study s on s.serverpatid = p.id where s.dcm20000d = '1.1'"),
            1);
  // The emptied study goes, and with it its patient and the patient's identifiers.
  EXPECT_EQ(a_.Count("select count(*) from study where dcm20000d = '2.1'"), 0);
  EXPECT_EQ(a_.Count("select count(*) from patients where id = :1", {p2_}), 0);
  EXPECT_EQ(a_.Count("select count(*) from patientidmap where serverpatid = :1", {p2_}), 0);
  EXPECT_EQ(a_.Count("select count(*) from accesslist where id = :1", {oldAccess}), 0);
  EXPECT_EQ(a_.Count("select count(*) from accesslist where id = :1", {keptAccess}), 1);
}

TEST_F(OldDataRemoverTest, RemovesOldestSeriesWhileTheDiskIsFullButNeverARecentOne) {
  Fill();
  // A series time late in the day: the log's date is the series' last change, not that
  // day's date with the series' time added.
  auto late = a_.db->GetDatasetByField("DICOMSERIES", "DCM20000E", "1.1.1");
  ASSERT_TRUE(late);
  late->FieldByName("dcm080031")->SetAsDateTime(23.5 / 24);
  ASSERT_TRUE(a_.db->UpdateDataset("DICOMSERIES", *late));
  a_.AgeSeries("1.1.1", clock_.UtcNow() - 20);
  a_.AgeSeries("2.1.1", clock_.UtcNow() - 10);
  a_.AgeSeries("1.1.2", clock_.UtcNow() - 0.5 / 24);  // half an hour ago: still receiving
  struct TCase {
    std::vector<int> usage;  // the probe's answers, the last one repeated
    std::vector<int> left;   // series rows left of 1.1.1, 2.1.1, 1.1.2
  };
  // The usage drops below 90 after the first removal: only the oldest goes. Always
  // full: everything but the recent series goes.
  for (const TCase& c : {TCase{{85}, {0, 1, 1}}, TCase{{99}, {0, 0, 1}}}) {
    size_t calls = 0;
    auto remover = Remover();
    remover->SetRemoveOldDataThreshold(90);
    remover->SetUsageProbe([&](const std::string& path) {
      EXPECT_EQ(path, a_.primaryRoot);
      return c.usage[std::min(calls++, c.usage.size() - 1)];
    });
    remover->RemoveByThreshold();
    EXPECT_EQ(Series("1.1.1"), c.left[0]);
    EXPECT_EQ(Series("2.1.1"), c.left[1]);
    EXPECT_EQ(Series("1.1.2"), c.left[2]);
  }
  EXPECT_TRUE(fs::exists(dirs_[1]));
  EXPECT_EQ(a_.Count("select count(*) from study where dcm20000d = '2.1'"), 0);
  // The log names each series once, when it goes, and never the one that stays
  // although both passes looked at it.
  const std::string deleting = "[OldDataRemover] Deleting series from";
  EXPECT_EQ(storagetest::LogLinesWith({deleting, "uid \"1.1.1\""}), 1);
  EXPECT_EQ(storagetest::LogLinesWith({deleting, "uid \"2.1.1\""}), 1);
  EXPECT_EQ(storagetest::LogLinesWith({deleting, "uid \"1.1.2\""}), 0);
  EXPECT_EQ(storagetest::LogLinesWith({deleting}), 2);
  EXPECT_EQ(storagetest::LogLinesWith(
                {deleting, "\"" + FormatDateTime("yyyy-mm-dd", clock_.UtcNow() - 20) + " ", "uid \"1.1.1\""}),
            1);
  // An unreadable path counts as empty, so only the age rule can apply there.
  EXPECT_EQ(TOldDataRemover::DiskUsage(a_.dir / "missing"), 0);
  const int usage = TOldDataRemover::DiskUsage(a_.primaryRoot);
  EXPECT_TRUE(usage >= 0 && usage <= 100) << usage;
}

// A series whose folder leads outside every storage location (the folder itself, or
// its study's folder, made a link to a folder elsewhere): the removal deletes nothing
// there, keeps the series' rows and names the folder in a Warning; the series beside
// it still go.
TEST_F(OldDataRemoverTest, LeavesAFolderOutsideEveryLocationAndReportsIt) {
  Fill();
  struct TCase {
    const char* series;
    int levelsUp;  // 0: the series folder is the link; 1: its study folder is
  };
  const TCase cases[] = {{"1.1.1", 0}, {"2.1.1", 1}};
  std::vector<std::string> kept;  // a file below each outside folder
  for (const TCase& c : cases) {
    const std::string local = fs::path(a_.SeriesDir(c.series)).parent_path().string();  // without the last "/"
    const std::string linked = c.levelsUp == 0 ? local : fs::path(local).parent_path().string();
    const std::string elsewhere = a_.dir / (std::string("elsewhere-") + c.series);
    fs::rename(linked, elsewhere);
    fs::create_directory_symlink(elsewhere, linked);
    for (const auto& e : fs::recursive_directory_iterator(elsewhere))
      if (e.is_regular_file()) kept.push_back(e.path().string());
  }
  ASSERT_EQ(kept.size(), 3u);

  auto remover = Remover();
  remover->SetRemoveDataOlderThanDays(30);
  remover->RemoveByAge();

  for (const std::string& file : kept) EXPECT_TRUE(fs::exists(file)) << file;
  std::vector<std::string> lines;
  ServerLog().GetAllLogLines(lines);
  for (const TCase& c : cases) {
    EXPECT_EQ(Series(c.series), 1) << c.series;
    EXPECT_EQ(Instances(c.series), c.series == std::string("1.1.1") ? 2 : 1) << c.series;
    const std::string warning = std::string("[Warning] [OldDataRemover] Skipped series \"") + c.series +
                                "\": its folder \"" + a_.SeriesDir(c.series) +
                                "\" lies outside every storage location.";
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.find(warning) != std::string::npos; }),
              1)
        << warning;
  }
  EXPECT_EQ(Series("1.1.2"), 0);
  EXPECT_EQ(Instances("1.1.2"), 0);
  EXPECT_FALSE(fs::exists(dirs_[1]));
}

TEST_F(OldDataRemoverTest, BacksOffAfterAFailedPass) {
  int probes = 0;
  std::vector<long> pauses;
  auto remover = Remover();
  remover->SetRemoveOldDataThreshold(90);
  remover->SetBackoff(12345);
  remover->SetUsageProbe([&](const std::string&) -> int {
    if (++probes <= 3) throw std::runtime_error("statfs failed");
    return 0;
  });
  remover->SetPause([&](long ms) {
    pauses.push_back(ms);
    return true;  // end after the first pause
  });
  remover->Start();
  remover->WaitFor();
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(pauses, std::vector<long>{12345});
}

// A series aged three days and then stored into, as a modality adds to a series it began
// days ago: neither rule takes anything of it, since it changed seconds ago, while the
// old series beside it that nobody stored into goes by either rule.
TEST_F(OldDataRemoverTest, KeepsASeriesStoredIntoSecondsAgoHoweverOldItsRowIs) {
  enum TRule { ByAge, ByThreshold };
  int k = 0;
  for (TRule rule : {ByAge, ByThreshold}) {
    SCOPED_TRACE(rule == ByAge ? "by age" : "by disk usage");
    const std::string study = std::to_string(3 + k++) + ".1", added = study + ".1", untouched = study + ".2";
    StoreObjects(study, 1, 1, 2);
    StoreObjects(study, 2, 1, 1);
    for (const std::string& series : {added, untouched}) a_.AgeSeries(series, now_.UtcNow() - 3);
    StoreObjects(study, 1, 3, 7);
    const std::string addedDir = a_.SeriesDir(added), untouchedDir = a_.SeriesDir(untouched);
    ASSERT_EQ(Files(addedDir), 7);

    auto remover = Remover(now_);
    if (rule == ByAge) {
      remover->SetRemoveDataOlderThanDays(1);
      remover->RemoveByAge();
    } else {
      remover->SetRemoveOldDataThreshold(90);
      remover->SetUsageProbe([](const std::string&) { return 99; });
      remover->RemoveByThreshold();
    }
    EXPECT_EQ(Series(added), 1);
    EXPECT_EQ(Instances(added), 7);
    EXPECT_EQ(Files(addedDir), 7) << addedDir;
    EXPECT_EQ(Series(untouched), 0);
    EXPECT_EQ(Instances(untouched), 0);
    EXPECT_FALSE(fs::exists(untouchedDir)) << untouchedDir;
    EXPECT_EQ(a_.Count("select count(*) from study where dcm20000d = :1", {study}), 1);
  }
}

// The remover meets the saves of a series at the series' lock: it waits for a save that
// holds it and then judges the series as it is; a series held for longer than the remover
// waits stays, whole, for a later pass. The study's row goes only holding the study's
// lock: while a save of a new series of the study holds it, the old series goes and the
// study's row stays.
TEST_F(OldDataRemoverTest, WaitsForASaveOfTheSeriesAndLooksAgainUnderItsLock) {
  struct TCase {
    const char* what;
    bool studyHeld;  // the save holds the study's lock (else the series')
    long lockWaitMs;
    bool objectAdded;  // the save that holds the lock writes an object of the series
    int instancesLeft;
    int studyLeft;
  };
  const TCase cases[] = {{"held longer than the remover waits", false, 50, false, 2, 1},
                         {"an object stored while the remover waits", false, 60000, true, 3, 1},
                         {"released unchanged", false, 60000, false, 0, 0},
                         {"the study held by a save of a new series", true, 50, false, 0, 1}};
  int k = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string study = std::to_string(6 + k++) + ".1", series = study + ".1";
    StoreObjects(study, 1, 1, 2);
    a_.AgeSeries(series, now_.UtcNow() - 3);
    const std::string dir = a_.SeriesDir(series);
    auto remover = Remover(now_);
    remover->SetRemoveDataOlderThanDays(1);
    remover->SetLockWait(c.lockWaitMs);

    auto save = c.studyHeld ? StudyLocks().LockShared(study) : SeriesLocks().LockShared(series);
    std::thread pass([&] { remover->RemoveByAge(); });
    if (c.lockWaitMs < 1000) {
      pass.join();  // the remover gives up while the save holds the lock
      const std::string held = "\"" + (c.studyHeld ? study : series) + "\" is being stored into";
      EXPECT_EQ(storagetest::LogLinesWith({"[OldDataRemover]", held}), 1);
    } else {
      const bool waited = testkit::WaitUntil([&] { return SeriesLocks().Counts(series).wanted == 1; });
      EXPECT_TRUE(waited) << "the remover never asked for the series' lock";
      if (c.objectAdded && waited) {
        // What a save writes while it holds the lock: the file, then the instance row.
        testkit::WriteFile(dir + series + ".3.dcm", "object");
        dbtest::InsertRow(*a_.db, "DICOMINSTAN",
                          {{"dcm20000e", series}, {"dcm080018", series + ".3"}, {"filename", series + ".3.dcm"}});
      }
    }
    save.reset();
    if (pass.joinable()) pass.join();
    EXPECT_EQ(Instances(series), c.instancesLeft);
    EXPECT_EQ(Files(dir), c.instancesLeft) << dir;
    EXPECT_EQ(Series(series), c.instancesLeft ? 1 : 0);
    EXPECT_EQ(a_.Count("select count(*) from study where dcm20000d = :1", {study}), c.studyLeft);
  }
}
