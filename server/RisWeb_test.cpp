// The RIS pages of the running server in Debian's Chromium: a patient with scheduled
// steps and performed steps written through the database facade as the RIS writes
// them, a user with the RIS rights, and a browser that opens the overview, searches
// the patient and follows the result to the patient's page; then a patient admitted
// over HL7 found and shown.
#include <gtest/gtest.h>

#include <map>

#include "db/DBInterface.h"
#include "server/Daemon.h"
#include "server/Server.h"
#include "base/DateTime.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/db/RisRowsTestSupport.h"
#include "testkit/web/BrowserReport.h"
#include "testkit/web/CurlAnswer.h"
#include "testkit/server/WebTestServer.h"
#include "hl7/HL7Control.h"
#include "web/WebServer.h"

namespace vexo {
namespace {

using testkit::ShellQuote;
using testkit::WaitUntil;

TEST(RisWebTest, ChromiumWalksTheOverviewTheSearchAndThePatientPage) {
  const std::string browserDir = testkit::SourceDir() + "/testkit/web/browser";
  VEXO_REQUIRE_TOOL("node", "chromium", "mllp_send");
  VEXO_REQUIRE_DATA(browserDir + "/node_modules/playwright-core",
                    "/usr/share/javascript/bootstrap5/css/bootstrap.min.css");
  servertest::TWebTestServer server("ris", true, "  <HL7 Enabled=\"true\" Bind=\"127.0.0.1\" Port=\"0\"/>\n");
  testkit::TTempDir& dir = server.dir;
  ASSERT_TRUE(server.Start());
  TVEXOThread& thread = *server.thread;
  TDBInterface& db = server.DB();
  const std::string base = server.base;

  // A patient named with markup; 12 steps from tomorrow back to ten days ago; the
  // step of four days ago was discontinued and then completed.
  const std::string patient = dbtest::StoreRisPatient(db, "Markup^<b>Bold</b>", "RIS1");
  dbtest::StoreRisPatient(db, "Other^Ann", "RIS2");
  auto day = [](int days) { return FormatDateTime("yyyymmdd", NowLocal() + days); };
  for (int i = 0; i < 12; ++i) {
    const std::string n = std::to_string(i);
    dbtest::StoreRisStep(db, patient, {"A" + n, "RP" + n, "1.5." + n, "S-" + n, "CT1", "CT", day(1 - i), "090000"});
  }
  dbtest::StoreRisMPPS(db, "DISCONTINUED", "S-5", "1.5.5", patient);
  dbtest::StoreRisMPPS(db, "COMPLETED", "S-5", "1.5.5", patient);
  dbtest::AddPersonAccount(db, "clerk", {"web_access", "ris_readfrom", "ris_writeto"},
                           {{"global.dateformat", "dd.mm.yyyy"},
                            {"global.dateseparator", "."},
                            {"rispat.searchfields.1", "00100010"},
                            {"risstart.spslisttimerange", "7"}});

  auto run = testkit::RunCommand("cd " + ShellQuote(browserDir) + " && timeout 180 node ris-pages-check.mjs " +
                                 ShellQuote(base) + " clerk pw-clerk Markup 2>&1");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  std::map<std::string, std::string> seen = webtest::ReportLines(run.output);
  EXPECT_EQ(seen["overview.url"], "/ris") << run.output;
  EXPECT_EQ(seen["overview.heading"], "RIS Overview.") << run.output;
  // Today and the seven days before: S-1 .. S-8, newest first, with dates.
  EXPECT_EQ(seen["overview.total"], "Procedure Steps Total: 8") << run.output;
  std::string steps;
  for (int i = 1; i <= 8; ++i)
    steps += (i > 1 ? "|" : "") + FormatDateTime("dd.mm.yyyy", NowLocal() + 1 - i) + " 09:00:00";
  EXPECT_EQ(seen["overview.steps"], steps) << run.output;
  // Every icon loads from the layout; the performed step is completed.
  EXPECT_EQ(seen["overview.icons"],
            "Not started:true|Not started:true|Not started:true|Not started:true|Completed:true|Not started:true|"
            "Not started:true|Not started:true")
      << run.output;
  EXPECT_EQ(seen["overview.patients"].substr(0, 18), "<b>Bold</b> Markup") << run.output;
  EXPECT_NE(seen["overview.home"].find("active"), std::string::npos) << run.output;
  EXPECT_EQ(seen["other.status"], "404") << run.output;
  EXPECT_NE(seen["other.text"].find("Function not found: other"), std::string::npos) << run.output;
  EXPECT_EQ(seen["search.url"], "/ris/rispat/query") << run.output;
  EXPECT_EQ(seen["search.status"], "1 patient(s) found") << run.output;
  EXPECT_EQ(seen["search.names"], "<b>Bold</b> Markup") << run.output;
  EXPECT_EQ(seen["details.heading"], "Details for <b>Bold</b> Markup") << run.output;
  EXPECT_EQ(seen["details.markupElements"], "0") << run.output;
  EXPECT_EQ(seen["details.boxes"], "Procedure Steps|Patient Info|Visits|Modality Worklist|Service Episodes")
      << run.output;
  // The window of 8 of the 12 steps (S-4 .. S-11); the performed one is read-only.
  EXPECT_EQ(seen["details.steps"], "8") << run.output;
  EXPECT_EQ(seen["details.stepLinks"],
            "/ris/schproste/edit S-4|/ris/schproste/dataset S-5|/ris/schproste/edit S-6|/ris/schproste/edit S-7|"
            "/ris/schproste/edit S-8|/ris/schproste/edit S-9|/ris/schproste/edit S-10|/ris/schproste/edit S-11")
      << run.output;
  EXPECT_EQ(seen["dialogs"], "") << run.output;
  EXPECT_EQ(seen["failedRequests"], "") << run.output;

  // A patient admitted over HL7 (python3-hl7's sender): the search finds it, and its
  // page shows the visit the admission made.
  ASSERT_NE(thread.Server()->HL7Control(), nullptr);
  RegisterHL7Sender(db, "RIS", "127.0.0.1");
  const std::string message = dir / "a01.hl7";
  testkit::WriteFile(message,
                     "MSH|^~\\&|RIS||VEXO||20240315123005||ADT^A01|C1|P|2.5\nEVN|A01|20240315123005\n"
                     "PID|1||H7^^^HOSP||Hl7^Zoe<i>||19800102|F\nPV1|1|I|||||||||||||||||V7\n");
  const int port = thread.Server()->HL7Control()->Server().BoundPort();
  auto send = testkit::RunCommand("mllp_send --loose -p " + std::to_string(port) + " -f " + ShellQuote(message) +
                                  " 127.0.0.1 2>&1");
  ASSERT_EQ(send.exitCode, 0) << send.output;
  ASSERT_NE(send.output.find("MSA|AA|C1"), std::string::npos) << send.output;
  const std::string cookie = webtest::LoginCookie(base, "clerk");
  webtest::TAnswer found = webtest::GetWithCookie(base, "ris/rispat/query?00100010.fn:1=Hl7", cookie);
  EXPECT_NE(found.body.find("1 patient(s) found"), std::string::npos) << found.body;
  const size_t at = found.body.find("<a href=\"details?SERVERPATID=");
  ASSERT_NE(at, std::string::npos) << found.body;
  const size_t end = found.body.find('"', at + 9);
  const std::string details = found.body.substr(at + 9, end - at - 9);
  EXPECT_NE(found.body.find(">Zoe&lt;i&gt; Hl7</a>"), std::string::npos) << found.body;
  webtest::TAnswer page = webtest::GetWithCookie(base, "ris/rispat/" + details, cookie);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<h2>Details for Zoe&lt;i&gt; Hl7</h2>"), std::string::npos) << page.body;
  const size_t visits = page.body.find("<h3>Visits</h3>");
  ASSERT_NE(visits, std::string::npos);
  EXPECT_EQ(page.body.substr(visits, 25), "<h3>Visits</h3>\nTotal: 1\n") << page.body.substr(visits, 400);
  EXPECT_NE(page.body.find("/ris/visit/edit?00380010=V7&amp;"), std::string::npos) << page.body.substr(visits, 800);
}

}  // namespace
}  // namespace vexo
