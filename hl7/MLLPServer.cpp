/*
 * Runs the worker's side of an HL7 connection. HandleTCPRequest loops over the frame reader's
 * reports and hands each header to HandleMessage, which asks the callbacks, collects the rest,
 * sends the answer and signals the release. Receive feeds the reader when Next asks for more. The
 * callbacks leave the answer in response_, which is cleared for each message, while reader_ lasts
 * for the connection and so carries pipelined bytes over to the next message.
 */
#include "hl7/MLLPServer.h"

#include <exception>

namespace vexo {

// ---------------------------------------------------------------- TMLLPServer

TMLLPServer::TMLLPServer() = default;

// The stop has to happen in this body: once it ends, the callback members are destroyed.
TMLLPServer::~TMLLPServer() { StopServer(); }

std::unique_ptr<TBlockSocketServerThrd> TMLLPServer::GetServerThread() {
  return std::make_unique<TMLLPThrd>(*this, responseHandling_);
}

TMLLPConnectionStatus TMLLPServer::DoAssociationRequest(TMLLPThrd& Thrd, const std::string& AData) {
  return onAssociationRequest_ ? onAssociationRequest_(Thrd, AData) : mcsConnected;
}

bool TMLLPServer::DoData(TMLLPThrd& Thrd, const std::string& AData) { return onData_ ? onData_(Thrd, AData) : false; }

bool TMLLPServer::DoReleaseRequest(TMLLPThrd& Thrd) { return onReleaseRequest_ ? onReleaseRequest_(Thrd) : false; }

void TMLLPServer::DoOversizedMessage(TMLLPThrd& Thrd, const std::string& Header) {
  if (onOversized_) onOversized_(Thrd, Header, MaxMessageSize());
}

// ------------------------------------------------------------------ TMLLPThrd

TMLLPThrd::TMLLPThrd(TMLLPServer& server, TMLLPResponseHandling responseHandling)
    : server_(server), responseHandling_(responseHandling) {
  Start();
}

TMLLPThrd::~TMLLPThrd() { Stop(); }

void TMLLPThrd::DoConnect() {
  connectionStatus_ = mcsNotConnected;
  response_.clear();
  // A new reader discards whatever a previous connection left behind, such as half a frame or a
  // pending skip.
  reader_ = TMLLPFrameReader(server_.MaxMessageSize());
  emptyReceivePause_ = server_.EmptyReceivePause();
}

TMLLPThrd::TReceive TMLLPThrd::Receive() {
  if (!WaitForData(Timeout())) {
    if (Stopping() || Socket()->LastError() != kSockErrTimeout) return rcLost;
    return rcIdle;
  }
  char buffer[16384];
  int n = Socket()->RecvBuffer(buffer, sizeof buffer, 0);
  if (n > 0) {
    reader_.Feed(std::string_view(buffer, static_cast<size_t>(n)));
    return rcData;
  }
  // Zero bytes means that the peer closed. A time-out error on a readable socket is the one
  // failure that does not end the connection.
  if (n == 0 || Socket()->LastError() != kSockErrTimeout) return rcLost;
  // Readable yet nothing to read: pause instead of spinning on the socket.
  SleepFor(emptyReceivePause_);
  return rcNothing;
}

void TMLLPThrd::HandleTCPRequest() {
  for (;;) {
    // Checked on each pass, so a backlog of pipelined messages does not hold up a stop.
    if (Stopping()) return;
    switch (reader_.Next()) {
      case TMLLPFrameReader::mfHeader:
        if (!HandleMessage()) return;
        break;
      case TMLLPFrameReader::mfHeaderTooLong:
        return;  // not an HL7 peer: no answer
      case TMLLPFrameReader::mfNeedMore: {
        TReceive got = Receive();
        if (got == rcLost) return;
        // Silence while no frame is open keeps the connection; silence in the
        // middle of a first segment ends it.
        if (got == rcIdle && reader_.AwaitingHeader()) return;
        break;
      }
      // An oversized message whose rest timed out was answered in HandleMessage; its mfOversized
      // report can still turn up here once the drain ends, and is ignored.
      default:
        break;  // whole messages are taken inside HandleMessage
    }
  }
}

bool TMLLPThrd::HandleMessage() {
  response_.clear();
  // An exception here ends the connection without the release event.
  connectionStatus_ = server_.DoAssociationRequest(*this, reader_.Header());
  bool accepted = false;
  bool keep = true;
  // The exception is kept until the release event has run and is then rethrown.
  std::exception_ptr failure;
  try {
    if (connectionStatus_ == mcsConnected) {
      bool lost = false;
      for (bool done = false; !done;) {
        switch (reader_.Next()) {
          case TMLLPFrameReader::mfMessage:
            accepted = server_.DoData(*this, reader_.Message());
            // Frees the text, which may be many megabytes, before the answer is sent.
            std::string().swap(reader_.Message());
            // Applies in each mode, even mrhJustAckNak, which never sends the text.
            if (response_.empty()) throw EMLLPException("Missing response message.");
            done = true;
            break;
          case TMLLPFrameReader::mfOversized:
            server_.DoOversizedMessage(*this, reader_.Header());
            // No response is demanded here; with none set, SendAnswer falls back to a NAK.
            done = true;
            break;
          case TMLLPFrameReader::mfNeedMore: {
            TReceive got = Receive();
            if (got == rcData || got == rcNothing) break;
            // The rest did not come: not accepted, and whatever of it still
            // arrives is dropped rather than read as a new message.
            reader_.Refuse();
            // After a mere time-out the connection stays and an answer goes out with accepted
            // false; a lost connection gets none.
            lost = got == rcLost;
            done = true;
            break;
          }
          default:
            done = true;
            break;
        }
      }
      if (lost) keep = false;
    } else {
      // Must precede SendAnswer: its SkipToFrameEnd then finds a drain under way and counts the
      // peer's frame as a second one to drop.
      reader_.Refuse();
      if (response_.empty()) throw EMLLPException("Missing response message.");
    }
    if (keep && !SendAnswer(accepted)) keep = false;
  } catch (...) {
    failure = std::current_exception();
  }
  server_.DoReleaseRequest(*this);
  if (failure) std::rethrow_exception(failure);
  return keep;
}

bool TMLLPThrd::SendAnswer(bool accepted) {
  const bool hasResponse = !response_.empty();
  std::string out;
  bool waitForPeer = false;
  switch (responseHandling_) {
    case mrhOrg:
      if (accepted || hasResponse) {
        out = MLLPFrame(response_);
        waitForPeer = true;
      } else {
        out = kMLLPBareNak;
      }
      break;
    case mrhJustAckNak:
      out = accepted ? kMLLPFramedAck : kMLLPFramedNak;
      break;
    case mrhJustHL7Msg:
      out = hasResponse ? MLLPFrame(response_) : kMLLPFramedNak;
      break;
    case mrhAckNakAndHL7Msg:
      if (hasResponse) {
        // Both frames go out in one send, the acknowledgement first.
        out = (accepted ? kMLLPFramedAck : kMLLPFramedNak) + MLLPFrame(response_);
        waitForPeer = true;
      } else {
        out = kMLLPFramedNak;
      }
      break;
  }
  if (!Socket()->SendString(out, Timeout())) return false;
  // The peer answers our answer with a frame of its own, which is not a message.
  if (waitForPeer) reader_.SkipToFrameEnd();
  return true;
}

}  // namespace vexo
