// The worklist database writer and the worklist broker on a real database:
// orders split into the RIS tables and removed again, rule handlers taking
// input rows by rule, target and time, and the broker keeping one handler per
// running rule.
#include "notify/WorklistBroker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>

#include "db/FacadeQueryDB.h"
#include "db/RisQuery.h"
#include "dicom/DicomTags.h"
#include "dicom/QueryKeySets.h"
#include "dicom/SequenceElement.h"
#include "notify/WorklistBrokerWriter.h"
#include "testkit/TestKit.h"
#include "testkit/db/DicomQueryTestSupport.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/db/RefusalSwitch.h"

namespace vexo {
namespace {

using TStrings = std::vector<std::string>;
constexpr double kSecond = 1.0 / 86400;

// A clock the test moves while handler threads read it; local time is UTC.
class TMovingClock : public TClock {
 public:
  TDateTime Now() const override { return now_.load(); }
  TDateTime UtcNow() const override { return now_.load(); }
  void Set(TDateTime t) { now_.store(t); }
  void Advance(double seconds) { now_.store(now_.load() + seconds * kSecond); }

 private:
  std::atomic<double> now_{0};
};

// What an order of the HL7 interface carries.
struct TOrder {
  std::string Placer = "P1", PatientID = "PID1", Accession, Station = "ANY", Filler, AdmissionID, Description = "KNEE";
  std::string ProcedureID, StepID, PatientName = "DOE^JANE";
};

// Refuses scheduled steps for the station BROKEN and deleting the requests of
// placer STUCK.
const char *const kRefusingTriggers =
    "create exception e_refused 'refused';\n"
    "set term ^;\n"
    "create trigger t_refuse_step for scheprocstep before insert as begin "
    "if (new.dcm400100_400001 = 'BROKEN') then exception e_refused; end^\n"
    "create trigger t_refuse_request for imagservrequ before delete as begin "
    "if (old.dcm402016 = 'STUCK') then exception e_refused; end^\n"
    "set term ;^\ncommit;\n";

class WorklistTest : public ::testing::Test {
 protected:
  void SetUp() override { clock.Set(EncodeDateTime(2026, 3, 2, 9, 0, 0, 0)); }
  void Open(const std::string &script = "") {
    if (!script.empty()) { ASSERT_EQ(fresh.Isql(script), ""); }
    db = dbtest::OpenFacade(fresh.path, clock);
  }

  std::unique_ptr<TDicomDataset> OrderDataset(const TOrder &o) {
    auto ds = std::make_unique<TModalityWorklistBrokerDataset>();
    using dbtest::SetText;
    SetText(*ds, tagSpecificCharacterSet, "ISO_IR 192");
    SetText(*ds, tagPatientName, o.PatientName);
    SetText(*ds, tagPatientID, o.PatientID);
    SetText(*ds, tagPlacerOrderNumberImagingServiceRequest, o.Placer);
    SetText(*ds, tagAccessionNumber, o.Accession);
    SetText(*ds, tagFillerOrderNumberImagingServiceRequest, o.Filler);
    SetText(*ds, tagAdmissionID, o.AdmissionID);
    SetText(*ds, tagRequestedProcedureID, o.ProcedureID);
    TDicomDataset &item = dbtest::ItemOf(*ds, tagScheduledProcedureStepSequence);
    SetText(item, tagScheduledProcedureStepID, o.StepID);
    SetText(item, tagScheduledStationAETitle, o.Station);
    SetText(item, tagModality, "OT");
    SetText(item, tagScheduledProcedureStepDescription, o.Description);
    ds->RemoveEmptyElements();
    return ds;
  }
  // A WORKLISTINPUTDATA row as the HL7 interface writes it, stamped now, received by
  // the server receivedBy ("": unmarked); its id.
  std::string Input(const std::string &type, const TOrder &o, const std::string &dataType = "dicom",
                    const std::string &receivedBy = "") {
    auto ds = OrderDataset(o);
    std::vector<std::pair<std::string, std::string>> columns{{"DICOMHL7ID", o.Placer},
                                                             {"DATATYPE", dataType},
                                                             {"MESSAGETYPE", type},
                                                             {"STATUS", "n"},
                                                             {"DICOMDATASET", dbtest::StoredForm(*ds)}};
    if (!receivedBy.empty()) columns.emplace_back("RECEIVEDBY", receivedBy);
    return dbtest::InsertRow(*db, "WORKLISTINPUTDATA", columns);
  }
  std::string Modality(const std::string &ae, const std::string &modality) {
    TUserAccount a;
    a.LoginName = ae;
    a.Modality = modality;
    return dbtest::InsertNode(*db, ae, "", "", a);
  }
  std::string Group(const TStrings &members) {
    std::string group = dbtest::InsertRow(*db, "USERGROUPS", {{"NAME", "group"}});
    for (const auto &m : members) dbtest::InsertRow(*db, "RELUSERSGROUPS", {{"USERID", m}, {"GROUPID", group}});
    return group;
  }
  // A running rule; target is one column ("MODALITYID", "GROUPID",
  // "MODALITYTYPE") and its value.
  std::string Rule(const std::string &text, const std::string &column, const std::string &value,
                   const std::string &status = "t") {
    return dbtest::InsertRow(*db, "WORKLISTRULE",
                             {{"NAME", "rule"}, {"STATUS", status}, {"RULE", text}, {column, value}});
  }
  std::unique_ptr<TWorklistBrokerRuleHandler> Handler(const std::string &ruleID) {
    auto handler = std::make_unique<TWorklistBrokerRuleHandler>(clock, timing);
    handler->SetDBInterface(db.get());
    handler->LoadSettings(*db->GetDatasetByID("WORKLISTRULE", ruleID));
    return handler;
  }
  // input row id -> outcome letter of the rule's status rows.
  std::map<std::string, std::string> Outcomes(const std::string &ruleID) {
    std::map<std::string, std::string> result;
    auto rows = db->GetDatasetsByField("WORKLISTSTATUS", "WORKLISTRULEID", ruleID, 100);
    for (size_t i = 0; i < rows->Count(); ++i) {
      const std::string data = rows->GetItem(i).FieldByName("WORKLISTDATAID")->GetAsString();
      if (!data.empty()) result[data] = rows->GetItem(i).FieldByName("WORKLISTDATASTATUS")->GetAsString();
    }
    return result;
  }
  size_t Count(const std::string &table) { return db->GetDatasetsOfTable(table, 1000)->Count(); }
  // "patient id/accession/procedure id/step id/step description" of every item the
  // modality worklist answers, sorted.
  TStrings WorklistItems() {
    TDicomDataset identifier;
    using dbtest::SetText;
    SetText(identifier, tagSpecificCharacterSet, "ISO_IR 192");
    for (uint32_t tag : {tagPatientID, tagAccessionNumber, tagRequestedProcedureID}) SetText(identifier, tag, "");
    TDicomDataset &item = dbtest::ItemOf(identifier, tagScheduledProcedureStepSequence);
    SetText(item, tagScheduledProcedureStepID, "");
    SetText(item, tagScheduledProcedureStepDescription, "");
    TFacadeDicomQueryDB queries(*db);
    TDicomDBMWLFind finder;
    auto items = finder.FindDicom(queries, identifier, {});
    TStrings result;
    auto text = [](TDicomDataset &ds, uint32_t tag) {
      TDataElement *e = ds.FindElement(tag);
      return e != nullptr && e->GetCount() > 0 ? e->GetAsString(0) : std::string();
    };
    for (int i = 0; i < items->GetCount(); ++i) {
      TDicomDataset &ds = *items->GetItem(i);
      TDicomDataset &step = dbtest::ItemOf(ds, tagScheduledProcedureStepSequence);
      result.push_back(text(ds, tagPatientID) + "/" + text(ds, tagAccessionNumber) + "/" +
                       text(ds, tagRequestedProcedureID) + "/" + text(step, tagScheduledProcedureStepID) + "/" +
                       text(step, tagScheduledProcedureStepDescription));
    }
    std::sort(result.begin(), result.end());
    return result;
  }
  // "station/modality" of every scheduled step, sorted.
  TStrings Steps() {
    TStrings result;
    auto rows = db->GetDatasetsOfTable("SCHEPROCSTEP", 1000);
    for (size_t i = 0; i < rows->Count(); ++i)
      result.push_back(rows->GetItem(i).FieldByName("DCM400100_400001")->GetAsString() + "/" +
                       rows->GetItem(i).FieldByName("DCM400100_080060")->GetAsString());
    std::sort(result.begin(), result.end());
    return result;
  }
  std::string Column(const std::string &table, const std::string &column) {
    auto rows = db->GetDatasetsOfTable(table, 2);
    EXPECT_EQ(rows->Count(), 1u) << table;
    return rows->Count() > 0 ? rows->GetItem(0).FieldByName(column)->GetAsString() : "";
  }
  TCreateWorklistStatus Add(const TOrder &o, const std::string &ae, const std::string &modality,
                            const std::string &inputID = "IN1", const std::string &ruleID = "R1") {
    TWorklistDBWriter writer(clock);
    writer.SetDBInterface(db.get());
    return writer.AddOrder(*OrderDataset(o), ae, modality, inputID, ruleID);
  }
  int Delete(const TOrder &o, const std::string &ruleID = "R1") {
    TWorklistDBWriter writer(clock);
    writer.SetDBInterface(db.get());
    return writer.DeleteOrder(*OrderDataset(o), ruleID);
  }

  TMovingClock clock;
  TWorklistBrokerTiming timing;
  dbtest::TFreshDatabase fresh;
  std::unique_ptr<TDBInterface> db;
};

// ---- writer
// ------------------------------------------------------------------------------

TEST_F(WorklistTest, OneOrderForThreeModalitiesSharesRequestAndProcedureAndARepeatAddsNoStep) {
  Open();
  TOrder order;
  order.Filler = "SENDERS";
  order.Station = "FROMORDER";
  for (const auto &[ae, modality] :
       std::vector<std::pair<std::string, std::string>>{{"CT1", "CT"}, {"MR1", "MR"}, {"US1", "US"}})
    EXPECT_EQ(Add(order, ae, modality), cwsSuccess) << ae;
  EXPECT_EQ(Count("IMAGSERVREQU"), 1u);
  EXPECT_EQ(Count("REQUESPROCED"), 1u);
  // Each step carries its station and modality, never the order's own.
  EXPECT_EQ(Steps(), (TStrings{"CT1/CT", "MR1/MR", "US1/US"}));
  // No accession number in the order: one is made and the procedure has the
  // same.
  const std::string accession = Column("IMAGSERVREQU", "DCM080050");
  EXPECT_FALSE(accession.empty());
  EXPECT_EQ(Column("REQUESPROCED", "DCM080050"), accession);
  EXPECT_NE(Column("IMAGSERVREQU", "DCM402017"), "SENDERS");
  EXPECT_FALSE(Column("IMAGSERVREQU", "DCM402017").empty());
  EXPECT_EQ(Column("IMAGSERVREQU", "INPUTDATAID"), "IN1");
  EXPECT_EQ(Column("IMAGSERVREQU", "WORKLISTRULEID"), "R1");
  const std::string patient = Column("PATIENTS", "ID");
  EXPECT_EQ(Column("IMAGSERVREQU", "SERVERPATID"), patient);
  TArrayOfPatientID ids;
  db->GetPatientIDsOfServerPatID(ids, patient);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0].PatientID, "PID1");

  // The same order again (a message sent once more): the station has its step.
  EXPECT_EQ(Add(order, "CT1", "CT"), cwsDuplicate);
  EXPECT_EQ(Count("IMAGSERVREQU"), 1u);
  EXPECT_EQ(Count("REQUESPROCED"), 1u);
  EXPECT_EQ(Count("PATIENTS"), 1u);
  EXPECT_EQ(Steps(), (TStrings{"CT1/CT", "MR1/MR", "US1/US"}));
}

TEST_F(WorklistTest, AnOrderWithoutPlacerOrderNumberMatchesNoOtherOrder) {
  Open();
  TOrder order;
  order.Placer = "";
  EXPECT_EQ(Add(order, "CT1", "CT"), cwsSuccess);
  EXPECT_EQ(Add(order, "CT1", "CT"), cwsSuccess);
  EXPECT_EQ(Count("IMAGSERVREQU"), 2u);
  EXPECT_EQ(Delete(order), 0);
  EXPECT_EQ(Delete(order, ""), 0);
  EXPECT_EQ(Count("IMAGSERVREQU"), 2u);
  EXPECT_EQ(Count("SCHEPROCSTEP"), 2u);
}

TEST_F(WorklistTest, DeletingOrdersCascadesAndKeepsWhatOthersStillUse) {
  Open();
  TOrder first, second, other;
  first.AdmissionID = second.AdmissionID = "ADM1";
  second.Placer = "P2";
  other.Placer = "P3";
  ASSERT_EQ(Add(first, "CT1", "CT"), cwsSuccess);
  ASSERT_EQ(Add(second, "CT1", "CT", "IN2"), cwsSuccess);
  ASSERT_EQ(Add(other, "CT1", "CT", "IN3", "R2"), cwsSuccess);
  EXPECT_EQ(Count("VISIT"), 1u);  // one admission of one patient
  // A request without accession number is left alone by the cascade.
  dbtest::InsertRow(*db, "IMAGSERVREQU", {{"DCM402016", "P1"}, {"WORKLISTRULEID", "R1"}});

  EXPECT_EQ(Delete(other), 0);  // made by another rule
  EXPECT_EQ(Delete(first), 1);
  EXPECT_EQ(Count("IMAGSERVREQU"), 3u);
  EXPECT_EQ(Count("REQUESPROCED"), 2u);
  EXPECT_EQ(Count("SCHEPROCSTEP"), 2u);
  EXPECT_EQ(Count("VISIT"),
            1u);  // the second order's procedure still names the admission
  TWorklistDBWriter writer(clock);
  writer.SetDBInterface(db.get());
  EXPECT_EQ(writer.DeleteByInputDataID(""), 0);
  EXPECT_EQ(writer.DeleteByInputDataID("IN2"), 1);
  EXPECT_EQ(Count("VISIT"), 0u);
  EXPECT_EQ(Count("SCHEPROCSTEP"), 1u);
  EXPECT_EQ(Delete(other, ""), 1);  // any rule's
  EXPECT_EQ(Count("IMAGSERVREQU"), 1u);
  EXPECT_EQ(Count("SCHEPROCSTEP"), 0u);
}

// ---- rule handler
// ------------------------------------------------------------------------

TEST_F(WorklistTest, InputAppliesToTheRuleByStationTimeWeekdayAndConditions) {
  clock.Set(EncodeDateTime(2026, 3, 2, 9, 0, 0, 0));  // a Monday (weekday 2)
  auto input = OrderDataset({});
  // A second step item whose attributes no condition may see.
  auto *steps = dynamic_cast<TSequenceDataElement *>(input->FindElement(tagScheduledProcedureStepSequence));
  ASSERT_NE(steps, nullptr);
  auto second = std::make_unique<TDicomDataset>();
  dbtest::SetText(*second, tagScheduledStationName, "ROOM2");
  steps->AddItem(second.release());
  const std::pair<const char *, bool> cases[] = {
      {"", true},
      {"$AETiltle=ANY", true},
      {"$AETiltle=any", false},  // station titles compare exactly
      {"$ActiveTime=08:00-10:00", true},
      {"$ActiveTime=10:00-12:00", false},
      {"$ActiveTime=22:00-10:00", true},  // over midnight
      {"$Weekdays=2", true},
      {"$Weekdays=134567", false},
      {"00100010=jane", true},  // a part, letter case ignored
      {"00100010=JOHN", false},
      {"00100010=", false},        // an empty value matches nothing
      {"00400007=KNEE", true},     // found in the first step item
      {"00400007=KNEE.80", true},  // by similarity
      {"00400007=HIP.80", false},
      {"00080050=A", false},      // not in the data set
      {"00400010=ROOM2", false},  // only in the second step item
      {"$AETiltle=ANY,00100010=jane,00400007=HIP", false},
  };
  for (const auto &[text, applies] : cases) {
    TWorklistBrokerRuleHandler handler(clock, timing);
    handler.RuleText = text;
    handler.Rule.DecodeRuleText(text);
    EXPECT_EQ(handler.InputAppliesToRule(*input), applies) << text;
  }
}

TEST_F(WorklistTest, AGroupRuleWritesAStepPerModalityAndADeleteRemovesTheOrder) {
  Open();
  const std::string group = Group({Modality("CT1", "CT"), Modality("MR1", "MR"), Modality("US1", "US")});
  const std::string rule = Rule("", "GROUPID", group);
  auto handler = Handler(rule);
  // The first start leaves a status row with the rule alone.
  EXPECT_EQ(db->GetDatasetsByField("WORKLISTSTATUS", "WORKLISTRULEID", rule, 10)->Count(), 1u);
  clock.Advance(1);
  const std::string add = Input("add", {});
  const std::string other = Input("add", {}, "hl7");
  EXPECT_EQ(handler->RunPass(), 0);  // younger than five seconds
  clock.Advance(6);
  EXPECT_EQ(handler->RunPass(), 1);
  EXPECT_EQ(Steps(), (TStrings{"CT1/CT", "MR1/MR", "US1/US"}));
  EXPECT_EQ(Count("IMAGSERVREQU"), 1u);
  EXPECT_EQ(handler->RunPass(), 0);  // taken once only

  const std::string del = Input("delete", {});
  clock.Advance(6);
  EXPECT_EQ(handler->RunPass(), 1);
  EXPECT_EQ(Count("IMAGSERVREQU"), 0u);
  EXPECT_EQ(Count("SCHEPROCSTEP"), 0u);
  const std::string nothing = Input("delete", {});
  clock.Advance(6);
  EXPECT_EQ(handler->RunPass(), 1);
  EXPECT_EQ(Outcomes(rule), (std::map<std::string, std::string>{{add, "s"}, {del, "s"}, {nothing, "n"}}));
  EXPECT_EQ(Outcomes(rule).count(other),
            0u);  // another data type is never handled
}

// Two replicating servers share the input rows: each server's rule takes the orders
// that server received (and rows from before servers marked them), never those that
// replication brought from the other one, whose rows come by replication too.
TEST_F(WorklistTest, ARuleTakesOnlyTheOrdersItsOwnServerReceived) {
  Open();
  const std::string rule = Rule("", "MODALITYID", Modality("CT1", "CT"));
  TOrder a, b, old;
  a.Placer = "PA";
  b.Placer = "PB";
  old.Placer = "PO";
  const std::string fromA = Input("add", a, "dicom", "SERVER-A");
  const std::string fromB = Input("add", b, "dicom", "SERVER-B");
  const std::string unmarked = Input("add", old);
  clock.Advance(6);
  db->SetServerIdentity("SERVER-A");
  EXPECT_EQ(Handler(rule)->RunPass(), 2);
  EXPECT_EQ(Outcomes(rule), (std::map<std::string, std::string>{{fromA, "s"}, {unmarked, "s"}}));
  auto placers = [&] {
    TStrings result;
    auto rows = db->GetDatasetsOfTable("IMAGSERVREQU", 10);
    for (size_t i = 0; i < rows->Count(); ++i)
      result.push_back(rows->GetItem(i).FieldByName("DCM402016")->GetAsString());
    std::sort(result.begin(), result.end());
    return result;
  };
  EXPECT_EQ(placers(), (TStrings{"PA", "PO"}));
  // The same rule on server B, on the same rows: only B's order is left for it.
  db->SetServerIdentity("SERVER-B");
  EXPECT_EQ(Handler(rule)->RunPass(), 1);
  EXPECT_EQ(Outcomes(rule), (std::map<std::string, std::string>{{fromA, "s"}, {fromB, "s"}, {unmarked, "s"}}));
  EXPECT_EQ(placers(), (TStrings{"PA", "PB", "PO"}));
}

TEST_F(WorklistTest, RulesTakeInputByRuleTextAndEachWritesItsOwnRows) {
  Open();
  const std::string ct = Rule("$AETiltle=ANY,00100010=jane", "MODALITYID", Modality("CT1", "CT"));
  const std::string mr = Rule("00400007=KNEE.80", "MODALITYID", Modality("MR1", "MR"));
  const std::string none = Rule("$AETiltle=OTHER", "MODALITYID", Modality("US1", "US"));
  auto a = Handler(ct), b = Handler(mr), c = Handler(none);
  const std::string input = Input("add", {});
  clock.Advance(6);
  // The first handler's pass handles the row for every running rule, in one write;
  // the others find it handled.
  EXPECT_EQ(a->RunPass(), 1);
  EXPECT_EQ(b->RunPass(), 0);
  EXPECT_EQ(c->RunPass(), 0);
  EXPECT_EQ(Steps(), (TStrings{"CT1/CT", "MR1/MR"}));
  EXPECT_EQ(Outcomes(ct), (std::map<std::string, std::string>{{input, "s"}}));
  EXPECT_EQ(Outcomes(mr), (std::map<std::string, std::string>{{input, "s"}}));
  EXPECT_EQ(Outcomes(none), (std::map<std::string, std::string>{{input, "n"}}));
}

TEST_F(WorklistTest, AnAddOrUpdateThatNoLongerAppliesStillRemovesTheRulesOrder) {
  Open();
  const std::string rule = Rule("$AETiltle=CT1", "MODALITYID", Modality("CT1", "CT"));
  auto handler = Handler(rule);
  TOrder order;
  order.Station = "CT1";
  const std::string add = Input("add", order);
  clock.Advance(6);
  EXPECT_EQ(handler->RunPass(), 1);
  EXPECT_EQ(Count("SCHEPROCSTEP"), 1u);
  order.Station = "MR9";
  const std::string update = Input("addorupdate", order);
  clock.Advance(6);
  EXPECT_EQ(handler->RunPass(), 1);
  EXPECT_EQ(Count("SCHEPROCSTEP"), 0u);
  EXPECT_EQ(Count("IMAGSERVREQU"), 0u);
  EXPECT_EQ(Outcomes(rule), (std::map<std::string, std::string>{{add, "s"}, {update, "n"}}));
}

// Two orders of two patients that both number their procedure and their step "1": the
// worklist lists each step once, under its own patient, and a cancel of one order
// leaves the other whole.
TEST_F(WorklistTest, OrdersThatShareProcedureAndStepIDsStayApart) {
  Open();
  const std::string rule = Rule("", "MODALITYID", Modality("CT1", "CT"));
  auto handler = Handler(rule);
  TOrder p21, p22;
  p21.Placer = "O21", p21.PatientID = "P21", p21.PatientName = "ONE^ANN", p21.Accession = "A21";
  p22.Placer = "O22", p22.PatientID = "P22", p22.PatientName = "TWO^BEN", p22.Accession = "A22";
  for (TOrder *o : {&p21, &p22}) {
    o->ProcedureID = "1";
    o->StepID = "1";
    o->Description = "CT HEAD " + o->PatientID;
  }
  const std::string add21 = Input("add", p21), add22 = Input("add", p22);
  clock.Advance(6);
  EXPECT_EQ(handler->RunPass(), 2);
  EXPECT_EQ(WorklistItems(), (TStrings{"P21/A21/1/1/CT HEAD P21", "P22/A22/1/1/CT HEAD P22"}));

  const std::string cancel = Input("delete", p21);
  clock.Advance(6);
  EXPECT_EQ(handler->RunPass(), 1);
  EXPECT_EQ(WorklistItems(), (TStrings{"P22/A22/1/1/CT HEAD P22"}));
  EXPECT_EQ(Count("SCHEPROCSTEP"), 1u);
  EXPECT_EQ(Count("REQUESPROCED"), 1u);
  EXPECT_EQ(Outcomes(rule), (std::map<std::string, std::string>{{add21, "s"}, {add22, "s"}, {cancel, "s"}}));
}

// An order's procedures that arrive one input row each: every row adds its procedure
// with its step to the order; an update replaces only the procedure it names.
TEST_F(WorklistTest, EveryProcedureOfAnOrderReachesTheWorklistOnce) {
  struct TRow {
    const char *type, *placer, *procedure, *description;
  };
  struct TCase {
    const char *name;
    std::vector<TRow> rows;
    TStrings items;  // procedure id/step id/description
  };
  const TCase cases[] = {
      {"one order as two messages",
       {{"add", "O", "1", "CT HEAD"}, {"add", "O", "2", "CT CHEST"}},
       {"1/S/CT HEAD", "2/S/CT CHEST"}},
      {"two placer orders of one accession",
       {{"add", "O", "1", "CT HEAD"}, {"add", "Q", "2", "CT CHEST"}},
       {"1/S/CT HEAD", "2/S/CT CHEST"}},
      {"an update of one procedure",
       {{"add", "O", "1", "CT HEAD"}, {"add", "O", "2", "CT CHEST"}, {"addorupdate", "O", "1", "CT HEAD LATER"}},
       {"1/S/CT HEAD LATER", "2/S/CT CHEST"}},
  };
  Open();
  const std::string rule = Rule("", "MODALITYID", Modality("CT1", "CT"));
  auto handler = Handler(rule);
  for (size_t n = 0; n < std::size(cases); ++n) {
    const TCase &c = cases[n];
    SCOPED_TRACE(c.name);
    const std::string patient = "PID" + std::to_string(n), accession = "ACC" + std::to_string(n);
    for (const TRow &r : c.rows) {
      TOrder order;
      order.PatientID = patient;
      order.Placer = r.placer + std::to_string(n);
      order.Accession = accession;
      order.ProcedureID = r.procedure;
      order.StepID = "S";
      order.Description = r.description;
      const std::string input = Input(r.type, order);
      clock.Advance(6);
      EXPECT_EQ(handler->RunPass(), 1);
      EXPECT_EQ(Outcomes(rule)[input], "s");
    }
    TStrings expected, items;
    for (const std::string &item : c.items) expected.push_back(patient + "/" + accession + "/" + item);
    std::sort(expected.begin(), expected.end());
    for (const std::string &item : WorklistItems())
      if (item.rfind(patient + "/", 0) == 0) items.push_back(item);
    EXPECT_EQ(items, expected);
    EXPECT_EQ(db->GetDatasetsByField("IMAGSERVREQU", "DCM080050", accession, 10)->Count(), 1u);
    EXPECT_EQ(db->GetDatasetsByField("REQUESPROCED", "DCM080050", accession, 10)->Count(), c.items.size());
  }
}

TEST_F(WorklistTest, ARuleChangedAtTenDoesNotTakeInputOfNineFiftyNine) {
  Open();
  const std::string rule = Rule("", "MODALITYID", Modality("CT1", "CT"), "f");
  clock.Set(EncodeDateTime(2026, 3, 2, 9, 59, 0, 0));
  const std::string early = Input("add", {});
  clock.Set(EncodeDateTime(2026, 3, 2, 10, 0, 0, 0));
  auto row = db->GetDatasetByID("WORKLISTRULE", rule);
  row->FieldByName("STATUS")->SetAsString("t");
  ASSERT_TRUE(db->UpdateDataset("WORKLISTRULE", *row));
  auto handler = Handler(rule);
  clock.Set(EncodeDateTime(2026, 3, 2, 10, 1, 0, 0));
  TOrder later;
  later.Placer = "P2";
  const std::string late = Input("add", later);
  clock.Advance(6);
  EXPECT_EQ(handler->RunPass(), 1);
  EXPECT_EQ(Outcomes(rule), (std::map<std::string, std::string>{{late, "s"}}));
  EXPECT_EQ(Count("IMAGSERVREQU"), 1u);
  (void)early;
}

// A step refused on one station fails the whole order: it is tried again in the next
// passes, then recorded as failed with no row of it on any station.
TEST_F(WorklistTest, TheOutcomeReportsAFailureOfAnyTarget) {
  Open(kRefusingTriggers);
  Modality("BROKEN", "CT");
  Modality("CT1", "CT");
  const std::string rule = Rule("", "MODALITYTYPE", "CT");
  auto handler = Handler(rule);
  const std::string input = Input("add", {});
  clock.Advance(6);
  for (int i = 1; i < timing.MaxRowAttempts; ++i) EXPECT_ANY_THROW(handler->RunPass()) << i;
  EXPECT_EQ(handler->RunPass(), 1);
  EXPECT_EQ(Steps(), TStrings{});
  EXPECT_EQ(Count("IMAGSERVREQU"), 0u);
  EXPECT_EQ(Count("PATIENTS"), 0u);
  EXPECT_EQ(Outcomes(rule), (std::map<std::string, std::string>{{input, "f"}}));
}

// What a rule makes of one input row is written whole or not at all: the removal of
// the order it replaces, the order for every target (patient with its identifier map,
// request, procedure, a step per station, visit) and the rule's status row. With the
// engine refusing one of those rows the pass raises and no row of the worklist tables
// changed (no tombstone either); the next pass, the refusal off, writes all of them.
TEST_F(WorklistTest, AnInputRowIsWrittenWholeOrNotAtAll) {
  using dbtest::TSwitchedRefusal;
  struct TCase {
    const char *name;
    const char *before;  // the message type of an input row handled first; "" for none
    const char *type;
    TSwitchedRefusal refused;
  };
  const TCase cases[] = {
      {"a new order for two stations, its status row refused", "", "add", {"WORKLISTSTATUS", "insert"}},
      {"a new order for two stations, its steps refused", "", "add", {"SCHEPROCSTEP", "insert"}},
      {"an order replacing the rule's earlier one, its steps refused", "add", "addorupdate",
       {"SCHEPROCSTEP", "insert"}},
  };
  std::vector<TSwitchedRefusal> refusals;
  for (const TCase &c : cases) refusals.push_back(c.refused);
  ASSERT_EQ(dbtest::AddSwitchedRefusals(fresh, refusals), "");
  Open();
  const TStrings tables = {"PATIENTS",     "PATIENTIDMAP", "IMAGSERVREQU",  "REQUESPROCED",
                           "SCHEPROCSTEP", "VISIT",        "WORKLISTSTATUS"};
  auto queries = dbtest::IdAndHashQueries(tables);
  queries.push_back(dbtest::TombstoneQuery(tables));

  for (size_t i = 0; i < std::size(cases); ++i) {
    const TCase &c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string n = std::to_string(i);
    clock.Advance(1);
    // Each case's rule takes only its own order: the rules of the cases before keep
    // running.
    const std::string rule =
        Rule("00402016=WHOLE" + n, "GROUPID", Group({Modality("CT" + n, "CT"), Modality("MR" + n, "MR")}));
    auto handler = Handler(rule);
    TOrder order;
    order.Placer = "WHOLE" + n;
    order.PatientID = "WP" + n;
    order.AdmissionID = "WADM" + n;
    std::map<std::string, std::string> outcomes;
    if (*c.before) {
      outcomes[Input(c.before, order)] = "s";
      clock.Advance(6);
      ASSERT_EQ(handler->RunPass(), 1);
    }
    order.Description = "CHANGED";
    const std::string input = Input(c.type, order);
    clock.Advance(6);
    const std::string before = dbtest::RowsSnapshot(*db, queries);
    {
      dbtest::TRefusalOn refusal(*db, c.refused);
      EXPECT_ANY_THROW(handler->RunPass());
    }
    EXPECT_EQ(dbtest::RowsSnapshot(*db, queries), before);
    EXPECT_EQ(handler->RunPass(), 1);
    outcomes[input] = "s";
    EXPECT_EQ(Outcomes(rule), outcomes);
    auto requests = db->GetDatasetsByField("IMAGSERVREQU", "DCM402016", order.Placer, 10);
    ASSERT_EQ(requests->Count(), 1u);
    auto procedures =
        db->GetDatasetsByField("REQUESPROCED", "DCM080050", RowFieldText(requests->GetItem(0), "DCM080050"), 10);
    ASSERT_EQ(procedures->Count(), 1u);
    auto steps = db->GetDatasetsByField("SCHEPROCSTEP", "DCM401001", RowFieldText(procedures->GetItem(0), "DCM401001"), 10);
    TStrings written;
    for (size_t s = 0; s < steps->Count(); ++s)
      written.push_back(RowFieldText(steps->GetItem(s), "DCM400100_400001") + "/" +
                        RowFieldText(steps->GetItem(s), "DCM400100_400007"));
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, (TStrings{"CT" + n + "/CHANGED", "MR" + n + "/CHANGED"}));
    std::string patient;
    db->FindServerPatID(patient, order.PatientID, "", true);
    EXPECT_EQ(RowFieldText(requests->GetItem(0), "SERVERPATID"), patient);
    EXPECT_EQ(db->GetDatasetsByFields("VISIT", {"SERVERPATID", "DCM380010"}, {patient, order.AdmissionID}, 10)->Count(),
              1u);
  }
}

TEST_F(WorklistTest, ARowThatKeepsFailingIsRecordedAsFailedAndTheRuleGoesOn) {
  Open(kRefusingTriggers);
  const std::string rule = Rule("", "MODALITYID", Modality("CT1", "CT"));
  auto handler = Handler(rule);
  TOrder stuck;
  stuck.Placer = "STUCK";
  const std::string add = Input("add", stuck);
  clock.Advance(6);
  EXPECT_EQ(handler->RunPass(), 1);
  const std::string update = Input("addorupdate", stuck);  // its delete is refused
  clock.Advance(1);
  TOrder next;
  next.Placer = "P2";
  const std::string after = Input("add", next);
  clock.Advance(6);
  for (int i = 1; i < timing.MaxRowAttempts; ++i) EXPECT_ANY_THROW(handler->RunPass()) << i;
  EXPECT_EQ(Outcomes(rule).count(after), 0u);  // waits behind the failing row
  EXPECT_EQ(handler->RunPass(), 2);
  EXPECT_EQ(Outcomes(rule), (std::map<std::string, std::string>{{add, "s"}, {update, "f"}, {after, "s"}}));
}

TEST_F(WorklistTest, TargetsAreReadAgainInEveryPass) {
  Open();
  const std::string group = Group({});
  const std::string rule = Rule("", "GROUPID", group);
  auto handler = Handler(rule);
  const std::string input = Input("add", {});
  clock.Advance(6);
  EXPECT_EQ(handler->RunPass(), 0);  // no modality yet
  dbtest::InsertRow(*db, "RELUSERSGROUPS", {{"USERID", Modality("CT1", "CT")}, {"GROUPID", group}});
  EXPECT_EQ(handler->RunPass(), 1);
  EXPECT_EQ(Steps(), TStrings{"CT1/CT"});
}

// ---- broker
// ------------------------------------------------------------------------------

// A running broker that the notification hub of the database tells of each write, as
// the server wires them; taken apart in reverse.
struct TObservedBroker {
  TObservedBroker(TDBInterface &database, const TClock &clock)
      : db(database), hub(clock, registry), broker(clock, {20, 20, 5, 3}) {
    hub.SetDBInterface(&db);
    db.AddObserver(&hub);
    broker.SetDBInterface(&db);
    hub.AddObserver(&broker);
    broker.Start();
  }
  ~TObservedBroker() {
    broker.Stop();
    hub.RemoveObserver(&broker);
    db.RemoveObserver(&hub);
  }
  TDBInterface &db;
  TEventHandlersManager registry;
  TUserNotifier hub;
  TWorklistBroker broker;
};

TEST_F(WorklistTest, TheBrokerKeepsOneHandlerPerRunningRule) {
  Open();
  TObservedBroker observed(*db, clock);
  TUserNotifier &hub = observed.hub;
  TWorklistBroker &broker = observed.broker;

  const std::string rule = Rule("", "MODALITYID", Modality("CT1", "CT"), "f");
  EXPECT_EQ(broker.HandlerRuleIDs(), TStrings{});
  auto row = db->GetDatasetByID("WORKLISTRULE", rule);
  row->FieldByName("STATUS")->SetAsString("t");
  ASSERT_TRUE(db->UpdateDataset("WORKLISTRULE", *row));
  EXPECT_EQ(broker.HandlerRuleIDs(), TStrings{rule});  // at once: the change was made here

  const std::string input = Input("add", {});
  clock.Advance(6);
  EXPECT_TRUE(testkit::WaitUntil([&] { return Outcomes(rule).count(input) == 1; }));
  EXPECT_EQ(Steps(), TStrings{"CT1/CT"});

  ASSERT_TRUE(db->DeleteDataset("WORKLISTRULE", rule));
  EXPECT_EQ(broker.HandlerRuleIDs(), TStrings{});
  // A rule written where no event reaches the broker is found by its own look.
  hub.RemoveObserver(&broker);
  clock.Advance(1);
  const std::string quiet = Rule("", "MODALITYID", Modality("MR1", "MR"));
  EXPECT_TRUE(testkit::WaitUntil([&] { return broker.HandlerRuleIDs() == TStrings{quiet}; }));
  broker.Stop();
  EXPECT_EQ(broker.HandlerRuleIDs(), TStrings{});
  // An event that reaches a stopped broker starts nothing.
  hub.AddObserver(&broker);
  Rule("", "MODALITYID", Modality("US1", "US"));
  EXPECT_EQ(broker.HandlerRuleIDs(), TStrings{});
  hub.RemoveObserver(&broker);
  db->RemoveObserver(&hub);
}

// A rule owes the orders that arrived while it ran: one that arrives a moment before
// the rule is saved (its description alone changed) is handled by the rule as saved,
// and one that arrives a moment before a stop stands as "r" (retry) until the rule is
// started again, which then handles it. An order that arrives while the rule is
// stopped is not owed.
TEST_F(WorklistTest, ARuleSavedOrStoppedJustAfterAnOrderStillHandlesIt) {
  Open();
  TObservedBroker observed(*db, clock);
  TWorklistBroker &broker = observed.broker;
  const std::string rule = Rule("", "MODALITYID", Modality("CT1", "CT"));
  ASSERT_EQ(broker.HandlerRuleIDs(), TStrings{rule});
  auto change = [&](const std::string &status, const std::string &description) {
    auto row = db->GetDatasetByID("WORKLISTRULE", rule);
    row->FieldByName("STATUS")->SetAsString(status);
    row->FieldByName("DESCRIPTION")->SetAsString(description);
    ASSERT_TRUE(db->UpdateDataset("WORKLISTRULE", *row));
  };
  auto order = [&](const std::string &placer) {
    TOrder o;
    o.Placer = placer;
    return Input("add", o);
  };
  auto outcome = [&](const std::string &input) {
    const auto outcomes = Outcomes(rule);
    const auto found = outcomes.find(input);
    return found == outcomes.end() ? std::string("none") : found->second;
  };

  clock.Advance(1);
  const std::string beforeSave = order("SAVED");
  clock.Advance(1);
  change("t", "CT orders");
  clock.Advance(6);
  EXPECT_TRUE(testkit::WaitUntil([&] { return outcome(beforeSave) == "s"; })) << outcome(beforeSave);

  const std::string beforeStop = order("STOPPED");
  clock.Advance(1);
  change("f", "CT orders");
  EXPECT_EQ(broker.HandlerRuleIDs(), TStrings{});
  EXPECT_EQ(outcome(beforeStop), "r");
  clock.Advance(1);
  const std::string whileStopped = order("QUIET");
  clock.Advance(6);
  change("t", "CT orders");
  clock.Advance(1);
  const std::string afterStart = order("LATE");
  clock.Advance(6);
  // Rows are taken oldest first: once the newest is handled, the older ones were seen.
  EXPECT_TRUE(testkit::WaitUntil([&] { return outcome(afterStart) == "s"; })) << outcome(afterStart);
  EXPECT_EQ(outcome(beforeStop), "s");
  EXPECT_EQ(outcome(whileStopped), "none");
  TStrings placers;
  auto requests = db->GetDatasetsOfTable("IMAGSERVREQU", 10);
  for (size_t i = 0; i < requests->Count(); ++i) placers.push_back(RowFieldText(requests->GetItem(i), "DCM402016"));
  std::sort(placers.begin(), placers.end());
  EXPECT_EQ(placers, (TStrings{"LATE", "SAVED", "STOPPED"}));
}

TEST_F(WorklistTest, TheBrokerLoopOutlivesAFailingDatabase) {
  Open();
  db->SetActive(false);
  TWorklistBroker broker(clock, {20, 20, 5, 3});
  broker.SetDBInterface(db.get());
  broker.Start();
  TStrings lines;
  EXPECT_TRUE(testkit::WaitUntil([&] {
    ServerLog().GetAllLogLines(lines);
    return std::any_of(lines.begin(), lines.end(), [](const std::string &l) {
      return l.find("TWorklistBroker.Execute - Exception") != std::string::npos;
    });
  }));
  db->SetActive(true);
  const std::string rule = Rule("", "MODALITYID", Modality("CT1", "CT"));
  EXPECT_TRUE(testkit::WaitUntil([&] { return broker.HandlerRuleIDs() == TStrings{rule}; }));
}

}  // namespace
}  // namespace vexo
