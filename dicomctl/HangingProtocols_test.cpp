// The hanging protocol services over a real database (embedded Firebird), with
// DCMTK's storescu and storescp and the project's own client as peers on the
// loopback address.
#include "dicomctl/HangingProtocols.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "testkit/db/DicomQueryTestSupport.h"
#include "db/FacadeQueryDB.h"
#include "testkit/db/FacadeTestSupport.h"
#include "db/RisQuery.h"
#include "dicom/DicomTags.h"
#include "dicom/FileDicomDataset.h"
#include "dicomctl/DicomControl.h"
#include "testkit/dicomnet/DcmtkPeer.h"
#include "dicomnet/DicomClient.h"
#include "base/StrUtils.h"
#include "testkit/TestKit.h"

namespace vexo {
namespace {

using dbtest::SetText;

// The SOP class UID of Hanging Protocol Storage. The storescp configuration below spells the same
// UID out inside its literal, so the two must be kept equal.
constexpr const char* kHPStorage = "1.2.840.10008.5.1.4.38.1";
// A protocol whose name the database refuses (a check constraint of the test
// database), to see a failed write.
constexpr const char* kRefusedName = "REFUSED";

// Error output is merged into the captured text because the tests search it for DCMTK's log lines.
// The leading assignment sets the environment for this one command and needs a POSIX shell.
testkit::TCommandResult Dcmtk(const std::string& args) {
  return testkit::RunCommand("TCP_NODELAY=1 " + args + " 2>&1");
}

// A hanging protocol object; empty UIDs are left out.
std::unique_ptr<TFileDicomDataset> Protocol(const std::string& name, const std::string& uid,
                                            const std::string& sopClass = kHPStorage) {
  // The identity is kept twice: as elements of the data set and as members of the file object. An
  // empty argument leaves out the element but still sets the member, to an empty string. Tests use
  // this to make protocols without an instance UID, or without a class, which cannot be sent.
  auto hp = std::make_unique<TFileDicomDataset>();
  if (!sopClass.empty()) SetText(*hp, tagSOPClassUID, sopClass);
  if (!uid.empty()) SetText(*hp, tagSOPInstanceUID, uid);
  // Declares the text values as UTF-8, which the storage test needs for a creator name with an
  // umlaut.
  SetText(*hp, tagSpecificCharacterSet, "ISO_IR 192");
  SetText(*hp, tagHangingProtocolName, name);
  SetText(*hp, tagHangingProtocolDescription, "Layout " + name);
  SetText(*hp, tagHangingProtocolLevel, "SITE");
  hp->SOPClassUID = sopClass;
  hp->SOPInstanceUID = uid;
  hp->TransferSyntax = TExplicitVRLittleEndian;
  return hp;
}

// A storescp configuration that accepts hanging protocol storage only.
constexpr const char* kStorescpConfig =
    "[[TransferSyntaxes]]\n[Uncompressed]\nTransferSyntax1 = LocalEndianExplicit\n"
    "TransferSyntax2 = LittleEndianImplicit\n"
    "[[PresentationContexts]]\n[HP]\nPresentationContext1 = 1.2.840.10008.5.1.4.38.1\\Uncompressed\n"
    "[[Profiles]]\n[Default]\nPresentationContexts = HP\n";

// The outcome of one C-MOVE or C-GET. The counters begin at -1 so that a response that never came
// cannot pass for one reporting zero. "pending" is a tally of the pending responses, the others
// hold what the latest response said.
struct TRetrieveResult {
  bool answered = false;
  TDimseStatus status = DSUnknownStatus;
  int pending = 0;
  int remaining = -1, completed = -1, failed = -1, warning = -1;
};

// Gives each test a fresh database and a running control with three calling titles: WRITER, READER
// and NORIGHT. Tests talk to it over the network and then look into the same database directly.
class HangingProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The table is altered before the facade opens the file. ExtraSql comes after the first
    // COMMIT, so a derived fixture's statements already run against the constrained table.
    file.Isql("ALTER TABLE HANGINPROTOC ADD CONSTRAINT HP_TEST_REFUSED CHECK (DCM720002 IS NULL OR DCM720002 <> '" +
              std::string(kRefusedName) + "');\nCOMMIT;\n" + ExtraSql());
    db = dbtest::OpenFacade(file.path);
    control = std::make_unique<TDicomControl>();
    control->SetBind("127.0.0.1");
    // Port 0 lets the system pick a free port, so that tests can run side by side. The real number
    // is known only after Start, through BoundPort.
    control->SetPort("0");
    control->SetAETitle("VEXO");
    control->SetDB(db.get());
    control->Server().SetThreadTimeout(5000);
    // The access log is shared, not owned by the fixture. It has to point at this test's database
    // before the first request, or ExpectAccess would find nothing there.
    AccessLog().SetDatabase(db.get());
    // READER and WRITER hold one right each, so every service can be tried with the other's right
    // as well. NORIGHT holds two different rights, which shows that having some right is not
    // enough.
    Node("WRITER", Role({"pacs_writehangprot"}));
    Node("READER", Role({"pacs_readhangprot"}));
    Node("NORIGHT", Role({"pacs_fullread", "pacs_writeto"}));
    ASSERT_TRUE(control->Start()) << control->Server().LastError();
  }
  // The control stops first, so that its handlers no longer run when the log loses its database.
  // The log must let go here because the database object is destroyed right after the test.
  void TearDown() override {
    control->Stop();
    AccessLog().SetDatabase(nullptr);
  }
  // The access of that kind was recorded (repeats within minutes are one row).
  void ExpectAccess(const std::string& action, TAccessType type) {
    // The limit of 10 is above the expected single row on purpose: a duplicate entry then shows up
    // as a count of 2 instead of being cut off.
    auto rows = db->GetDatasetsByField("ACCESSLIST", "SUBMODULE", action, 10);
    ASSERT_EQ(rows->Count(), 1u) << action;
    EXPECT_EQ(rows->GetItem(0).FieldByName("MODULE")->GetAsString(), "dicom") << action;
    EXPECT_EQ(rows->GetItem(0).FieldByName("ACCESSTYPE")->GetAsInteger(), type) << action;
  }

  // Statements run on the database file before it is opened.
  virtual std::string ExtraSql() const { return ""; }
  std::string Port() const { return std::to_string(control->Server().BoundPort()); }
  std::string Insert(const std::string& table, const std::vector<std::pair<std::string, std::string>>& values) {
    return dbtest::InsertRow(*db, table, values);
  }
  // The counter makes role names unique within a test. SetUp uses up role1 to role3, so the first
  // role a test adds is role4.
  std::string Role(const std::vector<std::string>& rights) {
    return dbtest::InsertRole(*db, "role" + std::to_string(++roles), rights);
  }
  // An empty port makes an account without one, which a move cannot use as destination. The
  // assertion leaves only this helper: a failed insert marks the test as failed, but the test goes
  // on.
  void Node(const std::string& ae, const std::string& role, const std::string& port = "") {
    ASSERT_FALSE(dbtest::InsertNode(*db, ae, role, port).empty());
  }
  // A protocol row written directly, as the storage handler writes it.
  void StoreRow(TDicomDataset& hp) {
    // Going past the storage handler keeps the find, get and move tests independent of it. The map
    // must fill the columns first, then the whole data set is added to the same row before the
    // insert.
    TFacadeDicomQueryDB queries(*db);
    THangProtDatasetDBMap map(queries);
    ASSERT_TRUE(map.DatasetToDB(hp));
    map.Dataset->FieldByName("dicomdataset")->SetAsString(dbtest::StoredForm(hp));
    ASSERT_TRUE(db->InsertDataset("HANGINPROTOC", *map.Dataset));
  }
  std::unique_ptr<TBaseDataList> Rows(const std::string& name) {
    return db->GetDatasetsByField("HANGINPROTOC", "DCM720002", name, 10);
  }

  std::unique_ptr<TDicomClient> Connect(const std::string& calling, TDimseService service, TServiceClass cls,
                                        const std::vector<std::string>* getClasses = nullptr) {
    // A failed connection is reported with EXPECT, since a fatal assertion cannot be used in a
    // function that returns a value. The caller gets the client in either case.
    auto c = std::make_unique<TDicomClient>();
    c->Host = "127.0.0.1";
    c->Port = Port();
    c->SetCalledAETitle("VEXO");
    c->SetCallingAETitle(calling);
    c->Timeout = 10000;
    EXPECT_TRUE(c->ConnectForService(service, cls, nullptr, true, getClasses));
    return c;
  }
  // C-STORE of the protocol's data set with the given affected instance UID.
  TDimseStatus Store(const std::string& calling, TFileDicomDataset& hp, const std::string& affectedUID) {
    // The affected instance UID travels in the command and the data set's own UID in the data.
    // They are separate here so that a test can make them differ or leave out the second.
    auto c = Connect(calling, dsCStore, scHangingProtocolStorage);
    uint8_t context = c->FindPresentationContext(kHPStorage);
    EXPECT_NE(context, 0);
    TMemoryStream data;
    // The data set must be encoded in the transfer syntax accepted for this very context, which is
    // known only after the association stands.
    hp.SaveDatasetToStream(data, c->GetTransferSyntax(context), false);
    // Writing leaves the position at the end; without the rewind the client would read from there
    // and find no data.
    data.SetPosition(0);
    TDimseStatus status = c->Store(context, kHPStorage, affectedUID, data);
    c->Release();
    return status;
  }
  TRetrieveResult Move(const std::string& calling, const std::string& destination, TDicomQRDataset& query) {
    auto c = Connect(calling, dsCMove, scHangingProtocolQueryRetrieve);
    return Retrieve(*c, [&] { return c->Move(query, destination); });
  }
  TRetrieveResult Retrieve(TDicomClient& c, const std::function<bool()>& run) {
    // Each response overwrites the four counters, so after the run they hold the values of the
    // final one. The callback refers to this local result, so the client must not be used for
    // another operation after the function returns.
    TRetrieveResult r;
    c.OnProgress = [&](TDicomMessage& msg, bool&) {
      if (msg.Status == DSPending) ++r.pending;
      r.remaining = msg.NumberOfRemainingSuboperations;
      r.completed = msg.NumberOfCompletedSuboperations;
      r.failed = msg.NumberOfFailedSuboperations;
      r.warning = msg.NumberOfWarningSuboperations;
    };
    // Clears what connecting may have left, so that "answered" is true only when this operation
    // set a status. The return value of run is ignored, as refusals are expected outcomes and are
    // judged by status.
    c.LastStatus = DSUnknownStatus;
    run();
    r.status = c.LastStatus;
    r.answered = r.status != DSUnknownStatus;
    c.Release();
    return r;
  }

  // The order of these members matters. They are destroyed from the last to the first: the
  // control, which holds a plain pointer to the database, then the connection, then the file.
  dbtest::TFreshDatabase file;
  std::unique_ptr<TDBInterface> db;
  std::unique_ptr<TDicomControl> control;
  int roles = 0;
};

// --- storage ---------------------------------------------------------------------------------------

TEST_F(HangingProtocolTest, ServicesAreOffered) {
  TSOPClassSet services = control->Server().Services();
  EXPECT_TRUE(services.Contains(SCTHangingProtocolStorage));
  EXPECT_TRUE(services.Contains(SCTHangingProtocolQueryRetrieve));
}

TEST_F(HangingProtocolTest, StorescuStoresWithTheWriteRightOnly) {
  VEXO_REQUIRE_TOOL("storescu", "storescp");
  testkit::TTempDir dir;
  const std::string path = dir / "hp.dcm";
  {
    auto hp = Protocol("CHEST_PA", "1.2.826.0.1.3680043.2.1143.7.1");
    SetText(*hp, tagHangingProtocolCreator, "Müller");
    TMemoryStream out;
    hp->SaveToStream(out);
    testkit::WriteFile(path, std::string(reinterpret_cast<const char*>(out.Memory()), out.GetSize()));
  }
  struct TCase {
    const char* calling;
    const char* expectedOutput;
    size_t rows;  // rows named CHEST_PA afterwards
  };
  // The cases share one database and run in this order, so "rows" is a running total: 0 and 0
  // after the refusals, then 1, then 2. Moving a case changes the numbers of those after it.
  const TCase cases[] = {
      {"NORIGHT", "Refused: OutOfResources", 0},
      {"READER", "Refused: OutOfResources", 0},
      {"WRITER", "Received Store Response (Success)", 1},
      {"WRITER", "Received Store Response (Success)", 2},  // the same protocol again: the insert decides
  };
  for (const TCase& c : cases) {
    auto r = Dcmtk("storescu -R -v -aet " + std::string(c.calling) + " -aec VEXO 127.0.0.1 " + Port() + " " +
                   testkit::ShellQuote(path));
    EXPECT_NE(r.output.find(c.expectedOutput), std::string::npos) << c.calling << "\n" << r.output;
    EXPECT_EQ(Rows("CHEST_PA")->Count(), c.rows) << c.calling;
  }
  auto rows = Rows("CHEST_PA");
  ASSERT_GE(rows->Count(), 1u);
  TBaseDataset& row = rows->GetItem(0);
  EXPECT_EQ(Trim(row.FieldByName("DCM080018")->GetAsString()), "1.2.826.0.1.3680043.2.1143.7.1");
  auto stored = LoadDicomDatasetFromColumn(row, "DICOMDATASET");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(dbtest::Text(*stored, tagHangingProtocolCreator), "Müller");
  EXPECT_EQ(dbtest::Text(*stored, tagHangingProtocolDescription), "Layout CHEST_PA");
  ExpectAccess("hangprotcreate", atCreate);
}

TEST_F(HangingProtocolTest, StorageOutcomes) {
  struct TCase {
    const char* name;
    const char* uid;  // of the data set; "" leaves (0008,0018) out
    TDimseStatus expected;
    size_t rows;
  };
  const TCase cases[] = {
      {"WITH_UID", "1.2.3.10", DSSuccess, 1},
      {"NO_UID", "", DSSuccess, 1},
      // A write the database refuses is a failure, never a success.
      {kRefusedName, "1.2.3.11", DSFailureOutOfResources, 0},
  };
  for (const TCase& c : cases) {
    auto hp = Protocol(c.name, c.uid);
    EXPECT_EQ(Store("WRITER", *hp, "1.2.3.99"), c.expected) << c.name;
    EXPECT_EQ(Rows(c.name)->Count(), c.rows) << c.name;
  }
  // Without an instance UID the row gets a generated one, the stored data set stays without.
  auto rows = Rows("NO_UID");
  ASSERT_EQ(rows->Count(), 1u);
  const std::string generated = Trim(rows->GetItem(0).FieldByName("DCM080018")->GetAsString());
  EXPECT_FALSE(generated.empty());
  // The row's UID is not borrowed from the command either, although one was at hand there.
  EXPECT_NE(generated, "1.2.3.99");
  auto stored = LoadDicomDatasetFromColumn(rows->GetItem(0), "DICOMDATASET");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->FindElement(tagSOPInstanceUID), nullptr);
  EXPECT_EQ(dbtest::Text(*stored, tagHangingProtocolName), "NO_UID");
  // A second protocol without UID gets another one.
  auto again = Protocol("NO_UID", "");
  EXPECT_EQ(Store("WRITER", *again, "1.2.3.98"), DSSuccess);
  rows = Rows("NO_UID");
  ASSERT_EQ(rows->Count(), 2u);
  EXPECT_NE(Trim(rows->GetItem(0).FieldByName("DCM080018")->GetAsString()),
            Trim(rows->GetItem(1).FieldByName("DCM080018")->GetAsString()));
}

// --- find ------------------------------------------------------------------------------------------

TEST_F(HangingProtocolTest, FindMatchesStoredProtocolsWithTheReadRight) {
  for (const char* name : {"CHEST_PA", "CHEST_LAT", "HEAD_CT"}) StoreRow(*Protocol(name, std::string("1.2.5.") + name[5]));
  struct TCase {
    const char* calling;
    const char* key;  // hanging protocol name
    TDimseStatus status;
    std::vector<std::string> names;
  };
  // An empty key matches every protocol, and a pattern matching nothing is a success with no
  // results. The missing read right, in contrast, is a failure status, so a caller can tell the
  // two apart.
  const TCase cases[] = {
      {"READER", "CHEST*", DSSuccess, {"CHEST_LAT", "CHEST_PA"}},
      {"READER", "", DSSuccess, {"CHEST_LAT", "CHEST_PA", "HEAD_CT"}},
      {"READER", "HEAD_CT", DSSuccess, {"HEAD_CT"}},
      {"READER", "NONE*", DSSuccess, {}},
      {"WRITER", "", DSFailureUnableToProcess, {}},
  };
  for (const TCase& c : cases) {
    auto client = Connect(c.calling, dsCFind, scHangingProtocolQueryRetrieve);
    TDicomQRDataset query(qrFindHangingProtocol);
    SetText(query, tagHangingProtocolName, c.key);
    // An empty value asks for the attribute to be returned without restricting the match; the
    // check of each result below depends on it.
    SetText(query, tagHangingProtocolDescription, "");
    TDatasetList results;
    client->Find(query, results);
    EXPECT_EQ(client->LastStatus, c.status) << c.calling << " " << c.key;
    std::vector<std::string> names;
    for (int i = 0; i < results.GetCount(); ++i) {
      names.push_back(dbtest::Text(*results.GetItem(i), tagHangingProtocolName));
      EXPECT_EQ(dbtest::Text(*results.GetItem(i), tagHangingProtocolDescription), "Layout " + names.back());
    }
    // The expected names are listed alphabetically, so the comparison does not depend on the order
    // of the responses.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.names) << c.calling << " " << c.key;
    client->Release();
  }
  ExpectAccess("hangprotfind", atRead);
}

// --- get -------------------------------------------------------------------------------------------

class HangingProtocolGetTest : public HangingProtocolTest {
 protected:
  void SetUp() override {
    // The base must come first: it opens the database that StoreRow writes to.
    HangingProtocolTest::SetUp();
    StoreRow(*Protocol("CHEST_PA", "1.2.8.1"));
    StoreRow(*Protocol("CHEST_LAT", "1.2.8.2"));
    StoreRow(*Protocol("CHEST_OLD", "1.2.8.3"));
  }
  // C-GET by protocol name; the protocols received go to "received" (instance UID = name).
  TRetrieveResult Get(const std::string& calling, const std::string& key, std::vector<std::string>& received,
                      bool cancelAtFirstPending = false) {
    const std::vector<std::string> none;
    auto c = Connect(calling, dsCGet, scHangingProtocolQueryRetrieve, &none);
    // Plays the storage side of the get: protocols arrive here on the same association as the
    // request. Each is parsed in the transfer syntax it came in, and only the hanging protocol
    // class is reported as saved.
    c->OnStoreData = [&](TStream& data, TTransferSyntax ts, const std::string& sopClass, const std::string& sopInstance,
                         bool& saved) {
      TDicomDataset ds;
      ds.LoadFromStream(data, ts, false);
      received.push_back(sopInstance + "=" + dbtest::Text(ds, tagHangingProtocolName));
      saved = sopClass == kHPStorage;
    };
    TDicomQRDataset query(qrGetHangingProtocol);
    SetText(query, tagHangingProtocolName, key);
    // Retrieve installs its counting callback before it calls this function, so the cancelling one
    // can only be wrapped around it in here. The old callback is captured by value: its local copy
    // is gone when the block ends, but the responses arrive later, during Get.
    TRetrieveResult r = Retrieve(*c, [&] {
      if (cancelAtFirstPending) {
        auto progress = c->OnProgress;
        c->OnProgress = [&, progress](TDicomMessage& msg, bool& cancel) {
          progress(msg, cancel);
          cancel = msg.Status == DSPending;
        };
      }
      return c->Get(query);
    });
    std::sort(received.begin(), received.end());
    return r;
  }
};

TEST_F(HangingProtocolGetTest, ProtocolsComeBackOnTheRequestingAssociation) {
  // Stored without SOP class UID: it cannot be sent and counts as failed.
  StoreRow(*Protocol("CHEST_BROKEN", "1.2.8.4", ""));
  struct TCase {
    const char* calling;
    const char* key;
    TDimseStatus status;
    int completed, failed, pending;
    std::vector<std::string> received;
  };
  // With CHEST_* four rows match, including the broken one: 3 completed and 1 failed. Only 3
  // pending responses come, because the last outcome is told by the final response. A single match
  // therefore has none.
  const TCase cases[] = {
      {"READER", "CHEST_PA", DSSuccess, 1, 0, 0, {"1.2.8.1=CHEST_PA"}},
      {"READER", "CHEST_*", DSWarningSubOperationsCompleteWithFailures, 3, 1, 3,
       {"1.2.8.1=CHEST_PA", "1.2.8.2=CHEST_LAT", "1.2.8.3=CHEST_OLD"}},
      {"READER", "NONE", DSSuccess, 0, 0, 0, {}},
      {"WRITER", "CHEST_*", DSFailureUnableToProcess, 0, 0, 0, {}},
  };
  for (const TCase& c : cases) {
    std::vector<std::string> received;
    TRetrieveResult r = Get(c.calling, c.key, received);
    EXPECT_EQ(r.status, c.status) << c.calling << " " << c.key;
    EXPECT_EQ(r.completed, c.completed) << c.calling << " " << c.key;
    EXPECT_EQ(r.failed, c.failed) << c.calling << " " << c.key;
    EXPECT_EQ(r.remaining, 0) << c.calling << " " << c.key;
    EXPECT_EQ(r.pending, c.pending) << c.calling << " " << c.key;
    EXPECT_EQ(received, c.received) << c.calling << " " << c.key;
  }
  ExpectAccess("handprotget", atRead);
}

TEST_F(HangingProtocolGetTest, CancelStopsTheSendingWithoutFailure) {
  std::vector<std::string> received;
  TRetrieveResult r = Get("READER", "CHEST_*", received, true);
  // The cancel reaches the server before the second or the third protocol goes out.
  EXPECT_EQ(r.status, DSSuccess);
  EXPECT_EQ(r.failed, 0);
  EXPECT_GE(r.completed, 1);
  EXPECT_LE(r.completed, 2);
  // The final response still accounts for what was not sent: 1 completed with 2 remaining, or 2
  // with 1.
  EXPECT_EQ(r.completed + r.remaining, 3);
  EXPECT_EQ(received.size(), static_cast<size_t>(r.completed));
}

// --- move ------------------------------------------------------------------------------------------

class HangingProtocolMoveTest : public HangingProtocolTest {
 protected:
  void StartDestination() {
    // The configuration and the output directory must exist before storescp starts, and the
    // account can be written only afterwards, when the peer's port is known. Its role is empty
    // because a destination needs no rights of its own.
    testkit::WriteFile(dir / "scp.cfg", kStorescpConfig);
    std::filesystem::create_directories(dir / "in");
    peer = std::make_unique<testing::TDcmtkPeer>(
        std::vector<std::string>{"storescp", "-d", "-xf", dir / "scp.cfg", "Default", "-od", dir / "in", "{port}"},
        dir / "scp.log");
    ASSERT_TRUE(peer->Ready()) << peer->Log();
    Node("DEST", Role({}), peer->PortText());
  }
  size_t Received() const {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "in")) n += entry.is_regular_file() ? 1 : 0;
    return n;
  }
  size_t Associations() const {
    // Works on one copy of the log and counts its hits; stepping on by one character keeps the
    // search from finding the same hit again.
    std::string log = peer->Log();
    size_t n = 0;
    for (size_t at = 0; (at = log.find("Association Acknowledged", at)) != std::string::npos; ++at) ++n;
    return n;
  }
  // The values of the destination's debug lines that begin with the label.
  std::set<std::string> LoggedValues(const std::string& label) const {
    // A set folds repeats together, so two associations under the same title give one value, while
    // a stray title would appear as a second.
    std::set<std::string> values;
    for (const std::string& line : Split(peer->Log(), '\n')) {
      size_t at = line.find(label);
      if (at != std::string::npos) values.insert(Trim(line.substr(at + label.size())));
    }
    return values;
  }
  // Declared before the peer and thus destroyed after it, since the peer's log and received files
  // lie in this directory.
  testkit::TTempDir dir;
  std::unique_ptr<testing::TDcmtkPeer> peer;
};

TEST_F(HangingProtocolMoveTest, EveryProtocolTravelsOnAnAssociationOfItsOwn) {
  VEXO_REQUIRE_TOOL("storescu", "storescp");
  StartDestination();
  StoreRow(*Protocol("CHEST_PA", "1.2.6.1"));
  StoreRow(*Protocol("CHEST_LAT", "1.2.6.2"));
  StoreRow(*Protocol("HEAD_CT", "1.2.6.3"));
  TDicomQRDataset query(qrMoveHangingProtocol);
  SetText(query, tagHangingProtocolName, "CHEST*");
  TRetrieveResult r = Move("READER", "DEST", query);
  EXPECT_EQ(r.status, DSSuccess);
  // Two protocols match CHEST*: the first is reported by a pending response, the second by the
  // final one.
  EXPECT_EQ(r.pending, 1);
  EXPECT_EQ(r.remaining, 0);
  EXPECT_EQ(r.completed, 2);
  EXPECT_EQ(r.failed, 0);
  // The receiver is a process of its own, so its files are waited for instead of being counted at
  // once.
  EXPECT_TRUE(testkit::WaitUntil([&] { return Received() == 2; }, 5000)) << peer->Log();
  EXPECT_EQ(Associations(), 2u) << peer->Log();
  // Sent as the title the requester called, to the title it named.
  EXPECT_EQ(LoggedValues("Calling Application Name:"), (std::set<std::string>{"VEXO"}));
  EXPECT_EQ(LoggedValues("Called Application Name:"), (std::set<std::string>{"DEST"}));
  // storescp names a file by a prefix for the kind of object and its instance UID, so this also
  // shows which protocols arrived.
  EXPECT_TRUE(std::filesystem::exists(dir / "in/HP.1.2.6.1")) << peer->Log();
  EXPECT_TRUE(std::filesystem::exists(dir / "in/HP.1.2.6.2")) << peer->Log();
  ExpectAccess("handprotmode", atRead);
}

TEST_F(HangingProtocolMoveTest, RefusalsAndFailedSubOperations) {
  VEXO_REQUIRE_TOOL("storescu", "storescp");
  StartDestination();
  StoreRow(*Protocol("GOOD", "1.2.7.1"));
  // Stored without SOP class UID: it cannot be sent and counts as failed.
  StoreRow(*Protocol("GOOD_NO_CLASS", "1.2.7.2", ""));
  Node("NOPORT", Role({}));
  // A complete account with a port nobody was given: the destination is known, so the move starts
  // and the failure shows up in the sub-operation, not as an unknown destination.
  Node("DEAD", Role({}), std::to_string(testing::FreeLoopbackPort()));
  // Two accounts of one title at different places: which one is meant is unknown.
  Node("TWIN", Role({}), peer->PortText());
  Node("TWIN", Role({}), std::to_string(testing::FreeLoopbackPort()));
  struct TCase {
    const char* calling;
    const char* destination;
    const char* key;
    TDimseStatus status;
    int completed, failed;
  };
  // GOOD* matches two rows, one of them unsendable, hence 1 completed and 1 failed at DEST. At
  // DEAD the exact key matches one row and it fails; even with nothing delivered the status stays
  // a warning.
  const TCase cases[] = {
      {"READER", "NOWHERE", "GOOD*", DSFailureMoveDestinationUnknown, 0, 0},
      {"READER", "NOPORT", "GOOD*", DSFailureMoveDestinationUnknown, 0, 0},
      {"READER", "TWIN", "GOOD*", DSFailureMoveDestinationUnknown, 0, 0},
      {"WRITER", "DEST", "GOOD*", DSFailureUnableToProcess, 0, 0},
      {"READER", "DEST", "GOOD*", DSWarningSubOperationsCompleteWithFailures, 1, 1},
      {"READER", "DEAD", "GOOD", DSWarningSubOperationsCompleteWithFailures, 0, 1},
      {"READER", "DEST", "NONE", DSSuccess, 0, 0},
  };
  for (const TCase& c : cases) {
    TDicomQRDataset query(qrMoveHangingProtocol);
    SetText(query, tagHangingProtocolName, c.key);
    TRetrieveResult r = Move(c.calling, c.destination, query);
    EXPECT_EQ(r.status, c.status) << c.calling << " " << c.destination << " " << c.key;
    EXPECT_EQ(r.completed, c.completed) << c.calling << " " << c.destination << " " << c.key;
    EXPECT_EQ(r.failed, c.failed) << c.calling << " " << c.destination << " " << c.key;
    EXPECT_EQ(r.remaining, 0) << c.calling << " " << c.destination << " " << c.key;
  }
  // Summed over all cases: only the READER's GOOD* move to DEST may have delivered a file.
  EXPECT_EQ(Received(), 1u) << peer->Log();
}

// More rows than the finders return; rows without a data set, each one failed
// sub-operation without an association.
class HangingProtocolBulkTest : public HangingProtocolTest {
 protected:
  // One above the cap is the smallest number at which a capped retrieve would lose a row.
  static constexpr int count = kRisQueryRowCap + 1;
  std::string ExtraSql() const override {
    // The terminator is changed because the block contains semicolons of its own. The IDs are the
    // loop counter padded to 40 digits, so they are unique; the data set column is not set.
    return "SET TERM ^ ;\nEXECUTE BLOCK AS DECLARE i INTEGER = 0; BEGIN WHILE (i < " + std::to_string(count) +
           ") DO BEGIN INSERT INTO HANGINPROTOC (ID, DCM720002) VALUES (LPAD(:i, 40, '0'), 'BULK'); "
           "i = i + 1; END END^\nSET TERM ; ^\nCOMMIT;\n";
  }
};

TEST_F(HangingProtocolBulkTest, MoreProtocolsThanTheFindersRowCapAreAllTried) {
  // Makes sure that the block really filled the table, so that a wrong total below points to the
  // retrieve and not to the setup.
  ASSERT_EQ(db->SelectDatasets("select count(*) from HANGINPROTOC", {}, 1)->GetItem(0).GetItem(0).GetAsInteger(),
            count);
  // The port only makes the destination usable. Nothing has to listen there, as no row gets as far
  // as a connection.
  Node("SINK", Role({}), "104");
  TDicomQRDataset query(qrMoveHangingProtocol);
  SetText(query, tagHangingProtocolName, "BULK");
  TRetrieveResult r = Move("READER", "SINK", query);
  EXPECT_EQ(r.status, DSWarningSubOperationsCompleteWithFailures);
  // A retrieve held to the finders' cap would report one fewer. As in the smaller tests, the last
  // outcome comes with the final response, which leaves count - 1 pending ones.
  EXPECT_EQ(r.failed, count);
  EXPECT_EQ(r.completed, 0);
  EXPECT_EQ(r.pending, count - 1);
}

}  // namespace
}  // namespace vexo
