/*
 * Answers storage commitment messages on the listener's side: one entry point sorts an incoming
 * message by its command and passes it to the request path or the event report path. A request is
 * checked for right, action type and attributes in that order, then copied into a TSCRequest and
 * queued for the responder thread, so a success answer only says that it was accepted. An event
 * report goes straight into the report cache. A message that fits neither path, or ends in a
 * standard exception, is answered with DSFailureUnableToProcess.
 */
#include "dicomctl/StorageCommitHandlers.h"

#include "dicom/DicomTags.h"
#include "dicom/SOPClass.h"
#include "dicomctl/HandlerContext.h"
#include "dicomctl/StorageCommitReportCache.h"
#include "dicomctl/StorageCommitThread.h"
#include "base/Log.h"
#include "base/StrUtils.h"
#include "session/SessionInfo.h"

namespace vexo {

namespace {

constexpr const char* kPrefix = "[DicomControl] ";

// A value of blanks only counts as missing, as does an element without values.
bool HasText(TDicomDataset& dataset, uint32_t tag) {
  TDataElement* element = dataset.FindElement(tag);
  return element != nullptr && element->GetCount() > 0 && !Trim(element->GetAsString(0)).empty();
}

bool HasItems(TDicomDataset& dataset, uint32_t tag) {
  TDataElement* element = dataset.FindElement(tag);
  return element != nullptr && element->GetCount() > 0;
}

}  // namespace

void RegisterStorageCommitHandlers(const TDicomHandlerContext& context) {
  // The callback's shared pointer keeps the handlers alive after this function returns. They hold
  // only a reference to the context, which must therefore outlive the callback.
  auto handlers = std::make_shared<TStorageCommitHandlers>(context, StorageCommitEventReportCache());
  context.Server->SetOnStorageCommitment(
      [handlers](TDicomThrd& t, TDicomDataset* in, std::unique_ptr<TDicomDataset>& out, TDimseCommand command,
                 const std::string& sopClass, std::string& sopInstance, int actionTypeID, int eventTypeID) {
        return handlers->HandleStorageCommitment(t, in, out, command, sopClass, sopInstance, actionTypeID,
                                                 eventTypeID);
      });
}

TDimseStatus TStorageCommitHandlers::HandleStorageCommitment(TDicomThrd& Thrd, TDicomDataset* InDataset,
                                                             std::unique_ptr<TDicomDataset>& /*OutDataset*/,
                                                             TDimseCommand Command, const std::string& SOPClass,
                                                             std::string& /*SOPInstance*/, int ActionTypeID,
                                                             int EventTypeID) {
  try {
    // Takes the place of a null data set so that both paths can work on a reference; a request
    // that gets as far as the attribute check then fails there.
    TDicomDataset empty;
    TDicomDataset& in = InDataset != nullptr ? *InDataset : empty;
    if (Command == NActionRQ && StorageCommitmentSOPClassList().Contains(SOPClass))
      return HandleStorageCommitRequest(Thrd, in, ActionTypeID);
    if (Command == NEventReportRQ) return HandleStorageCommitEventReport(Thrd, in, EventTypeID);
  } catch (const std::exception& e) {
    LogHandlerException("query/retrive request", e);
  }
  return DSFailureUnableToProcess;
}

TDimseStatus TStorageCommitHandlers::HandleStorageCommitRequest(TDicomThrd& Thrd, TDicomDataset& InDataset,
                                                                int ActionTypeID) {
  try {
    TSessionInfo* session = AssociationSessionOf(Thrd);
    if (session == nullptr || !session->HasRight("pacs_writeto")) {
      ServerLog().Info(std::string(kPrefix) + "Storage commit request: User needs pacs write access.");
      return DSFailureUnableToProcess;
    }
    ApplyForcedCharacterSet(InDataset, *session);
    // Checked before the attributes: action type 2 without a sequence is answered with
    // DSNoSuchActionType, not DSMissingAttribute.
    if (ActionTypeID != 1) {
      ServerLog().WarningFmt("[DicomControl] Storage commit request: %s", DimseStatusText[DSNoSuchActionType]);
      return DSNoSuchActionType;
    }
    if (!HasText(InDataset, tagTransactionUID) || !HasItems(InDataset, tagReferencedSOPSequence)) {
      ServerLog().Warning(std::string(kPrefix) + "Storage commit request: Missing Attribute(s).");
      return DSMissingAttribute;
    }
    auto request = std::make_unique<TSCRequest>();
    // The responder thread works on the request after this call has returned, so it needs a copy
    // of its own.
    request->AssignDataset(InDataset);
    request->UserID = session->UserID;
    request->AETitle = session->AETitle;
    if (context_.StorageCommitThread->AddRequest(std::move(request)) < 0) {
      ServerLog().Warning(std::string(kPrefix) + "Storage commit request: Too many requests are waiting; refused.");
      return DSResourceLimitation;
    }
    // Reached only by queued requests; refused ones leave a line in the server log instead.
    LogDicomAccess(*session, "storecommitreq", atRead);
    return DSSuccess;
  } catch (const std::exception& e) {
    LogHandlerException("storage commit request", e);
  }
  return DSFailureUnableToProcess;
}

TDimseStatus TStorageCommitHandlers::HandleStorageCommitEventReport(TDicomThrd& /*Thrd*/, TDicomDataset& InDataset,
                                                                    int EventTypeID) {
  return reports_.Add(InDataset, EventTypeID) ? DSSuccess : DSMissingAttribute;
}

}  // namespace vexo
