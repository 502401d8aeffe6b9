/*
 * Runs the MLLP server against real TCP clients: sockets opened by the test, a Python script,
 * netcat and mllp_send. The test listener records its callbacks as strings, "A:" with the first
 * segment, "D:" with the whole text, "O:" for an oversized message and "R" for the release, and
 * the tests compare these and the bytes sent back. An answer goes out before its release event
 * runs, so a test that has read the answer still waits for the expected number of calls before it
 * looks at the list. Server settings and callbacks are changed before Start.
 */
#include "hl7/MLLPServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testkit/TestKit.h"
#include "testkit/hl7/PythonMLLPPeer.h"
#include "testkit/hl7/TestMLLPListener.h"
#include "testkit/net/ServerRefusal.h"

namespace vexo {
namespace {

using testing::AckText;
using testing::ClosedWithoutAnswer;
using testing::ConnectTo;
using testing::ReadBytes;
using testing::ReadFrame;
using testing::TTestMLLPListener;
using testkit::WaitUntil;

// The control id is field 10 of the MSH segment and comes back in the acknowledgement. It also
// steers the test listener: OK1 and REJECT1 are sent with the same body, yet one is answered AA
// and the other AE.
std::string Message(const std::string& controlId, const std::string& body = "PID|1||12345\rPV1|1|I\r") {
  return "MSH|^~\\&|HIS|HOSP|VEXO|RAD|20240101120000||ADT^A01|" + controlId + "|P|2.5\r" + body;
}

// With an empty body only the MSH segment and its CR remain, which is just what the association
// event receives.
std::string Header(const std::string& controlId) { return Message(controlId, ""); }

std::string Hex(const std::string& s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // unsigned char keeps bytes from 0x80 up from becoming negative indexes. VT, 0x0B, gives "0b".
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

class MLLPServerTest : public ::testing::Test {
 protected:
  void Start(TTestMLLPListener& listener) { ASSERT_TRUE(listener.server.StartServer()); }
};

TEST_F(MLLPServerTest, EachMessageOnOneConnectionGetsItsOwnCallsAndAnswer) {
  TTestMLLPListener listener;
  Start(listener);
  auto c = ConnectTo(listener.Port());
  ASSERT_TRUE(c);
  std::vector<std::string> expected;
  for (const std::string id : {"M1", "M2", "M3"}) {
    ASSERT_TRUE(c->SendString(MLLPFrame(Message(id)), 5000));
    EXPECT_EQ(ReadFrame(*c), MLLPFrame(AckText("AA", id)));
    // Three calls per message, on one connection, show that the events run per message and not per
    // connection.
    expected.insert(expected.end(), {"A:" + Header(id), "D:" + Message(id), "R"});
  }
  // The last "R" may be recorded after the client has read its answer, hence the wait.
  ASSERT_TRUE(listener.WaitForCalls(expected.size()));
  EXPECT_EQ(listener.Calls(), expected);
}

TEST_F(MLLPServerTest, RawStreams) {
  TTestMLLPListener listener;
  Start(listener);
  const std::string vt(1, kMLLPStartBlock);

  // Garbage before VT and bytes between frames are dropped.
  {
    auto c = ConnectTo(listener.Port());
    ASSERT_TRUE(c->SendString("garbage\r\n" + MLLPFrame(Message("G1")), 5000));
    EXPECT_EQ(ReadFrame(*c), MLLPFrame(AckText("AA", "G1")));
    // The stray text looks like a header and even ends with FS CR, but without a VT it must not
    // reach a callback.
    ASSERT_TRUE(c->SendString("MSH|^~\\&|stray|text\r\x1c\r" + MLLPFrame(Message("G2")), 5000));
    EXPECT_EQ(ReadFrame(*c), MLLPFrame(AckText("AA", "G2")));
  }
  // Pipelined frames in one send are two messages with two answers.
  {
    auto c = ConnectTo(listener.Port());
    // The second frame is probably in the reader's buffer while the first is answered; it must
    // survive there and be served next.
    ASSERT_TRUE(c->SendString(MLLPFrame(Message("P1")) + MLLPFrame(Message("P2")), 5000));
    EXPECT_EQ(ReadFrame(*c), MLLPFrame(AckText("AA", "P1")));
    EXPECT_EQ(ReadFrame(*c), MLLPFrame(AckText("AA", "P2")));
  }
  // More than 2014 bytes without a CR: closed without an answer.
  {
    auto c = ConnectTo(listener.Port());
    // 3004 bytes follow the VT without a CR, well past the limit of 2014.
    ASSERT_TRUE(c->SendString(vt + "MSH|" + std::string(3000, 'x'), 5000));
    EXPECT_TRUE(ClosedWithoutAnswer(*c));
  }
  // Four answered messages, G1, G2, P1 and P2, make three calls each; the connection with the
  // endless segment adds none.
  ASSERT_TRUE(listener.WaitForCalls(12));
  for (const std::string& call : listener.Calls()) EXPECT_EQ(call.find("stray"), std::string::npos) << call;
}

TEST_F(MLLPServerTest, PacedOneByteChunksFromAnotherPeer) {
  VEXO_REQUIRE_PYTHON_HL7();
  TTestMLLPListener listener;
  Start(listener);
  const std::string script = testkit::SourceDir() + "/hl7/testdata/mllp_peer.py";
  // The stream travels as hex because VT, FS and CR would not pass reliably through a shell
  // command line; the script prints the answer as hex too.
  auto r = testkit::RunCommand("/usr/bin/python3 " + testkit::ShellQuote(script) + " paced " +
                               std::to_string(listener.Port()) + " " + Hex("xy" + MLLPFrame(Message("B1"))));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output, Hex(MLLPFrame(AckText("AA", "B1"))) + "\n");
  ASSERT_TRUE(listener.WaitForCalls(3));
  // Index 1 is the data event, after the association event; its text shows that the leading "xy"
  // was dropped.
  EXPECT_EQ(listener.Calls()[1], "D:" + Message("B1"));
}

TEST_F(MLLPServerTest, NetcatStreamWithGarbageAndPipelinedFrames) {
  VEXO_REQUIRE_TOOL("nc");
  TTestMLLPListener listener;
  Start(listener);
  testkit::TTempDir dir;
  testkit::WriteFile(dir / "stream", "garbage\r\n" + MLLPFrame(Message("C1")) + "between" + MLLPFrame(Message("C2")));
  // -N: the sending side is shut down after the file, the answers still come back.
  auto r = testkit::RunCommand("nc -N 127.0.0.1 " + std::to_string(listener.Port()) + " < " +
                               testkit::ShellQuote(dir / "stream"));
  ASSERT_EQ(r.exitCode, 0) << r.output;
  // The answers come back in the order of the messages, with nothing between them for the dropped
  // text.
  EXPECT_EQ(r.output, MLLPFrame(AckText("AA", "C1")) + MLLPFrame(AckText("AA", "C2")));
  ASSERT_TRUE(listener.WaitForCalls(6));
  // Entries 0 to 2 belong to C1 and 3 is C2's association event, so 4 is its data event.
  EXPECT_EQ(listener.Calls()[4], "D:" + Message("C2"));
}

TEST_F(MLLPServerTest, MllpSendGetsFramedAcks) {
  VEXO_REQUIRE_TOOL("mllp_send");
  VEXO_REQUIRE_PYTHON_HL7();
  TTestMLLPListener listener;
  Start(listener);
  testkit::TTempDir dir;
  // Line ends as an editor writes them; --loose turns them into segment ends.
  std::string file = Message("S1") + Message("S2");
  for (char& ch : file)
    if (ch == '\r') ch = '\n';
  testkit::WriteFile(dir / "messages.hl7", file);
  auto r = testkit::RunCommand("mllp_send --loose -f " + testkit::ShellQuote(dir / "messages.hl7") + " -p " +
                               std::to_string(listener.Port()) + " 127.0.0.1");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output, MLLPFrame(AckText("AA", "S1")) + "\n" + MLLPFrame(AckText("AA", "S2")) + "\n");
  // Two messages with three calls each.
  ASSERT_TRUE(listener.WaitForCalls(6));
  // mllp_send strips the last segment's CR.
  EXPECT_EQ(listener.Calls()[1], "D:" + Message("S1").substr(0, Message("S1").size() - 1));
}

TEST_F(MLLPServerTest, IdleConnectionStaysOpenButASilentFirstSegmentEndsIt) {
  TTestMLLPListener listener;
  // Far shorter than the sleep below, so that many time-outs fall within it.
  listener.server.SetThreadTimeout(5);
  Start(listener);
  auto c = ConnectTo(listener.Port());
  // Makes sure a worker has taken the connection before the sleep, so that the time-outs really
  // pass on it.
  ASSERT_TRUE(WaitUntil([&] { return listener.server.GetBusyCount() == 1; }));
  // Many worker time-outs pass without a frame begun.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(c->SendString(MLLPFrame(Message("I1")), 5000));
  EXPECT_EQ(ReadFrame(*c), MLLPFrame(AckText("AA", "I1")));

  auto d = ConnectTo(listener.Port());
  // The VT opens a frame and no CR follows, so the first time-out finds the reader awaiting a
  // header and the connection ends.
  ASSERT_TRUE(d->SendString(std::string(1, kMLLPStartBlock) + "MSH|^~\\&|HIS", 5000));
  EXPECT_TRUE(ClosedWithoutAnswer(*d));
}

TEST_F(MLLPServerTest, RefusedSenderGetsTheResponseAndTheRestOfItsMessageIsDropped) {
  TTestMLLPListener listener;
  Start(listener);
  auto c = ConnectTo(listener.Port());
  // The body holds a VT and a second "MSH" to show that dropped bytes are not searched for the
  // start of a message.
  const std::string refused = Message("REFUSE1", "PID|1||" + std::string(1, kMLLPStartBlock) + "MSH|inner\r");
  const std::string frame = MLLPFrame(refused);
  // VT, the header and two more bytes, "PI", so the cut falls inside the second segment.
  const size_t split = Header("REFUSE1").size() + 3;
  ASSERT_TRUE(c->SendString(frame.substr(0, split), 5000));
  // The answer arrives although the rest has not been sent: the first segment alone decides the
  // refusal.
  EXPECT_EQ(ReadFrame(*c), MLLPFrame(AckText("AE", "REFUSE1", "204^Unknown key identifier")));
  // The rest arrives after the answer; it is not a new message.
  ASSERT_TRUE(c->SendString(frame.substr(split) + MLLPFrame(Message("N1")), 5000));
  EXPECT_EQ(ReadFrame(*c), MLLPFrame(AckText("AA", "N1")));
  // Five calls and not six, since a refused message has no data event.
  ASSERT_TRUE(listener.WaitForCalls(5));
  EXPECT_EQ(listener.Calls(),
            (std::vector<std::string>{"A:" + Header("REFUSE1"), "R", "A:" + Header("N1"), "D:" + Message("N1"), "R"}));
}

TEST_F(MLLPServerTest, AnswersByResponseHandling) {
  const std::string ack = kMLLPFramedAck, nak = kMLLPFramedNak;
  const std::string accepted = MLLPFrame(AckText("AA", "OK1"));
  const std::string rejected = MLLPFrame(AckText("AE", "REJECT1", "207^Application internal error"));
  struct Case {
    TMLLPResponseHandling mode;
    std::string accepted, rejected, timedOut;
    bool peerFrame;  // the mode reads and drops a frame of the peer after answering
  };
  // A rejected message has a response although OnData did not accept it, so the modes that send
  // text still send it. A timed-out one has neither, which leaves a NAK: the bare byte in mrhOrg,
  // the framed one elsewhere.
  const std::vector<Case> cases = {
      {mrhOrg, accepted, rejected, kMLLPBareNak, true},
      {mrhJustAckNak, ack, nak, nak, false},
      {mrhJustHL7Msg, accepted, rejected, nak, false},
      {mrhAckNakAndHL7Msg, ack + accepted, nak + rejected, nak, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.mode);
    TTestMLLPListener listener(k.mode);
    // Kept short because each mode has to wait this long once, for the missing rest of LATE1.
    listener.server.SetThreadTimeout(50);
    Start(listener);
    auto c = ConnectTo(listener.Port());
    ASSERT_TRUE(c->SendString(MLLPFrame(Message("OK1")), 5000));
    // Read by length, since an answer may be a single unframed byte or two frames in a row.
    EXPECT_EQ(ReadBytes(*c, k.accepted.size()), k.accepted);
    if (k.peerFrame) {
      // The server drops this frame as the peer's reply. In the other two modes it would be taken
      // for a message, so it is not sent there.
      ASSERT_TRUE(c->SendString(MLLPFrame("ACK"), 5000));
    }
    ASSERT_TRUE(c->SendString(MLLPFrame(Message("REJECT1")), 5000));
    EXPECT_EQ(ReadBytes(*c, k.rejected.size()), k.rejected);
    if (k.peerFrame) {
      ASSERT_TRUE(c->SendString(MLLPFrame("ACK"), 5000));
    }
    // The rest of an admitted message does not come within the worker time-out;
    // what comes later of it is dropped.
    ASSERT_TRUE(c->SendString(std::string(1, kMLLPStartBlock) + Header("LATE1"), 5000));
    // No peer frame follows this answer: a NAK without a response does not make the server wait
    // for one.
    EXPECT_EQ(ReadBytes(*c, k.timedOut.size()), k.timedOut);
    ASSERT_TRUE(c->SendString("PID|1\r\x1c\r" + MLLPFrame(Message("OK2")), 5000));
    const std::string last = k.mode == mrhJustAckNak        ? ack
                             : k.mode == mrhAckNakAndHL7Msg ? ack + MLLPFrame(AckText("AA", "OK2"))
                                                            : MLLPFrame(AckText("AA", "OK2"));
    EXPECT_EQ(ReadBytes(*c, last.size()), last);
    // OK1, REJECT1 and OK2 make three calls each and LATE1 two, as its data event never comes: 11
    // in all, with four releases and three data events.
    ASSERT_TRUE(listener.WaitForCalls(11));
    std::vector<std::string> calls = listener.Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "R"), 4);
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& s) { return s.rfind("D:", 0) == 0; }), 3);
  }
}

TEST_F(MLLPServerTest, FailedCyclesEndTheConnectionWithoutAnAnswer) {
  struct Case {
    const char* name;
    std::function<void(TTestMLLPListener&)> setup;
    std::string message;
    std::vector<std::string> calls;
  };
  // Cases without a setup keep the listener's own callbacks. The two that replace the association
  // event record no "A:" entry. The last expects no calls at all, because its exception is thrown
  // before the part of the cycle that guarantees the release.
  const std::vector<Case> cases = {
      {"data event leaves no response",
       nullptr,
       Message("NOANSWER1"),
       {"A:" + Header("NOANSWER1"), "D:" + Message("NOANSWER1"), "R"}},
      {"data event raises", nullptr, Message("THROW1"), {"A:" + Header("THROW1"), "D:" + Message("THROW1"), "R"}},
      {"refused without a response",
       [](TTestMLLPListener& l) {
         l.server.SetOnAssociationRequest([&l](TMLLPThrd&, const std::string&) { return mcsNotConnected; });
       },
       Message("X1"),
       {"R"}},
      {"association event raises (no release)",
       [](TTestMLLPListener& l) {
         l.server.SetOnAssociationRequest(
             [](TMLLPThrd&, const std::string&) -> TMLLPConnectionStatus { throw EMLLPException("no"); });
       },
       Message("X2"),
       {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TTestMLLPListener listener;
    if (k.setup) k.setup(listener);
    Start(listener);
    auto c = ConnectTo(listener.Port());
    ASSERT_TRUE(c->SendString(MLLPFrame(k.message), 5000));
    EXPECT_TRUE(ClosedWithoutAnswer(*c));
    // Waiting for the worker to finish, not for a number of calls, also suits the case that
    // expects none and lets a surplus call show up.
    ASSERT_TRUE(WaitUntil([&] { return listener.server.GetBusyCount() == 0; }));
    EXPECT_EQ(listener.Calls(), k.calls);
  }
}

TEST_F(MLLPServerTest, OversizedMessageIsDrainedAndAnsweredWithAnError) {
  TTestMLLPListener listener;
  listener.server.SetMaxMessageSize(1000);
  Start(listener);
  auto c = ConnectTo(listener.Port());
  // An embedded PDF far over the cap, sent in pieces.
  const std::string big = MLLPFrame(Message("BIG1", "OBX|1|ED|PDF||" + std::string(20000, 'Q') + "\r"));
  // The first piece of 4096 bytes already passes the cap of 1000. The remaining pieces are read
  // and dropped, and the answer comes after the last one.
  for (size_t at = 0; at < big.size(); at += 4096) ASSERT_TRUE(c->SendString(big.substr(at, 4096), 5000));
  EXPECT_EQ(ReadFrame(*c), MLLPFrame(AckText("AE", "BIG1", "207^Message larger than 1000 bytes")));
  ASSERT_TRUE(c->SendString(MLLPFrame(Message("AFTER1")), 5000));
  EXPECT_EQ(ReadFrame(*c), MLLPFrame(AckText("AA", "AFTER1")));
  ASSERT_TRUE(listener.WaitForCalls(6));
  // The oversized event takes the place of the data event and gets the first segment, which is
  // kept apart from the discarded text.
  EXPECT_EQ(listener.Calls()[1], "O:" + Header("BIG1"));
  EXPECT_EQ(listener.Calls()[2], "R");

  // Without a handler for it the sender gets the framed NAK.
  TTestMLLPListener bare;
  bare.server.SetMaxMessageSize(1000);
  // An empty callback leaves no response. Unlike a data event without a response, this does not
  // end the connection but yields the framed NAK.
  bare.server.SetOnOversizedMessage(nullptr);
  Start(bare);
  auto d = ConnectTo(bare.Port());
  ASSERT_TRUE(d->SendString(big, 5000));
  EXPECT_EQ(ReadFrame(*d), kMLLPFramedNak);
}

TEST_F(MLLPServerTest, DefaultsAndStartRefusal) {
  TMLLPServer server;
  EXPECT_EQ(server.ResponseHandling(), mrhJustHL7Msg);
  EXPECT_EQ(server.GetThreadTimeout(), 10000);
  EXPECT_EQ(server.EmptyReceivePause(), 500);
  EXPECT_GE(server.MaxMessageSize(), 16u * 1024 * 1024);
  server.SetBind("127.0.0.1");
  // Port 0 lets the system choose a free port, which BoundPort reports below.
  server.SetPort("0");
  ASSERT_TRUE(server.StartServer());
  // Start and settings are refused as the listener framework refuses them.
  EXPECT_EQ(testing::ServerRefusal([&] { server.StartServer(); }), "Server is already running!");
  EXPECT_EQ(testing::ServerRefusal([&] { server.SetPort("2575"); }), "Unable to set port, server is already running.");
  // Without events every message is admitted and not processed: no response, no answer.
  auto c = ConnectTo(server.BoundPort());
  // The default data handler returns false and sets no response, so the cycle fails and the
  // connection closes.
  ASSERT_TRUE(c->SendString(MLLPFrame(Message("D1")), 5000));
  EXPECT_TRUE(ClosedWithoutAnswer(*c));
  EXPECT_TRUE(server.StopServer());
  // A repeated stop has to return normally, since the destructor calls StopServer once more.
  EXPECT_FALSE(server.StopServer());
}

}  // namespace
}  // namespace vexo
