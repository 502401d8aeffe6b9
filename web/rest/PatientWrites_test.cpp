// A patient written through the REST services is written whole: its row and its
// identifier map together, or neither. Each write runs once while the database
// refuses the last row it writes (a constraint added for the run) and must then
// fail and leave the database as it was, and once without the refusal, when it must
// write everything. A create never makes a second patient of an identifier the map
// has already, and an update never gives a patient another patient's identifier (below).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "base/RequestCancel.h"
#include "base/StorageControler.h"
#include "db/DBInterface.h"
#include "db/DatasetDBMap.h"
#include "db/RowRecord.h"
#include "dicom/DicomDataset.h"
#include "dicom/DicomTags.h"
#include "dicom/FileDicomDataset.h"
#include "dicom/HugeStream.h"
#include "dicom/Stream.h"
#include "dicom/Uid.h"
#include "session/SessionInfo.h"
#include "storage/SaveDicomData.h"
#include "testkit/db/DicomQueryTestSupport.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/db/GatedPeers.h"
#include "testkit/rest/RESTServiceFixture.h"
#include "testkit/storage/DiskStore.h"
#include "testkit/storage/JobArchive.h"
#include "testkit/TestKit.h"
#include "web/HttpBody.h"
#include "web/HttpHeaders.h"
#include "web/rest/RESTJSONComunication.h"
#include "web/rest/RESTXMLComunication.h"
#include "web/rest/RisREST.h"

namespace vexo {
namespace {

using resttest::PutBodyOf;

// The RIS service with its patients table open to deletes as well: no service offers
// them, but the table function serves a delete wherever a table allows it.
class TPatientWriteService : public TRisRESTHtmlObject {
 public:
  TPatientWriteService() {
    RegisterTable("patients", roGET | roINSERT | roUPDATE | roDELETE, "id", {"dcm100010", "dcm100020"});
  }
};

// The patient fields a request sends.
struct TPatientFields {
  std::string name, id, otherID, issuer;
};

class RESTPatientWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = dbtest::OpenFacade(fresh.path);
    session.UserID = "U1";
    for (const char* r : {"ris_readfrom", "ris_writeto", "ris_delete"}) session.AddRight(r);
  }
  // Changes the database's structure, with the facade closed (it keeps its tables in use).
  void Alter(const std::string& sql) {
    db.reset();
    EXPECT_EQ(fresh.Isql(sql + "COMMIT;\n"), "") << sql;
    db = dbtest::OpenFacade(fresh.path);
  }

  // function "db": the table function on path "patients[/<path>]" with a JSON body (an
  // XML body in the XML branch); else the record function "patients" with the fields as
  // a DICOM body. The answer comes in the branch's media type.
  std::pair<int, std::string> Call(const std::string& function, const std::string& method, const std::string& path,
                                   const TPatientFields& fields, bool inXML = false) {
    std::string servicePath, contentType, bytes;
    if (function == "db" && inXML) {
      servicePath = "patients" + (path.empty() ? "" : "/" + path);
      contentType = "text/xml";
      auto value = [](const char* column, const std::string& v) {
        return "<" + std::string(column) + "><v>" + v + "</v></" + column + ">";
      };
      bytes = "<dataset>" + (method == "PUT" ? value("id", path) : std::string()) + value("dcm100010", fields.name) +
              value("dcm100020", fields.id) + (fields.issuer.empty() ? "" : value("dcm100021", fields.issuer)) +
              (fields.otherID.empty() ? "" : value("dcm101000", fields.otherID)) + "</dataset>";
    } else if (function == "db") {
      servicePath = "patients" + (path.empty() ? "" : "/" + path);
      contentType = "application/json";
      bytes = "{\"dataset\": {" + (method == "PUT" ? "\"id\": \"" + path + "\", " : std::string()) +
              "\"dcm100010\": \"" + fields.name + "\", \"dcm100020\": \"" + fields.id + "\"" +
              (fields.issuer.empty() ? "" : ", \"dcm100021\": \"" + fields.issuer + "\"") +
              (fields.otherID.empty() ? "" : ", \"dcm101000\": [\"" + fields.otherID + "\"]") + "}}";
    } else {
      servicePath = path;
      contentType = "application/dicom";
      TFileDicomDataset ds;
      dbtest::SetText(ds, tagPatientName, fields.name);
      dbtest::SetText(ds, tagPatientID, fields.id);
      if (!fields.issuer.empty()) dbtest::SetText(ds, tagIssuerOfPatientID, fields.issuer);
      if (!fields.otherID.empty()) dbtest::SetText(ds, 0x00101000, fields.otherID);
      ds.SOPClassUID = "1.2.840.10008.5.1.4.1.1.7";
      ds.SOPInstanceUID = CreateDicomUID();
      ds.SetTransferSyntax(TExplicitVRLittleEndian);
      TMemoryStream stream;
      ds.SaveToStream(stream);
      bytes.assign(reinterpret_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.GetSize()));
    }
    return Send(function, method, servicePath, contentType, method == "DELETE" ? std::string() : bytes, inXML);
  }

  // One request with the body as it is, in the media type given; the answer in the
  // branch's media type.
  std::pair<int, std::string> Send(const std::string& function, const std::string& method, const std::string& path,
                                   const std::string& contentType, const std::string& bytes, bool inXML = false) {
    TPatientWriteService service;
    service.SetComunication(inXML ? static_cast<TRESTComunication*>(&xml) : &json);
    service.SetBranchContentType(inXML ? "text/xml" : "application/json");
    service.DB = db.get();
    service.SetSession(&session);
    service.Method = method;
    service.Path = path;
    TRequestHeader header;
    header.ContentType = contentType;
    if (contentType == "text/xml") header.Charset = "utf-8";
    THugeStream body(1 << 20);
    body.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    service.RequestHeader = &header;
    service.RequestBody = &body;
    THttpParams none;
    service.Params = &none;
    EXPECT_EQ(service.CallFunctionAndSetResultType(function), heNone) << function << " " << method;
    return {HttpStatusCode(service.HttpStatus), service.ResultString};
  }

  // The database again, behind peers that can hold a request's write; the gate.
  dbtest::TGatedPeers& ReopenBehindGate() {
    db.reset();
    auto peers = std::make_unique<dbtest::TGatedPeers>();
    dbtest::TGatedPeers& gate = *peers;
    db = dbtest::OpenFacade(fresh.path, TClock::System(), std::move(peers));
    return gate;
  }

  // The patients whose identifier starts with prefix and the map rows of such
  // identifiers, as sorted lines: "PATIENT <name> <id>" and "MAP <patient id> <name of
  // the patient it names, ? for none>".
  std::string Patients(const std::string& prefix) {
    std::vector<std::string> lines;
    auto patients =
        db->SelectDatasets("select dcm100010, dcm100020 from patients where dcm100020 starting with :0", {prefix}, 100);
    for (size_t i = 0; i < patients->Count(); ++i)
      lines.push_back("PATIENT " + RowFieldText(patients->GetItem(i), "dcm100010") + " " +
                      RowFieldText(patients->GetItem(i), "dcm100020"));
    auto maps = db->SelectDatasets(
        "select m.dicomhl7patientid, p.dcm100010 from patientidmap m left join patients p on p.id = m.serverpatid "
        "where m.dicomhl7patientid starting with :0",
        {prefix}, 100);
    for (size_t i = 0; i < maps->Count(); ++i) {
      const std::string owner = RowFieldText(maps->GetItem(i), "dcm100010");
      lines.push_back("MAP " + RowFieldText(maps->GetItem(i), "dicomhl7patientid") + " " +
                      (owner.empty() ? "?" : owner));
    }
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
  }

  dbtest::TFreshDatabase fresh;
  std::unique_ptr<TDBInterface> db;
  TSessionInfo session;
  TRESTJSONComunication json;
  TRESTXMLComunication xml;
};

TEST_F(RESTPatientWriteTest, APatientIsWrittenWithItsIdentifierMapOrNotAtAll) {
  // Each case's patient identifiers start with a prefix of its own.
  struct Case {
    const char* function;
    const char* method;
    bool stored;   // a patient is written first (through the table function); the path names it
    int success;
    bool deletes;  // after the write, the patient and its map are gone
    std::string prefix, path, before;
  } cases[] = {
      {"db", "POST", false, 201, false},  {"patients", "POST", false, 201, false},
      {"db", "PUT", true, 200, false},    {"patients", "PUT", true, 200, false},
      {"db", "DELETE", true, 200, true},
  };
  auto request = [](const Case& c) { return TPatientFields{"Whole^Wanda", c.prefix + "WP1", c.prefix + "REFUSED"}; };
  auto call = [&](const Case& c) { return Call(c.function, c.method, c.path, request(c)); };
  int n = 0;
  for (auto& c : cases) {
    c.prefix = "C" + std::to_string(n++) + "-";
    if (!c.stored) continue;
    auto made = Call("db", "POST", "", {"Seed^Sam", c.prefix + "WP1", c.deletes ? c.prefix + "OLD1" : ""});
    ASSERT_EQ(made.first, 201) << made.second;
    c.path = db->GetDatasetByField("patients", "dcm100020", c.prefix + "WP1")->GetItem(0).GetAsString();
  }
  for (auto& c : cases) c.before = Patients(c.prefix);

  // A patient's map rows are written after its row, and a delete writes a tombstone
  // after each row it deletes: refusing a map row, or the tombstone of one, refuses
  // the last row each write makes. Nothing of it may stay.
  Alter("ALTER TABLE PATIENTIDMAP ADD CONSTRAINT PM_TEST_REFUSED CHECK (DICOMHL7PATIENTID NOT LIKE '%REFUSED');\n"
        "ALTER TABLE SYS_REP_DELETE ADD CONSTRAINT RD_TEST_REFUSED CHECK (DELTABLE <> 'PATIENTIDMAP');\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.function) + " " + c.method);
    auto refused = call(c);
    EXPECT_EQ(refused.first, 500) << refused.second;
    EXPECT_EQ(Patients(c.prefix), c.before);
  }

  // The same writes without the refusals write everything.
  Alter("ALTER TABLE PATIENTIDMAP DROP CONSTRAINT PM_TEST_REFUSED;\n"
        "ALTER TABLE SYS_REP_DELETE DROP CONSTRAINT RD_TEST_REFUSED;\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.function) + " " + c.method);
    auto written = call(c);
    EXPECT_EQ(written.first, c.success) << written.second;
    const std::string& p = c.prefix;
    const std::string whole =
        "MAP " + p + "REFUSED Whole^Wanda\nMAP " + p + "WP1 Whole^Wanda\nPATIENT Whole^Wanda " + p + "WP1\n";
    EXPECT_EQ(Patients(p), c.deletes ? "" : whole);
  }
}


// ---------------------------------------------------------------- creates of a known Patient ID
//
// A create of a patient one of whose identifiers the map has already (from a create, or
// from a stored study) is refused with 409 naming the identifier, and nothing is
// written; both functions, and both answer a new identifier as before. Identifiers are
// compared as a stored object's are when it looks for its patient: with the issuer, so
// an identifier without one is another identifier.

// Stores one CT object of the patient through the real saver (its patient, study,
// series, instance and identifier map).
void StoreStudyOf(TDBInterface& db, const std::string& root, const std::string& patientID, const std::string& uid) {
  TStorageControler storage;
  storagetest::AddDiskStore(storage, root);
  storagetest::TJobObject object;
  object.patientID = patientID;
  object.patientName = "Stored^Sue";
  object.study = uid;
  object.series = uid + ".1";
  object.sop = uid + ".1.1";
  TMemoryStream file;
  storagetest::WriteJobObject(object, file);
  file.Seek(0, soBeginning);
  TSaveDicomData saver(db, storage);
  saver.SetServerAETitle("VEXO");
  ASSERT_EQ(saver.SaveDicomFileData(file, "MODALITY"), DSSuccess);
}

TEST_F(RESTPatientWriteTest, ACreateOfAPatientIDTheMapHasIsRefusedWith409AndWritesNothing) {
  testkit::TTempDir store;
  struct Case {
    const char* what;
    TPatientFields earlier;  // created first through the table function ("" id: stored by a C-STORE)
    TPatientFields posted;
    int status;
  } cases[] = {
      {"the same Patient ID", {"First^Fay", "K1"}, {"Second^Sam", "K1"}, 409},
      {"the Patient ID of an earlier Other Patient ID", {"First^Fay", "K2", "K2-OTHER"}, {"Second^Sam", "K2-OTHER"}, 409},
      {"an Other Patient ID that is mapped", {"First^Fay", "K3"}, {"Second^Sam", "K3-NEW", "K3"}, 409},
      {"the same Patient ID and issuer", {"First^Fay", "K4", "", "HOSP"}, {"Second^Sam", "K4", "", "HOSP"}, 409},
      {"the Patient ID without the issuer it is mapped with", {"First^Fay", "K5", "", "HOSP"}, {"Second^Sam", "K5"}, 201},
      {"a Patient ID that a stored study brought", {"", "K6"}, {"Second^Sam", "K6"}, 409},
      {"a new Patient ID", {"First^Fay", "K7"}, {"Second^Sam", "K7-NEW"}, 201},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (const char* function : {"db", "patients"}) {
      SCOPED_TRACE(std::string(c.what) + ", function " + function);
      // Each run has identifiers of its own: the case's with a prefix.
      const std::string prefix = "R" + std::to_string(n++) + "-";
      auto prefixed = [&](TPatientFields f) {
        if (!f.id.empty()) f.id = prefix + f.id;
        if (!f.otherID.empty()) f.otherID = prefix + f.otherID;
        return f;
      };
      const TPatientFields earlier = prefixed(c.earlier), posted = prefixed(c.posted);
      if (earlier.name.empty()) {
        StoreStudyOf(*db, store / "store", earlier.id, "1.2.826.0.1.3680043.2.1143.77." + std::to_string(n));
      } else {
        auto made = Call("db", "POST", "", earlier);
        ASSERT_EQ(made.first, 201) << made.second;
      }
      const std::string before = Patients(prefix);
      auto answer = Call(function, "POST", "", posted);
      EXPECT_EQ(answer.first, c.status) << answer.second;
      if (c.status == 409) {
        EXPECT_NE(answer.second.find("\"stat\" : \"fail\""), std::string::npos) << answer.second;
        EXPECT_NE(answer.second.find("\"code\" : 13"), std::string::npos) << answer.second;
        // The answer names the identifier that is mapped already.
        const std::string mapped = posted.id == earlier.id || posted.id == earlier.otherID ? posted.id : posted.otherID;
        EXPECT_NE(answer.second.find("Patient ID \\\"" + mapped + "\\\""), std::string::npos) << answer.second;
        EXPECT_EQ(Patients(prefix), before);
      } else {
        EXPECT_EQ(db->SelectDatasets("select id from patients where dcm100020 = :0", {posted.id}, 10)->Count(),
                  (posted.id == earlier.id ? 2u : 1u));
      }
    }
  }
}

// Two creates of one new Patient ID at once: the second one's look-up comes while the
// first one, past its own look-up, is about to write. One of them is answered 201, the
// other 409, and the Patient ID has one patient.
TEST_F(RESTPatientWriteTest, TwoCreatesOfOneNewPatientIDAtOnceMakeOnePatient) {
  dbtest::TGatedPeers& gate = ReopenBehindGate();
  int n = 0;
  for (const char* function : {"db", "patients"}) {
    SCOPED_TRACE(function);
    const std::string id = "TWICE-" + std::to_string(n++);
    std::pair<int, std::string> first, second;
    // Each create runs as a request of its own, as a web worker runs it.
    auto create = [&](std::pair<int, std::string>& answer, const std::string& name) {
      TCancelScope request(std::make_shared<TRequestCancel>());
      answer = Call(function, "POST", "", {name, id});
    };
    dbtest::RunHeldAtOnce(gate, db->PatientLock(), [&] { create(first, "First^Fay"); },
                          [&] { create(second, "Second^Sam"); });
    std::multiset<int> statuses = {first.first, second.first};
    EXPECT_EQ(statuses, (std::multiset<int>{201, 409})) << first.second << "\n" << second.second;
    EXPECT_EQ(db->SelectDatasets("select id from patients where dcm100020 = :0", {id}, 10)->Count(), 1u);
    EXPECT_EQ(db->SelectDatasets("select id from patientidmap where dicomhl7patientid = :0", {id}, 10)->Count(), 1u);
  }
}

// ---------------------------------------------------------------- updates to another patient's identifier
//
// An update gives a patient no identifier (Patient ID with its issuer, or an Other
// Patient ID) that the map gives to another patient: in both branches and both
// functions it is refused with 409 naming the identifier, as a create is, and nothing
// is written. The patient's own identifiers, a new one, the same one without the issuer
// it is mapped with, and one that older data maps to both patients already pass.

// The failure code 13 and a text with double quotes as the branch encodes them.
std::string DuplicatedCodeIn(bool inXML) { return inXML ? "code=\"13\"" : "\"code\" : 13"; }
std::string QuotedIn(bool inXML, const std::string& text) {
  std::string encoded;
  for (char c : text) encoded += c == '"' ? (inXML ? "&quot;" : "\\\"") : std::string(1, c);
  return encoded;
}

TEST_F(RESTPatientWriteTest, AnUpdateThatGivesAPatientAnotherPatientsIdentifierIsRefusedWith409) {
  struct Case {
    const char* what;
    TPatientFields holder;  // another patient, created first
    TPatientFields stored;  // the patient the update changes, created second
    TPatientFields sent;    // the update
    TDICOMPatID refused;    // the identifier the 409 names; none when the update passes
    bool sharedBefore = false;  // older data maps the sent Other Patient ID to the stored patient too
  } cases[] = {
      {"another patient's Patient ID", {"Holder^Hal", "U1"}, {"Own^Oda", "U1-OWN"}, {"Sent^Sid", "U1"},
       {"U1", ""}},
      {"another patient's Patient ID as Other Patient ID", {"Holder^Hal", "U2"}, {"Own^Oda", "U2-OWN"},
       {"Sent^Sid", "U2-OWN", "U2"}, {"U2", ""}},
      {"another patient's Other Patient ID as Patient ID", {"Holder^Hal", "U3", "U3-OTHER"}, {"Own^Oda", "U3-OWN"},
       {"Sent^Sid", "U3-OTHER"}, {"U3-OTHER", ""}},
      {"another patient's Patient ID with its issuer", {"Holder^Hal", "U4", "", "HOSP"}, {"Own^Oda", "U4-OWN", "", "HOSP"},
       {"Sent^Sid", "U4", "", "HOSP"}, {"U4", "HOSP"}},
      {"the Patient ID without the issuer it is mapped with", {"Holder^Hal", "U5", "", "HOSP"}, {"Own^Oda", "U5-OWN"},
       {"Sent^Sid", "U5"}, {}},
      {"its own identifiers", {"Holder^Hal", "U6"}, {"Own^Oda", "U6-OWN", "U6-OWN2"}, {"Sent^Sid", "U6-OWN", "U6-OWN2"},
       {}},
      {"a new identifier", {"Holder^Hal", "U7"}, {"Own^Oda", "U7-OWN"}, {"Sent^Sid", "U7-OWN", "U7-NEW"}, {}},
      {"an identifier older data maps to both", {"Holder^Hal", "U8"}, {"Own^Oda", "U8-OWN"},
       {"Sent^Sid", "U8-OWN", "U8"}, {}, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (bool inXML : {false, true}) {
      for (const char* function : {"db", "patients"}) {
        SCOPED_TRACE(std::string(c.what) + (inXML ? ", XML, " : ", JSON, ") + function);
        const std::string prefix = "V" + std::to_string(n++) + "-";
        auto prefixed = [&](TPatientFields f) {
          if (!f.id.empty()) f.id = prefix + f.id;
          if (!f.otherID.empty()) f.otherID = prefix + f.otherID;
          return f;
        };
        const TPatientFields holder = prefixed(c.holder), stored = prefixed(c.stored), sent = prefixed(c.sent);
        ASSERT_EQ(Call("db", "POST", "", holder).first, 201);
        ASSERT_EQ(Call("db", "POST", "", stored).first, 201);
        const std::string id = db->GetDatasetByField("patients", "dcm100020", stored.id)->GetItem(0).GetAsString();
        if (c.sharedBefore) db->AddPatientIDMappings(id, {{sent.otherID, ""}});
        const std::string before = Patients(prefix);

        auto answer = Call(function, "PUT", id, sent, inXML);
        if (c.refused.PatientID.empty()) {
          EXPECT_EQ(answer.first, 200) << answer.second;
          const std::string after = Patients(prefix);
          EXPECT_NE(after.find("PATIENT Sent^Sid " + sent.id + "\n"), std::string::npos) << after;
          for (const std::string& mapped : {sent.id, sent.otherID})
            if (!mapped.empty()) EXPECT_NE(after.find("MAP " + mapped + " Sent^Sid\n"), std::string::npos) << after;
          continue;
        }
        EXPECT_EQ(answer.first, 409) << answer.second;
        const std::string issuer = c.refused.IssuerOfPatientID;
        const std::string named = "Patient ID \"" + prefix + c.refused.PatientID + "\"" +
                                  (issuer.empty() ? "" : " with issuer \"" + issuer + "\"") +
                                  " belongs to a patient already.";
        EXPECT_NE(answer.second.find(DuplicatedCodeIn(inXML)), std::string::npos) << answer.second;
        EXPECT_NE(answer.second.find(QuotedIn(inXML, named)), std::string::npos) << answer.second;
        EXPECT_EQ(Patients(prefix), before);
      }
    }
  }
}

// An update of a patient to a new Patient ID and a create of it at once, each holding its
// write while the other one comes (in both orders, both functions): one is saved, the
// other answered 409, and the Patient ID has one patient.
TEST_F(RESTPatientWriteTest, AnUpdateAndACreateOfOneNewPatientIDAtOnceLeaveItToOnePatient) {
  dbtest::TGatedPeers& gate = ReopenBehindGate();
  int n = 0;
  for (const char* function : {"db", "patients"}) {
    for (bool updateFirst : {true, false}) {
      SCOPED_TRACE(std::string(function) + (updateFirst ? ", the update first" : ", the create first"));
      const std::string id = "RACE-" + std::to_string(n++);
      ASSERT_EQ(Call("db", "POST", "", {"Edited^Ed", id + "-OLD"}).first, 201);
      const std::string edited = db->GetDatasetByField("patients", "dcm100020", id + "-OLD")->GetItem(0).GetAsString();
      std::pair<int, std::string> update, create;
      // Each write runs as a request of its own, as a web worker runs it.
      std::function<void()> updating = [&] {
        TCancelScope request(std::make_shared<TRequestCancel>());
        update = Call(function, "PUT", edited, {"Edited^Ed", id});
      };
      std::function<void()> creating = [&] {
        TCancelScope request(std::make_shared<TRequestCancel>());
        create = Call(function, "POST", "", {"Created^Cy", id});
      };
      dbtest::RunHeldAtOnce(gate, db->PatientLock(), updateFirst ? updating : creating,
                            updateFirst ? creating : updating);
      EXPECT_EQ((std::multiset<int>{update.first, create.first}),
                (std::multiset<int>{updateFirst ? 200 : 201, 409}))
          << update.second << "\n" << create.second;
      EXPECT_EQ(db->SelectDatasets("select id from patients where dcm100020 = :0", {id}, 10)->Count(), 1u);
      EXPECT_EQ(db->SelectDatasets("select serverpatid from patientidmap where dicomhl7patientid = :0", {id}, 10)->Count(),
                1u);
    }
  }
}

// ---------------------------------------------------------------- PUT of what GET gave
//
// A client reads a patient, changes what it wants and writes the data set back: a PUT
// of the data set that GET gave changes nothing, however often it comes, in both
// branches; a sequence in the body is the sequence the patient keeps, so a client adds
// an item by sending the list with it.

// A patient with an Issuer of Patient ID Qualifiers Sequence of one item and an Other
// Patient IDs Sequence of two, as a DICOM body.
std::string SequencedPatientBody(const std::string& patientID) {
  TFileDicomDataset ds;
  dbtest::SetText(ds, tagPatientName, "Round^Trip");
  dbtest::SetText(ds, tagPatientID, patientID);
  dbtest::SetText(ds, tagIssuerOfPatientID, "HOSP");
  auto* qualifiers = new TDicomDataset();
  dbtest::SetText(*qualifiers, 0x00400032, "1.2.3.4");  // Universal Entity ID
  dbtest::SetText(*qualifiers, 0x00400033, "ISO");      // Universal Entity ID Type
  ds.AddNewElement(tagIssuerOfPatientIDQualifiersSequence)->AddItem(qualifiers);
  TDataElement* others = ds.AddNewElement(tagOtherPatientIDsSequence);
  for (const char* suffix : {"-A", "-B"}) {
    auto* item = new TDicomDataset();
    dbtest::SetText(*item, tagPatientID, patientID + suffix);
    dbtest::SetText(*item, tagIssuerOfPatientID, std::string("ISS") + suffix);
    others->AddItem(item);
  }
  ds.SOPClassUID = "1.2.840.10008.5.1.4.1.1.7";
  ds.SOPInstanceUID = CreateDicomUID();
  ds.SetTransferSyntax(TExplicitVRLittleEndian);
  TMemoryStream stream;
  ds.SaveToStream(stream);
  return std::string(reinterpret_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.GetSize()));
}

class RESTPatientRoundTripTest : public RESTPatientWriteTest {
 protected:
  // A patient made by a DICOM create; its row ID.
  std::string MakeSequencedPatient(const std::string& patientID) {
    auto made = Send("patients", "POST", "", "application/dicom", SequencedPatientBody(patientID));
    EXPECT_EQ(made.first, 201) << made.second;
    auto row = db->GetDatasetByField("patients", "dcm100020", patientID);
    return row ? row->GetItem(0).GetAsString() : std::string();
  }
  std::pair<int, std::string> Get(const std::string& id, bool inXML) {
    return Send("db", "GET", "patients/" + id, "", "", inXML);
  }
  std::pair<int, std::string> Put(const std::string& id, const std::string& body, bool inXML) {
    return Send("db", "PUT", "patients/" + id, inXML ? "text/xml" : "application/json", body, inXML);
  }
  // The stored data set, as its bytes.
  std::string StoredBytes(const std::string& id) {
    auto row = db->GetDatasetByID("patients", id);
    return row ? RowFieldText(*row, "dicomdataset") : std::string();
  }
  // The sequences' item counts and the mapped identifiers, as a line.
  std::string Shape(const std::string& id) {
    auto row = db->GetDatasetByID("patients", id);
    if (!row) return "no patient";
    auto stored = LoadDicomDatasetFromColumn(*row, "dicomdataset");
    if (!stored) return "no data set";
    auto items = [&](uint32_t tag) {
      TDataElement* e = stored->FindElement(tag);
      return std::to_string(e ? e->GetCount() : 0);
    };
    return "qualifiers " + items(tagIssuerOfPatientIDQualifiersSequence) + ", others " +
           items(tagOtherPatientIDsSequence) + ", mapped" + dbtest::MappedPatientIDs(*db, id);
  }
};

TEST_F(RESTPatientRoundTripTest, APutOfTheDatasetThatGetGaveChangesNothing) {
  for (bool inXML : {false, true}) {
    SCOPED_TRACE(inXML ? "XML" : "JSON");
    const std::string pid = inXML ? "RTX" : "RTJ";
    const std::string id = MakeSequencedPatient(pid);
    ASSERT_FALSE(id.empty());
    const std::string shape = "qualifiers 1, others 2, mapped " + pid + "/HOSP " + pid + "-A/ISS-A " + pid + "-B/ISS-B";
    ASSERT_EQ(Shape(id), shape);
    const std::string before = StoredBytes(id);
    for (int round = 1; round <= 3; ++round) {
      SCOPED_TRACE("PUT " + std::to_string(round));
      auto got = Get(id, inXML);
      ASSERT_EQ(got.first, 200) << got.second;
      auto put = Put(id, PutBodyOf(got.second, inXML), inXML);
      EXPECT_EQ(put.first, 200) << put.second;
      EXPECT_EQ(Shape(id), shape);
      EXPECT_TRUE(StoredBytes(id) == before) << "the stored data set changed";
    }
  }
}

TEST_F(RESTPatientRoundTripTest, APutWithOneMoreSequenceItemAddsThatItem) {
  for (bool inXML : {false, true}) {
    SCOPED_TRACE(inXML ? "XML" : "JSON");
    const std::string pid = inXML ? "ADX" : "ADJ";
    const std::string id = MakeSequencedPatient(pid);
    ASSERT_FALSE(id.empty());
    auto got = Get(id, inXML);
    ASSERT_EQ(got.first, 200) << got.second;
    std::string body = PutBodyOf(got.second, inXML);
    // The Other Patient IDs Sequence as GET gave it, with one more item after its own.
    const std::string key = "dcm101002";
    if (inXML) {
      pugi::xml_document doc;
      ASSERT_TRUE(doc.load_string(body.c_str())) << body;
      pugi::xml_node sequence = doc.child("dataset").child(key.c_str());
      ASSERT_TRUE(sequence) << body;
      pugi::xml_node item = sequence.append_child("dataset");
      item.append_child("dcm100020").append_child("v").text().set((pid + "-C").c_str());
      item.append_child("dcm100021").append_child("v").text().set("ISS-C");
      std::ostringstream out;
      doc.child("dataset").print(out, "", pugi::format_raw);
      body = out.str();
    } else {
      auto parsed = nlohmann::json::parse(body);
      ASSERT_TRUE(parsed.at("dataset").contains(key)) << body;
      parsed["dataset"][key].push_back({{"dcm100020", {pid + "-C"}}, {"dcm100021", {"ISS-C"}}});
      body = parsed.dump();
    }
    auto put = Put(id, body, inXML);
    EXPECT_EQ(put.first, 200) << put.second;
    EXPECT_EQ(Shape(id), "qualifiers 1, others 3, mapped " + pid + "/HOSP " + pid + "-A/ISS-A " + pid + "-B/ISS-B " +
                             pid + "-C/ISS-C");
  }
}

}  // namespace
}  // namespace vexo
