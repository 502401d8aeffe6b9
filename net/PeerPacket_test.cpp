/*
 * Checks the TCP and UDP packet forms against literal wire bytes, then against reordered,
 * repeated, damaged and oversized input. Most tests build a packet, serialise it and load the
 * result into a fresh one, so writer and reader are tested together while the literal bytes pin
 * the format itself. UDP tests get their datagrams from Split, which drives the sender until it
 * reports the last part.
 */
#include "net/PeerPacket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vexo {
namespace {

// Builds the string byte by byte, so zero bytes are kept; a plain C literal would end at the first
// one.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

TEST(TCPPeerPacket, GoldenBytesWrittenAndRead) {
  TTCPPeerPacket p;
  p.SetOpcode(3);
  p.SetRequestID(7);
  p.Payload().Write("abc");
  TPacketStream out;
  EXPECT_TRUE(p.SaveToStream(out));
  EXPECT_EQ(out.Position(), 0u);
  // Reads as magic 0, length 3, opcode 3, request id 7, then "abc": 11 + 3 = 14 bytes.
  EXPECT_EQ(out.Bytes(), Bytes({0, 0, 3, 0, 0, 0, 3, 7, 0, 0, 0, 0x61, 0x62, 0x63}));

  TTCPPeerPacket in;
  EXPECT_EQ(in.LoadFromStream(out), absSuccessLast);
  EXPECT_EQ(in.Opcode(), 3);
  EXPECT_EQ(in.RequestID(), 7);
  EXPECT_EQ(in.Payload().Bytes(), "abc");
  EXPECT_EQ(in.Payload().Position(), 0u);
}

TEST(TCPPeerPacket, EmptyPayloadAndNegativeId) {
  TTCPPeerPacket p;
  p.SetOpcode(0xFE);
  p.SetRequestID(-2);
  TPacketStream out;
  p.SaveToStream(out);
  // The first 0xFE is the opcode; the id -2 is 0xFFFFFFFE and follows as FE FF FF FF.
  EXPECT_EQ(out.Bytes(), Bytes({0, 0, 0, 0, 0, 0, 0xFE, 0xFE, 0xFF, 0xFF, 0xFF}));
  TTCPPeerPacket in;
  EXPECT_EQ(in.LoadFromStream(out), absSuccessLast);
  EXPECT_EQ(in.RequestID(), -2);
  EXPECT_EQ(in.Payload().Size(), 0u);
}

TEST(TCPPeerPacket, ShortStreamAndForeignMagic) {
  TTCPPeerPacket p;
  p.SetOpcode(9);
  p.SetRequestID(9);
  // One byte short of a header. Opcode and id were set to 9 beforehand to show that the failed
  // load leaves them alone.
  TPacketStream tenBytes(std::string(10, '\0'));
  EXPECT_EQ(p.LoadFromStream(tenBytes), absFailed);
  EXPECT_EQ(p.Opcode(), 9);
  EXPECT_EQ(p.RequestID(), 9);
  EXPECT_EQ(tenBytes.Position(), 0u);

  TPacketStream magic1(Bytes({1, 0, 3, 0, 0, 0, 5, 4, 0, 0, 0, 'x', 'y', 'z'}));
  EXPECT_EQ(p.LoadFromStream(magic1), absFailed);
  EXPECT_EQ(p.Opcode(), 5);
  EXPECT_EQ(p.RequestID(), 4);
  EXPECT_EQ(p.Payload().Size(), 0u);

  // A header announcing 5 bytes with none behind it: empty payload, still complete.
  TPacketStream truncated(Bytes({0, 0, 5, 0, 0, 0, 1, 1, 0, 0, 0}));
  TTCPPeerPacket q;
  EXPECT_EQ(q.LoadFromStream(truncated), absSuccessLast);
  EXPECT_EQ(q.Payload().Size(), 0u);
  // Reads the length announced in the raw header, whatever the stream's position is and however
  // few bytes follow.
  EXPECT_EQ(TTCPPeerPacket::PayloadLength(truncated.Bytes().data()), 5u);
}

// Splits a packet into datagrams with the given datagram size.
std::vector<std::string> Split(TUDPPeerPacket& p, int32_t maxSize) {
  std::vector<std::string> out;
  std::string d;
  bool last = p.GetFirstBuffer(maxSize, d);
  out.push_back(d);
  // d is reused for each datagram; push_back stores a copy, so earlier parts stay intact.
  while (!last) {
    last = p.GetNextBuffer(d);
    out.push_back(d);
  }
  return out;
}

TEST(UDPPeerPacket, DatagramBoundaryAt65507) {
  TUDPPeerPacket p(4, "5000", 11);
  // 65507 is the largest UDP payload over IPv4; less the 21-byte header it leaves exactly 65486
  // data bytes, so one datagram is enough.
  p.Payload().Write(std::string(65486, 'a'));
  auto one = Split(p, 65507);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].size(), 65507u);

  TUDPPeerPacket q(4, "5000", 11);
  q.Payload().Write(std::string(65486, 'a') + "b");
  auto two = Split(q, 65507);
  ASSERT_EQ(two.size(), 2u);
  // The one byte that no longer fits travels behind a full header of its own: 21 + 1 = 22.
  EXPECT_EQ(two[1].size(), 22u);
  // Second datagram: part 1 of 2, total 65487, offset 65486, one data byte.
  EXPECT_EQ(two[1].substr(0, 22), Bytes({0, 0, 0x88, 0x13, 4, 11, 0, 0, 0, 1, 0, 2, 0, 0xCF, 0xFF, 0, 0,
                                         0xCE, 0xFF, 0, 0, 'b'}));
}

TEST(UDPPeerPacket, EmptyPacketIsOne17ByteDatagram) {
  TUDPPeerPacket p(6, "104", -5);
  auto d = Split(p, 65507);
  ASSERT_EQ(d.size(), 1u);
  // Port 104 is 68 hex, the id -5 goes out as FB FF FF FF, and part 0 of 1 with total 0 ends the
  // datagram without an offset field.
  EXPECT_EQ(d[0], Bytes({0, 0, 104, 0, 6, 0xFB, 0xFF, 0xFF, 0xFF, 0, 0, 1, 0, 0, 0, 0, 0}));
  TUDPPeerPacket in;
  // A fixed time is passed instead of the clock, so LastReceived can be compared exactly.
  EXPECT_EQ(in.AddBuffer(d[0], 100.0), absSuccessLast);
  EXPECT_EQ(in.ReplyPort(), "104");
  EXPECT_EQ(in.Opcode(), 6);
  EXPECT_EQ(in.RequestID(), -5);
  EXPECT_EQ(in.Payload().Size(), 0u);
  EXPECT_EQ(in.LastReceived(), 100.0);
}

TEST(UDPPeerPacket, PartsOutOfOrderAndRepeated) {
  TUDPPeerPacket p(2, "70000", 3);  // the port travels as its low 16 bits
  std::string payload;
  // The 250 byte values all differ, so a part put at the wrong offset would show in the
  // comparison.
  for (int i = 0; i < 250; ++i) payload.push_back(static_cast<char>(i));
  p.Payload().Write(payload);
  auto d = Split(p, 21 + 100);
  ASSERT_EQ(d.size(), 3u);

  TUDPPeerPacket in;
  // The last part can come first, because each datagram carries the total length and the part
  // count.
  EXPECT_EQ(in.AddBuffer(d[2]), absSuccessNotLast);
  EXPECT_EQ(in.AddBuffer(d[0]), absSuccessNotLast);
  EXPECT_EQ(in.AddBuffer(d[0]), absSuccessNotLast);  // a repeat changes nothing
  EXPECT_EQ(in.AddBuffer(d[1]), absSuccessLast);
  EXPECT_EQ(in.Payload().Bytes(), payload);
  EXPECT_EQ(in.Payload().Position(), 0u);
  EXPECT_EQ(in.ReplyPort(), std::to_string(70000 & 0xFFFF));
}

TEST(UDPPeerPacket, HostileDatagramsRejected) {
  TUDPPeerPacket p(2, "1", 3);
  p.Payload().Write(std::string(250, 'x'));
  auto d = Split(p, 121);
  // Takes the string by value, so patching a field leaves the original datagram usable for the
  // next case.
  auto withU32 = [](std::string s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
  };
  // The patched offsets are header fields: 11 the part count, 13 the total length, 17 the part
  // offset. In "data past total" the part starts at 200 and brings 100 bytes, beyond the total of
  // 250.
  struct Case {
    const char* name;
    std::string datagram;
  } cases[] = {
      {"4 bytes", std::string(4, '\0')},
      {"data header cut", d[0].substr(0, 20)},
      {"magic 1", std::string("\x01") + d[0].substr(1)},
      {"huge total", withU32(d[0], 13, 0xFFFFFFF0u)},
      {"offset beyond total", withU32(d[0], 17, 5000)},
      {"data past total", withU32(d[0], 17, 200)},
      {"part count 0", [&] { std::string s = d[0]; s[11] = s[12] = 0; return s; }()},
  };
  for (const auto& c : cases) {
    // A new packet per case, so nothing bound by an earlier datagram can be the cause of the
    // refusal.
    TUDPPeerPacket in;
    EXPECT_EQ(in.AddBuffer(c.datagram, 1.0, 1024 * 1024), absFailed) << c.name;
  }
  // A later part that disagrees with the total bound by the first one is refused.
  TUDPPeerPacket in;
  EXPECT_EQ(in.AddBuffer(d[0]), absSuccessNotLast);
  // 100000 is well below the default payload bound, so the refusal comes from the mismatch with
  // the bound total of 250.
  EXPECT_EQ(in.AddBuffer(withU32(d[1], 13, 100000)), absFailed);
  // The bound is a parameter: the same packet passes with a bound of its size.
  TUDPPeerPacket exact;
  EXPECT_EQ(exact.AddBuffer(d[0], 1.0, 250), absSuccessNotLast);
  TUDPPeerPacket below;
  // The bound is inclusive: a total of 250 passes at 250 and fails at 249.
  EXPECT_EQ(below.AddBuffer(d[0], 1.0, 249), absFailed);
}

TEST(UDPPeerPacket, BadReplyPortAndTinyDatagramSizeRaise) {
  TUDPPeerPacket p(2, "abc", 3);
  std::string d;
  // The size of 1000 is fine, and even an empty payload has its reply port parsed, so the port is
  // what raises.
  EXPECT_THROW(p.GetFirstBuffer(1000, d), EConvertError);
  TUDPPeerPacket q(2, "1", 3);
  EXPECT_THROW(q.GetFirstBuffer(21, d), ECommonPacketException);
  // More than 65535 parts cannot be numbered.
  TUDPPeerPacket r(2, "1", 3);
  // A datagram size of 22 leaves one data byte per part, so 65536 bytes need 65536 parts, one more
  // than a u16 can count.
  r.Payload().Write(std::string(65536, 'z'));
  EXPECT_THROW(r.GetFirstBuffer(22, d), ECommonPacketException);
}

}  // namespace
}  // namespace vexo
