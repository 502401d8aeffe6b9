// A route built in the administration's route form in Debian's Chromium, on the
// running server: the form stores exactly the rule text its fields compose, the route
// is stored stopped, and once it is started from the list the server's routing sends
// the stored series that match the rule to DCMTK's storescp (a receiving account of
// a type the form offers, with an address and user-and-passcode authentication),
// and only those.
#include <gtest/gtest.h>

#include <map>

#include "db/DBInterface.h"
#include "testkit/server/WebTestServer.h"
#include "base/DateTime.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/dicomnet/StoreSCPPeer.h"
#include "testkit/web/BrowserReport.h"

namespace vexo {
namespace {

const std::string kRoutingWebFiles = "/usr/lib/python3/dist-packages/pydicom/data/test_files/";

TEST(RoutingWebTest, ARouteBuiltInTheFormStoresItsRuleAndDeliversMatchingSeriesAfterItIsStarted) {
  using testkit::ShellQuote;
  const std::string browserDir = testkit::SourceDir() + "/testkit/web/browser";
  VEXO_REQUIRE_TOOL("node", "chromium", "storescu", "storescp");
  VEXO_REQUIRE_DATA(browserDir + "/node_modules/playwright-core", kRoutingWebFiles + "CT_small.dcm",
                    kRoutingWebFiles + "MR_small.dcm");
  testing::TStoreSCPPeer scp;
  ASSERT_TRUE(scp.peer->Ready());
  servertest::TWebTestServer server("routing", true);
  ASSERT_TRUE(server.Start());
  TDBInterface& db = server.DB();
  dbtest::AddPersonAccount(db, "boss", {"web_access", "admin_isadmin"});
  dbtest::InsertNode(db, "MODALITY", dbtest::InsertRole(db, "role-MODALITY", {"pacs_writeto"}));
  TUserAccount receiver;
  receiver.LoginName = "archive";
  receiver.AETitle = "STORESCP";
  receiver.IPAddress = "127.0.0.1";
  receiver.IPPort = std::to_string(scp.peer->Port());
  receiver.UserType = "DicomBurner";
  receiver.DicomAuthType = datUserPass;
  receiver.Password = "login-password";
  receiver.RoleID = dbtest::InsertRole(db, "role-archive", {});
  std::string receiverID;
  ASSERT_TRUE(db.AddUser(receiver, &receiverID));
  ASSERT_TRUE(db.AddUserSetting(receiverID, "extuser", "outpasscode", "outbound-secret"));

  auto stored = testkit::RunCommand("cd " + ShellQuote(kRoutingWebFiles) +
                                    " && TCP_NODELAY=1 storescu -aet MODALITY -aec VEXO 127.0.0.1 " +
                                    std::to_string(server.DicomPort()) + " CT_small.dcm MR_small.dcm 2>&1");
  ASSERT_EQ(stored.exitCode, 0) << stored.output;
  // The series arrived an hour ago: the routing neither waits for them to settle nor
  // follows them for further instances.
  const TDateTime anHourAgo = NowUTC() - 1.0 / 24;
  std::map<std::string, std::string> seriesByModality;
  for (const char* table : {"DICOMSERIES", "DICOMINSTAN"}) {
    auto rows = db.GetDatasetsOfTable(table, 100);
    for (size_t i = 0; i < rows->Count(); ++i) {
      ASSERT_TRUE(db.SetLastUpdate(table, RowFieldText(rows->GetItem(i), "id"), anHourAgo));
      if (std::string(table) == "DICOMSERIES")
        seriesByModality[RowFieldText(rows->GetItem(i), "dcm080060")] =
            RowFieldText(rows->GetItem(i), "dcm20000e");
    }
  }
  ASSERT_EQ(seriesByModality.size(), 2u);

  const std::string name = "CT <to> archive & co";
  auto run = testkit::RunCommand("cd " + ShellQuote(browserDir) + " && timeout 180 node routing-check.mjs " +
                                 ShellQuote(server.base) + " boss pw-boss " + ShellQuote(name) +
                                 " STORESCP MODALITY 2>&1");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  auto seen = webtest::ReportLines(run.output);
  EXPECT_EQ(seen["menu.add"], "1") << run.output;
  EXPECT_EQ(seen["form.title"], "Add routing") << run.output;
  EXPECT_EQ(seen["form.receivers"], "STORESCP") << "the sending modality is no receiver\n" << run.output;
  EXPECT_EQ(seen["save.answer"], "303 /admin/routing") << run.output;
  EXPECT_EQ(seen["save.errors"], "") << run.output;
  EXPECT_EQ(seen["list.before"], "Stopped") << run.output;
  EXPECT_EQ(seen["list.after"], "Running") << run.output;

  auto route = db.GetDatasetByField("ROUTING", "name", name);
  ASSERT_TRUE(route) << run.output;
  EXPECT_EQ(RowFieldText(*route, "rule"),
            "$AETiltle=MODALITY,$Weekdays=1234567,00080060=CT,00201209=1/>=,00080020=2000-01-01/>");
  EXPECT_EQ(RowFieldText(*route, "receiver"), receiverID);
  EXPECT_EQ(RowFieldText(*route, "frombegin"), "t");
  EXPECT_EQ(RowFieldText(*route, "status"), "t");

  // Both series get an outcome: the CT one is sent, the MR one does not match.
  const std::string routeID = RowFieldText(*route, "id");
  auto outcomes = [&] {
    std::map<std::string, std::string> out;
    auto rows = db.GetDatasetsByField("ROUTINGSTATUS", "routeid", routeID, 100);
    for (size_t i = 0; i < rows->Count(); ++i)
      out[RowFieldText(rows->GetItem(i), "lastseriesuid")] = RowFieldText(rows->GetItem(i), "lastseriesstatus");
    return out;
  };
  ASSERT_TRUE(testkit::WaitUntil([&] { return outcomes().size() >= 2; }, 120000)) << scp.peer->Log();
  auto result = outcomes();
  EXPECT_EQ(result[seriesByModality.at("CT")], "s");
  EXPECT_EQ(result[seriesByModality.at("MR")], "n");
  ASSERT_EQ(scp.Received().size(), 1u) << scp.peer->Log();
  auto dump = testkit::RunCommand("dcmdump +P 0008,0060 " + ShellQuote(scp.Received()[0]) + " 2>&1");
  EXPECT_NE(dump.output.find("[CT]"), std::string::npos) << dump.output;
}

}  // namespace
}  // namespace vexo
