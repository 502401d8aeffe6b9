#pragma once
// The procedure step services of a DICOM control: one entry for the listener's
// procedure-step event, dispatching by SOP class and command to the modality
// performed procedure step handlers (N-CREATE, N-SET, N-GET). A step is one row of
// the MPPS table: its mapped attribute columns and the whole data set (explicit VR
// little endian, UTF-8) in DICOMDATASET. Every write goes through the database
// facade, so the notification hub sees it.
//
// Handlers run on the listener's workers; they keep no state of their own.
#include <memory>
#include <string>

#include "dicomnet/DicomServer.h"

namespace vexo {

class TDicomControl;

class TProcedureStepHandlers {
 public:
  explicit TProcedureStepHandlers(TDicomControl& control) : control_(control) {}

  TDimseStatus HandleProcedureStep(TDicomThrd& Thrd, TDicomDataset* InDataset,
                                   std::unique_ptr<TDicomDataset>& OutDataset, TDimseCommand Command,
                                   const std::string& SOPClass, std::string& SOPInstance, int ActionTypeID,
                                   int EventTypeID);
  TDimseStatus HandleMPPSCreate(TDicomThrd& Thrd, TDicomDataset& InDataset, std::string& SOPInstance);
  TDimseStatus HandleMPPSSet(TDicomThrd& Thrd, TDicomDataset& InDataset, const std::string& SOPInstance);
  TDimseStatus HandleMPPSGet(TDicomThrd& Thrd, std::unique_ptr<TDicomDataset>& OutDataset,
                             const std::string& SOPInstance);

 private:
  TDicomControl& control_;
};

// Sets the control's listener's procedure-step event; called from TDicomControl::Start.
void RegisterProcedureStepHandlers(TDicomControl& control);

}  // namespace vexo
