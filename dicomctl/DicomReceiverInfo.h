#pragma once
// The connection and rights data of one receiving DICOM node, as the services that
// send to a node on their own (auto routing, the send jobs) read it from the node's
// USERS row: address, TLS, AE title, user identity and the node's preferred syntax.
// Password is the node's own outbound passcode ("extuser.outpasscode"), never the
// stored hash.
#include <string>
#include <vector>

namespace vexo {

class TDBInterface;
class TDicomClient;

struct TDICOMReceiverInfo {
  std::string ID, LoginName, Password, AETitle, IPAddress, IPPort, UserType, PreferedTransferSyntax;
  bool UseTLS = false;
  int DicomAuthType = 0;  // TDicomAuthenticationType
  // What the node may read when a sender looks data up on its behalf.
  std::vector<std::string> PacsAccessRules;
  bool PacsFullReadRight = false;

  // "Loginname: <login>, AETitle: <ae>, IP Address: <address>, ID: <id>."
  std::string GetDescription() const;
};

// Fills info from the USERS row of userID (rights and access rules stay for the
// caller); false, info untouched, when there is no such row.
bool LoadDicomReceiverInfo(TDBInterface& db, const std::string& userID, TDICOMReceiverInfo& info);

// Points the client at the receiver (address, port, TLS with the outgoing trust, AE
// titles); the user identity is the caller's.
void AddressReceiverClient(TDicomClient& client, const TDICOMReceiverInfo& info, const std::string& callingAE);

}  // namespace vexo
