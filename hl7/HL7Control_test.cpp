// The HL7 control over a real database (embedded Firebird) and a real file store,
// listening on the loopback address; the peers are python3-hl7's mllp_send and
// the project's own MLLP client.
#include "hl7/HL7Control.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <string_view>
#include <thread>

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/DatasetDBMap.h"
#include "db/FacadeQueryDB.h"
#include "db/PacsQuery.h"
#include "db/Schema.h"
#include "dicom/DicomDataset.h"
#include "dicom/DicomTags.h"
#include "dicom/FileDicomDataset.h"
#include "dicom/SequenceElement.h"
#include "dicom/Stream.h"
#include "hl7/HL7Reader.h"
#include "hl7/HL7ToDICOMMapper.h"
#include "hl7/MLLPClient.h"
#include "session/SessionInfo.h"
#include "base/Crypto.h"
#include "base/Log.h"
#include "base/RequestCancel.h"
#include "base/StorageControler.h"
#include "base/StrUtils.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/db/GatedPeers.h"
#include "testkit/db/RefusalSwitch.h"
#include "testkit/hl7/HL7MappingFixtures.h"
#include "testkit/hl7/PythonMLLPPeer.h"
#include "storage/SaveDicomData.h"
#include "testkit/storage/JobArchive.h"

namespace vexo {
namespace {

using testing::ReadHL7;
using testing::Segment;

// --- message texts ("\n" between segments) --------------------------------------------------

std::string CtlMsh(const std::string& type, const std::string& control = "CTRL1", const std::string& processing = "P",
                   const std::string& version = "2.5", const std::string& application = "RIS",
                   const std::string& facility = "HOSP") {
  return "MSH|^~\\&|" + application + "|" + facility + "|VEXO|VEXOFAC|20240315123005||" + type + "|" + control +
         "|" + processing + "|" + version + "\n";
}

std::string Pid(const std::string& id, const std::string& name) {
  return Segment("PID", {{1, "1"}, {3, id + "^^^HOSP"}, {5, name}, {7, "19800102"}, {8, "M"}}) + "\n";
}

std::string Pv1(const std::string& visit, const std::string& location = "WARD1") {
  return Segment("PV1", {{1, "1"}, {2, "I"}, {3, location}, {19, visit}}) + "\n";
}

std::string Adt(const std::string& event, const std::string& id, const std::string& name,
                const std::string& visit = "V1", const std::string& extra = "", const std::string& location = "WARD1") {
  return CtlMsh("ADT^" + event) + "EVN|" + event + "|20240315123005\n" + Pid(id, name) + extra + Pv1(visit, location);
}

std::string Orm(const std::string& orderControl, const std::string& event = "O01") {
  return CtlMsh("ORM^" + event) + Pid("P77", "Order^Olga") + Pv1("V7") +
         Segment("ORC", {{1, orderControl}, {2, "PL100"}, {3, "FI200"}}) + "\n" +
         Segment("OBR", {{1, "1"}, {2, "PL100"}, {3, "FI200"}, {4, "CT1^CT Head"}}) + "\n";
}

// The text with the message control ID (MSH-10) `id` in place of the default one.
std::string WithControlID(std::string text, const std::string& id) {
  const size_t at = text.find("|CTRL1|");
  if (at != std::string::npos) text.replace(at + 1, 5, id);
  return text;
}

// A small PDF document of even length (DICOM pads odd values, so an odd file
// would come back one byte longer).
std::string SamplePDF() {
  std::string pdf =
      "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
      "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n";
  if (pdf.size() % 2 != 0) pdf += "\n";
  return pdf;
}

std::string Oru(const std::string& pdf, const std::string& zds, const std::string& name = "Report^Rita",
                const std::string& patientID = "P88") {
  return CtlMsh("ORU^R01") + Pid(patientID, name) +
         Segment("OBR", {{1, "1"}, {4, "RPT^Report"}}) + "\n" + "OBX|1|ED|PDF^Report||PDF^Application^Octet-Stream^Base64^" +
         Base64Encode(pdf) + "||||||F\n" + (zds.empty() ? "" : "ZDS|" + zds + "^^Application^DICOM\n");
}

// --- reading answers ------------------------------------------------------------------------

// Field position (MSH counts its separator as field 1) of the first segment with the ID.
std::string AckField(const std::string& answer, const std::string& id, size_t position) {
  for (const std::string& segment : Split(answer, '\r')) {
    std::vector<std::string> fields = Split(segment, '|');
    if (fields.empty() || fields[0] != id) continue;
    if (id == "MSH") --position;
    return position < fields.size() ? fields[position] : std::string();
  }
  return "<no " + id + ">";
}

std::string AckComponent(const std::string& answer, const std::string& id, size_t position, size_t component) {
  std::vector<std::string> components = Split(AckField(answer, id, position), '^');
  return component - 1 < components.size() ? components[component - 1] : std::string();
}

// MSA-1, the code number of MSA-6 and the error text (ERR-3 component 9) of an answer.
struct TAck {
  std::string status, code, text;
};
TAck ReadAck(const std::string& answer) {
  return {AckField(answer, "MSA", 1), AckComponent(answer, "MSA", 6, 1), HL7Unescape(AckComponent(answer, "ERR", 3, 9))};
}

// --- fixture --------------------------------------------------------------------------------

class HL7ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    control = std::make_unique<THL7Control>();
    control->SetBind("127.0.0.1");
    control->SetPort("0");
    control->SetApplicationName("VEXO");
    control->SetFacilityName("VEXOFAC");
    control->SetDBInterface(db.get());
    control->SetStorageControler(&storage);
    control->Server().SetThreadTimeout(10000);
    AccessLog().SetDatabase(db.get());
  }
  void TearDown() override {
    if (control) control->Stop();
    control->SetMappingRule("");
    AccessLog().SetDatabase(nullptr);
    std::vector<std::string> lines;
    ServerLog().GetLogLines(lines);
    if (HasFailure())
      for (size_t i = 0; i < lines.size() && i < 20; ++i) std::fprintf(stderr, "log: %s\n", lines[i].c_str());
  }
  void Start() { ASSERT_TRUE(control->Start()) << control->Server().LastError(); }
  std::string Port() const { return std::to_string(control->Server().BoundPort()); }

  // An HL7 application account at the loopback address.
  std::string Sender(const std::string& application, const std::string& facility, const std::vector<std::string>& rights,
                     int status = 1) {
    TUserAccount a;
    a.IPAddress = "127.0.0.1";
    a.RoleID = dbtest::InsertRole(*db, "role-" + application + facility + std::to_string(++roles), rights);
    a.UserType = "HL7Application";
    a.HL7SendApplication = application;
    a.HL7SendFacility = facility;
    a.DicomAuthType = datNone;
    a.Status = status;
    std::string id;
    EXPECT_TRUE(db->AddUser(a, &id));
    return id;
  }

  // The answer of the project's own client to the raw text ("\n" becomes CR).
  std::string Send(std::string text) {
    for (char& c : text)
      if (c == '\n') c = '\r';
    TMLLPClient client;
    client.SetHost("127.0.0.1");
    client.SetPort(Port());
    client.SetTimeout(20000);
    EXPECT_TRUE(client.Connect());
    std::string answer;
    EXPECT_TRUE(client.SendAndReceive(text, answer));
    return answer;
  }

  // The answers of python3-hl7's mllp_send to the messages of the text, in order.
  std::vector<std::string> MllpSend(const std::string& text) {
    const std::string path = storeDir / "message.hl7";
    testkit::WriteFile(path, text);
    auto run = testkit::RunCommand("mllp_send --loose -p " + Port() + " -f " + testkit::ShellQuote(path) +
                                   " 127.0.0.1 2>&1");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    std::vector<std::string> answers;
    size_t at = run.output.find("MSH|");
    while (at != std::string::npos) {
      size_t next = run.output.find("MSH|", at + 4);
      std::string answer = run.output.substr(at, next == std::string::npos ? std::string::npos : next - at);
      // Without the frame bytes (VT, FS) mllp_send prints around each answer.
      while (!answer.empty() && std::string_view("\n\r\x0b\x1c").find(answer.back()) != std::string_view::npos)
        answer.pop_back();
      answers.push_back(answer);
      at = next;
    }
    return answers;
  }
  TAck MllpSendOne(const std::string& text) {
    auto answers = MllpSend(text);
    EXPECT_EQ(answers.size(), 1u);
    return answers.empty() ? TAck{} : ReadAck(answers[0]);
  }

  size_t Rows(const std::string& table, const std::string& column, const std::string& value) {
    return db->GetDatasetsByFields(table, {column}, {value}, 1000)->Count();
  }
  std::string ServerPatIDOf(const std::string& patientID) {
    std::string id;
    db->FindServerPatID(id, patientID, "HOSP", true);
    return id;
  }
  std::unique_ptr<TDicomDataset> StoredDataset(const TBaseDataset& row) {
    return LoadDicomDatasetFromColumn(row, "dicomdataset");
  }

  // A fresh database and a disk store.
  storagetest::TJobArchive archive;
  std::unique_ptr<TDBInterface>& db = archive.db;
  TStorageControler& storage = archive.storage;
  testkit::TTempDir& storeDir = archive.dir;
  std::unique_ptr<THL7Control> control;
  int roles = 0;
};

// --- acknowledgements and helpers -----------------------------------------------------------

TEST_F(HL7ControlTest, AcknowledgementOfAcceptedAndRefusedMessages) {
  auto received = ReadHL7(CtlMsh("ADT^A08", "MSG42", "P", "2.5", "RIS^1.2.3^ISO", "HOSP^9.9^ISO") +
                          "EVN|A08|20240101\n");
  std::string ok = control->EncodeAcknowledgement(*received, mecMessageAccepted, "");
  EXPECT_EQ(AckField(ok, "MSH", 3), "VEXO");
  EXPECT_EQ(AckField(ok, "MSH", 4), "VEXOFAC");
  EXPECT_EQ(AckField(ok, "MSH", 5), "RIS^1.2.3^ISO");
  EXPECT_EQ(AckField(ok, "MSH", 6), "HOSP^9.9^ISO");
  EXPECT_EQ(AckField(ok, "MSH", 9), "ACK^A08^ACK");
  EXPECT_EQ(AckField(ok, "MSH", 10).size(), 20u);
  EXPECT_EQ(AckField(ok, "MSH", 11), "P");
  EXPECT_EQ(AckField(ok, "MSH", 12), "2.3.1");
  EXPECT_EQ(AckField(ok, "MSA", 1), "AA");
  EXPECT_EQ(AckField(ok, "MSA", 2), "MSG42");
  EXPECT_EQ(AckField(ok, "MSA", 6), "0^Message accepted^HL70357");
  EXPECT_EQ(AckField(ok, "ERR", 1), "<no ERR>");

  std::string refused = control->EncodeAcknowledgement(*received, mecDuplicateKeyIdentifier, "Already there.");
  EXPECT_EQ(AckField(refused, "MSA", 1), "AE");
  EXPECT_EQ(AckComponent(refused, "MSA", 6, 1), "205");
  EXPECT_EQ(AckField(refused, "ERR", 1), "^^^205&Duplicate key identifier&HL70357");
  EXPECT_EQ(AckField(refused, "ERR", 3), "205^Duplicate key identifier^HL70357^^^^^^Already there.");
  EXPECT_EQ(AckField(refused, "ERR", 4), "E^Error^HL70516");

  std::string order = control->EncodeOrderResponse(*received, mecMessageAccepted, "", nullptr, nullptr);
  EXPECT_EQ(AckField(order, "MSH", 9), "ORR^A08^ORR_A08");
}

TEST(HL7ControlHelpers, RequiredItemsAndMappedValues) {
  std::string text;
  auto noPid = ReadHL7(CtlMsh("ADT^A01") + "EVN|A01|2024\n");
  EXPECT_FALSE(THL7Control::CheckRequiredItems(*noPid, {"PID"}, {{106, 108}}, text));
  EXPECT_EQ(text, "Requiered segment \"PID\" not found. ");

  text.clear();
  auto emptyName = ReadHL7(CtlMsh("ADT^A01") + "PID|1||12^^^HOSP||\nPV1|1|I\n");
  EXPECT_FALSE(THL7Control::CheckRequiredItems(*emptyName, {"PID", "PV1"}, {{106, 108}, {132, 106}}, text));
  EXPECT_EQ(text, "Requiered field \"108\" has no value. Requiered field \"106\" not found.");

  auto message = ReadHL7(Adt("A01", "12", "Doe^John"));
  std::vector<std::string> values(3);
  THL7Control::MapHL7ToTags(*message, {tagPatientID, tagIssuerOfPatientID, tagStudyInstanceUID}, values);
  EXPECT_EQ(values, (std::vector<std::string>{"12", "HOSP", ""}));
  std::vector<std::string> shorter(1);
  EXPECT_THROW(THL7Control::MapHL7ToTags(*message, {tagPatientID, tagPatientName}, shorter), EHL7Exception);
}

TEST(HL7ControlHelpers, AnEmptyMappingRuleBringsBackTheDefaults) {
  THL7Control control;
  auto message = ReadHL7(Adt("A01", "12", "Doe^John"));
  // A rule that takes the patient ID from PID-2 instead of PID-3.
  control.SetMappingRule(R"J({"mapping": [{"mapper": "direct", "data": {"tag": "(0010,0020)", "params": [105, 0]}}]})J");
  std::vector<std::string> values(1);
  THL7Control::MapHL7ToTags(*message, {tagPatientID}, values);
  EXPECT_EQ(values[0], "");
  control.SetMappingRule("");
  EXPECT_EQ(control.GetMappingRule(), "");
  THL7Control::MapHL7ToTags(*message, {tagPatientID}, values);
  EXPECT_EQ(values[0], "12");
}

TEST_F(HL7ControlTest, TheStoredWorklistMappingRuleIsLoaded) {
  EXPECT_EQ(LoadWorklistMappingRule(*db), "");
  // A row of the same module and name that belongs to a user is not the rule.
  dbtest::InsertRow(*db, "USERDATA", {{"USERID", "someuser"}, {"MODULE", "worklist"}, {"NAME", "mappingrule"},
                                      {"DATA", "not the rule"}});
  EXPECT_EQ(LoadWorklistMappingRule(*db), "");
  const std::string rule =
      R"J({"mapping": [{"mapper": "direct", "data": {"tag": "(0010,0020)", "params": [105, 0]}}]})J";
  dbtest::InsertRow(*db, "USERDATA", {{"MODULE", "worklist"}, {"NAME", "mappingrule"}, {"DATA", rule}});
  dbtest::InsertRow(*db, "USERDATA", {{"MODULE", "other"}, {"NAME", "mappingrule"}, {"DATA", "{}"}});
  EXPECT_EQ(LoadWorklistMappingRule(*db), rule);
  control->SetMappingRule(LoadWorklistMappingRule(*db));
  std::vector<std::string> values(1);
  THL7Control::MapHL7ToTags(*ReadHL7(Adt("A01", "12", "Doe^John")), {tagPatientID}, values);
  EXPECT_EQ(values[0], "");  // the rule reads PID-2, which the message leaves empty
}

// --- sender identification ------------------------------------------------------------------

TEST_F(HL7ControlTest, ProcessingAndVersionChecks) {
  VEXO_REQUIRE_TOOL("mllp_send");
  Sender("RIS", "HOSP", {"hl7_writeto"});
  Start();
  struct TCase {
    std::string processing, version, status, code, text;
  } cases[] = {
      {"D", "2.5", "AE", "202", "The processing id \"D\" is not supported."},
      {"P", "2.2", "AE", "203", "The verision id \"2.2\" is not supported."},
      {"T", "2.1", "AE", "203", "The verision id \"2.1\" is not supported."},
      {"P", "3.0", "AE", "203", "The verision id \"3.0\" is not supported."},
      {"P", "2", "AE", "203", "The verision id \"2\" is not supported."},
      // Accepted senders reach the dispatch: an unknown message code names itself.
      {"T", "2.5", "AE", "200", "Message code ZZZ is not supperted."},
      {"P", "2.3", "AE", "200", "Message code ZZZ is not supperted."},
      {"p", "2.3.1", "AE", "200", "Message code ZZZ is not supperted."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.processing + " " + c.version);
    TAck ack = MllpSendOne(CtlMsh("ZZZ^Z01", "C1", c.processing, c.version) + "EVN|Z01|2024\n");
    EXPECT_EQ(ack.status, c.status);
    EXPECT_EQ(ack.code, c.code);
    EXPECT_EQ(ack.text, c.text);
  }
  TAck lower = ReadAck(Send(CtlMsh("ack^A01") + "EVN|A01|2024\n"));
  EXPECT_EQ(lower.text, "Message code ACK is not supperted.");
  TAck garbage = ReadAck(Send("XYZ|nothing\n"));
  EXPECT_EQ(garbage.status, "AE");
  EXPECT_EQ(garbage.code, "207");
}

TEST_F(HL7ControlTest, OnlyActiveAccountsOfTheSendersAddressApplicationAndFacility) {
  Sender("RIS", "", {"hl7_writeto"});
  Sender("LAB", "SITE1", {"hl7_writeto"});
  Sender("PENDING", "", {"hl7_writeto"}, 2);
  Start();
  struct TCase {
    std::string application, facility, code;
  } cases[] = {
      {"RIS", "", "201"},         // known: reaches the ADT dispatch (event Z99 unknown)
      {"RIS", "OTHER", "204"},    // a facility matches only accounts with that facility
      {"LAB", "SITE1", "201"},
      {"LAB", "", "204"},
      {"PENDING", "", "204"},     // status 2
      {"NOBODY", "", "204"},
      {"", "", "204"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.application + "/" + c.facility);
    TAck ack = ReadAck(Send(CtlMsh("ADT^Z99", "C1", "P", "2.5", c.application, c.facility) + "EVN|Z99|2024\n"));
    EXPECT_EQ(ack.code, c.code);
    if (c.code == "204") {
      EXPECT_EQ(ack.text, "Unable to find user account with sending application \"" + c.application +
                              "\" and sending facility \"" + c.facility + "\".");
    }
  }
  // No account was added without AutoAddUsers.
  EXPECT_EQ(Rows("users", "HL7SENDAPPLICATION", "NOBODY"), 0u);
}

TEST_F(HL7ControlTest, AutoAddUsersEntersOnePendingAccount) {
  VEXO_REQUIRE_TOOL("mllp_send");
  control->SetAutoAddUsers(true);
  Start();
  const std::string message = CtlMsh("ADT^A01", "C1", "P", "2.5", "NEWAPP", "NEWFAC") + "EVN|A01|2024\n";
  for (int i = 0; i < 2; ++i) {
    TAck ack = MllpSendOne(message);
    EXPECT_EQ(ack.status, "AE");
    EXPECT_EQ(ack.code, "204");
    EXPECT_EQ(ack.text, "");
  }
  auto rows = db->GetDatasetsByFields("users", {"HL7SENDAPPLICATION"}, {"NEWAPP"}, 10);
  ASSERT_EQ(rows->Count(), 1u);
  const TBaseDataset& row = rows->GetItem(0);
  EXPECT_EQ(row.FieldByName("hl7sendfacility")->GetAsString(), "NEWFAC");
  EXPECT_EQ(row.FieldByName("ipaddress")->GetAsString(), "127.0.0.1");
  EXPECT_EQ(row.FieldByName("roleid")->GetAsString(), kPendingHL7RoleID);
  EXPECT_EQ(row.FieldByName("usertype")->GetAsString(), "HL7Application");
  EXPECT_EQ(row.FieldByName("status")->GetAsInteger(), 2);
  EXPECT_EQ(row.FieldByName("dicomauthtype")->GetAsInteger(), 5);
  // Still pending: the next message is refused as well.
  EXPECT_EQ(MllpSendOne(message).code, "204");
}

// --- patient administration -----------------------------------------------------------------

TEST_F(HL7ControlTest, AdmitRepeatUpdateMergeAndCancel) {
  VEXO_REQUIRE_TOOL("mllp_send");
  const std::string user = Sender("RIS", "HOSP", {"hl7_writeto"});
  Start();

  // Admission: patient, visit and identifier map; a second admission (a message of its
  // own, with a control ID of its own) is a duplicate.
  TAck admit = MllpSendOne(Adt("A01", "P1", "Doe^John", "V1"));
  EXPECT_EQ(admit.status, "AA");
  EXPECT_EQ(admit.code, "0");
  const std::string p1 = ServerPatIDOf("P1");
  ASSERT_FALSE(p1.empty());
  auto patient = db->GetDatasetByID("patients", p1);
  ASSERT_TRUE(patient);
  EXPECT_EQ(patient->FieldByName("dcm100010")->GetAsString(), "Doe^John");
  auto visits = db->GetDatasetsByFields("visit", {"SERVERPATID"}, {p1}, 10);
  ASSERT_EQ(visits->Count(), 1u);
  EXPECT_EQ(visits->GetItem(0).FieldByName("dcm380010")->GetAsString(), "V1");
  EXPECT_TRUE(visits->GetItem(0).FieldByName("dcm380020")->HasValue);  // admitting date: today
  EXPECT_EQ(Rows("patientidmap", "SERVERPATID", p1), 1u);
  EXPECT_EQ(Rows("accesslist", "SUBMODULE", "admitpatient"), 1u);

  TAck again = MllpSendOne(WithControlID(Adt("A01", "P1", "Doe^John", "V1"), "CTRL2"));
  EXPECT_EQ(again.code, "205");
  EXPECT_EQ(again.text, "Patient with ID: \"P1\" and issuer of ID: \"HOSP\" already exists.");
  EXPECT_EQ(Rows("patients", "dcm100020", "P1"), 1u);

  // Update keeps the row and rewrites the name; the visit changes only when its admission ID matches.
  EXPECT_EQ(MllpSendOne(Adt("A08", "P1", "Doe^Jim", "OTHER", "", "WARD7")).status, "AA");
  EXPECT_EQ(db->GetDatasetByID("visit", visits->GetItem(0).GetItem(0).GetAsString())->FieldByName("dcm380300")->GetAsString(),
            "WARD1");
  EXPECT_EQ(MllpSendOne(Adt("A08", "P1", "Doe^Johnny", "V1", "", "WARD7")).status, "AA");
  EXPECT_EQ(db->GetDatasetByID("visit", visits->GetItem(0).GetItem(0).GetAsString())->FieldByName("dcm380300")->GetAsString(),
            "WARD7");
  patient = db->GetDatasetByID("patients", p1);
  ASSERT_TRUE(patient);
  EXPECT_EQ(patient->FieldByName("dcm100010")->GetAsString(), "Doe^Johnny");
  EXPECT_EQ(StoredDataset(*patient)->FindElement(tagPatientName)->GetAsString(0), "Doe^Johnny");
  TAck unknown = MllpSendOne(Adt("A08", "NOPE", "No^Body"));
  EXPECT_EQ(unknown.code, "204");
  EXPECT_EQ(unknown.text, "Unable to find patient with id \"NOPE\" and issuer of id \"HOSP\".");

  // Merge P1 into P2: the visit moves, P1's identity joins P2, P1 goes.
  EXPECT_EQ(MllpSendOne(Adt("A01", "P2", "Roe^Jane", "V2")).status, "AA");
  const std::string p2 = ServerPatIDOf("P2");
  TAck merge = MllpSendOne(Adt("A40", "P2", "Roe^Jane", "V2", "MRG|P1^^^HOSP\n"));
  EXPECT_EQ(merge.status, "AA") << merge.text;
  EXPECT_FALSE(db->GetDatasetByID("patients", p1));
  EXPECT_EQ(ServerPatIDOf("P1"), p2);
  EXPECT_EQ(Rows("visit", "SERVERPATID", p2), 2u);
  EXPECT_EQ(Rows("visit", "SERVERPATID", p1), 0u);
  EXPECT_EQ(Rows("patientidmap", "SERVERPATID", p1), 0u);

  // A merge of a patient into itself changes nothing.
  TAck self = MllpSendOne(WithControlID(Adt("A40", "P2", "Roe^Jane", "V2", "MRG|P1^^^HOSP\n"), "CTRL2"));
  EXPECT_EQ(self.status, "AE");
  EXPECT_EQ(self.code, "207");
  EXPECT_TRUE(db->GetDatasetByID("patients", p2));
  EXPECT_EQ(Rows("visit", "SERVERPATID", p2), 2u);

  // Cancel: refused while the patient has two visits; a patient with its one visit goes,
  // with its identifiers, so that it can be admitted again.
  EXPECT_EQ(MllpSendOne(Adt("A11", "P2", "Roe^Jane", "V2")).code, "207");
  EXPECT_EQ(MllpSendOne(Adt("A01", "P3", "Poe^Ed", "V3")).status, "AA");
  const std::string p3 = ServerPatIDOf("P3");
  TAck cancel = MllpSendOne(Adt("A11", "P3", "Poe^Ed", "V3"));
  EXPECT_EQ(cancel.status, "AA") << cancel.text;
  EXPECT_FALSE(db->GetDatasetByID("patients", p3));
  EXPECT_EQ(Rows("visit", "SERVERPATID", p3), 0u);
  EXPECT_EQ(Rows("patientidmap", "SERVERPATID", p3), 0u);
  EXPECT_EQ(MllpSendOne(WithControlID(Adt("A01", "P3", "Poe^Ed", "V3"), "CTRL2")).status, "AA");

  EXPECT_EQ(MllpSendOne(Adt("A09", "P3", "Poe^Ed")).text, "Unable to process event A09.");
  EXPECT_EQ(Rows("accesslist", "USERID", user) > 0, true);
}

TEST_F(HL7ControlTest, CancelRefusedForAPatientWithAStudy) {
  Sender("RIS", "HOSP", {"hl7_writeto"});
  Start();
  EXPECT_EQ(ReadAck(Send(Adt("A01", "P5", "Doe^Jo", "V5"))).status, "AA");
  const std::string p5 = ServerPatIDOf("P5");
  dbtest::InsertRow(*db, "STUDY", {{"SERVERPATID", p5}, {"DCM20000D", "1.2.3.4"}});
  TAck ack = ReadAck(Send(Adt("A11", "P5", "Doe^Jo", "V5")));
  EXPECT_EQ(ack.code, "207");
  EXPECT_EQ(ack.text, "Additional information already available for patient: \"Doe^Jo\".");
  EXPECT_TRUE(db->GetDatasetByID("patients", p5));
  EXPECT_EQ(Rows("patientidmap", "SERVERPATID", p5), 1u);
}

TEST_F(HL7ControlTest, AFailedVisitInsertTakesThePatientBackSoARetryWorks) {
  Sender("RIS", "HOSP", {"hl7_writeto"});
  Start();
  // An admission ID longer than its column: the visit row cannot be filled.
  TAck failed = ReadAck(Send(Adt("A01", "P6", "Doe^Al", std::string(80, '7'))));
  EXPECT_EQ(failed.status, "AE");
  EXPECT_EQ(failed.code, "207");
  EXPECT_EQ(Rows("patients", "dcm100020", "P6"), 0u);
  EXPECT_EQ(Rows("patientidmap", "DICOMHL7PATIENTID", "P6"), 0u);
  TAck retry = ReadAck(Send(Adt("A01", "P6", "Doe^Al", "V6")));
  EXPECT_EQ(retry.status, "AA") << retry.text;
}

// Each patient message is written whole or not at all. With the engine refusing one
// row the message writes, the answer is AE and no row of the patient tables changed
// (no tombstone either); the same message once the refusal is off is answered AA and
// leaves all of its rows.
TEST_F(HL7ControlTest, APatientMessageIsWrittenWholeOrNotAtAll) {
  using dbtest::TSwitchedRefusal;
  struct TCase {
    const char* name;
    std::vector<std::string> before;  // accepted first
    TSwitchedRefusal refused;
    std::string message;
    std::function<void()> whole;  // checks what the accepted message left
  };
  auto admitted = [&](const std::string& patientID, const std::string& visit) {
    return [=, this] {
      const std::string id = ServerPatIDOf(patientID);
      ASSERT_FALSE(id.empty());
      EXPECT_TRUE(db->GetDatasetByID("patients", id));
      EXPECT_TRUE(db->GetDatasetByFields("visit", {"SERVERPATID", "dcm380010"}, {id, visit}));
    };
  };
  const TCase cases[] = {
      {"admission, its identifier map refused", {}, {"PATIENTIDMAP", "insert"}, Adt("A01", "W1", "Whole^One", "WV1"),
       admitted("W1", "WV1")},
      {"admission, its visit refused", {}, {"VISIT", "insert"}, Adt("A01", "W2", "Whole^Two", "WV2"),
       admitted("W2", "WV2")},
      {"update of a patient and its visit, the visit refused",
       {Adt("A01", "W3", "Whole^Three", "WV3")},
       {"VISIT", "update"},
       Adt("A08", "W3", "Whole^Changed", "WV3", "", "WARD9"),
       [&] {
         const std::string id = ServerPatIDOf("W3");
         EXPECT_EQ(RowFieldText(*db->GetDatasetByID("patients", id), "dcm100010"), "Whole^Changed");
         auto visit = db->GetDatasetByFields("visit", {"SERVERPATID"}, {id});
         ASSERT_TRUE(visit);
         EXPECT_EQ(RowFieldText(*visit, "dcm380300"), "WARD9");
       }},
      {"merge, the prior patient's delete refused",
       {Adt("A01", "W4", "Whole^Four", "WV4"), Adt("A01", "W5", "Whole^Five", "WV5")},
       {"PATIENTS", "delete"},
       Adt("A40", "W5", "Whole^Five", "WV5", "MRG|W4^^^HOSP\n"),
       [&] {
         const std::string survivor = ServerPatIDOf("W5");
         EXPECT_EQ(ServerPatIDOf("W4"), survivor);
         EXPECT_EQ(Rows("patients", "dcm100020", "W4"), 0u);
         EXPECT_EQ(Rows("visit", "SERVERPATID", survivor), 2u);
         EXPECT_EQ(Rows("patientidmap", "SERVERPATID", survivor), 2u);
       }},
      {"cancel, the identifier map's delete refused",
       {Adt("A01", "W6", "Whole^Six", "WV6")},
       {"PATIENTIDMAP", "delete"},
       Adt("A11", "W6", "Whole^Six", "WV6"),
       [&] {
         EXPECT_EQ(ServerPatIDOf("W6"), "");
         EXPECT_EQ(Rows("patients", "dcm100020", "W6"), 0u);
         EXPECT_EQ(Rows("visit", "dcm380010", "WV6"), 0u);
       }},
  };
  std::vector<TSwitchedRefusal> refusals;
  for (const TCase& c : cases) refusals.push_back(c.refused);
  db.reset();  // the triggers go in with the database closed
  ASSERT_EQ(dbtest::AddSwitchedRefusals(archive.fresh, refusals), "");
  db = dbtest::OpenFacade(archive.fresh.path);
  control->SetDBInterface(db.get());
  AccessLog().SetDatabase(db.get());
  Sender("RIS", "HOSP", {"hl7_writeto"});
  Start();
  auto tables = dbtest::IdAndHashQueries({"PATIENTS", "PATIENTIDMAP", "VISIT"});
  tables.push_back(dbtest::TombstoneQuery({"PATIENTS", "PATIENTIDMAP", "VISIT"}));

  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& message : c.before) ASSERT_EQ(ReadAck(Send(message)).status, "AA");
    const std::string before = dbtest::RowsSnapshot(*db, tables);
    {
      dbtest::TRefusalOn refusal(*db, c.refused);
      TAck refused = ReadAck(Send(c.message));
      EXPECT_EQ(refused.status, "AE");
      EXPECT_EQ(refused.code, "207");
    }
    EXPECT_EQ(dbtest::RowsSnapshot(*db, tables), before);
    TAck accepted = ReadAck(Send(c.message));
    EXPECT_EQ(accepted.status, "AA") << accepted.text;
    c.whole();
  }
}

// An update (A08) gives its patient no identifier that another patient holds: a PID-3
// that lists one, with its issuer as an admission mapped it or without issuer as a stored
// object may bring it, is answered AE (205) naming it, and neither the patient, its
// identifiers nor its visit change. A new identifier is mapped as before; a merge (A40)
// is the message that joins two patients.
TEST_F(HL7ControlTest, AnUpdateThatGivesAPatientAnotherPatientsIdentifierIsRefused) {
  Sender("RIS", "HOSP", {"hl7_writeto"});
  Start();
  ASSERT_EQ(ReadAck(Send(Adt("A01", "H1", "Held^Hal", "HV1"))).status, "AA");
  // Admitted with a second identifier: an update changes the identifiers a patient has.
  ASSERT_EQ(ReadAck(Send(Adt("A01", "H2^^^HOSP~H2B", "Own^Oda", "HV2"))).status, "AA");
  const std::string own = ServerPatIDOf("H2");
  const std::string bare = dbtest::InsertRow(*db, "PATIENTS", {{"dcm100010", "Bare^Bo"}, {"dcm100020", "H3"}});
  db->AddPatientIDMappings(bare, {{"H3", ""}});
  const auto tables = dbtest::IdAndHashQueries({"PATIENTS", "PATIENTIDMAP", "VISIT"});
  // An identifier without issuer comes in PID-2: a further PID-3 identifier brings its
  // issuer, and is then another identifier than the bare one.
  const std::string withBare = CtlMsh("ADT^A08") + "EVN|A08|20240315123005\n" +
                               Segment("PID", {{1, "1"}, {2, "H3"}, {3, "H2^^^HOSP"}, {5, "Changed^Cy"},
                                               {7, "19800102"}, {8, "M"}}) +
                               "\n" + Pv1("HV2", "WARD9");
  struct TCase {
    const char* what;
    std::string message;
    std::string refusal;
  } cases[] = {
      {"another patient's identifier with its issuer", Adt("A08", "H2^^^HOSP~H1", "Changed^Cy", "HV2", "", "WARD9"),
       "Patient ID \"H1\" with issuer \"HOSP\" belongs to a patient already."},
      {"another patient's identifier without issuer", withBare, "Patient ID \"H3\" belongs to a patient already."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = dbtest::RowsSnapshot(*db, tables);
    TAck refused = ReadAck(Send(c.message));
    EXPECT_EQ(refused.status, "AE");
    EXPECT_EQ(refused.code, "205");
    EXPECT_EQ(refused.text, c.refusal);
    EXPECT_EQ(dbtest::RowsSnapshot(*db, tables), before);
  }
  TAck added = ReadAck(Send(Adt("A08", "H2^^^HOSP~H4", "Changed^Cy", "HV2", "", "WARD9")));
  EXPECT_EQ(added.status, "AA") << added.text;
  EXPECT_EQ(ServerPatIDOf("H4"), own);
  EXPECT_EQ(RowFieldText(*db->GetDatasetByID("patients", own), "dcm100010"), "Changed^Cy");
  EXPECT_EQ(Rows("patientidmap", "DICOMHL7PATIENTID", "H1"), 1u);  // the holder's alone
}

// An update event writes what its message carries, as an admission would, whatever the
// stored data set held before: an identifier or an address the admission did not bring is
// added; an identifier another patient holds is refused (205) and nothing changes; the
// patient's own identifiers in another order map nothing twice and leave the items its data
// set held; an identifier given with its issuer maps once, with it; a visit takes a field its
// admission did not bring. A31 is not among the update events. The rows after: the
// patient's identifiers, address, other identifiers in its data set, its identifier map
// and its visit's discharge date.
TEST_F(HL7ControlTest, AnUpdateWritesEveryFieldItsMessageCarries) {
  Sender("RIS", "HOSP", {"hl7_writeto"});
  Start();
  auto adt = [](const std::string& event, const std::string& identifiers, const std::string& address = "",
                const std::string& discharged = "") {
    std::map<int, std::string> fields = {{1, "1"}, {3, identifiers}, {5, "Upd^Ute"}, {7, "19800102"}, {8, "F"}};
    if (!address.empty()) fields[11] = address;
    std::map<int, std::string> visit = {{1, "1"}, {2, "I"}, {3, "WARD1"}, {19, "UV1"}};
    if (!discharged.empty()) visit[45] = discharged;
    return CtlMsh("ADT^" + event) + "EVN|" + event + "|20240315123005\n" + Segment("PID", fields) + "\n" +
           Segment("PV1", visit) + "\n";
  };
  auto rows = [&](const std::string& patientID) -> std::string {
    const std::string id = ServerPatIDOf(patientID);
    auto row = id.empty() ? nullptr : db->GetDatasetByID("patients", id);
    if (!row) return "no patient";
    auto stored = StoredDataset(*row);
    if (!stored) return "no data set";
    auto first = [](TDicomDataset& ds, uint32_t tag) {
      TDataElement* e = ds.FindElement(tag);
      return e && e->GetCount() > 0 ? e->GetAsString(0) : std::string();
    };
    std::string text = "ID " + RowFieldText(*row, "dcm100020") + "/" + RowFieldText(*row, "dcm100021") + "; ADDRESS " +
                       first(*stored, tagPatientAddress) + "; OTHERS";
    if (TDataElement* others = stored->FindElement(tagOtherPatientIDsSequence))
      for (int i = 0; i < others->GetCount(); ++i)
        text += " " + first(*others->GetItem(i), tagPatientID) + "/" + first(*others->GetItem(i), tagIssuerOfPatientID);
    auto visit = db->GetDatasetByFields("visit", {"SERVERPATID"}, {id});
    return text + "; MAP" + dbtest::MappedPatientIDs(*db, id) + "; DISCHARGED " +
           (visit ? RowFieldText(*visit, "dcm380030") : "no visit");
  };
  struct TCase {
    const char* what;
    std::vector<std::string> admitted;  // A01s before, PID-3 of each
    std::string message;
    std::string status, code, text;
    std::string patientID;  // the patient whose rows are shown (issuer HOSP)
    std::string after;
  } cases[] = {
      {"A08 adds an identifier", {"U1^^^HOSP"}, adt("A08", "U1^^^HOSP~U1X^^^OTHER"), "AA", "0", "", "U1",
       "ID U1/HOSP; ADDRESS ; OTHERS U1X/OTHER; MAP U1/HOSP U1X/OTHER; DISCHARGED "},
      {"A02 adds an address", {"U2^^^HOSP"}, adt("A02", "U2^^^HOSP", "1 Main Street^^Springfield"), "AA", "0", "",
       "U2", "ID U2/HOSP; ADDRESS 1 Main Street Springfield; OTHERS; MAP U2/HOSP; DISCHARGED "},
      {"A08 gives another patient's identifier", {"U3H^^^HOSP", "U3^^^HOSP"}, adt("A08", "U3^^^HOSP~U3H^^^HOSP"), "AE",
       "205", "Patient ID \"U3H\" with issuer \"HOSP\" belongs to a patient already.", "U3",
       "ID U3/HOSP; ADDRESS ; OTHERS; MAP U3/HOSP; DISCHARGED "},
      {"A08 lists the identifiers in another order", {"U4^^^HOSP~U4X^^^OTHER"}, adt("A08", "U4X^^^OTHER~U4^^^HOSP"),
       "AA", "0", "", "U4", "ID U4X/OTHER; ADDRESS ; OTHERS U4X/OTHER U4/HOSP; MAP U4/HOSP U4X/OTHER; DISCHARGED "},
      {"A31 is no update", {"U5^^^HOSP"}, adt("A31", "U5^^^HOSP~U5X^^^OTHER"), "AE", "201",
       "Unable to process event A31.", "U5", "ID U5/HOSP; ADDRESS ; OTHERS; MAP U5/HOSP; DISCHARGED "},
      {"A03 adds a discharge date to the visit", {"U6^^^HOSP"}, adt("A03", "U6^^^HOSP", "", "20240320"), "AA", "0",
       "", "U6", "ID U6/HOSP; ADDRESS ; OTHERS; MAP U6/HOSP; DISCHARGED 2024-03-20"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& identifiers : c.admitted) ASSERT_EQ(ReadAck(Send(adt("A01", identifiers))).status, "AA");
    TAck ack = ReadAck(Send(c.message));
    EXPECT_EQ(ack.status, c.status) << ack.text;
    EXPECT_EQ(ack.code, c.code);
    EXPECT_EQ(ack.text, c.text);
    EXPECT_EQ(rows(c.patientID), c.after);
  }
  // The added identifier finds its patient.
  TAck byNewIdentifier = ReadAck(Send(adt("A08", "U1X^^^OTHER", "2 Side Street")));
  EXPECT_EQ(byNewIdentifier.status, "AA") << byNewIdentifier.text;
  const std::string after = rows("U1");
  EXPECT_NE(after.find("; ADDRESS 2 Side Street;"), std::string::npos) << after;
  EXPECT_NE(after.find("; MAP U1/HOSP U1X/OTHER;"), std::string::npos) << after;
}

TEST_F(HL7ControlTest, ConcurrentAdmissionsOfOnePatientMakeOnePatient) {
  Sender("RIS", "HOSP", {"hl7_writeto"});
  Start();
  constexpr int kSenders = 6;
  std::atomic<int> accepted{0}, duplicates{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kSenders; ++i)
    threads.emplace_back([&, i] {
      // Each a message of its own: one sent again would be answered as the first.
      TAck ack = ReadAck(Send(WithControlID(Adt("A01", "P9", "Same^Sam", "V9"), "CTRL" + std::to_string(10 + i))));
      if (ack.status == "AA") ++accepted;
      if (ack.code == "205") ++duplicates;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_EQ(duplicates.load(), kSenders - 1);
  EXPECT_EQ(Rows("patients", "dcm100020", "P9"), 1u);
  EXPECT_EQ(Rows("patientidmap", "DICOMHL7PATIENTID", "P9"), 1u);
}

TEST_F(HL7ControlTest, ASenderWithoutTheWriteRightGetsAnErrorAndNothingIsStored) {
  Sender("RIS", "HOSP", {});
  Start();
  const std::string messages[] = {Adt("A01", "P4", "Doe^Ann"), Orm("NW"), Oru(SamplePDF(), "1.2.826.0.1.3")};
  for (const std::string& message : messages) {
    TAck ack = ReadAck(Send(message));
    EXPECT_EQ(ack.status, "AE");
    EXPECT_EQ(ack.code, "207");
    EXPECT_NE(ack.text.find("hl7_writeto"), std::string::npos) << ack.text;
  }
  EXPECT_EQ(db->GetDatasetsOfTable("patients", 10)->Count(), 0u);
  EXPECT_EQ(db->GetDatasetsOfTable("worklistinputdata", 10)->Count(), 0u);
  EXPECT_EQ(db->GetDatasetsOfTable("dicominstan", 10)->Count(), 0u);
}

TEST_F(HL7ControlTest, AnOversizedMessageIsAnsweredWithAnError) {
  Sender("RIS", "HOSP", {"hl7_writeto"});
  control->Server().SetMaxMessageSize(300);
  Start();
  std::string answer = Send(Adt("A01", "P11", "Long^" + std::string(400, 'x')));
  TAck ack = ReadAck(answer);
  EXPECT_EQ(ack.status, "AE");
  EXPECT_EQ(ack.code, "207");
  EXPECT_EQ(ack.text, "The message is larger than 300 bytes.");
  EXPECT_EQ(AckField(answer, "MSA", 2), "CTRL1");
  EXPECT_EQ(Rows("patients", "dcm100020", "P11"), 0u);
}

TEST_F(HL7ControlTest, AForcedCharacterSetIsConvertedBeforeParsing) {
  const std::string user = Sender("RIS", "HOSP", {"hl7_writeto"});
  ASSERT_TRUE(db->AddUserSetting(user, "extuser", "forcecharacterset", "ISO-8859-1"));
  Start();
  // "Müller" in ISO 8859-1.
  std::string answer = Send(Adt("A01", "P10", "M\xFCller^Hans"));
  EXPECT_EQ(ReadAck(answer).status, "AA");
  auto patient = db->GetDatasetByID("patients", ServerPatIDOf("P10"));
  ASSERT_TRUE(patient);
  EXPECT_EQ(patient->FieldByName("dcm100010")->GetAsString(), "M\xC3\xBCller^Hans");
}

// A sender account left at its character set (UTF-8) that sends other bytes: the set
// MSH-18 declares reads them when the MSH-18 table has it; bytes that neither set
// reads are refused (data type error) and nothing is stored. Bytes valid in the
// account's set are read in it, whatever MSH-18 says.
TEST_F(HL7ControlTest, BytesOutsideTheAccountsSetAreReadInTheSetOfMSH18OrRefused) {
  VEXO_REQUIRE_TOOL("mllp_send");
  Sender("RIS", "HOSP", {"hl7_writeto"});
  Start();
  const struct {
    const char* id;
    std::string charset;  // MSH-18
    std::string name;     // the bytes sent
    const char* stored;   // UTF-8; nullptr: refused
  } cases[] = {
      {"L1", "8859/1", "M\xFCller^Hans", "M\xC3\xBCller^Hans"},
      {"L2", "8859/7", "\xC1\xE8\xDE\xED\xE1^Eleni", "\xCE\x91\xCE\xB8\xCE\xAE\xCE\xBD\xCE\xB1^Eleni"},
      {"L3", "8859/1", "M\xC3\xBCller^Hans", "M\xC3\xBCller^Hans"},  // valid UTF-8: read as UTF-8
      {"L4", "", "M\xFCller^Hans", nullptr},                          // no MSH-18
      {"L5", "UNICODE UTF-8", "M\xFCller^Hans", nullptr},             // the declared set does not read it
      {"L6", "NO SUCH SET", "M\xFCller^Hans", nullptr},               // outside the MSH-18 table
  };
  for (const auto& c : cases) {
    const std::string msh = CtlMsh("ADT^A01", std::string("C") + c.id, "P", "2.5||||||" + c.charset);
    const std::string message = msh + "EVN|A01|20240315123005\n" + Pid(c.id, c.name) + Pv1("V" + std::string(c.id));
    const TAck ack = MllpSendOne(message);
    const std::string serverPatID = ServerPatIDOf(c.id);
    if (c.stored == nullptr) {
      EXPECT_EQ(ack.status, "AE") << c.id;
      EXPECT_EQ(ack.code, "102") << c.id;
      EXPECT_NE(ack.text.find("is not valid in the character set"), std::string::npos) << c.id << ": " << ack.text;
      EXPECT_TRUE(serverPatID.empty()) << c.id;
      EXPECT_EQ(Rows("patients", "dcm100020", c.id), 0u) << c.id;
      continue;
    }
    EXPECT_EQ(ack.status, "AA") << c.id << ": " << ack.text;
    auto patient = db->GetDatasetByID("patients", serverPatID);
    ASSERT_TRUE(patient) << c.id;
    EXPECT_EQ(patient->FieldByName("dcm100010")->GetAsString(), c.stored) << c.id;
    auto stored = StoredDataset(*patient);
    ASSERT_TRUE(stored) << c.id;
    EXPECT_EQ(stored->FindElement(tagPatientName)->GetAsString(0), c.stored) << c.id;
    EXPECT_EQ(stored->FindElement(tagSpecificCharacterSet)->GetAsString(0), "ISO_IR 192") << c.id;
  }
  EXPECT_EQ(db->GetDatasetsOfTable("visit", 10)->Count(), 3u);
}

// --- orders ---------------------------------------------------------------------------------

TEST_F(HL7ControlTest, OrdersBecomeWorklistInputRows) {
  VEXO_REQUIRE_TOOL("mllp_send");
  const std::string user = Sender("RIS", "HOSP", {"hl7_writeto"});
  control->SetSaveIncomingMessage(true);
  Start();
  struct TCase {
    std::string orderControl, messageType;
  } cases[] = {{"NW", "add"}, {"nw", "add"}, {"CA", "delete"}, {"XO", "addorupdate"}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.orderControl);
    TAck ack = MllpSendOne(Orm(c.orderControl));
    EXPECT_EQ(ack.status, "AA") << ack.text;
  }
  auto rows = db->GetDatasetsOfTable("worklistinputdata", 10);
  ASSERT_EQ(rows->Count(), 4u);
  std::multiset<std::string> types;
  for (size_t i = 0; i < rows->Count(); ++i) {
    const TBaseDataset& row = rows->GetItem(i);
    types.insert(row.FieldByName("messagetype")->GetAsString());
    EXPECT_EQ(row.FieldByName("creatorid")->GetAsString(), user);
    EXPECT_EQ(row.FieldByName("datatype")->GetAsString(), "dicom");
    EXPECT_EQ(row.FieldByName("status")->GetAsString(), "n");
    EXPECT_EQ(row.FieldByName("dicomhl7id")->GetAsString(), "PL100");
    EXPECT_EQ(row.FieldByName("dcm100010")->GetAsString(), "Order^Olga");
    EXPECT_NE(row.FieldByName("hl7dataset")->GetAsString().find("ORC|"), std::string::npos);
    auto dataset = StoredDataset(row);
    ASSERT_TRUE(dataset);
    EXPECT_EQ(dataset->FindElement(tagPatientID)->GetAsString(0), "P77");
    // The server's own filler number, never the sender's.
    TDataElement* filler = dataset->FindElement(tagFillerOrderNumberImagingServiceRequest);
    ASSERT_NE(filler, nullptr);
    EXPECT_NE(filler->GetAsString(0), "FI200");
    for (uint32_t tag : {tagAccessionNumber, tagRequestedProcedureID, tagStudyInstanceUID})
      EXPECT_TRUE(dataset->FindElement(tag) && dataset->FindElement(tag)->GetCount() > 0) << std::hex << tag;
  }
  EXPECT_EQ(types, (std::multiset<std::string>{"add", "add", "addorupdate", "delete"}));

  TAck o02 = MllpSendOne(Orm("NW", "O02"));
  EXPECT_EQ(o02.code, "201");
  EXPECT_EQ(o02.text, "Unsupported trigger event: O02.");
  TAck noOrc = MllpSendOne(CtlMsh("ORM^O01") + Pid("P77", "Order^Olga"));
  EXPECT_EQ(noOrc.code, "101");
  EXPECT_EQ(noOrc.text, "Unable to find segment ORC.");
  TAck noPid = MllpSendOne(CtlMsh("ORM^O01") + "ORC|NW|PL1\n");
  EXPECT_EQ(noPid.code, "101");
  EXPECT_EQ(noPid.text, "Requiered segment \"PID\" not found. ");
  EXPECT_EQ(db->GetDatasetsOfTable("worklistinputdata", 10)->Count(), 4u);
}

// One ORC/OBR group of an order: the placer number, accession number (OBR-18),
// Requested Procedure ID (OBR-19) and step ID (OBR-20).
std::string OrderGroup(const std::string& control, const std::string& placer, const std::string& accession,
                       const std::string& procedure, const std::string& step) {
  return Segment("ORC", {{1, control}, {2, placer}}) + "\n" +
         Segment("OBR", {{1, "1"}, {2, placer}, {4, "CT" + procedure + "^CT " + procedure},
                         {18, accession}, {19, procedure}, {20, step}}) + "\n";
}

// Every ORC/OBR group of an order message becomes a row of its own; a message with a
// group that cannot be taken is refused whole, naming what was not taken.
TEST_F(HL7ControlTest, EveryOrderGroupOfAMessageBecomesARow) {
  VEXO_REQUIRE_TOOL("mllp_send");
  Sender("RIS", "HOSP", {"hl7_writeto"});
  Start();
  const std::string head = CtlMsh("ORM^O01") + Pid("P21", "Two^Tom") + Pv1("V21");
  TAck ack = MllpSendOne(head + OrderGroup("NW", "PL21", "ACC21", "1", "S1") + "NTE|1||first\n" +
                         OrderGroup("NW", "PL21", "ACC21", "2", "S2"));
  EXPECT_EQ(ack.status, "AA") << ack.text;
  auto rows = db->GetDatasetsOfTable("worklistinputdata", 10);
  std::multiset<std::string> orders;
  for (size_t i = 0; i < rows->Count(); ++i) {
    const TBaseDataset& row = rows->GetItem(i);
    auto dataset = StoredDataset(row);
    ASSERT_TRUE(dataset);
    auto value = [](TDicomDataset& ds, uint32_t tag) {
      TDataElement* e = ds.FindElement(tag);
      return e != nullptr && e->GetCount() > 0 ? e->GetAsString(0) : std::string("-");
    };
    auto* steps = dynamic_cast<TSequenceDataElement*>(dataset->FindElement(tagScheduledProcedureStepSequence));
    ASSERT_TRUE(steps != nullptr && !steps->Items.empty());
    orders.insert(row.FieldByName("messagetype")->GetAsString() + " " + row.FieldByName("dicomhl7id")->GetAsString() +
                  " " + value(*dataset, tagAccessionNumber) + " " + value(*dataset, tagRequestedProcedureID) + " " +
                  value(*steps->Items.front(), tagScheduledProcedureStepID));
  }
  EXPECT_EQ(orders, (std::multiset<std::string>{"add PL21 ACC21 1 S1", "add PL21 ACC21 2 S2"}));

  struct TCase {
    const char* name;
    std::string groups;
    const char* named;  // what the answer names as not taken
  } refused[] = {
      {"a second OBR without its own ORC",
       OrderGroup("NW", "PL22", "ACC22", "1", "S1") +
           Segment("OBR", {{1, "2"}, {2, "PL22"}, {4, "CT2^CT 2"}, {18, "ACC22"}, {19, "2"}}) + "\n",
       "the OBR segment 6 has no ORC segment of its own"},
      {"a second group without order control", OrderGroup("NW", "PL23", "ACC23", "1", "S1") +
                                                   OrderGroup("", "PL23", "ACC23", "2", "S2"),
       "the ORC segment of order group 2 has no \"Order Control\""},
  };
  for (const TCase& c : refused) {
    SCOPED_TRACE(c.name);
    TAck answer = MllpSendOne(head + c.groups);
    EXPECT_EQ(answer.status, "AE");
    EXPECT_EQ(answer.code, "101");
    EXPECT_NE(answer.text.find(c.named), std::string::npos) << answer.text;
    EXPECT_NE(answer.text.find("Nothing of the message was stored."), std::string::npos) << answer.text;
  }
  EXPECT_EQ(db->GetDatasetsOfTable("worklistinputdata", 10)->Count(), 2u);
}

// --- messages sent again -------------------------------------------------------------------

// A message that arrives again from its sender with the same control ID and content (the
// sender's retry after an acknowledgement it did not get) is answered with the very
// acknowledgement of the first and changes nothing more. Other content under the same
// ID, the same ID from another sender, a message first answered AE and a message
// without control ID are processed as any other.
TEST_F(HL7ControlTest, AMessageSentAgainIsAnsweredAsTheFirstAndChangesNothingMore) {
  VEXO_REQUIRE_TOOL("mllp_send");
  Sender("RIS", "HOSP", {"hl7_writeto"});
  Sender("RIS2", "HOSP", {"hl7_writeto"});
  Start();
  auto inputRows = [&] { return db->GetDatasetsOfTable("worklistinputdata", 100)->Count(); };
  auto patientName = [&](const std::string& patientID) {
    auto patient = db->GetDatasetByID("patients", ServerPatIDOf(patientID));
    return patient ? RowFieldText(*patient, "dcm100010") : std::string("<no patient>");
  };
  const std::string orderFromRIS2 = [] {
    std::string text = WithControlID(Orm("NW"), "R9");
    text.replace(text.find("|RIS|"), 5, "|RIS2|");
    return text;
  }();
  struct TCase {
    const char* name;
    std::vector<std::string> messages;  // sent in this order by one mllp_send
    std::vector<std::string> answers;   // "AA", "AE <code>", or "=<n>": the very bytes of answer n
    size_t newInputRows;
    std::function<void()> check;
  };
  const TCase cases[] = {
      {"an NW sent twice",
       {WithControlID(Orm("NW"), "R1"), WithControlID(Orm("NW"), "R1")},
       {"AA", "=0"},
       1,
       [] {}},
      {"an A01 sent again after two updates, and the first update sent again",
       {WithControlID(Adt("A01", "P51", "Doe^Ann", "V51"), "R2"),
        WithControlID(Adt("A08", "P51", "Doe^Anna", "V51"), "R3"),
        WithControlID(Adt("A08", "P51", "Doe^Annie", "V51"), "R4"),
        WithControlID(Adt("A08", "P51", "Doe^Anna", "V51"), "R3"),
        WithControlID(Adt("A01", "P51", "Doe^Ann", "V51"), "R2")},
       {"AA", "AA", "AA", "=1", "=0"},
       0,
       [&] {
         EXPECT_EQ(patientName("P51"), "Doe^Annie");
         EXPECT_EQ(Rows("patients", "dcm100020", "P51"), 1u);
         EXPECT_EQ(Rows("visit", "SERVERPATID", ServerPatIDOf("P51")), 1u);
       }},
      {"an NW, then an XO under the same control ID",
       {WithControlID(Orm("NW"), "R5"), WithControlID(Orm("XO"), "R5")},
       {"AA", "AA"},
       2,
       [] {}},
      {"an NW, then the same NW from another sender",
       {WithControlID(Orm("NW"), "R9"), orderFromRIS2},
       {"AA", "AA"},
       2,
       [] {}},
      {"an update first answered AE, sent again once its patient is admitted",
       {WithControlID(Adt("A08", "P52", "Doe^Benjamin", "V52"), "R6"),
        WithControlID(Adt("A01", "P52", "Doe^Ben", "V52"), "R7"),
        WithControlID(Adt("A08", "P52", "Doe^Benjamin", "V52"), "R6")},
       {"AE 204", "AA", "AA"},
       0,
       [&] { EXPECT_EQ(patientName("P52"), "Doe^Benjamin"); }},
      {"an NW without control ID sent twice",
       {WithControlID(Orm("NW"), ""), WithControlID(Orm("NW"), "")},
       {"AA", "AA"},
       2,
       [] {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t rowsBefore = inputRows();
    std::string text;
    for (const std::string& message : c.messages) text += message;
    const std::vector<std::string> answers = MllpSend(text);
    ASSERT_EQ(answers.size(), c.answers.size());
    for (size_t i = 0; i < answers.size(); ++i) {
      SCOPED_TRACE("message " + std::to_string(i));
      const TAck ack = ReadAck(answers[i]);
      if (c.answers[i][0] == '=') {
        EXPECT_EQ(answers[i], answers[std::stoul(c.answers[i].substr(1))]);
      } else {
        EXPECT_EQ(ack.status + (ack.status == "AA" ? "" : " " + ack.code), c.answers[i]) << ack.text;
        for (size_t j = 0; j < i; ++j) EXPECT_NE(answers[i], answers[j]) << "answered as message " << j;
      }
    }
    EXPECT_EQ(inputRows() - rowsBefore, c.newInputRows);
    c.check();
  }
}

// The memory itself: a message being processed holds back the same one from another
// connection until its answer is known; a forgotten (not accepted) message goes to the
// one waiting; the oldest answers go first.
TEST(HL7AnswerMemory, ASecondArrivalWaitsForTheFirstsAnswerAndTheOldestGoFirst) {
  THL7AnswerMemory memory(2);
  std::string answer;
  ASSERT_FALSE(memory.Begin("a", answer));
  std::atomic<int> stage{0};
  std::string second;
  std::thread waiting([&] {
    stage = 1;
    const bool remembered = memory.Begin("a", second);
    stage = remembered ? 2 : 3;
    if (!remembered) memory.Finish("a", "");
  });
  while (stage.load() == 0) std::this_thread::yield();
  // Still processing: the second arrival waits, it neither answers nor processes.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(stage.load(), 1);
  memory.Finish("a", "ACK-a");
  waiting.join();
  EXPECT_EQ(stage.load(), 2);
  EXPECT_EQ(second, "ACK-a");

  // Not accepted: the waiting arrival gets to process it itself.
  ASSERT_FALSE(memory.Begin("b", answer));
  stage = 0;
  std::thread retried([&] {
    stage = 1;
    stage = memory.Begin("b", second) ? 2 : 3;
    memory.Finish("b", "ACK-b");
  });
  while (stage.load() == 0) std::this_thread::yield();
  memory.Finish("b", "");
  retried.join();
  EXPECT_EQ(stage.load(), 3);
  ASSERT_TRUE(memory.Begin("b", answer));
  EXPECT_EQ(answer, "ACK-b");

  // Two kept: a third answer pushes out the oldest ("a").
  ASSERT_FALSE(memory.Begin("c", answer));
  memory.Finish("c", "ACK-c");
  EXPECT_TRUE(memory.Begin("c", answer));
  EXPECT_TRUE(memory.Begin("b", answer));
  EXPECT_FALSE(memory.Begin("a", answer));
  memory.Finish("a", "");
}

// --- reports --------------------------------------------------------------------------------

TEST_F(HL7ControlTest, APDFReportIsStoredAsAValidEncapsulatedPDF) {
  VEXO_REQUIRE_TOOL("mllp_send", "dcm2pdf", "dciodvfy");
  Sender("RIS", "HOSP", {"hl7_writeto"});
  Start();
  const std::string pdf = SamplePDF();
  TAck ack = MllpSendOne(Oru(pdf, "1.2.826.0.1.3680043.2.1143.77"));
  ASSERT_EQ(ack.status, "AA") << ack.text;
  auto instances = db->GetDatasetsOfTable("dicominstan", 10);
  ASSERT_EQ(instances->Count(), 1u);
  auto url = db->SelectDatasets(
      "select se.urlpath||i.filename as url, se.dcm080060 as modality, se.dcm08103e as description from "
      "DICOMINSTAN i inner join DICOMSERIES se on (i.dcm20000E = se.dcm20000E)",
      {}, 10);
  ASSERT_EQ(url->Count(), 1u);
  EXPECT_EQ(url->GetItem(0).FieldByName("modality")->GetAsString(), "DOC");
  EXPECT_EQ(url->GetItem(0).FieldByName("description")->GetAsString(), "Report");
  const std::string path = storage.GetLocalFileName(url->GetItem(0).FieldByName("url")->GetAsString());
  ASSERT_EQ(::access(path.c_str(), R_OK), 0) << path;

  const std::string out = storeDir / "out.pdf";
  auto extract = testkit::RunCommand("dcm2pdf " + testkit::ShellQuote(path) + " " + testkit::ShellQuote(out) + " 2>&1");
  ASSERT_EQ(extract.exitCode, 0) << extract.output;
  EXPECT_EQ(testkit::ReadFile(out), pdf);
  auto verify = testkit::RunCommand("dciodvfy " + testkit::ShellQuote(path) + " 2>&1");
  EXPECT_EQ(verify.output.find("Error"), std::string::npos) << verify.output;

  // A report without a study UID cannot be filed: refused, nothing stored.
  TAck noStudy = MllpSendOne(Oru(pdf, ""));
  EXPECT_EQ(noStudy.status, "AE");
  EXPECT_EQ(noStudy.code, "207");
  EXPECT_EQ(db->GetDatasetsOfTable("dicominstan", 10)->Count(), 1u);

  // Four components are no PDF value.
  TAck four = MllpSendOne(CtlMsh("ORU^R01") + Pid("P88", "Report^Rita") + "OBX|1|ED|PDF||PDF^^Octet-Stream^Base64\n");
  EXPECT_EQ(four.code, "101");
  EXPECT_EQ(four.text, "Unable to find PDF Data.");
  TAck noName = MllpSendOne(Oru(pdf, "1.2.3.4", ""));
  EXPECT_EQ(noName.code, "101");
  EXPECT_EQ(noName.text, "Requiered field \"108\" has no value.");
}

// A report's document is stored whole or not at all: base64 cut short (so that its last
// group of four characters does not close) or holding a stray character, and an OBX-5
// with a second ED repetition beside the first, are refused AE as a second ED OBX is,
// and nothing is stored; the whole document is stored byte for byte.
TEST_F(HL7ControlTest, AReportWhoseDocumentIsNotOneWholeBase64DocumentIsRefused) {
  VEXO_REQUIRE_TOOL("mllp_send");
  Sender("RIS", "HOSP", {"hl7_writeto"});
  Start();
  const std::string pdf = SamplePDF();
  const std::string data = Base64Encode(pdf);
  ASSERT_GT(data.size(), 8u);
  const std::string study = "1.2.826.0.1.3680043.2.1143.142.4";
  auto report = [&](const std::string& observations) {
    return CtlMsh("ORU^R01") + Pid("P88", "Report^Rita") + Segment("OBR", {{1, "1"}, {4, "RPT^Report"}}) + "\n" +
           observations + "ZDS|" + study + "^^Application^DICOM\n";
  };
  auto ed = [](const std::string& value) { return "PDF^Application^Octet-Stream^Base64^" + value; };
  auto obx = [](int n, const std::string& value) {
    return "OBX|" + std::to_string(n) + "|ED|PDF^Report||" + value + "||||||F\n";
  };
  struct TCase {
    const char* what;
    std::string observations;
  };
  const TCase cases[] = {
      {"base64 without its last 3 characters", obx(1, ed(data.substr(0, data.size() - 3)))},
      {"base64 without its last character", obx(1, ed(data.substr(0, data.size() - 1)))},
      {"a stray character in the base64", obx(1, ed(data.substr(0, 8) + "*" + data.substr(8)))},
      {"two ED repetitions in OBX-5", obx(1, ed(data) + "~" + ed(data))},
      {"two ED OBX segments", obx(1, ed(data)) + obx(2, ed(data))},
  };
  for (const TCase& c : cases) {
    TAck ack = MllpSendOne(report(c.observations));
    EXPECT_EQ(ack.status, "AE") << c.what << ": " << ack.text;
    EXPECT_EQ(ack.code, "207") << c.what;
    EXPECT_EQ(db->GetDatasetsOfTable("dicominstan", 10)->Count(), 0u) << c.what;
  }
  TAck whole = MllpSendOne(report(obx(1, ed(data))));
  ASSERT_EQ(whole.status, "AA") << whole.text;
  auto url = db->SelectDatasets(
      "select se.urlpath||i.filename from DICOMINSTAN i inner join DICOMSERIES se on (i.dcm20000E = se.dcm20000E)", {},
      10);
  ASSERT_EQ(url->Count(), 1u);
  EXPECT_NE(testkit::ReadFile(storage.GetLocalFileName(url->GetItem(0).GetItem(0).GetAsString())).find(pdf),
            std::string::npos);
}

// A report for a stored study is filed into that study, under the study's patient,
// whatever its PID names (an unknown Patient ID, or the study's own with an issuer the
// images lack), and carries the study's patient and study attributes, not the
// message's nor those of its arrival. One whose PID is another stored patient's is
// refused, naming both patients, and nothing is stored.
TEST_F(HL7ControlTest, AReportForAStoredStudyIsFiledIntoItWithTheStudysAttributes) {
  VEXO_REQUIRE_TOOL("mllp_send");
  const std::string study = "1.2.826.0.1.3680043.2.1143.136.1";
  auto store = [&](const std::string& patientID, const std::string& name, const std::string& uid) {
    TFileDicomDataset ds;
    auto put = [&](uint32_t tag, const std::string& v) { ds.AddNewElement(tag)->AddString(v); };
    put(tagSOPClassUID, "1.2.840.10008.5.1.4.1.1.2");
    put(tagSOPInstanceUID, uid + ".1.1");
    put(tagPatientName, name);
    put(tagPatientID, patientID);
    put(tagPatientSex, "F");
    ds.AddNewElement(tagPatientBirthDate)->AddDateTime(EncodeDate(1970, 3, 4));
    put(tagStudyInstanceUID, uid);
    put(tagSeriesInstanceUID, uid + ".1");
    put(tagModality, "CT");
    ds.AddNewElement(tagStudyDate)->AddDateTime(EncodeDate(2024, 1, 2));
    ds.AddNewElement(tagStudyTime)->AddDateTime(EncodeTime(10, 15, 0, 0));
    put(tagAccessionNumber, "ACC136");
    put(tagStudyID, "S136");
    put(tagReferringPhysicianName, "Ref^Rudi");
    TMemoryStream file;
    ds.SaveToStreamAs(file, "1.2.840.10008.5.1.4.1.1.2", uid + ".1.1", TExplicitVRLittleEndian);
    file.SetPosition(0);
    TSaveDicomData saver(*db, storage);
    ASSERT_EQ(saver.SaveDicomFileData(file, "MODALITY"), DSSuccess);
  };
  store("P1", "Doe^Jane", study);
  store("P3", "Other^Otto", "1.2.826.0.1.3680043.2.1143.136.3");
  Sender("RIS", "HOSP", {"hl7_writeto"});
  Start();
  auto studyRows = [&] { return Rows("study", "dcm20000D", study); };

  struct TCase {
    const char* what;
    std::string patientID;
    bool filed;
  };
  const std::vector<TCase> cases = {
      {"an unknown Patient ID", "P2", true},
      {"the study's Patient ID with an issuer", "P1", true},
      {"another stored patient's Patient ID", "P3", false},
  };
  size_t reports = 0;
  for (const TCase& c : cases) {
    TAck ack = MllpSendOne(Oru(SamplePDF(), study, "Report^Rita", c.patientID));
    if (!c.filed) {
      EXPECT_EQ(ack.status, "AE") << c.what;
      EXPECT_EQ(ack.code, "205") << c.what;
      for (const char* named : {"\"P1\" (Doe^Jane)", "\"P3^^^HOSP\" (Report^Rita)", study.c_str()})
        EXPECT_NE(ack.text.find(named), std::string::npos) << c.what << ": " << ack.text;
      EXPECT_EQ(Rows("dicomseries", "dcm080060", "DOC"), reports) << c.what;
      continue;
    }
    ASSERT_EQ(ack.status, "AA") << c.what << ": " << ack.text;
    ++reports;
    EXPECT_EQ(studyRows(), 1u) << c.what;
    EXPECT_EQ(db->GetDatasetsOfTable("patients", 10)->Count(), 2u) << c.what;
    auto url = db->SelectDatasets(
        "select se.urlpath||i.filename as url, st.serverpatid from DICOMINSTAN i inner join DICOMSERIES se on "
        "(i.dcm20000E = se.dcm20000E) inner join STUDY st on (st.dcm20000D = se.dcm20000D) where "
        "se.dcm080060 = 'DOC' order by i.id",
        {}, 10);
    ASSERT_EQ(url->Count(), reports) << c.what;
    TFileStream in(::open(storage.GetLocalFileName(url->GetItem(reports - 1).GetItem(0).GetAsString()).c_str(),
                          O_RDONLY));
    TFileDicomDataset report;
    report.LoadFromStream(in, false);
    auto value = [&](uint32_t tag) {
      TDataElement* e = report.FindElement(tag);
      return e != nullptr && e->GetCount() > 0 ? Trim(e->GetAsString(0)) : std::string("<none>");
    };
    EXPECT_EQ(value(tagPatientID), "P1") << c.what;
    EXPECT_EQ(value(tagIssuerOfPatientID), "<none>") << c.what;
    EXPECT_EQ(value(tagPatientName), "Doe^Jane") << c.what;
    EXPECT_EQ(value(tagPatientSex), "F") << c.what;
    EXPECT_EQ(value(tagPatientBirthDate), "1970-03-04") << c.what;
    EXPECT_EQ(value(tagStudyDate), "2024-01-02") << c.what;
    EXPECT_EQ(value(tagStudyTime).substr(0, 8), "10:15:00") << c.what;
    EXPECT_EQ(value(tagAccessionNumber), "ACC136") << c.what;
    EXPECT_EQ(value(tagStudyID), "S136") << c.what;
    EXPECT_EQ(value(tagReferringPhysicianName), "Ref^Rudi") << c.what;
  }
  EXPECT_EQ(reports, 2u);
}

// A merge (A40) or a cancel (A11) of a patient that comes while a store of a new study of
// that patient has found the patient and not yet written the study (its write held at a
// gate until the message either waits for the patients or is done): the store is
// answered Success and its study stays with a patient. The merge takes the study to the
// surviving patient; the cancel is refused, the patient having a study now. A study-level
// find by the Study UID finds each study with its patient, also in the database opened
// anew (a restart), where an object of the merged Patient ID then joins the merged study.
TEST_F(HL7ControlTest, AMergeOrCancelDuringAStoreOfANewStudyLeavesNoStudyWithoutItsPatient) {
  auto peers = std::make_unique<dbtest::TGatedPeers>();
  dbtest::TGatedPeers& gate = *peers;
  db.reset();
  db = dbtest::OpenFacade(archive.fresh.path, TClock::System(), std::move(peers));
  control->SetDBInterface(db.get());
  AccessLog().SetDatabase(db.get());
  TSessionInfo session;
  session.UserID = "RIS";
  session.AddRight(kHL7WriteRight);
  // "AA" or the message's error text, handled as the listener hands it on.
  auto handle = [&](const std::string& text) {
    std::string error;
    return control->HandleADTMessage(*ReadHL7(text), session, error) == mecMessageAccepted ? std::string("AA")
                                                                                           : error;
  };
  // An image of the study for the patient (issuer HOSP, as admitted), saved as a C-STORE is.
  auto store = [&](const std::string& patientID, const std::string& study, const std::string& series) {
    TFileDicomDataset ds;
    auto put = [&](uint32_t tag, const std::string& v) { ds.AddNewElement(tag)->AddString(v); };
    const std::string sop = series + ".1";
    put(tagSOPClassUID, "1.2.840.10008.5.1.4.1.1.2");
    put(tagSOPInstanceUID, sop);
    put(tagPatientName, "Raced^Ron");
    put(tagPatientID, patientID);
    put(tagIssuerOfPatientID, "HOSP");
    put(tagStudyInstanceUID, study);
    put(tagSeriesInstanceUID, series);
    put(tagModality, "CT");
    TMemoryStream file;
    ds.SaveToStreamAs(file, "1.2.840.10008.5.1.4.1.1.2", sop, TExplicitVRLittleEndian);
    file.SetPosition(0);
    TSaveDicomData saver(*db, storage);
    saver.SetServerAETitle("VEXO");
    saver.SetCalculateFileHash(true);
    saver.SetAccessLog("", "127.0.0.1", "dicom", "store");
    saver.SetLockWait(std::chrono::milliseconds(TSaveDicomData::kSenderLockWaitMs));
    return saver.SaveDicomFileData(file, "MODALITY");
  };
  auto orphans = [&] {
    return db
        ->SelectDatasets("select count(*) from study s where not exists (select 1 from patients p where p.id = "
                         "s.serverpatid)",
                         {}, 1)
        ->GetItem(0)
        .GetItem(0)
        .GetAsInteger();
  };
  // The Patient IDs a study-level find by the Study UID answers (as C-FIND and QIDO find).
  auto found = [&](const std::string& study) {
    TDicomDataset id;
    id.AddNewElement(tagSpecificCharacterSet)->AddString("ISO_IR 192");
    id.AddNewElement(tagStudyInstanceUID)->AddString(study);
    id.AddNewElement(tagPatientID);
    TFacadeDicomQueryDB queries(*db);
    TDicomDBQuery query;
    auto answers = query.FindDicom(queries, id, 0, qrlStudy, "VEXO", "", {}, true, kDicomQueryRowCap);
    std::string ids;
    for (int i = 0; i < answers->GetCount(); ++i) {
      TDataElement* e = answers->GetItem(i)->FindElement(tagPatientID);
      ids += (ids.empty() ? "" : ",") + (e && e->GetCount() ? e->GetAsString(0) : std::string("<none>"));
    }
    return ids;
  };

  struct TCase {
    const char* what;
    std::vector<std::string> admissions;
    std::string storedID, study, message, answer, studyPatientID;
  };
  const std::vector<TCase> cases = {
      {"A40 merging the storing patient into another",
       {Adt("A01", "PRI", "Prior^Pia", "VP1"), Adt("A01", "SUR", "Survivor^Sam", "VS1")},
       "PRI",
       "1.2.826.0.1.3680043.2.1143.141.40",
       Adt("A40", "SUR", "Survivor^Sam", "VS1", "MRG|PRI^^^HOSP\n"),
       "AA",
       "SUR"},
      {"A11 cancelling the storing patient's admission",
       {Adt("A01", "CAN", "Cancel^Cid", "VC1")},
       "CAN",
       "1.2.826.0.1.3680043.2.1143.141.11",
       Adt("A11", "CAN", "Cancel^Cid", "VC1"),
       "Additional information already available for patient: \"Cancel^Cid\".",
       "CAN"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& admission : c.admissions) ASSERT_EQ(handle(admission), "AA");
    TDimseStatus stored = DSFailureOutOfResources;
    std::string answer;
    dbtest::RunHeldAtOnce(
        gate, db->PatientLock(),
        [&] {
          TCancelScope request(std::make_shared<TRequestCancel>());  // the store's write waits at the gate
          stored = store(c.storedID, c.study, c.study + ".1");
        },
        [&] { answer = handle(c.message); });
    EXPECT_EQ(stored, DSSuccess);
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(orphans(), 0);
    EXPECT_EQ(found(c.study), c.studyPatientID);
  }

  db.reset();  // a restart: the database opened anew
  db = dbtest::OpenFacade(archive.fresh.path);
  AccessLog().SetDatabase(db.get());
  EXPECT_EQ(orphans(), 0);
  for (const TCase& c : cases) EXPECT_EQ(found(c.study), c.studyPatientID) << c.what;
  // An object of the merged Patient ID joins the study it brought along.
  EXPECT_EQ(store("PRI", cases[0].study, cases[0].study + ".2"), DSSuccess);
  EXPECT_EQ(Rows("dicominstan", "dcm20000E", cases[0].study + ".2"), 1u);
  EXPECT_EQ(found(cases[0].study), "SUR");
}

}  // namespace
}  // namespace vexo
