// A move to another patient cut short by the end of the process at a chosen point
// (before the first copy, between copies, with the first copy's file written but not
// its rows, with a copy's row written but not its file, during the delete of the
// source, after it), then settled as the next start does: each series is moved whole
// or not at all, no stored file is left without its row nor a row without its file,
// and the record goes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "storage/DiskFileStore.h"
#include "testkit/pacs/PacsMoveTestFixture.h"
#include "web/pacs/PacsMoveRecords.h"

namespace vexo {
namespace pacsmoverecovery {
namespace {

namespace fs = std::filesystem;
using pacstest::TAnswer;

// The end of the process: no handler of the move sees it, so nothing the move would do
// after this point is done (not derived from std::exception on purpose).
struct TProcessEnds {};

// Where the process ends.
enum class TCutAt {
  Nowhere,
  Read,               // at the read of the n-th source file
  Store,              // when the n-th copy's file is to be written
  AfterStore,         // once the n-th copy's file is written, before the save goes on
  SourceFolder,       // when the source folder is to go into the DELETE area
  AfterSourceFolder,  // once it went there, before the source rows are deleted
};

// The fixture's store, ending the process where asked: reads and folder moves of the
// watched series' folders are counted, and every file stored.
class TEndingStore : public TDiskFileStore {
 public:
  TEndingStore(const std::string& root, std::vector<std::string> watched, TCutAt at, int n)
      : watched_(std::move(watched)), at_(at), n_(n) {
    SetPath(root);
    SetPathID("0001");
    AddRoot("0001", root);
  }
  std::unique_ptr<std::istream> GetFileStream(const std::string& storePart) override {
    if (at_ == TCutAt::Read && Watched(storePart, false) && ++reads_ == n_) throw TProcessEnds{};
    return TDiskFileStore::GetFileStream(storePart);
  }
  bool StoreStream(std::istream& stream, const std::string& storePart, const std::string& fileName) override {
    const bool cut = (at_ == TCutAt::Store || at_ == TCutAt::AfterStore) && ++stores_ == n_;
    if (cut && at_ == TCutAt::Store) throw TProcessEnds{};
    const bool stored = TDiskFileStore::StoreStream(stream, storePart, fileName);
    if (cut) throw TProcessEnds{};
    return stored;
  }
  bool DeleteFile(const std::string& storePart) override {
    if (at_ == TCutAt::SourceFolder && Watched(storePart, true)) throw TProcessEnds{};
    const bool moved = TDiskFileStore::DeleteFile(storePart);
    if (at_ == TCutAt::AfterSourceFolder && Watched(storePart, true)) throw TProcessEnds{};
    return moved;
  }

 private:
  bool Watched(const std::string& storePart, bool folder) const {
    for (const auto& w : watched_)
      if (folder ? storePart == w : storePart.rfind(w, 0) == 0) return true;
    return false;
  }
  std::vector<std::string> watched_;
  TCutAt at_;
  int n_, reads_ = 0, stores_ = 0;
};

class PacsMoveRecoveryTest : public pacstest::TPacsMoveFixture {
 protected:
  // The bytes of each stored file of the series, by SOP Instance UID.
  std::map<std::string, std::string> Files(const std::string& seriesUID) {
    auto rows = db->SelectDatasets(
        "select i.dcm080018, se.urlpath||i.filename from DICOMINSTAN i inner join DICOMSERIES se on "
        "(i.dcm20000E = se.dcm20000E) where se.dcm20000E = :0",
        {seriesUID}, 1000);
    std::map<std::string, std::string> files;
    for (size_t i = 0; i < rows->Count(); ++i) {
      const std::string path = storage.GetLocalFileName(rows->GetItem(i).GetItem(1).GetAsString());
      files[rows->GetItem(i).GetItem(0).GetAsString()] = fs::exists(path) ? testkit::ReadFile(path) : "<missing>";
    }
    return files;
  }
  // The series of the patient other than the one it had, with their instance counts.
  std::map<std::string, int> Copies(const std::string& patient, const std::string& own) {
    auto rows = db->SelectDatasets(
        "select se.dcm20000E from DICOMSERIES se inner join STUDY st on (st.dcm20000D = se.dcm20000D) "
        "where st.SERVERPATID = :0 and se.dcm20000E <> :1",
        {patient, own}, 1000);
    std::map<std::string, int> copies;
    for (size_t i = 0; i < rows->Count(); ++i) {
      const std::string uid = rows->GetItem(i).GetItem(0).GetAsString();
      copies[uid] = InstanceRows(uid);
    }
    return copies;
  }
  // The move, ended where the store ends it; the store goes back to the plain one after.
  void MoveEndingAt(const std::string& query, std::vector<std::string> watched, TCutAt at, int n) {
    storage.AddFileStore(std::make_unique<TEndingStore>(storeDir / "store", std::move(watched), at, n));
    MoveUntilTheProcessEnds(query);
    storagetest::AddDiskStore(storage, storeDir / "store");
  }
};

// Where the kill comes. A copy's save writes its file and then its rows, where the
// series is new (the first copy), or the row beside the file (the later ones).
struct TMoveCut {
  const char* what;
  TCutAt at;
  int n;
  const char* left;  // what the kill leaves: "file " without its row, "missing " file of a row, "" neither
  bool moved;        // the start completes the move (else it takes the copy back)
};

void PrintTo(const TMoveCut& c, std::ostream* out) { *out << c.what; }

const TMoveCut kMoveCuts[] = {
    {"BeforeTheFirstCopysFile", TCutAt::Store, 1, "", false},
    {"TheFirstCopysFileWrittenItsRowsNot", TCutAt::AfterStore, 1, "file ", false},
    {"AfterTwoOfThreeCopies", TCutAt::Read, 3, "", false},
    {"TheLastCopysRowWrittenItsFileNot", TCutAt::Store, 3, "missing ", false},
    {"AllCopiedBeforeTheSourceFolderGoes", TCutAt::SourceFolder, 0, "", true},
    {"TheSourceFolderGoneItsRowsNot", TCutAt::AfterSourceFolder, 0, "missing ", true},
};

class PacsMoveCutTest : public PacsMoveRecoveryTest, public ::testing::WithParamInterface<TMoveCut> {};

TEST_P(PacsMoveCutTest, TheNextStartLeavesTheSeriesMovedWholeOrNotAtAll) {
  const TMoveCut& c = GetParam();
  StoreScene();
  const auto sourceFiles = Files(ctSeries);
  ASSERT_EQ(sourceFiles.size(), 3u);

  MoveEndingAt("seruid=" + UrlEncode(ctSeries), {StorePart(ctSeries)}, c.at, c.n);
  if (*c.left) {
    const auto strays = Strays();
    EXPECT_TRUE(std::any_of(strays.begin(), strays.end(), [&](const std::string& n) { return n.rfind(c.left, 0) == 0; }))
        << ::testing::PrintToString(strays);
  }
  const TMoveCompletion done = CompletePendingMoves(*db, storage, {});
  EXPECT_EQ(done.Completed, 1);
  EXPECT_EQ(done.Left, 0);
  EXPECT_TRUE(PendingMoveRecords(storage).empty());
  EXPECT_EQ(Strays(), std::vector<std::string>());
  const auto copies = Copies(mrPatient, mrSeries);
  if (c.moved) {
    EXPECT_EQ(SeriesRows(ctSeries) + StudyRows(ctStudy), 0);
    EXPECT_EQ(PatientCounts(ctPatient), "0 0 0");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies.begin()->second, 3);
    EXPECT_EQ(PatientCounts(mrPatient), "2 2 4");
    return;
  }
  EXPECT_EQ(Files(ctSeries), sourceFiles);
  EXPECT_EQ(PatientCounts(ctPatient), "1 1 3");
  EXPECT_EQ(copies, (std::map<std::string, int>{}));
  EXPECT_EQ(Count("select id from STUDY where SERVERPATID = :0", mrPatient), 1);
  EXPECT_EQ(PatientCounts(mrPatient), "1 1 1");

  // Done again, the move copies once.
  EXPECT_EQ(MessageOf(Get("pacs/realmove?seruid=" + UrlEncode(ctSeries) + "&destserverpatid=" + UrlEncode(mrPatient),
                          Admin())),
            "Series \"" + ctSeries + "\" successfully moved.");
  EXPECT_EQ(PatientCounts(mrPatient), "2 2 4");
  EXPECT_EQ(Strays(), std::vector<std::string>());
  EXPECT_TRUE(PendingMoveRecords(storage).empty());
}

INSTANTIATE_TEST_SUITE_P(Kills, PacsMoveCutTest, ::testing::ValuesIn(kMoveCuts),
                         [](const ::testing::TestParamInfo<TMoveCut>& info) { return std::string(info.param.what); });

// A study of two series of three objects each, cut at its fifth read: the series read
// first is moved whole before the cut, the other has one copy made. A start asked to
// stop after the first series leaves the rest, record and all, to the start after it;
// a start cut itself while it takes the copy back is settled by the next one.
TEST_F(PacsMoveRecoveryTest, AStudyMoveIsSettledSeriesBySeriesAndAStartMayStopOrBeCutBetween) {
  StoreScene();
  const std::string second = SeriesOf(UploadSecondSeries());
  for (const char* sop : {"1.2.826.0.1.3680043.99.5", "1.2.826.0.1.3680043.99.6"})
    UploadModified("CT_small.dcm", {"(0020,000e)=1.2.826.0.1.3680043.99.1", std::string("(0008,0018)=") + sop});
  ASSERT_EQ(StudyOf(second), ctStudy);
  ASSERT_EQ(InstanceRows(second), 3);
  const std::map<std::string, std::map<std::string, std::string>> before = {{ctSeries, Files(ctSeries)},
                                                                           {second, Files(second)}};

  MoveEndingAt("studuid=" + UrlEncode(ctStudy), {StorePart(ctSeries), StorePart(second)}, TCutAt::Read, 5);
  std::map<std::string, int> copies = Copies(mrPatient, mrSeries);
  ASSERT_EQ(copies.size(), 2u);
  std::string partial;
  for (const auto& [copy, count] : copies)
    if (count == 1) partial = copy;
  ASSERT_FALSE(partial.empty());
  const auto records = PendingMoveRecords(storage);
  ASSERT_EQ(records.size(), 1u);

  // A stop asked for after the first series: the rest waits for the next start.
  const TMoveCompletion stopped = CompletePendingMoves(*db, storage, [asked = 0]() mutable { return ++asked > 1; });
  EXPECT_TRUE(stopped.Stopped);
  EXPECT_EQ(stopped.Completed, 0);
  EXPECT_EQ(stopped.Moved, 1);
  EXPECT_EQ(stopped.TakenBack, 0);
  EXPECT_EQ(PendingMoveRecords(storage), records);
  EXPECT_EQ(Copies(mrPatient, mrSeries), copies);

  // The next start ends after the copy's folder went into the DELETE area, before its rows.
  storage.AddFileStore(
      std::make_unique<TEndingStore>(storeDir / "store", std::vector{StorePart(partial)}, TCutAt::AfterSourceFolder, 0));
  EXPECT_THROW(CompletePendingMoves(*db, storage, {}), TProcessEnds);
  storagetest::AddDiskStore(storage, storeDir / "store");

  const TMoveCompletion done = CompletePendingMoves(*db, storage, {});
  EXPECT_EQ(done.Completed, 1);
  EXPECT_EQ(done.Left, 0);
  EXPECT_TRUE(PendingMoveRecords(storage).empty());
  EXPECT_EQ(Strays(), std::vector<std::string>());

  // One series moved whole, the other as it was; the new study holds the moved one.
  copies = Copies(mrPatient, mrSeries);
  ASSERT_EQ(copies.size(), 1u);
  int moved = 0;
  for (const auto& [uid, files] : before) {
    if (SeriesRows(uid) == 0) {
      ++moved;
      EXPECT_EQ(copies.begin()->second, static_cast<int>(files.size())) << uid;
    } else {
      EXPECT_EQ(Files(uid), files) << uid;
    }
  }
  EXPECT_EQ(moved, 1);
  EXPECT_EQ(StudyRows(ctStudy), 1);
  EXPECT_NE(StudyOf(copies.begin()->first), mrStudy);
  EXPECT_EQ(Count("select id from STUDY where SERVERPATID = :0", mrPatient), 2);
}

// A record that names no move is dropped with a warning; the records of moves that are
// settled already (a kill after the last step, before the record went) only go.
TEST_F(PacsMoveRecoveryTest, ARecordOfASettledMoveGoesAndOneThatNamesNoMoveIsDropped) {
  StoreScene();
  TPendingMove settled;
  settled.DestPatID = mrPatient;
  settled.DestStudyUID = "1.2.826.0.1.3680043.99.77";
  settled.Series.push_back({TSeriesMoveStep::Copied, "1.2.826.0.1.3680043.99.78", "1.2.826.0.1.3680043.99.79",
                            "file:{P:0001}M/Moved/" + mrPatient + "/1.2.826.0.1.3680043.99.77/"
                            "1.2.826.0.1.3680043.99.79/"});
  RecordPendingMove(storage, settled);
  const std::string folder = fs::path(settled.Record).parent_path();
  testkit::WriteFile(folder + "/move-garbled", "move\n" + mrPatient + "\n");
  ASSERT_EQ(PendingMoveRecords(storage).size(), 2u);

  const TMoveCompletion done = CompletePendingMoves(*db, storage, {});
  EXPECT_EQ(done.Records, 2);
  EXPECT_EQ(done.Completed, 1);
  EXPECT_EQ(done.Moved, 1);
  EXPECT_TRUE(PendingMoveRecords(storage).empty());
  EXPECT_EQ(PatientCounts(ctPatient), "1 1 3");
  EXPECT_EQ(PatientCounts(mrPatient), "1 1 1");
}

}  // namespace
}  // namespace pacsmoverecovery
}  // namespace vexo
