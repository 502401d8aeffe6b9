#pragma once
// A web instance on 127.0.0.1 over a fresh database and a disk store of its own,
// with the REST tree mounted, for the tests of the REST services: accounts with
// the rights (and PACS access rules) a test names log in through rest/json/login,
// and curl (the independent client) sends the requests with the session cookie.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "base/StorageControler.h"
#include "session/SessionCache.h"
#include "storage/DiskFileStore.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/storage/DiskStore.h"
#include "testkit/web/CurlAnswer.h"
#include "testkit/web/WebTestSupport.h"
#include "testkit/web/LoopbackWebServer.h"
#include "web/WebServer.h"
#include "web/rest/RESTHtmlObject.h"

namespace vexo::resttest {

using testkit::ShellQuote;
using webtest::Curl;
using webtest::TAnswer;

// The body of a PUT made of a GET answer: its "dataset", in the branch's form.
inline std::string PutBodyOf(const std::string& answer, bool inXML) {
  if (!inXML) return nlohmann::json{{"dataset", nlohmann::json::parse(answer).at("rsp").at("dataset")}}.dump();
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_string(answer.c_str())) << answer;
  std::ostringstream out;
  doc.child("rsp").child("dataset").print(out, "", pugi::format_raw);
  return out.str();
}

// The first value of "name" : "<value>" in a JSON answer, or "".
inline std::string JsonText(const std::string& body, const std::string& name) {
  const std::string key = "\"" + name + "\" : \"";
  size_t at = body.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return body.substr(at, body.find('"', at) - at);
}

// The languages "en" (no translations) and "de" (the web tests' catalogue, with
// "Patient ID" as "Patienten-ID" besides), loaded once into the process's
// translator, which keeps both.
inline void LoadRESTTestLanguages() {
  static const bool loaded = [] {
    const std::string de = webtest::TestLanguage();
    Translator().SetTranslation("Patient ID", "Patienten-ID", de);
    static testkit::TTempDir dir;
    std::filesystem::create_directories(dir / "en");
    testkit::WriteFile(dir / "en/en.po",
                       "msgid \"\"\nmsgstr \"\"\n\"Content-Type: text/plain; charset=UTF-8\\n\"\n\n");
    Translator().SetDirectory(dir.Path());
    Translator().LoadLanguages();
    return true;
  }();
  (void)loaded;
}

// The failure code of a failure answer in JSON, as text; "" for another answer.
inline std::string FailureCode(const TAnswer& a) {
  size_t at = a.body.find("\"code\" : ");
  return at == std::string::npos ? "" : a.body.substr(at + 9, a.body.find_first_of(" }", at + 9) - at - 9);
}

using storagetest::AddDiskStore;

class TRESTServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    VEXO_REQUIRE_TOOL("curl");
    LoadRESTTestLanguages();
    db = OpenDatabase();
    AddDiskStore(storage, storeDir / "store");
    RegisterRESTFamily(sessions);
    AccessLog().SetDatabase(db.get());
    base = webtest::StartLoopbackWebServer(server, db.get(), data.Path(), &sessions, &storage);
    ASSERT_FALSE(base.empty());
  }
  // The database the server uses, opened on fresh (a fixture may give it other peers).
  virtual std::unique_ptr<TDBInterface> OpenDatabase() { return dbtest::OpenFacade(fresh.path); }
  void TearDown() override {
    server.StopServer();
    AccessLog().SetDatabase(nullptr);
    WebPageFamilies().Unregister("rest");
  }

  // A web user with the rights and PACS access rules (SQL conditions) of a role of
  // its own; its account's row id. Its password is "pw-" + login.
  std::string AddWebUser(const std::string& login, std::vector<std::string> rights,
                         const std::vector<std::string>& accessRules = {}) {
    rights.push_back("web_access");
    TUserAccount a;
    a.LoginName = login;
    a.Password = "pw-" + login;
    a.AETitle = "AE" + login;
    a.RoleID = dbtest::InsertRole(*db, "role-" + login, rights);
    a.UserType = "CommonUser";
    a.DicomAuthType = datNone;
    std::string id;
    EXPECT_TRUE(db->AddUser(a, &id));
    for (const auto& rule : accessRules) {
      std::string ruleID = dbtest::InsertRow(*db, "PACSACCESSRULES", {{"name", "r-" + login}, {"rule", rule}});
      dbtest::InsertRow(*db, "RELROLESPACSACCESSRULES", {{"roleid", a.RoleID}, {"pacsaccessruleid", ruleID}});
    }
    return id;
  }
  // Logs the user in through rest/json/login; the session id (the cookie value).
  std::string LogInAs(const std::string& login) {
    TAnswer answer = Curl("-G --data-urlencode " + ShellQuote("loginname=" + login) + " --data-urlencode " +
                          ShellQuote("passwd=pw-" + login) + " " + ShellQuote(base + "rest/json/login"));
    const std::string id = JsonText(answer.body, "vexoserverid");
    EXPECT_EQ(id.size(), 40u) << answer.body;
    return id;
  }
  std::string LogIn(const std::string& login, std::vector<std::string> rights,
                    const std::vector<std::string>& accessRules = {}) {
    AddWebUser(login, std::move(rights), accessRules);
    return LogInAs(login);
  }
  // A user setting (module "viewer" and name "anno.common.pos.tl.0" make the key
  // "viewer.anno.common.pos.tl.0"), read by the user's next login.
  void AddUserSetting(const std::string& userID, const std::string& module, const std::string& name,
                      const std::string& value) {
    dbtest::InsertRow(*db, "USERSETTINGS", {{"userid", userID}, {"module", module}, {"name", name}, {"setting", value}});
  }

  static std::string CookieArg(const std::string& session) {
    return "-H " + ShellQuote("Cookie: vexoserverid=" + session) + " ";
  }
  TAnswer Get(const std::string& path, const std::string& session) {
    return Curl(CookieArg(session) + ShellQuote(base + path));
  }
  // The file as the body of method, with the Content-Type given (none when empty).
  TAnswer Send(const std::string& method, const std::string& path, const std::string& session,
               const std::string& file, const std::string& contentType = "application/dicom") {
    return Curl(CookieArg(session) + "-X " + method + " --data-binary @" + ShellQuote(file) + " -H " +
                ShellQuote("Content-Type: " + contentType) + " " + ShellQuote(base + path));
  }

  dbtest::TFreshDatabase fresh;
  std::unique_ptr<TDBInterface> db;
  testkit::TTempDir data, storeDir, work;
  TStorageControler storage;
  TNewSessionCache sessions;
  TWebServer server;
  std::string base;
};

}  // namespace vexo::resttest
