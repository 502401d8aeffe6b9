// PACS access rules end to end on the running server: two patients stored with
// storescu (pydicom's CT and MR images), rules written by an administrator in
// Chromium or given to roles directly, and what the DICOM nodes (findscu, getscu,
// movescu) and the web readers (PACS page, radiation exposure page, WADO, QIDO) of
// those roles then find.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>

#include "db/DBInterface.h"
#include "server/Daemon.h"
#include "testkit/server/WebTestServer.h"
#include "base/StrUtils.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/dicomctl/RetrieveTestSupport.h"
#include "testkit/dicomnet/StoreSCPPeer.h"
#include "testkit/web/BrowserReport.h"
#include "testkit/web/CurlAnswer.h"

namespace vexo {
namespace {

using testkit::ShellQuote;

const std::string kAclTestFiles = "/usr/lib/python3/dist-packages/pydicom/data/test_files/";
// The two stored patients: CT_small's and MR_small's.
const char* const kCtPatient = "1CT1";
const char* const kMrPatient = "4MR1";
const char* const kMrStudy = "1.3.6.1.4.1.5962.1.2.4.20040826185059.5457";
const char* const kCtStudy = "1.3.6.1.4.1.5962.1.2.1.20040119072730.12322";
const char* const kMrObject = "1.3.6.1.4.1.5962.1.1.4.1.1.20040826185059.5457";
const char* const kCtObject = "1.3.6.1.4.1.5962.1.1.1.1.1.20040119072730.12322";

class PacsAccessRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VEXO_REQUIRE_TOOL("storescu", "findscu", "getscu", "movescu", "storescp", "dcmdump", "curl");
    VEXO_REQUIRE_DATA(kAclTestFiles + "CT_small.dcm", kAclTestFiles + "MR_small.dcm");
    ASSERT_TRUE(server.Start());
    db = &server.DB();
    port = std::to_string(server.DicomPort());
    RegisterDicomNode(*db, "STORESCU", "127.0.0.1");
    auto store = testkit::RunCommand("TCP_NODELAY=1 storescu -to 20 -aet STORESCU -aec VEXO 127.0.0.1 " + port + " " +
                                     ShellQuote(kAclTestFiles + "CT_small.dcm") + " " +
                                     ShellQuote(kAclTestFiles + "MR_small.dcm") + " 2>&1");
    ASSERT_EQ(store.exitCode, 0) << store.output;
    auto rows = db->SelectDatasets("select count(*) from PATIENTS", {}, 1);
    ASSERT_EQ(rows->GetItem(0).GetItem(0).GetAsInteger(), 2);
  }

  // A role with the rights and with one PACS access rule per text; its identifier.
  std::string RuledRole(const std::string& name, const std::vector<std::string>& rights,
                        const std::vector<std::string>& rules) {
    const std::string role = dbtest::InsertRole(*db, name, rights);
    for (size_t i = 0; i < rules.size(); ++i) {
      const std::string rule =
          dbtest::InsertRow(*db, "PACSACCESSRULES", {{"name", name + "-" + std::to_string(i)}, {"rule", rules[i]}});
      dbtest::InsertRow(*db, "RELROLESPACSACCESSRULES", {{"roleid", role}, {"pacsaccessruleid", rule}});
    }
    return role;
  }

  // A web reader of the role (password "pw-" + login, terms of use accepted).
  void AddReader(const std::string& login, const std::string& role) {
    TUserAccount a;
    a.LoginName = login;
    a.Password = "pw-" + login;
    a.RoleID = role;
    a.UserType = "CommonUser";
    a.DicomAuthType = datNone;
    std::string id;
    ASSERT_TRUE(db->AddUser(a, &id)) << login;
    ASSERT_TRUE(db->AddUserSetting(id, "pacsaccept", "terms", "true"));
  }

  // The Patient IDs of findscu's answers (sorted); the command's outcome in status.
  std::vector<std::string> FindPatientIDs(const std::string& calling, const std::string& modelAndKeys,
                                          testkit::TCommandResult& status) {
    testkit::TTempDir out;
    status = testkit::RunCommand("TCP_NODELAY=1 findscu -v -aet " + calling + " -aec VEXO -X -od " +
                                 ShellQuote(out.Path()) + " " + modelAndKeys + " -k PatientID 127.0.0.1 " + port +
                                 " 2>&1");
    auto dump = testkit::RunCommand("cd " + ShellQuote(out.Path()) +
                                    " && ls rsp*.dcm >/dev/null 2>&1 && dcmdump -q +P 0010,0020 rsp*.dcm");
    std::vector<std::string> ids = retrievetest::DumpedValues(dump.output);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // How many objects getscu received for a patient-root PATIENT retrieve of the id.
  size_t GetPatient(const std::string& calling, const std::string& patientID) {
    testkit::TTempDir into;
    auto r = testkit::RunCommand("TCP_NODELAY=1 getscu -P -aet " + calling + " -aec VEXO -od " +
                                 ShellQuote(into.Path()) + " -k QueryRetrieveLevel=PATIENT -k PatientID=" + patientID +
                                 " 127.0.0.1 " + port + " 2>&1");
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(into.Path()))
      if (e.is_regular_file()) ++files;
    return files;
  }

  servertest::TWebTestServer server{"acl", true};
  TDBInterface* db = nullptr;
  std::string port;
};

// One rule per PACS table, each letting only the MR patient through: every C-FIND
// level, C-GET and C-MOVE of a node of the role, and the PACS page, the radiation
// exposure page, WADO and QIDO of a reader of the role, see that patient and never the
// other.
TEST_F(PacsAccessRulesTest, RulesOnEveryTableLimitFindsRetrievesAndThePacsPages) {
  const std::string targetRole = dbtest::InsertRole(*db, "target", {});
  // An exposure of each study for the radiation exposure page.
  dbtest::InsertRow(*db, "RADIATIONEXPOSURE", {{"DCM20000D", kMrStudy}, {"DCM181030", "MR dose"}, {"DOSEPRODUCT", "1"}});
  dbtest::InsertRow(*db, "RADIATIONEXPOSURE",
                    {{"DCM20000D", kCtStudy}, {"DCM181030", "CT dose"}, {"DOSEPRODUCT", "2"}});
  const std::pair<const char*, std::string> rules[] = {
      {"PATIENTS", "p.dcm100020 = '" + std::string(kMrPatient) + "'"},
      {"STUDY", "st.dcm20000D = '" + std::string(kMrStudy) + "'"},
      {"DICOMSERIES", "se.dcm080060 = 'MR'"},
      {"DICOMINSTAN", "i.dcm080016 = '1.2.840.10008.5.1.4.1.1.4'"},
  };
  const std::pair<const char*, const char*> levels[] = {
      {"patient root, PATIENT", "-P -k QueryRetrieveLevel=PATIENT"},
      {"study root, STUDY", "-S -k QueryRetrieveLevel=STUDY -k StudyInstanceUID"},
      {"study root, SERIES", "-S -k QueryRetrieveLevel=SERIES -k SeriesInstanceUID"},
      {"study root, IMAGE", "-S -k QueryRetrieveLevel=IMAGE -k SOPInstanceUID"},
  };
  int n = 0;
  for (const auto& [table, rule] : rules) {
    SCOPED_TRACE(std::string("rule on ") + table + ": " + rule);
    const std::string suffix = std::to_string(++n);
    const std::string role = RuledRole("ruled" + suffix, {"web_access"}, {rule});
    const std::string node = "RULED" + suffix;
    dbtest::InsertNode(*db, node, role);
    for (const auto& [level, keys] : levels) {
      testkit::TCommandResult status;
      EXPECT_EQ(FindPatientIDs(node, keys, status), std::vector<std::string>{kMrPatient}) << level << "\n"
                                                                                          << status.output;
    }
    EXPECT_EQ(GetPatient(node, kMrPatient), 1u);
    EXPECT_EQ(GetPatient(node, kCtPatient), 0u);
    // A destination of its own: a second copy of the same object would replace the first file.
    testing::TStoreSCPPeer target({}, "TARGET" + suffix);
    ASSERT_TRUE(target.peer->Ready());
    TUserAccount destination;
    destination.IPPort = target.peer->PortText();
    dbtest::InsertNode(*db, "TARGET" + suffix, targetRole, "", destination);
    for (const char* patient : {kMrPatient, kCtPatient}) {
      auto move = testkit::RunCommand("TCP_NODELAY=1 movescu -P -aet " + node + " -aec VEXO -aem TARGET" + suffix +
                                      " -k QueryRetrieveLevel=PATIENT -k PatientID=" + patient + " 127.0.0.1 " + port +
                                      " 2>&1");
      EXPECT_EQ(move.exitCode, 0) << move.output;
    }
    EXPECT_EQ(target.Received().size(), 1u) << "only the MR object is moved";

    const std::string login = "reader" + suffix;
    AddReader(login, role);
    const std::string cookie = webtest::LoginCookie(server.base, login);
    webtest::TAnswer page = webtest::GetWithCookie(server.base, "pacs", cookie);
    EXPECT_EQ(page.status, 200) << page.body;
    EXPECT_NE(page.body.find("MR1"), std::string::npos) << page.body;
    EXPECT_EQ(page.body.find("CT1"), std::string::npos) << page.body;
    webtest::TAnswer rem = webtest::GetWithCookie(server.base, "pacs/rem", cookie);
    EXPECT_EQ(rem.status, 200) << rem.body;
    EXPECT_NE(rem.body.find("MR dose"), std::string::npos) << rem.body;
    EXPECT_EQ(rem.body.find("CT dose"), std::string::npos) << rem.body;
    for (const auto& [object, status] : {std::pair{kMrObject, 200}, std::pair{kCtObject, 404}})
      EXPECT_EQ(webtest::GetWithCookie(server.base,
                                       std::string("pacs/wado?contentType=application/dicom&objectUID=") + object,
                                       cookie)
                    .status,
                status)
          << object;
    for (const char* qido : {"rest/json/pacs/rs/studies", "rest/json/pacs/rs/series?includefield=00100020"}) {
      webtest::TAnswer found = webtest::GetWithCookie(server.base, qido, cookie);
      EXPECT_EQ(found.status, 200) << qido << " " << found.body;
      EXPECT_NE(found.body.find(kMrPatient), std::string::npos) << qido << " " << found.body;
      EXPECT_EQ(found.body.find(kCtPatient), std::string::npos) << qido << " " << found.body;
    }
  }
}

// The administrator's road in Chromium: a broken rule is refused with the database's
// message and stores nothing; the good rule is saved and given to the role in place
// of "pacs_fullread". The role's reader, logged in before, sees only the MR patient on
// the next page, and the role's node, which queried before, on its next association.
TEST_F(PacsAccessRulesTest, ChromiumRuleGivenToARoleLimitsItsReaderAndItsNodeAtOnce) {
  const std::string browserDir = testkit::SourceDir() + "/testkit/web/browser";
  VEXO_REQUIRE_TOOL("node", "chromium");
  VEXO_REQUIRE_DATA(browserDir + "/node_modules/playwright-core",
                    "/usr/share/javascript/bootstrap5/css/bootstrap.min.css");
  dbtest::AddPersonAccount(*db, "boss", {"web_access", "admin_isadmin"});
  const std::string role = dbtest::InsertRole(*db, "viewers", {"web_access", "pacs_fullread"});
  AddReader("viewer", role);
  dbtest::InsertNode(*db, "VIEWNODE", role);
  const std::string both = std::string(kCtPatient) + "," + kMrPatient;
  auto findAll = [&] {
    testkit::TCommandResult status;
    const std::vector<std::string> ids = FindPatientIDs("VIEWNODE", "-P -k QueryRetrieveLevel=PATIENT", status);
    std::string joined;
    for (const auto& id : ids) joined += (joined.empty() ? "" : ",") + id;
    return joined + (status.exitCode == 0 ? "" : " (findscu failed: " + status.output + ")");
  };
  ASSERT_EQ(findAll(), both);  // the node's session is cached from here on

  const std::string rule = "se.dcm080060 = 'MR'";
  auto run = testkit::RunCommand("cd " + ShellQuote(browserDir) + " && timeout 180 node pacsaccess-check.mjs " +
                                 ShellQuote(server.base) + " boss pw-boss viewer pw-viewer " + ShellQuote(role) +
                                 " mr-only " + ShellQuote(rule) + " " + ShellQuote("se.nosuchcolumn = 'MR'") + " 2>&1");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  std::map<std::string, std::string> seen = webtest::ReportLines(run.output);
  EXPECT_EQ(seen["before.url"], "/pacs") << run.output;
  EXPECT_EQ(seen["before.patients"], "CT1 CompressedSamples|MR1 CompressedSamples") << run.output;
  // Refused in the form, with Firebird's own message, the text kept.
  EXPECT_EQ(seen["broken.url"], "/admin/pacsaccess/insert") << run.output;
  EXPECT_NE(seen["broken.alert"].find("The rule does not run:"), std::string::npos) << run.output;
  EXPECT_NE(seen["broken.alert"].find("Column unknown"), std::string::npos) << run.output;
  EXPECT_NE(seen["broken.alert"].find("NOSUCHCOLUMN"), std::string::npos) << run.output;
  EXPECT_EQ(seen["broken.kept"], "se.nosuchcolumn = 'MR'") << run.output;
  // The same name saved afterwards: the refused attempt left no row behind.
  EXPECT_EQ(seen["saved.url"], "/admin/pacsaccess") << run.output;
  EXPECT_EQ(seen["saved.alert"], "") << run.output;
  EXPECT_EQ(seen["saved.listed"], "1") << run.output;
  EXPECT_EQ(seen["role.url"], "/admin/roles") << run.output;
  EXPECT_EQ(seen["role.alert"], "") << run.output;
  EXPECT_EQ(seen["after.url"], "/pacs") << run.output;
  EXPECT_EQ(seen["after.patients"], "MR1 CompressedSamples") << run.output;
  EXPECT_EQ(seen["after.failedRequests"], "") << run.output;
  EXPECT_EQ(seen["edit.rule"], rule) << run.output;
  EXPECT_NE(seen["edit.alert"].find("Column unknown"), std::string::npos) << run.output;

  auto stored = db->SelectDatasets("select rule from PACSACCESSRULES where name = 'mr-only'", {}, 2);
  ASSERT_EQ(stored->Count(), 1u);
  EXPECT_EQ(stored->GetItem(0).GetItem(0).GetAsString(), rule) << "the refused edit changed nothing";
  auto relations = db->SelectDatasets(
      "select count(*) from RELROLESPACSACCESSRULES r inner join PACSACCESSRULES par on (par.id = "
      "r.pacsaccessruleid) where r.roleid = :0 and par.name = 'mr-only'",
      {role}, 1);
  EXPECT_EQ(relations->GetItem(0).GetItem(0).GetAsInteger(), 1);
  EXPECT_EQ(findAll(), kMrPatient);
}

// Rights taken away past the pages, through the administrator's REST tables and the
// database editor: a reader logged in before (one session for the PACS page and QIDO)
// and a node that queried before (its associations share one cached session) read
// what is left at their very next request and association, and nothing more.
TEST_F(PacsAccessRulesTest, RightsTakenAwayByTheRestTablesOrTheDatabaseEditorReachOpenSessionsAtOnce) {
  dbtest::AddPersonAccount(*db, "boss", {"web_access", "admin_isadmin"});
  const std::string boss = webtest::LoginCookie(server.base, "boss");
  const std::string bossCookie = "-H " + ShellQuote("Cookie: vexoserverid=" + boss) + " ";
  auto rest = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    return webtest::Curl("-X " + method + " " + bossCookie + "-H 'Content-Type: application/json' " +
                         (body.empty() ? "" : "--data-binary " + ShellQuote(body) + " ") +
                         ShellQuote(server.base + "rest/json/admin/db/" + path));
  };
  auto dbedit = [&](const std::string& function, const std::vector<std::string>& fields) {
    std::string args = bossCookie;
    for (const auto& f : fields) args += "--data-urlencode " + ShellQuote(f) + " ";
    return webtest::Curl(args + ShellQuote(server.base + "admin/tools/dbedit/" + function));
  };
  auto rowOf = [&](const std::string& sql, const std::string& param) {
    auto rows = db->SelectDatasets(sql, {param}, 2);
    return rows->Count() == 1 ? rows->GetItem(0).GetItem(0).GetAsString() : std::string();
  };
  auto fullReadRow = [&](const std::string& role) {
    return rowOf("select rr.id from RELROLESRIGHTS rr join RIGHTS r on (r.id = rr.rightid) where r.name = "
                 "'pacs_fullread' and rr.roleid = :0", role);
  };
  auto ruleOf = [&](const std::string& role) {
    return rowOf("select pacsaccessruleid from RELROLESPACSACCESSRULES where roleid = :0", role);
  };
  // Which of the two patients a text names: "CT+MR", "MR", "CT" or "".
  auto named = [](const std::string& text) {
    const bool ct = text.find(kCtPatient) != std::string::npos, mr = text.find(kMrPatient) != std::string::npos;
    return std::string(ct ? "CT" : "") + (ct && mr ? "+" : "") + (mr ? "MR" : "");
  };
  struct TIds {
    std::string role, reader, node;
  };
  struct TCase {
    const char* road;
    bool ruled;  // the role reads through a rule letting both patients through, else by "pacs_fullread"
    std::function<void(const TIds&)> takeAway;
    const char* left;  // what the reader and the node see afterwards
  };
  const TCase cases[] = {
      {"REST: the role's \"pacs_fullread\" deleted", false,
       [&](const TIds& ids) { EXPECT_EQ(rest("DELETE", "relrolesrights/" + fullReadRow(ids.role)).status, 200); }, ""},
      {"REST: the reader and the node given a role without reading", false,
       [&](const TIds& ids) {
         const std::string other = dbtest::InsertRole(*db, "nothing-" + ids.role, {"web_access"});
         for (const std::string& user : {ids.reader, ids.node})
           EXPECT_EQ(rest("PUT", "users/" + user,
                          R"({"dataset": {"id": ")" + user + R"(", "roleid": ")" + other + R"("}})")
                         .status,
                     200);
       },
       ""},
      {"REST: the role's access rule narrowed", true,
       [&](const TIds& ids) {
         const std::string rule = ruleOf(ids.role);
         EXPECT_EQ(rest("PUT", "pacsaccessrules/" + rule,
                        R"({"dataset": {"id": ")" + rule + R"(", "rule": "se.dcm080060 = 'MR'"}})")
                       .status,
                   200);
       },
       "MR"},
      {"database editor: the role's \"pacs_fullread\" deleted", false,
       [&](const TIds& ids) {
         EXPECT_EQ(dbedit("realdel", {"id=" + fullReadRow(ids.role), "dbtablename=RELROLESRIGHTS"}).status, 303);
       },
       ""},
      {"database editor: the role's access rule narrowed", true,
       [&](const TIds& ids) {
         EXPECT_EQ(dbedit("insert", {"dbtablename=PACSACCESSRULES", "id=" + ruleOf(ids.role),
                                     "rule=se.dcm080060 = 'MR'"})
                       .status,
                   303);
       },
       "MR"},
  };
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.road);
    const std::string suffix = std::to_string(++n);
    TIds ids;
    ids.role = c.ruled ? RuledRole("taken" + suffix, {"web_access"}, {"se.dcm080060 in ('CT', 'MR')"})
                       : dbtest::InsertRole(*db, "taken" + suffix, {"web_access", "pacs_fullread"});
    AddReader("taken" + suffix, ids.role);
    ids.reader = rowOf("select id from USERS where loginname = :0", "taken" + suffix);
    ids.node = dbtest::InsertNode(*db, "TAKEN" + suffix, ids.role);
    const std::string cookie = webtest::LoginCookie(server.base, "taken" + suffix);
    auto reads = [&] {
      webtest::TAnswer qido = webtest::GetWithCookie(server.base, "rest/json/pacs/rs/studies?includefield=00100020",
                                                     cookie);
      webtest::TAnswer page = webtest::GetWithCookie(server.base, "pacs", cookie);
      testkit::TCommandResult status;
      std::string found;
      for (const auto& id : FindPatientIDs("TAKEN" + suffix, "-P -k QueryRetrieveLevel=PATIENT", status))
        found += id + " ";
      // A refusal reads nothing too; a failure is no answer.
      auto failed = [](const webtest::TAnswer& a) { return a.status >= 500 ? " (failed)" : ""; };
      return "QIDO " + named(qido.body) + failed(qido) + ", page " + named(page.body) + failed(page) + ", C-FIND " +
             named(found);
    };
    ASSERT_EQ(reads(), "QIDO CT+MR, page CT+MR, C-FIND CT+MR");
    c.takeAway(ids);
    const std::string left = c.left;
    EXPECT_EQ(reads(), "QIDO " + left + ", page " + left + ", C-FIND " + left);
  }
}

}  // namespace
}  // namespace vexo
