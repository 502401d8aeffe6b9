// The access log page below "admin" and "pacs" through a real web instance over a
// fresh database: entries written as the server's access log writes them, users of
// every kind, curl as the browser.
#include "web/tools/AccessLogHtmlObject.h"

#include <gtest/gtest.h>

#include <map>

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/Firebird.h"
#include "dicom/PersonName.h"
#include "testkit/db/PacsRowsTestSupport.h"
#include "testkit/web/CurlAnswer.h"
#include "testkit/web/PageSiteTest.h"
#include "testkit/web/WebTestSupport.h"
#include "web/HttpUtils.h"
#include "web/admin/AdminHtmlObject.h"
#include "web/pacs/PacsHtmlObject.h"

using namespace vexo;
using vexo::webtest::TAnswer;

namespace {

class AccessLogPagesTest : public webtest::TPageSiteTest {
 protected:
  void SetUp() override {
    VEXO_REQUIRE_TOOL("curl");
    OpenSite();
    RegisterAdminFamily();
    RegisterPACSFamily();
    RegisterAccessLogPages();
    StartSite();
    ASSERT_FALSE(base.empty());
    const std::vector<std::pair<std::string, std::string>> dotted = {{"global.dateformat", "dd.mm.yyyy"},
                                                                      {"global.dateseparator", "."},
                                                                      {"pacsaccept.terms", "true"},
                                                                      {"pacs.searchfields.1", "00100010"}};
    dbtest::AddPersonAccount(*db, "boss", {"web_access", "admin_isadmin"}, dotted);
    dbtest::AddPersonAccount(*db, "viewer", {"web_access", "pacs_fullread", "web_accesslog"}, dotted);
    dbtest::AddPersonAccount(*db, "reader", {"web_access", "pacs_fullread"}, dotted);
    admin = webtest::LoginCookie(base, "boss");
    viewer = webtest::LoginCookie(base, "viewer");
    reader = webtest::LoginCookie(base, "reader");
    // The pages only read the log: the requests of this test write nothing into it.
    AccessLog().SetDatabase(nullptr);

    users["ct"] = dbtest::InsertNode(*db, "CT_ROOM", "");
    TUserAccount doc;
    doc.LoginName = "doc";
    doc.RealName = "Doe^Jane";
    doc.UserType = "CommonUser";
    EXPECT_TRUE(db->AddUser(doc, &users["doc"]));
    TUserAccount nurse;
    nurse.LoginName = "nurse";
    nurse.UserType = "CommonUser";
    EXPECT_TRUE(db->AddUser(nurse, &users["nurse"]));
    TUserAccount hl7;
    hl7.LoginName = "hl7in";
    hl7.UserType = "HL7Application";
    hl7.HL7SendApplication = "RIS_APP";
    EXPECT_TRUE(db->AddUser(hl7, &users["hl7"]));
    patients["john"] = dbtest::TPacsRowWriter(*db).Store(
        {"Doe^John", "PID1", "1.2.3", "1.2.3.1", "CT", "1.2.3.1.1", {{0x00080020, "20240301"}}});
    patients["hostile"] = dbtest::InsertRow(*db, "PATIENTS", {{"DCM100010", "<b>x</b>^Y"}});

    today = DateOf(NowLocal());
    // Each entry is told apart by its submodule.
    struct TEntry {
      const char *user, *patient, *module, *submodule;
      double daysBefore;
      int type;
    } entries[] = {{"doc", "john", "pacs", "e1", 40 - 10.0 / 24, atRead},
                   {"ct", "john", "dicom", "e2", 20 - 9.0 / 24, atCreate},
                   {"nurse", "hostile", "ris", "e3", 10 - 8.0 / 24, atWrite},
                   {"doc", "hostile", "restdb", "e4", 3 - 12.0 / 24, atDelete},
                   {"hl7", "", "hl7", "e5", -1.0 / 86400, 7}};
    for (const TEntry& e : entries)
      ASSERT_TRUE(db->AddAccessLogEntry(users[e.user], "10.0.0.7", e.patient[0] ? patients[e.patient] : "", "",
                                        e.module, today - e.daysBefore, e.submodule, e.type));
  }
  void TearDown() override {
    server.StopServer();
    WebPageFamilies().Unregister("admin");
    WebPageFamilies().Unregister("pacs");
    AdminPages().Unregister("accesslog");
    PacsExtensions().Unregister("accesslog");
    AccessLog().SetDatabase(nullptr);
  }

  // The entry rows of the page (seven cells each) in page order.
  static std::vector<std::vector<std::string>> Entries(const std::string& body) {
    std::vector<std::vector<std::string>> rows;
    for (auto& row : webtest::TableCells(body))
      if (row.size() == 7) rows.push_back(row);
    return rows;
  }
  // The submodules of the entry rows, joined by ",".
  static std::string Submodules(const std::string& body) {
    std::string joined;
    for (const auto& row : Entries(body)) joined += (joined.empty() ? "" : ",") + row[5];
    return joined;
  }
  std::string Day(double daysBefore) const { return FormatDateTime("dd.mm.yyyy", today - daysBefore); }
  TAnswer Get(const std::string& path, const std::string& cookie = "") {
    return webtest::GetWithCookie(base, path, cookie.empty() ? admin : cookie);
  }

  std::string admin, viewer, reader;
  std::map<std::string, std::string> users, patients;
  TDateTime today = 0;
};

// Every filter alone and together, newest first; relative values count back from today.
TEST_F(AccessLogPagesTest, FiltersReturnTheirEntriesNewestFirst) {
  struct TCase {
    std::string query, expected;
  } cases[] = {
      {"", "e5,e4,e3,e2,e1"},
      {"userid=" + users["doc"], "e4,e1"},
      {"date=" + Day(20), "e2"},
      {"date=" + UrlEncode(Day(40) + " - " + Day(10)), "e3,e2,e1"},  // the last day whole
      {"date=" + UrlEncode(Day(20) + "-"), "e5,e4,e3,e2"},
      {"date=" + UrlEncode("-" + Day(10)), "e2,e1"},  // up to 00:00 of that day
      {"date=7D", "e5,e4"},                           // the last seven days and today
      {"date=30D-7D", "e3,e2"},                       // from 30 to 7 days ago, both whole
      {"date=7D-30D", "e3,e2"},
      {"date=" + UrlEncode("-7D"), "e3,e2,e1"},
      {"date=1W", "e5,e4"},
      {"SERVERPATID=" + patients["john"], "e2,e1"},
      {"userid=" + users["doc"] + "&SERVERPATID=" + patients["hostile"], "e4"},
      {"userid=" + users["doc"] + "&date=" + Day(3), "e4"},
      {"date=" + Day(3) + "&SERVERPATID=" + patients["john"], ""},
      // Bound, so a quote is only a value that matches nobody.
      {"userid=" + UrlEncode("x' or '1'='1"), ""},
      {"SERVERPATID=" + UrlEncode("x' or '1'='1"), ""},
  };
  for (const TCase& c : cases) {
    TAnswer page = Get("admin/accesslog?" + c.query);
    ASSERT_EQ(page.status, 200) << c.query << page.body;
    EXPECT_EQ(Submodules(page.body), c.expected) << c.query;
    EXPECT_EQ(page.body.find("Unable to convert date"), std::string::npos) << c.query;
  }
}

// Users are named by kind, names and access types shown as captions, values escaped,
// the chosen user stays selected, a date the parser refuses leaves the other filters.
TEST_F(AccessLogPagesTest, ShowsNamesAndCaptionsEscaped) {
  TAnswer all = Get("admin/accesslog");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_NE(all.body.find("<h2>Access Log</h2>"), std::string::npos);
  const auto rows = Entries(all.body);
  ASSERT_EQ(rows.size(), 5u) << all.body;
  const std::string jane = HtmlEscape(FormatPersonName("Doe^Jane", ""));
  // user, address, patient, module, access type of e5 .. e1
  const std::vector<std::vector<std::string>> expected = {
      {"RIS_APP", "10.0.0.7", "", "hl7", "7"},
      {jane, "10.0.0.7", HtmlEscape(FormatPersonName("<b>x</b>^Y", "")), "restdb", "Delete"},
      {"nurse", "10.0.0.7", HtmlEscape(FormatPersonName("<b>x</b>^Y", "")), "ris", "Write"},
      {"CT_ROOM", "10.0.0.7", HtmlEscape(FormatPersonName("Doe^John", "")), "dicom", "Create"},
      {jane, "10.0.0.7", HtmlEscape(FormatPersonName("Doe^John", "")), "pacs", "Read"}};
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ((std::vector<std::string>{rows[i][1], rows[i][2], rows[i][3], rows[i][4], rows[i][6]}), expected[i])
        << i;
  }
  EXPECT_EQ(all.body.find("<b>x</b>"), std::string::npos);
  EXPECT_NE(rows[4][0].find(Day(40 - 10.0 / 24)), std::string::npos) << rows[4][0];
  // The select box names users the same way, in login-name order.
  EXPECT_NE(all.body.find("<option value=\"" + users["ct"] + "\">CT_ROOM</option>"), std::string::npos) << all.body;
  EXPECT_NE(all.body.find("<option value=\"" + users["hl7"] + "\">RIS_APP</option>"), std::string::npos);
  EXPECT_NE(all.body.find("<option value=\"\"") , std::string::npos);
  EXPECT_NE(all.body.find(">All</option>"), std::string::npos);
  // The drop-down menu entry.
  EXPECT_NE(all.body.find("href=\"/admin/accesslog\""), std::string::npos);

  TAnswer chosen = Get("admin/accesslog?userid=" + users["doc"]);
  EXPECT_NE(chosen.body.find("value=\"" + users["doc"] + "\" selected=\"selected\""), std::string::npos) << chosen.body;

  // A refused date: the message, the text kept (escaped) in its field, the user filter still applied.
  TAnswer refused = Get("admin/accesslog?userid=" + users["doc"] + "&date=" + UrlEncode(webtest::kHostile));
  ASSERT_EQ(refused.status, 200);
  EXPECT_NE(refused.body.find("Unable to convert date"), std::string::npos) << refused.body;
  EXPECT_EQ(Submodules(refused.body), "e4,e1");
  EXPECT_TRUE(webtest::Inert(refused.body));
  EXPECT_NE(refused.body.find("value=\"" + HtmlEscape(webtest::kHostile) + "\""), std::string::npos) << refused.body;

  TAnswer missing = Get("admin/accesslog/other");
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find("Function not found: other"), std::string::npos) << missing.body;
  EXPECT_NE(Get("admin/accesslog", viewer).status, 200) << "administrators only below admin";
}

// The PACS result list links a patient's entries below "pacs", only with "web_accesslog".
TEST_F(AccessLogPagesTest, PacsPageNeedsTheAccessLogRight) {
  const std::string link = "/pacs/accesslog?SERVERPATID=" + patients["john"];
  TAnswer list = Get("pacs?00100010.fn%3A1=doe", viewer);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_NE(list.body.find("<a href=\"" + link + "\">View in access log</a>"), std::string::npos) << list.body;
  TAnswer page = Get(link.substr(1), viewer);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(Submodules(page.body), "e2,e1");
  EXPECT_NE(page.body.find("href=\"/pacs/accesslog\""), std::string::npos);

  TAnswer readerList = Get("pacs?00100010.fn%3A1=doe", reader);
  EXPECT_NE(readerList.body.find("Doe"), std::string::npos) << readerList.body;
  EXPECT_EQ(readerList.body.find("accesslog"), std::string::npos);
  TAnswer refused = Get(link.substr(1), reader);
  EXPECT_NE(refused.status, 200);
  EXPECT_EQ(refused.body.find("<h2>Access Log</h2>"), std::string::npos) << refused.body;
  EXPECT_TRUE(Entries(refused.body).empty());
}

// A busy day: the single-day filter stops at 10000 rows and says so; without a filter
// the page shows the 500 newest and no note.
TEST_F(AccessLogPagesTest, BusyDayIsCappedWithANote) {
  {
    TFbConnectParams params;
    params.database = fresh.path;
    TFbConnection connection(params);
    TFbTransaction transaction(connection);
    transaction.Start();
    TFbQuery insert(connection, transaction);
    // 101 x 101 rows: the engine stops recursion at 1024 levels.
    insert.SetSQL(
        "insert into ACCESSLIST (ID, USERID, USERIPADR, ACCESSDATE, MODULE, SUBMODULE, ACCESSTYPE) "
        "with recursive n(i) as (select 0 from rdb$database union all select i + 1 from n where i < 100) "
        "select lpad(a.i * 101 + b.i, 40, '0'), ?, '10.0.0.8', cast(? as timestamp) + (a.i * 101 + b.i) / 100000.0, "
        "'bulk', 'busy', 3 from n a cross join n b",
        false);
    insert.SetParam(0, TFbValue::String(users["nurse"]));
    insert.SetParam(1, TFbValue::String(FormatDateTime("yyyy-mm-dd", today - 50)));
    insert.ExecSQL();
    transaction.Commit();
  }
  TAnswer day = Get("admin/accesslog?date=" + Day(50));
  ASSERT_EQ(day.status, 200);
  EXPECT_EQ(Entries(day.body).size(), 10000u);
  EXPECT_NE(day.body.find("Only the newest 10000 entries are shown."), std::string::npos);

  TAnswer all = Get("admin/accesslog");
  const auto rows = Entries(all.body);
  ASSERT_EQ(rows.size(), 500u);
  EXPECT_EQ(rows[0][5], "e5");
  EXPECT_EQ(all.body.find("Only the newest"), std::string::npos);
}

}  // namespace
