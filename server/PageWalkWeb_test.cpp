// Every page the menus lead to, opened in Debian's Chromium by an administrator who
// holds every right and by a patient of the upload portal, on a running server that
// holds one study: no page may throw a script error, write an error to the console
// or make a request that fails, and every page is drawn in the page frame (title,
// style sheet, menu).
#include <gtest/gtest.h>

#include "db/DBInterface.h"
#include "db/NodeAccounts.h"
#include "db/Schema.h"
#include "base/StrUtils.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/server/WebTestServer.h"
#include "testkit/web/BrowserReport.h"
#include "testkit/web/CurlAnswer.h"

namespace vexo {
namespace {

using testkit::ShellQuote;

const char* const kWalkCtSmall = "/usr/lib/python3/dist-packages/pydicom/data/test_files/CT_small.dcm";

// Whether the pages of a walk ("|" between) hold path.
bool Visited(const std::string& pages, const std::string& path) {
  for (const std::string& page : Split(pages, '|'))
    if (page == path) return true;
  return false;
}

TEST(PageWalkWebTest, ChromiumOpensEveryMenuPageOfAnAdministratorAndAPatientWithoutAnError) {
  const std::string browserDir = testkit::SourceDir() + "/testkit/web/browser";
  VEXO_REQUIRE_TOOL("node", "chromium", "curl", "storescu");
  VEXO_REQUIRE_DATA(browserDir + "/node_modules/playwright-core", kWalkCtSmall,
                    "/usr/share/javascript/bootstrap5/css/bootstrap.min.css",
                    "/usr/share/javascript/jquery/jquery.min.js");
  servertest::TWebTestServer server("walk", true);
  ASSERT_TRUE(server.Start());
  TDBInterface& db = server.DB();
  const std::string& base = server.base;

  std::vector<std::string> rights;
  auto rows = db.SelectDatasets("select NAME from RIGHTS", {}, 1000);
  for (size_t i = 0; i < rows->Count(); ++i) rights.push_back(rows->GetItem(i).GetItem(0).GetAsString());
  ASSERT_GE(rights.size(), 16u);
  dbtest::AddPersonAccount(db, "boss", rights);
  RegisterDicomNode(db, "STORESCU", "127.0.0.1");
  auto stored = server.StoreWithStorescu(" " + ShellQuote(kWalkCtSmall));
  ASSERT_EQ(stored.exitCode, 0) << stored.output;

  // A patient invited through the form, whose account then gets its access data.
  const std::string cookie = webtest::LoginCookie(base, "boss");
  std::string fields;
  for (const char* f : {"name.fn:1=Roe", "name.gn:1=Jane", "email=jane@example.org", "sex=F"})
    fields += "--data-urlencode " + ShellQuote(f) + " ";
  webtest::TAnswer invited = webtest::Curl("-H " + ShellQuote("Cookie: vexoserverid=" + cookie) + " " + fields +
                                           ShellQuote(base + "patientmanage/insert"));
  ASSERT_EQ(invited.status, 303) << invited.body;
  auto invitation = db.SelectDatasets("select USERID from PATIENTINVITATION", {}, 2);
  ASSERT_EQ(invitation->Count(), 1u);
  auto patient = db.GetDatasetByID("users", invitation->GetItem(0).GetItem(0).GetAsString());
  ASSERT_TRUE(patient);
  const TPasswordHash hash = HashPasswordPBKDF2("pw-jane");
  patient->FieldByName("loginname")->SetAsString("jane");
  patient->FieldByName("passwd")->SetAsString(hash.passwd);
  patient->FieldByName("salt")->SetAsString(hash.salt);
  ASSERT_TRUE(db.UpdateDataset("users", *patient));

  auto run = testkit::RunCommand("cd " + ShellQuote(browserDir) + " && timeout 300 node page-walk-check.mjs " +
                                 ShellQuote(base) + " boss pw-boss jane pw-jane 2>&1");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  auto seen = webtest::ReportLines(run.output);
  const std::string admin = seen["0.pages"], portal = seen["1.pages"];
  EXPECT_EQ(seen["0.problems"], "") << admin;
  EXPECT_EQ(seen["1.problems"], "") << portal;
  // The walks reached the family pages of each menu, and the pages that once threw.
  for (const char* path : {"/admin/update", "/patientmanage/add", "/admin/users/", "/pacs", "/ris/rispat/",
                           "/account/websettings/global/", "/ris/visitcal/", "/ris/mwlcal/"})
    EXPECT_TRUE(Visited(admin, path)) << path << "\n" << admin;
  EXPECT_GE(Split(admin, '|').size(), 40u) << admin;
  EXPECT_TRUE(Visited(portal, "/patientaccess/patientupload")) << run.output;
  EXPECT_EQ(portal.find("/admin"), std::string::npos) << portal;
}

}  // namespace
}  // namespace vexo
