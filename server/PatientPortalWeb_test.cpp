// Patient invitation and portal of the running server, end to end: an inviter
// invites a patient with curl, the invitation mail reaches a local SMTP server
// (aiosmtpd), the patient logs in in Debian's Chromium with the mailed access data
// and uploads a file through the upload widget, and findscu finds the object under
// the invited patient's id.
#include <gtest/gtest.h>

#include <regex>

#include "db/DBInterface.h"
#include "server/Daemon.h"
#include "server/Server.h"
#include "testkit/server/WebTestServer.h"
#include "base/StrUtils.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/net/SmtpSink.h"
#include "testkit/web/BrowserReport.h"
#include "testkit/web/CurlAnswer.h"
#include "web/WebServer.h"
#include "dicomctl/DicomControl.h"

namespace vexo {
namespace {

using testkit::ShellQuote;
using testkit::WaitUntil;

const char* const kPortalCtSmall = "/usr/lib/python3/dist-packages/pydicom/data/test_files/CT_small.dcm";

TEST(PatientPortalWebTest, AnInvitedPatientLogsInFromTheMailAndUploadsInChromium) {
  const std::string browserDir = testkit::SourceDir() + "/testkit/web/browser";
  VEXO_REQUIRE_TOOL("node", "chromium", "findscu", "curl");
  VEXO_REQUIRE_DATA(browserDir + "/node_modules/playwright-core", kPortalCtSmall,
                    "/usr/share/javascript/jquery-file-upload/jquery.fileupload.js");
  testing::TSmtpSink sink("plain");
  servertest::TWebTestServer server(
      "portal", true,
      "  <SMTP Server=\"127.0.0.1:" + sink.Port() + "\" MailFrom=\"pacs@example.org\" OnError=\"false\"/>\n");
  ASSERT_TRUE(server.Start());
  TDBInterface& db = server.DB();
  const std::string dicomPort = std::to_string(server.DicomPort());
  const std::string& base = server.base;
  RegisterDicomNode(db, "FINDSCU", "127.0.0.1");
  dbtest::AddPersonAccount(db, "inviter", {"web_access", "web_patinvite"});
  const std::string physician = dbtest::InsertRow(db, "USERS", {{"usertype", "Physician"}, {"realname", "Welby^Marcus"}});

  // The inviter saves the invitation, opens its e-mail form and sends it.
  const std::string cookie = webtest::LoginCookie(base, "inviter");
  const std::string session = "-H " + ShellQuote("Cookie: vexoserverid=" + cookie) + " ";
  std::string fields;
  for (const char* f : {"name.fn:1=Roe", "name.gn:1=Jane", "email=jane@example.org", "sex=F"})
    fields += "--data-urlencode " + ShellQuote(f) + " ";
  webtest::TAnswer saved = webtest::Curl(session + fields + "--data-urlencode " + ShellQuote("physician=" + physician) +
                                         " " + ShellQuote(base + "patientmanage/insert"));
  ASSERT_EQ(saved.status, 303) << saved.body;
  const std::string emailPath = saved.Header("location").substr(1);
  webtest::TAnswer form = webtest::GetWithCookie(base, emailPath, cookie);
  ASSERT_EQ(form.status, 200) << form.body;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(form.body, m, std::regex("<textarea[^>]*>([^<]*)</textarea>"))) << form.body;
  // The textarea's text as a browser posts it: the HTML entities read back.
  std::string message = m[1].str();
  for (const auto& [entity, c] : {std::pair<std::string, std::string>{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""},
                                  {"&#39;", "'"}, {"&amp;", "&"}})
    for (size_t at = message.find(entity); at != std::string::npos; at = message.find(entity, at + 1))
      message.replace(at, entity.size(), c);
  const std::string id = emailPath.substr(emailPath.find("id=") + 3);
  webtest::TAnswer sent = webtest::Curl(
      session + "--data-urlencode " + ShellQuote("id=" + id) + " --data-urlencode from=pacs@example.org " +
      "--data-urlencode to=jane@example.org --data-urlencode " + ShellQuote("subject=Invitation") +
      " --data-urlencode " + ShellQuote("message=" + message) + " " + ShellQuote(base + "patientmanage/sendemail"));
  ASSERT_EQ(sent.status, 303);
  EXPECT_NE(sent.Header("location").find("message=Successfully%20send%20email."), std::string::npos)
      << sent.Header("location");
  auto mail = sink.NextMail();
  EXPECT_NE(mail["body"].find("Dear Ms. "), std::string::npos) << mail["body"];
  ASSERT_TRUE(std::regex_search(mail["body"], m, std::regex(R"(Login name:\s*(\S+))")));
  const std::string login = m[1].str();
  EXPECT_EQ(login, "RoeJane");
  ASSERT_TRUE(std::regex_search(mail["body"], m, std::regex(R"(Password:\s*(\S+))")));
  const std::string password = m[1].str();

  // The patient in Chromium: login with the mailed data, upload through the widget.
  auto run = testkit::RunCommand("cd " + ShellQuote(browserDir) + " && timeout 180 node upload-check.mjs " +
                                 ShellQuote(base) + " " + ShellQuote(login) + " " + ShellQuote(password) + " " +
                                 ShellQuote(kPortalCtSmall) + " 2>&1");
  ASSERT_EQ(run.exitCode, 0) << run.output;
  auto seen = webtest::ReportLines(run.output);
  EXPECT_EQ(seen["landing"], "/patientaccess");
  EXPECT_EQ(seen["widget"], "function");
  EXPECT_EQ(seen["files"], "CT_small.dcm");
  EXPECT_EQ(seen["progress"], "100%");
  EXPECT_EQ(seen["studies"], "1");
  EXPECT_EQ(seen["failed"], "") << run.output;
  EXPECT_EQ(seen["errors"], "") << run.output;

  // findscu finds the study under the invited patient's id and issuer.
  auto invitation = db.GetDatasetByID("patientinvitation", id);
  ASSERT_TRUE(invitation);
  EXPECT_EQ(invitation->FieldByName("status")->GetAsString(), "UploadedData");
  TArrayOfPatientID ids;
  db.GetPatientIDsOfServerPatID(ids, invitation->FieldByName("serverpatid")->GetAsString());
  ASSERT_FALSE(ids.empty());
  auto find = testkit::RunCommand(std::string("TCP_NODELAY=1 findscu -v -S -to 5 -aet FINDSCU -aec VEXO -k QueryRetrieveLevel=STUDY ") +
                                  "-k " + ShellQuote("PatientID=" + ids[0].PatientID) + " -k StudyInstanceUID= 127.0.0.1 " +
                                  dicomPort + " 2>&1");
  EXPECT_EQ(find.exitCode, 0) << find.output;
  EXPECT_NE(find.output.find("[1.3.6.1.4.1.5962.1.2.1.20040119072730.12322"), std::string::npos) << find.output;
}

}  // namespace
}  // namespace vexo
