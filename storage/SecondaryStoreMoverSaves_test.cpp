// The move of a series to the secondary location against the saves and the edits of the
// same series, and a kill in the middle of a move.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/ChildProcess.h"
#include "base/Crypto.h"
#include "base/FileUtils.h"
#include "base/StrUtils.h"
#include "storage/DicomFileImporter.h"
#include "storage/ImportBatch.h"
#include "storage/KeyedLocks.h"
#include "storage/SecondaryStoreMover.h"
#include "storage/StorageRules.h"
#include "storage/StoredFileRewrites.h"
#include "testkit/storage/JobArchive.h"
#include "testkit/storage/StoredNames.h"

using namespace vexo;
using storagetest::TJobArchive;
using storagetest::TJobObject;
namespace fs = std::filesystem;

namespace {

// Five seconds: the rows were written just before the mover's clock.
constexpr double kThresholdDays = 5.0 / 86400;

TJobObject SeriesObject(const std::string& series, int n) {
  TJobObject o;
  o.study = "8.1";
  o.series = series;
  o.sop = series + "." + std::to_string(n);
  return o;
}

TDimseStatus SaveAlone(TJobArchive& a, const TJobObject& o) {
  TMemoryStream file;
  storagetest::WriteJobObject(o, file);
  TSaveDicomData saver(*a.db, a.storage);
  return saver.SaveDicomFileData(file, o.aeTitle);
}

class SecondaryStoreMoveTest : public ::testing::Test {
 protected:
  // The mover's clock stands ten seconds after the rows were written.
  SecondaryStoreMoveTest() : clock_(NowLocal() + 10.0 / 86400, NowLocal() - NowUTC()) { a_.AddSecondary(); }
  void StoreSeries(const std::string& series, int instances) {
    for (int i = 1; i <= instances; ++i) a_.Store(SeriesObject(series, i));
  }
  std::unique_ptr<TSecondaryStoreMover> Mover() {
    auto m = std::make_unique<TSecondaryStoreMover>(*a_.db, a_.storage);
    m->SetClock(clock_);
    m->SetMoveToSecondaryDays(kThresholdDays);
    EXPECT_TRUE(m->LoadPathIDs());
    return m;
  }
  std::string PathID(const std::string& series) {
    return a_.Value("select pathid from dicomseries where dcm20000e = :1", {series});
  }
  // What either location holds that no row names, and every row whose file is missing
  // (not what the store keeps of replaced files in its DELETE area until it purges them).
  std::vector<std::string> Strays() {
    std::vector<std::string> names;
    for (const std::string& root : {a_.primaryRoot, a_.secondaryRoot})
      for (const std::string& n : storagetest::NamesWithoutRows(*a_.db, a_.storage, root))
        if (n.find(root + "/DELETE") == std::string::npos && (root == a_.primaryRoot || n.rfind("missing ", 0) != 0))
          names.push_back(n);  // a missing file is listed once
    return names;
  }
  // Every instance row of the series read back through its series row, as a retrieve
  // reads it: the file is there and is the row's object. The number of instances.
  int RetrieveSeries(const std::string& series) {
    auto rows = a_.db->SelectDatasets(
        "select se.urlpath || i.filename, i.dcm080018 from dicominstan i join dicomseries se on se.dcm20000e = "
        "i.dcm20000e where i.dcm20000e = :1",
        {series}, 100000);
    for (size_t i = 0; i < rows->Count(); ++i) {
      const std::string url = rows->GetItem(i).GetItem(0).GetAsString();
      auto in = a_.storage.GetFileStream(url);
      if (!in) {
        ADD_FAILURE() << "no file for " << url;
        continue;
      }
      std::string bytes((std::istreambuf_iterator<char>(*in)), std::istreambuf_iterator<char>());
      TMemoryStream stream;
      stream.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
      stream.Seek(0, soBeginning);
      TFileDicomDataset ds;
      ds.LoadFromStream(stream, false);
      TDataElement* sop = ds.FindElement(tagSOPInstanceUID);
      EXPECT_TRUE(sop && sop->GetCount() > 0 && sop->GetAsString(0) == rows->GetItem(i).GetItem(1).GetAsString())
          << url;
    }
    return static_cast<int>(rows->Count());
  }
  int FailureLines(const std::string& series) {
    return storagetest::LogLinesWith({"Failed to move series with uid \"" + series + "\""});
  }

  TJobArchive a_;
  TFixedClock clock_;
};

// Objects of a series that arrive while the series is copied: the received ones (each save
// on a thread of its own) wait for the move and are stored where the series then lies; one
// imported in a batch is given back untouched and imported later. None is lost, none is
// refused, and nothing is left that no row names.
TEST_F(SecondaryStoreMoveTest, ObjectsStoredDuringAMoveAreKeptWhereTheSeriesGoes) {
  StoreSeries("8.1.1", 3);
  constexpr int kSaves = 4;
  std::vector<std::thread> saves;
  std::vector<TDimseStatus> statuses(kSaves, DSFailureOutOfResources);
  std::atomic<int> done{0};
  const std::string spoolDir = WithTrailingSlash(TFastStorageImporter::SpoolDirectory(a_.storage));
  const TJobObject spooled = SeriesObject("8.1.1", 20);
  const std::string spoolFile = spoolDir + FastStoreFileName(spooled.sop, spooled.aeTitle);
  TDimseStatus batchStatus = DSSuccess;
  bool batchDeferred = false;
  int steps = 0;

  auto mover = Mover();
  mover->SetStepObserver([&](TSecondaryStoreMover::TMoveStep step, const std::string& series) {
    if (step != TSecondaryStoreMover::TMoveStep::Copied || series != "8.1.1") return;
    ++steps;
    for (int k = 0; k < kSaves; ++k)
      saves.emplace_back([&, k] {
        statuses[k] = SaveAlone(a_, SeriesObject("8.1.1", 10 + k));
        ++done;
      });
    // A batch's save never waits: it is given back at once or stored.
    ASSERT_TRUE(fs::create_directories(spoolDir) || fs::is_directory(spoolDir));
    {
      TMemoryStream file;
      storagetest::WriteJobObject(spooled, file);
      testkit::WriteFile(spoolFile, std::string(reinterpret_cast<const char*>(file.Memory()),
                                                static_cast<size_t>(file.GetSize())));
    }
    {
      TImportBatch batch(*a_.db, 1);
      TImportBatch::TMember member(batch);
      TSaveDicomData saver(*a_.db, a_.storage);
      saver.SetImportBatch(&member);
      TFileStream in(::open(spoolFile.c_str(), O_RDONLY | O_CLOEXEC));
      batchStatus = saver.SaveDicomFileData(in, spoolFile, spooled.aeTitle);
      batchDeferred = saver.Deferred();
    }
    // Each received save has either ended or waits for the move.
    ASSERT_TRUE(testkit::WaitUntil([&] { return done + SeriesLocks().Counts("8.1.1").waiting == kSaves; }));
  });
  EXPECT_TRUE(mover->MovePass());
  for (std::thread& t : saves) t.join();
  ASSERT_EQ(steps, 1);
  for (int k = 0; k < kSaves; ++k) EXPECT_EQ(statuses[k], DSSuccess) << k;
  EXPECT_EQ(PathID("8.1.1"), "0002");
  EXPECT_EQ(Strays(), std::vector<std::string>{});
  EXPECT_EQ(RetrieveSeries("8.1.1"), 3 + kSaves + (batchDeferred ? 0 : 1));

  // The batch's file waits in the spool; its import alone now goes where the series lies.
  EXPECT_TRUE(batchDeferred) << batchStatus;
  ASSERT_TRUE(fs::exists(spoolFile));
  {
    TSaveDicomData saver(*a_.db, a_.storage);
    TFileStream in(::open(spoolFile.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(saver.SaveDicomFileData(in, spoolFile, spooled.aeTitle), DSSuccess);
  }
  fs::remove(spoolFile);
  EXPECT_EQ(RetrieveSeries("8.1.1"), 3 + kSaves + 1);
  EXPECT_EQ(Strays(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(a_.primaryRoot + "/SECONDARYMOVES"));
}

// A move waits for the saves of its series that have begun, while the saves that come
// after it wait for the move; a series stored into for longer than that wait is left for
// a later pass, without counting as failed.
TEST_F(SecondaryStoreMoveTest, AMoveWaitsForTheSavesOfItsSeriesAndLeavesABusySeriesForLater) {
  StoreSeries("8.1.2", 2);
  auto mover = Mover();
  {
    auto saving = SeriesLocks().LockShared("8.1.2");  // as a save holds it
    mover->SetLockWait(0);
    EXPECT_FALSE(mover->MovePass());
    ASSERT_EQ(PathID("8.1.2"), "0001");
    EXPECT_EQ(FailureLines("8.1.2"), 0);
    EXPECT_EQ(Strays(), std::vector<std::string>{});

    // Now a save that comes while the move waits waits for the move.
    mover->SetLockWait(600000);
    bool moved = false;
    std::thread pass([&] { moved = mover->MovePass(); });
    const bool wanted = testkit::WaitUntil([&] { return SeriesLocks().Counts("8.1.2").wanted == 1; });
    TDimseStatus late = DSFailureOutOfResources;
    std::thread save([&] { late = SaveAlone(a_, SeriesObject("8.1.2", 3)); });
    const bool waited = wanted && testkit::WaitUntil([&] { return SeriesLocks().Counts("8.1.2").waiting == 1; });
    saving.reset();  // the save that had begun ends
    pass.join();
    save.join();
    ASSERT_TRUE(wanted);
    ASSERT_TRUE(waited);
    EXPECT_TRUE(moved);
    EXPECT_EQ(late, DSSuccess);
  }
  EXPECT_EQ(PathID("8.1.2"), "0002");
  EXPECT_EQ(RetrieveSeries("8.1.2"), 3);
  EXPECT_EQ(Strays(), std::vector<std::string>{});
}

// An edit of a series rewrites its files while the series is copied: the rewrite waits
// for the move and reaches the copies, whose rows then hold their sizes and hashes.
TEST_F(SecondaryStoreMoveTest, AnEditsRewriteDuringAMoveReachesTheCopies) {
  for (int i = 1; i <= 2; ++i) {
    TJobObject o = SeriesObject("8.1.3", i);
    o.protocol = "BEFORE";
    a_.Store(o);
  }
  // The edit's rows are written; its files are rewritten while the move copies them.
  auto row = a_.db->GetDatasetByField("DICOMSERIES", "DCM20000E", "8.1.3");
  row->FieldByName("dcm181030")->SetAsString("AFTER");
  ASSERT_TRUE(a_.db->UpdateDataset("DICOMSERIES", *row));
  std::thread rewrite;
  TRewriteCount count;
  std::atomic<bool> rewritten{false};
  auto mover = Mover();
  mover->SetStepObserver([&](TSecondaryStoreMover::TMoveStep step, const std::string& series) {
    if (step != TSecondaryStoreMover::TMoveStep::Copied || series != "8.1.3") return;
    rewrite = std::thread([&] {
      count = RewriteStoredFiles(*a_.db, a_.storage, {TRewriteKind::Series, "8.1.3", {tagProtocolName}}, "[Test]");
      rewritten = true;
    });
    ASSERT_TRUE(testkit::WaitUntil([&] { return rewritten || SeriesLocks().Counts("8.1.3").waiting == 1; }));
  });
  EXPECT_TRUE(mover->MovePass());
  rewrite.join();
  EXPECT_EQ(count.Rewritten, 2);
  EXPECT_TRUE(count.Complete());
  EXPECT_EQ(PathID("8.1.3"), "0002");
  auto rows = a_.db->SelectDatasets(
      "select se.urlpath || i.filename, i.filesize, i.filehash from dicominstan i join dicomseries se on "
      "se.dcm20000e = i.dcm20000e where i.dcm20000e = :1",
      {"8.1.3"}, 100);
  ASSERT_EQ(rows->Count(), 2u);
  for (size_t i = 0; i < rows->Count(); ++i) {
    const std::string path = a_.storage.GetLocalFileName(rows->GetItem(i).GetItem(0).GetAsString());
    const std::string bytes = testkit::ReadFile(path);
    EXPECT_NE(bytes.find("AFTER"), std::string::npos) << path;
    EXPECT_EQ(bytes.find("BEFORE"), std::string::npos) << path;
    EXPECT_EQ(rows->GetItem(i).GetItem(1).GetAsString(), std::to_string(bytes.size())) << path;
    EXPECT_EQ(UpperCase(rows->GetItem(i).GetItem(2).GetAsString()), SHA256Hex(bytes, true)) << path;
  }
  EXPECT_EQ(Strays(), std::vector<std::string>{});
}

// Run by the test below in a process of its own, which that test kills: the move of one
// series, held for ever at the given step.
TEST(SecondaryStoreMoveKill, MoverChild) {
  const char* database = std::getenv("VEXO_MOVE_CHILD_DB");
  const char* primary = std::getenv("VEXO_MOVE_CHILD_PRIMARY");
  const char* secondary = std::getenv("VEXO_MOVE_CHILD_SECONDARY");
  const char* series = std::getenv("VEXO_MOVE_CHILD_SERIES");
  const char* place = std::getenv("VEXO_MOVE_CHILD_PLACE");
  const char* held = std::getenv("VEXO_MOVE_CHILD_HELD");
  if (!testkit::InTestChild() || !database || !primary || !secondary || !series || !place || !held)
    GTEST_SKIP() << "started by the killed move test only";
  auto db = dbtest::OpenFacade(database);
  TStorageControler storage;
  auto store = std::make_unique<TDiskFileStore>();
  store->SetPath(primary);
  store->SetPathID("0001");
  store->AddRoot("0001", primary);
  store->AddRoot("0002", secondary);
  storage.AddFileStore(std::move(store));
  TSecondaryStoreMover mover(*db, storage);
  const auto at = std::string(place) == "copied" ? TSecondaryStoreMover::TMoveStep::Copied
                                                 : TSecondaryStoreMover::TMoveStep::RowUpdated;
  mover.SetStepObserver([&](TSecondaryStoreMover::TMoveStep step, const std::string&) {
    if (step != at) return;
    testkit::WriteFile(held, "held");
    for (;;) ::pause();
  });
  ASSERT_TRUE(mover.LoadPathIDs());
  auto row = db->SelectDatasets("select id from dicomseries where dcm20000e = :1", {series}, 1);
  ASSERT_EQ(row->Count(), 1u);
  mover.MoveSeries(row->GetItem(0).GetItem(0).GetAsString());
  FAIL() << "the move ended";
}

// A kill -9 of a move after its copies, before the series row changed, and of another
// after the row changed, before the old folder went: the next start settles both (the
// first back where it was, the second where its row points), and a start that is asked to
// stop settles one and leaves the other for the start after it. Every row has its file,
// and no copy or leftover stays without a row.
TEST_F(SecondaryStoreMoveTest, AKilledMoveIsSettledAtTheNextStart) {
  const struct {
    const char* series;
    const char* place;
    const char* settledIn;
  } cases[] = {{"8.2.1", "copied", "0001"}, {"8.2.2", "updated", "0002"}};
  for (const auto& c : cases) StoreSeries(c.series, 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.place);
    const std::string held = a_.dir / (std::string(c.place) + ".held");
    a_.db.reset();  // the child opens the database alone
    TChildProcess child;
    ASSERT_TRUE(testkit::StartTestChild(child, "SecondaryStoreMoveKill.MoverChild",
                                        {{"VEXO_MOVE_CHILD_DB", a_.fresh.path},
                                         {"VEXO_MOVE_CHILD_PRIMARY", a_.primaryRoot},
                                         {"VEXO_MOVE_CHILD_SECONDARY", a_.secondaryRoot},
                                         {"VEXO_MOVE_CHILD_SERIES", c.series},
                                         {"VEXO_MOVE_CHILD_PLACE", c.place},
                                         {"VEXO_MOVE_CHILD_HELD", held}}));
    int status = 0;
    ASSERT_TRUE(testkit::WaitUntil([&] { return ::access(held.c_str(), F_OK) == 0 || child.Ended(status); }));
    ASSERT_FALSE(child.Ended(status)) << "the move ended unheld";
    child.Terminate();
    a_.db = dbtest::OpenFacade(a_.fresh.path);
  }
  // What the kills left: the copies of the first series beside its files, the second's
  // files in both places.
  EXPECT_NE(Strays(), std::vector<std::string>{});

  EXPECT_EQ(SettleSecondaryMoves(*a_.db, a_.storage, [] { return true; }), 1);
  EXPECT_NE(Strays(), std::vector<std::string>{});
  EXPECT_EQ(SettleSecondaryMoves(*a_.db, a_.storage, {}), 1);
  for (const auto& c : cases) {
    EXPECT_EQ(PathID(c.series), c.settledIn) << c.series;
    EXPECT_EQ(RetrieveSeries(c.series), 3) << c.series;
  }
  EXPECT_EQ(Strays(), std::vector<std::string>{});
  EXPECT_EQ(SettleSecondaryMoves(*a_.db, a_.storage, {}), 0);
}

}  // namespace
