// A replicating server whose peer cannot be reached: what its REST calls and pages
// write is kept here, and they answer it as saved with the note that the peer gets it
// when it is back; a client's resend of a create then meets what was kept (409 for a
// Patient ID that has its patient) instead of doubling it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/Log.h"
#include "db/DBInterface.h"
#include "db/KeptWrites.h"
#include "db/RowRecord.h"
#include "server/Daemon.h"
#include "server/Server.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/db/RepTestSupport.h"
#include "testkit/web/CurlAnswer.h"
#include "web/HttpUtils.h"
#include "web/WebServer.h"

namespace vexo {
namespace {

using testkit::ShellQuote;
using webtest::Curl;
using webtest::TAnswer;

// One server (node 1 of the test certificates) with SecureCommitCount 2 and node 2 as
// its peer, on a port where nothing listens: every push reaches too few peers.
class KeptWritesWebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VEXO_REQUIRE_TOOL("curl", "openssl");
    ::mkdir((dir / "data").c_str(), 0700);
    ::mkdir((dir / "storage").c_str(), 0700);
    const std::string absentPeer = reptest::Address(2) + ":" + reptest::FreePort(reptest::Address(2));
    const std::string cfg = dir / "kept.cfg";
    testkit::WriteFile(
        cfg, "<?xml version=\"1.0\"?>\n<CONFIG DataDir=\"" + dir / "data" + "\">\n  <DB Host=\"\" Database=\"" +
                 dir / "data/kept.fdb" + "\">\n    <Replication Bind=\"" + reptest::Address(1) + "\" Port=\"" +
                 reptest::FreePort(reptest::Address(1)) + "\" Peers=\"" + absentPeer +
                 "\" SecureCommitCount=\"2\" MaintenanceInterval=\"60\">\n      <SSL Enable=\"true\" CAFile=\"" +
                 testing::TestCerts().caCert + "\" CertificateFile=\"" + reptest::NodeCerts().cert[1] +
                 "\" PrivateKeyFile=\"" + reptest::NodeCerts().key[1] +
                 "\"/>\n    </Replication>\n  </DB>\n  <Storage><File Path=\"" + dir / "storage" +
                 "\"/></Storage>\n  <Web>\n    <Server0 Bind=\"127.0.0.1\" Port=\"0\"/>\n  </Web>\n</CONFIG>\n");
    thread = std::make_unique<TVEXOThread>(std::vector<std::string>{cfg});
    thread->SetPollInterval(20);
    thread->Start();
    ASSERT_TRUE(testkit::WaitUntil([&] { return thread->Activated(); }));
    ASSERT_FALSE(thread->Failed());
    base = "http://127.0.0.1:" + std::to_string(thread->Server()->WebServers()[0]->BoundPort()) + "/";
    dbtest::AddPersonAccount(DB(), "clerk", {"web_access", "ris_readfrom", "ris_writeto", "ris_delete"},
                             {{"global.dateformat", "dd.mm.yyyy"}, {"global.dateseparator", "."}});
    cookie = webtest::LoginCookie(base, "clerk");
  }
  void TearDown() override {
    if (!thread) return;
    thread->Terminate();
    thread->WaitFor();
  }
  TDBInterface& DB() { return *thread->Server()->DB(); }
  std::string CookieArg() const { return "-H " + ShellQuote("Cookie: vexoserverid=" + cookie) + " "; }
  size_t Count(const std::string& sql, const std::string& value) { return DB().SelectDatasets(sql, {value}, 100)->Count(); }
  // Whether the log has a Warning line with every one of the texts.
  static bool LoggedWarning(const std::vector<std::string>& texts) {
    std::vector<std::string> lines;
    ServerLog().GetAllLogLines(lines);
    for (const auto& line : lines) {
      bool all = line.find("Warning") != std::string::npos;
      for (const auto& t : texts) all = all && line.find(t) != std::string::npos;
      if (all) return true;
    }
    return false;
  }

  testkit::TTempDir dir;
  std::unique_ptr<TVEXOThread> thread;
  std::string base, cookie;
};

// A REST create of a patient answers 201 with the note, and its resend 409: one patient.
// The RIS order page's save and its delete answer their saved message with the note
// and a link on, while the order is kept (and then deleted) here.
TEST_F(KeptWritesWebTest, WritesKeptHereAreAnsweredAsSavedWithTheNoteAndAResendDoesNotDoubleThem) {
  const std::string body = "{\"dataset\": {\"dcm100010\": \"Kept^Kim\", \"dcm100020\": \"KEPT-1\"}}";
  auto create = [&] {
    return Curl(CookieArg() + "-X POST -H 'Content-Type: application/json' --data-binary " + ShellQuote(body) + " " +
                ShellQuote(base + "rest/json/ris/db/patients"));
  };
  TAnswer created = create();
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_NE(created.body.find("\"note\" : \"" + std::string(KeptWriteNote) + "\""), std::string::npos) << created.body;
  const std::string idKey = "\"id\" : \"";
  const size_t idAt = created.body.find(idKey);
  ASSERT_NE(idAt, std::string::npos) << created.body;
  const std::string patient = created.body.substr(idAt + idKey.size(), 40);
  ASSERT_EQ(patient.size(), 40u) << created.body;
  EXPECT_TRUE(LoggedWarning({"POST /rest/json/ris/db/patients by clerk", "saved on this server only"}));
  TAnswer resent = create();
  EXPECT_EQ(resent.status, 409) << resent.body;
  EXPECT_NE(resent.body.find("Patient ID \\\"KEPT-1\\\""), std::string::npos) << resent.body;
  EXPECT_EQ(resent.body.find("\"note\""), std::string::npos) << resent.body;
  EXPECT_EQ(Count("select id from patients where dcm100020 = :0", "KEPT-1"), 1u);
  EXPECT_EQ(Count("select id from patientidmap where dicomhl7patientid = :0", "KEPT-1"), 1u);

  // The order page's save: its saved message with the note, and the details page to go on to.
  const std::string details = "/ris/imgserreq/details?SERVERPATID=" + patient;
  TAnswer saved = Curl(CookieArg() + "--data-urlencode SERVERPATID=" + patient +
                       " --data-urlencode 00402004=03.04.2024 " + ShellQuote(base + "ris/imgserreq/insert"));
  EXPECT_EQ(saved.status, 200) << saved.body;
  const size_t noteAt = saved.body.find(HtmlEscape(KeptWriteNote));
  EXPECT_NE(noteAt, std::string::npos) << saved.body;
  EXPECT_EQ(saved.body.find(HtmlEscape(KeptWriteNote), noteAt + 1), std::string::npos) << "the note once";
  EXPECT_NE(saved.body.find("The change was saved."), std::string::npos) << saved.body;
  EXPECT_NE(saved.body.find("href=\"" + HtmlEscape(details) + "\""), std::string::npos) << saved.body;
  auto orders = DB().SelectDatasets("select id, dcm080050 from imagservrequ where serverpatid = :0", {patient}, 10);
  ASSERT_EQ(orders->Count(), 1u);
  const std::string order = RowFieldText(orders->GetItem(0), "id");

  // Its delete: the same answer, and the order is gone here.
  TAnswer deleted = webtest::GetWithCookie(base,
                                           "ris/imgserreq/realdel?id=" + order + "&00080050=" +
                                               RowFieldText(orders->GetItem(0), "dcm080050") +
                                               "&SERVERPATID=" + patient,
                                           cookie);
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_NE(deleted.body.find(HtmlEscape(KeptWriteNote)), std::string::npos) << deleted.body;
  EXPECT_NE(deleted.body.find("href=\"" + HtmlEscape(details) + "\""), std::string::npos) << deleted.body;
  EXPECT_EQ(Count("select id from imagservrequ where serverpatid = :0", patient), 0u);
}

}  // namespace
}  // namespace vexo
