#pragma once
// The association requester of the DICOM upper layer: opens a TCP connection
// (optionally TLS, verifying the peer's chain and name), sends the
// A-ASSOCIATE-RQ built from its requested contexts and user information,
// interprets the answer, moves DIMSE messages as P-DATA-TF and releases.
// The DICOM client operations (DicomClient.h) build on it. One thread at a time.
#include <cstdint>
#include <string>

#include "dicom/Stream.h"
#include "dicom/TransferSyntax.h"
#include "dicomnet/Negotiation.h"
#include "dicomnet/PDUCodec.h"
#include "net/ClientSocket.h"
#include "net/TlsContext.h"

namespace vexo {

class TDULClient : public TDULCommon {
 public:
  TDULClient();
  virtual ~TDULClient();
  TDULClient(const TDULClient&) = delete;
  TDULClient& operator=(const TDULClient&) = delete;

  std::string CalledAE;
  std::string CallingAE;
  TDULConnectionStatus AssociationStatus = csNotConnected;
  int32_t Timeout = 60000;  // ms, every socket read (and the connect)
  std::string Host;
  std::string Port;
  // The local address the connection leaves from (port chosen by the system), for
  // peers that tell their callers apart by address; empty or "0.0.0.0" leaves the
  // choice to the system. An address this host does not have fails the connect.
  std::string BindIP = "0.0.0.0";
  bool UseTLS = false;
  // Trust and client certificate of a TLS connection. The server's chain is
  // always verified (CAFile, else the system's store) and its name checked
  // against ServerName, else Host: a host name is also sent as SNI, an IP
  // address is matched against the certificate's IP entries.
  TTlsClientOptions TlsOptions;
  TUserInfo UserInfo, UserInfoAC;
  TRQPresantationContextList RQPresContextList;
  TACPresantationContextList ACPresContextList;

  // Stored padded with spaces to at least 16 characters (the request carries
  // the first 16 bytes).
  void SetCalledAETitle(const std::string& value);
  void SetCallingAETitle(const std::string& value);
  void SetUseTLS(bool value) { UseTLS = value; }

  // True when the association is established (even when every context was
  // refused). Raises EDULException "No valid presentation context item!" for an
  // acceptance without any context item.
  bool Connect();
  // The message from each stream's position, command first, one PDU per write.
  // False when not associated or when a write fails (the association is then lost).
  bool SendPData(TStream* command, TStream* data, uint8_t contextID);
  // Reads P-DATA-TF PDUs until the message parts begun are complete; the
  // streams are set back to where they were, so the caller reads what was
  // appended. False on an A-ABORT (the association is then lost) or when not
  // associated; EDULException "Socket error: ..." (the association is then
  // lost) or "Unexpected PDU Type".
  bool ReceivePData(TStream* command, TStream* data, uint8_t& contextID);
  // A-RELEASE-RQ and its answer; the socket is closed in every case.
  void Release();

  uint8_t FindPresentationContext(const std::string& sopClassUID) const;
  TTransferSyntax GetTransferSyntax(uint8_t id) const;
  std::string GetAbstractSyntax(uint8_t id) const;

  // The connection's socket (tests and TLS diagnostics).
  TClientSocket& Socket() { return socket_; }

 private:
  bool ReadHeader(TPDUType& header);
  bool ReadBody(TMemoryStream& body, uint32_t length);
  void Disconnect();
  [[noreturn]] void RaiseSocketError();

  TClientSocket socket_;
  // Reads P-DATA with the limit this side announced; the base (TDULCommon)
  // writes with the negotiated one.
  TDULCommon reader_;
};

}  // namespace vexo
