// A move to another patient against the saves of its source series: an object stored
// into the source while the move copies it is copied too, a save that comes while the
// source is deleted waits and is kept, a series stored into for longer than the move
// waits is not moved at all, and a series the secondary store mover moves meanwhile is
// read where it then lies. In every case each acknowledged object keeps its row and its
// file, and nothing is left that no row names.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "storage/DiskFileStore.h"
#include "storage/KeyedLocks.h"
#include "storage/SaveDicomData.h"
#include "storage/SecondaryStoreMover.h"
#include "testkit/pacs/PacsMoveTestFixture.h"
#include "testkit/storage/DiskStore.h"
#include "web/pacs/PacsMovePages.h"
#include "web/pacs/PacsMoveRecords.h"

namespace vexo {
namespace pacsmovesaves {
namespace {

namespace fs = std::filesystem;
using pacstest::TAnswer;
using testkit::ShellQuote;

// The end of the process: no handler of the move sees it (not derived from
// std::exception on purpose).
struct TProcessEnds {};

// The fixture's store, calling a hook once on the move's thread: at the n-th read of a
// file of the watched series, or when the watched series folder is to go into the
// DELETE area. It may also end the process once the n-th file outside the watched
// series (a copy's) is written.
class THookedStore : public TDiskFileStore {
 public:
  THookedStore(const std::string& root, const std::string& secondaryRoot) {
    storagetest::ServeRoots(*this, root, secondaryRoot);
  }
  std::string watched;      // the source series' store part
  int atRead = 0;           // the read that calls the hook; 0: none
  bool atDelete = false;    // the delete of the folder calls it
  std::function<void()> hook;
  int endAfterStore = 0;    // the copy's file after which the process ends; 0: none

  bool StoreStream(std::istream& stream, const std::string& storePart, const std::string& fileName) override {
    const bool stored = TDiskFileStore::StoreStream(stream, storePart, fileName);
    if (endAfterStore > 0 && storePart.rfind(watched, 0) != 0 && ++stores_ == endAfterStore) throw TProcessEnds{};
    return stored;
  }

  std::unique_ptr<std::istream> GetFileStream(const std::string& storePart) override {
    if (atRead > 0 && storePart.rfind(watched, 0) == 0 && ++reads_ == atRead) Fire();
    return TDiskFileStore::GetFileStream(storePart);
  }
  bool DeleteFile(const std::string& storePart) override {
    if (atDelete && storePart == watched) Fire();
    return TDiskFileStore::DeleteFile(storePart);
  }

 private:
  void Fire() {
    if (fired_ || !hook) return;
    fired_ = true;
    hook();
  }
  int reads_ = 0, stores_ = 0;
  bool fired_ = false;
};

class PacsMoveSavesTest : public pacstest::TPacsMoveFixture {
 protected:
  void TearDown() override {
    SetMoveSourceLockWait(std::chrono::milliseconds(kDefaultMoveSourceLockWaitMs));
    pacstest::TPacsMoveFixture::TearDown();
  }
  // A hooked store in place of the fixture's, watching the source series.
  THookedStore& HookStore(const std::string& secondaryRoot = "") {
    auto store = std::make_unique<THookedStore>(storeDir / "store", secondaryRoot);
    store->watched = StorePart(ctSeries);
    THookedStore& hooked = *store;
    storage.AddFileStore(std::move(store));
    return hooked;
  }
  // A hooked store that stores the arrival (Arrival) into the source series when the
  // move reads the source's second file; the save's status goes to saved.
  THookedStore& StoreDuringTheCopies(const std::string& arrival, TDimseStatus& saved) {
    THookedStore& store = HookStore();
    saved = DSFailureOutOfResources;
    store.atRead = 2;
    store.hook = [this, arrival, &saved] { saved = Save(arrival); };
    return store;
  }
  // Another object of CT_small's series: the SOP Instance UID and, in Image Comments, a
  // marker to find it by. The file's path.
  std::string Arrival(const std::string& sop, const std::string& marker) {
    const std::string file = work / (marker + ".dcm");
    testkit::RunCommand("cp " + ShellQuote(resttest::kJobTestFiles + "CT_small.dcm") + " " + ShellQuote(file));
    testkit::TCommandResult made = testkit::RunCommand("dcmodify -nb -m " + ShellQuote("(0008,0018)=" + sop) +
                                                       " -i " + ShellQuote("(0020,4000)=" + marker) + " " +
                                                       ShellQuote(file));
    EXPECT_EQ(made.exitCode, 0) << made.output;
    return file;
  }
  // The object stored as a modality's C-STORE stores it.
  TDimseStatus Save(const std::string& file) {
    TSaveDicomData saver(*db, storage);
    TFileStream in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    return saver.SaveDicomFileData(in, "MODALITY");
  }
  TAnswer Move() {
    return Get("pacs/realmove?seruid=" + UrlEncode(ctSeries) + "&destserverpatid=" + UrlEncode(mrPatient), Admin());
  }
  std::string Moved() const { return "Series \"" + ctSeries + "\" successfully moved."; }
  // The series of the patient other than own, with each of their files as "<missing>",
  // its marker (a word beginning "ARRIVED") or "".
  std::map<std::string, std::vector<std::string>> Copies(const std::string& patient, const std::string& own) {
    auto rows = db->SelectDatasets(
        "select se.dcm20000E, se.urlpath||i.filename from DICOMINSTAN i inner join DICOMSERIES se on "
        "(i.dcm20000E = se.dcm20000E) inner join STUDY st on (st.dcm20000D = se.dcm20000D) "
        "where st.SERVERPATID = :0 and se.dcm20000E <> :1",
        {patient, own}, 1000);
    std::map<std::string, std::vector<std::string>> copies;
    for (size_t i = 0; i < rows->Count(); ++i) {
      const std::string path = storage.GetLocalFileName(rows->GetItem(i).GetItem(1).GetAsString());
      copies[rows->GetItem(i).GetItem(0).GetAsString()].push_back(Marker(path));
    }
    return copies;
  }
  static std::string Marker(const std::string& path) {
    if (!fs::exists(path)) return "<missing>";
    const std::string bytes = testkit::ReadFile(path);
    const size_t at = bytes.find("ARRIVED");
    if (at == std::string::npos) return "";
    return bytes.substr(at, bytes.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ", at) - at);
  }
  // The files in the folder (that hold the marker); 0 without the folder.
  static int FilesIn(const std::string& folder, const std::string& marker = "") {
    std::error_code error;
    int files = 0;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
      files += testkit::ReadFile(it->path()).find(marker) != std::string::npos;
    return files;
  }
  static int WithMarker(const std::vector<std::string>& files, const std::string& marker) {
    return static_cast<int>(std::count(files.begin(), files.end(), marker));
  }
};

// An object stored into the source series while the move copies it (after the move
// listed the series) is copied with the others; the source, all four objects, goes into
// the DELETE area.
TEST_F(PacsMoveSavesTest, AnObjectStoredDuringTheCopiesIsCopiedBeforeTheSourceGoes) {
  StoreScene();
  TDimseStatus saved;
  StoreDuringTheCopies(Arrival("1.2.826.0.1.3680043.99.13", "ARRIVEDWHILECOPYING"), saved);

  EXPECT_EQ(MessageOf(Move()), Moved());
  EXPECT_EQ(saved, DSSuccess);
  const auto copies = Copies(mrPatient, mrSeries);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies.begin()->second.size(), 4u);
  EXPECT_EQ(WithMarker(copies.begin()->second, "ARRIVEDWHILECOPYING"), 1);
  EXPECT_EQ(SeriesRows(ctSeries), 0);
  EXPECT_EQ(Count("select id from DICOMINSTAN where dcm080018 = :0", "1.2.826.0.1.3680043.99.13"), 0);
  EXPECT_EQ(FilesInDeleteArea(), 4);
  EXPECT_EQ(PatientCounts(mrPatient), "2 2 5");
  EXPECT_EQ(Strays(), std::vector<std::string>());
  EXPECT_TRUE(PendingMoveRecords(storage).empty());
}

// The process ends once the file of the copy of the object that arrived during the copies
// is written, before the copy is marked whole: the next start takes the whole copy back,
// the late object's copy with it, and the source keeps all four objects. Done again, the
// move copies the four once.
TEST_F(PacsMoveSavesTest, AKillAfterTheLateObjectsCopyTakesTheWholeCopyBack) {
  StoreScene();
  TDimseStatus saved;
  StoreDuringTheCopies(Arrival("1.2.826.0.1.3680043.99.15", "ARRIVEDBEFOREKILL"), saved).endAfterStore = 4;
  MoveUntilTheProcessEnds("seruid=" + UrlEncode(ctSeries));
  storagetest::AddDiskStore(storage, storeDir / "store");
  EXPECT_EQ(saved, DSSuccess);
  ASSERT_EQ(PendingMoveRecords(storage).size(), 1u);
  // Cut at the late object's copy, once its file was written (its row may be, or not).
  const auto cut = Copies(mrPatient, mrSeries);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(FilesIn(FolderOf(cut.begin()->first), "ARRIVEDBEFOREKILL"), 1);
  EXPECT_EQ(FilesIn(FolderOf(cut.begin()->first)), 4);

  const TMoveCompletion done = CompletePendingMoves(*db, storage, {});
  EXPECT_EQ(done.Completed, 1);
  EXPECT_EQ(done.TakenBack, 1);
  EXPECT_TRUE(PendingMoveRecords(storage).empty());
  EXPECT_EQ(Copies(mrPatient, mrSeries), (std::map<std::string, std::vector<std::string>>{}));
  EXPECT_EQ(PatientCounts(mrPatient), "1 1 1");
  EXPECT_EQ(PatientCounts(ctPatient), "1 1 4");
  EXPECT_EQ(FilesIn(FolderOf(ctSeries), "ARRIVEDBEFOREKILL"), 1);
  EXPECT_EQ(Strays(), std::vector<std::string>());

  EXPECT_EQ(MessageOf(Move()), Moved());
  const auto copies = Copies(mrPatient, mrSeries);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(WithMarker(copies.begin()->second, "ARRIVEDBEFOREKILL"), 1);
  EXPECT_EQ(PatientCounts(mrPatient), "2 2 5");
  EXPECT_EQ(Strays(), std::vector<std::string>());
}

// A save of the source series that comes while the source is deleted waits for the move,
// is answered Success and makes the series anew under its own patient, row and file.
TEST_F(PacsMoveSavesTest, ASaveWhileTheSourceIsDeletedWaitsAndIsKeptUnderItsPatient) {
  StoreScene();
  const std::string arrival = Arrival("1.2.826.0.1.3680043.99.14", "ARRIVEDWHILEDELETING");
  THookedStore& store = HookStore();
  std::thread late;
  std::atomic<bool> done{false};
  TDimseStatus saved = DSFailureOutOfResources;
  bool waited = false;
  store.atDelete = true;
  store.hook = [&] {
    late = std::thread([&] {
      saved = Save(arrival);
      done = true;
    });
    // The save has ended, or waits for the move.
    testkit::WaitUntil([&] { return done || SeriesLocks().Counts(ctSeries).waiting == 1; });
    waited = !done;
  };

  const std::string message = MessageOf(Move());
  ASSERT_TRUE(late.joinable());
  late.join();
  EXPECT_EQ(message, Moved());
  EXPECT_TRUE(waited);
  EXPECT_EQ(saved, DSSuccess);
  const auto copies = Copies(mrPatient, mrSeries);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies.begin()->second.size(), 3u);
  EXPECT_EQ(WithMarker(copies.begin()->second, "ARRIVEDWHILEDELETING"), 0);
  // The late object: its row in the series made anew under the source patient, its file.
  EXPECT_EQ(FirstValue("select dcm20000E from DICOMINSTAN where dcm080018 = :0", "1.2.826.0.1.3680043.99.14"),
            ctSeries);
  EXPECT_EQ(PatientOfStudy(StudyOf(ctSeries)), ctPatient);
  EXPECT_EQ(PatientCounts(ctPatient), "1 1 1");
  EXPECT_EQ(FilesIn(FolderOf(ctSeries), "ARRIVEDWHILEDELETING"), 1);
  EXPECT_EQ(FilesInDeleteArea(), 3);
  EXPECT_EQ(Strays(), std::vector<std::string>());
  EXPECT_TRUE(PendingMoveRecords(storage).empty());
}

// A series that a save holds for longer than the move waits (each of its tries) is not
// moved: the page says so, the copies go and the source stays whole. Once the save has
// ended, the move goes through.
TEST_F(PacsMoveSavesTest, ASeriesStoredIntoForLongerThanTheMoveWaitsIsNotMoved) {
  StoreScene();
  const std::string before = FolderOf(ctSeries);
  SetMoveSourceLockWait(std::chrono::milliseconds(0));
  {
    auto saving = SeriesLocks().LockShared(ctSeries);  // as a save of the series holds it
    EXPECT_EQ(MessageOf(Move()), "Failed to move series \"" + ctSeries + "\".");
  }
  EXPECT_EQ(PatientCounts(ctPatient), "1 1 3");
  EXPECT_EQ(FolderOf(ctSeries), before);
  EXPECT_EQ(FilesIn(before), 3);
  EXPECT_EQ(Copies(mrPatient, mrSeries), (std::map<std::string, std::vector<std::string>>{}));
  EXPECT_EQ(PatientCounts(mrPatient), "1 1 1");
  EXPECT_EQ(Strays(), std::vector<std::string>());
  EXPECT_TRUE(PendingMoveRecords(storage).empty());

  EXPECT_EQ(MessageOf(Move()), Moved());
  EXPECT_EQ(PatientCounts(mrPatient), "2 2 4");
}

// The secondary store mover moves the source series after the move read its first file:
// the move reads the others where the series then lies, and the source goes from there.
TEST_F(PacsMoveSavesTest, ASeriesTheMoverMovesMeanwhileIsReadWhereItLies) {
  StoreScene();
  const std::string secondary = AddSecondaryLocation();
  THookedStore& store = HookStore(secondary);
  TSecondaryStoreMover storeMover(*db, storage);
  ASSERT_TRUE(storeMover.LoadPathIDs());
  auto result = TSecondaryStoreMover::TMoveResult::Failed;
  store.atRead = 2;
  store.hook = [&] {
    result = storeMover.MoveSeries(FirstValue("select id from DICOMSERIES where dcm20000E = :0", ctSeries));
  };

  EXPECT_EQ(MessageOf(Move()), Moved());
  EXPECT_EQ(result, TSecondaryStoreMover::TMoveResult::Moved);
  const auto copies = Copies(mrPatient, mrSeries);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies.begin()->second.size(), 3u);
  EXPECT_EQ(WithMarker(copies.begin()->second, "<missing>"), 0);
  EXPECT_EQ(SeriesRows(ctSeries), 0);
  EXPECT_EQ(PatientCounts(mrPatient), "2 2 4");
  EXPECT_EQ(Strays({storeDir / "store", secondary}), std::vector<std::string>());
  EXPECT_TRUE(PendingMoveRecords(storage).empty());
}

}  // namespace
}  // namespace pacsmovesaves
}  // namespace vexo
