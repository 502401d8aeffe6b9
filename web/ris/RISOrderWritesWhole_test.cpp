// The writes of the order pages that touch several rows (the cascade deletes of a
// request and of a procedure, the complete worklist entry, the calendar booking)
// are whole: when the database refuses the last row of the action, the answer is a
// failure and none of the action's rows changed; without the refusal the same
// action writes every row. The refusals are triggers of the test database, keyed
// on the value REFUSED.
#include <gtest/gtest.h>

#include <functional>

#include "db/DBInterface.h"
#include "db/RisQuery.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/db/RisRowsTestSupport.h"
#include "testkit/db/WholeWriteTestSupport.h"
#include "testkit/ris/RisSiteTest.h"
#include "testkit/web/CurlAnswer.h"

using namespace vexo;
using vexo::webtest::TAnswer;

namespace {

constexpr const char* kRefused = "REFUSED";

// Each refuses the row that an action below writes last.
const std::vector<std::string> kRefusingTriggers = {
    "create trigger t_test_request for imagservrequ before delete as begin "
    "if (old.dcm080050 = 'REFUSED') then exception e_test_refused; end",
    "create trigger t_test_procedure for requesproced before delete as begin "
    "if (old.dcm401001 = 'REFUSED') then exception e_test_refused; end",
    "create trigger t_test_step_delete for scheprocstep before delete as begin "
    "if (old.dcm400100_400009 = 'REFUSED') then exception e_test_refused; end",
    "create trigger t_test_step_insert for scheprocstep before insert as begin "
    "if (new.dcm400100_400007 = 'REFUSED') then exception e_test_refused; end",
};

const std::vector<std::string> kOrderTables = {"imagservrequ", "requesproced", "scheprocstep"};

class RisOrderWritesTest : public rissite::TRisSiteTest {
 protected:
  void SetUp() override {
    VEXO_REQUIRE_TOOL("curl", "isql-fb");
    ASSERT_EQ(dbtest::AddRefusingTriggers(fresh, kRefusingTriggers), "");
    OpenRisSite();
    ASSERT_FALSE(base.empty());
    patient = dbtest::StoreRisPatient(*db, "Doe^Jane", "P1");
    cookie = LoginAccount("clerk", {"web_access", "ris_readfrom", "ris_writeto", "ris_delete"});
  }
  void TearDown() override { CloseRisSite(); }

  // A request acc with procedures rps, each with steps "<rp>-1", "<rp>-2" (or the
  // step ids given); the row ids by key (acc, rp, step id).
  std::map<std::string, std::string> StoreOrder(const std::string& acc, const std::vector<std::string>& rps,
                                                const std::vector<std::string>& steps = {}) {
    std::map<std::string, std::string> ids;
    TDicomDataset request;
    dbtest::SetText(request, tagAccessionNumber, acc);
    ids[acc] = dbtest::StoreRisRecord<TImgServReqDatasetDBMap>(*db, request, patient);
    for (const std::string& rp : rps) {
      TDicomDataset procedure;
      dbtest::SetText(procedure, tagRequestedProcedureID, rp);
      dbtest::SetText(procedure, tagAccessionNumber, acc);
      dbtest::SetText(procedure, tagStudyInstanceUID, "1.2.826.0.1.3680043.9.4242." + std::to_string(++uids_));
      ids[rp] = dbtest::StoreRisRecord<TReqProcedureDatasetDBMap>(*db, procedure, patient);
      for (const std::string& sps : steps.empty() ? std::vector<std::string>{rp + "-1", rp + "-2"} : steps) {
        TDicomDataset step;
        dbtest::SetText(step, tagRequestedProcedureID, rp);
        TDicomDataset& item = dbtest::ItemOf(step, tagScheduledProcedureStepSequence);
        dbtest::SetText(item, tagScheduledProcedureStepID, sps);
        dbtest::SetText(item, tagModality, "CT");
        dbtest::SetText(item, tagScheduledProcedureStepStartDate, "20300110");
        ids[sps] = dbtest::StoreRisRecord<TSchProStepDatasetDBMap>(*db, step, patient, {{"dcm080050", acc}});
      }
    }
    return ids;
  }
  // The fields of a step as the order forms post them; description names the step.
  rissite::TPostFields StepFields(const std::string& description) const {
    return {{"SERVERPATID", patient},
            {"00400100_00400001", "CT1"},
            {"00400100_00400002", "10.01.2030"},
            {"00400100_00400003", "10:30:00"},
            {"00400100_00400004", "10.01.2030"},
            {"00400100_00400005", "10:45:00"},
            {"00400100_00080060", "CT"},
            {"00400100_00400006", "Who^Doctor"},
            {"00400100_00400007", description}};
  }

  std::string patient, cookie;

 private:
  int uids_ = 0;
};

// One action per row; arrange stores what the action needs, its rows keyed by the
// marker (REFUSED for the refused run), and returns the request: a GET path, or a
// POST path with its fields.
struct TOrderAction {
  const char* what;
  std::function<std::pair<std::string, rissite::TPostFields>(const std::string& marker)> arrange;
  std::vector<int> change;  // rows of request, procedure and step tables after minus before, when accepted
};

TEST_F(RisOrderWritesTest, AnActionRefusedAtItsLastRowChangesNoRowAndAnswersAFailure) {
  int run = 0;
  const std::vector<TOrderAction> actions = {
      {"the delete of a request with its procedures and steps",
       [&](const std::string& marker) {
         const std::string rp = "RQ" + std::to_string(++run);
         auto ids = StoreOrder(marker, {rp + "A", rp + "B"});
         return std::pair{"ris/imgserreq/realdel?id=" + ids[marker] + "&00080050=" + marker + "&SERVERPATID=" +
                              patient,
                          rissite::TPostFields{}};
       },
       {-1, -2, -4}},
      {"the delete of a procedure with its steps",
       [&](const std::string& marker) {
         auto ids = StoreOrder("PA" + std::to_string(++run), {marker});
         return std::pair{"ris/reqpro/realdel?id=" + ids[marker] + "&00401001=" + marker + "&SERVERPATID=" + patient,
                          rissite::TPostFields{}};
       },
       {0, -1, -2}},
      {"the delete of a step",
       [&](const std::string& marker) {
         const std::string n = std::to_string(++run);
         auto ids = StoreOrder("SA" + n, {"SP" + n}, {marker});
         return std::pair{"ris/schproste/realdel?id=" + ids[marker] + "&SERVERPATID=" + patient,
                          rissite::TPostFields{}};
       },
       {0, 0, -1}},
      {"the complete worklist entry",
       [&](const std::string& marker) {
         rissite::TPostFields fields = StepFields(marker);
         fields.push_back({"00402004", "09.01.2030"});
         fields.push_back({"00321060", "Head CT"});
         return std::pair{std::string("ris/imgserreq/insertcompletemwl"), fields};
       },
       {1, 1, 1}},
      {"the calendar booking of a procedure with its step",
       [&](const std::string& marker) {
         const std::string acc = "BA" + std::to_string(++run);
         StoreOrder(acc, {});
         rissite::TPostFields fields = StepFields(marker);
         fields.push_back({"00080050", acc});
         fields.push_back({"00321060", "Foot"});
         return std::pair{std::string("ris/mwlcal/insertrpandsps"), fields};
       },
       {0, 1, 1}},
  };
  for (const TOrderAction& action : actions) {
    SCOPED_TRACE(action.what);
    for (const bool refused : {true, false}) {
      SCOPED_TRACE(refused ? "refused" : "accepted");
      const auto [path, fields] = action.arrange(refused ? kRefused : "OK" + std::to_string(run));
      const std::string before = dbtest::RowsSnapshot(*db, dbtest::IdAndHashQueries(kOrderTables));
      const std::vector<int> counts = dbtest::RowCounts(*db, kOrderTables);
      TAnswer answer = fields.empty() ? GetAs(cookie, path) : PostAs(cookie, path, fields);
      if (refused) {
        EXPECT_EQ(answer.status, 500) << answer.body;
        EXPECT_EQ(dbtest::RowsSnapshot(*db, dbtest::IdAndHashQueries(kOrderTables)), before);
        continue;
      }
      EXPECT_EQ(answer.status, 303) << answer.body;
      EXPECT_EQ(dbtest::RowCountChange(counts, dbtest::RowCounts(*db, kOrderTables)), action.change);
    }
  }
}

}  // namespace
