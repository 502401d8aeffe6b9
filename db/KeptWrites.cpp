/*
 * Counts, per thread, the writes that the replication peers still miss; the innermost scope takes
 * each one and hands its sum outwards when it ends.
 */
#include "db/KeptWrites.h"

namespace vexo {

namespace {
thread_local TKeptWritesScope* tScope = nullptr;
// A depth instead of a flag: nested asides hold until the outermost ends.
thread_local int tAside = 0;
}  // namespace

const char* const KeptWriteNote =
    "Saved on this server. A replication peer cannot be reached now; it receives the change when it is back.";

TKeptWritesScope::TKeptWritesScope() : outer_(tScope), request_(CurrentRequest()) { tScope = this; }

TKeptWritesScope::~TKeptWritesScope() {
  tScope = outer_;
  if (outer_) outer_->count_ += count_;
}

TKeptWritesAside::TKeptWritesAside() { ++tAside; }

TKeptWritesAside::~TKeptWritesAside() { --tAside; }

void CountKeptWrite() {
  if (tScope && tAside == 0 && CurrentRequest() == tScope->request_) ++tScope->count_;
}

int KeptWritesAwaitingPeers() { return tScope ? tScope->Count() : 0; }

}  // namespace vexo
