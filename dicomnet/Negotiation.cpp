/*
 * Builds the presentation contexts a requester proposes, looks up the answers to them, and turns
 * the role and extended negotiation sub-items into bytes and back. A requested context gets its
 * transfer syntaxes from the kind of its abstract syntax and its ID from the list's running
 * counter. Both sub-item classes share one pair of helpers for their common body and differ in how
 * they treat the two trailing bytes. Lists own their entries through unique pointers, so pointers
 * handed out end with the entry.
 */
#include "dicomnet/Negotiation.h"

#include "dicom/SOPClass.h"
#include "dicomnet/WireBytes.h"

namespace vexo {

// Indexed by the ordinal of TDULConnectionStatus, so a new status needs its text at the same
// position and a larger array size here and in the header.
const char* const DULConnectionStatusText[6] = {
    "NotConnected",
    "Connected",
    "ConnectionFailedNoReason",
    "ConnectionFailedAppContextNotSup",
    "ConnectionFailedUnknownCallingAE",
    "ConnectionFailedUnknownCalledAE",
};


void TRQPresantationContext::AddTransferSyntaxes(TTransferSyntaxSet set, TTransferSyntaxMode mode) {
  TransferSyntaxes.clear();
  if (set == tssStandard) {
    // This fixed list does not depend on mode; the parameter matters for the table lookup below.
    TransferSyntaxes = {"1.2.840.10008.1.2", "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.2"};
    return;
  }
  const TTransferSyntaxList& table = TransferSyntaxList();
  for (int i = 0; i < table.GetCount(); ++i) {
    const TTransferSyntaxObject& row = table.GetItem(i);
    if (row.Support.Contains(mode)) TransferSyntaxes.push_back(row.UID);
  }
}

uint8_t TRQPresantationContextList::Add(const std::string& abstractSyntax, TTransferSyntaxMode mode) {
  auto context = std::make_unique<TRQPresantationContext>();
  context->AbstractSyntax = abstractSyntax;
  context->AddTransferSyntaxes(StorageSOPClassList().Contains(abstractSyntax) ? tssAll : tssStandard, mode);
  return AddContext(std::move(context));
}

uint8_t TRQPresantationContextList::AddContext(std::unique_ptr<TRQPresantationContext> context) {
  // An ID set by the caller is kept and does not move NextID, so a caller mixing both ways must
  // pick IDs the counter will not reach.
  if (context->ID == 0) {
    context->ID = NextID;
    // Steps by two to stay odd: 1, 3, 5 and so on. The 128th context gets 255, after which the
    // cast wraps the counter back to 1.
    NextID = static_cast<uint8_t>(NextID + 2);
  }
  // Read before the move, since context is null once the list has taken it.
  uint8_t id = context->ID;
  Items.push_back(std::move(context));
  return id;
}

void TRQPresantationContextList::Clear() {
  Items.clear();
  NextID = 1;
}

TACPresantationContext* TACPresantationContextList::FindByID(uint8_t id) const {
  for (const auto& item : Items)
    if (item->ID == id) return item.get();
  return nullptr;
}

namespace {

// The common body of the role and extended negotiation sub-items: a UID with its
// own 16-bit length, then two bytes.
void SaveUIDAndTwoBytes(TStream& stream, uint8_t itemType, const std::string& uid, uint8_t b1, uint8_t b2) {
  wire::TBytes out;
  size_t start = out.BeginItem(itemType);
  out.U16(static_cast<uint16_t>(uid.size()));
  out.Text(uid);
  out.U8(b1);
  out.U8(b2);
  out.EndItem(start);
  out.WriteTo(stream);
}

// Reads the UID and up to two bytes within itemLength; the stream ends at the item's end.
void LoadUIDAndTwoBytes(TStream& stream, uint16_t itemLength, std::string& uid, uint8_t& b1, uint8_t& b2) {
  // The whole item must be present before end is computed, so the final SetPosition stays inside
  // the stream.
  if (itemLength > stream.Remaining()) wire::ThrowTooShort();
  int64_t end = stream.GetPosition() + itemLength;
  uint16_t uidLength = wire::ReadU16(stream);
  // The 2 is the UID's own length field. With itemLength 19 a UID of 17 bytes just fits and leaves
  // no room for the two bytes; 18 is refused.
  if (uidLength + 2 > itemLength) wire::ThrowTooShort();
  uid = wire::ReadText(stream, uidLength);
  // A byte that the item does not hold reads as 0, so a short item is accepted and counts as not
  // set.
  b1 = stream.GetPosition() < end ? wire::ReadU8(stream) : 0;
  b2 = stream.GetPosition() < end ? wire::ReadU8(stream) : 0;
  // Jumps over whatever the item holds beyond the two bytes, so the next header is read from the
  // right place.
  stream.SetPosition(end);
}

}  // namespace

void TRoleSubItem::SaveToStream(TStream& stream) const {
  SaveUIDAndTwoBytes(stream, ItemType, SOPClassUID, SCURole, SCPRole);
}

void TRoleSubItem::LoadFromStream(TStream& stream, uint16_t itemLength) {
  LoadUIDAndTwoBytes(stream, itemLength, SOPClassUID, SCURole, SCPRole);
}

// Writes the flags as 0 or 1. Since loading takes just the value 1 as true, a received 2 becomes
// false and would go out again as 0, unlike the role bytes, which are kept unchanged.
void TExtendedNegotiationSubItem::SaveToStream(TStream& stream) const {
  SaveUIDAndTwoBytes(stream, ItemType, SOPClassUID, InfoByte1 ? 1 : 0, InfoByte2 ? 1 : 0);
}

void TExtendedNegotiationSubItem::LoadFromStream(TStream& stream, uint16_t itemLength) {
  uint8_t b1 = 0, b2 = 0;
  LoadUIDAndTwoBytes(stream, itemLength, SOPClassUID, b1, b2);
  InfoByte1 = b1 == 1;
  InfoByte2 = b2 == 1;
}

// Appends without looking for an entry of the same UID, so calling it twice for one class puts two
// sub-items on the wire.
void AddRoleSubItem(TSubItemList& list, const std::string& sopClassUID, bool scuRole, bool scpRole) {
  auto item = std::make_unique<TRoleSubItem>();
  item->SOPClassUID = sopClassUID;
  item->SCURole = scuRole ? 1 : 0;
  item->SCPRole = scpRole ? 1 : 0;
  list.push_back(std::move(item));
}

void AddExtendedNegotiationSubItem(TSubItemList& list, const std::string& sopClassUID, bool infoByte1,
                                   bool infoByte2) {
  auto item = std::make_unique<TExtendedNegotiationSubItem>();
  item->SOPClassUID = sopClassUID;
  item->InfoByte1 = infoByte1;
  item->InfoByte2 = infoByte2;
  list.push_back(std::move(item));
}

void TUserInfo::Clear() {
  UserIdentityType = uitNone;
  PositiveResponseRequested = 0;
  SubItems.clear();
  IdentityData.clear();
  IdentityResponse.clear();
  UserName.clear();
  Passcode.clear();
}

}  // namespace vexo
