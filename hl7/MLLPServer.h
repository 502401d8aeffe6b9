#pragma once
// The HL7 listener: a TCP server whose workers receive HL7 v2 messages framed by
// MLLP (see MLLPFrame.h) and send back what the application's callbacks leave.
// It knows nothing of HL7 content. For every message a worker
//   1. asks OnAssociationRequest whether the sender is admitted, with the first
//      segment (its CR included);
//   2. when admitted, receives the rest and hands the whole text (without VT and
//      FS CR) to OnData; a message over MaxMessageSize is read to its end and
//      dropped, and OnOversizedMessage (with the first segment) builds the answer;
//   3. sends the answer that the callbacks left with SetResponse, framed or as
//      acknowledgement bytes according to ResponseHandling;
//   4. calls OnReleaseRequest, also when steps 2 and 3 raised.
// The three events run once per message, not per connection, on the worker's
// thread; several connections run them at once, so handlers must be thread-safe.
//
// A connection ends without an answer when the first segment does not end
// within 2014 bytes, when the peer goes silent for the worker time-out in the
// middle of a first segment, when the peer closes, and when a cycle fails: a
// callback left no response ("Missing response message.") or raised. An
// exception of the association event ends it without the release event. An idle
// connection (no frame begun) stays open however long it waits.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "hl7/MLLPFrame.h"
#include "net/TCPServer.h"
#include "base/Exceptions.h"

namespace vexo {

VEXO_DECLARE_EXCEPTION(EMLLPException, EServerException);

enum TMLLPConnectionStatus { mcsUnknown, mcsNotConnected, mcsConnected };

// What is sent back for a message (A = accepted: admitted, fully received and
// OnData returned true; R = the Response text, framed; wait = the peer's next
// frame is read and dropped):
//   mrhOrg              A or Response set: R, wait;  nothing: bare NAK 0x15
//   mrhJustAckNak       A: framed ACK; otherwise framed NAK
//   mrhJustHL7Msg       Response set: R; otherwise framed NAK (the system's mode)
//   mrhAckNakAndHL7Msg  Response set: framed ACK or NAK, R, wait; otherwise framed NAK
enum TMLLPResponseHandling { mrhOrg, mrhJustAckNak, mrhJustHL7Msg, mrhAckNakAndHL7Msg };

class TMLLPThrd;
class TSessionInfo;

using TMLLPAssociationRequestEvent = std::function<TMLLPConnectionStatus(TMLLPThrd& Thrd, const std::string& AData)>;
using TMLLPDataEvent = std::function<bool(TMLLPThrd& Thrd, const std::string& AData)>;
using TMLLPReleaseRequestEvent = std::function<bool(TMLLPThrd& Thrd)>;
// Called with the first segment of an admitted message that went over the size
// cap; the handler leaves an error acknowledgement (AE, code 207) with SetResponse.
using TMLLPOversizedEvent = std::function<void(TMLLPThrd& Thrd, const std::string& Header, size_t MaxSize)>;

class TMLLPServer : public TTCPServer {
 public:
  TMLLPServer();
  ~TMLLPServer() override;  // stops the server: its workers call back into it

  // Events are set while the server is stopped; the workers read them at each call.
  void SetOnAssociationRequest(TMLLPAssociationRequestEvent value) { onAssociationRequest_ = std::move(value); }
  void SetOnData(TMLLPDataEvent value) { onData_ = std::move(value); }
  void SetOnReleaseRequest(TMLLPReleaseRequestEvent value) { onReleaseRequest_ = std::move(value); }
  void SetOnOversizedMessage(TMLLPOversizedEvent value) { onOversized_ = std::move(value); }

  // Copied into each worker when the pool makes it.
  TMLLPResponseHandling ResponseHandling() const { return responseHandling_; }
  void SetResponseHandling(TMLLPResponseHandling value) { responseHandling_ = value; }
  // The largest message text held in memory (32 MiB); taken at each new connection.
  size_t MaxMessageSize() const { return maxMessageSize_.load(); }
  void SetMaxMessageSize(size_t value) { maxMessageSize_ = value; }
  // How long a worker pauses after a receive that gave neither data nor an
  // error (500 ms), so that it never spins; taken at each new connection.
  int EmptyReceivePause() const { return emptyReceivePause_.load(); }
  void SetEmptyReceivePause(int ms) { emptyReceivePause_ = ms; }

  std::unique_ptr<TBlockSocketServerThrd> GetServerThread() override;

  // The events, or their defaults when none is set: admitted, not processed, false.
  virtual TMLLPConnectionStatus DoAssociationRequest(TMLLPThrd& Thrd, const std::string& AData);
  virtual bool DoData(TMLLPThrd& Thrd, const std::string& AData);
  virtual bool DoReleaseRequest(TMLLPThrd& Thrd);
  // Without a handler the message counts as not accepted with no response (framed NAK).
  virtual void DoOversizedMessage(TMLLPThrd& Thrd, const std::string& Header);

 private:
  TMLLPResponseHandling responseHandling_ = mrhJustHL7Msg;
  std::atomic<size_t> maxMessageSize_{TMLLPFrameReader::kDefaultMaxMessageSize};
  std::atomic<int> emptyReceivePause_{500};
  TMLLPAssociationRequestEvent onAssociationRequest_;
  TMLLPDataEvent onData_;
  TMLLPReleaseRequestEvent onReleaseRequest_;
  TMLLPOversizedEvent onOversized_;
};

class TMLLPThrd : public TTCPServerThrd {
 public:
  TMLLPThrd(TMLLPServer& server, TMLLPResponseHandling responseHandling);
  ~TMLLPThrd() override;

  // The association event's result for the current message.
  TMLLPConnectionStatus ConnectionStatus() const { return connectionStatus_; }
  // The answer text of the current message; cleared when a message begins.
  const std::string& Response() const { return response_; }
  void SetResponse(std::string text) { response_ = std::move(text); }
  // The sender's session, set and cleared by the callbacks; not used by the worker.
  TSessionInfo* Session() const { return session_; }
  void SetSession(TSessionInfo* session) { session_ = session; }
  TMLLPResponseHandling ResponseHandling() const { return responseHandling_; }

 protected:
  void DoConnect() override;
  void HandleTCPRequest() override;

 private:
  // rcData: bytes came; rcIdle: the time-out passed; rcNothing: readable but empty;
  // rcLost: the peer closed, an error, or the worker is told to stop.
  enum TReceive { rcData, rcIdle, rcNothing, rcLost };
  // Waits up to the worker time-out for bytes and feeds them to the reader.
  TReceive Receive();
  // Serves one message whose header the reader has just reported; false when
  // the connection is to end.
  bool HandleMessage();
  // Sends the answer by mode; false when the send failed.
  bool SendAnswer(bool accepted);

  TMLLPServer& server_;
  const TMLLPResponseHandling responseHandling_;
  TMLLPConnectionStatus connectionStatus_ = mcsNotConnected;
  std::string response_;
  TSessionInfo* session_ = nullptr;
  TMLLPFrameReader reader_;
  int emptyReceivePause_ = 500;
};

}  // namespace vexo
