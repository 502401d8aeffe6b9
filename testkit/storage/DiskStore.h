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

// Makes the store serve root as its path "0001" and, when given, secondaryRoot as "0002"
// (a second storage location, for the secondary store mover).
inline void ServeRoots(TDiskFileStore& store, const std::string& root, const std::string& secondaryRoot = "") {
  store.SetPath(root);
  store.SetPathID("0001");
  store.AddRoot("0001", root);
  if (!secondaryRoot.empty()) store.AddRoot("0002", secondaryRoot);
}

inline void AddDiskStore(TStorageControler& storage, const std::string& root) {
  testkit::RunCommand("mkdir -p " + testkit::ShellQuote(root));
  auto store = std::make_unique<TDiskFileStore>();
  ServeRoots(*store, root);
  storage.AddFileStore(std::move(store));
}

}  // namespace vexo::storagetest
