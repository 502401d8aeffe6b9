#pragma once
// Watches the connections of requests that are being worked on (a DICOM C-FIND,
// C-MOVE or C-GET; a web page that asked for it) and cancels the request
// (base/RequestCancel.h) of one whose peer left: it closed or reset the connection,
// or sent what its protocol says ends it (a DICOM A-ABORT). The work then stops at
// its next row or sub-operation and gives its database connection back, instead of
// running on for nobody while new requests wait.
//
// One process-wide thread polls every watched socket; it never reads from them (it
// only peeks at the first byte waiting), so the request's own thread reads as
// before. Data that does not end the connection (a C-CANCEL-RQ, a C-STORE-RSP of a
// C-GET, a pipelined HTTP request, TLS records) leaves that socket watched for its
// closing only.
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

  // leaveByte: a first byte waiting on the connection that ends it (the DICOM A-ABORT
  // PDU type); -1: only the closing counts.
  static TRegistration Watch(int fd, std::shared_ptr<TRequestCancel> request, int leaveByte = -1);
  // Requests cancelled because their peer left, since the process started.
  static uint64_t DeparturesSeen();
};

}  // namespace vexo
