#pragma once
// A web instance for page tests: loopback, a free port, the test's database, data
// folder, session cache and (optionally) storage.
#include <gtest/gtest.h>

#include <string>

#include "web/WebServer.h"

namespace vexo::webtest {

// Starts the server; the base URL ("http://127.0.0.1:<port>/"), or "" when it did
// not start (the failure is reported).
inline std::string StartLoopbackWebServer(TWebServer& server, TDBInterface* db, const std::string& dataDir,
                                          TNewSessionCache* sessions, TStorageControler* storage = nullptr) {
  server.SetBind("127.0.0.1");
  server.SetPort("0");
  server.SetDB(db);
  server.SetDataDir(dataDir);
  server.SetSessionCache(sessions);
  if (storage != nullptr) server.SetStorageControler(storage);
  const bool started = server.StartServer();
  EXPECT_TRUE(started) << server.LastError();
  return started ? "http://127.0.0.1:" + std::to_string(server.BoundPort()) + "/" : "";
}

}  // namespace vexo::webtest
