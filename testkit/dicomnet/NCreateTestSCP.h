#pragma once
// Test-only: a receiver of normalized requests on 127.0.0.1 (port chosen by the
// system) for Instance Availability Notification and the procedure step classes. It
// answers every N-CREATE and N-SET with a set status and keeps, per request, the
// command, the calling AE title, SOP class and instance and a copy of the data set.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dicomnet/DicomServer.h"

namespace vexo::testing {

class TNCreateTestSCP {
 public:
  struct TRequest {
    TDimseCommand Command;
    std::string CallingAE, SOPClass, SOPInstance;
    std::shared_ptr<TDicomDataset> Dataset;
  };

  TNCreateTestSCP() {
    server_.SetBind("127.0.0.1");
    server_.SetPort("0");
    server_.SetOnInstanceAvailabilityNotification(
        [this](TDicomThrd& thrd, TDicomDataset* in, std::unique_ptr<TDicomDataset>&, TDimseCommand command,
               const std::string& sopClass, std::string& sopInstance) {
          return Record(thrd, in, command, sopClass, sopInstance);
        });
    server_.SetOnProcedureStep([this](TDicomThrd& thrd, TDicomDataset* in, std::unique_ptr<TDicomDataset>&,
                                      TDimseCommand command, const std::string& sopClass, std::string& sopInstance,
                                      int, int) { return Record(thrd, in, command, sopClass, sopInstance); });
    started_ = server_.StartServer();
    EXPECT_TRUE(started_) << server_.LastError();
  }
  ~TNCreateTestSCP() {
    ReleaseCreates();
    server_.StopServer();
  }
  TNCreateTestSCP(const TNCreateTestSCP&) = delete;
  TNCreateTestSCP& operator=(const TNCreateTestSCP&) = delete;

  std::string Port() const { return std::to_string(server_.BoundPort()); }
  // The status of the answers from now on.
  void SetAnswer(TDimseStatus status) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = status;
  }
  // While held, an N-CREATE is recorded on arrival and answered only once released.
  void HoldCreates() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
  }
  void ReleaseCreates() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_ = false;
    }
    released_.notify_all();
  }
  std::vector<TRequest> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  TDimseStatus Record(TDicomThrd& thrd, TDicomDataset* in, TDimseCommand command, const std::string& sopClass,
                      const std::string& sopInstance) {
    if (command != NCreateRQ && command != NSetRQ) return DSProcessingFailure;
    auto copy = std::make_shared<TDicomDataset>();
    if (in) {
      TMemoryStream bytes;
      in->SaveToStream(bytes, TExplicitVRLittleEndian, false);
      bytes.SetPosition(0);
      copy->LoadFromStream(bytes, TExplicitVRLittleEndian, false);
    }
    std::unique_lock<std::mutex> lock(mutex_);
    requests_.push_back({command, thrd.CallingAE, sopClass, sopInstance, copy});
    if (command == NCreateRQ) released_.wait(lock, [this] { return !held_; });
    return answer_;
  }

  TDicomServer server_;
  bool started_ = false;
  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
  std::vector<TRequest> requests_;
  TDimseStatus answer_ = DSSuccess;
};

}  // namespace vexo::testing
