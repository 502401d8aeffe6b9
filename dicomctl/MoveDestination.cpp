/*
 * Turns a USERS row into the address and credentials of an outgoing association and puts the
 * address on a client. ResolveMoveDestination picks the row by AE title and lets
 * DestinationOfAccount read it. AddressClient copies the host, port and TLS choice and adds the
 * shared TLS options, which sit behind one mutex and are read anew for each client, so a change
 * reaches clients addressed after it.
 */
#include "dicomctl/MoveDestination.h"

#include <mutex>

#include "db/DBInterface.h"
#include "dicomnet/DicomClient.h"
#include "base/StrUtils.h"

namespace vexo {

namespace {

// More rows of one AE title than this cannot be a configuration anyone meant.
constexpr int32_t kMaxAccountsPerTitle = 64;

std::string Text(const TBaseDataset& row, const char* column) {
  TRepDataItem* item = row.FieldByName(column);
  return item != nullptr && item->HasValue ? Trim(item->GetAsString()) : std::string();
}

std::mutex& OutgoingTlsLock() {
  static std::mutex lock;
  return lock;
}

// The reference is only to be used while OutgoingTlsLock is held; readers outside get a copy.
TTlsClientOptions& OutgoingTlsValue() {
  static TTlsClientOptions options;
  return options;
}

}  // namespace

void SetOutgoingDicomTlsOptions(const TTlsClientOptions& options) {
  std::lock_guard<std::mutex> guard(OutgoingTlsLock());
  OutgoingTlsValue() = options;
}

TTlsClientOptions OutgoingDicomTlsOptions() {
  std::lock_guard<std::mutex> guard(OutgoingTlsLock());
  return OutgoingTlsValue();
}

TMoveDestinationResult ResolveMoveDestination(TDBInterface& db, const std::string& aeTitle, TMoveDestination& out) {
  if (Trim(aeTitle).empty()) return mdrUnknown;
  auto rows = db.SelectDatasets(
      "select ID, IPADDRESS, IPPORT, USETLS, DICOMAUTHTYPE, LOGINNAME from USERS where AETITLE = :0 and STATUS = 1",
      {Trim(aeTitle)}, kMaxAccountsPerTitle);
  // Points into rows, so it is valid only as long as that result set.
  const TBaseDataset* chosen = nullptr;
  for (size_t i = 0; i < rows->Count(); ++i) {
    const TBaseDataset& row = rows->GetItem(i);
    if (Text(row, "IPADDRESS").empty() || Text(row, "IPPORT").empty()) continue;
    if (chosen != nullptr && (Text(row, "IPADDRESS") != Text(*chosen, "IPADDRESS") ||
                              Text(row, "IPPORT") != Text(*chosen, "IPPORT")))
      return mdrAmbiguous;
    if (chosen == nullptr) chosen = &row;
  }
  if (chosen == nullptr) return mdrUnknown;
  out = DestinationOfAccount(db, *chosen);
  return mdrFound;
}

TMoveDestination DestinationOfAccount(TDBInterface& db, const TBaseDataset& row) {
  TMoveDestination out;
  out.UserID = Text(row, "ID");
  out.Host = Text(row, "IPADDRESS");
  out.Port = Text(row, "IPPORT");
  out.UseTLS = Text(row, "USETLS") == "t";
  out.AuthType = ParseInt32(Text(row, "DICOMAUTHTYPE")).value_or(0);
  out.LoginName = Text(row, "LOGINNAME");
  // Other types leave the passcode empty, without a lookup.
  if (out.AuthType == 2) out.Passcode = db.GetOutboundPasscode(out.UserID);
  return out;
}

// On false, identity keeps the value the caller gave it.
bool OutgoingIdentityOf(int authType, TUserIdentityType& identity) {
  switch (authType) {
    case datNone:
    case datDicom: identity = uitNone; return true;
    case datUserName: identity = uitName; return true;
    case datUserPass: identity = uitNamePass; return true;
    default: return false;
  }
}

void AddressClient(TDicomClient& client, const TMoveDestination& destination, const std::string& callingAE,
                   const std::string& calledAE) {
  client.Host = destination.Host;
  client.Port = destination.Port;
  client.SetUseTLS(destination.UseTLS);
  client.TlsOptions = OutgoingDicomTlsOptions();
  client.SetCallingAETitle(callingAE);
  client.SetCalledAETitle(calledAE);
}

}  // namespace vexo
