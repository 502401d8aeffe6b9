// C-MOVE and C-GET of the DICOM control over a real database (embedded
// Firebird) and a disk file store, with DCMTK's movescu, getscu and storescp
// and the project's own client as peers on the loopback address.
#include "dicomctl/RetrieveHandlers.h"

#include <gtest/gtest.h>


#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "db/AccessLog.h"
#include "testkit/db/FacadeTestSupport.h"
#include "dicom/BinaryElements.h"
#include "dicom/DicomTags.h"
#include "dicomctl/DicomControl.h"
#include "testkit/dicomctl/RetrieveTestSupport.h"
#include "testkit/dicomnet/DcmtkPeer.h"
#include "dicomnet/DicomClient.h"
#include "base/Log.h"
#include "base/StorageControler.h"
#include "base/StrUtils.h"
#include "storage/DiskFileStore.h"
#include "storage/SaveDicomData.h"
#include "storage/SecondaryStoreMover.h"
#include "testkit/TestKit.h"
#include "testkit/storage/DiskStore.h"

namespace vexo {
namespace {

constexpr const char* kCT = retrievetest::kCTImageStorage;
constexpr const char* kStudy = "1.2.826.0.1.3680043.2.1143.77.1";
const std::string kTestFiles = "/usr/lib/python3/dist-packages/pydicom/data/test_files/";

testkit::TCommandResult Dcmtk(const std::string& args) {
  return testkit::RunCommand("TCP_NODELAY=1 " + args + " 2>&1");
}

// The final C-MOVE-RSP / C-GET-RSP as a DCMTK tool prints it with -d.
struct TFinal {
  std::string status;  // e.g. "0x0000", "0xa801"
  int remaining = -1, completed = -1, failed = -1, warning = -1;
};

TFinal FinalResponse(const std::string& output, const std::string& type) {
  TFinal f;
  size_t at = output.rfind("Message Type                  : " + type);
  if (at == std::string::npos) return f;
  for (const std::string& line : Split(output.substr(at), '\n')) {
    auto value = [&](const char* name, int& into) {
      if (line.find(name) != std::string::npos) into = ParseInt32(Trim(line.substr(line.find(" : ") + 3))).value_or(-2);
    };
    value("Remaining Suboperations", f.remaining);
    value("Completed Suboperations", f.completed);
    value("Failed Suboperations", f.failed);
    value("Warning Suboperations", f.warning);
    if (line.find("DIMSE Status") != std::string::npos) {
      f.status = Trim(line.substr(line.find(" : ") + 3)).substr(0, 6);
      break;
    }
  }
  return f;
}

class RetrieveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = dbtest::OpenFacade(file.path);
    root = storeDir.Path() + "/store";
    secondaryRoot = storeDir.Path() + "/secondary";  // the secondary store mover's target
    testkit::RunCommand("mkdir -p " + testkit::ShellQuote(root) + " " + testkit::ShellQuote(secondaryRoot));
    auto store = std::make_unique<storagetest::TReadHookedStore>(root, secondaryRoot);
    hookedStore = store.get();
    storage.AddFileStore(std::move(store));
    control = std::make_unique<TDicomControl>();
    control->SetBind("127.0.0.1");
    control->SetPort("0");
    control->SetAETitle("VEXO");
    control->SetDB(db.get());
    control->SetStorageControler(&storage);
    control->Server().SetThreadTimeout(10000);
    AccessLog().SetDatabase(db.get());
  }
  void TearDown() override {
    if (control) control->Stop();
    AccessLog().SetDatabase(nullptr);
    // The control's messages help to read a failure.
    std::vector<std::string> lines;
    ServerLog().GetLogLines(lines);
    if (HasFailure())
      for (size_t i = 0; i < lines.size() && i < 20; ++i) std::fprintf(stderr, "log: %s\n", lines[i].c_str());
  }
  void Start() { ASSERT_TRUE(control->Start()) << control->Server().LastError(); }
  std::string Port() const { return std::to_string(control->Server().BoundPort()); }

  // An account of a DICOM node on the loopback address; readers get pacs_fullread.
  std::string Node(const std::string& ae, const std::string& port, bool reader) {
    return dbtest::InsertNode(*db, ae, reader ? dbtest::InsertRole(*db, "readers" + ae, {"pacs_fullread"}) : "",
                              port);
  }

  // n CT instances of one study in one series, with 4x4 pixel data, stored
  // through the object saver; the file of instance "missing" is removed afterwards.
  void StoreStudy(int n, int missing = -1, const std::string& study = kStudy) {
    TSaveDicomData saver(*db, storage);
    saver.SetServerAETitle("VEXO");
    for (int i = 1; i <= n; ++i) {
      const std::string sop = retrievetest::InstanceUID(study, i);
      auto out = retrievetest::MakeCTObject(study, i, 4);
      ASSERT_EQ(saver.SaveDicomFileData(*out, "MODALITY"), DSSuccess);
      if (i == missing) { ASSERT_EQ(::unlink(StoredFile(sop).c_str()), 0); }
    }
  }

  // Stores one of pydicom's test files as it is.
  void StoreTestFile(const std::string& name) {
    TSaveDicomData saver(*db, storage);
    saver.SetServerAETitle("VEXO");
    const std::string bytes = testkit::ReadFile(kTestFiles + name);
    TMemoryStream in;
    in.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    in.SetPosition(0);
    ASSERT_EQ(saver.SaveDicomFileData(in, "MODALITY"), DSSuccess) << name;
  }

  // The local path of the stored file of an instance.
  std::string StoredFile(const std::string& sop) {
    auto row = db->SelectDatasets(
        "select se.urlpath||i.filename as url from DICOMINSTAN i inner join DICOMSERIES se on "
        "(i.dcm20000E = se.dcm20000E) where i.dcm080018 = :0",
        {sop}, 1);
    EXPECT_EQ(row->Count(), 1u) << sop;
    return row->Count() == 1 ? storage.GetLocalFileName(row->GetItem(0).GetItem(0).GetAsString()) : "";
  }

  testkit::TCommandResult Move(const std::string& calling, const std::string& destination,
                               const std::string& extra = "", const std::string& study = kStudy) {
    return Dcmtk("movescu -d -S -aet " + calling + " -aec VEXO -aem " + destination + " " + extra +
                 " -k QueryRetrieveLevel=STUDY -k StudyInstanceUID=" + study + " 127.0.0.1 " + Port());
  }

  // getscu of one study into the folder "into".
  testkit::TCommandResult Get(const std::string& calling, const std::string& into, const std::string& extra = "",
                              const std::string& study = kStudy) {
    return Dcmtk("getscu -d -S -aet " + calling + " -aec VEXO -od " + testkit::ShellQuote(into) + " " + extra +
                 " -k QueryRetrieveLevel=STUDY -k StudyInstanceUID=" + study + " 127.0.0.1 " + Port());
  }

  // A storescp registered as the node DEST (or another title), receiving into its own folder.
  std::unique_ptr<testing::TDcmtkPeer> Destination(const std::string& ae, const std::string& options = "") {
    destDir = std::make_unique<testkit::TTempDir>();
    std::vector<std::string> args = {"storescp", "-aet", ae, "-od", destDir->Path()};
    for (const std::string& o : Split(options, ' '))
      if (!o.empty()) args.push_back(o);
    args.push_back("{port}");
    auto peer = std::make_unique<testing::TDcmtkPeer>(args, storeDir.Path() + "/storescp-" + ae + ".log");
    EXPECT_TRUE(peer->Ready());
    return peer;
  }

  // The stored file of instance n of the study damaged.
  void Damage(const std::string& study, int n, retrievetest::TDamage damage) {
    retrievetest::DamageFile(StoredFile(retrievetest::InstanceUID(study, n)), damage, static_cast<uint32_t>(n));
  }

  testkit::TTempDir storeDir;
  std::string root, secondaryRoot;
  storagetest::TReadHookedStore* hookedStore = nullptr;
  TStorageControler storage;
  dbtest::TFreshDatabase file;
  std::unique_ptr<TDBInterface> db;
  std::unique_ptr<TDicomControl> control;
  std::unique_ptr<testkit::TTempDir> destDir;
};

// --- C-MOVE ---------------------------------------------------------------------------------------

TEST_F(RetrieveTest, MoveToARegisteredStorescp) {
  VEXO_REQUIRE_TOOL("movescu", "getscu", "storescp");
  // Each row shares the stored study; the requester's send-thread setting
  // selects the single store client or the pool.
  struct TRow {
    const char* name;
    const char* maxSendThreads;  // nullptr: no setting
    int missing;                 // instance whose file is gone, -1 none
    const char* status;
    int completed, failed;
  } rows[] = {
      {"single store client", nullptr, -1, "0x0000", 5, 0},
      {"not a number: single client", "abc", -1, "0x0000", 5, 0},
      {"store pool", "4", -1, "0x0000", 5, 0},
  };
  StoreStudy(5);
  Start();
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string requester = std::string("MOVER") + std::to_string(&row - rows);
    std::string id = Node(requester, "", true);
    if (row.maxSendThreads) {
      ASSERT_TRUE(db->AddUserSetting(id, "extuser", "maxsendthreads", row.maxSendThreads));
    }
    // One process per association: the pool opens several at once.
    auto dest = Destination("DEST" + std::to_string(&row - rows), "--fork");
    Node("DEST" + std::to_string(&row - rows), dest->PortText(), false);
    auto r = Move(requester, "DEST" + std::to_string(&row - rows));
    TFinal f = FinalResponse(r.output, "C-MOVE RSP");
    EXPECT_EQ(f.status, row.status) << r.output;
    EXPECT_EQ(f.completed, row.completed);
    EXPECT_EQ(f.failed, row.failed);
    EXPECT_EQ(f.remaining, 0);
    EXPECT_EQ(retrievetest::CountFiles(destDir->Path()), row.completed);
    // A pending response after each object but the last.
    size_t pending = 0;
    for (size_t at = r.output.find("0xff00"); at != std::string::npos; at = r.output.find("0xff00", at + 1)) ++pending;
    EXPECT_EQ(pending, static_cast<size_t>(row.completed - 1)) << r.output;
  }
}

TEST_F(RetrieveTest, MoveFailuresByDestination) {
  VEXO_REQUIRE_TOOL("movescu", "getscu", "storescp");
  StoreStudy(3, 2);
  Node("MOVER", "", true);
  Node("NOREADER", "", false);
  auto refusing = Destination("REFUSER", "--refuse");
  Node("REFUSER", refusing->PortText(), false);
  Node("NOPORT", "", false);
  // Two active accounts with one title and different ports.
  Node("TWIN", "104", false);
  Node("TWIN", "105", false);
  auto ok = Destination("GOOD");
  Node("GOOD", ok->PortText(), false);
  Start();
  struct TRow {
    const char* calling;
    const char* destination;
    const char* status;
    int completed, failed;  // -1: not looked at
  } rows[] = {
      {"MOVER", "NOBODY", "0xa801", 0, 0},   // unknown destination, nothing sent
      {"MOVER", "NOPORT", "0xa801", 0, 0},   // account without a port
      {"MOVER", "TWIN", "0xa801", 0, 0},     // ambiguous title
      {"MOVER", "REFUSER", "0xa702", 0, 3},  // association refused: every instance failed
      {"NOREADER", "GOOD", "0xc000", -1, -1},
      {"MOVER", "GOOD", "0xb000", 2, 1},     // one stored file is missing
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.calling) + " -> " + row.destination);
    auto r = Move(row.calling, row.destination);
    TFinal f = FinalResponse(r.output, "C-MOVE RSP");
    EXPECT_EQ(f.status, row.status) << r.output;
    if (row.completed >= 0) {
      EXPECT_EQ(f.completed, row.completed) << r.output;
      EXPECT_EQ(f.failed, row.failed) << r.output;
    }
  }
  EXPECT_EQ(retrievetest::CountFiles(destDir->Path()), 2);
}

// A stored file that is gone counts as one failed sub-operation wherever it
// stands in the row order, with the single store client (whose association
// does not exist yet when the first file fails) and with the pool.
TEST_F(RetrieveTest, MoveGoesOnPastAFileThatCannotBeRead) {
  VEXO_REQUIRE_TOOL("movescu", "getscu", "storescp");
  Node("MOVER", "", true);
  const std::string pooled = Node("POOLMOVER", "", true);
  ASSERT_TRUE(db->AddUserSetting(pooled, "extuser", "maxsendthreads", "4"));
  // The rows come in the order of their series, newest first; one series each here.
  const char* requesters[] = {"MOVER", "POOLMOVER"};
  for (int missing : {1, 3, 5}) {
    const std::string study = std::string(kStudy) + ".9" + std::to_string(missing);
    StoreStudy(5, missing, study);
  }
  Start();
  for (const char* requester : requesters) {
    for (int missing : {1, 3, 5}) {
      SCOPED_TRACE(std::string(requester) + ", missing instance " + std::to_string(missing));
      const std::string study = std::string(kStudy) + ".9" + std::to_string(missing);
      const std::string ae = std::string("D") + requester[0] + std::to_string(missing);
      auto dest = Destination(ae, "--fork");
      Node(ae, dest->PortText(), false);
      auto r = Move(requester, ae, "", study);
      TFinal f = FinalResponse(r.output, "C-MOVE RSP");
      EXPECT_EQ(f.status, "0xb000") << r.output;
      EXPECT_EQ(f.completed, 4) << r.output;
      EXPECT_EQ(f.failed, 1);
      EXPECT_EQ(f.remaining, 0);
      EXPECT_EQ(retrievetest::CountFiles(destDir->Path()), 4);
    }
  }
}

// A stored file overwritten with random bytes and one cut short inside its pixel data
// (as a disk or a hand-made copy leaves them) each count as one failed sub-operation
// before they reach the association; the other objects all arrive, with the single store
// client, the store pool and C-GET.
TEST_F(RetrieveTest, RetrieveCountsDamagedFilesAsFailedAndSendsTheRest) {
  VEXO_REQUIRE_TOOL("movescu", "getscu", "storescp");
  constexpr int kObjects = 8;
  StoreStudy(kObjects);
  Damage(kStudy, 3, retrievetest::TDamage::RandomBytes);
  Damage(kStudy, 6, retrievetest::TDamage::CutShort);
  Node("MOVER", "", true);
  const std::string pooled = Node("POOLMOVER", "", true);
  ASSERT_TRUE(db->AddUserSetting(pooled, "extuser", "maxsendthreads", "4"));
  Start();
  const struct {
    const char* name;
    const char* requester;
    bool get;
  } cases[] = {{"C-MOVE, single store client", "MOVER", false},
               {"C-MOVE, store pool", "POOLMOVER", false},
               {"C-GET", "MOVER", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TTempDir out;
    std::unique_ptr<testing::TDcmtkPeer> dest;
    testkit::TCommandResult r;
    if (c.get) {
      r = Get(c.requester, out.Path());
    } else {
      const std::string ae = std::string("D") + c.requester;
      dest = Destination(ae, "--fork");
      Node(ae, dest->PortText(), false);
      r = Move(c.requester, ae);
    }
    TFinal f = FinalResponse(r.output, c.get ? "C-GET RSP" : "C-MOVE RSP");
    EXPECT_EQ(f.status, "0xb000") << r.output;
    EXPECT_EQ(f.completed, kObjects - 2) << r.output;
    EXPECT_EQ(f.failed, 2);
    EXPECT_EQ(f.warning, 0);
    EXPECT_EQ(f.remaining, 0);
    EXPECT_EQ(retrievetest::CountFiles(c.get ? out.Path() : destDir->Path()), kObjects - 2);
  }
}

// The secondary store mover moves the series while a retrieve sends it: the retrieve has
// read its rows (naming the old place) before the series row changes, and opens the
// files only once the mover has removed them there. It sends every object from where
// the row points now.
TEST_F(RetrieveTest, RetrieveSendsFromWhereTheSecondaryStoreMoverMovedTheSeries) {
  VEXO_REQUIRE_TOOL("movescu", "getscu", "storescp");
  constexpr int kObjects = 5;
  dbtest::InsertStorageLocations(*db, root, secondaryRoot);
  Node("MOVER", "", true);
  auto dest = Destination("DEST", "--fork");
  Node("DEST", dest->PortText(), false);
  Start();
  TSecondaryStoreMover mover(*db, storage);
  ASSERT_TRUE(mover.LoadPathIDs());
  for (bool get : {false, true}) {
    SCOPED_TRACE(get ? "C-GET" : "C-MOVE");
    const std::string study = std::string(kStudy) + (get ? ".72" : ".71");
    StoreStudy(kObjects, -1, study);
    auto series = db->SelectDatasets("select id from DICOMSERIES where dcm20000E = :0", {study + ".1"}, 1);
    ASSERT_EQ(series->Count(), 1u);
    const std::string seriesID = series->GetItem(0).GetItem(0).GetAsString();
    std::atomic<bool> armed{false}, reading{false}, moved{false};
    hookedStore->onRead = [&](const std::string&) {
      if (!armed || moved) return;
      reading = true;
      EXPECT_TRUE(testkit::WaitUntil([&] { return moved.load(); }));
    };
    testkit::TTempDir out;
    testkit::TCommandResult r;
    std::thread retrieve;
    mover.SetStepObserver([&](TSecondaryStoreMover::TMoveStep step, const std::string&) {
      if (step != TSecondaryStoreMover::TMoveStep::Copied) return;
      // The copies are made, the row still names the old place: the retrieve reads the
      // rows now and waits at its first file until the old files are gone.
      armed = true;
      retrieve = std::thread([&] { r = get ? Get("MOVER", out.Path(), "", study) : Move("MOVER", "DEST", "", study); });
      EXPECT_TRUE(testkit::WaitUntil([&] { return reading.load(); }));
    });
    EXPECT_EQ(mover.MoveSeries(seriesID), TSecondaryStoreMover::TMoveResult::Moved);
    moved = true;
    if (retrieve.joinable()) retrieve.join();
    mover.SetStepObserver({});
    hookedStore->onRead = nullptr;
    // The files are where the row points now, in the secondary location.
    EXPECT_EQ(StoredFile(retrievetest::InstanceUID(study, 1)).rfind(secondaryRoot, 0), 0u);
    TFinal f = FinalResponse(r.output, get ? "C-GET RSP" : "C-MOVE RSP");
    EXPECT_EQ(f.status, "0x0000") << r.output;
    EXPECT_EQ(f.completed, kObjects) << r.output;
    EXPECT_EQ(f.failed, 0);
    EXPECT_EQ(retrievetest::CountFiles(get ? out.Path() : destDir->Path()), kObjects);
  }
}

// A destination that dies partway: storescp runs a script after each object it
// has received and answered (synchronously, before it reads the next one); once
// kKillAt files are in its folder the script kills storescp's process group with
// SIGKILL: the listener and, with --fork, every association process. The script
// acts only in the group that storescp leads, never in the test's. Every object
// the destination has not confirmed counts as failed, nothing stays remaining,
// and the answer is 0xA702, with the single store client and with the store pool.
TEST_F(RetrieveTest, MoveToADestinationKilledPartwayCountsTheRestAsFailed) {
  VEXO_REQUIRE_TOOL("movescu", "storescp");
  constexpr int kObjects = 40, kKillAt = 10;
  StoreStudy(kObjects);
  Node("MOVER", "", true);
  const std::string pooled = Node("POOLMOVER", "", true);
  ASSERT_TRUE(db->AddUserSetting(pooled, "extuser", "maxsendthreads", "4"));
  Start();
  struct TRow {
    const char* requester;
    bool fork;  // the pool opens several associations at once
  } rows[] = {{"MOVER", false}, {"POOLMOVER", true}};
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.requester);
    const std::string ae = std::string("KILLED") + (row.fork ? "P" : "S");
    testkit::TTempDir scripts;
    const std::string script = scripts.Path() + "/killer.sh";
    destDir = std::make_unique<testkit::TTempDir>();
    std::vector<std::string> args = {"storescp", "-aet", ae, "-od", destDir->Path(), "-xs", "-xcr",
                                     "sh " + script + " " + destDir->Path()};
    if (row.fork) args.push_back("--fork");
    args.push_back("{port}");
    testing::TDcmtkPeer dest(args, storeDir.Path() + "/storescp-" + ae + ".log", "", 0, true);
    ASSERT_TRUE(dest.Ready());
    ASSERT_GT(dest.Pid(), 1);
    testkit::WriteFile(script, "#!/bin/sh\n"
                               "[ \"$(ls \"$1\" | wc -l)\" -ge " + std::to_string(kKillAt) + " ] || exit 0\n"
                               "[ \"$(awk '{print $5}' /proc/$$/stat)\" = \"" + std::to_string(dest.Pid()) + "\" ] || exit 0\n"
                               "kill -9 0\n");
    Node(ae, dest.PortText(), false);
    auto r = Move(row.requester, ae);
    TFinal f = FinalResponse(r.output, "C-MOVE RSP");
    const int arrived = retrievetest::CountFiles(destDir->Path());
    EXPECT_EQ(f.status, "0xa702") << r.output;
    EXPECT_LE(f.remaining, 0) << r.output;  // absent or 0
    EXPECT_EQ(f.completed + f.failed + std::max(f.warning, 0), kObjects) << r.output;
    EXPECT_GE(arrived, kKillAt);
    EXPECT_LT(arrived, kObjects);
    // What counts as completed did arrive; one association confirmed exactly
    // what the destination took before it died.
    EXPECT_LE(f.completed, arrived) << r.output;
    if (!row.fork) EXPECT_EQ(f.completed, kKillAt) << r.output;
  }
}

TEST_F(RetrieveTest, MoveCancelledBetweenObjects) {
  VEXO_REQUIRE_TOOL("movescu", "getscu", "storescp");
  StoreStudy(6);
  Node("MOVER", "", true);
  // The destination takes a second per object, so the cancel that movescu
  // sends after the first pending response is on the wire long before the
  // move could end: it is seen after the first object (when it comes in
  // before the handler looks) or after the second.
  auto slow = Destination("SLOW", "--sleep-after 1");
  Node("SLOW", slow->PortText(), false);
  Start();
  auto r = Move("MOVER", "SLOW", "--cancel 1");
  TFinal f = FinalResponse(r.output, "C-MOVE RSP");
  EXPECT_EQ(f.status, "0xfe00") << r.output;
  EXPECT_TRUE(f.completed == 1 || f.completed == 2) << r.output;
  EXPECT_EQ(f.completed + f.remaining, 6) << r.output;
  EXPECT_EQ(f.failed, 0);
  EXPECT_EQ(retrievetest::CountFiles(destDir->Path()), f.completed);
}

TEST_F(RetrieveTest, MoreMatchesThanTheCapAnswerAWarning) {
  VEXO_REQUIRE_TOOL("movescu", "getscu", "storescp");
  StoreStudy(5);
  Node("MOVER", "", true);
  auto dest = Destination("DEST");
  Node("DEST", dest->PortText(), false);
  Start();
  // The same handlers with a cap of 2 instances per request.
  auto capped = std::make_shared<TRetrieveHandlers>(control->HandlerContext());
  capped->RowCap = 2;
  control->SetOnMove([capped](TDicomThrd& t, TDicomDataset& id, TQRLevel level) {
    return capped->HandleMove(t, id, level);
  });
  control->SetOnGet([capped](TDicomThrd& t, TDicomDataset& id, TQRLevel level) {
    return capped->HandleGet(t, id, level);
  });
  auto r = Move("MOVER", "DEST");
  TFinal f = FinalResponse(r.output, "C-MOVE RSP");
  EXPECT_EQ(f.status, "0xb000") << r.output;
  EXPECT_EQ(f.completed, 2);
  EXPECT_EQ(f.failed, 3);  // the instances left out, each one
  EXPECT_EQ(f.remaining, 0);
  EXPECT_EQ(retrievetest::CountFiles(destDir->Path()), 2);

  testkit::TTempDir out;
  r = Get("MOVER", out.Path());
  f = FinalResponse(r.output, "C-GET RSP");
  EXPECT_EQ(f.status, "0xb000") << r.output;
  EXPECT_EQ(f.completed, 2);
  EXPECT_EQ(f.failed, 3);
  EXPECT_EQ(retrievetest::CountFiles(out.Path()), 2);
}

// --- C-GET ----------------------------------------------------------------------------------------

TEST_F(RetrieveTest, GetscuRetrievesTheStudy) {
  VEXO_REQUIRE_TOOL("movescu", "getscu", "storescp");
  StoreStudy(4);
  Node("GETTER", "", true);
  Start();
  testkit::TTempDir out;
  auto r = Dcmtk("getscu -d -S -aet GETTER -aec VEXO -od " + testkit::ShellQuote(out.Path()) +
                 " -k QueryRetrieveLevel=STUDY -k StudyInstanceUID=" + kStudy + " 127.0.0.1 " + Port());
  TFinal f = FinalResponse(r.output, "C-GET RSP");
  EXPECT_EQ(f.status, "0x0000") << r.output;
  EXPECT_EQ(f.completed, 4);
  EXPECT_EQ(f.failed, 0);
  EXPECT_EQ(retrievetest::CountFiles(out.Path()), 4);
  auto dump = testkit::RunCommand("dcmdump -q +P 7fe0,0010 " + testkit::ShellQuote(out.Path()) + "/*");
  EXPECT_NE(dump.output.find("PixelData"), std::string::npos) << dump.output;
  // The read is in the audit trail with the series and the patient.
  auto access = db->SelectDatasets(
      "select DCM20000E, SERVERPATID from ACCESSLIST where SUBMODULE = 'get' and ACCESSTYPE = 3", {}, 10);
  ASSERT_EQ(access->Count(), 1u);
  EXPECT_EQ(access->GetItem(0).GetItem(0).GetAsString(), std::string(kStudy) + ".1");
  EXPECT_FALSE(access->GetItem(0).GetItem(1).GetAsString().empty());
}

TEST_F(RetrieveTest, GetWithoutBulkDataLeavesPixelDataOut) {
  StoreStudy(3);
  Node("GETTER", "", true);
  Start();
  struct TRow {
    TQRInformationModel model;
    bool pixelData;
  } rows[] = {{qrGetStudyRoot, true}, {qrGetWithoutBulkData, false}};
  for (const TRow& row : rows) {
    SCOPED_TRACE(QRInformationModelUIDs[row.model]);
    TDicomClient client;
    client.Host = "127.0.0.1";
    client.Port = Port();
    client.SetCallingAETitle("GETTER");
    client.SetCalledAETitle("VEXO");
    std::vector<std::string> storage = {kCT};
    ASSERT_TRUE(client.ConnectForService(dsCGet, scQueryRetrieve, nullptr, true, &storage));
    std::vector<std::string> received;
    int withPixels = 0;
    client.OnStoreData = [&](TStream& data, TTransferSyntax ts, const std::string&, const std::string& sop,
                             bool& saved) {
      TDicomDataset ds;
      ds.LoadFromStream(data, ts, false);
      if (ds.FindElement(tagPixelData)) ++withPixels;
      received.push_back(sop);
      saved = true;
    };
    TDicomQRDataset query(row.model);
    query.AddNewElement(tagQueryRetrieveLevel)->AddString("STUDY");
    query.AddNewElement(tagStudyInstanceUID)->AddString(kStudy);
    EXPECT_TRUE(client.Get(query));
    EXPECT_EQ(client.LastStatus, DSSuccess);
    EXPECT_EQ(received.size(), 3u);
    EXPECT_EQ(withPixels, row.pixelData ? 3 : 0);
  }
}


// A stored file that reads with a warning (here a trailing private sequence
// whose item claims more bytes than the sequence holds) was accepted by the
// storage and goes out by C-MOVE as it is; C-GET sends it as well instead of
// counting it as failed.
TEST_F(RetrieveTest, GetSendsAStoredFileThatReadsWithAWarning) {
  StoreStudy(3);
  auto row = db->SelectDatasets(
      "select se.urlpath||i.filename as url from DICOMINSTAN i inner join DICOMSERIES se on "
      "(i.dcm20000E = se.dcm20000E) where i.dcm080018 = :0",
      {retrievetest::InstanceUID(kStudy, 2)}, 1);
  ASSERT_EQ(row->Count(), 1u);
  const std::string path = storage.GetLocalFileName(row->GetItem(0).GetItem(0).GetAsString());
  std::string bytes = testkit::ReadFile(path);
  // (7FE1,1010) SQ of 8 bytes holding an item header that announces 4 more.
  const char trailer[] = "\xE1\x7F\x10\x10SQ\0\0\x08\0\0\0\xFE\xFF\x00\xE0\x04\0\0\0";
  bytes.append(trailer, sizeof trailer - 1);
  testkit::WriteFile(path, bytes);
  {
    TMemoryStream check;
    check.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    check.SetPosition(0);
    TFileDicomDataset ds;
    ds.LoadFromStream(check, false);
    ASSERT_EQ(ds.Status, DdsWarningInDataELement) << ds.StatusMessage;
  }
  Node("GETTER", "", true);
  Start();
  TDicomClient client;
  client.Host = "127.0.0.1";
  client.Port = Port();
  client.SetCallingAETitle("GETTER");
  client.SetCalledAETitle("VEXO");
  std::vector<std::string> storageClasses = {kCT};
  ASSERT_TRUE(client.ConnectForService(dsCGet, scQueryRetrieve, nullptr, true, &storageClasses));
  std::vector<std::string> received;
  client.OnStoreData = [&](TStream&, TTransferSyntax, const std::string&, const std::string& sop, bool& saved) {
    received.push_back(sop);
    saved = true;
  };
  TDicomQRDataset query(qrGetStudyRoot);
  query.AddNewElement(tagQueryRetrieveLevel)->AddString("STUDY");
  query.AddNewElement(tagStudyInstanceUID)->AddString(kStudy);
  EXPECT_TRUE(client.Get(query));
  EXPECT_EQ(client.LastStatus, DSSuccess);
  EXPECT_EQ(received.size(), 3u);
}

// Each stored object goes back in the syntax it is stored in when the getscu
// requester proposes that syntax first; no codec converts it to another, so an
// object stored otherwise fails.
TEST_F(RetrieveTest, GetAcceptsTheRequestersFirstProposedSyntax) {
  VEXO_REQUIRE_TOOL("movescu", "getscu", "storescp");
  struct TFile {
    const char* name;
    const char* study;
    const char* syntax;
  } files[] = {
      {"CT_small.dcm", "1.3.6.1.4.1.5962.1.2.1.20040119072730.12322", "1.2.840.10008.1.2.1"},
      {"MR_small_jp2klossless.dcm", "1.3.6.1.4.1.5962.1.2.4.20040826185059.5457", "1.2.840.10008.1.2.4.90"},
      {"693_J2KI.dcm", "1.2.276.0.7230010.3.1.2.296485376.1.1521713414.1800996", "1.2.840.10008.1.2.4.91"},
      {"SC_rgb_jpeg_dcmtk.dcm", "1.2.826.0.1.3680043.8.498.12406831542731051035295345080039845114",
       "1.2.840.10008.1.2.4.50"},
  };
  // getscu's option and the one stored syntax it lets through.
  struct TOption {
    const char* option;
    const char* syntax;
  } options[] = {
      {"", "1.2.840.10008.1.2.1"},
      {"+xv", "1.2.840.10008.1.2.4.90"},
      {"+xw", "1.2.840.10008.1.2.4.91"},
      {"+xy", "1.2.840.10008.1.2.4.50"},
  };
  for (const TFile& file : files) StoreTestFile(file.name);
  Node("GETTER", "", true);
  Start();
  for (const TOption& option : options) {
    for (const TFile& file : files) {
      SCOPED_TRACE(std::string("getscu ") + option.option + " of " + file.name);
      const bool sent = std::string(option.syntax) == file.syntax;
      testkit::TTempDir out;
      auto r = Get("GETTER", out.Path(), option.option, file.study);
      TFinal f = FinalResponse(r.output, "C-GET RSP");
      EXPECT_EQ(f.status, sent ? "0x0000" : "0xb000") << r.output;
      EXPECT_EQ(f.completed, sent ? 1 : 0) << r.output;
      EXPECT_EQ(f.failed, sent ? 0 : 1);
      ASSERT_EQ(retrievetest::CountFiles(out.Path()), sent ? 1 : 0);
      if (!sent) continue;
      auto dump = testkit::RunCommand("dcmdump -q -Un +P 0002,0010 " + testkit::ShellQuote(out.Path()) + "/*");
      EXPECT_NE(dump.output.find(file.syntax), std::string::npos) << dump.output;
    }
  }
}

// The data set of a stored file, the bytes after its meta information.
std::string DatasetBytes(const std::string& path) {
  const std::string bytes = testkit::ReadFile(path);
  TMemoryStream in;
  in.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  in.SetPosition(0);
  TFileDicomDataset meta;
  if (!meta.LoadMetaHeader(in)) return std::string();
  return bytes.substr(static_cast<size_t>(in.GetPosition()));
}

std::string OnlyFile(const std::string& dir) {
  auto ls = testkit::RunCommand("ls " + testkit::ShellQuote(dir));
  return dir + "/" + Trim(ls.output);
}

// pydicom's badVR.dcm holds an element whose value does not fit its VR. It is
// stored as it came and C-MOVE sends it unchanged; C-GET sends the same bytes.
// Both receivers write what they receive to disk unparsed (+B).
TEST_F(RetrieveTest, GetSendsTheStoredBytesOfAFileWithABadElement) {
  VEXO_REQUIRE_TOOL("movescu", "getscu", "storescp");
  const std::string study = "1.2.999.999.99.9.9999.8888";
  StoreTestFile("badVR.dcm");
  auto sops = db->SelectDatasets("select dcm080018 from DICOMINSTAN", {}, 10);
  ASSERT_EQ(sops->Count(), 1u);
  const std::string stored = DatasetBytes(StoredFile(sops->GetItem(0).GetItem(0).GetAsString()));
  ASSERT_FALSE(stored.empty());
  Node("GETTER", "", true);
  auto dest = Destination("DEST", "+B");
  Node("DEST", dest->PortText(), false);
  Start();

  auto r = Move("GETTER", "DEST", "", study);
  TFinal f = FinalResponse(r.output, "C-MOVE RSP");
  EXPECT_EQ(f.status, "0x0000") << r.output;
  ASSERT_EQ(retrievetest::CountFiles(destDir->Path()), 1);
  EXPECT_TRUE(DatasetBytes(OnlyFile(destDir->Path())) == stored);

  testkit::TTempDir out;
  r = Get("GETTER", out.Path(), "+B", study);
  f = FinalResponse(r.output, "C-GET RSP");
  EXPECT_EQ(f.status, "0x0000") << r.output;
  EXPECT_EQ(f.completed, 1);
  ASSERT_EQ(retrievetest::CountFiles(out.Path()), 1);
  EXPECT_TRUE(DatasetBytes(OnlyFile(out.Path())) == stored);
}

}  // namespace
}  // namespace vexo
