#pragma once
// The objects of one association's negotiation, on either side: the presentation
// contexts a requester proposes, the answers an acceptor gives, the user
// information item with its sub-items and the status of an association. The PDU
// codec (PDUCodec.h) writes and reads them. Plain objects: one thread at a time.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dicom/ImplementationInfo.h"
#include "dicom/Stream.h"
#include "dicom/TransferSyntax.h"

namespace vexo {

// The state of an association on either side, and the answer of the acceptor's
// association-request handler.
enum TDULConnectionStatus : uint8_t {
  csNotConnected,
  csConnected,
  csConnectionFailedNoReason,
  csConnectionFailedAppContextNotSup,
  csConnectionFailedUnknownCallingAE,
  csConnectionFailedUnknownCalledAE,
};
extern const char* const DULConnectionStatusText[6];

enum TTransferSyntaxSet : uint8_t { tssStandard, tssAll };

// The ordinal is the user identity type code on the wire.
enum TUserIdentityType : uint8_t { uitNone, uitName, uitNamePass, uitKerberos, uitSAML };
enum TPosResReq : uint8_t { prrNo, prrYes };

// One proposed presentation context.
class TRQPresantationContext {
 public:
  uint8_t ID = 0;  // 0 until a list assigns one
  std::string AbstractSyntax;
  std::vector<std::string> TransferSyntaxes;  // in proposal order

  // Replaces the proposal: tssStandard gives implicit LE, explicit LE, explicit BE;
  // tssAll every transfer syntax of the table that supports mode, in table order.
  void AddTransferSyntaxes(TTransferSyntaxSet set, TTransferSyntaxMode mode);
};

// Requested contexts with odd IDs handed out from 1 upwards. An 8-bit counter:
// callers add at most 128 contexts.
class TRQPresantationContextList {
 public:
  virtual ~TRQPresantationContextList() = default;
  // A new context for the abstract syntax with the next ID; storage SOP classes
  // propose every syntax supporting mode, other classes the three native ones.
  virtual uint8_t Add(const std::string& abstractSyntax, TTransferSyntaxMode mode);
  // Appends the context; one without an ID gets the next one. Returns its ID.
  virtual uint8_t AddContext(std::unique_ptr<TRQPresantationContext> context);
  virtual void Clear();

  uint8_t NextID = 1;
  std::vector<std::unique_ptr<TRQPresantationContext>> Items;
};

// One answer: Result 0 acceptance, 3 abstract syntax not supported, 4 transfer
// syntaxes not supported (1 and 2 are carried as they come).
class TACPresantationContext {
 public:
  uint8_t ID = 0;
  uint8_t Result = 0;
  std::string TransferSyntax;  // empty when not accepted
};

class TACPresantationContextList {
 public:
  // The first answer with the ID, or nullptr. Stays owned by the list.
  TACPresantationContext* FindByID(uint8_t id) const;
  void Clear() { Items.clear(); }

  std::vector<std::unique_ptr<TACPresantationContext>> Items;
};

// A sub-item of the user information item that is kept as an object.
class TCommonSubItem {
 public:
  explicit TCommonSubItem(uint8_t itemType) : ItemType(itemType) {}
  virtual ~TCommonSubItem() = default;
  // Writes the whole sub-item (header included).
  virtual void SaveToStream(TStream& stream) const = 0;
  // Reads the body; itemLength is the length of its header. Raises EDULException
  // "Stream too short." when a length inside goes beyond itemLength or the stream.
  virtual void LoadFromStream(TStream& stream, uint16_t itemLength) = 0;

  uint8_t ItemType;
};

// SCP/SCU role selection (0x54). The role bytes are kept as received; a role counts
// as set only when its byte is 1.
class TRoleSubItem : public TCommonSubItem {
 public:
  TRoleSubItem() : TCommonSubItem(0x54) {}
  void SaveToStream(TStream& stream) const override;
  void LoadFromStream(TStream& stream, uint16_t itemLength) override;
  bool SCU() const { return SCURole == 1; }
  bool SCP() const { return SCPRole == 1; }

  std::string SOPClassUID;
  uint8_t SCURole = 0;
  uint8_t SCPRole = 0;
};

// SOP class extended negotiation (0x56): the first two bytes of the service-class
// application information (for query/retrieve: relational queries, combined date
// and time matching).
class TExtendedNegotiationSubItem : public TCommonSubItem {
 public:
  TExtendedNegotiationSubItem() : TCommonSubItem(0x56) {}
  void SaveToStream(TStream& stream) const override;
  void LoadFromStream(TStream& stream, uint16_t itemLength) override;

  std::string SOPClassUID;
  bool InfoByte1 = false;
  bool InfoByte2 = false;
};

using TSubItemList = std::vector<std::unique_ptr<TCommonSubItem>>;

void AddRoleSubItem(TSubItemList& list, const std::string& sopClassUID, bool scuRole, bool scpRole);
void AddExtendedNegotiationSubItem(TSubItemList& list, const std::string& sopClassUID, bool infoByte1,
                                   bool infoByte2);

// The user information item of one direction.
class TUserInfo {
 public:
  // Identity, sub-items and opaque buffers go; the length and implementation
  // identification stay.
  void Clear();

  void SetMaxPDULength(uint32_t value) { MaxPDULength = value; }
  void SetUserName(const std::string& value) { UserName = value; }
  void SetPasscode(const std::string& value) { Passcode = value; }
  void SetImplementationClassUID(const std::string& value) { ImplementationClassUID = value; }
  void SetImplementationVersionName(const std::string& value) { ImplementationVersionName = value; }

  uint32_t MaxPDULength = 16384;
  // One implementation identity for files and associations.
  std::string ImplementationClassUID = kImplementationClassUID;
  std::string ImplementationVersionName = vexo::ImplementationVersionName();
  TUserIdentityType UserIdentityType = uitNone;
  uint8_t PositiveResponseRequested = 0;
  std::string UserName;
  std::string Passcode;
  TSubItemList SubItems;
  // Reserved for Kerberos tickets, SAML assertions and the server response; never filled.
  std::vector<uint8_t> IdentityData, IdentityResponse;
};

}  // namespace vexo
