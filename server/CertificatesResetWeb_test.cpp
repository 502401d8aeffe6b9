// The certificates manager and the factory reset page of the running server: a
// certificate made in the page serves the TLS web instance that names it once the
// page's restart ran (openssl s_client as the peer); a confirmed factory reset
// empties the archive (findscu as the peer) and keeps or drops the users.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/Settings.h"
#include "db/DBInterface.h"
#include "db/RowRecord.h"
#include "server/Daemon.h"
#include "server/Server.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/server/WebTestServer.h"
#include "testkit/web/CurlAnswer.h"
#include "web/HttpUtils.h"

namespace vexo {
namespace {

using testkit::ShellQuote;
using webtest::TAnswer;

const char* const kResetCt = "/usr/lib/python3/dist-packages/pydicom/data/test_files/CT_small.dcm";

// The primary certificate directory in a folder of the test's own for its lifetime.
struct TOwnCertificateDir {
  // Declared before dir, whose initializer uses it; members are initialized in declaration order.
  testkit::TTempDir folder;
  std::string dir = folder / "certs/";
  TOwnCertificateDir() { SetConfigCertsDir(dir); }
  // The destructor body runs before folder is destroyed, so the setting no longer names the
  // directory by the time its owner object goes.
  ~TOwnCertificateDir() { SetConfigCertsDir(""); }
};

// Posts a form with curl: --data-urlencode makes the request a POST and encodes what follows the
// first "=", so values may hold spaces or "&". ShellQuote then keeps the shell from splitting or
// expanding the argument.
TAnswer PostForm(const std::string& url, const std::string& cookie,
                 const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string args = "-H " + ShellQuote("Cookie: vexoserverid=" + cookie);
  for (const auto& [name, value] : fields) args += " --data-urlencode " + ShellQuote(name + "=" + value);
  return webtest::Curl(args + " " + ShellQuote(url));
}

// The number of web listeners of the running server, 0 while none runs.
size_t WebListeners(servertest::TWebTestServer& server) {
  // Both the thread and its server may be absent, as while a restart is under way, so callers can
  // poll this without checking first.
  TServer* running = server.thread ? server.thread->Server() : nullptr;
  return running ? running->WebServers().size() : 0;
}

// Follows one certificate from the form to the wire: the configuration names its files in advance,
// the page creates them, and the restart lets the skipped TLS listener come up and present them to
// openssl.
TEST(CertificatesWeb, CertificateMadeInThePageServesTheTlsInstanceAfterRestart) {
  VEXO_REQUIRE_TOOL("curl", "openssl");
  // Declared before server, so it is destroyed after it and the directory setting holds for the
  // server's whole life.
  TOwnCertificateDir certs;
  servertest::TWebTestServer server("certsweb", false, "", false);
  // A second web instance on TLS whose files do not exist yet: start-up skips it.
  std::string config = testkit::ReadFile(server.cfg);
  // Replacing zero characters inserts the element just before the closing tag; if the tag were
  // missing, find would return npos and replace would throw. Port 0 lets the system pick a free
  // port, which BoundPort reports later.
  config.replace(config.find("  </Web>"), 0,
                 "    <Server1 Bind=\"127.0.0.1\" Port=\"0\" SSLEngine=\"TRUE\" SSLCertificateFile=\"made.cert\" "
                 "SSLCertificateKeyFile=\"made.key\"/>\n");
  testkit::WriteFile(server.cfg, config);
  ASSERT_TRUE(server.Start());
  // Just the plain listener runs, which gives the later wait for two listeners its meaning.
  EXPECT_EQ(WebListeners(server), 1u);
  dbtest::AddPersonAccount(server.DB(), "boss", {"web_access", "admin_isadmin"});
  const std::string cookie = webtest::LoginCookie(server.base, "boss");

  TAnswer made = PostForm(server.base + "admin/tools/ceritficates/createselfsigned", cookie,
                          {{"commonName", "tls.vexo.test"}, {"organizationName", "Vexo"}, {"certName", "made"}});
  ASSERT_EQ(made.status, 303) << made.body;
  EXPECT_EQ(made.Header("location"),
            "/admin/tools/ceritficates?message=" + UrlEncode("Success - Created self signed ceritificate \"made\"") +
                "&r=t&u=t&p=c");
  // certName "made" has to yield made.cert in the test's own directory, the file name the TLS
  // instance was configured with.
  auto text = testkit::RunCommand("openssl x509 -noout -text -in " + ShellQuote(certs.dir + "made.cert") + " 2>&1");
  EXPECT_NE(text.output.find("CN = tls.vexo.test"), std::string::npos) << text.output;
  EXPECT_NE(text.output.find("Public-Key: (4096 bit)"), std::string::npos);

  // Opens the page the redirect points to. The base already ends in a slash, so substr(1) drops
  // the one that starts the location.
  TAnswer list = webtest::GetWithCookie(server.base, made.Header("location").substr(1), cookie);
  ASSERT_NE(list.body.find("href=\"/admin/tools/ceritficates/restart\""), std::string::npos) << list.body;
  const int reloads = servertest::ReloadCount();
  TAnswer restart = webtest::GetWithCookie(server.base, "admin/tools/ceritficates/restart", cookie);
  EXPECT_EQ(restart.Header("location"), "/admin/tools/ceritficates?message=Performing%20restart...");
  // Waits for the listener count as well as the reload, since the TLS instance is what the next
  // lines connect to.
  ASSERT_TRUE(testkit::WaitUntil([&] { return servertest::ReloadCount() > reloads && WebListeners(server) == 2; }));

  // Index 1 is the added Server1 instance, after the plain one that was alone at first.
  const int port = server.thread->Server()->WebServers()[1]->BoundPort();
  // Reading from /dev/null gives s_client end of input, so it quits after the handshake instead of
  // waiting for typed data.
  auto peer = testkit::RunCommand("openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                                  " </dev/null 2>&1");
  // The subject carries the organization and common name typed into the form, so this is the new
  // certificate and not some other one.
  EXPECT_NE(peer.output.find("subject=O = Vexo, CN = tls.vexo.test"), std::string::npos) << peer.output;
}

class FactoryResetWebTest : public ::testing::Test {
 protected:
  // Prepares the two DICOM peers and two accounts. A failed ASSERT here keeps gtest from running
  // the test body, so the test can rely on a started server.
  void SetUp() override {
    VEXO_REQUIRE_TOOL("curl", "storescu", "findscu");
    VEXO_REQUIRE_DATA(kResetCt);
    ASSERT_TRUE(server.Start());
    RegisterDicomNode(server.DB(), "STORESCU", "127.0.0.1");
    RegisterDicomNode(server.DB(), "FINDSCU", "127.0.0.1");
    dbtest::AddPersonAccount(server.DB(), "boss", {"web_access", "admin_isadmin"});
    dbtest::AddPersonAccount(server.DB(), "clerk", {"web_access"});
  }
  // How many studies findscu finds.
  size_t FindStudies() {
    // A new directory per call, so response files of an earlier query are not counted again.
    testkit::TTempDir out;
    // -X writes the responses to files in the -od directory. The StudyInstanceUID key has no
    // value, which in DICOM matches any study, so the number of files is the number of studies.
    auto find = testkit::RunCommand("TCP_NODELAY=1 findscu -S -aet FINDSCU -aec VEXO -X -od " + ShellQuote(out.Path()) +
                                    " -k QueryRetrieveLevel=STUDY -k StudyInstanceUID 127.0.0.1 " +
                                    std::to_string(server.DicomPort()) + " 2>&1");
    EXPECT_EQ(find.exitCode, 0) << find.output;
    size_t answers = 0;
    for (const auto& e : std::filesystem::directory_iterator(out.Path()))
      if (e.path().filename().string().rfind("rsp", 0) == 0) ++answers;
    return answers;
  }
  TAnswer Reset(const std::string& cookie, const std::string& confirm, const std::string& deleteUsers) {
    // Takes the current address at the time of the call, because the resets restart the server
    // between uses.
    return PostForm(server.CurrentBase() + "admin/tools/factoryreset/realfactoryreset", cookie,
                    {{"fr_confirm", confirm}, {"fr_deluser", deleteUsers}});
  }
  // Posts a confirmed reset and waits until the server is active again.
  void ResetAndWait(const std::string& deleteUsers) {
    const std::string cookie = webtest::LoginCookie(server.CurrentBase(), "boss");
    // Taken before the post, so that even a very quick restart raises the count above it.
    const int reloads = servertest::ReloadCount();
    TAnswer reset = Reset(cookie, "YES", deleteUsers);
    EXPECT_EQ(reset.Header("location"), "/admin/tools/factoryreset?message=Performing%20factory%20reset...");
    // Both conditions are needed: the count proves that a restart happened, the non-empty base
    // that the server can be reached again. ASSERT_TRUE requires a void function, hence no return
    // value.
    ASSERT_TRUE(testkit::WaitUntil([&] { return servertest::ReloadCount() > reloads && !server.CurrentBase().empty(); }));
  }
  std::vector<std::string> Logins() {
    // Sorted by the database, so the result can be compared with a fixed list.
    auto rows = server.DB().SelectDatasets("select loginname from USERS order by loginname", {}, 100);
    std::vector<std::string> names;
    for (size_t i = 0; i < rows->Count(); ++i) names.push_back(RowFieldText(rows->GetItem(i), "loginname"));
    return names;
  }

  // Constructed with the fixture but started in SetUp, where a failure can be reported as an
  // assertion.
  servertest::TWebTestServer server{"factoryreset"};
};

TEST_F(FactoryResetWebTest, ConfirmedResetEmptiesTheArchiveAndKeepsOrDropsTheUsers) {
  auto store = server.StoreWithStorescu(" " + ShellQuote(kResetCt));
  ASSERT_EQ(store.exitCode, 0) << store.output;
  // One study must be found first, or the zero after the reset would prove nothing.
  ASSERT_EQ(FindStudies(), 1u);

  // Anything but exactly "YES" is refused and requests nothing.
  const std::string cookie = webtest::LoginCookie(server.base, "boss");
  const int reloads = servertest::ReloadCount();
  // One value differs in case and one by a trailing space, so the confirmation must be compared
  // without folding or trimming.
  for (const char* confirm : {"yes", "YES "}) {
    TAnswer refused = Reset(cookie, confirm, "true");
    EXPECT_EQ(refused.status, 303);
    ASSERT_EQ(refused.Header("location"), "/admin/tools/factoryreset?error=Error%3A%20No%20confirmation%20given.")
        << confirm;
    // Loads the redirect target to see that the encoded text, with %3A for the colon, is shown
    // decoded in the error box.
    EXPECT_NE(webtest::GetWithCookie(server.base, refused.Header("location").substr(1), cookie)
                  .body.find("<div class=\"error\">Error: No confirmation given.</div>"),
              std::string::npos);
  }
  EXPECT_EQ(FindStudies(), 1u);
  EXPECT_EQ(servertest::ReloadCount(), reloads);

  // Keeping the users' data: no study is left, the accounts stay and are listed.
  ResetAndWait("false");
  EXPECT_EQ(FindStudies(), 0u);
  // Asks the database directly as well, since an empty query answer alone would not show that the
  // patient rows are gone.
  EXPECT_EQ(server.DB().SelectDatasets("select count(*) from PATIENTS", {}, 1)->GetItem(0).GetItem(0).GetAsInteger(), 0);
  // The two DICOM nodes registered in SetUp are rows in USERS too, so they belong in the list; the
  // order is that of the query.
  const std::vector<std::string> all{"admin", "boss", "clerk", "node-FINDSCU-127.0.0.1", "node-STORESCU-127.0.0.1"};
  EXPECT_EQ(Logins(), all);
  const std::string base = server.CurrentBase();
  TAnswer users = webtest::GetWithCookie(base, "admin/users", webtest::LoginCookie(base, "boss"));
  EXPECT_EQ(users.status, 200);
  // The angle brackets demand the login as the complete text of an element, so a longer name
  // containing it does not count.
  for (const char* login : {">boss<", ">clerk<"}) EXPECT_NE(users.body.find(login), std::string::npos) << login;

  // Deleting it too: only the administrator is left, and logs in.
  ResetAndWait("true");
  // The node accounts go along with boss and clerk.
  EXPECT_EQ(Logins(), std::vector<std::string>{"admin"});
  const std::string last = server.CurrentBase();
  // Read after the second reset, so the password is the one in the file at that point.
  std::string password = testkit::ReadFile(TServer::AdminPasswordFile());
  // Cuts off the six bytes "admin\n" and the final newline: for "admin\nabc\n", ten bytes long,
  // substr(6, 3) gives "abc".
  password = password.substr(6, password.size() - 7);  // "admin\n<password>\n"
  TAnswer login = webtest::Curl("--data-urlencode loginname=admin --data-urlencode passwd=" + ShellQuote(password) + " " +
                                ShellQuote(last + "login/verify"));
  EXPECT_EQ(login.status, 303);
  // A successful login yields a 40-character session id; the check on boss below relies on the
  // same length.
  ASSERT_EQ(login.Cookie("vexoserverid").size(), 40u);
  EXPECT_EQ(webtest::GetWithCookie(last, "admin/tools/factoryreset", login.Cookie("vexoserverid")).status, 200);
  // The password that worked for boss before the reset must no longer produce a session id of that
  // length.
  EXPECT_NE(webtest::Curl("--data-urlencode loginname=boss --data-urlencode passwd=pw-boss " +
                          ShellQuote(last + "login/verify"))
                .Cookie("vexoserverid")
                .size(),
            40u)
      << "boss is gone";
}

}  // namespace
}  // namespace vexo
