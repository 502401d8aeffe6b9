#pragma once
// Threads for the short jobs beside a save (hashing the object, inserting its row
// while the file is written). Each job starts at once on a thread of its own, as
// with std::thread, but the thread is one an earlier job left idle where there is
// one: in a busy process starting a thread takes longer than hashing an image (its
// stack is mapped anew), and that time was on every save's critical path. A job
// never waits for another job. At most MaxIdle threads stay idle; a thread that
// finds that many idle when its job ends goes away.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vexo {

class TJobThreads {
 public:
  explicit TJobThreads(size_t maxIdle);
  // Waits for the running jobs, then ends every thread.
  ~TJobThreads();
  TJobThreads(const TJobThreads&) = delete;
  TJobThreads& operator=(const TJobThreads&) = delete;

  // The threads every save shares (never freed: a save may run while the program ends).
  static TJobThreads& Shared();

  struct TState;
  // A started job. Wait returns once the job has run (at once for an empty TJob);
  // the destructor waits too, as a joined std::thread would.
  class TJob {
   public:
    TJob() = default;
    explicit TJob(std::shared_ptr<TState> state) : state_(std::move(state)) {}
    TJob(TJob&&) = default;
    TJob& operator=(TJob&& other) noexcept;
    ~TJob() { Wait(); }
    void Wait();
    bool Started() const { return state_ != nullptr; }

   private:
    std::shared_ptr<TState> state_;
  };
  // Runs work on an idle thread, else on a new one. An exception the work lets out
  // is swallowed (the job counts as run).
  TJob Start(std::function<void()> work);

  size_t IdleCount();
  size_t ThreadCount();

 private:
  struct TWorker;
  void Loop(TWorker* worker);
  void JoinLeft();  // under lock_: joins the threads that went away

  const size_t maxIdle_;
  std::mutex lock_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<TWorker>> workers_;  // every live thread
  std::vector<TWorker*> idle_;                      // most recently idle last
  std::vector<std::thread> left_;                   // threads that went away, to be joined
};

}  // namespace vexo
