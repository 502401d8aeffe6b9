#pragma once
// The procedure step services of a DICOM control: one entry for the listener's
// procedure-step event, dispatching by SOP class and command to the modality
// performed procedure step handlers (N-CREATE, N-SET, N-GET) and the general purpose
// ones: a scheduled step (GP-SPS) is claimed or changed by N-ACTION, a performed step
// (GP-PPS) is created, changed and read by N-CREATE, N-SET and N-GET. A step is one
// row of its table (MPPS, GPSPS, GPPPS): its mapped attribute columns, the SOP
// Instance UID it is found by in DCM080018, and the whole data set (explicit VR little
// endian, UTF-8) in DICOMDATASET. Every write goes through the database facade, so the
// notification hub sees it; a write the database refuses is answered as a failure.
//
// Handlers run on the listener's workers; they keep no state of their own.
#include <memory>
#include <string>

#include "dicomctl/HandlerContext.h"
#include "dicomnet/DicomServer.h"

namespace vexo {


class TProcedureStepHandlers {
 public:
  explicit TProcedureStepHandlers(const TDicomHandlerContext& context) : context_(context) {}

  TDimseStatus HandleProcedureStep(TDicomThrd& Thrd, TDicomDataset* InDataset,
                                   std::unique_ptr<TDicomDataset>& OutDataset, TDimseCommand Command,
                                   const std::string& SOPClass, std::string& SOPInstance, int ActionTypeID,
                                   int EventTypeID);
  TDimseStatus HandleMPPSCreate(TDicomThrd& Thrd, TDicomDataset& InDataset, std::string& SOPInstance);
  TDimseStatus HandleMPPSSet(TDicomThrd& Thrd, TDicomDataset& InDataset, const std::string& SOPInstance);
  TDimseStatus HandleMPPSGet(TDicomThrd& Thrd, std::unique_ptr<TDicomDataset>& OutDataset,
                             const std::string& SOPInstance);

  TDimseStatus HandleGPSPSAction(TDicomThrd& Thrd, TDicomDataset& InDataset, const std::string& SOPInstance,
                                 int ActionTypeID);
  TDimseStatus HandleGPPPSCreate(TDicomThrd& Thrd, TDicomDataset& InDataset, const std::string& SOPInstance);
  TDimseStatus HandleGPPPSSet(TDicomThrd& Thrd, TDicomDataset& InDataset, const std::string& SOPInstance);
  TDimseStatus HandleGPPPSGet(TDicomThrd& Thrd, std::unique_ptr<TDicomDataset>& OutDataset,
                              const std::string& SOPInstance);
  // The stored data set of the GP-SPS with that SOP Instance UID; nullptr when there is none.
  std::unique_ptr<TDicomDataset> LoadScheduledStepDataset(const std::string& SOPInstanceUID);

 private:
  const TDicomHandlerContext& context_;
};

// Sets the control's listener's procedure-step event; called from TDicomControl::Start.
void RegisterProcedureStepHandlers(const TDicomHandlerContext& context);

}  // namespace vexo
