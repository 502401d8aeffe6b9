#pragma once
// Peer packets: the unit that servers exchange in the replication peer protocol,
// an opcode, a request id and an opaque payload. Requests carry even opcodes,
// answers odd ones; an answer repeats its request's id; id 0 expects no answer.
//
// TCP framing, little-endian, 11-byte header, no checksum:
//   0 u16 magic (0) | 2 u32 payload length | 6 u8 opcode | 7 i32 request id | 11 payload
// UDP datagram, little-endian:
//   0 u16 magic (0) | 2 u16 reply port | 4 u8 opcode | 5 i32 request id | 9 u16 part index
//   | 11 u16 part count | 13 u32 total length | 17 u32 part offset | 21 part data
//   (offset and data only when the total length is not 0: an empty packet is 17 bytes)
//
// A packet is used by one thread at a time; nothing here locks.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/DateTime.h"
#include "base/Exceptions.h"

namespace vexo {

VEXO_DECLARE_EXCEPTION(ECommonPacketException, EVexoException);

// Largest payload a receiver accepts from the wire unless its owner sets another
// bound. Replication payloads (structure XML, rows with blob columns) stay far below.
constexpr uint32_t kDefaultMaxPeerPayload = 256u * 1024 * 1024;

// An in-memory byte stream with a position, as the packets keep their payload.
class TPacketStream {
 public:
  TPacketStream() = default;
  explicit TPacketStream(std::string bytes) : data_(std::move(bytes)) {}

  size_t Size() const { return data_.size(); }
  size_t Position() const { return pos_; }
  void SetPosition(size_t pos) { pos_ = pos < data_.size() ? pos : data_.size(); }
  size_t Remaining() const { return data_.size() - pos_; }
  void SetSize(size_t size);  // zero-fills when it grows; the position stays inside
  void Clear() { data_.clear(); pos_ = 0; }
  // Writes at the position (overwriting, then growing) and advances it.
  void Write(const void* buf, size_t n);
  void Write(const std::string& s) { Write(s.data(), s.size()); }
  // Reads up to n bytes from the position; returns the count read.
  size_t Read(void* buf, size_t n);
  // All bytes, regardless of the position.
  const std::string& Bytes() const { return data_; }
  // The bytes for filling in place (after SetSize).
  char* Data() { return data_.data(); }

 private:
  std::string data_;
  size_t pos_ = 0;
};

enum TAddBufferStatus { absSuccessNotLast = 0, absSuccessLast = 1, absFailed = 2 };

class TPeerPacket {
 public:
  static constexpr int32_t kHeaderSize = 11;

  TPeerPacket() = default;
  virtual ~TPeerPacket() = default;
  TPeerPacket(const TPeerPacket&) = delete;
  TPeerPacket& operator=(const TPeerPacket&) = delete;

  // Bytes a receiver reads before it knows the payload length: 11 for every class.
  int32_t HeaderSize() const { return kHeaderSize; }
  uint16_t Magic() const { return 0; }
  uint8_t Opcode() const { return opcode_; }
  void SetOpcode(uint8_t value) { opcode_ = value; }
  int32_t RequestID() const { return requestID_; }
  void SetRequestID(int32_t value) { requestID_ = value; }
  TPacketStream& Payload() { return payload_; }
  const TPacketStream& Payload() const { return payload_; }

 protected:
  uint8_t opcode_ = 0;
  int32_t requestID_ = 0;
  TPacketStream payload_;
};

class TTCPPeerPacket : public TPeerPacket {
 public:
  // The payload length field of a TCP header (offset 2); header must hold 11 bytes.
  static uint32_t PayloadLength(const char* header);

  // Reads one packet from the stream's position: the header, then every byte up to
  // the stream's end as payload (the caller hands over exactly one packet).
  // absFailed when fewer than 11 bytes remain (nothing read) or on another magic
  // (opcode and request id are then those read). Never absSuccessNotLast.
  virtual TAddBufferStatus LoadFromStream(TPacketStream& stream);
  // Appends header and payload to the stream and leaves it at position 0.
  virtual bool SaveToStream(TPacketStream& stream);
};

class TUDPPeerPacket : public TPeerPacket {
 public:
  static constexpr int32_t kEmptyDatagramSize = 17;
  static constexpr int32_t kDataHeaderSize = 21;

  TUDPPeerPacket() = default;
  TUDPPeerPacket(uint8_t opcode, const std::string& replyPort, int32_t requestID);

  const std::string& ReplyPort() const { return replyPort_; }
  void SetReplyPort(const std::string& value) { replyPort_ = value; }
  TDateTime LastReceived() const { return lastReceived_; }

  // Receiving side: adds one datagram. The first datagram with data binds the
  // packet's total length and part count. A total above maxPayload, a part that
  // does not lie inside the total, or a part count that differs from the bound one
  // is rejected (absFailed). now stamps LastReceived.
  TAddBufferStatus AddBuffer(const std::string& datagram, TDateTime now = NowLocal(),
                             uint32_t maxPayload = kDefaultMaxPeerPayload);

  // Sending side: GetFirstBuffer once, then GetNextBuffer until it returns true
  // (the datagram just produced is the last). Throw EConvertError when ReplyPort
  // is not a decimal number, ECommonPacketException when maxDatagramSize leaves
  // no room for data or the packet would need more than 65535 datagrams.
  bool GetFirstBuffer(int32_t maxDatagramSize, std::string& datagram);
  bool GetNextBuffer(std::string& datagram);

 private:
  std::vector<bool> receivedParts_;
  TDateTime lastReceived_ = 0;
  int32_t partSize_ = 0;
  int32_t partsLeft_ = 0;
  std::string replyPort_;
  int32_t partCount_ = 0;
  int32_t nextPart_ = 0;
  bool receiving_ = false;
};

}  // namespace vexo
