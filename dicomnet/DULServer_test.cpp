/*
 * Runs a DICOM upper layer server on loopback and checks the PDU types, the bytes and the closings
 * it answers raw requests with. The listener struct configures the server, installs its handlers
 * and counts release calls; raw peers then connect to the port it reports. Handlers run on the
 * server's side while the test's own thread sends and receives, so the release counter is atomic
 * and is waited for before it is compared. Settings and handlers go in before Start; after it,
 * only the association handler's answer changes, between connections.
 */
#include "dicomnet/DULServer.h"

#include <gtest/gtest.h>

#include "dicom/FileDicomDataset.h"

#include <atomic>

#include "testkit/dicomnet/DicomNetTestPeer.h"

namespace vexo {
namespace {

using testing::AddContext;
using testing::AssociateRQ;
using testing::EchoRQ;
using testing::TBytes;
using testing::TPDU;
using testing::TRawPeer;
using testkit::WaitUntil;

// An acceptor on loopback that counts its release handler calls.
template <class TServer>
struct TListener {
  TServer server;
  std::atomic<int> releases{0};
  // The association handler reads this at each request, so a test can change it after Start,
  // before the next peer connects.
  TDULConnectionStatus answer = csConnected;

  explicit TListener(int threadTimeoutMs = 5000) {
    server.SetBind("127.0.0.1");
    // Port 0 lets the system pick a free port, which BoundPort reports after the start.
    server.SetPort("0");
    server.SetThreadTimeout(threadTimeoutMs);
    // Both handlers capture this. The atomic member keeps the struct from being copied or moved,
    // so the pointer stays valid.
    server.OnReleaseRequest = [this](TDULThrd&) {
      ++releases;
      return true;
    };
    server.OnAssociationRequest = [this](TDULThrd&) { return answer; };
  }
  // ASSERT_TRUE returns from the function it stands in, so Start has to return void.
  void Start() { ASSERT_TRUE(server.StartServer()) << server.LastError(); }
  int Port() const { return server.BoundPort(); }
};

TEST(DULServerTest, AbortsAndRejectsMalformedOrRefusedRequests) {
  TListener<TDULServer> l;
  l.server.AcceptedAbstractSyntaxes = {"1.2.840.10008.1.1"};
  l.Start();

  // A P-DATA-TF before any association: A-ABORT reason 2, closed, no release handler.
  {
    TRawPeer peer(l.Port());
    // Type 4, length 6, then one item of length 2: context 1 and control byte 3, the last fragment
    // of a command. The PDU is well formed, so only its timing is wrong.
    peer.Send(TBytes{4, 0, 0, 0, 0, 6, 0, 0, 0, 2, 1, 3});
    TPDU pdu = peer.Receive();
    EXPECT_EQ(pdu.type, pduAbort);
    EXPECT_EQ(pdu.body, (TBytes{0, 0, 2, 2}));
    EXPECT_TRUE(peer.Closed());
  }
  // The edits rely on the request's layout: 6 header bytes, 68 fixed bytes, then the application
  // context item. So b[7] is the low byte of the protocol version, and b[6 + 68 + 4 + 20] = b[98]
  // is the last of the name's 21 characters, behind the item's 4-byte header. Version 2 has bit 0
  // clear and is refused; version 3 has it set and passes.
  struct {
    const char* name;
    std::function<void(TBytes&)> change;
    TDULConnectionStatus handlerAnswer;
    TBytes reject;  // result, source, reason; empty: accepted
  } rows[] = {
      {"protocol version 2", [](TBytes& b) { b[7] = 2; }, csConnected, {1, 2, 2}},
      {"protocol version 3 counts bit 0", [](TBytes& b) { b[7] = 3; }, csConnected, {}},
      {"other application context",
       [](TBytes& b) { b[6 + 68 + 4 + 20] = '2'; }, csConnected, {1, 2, 1}},
      {"refused caller", [](TBytes&) {}, csConnectionFailedUnknownCallingAE, {1, 1, 3}},
      {"refused called AE", [](TBytes&) {}, csConnectionFailedUnknownCalledAE, {1, 1, 7}},
      {"refused without reason", [](TBytes&) {}, csConnectionFailedNoReason, {1, 2, 1}},
  };
  for (auto& row : rows) {
    l.answer = row.handlerAnswer;
    TBytes rq = EchoRQ();
    row.change(rq);
    TRawPeer peer(l.Port());
    peer.Send(rq);
    TPDU pdu = peer.Receive();
    if (row.reject.empty()) {
      EXPECT_EQ(pdu.type, pduAssociateAC) << row.name;
    } else {
      EXPECT_EQ(pdu.type, pduAssociateRJ) << row.name;
      // The body is a reserved byte, then result, source and reason: {0, 1, 1, 7} is a permanent
      // rejection by the service user because the called AE title is not recognized.
      EXPECT_EQ(pdu.body, (TBytes{0, row.reject[0], row.reject[1], row.reject[2]})) << row.name;
      EXPECT_TRUE(peer.Closed()) << row.name;
    }
  }
  // The last row left a refusal here, which would also refuse the next block's request.
  l.answer = csConnected;

  // The configured context name followed by a NUL byte is accepted.
  {
    TRawPeer peer(l.Port());
    TBytes rq = EchoRQ();
    size_t at = 6 + 68;
    // The NUL goes behind the 21 characters, so both enclosing lengths grow by one: the item's
    // from 21 to 22, and the PDU's in its low byte, which works only while that byte is below 255.
    rq.insert(rq.begin() + at + 4 + 21, 0);
    rq[at + 3] = 22;
    rq[5] += 1;
    peer.Send(rq);
    EXPECT_EQ(peer.Receive().type, pduAssociateAC);
  }
  // Any PDU above 65536 bytes is refused before its body is read.
  {
    TRawPeer peer(l.Port());
    // The length bytes 0, 1, 0, 1 make 65537, one above the limit. Only the header is sent, so an
    // answer shows that the server did not wait for the body.
    peer.Send(TBytes{1, 0, 0, 1, 0, 1});
    TPDU pdu = peer.Receive();
    EXPECT_EQ(pdu.type, pduAbort);
    EXPECT_EQ(pdu.body, (TBytes{0, 0, 2, 6}));
  }
  // An unreadable request ends the connection without an answer.
  {
    TRawPeer peer(l.Port());
    TBytes rq = EchoRQ();
    // Turns the application context's item type 0x10 into 0x11 and leaves the lengths right.
    rq[6 + 68] = 0x11;
    peer.Send(rq);
    EXPECT_TRUE(peer.Closed());
  }
  // Only the two accepted associations ran the release handler.
  EXPECT_TRUE(WaitUntil([&] { return l.releases == 2; }));
  // The two are the version 3 row and the name with the NUL. If the wait above gives up, this line
  // reports the count reached.
  EXPECT_EQ(l.releases, 2);
}

TEST(DULServerTest, CalledAETitleCheckedByTheWorkerWhenAsked) {
  TListener<TDULServer> l;
  l.server.AETitle = "ARCHIVE";
  l.server.AETitle2 = "ARCHIVE2";
  l.server.CheckCalledAETitle = true;
  l.Start();
  // The third title differs from the first in case only, so it shows that the comparison is
  // case-sensitive. The handler's answer stays csConnected, so the refusal comes from the server's
  // own title check.
  for (auto [called, accepted] : {std::pair{"ARCHIVE", true}, {"ARCHIVE2", true}, {"archive", false}}) {
    TRawPeer peer(l.Port());
    peer.Send(EchoRQ(called));
    TPDU pdu = peer.Receive();
    if (accepted) {
      EXPECT_EQ(pdu.type, pduAssociateAC) << called;
    } else {
      EXPECT_EQ(pdu.type, pduAssociateRJ) << called;
      EXPECT_EQ(pdu.body, (TBytes{0, 1, 1, 7}));
    }
  }
}

TEST(DULServerTest, PresentationContextAnswersRoleSelectionAndPaddedTitles) {
  TListener<TDULServer> l;
  const std::string ct = "1.2.840.10008.5.1.4.1.1.2", mr = "1.2.840.10008.5.1.4.1.1.4",
                    cr = "1.2.840.10008.5.1.4.1.1.1";
  // The proposed 1.2.3.4.5 is left out on purpose; that is what gets context 5 refused.
  l.server.AcceptedAbstractSyntaxes = {"1.2.840.10008.1.1", ct, mr, "1.2.840.10008.5.1.4.1.2.2.3", cr};
  TRQPresantationContextList seen;
  // Copies the contexts, as the list is only lent for the call. The count at the end of the test
  // shows that the handler also sees contexts 5 and 7, which are refused.
  l.server.OnInspectPresContextList = [&](TRQPresantationContextList& rq, TACPresantationContextList&) {
    seen.Clear();
    for (auto& c : rq.Items) seen.AddContext(std::make_unique<TRQPresantationContext>(*c));
  };
  l.Start();
  TBytes rq = AssociateRQ("SCP", "GETSCU", [&](TRQPresantationContextList& list, TUserInfo& info) {
    AddContext(list, ct, {"1.2.840.10008.1.2.4.50", "1.2.840.10008.1.2", "1.2.840.10008.1.2.1"});  // 1
    AddContext(list, "1.2.840.10008.1.1", {"1.2.840.10008.1.2"});                                 // 3
    AddContext(list, "1.2.3.4.5", {"1.2.840.10008.1.2"});                                         // 5
    AddContext(list, "1.2.840.10008.1.1", {"1.2.840.10008.1.2.4.999"});                           // 7
    AddContext(list, mr, {"1.2.840.10008.1.2"});                                                  // 9
    AddContext(list, "1.2.840.10008.5.1.4.1.2.2.3", {"1.2.840.10008.1.2", "1.2.840.10008.1.2.1"});  // 11
    AddContext(list, cr, {"1.2.840.10008.1.2", "1.2.840.10008.1.2.1"});                           // 13
    info.MaxPDULength = 8192;
    // The flags are SCU, then SCP: false, true asks for the SCP role alone. The answer must drop
    // the last two of these four items, which leaves the two sub-items counted below.
    AddRoleSubItem(info.SubItems, ct, false, true);
    AddRoleSubItem(info.SubItems, mr, false, true);
    AddRoleSubItem(info.SubItems, "1.2.840.10008.5.1.4.1.2.2.3", true, false);  // not a storage class
    AddRoleSubItem(info.SubItems, "1.2.840.10008.5.1.4.1.1.7", false, true);   // not proposed
  });
  TRawPeer peer(l.Port());
  peer.Send(rq);
  TPDU pdu = peer.Receive();
  ASSERT_EQ(pdu.type, pduAssociateAC);
  // The titles of the request come back padded with spaces.
  EXPECT_EQ(std::string(pdu.body.begin() + 4, pdu.body.begin() + 36), "SCP             GETSCU          ");
  TMemoryStream body;
  body.WriteBuffer(pdu.body.data(), static_cast<int64_t>(pdu.body.size()));
  body.SetPosition(0);
  TDULCommon codec;
  std::string called, calling;
  TACPresantationContextList answers;
  TUserInfo info;
  codec.ReadAssociateAC(called, calling, answers, info, body);
  // A storage class the requester takes the SCP role for (it receives, this
  // server sends stored objects) gets the first syntax it proposes, so stored
  // JPEG goes as it is; one this server receives (13) gets explicit VR little endian.
  struct {
    // Result 0 accepts, 3 refuses the abstract syntax and 4 the transfer syntaxes. Context 11 gets
    // its second proposal although a role item names its class, because that class is not a
    // storage class.
    uint8_t id, result;
    const char* ts;
  } expected[] = {{1, 0, "1.2.840.10008.1.2.4.50"}, {3, 0, "1.2.840.10008.1.2"}, {5, 3, ""},
                  {7, 4, ""}, {9, 0, "1.2.840.10008.1.2"}, {11, 0, "1.2.840.10008.1.2.1"},
                  {13, 0, "1.2.840.10008.1.2.1"}};
  ASSERT_EQ(answers.Items.size(), 7u);
  for (auto& e : expected) {
    ASSERT_NE(answers.FindByID(e.id), nullptr);
    EXPECT_EQ(answers.FindByID(e.id)->Result, e.result) << int(e.id);
    EXPECT_EQ(answers.FindByID(e.id)->TransferSyntax, e.ts) << int(e.id);
  }
  EXPECT_EQ(info.MaxPDULength, 8192u);  // the requester's smaller maximum
  EXPECT_EQ(info.ImplementationVersionName, ImplementationVersionName());
  // The SCP role is confirmed for the two proposed storage classes, in the AC bytes.
  TBytes roleCT = {0x54, 0, 0, static_cast<uint8_t>(ct.size() + 4), 0, static_cast<uint8_t>(ct.size())};
  // The CT UID has 25 characters, so the item's length byte is 25 + 4 = 29, covering the UID's two
  // length bytes, the UID and the two role bytes: SCU 0, SCP 1.
  roleCT.insert(roleCT.end(), ct.begin(), ct.end());
  roleCT.push_back(0);
  roleCT.push_back(1);
  // Searched in the raw bytes, since a decoder that shared a mistake with the encoder would hide
  // it.
  EXPECT_NE(std::search(pdu.body.begin(), pdu.body.end(), roleCT.begin(), roleCT.end()), pdu.body.end());
  ASSERT_EQ(info.SubItems.size(), 2u);
  auto* second = dynamic_cast<TRoleSubItem*>(info.SubItems[1].get());
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->SOPClassUID, mr);
  EXPECT_FALSE(second->SCU());
  EXPECT_TRUE(second->SCP());
  EXPECT_EQ(seen.Items.size(), 7u);
}

TEST(DULServerTest, EstablishedAssociationEndsWithTheReleaseHandlerExactlyOnce) {
  TListener<TDULServer> l(300);  // the idle time-out, shortened
  l.server.AcceptedAbstractSyntaxes = {"1.2.840.10008.1.1"};
  l.Start();
  // The header 0x41, 0x00 announces 16640 bytes, one above 16384 + 255 = 16639, and no body
  // follows it.
  struct {
    const char* name;
    std::function<void(TRawPeer&)> act;
    uint8_t abortReason;  // 0xFF: no abort expected
  } rows[] = {
      {"release request", [](TRawPeer& p) { p.Send(TBytes{5, 0, 0, 0, 0, 4, 0, 0, 0, 0}); }, 0xFF},
      {"second association request", [](TRawPeer& p) { p.Send(EchoRQ()); }, 1},
      {"P-DATA-TF above the limit", [](TRawPeer& p) { p.Send(TBytes{4, 0, 0, 0, 0x41, 0x00}); }, 6},
      {"unknown PDU type", [](TRawPeer& p) { p.Send(TBytes{9, 0, 0, 0, 0, 0}); }, 1},
      {"idle time-out", [](TRawPeer&) {}, 0xFF},
      {"abort from the peer", [](TRawPeer& p) { p.Send(TBytes{7, 0, 0, 0, 0, 4, 0, 0, 0, 0}); }, 0xFF},
  };
  int expectedReleases = 0;
  for (auto& row : rows) {
    TRawPeer peer(l.Port());
    peer.Send(EchoRQ());
    ASSERT_EQ(peer.Receive().type, pduAssociateAC) << row.name;
    row.act(peer);
    if (row.abortReason != 0xFF) {
      TPDU abort = peer.Receive();
      EXPECT_EQ(abort.type, pduAbort) << row.name;
      EXPECT_EQ(abort.body, (TBytes{0, 0, 2, row.abortReason})) << row.name;
    }
    // A release response is expected in every row, even behind an abort or after an idle time-out,
    // where the peer asked for no release.
    EXPECT_EQ(peer.Receive().type, pduReleaseRP) << row.name;
    EXPECT_TRUE(peer.Closed()) << row.name;
    ++expectedReleases;
    // The count runs on across the rows, so a second handler call for one connection can surface
    // in a later row.
    EXPECT_TRUE(WaitUntil([&] { return l.releases == expectedReleases; })) << row.name;
  }
  // A P-DATA-TF just inside the limit (16384 + 255) reaches the P-DATA handler.
  TRawPeer peer(l.Port());
  peer.Send(EchoRQ());
  ASSERT_EQ(peer.Receive().type, pduAssociateAC);
  // 0x40FF is 16639, the largest length let through. A refused PDU would be answered with an
  // abort, so a release response as the next answer shows that this one passed.
  TBytes big = {4, 0, 0, 0, 0x40, 0xFF};
  big.resize(6 + 16639, 0);
  peer.Send(big);
  peer.Send(TBytes{5, 0, 0, 0, 0, 4, 0, 0, 0, 0});
  EXPECT_EQ(peer.Receive().type, pduReleaseRP);
}

}  // namespace
}  // namespace vexo
