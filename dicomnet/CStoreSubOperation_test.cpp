// C-STORE sub-operations of a C-GET, sent by the server's worker on the
// requesting association, against a raw requester that answers each one as a
// test row asks.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "dicom/DicomTags.h"
#include "testkit/dicomnet/DicomNetTestPeer.h"
#include "net/DepartureWatch.h"
#include "dicomnet/DicomServer.h"
#include "testkit/TestKit.h"

namespace vexo {
namespace {

using testing::AddContext;
using testing::AssociateRQ;
using testing::CommandPDU;
using testing::TBytes;
using testing::TPDU;
using testing::TRawPeer;
using testkit::WaitUntil;

constexpr const char* kStudyRootGet = "1.2.840.10008.5.1.4.1.2.2.3";
constexpr const char* kCT = "1.2.840.10008.5.1.4.1.1.2";
constexpr const char* kMR = "1.2.840.10008.5.1.4.1.1.4";
constexpr const char* kSC = "1.2.840.10008.5.1.4.1.1.7";
constexpr const char* kImplicitLE = "1.2.840.10008.1.2";
constexpr const char* kExplicitLE = "1.2.840.10008.1.2.1";
constexpr const char* kJPEGBaseline = "1.2.840.10008.1.2.4.50";

std::string PydicomFile(const std::string& name) {
  return "/usr/lib/python3/dist-packages/pydicom/data/test_files/" + name;
}

std::unique_ptr<TFileDicomDataset> LoadFile(const std::string& path) {
  std::string bytes = testkit::ReadFile(path);
  TMemoryStream s;
  s.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  s.SetPosition(0);
  auto f = std::make_unique<TFileDicomDataset>();
  f->LoadFromStream(s, false);
  EXPECT_EQ(f->Status, DdsOK) << path;
  return f;
}

// One whole message as the requester sees it: command and data set.
struct TReceived {
  bool ok = false;
  uint8_t contextID = 0;
  TDicomMessage command;
  TMemoryStream data;
};

TReceived ReceiveMessage(TRawPeer& peer) {
  TReceived r;
  TDULCommon codec;
  TMemoryStream command;
  bool commandDone = false, dataExpected = false;
  for (;;) {
    TPDU pdu = peer.Receive();
    if (pdu.type != pduPDataTF) return r;
    TMemoryStream body;
    body.WriteBuffer(pdu.body.data(), static_cast<int64_t>(pdu.body.size()));
    body.SetPosition(0);
    bool complete = codec.ReadPDVs(body, commandDone ? nullptr : &command, &r.data, r.contextID);
    if (!commandDone && complete && command.GetSize() > 0) {
      commandDone = true;
      command.SetPosition(0);
      r.command.LoadFromStream(command, TImplicitVRLittleEndian);
      dataExpected = r.command.DataSetType == DSTData;
      if (!dataExpected || r.data.GetSize() > 0) break;
    } else if (commandDone && complete) {
      break;
    }
  }
  r.data.SetPosition(0);
  r.ok = true;
  return r;
}

void SendMessage(TRawPeer& peer, const TDicomMessage& m, uint8_t contextID) {
  peer.Send(CommandPDU(m, contextID));
}

TDicomMessage StoreResponse(const TDicomMessage& request, uint16_t status) {
  TDicomMessage r;
  r.CommandField = CStoreRSP;
  r.MessageIDBeingRespondedTo = request.MessageID;
  r.AffectedSOPClassUID = request.AffectedSOPClassUID;
  r.AffectedSOPInstanceUID = request.AffectedSOPInstanceUID;
  r.DataSetType = DSTNoData;
  r.SetStatusCode(status);
  return r;
}

TDicomMessage Cancel(uint16_t respondedTo) {
  TDicomMessage r;
  r.CommandField = CCancelRQ;
  r.MessageIDBeingRespondedTo = respondedTo;
  r.DataSetType = DSTNoData;
  return r;
}

// A server whose C-GET handler runs a test body on the worker, and a requester
// that proposes the C-GET model (context 1) and the storage contexts given,
// each with the SCP role.
struct TGetFixture {
  TDicomServer server;
  std::function<TDimseStatus(TDicomThrd&)> body;

  TGetFixture() {
    server.SetBind("127.0.0.1");
    server.SetPort("0");
    server.SetThreadTimeout(5000);
    server.SetMaxThreads(1);  // one worker: its Message ID count is visible across associations
    server.SetServices(TSOPClassSet{SCTQueryRetrieve, SCTStorage});
    server.SetOnQueryRetrieve([this](TDicomThrd& t, TDicomDataset&) { return body(t); });
    EXPECT_TRUE(server.StartServer()) << server.LastError();
  }

  std::unique_ptr<TRawPeer> Connect(const std::vector<std::pair<std::string, std::vector<std::string>>>& storage) {
    // The one worker must be back from the last connection, else this one is closed.
    EXPECT_TRUE(WaitUntil([this] { return server.GetBusyCount() == 0; }));
    auto peer = std::make_unique<TRawPeer>(server.BoundPort());
    peer->Send(AssociateRQ("SCP", "SCU", [&](TRQPresantationContextList& list, TUserInfo& info) {
      AddContext(list, kStudyRootGet, {kImplicitLE});
      for (const auto& [abstract, syntaxes] : storage) {
        AddContext(list, abstract, syntaxes);
        AddRoleSubItem(info.SubItems, abstract, false, true);
      }
    }));
    EXPECT_EQ(peer->Receive().type, pduAssociateAC);
    return peer;
  }

  // Sends the C-GET-RQ (identifier: an empty data set) on context 1.
  static void SendGet(TRawPeer& peer, uint16_t messageID) {
    TDicomMessage get;
    get.CommandField = CGetRQ;
    get.MessageID = messageID;
    get.AffectedSOPClassUID = kStudyRootGet;
    get.DataSetType = DSTData;
    TMemoryStream command, data, out;
    get.SaveToStream(command, TImplicitVRLittleEndian);
    TDicomDataset identifier;
    identifier.AddNewElement(tagQueryRetrieveLevel)->AddString("STUDY");
    identifier.SaveToStream(data, TImplicitVRLittleEndian, false);
    command.SetPosition(0);
    data.SetPosition(0);
    TDULCommon codec;
    codec.WriteMessagePDUs(&command, &data, out, 1);
    peer.Send(out);
  }
};

TEST(CStoreSubOperationTest, NextMessageIDWrapsTo1AndNeverGives0) {
  TDimseServer server;
  TDimseThrd thrd(server);
  EXPECT_EQ(thrd.NextMessageID(), 1);
  EXPECT_EQ(thrd.NextMessageID(), 2);
  thrd.MessageIDCounter = 65534;
  EXPECT_EQ(thrd.NextMessageID(), 65535);
  EXPECT_EQ(thrd.NextMessageID(), 1);
  EXPECT_EQ(thrd.NextMessageID(), 2);
}

// Each row: the storage contexts proposed, the object sent, how the requester
// answers, and what the sub-operation must report and put on the wire.
TEST(CStoreSubOperationTest, OutcomeByContextAndAnswer) {
  struct TRow {
    const char* name;
    std::vector<std::pair<std::string, std::vector<std::string>>> storage;
    std::string file;
    uint16_t answer;            // status of the C-STORE-RSP; 0 ignored when nothing is expected
    bool expectSent;
    uint8_t expectContext;      // context the C-STORE-RQ must use
    TTransferSyntax expectTS;   // syntax of the data set on the wire
    TDimseSendStatus expect;
  };
  const std::vector<TRow> rows = {
      {"success, converted from explicit to implicit VR", {{kCT, {kImplicitLE}}}, "CT_small.dcm", 0x0000, true, 3,
       TImplicitVRLittleEndian, dssSuccess},
      {"first accepted context of the class wins", {{kMR, {kImplicitLE}}, {kCT, {kExplicitLE}}, {kCT, {kImplicitLE}}},
       "CT_small.dcm", 0x0000, true, 5, TExplicitVRLittleEndian, dssSuccess},
      {"warning answer counts as failure", {{kCT, {kExplicitLE}}}, "CT_small.dcm", 0xB000, true, 3,
       TExplicitVRLittleEndian, dssFailure},
      {"failure answer", {{kCT, {kExplicitLE}}}, "CT_small.dcm", 0xA700, true, 3, TExplicitVRLittleEndian,
       dssFailure},
      {"SOP class not proposed: nothing sent", {{kMR, {kImplicitLE}}}, "CT_small.dcm", 0, false, 0, TUnkownTS,
       dssFailure},
      // An object already in the accepted encapsulated syntax goes unchanged (no decode, no re-encode).
      {"JPEG object on a JPEG context, unchanged", {{kSC, {kJPEGBaseline}}}, "SC_rgb_jpeg_dcmtk.dcm", 0x0000, true,
       3, TJPEGBaselineProcess1, dssSuccess},
  };
  TGetFixture f;
  TDimseSendStatus outcome = dssWarning;
  bool cancelled = false;
  std::string file;
  std::unique_ptr<TFileDicomDataset> sent;
  f.body = [&](TDicomThrd& t) {
    sent = LoadFile(PydicomFile(file));
    outcome = t.SendCStoreSubOperation(*sent, cancelled, false);
    return DSSuccess;
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.name);
    VEXO_REQUIRE_DATA(PydicomFile(row.file));
    file = row.file;
    outcome = dssWarning;
    cancelled = false;
    auto peer = f.Connect(row.storage);
    TGetFixture::SendGet(*peer, 7);
    TReceived m = ReceiveMessage(*peer);
    ASSERT_TRUE(m.ok);
    if (row.expectSent) {
      ASSERT_EQ(m.command.CommandField, CStoreRQ);
      EXPECT_EQ(m.contextID, row.expectContext);
      EXPECT_NE(m.command.MessageID, 0);
      EXPECT_EQ(m.command.Priority, DPMedium);
      auto original = LoadFile(PydicomFile(row.file));
      EXPECT_EQ(m.command.AffectedSOPClassUID, original->SOPClassUID);
      EXPECT_EQ(m.command.AffectedSOPInstanceUID, original->SOPInstanceUID);
      // The data set decodes in the context's syntax and carries the object's identity.
      TDicomDataset wire;
      wire.LoadFromStream(m.data, row.expectTS, false);
      ASSERT_NE(wire.FindElement(tagSOPInstanceUID), nullptr);
      EXPECT_EQ(wire.FindElement(tagSOPInstanceUID)->GetAsString(0), original->SOPInstanceUID);
      if (row.expectTS == original->TransferSyntax) {
        TMemoryStream expected;
        original->SaveDatasetToStream(expected, row.expectTS, false);
        EXPECT_EQ(expected.Bytes(), m.data.Bytes());
      }
      SendMessage(*peer, StoreResponse(m.command, row.answer), m.contextID);
      m = ReceiveMessage(*peer);
      ASSERT_TRUE(m.ok);
    }
    EXPECT_EQ(m.command.CommandField, CGetRSP);
    EXPECT_EQ(m.command.MessageIDBeingRespondedTo, 7);
    EXPECT_EQ(outcome, row.expect);
    EXPECT_FALSE(cancelled);
  }
}

TEST(CStoreSubOperationTest, MessageIDsCountOnAcrossAssociationsOfOneWorker) {
  TGetFixture f;
  auto ds = LoadFile(PydicomFile("CT_small.dcm"));
  f.body = [&](TDicomThrd& t) {
    bool cancelled = false;
    t.SendCStoreSubOperation(*ds, cancelled, false);
    t.SendCStoreSubOperation(*ds, cancelled, false);
    return DSSuccess;
  };
  std::vector<uint16_t> ids;
  for (int association = 0; association < 2; ++association) {
    auto peer = f.Connect({{kCT, {kExplicitLE}}});
    TGetFixture::SendGet(*peer, 1);
    for (int i = 0; i < 2; ++i) {
      TReceived m = ReceiveMessage(*peer);
      ASSERT_TRUE(m.ok);
      ASSERT_EQ(m.command.CommandField, CStoreRQ);
      ids.push_back(m.command.MessageID);
      SendMessage(*peer, StoreResponse(m.command, 0), m.contextID);
    }
    EXPECT_EQ(ReceiveMessage(*peer).command.CommandField, CGetRSP);
  }
  EXPECT_EQ(ids, (std::vector<uint16_t>{1, 2, 3, 4}));
}

TEST(CStoreSubOperationTest, CancelBeforeAndWhileWaiting) {
  TGetFixture f;
  auto ds = LoadFile(PydicomFile("CT_small.dcm"));
  TDimseSendStatus outcome = dssWarning;
  bool cancelled = false;
  bool waitForCancel = false;
  f.body = [&](TDicomThrd& t) {
    // The cancel is on the wire before the sub-operation starts.
    if (waitForCancel) {
      EXPECT_TRUE(WaitUntil([&] { return t.DataWaiting(); }));
    }
    outcome = t.SendCStoreSubOperation(*ds, cancelled, false);
    return cancelled ? DSCancel : DSSuccess;
  };

  // Before: nothing is sent.
  waitForCancel = true;
  {
    auto peer = f.Connect({{kCT, {kExplicitLE}}});
    TGetFixture::SendGet(*peer, 3);
    SendMessage(*peer, Cancel(3), 1);
    TReceived m = ReceiveMessage(*peer);
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.command.CommandField, CGetRSP);
    EXPECT_EQ(m.command.Status, DSCancel);
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(outcome, dssFailure);
  }

  // While waiting for the response: the response still decides the outcome.
  waitForCancel = false;
  cancelled = false;
  {
    auto peer = f.Connect({{kCT, {kExplicitLE}}});
    TGetFixture::SendGet(*peer, 4);
    TReceived m = ReceiveMessage(*peer);
    ASSERT_EQ(m.command.CommandField, CStoreRQ);
    SendMessage(*peer, Cancel(4), 1);
    SendMessage(*peer, StoreResponse(m.command, 0), m.contextID);
    m = ReceiveMessage(*peer);
    EXPECT_EQ(m.command.CommandField, CGetRSP);
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(outcome, dssSuccess);
  }
}

TEST(CStoreSubOperationTest, WithoutBulkDataLeavesPixelDataOut) {
  TGetFixture f;
  auto ds = LoadFile(PydicomFile("CT_small.dcm"));
  ASSERT_NE(ds->FindElement(tagPixelData), nullptr);
  TDimseSendStatus outcome = dssWarning;
  f.body = [&](TDicomThrd& t) {
    bool cancelled = false;
    outcome = t.SendCStoreSubOperation(*ds, cancelled, true);
    return DSSuccess;
  };
  auto peer = f.Connect({{kCT, {kExplicitLE}}});
  TGetFixture::SendGet(*peer, 1);
  TReceived m = ReceiveMessage(*peer);
  ASSERT_EQ(m.command.CommandField, CStoreRQ);
  TDicomDataset wire;
  wire.LoadFromStream(m.data, TExplicitVRLittleEndian, false);
  EXPECT_EQ(wire.FindElement(tagPixelData), nullptr);
  EXPECT_NE(wire.FindElement(tagSOPInstanceUID), nullptr);
  SendMessage(*peer, StoreResponse(m.command, 0), m.contextID);
  EXPECT_EQ(ReceiveMessage(*peer).command.CommandField, CGetRSP);
  EXPECT_EQ(outcome, dssSuccess);
}

}  // namespace
}  // namespace vexo

namespace vexo {
namespace {

// A query or retrieve whose requester left is cancelled while its handler works:
// the handler's wait ends, no response is sent and the association ends. A
// C-CANCEL-RQ or a requester that stays does not cancel anything.
TEST(CStoreSubOperationTest, ARequesterThatLeavesCancelsItsRequest) {
  TGetFixture f;
  std::mutex m;
  std::condition_variable changed;
  bool entered = false, release = false, sawCancel = false;
  f.body = [&](TDicomThrd&) {
    TCancelHook wake([&] {
      std::lock_guard<std::mutex> g(m);
      changed.notify_all();
    });
    std::unique_lock<std::mutex> lock(m);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return RequestCancelled() || release; });
    sawCancel = RequestCancelled();
    return DSSuccess;
  };
  struct {
    const char* what;
    std::function<void(std::unique_ptr<TRawPeer>&)> leave;  // nullptr: the requester stays
    bool cancels;
  } cases[] = {
      {"closes the connection", [](std::unique_ptr<TRawPeer>& p) { p.reset(); }, true},
      {"sends an A-ABORT and keeps the connection",
       [](std::unique_ptr<TRawPeer>& p) { p->Send(TBytes{7, 0, 0, 0, 0, 4, 0, 0, 0, 0}); }, true},
      {"sends a C-CANCEL-RQ and stays", [](std::unique_ptr<TRawPeer>& p) { SendMessage(*p, Cancel(5), 1); },
       false},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> g(m);
      entered = release = sawCancel = false;
    }
    const uint64_t departures = TDepartureWatch::DeparturesSeen();
    auto peer = f.Connect({{kCT, {kExplicitLE}}});
    TGetFixture::SendGet(*peer, 5);
    {
      std::unique_lock<std::mutex> lock(m);
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return entered; })) << c.what;
    }
    c.leave(peer);
    if (c.cancels) {
      // The handler ends without the test releasing it, and the worker is free again.
      EXPECT_TRUE(WaitUntil([&] { return f.server.GetBusyCount() == 0; }, 10000)) << c.what;
      EXPECT_EQ(TDepartureWatch::DeparturesSeen(), departures + 1) << c.what;
      if (peer) {
        // No response comes, only the end of the association, then the connection closes.
        int pdus = 0;
        for (TPDU pdu = peer->Receive(); pdu.type != 0 && pdus < 4; pdu = peer->Receive(), ++pdus)
          EXPECT_NE(pdu.type, pduPDataTF) << c.what;
        EXPECT_LT(pdus, 4) << c.what;
      }
    }
    {
      std::lock_guard<std::mutex> g(m);
      release = true;
      changed.notify_all();
    }
    if (!c.cancels) {
      // The requester stayed: the handler ran to its end and the answer came.
      TReceived r = ReceiveMessage(*peer);
      EXPECT_EQ(r.command.CommandField, CGetRSP) << c.what;
      EXPECT_EQ(TDepartureWatch::DeparturesSeen(), departures) << c.what;
      peer.reset();
      EXPECT_TRUE(WaitUntil([&] { return f.server.GetBusyCount() == 0; })) << c.what;
    }
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(sawCancel, c.cancels) << c.what;
  }
}

}  // namespace
}  // namespace vexo

namespace vexo {
namespace {

// A stored object goes PDU by PDU, one socket write each: what the worker holds
// for sending stays one PDU, whatever the size of the object (a C-GET of a
// 1 GiB object once held all of its PDUs in one buffer).
TEST(CStoreSubOperationTest, AStoredObjectIsSentPDUByPDU) {
  TGetFixture f;
  TMemoryStream part10;
  LoadFile(PydicomFile("CT_small.dcm"))->SaveToStream(part10);
  // Data Set Trailing Padding of 8 MiB makes the object large; it goes unparsed.
  constexpr uint32_t kPadding = 8 * 1024 * 1024;
  const uint8_t header[12] = {0xFC, 0xFF, 0xFC, 0xFF, 'O', 'B', 0, 0, 0, 0, kPadding >> 16 & 0xFF, kPadding >> 24};
  part10.WriteBuffer(header, sizeof header);
  part10.SetSize(part10.GetSize() + kPadding);
  const int64_t objectSize = part10.GetSize();
  TDimseSendStatus outcome = dssWarning;
  size_t largest = 0;
  f.body = [&](TDicomThrd& t) {
    bool cancelled = false;
    std::string readError;
    outcome = t.SendCStoreSubOperation(part10, cancelled, false, readError);
    largest = t.LargestSend();
    return DSSuccess;
  };
  auto peer = f.Connect({{kCT, {kExplicitLE}}});
  TGetFixture::SendGet(*peer, 1);
  TReceived m = ReceiveMessage(*peer);
  ASSERT_EQ(m.command.CommandField, CStoreRQ);
  SendMessage(*peer, StoreResponse(m.command, 0), m.contextID);
  EXPECT_EQ(ReceiveMessage(*peer).command.CommandField, CGetRSP);
  EXPECT_EQ(outcome, dssSuccess);
  // The whole data set arrived (the file less its preamble and meta information).
  EXPECT_GT(m.data.GetSize(), static_cast<int64_t>(kPadding));
  EXPECT_LT(m.data.GetSize(), objectSize);
  // One PDU of the negotiated size at most (the requester announces 16 KiB or less).
  EXPECT_GT(largest, 0u);
  EXPECT_LE(largest, size_t{64 * 1024});
}

}  // namespace
}  // namespace vexo
