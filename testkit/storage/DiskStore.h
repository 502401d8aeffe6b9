#pragma once
// A disk store (path ID "0001") at a root of the test's own, created when missing,
// as a storage controller's store: for tests that store objects through a DICOM
// control or a web service and read them back through the controller.
#include <cstdint>
#include <functional>
#include <istream>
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

// A disk store at root (and secondaryRoot) that runs onRead before a file is looked at
// for reading: its size asked (as the file preloader does first) or it is opened.
class TReadHookedStore : public TDiskFileStore {
 public:
  TReadHookedStore(const std::string& root, const std::string& secondaryRoot = "") {
    ServeRoots(*this, root, secondaryRoot);
  }
  std::function<void(const std::string& storePart)> onRead;
  int64_t GetFileSize(const std::string& storePart) override {
    if (onRead) onRead(storePart);
    return TDiskFileStore::GetFileSize(storePart);
  }
  std::unique_ptr<std::istream> GetFileStream(const std::string& storePart) override {
    if (onRead) onRead(storePart);
    return TDiskFileStore::GetFileStream(storePart);
  }
};

inline void AddDiskStore(TStorageControler& storage, const std::string& root) {
  testkit::RunCommand("mkdir -p " + testkit::ShellQuote(root));
  auto store = std::make_unique<TDiskFileStore>();
  ServeRoots(*store, root);
  storage.AddFileStore(std::move(store));
}

}  // namespace vexo::storagetest
