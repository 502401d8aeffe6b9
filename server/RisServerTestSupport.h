#pragma once
// A running server for the RIS tests of this folder: a fresh data folder, database
// and store, a DICOM and a web listener on loopback (and whatever extra
// configuration the test adds), started on its own thread and stopped when the
// object goes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "server/Daemon.h"
#include "server/Server.h"
#include "testkit/TestKit.h"
#include "web/WebServer.h"

namespace vexo::servertest {

class TRisTestServer {
 public:
  // extraConfig goes into CONFIG after the web listener (e.g. an HL7 listener).
  explicit TRisTestServer(const std::string& extraConfig = "") {
    ::mkdir((dir / "data").c_str(), 0700);
    ::mkdir((dir / "storage").c_str(), 0700);
    cfg = dir / "ris.cfg";
    testkit::WriteFile(cfg, "<?xml version=\"1.0\"?>\n<CONFIG DataDir=\"" + dir / "data" +
                                "\">\n  <DB Host=\"\" Database=\"" + dir / "data/ris.fdb" +
                                "\"/>\n  <Storage><File Path=\"" + dir / "storage" +
                                "\"/></Storage>\n  <Dicom AETitle=\"VEXO\">\n    <Server0 Bind=\"127.0.0.1\" "
                                "Port=\"0\"/>\n  </Dicom>\n  <Web>\n    <Server0 Bind=\"127.0.0.1\" Port=\"0\"/>\n"
                                "  </Web>\n" +
                                extraConfig + "</CONFIG>\n");
  }
  ~TRisTestServer() {
    if (!thread) return;
    thread->Terminate();
    thread->WaitFor();
  }
  // Starts the server; false (with the failure reported) when it did not come up.
  bool Start() {
    thread = std::make_unique<TVEXOThread>(std::vector<std::string>{cfg});
    thread->SetPollInterval(20);
    thread->Start();
    const bool up = testkit::WaitUntil([&] { return thread->Activated(); }) && !thread->Failed();
    EXPECT_TRUE(up) << "the server did not start";
    if (up)
      base = "http://127.0.0.1:" + std::to_string(thread->Server()->WebServers()[0]->BoundPort()) + "/";
    return up;
  }
  TDBInterface& DB() { return *thread->Server()->DB(); }

  testkit::TTempDir dir;
  std::string cfg;
  std::unique_ptr<TVEXOThread> thread;
  std::string base;  // the web listener's URL
};

}  // namespace vexo::servertest
