// The DICOM control over a real database (embedded Firebird) with DCMTK's tools
// and the project's own client as peers on the loopback address.
#include "dicomctl/DicomControl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "testkit/db/DicomQueryTestSupport.h"
#include "db/FacadeQueryDB.h"
#include "testkit/db/FacadeTestSupport.h"
#include "db/PacsQuery.h"
#include "db/RisQuery.h"
#include "db/Schema.h"
#include "dicom/BinaryElements.h"
#include "dicom/Charset.h"
#include "dicom/DicomTags.h"
#include "dicomctl/DatasetDump.h"
#include "testkit/dicomnet/DcmtkPeer.h"
#include "session/SessionCache.h"
#include "session/SessionInfo.h"
#include "base/Log.h"
#include "base/StrUtils.h"
#include "testkit/TestKit.h"
#include "testkit/net/ServerRefusal.h"

namespace vexo {
namespace {

using dbtest::ItemOf;
using dbtest::SetText;

testkit::TCommandResult Dcmtk(const std::string& args) {
  return testkit::RunCommand("TCP_NODELAY=1 " + args + " 2>&1");
}

// --- the data set dump --------------------------------------------------------------------------

TEST(DatasetDumpTest, LinesOfNamesSequencesAndBulkData) {
  TDicomDataset ds;
  SetText(ds, tagPatientName, "DOE^JOHN");
  std::string text;
  DumpDataset(text, ds, false, false);
  EXPECT_EQ(text, "Main dataset\n  (0010.0010)/PN/[1]: \"DOE^JOHN\"\n\n");

  TDicomDataset nested;
  SetText(nested, tagModalitiesInStudy, "CT\\MR");
  SetText(ItemOf(nested, tagScheduledProcedureStepSequence), tagModality, "CT");
  auto* seq = dynamic_cast<TSequenceDataElement*>(nested.FindElement(tagScheduledProcedureStepSequence));
  ASSERT_NE(seq, nullptr);
  seq->AddItem(new TDicomDataset());
  SetText(*seq->Items[1], tagModality, "MR");
  auto pixels = std::make_unique<TBinaryDataElement>(0x00091010, VR_OB);
  TMemoryStream bytes;
  bytes.SetSize(10);
  pixels->AddStream(bytes);
  nested.AddElement(std::move(pixels));
  DumpElements(text, nested, "");
  EXPECT_EQ(text,
            "(0008.0061)/CS/[2]: \"CT\"\\\"MR\"\n"
            "(0009.1010)/OB/[1]: Element length: 10\n"
            "(0040.0100)/SQ/[2]: Scheduled Procedure Step Sequence\n"
            "Dataset\n  (0008.0060)/CS/[1]: \"CT\"\n"
            "Dataset\n  (0008.0060)/CS/[1]: \"MR\"\n");

  DumpDataset(text, ds, false, true);
  EXPECT_TRUE(StartsWith(text, "Meta dataset\n  WARNING: Dataset has no meta header."));
}

TEST(DicomControlLevelTest, LevelFromTheIdentifierOrTheFindModel) {
  const std::string patientFind = QRInformationModelUIDs[qrFindPatientRoot];
  const std::string studyFind = QRInformationModelUIDs[qrFindStudyRoot];
  const std::string studyMove = QRInformationModelUIDs[qrMoveStudyRoot];
  struct TCase {
    const char* level;  // nullptr: no (0008,0052)
    std::string sopClass;
    bool found;
    TQRLevel expected;
  };
  const TCase cases[] = {
      {nullptr, patientFind, true, qrlPatient},   {nullptr, studyFind, true, qrlStudy},
      {nullptr, studyMove, false, qrlNone},       {"study", studyFind, true, qrlStudy},
      {"study", studyMove, false, qrlNone},       {" SERIES ", studyMove, true, qrlSeries},
      {"IMAGE", patientFind, true, qrlObjectInstance}, {"PATIENT", studyFind, true, qrlPatient},
  };
  for (const TCase& c : cases) {
    TDicomDataset id;
    if (c.level) SetText(id, tagQueryRetrieveLevel, c.level);
    TQRLevel level = qrlNone;
    EXPECT_EQ(TDicomControl::GetQRLevel(id, c.sopClass, level), c.found) << (c.level ? c.level : "-");
    if (c.found) {
      EXPECT_EQ(level, c.expected) << (c.level ? c.level : "-");
    }
  }
  TQRInformationModel model;
  EXPECT_TRUE(TDicomControl::GetQRInformationModel("1.2.840.10008.5.1.4.32.1", model));
  EXPECT_EQ(model, qrFindGeneralWorklist);
  EXPECT_FALSE(TDicomControl::GetQRInformationModel("1.2.3", model));
}

// --- fixture: a database with accounts and stored objects, and a listening control --------------

class DicomControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = dbtest::OpenFacade(file.path);
    control = std::make_unique<TDicomControl>();
    control->SetBind("127.0.0.1");
    control->SetPort("0");
    control->SetAETitle("VEXO");
    control->SetAETitle2("VEXO2");
    control->SetDB(db.get());
    control->Server().SetThreadTimeout(5000);
    AccessLog().SetDatabase(db.get());
  }
  void TearDown() override {
    if (control) control->Stop();
    AccessLog().SetDatabase(nullptr);
  }
  void Start() { ASSERT_TRUE(control->Start()) << control->Server().LastError(); }
  std::string Port() const { return std::to_string(control->Server().BoundPort()); }

  std::string Insert(const std::string& table, const std::vector<std::pair<std::string, std::string>>& values) {
    return dbtest::InsertRow(*db, table, values);
  }
  std::string Role(const std::vector<std::string>& rights, const std::vector<std::string>& rules = {}) {
    std::string role = dbtest::InsertRole(*db, "role" + std::to_string(++roles), rights);
    for (const auto& rule : rules) {
      std::string ruleID = Insert("PACSACCESSRULES", {{"name", "rule"}, {"rule", rule}});
      Insert("RELROLESPACSACCESSRULES", {{"roleid", role}, {"pacsaccessruleid", ruleID}});
    }
    return role;
  }
  // A DICOM node known by AE title and address.
  std::string Node(const std::string& ae, const std::string& role, TUserAccount a = {}) {
    return dbtest::InsertNode(*db, ae, role, "", a);
  }

  // One stored object; patient, study and series rows are written once each.
  void StoreObject(const std::string& name, const std::string& pid, const std::string& study, const std::string& date,
                   const std::string& series, const std::string& modality, const std::string& sop,
                   const std::vector<std::pair<uint32_t, std::string>>& more = {}) {
    TFacadeDicomQueryDB queries(*db);
    TDicomDataset ds;
    SetText(ds, tagSpecificCharacterSet, "ISO_IR 192");
    SetText(ds, tagPatientName, name);
    SetText(ds, tagPatientID, pid);
    SetText(ds, tagStudyInstanceUID, study);
    SetText(ds, tagStudyDate, date);
    SetText(ds, tagAccessionNumber, "ACC" + pid);
    SetText(ds, tagSeriesInstanceUID, series);
    SetText(ds, tagModality, modality);
    SetText(ds, tagSOPInstanceUID, sop);
    SetText(ds, 0x00080016, "1.2.840.10008.5.1.4.1.1.2");
    for (const auto& [tag, value] : more) SetText(ds, tag, value);
    TPacsDatasetDBMap map(queries);
    ASSERT_TRUE(map.DatasetToDB(ds)) << map.StatusMessage;
    map.ResetCounters();
    if (!patients.count(pid)) {
      ASSERT_TRUE(db->InsertDataset("PATIENTS", *map.PatientDataset));
      patients[pid] = map.PatientDataset->GetItem(0).GetAsString();
      // Mapped as the row holds it: in UTF-8, whatever set the object came in.
      db->AddPatientIDMappings(patients[pid], {{map.PatientDataset->FieldByName("dcm100020")->GetAsString(), ""}});
    }
    if (stored.insert(study).second) {
      map.StudyDataset->FieldByName("serverpatid")->SetAsString(patients[pid]);
      ASSERT_TRUE(db->InsertDataset("STUDY", *map.StudyDataset));
    }
    if (stored.insert(series).second) {
      map.SeriesDataset->FieldByName("urlpath")->SetAsString("/s/");
      ASSERT_TRUE(db->InsertDataset("DICOMSERIES", *map.SeriesDataset));
    }
    map.InstanceDataset->FieldByName("filename")->SetAsString(sop + ".dcm");
    ASSERT_TRUE(db->InsertDataset("DICOMINSTAN", *map.InstanceDataset));
  }
  void StorePacsData() {
    StoreObject("DOE^JOHN", "PID1", "1.2.3.1", "20210618", "1.2.3.1.1", "CT", "1.2.3.1.1.1");
    StoreObject("DOE^JOHN", "PID1", "1.2.3.1", "20210618", "1.2.3.1.1", "CT", "1.2.3.1.1.2");
    StoreObject("DOE^JOHN", "PID1", "1.2.3.1", "20210618", "1.2.3.1.2", "MR", "1.2.3.1.2.1");
    StoreObject("DOE^JANE", "PID2", "1.2.3.2", "20220101", "1.2.3.2.1", "US", "1.2.3.2.1.1");
    StoreObject("SMITH^ANNA", "PID3", "1.2.3.3", "20230505", "1.2.3.3.1", "CT", "1.2.3.3.1.1");
  }

  // findscu's matches: the values of the tag in every response, sorted; "status"
  // gets findscu's exit code and output.
  std::vector<std::string> Find(const std::string& calling, const std::string& model, const std::string& keys,
                                const std::string& tag, testkit::TCommandResult* status = nullptr) {
    testkit::TTempDir out;
    auto r = Dcmtk("findscu -v " + model + " -aet " + calling + " -aec VEXO -X -od " + testkit::ShellQuote(out.Path()) +
                   " " + keys + " 127.0.0.1 " + Port());
    if (status) *status = r;
    auto dump = testkit::RunCommand("cd " + testkit::ShellQuote(out.Path()) +
                                    " && ls rsp*.dcm >/dev/null 2>&1 && dcmdump -q +L +P " + tag + " rsp*.dcm");
    std::vector<std::string> values;
    for (const std::string& line : Split(dump.output, '\n')) {
      size_t open = line.find('['), close = line.rfind(']');
      if (open != std::string::npos && close != std::string::npos && close > open)
        values.push_back(line.substr(open + 1, close - open - 1));
      else if (line.find("(no value available)") != std::string::npos)
        values.push_back("");
      else if (std::string tagText, vr, number; (std::istringstream(line) >> tagText >> vr >> number) && number != "#")
        values.push_back(number);  // a binary number (US, UL, ...): "(0028,0010) US 512 # 2, 1 Rows"
    }
    std::sort(values.begin(), values.end());
    return values;
  }

  dbtest::TFreshDatabase file;
  std::unique_ptr<TDBInterface> db;
  std::unique_ptr<TDicomControl> control;
  std::map<std::string, std::string> patients;
  std::set<std::string> stored;
  int roles = 0;
};

using TStrings = std::vector<std::string>;

// --- configuration and lifecycle -----------------------------------------------------------------

TEST_F(DicomControlTest, SettersWhileListeningAndStartStop) {
  TDicomControl idle;
  EXPECT_FALSE(idle.Start());  // no database
  EXPECT_FALSE(idle.Stop());
  TDBInterface inactive;
  idle.SetDB(&inactive);
  EXPECT_FALSE(idle.Start());
  EXPECT_FALSE(idle.Server().Active());

  Start();
  EXPECT_NO_THROW(control->SetAETitle("VEXO"));
  EXPECT_NO_THROW(control->SetAETitle2("VEXO2"));
  EXPECT_EQ(testing::ServerRefusal([&] { control->SetAETitle("OTHER"); }), "Unable to set AETitle. Server is running!");
  EXPECT_EQ(testing::ServerRefusal([&] { control->SetAETitle2("OTHER"); }),
            "Unable to set AETitle. Server is running!");
  EXPECT_EQ(testing::ServerRefusal([&] { control->SetPort("0"); }), "Unable to set port. Server is running!");
  EXPECT_EQ(testing::ServerRefusal([&] { control->SetBind("127.0.0.1"); }),
            "Unable to bind to interface. Server is running!");
  EXPECT_EQ(testing::ServerRefusal([&] { control->SetCertificateFile("x"); }),
            "Unable to set certificate file. Server is running!");
  EXPECT_EQ(testing::ServerRefusal([&] { control->SetPrivateKeyFile("x"); }),
            "Unable to set private key file. Server is running!");
  EXPECT_EQ(control->GetAETitle(), "VEXO");
  // Verification and the query services; the services the control never offers stay off.
  TSOPClassSet services = control->Server().Services();
  for (TSOPClassType t : {SCTEcho, SCTQueryRetrieve, SCTModalityWorkList, SCTGeneralWorklist})
    EXPECT_TRUE(services.Contains(t)) << t;
  for (TSOPClassType t : {SCTPrintManagement, SCTEventLogging, SCTRelevantPatientInformationQuery,
                          SCTInstanceAvailabilityNotification, SCTMediaCreationManagement})
    EXPECT_FALSE(services.Contains(t)) << t;
  EXPECT_TRUE(control->Stop());
  EXPECT_FALSE(control->Stop());
  EXPECT_NO_THROW(control->SetPort("0"));
}

// --- association acceptance ------------------------------------------------------------------------

TEST_F(DicomControlTest, AcceptanceByCalledTitleAndNodeAccount) {
  VEXO_REQUIRE_TOOL("findscu", "echoscu");
  Node("MODALITY", Role({"pacs_fullread"}));
  Start();
  auto echo = [&](const std::string& calling, const std::string& called) {
    return Dcmtk("echoscu -aet " + calling + " -aec " + called + " 127.0.0.1 " + Port());
  };
  auto r = echo("MODALITY", "VEXO");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  r = echo("MODALITY", "VEXO2");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  r = echo("STRANGER", "VEXO");
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.output.find("Calling AE Title Not Recognized"), std::string::npos) << r.output;
  r = echo("MODALITY", "vexo");  // titles compare exactly
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.output.find("Called AE Title Not Recognized"), std::string::npos) << r.output;
  // No pending rows without AutoAddUsers.
  EXPECT_EQ(db->GetDatasetsByField("USERS", "AETITLE", "STRANGER", 10)->Count(), 0u);
}

TEST_F(DicomControlTest, AutoAddUsersAddsOnePendingRowThatIsStillRefused) {
  VEXO_REQUIRE_TOOL("findscu", "echoscu");
  control->SetAutoAddUsers(true);
  Start();
  for (int i = 0; i < 2; ++i) {
    auto r = Dcmtk("echoscu -aet NEWMOD -aec VEXO 127.0.0.1 " + Port());
    EXPECT_NE(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("Calling AE Title Not Recognized"), std::string::npos) << r.output;
  }
  auto rows = db->GetDatasetsByField("USERS", "AETITLE", "NEWMOD", 10);
  ASSERT_EQ(rows->Count(), 1u);
  TBaseDataset& row = rows->GetItem(0);
  EXPECT_EQ(row.FieldByName("status")->GetAsInteger(), 2);
  EXPECT_EQ(row.FieldByName("ipaddress")->GetAsString(), "127.0.0.1");
  EXPECT_EQ(row.FieldByName("usertype")->GetAsString(), "DICOMModality");
  EXPECT_EQ(row.FieldByName("roleid")->GetAsString(), kPendingDicomRoleID);
  EXPECT_EQ(row.FieldByName("dicomauthtype")->GetAsInteger(), 0);
}

TEST_F(DicomControlTest, UserIdentityAndTheLocalWatchdog) {
  TUserAccount person;
  person.LoginName = "reader";
  person.Password = "s3cret";
  person.DicomAuthType = datUserPass;
  std::string readerRole = Role({"pacs_fullread"});
  person.RoleID = readerRole;
  person.UserType = "CommonUser";
  ASSERT_TRUE(db->AddUser(person));
  Start();
  auto connect = [&](TDicomClient& c, const std::string& calling, TUserIdentityType type, const std::string& name,
                     const std::string& pass, TDimseService service = dsCEcho, TServiceClass cls = scVerification) {
    c.Host = "127.0.0.1";
    c.Port = Port();
    c.SetCalledAETitle("VEXO");
    c.SetCallingAETitle(calling);
    c.Timeout = 10000;
    c.UserInfo.UserIdentityType = type;
    c.UserInfo.UserName = name;
    c.UserInfo.Passcode = pass;
    return c.ConnectForService(service, cls, nullptr, true, nullptr);
  };
  {
    TDicomClient c;  // name and passcode: any calling title, any address
    ASSERT_TRUE(connect(c, "ANYTHING", uitNamePass, "reader", "s3cret"));
    EXPECT_TRUE(c.Echo());
    c.Release();
  }
  {
    TDicomClient c;
    EXPECT_FALSE(connect(c, "ANYTHING", uitNamePass, "reader", "wrong"));
    EXPECT_EQ(c.AssociationStatus, csConnectionFailedNoReason);
  }
  {
    TDicomClient c;  // a user name alone is no authentication
    EXPECT_FALSE(connect(c, "ANYTHING", uitName, "reader", ""));
  }
  {
    TDicomClient c;  // the watchdog from the local host: verification only, no session
    ASSERT_TRUE(connect(c, "watchdog", uitNamePass, "watchdog", "watchdog"));
    EXPECT_TRUE(c.Echo());
    c.Release();
    TDicomClient q;
    connect(q, "watchdog", uitNamePass, "watchdog", "watchdog", dsCFind, scQueryRetrieve);
    TDicomQRDataset query(qrFindStudyRoot);
    SetText(query, tagQueryRetrieveLevel, "STUDY");
    TDatasetList results;
    EXPECT_FALSE(q.Find(query, results));  // no find context for the watchdog
    EXPECT_EQ(results.GetCount(), 0);
  }
  {
    TDicomClient c;  // a wrong word
    EXPECT_FALSE(connect(c, "watchdog", uitNamePass, "watchdog", "guess"));
  }
  // From any other address the watchdog identity is refused: an unconnected worker
  // has no loopback peer.
  TDULThrd thrd(control->Server());
  thrd.CalledAE = "VEXO";
  thrd.CallingAE = "watchdog";
  thrd.RemoteIP = "127.0.0.1";
  thrd.UserInfo.UserIdentityType = uitNamePass;
  thrd.UserInfo.UserName = "watchdog";
  thrd.UserInfo.Passcode = "watchdog";
  EXPECT_EQ(control->HandleAssociationRequest(thrd), csConnectionFailedNoReason);
  EXPECT_EQ(thrd.Session(), nullptr);
}

// A listener bound to one address takes the watchdog from that address too (the
// watchdog calls it there, so the call comes from the host's own address), but not
// from another address; the identity is the configured one.
TEST_F(DicomControlTest, TheWatchdogIsTakenFromTheListenersOwnAddress) {
  control->SetBind("127.0.0.2");
  control->SetWatchdogIdentity("sentinel");
  Start();
  auto connect = [&](TDicomClient& c, const std::string& from, const std::string& identity) {
    c.Host = "127.0.0.2";
    c.Port = Port();
    c.BindIP = from;
    c.SetCalledAETitle("VEXO");
    c.SetCallingAETitle(identity);
    c.Timeout = 10000;
    c.UserInfo.UserIdentityType = uitNamePass;
    c.UserInfo.UserName = identity;
    c.UserInfo.Passcode = identity;
    return c.ConnectForService(dsCEcho, scVerification, nullptr, true, nullptr);
  };
  {
    TDicomClient c;
    ASSERT_TRUE(connect(c, "127.0.0.2", "sentinel"));
    EXPECT_TRUE(c.Echo());
    c.Release();
  }
  {
    TDicomClient c;  // the default word is not the configured one
    EXPECT_FALSE(connect(c, "127.0.0.2", "watchdog"));
  }
  {
    TDicomClient c;  // another address than the listener's own
    EXPECT_FALSE(connect(c, "127.0.0.3", "sentinel"));
  }
}

TEST_F(DicomControlTest, PreferredTransferSyntaxNarrowsOneAssociationOnly) {
  VEXO_REQUIRE_TOOL("findscu", "echoscu");
  TUserAccount explicitOnly;
  explicitOnly.PrefSendTransferSyntax = "1.2.840.10008.1.2.1";
  std::string role = Role({"pacs_fullread"});
  Node("NARROW", role, explicitOnly);
  TUserAccount policy;
  policy.PrefSendTransferSyntax = "CompatibilityMode";
  Node("WIDE", role, policy);
  StorePacsData();
  Start();
  auto idle = [&] { return testkit::WaitUntil([&] { return control->Server().GetBusyCount() == 0; }, 5000); };
  const std::string keys = "-k QueryRetrieveLevel=STUDY -k StudyInstanceUID=1.2.3.1";
  testkit::TCommandResult r;
  // Implicit little endian alone is refused for the narrowed user, explicit accepted.
  EXPECT_EQ(Find("NARROW", "-S -xi", keys, "0020,000d", &r), TStrings{}) << r.output;
  EXPECT_NE(r.exitCode, 0);
  ASSERT_TRUE(idle());
  EXPECT_EQ(Find("NARROW", "-S", keys, "0020,000d", &r), TStrings{"1.2.3.1"}) << r.output;
  ASSERT_TRUE(idle());
  // The same worker (the pool hands out the last idle one) serves the next user with the full list.
  EXPECT_EQ(Find("WIDE", "-S -xi", keys, "0020,000d", &r), TStrings{"1.2.3.1"}) << r.output;
  ASSERT_TRUE(idle());
  // After an abort too.
  EXPECT_EQ(Find("NARROW", "-S --abort", keys, "0020,000d", &r), TStrings{"1.2.3.1"}) << r.output;
  ASSERT_TRUE(idle());
  EXPECT_EQ(Find("WIDE", "-S -xi", keys, "0020,000d", &r), TStrings{"1.2.3.1"}) << r.output;
}

// --- C-FIND ---------------------------------------------------------------------------------------

TEST_F(DicomControlTest, PatientAndStudyRootFindsReturnTheStoredMatches) {
  VEXO_REQUIRE_TOOL("findscu", "echoscu");
  Node("MODALITY", Role({"pacs_fullread"}));
  StorePacsData();
  db->AddPatientIDMappings(patients["PID3"], {{"ALT3", ""}});
  Start();
  struct TCase {
    const char* model;
    const char* keys;
    const char* tag;
    TStrings expected;
  };
  const TCase cases[] = {
      {"-P", "-k QueryRetrieveLevel=PATIENT -k PatientName=DOE* -k PatientID", "0010,0020", {"PID1", "PID2"}},
      {"-P", "-k PatientName=SMITH^ANNA -k PatientID", "0010,0020", {"PID3"}},  // level defaults to PATIENT
      {"-P", "-k QueryRetrieveLevel=STUDY -k PatientID=PID1 -k StudyInstanceUID", "0020,000d", {"1.2.3.1"}},
      {"-P", "-k QueryRetrieveLevel=SERIES -k PatientID=PID1 -k StudyInstanceUID=1.2.3.1 -k SeriesInstanceUID",
       "0020,000e", {"1.2.3.1.1", "1.2.3.1.2"}},
      {"-P",
       "-k QueryRetrieveLevel=IMAGE -k PatientID=PID1 -k StudyInstanceUID=1.2.3.1 -k SeriesInstanceUID=1.2.3.1.1 "
       "-k SOPInstanceUID",
       "0008,0018", {"1.2.3.1.1.1", "1.2.3.1.1.2"}},
      {"-S", "-k QueryRetrieveLevel=STUDY -k StudyDate=20210101-20221231 -k StudyInstanceUID", "0020,000d",
       {"1.2.3.1", "1.2.3.2"}},
      {"-S", "-k QueryRetrieveLevel=STUDY -k StudyDate=20230505 -k PatientName", "0010,0010", {"SMITH^ANNA"}},
      {"-S", "-k StudyDate=-20211231 -k AccessionNumber -k StudyInstanceUID", "0008,0050", {"ACCPID1"}},
      {"-S", "-k QueryRetrieveLevel=STUDY -k PatientName=*AN* -k PatientID", "0010,0020", {"PID2", "PID3"}},
      {"-S", "-k QueryRetrieveLevel=STUDY -k 'StudyInstanceUID=1.2.3.1\\1.2.3.3' -k PatientID", "0010,0020",
       {"PID1", "PID3"}},
      {"-S", "-k QueryRetrieveLevel=SERIES -k Modality=CT -k SeriesInstanceUID", "0020,000e",
       {"1.2.3.1.1", "1.2.3.3.1"}},
      {"-S", "-k QueryRetrieveLevel=SERIES -k StudyInstanceUID=1.2.3.1 -k Modality", "0008,0060", {"CT", "MR"}},
      {"-S", "-k QueryRetrieveLevel=IMAGE -k SeriesInstanceUID=1.2.3.2.1 -k SOPInstanceUID", "0008,0018",
       {"1.2.3.2.1.1"}},
      {"-S", "-k QueryRetrieveLevel=STUDY -k PatientID=NOBODY -k StudyInstanceUID", "0020,000d", {}},
      // A Patient ID the identifier map files under a patient whose own ID differs.
      {"-S", "-k QueryRetrieveLevel=STUDY -k PatientID=ALT3 -k StudyInstanceUID", "0020,000d", {"1.2.3.3"}},
      {"-S", "-k QueryRetrieveLevel=STUDY -k 'ModalitiesInStudy=US\\MR' -k StudyInstanceUID", "0020,000d",
       {"1.2.3.1", "1.2.3.2"}},
  };
  for (const TCase& c : cases) {
    testkit::TCommandResult r;
    EXPECT_EQ(Find("MODALITY", c.model, c.keys, c.tag, &r), c.expected) << c.model << " " << c.keys << "\n"
                                                                          << r.output;
    EXPECT_NE(r.output.find("Received Final Find Response (Success)"), std::string::npos) << r.output;
  }
  // The called title is the retrieve AE title of every match.
  EXPECT_EQ(Find("MODALITY", "-S", "-k QueryRetrieveLevel=STUDY -k StudyInstanceUID=1.2.3.2 -k RetrieveAETitle", "0008,0054"),
            TStrings{"VEXO"});
  // A study root query at patient level fails without a match.
  testkit::TCommandResult r;
  EXPECT_EQ(Find("MODALITY", "-S", "-k QueryRetrieveLevel=PATIENT -k PatientID", "0010,0020", &r), TStrings{});
  EXPECT_NE(r.output.find("Failed: UnableToProcess"), std::string::npos) << r.output;
  // Every find of the node is one access of the audit trail: repeats within minutes are dropped.
  auto accesses = db->GetDatasetsByField("ACCESSLIST", "SUBMODULE", "find", 100);
  ASSERT_TRUE(accesses);
  ASSERT_EQ(accesses->Count(), 1u);
  EXPECT_EQ(accesses->GetItem(0).FieldByName("MODULE")->GetAsString(), "dicom");
  EXPECT_EQ(accesses->GetItem(0).FieldByName("ACCESSTYPE")->GetAsInteger(), atRead);
}

// One stored value in each column type of the index (text, time stamps for dates and
// times, integers, doubles, an age in a text column) is a matching key of a find and
// comes back in the answer as stored, at its table's level and below.
TEST_F(DicomControlTest, AValueOfEachColumnTypeMatchesAndComesBack) {
  VEXO_REQUIRE_TOOL("findscu", "dcmdump");
  Node("MODALITY", Role({"pacs_fullread"}));
  const struct {
    const char* level;
    const char* keyword;
    uint32_t tag;
    const char* value;
  } cases[] = {
      {"STUDY", "PatientAge", 0x00101010, "042Y"},              // AS in a text column
      {"SERIES", "PatientAge", 0x00101010, "042Y"},
      {"IMAGE", "PatientAge", 0x00101010, "042Y"},
      {"STUDY", "PatientSex", 0x00100040, "F"},                 // CS
      {"STUDY", "PatientBirthDate", 0x00100030, "19800102"},    // DA in a time stamp
      {"STUDY", "PatientBirthTime", 0x00100032, "101530"},      // TM in a time stamp
      {"STUDY", "PatientSize", 0x00101020, "1.75"},             // DS in a double
      {"STUDY", "PatientWeight", 0x00101030, "68.5"},
      {"STUDY", "StudyTime", 0x00080030, "093000"},
      {"STUDY", "StudyID", 0x00200010, "S7"},                   // SH
      {"STUDY", "ReferringPhysicianName", 0x00080090, "WHO^DR"},  // PN, case-insensitive column
      {"STUDY", "StudyDescription", 0x00081030, "HEAD CT"},     // LO
      {"SERIES", "SeriesNumber", 0x00200011, "3"},              // IS in an integer
      {"SERIES", "SeriesDate", 0x00080021, "20210619"},
      {"SERIES", "SeriesTime", 0x00080031, "094500"},
      {"SERIES", "BodyPartExamined", 0x00180015, "HEAD"},
      {"SERIES", "ProtocolName", 0x00181030, "ROUTINE"},
      {"IMAGE", "InstanceNumber", 0x00200013, "7"},
      {"IMAGE", "NumberOfFrames", 0x00280008, "2"},
      {"IMAGE", "Rows", 0x00280010, "512"},                     // US in an integer
      {"IMAGE", "Columns", 0x00280011, "256"},
      {"IMAGE", "BitsAllocated", 0x00280100, "16"},
  };
  std::vector<std::pair<uint32_t, std::string>> values;
  for (const auto& c : cases) values.push_back({c.tag, c.value});
  StoreObject("DOE^JOHN", "PID1", "1.2.3.1", "20210618", "1.2.3.1.1", "CT", "1.2.3.1.1.1", values);
  StoreObject("DOE^JANE", "PID2", "1.2.3.2", "20220101", "1.2.3.2.1", "MR", "1.2.3.2.1.1");
  Start();
  const std::string uids = "-k StudyInstanceUID -k SeriesInstanceUID -k SOPInstanceUID";
  for (const auto& c : cases) {
    const std::string tag = TagToHex(c.tag).insert(4, ",");
    const std::string keys = std::string("-k QueryRetrieveLevel=") + c.level + " " + uids + " -k " + c.keyword;
    const std::string matching = keys + "=" + testkit::ShellQuote(c.value);
    testkit::TCommandResult r;
    // Returned with every match (universal matching), and the key of the one match.
    EXPECT_EQ(Find("MODALITY", "-S", keys, tag, &r), (TStrings{"", c.value})) << c.level << " " << c.keyword << "\n"
                                                                              << r.output;
    EXPECT_EQ(Find("MODALITY", "-S", matching, tag, &r), TStrings{c.value})
        << c.level << " " << c.keyword << "\n" << r.output;
  }
  EXPECT_EQ(Find("MODALITY", "-P", "-k QueryRetrieveLevel=PATIENT -k PatientID=PID1 -k PatientAge", "0010,1010"),
            TStrings{"042Y"});
  std::vector<std::string> lines;
  ServerLog().GetAllLogLines(lines);
  for (const std::string& line : lines) EXPECT_EQ(line.find("FillResultDicomDataset"), std::string::npos) << line;
}

// --- text in other character sets than UTF-8 ----------------------------------------------------

// A UTF-8 text in the bytes of a (0008,0005) value, as a modality writes it: ISO 2022 with
// its escape sequences (JIS X 0208 shifted in and out, KS X 1001 designated to G1 ahead).
std::string EncodeAs(const std::string& term, const std::string& utf8) {
  if (term == "ISO_IR 192") return utf8;
  if (term == "ISO_IR 100") return ConvertStringCharset(utf8, "UTF-8", "ISO-8859-1");
  if (term == "ISO_IR 126") return ConvertStringCharset(utf8, "UTF-8", "ISO-8859-7");
  if (term == "\\ISO 2022 IR 87") return ConvertStringCharset(utf8, "UTF-8", "ISO-2022-JP");
  if (term == "\\ISO 2022 IR 149") return "\x1b$)C" + ConvertStringCharset(utf8, "UTF-8", "EUC-KR");
  ADD_FAILURE() << term;
  return utf8;
}

std::string Repeat(const std::string& unit, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// The text columns count characters: a value of as many characters as its column holds
// is stored whole in every character set, however many bytes it takes, and a find with
// the whole value (sent in UTF-8) finds it and answers it whole. A longer description is
// cut at the column's length on a whole character and the log names the column; a
// longer identifier is refused, naming its column.
TEST_F(DicomControlTest, TextsUpToTheColumnLengthAreStoredWholeInEveryCharacterSet) {
  VEXO_REQUIRE_TOOL("findscu", "dcmdump");
  Node("MODALITY", Role({"pacs_fullread"}));
  struct TCase {
    const char* term;
    const char* letter;  // one character of the set, as UTF-8
  };
  const TCase cases[] = {
      {"ISO_IR 192", "\xe5\xb1\xb1"},               // 山, three bytes
      {"\\ISO 2022 IR 87", "\xe7\x94\xb0"},         // 田
      {"\\ISO 2022 IR 149", "\xed\x95\x9c"},        // 한
      {"ISO_IR 100", "\xc3\xa9"},                   // é
      {"ISO_IR 126", "\xce\xbb"},                   // λ
  };
  const size_t kColumn = 68;  // the LO columns: DCM100020, DCM081030, DCM08103E
  auto id = [&](const TCase& c) { return Repeat(c.letter, kColumn - 1) + std::to_string(&c - cases); };
  auto series = [&](const TCase& c) { return "1.2.9." + std::to_string(&c - cases) + ".1"; };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.term);
    StoreObject("N", EncodeAs(c.term, id(c)), "1.2.9." + std::to_string(&c - cases), "20240101", series(c), "CT",
                series(c) + ".1",
                {{tagSpecificCharacterSet, c.term},
                 {tagAccessionNumber, "A" + std::to_string(&c - cases)},
                 {tagStudyDescription, EncodeAs(c.term, Repeat(c.letter, kColumn))},
                 {tagSeriesDescription, EncodeAs(c.term, Repeat(c.letter, kColumn + 2))}});
    // Among the newest lines (the log lists them first): nothing else runs meanwhile.
    std::vector<std::string> lines;
    ServerLog().GetAllLogLines(lines);
    bool named = false;
    for (size_t i = 0; i < lines.size() && i < 20; ++i)
      named = named || LowerCase(lines[i]).find("truncation - table: dicomseries, field: dcm08103e") != std::string::npos;
    EXPECT_TRUE(named) << "the log names the column that cut the series description";

    // One character more than the column holds: an identifier is refused, not cut.
    TFacadeDicomQueryDB queries(*db);
    TDicomDataset ds;
    SetText(ds, tagSpecificCharacterSet, c.term);
    SetText(ds, tagPatientID, EncodeAs(c.term, id(c) + c.letter));
    TPatientsDatasetDBMap map(queries);
    EXPECT_FALSE(map.DatasetToDB(ds));
    EXPECT_NE(LowerCase(map.StatusMessage).find("field: dcm100020"), std::string::npos) << map.StatusMessage;
  }
  Start();
  const std::string utf8 = "-k 'SpecificCharacterSet=ISO_IR 192' ";
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.term);
    const std::string description = Repeat(c.letter, kColumn);
    // Found by the whole description, which comes back whole with the whole identifier.
    TStrings both{description, id(c)};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(Find("MODALITY", "-S", utf8 + "-k QueryRetrieveLevel=STUDY -k StudyDescription=" +
                                         testkit::ShellQuote(description) + " -k PatientID",
                   "0008,1030 +P 0010,0020"),
              both);
    EXPECT_EQ(Find("MODALITY", "-S", utf8 + "-k QueryRetrieveLevel=SERIES -k SeriesInstanceUID=" + series(c) +
                                         " -k SeriesDescription",
                   "0008,103e"),
              TStrings{description});
  }
}

// A legal name of three component groups, longer in bytes than its column in
// characters, is stored whole and found by a part of its ideographic group.
TEST_F(DicomControlTest, AThreeGroupNameIsFoundByItsIdeographicPart) {
  VEXO_REQUIRE_TOOL("findscu", "dcmdump");
  Node("MODALITY", Role({"pacs_fullread"}));
  const std::string groups = "^Tarou=\xe5\xb1\xb1\xe7\x94\xb0^\xe5\xa4\xaa\xe9\x83\x8e="          // ^Tarou=山田^太郎=
                             "\xe3\x82\x84\xe3\x81\xbe\xe3\x81\xa0^\xe3\x81\x9f\xe3\x82\x8d\xe3\x81\x86";  // やまだ^たろう
  const std::string name = std::string(68 - Utf8Length(groups), 'X') + groups;  // 68 characters, 90 bytes
  for (const char* term : {"ISO_IR 192", "\\ISO 2022 IR 87"})
    StoreObject(EncodeAs(term, name), std::string("P") + term, std::string("1.2.8.") + (term[0] == 'I' ? "1" : "2"),
                "20240101", std::string("1.2.8.") + (term[0] == 'I' ? "1.1" : "2.1"), "CT",
                std::string("1.2.8.") + (term[0] == 'I' ? "1.1.1" : "2.1.1"), {{tagSpecificCharacterSet, term}});
  Start();
  EXPECT_EQ(Find("MODALITY", "-S",
                 "-k 'SpecificCharacterSet=ISO_IR 192' -k QueryRetrieveLevel=STUDY -k PatientName=" +
                     testkit::ShellQuote("*\xe5\xb1\xb1\xe7\x94\xb0*"),
                 "0010,0010"),
            (TStrings{name, name}));
}

// An answer's characters are never lost to substitutes while the answer claims a set:
// a request without (0008,0005) gets an answer in a set that holds the stored names and
// names it (none for ASCII, ISO 8859-1 as before, else UTF-8); a request naming a set
// gets its set where that holds the answer, else UTF-8 under its own name. An account
// that forces a set keeps it, whatever it cannot hold.
TEST_F(DicomControlTest, AnswersNameACharacterSetThatHoldsTheirCharacters) {
  VEXO_REQUIRE_TOOL("findscu", "dcmdump");
  Node("MODALITY", Role({"pacs_fullread"}));
  const std::string forced = Node("FORCED", Role({"pacs_fullread"}));
  ASSERT_TRUE(db->AddUserSetting(forced, "extuser", "forcecharacterset", "ISO_IR 100"));
  const std::string ascii = "DOE^JOHN", latin = "M\xc3\x9cLLER^J\xc3\x96RG";  // MÜLLER^JÖRG
  const std::string japanese = "\xe5\xb1\xb1\xe7\x94\xb0^\xe5\xa4\xaa\xe9\x83\x8e";  // 山田^太郎
  StoreObject(ascii, "PA", "1.2.7.1", "20240101", "1.2.7.1.1", "CT", "1.2.7.1.1.1");
  StoreObject(EncodeAs("ISO_IR 100", latin), "PL", "1.2.7.2", "20240101", "1.2.7.2.1", "CT", "1.2.7.2.1.1",
              {{tagSpecificCharacterSet, "ISO_IR 100"}});
  StoreObject(EncodeAs("\\ISO 2022 IR 87", japanese), "PJ", "1.2.7.3", "20240101", "1.2.7.3.1", "CT", "1.2.7.3.1.1",
              {{tagSpecificCharacterSet, "\\ISO 2022 IR 87"}});
  Start();
  const std::string latin1 = EncodeAs("ISO_IR 100", latin);
  struct TCase {
    std::string calling, requested, patientID;
    TStrings charset;
    std::string name;
  } cases[] = {
      {"MODALITY", "", "PA", {}, ascii},
      {"MODALITY", "", "PL", {"ISO_IR 100"}, latin1},
      {"MODALITY", "", "PJ", {"ISO_IR 192"}, japanese},
      {"MODALITY", "ISO_IR 100", "PL", {"ISO_IR 100"}, latin1},
      {"MODALITY", "ISO_IR 100", "PJ", {"ISO_IR 192"}, japanese},
      {"MODALITY", "ISO_IR 192", "PJ", {"ISO_IR 192"}, japanese},
      {"MODALITY", "ISO 2022 IR 87", "PJ", {"ISO 2022 IR 87"}, ConvertStringCharset(japanese, "UTF-8", "ISO-2022-JP-2")},
      {"FORCED", "", "PJ", {"ISO_IR 100"}, "??^??"},
  };
  for (const TCase& c : cases) {
    const std::string keys = (c.requested.empty() ? "" : "-k " + testkit::ShellQuote("SpecificCharacterSet=" + c.requested)) +
                             " -k QueryRetrieveLevel=STUDY -k PatientID=" + c.patientID + " -k PatientName";
    SCOPED_TRACE(c.calling + " " + keys);
    TStrings expected = c.charset;  // one match: its character set and name
    expected.push_back(c.name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Find(c.calling, "-S", keys, "0008,0005 +P 0010,0010"), expected);
  }
}

// A find with more matches than the cap sends the first ones and succeeds; the server
// log says which level's find was cut, and at what number.
TEST_F(DicomControlTest, AFindCutAtItsCapIsLoggedAsAWarning) {
  VEXO_REQUIRE_TOOL("findscu", "echoscu");
  Node("MODALITY", Role({"pacs_fullread"}));
  StorePacsData();  // 3 studies, 4 series
  control->SetFindRowCap(3);
  Start();
  auto cutWarnings = [] {
    std::vector<std::string> lines;
    ServerLog().GetLogLines(lines);
    std::vector<std::string> cut;
    for (const std::string& line : lines)
      if (line.find("HandleFind - More than") != std::string::npos) cut.push_back(line);
    return cut;
  };
  const size_t before = cutWarnings().size();
  testkit::TCommandResult r;
  EXPECT_EQ(Find("MODALITY", "-S", "-k QueryRetrieveLevel=STUDY -k StudyInstanceUID", "0020,000d", &r).size(), 3u);
  EXPECT_NE(r.output.find("Received Final Find Response (Success)"), std::string::npos) << r.output;
  EXPECT_EQ(cutWarnings().size(), before);  // exactly the cap: nothing was cut
  EXPECT_EQ(Find("MODALITY", "-S", "-k QueryRetrieveLevel=SERIES -k SeriesInstanceUID", "0020,000e", &r).size(), 3u);
  EXPECT_NE(r.output.find("Received Final Find Response (Success)"), std::string::npos) << r.output;
  auto cut = cutWarnings();
  ASSERT_EQ(cut.size(), before + 1);
  EXPECT_NE(cut.front().find("[Warning] [DicomControl] HandleFind - More than 3 matches at the level SERIES; only "
                             "the first 3 are sent."),
            std::string::npos)
      << cut.front();
}

TEST_F(DicomControlTest, RightsAndAccessRulesDecideWhatIsFound) {
  VEXO_REQUIRE_TOOL("findscu", "echoscu");
  Node("NORIGHT", Role({"ris_readfrom"}));
  Node("RULED", Role({}, {"p.dcm100020 = 'PID2'"}));
  Node("BROKEN", Role({}, {"p.no_such_column = 1"}));
  StorePacsData();
  Start();
  const std::string keys = "-k QueryRetrieveLevel=STUDY -k StudyInstanceUID";
  testkit::TCommandResult r;
  EXPECT_EQ(Find("NORIGHT", "-S", keys, "0020,000d", &r), TStrings{});
  EXPECT_NE(r.output.find("Failed: UnableToProcess"), std::string::npos) << r.output;
  EXPECT_EQ(Find("RULED", "-S", keys, "0020,000d", &r), TStrings{"1.2.3.2"}) << r.output;
  EXPECT_EQ(Find("RULED", "-P", "-k QueryRetrieveLevel=PATIENT -k PatientID", "0010,0020", &r), TStrings{"PID2"});
  // A failing statement answers a failure, never an empty success.
  EXPECT_EQ(Find("BROKEN", "-S", keys, "0020,000d", &r), TStrings{});
  EXPECT_NE(r.output.find("Failed: UnableToProcess"), std::string::npos) << r.output;
}

// --- worklists ------------------------------------------------------------------------------------

class DicomWorklistTest : public DicomControlTest {
 protected:
  template <class TMap>
  std::string StoreRis(TDicomDataset& ds, const std::string& serverPatID = "") {
    TFacadeDicomQueryDB queries(*db);
    SetText(ds, tagSpecificCharacterSet, "ISO_IR 192");
    TMap map(queries);
    EXPECT_TRUE(map.DatasetToDB(ds)) << map.StatusMessage;
    map.Dataset->FieldByName("dicomdataset")->SetAsString(dbtest::StoredForm(ds));
    if (!serverPatID.empty()) map.Dataset->FieldByName("serverpatid")->SetAsString(serverPatID);
    EXPECT_TRUE(db->InsertDataset(TMap::kTable, *map.Dataset));
    return map.Dataset->GetItem(0).GetAsString();
  }
  void StoreWorklist() {
    TDicomDataset patient;
    SetText(patient, tagPatientName, "DOE^JANE");
    SetText(patient, tagPatientID, "PID2");
    SetText(patient, tagPatientBirthDate, "19700101");
    std::string sp = StoreRis<TPatientsDatasetDBMap>(patient);
    for (int n = 1; n <= 2; ++n) {
      std::string acc = "ACC" + std::to_string(n), rp = "RP" + std::to_string(n);
      TDicomDataset request;
      SetText(request, tagAccessionNumber, acc);
      StoreRis<TImgServReqDatasetDBMap>(request, sp);
      TDicomDataset procedure;
      SetText(procedure, tagRequestedProcedureID, rp);
      SetText(procedure, tagAccessionNumber, acc);
      StoreRis<TReqProcedureDatasetDBMap>(procedure, sp);
      TDicomDataset step;
      SetText(step, tagRequestedProcedureID, rp);
      SetText(step, tagAccessionNumber, acc);  // the step's order
      TDicomDataset& item = ItemOf(step, tagScheduledProcedureStepSequence);
      SetText(item, tagModality, n == 1 ? "CT" : "MR");
      SetText(item, tagScheduledProcedureStepStartDate, "20200110");
      SetText(item, tagScheduledProcedureStepID, "SPS" + std::to_string(n));
      SetText(item, tagScheduledStationAETitle, n == 1 ? "CTMOD" : "MRMOD");
      StoreRis<TSchProStepDatasetDBMap>(step, sp);
    }
  }
  const std::string keys =
      "-k PatientName -k PatientID -k PatientBirthDate -k AccessionNumber "
      "-k ScheduledProcedureStepSequence[0].Modality -k ScheduledProcedureStepSequence[0].ScheduledStationAETitle "
      "-k ScheduledProcedureStepSequence[0].ScheduledProcedureStepStartDate";
};

TEST_F(DicomWorklistTest, WorklistItemsWithPerUserAdjustments) {
  VEXO_REQUIRE_TOOL("findscu", "echoscu");
  std::string role = Role({"ris_readfrom"});
  Node("PLAIN", role);
  TUserAccount adjusted;
  adjusted.UseCallingAETInMWL = true;
  adjusted.MWLEmptySent = {"00100030"};
  adjusted.MWLAddStudyUID = true;
  Node("CTMOD", role, adjusted);
  TUserAccount today;
  today.MWLReplaceDate = true;
  Node("TODAY", role, today);
  Node("NOREAD", Role({"pacs_fullread"}));
  StoreWorklist();
  Start();
  testkit::TCommandResult r;
  EXPECT_EQ(Find("PLAIN", "-W", keys, "0008,0050", &r), (TStrings{"ACC1", "ACC2"})) << r.output;
  EXPECT_EQ(Find("PLAIN", "-W", keys, "0010,0030"), (TStrings{"19700101", "19700101"}));
  // Forced to its own station title, birth date sent empty, Study Instance UID added.
  EXPECT_EQ(Find("CTMOD", "-W", keys, "0008,0050", &r), TStrings{"ACC1"}) << r.output;
  EXPECT_EQ(Find("CTMOD", "-W", keys, "0010,0030"), TStrings{""});
  EXPECT_EQ(Find("CTMOD", "-W", keys, "0020,000d").size(), 1u);
  // The scheduled date becomes today: the steps of 2020 are not found.
  EXPECT_EQ(Find("TODAY", "-W", keys, "0008,0050", &r), TStrings{});
  EXPECT_NE(r.output.find("Received Final Find Response (Success)"), std::string::npos) << r.output;
  EXPECT_EQ(Find("NOREAD", "-W", keys, "0008,0050", &r), TStrings{});
  EXPECT_NE(r.output.find("Failed: UnableToProcess"), std::string::npos) << r.output;
}

TEST_F(DicomWorklistTest, GeneralPurposeWorklistAndMissingRight) {
  std::string role = Role({"ris_readfrom"});
  Node("READER", role);
  Node("NOREAD", Role({"pacs_fullread"}));
  TDicomDataset gpsps;
  SetText(gpsps, tagPatientID, "PID7");
  SetText(gpsps, tagPatientName, "GP^PATIENT");
  SetText(gpsps, 0x00080018, "1.2.9.1");
  StoreRis<TGenPurSchedDatasetDBMap>(gpsps);
  Start();
  auto find = [&](const std::string& calling, TDatasetList& results) {
    TDicomClient c;
    c.Host = "127.0.0.1";
    c.Port = Port();
    c.SetCalledAETitle("VEXO");
    c.SetCallingAETitle(calling);
    c.Timeout = 10000;
    EXPECT_TRUE(c.ConnectForService(dsCFind, scGeneralWorklistManagementService, nullptr, true, nullptr));
    TDicomQRDataset query(qrFindGeneralWorklist);
    SetText(query, tagPatientID, "PID7");
    SetText(query, tagPatientName, "");
    c.Find(query, results);
    TDimseStatus status = c.LastStatus;
    c.Release();
    return status;
  };
  TDatasetList results;
  EXPECT_EQ(find("READER", results), DSSuccess);
  ASSERT_EQ(results.GetCount(), 1);
  EXPECT_EQ(dbtest::Text(*results.GetItem(0), tagPatientName), "GP^PATIENT");
  TDatasetList none;
  EXPECT_EQ(find("NOREAD", none), DSFailureUnableToProcess);
  EXPECT_EQ(none.GetCount(), 0);
}

}  // namespace
}  // namespace vexo
