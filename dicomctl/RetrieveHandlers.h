#pragma once
// The retrieve services of a DICOM control: C-MOVE, which sends the matching
// instances to the account named by the Move Destination over new associations
// (one store client, or the store pool when the requester's
// "extuser.maxsendthreads" is above 1), and C-GET, which sends them back as
// C-STORE sub-operations on the requesting association. Both run one loop: a
// file preloader reads the stored files ahead, each goes to the sender, the
// worker's four sub-operation counters follow every outcome with a pending
// response while objects remain, a C-CANCEL-RQ is looked for between objects,
// and the counters choose the final status. A stored file that cannot be read
// whole (gone from where its row points, not parsing, or ending before its data
// set does) is one failed sub-operation, counted before it reaches the
// association; the others are still sent. A move destination
// that refuses or breaks an association (also one of the store pool's) ends the
// move: what it confirmed stays completed, every other object counts as failed,
// nothing remains, and the answer is 0xA702.
//
// A retrieve never leaves matches out silently: when more instances match than
// one request may send, the first ones are sent, each one left out counts as a
// failed sub-operation, and the answer is a warning.
//
// Handlers run on the listener's workers; they keep no state of their own.
#include <functional>

#include "db/QRLevel.h"
#include "dicomctl/HandlerContext.h"
#include "dicomnet/DicomServer.h"

namespace vexo {

class TSessionInfo;

// The most instances one C-MOVE or C-GET sends.
inline constexpr int kRetrieveRowCap = 16384;

class TRetrieveHandlers {
 public:
  explicit TRetrieveHandlers(const TDicomHandlerContext& context) : context_(context) {}

  TDimseStatus HandleMove(TDicomThrd& Thrd, TDicomDataset& Identifier, TQRLevel Level);
  TDimseStatus HandleGet(TDicomThrd& Thrd, TDicomDataset& Identifier, TQRLevel Level);

  // The most instances one request sends; beyond it the answer is a warning.
  int RowCap = kRetrieveRowCap;

 private:
  const TDicomHandlerContext& context_;
};

// The move and get models' entry points, which the control's query dispatch calls.
using TRetrieveEvent = std::function<TDimseStatus(TDicomThrd& Thrd, TDicomDataset& Identifier, TQRLevel Level)>;
struct TRetrieveEvents {
  TRetrieveEvent Move;
  TRetrieveEvent Get;
};

// Makes the handlers of the move and get models and adds the storage services a
// C-GET sends back on; called from TDicomControl::Start, which keeps the events.
TRetrieveEvents RegisterRetrieveHandlers(const TDicomHandlerContext& context);

}  // namespace vexo
