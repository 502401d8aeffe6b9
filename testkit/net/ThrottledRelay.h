#pragma once
// Test-only: a TCP relay on a loopback port in front of a peer on another loopback
// port, to play a slow link or a peer that answers late. What clients send is
// forwarded at a byte rate the test sets (and may change while connections run) or
// held back altogether; what the peer answers goes back at once. A DICOM sender
// behind it waits for each object's answer, so one object takes its size over the
// rate and the sender goes from object to object at that pace.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace vexo::testing {

class TThrottledRelay {
 public:
  // Unlimited forwarding.
  static constexpr long kUnlimited = 0;
  // Nothing of what clients send is forwarded until the rate is set otherwise.
  static constexpr long kHeld = -1;

  // Forwards to 127.0.0.1:targetPort at bytesPerSecond (kUnlimited, kHeld or a rate).
  explicit TThrottledRelay(int targetPort, long bytesPerSecond = kUnlimited)
      : targetPort_(targetPort), rate_(bytesPerSecond) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 16) != 0)
      return;
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~TThrottledRelay() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> relays;
    {
      std::lock_guard<std::mutex> guard(lock_);
      relays.swap(relays_);
    }
    for (auto& relay : relays) relay.join();
    if (listener_ >= 0) close(listener_);
  }
  TThrottledRelay(const TThrottledRelay&) = delete;
  TThrottledRelay& operator=(const TThrottledRelay&) = delete;

  // 0 when the relay could not listen.
  int Port() const { return port_; }
  void SetRate(long bytesPerSecond) { rate_ = bytesPerSecond; }
  // The bytes forwarded from clients to the peer so far.
  int64_t Forwarded() const { return forwarded_; }
  int Connections() const { return connections_; }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
  }
  static void NoDelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  static bool WriteAll(int fd, const char* data, ssize_t size) {
    while (size > 0) {
      const ssize_t n = send(fd, data, static_cast<size_t>(size), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= n;
    }
    return true;
  }

  void Accept() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = Loopback(targetPort_);
      if (peer < 0 || connect(peer, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (peer >= 0) close(peer);
        close(client);
        continue;
      }
      NoDelay(client);
      NoDelay(peer);
      ++connections_;
      std::lock_guard<std::mutex> guard(lock_);
      relays_.emplace_back([this, client, peer] { Relay(client, peer); });
    }
  }

  // Until either side closes: the peer's bytes back at once, the client's at the rate.
  void Relay(int client, int peer) {
    std::vector<char> buffer(65536);
    while (!stop_) {
      const long rate = rate_;
      pollfd p[2] = {{peer, POLLIN, 0}, {client, static_cast<short>(rate == kHeld ? 0 : POLLIN), 0}};
      if (poll(p, 2, 20) <= 0) continue;
      if (p[0].revents != 0) {
        const ssize_t n = recv(peer, buffer.data(), buffer.size(), 0);
        if (n <= 0 || !WriteAll(client, buffer.data(), n)) break;
      }
      if (rate == kHeld) {
        // A client that went away while held is noticed once the relay forwards again.
        if (p[1].revents != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      } else if (p[1].revents != 0) {
        // A rate reads in slices of a fiftieth of a second and sleeps out each slice.
        const size_t slice = rate > 0 ? static_cast<size_t>(std::max<long>(rate / 50, 1)) : buffer.size();
        const ssize_t n = recv(client, buffer.data(), std::min(slice, buffer.size()), 0);
        if (n <= 0 || !WriteAll(peer, buffer.data(), n)) break;
        forwarded_ += n;
        if (rate > 0) std::this_thread::sleep_for(std::chrono::microseconds(n * 1000000L / rate));
      }
    }
    close(client);
    close(peer);
  }

  const int targetPort_;
  std::atomic<long> rate_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> forwarded_{0};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::mutex lock_;
  std::vector<std::thread> relays_;
};

}  // namespace vexo::testing
