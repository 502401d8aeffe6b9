#pragma once
// A DICOM control on 127.0.0.1 (port 0) that stores what it receives into a
// storage controller over the test's database, for tests of other services that
// need objects stored the way a modality stores them (DCMTK's storescu sends).
#include <gtest/gtest.h>

#include <string>

#include "dicomctl/DicomControl.h"

namespace vexo::proctest {

class TStoringControlPeer {
 public:
  TStoringControlPeer() = default;
  ~TStoringControlPeer() { Stop(); }
  TStoringControlPeer(const TStoringControlPeer&) = delete;
  TStoringControlPeer& operator=(const TStoringControlPeer&) = delete;

  // False (with the server's error in LastError) when it does not start.
  bool Start(TDBInterface& db, TStorageControler& storage, const std::string& aeTitle = "VEXO") {
    control_.SetBind("127.0.0.1");
    control_.SetPort("0");
    control_.SetAETitle(aeTitle);
    control_.SetDB(&db);
    control_.SetStorageControler(&storage);
    started_ = control_.Start();
    return started_;
  }
  void Stop() {
    if (started_) control_.Stop();
    started_ = false;
  }
  std::string LastError() { return control_.Server().LastError(); }
  std::string Port() { return std::to_string(control_.Server().BoundPort()); }

 private:
  TDicomControl control_;
  bool started_ = false;
};

}  // namespace vexo::proctest
