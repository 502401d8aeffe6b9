#pragma once
// The statuses of DIMSE responses: their code table and texts, and the class
// (success, warning, failure, cancel, pending) of any status code. They belong
// to the data model, not to the network layer, because the code that handles an
// object (storing it, for one) answers with them without talking to a peer.
//
// A code outside the table is not an error: it reads DSUnknownStatus here, and
// DimseStatusClassOf tells its class by its range, so a peer's vendor-specific
// warning never ends an association.
#include <cstdint>

namespace vexo {

enum TDimseStatus : uint8_t {
  DSSuccess,
  DSFailureOutOfResources,
  DSFailureIdentifierNotMatchSOPClass,
  DSCancel,
  DSPending,
  DSPendingWarn,
  DSFailureOutOfResourcesCalculate,
  DSFailureOutOfResourcesSubOperations,
  DSFailureMoveDestinationUnknown,
  DSWarningSubOperationsCompleteWithFailures,
  DSFailureUnableToProcess,
  DSFailureUnableToProcessQuery,
  DSEmptyDestinationAESpecified,
  DSDestinationNotFoundOrAllowed,
  DSSearchError,
  DSDestinationNotAvailable,
  DSFailureMoreThanOneMatchFound,
  DSFailureUnableToSupportRequestedTemplate,
  DSAttributeFistError,
  DSAttributeValueOutOfRange,
  DSRefusedSOPClassNotSupported,
  DSClassInstanceConflict,
  DSDuplicateSOPInstance,
  DSDuplicateInvocation,
  DSInvalidArgumentValue,
  DSInvalidAttributeValue,
  DSInvalidObjectInstance,
  DSMissingAttribute,
  DSMissingAttributeValue,
  DSMistypedArgument,
  DSNoSuchArgument,
  DSNoSuchAttribute,
  DSNoSuchEventType,
  DSNoSuchObjectInstance,
  DSNoSuchSOPClass,
  DSProcessingFailure,
  DSResourceLimitation,
  DSUnrecognizedOperation,
  DSNoSuchActionType,
  DSGPSPSNoLongerUpdated,
  DSGPSPSWrongTransactionUID,
  DSGPSPSAlreadyInProgressState,
  DSGPSPSNotInProgressState,
  DSTransactionUIDNotMatch,
  DSGPPPSNotInProgressState,
  DSInsufficientStorage,
  DSUnknownStatus,  // a code outside the table; the message keeps the code itself
};
inline constexpr int kDimseStatusCount = DSUnknownStatus + 1;
// The Status (0000,0900) value of each member; DSUnknownStatus has none (0xFFFF here).
extern const uint16_t DimseStatusCodes[kDimseStatusCount];
// UTF-8 texts; DSUnknownStatus reads "Unknown status".
extern const char* const DimseStatusText[kDimseStatusCount];

enum TDimseStatusClass : uint8_t { dscSuccess, dscWarning, dscFailure, dscCancel, dscPending };
// By the ranges of DICOM PS3.7: 0x0000 success; 0xFF00-0xFFFF pending; 0xFE00
// cancel; 0x0001, 0x0107, 0x0116 and 0xB000-0xBFFF warning; everything else failure.
TDimseStatusClass DimseStatusClassOf(uint16_t code);

// DSUnknownStatus for a code outside the table.
TDimseStatus StatusToDimseStatus(uint16_t code);

}  // namespace vexo
