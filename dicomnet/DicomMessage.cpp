/*
 * Turns the fields of a DIMSE message into a command-set dataset and back, and from there into
 * bytes. Saving chooses the elements by CommandField, while loading takes the known elements that
 * are present, whatever the command is. SaveToStream and LoadFromStream wrap these two steps
 * around a temporary dataset. The command table and the status setters keep enum members and wire
 * codes in step, and a status code outside the table survives a round trip in StatusCode.
 */
#include "dicomnet/DicomMessage.h"

#include "dicom/DicomDataset.h"
#include "dicom/DicomTags.h"
#include "dicomnet/DicomNetException.h"
#include "base/StrUtils.h"

namespace vexo {

// Indexed by TDimseCommand, so the order must match the enum. A response sits right after its
// request and has the same code with 0x8000 added: CFindRQ (4) is 0x0020 and CFindRSP (5) is
// 0x8020. The last entry only fills the slot of None.
const uint16_t DimseCommandCodes[24] = {
    0x0001, 0x8001, 0x0010, 0x8010, 0x0020, 0x8020, 0x0021, 0x8021, 0x0030, 0x8030, 0x0100, 0x8100,
    0x0110, 0x8110, 0x0120, 0x8120, 0x0130, 0x8130, 0x0140, 0x8140, 0x0150, 0x8150, 0x0FFF, 0x0000,
};

std::optional<TDimseCommand> CommandFieldToDimseCommand(uint16_t code) {
  // Stopping before None makes code 0x0000 give nullopt instead of None; 0x8150 is found at index
  // 21, NDeleteRSP.
  for (int i = 0; i < None; ++i)
    if (DimseCommandCodes[i] == code) return static_cast<TDimseCommand>(i);
  return std::nullopt;
}

void TCustomDicomMessage::SetStatus(TDimseStatus value) {
  Status = value;
  // DSUnknownStatus has no code of its own, so StatusCode keeps what it held before.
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

// Assigning a fresh base object resets everything because the derived class adds no fields. A
// field declared in TDicomMessage itself would not be reset here.
void TDicomMessage::Clear() { static_cast<TCustomDicomMessage&>(*this) = TCustomDicomMessage(); }

namespace {

bool In(TDimseCommand c, std::initializer_list<TDimseCommand> set) {
  for (auto x : set)
    if (x == c) return true;
  return false;
}

void AddText(TDicomDataset& ds, uint32_t tag, const std::string& value) {
  // The element is added even for an empty string, so it is present but without a value. When
  // loading, Valued treats such an element like an absent one.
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
  // Only the first value is used; without one the field is left alone.
  if (TDataElement* e = Valued(ds, tag)) field = e->GetAsString(0);
}

void Take(TDicomDataset& ds, uint32_t tag, uint16_t& field) {
  if (TDataElement* e = Valued(ds, tag)) field = static_cast<uint16_t>(e->GetAsInteger(0));
}

void Take(TDicomDataset& ds, uint32_t tag, std::vector<uint32_t>& field) {
  if (TDataElement* e = Valued(ds, tag)) {
    // Clearing happens only once values are known to exist, so a missing element leaves the old
    // list in place.
    field.clear();
    for (int i = 0; i < e->GetCount(); ++i) field.push_back(static_cast<uint32_t>(e->GetAsInteger(i)));
  }
}

}  // namespace

// Elements are added in ascending tag order, the order a DICOM data set has on the wire; new ones
// should be slotted in by tag.
void TDicomMessage::SaveToDataset(TDicomDataset& ds) const {
  const TDimseCommand c = CommandField;
  if (c == None) throw EDMException("Command filed not set.");
  const bool response = !IsDimseRequest(c);
  // Zero is a placeholder. The encoded stream carries the real length, such as 56 for the
  // C-ECHO-RQ in the test.
  AddNumber(ds, tagCommandGroupLength, 0);
  // These requests carry the class UID even when it is empty; a response carries it only when it
  // is set.
  if (In(c, {CStoreRQ, CGetRQ, CFindRQ, CMoveRQ, CEchoRQ, NEventReportRQ, NCreateRQ}) ||
      (response && !AffectedSOPClassUID.empty()))
    AddText(ds, tagAffectedSOPClassUID, AffectedSOPClassUID);
  if (In(c, {NGetRQ, NSetRQ, NActionRQ, NDeleteRQ})) AddText(ds, tagRequestedSOPClassUID, RequestedSOPClassUID);
  AddNumber(ds, tagCommandField, DimseCommandCodes[c]);
  // C-CANCEL-RQ counts as a request but has no message ID of its own: it names the message to
  // cancel through MessageIDBeingRespondedTo.
  if (!response && c != CCancelRQ) {
    // Zero is the field's default and so means "not set". By now some elements have been added, so
    // after this exception the dataset is partly filled.
    if (MessageID == 0) throw EDMException("Wrong message id.");
    AddNumber(ds, tagMessageID, MessageID);
  }
  if (response || c == CCancelRQ) AddNumber(ds, tagMessageIDBeingRespondedTo, MessageIDBeingRespondedTo);
  if (c == CMoveRQ) AddText(ds, tagMoveDestination, MoveDestination);
  if (In(c, {CStoreRQ, CGetRQ, CFindRQ, CMoveRQ}))
    AddNumber(ds, tagPriority, Priority == DPLow ? 0x0002 : Priority == DPHigh ? 0x0001 : 0x0000);
  // 0x0101 alone means that no data set follows; any other value announces one.
  AddNumber(ds, tagCommandDataSetType, DataSetType == DSTData ? 0xFFFF : 0x0101);
  // A status outside the table is sent with its original code, so 0xB007 goes out as 0xB007.
  if (response) AddNumber(ds, tagStatus, Status == DSUnknownStatus ? StatusCode : DimseStatusCodes[Status]);
  // Why a request failed, for the peer's operator (a value of at most 64 characters).
  if (response && !ErrorComment.empty()) AddText(ds, tagErrorComment, ErrorComment.substr(0, 64));
  // C-STORE-RQ writes the instance UID even when empty. The listed commands write it only when
  // set, and others, such as C-MOVE-RSP, drop it.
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
  // Without this element CommandField stays as it was, while an unlisted code raises.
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
    // Any code other than 1 or 2 becomes medium, not just 0.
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
  // A message that cannot be encoded raises here, before a byte reaches the stream.
  SaveToDataset(ds);
  ds.SaveToStream(stream, ts, false);
}

void TDicomMessage::LoadFromStream(TStream& stream, TTransferSyntax ts) {
  TDicomDataset ds;
  ds.LoadFromStream(stream, ts, false);
  // Checked before LoadFromDataset, so a malformed command set leaves the message's fields
  // untouched.
  if (ds.Status == DdsFailed || ds.Status == DdsErrorInDataElement || ds.Status == DdsErrorInDataElementSavedData)
    throw EDMException("Malformed command set: " + ds.StatusMessage);
  LoadFromDataset(ds);
}

}  // namespace vexo
