// The RIS REST service on a real web instance with curl as the client, beside a
// DICOM control on the same database: records posted as data sets link to their
// patient and make a worklist item that findscu finds; performed steps follow
// their status rules and keep one row per SOP Instance UID whichever service
// creates them.
#include "web/rest/RisREST.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/DateTime.h"
#include "dicom/DicomTags.h"
#include "dicom/FileDicomDataset.h"
#include "dicom/SequenceElement.h"
#include "dicom/Stream.h"
#include "dicom/Uid.h"
#include "testkit/db/DicomQueryTestSupport.h"
#include "testkit/dicomctl/DicomControlPeer.h"
#include "testkit/rest/RESTServiceFixture.h"
#include "web/rest/RESTComunication.h"

namespace vexo {
namespace {

using dbtest::SetText;
using namespace resttest;  // fixture, curl answers and their readers

// Returns the first item of the sequence, adding the sequence and an item where they are missing.
// The data set owns both, so the reference holds only while it lives. A second call gives the same
// item, so a test can add to an item that StepRecord has filled. The tag must be one of a
// sequence: for any other the cast gives nullptr, which the next step dereferences.
TDicomDataset& RisFirstItem(TDicomDataset& ds, uint32_t sequenceTag) {
  auto* seq = dynamic_cast<TSequenceDataElement*>(ds.FindElement(sequenceTag));
  if (seq == nullptr) seq = dynamic_cast<TSequenceDataElement*>(ds.AddNewElement(sequenceTag));
  if (seq->Items.empty()) {
    auto item = std::make_unique<TDicomDataset>();
    item->TopLevel = false;
    seq->Items.push_back(std::move(item));
  }
  return *seq->Items.front();
}

// Fills an MPPS data set with that UID and status.
void FillMPPSStep(TDicomDataset& ds, const std::string& uid, const std::string& status) {
  SetText(ds, tagSOPInstanceUID, uid);
  // An empty status leaves the element out altogether instead of writing it without a value.
  if (!status.empty()) SetText(ds, tagPerformedProcedureStepStatus, status);
  SetText(ds, tagPatientID, "RP1");
  SetText(ds, tagModality, "CT");
}

std::unique_ptr<TFileDicomDataset> MPPSStep(const std::string& uid, const std::string& status) {
  auto ds = std::make_unique<TFileDicomDataset>();
  FillMPPSStep(*ds, uid, status);
  return ds;
}

// Gives the tests one logged-in session and the way from a data set in memory to a curl request:
// File writes it to the work folder, Post and Put send that file as the body. What the service
// stored is read from the database directly (Column), so a wrong write shows even when the answer
// looks right.
class RisRESTTest : public resttest::TRESTServiceFixture {
 protected:
  void SetUp() override {
    resttest::TRESTServiceFixture::SetUp();
    // A failed ASSERT or a skip in the base SetUp only leaves that function, so it is asked for
    // here before the login, which needs the running service.
    if (HasFatalFailure() || IsSkipped()) return;
    writer = LogIn("riswriter", {"ris_writeto", "ris_readfrom"});
  }
  void TearDown() override {
    // The control was built on the fixture's database, so it must be gone before the base class
    // takes that down.
    control.reset();
    resttest::TRESTServiceFixture::TearDown();
  }
  // The data set as a Part 10 file of the work folder.
  std::string File(TFileDicomDataset& ds, const std::string& name = "record.dcm") {
    ds.SOPClassUID = "1.2.840.10008.5.1.4.1.1.7";
    // A new UID for the file on each call. It does not replace the SOP Instance UID element an
    // MPPS carries: the service answers that element's value as the record's id.
    ds.SOPInstanceUID = CreateDicomUID();
    ds.SetTransferSyntax(TExplicitVRLittleEndian);
    TMemoryStream stream;
    ds.SaveToStream(stream);
    // Calls without a name overwrite the same file, so a request must have been sent before the
    // next data set is written. A test that sends from a second thread gives its own name.
    std::string path = work / name;
    // The length is passed along because the binary data contains zero bytes, at which a string
    // built from the pointer alone would end.
    testkit::WriteFile(path, std::string(reinterpret_cast<const char*>(stream.Memory()),
                                         static_cast<size_t>(stream.GetSize())));
    return path;
  }
  TAnswer Post(const std::string& table, TFileDicomDataset& ds) {
    return Send("POST", "rest/json/ris/" + table, writer, File(ds));
  }
  // Takes what MPPSStep and StepRecord return. The parameter owns the data set until the answer is
  // there.
  TAnswer Post(const std::string& table, std::unique_ptr<TFileDicomDataset> ds) { return Post(table, *ds); }
  TAnswer Put(const std::string& path, TFileDicomDataset& ds) {
    return Send("PUT", "rest/json/ris/" + path, writer, File(ds));
  }
  TAnswer Put(const std::string& path, std::unique_ptr<TFileDicomDataset> ds) { return Put(path, *ds); }
  std::string Column(const std::string& table, const std::string& idField, const std::string& key,
                     const std::string& column) {
    auto row = db->GetDatasetByField(table, idField, key);
    TRepDataItem* item = row ? row->FieldByName(column) : nullptr;
    return item != nullptr && item->HasValue ? item->GetAsString() : "<none>";
  }
  // A DICOM control on the same database; MODALITY may write RIS data, FINDSCU read it.
  void StartDicom() {
    // The node names are the AE titles the clients call with: MODALITY in ConnectMPPS, FINDSCU in
    // the -aet argument of findscu. They are stored before the control is started on the same
    // database.
    dbtest::InsertNode(*db, "MODALITY", dbtest::InsertRole(*db, "modality", {"ris_writeto", "ris_readfrom"}));
    dbtest::InsertNode(*db, "FINDSCU", dbtest::InsertRole(*db, "finder", {"ris_readfrom"}));
    control = std::make_unique<proctest::TDicomControlPeer>(*db);
    ASSERT_TRUE(control->Started());
  }
  std::string DicomPort() { return control->Port(); }
  // A step of the procedure as a DICOM body: its ID, station and start date in the
  // step item, the order's accession number when given.
  static std::unique_ptr<TFileDicomDataset> StepRecord(const std::string& procedureID, const std::string& accession,
                                                       const std::string& station, const std::string& stepID = "1") {
    auto ds = std::make_unique<TFileDicomDataset>();
    SetText(*ds, tagRequestedProcedureID, procedureID);
    if (!accession.empty()) SetText(*ds, tagAccessionNumber, accession);
    TDicomDataset& item = RisFirstItem(*ds, tagScheduledProcedureStepSequence);
    SetText(item, tagScheduledProcedureStepID, stepID);
    // The station doubles as the mark of a row in the tests: CT7 and CT9 tell which order's step
    // was reached, and CTX shows that a change was written.
    SetText(item, tagScheduledStationAETitle, station);
    SetText(item, tagScheduledProcedureStepStartDate, "20200110");
    return ds;
  }
  // A text body (JSON, or XML in UTF-8) sent with method to base + path.
  TAnswer SendText(const std::string& method, const std::string& path, const std::string& session,
                   const std::string& body, bool inXML) {
    // Sent from a file, the body needs no quoting for the shell. Each call overwrites the file.
    const std::string file = work / "body.txt";
    testkit::WriteFile(file, body);
    return Send(method, path, session, file, inXML ? "text/xml; charset=utf-8" : "application/json");
  }

  std::string writer;
  std::unique_ptr<proctest::TDicomControlPeer> control;
};

TEST_F(RisRESTTest, PostedRecordsLinkUpAndMakeAWorklistItem) {
  VEXO_REQUIRE_TOOL("findscu", "dcmdump");
  TFileDicomDataset patient;
  SetText(patient, tagPatientName, "Ris^Rita");
  SetText(patient, tagPatientID, "RP1");
  TAnswer p = Post("patients", patient);
  ASSERT_EQ(p.status, 201) << p.body;
  const std::string patientID = JsonText(p.body, "id");
  // The id in the answer is that of the patient's row. The order posted next holds only the
  // Patient ID "RP1", yet its SERVERPATID must equal this id, which proves that the service made
  // the link.
  ASSERT_EQ(patientID.size(), 40u);

  TFileDicomDataset request;
  SetText(request, tagPatientID, "RP1");
  SetText(request, tagAccessionNumber, "ACC-R1");
  SetText(request, tagIssueDateOfImagingServiceRequest, "20200110");
  TAnswer r = Post("IMAGSERVREQU", request);  // any letter case reaches the table and its rules
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(JsonText(r.body, "id"), "ACC-R1");
  EXPECT_EQ(Column("imagservrequ", "DCM080050", "ACC-R1", "SERVERPATID"), patientID);
  EXPECT_EQ(Column("imagservrequ", "DCM080050", "ACC-R1", "DCM402017").size(), 24u);

  TFileDicomDataset procedure;
  SetText(procedure, tagRequestedProcedureID, "RQ-1");
  SetText(procedure, tagAccessionNumber, "ACC-R1");
  SetText(procedure, tagStudyInstanceUID, "1.2.3.4.5.6");
  SetText(procedure, tagPatientID, "RP1");
  EXPECT_EQ(Post("requesproced", procedure).status, 201);

  // The step is sent without an accession number. Its Requested Procedure ID "RQ-1" belongs to one
  // order alone, so the service links it to ACC-R1; the worklist answer below depends on that
  // link.
  TFileDicomDataset step;
  SetText(step, tagRequestedProcedureID, "RQ-1");
  SetText(step, tagPatientID, "RP1");
  TDicomDataset& item = RisFirstItem(step, tagScheduledProcedureStepSequence);
  SetText(item, tagScheduledProcedureStepID, "SPS-1");
  SetText(item, tagScheduledStationAETitle, "CTMOD");
  SetText(item, tagScheduledProcedureStepStartDate, "20200110");
  SetText(item, tagModality, "CT");
  TAnswer s = Post("scheprocstep", step);
  ASSERT_EQ(s.status, 201) << s.body;
  EXPECT_EQ(JsonText(s.body, "id"), "SPS-1");

  // The stored record comes back as the data set sent, bare in explicit VR little endian.
  TAnswer back = Get("rest/json/ris/patients/RP1", writer);
  ASSERT_EQ(back.status, 200);
  EXPECT_EQ(back.Header("content-type"), "application/dicom");
  testkit::WriteFile(work / "back.dcm", back.body);
  // The answer is a data set without the file header that names its encoding, so dcmdump has to be
  // told: -f reads a bare data set and -te takes it as explicit VR little endian.
  auto dump = testkit::RunCommand("dcmdump -q -f -te +P 0010,0010 " + ShellQuote(work / "back.dcm") + " 2>&1");
  EXPECT_NE(dump.output.find("Ris^Rita"), std::string::npos) << dump.output;

  StartDicom();
  // With -X findscu writes each response as a file into the current directory, hence the cd before
  // it and the dcmdump of rsp*.dcm after it. Keys without a value only ask for the attribute and
  // do not narrow the search.
  auto find = testkit::RunCommand("cd " + ShellQuote(work.Path()) + " && TCP_NODELAY=1 findscu -W -X -aet FINDSCU -aec VEXO " +
                                  "-k AccessionNumber -k PatientID -k ScheduledProcedureStepSequence[0].ScheduledStationAETitle " +
                                  "127.0.0.1 " + DicomPort() + " 2>&1 && dcmdump -q +P 0008,0050 +P 0010,0020 rsp*.dcm");
  EXPECT_NE(find.output.find("[ACC-R1]"), std::string::npos) << find.output;
  EXPECT_NE(find.output.find("[RP1]"), std::string::npos) << find.output;
}

// Two patients' orders whose procedures and steps are numbered "1" (as OBR-20 numbers
// them): a key by the ID alone fits both and is refused naming the orders, never
// applied to one of them; with its order's accession number it names one row.
TEST_F(RisRESTTest, ProceduresAndStepsAreNamedWithinTheirOrder) {
  VEXO_REQUIRE_TOOL("dcmdump");
  // Posts go through the fixture's writer, which has no delete right. This session adds it for the
  // deletes below, so that a refused delete is refused for its ambiguous key and not for a missing
  // right.
  const std::string clerk = LogIn("risclerk", {"ris_writeto", "ris_readfrom", "ris_delete"});
  for (const std::string n : {"7", "9"}) {
    TFileDicomDataset patient, request, procedure;
    SetText(patient, tagPatientName, "Order^" + n);
    SetText(patient, tagPatientID, "RP" + n);
    ASSERT_EQ(Post("patients", patient).status, 201);
    SetText(request, tagPatientID, "RP" + n);
    SetText(request, tagAccessionNumber, "ACC" + n);
    SetText(request, tagIssueDateOfImagingServiceRequest, "20200110");
    ASSERT_EQ(Post("imagservrequ", request).status, 201);
    SetText(procedure, tagRequestedProcedureID, "1");
    SetText(procedure, tagAccessionNumber, "ACC" + n);
    SetText(procedure, tagStudyInstanceUID, "1.2.99." + n);
    ASSERT_EQ(Post("requesproced", procedure).status, 201);
    ASSERT_EQ(Post("scheprocstep", StepRecord("1", "ACC" + n, "CT" + n)).status, 201);
  }
  // The orders as the JSON answer quotes them.
  const std::string twoOrders = R"(\"ACC7\", \"ACC9\")";
  // One read and what its answer must and must not contain. An empty "has" is found in any body
  // and so demands nothing; an empty "hasNot" has to be skipped, because the same search would
  // make it fail.
  struct Read {
    const char* path;
    int status;
    std::string has, hasNot;
  } reads[] = {
      {"requesproced/1", 409, twoOrders, ""},
      {"requesproced/1?dcm080050=ACC9", 200, "1.2.99.9", "1.2.99.7"},
      {"db/requesproced/1", 409, twoOrders, ""},
      {"db/requesproced/1?dcm080050=ACC7", 200, "1.2.99.7", "1.2.99.9"},
      {"db/requesproced/1?dcm080050=ACC5", 404, "", "1.2.99"},
      {"scheprocstep/1", 409, twoOrders, ""},
      {"scheprocstep/1?dcm080050=ACC9", 200, "CT9", "CT7"},
      {"db/scheprocstep/1", 409, twoOrders, ""},
      {"db/scheprocstep/1?dcm080050=ACC7", 200, "\"ACC7\"", "CT9"},
      {"db/scheprocstep?dcm401001=1", 200, R"("dcm080050" : "ACC9")", ""},
      {"db/requesproced/newest/", 200, R"("dcm080050" : "ACC7")", ""},
  };
  for (const Read& r : reads) {
    TAnswer a = Get(std::string("rest/json/ris/") + r.path, clerk);
    EXPECT_EQ(a.status, r.status) << r.path << " " << a.body;
    EXPECT_NE(a.body.find(r.has), std::string::npos) << r.path << " " << a.body;
    if (!r.hasNot.empty()) {
      EXPECT_EQ(a.body.find(r.hasNot), std::string::npos) << r.path << " " << a.body;
    }
  }

  // A step without its order's accession number takes the only order its procedure ID
  // names, and says so when read; one that names no single order is refused.
  TFileDicomDataset second;
  // Procedure "2" exists in ACC9 alone. The step posted below without an accession number can
  // therefore be linked, while a step of procedure "1" would fit both ACC7 and ACC9.
  SetText(second, tagRequestedProcedureID, "2");
  SetText(second, tagAccessionNumber, "ACC9");
  SetText(second, tagStudyInstanceUID, "1.2.99.92");
  ASSERT_EQ(Post("requesproced", second).status, 201);
  TAnswer linked = Post("scheprocstep", StepRecord("2", "", "CT92", "2"));
  ASSERT_EQ(linked.status, 201) << linked.body;
  // Counts the steps of a procedure ID across all orders. The limit of 10 lies above what the test
  // stores, so a surplus row would be counted.
  const auto stepsOf = [&](const std::string& procedureID) {
    return db->GetDatasetsByField("scheprocstep", "dcm401001", procedureID, 10)->Count();
  };
  EXPECT_EQ(Column("scheprocstep", "dcm401001", "2", "DCM080050"), "ACC9");
  TAnswer back = Get("rest/json/ris/scheprocstep/2", clerk);
  // The key "2" needs no dcm080050 here: only rows of ACC9 fit it, unlike the key "1" above, which
  // answers 409.
  ASSERT_EQ(back.status, 200) << back.body;
  testkit::WriteFile(work / "step2.dcm", back.body);
  auto dump = testkit::RunCommand("dcmdump -q -f -te +P 0008,0050 " + ShellQuote(work / "step2.dcm") + " 2>&1");
  EXPECT_NE(dump.output.find("[ACC9]"), std::string::npos) << dump.output;
  TAnswer row = Get("rest/json/ris/db/scheprocstep/2", clerk);
  EXPECT_EQ(row.status, 200) << row.body;
  EXPECT_NE(row.body.find(R"("dcm080050" : ["ACC9"])"), std::string::npos) << row.body;
  struct Refused {
    const char* what;
    // Held as a function so that the request goes out in the loop below, one after the other, and
    // not while the table is being built.
    std::function<TAnswer()> send;
    int status;
    std::string has;
  } refused[] = {
      {"posted with a procedure ID of two orders", [&] { return Post("scheprocstep", StepRecord("1", "", "CTX")); }, 400,
       "00080050 (Accession Number) not found"},
      {"posted with a procedure ID of no order", [&] { return Post("scheprocstep", StepRecord("77", "", "CTX")); }, 400,
       R"(no requested procedure has the Requested Procedure ID \"77\")"},
      {"posted through db with a procedure ID of two orders",
       [&] {
         return Curl(CookieArg(clerk) + "-X POST --data-binary " +
                     ShellQuote(R"({"dataset": {"dcm401001": ["1"], "dcm400100_400009": ["8"], )"
                                R"("dcm400100_400001": ["CTX"]}})") +
                     " -H 'Content-Type: application/json' " + ShellQuote(base + "rest/json/ris/db/scheprocstep"));
       },
       400, twoOrders},
      {"changed by the ID alone", [&] { return Put("scheprocstep/1", StepRecord("1", "", "CTX")); }, 409, twoOrders},
      {"deleted by the ID alone",
       [&] { return Curl(CookieArg(clerk) + "-X DELETE " + ShellQuote(base + "rest/json/ris/db/requesproced/1")); },
       409, twoOrders},
  };
  for (const Refused& r : refused) {
    TAnswer a = r.send();
    EXPECT_EQ(a.status, r.status) << r.what << " " << a.body;
    EXPECT_NE(a.body.find(r.has), std::string::npos) << r.what << " " << a.body;
  }
  // One step each from ACC7 and ACC9. A third would mean that one of the refused posts had left a
  // row behind in spite of its error status.
  EXPECT_EQ(stepsOf("1"), 2u);
  EXPECT_EQ(stepsOf("77"), 0u);
  EXPECT_EQ(Column("scheprocstep", "dcm080050", "ACC7", "DCM400100_400001"), "CT7");
  EXPECT_EQ(Column("scheprocstep", "dcm080050", "ACC9", "DCM400100_400001"), "CT9");
  // Both procedures "1" are still there, so the refused delete did not pick one of them.
  ASSERT_EQ(db->GetDatasetsByField("requesproced", "dcm401001", "1", 10)->Count(), 2u);

  // Named with the order, each reaches its own row alone.
  EXPECT_EQ(Put("scheprocstep/1?dcm080050=ACC9", StepRecord("1", "", "CTX")).status, 200);
  // The body held procedure ID "1" and no accession number, which alone would fit two orders. The
  // row is still found under ACC9, so the update kept the number stored before.
  EXPECT_EQ(Column("scheprocstep", "dcm080050", "ACC9", "DCM400100_400001"), "CTX");
  EXPECT_EQ(Column("scheprocstep", "dcm080050", "ACC7", "DCM400100_400001"), "CT7");
  TAnswer removed =
      Curl(CookieArg(clerk) + "-X DELETE " + ShellQuote(base + "rest/json/ris/db/requesproced/1?dcm080050=ACC9"));
  EXPECT_EQ(removed.status, 200) << removed.body;
  auto left = db->GetDatasetsByField("requesproced", "dcm401001", "1", 10);
  ASSERT_EQ(left->Count(), 1u);
  EXPECT_EQ(RowFieldText(left->GetItem(0), "dcm080050"), "ACC7");
  // A procedure "1" of a third order is no duplicate of the others.
  TAnswer third = Curl(CookieArg(clerk) + "-X POST --data-binary " +
                       ShellQuote(R"({"dataset": {"dcm401001": ["1"], "dcm080050": ["ACC5"], "dcm20000d": ["1.5"]}})") +
                       " -H 'Content-Type: application/json' " + ShellQuote(base + "rest/json/ris/db/requesproced"));
  // ACC7 still has a procedure "1" at this point, so the ID is in use, only in another order. No
  // order ACC5 was posted: this branch takes the procedure without one.
  EXPECT_EQ(third.status, 201) << third.body;
}

// A client reads a procedure and a step of an order below db/ and writes each back
// unchanged: the PUT answers 200 and changes nothing, in both branches, however often.
// A step column named flat ("dcm400100_400002", as the row lists it) is written into
// the step's item too; a key the table cannot take is refused, naming it, and nothing
// is written.
TEST_F(RisRESTTest, APutOfWhatGetGaveChangesNothingAndAKeyItCannotWriteIsRefused) {
  const std::string clerk = LogIn("risclerk", {"ris_writeto", "ris_readfrom"});
  TFileDicomDataset patient, request, procedure;
  SetText(patient, tagPatientName, "Round^Rob");
  SetText(patient, tagPatientID, "RP1");
  ASSERT_EQ(Post("patients", patient).status, 201);
  SetText(request, tagPatientID, "RP1");
  SetText(request, tagAccessionNumber, "ACC1");
  SetText(request, tagIssueDateOfImagingServiceRequest, "20200110");
  ASSERT_EQ(Post("imagservrequ", request).status, 201);
  SetText(procedure, tagRequestedProcedureID, "1");
  SetText(procedure, tagAccessionNumber, "ACC1");
  SetText(procedure, tagStudyInstanceUID, "1.2.99.1");
  SetText(procedure, tagRequestedProcedureDescription, "CT HEAD");
  ASSERT_EQ(Post("requesproced", procedure).status, 201);
  // A start time to the millisecond, as the HL7 listener makes one: answered to the
  // second, and kept as it is by a PUT that gives it back so.
  auto timed = StepRecord("1", "ACC1", "CT1", "1");
  // This is the item StepRecord made, so the time joins the step's ID and station. It means
  // 10:30:00.250; the answer says 10:30:00, and a PUT that took this as a new value would lose the
  // 250 milliseconds.
  SetText(RisFirstItem(*timed, tagScheduledProcedureStepSequence), tagScheduledProcedureStepStartTime, "103000.250");
  ASSERT_EQ(Post("scheprocstep", *timed).status, 201);
  // A second step in the same order: the key "1" with ACC1 must still name one row.
  ASSERT_EQ(Post("scheprocstep", StepRecord("1", "ACC1", "CT2", "2")).status, 201);

  // Every column of the row but its stamps, and the data set it keeps.
  auto stored = [&](const std::string& table, const std::string& idField, const std::string& key) {
    auto row = db->GetDatasetByFields(table, {idField, "dcm080050"}, {key, "ACC1"});
    if (!row) return std::string("<no row>");
    std::string text;
    // Takes the first column and those from kRESTFirstDataColumn on. The stamps between them may
    // change with a write and would make equal rows look different. A column without a value is
    // written as "-", which keeps it apart from an empty text.
    for (size_t i = 0; i < row->Count(); ++i)
      if (i == 0 || i >= kRESTFirstDataColumn)
        text += row->GetItem(i).Name + "=" + (row->GetItem(i).HasValue ? row->GetItem(i).GetAsString() : "-") + ";";
    return text;
  };
  struct TRecord {
    const char* table;
    const char* idField;
    const char* key;
  } records[] = {{"requesproced", "dcm401001", "1"}, {"scheprocstep", "dcm400100_400009", "1"}};
  for (bool inXML : {false, true})
    for (const TRecord& r : records) {
      SCOPED_TRACE(std::string(inXML ? "XML " : "JSON ") + r.table);
      const std::string path = std::string("rest/") + (inXML ? "xml" : "json") + "/ris/db/" + r.table + "/" + r.key +
                               "?dcm080050=ACC1";
      // Taken once, before both rounds, so each round is compared with the row as it was at first
      // and small changes cannot add up unseen.
      const std::string before = stored(r.table, r.idField, r.key);
      TAnswer got = Get(path, clerk);
      ASSERT_EQ(got.status, 200) << got.body;
      for (int round = 1; round <= 2; ++round) {
        TAnswer put = SendText("PUT", path, clerk, PutBodyOf(got.body, inXML), inXML);
        EXPECT_EQ(put.status, 200) << round << " " << put.body;
        EXPECT_EQ(stored(r.table, r.idField, r.key), before) << round;
        EXPECT_EQ(Get(path, clerk).body, got.body) << round;
      }
    }

  // A step's date named as the row's column: the column and the step item take it.
  const std::string step1 = "rest/json/ris/db/scheprocstep/1?dcm080050=ACC1";
  // Gives the start date twice, from the row's column and from the step item of the stored data
  // set, as in "2020-01-10 2020-01-10". A "-" stands for a missing one, so a write that reached
  // only one of the two places shows.
  auto startDate = [&] {
    auto row = db->GetDatasetByFields("scheprocstep", {"dcm400100_400009", "dcm080050"}, {"1", "ACC1"});
    if (!row) return std::string("<no row>");
    auto ds = LoadDicomDatasetFromColumn(*row, "dicomdataset");
    TDataElement* sequence = ds ? ds->FindElement(tagScheduledProcedureStepSequence) : nullptr;
    TDataElement* date = sequence != nullptr && sequence->GetCount() > 0
                             ? sequence->GetItem(0)->FindElement(tagScheduledProcedureStepStartDate)
                             : nullptr;
    TRepDataItem* column = row->FieldByName("dcm400100_400002");
    return (column != nullptr && column->HasValue ? FormatDateTime("yyyy-mm-dd", column->GetAsDateTime()) : "-") +
           " " + (date != nullptr && date->GetCount() > 0 ? FormatDateTime("yyyy-mm-dd", date->GetAsDateTime(0)) : "-");
  };
  ASSERT_EQ(startDate(), "2020-01-10 2020-01-10");
  TAnswer flat = SendText("PUT", step1, clerk, R"({"dataset": {"dcm400100_400002": ["2030-01-02"]}})", false);
  EXPECT_EQ(flat.status, 200) << flat.body;
  EXPECT_EQ(startDate(), "2030-01-02 2030-01-02");
  flat = SendText("PUT", "rest/xml/ris/db/scheprocstep/1?dcm080050=ACC1", clerk,
                  "<dataset><dcm400100_400002><v>2030-01-03</v></dcm400100_400002></dataset>", true);
  EXPECT_EQ(flat.status, 200) << flat.body;
  EXPECT_EQ(startDate(), "2030-01-03 2030-01-03");

  const std::string kept = stored("scheprocstep", "dcm400100_400009", "1");
  // Each body pairs a column that can be written, with the value CTX, with a key that cannot. If
  // the service wrote the good part before it met the bad one, the comparison with "kept" at the
  // end would fail.
  struct TRefused {
    const char* body;
    const char* key;
  } refused[] = {
      {R"({"dataset": {"dcm400100_400001": ["CTX"], "nosuchcolumn": ["x"]}})", "nosuchcolumn"},
      {R"({"dataset": {"dcm400100_400001": ["CTX"], "dcm400100_991234": ["x"]}})", "dcm400100_991234"},
      {R"({"dataset": {"dcm400100_400001": ["CTX"], "lastupdate": ["2030-01-01 10:00:00"]}})", "lastupdate"},
      {R"({"dataset": {"id": "2", "dcm400100_400001": ["CTX"]}})", "id"},
  };
  for (const TRefused& r : refused) {
    TAnswer a = SendText("PUT", step1, clerk, r.body, false);
    EXPECT_EQ(a.status, 400) << r.body << " " << a.body;
    // The key is looked for within its escaped quotes, as the JSON answer carries it. A short one
    // such as "id" could otherwise be found inside some other word.
    EXPECT_NE(a.body.find(std::string("\\\"") + r.key + "\\\""), std::string::npos) << r.body << " " << a.body;
  }
  TAnswer xml = SendText("PUT", "rest/xml/ris/db/scheprocstep/1?dcm080050=ACC1", clerk,
                         "<dataset><dcm400100_400001><v>CTX</v></dcm400100_400001><other><v>x</v></other></dataset>",
                         true);
  EXPECT_EQ(xml.status, 400) << xml.body;
  EXPECT_NE(xml.body.find("other"), std::string::npos) << xml.body;
  EXPECT_EQ(stored("scheprocstep", "dcm400100_400009", "1"), kept);
}

TEST_F(RisRESTTest, RecordsWithoutTheirKeyOrPatientAreRefused) {
  struct Case {
    const char* what;
    const char* table;
    std::function<void(TFileDicomDataset&)> fill;
    int status;
    const char* code;
    const char* message;
  } cases[] = {
      {"patient without identifiers", "patients", [](TFileDicomDataset& ds) { SetText(ds, tagPatientName, "No^Id"); },
       501, "1", ""},
      {"visit of an unknown patient", "visit",
       [](TFileDicomDataset& ds) {
         SetText(ds, tagPatientID, "UNKNOWN");
         SetText(ds, 0x00380010, "ADM-1");
       },
       412, "6", ""},
      {"requested procedure without its ID", "requesproced",
       [](TFileDicomDataset& ds) {
         SetText(ds, tagAccessionNumber, "A");
         SetText(ds, tagStudyInstanceUID, "1.2.3");
       },
       412, "10", "DICOM data element dcm401001 not found."},
      {"MPPS created completed", "mpps",
       [](TFileDicomDataset& ds) { FillMPPSStep(ds, "1.2.9", "COMPLETED"); }, 412, "19",
       "DICOM data element 00400252 has not the required value IN PROGRESS."},
      {"MPPS created completed, table in capitals", "MPPS",
       [](TFileDicomDataset& ds) { FillMPPSStep(ds, "1.2.9", "COMPLETED"); }, 412, "19", ""},
  };
  // An empty message is found in any body, so those cases check status and code only. No patient
  // RP1 is posted in this test, yet the completed steps answer code 19 and not the 6 of the
  // unknown patient: the wrong status is what gets reported.
  for (const auto& c : cases) {
    TFileDicomDataset ds;
    c.fill(ds);
    TAnswer a = Post(c.table, ds);
    EXPECT_EQ(a.status, c.status) << c.what << " " << a.body;
    EXPECT_EQ(FailureCode(a), c.code) << c.what << " " << a.body;
    EXPECT_NE(a.body.find(c.message), std::string::npos) << c.what << " " << a.body;
  }
  // Not a RIS record: other media types, other methods, other names.
  EXPECT_EQ(Send("POST", "rest/json/ris/mpps", writer, File(*MPPSStep("1.2.8", "IN PROGRESS")),
                 "application/octet-stream")
                .status,
            501);
  // Deleting is offered below db/ only, so this path is unknown to the service even for a table it
  // has.
  EXPECT_EQ(Curl(CookieArg(writer) + "-X DELETE " + ShellQuote(base + "rest/json/ris/mpps/1.2.8")).status, 404);
  EXPECT_EQ(Get("rest/json/ris/orders/1", writer).status, 404);
  // Covers all the performed steps tried above, the two with a wrong status and the one with a
  // wrong media type: none left a row.
  EXPECT_EQ(db->SelectDatasets("select id from mpps", {}, 10)->Count(), 0u);
}

TEST_F(RisRESTTest, PerformedStepChangesOnlyWhileInProgressAndKeepsOneRowPerUID) {
  TFileDicomDataset patient;
  SetText(patient, tagPatientName, "Step^Sam");
  SetText(patient, tagPatientID, "RP1");
  ASSERT_EQ(Post("patients", patient).status, 201);
  TAnswer created = Post("mpps", MPPSStep("1.2.840.99.1", "IN PROGRESS"));
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(JsonText(created.body, "id"), "1.2.840.99.1");
  // Without Patient's Name the step takes the name of the patient's row.
  auto stored = LoadDicomDatasetFromColumn(*db->GetDatasetByField("mpps", "DCM080018", "1.2.840.99.1"), "DICOMDATASET");
  ASSERT_TRUE(stored);
  // Trim removes the padding that a DICOM text value may carry to reach an even length.
  EXPECT_EQ(Trim(stored->FindElement(tagPatientName)->GetAsString(0)), "Step^Sam");

  TAnswer again = Post("mpps", MPPSStep("1.2.840.99.1", "IN PROGRESS"));
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(FailureCode(again), "13");

  auto done = MPPSStep("1.2.840.99.1", "COMPLETED");
  SetText(*done, 0x00400253, "PPS-9");
  TAnswer completed = Put("mpps/1.2.840.99.1", std::move(done));
  EXPECT_EQ(completed.status, 200) << completed.body;
  EXPECT_EQ(Column("mpps", "DCM080018", "1.2.840.99.1", "DCM400252"), "COMPLETED");
  TAnswer later = Put("mpps/1.2.840.99.1", MPPSStep("1.2.840.99.1", "IN PROGRESS"));
  // The body says IN PROGRESS, so the refusal comes from the stored status, which the update
  // before set to COMPLETED.
  EXPECT_EQ(later.status, 412) << later.body;
  EXPECT_NE(later.body.find("Existing DICOM dataset status is :COMPLETED."), std::string::npos) << later.body;
  // The update kept what it did not send: the name copied at creation.
  stored = LoadDicomDatasetFromColumn(*db->GetDatasetByField("mpps", "DCM080018", "1.2.840.99.1"), "DICOMDATASET");
  EXPECT_EQ(Trim(stored->FindElement(tagPatientName)->GetAsString(0)), "Step^Sam");
  // A step cannot move to another step's UID.
  ASSERT_EQ(Post("mpps", MPPSStep("1.2.840.99.2", "IN PROGRESS")).status, 201);
  // Step 1.2.840.99.2 is still in progress, so its status would allow the change. What is refused
  // is the other UID in the body, which would give two rows the same one.
  EXPECT_EQ(Put("mpps/1.2.840.99.2", MPPSStep("1.2.840.99.1", "IN PROGRESS")).status, 412);
  EXPECT_EQ(db->GetDatasetsByField("mpps", "DCM080018", "1.2.840.99.1", 10)->Count(), 1u);
}

TEST_F(RisRESTTest, OneStepCreatedAtOnceByRESTAndDICOMLeavesOneRow) {
  StartDicom();
  // Which side comes first depends on timing, so the race is run several times, each with a new
  // UID.
  for (int round = 0; round < 6; ++round) {
    const std::string uid = CreateDicomUID();
    // The file is written and the DICOM association opened before the start signal, so that only
    // the two create requests themselves compete.
    const std::string file = File(*MPPSStep(uid, "IN PROGRESS"), "step" + std::to_string(round) + ".dcm");
    auto client = control->ConnectMPPS("MODALITY");
    // This check must stay ahead of the thread: a failed ASSERT returns from the test, and
    // destroying a thread that has not been joined ends the whole program.
    ASSERT_TRUE(client->Connected());
    TDicomDataset attributes;
    FillMPPSStep(attributes, uid, "IN PROGRESS");
    std::atomic<bool> go{false};
    TAnswer rest;
    std::thread viaREST([&] {
      while (!go) std::this_thread::yield();
      rest = Send("POST", "rest/json/ris/mpps", writer, file);
    });
    go = true;
    const TDimseStatus dicom = client->Create(uid, attributes);
    // The thread writes its answer into "rest", which may be read only after this join.
    viaREST.join();
    EXPECT_EQ(db->GetDatasetsByField("mpps", "DCM080018", uid, 10)->Count(), 1u) << round;
    // One of the two created it; the other was told it exists.
    EXPECT_TRUE((rest.status == 201 && dicom == DSDuplicateSOPInstance) || (rest.status == 409 && dicom == DSSuccess))
        << round << ": REST " << rest.status << ", DICOM " << static_cast<int>(dicom);
  }
}

}  // namespace
}  // namespace vexo
