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
#include "server/base/StorageControler.h"
#include "server/base/StrUtils.h"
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

const std::string kOutboundFiles = "/usr/lib/python3/dist-packages/pydicom/data/test_files/";

std::string DatasetBytes(TDicomDataset& ds) {
  TMemoryStream out;
  ds.SaveToStream(out, TExplicitVRLittleEndian, false);
  return std::string(reinterpret_cast<const char*>(out.Memory()), static_cast<size_t>(out.GetSize()));
}

std::string ColumnText(const TBaseDataset& row, const char* name) {
  const TRepDataItem* item = row.FieldByName(name);
  return item && item->HasValue ? item->GetAsString() : "<null>";
}

TSequenceDataElement* Sequence(TDicomDataset& ds, uint32_t tag) {
  return dynamic_cast<TSequenceDataElement*>(ds.FindElement(tag));
}

// The segments of the messages an HL7 peer logged, message by message.
std::vector<std::vector<std::string>> LoggedMessages(const std::string& file) {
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
    if (seg.rfind(id + "|", 0) != 0) continue;
    std::vector<std::string> fields;
    std::stringstream s(seg);
    for (std::string f; std::getline(s, f, '|');) fields.push_back(f);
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

class OutboundNotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterOutboundHandlers(registry);
    db = dbtest::OpenFacade(fresh.path);
    hub = std::make_unique<TUserNotifier>(clock, registry, 4);
    hub->SetLog(&log);
    hub->SetDBInterface(db.get());
    hub->SetAETitle("VEXO");
    hub->SetHL7ApplicationName("VEXOAPP");
    hub->SetHL7FacilityName("RADFAC");
    hub->SetPollInterval(1);
    db->AddObserver(hub.get());
  }
  void TearDown() override {
    if (db && hub) db->RemoveObserver(hub.get());
    hub.reset();
  }
  // A DICOM node at 127.0.0.1:port subscribing to the transactions.
  std::string AddDicomReceiver(const std::string& ae, const std::string& port, std::vector<std::string> ids,
                               TDicomAuthenticationType auth = datDicom) {
    TUserAccount a;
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
  void Due() { clock.Advance(11.0 / 86400); }
  bool Idle() { return hub->WaitingCount() == 0 && hub->WorkingCount() == 0; }
  std::string Insert(const std::string& table, const std::vector<std::pair<std::string, std::string>>& values) {
    return dbtest::InsertRow(*db, table, values);
  }

  TFixedClock clock{NowLocal()};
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
    if (!db->GetDatasetByField("dicomseries", "dcm20000E", series))
      Insert("DICOMSERIES", {{"dcm20000D", study}, {"dcm20000E", series}, {"dcm080060", "CT"}});
    Insert("DICOMINSTAN", {{"dcm20000E", series}, {"dcm080018", sop}, {"dcm080016", "1.2.840.10008.5.1.4.1.1.2"}});
  }
};

TEST_F(InstanceAvailabilityTest, ThreeImagesStoredByStorescuGiveOneNotification) {
  VEXO_REQUIRE_TOOL("storescu");
  VEXO_REQUIRE_DATA(kOutboundFiles + "CT_small.dcm", "/usr/bin/python3");
  testkit::TTempDir work;
  // Three images of one series, each with an instance UID of its own.
  auto made = testkit::RunCommand(
      "/usr/bin/python3 -c \"import pydicom,sys\nds=pydicom.dcmread('" + kOutboundFiles +
      "CT_small.dcm')\nfor i in range(3):\n  ds.SOPInstanceUID='1.2.826.0.1.3680043.2.1125.88.' + str(i + 1)\n  "
      "ds.file_meta.MediaStorageSOPInstanceUID=ds.SOPInstanceUID\n  ds.save_as('" +
      std::string(work / "") + "' + str(i) + '.dcm')\" 2>&1");
  ASSERT_EQ(made.exitCode, 0) << made.output;
  TStorageControler storage;
  {
    auto store = std::make_unique<TDiskFileStore>();
    const std::string root = work / "store";
    testkit::RunCommand("mkdir -p " + testkit::ShellQuote(root));
    store->SetPath(root);
    store->SetPathID("0001");
    store->AddRoot("0001", root);
    storage.AddFileStore(std::move(store));
  }
  dbtest::InsertNode(*db, "MODALITY", dbtest::InsertRole(*db, "role-MODALITY", {"pacs_writeto"}));
  testing::TNCreateTestSCP scp;
  AddDicomReceiver("IANSCP", scp.Port(), {"RAD-49"});
  proctest::TStoringControlPeer control;
  ASSERT_TRUE(control.Start(*db, storage)) << control.LastError();
  hub->Start();
  auto r = testkit::RunCommand("cd " + testkit::ShellQuote(work / "") + " && TCP_NODELAY=1 storescu -aet MODALITY " +
                               "-aec VEXO 127.0.0.1 " + control.Port() + " 0.dcm 1.dcm 2.dcm 2>&1");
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
  EXPECT_EQ(Value(ian, tagSOPInstanceUID), request.SOPInstance);
  EXPECT_EQ(request.SOPInstance.rfind("2.25.", 0), 0u);
  EXPECT_EQ(Value(ian, tagStudyInstanceUID), "1.3.6.1.4.1.5962.1.2.1.20040119072730.12322");
  auto* series = Sequence(ian, tagReferencedSeriesSequence);
  ASSERT_TRUE(series);
  ASSERT_EQ(series->Items.size(), 1u);
  EXPECT_EQ(Value(*series->Items[0], tagSeriesInstanceUID), "1.3.6.1.4.1.5962.1.3.1.1.20040119072730.12322");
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

TEST_F(InstanceAvailabilityTest, ReceiverFailuresAreReportedAndOnlyRefusalsBlock) {
  testing::TNCreateTestSCP good, failing;
  failing.SetAnswer(DSProcessingFailure);
  AddDicomReceiver("GOOD", good.Port(), {"RAD-49"});
  AddDicomReceiver("FAILING", failing.Port(), {"RAD-49"});
  AddDicomReceiver("KERBEROS", good.Port(), {"RAD-49"}, datKerberos);
  AddDicomReceiver("CLOSED", std::to_string(testing::FreeLoopbackPort()), {"RAD-49"});
  hub->Start();
  AddInstance("1.2.4", "1.2.4.1", "1.2.4.1.1");
  Due();
  ASSERT_TRUE(testkit::WaitUntil([&] { return failing.Requests().size() == 1 && Idle(); }));
  EXPECT_EQ(good.Requests().size(), 1u) << "the kerberos node never connected";
  EXPECT_EQ(log.Count("[UserNotifier] [TInstanceAvailableThread] Unknown user authentification type."), 1);
  EXPECT_EQ(log.Count("[UserNotifier] [TInstanceAvailableThread] Failed to send data. Receiver: Loginname: failing, "
                      "AETitle: FAILING, IHE ID: RAD-49"),
            1);
  EXPECT_EQ(log.Count("[UserNotifier] [TInstanceAvailableThread] Unable to connect. Receiver: Loginname: closed"), 1);
  // Only the refused connection blocks its node for 60 s.
  EXPECT_EQ(hub->Receivers().FindReceiversWithIHEID("RAD-49").size(), 3u);
  clock.Advance(61.0 / 86400);
  EXPECT_EQ(hub->Receivers().FindReceiversWithIHEID("RAD-49").size(), 4u);
}

// ---- procedure step forwarding --------------------------------------------------------

constexpr const char* kForwardMPPS = "1.2.840.10008.3.1.2.3.3";

// A second server that receives the forwarded steps: its own database and a DICOM
// control whose node "VEXO" (the first server's AE title) may write RIS data.
struct TForwardTarget {
  TForwardTarget() {
    db = dbtest::OpenFacade(fresh.path);
    dbtest::InsertNode(*db, "VEXO", dbtest::InsertRole(*db, "ris", {"ris_writeto", "ris_readfrom"}));
    control.SetDB(db.get());
    control.SetBind("127.0.0.1");
    control.SetPort("0");
    control.SetAETitle("ARCHIVE2");
    started = control.Start();
  }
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
    if (!row) return {"<none>", "<none>"};
    return {ColumnText(*row, "DICOMDATASET"), ColumnText(*row, "DCM400252")};
  }
};

TEST_F(ProcedureStepForwardTest, CreatedThenUpdatedStepReachesTheSubscriberAsNCreateThenNSet) {
  TForwardTarget target;
  ASSERT_TRUE(target.started);
  dbtest::InsertNode(*db, "MODALITY", dbtest::InsertRole(*db, "ris", {"ris_writeto", "ris_readfrom"}));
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
  EXPECT_EQ(MPPSRow(*target.db, uid), MPPSRow(*db, uid));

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
    if (!c.station.empty()) row->FieldByName("dcm400241")->SetAsString(c.station);
    for (TEventMode mode : {nmCreate, nmWrite}) {
      TMPPSEventHandler job(clock);
      job.SetDBInterface(db.get());
      job.SetEventMode(mode);
      EXPECT_EQ(job.GetReceiverIHEID("mpps", *row), mode == nmCreate ? c.onCreate : c.onWrite) << c.station;
    }
  }
  // No node can subscribe to the GP-SPS forwarder: it serves no transaction.
  for (size_t i = 0; i < registry.GetHandlerCount(); ++i)
    if (registry.GetEntry(i).Name == "GPSPS Forwarder") EXPECT_TRUE(registry.GetIHEIDs(i).empty());
}

TEST_F(ProcedureStepForwardTest, GeneralPurposeStepsAndUnknownAuthentication) {
  testing::TNCreateTestSCP scp;
  AddDicomReceiver("GPSCP", scp.Port(), {"RAD-42"});
  AddDicomReceiver("SAML", scp.Port(), {"RAD-42"}, datNone);
  hub->Start();
  TDicomDataset step;
  Put(step, tagSOPInstanceUID, "1.2.3.42");
  Put(step, tagPatientID, "PID-42");
  Insert("GPSPS", {{"dcm080018", "1.2.3.41"}, {"dicomdataset", DatasetBytes(step)}});
  EXPECT_EQ(hub->WaitingCount(), 0u) << "a GP-SPS row makes no job";
  const std::string id = Insert("GPPPS", {{"dcm080018", "1.2.3.42"}, {"dicomdataset", DatasetBytes(step)}});
  ASSERT_TRUE(testkit::WaitUntil([&] { return scp.Requests().size() == 1 && Idle(); }));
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
  // The node with authentication type 5 never got an association.
  EXPECT_EQ(log.Count("[UserNotifier] [TProcedureStepThread] Unknown user authentification type. Loginname: saml, "
                      "AETitle: SAML, IHE ID: RAD-42"),
            2)
      << log.All();
}

}  // namespace
}  // namespace vexo
