/*
 * Runs one detached thread that polls the registered sockets and cancels a request when its peer
 * is gone. Adding or removing an entry changes a locked table and wakes the thread through an
 * eventfd, since poll would otherwise sleep on its old list. Each pass copies the table into
 * poll's arrays, polls without the lock, matches the events back by id under the lock, and cancels
 * after releasing it.
 */
#include "net/DepartureWatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vexo {

namespace {

class TWatchThread {
 public:
  TWatchThread() : wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    std::thread([this] { Run(); }).detach();
  }

  uint64_t Add(int fd, std::shared_ptr<TRequestCancel> request, int leaveByte) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Ids start at 1 and are not reused, so a stale poll result cannot match a newer entry that
    // has the same fd number. 0 marks an empty registration.
    uint64_t id = nextID_++;
    entries_[id] = TEntry{fd, std::move(request), leaveByte, true};
    Wake();
    return id;
  }

  // A pass still polling the socket finds no entry for it afterwards and ignores
  // what it sees: the caller may close the socket (and its number be reused) at once.
  void Remove(uint64_t id) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (entries_.erase(id) != 0) Wake();
  }

  std::atomic<uint64_t> departures{0};

 private:
  struct TEntry {
    int fd;
    std::shared_ptr<TRequestCancel> request;
    int leaveByte;  // -1: none
    bool readable;  // still looking at data for the leave byte
  };

  void Wake() {
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof(one));
  }

  void Run() {
    std::vector<pollfd> fds;
    std::vector<uint64_t> ids;
    for (;;) {
      {
        std::lock_guard<std::mutex> guard(mutex_);
        fds.assign(1, pollfd{wake_, POLLIN, 0});
        ids.assign(1, 0);
        for (const auto& [id, e] : entries_) {
          // poll is level-triggered: with POLLIN still set, data that the request's thread has not
          // read yet would make it return at once, over and over.
          fds.push_back(pollfd{e.fd, static_cast<short>(POLLRDHUP | (e.readable ? POLLIN : 0)), 0});
          ids.push_back(id);
        }
      }
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents & POLLIN) {
        uint64_t count;
        (void)!read(wake_, &count, sizeof(count));
      }
      // Holds its own references, so a request outlives the removal of its entry. Remove does not
      // wait for a cancel already collected here.
      std::vector<std::shared_ptr<TRequestCancel>> cancel;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        for (size_t i = 1; i < fds.size(); ++i) {
          auto it = entries_.find(ids[i]);
          if (it == entries_.end() || fds[i].revents == 0) continue;
          bool left = (fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
          if (!left && (fds[i].revents & POLLIN)) {
            uint8_t first = 0;
            ssize_t n = recv(fds[i].fd, &first, 1, MSG_PEEK | MSG_DONTWAIT);
            // recv returning 0 means an orderly close. A leaveByte of -1 matches nothing, as first
            // is 0 to 255.
            left = n == 0 || (n == 1 && static_cast<int>(first) == it->second.leaveByte);
            if (!left) it->second.readable = false;
          }
          if (left) {
            cancel.push_back(it->second.request);
            entries_.erase(it);
          }
        }
      }
      // Outside the lock: a cancel runs the request's hooks (a database cancel).
      for (auto& request : cancel) {
        departures.fetch_add(1);
        request->Cancel();
      }
    }
  }

  const int wake_;
  std::mutex mutex_;
  uint64_t nextID_ = 1;
  std::unordered_map<uint64_t, TEntry> entries_;
};

TWatchThread& Thread() {
  // Never deleted, because the detached thread keeps using its mutex and table during process
  // exit.
  static TWatchThread* thread = new TWatchThread;  // runs until the process ends
  return *thread;
}

}  // namespace

TDepartureWatch::TRegistration::~TRegistration() {
  if (id_ != 0) Thread().Remove(id_);
}

TDepartureWatch::TRegistration TDepartureWatch::Watch(int fd, std::shared_ptr<TRequestCancel> request,
                                                      int leaveByte) {
  return TRegistration(Thread().Add(fd, std::move(request), leaveByte));
}

uint64_t TDepartureWatch::DeparturesSeen() { return Thread().departures.load(); }

}  // namespace vexo
