#include "base/Thread.h"

#include <cstring>

#include "base/Exceptions.h"

namespace vexo {

TThread::TThread(size_t stackSize) : stackSize_(stackSize) {}

TThread::~TThread() {
  if (started_ && !joined_ && pthread_equal(handle_, pthread_self())) {
    // The last owner let go on the thread itself: nobody can join it any more.
    pthread_detach(handle_);
  } else if (started_ && !joined_) {
    // The descendant part is already gone here; a running Execute would touch it.
    // Descendants must stop their threads in their own destructors; this is the last guard.
    Terminate();
    WaitFor();
  }
}

void TThread::Start() {
  if (started_) return;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stackSize_ > 0) {
    const size_t minimum = static_cast<size_t>(PTHREAD_STACK_MIN);
    size_t size = stackSize_ < minimum ? minimum : stackSize_;
    pthread_attr_setstacksize(&attr, size);
  }
  int rc = pthread_create(&handle_, &attr, &TThread::Entry, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) keepAlive_.reset();
  if (rc != 0) throw EVexoException(std::string("Unable to create thread: ") + std::strerror(rc));
  started_ = true;
}

void* TThread::Entry(void* self) {
  auto* t = static_cast<TThread*>(self);
  // Dropped when Entry returns, after the last access to *t.
  std::shared_ptr<void> keepAlive = std::move(t->keepAlive_);
  if (!t->name_.empty()) pthread_setname_np(pthread_self(), t->name_.substr(0, 15).c_str());
  try {
    t->Execute();
  } catch (...) {
    // A thread body must not take the process down; loops log their own failures.
  }
  t->finished_.store(true, std::memory_order_release);
  return nullptr;
}

void TThread::Terminate() {
  terminated_.store(true, std::memory_order_release);
  wake_.SetEvent();
}

void TThread::WaitFor() {
  if (!started_ || joined_) return;
  if (pthread_equal(handle_, pthread_self())) return;  // a thread cannot join itself
  pthread_join(handle_, nullptr);
  joined_ = true;
}

bool TThread::SleepFor(long ms) { return wake_.WaitFor(ms) == TWaitResult::wrSignaled; }

}  // namespace vexo
