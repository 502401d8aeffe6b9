#include "dicomnet/DicomMessage.h"

#include "dicom/DicomDataset.h"
#include "dicom/DicomTags.h"
#include "dicomnet/DicomNetException.h"
#include "server/base/StrUtils.h"

namespace vexo {

const uint16_t DimseCommandCodes[24] = {
    0x0001, 0x8001, 0x0010, 0x8010, 0x0020, 0x8020, 0x0021, 0x8021, 0x0030, 0x8030, 0x0100, 0x8100,
    0x0110, 0x8110, 0x0120, 0x8120, 0x0130, 0x8130, 0x0140, 0x8140, 0x0150, 0x8150, 0x0FFF, 0x0000,
};

const uint16_t DimseStatusCodes[kDimseStatusCount] = {
    0x0000, 0xA700, 0xA900, 0xFE00, 0xFF00, 0xFF01, 0xA701, 0xA702, 0xA801, 0xB000, 0xC000, 0xC001,
    0xC002, 0xC003, 0xC004, 0xC005, 0xC100, 0xC200, 0x0107, 0x0116, 0x0122, 0x0119, 0x0111, 0x0210,
    0x0115, 0x0106, 0x0117, 0x0120, 0x0121, 0x0212, 0x0114, 0x0105, 0x0113, 0x0112, 0x0118, 0x0110,
    0x0213, 0x0211, 0x0123, 0xA501, 0xA502, 0xA503, 0xA504, 0xA505, 0xA506, 0xA705, 0xFFFF,
};

const char* const DimseStatusText[kDimseStatusCount] = {
    "Success",
    "Failure - Refused: Out of Resources",
    "Failure - Identifier does not match SOP Class",
    "Cancel - Terminated due to Cancel request",
    "Pending",
    "Pending - Matches are continuing \u2013 Warning that one or more Optional Keys were not supported for "
    "existence and/or matching for this Identifier.",
    "Failure - Refused: Out of Resources \u2013 Unable to calculaten umber of matches",
    "Failure - Refused: Out of Resources \u2013 Unable to perform sub-operations",
    "Failure - Refused: Move Destination unknown",
    "Warning - Sub-operations Complete \u2013 One or more Failures",
    "Failure - Unable to process",
    "Failure - Unable to process - Query identifier cannot be used to query the database",
    "Failure - Empty Destination AE specified",
    "Failure - Destination not found or allowed",
    "Failure - Search Error",
    "Failure - Destination not available",
    "Failure - More than one match found",
    "Failure - Unable to support requested template",
    "Warning - Attribute list error",
    "Warning - Attribute Value Out of Range",
    "Failure - Refused: SOP class not supported",
    "Failure - Class-instance conflict",
    "Failure - Duplicate SOP instance",
    "Failure - Duplicate invocation",
    "Failure - Invalid argument value",
    "Failure - Invalid attribute value",
    "Failure - Invalid object instance",
    "Failure - Missing attribute",
    "Failure - Missing attribute value",
    "Failure - Mistyped argument",
    "Failure - No such argument",
    "Failure - No such attribute",
    "Failure - No such event type",
    "Failure - No such object instance",
    "Failure - No such SOP class",
    "Failure - Processing failure",
    "Failure - Resource limitation",
    "Failure - Unrecognized operation",
    "Failure - No such action type",
    "Failure - Refused because General Purpose Scheduled Procedure Step Object may no longer be updated",
    "Failure - Refused because the wrong Transaction UID is used.",
    "Failure - Refused because the General Purpose Scheduled Procedure Step SOP Instance is already in the "
    "\u201cIN PROGRESS\u201d state",
    "Failure - Refused because the related General Purpose Scheduled Procedure Step SOP Instance is not in the "
    "\u201cIN PROGRESS\u201d state.",
    "Failure - Refused because Referenced General Purpose Scheduled Procedure Step Transaction UID does not match "
    "the Transaction UID of the N-ACTION request.",
    "Failure - Refused because the General Purpose Performed Procedure Step SOP Instance is not in the "
    "\u201cIN PROGRESS\u201d state",
    "Failure - CStore Duplicate SOP instance",
    "Unknown status",
};

TDimseStatusClass DimseStatusClassOf(uint16_t code) {
  if (code == 0x0000) return dscSuccess;
  if (code >= 0xFF00) return dscPending;
  if (code == 0xFE00) return dscCancel;
  if (code == 0x0001 || code == 0x0107 || code == 0x0116 || (code >= 0xB000 && code <= 0xBFFF)) return dscWarning;
  return dscFailure;
}

std::optional<TDimseCommand> CommandFieldToDimseCommand(uint16_t code) {
  for (int i = 0; i < None; ++i)
    if (DimseCommandCodes[i] == code) return static_cast<TDimseCommand>(i);
  return std::nullopt;
}

TDimseStatus StatusToDimseStatus(uint16_t code) {
  for (int i = 0; i < DSUnknownStatus; ++i)
    if (DimseStatusCodes[i] == code) return static_cast<TDimseStatus>(i);
  return DSUnknownStatus;
}

void TCustomDicomMessage::SetStatus(TDimseStatus value) {
  Status = value;
  if (value != DSUnknownStatus) StatusCode = DimseStatusCodes[value];
}

void TCustomDicomMessage::SetStatusCode(uint16_t code) {
  StatusCode = code;
  Status = StatusToDimseStatus(code);
}

std::string TCustomDicomMessage::StatusText() const {
  if (Status != DSUnknownStatus) return DimseStatusText[Status];
  return Format("Unknown status (%04X)", StatusCode);
}

void TDicomMessage::Clear() { static_cast<TCustomDicomMessage&>(*this) = TCustomDicomMessage(); }

namespace {

bool In(TDimseCommand c, std::initializer_list<TDimseCommand> set) {
  for (auto x : set)
    if (x == c) return true;
  return false;
}

void AddText(TDicomDataset& ds, uint32_t tag, const std::string& value) {
  TDataElement* e = ds.AddNewElement(tag);
  if (!value.empty()) e->AddString(value);
}

void AddNumber(TDicomDataset& ds, uint32_t tag, int64_t value) { ds.AddNewElement(tag)->AddInteger(value); }

// The element when present with at least one value.
TDataElement* Valued(TDicomDataset& ds, uint32_t tag) {
  TDataElement* e = ds.FindElement(tag);
  return e && e->GetCount() > 0 ? e : nullptr;
}

void Take(TDicomDataset& ds, uint32_t tag, std::string& field) {
  if (TDataElement* e = Valued(ds, tag)) field = e->GetAsString(0);
}

void Take(TDicomDataset& ds, uint32_t tag, uint16_t& field) {
  if (TDataElement* e = Valued(ds, tag)) field = static_cast<uint16_t>(e->GetAsInteger(0));
}

void Take(TDicomDataset& ds, uint32_t tag, std::vector<uint32_t>& field) {
  if (TDataElement* e = Valued(ds, tag)) {
    field.clear();
    for (int i = 0; i < e->GetCount(); ++i) field.push_back(static_cast<uint32_t>(e->GetAsInteger(i)));
  }
}

}  // namespace

void TDicomMessage::SaveToDataset(TDicomDataset& ds) const {
  const TDimseCommand c = CommandField;
  if (c == None) throw EDMException("Command filed not set.");
  const bool response = !IsDimseRequest(c);
  AddNumber(ds, tagCommandGroupLength, 0);
  if (In(c, {CStoreRQ, CGetRQ, CFindRQ, CMoveRQ, CEchoRQ, NEventReportRQ, NCreateRQ}) ||
      (response && !AffectedSOPClassUID.empty()))
    AddText(ds, tagAffectedSOPClassUID, AffectedSOPClassUID);
  if (In(c, {NGetRQ, NSetRQ, NActionRQ, NDeleteRQ})) AddText(ds, tagRequestedSOPClassUID, RequestedSOPClassUID);
  AddNumber(ds, tagCommandField, DimseCommandCodes[c]);
  if (!response && c != CCancelRQ) {
    if (MessageID == 0) throw EDMException("Wrong message id.");
    AddNumber(ds, tagMessageID, MessageID);
  }
  if (response || c == CCancelRQ) AddNumber(ds, tagMessageIDBeingRespondedTo, MessageIDBeingRespondedTo);
  if (c == CMoveRQ) AddText(ds, tagMoveDestination, MoveDestination);
  if (In(c, {CStoreRQ, CGetRQ, CFindRQ, CMoveRQ}))
    AddNumber(ds, tagPriority, Priority == DPLow ? 0x0002 : Priority == DPHigh ? 0x0001 : 0x0000);
  AddNumber(ds, tagCommandDataSetType, DataSetType == DSTData ? 0xFFFF : 0x0101);
  if (response) AddNumber(ds, tagStatus, Status == DSUnknownStatus ? StatusCode : DimseStatusCodes[Status]);
  if (c == CStoreRQ ||
      (!AffectedSOPInstanceUID.empty() &&
       In(c, {CStoreRSP, NEventReportRQ, NEventReportRSP, NGetRSP, NSetRSP, NActionRSP, NCreateRQ, NCreateRSP,
              NDeleteRSP})))
    AddText(ds, tagAffectedSOPInstanceUID, AffectedSOPInstanceUID);
  if (In(c, {NGetRQ, NSetRQ, NActionRQ, NDeleteRQ}))
    AddText(ds, tagRequestedSOPInstanceUID, RequestedSOPInstanceUID);
  if (c == NEventReportRQ || (c == NEventReportRSP && EventTypeID != 0)) AddNumber(ds, tagEventTypeID, EventTypeID);
  if (c == NGetRQ && !AttributeIdentifierList.empty()) {
    TDataElement* e = ds.AddNewElement(tagAttributeIdentifierList);
    for (uint32_t tag : AttributeIdentifierList) e->AddInteger(tag);
  }
  if (c == NActionRQ || (c == NActionRSP && ActionTypeID != 0)) AddNumber(ds, tagActionTypeID, ActionTypeID);
  if (c == CGetRSP || c == CMoveRSP) {
    AddNumber(ds, tagNumberOfRemainingSuboperations, NumberOfRemainingSuboperations);
    AddNumber(ds, tagNumberOfCompletedSuboperations, NumberOfCompletedSuboperations);
    AddNumber(ds, tagNumberOfFailedSuboperations, NumberOfFailedSuboperations);
    AddNumber(ds, tagNumberOfWarningSuboperations, NumberOfWarningSuboperations);
  }
  if (c == CStoreRQ && !MoveOriginatorAETitle.empty())
    AddText(ds, tagMoveOriginatorApplicationEntityTitle, MoveOriginatorAETitle);
  if (c == CStoreRQ && MoveOriginatorMessageID != 0)
    AddNumber(ds, tagMoveOriginatorMessageID, MoveOriginatorMessageID);
}

void TDicomMessage::LoadFromDataset(TDicomDataset& ds) {
  Take(ds, tagAffectedSOPClassUID, AffectedSOPClassUID);
  Take(ds, tagRequestedSOPClassUID, RequestedSOPClassUID);
  if (TDataElement* e = Valued(ds, tagCommandField)) {
    auto code = static_cast<uint16_t>(e->GetAsInteger(0));
    auto command = CommandFieldToDimseCommand(code);
    if (!command) throw EDMException(Format("Unsupported dimse command field found: %04X", code));
    CommandField = *command;
  }
  Take(ds, tagMessageID, MessageID);
  Take(ds, tagMessageIDBeingRespondedTo, MessageIDBeingRespondedTo);
  Take(ds, tagMoveDestination, MoveDestination);
  if (TDataElement* e = Valued(ds, tagPriority)) {
    int64_t v = e->GetAsInteger(0);
    Priority = v == 0x0001 ? DPHigh : v == 0x0002 ? DPLow : DPMedium;
  }
  if (TDataElement* e = Valued(ds, tagCommandDataSetType))
    DataSetType = e->GetAsInteger(0) == 0x0101 ? DSTNoData : DSTData;
  if (TDataElement* e = Valued(ds, tagStatus)) SetStatusCode(static_cast<uint16_t>(e->GetAsInteger(0)));
  Take(ds, tagOffendingElement, OffendingElement);
  Take(ds, tagErrorComment, ErrorComment);
  Take(ds, tagErrorID, ErrorID);
  Take(ds, tagAffectedSOPInstanceUID, AffectedSOPInstanceUID);
  Take(ds, tagRequestedSOPInstanceUID, RequestedSOPInstanceUID);
  Take(ds, tagEventTypeID, EventTypeID);
  Take(ds, tagAttributeIdentifierList, AttributeIdentifierList);
  Take(ds, tagActionTypeID, ActionTypeID);
  Take(ds, tagNumberOfRemainingSuboperations, NumberOfRemainingSuboperations);
  Take(ds, tagNumberOfCompletedSuboperations, NumberOfCompletedSuboperations);
  Take(ds, tagNumberOfFailedSuboperations, NumberOfFailedSuboperations);
  Take(ds, tagNumberOfWarningSuboperations, NumberOfWarningSuboperations);
  Take(ds, tagMoveOriginatorApplicationEntityTitle, MoveOriginatorAETitle);
  Take(ds, tagMoveOriginatorMessageID, MoveOriginatorMessageID);
}

void TDicomMessage::SaveToStream(TStream& stream, TTransferSyntax ts) const {
  TDicomDataset ds;
  SaveToDataset(ds);
  ds.SaveToStream(stream, ts, false);
}

void TDicomMessage::LoadFromStream(TStream& stream, TTransferSyntax ts) {
  TDicomDataset ds;
  ds.LoadFromStream(stream, ts, false);
  if (ds.Status == DdsFailed || ds.Status == DdsErrorInDataElement || ds.Status == DdsErrorInDataElementSavedData)
    throw EDMException("Malformed command set: " + ds.StatusMessage);
  LoadFromDataset(ds);
}

}  // namespace vexo
