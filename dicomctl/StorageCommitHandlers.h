#pragma once
// The storage commitment services of a DICOM control (Push Model). An N-ACTION-RQ
// asks the server to commit instances: it is checked, queued on the control's
// responder thread and answered at once; the result follows later as an
// N-EVENT-REPORT on an association of the server's own. An N-EVENT-REPORT-RQ is the
// answer of a node the server itself asked: it is filed in the process-wide report
// cache for the job waiting on its Transaction UID.
//
// Handlers run on the listener's workers; they keep no state of their own.
#include <memory>
#include <string>

#include "dicomctl/HandlerContext.h"
#include "dicomnet/DicomServer.h"

namespace vexo {

class TStorageCommitEventReportCache;

class TStorageCommitHandlers {
 public:
  TStorageCommitHandlers(const TDicomHandlerContext& context, TStorageCommitEventReportCache& reports)
      : context_(context), reports_(reports) {}

  TDimseStatus HandleStorageCommitment(TDicomThrd& Thrd, TDicomDataset* InDataset,
                                       std::unique_ptr<TDicomDataset>& OutDataset, TDimseCommand Command,
                                       const std::string& SOPClass, std::string& SOPInstance, int ActionTypeID,
                                       int EventTypeID);
  // Needs "pacs_writeto"; action type 1 with a Transaction UID and referenced instances.
  TDimseStatus HandleStorageCommitRequest(TDicomThrd& Thrd, TDicomDataset& InDataset, int ActionTypeID);
  // Success once filed; a report without Transaction UID cannot be filed (DSMissingAttribute).
  TDimseStatus HandleStorageCommitEventReport(TDicomThrd& Thrd, TDicomDataset& InDataset, int EventTypeID);

 private:
  const TDicomHandlerContext& context_;
  TStorageCommitEventReportCache& reports_;
};

// Sets the control's listener's storage-commitment event; called from TDicomControl::Start.
void RegisterStorageCommitHandlers(const TDicomHandlerContext& context);

}  // namespace vexo
