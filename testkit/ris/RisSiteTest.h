#pragma once
// Test-only: the site of a RIS page test: the page site (fresh database, data folder,
// session cache, loopback web server) with the RIS page family mounted, accounts
// that log in with the user's date format, and requests as curl sends them.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "db/AccessLog.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/web/CurlAnswer.h"
#include "testkit/web/PageSiteTest.h"
#include "web/ris/RISRootHtmlObject.h"

namespace vexo::rissite {

using TPostFields = std::vector<std::pair<std::string, std::string>>;

class TRisSiteTest : public webtest::TPageSiteTest {
 protected:
  // Opens the site with the RIS family mounted; base stays empty when the server did not start.
  void OpenRisSite() {
    OpenSite();
    RegisterRISFamily();
    StartSite();
  }
  void CloseRisSite() {
    server.StopServer();
    WebPageFamilies().Unregister("ris");
    for (const char* page : {"rispat", "visit", "servepis", "imgserreq", "reqpro", "schproste", "physappo", "mpps",
                             "mwlcal", "visitcal"})
      RisPages().Unregister(page);
    AccessLog().SetDatabase(nullptr);
  }
  // A person account with the rights and settings (dates typed "dd.mm.yyyy"), logged
  // in; its session cookie.
  std::string LoginAccount(const std::string& login, const std::vector<std::string>& rights,
                           std::vector<std::pair<std::string, std::string>> settings = {}) {
    settings.push_back({"global.dateformat", "dd.mm.yyyy"});
    settings.push_back({"global.dateseparator", "."});
    dbtest::AddPersonAccount(*db, login, rights, settings);
    return webtest::LoginCookie(base, login);
  }
  webtest::TAnswer GetAs(const std::string& cookie, const std::string& path) {
    return webtest::GetWithCookie(base, path, cookie);
  }
  // A form post of the fields, each URL-encoded.
  webtest::TAnswer PostAs(const std::string& cookie, const std::string& path, const TPostFields& fields) {
    std::string args = "-H " + testkit::ShellQuote("Cookie: vexoserverid=" + cookie);
    for (const auto& [name, value] : fields) args += " --data-urlencode " + testkit::ShellQuote(name + "=" + value);
    return webtest::Curl(args + " " + testkit::ShellQuote(base + path));
  }
};

}  // namespace vexo::rissite
