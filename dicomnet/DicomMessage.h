#pragma once
// DIMSE messages: the command set of one request or response (group 0000,
// always implicit VR little endian on the wire), the code tables of commands and
// statuses and the status texts that handlers put into logs and results.
//
// The statuses themselves are in dicom/DimseStatus.h: a message keeps a code
// outside their table as it came (StatusCode) with Status = DSUnknownStatus.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dicom/DimseStatus.h"
#include "dicom/Stream.h"
#include "dicom/TransferSyntax.h"

namespace vexo {

class TDicomDataset;

enum TDimseCommand : uint8_t {
  CStoreRQ,
  CStoreRSP,
  CGetRQ,
  CGetRSP,
  CFindRQ,
  CFindRSP,
  CMoveRQ,
  CMoveRSP,
  CEchoRQ,
  CEchoRSP,
  NEventReportRQ,
  NEventReportRSP,
  NGetRQ,
  NGetRSP,
  NSetRQ,
  NSetRSP,
  NActionRQ,
  NActionRSP,
  NCreateRQ,
  NCreateRSP,
  NDeleteRQ,
  NDeleteRSP,
  CCancelRQ,
  None,
};
// The Command Field (0000,0100) value of each command.
extern const uint16_t DimseCommandCodes[24];
inline constexpr bool IsDimseRequest(TDimseCommand c) { return c == CCancelRQ || (c < CCancelRQ && c % 2 == 0); }

std::optional<TDimseCommand> CommandFieldToDimseCommand(uint16_t code);

enum TDimsePriorty : uint8_t { DPLow, DPMedium, DPHigh };
enum TDataSetType : uint8_t { DSTData, DSTNoData };

class TCustomDicomMessage {
 public:
  std::string AffectedSOPClassUID;
  std::string RequestedSOPClassUID;
  TDimseCommand CommandField = None;
  uint16_t MessageID = 0;
  uint16_t MessageIDBeingRespondedTo = 0;
  std::string MoveDestination;
  TDimsePriorty Priority = DPMedium;
  TDataSetType DataSetType = DSTNoData;
  TDimseStatus Status = DSSuccess;
  uint16_t StatusCode = 0;  // the code on the wire; follows Status unless it is DSUnknownStatus
  std::vector<uint32_t> OffendingElement;
  std::string ErrorComment;
  uint16_t ErrorID = 0;
  std::string AffectedSOPInstanceUID;
  std::string RequestedSOPInstanceUID;
  uint16_t EventTypeID = 0;
  std::vector<uint32_t> AttributeIdentifierList;
  uint16_t ActionTypeID = 0;
  uint16_t NumberOfRemainingSuboperations = 0;
  uint16_t NumberOfCompletedSuboperations = 0;
  uint16_t NumberOfFailedSuboperations = 0;
  uint16_t NumberOfWarningSuboperations = 0;
  std::string MoveOriginatorAETitle;
  uint16_t MoveOriginatorMessageID = 0;

  // Sets Status and the code that goes with it.
  void SetStatus(TDimseStatus value);
  // Sets the code as received and Status to its table member or DSUnknownStatus.
  void SetStatusCode(uint16_t code);
  TDimseStatusClass StatusClass() const { return DimseStatusClassOf(StatusCode); }
  // The status text, or "Unknown status (XXXX)" for a code outside the table.
  std::string StatusText() const;
};

class TDicomMessage : public TCustomDicomMessage {
 public:
  // Every field back to its default.
  void Clear();
  // Raises EDMException "Command filed not set." without a command and "Wrong
  // message id." for a request other than C-CANCEL-RQ with message ID 0.
  void SaveToDataset(TDicomDataset& dataset) const;
  // Fields whose element is present with a value are set; others keep their value.
  // Raises EDMException "Unsupported dimse command field found: XXXX".
  void LoadFromDataset(TDicomDataset& dataset);
  // Command sets; callers pass implicit VR little endian.
  void SaveToStream(TStream& stream, TTransferSyntax ts) const;
  void LoadFromStream(TStream& stream, TTransferSyntax ts);
};

}  // namespace vexo
