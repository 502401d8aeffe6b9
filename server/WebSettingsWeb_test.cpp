// The web settings of the running server, read where they take effect: a visit field
// set to "Hide" leaves the user's RIS visit form, the administrator's first calendar
// hour reaches a user already logged in, and a CT annotation set saved on the
// personal page drives the REST annotation texts of a CT image until its lines go
// back to "Default".
#include <gtest/gtest.h>

#include "db/DBInterface.h"
#include "server/Daemon.h"
#include "server/Server.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/db/RisRowsTestSupport.h"
#include "testkit/server/WebTestServer.h"
#include "testkit/web/CurlAnswer.h"

namespace vexo {
namespace {

using testkit::ShellQuote;

const char* const kCtSmall = "/usr/lib/python3/dist-packages/pydicom/data/test_files/CT_small.dcm";

class WebSettingsWebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VEXO_REQUIRE_TOOL("curl", "storescu", "dcmdump");
    VEXO_REQUIRE_DATA(kCtSmall);
    ASSERT_TRUE(server.Start());
    db = &server.DB();
    base = server.base;
    user = dbtest::AddPersonAccount(*db, "anna",
                                    {"web_access", "web_overridedefaults", "ris_readfrom", "ris_writeto",
                                     "pacs_fullread"});
    anna = webtest::LoginCookie(base, "anna");
    dbtest::AddPersonAccount(*db, "boss", {"web_access", "admin_isadmin"});
    boss = webtest::LoginCookie(base, "boss");
  }
  webtest::TAnswer Get(const std::string& cookie, const std::string& path) {
    return webtest::GetWithCookie(base, path, cookie);
  }
  webtest::TAnswer Post(const std::string& cookie, const std::string& path,
                        const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string args = "-H " + ShellQuote("Cookie: vexoserverid=" + cookie);
    for (const auto& [name, value] : fields) args += " --data-urlencode " + ShellQuote(name + "=" + value);
    return webtest::Curl(args + " " + ShellQuote(base + path));
  }

  servertest::TWebTestServer server{"websettings", true};
  TDBInterface* db = nullptr;
  std::string base, user, anna, boss;
};

TEST_F(WebSettingsWebTest, VisitFieldHiddenByTheUserLeavesHisVisitForm) {
  const std::string patient = "ris/visit/add?SERVERPATID=" + dbtest::StoreRisPatient(*db, "Doe^John", "P1");
  const std::string field = "name=\"00380300\"";
  ASSERT_NE(Get(anna, patient).body.find(field), std::string::npos) << Get(anna, patient).body;
  ASSERT_EQ(Post(anna, "account/websettings/visit/addsettings", {{"visit.displayfields.00380300", "hide"}}).status, 303);
  webtest::TAnswer form = Get(anna, patient);
  ASSERT_EQ(form.status, 200);
  EXPECT_EQ(form.body.find(field), std::string::npos);
  // Another user keeps the field.
  dbtest::AddPersonAccount(*db, "otto", {"web_access", "ris_readfrom", "ris_writeto"});
  EXPECT_NE(Get(webtest::LoginCookie(base, "otto"), patient).body.find(field), std::string::npos);
}

TEST_F(WebSettingsWebTest, DefaultFirstCalendarHourReachesALoggedInUser) {
  EXPECT_NE(Get(anna, "ris/mwlcal/").body.find(">9:00</div>"), std::string::npos);
  ASSERT_EQ(Post(boss, "admin/defaultwebsettings/mwlcal/addsettings", {{"mwlcal.firsthour", "7"}}).status, 303);
  webtest::TAnswer calendar = Get(anna, "ris/mwlcal/");
  EXPECT_NE(calendar.body.find(">7:00</div>"), std::string::npos) << calendar.body.substr(0, 3000);
}

TEST_F(WebSettingsWebTest, CtAnnotationSetDrivesTheRestTextsUntilItsLinesAreDefault) {
  RegisterDicomNode(*db, "STORESCU", "127.0.0.1");
  auto store = server.StoreWithStorescu(" " + ShellQuote(kCtSmall));
  ASSERT_EQ(store.exitCode, 0) << store.output;
  auto uid = testkit::RunCommand("dcmdump +P 0008,0018 " + ShellQuote(kCtSmall));
  const std::string sop = uid.output.substr(uid.output.find('[') + 1, uid.output.find(']') - uid.output.find('[') - 1);

  ASSERT_EQ(Post(anna, "account/websettings/insertpacsvieweranno",
                 {{"modality", "CT"}, {"viewer.anno.pos.tl.0", "00080060"}})
                .status,
            303);
  EXPECT_NE(Get(anna, "account/websettings/pacsviewerannotation/").body.find("editpacsvieweranno?id=CT"),
            std::string::npos);
  webtest::TAnswer texts = Get(anna, "rest/json/pacs/annotations/" + sop);
  ASSERT_EQ(texts.status, 200) << texts.body;
  EXPECT_NE(texts.body.find("Modality: CT"), std::string::npos) << texts.body;

  Post(anna, "account/websettings/insertpacsvieweranno", {{"modality", "CT"}, {"viewer.anno.pos.tl.0", ""}});
  EXPECT_EQ(Get(anna, "account/websettings/pacsviewerannotation/").body.find("id=CT"), std::string::npos);
  EXPECT_EQ(Get(anna, "rest/json/pacs/annotations/" + sop).body.find("Modality: CT"), std::string::npos);
}

}  // namespace
}  // namespace vexo
