// The outgoing notifications on a real database with the hub driving them: instance
// availability to a test N-CREATE receiver after storescu stored images, MPPS
// forwarding to a second DICOM control, HL7 filler order messages and the
// study-available message to a python3-hl7 MLLP application.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "db/AccessLog.h"
#include "db/DatasetDBMap.h"
#include "dicom/DicomTags.h"
#include "dicom/SequenceElement.h"
#include "dicomctl/DicomControl.h"
#include "notify/HL7OrderNotify.h"
#include "notify/InstanceAvailability.h"
#include "notify/OutboundHandlers.h"
#include "notify/ProcedureStepForward.h"
#include "notify/StudyAvailable.h"
#include "notify/UserNotifier.h"
#include "base/StorageControler.h"
#include "base/StrUtils.h"
#include "storage/DiskFileStore.h"
#include "testkit/RecordingLog.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/dicomctl/ProcedureStepTestSupport.h"
#include "testkit/dicomctl/StoringControlPeer.h"
#include "testkit/dicomnet/NCreateTestSCP.h"
#include "testkit/hl7/PythonMLLPPeer.h"
#include "testkit/net/LoopbackPort.h"

namespace vexo {
namespace {

using proctest::AddItem;
using proctest::Put;
using proctest::Value;

// The trailing slash matters, because file names are appended directly.
const std::string kOutboundFiles = "/usr/lib/python3/dist-packages/pydicom/data/test_files/";

// Encodes a data set the way these tests fill the DICOMDATASET columns. The string is built with
// its length, since the bytes may contain zeros.
std::string DatasetBytes(TDicomDataset& ds) {
  TMemoryStream out;
  ds.SaveToStream(out, TExplicitVRLittleEndian, false);
  return std::string(reinterpret_cast<const char*>(out.Memory()), static_cast<size_t>(out.GetSize()));
}

// A NULL column reads as "<null>", so a comparison can tell it from an empty string.
std::string ColumnText(const TBaseDataset& row, const char* name) {
  const TRepDataItem* item = row.FieldByName(name);
  return item && item->HasValue ? item->GetAsString() : "<null>";
}

// Gives nullptr both when the element is missing and when it is not a sequence, so tests check the
// result with ASSERT_TRUE before using it where a missing one is plausible.
TSequenceDataElement* Sequence(TDicomDataset& ds, uint32_t tag) {
  return dynamic_cast<TSequenceDataElement*>(ds.FindElement(tag));
}

// The segments of the messages an HL7 peer logged, message by message.
std::vector<std::vector<std::string>> LoggedMessages(const std::string& file) {
  // The list starts with one open message. A blank line opens the next one only if the current one
  // has segments, so several blank lines in a row make no empty messages. The last one is dropped
  // when it stayed empty, which makes an empty file give no messages at all.
  std::vector<std::vector<std::string>> messages(1);
  std::istringstream in(testkit::ReadFile(file));
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) {
      if (!messages.back().empty()) messages.emplace_back();
      continue;
    }
    messages.back().push_back(line);
  }
  if (messages.back().empty()) messages.pop_back();
  return messages;
}

// Field n of the first segment with the id ("" when there is none); MSH counts its separator.
std::string HL7Field(const std::vector<std::string>& message, const std::string& id, int n) {
  for (const auto& seg : message) {
    // A search from position 0 that must match at 0 is a prefix test. The "|" belongs to it, so
    // the whole segment name has to match.
    if (seg.rfind(id + "|", 0) != 0) continue;
    std::vector<std::string> fields;
    std::stringstream s(seg);
    for (std::string f; std::getline(s, f, '|');) fields.push_back(f);
    // The separator after "MSH" is itself MSH-1, so splitting on it shifts that segment by one. In
    // "MSH|^~\&|VEXOAPP|RADFAC" the application is MSH-3 but stands at index 2, while PID-3 stands
    // at index 3.
    const int index = id == "MSH" ? n - 1 : n;
    return index < static_cast<int>(fields.size()) ? fields[index] : "";
  }
  return "";
}

std::vector<std::string> SegmentIDs(const std::vector<std::string>& message) {
  std::vector<std::string> ids;
  for (const auto& seg : message) ids.push_back(seg.substr(0, 3));
  return ids;
}

// Fixture of all tests here: a fresh database, the hub observing it and a clock that the test
// moves by hand. SetUp leaves the hub stopped, so a test can add its receivers, or even rows,
// before it calls Start.
class OutboundNotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterOutboundHandlers(registry);
    if (!databaseScript.empty()) {
      ASSERT_EQ(fresh.Isql(databaseScript), "");
    }
    db = dbtest::OpenFacade(fresh.path);
    hub = std::make_unique<TUserNotifier>(clock, registry, 4);
    hub->SetLog(&log);
    hub->SetDBInterface(db.get());
    hub->SetAETitle("VEXO");
    hub->SetHL7ApplicationName("VEXOAPP");
    hub->SetHL7FacilityName("RADFAC");
    hub->SetPollInterval(1);
    hub->SetStorageControler(&storage);
    // From here on row changes reach the hub, also before its Start: the test of the N-CREATE and
    // N-SET order relies on jobs that gather while the hub is stopped.
    db->AddObserver(hub.get());
  }
  // The control stops first, so no association stores into the database any more. The hub is taken
  // off the observer list before it is destroyed, as the database would otherwise notify a dead
  // object. The null checks cover a SetUp that ended early.
  void TearDown() override {
    control.Stop();
    if (db && hub) db->RemoveObserver(hub.get());
    hub.reset();
  }
  // A DICOM node at 127.0.0.1:port subscribing to the transactions.
  std::string AddDicomReceiver(const std::string& ae, const std::string& port, std::vector<std::string> ids,
                               TDicomAuthenticationType auth = datDicom) {
    TUserAccount a;
    // The login name is the AE title in lower case, which is why the expected log texts read
    // "Loginname: failing, AETitle: FAILING".
    a.LoginName = LowerCase(ae);
    a.Password = "pw";
    a.AETitle = ae;
    a.IPAddress = "127.0.0.1";
    a.IPPort = port;
    a.UserType = "DICOMModality";
    a.DicomAuthType = auth;
    a.NotifyIHEIDs = std::move(ids);
    std::string id;
    EXPECT_TRUE(db->AddUser(a, &id)) << ae;
    return id;
  }
  // Registers an HL7 application on this machine and returns its user ID. "RIS" and "HOSP" come
  // back as MSH-5 and MSH-6 of each message sent to it, and in the receiver's part of the error
  // texts.
  std::string AddHL7Receiver(const std::string& login, int port, std::vector<std::string> ids) {
    TUserAccount a;
    a.LoginName = login;
    a.Password = "pw";
    a.IPAddress = "127.0.0.1";
    a.IPPort = std::to_string(port);
    a.UserType = "HL7Application";
    a.HL7SendApplication = "RIS";
    a.HL7SendFacility = "HOSP";
    a.NotifyIHEIDs = std::move(ids);
    std::string id;
    EXPECT_TRUE(db->AddUser(a, &id)) << login;
    return id;
  }
  // A control (AE title "VEXO") that stores into a disk store below the work folder;
  // the node MODALITY may store.
  void StartStoringControl() {
    auto store = std::make_unique<TDiskFileStore>();
    const std::string root = work / "store";
    testkit::RunCommand("mkdir -p " + testkit::ShellQuote(root));
    store->SetPath(root);
    store->SetPathID("0001");
    store->AddRoot("0001", root);
    storage.AddFileStore(std::move(store));
    dbtest::InsertNode(*db, "MODALITY", dbtest::InsertRole(*db, "role-MODALITY", {"pacs_writeto"}));
    ASSERT_TRUE(control.Start(*db, storage)) << control.LastError();
  }
  // Copies of pydicom's CT_small.dcm in the work folder, file i with instance UID
  // root + "." + (i + 1), and series UID root + ".s" + the series of its entry.
  void WriteCTImages(const std::string& root, const std::vector<int>& seriesOfFile) {
    std::string series = "[";
    // Builds a Python list: {1, 2, 2} becomes "[1,2,2," and the script adds the closing bracket.
    // Python accepts the comma before it.
    for (int s : seriesOfFile) series += std::to_string(s) + ",";
    auto made = testkit::RunCommand(
        "/usr/bin/python3 -c \"import pydicom\nds=pydicom.dcmread('" + kOutboundFiles +
        "CT_small.dcm')\nfor i, s in enumerate(" + series + "]):\n  ds.SOPInstanceUID='" + root +
        ".' + str(i + 1)\n  ds.file_meta.MediaStorageSOPInstanceUID=ds.SOPInstanceUID\n  "
        "ds.SeriesInstanceUID='" + root + ".s' + str(s)\n  ds.save_as('" + std::string(work / "") +
        "' + str(i) + '.dcm')\" 2>&1");
    ASSERT_EQ(made.exitCode, 0) << made.output;
  }
  // Runs in the work folder, so the files are given by plain name. The error output is merged into
  // the result, and a failed assertion can show it.
  testkit::TCommandResult Storescu(const std::string& files) {
    return testkit::RunCommand("cd " + testkit::ShellQuote(work / "") + " && TCP_NODELAY=1 storescu -aet MODALITY " +
                               "-aec VEXO 127.0.0.1 " + control.Port() + " " + files + " 2>&1");
  }
  // Eleven seconds, just past the ten seconds of quiet time that an availability job waits after
  // its last instance.
  void Due() { clock.Advance(11.0 / 86400); }
  // Both counts are needed, because a started job is no longer waiting but still working. The hub
  // is also idle before anything happened, so most waits combine this with a result they expect.
  bool Idle() { return hub->WaitingCount() == 0 && hub->WorkingCount() == 0; }
  std::string Insert(const std::string& table, const std::vector<std::pair<std::string, std::string>>& values) {
    return dbtest::InsertRow(*db, table, values);
  }

  // Time stands still unless a test calls Advance, so waiting jobs become due at a known moment.
  // The hub holds on to the clock, registry, storage, log and database, which are therefore
  // declared before it and outlive it.
  TFixedClock clock{NowLocal()};
  // Run with isql on the database file before it is opened.
  std::string databaseScript;
  testkit::TTempDir work;
  TStorageControler storage;
  proctest::TStoringControlPeer control;
  TEventHandlersManager registry;
  testkit::TRecordingLog log;
  dbtest::TFreshDatabase fresh;
  std::unique_ptr<TDBInterface> db;
  std::unique_ptr<TUserNotifier> hub;
};

// ---- instance availability ------------------------------------------------------------

class InstanceAvailabilityTest : public OutboundNotifyTest {
 protected:
  // An instance row of the series (its series row first when it is new).
  void AddInstance(const std::string& study, const std::string& series, const std::string& sop) {
    // The instance row carries no study UID. The handler finds the study through the series row,
    // so that row has to exist before the instance is inserted.
    if (!db->GetDatasetByField("dicomseries", "dcm20000E", series))
      Insert("DICOMSERIES", {{"dcm20000D", study}, {"dcm20000E", series}, {"dcm080060", "CT"}});
    Insert("DICOMINSTAN", {{"dcm20000E", series}, {"dcm080018", sop}, {"dcm080016", "1.2.840.10008.5.1.4.1.1.2"}});
  }
};

// The whole path: storescu stores three images of one series, their rows gather in one job, and
// after the quiet time the receiver gets a single N-CREATE that references all three.
TEST_F(InstanceAvailabilityTest, ThreeImagesStoredByStorescuGiveOneNotification) {
  VEXO_REQUIRE_TOOL("storescu");
  VEXO_REQUIRE_DATA(kOutboundFiles + "CT_small.dcm", "/usr/bin/python3");
  WriteCTImages("1.2.826.0.1.3680043.2.1125.88", {1, 1, 1});
  StartStoringControl();
  testing::TNCreateTestSCP scp;
  AddDicomReceiver("IANSCP", scp.Port(), {"RAD-49"});
  hub->Start();
  auto r = Storescu("0.dcm 1.dcm 2.dcm");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(hub->WaitingCount(), 1u) << "the three instances wait in one job";
  Due();
  ASSERT_TRUE(testkit::WaitUntil([&] { return scp.Requests().size() == 1 && Idle(); })) << log.All();
  control.Stop();
  auto request = scp.Requests().at(0);
  EXPECT_EQ(request.CallingAE, "VEXO");
  EXPECT_EQ(request.SOPClass, kInstanceAvailabilitySOPClass);
  TDicomDataset& ian = *request.Dataset;
  EXPECT_EQ(Value(ian, tagSOPClassUID), kInstanceAvailabilitySOPClass);
  // The UID in the data set has to be the one the N-CREATE command names.
  EXPECT_EQ(Value(ian, tagSOPInstanceUID), request.SOPInstance);
  // "2.25." is the root for UIDs derived from a UUID.
  EXPECT_EQ(request.SOPInstance.rfind("2.25.", 0), 0u);
  // The study UID is the one CT_small.dcm came with, since the copies change just the series and
  // instance UIDs.
  EXPECT_EQ(Value(ian, tagStudyInstanceUID), "1.3.6.1.4.1.5962.1.2.1.20040119072730.12322");
  auto* series = Sequence(ian, tagReferencedSeriesSequence);
  ASSERT_TRUE(series);
  ASSERT_EQ(series->Items.size(), 1u);
  EXPECT_EQ(Value(*series->Items[0], tagSeriesInstanceUID), "1.2.826.0.1.3680043.2.1125.88.s1");
  auto* sops = Sequence(*series->Items[0], tagReferencedSOPSequence);
  ASSERT_TRUE(sops);
  ASSERT_EQ(sops->Items.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    TDicomDataset& item = *sops->Items[i];
    EXPECT_EQ(Value(item, tagReferencedSOPInstanceUID), "1.2.826.0.1.3680043.2.1125.88." + std::to_string(i + 1));
    EXPECT_EQ(Value(item, tagReferencedSOPClassUID), "1.2.840.10008.5.1.4.1.1.2");
    EXPECT_EQ(Value(item, tagInstanceAvailability), "ONLINE");
    EXPECT_EQ(Value(item, tagRetrieveAETitle), "VEXO");
  }
}

TEST_F(InstanceAvailabilityTest, SeriesMakeTheirOwnNotificationsAndLateInstancesANewOne) {
  testing::TNCreateTestSCP scp;
  AddDicomReceiver("IANSCP", scp.Port(), {"RAD-49"});
  hub->Start();
  AddInstance("1.2.3", "1.2.3.1", "1.2.3.1.1");
  AddInstance("1.2.3", "1.2.3.2", "1.2.3.2.1");
  AddInstance("1.2.3", "1.2.3.1", "1.2.3.1.2");
  EXPECT_EQ(hub->WaitingCount(), 2u);
  // The quiet time runs from the last instance of the series: not due yet after 9 s.
  clock.Advance(9.0 / 86400);
  AddInstance("1.2.3", "1.2.3.1", "1.2.3.1.3");
  clock.Advance(5.0 / 86400);
  // The one job still waiting is that of series 1.2.3.1. Without the restart of its quiet time
  // both would have been sent by now.
  ASSERT_TRUE(testkit::WaitUntil([&] { return scp.Requests().size() == 1 && hub->WaitingCount() == 1; }));
  clock.Advance(6.0 / 86400);
  ASSERT_TRUE(testkit::WaitUntil([&] { return scp.Requests().size() == 2 && Idle(); }));
  // Once the job of a series was sent, a further instance makes a new notification.
  AddInstance("1.2.3", "1.2.3.2", "1.2.3.2.2");
  Due();
  ASSERT_TRUE(testkit::WaitUntil([&] { return scp.Requests().size() == 3 && Idle(); }));
  std::map<std::string, std::vector<std::string>> bySeries;
  std::set<std::string> uids;
  for (const auto& r : scp.Requests()) {
    uids.insert(r.SOPInstance);
    EXPECT_EQ(Value(*r.Dataset, tagStudyInstanceUID), "1.2.3");
    auto* series = Sequence(*r.Dataset, tagReferencedSeriesSequence);
    ASSERT_EQ(series->Items.size(), 1u);
    std::string refs;
    for (auto& item : Sequence(*series->Items[0], tagReferencedSOPSequence)->Items)
      refs += Value(*item, tagReferencedSOPInstanceUID) + " ";
    bySeries[Value(*series->Items[0], tagSeriesInstanceUID)].push_back(refs);
  }
  EXPECT_EQ(uids.size(), 3u);
  EXPECT_EQ(bySeries["1.2.3.2"], (std::vector<std::string>{"1.2.3.2.1 ", "1.2.3.2.2 "}));
  EXPECT_EQ(bySeries["1.2.3.1"], (std::vector<std::string>{"1.2.3.1.1 1.2.3.1.2 1.2.3.1.3 "}));
}

// Five receivers and their outcomes: GOOD and NONE get the notification, FAILING gets it and
// answers with a failure, KERBEROS is given up before any connection, and CLOSED has no listener
// on its port.
TEST_F(InstanceAvailabilityTest, ReceiverFailuresAreReportedAndOnlyRefusalsBlock) {
  testing::TNCreateTestSCP good, failing;
  failing.SetAnswer(DSProcessingFailure);
  AddDicomReceiver("GOOD", good.Port(), {"RAD-49"});
  AddDicomReceiver("FAILING", failing.Port(), {"RAD-49"});
  AddDicomReceiver("KERBEROS", good.Port(), {"RAD-49"}, datKerberos);
  // "None", the user form's first choice, calls without a user identity as "Dicom" does.
  AddDicomReceiver("NONE", good.Port(), {"RAD-49"}, datNone);
  AddDicomReceiver("CLOSED", std::to_string(testing::FreeLoopbackPort()), {"RAD-49"});
  hub->Start();
  AddInstance("1.2.4", "1.2.4.1", "1.2.4.1.1");
  Due();
  // GOOD and NONE share one test receiver, hence two requests there for a single notification job.
  ASSERT_TRUE(testkit::WaitUntil([&] { return failing.Requests().size() == 1 && good.Requests().size() == 2 && Idle(); }));
  EXPECT_EQ(good.Requests().size(), 2u) << "GOOD and NONE; the kerberos node never connected";
  EXPECT_EQ(log.Count("[UserNotifier] [TInstanceAvailableThread] Unknown user authentification type."), 1);
  EXPECT_EQ(log.Count("[UserNotifier] [TInstanceAvailableThread] Failed to send data. Receiver: Loginname: failing, "
                      "AETitle: FAILING, IHE ID: RAD-49"),
            1);
  EXPECT_EQ(log.Count("[UserNotifier] [TInstanceAvailableThread] Unable to connect. Receiver: Loginname: closed"), 1);
  // Only the refused connection blocks its node for 60 s.
  EXPECT_EQ(hub->Receivers().FindReceiversWithIHEID("RAD-49").size(), 4u);
  // One second past the block of 60 seconds, after which CLOSED is offered again and the count
  // goes from four to five.
  clock.Advance(61.0 / 86400);
  EXPECT_EQ(hub->Receivers().FindReceiversWithIHEID("RAD-49").size(), 5u);
}

// ---- procedure step forwarding --------------------------------------------------------

constexpr const char* kForwardMPPS = "1.2.840.10008.3.1.2.3.3";

// A second server that receives the forwarded steps: its own database and a DICOM
// control whose node "VEXO" (the first server's AE title) may write RIS data.
struct TForwardTarget {
  // A constructor cannot hold an ASSERT, so the result of the start is kept in a member for the
  // test to check. Port "0" lets the system pick a free port, and Port() reads the one that was
  // bound.
  TForwardTarget() {
    db = dbtest::OpenFacade(fresh.path);
    dbtest::InsertNode(*db, "VEXO", dbtest::InsertRole(*db, "ris", {"ris_writeto", "ris_readfrom"}));
    control.SetDB(db.get());
    control.SetBind("127.0.0.1");
    control.SetPort("0");
    control.SetAETitle("ARCHIVE2");
    started = control.Start();
  }
  // The control is stopped while its database still exists.
  ~TForwardTarget() { control.Stop(); }
  std::string Port() { return std::to_string(control.Server().BoundPort()); }
  dbtest::TFreshDatabase fresh;
  std::unique_ptr<TDBInterface> db;
  TDicomControl control;
  bool started = false;
};

class ProcedureStepForwardTest : public OutboundNotifyTest {
 protected:
  // An MPPS association of the calling AE title to the control on the port.
  static std::unique_ptr<TDicomClient> MPPSClient(const std::string& port, const std::string& calling) {
    // Offers the MPPS class alone, in explicit and implicit VR little endian. The called AE title
    // is that of the first server, so this client plays the modality and does not talk to the
    // forward target.
    auto client = std::make_unique<TDicomClient>();
    client->Host = "127.0.0.1";
    client->Port = port;
    client->Timeout = 10000;
    client->SetCalledAETitle("VEXO");
    client->SetCallingAETitle(calling);
    auto context = std::make_unique<TRQPresantationContext>();
    context->AbstractSyntax = kForwardMPPS;
    context->TransferSyntaxes = {"1.2.840.10008.1.2.1", "1.2.840.10008.1.2"};
    EXPECT_TRUE(client->ConnectForService(dsNONE, scNONE, std::move(context), false, nullptr));
    return client;
  }
  // Stored data set and status column of the MPPS row of the instance.
  static std::pair<std::string, std::string> MPPSRow(TDBInterface& d, const std::string& uid) {
    auto row = d.GetDatasetByField("MPPS", "DCM080018", uid);
    // A missing row gives a marker instead of a failure, so a test can poll this until the
    // forwarded row shows up. No status equals the marker.
    if (!row) return {"<none>", "<none>"};
    return {ColumnText(*row, "DICOMDATASET"), ColumnText(*row, "DCM400252")};
  }
};

// Follows one step through both servers: the client's N-CREATE becomes a row in the first
// database, the hub sees that row and forwards it, and the target's control stores it in the
// second database. The N-SET then takes the same way.
TEST_F(ProcedureStepForwardTest, CreatedThenUpdatedStepReachesTheSubscriberAsNCreateThenNSet) {
  TForwardTarget target;
  ASSERT_TRUE(target.started);
  dbtest::InsertNode(*db, "MODALITY", dbtest::InsertRole(*db, "ris", {"ris_writeto", "ris_readfrom"}));
  // Creation and update are separate transactions, so the target has to subscribe to both to see
  // the whole life of a step.
  AddDicomReceiver("ARCHIVE2", target.Port(), {"RAD-6", "RAD-7"});
  TDicomControl first;
  first.SetDB(db.get());
  first.SetBind("127.0.0.1");
  first.SetPort("0");
  first.SetAETitle("VEXO");
  ASSERT_TRUE(first.Start());
  hub->Start();
  auto client = MPPSClient(std::to_string(first.Server().BoundPort()), "MODALITY");
  const std::string uid = "1.2.826.0.1.3680043.2.1125.99.1";
  TDicomDataset create;
  Put(create, tagPatientName, "Doe^Jane");
  Put(create, tagPatientID, "PID-1");
  Put(create, tagModality, "CT");
  Put(create, tagPerformedProcedureStepStatus, "IN PROGRESS");
  Put(AddItem(create, tagScheduledStepAttributesSequence), tagStudyInstanceUID, "1.2.3.77");
  std::string id = uid;
  TDicomDataset reply;
  ASSERT_TRUE(client->NCreate(kForwardMPPS, id, &create, &reply, kForwardMPPS));
  ASSERT_TRUE(testkit::WaitUntil([&] { return MPPSRow(*target.db, uid).second == "IN PROGRESS" && Idle(); }))
      << log.All();
  // Compares the stored bytes of the data set as well as the status column, so an attribute lost
  // or altered on the way makes this fail.
  EXPECT_EQ(MPPSRow(*target.db, uid), MPPSRow(*db, uid));

  // The N-SET holds two attributes only. The rows still have to be equal afterwards, which
  // includes the patient and study attributes from the N-CREATE.
  TDicomDataset done;
  Put(done, tagPerformedProcedureStepStatus, "COMPLETED");
  Put(done, tagPerformedProcedureStepDescription, "done");
  ASSERT_TRUE(client->NSet(kForwardMPPS, uid, done, &reply, kForwardMPPS));
  client->Release();
  ASSERT_TRUE(testkit::WaitUntil([&] { return MPPSRow(*target.db, uid).second == "COMPLETED" && Idle(); }))
      << log.All();
  EXPECT_EQ(MPPSRow(*target.db, uid), MPPSRow(*db, uid));
  auto forwarded = LoadDicomDatasetFromColumn(*target.db->GetDatasetByField("MPPS", "DCM080018", uid), "DICOMDATASET");
  EXPECT_EQ(Value(*forwarded, tagPerformedProcedureStepDescription), "done");
  EXPECT_EQ(log.Count("Error"), 0) << log.All();
  first.Stop();
}

// The user type of the account whose AE title is the performing station decides. A modality, an
// unknown station or none at all gives RAD-6 on creation and RAD-7 on update. A physician or
// common user gives RAD-20 and RAD-21. An HL7 application or a patient gives an empty string.
TEST_F(ProcedureStepForwardTest, TheStationsAccountChoosesTheTransaction) {
  for (const auto& [type, ae] : std::vector<std::pair<std::string, std::string>>{
           {"DICOMModality", "MOD"}, {"Physician", "DOC"}, {"CommonUser", "USR"}, {"HL7Application", "HIS"},
           {"Patient", "PAT"}}) {
    TUserAccount a;
    a.LoginName = LowerCase(ae);
    a.Password = "pw";
    a.AETitle = ae;
    a.UserType = type;
    ASSERT_TRUE(db->AddUser(a));
  }
  struct TCase {
    std::string station;
    std::string onCreate, onWrite;
  } cases[] = {{"MOD", "RAD-6", "RAD-7"}, {"", "RAD-6", "RAD-7"},    {"NOBODY", "RAD-6", "RAD-7"},
               {"DOC", "RAD-20", "RAD-21"}, {"USR", "RAD-20", "RAD-21"}, {"HIS", "", ""},
               {"PAT", "", ""}};
  for (const auto& c : cases) {
    auto row = db->CreateDataset("mpps");
    // (0040,0241) is the performed station AE title. For the case without a station the column
    // stays unset.
    if (!c.station.empty()) row->FieldByName("dcm400241")->SetAsString(c.station);
    for (TEventMode mode : {nmCreate, nmWrite}) {
      // The job is used directly, without a hub: database and event mode are set by hand, and each
      // mode gets a new job.
      TMPPSEventHandler job(clock);
      job.SetDBInterface(db.get());
      job.SetEventMode(mode);
      EXPECT_EQ(job.GetReceiverIHEID("mpps", *row), mode == nmCreate ? c.onCreate : c.onWrite) << c.station;
    }
  }
  // No node can subscribe to the GP-SPS forwarder: it serves no transaction.
  for (size_t i = 0; i < registry.GetHandlerCount(); ++i)
    if (registry.GetEntry(i).Name == "GPSPS Forwarder") { EXPECT_TRUE(registry.GetIHEIDs(i).empty()); }
}

// RAD-42 covers creation and update, so one subscription gets an N-CREATE and then an N-SET. The
// SAML node fails once for each of them, which is why its error is expected twice.
TEST_F(ProcedureStepForwardTest, GeneralPurposeStepsAndUnknownAuthentication) {
  testing::TNCreateTestSCP scp;
  AddDicomReceiver("GPSCP", scp.Port(), {"RAD-42"});
  AddDicomReceiver("SAML", scp.Port(), {"RAD-42"}, datSaml);
  hub->Start();
  TDicomDataset step;
  Put(step, tagSOPInstanceUID, "1.2.3.42");
  Put(step, tagPatientID, "PID-42");
  Insert("GPSPS", {{"dcm080018", "1.2.3.41"}, {"dicomdataset", DatasetBytes(step)}});
  EXPECT_EQ(hub->WaitingCount(), 0u) << "a GP-SPS row makes no job";
  const std::string id = Insert("GPPPS", {{"dcm080018", "1.2.3.42"}, {"dicomdataset", DatasetBytes(step)}});
  ASSERT_TRUE(testkit::WaitUntil([&] { return scp.Requests().size() == 1 && Idle(); }));
  // Changing the stored data set and writing the row back raises the update event, and the changed
  // patient ID shows which state of the step the N-SET carried.
  Put(step, tagPatientID, "PID-43");
  auto row = db->GetDatasetByID("GPPPS", id);
  row->FieldByName("dicomdataset")->SetAsString(DatasetBytes(step));
  ASSERT_TRUE(db->UpdateDataset("GPPPS", *row));
  ASSERT_TRUE(testkit::WaitUntil([&] { return scp.Requests().size() == 2 && Idle(); }));
  const auto requests = scp.Requests();
  EXPECT_EQ(requests[0].Command, NCreateRQ);
  EXPECT_EQ(requests[1].Command, NSetRQ);
  for (const auto& r : requests) {
    EXPECT_EQ(r.SOPClass, kGPPPSSOPClass);
    EXPECT_EQ(r.SOPInstance, "1.2.3.42");
    EXPECT_EQ(r.CallingAE, "VEXO");
  }
  EXPECT_EQ(Value(*requests[0].Dataset, tagPatientID), "PID-42");
  EXPECT_EQ(Value(*requests[1].Dataset, tagPatientID), "PID-43");
  // The node with the authentication type SAML never got an association.
  EXPECT_EQ(log.Count("[UserNotifier] [TProcedureStepThread] Unknown user authentification type. Loginname: saml, "
                      "AETitle: SAML, IHE ID: RAD-42"),
            2)
      << log.All();
}

// Creation and update of a step are two jobs that may run in parallel. The receiver holds its
// answer to the N-CREATE, so an N-SET that did not wait would arrive during that time.
TEST_F(ProcedureStepForwardTest, AnUpdateIsNotSentBeforeTheCreateOfItsStep) {
  testing::TNCreateTestSCP scp;
  AddDicomReceiver("PSCP", scp.Port(), {"RAD-6", "RAD-7"});
  scp.HoldCreates();
  TDicomDataset step;
  Put(step, tagSOPInstanceUID, "1.2.3.60");
  Put(step, tagPerformedProcedureStepStatus, "IN PROGRESS");
  // Insert and update wait together for the hub's first pass, so both jobs run at once.
  const std::string id = Insert("MPPS", {{"dcm080018", "1.2.3.60"}, {"dicomdataset", DatasetBytes(step)}});
  Put(step, tagPerformedProcedureStepStatus, "COMPLETED");
  auto row = db->GetDatasetByID("MPPS", id);
  row->FieldByName("dicomdataset")->SetAsString(DatasetBytes(step));
  ASSERT_TRUE(db->UpdateDataset("MPPS", *row));
  hub->Start();
  // The N-CREATE is held by the receiver: the N-SET waits for it rather than overtaking it.
  auto arrived = [&](TDimseCommand c) {
    for (const auto& r : scp.Requests())
      if (r.Command == c) return true;
    return false;
  };
  // The wait ends when the update either waits its turn or has already arrived. A wrong order
  // therefore fails at the next check at once and not after a time-out.
  ASSERT_TRUE(testkit::WaitUntil([&] {
    return arrived(NCreateRQ) && (arrived(NSetRQ) || StepSendOrder().WaitingCount() == 1);
  })) << "N-CREATE " << arrived(NCreateRQ) << ", waiting " << StepSendOrder().WaitingCount() << "\n" << log.All();
  EXPECT_FALSE(arrived(NSetRQ));
  // With the answer let go the N-CREATE completes, and the waiting N-SET can follow.
  scp.ReleaseCreates();
  ASSERT_TRUE(testkit::WaitUntil([&] { return scp.Requests().size() == 2 && Idle(); })) << log.All();
  EXPECT_EQ(scp.Requests()[0].Command, NCreateRQ);
  EXPECT_EQ(scp.Requests()[1].Command, NSetRQ);
  EXPECT_EQ(Value(*scp.Requests()[1].Dataset, tagPerformedProcedureStepStatus), "COMPLETED");
  EXPECT_EQ(log.Count("Error"), 0) << log.All();
}

// ---- HL7 filler order management -------------------------------------------------------

class HL7OrderNotifyTest : public OutboundNotifyTest {
 protected:
  // The requirement is checked before the base SetUp. When it ends the test here, no database or
  // hub was made, which TearDown allows for.
  void SetUp() override {
    VEXO_REQUIRE_PYTHON_HL7();
    OutboundNotifyTest::SetUp();
  }
  // A patient with a service request (accession number, placer and filler number,
  // a broker link in JOBID), a requested procedure and, unless withoutStep, its
  // scheduled step; the step's row id. patient false: the request names no patient.
  std::string AddOrder(const std::string& n, bool patient = true, bool withStep = true) {
    // The rows go in from the patient down to the step, because the insert of the step makes the
    // hub build the order from the rows above it. For n = "1" the accession number ACC-1 ties
    // request, procedure and step together, and RP-1 ties the step to its procedure.
    std::string patientID;
    if (patient) {
      TDicomDataset p;
      Put(p, tagPatientName, "Doe^John" + n);
      Put(p, tagPatientID, "PID-" + n);
      Put(p, tagPatientSex, "M");
      patientID = Insert("PATIENTS", {{"dcm100010", "Doe^John" + n}, {"dcm100020", "PID-" + n},
                                      {"dicomdataset", DatasetBytes(p)}});
    }
    TDicomDataset request;
    Put(request, tagAccessionNumber, "ACC-" + n);
    Put(request, tagPlacerOrderNumberImagingServiceRequest, "OLD-" + n);
    Put(request, tagFillerOrderNumberImagingServiceRequest, "FILL-" + n);
    Insert("IMAGSERVREQU", {{"serverpatid", patientID}, {"dcm080050", "ACC-" + n}, {"dcm402016", "OLD-" + n},
                            {"dcm402017", "FILL-" + n}, {"jobid", "JOB-" + n}, {"dicomdataset", DatasetBytes(request)}});
    TDicomDataset procedure;
    Put(procedure, tagRequestedProcedureID, "RP-" + n);
    Put(procedure, tagRequestedProcedureDescription, "CT head " + n);
    Put(procedure, tagStudyInstanceUID, "1.2.3.500." + n);
    Insert("REQUESPROCED", {{"serverpatid", patientID}, {"dcm401001", "RP-" + n}, {"dcm080050", "ACC-" + n},
                            {"dcm20000D", "1.2.3.500." + n}, {"dicomdataset", DatasetBytes(procedure)}});
    if (!withStep) return "";
    TDicomDataset step;
    // Modality and step ID belong into an item of the scheduled procedure step sequence, not at
    // the top level of the data set.
    TDicomDataset& sps = AddItem(step, tagScheduledProcedureStepSequence);
    Put(sps, tagModality, "CT");
    Put(sps, tagScheduledProcedureStepID, "SPS-" + n);
    return Insert("SCHEPROCSTEP", {{"serverpatid", patientID}, {"dcm401001", "RP-" + n}, {"dcm080050", "ACC-" + n},
                                   {"dicomdataset", DatasetBytes(step)}});
  }
  // The service request's columns other than its stored data set, hash and time stamp.
  std::map<std::string, std::string> RequestColumns(const std::string& n) {
    std::map<std::string, std::string> columns;
    auto row = db->GetDatasetByField("IMAGSERVREQU", "DCM080050", "ACC-" + n);
    for (const char* c : {"ID", "SERVERPATID", "DCM080050", "DCM380060", "DCM402016", "DCM402017", "JOBID"})
      columns[c] = ColumnText(*row, c);
    return columns;
  }
  // Returns all values of the element, so a number that was added instead of replaced would show
  // as {"OLD-1", "PL-77"}. The Trim removes the padding DICOM uses for an even length: "PL-77" has
  // five characters and is stored with six.
  std::vector<std::string> StoredPlacerNumbers(const std::string& n) {
    auto row = db->GetDatasetByField("IMAGSERVREQU", "DCM080050", "ACC-" + n);
    auto ds = LoadDicomDatasetFromColumn(*row, "DICOMDATASET");
    std::vector<std::string> values;
    TDataElement* e = ds->FindElement(tagPlacerOrderNumberImagingServiceRequest);
    for (int i = 0; e && i < e->GetCount(); ++i) values.push_back(Trim(e->GetAsString(i)));
    return values;
  }
  // Messages the peer logged, once count of them came and the hub is idle.
  std::vector<std::vector<std::string>> WaitForMessages(const std::string& file, size_t count) {
    // Waits for at least this many messages, so surplus ones are returned too and fail the
    // caller's exact check of the size.
    EXPECT_TRUE(testkit::WaitUntil([&] { return LoggedMessages(file).size() >= count && Idle(); })) << log.All();
    return LoggedMessages(file);
  }
};

// The peer answers the order with placer number PL-77, and the worker has to write it over OLD-1
// in both the column and the stored data set.
TEST_F(HL7OrderNotifyTest, NewOrderIsSentAndTheAnsweredPlacerNumberReplacesTheOldOne) {
  const std::string file = work / "received.hl7";
  testing::TPythonMLLPPeer peer("ORC2=PL-77", file);
  ASSERT_NE(peer.Port(), 0);
  const std::string ris = AddHL7Receiver("ris", peer.Port(), {"RAD-3"});
  AccessLog().SetDatabase(db.get());
  // The access log is shared by the process. This guard detaches it from the test's database on
  // every way out, including a failed ASSERT, before that database is closed.
  struct TAccessLogOff {
    ~TAccessLogOff() { AccessLog().SetDatabase(nullptr); }
  } accessLogOff;
  hub->Start();
  AddOrder("1");
  // A quick worker may already have stored the new number here. That does no harm, since the
  // expected placer number is set explicitly before the comparison.
  auto before = RequestColumns("1");
  ASSERT_TRUE(testkit::WaitUntil([&] { return RequestColumns("1")["DCM402016"] == "PL-77" && Idle(); }))
      << log.All();
  auto messages = LoggedMessages(file);
  ASSERT_EQ(messages.size(), 1u) << "the rows of the request and the procedure send nothing";
  const auto& m = messages[0];
  EXPECT_EQ(SegmentIDs(m), (std::vector<std::string>{"MSH", "PID", "PV1", "ORC", "OBR"}));
  struct TField {
    const char* segment;
    int n;
    const char* value;
  } fields[] = {{"MSH", 3, "VEXOAPP"},         {"MSH", 4, "RADFAC"}, {"MSH", 5, "RIS"},  {"MSH", 6, "HOSP"},
                {"MSH", 9, "ORM^O01^ORM_O01"}, {"MSH", 11, "P"},     {"MSH", 12, "2.3.1"}, {"PV1", 2, "U"},
                {"ORC", 1, "SN"}};
  for (const auto& f : fields) EXPECT_EQ(HL7Field(m, f.segment, f.n), f.value) << f.segment << "-" << f.n;
  // Tests just the beginning, as further components may follow the ID in this field.
  EXPECT_EQ(HL7Field(m, "PID", 3).rfind("PID-1", 0), 0u) << HL7Field(m, "PID", 3);
  EXPECT_NE(HL7Field(m, "PID", 5).find("Doe^John1"), std::string::npos) << HL7Field(m, "PID", 5);
  // Only the placer number changed: one value, in the column and the stored data set.
  auto after = RequestColumns("1");
  before["DCM402016"] = "PL-77";
  // The map also holds the filler number and the broker link in JOBID, so a write that touched
  // those columns would fail here.
  EXPECT_EQ(after, before);
  EXPECT_EQ(StoredPlacerNumbers("1"), std::vector<std::string>{"PL-77"});
  // The write is in the access log under the receiving application.
  auto access = db->GetDatasetByField("ACCESSLIST", "SUBMODULE", "placernumset");
  ASSERT_TRUE(access);
  // The write is logged under the user ID that AddHL7Receiver returned, with the address of that
  // receiver.
  EXPECT_EQ(ColumnText(*access, "USERID"), ris);
  EXPECT_EQ(ColumnText(*access, "USERIPADR"), "127.0.0.1");
  EXPECT_EQ(ColumnText(*access, "MODULE"), "hl7");
  EXPECT_EQ(ColumnText(*access, "ACCESSTYPE"), "4");
  EXPECT_EQ(log.Count("Error"), 0) << log.All();
}

// Three answers that bring no placer number: an ORC without ORC-2, an acceptance without any ORC,
// and an application error. The first two fail after the message was delivered, the third is
// reported as a failed send. In each case OLD-n has to stay in the column and in the data set.
TEST_F(HL7OrderNotifyTest, RefusedAcknowledgementsLeaveTheRequestUnchanged) {
  struct TCase {
    std::string mode, error;
  } cases[] = {
      {"NOORC2", "[UserNotifier] [THL7FillerOrderManagmentThread] Missing value for ORC item 00216."},
      {"AA", "[UserNotifier] [THL7FillerOrderManagmentThread] Segment ORC not found in response."},
      {"AE_MSA6", "[UserNotifier] [THL7FillerOrderManagmentThread] Failed to send HL7 message (RAD-3). Receiver: "
                  "(RIS, HOSP, 127.0.0.1, "},
  };
  int n = 0;
  for (const auto& c : cases) {
    testing::TPythonMLLPPeer peer(c.mode);
    ASSERT_NE(peer.Port(), 0);
    const std::string user = AddHL7Receiver("ris" + std::to_string(n), peer.Port(), {"RAD-3"});
    // The hub is started once, after the first receiver exists. Later rounds add their receivers
    // while it runs.
    if (n == 0) hub->Start();
    // The increment comes after the login name was built: "ris0" gets order "1", "ris1" gets order
    // "2".
    const std::string order = std::to_string(++n);
    AddOrder(order);
    auto before = RequestColumns(order);
    ASSERT_TRUE(testkit::WaitUntil([&] { return log.Count(c.error) == 1 && Idle(); })) << c.mode << log.All();
    EXPECT_EQ(RequestColumns(order), before) << c.mode;
    EXPECT_EQ(StoredPlacerNumbers(order), std::vector<std::string>{"OLD-" + order}) << c.mode;
    // The receiver is removed at the end of its round, because its peer goes away too. The next
    // order then reaches the new peer alone, which keeps the count for each error at one.
    ASSERT_TRUE(db->DeleteDataset("USERS", user));
  }
  // Of the three cases just the application error puts the raw acknowledgement into the log, so
  // the count over the whole test is one.
  EXPECT_EQ(log.Count("). Message: Application internal error. Original Message: MSH|"), 1) << log.All();
}

TEST_F(HL7OrderNotifyTest, StepWithoutItsPatientIsNotSent) {
  testing::TPythonMLLPPeer peer("AA");
  AddHL7Receiver("ris", peer.Port(), {"RAD-3"});
  hub->Start();
  // The request names no patient, so the chain from the step upwards is broken and the order
  // cannot be built. The error is expected in the log right after the insert, without a wait,
  // because the data set is built while the row is being reported.
  AddOrder("2", false);
  EXPECT_EQ(log.Count("[UserNotifier] Exception while processing data. Message: Failed to get Modality Worklist "
                      "Dataset."),
            1)
      << log.All();
  EXPECT_TRUE(testkit::WaitUntil([&] { return Idle(); }));
  // The job prepared no message, so no worker may have run for the receiver.
  EXPECT_EQ(log.Count("thread finished."), 0);
}

TEST_F(HL7OrderNotifyTest, PerformedStepsSendStatusUpdatesWithTheirOrderNumbers) {
  const std::string file = work / "received.hl7";
  testing::TPythonMLLPPeer peer("AA", file);
  AddHL7Receiver("ris", peer.Port(), {"RAD-3"});
  // Added without a scheduled step, so no new-order message gets in among the status updates
  // counted below.
  AddOrder("3", true, false);
  hub->Start();
  // Inserts a performed step with its status. An empty argument leaves that attribute out of the
  // item.
  auto mpps = [&](const std::string& status, const std::string& placer, const std::string& filler,
                  const std::string& study) {
    TDicomDataset ds;
    Put(ds, tagPerformedProcedureStepStatus, status);
    TDicomDataset& item = AddItem(ds, tagScheduledStepAttributesSequence);
    if (!placer.empty()) Put(item, tagPlacerOrderNumberImagingServiceRequest, placer);
    if (!filler.empty()) Put(item, tagFillerOrderNumberImagingServiceRequest, filler);
    if (!study.empty()) Put(item, tagStudyInstanceUID, study);
    return Insert("MPPS", {{"dcm400252", status}, {"dicomdataset", DatasetBytes(ds)}});
  };
  // A filler number alone is enough to send. The missing placer number is logged and ORC-2 stays
  // empty, while the status DISCONTINUED becomes "OD" in ORC-5.
  mpps("DISCONTINUED", "", "FILL-9", "");
  auto messages = WaitForMessages(file, 1);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(SegmentIDs(messages[0]), (std::vector<std::string>{"MSH", "ORC"}));
  EXPECT_EQ(HL7Field(messages[0], "ORC", 1), "SC");
  EXPECT_EQ(HL7Field(messages[0], "ORC", 2), "");
  EXPECT_EQ(HL7Field(messages[0], "ORC", 3), "FILL-9");
  EXPECT_EQ(HL7Field(messages[0], "ORC", 5), "OD");
  EXPECT_EQ(log.Count("[DicomToDB] No Placer Order Number found! Sending user notification any way."), 1);
  // Numbers missing from the step are taken from the request of its study.
  mpps("IN PROGRESS", "", "", "1.2.3.500.3");
  messages = WaitForMessages(file, 2);
  ASSERT_EQ(messages.size(), 2u);
  // The study UID 1.2.3.500.3 is that of procedure RP-3. Its service request ACC-3 holds OLD-3 and
  // FILL-3, and IN PROGRESS becomes "IP" in ORC-5.
  EXPECT_EQ(HL7Field(messages[1], "ORC", 2), "OLD-3");
  EXPECT_EQ(HL7Field(messages[1], "ORC", 3), "FILL-3");
  EXPECT_EQ(HL7Field(messages[1], "ORC", 5), "IP");
  // Without any order number nothing is sent, and the job that prepared nothing ends.
  mpps("COMPLETED", "", "", "1.2.3.404");
  EXPECT_TRUE(testkit::WaitUntil([&] { return Idle(); }));
  EXPECT_EQ(LoggedMessages(file).size(), 2u);
}

class HL7CancelTest : public HL7OrderNotifyTest {
 protected:
  void SetUp() override {
    // Deleting the step of procedure RP-5 fails in the database.
    databaseScript =
        "CREATE EXCEPTION E_KEEPSTEP 'kept';\nSET TERM ^ ;\nCREATE TRIGGER T_KEEPSTEP FOR SCHEPROCSTEP BEFORE DELETE "
        "AS BEGIN IF (OLD.DCM401001 = 'RP-5') THEN EXCEPTION E_KEEPSTEP; END^\nSET TERM ; ^\nCOMMIT;\n";
    // The script must be set before this call, because the base SetUp runs it before it opens the
    // database. The changed terminator in it keeps isql from ending the trigger at the semicolon
    // inside its body.
    HL7OrderNotifyTest::SetUp();
  }
};

// Two orders are created and both deletes are tried, but the trigger rejects the one of RP-5.
// Exactly one cancellation may follow, so three messages in total.
TEST_F(HL7CancelTest, OnlyADeleteThatHappenedIsSentAsCancellation) {
  const std::string file = work / "received.hl7";
  testing::TPythonMLLPPeer peer("ORC2=PL-1", file);
  AddHL7Receiver("ris", peer.Port(), {"RAD-3"});
  hub->Start();
  const std::string gone = AddOrder("4"), kept = AddOrder("5");
  WaitForMessages(file, 2);
  // The failing delete comes first. Had it sent anything, that message would take the third place
  // and the patient check at the end would find PID-5.
  EXPECT_FALSE(db->DeleteDataset("SCHEPROCSTEP", kept));
  EXPECT_TRUE(db->DeleteDataset("SCHEPROCSTEP", gone));
  auto messages = WaitForMessages(file, 3);
  ASSERT_EQ(messages.size(), 3u);
  // A cancellation has no OBR, unlike a new order. It still names the patient, although the row of
  // the step has been deleted.
  EXPECT_EQ(SegmentIDs(messages[2]), (std::vector<std::string>{"MSH", "PID", "PV1", "ORC"}));
  EXPECT_EQ(HL7Field(messages[2], "ORC", 1), "OC");
  EXPECT_EQ(HL7Field(messages[2], "PID", 3).rfind("PID-4", 0), 0u);
}

// Two ways to fail: "silent" takes the connection but does not acknowledge, "closed" refuses it.
// Both workers have to finish with an error, but just the refused connection takes its receiver
// out of use for a while.
TEST_F(HL7OrderNotifyTest, RefusedAndSilentReceivers) {
  // No receiver waits its real time: the acknowledgement time-out is short here.
  TNotifySendOptions options;
  options.HL7TimeoutMs = 300;
  hub->SetSendOptions(options);
  testing::TPythonMLLPPeer silent("SILENT");
  AddHL7Receiver("silent", silent.Port(), {"RAD-3"});
  AddHL7Receiver("closed", testing::FreeLoopbackPort(), {"RAD-3"});
  hub->Start();
  AddOrder("6");
  // One finished thread for each receiver. Idle alone might already be true before the jobs began.
  ASSERT_TRUE(testkit::WaitUntil([&] { return Idle() && log.Count("thread finished.") == 2; })) << log.All();
  EXPECT_EQ(log.Count("[UserNotifier] [THL7FillerOrderManagmentThread] Unable to connect. Loginname: closed"), 1);
  EXPECT_EQ(log.Count("[UserNotifier] [THL7FillerOrderManagmentThread] Failed to send HL7 message (RAD-3). "
                      "Receiver: (RIS, HOSP, 127.0.0.1, " +
                      std::to_string(silent.Port()) + "). Message: Error while sending mllp message."),
            1)
      << log.All();
  // The refusing receiver gets no job for 60 s; the silent one is not blocked.
  EXPECT_EQ(hub->Receivers().FindReceiversWithIHEID("RAD-3").size(), 1u);
  clock.Advance(61.0 / 86400);
  EXPECT_EQ(hub->Receivers().FindReceiversWithIHEID("RAD-3").size(), 2u);
}

// ---- HL7 study available --------------------------------------------------------------

TEST_F(HL7OrderNotifyTest, StoredStudyGivesOneStudyAvailableMessage) {
  VEXO_REQUIRE_TOOL("storescu");
  VEXO_REQUIRE_DATA(kOutboundFiles + "CT_small.dcm", "/usr/bin/python3");
  const std::string file = work / "received.hl7";
  testing::TPythonMLLPPeer peer("AA", file);
  AddHL7Receiver("his", peer.Port(), {"PrivateHL7-1"});
  // Two series of one study.
  WriteCTImages("1.2.826.0.1.3680043.2.1125.89", {1, 2, 2});
  StartStoringControl();
  hub->Start();
  auto r = Storescu("0.dcm 1.dcm 2.dcm");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(hub->WaitingCount(), 1u) << "the job waits while the first image's file is written";
  // Three seconds are enough once an instance is stored. A study without instances waits longer:
  // the next test finds it still waiting after nine.
  clock.Advance(3.0 / 86400);
  auto messages = WaitForMessages(file, 1);
  Due();  // no second message, not even after the wait for a study without instances
  EXPECT_TRUE(testkit::WaitUntil([&] { return Idle(); }));
  messages = LoggedMessages(file);
  ASSERT_EQ(messages.size(), 1u);
  const auto& m = messages[0];
  // This message has no PV1 but ends with a ZDS segment, which carries the study UID.
  EXPECT_EQ(SegmentIDs(m), (std::vector<std::string>{"MSH", "PID", "ORC", "OBR", "ZDS"}));
  EXPECT_EQ(HL7Field(m, "MSH", 9), "ORM^O01^ORM_O01");
  EXPECT_EQ(HL7Field(m, "MSH", 5), "RIS");
  EXPECT_EQ(HL7Field(m, "ZDS", 1), "1.3.6.1.4.1.5962.1.2.1.20040119072730.12322^^Application^DICOM");
  EXPECT_EQ(HL7Field(m, "PID", 3).rfind("1CT1", 0), 0u) << HL7Field(m, "PID", 3);
  EXPECT_EQ(log.Count("Error"), 0) << log.All();
}

TEST_F(HL7OrderNotifyTest, StudyWithoutInstancesStartsAfterItsWaitAndOtherSeriesDoNotJoin) {
  const std::string file = work / "received.hl7";
  testing::TPythonMLLPPeer peer("AA", file);
  AddHL7Receiver("his", peer.Port(), {"PrivateHL7-1"});
  hub->Start();
  Insert("STUDY", {{"dcm20000D", "1.2.3.700"}});
  Insert("DICOMSERIES", {{"dcm20000D", "1.2.3.701"}, {"dcm20000E", "1.2.3.701.1"}, {"dcm080060", "MR"}});
  Insert("DICOMSERIES", {{"dcm20000D", "1.2.3.700"}, {"dcm20000E", "1.2.3.700.1"}, {"dcm080060", "CT"}});
  EXPECT_EQ(hub->WaitingCount(), 1u);
  clock.Advance(9.0 / 86400);
  EXPECT_EQ(hub->WaitingCount(), 1u) << "still waiting for an instance";
  clock.Advance(2.0 / 86400);
  // No image of the study is stored: the message cannot be built and nothing is sent.
  EXPECT_TRUE(testkit::WaitUntil([&] { return Idle(); }));
  EXPECT_TRUE(LoggedMessages(file).empty());
  // A series row of another study does not join the job; the study's own gives the modality.
  THL7StudyAvailableEventHandler job(clock);
  auto study = db->GetDatasetByField("STUDY", "DCM20000D", "1.2.3.700");
  // The row of the study comes first, as it tells the job which study the series rows have to
  // match.
  job.AddDataset("study", *study);
  for (const char* uid : {"1.2.3.701.1", "1.2.3.700.1"}) {
    auto series = db->GetDatasetByField("DICOMSERIES", "DCM20000E", uid);
    EXPECT_EQ(job.MatchesDataset("dicomseries", *series), std::string(uid) == "1.2.3.700.1") << uid;
  }
  job.AddDataset("dicomseries", *db->GetDatasetByField("DICOMSERIES", "DCM20000E", "1.2.3.700.1"));
  EXPECT_EQ(job.Modality, "CT");
  EXPECT_EQ(job.SeriesUID, "1.2.3.700.1");
}

}  // namespace
}  // namespace vexo
