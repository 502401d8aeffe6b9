/*
 * Tests the MLLP client over real loopback connections against three kinds of peer: a Python one,
 * the project's own listener and a raw socket that can break the framing. Most cases go through
 * Send, which runs one full exchange with a new client and packs what the caller can observe into
 * a TOutcome. The tables then compare that outcome as a whole. Cases that need a client to live
 * longer, or an exception to surface, build their own.
 */
#include "hl7/MLLPClient.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "hl7/HL7Reader.h"
#include "hl7/HL7Writer.h"
#include "base/Exceptions.h"
#include "testkit/TestKit.h"
#include "testkit/hl7/PythonMLLPPeer.h"
#include "testkit/hl7/TestMLLPListener.h"

namespace vexo {
namespace {

using testing::TPythonMLLPPeer;
using testing::TTestMLLPListener;

// The control ID ORD1 is what the acknowledgements in these tests repeat in MSA-2.
const std::string kOrder =
    "MSH|^~\\&|VEXO|RAD|RIS|HOSP|20240101120000||ORM^O01|ORD1|P|2.5\r"
    "PID|1||12345^^^HOSP||Doe^John\r"
    "ORC|NW|PLACER1\r";

// A failed read is recorded but does not stop the test, since a fatal assertion cannot be used in
// a function that returns a value.
THL7Message Parse(const std::string& text) {
  THL7Message message;
  THL7Reader reader;
  EXPECT_EQ(reader.ReadMessage(text, message), hrsOK) << reader.StatusText;
  return message;
}

// Gives a message a comparable form, so Send can check that sending left it unchanged.
std::string Er7(THL7Message& message) {
  std::string text;
  THL7Writer writer;
  writer.WriteMessage(message, text);
  return text;
}

// Holds all that one send reports, so a single comparison covers result, code, text and whether
// the answer was kept.
struct TOutcome {
  THL7AcknowledgmentCode result;
  THL7MessageErrorCodes code;
  std::string errorText;
  bool keptResponse;  // ResponseText holds the answer
};

bool operator==(const TOutcome& a, const TOutcome& b) {
  return a.result == b.result && a.code == b.code && a.errorText == b.errorText && a.keptResponse == b.keptResponse;
}
// Lets a failed EXPECT_EQ print the fields; the enums appear as numbers.
std::ostream& operator<<(std::ostream& os, const TOutcome& o) {
  return os << "{" << o.result << ", " << o.code << ", \"" << o.errorText << "\", " << o.keptResponse << "}";
}

// Each call makes its own client, so no error state carries over between cases, and the connection
// closes when the client goes out of scope.
TOutcome Send(int port, int timeoutMs = 60000) {
  THL7NetClient client;
  client.SetHost("127.0.0.1");
  client.SetPort(std::to_string(port));
  client.SetTimeout(timeoutMs);
  EXPECT_TRUE(client.Connect()) << client.Socket().LastErrorText();
  THL7Message message = Parse(kOrder);
  const std::string before = Er7(message);
  THL7AcknowledgmentCode result = client.SendMessage(message);
  EXPECT_EQ(Er7(message), before);  // the sent message is not changed
  return {result, client.ErrorCode(), client.ErrorText(), !client.ResponseText().empty()};
}

TEST(MLLPClientTest, AcknowledgementsOfAnotherMLLPImplementation) {
  VEXO_REQUIRE_PYTHON_HL7();
  struct Case {
    const char* mode;
    TOutcome expected;
  };
  // The rows cover the ways SendMessage finds its text: the second component of MSA-6, the ninth
  // of ERR-3, none at all, and the text set by Fail. The answer is kept only in the rows where the
  // receiver sent a text.
  const std::vector<Case> cases = {
      {"AA", {acApplicationAccept, mecMessageAccepted, "", false}},
      {"AE_MSA6", {acApplicationError, mecApplicationInternalError, "Application internal error", true}},
      {"AE_ERR9", {acApplicationError, mecRequiredFieldMissing, "PID-3 is empty", true}},
      {"AR", {acApplicationReject, mecUnsupportedMessageType, "", false}},
      {"SILENT", {acApplicationError, mecApplicationInternalError, "Error while sending mllp message.", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    TPythonMLLPPeer peer(c.mode);
    // Stops the test here, as the remaining steps need a port to connect to.
    ASSERT_NE(peer.Port(), 0);
    // A silent receiver is given up on after the (shortened) answer time-out.
    EXPECT_EQ(Send(peer.Port(), std::string(c.mode) == "SILENT" ? 300 : 60000), c.expected);
  }
}

// Feeds hand-written answers through one listener, so that each branch of the evaluation in
// SendMessage is reached without depending on how a real receiver fills its fields.
TEST(MLLPClientTest, EvaluatesTheAcknowledgement) {
  struct Case {
    const char* name;
    std::string answer;
    TOutcome expected;
  };
  const std::string msh = "MSH|^~\\&|RIS|HOSP|VEXO|RAD|20240101120000||ACK|A1|P|2.5\r";
  // The bars set the position: four after ORD1 put the value in MSA-6, and three after ERR put it
  // in ERR-3. Six carets after HL70357 make the next value the ninth component. The first row
  // fills both fields with error data to show that AA ignores them. The row with code 5 expects
  // mecMessageAccepted, because a number outside the table leaves the starting value.
  const std::vector<Case> cases = {
      {"AA looks at nothing else",
       msh + "MSA|AA|ORD1||||207^x\rERR|||101^y^HL70357^^^^^^z\r",
       {acApplicationAccept, mecMessageAccepted, "", false}},
      {"AE with MSA-6",
       msh + "MSA|AE|ORD1||||207^Application internal error\r",
       {acApplicationError, mecApplicationInternalError, "Application internal error", true}},
      {"AR with a bare code",
       msh + "MSA|AR|ORD1||||200\r",
       {acApplicationReject, mecUnsupportedMessageType, "", false}},
      {"AE with ERR-3 of three components",
       msh + "MSA|AE|ORD1\rERR|||101^Required field missing^HL70357\r",
       {acApplicationError, mecRequiredFieldMissing, "Required field missing", true}},
      {"AE with ERR-3 of nine components",
       msh + "MSA|AE|ORD1\rERR|||101^Required field missing^HL70357^^^^^^PID-3 is empty\r",
       {acApplicationError, mecRequiredFieldMissing, "PID-3 is empty", true}},
      {"MSA-6 wins over ERR-3, the ninth component still gives the text",
       msh + "MSA|AE|ORD1||||206^Application record locked\rERR|||101^a^HL70357^^^^^^original\r",
       {acApplicationError, mecApplicationRecordLocked, "original", true}},
      {"AE without a code",
       msh + "MSA|AE|ORD1\r",
       {acApplicationError, mecApplicationInternalError, "HL7 Error Code field is missing.", false}},
      {"a code outside the table", msh + "MSA|AE|ORD1||||5\r", {acApplicationError, mecMessageAccepted, "", false}},
      {"enhanced mode code",
       msh + "MSA|CA|ORD1\r",
       {acApplicationError, mecApplicationInternalError, "Unknown HL7 Acknowledgment Code field value.", false}},
      {"empty MSA-1",
       msh + "MSA||ORD1\r",
       {acApplicationError, mecApplicationInternalError, "HL7 Acknowledgment Code field is missing.", false}},
      {"no MSA",
       msh + "PID|1\r",
       {acApplicationError, mecApplicationInternalError, "HL7 MSA segment is missing.", false}},
      {"not HL7",
       "hello",
       {acApplicationError, mecApplicationInternalError, "Error while reading response message.", false}},
  };
  std::string answer;  // outlives the listener whose worker reads it
  TTestMLLPListener listener;
  // Captures answer by reference, so one handler serves all the rows.
  listener.server.SetOnData([&answer](TMLLPThrd& thrd, const std::string&) {
    thrd.SetResponse(answer);
    return true;
  });
  ASSERT_TRUE(listener.server.StartServer());
  for (const Case& c : cases) {
    // Must be set before Send, because the handler reads it during the exchange.
    answer = c.answer;
    EXPECT_EQ(Send(listener.Port()), c.expected) << c.name;
  }

  // A code that is not a number is a fault of the receiver that reaches the caller.
  answer = msh + "MSA|AE|ORD1||||abc^Broken\r";
  // Built by hand because the exception has to reach EXPECT_THROW, and because the connection is
  // used again below.
  THL7NetClient client;
  client.SetHost("127.0.0.1");
  client.SetPort(std::to_string(listener.Port()));
  ASSERT_TRUE(client.Connect());
  THL7Message message = Parse(kOrder);
  EXPECT_THROW(client.SendMessage(message), EConvertError);

  // A message that cannot be written is not sent.
  THL7Message bad = Parse(kOrder);
  // Renaming the first segment makes WriteMessage fail, as it accepts only MSH there.
  bad.GetSegment(0).SetSegmentID("PID");
  EXPECT_EQ(client.SendMessage(bad), acApplicationError);
  // The text shows that the failure came from writing; a failed exchange would give "Error while
  // sending mllp message."
  EXPECT_EQ(client.ErrorText(), "Unable to send message. Error while writing.");
}

// A peer that answers the first bytes it reads with raw bytes, then closes.
class TRawAnswerPeer {
 public:
  // Listens before the thread starts, so Port() is valid at once and a client can connect even
  // before accept is called. Port "0" lets the system choose a free one.
  explicit TRawAnswerPeer(std::string reply) : reply_(std::move(reply)) {
    std::string error;
    fd_ = OpenListener("127.0.0.1", "0", error);
    port_ = LocalPortOf(fd_);
    thread_ = std::thread([this] {
      pollfd p{fd_, POLLIN, 0};
      // The limit of 30 seconds lets the thread end when no client comes; otherwise the join in
      // the destructor would wait forever.
      if (poll(&p, 1, 30000) != 1) return;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buffer[4096];
      pollfd q{c, POLLIN, 0};
      // One read is enough, since the reply does not depend on the request. An empty reply goes
      // straight to the close.
      if (poll(&q, 1, 30000) == 1 && read(c, buffer, sizeof buffer) > 0 && !reply_.empty())
        (void)!write(c, reply_.data(), reply_.size());
      close(c);
    });
  }
  // Joins before closing, because the thread still polls and accepts on fd_.
  ~TRawAnswerPeer() {
    thread_.join();
    close(fd_);
  }
  int Port() const { return port_; }

 private:
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Checks that broken framing and early closes come back as an ordinary error result with the
// transport text, and that nothing is thrown.
TEST(MLLPClientTest, TransportFailuresAreReportedNotRaised) {
  const std::string ack = "MSH|^~\\&|RIS|HOSP|VEXO|RAD|20240101120000||ACK|A1|P|2.5\rMSA|AA|ORD1\r";
  const TOutcome failed{acApplicationError, mecApplicationInternalError, "Error while sending mllp message.", false};
  struct Case {
    const char* name;
    std::string reply;
    TOutcome expected;
  };
  // Bytes after FS CR are ignored, so the second row is still accepted. The unframed row does
  // contain FS CR, so the end is found, but its first byte is "M" and not VT. The last row has VT
  // but no FS, so the wait ends only when the peer closes.
  const std::vector<Case> cases = {
      {"framed answer", MLLPFrame(ack), {acApplicationAccept, mecMessageAccepted, "", false}},
      {"answer split by the FS CR only",
       MLLPFrame(ack) + "trailing",
       {acApplicationAccept, mecMessageAccepted, "", false}},
      {"unframed answer", ack + "\x1c\r", failed},
      {"bytes before the VT", "x" + MLLPFrame(ack), failed},
      {"closed without answer", "", failed},
      {"closed in the middle of the answer", std::string(1, kMLLPStartBlock) + ack, failed},
  };
  for (const Case& c : cases) {
    // A new peer for each row, since one serves a single connection.
    TRawAnswerPeer peer(c.reply);
    EXPECT_EQ(Send(peer.Port()), c.expected) << c.name;
  }
}

TEST(MLLPClientTest, ConnectAndBindAddress) {
  THL7NetClient client;
  EXPECT_EQ(client.BindAddress(), "0.0.0.0");
  EXPECT_EQ(client.Timeout(), 60000);

  // The connection leaves from the bind address.
  std::string remoteIP;
  // Declared after remoteIP, so the listener is destroyed first and its handler cannot write to a
  // string that is gone.
  TTestMLLPListener listener;
  listener.server.SetOnAssociationRequest([&remoteIP](TMLLPThrd& thrd, const std::string&) {
    remoteIP = thrd.GetRemoteIP();
    return mcsConnected;
  });
  ASSERT_TRUE(listener.server.StartServer());
  client.SetHost("127.0.0.1");
  client.SetPort(std::to_string(listener.Port()));
  // A second loopback address, different from the one connected to, so the check on remoteIP can
  // tell a bound socket from the system's own choice.
  client.SetBindAddress("127.0.0.2");
  ASSERT_TRUE(client.Connect()) << client.Socket().LastErrorText();
  // Starts at 0, so a non-zero value must come from getsockopt. With TCP_NODELAY set, a small
  // frame is not held back to be merged with later data.
  int noDelay = 0;
  socklen_t length = sizeof noDelay;
  ASSERT_EQ(getsockopt(client.Socket().Handle(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
  EXPECT_NE(noDelay, 0);
  THL7Message message = Parse(kOrder);
  // No data handler is set here, so the acceptance is the listener's own default answer.
  EXPECT_EQ(client.SendMessage(message), acApplicationAccept) << client.ErrorText();
  // Compared only after the exchange, when the association handler has run.
  EXPECT_EQ(remoteIP, "127.0.0.2");
  // Position 2 is MSA-2, which repeats the control ID of kOrder.
  EXPECT_EQ(client.Response().FindSegment("MSA")->GetFieldElementByPosition(2).GetEncodedText(), "ORD1");

  // Nobody listening, or no port: Connect fails, and a send without a connection too.
  listener.server.StopServer();
  // Back to the default, so the failure below is due to the stopped listener and not to the bind
  // address.
  client.SetBindAddress("0.0.0.0");
  EXPECT_FALSE(client.Connect());
  client.SetPort("");
  // An empty port fails while it is parsed, after Connect has already closed the old socket.
  EXPECT_FALSE(client.Connect());
  // The message itself can be written, so this reaches SendAndReceive, which refuses because the
  // socket is not connected.
  EXPECT_EQ(client.SendMessage(message), acApplicationError);
  EXPECT_EQ(client.ErrorText(), "Error while sending mllp message.");
}

}  // namespace
}  // namespace vexo
