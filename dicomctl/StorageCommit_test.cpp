// Storage commitment over a real database (embedded Firebird) and a disk store:
// the report cache alone, the responder's checks, and the whole exchange between
// two controls on the loopback address: the test's client asks the server ("VEXO")
// with N-ACTION, and the server's report arrives at a second control ("MODALITY",
// the requesting node's registered listener), which files it in the report cache.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "db/AccessLog.h"
#include "testkit/db/FacadeTestSupport.h"
#include "dicom/DicomTags.h"
#include "dicom/FileDicomDataset.h"
#include "dicom/SequenceElement.h"
#include "dicomctl/DicomControl.h"
#include "dicomctl/StorageCommitHandlers.h"
#include "dicomctl/StorageCommitReportCache.h"
#include "dicomctl/StorageCommitThread.h"
#include "dicomnet/DicomClient.h"
#include "net/BlockSocket.h"
#include "base/Log.h"
#include "base/StorageControler.h"
#include "base/StrUtils.h"
#include "storage/DiskFileStore.h"
#include "storage/SaveDicomData.h"
#include "testkit/TestKit.h"

namespace vexo {
namespace {

constexpr const char* kCT = "1.2.840.10008.5.1.4.1.1.2";
constexpr const char* kMR = "1.2.840.10008.5.1.4.1.1.4";

// Absent and empty elements both give an empty string, which is why a reference without an
// instance prints as "class||0110".
std::string Value(TDicomDataset& ds, uint32_t tag) {
  TDataElement* e = ds.FindElement(tag);
  return e != nullptr && e->GetCount() > 0 ? Trim(e->GetAsString(0)) : std::string();
}

// Null when the element is absent, which lets a test tell a missing sequence from an empty one.
TSequenceDataElement* SequenceOf(TDicomDataset& ds, uint32_t tag) {
  return dynamic_cast<TSequenceDataElement*>(ds.FindElement(tag));
}

// The items of a result sequence as "class|instance" or "class|instance|reason".
std::vector<std::string> Items(TDicomDataset& ds, uint32_t tag) {
  std::vector<std::string> out;
  TSequenceDataElement* seq = SequenceOf(ds, tag);
  // A missing sequence gives the same empty list as one without items; tests that care about the
  // difference ask SequenceOf as well.
  if (seq == nullptr) return out;
  for (const auto& item : seq->Items) {
    std::string text = Value(*item, tagReferencedSOPClassUID) + "|" + Value(*item, tagReferencedSOPInstanceUID);
    // Only items of the failed sequence carry a reason, so committed ones keep the two-part form.
    // The code is printed as four hex digits, such as 0112.
    if (TDataElement* reason = item->FindElement(tagFailureReason))
      text += Format("|%04X", static_cast<unsigned>(reason->GetAsInteger(0)));
    out.push_back(text);
  }
  return out;
}

using TRef = std::pair<const char*, const char*>;  // class, instance; nullptr: element left out

// N-ACTION information: a Transaction UID (none when empty) and the references.
std::unique_ptr<TDicomDataset> CommitRequest(const std::string& transactionUID, const std::vector<TRef>& refs,
                                             bool withSequence = true) {
  auto ds = std::make_unique<TDicomDataset>();
  if (!transactionUID.empty()) ds->AddNewElement(tagTransactionUID)->AddString(transactionUID);
  // Leaves out the whole sequence element, whereas empty refs with withSequence set give a
  // sequence without items.
  if (!withSequence) return ds;
  auto* seq = dynamic_cast<TSequenceDataElement*>(ds->AddNewElement(tagReferencedSOPSequence));
  for (const auto& [sopClass, sopInstance] : refs) {
    auto* item = new TDicomDataset();
    seq->AddItem(item);
    if (sopClass) item->AddNewElement(tagReferencedSOPClassUID)->AddString(sopClass);
    if (sopInstance) item->AddNewElement(tagReferencedSOPInstanceUID)->AddString(sopInstance);
  }
  return ds;
}

// True when one held log line contains the text (and, when given, also the tail).
bool LogHas(const std::string& text, const std::string& tail = "") {
  std::vector<std::string> lines;
  ServerLog().GetLogLines(lines);
  // The default tail is empty and is found in any line, so a call with one argument tests the text
  // alone. A tail allows for a variable part in the middle of a line.
  for (const auto& line : lines)
    if (line.find(text) != std::string::npos && line.find(tail) != std::string::npos) return true;
  return false;
}

// The exchange runs on other threads.
using testkit::WaitUntil;

// --- the report cache ------------------------------------------------------------------------------

TEST(StorageCommitReportCacheTest, FilesByTransactionAndHandsEachReportOut) {
  // The clock stands still until it is advanced, so the filing time can be compared for equality
  // below.
  TFixedClock clock(EncodeDate(2026, 1, 5));
  TStorageCommitEventReportCache cache(clock);
  EXPECT_FALSE(cache.Add(*CommitRequest("", {{kCT, "1.1"}}), 1));      // nothing to file it under
  // Blanks are trimmed away before the key is tested, so this counts as no Transaction UID too.
  EXPECT_FALSE(cache.Add(*CommitRequest("  ", {{kCT, "1.1"}}), 1));
  EXPECT_EQ(cache.Count(), 0u);

  auto sent = CommitRequest("1.2.99", {{kCT, "1.1"}});
  ASSERT_TRUE(cache.Add(*sent, 2));
  sent->Clear();  // the cache keeps its own copy
  // Asking for another transaction must leave the filed report in place for the next call.
  EXPECT_EQ(cache.ExtractReport("1.2.98"), nullptr);
  auto report = cache.ExtractReport("1.2.99");
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->EventTypeID, 2);
  EXPECT_EQ(report->Created, clock.Now());
  EXPECT_EQ(report->GetTransactionUID(), "1.2.99");
  EXPECT_EQ(Items(*report->Dataset, tagReferencedSOPSequence), std::vector<std::string>{std::string(kCT) + "|1.1"});
  // The first extraction took the entry out, so a second job asking for the same transaction gets
  // nothing.
  EXPECT_EQ(cache.ExtractReport("1.2.99"), nullptr);

  cache.Add(*CommitRequest("1.2.100", {}), 1);
  cache.Remove("1.2.100");
  EXPECT_EQ(cache.Count(), 0u);
}

// The clock does not move here, so the age purges that run during the many filings remove nothing
// and only the count bound is at work.
TEST(StorageCommitReportCacheTest, AboveTheBoundTheOldestQuarterGoes) {
  TFixedClock clock(EncodeDate(2026, 1, 5));
  TStorageCommitEventReportCache cache(clock);
  for (int i = 1; i <= 1024; ++i) cache.Add(*CommitRequest("1.2." + std::to_string(i), {}), 1);
  EXPECT_EQ(cache.Count(), 1024u);
  // The 1025th filing exceeds the bound of 1024, and 1025 / 4 = 256 entries go from the front:
  // 1.2.1 to 1.2.256. The new report is at the back and stays.
  cache.Add(*CommitRequest("1.2.1025", {}), 1);
  EXPECT_EQ(cache.Count(), 1025u - 256u);
  EXPECT_EQ(cache.ExtractReport("1.2.256"), nullptr);
  EXPECT_NE(cache.ExtractReport("1.2.257"), nullptr);
  EXPECT_NE(cache.ExtractReport("1.2.1025"), nullptr);
}

// Three reports come first, two at the start and one half an hour later; 97 more bring the filings
// to exactly 100. The purge runs when the counter exceeds 100, so it takes one more filing to
// remove what is too old.
TEST(StorageCommitReportCacheTest, ReportsOlderThanAnHourGoAtThe101stFiling) {
  TFixedClock clock(EncodeDate(2026, 1, 5));
  TStorageCommitEventReportCache cache(clock);
  cache.Add(*CommitRequest("1.2.old", {}), 1);
  cache.Add(*CommitRequest("1.2.kept", {}), 1);
  clock.Advance(1.0 / 24 / 2);
  cache.Add(*CommitRequest("1.2.young", {}), 1);
  clock.Advance(1.0 / 24 / 2 + 1.0 / 86400);  // the first two are now just over an hour old
  for (int i = 4; i <= 100; ++i) cache.Add(*CommitRequest("1.3." + std::to_string(i), {}), 1);
  // 100 filings: no purge yet, the old report can still be collected.
  EXPECT_NE(cache.ExtractReport("1.2.kept"), nullptr);
  // 100 filed and one taken out. Extracting does not lower the filing counter, which still stands
  // at 100.
  EXPECT_EQ(cache.Count(), 99u);
  // The count goes from 99 to 100, then the purge removes 1.2.old and leaves 99. The report
  // 1.2.young is half an hour and a second old and stays; extracting it below gives 98.
  cache.Add(*CommitRequest("1.3.101", {}), 1);
  EXPECT_EQ(cache.ExtractReport("1.2.old"), nullptr);
  EXPECT_NE(cache.ExtractReport("1.2.young"), nullptr);
  EXPECT_EQ(cache.Count(), 98u);
}

// --- fixture: a database, a disk store with stored objects, and the two controls -----------------

class StorageCommitTest : public ::testing::Test {
 protected:
  // The order matters: the requester's listener must be running before the accounts are added,
  // because its port is known only then and goes into them as the address for the reports.
  void SetUp() override {
    db = dbtest::OpenFacade(file.path);
    auto store = std::make_unique<TDiskFileStore>();
    const std::string root = dir / "store";
    testkit::RunCommand("mkdir -p " + testkit::ShellQuote(root));
    store->SetPath(root);
    store->SetPathID("0001");
    store->AddRoot("0001", root);
    storage.AddFileStore(std::move(store));

    writer = Role({"pacs_writeto"});
    nobody = Role({});
    // The requesting node's own listener.
    requester = std::make_unique<TDicomControl>();
    Configure(*requester, "MODALITY");
    // Reports call a node by the AE title of its account. The second title lets this one listener
    // also receive those for the SECURE account.
    requester->SetAETitle2("SECURE");
    ASSERT_TRUE(requester->Start()) << requester->Server().LastError();
    // The listener was configured with port 0, so the real number has to be asked for after the
    // start.
    requesterPort = std::to_string(requester->Server().BoundPort());

    server = std::make_unique<TDicomControl>();
    server->SetStorageControler(&storage);  // before the database: the responder takes both then
    Configure(*server, "VEXO");
    ASSERT_TRUE(server->Start()) << server->Server().LastError();

    // MODALITY may request commitment. VIEWER differs only in its role, so a refusal of VIEWER
    // comes from the missing right.
    Node("MODALITY", writer, requesterPort);
    Node("VIEWER", nobody, requesterPort);
    Node("VEXO", nobody, "");  // how the requester's listener knows the server

    // Both objects belong to one series and have a row and a file; tests that need a missing file
    // delete it themselves.
    Save("1.2.3.4.1", kCT);
    Save("1.2.3.4.2", kCT);
    // The exchange test looks for the access log's entries in this database.
    AccessLog().SetDatabase(db.get());
  }
  // The server goes first, so its responder has ended before the requester's listener disappears.
  // Both controls are gone before the access log loses its database, and the database itself is
  // destroyed later with the fixture.
  void TearDown() override {
    server.reset();
    requester.reset();
    AccessLog().SetDatabase(nullptr);
  }

  void Configure(TDicomControl& control, const std::string& ae) {
    control.SetBind("127.0.0.1");
    // Port 0 lets the system pick a free port, so the two controls do not collide with each other
    // or with other programs.
    control.SetPort("0");
    control.SetAETitle(ae);
    control.SetDB(db.get());
    control.Server().SetThreadTimeout(5000);
  }
  std::string Insert(const std::string& table, const std::vector<std::pair<std::string, std::string>>& values) {
    return dbtest::InsertRow(*db, table, values);
  }
  std::string Role(const std::vector<std::string>& rights) {
    // The counter gives each role of a test its own name.
    return dbtest::InsertRole(*db, "role" + std::to_string(++roles), rights);
  }
  // The account passed in supplies the login fields; the AE title, address, port, role and type in
  // it are overwritten here. Each node is on the loopback address, so nodes differ by title and
  // port.
  std::string Node(const std::string& ae, const std::string& role, const std::string& port, TUserAccount a = {}) {
    a.AETitle = ae;
    a.IPAddress = "127.0.0.1";
    a.IPPort = port;
    a.RoleID = role;
    a.UserType = "DICOMModality";
    std::string id;
    EXPECT_TRUE(db->AddUser(a, &id));
    return id;
  }
  // One object of the series 1.2.3.4 stored through the object saver (file and rows).
  void Save(const std::string& sop, const std::string& sopClass) {
    TFileDicomDataset ds;
    auto put = [&](uint32_t tag, const std::string& v) { ds.AddNewElement(tag)->AddString(v); };
    put(tagSOPClassUID, sopClass);
    put(tagSOPInstanceUID, sop);
    put(tagPatientName, "DOE^JOHN");
    put(tagPatientID, "PID1");
    put(tagStudyInstanceUID, "1.2.3");
    put(tagSeriesInstanceUID, "1.2.3.4");
    TMemoryStream bytes;
    ds.SaveToStreamAs(bytes, sopClass, sop, TExplicitVRLittleEndian);
    // Back to the start, so that the saver reads the object from its first byte.
    bytes.SetPosition(0);
    TSaveDicomData saver(*db, storage);
    // A failed ASSERT leaves only this helper; the test that called it goes on and is marked as
    // failed.
    ASSERT_EQ(saver.SaveDicomFileData(bytes, "MODALITY"), DSSuccess);
  }
  std::string StoredFile(const std::string& sop) {
    auto rows = db->SelectDatasets(
        "select se.urlpath||i.filename as url from DICOMINSTAN i join DICOMSERIES se on "
        "(se.DCM20000E = i.DCM20000E) where i.DCM080018 = :0",
        {sop}, 1);
    // An empty string means that no row was found, so callers can check before they delete the
    // file.
    return rows->Count() ? storage.GetLocalFileName(rows->GetItem(0).FieldByName("url")->GetAsString()) : "";
  }

  // An N-ACTION of the calling node; the answered status (DSCancel: no answer came).
  TDimseStatus Commit(const std::string& calling, int actionType, TDicomDataset& info,
                      const std::string& user = "", const std::string& passcode = "") {
    TDicomClient client;
    client.Host = "127.0.0.1";
    client.Port = std::to_string(server->Server().BoundPort());
    client.Timeout = 10000;
    client.SetCalledAETitle("VEXO");
    client.SetCallingAETitle(calling);
    // Without a user name no identity is set, as for the nodes that are known by AE title and
    // address alone.
    if (!user.empty()) {
      client.UserInfo.UserIdentityType = uitNamePass;
      client.UserInfo.SetUserName(user);
      client.UserInfo.SetPasscode(passcode);
    }
    if (!client.ConnectForService(dsNAction, scStorageCommit, nullptr, true, nullptr)) return DSCancel;
    // Set beforehand so that a call which brings no answer is not mistaken for one that was
    // answered.
    client.LastStatus = DSCancel;
    TDicomDataset reply;
    client.NAction(kStorageCommitmentSOPClass, kStorageCommitmentSOPInstance, static_cast<uint16_t>(actionType),
                   &info, &reply);
    client.Release();
    return client.LastStatus;
  }
  std::unique_ptr<TSCEventReportItem> WaitForReport(const std::string& transactionUID) {
    std::unique_ptr<TSCEventReportItem> report;
    // Both controls live in this process and share its report cache, so what the requester's
    // listener files can be picked up here. The predicate takes the report out as soon as it
    // appears; after a time-out the result is null. The cache outlives each fixture, so a report
    // that a test leaves behind stays visible to later ones.
    WaitUntil([&] { return (report = StorageCommitEventReportCache().ExtractReport(transactionUID)) != nullptr; });
    return report;
  }

  // Members are destroyed in reverse order: the controls before the database and the storage they
  // use, and the temporary files last.
  dbtest::TFreshDatabase file;
  testkit::TTempDir dir;
  TStorageControler storage;
  std::unique_ptr<TDBInterface> db;
  std::unique_ptr<TDicomControl> requester, server;
  std::string requesterPort, writer, nobody;
  int roles = 0;
};

// Calls BuildResult directly, without a network. In the mixed case 1.2.3.4.3 is stored as MR but
// asked for as CT (0119), 9.9.9 has no row and 1.2.3.4.4 has no file (both 0112), and two
// references lack a UID (0110). Of seven references two are committed, and each list keeps the
// request's order.
TEST_F(StorageCommitTest, ResultListsEachReferenceWithItsReason) {
  Save("1.2.3.4.3", kMR);
  Save("1.2.3.4.4", kCT);
  const std::string gone = StoredFile("1.2.3.4.4");
  ASSERT_FALSE(gone.empty());
  // Only the file goes. The database row stays, so the failure comes from the file check and not
  // from the query.
  ASSERT_EQ(std::remove(gone.c_str()), 0);
  const std::string ct(kCT);
  struct TCase {
    const char* name;
    std::vector<TRef> refs;
    std::vector<std::string> committed, failed;
  } cases[] = {
      {"all there", {{kCT, "1.2.3.4.1"}, {kCT, "1.2.3.4.2"}}, {ct + "|1.2.3.4.1", ct + "|1.2.3.4.2"}, {}},
      {"mixed",
       {{kCT, "1.2.3.4.1"}, {kCT, "1.2.3.4.3"}, {kCT, "9.9.9"}, {kCT, "1.2.3.4.4"}, {kCT, nullptr}, {nullptr, "1.2.3.4.2"},
        {kCT, "1.2.3.4.2"}},
       {ct + "|1.2.3.4.1", ct + "|1.2.3.4.2"},
       {ct + "|1.2.3.4.3|0119", ct + "|9.9.9|0112", ct + "|1.2.3.4.4|0112", ct + "||0110", "|1.2.3.4.2|0110"}},
      {"none there", {{kCT, "9.9.9"}}, {}, {ct + "|9.9.9|0112"}},
  };
  for (const TCase& c : cases) {
    auto request = CommitRequest("1.9." + std::string(c.name), c.refs);
    auto result = server->StorageCommitThread().BuildResult(*request);
    EXPECT_EQ(Value(*result, tagTransactionUID), "1.9." + std::string(c.name));
    EXPECT_EQ(result->HasFailures, !c.failed.empty()) << c.name;
    ASSERT_NE(SequenceOf(*result, tagReferencedSOPSequence), nullptr) << c.name;  // also when empty
    EXPECT_EQ(Items(*result, tagReferencedSOPSequence), c.committed) << c.name;
    // The failed sequence must be absent, not just empty, when each instance was found.
    EXPECT_EQ(SequenceOf(*result, tagFailedSOPSequence) != nullptr, !c.failed.empty()) << c.name;
    EXPECT_EQ(Items(*result, tagFailedSOPSequence), c.failed) << c.name;
  }
  EXPECT_TRUE(LogHas("[StorageCommitThread] Unable to find file: \"file:{P:0001}D/DOE/", "/1.2.3.4/1.2.3.4.4.dcm\"."));
}

TEST_F(StorageCommitTest, ReportReachesTheRequestersListener) {
  auto request = CommitRequest("1.9.1", {{kCT, "1.2.3.4.1"}, {kCT, "1.2.3.4.2"}});
  // Success here means queued. Whether the instances are committed is known only from the report
  // that follows.
  ASSERT_EQ(Commit("MODALITY", 1, *request), DSSuccess);
  auto report = WaitForReport("1.9.1");
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->EventTypeID, 1);
  EXPECT_EQ(Items(*report->Dataset, tagReferencedSOPSequence),
            (std::vector<std::string>{std::string(kCT) + "|1.2.3.4.1", std::string(kCT) + "|1.2.3.4.2"}));
  EXPECT_EQ(SequenceOf(*report->Dataset, tagFailedSOPSequence), nullptr);
  // The server writes its entry after the node's answer is back, which can be later than the
  // moment the report shows up in the cache, so this has to wait.
  EXPECT_TRUE(WaitUntil([&] {
    return db->RowExists("ACCESSLIST", {"submodule"}, {"storecommitres"}) &&
           db->RowExists("ACCESSLIST", {"submodule"}, {"storecommitreq"});
  }));

  // A file gone from the store: the report lists it as failed.
  ASSERT_EQ(std::remove(StoredFile("1.2.3.4.2").c_str()), 0);
  // The same references under a new Transaction UID; only the deleted file makes the difference
  // between event type 1 and 2.
  request = CommitRequest("1.9.2", {{kCT, "1.2.3.4.1"}, {kCT, "1.2.3.4.2"}});
  ASSERT_EQ(Commit("MODALITY", 1, *request), DSSuccess);
  report = WaitForReport("1.9.2");
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->EventTypeID, 2);
  EXPECT_EQ(Items(*report->Dataset, tagReferencedSOPSequence),
            std::vector<std::string>{std::string(kCT) + "|1.2.3.4.1"});
  EXPECT_EQ(Items(*report->Dataset, tagFailedSOPSequence),
            std::vector<std::string>{std::string(kCT) + "|1.2.3.4.2|0112"});
}

// Each case breaks one condition and keeps the others valid, so the status tells which check
// refused it: the action type, the sequence, the Transaction UID or the right.
TEST_F(StorageCommitTest, RefusedRequestsAreAnsweredAndNeverReported) {
  struct TCase {
    const char* transaction;
    const char* calling;
    int actionType;
    bool withSequence;
    TDimseStatus expected;
  } cases[] = {
      {"1.8.1", "MODALITY", 2, true, DSNoSuchActionType},
      {"1.8.2", "MODALITY", 1, false, DSMissingAttribute},
      {"", "MODALITY", 1, true, DSMissingAttribute},
      {"1.8.4", "VIEWER", 1, true, DSFailureUnableToProcess},  // no "pacs_writeto"
  };
  for (const TCase& c : cases) {
    auto request = CommitRequest(c.transaction, {{kCT, "1.2.3.4.1"}}, c.withSequence);
    EXPECT_EQ(Commit(c.calling, c.actionType, *request), c.expected) << c.transaction << " " << c.calling;
  }
  // Requests are reported in arrival order: once this one is in, a queued refusal would be too.
  auto request = CommitRequest("1.8.5", {{kCT, "1.2.3.4.1"}});
  ASSERT_EQ(Commit("MODALITY", 1, *request), DSSuccess);
  ASSERT_NE(WaitForReport("1.8.5"), nullptr);
  // The case without a Transaction UID looks for an empty key, under which the cache files
  // nothing.
  for (const TCase& c : cases) EXPECT_EQ(StorageCommitEventReportCache().ExtractReport(c.transaction), nullptr);
  EXPECT_TRUE(LogHas("[DicomControl] Storage commit request: Failure - No such action type"));
  EXPECT_TRUE(LogHas("[DicomControl] Storage commit request: User needs pacs write access."));
}

// The account needs a login name and passcode in both directions: the client sends them with its
// request, and the server sends them when it connects back with the report.
TEST_F(StorageCommitTest, PasscodeNodeGetsItsReportWithTheOutboundPasscode) {
  TUserAccount a;
  a.LoginName = "secure";
  a.Password = "secure-pw";
  a.DicomAuthType = datUserPass;
  std::string id = Node("SECURE", writer, requesterPort, a);
  // What the server sends when it calls this node; the stored column holds only a hash.
  ASSERT_TRUE(db->SetOutboundPasscode(id, "secure-pw"));
  // If the column held the plain passcode, an arriving report would not show which of the two
  // values had been sent.
  ASSERT_NE(db->GetDatasetByID("users", id)->FieldByName("passwd")->GetAsString(), "secure-pw");
  auto request = CommitRequest("1.7.1", {{kCT, "1.2.3.4.1"}});
  // The request authenticates as the account, so the session carries this user and the report goes
  // to its address under the title SECURE.
  ASSERT_EQ(Commit("SECURE", 1, *request, "secure", "secure-pw"), DSSuccess);
  auto report = WaitForReport("1.7.1");
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->EventTypeID, 1);
}

TEST_F(StorageCommitTest, UnreachableNodeIsLoggedAndTheNextRequestServed) {
  // A port that was just free: nobody listens there any more.
  std::string error;
  // Port 0 makes the system choose a free port; it is noted and closed again before the account is
  // set up with it.
  int probe = OpenListener("127.0.0.1", "0", error);
  ASSERT_GE(probe, 0) << error;
  const std::string closedPort = std::to_string(LocalPortOf(probe));
  ::close(probe);
  Node("GONE", writer, closedPort);
  auto request = CommitRequest("1.6.1", {{kCT, "1.2.3.4.1"}});
  // The answer does not depend on delivery: the request is accepted although its report cannot
  // reach the node.
  ASSERT_EQ(Commit("GONE", 1, *request), DSSuccess);
  request = CommitRequest("1.6.2", {{kCT, "1.2.3.4.1"}});
  ASSERT_EQ(Commit("MODALITY", 1, *request), DSSuccess);
  // The responder works in arrival order, so once this report is in, the attempt for 1.6.1 is over
  // and its log line is written.
  ASSERT_NE(WaitForReport("1.6.2"), nullptr);
  EXPECT_TRUE(LogHas("[StorageCommitThread] Failed to connect. Host: 127.0.0.1, port: " + closedPort + "."));
  EXPECT_EQ(StorageCommitEventReportCache().ExtractReport("1.6.1"), nullptr);
}

// A requester whose reports cannot be delivered (each attempt waits for its
// connect time-out) must not let the queue grow without end: beyond the bound a
// request is refused at once, so the requester knows it will get no report.
TEST(StorageCommitQueueTest, BeyondTheBoundARequestIsRefused) {
  // With nobody taking requests out, the queue length depends on the calls below alone.
  TStorageCommitThread responder;  // not started: nothing leaves the queue
  EXPECT_EQ(TStorageCommitThread::kDefaultMaxQueued, 1000u);
  responder.SetMaxQueued(2);
  EXPECT_EQ(responder.AddRequest(std::make_unique<TSCRequest>()), 0);
  EXPECT_EQ(responder.AddRequest(std::make_unique<TSCRequest>()), 1);
  // Two requests wait and the bound is 2, so the third is dropped and the count stays at 2.
  EXPECT_EQ(responder.AddRequest(std::make_unique<TSCRequest>()), -1);
  EXPECT_EQ(responder.QueuedCount(), 2u);
}

TEST_F(StorageCommitTest, FullQueueAnswersResourceLimitation) {
  // A bound of 0 refuses each request even with an empty queue, since 0 >= 0, so the test need not
  // race the running responder to fill it.
  server->StorageCommitThread().SetMaxQueued(0);
  auto request = CommitRequest("1.9.1", {{kCT, "1.2.3.4.1"}});
  EXPECT_EQ(Commit("MODALITY", 1, *request), DSResourceLimitation);
  EXPECT_TRUE(LogHas("[DicomControl] Storage commit request: Too many requests are waiting; refused."));
  // Raising the bound takes effect with the next request; no restart is needed.
  server->StorageCommitThread().SetMaxQueued(TStorageCommitThread::kDefaultMaxQueued);
  request = CommitRequest("1.9.2", {{kCT, "1.2.3.4.1"}});
  ASSERT_EQ(Commit("MODALITY", 1, *request), DSSuccess);
  ASSERT_NE(WaitForReport("1.9.2"), nullptr);
  // The later request has been reported by now, so a report for the refused one would have arrived
  // before it.
  EXPECT_EQ(StorageCommitEventReportCache().ExtractReport("1.9.1"), nullptr);
}

TEST_F(StorageCommitTest, ReportWithoutTransactionIsNotFiled) {
  // The server's own node calls the requester's listener, as its responder does.
  TDicomClient client;
  client.Host = "127.0.0.1";
  client.Port = requesterPort;
  client.Timeout = 10000;
  client.SetCalledAETitle("MODALITY");
  client.SetCallingAETitle("VEXO");
  ASSERT_TRUE(client.ConnectForService(dsNEventReport, scStorageCommit, nullptr, true, nullptr));
  TDicomDataset reply;
  // The references are valid, so only the absent Transaction UID can cause the refusal. The
  // association stays open for the second report.
  auto info = CommitRequest("", {{kCT, "1.2.3.4.1"}});
  EXPECT_EQ(client.NEventReport(kStorageCommitmentSOPClass, kStorageCommitmentSOPInstance, 1, info.get(), &reply),
            DSMissingAttribute);
  info = CommitRequest("1.5.1", {{kCT, "1.2.3.4.1"}});
  // Event type 2 without a failed sequence is accepted, as the cache stores the type as given and
  // does not compare it with the content.
  EXPECT_EQ(client.NEventReport(kStorageCommitmentSOPClass, kStorageCommitmentSOPInstance, 2, info.get(), &reply),
            DSSuccess);
  client.Release();
  // No waiting is needed: the listener files the report before it answers, and the answer has
  // already been received.
  auto report = StorageCommitEventReportCache().ExtractReport("1.5.1");
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->EventTypeID, 2);
}

}  // namespace
}  // namespace vexo
