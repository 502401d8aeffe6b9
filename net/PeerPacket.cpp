/*
 * Turns peer packets into wire bytes and back, for a TCP stream and for UDP datagrams. Both forms
 * share little-endian helpers and keep the payload in a byte stream whose position doubles as a
 * cursor. A UDP sender cuts the payload into numbered parts, one per call; the receiver fixes the
 * size and part count from the first data datagram, then places parts by offset in whatever order
 * they come.
 */
#include "net/PeerPacket.h"

#include <algorithm>
#include <cstring>

#include "base/StrUtils.h"

namespace vexo {

namespace {

// Low byte first, whatever the host's byte order: 5000 (0x1388) goes out as 88 13.
void PutU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The casts to uint8_t matter where char is signed: a byte such as 0xCF would otherwise extend its
// sign into the upper bits. The caller makes sure the bytes exist.
uint16_t GetU16(const char* p) {
  return static_cast<uint16_t>(static_cast<uint8_t>(p[0]) | (static_cast<uint8_t>(p[1]) << 8));
}

uint32_t GetU32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

}  // namespace

// ---- TPacketStream ----

void TPacketStream::SetSize(size_t size) {
  data_.resize(size, '\0');
  if (pos_ > size) pos_ = size;
}

void TPacketStream::Write(const void* buf, size_t n) {
  if (n == 0) return;
  // Grows only by what does not fit: with 5 bytes and position 2, writing 4 replaces 3 bytes and
  // adds 1.
  if (pos_ + n > data_.size()) data_.resize(pos_ + n);
  std::memcpy(&data_[pos_], buf, n);
  pos_ += n;
}

size_t TPacketStream::Read(void* buf, size_t n) {
  size_t count = std::min(n, Remaining());
  if (count > 0) std::memcpy(buf, data_.data() + pos_, count);
  pos_ += count;
  return count;
}

// ---- TTCPPeerPacket ----

uint32_t TTCPPeerPacket::PayloadLength(const char* header) { return GetU32(header + 2); }

TAddBufferStatus TTCPPeerPacket::LoadFromStream(TPacketStream& stream) {
  // Checked before anything is read, so a short stream leaves both the packet and the stream's
  // position as they were.
  if (stream.Remaining() < static_cast<size_t>(HeaderSize())) return absFailed;
  char header[kHeaderSize];
  stream.Read(header, sizeof header);
  uint16_t magic = GetU16(header);
  uint32_t length = GetU32(header + 2);
  opcode_ = static_cast<uint8_t>(header[6]);
  requestID_ = static_cast<int32_t>(GetU32(header + 7));
  if (magic != Magic()) return absFailed;
  if (length == 0) return absSuccessLast;
  const std::string& bytes = stream.Bytes();
  payload_.Write(bytes.data() + stream.Position(), stream.Remaining());
  stream.SetPosition(stream.Size());
  payload_.SetPosition(0);
  return absSuccessLast;
}

bool TTCPPeerPacket::SaveToStream(TPacketStream& stream) {
  payload_.SetPosition(0);
  uint32_t length = static_cast<uint32_t>(payload_.Size());
  std::string header;
  header.reserve(kHeaderSize);
  PutU16(header, Magic());
  PutU32(header, length);
  header.push_back(static_cast<char>(opcode_));
  PutU32(header, static_cast<uint32_t>(requestID_));
  stream.Write(header);
  if (length != 0) stream.Write(payload_.Bytes());
  stream.SetPosition(0);
  return true;
}

// ---- TUDPPeerPacket ----

TUDPPeerPacket::TUDPPeerPacket(uint8_t opcode, const std::string& replyPort, int32_t requestID)
    : replyPort_(replyPort) {
  opcode_ = opcode;
  requestID_ = requestID;
}

bool TUDPPeerPacket::GetFirstBuffer(int32_t maxDatagramSize, std::string& datagram) {
  // Each data datagram spends 21 bytes on its header: a size of 121 leaves 100 for data, a size of
  // 21 leaves none and throws.
  partSize_ = maxDatagramSize - kDataHeaderSize;
  if (partSize_ <= 0)
    throw ECommonPacketException(Format("Datagram size %d leaves no room for data.", maxDatagramSize));
  payload_.SetPosition(0);
  size_t size = payload_.Size();
  // Rounds up: 250 bytes in parts of 100 give 349 / 100 = 3. An empty payload gives 0, raised to 1
  // so that its header is still sent.
  size_t count = std::max<size_t>(1, (size + partSize_ - 1) / partSize_);
  // The part index and count travel as u16; more parts could not be put together again.
  if (count > 0xFFFF) throw ECommonPacketException("Packet too large for the datagram size.");
  partCount_ = static_cast<int32_t>(count);
  nextPart_ = 0;
  return GetNextBuffer(datagram);
}

bool TUDPPeerPacket::GetNextBuffer(std::string& datagram) {
  uint32_t total = static_cast<uint32_t>(payload_.Size());
  // The payload's position is the send cursor between calls, so the payload must not be read,
  // written or repositioned until the last datagram is out.
  uint32_t offset = static_cast<uint32_t>(payload_.Position());
  auto port = ParseInt32(replyPort_);
  if (!port) throw EConvertError(Format("'%s' is not a valid integer value", replyPort_.c_str()));
  datagram.clear();
  PutU16(datagram, Magic());
  // Ports above 65535 keep their low 16 bits: 70000 travels as 4464.
  PutU16(datagram, static_cast<uint16_t>(*port & 0xFFFF));
  datagram.push_back(static_cast<char>(opcode_));
  PutU32(datagram, static_cast<uint32_t>(requestID_));
  PutU16(datagram, static_cast<uint16_t>(nextPart_));
  PutU16(datagram, static_cast<uint16_t>(partCount_));
  PutU32(datagram, total);
  if (total != 0) {
    PutU32(datagram, offset);
    // The last part may be shorter: of 250 bytes in parts of 100, offset 200 leaves 50.
    size_t n = std::min<size_t>(static_cast<size_t>(partSize_), total - offset);
    datagram.append(payload_.Bytes(), offset, n);
    payload_.SetPosition(offset + n);
  }
  ++nextPart_;
  return payload_.Position() >= total;
}

TAddBufferStatus TUDPPeerPacket::AddBuffer(const std::string& datagram, TDateTime now, uint32_t maxPayload) {
  // 17 bytes cover the fields up to the total length, which has to be read before it is known
  // whether the longer 21-byte header applies.
  if (datagram.size() < static_cast<size_t>(kEmptyDatagramSize)) return absFailed;
  const char* p = datagram.data();
  uint32_t total = GetU32(p + 13);
  if (total != 0 && datagram.size() < static_cast<size_t>(kDataHeaderSize)) return absFailed;
  if (GetU16(p) != Magic()) return absFailed;
  lastReceived_ = now;
  replyPort_ = std::to_string(GetU16(p + 2));
  opcode_ = static_cast<uint8_t>(p[4]);
  requestID_ = static_cast<int32_t>(GetU32(p + 5));
  uint16_t index = GetU16(p + 9);
  uint16_t count = GetU16(p + 11);
  if (total == 0) {
    payload_.Clear();
    return absSuccessLast;
  }
  uint32_t offset = GetU32(p + 17);
  // Cannot wrap below zero: a non-zero total already required at least 21 bytes.
  size_t dataLen = datagram.size() - kDataHeaderSize;
  if (!receiving_) {
    // The first datagram binds the packet: bound the allocation before making it.
    if (total > maxPayload || count == 0) return absFailed;
    payload_.Clear();
    payload_.SetSize(total);
    // One flag per part index; count comes from a u16, so there are at most 65535.
    receivedParts_.assign(count, false);
    partsLeft_ = count;
    partCount_ = count;
    receiving_ = true;
  }
  // Every part must lie inside the bound payload and agree with the bound shape.
  if (total != payload_.Size() || count != partCount_) return absFailed;
  // offset is tested first so that the unsigned subtraction cannot wrap. With total 250 and offset
  // 200, 50 bytes may follow; a part of 100 is refused.
  if (offset > total || dataLen > total - offset) return absFailed;
  // A repeated part is neither written nor counted again, so partsLeft_ falls once per index; the
  // call still reports success.
  if (index < count && !receivedParts_[index]) {
    payload_.SetPosition(offset);
    payload_.Write(p + kDataHeaderSize, dataLen);
    receivedParts_[index] = true;
    --partsLeft_;
  }
  payload_.SetPosition(0);
  return partsLeft_ == 0 ? absSuccessLast : absSuccessNotLast;
}

}  // namespace vexo
