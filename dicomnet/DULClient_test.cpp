// The association requester and the client operations against a scripted
// acceptor on a loopback socket: answers to the request, PDU sizes, aborts,
// response matching, and the contexts proposed per service and policy.
#include "dicomnet/DULClient.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "testkit/dicomnet/DcmtkPeer.h"
#include "dicomnet/DicomClient.h"
#include "dicomnet/DicomStoreClient.h"
#include "net/BlockSocket.h"

namespace vexo {
namespace {

using TBytesVec = std::vector<uint8_t>;

struct TPDUIn {
  uint8_t type = 0;
  TBytesVec body;
};

// One connection of the scripted acceptor.
class TScriptConn : public TTCPBlockSocket {
 public:
  TPDUIn Read() {
    TPDUIn pdu;
    uint8_t h[6];
    if (!RecvExact(h, 6, 5000)) return pdu;
    TPDUType header = TPDUType::Decode(h);
    pdu.body.resize(header.PDULength);
    if (header.PDULength && !RecvExact(pdu.body.data(), header.PDULength, 5000)) return pdu;
    pdu.type = header.PDUType;
    return pdu;
  }
  void Send(const TMemoryStream& s) { SendBuffer(s.Memory(), s.Bytes().size(), 5000); }
  // Reads P-DATA-TF PDUs until a command is complete; returns it.
  TDicomMessage ReadCommand(std::vector<uint32_t>* pduLengths = nullptr) {
    TDULCommon codec;
    TMemoryStream command, data;
    uint8_t id = 0;
    for (;;) {
      TPDUIn pdu = Read();
      if (pdu.type != pduPDataTF) break;
      if (pduLengths) pduLengths->push_back(static_cast<uint32_t>(pdu.body.size()));
      TMemoryStream body;
      body.WriteBuffer(pdu.body.data(), static_cast<int64_t>(pdu.body.size()));
      body.SetPosition(0);
      if (codec.ReadPDVs(body, &command, &data, id)) {
        TDicomMessage m;
        command.SetPosition(0);
        m.LoadFromStream(command, TImplicitVRLittleEndian);
        if (m.DataSetType != DSTData || data.GetSize() > 0) return m;
        // The data set follows in PDUs of its own.
        TMemoryStream more;
        for (;;) {
          TPDUIn next = Read();
          if (pduLengths) pduLengths->push_back(static_cast<uint32_t>(next.body.size()));
          TMemoryStream b;
          b.WriteBuffer(next.body.data(), static_cast<int64_t>(next.body.size()));
          b.SetPosition(0);
          TMemoryStream c;
          if (codec.ReadPDVs(b, &c, &more, id)) return m;
        }
      }
    }
    return TDicomMessage();
  }
  void SendCommand(const TDicomMessage& m, uint8_t contextID) {
    TMemoryStream command, out;
    m.SaveToStream(command, TImplicitVRLittleEndian);
    command.SetPosition(0);
    TDULCommon codec;
    codec.WriteMessagePDUs(&command, nullptr, out, contextID);
    Send(out);
  }
};

// Accepts one connection on a loopback port and runs the script on it.
class TScriptedAcceptor {
 public:
  explicit TScriptedAcceptor(std::function<void(TScriptConn&)> script) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 1);
    port_ = LocalPortOf(listener_);
    thread_ = std::thread([this, script] {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      TScriptConn conn;
      conn.Attach(fd);
      script(conn);
      // Wait for the requester to close before leaving.
      uint8_t b;
      conn.RecvBuffer(&b, 1, 2000);
    });
  }
  ~TScriptedAcceptor() {
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  std::string Port() const { return std::to_string(port_); }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// An A-ASSOCIATE-AC accepting every proposed context of the request body with
// its first transfer syntax (or answering each with result), announcing maxPDU.
TMemoryStream AcceptAll(const TBytesVec& rqBody, uint8_t result = 0, uint32_t maxPDU = 16384, bool noContexts = false) {
  TDULCommon codec;
  TMemoryStream in;
  in.WriteBuffer(rqBody.data(), static_cast<int64_t>(rqBody.size()));
  in.SetPosition(0);
  std::string called, calling;
  TRQPresantationContextList rq;
  TUserInfo info;
  codec.ReadAssociateRQ(called, calling, rq, info, in);
  TACPresantationContextList ac;
  if (!noContexts) {
    for (const auto& c : rq.Items) {
      auto a = std::make_unique<TACPresantationContext>();
      a->ID = c->ID;
      a->Result = result;
      if (result == 0) a->TransferSyntax = c->TransferSyntaxes.at(0);
      ac.Items.push_back(std::move(a));
    }
  }
  TUserInfo answer;
  answer.MaxPDULength = maxPDU;
  TMemoryStream out;
  codec.WriteAssociateAC(called, calling, ac, answer, out);
  return out;
}

std::unique_ptr<TRQPresantationContext> Context(const std::string& abstract, const std::string& ts) {
  auto context = std::make_unique<TRQPresantationContext>();
  context->AbstractSyntax = abstract;
  context->TransferSyntaxes = {ts};
  return context;
}

template <class C>
void Aim(C& c, const std::string& port) {
  c.Host = "127.0.0.1";
  c.Port = port;
  c.SetCalledAETitle("ABCD");
  c.SetCallingAETitle("VEXOSCU");
  c.Timeout = 5000;
}

TEST(DULClient, RejectReasonsGiveTheirStatus) {
  struct Row {
    TDULReason reason;
    TDULConnectionStatus status;
  } rows[] = {{drRejectSUCalledAETitleNotRecognized, csConnectionFailedUnknownCalledAE},
              {drRejectSUCallingAETitleNotRecognized, csConnectionFailedUnknownCallingAE},
              {drRejectSUApplicationContextNameNotSupported, csConnectionFailedAppContextNotSup},
              {drRejectSP2TemporaryCongestion, csConnectionFailedNoReason}};
  for (const auto& row : rows) {
    TScriptedAcceptor acceptor([&](TScriptConn& conn) {
      conn.Read();
      TMemoryStream out;
      TDULCommon().WriteAssociateRJ(drRejectPermanent, RejectSourceOf(row.reason), row.reason, out);
      conn.Send(out);
    });
    TDicomClient client;
    Aim(client, acceptor.Port());
    EXPECT_FALSE(client.ConnectForService(dsCEcho, scVerification, nullptr, true, nullptr));
    EXPECT_EQ(client.AssociationStatus, row.status) << int(row.reason);
    EXPECT_EQ(client.StepStatus, dcssFailedConnecting);
  }
  // An abort as the answer.
  TScriptedAcceptor aborting([](TScriptConn& conn) {
    conn.Read();
    TMemoryStream out;
    TDULCommon().WriteAbort(dsServiceProvider1, drAbortNoReason, out);
    conn.Send(out);
  });
  TDULClient client;
  Aim(client, aborting.Port());
  EXPECT_FALSE(client.Connect());
  EXPECT_EQ(client.AssociationStatus, csConnectionFailedNoReason);
}

// The requester leaves from the local address it is given; an empty one or the
// wildcard leaves the choice to the system, and an address this host does not
// have fails the connect before anything is sent.
TEST(DULClient, ConnectsFromTheBoundLocalAddress) {
  struct Row {
    std::string bindIP;
    std::string seenByPeer;  // empty: no connection arrives
  } rows[] = {{"127.0.0.2", "127.0.0.2"}, {"0.0.0.0", "127.0.0.1"}, {"", "127.0.0.1"}, {"192.0.2.1", ""}};
  for (const auto& row : rows) {
    std::string seen;
    bool connected = false;
    {
      TScriptedAcceptor acceptor([&](TScriptConn& conn) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        char text[INET_ADDRSTRLEN] = {};
        if (getpeername(conn.Handle(), reinterpret_cast<sockaddr*>(&peer), &len) == 0)
          seen = inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        conn.Send(AcceptAll(conn.Read().body));
      });
      TDicomClient client;
      Aim(client, acceptor.Port());
      client.BindIP = row.bindIP;
      connected = client.ConnectForService(dsCEcho, scVerification, nullptr, true, nullptr);
      client.Socket().Close();
      client.AssociationStatus = csNotConnected;
    }  // the acceptor's thread has ended: seen is final
    EXPECT_EQ(connected, !row.seenByPeer.empty()) << row.bindIP;
    EXPECT_EQ(seen, row.seenByPeer) << row.bindIP;
  }
}

TEST(DULClient, AcceptanceAnswers) {
  TBytesVec request;
  // Every context refused: still associated, but no context to use.
  {
    TScriptedAcceptor acceptor([&](TScriptConn& conn) {
      request = conn.Read().body;
      conn.Send(AcceptAll(request, 3));
    });
    TDicomClient client;
    Aim(client, acceptor.Port());
    ASSERT_TRUE(client.ConnectForService(dsCEcho, scVerification, nullptr, true, nullptr));
    EXPECT_EQ(client.AssociationStatus, csConnected);
    EXPECT_EQ(client.FindPresentationContext("1.2.840.10008.1.1"), 0);
    EXPECT_FALSE(client.Echo());
    client.Socket().Close();
    client.AssociationStatus = csNotConnected;
  }
  // The called AE title goes out padded to 16 bytes.
  ASSERT_GE(request.size(), 36u);
  EXPECT_EQ(std::string(request.begin() + 4, request.begin() + 20), "ABCD            ");
  // No context item at all.
  TScriptedAcceptor empty([&](TScriptConn& conn) { conn.Send(AcceptAll(conn.Read().body, 0, 16384, true)); });
  TDULClient client;
  Aim(client, empty.Port());
  client.RQPresContextList.Add("1.2.840.10008.1.1", tsWrite);
  try {
    client.Connect();
    ADD_FAILURE() << "no exception";
  } catch (const EDULException& e) {
    EXPECT_STREQ(e.what(), "No valid presentation context item!");
  }
}

TEST(DULClient, DataGoesInPDUsWithinTheAcceptorsLimit) {
  std::vector<uint32_t> lengths;
  TDicomMessage received;
  TScriptedAcceptor acceptor([&](TScriptConn& conn) {
    conn.Send(AcceptAll(conn.Read().body, 0, 4096));
    received = conn.ReadCommand(&lengths);
    TDicomMessage rsp;
    rsp.CommandField = CStoreRSP;
    rsp.MessageIDBeingRespondedTo = received.MessageID;
    rsp.SetStatus(DSSuccess);
    conn.SendCommand(rsp, 1);
    TPDUIn release = conn.Read();
    EXPECT_EQ(release.type, pduReleaseRQ);
    TMemoryStream rp;
    TDULCommon().WriteReleaseRP(rp);
    conn.Send(rp);
  });
  TDicomClient client;
  Aim(client, acceptor.Port());
  EXPECT_FALSE(client.SendPData(nullptr, nullptr, 1));  // not associated yet
  client.UserInfo.SetUserName("someone");
  client.UserInfo.UserIdentityType = uitName;
  ASSERT_TRUE(client.ConnectForService(dsCStore, scStorage, Context("1.2.840.10008.5.1.4.1.1.7", "1.2.840.10008.1.2.1"),
                                       false, nullptr));
  EXPECT_EQ(client.MaxPDULength, 4096u);
  TMemoryStream data;
  std::vector<uint8_t> bytes(10000, 0x55);
  data.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  data.SetPosition(0);
  EXPECT_EQ(client.Store(1, "1.2.840.10008.5.1.4.1.1.7", "1.2.3", data), DSSuccess);
  EXPECT_EQ(received.CommandField, CStoreRQ);
  EXPECT_EQ(received.AffectedSOPInstanceUID, "1.2.3");
  ASSERT_GE(lengths.size(), 4u);
  for (uint32_t l : lengths) EXPECT_LE(l, 4096u);
  client.Release();
  // A release forgets the contexts and the identity.
  EXPECT_EQ(client.AssociationStatus, csNotConnected);
  EXPECT_EQ(client.RQPresContextList.Add("1.2.840.10008.1.1", tsWrite), 1);
  EXPECT_EQ(client.UserInfo.UserIdentityType, uitNone);
}

TEST(DULClient, AbortWhileWaitingAndResponsesForOtherRequests) {
  TScriptedAcceptor acceptor([&](TScriptConn& conn) {
    TBytesVec rq = conn.Read().body;
    conn.Send(AcceptAll(rq));
    // N-SET answered for another message id.
    TDicomMessage set = conn.ReadCommand();
    TDicomMessage rsp;
    rsp.CommandField = NSetRSP;
    rsp.MessageIDBeingRespondedTo = static_cast<uint16_t>(set.MessageID + 7);
    rsp.SetStatus(DSNoSuchObjectInstance);
    conn.SendCommand(rsp, 1);
    // The echo is answered with an abort.
    conn.ReadCommand();
    TMemoryStream out;
    TDULCommon().WriteAbort(dsServiceProvider1, drAbortNoReason, out);
    conn.Send(out);
  });
  TDicomClient client;
  Aim(client, acceptor.Port());
  ASSERT_TRUE(
      client.ConnectForService(dsCEcho, scVerification, Context("1.2.840.10008.1.1", "1.2.840.10008.1.2"), false, nullptr));
  TDicomDataset modification;
  EXPECT_FALSE(client.NSet("1.2.840.10008.1.1", "1.2.3", modification, nullptr));
  EXPECT_EQ(client.LastStatus, DSSuccess);
  EXPECT_FALSE(client.Echo());
  EXPECT_EQ(client.StepStatus, dcssFailedToReceiveDUL);
  EXPECT_NE(client.AssociationStatus, csConnected);
  EXPECT_THROW(client.Echo(), EDicomClientException);
}

// Sends a response command, and its data set in PDUs of their own when given.
void SendResponse(TScriptConn& conn, TDicomMessage rsp, TDicomDataset* data) {
  rsp.DataSetType = data ? DSTData : DSTNoData;
  conn.SendCommand(rsp, 1);
  if (!data) return;
  TMemoryStream body, out;
  data->SaveToStream(body, TImplicitVRLittleEndian, false);
  body.SetPosition(0);
  TDULCommon().WriteMessagePDUs(nullptr, &body, out, 1);
  conn.Send(out);
}

TEST(DicomClient, FindCancelSendsOneCancelPerFurtherPendingResponse) {
  int cancels = 0;
  TScriptedAcceptor acceptor([&](TScriptConn& conn) {
    conn.Send(AcceptAll(conn.Read().body));
    TDicomMessage rq = conn.ReadCommand();
    TDicomMessage rsp;
    rsp.CommandField = CFindRSP;
    rsp.MessageIDBeingRespondedTo = rq.MessageID;
    rsp.SetStatus(DSPending);
    TDicomDataset match;
    match.AddNewElement(0x00100010)->AddString("First^Match");
    SendResponse(conn, rsp, &match);  // the data set follows in a P-DATA of its own
    if (conn.ReadCommand().CommandField == CCancelRQ) ++cancels;
    SendResponse(conn, rsp, &match);
    if (conn.ReadCommand().CommandField == CCancelRQ) ++cancels;
    rsp.SetStatus(DSCancel);
    SendResponse(conn, rsp, nullptr);
  });
  TDicomClient client;
  Aim(client, acceptor.Port());
  ASSERT_TRUE(client.ConnectForService(dsCFind, scQueryRetrieve, nullptr, true, nullptr));
  TDicomQRDataset query(qrFindPatientRoot);
  query.AddNewElement(0x00100010);
  TDatasetList results;
  client.OnFindData = [](TDicomDataset& d, bool& cancel) {
    EXPECT_EQ(d.FindElement(0x00100010)->GetAsString(0), "First^Match");
    cancel = true;
  };
  EXPECT_FALSE(client.Find(query, results));
  EXPECT_EQ(client.LastStatus, DSCancel);
  EXPECT_EQ(results.GetCount(), 2);
  client.Socket().Close();
  client.AssociationStatus = csNotConnected;
  EXPECT_EQ(cancels, 2);
}

TEST(DicomClient, MoveResultFollowsTheFinalStatusAndTheCancel) {
  struct Row {
    bool cancel;
    TDimseStatus final;
    bool expected;
  } rows[] = {{true, DSCancel, true},
              {false, DSCancel, false},
              {false, DSWarningSubOperationsCompleteWithFailures, false},
              {false, DSSuccess, true}};
  for (const auto& row : rows) {
    TScriptedAcceptor acceptor([&](TScriptConn& conn) {
      conn.Send(AcceptAll(conn.Read().body));
      TDicomMessage rq = conn.ReadCommand();
      EXPECT_EQ(rq.MoveDestination, "DEST");
      TDicomMessage rsp;
      rsp.CommandField = CMoveRSP;
      rsp.MessageIDBeingRespondedTo = rq.MessageID;
      rsp.SetStatus(DSPending);
      rsp.NumberOfRemainingSuboperations = 1;
      SendResponse(conn, rsp, nullptr);
      if (row.cancel) {
        EXPECT_EQ(conn.ReadCommand().CommandField, CCancelRQ);
      }
      rsp.SetStatus(row.final);
      rsp.NumberOfRemainingSuboperations = 0;
      SendResponse(conn, rsp, nullptr);
    });
    TDicomClient client;
    Aim(client, acceptor.Port());
    ASSERT_TRUE(client.ConnectForService(dsCMove, scQueryRetrieve, nullptr, true, nullptr));
    TDicomQRDataset query(qrMoveStudyRoot);
    query.AddNewElement(0x0020000D)->AddString("1.2.3");
    int progress = 0;
    client.OnProgress = [&](TDicomMessage&, bool& cancel) {
      ++progress;
      cancel = row.cancel && progress == 1;
    };
    EXPECT_EQ(client.Move(query, "DEST"), row.expected) << int(row.final);
    EXPECT_EQ(client.LastStatus, row.final);
    EXPECT_EQ(progress, 2);
    client.Socket().Close();
    client.AssociationStatus = csNotConnected;
  }
}

TEST(DicomClient, MessageIdsWrapToOne) {
  TDicomClient client;
  EXPECT_EQ(client.NextMessageID(), 1);
  client.MessageCounter = 65534;
  EXPECT_EQ(client.NextMessageID(), 65535);
  EXPECT_EQ(client.NextMessageID(), 1);
}

// Contexts proposed per service; the connect itself goes nowhere.
TEST(DicomClient, ContextsProposedPerService) {
  const std::string closed = std::to_string(testing::FreeLoopbackPort());
  TDicomClient store;
  Aim(store, closed);
  EXPECT_FALSE(store.ConnectForService(dsCStore, scStorage, Context("1.2.3.4", "1.2.840.10008.1.2.1"), true, nullptr));
  EXPECT_EQ(store.ExplicitContextID, 1);
  const auto& items = store.RQPresContextList.Items;
  ASSERT_GT(items.size(), 2u);
  EXPECT_LE(items.size(), 128u);
  EXPECT_EQ(items[1]->ID, 3);
  EXPECT_EQ(items[2]->ID, 5);

  TDicomClient get;
  Aim(get, closed);
  const std::vector<std::string> classes = {"1.2.840.10008.5.1.4.1.1.2"};
  EXPECT_FALSE(get.ConnectForService(dsCGet, scQueryRetrieve, nullptr, true, &classes));
  ASSERT_FALSE(get.UserInfo.SubItems.empty());
  auto* last = dynamic_cast<TRoleSubItem*>(get.UserInfo.SubItems.back().get());
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->SOPClassUID, classes[0]);
  EXPECT_FALSE(last->SCU());
  EXPECT_TRUE(last->SCP());
  auto* first = dynamic_cast<TRoleSubItem*>(get.UserInfo.SubItems.front().get());
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->SCU());
  EXPECT_FALSE(first->SCP());
  EXPECT_EQ(get.RQPresContextList.Items.back()->AbstractSyntax, classes[0]);

  TDicomClient move;
  Aim(move, closed);
  EXPECT_FALSE(move.ConnectForService(dsCMove, scQueryRetrieve, nullptr, true, &classes));  // list only for C-GET
  EXPECT_EQ(move.StepStatus, dcssStarted);
}

TEST(DicomStoreClient, ThriftyContextPerObject) {
  const std::string closed = std::to_string(testing::FreeLoopbackPort());
  struct Row {
    const char* sopClass;
    TTransferSyntax ts;
    const char* preferred;
    std::vector<std::string> expected;
  } rows[] = {
      {"1.2.840.10008.5.1.4.1.1.7", TExplicitVRBigEndian, "1.2.840.10008.1.2.1",
       {"1.2.840.10008.1.2.1", "1.2.840.10008.1.2.2", "1.2.840.10008.1.2"}},
      {"1.2.840.10008.5.1.4.1.1.88.11", TImplicitVRLittleEndian, "", {"1.2.840.10008.1.2"}},
      {"1.2.840.10008.5.1.4.1.1.2", TJPEGBaselineProcess1, "", {"1.2.840.10008.1.2.4.50"}},
      {"1.2.840.10008.5.1.4.1.1.2", TDeflatedExplicitVRLittleEndian, "",
       {"1.2.840.10008.1.2.1.99", "1.2.840.10008.1.2", "1.2.840.10008.1.2.1"}},
  };
  for (const auto& row : rows) {
    TDicomStoreClient client;
    Aim(client, closed);
    client.SetThriftyConnect(true);
    client.SetPreferredTransferSyntax(row.preferred);
    client.ConnectForObject(row.sopClass, row.ts);
    EXPECT_EQ(client.StepStatus, dcssFailedConnecting);
    ASSERT_EQ(client.RQPresContextList.Items.size(), 1u);
    EXPECT_EQ(client.RQPresContextList.Items[0]->TransferSyntaxes, row.expected) << row.sopClass;
  }
  // Without "DICM" and without an association nothing is sent.
  TDicomStoreClient client;
  Aim(client, closed);
  TMemoryStream junk;
  junk.WriteBuffer("not a dicom file at all", 23);
  EXPECT_EQ(client.StoreStream(junk), DSFailureUnableToProcess);
  EXPECT_EQ(client.StepStatus, dcssStarted);
}

}  // namespace
}  // namespace vexo
