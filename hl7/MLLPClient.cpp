/*
 * Sends an HL7 message over TCP in an MLLP frame and turns the acknowledgement into a result code,
 * an error code and a text. Connect has to succeed first. SendMessage then writes the message,
 * passes it to SendAndReceive, parses the answer and evaluates MSA and ERR. A step that fails on
 * the way leaves through Fail, which sets the error fields in one place.
 */
#include "hl7/MLLPClient.h"

#include "hl7/HL7Reader.h"
#include "hl7/HL7Writer.h"
#include "base/Exceptions.h"
#include "base/StrUtils.h"

namespace vexo {

// ---------------------------------------------------------------- TMLLPClient

TMLLPClient::TMLLPClient() : socket_(std::make_unique<TClientSocket>()) {}

TMLLPClient::~TMLLPClient() = default;

bool TMLLPClient::Connect() {
  // Closing first lets one client connect again, with a new host, port or bind address.
  socket_->Close();
  socket_->SetLocalAddress(bindAddress_ == "0.0.0.0" ? std::string() : bindAddress_);
  std::optional<int32_t> port = ParseInt32(port_);
  // The port is kept as text, so an empty, non-numeric or out-of-range value such as "70000" is
  // turned down here, before a connection is tried.
  if (!port || *port <= 0 || *port > 65535) return false;
  if (!socket_->Connect(host_, *port, connectTimeout_)) return false;
  // Whatever the receiver sent unasked is no answer of ours.
  char buffer[4096];
  while (socket_->WaitingData() > 0)
    if (socket_->RecvBuffer(buffer, sizeof buffer, 0) <= 0) break;
  // Asked again because the receiver may have closed while its early bytes were being read.
  return socket_->Connected();
}

void TMLLPClient::Disconnect() { socket_->Close(); }

bool TMLLPClient::SendAndReceive(const std::string& Data, std::string& Answer) {
  // Cleared first, so a false return leaves no earlier answer behind.
  Answer.clear();
  if (!socket_->Connected() || !socket_->SendString(MLLPFrame(Data), timeout_)) return false;
  std::string got;
  size_t end = std::string::npos;
  while (end == std::string::npos) {
    // Tested before each read, so the buffer can pass the limit by at most one read of 16384
    // bytes.
    if (got.size() > maxAnswerSize_) return false;
    char buffer[16384];
    // Each wait for more of the answer lasts at most the time-out.
    int n = socket_->RecvBuffer(buffer, sizeof buffer, timeout_);
    // A close, an error and a time-out all end the wait here; a partial answer is thrown away.
    if (n <= 0) return false;
    // With 100 bytes held, the search resumes at index 99, so an FS there is matched with a CR
    // that opens the next chunk, and earlier bytes are not scanned again.
    const size_t from = got.empty() ? 0 : got.size() - 1;  // FS may end the last chunk
    got.append(buffer, static_cast<size_t>(n));
    end = FindMLLPEnd(got, from);
  }
  // An answer with bytes before the VT, or without one, is refused.
  if (end == 0 || got[0] != kMLLPStartBlock) return false;
  // end is the index of FS. For VT, "ACK", FS, CR it is 4, so three characters are taken from
  // index 1. Bytes after the frame are dropped.
  Answer.assign(got, 1, end - 1);
  return true;
}

// -------------------------------------------------------------- THL7NetClient

namespace {

constexpr int32_t kItemMSAAcknowledgmentCode = 18;  // MSA-1
constexpr int32_t kItemMSAErrorCondition = 23;      // MSA-6
constexpr int32_t kItemERRErrorCode = 1813;         // ERR-3

// The element when it has at least one repetition.
const THL7Field* FirstRepetition(const TCommonHL7FieldElement* element) {
  return element ? element->GetRepetition(0) : nullptr;
}

std::string ComponentValue(const THL7Field& field, int index) {
  const THL7Component* component = field.GetComponent(index);
  return component ? component->GetValue() : std::string();
}

}  // namespace

// Returns the code so that a caller can fail in one statement. A receiver's AE with 207 gives the
// same two codes, so only the text tells a local failure apart.
THL7AcknowledgmentCode THL7NetClient::Fail(const char* text) {
  errorCode_ = mecApplicationInternalError;
  errorText_ = text;
  return acApplicationError;
}

THL7AcknowledgmentCode THL7NetClient::SendMessage(THL7Message& Message) {
  errorCode_ = mecMessageAccepted;
  errorText_.clear();
  responseText_.clear();

  std::string text;
  THL7Writer writer;
  // No Charset is passed, so the message keeps its MSH-18 and the text is not converted. A failure
  // here comes before anything is sent.
  if (writer.WriteMessage(Message, text) != hwsOK) return Fail("Unable to send message. Error while writing.");
  std::string answer;
  if (!SendAndReceive(text, answer)) return Fail("Error while sending mllp message.");
  response_.Clear();
  THL7Reader reader;
  if (reader.ReadMessage(answer, response_) != hrsOK) return Fail("Error while reading response message.");

  const THL7Segment* msa = response_.FindSegment("MSA");
  const THL7Segment* err = response_.FindSegment("ERR");
  if (!msa) return Fail("HL7 MSA segment is missing.");
  const TCommonHL7FieldElement* msa1 = msa->FindFieldElement(kItemMSAAcknowledgmentCode);
  if (!msa1 || msa1->GetRepetitionCount() == 0) return Fail("HL7 Acknowledgment Code field is missing.");
  const std::string code = msa1->GetEncodedText();
  // Returns before MSA-6 and ERR are looked at, so an accepted message keeps mecMessageAccepted
  // and empty texts.
  if (code == HL7AcknowledgmentCodeValues[acApplicationAccept]) return acApplicationAccept;
  THL7AcknowledgmentCode result;
  if (code == HL7AcknowledgmentCodeValues[acApplicationError])
    result = acApplicationError;
  else if (code == HL7AcknowledgmentCodeValues[acApplicationReject])
    result = acApplicationReject;
  else
    return Fail("Unknown HL7 Acknowledgment Code field value.");

  const THL7Field* errorCode = FirstRepetition(msa->FindFieldElement(kItemMSAErrorCondition));
  // Kept apart from errorCode, since its ninth component may supply the text even when MSA-6
  // supplies the code.
  const THL7Field* err3 = err ? FirstRepetition(err->FindFieldElement(kItemERRErrorCode)) : nullptr;
  if (!errorCode) errorCode = err3;
  if (errorCode) {
    const std::string number = ComponentValue(*errorCode, 0);
    std::optional<int32_t> value = ParseInt32(number);
    if (!value) throw EConvertError(Format("\"%s\" is an invalid integer", number.c_str()));
    // The position in the value table is the enum value. A number the table lacks, such as 5,
    // leaves mecMessageAccepted in place although the result is an error, so callers must judge by
    // the returned code.
    for (int i = 0; i < kHL7MessageErrorCodeCount; ++i)
      if (HL7MessageErrorCodeValues[i] == *value) errorCode_ = static_cast<THL7MessageErrorCodes>(i);
    if (errorCode->GetComponentCount() > 1) {
      responseText_ = answer;
      errorText_ = ComponentValue(*errorCode, 1);
    }
  } else {
    errorCode_ = mecApplicationInternalError;
    errorText_ = "HL7 Error Code field is missing.";
  }
  // The original text of an ERR-3 says more than the condition's name.
  if (err3 && err3->GetComponentCount() >= 9) {
    // Runs last, so it replaces a text taken from the second component.
    responseText_ = answer;
    errorText_ = ComponentValue(*err3, 8);
  }
  return result;
}

}  // namespace vexo
