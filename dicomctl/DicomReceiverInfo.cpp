/*
 * Turns one USERS row into the data a sending service needs, and points a client at the address in
 * it. LoadDicomReceiverInfo selects the row, takes the connection part from DestinationOfAccount
 * and adds the preferred syntax from the user's settings. AddressReceiverClient later copies host,
 * port and TLS back into a TMoveDestination for AddressClient.
 */
#include "dicomctl/DicomReceiverInfo.h"

#include "db/DBInterface.h"
#include "db/RowRecord.h"
#include "dicomctl/MoveDestination.h"
#include "base/Log.h"
#include "base/StrUtils.h"

namespace vexo {

std::string TDICOMReceiverInfo::GetDescription() const {
  return "Loginname: " + LoginName + ", AETitle: " + AETitle + ", IP Address: " + IPAddress + ", ID: " + ID + ".";
}

bool LoadDicomReceiverInfo(TDBInterface& db, const std::string& userID, TDICOMReceiverInfo& info) {
  if (userID.empty()) return false;
  auto rows = db.SelectDatasets(
      "select ID, LOGINNAME, AETITLE, IPADDRESS, IPPORT, USETLS, DICOMAUTHTYPE, USERTYPE from USERS where ID = :0",
      {userID}, 1);
  if (rows->Count() == 0) return false;
  const TBaseDataset& row = rows->GetItem(0);
  // Address, TLS, authentication type, login name and the outbound passcode, as
  // every other service that sends to an account reads them.
  const TMoveDestination destination = DestinationOfAccount(db, row);
  info.ID = destination.UserID;
  info.LoginName = destination.LoginName;
  info.Password = destination.Passcode;
  info.AETitle = Trim(RowFieldText(row, "AETITLE"));
  info.IPAddress = destination.Host;
  info.IPPort = destination.Port;
  info.UseTLS = destination.UseTLS;
  info.DicomAuthType = destination.AuthType;
  info.UserType = RowFieldText(row, "USERTYPE");
  // Cleared first, so a reused info does not keep the syntax of an earlier receiver when no
  // setting matches.
  info.PreferedTransferSyntax.clear();
  try {
    auto settings = db.GetUserSettings(info.ID);
    for (size_t i = 0; i < settings->Count(); ++i) {
      const TBaseDataset& s = settings->GetItem(i);
      // The loop does not stop at a match: with two matching settings the later one wins.
      if (SameText(RowFieldText(s, "module"), "extuser") &&
          SameText(RowFieldText(s, "name"), "prefsendtransfersyntax"))
        info.PreferedTransferSyntax = RowFieldText(s, "setting");
    }
  } catch (const std::exception& e) {
    // Settings are optional: a failed read is only logged, and the receiver still counts as
    // loaded.
    ServerLog().Warning(std::string("Unable to read the settings of receiver ") + info.ID + ": " + e.what());
  }
  return true;
}

void AddressReceiverClient(TDicomClient& client, const TDICOMReceiverInfo& info, const std::string& callingAE) {
  TMoveDestination destination;
  destination.Host = info.IPAddress;
  destination.Port = info.IPPort;
  destination.UseTLS = info.UseTLS;
  AddressClient(client, destination, callingAE, info.AETitle);
}

}  // namespace vexo
