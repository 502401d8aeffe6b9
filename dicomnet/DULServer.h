#pragma once
// The association acceptor of the DICOM upper layer: a TCP server whose workers
// read PDUs, negotiate one association per connection, answer with
// A-ASSOCIATE-AC or -RJ, hand every P-DATA-TF body to HandlePDataTF and run the
// release. Whether a request is accepted is decided by the owner's
// association-request handler (calling AE, peer address, user identity).
//
// Settings and handlers are set before StartServer and copied into each worker
// when the pool makes it; AcceptedAbstractSyntaxes is shared by every worker and
// must not change while the server runs. The handlers run on the connection's
// worker thread, so handlers of different associations run in parallel.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dicom/TransferSyntax.h"
#include "dicomnet/Negotiation.h"
#include "dicomnet/PDUCodec.h"
#include "net/TCPServer.h"

namespace vexo {

class TDULThrd;

// What an association-request handler may attach to a connection (the DICOM
// control keeps the user's session there). Not owned by the worker.
class TDULSession {
 public:
  virtual ~TDULSession() = default;
};

using TAssociationRequestEvent = std::function<TDULConnectionStatus(TDULThrd& Thrd)>;
using TReleaseRequestEvent = std::function<bool(TDULThrd& Thrd)>;
using TInspectPresContextListEvent =
    std::function<void(TRQPresantationContextList& RQPresContextList, TACPresantationContextList& ACPresContextList)>;
using TSocketEvent = std::function<void(TDULThrd& Thrd)>;

// Default receive limit of every connection and the bound on any PDU read.
inline constexpr uint32_t kDULMaxPDULength = 16384;
// Per-worker read time-out of the acceptor, ms.
inline constexpr int kDULThreadTimeout = 60000;

class TDULServer : public TTCPServer {
 public:
  TDULServer();
  ~TDULServer() override;

  std::string AETitle;
  std::string AETitle2;
  std::string ApplicationContextName = "1.2.840.10008.3.1.1.1";
  TTransferSyntax PreferredTransferSyntax = TExplicitVRLittleEndian;
  // Whether the worker itself refuses a called AE title other than the two own ones.
  bool CheckCalledAETitle = false;
  // SOP class UIDs that may be accepted; shared with the workers.
  std::vector<std::string> AcceptedAbstractSyntaxes;
  // Transfer syntaxes that may be accepted; each worker gets a copy. Default:
  // every readable syntax of the table, in table order.
  std::vector<std::string> TransferSyntaxes;

  TAssociationRequestEvent OnAssociationRequest;
  TReleaseRequestEvent OnReleaseRequest;
  TInspectPresContextListEvent OnInspectPresContextList;
  TSocketEvent OnConnect;
  TSocketEvent OnDisconnect;

  std::unique_ptr<TBlockSocketServerThrd> GetServerThread() override;

  // Called by the workers; each calls its handler when set. Without one the
  // request is accepted (csConnected) and the release answers false.
  virtual TDULConnectionStatus DoAssociationRequest(TDULThrd& Thrd);
  virtual bool DoReleaseRequest(TDULThrd& Thrd);
  virtual void DoInspectPresContextList(TRQPresantationContextList& RQPresContextList,
                                        TACPresantationContextList& ACPresContextList);
  virtual void DoConnect(TDULThrd& Thrd);
  virtual void DoDisconnect(TDULThrd& Thrd);

 protected:
  // Copies the settings into a new worker; descendants with their own worker class call it.
  void ConfigureThread(TDULThrd& Thrd);
};

class TDULThrd : public TTCPServerThrd {
 public:
  explicit TDULThrd(TDULServer& server);
  ~TDULThrd() override;

  TDULCommon Common;
  TUserInfo UserInfo;    // received in the request
  TUserInfo UserInfoAC;  // sent in the answer
  TRQPresantationContextList RQPresContextList;
  TACPresantationContextList ACPresContextList;
  TDULConnectionStatus AssociationStatus = csNotConnected;
  std::string CalledAE, CallingAE;  // trimmed
  std::string RemoteIP;             // refreshed with every PDU read
  uint32_t MaxPDULength = kDULMaxPDULength;

  std::string AETitle, AETitle2, ApplicationContextName;
  TTransferSyntax PreferredTransferSyntax = TExplicitVRLittleEndian;
  bool CheckCalledAETitle = false;
  const std::vector<std::string>* AcceptedAbstractSyntaxes = nullptr;  // the server's list
  // This worker's own copy; an association handler that narrows it restores it itself.
  std::vector<std::string> TransferSyntaxes;

  TDULSession* Session() const { return session_; }
  void SetSession(TDULSession* value) { session_ = value; }

  // The message PDU by PDU, one write each, from each stream's position; false
  // unless associated or when a write fails.
  bool SendPData(TStream* command, TStream* data, uint8_t contextID);
  // Reads PDUs until one message part is complete; false on a socket error, a
  // time-out or a PDU other than P-DATA-TF. The stream positions are restored.
  bool ReceivePData(TStream* command, TStream* data, uint8_t& contextID);
  // A-ABORT with source service provider.
  void SendAbort(TDULReason reason);
  // True when at least a PDU header waits on the connection.
  bool DataWaiting();
  // The ID of the first requested context with this abstract syntax whose answer
  // is an acceptance; 0 when none.
  uint8_t FindPresentationContext(const std::string& sopClassUID) const;
  std::string GetAbstractSyntax(uint8_t id) const;
  // TUnkownTS unless the answer with the ID is an acceptance.
  TTransferSyntax GetTransferSyntax(uint8_t id) const;
  bool IsContextAccepted(uint8_t id) const;
  // The largest buffer handed to the socket in one write since the worker was
  // made: what sending holds beside the streams it sends from.
  size_t LargestSend() const { return largestSend_.load(); }

 protected:
  void DoConnect() override;
  void DoDisconnect() override;
  void HandleTCPRequest() override;
  // One P-DATA-TF body, positioned at 0; false ends the association (the
  // handler has answered with an A-ABORT). The base ignores the data.
  virtual bool HandlePDataTF(TMemoryStream& pdu);

  // Writes a whole buffer of PDUs in one socket write; false when it fails.
  bool WriteOut(const TMemoryStream& out);
  bool Send(const uint8_t* bytes, size_t size);

  TDULServer& server_;

 private:
  bool ReadPDUHeader(TPDUType& header);
  bool HandleAssociateRequest(TMemoryStream& body);
  void Reject(TDULReason reason);
  void AnswerPresentationContexts();
  void AnswerRoleSelection();
  void ReleaseStep();

  TDULSession* session_ = nullptr;
  std::atomic<size_t> largestSend_{0};
};

}  // namespace vexo
