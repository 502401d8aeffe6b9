#pragma once
// Reads stored files ahead of a consumer that sends them one by one, so that
// reading the next file overlaps with sending the current one. Filled with
// storage URLs before it starts; holds at most MaxPreloaded loaded files
// ahead; hands them out in the order added. A file that cannot be loaded
// still comes out, with a null stream, so the consumer can count it as failed.
#include <cstdint>
#include <deque>
#include <istream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/Event.h"
#include "base/StorageControler.h"
#include "base/Thread.h"

namespace vexo {

class TFilePreloader : public TThread {
 public:
  // Files of this size and larger are streamed from disk instead of read into memory.
  static constexpr int64_t kStreamFromDiskSize = 52428800;

  TFilePreloader(const TStorageControler& storageControler, int32_t maxPreloaded);
  ~TFilePreloader() override;

  // Only before Start: raises "Adding files only allowed before threa was started.".
  void AddFile(const std::string& url);
  // Waits for the next loaded file and hands it over (null when it could not be
  // loaded); null with an empty URL when nothing is left or the thread was terminated.
  std::unique_ptr<std::istream> GetNext(std::string& url);
  bool IsDone();
  void Terminate() override;

 protected:
  void Execute() override;

 private:
  int32_t maxPreloaded_;
  std::deque<std::pair<std::string, std::unique_ptr<std::istream>>> loaded_;
  std::deque<std::string> pending_;
  std::mutex lock_;
  TEvent slotFree_{false, true};
  TEvent dataReady_{true, false};
  const TStorageControler& storage_;
  int32_t loadedCount_ = 0, pendingCount_ = 0;
};

}  // namespace vexo
