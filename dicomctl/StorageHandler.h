#pragma once
// The storage service of a DICOM control: every C-STORE-RQ of the listener's
// storage SOP classes ends here. The caller needs the right "pacs_writeto"; the
// object goes through one object saver (TSaveDicomData) configured from the
// control's flags and the caller's per-user settings, and the saver's status is
// the C-STORE-RSP status. The saver answers success only once the file is on disk
// (fsync) and its instance row is committed.
//
// The handler runs on the listener's workers, several associations at once, with
// one saver per call; it keeps no state of its own.
#include "dicomctl/HandlerContext.h"
#include "dicomnet/DicomServer.h"

namespace vexo {


class TStorageHandler {
 public:
  explicit TStorageHandler(const TDicomHandlerContext& context) : context_(context) {}

  // Data: the received data set exactly as it came, without meta header, in the
  // transfer syntax of its presentation context.
  TDimseStatus HandleStorage(TDicomThrd& Thrd, TStream& Data);
  // The file the data set of a storage request is written to while it arrives,
  // for a sender that may store; null when the save could not use it.
  std::unique_ptr<TDataSetSink> NewSink(TDicomThrd& Thrd);

 private:
  const TDicomHandlerContext& context_;
};

// Sets the control's listener's storage event (which adds the storage SOP classes
// to its services); called from TDicomControl::Start.
void RegisterStorageHandler(const TDicomHandlerContext& context);

}  // namespace vexo
