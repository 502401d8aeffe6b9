// The radiation exposure page below the PACS page, through a real web instance over a
// fresh database: studies written as the storage writes them, exposure rows as the
// dose monitor writes them, users logged in with curl.
#include "web/pacs/PacsRemPage.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "base/StrUtils.h"
#include "session/SessionCache.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/db/PacsRowsTestSupport.h"
#include "testkit/web/PageSiteTest.h"
#include "testkit/web/CurlAnswer.h"
#include "testkit/web/LoopbackWebServer.h"
#include "testkit/web/WebTestSupport.h"
#include "web/WebServer.h"
#include "web/pacs/PacsHtmlObject.h"

using namespace vexo;
using namespace vexo::testkit;
using vexo::webtest::TAnswer;

namespace {

class RemPageTest : public webtest::TPageSiteTest {
 protected:
  void SetUp() override {
    VEXO_REQUIRE_TOOL("curl");
    OpenSite();
    RegisterPACSFamily();
    RegisterPacsRemPage();
    StartSite();
    ASSERT_FALSE(base.empty());
    dbtest::TPacsRowWriter writer(*db);
    // Three patients with one study each on three days, one exposure per study, and
    // an exposure whose study the server does not hold.
    struct TStudy {
      const char *name, *pid, *study, *date, *protocol, *dose;
    } studies[] = {{"Doe^John", "PID1", "1.1", "20240301", "Chest PA", "12.5"},
                   {"Roe^Ann", "PID2", "2.1", "20240302", "=HYPERLINK(\"http://x\")", "3.25"},
                   {"<script>alert(1)</script>", "PID3", "3.1", "20240303", "@SUM(A1)", "7"}};
    for (const auto& s : studies) {
      serverPatIDs[s.pid] = writer.Store({s.name, s.pid, s.study, std::string(s.study) + ".1", "DX",
                                          std::string(s.study) + ".1.1",
                                          {{0x00080020, s.date}, {0x00080030, "101500"}}});
      dbtest::InsertRow(*db, "RADIATIONEXPOSURE",
                        {{"DCM20000D", s.study}, {"DCM181030", s.protocol}, {"DOSEPRODUCT", s.dose}});
    }
    dbtest::InsertRow(*db, "RADIATIONEXPOSURE", {{"DCM20000D", "9.9"}, {"DCM181030", "Orphan"}, {"DOSEPRODUCT", "1"}});
  }
  void TearDown() override {
    server.StopServer();
    WebPageFamilies().Unregister("pacs");
    PacsExtensions().Unregister("rem");
    AccessLog().SetDatabase(nullptr);
  }
  std::string Login(const std::string& login, const std::vector<std::string>& rights,
                    const std::vector<std::string>& rules = {}) {
    dbtest::AddPersonAccount(*db, login, rights,
                             {{"global.dateformat", "dd.mm.yyyy"}, {"global.dateseparator", "."},
},
                             rules);
    return webtest::LoginCookie(base, login);
  }
  TAnswer Get(const std::string& cookie, const std::string& path) {
    return webtest::GetWithCookie(base, path, cookie);
  }
  // The protocol names of the table rows in page order.
  static std::vector<std::string> Protocols(const std::string& html) {
    std::vector<std::string> found;
    for (const char* p : {"Chest PA", "HYPERLINK", "@SUM(A1)", "Orphan"}) {
      const size_t at = html.find(p, html.find("managetable"));
      if (at != std::string::npos) found.push_back(std::to_string(at) + ":" + p);
    }
    std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
      return std::stoul(a) < std::stoul(b);
    });
    for (auto& f : found) f = f.substr(f.find(':') + 1);
    return found;
  }


  std::map<std::string, std::string> serverPatIDs;
};

const std::vector<std::string> kFullReader = {"web_access", "pacs_fullread"};

// Without a date the newest studies come first and the exposure of an unknown study
// last; a day, a range, an open end and a patient narrow the list; a date the parser
// refuses shows the message and no table; names are written escaped.
TEST_F(RemPageTest, ListsExposuresNewestFirstFilteredByDateAndPatient) {
  const std::string cookie = Login("dose", kFullReader);
  TAnswer all = Get(cookie, "pacs/rem");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_NE(all.body.find("<h2>Radiation Exposure Monitoring</h2>"), std::string::npos);
  EXPECT_NE(all.body.find("href=\"/pacs/rem/download?date=&amp;SERVERPATID=\""), std::string::npos) << all.body;
  EXPECT_NE(all.body.find("title=\"Radiation Exposure Monitoring\""), std::string::npos);
  EXPECT_EQ(Protocols(all.body), (std::vector<std::string>{"@SUM(A1)", "HYPERLINK", "Chest PA", "Orphan"}));
  EXPECT_EQ(all.body.find("<script>alert(1)"), std::string::npos);
  EXPECT_NE(all.body.find("&lt;script&gt;alert(1)"), std::string::npos);
  EXPECT_NE(all.body.find("John Doe"), std::string::npos) << all.body;

  struct TCase {
    std::string query;
    std::vector<std::string> protocols;
  } cases[] = {
      {"?date=02.03.2024", {"HYPERLINK"}},
      {"?date=01.03.2024-02.03.2024", {"HYPERLINK", "Chest PA"}},
      {"?date=02.03.2024-", {"@SUM(A1)", "HYPERLINK"}},
      {"?date=-02.03.2024", {"HYPERLINK", "Chest PA"}},
      {"?date=04.03.2024", {}},
      {"?SERVERPATID=" + serverPatIDs["PID1"], {"Chest PA"}},
      {"?date=01.03.2024-03.03.2024&SERVERPATID=" + serverPatIDs["PID2"], {"HYPERLINK"}},
  };
  for (const auto& c : cases) {
    TAnswer page = Get(cookie, "pacs/rem" + c.query);
    ASSERT_EQ(page.status, 200) << c.query << page.body;
    EXPECT_NE(page.body.find("class=\"managetable"), std::string::npos) << c.query;
    EXPECT_EQ(Protocols(page.body), c.protocols) << c.query;
  }

  TAnswer refused = Get(cookie, "pacs/rem?date=31.02.2024");
  ASSERT_EQ(refused.status, 200);
  EXPECT_NE(refused.body.find("Unable to convert date"), std::string::npos);
  EXPECT_EQ(refused.body.find("managetable"), std::string::npos);
  EXPECT_NE(refused.body.find("value=\"31.02.2024\""), std::string::npos);

  TAnswer list = Get(cookie, "pacs/rem/list");
  EXPECT_EQ(list.status, 404);
  EXPECT_NE(list.body.find("Function not found: list"), std::string::npos) << list.body;
}

// The download: ";"-separated with a header line, the same rows as the list, inline
// with a REM_ file name; text cells a spreadsheet would run as a formula begin with
// an apostrophe; a refused date is an error, not a download of every row.
TEST_F(RemPageTest, DownloadsTheRowsAsCsvWithoutFormulas) {
  const std::string cookie = Login("dose", kFullReader);
  TAnswer csv = Get(cookie, "pacs/rem/download?date=&SERVERPATID=");
  ASSERT_EQ(csv.status, 200) << csv.body;
  EXPECT_EQ(csv.Header("content-type").rfind("application/text", 0), 0u) << csv.Header("content-type");
  const std::string disposition = csv.Header("content-disposition");
  EXPECT_EQ(disposition.rfind("inline", 0), 0u) << disposition;
  EXPECT_NE(disposition.find("filename=\"REM_"), std::string::npos) << disposition;
  EXPECT_NE(disposition.find(".csv\""), std::string::npos) << disposition;
  const std::vector<std::string> lines = Split(csv.body, '\n');
  ASSERT_EQ(lines.size(), 6u) << csv.body;  // header, four rows, the empty text after the last line end
  EXPECT_EQ(lines[0], "Study Date;Patient's Name;Protocol Name;Dose Product\r");
  EXPECT_EQ(lines[1], "03.03.2024 10:15:00;<script>alert(1)</script>;'@SUM(A1);7\r");
  EXPECT_EQ(lines[2], "02.03.2024 10:15:00;Ann Roe;\"'=HYPERLINK(\"\"http://x\"\")\";3.25\r");
  EXPECT_EQ(lines[3], "01.03.2024 10:15:00;John Doe;Chest PA;12.5\r");
  EXPECT_EQ(lines[4], ";;Orphan;1\r");

  TAnswer day = Get(cookie, "pacs/rem/download?date=01.03.2024&SERVERPATID=");
  ASSERT_EQ(day.status, 200);
  EXPECT_EQ(Split(day.body, '\n').size(), 3u) << day.body;

  TAnswer refused = Get(cookie, "pacs/rem/download?date=31.02.2024&SERVERPATID=");
  EXPECT_EQ(refused.status, 500);
  EXPECT_NE(refused.body.find("Unable to convert date"), std::string::npos) << refused.body;
  EXPECT_EQ(refused.body.find("Chest PA"), std::string::npos);
}

// A session without full read access sees the exposures of the patients its access
// rules admit, in the list and in the download; without either it has no page.
TEST_F(RemPageTest, AccessRulesLimitTheExposures) {
  const std::string ruled = Login("ruled", {"web_access"}, {"p.dcm100020 = 'PID2'"});
  TAnswer page = Get(ruled, "pacs/rem");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(Protocols(page.body), (std::vector<std::string>{"HYPERLINK"}));
  EXPECT_EQ(page.body.find("John Doe"), std::string::npos);
  TAnswer csv = Get(ruled, "pacs/rem/download");
  ASSERT_EQ(csv.status, 200);
  EXPECT_EQ(Split(csv.body, '\n').size(), 3u) << csv.body;
  EXPECT_NE(csv.body.find("Ann Roe"), std::string::npos);
  // Another patient's id in the request does not widen the rules.
  TAnswer other = Get(ruled, "pacs/rem?SERVERPATID=" + serverPatIDs["PID1"]);
  EXPECT_EQ(Protocols(other.body), std::vector<std::string>{});

  const std::string outsider = Login("outsider", {"web_access"});
  EXPECT_EQ(Get(outsider, "pacs/rem").status, 404);
}

}  // namespace
