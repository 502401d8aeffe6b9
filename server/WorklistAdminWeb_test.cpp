// The worklist rule administration of the running server in Debian's Chromium: a rule
// made and started in the browser turns an HL7 order (python3-hl7's sender) into a
// scheduled step that the modality finds with DCMTK's findscu, leaves an order of
// another patient alone, and its outcome list shows both.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "db/DBInterface.h"
#include "hl7/HL7Control.h"
#include "notify/WorklistBroker.h"
#include "server/Daemon.h"
#include "server/Server.h"
#include "testkit/server/WebTestServer.h"
#include "testkit/server/WorklistOrders.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/web/BrowserReport.h"

namespace vexo {
namespace {

using testkit::ShellQuote;
using testkit::WaitUntil;

TEST(WorklistAdminWebTest, ARuleMadeInTheBrowserTurnsAnHL7OrderIntoAStepTheModalityFinds) {
  const std::string browserDir = testkit::SourceDir() + "/testkit/web/browser";
  VEXO_REQUIRE_TOOL("node", "chromium", "mllp_send", "findscu");
  VEXO_REQUIRE_DATA(browserDir + "/node_modules/playwright-core",
                    "/usr/share/javascript/bootstrap5/css/bootstrap.min.css");
  servertest::TWebTestServer server("wladmin", true, "  <HL7 Enabled=\"true\" Bind=\"127.0.0.1\" Port=\"0\"/>\n");
  ASSERT_TRUE(server.Start());
  TVEXOThread& thread = server.thread.operator*();
  TDBInterface& db = server.DB();
  ASSERT_NE(thread.Server()->WorklistBroker(), nullptr);
  ASSERT_NE(thread.Server()->HL7Control(), nullptr);
  // Orders are taken as soon as they are stored.
  thread.Server()->WorklistBroker()->SetTiming({20, 20, 0, 3});
  RegisterHL7Sender(db, "RIS", "127.0.0.1");
  const std::string nodeID = servertest::AddCTModality(db);
  dbtest::InsertRow(db, "USERGROUPS", {{"NAME", "scanners"}});
  dbtest::AddPersonAccount(db, "chief", {"web_access", "admin_isadmin"});

  auto browse = [&](const std::string& args) {
    auto run = testkit::RunCommand("cd " + ShellQuote(browserDir) + " && timeout 180 node worklist-rule-check.mjs " +
                                   args + " 2>&1");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    return std::make_pair(webtest::ReportLines(run.output), run.output);
  };
  auto [made, madeOutput] = browse("rule " + ShellQuote(server.base) + " chief pw-chief " +
                                   ShellQuote("Olga's orders") + " CTMOD scanners P77");
  EXPECT_EQ(made["menu.add"], "1") << madeOutput;
  EXPECT_EQ(made["form.heading"], "Add Worklist") << madeOutput;
  // The form script: nothing of the mapping before a type is chosen, the rules with
  // "Rule", the DICOM node only for "Dicom MWL", and a modality empties the group.
  EXPECT_EQ(made["form.start"], "direct:false rules:false user:false") << madeOutput;
  EXPECT_EQ(made["form.rule"], "direct:false rules:true user:false") << madeOutput;
  EXPECT_EQ(made["form.dicomUser"], "user:true") << madeOutput;
  EXPECT_EQ(made["form.targets"], "group: type:") << madeOutput;
  EXPECT_EQ(made["saved.url"], "/admin/worklist") << madeOutput;
  // Name, description, outcome, the state link's caption, the row links.
  EXPECT_EQ(made["saved.row"], "Olga's orders|made in the browser|Empty|Start Worklist Rule|Edit Delete List")
      << madeOutput;
  EXPECT_EQ(made["toggle.link"], "/admin/worklist/toggle?id=") << madeOutput;
  // Started: the broker's job wrote its first status row, which holds no outcome yet.
  EXPECT_EQ(made["started.row"], "Olga's orders|made in the browser|Stop Worklist Rule|Edit Delete List")
      << madeOutput;
  EXPECT_EQ(made["dialogs"], "") << madeOutput;
  EXPECT_EQ(made["failedRequests"], "") << madeOutput;

  auto rule = db.GetDatasetByField("WORKLISTRULE", "NAME", "Olga's orders");
  ASSERT_TRUE(rule) << madeOutput;
  const std::string ruleID = rule->FieldByName("ID")->GetAsString();
  EXPECT_EQ(rule->FieldByName("RULE")->GetAsString(), "00100020=P77");
  EXPECT_EQ(rule->FieldByName("MODALITYID")->GetAsString(), nodeID);
  EXPECT_EQ(rule->FieldByName("GROUPID")->GetAsString(), "");
  EXPECT_EQ(rule->FieldByName("STATUS")->GetAsString(), "t");
  EXPECT_EQ(rule->FieldByName("INCOMINGDATATYPE")->GetAsString(), "h");
  EXPECT_EQ(rule->FieldByName("MAPPINGTYPE")->GetAsString(), "r");
  ASSERT_TRUE(WaitUntil([&] {
    auto ids = thread.Server()->WorklistBroker()->HandlerRuleIDs();
    return std::find(ids.begin(), ids.end(), ruleID) != ids.end();
  }));

  const int hl7Port = thread.Server()->HL7Control()->Server().BoundPort();
  auto order = [&](const std::string& control, const std::string& patient, const std::string& name) {
    servertest::SendHL7Order(server.dir.Path(), hl7Port, control, patient, name);
  };
  auto outcomes = [&] {
    std::multiset<std::string> letters;
    auto rows = db.GetDatasetsByField("WORKLISTSTATUS", "WORKLISTRULEID", ruleID, 10);
    for (size_t i = 0; i < rows->Count(); ++i)
      if (!rows->GetItem(i).FieldByName("WORKLISTDATAID")->GetAsString().empty())
        letters.insert(rows->GetItem(i).FieldByName("WORKLISTDATASTATUS")->GetAsString());
    return letters;
  };
  order("1", "P77", "Order^Olga");
  ASSERT_TRUE(WaitUntil([&] { return outcomes() == std::multiset<std::string>{"s"}; }));
  order("2", "P88", "Other^Otto");
  ASSERT_TRUE(WaitUntil([&] { return outcomes() == std::multiset<std::string>{"s", "n"}; }));

  auto found = testkit::RunCommand("TCP_NODELAY=1 findscu -v -W -to 5 -aet CTMOD -aec VEXO 127.0.0.1 " +
                                   std::to_string(server.DicomPort()) +
                                   " -k PatientID -k PatientName -k ScheduledProcedureStepSequence[0].Modality"
                                   " -k ScheduledProcedureStepSequence[0].ScheduledStationAETitle 2>&1")
                   .output;
  EXPECT_NE(found.find("(0040,0001) AE [CTMOD ]"), std::string::npos) << found;
  EXPECT_NE(found.find("(0010,0020) LO [P77 ]"), std::string::npos) << found;
  EXPECT_EQ(found.find("P88"), std::string::npos) << found;
  EXPECT_EQ(found.find("Find Response: 2"), std::string::npos) << found;

  auto [seen, seenOutput] = browse("outcomes " + ShellQuote(server.base) + " chief pw-chief " +
                                   ShellQuote("Olga's orders"));
  EXPECT_EQ(seen["outcomes.url"], "/admin/worklist/list") << seenOutput;
  EXPECT_EQ(seen["outcomes.heading"], "Worklist Olga's orders") << seenOutput;
  const std::string rows = seen["outcomes.rows"];
  const size_t otto = rows.find("Otto Other;No match"), olga = rows.find("Olga Order;Success");
  EXPECT_NE(otto, std::string::npos) << seenOutput;
  EXPECT_NE(olga, std::string::npos) << seenOutput;
  EXPECT_LT(otto, olga) << "newest first: " << rows;
  EXPECT_EQ(seen["failedRequests"], "") << seenOutput;
}

}  // namespace
}  // namespace vexo
