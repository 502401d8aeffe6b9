#pragma once
// Test-only: the site of a page test: a fresh database behind the access log, a data
// folder with the default layout, a session cache and a loopback web server. The
// fixture registers its page families between OpenSite and StartSite.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "session/SessionCache.h"
#include "testkit/TestKit.h"
#include "testkit/db/FacadeTestSupport.h"
#include "testkit/web/LoopbackWebServer.h"
#include "web/WebServer.h"

namespace vexo::webtest {

class TPageSiteTest : public ::testing::Test {
 protected:
  // Opens the database, points the access log at it and lays out the data folder.
  void OpenSite() {
    db = dbtest::OpenFacade(fresh.path);
    AccessLog().SetDatabase(db.get());
    std::filesystem::create_directories(data / "web/layouts/default");
  }
  // Starts the web server; base is its URL, or "" when it did not start.
  void StartSite() { base = StartLoopbackWebServer(server, db.get(), data.Path(), &sessions); }

  dbtest::TFreshDatabase fresh;
  std::unique_ptr<TDBInterface> db;
  testkit::TTempDir data;
  TNewSessionCache sessions;
  TWebServer server;
  std::string base;
};

}  // namespace vexo::webtest
