/*
 * Checks the general purpose scheduled and performed procedure step services end to end: requests
 * go through a real client association, and the tests then read the stored rows and the log.
 * Scheduled steps are written straight into the database by AddScheduledStep, while performed
 * steps are created by N-CREATE from the attributes of a TPerformed. Action, Create, Set and Get
 * all run through Send, which opens a new association for each request and returns the answered
 * status. A second fixture adds triggers that refuse writes, to show how a database failure is
 * answered.
 */
#include <gtest/gtest.h>

#include <functional>

#include "db/FacadeQueryDB.h"
#include "db/RisQuery.h"
#include "dicom/Charset.h"
#include "testkit/dicomctl/ProcedureStepTestSupport.h"
#include "dicomctl/ProcedureSteps.h"
#include "base/Log.h"

namespace vexo {
namespace {

using proctest::AddItem;
using proctest::Put;
using proctest::Value;

constexpr const char* kGPSPS = "1.2.840.10008.5.1.4.32.2";
constexpr const char* kGPPPS = "1.2.840.10008.5.1.4.32.3";
// The patient ID on the server's side that SetUp maps PID-1 to; the tests compare the SERVERPATID
// column with it to see that a step is linked to its patient.
constexpr const char* kServerPatID = "SRVPAT0001";

// The status as its text, so that a failed comparison names both statuses.
std::string Text(TDimseStatus status) { return DimseStatusText[status]; }

// How many of the log's lines end with the text.
int Logged(const std::string& text) {
  // Only the end of a line is compared, because a log line may start with more than the message.
  // Callers take the count before and after a request, since the same line may already be in the
  // log.
  std::vector<std::string> lines;
  ServerLog().GetAllLogLines(lines);
  int n = 0;
  for (const std::string& l : lines)
    if (Trim(l).ends_with(text)) ++n;
  return n;
}

// The attributes of one GP-PPS N-CREATE, optionally referring to a scheduled step.
struct TPerformed {
  // The defaults form a request that is accepted, so a test names only the fields that it wants to
  // differ.
  std::string uid = "1.2.5.1";
  const char* status = "IN PROGRESS";  // nullptr: left out
  const char* instance = nullptr;      // (0008,0018); nullptr: the step's uid, "-": left out
  const char* transaction = "1.2.9.1";  // nullptr: left out
  const char* scheduled = nullptr;      // Referenced SOP Instance UID of (0040,4016); nullptr: no sequence
  // Adds the sequence without an item, which is a different request from one that has no sequence
  // at all.
  bool emptySequence = false;

  std::unique_ptr<TDicomDataset> Attributes() const {
    auto ds = std::make_unique<TDicomDataset>();
    Put(*ds, tagPatientName, "Doe^Jane");
    Put(*ds, tagPatientID, "PID-1");
    if (status != nullptr) Put(*ds, tagGeneralPurposePerformedProcedureStepStatus, status);
    if (instance == nullptr) Put(*ds, tagSOPInstanceUID, uid);
    else if (std::string(instance) != "-") Put(*ds, tagSOPInstanceUID, instance);
    if (transaction != nullptr) Put(*ds, tagTransactionUID, transaction);
    // Tests for nullptr and not for an empty text: a scheduled of "" still adds an item, only
    // without a usable reference in it.
    if (scheduled != nullptr) Put(AddItem(*ds, tagReferencedGeneralPurposeScheduledProcedureStepSequence),
                                  tagReferencedSOPInstanceUID, scheduled);
    if (emptySequence) ds->AddNewElement(tagReferencedGeneralPurposeScheduledProcedureStepSequence);
    return ds;
  }
};

class GeneralPurposeStepTest : public proctest::TProcedureStepFixture {
 protected:
  void SetUp() override {
    TProcedureStepFixture::SetUp();
    // The patient ID used by both the scheduled and the performed steps of these tests; without
    // this mapping the server could not find kServerPatID for a created step.
    db->AddPatientIDMappings(kServerPatID, {{"PID-1", ""}});
  }

  // A scheduled step as the RIS stores it: mapped columns, the data set, the patient link.
  void AddScheduledStep(const std::string& uid, const std::string& status, const std::string& transaction = "") {
    TDicomDataset ds;
    Put(ds, tagSOPInstanceUID, uid);
    Put(ds, tagPatientID, "PID-1");
    // No request in these tests sends this attribute, so finding it after an N-ACTION proves that
    // the rest of the step was kept.
    Put(ds, tagScheduledProcedureStepID, "SPS-" + uid);
    Put(ds, tagGeneralPurposeScheduledProcedureStepStatus, status);
    // Left out when empty, which lets a test store a step that is IN PROGRESS and yet has no
    // Transaction UID.
    if (!transaction.empty()) Put(ds, tagTransactionUID, transaction);
    TFacadeDicomQueryDB queries(*db);
    TGenPurSchedDatasetDBMap map(queries);
    // A failing ASSERT leaves only this helper; the calling test goes on with the failure
    // recorded, so later errors in it may be consequences of this one.
    ASSERT_TRUE(map.DatasetToDB(ds));
    // The mapped columns are filled by now; from here on the data set is prepared for its own
    // column, as UTF-8 text in explicit VR little endian.
    ConvertDatasetToUTF8(ds);
    TMemoryStream stream;
    ds.SaveToStream(stream, TExplicitVRLittleEndian, false);
    // The string is built from pointer and length, because a binary data set can hold zero bytes
    // that would end a plain C string.
    map.Dataset->FieldByName("DICOMDATASET")
        ->SetAsString(std::string(reinterpret_cast<const char*>(stream.Memory()), stream.GetSize()));
    // Written by hand, since this row does not pass through the service that would look the
    // patient up.
    map.Dataset->FieldByName("SERVERPATID")->SetAsString(kServerPatID);
    ASSERT_TRUE(db->InsertDataset("GPSPS", *map.Dataset));
  }
  // N-ACTION with the given status and Transaction UID (nullptr: left out).
  TDimseStatus Action(const std::string& uid, const char* status, const char* transaction = "1.2.9.1",
                      int actionType = 1, const std::string& calling = "MODALITY") {
    TDicomDataset info;
    if (status != nullptr) Put(info, tagGeneralPurposeScheduledProcedureStepStatus, status);
    if (transaction != nullptr) Put(info, tagTransactionUID, transaction);
    return Send(calling, kGPSPS, [&](TDicomClient& c) {
      c.NAction(kGPSPS, uid, static_cast<uint16_t>(actionType), &info, nullptr, kGPSPS);
    });
  }
  TDimseStatus Create(const TPerformed& step, const std::string& calling = "MODALITY") {
    // Held in a local until Send returns; the lambda only borrows the pointer, and Send runs it
    // before returning.
    auto attributes = step.Attributes();
    std::string uid = step.uid;
    return Send(calling, kGPPPS, [&](TDicomClient& c) { c.NCreate(kGPPPS, uid, attributes.get(), nullptr, kGPPPS); });
  }
  TDimseStatus Set(const std::string& uid, TDicomDataset& modification, const std::string& calling = "MODALITY") {
    return Send(calling, kGPPPS, [&](TDicomClient& c) { c.NSet(kGPPPS, uid, modification, nullptr, kGPPPS); });
  }
  TDimseStatus Get(const std::string& uid, const std::vector<uint32_t>& tags, TDicomDataset* reply,
                   const std::string& calling = "MODALITY") {
    // An empty tag list asks for the whole step.
    return Send(calling, kGPPPS, [&](TDicomClient& c) { c.NGet(kGPPPS, uid, tags, reply, kGPPPS); });
  }
  // One request on a new association; the answered status.
  template <typename F>
  TDimseStatus Send(const std::string& calling, const char* sopClass, F request) {
    // The calling title decides whose rights the request runs under, and a new association keeps
    // one request from affecting the next.
    auto c = Connect(sopClass, calling);
    c->LastStatus = DSCancel;  // never answered here: shows a lost exchange
    request(*c);
    return c->LastStatus;
  }
  std::string Modification(const std::string& uid, uint32_t tag, const std::string& value) {
    // The data set holds this one attribute only, so whatever else the step contains afterwards
    // must have come from the stored step.
    TDicomDataset m;
    Put(m, tag, value);
    return Text(Set(uid, m));
  }
};

// A test whose database refuses every change of a stored step, and the insert of the
// performed step 9.9.9.
class RefusingDatabaseTest : public GeneralPurposeStepTest {
 protected:
  void SetUp() override {
    // The script is set before the base SetUp runs, so that it is there when the database is
    // built. SET TERM makes ^ the end of a statement, because the trigger bodies contain
    // semicolons themselves. The update triggers leave inserts alone, so a test can still prepare
    // its steps; among inserts only a performed step with instance 9.9.9 is refused.
    databaseScript =
        "CREATE EXCEPTION E_REFUSED 'refused';\nCOMMIT;\nSET TERM ^;\n"
        "CREATE TRIGGER GPSPS_REFUSE FOR GPSPS ACTIVE BEFORE UPDATE AS BEGIN EXCEPTION E_REFUSED; END^\n"
        "CREATE TRIGGER GPPPS_REFUSE FOR GPPPS ACTIVE BEFORE UPDATE AS BEGIN EXCEPTION E_REFUSED; END^\n"
        "CREATE TRIGGER MPPS_REFUSE FOR MPPS ACTIVE BEFORE UPDATE AS BEGIN EXCEPTION E_REFUSED; END^\n"
        "CREATE TRIGGER GPPPS_REFUSE_NEW FOR GPPPS ACTIVE BEFORE INSERT AS BEGIN IF (new.DCM080018 = '9.9.9') THEN "
        "EXCEPTION E_REFUSED; END^\nSET TERM ;^\nCOMMIT;\n";
    GeneralPurposeStepTest::SetUp();
  }
};

TEST_F(GeneralPurposeStepTest, ActionChecksTheRequestInOrder) {
  AddScheduledStep("1.2.4.1", "SCHEDULED");
  // Each request fails several checks at once; the first in order answers.
  struct Case {
    const char* name;
    const char* uid;
    int actionType;
    const char* status;       // nullptr: left out; "" present without a value
    const char* transaction;  // the same
    TDimseStatus expected;
    const char* warning;  // the end of the warning logged; nullptr: none
  } cases[] = {
      {"action type 2", "1.2.4.1", 2, nullptr, nullptr, DSNoSuchActionType, "Failure - No such action type"},
      {"no transaction", "1.2.4.1", 1, nullptr, nullptr, DSMissingAttribute, "Missing Attribute(s)."},
      {"no status", "1.2.4.1", 1, nullptr, "", DSMissingAttribute, "Missing Attribute(s)."},
      {"empty transaction", "1.2.4.1", 1, "", "", DSMissingAttributeValue, "Missing Attribute Value(s)."},
      {"two status values", "1.2.4.1", 1, "SCHEDULED\\IN PROGRESS", "1.2.9.1", DSInvalidAttributeValue,
       "Invalid Attribute Value."},
      {"empty status", "1.2.4.1", 1, "", "1.2.9.1", DSInvalidAttributeValue, "Invalid Attribute Value."},
      {"lower-case status", "1.2.4.404", 1, "in progress", "1.2.9.1", DSMistypedArgument, "Mistyped argument."},
      {"unknown step", "1.2.4.404", 1, "IN PROGRESS", "1.2.9.1", DSNoSuchObjectInstance, nullptr},
  };
  const std::string prefix = "[DicomControl] General Purpose Scheduled Procedure Step: ";
  for (const Case& k : cases) {
    // Two cases end in the same "Missing Attribute(s)." line, so each one is measured by the
    // increase it causes and not by the total.
    const int before = k.warning != nullptr ? Logged(prefix + k.warning) : 0;
    TDicomDataset info;
    // The element is built by hand to control its number of values: nullptr gives no element, ""
    // an element without a value, and "SCHEDULED\\IN PROGRESS" is split at the backslash into two
    // values.
    if (k.status != nullptr) info.AddNewElement(tagGeneralPurposeScheduledProcedureStepStatus);
    if (k.status != nullptr && *k.status != 0) {
      for (const std::string& v : Split(k.status, '\\'))
        info.FindElement(tagGeneralPurposeScheduledProcedureStepStatus)->AddString(v);
    }
    if (k.transaction != nullptr) Put(info, tagTransactionUID, k.transaction);
    TDimseStatus answer = Send("MODALITY", kGPSPS, [&](TDicomClient& c) {
      c.NAction(kGPSPS, k.uid, static_cast<uint16_t>(k.actionType), &info, nullptr, kGPSPS);
    });
    EXPECT_EQ(Text(answer), Text(k.expected)) << k.name;
    if (k.warning != nullptr) {
      EXPECT_EQ(Logged(prefix + k.warning), before + 1) << k.name;
    }
  }
  // All eight requests were refused, so the step must still have the status it was stored with.
  EXPECT_EQ(Column("GPSPS", "1.2.4.1", "DCM404001"), "SCHEDULED");
}

TEST_F(GeneralPurposeStepTest, ActionFollowsTheStateRules) {
  // Claiming a scheduled step: the request's attributes replace the stored ones, the
  // rest of the step and its patient link stay.
  AddScheduledStep("1.2.4.1", "SCHEDULED");
  EXPECT_EQ(Action("1.2.4.1", "IN PROGRESS", "1.2.9.1"), DSSuccess);
  EXPECT_EQ(Column("GPSPS", "1.2.4.1", "DCM404001"), "IN PROGRESS");
  EXPECT_EQ(Column("GPSPS", "1.2.4.1", "SERVERPATID"), kServerPatID);
  auto stored = Stored("GPSPS", "1.2.4.1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(Value(*stored, tagTransactionUID), "1.2.9.1");
  EXPECT_EQ(Value(*stored, tagScheduledProcedureStepID), "SPS-1.2.4.1");
  // Nobody claims it again, not even the one who holds it.
  const std::string refused =
      "[DicomControl] General Purpose Scheduled Procedure Step: Refused because the General Purpose Scheduled "
      "Procedure Step SOP Instance is already in the \u201CIN PROGRESS\u201D state.";
  // Counted first because the comparison is by increase; the next request must add exactly one
  // such line.
  const int before = Logged(refused);
  EXPECT_EQ(Action("1.2.4.1", "IN PROGRESS", "1.2.9.1"), DSGPSPSAlreadyInProgressState);
  EXPECT_EQ(Logged(refused), before + 1);
  // Another transaction cannot finish a claimed step either, and the refusal must leave the
  // holder's Transaction UID in place.
  EXPECT_EQ(Action("1.2.4.1", "COMPLETED", "1.2.9.2"), DSGPSPSAlreadyInProgressState);
  EXPECT_EQ(Value(*Stored("GPSPS", "1.2.4.1"), tagTransactionUID), "1.2.9.1");

  // From each stored status, a request for every status.
  struct Case {
    // The expected answer depends on the stored status alone: SCHEDULED and SUSPENDED accept every
    // requested status, even their own, while the other three refuse every one.
    const char* from;
    TDimseStatus expected;
  } cases[] = {{"SCHEDULED", DSSuccess},
               {"SUSPENDED", DSSuccess},
               {"IN PROGRESS", DSGPSPSAlreadyInProgressState},
               {"COMPLETED", DSGPSPSNoLongerUpdated},
               {"DISCONTINUED", DSGPSPSNoLongerUpdated}};
  int n = 0;
  for (const Case& k : cases) {
    for (const char* to : {"SCHEDULED", "IN PROGRESS", "SUSPENDED", "COMPLETED", "DISCONTINUED"}) {
      // Each pair gets a step of its own, because an accepted request changes the step. Five
      // stored by five requested statuses make 25 steps, 1.2.4.2.1 to 1.2.4.2.25; number 6, for
      // example, is SUSPENDED -> SCHEDULED.
      const std::string uid = "1.2.4.2." + std::to_string(++n);
      AddScheduledStep(uid, k.from);
      EXPECT_EQ(Text(Action(uid, to)), Text(k.expected)) << k.from << " -> " << to;
      // An accepted request must show the new status in the column, a refused one the old: number
      // 6 ends as SCHEDULED, while number 11, IN PROGRESS -> SCHEDULED, stays IN PROGRESS.
      EXPECT_EQ(Column("GPSPS", uid, "DCM404001"), k.expected == DSSuccess ? to : k.from) << k.from << " -> " << to;
    }
  }

  // A finished step is never changed again.
  AddScheduledStep("1.2.4.3", "SUSPENDED");
  // Here the final status is reached through the service itself, where the table above stored it
  // directly.
  EXPECT_EQ(Action("1.2.4.3", "COMPLETED"), DSSuccess);
  EXPECT_EQ(Action("1.2.4.3", "SCHEDULED"), DSGPSPSNoLongerUpdated);
  EXPECT_EQ(Column("GPSPS", "1.2.4.3", "DCM404001"), "COMPLETED");
}

TEST_F(GeneralPurposeStepTest, CreateChecksTheStepAndItsScheduledStep) {
  // Carries the Transaction UID that a default TPerformed sends, so a reference to this step can
  // only fail on its state.
  AddScheduledStep("1.2.4.1", "SCHEDULED", "1.2.9.1");  // given back to the schedule by its claimer
  AddScheduledStep("1.2.4.2", "SCHEDULED");
  ASSERT_EQ(Action("1.2.4.2", "IN PROGRESS", "1.2.9.1"), DSSuccess);  // claimed in transaction 1.2.9.1
  AddScheduledStep("1.2.4.3", "IN PROGRESS");                          // without a Transaction UID

  struct Case {
    // Each case departs from the accepted defaults in one field, or in two for "other
    // transaction", so the status shows which check answered.
    const char* name;
    TPerformed step;
    TDimseStatus expected;
  } cases[] = {
      {"no status", {.status = nullptr}, DSMissingAttribute},
      {"completed", {.status = "COMPLETED"}, DSInvalidAttributeValue},
      {"empty status", {.status = ""}, DSInvalidAttributeValue},
      {"no instance", {.instance = "-"}, DSMissingAttribute},
      {"other instance", {.instance = "1.2.5.99"}, DSInvalidAttributeValue},
      {"no transaction", {.transaction = nullptr}, DSMissingAttribute},
      {"empty transaction", {.transaction = ""}, DSInvalidAttributeValue},
      {"item without reference", {.scheduled = ""}, DSInvalidAttributeValue},
      {"unknown scheduled step", {.scheduled = "1.2.4.404"}, DSMissingAttribute},
      {"scheduled step without transaction", {.scheduled = "1.2.4.3"}, DSMissingAttribute},
      {"other transaction", {.transaction = "1.2.9.2", .scheduled = "1.2.4.2"}, DSTransactionUIDNotMatch},
      {"scheduled step not claimed", {.scheduled = "1.2.4.1"}, DSGPSPSNotInProgressState},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(Text(Create(k.step)), Text(k.expected)) << k.name;
    EXPECT_EQ(Stored("GPPPS", k.step.uid), nullptr) << k.name;
  }

  // The claimed step's transaction; no sequence; an empty sequence: created, and the
  // same instance again is a duplicate.
  const TPerformed created[] = {{.uid = "1.2.5.2", .scheduled = "1.2.4.2"},
                                {.uid = "1.2.5.3"},
                                {.uid = "1.2.5.4", .transaction = "1.2.9.7", .emptySequence = true}};
  for (const TPerformed& step : created) {
    EXPECT_EQ(Create(step), DSSuccess) << step.uid;
    auto stored = Stored("GPPPS", step.uid);
    ASSERT_TRUE(stored) << step.uid;
    EXPECT_EQ(Value(*stored, tagPatientName), "Doe^Jane");
    // The request does not send this ID, so a value of 24 characters shows that the server
    // generated one.
    const std::string stepID = Value(*stored, tagPerformedProcedureStepID);
    EXPECT_EQ(stepID.size(), 24u);
    EXPECT_EQ(Column("GPPPS", step.uid, "DCM404002"), "IN PROGRESS");
    EXPECT_EQ(Column("GPPPS", step.uid, "SERVERPATID"), kServerPatID);
    EXPECT_EQ(Create(step), DSDuplicateSOPInstance) << step.uid;
    // Up to 10 rows are asked for, so that a second row written by the refused duplicate would be
    // seen.
    EXPECT_EQ(db->GetDatasetsByField("GPPPS", "DCM080018", step.uid, 10)->Count(), 1u);
  }
}

TEST_F(GeneralPurposeStepTest, SetAndGetOfAPerformedStep) {
  ASSERT_EQ(Create({.uid = "1.2.5.1"}), DSSuccess);
  EXPECT_EQ(Modification("1.2.5.1", tagPerformedProcedureStepDescription, "first pass"), "Success");
  EXPECT_EQ(Modification("1.2.5.404", tagPerformedProcedureStepDescription, "x"),
            Text(DSNoSuchObjectInstance));
  // This change is still allowed because the stored status is IN PROGRESS when it arrives; it is
  // the last one the step accepts.
  EXPECT_EQ(Modification("1.2.5.1", tagGeneralPurposePerformedProcedureStepStatus, "COMPLETED"), "Success");
  // The changes are merged into the step, and the step keeps its patient link.
  auto stored = Stored("GPPPS", "1.2.5.1");
  ASSERT_TRUE(stored);
  // The later status change did not send the description, so its presence shows that N-SET merges
  // and does not replace.
  EXPECT_EQ(Value(*stored, tagPerformedProcedureStepDescription), "first pass");
  EXPECT_EQ(Value(*stored, tagPatientID), "PID-1");
  EXPECT_EQ(Column("GPPPS", "1.2.5.1", "DCM404002"), "COMPLETED");
  EXPECT_EQ(Column("GPPPS", "1.2.5.1", "SERVERPATID"), kServerPatID);
  // Once it left IN PROGRESS the step is not changed again.
  EXPECT_EQ(Modification("1.2.5.1", tagPerformedProcedureStepDescription, "late"),
            Text(DSGPPPSNotInProgressState));
  EXPECT_EQ(Value(*Stored("GPPPS", "1.2.5.1"), tagPerformedProcedureStepDescription), "first pass");

  TDicomDataset whole;
  EXPECT_EQ(Get("1.2.5.1", {}, &whole), DSSuccess);
  EXPECT_EQ(Value(whole, tagTransactionUID), "1.2.9.1");
  EXPECT_EQ(Value(whole, tagGeneralPurposePerformedProcedureStepStatus), "COMPLETED");
  // Listed attributes in list order, the one the step lacks left out.
  TDicomDataset listed;
  // Three attributes are asked for, but the step never got an end date, so two come back. READER
  // asks here, an account other than the one that created the step.
  EXPECT_EQ(Get("1.2.5.1", {tagPerformedProcedureStepDescription, tagPerformedProcedureStepEndDate, tagPatientName},
                &listed, "READER"),
            DSSuccess);
  EXPECT_EQ(listed.GetCount(), 2);
  EXPECT_EQ(Value(listed, tagPatientName), "Doe^Jane");
  EXPECT_EQ(Value(listed, tagPerformedProcedureStepDescription), "first pass");
  EXPECT_EQ(listed.FindElement(tagPerformedProcedureStepEndDate), nullptr);
  TDicomDataset none;
  // Reading an unknown step answers success with an empty data set, whereas changing one, as
  // above, answers DSNoSuchObjectInstance.
  EXPECT_EQ(Get("1.2.5.404", {}, &none), DSSuccess);
  EXPECT_EQ(none.GetCount(), 0);
}

TEST_F(GeneralPurposeStepTest, RightsAndUnservedCommands) {
  AddScheduledStep("1.2.4.1", "SCHEDULED");
  ASSERT_EQ(Create({.uid = "1.2.5.1"}), DSSuccess);
  TDicomDataset change;
  Put(change, tagPerformedProcedureStepDescription, "changed");
  struct Case {
    const char* calling;
    // Neither caller may write, so every write below is refused for both; only the read depends on
    // this field.
    bool mayRead;
  } callers[] = {{"VIEWER", false}, {"READER", true}};
  for (const Case& k : callers) {
    EXPECT_EQ(Action("1.2.4.1", "IN PROGRESS", "1.2.9.1", 1, k.calling), DSFailureUnableToProcess) << k.calling;
    EXPECT_EQ(Create({.uid = "1.2.5.2"}, k.calling), DSFailureUnableToProcess) << k.calling;
    EXPECT_EQ(Set("1.2.5.1", change, k.calling), DSFailureUnableToProcess) << k.calling;
    TDicomDataset reply;
    EXPECT_EQ(Get("1.2.5.1", {}, &reply, k.calling), k.mayRead ? DSSuccess : DSFailureUnableToProcess) << k.calling;
    // A refused read must also leave the reply empty, not merely answer a failure.
    EXPECT_EQ(Value(reply, tagPatientID), k.mayRead ? "PID-1" : "") << k.calling;
  }
  EXPECT_EQ(Column("GPSPS", "1.2.4.1", "DCM404001"), "SCHEDULED");
  EXPECT_EQ(Stored("GPPPS", "1.2.5.2"), nullptr);
  EXPECT_EQ(Value(*Stored("GPPPS", "1.2.5.1"), tagPerformedProcedureStepDescription), "");

  // Commands the general purpose classes do not serve.
  EXPECT_EQ(Send("MODALITY", kGPSPS, [&](TDicomClient& c) { c.NSet(kGPSPS, "1.2.4.1", change, nullptr, kGPSPS); }),
            DSFailureUnableToProcess);
  EXPECT_EQ(Send("MODALITY", kGPPPS,
                 [&](TDicomClient& c) { c.NAction(kGPPPS, "1.2.5.1", 1, &change, nullptr, kGPPPS); }),
            DSFailureUnableToProcess);
}

TEST_F(RefusingDatabaseTest, WritesTheDatabaseRefusesAreFailures) {
  // Pins the number sent to the peer, since the cases below compare only the names of the
  // statuses.
  EXPECT_EQ(DimseStatusCodes[DSProcessingFailure], 0x0110);
  // The three steps are stored before any refused request; this works because the triggers on them
  // fire on updates.
  AddScheduledStep("1.2.4.1", "SCHEDULED");
  ASSERT_EQ(Create({.uid = "1.2.5.1"}), DSSuccess);
  std::string mpps = "1.2.6.1";
  TDicomDataset mppsAttributes;
  Put(mppsAttributes, tagPerformedProcedureStepStatus, "IN PROGRESS");
  ASSERT_EQ(Send("MODALITY", "1.2.840.10008.3.1.2.3.3",
                 [&](TDicomClient& c) {
                   c.NCreate("1.2.840.10008.3.1.2.3.3", mpps, &mppsAttributes, nullptr, "1.2.840.10008.3.1.2.3.3");
                 }),
            DSSuccess);

  TDicomDataset change;
  Put(change, tagPerformedProcedureStepDescription, "changed");
  // The MPPS status is added so that one data set serves both N-SET cases; the MPPS check at the
  // end looks at exactly this attribute.
  Put(change, tagPerformedProcedureStepStatus, "COMPLETED");
  struct Case {
    const char* name;
    // Held as a function, so that building the table sends nothing; the requests go out one by one
    // in the loop below.
    std::function<TDimseStatus()> request;
    TDimseStatus expected;
  } cases[] = {
      {"GP-SPS N-ACTION", [&] { return Action("1.2.4.1", "IN PROGRESS"); }, DSProcessingFailure},
      {"GP-PPS N-SET", [&] { return Set("1.2.5.1", change); }, DSProcessingFailure},
      {"MPPS N-SET",
       [&] {
         return Send("MODALITY", "1.2.840.10008.3.1.2.3.3", [&](TDicomClient& c) {
           c.NSet("1.2.840.10008.3.1.2.3.3", mpps, change, nullptr, "1.2.840.10008.3.1.2.3.3");
         });
       },
       DSProcessingFailure},
      {"GP-PPS N-CREATE", [&] { return Create({.uid = "9.9.9"}); }, DSDuplicateSOPInstance},
  };
  // Refused updates answer a processing failure, while the refused insert of 9.9.9 is expected to
  // answer as a duplicate instance.
  for (const Case& k : cases) EXPECT_EQ(Text(k.request()), Text(k.expected)) << k.name;
  // A failure answer must also mean that nothing changed: the three steps keep their old values
  // and 9.9.9 has no row.
  EXPECT_EQ(Column("GPSPS", "1.2.4.1", "DCM404001"), "SCHEDULED");
  EXPECT_EQ(Value(*Stored("GPPPS", "1.2.5.1"), tagPerformedProcedureStepDescription), "");
  EXPECT_EQ(Column("MPPS", mpps, "DCM400252"), "IN PROGRESS");
  EXPECT_EQ(Stored("GPPPS", "9.9.9"), nullptr);
}

}  // namespace
}  // namespace vexo
