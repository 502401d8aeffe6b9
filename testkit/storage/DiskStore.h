#pragma once
// A disk store (path ID "0001") at a root of the test's own, created when missing,
// as a storage controller's store: for tests that store objects through a DICOM
// control or a web service and read them back through the controller.
#include <memory>
#include <string>

#include "base/StorageControler.h"
#include "storage/DiskFileStore.h"
#include "testkit/TestKit.h"

namespace vexo::storagetest {

inline void AddDiskStore(TStorageControler& storage, const std::string& root) {
  testkit::RunCommand("mkdir -p " + testkit::ShellQuote(root));
  auto store = std::make_unique<TDiskFileStore>();
  store->SetPath(root);
  store->SetPathID("0001");
  store->AddRoot("0001", root);
  storage.AddFileStore(std::move(store));
}

}  // namespace vexo::storagetest
