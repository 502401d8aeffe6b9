#pragma once
// The byte format of the DICOM upper layer: the seven PDU types, their items and
// sub-items, and the presentation data values (PDVs) that carry DIMSE messages.
// TDULCommon is the one place where these bytes are written and read; the
// acceptor, the requester and the DIMSE layer only call it. Every operation works
// on an in-memory stream; moving bytes between stream and socket is the caller's
// task. Integers on the wire are big-endian.
//
// Readers raise EDULException with these texts: "Unexpected item type." (an item
// other than 0x10, 0x20/0x21, 0x50, also a truncated body), "Stream too short." (a
// length inside an item beyond the bytes left), "PDV size is too big" (a PDV item
// length above MaxPDULength), "Unknown PDV message control header". Every length
// read from the wire is checked against the bytes left before anything is
// allocated for it. What was read before a failure stays in the target objects.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "dicom/Stream.h"
#include "dicomnet/Negotiation.h"

namespace vexo {

enum TPDUTypeCode : uint8_t {
  pduAssociateRQ = 0x01,
  pduAssociateAC = 0x02,
  pduAssociateRJ = 0x03,
  pduPDataTF = 0x04,
  pduReleaseRQ = 0x05,
  pduReleaseRP = 0x06,
  pduAbort = 0x07,
};

// Sizes of the fixed wire records.
inline constexpr int kPDUHeaderSize = 6;        // type, reserved, 32-bit length
inline constexpr int kItemHeaderSize = 4;       // type, reserved, 16-bit length
inline constexpr int kAssociateHeaderSize = 68;  // version, reserved, called AE, calling AE, 32 reserved

enum TDULResult : uint8_t { drSuccess, drRejectPermanent, drRejectTransient };
enum TDULSource : uint8_t { dsSucces, dsServiceUser, dsServiceProvider1, dsServiceProvider2 };
// Bit 0 set: a command fragment; bit 1 set: the last fragment of its part.
enum TPDVMsgControlHeader : uint8_t {
  PDVNotLastData = 0,
  PDVNotLastMessage = 1,
  PDVLastData = 2,
  PDVLastMessage = 3,
  PDVUnknown = 255,
};

// A-ABORT reasons and A-ASSOCIATE-RJ reasons; DULReasonCodes gives the wire byte.
enum TDULReason : uint8_t {
  drAbortNoReason,
  drAbortUnrecognizedPDU,
  drAbortUnexpectedPDU,
  drAbortUnrecognizedPDUParameter,
  drAbortUnexpectedPDUParameter,
  drAbortInvalidPDUParameterValue,
  drRejectSUNoReason,
  drRejectSUApplicationContextNameNotSupported,
  drRejectSUCallingAETitleNotRecognized,
  drRejectSUCalledAETitleNotRecognized,
  drRejectSP1NoReason,
  drRejectSP1ProtocolVersionNotSupported,
  drRejectSP2TemporaryCongestion,
  drRejectSP2LocalLimitExceeded,
};
extern const uint8_t DULReasonCodes[14];
// The source group a reject reason belongs to (service user, provider ACSE,
// provider presentation); dsServiceProvider1 for the abort reasons.
TDULSource RejectSourceOf(TDULReason reason);

// The fixed PDU header.
struct TPDUType {
  uint8_t PDUType = 0;
  uint32_t PDULength = 0;
  // Decodes the 6 bytes of a header read from a socket.
  static TPDUType Decode(const uint8_t* bytes);
};

class TDULCommon {
 public:
  // Bit 0 of the version field of the last A-ASSOCIATE-RQ/-AC read. Writers send 1.
  uint16_t ProtocolVersion = 1;
  std::string ApplicationContextName = "1.2.840.10008.3.1.1.1";
  // The negotiated maximum: the PDV limit when reading, the fragment size when writing.
  uint32_t MaxPDULength = 16384;

  // Association PDUs. AE title fields take at most 16 bytes of the text and are
  // padded with spaces.
  void WriteAssociateRQ(const std::string& calledAE, const std::string& callingAE,
                        const TRQPresantationContextList& list, const TUserInfo& userInfo, TStream& out);
  // In is the PDU body. AE titles come back trimmed; may lower MaxPDULength.
  void ReadAssociateRQ(std::string& calledAE, std::string& callingAE, TRQPresantationContextList& list,
                       TUserInfo& userInfo, TStream& in);
  void WriteAssociateAC(const std::string& calledAE, const std::string& callingAE,
                        const TACPresantationContextList& list, const TUserInfo& userInfo, TStream& out);
  // AE titles come back untrimmed; may lower MaxPDULength.
  void ReadAssociateAC(std::string& calledAE, std::string& callingAE, TACPresantationContextList& list,
                       TUserInfo& userInfo, TStream& in);
  void WriteAssociateRJ(TDULResult result, TDULSource source, TDULReason reason, TStream& out);
  void WriteReleaseRQ(TStream& out);
  void WriteReleaseRP(TStream& out);
  void ReadReleaseBody(TStream& in);
  void WriteAbort(TDULSource source, TDULReason reason, TStream& out);

  // All P-DATA-TF PDUs of one message (from each stream's position; either may be
  // null or empty): one PDV per PDU, PDU length at most MaxPDULength.
  void WriteMessagePDUs(TStream* command, TStream* data, TStream& out, uint8_t contextID);
  // The next single P-DATA-TF PDU of a message into the empty Out, left at
  // position 0; nothing when both streams are consumed.
  void WriteNextPDU(TStream* command, TStream* data, TStream& out, uint8_t contextID);
  // Sends a message PDU by PDU, as WriteNextPDU makes them, each with one call of
  // send; the PDUs are made one at a time in one buffer, so what is held stays one
  // PDU, whatever the size of the data set. False once a send fails.
  using TPDUSend = std::function<bool(const uint8_t* bytes, size_t size)>;
  bool SendMessagePDUs(TStream* command, TStream* data, uint8_t contextID, const TPDUSend& send);
  // Appends the PDV values of one P-DATA-TF body to the streams; contextID gets
  // the ID of the last PDV read. True when the parts begun are complete. Without
  // a data stream, reading stops after the last command fragment.
  bool ReadPDVs(TStream& in, TStream* command, TStream* data, uint8_t& contextID);

 private:
  void WriteAssociate(uint8_t pduType, const std::string& calledAE, const std::string& callingAE, TStream& out);
  void ReadAssociateHeader(std::string& calledAE, std::string& callingAE, bool trim, TStream& in);
  void ReadUserInfo(TUserInfo& userInfo, TStream& in);
  void WriteUserInfo(const TUserInfo& userInfo, bool request, TStream& out);
  void LowerMaxPDULength(uint32_t announced);
  // Writes one PDU holding one PDV of at most capacity bytes from part.
  void WriteSinglePDV(TStream& part, bool command, uint32_t capacity, TStream& out, uint8_t contextID);
};

}  // namespace vexo
