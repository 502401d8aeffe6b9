#pragma once
// The sending end of MLLP (frame: see MLLPFrame.h) and the HL7 sender on top of it.
//
// A client serves one exchange: its user sets host and port, connects, sends one
// message and frees it, which closes the connection. Every wait is bounded:
// the connection attempt by ConnectTimeout, sending and each wait for more of
// the answer by Timeout. A client belongs to the thread that made it.
#include <cstddef>
#include <memory>
#include <string>

#include "hl7/HL7DataDic.h"
#include "hl7/HL7DataTypes.h"
#include "hl7/MLLPFrame.h"
#include "net/ClientSocket.h"

namespace vexo {

class TMLLPClient {
 public:
  TMLLPClient();
  virtual ~TMLLPClient();
  TMLLPClient(const TMLLPClient&) = delete;
  TMLLPClient& operator=(const TMLLPClient&) = delete;

  // The local address the connection leaves from ("0.0.0.0": the system's choice).
  const std::string& BindAddress() const { return bindAddress_; }
  void SetBindAddress(const std::string& value) { bindAddress_ = value; }
  const std::string& Host() const { return host_; }
  void SetHost(const std::string& value) { host_ = value; }
  const std::string& Port() const { return port_; }
  void SetPort(const std::string& value) { port_ = value; }
  // The longest wait for each part of the answer (60000 ms).
  int Timeout() const { return timeout_; }
  void SetTimeout(int ms) { timeout_ = ms; }
  // The longest a connection attempt may take (30000 ms).
  int ConnectTimeout() const { return connectTimeout_; }
  void SetConnectTimeout(int ms) { connectTimeout_ = ms; }
  // A longer answer is refused rather than held in memory.
  size_t MaxAnswerSize() const { return maxAnswerSize_; }
  void SetMaxAnswerSize(size_t value) { maxAnswerSize_ = value; }

  // Closes an open connection and connects to Host:Port from BindAddress; bytes
  // the receiver sent before anything was asked are dropped. False when it fails
  // (the reason in Socket().LastErrorText()).
  bool Connect();
  // Sends Data in one frame and waits for the answer frame. True with Answer (the
  // text between VT and FS CR) when a frame came back that begins with VT; false
  // on a send or receive failure, a time-out, a close, or an answer that does not
  // begin with VT.
  virtual bool SendAndReceive(const std::string& Data, std::string& Answer);
  void Disconnect();

  TClientSocket& Socket() { return *socket_; }

 private:
  std::string bindAddress_ = "0.0.0.0";
  std::string host_, port_;
  int timeout_ = 60000;
  int connectTimeout_ = 30000;
  size_t maxAnswerSize_ = TMLLPFrameReader::kDefaultMaxMessageSize;
  std::unique_ptr<TClientSocket> socket_;
};

// Sends one HL7 message and judges the acknowledgement. Transport and format
// failures never raise: they give acApplicationError with
// mecApplicationInternalError and a text. An error code that is not a decimal
// number raises EConvertError; exceptions of the writer, reader or model pass on.
class THL7NetClient : public TMLLPClient {
 public:
  // The caller connects first. Writes Message as ER7 (unchanged), exchanges it
  // and evaluates MSA-1 of the answer: AA accepts; AE and AR give their code
  // with ErrorCode from MSA-6 or else ERR-3 and ErrorText from the condition's
  // text, or from the ninth component of ERR-3 when it has one.
  THL7AcknowledgmentCode SendMessage(THL7Message& Message);

  // What the last SendMessage found.
  THL7MessageErrorCodes ErrorCode() const { return errorCode_; }
  const std::string& ErrorText() const { return errorText_; }
  // The answer text, kept when the answer carried an error text.
  const std::string& ResponseText() const { return responseText_; }
  // The parsed answer of the last send.
  THL7Message& Response() { return response_; }

 private:
  THL7AcknowledgmentCode Fail(const char* text);

  THL7MessageErrorCodes errorCode_ = mecMessageAccepted;
  std::string errorText_, responseText_;
  THL7Message response_;
};

}  // namespace vexo
