#pragma once
// Watches the connections of associations whose C-FIND, C-MOVE or C-GET is being
// worked on, and cancels the request (base/RequestCancel.h) of one whose peer
// left: it closed or reset the connection, or sent an A-ABORT. The work then stops
// at its next row or sub-operation and gives its database connection back, instead
// of running on for nobody while new associations wait.
//
// One process-wide thread polls every watched socket; it never reads from them (it
// only peeks at the first byte waiting), so the association's own thread reads its
// PDUs as before. Data that is not an A-ABORT (a C-CANCEL-RQ, a C-STORE-RSP of a
// C-GET, TLS records) leaves that socket watched for its closing only.
#include <cstdint>
#include <memory>

#include "base/RequestCancel.h"

namespace vexo {

class TDepartureWatch {
 public:
  // Watches fd for its registration's life; when the peer leaves, request->Cancel()
  // runs once on the watch's thread.
  class TRegistration {
   public:
    TRegistration() = default;
    TRegistration(TRegistration&& other) noexcept : id_(other.id_) { other.id_ = 0; }
    TRegistration& operator=(TRegistration&&) = delete;
    TRegistration(const TRegistration&) = delete;
    // Ends the watch; the socket may be closed right after.
    ~TRegistration();

   private:
    friend class TDepartureWatch;
    explicit TRegistration(uint64_t id) : id_(id) {}
    uint64_t id_ = 0;
  };

  static TRegistration Watch(int fd, std::shared_ptr<TRequestCancel> request);
  // Requests cancelled because their peer left, since the process started.
  static uint64_t DeparturesSeen();
};

}  // namespace vexo
