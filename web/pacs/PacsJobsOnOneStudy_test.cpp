// Jobs that meet on one study, each held at a step while the other comes: an edit during
// a move to another patient (and a move during an edit), stores into a study while it is
// deleted, and a delete while the secondary store mover moves the series. Whatever the
// order, what a job answers is what it did, every instance row has its series, study and
// patient rows and its file, no file is left without its row, and a store answered with
// a failure keeps nothing.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "db/DBInterface.h"
#include "db/RowRecord.h"
#include "dicom/DicomTags.h"
#include "storage/DiskFileStore.h"
#include "storage/KeyedLocks.h"
#include "storage/SaveDicomData.h"
#include "storage/SecondaryStoreMover.h"
#include "storage/StoredFileRewrites.h"
#include "testkit/Gate.h"
#include "testkit/pacs/PacsMoveTestFixture.h"
#include "testkit/storage/DiskStore.h"
#include "testkit/web/WebTestSupport.h"
#include "web/pacs/PacsAdminSupport.h"
#include "web/pacs/PacsDeletePages.h"
#include "web/pacs/PacsEditPages.h"

namespace vexo {
namespace pacsjobs {
namespace {

namespace fs = std::filesystem;
using pacstest::TAnswer;
using testkit::ShellQuote;
using testkit::TGate;

// The fixture's store, telling the test of each read, each file written and each series
// folder to go into the DELETE area, before it is done.
class THookedStore : public TDiskFileStore {
 public:
  THookedStore(const std::string& root, const std::string& secondaryRoot) {
    storagetest::ServeRoots(*this, root, secondaryRoot);
  }
  std::function<void(const std::string& storePart)> onRead, onDelete;
  std::function<void(const std::string& fileName)> onStore;

  std::unique_ptr<std::istream> GetFileStream(const std::string& storePart) override {
    if (onRead) onRead(storePart);
    return TDiskFileStore::GetFileStream(storePart);
  }
  bool StoreStream(std::istream& stream, const std::string& storePart, const std::string& fileName) override {
    if (onStore) onStore(fileName);
    return TDiskFileStore::StoreStream(stream, storePart, fileName);
  }
  bool DeleteFile(const std::string& storePart) override {
    if (onDelete) onDelete(storePart);
    return TDiskFileStore::DeleteFile(storePart);
  }
};

// The database's events: an instance row written, rows about to be deleted and deleted.
class THookedEvents : public TDatabaseEventObserver {
 public:
  std::function<void(const std::string& table, const TBaseDataset& row)> onCreated;
  std::function<void(const std::string& table)> onDeleting, onDeleted;

  void DatasetChanged(TEventMode mode, const std::string& table, const TBaseDataset& row) override {
    if (mode == nmCreate && onCreated) onCreated(table, row);
  }
  void DatasetDeleted(const std::string& table, const std::string&) override {
    if (onDeleting) onDeleting(table);
  }
  void DatasetDeleteDone(const std::string& table, const std::string&, bool) override {
    if (onDeleted) onDeleted(table);
  }
};

class PacsJobsOnOneStudyTest : public pacstest::TPacsMoveFixture {
 protected:
  void SetUp() override {
    pacstest::TPacsMoveFixture::SetUp();
    RegisterPacsEditPages();
    RegisterPacsDeletePages();
    db->AddObserver(&events);
    // A delete that waits for a save let go at the gate waits until that save has ended,
    // however slow the machine: the cases are about the order of the two, not the time.
    deleteLockWait = PacsDeleteLockWait();
    SetPacsDeleteLockWait(std::chrono::minutes(4));
  }
  void TearDown() override {
    SetPacsDeleteLockWait(deleteLockWait);
    SetRewriteFileObserver({});
    db->RemoveObserver(&events);
    UnregisterPacsDeletePages();
    UnregisterPacsEditPages();
    pacstest::TPacsMoveFixture::TearDown();
  }
  // A hooked store in place of the fixture's.
  THookedStore& HookStore(const std::string& secondaryRoot = "") {
    auto store = std::make_unique<THookedStore>(storeDir / "store", secondaryRoot);
    THookedStore& hooked = *store;
    storage.AddFileStore(std::move(store));
    return hooked;
  }
  // A copy of CT_small as the object of the study, series and SOP Instance UID; its path.
  std::string Object(const std::string& study, const std::string& series, const std::string& sop) {
    const std::string file = work / (sop + ".dcm");
    testkit::RunCommand("cp " + ShellQuote(resttest::kJobTestFiles + "CT_small.dcm") + " " + ShellQuote(file));
    testkit::TCommandResult made =
        testkit::RunCommand("dcmodify -nb -m " + ShellQuote("(0020,000d)=" + study) + " -m " +
                            ShellQuote("(0020,000e)=" + series) + " -m " + ShellQuote("(0008,0018)=" + sop) + " " +
                            ShellQuote(file));
    EXPECT_EQ(made.exitCode, 0) << made.output;
    return file;
  }
  // The object stored as a modality's C-STORE stores it; lockWait: the saver's, when set.
  TDimseStatus Save(const std::string& file, long lockWaitMs = -1) {
    TSaveDicomData saver(*db, storage);
    saver.SetCalculateFileHash(true);
    if (lockWaitMs >= 0) saver.SetLockWait(std::chrono::milliseconds(lockWaitMs));
    TFileStream in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    return saver.SaveDicomFileData(in, "MODALITY");
  }
  // Objects 1 to count of the series, each stored as a modality stores it; false when one
  // was not.
  bool StoreSeries(const std::string& study, const std::string& series, int count) {
    for (int n = 1; n <= count; ++n)
      if (Save(Object(study, series, series + "." + std::to_string(n))) != DSSuccess) return false;
    return true;
  }
  // The element's value in the stored file ("" without it), as dcmdump reads it.
  static std::string FileValue(const std::string& path, const std::string& tag) {
    const std::string dump = testkit::RunCommand("dcmdump -q +P " + tag + " " + ShellQuote(path) + " 2>&1").output;
    const size_t open = dump.find('['), close = dump.find(']');
    return open == std::string::npos || close == std::string::npos ? "" : dump.substr(open + 1, close - open - 1);
  }
  // Every instance row that lacks its series, study or patient row or its file, and every
  // series row without its study row.
  std::vector<std::string> Orphans() {
    std::vector<std::string> orphans;
    auto rows = db->SelectDatasets(
        "select i.dcm080018, se.id, st.id, p.id, se.urlpath || i.filename from DICOMINSTAN i "
        "left join DICOMSERIES se on se.dcm20000E = i.dcm20000E left join STUDY st on st.dcm20000D = se.dcm20000D "
        "left join PATIENTS p on p.id = st.SERVERPATID",
        {}, 100000);
    for (size_t i = 0; i < rows->Count(); ++i) {
      const TBaseDataset& row = rows->GetItem(i);
      const std::string sop = row.GetItem(0).GetAsString();
      if (row.GetItem(1).GetAsString().empty()) orphans.push_back("instance without its series: " + sop);
      else if (row.GetItem(2).GetAsString().empty()) orphans.push_back("instance without its study: " + sop);
      else if (row.GetItem(3).GetAsString().empty()) orphans.push_back("instance without its patient: " + sop);
      else if (!fs::is_regular_file(storage.GetLocalFileName(row.GetItem(4).GetAsString())))
        orphans.push_back("instance without its file: " + sop);
    }
    auto series = db->SelectDatasets(
        "select se.dcm20000E from DICOMSERIES se left join STUDY st on st.dcm20000D = se.dcm20000D where st.id is null",
        {}, 1000);
    for (size_t i = 0; i < series->Count(); ++i)
      orphans.push_back("series without its study: " + series->GetItem(i).GetItem(0).GetAsString());
    return orphans;
  }
  // The files named after the instance in the store outside its DELETE area.
  std::string StoredFilesOf(const std::string& sop) {
    return testkit::RunCommand("find " + ShellQuote(storeDir / "store") + " -path " +
                               ShellQuote(storeDir / "store/DELETE") + " -prune -o -name " + ShellQuote(sop + ".dcm") +
                               " -print")
        .output;
  }
  // Whether a job waits for a series or study lock (or wants it).
  static bool Waits(const std::vector<std::string>& series, const std::string& study) {
    for (const std::string& uid : series) {
      const TKeyedSharedLocks::TState s = SeriesLocks().Counts(uid);
      if (s.waiting > 0 || s.wanted > 0) return true;
    }
    const TKeyedSharedLocks::TState s = StudyLocks().Counts(study);
    return s.waiting > 0 || s.wanted > 0;
  }
  // Runs held on a thread of its own until it stops at the gate, then other on another
  // thread; once other has ended or waits for a lock (blocked), the gate opens and both end.
  static void Cut(TGate& gate, const std::function<void()>& held, const std::function<void()>& other,
                  const std::function<bool()>& blocked) {
    std::atomic<bool> otherEnded{false};
    std::thread first(held);
    const bool arrived = gate.WaitArrived();
    std::thread second([&] {
      if (arrived) other();
      otherEnded = true;
    });
    EXPECT_TRUE(arrived) << "the held job never came to its step";
    EXPECT_TRUE(testkit::WaitUntil([&] { return otherEnded || blocked(); }));
    gate.Open();
    first.join();
    second.join();
  }
  // A hook that passes the gate the first time it is called where it applies.
  static std::function<void()> Once(TGate& gate) {
    auto fired = std::make_shared<std::atomic<bool>>(false);
    return [&gate, fired] {
      if (!fired->exchange(true)) gate.Pass();
    };
  }

  THookedEvents events;
  std::chrono::milliseconds deleteLockWait{};
};

// An edit of a study, of a series or of the destination patient that comes while the
// study moves to another patient, and a move that comes while the study's files are
// rewritten: the job that comes second is refused (409, naming the one that runs) and
// changes nothing, the first one ends as it would alone, and the files and the row of
// wherever the objects now lie carry the edit's value exactly when the edit said it was
// done.
TEST_F(PacsJobsOnOneStudyTest, AnEditAndAMoveOfOneStudyNeverInterleave) {
  const std::string mrPatient = PatientOfStudy(StudyOf(SeriesOf(Upload("MR_small.dcm"))));
  const std::string admin = Admin();
  THookedStore& store = HookStore();
  enum TEdit { StudyEdit, SeriesEdit, PatientEdit };  // a patient edit: of the destination
  struct TCase {
    const char* what;
    bool editFirst;  // the move comes once the edit has rewritten its first file
    TEdit edit;      // a series edit goes with a series move, else the study moves
  };
  const TCase cases[] = {{"a study edit during a study move", false, StudyEdit},
                         {"a series edit during a series move", false, SeriesEdit},
                         {"a study move during a study edit", true, StudyEdit},
                         {"an edit of the destination patient during a study move", false, PatientEdit}};
  int k = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string study = "1.2.826.0.1.3680043.99.80" + std::to_string(++k), series = study + ".1";
    ASSERT_TRUE(StoreSeries(study, series, 3));
    std::set<std::string> before;
    auto all = db->SelectDatasets("select dcm20000E from DICOMSERIES", {}, 1000);
    for (size_t i = 0; i < all->Count(); ++i) before.insert(all->GetItem(i).GetItem(0).GetAsString());
    const char* const patientFiles =
        "select se.urlpath || i.filename from DICOMINSTAN i join DICOMSERIES se on se.dcm20000E = i.dcm20000E "
        "join STUDY st on st.dcm20000D = se.dcm20000D where st.SERVERPATID = :0";
    const size_t destinationFiles = db->SelectDatasets(patientFiles, {mrPatient}, 1000)->Count();
    const bool bySeries = c.edit == SeriesEdit;
    const std::function<TAnswer()> edit = [&]() -> TAnswer {
      switch (c.edit) {
        case SeriesEdit:
          return Get("pacs/realeditseries?seruid=" + UrlEncode(series) +
                         "&oldseriesdate=&oldseriestime=&oldseriesdesc=&0008103E=EDITED",
                     admin);
        case StudyEdit:
          return Get("pacs/realeditstudy?studuid=" + UrlEncode(study) +
                         "&oldstudydate=&oldstudytime=&oldstudydesc=e%2B1&00081030=EDITED",
                     admin);
        case PatientEdit:
          break;
      }
      auto fields = webtest::FormFields(Get("pacs/pacspat/edit?SERVERPATID=" + UrlEncode(mrPatient), admin).body);
      for (auto& [name, value] : fields)
        if (name == "00100010.fn:1") value = "EDITED";
      std::string args;
      for (const auto& [name, value] : fields) args += "--data-urlencode " + ShellQuote(name + "=" + value) + " ";
      return resttest::Curl(CookieArg(admin) + args + ShellQuote(base + "pacs/pacspat/update"));
    };
    const std::string move = "pacs/realmove?" + std::string(bySeries ? "seruid=" + UrlEncode(series)
                                                                    : "studuid=" + UrlEncode(study)) +
                             "&destserverpatid=" + UrlEncode(mrPatient);
    TAnswer first, second;  // the answers of the job that runs, and of the one that comes
    std::atomic<bool> came{false};
    if (c.editFirst) {
      SetRewriteFileObserver([&](const TPendingRewrite& rewrite, int64_t visited) {
        if (rewrite.Key == study && visited == 1 && !came.exchange(true)) second = Get(move, admin);
      });
      first = edit();
      SetRewriteFileObserver({});
    } else {
      auto reads = std::make_shared<std::atomic<int>>(0);
      store.onRead = [&, reads](const std::string& storePart) {
        if (storePart.find(series + "/") != std::string::npos && ++*reads == 2 && !came.exchange(true))
          second = edit();
      };
      first = Get(move, admin);
      store.onRead = nullptr;
    }
    ASSERT_TRUE(came);
    const TAnswer& editAnswer = c.editFirst ? first : second;
    const bool edited = c.edit == PatientEdit ? editAnswer.status == 303
                                              : MessageOf(editAnswer).find("successfully edited") != std::string::npos;
    const bool moved = MessageOf(c.editFirst ? second : first).find("successfully moved") != std::string::npos;
    // The one that came second is refused and names the job that runs.
    EXPECT_EQ(second.status, 409) << second.body;
    const std::string running = c.editFirst ? "The edit of study &quot;" + study + "&quot;"
                                            : "The move of " + std::string(bySeries ? "series" : "study") +
                                                  " &quot;" + (bySeries ? series : study) +
                                                  "&quot; to another patient";
    EXPECT_NE(second.body.find(running + " is still running; nothing was changed."), std::string::npos)
        << second.body;
    EXPECT_EQ(c.editFirst ? edited : moved, true) << MessageOf(first);

    if (c.edit == PatientEdit) {
      // Every file of the destination patient, the moved ones among them, carries the
      // name its row holds, edited or not.
      const std::string name = FirstValue("select dcm100010 from PATIENTS where id = :0", mrPatient);
      EXPECT_EQ(name.rfind("EDITED^", 0) == 0, edited) << name;
      auto files = db->SelectDatasets(patientFiles, {mrPatient}, 1000);
      EXPECT_EQ(files->Count(), destinationFiles + (moved ? 3 : 0));
      for (size_t i = 0; i < files->Count(); ++i) {
        const std::string path = storage.GetLocalFileName(files->GetItem(i).GetItem(0).GetAsString());
        EXPECT_EQ(FileValue(path, "0010,0010"), name) << path;
      }
      EXPECT_EQ(Orphans(), std::vector<std::string>());
      EXPECT_EQ(Strays(), std::vector<std::string>());
      continue;
    }
    const std::string tag = bySeries ? "0008,103e" : "0008,1030";
    const std::string unedited = bySeries ? "" : "e+1";

    // Wherever the objects now lie (moved or not), the row and every file agree with
    // what the edit answered.
    std::vector<std::string> holders;
    all = db->SelectDatasets("select distinct dcm20000E from DICOMINSTAN", {}, 1000);
    for (size_t i = 0; i < all->Count(); ++i)
      if (const std::string uid = all->GetItem(i).GetItem(0).GetAsString(); uid == series || !before.count(uid))
        holders.push_back(uid);
    ASSERT_EQ(holders.size(), 1u);
    EXPECT_EQ(holders[0] != series, moved);
    const std::string expected = edited ? "EDITED" : unedited;
    EXPECT_EQ(bySeries ? FirstValue("select dcm08103E from DICOMSERIES where dcm20000E = :0", holders[0])
                       : FirstValue("select dcm081030 from STUDY where dcm20000D = :0", StudyOf(holders[0])),
              expected);
    auto files = db->SelectDatasets(
        "select se.urlpath || i.filename from DICOMINSTAN i join DICOMSERIES se on se.dcm20000E = i.dcm20000E "
        "where i.dcm20000E = :0",
        {holders[0]}, 100);
    ASSERT_EQ(files->Count(), 3u);
    for (size_t i = 0; i < files->Count(); ++i) {
      const std::string path = storage.GetLocalFileName(files->GetItem(i).GetItem(0).GetAsString());
      EXPECT_EQ(FileValue(path, tag), expected) << path;
    }
    EXPECT_EQ(Orphans(), std::vector<std::string>());
    EXPECT_EQ(Strays(), std::vector<std::string>());
  }
}

// Stores into a study while it is deleted, the delete or the save held at each of its
// steps while the other comes: the object of a series that goes and the first object of a
// new series of the study. Whatever the cut, the delete goes through, no row is left
// without its parents or its file and no file without its row; a save that came after the
// delete made the study anew, whole; a save answered with a failure (held out past its
// lock wait) kept nothing, and sent again it is stored.
TEST_F(PacsJobsOnOneStudyTest, StoresIntoAStudyWhileItIsDeletedLeaveNoOrphanAndAFailureKeepsNothing) {
  const std::string admin = Admin();
  THookedStore& store = HookStore();
  enum TStep { BeforeItsFile, ItsRowsWritten, BeforeTheFolderGoes, TheFolderGone, TheRowsGone };
  enum TEnd { Deleted, Kept, Either };  // what becomes of the saved object
  struct TCase {
    const char* what;
    TStep step;           // the first two hold the save, the others the delete
    bool newSeries;       // the object is the first of a new series of the study
    TEnd end;
    long lockWaitMs = -1;  // the save's, when set
  };
  const TCase cases[] = {
      {"the save held before its file", BeforeItsFile, false, Deleted},
      {"the save held with its rows written", ItsRowsWritten, false, Deleted},
      {"the delete held before the folder goes", BeforeTheFolderGoes, false, Kept},
      {"the delete held with the folder gone", TheFolderGone, false, Kept},
      {"the delete held with the rows gone", TheRowsGone, false, Kept},
      {"a new series' save held before its file", BeforeItsFile, true, Deleted},
      {"a new series' save held with its rows written", ItsRowsWritten, true, Deleted},
      {"the delete held before the folder goes, a new series", BeforeTheFolderGoes, true, Deleted},
      {"the delete held with the folder gone, a new series", TheFolderGone, true, Either},
      {"the delete held with the rows gone, a new series", TheRowsGone, true, Either},
      {"a save held out past its lock wait", TheFolderGone, false, Kept, 0},
  };
  int k = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string study = "1.2.826.0.1.3680043.99.81" + std::to_string(++k), series = study + ".1",
                      late = study + (c.newSeries ? ".2" : ".1");
    ASSERT_TRUE(StoreSeries(study, series, 2));
    const std::string sop = late + ".9", file = Object(study, late, sop);

    TGate gate;
    const std::function<void()> pass = Once(gate);
    switch (c.step) {
      case BeforeItsFile:
        store.onStore = [&, pass](const std::string& name) {
          if (name == sop + ".dcm") pass();
        };
        break;
      case ItsRowsWritten:
        events.onCreated = [&, pass](const std::string& table, const TBaseDataset& row) {
          if (table == "DICOMINSTAN" && RowFieldText(row, "dcm080018") == sop) pass();
        };
        break;
      case BeforeTheFolderGoes:
        store.onDelete = [pass](const std::string&) { pass(); };
        break;
      case TheFolderGone:
        events.onDeleting = [pass](const std::string& table) {
          if (table == "dicominstan" || table == "dicomseries") pass();
        };
        break;
      case TheRowsGone:
        events.onDeleted = [pass](const std::string& table) {
          if (table == "dicomseries") pass();
        };
        break;
    }
    TDimseStatus saved = DSFailureOutOfResources;
    std::string deleted;
    const std::function<void()> save = [&] { saved = Save(file, c.lockWaitMs); };
    const std::function<void()> remove = [&] {
      deleted = MessageOf(Get("pacs/realdelete?studuid=" + UrlEncode(study), admin));
    };
    const bool saveHeld = c.step == BeforeItsFile || c.step == ItsRowsWritten;
    // A save with a bounded lock wait is held out only if the delete holds its step until
    // that wait is over: the gate opens once the save has ended. (While it waits it counts
    // as waiting for the lock; a gate opened then would let the delete end within the
    // wait, and the save would take the lock after all.) A save that waits without a
    // bound, or the delete (whose wait outlasts the held save), is cut once it waits for
    // the lock.
    const std::function<bool()> blocked = c.lockWaitMs >= 0 ? std::function<bool()>([] { return false; })
                                                            : [&] { return Waits({series, late}, study); };
    Cut(gate, saveHeld ? save : remove, saveHeld ? remove : save, blocked);
    store.onStore = nullptr;
    store.onDelete = nullptr;
    events = THookedEvents();

    EXPECT_EQ(deleted, "Study \"" + study + "\" successfully deleted.");
    EXPECT_EQ(Orphans(), std::vector<std::string>());
    EXPECT_EQ(Strays(), std::vector<std::string>());
    if (c.lockWaitMs >= 0) {
      EXPECT_EQ(saved, DSFailureOutOfResources);
    } else {
      EXPECT_EQ(saved, DSSuccess);
    }
    if (saved != DSSuccess) {
      EXPECT_EQ(Count("select id from DICOMINSTAN where dcm080018 = :0", sop), 0);
      EXPECT_EQ(StoredFilesOf(sop), "");
      EXPECT_EQ(Save(file), DSSuccess);  // sent again
    }
    const int rows = Count("select id from DICOMINSTAN where dcm080018 = :0", sop);
    if (c.end != Either) EXPECT_EQ(rows, c.end == Kept ? 1 : 0);
    if (rows == 1) {  // stored whole, in the study made anew
      EXPECT_EQ(StudyRows(study), 1);
      EXPECT_EQ(InstanceRows(late), 1);
    }
    EXPECT_EQ(Orphans(), std::vector<std::string>());
    EXPECT_EQ(Strays(), std::vector<std::string>());
  }
}

// A delete of a series that the secondary store mover moves: while the mover copies (it
// waits for the mover and takes the copies), once the series row points at the copies
// (it takes them, and the mover removes what was left), and when the mover comes once the
// delete has read the row (the mover leaves the series alone). The delete goes through
// each time, and neither storage location keeps a file that no row names.
TEST_F(PacsJobsOnOneStudyTest, ADeleteDuringASecondaryMoveLeavesNoFileWithoutItsRow) {
  const std::string admin = Admin();
  const std::string secondary = AddSecondaryLocation();
  THookedStore& store = HookStore(secondary);
  TSecondaryStoreMover mover(*db, storage);
  ASSERT_TRUE(mover.LoadPathIDs());
  using TStep = TSecondaryStoreMover::TMoveStep;
  enum TWhen { WhileTheMoverCopies, OnceTheRowPointsAtTheCopies, TheMoverAfterTheDeleteReadTheRow };
  const struct {
    const char* what;
    TWhen when;
  } cases[] = {{"while the mover copies", WhileTheMoverCopies},
               {"once the row points at the copies", OnceTheRowPointsAtTheCopies},
               {"the mover once the delete has read the row", TheMoverAfterTheDeleteReadTheRow}};
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string study = "1.2.826.0.1.3680043.99.82" + std::to_string(++k), series = study + ".1";
    ASSERT_TRUE(StoreSeries(study, series, 3));
    const std::string seriesID = FirstValue("select id from DICOMSERIES where dcm20000E = :0", series);
    const std::string removeSeries = "pacs/realdelete?seruid=" + UrlEncode(series);
    std::string deleted;
    std::thread removing;
    std::atomic<bool> removed{false};
    switch (c.when) {
      case WhileTheMoverCopies:
        mover.SetStepObserver([&](TStep step, const std::string&) {
          if (step != TStep::Copied) return;
          removing = std::thread([&] {
            deleted = MessageOf(Get(removeSeries, admin));
            removed = true;
          });
          // The delete has ended, or waits for the mover.
          EXPECT_TRUE(testkit::WaitUntil([&] { return removed || SeriesLocks().Counts(series).wanted == 1; }));
        });
        mover.MoveSeries(seriesID);
        break;
      case OnceTheRowPointsAtTheCopies:
        mover.SetStepObserver([&](TStep step, const std::string&) {
          if (step == TStep::RowUpdated) deleted = MessageOf(Get(removeSeries, admin));
        });
        mover.MoveSeries(seriesID);
        break;
      case TheMoverAfterTheDeleteReadTheRow:
        mover.SetStepObserver({});
        mover.SetLockWait(0);
        store.onDelete = [&](const std::string&) {
          if (!removed.exchange(true)) mover.MoveSeries(seriesID);
        };
        deleted = MessageOf(Get(removeSeries, admin));
        break;
    }
    if (removing.joinable()) removing.join();
    mover.SetStepObserver({});
    store.onDelete = nullptr;

    EXPECT_EQ(deleted, "Series \"" + series + "\" successfully deleted.");
    EXPECT_EQ(SeriesRows(series) + InstanceRows(series), 0);
    EXPECT_EQ(Orphans(), std::vector<std::string>());
    EXPECT_EQ(Strays({storeDir / "store", secondary}), std::vector<std::string>());
    EXPECT_FALSE(fs::exists(storeDir / "store/SECONDARYMOVES"));
  }
}

// A delete of all studies of a patient that comes while one of them moves to another
// patient, whichever study that is: it is refused (409, naming the move) before it deletes
// anything, so every other study keeps its rows and files; the move ends as it would
// alone, and the delete sent again once it has ended takes the rest.
TEST_F(PacsJobsOnOneStudyTest, APatientDeleteRefusedWhileOneOfItsStudiesMovesDeletesNothing) {
  const std::string mrPatient = PatientOfStudy(StudyOf(SeriesOf(Upload("MR_small.dcm"))));
  const std::string admin = Admin();
  THookedStore& store = HookStore();
  const struct {
    const char* what;
    int moved;  // which of the three studies, in the order they were stored
  } cases[] = {{"the first study moves", 0}, {"the last study moves", 2}};
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> studies;
    for (int j = 1; j <= 3; ++j) {
      studies.push_back("1.2.826.0.1.3680043.99.83" + std::to_string(++k));
      ASSERT_TRUE(StoreSeries(studies.back(), studies.back() + ".1", 2));
    }
    const std::string patient = PatientOfStudy(studies[0]);
    ASSERT_NE(patient, mrPatient);
    const std::string moving = studies[c.moved], series = moving + ".1";
    const std::string removeAll = "pacs/realdelete?SERVERPATID=" + UrlEncode(patient);

    TAnswer moved, refused;
    std::atomic<bool> came{false};
    store.onRead = [&](const std::string& storePart) {
      if (storePart.find(series + "/") != std::string::npos && !came.exchange(true)) refused = Get(removeAll, admin);
    };
    moved = Get("pacs/realmove?studuid=" + UrlEncode(moving) + "&destserverpatid=" + UrlEncode(mrPatient), admin);
    store.onRead = nullptr;
    ASSERT_TRUE(came);

    EXPECT_EQ(refused.status, 409) << refused.body;
    EXPECT_NE(refused.body.find("The move of study &quot;" + moving +
                                "&quot; to another patient is still running; nothing was changed."),
              std::string::npos)
        << refused.body;
    EXPECT_NE(MessageOf(moved).find("successfully moved"), std::string::npos) << MessageOf(moved);
    for (const std::string& study : studies) {
      if (study == moving) continue;
      EXPECT_EQ(StudyRows(study), 1) << study;
      EXPECT_EQ(InstanceRows(study + ".1"), 2) << study;
      for (int n = 1; n <= 2; ++n)
        EXPECT_NE(StoredFilesOf(study + ".1." + std::to_string(n)), "") << study << " object " << n;
    }
    EXPECT_EQ(PatientOfStudy(studies[c.moved == 0 ? 1 : 0]), patient);
    EXPECT_EQ(Orphans(), std::vector<std::string>());
    EXPECT_EQ(Strays(), std::vector<std::string>());

    // Once the move has ended, the delete goes through.
    EXPECT_NE(MessageOf(Get(removeAll, admin)).find("successfully deleted"), std::string::npos);
    for (const std::string& study : studies)
      if (study != moving) EXPECT_EQ(StudyRows(study) + InstanceRows(study + ".1"), 0) << study;
  }
}

}  // namespace
}  // namespace pacsjobs
}  // namespace vexo
