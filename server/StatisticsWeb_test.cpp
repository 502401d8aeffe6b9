// The statistics charts of the running server in Debian's Chromium: counts written as
// the statistics collector writes them, Chart.js loaded from the data folder, the
// charts read back from the library itself; the access log page that the same
// start-up mounts answers below admin and pacs.
#include <gtest/gtest.h>

#include <map>

#include "base/DateTime.h"
#include "db/DBInterface.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/server/WebTestServer.h"
#include "testkit/web/BrowserReport.h"
#include "testkit/web/CurlAnswer.h"

namespace vexo {
namespace {

TEST(StatisticsWebTest, ChromiumDrawsOneLinePerAETitleAndSummedLines) {
  using testkit::ShellQuote;
  const std::string browserDir = testkit::SourceDir() + "/testkit/web/browser";
  VEXO_REQUIRE_TOOL("node", "chromium", "curl");
  VEXO_REQUIRE_DATA(browserDir + "/node_modules/playwright-core", "/usr/share/javascript/chart.js/chart.js",
                    "/usr/share/javascript/bootstrap5/css/bootstrap.min.css");
  servertest::TWebTestServer server("statistics", true, "", false);
  ASSERT_TRUE(server.Start());
  TDBInterface& db = server.DB();
  dbtest::AddPersonAccount(db, "boss", {"web_access", "admin_isadmin"});
  const TDateTime today = DateOf(NowLocal());
  // One AE title would end the chart's script if it were written as it is.
  const struct {
    const char* aeTitle;
    double daysBefore;
    int instances;
  } counts[] = {{"CT1", 1, 5}, {"CT1", 2, 7}, {"MR1", 1, 11}, {"</script>", 0, 2}, {"CT1", 400, 13}};
  for (const auto& c : counts)
    dbtest::InsertRow(db, "STATISTICPACS",
                      {{"AETITLE", c.aeTitle}, {"DATADATE", FormatDateTime("yyyy-mm-dd", today - c.daysBefore)},
                       {"INSTANCECOUNT", std::to_string(c.instances)}});

  auto run = testkit::RunCommand("cd " + ShellQuote(browserDir) + " && timeout 180 node statistics-check.mjs " +
                                 ShellQuote(server.base) + " boss pw-boss 2>&1");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  auto seen = webtest::ReportLines(run.output);
  // label:colour:sum:the last three days
  EXPECT_EQ(seen["main.type"], "line") << run.output;
  EXPECT_EQ(seen["main.labels"], "366") << run.output;
  EXPECT_EQ(seen["main.lines"],
            "</script>:hsl(0, 100%, 40%):2:0,0,2|CT1:hsl(120, 100%, 40%):12:7,5,0|MR1:hsl(240, 100%, 40%):11:0,11,0")
      << run.output;
  EXPECT_EQ(seen["year.labels"], "366") << run.output;
  EXPECT_EQ(seen["year.lines"], ":hsl(0, 100%, 40%):25:7,16,2") << run.output;

  const TCivilDate first = DecodeDate(today - 400), now = DecodeDate(today);
  const std::string months = std::to_string((now.year - first.year) * 12 + now.month - first.month + 1);
  for (const char* name : {"allbyaet", "all"}) {
    EXPECT_EQ(seen[std::string(name) + ".labels"], months) << run.output;
    EXPECT_EQ(seen[std::string(name) + ".distinctLabels"], months) << "one label per month";
  }
  EXPECT_NE(seen["allbyaet.lines"].find("CT1:hsl(120, 100%, 40%):25:"), std::string::npos) << run.output;
  EXPECT_NE(seen["allbyaet.lines"].find("MR1:hsl(240, 100%, 40%):11:"), std::string::npos) << run.output;
  EXPECT_EQ(seen["all.lines"].substr(0, seen["all.lines"].rfind(':')), ":hsl(0, 100%, 40%):38") << run.output;
  EXPECT_EQ(seen["errors"], "") << run.output;

  // The access log page is mounted by the same start-up, below admin and pacs.
  dbtest::AddPersonAccount(db, "viewer", {"web_access", "pacs_fullread", "web_accesslog"},
                           {{"pacsaccept.terms", "true"}});
  for (const auto& [login, path] : {std::pair<std::string, std::string>{"boss", "admin/accesslog"},
                                    {"viewer", "pacs/accesslog?SERVERPATID=x"}}) {
    webtest::TAnswer log = webtest::GetWithCookie(server.base, path, webtest::LoginCookie(server.base, login));
    EXPECT_EQ(log.status, 200) << path << log.body;
    EXPECT_NE(log.body.find("<h2>Access Log</h2>"), std::string::npos) << path;
  }
}

}  // namespace
}  // namespace vexo
