/*
 * Writes and reads the PDUs of an association and cuts DIMSE messages into P-DATA-TF fragments.
 * Associate PDUs are written with a length of zero and patched once their items follow; reading
 * walks the items by type and fills the negotiation objects. The maximum length a peer announces
 * in its user information may lower MaxPDULength, which then sets the fragment size for writing
 * and the PDV limit for reading. So the associate PDU has to be read before messages are sent with
 * the same object. Progress through a message lives in the positions of its command and data
 * streams.
 */
#include "dicomnet/PDUCodec.h"

#include <algorithm>

#include "dicomnet/DicomNetException.h"
#include "dicomnet/WireBytes.h"
#include "base/StrUtils.h"

namespace vexo {

// Indexed by TDULReason, so both must keep the same order: drRejectSUCalledAETitleNotRecognized
// has ordinal 9 and gives 7. The same byte stands for different reasons, so a peer needs the
// source byte as well to tell them apart.
const uint8_t DULReasonCodes[14] = {0, 1, 2, 4, 5, 6, 1, 2, 3, 7, 1, 2, 1, 2};

// Relies on the enum order: ordinals 6 to 9 are the service user's, 12 and above the second
// provider group, and the rest, aborts included, fall through to the last line.
TDULSource RejectSourceOf(TDULReason reason) {
  if (reason >= drRejectSUNoReason && reason <= drRejectSUCalledAETitleNotRecognized) return dsServiceUser;
  if (reason >= drRejectSP2TemporaryCongestion) return dsServiceProvider2;
  return dsServiceProvider1;
}

// Needs six readable bytes and skips the reserved second one. The bytes 04 00 00 00 01 00 give
// type 4 and length 256.
TPDUType TPDUType::Decode(const uint8_t* bytes) {
  TPDUType h;
  h.PDUType = bytes[0];
  h.PDULength = uint32_t{bytes[2]} << 24 | uint32_t{bytes[3]} << 16 | uint32_t{bytes[4]} << 8 | bytes[5];
  return h;
}

namespace {

constexpr uint8_t kItemApplicationContext = 0x10;
constexpr uint8_t kItemPresContextRQ = 0x20;
constexpr uint8_t kItemPresContextAC = 0x21;
constexpr uint8_t kItemAbstractSyntax = 0x30;
constexpr uint8_t kItemTransferSyntax = 0x40;
constexpr uint8_t kItemUserInfo = 0x50;
constexpr uint8_t kSubMaxLength = 0x51;
constexpr uint8_t kSubImplementationClass = 0x52;
constexpr uint8_t kSubRole = 0x54;
constexpr uint8_t kSubImplementationVersion = 0x55;
constexpr uint8_t kSubUserIdentity = 0x58;

struct TItemHeader {
  uint8_t Type = 0;
  uint16_t Length = 0;
  int64_t Read = 0;  // bytes of the header actually there
};

// A truncated header reads as type 0, which no reader accepts.
TItemHeader ReadItemHeader(TStream& in) {
  uint8_t b[kItemHeaderSize] = {0, 0, 0, 0};
  TItemHeader h;
  h.Read = in.Read(b, kItemHeaderSize);
  h.Type = h.Read == kItemHeaderSize ? b[0] : 0;
  h.Length = static_cast<uint16_t>(b[2] << 8 | b[3]);
  return h;
}

// Goes back by the bytes actually read, not by four, so a truncated header at the end also returns
// to where it began.
void StepBack(TStream& in, const TItemHeader& h) { in.Seek(-h.Read, soCurrent); }

void WriteAEField(wire::TBytes& out, const std::string& ae) {
  // Peers compare AE titles padded with spaces; a NUL-filled field is refused by some.
  std::string field = ae.substr(0, 16);
  // The field has no length on the wire, so it must be exactly 16 bytes. "STORE" gets 11 spaces,
  // and a title of 20 characters keeps its first 16.
  field.resize(16, ' ');
  out.Text(field);
}

void WritePDUHeader(wire::TBytes& out, uint8_t type, uint32_t length) {
  out.U8(type);
  out.U8(0);
  out.U32(length);
}

void WriteTextItem(wire::TBytes& out, uint8_t type, const std::string& text) {
  size_t start = out.BeginItem(type);
  out.Text(text);
  out.EndItem(start);
}

void WriteFourBytePDU(TStream& out, uint8_t type, uint8_t b1, uint8_t b2, uint8_t b3, uint8_t b4) {
  wire::TBytes bytes;
  WritePDUHeader(bytes, type, 4);
  bytes.U8(b1);
  bytes.U8(b2);
  bytes.U8(b3);
  bytes.U8(b4);
  bytes.WriteTo(out);
}

}  // namespace

void TDULCommon::WriteAssociate(uint8_t pduType, const std::string& calledAE, const std::string& callingAE,
                                TStream& out) {
  wire::TBytes bytes;
  // The length is a placeholder, because contexts and user information are appended afterwards;
  // PatchPDULength fills it in. The fixed fields that follow make up kAssociateHeaderSize: 2 + 2 +
  // 16 + 16 + 32 = 68.
  WritePDUHeader(bytes, pduType, 0);
  bytes.U16(1);
  bytes.U16(0);
  WriteAEField(bytes, calledAE);
  WriteAEField(bytes, callingAE);
  bytes.Zeros(32);
  WriteTextItem(bytes, kItemApplicationContext, ApplicationContextName);
  bytes.WriteTo(out);
}

void TDULCommon::WriteUserInfo(const TUserInfo& userInfo, bool request, TStream& out) {
  wire::TBytes bytes;
  size_t start = bytes.BeginItem(kItemUserInfo);
  size_t sub = bytes.BeginItem(kSubMaxLength);
  bytes.U32(userInfo.MaxPDULength);
  bytes.EndItem(sub);
  WriteTextItem(bytes, kSubImplementationClass, userInfo.ImplementationClassUID);
  // Sub-items write themselves to a TStream while the enclosing item is built in a byte buffer, so
  // they pass through a memory stream to be counted in the item's length.
  TMemoryStream subItems;
  for (const auto& item : userInfo.SubItems) item->SaveToStream(subItems);
  for (uint8_t b : subItems.Bytes()) bytes.U8(b);
  WriteTextItem(bytes, kSubImplementationVersion, userInfo.ImplementationVersionName);
  // The identity goes out in requests alone and for the two name types; with Kerberos or SAML set,
  // no identity sub-item is written.
  if (request && (userInfo.UserIdentityType == uitName || userInfo.UserIdentityType == uitNamePass)) {
    sub = bytes.BeginItem(kSubUserIdentity);
    bytes.U8(userInfo.UserIdentityType);
    bytes.U8(0);
    bytes.U16(static_cast<uint16_t>(userInfo.UserName.size()));
    bytes.Text(userInfo.UserName);
    if (userInfo.UserIdentityType == uitNamePass) {
      bytes.U16(static_cast<uint16_t>(userInfo.Passcode.size()));
      bytes.Text(userInfo.Passcode);
    } else {
      // The second length field is present even without a passcode, as zero.
      bytes.U16(0);
    }
    bytes.EndItem(sub);
  }
  bytes.EndItem(start);
  bytes.WriteTo(out);
}

// Patches the PDU length of the PDU that begins at start.
static void PatchPDULength(TStream& out, int64_t start) {
  int64_t end = out.GetPosition();
  // The PDU length leaves out its own header: a PDU from position 100 to 300 gets 194.
  uint32_t length = static_cast<uint32_t>(end - start - kPDUHeaderSize);
  uint8_t b[4] = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                  static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  // Skips the type and the reserved byte to reach the length. The position then returns to the
  // end, so that later writes append and do not overwrite the PDU.
  out.SetPosition(start + 2);
  out.WriteBuffer(b, 4);
  out.SetPosition(end);
}

void TDULCommon::WriteAssociateRQ(const std::string& calledAE, const std::string& callingAE,
                                  const TRQPresantationContextList& list, const TUserInfo& userInfo,
                                  TStream& out) {
  // The stream may already hold other bytes; the patch works from this position and not from zero.
  int64_t start = out.GetPosition();
  WriteAssociate(pduAssociateRQ, calledAE, callingAE, out);
  for (const auto& context : list.Items) {
    wire::TBytes bytes;
    size_t item = bytes.BeginItem(kItemPresContextRQ);
    bytes.U8(context->ID);
    bytes.Zeros(3);
    WriteTextItem(bytes, kItemAbstractSyntax, context->AbstractSyntax);
    for (const auto& ts : context->TransferSyntaxes) WriteTextItem(bytes, kItemTransferSyntax, ts);
    bytes.EndItem(item);
    bytes.WriteTo(out);
  }
  WriteUserInfo(userInfo, true, out);
  PatchPDULength(out, start);
}

void TDULCommon::WriteAssociateAC(const std::string& calledAE, const std::string& callingAE,
                                  const TACPresantationContextList& list, const TUserInfo& userInfo,
                                  TStream& out) {
  int64_t start = out.GetPosition();
  WriteAssociate(pduAssociateAC, calledAE, callingAE, out);
  for (const auto& answer : list.Items) {
    wire::TBytes bytes;
    size_t item = bytes.BeginItem(kItemPresContextAC);
    bytes.U8(answer->ID);
    bytes.U8(0);
    bytes.U8(answer->Result);
    bytes.U8(0);
    // A refused context carries no transfer syntax item; ReadAssociateAC accepts an answer without
    // one.
    if (answer->Result == 0) WriteTextItem(bytes, kItemTransferSyntax, answer->TransferSyntax);
    bytes.EndItem(item);
    bytes.WriteTo(out);
  }
  WriteUserInfo(userInfo, false, out);
  PatchPDULength(out, start);
}

void TDULCommon::ReadAssociateHeader(std::string& calledAE, std::string& callingAE, bool trim, TStream& in) {
  // Only bit 0 is kept, so a version field of 3 reads as 1 and one of 2 as 0.
  ProtocolVersion = wire::ReadU16(in) & 1;
  wire::ReadU16(in);
  calledAE = wire::ReadText(in, 16);
  callingAE = wire::ReadText(in, 16);
  if (trim) {
    calledAE = Trim(calledAE);
    callingAE = Trim(callingAE);
  }
  wire::Skip(in, 32);
}

void TDULCommon::LowerMaxPDULength(uint32_t announced) {
  // An announced 0 means no limit and changes nothing. From 16384, an announced 8192 lowers the
  // value and 32768 leaves it. It never rises here, so an object used for another association
  // keeps the lower value unless the caller resets it.
  if (announced != 0 && announced < MaxPDULength) MaxPDULength = announced;
}

// Reads sub-items until a header type outside 0x51 to 0x5F appears, which belongs to the caller's
// item loop and is put back. The length of the enclosing item is not consulted. Values found
// replace those in userInfo, while roles are appended to what it already holds.
void TDULCommon::ReadUserInfo(TUserInfo& userInfo, TStream& in) {
  for (;;) {
    TItemHeader h = ReadItemHeader(in);
    if (h.Type < 0x51 || h.Type > 0x5F) {
      StepBack(in, h);
      return;
    }
    if (h.Length > in.Remaining()) wire::ThrowTooShort();
    // Every sub-item is read within its own length, so whatever a sub-item holds
    // beyond the fields read here never shifts the next header.
    int64_t end = in.GetPosition() + h.Length;
    switch (h.Type) {
      case kSubMaxLength:
        // A body too short for the number yields 0, which LowerMaxPDULength treats as no limit.
        userInfo.MaxPDULength = h.Length >= 4 ? wire::ReadU32(in) : 0;
        break;
      case kSubImplementationClass:
        userInfo.ImplementationClassUID = wire::ReadText(in, h.Length);
        break;
      case kSubRole: {
        auto role = std::make_unique<TRoleSubItem>();
        role->LoadFromStream(in, h.Length);
        userInfo.SubItems.push_back(std::move(role));
        break;
      }
      case kSubImplementationVersion:
        userInfo.ImplementationVersionName = wire::ReadText(in, h.Length);
        break;
      case kSubUserIdentity: {
        // Four bytes are the least possible: type, response flag and the length of the first
        // field.
        if (h.Length < 4) wire::ThrowTooShort();
        userInfo.UserIdentityType = static_cast<TUserIdentityType>(wire::ReadU8(in));
        userInfo.PositiveResponseRequested = wire::ReadU8(in);
        uint16_t primary = wire::ReadU16(in);
        // Measured against the end of this sub-item and not of the stream, so a name cannot reach
        // into the next one. With a sub-item length of 12, at most 8 bytes of name are allowed.
        if (primary > end - in.GetPosition()) wire::ThrowTooShort();
        std::string first = wire::ReadText(in, primary);
        // For other identity types the first field is read and dropped.
        if (userInfo.UserIdentityType == uitName || userInfo.UserIdentityType == uitNamePass)
          userInfo.UserName = first;
        // A sub-item that ends after the name is accepted, and Passcode then keeps its earlier
        // value.
        if (userInfo.UserIdentityType == uitNamePass && end - in.GetPosition() >= 2) {
          uint16_t secondary = wire::ReadU16(in);
          if (secondary > end - in.GetPosition()) wire::ThrowTooShort();
          userInfo.Passcode = wire::ReadText(in, secondary);
        }
        break;
      }
      default:
        break;  // asynchronous operations window, extended negotiation and others: not interpreted
    }
    in.SetPosition(end);
    if (in.Remaining() <= 0) return;
  }
}

void TDULCommon::ReadAssociateRQ(std::string& calledAE, std::string& callingAE, TRQPresantationContextList& list,
                                 TUserInfo& userInfo, TStream& in) {
  ReadAssociateHeader(calledAE, callingAE, true, in);
  while (in.Remaining() > 0) {
    TItemHeader h = ReadItemHeader(in);
    switch (h.Type) {
      case kItemApplicationContext:
        ApplicationContextName = wire::ReadText(in, h.Length);
        break;
      case kItemPresContextRQ: {
        auto context = std::make_unique<TRQPresantationContext>();
        context->ID = wire::ReadU8(in);
        wire::Skip(in, 3);
        TItemHeader abstract = ReadItemHeader(in);
        // A header cut off by the end of the body is refused before its length is used.
        if (abstract.Read != kItemHeaderSize) wire::ThrowTooShort();
        context->AbstractSyntax = Trim(wire::ReadText(in, abstract.Length));
        while (in.Remaining() > 0) {
          TItemHeader ts = ReadItemHeader(in);
          // The first item of another type ends this context. Its header is put back for the outer
          // loop, which reads it as the next context or the user information.
          if (ts.Type != kItemTransferSyntax) {
            StepBack(in, ts);
            break;
          }
          context->TransferSyntaxes.push_back(Trim(wire::ReadText(in, ts.Length)));
        }
        // Goes straight into Items and not through AddContext, so the peer's ID stays as received,
        // even 0, and NextID does not move.
        list.Items.push_back(std::move(context));
        break;
      }
      case kItemUserInfo:
        ReadUserInfo(userInfo, in);
        // If the peer sent no maximum length, userInfo still holds the value it came in with, and
        // that one is compared.
        LowerMaxPDULength(userInfo.MaxPDULength);
        break;
      default:
        throw EDULException("Unexpected item type.");
    }
  }
}

void TDULCommon::ReadAssociateAC(std::string& calledAE, std::string& callingAE, TACPresantationContextList& list,
                                 TUserInfo& userInfo, TStream& in) {
  ReadAssociateHeader(calledAE, callingAE, false, in);
  while (in.Remaining() > 0) {
    TItemHeader h = ReadItemHeader(in);
    switch (h.Type) {
      case kItemApplicationContext:
        ApplicationContextName = wire::ReadText(in, h.Length);
        break;
      case kItemPresContextAC: {
        // The four bytes are ID, reserved, result and reserved; the item must also lie wholly
        // within the body, since end is used for a jump below.
        if (h.Length < 4 || h.Length > in.Remaining()) wire::ThrowTooShort();
        int64_t end = in.GetPosition() + h.Length;
        auto answer = std::make_unique<TACPresantationContext>();
        answer->ID = wire::ReadU8(in);
        wire::ReadU8(in);
        answer->Result = wire::ReadU8(in);
        wire::ReadU8(in);
        // An acceptance without room for a further item header is kept with an empty
        // TransferSyntax, so a caller should check that as well as Result.
        if (answer->Result == 0 && end - in.GetPosition() >= kItemHeaderSize) {
          TItemHeader ts = ReadItemHeader(in);
          if (ts.Length > end - in.GetPosition()) wire::ThrowTooShort();
          answer->TransferSyntax = wire::ReadText(in, ts.Length);
        }
        in.SetPosition(end);
        list.Items.push_back(std::move(answer));
        break;
      }
      case kItemUserInfo:
        ReadUserInfo(userInfo, in);
        LowerMaxPDULength(userInfo.MaxPDULength);
        break;
      default:
        throw EDULException("Unexpected item type.");
    }
  }
}

void TDULCommon::WriteAssociateRJ(TDULResult result, TDULSource source, TDULReason reason, TStream& out) {
  WriteFourBytePDU(out, pduAssociateRJ, 0, result, source, DULReasonCodes[reason]);
}

void TDULCommon::WriteReleaseRQ(TStream& out) { WriteFourBytePDU(out, pduReleaseRQ, 0, 0, 0, 0); }

void TDULCommon::WriteReleaseRP(TStream& out) { WriteFourBytePDU(out, pduReleaseRP, 0, 0, 0, 0); }

// A body shorter than four bytes is accepted; just what is there gets skipped.
void TDULCommon::ReadReleaseBody(TStream& in) { wire::Skip(in, std::min<int64_t>(4, in.Remaining())); }

void TDULCommon::WriteAbort(TDULSource source, TDULReason reason, TStream& out) {
  WriteFourBytePDU(out, pduAbort, 0, 0, source, DULReasonCodes[reason]);
}

// Takes the next fragment from part's current position and moves it on. With 101 bytes left and a
// capacity of 100, the first call writes 100 bytes unmarked; the second writes 1 byte plus a pad,
// marked last, with value length 2, item length 4 and PDU length 8.
void TDULCommon::WriteSinglePDV(TStream& part, bool command, uint32_t capacity, TStream& out, uint8_t contextID) {
  int64_t remaining = part.Remaining();
  bool last = capacity >= remaining;
  int64_t count = last ? remaining : capacity;
  // Just the last fragment is padded to even length; a zero put into an earlier one would land in
  // the middle of the joined message.
  bool pad = last && (count % 2) != 0;
  uint32_t valueLength = static_cast<uint32_t>(count + (pad ? 1 : 0));
  wire::TBytes header;
  // The PDU length adds six bytes to the value: the 4-byte item length, the context ID and the
  // control byte. The item length below counts the latter two.
  WritePDUHeader(header, pduPDataTF, valueLength + 6);
  header.U32(valueLength + 2);
  header.U8(contextID);
  header.U8(static_cast<uint8_t>((command ? 1 : 0) | (last ? 2 : 0)));
  header.WriteTo(out);
  if (count > 0) out.CopyFrom(part, count);
  if (pad) {
    uint8_t zero = 0;
    out.WriteBuffer(&zero, 1);
  }
}

// A peer may announce a tiny maximum; a fragment still carries at least two bytes
// so that a message always makes progress.
static uint32_t Capacity(uint32_t maxPDULength, uint32_t overhead) {
  // The comparison comes before the subtraction because the numbers are unsigned: a maximum of 3
  // gives 2 and does not wrap to a huge value. With 16384 and an overhead of 6 the result is
  // 16378.
  return maxPDULength > overhead + 2 ? maxPDULength - overhead : 2;
}

void TDULCommon::WriteMessagePDUs(TStream* command, TStream* data, TStream& out, uint8_t contextID) {
  uint32_t capacity = Capacity(MaxPDULength, 6);
  // The command goes out completely before the first data fragment. An empty stream yields no PDU
  // at all, not even an empty last fragment.
  if (command && command->GetSize() > 0)
    while (command->Remaining() > 0) WriteSinglePDV(*command, true, capacity, out, contextID);
  if (data && data->GetSize() > 0)
    while (data->Remaining() > 0) WriteSinglePDV(*data, false, capacity, out, contextID);
}

void TDULCommon::WriteNextPDU(TStream* command, TStream* data, TStream& out, uint8_t contextID) {
  // Overhead 12 also counts the six bytes of the PDU header, so with a maximum of 16384 a full
  // fragment carries 16372 bytes and the whole PDU takes 16384.
  uint32_t capacity = Capacity(MaxPDULength, 12);
  if (command && command->Remaining() > 0)
    WriteSinglePDV(*command, true, capacity, out, contextID);
  else if (data && data->Remaining() > 0)
    WriteSinglePDV(*data, false, capacity, out, contextID);
  else
    return;
  // Rewound so that the caller can read the PDU at once; when nothing was left to write, the
  // return above leaves out as it was.
  out.SetPosition(0);
}

bool TDULCommon::SendMessagePDUs(TStream* command, TStream* data, uint8_t contextID, const TPDUSend& send) {
  TMemoryStream out;
  for (;;) {
    out.Reset();  // keeps the buffer: no allocation per PDU
    WriteNextPDU(command, data, out, contextID);
    // An empty buffer is the sign that both streams are used up, which is why it must be reset
    // before each round. A message without content returns true without a call of send.
    if (out.GetSize() == 0) return true;
    // The fragment that failed has already been taken from its stream, so another call would go on
    // after it and not repeat it.
    if (!send(out.Memory(), static_cast<size_t>(out.GetSize()))) return false;
  }
}

bool TDULCommon::ReadPDVs(TStream& in, TStream* command, TStream* data, uint8_t& contextID) {
  // The flags cover this one body. Over several PDUs the caller has to keep track of which parts
  // of the message have arrived.
  bool commandBegun = false, commandDone = false, dataBegun = false, dataDone = false;
  while (in.Remaining() > 0) {
    uint32_t itemLength = wire::ReadU32(in);
    contextID = wire::ReadU8(in);
    uint8_t control = wire::ReadU8(in);
    // Checked before anything is copied, against the same limit that negotiation may have lowered.
    if (itemLength > MaxPDULength) throw EDULException("PDV size is too big");
    if (control > PDVLastMessage) throw EDULException("Unknown PDV message control header");
    bool isCommand = (control & 1) != 0, isLast = (control & 2) != 0;
    TStream* target = isCommand ? command : data;
    // The caller gives only the stream of the part it expects; a fragment of the
    // other part cannot belong to this message here.
    if (!target) throw EDULException("Unexpected PDV fragment");
    // The item length includes the context ID and control byte already read. A length of 0 or 1
    // counts as an empty value and not a negative one.
    int64_t valueLength = itemLength >= 2 ? itemLength - 2 : 0;
    if (valueLength > in.Remaining()) wire::ThrowTooShort();
    if (valueLength > 0) target->CopyFrom(in, valueLength);
    (isCommand ? commandBegun : dataBegun) = true;
    if (isLast) (isCommand ? commandDone : dataDone) = true;
    // PDVs after the end of the command stay unread in the stream, which is left at the start of
    // the next one.
    if (isCommand && isLast && !data) break;
  }
  // A part that was not begun does not count against completeness. A body with just a finished
  // command returns true even if its data set is still to come, and so does an empty body.
  return (!commandBegun || commandDone) && (!dataBegun || dataDone);
}

}  // namespace vexo
