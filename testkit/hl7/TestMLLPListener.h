#pragma once
// Test-only: an MLLP listener on 127.0.0.1 (port chosen by the system) with
// scripted callbacks that record every call, and a few socket helpers for
// talking raw MLLP to it.
//
// Callbacks, by content of the message:
//   a header holding "REFUSE"  association refused, an AE left as the response
//   data holding "REJECT"      data event false, an AE left as the response
//   data holding "NOANSWER"    data event true, no response left
//   data holding "THROW"       data event raises
//   anything else              data event true, an AA acknowledgement
// An oversized message is answered AE with code 207.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hl7/MLLPServer.h"
#include "net/ClientSocket.h"
#include "testkit/TestKit.h"

namespace vexo::testing {

// The control ID (MSH-10) of an ER7 text, or "" when there is none.
inline std::string ControlIdOf(const std::string& text) {
  std::string msh = text.substr(0, text.find('\r'));
  size_t pos = 0;
  for (int field = 0; field < 9 && pos != std::string::npos; ++field) {
    pos = msh.find('|', pos);
    if (pos != std::string::npos) ++pos;
  }
  if (pos == std::string::npos) return "";
  return msh.substr(pos, msh.find('|', pos) - pos);
}

// An acknowledgement in ER7 for the message with that control ID.
inline std::string AckText(const std::string& code, const std::string& controlId, const std::string& msa6 = "",
                           const std::string& err = "") {
  std::string text = "MSH|^~\\&|VEXO|RAD|HIS|HOSP|20240101120000||ACK|A" + controlId + "|P|2.5\rMSA|" + code + "|" +
                     controlId + (msa6.empty() ? "" : "||||" + msa6) + "\r";
  if (!err.empty()) text += "ERR|||" + err + "\r";
  return text;
}

class TTestMLLPListener {
 public:
  explicit TTestMLLPListener(TMLLPResponseHandling mode = mrhJustHL7Msg) {
    server.SetBind("127.0.0.1");
    server.SetPort("0");
    server.SetResponseHandling(mode);
    server.SetAcceptTimeout(20);  // stopping waits for one accept pass
    server.SetOnAssociationRequest([this](TMLLPThrd& thrd, const std::string& header) {
      Record("A:" + header);
      if (header.find("REFUSE") == std::string::npos) return mcsConnected;
      thrd.SetResponse(AckText("AE", ControlIdOf(header), "204^Unknown key identifier"));
      return mcsNotConnected;
    });
    server.SetOnData([this](TMLLPThrd& thrd, const std::string& data) {
      Record("D:" + data);
      if (data.find("THROW") != std::string::npos) throw EMLLPException("handler failed");
      if (data.find("NOANSWER") != std::string::npos) return true;
      const bool reject = data.find("REJECT") != std::string::npos;
      thrd.SetResponse(
          AckText(reject ? "AE" : "AA", ControlIdOf(data), reject ? "207^Application internal error" : ""));
      return !reject;
    });
    server.SetOnReleaseRequest([this](TMLLPThrd&) {
      Record("R");
      return true;
    });
    server.SetOnOversizedMessage([this](TMLLPThrd& thrd, const std::string& header, size_t maxSize) {
      Record("O:" + header);
      thrd.SetResponse(
          AckText("AE", ControlIdOf(header), "207^Message larger than " + std::to_string(maxSize) + " bytes"));
    });
  }
  ~TTestMLLPListener() { server.StopServer(); }

  int Port() const { return server.BoundPort(); }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // Waits until count calls were recorded (the release of a message comes after its answer).
  bool WaitForCalls(size_t count) {
    return testkit::WaitUntil([&] { return Calls().size() >= count; });
  }

  TMLLPServer server;

 private:
  void Record(std::string call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// A connected plain client socket, or nullptr.
inline std::unique_ptr<TClientSocket> ConnectTo(int port) {
  auto socket = std::make_unique<TClientSocket>();
  if (!socket->Connect("127.0.0.1", port, 10000)) return nullptr;
  return socket;
}

// Reads up to and including the next FS CR; "" on time-out or close.
inline std::string ReadFrame(TTCPBlockSocket& socket) {
  std::string got;
  char c;
  while (socket.RecvBuffer(&c, 1, 30000) == 1) {
    got += c;
    if (got.size() >= 2 && got[got.size() - 2] == '\x1c' && c == '\r') return got;
  }
  return "";
}

// Exactly n bytes; "" on time-out or close.
inline std::string ReadBytes(TTCPBlockSocket& socket, size_t n) {
  std::string got(n, '\0');
  return socket.RecvExact(got.data(), n, 30000) ? got : std::string();
}

// True when the peer closed the connection without sending anything more.
inline bool ClosedWithoutAnswer(TTCPBlockSocket& socket) {
  char c;
  return socket.RecvBuffer(&c, 1, 30000) == 0;
}

}  // namespace vexo::testing
