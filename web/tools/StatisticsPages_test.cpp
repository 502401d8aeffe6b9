// The statistics page through a real web instance over a fresh database: counts
// written as the statistics collector writes them (one row per day and AE title, the
// day at 00:00), media rows as the media import writes them, curl as the browser.
#include "web/tools/StatisticsHtmlObject.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <numeric>

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "testkit/web/CurlAnswer.h"
#include "testkit/web/PageSiteTest.h"
#include "testkit/web/WebTestSupport.h"
#include "web/HttpUtils.h"
#include "web/admin/AdminHtmlObject.h"

using namespace vexo;
using vexo::webtest::TAnswer;

namespace {

class StatisticsPagesTest : public webtest::TPageSiteTest {
 protected:
  void SetUp() override {
    VEXO_REQUIRE_TOOL("curl");
    OpenSite();
    RegisterAdminFamily();
    RegisterStatisticsPage();
    StartSite();
    ASSERT_FALSE(base.empty());
    admin = webtest::LoginCookie(base, (users["boss"] = dbtest::AddPersonAccount(*db, "boss", {"web_access", "admin_isadmin"}), "boss"));
    hidden = webtest::LoginCookie(
        base, (users["quiet"] = dbtest::AddPersonAccount(*db, "quiet", {"web_access", "admin_isadmin"},
                                                         {{"global.chartdisablelines", "true"}}),
               "quiet"));
    plain = webtest::LoginCookie(base, (dbtest::AddPersonAccount(*db, "clerk", {"web_access"}), "clerk"));
    today = DateOf(NowLocal());
  }
  void TearDown() override {
    server.StopServer();
    WebPageFamilies().Unregister("admin");
    AdminPages().Unregister("statistics");
    AccessLog().SetDatabase(nullptr);
  }
  void Count(const std::string& aeTitle, TDateTime day, int instances) {
    dbtest::InsertRow(*db, "STATISTICPACS",
                      {{"AETITLE", aeTitle}, {"DATADATE", FormatDateTime("yyyy-mm-dd hh:nn:ss", day)},
                       {"INSTANCECOUNT", std::to_string(instances)}, {"PATCOUNT", "1"}});
  }
  TAnswer Get(const std::string& path, const std::string& cookie = "") {
    return webtest::GetWithCookie(base, path, cookie.empty() ? admin : cookie);
  }
  // The chart configuration the page hands to Chart.js.
  static nlohmann::json Chart(const std::string& body) {
    const std::string start = "const myChart = new Chart(ctx, ";
    const size_t from = body.find(start);
    if (from == std::string::npos) return nullptr;
    const size_t to = body.find(")\n  });\n</script>", from);
    return nlohmann::json::parse(body.substr(from + start.size(), to - from - start.size()), nullptr, false);
  }
  static int64_t Sum(const nlohmann::json& line) {
    const auto values = line["data"].get<std::vector<int64_t>>();
    return std::accumulate(values.begin(), values.end(), int64_t{0});
  }

  std::string admin, hidden, plain;
  std::map<std::string, std::string> users;
  TDateTime today = 0;
};

// Four charts: per AE title or summed, by day over the last year or by month since the
// first recorded day; values land on their day, the colours spread, an AE title that
// would end the script stays a value.
TEST_F(StatisticsPagesTest, ChartsCountInstancesPerDayAndMonth) {
  Count("CT1", today - 1, 5);
  Count("CT1", today - 2, 7);
  Count("MR1", today - 1, 11);
  Count("MR1", today - 2, 19);
  Count("</script>", today, 2);
  Count("CT1", today - 400, 13);  // outside the day charts

  TAnswer main = Get("admin/statistics");
  ASSERT_EQ(main.status, 200) << main.body;
  EXPECT_NE(main.body.find("<script type=\"module\" src=\"/file/web/chart/chart.js\"></script>"), std::string::npos);
  EXPECT_NE(main.body.find("\"label\":\"\\u003c/script\\u003e\""), std::string::npos) << main.body;
  EXPECT_EQ(main.body.find("\"</script>\""), std::string::npos);
  EXPECT_NE(main.body.find("<canvas id=\"myChart\" width=\"400\" ></canvas>"), std::string::npos);
  EXPECT_NE(main.body.find("><b>Year Chart by Modality</b></a>"), std::string::npos);
  nlohmann::json chart = Chart(main.body);
  ASSERT_TRUE(chart.is_object()) << main.body;
  EXPECT_EQ(chart["type"], "line");
  EXPECT_EQ(chart["options"]["scales"]["y"]["type"], "linear");
  const auto& labels = chart["data"]["labels"];
  ASSERT_EQ(labels.size(), 366u);
  const std::string day = std::to_string(DecodeDate(today).day) + ". ";
  EXPECT_EQ(labels.back().get<std::string>().substr(0, day.size()), day) << labels.back();
  const auto& lines = chart["data"]["datasets"];
  ASSERT_EQ(lines.size(), 3u);
  struct TLine {
    std::string label, colour;
    std::vector<std::pair<int, int64_t>> points;  // days before today, count
    int64_t sum;
  } expected[] = {{"</script>", "hsl(0, 100%, 40%)", {{0, 2}}, 2},
                  {"CT1", "hsl(120, 100%, 40%)", {{1, 5}, {2, 7}}, 12},
                  {"MR1", "hsl(240, 100%, 40%)", {{1, 11}, {2, 19}}, 30}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[i]["label"], expected[i].label);
    EXPECT_EQ(lines[i]["borderColor"], expected[i].colour);
    EXPECT_EQ(lines[i]["backgroundColor"], expected[i].colour);
    EXPECT_EQ(lines[i]["hidden"], false);
    ASSERT_EQ(lines[i]["data"].size(), 366u);
    for (const auto& [before, count] : expected[i].points) EXPECT_EQ(lines[i]["data"][365 - before], count) << i;
    EXPECT_EQ(Sum(lines[i]), expected[i].sum) << expected[i].label;
  }

  TAnswer year = Get("admin/statistics/year");
  nlohmann::json summed = Chart(year.body);
  ASSERT_EQ(summed["data"]["datasets"].size(), 1u) << year.body;
  EXPECT_EQ(summed["data"]["datasets"][0]["label"], "");
  EXPECT_EQ(summed["data"]["datasets"][0]["borderColor"], "hsl(0, 100%, 40%)");
  EXPECT_EQ(summed["data"]["datasets"][0]["data"][364], 16);  // CT1 and MR1 a day ago
  EXPECT_EQ(summed["data"]["datasets"][0]["data"][363], 26);  // CT1 and MR1 two days ago
  EXPECT_EQ(summed["data"]["datasets"][0]["data"][365], 2);
  EXPECT_EQ(Sum(summed["data"]["datasets"][0]), 2 + 16 + 26);
  EXPECT_NE(year.body.find("><b>Year Chart (Total)</b></a>"), std::string::npos);

  // The months from the first recorded day to this month, one label each.
  const TCivilDate first = DecodeDate(today - 400), now = DecodeDate(today);
  const size_t months = (now.year - first.year) * 12 + now.month - first.month + 1;
  TAnswer byAET = Get("admin/statistics/allbyaet");
  nlohmann::json monthly = Chart(byAET.body);
  ASSERT_EQ(monthly["data"]["labels"].size(), months) << byAET.body;
  EXPECT_EQ(monthly["data"]["datasets"].size(), 3u);
  EXPECT_EQ(Sum(monthly["data"]["datasets"][1]), 25);  // CT1 with its old row
  EXPECT_EQ(monthly["data"]["datasets"][1]["data"][0], 13);
  EXPECT_EQ(Sum(monthly["data"]["datasets"][2]), 30);
  TAnswer all = Get("admin/statistics/all");
  nlohmann::json total = Chart(all.body);
  ASSERT_EQ(total["data"]["datasets"].size(), 1u);
  EXPECT_EQ(Sum(total["data"]["datasets"][0]), 2 + 25 + 30);
  EXPECT_NE(all.body.find("><b>All (Total)</b></a>"), std::string::npos);

  // The user's setting hides every line.
  nlohmann::json quiet = Chart(Get("admin/statistics/main", hidden).body);
  for (const auto& line : quiet["data"]["datasets"]) EXPECT_EQ(line["hidden"], true);

  // A day that carries a time of day matches no day, and the days after it read 0;
  // the month chart still counts it.
  Count("US1", today - 3 + 1.0 / 24, 17);
  Count("US1", today - 1, 23);
  nlohmann::json stuck = Chart(Get("admin/statistics").body);
  ASSERT_EQ(stuck["data"]["datasets"].size(), 4u);
  EXPECT_EQ(stuck["data"]["datasets"][3]["label"], "US1");
  EXPECT_EQ(stuck["data"]["datasets"][3]["borderColor"], "hsl(270, 100%, 40%)");
  EXPECT_EQ(Sum(stuck["data"]["datasets"][3]), 0);
  EXPECT_EQ(Sum(Chart(Get("admin/statistics/allbyaet").body)["data"]["datasets"][3]), 40);

  TAnswer missing = Get("admin/statistics/other");
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find("Function not found: other"), std::string::npos) << missing.body;
  EXPECT_NE(Get("admin/statistics", plain).status, 200) << "administrators only";
}

// An empty table: per AE title no line, summed one line of zeros; the month chart
// runs from yesterday's month to this one.
TEST_F(StatisticsPagesTest, EmptyTableGivesLabelsWithoutCounts) {
  nlohmann::json perAET = Chart(Get("admin/statistics").body);
  EXPECT_EQ(perAET["data"]["labels"].size(), 366u);
  EXPECT_TRUE(perAET["data"]["datasets"].empty());
  nlohmann::json summed = Chart(Get("admin/statistics/year").body);
  ASSERT_EQ(summed["data"]["datasets"].size(), 1u);
  EXPECT_EQ(summed["data"]["datasets"][0]["data"].size(), 366u);
  EXPECT_EQ(Sum(summed["data"]["datasets"][0]), 0);
  nlohmann::json months = Chart(Get("admin/statistics/all").body);
  EXPECT_EQ(months["data"]["labels"].size(), DecodeDate(today).day == 1 ? 2u : 1u);
}

// The media imports of the last 30 days, newest first, of every client or of one;
// the client id is a bound value.
TEST_F(StatisticsPagesTest, ImportListShowsRecentMediaPerClient) {
  auto media = [&](const std::string& user, const std::string& label, const std::string& name, double daysBefore) {
    dbtest::InsertRow(*db, "MEDIASTATISTIC",
                      {{"USERID", user}, {"MEDIALABEL", label}, {"PATNAME", name},
                       {"MEDIAADDDATE", FormatDateTime("yyyy-mm-dd hh:nn:ss", today - daysBefore)},
                       {"MEDIASENDDATE", FormatDateTime("yyyy-mm-dd hh:nn:ss", today - daysBefore + 0.01)},
                       {"RECEIVEDFILECOUNT", "12"}, {"SENDFILECOUNT", "10"}});
  };
  media(users["boss"], "CD-OLD", "Old^Case", 31);
  media(users["boss"], "CD-1", "Doe^John", 2);
  media(users["quiet"], "<b>DVD</b>", "<b>x</b>^Y", 1);

  TAnswer main = Get("admin/statistics");
  EXPECT_NE(main.body.find("href=\"/admin/statistics/importlist\">Import List</a>"), std::string::npos);
  TAnswer list = Get("admin/statistics/importlist");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_NE(list.body.find("><b>Import List</b></a>"), std::string::npos);
  EXPECT_NE(list.body.find("managetable secondlastrighttable"), std::string::npos);
  std::vector<std::string> labels;
  for (const auto& row : webtest::TableCells(list.body))
    if (row.size() == 7) labels.push_back(row[1]);
  EXPECT_EQ(labels, (std::vector<std::string>{"&lt;b&gt;DVD&lt;/b&gt;", "CD-1"})) << list.body;
  EXPECT_EQ(list.body.find("<b>x</b>"), std::string::npos);
  EXPECT_EQ(list.body.find("<b>DVD</b>"), std::string::npos);

  TAnswer one = Get("admin/statistics/importlist?userid=" + users["boss"]);
  labels.clear();
  for (const auto& row : webtest::TableCells(one.body))
    if (row.size() == 7) labels.push_back(row[0] + "|" + row[1] + "|" + row[5] + "|" + row[6]);
  EXPECT_EQ(labels, (std::vector<std::string>{"boss|CD-1|12|10"}));
  EXPECT_NE(one.body.find("value=\"" + users["boss"] + "\" selected=\"selected\">boss</option>"), std::string::npos)
      << one.body;

  TAnswer injected = Get("admin/statistics/importlist?userid=" + UrlEncode("x' or '1'='1"));
  ASSERT_EQ(injected.status, 200);
  EXPECT_EQ(injected.body.find("CD-1"), std::string::npos);
}

}  // namespace
