#pragma once
// Test-only: a raw upper-layer peer over a plain socket, for tests that look at
// the acceptor's bytes, and builders of the PDUs it sends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dicomnet/DicomMessage.h"
#include "dicomnet/PDUCodec.h"
#include "net/ClientSocket.h"
#include "testkit/TestKit.h"

namespace vexo::testing {

using TBytes = std::vector<uint8_t>;

struct TPDU {
  uint8_t type = 0;
  TBytes body;
};

class TRawPeer {
 public:
  explicit TRawPeer(int port) { EXPECT_TRUE(socket_.Connect("127.0.0.1", port, 5000)) << socket_.LastErrorText(); }

  void Send(const TBytes& bytes) { EXPECT_TRUE(socket_.SendBuffer(bytes.data(), bytes.size(), 5000)); }
  void Send(const TMemoryStream& s) { Send(s.Bytes()); }

  // The next PDU; type 0 when the connection closed or nothing came in time.
  TPDU Receive(long timeoutMs = 5000) {
    TPDU pdu;
    uint8_t h[6];
    if (!socket_.RecvExact(h, 6, timeoutMs)) return pdu;
    TPDUType header = TPDUType::Decode(h);
    pdu.body.resize(header.PDULength);
    if (header.PDULength && !socket_.RecvExact(pdu.body.data(), header.PDULength, timeoutMs)) return pdu;
    pdu.type = header.PDUType;
    return pdu;
  }

  // True when the acceptor closed (or reset) the connection without sending more.
  bool Closed() {
    uint8_t b;
    int n = socket_.RecvBuffer(&b, 1, 5000);
    return n == 0 || (n < 0 && socket_.LastError() != kSockErrTimeout);
  }

  TClientSocket& Socket() { return socket_; }

 private:
  TClientSocket socket_;
};

// An A-ASSOCIATE-RQ written by the codec, with optional changes to the bytes.
inline TBytes AssociateRQ(const std::string& called, const std::string& calling,
                          const std::function<void(TRQPresantationContextList&, TUserInfo&)>& fill) {
  TDULCommon codec;
  TRQPresantationContextList list;
  TUserInfo info;
  fill(list, info);
  TMemoryStream out;
  codec.WriteAssociateRQ(called, calling, list, info, out);
  return out.Bytes();
}

inline void AddContext(TRQPresantationContextList& list, const std::string& abstract, std::vector<std::string> ts) {
  auto c = std::make_unique<TRQPresantationContext>();
  c->AbstractSyntax = abstract;
  c->TransferSyntaxes = std::move(ts);
  list.AddContext(std::move(c));
}

inline TBytes EchoRQ(const std::string& called = "SCP", const std::string& calling = "SCU") {
  return AssociateRQ(called, calling, [](TRQPresantationContextList& l, TUserInfo&) {
    AddContext(l, "1.2.840.10008.1.1", {"1.2.840.10008.1.2"});
  });
}

// One P-DATA-TF holding the whole command of a message (no data set).
inline TBytes CommandPDU(const TDicomMessage& m, uint8_t contextID) {
  TMemoryStream command;
  m.SaveToStream(command, TImplicitVRLittleEndian);
  command.SetPosition(0);
  TDULCommon codec;
  TMemoryStream out;
  codec.WriteMessagePDUs(&command, nullptr, out, contextID);
  return out.Bytes();
}

// Decodes the command set of the P-DATA-TF bodies of one response.
inline TDicomMessage ResponseOf(TRawPeer& peer) {
  TDULCommon codec;
  TMemoryStream command;
  uint8_t id = 0;
  for (;;) {
    TPDU pdu = peer.Receive();
    if (pdu.type != pduPDataTF) {
      ADD_FAILURE() << "expected P-DATA-TF, got PDU type " << int(pdu.type);
      return TDicomMessage();
    }
    TMemoryStream body;
    body.WriteBuffer(pdu.body.data(), static_cast<int64_t>(pdu.body.size()));
    body.SetPosition(0);
    if (codec.ReadPDVs(body, &command, nullptr, id)) break;
  }
  command.SetPosition(0);
  TDicomMessage m;
  m.LoadFromStream(command, TImplicitVRLittleEndian);
  return m;
}

}  // namespace vexo::testing
