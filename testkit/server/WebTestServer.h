#pragma once
// A running server for the web tests of this folder: a fresh data folder (laid out
// by the install script when asked), database and store, a web listener and
// optionally a DICOM listener on loopback, plus whatever configuration the test adds;
// started on its own thread and stopped when the object goes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/Log.h"
#include "dicomctl/DicomControl.h"
#include "server/Daemon.h"
#include "server/Server.h"
#include "testkit/TestKit.h"
#include "web/WebServer.h"

namespace vexo::servertest {

class TWebTestServer {
 public:
  // name: of the configuration and database files; installData: lay out the data
  // folder with scripts/install-data.sh; extraConfig goes into CONFIG after the web
  // listener; dicom: a DICOM listener.
  explicit TWebTestServer(const std::string& name, bool installData = false, const std::string& extraConfig = "",
                          bool dicom = true)
      : name_(name), installData_(installData) {
    ::mkdir((dir / "data").c_str(), 0700);
    ::mkdir((dir / "storage").c_str(), 0700);
    cfg = dir / (name_ + ".cfg");
    const std::string dicomConfig = dicom ? "  <Dicom AETitle=\"VEXO\">\n    <Server0 Bind=\"127.0.0.1\" "
                                               "Port=\"0\"/>\n  </Dicom>\n"
                                             : "";
    testkit::WriteFile(cfg, "<?xml version=\"1.0\"?>\n<CONFIG DataDir=\"" + dir / "data" +
                                "\">\n  <DB Host=\"\" Database=\"" + dir / ("data/" + name_ + ".fdb") +
                                "\"/>\n  <Storage><File Path=\"" + dir / "storage" + "\"/></Storage>\n" + dicomConfig +
                                "  <Web>\n    <Server0 Bind=\"127.0.0.1\" Port=\"0\"/>\n  </Web>\n" +
                                extraConfig + "</CONFIG>\n");
  }
  ~TWebTestServer() {
    if (!thread) return;
    thread->Terminate();
    thread->WaitFor();
  }
  TWebTestServer(const TWebTestServer&) = delete;
  TWebTestServer& operator=(const TWebTestServer&) = delete;

  // Lays out the data folder when asked and starts the server; false (with the
  // failure reported) when it did not come up.
  bool Start() {
    if (installData_) {
      auto install = testkit::InstallData(dir / "data");
      EXPECT_EQ(install.exitCode, 0) << install.output;
      if (install.exitCode != 0) return false;
    }
    thread = std::make_unique<TVEXOThread>(std::vector<std::string>{cfg});
    thread->SetPollInterval(20);
    thread->Start();
    const bool up = testkit::WaitUntil([&] { return thread->Activated(); }) && !thread->Failed();
    EXPECT_TRUE(up) << "the server did not start";
    if (up) base = "http://127.0.0.1:" + std::to_string(thread->Server()->WebServers()[0]->BoundPort()) + "/";
    return up;
  }
  TDBInterface& DB() { return *thread->Server()->DB(); }
  // The web listener's URL as the server runs now (it changes with a restart); ""
  // while no server or listener is there.
  std::string CurrentBase() {
    TServer* server = thread ? thread->Server() : nullptr;
    if (!server || server->WebServers().empty()) return "";
    return "http://127.0.0.1:" + std::to_string(server->WebServers()[0]->BoundPort()) + "/";
  }
  // The first DICOM listener's port.
  int DicomPort() { return thread->Server()->DicomControls()[0]->Server().BoundPort(); }
  // Sends files (shell-quoted, each after a blank) with storescu, calling AE title
  // STORESCU, to the first DICOM listener; storescu's result with its output.
  testkit::TCommandResult StoreWithStorescu(const std::string& quotedFiles) {
    return testkit::RunCommand("TCP_NODELAY=1 storescu -to 20 -aet STORESCU -aec VEXO 127.0.0.1 " +
                               std::to_string(DicomPort()) + quotedFiles + " 2>&1");
  }

  testkit::TTempDir dir;
  std::string cfg;
  std::unique_ptr<TVEXOThread> thread;
  std::string base;  // the web listener's URL

 private:
  std::string name_;
  bool installData_;
};

// How often the server has said it is active again after a reload.
inline int ReloadCount() {
  std::vector<std::string> lines;
  ServerLog().GetAllLogLines(lines);  // newest first
  int count = 0;
  bool activated = false;
  for (const auto& line : lines) {
    if (line.find("Server successfully activated.") != std::string::npos) activated = true;
    if (line.find("Reload settings.") != std::string::npos && activated) {
      ++count;
      activated = false;
    }
  }
  return count;
}

// A copy of source at file with the elements that dcmodify inserts or replaces
// ({"0010,0010", value}, ...), without the image's Other Patient IDs sequence,
// which would join every copy into one patient; the failing step's result.
inline testkit::TCommandResult ModifiedCopy(const std::string& source, const std::string& file,
                                            const std::vector<std::pair<std::string, std::string>>& values) {
  testkit::TCommandResult copy = testkit::RunCommand("cp " + testkit::ShellQuote(source) + " " + testkit::ShellQuote(file));
  if (copy.exitCode != 0) return copy;
  std::string args = "-nb -e " + testkit::ShellQuote("(0010,1002)");
  for (const auto& [tag, value] : values) args += " -i " + testkit::ShellQuote("(" + tag + ")=" + value);
  return testkit::RunCommand("dcmodify " + args + " " + testkit::ShellQuote(file) + " 2>&1");
}

}  // namespace vexo::servertest
