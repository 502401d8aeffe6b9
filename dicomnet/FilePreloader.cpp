/*
 * Execute moves URLs from the pending queue to the loaded queue with their opened streams, and
 * GetNext pops them on the consumer's thread. One lock guards both queues and their counts, but is
 * not held during waits or file access. Taking a file signals slotFree_, which starts another
 * round of loading; each file loaded signals dataReady_. Once everything is loaded, the worker
 * keeps waiting until Terminate wakes it.
 */
#include "dicomnet/FilePreloader.h"

#include <algorithm>

#include "base/Exceptions.h"
#include "base/Log.h"

namespace vexo {

TFilePreloader::TFilePreloader(const TStorageControler& storageControler, int32_t maxPreloaded)
    : TThread(4 * 1024 * 1024), maxPreloaded_(maxPreloaded), storage_(storageControler) {}

TFilePreloader::~TFilePreloader() {
  // The worker uses the queues and events, so it has to end before they are destroyed.
  Terminate();
  WaitFor();
}

void TFilePreloader::Terminate() {
  TThread::Terminate();
  // Wakes both the worker and a waiting consumer, which then see the terminate flag set above.
  slotFree_.SetEvent();
  dataReady_.SetEvent();
}

void TFilePreloader::AddFile(const std::string& url) {
  if (Started()) throw EVexoException("Adding files only allowed before threa was started.");
  std::lock_guard<std::mutex> g(lock_);
  pending_.push_back(url);
  pendingCount_ = static_cast<int32_t>(pending_.size());
}

std::unique_ptr<std::istream> TFilePreloader::GetNext(std::string& url) {
  url.clear();
  if (Terminated()) return nullptr;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (loadedCount_ + pendingCount_ == 0) return nullptr;
  }
  dataReady_.WaitFor(-1);
  if (Terminated()) return nullptr;
  std::unique_ptr<std::istream> result;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (loaded_.empty()) return nullptr;
    url = loaded_.front().first;
    result = std::move(loaded_.front().second);
    loaded_.pop_front();
    loadedCount_ = static_cast<int32_t>(loaded_.size());
    // While nothing is pending the event stays set, since no later load would signal it.
    if (loaded_.empty() && pendingCount_ > 0) dataReady_.ResetEvent();
  }
  slotFree_.SetEvent();
  return result;
}

bool TFilePreloader::IsDone() {
  std::lock_guard<std::mutex> g(lock_);
  return loadedCount_ + pendingCount_ == 0;
}

void TFilePreloader::Execute() {
  while (!Terminated()) {
    slotFree_.WaitFor(-1);
    if (Terminated()) break;
    int32_t n;
    {
      std::lock_guard<std::mutex> g(lock_);
      // With a maximum of 3, 7 pending and 2 loaded give 1; 1 pending and 2 loaded give -1, so
      // nothing is loaded this round.
      n = std::min(pendingCount_, maxPreloaded_) - loadedCount_;
    }
    for (int32_t i = 0; i < n && !Terminated(); ++i) {
      std::string url;
      {
        std::lock_guard<std::mutex> g(lock_);
        // The URL stays in pending_ until its result is queued, so IsDone stays false during the
        // load.
        url = pending_.front();
      }
      std::unique_ptr<std::istream> stream;
      try {
        int64_t size = storage_.GetFileSize(url);
        if (size >= kStreamFromDiskSize) {
          stream = storage_.GetFileStream(url);
        } else if (size >= 0) {
          stream = storage_.GetMemoryStream(url);
        }
      } catch (const std::exception& e) {
        ServerLog().WarningFmt("[FilePreloader] Unable to load file '%s'. Exception: %s.", url.c_str(), e.what());
      }
      if (!stream) ServerLog().WarningFmt("[FilePreloader] Unable to load file '%s'.", url.c_str());
      std::lock_guard<std::mutex> g(lock_);
      loaded_.emplace_back(url, std::move(stream));
      loadedCount_ = static_cast<int32_t>(loaded_.size());
      pending_.pop_front();
      pendingCount_ = static_cast<int32_t>(pending_.size());
      dataReady_.SetEvent();
    }
  }
}

}  // namespace vexo
