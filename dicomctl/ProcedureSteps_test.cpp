/*
 * Drives the procedure step handlers end to end: each test connects a client, sends DIMSE
 * N-commands and compares both the returned status and what the database then holds. A step is
 * checked in two places, since the stored data set and the mapped columns of its row must agree.
 * The fixture helpers send one request and return the client's last status, which they preset so
 * that an unanswered request cannot pass for an expected result. The tests cover creation,
 * concurrent duplicates, state rules, step lookup, attribute retrieval and refusals.
 */
#include "dicomctl/ProcedureSteps.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "testkit/TestKit.h"
#include "testkit/dicomctl/ProcedureStepTestSupport.h"

namespace vexo {
namespace {

using proctest::AddItem;
using proctest::Put;
using proctest::Value;

// N-CREATE and N-SET go over an association for the first class, N-GET over one for the second.
constexpr const char* kMPPS = "1.2.840.10008.3.1.2.3.3";
constexpr const char* kMPPSRetrieve = "1.2.840.10008.3.1.2.3.4";

// One step's N-CREATE attributes: the patient, its status and the study of its scheduled step.
std::unique_ptr<TDicomDataset> StepAttributes(const std::string& status, const std::string& studyUID) {
  auto ds = std::make_unique<TDicomDataset>();
  Put(*ds, tagPatientName, "Doe^Jane");
  Put(*ds, tagPatientID, "PID-1");
  Put(*ds, tagModality, "CT");
  // An empty status leaves the element out altogether; a caller that wants it present without a
  // value adds it itself.
  if (!status.empty()) Put(*ds, tagPerformedProcedureStepStatus, status);
  // The study UID sits inside a sequence item, not at the top level; the lookup by study in the
  // N-SET test depends on it.
  Put(AddItem(*ds, tagScheduledStepAttributesSequence), tagStudyInstanceUID, studyUID);
  return ds;
}

class ProcedureStepTest : public proctest::TProcedureStepFixture {
 protected:
  // The uid is in and out: passed empty, it comes back holding the instance UID the server made.
  TDimseStatus Create(TDicomClient& c, std::string& uid, TDicomDataset& attributes) {
    TDicomDataset reply;
    c.LastStatus = DSCancel;  // never answered here: shows a lost exchange
    c.NCreate(kMPPS, uid, &attributes, &reply, kMPPS);
    return c.LastStatus;
  }
  TDimseStatus Set(TDicomClient& c, const std::string& uid, TDicomDataset& modification) {
    TDicomDataset reply;
    // No test expects this value from an N-SET, so a status left unchanged fails the comparison.
    c.LastStatus = DSCancel;
    c.NSet(kMPPS, uid, modification, &reply, kMPPS);
    return c.LastStatus;
  }
  // The one-argument overload hides the inherited one of the same name, hence the qualified call.
  std::unique_ptr<TDicomDataset> Stored(const std::string& uid) { return TProcedureStepFixture::Stored("MPPS", uid); }
};

class ProcedureStepWorkaroundTest : public ProcedureStepTest {
 protected:
  void SetUp() override {
    // Set ahead of the base SetUp, so that everything done there already sees the flag.
    workaround = true;
    ProcedureStepTest::SetUp();
  }
};

TEST_F(ProcedureStepTest, CreateChecksStatusAndFillsMissingIdentifiers) {
  auto c = Connect(kMPPS);
  struct Case {
    const char* status;
    bool withTag;
    TDimseStatus expected;
  } cases[] = {{"COMPLETED", true, DSInvalidAttributeValue},
               {"", true, DSMissingAttribute},
               {"", false, DSMissingAttribute}};
  for (const auto& k : cases) {
    auto ds = StepAttributes(k.status, "1.2.3.1");
    // Separates an element present without a value from one that is absent; both must give the
    // same missing-attribute status.
    if (k.withTag && std::string(k.status).empty()) ds->AddNewElement(tagPerformedProcedureStepStatus);
    // The two missing-attribute cases end up with the same UID. That works only because a refused
    // create stores no row, which the check below confirms each time.
    std::string uid = "1.2.3.9." + std::to_string(static_cast<int>(k.expected));
    EXPECT_EQ(Create(*c, uid, *ds), k.expected) << k.status;
    EXPECT_FALSE(db->GetDatasetByField("MPPS", "DCM080018", uid));
  }

  // Neither an affected instance nor (0008,0018) nor a step id: all three are made.
  std::string uid;
  auto ds = StepAttributes("IN PROGRESS", "1.2.3.1");
  EXPECT_EQ(Create(*c, uid, *ds), DSSuccess);
  ASSERT_FALSE(uid.empty());
  auto stored = Stored(uid);
  ASSERT_TRUE(stored);
  EXPECT_EQ(Value(*stored, tagSOPInstanceUID), uid);
  EXPECT_EQ(Value(*stored, tagPatientName), "Doe^Jane");
  const std::string stepID = Value(*stored, tagPerformedProcedureStepID);
  EXPECT_EQ(stepID.size(), 24u);
  EXPECT_EQ(stepID, UpperCase(stepID));
  auto row = db->GetDatasetByField("MPPS", "DCM080018", uid);
  EXPECT_EQ(row->FieldByName("DCM400252")->GetAsString(), "IN PROGRESS");
  // The study UID nested in the scheduled step item is mapped to a column of its own, named after
  // the sequence tag and the tag within it.
  EXPECT_EQ(row->FieldByName("DCM400270_20000D")->GetAsString(), "1.2.3.1");

  // The same instance again is a duplicate and leaves one row.
  auto again = StepAttributes("IN PROGRESS", "1.2.3.1");
  // The uid now holds the value the server generated, so this request names an existing instance
  // explicitly.
  EXPECT_EQ(Create(*c, uid, *again), DSDuplicateSOPInstance);
  EXPECT_EQ(db->GetDatasetsByField("MPPS", "DCM080018", uid, 10)->Count(), 1u);
}

// Several modalities creating one step at the same moment: one creates it, the
// others are told it exists, and one row remains.
TEST_F(ProcedureStepTest, ConcurrentCreatesOfOneInstanceLeaveOneRow) {
  constexpr int kSenders = 8;
  for (int round = 0; round < 3; ++round) {
    const std::string uid = "1.2.3.77." + std::to_string(round);
    std::vector<std::unique_ptr<TDicomClient>> clients;
    // All associations are opened before any thread starts, so connection time does not spread the
    // creates apart.
    for (int i = 0; i < kSenders; ++i) clients.push_back(Connect(kMPPS));
    std::atomic<int> ready{0};
    std::vector<TDimseStatus> results(kSenders, DSCancel);
    std::vector<std::thread> senders;
    for (int i = 0; i < kSenders; ++i)
      senders.emplace_back([&, i] {
        auto ds = StepAttributes("IN PROGRESS", "1.2.3.1");
        // Each thread passes its own copy, because Create takes a reference that may be written
        // to.
        std::string id = uid;
        // Start barrier: every thread counts itself in and spins until all 8 have arrived, so the
        // requests leave nearly together.
        ++ready;
        while (ready < kSenders) std::this_thread::yield();
        // Each thread writes only its own element, and the results are read after the joins, so no
        // lock is needed.
        results[i] = Create(*clients[i], id, *ds);
      });
    for (auto& t : senders) t.join();
    int created = 0, duplicates = 0;
    for (TDimseStatus r : results) {
      if (r == DSSuccess) ++created;
      if (r == DSDuplicateSOPInstance) ++duplicates;
    }
    EXPECT_EQ(created, 1) << uid;
    // With 8 senders this demands 1 success and 7 duplicates; any other status makes one of the
    // two counts fall short.
    EXPECT_EQ(duplicates, kSenders - 1) << uid;
    EXPECT_EQ(db->GetDatasetsByField("MPPS", "DCM080018", uid, 100)->Count(), 1u) << uid;
  }
}

TEST_F(ProcedureStepTest, SetFollowsTheStateRulesAndFindsByStudy) {
  auto c = Connect(kMPPS);
  std::string uid = "1.2.3.100";
  auto ds = StepAttributes("IN PROGRESS", "1.2.3.7");
  ASSERT_EQ(Create(*c, uid, *ds), DSSuccess);

  // This change carries no scheduled step item, so there is no study to fall back on and the
  // unknown UID stays unknown.
  TDicomDataset unknown;
  Put(unknown, tagPerformedProcedureStepDescription, "x");
  EXPECT_EQ(Set(*c, "1.2.3.404", unknown), DSNoSuchObjectInstance);

  // An unknown instance whose scheduled step names the stored study updates that step.
  auto byStudy = StepAttributes("IN PROGRESS", "1.2.3.7");
  Put(*byStudy, tagPerformedProcedureStepDescription, "found by study");
  EXPECT_EQ(Set(*c, "1.2.3.405", *byStudy), DSSuccess);
  EXPECT_EQ(Value(*Stored(uid), tagPerformedProcedureStepDescription), "found by study");

  TDicomDataset done;
  Put(done, tagPerformedProcedureStepStatus, "COMPLETED");
  EXPECT_EQ(Set(*c, uid, done), DSSuccess);
  auto stored = Stored(uid);
  EXPECT_EQ(Value(*stored, tagPerformedProcedureStepStatus), "COMPLETED");
  EXPECT_EQ(Value(*stored, tagPerformedProcedureStepDescription), "found by study");  // merged, not replaced
  EXPECT_EQ(db->GetDatasetByField("MPPS", "DCM080018", uid)->FieldByName("DCM400252")->GetAsString(), "COMPLETED");

  TDicomDataset late;
  // A completed step cannot go back to in progress: the request is refused and the stored status
  // stays as it was.
  Put(late, tagPerformedProcedureStepStatus, "IN PROGRESS");
  EXPECT_EQ(Set(*c, uid, late), DSProcessingFailure);
  EXPECT_EQ(Value(*Stored(uid), tagPerformedProcedureStepStatus), "COMPLETED");
}

TEST_F(ProcedureStepWorkaroundTest, NewestInProgressWorkaround) {
  auto c = Connect(kMPPS);
  std::string older = "1.2.3.201", newer = "1.2.3.202", finished = "1.2.3.203";
  for (const std::string* uid : {&older, &newer, &finished}) {
    auto ds = StepAttributes("IN PROGRESS", "1.2.3.8");
    // The cast is well defined because the three strings themselves are not const.
    ASSERT_EQ(Create(*c, const_cast<std::string&>(*uid), *ds), DSSuccess);
    // Rows are stamped to the millisecond: two creates within one millisecond would
    // tie, and "newest" would be either of them.
    const auto created = std::chrono::system_clock::now();
    ASSERT_TRUE(testkit::WaitUntil(
        [&] { return std::chrono::system_clock::now() - created > std::chrono::milliseconds(2); }));
  }
  TDicomDataset done;
  // The step created last is ended, so picking by creation time alone would choose the wrong one;
  // the change must reach the second step.
  Put(done, tagPerformedProcedureStepStatus, "DISCONTINUED");
  ASSERT_EQ(Set(*c, finished, done), DSSuccess);

  TDicomDataset change;
  Put(change, tagPerformedProcedureStepDescription, "workaround");
  // The UID is unknown and the change names no study, so only the workaround can find a step.
  EXPECT_EQ(Set(*c, "1.2.3.999", change), DSSuccess);
  EXPECT_EQ(Value(*Stored(newer), tagPerformedProcedureStepDescription), "workaround");
  EXPECT_EQ(Value(*Stored(older), tagPerformedProcedureStepDescription), "");
  EXPECT_EQ(Value(*Stored(finished), tagPerformedProcedureStepDescription), "");
}

TEST_F(ProcedureStepTest, GetAnswersListedAttributesOrTheWholeStep) {
  auto c = Connect(kMPPS);
  std::string uid = "1.2.3.300";
  auto ds = StepAttributes("IN PROGRESS", "1.2.3.9");
  ASSERT_EQ(Create(*c, uid, *ds), DSSuccess);

  auto g = Connect(kMPPSRetrieve);
  TDicomDataset whole;
  ASSERT_TRUE(g->NGet(kMPPSRetrieve, uid, {}, &whole, kMPPSRetrieve));
  EXPECT_EQ(g->LastStatus, DSSuccess);
  EXPECT_EQ(Value(whole, tagPatientID), "PID-1");
  EXPECT_EQ(Value(whole, tagPerformedProcedureStepStatus), "IN PROGRESS");

  // Listed attributes only, one the step lacks left out.
  TDicomDataset listed;
  ASSERT_TRUE(g->NGet(kMPPSRetrieve, uid, {tagPatientName, tagPerformedProcedureStepEndDate}, &listed, kMPPSRetrieve));
  EXPECT_EQ(g->LastStatus, DSSuccess);
  EXPECT_EQ(Value(listed, tagPatientName), "Doe^Jane");
  EXPECT_EQ(listed.FindElement(tagPatientID), nullptr);
  EXPECT_EQ(listed.FindElement(tagPerformedProcedureStepEndDate), nullptr);

  TDicomDataset none;
  // Unlike N-SET, reading an unknown instance succeeds and returns an empty data set.
  ASSERT_TRUE(g->NGet(kMPPSRetrieve, "1.2.3.404", {}, &none, kMPPSRetrieve));
  EXPECT_EQ(g->LastStatus, DSSuccess);
  EXPECT_EQ(none.GetCount(), 0);
}

TEST_F(ProcedureStepTest, RightsAndUnservedClassesAreRefused) {
  auto viewer = Connect(kMPPS, "VIEWER");
  std::string uid = "1.2.3.400";
  auto ds = StepAttributes("IN PROGRESS", "1.2.3.10");
  EXPECT_EQ(Create(*viewer, uid, *ds), DSFailureUnableToProcess);
  EXPECT_FALSE(db->GetDatasetByField("MPPS", "DCM080018", uid));
  auto get = Connect(kMPPSRetrieve, "VIEWER");
  // Preset for the same reason as in the helpers, as this call bypasses them.
  get->LastStatus = DSCancel;
  get->NGet(kMPPSRetrieve, uid, {}, nullptr, kMPPSRetrieve);
  EXPECT_EQ(get->LastStatus, DSFailureUnableToProcess);

  // The notification class is not taken.
  auto c = Connect("1.2.840.10008.3.1.2.3.5");
  TDicomDataset info;
  Put(info, tagPerformedProcedureStepStatus, "IN PROGRESS");
  // Here the status is the call's own return value, so nothing needs presetting.
  EXPECT_EQ(c->NEventReport("1.2.840.10008.3.1.2.3.5", "1.2.3.401", 1, &info, nullptr, "1.2.840.10008.3.1.2.3.5"),
            DSFailureUnableToProcess);
}

}  // namespace
}  // namespace vexo
