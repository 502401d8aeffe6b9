#pragma once
// Where a C-MOVE sends its objects: the account whose AE title is the request's
// Move Destination. Only an active account (status 1) with an address and a port is
// a destination; a pending row that the automatic account creation added never is.
// When several active accounts share the title and differ in address or port the
// destination is ambiguous and the move is refused rather than sent to whichever
// row comes first. The passcode sent to the destination is its outbound passcode
// (user setting "extuser.outpasscode"), never the stored password hash.
#include <string>

#include "dicomnet/Negotiation.h"
#include "net/TlsContext.h"

namespace vexo {

class TBaseDataset;
class TDBInterface;
class TDicomClient;

enum TMoveDestinationResult { mdrFound, mdrUnknown, mdrAmbiguous };

struct TMoveDestination {
  std::string UserID;
  std::string Host;
  std::string Port;
  bool UseTLS = false;
  int AuthType = 0;  // 0: no user identity; 2: user name and passcode
  std::string LoginName;
  std::string Passcode;
};

TMoveDestinationResult ResolveMoveDestination(TDBInterface& db, const std::string& aeTitle, TMoveDestination& out);
// The address and credentials of one USERS row (columns ID, IPADDRESS, IPPORT, USETLS,
// DICOMAUTHTYPE, LOGINNAME), whatever its status; also what a storage commitment
// report is sent to.
TMoveDestination DestinationOfAccount(TDBInterface& db, const TBaseDataset& row);
// Points the client at the destination: its address, port and TLS, and the two AE
// titles. A TLS association trusts what SetOutgoingDicomTlsOptions set (the setting
// "Dicom/SSL/CAFile"; empty: the system store) and checks the peer's name against
// the destination's host. The user identity is the caller's (who sends which
// differs by service).
void AddressClient(TDicomClient& client, const TMoveDestination& destination, const std::string& callingAE,
                   const std::string& calledAE);

// The user identity an outgoing association gives for an account's DICOM authentication
// type (USERS.DICOMAUTHTYPE): "None" (5, the user form's first choice) and "Dicom" (0)
// give none, 1 the login name, 2 the login name with the outbound passcode. False for a
// type no association of ours can give (Kerberos, SAML, an unknown number).
bool OutgoingIdentityOf(int authType, TUserIdentityType& identity);

// The trust of every outgoing DICOM association over TLS (moves, storage commitment
// reports, routing, sends); thread-safe, the server sets it at activation.
void SetOutgoingDicomTlsOptions(const TTlsClientOptions& options);
TTlsClientOptions OutgoingDicomTlsOptions();

}  // namespace vexo
