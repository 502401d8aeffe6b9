// The web, REST and DICOMweb answers of the running server to hostile input, asked
// with curl: patients with LIKE's wildcard characters in their names stored with
// storescu, and the name searches of QIDO, the PACS page and the RIS patient search,
// where only "*" and "?" are wildcards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/StrUtils.h"
#include "db/DBInterface.h"
#include "db/Schema.h"
#include "server/Daemon.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/server/WebTestServer.h"
#include "testkit/web/CurlAnswer.h"
#include "session/SessionCache.h"
#include "base/Log.h"

namespace vexo {
namespace {

using testkit::ShellQuote;

const char* const kHostileCt = "/usr/lib/python3/dist-packages/pydicom/data/test_files/CT_small.dcm";

// The stored patients: name and Patient ID; one study each.
struct THostilePatient {
  const char* name;
  const char* pid;
};
const THostilePatient kHostilePatients[] = {
    {"%Pct^Eve", "HPCT1"},        {"Fifty%Off^Ann", "HPCT2"}, {"Fifty5Off^Bob", "HPCT3"},
    {"Under_Line^Cy", "HUND1"},   {"UnderXLine^Dan", "HUND2"}, {"' OR '1'='1", "HQUO1"},
};

class HostileInputWebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VEXO_REQUIRE_TOOL("storescu", "dcmodify", "curl");
    VEXO_REQUIRE_DATA(kHostileCt);
    ASSERT_TRUE(server.Start());
    db = &server.DB();
    RegisterDicomNode(*db, "STORESCU", "127.0.0.1");
    std::string files;
    int n = 0;
    for (const THostilePatient& p : kHostilePatients) {
      const std::string number = std::to_string(++n);
      const std::string file = server.dir / ("object" + number + ".dcm");
      const std::string uid = "1.2.826.0.1.3680043.2.1143.84." + number;
      auto modify = servertest::ModifiedCopy(kHostileCt, file,
                                             {{"0010,0010", p.name}, {"0010,0020", p.pid}, {"0020,000D", uid},
                                              {"0020,000E", uid + ".1"}, {"0008,0018", uid + ".1.1"}});
      ASSERT_EQ(modify.exitCode, 0) << modify.output;
      files += " " + ShellQuote(file);
    }
    auto store = server.StoreWithStorescu(files);
    ASSERT_EQ(store.exitCode, 0) << store.output;
    auto rows = db->SelectDatasets("select count(*) from PATIENTS", {}, 1);
    ASSERT_EQ(rows->GetItem(0).GetItem(0).GetAsInteger(), static_cast<int64_t>(std::size(kHostilePatients)));
  }

  // The Patient IDs of the stored patients that the text names, in the order above.
  static std::string FoundIDs(const std::string& text) {
    std::string found;
    for (const THostilePatient& p : kHostilePatients)
      if (text.find(p.pid) != std::string::npos) found += (found.empty() ? "" : " ") + std::string(p.pid);
    return found;
  }

  servertest::TWebTestServer server{"hostile", true};
  TDBInterface* db = nullptr;
};

// "%", "_" and LIKE's escape character match only themselves in QIDO's PatientName,
// the PACS page's name field and the RIS patient search; "*" and "?" stay wildcards.
TEST_F(HostileInputWebTest, PercentAndUnderscoreMatchLiterallyInNameSearches) {
  dbtest::AddPersonAccount(*db, "reader", {"web_access", "pacs_fullread", "ris_readfrom"},
                           {{"pacsaccept.terms", "true"},
                            {"pacs.searchfields.1", "00100010"},
                            {"pacs.result.1", "00100020"},
                            {"rispat.searchfields.1", "00100010"}});
  const std::string cookie = webtest::LoginCookie(server.base, "reader");
  ASSERT_NE(cookie, "<none>");

  struct Case {
    const char* query;  // URL-encoded
    const char* found;  // Patient IDs
  };
  // QIDO appends "*" to a name.
  const Case qido[] = {
      {"%25", "HPCT1"},
      {"*%25*", "HPCT1 HPCT2"},
      {"*_*", "HUND1"},
      {"Under_", "HUND1"},
      {"Fifty?Off", "HPCT2 HPCT3"},
      {"%25'%20OR%20'%25'%3D'", ""},
      {"'%20OR%20'1'%3D'1", "HQUO1"},
  };
  for (const Case& c : qido) {
    webtest::TAnswer a =
        webtest::GetWithCookie(server.base, std::string("rest/json/pacs/rs/studies?PatientName=") + c.query, cookie);
    EXPECT_EQ(a.status, 200) << c.query;
    EXPECT_EQ(FoundIDs(a.body), c.found) << "QIDO " << c.query << "\n" << a.body;
  }
  // The PACS page and the RIS search append "*" to each name part; the family name
  // may not start with a wildcard.
  const Case forms[] = {
      {"Fifty%25O?f", "HPCT2"},
      {"Under_Li?e", "HUND1"},
      {"Fifty?Off", "HPCT2 HPCT3"},
      {"%25'%20OR%20'%25'%3D'", ""},
  };
  for (const Case& c : forms) {
    const std::string found = c.found;
    const int patients = found.empty() ? 0 : static_cast<int>(Split(found, ' ').size());
    webtest::TAnswer pacs = webtest::GetWithCookie(server.base, std::string("pacs?00100010.fn:1=") + c.query, cookie);
    EXPECT_EQ(pacs.status, 200) << c.query;
    EXPECT_EQ(FoundIDs(pacs.body), c.found) << "PACS " << c.query << "\n" << pacs.body;
    EXPECT_NE(pacs.body.find("found for " + std::to_string(patients) + " patient(s)"), std::string::npos)
        << "PACS " << c.query << "\n" << pacs.body;
    webtest::TAnswer ris =
        webtest::GetWithCookie(server.base, std::string("ris/rispat/query?00100010.fn:1=") + c.query, cookie);
    EXPECT_EQ(ris.status, 200) << c.query;
    EXPECT_NE(ris.body.find(std::to_string(patients) + " patient(s) found"), std::string::npos)
        << "RIS " << c.query << "\n" << ris.body;
  }
}

// Identifiers longer than their columns find nothing, a count that is no number is
// refused with 400; no answer is a 5xx and none carries the database's error text.
TEST_F(HostileInputWebTest, OverLongIdentifiersFindNothingAndBadNumbersAre400) {
  dbtest::AddPersonAccount(*db, "boss", {"web_access", "admin_isadmin", "pacs_fullread"},
                           {{"pacsaccept.terms", "true"}, {"pacs.searchfields.1", "00100010"}});
  const std::string cookie = webtest::LoginCookie(server.base, "boss");
  ASSERT_NE(cookie, "<none>");
  const std::string longID(41, '7');
  struct Case {
    std::string path;
    int status;
    const char* contains;  // in the answer, "" for nothing to look for
  };
  const Case cases[] = {
      {"pacs?SERVERPATID=" + longID, 200, "found for 0 patient(s)"},
      {"rest/json/admin/db/users/" + longID, 404, ""},
      {"rest/json/pacs/db/patients/" + longID, 404, ""},
      {"rest/json/pacs/rs/studies?ModalitiesInStudy=" + std::string(17, 'M'), 200, ""},
      {"rest/json/pacs/rs/studies?ModalitiesInStudy=" + std::string(25, 'M'), 200, ""},
      // A pattern longer than the column that shorter names can still match.
      {"rest/json/pacs/rs/studies?PatientName=*" + std::string(67, 'A'), 200, ""},
      {"rest/json/admin/db/users/newest/abc", 400, "abc"},
      {"rest/json/pacs/db/patients/newest/abc", 400, "abc"},
      {"rest/json/admin/db/users/newest/1", 200, ""},
  };
  for (const Case& c : cases) {
    webtest::TAnswer a = webtest::GetWithCookie(server.base, c.path, cookie);
    EXPECT_EQ(a.status, c.status) << c.path << "\n" << a.body;
    if (*c.contains) { EXPECT_NE(a.body.find(c.contains), std::string::npos) << c.path << "\n" << a.body; }
    for (const char* leak : {"SQL", "truncation", "Exception", "Firebird"})
      EXPECT_EQ(a.body.find(leak), std::string::npos) << c.path << "\n" << a.body;
  }
}

// A session past its time-out is refused by the request that finds it, on pages, REST,
// DICOMweb and WADO alike, and it ends there. The cache's time-out is set to a
// moment, so that the session has expired by the next request.
TEST_F(HostileInputWebTest, ExpiredSessionIsRefusedByTheRequestThatFindsIt) {
  // One user per request: a user has one session, and a login finds the live one.
  const std::vector<std::string> users = {"early", "late0", "late1", "late2"};
  for (const std::string& user : users)
    dbtest::AddPersonAccount(*db, user, {"web_access", "pacs_fullread"}, {{"pacsaccept.terms", "true"}});
  const std::string wado =
      "pacs/wado?contentType=application/dicom&objectUID=1.2.826.0.1.3680043.2.1143.84.1.1.1";
  const std::string paths[] = {"pacs", "rest/json/pacs/rs/studies", wado};
  std::vector<int> anonymous;
  for (const std::string& path : paths) anonymous.push_back(webtest::Curl(ShellQuote(server.base + path)).status);
  // With the ordinary time-out every request is served.
  const std::string live = webtest::LoginCookie(server.base, "early");
  for (const std::string& path : paths)
    EXPECT_EQ(webtest::GetWithCookie(server.base, path, live).status, 200) << path;

  const TDateTime saved = SessionCache().GetTimeout();
  SessionCache().SetTimeout(1e-9);  // under a tenth of a millisecond
  for (size_t i = 0; i < std::size(paths); ++i) {
    SCOPED_TRACE(paths[i]);
    const std::string user = users[i + 1];
    const std::string cookie = webtest::LoginCookie(server.base, user);
    ASSERT_NE(cookie, "<none>");
    webtest::TAnswer late = webtest::GetWithCookie(server.base, paths[i], cookie);
    EXPECT_EQ(late.status, anonymous[i]) << late.body.substr(0, 400);
    EXPECT_EQ(late.body.find("HPCT1"), std::string::npos) << late.body.substr(0, 400);
    // The session ended: its row is marked invalid.
    auto rows = db->SelectDatasets(
        "select count(*) from SESSIONS s join USERS u on (u.id = s.userid) where u.loginname = :0 and s.valid = 'T'",
        {user}, 1);
    EXPECT_EQ(rows->GetItem(0).GetItem(0).GetAsInteger(), 0);
  }
  SessionCache().SetTimeout(saved);
}

// Small ones: the PACS page's sort list escapes its labels once, the answer to a login
// carries no empty header, and a 60 KiB Patient Name reaches the log cut and marked.
TEST_F(HostileInputWebTest, LabelsEscapedOnceNoEmptyHeaderAndLongLogValuesCut) {
  dbtest::AddPersonAccount(*db, "small", {"web_access", "pacs_fullread"}, {{"pacsaccept.terms", "true"}});
  webtest::TAnswer login = webtest::Curl("--data-urlencode loginname=small --data-urlencode passwd=pw-small " +
                                         ShellQuote(server.base + "login/verify"));
  EXPECT_EQ(login.status, 303);
  for (const auto& [name, value] : login.headers) EXPECT_FALSE(value.empty()) << "empty header " << name;
  const std::string cookie = login.Cookie("vexoserverid");
  webtest::TAnswer page = webtest::GetWithCookie(server.base, "pacs?00100010.fn:1=Fifty*", cookie);
  EXPECT_NE(page.body.find(">Patient&apos;s name<"), std::string::npos) << page.body;
  EXPECT_EQ(page.body.find("&amp;#39;"), std::string::npos) << page.body;
  EXPECT_EQ(page.body.find("&amp;apos;"), std::string::npos) << page.body;

  const std::string file = server.dir / "long.dcm";
  // Just under what an explicit VR length of 16 bits can carry.
  const std::string longName = "Long^" + std::string(60 * 1024, 'N');
  ASSERT_EQ(testkit::RunCommand("cp " + ShellQuote(kHostileCt) + " " + ShellQuote(file)).exitCode, 0);
  auto modify = testkit::RunCommand("dcmodify -nb -e '(0010,1002)' -i " + ShellQuote("(0010,0010)=" + longName) +
                                    " -i '(0010,0020)=HLONG1' -i '(0020,000D)=1.2.826.0.1.3680043.2.1143.84.99' " +
                                    "-i '(0020,000E)=1.2.826.0.1.3680043.2.1143.84.99.1' " +
                                    "-i '(0008,0018)=1.2.826.0.1.3680043.2.1143.84.99.1.1' " + ShellQuote(file) +
                                    " 2>&1");
  ASSERT_EQ(modify.exitCode, 0) << modify.output;
  auto store = testkit::RunCommand("TCP_NODELAY=1 storescu -to 20 -aet STORESCU -aec VEXO 127.0.0.1 " +
                                   std::to_string(server.DicomPort()) + " " + ShellQuote(file) + " 2>&1");
  ASSERT_EQ(store.exitCode, 0) << store.output;
  std::vector<std::string> lines;
  ServerLog().GetAllLogLines(lines);
  bool warned = false;
  std::string seen;  // the lines that name the value, shortened
  for (const std::string& line : lines) {
    if (line.find("NNNNNNNN") == std::string::npos) continue;
    seen += line.substr(0, 200) + "\n";
    EXPECT_LT(line.size(), 1000u) << line.substr(0, 300);
    if (line.find("Truncation") != std::string::npos) {
      warned = true;
      EXPECT_NE(line.find(" ... (cut, "), std::string::npos) << line.substr(0, 600);
    }
  }
  EXPECT_TRUE(warned) << "no warning about the long name in:\n" << seen;
}

// A wrong password costs one key derivation whether the name is known or not, so that
// the answer's time does not tell the names apart; the right password still logs in.
TEST_F(HostileInputWebTest, UnknownUserNamesCostTheSameKeyDerivation) {
  dbtest::AddPersonAccount(*db, "known", {"web_access"});
  struct Case {
    const char* login;
    const char* password;
    bool loggedIn;
  };
  const Case cases[] = {{"known", "wrong", false}, {"nobody-here", "wrong", false}, {"known", "pw-known", true}};
  for (const Case& c : cases) {
    const uint64_t before = PasswordDerivationCount();
    webtest::TAnswer a = webtest::Curl("--data-urlencode loginname=" + std::string(c.login) +
                                       " --data-urlencode passwd=" + c.password + " " +
                                       ShellQuote(server.base + "login/verify"));
    EXPECT_EQ(a.Cookie("vexoserverid").size() == 40, c.loggedIn) << c.login;
    EXPECT_EQ(PasswordDerivationCount() - before, 1u) << c.login << " " << c.password;
  }
}

}  // namespace
}  // namespace vexo
