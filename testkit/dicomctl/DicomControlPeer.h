#pragma once
// A DICOM control on 127.0.0.1 (port 0) over a database a test already has, for
// tests of other services that must meet the DICOM side on the same data (the
// REST services): it runs from construction to destruction, and an MPPS client
// association is opened before the request it sends, so that a test can time the
// request against one of its own.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dicomctl/DicomControl.h"
#include "dicomnet/DicomClient.h"
#include "testkit/TestKit.h"

namespace vexo::proctest {

class TDicomControlPeer {
 public:
  explicit TDicomControlPeer(TDBInterface& db) {
    control_.SetDB(&db);
    control_.SetBind("127.0.0.1");
    control_.SetPort("0");
    control_.SetAETitle("VEXO");
    started_ = control_.Start();
    EXPECT_TRUE(started_);
  }
  ~TDicomControlPeer() { control_.Stop(); }
  TDicomControlPeer(const TDicomControlPeer&) = delete;
  TDicomControlPeer& operator=(const TDicomControlPeer&) = delete;

  bool Started() const { return started_; }
  std::string Port() { return std::to_string(control_.Server().BoundPort()); }

  // The control's modality worklist as findscu -W asks it, calling as FINDSCU (the
  // test gives that node a role holding "ris_readfrom"), one -k argument per key;
  // findscu's output, then dcmdump's text of the answers.
  testkit::TCommandResult FindWorklist(const std::vector<std::string>& keys) {
    testkit::TTempDir work;
    std::string command =
        "cd " + testkit::ShellQuote(work.Path()) + " && TCP_NODELAY=1 findscu -W -X -aet FINDSCU -aec VEXO";
    for (const std::string& key : keys) command += " -k " + testkit::ShellQuote(key);
    return testkit::RunCommand(command + " 127.0.0.1 " + Port() + " 2>&1 && dcmdump -q rsp*.dcm");
  }

  // An open association of the calling AE title for MPPS N-CREATE.
  class TMPPSClient {
   public:
    TMPPSClient(const std::string& port, const std::string& calling) {
      client_.Host = "127.0.0.1";
      client_.Port = port;
      client_.Timeout = 10000;
      client_.SetCalledAETitle("VEXO");
      client_.SetCallingAETitle(calling);
      auto context = std::make_unique<TRQPresantationContext>();
      context->AbstractSyntax = kMPPS;
      context->TransferSyntaxes = {"1.2.840.10008.1.2.1", "1.2.840.10008.1.2"};
      connected_ = client_.ConnectForService(dsNONE, scNONE, std::move(context), false, nullptr);
    }
    ~TMPPSClient() {
      if (connected_) client_.Release();
    }
    bool Connected() const { return connected_; }
    // The N-CREATE's status (DSCancel when no answer came).
    TDimseStatus Create(std::string uid, TDicomDataset& attributes) {
      TDicomDataset reply;
      client_.LastStatus = DSCancel;
      client_.NCreate(kMPPS, uid, &attributes, &reply, kMPPS);
      return client_.LastStatus;
    }

   private:
    static constexpr const char* kMPPS = "1.2.840.10008.3.1.2.3.3";
    TDicomClient client_;
    bool connected_ = false;
  };
  std::unique_ptr<TMPPSClient> ConnectMPPS(const std::string& calling) {
    return std::make_unique<TMPPSClient>(Port(), calling);
  }

 private:
  TDicomControl control_;
  bool started_ = false;
};

}  // namespace vexo::proctest
