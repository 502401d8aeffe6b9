#pragma once
// Writes kept here that the replication peers do not hold yet.
//
// With SecureCommitCount above 1 a push waits for the peers' acknowledgement. A write
// whose rows are stored here counts as done even when the push reached too few peers
// (a peer that is down, or pushing paused after too many failures): the rows stay,
// and the peers get them when they can be reached again (the pushes after a ping they
// answer, the maintenance's comparison). The facade (db/DBInterface.h) then answers
// the write as written and counts it for the calling thread, so that whoever answers
// the requester (a web page, a REST call) can say so: a failure answer means that
// nothing was kept, and a resend would double what was.
//
// A request opens a TKeptWritesScope on its own thread for its life. Only the
// request's own writes count: work that merely accompanies it and runs under a
// TCancelShield (base/RequestCancel.h: a session's renewal, its access log row) does
// not.
#include "base/RequestCancel.h"

namespace vexo {

class TKeptWritesScope {
 public:
  // Counts from 0 for the calling thread's request as it is now (scopes nest: the inner
  // one counts, and adds its count to the outer one when it ends).
  TKeptWritesScope();
  ~TKeptWritesScope();
  TKeptWritesScope(const TKeptWritesScope&) = delete;
  TKeptWritesScope& operator=(const TKeptWritesScope&) = delete;
  // Writes of the scope kept here that the peers do not hold yet.
  int Count() const { return count_; }

 private:
  friend void CountKeptWrite();
  TKeptWritesScope* outer_;
  const TRequestCancel* request_;
  int count_ = 0;
};

// For its life the calling thread's writes are the server's own bookkeeping for the
// request (a new session's row at a login), not the request's data: none of them is
// counted, and the request's answer says nothing of them.
class TKeptWritesAside {
 public:
  TKeptWritesAside();
  ~TKeptWritesAside();
  TKeptWritesAside(const TKeptWritesAside&) = delete;
  TKeptWritesAside& operator=(const TKeptWritesAside&) = delete;
};

// One write kept here that the peers do not hold yet, for the calling thread's scope:
// counted when the thread runs for the scope's request (not under a TCancelShield, nor
// a TKeptWritesAside); nothing outside every scope.
void CountKeptWrite();
// The count of the calling thread's innermost scope; 0 outside every scope.
int KeptWritesAwaitingPeers();

// What an answer says of such writes (English; pages translate it).
extern const char* const KeptWriteNote;

}  // namespace vexo
