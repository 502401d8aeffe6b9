// The worklist mapping rule editor of the running server over HTTP: a rule that is
// no JSON is refused and nothing is stored; a saved rule is put in force by the
// page's Restart, after which an HL7 order (python3-hl7's sender) gives the
// modality's findscu the attribute from the field the new rule names.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "db/DBInterface.h"
#include "db/RowRecord.h"
#include "hl7/HL7Control.h"
#include "hl7/HL7ToDICOMMapper.h"
#include "notify/WorklistBroker.h"
#include "server/Daemon.h"
#include "server/Server.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/server/WebTestServer.h"
#include "testkit/server/WorklistOrders.h"
#include "testkit/web/CurlAnswer.h"
#include "web/HttpUtils.h"

namespace vexo {
namespace {

using testkit::ShellQuote;
using testkit::WaitUntil;
using webtest::TAnswer;

TEST(WorklistMappingRuleWebTest, ASavedRuleIsInForceAfterTheRestart) {
  VEXO_REQUIRE_TOOL("curl", "mllp_send", "findscu");
  servertest::TWebTestServer server("wlmaprule", false, "  <HL7 Enabled=\"true\" Bind=\"127.0.0.1\" Port=\"0\"/>\n");
  ASSERT_TRUE(server.Start());
  TDBInterface& db = server.DB();
  RegisterHL7Sender(db, "RIS", "127.0.0.1");
  const std::string worklistRule = dbtest::InsertRow(
      db, "WORKLISTRULE", {{"NAME", "all"}, {"STATUS", "t"}, {"MODALITYID", servertest::AddCTModality(db)}});
  dbtest::AddPersonAccount(db, "boss", {"web_access", "admin_isadmin"});
  std::string base = server.base;
  std::string cookie = webtest::LoginCookie(base, "boss");
  auto save = [&](const std::string& rule) {
    return webtest::Curl("-H " + ShellQuote("Cookie: vexoserverid=" + cookie) + " --data-urlencode id= " +
                         "--data-urlencode " + ShellQuote("rule=" + rule) + " " +
                         ShellQuote(base + "admin/tools/worklistmappingrule/insert"));
  };

  TAnswer index = webtest::GetWithCookie(base, "admin/tools", cookie);
  EXPECT_NE(index.body.find("href=\"/admin/tools/worklistmappingrule\""), std::string::npos) << index.body;

  // No JSON: the mapper's message, nothing stored.
  std::string parseError;
  try {
    THL7ToDICOMMapper mapper;
    mapper.LoadFromJSON("mapping: none");
  } catch (const std::exception& e) {
    parseError = e.what();
  }
  ASSERT_FALSE(parseError.empty());
  TAnswer refused = save("mapping: none");
  EXPECT_EQ(refused.status, 200);
  EXPECT_NE(refused.body.find(HtmlEscape("Exception while testing rule. Message: \"" + parseError + "\"")),
            std::string::npos)
      << refused.body;
  EXPECT_FALSE(FindWorklistMappingRuleRow(db));

  // The built-in rule with one change: Requested Procedure Description from PV1-3
  // (the patient's location) instead of the second component of OBR-4.
  std::string rule;
  {
    THL7ToDICOMMapper defaults;
    defaults.LoadDefaultMapping();
    defaults.SaveToJSON(rule);
  }
  const std::string from = R"J("params":[238,2],"tag":"(0032,1060)")J";
  const std::string to = R"J("params":[133,0],"tag":"(0032,1060)")J";
  const size_t at = rule.find(from);
  ASSERT_NE(at, std::string::npos) << rule;
  rule.replace(at, from.size(), to);
  TAnswer saved = save(rule);
  ASSERT_EQ(saved.status, 303) << saved.body;
  EXPECT_EQ(saved.Header("location"), "/admin/tools/worklistmappingrule?restart=t");
  EXPECT_EQ(LoadWorklistMappingRule(db), rule);

  // Orders are taken as soon as they are stored; the restart makes a new broker and HL7 listener.
  auto order = [&](const std::string& control, const std::string& patient) {
    server.thread->Server()->WorklistBroker()->SetTiming({20, 20, 0, 3});
    servertest::SendHL7Order(server.dir.Path(), server.thread->Server()->HL7Control()->Server().BoundPort(), control,
                             patient, "Order^Olga");
  };
  auto scheduled = [&] {
    size_t count = 0;
    // The restart opens the database anew.
    auto rows = server.DB().GetDatasetsByField("WORKLISTSTATUS", "WORKLISTRULEID", worklistRule, 10);
    for (size_t i = 0; i < rows->Count(); ++i)
      if (RowFieldText(rows->GetItem(i), "WORKLISTDATASTATUS") == "s") ++count;
    return count;
  };
  auto description = [&](const std::string& patient) {
    return testkit::RunCommand("TCP_NODELAY=1 findscu -v -W -to 5 -aet CTMOD -aec VEXO 127.0.0.1 " +
                               std::to_string(server.DicomPort()) + " -k PatientID=" + patient +
                               " -k RequestedProcedureDescription 2>&1")
        .output;
  };

  // Until the restart the HL7 interface maps with the rule it started with.
  order("1", "P1");
  ASSERT_TRUE(WaitUntil([&] { return scheduled() == 1; }));
  std::string found = description("P1");
  EXPECT_NE(found.find("(0032,1060) LO [CT Head ]"), std::string::npos) << found;

  TAnswer prompt = webtest::GetWithCookie(base, "admin/tools/worklistmappingrule?restart=t", cookie);
  ASSERT_NE(prompt.body.find("href=\"/admin/tools/worklistmappingrule/restart\""), std::string::npos) << prompt.body;
  const int reloads = servertest::ReloadCount();
  TAnswer restart = webtest::GetWithCookie(base, "admin/tools/worklistmappingrule/restart", cookie);
  EXPECT_EQ(restart.status, 303);
  EXPECT_EQ(restart.Header("location"), "/admin/tools/worklistmappingrule?message=Performing%20restart...");
  ASSERT_TRUE(WaitUntil([&] { return servertest::ReloadCount() > reloads && !server.CurrentBase().empty(); }));
  base = server.CurrentBase();
  cookie = webtest::LoginCookie(base, "boss");
  TAnswer after = webtest::GetWithCookie(base, "admin/tools/worklistmappingrule", cookie);
  EXPECT_NE(after.body.find(HtmlEscape(rule)), std::string::npos) << after.body;

  order("2", "P2");
  ASSERT_TRUE(WaitUntil([&] { return scheduled() == 2; }));
  found = description("P2");
  EXPECT_NE(found.find("(0032,1060) LO [WARD1 ]"), std::string::npos) << found;
  EXPECT_EQ(found.find("CT Head"), std::string::npos) << found;
}

}  // namespace
}  // namespace vexo
