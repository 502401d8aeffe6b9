#pragma once
// Sends stored objects, one Part 10 stream at a time, to a storage SCP over
// one association that it opens and re-opens as needed. Its policies come from
// the receiving node's account: compatibility (only the default storage
// contexts), thrifty (exactly one context for the object's SOP class), a
// preferred transfer syntax, and one association per SOP class.
//
// Unlike a bare requester, the store client keeps the user identity it was
// given: every association it opens itself (after a SOP class change or after
// the peer closed the last one) presents the same identity.
#include <string>

#include "dicomnet/DicomClient.h"

namespace vexo {

class TDicomStoreClient : public TDicomClient {
 public:
  bool CompatibilityMode = false;
  TTransferSyntax PreferredTransferSyntax = TUnkownTS;
  bool ReconnectPerSOPClass = false;
  std::string LastSOPInstanceUID;
  std::string AssociationSOPClassUID;
  bool ThriftyConnect = false;

  // TUnkownTS for "", TPrivateUnableToHandleTS for a UID outside the table.
  void SetPreferredTransferSyntax(const std::string& uid);
  std::string GetPreferredTransferSyntaxUID() const;
  void SetCompatibilityMode(bool value) { CompatibilityMode = value; }
  void SetThriftyConnect(bool value) { ThriftyConnect = value; }
  void SetReconnectPerSOPClass(bool value) { ReconnectPerSOPClass = value; }
  // Applies the "extuser.prefsendtransfersyntax" value of the receiving node:
  // "CompatibilityMode", "ThriftyConnect", a transfer syntax UID, or "" for none.
  void ApplySendPolicy(const std::string& value);
  // The identity presented on every association this client opens. The
  // passcode is the receiving node's own outbound passcode, never a stored hash.
  void SetUserIdentity(TUserIdentityType type, const std::string& userName, const std::string& passcode);

  // Sends one Part 10 object (preamble, "DICM", meta header, data set); the
  // stream stays the caller's. DSFailureUnableToProcess when no association
  // could be opened.
  TDimseStatus StoreStream(TStream& data);
  TDimseStatus StoreFileDataset(TFileDicomDataset& dataset);
  TDimseStatus StoreRawStream(TStream& data, TTransferSyntax transferSyntax, const std::string& sopClassUID,
                              const std::string& sopInstanceUID);

  void CheckSOPClassChange(const std::string& sopClassUID);
  void ConnectForObject(const std::string& sopClassUID, TTransferSyntax transferSyntax);

 private:
  bool Connected() const { return AssociationStatus == csConnected; }
  // The accepted context an object of the SOP class in syntax ts goes on; 0 when none.
  uint8_t ChooseContext(const std::string& sopClassUID, TTransferSyntax ts) const;
  bool NeedsOwnAssociation(const std::string& sopClassUID, TTransferSyntax ts) const;
  void PrepareAssociation(const std::string& sopClassUID, TTransferSyntax transferSyntax);

  TTransferSyntax associationSyntax_ = TUnkownTS;  // of the object the association was opened for
  TUserIdentityType identityType_ = uitNone;
  std::string userName_, passcode_;
};

}  // namespace vexo
